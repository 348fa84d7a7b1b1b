// The photo store's answer is written as it is encoded, in slices; whatever
// the store holds, its bytes must be those of the store encoded whole.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "shop/records.h"
#include "support/test_server.h"

namespace pos {
namespace {

using testing::TestServer;

// Fills the store with `count` photos of about `bytes` characters (stored
// as they are, without the photo rule) and the photo mode, and gives the
// store as the program should answer it. Texts include characters the
// encoding escapes and non-ASCII text, at varying places, so escapes fall
// on both sides of a slice boundary.
PhotoState fill(TestServer& srv, int64_t count, std::size_t bytes) {
  PhotoState expected;
  expected.mode = "photo";
  std::lock_guard lock(srv.apiMutex());
  DB& db = srv.db();
  EXPECT_TRUE(db.query("BEGIN").ok());
  for (int64_t id = 1; id <= count; ++id) {
    std::string text = "data:image/jpeg;base64,";
    while (text.size() < bytes + static_cast<std::size_t>(id % 7)) {
      text += static_cast<char>('A' + (text.size() * 31 + id) % 26);
      if (text.size() % 997 == static_cast<std::size_t>(id % 997)) text += "<\"\\&>ชา";
    }
    EXPECT_TRUE(
        db.query("INSERT INTO products(id,name,price,active) VALUES(?,'p',1,1)", {id}).ok());
    EXPECT_TRUE(db.query("INSERT INTO product_photos(product_id,data) VALUES(?,?)",
                         {id, std::string_view(text)})
                    .ok());
    expected.images.emplace(std::to_string(id), std::move(text));
  }
  EXPECT_TRUE(db.query("INSERT INTO photo_settings(id,mode) VALUES(1,'photo')").ok());
  EXPECT_TRUE(db.query("COMMIT").ok());
  return expected;
}

TEST(PhotoAnswer, IsTheWholeStoreEncodedWhateverItsSize) {
  struct Case {
    int64_t photos;
    std::size_t bytes;
  };
  // Empty, one slice, and a full store of large photos (about 43 MB).
  for (const Case& c : {Case{0, 0}, Case{3, 1000}, Case{500, 85'868}}) {
    SCOPED_TRACE(c.photos);
    TestServer srv;
    PhotoState expected = fill(srv, c.photos, c.bytes);
    const auto res = srv.api("GET", "/api/photos");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
    const std::string want = encodeJson(expected) + "\n";
    EXPECT_TRUE(res.body == want) << res.body.size() << " bytes instead of " << want.size();
    if (c.photos >= 10) {
      EXPECT_EQ(res.body.substr(0, 15), R"({"images":{"1":)");
    }
  }
}

}  // namespace
}  // namespace pos
