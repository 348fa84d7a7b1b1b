// The automatic snapshots: their list and the download of one of them. Both
// read only the snapshots' folder, never the database, so they let the API
// mutex go at once: a long download holds up no sale.
#include <string>

#include "base/json.h"
#include "http/envelope.h"
#include "http/file_response.h"
#include "http/routes.h"

namespace pos::http {
namespace {

// GET /api/snapshots: {"snapshots":[{"name","size","time","kind"}…]}, newest
// first; none when the program makes no snapshots.
void listSnapshots(Exchange& x) {
  x.apiLock.unlock();
  JsonWriter jw;
  jw.beginObject();
  jw.key("snapshots");
  jw.beginArray();
  if (x.snapshots) {
    auto files = x.snapshots->list();
    if (!files.ok()) return fail(x.w, files.status());
    for (const SnapshotFile& f : *files) {
      jw.beginObject();
      jw.key("name");
      jw.value(f.name);
      jw.key("size");
      jw.value(static_cast<int64_t>(f.size));
      jw.key("time");
      jw.value(f.time);
      jw.key("kind");
      jw.value(f.kind == SnapshotKind::kStop ? "stop" : "daily");
      jw.endObject();
    }
  }
  jw.endArray();
  jw.endObject();
  sendJson(x.w, jw.take());
}

// GET /api/snapshot?name=…: one listed snapshot, by its exact name only, with
// the database copy's download headers; any other name is not found.
void downloadSnapshot(Exchange& x) {
  x.apiLock.unlock();
  const std::string name = x.r.queryValue("name");
  const auto path = x.snapshots ? x.snapshots->find(name) : std::nullopt;
  if (!path) return plainText(x.w, 404, "404 page not found");
  x.w.setHeader("Content-Type", "application/octet-stream");
  x.w.setHeader("Content-Disposition", "attachment; filename=\"" + name + "\"");
  serveFile(x.w, x.r, *path);
}

}  // namespace

void addSnapshotRoutes(RouteTable& t) {
  t["GET /api/snapshots"] = {listSnapshots};
  t["GET /api/snapshot"] = {downloadSnapshot};
}

}  // namespace pos::http
