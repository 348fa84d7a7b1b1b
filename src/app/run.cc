#include "app/run.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/forward_file.h"
#include "app/page.h"
#include "http/gate.h"
#include "http/lifecycle.h"
#include "http/server.h"
#include "platform/platform.h"
#include "shop/app.h"
#include "storage/db.h"
#include "storage/schema.h"

namespace pos {
namespace {

constexpr const char* kAddress = "127.0.0.1";
constexpr uint16_t kPort = 43871;
constexpr const char* kDatabaseFile = "sats-pos.sqlite3";

// A one-shot signal for any number of waiters.
class Signal {
 public:
  void fire() {
    std::lock_guard lock(mu_);
    fired_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return fired_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// The process-wide stop request (signals): reaches the lifecycle once it exists.
std::mutex gStopMu;
http::lifecycle* gLife = nullptr;
bool gStopEarly = false;

void stopRequested() {
  std::lock_guard lock(gStopMu);
  if (gLife) {
    gLife->requestStop();
  } else {
    gStopEarly = true;
  }
}

std::string hex(const unsigned char* bytes, std::size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace

Status run(const std::vector<std::string>& args) {
  // 1. The data directory.
  auto exe = platform::executablePath();
  if (!exe.ok()) return exe.status();
  const std::filesystem::path dir = exe->parent_path();

  // 2. The command line.
  bool noBrowser = false;
  for (const auto& a : args) {
    if (a != "--no-browser") return errorStatus("Unknown argument");
    noBrowser = true;
  }

  platform::onStopRequest(stopRequested);

  // 3. Claim the port; this also keeps a second copy from starting.
  auto listener = http::Listener::listen(kAddress, kPort);
  if (!listener.ok()) {
    return errorStatus(
        "Pellimar POS may already be running. Return to its browser tab, or wait a few seconds "
        "after closing the last POS tab: " +
        listener.message());
  }

  // 4-5. The database, closed on every way out before the listener.
  auto db = openDB((dir / kDatabaseFile).string());
  if (!db.ok()) return db.status();
  if (auto s = initDB(*db); !s.ok()) return s;

  // 6. The session key.
  unsigned char random[32];
  if (auto s = platform::secureRandom(random, sizeof random); !s.ok()) return s;

  // 7. The application object.
  App app(std::move(*db), hex(random, sizeof random), dir);

  // 8-9. The server, the shutdown-complete signal and the stop action.
  std::unique_ptr<http::Gate> gate;
  http::Server server(http::ServerSettings{},
                      [&gate](http::ResponseWriter& w, http::Request& r) { gate->handler(w, r); });
  Signal shutdownComplete;
  std::once_flag stopOnce;
  auto stop = [&] {
    std::call_once(stopOnce, [&] {
      server.shutdown();
      shutdownComplete.fire();
    });
  };

  // 10-11. The lifecycle. The browser's forwarding file (step 13) goes when
  // the first page attaches, or at the latest on the way out.
  std::unique_ptr<ForwardFile> forward;
  http::lifecycle life(stop);
  if (!noBrowser) life.armStartTimer();
  app.life = &life;
  gate = std::make_unique<http::Gate>(app, life, embeddedPage());
  struct Unpublish {
    ~Unpublish() {
      std::lock_guard lock(gStopMu);
      gLife = nullptr;
    }
  } unpublish;
  {
    std::lock_guard lock(gStopMu);
    gLife = &life;
    if (gStopEarly) {
      gStopEarly = false;
      life.requestStop();  // not serving yet: returns at once
    }
  }

  // 12-13. Show the page.
  const std::string address =
      "http://" + std::string(kAddress) + ":" + std::to_string(kPort) + "/?key=" + app.token;
  if (noBrowser) {
    platform::writeStderrLine(
        formatLogPrefix(platform::localTime(std::chrono::system_clock::now())) + " " + address);
  } else {
    std::error_code ec;
    const auto temp = std::filesystem::temp_directory_path(ec);
    if (ec) return errorStatus("temporary folder: " + ec.message());
    auto file = ForwardFile::create(temp, address);
    if (!file.ok()) return file.status();
    forward = std::move(*file);
    life.onFirstAttach([f = forward.get()] { f->remove(); });
    if (auto s = platform::launchBrowser(forward->path()); !s.ok()) return s;
  }

  // 14. Serve until the stop action has shut the server down.
  Status served = server.serve(**listener);
  if (!served.ok()) return served;
  shutdownComplete.wait();
  // 15. The App (and its database) goes before the listener, on return.
  app.db.close();
  return Status();
}

}  // namespace pos
