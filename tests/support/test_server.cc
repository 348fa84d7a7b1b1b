#include "support/test_server.h"

#include <cstdlib>

#include "storage/schema.h"

namespace pos::testing {

TestServer::TestServer(http::LifecycleDurations durations, http::ServerSettings settings,
                       std::string page)
    : page_(std::move(page)) {
  auto db = openDB(dir_.file("sats-pos.sqlite3"));
  if (!db.ok() || !initDB(*db).ok()) std::abort();
  service_ = std::make_unique<Service>(
      std::move(*db),
      http::Session{"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                    dir_.path()},
      page_, settings, durations);
  auto l = http::Listener::listen("127.0.0.1", 0);
  if (!l.ok()) std::abort();
  listener_ = std::move(*l);
  port_ = listener_->port();
  serving_ = std::thread([this] { (void)service_->serve(*listener_); });
}

TestServer::~TestServer() {
  service_->shutdown();
  serving_.join();
  service_.reset();
}

HttpResponse TestServer::api(const std::string& method, const std::string& target,
                             const std::string& body, Headers extra) {
  extra.emplace_back("X-POS-Key", key());
  return httpRequest(port_, method, target, extra, body);
}

}  // namespace pos::testing
