#include "http/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/security_headers.h"

namespace pos::http {
namespace {

using pos::testing::expectSecurityHeaders;
using pos::testing::HttpClient;
using pos::testing::HttpResponse;
using namespace std::chrono_literals;

// Body pieces of sizes below, at and far above the response writer's 64 KiB
// buffer, each of its own letter, so a piece lost, doubled or misplaced shows.
std::vector<std::string> pieces() {
  std::vector<std::string> out;
  const std::size_t sizes[] = {1, 100, 65'535, 1, 65'536, 10, 3'000'000, 70'000, 7};
  char letter = 'a';
  for (std::size_t n : sizes) out.emplace_back(n, letter++);
  return out;
}

std::size_t piecesLength() {
  std::size_t n = 0;
  for (const std::string& piece : pieces()) n += piece.size();
  return n;
}

// A server on an ephemeral port whose handler echoes the body length, read
// under a 1 MiB limit, or sleeps when asked.
class ServerTest : public ::testing::Test {
 protected:
  void start(ServerSettings settings = {}) {
    server = std::make_unique<Server>(settings, [this](ResponseWriter& w, Request& r) {
      ++requests;
      if (r.path() == "/sleep") {
        std::this_thread::sleep_for(400ms);
        (void)w.write("slept");
        return;
      }
      if (r.path() == "/hold") {
        std::unique_lock lock(holdMu);
        ++holding;
        holdCv.notify_all();
        holdCv.wait(lock, [this] { return released; });
        (void)w.write("held");
        return;
      }
      if (r.path() == "/trust") r.trustConnection();
      if (r.path() == "/pieces") {
        // A known length when asked for, then writes of every size around
        // the writer's buffer.
        if (!r.queryValue("length").empty()) {
          w.setHeader("Content-Length", std::to_string(piecesLength()));
        }
        for (const std::string& piece : pieces()) (void)w.write(piece);
        return;
      }
      if (r.path() == "/cut") {
        // Begins an answer (past the buffer when asked), then gives it up.
        (void)w.write(std::string(r.queryValue("big").empty() ? 10 : 100'000, 'c'));
        w.abandon();
        return;
      }
      if (r.path() == "/headers") {
        {
          std::string value = "first";
          w.setHeader("x-one", value);
          value = "gone";
        }
        w.setHeader("X-ONE", std::string(40, 'v'));
        w.setStaticHeader("X-Two", "lasting");
        w.setHeader("x-two", "owned");
        w.setStaticHeader("X-Frame-Options", "SAMEORIGIN");
        w.setHeader("x-three", std::string(r.queryValue("q")));
        w.removeHeader("referrer-policy");
        w.setStaticHeader("x-one", "last");
        (void)w.write("h");
        return;
      }
      if (r.path() == "/stream") {
        for (int i = 0; i < 3; ++i) {
          (void)w.write("part");
          (void)w.flush();
        }
        return;
      }
      auto body = r.readBody(1'048'576);
      if (!body.ok()) {
        w.writeHeader(400);
        (void)w.write(body.message());
        return;
      }
      (void)w.write(r.method() + " " + r.path() + " " + std::to_string(body->size()) + " " +
                    r.queryValue("q"));
    });
    auto l = Listener::listen("127.0.0.1", 0);
    ASSERT_TRUE(l.ok()) << l.message();
    listener = std::move(*l);
    port = listener->port();
    serving = std::thread([this] { served = server->serve(*listener); });
  }
  void TearDown() override {
    release();
    if (server) server->shutdown();
    if (serving.joinable()) serving.join();
  }
  std::string post(std::size_t size, const std::string& extra = "") {
    HttpClient c(port);
    c.sendRaw("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(size) + "\r\n" +
              extra + "\r\n" + std::string(size, 'x'));
    auto res = c.readResponse();
    return std::to_string(res.status) + " " + res.body;
  }

  // Waits until `n` requests are inside /hold.
  // Waits until `n` connections wait for their next request: a client has
  // its answer a moment before the server's side is idle again.
  bool waitIdle(std::size_t n, std::size_t open = 0) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (server->idleConnections() != n || (open && server->openConnections() != open)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  bool waitHolding(int n) {
    std::unique_lock lock(holdMu);
    return holdCv.wait_for(lock, 10s, [&] { return holding >= n; });
  }
  void release() {
    std::lock_guard lock(holdMu);
    released = true;
    holdCv.notify_all();
  }

  std::mutex holdMu;
  std::condition_variable holdCv;
  int holding = 0;
  bool released = false;
  std::unique_ptr<Server> server;
  std::unique_ptr<Listener> listener;
  std::thread serving;
  Status served;
  uint16_t port = 0;
  std::atomic<int> requests{0};
};

TEST_F(ServerTest, BodyLimitIsExactForLengthAndChunkedBodies) {
  start();
  EXPECT_EQ(post(1'048'576), "200 POST /echo 1048576 ");
  EXPECT_EQ(post(1'048'577), "400 request body too large");

  HttpClient c(port);
  std::string chunk(600'000, 'y');
  char size[16];
  std::snprintf(size, sizeof size, "%zx", chunk.size());
  c.sendRaw("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
            std::string(size) + "\r\n" + chunk + "\r\n" + size + "\r\n" + chunk + "\r\n0\r\n\r\n");
  auto res = c.readResponse();
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "request body too large");
  EXPECT_EQ(res.header("Connection"), "close");
}

TEST_F(ServerTest, KeepAliveServesPipelinedRequestsInOrder) {
  start();
  HttpClient c(port);
  c.sendRaw(
      "GET /a?q=1%2B1+x HTTP/1.1\r\nHost: h\r\n\r\nPOST /b HTTP/1.1\r\nHost: h\r\n"
      "Content-Length: 3\r\n\r\nabcGET /%63 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.readResponse().body, "GET /a 0 1+1 x");
  EXPECT_EQ(c.readResponse().body, "POST /b 3 ");
  EXPECT_EQ(c.readResponse().body, "GET /c 0 ");
}

TEST_F(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  start();
  HttpClient c(port);
  c.sendRaw("POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.readSome(2000), "HTTP/1.1 100 Continue\r\n\r\n");
  c.sendRaw("ok");
  EXPECT_EQ(c.readResponse().body, "POST /e 2 ");
}

// A length over the limit is refused from the head alone: the client that
// waits to be told to go on is told no instead, and keeps its body.
TEST_F(ServerTest, ALengthOverTheLimitIsRefusedBeforeTheBodyIsAskedFor) {
  start();
  HttpClient c(port);
  c.sendRaw(
      "POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\nExpect: 100-continue\r\n\r\n");
  const HttpResponse res = c.readResponse();
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "request body too large");
  EXPECT_EQ(res.header("Connection"), "close");
}

// A header set again keeps its place and its first spelling; a removed one
// is gone; a value the handler no longer holds went out as it was set.
TEST_F(ServerTest, HeadersKeepTheirPlaceAndTheValueLastSet) {
  start();
  HttpClient c(port);
  for (const std::string& q : {std::string("a"), std::string(300, 'q')}) {
    const HttpResponse res = c.request("GET", "/headers?q=" + q, {{"Host", "h"}});
    ASSERT_EQ(res.status, 200);
    const pos::testing::Headers want = {
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "SAMEORIGIN"},
        {"Content-Security-Policy", res.header("Content-Security-Policy")},
        {"x-one", "last"},
        {"X-Two", "owned"},
        {"x-three", q},
        {"Content-Length", "1"},
    };
    EXPECT_EQ(res.headers, want);
    EXPECT_EQ(res.body, "h");
  }
}

TEST_F(ServerTest, ALastChunkThatArrivesInPiecesEndsTheBody) {
  start();
  // The start of the last chunk comes with the head, so the body parser has
  // begun it when the rest arrives after the 100 Continue, a byte at a time.
  const std::string head =
      "POST /e HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
      "Expect: 100-continue\r\n\r\n0\r\n";
  HttpClient whole(port);
  whole.sendRaw(head);
  EXPECT_EQ(whole.readSome(2000), "HTTP/1.1 100 Continue\r\n\r\n");
  whole.sendRaw("\r");
  whole.sendRaw("\n");
  EXPECT_EQ(whole.readResponse().body, "POST /e 0 ");

  // One byte more and then the end of the stream: a body cut short.
  HttpClient cut(port);
  cut.sendRaw(head);
  EXPECT_EQ(cut.readSome(2000), "HTTP/1.1 100 Continue\r\n\r\n");
  cut.sendRaw("\r");
  cut.shutdownSend();
  const HttpResponse res = cut.readResponse();
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "reading request body: connection closed");
}

TEST_F(ServerTest, MalformedRequestsAreRefusedInPlainText) {
  start();
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(70'000, 'a') + "\r\n\r\n", 431},
      {"BLAH\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nGET /x HTTP/1.1\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    HttpClient client(port);
    client.sendRaw(c.request);
    auto res = client.readResponse();
    EXPECT_EQ(res.status, c.status) << c.request.substr(0, 40);
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.header("Connection"), "close");
    expectSecurityHeaders(res, c.request.substr(0, 40));
  }
  EXPECT_EQ(requests, 0);
}

TEST_F(ServerTest, SlowHeadersAreCutAtTheHeaderDeadline) {
  ServerSettings s;
  s.readHeaderTimeout = 300ms;
  start(s);
  HttpClient c(port);
  c.sendRaw("GET / HTTP/1.1\r\nHost: h\r\n");  // never finished
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closedByPeer(5000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(requests, 0);
}

TEST_F(ServerTest, IdleConnectionsCloseAfterTheIdleTime) {
  ServerSettings s;
  s.idleTimeout = 300ms;
  start(s);
  HttpClient c(port);
  EXPECT_EQ(c.request("GET", "/x").status, 200);
  EXPECT_TRUE(c.closedByPeer(5000));
}

TEST_F(ServerTest, ShutdownWaitsForTheRunningRequestAndClosesIdleConnections) {
  start();
  HttpClient idle(port);
  EXPECT_EQ(idle.request("GET", "/x").status, 200);
  HttpClient busy(port);
  busy.sendRaw("GET /sleep HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  server->shutdown();
  EXPECT_EQ(server->openConnections(), 0u);
  serving.join();
  EXPECT_TRUE(served.ok());
  auto res = busy.readResponse();
  EXPECT_EQ(res.body, "slept");
  EXPECT_EQ(res.header("Connection"), "close");
  EXPECT_TRUE(idle.closedByPeer(2000));
  // The listener is closed.
  HttpClient late(port);
  EXPECT_EQ(late.request("GET", "/x").status, 0);
}

TEST_F(ServerTest, ShutdownEndsTheAcceptLoopAndIdleConnectionsAtOnce) {
  std::vector<double> ms;
  for (int round = 0; round < 5; ++round) {
    start();
    HttpClient untrusted(port), trusted(port);
    EXPECT_EQ(untrusted.request("GET", "/x").status, 200);
    EXPECT_EQ(trusted.request("GET", "/trust").status, 200);
    ASSERT_TRUE(waitIdle(2));
    const auto t0 = std::chrono::steady_clock::now();
    server->shutdown();
    serving.join();
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_TRUE(served.ok());
    EXPECT_TRUE(untrusted.closedByPeer(2000));
    EXPECT_TRUE(trusted.closedByPeer(2000));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("shutdown: median %.2f ms, slowest %.2f ms of 5\n", ms[2], ms[4]);
  // Woken by the stop, not released by a deadline: the accept loop has none,
  // and the idle connections have 3 s (untrusted) and 30 s (trusted). The
  // bound leaves room for a busy machine; the figures above are typically
  // a few milliseconds (the idle process test shows that nothing polls).
  EXPECT_LT(ms[4], 1000.0) << "slowest of 5 shutdowns, ms";
}

TEST_F(ServerTest, FlushedAnswersAreChunkedAndSmallOnesCarryTheirLength) {
  start();
  HttpClient c(port);
  auto streamed = c.request("GET", "/stream");
  EXPECT_EQ(streamed.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(streamed.body, "partpartpart");
  auto small = c.request("GET", "/x");
  EXPECT_EQ(small.header("Content-Length"), std::to_string(small.body.size()));
}

// Large writes leave the writer without passing through its buffer: the body
// must still come out whole and in order, chunked or with its length, and
// the connection must serve the next request.
TEST_F(ServerTest, WritesOfEverySizeMakeTheWholeBodyInOrder) {
  start();
  std::string whole;
  for (const std::string& piece : pieces()) whole += piece;
  HttpClient c(port);
  for (const char* target : {"/pieces", "/pieces?length=1", "/pieces"}) {
    SCOPED_TRACE(target);
    auto res = c.request("GET", target);
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(res.body == whole) << res.body.size() << " bytes instead of " << whole.size();
    const bool length = std::string(target).find("length") != std::string::npos;
    EXPECT_EQ(res.header("Transfer-Encoding"), length ? "" : "chunked");
    EXPECT_EQ(res.header("Content-Length"), length ? std::to_string(whole.size()) : "");
  }
  EXPECT_EQ(c.request("GET", "/x").status, 200);
}

// An answer given up after its first bytes went out never reaches the client
// as a whole one: the connection ends before the answer does.
TEST_F(ServerTest, AnAbandonedAnswerIsCutOff) {
  start();
  for (const char* target : {"/cut", "/cut?big=1"}) {
    SCOPED_TRACE(target);
    HttpClient c(port);
    EXPECT_EQ(c.request("GET", target).status, 0);
    EXPECT_TRUE(c.closedByPeer(5000));
  }
}

// At the cap a newcomer takes the place of the connection idle the longest:
// untrusted ones before trusted ones; a running request keeps its place.
TEST_F(ServerTest, AtTheCapTheLongestIdleConnectionMakesRoom) {
  ServerSettings s;
  s.maxConnections = 3;
  s.untrustedIdleTimeout = 60s;  // only making room closes a connection here
  start(s);
  // Each client connects only when its turn comes: connecting takes a place.
  HttpClient busy(port);
  busy.sendRaw("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(waitHolding(1));
  HttpClient trusted(port);
  EXPECT_EQ(trusted.request("GET", "/trust").status, 200);
  HttpClient older(port);
  EXPECT_EQ(older.request("GET", "/x").status, 200);
  ASSERT_TRUE(waitIdle(2));
  // Three places taken (busy, trusted, older): the newer client takes the
  // place of the untrusted idle one, not of the trusted one.
  HttpClient newer(port);
  EXPECT_EQ(newer.request("GET", "/x").status, 200);
  EXPECT_TRUE(older.closedByPeer(5000));
  ASSERT_TRUE(waitIdle(2));
  // The next newcomer finds only trusted and untrusted idle ones: the
  // untrusted goes first again.
  HttpClient third(port);
  EXPECT_EQ(third.request("GET", "/x").status, 200);
  EXPECT_TRUE(newer.closedByPeer(5000));
  EXPECT_EQ(trusted.request("GET", "/x").status, 200);
  release();
  EXPECT_EQ(busy.readResponse().body, "held");
}

TEST_F(ServerTest, AStalledHeadGivesWayButARunningRequestDoesNot) {
  ServerSettings s;
  s.maxConnections = 2;
  s.readHeaderTimeout = s.untrustedIdleTimeout = 60s;  // only making room closes a connection
  start(s);
  HttpClient busy(port);
  busy.sendRaw("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(waitHolding(1));
  HttpClient stalled(port);
  stalled.sendRaw("GET /x HTTP/1.1\r\nHost: h\r\n");
  HttpClient c(port);
  EXPECT_EQ(c.request("GET", "/x").status, 200);
  EXPECT_TRUE(stalled.closedByPeer(5000));
  release();
  EXPECT_EQ(busy.readResponse().body, "held");
}

// A client that has just connected is most likely sending its request: a
// stalled head gives way first, however new it is.
TEST_F(ServerTest, AJustConnectedClientKeepsItsPlaceBeforeAStalledHead) {
  ServerSettings s;
  s.maxConnections = 3;
  s.readHeaderTimeout = s.untrustedIdleTimeout = 60s;  // only making room closes a connection
  s.justConnected = 60s;
  start(s);
  HttpClient busy(port);
  busy.sendRaw("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(waitHolding(1));
  HttpClient fresh(port);  // connected, request not yet sent
  ASSERT_TRUE(waitIdle(1));
  HttpClient stalled(port);
  stalled.sendRaw("GET /x HTTP/1.1\r\nHost: h\r\n");
  ASSERT_TRUE(waitIdle(1, 3));  // the stalled head is being read
  HttpClient c(port);
  EXPECT_EQ(c.request("GET", "/x").status, 200);
  EXPECT_TRUE(stalled.closedByPeer(5000));
  EXPECT_EQ(fresh.request("GET", "/x").status, 200);
  release();
  EXPECT_EQ(busy.readResponse().body, "held");
}

// When every place runs a request the newcomer is told so and closed.
TEST_F(ServerTest, ANewcomerFindingEveryPlaceBusyGets503) {
  ServerSettings s;
  s.maxConnections = 2;
  start(s);
  HttpClient a(port);
  a.sendRaw("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(waitHolding(1));
  HttpClient b(port);
  b.sendRaw("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(waitHolding(2));
  HttpClient c(port);
  auto res = c.readResponse();
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "503 Service Unavailable\n");
  EXPECT_EQ(res.header("Connection"), "close");
  expectSecurityHeaders(res, "503");
  EXPECT_EQ(requests, 2);
  release();
  EXPECT_EQ(a.readResponse().body, "held");
  EXPECT_EQ(b.readResponse().body, "held");
}

TEST_F(ServerTest, AnUntrustedConnectionHasTheShortIdleTime) {
  ServerSettings s;
  s.untrustedIdleTimeout = std::chrono::milliseconds(300);
  start(s);
  HttpClient silent(port);
  EXPECT_TRUE(silent.closedByPeer(5000));  // never sent a request
  HttpClient untrusted(port), trusted(port);
  EXPECT_EQ(untrusted.request("GET", "/x").status, 200);
  EXPECT_EQ(trusted.request("GET", "/trust").status, 200);
  EXPECT_TRUE(untrusted.closedByPeer(5000));
  // Idle longer than an untrusted connection may be, the trusted one still
  // serves: it keeps the ordinary idle time of 30 s.
  HttpClient probe(port);
  EXPECT_EQ(probe.request("GET", "/x").status, 200);
  EXPECT_TRUE(probe.closedByPeer(5000));
  EXPECT_EQ(trusted.request("GET", "/x").status, 200);
}

TEST(Listener, ASecondListenerOnTheSamePortFails) {
  auto first = Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(first.ok());
  auto second = Listener::listen("127.0.0.1", (*first)->port());
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.message().find("bind: "), std::string::npos) << second.message();
}

}  // namespace
}  // namespace pos::http
