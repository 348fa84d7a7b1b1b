#include "base/csv.h"

#include <algorithm>

#include "base/text.h"

namespace pos {

namespace {
std::string guarded(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  out += '\'';
  out.append(text);
  return out;
}
}  // namespace

std::string safeCSV(std::string_view text) {
  if (!text.empty() && (text[0] == '\t' || text[0] == '\r' || text[0] == '\n')) {
    return guarded(text);
  }
  const std::string_view t = trimSpace(text);
  if (!t.empty() && (t[0] == '=' || t[0] == '+' || t[0] == '-' || t[0] == '@')) {
    return guarded(text);
  }
  return std::string(text);
}

void appendCSVField(std::string& out, std::string_view field) {
  const bool quote = field == "\\." || field.find_first_of(",\"\r\n") != std::string_view::npos ||
                     startsWithSpace(field);
  if (!quote) {
    out += field;
    return;
  }
  out += '"';
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

CSVWriter::CSVWriter(Sink sink, std::size_t blockSize)
    : sink_(std::move(sink)), block_(blockSize == 0 ? 1 : blockSize) {}

Status CSVWriter::writeRecord(std::initializer_list<std::string_view> fields) {
  if (!status_.ok()) return status_;
  bool first = true;
  for (const auto f : fields) {
    if (!first) buffer_ += ',';
    first = false;
    appendCSVField(buffer_, f);
  }
  buffer_ += '\n';
  return drain(block_);
}

Status CSVWriter::flush() {
  if (!status_.ok()) return status_;
  return drain(1);
}

// Sends whole blocks while at least `keepBelow` bytes are buffered; with
// keepBelow 1 the tail goes too.
Status CSVWriter::drain(std::size_t keepBelow) {
  std::size_t sent = 0;
  while (status_.ok() && buffer_.size() - sent >= keepBelow) {
    const std::size_t n = std::min(block_, buffer_.size() - sent);
    status_ = sink_(std::string_view(buffer_).substr(sent, n));
    sent += n;
  }
  buffer_.erase(0, sent);
  if (!status_.ok()) buffer_.clear();
  return status_;
}

}  // namespace pos
