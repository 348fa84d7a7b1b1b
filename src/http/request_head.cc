/*
 * Turns the first bytes of a connection into a RequestHead, or into a refusal with its status.
 * Beast parses the syntax; the code then copies the fields out, splits the target and applies the
 * Host and framing rules to the copies. The order matters: the target is split before the Host
 * rule, because an absolute target supplies the host itself. A refusal is built afresh, so a
 * partly filled head never reaches the caller.
 */
#include "http/request_head.h"

#include <charconv>
#include <limits>

#include "base/text.h"

namespace pos::http {

namespace bhttp = boost::beast::http;

namespace {

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits the request target into host (absolute form only), path and query.
bool splitTarget(std::string_view target, RequestHead& head) {
  std::string_view rest = target;
  const auto schemeEnd = rest.find("://");
  if (!rest.empty() && rest[0] != '/' && schemeEnd != std::string_view::npos) {
    const std::string_view scheme = rest.substr(0, schemeEnd);
    if (!equalsIgnoreAsciiCase(scheme, "http") && !equalsIgnoreAsciiCase(scheme, "https")) {
      return false;
    }
    rest.remove_prefix(schemeEnd + 3);
    const auto end = rest.find_first_of("/?");
    head.host = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  } else if (rest != "*" && (rest.empty() || rest[0] != '/')) {
    return false;
  }
  const auto q = rest.find('?');
  // The query is cut off before decoding, so "%3F" in a path becomes a "?" of the path and does
  // not start a query. A "+" stays as it is here.
  if (!percentDecode(rest.substr(0, q), false, head.path)) return false;
  head.rawQuery = q == std::string_view::npos ? "" : std::string(rest.substr(q + 1));
  return true;
}

// The only framing besides Content-Length that the server reads is one
// "chunked" coding. Every Transfer-Encoding field of the head counts, as one
// comma-separated list; empty list elements are allowed by the list rule.
bool acceptableTransferCoding(const RequestHead& head) {
  int codings = 0;
  bool chunked = false;
  for (const auto& [name, value] : head.headers) {
    if (!equalsIgnoreAsciiCase(name, "Transfer-Encoding")) continue;
    std::string_view list = value;
    for (;;) {
      const auto comma = list.find(',');
      const std::string_view element = trimOws(list.substr(0, comma));
      if (!element.empty()) {
        ++codings;
        // Holds the result for the latest coding only, which is enough because the count must be 1
        // as well: "gzip, chunked" ends with true but counts 2.
        chunked = equalsIgnoreAsciiCase(element, "chunked");
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    if (codings == 0) return false;  // a field with no coding at all
  }
  return codings == 1 && chunked;
}

HeadParse refused(int status) {
  HeadParse p;
  p.outcome = HeadParse::Outcome::kRefused;
  p.status = status;
  return p;
}

}  // namespace

// `out` is cleared first, so `s` must not view it. After a failure it holds what was decoded up to
// the bad "%".
bool percentDecode(std::string_view s, bool plusIsSpace, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside `s`: "%41" passes with 2 < 3, "%4" fails with 2 >= 2.
      if (i + 2 >= s.size()) return false;
      unsigned byte = 0;
      const char* hex = s.data() + i + 1;
      const auto [ptr, ec] = std::from_chars(hex, hex + 2, byte, 16);
      // The end pointer is checked too, because "%4g" parses as 4 without an error but stops one
      // character short.
      if (ec != std::errc() || ptr != hex + 2) return false;
      out += static_cast<char>(byte);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

HeadParse parseRequestHead(std::string_view bytes, std::size_t maxHeadBytes) {
  HeadParser parser;
  return parseRequestHead(bytes, maxHeadBytes, parser);
}

HeadParse parseRequestHead(std::string_view bytes, std::size_t maxHeadBytes, HeadParser& parser) {
  // Beast keeps this limit in 32 bits; a larger value is capped, not cut to its low bits.
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(maxHeadBytes, std::numeric_limits<std::uint32_t>::max())));
  // Beast compares Content-Length with the body limit while it finishes the head, so its default
  // limit would refuse a large upload here.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::system::error_code ec;
  // Parsing stops at the empty line, so `used` is the length of the head even when body bytes
  // follow.
  const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == bhttp::error::header_limit) return refused(431);
  // Comes before the general error check because Beast reports an unfinished head as an error too.
  if (ec == bhttp::error::need_more || (!ec && !parser.is_header_done())) {
    return bytes.size() > maxHeadBytes ? refused(431) : HeadParse{};
  }
  if (ec) return refused(400);

  HeadParse p;
  RequestHead& head = p.head;
  const auto& msg = parser.get();
  head.size = used;
  head.method = std::string(msg.method_string());
  head.target = std::string(msg.target());
  head.version = msg.version();
  int hosts = 0;
  bool transferEncoding = false;
  for (const auto& f : msg) {
    head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (equalsIgnoreAsciiCase(f.name_string(), "Host")) ++hosts;
    if (equalsIgnoreAsciiCase(f.name_string(), "Transfer-Encoding")) transferEncoding = true;
  }
  if (!splitTarget(head.target, head)) return refused(400);
  // An HTTP/1.0 request may come without any Host, and so may one whose absolute target named the
  // host.
  if (hosts > 1 || (hosts == 0 && head.version >= 11 && head.host.empty())) return refused(400);
  if (head.host.empty()) {
    for (const auto& [name, value] : head.headers) {
      if (equalsIgnoreAsciiCase(name, "Host")) head.host = value;
    }
  }
  if (transferEncoding) {
    // Either framing alone is clear; both together would leave two readings of where the body
    // ends.
    if (head.version < 11 || parser.content_length() || !acceptableTransferCoding(head)) {
      return refused(400);
    }
    head.chunked = true;
  } else {
    head.contentLength = parser.content_length().value_or(0);
  }
  head.keepAlive = parser.keep_alive();
  for (const auto& [name, value] : head.headers) {
    // Only the first Expect field counts.
    if (equalsIgnoreAsciiCase(name, "Expect")) {
      head.expectContinue = equalsIgnoreAsciiCase(value, "100-continue");
      break;
    }
  }
  p.outcome = HeadParse::Outcome::kDone;
  return p;
}

}  // namespace pos::http
