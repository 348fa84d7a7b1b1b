#include <sys/socket.h>
#include <sys/time.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "base/text.h"
#include "http/address.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace pos::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    auto p = std::filesystem::temp_directory_path() / ("pos-test-" + std::to_string(rd()));
    if (std::filesystem::create_directory(p)) {
      path_ = p;
      break;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreAsciiCase(k, name)) return v;
  }
  return "";
}

int HttpResponse::count(const std::string& name) const {
  int n = 0;
  for (const auto& [k, v] : headers) n += equalsIgnoreAsciiCase(k, name) ? 1 : 0;
  return n;
}

namespace {

timeval timeoutValue(int ms) { return timeval{ms / 1000, static_cast<long>(ms % 1000) * 1000}; }

}  // namespace

struct HttpClient::Impl {
  asio::io_context io;
  tcp::socket sock{io};
  boost::beast::flat_buffer buf;
  int receiveTimeoutMs = -1;  // the socket's receive time-out as last set

  // Asio's blocking reads wait without limit, whatever SO_RCVTIMEO says, so
  // the client reads with recv() and a receive time-out of its own, set only
  // when it changes: one system call per read.
  long receive(char* into, std::size_t size, int timeoutMs) {
    const int fd = sock.native_handle();
    if (timeoutMs != receiveTimeoutMs) {
      const timeval tv = timeoutValue(timeoutMs);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      receiveTimeoutMs = timeoutMs;
    }
    for (;;) {
      const long n = ::recv(fd, into, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;  // > 0 data, 0 closed, < 0 time-out or error
    }
  }
};

HttpClient::HttpClient(uint16_t port, int timeoutMs)
    : impl_(std::make_unique<Impl>()), timeoutMs_(timeoutMs) {
  boost::system::error_code ec;
  impl_->sock.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  const timeval tv = timeoutValue(timeoutMs);
  ::setsockopt(impl_->sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(impl_->sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  impl_->receiveTimeoutMs = timeoutMs;
}

HttpClient::~HttpClient() { close(); }

void HttpClient::shutdownSend() {
  boost::system::error_code ec;
  impl_->sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

void HttpClient::close() {
  boost::system::error_code ec;
  impl_->sock.close(ec);
}

bool HttpClient::sendRaw(const std::string& bytes) {
  boost::system::error_code ec;
  asio::write(impl_->sock, asio::buffer(bytes), ec);
  return !ec;
}

HttpResponse HttpClient::readResponse(bool headOnly) {
  HttpResponse out;
  bhttp::response_parser<bhttp::string_body> p;
  p.body_limit(1ull << 32);
  p.skip(headOnly);
  p.eager(true);
  auto& buf = impl_->buf;
  while (!p.is_done()) {
    boost::system::error_code ec;
    if (buf.size() > 0) {
      const std::size_t used = p.put(buf.data(), ec);
      buf.consume(used);
      if (p.is_done()) break;
      if (ec && ec != bhttp::error::need_more) return out;
      if (used > 0 && !ec) continue;
    }
    char tmp[16384];
    const long n = impl_->receive(tmp, sizeof tmp, timeoutMs_);
    if (n == 0 && p.got_some()) {
      p.put_eof(ec);
      if (ec) return out;
      break;
    }
    if (n <= 0) return out;
    auto dst = buf.prepare(static_cast<std::size_t>(n));
    std::memcpy(dst.data(), tmp, static_cast<std::size_t>(n));
    buf.commit(static_cast<std::size_t>(n));
  }
  const auto& m = p.get();
  out.status = static_cast<int>(m.result_int());
  for (const auto& f : m) {
    out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  out.body = m.body();
  return out;
}

std::string HttpClient::readSome(int timeoutMs) {
  std::string out(static_cast<const char*>(impl_->buf.data().data()), impl_->buf.size());
  impl_->buf.consume(impl_->buf.size());
  if (!out.empty()) return out;
  char tmp[4096];
  const long n = impl_->receive(tmp, sizeof tmp, timeoutMs);
  if (n > 0) out.append(tmp, static_cast<std::size_t>(n));
  return out;
}

bool HttpClient::closedByPeer(int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char tmp[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    const long n = impl_->receive(tmp, sizeof tmp, static_cast<int>(left));
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

HttpResponse HttpClient::request(const std::string& method, const std::string& target,
                                 const Headers& headers, const std::string& body) {
  // Built in one string, as one write: the server gets the request whole.
  std::string req;
  req.reserve(method.size() + target.size() + 64 + body.size());
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool host = false;
  for (const auto& [k, v] : headers) {
    req.append(k).append(": ").append(v).append("\r\n");
    host = host || equalsIgnoreAsciiCase(k, "Host");
  }
  if (!host) req.append("Host: ").append(http::kOwnHost).append("\r\n");
  if (!body.empty() || method == "POST") {
    req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  req.append("\r\n").append(body);
  if (!sendRaw(req)) return {};
  return readResponse(method == "HEAD");
}

HttpResponse httpRequest(uint16_t port, const std::string& method, const std::string& target,
                         const Headers& headers, const std::string& body) {
  HttpClient c(port);
  return c.request(method, target, headers, body);
}

}  // namespace pos::testing
