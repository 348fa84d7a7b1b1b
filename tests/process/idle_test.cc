// An idle program sleeps: with a page's keep-alive stream and a keyed
// connection open, its threads wake only for the stream's ticks.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/http_client.h"
#include "support/process.h"

namespace pos {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using testing::Program;

constexpr uint16_t kPort = 43871;

// What the kernel has counted for the program's threads.
struct Usage {
  long long cpuNs = 0;              // time on a processor, from each thread's schedstat
  long long voluntarySwitches = 0;  // each time a thread blocked
};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A sanitizer's runtime may keep a thread of its own that sleeps on a timer
// (ThreadSanitizer's wakes every 100 ms). The program itself never sleeps
// while idle, so a thread found asleep in nanosleep is the runtime's.
std::set<std::string> runtimeThreads(pid_t pid) {
  std::set<std::string> out;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    if (readFile(task.path() / "wchan").find("nanosleep") != std::string::npos) {
      out.insert(task.path().filename().string());
    }
  }
  return out;
}

// Per thread id.
std::map<std::string, Usage> usageOf(pid_t pid) {
  std::map<std::string, Usage> out;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    Usage& u = out[task.path().filename().string()];
    std::istringstream sched(readFile(task.path() / "schedstat"));
    sched >> u.cpuNs;
    std::istringstream status(readFile(task.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        u.voluntarySwitches = std::stoll(line.substr(line.find(':') + 1));
      }
    }
  }
  return out;
}

// What the threads not in `skip` used between the two counts.
Usage usedBetween(const std::map<std::string, Usage>& before,
                  const std::map<std::string, Usage>& after, const std::set<std::string>& skip) {
  Usage used;
  for (const auto& [tid, u] : after) {
    if (skip.count(tid)) continue;
    const auto b = before.find(tid);
    const Usage start = b == before.end() ? Usage{} : b->second;
    used.cpuNs += u.cpuNs - start.cpuNs;
    used.voluntarySwitches += u.voluntarySwitches - start.voluntarySwitches;
  }
  return used;
}

TEST(Idle, AnIdleProgramWakesOnlyForTheStreamsTicks) {
  Program p(POS_EXE, {"--no-browser"});
  const std::string key = p.waitForKey();
  ASSERT_FALSE(key.empty());

  // A page: its keep-alive stream, and its connection for API requests,
  // trusted by one keyed request and then left idle.
  HttpClient stream(kPort);
  stream.sendRaw("GET /api/session?key=" + key + " HTTP/1.1\r\nHost: 127.0.0.1:43871\r\n\r\n");
  ASSERT_NE(stream.readSome(3000).find("data: alive\n\n"), std::string::npos);
  HttpClient api(kPort);
  ASSERT_EQ(api.request("GET", "/api/products", {{"X-POS-Key", key}}).status, 200);

  std::set<std::string> skip = runtimeThreads(p.pid());
  const auto t0 = std::chrono::steady_clock::now();
  const auto before = usageOf(p.pid());
  std::this_thread::sleep_for(10s);  // the span measured, not a wait for an event
  const auto after = usageOf(p.pid());
  const auto span = std::chrono::steady_clock::now() - t0;
  skip.merge(runtimeThreads(p.pid()));
  const Usage used = usedBetween(before, after, skip);

  const double cpuMs = static_cast<double>(used.cpuNs) / 1e6;
  const long long switches = used.voluntarySwitches;
  std::printf("idle %.1f s: %.2f ms of CPU, %lld voluntary context switches\n",
              std::chrono::duration<double>(span).count(), cpuMs, switches);
  RecordProperty("cpu_us", static_cast<int>(cpuMs * 1000));
  RecordProperty("voluntary_switches", static_cast<int>(switches));
  // Five ticks of the stream in 10 s, each a wake-up and a write or two.
  EXPECT_LT(cpuMs, 5.0);
  EXPECT_LT(switches, 50);

  EXPECT_TRUE(p.running());
  EXPECT_EQ(api.request("POST", "/api/stop", {{"X-POS-Key", key}}).status, 200);
  EXPECT_EQ(p.waitExit(10s), 0);
}

}  // namespace
}  // namespace pos
