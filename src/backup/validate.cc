#include "backup/validate.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "platform/platform.h"
#include "shop/photos.h"

namespace pos {
namespace {

constexpr const char* kBadFile = "ไฟล์ Backup ไม่ถูกต้อง";
constexpr const char* kBadProduct = "ข้อมูลสินค้าไม่ถูกต้อง";
constexpr const char* kV1Photos = "Backup v1 ต้องไม่มีรูป";
constexpr const char* kBadPhotos = "ข้อมูลรูปใน Backup ไม่ถูกต้อง";
constexpr const char* kPhotoWithoutProduct = "รูปไม่มีสินค้าที่ตรงกัน";
constexpr const char* kBadSale = "ข้อมูลบิลไม่ถูกต้อง";
constexpr const char* kBadLine = "ข้อมูลรายการไม่ถูกต้อง";
constexpr const char* kBadTotal = "ยอดบิลไม่ตรง";

bool validId(int64_t id) { return id >= 1 && id <= kMaxId; }

// A photo key names a product only in its one canonical spelling.
bool canonicalId(const std::string& key, int64_t& id) {
  const auto n = parseInt64(key);
  if (!n || !validId(*n) || std::to_string(*n) != key) return false;
  id = *n;
  return true;
}

bool validProduct(const Product& p) {
  return validId(p.id) && validText(p.name, kMaxNameChars) && p.price >= 1 && p.price <= kMaxAmount;
}

bool validSaleHead(const Sale& s) {
  if (!validId(s.id) || !validStamp(s.created)) return false;
  if (s.voided.empty()) {
    if (!s.reason.empty()) return false;
  } else if (!validStamp(s.voided) || !validText(s.reason, kMaxReasonChars)) {
    return false;
  }
  return !s.lines.empty() && s.lines.size() <= kMaxLines;
}

// The line's own values and the running sum S of its bill; S grows when the
// line passes. The sum test is written so that it can never overflow.
bool addLine(const Line& l, int64_t& sum) {
  if (!validText(l.name, kMaxNameChars) || l.qty < 1 || l.qty > kMaxQty || l.price < 1 ||
      (kMaxAmount - sum) / l.qty < l.price) {
    return false;
  }
  sum += l.price * l.qty;
  return true;
}

// Whether no two lines of a bill name the same product. A bill has few lines
// as a rule: looking at each pair is then quicker than any set.
bool distinctProducts(const std::vector<Line>& lines, std::vector<int64_t>& scratch) {
  constexpr std::size_t kPairwise = 32;
  if (lines.size() <= kPairwise) {
    for (std::size_t i = 1; i < lines.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (lines[i].id == lines[j].id) return false;
      }
    }
    return true;
  }
  scratch.clear();
  for (const Line& l : lines) scratch.push_back(l.id);
  std::sort(scratch.begin(), scratch.end());
  return std::adjacent_find(scratch.begin(), scratch.end()) == scratch.end();
}

// How many bills from the first have numbers that only fall or only rise:
// no number repeats among them. This program writes bills newest first.
std::size_t orderedRun(const std::vector<Sale>& sales) {
  if (sales.size() < 2) return sales.size();
  const bool falling = sales[0].id > sales[1].id;
  for (std::size_t i = 1; i < sales.size(); ++i) {
    const int64_t before = sales[i - 1].id;
    const int64_t id = sales[i].id;
    if (falling ? before <= id : before >= id) return i;
  }
  return sales.size();
}

// Whether a bill among the first `run` (ordered, see orderedRun) has the number `id`.
bool inOrderedRun(const std::vector<Sale>& sales, std::size_t run, int64_t id) {
  const auto end = sales.begin() + static_cast<std::ptrdiff_t>(run);
  const bool falling = run >= 2 && sales[0].id > sales[1].id;
  const auto at = falling ? std::lower_bound(sales.begin(), end, id,
                                             [](const Sale& s, int64_t v) { return s.id > v; })
                          : std::lower_bound(sales.begin(), end, id,
                                             [](const Sale& s, int64_t v) { return s.id < v; });
  return at != end && at->id == id;
}

// The position of the first bill whose number an earlier bill has, or the
// number of bills when there is none. The ordered run from the first bill
// needs one look; only the bills after it are sorted, by their numbers
// beside their positions, which takes far less memory and time than a hash
// set of a million. A bill of this program's own writing has none after it;
// a hostile one that breaks the order at its last bill costs one search.
std::size_t firstRepeatedSale(const std::vector<Sale>& sales) {
  const std::size_t run = orderedRun(sales);
  if (run == sales.size()) return run;
  std::vector<std::pair<int64_t, std::size_t>> rest;
  rest.reserve(sales.size() - run);
  for (std::size_t i = run; i < sales.size(); ++i) rest.emplace_back(sales[i].id, i);
  std::sort(rest.begin(), rest.end());
  std::size_t first = sales.size();
  for (std::size_t i = 0; i < rest.size();) {
    // One number: its first position after the run repeats the run, if the
    // run has it; its second position repeats the first.
    std::size_t same = i + 1;
    while (same < rest.size() && rest[same].first == rest[i].first) ++same;
    if (inOrderedRun(sales, run, rest[i].first)) {
      first = std::min(first, rest[i].second);
    } else if (same > i + 1) {
      first = std::min(first, rest[i + 1].second);
    }
    i = same;
  }
  return first;
}

bool hasProduct(const std::vector<int64_t>& productIds, int64_t id) {
  return std::binary_search(productIds.begin(), productIds.end(), id);
}

// Bill by bill, in order: every bill's checks come before any later bill's.
// Within a bill, every failing line gives the same message, so which line
// fails first does not matter. The first `screened` bills passed every check
// that needs nothing else of the document (see screenSale): of them, only
// the repeated number and the lines' products are left to check.
Status validateSales(const std::vector<Sale>& sales, const std::vector<int64_t>& productIds,
                     std::size_t screened) {
  const std::size_t repeated = firstRepeatedSale(sales);
  std::vector<int64_t> scratch;
  for (std::size_t i = 0; i < sales.size(); ++i) {
    const Sale& s = sales[i];
    if (i == repeated) return errorStatus(kBadSale);
    if (i < screened) {
      for (const Line& l : s.lines) {
        if (!hasProduct(productIds, l.id)) return errorStatus(kBadLine);
      }
      continue;
    }
    if (!validSaleHead(s)) return errorStatus(kBadSale);
    int64_t sum = 0;
    for (const Line& l : s.lines) {
      if (!hasProduct(productIds, l.id) || !addLine(l, sum)) return errorStatus(kBadLine);
    }
    if (!distinctProducts(s.lines, scratch)) return errorStatus(kBadLine);
    if (s.total != sum) return errorStatus(kBadTotal);
  }
  return Status();
}

// Screens for decoding. Each judges an element by what it holds alone, with
// no other part of the document: a product or a sale that fails them makes
// validateUniversal fail at that element at the latest, whatever follows, so
// no later element matters. A failing element is cut down to a stand-in that
// fails the same first check with the same message, and its text is freed.

// A list's room set aside for a whole body of elements: it is filled from its
// start as the body arrives, so large pages cost it far fewer page faults.
template <typename T>
void listOnLargePages(std::vector<T>& list) {
  platform::preferLargePages(list.data(), list.capacity() * sizeof(T));
}

// The fewest bytes of input, with the separator before it, of a product and
// of a bill that pass their screens: every member that must differ from its
// zero value, at its shortest.
constexpr std::size_t kShortestProduct =
    std::string_view(R"(,{"id":1,"name":"a","price":1})").size();
constexpr std::size_t kShortestSale =
    std::string_view(
        R"(,{"id":1,"created":"2025-03-01T10:00:00Z","total":1,"lines":[{"name":"a","price":1,"qty":1}]})")
        .size();

// A product's name as its screen needs it. A name of more bytes than any
// valid name can take fails the product by its length alone, unread (see
// validText), so of a longer one only enough to fail that way is kept: a
// hostile name can be most of a request body.
constexpr std::size_t kNameBytesKept = 4 * (kMaxNameChars + 1);

class ScreenedName : public JsonTarget {
 public:
  explicit ScreenedName(std::string& field) : field_(field) {}
  Status string(std::string_view text) override {
    field_.assign(text.substr(0, kNameBytesKept));
    return Status();
  }

 protected:
  const char* expected() const override { return "a string"; }

 private:
  std::string& field_;
};

// The fields of bindJson(Product&), in the same order.
std::unique_ptr<JsonTarget> bindScreened(Product& p) {
  auto r = std::make_unique<JsonRecord>();
  r->field("id", [&p] { return jsonField(p.id); });
  r->field("name", [&p] { return std::make_unique<ScreenedName>(p.name); });
  r->field("price", [&p] { return jsonField(p.price); });
  r->field("active", [&p] { return jsonField(p.active); });
  return r;
}

bool screenProduct(Product& p) {
  if (validProduct(p)) return true;
  p = Product();  // id 0 fails like the product did
  return false;
}

bool screenSale(Sale& s) {
  if (!validSaleHead(s)) {
    s = Sale();  // id 0 fails the head like the sale did
    return false;
  }
  int64_t sum = 0;
  bool linesPass = true;
  for (const Line& l : s.lines) linesPass = linesPass && addLine(l, sum);
  thread_local std::vector<int64_t> scratch;
  if (!linesPass || !distinctProducts(s.lines, scratch)) {
    // Its head stands (a repeated bill number still counts); one line of
    // product 0, which no product has, fails as its lines did.
    s.lines.assign(1, Line());
    s.lines.shrink_to_fit();
    return false;
  }
  // A total that differs fails with this bill's line or total message: the
  // bill stays whole and nothing after it is kept.
  return s.total == sum;
}

}  // namespace

bool validStamp(std::string_view text) {
  return parsesAsRfc3339(text) && text.size() >= 20 && validDate(text.substr(0, 10));
}

Status validateBackupPhotos(const std::vector<int64_t>& productIds, const Universal& document) {
  if (document.version == 1) {
    if (document.productImages || !document.photoMode.empty()) return errorStatus(kV1Photos);
    return Status();
  }
  if (!document.productImages || document.productImages->size() > kMaxPhotos ||
      (document.photoMode != "compact" && document.photoMode != "photo")) {
    return errorStatus(kBadPhotos);
  }
  for (const auto& [key, photo] : *document.productImages) {
    int64_t id = 0;
    if (!canonicalId(key, id) || !hasProduct(productIds, id)) {
      return errorStatus(kPhotoWithoutProduct);
    }
    POS_RETURN_IF_ERROR(validateImage(photo));
  }
  return Status();
}

Status validateUniversal(const Universal& document) {
  if (document.format != "pellimar-pos" || (document.version != 1 && document.version != 2) ||
      !document.products || !document.sales) {
    return errorStatus(kBadFile);
  }
  // A bad product and a repeated id give the same message, so the ids can be
  // checked for repeats all at once, sorted; sorted, they also serve lookups.
  // The first `screened` products passed validProduct while they were decoded.
  const std::vector<Product>& products = *document.products;
  const std::size_t screened = document.productsScreened.passedOf(products);
  std::vector<int64_t> productIds;
  productIds.reserve(products.size());
  for (std::size_t i = 0; i < products.size(); ++i) {
    if (i >= screened && !validProduct(products[i])) return errorStatus(kBadProduct);
    productIds.push_back(products[i].id);
  }
  // This program writes products in ascending order of their ids.
  if (!std::is_sorted(productIds.begin(), productIds.end())) {
    std::sort(productIds.begin(), productIds.end());
  }
  if (std::adjacent_find(productIds.begin(), productIds.end()) != productIds.end()) {
    return errorStatus(kBadProduct);
  }
  POS_RETURN_IF_ERROR(validateBackupPhotos(productIds, document));
  return validateSales(*document.sales, productIds,
                       document.salesScreened.passedOf(*document.sales));
}

std::unique_ptr<JsonTarget> bindBackup(Universal& u) {
  auto r = std::make_unique<JsonRecord>();
  r->field("format", [&u] { return jsonField(u.format); });
  r->field("version", [&u] { return jsonField(u.version); });
  r->field("products", [&u] {
    return std::make_unique<JsonOptional<std::vector<Product>>>(u.products, [&u](auto& list) {
      auto products = std::make_unique<JsonList<Product>>(
          list, [](Product& p) { return bindScreened(p); }, screenProduct,
          std::numeric_limits<std::size_t>::max(), &jsonSkipProduct());
      products->reserveFor(kShortestProduct).whenReserved(listOnLargePages<Product>);
      products->whenDone([&u](const std::vector<Product>& kept, std::size_t passed) {
        u.productsScreened = {kept.data(), kept.size(), passed};
      });
      return products;
    });
  });
  r->field("sales", [&u] {
    return std::make_unique<JsonOptional<std::vector<Sale>>>(u.sales, [&u](auto& list) {
      // A bill keeps one line over the limit: enough to fail its head.
      auto sales = std::make_unique<JsonList<Sale>>(
          list, [](Sale& s) { return bindJson(s, kMaxLines + 1); }, screenSale,
          std::numeric_limits<std::size_t>::max(), &jsonSkipSale());
      sales->reserveFor(kShortestSale).whenReserved(listOnLargePages<Sale>);
      sales->whenDone([&u](const std::vector<Sale>& kept, std::size_t passed) {
        u.salesScreened = {kept.data(), kept.size(), passed};
      });
      return sales;
    });
  });
  // One entry over the limit is enough to fail the photo step.
  r->field("productImages", [&u] {
    return std::make_unique<JsonOptional<PhotoMap>>(
        u.productImages, [](PhotoMap& m) { return jsonStringMap(m, kMaxPhotos + 1); });
  });
  r->field("photoMode", [&u] { return jsonField(u.photoMode); });
  return r;
}

}  // namespace pos
