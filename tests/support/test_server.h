// An in-process server for tests: a real database file in a temp folder, the
// real gate and lifecycle, served on an ephemeral port of 127.0.0.1.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "http/gate.h"
#include "http/lifecycle.h"
#include "http/server.h"
#include "shop/app.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace pos::testing {

class TestServer {
 public:
  explicit TestServer(http::LifecycleDurations durations = {}, http::ServerSettings settings = {},
                      std::string page = "<p>page</p>");
  ~TestServer();

  uint16_t port() const { return port_; }
  App& app() { return *app_; }
  http::lifecycle& life() { return *life_; }
  const std::string& key() const { return app_->token; }
  TempDir& dir() { return dir_; }
  bool stopped() const { return stopped_; }

  // An API request with the right key (and the own host).
  HttpResponse api(const std::string& method, const std::string& target,
                   const std::string& body = "", Headers extra = {});

 private:
  TempDir dir_;
  std::string page_;
  std::unique_ptr<App> app_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<http::lifecycle> life_;
  std::unique_ptr<http::Gate> gate_;
  std::unique_ptr<http::Listener> listener_;
  std::thread serving_;
  std::atomic<bool> stopped_{false};
  std::once_flag stopOnce_;
  uint16_t port_ = 0;
};

}  // namespace pos::testing
