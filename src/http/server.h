// A small HTTP/1.1 server: one thread per connection, blocking reads and
// writes whose every wait honours the connection's deadlines, request bodies
// read on demand under a caller-given limit, and a graceful shutdown that
// waits for every running request.
//
// Request parsing is Boost.Beast's; sockets are Boost.Asio's, switched to
// non-blocking mode so each wait can be bounded (Asio's synchronous calls
// have no time-outs of their own). Every wait blocks until its socket is
// ready, its deadline passes or (while waiting for a request, and in the
// accept loop) the server stops; nothing polls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "http/request_head.h"
#include "platform/mutex.h"
#include "platform/platform.h"

namespace pos::http {

using Clock = std::chrono::steady_clock;

struct ServerSettings {
  std::chrono::milliseconds readHeaderTimeout{5000};  // from the start of a request
  std::chrono::milliseconds readTimeout{15000};       // whole request, body included
  std::chrono::milliseconds writeTimeout{60000};      // from the end of the request headers
  std::chrono::milliseconds idleTimeout{30000};       // between requests on one connection
  // Before the first request, and between requests until a handler has
  // trusted the connection (Request::trustConnection): a socket that has
  // shown no session key holds its place only briefly.
  std::chrono::milliseconds untrustedIdleTimeout{3000};
  std::size_t maxHeaderBytes = std::size_t{64} * 1024;
  // At the cap a newcomer takes the place of the connection that has waited
  // longest for its next request, untrusted ones and stalled request heads
  // first (see victimLocked in server.cc for the order); running requests (a keep-alive stream
  // among them) are never closed for it. Only when every place runs a request is the newcomer
  // answered 503 and closed.
  std::size_t maxConnections = 128;
  // How long after connecting a connection without a request counts as one
  // whose request is still on its way: it gives way only after stalled heads.
  std::chrono::milliseconds justConnected{250};
};

class Connection;

// One request. Valid only during the handler call, on the handler's thread.
class Request {
 public:
  const std::string& method() const { return head_.method; }
  const std::string& target() const { return head_.target; }
  // The URL path after percent-decoding, without the query.
  const std::string& path() const { return head_.path; }
  // The host: from an absolute request target, else the "Host" header.
  const std::string& host() const { return head_.host; }
  // The first value of a query parameter, decoded; empty when missing.
  std::string queryValue(std::string_view name) const;
  // The first value of a header (name matched without regard to case); empty
  // when missing. Points into the request: valid as long as it is.
  std::string_view header(std::string_view name) const;

  // Reads the whole body, refusing more than `limit` bytes with
  // "request body too large" (the connection then closes after the answer).
  // Can be called once; after preloadBody it hands over what that read.
  Result<std::string> readBody(std::size_t limit);
  // Reads the whole body now, as readBody would, and keeps it (or the
  // failure) for the one readBody call that follows. Lets a handler receive
  // a body completely before it takes a lock that others wait for.
  Status preloadBody(std::size_t limit);

  // Reads the body as it arrives, for a handler that works through it
  // meanwhile (a decoder that keeps pace with the upload). `use` is called
  // once with what has arrived so far and with `more`, which waits for the
  // next bytes, appends them and returns true, or returns false once the
  // body is complete or cannot be read. The string has room for the whole
  // body from the start, so its bytes never move; `use` may change those it
  // has. Once `use` returns, the rest of the body is read and dropped. Fails
  // as readBody fails when the body cannot be read (the handler must then
  // not answer from what `use` made of it). Can be called once, instead of
  // readBody. The request's read deadline bounds the client alone: the time
  // `use` spends between reads is added to it.
  using BodyUse = std::function<void(std::string& body, const std::function<bool()>& more)>;
  Status readBodyArriving(std::size_t limit, const BodyUse& use);

  // Waits until `until` for the client to close the connection and returns
  // true when it has (or the connection failed); returns false at `until`,
  // or as soon as `wake` (when given) is set.
  bool waitHangup(Clock::time_point until, const platform::Wake* wake = nullptr);

  // The handler found the request authorised: the connection waits the
  // ordinary idle time for its next request from now on, and is the last
  // kind of idle connection to give up its place at the connection cap.
  void trustConnection();

 private:
  friend class Connection;
  Request(Connection& c, RequestHead head) : conn_(c), head_(std::move(head)) {}
  Connection& conn_;
  RequestHead head_;
  std::optional<Result<std::string>> preloaded_;
};

// The answer to one request. Headers may be changed until the first byte is
// written. Small answers are sent whole with a Content-Length; an answer
// that is flushed or grows past the buffer is sent chunked.
class ResponseWriter {
 public:
  ~ResponseWriter();
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // Sets a header, replacing the value of one of the same name (matched
  // without regard to case) where it stands, or adding it after the others.
  void setHeader(std::string_view name, std::string_view value);
  // As setHeader, for a name and a value that stay valid for as long as the
  // program runs (string literals): neither is copied.
  void setStaticHeader(std::string_view name, std::string_view value);
  void removeHeader(std::string_view name);
  std::string header(std::string_view name) const;
  // Sets the status for the coming answer (200 unless set); ignored once sent.
  void writeHeader(int status);
  int status() const { return status_; }
  // Appends body bytes. Bytes that would fill the buffer are sent at once
  // with what it holds, straight from `bytes` (nothing is copied), so a
  // large answer written in big slices costs no copy of its own. Fails once
  // the connection has failed.
  Status write(std::string_view bytes);
  // Sends everything written so far to the client now.
  Status flush();
  // Moves the deadline for every later socket write.
  void setWriteDeadline(Clock::time_point deadline);
  // Closes the connection after this answer ("Connection: close"). Call
  // before the first byte is written.
  void closeConnection();
  // Ends the answer: sends what is left (whole, with its length, when nothing
  // was sent yet). Later writes are refused. Called by the server after the
  // handler returns; a handler may call it earlier. Idempotent.
  Status complete();
  // Gives up the answer: nothing more is sent, and the connection closes
  // without ending the answer, so that a client that already has its first
  // bytes sees it cut instead of taking part of it for the whole. For a
  // failure after writing began; before that, answer with the error.
  void abandon();

 private:
  friend class Connection;
  friend void setSecurityHeaders(ResponseWriter& w);
  // One header. Its name and value are views of texts that outlive the
  // answer (string literals) or of `own`, whose bytes stay where they are
  // when the field moves.
  struct Field {
    std::string_view name;
    std::string_view value;
    std::unique_ptr<char[]> own;
  };
  // Takes the connection's list of headers, emptied, so that the list's
  // room is made once per connection, not once per answer; the destructor
  // gives it back.
  explicit ResponseWriter(Connection& c);
  // Room for the security headers and the handler's own few.
  static constexpr std::size_t kUsualHeaders = 8;
  // Sets a header as setHeader says; with `lasting`, `name` and `value` are
  // kept as views, else they are copied.
  void set(std::string_view name, std::string_view value, bool lasting);
  // A Content-Length header with a value has been set.
  bool hasLength() const;
  // The answer's head, in the connection's own text (valid until the next
  // head of this connection is made).
  std::string_view headText(bool chunked);
  Status sendHead(bool chunked);
  // Sends the head (when not yet sent), then what is buffered followed by
  // `more`, as one block of the answer's framing; empties the buffer.
  Status sendBuffered(std::string_view more);
  Connection& conn_;
  int status_ = 200;
  bool committed_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool headOnly_ = false;
  bool completed_ = false;
  std::vector<Field> headers_;
  std::string buffer_;
};

// The standard plain-text answer: the status, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", no earlier Content-Length, and the text
// followed by a line feed.
void plainText(ResponseWriter& w, int status, std::string_view text);

// Sets the five security headers. The server puts them on every answer
// before its handler runs, and on its own refusals (400, 431, 503).
void setSecurityHeaders(ResponseWriter& w);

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
  // accepting fails (then returns the error; also when the system refused
  // the handle that wakes waits at shutdown). Closes the listener on return.
  Status serve(Listener& listener);

  // Graceful stop: stop accepting, close idle connections, wait until every
  // running request has finished. Safe from any thread except a handler's.
  void shutdown();

  std::size_t openConnections() const;
  // Connections waiting for their next request (for tests).
  std::size_t idleConnections() const;

 private:
  friend class Connection;
  friend class ResponseWriter;
  void admit(std::unique_ptr<Connection> c) EXCLUDES(mu_);
  Connection* victimLocked() REQUIRES(mu_);
  void connectionEnded(Connection* c) EXCLUDES(mu_);
  // Set at shutdown; every wait for a request and the accept loop watch it.
  // Null when the system refused the handle (serve then fails).
  const platform::Wake* stopWake() const;

  ServerSettings settings_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  const Result<std::unique_ptr<platform::Wake>> stop_;
  mutable platform::Mutex mu_;
  platform::CondVar cv_{&mu_};                     // a connection ended, or serving ended
  std::vector<Connection*> live_ GUARDED_BY(mu_);  // each owned by its thread
  bool serving_ GUARDED_BY(mu_) = false;
};

}  // namespace pos::http
