#include "storage/schema.h"

namespace pos {

Status initDB(DB& db) {
  static const char* const kStatements[] = {
      "PRAGMA foreign_keys=ON",
      "PRAGMA busy_timeout=5000",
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
  for (const char* sql : kStatements) {
    auto r = db.query(sql);
    if (!r.ok()) return r.status();
  }
  return Status();
}

}  // namespace pos
