// The photo rule over arbitrary JPEG bytes: the platform's header reader and
// full decoder, and validateImage on the data URL that carries the bytes.
// An accepted photo must be what the rule says: 400 × 400, at most 80 KiB.
// libjpeg itself is the system's uninstrumented build, so coverage guidance
// reaches only as far as our side of the decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/base64.h"
#include "platform/platform.h"
#include "shop/photos.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto header = pos::platform::readJpegHeader(bytes);
  // Decoding costs time in proportion to the pixels; the rule never decodes
  // more than one 400 × 400 picture, so neither does the target.
  if (header.ok() && static_cast<int64_t>(header->width) * header->height <=
                         int64_t{pos::kPhotoSide} * pos::kPhotoSide) {
    (void)pos::platform::decodeJpeg(bytes);
  }
  const std::string url = std::string(pos::kPhotoPrefix) + pos::encodeBase64(bytes);
  if (pos::validateImage(url).ok()) {
    if (!header.ok() || header->width != pos::kPhotoSide || header->height != pos::kPhotoSide ||
        size > pos::kMaxPhotoBytes || !pos::platform::decodeJpeg(bytes).ok()) {
      std::abort();
    }
  }
  // The same bytes taken as the data URL text itself (prefix and base64 checks).
  (void)pos::validateImage(bytes);
  return 0;
}
