#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

extern char** environ;

namespace pos::testing {

Program::Program(const std::string& exe, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const ProgramSetup& setup) {
  const auto copy = dir_.path() / std::filesystem::path(exe).filename();
  std::filesystem::copy_file(exe, copy);
  if (setup.prepare) setup.prepare(dir_.path());
  std::vector<std::string> argStore = {copy.string()};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!env.count(name)) envStore.push_back(entry);
  }
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return;
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // The program must not outlive a test that dies: it would hold the port.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    if (setup.user &&
        (setgroups(0, nullptr) != 0 || setgid(*setup.user) != 0 || setuid(*setup.user) != 0)) {
      static const char kMessage[] = "cannot switch user\n";
      (void)!write(2, kMessage, sizeof kMessage - 1);
      _exit(127);
    }
    execve(copy.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(fds[1]);
  errFd_ = fds[0];
  fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

Program::~Program() {
  if (running()) {
    kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds(5));
  }
  if (errFd_ >= 0) close(errFd_);
}

void Program::drain(int timeoutMs) {
  pollfd p{errFd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return;
  char buf[4096];
  ssize_t n;
  while ((n = read(errFd_, buf, sizeof buf)) > 0) err_.append(buf, static_cast<std::size_t>(n));
}

std::string Program::stderrText() {
  drain(0);
  return err_;
}

std::string Program::waitForKey(std::chrono::milliseconds timeout) {
  static const std::regex line("key=([0-9a-f]{64})\n");
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    drain(50);
    std::smatch m;
    if (std::regex_search(err_, m, line)) return m[1];
    if (!running()) return "";
  }
  return "";
}

std::string Program::waitForLine(const std::string& pattern, std::chrono::milliseconds timeout) {
  const std::regex line(pattern);
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    drain(50);
    std::smatch m;
    if (std::regex_search(err_, m, line)) return m.size() > 1 ? m[1].str() : m[0].str();
    if (!running()) {
      drain(0);
      if (std::regex_search(err_, m, line)) return m.size() > 1 ? m[1].str() : m[0].str();
      return "";
    }
    if (std::chrono::steady_clock::now() >= end) return "";
  }
}

bool Program::running() {
  if (status_) return false;
  int st = 0;
  const pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return r == 0;
}

std::optional<int> Program::waitExit(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  drain(0);
  return status_;
}

void Program::signal(int sig) { kill(pid_, sig); }

}  // namespace pos::testing
