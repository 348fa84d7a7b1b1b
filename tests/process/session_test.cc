// The real executable lives as long as a page holds its keep-alive stream.
#include <gtest/gtest.h>

#include <thread>

#include "http/address.h"
#include "support/http_client.h"
#include "support/process.h"

namespace pos {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using testing::Program;

// Runs the real executable without a browser, takes its key, and holds or drops keep-alive streams
// to see when the process ends. openStream hands each test a stream that has already delivered its
// first tick, so later timings start from a known point. Every test expects exit status 0.
constexpr uint16_t kPort = pos::http::kOwnPort;

// Expects the head and the first tick in a single read. The checks are EXPECT because ASSERT
// cannot return from a function with a result, so the caller gets the client even after a failed
// check.
std::unique_ptr<HttpClient> openStream(const std::string& key) {
  auto c = std::make_unique<HttpClient>(kPort);
  c->sendRaw("GET /api/session?key=" + key + " HTTP/1.1\r\nHost: 127.0.0.1:43871\r\n\r\n");
  const std::string head = c->readSome(3000);
  EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  EXPECT_NE(head.find("data: alive\n\n"), std::string::npos) << head;
  return c;
}

TEST(Session, StreamTicksEveryTwoSecondsAndClosingTheLastEndsTheRunAfterTheGrace) {
  Program p(POS_EXE, {"--no-browser"});
  const std::string key = p.waitForKey();
  ASSERT_FALSE(key.empty());
  auto stream = openStream(key);
  // openStream has already read the first tick, so the gap runs from there to the second.
  const auto t0 = std::chrono::steady_clock::now();
  std::string tick = stream->readSome(3000);
  const auto gap = std::chrono::steady_clock::now() - t0;
  EXPECT_NE(tick.find("data: alive\n\n"), std::string::npos);
  EXPECT_GT(gap, 1500ms);
  EXPECT_LT(gap, 2500ms);

  stream.reset();  // the tab closes
  const auto closed = std::chrono::steady_clock::now();
  const auto status = p.waitExit(10s);
  const auto took = std::chrono::steady_clock::now() - closed;
  EXPECT_EQ(status, 0);
  EXPECT_GT(took, 4s);
  EXPECT_LT(took, 7s);
}

TEST(Session, AReloadWithinTheGraceKeepsTheProgramRunning) {
  Program p(POS_EXE, {"--no-browser"});
  const std::string key = p.waitForKey();
  ASSERT_FALSE(key.empty());
  auto first = openStream(key);
  first.reset();
  std::this_thread::sleep_for(1s);
  // Opened 1 s after the close; with the 6 s below, the check comes 7 s after it, by when the test
  // above expects a program without streams to have ended.
  auto second = openStream(key);
  std::this_thread::sleep_for(6s);
  EXPECT_TRUE(p.running());
  EXPECT_EQ(testing::httpRequest(kPort, "POST", "/api/stop", {{"X-POS-Key", key}}).status, 200);
  EXPECT_TRUE(second->closedByPeer(2000));
  EXPECT_EQ(p.waitExit(10s), 0);
}

TEST(Session, StopEndsBothStreamsAtOnceAndRefusesNewOnes) {
  Program p(POS_EXE, {"--no-browser"});
  const std::string key = p.waitForKey();
  ASSERT_FALSE(key.empty());
  auto a = openStream(key);
  auto b = openStream(key);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = testing::httpRequest(kPort, "POST", "/api/stop", {{"X-POS-Key", key}});
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  // Each wait may last 2 s, but the stop and both closures together must take under 1 s.
  EXPECT_TRUE(a->closedByPeer(2000));
  EXPECT_TRUE(b->closedByPeer(2000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // A late stream gets 503 while the process winds down, or no connection at all.
  auto late = testing::httpRequest(kPort, "GET", "/api/session?key=" + key);
  if (late.status != 0) {
    EXPECT_EQ(late.status, 503);
    EXPECT_EQ(late.body, "POS is closing\n");
  }
  EXPECT_EQ(p.waitExit(10s), 0);
}

}  // namespace
}  // namespace pos
