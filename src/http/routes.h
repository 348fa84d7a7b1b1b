// The API route table: route key ("METHOD /path") to handler and body limit.
// Every route runs with the API mutex held, after the gate's key and origin
// checks. A route with a body limit gets its body read whole before the
// mutex is taken (its readBody hands that over), so a client that sends
// slowly holds up no one else; a route that reads its body as it arrives
// runs without the mutex and takes it once the body is in.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

#include "backup/backup.h"
#include "backup/snapshots.h"
#include "http/lifecycle.h"
#include "http/server.h"
#include "shop/app.h"

namespace pos::http {

// The facts of one run that the gate and the routes use, fixed before
// serving begins.
struct Session {
  std::string token;          // the session key: 64 lower-case hex characters
  std::filesystem::path dir;  // the executable's directory: the database copy's temporary file
};

// What the routes work with; each must outlive the gate. The shop and the
// backup operations are used only under the API mutex.
struct Services {
  App& shop;
  Backup& backup;
  lifecycle& life;
  const Session& session;
  const Snapshots* snapshots = nullptr;  // none: no snapshots are made
};

// One API request as a route sees it: the services and the request.
struct Exchange {
  App& shop;
  Backup& backup;
  lifecycle& life;
  const Session& session;
  const Snapshots* snapshots;
  ResponseWriter& w;
  Request& r;
  // Holds the API mutex, except while a route that reads its body as it
  // arrives has not yet locked it; such a route must lock it before it uses
  // the services, and may answer a refusal of its body without it. A route
  // that uses none of the services under it (the snapshots read only their
  // folder) may unlock it before it answers.
  std::unique_lock<std::mutex>& apiLock;
};

struct Route {
  void (*run)(Exchange&) = nullptr;
  std::size_t bodyLimit = 0;  // 0: the body is not read before the route runs
  // The route reads its body itself as it arrives (Request::readBodyArriving)
  // and is run without the API mutex (see Exchange::apiLock).
  bool readsBodyArriving = false;
};
using RouteTable = std::unordered_map<std::string, Route>;

// Each subsystem adds its own routes.
void addShopRoutes(RouteTable& table);
void addBackupRoutes(RouteTable& table);
void addDownloadRoutes(RouteTable& table);
void addSessionRoutes(RouteTable& table);
void addSnapshotRoutes(RouteTable& table);

// The complete table.
RouteTable apiRoutes();

}  // namespace pos::http
