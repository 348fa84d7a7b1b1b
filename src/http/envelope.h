// The JSON envelope of the API: results as JSON with status 200, failures as
// status 400 with {"error": message}, and the strict request-body decoder.
#pragma once

#include <cstddef>
#include <string_view>

#include "backup/limits.h"
#include "base/json.h"
#include "base/status.h"
#include "http/server.h"
#include "platform/platform.h"
#include "shop/records.h"

namespace pos::http {

inline constexpr std::size_t kBodyLimit = 1'048'576;             // ordinary POST bodies
inline constexpr std::size_t kRestoreLimit = kMaxDocumentBytes;  // one backup document
// Two documents (the replacement and the recovery point) plus 1 MiB.
inline constexpr std::size_t kReplaceLimit = 2 * kMaxDocumentBytes + 1'048'576;
// The size of the slices in which a large answer is written.
inline constexpr std::size_t kAnswerSlice = std::size_t{1} << 20;

// Writes already-encoded JSON followed by a line feed. Write failures are ignored.
void sendJson(ResponseWriter& w, std::string_view json);

template <typename T>
void send(ResponseWriter& w, const T& value) {
  JsonWriter jw;
  writeJson(jw, value);
  jw.str() += '\n';
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  (void)w.write(jw.str());
}

// Writes already-encoded JSON (its line feed included) in slices of 1 MiB,
// as sendLarge does. A write failure ends the answer.
void sendInSlices(ResponseWriter& w, std::string_view json);

// For a value whose encoding may run to many megabytes: encodes `value`,
// frees it before anything is written, and writes the encoding followed by a
// line feed in slices, so that the answer never needs a second whole copy.
// A write failure ends the answer.
template <typename T>
void sendLarge(ResponseWriter& w, T value) {
  std::string json = encodeJson(value);
  value = T();
  json += '\n';
  sendInSlices(w, json);
}

// For a value of many pieces whose encoding may run to many megabytes (the
// photo store): writes the encoding as it is made, in slices of about 1 MiB,
// followed by a line feed, so that the answer is never held whole beside
// the value. Frees `value` afterwards and hands the freed memory back to the
// system. The bytes sent are those of send(). A write failure ends the
// answer.
template <typename T>
void sendStreamed(ResponseWriter& w, T value) {
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  bool failed = false;
  {
    JsonWriter jw;
    jw.reserve(2 * kAnswerSlice);
    jw.drainEvery(kAnswerSlice, [&w, &failed](std::string& text) {
      if (!failed) failed = !w.write(text).ok();
      text.clear();
    });
    writeJson(jw, value);
    jw.str() += '\n';
    if (!failed) (void)w.write(jw.str());
  }
  value = T();
  platform::releaseFreeMemory();
}

// {"ok":true}
void sendOk(ResponseWriter& w);

// Status 400 with {"error": the error's text}.
void fail(ResponseWriter& w, const Status& error);

// The answer of an operation without a result: {"ok":true}, or its failure.
void answer(ResponseWriter& w, const Status& result);

// Reads the body (at most `limit` bytes) and decodes its one JSON value into
// `target`; anything but white space after the value gives "invalid input".
Status decode(Request& r, JsonTarget& target, std::size_t limit = kBodyLimit);

}  // namespace pos::http
