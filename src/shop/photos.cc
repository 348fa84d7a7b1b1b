#include "shop/photos.h"

#include <algorithm>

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
  auto keys = photoKeys();
  if (!keys.ok()) return keys.status();
  PhotoState state;
  POS_RETURN_IF_ERROR(eachPhoto(*keys, [&state](std::string_view key, std::string_view data) {
    state.images.emplace_hint(state.images.end(), key, data);
    return Status();
  }));
  auto mode = photoMode();
  if (!mode.ok()) return mode.status();
  state.mode = std::move(*mode);
  return state;
}

Result<std::vector<std::string>> App::photoKeys() {
  std::vector<std::string> keys;
  POS_RETURN_IF_ERROR(db_.each("SELECT product_id FROM product_photos", {}, [&keys](RowView row) {
    keys.emplace_back(row[0]);
    return Status();
  }));
  if (keys.size() > kMaxPhotos) return errorStatus(kStoreOverLimit);
  std::sort(keys.begin(), keys.end());
  return keys;
}

Status App::eachPhoto(
    const std::vector<std::string>& keys,
    const std::function<Status(std::string_view key, std::string_view data)>& onPhoto) {
  // One look-up by key per photo: the photos come in the keys' text order
  // without a sort of the photos themselves.
  for (const std::string& key : keys) {
    POS_RETURN_IF_ERROR(db_.each("SELECT data FROM product_photos WHERE product_id=?",
                                 {readInt(key)},
                                 [&](RowView row) { return onPhoto(key, row[0]); }));
  }
  return Status();
}

Result<std::string> App::photoMode() {
  auto mode = db_.query("SELECT mode FROM photo_settings WHERE id=1");
  if (!mode.ok()) return mode.status();
  return mode->size() == 1 ? std::move((*mode)[0][0]) : std::string("compact");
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
