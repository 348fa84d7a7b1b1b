// Calendar texts: RFC 3339 stamps, YYYY-MM-DD days and the log prefix.
// Pure functions; the clock and time-zone lookups live in the platform layer.
#pragma once

#include <string>
#include <string_view>

namespace pos {

// A wall-clock reading with the UTC offset in force at that instant.
struct CivilTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int offsetSeconds = 0;  // east of UTC is positive
};

// "2025-03-01T14:05:09+07:00", or "...Z" when the offset is zero.
std::string formatStamp(const CivilTime& t);
// "2025-03-01"
std::string formatDay(const CivilTime& t);
// "2025/03/01 14:05:09" (the log line prefix)
std::string formatLogPrefix(const CivilTime& t);

// True when `text` is exactly YYYY-MM-DD naming a real Gregorian date, years 0000..9999.
bool validDate(std::string_view text);

// True when `text` is an RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS, an optional
// fraction (a point and one or more digits), then Z or +HH:MM / -HH:MM with
// offset hours 00..23 and minutes 00..59; every field in its calendar range.
bool parsesAsRfc3339(std::string_view text);

}  // namespace pos
