#include "http/envelope.h"

namespace pos::http {

void sendJson(ResponseWriter& w, std::string_view json) {
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  std::string body(json);
  body += '\n';
  (void)w.write(body);
}

void sendInSlices(ResponseWriter& w, std::string_view json) {
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  for (std::size_t at = 0; at < json.size(); at += kAnswerSlice) {
    if (!w.write(json.substr(at, kAnswerSlice)).ok()) return;
  }
}

void sendOk(ResponseWriter& w) { sendJson(w, "{\"ok\":true}"); }

void fail(ResponseWriter& w, const Status& error) {
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(400);
  JsonWriter jw;
  jw.beginObject();
  jw.key("error");
  jw.value(error.message());
  jw.endObject();
  sendJson(w, jw.str());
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
