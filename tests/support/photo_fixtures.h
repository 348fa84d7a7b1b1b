// Photo fixtures made at test time with libjpeg: real JPEG files of a chosen
// size in pixels and bytes, broken variants, and a PNG.
#pragma once

#include <cstddef>
#include <string>

namespace pos::testing {

// A baseline JPEG of width × height with a noisy picture (so it does not
// compress to nothing); `seed` varies the picture.
std::string makeJpeg(int width, int height, int quality = 75, unsigned seed = 1);

// A 400 × 400 JPEG of exactly `bytes` bytes (at least about 3 KB): the image,
// padded with comment segments right after the start-of-image marker.
std::string jpegOfSize(std::size_t bytes, unsigned seed = 1);

// A 400 × 400 JPEG whose headers are complete (the size can be read) but
// whose scan carries no data: the start-of-scan header is followed by the
// end-of-image marker at once.
std::string headerOnlyJpeg();

// A valid 400 × 400 black-and-white PNG (about 20 KB).
std::string makePng();

// "data:image/jpeg;base64," followed by the standard base64 of `bytes`.
std::string jpegDataUrl(const std::string& bytes);

}  // namespace pos::testing
