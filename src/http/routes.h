// The API route table: route key ("METHOD /path") to handler and body limit.
// Every route runs with the App mutex held, after the gate's key and origin
// checks. A route with a body limit gets its body read whole before the
// mutex is taken (its readBody hands that over), so a client that sends
// slowly holds up no one else.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "http/lifecycle.h"
#include "http/server.h"
#include "shop/app.h"

namespace pos::http {

struct Exchange {
  App& app;
  lifecycle& life;
  ResponseWriter& w;
  Request& r;
};

struct Route {
  void (*run)(Exchange&) = nullptr;
  std::size_t bodyLimit = 0;  // 0: the body is not read before the route runs
};
using RouteTable = std::unordered_map<std::string, Route>;

// Each subsystem adds its own routes.
void addShopRoutes(RouteTable& table);
void addBackupRoutes(RouteTable& table);
void addDownloadRoutes(RouteTable& table);
void addSessionRoutes(RouteTable& table);

// The complete table.
RouteTable apiRoutes();

}  // namespace pos::http
