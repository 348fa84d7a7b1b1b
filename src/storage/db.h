// The only road to the store: one SQLite connection, one SQL statement in,
// every row back as texts.
//
// Values are bound as parameters (`?` placeholders) rather than spliced into
// the SQL text, so no input can change what a statement does; a statement is
// prepared once per connection and reused. A SQL NULL and an empty text both
// read back as the empty text.
//
// Thread safety: none. A DB must never be used from two threads at once; its
// owner serialises all use (the API mutex).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/status.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_backup;

namespace pos {

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

// A value bound to a `?` placeholder. Bound text is not copied: it must stay
// valid until the call that binds it returns (the call ends with the
// statement's bindings cleared).
struct Null {};
using SqlValue = std::variant<Null, int64_t, std::string_view>;

// One row as each() hands it over. A column's text is read from the library
// when it is asked for, with the same reading as in a Row (NULL as the empty
// text, a text up to its first NUL byte), so columns a caller skips cost
// nothing. The texts belong to the library and are valid only during the
// callback; a RowView must not be kept past it.
class RowView {
 public:
  std::size_t size() const { return size_; }
  // `column` < size().
  std::string_view operator[](std::size_t column) const;

 private:
  friend class DB;
  RowView(sqlite3_stmt* stmt, std::size_t size) : stmt_(stmt), size_(size) {}
  sqlite3_stmt* stmt_;
  std::size_t size_;
};

class DBCopy;

class DB {
 public:
  DB() = default;
  ~DB();
  DB(DB&& other) noexcept;
  DB& operator=(DB&& other) noexcept;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Runs the first statement of `sql` with `params` bound in order and returns
  // all rows. An empty text (or comments only) gives no rows. A text or
  // parameter holding NUL fails with "invalid argument" before any library
  // call; a library failure gives "SQLite %d: %s". After a failure the
  // connection stays usable and an open transaction stays open.
  Result<Rows> query(std::string_view sql, std::initializer_list<SqlValue> params = {});
  Result<Rows> query(std::string_view sql, const std::vector<SqlValue>& params);

  // Runs the statement like query() but hands the rows to `onRow` one at a
  // time as they are read, so that no result is held whole. An error from
  // `onRow` stops the reading and is returned as it is; failures otherwise as
  // query(). `onRow` must not use this DB.
  Status each(std::string_view sql, std::initializer_list<SqlValue> params,
              const std::function<Status(RowView)>& onRow);
  Status each(std::string_view sql, std::span<const SqlValue> params,
              const std::function<Status(RowView)>& onRow);

  // Copies the whole database into the file at `path` with the online-backup
  // functions (a second connection, opened and closed inside the call).
  Status backup(const std::string& path);

  // Begins a copy of the whole database into the file at `path` that is made
  // a few pages at a time (see DBCopy), so this connection can serve other
  // statements between the steps. Opens the destination (creating it if
  // missing); on failure nothing is left open. The destination is written
  // without a journal or syncs: a file the caller flushes itself once the
  // copy is whole, and throws away when it is not (a temporary file).
  Result<DBCopy> beginCopy(const std::string& path);

  // Closes the connection; a second call does nothing.
  void close();

  // "SQLite %d: %s" with `code` and the connection's present message.
  Status err(int code) const;

  bool isOpen() const { return h_ != nullptr; }

  // The rowid of the latest row that a successful INSERT on this connection
  // added (as SQL's last_insert_rowid(), without a statement); 0 before any,
  // and when the connection is closed.
  int64_t lastInsertId() const;

  // A count that grows whenever a statement other than a read runs on this
  // connection (failing or not; a text that does not prepare never runs),
  // and when the connection closes. A read is a statement that gives rows
  // and that SQLite judges read-only when it prepares it (a SELECT, a WITH
  // … SELECT, a PRAGMA that reports); transaction control is never a read.
  // While the count stays the same, the file holds what it held: the
  // program owns the file, and a read changes nothing. Lets a reader keep
  // what it made of the file until the count moves.
  uint64_t changeCount() const { return changes_; }

  // The change counter in the database file's header, read through the
  // connection's own open file (no second descriptor, no lock, no statement).
  // SQLite raises it at every committed write, by any connection of any
  // program, while the file keeps its changes in the file itself (a rollback
  // journal). Together with changeCount() it lets a reader keep what it made
  // of the file while another program may use it: the file holds what it held
  // while both stay the same. Read without a lock, it shows the last commit or
  // one in progress, never a state no reader could see. Fails when the
  // connection is closed, the header cannot be read whole (an empty file
  // too), or the file is in WAL mode, where commits go to the -wal file and
  // leave the counter as it was.
  Result<uint32_t> fileChangeCounter();

 private:
  friend Result<DB> openDB(const std::string& path);
  friend class DBCopy;
  struct Prepared {
    sqlite3_stmt* stmt;
    bool reads;  // gives rows and cannot change the file
  };
  Result<Prepared> prepare(std::string_view sql);

  sqlite3* h_ = nullptr;
  uint64_t changes_ = 0;
  // Looks a statement up by the caller's text as it stands: a statement run
  // row by row, as a restore's inserts are, costs no copy of its text.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  // Prepared statements by SQL text; finalised on close.
  std::unordered_map<std::string, Prepared, TextHash, std::equal_to<>> cache_;
};

// How openDB opens a file: SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, as
// sqlite3_open does (the name read the same way, as a URI only where the
// library is set to read one), and SQLITE_OPEN_NOMUTEX: the connection takes
// no lock of its own around each call, since its owner never uses it from
// two threads at once (see DB). The benchmarks' plain SQLite limits open
// their files the same way.
inline constexpr int kOpenFlags = 0x00000002 | 0x00000004 | 0x00008000;

// A copy of a database into a file of its own with SQLite's online-backup
// functions, made in steps of a few pages. A statement run on the source
// connection between two steps also goes into the copy (SQLite updates it),
// so the finished copy holds the database as of its last step.
//
// Thread safety: step() and close() (the destructor too) use the source
// connection, so the source DB's owner serialises them with all its other
// use (the API mutex); a copy must be closed before its source closes.
class DBCopy {
 public:
  DBCopy(DBCopy&& other) noexcept;
  DBCopy& operator=(DBCopy&&) = delete;
  DBCopy(const DBCopy&) = delete;
  DBCopy& operator=(const DBCopy&) = delete;
  ~DBCopy() { close(); }

  // Copies up to `pages` more pages (-1: all that remain). True once the copy
  // is whole and written to its file. A source busy at the moment (another
  // connection's lock) only makes the step copy nothing. On a failure the
  // copy is over and its file holds a part; so it does after true, when
  // every further call fails with "copy closed".
  Result<bool> step(int pages);

  // Ends the copy, finished or not, and closes its file. A second call does
  // nothing.
  void close();

 private:
  friend class DB;
  DBCopy(DB dest, sqlite3_backup* b) : dest_(std::move(dest)), b_(b) {}
  DB dest_;
  sqlite3_backup* b_;
};

// The settings openDB gives every connection, each one SQL statement. They
// shape speed and memory only, never what is stored or how durably (the
// journal and synchronous stay SQLite's defaults); the benchmarks' plain
// SQLite limits apply the same ones.
inline constexpr const char* kConnectionSettings[] = {
    // Room for 4 MiB of pages (SQLite's default is 2,000 KiB): a shop of
    // 10,000 bills takes 2.1 MB, and a report over it that finds no room
    // reads every page again from the file (a third of its time). The room
    // is taken only as pages are read.
    "PRAGMA cache_size=-4096",
};

// Opens (creating if missing) the database file at `path` and applies
// kConnectionSettings (a file that refuses them keeps SQLite's defaults). On
// failure no connection is left open.
Result<DB> openDB(const std::string& path);

// Runs `body` (callable as `Status body()`) inside one BEGIN IMMEDIATE
// transaction, so the write lock is held from the body's first read. COMMIT
// when the body succeeds; ROLLBACK on every way out that carries an error, a
// failed COMMIT included (SQLite may leave the transaction open then).
// Returns BEGIN's, the body's or COMMIT's error; a failed ROLLBACK never
// replaces it. Not reentrant: the body must not begin a transaction itself.
template <typename Body>
Status inTransaction(DB& db, Body&& body) {
  POS_RETURN_IF_ERROR(db.query("BEGIN IMMEDIATE").status());
  Status s = body();
  if (s.ok()) s = db.query("COMMIT").status();
  if (!s.ok()) (void)db.query("ROLLBACK");
  return s;
}

}  // namespace pos
