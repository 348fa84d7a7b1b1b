#include "http/file_response.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/http_date.h"
#include "base/text.h"

namespace pos::http {
namespace {

constexpr std::size_t kBlock = std::size_t{64} * 1024;

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only, at least one; a value past the 64-bit range saturates (it is
// then beyond any file size, which is what such a bound means).
std::optional<uint64_t> parsePos(std::string_view s) {
  uint64_t v = 0;
  const char* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, v);
  if (ptr != end) return std::nullopt;  // not digits only
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  if (ec != std::errc()) return std::nullopt;
  return v;
}

struct ByteRange {
  bool suffix = false;
  uint64_t first = 0;  // or the suffix length
  std::optional<uint64_t> last;
};

// "bytes=" range-set; nullopt when the header is to be ignored.
std::optional<std::vector<ByteRange>> parseRange(std::string_view v) {
  const auto eq = v.find('=');
  if (eq == std::string_view::npos || !equalsIgnoreAsciiCase(v.substr(0, eq), "bytes")) {
    return std::nullopt;
  }
  std::vector<ByteRange> ranges;
  std::string_view rest = v.substr(eq + 1);
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view part = trimOws(rest.substr(0, comma));
    if (!part.empty()) {  // empty list elements are allowed and mean nothing
      const auto dash = part.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      ByteRange range;
      if (dash == 0) {
        const auto n = parsePos(part.substr(1));
        if (!n) return std::nullopt;
        range.suffix = true;
        range.first = *n;
      } else {
        const auto first = parsePos(part.substr(0, dash));
        if (!first) return std::nullopt;
        range.first = *first;
        if (dash + 1 < part.size()) {
          const auto last = parsePos(part.substr(dash + 1));
          if (!last || *last < *first) return std::nullopt;
          range.last = last;
        }
      }
      ranges.push_back(range);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (ranges.empty()) return std::nullopt;
  return ranges;
}

bool satisfiable(const ByteRange& s, uint64_t size) {
  return s.suffix ? s.first > 0 : s.first < size;
}

// If-Range: an entity tag never matches (the file has none); a date matches
// only the modification time exactly.
bool ifRangeHolds(std::string_view v, int64_t modified) {
  v = trimOws(v);
  if (v.starts_with("\"") || v.starts_with("W/")) return false;
  const auto d = parseHttpDate(v);
  return d && *d == modified;
}

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

void refuse(ResponseWriter& w, int status, std::string_view text) {
  w.removeHeader("Content-Disposition");
  w.removeHeader("Last-Modified");
  plainText(w, status, text);
}

}  // namespace

FileConditions fileConditions(const Request& r) {
  FileConditions c;
  c.method = r.method();
  c.range = r.header("Range");
  c.ifRange = r.header("If-Range");
  c.ifMatch = r.header("If-Match");
  c.ifNoneMatch = r.header("If-None-Match");
  c.ifModifiedSince = r.header("If-Modified-Since");
  c.ifUnmodifiedSince = r.header("If-Unmodified-Since");
  return c;
}

FilePlan planFileAnswer(const FileConditions& c, uint64_t size, int64_t modified, int64_t now) {
  const bool safe = c.method == "GET" || c.method == "HEAD";
  // Preconditions in the order of RFC 9110 section 13.2.2. Without an entity
  // tag only "*" can match an If-Match or If-None-Match list.
  if (!c.ifMatch.empty()) {
    if (trimOws(c.ifMatch) != "*") return {412};
  } else if (!c.ifUnmodifiedSince.empty()) {
    const auto d = parseHttpDate(trimOws(c.ifUnmodifiedSince));
    if (d && modified > *d) return {412};
  }
  if (!c.ifNoneMatch.empty()) {
    if (trimOws(c.ifNoneMatch) == "*") return {safe ? 304 : 412};
  } else if (safe && !c.ifModifiedSince.empty()) {
    const auto d = parseHttpDate(trimOws(c.ifModifiedSince));
    if (d && *d <= now && modified <= *d) return {304};
  }

  const FilePlan whole{200, 0, size};
  if (c.method != "GET" || c.range.empty()) return whole;
  if (!c.ifRange.empty() && !ifRangeHolds(c.ifRange, modified)) return whole;
  const auto ranges = parseRange(c.range);
  if (!ranges) return whole;
  if (ranges->size() > 1) {
    const bool any = std::any_of(ranges->begin(), ranges->end(),
                                 [&](const ByteRange& s) { return satisfiable(s, size); });
    return any ? whole : FilePlan{416};
  }
  const ByteRange& s = ranges->front();
  if (!satisfiable(s, size)) return {416};
  if (s.suffix) {
    if (size == 0) return whole;  // nothing to cut from an empty file
    const uint64_t n = std::min(s.first, size);
    return {206, size - n, n};
  }
  const uint64_t last = std::min(s.last.value_or(size - 1), size - 1);
  return {206, s.first, last - s.first + 1};
}

void serveFile(ResponseWriter& w, const Request& r, const std::filesystem::path& path) {
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return refuse(w, 500, "500 Internal Server Error");
  const auto stamp = std::filesystem::last_write_time(path, ec);
  if (ec) return refuse(w, 500, "500 Internal Server Error");
  const int64_t modified = unixSeconds(std::chrono::file_clock::to_sys(stamp));
  const int64_t now = unixSeconds(std::chrono::system_clock::now());

  const FilePlan plan = planFileAnswer(fileConditions(r), size, modified, now);
  w.setHeader("Accept-Ranges", "bytes");
  w.setHeader("Last-Modified", formatHttpDate(modified));
  switch (plan.status) {
    case 304:
      w.removeHeader("Content-Type");
      // A 304 may carry only the length a 200 would have had.
      w.setHeader("Content-Length", std::to_string(size));
      w.writeHeader(304);
      return;
    case 412:
      return refuse(w, 412, "412 Precondition Failed");
    case 416:
      w.setHeader("Content-Range", "bytes */" + std::to_string(size));
      return refuse(w, 416, "416 Requested Range Not Satisfiable");
    default:
      break;
  }

  std::ifstream in;
  std::vector<char> block(kBlock);
  uint64_t left = plan.length;
  std::size_t got = 0;
  if (left > 0 && r.method() != "HEAD") {
    // The first block is read before anything is written, so a file that
    // cannot be read still gets a proper error answer.
    in.open(path, std::ios::binary);
    if (in) in.seekg(static_cast<std::streamoff>(plan.first));
    if (in) {
      in.read(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(kBlock, left)));
      got = static_cast<std::size_t>(in.gcount());
    }
    if (got == 0) {
      w.removeHeader("Content-Range");
      return refuse(w, 500, "500 Internal Server Error");
    }
  }

  if (w.header("Content-Type").empty()) w.setHeader("Content-Type", "application/octet-stream");
  w.setHeader("Content-Length", std::to_string(plan.length));
  if (plan.status == 206) {
    w.setHeader("Content-Range", "bytes " + std::to_string(plan.first) + "-" +
                                     std::to_string(plan.first + plan.length - 1) + "/" +
                                     std::to_string(size));
  }
  w.writeHeader(plan.status);
  if (r.method() == "HEAD") return;

  while (left > 0) {
    // A fixed-length answer that cannot be completed must not look complete.
    if (got == 0) return w.abandon();  // the file ended early or failed
    if (!w.write(std::string_view(block.data(), got)).ok()) return;  // client gone
    left -= got;
    got = 0;
    if (left > 0) {
      in.read(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(kBlock, left)));
      got = static_cast<std::size_t>(in.gcount());
    }
  }
}

}  // namespace pos::http
