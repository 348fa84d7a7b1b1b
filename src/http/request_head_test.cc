/*
 * Feeds literal request heads to parseRequestHead and checks the outcome, the status and the
 * parsed fields, then tests percentDecode on its own. Nothing here needs a socket or a clock. The
 * cases stand in tables, and most checks carry the failing input as their message, so a new rule
 * usually needs only a new row.
 */
#include "http/request_head.h"

#include <gtest/gtest.h>

namespace pos::http {
namespace {

using Outcome = HeadParse::Outcome;

// The oversized rows below put this many "a" characters in one field, so the head as a whole is
// certain to exceed the limit.
constexpr std::size_t kLimit = std::size_t{64} * 1024;

// A smuggled request: what a server that reads the framing differently from
// the sender would run as the next request.
const std::string kSmuggled =
    "POST /api/toggle HTTP/1.1\r\nHost: 127.0.0.1:43871\r\nContent-Length: 8\r\n\r\n{\"id\":1}";

// Each of the 12 codings is tried with and without Content-Length, 24 heads in all; even an
// accepted coding must be refused once a length stands beside it.
TEST(RequestHead, TransferCodingsOtherThanOneChunkedAreRefusedWithOrWithoutLength) {
  // " , chunked ," is accepted because its empty elements do not count. The last row carries a
  // line break and so makes two fields, which must be judged as one list. "chunked;q=1" fails
  // because the element is compared whole.
  const struct {
    std::string codings;
    bool accepted;
  } cases[] = {
      {"chunked", true},
      {"Chunked", true},
      {"chunked, gzip", false},
      {"gzip", false},
      {"identity", false},
      {"chunked, chunked", false},
      {"gzip, chunked", false},
      {"chunked;q=1", false},
      {"", false},
      {" , chunked ,", true},
      {"x-chunked", false},
      {"chunked\r\nTransfer-Encoding: gzip", false},
  };
  for (const auto& c : cases) {
    for (const bool withLength : {false, true}) {
      // The length given is exactly that of the request appended below, so the two framings
      // disagree: by length those bytes are the body, by chunked coding they would have to be
      // chunks.
      const std::string head =
          "POST /api/toggle HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: " + c.codings + "\r\n" +
          (withLength ? "Content-Length: " + std::to_string(kSmuggled.size()) + "\r\n" : "") +
          "\r\n";
      const HeadParse p = parseRequestHead(head + kSmuggled, kLimit);
      const std::string where = c.codings + (withLength ? " + Content-Length" : "");
      if (c.accepted && !withLength) {
        ASSERT_EQ(p.outcome, Outcome::kDone) << where;
        EXPECT_TRUE(p.head.chunked) << where;
        // The size must stop at the empty line and count none of the appended request.
        EXPECT_EQ(p.head.size, head.size()) << where;
      } else {
        EXPECT_EQ(p.outcome, Outcome::kRefused) << where;
        EXPECT_EQ(p.status, 400) << where;
      }
    }
  }
}

TEST(RequestHead, HeadTable) {
  // The status is 0 unless the head is refused. The last two rows differ only in the ending: over
  // the limit, a head gets 431 whether or not its empty line has arrived.
  const struct {
    std::string bytes;
    Outcome outcome;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n", Outcome::kNeedMore, 0},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", Outcome::kDone, 0},
      {"GET / HTTP/1.1\r\n\r\n", Outcome::kRefused, 400},  // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", Outcome::kRefused, 400},
      {"GET http://h/x HTTP/1.1\r\n\r\n", Outcome::kDone, 0},
      {"GET / HTTP/1.0\r\n\r\n", Outcome::kDone, 0},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", Outcome::kRefused, 400},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", Outcome::kRefused, 400},
      {"GET /%4 HTTP/1.1\r\nHost: h\r\n\r\n", Outcome::kRefused, 400},
      {"GET ftp://h/ HTTP/1.1\r\nHost: h\r\n\r\n", Outcome::kRefused, 400},
      {"GET x HTTP/1.1\r\nHost: h\r\n\r\n", Outcome::kRefused, 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       Outcome::kRefused, 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", Outcome::kRefused, 400},
      {"BLAH\r\n\r\n", Outcome::kRefused, 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(kLimit, 'a') + "\r\n\r\n",
       Outcome::kRefused, 431},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(kLimit, 'a'), Outcome::kRefused, 431},
  };
  for (const auto& c : cases) {
    const HeadParse p = parseRequestHead(c.bytes, kLimit);
    // The cut keeps the message readable for the rows of more than 64 KiB.
    EXPECT_EQ(p.outcome, c.outcome) << c.bytes.substr(0, 60);
    EXPECT_EQ(p.status, c.status) << c.bytes.substr(0, 60);
  }
}

TEST(RequestHead, FieldsOfAParsedHead) {
  const std::string head =
      "POST http://127.0.0.1:43871/api/%73ale?a=1&b HTTP/1.1\r\nHost: other\r\n"
      "Content-Length: 3\r\nExpect: 100-continue\r\nConnection: close\r\nX-A: 1\r\n\r\n";
  // "abc" is the three-byte body and "GET" the start of a next request; neither may count towards
  // the head's size.
  const HeadParse p = parseRequestHead(head + "abcGET", kLimit);
  ASSERT_EQ(p.outcome, Outcome::kDone);
  EXPECT_EQ(p.head.method, "POST");
  // "%73" is the letter "s".
  EXPECT_EQ(p.head.path, "/api/sale");
  EXPECT_EQ(p.head.rawQuery, "a=1&b");
  // The host of the absolute target wins over the "other" in the Host field.
  EXPECT_EQ(p.head.host, "127.0.0.1:43871");
  EXPECT_EQ(p.head.contentLength, 3u);
  EXPECT_FALSE(p.head.chunked);
  EXPECT_TRUE(p.head.expectContinue);
  EXPECT_FALSE(p.head.keepAlive);
  EXPECT_EQ(p.head.size, head.size());
  // Stops the test here if a field is missing, since the next line reads index 4.
  ASSERT_EQ(p.head.headers.size(), 5u);
  EXPECT_EQ(p.head.headers[4], (std::pair<std::string, std::string>("X-A", "1")));
}

TEST(PercentDecode, Table) {
  const struct {
    std::string in;
    bool plus;
    bool ok;
    std::string out;
  } cases[] = {
      {"a%2Fb", false, true, "a/b"}, {"a+b", true, true, "a b"}, {"a+b", false, true, "a+b"},
      {"%", false, false, ""},       {"%4", false, false, ""},   {"%g0", false, false, ""},
      {"%41", false, true, "A"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(percentDecode(c.in, c.plus, out), c.ok) << c.in;
    // After a failure the output may hold a partial result, so it is compared only on success.
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

}  // namespace
}  // namespace pos::http
