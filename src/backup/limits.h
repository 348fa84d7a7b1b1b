// Size limits of the backup document.
#pragma once

#include <cstddef>

namespace pos {

// The largest backup document, in bytes of its JSON text (80 MiB): what a
// restore accepts, and what the recovery point handed out before a
// replacement may grow to, so that it can always be restored.
inline constexpr std::size_t kMaxDocumentBytes = 83'886'080;

}  // namespace pos
