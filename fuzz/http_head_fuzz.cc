// A request as the server reads it off a connection: Beast's request parser
// with the server's header limit and an unbounded body length for the head,
// then, when a body follows, the body parser under the ordinary body limit.
// The bytes arrive once whole and once in small pieces (the last input byte
// picks the piece size); the two readings must agree, since a client decides
// how its request is split into segments, not what it means. One difference
// is allowed: a request cut short. Beast checks the head line by line only
// while it has not yet had to wait for more; after that it looks just for
// the blank line that ends the head, so a malformed line in a head that never
// ends is refused at once when read whole and waited on when read in pieces.
#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/envelope.h"
#include "http/request_head.h"
#include "http/server.h"

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// What the server makes of one request.
struct Reading {
  int refuse = 0;         // 400 or 431 from the head; 413 or 400 from the body
  bool complete = false;  // the head (and any body) arrived whole
  std::string method, target;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  bool chunked = false, keepAlive = false;
  std::optional<std::uint64_t> contentLength;
  std::string body;

  bool operator==(const Reading&) const = default;
};

// Hands out the input `piece` bytes at a time, as reads off a socket would.
class Stream {
 public:
  Stream(std::string_view bytes, std::size_t piece) : rest_(bytes), piece_(piece) {}
  bool readMore(beast::flat_buffer& buf) {
    if (rest_.empty()) return false;
    const std::size_t n = std::min(piece_, rest_.size());
    auto space = buf.prepare(n);
    std::memcpy(space.data(), rest_.data(), n);
    buf.commit(n);
    rest_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view rest_;
  std::size_t piece_;
};

// Feeds `parser` from `buf` and `in` until it is done with what it reads
// (is_header_done or is_done); returns the first error, or need_more when
// the input ran out first. Bytes the parser left unused go back to it once
// `resume` of them are buffered (the server's body reading waits for 5).
template <typename Parser, typename Done>
beast::error_code feed(Parser& parser, beast::flat_buffer& buf, Stream& in, Done done,
                       std::size_t resume) {
  bool stalled = false;
  while (!done()) {
    if (buf.size() >= (stalled ? resume : 1)) {
      beast::error_code ec;
      const std::size_t used = parser.put(buf.data(), ec);
      buf.consume(used);
      if (ec && ec != bhttp::error::need_more) return ec;
      if (done()) break;
      if (used > 0 && !ec) continue;
      stalled = buf.size() > 0;
    }
    if (!in.readMore(buf)) return bhttp::error::need_more;
  }
  return {};
}

Reading read(std::string_view bytes, std::size_t piece) {
  Reading r;
  Stream in(bytes, piece);
  beast::flat_buffer buf;
  std::optional<bhttp::request_parser<bhttp::empty_body>> head;
  head.emplace();
  head->header_limit(static_cast<std::uint32_t>(pos::http::ServerSettings{}.maxHeaderBytes));
  head->body_limit(std::numeric_limits<std::uint64_t>::max());
  auto ec = feed(
      *head, buf, in, [&] { return head->is_header_done(); }, 1);
  if (ec == bhttp::error::need_more) return r;
  if (ec) {
    r.refuse = ec == bhttp::error::header_limit ? 431 : 400;
    return r;
  }
  const auto& msg = head->get();
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  r.version = msg.version();
  for (const auto& f : msg) r.fields.emplace_back(f.name_string(), f.value());
  r.chunked = head->chunked();
  r.keepAlive = head->keep_alive();
  if (const auto length = head->content_length()) r.contentLength = *length;
  if (!r.chunked && !(r.contentLength && *r.contentLength > 0)) {
    r.complete = true;
    return r;
  }
  if (r.contentLength && *r.contentLength > pos::http::kBodyLimit) {
    r.refuse = 413;
    return r;
  }
  bhttp::request_parser<bhttp::string_body> body(std::move(*head));
  head.reset();
  body.body_limit(pos::http::kBodyLimit);
  body.eager(true);
  ec = feed(
      body, buf, in, [&] { return body.is_done(); }, 5);
  if (ec == bhttp::error::need_more) return r;
  if (ec) {
    r.refuse = ec == bhttp::error::body_limit ? 413 : 400;
    return r;
  }
  r.body = std::move(body.get().body());
  r.complete = true;
  return r;
}

void print(const char* what, const Reading& r) {
  std::fprintf(stderr,
               "%s: refuse %d complete %d method '%s' target '%s' version %u fields %zu body %zu\n",
               what, r.refuse, r.complete, r.method.c_str(), r.target.c_str(), r.version,
               r.fields.size(), r.body.size());
}

// The server's own head checks decide from the bytes alone: a decision made
// on a prefix (the head arrived, or it was refused) is the decision on the
// whole, and an accepted head never frames its body two ways.
void checkHead(std::string_view bytes, std::size_t cut) {
  using pos::http::HeadParse;
  const std::size_t limit = pos::http::ServerSettings{}.maxHeaderBytes;
  const HeadParse whole = pos::http::parseRequestHead(bytes, limit);
  const HeadParse prefix = pos::http::parseRequestHead(bytes.substr(0, cut), limit);
  if (whole.outcome == HeadParse::Outcome::kDone &&
      (whole.head.size == 0 || whole.head.size > bytes.size() ||
       (whole.head.chunked && whole.head.contentLength != 0))) {
    std::fprintf(stderr, "accepted head of %zu bytes (chunked %d, length %llu)\n", whole.head.size,
                 whole.head.chunked, static_cast<unsigned long long>(whole.head.contentLength));
    std::abort();
  }
  if (prefix.outcome != HeadParse::Outcome::kNeedMore &&
      (prefix.outcome != whole.outcome || prefix.status != whole.status ||
       prefix.head.size != whole.head.size)) {
    std::fprintf(stderr, "prefix of %zu bytes decided otherwise than the whole\n", cut);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkHead(bytes, size == 0 ? 0 : data[0] % (size + 1));
  const Reading whole = read(bytes, std::max<std::size_t>(size, 1));
  const std::size_t piece = size == 0 ? 1 : 1 + data[size - 1] % 16;
  const Reading pieces = read(bytes, piece);
  const bool cutShort = whole.refuse == 0 && !whole.complete;
  const bool cutShortInPieces = pieces.refuse == 0 && !pieces.complete;
  const bool agree =
      cutShort || cutShortInPieces ? !whole.complete && !pieces.complete : pieces == whole;
  if (!agree) {
    print("whole", whole);
    print("in pieces", pieces);
    std::abort();
  }
  return 0;
}
