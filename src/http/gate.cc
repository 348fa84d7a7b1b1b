#include "http/gate.h"

#include "http/envelope.h"

namespace pos::http {

bool constantTimeEquals(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

RouteTable apiRoutes() {
  RouteTable t;
  addShopRoutes(t);
  addBackupRoutes(t);
  addDownloadRoutes(t);
  addSessionRoutes(t);
  return t;
}

Gate::Gate(App& app, lifecycle& life, std::string_view page)
    : app_(app), life_(life), page_(page), routes_(apiRoutes()) {}

void Gate::handler(ResponseWriter& w, Request& r) {
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setHeader("Referrer-Policy", "no-referrer");
  w.setHeader("X-Frame-Options", "DENY");
  w.setHeader("Content-Security-Policy",
              "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
              "connect-src 'self'; img-src 'self' data: blob:; base-uri 'none'; "
              "frame-ancestors 'none'; form-action 'none'");

  if (r.host() != kOwnHost) return plainText(w, 403, "Invalid host");

  if (r.path() == "/" && r.method() == "GET") {
    if (!constantTimeEquals(r.queryValue("key"), app_.token)) {
      return plainText(w, 403, "Open Pellimar POS from its EXE");
    }
    w.setHeader("Content-Type", "text/html; charset=utf-8");
    (void)w.write(page_);
    return;
  }

  const std::string origin = r.header("Origin");
  if (r.path() == "/api/session" && r.method() == "GET") {
    if (!constantTimeEquals(r.queryValue("key"), app_.token) ||
        (!origin.empty() && origin != kOwnOrigin) || r.header("Sec-Fetch-Site") == "cross-site") {
      return plainText(w, 403, "Unauthorized");
    }
    return life_.stream(w, r);
  }

  if (!constantTimeEquals(r.header("X-POS-Key"), app_.token)) {
    return plainText(w, 403, "Unauthorized");
  }
  if (!origin.empty() && origin != kOwnOrigin) return plainText(w, 403, "Invalid origin");

  std::lock_guard lock(app_.mu);
  const auto route = routes_.find(r.method() + " " + r.path());
  if (route == routes_.end()) return plainText(w, 404, "404 page not found");
  Exchange x{app_, life_, w, r};
  route->second(x);
  // The answer is completed while the mutex is still held: write everything
  // buffered now so no other request runs before this one's last byte.
  (void)w.complete();
}

}  // namespace pos::http
