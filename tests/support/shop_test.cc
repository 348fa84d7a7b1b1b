#include "support/shop_test.h"

#include "storage/schema.h"

namespace pos::testing {

void ShopTest::SetUp() {
  auto opened = openDB(dir.file("sats-pos.sqlite3"));
  ASSERT_TRUE(opened.ok()) << opened.message();
  db = std::move(*opened);
  ASSERT_TRUE(initDB(db).ok());
  app = std::make_unique<App>(db);
}

Rows ShopTest::sql(std::string_view text, std::initializer_list<SqlValue> params) {
  auto r = db.query(text, params);
  EXPECT_TRUE(r.ok()) << text << ": " << r.message();
  return r.ok() ? *r : Rows{};
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace pos::testing
