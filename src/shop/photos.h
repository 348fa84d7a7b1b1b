// The photo rule: what a product photo must be before it is stored or
// carried in a backup document.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/status.h"

namespace pos {

inline constexpr std::string_view kPhotoPrefix = "data:image/jpeg;base64,";
inline constexpr std::size_t kMaxPhotoBytes = 81'920;       // decoded JPEG
inline constexpr std::size_t kMaxPhotoTextBytes = 109'251;  // prefix + padded base64 of the above
inline constexpr int kPhotoSide = 400;

inline constexpr const char* kPhotoRuleMessage = "รูป JPEG ต้องเป็น 400 × 400 และไม่เกิน 80 KiB";

// Accepts a data URL text "data:image/jpeg;base64,..." holding a JPEG of
// exactly 400 × 400 pixels and at most 80 KiB that decodes fully without a
// single decoder warning. Fails with kPhotoRuleMessage otherwise. The cost of
// an accepted photo is one complete JPEG decode. Pure and thread-safe.
Status validateImage(std::string_view text);

}  // namespace pos
