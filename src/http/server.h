// A small HTTP/1.1 server: one thread per connection, blocking reads and
// writes whose every wait honours the connection's deadlines, request bodies
// read on demand under a caller-given limit, and a graceful shutdown that
// waits for every running request.
//
// Request parsing is Boost.Beast's; sockets are Boost.Asio's, switched to
// non-blocking mode so each wait can be bounded (Asio's synchronous calls
// have no time-outs of their own).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace pos::http {

using Clock = std::chrono::steady_clock;

struct ServerSettings {
  std::chrono::milliseconds readHeaderTimeout{5000};  // from the start of a request
  std::chrono::milliseconds readTimeout{15000};       // whole request, body included
  std::chrono::milliseconds writeTimeout{60000};      // from the end of the request headers
  std::chrono::milliseconds idleTimeout{30000};       // between requests on one connection
  std::size_t maxHeaderBytes = 64 * 1024;
  std::size_t maxConnections = 128;
};

class Connection;

// One request. Valid only during the handler call, on the handler's thread.
class Request {
 public:
  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  // The URL path after percent-decoding, without the query.
  const std::string& path() const { return path_; }
  // The host: from an absolute request target, else the "Host" header.
  const std::string& host() const { return host_; }
  // The first value of a query parameter, decoded; empty when missing.
  std::string queryValue(std::string_view name) const;
  // The first value of a header (name matched without regard to case); empty when missing.
  std::string header(std::string_view name) const;

  // Reads the whole body, refusing more than `limit` bytes with
  // "request body too large" (the connection then closes after the answer).
  // Can be called once.
  Result<std::string> readBody(std::size_t limit);

  // Waits up to `ms` milliseconds for the client to close the connection and
  // returns true when it has (or the connection failed).
  bool waitHangup(int ms);

 private:
  friend class Connection;
  explicit Request(Connection& c) : conn_(c) {}
  Connection& conn_;
  std::string method_, target_, path_, rawQuery_, host_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// The answer to one request. Headers may be changed until the first byte is
// written. Small answers are sent whole with a Content-Length; an answer
// that is flushed or grows past the buffer is sent chunked.
class ResponseWriter {
 public:
  void setHeader(std::string_view name, std::string value);
  void removeHeader(std::string_view name);
  std::string header(std::string_view name) const;
  // Sets the status for the coming answer (200 unless set); ignored once sent.
  void writeHeader(int status);
  int status() const { return status_; }
  // Appends body bytes. Fails once the connection has failed.
  Status write(std::string_view bytes);
  // Sends everything written so far to the client now.
  Status flush();
  // Moves the deadline for every later socket write.
  void setWriteDeadline(Clock::time_point deadline);
  bool committed() const { return committed_; }
  // Ends the answer: sends what is left (whole, with its length, when nothing
  // was sent yet). Later writes are refused. Called by the server after the
  // handler returns; a handler may call it earlier. Idempotent.
  Status complete();

 private:
  friend class Connection;
  explicit ResponseWriter(Connection& c) : conn_(c) {}
  std::string headText(bool chunked);
  Status sendHead(bool chunked);
  Connection& conn_;
  int status_ = 200;
  bool committed_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool headOnly_ = false;
  bool completed_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string buffer_;
};

// The standard plain-text answer: the status, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", no earlier Content-Length, and the text
// followed by a line feed.
void plainText(ResponseWriter& w, int status, std::string_view text);

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A listening TCP socket. Created before serving so that the port is claimed early.
class Listener {
 public:
  ~Listener();
  // Listens on IPv4 `address`:`port` (0 picks a free port).
  static Result<std::unique_ptr<Listener>> listen(const std::string& address, uint16_t port);
  uint16_t port() const;
  void close();

 private:
  friend class Server;
  struct Impl;
  Listener();
  std::unique_ptr<Impl> impl_;
};

class Server {
 public:
  Server(ServerSettings settings, Handler handler);
  // Shuts down and waits for every connection thread.
  ~Server();

  // Accepts connections until shutdown() is called (then returns success) or
  // accepting fails (then returns the error). Closes the listener on return.
  Status serve(Listener& listener);

  // Graceful stop: stop accepting, close idle connections, wait until every
  // running request has finished. Safe from any thread except a handler's.
  void shutdown();

  std::size_t openConnections() const;

 private:
  friend class Connection;
  friend class ResponseWriter;
  void connectionEnded();

  ServerSettings settings_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t connections_ = 0;
  bool serving_ = false;
};

}  // namespace pos::http
