#include "http/gate.h"

#include <gtest/gtest.h>

#include "support/security_headers.h"
#include "support/test_server.h"

namespace pos::http {
namespace {

using pos::testing::expectSecurityHeaders;
using pos::testing::Headers;
using pos::testing::HttpClient;
using pos::testing::httpRequest;
using pos::testing::HttpResponse;
using pos::testing::TestServer;

TEST(Gate, RefusalTable) {
  TestServer srv;
  const std::string& key = srv.key();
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
      // A refusal also ends the connection: no idle place for a client without the key.
      EXPECT_EQ(r.header("Connection"), "close") << where;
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
  std::unique_lock hold(srv.apiMutex());  // an API request "in progress"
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

bool productOnSale(TestServer& srv) {
  std::lock_guard lock(srv.apiMutex());
  auto list = srv.app().products();
  return list.ok() && list->size() == 1 && (*list)[0].active;
}

// A body framed by a transfer coding the server does not read, holding a
// complete keyed request of its own: neither request may run.
TEST(Gate, ASmuggledRequestInTheBodyNeverRuns) {
  TestServer srv;
  ASSERT_EQ(
      srv.api("POST", "/api/product", R"({"id":0,"name":"ชา","price":50,"active":true})").status,
      200);
  const std::string toggle = R"({"id":1})";
  const std::string smuggled =
      "POST /api/toggle HTTP/1.1\r\nHost: 127.0.0.1:43871\r\nX-POS-Key: " + srv.key() +
      "\r\nContent-Length: " + std::to_string(toggle.size()) + "\r\n\r\n" + toggle;
  for (const std::string codings :
       {"chunked, gzip", "gzip", "identity", "chunked, chunked", "gzip, chunked"}) {
    for (const bool withLength : {false, true}) {
      const std::string where = codings + (withLength ? " + Content-Length" : "");
      HttpClient c(srv.port());
      std::string request =
          "POST /api/toggle HTTP/1.1\r\nHost: 127.0.0.1:43871\r\nX-POS-Key: " + srv.key() +
          "\r\nTransfer-Encoding: " + codings + "\r\n";
      if (withLength) {
        request.append("Content-Length: ").append(std::to_string(smuggled.size())).append("\r\n");
      }
      request.append("\r\n").append(smuggled);
      c.sendRaw(request);
      auto r = c.readResponse();
      EXPECT_EQ(r.status, 400) << where;
      EXPECT_EQ(r.header("Connection"), "close") << where;
      expectSecurityHeaders(r, where);
      EXPECT_TRUE(c.closedByPeer(5000)) << where;
      EXPECT_TRUE(productOnSale(srv)) << where;
    }
  }
  // The same toggle framed as one chunked body is an ordinary request.
  HttpClient c(srv.port());
  c.sendRaw("POST /api/toggle HTTP/1.1\r\nHost: 127.0.0.1:43871\r\nX-POS-Key: " + srv.key() +
            "\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n" + toggle + "\r\n0\r\n\r\n");
  EXPECT_EQ(c.readResponse().body, "{\"ok\":true}\n");
  EXPECT_FALSE(productOnSale(srv));
}

// A client that stalls in the middle of its body holds no one else up: the
// body is read before the API mutex is taken.
TEST(Gate, AStalledBodyDoesNotHoldUpOtherRequests) {
  http::ServerSettings settings;
  settings.readTimeout = std::chrono::minutes(2);
  TestServer srv({}, settings);
  ASSERT_EQ(
      srv.api("POST", "/api/product", R"({"id":0,"name":"ชา","price":50,"active":true})").status,
      200);
  HttpClient slow(srv.port());
  slow.sendRaw("POST /api/toggle HTTP/1.1\r\nHost: 127.0.0.1:43871\r\nX-POS-Key: " + srv.key() +
               "\r\nContent-Length: 8\r\nExpect: 100-continue\r\n\r\n{\"id\"");
  // The continue answer shows that the server is reading this body now.
  EXPECT_EQ(slow.readSome(5000), "HTTP/1.1 100 Continue\r\n\r\n");
  auto other = srv.api("GET", "/api/products");  // the client waits 10 s at most
  EXPECT_EQ(other.status, 200);
  slow.sendRaw(":1}");
  EXPECT_EQ(slow.readResponse().body, "{\"ok\":true}\n");
  EXPECT_FALSE(productOnSale(srv));
}

TEST(ConstantTimeEquals, ComparesWholeTexts) {
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("abc", "ab"));
  EXPECT_FALSE(constantTimeEquals("", "a"));
}

}  // namespace
}  // namespace pos::http
