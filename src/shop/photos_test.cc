#include "shop/photos.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "shop/app.h"
#include "support/photo_fixtures.h"
#include "support/shop_test.h"

namespace pos {
namespace {

using testing::headerOnlyJpeg;
using testing::jpegDataUrl;
using testing::jpegOfSize;
using testing::makeJpeg;
using testing::makePng;

// Breaks base64 text into lines of 76 characters, as mail encoders do.
std::string withLineFeeds(const std::string& url, std::size_t every = 76) {
  std::string out(kPhotoPrefix);
  const std::string b64 = url.substr(kPhotoPrefix.size());
  for (std::size_t i = 0; i < b64.size(); i += every) out += b64.substr(i, every) + "\n";
  return out;
}

TEST(ValidateImage, FollowsThePhotoRule) {
  const std::string good = makeJpeg(400, 400);
  // A JPEG whose size is not a multiple of three, so its base64 ends in padding.
  std::string padded = jpegOfSize(20'000);
  ASSERT_NE(padded.size() % 3, 0u);
  std::string unpadded = jpegDataUrl(padded);
  while (unpadded.back() == '=') unpadded.pop_back();
  std::string truncatedScan = good.substr(0, good.size() * 2 / 3) + "\xFF\xD9";
  std::string b64 = encodeBase64(good);

  // A text of exactly the longest allowed size, made long with line feeds.
  const std::string big = jpegDataUrl(jpegOfSize(81'000));
  std::string atCap = big;
  atCap.insert(kPhotoPrefix.size() + 4, std::string(kMaxPhotoTextBytes - big.size(), '\n'));
  ASSERT_EQ(atCap.size(), kMaxPhotoTextBytes);
  std::string overCap = atCap;
  overCap.insert(kPhotoPrefix.size() + 4, "\r");

  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"plain 400x400", jpegDataUrl(good), true},
      {"exactly 81,920 bytes", jpegDataUrl(jpegOfSize(81'920)), true},
      {"81,921 bytes", jpegDataUrl(jpegOfSize(81'921)), false},
      {"401x400", jpegDataUrl(makeJpeg(401, 400)), false},
      {"400x399", jpegDataUrl(makeJpeg(400, 399)), false},
      {"png bytes", jpegDataUrl(makePng()), false},
      {"capital prefix", "DATA:IMAGE/JPEG;BASE64," + b64, false},
      {"png prefix", "data:image/png;base64," + b64, false},
      {"prefix alone", std::string(kPhotoPrefix), false},
      {"empty", "", false},
      {"junk after end marker", jpegDataUrl(good + "x"), false},
      {"second end marker after the image", jpegDataUrl(good + std::string("\x00\xFF\xD9", 3)),
       false},
      {"padding present", jpegDataUrl(padded), true},
      {"padding missing", unpadded, false},
      {"line feeds", withLineFeeds(jpegDataUrl(good)), true},
      {"CR LF", withLineFeeds(jpegDataUrl(good)).insert(40, "\r"), true},
      {"space inside", std::string(jpegDataUrl(good)).insert(40, " "), false},
      {"text at the length cap", atCap, true},
      {"one byte over the length cap", overCap, false},
      {"header only, no scan data", jpegDataUrl(headerOnlyJpeg()), false},
      {"scan data cut short", jpegDataUrl(truncatedScan), false},
      {"markers only", jpegDataUrl("\xFF\xD8\xFF\xD9"), false},
  };
  for (const auto& c : cases) {
    const Status s = validateImage(c.text);
    EXPECT_EQ(s.ok(), c.accepted) << c.name;
    if (!s.ok()) {
      EXPECT_EQ(s.message(), kPhotoRuleMessage) << c.name;
    }
  }
}

class PhotoStore : public testing::ShopTest {
 protected:
  void addProducts(int64_t count, bool active = true) {
    ASSERT_TRUE(db.query("BEGIN").ok());
    for (int64_t id = 1; id <= count; ++id) {
      ASSERT_TRUE(db.query("INSERT INTO products(id,name,price,active) VALUES(?,?,?,?)",
                           {id, std::string_view("p"), int64_t{10}, int64_t{active ? 1 : 0}})
                      .ok());
    }
    ASSERT_TRUE(db.query("COMMIT").ok());
  }
  void fillPhotos(int64_t from, int64_t to, const std::string& data) {
    ASSERT_TRUE(db.query("BEGIN").ok());
    for (int64_t id = from; id <= to; ++id) {
      ASSERT_TRUE(db.query("INSERT INTO product_photos(product_id,data) VALUES(?,?)",
                           {id, std::string_view(data)})
                      .ok());
    }
    ASSERT_TRUE(db.query("COMMIT").ok());
  }
  int64_t photoCount() {
    return std::stoll((*db.query("SELECT count(*) FROM product_photos"))[0][0]);
  }

  const std::string photo = jpegDataUrl(makeJpeg(400, 400, 75, 1));
  const std::string other = jpegDataUrl(makeJpeg(400, 400, 75, 2));
};

TEST_F(PhotoStore, NewShopHasNoPhotosAndCompactMode) {
  auto state = app->photos();
  ASSERT_TRUE(state.ok()) << state.message();
  EXPECT_TRUE(state->images.empty());
  EXPECT_EQ(state->mode, "compact");
  EXPECT_EQ(encodeJson(*state), R"({"images":{},"mode":"compact"})");
}

TEST_F(PhotoStore, SetPhotoChecksInOrderAndWritesNothingOnFailure) {
  addProducts(2);
  ASSERT_TRUE(db.query("UPDATE products SET active=0 WHERE id=2").ok());
  struct Case {
    int64_t id;
    std::string data;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {0, photo, "รหัสสินค้าไม่ถูกต้อง"},
      {-1, photo, "รหัสสินค้าไม่ถูกต้อง"},
      {9'007'199'254'740'992, photo, "รหัสสินค้าไม่ถูกต้อง"},
      {9'007'199'254'740'991, photo, "ไม่พบสินค้า"},
      {3, "not a photo", "ไม่พบสินค้า"},  // product first, photo second
      {3, "", "ไม่พบสินค้า"},
      {1, "data:image/jpeg;base64,", kPhotoRuleMessage},
      {1, "", nullptr},     // removing a photo that is not there
      {2, photo, nullptr},  // off sale does not matter
  };
  for (const auto& c : cases) {
    const Status s = app->setPhoto(c.id, c.data);
    if (c.error) {
      EXPECT_EQ(s.message(), c.error) << c.id;
    } else {
      EXPECT_TRUE(s.ok()) << c.id << " " << s.message();
    }
  }
  auto state = app->photos();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->images, (PhotoMap{{"2", photo}}));
}

TEST_F(PhotoStore, KeepsTheTextAsSentAndRemovesIt) {
  addProducts(10);
  const std::string lines = withLineFeeds(photo);
  ASSERT_TRUE(app->setPhoto(10, lines).ok());
  ASSERT_TRUE(app->setPhoto(9, photo).ok());
  auto state = app->photos();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->images, (PhotoMap{{"10", lines}, {"9", photo}}));
  ASSERT_TRUE(app->setPhoto(10, "").ok());
  EXPECT_EQ(app->photos()->images, (PhotoMap{{"9", photo}}));
}

TEST_F(PhotoStore, HoldsAtMost500Photos) {
  addProducts(501);
  fillPhotos(1, 500, photo);
  EXPECT_EQ(app->setPhoto(501, photo).message(), "เกิน 500 รูป");
  ASSERT_TRUE(app->setPhoto(1, other).ok());
  EXPECT_EQ(photoCount(), 500);
  auto state = app->photos();
  ASSERT_TRUE(state.ok()) << state.message();
  EXPECT_EQ(state->images.size(), 500u);
  EXPECT_EQ(state->images.at("1"), other);

  // Only another program can put a 501st photo in; listing then refuses.
  fillPhotos(501, 501, photo);
  EXPECT_EQ(app->photos().message(), "คลังรูปเกินขอบเขต");
}

TEST_F(PhotoStore, ModeIsExactlyCompactOrPhoto) {
  for (const char* bad : {"Photo", "COMPACT", "", "photo "}) {
    EXPECT_EQ(app->setPhotoMode(bad).message(), "โหมดรูปไม่ถูกต้อง") << bad;
  }
  EXPECT_EQ(app->photos()->mode, "compact");
  ASSERT_TRUE(app->setPhotoMode("photo").ok());
  EXPECT_EQ(app->photos()->mode, "photo");
  ASSERT_TRUE(app->setPhotoMode("compact").ok());
  EXPECT_EQ(app->photos()->mode, "compact");
}

}  // namespace
}  // namespace pos
