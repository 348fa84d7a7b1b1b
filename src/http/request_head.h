// Parsing and checking one HTTP/1.1 request head: the request line and the
// header fields up to the empty line. Everything the server decides about a
// request before its handler runs is decided here, from the bytes alone.
//
// Pure: no socket, no clock, no shared state; thread-safe. Parsing is
// Boost.Beast's; the framing rules that Beast leaves to its caller (which
// transfer codings are accepted, the Host rule, the request target's form)
// are applied on top.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pos::http {

struct RequestHead {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target's path after percent-decoding
  std::string rawQuery;
  std::string host;  // from an absolute target, else the one "Host" header
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  unsigned version = 11;                                     // 10 for HTTP/1.0, 11 for HTTP/1.1
  bool keepAlive = true;
  // The body's framing: chunked, or exactly contentLength bytes (0: no body).
  bool chunked = false;
  std::uint64_t contentLength = 0;
  bool expectContinue = false;  // "Expect: 100-continue"
  std::size_t size = 0;         // bytes of the head, the empty line included
};

struct HeadParse {
  enum class Outcome {
    kNeedMore,  // no complete head yet, and still within the size limit
    kRefused,   // answer `status` and close the connection
    kDone,      // `head` holds the request; `head.size` bytes are used
  };
  Outcome outcome = Outcome::kNeedMore;
  int status = 0;  // with kRefused: 400, or 431 for a head over the limit
  RequestHead head;
};

// Parses the request head at the start of `bytes` (which may go on with the
// body and further requests). A head longer than `maxHeadBytes` is refused
// with 431. Refused with 400, among malformed syntax: a target that is
// neither origin form, absolute http(s) form nor "*", or whose path does not
// percent-decode; an HTTP/1.1 request without exactly one "Host" header (one
// with an absolute target may leave it out); several "Host" headers; an
// invalid or conflicting "Content-Length"; and any "Transfer-Encoding" other
// than the single coding "chunked" (so also "gzip", "identity", "chunked,
// chunked", "gzip, chunked"), "Transfer-Encoding" together with
// "Content-Length", or in an HTTP/1.0 request. The server implements no
// other coding, and a body whose framing it would read otherwise than the
// sender meant could be run as a second request.
HeadParse parseRequestHead(std::string_view bytes, std::size_t maxHeadBytes);

// Beast's parser of a request head. Once it has taken a head in, it stands
// where the body begins, with the head's framing in hand: a body parser made
// from it (Beast's converting constructor) reads the body without reading
// the head again.
using HeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

// As above, with the caller's `parser`, which must be new (nothing put into
// it). With kDone it is left at the start of the body; its body limit is
// then unbounded, so a body parser made from it must be given its own.
HeadParse parseRequestHead(std::string_view bytes, std::size_t maxHeadBytes, HeadParser& parser);

// Percent-decodes `s`; with `plusIsSpace` a "+" reads as a space (query
// form). False when a "%" is not followed by two hexadecimal digits.
bool percentDecode(std::string_view s, bool plusIsSpace, std::string& out);

}  // namespace pos::http
