// The file the browser is opened on: a small HTML document that forwards at
// once to the page's address. Handing the browser the address itself would
// put the session key in the browser's command line, which every local user
// can read; this way only the file's path is there, and the file is readable
// by the current user alone.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/status.h"

namespace pos {

class ForwardFile {
 public:
  // Creates a new file in `dir` (the user's temporary folder, which only
  // that user can read on Windows; the file itself has mode 0600 on Linux)
  // that forwards to `address`. On failure nothing is left behind; the error
  // is the file system's text.
  static Result<std::unique_ptr<ForwardFile>> create(const std::filesystem::path& dir,
                                                     std::string_view address);
  // Removes the file (when remove() has not yet).
  ~ForwardFile();
  ForwardFile(const ForwardFile&) = delete;
  ForwardFile& operator=(const ForwardFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Removes the file; later calls do nothing. Thread-safe. A failed removal
  // leaves the file behind.
  void remove();

 private:
  explicit ForwardFile(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path path_;
  std::mutex mu_;
  bool removed_ = false;
};

}  // namespace pos
