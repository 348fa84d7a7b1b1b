// An idle program sleeps: with a page's keep-alive stream and a keyed
// connection open, its threads wake only for the stream's ticks.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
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

// What the kernel has counted for the threads of one process.
struct Usage {
  long long cpuNs = 0;              // time on a processor, from each thread's schedstat
  long long voluntarySwitches = 0;  // each time a thread blocked
};

Usage usageOf(pid_t pid) {
  Usage u;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream sched(task.path() / "schedstat");
    long long ns = 0;
    if (sched >> ns) u.cpuNs += ns;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        u.voluntarySwitches += std::stoll(line.substr(line.find(':') + 1));
      }
    }
  }
  return u;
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

  const Usage before = usageOf(p.pid());
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(10s);  // the span measured, not a wait for an event
  const Usage after = usageOf(p.pid());
  const auto span = std::chrono::steady_clock::now() - t0;

  const double cpuMs = static_cast<double>(after.cpuNs - before.cpuNs) / 1e6;
  const long long switches = after.voluntarySwitches - before.voluntarySwitches;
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
