/*
 * Checks which message a backup document earns, and that screening it during decoding never
 * changes that message. The first half builds documents in memory: each table case edits a fresh
 * sample shop, which is validated, encoded, decoded through the screening target and validated
 * again. The second half writes JSON text, so that member order, repeated members and broken
 * syntax can be tried too, and compares plain decoding with screened decoding. The last tests look
 * at what the screening target leaves behind: which lists count as screened, and how few elements
 * are kept.
 */
#include "backup/validate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "shop/photos.h"
#include "support/photo_fixtures.h"

namespace pos {
namespace {

// Expected of a document that passes, so that one table can hold accepted and refused documents
// side by side.
constexpr const char* kValid = "";
// These texts are written out again because the constants in validate.cc sit in an unnamed
// namespace and can't be reached from here. A change of wording there has to be made here as well.
constexpr const char* kBadFile = "ไฟล์ Backup ไม่ถูกต้อง";
constexpr const char* kBadProduct = "ข้อมูลสินค้าไม่ถูกต้อง";
constexpr const char* kV1Photos = "Backup v1 ต้องไม่มีรูป";
constexpr const char* kBadPhotos = "ข้อมูลรูปใน Backup ไม่ถูกต้อง";
constexpr const char* kPhotoWithoutProduct = "รูปไม่มีสินค้าที่ตรงกัน";
constexpr const char* kBadSale = "ข้อมูลบิลไม่ถูกต้อง";
constexpr const char* kBadLine = "ข้อมูลรายการไม่ถูกต้อง";
constexpr const char* kBadTotal = "ยอดบิลไม่ตรง";

// Each letter takes three bytes in UTF-8, so thai(100) is 300 bytes long. Passing at 100 and
// failing at 101 shows that a name's limit counts characters and not bytes.
std::string thai(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "ก";
  return s;
}

// A small valid shop: three products (one off sale), one standing and one
// voided bill.
Universal shop() {
  // Edits build on these values staying consistent: the first bill adds up to 50 * 2 + 60 * 1 =
  // 160, and the ids 3 and 8 belong to no product. An edit that changes the id of a product which
  // a bill names must change that line too, or the line fails instead of the thing under test.
  Universal u;
  u.format = "pellimar-pos";
  u.version = 1;
  u.products =
      std::vector<Product>{{1, "ชาเย็น", 50, true}, {2, "กาแฟ", 60, false}, {7, "ขนม", 5, true}};
  u.sales = std::vector<Sale>{
      {1, "2025-03-01T14:05:09+07:00", 160, "", "", {{1, "ชาเย็น", 50, 2}, {2, "กาแฟ", 60, 1}}},
      {2, "2025-03-02T09:00:00Z", 5, "2025-03-02T10:00:00Z", "ผิด", {{7, "ขนม", 5, 1}}},
  };
  return u;
}

// The reference points into the vector, so it must not be held across a push or an insert. Cases
// that add bills after reordering or growing the list take copies first.
Sale& bill(Universal& u) { return u.sales->front(); }

// Sets version, map and mode together, since version 2 needs both a map and a known mode. A case
// that wants one of them wrong passes or resets just that one, which leaves a single cause for the
// failure.
void withPhotos(Universal& u, PhotoMap images, std::string mode = "compact") {
  u.version = 2;
  u.productImages = std::move(images);
  u.photoMode = std::move(mode);
}

// The day is judged as written, before any shift by the offset, so each first-ten-character date
// must exist in the calendar by itself: 29 February passes in 2024 and fails in 2025.
TEST(ValidStamp, AcceptsRfc3339WithARealDay) {
  for (const char* ok :
       {"2024-02-29T00:00:00Z", "2024-02-29T23:59:59+07:00", "2024-02-29T12:00:00.5-03:30",
        "0000-01-01T00:00:00Z", "2025-12-31T23:59:59.123456789+23:59"}) {
    EXPECT_TRUE(validStamp(ok)) << ok;
  }
  // Apart from the two impossible February days, these break the form: a lower-case t or z, a
  // missing or colonless offset, a part out of range such as second 60, a fraction without digits,
  // or a leading space.
  for (const char* bad :
       {"2025-02-30T10:00:00Z", "2025-02-29T10:00:00Z", "2025-03-01 10:00:00Z",
        "2025-03-01t10:00:00Z", "2025-03-01T10:00:00z", "2025-03-01T10:00:00", "2025-03-01",
        "2025-03-01T24:00:00Z", "2025-03-01T10:60:00Z", "2025-03-01T10:00:60Z",
        "2025-03-01T10:00:00+24:00", "2025-03-01T10:00:00+07:60", "2025-03-01T10:00:00.Z",
        "2025-3-01T10:00:00Z", "2025-03-01T10:00:00+0700", " 2025-03-01T10:00:00Z", ""}) {
    EXPECT_FALSE(validStamp(bad)) << bad;
  }
}

TEST(ValidateUniversal, ReportsTheFirstFailedCheck) {
  const std::string photo = testing::jpegDataUrl(testing::makeJpeg(400, 400));
  // Half of kMaxAmount. Two lines of this price reach the ceiling exactly, and the case that uses
  // them as a full bill passes with kMaxAmount as its total.
  const int64_t half = 1'050'000'000'000'000;
  using Edit = std::function<void(Universal&)>;
  struct Case {
    const char* name;
    // Runs on a fresh shop(), so cases can't affect each other and their order in the table is
    // free.
    Edit edit;
    // The message of the first check that fails, in the order head, products, photos, bills. Where
    // a case breaks two things, this tells which one has to win.
    const char* message;
  };
  const Case cases[] = {
      {"the sample shop", [](Universal&) {}, kValid},
      // Head.
      {"empty shop",
       [](Universal& u) {
         // Empty lists are valid while absent ones are not: clear() keeps the optional engaged,
         // whereas the reset() cases below leave it without a value and fail the head.
         u.products->clear();
         u.sales->clear();
       },
       kValid},
      {"products missing", [](Universal& u) { u.products.reset(); }, kBadFile},
      {"sales missing", [](Universal& u) { u.sales.reset(); }, kBadFile},
      {"version 3", [](Universal& u) { u.version = 3; }, kBadFile},
      {"version 0", [](Universal& u) { u.version = 0; }, kBadFile},
      {"format with a trailing space", [](Universal& u) { u.format += " "; }, kBadFile},
      // Products.
      {"largest id",
       [](Universal& u) {
         (*u.products)[2].id = kMaxId;
         (*u.sales)[1].lines[0].id = kMaxId;
       },
       kValid},
      {"id 2^53", [](Universal& u) { (*u.products)[0].id = kMaxId + 1; }, kBadProduct},
      {"id 0", [](Universal& u) { (*u.products)[0].id = 0; }, kBadProduct},
      {"same id twice", [](Universal& u) { (*u.products)[1].id = 1; }, kBadProduct},
      // Ids in ascending order need no sort; any other order is sorted.
      {"ids 7, 2, 1", [](Universal& u) { std::reverse(u.products->begin(), u.products->end()); },
       kValid},
      {"ids 1, 7, 2", [](Universal& u) { std::swap((*u.products)[1], (*u.products)[2]); }, kValid},
      {"ids 2, 1, 2",
       [](Universal& u) {
         (*u.products)[0].id = 2;
         (*u.products)[1].id = 1;
         (*u.products)[2].id = 2;
         (*u.sales)[1].lines[0].id = 1;
       },
       kBadProduct},
      {"ids 1, 2, 2",
       [](Universal& u) {
         (*u.products)[2].id = 2;
         (*u.sales)[1].lines[0].id = 1;
       },
       kBadProduct},
      {"highest price", [](Universal& u) { (*u.products)[0].price = kMaxAmount; }, kValid},
      {"price above the ceiling", [](Universal& u) { (*u.products)[0].price = kMaxAmount + 1; },
       kBadProduct},
      {"price 0", [](Universal& u) { (*u.products)[0].price = 0; }, kBadProduct},
      {"leading space", [](Universal& u) { (*u.products)[0].name = " ชา"; }, kBadProduct},
      {"trailing no-break space", [](Universal& u) { (*u.products)[0].name = "ชา\u00a0"; },
       kBadProduct},
      {"empty name", [](Universal& u) { (*u.products)[0].name.clear(); }, kBadProduct},
      {"NUL in name", [](Universal& u) { (*u.products)[0].name = std::string("a\0b", 3); },
       kBadProduct},
      {"100 Thai letters", [](Universal& u) { (*u.products)[0].name = thai(100); }, kValid},
      {"101 Thai letters", [](Universal& u) { (*u.products)[0].name = thai(101); }, kBadProduct},
      // Photos.
      {"v1 with an empty map", [](Universal& u) { u.productImages = PhotoMap{}; }, kV1Photos},
      {"v1 with a mode", [](Universal& u) { u.photoMode = "compact"; }, kV1Photos},
      {"v2 empty map, compact", [](Universal& u) { withPhotos(u, {}); }, kValid},
      {"v2 empty map, photo", [](Universal& u) { withPhotos(u, {}, "photo"); }, kValid},
      {"v2 one photo",
       [&](Universal& u) {
         withPhotos(u, {{"7", photo}});
       },
       kValid},
      {"v2 without a map",
       [](Universal& u) {
         withPhotos(u, {});
         // The mode set by withPhotos stays valid, so the absent map is the sole reason for the
         // refusal.
         u.productImages.reset();
       },
       kBadPhotos},
      {"v2 mode Photo", [](Universal& u) { withPhotos(u, {}, "Photo"); }, kBadPhotos},
      {"v2 without a mode", [](Universal& u) { withPhotos(u, {}, ""); }, kBadPhotos},
      {"v2 with 501 photos",
       [](Universal& u) {
         PhotoMap many;
         // The values are no photos and most keys name no product. Getting kBadPhotos therefore
         // also shows that the size of the map is judged before any of its entries.
         for (int i = 1; i <= 501; ++i) many[std::to_string(i)] = "x";
         withPhotos(u, many);
       },
       kBadPhotos},
      {"key with a leading zero",
       [&](Universal& u) {
         // Product 7 exists, but the key must equal std::to_string of the id it names. Even if
         // "07" is read as 7, "7" differs from it and the key is refused. The plus sign and the
         // trailing space below fail by the same rule.
         withPhotos(u, {{"07", photo}});
       },
       kPhotoWithoutProduct},
      {"key with a plus sign",
       [&](Universal& u) {
         withPhotos(u, {{"+7", photo}});
       },
       kPhotoWithoutProduct},
      {"key with a space",
       [&](Universal& u) {
         withPhotos(u, {{"7 ", photo}});
       },
       kPhotoWithoutProduct},
      {"key 0",
       [&](Universal& u) {
         // This spelling is canonical, so it is the lower bound of validId, 1, that refuses it.
         withPhotos(u, {{"0", photo}});
       },
       kPhotoWithoutProduct},
      {"key of no product",
       [&](Universal& u) {
         withPhotos(u, {{"8", photo}});
       },
       kPhotoWithoutProduct},
      {"photo breaking the rule",
       [](Universal& u) {
         withPhotos(u, {{"7", "data:image/jpeg"}});
       },
       kPhotoRuleMessage},
      // Bills.
      {"same product in two bills",
       [](Universal& u) {
         (*u.sales)[1].lines[0] = {1, "ชา", 5, 1};
       },
       kValid},
      {"bill id 0", [](Universal& u) { bill(u).id = 0; }, kBadSale},
      {"bill id 2^53", [](Universal& u) { bill(u).id = kMaxId + 1; }, kBadSale},
      {"same bill id twice", [](Universal& u) { (*u.sales)[1].id = 1; }, kBadSale},
      {"30 February", [](Universal& u) { bill(u).created = "2025-02-30T10:00:00+07:00"; },
       kBadSale},
      {"29 February 2024 with a fraction",
       [](Universal& u) { bill(u).created = "2024-02-29T10:00:00.25+07:00"; }, kValid},
      {"standing bill with a reason", [](Universal& u) { bill(u).reason = "x"; }, kBadSale},
      {"voided bill without a reason", [](Universal& u) { (*u.sales)[1].reason.clear(); },
       kBadSale},
      {"voided stamp not a stamp", [](Universal& u) { (*u.sales)[1].voided = "yesterday"; },
       kBadSale},
      {"reason of 500", [](Universal& u) { (*u.sales)[1].reason = thai(500); }, kValid},
      {"reason of 501", [](Universal& u) { (*u.sales)[1].reason = thai(501); }, kBadSale},
      {"no lines",
       [](Universal& u) {
         bill(u).lines.clear();
         // A total of 0 equals the sum of no lines, so the total can't be what fails; the head
         // refuses a bill without lines.
         bill(u).total = 0;
       },
       kBadSale},
      {"1,001 lines",
       [](Universal& u) {
         for (int64_t id = 100; id < 1100; ++id) {
           u.products->push_back({id, "p", 1, true});
           // The loop adds 1,000 products but leaves out the last line, which makes 999 new lines
           // beside the two of the sample: 1,001, one over the limit. Each line is valid and names
           // its own product, and the total is right, so the count alone fails the bill.
           if (id < 1099) bill(u).lines.push_back({id, "p", 1, 1});
         }
         bill(u).total = 160 + 999;
         ASSERT_EQ(bill(u).lines.size(), 1001u);
       },
       kBadSale},
      {"1,000 lines",
       [](Universal& u) {
         // Here 998 new lines and the two of the sample make exactly 1,000. That is also far above
         // the 32 lines up to which distinctProducts compares pairs, so a bill at the limit goes
         // through the sorting branch.
         for (int64_t id = 100; id < 1098; ++id) {
           u.products->push_back({id, "p", 1, true});
           bill(u).lines.push_back({id, "p", 1, 1});
         }
         bill(u).total = 160 + 998;
       },
       kValid},
      // Lines.
      {"same product twice in a bill", [](Universal& u) { bill(u).lines[1].id = 1; }, kBadLine},
      {"line of no product", [](Universal& u) { bill(u).lines[1].id = 3; }, kBadLine},
      {"line name with a space", [](Universal& u) { bill(u).lines[1].name = "กาแฟ "; }, kBadLine},
      {"qty 0", [](Universal& u) { bill(u).lines[1].qty = 0; }, kBadLine},
      {"qty 10,000", [](Universal& u) { bill(u).lines[1].qty = 10'000; }, kBadLine},
      {"qty 9,999",
       [](Universal& u) {
         bill(u).lines[1].qty = 9'999;
         // The other line still costs 50 * 2 = 100, and the total has to follow the new quantity
         // for the bill to pass.
         bill(u).total = 100 + 60 * 9'999;
       },
       kValid},
      {"line price 0", [](Universal& u) { bill(u).lines[1].price = 0; }, kBadLine},
      {"line names and prices need not match the product",
       [](Universal& u) {
         // Product 1 costs 50 and has another name, yet the line passes: a line is tied to its
         // product by id alone. The second line adds the remaining 60, so the sum lands exactly on
         // kMaxAmount.
         bill(u).lines[0] = {1, "อื่น", kMaxAmount - 60, 1};
         bill(u).total = kMaxAmount;
       },
       kValid},
      {"two halves fill the ceiling",
       [&](Universal& u) {
         bill(u).lines = {{1, "a", half, 1}, {2, "b", half, 1}};
         bill(u).total = kMaxAmount;
       },
       kValid},
      {"a third line of 1 sat passes the ceiling",
       [&](Universal& u) {
         // After the two halves nothing is left below the ceiling: (kMaxAmount - sum) / 1 is 0,
         // which is less than the price 1, so addLine refuses the third line. The total is the
         // true sum, to show that a matching total does not help.
         bill(u).lines = {{1, "a", half, 1}, {2, "b", half, 1}, {7, "c", 1, 1}};
         bill(u).total = kMaxAmount + 1;
       },
       kBadLine},
      {"price times qty just above the ceiling",
       [](Universal& u) {
         // addLine compares kMaxAmount / 2 with a price one higher and refuses the line. The total
         // of 0 is never compared, because a failing line ends the check first.
         bill(u).lines = {{1, "a", kMaxAmount / 2 + 1, 2}};
         bill(u).total = 0;
       },
       kBadLine},
      {"huge price times qty that would overflow",
       [](Universal& u) {
         // Multiplying first would overflow a signed 64-bit integer, which is undefined behaviour.
         // addLine divides instead: kMaxAmount / 9,999 is far below this price, so the product is
         // never formed.
         bill(u).lines = {{1, "a", INT64_MAX, 9'999}};
         bill(u).total = 0;
       },
       kBadLine},
      {"total one sat off", [](Universal& u) { bill(u).total = 161; }, kBadTotal},
      // Order of the checks.
      {"bad product and bad bill",
       [](Universal& u) {
         (*u.products)[0].price = 0;
         bill(u).id = 0;
       },
       kBadProduct},
      {"bad photo and bad bill",
       [](Universal& u) {
         withPhotos(u, {{"7", "data:image/jpeg;base64,AAAA"}});
         bill(u).id = 0;
       },
       kPhotoRuleMessage},
      {"bad product and bad photo",
       [](Universal& u) {
         (*u.products)[0].name.clear();
         withPhotos(u, {{"8", "x"}});
       },
       kBadProduct},
      {"bad line in the bill before a repeated bill number",
       [](Universal& u) {
         // The first bill fails at its own place, before the loop in validateSales reaches the
         // repeated number at the second. Looking for repeats ahead of the loop must not let them
         // win early.
         bill(u).lines[1].qty = 0;
         (*u.sales)[1].id = 1;
       },
       kBadLine},
      {"bad total in the bill before a repeated bill number",
       [](Universal& u) {
         (*u.sales)[1].total = 6;
         // The numbers are now 1, 2, 1, so the repeat is at the third bill, while the second has a
         // total of 6 against a sum of 5 and is reached first.
         u.sales->push_back(bill(u));
       },
       kBadTotal},
      {"repeated bill number before a bad line",
       [](Universal& u) {
         (*u.sales)[1].id = 1;
         u.sales->push_back(bill(u));
         u.sales->back().id = 3;
         // The third bill's fault must stay hidden behind the second, which repeats number 1.
         u.sales->back().lines[0].qty = 0;
       },
       kBadSale},
      {"bill numbers 1, 2, 3, 2, 1: the fourth bill is the first repeat",
       [](Universal& u) {
         // Copies are needed because the pushes below may move the vector's storage.
         const Sale first = bill(u), second = (*u.sales)[1];
         u.sales->push_back(first);
         u.sales->back().id = 3;
         u.sales->push_back(second);
         // The wrong total marks the fourth bill. The ordered run is 1, 2, 3, and the bills after
         // it sort as number 1 at position 4, then number 2 at position 3. Taking the first repeat
         // found rather than the smallest position would report this total instead of the repeated
         // number.
         u.sales->back().total = 6;
         u.sales->push_back(first);
       },
       kBadSale},
      // Bill numbers that only rise or only fall need no sort.
      {"bill numbers 2, 1 (newest first)",
       [](Universal& u) { std::reverse(u.sales->begin(), u.sales->end()); }, kValid},
      {"bill numbers 3, 2, 1, 1: the fourth bill is the first repeat",
       [](Universal& u) {
         const Sale first = bill(u);
         std::reverse(u.sales->begin(), u.sales->end());
         Sale newest = u.sales->front();
         newest.id = 3;
         u.sales->insert(u.sales->begin(), newest);
         // The numbers 3, 2, 1 fall, and the equal neighbour ends the run, since the order must be
         // strict. The search in the falling run then finds 1 and reports position 3.
         u.sales->push_back(first);
       },
       kBadSale},
      {"bill numbers 1, 2, 5, 2: the fourth bill is the first repeat",
       [](Universal& u) {
         const Sale second = (*u.sales)[1];
         u.sales->push_back(second);
         u.sales->back().id = 5;
         // The run is 1, 2, 5 and just this bill lies after it. Its number isn't beside its twin,
         // so the binary search in the run has to find it.
         u.sales->push_back(second);
       },
       kBadSale},
      {"bill numbers 2, 1, 5, 3",
       [](Universal& u) {
         const Sale second = (*u.sales)[1];
         std::reverse(u.sales->begin(), u.sales->end());
         u.sales->push_back(second);
         u.sales->back().id = 5;
         u.sales->push_back(second);
         // The run is 2, 1; the numbers 5 and 3 are left to be sorted. Neither occurs in the run
         // or twice among themselves, so breaking the order is no fault by itself.
         u.sales->back().id = 3;
       },
       kValid},
      {"same product twice among 40 lines",
       [](Universal& u) {
         bill(u).lines.clear();
         bill(u).total = 0;
         for (int64_t id = 100; id < 140; ++id) {
           u.products->push_back({id, "p", 1, true});
           // The last line names product 100 again, as the first one does. With 40 lines the
           // pairwise branch is passed over, and the twins, 39 places apart, become neighbours
           // only once the ids are sorted.
           bill(u).lines.push_back({id == 139 ? 100 : id, "p", 1, 1});
           bill(u).total += 1;
         }
       },
       kBadLine},
      {"40 lines of 40 products",
       [](Universal& u) {
         bill(u).lines.clear();
         bill(u).total = 0;
         for (int64_t id = 100; id < 140; ++id) {
           u.products->push_back({id, "p", 1, true});
           bill(u).lines.push_back({id, "p", 1, 1});
           bill(u).total += 1;
         }
       },
       kValid},
      {"bad line before a bad total",
       [](Universal& u) {
         bill(u).lines[1].qty = 0;
         bill(u).total = 1;
       },
       kBadLine},
  };
  for (const auto& c : cases) {
    Universal u = shop();
    c.edit(u);
    // Kept to compare the encodings afterwards: validation must leave the document as it was.
    const Universal before = u;
    const Status s = validateUniversal(u);
    EXPECT_EQ(s.message(), c.message) << c.name;
    EXPECT_EQ(encodeJson(u), encodeJson(before)) << c.name;
    // The same document screened while it is decoded fails the same way.
    Universal screened;
    // The target holds references into the document it fills, so the document is declared first
    // and outlives it.
    auto target = bindBackup(screened);
    // Decoding has to succeed even for refused documents: a screen that fails an element does not
    // stop the decoder, and the fault is left for validateUniversal to report.
    ASSERT_TRUE(decodeJson(encodeJson(u), *target).ok()) << c.name;
    EXPECT_EQ(validateUniversal(screened).message(), c.message) << c.name;
  }
}

// ---- Screening while decoding ---------------------------------------------

// The message for a document decoded whole, or screened while it is decoded:
// the decoder's message, else validateUniversal's.
std::string verdict(const std::string& json, bool screened) {
  Universal u;
  auto target = screened ? bindBackup(u) : bindJson(u);
  // A decoding error outranks every fault in the content, and a half-filled document is not
  // validated.
  if (Status s = decodeJson(json, *target); !s.ok()) return s.message();
  return validateUniversal(u).message();
}

// Joins with commas but adds no brackets, so the result can stand wherever a single list element
// can, such as one item of sales() or the lines of sale().
std::string repeat(const std::string& item, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out;
}

const std::string kHead = R"("format":"pellimar-pos","version":1)";
// The one product that the default line of sale() names. Its id is the only one here, so a line of
// product 2 is always a line of no product.
const std::string kProducts = R"("products":[{"id":1,"name":"ชา","price":5,"active":true}])";
// The default line costs 5 * 1, so the default total of 5 is right and any other gives a wrong
// total. Text given as lines replaces that line, and the total must then be set to match.
std::string sale(int64_t id, int64_t total = 5, const std::string& lines = "") {
  return R"({"id":)" + std::to_string(id) + R"(,"created":"2025-03-01T10:00:00Z","total":)" +
         std::to_string(total) + R"(,"lines":[)" +
         (lines.empty() ? R"({"id":1,"name":"ชา","price":5,"qty":1})" : lines) + "]}";
}
// Members are written in the order given and may repeat, which an encoded Universal could not
// express. The cases use this to put bills before products or to give a list twice.
std::string doc(const std::vector<std::string>& members) {
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
  return out + "}";
}
// A photo map of n entries keyed 1..n (the values are not photos).
std::string photos(int n) {
  std::string out = R"("productImages":{)";
  for (int i = 1; i <= n; ++i) out += (i > 1 ? ",\"" : "\"") + std::to_string(i) + R"(":"x")";
  return out + "}";
}
std::string sales(const std::vector<std::string>& items) {
  std::string out = R"("sales":[)";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

// Wherever the faults sit and whatever order the members come in, the
// screened decoding reports what decoding and validating the whole document
// reports.
TEST(BindBackup, GivesTheMessageOfTheWholeDocument) {
  const std::string line = R"({"id":1,"name":"ชา","price":5,"qty":1})";
  const std::string badLine = R"({"id":1,"name":"ชา","price":5,"qty":0})";
  // Passes the screen, which can't see the product list, and fails later in validateSales. With a
  // total of 1 the screen stops at the bill for its total but keeps it whole, so that the unknown
  // product, checked before the total, still gives kBadLine.
  const std::string otherProduct = R"({"id":2,"name":"กาแฟ","price":5,"qty":1})";
  const std::string v2 = R"("format":"pellimar-pos","version":2)";
  const struct {
    const char* what;
    std::string json;
    // Null where the text isn't pinned down, as for the JSON cut off at 80 bytes; then the two
    // ways of decoding just have to agree.
    const char* message;
  } cases[] = {
      {"a valid shop", doc({kHead, kProducts, sales({sale(1), sale(2)})}), kValid},
      {"empty sales by the million", doc({kHead, kProducts, sales({repeat("{}", 100'000)})}),
       kBadSale},
      {"empty sales before the head", doc({sales({repeat("{}", 1000)}), kProducts, kHead}),
       kBadSale},
      {"empty sales and a wrong format given last",
       doc({kProducts, sales({repeat("{}", 1000)}), kHead, R"("format":"x")"}), kBadFile},
      {"empty sales and no products", doc({kHead, sales({repeat("{}", 1000)})}), kBadFile},
      {"empty sales, then sales again",
       doc({kHead, kProducts, sales({repeat("{}", 1000)}), sales({sale(1)})}), kValid},
      {"empty sales, then null sales", doc({kHead, kProducts, sales({"{}"}), R"("sales":null)"}),
       kBadFile},
      {"empty sales, then a bad product",
       doc({kHead, sales({"{}"}), R"("products":[{"id":1,"name":" ชา","price":5}])"}), kBadProduct},
      {"empty products", doc({kHead, R"("products":[)" + repeat("{}", 1000) + "]", sales({})}),
       kBadProduct},
      {"a product repeated, then an empty one",
       doc({kHead, R"("products":[{"id":1,"name":"a","price":1},{"id":1,"name":"a","price":1},{}])",
            sales({})}),
       kBadProduct},
      {"null sales in a list", doc({kHead, kProducts, sales({"null", sale(1)})}), kBadSale},
      {"a bill with no lines, many times",
       doc({kHead, kProducts, sales({repeat(R"({"lines":[]})", 1000)})}), kBadSale},
      {"an unknown member after the first bad bill",
       doc({kHead, kProducts, sales({"{}", R"({"colour":1})"})}),
       "JSON: unknown member \"colour\""},
      {"a type error after the first bad bill",
       doc({kHead, kProducts, sales({"{}", R"({"lines":[{"qty":"1"}]})"})}),
       "JSON: cannot decode string into an integer"},
      {"broken JSON after the first bad bill",
       doc({kHead, kProducts, sales({"{}", "{"})}).substr(0, 80), nullptr},
      {"a repeated bill number before a bad bill",
       doc({kHead, kProducts, sales({sale(1), sale(1), "{}"})}), kBadSale},
      {"a bad line whose bill number repeats",
       doc({kHead, kProducts, sales({sale(1), sale(1, 5, badLine)})}), kBadSale},
      {"a bad line after a line of an unknown product",
       doc({kHead, kProducts, sales({sale(1, 10, otherProduct + "," + badLine)})}), kBadLine},
      {"an unknown product and a wrong total",
       doc({kHead, kProducts, sales({sale(1, 1, otherProduct), "{}"})}), kBadLine},
      {"a wrong total, then empty bills",
       doc({kHead, kProducts, sales({sale(1, 6), repeat("{}", 1000)})}), kBadTotal},
      {"products after the bills", doc({kHead, sales({sale(1, 5), sale(2, 6), "{}"}), kProducts}),
       kBadTotal},
      {"1,000 lines", doc({kHead, kProducts, sales({sale(1, 5000, repeat(line, 1000))})}),
       kBadLine},
      {"5,000 lines, one bad", doc({kHead, kProducts, sales({sale(1, 5, repeat(badLine, 5000))})}),
       kBadSale},
      {"5,000 empty lines, then lines again",
       doc({kHead, kProducts,
            sales({R"({"lines":[)" + repeat("{}", 5000) +
                   R"(],"id":1,"created":"2025-03-01T10:00:00Z","total":5,"lines":[)" + line +
                   "]}"})}),
       kValid},
      {"a long name",
       doc({kHead, kProducts,
            sales(
                {sale(1, 5, R"({"id":1,"name":")" + thai(100'000) + R"(","price":5,"qty":1})")})}),
       kBadLine},
      {"a product name of 100 characters",
       doc({kHead, R"("products":[{"id":1,"name":")" + thai(100) + R"(","price":5}])", sales({})}),
       kValid},
      {"a product name of 101 characters",
       doc({kHead, R"("products":[{"id":1,"name":")" + thai(101) + R"(","price":5}])", sales({})}),
       kBadProduct},
      {"a long product name",
       doc({kHead,
            R"("products":[{"id":1,"name":")" + std::string(100'000, 'a') + R"(","price":5}])",
            sales({})}),
       kBadProduct},
      {"a long product name, then a short one",
       doc({kHead,
            R"("products":[{"id":1,"name":")" + thai(100'000) + R"(","name":"ชา","price":5}])",
            sales({})}),
       kValid},
      {"a short product name, then a long one",
       doc({kHead,
            R"("products":[{"id":1,"name":"ชา","NAME":")" + thai(100'000) + R"(","price":5}])",
            sales({})}),
       kBadProduct},
      {"600 photos in a version 1 document", doc({kHead, kProducts, sales({}), photos(600)}),
       kV1Photos},
      {"600 photos in a version 2 document",
       doc({v2, kProducts, sales({}), R"("photoMode":"compact")", photos(600)}), kBadPhotos},
      {"photos, then null",
       doc({v2, kProducts, sales({}), R"("photoMode":"compact")", photos(2),
            R"("productImages":null)"}),
       kBadPhotos},
      {"deep nesting in a bill",
       doc({kHead, kProducts, sales({"{}", R"({"lines":)" + std::string(100'000, '[')})}),
       "JSON: cannot decode array into object"},
  };
  for (const auto& c : cases) {
    const std::string whole = verdict(c.json, false);
    EXPECT_EQ(verdict(c.json, true), whole) << c.what;
    if (c.message) {
      // Agreement alone would miss a mistake in validateUniversal, which both ways share, so the
      // plain result is also held against a fixed text.
      EXPECT_EQ(whole, c.message) << c.what;
    }
  }
}

// Every order of bill numbers from a small range, with a bad total at every
// place: the first bill whose number an earlier bill has decides against the
// bad total by its place alone, decoded whole or screened.
TEST(BindBackup, FindsTheFirstRepeatedBillNumberInAnyOrder) {
  // Three numbers over five bills give 243 orders, and each is tried with six places for the bad
  // total. By the fourth bill at the latest some number has come up again.
  const int64_t numbers[] = {1, 2, 3};
  constexpr std::size_t kBills = 5;
  std::vector<std::size_t> digits(kBills, 0);
  for (bool more = true; more;) {
    std::vector<int64_t> ids(kBills);
    for (std::size_t i = 0; i < kBills; ++i) ids[i] = numbers[digits[i]];
    std::size_t repeated = kBills;
    // A plain search of the earlier bills, deliberately unlike the run and sort in
    // firstRepeatedSale, so the two can't share a mistake. For 1, 2, 1 it stops at position 2.
    for (std::size_t i = 0; i < kBills && repeated == kBills; ++i) {
      if (std::find(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(i), ids[i]) !=
          ids.begin() + static_cast<std::ptrdiff_t>(i)) {
        repeated = i;
      }
    }
    for (std::size_t bad = 0; bad <= kBills; ++bad) {  // kBills: no bad total
      std::vector<std::string> bills(kBills);
      for (std::size_t i = 0; i < kBills; ++i) bills[i] = sale(ids[i], i == bad ? 6 : 5);
      const std::string json = doc({kHead, kProducts, sales(bills)});
      // At the same bill the repeated number wins, since it is checked before the total. With the
      // first repeat at position 2, a bad total at 1 gives kBadTotal and one at 2 gives kBadSale.
      const char* want = repeated <= bad && repeated < kBills ? kBadSale
                         : bad < kBills                       ? kBadTotal
                                                              : kValid;
      std::string order;
      for (int64_t id : ids) order += std::to_string(id) + " ";
      EXPECT_EQ(verdict(json, false), want) << order << "bad total at " << bad;
      EXPECT_EQ(verdict(json, true), want) << order << "bad total at " << bad;
    }
    // The next order, as a number in base 3.
    more = false;
    // The first digit counts fastest, and a digit that wraps to 0 carries into the next: 2, 0, 0,
    // 0, 0 becomes 0, 1, 0, 0, 0. When all five wrap, no digit is left above 0 and the outer loop
    // ends.
    for (std::size_t d = 0; d < kBills && !more; ++d) {
      digits[d] = (digits[d] + 1) % std::size(numbers);
      more = digits[d] != 0;
    }
  }
}

// What the screens passed while decoding is taken as passed only for the
// lists they saw: a copy, or a list that has grown since, is checked whole.
TEST(BindBackup, ScreenedListsStandOnlyForThemselves) {
  Universal u;
  auto target = bindBackup(u);
  ASSERT_TRUE(decodeJson(doc({kHead, kProducts, sales({sale(2), sale(1)})}), *target).ok());
  target.reset();
  ASSERT_EQ(validateUniversal(u).message(), kValid);

  // The copied lists have storage of their own, so the address recorded for the screened list
  // doesn't fit them. If it were trusted all the same, the new total of 6 would go unnoticed, as
  // screened bills skip that check.
  Universal copy = u;
  (*copy.sales)[0].total = 6;
  EXPECT_EQ(validateUniversal(copy).message(), kBadTotal);
  (*copy.products)[0].price = 0;
  // The total is still wrong, but products are judged before bills.
  EXPECT_EQ(validateUniversal(copy).message(), kBadProduct);

  Universal grown = u;
  Universal moved = std::move(grown);
  EXPECT_EQ(validateUniversal(moved).message(), kValid);
  u.sales->push_back((*u.sales)[1]);
  // Numbers 2, 1, 0 fall without a repeat, so the refusal can come only from the head check of the
  // added bill.
  u.sales->back().id = 0;
  EXPECT_EQ(validateUniversal(u).message(), kBadSale);
  u.products->push_back({2, "", 5, true});
  EXPECT_EQ(validateUniversal(u).message(), kBadProduct);
}

// What is kept while decoding never outgrows the valid part of the body.
TEST(BindBackup, KeepsNoElementBeyondTheFirstThatFails) {
  Universal u;
  auto target = bindBackup(u);
  const std::string json =
      doc({kHead, kProducts,
           sales({sale(1), sale(2, 5, repeat(R"({"id":1,"name":"ชา","price":5,"qty":1})", 5000)),
                  repeat("{}", 100'000)}),
           photos(2000)});
  ASSERT_TRUE(decodeJson(json, *target).ok());
  ASSERT_EQ(u.sales->size(), 2u);  // the good bill and a stand-in for the first bad one
  EXPECT_EQ((*u.sales)[1].id, 0);
  // The head fails on the number of lines, and the whole bill is then replaced, which also lets go
  // of the lines decoded until then.
  EXPECT_TRUE((*u.sales)[1].lines.empty());
  EXPECT_EQ(u.productImages->size(), kMaxPhotos + 1);
  // The photo step comes before the bills, so the photos in a version 1 document decide, although
  // a bad bill was kept as well.
  EXPECT_EQ(validateUniversal(u).message(), kV1Photos);

  // A bill over the line limit keeps one line more than the limit until it is judged.
  Universal one;
  auto oneTarget = bindBackup(one);
  std::string longBill = sale(1, 5, repeat(R"({"id":1,"name":"ชา","price":5,"qty":1})", 5000));
  ASSERT_TRUE(
      decodeJson(doc({kHead, kProducts, R"("sales":[)" + longBill + "]"}), *oneTarget).ok());
  EXPECT_EQ(one.sales->size(), 1u);
  EXPECT_EQ((*one.sales)[0].id, 0);  // judged: a stand-in
  Sale unjudged;
  // Binds the bill without a screen, to show the state just before judging: 1,001 of the 5,000
  // lines, the smallest number that still fails the head.
  auto saleTarget = bindJson(unjudged, kMaxLines + 1);
  ASSERT_TRUE(decodeJson(longBill, *saleTarget).ok());
  EXPECT_EQ(unjudged.lines.size(), kMaxLines + 1);
}

}  // namespace
}  // namespace pos
