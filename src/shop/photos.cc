#include "shop/photos.h"

#include "base/base64.h"
#include "base/text.h"
#include "platform/platform.h"
#include "shop/app.h"

namespace pos {
namespace {

constexpr const char* kBadId = "รหัสสินค้าไม่ถูกต้อง";
constexpr const char* kNoProduct = "ไม่พบสินค้า";
constexpr const char* kStoreFull = "เกิน 500 รูป";
constexpr const char* kStoreOverLimit = "คลังรูปเกินขอบเขต";
constexpr const char* kBadMode = "โหมดรูปไม่ถูกต้อง";

}  // namespace

Status validateImage(std::string_view text) {
  const auto refused = [] { return errorStatus(kPhotoRuleMessage); };
  if (!text.starts_with(kPhotoPrefix)) return refused();
  if (text.size() > kMaxPhotoTextBytes) return refused();
  const auto bytes = decodeBase64(text.substr(kPhotoPrefix.size()));
  if (!bytes) return refused();
  if (bytes->size() < 4 || bytes->size() > kMaxPhotoBytes) return refused();
  const auto u = [&](std::size_t i) { return static_cast<unsigned char>((*bytes)[i]); };
  const std::size_t n = bytes->size();
  if (u(0) != 0xFF || u(1) != 0xD8 || u(n - 2) != 0xFF || u(n - 1) != 0xD9) return refused();
  const auto size = platform::readJpegHeader(*bytes);
  if (!size.ok() || size->width != kPhotoSide || size->height != kPhotoSide) return refused();
  if (!platform::decodeJpeg(*bytes).ok()) return refused();
  return Status();
}

Result<PhotoState> App::photos() {
  auto rows = db_.query("SELECT product_id,data FROM product_photos ORDER BY product_id");
  if (!rows.ok()) return rows.status();
  if (rows->size() > kMaxPhotos) return errorStatus(kStoreOverLimit);
  PhotoState state;
  for (auto& row : *rows) state.images.emplace(std::move(row[0]), std::move(row[1]));
  rows->clear();
  auto mode = db_.query("SELECT mode FROM photo_settings WHERE id=1");
  if (!mode.ok()) return mode.status();
  state.mode = mode->size() == 1 ? std::move((*mode)[0][0]) : "compact";
  return state;
}

Status App::setPhoto(int64_t id, const std::string& data) {
  if (id < 1 || id > kMaxId) return errorStatus(kBadId);
  auto found = db_.query("SELECT id FROM products WHERE id=?", {id});
  if (!found.ok()) return found.status();
  if (found->size() != 1) return errorStatus(kNoProduct);
  if (data.empty()) {
    return db_.query("DELETE FROM product_photos WHERE product_id=?", {id}).status();
  }
  POS_RETURN_IF_ERROR(validateImage(data));
  auto others = db_.query("SELECT count(*) FROM product_photos WHERE product_id<>?", {id});
  if (!others.ok()) return others.status();
  if (others->size() != 1 || readInt((*others)[0][0]) >= static_cast<int64_t>(kMaxPhotos)) {
    return errorStatus(kStoreFull);
  }
  return db_
      .query("INSERT OR REPLACE INTO product_photos(product_id,data) VALUES(?,?)",
             {id, std::string_view(data)})
      .status();
}

Status App::setPhotoMode(const std::string& mode) {
  if (mode != "compact" && mode != "photo") return errorStatus(kBadMode);
  return db_
      .query("INSERT OR REPLACE INTO photo_settings(id,mode) VALUES(1,?)", {std::string_view(mode)})
      .status();
}

}  // namespace pos
