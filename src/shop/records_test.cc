#include "shop/records.h"

#include <gtest/gtest.h>

#include <string>

namespace pos {
namespace {

// A skipping target refuses exactly what the record's own target refuses,
// with the same message, and keeps nothing.
TEST(SkipDecoding, RefusesWhatBindingRefuses) {
  const std::string line = R"({"id":1,"name":"ชา","price":5,"qty":1})";
  const struct {
    const char* what;
    std::string json;
  } cases[] = {
      {"an empty object", "{}"},
      {"null", "null"},
      {"a whole product", R"({"id":1,"name":"ชา","price":5,"active":true})"},
      {"a whole bill", R"({"id":1,"created":"2025-03-01T10:00:00Z","total":5,"voided":"",)"
                       R"("reason":"","lines":[)" +
                           line + "]}"},
      {"a whole line", line},
      {"names in another letter case", R"({"ID":1,"Name":"a","PRICE":1,"Qty":1,"Lines":[]})"},
      {"an unknown member", R"({"id":1,"colour":"red"})"},
      {"a member named like no field", R"({"lines ":[]})"},
      {"a string for an integer", R"({"id":"1"})"},
      {"an integer for a string", R"({"name":1})"},
      {"a boolean for an integer", R"({"price":true})"},
      {"an integer for a boolean", R"({"active":1})"},
      {"a string for a boolean", R"({"active":"yes"})"},
      {"an object for a string", R"({"created":{}})"},
      {"an array for an integer", R"({"qty":[]})"},
      {"null members", R"({"id":null,"name":null,"lines":null,"active":null})"},
      {"lines as an object", R"({"lines":{}})"},
      {"lines as a string", R"({"lines":"x"})"},
      {"a line as a number", R"({"lines":[1]})"},
      {"a line as an array", R"({"lines":[[]]})"},
      {"null lines in a list", R"({"lines":[null,)" + line + "]}"},
      {"a line with an unknown member", R"({"lines":[{"id":1,"total":1}]})"},
      {"a line with a string quantity", R"({"lines":[{"qty":"1"}]})"},
      {"a repeated member", R"({"id":1,"id":"x"})"},
      {"a number", "5"},
      {"a string", R"("x")"},
      {"an array", "[]"},
      {"a boolean", "false"},
      {"a fraction", R"({"id":1.5})"},
      {"a number out of range", R"({"price":9223372036854775808})"},
      {"broken JSON", R"({"id":1,)"},
      {"trailing data", R"({} {})"},
  };
  for (const auto& c : cases) {
    Product product;
    EXPECT_EQ(decodeJson(c.json, jsonSkipProduct()).message(),
              decodeJson(c.json, *bindJson(product)).message())
        << c.what;
    Line l;
    EXPECT_EQ(decodeJson(c.json, jsonSkipLine()).message(),
              decodeJson(c.json, *bindJson(l)).message())
        << c.what;
    Sale sale;
    EXPECT_EQ(decodeJson(c.json, jsonSkipSale()).message(),
              decodeJson(c.json, *bindJson(sale)).message())
        << c.what;
  }
}

}  // namespace
}  // namespace pos
