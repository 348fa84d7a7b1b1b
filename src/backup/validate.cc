#include "backup/validate.h"

#include <limits>
#include <string>

#include "base/text.h"
#include "base/time.h"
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

Status validateSales(const std::vector<Sale>& sales,
                     const std::unordered_set<int64_t>& productIds) {
  std::unordered_set<int64_t> saleIds;
  saleIds.reserve(sales.size());
  std::unordered_set<int64_t> lineIds;
  for (const Sale& s : sales) {
    if (!validSaleHead(s) || !saleIds.insert(s.id).second) return errorStatus(kBadSale);
    lineIds.clear();
    int64_t sum = 0;
    for (const Line& l : s.lines) {
      if (!productIds.contains(l.id) || !lineIds.insert(l.id).second || !addLine(l, sum)) {
        return errorStatus(kBadLine);
      }
    }
    if (s.total != sum) return errorStatus(kBadTotal);
  }
  return Status();
}

// Screens for decoding. Each judges an element by what it holds alone, with
// no other part of the document: a product or a sale that fails them makes
// validateUniversal fail at that element at the latest, whatever follows, so
// no later element matters. A failing element is cut down to a stand-in that
// fails the same first check with the same message, and its text is freed.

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
  std::unordered_set<int64_t> lineIds;
  int64_t sum = 0;
  for (const Line& l : s.lines) {
    if (!lineIds.insert(l.id).second || !addLine(l, sum)) {
      // Its head stands (a repeated bill number still counts); one line of
      // product 0, which no product has, fails as its lines did.
      s.lines.assign(1, Line());
      s.lines.shrink_to_fit();
      return false;
    }
  }
  // A total that differs fails with this bill's line or total message: the
  // bill stays whole and nothing after it is kept.
  return s.total == sum;
}

}  // namespace

bool validStamp(std::string_view text) {
  return parsesAsRfc3339(text) && text.size() >= 20 && validDate(text.substr(0, 10));
}

Status validateBackupPhotos(const std::unordered_set<int64_t>& productIds,
                            const Universal& document) {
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
    if (!canonicalId(key, id) || !productIds.contains(id)) {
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
  std::unordered_set<int64_t> productIds;
  productIds.reserve(document.products->size());
  for (const Product& p : *document.products) {
    if (!validProduct(p) || !productIds.insert(p.id).second) return errorStatus(kBadProduct);
  }
  POS_RETURN_IF_ERROR(validateBackupPhotos(productIds, document));
  return validateSales(*document.sales, productIds);
}

std::unique_ptr<JsonTarget> bindBackup(Universal& u) {
  auto r = std::make_unique<JsonRecord>();
  r->field("format", [&u] { return jsonField(u.format); });
  r->field("version", [&u] { return jsonField(u.version); });
  r->field("products", [&u] {
    return std::make_unique<JsonOptional<std::vector<Product>>>(u.products, [](auto& list) {
      return std::make_unique<JsonList<Product>>(
          list, [](Product& p) { return bindJson(p); }, screenProduct,
          std::numeric_limits<std::size_t>::max(), &jsonSkipProduct());
    });
  });
  r->field("sales", [&u] {
    return std::make_unique<JsonOptional<std::vector<Sale>>>(u.sales, [](auto& list) {
      // A bill keeps one line over the limit: enough to fail its head.
      return std::make_unique<JsonList<Sale>>(
          list, [](Sale& s) { return bindJson(s, kMaxLines + 1); }, screenSale,
          std::numeric_limits<std::size_t>::max(), &jsonSkipSale());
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
