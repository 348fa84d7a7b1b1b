// A plain HTTP/1.1 client for tests: real sockets on 127.0.0.1, responses
// parsed with Boost.Beast. Blocking, with a receive time-out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pos::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::string header(const std::string& name) const;  // first value, case-insensitive
  int count(const std::string& name) const;
};

// One connection, kept open between requests.
class HttpClient {
 public:
  explicit HttpClient(uint16_t port, int timeoutMs = 10000);
  ~HttpClient();
  // Sends raw bytes.
  bool sendRaw(const std::string& bytes);
  // Reads one response; status 0 when the connection closed or timed out first.
  HttpResponse readResponse(bool headOnly = false);
  // Reads whatever arrives until the connection closes or the timeout passes.
  std::string readSome(int timeoutMs);
  bool closedByPeer(int timeoutMs);
  HttpResponse request(const std::string& method, const std::string& target,
                       const Headers& headers = {}, const std::string& body = "");
  // Ends the sending side (the server reads the end of the stream); reading goes on.
  void shutdownSend();
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int timeoutMs_;
};

// One request on a new connection, with Host: 127.0.0.1:43871 unless given.
HttpResponse httpRequest(uint16_t port, const std::string& method, const std::string& target,
                         const Headers& headers = {}, const std::string& body = "");

}  // namespace pos::testing
