// The platform layer's own promises, checked on the system the tests run on.
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "support/photo_fixtures.h"
#include "support/temp_dir.h"

namespace pos::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(ExecutablePath, IsTheAbsolutePathOfARunnableFile) {
  auto path = executablePath();
  ASSERT_TRUE(path.ok()) << path.message();
  EXPECT_TRUE(path->is_absolute()) << *path;
  EXPECT_TRUE(fs::is_regular_file(*path)) << *path;
  // The mask leaves just the owner's execute bit, so the file passes whatever its group and other
  // bits are.
  EXPECT_NE(fs::status(*path).permissions() & fs::perms::owner_exec, fs::perms::none) << *path;
}

TEST(SecureRandom, FillsEveryByteAndNeverRepeats) {
  // Sizes around the system call's own limits: up to 256 bytes it never
  // returns short; beyond that, and for a whole MiB, the loop must go on.
  for (const std::size_t size :
       {std::size_t{1}, std::size_t{256}, std::size_t{257}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    // Both buffers start zeroed, so a byte the call skips stays 0, which the scan below can see.
    // Two untouched buffers would also compare equal.
    std::vector<unsigned char> a(size, 0), b(size, 0);
    ASSERT_TRUE(secureRandom(a.data(), a.size()).ok());
    ASSERT_TRUE(secureRandom(b.data(), b.size()).ok());
    if (size == 1) continue;  // one byte may repeat by chance
    // One differing byte is enough to pass here, so this alone does not show that the whole buffer
    // was filled; the scan in blocks of 32 adds that. For 256 bytes it looks at eight blocks, the
    // last being 224..255.
    EXPECT_NE(a, b);
    // No run of 32 zero bytes (chance 2^-256 per run): the tail is written too.
    for (std::size_t at = 0; at + 32 <= size; at += 32) {
      ASSERT_FALSE(std::all_of(a.begin() + static_cast<std::ptrdiff_t>(at),
                               a.begin() + static_cast<std::ptrdiff_t>(at + 32),
                               [](unsigned char c) { return c == 0; }))
          << "bytes " << at << ".." << at + 31 << " left unwritten";
    }
  }
  // A request for no bytes has to succeed without a usable pointer.
  EXPECT_TRUE(secureRandom(nullptr, 0).ok());
}

TEST(CreateTempFile, MakesNewEmptyPrivateFilesWithDistinctNames) {
  TempDir dir;
  const struct {
    std::string prefix, suffix;
  } names[] = {{"pellimar-pos-", ".html"}, {".backup-", ".sqlite3"}, {"ร้าน ", ""}};
  // The set outlives both loops, so a name is compared with those of all earlier rounds, not just
  // with the one before.
  std::set<fs::path> seen;
  for (const auto& n : names) {
    for (int i = 0; i < 100; ++i) {
      auto path = createTempFile(dir.path(), n.prefix, n.suffix);
      ASSERT_TRUE(path.ok()) << path.message();
      EXPECT_TRUE(seen.insert(*path).second) << "reused " << *path;
      EXPECT_EQ(path->parent_path(), dir.path());
      const std::string name = path->filename().string();
      // This must stop the test on failure: the lengths subtracted next assume that both prefix
      // and suffix are there, and substr throws if the prefix is longer than the name.
      ASSERT_TRUE(name.starts_with(n.prefix) && name.ends_with(n.suffix)) << name;
      // What is left between prefix and suffix, counted in bytes, so the Thai prefix works too.
      // For "pellimar-pos-42.html" that is 20 - 13 - 5 = 2 characters, "42".
      const std::string number =
          name.substr(n.prefix.size(), name.size() - n.prefix.size() - n.suffix.size());
      // all_of is true for an empty range, so a name without a number has to be refused
      // separately.
      EXPECT_TRUE(!number.empty() && std::all_of(number.begin(), number.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) << name;
      EXPECT_TRUE(fs::is_regular_file(*path));
      EXPECT_EQ(fs::file_size(*path), 0u);
      // An exact comparison, not a test for single bits: one permission for group or others, or an
      // execute bit, fails it.
      EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write)
          << name;
    }
  }
}

TEST(CreateTempFile, ReportsTheFileSystemsError) {
  TempDir dir;
  const fs::path missing = dir.path() / "missing";
  auto path = createTempFile(missing, "x-", ".tmp");
  ASSERT_FALSE(path.ok());
  // The generated number sits in the middle of the path and cannot be predicted, so the message is
  // checked from both ends around it.
  EXPECT_TRUE(path.message().starts_with("open " + (missing / "x-").string())) << path.message();
  EXPECT_TRUE(path.message().ends_with(".tmp: No such file or directory")) << path.message();
}

TEST(CreateNewFile, CreatesOnceAndNeverOpensAnExistingFile) {
  TempDir dir;
  const fs::path path = dir.path() / "one";
  auto first = createNewFile(path);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(*first, NewFile::kCreated);
  // An existing file is an answer, not an error: the result is ok and carries kExists.
  auto second = createNewFile(path);
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(*second, NewFile::kExists);
}

// Advice on a block's pages is a hint: what the block holds, written before
// the advice or after it, reads back as written, whatever part it covers.
TEST(PreferLargePages, LeavesWhatTheBlockHoldsAsItWas) {
  // Wherever it starts, a block of 6 MiB contains at least two whole aligned ranges of 2 MiB, a
  // common large page size.
  constexpr std::size_t kBytes = std::size_t{6} << 20;
  std::string block(kBytes, 'a');
  // Marks the start of each 4096-byte step with a letter from 'b' to 'u'. Neighbouring marks
  // differ from each other and from the 'a' filling, so zeroed or exchanged pages would show.
  for (std::size_t i = 0; i < kBytes; i += 4096) block[i] = static_cast<char>('b' + i % 20);
  const std::string before = block;
  preferLargePages(block.data(), block.size());
  preferLargePages(block.data() + 1, 3);  // less than a page
  preferLargePages(block.data() + 123, 0);
  EXPECT_EQ(block, before);
  // Offset 7 misses the marks at offset 0. Reading back in a second loop checks each byte after
  // all the writes are done.
  for (std::size_t i = 7; i < kBytes; i += 4096) block[i] = 'z';
  for (std::size_t i = 7; i < kBytes; i += 4096) ASSERT_EQ(block[i], 'z') << i;
}

// Each entry point is called for what it does, so two entry points of the
// same type bound to each other's place fail here.
TEST(Sqlite, BindsEveryEntryPointToItsOwnFunction) {
  auto bound = sqlite();
  ASSERT_TRUE(bound.ok()) << bound.message();
  const SqliteApi& api = **bound;
  TempDir dir;
  const std::string file = dir.file("shop.sqlite3");

  sqlite3* db = nullptr;
  ASSERT_EQ(api.open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  // For statements that return no rows: the first step must already report SQLITE_DONE.
  const auto run = [&](const char* sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(api.prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << api.errmsg(db);
    EXPECT_EQ(api.step(s), SQLITE_DONE) << sql;
    EXPECT_EQ(api.finalize(s), SQLITE_OK);
  };
  run("CREATE TABLE t(n INTEGER, s TEXT)");

  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(api.prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &insert, nullptr), SQLITE_OK);
  EXPECT_EQ(api.stmt_readonly(insert), 0);
  // The first number is 2^53 - 1, too large for 32 bits, so a value cut short on its way in or out
  // would not match; -1 does the same for the sign.
  const struct {
    long long n;
    const char* s;  // nullptr: bound as NULL
  } rows[] = {{9'007'199'254'740'991, "กาแฟ"}, {-1, nullptr}};
  for (const auto& row : rows) {
    EXPECT_EQ(api.bind_int64(insert, 1, row.n), SQLITE_OK);
    EXPECT_EQ(
        row.s ? api.bind_text(insert, 2, row.s, -1, SQLITE_TRANSIENT) : api.bind_null(insert, 2),
        SQLITE_OK);
    EXPECT_EQ(api.step(insert), SQLITE_DONE);
    // A statement that has been stepped must be reset before it accepts new bindings. The reset
    // keeps the old values; clear_bindings is what drops them.
    EXPECT_EQ(api.reset(insert), SQLITE_OK);
    EXPECT_EQ(api.clear_bindings(insert), SQLITE_OK);
  }
  // The table has no integer primary key of its own, so rowids count up from 1 and equal the
  // number of inserts so far.
  EXPECT_EQ(api.last_insert_rowid(db), 2);
  // After clear_bindings both parameters are NULL again.
  EXPECT_EQ(api.step(insert), SQLITE_DONE);
  EXPECT_EQ(api.last_insert_rowid(db), 3);
  EXPECT_EQ(api.finalize(insert), SQLITE_OK);

  sqlite3_stmt* select = nullptr;
  ASSERT_EQ(api.prepare_v2(db, "SELECT n, s FROM t ORDER BY rowid", -1, &select, nullptr),
            SQLITE_OK);
  EXPECT_EQ(api.column_count(select), 2);
  EXPECT_NE(api.stmt_readonly(select), 0);
  const std::array<std::pair<const char*, const char*>, 3> want = {
      {{"9007199254740991", "กาแฟ"}, {"-1", nullptr}, {nullptr, nullptr}}};
  for (int pass = 0; pass < 2; ++pass) {  // the second pass after a reset
    for (const auto& [n, s] : want) {
      ASSERT_EQ(api.step(select), SQLITE_ROW);
      const auto* text = reinterpret_cast<const char*>(api.column_text(select, 0));
      // SQL NULL arrives as a null pointer, from which no std::string may be built, so both sides
      // turn it into the word "NULL" first.
      EXPECT_EQ(text ? std::string(text) : "NULL", n ? n : "NULL");
      text = reinterpret_cast<const char*>(api.column_text(select, 1));
      EXPECT_EQ(text ? std::string(text) : "NULL", s ? s : "NULL");
      // Asked after column_text, so it counts the bytes of the UTF-8 text: four Thai letters of
      // three bytes each give 12.
      EXPECT_EQ(api.column_bytes(select, 1), s ? static_cast<int>(std::string(s).size()) : 0);
    }
    EXPECT_EQ(api.step(select), SQLITE_DONE);
    EXPECT_EQ(api.reset(select), SQLITE_OK);
  }
  EXPECT_EQ(api.finalize(select), SQLITE_OK);

  // The online backup copies the database into a second file.
  const std::string copyFile = dir.file("copy.sqlite3");
  sqlite3* copy = nullptr;
  ASSERT_EQ(
      api.open_v2(copyFile.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
      SQLITE_OK);
  // The destination comes first and the source second. Errors are left with the destination, hence
  // errmsg(copy).
  sqlite3_backup* b = api.backup_init(copy, "main", db, "main");
  ASSERT_NE(b, nullptr) << api.errmsg(copy);
  // A negative page count copies all the remaining pages in one step.
  EXPECT_EQ(api.backup_step(b, -1), SQLITE_DONE);
  // The destination connection must not be used until the backup is finished, so the count below
  // has to come after this.
  EXPECT_EQ(api.backup_finish(b), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(api.prepare_v2(copy, "SELECT count(*) FROM t", -1, &count, nullptr), SQLITE_OK);
  ASSERT_EQ(api.step(count), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(api.column_text(count, 0)), "3");
  EXPECT_EQ(api.finalize(count), SQLITE_OK);

  // A failing statement leaves its message with the connection.
  sqlite3_stmt* bad = nullptr;
  // A failed prepare sets the statement to null, so there is nothing to finalize.
  EXPECT_NE(api.prepare_v2(db, "SELECT * FROM nowhere", -1, &bad, nullptr), SQLITE_OK);
  EXPECT_STREQ(api.errmsg(db), "no such table: nowhere");

  // The library refuses to close a connection with unfinalized statements or an unfinished backup,
  // so SQLITE_OK also shows that finalize and backup_finish did their work.
  EXPECT_EQ(api.close(copy), SQLITE_OK);
  EXPECT_EQ(api.close(db), SQLITE_OK);
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_TRUE(fs::is_regular_file(copyFile));
}

TEST(Jpeg, ReadsTheSizeAndDecodesOnlyWholeImages) {
  // Width and height differ, so a reader that swaps them fails.
  const std::string tiny = pos::testing::makeJpeg(37, 21);
  // Cut halfway through the scan data, after every header.
  const std::size_t scan = tiny.find("\xFF\xDA");
  ASSERT_NE(scan, std::string::npos);
  // Keeps half of what follows the scan marker, then adds an end-of-image marker. With the scan at
  // 600 of 1000 bytes, 800 are kept. The result still ends like a whole image, so looking at the
  // last two bytes is not enough to refuse it.
  const std::string truncated = tiny.substr(0, scan + (tiny.size() - scan) / 2) + "\xFF\xD9";
  // Header and whole are separate because a readable header promises nothing about the pixels:
  // three of the rows pass the first and fail the second. The trailing bytes are given with their
  // length, as they begin with a zero that would otherwise end the string.
  const struct {
    const char* name;
    std::string bytes;
    bool header;  // readJpegHeader succeeds (with 37 × 21 for the tiny image)
    bool whole;   // decodeJpeg succeeds
  } cases[] = {
      {"tiny image", tiny, true, true},
      {"scan cut short", truncated, true, false},
      {"no scan data", pos::testing::headerOnlyJpeg(), true, false},
      {"bytes after the end of the image", tiny + std::string("\0\xFF\xD9", 3), true, false},
      {"a PNG", pos::testing::makePng(), false, false},
      {"nothing", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto size = readJpegHeader(c.bytes);
    EXPECT_EQ(size.ok(), c.header) << size.message();
    if (size.ok() && c.bytes == tiny) {
      EXPECT_EQ(size->width, 37);
      EXPECT_EQ(size->height, 21);
    }
    // Called even where the header was refused, so decodeJpeg has to reject such input by itself.
    const Status decoded = decodeJpeg(c.bytes);
    EXPECT_EQ(decoded.ok(), c.whole) << decoded.message();
    if (!decoded.ok()) {
      EXPECT_TRUE(decoded.message().starts_with("JPEG: ")) << decoded.message();
    }
  }
}

}  // namespace
}  // namespace pos::platform
