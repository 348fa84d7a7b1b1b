// The decision behind every download: range and precondition headers against
// a file's size and modification time. The input is text: a first line
// "METHOD SIZE MODIFIED NOW" (numbers in decimal, missing ones zero), then
// header lines "Name: value" for Range, If-Range, If-Match, If-None-Match,
// If-Modified-Since and If-Unmodified-Since. Whatever they hold, the answer
// must be one of the five statuses and a 206 must name bytes of the file.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/http_date.h"
#include "base/text.h"
#include "http/file_response.h"

namespace {

std::string_view nextLine(std::string_view& rest) {
  const auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string_view nextWord(std::string_view& rest) {
  const auto end = rest.find(' ');
  const std::string_view word = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return word;
}

template <typename T>
T number(std::string_view text) {
  T value{};
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// A date that parses must survive the server's own formatting unchanged.
void checkDate(const std::string& text) {
  const auto d = pos::parseHttpDate(text);
  if (!d) return;
  const auto again = pos::parseHttpDate(pos::formatHttpDate(*d));
  if (*d >= -62'167'219'200 && *d <= 253'402'300'799 && again != d) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view first = nextLine(rest);
  pos::http::FileConditions c;
  c.method = std::string(nextWord(first));
  const auto fileSize = number<uint64_t>(nextWord(first));
  const auto modified = number<int64_t>(nextWord(first));
  const auto now = number<int64_t>(nextWord(first));
  while (!rest.empty()) {
    const std::string_view line = nextLine(rest);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    std::string value(line.substr(colon + 1));
    if (value.starts_with(' ')) value.erase(0, 1);
    using pos::equalsIgnoreAsciiCase;
    if (equalsIgnoreAsciiCase(name, "Range")) c.range = value;
    if (equalsIgnoreAsciiCase(name, "If-Range")) c.ifRange = value;
    if (equalsIgnoreAsciiCase(name, "If-Match")) c.ifMatch = value;
    if (equalsIgnoreAsciiCase(name, "If-None-Match")) c.ifNoneMatch = value;
    if (equalsIgnoreAsciiCase(name, "If-Modified-Since")) c.ifModifiedSince = value;
    if (equalsIgnoreAsciiCase(name, "If-Unmodified-Since")) c.ifUnmodifiedSince = value;
  }
  for (const auto* d : {&c.ifRange, &c.ifModifiedSince, &c.ifUnmodifiedSince}) checkDate(*d);

  const pos::http::FilePlan plan = pos::http::planFileAnswer(c, fileSize, modified, now);
  switch (plan.status) {
    case 200:
      if (plan.first != 0 || plan.length != fileSize) std::abort();
      break;
    case 206:
      if (c.method != "GET" || c.range.empty() || plan.length == 0 || plan.first >= fileSize ||
          plan.length > fileSize - plan.first) {
        std::abort();
      }
      break;
    case 304:
      if (c.ifNoneMatch.empty() && c.ifModifiedSince.empty()) std::abort();
      break;
    case 412:
      if (c.ifMatch.empty() && c.ifUnmodifiedSince.empty() && c.ifNoneMatch.empty()) std::abort();
      break;
    case 416:
      if (c.range.empty()) std::abort();
      break;
    default:
      std::abort();
  }
  return 0;
}
