// The shop's database layout. initDB creates whatever is missing and leaves
// an existing database of this program unchanged; it never alters a table
// and never writes into a database that is not this program's.
#pragma once

#include "base/status.h"
#include "storage/db.h"

namespace pos {

// Sets the two connection settings, then, before anything is written:
//  - refuses a foreign database: one that holds tables but not exactly this
//    program's (every table present with its exact definition, no table,
//    index, view or trigger of its own), with "ไฟล์ NAME ไม่ใช่ฐานข้อมูลของ
//    โปรแกรมนี้" where NAME is the file's name;
//  - refuses a database that cannot be written (a read-only file or folder),
//    found by a change that is rolled back, with "ไฟล์ NAME บันทึกไม่ได้ ..."
//    followed by the library's own text.
// Then creates whatever is missing in one transaction: the first failing
// statement ("SQLite %d: %s") rolls it back, so a failed start leaves the file
// as it was. A database from an earlier start passes through byte for byte.
Status initDB(DB& db);

}  // namespace pos
