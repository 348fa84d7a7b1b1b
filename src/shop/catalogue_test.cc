#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shop/app.h"
#include "support/shop_test.h"

namespace pos {
namespace {

using testing::repeat;

constexpr const char* kBadNameOrPrice = "ชื่อหรือราคาไม่ถูกต้อง";

// A fresh shop database file in a temp folder.
class Catalogue : public testing::ShopTest {
 protected:
  std::vector<Product> list() {
    auto r = app->products();
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() ? *r : std::vector<Product>{};
  }
};

TEST_F(Catalogue, EmptyCatalogueListsNothing) { EXPECT_TRUE(list().empty()); }

TEST_F(Catalogue, NewProductRulesAndStoredForm) {
  struct Case {
    std::string name;
    int64_t price;
    int64_t id;
    bool accepted;
    std::string stored;  // the name as listed afterwards
  };
  const std::string thai100 = repeat("ก", 100);
  const Case cases[] = {
      {" \t\u3000a\u00a0\n", 5, 0, true, "a"},
      {" \t\u3000\u2028 ", 5, 0, false, ""},
      {"", 5, 0, false, ""},
      {thai100, 5, 0, true, thai100},
      {" " + thai100 + "\u3000", 5, 0, true, thai100},
      {thai100 + "ข", 5, 0, false, ""},
      {"it's", 5, 0, true, "it's"},
      {"x'); DROP TABLE products;--", 5, 0, true, "x'); DROP TABLE products;--"},
      {"a\tb c", 5, 0, true, "a\tb c"},
      {std::string("a\0b", 3), 5, 0, false, ""},
      {"p", 0, 0, false, ""},
      {"p", -1, 0, false, ""},
      {"p", 1, 0, true, "p"},
      {"p", kMaxAmount, 0, true, "p"},
      {"p", kMaxAmount + 1, 0, false, ""},
      {"p", 5, -1, false, ""},
      {"p", 5, INT64_MIN, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " / " + std::to_string(c.price) + " / " + std::to_string(c.id));
    sql("DELETE FROM products");
    Status s = app->save(c.id, c.name, c.price, false);
    if (!c.accepted) {
      EXPECT_EQ(s.message(), kBadNameOrPrice);
      EXPECT_TRUE(list().empty());
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.message();
    auto products = list();
    ASSERT_EQ(products.size(), 1u);
    EXPECT_EQ(products[0].name, c.stored);
    EXPECT_EQ(products[0].price, c.price);
    // A new product is on sale whatever `active` said.
    EXPECT_TRUE(products[0].active);
  }
  // Values are stored with their own types, as literal SQL would store them.
  ASSERT_TRUE(app->save(0, "typed", 7, false).ok());
  EXPECT_EQ(sql("SELECT typeof(name),typeof(price),typeof(active),active FROM products "
                "WHERE name='typed'"),
            (Rows{{"text", "integer", "integer", "1"}}));
}

TEST_F(Catalogue, EditChangesNameAndPriceOnly) {
  ASSERT_TRUE(app->save(0, "tea", 50, true).ok());
  ASSERT_TRUE(app->save(0, "coffee", 70, true).ok());
  ASSERT_TRUE(app->toggle(2).ok());

  // Editing with active=true must not switch the product back on, nor the
  // other way round.
  ASSERT_TRUE(app->save(2, " latte ", 80, true).ok());
  ASSERT_TRUE(app->save(1, "green tea", 55, false).ok());
  auto products = list();
  ASSERT_EQ(products.size(), 2u);
  EXPECT_EQ(products[0].id, 1);
  EXPECT_EQ(products[0].name, "green tea");
  EXPECT_EQ(products[0].price, 55);
  EXPECT_TRUE(products[0].active);
  EXPECT_EQ(products[1].id, 2);
  EXPECT_EQ(products[1].name, "latte");
  EXPECT_EQ(products[1].price, 80);
  EXPECT_FALSE(products[1].active);

  // A refused edit writes nothing.
  EXPECT_EQ(app->save(1, "  ", 55, true).message(), kBadNameOrPrice);
  EXPECT_EQ(list()[0].name, "green tea");
}

TEST_F(Catalogue, UnknownIdsSucceedAndChangeNothing) {
  ASSERT_TRUE(app->save(0, "tea", 50, true).ok());
  EXPECT_TRUE(app->save(99, "ghost", 1, true).ok());
  EXPECT_TRUE(app->toggle(99).ok());
  EXPECT_TRUE(app->toggle(0).ok());
  EXPECT_TRUE(app->toggle(-5).ok());
  auto products = list();
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products[0].name, "tea");
  EXPECT_TRUE(products[0].active);
}

TEST_F(Catalogue, ToggleTwiceRestores) {
  ASSERT_TRUE(app->save(0, "tea", 50, true).ok());
  ASSERT_TRUE(app->toggle(1).ok());
  EXPECT_FALSE(list()[0].active);
  EXPECT_EQ(sql("SELECT typeof(active),active FROM products"), (Rows{{"integer", "0"}}));
  ASSERT_TRUE(app->toggle(1).ok());
  EXPECT_TRUE(list()[0].active);
}

TEST_F(Catalogue, ListingReadsForeignValuesWithoutFailing) {
  // Rows written by another tool: a text price passes the CHECK clause and
  // reads as 0; the largest 64-bit price reads back whole.
  sql("INSERT INTO products(id,name,price,active) VALUES(3,'text price','abc',1)");
  sql("INSERT INTO products(id,name,price,active) VALUES(4,'off',9223372036854775807,0)");
  auto products = list();
  ASSERT_EQ(products.size(), 2u);
  EXPECT_EQ(products[0].price, 0);
  EXPECT_TRUE(products[0].active);
  EXPECT_EQ(products[1].price, INT64_MAX);
  EXPECT_FALSE(products[1].active);
}

// The kept encoding follows every way the catalogue can change: the shop's
// own operations, other statements on the connection (a restore's), and a
// rolled-back transaction.
TEST_F(Catalogue, KeptEncodingFollowsEveryChange) {
  auto encoded = [this] {
    auto r = app->productsJson();
    EXPECT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.ok() ? **r : "", encodeJson(list()));
    return r.ok() ? **r : "";
  };
  EXPECT_EQ(encoded(), "[]");
  ASSERT_TRUE(app->save(0, "tea", 50, true).ok());
  EXPECT_EQ(encoded(), R"([{"id":1,"name":"tea","price":50,"active":true}])");
  EXPECT_EQ(encoded(), R"([{"id":1,"name":"tea","price":50,"active":true}])");
  ASSERT_TRUE(app->toggle(1).ok());
  EXPECT_EQ(encoded(), R"([{"id":1,"name":"tea","price":50,"active":false}])");
  ASSERT_TRUE(app->save(1, "coffee", 60, true).ok());
  EXPECT_EQ(encoded(), R"([{"id":1,"name":"coffee","price":60,"active":false}])");
  sql("DELETE FROM products");
  EXPECT_EQ(encoded(), "[]");

  // Read inside a transaction that is then rolled back.
  sql("BEGIN");
  sql("INSERT INTO products(id,name,price,active) VALUES(7,'gone',1,1)");
  EXPECT_EQ(encoded(), R"([{"id":7,"name":"gone","price":1,"active":true}])");
  sql("ROLLBACK");
  EXPECT_EQ(encoded(), "[]");

  // A closed connection fails as the listing does.
  db.close();
  EXPECT_FALSE(app->productsJson().ok());
}

// A catalogue read again is the kept text itself, not a copy of it; a text
// handed out stays as it was when the catalogue changes.
TEST_F(Catalogue, KeptEncodingIsSharedAndStaysAsHandedOut) {
  ASSERT_TRUE(app->save(0, "tea", 50, true).ok());
  auto first = app->productsJson();
  auto again = app->productsJson();
  ASSERT_TRUE(first.ok() && again.ok());
  EXPECT_EQ(first->get(), again->get());
  ASSERT_TRUE(app->toggle(1).ok());
  auto changed = app->productsJson();
  ASSERT_TRUE(changed.ok());
  EXPECT_NE(changed->get(), first->get());
  EXPECT_EQ(**first, R"([{"id":1,"name":"tea","price":50,"active":true}])");
  EXPECT_EQ(**changed, R"([{"id":1,"name":"tea","price":50,"active":false}])");
}

// Another program may use the file while the shop runs: what it commits is
// listed at the next call, what it rolls back is not, and once it turns the
// file to WAL mode (where the file's header no longer tells of commits) every
// call reads the catalogue again.
TEST_F(Catalogue, KeptEncodingFollowsAnotherConnection) {
  auto opened = openDB(dir.file("sats-pos.sqlite3"));
  ASSERT_TRUE(opened.ok()) << opened.message();
  DB other = std::move(*opened);
  auto encoded = [this] {
    auto r = app->productsJson();
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() ? **r : "";
  };
  struct Step {
    std::vector<std::string> sql;  // run on the other connection, in order
    std::string listed;
  };
  const Step steps[] = {
      {{}, "[]"},
      {{"INSERT INTO products(name,price,active) VALUES('tea',50,1)"},
       R"([{"id":1,"name":"tea","price":50,"active":true}])"},
      {{"UPDATE products SET price=55 WHERE id=1"},
       R"([{"id":1,"name":"tea","price":55,"active":true}])"},
      {{"BEGIN IMMEDIATE", "UPDATE products SET price=1", "ROLLBACK"},
       R"([{"id":1,"name":"tea","price":55,"active":true}])"},
      {{"PRAGMA journal_mode=WAL"}, R"([{"id":1,"name":"tea","price":55,"active":true}])"},
      {{"UPDATE products SET active=0 WHERE id=1"},
       R"([{"id":1,"name":"tea","price":55,"active":false}])"},
      {{"INSERT INTO products(name,price,active) VALUES('coffee',60,1)"},
       R"([{"id":1,"name":"tea","price":55,"active":false},)"
       R"({"id":2,"name":"coffee","price":60,"active":true}])"},
  };
  for (const Step& step : steps) {
    for (const std::string& text : step.sql) {
      auto r = other.query(text);
      ASSERT_TRUE(r.ok()) << text << ": " << r.message();
    }
    const std::string label = step.sql.empty() ? "" : step.sql.back();
    EXPECT_EQ(encoded(), step.listed) << label;
    EXPECT_EQ(encoded(), step.listed) << label << " (again)";
  }
}

}  // namespace
}  // namespace pos
