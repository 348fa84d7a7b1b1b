// Runs the real executable for process-level tests: a copy in a fresh temp
// folder (its data lives beside it), standard error captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace pos::testing {

// What happens before the program starts: `prepare` runs on the folder after
// the copy is made (for example to place a database there), and with `user`
// set the program runs under that user id and its group (the test must be
// root to switch; otherwise the program writes "cannot switch user" to
// standard error and ends with status 127).
struct ProgramSetup {
  std::function<void(const std::filesystem::path& dir)> prepare;
  std::optional<uid_t> user;
};

class Program {
 public:
  // Copies `exe` into a new temp folder and starts it with `args`.
  Program(const std::string& exe, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {}, const ProgramSetup& setup = {});
  ~Program();  // kills the process if it still runs

  // Waits for the address line on standard error; returns the key, or "".
  std::string waitForKey(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the process to end; nullopt on time-out. Returns the exit status
  // (or 128 + signal number).
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  // Waits until standard error holds a match of `pattern` (ECMAScript) and
  // returns its first group (the whole match without one), or "" when the
  // time runs out or the process ends first.
  std::string waitForLine(const std::string& pattern,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool running();
  void signal(int sig);
  std::string stderrText();
  const TempDir& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

 private:
  void drain(int timeoutMs);
  TempDir dir_;
  pid_t pid_ = -1;
  int errFd_ = -1;
  std::string err_;
  std::optional<int> status_;
};

}  // namespace pos::testing
