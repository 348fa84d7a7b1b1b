// The complete check of a universal backup document: what the server
// demands before it stores a document (restore, replacement) or hands one
// out (the recovery point). Checks run in a fixed order and the first
// failure decides the message. Pure and thread-safe; the document is not
// changed.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "backup/document.h"
#include "base/status.h"

namespace pos {

// An RFC 3339 date-time of at least 20 characters whose first ten name a
// real calendar day as written.
bool validStamp(std::string_view text);

// The whole document: head, products, photos, then sales and their lines.
Status validateUniversal(const Universal& document);

// The photo step: version 1 carries no photos; version 2 carries a map of at
// most 500 photos, keyed by the canonical decimal id of a product among
// `productIds` (in ascending order), each passing the photo rule, and a mode
// of "compact" or "photo". When several entries are bad, which one is
// reported is not fixed.
Status validateBackupPhotos(const std::vector<int64_t>& productIds, const Universal& document);

// The strict decoding target for a backup document from a request, with
// memory bounded by the body rather than by what the body describes. As each
// product and each sale is complete it is judged by the checks of
// validateUniversal that need nothing else of the document; the first that
// fails is kept only as a small stand-in failing the same way, and no later
// one is kept. A bill keeps at most one line over its limit and the photo map
// one entry over its limit. Decoding stays as strict as bindJson (every
// element is decoded), and validateUniversal then gives exactly the message it
// gives for the whole document.
std::unique_ptr<JsonTarget> bindBackup(Universal& document);

}  // namespace pos
