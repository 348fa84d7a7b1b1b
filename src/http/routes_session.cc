#include "http/envelope.h"
#include "http/routes.h"

namespace pos::http {
namespace {

// Answers first, then stops on a thread of its own: the stop waits for every
// running request, this one included, so it must not run on this thread nor
// under the API mutex.
void stop(Exchange& x) {
  sendOk(x.w);
  (void)x.w.complete();
  x.life.requestStopAsync();
}

}  // namespace

void addSessionRoutes(RouteTable& t) { t["POST /api/stop"] = {stop}; }

}  // namespace pos::http
