// The universal backup document: the whole shop as one JSON document, the
// recovery point that holds the shop as it stood before the last
// replacement, and their JSON forms.
//
// Encoding follows the system's byte-exact rules (see base/json.h), members
// in the order declared below; the same bytes are what a replacement compares
// and what the recovery point stores. Decoding is strict (unknown members are
// refused at every level); the screening decoder for request bodies is
// bindBackup (backup/validate.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "shop/records.h"

namespace pos {

// What a screening decoder (bindBackup, backup/validate.h) found of one list
// while it decoded it: its first `passed` elements passed the checks that
// need nothing else of the document. It stands for the list only while that
// holds the same elements in the same place: a copy, a replacement or a
// resize of the list is checked afresh. Code that changes an element in
// place resets it.
struct Screened {
  const void* elements = nullptr;
  std::size_t size = 0;
  std::size_t passed = 0;

  // How many leading elements of `list` are known to pass; 0 when this
  // record is not of `list`.
  template <typename T>
  std::size_t passedOf(const std::vector<T>& list) const {
    return list.data() == elements && list.size() == size ? passed : 0;
  }
};

// `products`/`sales` absent (nullopt) differs from empty; `productImages`
// likewise; an empty `photoMode` means absent. The screening records are no
// part of the document's encoding.
struct Universal {
  std::string format;
  int64_t version = 0;
  std::optional<std::vector<Product>> products;
  std::optional<std::vector<Sale>> sales;
  std::optional<PhotoMap> productImages;
  std::string photoMode;
  Screened productsScreened = {};
  Screened salesScreened = {};
};

// No point: `at` empty and no `backup`.
struct RecoveryPoint {
  std::string at;
  std::optional<Universal> backup;
};

// ---- Encoding ----
void writeJson(JsonWriter& w, const Universal& u);
// The same bytes, handed over in pieces: `piece` is called after each
// product, bill and photo, so that the caller can take what has been written
// so far (w.str()) and clear it, never holding the whole encoding.
void writeJson(JsonWriter& w, const Universal& u, const std::function<void()>& piece);
// The same bytes and pieces again, consuming the document: each product,
// bill and photo text is freed in place right after it is written (before
// `piece` is called), and the rest of the document on return, so that the
// records and their encoding are never held whole at the same time. `u` is
// left valid but unspecified.
void writeJsonConsuming(JsonWriter& w, Universal&& u, const std::function<void()>& piece = {});
void writeJson(JsonWriter& w, const RecoveryPoint& r);

// ---- Strict decoding target ----
std::unique_ptr<JsonTarget> bindJson(Universal& u);

}  // namespace pos
