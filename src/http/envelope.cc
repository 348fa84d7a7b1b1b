#include "http/envelope.h"

namespace pos::http {

void sendJson(ResponseWriter& w, std::string json) {
  w.setStaticHeader("Content-Type", "application/json; charset=utf-8");
  json += '\n';
  (void)w.write(json);
}

void sendJsonText(ResponseWriter& w, std::string_view json) {
  w.setStaticHeader("Content-Type", "application/json; charset=utf-8");
  if (w.write(json).ok()) (void)w.write("\n");
}

void sendInSlices(ResponseWriter& w, std::string_view json) {
  w.setStaticHeader("Content-Type", "application/json; charset=utf-8");
  for (std::size_t at = 0; at < json.size(); at += kAnswerSlice) {
    if (!w.write(json.substr(at, kAnswerSlice)).ok()) return;
  }
}

void streamJson(ResponseWriter& w, const std::function<Status(JsonWriter&)>& produce) {
  w.setStaticHeader("Content-Type", "application/json; charset=utf-8");
  bool sent = false;
  bool failed = false;
  JsonWriter jw;
  jw.reserve(2 * kAnswerSlice);
  jw.drainEvery(kAnswerSlice, [&w, &sent, &failed](std::string& text) {
    if (!failed) failed = !w.write(text).ok();
    sent = true;
    text.clear();
  });
  if (Status s = produce(jw); !s.ok()) {
    if (sent) return w.abandon();
    return fail(w, s);
  }
  jw.str() += '\n';
  if (!failed) (void)w.write(jw.str());
}

void sendOk(ResponseWriter& w) { sendJson(w, "{\"ok\":true}"); }

void fail(ResponseWriter& w, const Status& error) {
  w.setStaticHeader("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(400);
  JsonWriter jw;
  jw.beginObject();
  jw.key("error");
  jw.value(error.message());
  jw.endObject();
  sendJson(w, jw.take());
}

void answer(ResponseWriter& w, const Status& result) {
  if (result.ok()) {
    sendOk(w);
  } else {
    fail(w, result);
  }
}

Status decode(Request& r, JsonTarget& target, std::size_t limit) {
  auto body = r.readBody(limit);
  if (!body.ok()) return body.status();
  return decodeJson(*body, target);
}

}  // namespace pos::http
