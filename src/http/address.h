// The program's one address: it listens there, the address it shows the user
// is built from it, and the gate's Host and Origin rules accept only it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pos::http {

inline constexpr std::string_view kOwnAddress = "127.0.0.1";
inline constexpr uint16_t kOwnPort = 43871;
// "127.0.0.1:43871", the one Host the gate accepts.
inline const std::string kOwnHost = std::string(kOwnAddress) + ":" + std::to_string(kOwnPort);
// "http://127.0.0.1:43871", the one Origin the gate accepts.
inline const std::string kOwnOrigin = "http://" + kOwnHost;

}  // namespace pos::http
