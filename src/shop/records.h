// The shop's records, shared by the server and the page, and their JSON
// forms. Encoding follows the system's byte-exact rules (see base/json.h);
// the decoders map request bodies straight onto these records. The backup
// document built from them is in backup/document.h.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"

namespace pos {

// Whole sats: every price, line amount and bill total lies in 1..kMaxAmount.
inline constexpr int64_t kMaxAmount = 2'100'000'000'000'000;
// Ids must fit a browser number exactly.
inline constexpr int64_t kMaxId = 9'007'199'254'740'991;
inline constexpr int64_t kMaxQty = 9'999;
inline constexpr std::size_t kMaxLines = 1'000;
inline constexpr std::size_t kMaxNameChars = 100;
inline constexpr std::size_t kMaxReasonChars = 500;
inline constexpr std::size_t kMaxPhotos = 500;

struct Product {
  int64_t id = 0;
  std::string name;
  int64_t price = 0;
  bool active = false;
};

struct Line {
  int64_t id = 0;  // the product's id
  std::string name;
  int64_t price = 0;
  int64_t qty = 0;
};

struct Sale {
  int64_t id = 0;
  std::string created;
  int64_t total = 0;
  std::string voided;  // empty while the bill stands
  std::string reason;  // empty while the bill stands
  std::vector<Line> lines;
};

// Photos by product id (decimal text), and the tile mode.
using PhotoMap = std::map<std::string, std::string>;

struct PhotoState {
  PhotoMap images;
  std::string mode;
};

// ---- Encoding (member order as declared above) ----
void writeJson(JsonWriter& w, const Product& p);
void writeJson(JsonWriter& w, const Line& l);
void writeJson(JsonWriter& w, const Sale& s);
void writeJson(JsonWriter& w, const PhotoState& s);
template <typename T>
void writeJson(JsonWriter& w, const std::vector<T>& list) {
  w.beginArray();
  for (const auto& item : list) writeJson(w, item);
  w.endArray();
}
// The compact encoding of one value, nothing after it.
template <typename T>
std::string encodeJson(const T& value) {
  JsonWriter w;
  writeJson(w, value);
  return w.take();
}

// ---- Strict decoding targets (unknown members refused at every level) ----
std::unique_ptr<JsonTarget> bindJson(Product& p);
std::unique_ptr<JsonTarget> bindJson(Line& l);
// A list keeps at most `maxKept` lines (a bill, `maxLines`); the rest are
// decoded and dropped (see JsonList).
std::unique_ptr<JsonTarget> bindJson(
    Sale& s, std::size_t maxLines = std::numeric_limits<std::size_t>::max());
std::unique_ptr<JsonTarget> bindJson(std::vector<Line>& lines,
                                     std::size_t maxKept = std::numeric_limits<std::size_t>::max());

// Targets that decode a record as strictly as bindJson and keep nothing (see
// jsonSkipInteger): for elements that are read only to be dropped.
JsonTarget& jsonSkipProduct();
JsonTarget& jsonSkipLine();
JsonTarget& jsonSkipSale();

}  // namespace pos
