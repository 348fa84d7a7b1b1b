/*
 * Checks the CSV download and the database download against a running server. The helpers write
 * rows straight into the live database under the API mutex, which allows values and states that
 * the HTTP routes might refuse. The CSV tests compare whole bodies, while the database tests open
 * the received bytes as a database and compare its tables with the live ones. The temporary copy
 * is removed after the answer has gone out, so tests wait for the API mutex to be free before they
 * look for leftover files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "storage/db.h"
#include "support/test_server.h"

namespace pos::http {
namespace {

using testing::Headers;
using testing::HttpResponse;
using testing::TestServer;

// The three bytes of the UTF-8 byte-order mark, expected once at the very start of a CSV body.
const std::string kBom = "\xEF\xBB\xBF";
const std::string kHeader = "sale_id,datetime,status,product,unit_sats,qty,line_sats,void_reason\n";

// Runs SQL on the live database while the server runs.
Rows sql(TestServer& srv, std::string_view text, std::initializer_list<SqlValue> params = {}) {
  // Held for one statement only. A transaction opened through this helper spans several calls, so
  // no API request should be made until it is committed.
  std::lock_guard lock(srv.apiMutex());
  auto rows = srv.db().query(text, params);
  EXPECT_TRUE(rows.ok()) << rows.message() << " in " << text;
  return rows.ok() ? *rows : Rows{};
}

// Name, price and state are fixed, since the tests care only that a product with this id exists.
void addProduct(TestServer& srv, int64_t id) {
  sql(srv, "INSERT INTO products(id,name,price,active) VALUES(?,?,1,1)",
      {id, std::string_view("p")});
}

// Writes a bill and returns its number. An empty void stamp or reason becomes NULL, the stored
// form of a bill that stands. The total is 1 whatever lines follow, which does no harm here
// because the CSV computes its amounts from the lines.
int64_t addSale(TestServer& srv, std::string_view created, std::string_view voided = {},
                std::string_view reason = {}) {
  // The day is the first ten characters of the stamp, in the stamp's own offset:
  // "2024-02-29T23:59:59+07:00" gives 2024-02-29, with no conversion to UTC.
  const auto day = created.substr(0, 10);
  sql(srv, "INSERT INTO sales(created,day,total,voided,void_reason) VALUES(?,?,1,?,?)",
      {created, day, voided.empty() ? SqlValue(Null{}) : SqlValue(voided),
       reason.empty() ? SqlValue(Null{}) : SqlValue(reason)});
  // Bill numbers rise, so the largest one belongs to the row just inserted.
  return readInt(sql(srv, "SELECT max(id) FROM sales")[0][0]);
}

// Refers to product 1 in every line, so that product has to be added first; both fixtures do so.
void addLine(TestServer& srv, int64_t sale, std::string_view name, int64_t price, int64_t qty) {
  sql(srv, "INSERT INTO lines(sale_id,product_id,name,price,qty) VALUES(?,1,?,?,?)",
      {sale, name, price, qty});
}

// Names of leftover temporary copies beside the database.
std::vector<std::string> leftovers(TestServer& srv) {
  // Matches by prefix alone, so a journal left beside a copy counts as a leftover too.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(srv.dir().path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".backup-")) out.push_back(name);
  }
  return out;
}

// The copies among them (without their journals).
std::vector<std::string> copies(TestServer& srv) {
  // A journal adds its own ending after the copy's name, so keeping names that end in .sqlite3
  // leaves one entry per copy.
  auto names = leftovers(srv);
  std::erase_if(names, [](const std::string& n) { return !n.ends_with(".sqlite3"); });
  return names;
}

// Waits until an earlier API request has released the API mutex: any API
// request, even one without a route, is answered only under it.
void waitForIdleApi(TestServer& srv) {
  // A client can have the full answer while the server has yet to delete the copy. The deletion
  // happens under the mutex, so once this request is answered the earlier one has cleaned up;
  // checking the folder without it would be a race.
  EXPECT_EQ(srv.api("GET", "/api/no-such-route").status, 404);
}

class SalesCSV : public ::testing::Test {
 protected:
  void SetUp() override { addProduct(srv_, 1); }
  TestServer srv_;
};

TEST_F(SalesCSV, ARangeWithoutSalesIsTheMarkAndTheHeaderOnly) {
  // The bill lies one second before the range starts. An empty range is still a success with a
  // readable file, not an error.
  addLine(srv_, addSale(srv_, "2024-02-29T23:59:59+07:00"), "outside", 1, 1);
  const auto r = srv_.api("GET", "/api/csv?from=2024-03-01&to=2024-03-31");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kBom + kHeader);
  EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"pellimar-sales.csv\"");
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
}

TEST_F(SalesCSV, WritesOneRecordPerLineNewestSaleFirst) {
  const int64_t a = addSale(srv_, "2024-03-01T10:00:00+07:00");
  addLine(srv_, a, "Tea, hot", 2000, 3);
  addLine(srv_, a, "Say \"hi\"", 5, 1);
  // The reason starts with a minus sign and contains a comma, so it gets both treatments: an
  // apostrophe in front, then quotes around the field. It is repeated on each line of the bill.
  const int64_t b = addSale(srv_, "2024-03-02T09:30:00+07:00", "2024-03-02T10:00:00+07:00",
                            "-wrong amount, again");
  // A spreadsheet would read a field that starts like this as a formula. The expected text has an
  // apostrophe in front, which turns it into plain text.
  addLine(srv_, b, "=1+2", 10, 1);
  addLine(srv_, b, "+66 call", 1, 2);
  addSale(srv_, "2024-03-02T11:00:00+07:00");  // a bill without lines gives no record
  const int64_t c = addSale(srv_, "2024-03-03T08:00:00Z");
  addLine(srv_, c, "@cmd", 1, 1);
  // The leading space does not hide the minus sign: the field still gets its apostrophe. With that
  // in front it no longer starts with a space and needs no quotes, unlike the Thai name below.
  addLine(srv_, c, " -5 baht", 1, 1);
  addLine(srv_, c, "\tTab", 1, 1);
  // Expected in quotes but without an apostrophe, so quoting and formula protection are separate
  // decisions.
  addLine(srv_, c, "\\.", 1, 1);
  addLine(srv_, c, " ชาเย็น", 40, 2);
  // The true product, 19,998,000,000,000,000,000, does not fit into 64 signed bits. Taking away
  // 2^64 leaves 1,551,255,926,290,448,384, the amount expected below.
  addLine(srv_, c, "multi\nline", 2000000000000000, 9999);  // stored values past the limits
  addLine(srv_, addSale(srv_, "2024-03-04T08:00:00+07:00"), "after", 1, 1);

  // Both ends of the range are included: the bill of 3 March appears and the one of 4 March does
  // not.
  const auto r = srv_.api("GET", "/api/csv?from=2024-03-01&to=2024-03-03");
  ASSERT_EQ(r.status, 200);
  // Bills run from newest to oldest, while the lines inside a bill keep the order in which they
  // were added.
  const std::string want = kBom + kHeader +
                           "4,2024-03-03T08:00:00Z,PAID_MANUAL,'@cmd,1,1,1,\n"
                           "4,2024-03-03T08:00:00Z,PAID_MANUAL,' -5 baht,1,1,1,\n"
                           "4,2024-03-03T08:00:00Z,PAID_MANUAL,'\tTab,1,1,1,\n"
                           "4,2024-03-03T08:00:00Z,PAID_MANUAL,\"\\.\",1,1,1,\n"
                           "4,2024-03-03T08:00:00Z,PAID_MANUAL,\" ชาเย็น\",40,2,80,\n"
                           "4,2024-03-03T08:00:00Z,PAID_MANUAL,\"multi\nline\",2000000000000000,"
                           "9999,1551255926290448384,\n"
                           "2,2024-03-02T09:30:00+07:00,VOID,'=1+2,10,1,10,"
                           "\"'-wrong amount, again\"\n"
                           "2,2024-03-02T09:30:00+07:00,VOID,'+66 call,1,2,2,"
                           "\"'-wrong amount, again\"\n"
                           "1,2024-03-01T10:00:00+07:00,PAID_MANUAL,\"Tea, hot\",2000,3,6000,\n"
                           "1,2024-03-01T10:00:00+07:00,PAID_MANUAL,\"Say \"\"hi\"\"\",5,1,5,\n";
  EXPECT_EQ(r.body, want);
}

TEST_F(SalesCSV, ABadRangeIsRefusedBeforeAnyCsv) {
  // Covers a reversed range, a missing end, no dates, a missing start, a month with one digit, and
  // a repeated parameter. In the last query the empty first value counts, although a valid one
  // follows.
  for (const char* query :
       {"?from=2024-03-02&to=2024-03-01", "?from=2024-03-01", "", "?to=2024-03-01",
        "?from=2024-3-01&to=2024-03-02", "?from=&to=2024-03-02&from=2024-03-01"}) {
    const auto r = srv_.api("GET", std::string("/api/csv") + query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.body, "{\"error\":\"ช่วงวันที่ไม่ถูกต้อง\"}\n") << query;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8") << query;
    // The download headers are set only after the report succeeds, so an error must not arrive as
    // a file to save.
    EXPECT_EQ(r.header("Content-Disposition"), "") << query;
  }
}

TEST_F(SalesCSV, LargeExportsStreamAndAClientMayLeaveMidway) {
  // 400 bills of 50 lines: about 1.6 MB of CSV.
  sql(srv_,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<400) "
      "INSERT INTO sales(created,day,total) SELECT '2024-05-01T12:00:00+07:00','2024-05-01',1 "
      "FROM n");
  // Joins every bill with the numbers 1 to 50, which gives 400 × 50 = 20,000 lines from one
  // statement.
  sql(srv_,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<50) "
      "INSERT INTO lines(sale_id,product_id,name,price,qty) "
      "SELECT s.id,1,'Product number '||n.i||' with a rather long name',n.i,1 FROM sales s,n");
  const auto whole = srv_.api("GET", "/api/csv?from=2024-05-01&to=2024-05-01");
  ASSERT_EQ(whole.status, 200);
  // No field here contains a line break, so line feeds count records: one header and 20,000 lines.
  EXPECT_EQ(std::count(whole.body.begin(), whole.body.end(), '\n'), 1 + 400 * 50);
  // All bills share one stamp, so the start with bill 400 shows that equal times are ordered by
  // falling number.
  EXPECT_TRUE(whole.body.starts_with(kBom + kHeader + "400,"));

  {
    testing::HttpClient c(srv_.port());
    ASSERT_TRUE(
        c.sendRaw("GET /api/csv?from=2024-05-01&to=2024-05-01 HTTP/1.1\r\n"
                  "Host: 127.0.0.1:43871\r\nX-POS-Key: " +
                  srv_.key() + "\r\n\r\n"));
    // Reading a little proves that the answer had begun before the client leaves.
    EXPECT_FALSE(c.readSome(2000).empty());
  }  // hangs up with most of the file unread
  waitForIdleApi(srv_);
  // A full export afterwards must equal the first one, which shows that the broken transfer did
  // not disturb later requests.
  EXPECT_EQ(srv_.api("GET", "/api/csv?from=2024-05-01&to=2024-05-01").body, whole.body);
}

// Keeps received files in a folder of their own, apart from the server's, where the tests look for
// leftovers.
class DatabaseCopy : public ::testing::Test {
 protected:
  // Every table of the shop gets rows; `photoBytes` pads the file.
  void fill(std::size_t photos, std::size_t photoBytes) {
    // One transaction around all inserts avoids a separate commit for each row, which counts when
    // 200 large photos are written.
    sql(srv_, "BEGIN");
    for (std::size_t i = 1; i <= photos; ++i) {
      addProduct(srv_, static_cast<int64_t>(i));
      // The letter changes with the product, 'B' for 1, 'C' for 2 and so on, so photos of
      // neighbouring products differ and a mix-up would show in the comparison.
      sql(srv_, "INSERT INTO product_photos(product_id,data) VALUES(?,?)",
          {static_cast<int64_t>(i),
           std::string_view(std::string(photoBytes, static_cast<char>('A' + i % 26)))});
    }
    const int64_t s = addSale(srv_, "2024-03-01T10:00:00+07:00", "2024-03-01T11:00:00+07:00", "x");
    addLine(srv_, s, "ชา", 40, 2);
    addLine(srv_, addSale(srv_, "2024-03-02T10:00:00+07:00"), "Tea, hot", 2000, 3);
    sql(srv_, "INSERT INTO photo_settings(id,mode) VALUES(1,'photo')");
    sql(srv_,
        "INSERT INTO restore_recovery(id,created,data) VALUES(1,'2024-03-01T00:00:00Z','{}')");
    sql(srv_, "COMMIT");
  }

  TestServer srv_;
  testing::TempDir out_;
};

// Includes SQLite's own sqlite_sequence, which holds the last numbers issued. A copy without it
// could hand out old numbers again. Each table named here needs at least one row from fill().
const char* const kTables[] = {"products",       "sales",          "lines",
                               "product_photos", "photo_settings", "restore_recovery",
                               "sqlite_sequence"};

// Opens the downloaded bytes as a database of its own and compares every
// table with the live one.
void expectSameRows(TestServer& srv, const std::string& bytes, const std::string& file) {
  // The temporary stream is closed at the end of this statement, so all bytes are written before
  // the file is opened as a database.
  std::ofstream(file, std::ios::binary) << bytes;
  auto copy = openDB(file);
  ASSERT_TRUE(copy.ok()) << copy.message();
  auto check = copy->query("PRAGMA integrity_check");
  ASSERT_TRUE(check.ok()) << check.message();
  EXPECT_EQ((*check)[0][0], "ok");
  for (const char* table : kTables) {
    // Sorting by rowid fixes the order, so that equal tables give equal results.
    const std::string q = std::string("SELECT * FROM ") + table + " ORDER BY rowid";
    auto mine = copy->query(q);
    ASSERT_TRUE(mine.ok()) << mine.message();
    EXPECT_EQ(*mine, sql(srv, q)) << table;
    // Two empty tables would also compare equal, so this makes sure that something was really
    // compared.
    EXPECT_FALSE(mine->empty()) << table;
  }
}

TEST_F(DatabaseCopy, IsACompleteDatabaseAndLeavesNoTemporaryFile) {
  fill(3, 1000);
  const auto r = srv_.api("GET", "/api/backup");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"pellimar-backup.sqlite3\"");
  // The copy is a finished file, so its size is known in advance and the answer needs no chunked
  // encoding.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.header("Transfer-Encoding"), "");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  EXPECT_TRUE(r.header("Last-Modified").ends_with(" GMT"));
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  // The length is given because the 16-byte signature ends in a zero byte, which a plain C string
  // would drop.
  EXPECT_TRUE(r.body.starts_with(std::string("SQLite format 3\0", 16)));
  expectSameRows(srv_, r.body, out_.file("copy.sqlite3"));
  waitForIdleApi(srv_);
  EXPECT_TRUE(leftovers(srv_).empty());
}

// Each request gets a copy of its own. The live data does not change in between, so the size of
// the first answer also holds for the later ones.
TEST_F(DatabaseCopy, AnswersRangeAndConditionalRequests) {
  fill(2, 100);
  const auto whole = srv_.api("GET", "/api/backup");
  ASSERT_EQ(whole.status, 200);

  // Both ends of a byte range are included, so 0-15 means 16 bytes.
  auto r = srv_.api("GET", "/api/backup", "", {{"Range", "bytes=0-15"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, std::string("SQLite format 3\0", 16));
  EXPECT_EQ(r.header("Content-Range"), "bytes 0-15/" + std::to_string(whole.body.size()));

  // The tag does not match the file, so the range is ignored and the whole copy is sent with
  // status 200.
  r = srv_.api("GET", "/api/backup", "", {{"Range", "bytes=0-15"}, {"If-Range", "\"v1\""}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), whole.body.size());

  // The star matches any existing file, which gives 304 without a body.
  r = srv_.api("GET", "/api/backup", "", {{"If-None-Match", "*"}});
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.body, "");

  // The copy was made just now, so it has changed since 1970 and the condition fails.
  r = srv_.api("GET", "/api/backup", "",
               {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}});
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(r.header("Content-Disposition"), "");

  // The range starts past the end of this small database. The answer names the real size in place
  // of a range.
  r = srv_.api("GET", "/api/backup", "", {{"Range", "bytes=99999999-"}});
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.header("Content-Range"), "bytes */" + std::to_string(whole.body.size()));
  waitForIdleApi(srv_);
  EXPECT_TRUE(leftovers(srv_).empty());
}

TEST_F(DatabaseCopy, AClientThatHangsUpLeavesNoTemporaryFile) {
  fill(200, 100'000);  // about 20 MB, far more than the socket buffers hold
  {
    testing::HttpClient c(srv_.port());
    ASSERT_TRUE(c.sendRaw("GET /api/backup HTTP/1.1\r\nHost: 127.0.0.1:43871\r\nX-POS-Key: " +
                          srv_.key() + "\r\n\r\n"));
    // Seeing the status line proves that the transfer had started. The client then closes at the
    // end of the block with most of the file unsent.
    const std::string first = c.readSome(5000);
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 ")) << first.substr(0, 40);
  }
  waitForIdleApi(srv_);
  EXPECT_TRUE(leftovers(srv_).empty());
  // The server goes on serving copies.
  const auto r = srv_.api("GET", "/api/backup", "", {{"Range", "bytes=-1"}});
  EXPECT_EQ(r.status, 206);
  waitForIdleApi(srv_);
  EXPECT_TRUE(leftovers(srv_).empty());
}

TEST_F(DatabaseCopy, AFailedCopyIsReportedAndRemoved) {
  fill(1, 10);
  // Damage the live file under the open connection: the copy's first read
  // of it fails.
  {
    std::lock_guard lock(srv_.apiMutex());
    // Opening for both reading and writing keeps the rest of the file; only the first 100 bytes,
    // SQLite's file header, are overwritten. The stream is closed before the lock is released, so
    // the damage is on disk when the request runs.
    std::fstream f(srv_.dir().file("sats-pos.sqlite3"),
                   std::ios::in | std::ios::out | std::ios::binary);
    f << std::string(100, 'x');
  }
  const auto r = srv_.api("GET", "/api/backup");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("{\"error\":\"SQLite ")) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  // The attachment header is set after the copy succeeds, so a failed copy must come as a plain
  // JSON error.
  EXPECT_EQ(r.header("Content-Disposition"), "");
  waitForIdleApi(srv_);
  EXPECT_TRUE(leftovers(srv_).empty());
}

TEST_F(DatabaseCopy, AFolderThatCannotHoldTheCopyIsReported) {
  {
    // The request handler reads this folder from the session, so it is changed under the API
    // mutex. The temporary file cannot be created inside a regular file, and the request fails
    // before any copying.
    std::lock_guard lock(srv_.apiMutex());
    srv_.session().dir = srv_.dir().path() / "sats-pos.sqlite3";  // a file, not a folder
  }
  const auto r = srv_.api("GET", "/api/backup");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("{\"error\":\"")) << r.body;
  // The wording depends on the system, so the test only asks that there is some.
  EXPECT_NE(r.body, "{\"error\":\"\"}\n");
  EXPECT_EQ(r.header("Content-Disposition"), "");
}

TEST_F(DatabaseCopy, TwoRequestsAtOnceAreServedOneAfterTheOther) {
  fill(200, 100'000);  // about 20 MB: a client that does not read stalls the transfer
  const std::string request =
      "GET /api/backup HTTP/1.1\r\nHost: 127.0.0.1:43871\r\nX-POS-Key: " + srv_.key() + "\r\n\r\n";
  testing::HttpClient first(srv_.port(), 30000);
  // The request is sent but its answer is left unread, which keeps the transfer open and the mutex
  // held.
  ASSERT_TRUE(first.sendRaw(request));
  std::vector<std::string> during;
  // Polls for up to about ten seconds until the first copy appears, so that the second request
  // surely comes after the first.
  for (int i = 0; i < 1000 && during.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    during = copies(srv_);
  }
  ASSERT_EQ(during.size(), 1u);

  // Written by the thread and read here while it runs, so it must be atomic. The response itself
  // is read only after the join.
  std::atomic<bool> secondDone{false};
  HttpResponse second;
  std::thread t([&] {
    second = srv_.api("GET", "/api/backup");
    secondDone = true;
  });
  // While the first transfer is held up, the second request waits, and the
  // first copy is the only one on disk.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Only non-fatal checks are used until the join: leaving the test early would destroy a running
  // thread and end the program.
  EXPECT_FALSE(secondDone);
  EXPECT_EQ(copies(srv_), during);

  // This must come before the join. The second request can finish only after the first transfer
  // has been read to its end.
  const auto one = first.readResponse();
  t.join();
  ASSERT_EQ(one.status, 200);
  ASSERT_EQ(second.status, 200);
  expectSameRows(srv_, one.body, out_.file("one.sqlite3"));
  expectSameRows(srv_, second.body, out_.file("two.sqlite3"));
  waitForIdleApi(srv_);
  EXPECT_TRUE(leftovers(srv_).empty());
}

}  // namespace
}  // namespace pos::http
