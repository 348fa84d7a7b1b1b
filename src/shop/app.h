// The one application object of a run: the open database, the mutex that
// serialises all API work, the session key and the executable's directory.
// The shop and backup operations are its methods; each is implemented in the
// file of its subsystem.
//
// Thread safety: every operation expects the caller to hold `mu` (the request
// gate takes it for the whole of every API request). None takes it itself.
// Errors: a failed operation returns one fixed user-facing message, or the
// lower-level "SQLite %d: %s" text, and leaves the database as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/status.h"
#include "shop/records.h"
#include "storage/db.h"

namespace pos {

// Tells how many pages hold a keep-alive stream (implemented by the session
// lifecycle). Thread-safe; may be called while holding the App mutex.
class ClientCounter {
 public:
  virtual ~ClientCounter() = default;
  virtual bool multipleClients() = 0;
};

class App {
 public:
  App(DB database, std::string sessionToken, std::filesystem::path dataDir)
      : db(std::move(database)), token(std::move(sessionToken)), dir(std::move(dataDir)) {}

  DB db;
  std::mutex mu;
  std::string token;              // 64 lower-case hex characters, fixed for the run
  ClientCounter* life = nullptr;  // set before serving begins; not owned
  std::filesystem::path dir;

  // Catalogue.
  Result<std::vector<Product>> products();
  Status save(int64_t id, const std::string& name, int64_t price, bool active);
  Status toggle(int64_t id);

  // Checkout: records the cart as one bill; returns its number.
  Result<int64_t> checkout(const std::vector<Line>& lines);

  // Report (bills of the days from..to, newest first) and voiding.
  Result<std::vector<Sale>> report(const std::string& from, const std::string& to);
  Status voidSale(int64_t id, const std::string& reason);

  // Product photos and the tile mode.
  Result<PhotoState> photos();
  Status setPhoto(int64_t id, const std::string& data);
  Status setPhotoMode(const std::string& mode);

  // The whole shop as one document; restore (expected == nullptr) or
  // replacement behind a recovery point; the recovery point.
  Result<Universal> exportUniversal();
  Status restoreMode(const Universal& document, const Universal* expected);
  Status prepareReplacement(const Universal& expected);
  Result<RecoveryPoint> recovery();
};

}  // namespace pos
