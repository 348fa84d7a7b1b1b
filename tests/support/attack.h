// Hostile local clients for the lock-out tests and benchmark: sockets that
// try to hold the server's connection places without the session key.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace pos::testing {

class Attack {
 public:
  // Opens `idle` sockets that send nothing, `slow` sockets that send a
  // request head one byte every 200 ms and never finish it, and
  // `reconnecting` sockets that send a request without the key and read its
  // answer. Every socket connects again as soon as the server closes it.
  // Runs on a thread of its own until destroyed.
  Attack(uint16_t port, int idle, int slow, int reconnecting);
  ~Attack();
  Attack(const Attack&) = delete;
  Attack& operator=(const Attack&) = delete;

  // Connections made so far.
  long connections() const { return connections_; }
  // Waits until `n` connections have been made (false after 30 s).
  bool waitConnections(long n) const;

 private:
  void run(uint16_t port, int idle, int slow, int reconnecting);
  std::atomic<bool> stop_{false};
  std::atomic<long> connections_{0};
  std::thread thread_;
};

}  // namespace pos::testing
