#include "storage/db.h"

#include <algorithm>

#include "platform/platform.h"

namespace pos {
namespace {

constexpr int kOk = 0;
constexpr int kRow = 100;
constexpr int kDone = 101;
constexpr int kError = 1;
constexpr int kBusy = 5;
constexpr int kLocked = 6;
constexpr int kFileControlFilePointer = 7;  // SQLITE_FCNTL_FILE_POINTER

// Tells SQLite that bound text stays valid while it is bound, so it is used
// where it is instead of being copied. each() clears the bindings before it
// returns, so SQLite never holds a text past the call that bound it.
void (*const kStatic)(void*) = nullptr;

const platform::SqliteApi& api() {
  // openDB() has bound the library before any DB exists.
  return **platform::sqlite();
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

Result<DB> openDB(const std::string& path) {
  auto bound = platform::sqlite();
  if (!bound.ok()) return bound.status();
  if (hasNul(path)) return errorStatus("invalid argument");
  DB db;
  const int rc = (*bound)->open_v2(path.c_str(), &db.h_, kOpenFlags, nullptr);
  if (rc != kOk) {
    Status e = db.err(rc);
    db.close();
    return e;
  }
  // A setting needs the file's header: one that is not a database, or is
  // locked at this moment, refuses it. Such a file keeps SQLite's defaults
  // and fails at its first real statement, as it would without them.
  for (const char* setting : kConnectionSettings) (void)db.query(setting);
  return db;
}

DB::~DB() { close(); }

DB::DB(DB&& o) noexcept : h_(o.h_), changes_(o.changes_), cache_(std::move(o.cache_)) {
  o.h_ = nullptr;
  ++o.changes_;
  o.cache_.clear();
}

DB& DB::operator=(DB&& o) noexcept {
  if (this != &o) {
    close();
    h_ = o.h_;
    changes_ = std::max(changes_, o.changes_) + 1;
    cache_ = std::move(o.cache_);
    o.h_ = nullptr;
    ++o.changes_;
    o.cache_.clear();
  }
  return *this;
}

void DB::close() {
  if (!h_) return;
  for (auto& [sql, prepared] : cache_) api().finalize(prepared.stmt);
  cache_.clear();
  ++changes_;
  api().close(h_);
  h_ = nullptr;
}

Status DB::err(int code) const {
  const char* m = h_ ? api().errmsg(h_) : nullptr;
  return errorStatus("SQLite " + std::to_string(code) + ": " + (m ? m : ""));
}

int64_t DB::lastInsertId() const { return h_ ? api().last_insert_rowid(h_) : 0; }

Result<DB::Prepared> DB::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  const std::string text(sql);
  const int rc = api().prepare_v2(h_, text.c_str(), -1, &stmt, nullptr);
  if (rc != kOk) return err(rc);
  // The library's own judgement, except that transaction control counts as
  // read-only for it (BEGIN, COMMIT, ROLLBACK, SAVEPOINT: they only time
  // other statements' changes), though a ROLLBACK takes changes back. Such
  // statements give no columns; every read gives at least one.
  const Prepared prepared{stmt,
                          stmt && api().stmt_readonly(stmt) != 0 && api().column_count(stmt) > 0};
  // Only real statements are cached; an empty text prepares to null.
  if (stmt) cache_.emplace(text, prepared);
  return prepared;
}

namespace {

Result<Rows> collect(DB& db, std::string_view sql, std::span<const SqlValue> params) {
  Rows rows;
  POS_RETURN_IF_ERROR(db.each(sql, params, [&rows](RowView view) {
    Row& row = rows.emplace_back();
    row.reserve(view.size());
    for (std::size_t i = 0; i < view.size(); ++i) row.emplace_back(view[i]);
    return Status();
  }));
  return rows;
}

}  // namespace

std::string_view RowView::operator[](std::size_t column) const {
  // The library ends every column text with a NUL byte, so the text up to its
  // first NUL byte is the C string; asking for the byte count as well would
  // cost a second locked library call. Reading other columns leaves this
  // pointer valid: only a type conversion of the same column, the next step
  // or a reset ends it.
  const auto* text =
      reinterpret_cast<const char*>(api().column_text(stmt_, static_cast<int>(column)));
  return text ? std::string_view(text) : std::string_view();
}

Result<Rows> DB::query(std::string_view sql, std::initializer_list<SqlValue> params) {
  return collect(*this, sql, std::span<const SqlValue>(params.begin(), params.size()));
}

Result<Rows> DB::query(std::string_view sql, const std::vector<SqlValue>& params) {
  return collect(*this, sql, params);
}

Status DB::each(std::string_view sql, std::initializer_list<SqlValue> params,
                const std::function<Status(RowView)>& onRow) {
  return each(sql, std::span<const SqlValue>(params.begin(), params.size()), onRow);
}

Status DB::each(std::string_view sql, std::span<const SqlValue> params,
                const std::function<Status(RowView)>& onRow) {
  if (hasNul(sql)) return errorStatus("invalid argument");
  for (const auto& p : params) {
    if (auto* s = std::get_if<std::string_view>(&p); s && hasNul(*s)) {
      return errorStatus("invalid argument");
    }
  }
  if (!h_) return errorStatus("SQLite 21: database is not open");
  auto prepared = prepare(sql);
  if (!prepared.ok()) return prepared.status();
  sqlite3_stmt* stmt = prepared->stmt;
  if (!stmt) return Status();
  if (!prepared->reads) ++changes_;
  const auto& a = api();
  // Leave the statement reset and unbound on every way out: it holds no lock
  // and no pointer into the caller's texts.
  struct Reset {
    sqlite3_stmt* s;
    ~Reset() {
      api().reset(s);
      api().clear_bindings(s);
    }
  } reset{stmt};

  int index = 1;
  for (const auto& p : params) {
    int rc = kOk;
    if (std::holds_alternative<Null>(p)) {
      rc = a.bind_null(stmt, index);
    } else if (auto* n = std::get_if<int64_t>(&p)) {
      rc = a.bind_int64(stmt, index, *n);
    } else {
      const auto& s = std::get<std::string_view>(p);
      rc = a.bind_text(stmt, index, s.data(), static_cast<int>(s.size()), kStatic);
    }
    if (rc != kOk) return err(rc);
    ++index;
  }

  const RowView row(stmt, static_cast<std::size_t>(a.column_count(stmt)));
  for (;;) {
    const int rc = a.step(stmt);
    if (rc == kDone) break;
    if (rc != kRow) return err(rc);
    POS_RETURN_IF_ERROR(onRow(row));
  }
  return Status();
}

Result<uint32_t> DB::fileChangeCounter() {
  if (!h_) return errorStatus("SQLite 21: database is not open");
  sqlite3_file* file = nullptr;
  int rc = api().file_control(h_, "main", kFileControlFilePointer, &file);
  if (rc != kOk) return err(rc);
  if (!file) return err(kError);
  // The header's first 28 bytes: the read and write versions at 18 and 19
  // (2 and 2 in WAL mode), the change counter at 24, big-endian.
  unsigned char header[28];
  rc = api().file_read(file, header, sizeof header, 0);
  if (rc != kOk) return errorStatus("SQLite " + std::to_string(rc) + ": header not read");
  if (header[18] == 2 || header[19] == 2) return errorStatus("SQLite: the file is in WAL mode");
  return static_cast<uint32_t>(header[24]) << 24 | static_cast<uint32_t>(header[25]) << 16 |
         static_cast<uint32_t>(header[26]) << 8 | static_cast<uint32_t>(header[27]);
}

Status DB::backup(const std::string& path) {
  auto opened = openDB(path);
  if (!opened.ok()) return opened.status();
  DB& dest = *opened;
  const auto& a = api();
  sqlite3_backup* b = a.backup_init(dest.h_, "main", h_, "main");
  if (!b) return dest.err(kError);
  const int step = a.backup_step(b, -1);
  const int finish = a.backup_finish(b);
  if (step != kDone) return dest.err(step);
  if (finish != kOk) return dest.err(finish);
  return Status();
}

Result<DBCopy> DB::beginCopy(const std::string& path) {
  auto opened = openDB(path);
  if (!opened.ok()) return opened.status();
  // The copy's file is the caller's to make durable once whole: its own
  // syncs and journal would only hold the source's connection longer at the
  // last step, which commits everything the copy still has in memory. A
  // small page cache makes each step write out its own pages, instead of
  // the last step writing out all the cache has gathered.
  for (const char* setting :
       {"PRAGMA synchronous=OFF", "PRAGMA journal_mode=OFF", "PRAGMA cache_size=16"}) {
    POS_RETURN_IF_ERROR(opened->query(setting).status());
  }
  sqlite3_backup* b = api().backup_init(opened->h_, "main", h_, "main");
  if (!b) return opened->err(kError);
  return DBCopy(std::move(*opened), b);
}

DBCopy::DBCopy(DBCopy&& o) noexcept : dest_(std::move(o.dest_)), b_(o.b_) { o.b_ = nullptr; }

Result<bool> DBCopy::step(int pages) {
  if (!b_) return errorStatus("copy closed");
  const int rc = api().backup_step(b_, pages);
  if (rc == kOk || rc == kBusy || rc == kLocked) return false;
  const int finish = api().backup_finish(b_);
  b_ = nullptr;
  if (rc != kDone) return dest_.err(rc);
  if (finish != kOk) return dest_.err(finish);
  dest_.close();
  return true;
}

void DBCopy::close() {
  if (b_) api().backup_finish(b_);
  b_ = nullptr;
  dest_.close();
}

}  // namespace pos
