// The real executable: arguments, the single-instance guard, the address
// line, and orderly shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "http/address.h"
#include "storage/db.h"
#include "storage/schema.h"
#include "support/http_client.h"
#include "support/process.h"

namespace pos {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using testing::Program;

// Starts the real executable in folders prepared for each case and judges it from outside: exit
// status, stderr, HTTP answers and the database file. Refused starts must exit with 1 and leave
// the database absent or byte for byte as it was. Starts that succeed are driven with the key read
// from the address line, then ended by the stop route or SIGTERM and expected to exit with 0.
constexpr uint16_t kPort = pos::http::kOwnPort;

std::string dbPath(const Program& p) { return p.dir().file("sats-pos.sqlite3"); }

// Checks only the route's answer. The process may still be winding down on return, so callers wait
// for the exit themselves.
void stop(const std::string& key) {
  auto r = testing::httpRequest(kPort, "POST", "/api/stop", {{"X-POS-Key", key}});
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
}

TEST(Startup, UnknownArgumentsFailBeforeAnythingIsOpened) {
  // Near misses are included: a value after the flag, a single dash, a valid flag followed by a
  // stray word, and an empty argument. A missing database file afterwards shows that the refusal
  // came before storage was opened.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--no-browser=1"}, {"-no-browser"}, {"--no-browser", "x"}, {"--help"}, {""}}) {
    Program p(POS_EXE, args);
    EXPECT_EQ(p.waitExit(10s), 1) << args.back();
    EXPECT_NE(p.stderrText().find("Unknown argument"), std::string::npos) << p.stderrText();
    EXPECT_FALSE(std::filesystem::exists(dbPath(p)));
  }
}

TEST(Startup, NoBrowserTwiceServesAndLogsOneAddressLine) {
  Program p(POS_EXE, {"--no-browser", "--no-browser"});
  const std::string key = p.waitForKey();
  ASSERT_FALSE(key.empty()) << p.stderrText();
  // regex_match must cover the whole of stderr, so a second address line or any other log output
  // fails the test too.
  EXPECT_TRUE(std::regex_match(
      p.stderrText(),
      std::regex(
          R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http://127\.0\.0\.1:43871/\?key=[0-9a-f]{64}\n)")))
      << p.stderrText();
  EXPECT_TRUE(std::filesystem::exists(dbPath(p)));
  EXPECT_TRUE(std::filesystem::exists(p.dir().file("sats-pos.sqlite3")));
  auto page = testing::httpRequest(kPort, "GET", "/?key=" + key);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(testing::httpRequest(kPort, "GET", "/").status, 403);
  // With no page ever attached it does not stop on its own.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(p.running());
  stop(key);
  EXPECT_EQ(p.waitExit(10s), 0);
}

TEST(Startup, ASecondCopyFailsAndLeavesTheFirstUntouched) {
  Program first(POS_EXE, {"--no-browser"});
  const std::string key = first.waitForKey();
  ASSERT_FALSE(key.empty());
  // The second copy gets a folder of its own, so a shared database file cannot be what stops it.
  Program second(POS_EXE, {"--no-browser"});
  EXPECT_EQ(second.waitExit(10s), 1);
  EXPECT_NE(second.stderrText().find("Pellimar POS may already be running. Return to its browser "
                                     "tab, or wait a few seconds after closing the last POS tab: "),
            std::string::npos)
      << second.stderrText();
  EXPECT_FALSE(std::filesystem::exists(dbPath(second)));
  EXPECT_TRUE(first.running());
  EXPECT_EQ(testing::httpRequest(kPort, "GET", "/?key=" + key).status, 200);
  stop(key);
  EXPECT_EQ(first.waitExit(10s), 0);
}

// Reads raw bytes for before-and-after comparisons. A file that cannot be opened gives an empty
// string.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The connection is local, so it is gone before the caller reads the file. A failed ASSERT here
// leaves only this helper; the caller's next statement still runs.
void makeDatabase(const std::filesystem::path& path, const std::vector<std::string>& statements) {
  auto db = openDB(path.string());
  ASSERT_TRUE(db.ok()) << db.message();
  for (const auto& sql : statements) ASSERT_TRUE(db->query(sql).ok()) << sql;
}

TEST(Startup, AnotherProgramsDatabaseIsRefusedAndLeftAsItWas) {
  std::string before;
  Program p(POS_EXE, {"--no-browser"}, {},
            {.prepare =
                 [&before](const std::filesystem::path& dir) {
                   makeDatabase(
                       dir / "sats-pos.sqlite3",
                       {"CREATE TABLE sales(id INTEGER PRIMARY KEY,created TEXT,total INTEGER)",
                        "INSERT INTO sales(created,total) VALUES('2025-01-01',5)"});
                   // Taken after the last statement and before the program runs, so any later
                   // difference is the program's doing.
                   before = readFile(dir / "sats-pos.sqlite3");
                 },
             .user = std::nullopt});
  EXPECT_EQ(p.waitExit(10s), 1);
  EXPECT_NE(p.stderrText().find("ไฟล์ sats-pos.sqlite3 ไม่ใช่ฐานข้อมูลของโปรแกรมนี้"), std::string::npos)
      << p.stderrText();
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two binary files.
  EXPECT_TRUE(readFile(p.dir().path() / "sats-pos.sqlite3") == before) << "the file changed";
}

// File modes do not stop root, so as root the program runs as "nobody".
TEST(Startup, AReadOnlyDatabaseOrFolderIsRefusedAtStart) {
  const struct {
    const char* what;
    std::filesystem::perms folder, file;
    // When false, no file is created, the file mode goes unused, and the test checks that the
    // program has not made a database either.
    bool database = true;
  } cases[] = {
      {"read-only file", std::filesystem::perms::all, std::filesystem::perms(0444)},
      {"read-only folder", std::filesystem::perms(0555), std::filesystem::perms(0666)},
      {"read-only folder, no database yet", std::filesystem::perms(0555),
       std::filesystem::perms(0666), false},
  };
  for (const auto& c : cases) {
    std::string before;
    ::pos::testing::ProgramSetup setup{
        .prepare =
            [&](const std::filesystem::path& dir) {
              const auto path = dir / "sats-pos.sqlite3";
              if (c.database) {
                {
                  // The inner block closes the connection before the bytes are read and the modes
                  // are tightened.
                  auto db = openDB(path.string());
                  ASSERT_TRUE(db.ok() && initDB(*db).ok());
                }
                before = readFile(path);
                std::filesystem::permissions(path, c.file);
              }
              // The folder comes last: once it is 0555, an unprivileged test process could no
              // longer create the database in it.
              std::filesystem::permissions(dir, c.folder);
            },
        .user = geteuid() == 0 ? std::optional<uid_t>(65534) : std::nullopt,
    };
    Program p(POS_EXE, {"--no-browser"}, {}, setup);
    const auto status = p.waitExit(10s);
    // Checked before the exit status, because a failed switch of user says nothing about the
    // database. The skip ends the whole test, not just this case.
    if (p.stderrText().find("cannot switch user") != std::string::npos) {
      GTEST_SKIP() << "cannot run the program as an unprivileged user here";
    }
    EXPECT_EQ(status, 1) << c.what;
    EXPECT_NE(p.stderrText().find("ไฟล์ sats-pos.sqlite3 บันทึกไม่ได้ "
                                  "(ไฟล์หรือโฟลเดอร์อ่านได้อย่างเดียว)"),
              std::string::npos)
        << c.what << ": " << p.stderrText();
    if (c.database) {
      EXPECT_TRUE(readFile(p.dir().path() / "sats-pos.sqlite3") == before)
          << c.what << ": the file changed";
    } else {
      EXPECT_FALSE(std::filesystem::exists(p.dir().path() / "sats-pos.sqlite3")) << c.what;
    }
    // Writable again, so that the folder can be removed without root.
    std::filesystem::permissions(p.dir().path(), std::filesystem::perms::owner_all);
  }
}

TEST(Startup, ABrowserThatCannotStartFailsWithoutServing) {
  // Without --no-browser the program has to launch a browser, and BROWSER names a path that does
  // not exist.
  Program p(POS_EXE, {}, {{"BROWSER", "/nonexistent/browser"}});
  EXPECT_EQ(p.waitExit(10s), 1);
  EXPECT_NE(p.stderrText().find("cannot open browser: "), std::string::npos) << p.stderrText();
}

// A request whose headers are still arriving is running; an orderly stop
// (here SIGTERM, or the stop route) waits for its answer.
void stopDuringARunningRequest(bool bySignal) {
  Program p(POS_EXE, {"--no-browser"});
  const std::string key = p.waitForKey();
  ASSERT_FALSE(key.empty());
  HttpClient slow(kPort);
  // The blank line that ends the headers is held back, so the request stays unfinished until the
  // later send.
  slow.sendRaw("GET /?key=" + key + " HTTP/1.1\r\nHost: 127.0.0.1:43871\r\n");
  // Gives the program time to take up the request before the stop arrives.
  std::this_thread::sleep_for(200ms);
  if (bySignal) {
    p.signal(SIGTERM);
  } else {
    stop(key);
  }
  // Still running half a second after the stop shows that it is waiting for this request; the
  // blank line then completes it and must bring a normal 200.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(p.running());
  slow.sendRaw("\r\n");
  auto res = slow.readResponse();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(p.waitExit(10s), 0);
}

TEST(Shutdown, SigtermWaitsForTheRunningRequest) { stopDuringARunningRequest(true); }

TEST(Shutdown, StopRouteWaitsForTheRunningRequest) { stopDuringARunningRequest(false); }

TEST(Shutdown, SlowHeadersAreCutAfterFiveSeconds) {
  Program p(POS_EXE, {"--no-browser"});
  const std::string key = p.waitForKey();
  ASSERT_FALSE(key.empty());
  HttpClient slow(kPort);
  slow.sendRaw("GET /?key=" + key + " HTTP/1.1\r\n");
  const auto t0 = std::chrono::steady_clock::now();
  // The wait of 10 s reaches past the 7 s bound, so a cut that comes somewhat late shows up as a
  // wrong time rather than as no close at all.
  EXPECT_TRUE(slow.closedByPeer(10'000));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GT(took, 4s);
  EXPECT_LT(took, 7s);
  stop(key);
  EXPECT_EQ(p.waitExit(10s), 0);
}

}  // namespace
}  // namespace pos
