// The five security headers that every answer of the program carries.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/http_client.h"

namespace pos::testing {

inline void expectSecurityHeaders(const HttpResponse& r, const std::string& where) {
  EXPECT_EQ(r.header("Cache-Control"), "no-store") << where;
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << where;
  EXPECT_EQ(r.count("X-Content-Type-Options"), 1) << where;
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << where;
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << where;
  EXPECT_EQ(r.header("Content-Security-Policy"),
            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
            "connect-src 'self'; img-src 'self' data: blob:; base-uri 'none'; "
            "frame-ancestors 'none'; form-action 'none'")
      << where;
}

}  // namespace pos::testing
