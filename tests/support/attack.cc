#include "support/attack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/address.h"

namespace pos::testing {
namespace {

using Clock = std::chrono::steady_clock;

enum class Kind { kIdle, kSlow, kReconnecting };

struct Socket {
  Kind kind;
  int fd = -1;
  std::size_t sent = 0;  // bytes of the slow head sent
  Clock::time_point next{};
};

int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

const std::string kUnkeyed = "GET /api/products HTTP/1.1\r\nHost: " + http::kOwnHost + "\r\n\r\n";
const std::string kSlowHead =
    "GET /api/products HTTP/1.1\r\nHost: " + http::kOwnHost + "\r\nX-Pad: ";

}  // namespace

Attack::Attack(uint16_t port, int idle, int slow, int reconnecting)
    : thread_([=, this] { run(port, idle, slow, reconnecting); }) {}

Attack::~Attack() {
  stop_ = true;
  thread_.join();
}

bool Attack::waitConnections(long n) const {
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (connections_ < n) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Attack::run(uint16_t port, int idle, int slow, int reconnecting) {
  std::vector<Socket> sockets;
  for (int i = 0; i < idle; ++i) sockets.push_back({Kind::kIdle});
  for (int i = 0; i < slow; ++i) sockets.push_back({Kind::kSlow});
  for (int i = 0; i < reconnecting; ++i) sockets.push_back({Kind::kReconnecting});
  std::vector<pollfd> fds(sockets.size());
  while (!stop_) {
    const auto now = Clock::now();
    for (auto& s : sockets) {
      if (s.fd < 0) {
        s.fd = connectTo(port);
        if (s.fd < 0) continue;
        ++connections_;
        s.sent = 0;
        s.next = now;
        if (s.kind == Kind::kReconnecting) {
          (void)::send(s.fd, kUnkeyed.data(), kUnkeyed.size(), MSG_NOSIGNAL);
        }
      }
      if (s.kind == Kind::kSlow && now >= s.next) {
        const char byte = s.sent < kSlowHead.size() ? kSlowHead[s.sent] : 'a';
        if (::send(s.fd, &byte, 1, MSG_NOSIGNAL) == 1) ++s.sent;
        s.next = now + std::chrono::milliseconds(200);
      }
    }
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      fds[i] = {sockets[i].fd, POLLIN, 0};
    }
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n > 0) continue;  // an answer: read and dropped
      ::close(sockets[i].fd);
      sockets[i].fd = -1;
    }
  }
  for (auto& s : sockets) {
    if (s.fd >= 0) ::close(s.fd);
  }
}

}  // namespace pos::testing
