/*
 * Drives the shop routes through a running test server and compares status, content type and body
 * with exact expected text. The requests within a test build on one another: products come first,
 * then sales that name them, then reports and voids. Values the server chooses, such as
 * timestamps, are read back from its database under the API mutex. The last test fills the
 * database directly to get a report too large for the write buffer.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "support/test_server.h"

namespace pos {
namespace {

using testing::HttpResponse;
using testing::TestServer;

// The message goes in unescaped, so it may hold no character that the JSON encoder would escape.
std::string error(const char* message) { return std::string("{\"error\":\"") + message + "\"}\n"; }

// The shop routes on a real socket, with the exact answers the page reads.
class ShopRoutes : public ::testing::Test {
 protected:
  HttpResponse get(const std::string& target) { return srv_.api("GET", target); }
  HttpResponse post(const std::string& target, const std::string& body) {
    return srv_.api("POST", target, body);
  }
  void expectAnswer(const HttpResponse& r, int status, const std::string& body) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  }
  std::string stored(const std::string& sql) {
    // The server's threads use the same database, so the query runs under the API mutex.
    std::lock_guard lock(srv_.apiMutex());
    auto r = srv_.db().query(sql);
    // A failed query or an empty result gives "?", which makes the caller's comparison fail
    // instead of reading a row that is not there.
    return r.ok() && !r->empty() ? (*r)[0][0] : "?";
  }

  // googletest builds a new fixture for each test, so each has its own server; the literal ids
  // below count from 1 and rely on that.
  TestServer srv_;
};

TEST_F(ShopRoutes, Catalogue) {
  expectAnswer(get("/api/products"), 200, "[]\n");
  expectAnswer(post("/api/product", R"({"id":0,"name":" ชา <b>&</b> ","price":50,"active":false})"),
               200, "{\"ok\":true}\n");
  expectAnswer(post("/api/product", R"({"id":0,"name":"กาแฟ","price":0,"active":true})"), 400,
               error("ชื่อหรือราคาไม่ถูกต้อง"));
  // An unknown member is refused by the decoder and nothing is saved.
  auto extra = post("/api/product", R"({"id":0,"name":"x","price":5,"active":true,"photo":""})");
  EXPECT_EQ(extra.status, 400);
  // The one row is the first product; neither the zero price nor the unknown member added another.
  EXPECT_EQ(stored("SELECT count(*) FROM products"), "1");

  expectAnswer(post("/api/toggle", R"({"id":1})"), 200, "{\"ok\":true}\n");
  // An id that matches no product is answered like a success.
  expectAnswer(post("/api/toggle", R"({"id":77})"), 200, "{\"ok\":true}\n");
  // The name comes back trimmed and with <, > and & escaped. One toggle leaves active false
  // although the product was posted with false, so this expects a new product to start active
  // whatever the body said.
  expectAnswer(get("/api/products"), 200,
               "[{\"id\":1,\"name\":\"ชา \\u003cb\\u003e\\u0026\\u003c/b\\u003e\","
               "\"price\":50,\"active\":false}]\n");
}

TEST_F(ShopRoutes, SaleReportAndVoid) {
  ASSERT_EQ(post("/api/product", R"({"id":0,"name":"ชา","price":50})").status, 200);
  ASSERT_EQ(post("/api/product", R"({"id":0,"name":"กาแฟ","price":70})").status, 200);

  // null gets the same basket error as an empty list, not the decoder's "invalid input" that the
  // trailing second value below gets.
  expectAnswer(post("/api/sale", "null"), 400, error("ตะกร้าสินค้าไม่ถูกต้อง"));
  expectAnswer(post("/api/sale", "[]"), 400, error("ตะกร้าสินค้าไม่ถูกต้อง"));
  expectAnswer(post("/api/sale", R"([{"id":1,"name":"ชา","price":50,"qty":1}] [])"), 400,
               error("invalid input"));
  // The posted price of 51 differs from the stored 50, so the sale is refused rather than made at
  // either price.
  expectAnswer(post("/api/sale", R"([{"id":1,"name":"ชา","price":51,"qty":1}])"), 400,
               error("สินค้าเปลี่ยนแปลง กรุณาล้างตะกร้าและเลือกใหม่"));
  // White space after the JSON is accepted. This sale gets id 1, so the refused ones before it
  // used up no id.
  expectAnswer(post("/api/sale",
                    "[{\"id\":2,\"name\":\"กาแฟ\",\"price\":70,\"qty\":2},"
                    "{\"id\":1,\"name\":\"ชา\",\"price\":50,\"qty\":1}] \n\n"),
               200, "{\"id\":1}\n");
  expectAnswer(post("/api/sale", R"([{"id":1,"name":"ชา","price":50,"qty":3}])"), 200,
               "{\"id\":2}\n");

  const std::string created1 = stored("SELECT created FROM sales WHERE id=1");
  const std::string created2 = stored("SELECT created FROM sales WHERE id=2");
  const std::string day = stored("SELECT day FROM sales WHERE id=2");
  const std::string range = "/api/report?from=" + day + "&to=" + day;
  // With both dates absent the answer is the same error as for a range that runs backwards.
  expectAnswer(get("/api/report"), 400, error("ช่วงวันที่ไม่ถูกต้อง"));
  expectAnswer(get("/api/report?from=2024-02-02&to=2024-02-01"), 400, error("ช่วงวันที่ไม่ถูกต้อง"));
  expectAnswer(get("/api/report?from=2000-01-01&to=2000-01-02"), 200, "[]\n");

  expectAnswer(post("/api/void", R"({"id":2,"reason":"  "})"), 400, error("กรุณาระบุเหตุผล"));
  expectAnswer(post("/api/void", R"({"id":2,"reason":" ทอนผิด "})"), 200, "{\"ok\":true}\n");
  // A second void is refused, so the first reason stays, as the report below confirms.
  expectAnswer(post("/api/void", R"({"id":2,"reason":"again"})"), 400,
               error("ไม่พบรายการหรือยกเลิกแล้ว"));
  expectAnswer(post("/api/void", R"({"id":9,"reason":"never"})"), 400,
               error("ไม่พบรายการหรือยกเลิกแล้ว"));
  // Read only after the void has succeeded, since the server sets this time itself.
  const std::string voided = stored("SELECT voided FROM sales WHERE id=2");

  // The newest sale comes first, and a voided one stays listed with its total. The totals are 3*50
  // = 150 and 2*70 + 50 = 190, and the lines keep the order in which they were posted.
  expectAnswer(get(range), 200,
               "[{\"id\":2,\"created\":\"" + created2 + "\",\"total\":150,\"voided\":\"" + voided +
                   "\",\"reason\":\"ทอนผิด\",\"lines\":[{\"id\":1,\"name\":\"ชา\",\"price\":50,"
                   "\"qty\":3}]},"
                   "{\"id\":1,\"created\":\"" +
                   created1 +
                   "\",\"total\":190,\"voided\":\"\",\"reason\":\"\",\"lines\":["
                   "{\"id\":2,\"name\":\"กาแฟ\",\"price\":70,\"qty\":2},"
                   "{\"id\":1,\"name\":\"ชา\",\"price\":50,\"qty\":1}]}]\n");
}

// A report larger than the server's write buffer, its bills interleaved with
// bills of other days: the answer is the records' encoding, byte for byte.
TEST_F(ShopRoutes, LargeReportIsTheRecordsEncoding) {
  ASSERT_EQ(post("/api/product", R"({"id":0,"name":"ชา <พิเศษ>","price":50})").status, 200);
  std::string expected;
  {
    // Held for the direct database work and released at the end of this block, before the request
    // below, whose handler needs the same mutex.
    std::lock_guard lock(srv_.apiMutex());
    DB& db = srv_.db();
    // One transaction spans all the inserts; otherwise SQLite would commit each statement by
    // itself.
    ASSERT_TRUE(db.query("BEGIN").ok());
    for (int b = 0; b < 600; ++b) {
      // Every third bill falls on 2025-03-05, outside the range asked for, and the others on
      // 2025-03-15: of 600 bills, 200 are out and 400 in.
      const std::string day = "2025-03-" + std::string(b % 3 == 0 ? "0" : "1") + "5";
      const std::string created = day + "T10:00:00+07:00";
      ASSERT_TRUE(db.query("INSERT INTO sales(created,day,total) VALUES(?,?,150)",
                           {std::string_view(created), std::string_view(day)})
                      .ok());
      // Has to be read before the lines are inserted, as each insert replaces the last row id.
      auto id = db.query("SELECT last_insert_rowid()");
      ASSERT_TRUE(id.ok());
      // Gives 0, 1, 2 or 3 lines in turn, so bills without lines are covered too.
      for (int l = 0; l < b % 4; ++l) {
        ASSERT_TRUE(db.query("INSERT INTO lines(sale_id,product_id,name,price,qty) "
                             "VALUES(?,1,'ชา <พิเศษ>',50,?)",
                             {std::stoll(id->at(0).at(0)), int64_t{l + 1}})
                        .ok());
      }
    }
    // The quotes in the reason make the encoder escape text in the voided bills as well.
    ASSERT_TRUE(db.query("UPDATE sales SET voided='2025-03-16T08:00:00+07:00',void_reason="
                         "'\"ทอน\"' WHERE id%7=0")
                    .ok());
    ASSERT_TRUE(db.query("COMMIT").ok());
    auto sales = srv_.app().report("2025-03-10", "2025-03-20");
    ASSERT_TRUE(sales.ok()) << sales.message();
    ASSERT_EQ(sales->size(), 400u);
    expected = encodeJson(*sales) + "\n";
  }
  // A body below the 64 KiB write buffer could be held whole until the end, and the sending of a
  // large answer would go untested.
  ASSERT_GT(expected.size(), std::size_t{64} * 1024);
  expectAnswer(get("/api/report?from=2025-03-10&to=2025-03-20"), 200, expected);
}

}  // namespace
}  // namespace pos
