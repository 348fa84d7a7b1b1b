// Shop benchmark: prints each figure beside the limit measured in the same
// run on the same machine, and the ratio between them.
//
//   checkout: bills per second through POST /api/sale on one keep-alive
//             connection, against the same transaction (BEGIN IMMEDIATE, three
//             product reads, one bill of three lines, COMMIT) in plain SQLite
//             with the same settings (foreign keys on, default journal,
//             synchronous FULL). Goal: at least 0.95 of the plain rate.
//             Beside it, the least any server can add to the transaction: a
//             bare loopback exchange of the same request and answer bytes,
//             driven by the same client; the API against the plain
//             transaction plus that exchange leaves what the program does
//             per request beyond the wire. Goal: at least 0.95 of that rate.
//             And the least any server can do around the transaction itself:
//             the bare server running the plain transaction between reading
//             each request and answering it. That exchange straddles the
//             commit's sync as the API's does, so it pays what no server
//             avoids and a bare exchange alone does not show: a network path
//             gone cold while the thread slept (in CPU time, several times a
//             warm exchange's). Goal: at least 0.95 of that rate too.
//             And the CPU time of each per bill (of the whole process: the
//             server's thread and the client), which load disturbs least.
//   report:   GET /api/report for a range of 10,000 bills of three lines, wall
//             time, against a plain read of the same joined rows plus the
//             same encoding (thread CPU time). Goal: at most 1.3 times.
//             Beside it, App::report plus the encoding without HTTP.
//
// Usage: shop_bench [bills [kind]]   (the database files go to the system's
// temporary folder; point TMPDIR at the disk that matters). With a kind
// (api, direct, plain, wire or served) only that kind of checkout runs, bill
// after bill, and nothing else is timed: a run to profile one of them alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bare_server.h"
#include "shop/app.h"
#include "storage/schema.h"
#include "support/test_server.h"
#include "table.h"

namespace {

using Clock = std::chrono::steady_clock;
using pos::testing::TestServer;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// CPU time of the calling thread: the report is measured on this thread alone,
// which keeps its figures steady when other processes load the machine.
double threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double processCpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "shop_bench: %s\n", what.c_str());
  std::exit(1);
}

void check(int rc, sqlite3* db, int want = SQLITE_OK) {
  if (rc != want) die(std::string("sqlite: ") + sqlite3_errmsg(db));
}

// The plain limits open their files as openDB does.
static_assert(pos::kOpenFlags ==
              (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX));

const char* const kNames[] = {"ชาเย็น", "กาแฟดำ", "ขนมปัง"};
const int64_t kPrices[] = {4500, 6000, 2500};

void seedProducts(pos::App& app) {
  for (int i = 0; i < 3; ++i) {
    if (!app.save(0, kNames[i], kPrices[i], true).ok()) die("seeding products");
  }
}

// The same transaction as checkout, with statements prepared once.
class RawCheckout {
 public:
  explicit RawCheckout(const std::string& path) {
    {
      auto db = pos::openDB(path);
      if (!db.ok() || !pos::initDB(*db).ok()) die("creating " + path);
      pos::App app(*db);
      seedProducts(app);
    }
    check(sqlite3_open_v2(path.c_str(), &db_, pos::kOpenFlags, nullptr), db_);
    for (const char* setting : pos::kConnectionSettings) exec(setting);
    exec("PRAGMA foreign_keys=ON");
    exec("PRAGMA busy_timeout=5000");
    begin_ = prepare("BEGIN IMMEDIATE");
    product_ = prepare("SELECT name,price,active FROM products WHERE id=?");
    sale_ = prepare("INSERT INTO sales(created,day,total) VALUES(?,?,?)");
    line_ = prepare("INSERT INTO lines(sale_id,product_id,name,price,qty) VALUES(?,?,?,?,?)");
    commit_ = prepare("COMMIT");
  }
  ~RawCheckout() {
    for (auto* s : {begin_, product_, sale_, line_, commit_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  void bill() {
    step(begin_);
    int64_t total = 0;
    for (int i = 0; i < 3; ++i) {
      sqlite3_bind_int64(product_, 1, i + 1);
      check(sqlite3_step(product_), db_, SQLITE_ROW);
      total += sqlite3_column_int64(product_, 1) * (i + 1);
      sqlite3_reset(product_);
    }
    sqlite3_bind_text(sale_, 1, "2025-03-01T14:05:09+07:00", -1, SQLITE_STATIC);
    sqlite3_bind_text(sale_, 2, "2025-03-01", -1, SQLITE_STATIC);
    sqlite3_bind_int64(sale_, 3, total);
    step(sale_);
    const int64_t id = sqlite3_last_insert_rowid(db_);
    for (int i = 0; i < 3; ++i) {
      sqlite3_bind_int64(line_, 1, id);
      sqlite3_bind_int64(line_, 2, i + 1);
      sqlite3_bind_text(line_, 3, kNames[i], -1, SQLITE_STATIC);
      sqlite3_bind_int64(line_, 4, kPrices[i]);
      sqlite3_bind_int64(line_, 5, i + 1);
      step(line_);
    }
    step(commit_);
  }

 private:
  void exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), db_); }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db_, sql, -1, &s, nullptr), db_);
    return s;
  }
  void step(sqlite3_stmt* s) {
    check(sqlite3_step(s), db_, SQLITE_DONE);
    sqlite3_reset(s);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt *begin_, *product_, *sale_, *line_, *commit_;
};

std::string cartBody() {
  std::string body = "[";
  for (int i = 0; i < 3; ++i) {
    if (i) body += ',';
    body += "{\"id\":" + std::to_string(i + 1) + ",\"name\":\"" + kNames[i] +
            "\",\"price\":" + std::to_string(kPrices[i]) + ",\"qty\":" + std::to_string(i + 1) +
            "}";
  }
  return body + "]";
}

// The answer's bytes as they came: the status line, the fields in their
// order and the body.
std::string answerBytes(const pos::testing::HttpResponse& r) {
  std::string bytes = "HTTP/1.1 " + std::to_string(r.status) + " OK\r\n";
  for (const auto& [name, value] : r.headers)
    bytes.append(name).append(": ").append(value).append("\r\n");
  return bytes + "\r\n" + r.body;
}

void benchCheckout(int bills, const std::string& only) {
  TestServer srv(pos::http::LifecycleDurations{.start = std::chrono::hours(1)});
  {
    std::lock_guard lock(srv.apiMutex());
    seedProducts(srv.app());
  }
  pos::testing::TempDir rawDir;
  RawCheckout raw(rawDir.file("raw.sqlite3"));
  pos::testing::HttpClient client(srv.port());
  const pos::testing::Headers headers{{"X-POS-Key", srv.key()}};
  const std::string body = cartBody();

  const std::vector<pos::Line> cart = {
      {1, kNames[0], kPrices[0], 1}, {2, kNames[1], kPrices[1], 2}, {3, kNames[2], kPrices[2], 3}};
  pos::testing::HttpResponse last;
  auto api = [&] {
    last = client.request("POST", "/api/sale", headers, body);
    if (last.status != 200)
      die("checkout answered " + std::to_string(last.status) + " " + last.body);
  };
  auto direct = [&] {
    std::lock_guard lock(srv.apiMutex());
    auto r = srv.app().checkout(cart);
    if (!r.ok()) die(r.message());
  };
  auto plain = [&] { raw.bill(); };

  for (int i = 0; i < 10; ++i) api(), direct(), plain();  // warm-up
  // The bare exchange answers with the program's own answer, byte for byte.
  pos::bench::BareServer bare(answerBytes(last));
  pos::testing::HttpClient bareClient(bare.port());
  auto wire = [&, want = last.body] {
    auto r = bareClient.request("POST", "/api/sale", headers, body);
    if (r.status != 200 || r.body != want) die("the bare exchange answered " + r.body);
  };
  for (int i = 0; i < 10; ++i) wire();
  // The plain transaction behind the bare server: its thread and the client
  // take turns with the raw connection, never at once.
  pos::bench::BareServer served(answerBytes(last), [&raw] { raw.bill(); });
  pos::testing::HttpClient servedClient(served.port());
  auto plainServed = [&, want = last.body] {
    auto r = servedClient.request("POST", "/api/sale", headers, body);
    if (r.status != 200 || r.body != want) die("the served transaction answered " + r.body);
  };
  for (int i = 0; i < 10; ++i) plainServed();

  // The kinds take turns bill by bill, in rotating order, so that the disk's
  // changing speed (the commit's sync dominates) and the machine's changing
  // load hit all of them alike.
  struct Kind {
    std::function<void()> step;
    double wall = 0;
    double cpu = 0;
  };
  Kind kinds[] = {{api}, {direct}, {plain}, {wire}, {plainServed}};
  constexpr std::size_t kKinds = std::size(kinds);
  if (!only.empty()) {
    const char* const names[] = {"api", "direct", "plain", "wire", "served"};
    const auto named = std::find(std::begin(names), std::end(names), only);
    if (named == std::end(names)) die("no kind of checkout is called " + only);
    Kind& kind = kinds[named - std::begin(names)];
    const double c0 = processCpu();
    const auto t0 = Clock::now();
    for (int i = 0; i < bills; ++i) kind.step();
    std::printf("checkout %s alone (%d bills): %.1f us per bill, CPU %.1f us per bill\n",
                only.c_str(), bills, seconds(t0, Clock::now()) / bills * 1e6,
                (processCpu() - c0) / bills * 1e6);
    return;
  }
  for (int i = 0; i < bills; ++i) {
    for (std::size_t k = 0; k < kKinds; ++k) {
      Kind& kind = kinds[(k + static_cast<std::size_t>(i)) % kKinds];
      const double c0 = processCpu();
      const auto t0 = Clock::now();
      kind.step();
      kind.wall += seconds(t0, Clock::now());
      kind.cpu += processCpu() - c0;
    }
  }
  const Kind &a = kinds[0], &d = kinds[1], &p = kinds[2], &w = kinds[3], &s = kinds[4];
  const double floor = p.wall + w.wall;
  std::printf(
      "checkout (%d bills each): API %.0f bills/s, plain SQLite %.0f bills/s, ratio %.3f "
      "(goal >= 0.95); App::checkout without HTTP %.0f bills/s\n",
      bills, bills / a.wall, bills / p.wall, p.wall / a.wall, bills / d.wall);
  std::printf(
      "checkout per bill: API %.1f us; plain SQLite %.1f us + bare loopback exchange %.1f us = "
      "%.1f us, ratio %.3f (goal >= 0.95)\n",
      a.wall / bills * 1e6, p.wall / bills * 1e6, w.wall / bills * 1e6, floor / bills * 1e6,
      floor / a.wall);
  std::printf(
      "checkout CPU per bill (server and client): API %.1f us, App::checkout %.1f us, plain "
      "SQLite %.1f us, bare loopback exchange %.1f us; API beyond plain + exchange %.1f us\n",
      a.cpu / bills * 1e6, d.cpu / bills * 1e6, p.cpu / bills * 1e6, w.cpu / bills * 1e6,
      (a.cpu - p.cpu - w.cpu) / bills * 1e6);
  std::printf(
      "checkout behind a server: API %.1f us, plain SQLite behind the bare server %.1f us per "
      "bill, ratio %.3f (goal >= 0.95); CPU per bill %.1f us against %.1f us, API beyond it "
      "%.1f us\n",
      a.wall / bills * 1e6, s.wall / bills * 1e6, s.wall / a.wall, a.cpu / bills * 1e6,
      s.cpu / bills * 1e6, (a.cpu - s.cpu) / bills * 1e6);
  pos::bench::tableRow("checkout through the API, one connection",
                       pos::bench::format("%.0f bills/s", bills / a.wall),
                       pos::bench::format("%.0f bills/s", bills / p.wall), p.wall / a.wall,
                       ">= 0.95", p.wall / a.wall >= 0.95);
  pos::bench::tableRow("checkout through the API vs plain SQLite + bare loopback exchange",
                       pos::bench::format("%.0f bills/s", bills / a.wall),
                       pos::bench::format("%.0f bills/s", bills / floor), floor / a.wall, ">= 0.95",
                       floor / a.wall >= 0.95);
  pos::bench::tableRow("checkout through the API vs plain SQLite behind a bare server",
                       pos::bench::format("%.0f bills/s", bills / a.wall),
                       pos::bench::format("%.0f bills/s", bills / s.wall), s.wall / a.wall,
                       ">= 0.95", s.wall / a.wall >= 0.95);
}

// 10,000 bills of three lines over a month, written in one transaction.
void fillSales(const std::string& path) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, pos::kOpenFlags, nullptr), db);
  auto exec = [&](const std::string& sql) {
    check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db);
  };
  exec("BEGIN");
  sqlite3_stmt *sale = nullptr, *line = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO sales(created,day,total) VALUES(?,?,?)", -1, &sale,
                           nullptr),
        db);
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO lines(sale_id,product_id,name,price,qty) VALUES(?,?,?,?,?)",
                           -1, &line, nullptr),
        db);
  for (int b = 0; b < 10'000; ++b) {
    char day[16], created[40];
    std::snprintf(day, sizeof day, "2025-03-%02d", 1 + b % 30);
    std::snprintf(created, sizeof created, "%sT%02d:%02d:%02d+07:00", day, b / 3600 % 24,
                  b / 60 % 60, b % 60);
    sqlite3_bind_text(sale, 1, created, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(sale, 2, day, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(sale, 3, 4500 + 12000 + 7500);
    check(sqlite3_step(sale), db, SQLITE_DONE);
    sqlite3_reset(sale);
    const int64_t id = sqlite3_last_insert_rowid(db);
    for (int i = 0; i < 3; ++i) {
      sqlite3_bind_int64(line, 1, id);
      sqlite3_bind_int64(line, 2, i + 1);
      sqlite3_bind_text(line, 3, kNames[i], -1, SQLITE_STATIC);
      sqlite3_bind_int64(line, 4, kPrices[i]);
      sqlite3_bind_int64(line, 5, i + 1);
      check(sqlite3_step(line), db, SQLITE_DONE);
      sqlite3_reset(line);
    }
  }
  sqlite3_finalize(sale);
  sqlite3_finalize(line);
  exec("COMMIT");
  sqlite3_close(db);
}

void benchReport() {
  TestServer srv(pos::http::LifecycleDurations{.start = std::chrono::hours(1)});
  {
    std::lock_guard lock(srv.apiMutex());
    seedProducts(srv.app());
  }
  const std::string path = srv.dir().file("sats-pos.sqlite3");
  fillSales(path);
  const std::string from = "2025-03-01", to = "2025-03-30";

  // The plain read: the same joined rows stepped through the C interface,
  // every column's text touched once, with the fastest statement found (the
  // bills walked backwards by key, so nothing is sorted) and the program's
  // own connection settings.
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, pos::kOpenFlags, nullptr), db);
  for (const char* setting : pos::kConnectionSettings) {
    check(sqlite3_exec(db, setting, nullptr, nullptr, nullptr), db);
  }
  sqlite3_stmt* joined = nullptr;
  check(sqlite3_prepare_v2(
            db,
            "SELECT s.id,s.created,s.total,coalesce(s.voided,''),coalesce(s.void_reason,''),"
            "l.product_id,l.name,l.price,l.qty FROM sales s LEFT JOIN lines l ON "
            "l.sale_id=s.id WHERE s.id BETWEEN (SELECT min(id) FROM sales WHERE day BETWEEN ?1 "
            "AND ?2) AND (SELECT max(id) FROM sales WHERE day BETWEEN ?1 AND ?2) AND +s.day "
            "BETWEEN ?1 AND ?2 ORDER BY s.id DESC,l.id",
            -1, &joined, nullptr),
        db);
  std::size_t sink = 0;
  // Each step is timed twice: the CPU time it takes (of this thread; for the
  // HTTP request, of the whole process: the server's thread and the client),
  // which holds steady on a loaded machine, and its wall time, which also
  // counts the waits for a processor that load brings.
  auto rawRead = [&] {
    sqlite3_bind_text(joined, 1, from.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(joined, 2, to.c_str(), -1, SQLITE_STATIC);
    std::size_t rows = 0;
    while (sqlite3_step(joined) == SQLITE_ROW) {
      for (int c = 0; c < 9; ++c) {
        sink += reinterpret_cast<std::uintptr_t>(sqlite3_column_text(joined, c)) != 0;
        sink += static_cast<std::size_t>(sqlite3_column_bytes(joined, c));
      }
      ++rows;
    }
    sqlite3_reset(joined);
    if (rows != 30'000) die("plain read gave " + std::to_string(rows) + " rows");
  };

  std::vector<pos::Sale> sales;
  auto report = [&] {
    auto r = srv.app().report(from, to);
    if (!r.ok()) die(r.message());
    sink += pos::encodeJson(*r).size();
    sales = std::move(*r);
  };
  auto encode = [&] { sink += pos::encodeJson(sales).size(); };
  auto direct = [&] {
    pos::JsonWriter w;
    if (pos::Status s = srv.app().writeReport(from, to, w); !s.ok()) die(s.message());
    sink += w.str().size();
  };
  pos::testing::HttpClient client(srv.port());
  const pos::testing::Headers headers{{"X-POS-Key", srv.key()}};
  auto http = [&] {
    auto r = client.request("GET", "/api/report?from=" + from + "&to=" + to, headers);
    if (r.status != 200) die("report answered " + std::to_string(r.status));
    sink += r.body.size();
  };

  struct Spent {
    std::vector<double> cpu, wall;
    double medianCpu() const { return median(cpu); }
    double medianWall() const { return median(wall); }
  };
  auto time = [](Spent& into, auto&& step, double (*cpu)() = threadCpu) {
    const double c0 = cpu();
    const auto t0 = Clock::now();
    step();
    into.wall.push_back(seconds(t0, Clock::now()));
    into.cpu.push_back(cpu() - c0);
  };
  auto locked = [&srv](auto& step) {
    return [&srv, &step] {
      std::lock_guard lock(srv.apiMutex());
      step();
    };
  };

  rawRead(), report(), direct(), http();  // warm-up
  if (sales.size() != 10'000 || sales.front().lines.size() != 3) die("report gave a wrong list");
  Spent plain, ours, enc, rows, wire;
  for (int round = 0; round < 15; ++round) {
    time(plain, rawRead);
    sales = {};  // so that every round starts with the same free memory
    time(ours, locked(report));
    time(enc, encode);
    time(rows, locked(direct));
    time(wire, http, processCpu);
  }
  sqlite3_finalize(joined);
  sqlite3_close(db);
  const double p = plain.medianCpu(), o = ours.medianCpu(), e = enc.medianCpu(),
               d = rows.medianCpu(), hc = wire.medianCpu();
  const double pw = plain.medianWall() + enc.medianWall(), h = wire.medianWall();
  std::printf(
      "report (10,000 bills x 3 lines), CPU time: App::report+encode %.2f ms, App::writeReport "
      "%.2f ms, plain read %.2f ms + encode %.2f ms = %.2f ms; GET /api/report %.2f ms (server "
      "and client), ratio %.3f. Wall time: GET /api/report %.2f ms, plain read + encode %.2f "
      "ms, ratio %.3f (goal <= 1.3)\n",
      o * 1e3, d * 1e3, p * 1e3, e * 1e3, (p + e) * 1e3, hc * 1e3, hc / (p + e), h * 1e3, pw * 1e3,
      h / pw);
  pos::bench::tableRow("GET /api/report, 10,000 bills x 3 lines",
                       pos::bench::format("%.1f ms", h * 1e3),
                       pos::bench::format("%.1f ms", pw * 1e3), h / pw, "<= 1.3", h / pw <= 1.3);
  pos::bench::tableRow(
      "GET /api/report, CPU time of server and client", pos::bench::format("%.1f ms", hc * 1e3),
      pos::bench::format("%.1f ms", (p + e) * 1e3), hc / (p + e), "<= 1.3", hc / (p + e) <= 1.3);
  if (sink == 42) std::printf(" ");
}

}  // namespace

int main(int argc, char** argv) {
  const int bills = argc > 1 ? std::atoi(argv[1]) : 300;
  if (bills < 1) die("the number of bills must be positive");
  const std::string only = argc > 2 ? argv[2] : "";
  benchCheckout(bills, only);
  if (only.empty()) benchReport();
  return 0;
}
