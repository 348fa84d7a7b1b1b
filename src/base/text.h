// Small exact text rules shared by the shop and backup checks.
// All functions are pure and thread-safe. Texts are UTF-8; a byte that starts
// no valid sequence counts as one code point (U+FFFD) and is never white space.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pos {

// True for the characters with the Unicode White_Space property.
bool isUnicodeSpace(char32_t cp);

// Removes Unicode white space from both ends (never from the middle).
std::string_view trimSpace(std::string_view text);

// True when `text` begins with a Unicode white-space character.
bool startsWithSpace(std::string_view text);

// Number of Unicode code points.
std::size_t codePoints(std::string_view text);

// The shop's text rule: no white space at either end, 1..max code points, no NUL.
bool validText(std::string_view text, std::size_t max);

// True when the texts are equal apart from the letter case of A-Z.
bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b);

// Base-10 signed 64-bit parse of a whole text ("-12" ok; " 1", "1.0", "", overflow: nullopt).
std::optional<int64_t> parseInt64(std::string_view text);

// Stored numbers read back: a text that is not a decimal integer counts as 0.
inline int64_t readInt(std::string_view text) { return parseInt64(text).value_or(0); }

// Decodes one UTF-8 sequence at text[i]; advances i. A byte that starts no
// valid sequence decodes as U+FFFD and advances by one.
char32_t nextCodePoint(std::string_view text, std::size_t& i);

}  // namespace pos
