#include "http/lifecycle.h"

#include <thread>
#include <utility>

namespace pos::http {

struct lifecycle::Timer {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
};

lifecycle::lifecycle(std::function<void()> stop, LifecycleDurations durations)
    : durations_(durations), stop_(std::move(stop)) {}

lifecycle::~lifecycle() {
  {
    std::lock_guard lock(mu);
    cancelLocked();
  }
  std::unique_lock lock(threadsMu_);
  threadsCv_.wait(lock, [this] { return threads_ == 0; });
}

void lifecycle::cancelLocked() {
  ++generation_;
  if (timer_) {
    {
      std::lock_guard lock(timer_->mu);
      timer_->cancelled = true;
    }
    timer_->cv.notify_all();
    timer_.reset();
  }
}

void lifecycle::armLocked(std::chrono::milliseconds duration) {
  cancelLocked();
  const uint64_t g = generation_;
  auto timer = std::make_shared<Timer>();
  timer_ = timer;
  {
    std::lock_guard lock(threadsMu_);
    ++threads_;
  }
  std::thread([this, timer, g, deadline = std::chrono::steady_clock::now() + duration] {
    bool fire = false;
    {
      std::unique_lock lock(timer->mu);
      fire = !timer->cv.wait_until(lock, deadline, [&] { return timer->cancelled; });
    }
    if (fire) timerFired(g);
    std::lock_guard lock(threadsMu_);
    --threads_;
    threadsCv_.notify_all();
  }).detach();
}

void lifecycle::timerFired(uint64_t g) {
  {
    std::lock_guard lock(mu);
    // A cancellation after this timer was armed (an attach, a new arming, a
    // close) raised the generation; such a stale timer does nothing.
    if (closing_ || active_ != 0 || generation_ != g) return;
    closeLocked();
  }
  stop_();
}

void lifecycle::closeLocked() {
  closing_ = true;
  cancelLocked();
  done_ = true;
}

void lifecycle::requestStop() {
  {
    std::lock_guard lock(mu);
    if (closing_) return;
    closeLocked();
  }
  stop_();
}

void lifecycle::requestStopAsync() {
  {
    std::lock_guard lock(threadsMu_);
    ++threads_;
  }
  std::thread([this] {
    requestStop();
    std::lock_guard lock(threadsMu_);
    --threads_;
    threadsCv_.notify_all();
  }).detach();
}

void lifecycle::onFirstAttach(std::function<void()> f) {
  std::lock_guard lock(mu);
  firstAttach_ = std::move(f);
}

bool lifecycle::attach() {
  std::function<void()> first;
  {
    std::lock_guard lock(mu);
    if (closing_) return false;
    cancelLocked();
    ++active_;
    first = std::exchange(firstAttach_, nullptr);
  }
  if (first) first();
  return true;
}

void lifecycle::detach() {
  std::lock_guard lock(mu);
  --active_;
  if (!closing_ && active_ == 0) armLocked(durations_.grace);
}

bool lifecycle::multipleClients() {
  std::lock_guard lock(mu);
  return active_ > 1;
}

bool lifecycle::closing() {
  std::lock_guard lock(mu);
  return closing_;
}

int64_t lifecycle::active() {
  std::lock_guard lock(mu);
  return active_;
}

void lifecycle::stream(ResponseWriter& w, Request& r) {
  if (!attach()) {
    plainText(w, 503, "POS is closing");
    return;
  }
  struct Detach {
    lifecycle& l;
    ~Detach() { l.detach(); }
  } detachOnExit{*this};

  w.setHeader("Content-Type", "text/event-stream");
  auto send = [&] {
    w.setWriteDeadline(Clock::now() + durations_.writeDeadline);
    return w.write("data: alive\n\n").ok() && w.flush().ok();
  };
  if (!send()) return;
  auto next = Clock::now() + durations_.tick;
  // Wait for the tick, the done signal and the client's hang-up together; the
  // socket wait is sliced so the done signal is seen within a few milliseconds.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  for (;;) {
    if (done_) return;
    const auto now = Clock::now();
    if (now >= next) {
      if (!send()) return;
      next += durations_.tick;
      continue;
    }
    const auto wait = std::min<Clock::duration>(next - now, kSlice);
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    if (r.waitHangup(ms)) return;
  }
}

}  // namespace pos::http
