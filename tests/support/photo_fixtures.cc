#include "support/photo_fixtures.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

// jpeglib.h needs FILE from <cstdio> first.
#include <jpeglib.h>

#include "base/base64.h"

namespace pos::testing {

std::string makeJpeg(int width, int height, int quality, unsigned seed) {
  std::mt19937 rng(seed);
  const auto w = static_cast<std::size_t>(width);
  std::vector<unsigned char> row(w * 3);

  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);  // fixtures are well formed; errors abort
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  for (int y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      // A gradient with noise: large enough to need padding room control.
      const unsigned noise = rng() % 64;
      row[x * 3] = static_cast<unsigned char>((x + noise) & 0xFF);
      row[x * 3 + 1] = static_cast<unsigned char>((static_cast<unsigned>(y) + noise) & 0xFF);
      row[x * 3 + 2] = static_cast<unsigned char>(noise * 4);
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  std::free(out);
  return bytes;
}

std::string jpegOfSize(std::size_t bytes, unsigned seed) {
  std::string image;
  for (int q = 90; q >= 5; q -= 5) {
    image = makeJpeg(400, 400, q, seed);
    if (image.size() + 4 <= bytes) break;
  }
  if (image.size() + 4 > bytes) std::abort();
  std::size_t pad = bytes - image.size();
  std::string comments;
  while (pad > 0) {
    // A segment is 4 to 65,537 bytes; never leave less than 4 for the next one.
    std::size_t seg = pad > 65'537 ? 65'537 : pad;
    if (pad > seg && pad - seg < 4) seg -= 4;
    const std::size_t len = seg - 2;
    comments += '\xFF';
    comments += '\xFE';
    comments += static_cast<char>(len >> 8);
    comments += static_cast<char>(len & 0xFF);
    comments.append(seg - 4, 'x');
    pad -= seg;
  }
  return image.substr(0, 2) + comments + image.substr(2);
}

std::string headerOnlyJpeg() {
  const std::string image = makeJpeg(400, 400);
  // Find the start-of-scan marker and keep it with its header.
  for (std::size_t i = 2; i + 3 < image.size(); ++i) {
    if (static_cast<unsigned char>(image[i]) == 0xFF &&
        static_cast<unsigned char>(image[i + 1]) == 0xDA) {
      const std::size_t len =
          static_cast<unsigned char>(image[i + 2]) << 8 | static_cast<unsigned char>(image[i + 3]);
      return image.substr(0, i + 2 + len) + "\xFF\xD9";
    }
  }
  std::abort();
}

namespace {

uint32_t crc32(const std::string& data) {
  uint32_t c = 0xFFFFFFFFu;
  for (const char ch : data) {
    c ^= static_cast<unsigned char>(ch);
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void put32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(v >> shift & 0xFF);
}

void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<uint32_t>(data.size()));
  const std::string body = type + data;
  png += body;
  put32(png, crc32(body));
}

}  // namespace

std::string makePng() {
  constexpr uint32_t kSide = 400;
  std::string ihdr;
  put32(ihdr, kSide);
  put32(ihdr, kSide);
  // 1-bit grey keeps the file small enough to pass every size test.
  ihdr += std::string("\x01\x00\x00\x00\x00", 5);
  std::string raw;
  for (uint32_t y = 0; y < kSide; ++y) {
    raw += '\0';  // filter: none
    for (uint32_t x = 0; x < kSide / 8; ++x) raw += static_cast<char>((x + y) & 0xFF);
  }
  // zlib stream of stored deflate blocks.
  std::string z = "\x78\x01";
  for (std::size_t at = 0; at < raw.size(); at += 65'535) {
    const std::size_t n = std::min<std::size_t>(65'535, raw.size() - at);
    z += at + n == raw.size() ? '\x01' : '\x00';
    z += static_cast<char>(n & 0xFF);
    z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n & 0xFF);
    z += static_cast<char>(~n >> 8 & 0xFF);
    z.append(raw, at, n);
  }
  uint32_t a = 1, b = 0;
  for (const char ch : raw) {
    a = (a + static_cast<unsigned char>(ch)) % 65'521;
    b = (b + a) % 65'521;
  }
  put32(z, b << 16 | a);
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

std::string jpegDataUrl(const std::string& bytes) {
  return "data:image/jpeg;base64," + encodeBase64(bytes);
}

}  // namespace pos::testing
