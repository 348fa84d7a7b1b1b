// The browser is opened on a forwarding file, so that the session key shows
// in no process's command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "http/address.h"
#include "support/http_client.h"
#include "support/process.h"

namespace pos {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using testing::Program;
using testing::TempDir;

// The expected address and the Host header below spell out 43871, so they have to stay equal to
// this value.
constexpr uint16_t kPort = pos::http::kOwnPort;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The condition is tested before the clock, so it is tried at least once, and the 20 ms pause sets
// how late a change is noticed. The steady clock keeps the limit independent of changes to the
// system time.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A browser stand-in that records its arguments, the mode and the contents
// of the file it was given; `launched.args` appears last.
struct RecordingBrowser {
  // Declared first because the initialisers of script and tmp call it.
  TempDir dir;
  std::string script = dir.file("browser.sh");
  std::string tmp = dir.file("tmp");
  RecordingBrowser() {
    std::filesystem::create_directory(tmp);
    // The arguments are written under another name and then renamed, so a waiting test never reads
    // a half-written launched.args and finds the mode and the page already recorded.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "out=" << dir.file("launched") << "\n"
                          << "stat -c %a \"$1\" > \"$out.mode\"\n"
                          << "cp \"$1\" \"$out.html\"\n"
                          << "printf '%s\\n' \"$@\" > \"$out.tmp\"\n"
                          << "mv \"$out.tmp\" \"$out.args\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  // BROWSER makes the program start the script, and TMPDIR sends its forwarding file to a folder
  // where checkLaunch can recognise it.
  std::map<std::string, std::string> env() const { return {{"BROWSER", script}, {"TMPDIR", tmp}}; }
};

struct Launch {
  std::string file;  // the one argument the browser got
  std::string key;   // from the address the file forwards to
};

// Returns a value, so it can use only EXPECT, not ASSERT. After a failed match the key stays
// empty, which is why callers assert on it before going on.
Launch checkLaunch(const RecordingBrowser& b) {
  Launch l;
  EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(b.dir.file("launched.args")); }, 10s));
  const std::string args = readFile(b.dir.file("launched.args"));
  // One argument, a file of the temporary folder, with no key in it.
  EXPECT_EQ(std::count(args.begin(), args.end(), '\n'), 1) << args;
  l.file = args.substr(0, args.find('\n'));
  EXPECT_EQ(std::filesystem::path(l.file).parent_path(), std::filesystem::path(b.tmp)) << args;
  EXPECT_EQ(args.find("key="), std::string::npos) << args;
  // Readable and writable by the owner alone, since the file contains the key.
  EXPECT_EQ(readFile(b.dir.file("launched.mode")), "600\n");
  // The file forwards to the keyed address at once.
  const std::string html = readFile(b.dir.file("launched.html"));
  // The matches point into html, which must therefore outlive them. Group 1 is the whole address
  // and group 2 its 64 hex digits.
  std::smatch m;
  EXPECT_TRUE(std::regex_search(
      html, m,
      std::regex(
          R"re(<meta http-equiv="refresh" content="0;url=(http://127\.0\.0\.1:43871/\?key=([0-9a-f]{64}))">)re")))
      << html;
  if (m.empty()) return l;
  // The page forwards by script as well as by the refresh tag, and both must name the same
  // address.
  EXPECT_NE(html.find("location.replace(\"" + m[1].str() + "\")"), std::string::npos) << html;
  l.key = m[2];
  EXPECT_EQ(args.find(l.key), std::string::npos) << args;
  return l;
}

TEST(Browser, TheForwardingFileIsRemovedOnceThePageHasConnected) {
  RecordingBrowser browser;
  Program p(POS_EXE, {}, browser.env());
  const Launch l = checkLaunch(browser);
  ASSERT_FALSE(l.key.empty());
  EXPECT_EQ(testing::httpRequest(kPort, "GET", "/?key=" + l.key).status, 200);
  // Fetching the page is not enough to remove the file; it goes only after the session stream
  // below has connected.
  EXPECT_TRUE(std::filesystem::exists(l.file));
  HttpClient stream(kPort);
  // Sent raw and read in part because the stream stays open while the test waits for the removal.
  stream.sendRaw("GET /api/session?key=" + l.key + " HTTP/1.1\r\nHost: 127.0.0.1:43871\r\n\r\n");
  EXPECT_NE(stream.readSome(3000).find("data: alive"), std::string::npos);
  EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(l.file); }, 5s));
  EXPECT_EQ(testing::httpRequest(kPort, "POST", "/api/stop", {{"X-POS-Key", l.key}}).status, 200);
  EXPECT_EQ(p.waitExit(10s), 0);
}

TEST(Browser, TheForwardingFileIsRemovedAtExitWhenNoPageConnected) {
  RecordingBrowser browser;
  Program p(POS_EXE, {}, browser.env());
  const Launch l = checkLaunch(browser);
  ASSERT_FALSE(l.key.empty());
  EXPECT_TRUE(std::filesystem::exists(l.file));
  EXPECT_EQ(testing::httpRequest(kPort, "POST", "/api/stop", {{"X-POS-Key", l.key}}).status, 200);
  EXPECT_EQ(p.waitExit(10s), 0);
  // No waiting is needed here: the process has ended, so its cleanup is over.
  EXPECT_FALSE(std::filesystem::exists(l.file));
}

}  // namespace
}  // namespace pos
