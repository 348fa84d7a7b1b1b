#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "shop/app.h"
#include "support/shop_test.h"

namespace pos {
namespace {

constexpr const char* kBadCart = "ตะกร้าสินค้าไม่ถูกต้อง";
constexpr const char* kBadQty = "จำนวนสินค้าไม่ถูกต้อง";
constexpr const char* kProductChanged = "สินค้าเปลี่ยนแปลง กรุณาล้างตะกร้าและเลือกใหม่";
constexpr const char* kOutOfBounds = "ยอดเกินขอบเขต";

// Sets TZ for the life of the object and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

class Checkout : public testing::ShopTest {
 protected:
  void product(int64_t id, std::string_view name, int64_t price, int active = 1) {
    sql("INSERT INTO products(id,name,price,active) VALUES(?,?,?,?)", {id, name, price, active});
  }
  // n products with ids 1..n, named "p<id>", priced id sats, in one transaction.
  void manyProducts(int n) {
    sql("BEGIN");
    for (int64_t i = 1; i <= n; ++i) product(i, "p" + std::to_string(i), i);
    sql("COMMIT");
  }
  std::string counts() {
    auto r = sql("SELECT (SELECT count(*) FROM sales)||'/'||(SELECT count(*) FROM lines)");
    return r.empty() ? "" : r[0][0];
  }
};

TEST_F(Checkout, CartRules) {
  product(1, "ชา", 50);
  product(2, "กาแฟ", 70);
  product(3, "off", 10, 0);
  product(4, "big", kMaxAmount - 1);
  product(5, "one", 1);
  product(6, "max", kMaxAmount);
  product(7, "tenth", kMaxAmount / 10);
  sql("INSERT INTO products(id,name,price) VALUES(8,'text price','abc')");

  const Line tea{1, "ชา", 50, 1};
  struct Case {
    const char* what;
    std::vector<Line> cart;
    const char* error;  // nullptr: accepted
    int64_t total;
  };
  const Case cases[] = {
      {"empty cart", {}, kBadCart, 0},
      {"one line", {tea}, nullptr, 50},
      {"same product twice", {tea, {2, "กาแฟ", 70, 1}, {1, "ชา", 50, 2}}, kBadQty, 0},
      {"qty 0", {{1, "ชา", 50, 0}}, kBadQty, 0},
      {"qty -1", {{1, "ชา", 50, -1}}, kBadQty, 0},
      {"qty 10000", {{1, "ชา", 50, 10000}}, kBadQty, 0},
      {"qty 9999", {{1, "ชา", 50, 9999}}, nullptr, int64_t{50} * 9999},
      {"trailing blank", {{1, "ชา ", 50, 1}}, kProductChanged, 0},
      {"price one sat over", {{1, "ชา", 51, 1}}, kProductChanged, 0},
      {"price one sat under", {{1, "ชา", 49, 1}}, kProductChanged, 0},
      {"switched off", {{3, "off", 10, 1}}, kProductChanged, 0},
      {"unknown product", {{99, "x", 1, 1}}, kProductChanged, 0},
      {"first failing line decides",
       {tea, {99, "x", 1, 1}, {2, "กาแฟ", 70, 0}},
       kProductChanged,
       0},
      {"first failing line decides 2", {tea, {2, "กาแฟ", 70, 0}, {99, "x", 1, 1}}, kBadQty, 0},
      {"total exactly the ceiling",
       {{4, "big", kMaxAmount - 1, 1}, {5, "one", 1, 1}},
       nullptr,
       kMaxAmount},
      {"one sat over the ceiling",
       {{4, "big", kMaxAmount - 1, 1}, {5, "one", 1, 2}},
       kOutOfBounds,
       0},
      {"max price once", {{6, "max", kMaxAmount, 1}}, nullptr, kMaxAmount},
      {"max price times 9999", {{6, "max", kMaxAmount, 9999}}, kOutOfBounds, 0},
      {"tenth times 10", {{7, "tenth", kMaxAmount / 10, 10}}, nullptr, kMaxAmount},
      {"tenth times 11", {{7, "tenth", kMaxAmount / 10, 11}}, kOutOfBounds, 0},
      {"over after a full line", {{6, "max", kMaxAmount, 1}, {5, "one", 1, 1}}, kOutOfBounds, 0},
      {"stored price not a number", {{8, "text price", 0, 1}}, kOutOfBounds, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM lines");
    sql("DELETE FROM sales");
    auto id = app->checkout(c.cart);
    if (c.error) {
      EXPECT_EQ(id.message(), c.error);
      EXPECT_EQ(counts(), "0/0");
      continue;
    }
    ASSERT_TRUE(id.ok()) << id.message();
    EXPECT_EQ(sql("SELECT total,typeof(total),voided IS NULL,void_reason IS NULL FROM sales "
                  "WHERE id=?",
                  {*id}),
              (Rows{{std::to_string(c.total), "integer", "1", "1"}}));
    EXPECT_EQ(counts(), "1/" + std::to_string(c.cart.size()));
  }
  // The catalogue itself is never changed by checkout.
  EXPECT_EQ(sql("SELECT count(*) FROM products WHERE active=1"), (Rows{{"7"}}));
}

TEST_F(Checkout, LinesAreStoredInCartOrderWithTheirTypes) {
  product(1, "ชา", 50);
  product(2, "it's", 70);
  product(3, "กาแฟ", 30);
  auto id = app->checkout({{3, "กาแฟ", 30, 2}, {1, "ชา", 50, 1}, {2, "it's", 70, 3}});
  ASSERT_TRUE(id.ok()) << id.message();
  EXPECT_EQ(sql("SELECT product_id,name,price,qty,typeof(name),typeof(price),typeof(qty) "
                "FROM lines WHERE sale_id=? ORDER BY id",
                {*id}),
            (Rows{{"3", "กาแฟ", "30", "2", "text", "integer", "integer"},
                  {"1", "ชา", "50", "1", "text", "integer", "integer"},
                  {"2", "it's", "70", "3", "text", "integer", "integer"}}));
  EXPECT_EQ(sql("SELECT total FROM sales"), (Rows{{"320"}}));

  auto report = app->report("0001-01-01", "9999-12-31");
  ASSERT_TRUE(report.ok()) << report.message();
  ASSERT_EQ(report->size(), 1u);
  const auto& lines = (*report)[0].lines;
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].id, 3);
  EXPECT_EQ(lines[1].id, 1);
  EXPECT_EQ(lines[2].name, "it's");
}

TEST_F(Checkout, CartSizeLimits) {
  manyProducts(1001);
  std::vector<Line> cart;
  // Cart order differs from id order on purpose.
  for (int64_t i = 1000; i >= 1; --i) cart.push_back({i, "p" + std::to_string(i), i, 1});

  std::vector<Line> tooMany = cart;
  tooMany.push_back({1001, "p1001", 1001, 1});
  EXPECT_EQ(app->checkout(tooMany).message(), kBadCart);
  EXPECT_EQ(counts(), "0/0");

  std::vector<Line> lastChanged = cart;
  lastChanged.back().price += 1;
  EXPECT_EQ(app->checkout(lastChanged).message(), kProductChanged);
  EXPECT_EQ(counts(), "0/0");

  auto id = app->checkout(cart);
  ASSERT_TRUE(id.ok()) << id.message();
  EXPECT_EQ(counts(), "1/1000");
  EXPECT_EQ(sql("SELECT group_concat(product_id) FROM (SELECT product_id FROM lines ORDER BY id "
                "LIMIT 3)"),
            (Rows{{"1000,999,998"}}));
}

TEST_F(Checkout, WriteFailureOnTheLastLineLeavesNoBill) {
  manyProducts(500);
  std::vector<Line> cart;
  for (int64_t i = 1; i <= 500; ++i) cart.push_back({i, "p" + std::to_string(i), i, 1});
  sql("CREATE TRIGGER refuse AFTER INSERT ON lines WHEN NEW.product_id=500 "
      "BEGIN SELECT RAISE(ABORT,'refused'); END");
  auto failed = app->checkout(cart);
  EXPECT_EQ(failed.message(), "SQLite 19: refused");
  EXPECT_EQ(counts(), "0/0");

  // The transaction was closed: the next checkout can open its own.
  sql("DROP TRIGGER refuse");
  auto id = app->checkout(cart);
  ASSERT_TRUE(id.ok()) << id.message();
  EXPECT_EQ(counts(), "1/500");
}

TEST_F(Checkout, FailedCommitRollsBack) {
  product(1, "ชา", 50);
  // A deferred foreign key is checked only at COMMIT, which then fails.
  sql("CREATE TABLE audit(product_id INTEGER REFERENCES products(id) DEFERRABLE INITIALLY "
      "DEFERRED)");
  sql("CREATE TRIGGER audit_line AFTER INSERT ON lines BEGIN INSERT INTO audit VALUES(-1); END");
  auto failed = app->checkout({{1, "ชา", 50, 1}});
  EXPECT_EQ(failed.message(), "SQLite 19: FOREIGN KEY constraint failed");
  EXPECT_EQ(counts(), "0/0");

  sql("DROP TRIGGER audit_line");
  auto id = app->checkout({{1, "ชา", 50, 1}});
  ASSERT_TRUE(id.ok()) << id.message();
  EXPECT_EQ(counts(), "1/1");
}

TEST_F(Checkout, StampAndDayComeFromOneLocalReading) {
  product(1, "ชา", 50);
  struct Zone {
    const char* tz;
    const char* suffix;
  };
  for (const Zone z : {Zone{"UTC", "Z"}, Zone{"Asia/Bangkok", "+07:00"}}) {
    SCOPED_TRACE(z.tz);
    ScopedTz tz(z.tz);
    auto id = app->checkout({{1, "ชา", 50, 1}});
    ASSERT_TRUE(id.ok()) << id.message();
    auto row = sql("SELECT created,day,typeof(created),typeof(day) FROM sales WHERE id=?", {*id});
    ASSERT_EQ(row.size(), 1u);
    const std::string& created = row[0][0];
    EXPECT_EQ(created.size(), 19 + std::string(z.suffix).size()) << created;
    EXPECT_TRUE(created.ends_with(z.suffix)) << created;
    EXPECT_EQ(row[0][1], created.substr(0, 10));
    EXPECT_EQ(row[0][2], "text");
    EXPECT_EQ(row[0][3], "text");
  }
}

TEST_F(Checkout, BillNumbersNeverComeBackAfterDeletion) {
  product(1, "ชา", 50);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(app->checkout({{1, "ชา", 50, 1}}).ok());
  sql("DELETE FROM lines");
  sql("DELETE FROM sales");
  auto id = app->checkout({{1, "ชา", 50, 1}});
  ASSERT_TRUE(id.ok()) << id.message();
  EXPECT_EQ(*id, 4);
}

}  // namespace
}  // namespace pos
