/*
 * Exercises the SQLite wrapper and the schema setup against database files in temporary folders.
 * The DBTest cases start from a fixture that opens a fresh shop.sqlite3, while the OpenDB, InitDB
 * and Backup cases open their own so that they can choose the path, the earlier contents or a
 * second connection. Rows come back as strings, so expectations compare text even for numbers and
 * NULL. Where a file must stay untouched, its bytes are read before and after, with the connection
 * closed in between so that nothing is pending. Many expectations hold SQLite's own code and
 * wording, which ties them to the library's messages.
 */
#include "storage/db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "storage/schema.h"
#include "support/temp_dir.h"

namespace pos {
namespace {

using testing::TempDir;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so two reads of a missing path would compare equal.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// GoogleTest builds a new fixture object for each test, so no table, cached statement or counter
// carries over from one test to the next.
class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = openDB(dir.file("shop.sqlite3"));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the bodies may use db
    // without checking that it opened.
    ASSERT_TRUE(opened.ok()) << opened.message();
    db = std::move(*opened);
  }
  // Declared before db and therefore destroyed after it: the connection goes first, then the
  // object that owns the folder of its file.
  TempDir dir;
  DB db;
};

TEST_F(DBTest, NullAndEmptyTextReadAlikeAndNumbersComeBackAsText) {
  // The doubled quote is SQL's way to write one quote inside a literal. NULL and '' both arrive as
  // "", so a caller that must tell them apart has to ask SQL, for example with typeof().
  auto rows = db.query("SELECT NULL, '', 42, -7, 'x''y'");
  ASSERT_TRUE(rows.ok()) << rows.message();
  // The parentheses around Rows{...} are needed because the preprocessor would otherwise split the
  // macro's arguments at the commas inside the braces.
  EXPECT_EQ(*rows, (Rows{{"", "", "42", "-7", "x'y"}}));
}

TEST_F(DBTest, InTransactionCommitsOnlyABodyThatSucceeds) {
  ASSERT_TRUE(db.query("PRAGMA foreign_keys=ON").ok());
  ASSERT_TRUE(db.query("CREATE TABLE p(id INTEGER PRIMARY KEY)").ok());
  // A deferred reference is checked only at COMMIT, which then fails.
  ASSERT_TRUE(db.query("CREATE TABLE t(v, p REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)").ok());
  // Table p stays empty, so reference 99 points at no row. The third INSERT itself succeeds and
  // the error surfaces only at COMMIT, which separates a failing body from a failing commit.
  const struct {
    const char* name;
    int64_t value;
    const char* reference;  // a row of p, or NULL
    bool bodyFails;
    const char* message;  // "" for success
  } cases[] = {
      {"body succeeds", 1, "NULL", false, ""},
      {"body fails after writing", 2, "NULL", true, "stop"},
      {"COMMIT fails", 3, "99", false, "SQLite 19: FOREIGN KEY constraint failed"},
  };
  // The committed values, joined in the order of the cases. It becomes "1" after the first case
  // and must stay so: a leaked second row would make the table read "12".
  std::string kept;
  for (const auto& c : cases) {
    Status s = inTransaction(db, [&]() -> Status {
      // The reference is pasted in as SQL text, so that NULL is the keyword and 99 a number.
      const std::string insert =
          "INSERT INTO t VALUES(" + std::to_string(c.value) + "," + c.reference + ")";
      // A failed INSERT would return here with its own message, so the comparison below also shows
      // that the write took place before "stop" was returned.
      POS_RETURN_IF_ERROR(db.query(insert).status());
      return c.bodyFails ? errorStatus("stop") : Status();
    });
    EXPECT_EQ(s.message(), c.message) << c.name;
    if (s.ok()) kept += std::to_string(c.value);
    // Nothing of a failed body stays, and no transaction is left open.
    auto rows = db.query("SELECT group_concat(v, '') FROM t");
    ASSERT_TRUE(rows.ok()) << c.name;
    EXPECT_EQ((*rows)[0][0], kept) << c.name;
    // SQLite refuses BEGIN inside an open transaction, and a COMMIT that fails on a deferred
    // reference leaves the transaction open. Success here therefore shows that inTransaction
    // rolled back after the failed COMMIT too.
    EXPECT_TRUE(db.query("BEGIN").ok()) << c.name;
    ASSERT_TRUE(db.query("ROLLBACK").ok());
  }

  // BEGIN itself failing (a transaction is already open) runs no body.
  ASSERT_TRUE(db.query("BEGIN").ok());
  // Set only by the body, so it tells a body that never ran apart from one that ran and was then
  // rolled back.
  bool ran = false;
  Status nested = inTransaction(db, [&] {
    ran = true;
    return Status();
  });
  EXPECT_FALSE(nested.ok());
  EXPECT_FALSE(ran);
}

TEST_F(DBTest, EmptyOrCommentOnlyTextGivesNoRows) {
  for (const char* sql : {"", "   ", "-- nothing here", "/* nor here */"}) {
    auto rows = db.query(sql);
    ASSERT_TRUE(rows.ok()) << sql << ": " << rows.message();
    // Text without a statement is a success with zero rows, not an error and not one row without
    // columns.
    EXPECT_TRUE(rows->empty()) << sql;
  }
}

TEST_F(DBTest, OnlyTheFirstOfTwoStatementsRuns) {
  ASSERT_TRUE(db.query("CREATE TABLE t(v)").ok());
  // The call reports success although the second INSERT is ignored, so a caller with several
  // statements must issue them one by one, as initDB does with its schema.
  ASSERT_TRUE(db.query("INSERT INTO t VALUES(1); INSERT INTO t VALUES(2)").ok());
  EXPECT_EQ(*db.query("SELECT v FROM t"), (Rows{{"1"}}));
}

TEST_F(DBTest, NulInSqlOrParameterIsRefusedBeforeTheLibrary) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL as the ninth character of the string. A plain literal would end at
  // it and be an ordinary valid query.
  EXPECT_EQ(db.query("SELECT 1\0"s).message(), "invalid argument");
  // The explicit length 3 is what carries the NUL and the b into the view.
  EXPECT_EQ(db.query("SELECT ?", {std::string_view("a\0b", 3)}).message(), "invalid argument");
}

TEST_F(DBTest, BoundValuesAreStoredWithTheirTypesAndCannotChangeTheStatement) {
  ASSERT_TRUE(db.query("CREATE TABLE t(a, b, c)").ok());
  // Pasted into a statement, this would close the literal and the value list, drop the table and
  // comment out the rest. Bound, it is only text.
  const std::string evil = "x'); DROP TABLE t; --";
  ASSERT_TRUE(db.query("INSERT INTO t VALUES(?,?,?)", {evil, int64_t{-5}, Null{}}).ok());
  // The columns have no declared type, so SQLite converts nothing on insert and typeof() shows the
  // type that was bound. Since values are read as text, "-5" alone would not prove that an integer
  // was stored.
  auto rows = db.query("SELECT a, typeof(a), b, typeof(b), typeof(c) FROM t");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, (Rows{{evil, "text", "-5", "integer", "null"}}));
}

TEST_F(DBTest, TextIsReadUpToItsFirstNulByte) {
  // The blob is the three bytes a, NUL, b. The cast keeps them all inside SQLite; the cut to "a"
  // happens when the column is read.
  auto rows = db.query("SELECT CAST(x'610062' AS TEXT)");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ((*rows)[0][0], "a");
}

TEST_F(DBTest, FailureKeepsTheConnectionUsableAndCarriesTheLibraryMessage) {
  auto bad = db.query("SELECT * FROM missing");
  // Here the statement cannot even be prepared. The message is built from SQLite's result code and
  // its text for this connection.
  EXPECT_EQ(bad.message(), "SQLite 1: no such table: missing");
  ASSERT_TRUE(db.query("CREATE TABLE t(v INTEGER CHECK(v>0))").ok());
  // This one is prepared and fails while it runs, since 0 breaks v>0. The same SQL text with 1
  // must then work, so the failed run may not block a later use of the statement.
  EXPECT_EQ(db.query("INSERT INTO t VALUES(?)", {int64_t{0}}).message(),
            "SQLite 19: CHECK constraint failed: v>0");
  EXPECT_TRUE(db.query("INSERT INTO t VALUES(?)", {int64_t{1}}).ok());
}

TEST_F(DBTest, EachHandsOverRowsInOrderWithTheSameReadingAsQuery) {
  ASSERT_TRUE(db.query("CREATE TABLE t(n, s)").ok());
  // One row has an embedded NUL and one a NULL, so that each() is held to the reading that query()
  // gives: "a" and "".
  ASSERT_TRUE(
      db.query("INSERT INTO t VALUES(1, CAST(x'610062' AS TEXT)), (2, NULL), (3, 'c')").ok());
  Rows seen;
  // The bound 1 lets all three rows through, and DESC reverses the order of insertion, so the
  // expected order can come only from the query.
  const Status s = db.each("SELECT n, s FROM t WHERE n >= ? ORDER BY n DESC", {int64_t{1}},
                           [&seen](RowView row) {
                             EXPECT_EQ(row.size(), 2u);
                             // Columns may be read in any order.
                             std::string second(row[1]);
                             seen.push_back({std::string(row[0]), std::move(second)});
                             return Status();
                           });
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(seen, (Rows{{"3", "c"}, {"2", ""}, {"1", "a"}}));
}

TEST_F(DBTest, AnErrorFromTheRowCallbackStopsTheReadAndLeavesTheStatementReset) {
  ASSERT_TRUE(db.query("CREATE TABLE t(v)").ok());
  for (int64_t v = 1; v <= 3; ++v) ASSERT_TRUE(db.query("INSERT INTO t VALUES(?)", {v}).ok());
  int calls = 0;
  // Three rows are waiting, so a count of 1 shows that the first error ends the loop, and the
  // callback's own message is what each() returns.
  const Status s = db.each("SELECT v FROM t ORDER BY v", {}, [&calls](RowView) {
    ++calls;
    return errorStatus("enough");
  });
  EXPECT_EQ(s.message(), "enough");
  EXPECT_EQ(calls, 1);
  // A statement left mid-read would keep the table locked against this drop.
  EXPECT_TRUE(db.query("DROP TABLE t").ok());
  // An error before the first row takes the same form as it does from query().
  EXPECT_EQ(db.each("SELECT v FROM missing", {}, [](RowView) { return Status(); }).message(),
            "SQLite 1: no such table: missing");
}

TEST_F(DBTest, BoundTextIsNotKeptPastTheCall) {
  {
    // The view passed below points into this string, which is gone at the end of the block. A
    // binding that outlived the call would then refer to freed memory.
    std::string text = "held only during the call";
    auto rows = db.query("SELECT ?", {std::string_view(text)});
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(*rows, (Rows{{text}}));
  }
  // The same cached statement without a value reads NULL, not the old text.
  auto again = db.query("SELECT ?");
  ASSERT_TRUE(again.ok());
  // SQLite treats a parameter without a value as NULL, which reads as "". The old text here would
  // mean that its binding had survived.
  EXPECT_EQ(*again, (Rows{{""}}));
}

// The accessor agrees with SQL's own last_insert_rowid() after every kind of
// statement: an insert moves it, a failed insert, a read or an update does
// not, and an explicit rowid is the one told.
TEST_F(DBTest, LastInsertIdIsTheRowidOfTheLatestSuccessfulInsert) {
  // A connection that has inserted nothing reports 0.
  EXPECT_EQ(db.lastInsertId(), 0);
  ASSERT_TRUE(db.query("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL)").ok());
  // The steps build on each other. The explicit 9000000000 does not fit in 32 bits, so a narrowed
  // result would show. The refused NULL insert uses up no id, and the next insert takes the
  // largest rowid plus one, 9000000001.
  const struct {
    const char* sql;
    bool ok;
    int64_t want;
  } steps[] = {
      {"INSERT INTO t(v) VALUES('a')", true, 1},
      {"INSERT INTO t(v) VALUES('b')", true, 2},
      {"INSERT INTO t(id,v) VALUES(9000000000,'c')", true, 9'000'000'000},
      {"INSERT INTO t(v) VALUES(NULL)", false, 9'000'000'000},
      {"SELECT count(*) FROM t", true, 9'000'000'000},
      {"UPDATE t SET v='z' WHERE id=1", true, 9'000'000'000},
      {"INSERT INTO t(v) VALUES('d')", true, 9'000'000'001},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(db.query(step.sql).ok(), step.ok) << step.sql;
    EXPECT_EQ(db.lastInsertId(), step.want) << step.sql;
    // This read runs between the steps, so it also checks again and again that a SELECT leaves the
    // id alone.
    auto sql = db.query("SELECT last_insert_rowid()");
    ASSERT_TRUE(sql.ok());
    EXPECT_EQ((*sql)[0][0], std::to_string(step.want)) << step.sql;
  }
  db.close();
  // With no connection left to ask, the accessor answers 0 instead of the last id it gave.
  EXPECT_EQ(db.lastInsertId(), 0);
}

TEST_F(DBTest, CloseTwiceIsHarmless) {
  db.close();
  db.close();
  // The second close must find nothing left to release.
  EXPECT_FALSE(db.isOpen());
}

TEST_F(DBTest, ChangeCountMovesForEveryStatementButARead) {
  ASSERT_TRUE(db.query("CREATE TABLE t(x)").ok());
  struct Case {
    const char* sql;
    bool moves;
  };
  // The entries run in order on one connection and depend on it: BEGIN IMMEDIATE is ended by the
  // ROLLBACK after it, and the run from BEGIN to COMMIT is one transaction whose savepoint must
  // exist before it is rolled back to and released.
  const Case cases[] = {
      {"SELECT x FROM t", false},
      {"  select count(*) FROM t", false},
      {"\n\tSELECT(1)", false},
      {"INSERT INTO t VALUES(1)", true},
      {"UPDATE t SET x=2", true},
      {"DELETE FROM t", true},
      {"BEGIN IMMEDIATE", true},
      {"ROLLBACK", true},
      {"PRAGMA user_version=3", true},
      {"WITH v(y) AS (SELECT 1) INSERT INTO t SELECT y FROM v", true},
      // Reads however they are spelled.
      {"WITH v(y) AS (SELECT x FROM t) SELECT count(*) FROM v", false},
      {"/* first */ SELECT 1", false},
      {"VALUES(1),(2)", false},
      {"PRAGMA user_version", false},
      {"PRAGMA table_info(t)", false},
      // Changes that give rows, and transaction control, which SQLite
      // itself counts as read-only.
      {"INSERT INTO t VALUES(5) RETURNING x", true},
      {"DELETE FROM t WHERE x=5 RETURNING x", true},
      {"BEGIN", true},
      {"SAVEPOINT a", true},
      {"UPDATE t SET x=3", true},
      {"ROLLBACK TO a", true},
      {"RELEASE a", true},
      {"COMMIT", true},
      // Refused before they run: nothing can have changed.
      {"SELECTED 1", false},
      {"INSERT INTO missing VALUES(1)", false},
  };
  for (const Case& c : cases) {
    const uint64_t before = db.changeCount();
    (void)db.query(c.sql);
    // Only a difference is checked, not its size, so the counter may advance by more than one for
    // a statement.
    EXPECT_EQ(db.changeCount() != before, c.moves) << c.sql;
  }
  // A statement that fails while it runs counts as well.
  ASSERT_TRUE(db.query("CREATE TABLE u(x UNIQUE)").ok());
  ASSERT_TRUE(db.query("INSERT INTO u VALUES(1)").ok());
  const uint64_t before = db.changeCount();
  // The duplicate 1 is found only while the statement runs, unlike the missing table above, which
  // stops it at preparation.
  EXPECT_FALSE(db.query("INSERT INTO u VALUES(1)").ok());
  EXPECT_NE(db.changeCount(), before);

  // Closing, and a connection moved in, move it too.
  const uint64_t open = db.changeCount();
  auto other = openDB(dir.file("other.sqlite3"));
  ASSERT_TRUE(other.ok());
  // The incoming connection has a count of its own. The result must still differ from the value
  // read before the move, or a caller comparing counts would take another database for an
  // unchanged one.
  db = std::move(*other);
  EXPECT_NE(db.changeCount(), open);
  const uint64_t moved = db.changeCount();
  db.close();
  EXPECT_NE(db.changeCount(), moved);
}

// The header's counter moves with every commit of any connection, and with
// nothing else; it is refused where it witnesses nothing.
TEST_F(DBTest, FileChangeCounterMovesWithEveryCommitOfAnyConnection) {
  // An empty file has no header yet.
  EXPECT_FALSE(db.fileChangeCounter().ok());
  // The first write gives the file its header, and with it a counter to read.
  ASSERT_TRUE(db.query("CREATE TABLE t(x)").ok());
  // The same path as the fixture's, so two connections share one file.
  auto opened = openDB(dir.file("shop.sqlite3"));
  ASSERT_TRUE(opened.ok()) << opened.message();
  DB other = std::move(*opened);
  struct Case {
    // The connection that runs the SQL. The counter is always read through db, so the cases on the
    // other connection show that commits made elsewhere are seen.
    DB* on;
    std::vector<const char*> sql;
    bool moves;
  };
  const Case cases[] = {
      {&db, {"INSERT INTO t VALUES(1)"}, true},
      {&other, {"INSERT INTO t VALUES(2)"}, true},
      {&other, {"BEGIN IMMEDIATE", "UPDATE t SET x=3", "COMMIT"}, true},
      {&other, {"SELECT x FROM t"}, false},
      {&db, {"SELECT x FROM t"}, false},
      {&other, {"BEGIN IMMEDIATE", "DELETE FROM t", "ROLLBACK"}, false},
  };
  for (const Case& c : cases) {
    auto before = db.fileChangeCounter();
    ASSERT_TRUE(before.ok()) << before.message();
    for (const char* text : c.sql) ASSERT_TRUE(c.on->query(text).ok()) << text;
    auto after = db.fileChangeCounter();
    ASSERT_TRUE(after.ok()) << after.message();
    // The last statement names the case, so no list of statements may be empty.
    EXPECT_EQ(*after != *before, c.moves) << c.sql.back();
  }
  // In WAL mode commits leave the file's header alone: no counter then.
  ASSERT_TRUE(other.query("PRAGMA journal_mode=WAL").ok());
  EXPECT_FALSE(db.fileChangeCounter().ok());
  EXPECT_FALSE(other.fileChangeCounter().ok());
  db.close();
  EXPECT_FALSE(db.fileChangeCounter().ok());
}

TEST(OpenDB, MissingFileIsCreated) {
  TempDir dir;
  const auto path = dir.file("new.sqlite3");
  auto db = openDB(path);
  ASSERT_TRUE(db.ok());
  // Only existence is checked, since a new database file can stay empty until something is written
  // to it.
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(OpenDB, FailureNamesTheLibraryErrorAndLeavesNoConnection) {
  TempDir dir;
  // The file would be created but its parent folders are not, so this ends in SQLite's own "cannot
  // open" code, 14.
  EXPECT_EQ(openDB(dir.file("no/such/folder/x.sqlite3")).message(),
            "SQLite 14: unable to open database file");
  using namespace std::string_literals;
  // A C string would end at the NUL and name the file "a", so the path is refused instead.
  EXPECT_EQ(openDB(dir.file("a\0b"s)).message(), "invalid argument");
}

TEST(InitDB, CreatesSixTablesAndTwoIndexesAndLeavesAnExistingFileUnchanged) {
  TempDir dir;
  const auto path = dir.file("sats-pos.sqlite3");
  {
    auto db = openDB(path);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(initDB(*db).ok());
    // The filter hides sqlite_sequence, the table that SQLite adds by itself because sales uses
    // AUTOINCREMENT.
    auto names = db->query(
        "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
        "ORDER BY type, name");
    ASSERT_TRUE(names.ok());
    EXPECT_EQ(*names, (Rows{{"index", "lines_sale"},
                            {"index", "sales_day"},
                            {"table", "lines"},
                            {"table", "photo_settings"},
                            {"table", "product_photos"},
                            {"table", "products"},
                            {"table", "restore_recovery"},
                            {"table", "sales"}}));
    // Both settings belong to the connection and are not stored in the file, so initDB has to run
    // on each connection that relies on them.
    EXPECT_EQ(*db->query("PRAGMA foreign_keys"), (Rows{{"1"}}));
    EXPECT_EQ(*db->query("PRAGMA busy_timeout"), (Rows{{"5000"}}));
  }
  const std::string before = readFile(path);
  {
    // The second start does a trial write that is rolled back, then runs the schema with IF NOT
    // EXISTS. Neither may change a byte.
    auto db = openDB(path);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(initDB(*db).ok());
  }
  EXPECT_EQ(readFile(path), before);
}

// The program's own schema as another tool would write it, statement by
// statement, so that a test can build variations of it. Each statement is
// one literal split over lines, not two elements.
// NOLINTBEGIN(bugprone-suspicious-missing-comma)
const std::vector<std::string> kOwnTables = {
    "CREATE TABLE products(id INTEGER PRIMARY KEY,name TEXT NOT NULL,price INTEGER NOT NULL "
    "CHECK(price>0),active INTEGER NOT NULL DEFAULT 1 CHECK(active IN(0,1)))",
    "CREATE TABLE sales(id INTEGER PRIMARY KEY AUTOINCREMENT,created TEXT NOT NULL,day TEXT NOT "
    "NULL,total INTEGER NOT NULL CHECK(total>0),voided TEXT,void_reason TEXT)",
    "CREATE TABLE lines(id INTEGER PRIMARY KEY,sale_id INTEGER NOT NULL REFERENCES sales(id),"
    "product_id INTEGER NOT NULL REFERENCES products(id),name TEXT NOT NULL,price INTEGER NOT "
    "NULL CHECK(price>0),qty INTEGER NOT NULL CHECK(qty>0))",
    "CREATE TABLE product_photos(product_id INTEGER PRIMARY KEY REFERENCES products(id),data "
    "TEXT NOT NULL)",
    "CREATE TABLE photo_settings(id INTEGER PRIMARY KEY CHECK(id=1),mode TEXT NOT NULL CHECK(mode "
    "IN ('compact','photo')))",
    "CREATE TABLE restore_recovery(id INTEGER PRIMARY KEY CHECK(id=1),created TEXT NOT NULL,data "
    "TEXT NOT NULL)",
};
// NOLINTEND(bugprone-suspicious-missing-comma)

void writeDatabase(const std::string& path, const std::vector<std::string>& statements) {
  // Uses openDB without initDB, so the file holds just the given statements. A failed ASSERT
  // leaves only this helper, not the calling test. The connection ends on return, before the
  // caller reads the file.
  auto db = openDB(path);
  ASSERT_TRUE(db.ok()) << db.message();
  for (const auto& sql : statements) ASSERT_TRUE(db->query(sql).ok()) << sql;
}

std::vector<std::string> ownTablesWith(std::vector<std::string> more) {
  // The own tables come first because additions such as ALTER TABLE products need them. initDB
  // compares definitions as recorded text, so kOwnTables must match kSchema to the character,
  // apart from IF NOT EXISTS.
  std::vector<std::string> all = kOwnTables;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

TEST(InitDB, RefusesAForeignDatabaseAndWritesNothing) {
  // CREATE TABLE IF NOT EXISTS looks only at the name and would accept this table, so the
  // comparison of definitions has to catch it.
  const std::string shortSales =
      "CREATE TABLE sales(id INTEGER PRIMARY KEY,created TEXT NOT NULL,total INTEGER)";
  // Each case breaks the match in one way. An added column alters the recorded text of products,
  // an extra object has no counterpart in the reference, and dropping the last element leaves
  // restore_recovery missing.
  const struct {
    const char* what;
    std::vector<std::string> statements;
  } cases[] = {
      {"another program's table", {"CREATE TABLE notes(id INTEGER PRIMARY KEY,body TEXT)"}},
      {"a sales table without day", {shortSales}},
      {"a sales table without day, with rows",
       {shortSales, "INSERT INTO sales(created,total) VALUES('x',1)"}},
      {"one of the tables missing",
       std::vector<std::string>(kOwnTables.begin(), kOwnTables.end() - 1)},
      {"a column of its own", ownTablesWith({"ALTER TABLE products ADD COLUMN sku TEXT"})},
      {"an extra table", ownTablesWith({"CREATE TABLE notes(body TEXT)"})},
      {"an index of its own", ownTablesWith({"CREATE INDEX by_name ON products(name)"})},
      {"a view", ownTablesWith({"CREATE VIEW v AS SELECT 1"})},
      {"a trigger", ownTablesWith({"CREATE TRIGGER t AFTER INSERT ON sales BEGIN "
                                   "DELETE FROM lines; END"})},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir.file("sats-pos.sqlite3");
    writeDatabase(path, c.statements);
    const std::string before = readFile(path);
    {
      auto db = openDB(path);
      ASSERT_TRUE(db.ok());
      // The message holds the bare file name without its folder, which is why a path with this
      // name is used.
      EXPECT_EQ(initDB(*db).message(), "ไฟล์ sats-pos.sqlite3 ไม่ใช่ฐานข้อมูลของโปรแกรมนี้") << c.what;
    }
    // Comparing inside EXPECT_TRUE keeps whole binary files out of the failure output.
    EXPECT_TRUE(readFile(path) == before) << c.what << ": the file changed";
    // SQLite keeps a rollback journal beside the file during a write, so one left here would mean
    // a write was begun and not finished.
    EXPECT_FALSE(std::filesystem::exists(path + "-journal")) << c.what;
  }
}

TEST(InitDB, TakesAnEmptyFileAndCompletesItsOwnTablesIndexes) {
  // With no objects at all a database counts as the program's own, even when its header was
  // already written, as user_version=7 does. Missing indexes are tolerated, unlike missing tables.
  const struct {
    const char* what;
    std::vector<std::string> statements;
  } cases[] = {
      {"an empty file", {}},
      {"a database with no tables", {"PRAGMA user_version=7"}},
      {"the tables without their indexes", kOwnTables},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir.file("shop.sqlite3");
    writeDatabase(path, c.statements);
    auto db = openDB(path);
    ASSERT_TRUE(db.ok());
    EXPECT_TRUE(initDB(*db).ok()) << c.what;
    // The two are sales_day and lines_sale. No table has a UNIQUE column or a key other than
    // INTEGER PRIMARY KEY, so SQLite adds no automatic index to the count.
    EXPECT_EQ(*db->query("SELECT count(*) FROM sqlite_master WHERE type='index'"), (Rows{{"2"}}))
        << c.what;
  }
}

// A database that runs out of pages in the middle of the schema: the tables
// made before the failure go with it.
TEST(InitDB, AFailureInTheMiddleOfTheSchemaLeavesTheFileAsItWas) {
  TempDir dir;
  const auto path = dir.file("shop.sqlite3");
  auto db = openDB(path);
  ASSERT_TRUE(db.ok());
  // Each table and index needs a page of its own besides the first one, so the schema cannot fit
  // in four. The limit belongs to this connection, so initDB must run on the same one.
  ASSERT_TRUE(db->query("PRAGMA max_page_count=4").ok());
  EXPECT_EQ(initDB(*db).message(), "SQLite 13: database or disk is full");
  EXPECT_EQ(*db->query("SELECT count(*) FROM sqlite_master"), (Rows{{"0"}}));
  db->close();
  // Nothing was ever committed, so the file must be back at zero length, without even a header.
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(InitDB, RefusesADatabaseThatCannotBeWritten) {
  TempDir dir;
  const auto path = dir.file("shop.sqlite3");
  {
    auto db = openDB(path);
    ASSERT_TRUE(db.ok() && initDB(*db).ok());
  }
  const std::string before = readFile(path);
  // The library's read-only mode stands in for file modes, which do not stop root.
  auto db = openDB("file:" + path + "?mode=ro");
  ASSERT_TRUE(db.ok()) << db.message();
  // The schema matches, so the refusal comes from the trial write. The name shown is shop.sqlite3
  // without the URI's query, because initDB takes it from the path that SQLite reports.
  EXPECT_EQ(initDB(*db).message(),
            "ไฟล์ shop.sqlite3 บันทึกไม่ได้ (ไฟล์หรือโฟลเดอร์อ่านได้อย่างเดียว): SQLite 8: "
            "attempt to write a readonly database");
  db->close();
  EXPECT_TRUE(readFile(path) == before) << "the file changed";
}

TEST(InitDB, ForeignKeysAreEnforced) {
  TempDir dir;
  auto db = openDB(dir.file("x.sqlite3"));
  ASSERT_TRUE(db.ok() && initDB(*db).ok());
  // The values satisfy every NOT NULL and CHECK rule of lines, so only the missing sale and
  // product can stop the row.
  EXPECT_EQ(db->query("INSERT INTO lines(sale_id,product_id,name,price,qty) VALUES(1,1,'a',1,1)")
                .message(),
            "SQLite 19: FOREIGN KEY constraint failed");
}

TEST(OpenDB, AppliesTheConnectionSettings) {
  TempDir dir;
  auto db = openDB(dir.file("shop.sqlite3"));
  ASSERT_TRUE(db.ok());
  // A negative cache_size counts KiB rather than pages, so -4096 is 4 MiB. openDB sets it by
  // itself, as initDB is not called here.
  EXPECT_EQ(*db->query("PRAGMA cache_size"), (Rows{{"-4096"}}));
}

TEST(InitDB, AFileThatIsNotADatabaseFails) {
  TempDir dir;
  const auto path = dir.file("junk.sqlite3");
  // The temporary stream is closed at the end of this statement, so the bytes are on file before
  // openDB sees them.
  std::ofstream(path) << std::string(4096, 'j');
  auto db = openDB(path);
  // Opening succeeds because SQLite judges the header only when a statement needs the contents.
  // The error therefore appears in initDB, and is passed on unchanged.
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(initDB(*db).message(), "SQLite 26: file is not a database");
}

TEST(Backup, CopiesTheWholeDatabaseIntoAnEmptyFile) {
  TempDir dir;
  auto db = openDB(dir.file("live.sqlite3"));
  ASSERT_TRUE(db.ok() && initDB(*db).ok());
  ASSERT_TRUE(db->query("INSERT INTO products(name,price) VALUES(?,?)", {"tea", int64_t{50}}).ok());
  const auto copyPath = dir.file("copy.sqlite3");
  std::ofstream(copyPath).close();  // an existing empty file
  ASSERT_TRUE(db->backup(copyPath).ok());
  auto copy = openDB(copyPath);
  ASSERT_TRUE(copy.ok());
  // The copy is opened without initDB, so the table and the row, with its default active of 1, can
  // come only from the backup.
  EXPECT_EQ(*copy->query("SELECT id,name,price,active FROM products"),
            (Rows{{"1", "tea", "50", "1"}}));
}

// A copy in steps writes each step's pages into its file as it goes: a copy
// that gathered them in its cache would write them all in its last step,
// holding the shop's connection that much longer.
TEST(Backup, ACopyInStepsWritesItsPagesOutAsItGoes) {
  TempDir dir;
  auto db = openDB(dir.file("live.sqlite3"));
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->query("CREATE TABLE t(b BLOB)").ok());
  // At a page size of 4096 only one 3000-byte row fits on a page, giving at least 400 pages. Five
  // steps of 64 copy 320, so the copy is still unfinished after them.
  ASSERT_TRUE(db->query("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<400) "
                        "INSERT INTO t SELECT zeroblob(3000) FROM n")
                  .ok());
  const auto pageSize = std::stoll(db->query("PRAGMA page_size")->at(0).at(0));
  const auto copyPath = dir.file("copy.sqlite3");
  auto copy = db->beginCopy(copyPath);
  ASSERT_TRUE(copy.ok()) << copy.message();
  constexpr int kPagesPerStep = 64;
  constexpr int kSteps = 5;
  for (int i = 0; i < kSteps; ++i) ASSERT_FALSE(*copy->step(kPagesPerStep));
  // Four of the five steps, 256 pages, must be on disk already. The one step of slack allows for
  // pages that are still held in the cache.
  EXPECT_GE(static_cast<long long>(std::filesystem::file_size(copyPath)),
            pageSize * (kSteps - 1) * kPagesPerStep);
  // A step yields true once the copy is complete, so this runs the remaining pages through.
  while (!*copy->step(kPagesPerStep)) {
  }
  auto copied = openDB(copyPath);
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(*copied->query("SELECT count(*) FROM t"), (Rows{{"400"}}));
}

TEST(Backup, ReportsTheDestinationsOpenError) {
  TempDir dir;
  auto db = openDB(dir.file("live.sqlite3"));
  ASSERT_TRUE(db.ok());
  // The source is sound, so the error must be the destination's, in the same form as openDB gives
  // it.
  EXPECT_EQ(db->backup(dir.file("missing/dir/copy.sqlite3")).message(),
            "SQLite 14: unable to open database file");
}

}  // namespace
}  // namespace pos
