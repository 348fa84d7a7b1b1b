#include "shop/records.h"

#include <gtest/gtest.h>

#include <string>

namespace pos {
namespace {

Universal sample() {
  Universal u;
  u.format = "pellimar-pos";
  u.version = 2;
  u.products = std::vector<Product>{{9, "a<b>&c", 5, true}, {10, "ชา\u2028", 7, false}};
  u.sales =
      std::vector<Sale>{{3, "2025-03-01T14:05:09Z", 12, "", "", {{9, "a", 5, 1}, {10, "b", 7, 1}}}};
  u.productImages = PhotoMap{{"9", "nine"}, {"10", "ten"}};
  u.photoMode = "photo";
  return u;
}

TEST(UniversalEncoding, IsTheByteExactServerForm) {
  EXPECT_EQ(encodeJson(sample()),
            R"({"format":"pellimar-pos","version":2,"products":[)"
            R"({"id":9,"name":"a\u003cb\u003e\u0026c","price":5,"active":true},)"
            R"({"id":10,"name":"ชา\u2028","price":7,"active":false}],)"
            R"("sales":[{"id":3,"created":"2025-03-01T14:05:09Z","total":12,"voided":"",)"
            R"("reason":"","lines":[{"id":9,"name":"a","price":5,"qty":1},)"
            R"({"id":10,"name":"b","price":7,"qty":1}]}],)"
            R"("productImages":{"10":"ten","9":"nine"},"photoMode":"photo"})");
  Universal v1 = sample();
  v1.version = 1;
  v1.productImages.reset();
  v1.photoMode.clear();
  v1.sales.reset();
  v1.products->clear();
  EXPECT_EQ(encodeJson(v1), R"({"format":"pellimar-pos","version":1,"products":[],"sales":null})");
  v1.productImages = PhotoMap{};
  EXPECT_EQ(
      encodeJson(v1),
      R"({"format":"pellimar-pos","version":1,"products":[],"sales":null,"productImages":{}})");
}

TEST(UniversalEncoding, PiecesJoinToTheWholeEncoding) {
  Universal empty;
  for (const Universal& u : {sample(), empty}) {
    JsonWriter w;
    std::string joined;
    int pieces = 0;
    writeJson(w, u, [&] {
      joined += w.str();
      w.str().clear();
      ++pieces;
    });
    joined += w.str();
    EXPECT_EQ(joined, encodeJson(u));
    EXPECT_EQ(pieces, u.products ? 5 : 0);  // two products, one sale, two photos
  }
}

TEST(UniversalDecoding, KeepsAbsentNullAndEmptyApart) {
  struct Case {
    const char* json;
    bool products, productImages;
    std::size_t images;
  };
  const Case cases[] = {
      {R"({"products":[],"productImages":{}})", true, true, 0},
      {R"({"products":null,"productImages":null})", false, false, 0},
      {R"({"PRODUCTS":[{"ID":4}],"productimages":{"1":"x","1":"y","2":"z"}})", true, true, 2},
      {R"({})", false, false, 0},
  };
  for (const auto& c : cases) {
    Universal u;
    auto target = bindJson(u);
    ASSERT_TRUE(decodeJson(c.json, *target).ok()) << c.json;
    EXPECT_EQ(u.products.has_value(), c.products) << c.json;
    EXPECT_EQ(u.productImages.has_value(), c.productImages) << c.json;
    EXPECT_EQ(u.productImages ? u.productImages->size() : 0, c.images) << c.json;
  }
  Universal u;
  auto target = bindJson(u);
  EXPECT_FALSE(decodeJson(R"({"sales":[{"lines":[{"id":1,"colour":"red"}]}]})", *target).ok());
}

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
