// The backup document check, fed through the decoder as a restore request
// is. A document that passes must pass again after the server's own
// encoding, since that encoding is what later comes back as the recovery
// point and is checked once more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backup/document.h"
#include "backup/validate.h"
#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)pos::validStamp(text);
  pos::Universal document;
  auto target = pos::bindJson(document);
  if (!pos::decodeJson(text, *target).ok()) return 0;
  if (!pos::validateUniversal(document).ok()) return 0;
  pos::Universal stored;
  auto again = pos::bindJson(stored);
  if (!pos::decodeJson(pos::encodeJson(document), *again).ok()) std::abort();
  if (!pos::validateUniversal(stored).ok()) std::abort();
  return 0;
}
