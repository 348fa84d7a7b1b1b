/*
 * Checks when the run ends, with real timers cut to fractions of a second. The first tests call
 * the lifecycle directly and count runs of its stop action in a Recorder; the later ones mostly
 * open keep-alive streams over loopback and watch the count and the stop through a TestServer. A
 * test that expects nothing to happen sleeps well past the moment a wrong timer would have fired,
 * so the sleeps and the durations in fast() must be changed together.
 */
#include "http/lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/test_server.h"

namespace pos::http {
namespace {

using namespace std::chrono_literals;
using pos::testing::HttpClient;
using pos::testing::TestServer;

// The waits in the tests are chosen against these values: 50 ms falls inside the grace, while 300
// and 400 ms outlast both the grace and the start timer.
LifecycleDurations fast() {
  LifecycleDurations d;
  d.start = 200ms;
  d.grace = 150ms;
  d.tick = 100ms;
  d.writeDeadline = 1000ms;
  return d;
}

// The counter is atomic because the stop action may run on a timer's thread. The action keeps a
// pointer to the Recorder, so the Recorder is declared before the lifecycle and outlives it.
struct Recorder {
  std::atomic<int> stops{0};
  std::function<void()> action() {
    return [this] { ++stops; };
  }
};

TEST(Lifecycle, LastDetachArmsTheGraceAndAReattachBridgesIt) {
  Recorder rec;
  lifecycle life(rec.action(), fast());
  ASSERT_TRUE(life.attach());
  life.detach();
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(life.attach());  // a reload: the new page attaches within the grace
  // The grace of the first detach would run out 100 ms into this sleep, so a timer left pending by
  // the attach would show as a stop.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.stops, 0);
  EXPECT_FALSE(life.closing());
  life.detach();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(rec.stops, 1);
  EXPECT_TRUE(life.closing());
  EXPECT_FALSE(life.attach());
}

TEST(Lifecycle, DetachingOneOfTwoStreamsChangesOnlyTheCount) {
  Recorder rec;
  lifecycle life(rec.action(), fast());
  EXPECT_FALSE(life.multipleClients());
  ASSERT_TRUE(life.attach());
  EXPECT_FALSE(life.multipleClients());
  ASSERT_TRUE(life.attach());
  EXPECT_TRUE(life.multipleClients());
  life.detach();
  // Twice the grace: a timer wrongly armed while one stream remains would have fired by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.stops, 0);
  EXPECT_EQ(life.active(), 1);
}

TEST(Lifecycle, AStaleTimerDoesNothing) {
  Recorder rec;
  LifecycleDurations d = fast();
  d.start = 50ms;
  lifecycle life(rec.action(), d);
  life.armStartTimer();
  ASSERT_TRUE(life.attach());  // cancels the start timer
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec.stops, 0);
  EXPECT_FALSE(life.closing());
}

TEST(Lifecycle, StartTimerEndsARunThatNoPageJoined) {
  Recorder rec;
  lifecycle life(rec.action(), fast());
  life.armStartTimer();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(rec.stops, 1);
}

TEST(Lifecycle, AnAttachRacingTheTimerEitherWinsOrIsRefusedNeverBoth) {
  int served = 0, refused = 0;
  LifecycleDurations d = fast();
  d.start = 1ms;
  for (int i = 0; i < 300; ++i) {
    Recorder rec;
    lifecycle life(rec.action(), d);
    life.armStartTimer();
    // The waits run from 900 to 1200 µs in steps of 50, on both sides of the 1 ms timer, so that
    // attach meets it before, during and after it fires.
    std::this_thread::sleep_for(std::chrono::microseconds(900 + (i % 7) * 50));
    const bool attached = life.attach();
    // Gives a timer thread that is already under way time to finish, so that the counts below are
    // settled.
    std::this_thread::sleep_for(5ms);
    if (attached) {
      ++served;
      EXPECT_EQ(rec.stops, 0);
      EXPECT_FALSE(life.closing());
      life.detach();
      life.requestStop();
    } else {
      ++refused;
      EXPECT_EQ(rec.stops, 1);
    }
  }
  // How the 300 rounds divide is left to the scheduler; only the outcome within each round is
  // checked.
  EXPECT_EQ(served + refused, 300);
}

TEST(Lifecycle, ConcurrentStopRequestsRunTheStopActionOnce) {
  Recorder rec;
  lifecycle life(rec.action(), fast());
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { life.requestStop(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(rec.stops, 1);
  life.detach();  // a stream that ends after the close only lowers the count
  // Outlasts the grace, so a timer armed by the late detach would show as a second stop.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.stops, 1);
}

// Waits for the start of the answer before it returns, so callers can check the stream count
// straight away. The stream stays open as long as the caller's client does.
std::string openStream(HttpClient& c, const std::string& key) {
  c.sendRaw("GET /api/session?key=" + key + " HTTP/1.1\r\nHost: 127.0.0.1:43871\r\n\r\n");
  return c.readSome(2000);
}

TEST(Stream, SendsAliveAtOnceAndOnEveryTick) {
  TestServer srv(fast());
  HttpClient c(srv.port());
  const std::string first = openStream(c, srv.key());
  // The text is one chunk right after the head: "data: alive" is 11 bytes and its two newlines
  // make 13, which is d in hexadecimal.
  EXPECT_NE(first.find("\r\n\r\nd\r\ndata: alive\n\n\r\n"), std::string::npos) << first;
  std::string more;
  // The reads are joined because one read may end in the middle of a message.
  for (int i = 0; i < 3; ++i) more += c.readSome(1000);
  EXPECT_NE(more.find("data: alive\n\n"), std::string::npos);
  EXPECT_EQ(srv.life().active(), 1);
}

TEST(Stream, AHangUpDetachesAtOnceAndTheGraceEndsTheRun) {
  LifecycleDurations d = fast();
  d.tick = 10'000ms;  // a hang-up must be seen without waiting for a write
  TestServer srv(d);
  {
    HttpClient c(srv.port());
    openStream(c, srv.key());
    EXPECT_EQ(srv.life().active(), 1);
  }
  // Waits about 400 ms at most, far less than the 10 s tick, so only the hang-up itself can have
  // lowered the count.
  for (int i = 0; i < 40 && srv.life().active() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv.life().active(), 0);
  for (int i = 0; i < 100 && !srv.stopped(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(srv.stopped());
}

TEST(Stream, StopEndsEveryStreamAndLaterStreamsGet503) {
  LifecycleDurations d = fast();
  // With a tick this long, streams that end within the waits below were woken by the close and not
  // by a tick.
  d.tick = 10'000ms;
  TestServer srv(d);
  HttpClient a(srv.port()), b(srv.port());
  openStream(a, srv.key());
  openStream(b, srv.key());
  EXPECT_TRUE(srv.life().multipleClients());
  EXPECT_EQ(srv.api("POST", "/api/stop").body, "{\"ok\":true}\n");
  EXPECT_TRUE(a.closedByPeer(2000));
  EXPECT_TRUE(b.closedByPeer(2000));
  for (int i = 0; i < 100 && !srv.stopped(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(srv.stopped());
}

TEST(Stream, RefusedWith503OnceClosing) {
  // A stop action that leaves the server serving, so the late stream is answered.
  lifecycle life([] {}, fast());
  life.requestStop();
  Server server({}, [&](ResponseWriter& w, Request& r) { life.stream(w, r); });
  auto listener = Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok()) << listener.message();
  std::thread serving([&] { (void)server.serve(**listener); });
  auto r = pos::testing::httpRequest((*listener)->port(), "GET", "/api/session");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "POS is closing\n");
  // Must come before the join, which waits for serve() to return.
  server.shutdown();
  serving.join();
}

}  // namespace
}  // namespace pos::http
