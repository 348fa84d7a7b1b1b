#include "http/lifecycle.h"

#include <thread>
#include <utility>

namespace pos::http {

struct lifecycle::Timer {
  platform::Mutex mu;
  platform::CondVar cv{&mu};
  bool cancelled GUARDED_BY(mu) = false;
};

lifecycle::lifecycle(std::function<void()> stop, LifecycleDurations durations)
    : durations_(durations), stop_(std::move(stop)), done_(platform::Wake::create()) {}

lifecycle::~lifecycle() {
  {
    platform::MutexLock lock(&mu);
    cancelLocked();
  }
  platform::MutexLock lock(&threadsMu_);
  while (threads_ != 0) threadsCv_.wait();
}

void lifecycle::threadStarted() {
  platform::MutexLock lock(&threadsMu_);
  ++threads_;
}

void lifecycle::threadEnded() {
  platform::MutexLock lock(&threadsMu_);
  --threads_;
  threadsCv_.signalAll();
}

void lifecycle::cancelLocked() {
  ++generation_;
  if (timer_) {
    {
      platform::MutexLock lock(&timer_->mu);
      timer_->cancelled = true;
    }
    timer_->cv.signalAll();
    timer_.reset();
  }
}

void lifecycle::armLocked(std::chrono::milliseconds duration) {
  cancelLocked();
  const uint64_t g = generation_;
  auto timer = std::make_shared<Timer>();
  timer_ = timer;
  threadStarted();
  std::thread([this, timer, g, deadline = std::chrono::steady_clock::now() + duration] {
    bool fire = false;
    {
      platform::MutexLock lock(&timer->mu);
      while (!timer->cancelled && std::chrono::steady_clock::now() < deadline) {
        timer->cv.waitUntil(deadline);
      }
      fire = !timer->cancelled;
    }
    if (fire) timerFired(g);
    threadEnded();
  }).detach();
}

void lifecycle::armStartTimer() {
  platform::MutexLock lock(&mu);
  armLocked(durations_.start);
}

void lifecycle::timerFired(uint64_t g) {
  {
    platform::MutexLock lock(&mu);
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
  if (done_.ok()) (*done_)->set();
}

void lifecycle::requestStop() {
  {
    platform::MutexLock lock(&mu);
    if (closing_) return;
    closeLocked();
  }
  stop_();
}

void lifecycle::requestStopAsync() {
  threadStarted();
  std::thread([this] {
    requestStop();
    threadEnded();
  }).detach();
}

void lifecycle::onFirstAttach(std::function<void()> f) {
  platform::MutexLock lock(&mu);
  firstAttach_ = std::move(f);
}

bool lifecycle::attach() {
  std::function<void()> first;
  {
    platform::MutexLock lock(&mu);
    if (closing_) return false;
    cancelLocked();
    ++active_;
    first = std::exchange(firstAttach_, nullptr);
  }
  if (first) first();
  return true;
}

void lifecycle::detach() {
  platform::MutexLock lock(&mu);
  --active_;
  if (!closing_ && active_ == 0) armLocked(durations_.grace);
}

bool lifecycle::multipleClients() {
  platform::MutexLock lock(&mu);
  return active_ > 1;
}

bool lifecycle::closing() {
  platform::MutexLock lock(&mu);
  return closing_;
}

int64_t lifecycle::active() {
  platform::MutexLock lock(&mu);
  return active_;
}

void lifecycle::stream(ResponseWriter& w, Request& r) {
  if (!done_.ok()) {
    plainText(w, 500, done_.message());
    return;
  }
  const platform::Wake& done = **done_;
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
  // One wait covers the tick, the done signal and the client's hang-up.
  for (auto next = Clock::now() + durations_.tick; !done.isSet();) {
    if (Clock::now() >= next) {
      if (!send()) return;
      next += durations_.tick;
    } else if (r.waitHangup(next, &done)) {
      return;
    }
  }
}

}  // namespace pos::http
