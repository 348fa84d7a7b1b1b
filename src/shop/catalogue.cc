#include "base/text.h"
#include "shop/app.h"

namespace pos {
namespace {

constexpr const char* kBadNameOrPrice = "ชื่อหรือราคาไม่ถูกต้อง";

}  // namespace

Result<std::vector<Product>> App::products() {
  auto rows = db_.query("SELECT id,name,price,active FROM products ORDER BY id");
  if (!rows.ok()) return rows.status();
  std::vector<Product> list;
  list.reserve(rows->size());
  for (auto& row : *rows) {
    list.push_back(Product{readInt(row[0]), std::move(row[1]), readInt(row[2]), row[3] == "1"});
  }
  return list;
}

Result<std::shared_ptr<const std::string>> App::productsJson() {
  // The header is read before the products: a commit between the two leaves
  // a counter that the next call finds moved, never a moved one beside an old
  // list. Without a counter (WAL mode, a failed read) nothing is kept.
  const uint64_t at = db_.changeCount();
  auto counter = db_.fileChangeCounter();
  if (productsText_ && counter.ok() && productsAt_ == at && productsCounter_ == *counter) {
    return productsText_;
  }
  productsText_.reset();
  auto list = products();
  if (!list.ok()) return list.status();
  auto text = std::make_shared<const std::string>(encodeJson(*list));
  if (counter.ok() && db_.changeCount() == at) {
    productsText_ = text;
    productsAt_ = at;
    productsCounter_ = *counter;
  }
  return text;
}

Status App::save(int64_t id, const std::string& name, int64_t price, bool /*active*/) {
  // The switch changes only through toggle(); a new product always starts on sale.
  const std::string_view trimmed = trimSpace(name);
  if (!validText(trimmed, kMaxNameChars) || price < 1 || price > kMaxAmount || id < 0) {
    return errorStatus(kBadNameOrPrice);
  }
  if (id == 0) {
    return db_.query("INSERT INTO products(name,price,active) VALUES(?,?,1)", {trimmed, price})
        .status();
  }
  // An id that names no product changes nothing and still succeeds.
  return db_.query("UPDATE products SET name=?,price=? WHERE id=?", {trimmed, price, id}).status();
}

Status App::toggle(int64_t id) {
  return db_.query("UPDATE products SET active=1-active WHERE id=?", {id}).status();
}

}  // namespace pos
