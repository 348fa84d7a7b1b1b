// The API route table: route key ("METHOD /path") to handler. Every route
// runs with the App mutex held, after the gate's key and origin checks.
#pragma once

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

using Route = void (*)(Exchange&);
using RouteTable = std::unordered_map<std::string, Route>;

// Each subsystem adds its own routes.
void addShopRoutes(RouteTable& table);
void addBackupRoutes(RouteTable& table);
void addDownloadRoutes(RouteTable& table);
void addSessionRoutes(RouteTable& table);

// The complete table.
RouteTable apiRoutes();

}  // namespace pos::http
