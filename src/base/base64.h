// Standard base64 (RFC 4648 alphabet, "=" padding) for photo data URLs.
//
// The decoder is stricter than most libraries on purpose: padding is
// required, the unused low bits of the last character must be zero, and the
// only characters it skips are carriage return and line feed (so text
// broken into lines still decodes). Everything else outside the alphabet,
// and missing or misplaced padding, is refused. Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pos {

// The padded standard encoding of `bytes`, without line breaks.
std::string encodeBase64(std::string_view bytes);

// The bytes that `text` encodes, or nullopt when it is not strict standard
// base64 as described above. An empty text (or CR/LF only) decodes to "".
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace pos
