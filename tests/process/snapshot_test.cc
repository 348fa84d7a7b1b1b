// The real executable's automatic snapshots: made at start once per local
// day and at every orderly stop, rotated, refused gracefully when they cannot
// be written, listed and downloaded by exact name only.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <set>
#include <thread>

#include "backup/snapshots.h"
#include "http/address.h"
#include "platform/platform.h"
#include "storage/db.h"
#include "support/http_client.h"
#include "support/process.h"

namespace pos {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Program;

constexpr uint16_t kPort = http::kOwnPort;
const std::string kNotSaved = "not saved";

// The name of a copy made at `hour`:00:00 local time on the day `daysBack`
// days before today.
std::string nameOnDay(int daysBack, int hour) {
  CivilTime t = platform::localTime(std::chrono::system_clock::now() - 24h * daysBack);
  t.hour = hour;
  t.minute = 0;
  t.second = 0;
  return snapshotName(t);
}

void touch(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::set<std::string> filesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

testing::HttpResponse get(const std::string& key, const std::string& target) {
  return testing::httpRequest(kPort, "GET", target, {{"X-POS-Key", key}});
}

void addProduct(const std::string& key, const std::string& name) {
  auto r = testing::httpRequest(kPort, "POST", "/api/product",
                                {{"X-POS-Key", key}, {"Content-Type", "application/json"}},
                                R"({"id":0,"name":")" + name + R"(","price":21,"active":true})");
  ASSERT_EQ(r.status, 200) << r.body;
}

Rows products(const fs::path& file) {
  auto db = openDB(file.string());
  EXPECT_TRUE(db.ok());
  auto rows = db->query("SELECT id,name,price,active FROM products ORDER BY id");
  EXPECT_TRUE(rows.ok()) << rows.message();
  return rows.ok() ? *rows : Rows{};
}

// Waits until `backups` holds a snapshot (under its final name) not among
// `besides`, and returns its name; "" after 30 s. The day's copy is made
// after start-up, on a thread of its own.
std::string waitForSnapshot(const fs::path& backups, const std::vector<std::string>& besides = {}) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(backups, ec)) {
      std::string name = e.path().filename().string();
      if (isSnapshotName(name) &&
          std::find(besides.begin(), besides.end(), name) == besides.end()) {
        return name;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

void stopByRoute(Program& p, const std::string& key) {
  auto r = testing::httpRequest(kPort, "POST", "/api/stop", {{"X-POS-Key", key}});
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(p.waitExit(60s), 0) << p.stderrText();
}

// The day's copy at start, a stop copy at the stop route and at SIGTERM;
// each holds the shop's rows as they were at that moment.
TEST(Snapshots, MadeAtStartOncePerDayAndAtEveryStopHoldingTheSameRows) {
  fs::path backups;
  fs::path shop;
  {
    Program p(POS_EXE, {"--no-browser"});
    const std::string key = p.waitForKey();
    ASSERT_FALSE(key.empty()) << p.stderrText();
    backups = p.dir().path() / "backups";
    shop = p.dir().path() / "sats-pos.sqlite3";
    const std::string daily = waitForSnapshot(backups);
    ASSERT_FALSE(daily.empty()) << p.stderrText();
    addProduct(key, "ชาเย็น");
    stopByRoute(p, key);
    const std::string stop = waitForSnapshot(backups, {daily});
    ASSERT_FALSE(stop.empty()) << p.stderrText();
    EXPECT_EQ(products(backups / daily), Rows{});
    EXPECT_EQ(products(backups / stop), products(shop));
    EXPECT_EQ(products(shop).size(), 1u);
    EXPECT_EQ(filesIn(backups), (std::set<std::string>{daily, stop}));
    EXPECT_EQ(p.stderrText().find(kNotSaved), std::string::npos) << p.stderrText();

    // The same folder again: today's copy exists, so none is made at start
    // (and none is begun: a stop cuts a copy in progress short, and says so).
    Program again(POS_EXE, {"--no-browser"}, {},
                  {.prepare =
                       [&](const fs::path& dir) {
                         fs::copy_file(shop, dir / "sats-pos.sqlite3");
                         fs::copy(backups, dir / "backups");
                       },
                   .user = std::nullopt});
    const std::string key2 = again.waitForKey();
    ASSERT_FALSE(key2.empty()) << again.stderrText();
    addProduct(key2, "กาแฟ");
    again.signal(SIGTERM);
    EXPECT_EQ(again.waitExit(60s), 0) << again.stderrText();
    const fs::path backups2 = again.dir().path() / "backups";
    const std::string stop2 = waitForSnapshot(backups2, {daily, stop});
    ASSERT_FALSE(stop2.empty()) << again.stderrText();
    EXPECT_EQ(filesIn(backups2), (std::set<std::string>{daily, stop, stop2}));
    EXPECT_EQ(products(backups2 / stop2), products(again.dir().path() / "sats-pos.sqlite3"));
    EXPECT_EQ(products(backups2 / stop2).size(), 2u);
    EXPECT_EQ(again.stderrText().find(kNotSaved), std::string::npos) << again.stderrText();
  }
}

// A folder holding yesterday's and older copies gets today's at start, and
// keeps exactly the newest 14 daily and 10 stop copies; other files stay.
TEST(Snapshots, RotationKeepsTheNewestAndLeavesOtherFilesAlone) {
  std::vector<std::string> daily, stop;
  // Newest first: a day's copy at 08:00 on each of the last 20 days, and
  // stop copies later yesterday.
  for (int day = 1; day <= 20; ++day) daily.push_back(nameOnDay(day, 8));
  for (int hour = 23; hour >= 9; --hour) stop.push_back(nameOnDay(1, hour));
  std::vector<std::string> seeded = daily;
  seeded.insert(seeded.end(), stop.begin(), stop.end());
  const std::set<std::string> others = {"notes.txt", "sats-pos.sqlite3", "sats-pos-1.sqlite3",
                                        daily[0] + ".old"};
  Program p(POS_EXE, {"--no-browser"}, {},
            {.prepare =
                 [&](const fs::path& dir) {
                   fs::create_directory(dir / "backups");
                   for (const auto& n : daily) touch(dir / "backups" / n);
                   for (const auto& n : stop) touch(dir / "backups" / n);
                   for (const auto& n : others) touch(dir / "backups" / n, "keep " + n);
                 },
             .user = std::nullopt});
  const std::string key = p.waitForKey();
  ASSERT_FALSE(key.empty()) << p.stderrText();
  const fs::path backups = p.dir().path() / "backups";
  const std::string today = waitForSnapshot(backups, seeded);
  ASSERT_FALSE(today.empty()) << p.stderrText();
  stopByRoute(p, key);
  seeded.push_back(today);
  const std::string last = waitForSnapshot(backups, seeded);
  ASSERT_FALSE(last.empty());

  std::set<std::string> expected = others;
  expected.insert(today);
  expected.insert(daily.begin(), daily.begin() + 13);
  expected.insert(last);
  expected.insert(stop.begin(), stop.begin() + 9);
  EXPECT_EQ(filesIn(backups), expected);
  for (const auto& n : others) EXPECT_EQ(readAll(backups / n), "keep " + n);
}

// Small file systems of their own for the folder: this process gets a mount
// namespace of its own (so nothing it mounts is seen outside it), when the
// system lets it (root with the right to mount).
bool ownMounts() {
  static const bool ok = [] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return false;
    }
    const testing::TempDir probe;
    if (mount("tmpfs", probe.path().c_str(), "tmpfs", 0, "size=12k") != 0) return false;
    umount2(probe.path().c_str(), MNT_DETACH);
    return true;
  }();
  return ok;
}

// Mounts a tmpfs with `options` on `dir / "backups"` holding an earlier
// snapshot, read-only when asked.
void smallFolder(const fs::path& dir, const char* options, bool readOnly) {
  const fs::path backups = dir / "backups";
  fs::create_directory(backups);
  ASSERT_EQ(mount("tmpfs", backups.c_str(), "tmpfs", 0, options), 0) << strerror(errno);
  touch(backups / "sats-pos-20250101-000000.sqlite3", "earlier");
  if (readOnly) {
    ASSERT_EQ(mount(nullptr, backups.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, options), 0)
        << strerror(errno);
  }
}

// Unmounts its folder (if any) when it goes, before the program's folder is
// removed.
struct Unmount {
  fs::path at;
  ~Unmount() {
    if (!at.empty()) umount2(at.c_str(), MNT_DETACH);
  }
};

// A snapshot that cannot be written is logged, and the shop goes on: sales,
// the stop and the exit status are as without snapshots, and the earlier
// snapshot stays with no part copy beside it.
TEST(Snapshots, AFolderThatTakesNoFileIsLoggedAndSurvived) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> block;
    bool mounted = false;
  };
  std::vector<Case> cases = {
      {"a file in the folder's place",
       [](const fs::path& dir) { touch(dir / "backups", "not a folder"); }},
  };
  // Permissions stop no write of the superuser; a read-only file system does.
  if (geteuid() != 0) {
    cases.push_back({"a read-only folder", [](const fs::path& dir) {
                       fs::create_directory(dir / "backups");
                       touch(dir / "backups" / "sats-pos-20250101-000000.sqlite3", "earlier");
                       fs::permissions(dir / "backups",
                                       fs::perms::owner_read | fs::perms::owner_exec);
                     }});
  }
  if (ownMounts()) {
    // 12 KiB: room for the earlier snapshot, not for a copy of the shop.
    cases.push_back(
        {"a full disk", [](const fs::path& dir) { smallFolder(dir, "size=12k", false); }, true});
    cases.push_back({"a read-only file system",
                     [](const fs::path& dir) { smallFolder(dir, "size=1m", true); }, true});
  } else {
    std::cerr << "no mount namespace here: the full-disk and read-only file system cases are "
                 "not run\n";
  }
  for (const Case& c : cases) {
    Program p(POS_EXE, {"--no-browser"}, {}, {.prepare = c.block, .user = std::nullopt});
    const Unmount unmount{c.mounted ? p.dir().path() / "backups" : fs::path()};
    const std::string key = p.waitForKey();
    ASSERT_FALSE(key.empty()) << c.what << ": " << p.stderrText();
    EXPECT_FALSE(
        p.waitForLine(R"(automatic snapshot \(daily\) not saved, earlier snapshots kept: .+)")
            .empty())
        << c.what << ": " << p.stderrText();
    addProduct(key, "ชา");
    auto sale = testing::httpRequest(kPort, "POST", "/api/sale",
                                     {{"X-POS-Key", key}, {"Content-Type", "application/json"}},
                                     R"([{"id":1,"name":"ชา","price":21,"qty":2}])");
    EXPECT_EQ(sale.status, 200) << sale.body;
    stopByRoute(p, key);
    EXPECT_FALSE(
        p.waitForLine(R"(automatic snapshot \(stop\) not saved, earlier snapshots kept: .+)")
            .empty())
        << c.what << ": " << p.stderrText();
    const fs::path backups = p.dir().path() / "backups";
    if (fs::is_directory(backups)) {
      std::error_code ignored;  // a read-only file system keeps its modes
      fs::permissions(backups, fs::perms::owner_all, ignored);
      EXPECT_EQ(filesIn(backups), std::set<std::string>{"sats-pos-20250101-000000.sqlite3"})
          << c.what;
      EXPECT_EQ(readAll(backups / "sats-pos-20250101-000000.sqlite3"), "earlier") << c.what;
    } else {
      EXPECT_EQ(readAll(backups), "not a folder");
    }
  }
}

TEST(Snapshots, TheRoutesListAndServeListedNamesOnly) {
  Program p(POS_EXE, {"--no-browser"}, {},
            {.prepare =
                 [](const fs::path& dir) {
                   // Snapshot-like names outside the folder are not snapshots.
                   touch(dir / "sats-pos-20250101-000000.sqlite3", "beside");
                   fs::create_directory(dir / "backups");
                   touch(dir / "backups" / "notes.txt", "notes");
                 },
             .user = std::nullopt});
  const std::string key = p.waitForKey();
  ASSERT_FALSE(key.empty()) << p.stderrText();
  const std::string name = waitForSnapshot(p.dir().path() / "backups");
  ASSERT_FALSE(name.empty()) << p.stderrText();
  const fs::path file = p.dir().path() / "backups" / name;

  auto list = get(key, "/api/snapshots");
  EXPECT_EQ(list.status, 200);
  const std::string listed = R"({"snapshots":[{"name":")" + name + R"(","size":)" +
                             std::to_string(fs::file_size(file)) + R"(,"time":")";
  ASSERT_EQ(list.body.substr(0, listed.size()), listed);
  EXPECT_TRUE(std::regex_match(
      list.body.substr(listed.size()),
      std::regex(R"re(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d([+-]\d\d:\d\d|Z)","kind":"daily"\}\]\}\n)re")))
      << list.body;
  EXPECT_EQ(testing::httpRequest(kPort, "GET", "/api/snapshots").status, 403);
  EXPECT_EQ(testing::httpRequest(kPort, "GET", "/api/snapshot?name=" + name).status, 403);

  auto one = get(key, "/api/snapshot?name=" + name);
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, readAll(file));
  EXPECT_EQ(one.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(one.header("Content-Disposition"), "attachment; filename=\"" + name + "\"");

  const std::string absolute = file.string();
  for (const std::string& bad : {
           std::string("../sats-pos.sqlite3"),
           std::string("..%2Fsats-pos.sqlite3"),
           std::string("%2E%2E%2Fsats-pos.sqlite3"),
           std::string("sats-pos.sqlite3"),
           std::string("notes.txt"),
           std::string("../sats-pos-20250101-000000.sqlite3"),
           std::string("sats-pos-20250101-000000.sqlite3"),
           std::string("backups%2F") + name,
           std::string("%2F") + name,
           std::string("..%2Fbackups%2F") + name,
           absolute,
           std::string(""),
           name + "%00",
           name + ".",
       }) {
    auto r = get(key, "/api/snapshot?name=" + bad);
    EXPECT_EQ(r.status, 404) << bad << ": " << r.body;
    EXPECT_EQ(r.header("Content-Disposition"), "") << bad;
  }
  stopByRoute(p, key);
}

}  // namespace
}  // namespace pos
