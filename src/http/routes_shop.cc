/*
 * Serves the shop's HTTP routes by translating between JSON and calls on x.shop. A handler that
 * takes a body binds a local value to a decoding target and decodes into it; if that fails, it
 * answers through fail before the shop is touched. Otherwise the shop's result becomes the answer.
 * addShopRoutes puts the handlers in the route table under their method and path.
 */
#include "http/envelope.h"
#include "http/routes.h"

namespace pos::http {
namespace {

// Body of POST /api/toggle.
struct ToggleBody {
  int64_t id = 0;
};

// Body of POST /api/void.
struct VoidBody {
  int64_t id = 0;
  std::string reason;
};

// The target writes into b through the captured reference, so b has to outlive it; the handlers
// declare b before the target.
std::unique_ptr<JsonTarget> bindBody(ToggleBody& b) {
  auto r = std::make_unique<JsonRecord>();
  r->field("id", [&b] { return jsonField(b.id); });
  return r;
}

std::unique_ptr<JsonTarget> bindBody(VoidBody& b) {
  auto r = std::make_unique<JsonRecord>();
  r->field("id", [&b] { return jsonField(b.id); });
  r->field("reason", [&b] { return jsonField(b.reason); });
  return r;
}

void listProducts(Exchange& x) {
  auto text = x.shop.productsJson();
  if (!text.ok()) return fail(x.w, text.status());
  sendJsonText(x.w, **text);
}

void saveProduct(Exchange& x) {
  Product p;
  auto target = bindJson(p);
  if (Status s = decode(x.r, *target); !s.ok()) return fail(x.w, s);
  answer(x.w, x.shop.save(p.id, p.name, p.price, p.active));
}

void toggleProduct(Exchange& x) {
  ToggleBody b;
  auto target = bindBody(b);
  if (Status s = decode(x.r, *target); !s.ok()) return fail(x.w, s);
  answer(x.w, x.shop.toggle(b.id));
}

void recordSale(Exchange& x) {
  std::vector<Line> lines;
  auto target = bindJson(lines);
  if (Status s = decode(x.r, *target); !s.ok()) return fail(x.w, s);
  // A basket that decodes can still be refused here, an empty one for instance, so the status is
  // checked before *id is read.
  auto id = x.shop.checkout(lines);
  if (!id.ok()) return fail(x.w, id.status());
  JsonWriter jw;
  jw.beginObject();
  jw.key("id");
  jw.value(*id);
  jw.endObject();
  sendJson(x.w, jw.take());
}

// The rows go straight into the answer's text, with no records between; the
// text is held whole until the read has succeeded, so a failure still
// answers with its error alone.
void salesReport(Exchange& x) {
  JsonWriter jw;
  // queryValue gives an empty string for an absent parameter, so a missing date is left for
  // writeReport to refuse.
  Status s = x.shop.writeReport(x.r.queryValue("from"), x.r.queryValue("to"), jw);
  if (!s.ok()) return fail(x.w, s);
  sendJson(x.w, jw.take());
}

void voidSale(Exchange& x) {
  VoidBody b;
  auto target = bindBody(b);
  if (Status s = decode(x.r, *target); !s.ok()) return fail(x.w, s);
  answer(x.w, x.shop.voidSale(b.id, b.reason));
}

}  // namespace

void addShopRoutes(RouteTable& t) {
  t["GET /api/products"] = {listProducts};
  t["POST /api/product"] = {saveProduct, kBodyLimit};
  t["POST /api/toggle"] = {toggleProduct, kBodyLimit};
  t["POST /api/sale"] = {recordSale, kBodyLimit};
  t["GET /api/report"] = {salesReport};
  t["POST /api/void"] = {voidSale, kBodyLimit};
}

}  // namespace pos::http
