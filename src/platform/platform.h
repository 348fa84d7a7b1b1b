// Everything that differs between operating systems, behind one header.
// platform_posix.cc implements it for Linux; platform_win32.cc for Windows.
// CMake compiles exactly one of them, beside platform.cc, which holds what
// both share on top of their system calls. All functions are thread-safe
// unless noted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/time.h"

// Opaque handles of the SQLite library (names as the library declares them).
struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_backup;
struct sqlite3_file;

namespace pos::platform {

// The full path of the running executable, as the operating system reports it.
Result<std::filesystem::path> executablePath();

// Fills `out` with `size` bytes from the operating system's secure random source.
Status secureRandom(void* out, std::size_t size);

// Opens the default browser on a local file, without a shell: the file's
// path is the only argument the browser gets, so other processes that can
// read its command line learn nothing beyond that path. Linux: $BROWSER or
// xdg-open; Windows: the shell's "open" of the file. Failure text:
// "cannot open browser: %d" with the launcher's result code.
Status launchBrowser(const std::filesystem::path& file);

// Shows a start-up failure to the user (an error box where there is a desktop;
// standard error otherwise). Returns when the user has seen it.
void showError(const std::string& text);

// Writes one line to standard error; a missing standard error is ignored.
void writeStderrLine(const std::string& line);

// Hands heap memory that the program has freed back to the operating system
// where the allocator keeps it otherwise (a no-op where it does not). Worth
// its cost only after a large amount of small allocations has been freed.
void releaseFreeMemory();

// Hands the whole pages inside [begin, begin + bytes) of a heap block back to
// the operating system while the block stays allocated; their contents are
// lost. For a large buffer that will not be read again before it is freed. A
// no-op where the system offers no such call for heap memory.
void discardPages(char* begin, std::size_t bytes);

// Asks the system to back the heap block [begin, begin + bytes) with large
// pages as it is first written, where it offers them: a large buffer then
// costs one page fault per large page instead of one per page when it is
// filled, and room that is never written still takes no memory beyond the
// large page around the last byte written. A hint, for blocks of many MiB that
// are filled soon; a no-op where the system has no such call.
void preferLargePages(void* begin, std::size_t bytes);

// Sets the heap up for requests that make a million small records at once
// (a backup document's): every thread shares one heap, which grows in steps
// of many MiB, so that preferLargeHeapPages() can give its new room large
// pages before it is written. Call once, at start, before any other thread
// begins; a no-op where the allocator offers no such settings.
void setUpHeap();

// Asks the system for large pages (see preferLargePages) for the room the
// shared heap has taken since the last call. Cheap when the heap has not
// grown; for a request that makes many small records, every MiB or so of
// them. Thread-safe; a no-op without setUpHeap() and where the system has no
// such call.
void preferLargeHeapPages();

// The wall clock as local time (with the offset in force) and as UTC.
CivilTime localTime(std::chrono::system_clock::time_point when);
CivilTime utcTime(std::chrono::system_clock::time_point when);

// Calls `onStop` (on a thread of its own) when the process is asked to end
// (SIGINT/SIGTERM, or the console's close event). Call once, before any
// other thread is started.
void onStopRequest(std::function<void()> onStop);

// Prepares a new listening socket before bind: the port may be reused while
// old connections linger, but never while another socket listens on it.
void prepareListenSocket(std::intptr_t handle);

class Wake;

// What a socket wait ended with.
enum class Ready { kReady, kTimeout, kHangup, kError, kWoken };

// Socket readiness. `handle` is the native socket handle. Blocks until the
// socket is ready, `deadline` has passed (time_point::max() for none), or
// `wake` (when given) is set, whichever comes first; a set latch wins over a
// ready socket. kTimeout only once the deadline has passed.
Ready waitSocket(std::intptr_t handle, bool forWrite,
                 std::chrono::steady_clock::time_point deadline, const Wake* wake = nullptr);

// A latch that socket waits can watch besides their socket: once set it
// stays set, and every wait given it returns at once, now and later. Linux:
// an eventfd; Windows: the receiving end of a connected loopback socket pair.
// The object must outlive every wait given it.
class Wake {
 public:
  // A new, unset latch, or the system's error text when the handle cannot be
  // made.
  static Result<std::unique_ptr<Wake>> create();
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  // Sets the latch and wakes every wait on it. Later calls do nothing.
  void set();
  bool isSet() const { return set_.load(std::memory_order_acquire); }
  // Blocks until the latch is set or `deadline` has passed; true when set.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  friend Ready waitSocket(std::intptr_t, bool, std::chrono::steady_clock::time_point, const Wake*);
  Wake(std::intptr_t waitEnd, std::intptr_t setEnd) : waitEnd_(waitEnd), setEnd_(setEnd) {}
  const std::intptr_t waitEnd_;  // becomes readable once set
  const std::intptr_t setEnd_;   // written once by set() (the same handle on Linux)
  std::atomic<bool> set_{false};
};

// Creates a new, empty file in `dir` named prefix + random decimal + suffix
// (UTF-8 texts), never reusing an existing file, and closes it. On Linux only
// its owner may read or write it. Returns its path, or the file system's
// error text ("open <path>: <reason>").
Result<std::filesystem::path> createTempFile(const std::filesystem::path& dir,
                                             const std::string& prefix, const std::string& suffix);

// The system call beneath createTempFile: creates `path` as a new, empty
// file (mode 0600 on Linux) and closes it, or reports that a file of that
// name exists already. Any other failure is the error "open <path>: <reason>".
enum class NewFile { kCreated, kExists };
Result<NewFile> createNewFile(const std::filesystem::path& path);

// Puts the finished file `from` in place of `to` (replacing a file of that
// name) so that a crash at any instant leaves either no `to`, the old one, or
// the whole new file under that name, never part of it: `from`'s contents
// reach the disk before the rename, and the rename itself reaches it before
// the call returns (where the system lets a folder be flushed). Both paths in
// the same folder. On failure `from` stays where it was, for the caller to
// remove. Failure text: "<call> <path>: <reason>".
Status commitFile(const std::filesystem::path& from, const std::filesystem::path& to);

// JPEG decoding for the photo rule. Both refuse on any decoder error or
// warning. readJpegHeader reads only the header; decodeJpeg decodes every
// scan line of the image.
struct JpegSize {
  int width = 0;
  int height = 0;
};
Result<JpegSize> readJpegHeader(std::string_view bytes);
Status decodeJpeg(std::string_view bytes);

// The entry points of the SQLite C library that the storage layer uses.
// Pointers are never null in a table returned successfully. Implementations
// fill it member by member with designated initialisers or by name: several
// members share a type, so a table filled by position would still compile
// with two entry points swapped.
struct SqliteApi {
  // sqlite3_open_v2: the file's name, the connection, SQLITE_OPEN_* flags and
  // the VFS's name (null for the default).
  int (*open_v2)(const char*, sqlite3**, int, const char*);
  int (*close)(sqlite3*);
  const char* (*errmsg)(sqlite3*);
  int (*prepare_v2)(sqlite3*, const char*, int, sqlite3_stmt**, const char**);
  int (*step)(sqlite3_stmt*);
  int (*column_count)(sqlite3_stmt*);
  const unsigned char* (*column_text)(sqlite3_stmt*, int);
  int (*finalize)(sqlite3_stmt*);
  sqlite3_backup* (*backup_init)(sqlite3*, const char*, sqlite3*, const char*);
  int (*backup_step)(sqlite3_backup*, int);
  int (*backup_finish)(sqlite3_backup*);
  // Parameter binding and statement reuse.
  int (*bind_int64)(sqlite3_stmt*, int, long long);
  int (*bind_text)(sqlite3_stmt*, int, const char*, int, void (*)(void*));
  int (*bind_null)(sqlite3_stmt*, int);
  int (*reset)(sqlite3_stmt*);
  int (*clear_bindings)(sqlite3_stmt*);
  int (*column_bytes)(sqlite3_stmt*, int);
  // The connection's open files: file_control hands one out
  // (SQLITE_FCNTL_FILE_POINTER), and file_read reads from it through the
  // file's own read method, as SQLite itself does (no second descriptor of
  // the file is opened; no lock is taken). file_read is not a library export
  // but a call into the file object; its result is the method's code (an
  // error for a file that is not open).
  int (*file_control)(sqlite3*, const char*, int, void*);
  int (*file_read)(sqlite3_file*, void*, int, long long);
  // Non-zero when the prepared statement makes no direct change to the
  // database file (the library's own judgement, made at prepare time).
  int (*stmt_readonly)(sqlite3_stmt*);
  // The rowid of the connection's latest successful INSERT (0 before any).
  long long (*last_insert_rowid)(sqlite3*);
};

// Binds the SQLite library on first use and returns its entry points. Failure
// texts: "Failed to load <path>: <system text>" and
// "Failed to find <name> procedure in <path>: <system text>".
Result<const SqliteApi*> sqlite();

}  // namespace pos::platform
