#include "http/server.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <thread>

#include "base/text.h"
#include "platform/platform.h"

namespace pos::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr int kSliceMs = 50;  // longest single wait, so shutdown is noticed promptly
constexpr std::size_t kWriteBuffer = std::size_t{64} * 1024;

const char* reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

// ---- Connection -------------------------------------------------------------

class Connection {
 public:
  Connection(Server& server, tcp::socket socket) : server_(server), sock_(std::move(socket)) {}

  void run();
  // Answers a newcomer that found every place taken, then closes it.
  void refuseAtCapacity();

  // Where a connection stands, for the choice of whom to close at the cap.
  enum class Phase { kIdle, kHead, kBusy };
  // Moves to `phase`; false when the server has closed this connection to
  // make room, which the request must then not run after.
  bool enter(Phase phase);
  void trust();
  bool trusted();

  enum class Read { kData, kTimeout, kClosed };
  // Reads more bytes into buf_, waiting at most until `deadline`.
  Read readMore(Clock::time_point deadline);
  Status writeAll(std::string_view data);
  bool waitHangup(int ms);
  Result<std::string> readBody(std::size_t limit);

  const ServerSettings& settings() const { return server_.settings_; }

  Server& server_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
  std::string headBytes_;  // the current request's head, for its body parser
  Clock::time_point readDeadline_{};
  Clock::time_point writeDeadline_{};
  bool closeAfter_ = false;
  bool hasBody_ = false;
  bool bodyRead_ = false;
  bool expectContinue_ = false;
  bool pendingData_ = false;  // the client sent more than we have read
  bool broken_ = false;

  // Guarded by the server's mu_:
  Phase phase_ = Phase::kIdle;
  Clock::time_point since_ = Clock::now();
  bool trusted_ = false;
  bool evicted_ = false;

 private:
  bool waitForRequest(Clock::time_point deadline);
  HeadParse readHead(Clock::time_point deadline);
  void refuse(int status);
  bool serve(RequestHead head);
};

bool Connection::enter(Phase phase) {
  std::lock_guard lock(server_.mu_);
  if (evicted_) return false;
  phase_ = phase;
  since_ = Clock::now();
  return true;
}

void Connection::trust() {
  std::lock_guard lock(server_.mu_);
  trusted_ = true;
}

bool Connection::trusted() {
  std::lock_guard lock(server_.mu_);
  return trusted_;
}

Connection::Read Connection::readMore(Clock::time_point deadline) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return Read::kTimeout;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    const int wait = static_cast<int>(std::min<long long>(left.count() + 1, kSliceMs));
    const auto ready = platform::waitSocket(sock_.native_handle(), false, wait);
    if (ready == platform::Ready::kTimeout) continue;
    if (ready == platform::Ready::kError) return Read::kClosed;
    boost::system::error_code ec;
    const std::size_t n = sock_.read_some(buf_.prepare(std::size_t{16} * 1024), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) return Read::kClosed;
    buf_.commit(n);
    return Read::kData;
  }
}

Status Connection::writeAll(std::string_view data) {
  while (!data.empty()) {
    if (broken_) return errorStatus("connection closed");
    const auto now = Clock::now();
    if (now >= writeDeadline_) {
      broken_ = true;
      return errorStatus("i/o timeout");
    }
    boost::system::error_code ec;
    const std::size_t n = sock_.write_some(asio::buffer(data.data(), data.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(writeDeadline_ - now);
      const auto r =
          platform::waitSocket(sock_.native_handle(), true,
                               static_cast<int>(std::min<long long>(left.count() + 1, kSliceMs)));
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
    data.remove_prefix(n);
  }
  return Status();
}

bool Connection::waitHangup(int ms) {
  if (broken_) return true;
  if (pendingData_) {
    // The client pipelined data we do not read now; a hang-up cannot be seen
    // behind it, so just let the time pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return false;
  }
  const auto r = platform::waitSocket(sock_.native_handle(), false, ms);
  if (r == platform::Ready::kTimeout) return false;
  if (r != platform::Ready::kReady) return broken_ = true;
  char byte = 0;
  boost::system::error_code ec;
  const std::size_t n = sock_.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
  if (ec || n == 0) return broken_ = true;
  pendingData_ = true;
  return false;
}

Result<std::string> Connection::readBody(std::size_t limit) {
  if (bodyRead_) return errorStatus("request body already read");
  bodyRead_ = true;
  if (!hasBody_) return std::string();
  bhttp::request_parser<bhttp::string_body> body;
  body.header_limit(static_cast<std::uint32_t>(settings().maxHeaderBytes));
  body.body_limit(limit);
  body.eager(true);
  // The body parser reads the head again (already checked) and takes over
  // the framing it describes; the connection closes unless it reads the body
  // through to its end.
  closeAfter_ = true;
  boost::system::error_code ec;
  body.put(asio::buffer(headBytes_), ec);
  if (ec == bhttp::error::body_limit) return errorStatus("request body too large");
  if (ec && ec != bhttp::error::need_more) return errorStatus("malformed request body");
  if (expectContinue_) {
    expectContinue_ = false;
    const std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
    if (auto s = writeAll(cont); !s.ok()) return s;
  }
  // Boost 1.74's parser asserts when it takes up a last chunk it has begun
  // ("0\r\n", left in the buffer) again with fewer than 5 bytes in hand. A
  // chunked body never ends in fewer (the last chunk alone is "0\r\n\r\n"),
  // so bytes the parser has left unused go back to it only once there are 5.
  constexpr std::size_t kLastChunkBytes = 5;
  bool stalled = false;
  while (!body.is_done()) {
    if (buf_.size() >= (stalled ? kLastChunkBytes : 1)) {
      ec = {};
      const std::size_t used = body.put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == bhttp::error::body_limit) return errorStatus("request body too large");
      if (ec && ec != bhttp::error::need_more) return errorStatus("malformed request body");
      if (body.is_done()) break;
      if (used > 0 && !ec) continue;
      stalled = buf_.size() > 0;
    }
    const Read r = readMore(readDeadline_);
    if (r == Read::kTimeout) return errorStatus("reading request body: i/o timeout");
    if (r == Read::kClosed) return errorStatus("reading request body: connection closed");
  }
  closeAfter_ = false;
  return std::move(body.get().body());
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

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : head_.headers) {
    if (equalsIgnoreAsciiCase(k, name)) return v;
  }
  return std::string();
}

Result<std::string> Request::readBody(std::size_t limit) {
  if (!preloaded_) return conn_.readBody(limit);
  Result<std::string> body = std::move(*preloaded_);
  preloaded_.reset();
  if (body.ok() && body->size() > limit) {
    conn_.closeAfter_ = true;
    return errorStatus("request body too large");
  }
  return body;
}

Status Request::preloadBody(std::size_t limit) {
  preloaded_ = conn_.readBody(limit);
  return preloaded_->ok() ? Status() : preloaded_->status();
}

bool Request::waitHangup(int ms) { return conn_.waitHangup(ms); }

void Request::trustConnection() { conn_.trust(); }

void ResponseWriter::closeConnection() { conn_.closeAfter_ = true; }

void ResponseWriter::setHeader(std::string_view name, std::string value) {
  for (auto& [k, v] : headers_) {
    if (equalsIgnoreAsciiCase(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers_.emplace_back(std::string(name), std::move(value));
}

void ResponseWriter::removeHeader(std::string_view name) {
  headers_.erase(
      std::remove_if(headers_.begin(), headers_.end(),
                     [&](const auto& h) { return equalsIgnoreAsciiCase(h.first, name); }),
      headers_.end());
}

std::string ResponseWriter::header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (equalsIgnoreAsciiCase(k, name)) return v;
  }
  return std::string();
}

void ResponseWriter::writeHeader(int status) {
  if (!committed_) status_ = status;
}

void ResponseWriter::setWriteDeadline(Clock::time_point deadline) {
  conn_.writeDeadline_ = deadline;
}

std::string ResponseWriter::headText(bool chunked) {
  committed_ = true;
  chunked_ = chunked;
  std::string head = "HTTP/1.1 " + std::to_string(status_) + " " + reason(status_) + "\r\n";
  for (const auto& [k, v] : headers_) {
    if (chunked && equalsIgnoreAsciiCase(k, "Content-Length")) continue;
    head.append(k).append(": ").append(v).append("\r\n");
  }
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (header("Content-Length").empty()) {
    head += "Content-Length: " + std::to_string(headOnly_ ? 0 : buffer_.size()) + "\r\n";
  }
  if (conn_.closeAfter_ || conn_.server_.stopping_) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

Status ResponseWriter::sendHead(bool chunked) {
  std::string head = headText(chunked);
  if (!chunked && !headOnly_) {
    head += buffer_;
    buffer_.clear();
  }
  return conn_.writeAll(head);
}

Status ResponseWriter::write(std::string_view bytes) {
  if (failed_ || completed_) return errorStatus("connection closed");
  if (headOnly_) return Status();
  buffer_.append(bytes);
  const bool fixedLength = !header("Content-Length").empty();
  if (buffer_.size() < kWriteBuffer) return Status();
  if (!committed_ && fixedLength) {
    if (auto s = sendHead(false); !s.ok()) {
      failed_ = true;
      return s;
    }
    return Status();
  }
  return flush();
}

Status ResponseWriter::flush() {
  if (failed_) return errorStatus("connection closed");
  const bool fixedLength = !header("Content-Length").empty();
  // The head and the first block go out in one write.
  std::string out = committed_ ? std::string() : headText(!fixedLength && !headOnly_);
  if (!buffer_.empty() && !headOnly_) {
    if (chunked_) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", buffer_.size());
      out += size;
      out += buffer_;
      out += "\r\n";
    } else {
      out += buffer_;
    }
  }
  buffer_.clear();
  Status s = out.empty() ? Status() : conn_.writeAll(out);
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

void plainText(ResponseWriter& w, int status, std::string_view text) {
  w.removeHeader("Content-Length");
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(std::string(text) + "\n");
}

void setSecurityHeaders(ResponseWriter& w) {
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setHeader("Referrer-Policy", "no-referrer");
  w.setHeader("X-Frame-Options", "DENY");
  w.setHeader("Content-Security-Policy",
              "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
              "connect-src 'self'; img-src 'self' data: blob:; base-uri 'none'; "
              "frame-ancestors 'none'; form-action 'none'");
}

// ---- Connection loop -----------------------------------------------------------

void Connection::run() {
  boost::system::error_code ec;
  sock_.non_blocking(true, ec);
  sock_.set_option(tcp::no_delay(true), ec);
  const auto& cfg = settings();
  // The first request has the header time from the moment of connecting;
  // a connection that never sends one is closed sooner when untrusted.
  auto requestStart = Clock::now();
  auto idleDeadline = requestStart + std::min(cfg.readHeaderTimeout, cfg.untrustedIdleTimeout);
  for (bool first = true;; first = false) {
    if (!waitForRequest(idleDeadline)) break;
    if (!first) requestStart = Clock::now();
    const HeadParse parsed =
        readHead(requestStart + std::min(cfg.readHeaderTimeout, cfg.readTimeout));
    if (parsed.outcome == HeadParse::Outcome::kNeedMore) break;  // time-out or hang-up
    if (parsed.outcome == HeadParse::Outcome::kRefused) {
      writeDeadline_ = Clock::now() + cfg.writeTimeout;
      refuse(parsed.status);
      break;
    }
    readDeadline_ = requestStart + cfg.readTimeout;
    if (!serve(parsed.head)) break;
    const auto idle =
        trusted() ? cfg.idleTimeout : std::min(cfg.idleTimeout, cfg.untrustedIdleTimeout);
    idleDeadline = Clock::now() + idle;
  }
  sock_.shutdown(tcp::socket::shutdown_send, ec);
}

bool Connection::waitForRequest(Clock::time_point deadline) {
  if (!enter(Phase::kIdle)) return false;
  while (buf_.size() == 0) {
    if (server_.stopping_) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto slice = std::min(deadline, now + std::chrono::milliseconds(kSliceMs));
    if (readMore(slice) == Read::kClosed) return false;
  }
  return enter(Phase::kHead);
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
      HeadParse parsed = parseRequestHead(data, limit);
      if (parsed.outcome != HeadParse::Outcome::kNeedMore) {
        if (parsed.outcome == HeadParse::Outcome::kDone) {
          headBytes_.assign(data.substr(0, parsed.head.size));
          buf_.consume(parsed.head.size);
        }
        return parsed;
      }
    }
    scanned = data.size();
    if (readMore(deadline) != Read::kData) return HeadParse{};
  }
}

void Connection::refuse(int status) {
  closeAfter_ = true;
  ResponseWriter w(*this);
  setSecurityHeaders(w);
  plainText(w, status, std::to_string(status) + " " + reason(status));
  (void)w.complete();
}

void Connection::refuseAtCapacity() {
  boost::system::error_code ec;
  sock_.non_blocking(true, ec);
  // A new connection's send buffer is empty: the short answer goes out at
  // once, and the accept loop never waits on this client.
  writeDeadline_ = Clock::now() + std::chrono::milliseconds(kSliceMs);
  refuse(503);
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  sock_.close(ec);
}

bool Connection::serve(RequestHead head) {
  if (!enter(Phase::kBusy)) return false;
  writeDeadline_ = Clock::now() + settings().writeTimeout;
  closeAfter_ = !head.keepAlive;
  bodyRead_ = false;
  pendingData_ = false;
  hasBody_ = head.chunked || head.contentLength > 0;
  expectContinue_ = head.expectContinue;
  Request req(*this, std::move(head));
  ResponseWriter w(*this);
  w.headOnly_ = req.method() == "HEAD";
  setSecurityHeaders(w);

  server_.handler_(w, req);

  if (hasBody_ && !bodyRead_) closeAfter_ = true;
  if (!w.complete().ok() || broken_) return false;
  return !closeAfter_ && !server_.stopping_;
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
    : settings_(settings), handler_(std::move(handler)) {}

Server::~Server() { shutdown(); }

std::size_t Server::openConnections() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

std::size_t Server::idleConnections() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(live_.begin(), live_.end(), [](Connection* c) {
    return !c->evicted_ && c->phase_ == Connection::Phase::kIdle;
  }));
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
  for (Connection* c : live_) {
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
    if (!best[rank] || c->since_ < best[rank]->since_) best[rank] = c;
  }
  for (Connection* c : best) {
    if (c) return c;
  }
  return nullptr;
}

void Server::admit(std::unique_ptr<Connection> c) {
  bool full = false;
  {
    std::lock_guard lock(mu_);
    const auto open = static_cast<std::size_t>(std::count_if(
        live_.begin(), live_.end(), [](const Connection* x) { return !x->evicted_; }));
    if (open >= settings_.maxConnections) {
      Connection* victim = victimLocked();
      if (!victim) {
        full = true;
      } else {
        // Its thread wakes at once, finds itself evicted and ends; the
        // socket stays valid until then, since closing it also takes mu_.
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
  std::lock_guard lock(mu_);
  boost::system::error_code ec;
  c->sock_.close(ec);
  live_.erase(std::find(live_.begin(), live_.end(), c));
  cv_.notify_all();
}

Status Server::serve(Listener& listener) {
  {
    std::lock_guard lock(mu_);
    serving_ = true;
  }
  auto& acceptor = listener.impl_->acceptor;
  Status result;
  while (!stopping_) {
    const auto r = platform::waitSocket(acceptor.native_handle(), false, 100);
    if (r == platform::Ready::kTimeout) continue;
    boost::system::error_code ec;
    tcp::socket sock(listener.impl_->io);
    acceptor.accept(sock, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again ||
        ec == asio::error::connection_aborted || ec == asio::error::interrupted) {
      continue;
    }
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
    std::lock_guard lock(mu_);
    serving_ = false;
    cv_.notify_all();
  }
  return result;
}

void Server::shutdown() {
  stopping_ = true;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !serving_ && live_.empty(); });
}

}  // namespace pos::http
