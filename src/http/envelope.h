// The JSON envelope of the API: results as JSON with status 200, failures as
// status 400 with {"error": message}, and the strict request-body decoder.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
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

// Writes already-encoded JSON followed by a line feed; the line feed is
// added to `json` itself, so a caller that moves its text in costs no copy.
// Write failures are ignored.
void sendJson(ResponseWriter& w, std::string json);

// Writes already-encoded JSON that the caller keeps (it is read, never
// taken) followed by a line feed: the bytes of sendJson. Write failures are
// ignored.
void sendJsonText(ResponseWriter& w, std::string_view json);

template <typename T>
void send(ResponseWriter& w, const T& value) {
  JsonWriter jw;
  writeJson(jw, value);
  sendJson(w, jw.take());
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

// Writes what `produce` writes into its writer to the answer as it is made,
// in slices of about 1 MiB, followed by a line feed, so that the answer is
// never held whole. When `produce` fails before the first slice has gone
// out, the answer is that error (status 400); after that, the answer is
// abandoned (ResponseWriter::abandon), so that the client never takes part
// of it for the whole. A write failure ends the answer; `produce` runs on.
void streamJson(ResponseWriter& w, const std::function<Status(JsonWriter&)>& produce);

// For a value of many pieces whose encoding may run to many megabytes (the
// photo store): writes its encoding as streamJson does, so that the answer
// is never held whole beside the value. Frees `value` afterwards and hands
// the freed memory back to the system. The bytes sent are those of send().
template <typename T>
void sendStreamed(ResponseWriter& w, T value) {
  streamJson(w, [&value](JsonWriter& jw) {
    writeJson(jw, value);
    return Status();
  });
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
