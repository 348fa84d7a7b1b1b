#include "http/server.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <limits>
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
constexpr std::size_t kWriteBuffer = 64 * 1024;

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

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `s`; with `plusIsSpace` a "+" reads as a space (query form).
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// ---- Connection -------------------------------------------------------------

class Connection {
 public:
  Connection(Server& server, tcp::socket socket) : server_(server), sock_(std::move(socket)) {}

  void run();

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
  std::optional<bhttp::request_parser<bhttp::empty_body>> head_;
  Clock::time_point readDeadline_{};
  Clock::time_point writeDeadline_{};
  bool closeAfter_ = false;
  bool hasBody_ = false;
  bool bodyRead_ = false;
  bool expectContinue_ = false;
  bool pendingData_ = false;  // the client sent more than we have read
  bool broken_ = false;
};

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
    const std::size_t n = sock_.read_some(buf_.prepare(16 * 1024), ec);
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
  const auto length = head_->content_length();
  if (length && *length > limit) {
    closeAfter_ = true;
    return errorStatus("request body too large");
  }
  if (expectContinue_) {
    expectContinue_ = false;
    const std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
    if (auto s = writeAll(cont); !s.ok()) {
      closeAfter_ = true;
      return s;
    }
  }
  bhttp::request_parser<bhttp::string_body> body(std::move(*head_));
  head_.reset();
  body.body_limit(limit);
  body.eager(true);
  // The body parser takes over the request; the connection closes unless it
  // reads the body through to its end.
  closeAfter_ = true;
  // Boost 1.74's parser asserts when it takes up a last chunk it has begun
  // ("0\r\n", left in the buffer) again with fewer than 5 bytes in hand. A
  // chunked body never ends in fewer (the last chunk alone is "0\r\n\r\n"),
  // so bytes the parser has left unused go back to it only once there are 5.
  constexpr std::size_t kLastChunkBytes = 5;
  bool stalled = false;
  while (!body.is_done()) {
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
    const Read r = readMore(readDeadline_);
    if (r == Read::kTimeout) return errorStatus("reading request body: i/o timeout");
    if (r == Read::kClosed) return errorStatus("reading request body: connection closed");
  }
  closeAfter_ = false;
  return std::move(body.get().body());
}

// ---- Request / ResponseWriter -------------------------------------------------

std::string Request::queryValue(std::string_view name) const {
  std::string_view q = rawQuery_;
  while (!q.empty()) {
    const auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    const auto eq = part.find('=');
    auto key = unescape(part.substr(0, eq), true);
    if (!key || *key != name) continue;
    auto value = unescape(eq == std::string_view::npos ? "" : part.substr(eq + 1), true);
    if (!value) continue;
    return *value;
  }
  return std::string();
}

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (equalsIgnoreAsciiCase(k, name)) return v;
  }
  return std::string();
}

Result<std::string> Request::readBody(std::size_t limit) { return conn_.readBody(limit); }

bool Request::waitHangup(int ms) { return conn_.waitHangup(ms); }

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
    head += k + ": " + v + "\r\n";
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

// ---- Connection loop -----------------------------------------------------------

namespace {

// Splits the request target into host (absolute form only), path and query.
bool splitTarget(std::string_view target, std::string& host, std::string& path,
                 std::string& query) {
  std::string_view rest = target;
  const auto schemeEnd = rest.find("://");
  if (!rest.empty() && rest[0] != '/' && schemeEnd != std::string_view::npos) {
    const std::string_view scheme = rest.substr(0, schemeEnd);
    if (!equalsIgnoreAsciiCase(scheme, "http") && !equalsIgnoreAsciiCase(scheme, "https"))
      return false;
    rest.remove_prefix(schemeEnd + 3);
    const auto end = rest.find_first_of("/?");
    host = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  } else if (rest != "*" && (rest.empty() || rest[0] != '/')) {
    return false;
  }
  const auto q = rest.find('?');
  auto decoded = unescape(rest.substr(0, q), false);
  if (!decoded) return false;
  path = std::move(*decoded);
  query = q == std::string_view::npos ? "" : std::string(rest.substr(q + 1));
  return true;
}

}  // namespace

void Connection::run() {
  boost::system::error_code ec;
  sock_.non_blocking(true, ec);
  sock_.set_option(tcp::no_delay(true), ec);
  const auto& cfg = settings();
  bool first = true;
  auto start = Clock::now();
  for (;;) {
    // Wait for the first byte of the next request; an idle connection is
    // closed at shutdown or when its idle time runs out.
    const auto idleDeadline =
        first ? start + cfg.readHeaderTimeout : Clock::now() + cfg.idleTimeout;
    while (buf_.size() == 0) {
      if (server_.stopping_) return;
      const auto now = Clock::now();
      if (now >= idleDeadline) return;
      const auto slice = std::min(idleDeadline, now + std::chrono::milliseconds(kSliceMs));
      if (readMore(slice) == Read::kClosed) return;
    }
    if (!first) start = Clock::now();
    first = false;
    const auto headerDeadline = std::min(start + cfg.readHeaderTimeout, start + cfg.readTimeout);
    readDeadline_ = start + cfg.readTimeout;

    head_.emplace();
    head_->header_limit(static_cast<std::uint32_t>(cfg.maxHeaderBytes));
    head_->body_limit(std::numeric_limits<std::uint64_t>::max());
    int refuse = 0;
    while (!head_->is_header_done()) {
      if (buf_.size() > 0) {
        ec = {};
        const std::size_t used = head_->put(buf_.data(), ec);
        buf_.consume(used);
        if (ec == bhttp::error::header_limit) {
          refuse = 431;
          break;
        }
        if (ec && ec != bhttp::error::need_more) {
          refuse = 400;
          break;
        }
        if (head_->is_header_done()) break;
        if (used > 0 && !ec) continue;
      }
      if (readMore(headerDeadline) != Read::kData) return;  // time-out or hang-up: just close
    }

    Request req(*this);
    ResponseWriter w(*this);
    writeDeadline_ = Clock::now() + cfg.writeTimeout;
    closeAfter_ = false;
    bodyRead_ = false;
    pendingData_ = false;
    if (!refuse) {
      const auto& msg = head_->get();
      req.method_ = std::string(msg.method_string());
      req.target_ = std::string(msg.target());
      int hosts = 0;
      for (const auto& f : msg) {
        req.headers_.emplace_back(std::string(f.name_string()), std::string(f.value()));
        if (equalsIgnoreAsciiCase(f.name_string(), "Host")) ++hosts;
      }
      std::string absHost;
      if (!splitTarget(req.target_, absHost, req.path_, req.rawQuery_)) {
        refuse = 400;
      } else if (hosts > 1 || (hosts == 0 && msg.version() >= 11 && absHost.empty())) {
        refuse = 400;
      } else {
        req.host_ = absHost.empty() ? req.header("Host") : absHost;
      }
      hasBody_ = head_->chunked() || (head_->content_length() && *head_->content_length() > 0);
      expectContinue_ = equalsIgnoreAsciiCase(req.header("Expect"), "100-continue");
      w.headOnly_ = req.method_ == "HEAD";
      if (!head_->keep_alive()) closeAfter_ = true;
    }
    if (refuse) {
      closeAfter_ = true;
      plainText(w, refuse,
                refuse == 431 ? "431 Request Header Fields Too Large" : "400 Bad Request");
      (void)w.complete();
      break;
    }

    server_.handler_(w, req);

    if (hasBody_ && !bodyRead_) closeAfter_ = true;
    if (!w.complete().ok() || broken_) break;
    if (closeAfter_ || server_.stopping_) break;
  }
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
    : settings_(settings), handler_(std::move(handler)) {}

Server::~Server() { shutdown(); }

std::size_t Server::openConnections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

void Server::connectionEnded() {
  std::lock_guard lock(mu_);
  --connections_;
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
    {
      std::lock_guard lock(mu_);
      if (connections_ >= settings_.maxConnections) {
        sock.close(ec);
        continue;
      }
      ++connections_;
    }
    std::thread([this, s = std::move(sock)]() mutable {
      {
        Connection c(*this, std::move(s));
        c.run();
      }
      connectionEnded();
    }).detach();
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
  cv_.wait(lock, [this] { return !serving_ && connections_ == 0; });
}

}  // namespace pos::http
