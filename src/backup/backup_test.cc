// Restore, replacement and recovery below the HTTP layer, where the database
// can be made to fail in ways no request can.
#include "backup/backup.h"

#include <gtest/gtest.h>

#include "support/shop_test.h"

namespace pos {
namespace {

Universal shop(const std::string& name) {
  Universal u;
  u.format = "pellimar-pos";
  u.version = 1;
  u.products = std::vector<Product>{{1, name, 50, true}};
  u.sales = std::vector<Sale>{{7, "2025-03-01T14:05:09+07:00", 100, "", "", {{1, name, 50, 2}}}};
  return u;
}

class Transfer : public testing::ShopTest {
 protected:
  std::string exported() {
    auto u = backup.exportUniversal();
    EXPECT_TRUE(u.ok()) << u.message();
    return u.ok() ? encodeJson(*u) : "";
  }

  Backup backup{db};
};

TEST_F(Transfer, FailedCommitRollsBackAndClosesTheTransaction) {
  // A deferred reference is checked only at COMMIT, which then fails.
  sql("CREATE TABLE audit(product INTEGER REFERENCES products(id) DEFERRABLE INITIALLY DEFERRED)");
  sql("CREATE TRIGGER audit_late AFTER INSERT ON products WHEN NEW.name='late' "
      "BEGIN INSERT INTO audit VALUES(999); END");
  const Status failed = backup.restoreMode(shop("late"), nullptr);
  EXPECT_EQ(failed.message().rfind("SQLite 19: ", 0), 0u) << failed.message();
  EXPECT_EQ(exported(), encodeJson(Universal{"pellimar-pos", 1, std::vector<Product>{},
                                             std::vector<Sale>{}, std::nullopt, ""}));
  ASSERT_TRUE(backup.restoreMode(shop("early"), nullptr).ok());
  EXPECT_EQ(exported(), encodeJson(shop("early")));
}

TEST_F(Transfer, ReplacementOfAShopThatBreaksTheRulesIsRefused) {
  ASSERT_TRUE(backup.restoreMode(shop("ชา"), nullptr).ok());
  // Another program stored a name the rules refuse.
  sql("UPDATE products SET name=' ชา' WHERE id=1");
  auto current = backup.exportUniversal();
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(backup.restoreMode(shop("x"), &*current).message(), "ข้อมูลสินค้าไม่ถูกต้อง");
  EXPECT_EQ(exported(), encodeJson(*current));
}

// Whether another page is open is asked once, only for a replacement, and
// only of a document that passed validation.
TEST_F(Transfer, OtherPagesAreAskedOnceAfterValidationAndOnlyBeforeAReplacement) {
  Universal bad = shop("x");
  bad.format = "other";
  const struct {
    const char* what;
    bool replace;
    bool valid;
    bool otherPagesOpen;
    int asked;
    const char* error;  // empty: succeeds
  } cases[] = {
      {"a restore", false, true, true, 0, ""},
      {"a replacement of a bad document", true, false, true, 0, "ไฟล์ Backup ไม่ถูกต้อง"},
      {"a replacement beside another page", true, true, true, 1, "ปิดแท็บ POS อื่นทั้งหมดก่อนแทนที่ข้อมูล"},
      {"a replacement from the only page", true, true, false, 1, ""},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM lines");
    sql("DELETE FROM sales");
    sql("DELETE FROM products");
    if (c.replace) {
      ASSERT_TRUE(backup.restoreMode(shop("ชา"), nullptr).ok()) << c.what;
    }
    auto current = backup.exportUniversal();
    ASSERT_TRUE(current.ok());
    int asked = 0;
    const Status s =
        backup.restoreMode(c.valid ? shop("กาแฟ") : bad, c.replace ? &*current : nullptr,
                           [&] { return ++asked, c.otherPagesOpen; });
    EXPECT_EQ(s.message(), c.error) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
    EXPECT_EQ(exported(), encodeJson(*c.error ? *current : shop("กาแฟ"))) << c.what;
  }
}

TEST_F(Transfer, RecoveryReadsTheStoredDocumentPlainlyAndValidatesIt) {
  auto point = backup.recovery();
  ASSERT_TRUE(point.ok());
  EXPECT_EQ(encodeJson(*point), R"({"at":"","backup":null})");

  struct Case {
    const char* data;
    const char* error;  // nullptr: handed out
  };
  const Case cases[] = {
      // Members this program does not know are passed over, at every level.
      {R"({"format":"pellimar-pos","version":1,"note":{"a":[1,{"b":null}]},"products":[)"
       R"({"id":1,"name":"ชา","price":5,"active":true,"colour":"red"}],"sales":[]})",
       nullptr},
      {R"({"format":"pellimar-pos","version":1,"products":[],"sales":[{"id":1}]})",
       "ข้อมูลบิลไม่ถูกต้อง"},
      {R"({"format":"pellimar-pos","version":1,"products":null,"sales":[]})", "ไฟล์ Backup ไม่ถูกต้อง"},
      {R"({"format":"pellimar-pos","version":1.5,"products":[],"sales":[]})", ""},
      {R"({"format":"pellimar-pos","version":1,"products":[],"sales":[]} x)", "invalid input"},
      {"{", ""},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM restore_recovery");
    ASSERT_TRUE(db.query("INSERT INTO restore_recovery(id,created,data) VALUES(1,?,?)",
                         {std::string_view("2025-03-01T07:05:09Z"), std::string_view(c.data)})
                    .ok());
    auto got = backup.recovery();
    if (!c.error) {
      ASSERT_TRUE(got.ok()) << c.data << ": " << got.message();
      EXPECT_EQ(got->at, "2025-03-01T07:05:09Z");
      EXPECT_EQ(encodeJson(*got->backup),
                R"({"format":"pellimar-pos","version":1,"products":[)"
                R"({"id":1,"name":"ชา","price":5,"active":true}],"sales":[]})");
    } else {
      EXPECT_FALSE(got.ok()) << c.data;
      if (*c.error) {
        EXPECT_EQ(got.message(), c.error) << c.data;
      }
    }
  }
}

}  // namespace
}  // namespace pos
