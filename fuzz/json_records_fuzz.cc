// The strict JSON decoder mapping request bodies and backup documents onto
// records. Whatever the bytes, decoding must fail cleanly or yield records
// whose encoding decodes again to the same encoding (what the server stores
// is what it hands back).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/document.h"
#include "base/json.h"
#include "shop/records.h"

namespace {

template <typename T>
void decodeAndRoundTrip(std::string_view text) {
  T first{};
  auto target = pos::bindJson(first);
  if (!pos::decodeJson(text, *target).ok()) return;
  const std::string encoded = pos::encodeJson(first);
  T second{};
  auto again = pos::bindJson(second);
  if (!pos::decodeJson(encoded, *again).ok()) std::abort();
  if (pos::encodeJson(second) != encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  decodeAndRoundTrip<pos::Universal>(text);
  decodeAndRoundTrip<pos::Product>(text);
  decodeAndRoundTrip<pos::Sale>(text);
  decodeAndRoundTrip<std::vector<pos::Line>>(text);
  // The detailed form must agree with the plain one.
  pos::Universal u;
  auto target = pos::bindJson(u);
  const auto detailed = pos::decodeJsonDetailed(text, *target);
  if (detailed.trailingData && detailed.status.ok()) std::abort();
  // Decoding in place, as request bodies are, must agree with reading the
  // text as it stands.
  std::string body(text);
  pos::Universal inPlace;
  auto inPlaceTarget = pos::bindJson(inPlace);
  const auto placed = pos::decodeJsonDetailed(body, *inPlaceTarget, [](std::size_t) {});
  if (placed.status.ok() != detailed.status.ok() || placed.trailingData != detailed.trailingData) {
    std::abort();
  }
  if (detailed.status.ok() && pos::encodeJson(inPlace) != pos::encodeJson(u)) std::abort();
  // Decoding in place while the text arrives, in pieces whose size the
  // first byte picks, must agree with decoding it in place whole, word for
  // word.
  const std::size_t piece = size > 0 ? 1 + data[0] % 17 : 1;
  std::string arriving;
  arriving.reserve(text.size());
  std::size_t arrived = 0;
  const std::function<bool()> more = [&] {
    if (arrived == text.size()) return false;
    const std::size_t n = std::min(piece, text.size() - arrived);
    arriving.append(text.substr(arrived, n));
    arrived += n;
    return true;
  };
  pos::Universal streamed;
  auto streamedTarget = pos::bindJson(streamed);
  const auto decoded =
      pos::decodeJsonArriving(arriving, more, *streamedTarget, [&](std::size_t consumed) {
        if (consumed > arrived) std::abort();
      });
  if (decoded.status.message() != placed.status.message() ||
      decoded.trailingData != placed.trailingData) {
    std::abort();
  }
  if (placed.status.ok() && pos::encodeJson(streamed) != pos::encodeJson(inPlace)) std::abort();
  return 0;
}
