#include "http/server.h"

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <initializer_list>
#include <limits>
#include <span>
#include <thread>

#include "base/text.h"
#include "platform/platform.h"

namespace pos::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kWriteBuffer = std::size_t{64} * 1024;
// The most one read of a request body takes from the socket.
constexpr std::size_t kBodyReadBytes = std::size_t{256} * 1024;
// How long a newcomer refused at the cap may take to receive its answer. A
// new connection's send buffer is empty, so the short answer goes out at
// once and the accept loop never waits on this client.
constexpr auto kRefusalWriteTime = std::chrono::milliseconds(50);

// The answer's head is written by hand, since ResponseWriter settles its
// framing (length, chunked, close) only when the first byte goes out; the
// reason phrases are Beast's.
std::string reasonPhrase(int status) {
  return std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
}

std::string statusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
}

}  // namespace

// ---- Connection -------------------------------------------------------------

// What one request and its answer carry; made afresh for each request.
struct Exchange {
  Clock::time_point readDeadline{};
  Clock::time_point writeDeadline{};
  bool closeAfter = false;
  bool hasBody = false;
  bool bodyRead = false;
  bool expectContinue = false;
  bool pendingData = false;  // the client sent more than we have read
};

class Connection {
 public:
  Connection(Server& server, tcp::socket socket) : server_(server), sock_(std::move(socket)) {}

  // Serves requests until the connection closes, fails, times out, is
  // evicted or the server stops while it waits for a request.
  void run();
  // Answers a newcomer that found every place taken, then closes it.
  void refuseAtCapacity();

  // Where a connection stands, for the choice of whom to close at the cap.
  enum class Phase { kIdle, kHead, kBusy };
  // Moves to `phase`; false when the server has closed this connection to
  // make room, which the request must then not run after.
  bool enter(Phase phase) EXCLUDES(server_.mu_);
  void trust() EXCLUDES(server_.mu_);
  bool trusted() EXCLUDES(server_.mu_);

  enum class Read { kData, kTimeout, kClosed, kStopped };
  // Reads more bytes into buf_ (at most `most`), waiting at most until
  // `deadline`; with `stop`, also until the server stops (kStopped).
  static constexpr std::size_t kReadBytes = std::size_t{16} * 1024;
  Read readMore(Clock::time_point deadline, const platform::Wake* stop = nullptr,
                std::size_t most = kReadBytes);
  Status writeAll(std::string_view data) { return writeAll({data}); }
  // Writes the parts in order as one stream, straight from the caller's
  // bytes (gathered into as few system calls as the socket takes).
  Status writeAll(std::initializer_list<std::string_view> parts);
  bool waitHangup(Clock::time_point until, const platform::Wake* wake);
  Result<std::string> readBody(std::size_t limit);
  Status readBodyArriving(std::size_t limit, const Request::BodyUse& use);

  const ServerSettings& settings() const { return server_.settings_; }

  Server& server_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
  Exchange ex_;  // the current request's
  // The parser that read the current request's head, standing at its body
  // until a body parser takes it over.
  std::optional<HeadParser> head_;
  // Kept from answer to answer for their room: the list of an answer's
  // headers (while no answer is being made) and the text of the last head.
  std::vector<ResponseWriter::Field> spareHeaders_;
  std::string headText_;
  bool broken_ = false;

  Phase phase_ GUARDED_BY(server_.mu_) = Phase::kIdle;
  Clock::time_point since_ GUARDED_BY(server_.mu_) = Clock::now();
  bool trusted_ GUARDED_BY(server_.mu_) = false;
  bool evicted_ GUARDED_BY(server_.mu_) = false;

 private:
  // The phases of one request, in order.
  bool waitForRequest(Clock::time_point deadline);
  bool exchange(Clock::time_point start);
  HeadParse readHead(Clock::time_point deadline);
  bool serve(RequestHead head);
  bool finish(ResponseWriter& w);

  void refuse(int status);
  using BodyParser = bhttp::request_parser<bhttp::string_body>;
  // Makes `body` the parser of the current request's body, taking over from
  // the head's parser (false: no body).
  Result<bool> openBody(std::optional<BodyParser>& body, std::size_t limit);
  // Reads until the body holds more than `until` bytes or is complete.
  Status readBodyInto(BodyParser& body,
                      std::size_t until = std::numeric_limits<std::size_t>::max());
};

bool Connection::enter(Phase phase) {
  platform::MutexLock lock(&server_.mu_);
  if (evicted_) return false;
  phase_ = phase;
  since_ = Clock::now();
  return true;
}

void Connection::trust() {
  platform::MutexLock lock(&server_.mu_);
  trusted_ = true;
}

bool Connection::trusted() {
  platform::MutexLock lock(&server_.mu_);
  return trusted_;
}

Connection::Read Connection::readMore(Clock::time_point deadline, const platform::Wake* stop,
                                      std::size_t most) {
  for (;;) {
    switch (platform::waitSocket(sock_.native_handle(), false, deadline, stop)) {
      case platform::Ready::kTimeout:
        return Read::kTimeout;
      case platform::Ready::kWoken:
        return Read::kStopped;
      case platform::Ready::kError:
        return Read::kClosed;
      case platform::Ready::kReady:
      case platform::Ready::kHangup:  // the read below sees the end
        break;
    }
    boost::system::error_code ec;
    const std::size_t n = sock_.read_some(buf_.prepare(most), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) return Read::kClosed;
    buf_.commit(n);
    return Read::kData;
  }
}

Status Connection::writeAll(std::initializer_list<std::string_view> parts) {
  // At most a head, a chunk's size line, two runs of body and a line end.
  constexpr std::size_t kMaxParts = 8;
  std::array<asio::const_buffer, kMaxParts> pending;
  std::size_t first = 0;
  std::size_t count = 0;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (count == kMaxParts) return errorStatus("invalid argument");
    pending[count++] = asio::buffer(part.data(), part.size());
  }
  while (first < count) {
    if (broken_) return errorStatus("connection closed");
    if (Clock::now() >= ex_.writeDeadline) {
      broken_ = true;
      return errorStatus("i/o timeout");
    }
    boost::system::error_code ec;
    std::size_t n = sock_.write_some(
        std::span<const asio::const_buffer>(pending.data() + first, count - first), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      const auto r = platform::waitSocket(sock_.native_handle(), true, ex_.writeDeadline);
      if (r == platform::Ready::kTimeout) {
        broken_ = true;
        return errorStatus("i/o timeout");
      }
      if (r == platform::Ready::kError || r == platform::Ready::kHangup) {
        broken_ = true;
        return errorStatus("connection closed");
      }
      continue;
    }
    if (ec) {
      broken_ = true;
      return errorStatus(ec.message());
    }
    while (first < count && n >= pending[first].size()) n -= pending[first++].size();
    if (first < count) pending[first] += n;
  }
  return Status();
}

bool Connection::waitHangup(Clock::time_point until, const platform::Wake* wake) {
  if (broken_) return true;
  if (ex_.pendingData) {
    // The client pipelined data we do not read now; a hang-up cannot be seen
    // behind it, so just let the time pass (or the wake come).
    if (wake) {
      (void)wake->waitUntil(until);
    } else {
      std::this_thread::sleep_until(until);
    }
    return false;
  }
  const auto r = platform::waitSocket(sock_.native_handle(), false, until, wake);
  if (r == platform::Ready::kTimeout || r == platform::Ready::kWoken) return false;
  if (r != platform::Ready::kReady) return broken_ = true;
  char byte = 0;
  boost::system::error_code ec;
  const std::size_t n = sock_.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
  if (ec || n == 0) return broken_ = true;
  ex_.pendingData = true;
  return false;
}

Result<bool> Connection::openBody(std::optional<BodyParser>& body, std::size_t limit) {
  if (ex_.bodyRead) return errorStatus("request body already read");
  ex_.bodyRead = true;
  if (!ex_.hasBody) return false;
  // The connection closes unless the body is read through to its end.
  ex_.closeAfter = true;
  // Beast weighs a Content-Length against the body limit only while it reads
  // the head, which the head's parser did without a limit.
  if (head_->content_length().value_or(0) > limit) return errorStatus("request body too large");
  body.emplace(std::move(*head_));
  head_.reset();
  body->body_limit(limit);
  body->eager(true);
  if (ex_.expectContinue) {
    ex_.expectContinue = false;
    POS_RETURN_IF_ERROR(writeAll(statusLine(100) + "\r\n"));
  }
  return true;
}

Result<std::string> Connection::readBody(std::size_t limit) {
  std::optional<BodyParser> body;
  auto opened = openBody(body, limit);
  if (!opened.ok()) return opened.status();
  if (!*opened) return std::string();
  POS_RETURN_IF_ERROR(readBodyInto(*body));
  ex_.closeAfter = false;
  return std::move(body->get().body());
}

Status Connection::readBodyArriving(std::size_t limit, const Request::BodyUse& use) {
  std::optional<BodyParser> parser;
  auto opened = openBody(parser, limit);
  if (!opened.ok()) return opened.status();
  if (!*opened) {
    std::string none;
    use(none, [] { return false; });
    return Status();
  }
  BodyParser& body = *parser;
  // Room for the rest of a body of known length, or for the most a chunked
  // one may hold, is set aside before the bytes come: they never move.
  std::string& text = body.get().body();
  text.reserve(text.size() + body.content_length().value_or(limit));
  // The room is filled from its start as the bytes come.
  platform::preferLargePages(text.data(), text.capacity());
  const char* const start = text.data();
  Status read;
  Clock::time_point handedOver = Clock::now();
  const std::function<bool()> more = [&] {
    if (!read.ok() || body.is_done()) return false;
    // The request's deadline bounds the client, as when the body is read
    // whole: the time `use` takes between reads does not count against it.
    ex_.readDeadline += Clock::now() - handedOver;
    const std::size_t had = text.size();
    read = readBodyInto(body, had);
    handedOver = Clock::now();
    // Never so while the parser keeps within the room set aside.
    if (read.ok() && text.data() != start) read = errorStatus("request body moved");
    return read.ok() && text.size() > had;
  };
  use(text, more);
  // Whatever the use made of it, the body is read to its end (an answer
  // before that could cost the client its own), and what is left is dropped.
  ex_.readDeadline += Clock::now() - handedOver;
  while (read.ok() && !body.is_done()) {
    text.clear();
    read = readBodyInto(body, 0);
  }
  POS_RETURN_IF_ERROR(read);
  ex_.closeAfter = false;
  return Status();
}

Status Connection::readBodyInto(BodyParser& body, std::size_t until) {
  // Boost 1.74's parser asserts when it takes up a last chunk it has begun
  // ("0\r\n", left in the buffer) again with fewer than 5 bytes in hand. A
  // chunked body never ends in fewer (the last chunk alone is "0\r\n\r\n"),
  // so bytes the parser has left unused go back to it only once there are 5.
  constexpr std::size_t kLastChunkBytes = 5;
  bool stalled = false;
  while (!body.is_done() && body.get().body().size() <= until) {
    if (buf_.size() >= (stalled ? kLastChunkBytes : 1)) {
      boost::system::error_code ec;
      const std::size_t used = body.put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == bhttp::error::body_limit) return errorStatus("request body too large");
      if (ec && ec != bhttp::error::need_more) return errorStatus("malformed request body");
      if (body.is_done()) break;
      if (used > 0 && !ec) continue;
      stalled = buf_.size() > 0;
    }
    // A large body is read in large pieces: each read and each wait costs
    // the same whatever it brings, and a body of many MiB in pieces of
    // 16 KiB costs more in those calls than in its bytes. Beyond 16 KiB, a
    // read never takes room for more than the body still lacks.
    const std::size_t lacking = body.content_length_remaining().value_or(kReadBytes);
    const Read r =
        readMore(ex_.readDeadline, nullptr, std::clamp(lacking, kReadBytes, kBodyReadBytes));
    if (r == Read::kTimeout) return errorStatus("reading request body: i/o timeout");
    if (r != Read::kData) return errorStatus("reading request body: connection closed");
  }
  return Status();
}

// ---- Request / ResponseWriter -------------------------------------------------

std::string Request::queryValue(std::string_view name) const {
  std::string_view q = head_.rawQuery;
  std::string key, value;
  while (!q.empty()) {
    const auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    const auto eq = part.find('=');
    if (!percentDecode(part.substr(0, eq), true, key) || key != name) continue;
    if (!percentDecode(eq == std::string_view::npos ? "" : part.substr(eq + 1), true, value)) {
      continue;
    }
    return value;
  }
  return std::string();
}

std::string_view Request::header(std::string_view name) const {
  for (const auto& [k, v] : head_.headers) {
    if (equalsIgnoreAsciiCase(k, name)) return v;
  }
  return {};
}

Result<std::string> Request::readBody(std::size_t limit) {
  if (!preloaded_) return conn_.readBody(limit);
  Result<std::string> body = std::move(*preloaded_);
  preloaded_.reset();
  if (body.ok() && body->size() > limit) {
    conn_.ex_.closeAfter = true;
    return errorStatus("request body too large");
  }
  return body;
}

Status Request::readBodyArriving(std::size_t limit, const BodyUse& use) {
  if (!preloaded_) return conn_.readBodyArriving(limit, use);
  Result<std::string> body = readBody(limit);
  if (!body.ok()) return body.status();
  use(*body, [] { return false; });
  return Status();
}

Status Request::preloadBody(std::size_t limit) {
  preloaded_ = conn_.readBody(limit);
  return preloaded_->ok() ? Status() : preloaded_->status();
}

bool Request::waitHangup(Clock::time_point until, const platform::Wake* wake) {
  return conn_.waitHangup(until, wake);
}

void Request::trustConnection() { conn_.trust(); }

void ResponseWriter::closeConnection() { conn_.ex_.closeAfter = true; }

ResponseWriter::ResponseWriter(Connection& c) : conn_(c), headers_(std::move(c.spareHeaders_)) {
  headers_.reserve(kUsualHeaders);
}

ResponseWriter::~ResponseWriter() {
  headers_.clear();
  conn_.spareHeaders_ = std::move(headers_);
}

namespace {

// A copy of `name` and `value` side by side in one block, and views of them.
std::unique_ptr<char[]> copyField(std::string_view& name, std::string_view& value) {
  auto own = std::make_unique_for_overwrite<char[]>(name.size() + value.size());
  char* at = std::copy(name.begin(), name.end(), own.get());
  std::copy(value.begin(), value.end(), at);
  name = std::string_view(own.get(), name.size());
  value = std::string_view(at, value.size());
  return own;
}

}  // namespace

void ResponseWriter::set(std::string_view name, std::string_view value, bool lasting) {
  for (Field& field : headers_) {
    if (!equalsIgnoreAsciiCase(field.name, name)) continue;
    // The field keeps the name as first spelled.
    if (lasting) {
      field.value = value;
    } else {
      field.own = copyField(field.name, value);
      field.value = value;
    }
    return;
  }
  std::unique_ptr<char[]> own;
  if (!lasting) own = copyField(name, value);
  headers_.push_back({name, value, std::move(own)});
}

void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
  set(name, value, false);
}

void ResponseWriter::setStaticHeader(std::string_view name, std::string_view value) {
  set(name, value, true);
}

void ResponseWriter::removeHeader(std::string_view name) {
  headers_.erase(
      std::remove_if(headers_.begin(), headers_.end(),
                     [&](const Field& field) { return equalsIgnoreAsciiCase(field.name, name); }),
      headers_.end());
}

std::string ResponseWriter::header(std::string_view name) const {
  for (const Field& field : headers_) {
    if (equalsIgnoreAsciiCase(field.name, name)) return std::string(field.value);
  }
  return std::string();
}

void ResponseWriter::writeHeader(int status) {
  if (!committed_) status_ = status;
}

void ResponseWriter::setWriteDeadline(Clock::time_point deadline) {
  conn_.ex_.writeDeadline = deadline;
}

bool ResponseWriter::hasLength() const {
  for (const auto& field : headers_) {
    if (!field.value.empty() && equalsIgnoreAsciiCase(field.name, "Content-Length")) {
      return true;
    }
  }
  return false;
}

std::string_view ResponseWriter::headText(bool chunked) {
  committed_ = true;
  chunked_ = chunked;
  // Built in one piece of the size it will have, in the connection's text,
  // whose room is made once.
  constexpr std::string_view kLengthName = "Content-Length: ";
  constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n";
  constexpr std::string_view kClose = "Connection: close\r\n";
  const std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status_));
  char number[24];
  const auto numberText = [&number](std::size_t n) {
    return std::string_view(
        number,
        static_cast<std::size_t>(std::to_chars(number, number + sizeof number, n).ptr - number));
  };
  const bool addLength = !chunked && !hasLength();
  const std::string_view length = addLength ? numberText(headOnly_ ? 0 : buffer_.size()) : "";
  const bool close = conn_.ex_.closeAfter || conn_.server_.stopping_;
  std::size_t size = 9 + 4 + reason.size() + 2 + 2;  // "HTTP/1.1 200 " reason CRLF ... CRLF
  for (const auto& field : headers_) size += field.name.size() + field.value.size() + 4;
  size += chunked ? kChunked.size() : 0;
  size += addLength ? kLengthName.size() + length.size() + 2 : 0;
  size += close ? kClose.size() : 0;
  std::string& head = conn_.headText_;
  head.clear();
  head.reserve(size);
  head.append("HTTP/1.1 ").append(std::to_string(status_)).append(" ");
  head.append(reason).append("\r\n");
  for (const auto& field : headers_) {
    const std::string_view name = field.name;
    if (chunked && equalsIgnoreAsciiCase(name, "Content-Length")) continue;
    head.append(name).append(": ").append(field.value).append("\r\n");
  }
  if (chunked) head.append(kChunked);
  if (addLength) head.append(kLengthName).append(length).append("\r\n");
  if (close) head.append(kClose);
  head.append("\r\n");
  return head;
}

Status ResponseWriter::sendHead(bool chunked) {
  const std::string_view head = headText(chunked);
  // The head and the body go out together, the body from where it lies.
  const std::string_view body = chunked || headOnly_ ? std::string_view() : buffer_;
  Status s = conn_.writeAll({head, body});
  if (!chunked) buffer_.clear();
  return s;
}

Status ResponseWriter::write(std::string_view bytes) {
  if (failed_ || completed_) return errorStatus("connection closed");
  if (headOnly_) return Status();
  if (buffer_.size() + bytes.size() < kWriteBuffer) {
    buffer_.append(bytes);
    return Status();
  }
  return sendBuffered(bytes);
}

Status ResponseWriter::flush() { return sendBuffered({}); }

Status ResponseWriter::sendBuffered(std::string_view more) {
  if (failed_) return errorStatus("connection closed");
  const bool fixedLength = hasLength();
  // The head and the first block go out in one write.
  const std::string_view head =
      committed_ ? std::string_view() : headText(!fixedLength && !headOnly_);
  std::string_view buffered = buffer_;
  if (headOnly_) buffered = more = {};
  // The body bytes go out from where they lie: a large answer written in
  // slices is never copied into the buffer on its way.
  char size[32] = "";
  std::string_view end;
  const std::size_t body = buffered.size() + more.size();
  if (chunked_ && body > 0) {
    std::snprintf(size, sizeof size, "%zx\r\n", body);
    end = "\r\n";
  }
  Status s = conn_.writeAll({head, size, buffered, more, end});
  buffer_.clear();
  if (!s.ok()) failed_ = true;
  return s;
}

Status ResponseWriter::complete() {
  if (completed_) return failed_ ? errorStatus("connection closed") : Status();
  completed_ = true;
  if (failed_) return errorStatus("connection closed");
  if (!committed_) {
    Status s = sendHead(false);
    if (!s.ok()) failed_ = true;
    return s;
  }
  Status s = flush();
  if (s.ok() && chunked_) s = conn_.writeAll("0\r\n\r\n");
  if (!s.ok()) failed_ = true;
  return s;
}

void ResponseWriter::abandon() {
  buffer_.clear();
  failed_ = true;
}

void plainText(ResponseWriter& w, int status, std::string_view text) {
  w.removeHeader("Content-Length");
  w.setStaticHeader("Content-Type", "text/plain; charset=utf-8");
  w.setStaticHeader("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(std::string(text) + "\n");
}

void setSecurityHeaders(ResponseWriter& w) {
  // Constant texts, referred to where they lie: no answer copies them.
  static constexpr std::pair<std::string_view, std::string_view> kSecurityHeaders[] = {
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
       "connect-src 'self'; img-src 'self' data: blob:; base-uri 'none'; "
       "frame-ancestors 'none'; form-action 'none'"},
  };
  // On an answer without headers yet (every answer of the server's), none
  // is there to be replaced.
  const bool fresh = w.headers_.empty();
  for (const auto& [name, value] : kSecurityHeaders) {
    if (fresh) {
      w.headers_.push_back({name, value, nullptr});
    } else {
      w.setStaticHeader(name, value);
    }
  }
}

// ---- Connection loop -----------------------------------------------------------

void Connection::run() {
  boost::system::error_code ec;
  sock_.non_blocking(true, ec);
  sock_.set_option(tcp::no_delay(true), ec);
  const auto& cfg = settings();
  // The first request has the header time from the moment of connecting;
  // a connection that never sends one is closed sooner when untrusted.
  const auto connected = Clock::now();
  auto idleDeadline = connected + std::min(cfg.readHeaderTimeout, cfg.untrustedIdleTimeout);
  for (bool first = true;; first = false) {
    if (!waitForRequest(idleDeadline)) break;
    if (!exchange(first ? connected : Clock::now())) break;
    const auto idle =
        trusted() ? cfg.idleTimeout : std::min(cfg.idleTimeout, cfg.untrustedIdleTimeout);
    idleDeadline = Clock::now() + idle;
  }
  sock_.shutdown(tcp::socket::shutdown_send, ec);
}

// Blocks until the first bytes of a request are in hand: false when the
// deadline passes, the client goes, the server stops or evicts this
// connection first.
bool Connection::waitForRequest(Clock::time_point deadline) {
  if (!enter(Phase::kIdle)) return false;
  while (buf_.size() == 0) {
    if (readMore(deadline, server_.stopWake()) != Read::kData) return false;
  }
  return enter(Phase::kHead);
}

// One request that began at `start`, from its head to the end of its
// answer; true when the connection goes on to the next request.
bool Connection::exchange(Clock::time_point start) {
  const auto& cfg = settings();
  ex_ = Exchange{};
  HeadParse parsed = readHead(start + std::min(cfg.readHeaderTimeout, cfg.readTimeout));
  switch (parsed.outcome) {
    case HeadParse::Outcome::kNeedMore:  // time-out or hang-up
      return false;
    case HeadParse::Outcome::kRefused:
      ex_.writeDeadline = Clock::now() + cfg.writeTimeout;
      refuse(parsed.status);
      return false;
    case HeadParse::Outcome::kDone:
      break;
  }
  ex_.readDeadline = start + cfg.readTimeout;
  return serve(std::move(parsed.head));
}

HeadParse Connection::readHead(Clock::time_point deadline) {
  const std::size_t limit = settings().maxHeaderBytes;
  std::size_t scanned = 0;  // bytes already searched for the head's end
  for (;;) {
    const std::string_view data(static_cast<const char*>(buf_.data().data()), buf_.size());
    // Parsed only once the head is complete (or too long), so a client that
    // sends its head byte by byte costs one search per byte, not one parse.
    const bool complete = data.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0) != data.npos;
    if (complete || data.size() > limit) {
      HeadParse parsed = parseRequestHead(data, limit, head_.emplace());
      if (parsed.outcome == HeadParse::Outcome::kDone) buf_.consume(parsed.head.size);
      if (parsed.outcome != HeadParse::Outcome::kNeedMore) return parsed;
    }
    scanned = data.size();
    if (readMore(deadline) != Read::kData) return HeadParse{};
  }
}

// Builds the request and its answer around `head` and runs the handler.
bool Connection::serve(RequestHead head) {
  if (!enter(Phase::kBusy)) return false;
  ex_.writeDeadline = Clock::now() + settings().writeTimeout;
  ex_.closeAfter = !head.keepAlive;
  ex_.hasBody = head.chunked || head.contentLength > 0;
  ex_.expectContinue = head.expectContinue;
  Request req(*this, std::move(head));
  ResponseWriter w(*this);
  w.headOnly_ = req.method() == "HEAD";
  setSecurityHeaders(w);
  server_.handler_(w, req);
  return finish(w);
}

// Ends the answer; true when the connection stays open for another request.
bool Connection::finish(ResponseWriter& w) {
  // An unread body still stands between this request and the next.
  if (ex_.hasBody && !ex_.bodyRead) ex_.closeAfter = true;
  if (!w.complete().ok() || broken_) return false;
  return !ex_.closeAfter && !server_.stopping_;
}

void Connection::refuse(int status) {
  ex_.closeAfter = true;
  ResponseWriter w(*this);
  setSecurityHeaders(w);
  plainText(w, status, std::to_string(status) + " " + reasonPhrase(status));
  (void)w.complete();
}

void Connection::refuseAtCapacity() {
  boost::system::error_code ec;
  sock_.non_blocking(true, ec);
  ex_.writeDeadline = Clock::now() + kRefusalWriteTime;
  refuse(503);
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  sock_.close(ec);
}

// ---- Listener / Server ---------------------------------------------------------

struct Listener::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

Listener::Listener() : impl_(std::make_unique<Impl>()) {}
Listener::~Listener() { close(); }

Result<std::unique_ptr<Listener>> Listener::listen(const std::string& address, uint16_t port) {
  std::unique_ptr<Listener> l(new Listener());
  boost::system::error_code ec;
  const std::string where = "listen tcp " + address + ":" + std::to_string(port) + ": ";
  const auto addr = asio::ip::make_address_v4(address, ec);
  if (ec) return errorStatus(where + ec.message());
  auto& a = l->impl_->acceptor;
  a.open(tcp::v4(), ec);
  if (ec) return errorStatus(where + "socket: " + ec.message());
  platform::prepareListenSocket(a.native_handle());
  a.bind(tcp::endpoint(addr, port), ec);
  if (ec) return errorStatus(where + "bind: " + ec.message());
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errorStatus(where + "listen: " + ec.message());
  a.non_blocking(true, ec);
  if (ec) return errorStatus(where + ec.message());
  return l;
}

uint16_t Listener::port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void Listener::close() {
  boost::system::error_code ec;
  if (impl_ && impl_->acceptor.is_open()) impl_->acceptor.close(ec);
}

Server::Server(ServerSettings settings, Handler handler)
    : settings_(settings), handler_(std::move(handler)), stop_(platform::Wake::create()) {}

Server::~Server() { shutdown(); }

const platform::Wake* Server::stopWake() const { return stop_.ok() ? stop_->get() : nullptr; }

std::size_t Server::openConnections() const {
  platform::MutexLock lock(&mu_);
  return live_.size();
}

std::size_t Server::idleConnections() const {
  platform::MutexLock lock(&mu_);
  std::size_t n = 0;
  for (const Connection* c : live_) {
    c->server_.mu_.assertHeld();  // the server is this one
    if (!c->evicted_ && c->phase_ == Connection::Phase::kIdle) ++n;
  }
  return n;
}

// Whom to close so that a newcomer gets a place, in this order: the
// untrusted connection that has waited longest for a request; the untrusted
// request head stalled longest; an untrusted connection that connected only
// a moment ago (its request is most likely on its way); the trusted
// connection idle the longest. Running requests, streams among them, are
// never chosen.
Connection* Server::victimLocked() {
  const auto now = Clock::now();
  Connection* best[4] = {nullptr, nullptr, nullptr, nullptr};
  Clock::time_point since[4];
  for (Connection* c : live_) {
    c->server_.mu_.assertHeld();  // the server is this one
    if (c->evicted_ || c->phase_ == Connection::Phase::kBusy) continue;
    const bool idle = c->phase_ == Connection::Phase::kIdle;
    int rank = 0;
    if (c->trusted_) {
      if (!idle) continue;
      rank = 3;
    } else if (!idle) {
      rank = 1;
    } else if (now - c->since_ < settings_.justConnected) {
      rank = 2;
    }
    if (!best[rank] || c->since_ < since[rank]) {
      best[rank] = c;
      since[rank] = c->since_;
    }
  }
  for (Connection* c : best) {
    if (c) return c;
  }
  return nullptr;
}

void Server::admit(std::unique_ptr<Connection> c) {
  bool full = false;
  {
    platform::MutexLock lock(&mu_);
    std::size_t open = 0;
    for (const Connection* x : live_) {
      x->server_.mu_.assertHeld();  // the server is this one
      if (!x->evicted_) ++open;
    }
    if (open >= settings_.maxConnections) {
      Connection* victim = victimLocked();
      if (!victim) {
        full = true;
      } else {
        // Its thread wakes at once, finds itself evicted and ends; the
        // socket stays valid until then, since closing it also takes mu_.
        victim->server_.mu_.assertHeld();
        victim->evicted_ = true;
        boost::system::error_code ec;
        victim->sock_.shutdown(tcp::socket::shutdown_both, ec);
      }
    }
    if (!full) live_.push_back(c.get());
  }
  if (full) return c->refuseAtCapacity();
  std::thread([this, conn = c.release()] {
    conn->run();
    connectionEnded(conn);
  }).detach();
}

void Server::connectionEnded(Connection* c) {
  std::unique_ptr<Connection> owned(c);
  platform::MutexLock lock(&mu_);
  boost::system::error_code ec;
  c->sock_.close(ec);
  live_.erase(std::find(live_.begin(), live_.end(), c));
  cv_.signalAll();
}

// Accepts until the stop wake is set. A listener that stays readable
// without a connection to accept (the system is out of descriptors or
// memory) is retried after a short pause rather than spun on.
Status Server::serve(Listener& listener) {
  if (!stop_.ok()) {
    listener.close();
    return stop_.status();
  }
  {
    platform::MutexLock lock(&mu_);
    serving_ = true;
  }
  auto& acceptor = listener.impl_->acceptor;
  Status result;
  while (!stopping_) {
    const auto r =
        platform::waitSocket(acceptor.native_handle(), false, Clock::time_point::max(), stopWake());
    if (r == platform::Ready::kWoken) break;
    boost::system::error_code ec;
    tcp::socket sock(listener.impl_->io);
    acceptor.accept(sock, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again ||
        ec == asio::error::connection_aborted || ec == asio::error::interrupted) {
      continue;
    }
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory) {
      (void)stopWake()->waitUntil(Clock::now() + std::chrono::milliseconds(10));
      continue;
    }
    if (ec) {
      if (stopping_) break;
      result = errorStatus("accept: " + ec.message());
      break;
    }
    admit(std::make_unique<Connection>(*this, std::move(sock)));
  }
  listener.close();
  {
    platform::MutexLock lock(&mu_);
    serving_ = false;
    cv_.signalAll();
  }
  return result;
}

void Server::shutdown() {
  stopping_ = true;
  if (stop_.ok()) (*stop_)->set();
  platform::MutexLock lock(&mu_);
  while (serving_ || !live_.empty()) cv_.wait();
}

}  // namespace pos::http
