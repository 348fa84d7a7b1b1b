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

std::string nameAt(system_clock::time_point t) { return snapshotName(platform::localTime(t)); }

// The name of a copy made at `hour`:00:00 local time on the day `daysBack`
// days before kNow's.
std::string nameOnDay(int daysBack, int hour) {
  CivilTime t = platform::localTime(kNow - hours(24 * daysBack));
  t.hour = hour;
  t.minute = 0;
  t.second = 0;
  return snapshotName(t);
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
    bool snapshot;
  } cases[] = {
      {"sats-pos-20261216-071500.sqlite3", true},
      {"sats-pos-20261216-071500-stop.sqlite3", false},
      {"sats-pos.sqlite3", false},
      {"../sats-pos.sqlite3", false},
      {"/tmp/sats-pos-20261216-071500.sqlite3", false},
      {"../sats-pos-20261216-071500.sqlite3", false},
      {"backups/sats-pos-20261216-071500.sqlite3", false},
      {"sats-pos-20261216-071500.sqlite3.tmp", false},
      {"sats-pos-20261216-071500.sqlite3-journal", false},
      {"sats-pos-2026121-071500.sqlite3", false},
      {"sats-pos-20261216_071500.sqlite3", false},
      {"sats-pos-2026121a-071500.sqlite3", false},
      {"SATS-POS-20261216-071500.sqlite3", false},
      {".snapshot-123.tmp", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSnapshotName(c.name), c.snapshot) << c.name;

  const CivilTime t{.year = 2026, .month = 3, .day = 1, .hour = 7, .minute = 5, .second = 9};
  EXPECT_EQ(snapshotName(t), "sats-pos-20260301-070509.sqlite3");
}

TEST_F(SnapshotsTest, ASnapshotHoldsTheSameRowsAndLeavesNoTemporaryFile) {
  Snapshots snapshots(db_, mu_, settings());
  auto made = snapshots.take(SnapshotKind::kStop);
  ASSERT_TRUE(made.ok()) << made.message();
  EXPECT_EQ(*made, nameAt(kNow));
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

// The stop copy comes after the last request: it goes whole, without a
// pause between steps (here an hour long), so the stop waits for the copy
// alone.
TEST_F(SnapshotsTest, TheStopCopyGoesWholeWithoutPauses) {
  SnapshotSettings s = settings();
  s.pagesPerStep = 1;
  s.pause = std::chrono::hours(1);
  Snapshots snapshots(db_, mu_, s);
  snapshots.takeAtStop();
  auto listed = snapshots.list();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  auto copy = openDB((folder_ / (*listed)[0].name).string());
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(products(*copy), products(db_));
}

// The first copy of each day is the day's copy, the later ones are stop
// copies: the newest 14 and 10 of them stay.
TEST_F(SnapshotsTest, RotationKeepsTheNewestOfEachKindAndNothingElseGoes) {
  fs::create_directories(folder_);
  std::set<std::string> others = {"sats-pos.sqlite3", "notes.txt", "sats-pos-2026.sqlite3",
                                  "sats-pos-20261216-071500.sqlite3.bak"};
  for (const auto& o : others) touch(folder_ / o);
  std::vector<std::string> daily, stop;  // newest first
  for (int day = 1; day <= 20; ++day) daily.push_back(nameOnDay(day, 8));
  for (int hour = 23; hour >= 9; --hour) stop.push_back(nameOnDay(1, hour));
  for (const auto& n : daily) touch(folder_ / n);
  for (const auto& n : stop) touch(folder_ / n);

  // The first copy of today: a day's copy, whatever made it.
  Snapshots snapshots(db_, mu_, settings());
  auto made = snapshots.take(SnapshotKind::kStop);
  ASSERT_TRUE(made.ok()) << made.message();
  std::set<std::string> expected = others;
  expected.insert(*made);
  expected.insert(daily.begin(), daily.begin() + 13);
  expected.insert(stop.begin(), stop.begin() + 10);
  EXPECT_EQ(filesIn(folder_), expected);
  auto listed = snapshots.list();
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->front().kind, SnapshotKind::kDaily);

  // A second copy of today is a stop copy: the oldest stop copy goes.
  now_ += seconds(1);
  auto second = snapshots.take(SnapshotKind::kStop);
  ASSERT_TRUE(second.ok()) << second.message();
  expected.erase(stop[9]);
  expected.insert(*second);
  EXPECT_EQ(filesIn(folder_), expected);
  listed = snapshots.list();
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->front().kind, SnapshotKind::kStop);
}

TEST_F(SnapshotsTest, TheDaysCopyIsMadeOncePerLocalDay) {
  fs::create_directories(folder_);
  // Yesterday's copy is not today's.
  touch(folder_ / nameOnDay(1, 23));
  {
    Snapshots snapshots(db_, mu_, settings());
    snapshots.startDaily();
  }  // waits for the copy
  const std::string first = nameAt(kNow);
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
  EXPECT_TRUE(fs::exists(folder_ / nameAt(now_)));
  EXPECT_EQ(filesIn(folder_).size(), 3u);

  // A stop just after midnight made the next day's copy already.
  now_ = kNow + hours(48);
  touch(folder_ / nameOnDay(-2, 0));
  {
    Snapshots snapshots(db_, mu_, settings());
    snapshots.startDaily();
  }
  EXPECT_EQ(filesIn(folder_).size(), 4u);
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
  EXPECT_EQ(*first, nameAt(kNow));
  EXPECT_EQ(*second, nameAt(kNow + seconds(1)));
  EXPECT_EQ(filesIn(folder_), (std::set<std::string>{*first, *second}));
}

TEST_F(SnapshotsTest, FindNamesOnlyListedSnapshots) {
  Snapshots snapshots(db_, mu_, settings());
  auto made = snapshots.take(SnapshotKind::kDaily);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(snapshots.find(*made), folder_ / *made);
  const std::string beside = nameAt(kNow + seconds(1));
  touch(tmp_.path() / beside);  // beside the folder, not in it
  for (const std::string& name :
       {std::string("../sats-pos.sqlite3"), "../" + *made, (folder_ / *made).string(), beside,
        "../" + beside, nameAt(kNow - hours(24)), std::string("sats-pos.sqlite3")}) {
    EXPECT_EQ(snapshots.find(name), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace pos
