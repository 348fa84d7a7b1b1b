// Moving a whole shop in and out of the database: the universal document
// (export, restore into an empty shop, replacement behind a recovery point,
// the point itself) and a copy of the database file.
//
// Thread safety: none of its own. Every operation expects the caller to hold
// the API mutex, the one lock that serialises all use of the database (the
// request gate holds it for the whole of every API request); none takes it.
// Errors: a failed operation returns one fixed user-facing message, the
// message of validateUniversal (backup/validate.h), or the lower-level
// "SQLite %d: %s" text.
#pragma once

#include <functional>
#include <string>

#include "backup/document.h"
#include "base/status.h"
#include "shop/app.h"
#include "storage/db.h"

namespace pos {

class Backup {
 public:
  // Works on `db`, which must outlive it.
  explicit Backup(DB& db) : db_(db), shop_(db) {}

  // Everything the database holds as one document: version 1, or version 2
  // with the photo members when there is a photo or the photo mode is not
  // "compact". Reads only; no partial document is given out.
  Result<Universal> exportUniversal();

  // Writes the encoding of exportUniversal()'s document into `w` (which
  // must be empty and fresh) straight from the rows as they are read, without
  // building the records: the bytes are the same. Meant for a writer that
  // drains as it goes (JsonWriter::drainEvery), so that the document is never
  // held whole. Everything that can refuse the export is checked before the
  // first byte is written; an error after it leaves `w` with a cut text that
  // is no complete JSON value (the closing brace comes last), so no reader
  // takes it for a document.
  Status writeExport(JsonWriter& w);

  // Loads `document` into an empty shop (a restore: `expected` is nullptr)
  // or in place of the current data (a replacement: `expected` is the
  // document the page believes the database holds). In this order: the
  // document is validated; for a replacement `otherPagesOpen`, when given, is
  // asked once and a true answer refuses the replacement; then one
  // transaction checks that the shop is empty (restore) or holds exactly
  // `expected` (replacement, which first saves the current data as the
  // recovery point and empties the shop), and loads the document. A failure
  // at any step leaves the shop and the recovery point as they were.
  Status restoreMode(const Universal& document, const Universal* expected,
                     const std::function<bool()>& otherPagesOpen = {});
  // The same, consuming `document`: each record is freed once it is stored,
  // and the freed memory goes back to the system before the call returns, so
  // that a large restore leaves the process as small as it found it. On
  // failure nothing more is freed: `document` is left valid but unspecified
  // for the caller to free (after its answer, say) and to hand the memory
  // back (platform::releaseFreeMemory).
  Status restoreMode(Universal&& document, const Universal* expected,
                     const std::function<bool()>& otherPagesOpen = {});

  // The recovery point: the shop as it stood before the last replacement,
  // read plainly (members this program does not know are passed over) and
  // validated; no point gives `at` empty and no document. A stored point
  // that cannot be decoded or breaks a rule is an error, not handed out.
  Result<RecoveryPoint> recovery();

  // A consistent copy of the whole database into the file at `path` (new or
  // empty; a database already there is replaced), made with the online-backup
  // functions while the program keeps running.
  Status copyDatabase(const std::string& path);

 private:
  // The first half of a replacement, inside restoreMode's transaction: the
  // current data must encode to exactly the bytes of `expected`; it is then
  // stored as the recovery point and the shop's tables are emptied.
  Status prepareReplacement(const Universal& expected);
  // Both restoreMode()s: a non-const `Doc` is consumed, each record freed
  // once it is stored.
  template <typename Doc>
  Status load(Doc& document, const Universal* expected,
              const std::function<bool()>& otherPagesOpen);

  DB& db_;
  App shop_;  // the shop's own reads and photo rules, on the same database
};

}  // namespace pos
