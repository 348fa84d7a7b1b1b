// The backup document check, fed through the decoder as a restore request
// is. The request's screening decoder must reach the same verdict as the
// plain decoder and the whole check. A document that passes must pass again
// after the server's own encoding, since that encoding is what later comes
// back as the recovery point and is checked once more.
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
  const pos::Status whole = pos::validateUniversal(document);
  // The request's own decoding judges elements as they arrive and lets the
  // check skip what it judged: the outcome must be the whole check's.
  pos::Universal screened;
  auto request = pos::bindBackup(screened);
  const pos::Status decoded = pos::decodeJson(text, *request);
  request.reset();
  const pos::Status judged = decoded.ok() ? pos::validateUniversal(screened) : decoded;
  if (judged.message() != whole.message()) std::abort();
  if (!whole.ok()) return 0;
  pos::Universal stored;
  auto again = pos::bindJson(stored);
  if (!pos::decodeJson(pos::encodeJson(document), *again).ok()) std::abort();
  if (!pos::validateUniversal(stored).ok()) std::abort();
  return 0;
}
