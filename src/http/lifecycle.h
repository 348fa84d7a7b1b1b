// Decides when the program ends: it counts the pages' keep-alive streams and
// calls the stop action 5 s after the last one has gone, when the start timer
// runs out with no page ever attached, or at once on request.
//
// Thread safety: all public methods are safe from any thread and take `mu`
// themselves; the private methods ending in Locked require it held. Lock
// order: the API mutex may be held while `mu` is taken, never the reverse.
// `stop` never runs under `mu`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/status.h"
#include "http/server.h"
#include "platform/mutex.h"
#include "platform/platform.h"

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

  // Arms the start timer (durations.start): the run ends when it runs out
  // before a page has attached. Replaces any pending timer.
  void armStartTimer() EXCLUDES(mu);

  void requestStop() EXCLUDES(mu);
  // requestStop() on a thread of its own, which the destructor waits for.
  void requestStopAsync();
  bool attach() EXCLUDES(mu);
  void detach() EXCLUDES(mu);
  bool multipleClients() EXCLUDES(mu);

  // Serves one keep-alive stream until the client goes, a write fails or the
  // lifecycle closes; a close is seen at once, not at the next tick. Runs on
  // the request's connection thread. When the done signal could not be made
  // (the system refused the handle), answers 500 with the system's text.
  void stream(ResponseWriter& w, Request& r) EXCLUDES(mu);

  // Calls `f` once, outside mu, on the thread of the first stream that
  // attaches. Set before serving begins.
  void onFirstAttach(std::function<void()> f) EXCLUDES(mu);

  // For tests and the stop route.
  bool closing() EXCLUDES(mu);
  int64_t active() EXCLUDES(mu);

 private:
  struct Timer;
  void cancelLocked() REQUIRES(mu);
  void armLocked(std::chrono::milliseconds duration) REQUIRES(mu);
  void closeLocked() REQUIRES(mu);
  void timerFired(uint64_t generation) EXCLUDES(mu);
  void threadStarted() EXCLUDES(threadsMu_);
  void threadEnded() EXCLUDES(threadsMu_);

  platform::Mutex mu;
  const LifecycleDurations durations_;
  const std::function<void()> stop_;
  int64_t active_ GUARDED_BY(mu) = 0;
  uint64_t generation_ GUARDED_BY(mu) = 0;
  std::shared_ptr<Timer> timer_ GUARDED_BY(mu);
  bool closing_ GUARDED_BY(mu) = false;
  std::function<void()> firstAttach_ GUARDED_BY(mu);
  // The done signal: set once, under mu, by closeLocked; streams wait on it.
  const Result<std::unique_ptr<platform::Wake>> done_;

  // Timer threads still running (they touch this object).
  platform::Mutex threadsMu_;
  platform::CondVar threadsCv_{&threadsMu_};
  int threads_ GUARDED_BY(threadsMu_) = 0;
};

}  // namespace pos::http
