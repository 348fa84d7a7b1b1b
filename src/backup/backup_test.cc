// Restore, replacement and recovery below the HTTP layer, where the database
// can be made to fail in ways no request can.
#include "backup/backup.h"

#include <gtest/gtest.h>

#include "support/shop_test.h"

namespace pos {
namespace {

// Builds a small valid version 1 document: one product at 50 and one bill of two of it, so the
// bill's total is 50 * 2 = 100. `name` goes into both the product and the bill's line, so
// documents made from two names differ in both lists and a comparison of encodings tells them
// apart.
Universal shop(const std::string& name) {
  Universal u;
  u.format = "pellimar-pos";
  u.version = 1;
  u.products = std::vector<Product>{{1, name, 50, true}};
  u.sales = std::vector<Sale>{{7, "2025-03-01T14:05:09+07:00", 100, "", "", {{1, name, 50, 2}}}};
  return u;
}

// Puts a Backup on the database of the shop fixture. The base class is built before `backup` and
// destroyed after it, which keeps the rule that the database outlives the Backup.
class Transfer : public testing::ShopTest {
 protected:
  // The database's content as bytes, for comparing states before and after an operation. A failed
  // export is recorded with EXPECT, since a fatal ASSERT cannot be used in a function that returns
  // a value; the empty string then matches no encoded document.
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
  // Product 999 does not exist, so the insert itself passes and the broken reference surfaces at
  // COMMIT. The WHEN clause limits this to the name 'late', which lets a later restore under
  // another name succeed with the trigger still in place.
  sql("CREATE TRIGGER audit_late AFTER INSERT ON products WHEN NEW.name='late' "
      "BEGIN INSERT INTO audit VALUES(999); END");
  const Status failed = backup.restoreMode(shop("late"), nullptr);
  // 19 is SQLite's constraint error. `rfind` at position 0 tests for a prefix, which leaves the
  // rest of SQLite's text open.
  EXPECT_EQ(failed.message().rfind("SQLite 19: ", 0), 0u) << failed.message();
  // An empty shop exports both lists as empty arrays, not as null, hence the two engaged but empty
  // vectors.
  EXPECT_EQ(exported(), encodeJson(Universal{"pellimar-pos", 1, std::vector<Product>{},
                                             std::vector<Sale>{}, std::nullopt, ""}));
  // Succeeds only if the failed call left neither an open transaction, inside which SQLite refuses
  // another BEGIN, nor rows, since a restore demands an empty shop.
  ASSERT_TRUE(backup.restoreMode(shop("early"), nullptr).ok());
  EXPECT_EQ(exported(), encodeJson(shop("early")));
}

TEST_F(Transfer, ReplacementOfAShopThatBreaksTheRulesIsRefused) {
  ASSERT_TRUE(backup.restoreMode(shop("ชา"), nullptr).ok());
  // Another program stored a name the rules refuse.
  sql("UPDATE products SET name=' ชา' WHERE id=1");
  // The export does not validate, so it hands out the bad name. Passing this very document as
  // `expected` makes the byte comparison hold, and shop("x") is valid itself, so the refusal below
  // can come only from the rules applied to the current data.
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
    // A restore needs an empty shop, so what the previous case stored has to go first.
    sql("DELETE FROM lines");
    sql("DELETE FROM sales");
    sql("DELETE FROM products");
    if (c.replace) {
      ASSERT_TRUE(backup.restoreMode(shop("ชา"), nullptr).ok()) << c.what;
    }
    // Serves twice: as `expected` for a replacement and as the state that a refused case must
    // leave untouched. For the restore case it is the empty shop.
    auto current = backup.exportUniversal();
    ASSERT_TRUE(current.ok());
    int asked = 0;
    // The conditional yields a temporary in both branches, copying `bad`, so this calls the
    // consuming overload. The callback counts its calls before answering.
    const Status s =
        backup.restoreMode(c.valid ? shop("กาแฟ") : bad, c.replace ? &*current : nullptr,
                           [&] { return ++asked, c.otherPagesOpen; });
    EXPECT_EQ(s.message(), c.error) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
    // A refused case must still export `current`, a successful one the new document. Beside
    // another page the callback answers true, so the shop keeps "ชา"; from the only page it
    // answers false and "กาแฟ" takes its place.
    EXPECT_EQ(exported(), encodeJson(*c.error ? *current : shop("กาแฟ"))) << c.what;
  }
}

// The document as the shop's own reads give it: the export is defined by them.
std::string shopReads(App& app) {
  Universal u;
  u.format = "pellimar-pos";
  u.version = 1;
  u.products = *app.products();
  // The widest range of four-digit years, so that no bill is left out by date.
  u.sales = *app.report("0001-01-01", "9999-12-31");
  auto state = app.photos();
  // The version rule of the export: mode "photo" without a picture gives version 2 with an empty
  // productImages object, while "compact" without pictures stays at version 1 and has neither
  // photo member.
  if (!state->images.empty() || state->mode != "compact") {
    u.version = 2;
    u.productImages = std::move(state->images);
    u.photoMode = std::move(state->mode);
  }
  return encodeJson(u);
}

// The export written straight from the rows, whole and drained in small
// pieces, and the one built from records are the bytes of the shop's own
// reads, whatever the shop holds.
TEST_F(Transfer, ExportsAreTheBytesOfTheShopsOwnReads) {
  // Each case is a list of statements run on emptied tables, writing rows directly so that they
  // need not pass the rules of a restore. In the case on text order the ids 2, 9 and 10 must come
  // out as "10", "2", "9", because keys compare as bytes and not as numbers.
  const struct {
    const char* what;
    std::vector<const char*> sql;
  } cases[] = {
      {"an empty shop", {}},
      {"products only",
       {R"(INSERT INTO products VALUES(2,'ชา "<b>" & ''x''',5,0))",
        R"(INSERT INTO products VALUES(1,'a\b',7,1))"}},
      {"bills newest first, lines in cart order, voided and bare bills",
       {"INSERT INTO products VALUES(1,'ชา',5,1)", "INSERT INTO products VALUES(2,'กาแฟ',9,1)",
        "INSERT INTO sales VALUES(3,'2025-03-02T10:00:00+07:00','2025-03-02',14,NULL,NULL)",
        "INSERT INTO sales VALUES(5,'2025-03-01T10:00Z','2025-03-01',5,'2025-03-01T11:00Z','<ยก>')",
        "INSERT INTO sales VALUES(4,'2025-03-03T10:00:00Z','2025-03-03',9,NULL,NULL)",
        "INSERT INTO lines VALUES(10,3,2,'กาแฟ',9,1)", "INSERT INTO lines VALUES(2,3,1,'ชา',5,1)",
        "INSERT INTO lines VALUES(7,5,1,'ชา',5,1)"}},
      {"the photo mode without photos", {"INSERT INTO photo_settings VALUES(1,'photo')"}},
      {"photos keyed in text order",
       {"INSERT INTO products VALUES(2,'b',5,1)", "INSERT INTO products VALUES(9,'c',5,1)",
        "INSERT INTO products VALUES(10,'a',5,1)",
        "INSERT INTO product_photos VALUES(9,'data:image/jpeg;base64,OQ==')",
        "INSERT INTO product_photos VALUES(10,'data:image/jpeg;base64,MTA=')",
        "INSERT INTO product_photos VALUES(2,'data:image/jpeg;base64,Mg==')",
        "INSERT INTO photo_settings VALUES(1,'compact')"}},
      {"stored photo texts outside the photo rule",
       {"INSERT INTO products VALUES(1,'a',5,1)", "INSERT INTO products VALUES(2,'b',5,1)",
        "INSERT INTO products VALUES(3,'c',5,1)", "INSERT INTO products VALUES(4,'d',5,1)",
        "INSERT INTO products VALUES(5,'e',5,1)",
        R"(INSERT INTO product_photos VALUES(1,'data:image/jpeg;base64,<O>"Q&\=='))",
        // Cut at its NUL byte, as every read of a text is.
        "INSERT INTO product_photos VALUES(2,'data:image/jpeg;base64,OQ=='||char(0)||'\"<')",
        "INSERT INTO product_photos VALUES(3,'data:image/png;base64,OQ==')",
        "INSERT INTO product_photos VALUES(4,'data:image/jpeg;base64,กQ==')",
        "INSERT INTO product_photos VALUES(5,'data:image/jpeg;base64,O'||char(10,1)||'Q==')"}},
  };
  for (const auto& c : cases) {
    // Rows that point at others go first, lines before sales and photos before products, so that
    // no step leaves a reference dangling.
    for (const char* table : {"lines", "sales", "product_photos", "products", "photo_settings"}) {
      sql(std::string("DELETE FROM ") + table);
    }
    for (const char* text : c.sql) sql(text);
    const std::string want = shopReads(*app);
    EXPECT_EQ(exported(), want) << c.what;
    JsonWriter whole;
    ASSERT_TRUE(backup.writeExport(whole).ok()) << c.what;
    EXPECT_EQ(whole.str(), want) << c.what;
    JsonWriter drained;
    std::string pieces;
    // A step of 7 forces drains in the middle of the document. The callback takes the text and
    // clears it; whatever was not drained by the end stays in the writer, which is why the check
    // joins `pieces` and `str()`.
    drained.drainEvery(7, [&pieces](std::string& text) {
      pieces += text;
      text.clear();
    });
    ASSERT_TRUE(backup.writeExport(drained).ok()) << c.what;
    EXPECT_EQ(pieces + drained.str(), want) << c.what;
  }
}

// Shops of many rows go in many to a statement and the rest one by one: every
// row comes back as it was, whether the restore keeps or consumes the
// document, with bills of one to four lines so that batches end inside bills.
TEST_F(Transfer, ARestoreOfManyRowsExportsTheSameDocument) {
  // The line counts differ from the bill counts: 600 bills carry 1500 lines, as four consecutive
  // bills have 2 + 3 + 4 + 1 = 10, and 249 bills carry 622.
  for (const std::size_t count : {std::size_t{1}, std::size_t{249}, std::size_t{600}}) {
    Universal u;
    u.format = "pellimar-pos";
    u.version = 1;
    // Both lists are optional. They must be engaged before records are pushed, and an absent one
    // would encode as null.
    u.products.emplace();
    u.sales.emplace();
    for (std::size_t i = 1; i <= count; ++i) {
      const int64_t id = static_cast<int64_t>(i);
      u.products->push_back({id, "สินค้า " + std::to_string(i), 10 + id, i % 3 != 0});
    }
    // Bills go in from the highest id down, because the result is compared as bytes and must
    // already be in the order the export gives. They all share one time, so the id alone decides
    // that order.
    for (std::size_t i = count; i >= 1; --i) {
      Sale s;
      s.id = static_cast<int64_t>(i);
      s.created = "2025-03-01T10:00:00+07:00";
      if (i % 5 == 0) s.voided = "2025-03-02T10:00:00Z", s.reason = "ยกเลิก";
      // Bill i gets i % 4 + 1 lines on consecutive products, wrapping at the end of the list; `k <
      // count` keeps a one-product shop from listing its product twice. In a larger shop bill 3
      // takes products 4 to 7 at 14 to 17, in quantities 1 to 4, for a total of 14 + 30 + 48 + 68
      // = 160.
      for (std::size_t k = 0; k <= i % 4 && k < count; ++k) {
        const Product& p = (*u.products)[(i + k) % count];
        s.lines.push_back({p.id, p.name, p.price, static_cast<int64_t>(1 + k)});
        s.total += p.price * static_cast<int64_t>(1 + k);
      }
      u.sales->push_back(std::move(s));
    }
    const std::string want = encodeJson(u);
    for (const bool consume : {false, true}) {
      for (const char* table : {"lines", "sales", "product_photos", "products", "photo_settings"}) {
        sql(std::string("DELETE FROM ") + table);
      }
      // The consuming call empties its document, so each round works on a fresh copy and `u` stays
      // whole for the next.
      Universal copy = u;
      const Status s = consume ? backup.restoreMode(std::move(copy), nullptr)
                               : backup.restoreMode(static_cast<const Universal&>(copy), nullptr);
      ASSERT_TRUE(s.ok()) << count << " " << consume << " " << s.message();
      EXPECT_EQ(exported(), want) << count << " " << consume;
    }
  }
}

// A store over its limit refuses the export before a byte is written.
TEST_F(Transfer, AnExportThatIsRefusedWritesNothing) {
  // Makes 501 products, then one photo of a single character for each, so the store is large by
  // its number of photos and not by their size.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<501) "
      "INSERT INTO products(id,name,price) SELECT i,'p',1 FROM n");
  sql("INSERT INTO product_photos SELECT id,'x' FROM products");
  JsonWriter w;
  EXPECT_EQ(backup.writeExport(w).message(), "คลังรูปเกินขอบเขต");
  EXPECT_EQ(w.str(), "");
  EXPECT_EQ(backup.exportUniversal().status().message(), "คลังรูปเกินขอบเขต");
}

TEST_F(Transfer, RecoveryReadsTheStoredDocumentPlainlyAndValidatesIt) {
  // Nothing has been replaced yet, so the absence of a point is a success with an empty time and a
  // null backup, not an error.
  auto point = backup.recovery();
  ASSERT_TRUE(point.ok());
  EXPECT_EQ(encodeJson(*point), R"({"at":"","backup":null})");

  struct Case {
    const char* data;
    const char* error;  // nullptr: handed out
  };
  // An empty error text means that the document must be refused but the wording is left open; a
  // non-empty one must match exactly.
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
    // Writes the point directly, which lets a case store text that a replacement would never save.
    // Binding the values avoids quoting the JSON inside SQL. The id is fixed at 1, so the previous
    // row has to be deleted first.
    ASSERT_TRUE(db.query("INSERT INTO restore_recovery(id,created,data) VALUES(1,?,?)",
                         {std::string_view("2025-03-01T07:05:09Z"), std::string_view(c.data)})
                    .ok());
    auto got = backup.recovery();
    if (!c.error) {
      ASSERT_TRUE(got.ok()) << c.data << ": " << got.message();
      EXPECT_EQ(got->at, "2025-03-01T07:05:09Z");
      // Encoding the decoded point again shows that "note" and "colour" were dropped. The expected
      // text belongs to the one accepted case; another accepted case would need its own.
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
