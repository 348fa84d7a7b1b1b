// The page, assembled from web/ at build time and embedded in the executable.
#pragma once

#include <string_view>

namespace pos {

std::string_view embeddedPage();

}  // namespace pos
