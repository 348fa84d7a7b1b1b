#include "base/http_date.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>

namespace pos {
namespace {

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
namespace chr = std::chrono;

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
  // Exactly `n` decimal digits (no sign).
  bool number(std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    const char* end = s.data() + at + n;
    unsigned v = 0;
    const auto [ptr, ec] = std::from_chars(s.data() + at, end, v);
    if (ec != std::errc() || ptr != end) return false;
    at += n;
    out = static_cast<int>(v);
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
  const chr::year_month_day date(chr::year(year), chr::month(static_cast<unsigned>(month)),
                                 chr::day(static_cast<unsigned>(day)));
  if (!date.ok()) return std::nullopt;
  // A leap second (60) is allowed by the grammar; it reads as the next instant.
  if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
  const chr::sys_seconds t =
      chr::sys_days(date) + chr::hours(h) + chr::minutes(mi) + chr::seconds(sec);
  return t.time_since_epoch().count();
}

}  // namespace

std::string formatHttpDate(int64_t unixSeconds) {
  const chr::sys_seconds lo = chr::sys_days(chr::year(0) / chr::January / 1);
  const chr::sys_seconds hi = chr::sys_days(chr::year(10000) / chr::January / 1) - chr::seconds(1);
  const chr::sys_seconds t = std::clamp(chr::sys_seconds(chr::seconds(unixSeconds)), lo, hi);
  const chr::sys_days day = chr::floor<chr::days>(t);
  const chr::year_month_day date(day);
  const chr::hh_mm_ss clock(t - day);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[chr::weekday(day).c_encoding()], static_cast<unsigned>(date.day()),
                kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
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
