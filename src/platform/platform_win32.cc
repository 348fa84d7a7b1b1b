// Windows implementation of platform.h. Built with MinGW-w64 for the
// graphical subsystem: there is no console, so standard error is often
// missing, and the program has no window of its own.
// winsock2.h brings windows.h in the order the two need; the rest build on both.
#include <winsock2.h>
// After winsock2.h:
#include <bcrypt.h>
#include <objbase.h>
#include <wincodec.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

// The library's open-file object as its interface fixes it (no header of the
// library is built against here): the object starts with its method table,
// and the table starts with the version, the close method and the read
// method. Only those leading members are declared; the object is only ever
// reached through a pointer the library hands out.
struct sqlite3_io_methods {
  int iVersion;
  int (*xClose)(sqlite3_file*);
  int (*xRead)(sqlite3_file*, void*, int, long long);
};
struct sqlite3_file {
  const sqlite3_io_methods* pMethods;
};

namespace pos::platform {
namespace {

std::wstring widen(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

// The system's own text for an error code, without the trailing line break.
std::string systemText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n > 0 && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  if (text.empty()) return "error " + std::to_string(code);
  return narrow(text);
}

// Turns a looked-up procedure into the function pointer type it really has.
// The detour through void(*)() is the documented way to say the cast is meant.
template <typename F>
F procedure(FARPROC p) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
}

}  // namespace

Result<std::filesystem::path> executablePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return errorStatus("cannot find the executable: " + systemText(GetLastError()));
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    if (buffer.size() >= 32768) return errorStatus("cannot find the executable: path too long");
    buffer.resize(buffer.size() * 2);
  }
}

Status secureRandom(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    const NTSTATUS rc = BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (rc < 0) {
      return errorStatus("secure random source: status " +
                         std::to_string(static_cast<unsigned long>(rc)));
    }
    p += chunk;
    size -= chunk;
  }
  return Status();
}

Status launchBrowser(const std::filesystem::path& target) {
  // Looked up at the moment of use; shell32 stays loaded afterwards because
  // the shell may keep working on the request on threads of its own.
  HMODULE shell = LoadLibraryW(L"shell32.dll");
  FARPROC found = shell ? GetProcAddress(shell, "ShellExecuteW") : nullptr;
  if (!found) return errorStatus("cannot open browser: " + std::to_string(GetLastError()));
  using ShellExecuteFn = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
  // The shell may hand the request to extensions that need COM on this thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring file = target.native();
  const HINSTANCE result = procedure<ShellExecuteFn>(found)(nullptr, L"open", file.c_str(), nullptr,
                                                            nullptr, SW_SHOWNORMAL);
  if (SUCCEEDED(com)) CoUninitialize();
  const auto code = reinterpret_cast<INT_PTR>(result);
  if (code <= 32) return errorStatus("cannot open browser: " + std::to_string(code));
  return Status();
}

void showError(const std::string& text) {
  // Also on standard error, for the rare start from a console or a script.
  writeStderrLine(text);
  HMODULE user = LoadLibraryW(L"user32.dll");
  FARPROC found = user ? GetProcAddress(user, "MessageBoxW") : nullptr;
  if (!found) return;
  using MessageBoxFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
  const std::wstring message = widen(text);
  procedure<MessageBoxFn>(found)(nullptr, message.c_str(), L"Pellimar POS", MB_ICONERROR);
}

void writeStderrLine(const std::string& line) {
  const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    // A console shows UTF-16 correctly whatever its code page.
    const std::wstring text = widen(line + "\n");
    DWORD written = 0;
    WriteConsoleW(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  const std::string text = line + "\n";
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    DWORD written = 0;
    if (!WriteFile(h, p, static_cast<DWORD>(left), &written, nullptr) || written == 0) return;
    p += written;
    left -= written;
  }
}

namespace {

constexpr long long kFileTimeTicks = 10'000'000;           // 100 ns ticks per second
constexpr long long kUnixEpochSeconds = 11'644'473'600LL;  // 1601-01-01 to 1970-01-01

// Whole seconds of `when`, rounded down, as a UTC SYSTEMTIME.
SYSTEMTIME utcSystemTime(std::chrono::system_clock::time_point when) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  const auto ticks = static_cast<unsigned long long>((secs + kUnixEpochSeconds) * kFileTimeTicks);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  SYSTEMTIME st{};
  FileTimeToSystemTime(&ft, &st);
  return st;
}

long long secondsOf(const SYSTEMTIME& st) {
  FILETIME ft{};
  SystemTimeToFileTime(&st, &ft);
  const unsigned long long ticks =
      (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<long long>(ticks / kFileTimeTicks);
}

CivilTime fromSystemTime(const SYSTEMTIME& st, int offset) {
  CivilTime t;
  t.year = st.wYear;
  t.month = st.wMonth;
  t.day = st.wDay;
  t.hour = st.wHour;
  t.minute = st.wMinute;
  t.second = st.wSecond;
  t.offsetSeconds = offset;
  return t;
}

// `utc` in the machine's zone with the zone's rules for `year`, so that an
// instant gets the offset that was really in force then, not today's.
bool toLocal(const SYSTEMTIME& utc, WORD year, SYSTEMTIME& local) {
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  TIME_ZONE_INFORMATION rules{};
  if (GetDynamicTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID &&
      GetTimeZoneInformationForYear(year, &zone, &rules)) {
    return SystemTimeToTzSpecificLocalTime(&rules, &utc, &local);
  }
  return SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
}

}  // namespace

CivilTime localTime(std::chrono::system_clock::time_point when) {
  const SYSTEMTIME utc = utcSystemTime(when);
  SYSTEMTIME local{};
  if (!toLocal(utc, utc.wYear, local)) return fromSystemTime(utc, 0);
  // Around New Year the local year decides which year's rules apply.
  if (local.wYear != utc.wYear && !toLocal(utc, local.wYear, local)) {
    return fromSystemTime(utc, 0);
  }
  return fromSystemTime(local, static_cast<int>(secondsOf(local) - secondsOf(utc)));
}

CivilTime utcTime(std::chrono::system_clock::time_point when) {
  return fromSystemTime(utcSystemTime(when), 0);
}

// The Windows heap decommits large free ranges by itself.
void releaseFreeMemory() {}

// The heap's blocks may share pages with its own data, which MEM_RESET must not touch.
void discardPages(char*, std::size_t) {}

void preferLargePages(void*, std::size_t) {}

void setUpHeap() {}

void preferLargeHeapPages() {}

namespace {

std::function<void()>* gOnStop = nullptr;

BOOL WINAPI consoleControl(DWORD event) {
  if (!gOnStop) return FALSE;
  // The system calls this on a thread of its own.
  (*gOnStop)();
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // After a close, log-off or shut-down event the system ends the process as
  // soon as this returns; waiting here lets start-up close the database and
  // leave by itself first.
  Sleep(10'000);
  return TRUE;
}

}  // namespace

void onStopRequest(std::function<void()> onStop) {
  gOnStop = new std::function<void()>(std::move(onStop));  // lives as long as the process
  SetConsoleCtrlHandler(consoleControl, TRUE);
}

void prepareListenSocket(std::intptr_t handle) {
  // Without this, another program could bind the same port with
  // SO_REUSEADDR and take over connections meant for this one.
  BOOL on = TRUE;
  setsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&on), sizeof on);
}

namespace {

// WSAPoll's time-out for a wait until `deadline`: rounded up, so that a wait
// never ends just before its deadline and has to go round again.
int pollTimeout(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  if (deadline == steady_clock::time_point::max()) return -1;
  const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
}

std::string socketError(const char* what) {
  return std::string(what) + ": " + std::to_string(WSAGetLastError());
}

// A TCP socket that child processes (the browser launcher) do not inherit.
SOCKET newSocket() {
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

// A connected pair of loopback TCP sockets (Windows has no eventfd, and
// WSAPoll watches only sockets). The accepted end must be the socket
// connected here: another local program could connect to the short-lived
// listener first.
Status socketPair(SOCKET& receiving, SOCKET& sending) {
  receiving = sending = INVALID_SOCKET;
  SOCKET listener = newSocket();
  if (listener == INVALID_SOCKET) return errorStatus(socketError("wake socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  Status result;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      listen(listener, 1) != 0) {
    result = errorStatus(socketError("wake listen"));
  }
  if (result.ok()) {
    sending = newSocket();
    if (sending == INVALID_SOCKET ||
        connect(sending, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      result = errorStatus(socketError("wake connect"));
    }
  }
  if (result.ok()) {
    receiving = accept(listener, nullptr, nullptr);
    sockaddr_in mine{}, peer{};
    int mineLen = sizeof mine, peerLen = sizeof peer;
    if (receiving == INVALID_SOCKET ||
        getsockname(sending, reinterpret_cast<sockaddr*>(&mine), &mineLen) != 0 ||
        getpeername(receiving, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
        mine.sin_port != peer.sin_port || mine.sin_addr.s_addr != peer.sin_addr.s_addr) {
      result = errorStatus(socketError("wake accept"));
    }
  }
  closesocket(listener);
  if (!result.ok()) {
    if (receiving != INVALID_SOCKET) closesocket(receiving);
    if (sending != INVALID_SOCKET) closesocket(sending);
  }
  return result;
}

}  // namespace

Result<std::unique_ptr<Wake>> Wake::create() {
  // Winsock may not be started yet; each start is balanced in ~Wake.
  WSADATA data;
  if (const int rc = WSAStartup(MAKEWORD(2, 2), &data); rc != 0) {
    return errorStatus("WSAStartup: " + std::to_string(rc));
  }
  SOCKET receiving, sending;
  if (auto s = socketPair(receiving, sending); !s.ok()) {
    WSACleanup();
    return s;
  }
  return std::unique_ptr<Wake>(
      new Wake(static_cast<std::intptr_t>(receiving), static_cast<std::intptr_t>(sending)));
}

Wake::~Wake() {
  closesocket(static_cast<SOCKET>(waitEnd_));
  closesocket(static_cast<SOCKET>(setEnd_));
  WSACleanup();
}

void Wake::set() {
  if (set_.exchange(true, std::memory_order_acq_rel)) return;
  // The byte is never read, so the receiving end stays readable.
  const char byte = 1;
  send(static_cast<SOCKET>(setEnd_), &byte, 1, 0);
}

bool Wake::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(waitEnd_);
  p.events = POLLRDNORM;
  while (!isSet() && std::chrono::steady_clock::now() < deadline) {
    if (WSAPoll(&p, 1, pollTimeout(deadline)) < 0) break;
  }
  return isSet();
}

Ready waitSocket(std::intptr_t handle, bool forWrite,
                 std::chrono::steady_clock::time_point deadline, const Wake* wake) {
  WSAPOLLFD p[2] = {};
  p[0].fd = static_cast<SOCKET>(handle);
  p[0].events = forWrite ? POLLWRNORM : POLLRDNORM;
  ULONG count = 1;
  if (wake) {
    p[1].fd = static_cast<SOCKET>(wake->waitEnd_);
    p[1].events = POLLRDNORM;
    count = 2;
  }
  for (;;) {
    if (wake && wake->isSet()) return Ready::kWoken;
    if (std::chrono::steady_clock::now() >= deadline) return Ready::kTimeout;
    const int n = WSAPoll(p, count, pollTimeout(deadline));
    if (n < 0) return Ready::kError;
    if (n == 0 || p[0].revents == 0) continue;  // timed out, or woken
    if (p[0].revents & POLLNVAL) return Ready::kError;
    if ((p[0].revents & (POLLHUP | POLLERR)) && !(p[0].revents & (POLLRDNORM | POLLWRNORM))) {
      return Ready::kHangup;
    }
    return Ready::kReady;
  }
}

Result<NewFile> createNewFile(const std::filesystem::path& path) {
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return NewFile::kCreated;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return NewFile::kExists;
  return errorStatus("open " + narrow(path.native()) + ": " + systemText(error));
}

Status commitFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  const HANDLE h = CreateFileW(from.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return errorStatus("open " + narrow(from.native()) + ": " + systemText(GetLastError()));
  }
  const BOOL flushed = FlushFileBuffers(h);
  const DWORD flushError = GetLastError();
  CloseHandle(h);
  if (!flushed)
    return errorStatus("flush " + narrow(from.native()) + ": " + systemText(flushError));
  // Write-through: the call returns once the rename is on the disk.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return errorStatus("rename " + narrow(from.native()) + ": " + systemText(GetLastError()));
  }
  return Status();
}

// ---- JPEG through the Windows Imaging Component ----------------------------

namespace {

// Releases a COM interface on every way out.
template <typename T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p_) p_->Release();
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** put() { return &p_; }

 private:
  T* p_ = nullptr;
};

// COM is needed on whatever thread decodes; it is set up for the call only,
// unless the thread already had it.
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT hr_;
};

Status wicError(const char* step, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return errorStatus(std::string("JPEG: ") + step + " failed (" + code + ")");
}

// The offset just past the end-of-image marker, found by walking the marker
// segments and the entropy-coded data; 0 when the structure is cut off or
// broken. The system decoder fills a cut-off image with grey and ignores what
// follows its end, so this is what refuses both.
std::size_t jpegEnd(std::string_view b) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  const std::size_t n = b.size();
  if (n < 4 || at(0) != 0xFF || at(1) != 0xD8) return 0;
  std::size_t i = 2;
  while (i < n) {
    if (at(i) != 0xFF) return 0;
    while (i < n && at(i) == 0xFF) ++i;  // fill bytes before a marker
    if (i >= n) return 0;
    const unsigned char marker = at(i++);
    if (marker == 0xD9) return i;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0x00 || marker == 0xD8 || i + 2 > n) return 0;
    const std::size_t length = (static_cast<std::size_t>(at(i)) << 8) | at(i + 1);
    if (length < 2 || i + length > n) return 0;
    i += length;
    if (marker != 0xDA) continue;
    // Entropy-coded data runs to the next marker other than a stuffed zero
    // or a restart marker.
    for (;;) {
      if (i + 1 >= n) return 0;
      if (at(i) != 0xFF) {
        ++i;
      } else if (at(i + 1) == 0x00 || (at(i + 1) >= 0xD0 && at(i + 1) <= 0xD7)) {
        i += 2;
      } else if (at(i + 1) == 0xFF) {
        ++i;
      } else {
        break;
      }
    }
  }
  return 0;
}

// A JPEG decoder over `bytes` (which must outlive it), and its one frame.
struct JpegFrame {
  ComScope com;
  Com<IWICImagingFactory> factory;
  Com<IWICStream> stream;
  Com<IWICBitmapDecoder> decoder;
  Com<IWICBitmapFrameDecode> frame;
  UINT width = 0;
  UINT height = 0;

  Status open(std::string_view bytes) {
    if (!com.usable()) return errorStatus("JPEG: COM is not available");
    if (bytes.size() > 0xFFFFFFFFu) return errorStatus("JPEG: too large");
    HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IWICImagingFactory, reinterpret_cast<void**>(factory.put()));
    if (FAILED(hr)) return wicError("imaging factory", hr);
    hr = factory->CreateStream(stream.put());
    if (FAILED(hr)) return wicError("stream", hr);
    hr = stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                                      static_cast<DWORD>(bytes.size()));
    if (FAILED(hr)) return wicError("stream", hr);
    // The JPEG decoder by name, so no other image format is accepted.
    hr = factory->CreateDecoder(GUID_ContainerFormatJpeg, nullptr, decoder.put());
    if (FAILED(hr)) return wicError("decoder", hr);
    hr = decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand);
    if (FAILED(hr)) return wicError("header", hr);
    UINT frames = 0;
    hr = decoder->GetFrameCount(&frames);
    if (FAILED(hr)) return wicError("header", hr);
    if (frames != 1) return errorStatus("JPEG: not a single image");
    hr = decoder->GetFrame(0, frame.put());
    if (FAILED(hr)) return wicError("frame", hr);
    hr = frame->GetSize(&width, &height);
    if (FAILED(hr)) return wicError("size", hr);
    if (width == 0 || height == 0 || width > 65535 || height > 65535) {
      return errorStatus("JPEG: bad image size");
    }
    return Status();
  }
};

}  // namespace

Result<JpegSize> readJpegHeader(std::string_view bytes) {
  JpegFrame jpeg;
  POS_RETURN_IF_ERROR(jpeg.open(bytes));
  return JpegSize{static_cast<int>(jpeg.width), static_cast<int>(jpeg.height)};
}

Status decodeJpeg(std::string_view bytes) {
  if (jpegEnd(bytes) != bytes.size()) return errorStatus("JPEG: cut off or data after the image");
  JpegFrame jpeg;
  POS_RETURN_IF_ERROR(jpeg.open(bytes));
  Com<IWICFormatConverter> converter;
  HRESULT hr = jpeg.factory->CreateFormatConverter(converter.put());
  if (FAILED(hr)) return wicError("converter", hr);
  hr = converter->Initialize(jpeg.frame.get(), GUID_WICPixelFormat32bppBGRA,
                             WICBitmapDitherTypeNone, nullptr, 0.0, WICBitmapPaletteTypeCustom);
  if (FAILED(hr)) return wicError("converter", hr);
  // Every pixel row is decoded, a band at a time so memory stays small
  // whatever the image's size.
  constexpr UINT kBand = 16;
  const UINT stride = jpeg.width * 4;
  std::vector<BYTE> band(static_cast<std::size_t>(stride) * kBand);
  for (UINT y = 0; y < jpeg.height; y += kBand) {
    const UINT rows = std::min(kBand, jpeg.height - y);
    const WICRect rect{0, static_cast<INT>(y), static_cast<INT>(jpeg.width),
                       static_cast<INT>(rows)};
    hr = converter->CopyPixels(&rect, stride, stride * rows, band.data());
    if (FAILED(hr)) return wicError("decode", hr);
  }
  return Status();
}

// ---- SQLite: the system's own library, bound at run time --------------------

namespace {

// The library's full path, fixed once at start from the environment. Without
// a usable SystemRoot (missing, or not a full path) the system's own Windows
// folder is taken, so the library is never searched for in the program's
// folder or the current one.
std::wstring sqlitePath() {
  std::wstring root;
  const DWORD n = GetEnvironmentVariableW(L"SystemRoot", nullptr, 0);
  if (n > 0) {
    root.resize(n);
    const DWORD got = GetEnvironmentVariableW(L"SystemRoot", root.data(), n);
    root.resize(got < n ? got : 0);
  }
  const bool full = root.size() >= 3 && root[1] == L':' && (root[2] == L'\\' || root[2] == L'/');
  const bool unc = root.size() >= 3 && root[0] == L'\\' && root[1] == L'\\';
  if (!full && !unc) {
    wchar_t dir[MAX_PATH];
    const UINT got = GetSystemWindowsDirectoryW(dir, MAX_PATH);
    root = got > 0 && got < MAX_PATH ? std::wstring(dir, got) : std::wstring(L"C:\\Windows");
  }
  while (!root.empty() && (root.back() == L'\\' || root.back() == L'/')) root.pop_back();
  return root + L"\\System32\\winsqlite3.dll";
}

const std::wstring gSqlitePath = sqlitePath();

std::mutex gSqliteMu;
SqliteApi gSqliteApi{};
bool gSqliteBound = false;

// Looks up `name` and stores it in `slot`; the first missing one ends the
// binding with its name.
template <typename F>
Status bind(HMODULE library, const char* name, F& slot) {
  FARPROC p = GetProcAddress(library, name);
  if (!p) {
    return errorStatus(std::string("Failed to find ") + name + " procedure in " +
                       narrow(gSqlitePath) + ": " + systemText(GetLastError()));
  }
  slot = procedure<F>(p);
  return Status();
}

}  // namespace

Result<const SqliteApi*> sqlite() {
  std::lock_guard lock(gSqliteMu);
  if (gSqliteBound) return &gSqliteApi;
  // Loaded once and kept for the rest of the process.
  static HMODULE library = nullptr;
  if (!library) {
    library = LoadLibraryW(gSqlitePath.c_str());
    if (!library) {
      return errorStatus("Failed to load " + narrow(gSqlitePath) + ": " +
                         systemText(GetLastError()));
    }
  }
  SqliteApi api{};
  POS_RETURN_IF_ERROR(bind(library, "sqlite3_close", api.close));
  POS_RETURN_IF_ERROR(bind(library, "sqlite3_open_v2", api.open_v2));
  POS_RETURN_IF_ERROR(bind(library, "sqlite3_errmsg", api.errmsg));
  POS_RETURN_IF_ERROR(bind(library, "sqlite3_prepare_v2", api.prepare_v2));
  POS_RETURN_IF_ERROR(bind(library, "sqlite3_step", api.step));
  POS_RETURN_IF_ERROR(bind(library, "sqlite3_column_count", api.column_count));
  POS_RETURN_IF_ERROR(bind(library, "sqlite3_column_text", api.column_text));
  POS_RETURN_IF_ERROR(bind(library, "sqlite3_finalize", api.finalize));
  POS_RETURN_IF_ERROR(bind(library, "sqlite3_backup_init", api.backup_init));
  POS_RETURN_IF_ERROR(bind(library, "sqlite3_backup_step", api.backup_step));
  POS_RETURN_IF_ERROR(bind(library, "sqlite3_backup_finish", api.backup_finish));
  POS_RETURN_IF_ERROR(bind(library, "sqlite3_bind_int64", api.bind_int64));
  POS_RETURN_IF_ERROR(bind(library, "sqlite3_bind_text", api.bind_text));
  POS_RETURN_IF_ERROR(bind(library, "sqlite3_bind_null", api.bind_null));
  POS_RETURN_IF_ERROR(bind(library, "sqlite3_reset", api.reset));
  POS_RETURN_IF_ERROR(bind(library, "sqlite3_clear_bindings", api.clear_bindings));
  POS_RETURN_IF_ERROR(bind(library, "sqlite3_column_bytes", api.column_bytes));
  POS_RETURN_IF_ERROR(bind(library, "sqlite3_file_control", api.file_control));
  POS_RETURN_IF_ERROR(bind(library, "sqlite3_stmt_readonly", api.stmt_readonly));
  POS_RETURN_IF_ERROR(bind(library, "sqlite3_last_insert_rowid", api.last_insert_rowid));
  api.file_read = [](sqlite3_file* f, void* buf, int n, long long offset) {
    // A file that is not open has no methods; 1 is the library's SQLITE_ERROR.
    return f->pMethods ? f->pMethods->xRead(f, buf, n, offset) : 1;
  };
  gSqliteApi = api;
  gSqliteBound = true;
  return &gSqliteApi;
}

}  // namespace pos::platform
