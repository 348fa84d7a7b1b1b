// The least any server can do for an exchange, as a reference beside the
// program: a loopback listener on a port of its own whose one thread reads
// each request and writes a fixed answer back, optionally after some work
// of the caller's (the least a server that does that work can do).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace pos::bench {

// The least a server can do for one exchange: read the request (its head,
// then as many body bytes as its Content-Length gives) and write a fixed
// answer back in one write, on a socket without delay, as the program's own.
// With `work`, each answer waits for a call of it on the server's thread, so
// that the reference pays what the program pays around its own work: the
// answer goes out after whatever that work did to the machine (a sync, a
// sleep of the thread, caches gone cold).
class BareServer {
 public:
  explicit BareServer(std::string answer, std::function<void()> work = {})
      : answer_(std::move(answer)), work_(std::move(work)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::fprintf(stderr, "bare server: cannot listen\n");
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BareServer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;
  uint16_t port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      answerEach(fd);
      close(fd);
    }
  }
  void answerEach(int fd) {
    constexpr std::string_view kLength = "Content-Length: ";
    std::string in;
    char buf[16384];
    for (;;) {
      const auto head = in.find("\r\n\r\n");
      if (head != std::string::npos) {
        const auto at = in.find(kLength);
        const std::size_t body =
            at < head ? std::strtoul(in.c_str() + at + kLength.size(), nullptr, 10) : 0;
        if (in.size() >= head + 4 + body) {
          in.erase(0, head + 4 + body);
          if (work_) work_();
          if (write(fd, answer_.data(), answer_.size()) < 0) return;
          continue;
        }
      }
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::string answer_;
  std::function<void()> work_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace pos::bench
