#include "backup/snapshots.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "platform/platform.h"
#include "storage/schema.h"
#include "support/temp_dir.h"

namespace pos {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::system_clock;

// A fixed instant, so the names the test expects are the names made.
const system_clock::time_point kNow = system_clock::time_point(seconds(1'797'400'000));

std::string nameAt(system_clock::time_point t, SnapshotKind kind) {
  return snapshotName(platform::localTime(t), kind);
}

std::set<std::string> filesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void touch(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }

class SnapshotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = openDB(tmp_.file("sats-pos.sqlite3"));
    ASSERT_TRUE(opened.ok()) << opened.message();
    db_ = std::move(*opened);
    ASSERT_TRUE(initDB(db_).ok());
    ASSERT_TRUE(inTransaction(db_, [this] {
                  for (int i = 1; i <= 500; ++i) {
                    POS_RETURN_IF_ERROR(db_.query("INSERT INTO products(name,price) VALUES(?,?)",
                                                  {std::string_view("สินค้า " + std::to_string(i) +
                                                                    std::string(200, 'x')),
                                                   int64_t{i}})
                                            .status());
                  }
                  return Status();
                }).ok());
  }

  SnapshotSettings settings() {
    return {.folder = folder_, .pagesPerStep = 4, .now = [this] { return now_; }};
  }

  Rows products(DB& db) { return *db.query("SELECT id,name,price FROM products ORDER BY id"); }

  testing::TempDir tmp_;
  fs::path folder_ = tmp_.path() / "backups";
  DB db_;
  std::mutex mu_;
  system_clock::time_point now_ = kNow;
};

TEST(SnapshotNames, OnlyItsOwnPatternIsASnapshot) {
  const struct {
    const char* name;
    std::optional<SnapshotKind> kind;
  } cases[] = {
      {"sats-pos-20261216-071500.sqlite3", SnapshotKind::kDaily},
      {"sats-pos-20261216-071500-stop.sqlite3", SnapshotKind::kStop},
      {"sats-pos.sqlite3", std::nullopt},
      {"../sats-pos.sqlite3", std::nullopt},
      {"/tmp/sats-pos-20261216-071500.sqlite3", std::nullopt},
      {"../sats-pos-20261216-071500.sqlite3", std::nullopt},
      {"backups/sats-pos-20261216-071500.sqlite3", std::nullopt},
      {"sats-pos-20261216-071500.sqlite3.tmp", std::nullopt},
      {"sats-pos-20261216-071500.sqlite3-journal", std::nullopt},
      {"sats-pos-2026121-071500.sqlite3", std::nullopt},
      {"sats-pos-20261216_071500.sqlite3", std::nullopt},
      {"sats-pos-2026121a-071500.sqlite3", std::nullopt},
      {"sats-pos-20261216-071500-start.sqlite3", std::nullopt},
      {"SATS-POS-20261216-071500.sqlite3", std::nullopt},
      {".snapshot-123.tmp", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(snapshotKind(c.name), c.kind) << c.name;

  const CivilTime t{.year = 2026, .month = 3, .day = 1, .hour = 7, .minute = 5, .second = 9};
  EXPECT_EQ(snapshotName(t, SnapshotKind::kDaily), "sats-pos-20260301-070509.sqlite3");
  EXPECT_EQ(snapshotName(t, SnapshotKind::kStop), "sats-pos-20260301-070509-stop.sqlite3");
}

TEST_F(SnapshotsTest, ASnapshotHoldsTheSameRowsAndLeavesNoTemporaryFile) {
  Snapshots snapshots(db_, mu_, settings());
  auto made = snapshots.take(SnapshotKind::kStop);
  ASSERT_TRUE(made.ok()) << made.message();
  EXPECT_EQ(*made, nameAt(kNow, SnapshotKind::kStop));
  EXPECT_EQ(filesIn(folder_), std::set<std::string>{*made});

  auto copy = openDB((folder_ / *made).string());
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(products(*copy), products(db_));
  EXPECT_EQ(*copy->query("PRAGMA integrity_check"), Rows{{"ok"}});

  auto listed = snapshots.list();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, *made);
  EXPECT_EQ((*listed)[0].size, fs::file_size(folder_ / *made));
  EXPECT_TRUE(parsesAsRfc3339((*listed)[0].time)) << (*listed)[0].time;
}

// Writes between the steps reach the copy: the snapshot is the database as
// of its last step, never a mix that fails its check.
TEST_F(SnapshotsTest, WritesBetweenStepsGiveAConsistentCopy) {
  SnapshotSettings s = settings();
  s.pagesPerStep = 1;
  Snapshots snapshots(db_, mu_, s);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; !done; ++i) {
      std::lock_guard lock(mu_);
      ASSERT_TRUE(db_.query("INSERT INTO products(name,price) VALUES(?,?)",
                            {std::string_view("w"), int64_t{1}})
                      .ok());
    }
  });
  auto made = snapshots.take(SnapshotKind::kDaily);
  done = true;
  writer.join();
  ASSERT_TRUE(made.ok()) << made.message();
  auto copy = openDB((folder_ / *made).string());
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(*copy->query("PRAGMA integrity_check"), Rows{{"ok"}});
  const auto n = std::stoll((*copy->query("SELECT count(*) FROM products"))[0][0]);
  EXPECT_GE(n, 500);
  EXPECT_LE(n, std::stoll((*db_.query("SELECT count(*) FROM products"))[0][0]));
}

TEST_F(SnapshotsTest, RotationKeepsTheNewestOfEachKindAndNothingElseGoes) {
  fs::create_directories(folder_);
  std::set<std::string> others = {"sats-pos.sqlite3", "notes.txt", "sats-pos-2026.sqlite3",
                                  "sats-pos-20261216-071500.sqlite3.bak"};
  for (const auto& o : others) touch(folder_ / o);
  std::vector<std::string> daily, stop;
  for (int i = 1; i <= 20; ++i) daily.push_back(nameAt(kNow - hours(24 * i), SnapshotKind::kDaily));
  for (int i = 1; i <= 15; ++i) stop.push_back(nameAt(kNow - hours(i), SnapshotKind::kStop));
  for (const auto& n : daily) touch(folder_ / n);
  for (const auto& n : stop) touch(folder_ / n);

  Snapshots snapshots(db_, mu_, settings());
  auto made = snapshots.take(SnapshotKind::kStop);
  ASSERT_TRUE(made.ok()) << made.message();

  std::set<std::string> expected = others;
  expected.insert(daily.begin(), daily.begin() + 14);  // newest first
  expected.insert(*made);
  expected.insert(stop.begin(), stop.begin() + 9);
  EXPECT_EQ(filesIn(folder_), expected);

  now_ += hours(1);
  made = snapshots.take(SnapshotKind::kDaily);
  ASSERT_TRUE(made.ok()) << made.message();
  expected.erase(daily[13]);
  expected.insert(*made);
  EXPECT_EQ(filesIn(folder_), expected);
}

TEST_F(SnapshotsTest, TheDaysCopyIsMadeOncePerLocalDay) {
  fs::create_directories(folder_);
  // A stop copy of today does not count as the day's copy.
  touch(folder_ / nameAt(kNow - seconds(1), SnapshotKind::kStop));
  {
    Snapshots snapshots(db_, mu_, settings());
    snapshots.startDaily();
  }  // waits for the copy
  const std::string first = nameAt(kNow, SnapshotKind::kDaily);
  EXPECT_TRUE(fs::exists(folder_ / first));
  EXPECT_EQ(filesIn(folder_).size(), 2u);

  now_ += seconds(60);  // the same day, unless the fixed instant is a minute before midnight
  if (platform::localTime(now_).day == platform::localTime(kNow).day) {
    Snapshots snapshots(db_, mu_, settings());
    snapshots.startDaily();
  }
  EXPECT_EQ(filesIn(folder_).size(), 2u);

  now_ += hours(24);
  {
    Snapshots snapshots(db_, mu_, settings());
    snapshots.startDaily();
  }
  EXPECT_TRUE(fs::exists(folder_ / nameAt(now_, SnapshotKind::kDaily)));
  EXPECT_EQ(filesIn(folder_).size(), 3u);
}

TEST_F(SnapshotsTest, AFailedSnapshotKeepsTheEarlierOnesAndTheProgramGoesOn) {
  Snapshots snapshots(db_, mu_, settings());
  auto first = snapshots.take(SnapshotKind::kStop);
  ASSERT_TRUE(first.ok());

  // A file in place of the folder: nothing can be written.
  const fs::path blocked = tmp_.path() / "blocked";
  touch(blocked, "not a folder");
  SnapshotSettings s = settings();
  s.folder = blocked;
  Snapshots refused(db_, mu_, s);
  auto made = refused.take(SnapshotKind::kStop);
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.message().find("blocked"), std::string::npos) << made.message();
  auto listed = refused.list();
  EXPECT_FALSE(listed.ok() && !listed->empty());

  // Leftovers of a copy cut short go with the next snapshot; others stay.
  touch(folder_ / ".snapshot-42.tmp");
  touch(folder_ / ".snapshot-42.tmp-journal");
  touch(folder_ / ".other.tmp");
  now_ += seconds(1);
  auto second = snapshots.take(SnapshotKind::kStop);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(filesIn(folder_), (std::set<std::string>{*first, *second, ".other.tmp"}));
  EXPECT_EQ(db_.query("SELECT count(*) FROM products")->at(0).at(0), "500");
}

// A quick restart stops twice within one second: the second copy must not
// take the first one's place.
TEST_F(SnapshotsTest, TwoCopiesWithinOneSecondKeepTheirOwnNames) {
  Snapshots snapshots(db_, mu_, settings());
  auto first = snapshots.take(SnapshotKind::kStop);
  auto second = snapshots.take(SnapshotKind::kStop);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, nameAt(kNow, SnapshotKind::kStop));
  EXPECT_EQ(*second, nameAt(kNow + seconds(1), SnapshotKind::kStop));
  EXPECT_EQ(filesIn(folder_), (std::set<std::string>{*first, *second}));
}

TEST_F(SnapshotsTest, FindNamesOnlyListedSnapshots) {
  Snapshots snapshots(db_, mu_, settings());
  auto made = snapshots.take(SnapshotKind::kDaily);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(snapshots.find(*made), folder_ / *made);
  touch(tmp_.path() / nameAt(kNow, SnapshotKind::kStop));  // beside the folder, not in it
  for (const std::string& name :
       {std::string("../sats-pos.sqlite3"), "../" + *made, (folder_ / *made).string(),
        nameAt(kNow, SnapshotKind::kStop), "../" + nameAt(kNow, SnapshotKind::kStop),
        nameAt(kNow - hours(24), SnapshotKind::kDaily), std::string("sats-pos.sqlite3")}) {
    EXPECT_EQ(snapshots.find(name), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace pos
