#include "support/test_server.h"

#include <cstdlib>

#include "storage/schema.h"

namespace pos::testing {

TestServer::TestServer(http::LifecycleDurations durations, http::ServerSettings settings,
                       std::string page)
    : page_(std::move(page)) {
  auto db = openDB(dir_.file("sats-pos.sqlite3"));
  if (!db.ok() || !initDB(*db).ok()) std::abort();
  app_ = std::make_unique<App>(std::move(*db), std::string(64, 'a'), dir_.path());
  app_->token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  server_ = std::make_unique<http::Server>(
      settings, [this](http::ResponseWriter& w, http::Request& r) { gate_->handler(w, r); });
  life_ = std::make_unique<http::lifecycle>(
      [this] {
        std::call_once(stopOnce_, [this] {
          server_->shutdown();
          stopped_ = true;
        });
      },
      durations);
  app_->life = life_.get();
  gate_ = std::make_unique<http::Gate>(*app_, *life_, page_);
  auto l = http::Listener::listen("127.0.0.1", 0);
  if (!l.ok()) std::abort();
  listener_ = std::move(*l);
  port_ = listener_->port();
  serving_ = std::thread([this] { (void)server_->serve(*listener_); });
}

TestServer::~TestServer() {
  life_->requestStop();
  server_->shutdown();
  serving_.join();
  life_.reset();
}

HttpResponse TestServer::api(const std::string& method, const std::string& target,
                             const std::string& body, Headers extra) {
  extra.emplace_back("X-POS-Key", key());
  return httpRequest(port_, method, target, extra, body);
}

}  // namespace pos::testing
