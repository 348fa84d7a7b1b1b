// Process benchmark: the real program as a shop PC runs it.
//
//   start:      from spawning the program (its database already made) to
//               the first accepted connection on its port. Goal: 50 ms.
//   idle:       resident memory and CPU time of an idle program holding a
//               page's keep-alive stream, over 10 s. Goals: 15 MiB, 5 ms.
//   keep-alive: GET /api/products of an empty shop, one request after the
//               other on one keep-alive connection, against the least any
//               server can do for the same exchange: a loop in this process
//               that reads each request head and writes the program's own
//               answer bytes back. Goal: at least the same rate.
//
// Usage: process_bench [runs]   (default 3; medians count). Run it in a
// network namespace of its own: the program claims its fixed port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bare_server.h"
#include "http/address.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "table.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using pos::bench::format;
using pos::bench::tableRow;
constexpr uint16_t kPort = pos::http::kOwnPort;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "process_bench: %s\n", what.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int connectTo(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The program, copied into a folder of its own, started with --no-browser.
class Running {
 public:
  Running(const std::filesystem::path& exe, const std::filesystem::path& dir) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    const std::string path = (dir / exe.filename()).string();
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--no-browser"), nullptr};
    started_ = Clock::now();
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) die("spawn");
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    err_ = fds[0];
  }
  ~Running() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(err_);
  }

  // Seconds from the spawn to the first accepted connection.
  double waitListening() {
    for (;;) {
      const int fd = connectTo(kPort);
      if (fd >= 0) {
        close(fd);
        return std::chrono::duration<double>(Clock::now() - started_).count();
      }
      if (Clock::now() - started_ > 10s) die("the program did not listen within 10 s");
      std::this_thread::sleep_for(100us);
    }
  }
  std::string key() {
    static const std::regex line("key=([0-9a-f]{64})\n");
    std::string text;
    char buf[4096];
    for (;;) {
      std::smatch m;
      if (std::regex_search(text, m, line)) return m[1];
      const ssize_t n = read(err_, buf, sizeof buf);
      if (n <= 0) die("no address line: " + text);
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  void stop(const std::string& key) {
    (void)pos::testing::httpRequest(kPort, "POST", "/api/stop", {{"X-POS-Key", key}});
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  Clock::time_point started_;
};

void install(const std::filesystem::path& exe, const pos::testing::TempDir& dir) {
  std::filesystem::copy_file(exe, dir.path() / exe.filename());
}

// CPU time of every thread of the process so far, in nanoseconds.
long long cpuNs(pid_t pid) {
  long long sum = 0;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::istringstream in(readFile(task.path() / "schedstat"));
    long long ns = 0;
    in >> ns;
    sum += ns;
  }
  return sum;
}

double residentMiB(pid_t pid) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void benchStart(const std::filesystem::path& exe, int runs) {
  pos::testing::TempDir dir;
  install(exe, dir);
  {
    Running first(exe, dir.path());  // makes the database
    first.waitListening();
    first.stop(first.key());
  }
  std::vector<double> s;
  for (int i = 0; i < runs * 3; ++i) {
    Running p(exe, dir.path());
    s.push_back(p.waitListening());
    p.stop(p.key());
  }
  const double m = median(s);
  std::printf("start        %.1f ms to the first accepted connection (median of %zu)\n", m * 1e3,
              s.size());
  tableRow("start to listening", format("%.1f ms", m * 1e3), "", 0, "<= 50 ms", m <= 0.050);
}

// A page holds its stream; the figures are the program's own.
void benchIdle(const std::filesystem::path& exe) {
  pos::testing::TempDir dir;
  install(exe, dir);
  Running p(exe, dir.path());
  p.waitListening();
  const std::string key = p.key();
  pos::testing::HttpClient stream(kPort);
  stream.sendRaw("GET /api/session?key=" + key + " HTTP/1.1\r\nHost: 127.0.0.1:43871\r\n\r\n");
  if (stream.readSome(3000).find("data: alive") == std::string::npos) die("no stream");
  pos::testing::HttpClient api(kPort);
  if (api.request("GET", "/api/products", {{"X-POS-Key", key}}).status != 200) die("products");

  std::this_thread::sleep_for(1s);  // settle
  const long long before = cpuNs(p.pid());
  std::this_thread::sleep_for(10s);  // the span measured
  const double cpuMs = static_cast<double>(cpuNs(p.pid()) - before) / 1e6;
  const double rss = residentMiB(p.pid());
  std::printf("idle         %.1f MiB resident, %.2f ms of CPU in 10 s\n", rss, cpuMs);
  tableRow("idle resident memory", format("%.1f MiB", rss), "", 0, "<= 15 MiB", rss <= 15.0);
  tableRow("idle CPU over 10 s", format("%.2f ms", cpuMs), "", 0, "<= 5 ms", cpuMs <= 5.0);
  p.stop(key);
}

// One whole answer to `request` on a connection of its own.
std::string probeAnswer(uint16_t port, const std::string& request) {
  const int probe = connectTo(port);
  if (probe < 0 || write(probe, request.data(), request.size()) < 0) die("probe");
  std::string answer;
  char buf[8192];
  auto complete = [&answer] {
    const auto head = answer.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    const auto at = answer.find("Content-Length: ");
    if (at == std::string::npos || at > head) die("no Content-Length: " + answer);
    return answer.size() >= head + 4 + std::stoul(answer.substr(at + 16));
  };
  while (!complete()) {
    const ssize_t n = read(probe, buf, sizeof buf);
    if (n <= 0) die("probe answer");
    answer.append(buf, static_cast<std::size_t>(n));
  }
  close(probe);
  return answer;
}

// Writes `request` and reads exactly `answerBytes` back, `n` times.
double exchange(int fd, const std::string& request, std::size_t answerBytes, int n) {
  std::vector<char> buf(answerBytes);
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      die("write");
    }
    std::size_t got = 0;
    while (got < answerBytes) {
      const ssize_t r = read(fd, buf.data() + got, answerBytes - got);
      if (r <= 0) die("the answer ended early");
      got += static_cast<std::size_t>(r);
    }
  }
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

// The reference the floor stands in for: nginx serving the program's answer
// body as a static file, one worker, keep-alive without a request cap, no
// access log. Its binary comes from POS_BENCH_NGINX (scripts/bench unpacks
// Debian's package there) or the usual places; without one the reference is
// skipped.
class Nginx {
 public:
  static std::filesystem::path find() {
    if (const char* env = std::getenv("POS_BENCH_NGINX"); env && *env) return env;
    for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx"}) {
      if (access(p, X_OK) == 0) return p;
    }
    return {};
  }

  Nginx(const std::filesystem::path& exe, const std::string& body) {
    const auto root = dir_.path() / "www" / "api";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(dir_.path() / "tmp");
    std::ofstream(root / "products", std::ios::binary) << body;
    port_ = freePort();
    std::ofstream(dir_.path() / "nginx.conf")
        << "daemon off; master_process off; worker_processes 1; pid nginx.pid;\n"
           "error_log error.log; events { worker_connections 16; }\n"
           "http { access_log off; keepalive_requests 1000000; keepalive_timeout 60s;\n"
           "  tcp_nodelay on; default_type application/json; client_body_temp_path tmp;\n"
           "  proxy_temp_path tmp; fastcgi_temp_path tmp; uwsgi_temp_path tmp;\n"
           "  scgi_temp_path tmp;\n"
           "  server { listen 127.0.0.1:"
        << port_ << "; root www; } }\n";
    const std::string exeText = exe.string(), prefix = dir_.path().string();
    char* argv[] = {const_cast<char*>(exeText.c_str()), const_cast<char*>("-p"),
                    const_cast<char*>(prefix.c_str()),  const_cast<char*>("-c"),
                    const_cast<char*>("nginx.conf"),    const_cast<char*>("-e"),
                    const_cast<char*>("error.log"),     nullptr};
    if (posix_spawn(&pid_, exeText.c_str(), nullptr, nullptr, argv, environ) != 0) {
      die("spawn " + exeText);
    }
    const auto started = Clock::now();
    for (int fd; (fd = connectTo(port_)) < 0;) {
      if (Clock::now() - started > 5s)
        die("nginx did not listen: " + readFile(dir_.path() / "error.log"));
      std::this_thread::sleep_for(1ms);
    }
  }
  ~Nginx() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  uint16_t port() const { return port_; }

 private:
  static uint16_t freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      die("no free port");
    }
    close(fd);
    return ntohs(a.sin_port);
  }
  pos::testing::TempDir dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

void benchKeepAlive(const std::filesystem::path& exe, int runs) {
  pos::testing::TempDir dir;
  install(exe, dir);
  Running p(exe, dir.path());
  p.waitListening();
  const std::string key = p.key();
  const std::string request =
      "GET /api/products HTTP/1.1\r\nHost: 127.0.0.1:43871\r\nX-POS-Key: " + key + "\r\n\r\n";

  // The program's answer, byte for byte, as the echo server's.
  const std::string answer = probeAnswer(kPort, request);
  if (answer.rfind("HTTP/1.1 200", 0) != 0 || answer.find("\r\n\r\n[]") == std::string::npos) {
    die("unexpected answer: " + answer);
  }
  pos::bench::BareServer echo(answer);
  const std::filesystem::path nginxExe = Nginx::find();
  std::optional<Nginx> nginx;
  std::string nginxAnswer;
  if (!nginxExe.empty()) {
    nginx.emplace(nginxExe, answer.substr(answer.find("\r\n\r\n") + 4));
    nginxAnswer = probeAnswer(nginx->port(), request);
    if (nginxAnswer.rfind("HTTP/1.1 200", 0) != 0) die("nginx answered: " + nginxAnswer);
  }

  // The servers take turns in slices of 1,000 requests, in rotating order,
  // so that the changing load of a shared machine hits all of them alike; a
  // run's rate is its 20,000 requests over their summed time.
  constexpr int kSlices = 20;
  constexpr int kSlice = 1'000;
  const int programFd = connectTo(kPort);
  const int echoFd = connectTo(echo.port());
  const int nginxFd = nginx ? connectTo(nginx->port()) : -1;
  struct Server {
    int fd;
    std::size_t answerBytes;
    std::vector<double> rates;
    double spent = 0;
  };
  std::vector<Server> servers = {{programFd, answer.size(), {}}, {echoFd, answer.size(), {}}};
  if (nginx) servers.push_back({nginxFd, nginxAnswer.size(), {}});
  for (Server& s : servers) exchange(s.fd, request, s.answerBytes, 500);  // warm-up
  for (int i = 0; i < runs; ++i) {
    for (Server& s : servers) s.spent = 0;
    for (int slice = 0; slice < kSlices; ++slice) {
      for (std::size_t k = 0; k < servers.size(); ++k) {
        Server& s = servers[(k + static_cast<std::size_t>(slice)) % servers.size()];
        s.spent += kSlice / exchange(s.fd, request, s.answerBytes, kSlice);
      }
    }
    for (Server& s : servers) s.rates.push_back(kSlices * kSlice / s.spent);
  }
  const std::vector<double>& program = servers[0].rates;
  const std::vector<double>& floor = servers[1].rates;
  close(programFd);
  close(echoFd);
  if (nginx) close(nginxFd);
  const double a = median(program), b = median(floor);
  std::printf("keep-alive   GET /api/products: program %.0f/s, least server %.0f/s, ratio %.2f\n",
              a, b, a / b);
  tableRow("GET /api/products, keep-alive", format("%.0f/s", a), format("%.0f/s", b), a / b,
           ">= 1.0", a >= b);
  if (nginx) {
    const double c = median(servers[2].rates);
    std::printf(
        "keep-alive   GET /api/products: program %.0f/s, nginx static file %.0f/s, "
        "ratio %.2f\n",
        a, c, a / c);
    tableRow("GET /api/products, keep-alive, vs nginx", format("%.0f/s", a), format("%.0f/s", c),
             a / c, ">= 1.0", a >= c);
  } else {
    std::printf("keep-alive   nginx not found (POS_BENCH_NGINX): its reference is skipped\n");
  }
  p.stop(key);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::filesystem::path exe = std::getenv("PROCESS_BENCH_EXE")
                                        ? std::getenv("PROCESS_BENCH_EXE")
                                        : std::filesystem::path(POS_EXE);
  benchStart(exe, runs);
  benchIdle(exe);
  benchKeepAlive(exe, runs);
  return 0;
}
