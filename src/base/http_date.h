// HTTP dates: the IMF-fixdate form that HTTP/1.1 servers send, and a parser
// for the three forms a recipient must accept. Times are whole seconds since
// 1970-01-01T00:00:00Z (UTC, no leap seconds). Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pos {

// "Sun, 06 Nov 1994 08:49:37 GMT". Years outside 0000..9999 are clamped to
// those bounds, as the form has exactly four year digits.
std::string formatHttpDate(int64_t unixSeconds);

// Parses an IMF-fixdate, an RFC 850 date ("Sunday, 06-Nov-94 08:49:37 GMT")
// or an asctime date ("Sun Nov  6 08:49:37 1994"). Names are matched with
// letter case as written in the standard; the weekday is not checked against
// the date. A two-digit RFC 850 year is read as 1970..2069. Anything else,
// including surrounding white space or an impossible date, gives nullopt.
std::optional<int64_t> parseHttpDate(std::string_view text);

}  // namespace pos
