#include "backup/document.h"

#include <utility>

namespace pos {
namespace {

// Frees what `value` holds. Assigning an empty value would not do: a string
// keeps its buffer when a short text is assigned to it.
template <typename T>
void release(T& value) {
  T gone = std::move(value);
}

// The one encoding of a document. `written` is called with each product,
// bill and photo text right after it is written, then `piece`.
template <typename Doc, typename Written>
void writeUniversal(JsonWriter& w, Doc& u, Written written, const std::function<void()>& piece) {
  const auto done = [&](auto& record) {
    written(record);
    if (piece) piece();
  };
  w.beginObject();
  w.key("format"), w.value(u.format);
  w.key("version"), w.value(u.version);
  w.key("products");
  if (u.products) {
    w.beginArray();
    for (auto& p : *u.products) writeJson(w, p), done(p);
    w.endArray();
  } else {
    w.null();
  }
  w.key("sales");
  if (u.sales) {
    w.beginArray();
    for (auto& s : *u.sales) writeJson(w, s), done(s);
    w.endArray();
  } else {
    w.null();
  }
  if (u.productImages) {
    // std::map orders keys by byte value, which is the required key order.
    w.key("productImages");
    w.beginObject();
    for (auto& [k, v] : *u.productImages) w.key(k), w.value(v), done(v);
    w.endObject();
  }
  if (!u.photoMode.empty()) w.key("photoMode"), w.value(u.photoMode);
  w.endObject();
}

}  // namespace

void writeJson(JsonWriter& w, const Universal& u) { writeJson(w, u, {}); }

void writeJson(JsonWriter& w, const Universal& u, const std::function<void()>& piece) {
  writeUniversal(
      w, u, [](const auto&) {}, piece);
}

void writeJsonConsuming(JsonWriter& w, Universal&& u, const std::function<void()>& piece) {
  writeUniversal(
      w, u, [](auto& record) { release(record); }, piece);
  release(u);
}

void writeJson(JsonWriter& w, const RecoveryPoint& r) {
  w.beginObject();
  w.key("at"), w.value(r.at);
  w.key("backup");
  if (r.backup) {
    writeJson(w, *r.backup);
  } else {
    w.null();
  }
  w.endObject();
}

std::unique_ptr<JsonTarget> bindJson(Universal& u) {
  auto r = std::make_unique<JsonRecord>();
  r->field("format", [&u] { return jsonField(u.format); });
  r->field("version", [&u] { return jsonField(u.version); });
  r->field("products", [&u] {
    return std::make_unique<JsonOptional<std::vector<Product>>>(u.products, [](auto& list) {
      return std::make_unique<JsonList<Product>>(list, [](Product& p) { return bindJson(p); });
    });
  });
  r->field("sales", [&u] {
    return std::make_unique<JsonOptional<std::vector<Sale>>>(u.sales, [](auto& list) {
      return std::make_unique<JsonList<Sale>>(list, [](Sale& s) { return bindJson(s); });
    });
  });
  r->field("productImages", [&u] {
    return std::make_unique<JsonOptional<PhotoMap>>(u.productImages,
                                                    [](PhotoMap& m) { return jsonStringMap(m); });
  });
  r->field("photoMode", [&u] { return jsonField(u.photoMode); });
  return r;
}

}  // namespace pos
