#include "app/run.h"

#include <memory>
#include <mutex>

#include "app/forward_file.h"
#include "app/page.h"
#include "app/service.h"
#include "http/address.h"
#include "http/lifecycle.h"
#include "http/server.h"
#include "platform/platform.h"
#include "storage/db.h"
#include "storage/schema.h"

namespace pos {
namespace {

constexpr const char* kDatabaseFile = "sats-pos.sqlite3";
constexpr const char* kSnapshotFolder = "backups";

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

// A database that cannot be opened because it is missing and its folder
// takes no new file gets the same clear refusal as a read-only database,
// rather than the library's bare "unable to open database file".
Status refuseOpen(const std::filesystem::path& dir, Status failed) {
  std::error_code ec;
  if (std::filesystem::exists(dir / kDatabaseFile, ec) || ec) return failed;
  auto probe = platform::createTempFile(dir, ".pellimar-pos-", ".tmp");
  if (probe.ok()) {
    std::filesystem::remove(*probe, ec);
    return failed;
  }
  return errorStatus(std::string("ไฟล์ ") + kDatabaseFile +
                     " บันทึกไม่ได้ (ไฟล์หรือโฟลเดอร์อ่านได้อย่างเดียว): " + failed.message());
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
  auto listener = http::Listener::listen(std::string(http::kOwnAddress), http::kOwnPort);
  if (!listener.ok()) {
    return errorStatus(
        "Pellimar POS may already be running. Return to its browser tab, or wait a few seconds "
        "after closing the last POS tab: " +
        listener.message());
  }

  // 4-5. The database, closed on every way out before the listener.
  auto db = openDB((dir / kDatabaseFile).string());
  if (!db.ok()) return refuseOpen(dir, db.status());
  if (auto s = initDB(*db); !s.ok()) return s;

  // 6. The session key.
  unsigned char random[32];
  if (auto s = platform::secureRandom(random, sizeof random); !s.ok()) return s;

  // 7-11. The shop, the server, the stop action, the lifecycle and the gate.
  // The browser's forwarding file (step 13) goes when the first page
  // attaches, or at the latest on the way out.
  std::unique_ptr<ForwardFile> forward;
  Service service(std::move(*db), http::Session{hex(random, sizeof random), dir}, embeddedPage(),
                  {}, {}, SnapshotSettings{.folder = dir / kSnapshotFolder});
  http::lifecycle& life = service.life();
  // The day's snapshot, off the start path.
  service.snapshots()->startDaily();
  if (!noBrowser) life.armStartTimer();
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
  const std::string address = http::kOwnOrigin + "/?key=" + service.session().token;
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

  // 14. Serve until the stop action has shut the server down. 15. The
  // service (its database last) goes before the listener, on return.
  return service.serve(**listener);
}

}  // namespace pos
