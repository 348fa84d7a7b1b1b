// Routes of the photo store and of the universal backup document. Large
// bodies are decoded straight into records and their text is dropped as soon
// as it is decoded, so a replacement never holds the body beside everything
// that follows. Backup documents are screened while they are decoded
// (bindBackup), so a body never builds more than its valid part, and while
// they arrive, before the API mutex is taken.

#include "backup/validate.h"
#include "http/envelope.h"
#include "http/routes.h"
#include "platform/platform.h"

namespace pos::http {
namespace {

constexpr const char* kConfirm = "ต้องยืนยันการแทนที่ข้อมูล";
constexpr const char* kConfirmWord = "REPLACE";

struct PhotoBody {
  int64_t id = 0;
  std::string data;
};

struct ModeBody {
  std::string mode;
};

struct ReplaceBody {
  std::string confirmation;
  std::optional<Universal> expected;
  Universal backup;
};

std::unique_ptr<JsonTarget> bindBody(PhotoBody& b) {
  auto r = std::make_unique<JsonRecord>();
  r->field("id", [&b] { return jsonField(b.id); });
  r->field("data", [&b] { return jsonField(b.data); });
  return r;
}

std::unique_ptr<JsonTarget> bindBody(ModeBody& b) {
  auto r = std::make_unique<JsonRecord>();
  r->field("mode", [&b] { return jsonField(b.mode); });
  return r;
}

std::unique_ptr<JsonTarget> bindBody(ReplaceBody& b) {
  auto r = std::make_unique<JsonRecord>();
  r->field("confirmation", [&b] { return jsonField(b.confirmation); });
  r->field("expected", [&b] {
    return std::make_unique<JsonOptional<Universal>>(b.expected,
                                                     [](Universal& u) { return bindBackup(u); });
  });
  r->field("backup", [&b] { return bindBackup(b.backup); });
  return r;
}

// Hands the pages of a request body back to the system as the decoder passes
// them: a large body is never held whole beside what it decodes into. The
// body is not read again. Meanwhile the heap that the records fill is given
// large pages as it grows: a page fault for each 4 KiB of a million records
// costs more than decoding them.
std::function<void(std::size_t)> releaser(std::string& body) {
  return [&body](std::size_t consumed) {
    platform::discardPages(body.data(), consumed);
    platform::preferLargeHeapPages();
  };
}

// Decodes the body into `target` while it arrives, so that decoding keeps
// pace with the upload and little is left to do once the last byte is in.
// A body that cannot be read fails as readBody fails, whatever it held.
JsonDecodeOutcome decodeArriving(Exchange& x, std::size_t limit, JsonTarget& target) {
  JsonDecodeOutcome decoded;
  const Status read =
      x.r.readBodyArriving(limit, [&](std::string& body, const std::function<bool()>& more) {
        decoded = decodeJsonArriving(body, more, target, releaser(body));
      });
  if (!read.ok()) return {.status = read};
  return decoded;
}

void listPhotos(Exchange& x) {
  auto state = x.shop.photos();
  if (!state.ok()) return fail(x.w, state.status());
  sendStreamed(x.w, std::move(*state));
}

void setPhoto(Exchange& x) {
  PhotoBody b;
  auto target = bindBody(b);
  if (Status s = decode(x.r, *target); !s.ok()) return fail(x.w, s);
  answer(x.w, x.shop.setPhoto(b.id, b.data));
}

void setPhotoMode(Exchange& x) {
  ModeBody b;
  auto target = bindBody(b);
  if (Status s = decode(x.r, *target); !s.ok()) return fail(x.w, s);
  answer(x.w, x.shop.setPhotoMode(b.mode));
}

// The document is written to the connection as it is read, in slices: it is
// never held whole. Whatever can refuse it is found before the first slice
// goes out; a failure after that cuts the connection, so that the client
// never takes part of the document for the whole.
void exportBackup(Exchange& x) {
  streamJson(x.w, [&x](JsonWriter& jw) { return x.backup.writeExport(jw); });
}

// Answers, and sends the answer before the records decoded so far are
// freed: a million of them take a while.
void finish(Exchange& x, const Status& result) {
  answer(x.w, result);
  (void)x.w.complete();
}

// Loads a decoded document (Backup::restoreMode) and answers, then releases
// the API mutex: nothing after the answer uses the services. A refused
// document is left to be freed here, after that: a million records take a
// while to free, and no other request waits for it. The memory they held
// goes back to the system then.
void loadAndAnswer(Exchange& x, Universal&& document, const Universal* expected,
                   const std::function<bool()>& otherPagesOpen = {}) {
  const Status result = x.backup.restoreMode(std::move(document), expected, otherPagesOpen);
  finish(x, result);
  x.apiLock.unlock();
  if (result.ok()) return;
  document = Universal();
  platform::releaseFreeMemory();
}

void restoreBackup(Exchange& x) {
  Universal document;
  auto target = bindBackup(document);
  Status s = decodeArriving(x, kRestoreLimit, *target).status;
  if (!s.ok()) return finish(x, s);
  target.reset();
  x.apiLock.lock();
  loadAndAnswer(x, std::move(document), nullptr);
}

void replaceBackup(Exchange& x) {
  ReplaceBody b;
  auto target = bindBody(b);
  const JsonDecodeOutcome decoded = decodeArriving(x, kReplaceLimit, *target);
  // A second value after the object is a confirmation failure here, not
  // "invalid input": the request is refused as unconfirmed either way.
  if (!decoded.status.ok() && !decoded.trailingData) return finish(x, decoded.status);
  if (decoded.trailingData || b.confirmation != kConfirmWord || !b.expected) {
    return finish(x, errorStatus(kConfirm));
  }
  target.reset();
  x.apiLock.lock();
  loadAndAnswer(x, std::move(b.backup), &*b.expected, [&x] { return x.life.multipleClients(); });
  // The expected document is as large as the backup: it too is freed
  // without the API mutex, and its memory given back.
  b = ReplaceBody();
  platform::releaseFreeMemory();
}

void recoveryPoint(Exchange& x) {
  auto point = x.backup.recovery();
  if (!point.ok()) return fail(x.w, point.status());
  sendLarge(x.w, std::move(*point));
}

}  // namespace

void addBackupRoutes(RouteTable& t) {
  t["GET /api/photos"] = {listPhotos};
  t["POST /api/photo"] = {setPhoto, kBodyLimit};
  t["POST /api/photo-mode"] = {setPhotoMode, kBodyLimit};
  t["GET /api/backup-json"] = {exportBackup};
  t["POST /api/restore-json"] = {restoreBackup, kRestoreLimit, true};
  t["POST /api/replace-json"] = {replaceBackup, kReplaceLimit, true};
  t["GET /api/recovery"] = {recoveryPoint};
}

}  // namespace pos::http
