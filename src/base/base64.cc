#include "base/base64.h"

#include <array>
#include <cstdint>

namespace pos {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Table entries beside the 64 digit values.
constexpr uint8_t kSkip = 65;
constexpr uint8_t kBad = 64;

constexpr std::array<uint8_t, 256> makeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  t['\r'] = kSkip;
  t['\n'] = kSkip;
  return t;
}
constexpr std::array<uint8_t, 256> kTable = makeTable();

}  // namespace

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const uint32_t n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t quantum[4];
  int filled = 0;
  int padding = 0;     // "=" seen in the current quantum
  bool ended = false;  // a padded quantum closed the data
  for (const char c : text) {
    const uint8_t v = kTable[static_cast<unsigned char>(c)];
    if (v == kSkip) continue;
    if (ended) return std::nullopt;
    if (c == '=') {
      // Padding may fill only the last one or two places of a quantum.
      if (filled < 2) return std::nullopt;
      ++padding;
      quantum[filled++] = 0;
    } else {
      if (v == kBad || padding > 0) return std::nullopt;
      quantum[filled++] = static_cast<uint32_t>(v);
    }
    if (filled < 4) continue;
    const uint32_t n = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
    out += static_cast<char>(n >> 16 & 0xFF);
    if (padding < 2) out += static_cast<char>(n >> 8 & 0xFF);
    if (padding < 1) out += static_cast<char>(n & 0xFF);
    // The bits that padding leaves over must be zero (one encoding per data).
    if (padding == 1 && (n & 0xFF) != 0) return std::nullopt;
    if (padding == 2 && (n & 0xFFFF) != 0) return std::nullopt;
    ended = padding > 0;
    filled = 0;
    padding = 0;
  }
  if (filled != 0) return std::nullopt;
  return out;
}

}  // namespace pos
