/*
 * Drives a running test server over HTTP to check the photo store, the JSON export, the restore
 * into an empty shop, the confirmed replacement and the recovery point. The shop builders list
 * products and bills in the order the export uses, so the encoded document can be compared byte
 * for byte with the server's answer. gtest builds a new fixture for each test, so a test starts on
 * its own server and shop. Where HTTP cannot reach a state, a test runs SQL on the live database
 * under the API mutex. Refusals are mostly followed by another export, which shows that the shop
 * stayed as it was.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "backup/document.h"
#include "base/time.h"
#include "platform/platform.h"
#include "support/photo_fixtures.h"
#include "support/test_server.h"

namespace pos {
namespace {

using testing::HttpClient;
using testing::HttpResponse;
using testing::TestServer;

// Answers are compared as whole strings, so the closing line feed belongs to the expected text.
constexpr const char* kOk = "{\"ok\":true}\n";
// Has no line feed, unlike kOk, so that it can be compared with exported() and placed inside other
// JSON or SQL text.
constexpr const char* kEmptyExport =
    R"({"format":"pellimar-pos","version":1,"products":[],"sales":[]})";

// The message goes in unescaped. A text with quotes must arrive already escaped for JSON, as the
// unknown-member case does with a raw string.
std::string error(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }

// Sets version 1 and no photo data. The export has this same form while no photo is stored and the
// mode is compact, which is what makes direct comparison possible.
Universal document(std::vector<Product> products, std::vector<Sale> sales) {
  Universal u;
  u.format = "pellimar-pos";
  u.version = 1;
  u.products = std::move(products);
  u.sales = std::move(sales);
  return u;
}

// Shop A: two products (one off sale), bills 50 (voided) and 40.
Universal shopA() {
  // Bill 50 adds up as 70 × 1 + 50 × 2 = 170. The angle brackets in the second product's name
  // matter too: the encoder writes "<" as an escape, and the comparison test relies on that. Bill
  // 40 has a UTC stamp and no void data.
  return document({{1, "ชา", 50, true}, {2, "กาแฟ <ร้อน>", 70, false}},
                  {{50,
                    "2025-03-02T09:00:00+07:00",
                    170,
                    "2025-03-02T10:00:00+07:00",
                    "ผิด",
                    {{2, "กาแฟ <ร้อน>", 70, 1}, {1, "ชา", 50, 2}}},
                   {40, "2025-03-01T09:00:00Z", 50, "", "", {{1, "ชา", 50, 1}}}});
}

// Shop B: one product and bills 1..3.
Universal shopB() {
  // Built from bill 3 down to 1 because the export lists the highest number first. Quantity equals
  // the bill number, so bill 3 is 3 × 30 = 90 and is the one bill with a line of 3, which the
  // failing-insert test uses.
  std::vector<Sale> sales;
  for (int64_t id = 3; id >= 1; --id) {
    sales.push_back({id,
                     "2025-04-0" + std::to_string(id) + "T12:00:00+07:00",
                     30 * id,
                     "",
                     "",
                     {{5, "น้ำ", 30, id}}});
  }
  return document({{5, "น้ำ", 30, true}}, sales);
}

// Only the confirmation is put in quotes. The other two arguments are pasted in as raw JSON, so a
// caller can pass a whole document or the literal null.
std::string replaceBody(const std::string& confirmation, const std::string& expected,
                        const std::string& backup) {
  return R"({"confirmation":")" + confirmation + R"(","expected":)" + expected + R"(,"backup":)" +
         backup + "}";
}

// Shared helpers around one server. The checks inside them are gtest expectations, so a failure in
// a helper marks the test as failed but does not stop the test body that called it.
class BackupRoutes : public ::testing::Test {
 protected:
  HttpResponse get(const std::string& target) { return srv_.api("GET", target); }
  HttpResponse post(const std::string& target, const std::string& body) {
    return srv_.api("POST", target, body);
  }
  // Checks the exact body and the JSON content type, for successes and refusals alike. Only the
  // first 300 bytes are printed with a wrong status, since an export with photos can be long.
  void expectAnswer(const HttpResponse& r, int status, const std::string& body) {
    EXPECT_EQ(r.status, status) << r.body.substr(0, 300);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  }
  // The export as the page reads it, without the envelope's line feed.
  std::string exported() {
    // Dropping the line feed gives a bare document that can be compared with encodeJson or sent
    // back as the expected part of a replacement.
    auto r = get("/api/backup-json");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.back(), '\n');
    return r.body.substr(0, r.body.size() - 1);
  }
  // Works only while the shop has no products or bills, so tests call it first and use replace()
  // for later changes.
  void restore(const Universal& u) {
    expectAnswer(post("/api/restore-json", encodeJson(u)), 200, kOk);
  }
  // Exports the shop just before sending, so the expected document matches the current one. A
  // refusal seen through this helper therefore comes from some other check.
  HttpResponse replace(const Universal& backup) {
    return post("/api/replace-json", replaceBody("REPLACE", exported(), encodeJson(backup)));
  }
  std::string sql(const std::string& text) {
    // The server uses the same database while it handles requests, so the statement runs under the
    // API mutex. The lock ends with this helper and is not held during the test's next HTTP call.
    std::lock_guard lock(srv_.apiMutex());
    auto r = srv_.db().query(text);
    EXPECT_TRUE(r.ok()) << r.message();
    // Gives the first column of the first row. Statements that return no rows, such as the INSERT
    // and CREATE TRIGGER used below, give an empty string.
    return r.ok() && !r->empty() ? (*r)[0][0] : "";
  }
  // Opens session streams that count as open pages. The clients stay in the caller's vector
  // because destroying one would close its connection and end the stream.
  void openStreams(std::vector<std::unique_ptr<HttpClient>>& streams, int count) {
    for (int i = 0; i < count; ++i) {
      streams.push_back(std::make_unique<HttpClient>(srv_.port()));
      streams.back()->sendRaw("GET /api/session?key=" + srv_.key() +
                              " HTTP/1.1\r\nHost: 127.0.0.1:43871\r\n\r\n");
    }
    // Waits for the total number of active streams, not for the added ones, so the helper expects
    // that none were open before.
    waitForStreams(static_cast<int64_t>(count));
  }
  // Sends only the head of a POST that announces a body of `length` bytes.
  HttpResponse announce(const std::string& target, std::size_t length) {
    // Sends a single body byte whatever length was announced. A response can arrive only if the
    // server decides from the head, so this suits lengths that must be refused at once.
    HttpClient c(srv_.port());
    c.sendRaw("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:43871\r\nX-POS-Key: " + srv_.key() +
              "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n{");
    return c.readResponse();
  }
  // The server notices opened and closed streams some time after the client acts. This polls up to
  // 500 times at 10 ms, about five seconds, and then checks the count once more.
  void waitForStreams(int64_t count) {
    for (int i = 0; i < 500 && srv_.life().active() != count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(srv_.life().active(), count);
  }

  TestServer srv_;
  const std::string photo_ = testing::jpegDataUrl(testing::makeJpeg(400, 400));
};

// Walks through the life of one photo. The first upload comes before any product exists, so a
// valid id still gives "not found", while ids out of range get a different message.
TEST_F(BackupRoutes, PhotoStore) {
  expectAnswer(get("/api/photos"), 200, "{\"images\":{},\"mode\":\"compact\"}\n");
  const std::string body = R"(,"data":")" + photo_ + "\"}";
  expectAnswer(post("/api/photo", R"({"id":1)" + body), 400, error("ไม่พบสินค้า"));
  expectAnswer(post("/api/photo", R"({"id":0)" + body), 400, error("รหัสสินค้าไม่ถูกต้อง"));
  // This is 2^53, one more than the largest integer, 9007199254740991, up to which a JavaScript
  // number holds every integer exactly.
  expectAnswer(post("/api/photo", R"({"id":9007199254740992)" + body), 400,
               error("รหัสสินค้าไม่ถูกต้อง"));
  ASSERT_EQ(post("/api/product", R"({"id":0,"name":"ชา","price":50})").status, 200);
  expectAnswer(post("/api/photo", R"({"id":1,"data":"data:image/png;base64,"})"), 400,
               error("รูป JPEG ต้องเป็น 400 × 400 และไม่เกิน 80 KiB"));
  EXPECT_EQ(post("/api/photo", R"({"id":1,"data":"","x":1})").status, 400);
  expectAnswer(post("/api/photo", R"({"id":1)" + body), 200, kOk);
  expectAnswer(post("/api/photo-mode", R"({"mode":"Photo"})"), 400, error("โหมดรูปไม่ถูกต้อง"));
  expectAnswer(post("/api/photo-mode", R"({"mode":"photo"})"), 200, kOk);
  expectAnswer(get("/api/photos"), 200,
               "{\"images\":{\"1\":\"" + photo_ + "\"},\"mode\":\"photo\"}\n");
  // Empty data removes the photo. Sending it twice shows that removing a missing photo also
  // succeeds, and the last export of the store shows that the mode is left alone.
  expectAnswer(post("/api/photo", R"({"id":1,"data":""})"), 200, kOk);
  expectAnswer(post("/api/photo", R"({"id":1,"data":""})"), 200, kOk);
  expectAnswer(get("/api/photos"), 200, "{\"images\":{},\"mode\":\"photo\"}\n");
}

// A photo mode other than compact, or a stored photo, is each enough to turn the export into
// version 2. Setting the mode back without any photo brings version 1 back, so the version depends
// on present content only.
TEST_F(BackupRoutes, ExportVersionFollowsThePhotoStore) {
  expectAnswer(get("/api/backup-json"), 200, std::string(kEmptyExport) + "\n");
  ASSERT_EQ(post("/api/photo-mode", R"({"mode":"photo"})").status, 200);
  EXPECT_EQ(exported(), R"({"format":"pellimar-pos","version":2,"products":[],"sales":[],)"
                        R"("productImages":{},"photoMode":"photo"})");
  ASSERT_EQ(post("/api/photo-mode", R"({"mode":"compact"})").status, 200);
  EXPECT_EQ(exported(), kEmptyExport);
  ASSERT_EQ(post("/api/product", R"({"id":0,"name":"ชา","price":50})").status, 200);
  ASSERT_EQ(post("/api/photo", R"({"id":1,"data":")" + photo_ + "\"}").status, 200);
  EXPECT_EQ(exported(), R"({"format":"pellimar-pos","version":2,"products":[)"
                        R"({"id":1,"name":"ชา","price":50,"active":true}],"sales":[],)"
                        R"("productImages":{"1":")" +
                            photo_ + R"("},"photoMode":"compact"})");
}

TEST_F(BackupRoutes, RestoreKeepsIdsAndExportSortsThem) {
  // Both lists are given in the wrong order. The export must return products by rising id and
  // bills by falling id, which is the order shopA() uses.
  Universal u = shopA();
  std::swap((*u.products)[0], (*u.products)[1]);
  std::swap((*u.sales)[0], (*u.sales)[1]);  // bill 40 before bill 50
  restore(u);
  EXPECT_EQ(exported(), encodeJson(shopA()));
  // Stored as the schema says: day from the stamp, NULL while a bill stands.
  EXPECT_EQ(sql("SELECT day FROM sales WHERE id=50"), "2025-03-02");
  // The document carries empty strings for a bill that stands. The count of 1 proves that they
  // were stored as NULL.
  EXPECT_EQ(sql("SELECT count(*) FROM sales WHERE id=40 AND voided IS NULL AND "
                "void_reason IS NULL"),
            "1");
}

// One product without any bill is enough to block a restore, even after the toggle call.
TEST_F(BackupRoutes, RestoreNeedsAnEmptyShop) {
  ASSERT_EQ(post("/api/product", R"({"id":0,"name":"ชา","price":50})").status, 200);
  ASSERT_EQ(post("/api/toggle", R"({"id":1})").status, 200);
  const std::string before = exported();
  expectAnswer(post("/api/restore-json", encodeJson(shopB())), 400,
               error("Restore ต้องใช้ฐานข้อมูลว่าง"));
  EXPECT_EQ(exported(), before);
}

TEST_F(BackupRoutes, PhotoModeAndRecoveryPointDoNotCountAsData) {
  ASSERT_EQ(post("/api/photo-mode", R"({"mode":"photo"})").status, 200);
  // Plants a recovery point directly, without a replacement. The export text has no single quotes,
  // so it fits into the SQL literal as it is.
  sql("INSERT INTO restore_recovery(id,created,data) VALUES(1,'2025-01-01T00:00:00Z','" +
      std::string(kEmptyExport) + "')");
  restore(shopB());  // a version-1 document: the mode goes back to compact
  EXPECT_EQ(exported(), encodeJson(shopB()));
  expectAnswer(get("/api/recovery"), 200,
               std::string(R"({"at":"2025-01-01T00:00:00Z","backup":)") + kEmptyExport + "}\n");
}

TEST_F(BackupRoutes, RestoreBodyIsOneStrictDocumentWithinItsLimit) {
  const std::string doc = encodeJson(shopB());
  // 80 × 1,048,576 bytes, that is 80 MiB.
  const std::size_t limit = 83'886'080;
  // A second JSON value after the document is refused, while the trailing spaces and line breaks
  // sent at the end of this test are accepted.
  expectAnswer(post("/api/restore-json", doc + " {}"), 400, error("invalid input"));
  EXPECT_EQ(post("/api/restore-json", R"({"format":"pellimar-pos","extra":1})").status, 400);
  EXPECT_EQ(post("/api/restore-json", "{").status, 400);
  // This is well-formed JSON with known members, so it passes the decoder and is refused as a
  // document, because products and sales are absent.
  expectAnswer(post("/api/restore-json", R"({"format":"pellimar-pos","version":1})"), 400,
               error("ไฟล์ Backup ไม่ถูกต้อง"));
  // One byte over: refused from the announced length, before the body is read.
  expectAnswer(announce("/api/restore-json", limit + 1), 400, error("request body too large"));
  EXPECT_EQ(exported(), kEmptyExport);
  expectAnswer(post("/api/restore-json", doc + " \r\n\t"), 200, kOk);
  EXPECT_EQ(exported(), doc);
}

// Covers how the body travels: in two halves, cut off, and in chunks. The first two cases must
// leave the shop empty, or the last one could not restore into it.
TEST_F(BackupRoutes, RestoreBodyIsDecodedAsItArrivesAndAnsweredOnceWhole) {
  const std::string doc = encodeJson(shopB());
  const std::string head =
      "POST /api/restore-json HTTP/1.1\r\nHost: 127.0.0.1:43871\r\nX-POS-Key: " + srv_.key() +
      "\r\n";
  {
    // Refused at its first member, yet read to its end: the connection
    // serves the next request.
    const std::string body = R"({"extra":1,"pad":")" + std::string(1 << 20, ' ') + "\"}";
    HttpClient c(srv_.port());
    // Announces the full length of just over 1 MiB but sends only 100 bytes, which already hold
    // the unknown member. The export that follows would hang if the waiting upload held the API
    // mutex.
    c.sendRaw(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    c.sendRaw(body.substr(0, 100));
    // Half the body is in and the sender waits: other requests go on.
    EXPECT_EQ(exported(), kEmptyExport);
    c.sendRaw(body.substr(100));
    expectAnswer(c.readResponse(), 400, error(R"(JSON: unknown member \"extra\")"));
    // Uses the same connection. Unread bytes of the refused body would be taken for the start of
    // this request.
    auto next = c.request("GET", "/api/backup-json", {{"X-POS-Key", srv_.key()}});
    EXPECT_EQ(next.status, 200);
  }
  {
    // A body cut off is refused as cut off, whatever its first bytes held.
    HttpClient c(srv_.port());
    // Sends 11 of the 1000 announced bytes. Closing only the sending side lets the client still
    // read the answer.
    c.sendRaw(head + "Content-Length: 1000\r\n\r\n{\"extra\":1,");
    c.shutdownSend();
    expectAnswer(c.readResponse(), 400, error("reading request body: connection closed"));
  }
  {
    // Chunked, in small pieces.
    HttpClient c(srv_.port());
    c.sendRaw(head + "Transfer-Encoding: chunked\r\n\r\n");
    // Cuts every 7 bytes without regard to JSON tokens or multi-byte characters, so the decoder
    // must carry its state from piece to piece. The last piece may be shorter, and the zero-size
    // chunk ends the body.
    for (std::size_t at = 0; at < doc.size(); at += 7) {
      const std::string piece = doc.substr(at, 7);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      c.sendRaw(size + piece + "\r\n");
    }
    c.sendRaw("0\r\n\r\n");
    expectAnswer(c.readResponse(), 200, kOk);
  }
  EXPECT_EQ(exported(), doc);
}

// A wrong word, a null or absent expected document, and extra data after the body all get the same
// confirmation message.
TEST_F(BackupRoutes, ReplacementMustBeConfirmed) {
  restore(shopA());
  const std::string current = exported();
  const std::string b = encodeJson(shopB());
  const std::string confirm = error("ต้องยืนยันการแทนที่ข้อมูล");
  // The body carries two documents, so its limit is higher than that of a restore; this length is
  // 161 MiB plus one byte.
  expectAnswer(announce("/api/replace-json", 168'820'737), 400, error("request body too large"));
  expectAnswer(post("/api/replace-json", replaceBody("replace", current, b)), 400, confirm);
  expectAnswer(post("/api/replace-json", replaceBody("REPLACE", "null", b)), 400, confirm);
  expectAnswer(post("/api/replace-json", R"({"confirmation":"REPLACE","backup":)" + b + "}"), 400,
               confirm);
  expectAnswer(post("/api/replace-json", replaceBody("REPLACE", current, b) + "\n{}"), 400,
               confirm);
  // Faults of the first pass keep the decoder's own message.
  auto unknown = post("/api/replace-json", R"({"confirmation":"REPLACE","force":true})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_NE(unknown.body, confirm);
  // The text before the expected document takes 37 bytes, so the cut at 50 falls 13 bytes into
  // that document.
  auto broken = post("/api/replace-json", replaceBody("REPLACE", current, b).substr(0, 50));
  EXPECT_EQ(broken.status, 400);
  EXPECT_NE(broken.body, confirm);
  EXPECT_EQ(exported(), current);
  // A refused replacement must not save a recovery point either.
  expectAnswer(get("/api/recovery"), 200, "{\"at\":\"\",\"backup\":null}\n");
}

// The refusals come first and the accepted request last, because that one replaces the shop which
// the others are compared with.
TEST_F(BackupRoutes, ReplacementComparesTheExpectedDocument) {
  restore(shopA());
  const std::string current = exported();
  Universal stale = shopA();
  (*stale.products)[0].price = 51;
  const std::string changed = error("ข้อมูลเปลี่ยนแล้ว กรุณาตรวจ Backup ใหม่");
  expectAnswer(
      post("/api/replace-json", replaceBody("REPLACE", encodeJson(stale), encodeJson(shopB()))),
      400, changed);
  // Spelling does not matter; order does.
  const std::string respelled = std::regex_replace(current, std::regex(R"(\\u003c)"), "<") + "  ";
  Universal reordered = shopA();
  // Same content with bill 40 ahead of bill 50. This counts as changed, while the version with a
  // plain "<" and trailing spaces is accepted further down.
  std::swap((*reordered.sales)[0], (*reordered.sales)[1]);
  expectAnswer(
      post("/api/replace-json", replaceBody("REPLACE", encodeJson(reordered), encodeJson(shopB()))),
      400, changed);
  EXPECT_EQ(exported(), current);
  expectAnswer(get("/api/recovery"), 200, "{\"at\":\"\",\"backup\":null}\n");
  expectAnswer(post("/api/replace-json", replaceBody("REPLACE", respelled, encodeJson(shopB()))),
               200, kOk);
  EXPECT_EQ(exported(), encodeJson(shopB()));
}

TEST_F(BackupRoutes, ReplacementRefusedWhileOtherPagesAreOpen) {
  restore(shopA());
  const std::string current = exported();
  std::vector<std::unique_ptr<HttpClient>> streams;
  // One open stream is allowed, as the end of this test shows, so two are needed for a refusal.
  openStreams(streams, 2);
  expectAnswer(replace(shopB()), 400, error("ปิดแท็บ POS อื่นทั้งหมดก่อนแทนที่ข้อมูล"));
  // Validation comes first.
  Universal bad = shopB();
  bad.format = "other";
  // Both faults are present here, the wrong format and the second stream. The format message shows
  // which check runs first.
  expectAnswer(replace(bad), 400, error("ไฟล์ Backup ไม่ถูกต้อง"));
  EXPECT_EQ(exported(), current);
  // A restore into an empty database does not ask.
  streams.back()->close();
  streams.pop_back();
  // Without this wait the server could still count the closed stream and refuse the replacement.
  waitForStreams(1);
  expectAnswer(replace(shopB()), 200, kOk);
}

// After two replacements the point must hold shop B, not shop A: each successful replacement
// overwrites the previous point.
TEST_F(BackupRoutes, RecoveryPointHoldsTheShopBeforeTheLastReplacement) {
  restore(shopA());
  expectAnswer(replace(shopB()), 200, kOk);
  const std::string b = exported();
  // Formats the time as the server's stamp is expected to look. Both are UTC with a fixed width,
  // so comparing strings compares times, and equality is allowed because stamps have whole
  // seconds.
  const auto now = [] { return formatStamp(platform::utcTime(std::chrono::system_clock::now())); };
  const std::string before = now();
  Universal c = shopB();
  (*c.products)[0].name = "น้ำเย็น";
  expectAnswer(replace(c), 200, kOk);
  const std::string after = now();
  auto r = get("/api/recovery");
  ASSERT_EQ(r.status, 200);
  // {"at":"<20-character UTC stamp>","backup":<shop B>}
  const std::string head = R"({"at":")";
  // Cuts the stamp out by position. The next check rebuilds the whole body around it, so a stamp
  // of another length fails there.
  const std::string at = r.body.substr(head.size(), 20);
  EXPECT_EQ(r.body, head + at + R"(","backup":)" + b + "}\n");
  EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << at;
  EXPECT_LE(before, at);
  EXPECT_GE(after, at);
  EXPECT_EQ(exported(), encodeJson(c));

  // New bills continue above every number ever issued (50 was shop A's).
  auto sale = post("/api/sale", R"([{"id":5,"name":"น้ำเย็น","price":30,"qty":1}])");
  // Shop B ends at bill 3, so counting on from the present bills would give 4. The answer 51 shows
  // that the numbering survives the replacement.
  expectAnswer(sale, 200, "{\"id\":51}\n");
}

// Everything a replacement does must be undone together. The trigger is created after the first
// replacement, because shop B itself contains the line that it refuses.
TEST_F(BackupRoutes, FailedReplacementLeavesShopAndRecoveryPoint) {
  restore(shopA());
  expectAnswer(replace(shopB()), 200, kOk);
  const std::string point = get("/api/recovery").body;
  // Shop B's bill 3 has a line of 3: its insert fails after the point was
  // saved and the shop emptied.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON lines WHEN NEW.qty=3 "
      "BEGIN SELECT RAISE(ABORT,'refused line'); END");
  // 19 is SQLite's constraint error, the code that RAISE(ABORT) produces, followed by the
  // trigger's own text.
  expectAnswer(replace(shopB()), 400, error("SQLite 19: refused line"));
  EXPECT_EQ(exported(), encodeJson(shopB()));
  // The point still holds shop A. Had the failed attempt kept its save, it would hold shop B.
  EXPECT_EQ(get("/api/recovery").body, point);
  // The transaction is closed: the next operation writes normally.
  expectAnswer(post("/api/photo-mode", R"({"mode":"photo"})"), 200, kOk);
}

}  // namespace
}  // namespace pos
