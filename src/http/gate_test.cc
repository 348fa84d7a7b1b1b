#include "http/gate.h"

#include <gtest/gtest.h>

#include "support/test_server.h"

namespace pos::http {
namespace {

using pos::testing::Headers;
using pos::testing::HttpClient;
using pos::testing::httpRequest;
using pos::testing::HttpResponse;
using pos::testing::TestServer;

void expectSecurityHeaders(const HttpResponse& r, const std::string& where) {
  EXPECT_EQ(r.header("Cache-Control"), "no-store") << where;
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << where;
  EXPECT_EQ(r.count("X-Content-Type-Options"), 1) << where;
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << where;
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << where;
  EXPECT_EQ(r.header("Content-Security-Policy"),
            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
            "connect-src 'self'; img-src 'self' data: blob:; base-uri 'none'; "
            "frame-ancestors 'none'; form-action 'none'")
      << where;
}

TEST(Gate, RefusalTable) {
  TestServer srv;
  const std::string key = srv.key();
  const std::string other(64, 'f');
  const struct {
    std::string method, target;
    Headers headers;
    int status;
    std::string body;
  } cases[] = {
      // Host
      {"GET", "/?key=" + key, {{"Host", "localhost:43871"}}, 403, "Invalid host\n"},
      {"GET", "/?key=" + key, {{"Host", "127.0.0.1"}}, 403, "Invalid host\n"},
      {"GET", "/?key=" + key, {{"Host", "127.0.0.1:43872"}}, 403, "Invalid host\n"},
      {"GET",
       "/api/products",
       {{"Host", "LOCALHOST:43871"}, {"X-POS-Key", key}},
       403,
       "Invalid host\n"},
      {"GET", "http://localhost:43871/?key=" + key, {}, 403, "Invalid host\n"},
      // The page
      {"GET", "/", {}, 403, "Open Pellimar POS from its EXE\n"},
      {"GET", "/?key=" + key.substr(0, 63), {}, 403, "Open Pellimar POS from its EXE\n"},
      {"GET", "/?key=" + other + "&key=" + key, {}, 403, "Open Pellimar POS from its EXE\n"},
      {"GET", "/?key=" + key.substr(0, 63) + "F", {}, 403, "Open Pellimar POS from its EXE\n"},
      {"GET", "/?key=" + key + "&x=1", {}, 200, "<p>page</p>"},
      {"GET", "http://127.0.0.1:43871/?key=" + key, {{"Host", "evil"}}, 200, "<p>page</p>"},
      // API key and method/path
      {"POST", "/", {{"X-POS-Key", key}}, 404, "404 page not found\n"},
      {"POST", "/", {}, 403, "Unauthorized\n"},
      {"GET", "/favicon.ico", {}, 403, "Unauthorized\n"},
      {"GET", "/favicon.ico", {{"X-POS-Key", key}}, 404, "404 page not found\n"},
      {"GET", "/api/products", {{"X-POS-Key", other}}, 403, "Unauthorized\n"},
      {"GET", "/api/products?key=" + key, {}, 403, "Unauthorized\n"},
      {"POST", "/api/session", {{"X-POS-Key", key}}, 404, "404 page not found\n"},
      {"GET", "/api/nothing", {{"X-POS-Key", key}}, 404, "404 page not found\n"},
      // Origin
      {"GET",
       "/api/nothing",
       {{"X-POS-Key", key}, {"Origin", "http://localhost:43871"}},
       403,
       "Invalid origin\n"},
      {"GET",
       "/api/nothing",
       {{"X-POS-Key", key}, {"Origin", "http://127.0.0.1:43871/"}},
       403,
       "Invalid origin\n"},
      {"GET",
       "/api/nothing",
       {{"X-POS-Key", key}, {"Origin", "http://127.0.0.1:43871"}},
       404,
       "404 page not found\n"},
      {"GET", "/api/nothing", {{"X-POS-Key", key}, {"Origin", ""}}, 404, "404 page not found\n"},
      {"GET",
       "/api/nothing",
       {{"X-POS-Key", key}, {"Sec-Fetch-Site", "cross-site"}},
       404,
       "404 page not found\n"},
      // The keep-alive stream's own checks
      {"GET", "/api/session", {}, 403, "Unauthorized\n"},
      {"GET", "/api/session?key=" + key, {{"Sec-Fetch-Site", "cross-site"}}, 403, "Unauthorized\n"},
      {"GET",
       "/api/session?key=" + key,
       {{"Origin", "http://evil.example"}},
       403,
       "Unauthorized\n"},
  };
  for (const auto& c : cases) {
    const std::string where = c.method + " " + c.target.substr(0, 50);
    auto r = httpRequest(srv.port(), c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << where;
    EXPECT_EQ(r.body, c.body) << where;
    expectSecurityHeaders(r, where);
    if (c.status != 200) {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << where;
    }
  }
}

TEST(Gate, ThePageIsHtml) {
  TestServer srv;
  auto r = httpRequest(srv.port(), "GET", "/?key=" + srv.key());
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
}

TEST(Gate, StreamPassesWithSameSiteOrNoFetchHeaderAndAPercentEncodedPath) {
  TestServer srv;
  for (const std::string extra :
       {"", "Sec-Fetch-Site: same-site\r\n", "Origin: http://127.0.0.1:43871\r\n"}) {
    HttpClient c(srv.port());
    c.sendRaw("GET /api/%73ession?key=" + srv.key() + " HTTP/1.1\r\nHost: 127.0.0.1:43871\r\n" +
              extra + "\r\n");
    const std::string head = c.readSome(3000);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_NE(head.find("X-Frame-Options: DENY"), std::string::npos);
  }
}

TEST(Gate, ApiRequestsAreServedOneAfterTheOtherWhileThePageIsNot) {
  TestServer srv;
  std::unique_lock hold(srv.app().mu);  // an API request "in progress"
  auto page = httpRequest(srv.port(), "GET", "/?key=" + srv.key());
  EXPECT_EQ(page.status, 200);
  std::atomic<bool> answered{false};
  std::thread api([&] {
    srv.api("GET", "/api/nothing");
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(answered);
  hold.unlock();
  api.join();
  EXPECT_TRUE(answered);
}

TEST(ConstantTimeEquals, ComparesWholeTexts) {
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("abc", "ab"));
  EXPECT_FALSE(constantTimeEquals("", "a"));
}

}  // namespace
}  // namespace pos::http
