// CSV output for spreadsheets: a formula guard for cell texts and a writer
// with fixed quoting rules. Records are separated by a bare line feed.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/status.h"

namespace pos {

// Guards a cell against being read as a formula by a spreadsheet: a text
// that begins with a tab, CR or LF, or whose first character after leading
// Unicode white space is "=", "+", "-" or "@", gets an apostrophe in front
// (of the untrimmed text). Every other text is returned unchanged.
std::string safeCSV(std::string_view text);

// Appends one field in CSV form: an empty field as nothing; a field that is
// exactly "\." or contains a comma, a double quote, CR or LF, or begins with
// a Unicode white-space character, in double quotes with inner quotes
// doubled (CR and LF kept as they are); any other field unchanged.
void appendCSVField(std::string& out, std::string_view field);

// Writes records to a sink in blocks of `blockSize` bytes. The first sink
// failure is kept: later calls do nothing and return it, so a caller can stop
// at its next check. Not thread-safe.
class CSVWriter {
 public:
  using Sink = std::function<Status(std::string_view)>;
  static constexpr std::size_t kBlockSize = 4096;

  explicit CSVWriter(Sink sink, std::size_t blockSize = kBlockSize);

  // Fields joined by commas, then a line feed.
  Status writeRecord(std::initializer_list<std::string_view> fields);
  // Hands everything buffered to the sink.
  Status flush();
  const Status& status() const { return status_; }

 private:
  Status drain(std::size_t keepBelow);

  Sink sink_;
  std::size_t block_;
  std::string buffer_;
  Status status_;
};

}  // namespace pos
