// The real executable under hostile local clients: sockets without the key
// must never lock the shop's own page out.
#include <gtest/gtest.h>

#include "http/address.h"
#include "support/attack.h"
#include "support/http_client.h"
#include "support/process.h"

namespace pos {
namespace {

using namespace std::chrono_literals;
using testing::Attack;
using testing::HttpClient;
using testing::Program;

constexpr uint16_t kPort = pos::http::kOwnPort;

// 200 sockets without the key (idle, slow heads, reconnecting) against the
// cap of 128 places, while a page holds its keep-alive stream: the stream
// stays up and every keyed request is answered. The client waits up to 10 s
// per request: this proves liveness; the speed goal is in bench/.
TEST(Lockout, HostileSocketsNeverLockThePageOut) {
  Program p(POS_EXE, {"--no-browser"});
  const std::string key = p.waitForKey();
  ASSERT_FALSE(key.empty());
  HttpClient stream(kPort);
  stream.sendRaw("GET /api/session?key=" + key + " HTTP/1.1\r\nHost: 127.0.0.1:43871\r\n\r\n");
  ASSERT_NE(stream.readSome(3000).find("data: alive"), std::string::npos);

  int answered = 0;
  {
    Attack attack(kPort, 70, 70, 60);
    ASSERT_TRUE(attack.waitConnections(200));
    for (int i = 0; i < 100; ++i) {
      // Spread over the attack: each request waits for more attacking
      // connections first, so places keep changing hands in between.
      ASSERT_TRUE(attack.waitConnections(200 + 5 * i));
      auto r = testing::httpRequest(kPort, "GET", "/api/products", {{"X-POS-Key", key}});
      if (r.status == 200 && r.body == "[]\n") ++answered;
    }
    EXPECT_GT(attack.connections(), 600);
  }
  EXPECT_EQ(answered, 100);

  // The stream has stayed up all along: past the ticks sent meanwhile, a
  // new one still arrives.
  while (!stream.readSome(1).empty()) {
  }
  EXPECT_NE(stream.readSome(3000).find("data: alive"), std::string::npos);
  EXPECT_EQ(testing::httpRequest(kPort, "POST", "/api/stop", {{"X-POS-Key", key}}).status, 200);
  EXPECT_EQ(p.waitExit(10s), 0);
}

}  // namespace
}  // namespace pos
