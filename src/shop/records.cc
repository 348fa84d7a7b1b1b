#include "shop/records.h"

namespace pos {

void writeJson(JsonWriter& w, const Product& p) {
  w.beginObject();
  w.key("id"), w.value(p.id);
  w.key("name"), w.value(p.name);
  w.key("price"), w.value(p.price);
  w.key("active"), w.value(p.active);
  w.endObject();
}

void writeJson(JsonWriter& w, const Line& l) {
  w.beginObject();
  w.key("id"), w.value(l.id);
  w.key("name"), w.value(l.name);
  w.key("price"), w.value(l.price);
  w.key("qty"), w.value(l.qty);
  w.endObject();
}

void writeJson(JsonWriter& w, const Sale& s) {
  w.beginObject();
  w.key("id"), w.value(s.id);
  w.key("created"), w.value(s.created);
  w.key("total"), w.value(s.total);
  w.key("voided"), w.value(s.voided);
  w.key("reason"), w.value(s.reason);
  w.key("lines"), writeJson(w, s.lines);
  w.endObject();
}

namespace {
// std::map orders keys by byte value, which is the required key order.
void writeMap(JsonWriter& w, const PhotoMap& m) {
  w.beginObject();
  for (const auto& [k, v] : m) w.key(k), w.value(v);
  w.endObject();
}
}  // namespace

void writeJson(JsonWriter& w, const PhotoState& s) {
  w.beginObject();
  w.key("images"), writeMap(w, s.images);
  w.key("mode"), w.value(s.mode);
  w.endObject();
}

std::unique_ptr<JsonTarget> bindJson(Product& p) {
  auto r = std::make_unique<JsonRecord>();
  r->field("id", [&p] { return jsonField(p.id); });
  r->field("name", [&p] { return jsonField(p.name); });
  r->field("price", [&p] { return jsonField(p.price); });
  r->field("active", [&p] { return jsonField(p.active); });
  return r;
}

std::unique_ptr<JsonTarget> bindJson(Line& l) {
  auto r = std::make_unique<JsonRecord>();
  r->field("id", [&l] { return jsonField(l.id); });
  r->field("name", [&l] { return jsonField(l.name); });
  r->field("price", [&l] { return jsonField(l.price); });
  r->field("qty", [&l] { return jsonField(l.qty); });
  return r;
}

std::unique_ptr<JsonTarget> bindJson(std::vector<Line>& lines, std::size_t maxKept) {
  return std::make_unique<JsonList<Line>>(
      lines, [](Line& l) { return bindJson(l); }, JsonList<Line>::Screen(), maxKept,
      &jsonSkipLine());
}

std::unique_ptr<JsonTarget> bindJson(Sale& s, std::size_t maxLines) {
  auto r = std::make_unique<JsonRecord>();
  r->field("id", [&s] { return jsonField(s.id); });
  r->field("created", [&s] { return jsonField(s.created); });
  r->field("total", [&s] { return jsonField(s.total); });
  r->field("voided", [&s] { return jsonField(s.voided); });
  r->field("reason", [&s] { return jsonField(s.reason); });
  r->field("lines", [&s, maxLines] { return bindJson(s.lines, maxLines); });
  return r;
}

// The fields below are those of bindJson, in the same order.

JsonTarget& jsonSkipProduct() {
  static JsonSkipRecord target({{"id", &jsonSkipInteger()},
                                {"name", &jsonSkipString()},
                                {"price", &jsonSkipInteger()},
                                {"active", &jsonSkipBoolean()}});
  return target;
}

JsonTarget& jsonSkipLine() {
  static JsonSkipRecord target({{"id", &jsonSkipInteger()},
                                {"name", &jsonSkipString()},
                                {"price", &jsonSkipInteger()},
                                {"qty", &jsonSkipInteger()}});
  return target;
}

JsonTarget& jsonSkipSale() {
  static JsonSkipList lines(jsonSkipLine());
  static JsonSkipRecord target({{"id", &jsonSkipInteger()},
                                {"created", &jsonSkipString()},
                                {"total", &jsonSkipInteger()},
                                {"voided", &jsonSkipString()},
                                {"reason", &jsonSkipString()},
                                {"lines", &lines}});
  return target;
}

}  // namespace pos
