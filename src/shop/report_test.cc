/*
 * Checks the shop's range report and the voiding of bills against a store that the tests fill by
 * plain SQL. Bills go in on chosen days, then the report is taken in two ways, as records that are
 * encoded afterwards and as JSON written row by row, and both texts must agree. A third reading,
 * bill by bill, stands as the reference for the joined read. The voiding tests call the app, then
 * read the stored columns back, since NULL and empty text look alike once read.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/text.h"
#include "base/time.h"
#include "shop/app.h"
#include "support/shop_test.h"

namespace pos {
namespace {

using testing::repeat;

// These repeat the texts that report.cc keeps in its unnamed namespace, so a message changed there
// must be changed here too.
constexpr const char* kBadRange = "ช่วงวันที่ไม่ถูกต้อง";
constexpr const char* kNoReason = "กรุณาระบุเหตุผล";
constexpr const char* kNotFound = "ไม่พบรายการหรือยกเลิกแล้ว";

class Report : public testing::ShopTest {
 protected:
  void SetUp() override {
    ShopTest::SetUp();
    sql("INSERT INTO products(id,name,price) VALUES(1,'ชา',50),(2,'กาแฟ',70)");
  }
  // A bill on a chosen day, written directly.
  int64_t bill(std::string_view day, std::initializer_list<Line> lines, int64_t total = 1) {
    // The report selects by the day column alone; this stamp is only carried through to the
    // output.
    const std::string created = std::string(day) + "T10:00:00+07:00";
    // The total is stored as given, not summed from the lines, so a test that cares about it must
    // pass it.
    sql("INSERT INTO sales(created,day,total) VALUES(?,?,?)",
        {std::string_view(created), day, total});
    // Must be read before the lines go in, because each of their inserts moves
    // last_insert_rowid().
    const int64_t id = std::stoll(sql("SELECT last_insert_rowid()")[0][0]);
    for (const Line& l : lines) {
      sql("INSERT INTO lines(sale_id,product_id,name,price,qty) VALUES(?,?,?,?,?)",
          {id, l.id, std::string_view(l.name), l.price, l.qty});
    }
    return id;
  }
  // The encoding of the report's records, after checking that the encoding
  // written straight from the rows is the same text.
  std::string reportJson(const std::string& from, const std::string& to) {
    auto r = app->report(from, to);
    EXPECT_TRUE(r.ok()) << r.message();
    // The empty text is not JSON, so a comparison with a real encoding, "[]" at the least, fails
    // as well.
    if (!r.ok()) return "";
    std::string json = encodeJson(*r);
    JsonWriter direct;
    const Status s = app->writeReport(from, to, direct);
    EXPECT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(direct.str(), json);
    return json;
  }
  // The bill-by-bill reading that the single joined read must reproduce.
  std::string perBillJson(const std::string& from, const std::string& to) {
    std::vector<Sale> out;
    // Selects by day alone, without the window of bill numbers that the joined read uses, so a
    // mistake in that window shows up as a difference.
    for (const Row& s :
         sql("SELECT id,created,total,coalesce(voided,''),coalesce(void_reason,'') FROM sales "
             "WHERE day BETWEEN ? AND ? ORDER BY id DESC",
             {std::string_view(from), std::string_view(to)})) {
      Sale sale{readInt(s[0]), s[1], readInt(s[2]), s[3], s[4], {}};
      for (const Row& l : sql("SELECT product_id,name,price,qty FROM lines WHERE sale_id=? "
                              "ORDER BY id",
                              {sale.id})) {
        sale.lines.push_back({readInt(l[0]), l[1], readInt(l[2]), readInt(l[3])});
      }
      out.push_back(std::move(sale));
    }
    return encodeJson(out);
  }
};

TEST_F(Report, RangeRules) {
  bill("2024-02-28", {{1, "ชา", 50, 1}});
  bill("2024-02-29", {{2, "กาแฟ", 70, 1}});
  bill("2024-03-01", {{1, "ชา", 50, 2}});
  struct Case {
    const char* from;
    const char* to;
    const char* error;
    int bills;
  };
  // Both ends of a range count, and a valid range without bills is a success. Dates are compared
  // as texts, which orders them rightly only at full width, so "2024-2-05" is refused. 2023-02-29
  // is refused because 2023 is not a leap year.
  const Case cases[] = {
      {"2024-02-29", "2024-02-29", nullptr, 1},
      {"2024-02-28", "2024-03-01", nullptr, 3},
      {"0001-01-01", "9999-12-31", nullptr, 3},
      {"0000-01-01", "9999-12-31", nullptr, 3},
      {"2024-03-02", "2024-12-31", nullptr, 0},
      {"2024-03-01", "2024-02-29", kBadRange, 0},
      {"", "2024-02-29", kBadRange, 0},
      {"2024-02-29", "", kBadRange, 0},
      {"", "", kBadRange, 0},
      {"2023-02-29", "2024-12-31", kBadRange, 0},
      {"2024-2-05", "2024-12-31", kBadRange, 0},
      {"2024-02-05", "2024-02-5", kBadRange, 0},
      {" 2024-02-05", "2024-12-31", kBadRange, 0},
      {"2024-02-05", "2024-12-31 ", kBadRange, 0},
      {"2024-02-05", "2024-13-01", kBadRange, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + ".." + c.to);
    auto r = app->report(c.from, c.to);
    JsonWriter written;
    const Status direct = app->writeReport(c.from, c.to, written);
    if (c.error) {
      EXPECT_EQ(r.message(), c.error);
      EXPECT_EQ(direct.message(), c.error);
      // A refused report holds no records, so the checks below must not reach into it.
      continue;
    }
    ASSERT_TRUE(direct.ok()) << direct.message();
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->size(), static_cast<std::size_t>(c.bills));
  }
  // With no bill in range, min(id) and max(id) are NULL, no row matches, and the writer only opens
  // and closes its array.
  EXPECT_EQ(reportJson("2024-03-02", "2024-12-31"), "[]");
}

TEST_F(Report, OneReadGivesWhatTheBillByBillReadGives) {
  // Bills newest first, lines in cart order (not product order), bills
  // without lines, a voided bill, stored values that are not numbers, and
  // interleaved days so that id order and day order differ.
  const int64_t a = bill("2024-05-02", {{2, "กาแฟ", 70, 3}, {1, "ชา", 50, 1}}, 260);
  bill("2024-05-01", {}, 5);
  bill("2024-05-03", {{1, "old name", 40, 2}}, 80);
  // The total is 70 + 50 × 9999 = 500020.
  bill("2024-05-01", {{2, "กาแฟ", 70, 1}, {1, "ชา", 50, 9999}}, 500020);
  bill("2024-05-02", {});
  sql("INSERT INTO sales(created,day,total) VALUES('x','2024-05-02','abc')");
  sql("UPDATE sales SET voided='2024-05-04T09:00:00+07:00',void_reason='ลูกค้ายกเลิก' WHERE id=?",
      {a});
  // This line's id is greater than those of the later bills' lines, yet it must come back with the
  // first bill, as its third line.
  sql("INSERT INTO lines(sale_id,product_id,name,price,qty) VALUES(?,2,'late line',70,1)", {a});

  // The bills are numbered 1 to 6 in order of insertion. For 2024-05-01 alone, bills 2 and 4
  // match, so the window 2..4 also takes in bill 3 of 2024-05-03, which only the day test keeps
  // out.
  const std::pair<const char*, const char*> ranges[] = {
      {"0001-01-01", "9999-12-31"}, {"2024-05-01", "2024-05-01"}, {"2024-05-02", "2024-05-02"},
      {"2024-05-02", "2024-05-03"}, {"2024-06-01", "2024-06-30"},
  };
  for (const auto& [from, to] : ranges) {
    SCOPED_TRACE(std::string(from) + ".." + to);
    EXPECT_EQ(reportJson(from, to), perBillJson(from, to));
  }

  auto all = app->report("0001-01-01", "9999-12-31");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 6u);
  EXPECT_EQ((*all)[0].total, 0);  // 'abc' reads as 0
  EXPECT_TRUE((*all)[1].lines.empty());
  // Newest first puts bill 6 at index 0 and bill 1, the voided one, at index 5.
  const Sale& voided = (*all)[5];
  EXPECT_EQ(voided.id, a);
  EXPECT_EQ(voided.voided, "2024-05-04T09:00:00+07:00");
  EXPECT_EQ(voided.reason, "ลูกค้ายกเลิก");
  ASSERT_EQ(voided.lines.size(), 3u);
  EXPECT_EQ(voided.lines[0].name, "กาแฟ");
  EXPECT_EQ(voided.lines[2].name, "late line");
  // Spelling the text out fixes the member order and the empty texts for NULL, which comparing one
  // encoding with another would not.
  EXPECT_EQ(encodeJson((*all)[1]),
            "{\"id\":5,\"created\":\"2024-05-02T10:00:00+07:00\",\"total\":1,\"voided\":\"\","
            "\"reason\":\"\",\"lines\":[]}");
}

TEST_F(Report, VoidRules) {
  const std::string thai500 = repeat("ก", 500);
  struct Case {
    std::string reason;
    const char* error;
    std::string stored;
  };
  // The limit counts characters, not bytes: 500 Thai letters take 1500 bytes and pass, and one
  // more fails. Trimming comes first, so 500 letters with spaces around them pass too. The text
  // with a NUL gives its length, since a plain literal would end at the NUL.
  const Case cases[] = {
      {"ลูกค้ายกเลิก", nullptr, "ลูกค้ายกเลิก"},
      {" \t\u3000ทอนผิด\u00a0\n", nullptr, "ทอนผิด"},
      {"it's wrong", nullptr, "it's wrong"},
      {thai500, nullptr, thai500},
      {"\u2003" + thai500 + " ", nullptr, thai500},
      {thai500 + "ข", kNoReason, ""},
      {"", kNoReason, ""},
      {" \t\u3000\u2029", kNoReason, ""},
      {std::string("a\0b", 3), kNoReason, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason.substr(0, 30));
    // Each case needs its own bill, as a bill can be voided only once.
    const int64_t id = bill("2024-05-01", {{1, "ชา", 50, 1}}, 50);
    Status s = app->voidSale(id, c.reason);
    auto row = sql("SELECT voided,void_reason,typeof(void_reason) FROM sales WHERE id=?", {id});
    if (c.error) {
      EXPECT_EQ(s.message(), c.error);
      // Asked in SQL because a NULL and an empty text both read back as empty; a refused reason
      // must leave both columns NULL.
      EXPECT_EQ(sql("SELECT voided IS NULL AND void_reason IS NULL FROM sales WHERE id=?", {id}),
                (Rows{{"1"}}));
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.message();
    // The stamp comes from the clock, so only its form can be checked.
    EXPECT_TRUE(parsesAsRfc3339(row[0][0])) << row[0][0];
    EXPECT_EQ(row[0][1], c.stored);
    EXPECT_EQ(row[0][2], "text");
  }
}

TEST_F(Report, VoidHappensOnceAndOnlyForIssuedBills) {
  const int64_t id = bill("2024-05-01", {{1, "ชา", 50, 1}}, 50);
  ASSERT_TRUE(app->voidSale(id, "first").ok());
  const Rows first = sql("SELECT voided,void_reason FROM sales WHERE id=?", {id});
  EXPECT_EQ(app->voidSale(id, "second").message(), kNotFound);
  EXPECT_EQ(sql("SELECT voided,void_reason FROM sales WHERE id=?", {id}), first);

  // The bill above is the newest, so id + 1 has not been issued yet.
  for (int64_t never : {id + 1, int64_t{0}, int64_t{-1}, INT64_MAX}) {
    EXPECT_EQ(app->voidSale(never, "reason").message(), kNotFound) << never;
  }
  // A bad reason is refused before the bill is looked up.
  EXPECT_EQ(app->voidSale(id + 1, " ").message(), kNoReason);

  // The voided bill stays in the report, with its lines, stamp and reason.
  auto r = app->report("2024-05-01", "2024-05-01");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].voided, first[0][0]);
  EXPECT_EQ((*r)[0].reason, "first");
  EXPECT_EQ((*r)[0].total, 50);
  EXPECT_EQ((*r)[0].lines.size(), 1u);
}

}  // namespace
}  // namespace pos
