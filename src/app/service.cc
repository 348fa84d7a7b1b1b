#include "app/service.h"

#include <utility>

namespace pos {

Service::Service(DB db, http::Session session, std::string_view page, http::ServerSettings settings,
                 http::LifecycleDurations durations, std::optional<SnapshotSettings> snapshots)
    : db_(std::move(db)),
      snapshots_(snapshots ? std::make_unique<Snapshots>(db_, mu_, std::move(*snapshots))
                           : nullptr),
      shop_(db_),
      backup_(db_),
      session_(std::move(session)),
      server_(settings, [this](http::ResponseWriter& w, http::Request& r) { gate_.handler(w, r); }),
      life_([this] { stop(); }, durations),
      gate_(http::Services{.shop = shop_,
                           .backup = backup_,
                           .life = life_,
                           .session = session_,
                           .snapshots = snapshots_.get()},
            mu_, page) {}

Service::~Service() { shutdown(); }

void Service::shutdown() {
  life_.requestStop();
  // A stop begun on another thread may still be running; a lifecycle closed
  // without its stop action leaves it to run here.
  stop();
}

void Service::stop() {
  std::call_once(stopOnce_, [this] {
    server_.shutdown();
    // Every orderly stop passes here, after the last request has run.
    if (snapshots_) snapshots_->takeAtStop();
    platform::MutexLock lock(&stoppedMu_);
    stopped_ = true;
    stoppedCv_.signalAll();
  });
}

bool Service::stopped() {
  platform::MutexLock lock(&stoppedMu_);
  return stopped_;
}

Status Service::serve(http::Listener& listener) {
  POS_RETURN_IF_ERROR(server_.serve(listener));
  platform::MutexLock lock(&stoppedMu_);
  while (!stopped_) stoppedCv_.wait();
  return Status();
}

}  // namespace pos
