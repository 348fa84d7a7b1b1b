// Decides when the program ends: it counts the pages' keep-alive streams and
// calls the stop action 5 s after the last one has gone, when the start timer
// runs out with no page ever attached, or at once on request.
//
// Thread safety: all methods are safe from any thread. Methods ending in
// Locked require `mu` to be held by the caller. Lock order: the App mutex may
// be held while `mu` is taken, never the reverse. `stop` never runs under `mu`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "http/server.h"

namespace pos::http {

struct LifecycleDurations {
  std::chrono::milliseconds start{90'000};  // no page attached after start
  std::chrono::milliseconds grace{5'000};   // after the last stream ended
  std::chrono::milliseconds tick{2'000};    // period of the stream's messages
  std::chrono::milliseconds writeDeadline{4'000};
};

class lifecycle {
 public:
  // `stop` is the stop action; it is called at most once, on a timer's thread
  // or on the thread that called requestStop().
  explicit lifecycle(std::function<void()> stop, LifecycleDurations durations = {});
  // Cancels any pending timer and waits for timer threads to finish.
  ~lifecycle();
  lifecycle(const lifecycle&) = delete;
  lifecycle& operator=(const lifecycle&) = delete;

  std::mutex mu;

  void cancelLocked();
  void armLocked(std::chrono::milliseconds duration);
  void closeLocked();

  void requestStop();
  // requestStop() on a thread of its own, which the destructor waits for.
  void requestStopAsync();
  bool attach();
  void detach();
  bool multipleClients();

  // Serves one keep-alive stream until the client goes, a write fails or the
  // lifecycle closes. Runs on the request's connection thread.
  void stream(ResponseWriter& w, Request& r);

  // Calls `f` once, outside mu, on the thread of the first stream that
  // attaches. Set before serving begins.
  void onFirstAttach(std::function<void()> f);

  // For tests and the stop route.
  bool closing();
  int64_t active();

 private:
  struct Timer;
  void timerFired(uint64_t generation);

  const LifecycleDurations durations_;
  const std::function<void()> stop_;
  // Guarded by mu:
  int64_t active_ = 0;
  uint64_t generation_ = 0;
  std::shared_ptr<Timer> timer_;
  bool closing_ = false;
  std::function<void()> firstAttach_;
  // The done signal: set once, under mu; read without it.
  std::atomic<bool> done_{false};

  // Timer threads still running (they touch this object).
  std::mutex threadsMu_;
  std::condition_variable threadsCv_;
  int threads_ = 0;
};

}  // namespace pos::http
