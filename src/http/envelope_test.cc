#include "http/envelope.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "support/http_client.h"

namespace pos::http {
namespace {

using pos::testing::HttpClient;

// Values encoded into an answer of `n` names of 1,000 letters each: past
// the 1 MiB slice when n is large.
void writeNames(JsonWriter& w, int n) {
  w.beginArray();
  for (int i = 0; i < n; ++i) w.value(std::string(1000, static_cast<char>('a' + i % 26)));
  w.endArray();
}

std::string names(int n) {
  JsonWriter w;
  writeNames(w, n);
  return w.take();
}

// A server whose handler answers /stream?n=...&failAt=... with streamJson:
// n names, then a failure once failAt of them are written (never when
// failAt is missing); /json answers with sendJson, /send with send().
class EnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<Server>(ServerSettings{}, [](ResponseWriter& w, Request& r) {
      if (r.path() == "/json") return sendJson(w, "{\"a\":1}");
      if (r.path() == "/send") return send(w, std::vector<Product>{{1, "x", 5, true}});
      const int n = std::stoi(r.queryValue("n"));
      const std::string failAt = r.queryValue("failAt");
      streamJson(w, [&](JsonWriter& jw) {
        if (failAt.empty()) {
          writeNames(jw, n);
          return Status();
        }
        jw.beginArray();
        for (int i = 0; i < std::stoi(failAt); ++i) jw.value(std::string(1000, 'z'));
        return errorStatus("the read failed");
      });
    });
    auto l = Listener::listen("127.0.0.1", 0);
    ASSERT_TRUE(l.ok()) << l.message();
    listener = std::move(*l);
    port = listener->port();
    serving = std::thread([this] { (void)server->serve(*listener); });
  }
  void TearDown() override {
    if (server) server->shutdown();
    if (serving.joinable()) serving.join();
  }
  std::unique_ptr<Server> server;
  std::unique_ptr<Listener> listener;
  uint16_t port = 0;
  std::thread serving;
};

TEST_F(EnvelopeTest, StreamedAnswerIsTheWholeEncodingAndALineFeed) {
  // Below one slice (sent whole, with its length) and past several.
  for (int n : {3, 3000}) {
    SCOPED_TRACE(n);
    HttpClient c(port);
    auto res = c.request("GET", "/stream?n=" + std::to_string(n));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res.body, names(n) + "\n");
    // The connection stays usable.
    EXPECT_EQ(c.request("GET", "/stream?n=1").body, names(1) + "\n");
  }
}

TEST_F(EnvelopeTest, FailureBeforeTheFirstSliceAnswersTheErrorAndAfterItCutsTheAnswer) {
  {
    HttpClient c(port);
    auto res = c.request("GET", "/stream?n=0&failAt=10");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res.body, "{\"error\":\"the read failed\"}\n");
  }
  {
    HttpClient c(port);
    EXPECT_EQ(c.request("GET", "/stream?n=0&failAt=3000").status, 0);
    EXPECT_TRUE(c.closedByPeer(5000));
  }
}

TEST_F(EnvelopeTest, JsonAnswersEndWithALineFeed) {
  HttpClient c(port);
  auto json = c.request("GET", "/json");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(json.header("Content-Length"), "8");
  EXPECT_EQ(json.body, "{\"a\":1}\n");
  auto sent = c.request("GET", "/send");
  EXPECT_EQ(sent.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(sent.body, "[{\"id\":1,\"name\":\"x\",\"price\":5,\"active\":true}]\n");
}

}  // namespace
}  // namespace pos::http
