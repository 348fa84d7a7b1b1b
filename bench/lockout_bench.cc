// Keyed API requests while 200 local sockets without the key (idle, slow
// heads, reconnecting) press on the connection cap of the real program and a
// page holds its keep-alive stream. Prints how many of 100 requests were
// answered within 1 s, against the goal of 99. Run it in a network namespace
// of its own: the program claims its fixed port.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "http/address.h"
#include "support/attack.h"
#include "support/http_client.h"
#include "support/process.h"

using namespace std::chrono_literals;
using pos::testing::Attack;
using pos::testing::HttpClient;
using pos::testing::Program;

int main() {
  constexpr uint16_t kPort = pos::http::kOwnPort;
  constexpr int kRequests = 100;
  Program p(POS_EXE, {"--no-browser"});
  const std::string key = p.waitForKey();
  if (key.empty()) {
    std::fprintf(stderr, "lockout_bench: the program did not start\n");
    return 1;
  }
  HttpClient stream(kPort);
  stream.sendRaw("GET /api/session?key=" + key + " HTTP/1.1\r\nHost: 127.0.0.1:43871\r\n\r\n");
  const bool streamUp = stream.readSome(3000).find("data: alive") != std::string::npos;

  std::vector<double> ms;
  int answered = 0;
  {
    Attack attack(kPort, 70, 70, 60);
    if (!attack.waitConnections(200)) return 1;
    for (int i = 0; i < kRequests; ++i) {
      (void)attack.waitConnections(200 + 5 * i);
      const auto t0 = std::chrono::steady_clock::now();
      auto r = pos::testing::httpRequest(kPort, "GET", "/api/products", {{"X-POS-Key", key}});
      const auto took = std::chrono::steady_clock::now() - t0;
      if (r.status != 200) std::printf("failed       request %d: status %d\n", i, r.status);
      if (r.status == 200) {
        ++answered;
        ms.push_back(std::chrono::duration<double, std::milli>(took).count());
      }
    }
    std::printf("attack       %ld connections without the key\n", attack.connections());
  }
  while (!stream.readSome(1).empty()) {
  }
  const bool streamStayed = stream.readSome(3000).find("data: alive") != std::string::npos;
  (void)pos::testing::httpRequest(kPort, "POST", "/api/stop", {{"X-POS-Key", key}});
  (void)p.waitExit(10s);

  std::sort(ms.begin(), ms.end());
  const auto within = std::count_if(ms.begin(), ms.end(), [](double m) { return m <= 1000.0; });
  const double median = ms.empty() ? 0 : ms[ms.size() / 2];
  const double slowest = ms.empty() ? 0 : ms.back();
  const bool met = within >= 99 && streamUp && streamStayed;
  std::printf(
      "keyed        answered %d/%d   within 1 s %ld/%d (goal >= 99)   median %.1f ms   "
      "slowest %.1f ms\n",
      answered, kRequests, static_cast<long>(within), kRequests, median, slowest);
  std::printf("stream       %s\n", streamUp && streamStayed ? "stayed up" : "LOST");
  std::printf("met          %s\n", met ? "yes" : "no");
  return 0;
}
