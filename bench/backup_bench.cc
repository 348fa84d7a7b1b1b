// Backup benchmark: restore, export and replacement of a shop at the size
// limit of one backup document, against the limit measured in the same run.
//
//   restore:     POST /api/restore-json to the real program (transfer, strict
//                decode, validation, inserts, COMMIT; the body sent as the
//                least client sends it, never copied), against the raw limit:
//                the same body decoded into the same records plus inserts of
//                the same rows in plain SQLite in one transaction, the best
//                plain way found with settings the program could use too
//                (statements prepared once, many rows a statement, oldest
//                bill first so that rows are appended; a larger page cache
//                measured no faster).
//                Goal: at most 1.3 times the raw limit; with photos, at most
//                1.2 times the raw limit plus the photo checks the program
//                must make. Beside it, the program's CPU seconds for the
//                request. Then the program's resident memory 5 s after the
//                answer, idle. Goal: at most 32 MiB.
//   export:      GET /api/backup-json from the real program, read by the
//                least client (one socket, one string), against plain
//                SQLite reads of the same rows (one joined read in document
//                order without a sort, texts read in place) written straight
//                into the same JSON. Goal: at most 1.3 times.
//   replacement: POST /api/replace-json with the current export as expected
//                and the same shop as backup; time and the program's peak
//                resident memory during the request. Goal: peak at most 3.5
//                times the request body.
//   boundary:    a replacement whose current data encode to exactly
//                83,886,080 bytes proceeds; one byte more is refused.
//   hostile:     restore bodies at the route limit that describe far more
//                than they hold ({} by the million as bills, bills of empty
//                lines, long keys and names, deep nesting, thousands of photo
//                keys, valid-looking bills or products by the million): the
//                program's peak resident memory during the request against
//                the goal of 3.5 times the body (the ceiling measured for a
//                valid replacement), and the time to the refusal against the
//                time the same body takes to reach a server that only reads
//                it, plus 1 s; beside them, the time the program took the body
//                in (paced by its decoding), the time the JSON library
//                alone takes to read the body, and the program's CPU seconds
//                and page faults (thousands) for the request, and the
//                time to the answer of a request sent as soon as the refusal
//                arrives ("next": the program frees the refused records
//                meanwhile).
//
// Two shops: ~235,000 bills of three lines without photos (the encoding is
// exactly 83,886,080 bytes), and 500 photos of ~80 KB with bills filling the
// rest. The real program runs from a copy in the system's temporary folder
// (point TMPDIR at the disk that matters) on the fixed port 43871.
//
//   decode:      in this process, what a restore does with its body before the
//                first insert (decoding in place with the screening target,
//                then the document check), in CPU seconds, for the shop
//                without photos and each hostile body; no goal, a figure to
//                follow.
//
// Usage: backup_bench [runs] [hostile|shops|restore|export|decode [name]]   (runs
// per timed figure, default 3; the median counts; "hostile" runs only the
// hostile bodies, "shops" only the two shops, "restore" only the shops'
// restores, "export" only the two shops' exports, "decode" only the decoding
// and checking in process; "hostile" and "decode" take only the bodies whose
// names hold `name` if given)
// With BACKUP_BENCH_KEEP=<path prefix> the restored shops are kept as files;
// BACKUP_BENCH_EXE=<path> runs that executable instead of this build's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/reader.h>

#include "backup/document.h"
#include "backup/limits.h"
#include "backup/validate.h"
#include "base/json.h"
#include "base/text.h"
#include "http/address.h"
#include "shop/photos.h"
#include "storage/schema.h"
#include "support/http_client.h"
#include "support/photo_fixtures.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "table.h"

namespace {

using Clock = std::chrono::steady_clock;
using pos::Product;
using pos::Sale;
using pos::Universal;
using pos::testing::HttpClient;
using pos::testing::HttpResponse;
using pos::testing::Program;
using pos::testing::TempDir;

constexpr std::size_t kLimit = pos::kMaxDocumentBytes;
constexpr uint16_t kPort = pos::http::kOwnPort;

// The program started by this run, ended by die() as well.
pid_t g_program = -1;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "backup_bench: %s\n", what.c_str());
  if (g_program > 0) kill(g_program, SIGKILL);
  std::exit(1);
}

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// ---- The generated shop ------------------------------------------------------

std::string stamp(int64_t i, int minuteShift) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2024-%02d-%02dT%02d:%02d:%02d+07:00",
                static_cast<int>(1 + (i / 20'000) % 12), static_cast<int>(1 + (i / 700) % 28),
                static_cast<int>((i / 60) % 24), static_cast<int>((i + minuteShift) % 60),
                static_cast<int>(i % 60));
  return buf;
}

// A shop in export order (products ascending, bills newest first) whose
// encoding is exactly `target` bytes.
Universal makeShop(std::size_t target, int photos) {
  Universal u;
  u.format = "pellimar-pos";
  u.version = 1;
  u.products.emplace();
  u.sales.emplace();
  const int64_t productCount = std::max<int64_t>(2'000, photos);
  for (int64_t id = 1; id <= productCount; ++id) {
    char name[64];
    std::snprintf(name, sizeof name, "สินค้าทดสอบ %05lld", static_cast<long long>(id));
    u.products->push_back({id, name, 10 + (id * 37) % 5'000, id % 7 != 0});
  }
  if (photos > 0) {
    std::vector<std::string> pool;
    for (unsigned seed = 1; seed <= 8; ++seed) {
      pool.push_back(
          pos::testing::jpegDataUrl(pos::testing::jpegOfSize(80'000 + seed * 211, seed)));
    }
    u.version = 2;
    u.productImages.emplace();
    for (int64_t id = 1; id <= photos; ++id) {
      (*u.productImages)[std::to_string(id)] = pool[static_cast<std::size_t>(id) % pool.size()];
    }
    u.photoMode = "photo";
  }
  std::size_t size = pos::encodeJson(u).size();
  const auto& list = *u.products;
  for (int64_t i = 1;; ++i) {
    Sale s;
    s.id = i;
    s.created = stamp(i, 0);
    if (i % 10 == 0) {
      s.voided = stamp(i, 7);
      s.reason = "ลูกค้ายกเลิก";
    }
    for (int64_t k = 0; k < 3; ++k) {
      const Product& p = list[static_cast<std::size_t>((i * 7 + k) % productCount)];
      const int64_t qty = 1 + (i + k) % 5;
      s.lines.push_back({p.id, p.name, p.price, qty});
      s.total += p.price * qty;
    }
    const std::size_t add = pos::encodeJson(s).size() + (u.sales->empty() ? 0 : 1);
    // Leave room to reach the exact size through product names.
    if (size + add + 2'000 > target) break;
    size += add;
    u.sales->push_back(std::move(s));
  }
  std::reverse(u.sales->begin(), u.sales->end());
  // Lengthen product names (ASCII, at most 100 characters) to the exact size.
  std::size_t missing = target - size;
  for (auto& p : *u.products) {
    if (missing == 0) break;
    const std::size_t room = 100 - pos::codePoints(p.name);
    const std::size_t n = std::min(room, missing);
    p.name += std::string(n, 'x');
    missing -= n;
  }
  if (missing != 0 || pos::encodeJson(u).size() != target) die("cannot size the shop");
  return u;
}

std::size_t lineCount(const Universal& u) {
  std::size_t n = 0;
  for (const auto& s : *u.sales) n += s.lines.size();
  return n;
}

// ---- Raw limits --------------------------------------------------------------

void check(int rc, sqlite3* db, int want = SQLITE_OK) {
  if (rc != want) die(std::string("sqlite: ") + sqlite3_errmsg(db));
}

sqlite3* openRaw(const std::string& path) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, pos::kOpenFlags, nullptr), db);
  check(sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr), db);
  check(sqlite3_exec(db, "PRAGMA busy_timeout=5000", nullptr, nullptr, nullptr), db);
  return db;
}

void bindText(sqlite3_stmt* st, int i, const std::string& s, sqlite3* db) {
  check(sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT), db);
}

void stepReset(sqlite3_stmt* st, sqlite3* db) {
  check(sqlite3_step(st), db, SQLITE_DONE);
  sqlite3_reset(st);
}

// Rows of one table inserted as the program inserts them: full batches
// through one statement of as many rows as 999 bound values allow, the rows
// left at the end one row a statement; both prepared once.
class RawBatch {
 public:
  RawBatch(sqlite3* db, const std::string& head, int columns, std::size_t total)
      : db_(db), columns_(columns), rows_(999 / columns) {
    std::string row = "(?";
    for (int i = 1; i < columns; ++i) row += ",?";
    row += ')';
    std::string full = head + " VALUES" + row;
    for (int i = 1; i < rows_; ++i) full += "," + row;
    check(sqlite3_prepare_v2(db, full.c_str(), -1, &full_, nullptr), db);
    check(sqlite3_prepare_v2(db, (head + " VALUES" + row).c_str(), -1, &one_, nullptr), db);
    fullRows_ = total - total % static_cast<std::size_t>(rows_);
  }
  ~RawBatch() {
    sqlite3_finalize(full_);
    sqlite3_finalize(one_);
  }
  // The statement and the first parameter index for the next row's values;
  // done() once they are bound.
  sqlite3_stmt* stmt() const { return at_ < fullRows_ ? full_ : one_; }
  int first() const {
    return at_ < fullRows_ ? static_cast<int>(at_ % static_cast<std::size_t>(rows_)) * columns_ + 1
                           : 1;
  }
  void done() {
    sqlite3_stmt* st = stmt();
    ++at_;
    if (st == one_ || at_ % static_cast<std::size_t>(rows_) == 0) stepReset(st, db_);
  }

 private:
  sqlite3* db_;
  int columns_;
  int rows_;
  std::size_t fullRows_;
  std::size_t at_ = 0;
  sqlite3_stmt* full_ = nullptr;
  sqlite3_stmt* one_ = nullptr;
};

// The body decoded into records, then every row inserted with prepared
// statements in one transaction, many rows a statement, every bill before
// the first line. Returns seconds.
double rawRestore(const std::string& body, const std::string& path) {
  {
    auto db = pos::openDB(path);
    if (!db.ok() || !pos::initDB(*db).ok()) die("schema");
  }
  const auto start = Clock::now();
  Universal u;
  {
    auto target = pos::bindJson(u);
    if (!pos::decodeJson(body, *target).ok()) die("raw decode");
  }
  sqlite3* db = openRaw(path);
  check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
  sqlite3_stmt *photo, *mode;
  check(sqlite3_prepare_v2(db, "INSERT INTO product_photos(product_id,data) VALUES(?,?)", -1,
                           &photo, nullptr),
        db);
  check(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO photo_settings(id,mode) VALUES(1,?)", -1,
                           &mode, nullptr),
        db);
  {
    RawBatch prod(db, "INSERT INTO products(id,name,price,active)", 4, u.products->size());
    for (const auto& p : *u.products) {
      sqlite3_stmt* st = prod.stmt();
      const int i = prod.first();
      sqlite3_bind_int64(st, i, p.id);
      bindText(st, i + 1, p.name, db);
      sqlite3_bind_int64(st, i + 2, p.price);
      sqlite3_bind_int64(st, i + 3, p.active ? 1 : 0);
      prod.done();
    }
  }
  // Oldest bill first: rows in key order are appended to the tables and
  // their indexes (the document lists the newest bill first).
  {
    RawBatch sale(db, "INSERT INTO sales(id,created,day,total,voided,void_reason)", 6,
                  u.sales->size());
    for (auto it = u.sales->rbegin(); it != u.sales->rend(); ++it) {
      const Sale& s = *it;
      sqlite3_stmt* st = sale.stmt();
      const int i = sale.first();
      sqlite3_bind_int64(st, i, s.id);
      bindText(st, i + 1, s.created, db);
      bindText(st, i + 2, s.created.substr(0, 10), db);
      sqlite3_bind_int64(st, i + 3, s.total);
      if (s.voided.empty()) {
        sqlite3_bind_null(st, i + 4);
        sqlite3_bind_null(st, i + 5);
      } else {
        bindText(st, i + 4, s.voided, db);
        bindText(st, i + 5, s.reason, db);
      }
      sale.done();
    }
  }
  {
    RawBatch line(db, "INSERT INTO lines(sale_id,product_id,name,price,qty)", 5, lineCount(u));
    for (auto it = u.sales->rbegin(); it != u.sales->rend(); ++it) {
      for (const auto& l : it->lines) {
        sqlite3_stmt* st = line.stmt();
        const int i = line.first();
        sqlite3_bind_int64(st, i, it->id);
        sqlite3_bind_int64(st, i + 1, l.id);
        bindText(st, i + 2, l.name, db);
        sqlite3_bind_int64(st, i + 3, l.price);
        sqlite3_bind_int64(st, i + 4, l.qty);
        line.done();
      }
    }
  }
  if (u.productImages) {
    for (const auto& [key, data] : *u.productImages) {
      sqlite3_bind_int64(photo, 1, std::stoll(key));
      bindText(photo, 2, data, db);
      stepReset(photo, db);
    }
  }
  bindText(mode, 1, u.photoMode.empty() ? std::string("compact") : u.photoMode, db);
  stepReset(mode, db);
  for (auto* st : {photo, mode}) sqlite3_finalize(st);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
  return since(start);
}

// A column's text where the library holds it, valid until the next step.
std::string_view column(sqlite3_stmt* st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
           : std::string_view();
}

// Plain reads of the same rows written straight into the document's JSON.
// Returns seconds; `out` receives the encoding.
double rawExport(const std::string& path, std::string& out) {
  const auto start = Clock::now();
  sqlite3* db = openRaw(path);
  pos::JsonWriter w;
  w.beginObject();
  w.key("format"), w.value("pellimar-pos");
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT count(*) FROM product_photos", -1, &st, nullptr), db);
  sqlite3_step(st);
  const bool photos = sqlite3_column_int64(st, 0) > 0;
  sqlite3_finalize(st);
  w.key("version"), w.value(int64_t{photos ? 2 : 1});
  w.key("products"), w.beginArray();
  check(sqlite3_prepare_v2(db, "SELECT id,name,price,active FROM products ORDER BY id", -1, &st,
                           nullptr),
        db);
  while (sqlite3_step(st) == SQLITE_ROW) {
    w.beginObject();
    w.key("id"), w.value(static_cast<int64_t>(sqlite3_column_int64(st, 0)));
    w.key("name"), w.value(column(st, 1));
    w.key("price"), w.value(static_cast<int64_t>(sqlite3_column_int64(st, 2)));
    w.key("active"), w.value(sqlite3_column_int64(st, 3) == 1);
    w.endObject();
  }
  sqlite3_finalize(st);
  w.endArray();
  w.key("sales"), w.beginArray();
  // One joined read in the document's order (newest bill first, lines in
  // cart order), the bills' key read backwards: no sort.
  check(sqlite3_prepare_v2(db,
                           "SELECT s.id,s.created,s.total,coalesce(s.voided,''),"
                           "coalesce(s.void_reason,''),l.product_id,l.name,l.price,l.qty "
                           "FROM sales s LEFT JOIN lines l ON l.sale_id=s.id "
                           "ORDER BY s.id DESC,l.id",
                           -1, &st, nullptr),
        db);
  int64_t current = -1;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const int64_t id = sqlite3_column_int64(st, 0);
    if (id != current) {
      if (current != -1) w.endArray(), w.endObject();
      current = id;
      w.beginObject();
      w.key("id"), w.value(id);
      w.key("created"), w.value(column(st, 1));
      w.key("total"), w.value(static_cast<int64_t>(sqlite3_column_int64(st, 2)));
      w.key("voided"), w.value(column(st, 3));
      w.key("reason"), w.value(column(st, 4));
      w.key("lines"), w.beginArray();
    }
    w.beginObject();
    w.key("id"), w.value(static_cast<int64_t>(sqlite3_column_int64(st, 5)));
    w.key("name"), w.value(column(st, 6));
    w.key("price"), w.value(static_cast<int64_t>(sqlite3_column_int64(st, 7)));
    w.key("qty"), w.value(static_cast<int64_t>(sqlite3_column_int64(st, 8)));
    w.endObject();
  }
  if (current != -1) w.endArray(), w.endObject();
  sqlite3_finalize(st);
  w.endArray();
  if (photos) {
    // Keys in byte order of their text, as the document requires: the keys
    // are sorted, then each photo is read by its key (a sort of the photos
    // themselves would copy them all).
    w.key("productImages"), w.beginObject();
    std::vector<std::string> keys;
    check(sqlite3_prepare_v2(db, "SELECT product_id FROM product_photos", -1, &st, nullptr), db);
    while (sqlite3_step(st) == SQLITE_ROW) keys.emplace_back(column(st, 0));
    sqlite3_finalize(st);
    std::sort(keys.begin(), keys.end());
    check(sqlite3_prepare_v2(db, "SELECT data FROM product_photos WHERE product_id=?", -1, &st,
                             nullptr),
          db);
    for (const auto& key : keys) {
      sqlite3_bind_int64(st, 1, std::stoll(key));
      if (sqlite3_step(st) == SQLITE_ROW) w.key(key), w.value(column(st, 0));
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    w.endObject();
    check(sqlite3_prepare_v2(db, "SELECT mode FROM photo_settings WHERE id=1", -1, &st, nullptr),
          db);
    w.key("photoMode"),
        w.value(sqlite3_step(st) == SQLITE_ROW ? column(st, 0) : std::string_view("compact"));
    sqlite3_finalize(st);
  }
  w.endObject();
  sqlite3_close(db);
  out = w.take();
  return since(start);
}

// ---- The real program --------------------------------------------------------

const char* programPath() {
  const char* exe = std::getenv("BACKUP_BENCH_EXE");
  return exe && *exe ? exe : POS_EXE;
}

class Running {
 public:
  // With `database`, the program starts on a copy of that file.
  explicit Running(const std::string& database = "") {
    pos::testing::ProgramSetup setup;
    if (!database.empty()) {
      setup.prepare = [database](const std::filesystem::path& dir) {
        std::filesystem::copy_file(database, dir / "sats-pos.sqlite3");
      };
    }
    // Other test runs may hold the fixed port for a while; wait for it.
    for (int attempt = 0; attempt < 60 && key_.empty(); ++attempt) {
      if (attempt > 0) sleep(2);
      program_ = std::make_unique<Program>(programPath(), std::vector<std::string>{"--no-browser"},
                                           std::map<std::string, std::string>{}, setup);
      key_ = program_->waitForKey();
    }
    if (key_.empty()) die("the program did not start: " + program_->stderrText());
    const auto exe = program_->dir().path() / std::filesystem::path(programPath()).filename();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path() / "exe", ec) == exe) {
        pid_ = std::stoi(entry.path().filename().string());
      }
    }
    if (pid_ <= 0) die("cannot find the program's process");
    g_program = pid_;
  }
  ~Running() {
    program_->signal(SIGTERM);
    (void)program_->waitExit(std::chrono::seconds(20));
    g_program = -1;
  }

  std::string database() const { return program_->dir().file("sats-pos.sqlite3"); }

  HttpResponse call(const std::string& method, const std::string& target,
                    const std::string& body = "") {
    HttpClient c(kPort, 300'000);
    return c.request(method, target, {{"X-POS-Key", key_}}, body);
  }

  // GETs `target` as the least client does, so that the time is the
  // program's and the transfer's, not a general client's: one socket, the
  // answer read into one string with room for a whole document (no copy
  // as it grows), its chunk framing taken out in place at the end. Returns
  // the body without its final line feed; dies on anything but a 200
  // answer with a line feed at its end.
  std::string fetch(const std::string& target) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:43871\r\n" +
                                "X-POS-Key: " + key_ + "\r\nConnection: close\r\n\r\n";
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      die("write");
    }
    std::string in;
    std::size_t got = 0;
    for (std::size_t room = 96u << 20;; room *= 2) {
      in.resize(room);
      ssize_t n = 0;
      while (got < in.size() && (n = read(fd, in.data() + got, in.size() - got)) > 0) {
        got += static_cast<std::size_t>(n);
      }
      if (n < 0) die("read");
      if (got < in.size()) break;
    }
    close(fd);
    in.resize(got);
    const std::size_t head = in.find("\r\n\r\n");
    if (head == std::string::npos || in.rfind("HTTP/1.1 200 ", 0) != 0) {
      die("unexpected answer: " + in.substr(0, 200));
    }
    const bool chunked = in.substr(0, head).find("Transfer-Encoding: chunked") != std::string::npos;
    std::size_t to = 0;
    std::size_t at = head + 4;
    if (!chunked) {
      to = in.size() - at;
      std::memmove(in.data(), in.data() + at, to);
    }
    while (chunked) {
      const std::size_t line = in.find("\r\n", at);
      if (line == std::string::npos) die("chunk framing");
      const std::size_t size = std::stoul(in.substr(at, line - at), nullptr, 16);
      if (size == 0) break;
      if (line + 2 + size + 2 > in.size()) die("chunk cut short");
      std::memmove(in.data() + to, in.data() + line + 2, size);
      to += size;
      at = line + 2 + size + 2;
    }
    in.resize(to);
    if (in.empty() || in.back() != '\n') die("unexpected body: " + in.substr(0, 200));
    in.pop_back();
    return in;
  }

  // POSTs `body` and returns the answer with the seconds until the whole
  // body was handed to the connection and until the answer had arrived.
  HttpResponse post(const std::string& target, const std::string& body, double& sent,
                    double& answered) {
    HttpClient c(kPort, 300'000);
    const auto start = Clock::now();
    c.sendRaw("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:43871\r\nX-POS-Key: " + key_ +
              "\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n");
    c.sendRaw(body);
    sent = since(start);
    HttpResponse r = c.readResponse();
    answered = since(start);
    return r;
  }

  // CPU seconds the program has used so far, its own and the system's on
  // its behalf: utime and stime, in clock ticks.
  double cpuSeconds() const {
    const std::vector<std::string> f = statFields();
    return (std::stod(f.at(11)) + std::stod(f.at(12))) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  // Page faults the program has taken so far, minor and major.
  long pageFaults() const {
    const std::vector<std::string> f = statFields();
    return std::stol(f.at(7)) + std::stol(f.at(9));
  }

  // Resident memory in KiB: the peak since the last reset, and now.
  long peakKiB() const { return status("VmHWM:"); }
  long rssKiB() const { return status("VmRSS:"); }
  void resetPeak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }

 private:
  // The fields of /proc/<pid>/stat after the name, which ends at the last ')'.
  std::vector<std::string> statFields() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream words(text.substr(text.rfind(')') + 2));
    return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
  }
  long status(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string word;
    while (in >> word) {
      if (word == field) {
        long v = 0;
        in >> v;
        return v;
      }
    }
    return -1;
  }
  std::unique_ptr<Program> program_;
  std::string key_;
  int pid_ = -1;
};

std::string withoutLineFeed(const HttpResponse& r) {
  if (r.status != 200 || r.body.empty() || r.body.back() != '\n') {
    die("unexpected answer " + std::to_string(r.status) + ": " + r.body.substr(0, 200));
  }
  return r.body.substr(0, r.body.size() - 1);
}

std::string replaceBody(const std::string& expected, const std::string& backup) {
  std::string b = R"({"confirmation":"REPLACE","expected":)";
  b.reserve(b.size() + expected.size() + backup.size() + 16);
  b += expected;
  b += R"(,"backup":)";
  b += backup;
  b += '}';
  return b;
}

void sql(const std::string& path, const std::string& text) {
  sqlite3* db = openRaw(path);
  check(sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
}

// The export of the shop `program` holds (restored from `body`) against the
// raw export, `runs` times each in turns; returns the program's export.
std::string benchExport(Running& program, const std::string& body, int runs,
                        const std::string& shopName) {
  std::vector<double> rawE, apiE;
  std::string exported, rawText;
  for (int i = 0; i < runs; ++i) {
    rawE.push_back(rawExport(program.database(), rawText));
    const auto start = Clock::now();
    exported = program.fetch("/api/backup-json");
    apiE.push_back(since(start));
  }
  if (exported != body) die("the export differs from the restored document");
  if (rawText != body) die("the raw export differs from the restored document");
  std::printf("export       api %.2f s   raw %.2f s   ratio %.2f (goal <= 1.3)\n", median(apiE),
              median(rawE), median(apiE) / median(rawE));
  pos::bench::tableRow("export, " + shopName, pos::bench::format("%.2f s", median(apiE)),
                       pos::bench::format("%.2f s", median(rawE)), median(apiE) / median(rawE),
                       "<= 1.3", median(apiE) / median(rawE) <= 1.3);
  return exported;
}

// The export alone: the shop written into a file as the raw restore writes
// it, the program started on it, then exported.
void runExport(const char* title, const Universal& shop, int runs) {
  const std::string body = pos::encodeJson(shop);
  std::printf("\n== %s: document %zu bytes (%.2f MiB)\n", title, body.size(), mib(body.size()));
  TempDir scratch;
  const std::string file = scratch.file("shop.sqlite3");
  (void)rawRestore(body, file);
  Running program(file);
  (void)benchExport(program, body, runs, title);
}

void runShop(const char* title, const Universal& shop, int runs, bool boundary, bool restoreOnly) {
  const std::string body = pos::encodeJson(shop);
  std::printf(
      "\n== %s: %zu products, %zu bills, %zu lines, %zu photos; document %zu bytes "
      "(%.2f MiB)\n",
      title, shop.products->size(), shop.sales->size(), lineCount(shop),
      shop.productImages ? shop.productImages->size() : 0, body.size(), mib(body.size()));
  TempDir scratch;

  // Restore.
  std::vector<double> raw, api, apiCpu;
  long restorePeak = 0;
  for (int i = 0; i < runs; ++i) {
    raw.push_back(rawRestore(body, scratch.file("raw" + std::to_string(i) + ".sqlite3")));
    Running program;
    // Sent as the least client sends it (post()), so that no copy of the
    // body made on the client's side is counted as the program's time.
    double sent = 0, answered = 0;
    const double cpuBefore = program.cpuSeconds();
    auto r = program.post("/api/restore-json", body, sent, answered);
    api.push_back(answered);
    apiCpu.push_back(program.cpuSeconds() - cpuBefore);
    if (r.status != 200) die("restore: " + r.body);
    restorePeak = std::max(restorePeak, program.peakKiB());
  }
  std::printf(
      "restore      api %.2f s   raw %.2f s   ratio %.2f   peak RSS %.0f MiB   program CPU %.2f "
      "s\n",
      median(api), median(raw), median(api) / median(raw),
      static_cast<double>(restorePeak) / 1024.0, median(apiCpu));
  const std::string shopName = title;
  if (shop.productImages && !shop.productImages->empty()) {
    // The photo rule is part of the work: every photo is checked when the
    // document is validated and again when it is stored.
    const auto start = Clock::now();
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& [key, data] : *shop.productImages) {
        if (!pos::validateImage(data).ok()) die("photo " + key);
      }
    }
    const double checks = since(start);
    const double ratio = median(api) / (median(raw) + checks);
    std::printf("restore      the photo checks alone %.2f s; ratio to raw plus them %.2f\n", checks,
                ratio);
    pos::bench::tableRow("restore, " + shopName + " (limit: raw + photo checks)",
                         pos::bench::format("%.2f s", median(api)),
                         pos::bench::format("%.2f s", median(raw) + checks), ratio, "<= 1.2",
                         ratio <= 1.2);
  } else {
    const double ratio = median(api) / median(raw);
    pos::bench::tableRow("restore, " + shopName, pos::bench::format("%.2f s", median(api)),
                         pos::bench::format("%.2f s", median(raw)), ratio, "<= 1.3", ratio <= 1.3);
  }

  if (restoreOnly) return;

  Running program;
  if (program.call("POST", "/api/restore-json", body).status != 200) die("restore");
  {
    // What the program holds once the restore is over and it stands idle.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double after = static_cast<double>(program.rssKiB()) / 1024.0;
    std::printf("restore      resident memory 5 s after the answer %.0f MiB (goal <= 32)\n", after);
    pos::bench::tableRow("resident memory 5 s after a restore, " + shopName,
                         pos::bench::format("%.0f MiB", after), "", 0, "<= 32 MiB", after <= 32.0);
  }
  if (const char* keep = std::getenv("BACKUP_BENCH_KEEP")) {
    // A copy of the restored shop, for profiling outside this program.
    std::filesystem::copy_file(program.database(), std::string(keep) + "-" + title + ".sqlite3",
                               std::filesystem::copy_options::overwrite_existing);
  }

  const std::string exported = benchExport(program, body, runs, shopName);

  // Replacement with the same shop as expected and as backup.
  std::vector<double> rep;
  long peak = 0;
  std::size_t requestBytes = 0;
  for (int i = 0; i < runs; ++i) {
    const std::string request = replaceBody(exported, body);
    requestBytes = request.size();
    program.resetPeak();
    const long before = program.rssKiB();
    const auto start = Clock::now();
    auto r = program.call("POST", "/api/replace-json", request);
    rep.push_back(since(start));
    if (r.status != 200) die("replace: " + r.body);
    const long p = program.peakKiB();
    if (i == 0) {
      std::printf("replacement  RSS before %.0f MiB\n", static_cast<double>(before) / 1024.0);
    }
    peak = std::max(peak, p);
  }
  const double peakBytes = static_cast<double>(peak) * 1024.0;
  std::printf(
      "replacement  %.2f s   body %.1f MiB   peak RSS %.0f MiB = %.2f x body (goal <= 3.5)\n",
      median(rep), mib(requestBytes), peakBytes / 1048576.0,
      peakBytes / static_cast<double>(requestBytes));
  pos::bench::tableRow("replacement peak memory, " + shopName,
                       pos::bench::format("%.0f MiB", peakBytes / 1048576.0),
                       pos::bench::format("body %.0f MiB", mib(requestBytes)),
                       peakBytes / static_cast<double>(requestBytes), "<= 3.5",
                       peakBytes / static_cast<double>(requestBytes) <= 3.5);
  if (withoutLineFeed(program.call("GET", "/api/backup-json")) != body) {
    die("the shop differs after the replacement");
  }

  if (!boundary) return;
  // The shop now encodes to exactly the limit. One character more in a
  // product name that has room makes it one byte too large.
  Universal small;
  small.format = "pellimar-pos";
  small.version = 1;
  small.products = std::vector<Product>{};
  small.sales = std::vector<Sale>{};
  const std::string id = std::to_string(shop.products->back().id);
  sql(program.database(), "UPDATE products SET name=name||'y' WHERE id=" + id);
  std::string current = withoutLineFeed(program.call("GET", "/api/backup-json"));
  auto over =
      program.call("POST", "/api/replace-json", replaceBody(current, pos::encodeJson(small)));
  std::printf("boundary     %zu bytes: %d %s\n", current.size(), over.status, over.body.c_str());
  sql(program.database(), "UPDATE products SET name=substr(name,1,length(name)-1) WHERE id=" + id);
  current = withoutLineFeed(program.call("GET", "/api/backup-json"));
  auto at = program.call("POST", "/api/replace-json", replaceBody(current, pos::encodeJson(small)));
  std::printf("boundary     %zu bytes: %d %s", current.size(), at.status, at.body.c_str());
  auto point = program.call("GET", "/api/recovery");
  std::printf("recovery     %zu bytes answered, holds the limit-size shop: %s\n", point.body.size(),
              point.body.find(body) != std::string::npos ? "yes" : "no");
}

// ---- Hostile bodies ----------------------------------------------------------

// `head` + as many `item`s, comma separated, as fit the limit with `tail`.
std::string filled(const std::string& head, const std::function<std::string(int64_t)>& item,
                   const std::string& tail) {
  std::string out = head;
  out.reserve(kLimit);
  for (int64_t i = 1;; ++i) {
    const std::string next = (i > 1 ? "," : "") + item(i);
    if (out.size() + next.size() + tail.size() > kLimit) break;
    out += next;
  }
  return out + tail;
}

std::string repeated(const std::string& head, char c, const std::string& tail) {
  return head + std::string(kLimit - head.size() - tail.size(), c) + tail;
}

// Seconds for the JSON library alone to read `body` with events that do
// nothing: the floor under any decoding of it.
double libraryAlone(const std::string& body) {
  // The decoder's own settings, in place on a copy made before the clock starts.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag |
                              rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseInsituFlag;
  std::string copy = body;
  rapidjson::InsituStringStream stream(copy.data());
  rapidjson::BaseReaderHandler<> nothing;
  rapidjson::Reader reader;
  const auto start = Clock::now();
  (void)reader.Parse<kFlags>(stream, nothing);
  return since(start);
}

// Seconds to hand `body`, as the restore request sends it, to a server that
// reads it into a reused buffer and throws it away, and to have its answer:
// the least any server that reads the whole body can take. (The program's
// own "sent" time is no floor once it decodes as the body arrives: its
// reading is paced by the decoding.)
double plainTransfer(const std::string& body) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "backup_bench: no socket for the plain transfer\n");
    std::exit(1);
  }
  const std::string head =
      "POST /api/restore-json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  std::thread reader([&] {
    const int c = accept(listener, nullptr, nullptr);
    std::vector<char> buffer(1 << 16);
    std::size_t left = head.size() + body.size();
    while (left > 0) {
      const ssize_t n = recv(c, buffer.data(), std::min(buffer.size(), left), 0);
      if (n <= 0) break;
      left -= static_cast<std::size_t>(n);
    }
    const std::string_view ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    (void)send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
    close(c);
  });
  HttpClient client(ntohs(address.sin_port), 300'000);
  const auto start = Clock::now();
  client.sendRaw(head);
  client.sendRaw(body);
  (void)client.readResponse();
  const double seconds = since(start);
  reader.join();
  close(listener);
  return seconds;
}

struct Shape {
  const char* name;
  std::string body;
};

// Restore bodies at the route limit that describe far more than they hold.
std::vector<Shape> hostileShapes() {
  const std::string v1 = R"({"format":"pellimar-pos","version":1,)";
  const std::string bill =
      R"("created":"2025-03-01T10:00:00Z","total":1,"lines":[{"id":1,"name":"a","price":1,"qty":1}]})";
  const std::string emptyLines = "{\"lines\":[" + [] {
    std::string s = "{}";
    for (int i = 1; i < 2000; ++i) s += ",{}";
    return s;
  }() + "]}";
  return {
      {"{} as bills", filled(
                          v1 + R"("products":[],"sales":[)", [](int64_t) { return "{}"; }, "]}")},
      {"bills without lines",
       filled(
           v1 + R"("products":[],"sales":[)", [](int64_t) { return R"({"lines":[]})"; }, "]}")},
      {"bills of 2,000 {} lines",
       filled(
           v1 + R"("products":[],"sales":[)",
           [&](int64_t) -> const std::string& { return emptyLines; }, "]}")},
      {"valid-looking bills, last total wrong",
       filled(
           v1 + R"("products":[{"id":1,"name":"a","price":1,"active":true}],"sales":[)",
           [&](int64_t i) { return "{\"id\":" + std::to_string(i) + "," + bill; },
           R"(,{"id":0,"created":"2025-03-01T10:00:00Z","total":2,"lines":[]}]})")},
      {"valid-looking products, one bad bill",
       filled(
           v1 + R"("sales":[{}],"products":[)",
           [](int64_t i) { return R"({"id":)" + std::to_string(i) + R"(,"name":"a","price":1})"; },
           "]}")},
      {"a long key", repeated(v1 + R"("sales":[{")", 'k', R"(":1}]})")},
      {"a long product name",
       repeated(v1 + R"("sales":[],"products":[{"id":1,"name":")", 'a', R"(","price":1}]})")},
      {"deep nesting", repeated(v1 + R"("sales":[{"lines":)", '[', "")},
      {"photo keys by the thousand",
       filled(
           R"({"format":"pellimar-pos","version":2,"photoMode":"compact","products":[],"sales":[],"productImages":{)",
           [](int64_t i) { return "\"" + std::to_string(i) + "\":\"x\""; }, "}}")},
  };
}

// `only`, when not empty, picks the bodies whose names hold it.
void runHostile(int runs, const std::string& only) {
  std::vector<Shape> shapes = hostileShapes();
  std::erase_if(shapes, [&only](const Shape& s) {
    return !only.empty() && std::string_view(s.name).find(only) == std::string_view::npos;
  });
  std::printf(
      "\n== hostile restore bodies of up to %zu bytes (%.0f MiB); goals: peak <= 3.5 x body, "
      "refused <= plain transfer + 1 s\n",
      kLimit, mib(kLimit));
  std::printf("%-40s %9s %9s %6s   %7s %7s %7s %7s %8s %6s %7s %6s   %s\n", "body", "peak MiB",
              "limit", "ratio", "refused", "sent", "xfer+1", "ratio", "library", "CPU", "kfaults",
              "next", "answer");
  double worstPeak = 0;
  for (const auto& shape : shapes) {
    std::vector<double> answeredRuns, sentRuns, limitRuns, cpuRuns, faultRuns, nextRuns;
    long peak = 0;
    std::string answer;
    for (int i = 0; i < runs; ++i) {
      Running program;
      program.resetPeak();
      double sent = 0, answered = 0;
      const double cpuBefore = program.cpuSeconds();
      const long faultsBefore = program.pageFaults();
      const auto r = program.post("/api/restore-json", shape.body, sent, answered);
      cpuRuns.push_back(program.cpuSeconds() - cpuBefore);
      faultRuns.push_back(static_cast<double>(program.pageFaults() - faultsBefore) / 1000.0);
      // A request sent as soon as the refusal arrives, while the program
      // still frees what the body held.
      const auto nextStart = Clock::now();
      (void)program.call("GET", "/api/products");
      nextRuns.push_back(since(nextStart));
      peak = std::max(peak, program.peakKiB());
      answeredRuns.push_back(answered);
      sentRuns.push_back(sent);
      limitRuns.push_back(plainTransfer(shape.body) + 1.0);
      answer = std::to_string(r.status) + " " + r.body.substr(0, 60);
      while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    }
    const double peakBytes = static_cast<double>(peak) * 1024.0;
    const double limit = 3.5 * static_cast<double>(shape.body.size());
    std::printf("%-40s %9.0f %9.0f %6.2f   %7.2f %7.2f %7.2f %7.2f %8.2f %6.2f %7.1f %6.3f   %s\n",
                shape.name, peakBytes / 1048576.0, limit / 1048576.0, peakBytes / limit,
                median(answeredRuns), median(sentRuns), median(limitRuns),
                median(answeredRuns) / median(limitRuns), libraryAlone(shape.body), median(cpuRuns),
                median(faultRuns), median(nextRuns), answer.c_str());
    std::fflush(stdout);
    const double ratio = median(answeredRuns) / median(limitRuns);
    pos::bench::tableRow(std::string("hostile refusal: ") + shape.name,
                         pos::bench::format("%.2f s", median(answeredRuns)),
                         pos::bench::format("xfer+1 %.2f s", median(limitRuns)), ratio, "<= 1.0",
                         ratio <= 1.0);
    worstPeak = std::max(worstPeak, peakBytes / static_cast<double>(shape.body.size()));
  }
  pos::bench::tableRow("hostile bodies: worst peak memory",
                       pos::bench::format("%.2f x body", worstPeak), "", 0, "<= 3.5 x body",
                       worstPeak <= 3.5);
}

// ---- Decoding and checking alone ----------------------------------------------

// CPU seconds of this process so far.
double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What a restore does with its body before the first insert, in this
// process: the body decoded in place with the screening target, then the
// document checked. Prints CPU seconds (median of `runs`) and the answer.
void decodeAndCheck(const char* name, const std::string& body, int runs) {
  std::vector<double> cpu;
  std::string answer;
  for (int i = 0; i < runs; ++i) {
    std::string copy = body;
    // The records are freed after the clock stops, as the program frees
    // them after its answer.
    Universal u;
    const double start = cpuSeconds();
    auto target = pos::bindBackup(u);
    pos::Status s = pos::decodeJsonDetailed(copy, *target, [](std::size_t) {}).status;
    target.reset();
    if (s.ok()) s = pos::validateUniversal(u);
    cpu.push_back(cpuSeconds() - start);
    answer = s.ok() ? "ok" : s.message();
  }
  std::printf("%-40s %8.2f   %s\n", name, median(cpu), answer.c_str());
  std::fflush(stdout);
}

// `only`, when not empty, picks the bodies whose names hold it.
void runDecode(int runs, const std::string& only) {
  std::printf("\n== decode and check in process (CPU s, median of %d)\n", runs);
  const auto picked = [&only](const std::string& name) {
    return only.empty() || name.find(only) != std::string::npos;
  };
  if (picked("shop, no photos")) {
    decodeAndCheck("shop, no photos", pos::encodeJson(makeShop(kLimit, 0)), runs);
  }
  for (const auto& shape : hostileShapes()) {
    if (picked(shape.name)) decodeAndCheck(shape.name, shape.body, runs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string only = argc > 2 ? argv[2] : "";
  if (only == "hostile") {
    runHostile(runs, argc > 3 ? argv[3] : "");
    return 0;
  }
  if (only == "decode") {
    runDecode(runs, argc > 3 ? argv[3] : "");
    return 0;
  }
  if (only == "export") {
    runExport("no photos", makeShop(kLimit, 0), runs);
    runExport("500 photos", makeShop(kLimit - 1'000'000, 500), runs);
    return 0;
  }
  {
    const Universal shop = makeShop(kLimit, 0);
    runShop("no photos", shop, runs, true, only == "restore");
  }
  {
    const Universal shop = makeShop(kLimit - 1'000'000, 500);
    runShop("500 photos", shop, runs, false, only == "restore");
  }
  if (only != "shops" && only != "restore") runHostile(runs, "");
  return 0;
}
