#include "base/http_date.h"

#include <array>
#include <cstdio>

#include "base/time.h"

namespace pos {
namespace {

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr int64_t kDaySeconds = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// A cursor over the text; every step either consumes exactly what it expects
// or fails.
struct Reader {
  std::string_view s;
  std::size_t at = 0;

  bool literal(std::string_view lit) {
    if (s.substr(at, lit.size()) != lit) return false;
    at += lit.size();
    return true;
  }
  bool number(std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s[at + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    at += n;
    out = v;
    return true;
  }
  template <std::size_t N>
  bool name(const std::array<const char*, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool clock(int& h, int& mi, int& sec) {
    return number(2, h) && literal(":") && number(2, mi) && literal(":") && number(2, sec);
  }
  bool done() const { return at == s.size(); }
};

std::optional<int64_t> compose(int year, int month, int day, int h, int mi, int sec) {
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return std::nullopt;
  // A leap second (60) is allowed by the grammar; it reads as the next instant.
  if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
  return daysFromCivil(year, month, day) * kDaySeconds + h * 3600 + mi * 60 + sec;
}

}  // namespace

std::string formatHttpDate(int64_t t) {
  const int64_t lo = daysFromCivil(0, 1, 1) * kDaySeconds;
  const int64_t hi = (daysFromCivil(10000, 1, 1)) * kDaySeconds - 1;
  if (t < lo) t = lo;
  if (t > hi) t = hi;
  int64_t days = t / kDaySeconds;
  int64_t rest = t % kDaySeconds;
  if (rest < 0) {
    rest += kDaySeconds;
    --days;
  }
  int64_t y = 0;
  int m = 0, d = 0;
  civilFromDays(days, y, m, d);
  // 1970-01-01 was a Thursday.
  const int64_t wd = ((days % 7) + 7 + 4) % 7;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[static_cast<std::size_t>(wd)], d, kMonths[static_cast<std::size_t>(m - 1)],
                static_cast<int>(y), static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return buf;
}

std::optional<int64_t> parseHttpDate(std::string_view text) {
  int wd = 0, day = 0, month = 0, year = 0, h = 0, mi = 0, sec = 0;
  {  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    Reader r{text};
    if (r.name(kDays, wd) && r.literal(", ") && r.number(2, day) && r.literal(" ") &&
        r.name(kMonths, month) && r.literal(" ") && r.number(4, year) && r.literal(" ") &&
        r.clock(h, mi, sec) && r.literal(" GMT") && r.done()) {
      return compose(year, month + 1, day, h, mi, sec);
    }
  }
  {  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    Reader r{text};
    if (r.name(kLongDays, wd) && r.literal(", ") && r.number(2, day) && r.literal("-") &&
        r.name(kMonths, month) && r.literal("-") && r.number(2, year) && r.literal(" ") &&
        r.clock(h, mi, sec) && r.literal(" GMT") && r.done()) {
      return compose(year < 70 ? 2000 + year : 1900 + year, month + 1, day, h, mi, sec);
    }
  }
  {  // asctime: Sun Nov  6 08:49:37 1994
    Reader r{text};
    if (r.name(kDays, wd) && r.literal(" ") && r.name(kMonths, month) && r.literal(" ")) {
      const bool oneDigit = r.literal(" ");
      if (r.number(oneDigit ? 1 : 2, day) && r.literal(" ") && r.clock(h, mi, sec) &&
          r.literal(" ") && r.number(4, year) && r.done()) {
        return compose(year, month + 1, day, h, mi, sec);
      }
    }
  }
  return std::nullopt;
}

}  // namespace pos
