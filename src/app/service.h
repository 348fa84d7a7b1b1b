// One serving program, wired once: the database, the API mutex that
// serialises all use of it, the shop and backup operations over it, the
// session facts, the HTTP server, the lifecycle that decides when serving
// ends, and the request gate, created in that order and released in reverse.
// run() serves the program with it; the in-process test server and the
// benchmarks serve theirs with the same wiring. With snapshot settings, the
// stop action ends with a stop snapshot of the database (see Snapshots).
//
// The stop action (shut the server down gracefully, then mark the service
// stopped) runs once, through the lifecycle; a second call waits for the
// first to finish.
//
// Thread safety: the accessors may be called from any thread; the shop, the
// backup operations and the database only under apiMutex().
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "backup/backup.h"
#include "backup/snapshots.h"
#include "base/status.h"
#include "http/gate.h"
#include "http/lifecycle.h"
#include "http/routes.h"
#include "http/server.h"
#include "platform/mutex.h"
#include "shop/app.h"
#include "storage/db.h"

namespace pos {

class Service {
 public:
  // Takes the open, initialised database. `page` must outlive the service.
  // Nothing is served before serve(). Without `snapshots` no snapshot is
  // made and none is listed.
  Service(DB db, http::Session session, std::string_view page, http::ServerSettings settings = {},
          http::LifecycleDurations durations = {},
          std::optional<SnapshotSettings> snapshots = std::nullopt);
  // shutdown(), then releases everything in reverse order, the database last.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Serves on `listener` until the stop action has shut the server down and
  // finished (success), or serving fails (its error). Closes the listener on
  // return. Called at most once, on any thread.
  Status serve(http::Listener& listener);

  // Stops through the lifecycle unless it is closing already, and returns
  // once the stop action has finished (whoever began it): no request runs
  // any more. Not from a request's thread.
  void shutdown();

  http::lifecycle& life() { return life_; }
  // The stop action has finished: the server is shut down.
  bool stopped() EXCLUDES(stoppedMu_);

  // For tests and benchmarks.
  std::mutex& apiMutex() { return mu_; }
  DB& db() { return db_; }
  App& shop() { return shop_; }
  http::Session& session() { return session_; }
  // Null without snapshot settings.
  Snapshots* snapshots() { return snapshots_.get(); }

 private:
  void stop();

  DB db_;
  std::mutex mu_;  // the API mutex
  std::unique_ptr<Snapshots> snapshots_;
  App shop_;
  Backup backup_;
  http::Session session_;
  http::Server server_;
  std::once_flag stopOnce_;
  platform::Mutex stoppedMu_;
  platform::CondVar stoppedCv_{&stoppedMu_};
  bool stopped_ GUARDED_BY(stoppedMu_) = false;
  http::lifecycle life_;
  http::Gate gate_;
};

}  // namespace pos
