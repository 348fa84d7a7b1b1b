// An automatic snapshot of an 80 MiB shop. At a stop (no request can come
// any more) the copy goes whole: its time against the plain online backup in
// one step, checked and flushed (the least the same work can take),
// measured in the same run. While the shop serves (the day's copy, on a
// thread of its own) the copy goes in steps: the longest the API mutex is
// held for one step, and the longest a write waits for the mutex while a
// test till records a sale every millisecond; its whole time is printed
// beside them, without a goal (nobody waits for it).
//
// Goals: a stop copy takes at most 1.5 x the one-step backup; no step holds
// the API mutex for more than 5 ms, and no write waits for more than 5 ms.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "backup/snapshots.h"
#include "platform/platform.h"
#include "storage/db.h"
#include "storage/schema.h"
#include "support/temp_dir.h"
#include "table.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void must(const pos::Status& s) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.message().c_str());
    std::exit(1);
  }
}

// A shop of `bytes` or a little more: 200 products with a photo of about
// 80 KB each, and bills of three lines filling the rest.
void makeShop(pos::DB& db, uint64_t bytes, const fs::path& file) {
  must(pos::initDB(db));
  must(pos::inTransaction(db, [&] {
    for (int64_t i = 1; i <= 200; ++i) {
      POS_RETURN_IF_ERROR(db.query("INSERT INTO products(id,name,price) VALUES(?,?,?)",
                                   {i, std::string_view("สินค้าทดสอบ " + std::to_string(i)), 100 + i})
                              .status());
    }
    std::string photo = "data:image/jpeg;base64,";
    for (int i = 0; photo.size() < 80'000; ++i)
      photo += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef"[(i * 7) % 32];
    for (int64_t i = 1; i <= 200; ++i) {
      photo[40] = static_cast<char>('A' + i % 26);
      POS_RETURN_IF_ERROR(db.query("INSERT INTO product_photos(product_id,data) VALUES(?,?)",
                                   {i, std::string_view(photo)})
                              .status());
    }
    return pos::Status();
  }));
  int64_t sale = 0;
  while (fs::file_size(file) < bytes) {
    must(pos::inTransaction(db, [&] {
      for (int k = 0; k < 20'000; ++k) {
        ++sale;
        POS_RETURN_IF_ERROR(db.query("INSERT INTO sales(id,created,day,total) VALUES(?,?,?,?)",
                                     {sale, std::string_view("2025-03-01T10:00:00+07:00"),
                                      std::string_view("2025-03-01"), int64_t{3 * 101}})
                                .status());
        for (int64_t l = 0; l < 3; ++l) {
          POS_RETURN_IF_ERROR(
              db.query("INSERT INTO lines(sale_id,product_id,name,price,qty) VALUES(?,?,?,?,?)",
                       {sale, (sale + l) % 200 + 1, std::string_view("สินค้าทดสอบ"), int64_t{101},
                        int64_t{1}})
                  .status());
        }
      }
      return pos::Status();
    }));
  }
}

}  // namespace

int main() {
  pos::testing::TempDir tmp;
  const fs::path file = tmp.path() / "sats-pos.sqlite3";
  auto opened = pos::openDB(file.string());
  must(opened.status());
  pos::DB db = std::move(*opened);
  makeShop(db, 80ull << 20, file);
  const double size = static_cast<double>(fs::file_size(file)) / (1 << 20);
  std::printf("== snapshot of a %.1f MiB shop\n", size);

  // The least for the same work: the online backup in one step into a new
  // file, its quick_check, and the file flushed and renamed into place.
  auto began = Clock::now();
  const fs::path plainFile = tmp.path() / "plain.sqlite3";
  must(db.backup(plainFile.string()));
  {
    auto copy = pos::openDB(plainFile.string());
    must(copy.status());
    must(copy->query("PRAGMA quick_check").status());
  }
  must(pos::platform::commitFile(plainFile, tmp.path() / "plain-final.sqlite3"));
  const double plain = ms(Clock::now() - began);

  std::mutex apiMutex;
  pos::Snapshots snapshots(db, apiMutex, {.folder = tmp.path() / "backups"});
  began = Clock::now();
  must(snapshots.take(pos::SnapshotKind::kStop, pos::Snapshots::Pace::kWhole).status());
  const double stop = ms(Clock::now() - began);

  std::atomic<bool> done{false};
  Clock::duration longestWait{};
  int writes = 0;
  // A till recording sales while the snapshot runs, one every millisecond.
  std::thread till([&] {
    while (!done) {
      const auto asked = Clock::now();
      std::lock_guard lock(apiMutex);
      longestWait = std::max(longestWait, Clock::now() - asked);
      must(db.query("INSERT INTO sales(created,day,total) VALUES(?,?,?)",
                    {std::string_view("2025-03-02T10:00:00+07:00"), std::string_view("2025-03-02"),
                     int64_t{1}})
               .status());
      ++writes;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  began = Clock::now();
  auto made = snapshots.take(pos::SnapshotKind::kStop);
  const double took = ms(Clock::now() - began);
  done = true;
  till.join();
  must(made.status());
  const double hold = ms(snapshots.longestHold());
  const double wait = ms(longestWait);

  std::printf("stop copy    %.0f ms   one-step backup %.0f ms   ratio %.2f (goal <= 1.5)\n", stop,
              plain, stop / plain);
  std::printf(
      "in steps     %.0f ms while the till ran; longest API mutex hold %.2f ms, longest write "
      "wait %.2f ms over %d writes (goal <= 5 ms)\n",
      took, hold, wait, writes);
  pos::bench::tableRow("snapshot at a stop, 80 MiB shop", pos::bench::format("%.0f ms", stop),
                       pos::bench::format("%.0f ms", plain), stop / plain, "<= 1.5",
                       stop / plain <= 1.5);
  pos::bench::tableRow("snapshot: longest API mutex hold", pos::bench::format("%.2f ms", hold), "",
                       0, "<= 5 ms", hold <= 5.0);
  pos::bench::tableRow("snapshot: longest sale wait", pos::bench::format("%.2f ms", wait), "", 0,
                       "<= 5 ms", wait <= 5.0);
  return 0;
}
