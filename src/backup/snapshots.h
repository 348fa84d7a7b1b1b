// Automatic snapshots: whole copies of the shop's database in a folder of
// their own, made while the program serves, so that a sale never depends on
// the owner remembering to make a copy.
//
// A snapshot is written with the online-backup functions a few hundred pages
// at a time, the API mutex taken for each step only (at a stop, when no
// request can wait any more, whole in one step), into a temporary file in
// the folder; the copy is checked (PRAGMA quick_check), flushed to the disk
// and renamed to its final name. A crash at any instant leaves the earlier
// snapshots and the shop's file as they were, and at most a temporary file
// (removed by the next snapshot), never a part copy under a snapshot's name.
//
// Every copy is named for the local time it was made:
//   sats-pos-YYYYMMDD-HHMMSS.sqlite3
// so the names sort by time. The first copy of a calendar day is that day's
// copy, whichever moment made it (the start, or a stop after midnight); the
// later copies of the day are stop copies. The newest keepDaily day's copies
// and keepStop stop copies are kept; that the kind follows from the names
// alone keeps the folder free of any record beside the copies. Files of any
// other name in the folder are never touched.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/status.h"
#include "base/time.h"
#include "platform/mutex.h"
#include "storage/db.h"

namespace pos {

enum class SnapshotKind { kDaily, kStop };

// The snapshot name for a copy made at local time `t`.
std::string snapshotName(const CivilTime& t);
// Whether `name` is a snapshot name (a file name, no folder).
bool isSnapshotName(std::string_view name);

struct SnapshotSettings {
  std::filesystem::path folder;  // created on the first snapshot when missing
  int keepDaily = 14;
  int keepStop = 10;
  // Pages copied per step, with the API mutex held: 128 pages of 4 KiB
  // (512 KiB) copy in about a millisecond from the system's file cache.
  int pagesPerStep = 128;
  // The pause between two steps, without the mutex: the mutex is not fair,
  // so without it a sale that waits could see step after step go first.
  std::chrono::microseconds pause{1000};
  // The wall clock; tests drive it.
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

// One snapshot as listed.
struct SnapshotFile {
  std::string name;
  uint64_t size = 0;
  std::string time;                          // the file's modification time, RFC 3339 in local time
  SnapshotKind kind = SnapshotKind::kDaily;  // the first of its day, or a later one
};

class Snapshots {
 public:
  // `db` is used under `apiMutex` only; both must outlive this object.
  Snapshots(DB& db, std::mutex& apiMutex, SnapshotSettings settings);
  // Waits for a day's copy still running.
  ~Snapshots();
  Snapshots(const Snapshots&) = delete;
  Snapshots& operator=(const Snapshots&) = delete;

  // Unless the folder holds a copy of today (local time) already, starts the day's copy on a thread
  // of its own. Returns once that is decided (a look at the folder's names), not waiting for the
  // copy. Call at most once.
  void startDaily();

  // Cancels a day's copy still running (its temporary file goes), waits for
  // it, then makes a stop copy whole, in one step: call it once no request
  // can come any more (after the server's last one), so that the stop takes
  // no longer than the copy itself. Not under the API mutex. Call at most
  // once.
  void takeAtStop();

  // How a copy goes: in steps, the API mutex let go between them, while
  // requests may come; or whole, in one step, when none can.
  enum class Pace { kStepped, kWhole };

  // Makes one copy now (`kind` says why, for the log: the copy's kind
  // follows from the names) and removes the copies beyond those kept.
  // Returns the new copy's name, or why none was made (the temporary file
  // removed, earlier copies untouched), which is also logged: one line on
  // standard error. A copy made is not logged (the program's output stays
  // its address line). Not under the API mutex.
  Result<std::string> take(SnapshotKind kind, Pace pace = Pace::kStepped) EXCLUDES(takeMu_);

  // The longest time the last successful take() held the API mutex for one
  // step (for the benchmarks).
  std::chrono::steady_clock::duration longestHold() const { return longestHold_.load(); }

  // The snapshots in the folder, newest first; none when the folder is
  // missing. Thread-safe.
  Result<std::vector<SnapshotFile>> list() const;

  // The path of the listed snapshot named exactly `name`, or nullopt for a
  // name that is not one of them (any other name, a path, a missing file).
  std::optional<std::filesystem::path> find(std::string_view name) const;

  const std::filesystem::path& folder() const { return settings_.folder; }

 private:
  // The copy of the database into `temp` at `pace`; fails with "cancelled"
  // once cancel_ is set.
  Status copyIntoLocked(const std::filesystem::path& temp, Pace pace) REQUIRES(takeMu_);
  Result<std::string> takeLocked(Pace pace) REQUIRES(takeMu_);
  void rotateLocked() REQUIRES(takeMu_);
  bool madeToday() const;
  void log(const std::string& text) const;

  DB& db_;
  std::mutex& apiMutex_;
  const SnapshotSettings settings_;
  platform::Mutex takeMu_;  // one copy at a time
  std::atomic<bool> cancel_{false};
  std::atomic<std::chrono::steady_clock::duration> longestHold_{};
  std::thread daily_;
};

}  // namespace pos
