// The complete check of a universal backup document: what the server
// demands before it stores a document (restore, replacement) or hands one
// out (the recovery point). Checks run in a fixed order and the first
// failure decides the message. Pure and thread-safe; the document is not
// changed.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "base/status.h"
#include "shop/records.h"

namespace pos {

// An RFC 3339 date-time of at least 20 characters whose first ten name a
// real calendar day as written.
bool validStamp(std::string_view text);

// The whole document: head, products, photos, then sales and their lines.
Status validateUniversal(const Universal& document);

// The photo step: version 1 carries no photos; version 2 carries a map of at
// most 500 photos, keyed by the canonical decimal id of a product among
// `productIds`, each passing the photo rule, and a mode of "compact" or
// "photo". When several entries are bad, which one is reported is not fixed.
Status validateBackupPhotos(const std::unordered_set<int64_t>& productIds,
                            const Universal& document);

}  // namespace pos
