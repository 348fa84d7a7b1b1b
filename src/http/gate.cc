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
  addSnapshotRoutes(t);
  return t;
}

Gate::Gate(Services services, std::mutex& apiMutex, std::string_view page)
    : services_(services), apiMutex_(apiMutex), page_(page), routes_(apiRoutes()) {}

namespace {

// Every refusal of the gate also ends the connection: a client without the
// key gets no idle keep-alive place to hold.
void refuse(ResponseWriter& w, int status, std::string_view text) {
  w.closeConnection();
  plainText(w, status, text);
}

}  // namespace

void Gate::handler(ResponseWriter& w, Request& r) {
  // The security headers are on the answer already: the server sets them
  // before any handler runs.
  if (r.host() != kOwnHost) return refuse(w, 403, "Invalid host");

  if (r.path() == "/" && r.method() == "GET") {
    if (!constantTimeEquals(r.queryValue("key"), services_.session.token)) {
      return refuse(w, 403, "Open Pellimar POS from its EXE");
    }
    r.trustConnection();
    w.setStaticHeader("Content-Type", "text/html; charset=utf-8");
    (void)w.write(page_);
    return;
  }

  const std::string_view origin = r.header("Origin");
  if (r.path() == "/api/session" && r.method() == "GET") {
    if (!constantTimeEquals(r.queryValue("key"), services_.session.token) ||
        (!origin.empty() && origin != kOwnOrigin) || r.header("Sec-Fetch-Site") == "cross-site") {
      return refuse(w, 403, "Unauthorized");
    }
    r.trustConnection();
    return services_.life.stream(w, r);
  }

  if (!constantTimeEquals(r.header("X-POS-Key"), services_.session.token)) {
    return refuse(w, 403, "Unauthorized");
  }
  if (!origin.empty() && origin != kOwnOrigin) return refuse(w, 403, "Invalid origin");
  r.trustConnection();

  const auto route = routes_.find(r.method() + " " + r.path());
  const bool arriving = route != routes_.end() && route->second.readsBodyArriving;
  if (route != routes_.end() && route->second.bodyLimit > 0 && !arriving) {
    if (Status s = r.preloadBody(route->second.bodyLimit); !s.ok()) return fail(w, s);
  }
  std::unique_lock lock(apiMutex_, std::defer_lock);
  if (!arriving) lock.lock();
  if (route == routes_.end()) return refuse(w, 404, "404 page not found");
  Exchange x{.shop = services_.shop,
             .backup = services_.backup,
             .life = services_.life,
             .session = services_.session,
             .snapshots = services_.snapshots,
             .w = w,
             .r = r,
             .apiLock = lock};
  route->second.run(x);
  // The answer is completed while the mutex is still held: write everything
  // buffered now so no other request runs before this one's last byte.
  (void)w.complete();
}

}  // namespace pos::http
