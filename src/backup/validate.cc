#include "backup/validate.h"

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

bool validSaleHead(const Sale& s) {
  if (!validId(s.id) || !validStamp(s.created)) return false;
  if (s.voided.empty()) {
    if (!s.reason.empty()) return false;
  } else if (!validStamp(s.voided) || !validText(s.reason, kMaxReasonChars)) {
    return false;
  }
  return !s.lines.empty() && s.lines.size() <= kMaxLines;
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
      // The sum test is written so that it can never overflow.
      if (!productIds.contains(l.id) || !lineIds.insert(l.id).second ||
          !validText(l.name, kMaxNameChars) || l.qty < 1 || l.qty > kMaxQty || l.price < 1 ||
          (kMaxAmount - sum) / l.qty < l.price) {
        return errorStatus(kBadLine);
      }
      sum += l.price * l.qty;
    }
    if (s.total != sum) return errorStatus(kBadTotal);
  }
  return Status();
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
    if (!validId(p.id) || !productIds.insert(p.id).second || !validText(p.name, kMaxNameChars) ||
        p.price < 1 || p.price > kMaxAmount) {
      return errorStatus(kBadProduct);
    }
  }
  POS_RETURN_IF_ERROR(validateBackupPhotos(productIds, document));
  return validateSales(*document.sales, productIds);
}

}  // namespace pos
