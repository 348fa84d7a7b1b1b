// What the platform implementations share: the parts of the platform layer
// that need no system call of their own, written once on top of those that
// do.
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace pos::platform {
namespace {

// std::filesystem reads a char8_t text as UTF-8 on every system; a plain
// char text would be read in the system's code page on Windows.
std::filesystem::path pathFromUtf8(const std::string& text) {
  return {std::u8string(text.begin(), text.end())};
}

std::string utf8FromPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

}  // namespace

Result<std::filesystem::path> createTempFile(const std::filesystem::path& dir,
                                             const std::string& prefix, const std::string& suffix) {
  // Random names collide only by chance, so this many attempts fail only
  // when nearly every name is taken.
  constexpr int kAttempts = 10'000;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    uint32_t r = 0;
    POS_RETURN_IF_ERROR(secureRandom(&r, sizeof r));
    std::string name = prefix;
    name.append(std::to_string(r)).append(suffix);
    auto path = dir / pathFromUtf8(name);
    auto created = createNewFile(path);
    if (!created.ok()) return created.status();
    if (*created == NewFile::kCreated) return path;
  }
  return errorStatus("open " + utf8FromPath(dir / pathFromUtf8(prefix + "*" + suffix)) +
                     ": too many attempts");
}

}  // namespace pos::platform
