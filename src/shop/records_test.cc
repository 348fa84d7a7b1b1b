#include "shop/records.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pos
