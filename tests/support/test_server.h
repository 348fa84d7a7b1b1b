// An in-process server for tests: a real database file in a temp folder and
// the program's own wiring (Service), served on an ephemeral port of
// 127.0.0.1.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/service.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace pos::testing {

class TestServer {
 public:
  explicit TestServer(http::LifecycleDurations durations = {}, http::ServerSettings settings = {},
                      std::string page = "<p>page</p>");
  ~TestServer();

  uint16_t port() const { return port_; }
  // The shop, its database and the session facts: used only under apiMutex().
  App& app() { return service_->shop(); }
  DB& db() { return service_->db(); }
  http::Session& session() { return service_->session(); }
  std::mutex& apiMutex() { return service_->apiMutex(); }
  http::lifecycle& life() { return service_->life(); }
  const std::string& key() { return service_->session().token; }
  TempDir& dir() { return dir_; }
  bool stopped() { return service_->stopped(); }

  // An API request with the right key (and the own host).
  HttpResponse api(const std::string& method, const std::string& target,
                   const std::string& body = "", Headers extra = {});

 private:
  TempDir dir_;
  std::string page_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<http::Listener> listener_;
  std::thread serving_;
  uint16_t port_ = 0;
};

}  // namespace pos::testing
