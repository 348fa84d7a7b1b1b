#include "storage/schema.h"

#include <algorithm>
#include <filesystem>
#include <string>

namespace pos {
namespace {

constexpr const char* kSettings[] = {
    "PRAGMA foreign_keys=ON",
    "PRAGMA busy_timeout=5000",
};

constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS products(id INTEGER PRIMARY KEY,name TEXT NOT NULL,price "
    "INTEGER NOT NULL CHECK(price>0),active INTEGER NOT NULL DEFAULT 1 CHECK(active IN(0,1)))",
    "CREATE TABLE IF NOT EXISTS sales(id INTEGER PRIMARY KEY AUTOINCREMENT,created TEXT NOT "
    "NULL,day TEXT NOT NULL,total INTEGER NOT NULL CHECK(total>0),voided TEXT,void_reason TEXT)",
    "CREATE TABLE IF NOT EXISTS lines(id INTEGER PRIMARY KEY,sale_id INTEGER NOT NULL "
    "REFERENCES sales(id),product_id INTEGER NOT NULL REFERENCES products(id),name TEXT NOT "
    "NULL,price INTEGER NOT NULL CHECK(price>0),qty INTEGER NOT NULL CHECK(qty>0))",
    "CREATE TABLE IF NOT EXISTS product_photos(product_id INTEGER PRIMARY KEY REFERENCES "
    "products(id),data TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS photo_settings(id INTEGER PRIMARY KEY CHECK(id=1),mode TEXT NOT "
    "NULL CHECK(mode IN ('compact','photo')))",
    "CREATE TABLE IF NOT EXISTS restore_recovery(id INTEGER PRIMARY KEY CHECK(id=1),created TEXT "
    "NOT NULL,data TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS sales_day ON sales(day)",
    "CREATE INDEX IF NOT EXISTS lines_sale ON lines(sale_id)",
};

// Type, name, table and definition of every schema object, in one order.
constexpr const char* kObjects =
    "SELECT type,name,tbl_name,ifnull(sql,'') FROM sqlite_master ORDER BY type,name";

// SQLite's primary codes for a store that refuses writes: read-only, and a
// journal file that cannot be created (a read-only folder).
bool refusesWrites(const std::string& message) {
  return message.starts_with("SQLite 8:") || message.starts_with("SQLite 14:");
}

// The objects that the schema statements make, as SQLite itself records them
// (it drops IF NOT EXISTS and adds sqlite_sequence for AUTOINCREMENT).
Result<Rows> ownObjects() {
  auto reference = openDB(":memory:");
  if (!reference.ok()) return reference.status();
  for (const char* sql : kSchema) POS_RETURN_IF_ERROR(reference->query(sql).status());
  return reference->query(kObjects);
}

Result<std::string> fileName(DB& db) {
  auto list = db.query("PRAGMA database_list");
  if (!list.ok()) return list.status();
  for (const Row& r : *list) {
    if (r.size() >= 3 && r[1] == "main") return std::filesystem::path(r[2]).filename().string();
  }
  return std::string();
}

// A database holding tables must hold exactly this program's: every table
// with its definition, and nothing that the program does not make. An
// index the program makes may be missing (it is created).
bool isOwn(const Rows& present, const Rows& own) {
  if (present.empty()) return true;
  for (const Row& r : present) {
    if (!std::binary_search(own.begin(), own.end(), r)) return false;
  }
  return std::all_of(own.begin(), own.end(), [&present](const Row& r) {
    return r[0] != "table" || std::binary_search(present.begin(), present.end(), r);
  });
}

}  // namespace

Status initDB(DB& db) {
  for (const char* sql : kSettings) POS_RETURN_IF_ERROR(db.query(sql).status());

  auto present = db.query(kObjects);
  if (!present.ok()) return present.status();
  auto own = ownObjects();
  if (!own.ok()) return own.status();
  std::sort(present->begin(), present->end());
  std::sort(own->begin(), own->end());
  auto name = fileName(db);
  if (!name.ok()) return name.status();
  if (!isOwn(*present, *own)) {
    return errorStatus("ไฟล์ " + *name + " ไม่ใช่ฐานข้อมูลของโปรแกรมนี้");
  }

  // A write that is rolled back: it needs the journal and a writable file,
  // as every sale does, and leaves the file as it was.
  auto version = db.query("PRAGMA user_version");
  if (!version.ok()) return version.status();
  Status writable = db.query("BEGIN IMMEDIATE").status();
  if (writable.ok()) {
    writable = db.query("PRAGMA user_version=" + version->at(0).at(0)).status();
    (void)db.query("ROLLBACK");
  }
  if (!writable.ok()) {
    if (!refusesWrites(writable.message())) return writable;
    return errorStatus("ไฟล์ " + *name +
                       " บันทึกไม่ได้ (ไฟล์หรือโฟลเดอร์อ่านได้อย่างเดียว): " + writable.message());
  }

  return inTransaction(db, [&db] {
    for (const char* sql : kSchema) POS_RETURN_IF_ERROR(db.query(sql).status());
    return Status();
  });
}

}  // namespace pos
