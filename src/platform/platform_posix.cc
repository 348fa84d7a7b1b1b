#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

// jpeglib.h needs FILE from <cstdio> first.
#include <jpeglib.h>

#include "platform/platform.h"

extern char** environ;

namespace pos::platform {

Result<std::filesystem::path> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return errorStatus("cannot find the executable: " + ec.message());
  return p;
}

Status secureRandom(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorStatus(std::string("secure random source: ") + std::strerror(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return Status();
}

Status launchBrowser(const std::filesystem::path& file) {
  const char* browser = std::getenv("BROWSER");
  std::string program = browser && *browser ? browser : "xdg-open";
  std::string target = file.string();
  std::vector<char*> argv = {program.data(), target.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return errorStatus("cannot open browser: " + std::to_string(rc));
  // Reap the launcher in the background so it never lingers as a zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Status();
}

void showError(const std::string& text) { writeStderrLine(text); }

void writeStderrLine(const std::string& line) {
  std::string s = line + "\n";
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// glibc keeps freed small blocks for reuse; a request that frees a large
// record set before making large (separately mapped) allocations would
// otherwise count both.
void releaseFreeMemory() { malloc_trim(0); }

void discardPages(char* begin, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto address = reinterpret_cast<std::uintptr_t>(begin);
  const std::uintptr_t from = (address + page - 1) / page * page;
  const std::uintptr_t to = (address + bytes) / page * page;
  // Private anonymous memory reads back as zeros; the allocator's own data
  // lies outside the block's bytes, so it is untouched.
  if (to > from) madvise(begin + (from - address), to - from, MADV_DONTNEED);
}

void preferLargePages(void* begin, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  // The advice takes whole pages; the system uses large pages only where a
  // whole aligned one lies inside the range.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto address = reinterpret_cast<std::uintptr_t>(begin);
  const std::uintptr_t from = (address + page - 1) / page * page;
  const std::uintptr_t to = (address + bytes) / page * page;
  if (to > from) madvise(static_cast<char*>(begin) + (from - address), to - from, MADV_HUGEPAGE);
#else
  (void)begin, (void)bytes;
#endif
}

namespace {
// The end of the shared heap's room that has large pages asked for; null
// before setUpHeap().
std::atomic<char*> heapAdvisedTo{nullptr};
}  // namespace

void setUpHeap() {
  // glibc gives each thread a heap of its own that grows a page at a time, a
  // system call and a page fault for every 4 KiB of a million records, and
  // too little at a time for large pages. The main heap grows by the program
  // break, by what is asked plus the pad, which large pages can back.
  constexpr int kHeapStep = 32 << 20;
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_TOP_PAD, kHeapStep);
  heapAdvisedTo = static_cast<char*>(sbrk(0));
}

void preferLargeHeapPages() {
  if (heapAdvisedTo.load(std::memory_order_relaxed) == nullptr) return;
  char* const end = static_cast<char*>(sbrk(0));
  // A heap that shrank is advised again from where it ends now.
  char* const from = heapAdvisedTo.exchange(end);
  if (std::greater<>()(end, from)) {
    preferLargePages(from, static_cast<std::size_t>(end - from));
  }
}

namespace {
CivilTime fromTm(const std::tm& tm, int offset) {
  CivilTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.offsetSeconds = offset;
  return t;
}
}  // namespace

CivilTime localTime(std::chrono::system_clock::time_point when) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fromTm(tm, static_cast<int>(tm.tm_gmtoff));
}

CivilTime utcTime(std::chrono::system_clock::time_point when) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fromTm(tm, 0);
}

void onStopRequest(std::function<void()> onStop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked here, before other threads exist, so every thread inherits the
  // mask and only the waiter below receives these signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, onStop = std::move(onStop)] {
    int sig = 0;
    while (sigwait(&set, &sig) == 0) {
      if (sig == SIGINT || sig == SIGTERM) {
        onStop();
        return;
      }
    }
  }).detach();
}

void prepareListenSocket(std::intptr_t handle) {
  // On Linux SO_REUSEADDR only skips TIME_WAIT; a second listener still fails.
  int on = 1;
  ::setsockopt(static_cast<int>(handle), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

namespace {

// poll's time-out for a wait until `deadline`: rounded up, so that a wait
// never ends just before its deadline and has to go round again.
int pollTimeout(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  if (deadline == steady_clock::time_point::max()) return -1;
  const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
}

}  // namespace

Result<std::unique_ptr<Wake>> Wake::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return errorStatus(std::string("eventfd: ") + std::strerror(errno));
  return std::unique_ptr<Wake>(new Wake(fd, fd));
}

Wake::~Wake() { ::close(static_cast<int>(waitEnd_)); }

void Wake::set() {
  if (set_.exchange(true, std::memory_order_acq_rel)) return;
  // The counter is never read back, so the descriptor stays readable.
  const uint64_t one = 1;
  while (::write(static_cast<int>(setEnd_), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool Wake::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  pollfd p{};
  p.fd = static_cast<int>(waitEnd_);
  p.events = POLLIN;
  while (!isSet() && std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, pollTimeout(deadline)) < 0 && errno != EINTR) break;
  }
  return isSet();
}

Ready waitSocket(std::intptr_t handle, bool forWrite,
                 std::chrono::steady_clock::time_point deadline, const Wake* wake) {
  pollfd p[2] = {};
  p[0].fd = static_cast<int>(handle);
  p[0].events = forWrite ? POLLOUT : POLLIN;
  nfds_t count = 1;
  if (wake) {
    p[1].fd = static_cast<int>(wake->waitEnd_);
    p[1].events = POLLIN;
    count = 2;
  }
  for (;;) {
    if (wake && wake->isSet()) return Ready::kWoken;
    if (std::chrono::steady_clock::now() >= deadline) return Ready::kTimeout;
    const int n = ::poll(p, count, pollTimeout(deadline));
    if (n < 0 && errno != EINTR) return Ready::kError;
    if (n <= 0 || (p[0].revents == 0)) continue;  // interrupted, timed out, or woken
    if (p[0].revents & POLLNVAL) return Ready::kError;
    if ((p[0].revents & (POLLHUP | POLLERR)) && !(p[0].revents & (POLLIN | POLLOUT))) {
      return Ready::kHangup;
    }
    return Ready::kReady;
  }
}

Result<NewFile> createNewFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return NewFile::kCreated;
  }
  if (errno == EEXIST) return NewFile::kExists;
  return errorStatus("open " + path.string() + ": " + std::strerror(errno));
}

namespace {

// fsync of an open file or folder; a folder that refuses it (some file
// systems do) only costs the rename's durability, never the file's.
Status syncPath(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errorStatus("open " + path.string() + ": " + std::strerror(errno));
  const int synced = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (synced != 0) return errorStatus("fsync " + path.string() + ": " + std::strerror(error));
  return Status();
}

}  // namespace

Status commitFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  POS_RETURN_IF_ERROR(syncPath(from, O_RDONLY));
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return errorStatus("rename " + from.string() + ": " + std::strerror(errno));
  }
  (void)syncPath(to.parent_path().empty() ? "." : to.parent_path(), O_RDONLY | O_DIRECTORY);
  return Status();
}

namespace {

// libjpeg reports failures through callbacks; the decoder state lives here,
// outside the function that calls setjmp, so nothing it changes is lost by
// the jump. Every warning (for example corrupt or truncated entropy data,
// which libjpeg otherwise papers over with grey blocks) is an error.
struct JpegJob {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  jpeg_progress_mgr progress;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// A progressive image may split its data into any number of scans; a crafted
// one with thousands of tiny scans would make the decode very slow.
constexpr int kMaxScans = 500;

[[noreturn]] void jpegFail(j_common_ptr cinfo) {
  auto* job = reinterpret_cast<JpegJob*>(cinfo->client_data);
  (*cinfo->err->format_message)(cinfo, job->message);
  std::longjmp(job->jump, 1);
}

void jpegMessage(j_common_ptr cinfo, int level) {
  if (level < 0) jpegFail(cinfo);  // a warning; trace levels are ignored
}

void jpegProgress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxScans) {
    auto* job = reinterpret_cast<JpegJob*>(cinfo->client_data);
    std::snprintf(job->message, sizeof job->message, "too many scans");
    std::longjmp(job->jump, 1);
  }
}

// Runs the decoder over `data`: the header only, or the whole image with
// every scan line. Returns false with job->message set on any error or
// warning. No C++ object with a destructor lives in this frame.
bool runJpeg(JpegJob* job, const unsigned char* data, unsigned long size, bool whole) {
  job->message[0] = '\0';
  job->cinfo.err = jpeg_std_error(&job->err);
  job->err.error_exit = jpegFail;
  job->err.emit_message = jpegMessage;
  job->cinfo.client_data = job;
  if (setjmp(job->jump)) {
    jpeg_destroy_decompress(&job->cinfo);
    return false;
  }
  jpeg_create_decompress(&job->cinfo);
  job->progress.progress_monitor = jpegProgress;
  job->cinfo.progress = &job->progress;
  jpeg_mem_src(&job->cinfo, data, size);
  jpeg_read_header(&job->cinfo, TRUE);
  if (whole) {
    job->cinfo.buffered_image = FALSE;
    // Every component is still entropy-decoded, which is where damaged data
    // shows; only the colour output, which cannot fail, is skipped.
    if (job->cinfo.jpeg_color_space == JCS_YCbCr || job->cinfo.jpeg_color_space == JCS_GRAYSCALE) {
      job->cinfo.out_color_space = JCS_GRAYSCALE;
    }
    job->cinfo.dct_method = JDCT_IFAST;
    job->cinfo.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&job->cinfo);
    const JDIMENSION stride =
        job->cinfo.output_width * static_cast<JDIMENSION>(job->cinfo.output_components);
    JSAMPARRAY row = (*job->cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&job->cinfo),
                                                     JPOOL_IMAGE, stride, 1);
    while (job->cinfo.output_scanline < job->cinfo.output_height) {
      if (jpeg_read_scanlines(&job->cinfo, row, 1) != 1) {
        std::snprintf(job->message, sizeof job->message, "image data ended early");
        jpeg_destroy_decompress(&job->cinfo);
        return false;
      }
    }
    jpeg_finish_decompress(&job->cinfo);
    // Nothing may follow the end-of-image marker.
    if (job->cinfo.src->bytes_in_buffer != 0) {
      std::snprintf(job->message, sizeof job->message, "data after the end of the image");
      jpeg_destroy_decompress(&job->cinfo);
      return false;
    }
  }
  jpeg_destroy_decompress(&job->cinfo);
  return true;
}

}  // namespace

Result<JpegSize> readJpegHeader(std::string_view bytes) {
  JpegJob job{};
  if (!runJpeg(&job, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()), false)) {
    return errorStatus(std::string("JPEG: ") + job.message);
  }
  return JpegSize{static_cast<int>(job.cinfo.image_width),
                  static_cast<int>(job.cinfo.image_height)};
}

Status decodeJpeg(std::string_view bytes) {
  JpegJob job{};
  if (!runJpeg(&job, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()), true)) {
    return errorStatus(std::string("JPEG: ") + job.message);
  }
  return Status();
}

Result<const SqliteApi*> sqlite() {
  // Linked at build time on this platform, so binding cannot fail.
  static const SqliteApi api = {
      .open_v2 = sqlite3_open_v2,
      .close = sqlite3_close,
      .errmsg = sqlite3_errmsg,
      .prepare_v2 = sqlite3_prepare_v2,
      .step = sqlite3_step,
      .column_count = sqlite3_column_count,
      .column_text = sqlite3_column_text,
      .finalize = sqlite3_finalize,
      .backup_init = sqlite3_backup_init,
      .backup_step = sqlite3_backup_step,
      .backup_finish = sqlite3_backup_finish,
      // The library declares the value as sqlite3_int64, which need not be
      // spelled `long long`; the lambda converts.
      .bind_int64 = [](sqlite3_stmt* s, int i, long long v) { return sqlite3_bind_int64(s, i, v); },
      .bind_text = sqlite3_bind_text,
      .bind_null = sqlite3_bind_null,
      .reset = sqlite3_reset,
      .clear_bindings = sqlite3_clear_bindings,
      .column_bytes = sqlite3_column_bytes,
      .file_control = sqlite3_file_control,
      .file_read =
          [](sqlite3_file* f, void* buf, int n, long long offset) {
            // A file that is not open has no methods.
            return f->pMethods ? f->pMethods->xRead(f, buf, n, offset) : SQLITE_ERROR;
          },
      .stmt_readonly = sqlite3_stmt_readonly,
      .last_insert_rowid = [](sqlite3* db) -> long long { return sqlite3_last_insert_rowid(db); },
  };
  return &api;
}

}  // namespace pos::platform
