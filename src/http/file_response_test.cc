#include "http/file_response.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/http_date.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace pos::http {
namespace {

using testing::Headers;

constexpr int64_t kModified = 1'700'000'000;
constexpr int64_t kNow = kModified + 100;
constexpr uint64_t kSize = 1000;

std::string date(int64_t t) { return formatHttpDate(t); }

TEST(PlanFileAnswer, FollowsTheRangeAndPreconditionRules) {
  const struct {
    const char* what;
    FileConditions c;
    FilePlan want;
  } cases[] = {
      {"plain GET", {.method = "GET"}, {200, 0, kSize}},
      {"first bytes", {.method = "GET", .range = "bytes=0-99"}, {206, 0, 100}},
      {"open end", {.method = "GET", .range = "bytes=100-"}, {206, 100, 900}},
      {"suffix", {.method = "GET", .range = "bytes=-100"}, {206, 900, 100}},
      {"suffix longer than file", {.method = "GET", .range = "bytes=-5000"}, {206, 0, kSize}},
      {"end past the file", {.method = "GET", .range = "bytes=900-5000"}, {206, 900, 100}},
      {"last byte", {.method = "GET", .range = "bytes=999-999"}, {206, 999, 1}},
      {"unit case", {.method = "GET", .range = "BYTES=0-0"}, {206, 0, 1}},
      {"spaces and empty elements", {.method = "GET", .range = "bytes= , 0-1 ,"}, {206, 0, 2}},
      {"huge end", {.method = "GET", .range = "bytes=0-99999999999999999999999"}, {206, 0, kSize}},
      {"start at the end", {.method = "GET", .range = "bytes=1000-"}, {416}},
      {"huge start", {.method = "GET", .range = "bytes=99999999999999999999999-"}, {416}},
      {"empty suffix", {.method = "GET", .range = "bytes=-0"}, {416}},
      {"reversed range ignored", {.method = "GET", .range = "bytes=5-1"}, {200, 0, kSize}},
      {"other unit ignored", {.method = "GET", .range = "items=0-1"}, {200, 0, kSize}},
      {"garbage ignored", {.method = "GET", .range = "bytes=abc"}, {200, 0, kSize}},
      {"no range-set ignored", {.method = "GET", .range = "bytes="}, {200, 0, kSize}},
      {"signed number ignored", {.method = "GET", .range = "bytes=+1-2"}, {200, 0, kSize}},
      {"several ranges: whole file", {.method = "GET", .range = "bytes=0-1,5-6"}, {200, 0, kSize}},
      {"several, one satisfiable", {.method = "GET", .range = "bytes=5000-,0-1"}, {200, 0, kSize}},
      {"several, none satisfiable", {.method = "GET", .range = "bytes=1000-,2000-"}, {416}},
      {"range on HEAD ignored", {.method = "HEAD", .range = "bytes=0-1"}, {200, 0, kSize}},

      {"If-Range same date",
       {.method = "GET", .range = "bytes=0-9", .ifRange = date(kModified)},
       {206, 0, 10}},
      {"If-Range older date",
       {.method = "GET", .range = "bytes=0-9", .ifRange = date(kModified - 1)},
       {200, 0, kSize}},
      {"If-Range newer date",
       {.method = "GET", .range = "bytes=0-9", .ifRange = date(kModified + 1)},
       {200, 0, kSize}},
      {"If-Range entity tag",
       {.method = "GET", .range = "bytes=0-9", .ifRange = "\"abc\""},
       {200, 0, kSize}},
      {"If-Range weak tag",
       {.method = "GET", .range = "bytes=0-9", .ifRange = "W/\"abc\""},
       {200, 0, kSize}},
      {"If-Range garbage",
       {.method = "GET", .range = "bytes=0-9", .ifRange = "yesterday"},
       {200, 0, kSize}},
      {"If-Range cannot turn into 416",
       {.method = "GET", .range = "bytes=5000-", .ifRange = "\"x\""},
       {200, 0, kSize}},
      {"If-Range without Range", {.method = "GET", .ifRange = date(kModified)}, {200, 0, kSize}},

      {"IMS equal", {.method = "GET", .ifModifiedSince = date(kModified)}, {304}},
      {"IMS later", {.method = "GET", .ifModifiedSince = date(kModified + 50)}, {304}},
      {"IMS earlier", {.method = "GET", .ifModifiedSince = date(kModified - 1)}, {200, 0, kSize}},
      {"IMS in the future ignored",
       {.method = "GET", .ifModifiedSince = date(kNow + 1)},
       {200, 0, kSize}},
      {"IMS invalid ignored", {.method = "GET", .ifModifiedSince = "soon"}, {200, 0, kSize}},
      {"IMS beats Range",
       {.method = "GET", .range = "bytes=0-9", .ifModifiedSince = date(kModified)},
       {304}},
      {"IMS ignored beside If-None-Match",
       {.method = "GET", .ifNoneMatch = "\"x\"", .ifModifiedSince = date(kModified)},
       {200, 0, kSize}},
      {"IMS on POST ignored",
       {.method = "POST", .ifModifiedSince = date(kModified)},
       {200, 0, kSize}},
      {"If-None-Match star", {.method = "GET", .ifNoneMatch = "*"}, {304}},
      {"If-None-Match star on HEAD", {.method = "HEAD", .ifNoneMatch = "*"}, {304}},
      {"If-None-Match star on POST", {.method = "POST", .ifNoneMatch = "*"}, {412}},
      {"If-None-Match tags",
       {.method = "GET", .range = "bytes=0-0", .ifNoneMatch = "\"a\", W/\"b\""},
       {206, 0, 1}},

      {"IUS earlier", {.method = "GET", .ifUnmodifiedSince = date(kModified - 1)}, {412}},
      {"IUS equal", {.method = "GET", .ifUnmodifiedSince = date(kModified)}, {200, 0, kSize}},
      {"IUS invalid ignored", {.method = "GET", .ifUnmodifiedSince = "then"}, {200, 0, kSize}},
      {"IUS beats Range",
       {.method = "GET", .range = "bytes=0-9", .ifUnmodifiedSince = date(0)},
       {412}},
      {"IUS beats If-None-Match",
       {.method = "GET", .ifNoneMatch = "*", .ifUnmodifiedSince = date(0)},
       {412}},
      {"If-Match star", {.method = "GET", .ifMatch = "*"}, {200, 0, kSize}},
      {"If-Match star replaces IUS",
       {.method = "GET", .ifMatch = "*", .ifUnmodifiedSince = date(0)},
       {200, 0, kSize}},
      {"If-Match tag", {.method = "GET", .ifMatch = "\"abc\""}, {412}},
  };
  for (const auto& t : cases) {
    const FilePlan got = planFileAnswer(t.c, kSize, kModified, kNow);
    EXPECT_EQ(got.status, t.want.status) << t.what;
    if (got.status == 200 || got.status == 206) {
      EXPECT_EQ(got.first, t.want.first) << t.what;
      EXPECT_EQ(got.length, t.want.length) << t.what;
    }
  }
}

TEST(PlanFileAnswer, EmptyFileHasNoByteToPointAt) {
  EXPECT_EQ(planFileAnswer({.method = "GET", .range = "bytes=0-"}, 0, kModified, kNow).status, 416);
  const FilePlan suffix =
      planFileAnswer({.method = "GET", .range = "bytes=-5"}, 0, kModified, kNow);
  EXPECT_EQ(suffix.status, 200);
  EXPECT_EQ(suffix.length, 0u);
}

// A server whose only handler answers with one file.
class FileServer {
 public:
  explicit FileServer(std::filesystem::path path, ServerSettings settings = {})
      : path_(std::move(path)) {
    server_ = std::make_unique<Server>(settings, [this](ResponseWriter& w, Request& r) {
      w.setHeader("Content-Type", "application/x-test");
      w.setHeader("Content-Disposition", "attachment; filename=\"f.bin\"");
      serveFile(w, r, path_);
    });
    auto l = Listener::listen("127.0.0.1", 0);
    EXPECT_TRUE(l.ok());
    listener_ = std::move(*l);
    port_ = listener_->port();
    thread_ = std::thread([this] { (void)server_->serve(*listener_); });
  }
  ~FileServer() {
    server_->shutdown();
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  std::filesystem::path path_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
  uint16_t port_ = 0;
};

class ServeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t i = 0; i < 200'000; ++i)
      content_ += static_cast<char>((i * 7 + i / 251) % 256);
    path_ = dir_.path() / "data.bin";
    std::ofstream(path_, std::ios::binary) << content_;
    // A fixed time in the past, so conditional dates are exact.
    std::filesystem::last_write_time(
        path_, std::chrono::file_clock::from_sys(
                   std::chrono::sys_seconds{std::chrono::seconds{kModified}}));
  }
  testing::TempDir dir_;
  std::filesystem::path path_;
  std::string content_;
};

TEST_F(ServeFile, SendsTheWholeFileWithItsLengthAndDate) {
  FileServer srv(path_);
  const auto r = testing::httpRequest(srv.port(), "GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == content_);
  EXPECT_EQ(r.header("Content-Length"), "200000");
  EXPECT_EQ(r.header("Transfer-Encoding"), "");
  EXPECT_EQ(r.header("Content-Type"), "application/x-test");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"f.bin\"");
}

TEST_F(ServeFile, AnswersRangesAndConditionsOverHttp) {
  FileServer srv(path_);
  auto r = testing::httpRequest(srv.port(), "GET", "/", Headers{{"Range", "bytes=70000-70009"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, content_.substr(70000, 10));
  EXPECT_EQ(r.header("Content-Range"), "bytes 70000-70009/200000");
  EXPECT_EQ(r.header("Content-Length"), "10");

  r = testing::httpRequest(srv.port(), "GET", "/", Headers{{"Range", "bytes=-150000"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.body == content_.substr(50000));
  EXPECT_EQ(r.header("Content-Range"), "bytes 50000-199999/200000");

  r = testing::httpRequest(srv.port(), "GET", "/", Headers{{"Range", "bytes=200000-"}});
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.header("Content-Range"), "bytes */200000");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("Content-Disposition"), "");
  EXPECT_EQ(r.body, "416 Requested Range Not Satisfiable\n");

  r = testing::httpRequest(srv.port(), "GET", "/",
                           Headers{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}});
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");

  r = testing::httpRequest(srv.port(), "GET", "/",
                           Headers{{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}});
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(r.body, "412 Precondition Failed\n");
  EXPECT_EQ(r.header("Content-Disposition"), "");

  // The connection stays usable after each kind of answer.
  testing::HttpClient c(srv.port());
  EXPECT_EQ(c.request("GET", "/", {{"If-None-Match", "*"}}).status, 304);
  EXPECT_EQ(c.request("GET", "/", {{"Range", "bytes=0-0"}}).body, content_.substr(0, 1));
  EXPECT_EQ(c.request("HEAD", "/").header("Content-Length"), "200000");
  EXPECT_TRUE(c.request("GET", "/").body == content_);
}

TEST_F(ServeFile, AFileThatCannotBeReadGetsThePlainServerError) {
  for (const auto& path : {dir_.path() / "missing.bin", dir_.path()}) {
    FileServer srv(path);
    const auto r = testing::httpRequest(srv.port(), "GET", "/");
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, "500 Internal Server Error\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("Content-Disposition"), "");
    EXPECT_EQ(r.header("Last-Modified"), "");
  }
}

TEST(ServeFileShort, AFileShorterThanItsSizeEndsTheConnection) {
  // sysfs files claim a size of a whole page but hold a few bytes, which is
  // how a file that fails part-way looks to the responder.
  const std::filesystem::path path = "/sys/devices/system/cpu/online";
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (ec || held.empty() || held.size() >= size) GTEST_SKIP() << "no short sysfs file here";
  ServerSettings quick;
  quick.idleTimeout = std::chrono::milliseconds(2000);
  FileServer srv(path, quick);
  testing::HttpClient c(srv.port());
  ASSERT_TRUE(c.sendRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Nothing that could pass for a whole answer: the connection just ends,
  // rather than waiting with a head that promises bytes that never come.
  EXPECT_EQ(c.readSome(5000), "");
  EXPECT_TRUE(c.closedByPeer(5000));
}

}  // namespace
}  // namespace pos::http
