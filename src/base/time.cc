#include "base/time.h"

#include <charconv>
#include <chrono>
#include <cstdio>

namespace pos {
namespace {

// Exactly `n` decimal digits at `at` (no sign).
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  const char* end = s.data() + at + n;
  unsigned v = 0;
  const auto [ptr, ec] = std::from_chars(s.data() + at, end, v);
  if (ec != std::errc() || ptr != end) return false;
  out = static_cast<int>(v);
  return true;
}

std::string twoDigits(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

}  // namespace

std::string formatDay(const CivilTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

std::string formatStamp(const CivilTime& t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  std::string out = buf;
  if (t.offsetSeconds == 0) return out + "Z";
  const int abs = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
  out += t.offsetSeconds < 0 ? '-' : '+';
  out += twoDigits(abs / 3600) + ":" + twoDigits(abs / 60 % 60);
  return out;
}

std::string formatLogPrefix(const CivilTime& t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

bool validDate(std::string_view s) {
  int y = 0, m = 0, d = 0;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, m) || !digits(s, 8, 2, d)) return false;
  namespace chr = std::chrono;
  return chr::year_month_day(chr::year(y), chr::month(static_cast<unsigned>(m)),
                             chr::day(static_cast<unsigned>(d)))
      .ok();
}

bool parsesAsRfc3339(std::string_view s) {
  if (s.size() < 20 || !validDate(s.substr(0, 10)) || s[10] != 'T') return false;
  int hh = 0, mm = 0, ss = 0;
  if (!digits(s, 11, 2, hh) || s[13] != ':' || !digits(s, 14, 2, mm) || s[16] != ':' ||
      !digits(s, 17, 2, ss)) {
    return false;
  }
  if (hh > 23 || mm > 59 || ss > 59) return false;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    std::size_t j = i + 1;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j == i + 1) return false;
    i = j;
  }
  if (i == s.size()) return false;
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  int oh = 0, om = 0;
  if (s.size() != i + 6 || !digits(s, i + 1, 2, oh) || s[i + 3] != ':' ||
      !digits(s, i + 4, 2, om)) {
    return false;
  }
  return oh <= 23 && om <= 59;
}

}  // namespace pos
