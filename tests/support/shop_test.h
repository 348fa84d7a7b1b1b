// A fresh shop for each test: a real database file in a temp folder, with
// the schema, and the App over it.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "shop/app.h"
#include "storage/db.h"
#include "support/temp_dir.h"

namespace pos::testing {

class ShopTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Runs SQL on the shop's database; a failure fails the test and gives no rows.
  Rows sql(std::string_view text, std::initializer_list<SqlValue> params = {});

  TempDir dir;
  DB db;  // opened by SetUp
  std::unique_ptr<App> app;
};

// `s` written `n` times.
std::string repeat(std::string_view s, int n);

}  // namespace pos::testing
