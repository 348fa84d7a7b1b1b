/*
 * Makes, checks, names, lists and prunes the database copies in the snapshot folder. The daily
 * thread and the stop both go through take(), which holds takeMu_ for the whole copy, while
 * apiMutex_ is taken inside it only around work on the shop's connection. A copy is filled and
 * checked under a temporary name, and only then renamed and followed by rotation. Nothing records
 * a copy's kind: list() works it out from the sorted names, and rotation relies on that result.
 */
#include "backup/snapshots.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>

#include "platform/platform.h"

namespace pos {
namespace {

constexpr std::string_view kPrefix = "sats-pos-";
constexpr std::string_view kEnd = ".sqlite3";
constexpr std::size_t kStampSize = 15;  // YYYYMMDD-HHMMSS
constexpr std::size_t kDaySize = 8;     // YYYYMMDD
// Temporary files: hidden, and never a snapshot's name.
constexpr std::string_view kTempPrefix = ".snapshot-";
constexpr std::string_view kTempSuffix = ".tmp";

// Checks the shape only, not the calendar: 99999999-999999 passes.
bool isStamp(std::string_view s) {
  if (s.size() != kStampSize || s[8] != '-') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i != 8 && (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

// u8string() yields UTF-8 whatever the platform's native path encoding is; the bytes are copied
// because its character type is not char.
std::string nameText(const std::filesystem::path& p) {
  const std::u8string text = p.filename().u8string();
  return {text.begin(), text.end()};
}

// Removes the temporary file and the journal SQLite may have left beside it.
void removeTemp(const std::filesystem::path& temp) {
  // Errors are dropped on purpose: either file may not exist, and a failed removal must not hide
  // the result of the copy.
  std::error_code ec;
  std::filesystem::remove(temp, ec);
  // concat() appends without a separator, so x.tmp becomes x.tmp-journal rather than a path below
  // it.
  std::filesystem::remove(std::filesystem::path(temp).concat("-journal"), ec);
}

// A temporary file left by a copy that a crash cut short.
bool isTemp(std::string_view name) {
  return name.starts_with(kTempPrefix) &&
         (name.ends_with(kTempSuffix) || name.ends_with(std::string(kTempSuffix) + "-journal"));
}

std::string localStamp(std::filesystem::file_time_type t) {
  // File times count from a clock with its own epoch, so they are converted to system time before
  // the local time is taken.
  const auto sys = std::chrono::file_clock::to_sys(t);
  return formatStamp(
      platform::localTime(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys)));
}

}  // namespace

std::string snapshotName(const CivilTime& t) {
  char stamp[32];
  // Zero padding gives every field a fixed width, which is what lets text order stand for time
  // order.
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return std::string(kPrefix) + stamp + std::string(kEnd);
}

bool isSnapshotName(std::string_view name) {
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  // The exact length, 15 + 8 characters after the prefix, is tested first, so both substr calls
  // stay in range and nothing may follow the ending.
  return name.size() == kStampSize + kEnd.size() && isStamp(name.substr(0, kStampSize)) &&
         name.substr(kStampSize) == kEnd;
}

Snapshots::Snapshots(DB& db, std::mutex& apiMutex, SnapshotSettings settings)
    : db_(db), apiMutex_(apiMutex), settings_(std::move(settings)) {}

Snapshots::~Snapshots() {
  // A std::thread destroyed while joinable ends the program. It is not joinable if no daily copy
  // was started or takeAtStop() has joined it.
  if (daily_.joinable()) daily_.join();
}

void Snapshots::log(const std::string& text) const {
  platform::writeStderrLine(formatLogPrefix(platform::localTime(settings_.now())) + " " + text);
}

void Snapshots::startDaily() {
  // A look at a few names: the decision is made before start-up goes on,
  // the copy itself after.
  if (madeToday()) return;
  // The result can be dropped because take() logs a failure itself.
  daily_ = std::thread([this] { (void)take(SnapshotKind::kDaily); });
}

void Snapshots::takeAtStop() {
  // The order matters: the flag is set before the join so that a copy in progress gives up at its
  // next check, and cleared after it, or the stop copy would cancel itself. A daily copy already
  // past its copying loop finishes normally.
  cancel_ = true;
  if (daily_.joinable()) daily_.join();
  cancel_ = false;
  (void)take(SnapshotKind::kStop, Pace::kWhole);
}

bool Snapshots::madeToday() const {
  const std::string today =
      snapshotName(platform::localTime(settings_.now())).substr(0, kPrefix.size() + kDaySize);
  auto files = list();
  // When the folder can't be read the answer is no, so a copy is tried, and its failure logged,
  // rather than silently skipped.
  if (!files.ok()) return false;
  return std::any_of(files->begin(), files->end(),
                     [&today](const SnapshotFile& f) { return f.name.starts_with(today); });
}

Result<std::string> Snapshots::take(SnapshotKind kind, Pace pace) {
  // The lambda limits takeMu_ to the copy itself; logging happens after it is released.
  Result<std::string> made = [&] {
    platform::MutexLock lock(&takeMu_);
    return takeLocked(pace);
  }();
  if (!made.ok()) {
    log(std::string("automatic snapshot (") + (kind == SnapshotKind::kStop ? "stop" : "daily") +
        ") not saved, earlier snapshots kept: " + made.message());
  }
  return made;
}

Result<std::string> Snapshots::takeLocked(Pace pace) {
  namespace fs = std::filesystem;
  const fs::path& folder = settings_.folder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder, ec)) {
    return errorStatus("folder " + folder.string() + ": " +
                       (ec ? ec.message() : std::string("not a folder")));
  }
  // Leftovers of a copy that a crash cut short.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    // This sweep must come before createTempFile, or it would delete the new copy's own file.
    // takeMu_ keeps other copies of this object out meanwhile.
    if (isTemp(nameText(entry.path()))) removeTemp(entry.path());
  }
  auto temp = platform::createTempFile(folder, std::string(kTempPrefix), std::string(kTempSuffix));
  if (!temp.ok()) return temp.status();
  // Covers every early return below: until `committed` is set, leaving the function removes the
  // temporary file and its journal.
  struct RemoveUnlessCommitted {
    const fs::path& path;
    bool committed = false;
    ~RemoveUnlessCommitted() {
      if (!committed) removeTemp(path);
    }
  } guard{*temp};

  POS_RETURN_IF_ERROR(copyIntoLocked(*temp, pace));
  {
    // The inner scope ends this second connection before the file is renamed.
    auto copy = openDB(temp->string());
    if (!copy.ok()) return copy.status();
    auto check = copy->query("PRAGMA quick_check");
    if (!check.ok()) return check.status();
    // A sound database gives exactly one row, "ok"; otherwise the rows describe problems, and the
    // first goes into the message.
    if (check->size() != 1 || (*check)[0] != Row{"ok"}) {
      return errorStatus("quick_check of the copy: " + (check->empty() ? "" : (*check)[0][0]));
    }
  }
  // Two copies within one second (a quick restart) both keep their own name.
  auto when = settings_.now();
  std::string name = snapshotName(platform::localTime(when));
  // Stepping the time, not the text, carries over correctly: if 070559 is taken, 070600 is tried
  // next.
  for (int i = 0; i < 60 && fs::exists(folder / name, ec); ++i) {
    when += std::chrono::seconds(1);
    name = snapshotName(platform::localTime(when));
  }
  POS_RETURN_IF_ERROR(platform::commitFile(*temp, folder / name));
  guard.committed = true;
  // Rotation comes after the commit, so a failed copy never costs an earlier one.
  rotateLocked();
  return name;
}

Status Snapshots::copyIntoLocked(const std::filesystem::path& temp, Pace pace) {
  std::optional<DBCopy> copy;
  // The copy reaches into the shop's connection when it ends, too.
  struct CloseUnderApiMutex {
    std::optional<DBCopy>& copy;
    std::mutex& mu;
    // Runs before `copy` itself is destroyed, as it was declared later. std::mutex is not
    // recursive, so each return below must leave its own locked block first, as the inner scopes
    // ensure.
    ~CloseUnderApiMutex() {
      std::lock_guard lock(mu);
      copy.reset();
    }
  } closer{copy, apiMutex_};
  {
    std::lock_guard lock(apiMutex_);
    auto begun = db_.beginCopy(temp.string());
    if (!begun.ok()) return begun.status();
    copy.emplace(std::move(*begun));
  }
  std::chrono::steady_clock::duration longest{};
  for (;;) {
    // Cancelling takes effect between steps only, so a step in progress is completed first.
    if (cancel_) return errorStatus("cancelled");
    Result<bool> done = false;
    {
      std::lock_guard lock(apiMutex_);
      // Started once the lock is held, so the figure is time holding the mutex, not time waiting
      // for it.
      const auto began = std::chrono::steady_clock::now();
      // A negative count asks SQLite's backup step for all remaining pages at once.
      done = copy->step(pace == Pace::kWhole ? -1 : settings_.pagesPerStep);
      longest = std::max(longest, std::chrono::steady_clock::now() - began);
    }
    if (!done.ok()) return done.status();
    if (*done) break;
    std::this_thread::sleep_for(settings_.pause);
  }
  // Stored on success only; a failed or cancelled copy leaves the earlier figure.
  longestHold_ = longest;
  return Status();
}

void Snapshots::rotateLocked() {
  auto files = list();
  if (!files.ok()) return;
  int daily = 0;
  int stop = 0;
  for (const SnapshotFile& f : *files) {  // newest first
    const bool isStop = f.kind == SnapshotKind::kStop;
    // The count includes this file, so with keepStop at 10 the eleventh newest stop copy is the
    // first to go.
    const int kept = isStop ? ++stop : ++daily;
    if (kept > (isStop ? settings_.keepStop : settings_.keepDaily)) {
      std::error_code ec;
      std::filesystem::remove(settings_.folder / f.name, ec);  // a failure keeps one more
    }
  }
}

Result<std::vector<SnapshotFile>> Snapshots::list() const {
  namespace fs = std::filesystem;
  std::vector<SnapshotFile> out;
  std::error_code ec;
  if (!fs::exists(settings_.folder, ec)) return out;
  fs::directory_iterator it(settings_.folder, ec);
  if (ec) return errorStatus("folder " + settings_.folder.string() + ": " + ec.message());
  for (const auto& entry : it) {
    std::string name = nameText(entry.path());
    // A file that vanishes or can't be examined during the walk is left out instead of failing the
    // whole listing.
    if (!isSnapshotName(name) || !entry.is_regular_file(ec)) continue;
    const auto size = entry.file_size(ec);
    if (ec) continue;
    const auto modified = entry.last_write_time(ec);
    if (ec) continue;
    out.push_back({.name = std::move(name), .size = size, .time = localStamp(modified)});
  }
  // Names sort by the time they hold.
  std::sort(out.begin(), out.end(),
            [](const SnapshotFile& a, const SnapshotFile& b) { return a.name > b.name; });
  // Oldest first, each day's first copy is the day's copy.
  for (std::size_t i = out.size(); i-- > 0;) {
    // The list is newest first, so i + 1 is the next older copy. For 0302-080000, 0301-200000,
    // 0301-080000, index 2 has nothing older and is daily, index 1 shares its day and is a stop
    // copy, and index 0 opens a new day. Deleting a day's first file therefore makes the next one
    // daily.
    const bool sameDayAsOlder =
        i + 1 < out.size() && out[i].name.compare(0, kPrefix.size() + kDaySize, out[i + 1].name, 0,
                                                  kPrefix.size() + kDaySize) == 0;
    out[i].kind = sameDayAsOlder ? SnapshotKind::kStop : SnapshotKind::kDaily;
  }
  return out;
}

std::optional<std::filesystem::path> Snapshots::find(std::string_view name) const {
  if (!isSnapshotName(name)) return std::nullopt;
  auto files = list();
  if (!files.ok()) return std::nullopt;
  for (const SnapshotFile& f : *files) {
    // The path is built from the listed name after an exact match, so the caller's text never
    // becomes part of a path.
    if (f.name == name) return settings_.folder / f.name;
  }
  return std::nullopt;
}

}  // namespace pos
