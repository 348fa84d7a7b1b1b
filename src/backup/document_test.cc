/*
 * Pins the backup document's JSON encoding to exact text, then uses that encoding as the reference
 * for the piecewise and consuming writers. Documents come from three builders: a small fixed one,
 * one scaled by bills and photos, and one made of texts that need escaping. The consuming test
 * pairs a record count with a probe into the half-consumed document, so it checks when memory is
 * given up as well as which bytes come out. Decoding is checked separately, through the strict
 * target.
 */
#include "backup/document.h"

#include <gtest/gtest.h>

#include <iterator>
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
  // Photo keys are ordered as text, so "10" is written before "9" although the ids run the other
  // way.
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
  // Absence shows in two ways: missing sales are written as null, while missing productImages and
  // an empty photoMode drop their member altogether. Products are cleared but still present, hence
  // [].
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
      // Clearing the buffer makes the next call see new bytes only; without it, earlier pieces
      // would be joined twice.
      w.str().clear();
      ++pieces;
    });
    // What follows the last record, such as closing brackets and photoMode, comes after the last
    // callback and is still in the writer.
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
  // The third case also shows that member names match in any letter case, and that the repeated
  // photo key "1" counts once, giving 2 images.
  for (const auto& c : cases) {
    Universal u;
    auto target = bindJson(u);
    ASSERT_TRUE(decodeJson(c.json, *target).ok()) << c.json;
    EXPECT_EQ(u.products.has_value(), c.products) << c.json;
    EXPECT_EQ(u.productImages.has_value(), c.productImages) << c.json;
    EXPECT_EQ(u.productImages ? u.productImages->size() : 0, c.images) << c.json;
  }
  // The unknown member sits inside a bill's line, so refusal has to work at the innermost level
  // too.
  Universal u;
  auto target = bindJson(u);
  EXPECT_FALSE(decodeJson(R"({"sales":[{"lines":[{"id":1,"colour":"red"}]}]})", *target).ok());
}

// A shop of `bills` bills, each with a few lines, and `photos` photos.
Universal shop(int bills, int photos) {
  Universal u;
  u.format = "pellimar-pos";
  u.version = photos > 0 ? 2 : 1;
  u.products = std::vector<Product>{{1, "ชาเย็น", 45, true}, {2, "กาแฟ", 50, false}};
  u.sales.emplace();
  // Ids run downwards, and bill i gets i % 3 + 1 lines. Bill 2 has three: 45 x 1, 50 x 2 and 45 x
  // 3, so its total is 280.
  for (int i = bills; i >= 1; --i) {
    Sale s{i, "2025-03-01T14:05:09+07:00", 0, "", "", {}};
    for (int l = 0; l <= i % 3; ++l) {
      s.lines.push_back({1 + l % 2, l % 2 ? "กาแฟ" : "ชาเย็น", 45 + 5 * (l % 2), l + 1});
      s.total += s.lines.back().price * s.lines.back().qty;
    }
    if (i % 7 == 0) s.voided = "2025-03-02T09:00:00Z", s.reason = "ลูกค้ายกเลิก";
    u.sales->push_back(std::move(s));
  }
  if (photos > 0) {
    u.productImages.emplace();
    // Photo i has 100 + i repeated letters after its prefix, so neighbouring photos differ in both
    // length and content; photo 1 is 101 times 'B'.
    for (int i = 1; i <= photos; ++i) {
      (*u.productImages)[std::to_string(i)] =
          "data:image/jpeg;base64," + std::string(100 + i, static_cast<char>('A' + i % 26));
    }
    u.photoMode = "photo";
  }
  return u;
}

// Texts that the writer escapes or replaces, in every place a text goes.
Universal escapes() {
  // The tail is malformed UTF-8: 0xff can never occur, and 0xc3 starts a two-byte character that
  // '(' does not continue.
  const std::string odd = "<b>&\"\\/\t\n\x01\x7f ชา\u2028\u2029\U0001F600 \xff\xc3(";
  Universal u;
  u.format = odd;
  u.version = 2;
  u.products = std::vector<Product>{{9, odd, 5, true}};
  u.sales = std::vector<Sale>{{3, odd, 5, odd, odd, {{9, odd, 5, 1}}}};
  u.productImages = PhotoMap{{odd, odd}, {"", "x"}};
  u.photoMode = odd;
  return u;
}

// How many products, bills and photos: one piece after each.
std::size_t records(const Universal& u) {
  return (u.products ? u.products->size() : 0) + (u.sales ? u.sales->size() : 0) +
         (u.productImages ? u.productImages->size() : 0);
}

// Whether record `i` (products, then bills, then photos in key order) has
// been freed, as far as its texts and lines show.
bool freed(const Universal& u, std::size_t i) {
  // Relies on consumed records staying in their lists, only emptied, so that indexes keep their
  // meaning. `i` must be below records(u); that also keeps an absent productImages from being
  // dereferenced.
  if (i < u.products->size()) return (*u.products)[i].name.empty();
  i -= u.products->size();
  if (i < u.sales->size()) {
    const Sale& s = (*u.sales)[i];
    return s.created.empty() && s.lines.empty();
  }
  i -= u.sales->size();
  auto photo = u.productImages->begin();
  std::advance(photo, static_cast<std::ptrdiff_t>(i));
  return photo->second.empty();
}

TEST(UniversalEncoding, ConsumingGivesThePlainBytesAndFreesEachRecordOnceWritten) {
  Universal v1Empty;
  v1Empty.format = "pellimar-pos";
  v1Empty.version = 1;
  v1Empty.products.emplace();
  v1Empty.sales.emplace();
  Universal v2Empty = v1Empty;
  v2Empty.version = 2;
  v2Empty.productImages.emplace();
  v2Empty.photoMode = "compact";
  const struct {
    const char* what;
    Universal document;
  } cases[] = {
      {"a document with nothing", Universal{}},
      {"an empty shop", v1Empty},
      {"an empty shop with the photo members", v2Empty},
      {"the sample", sample()},
      {"photos", shop(3, 40)},
      {"many bills", shop(5'000, 0)},
      {"many bills and photos", shop(2'000, 500)},
      {"unicode and escapes", escapes()},
  };
  for (const auto& c : cases) {
    const std::string plain = encodeJson(c.document);

    Universal whole = c.document;
    JsonWriter w;
    writeJsonConsuming(w, std::move(whole));
    EXPECT_EQ(w.str(), plain) << c.what;

    Universal u = c.document;
    // Counted before the call, since the document's state is unspecified afterwards.
    const std::size_t count = records(u);
    JsonWriter pw;
    std::string joined;
    std::size_t pieces = 0;
    bool inOrder = true;
    // std::move only casts here, so the callback looks at the very object being consumed.
    writeJsonConsuming(pw, std::move(u), [&] {
      joined += pw.str();
      pw.str().clear();
      // Everything written so far is gone; nothing after it is touched.
      inOrder = inOrder && freed(u, pieces) && (pieces + 1 == count || !freed(u, pieces + 1));
      // Until this increment, `pieces` is the index of the record just written. With the sample's
      // five records, the call at 4 has no successor to look at, which is what the `count` test
      // covers.
      ++pieces;
    });
    joined += pw.str();
    EXPECT_EQ(joined, plain) << c.what;
    EXPECT_EQ(pieces, count) << c.what;
    EXPECT_TRUE(inOrder) << c.what;
  }
}

}  // namespace
}  // namespace pos
