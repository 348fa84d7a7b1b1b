#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "base/time.h"
#include "platform/platform.h"
#include "shop/app.h"

namespace pos {
namespace {

constexpr const char* kBadCart = "ตะกร้าสินค้าไม่ถูกต้อง";
constexpr const char* kBadQty = "จำนวนสินค้าไม่ถูกต้อง";
constexpr const char* kProductChanged = "สินค้าเปลี่ยนแปลง กรุณาล้างตะกร้าและเลือกใหม่";
constexpr const char* kOutOfBounds = "ยอดเกินขอบเขต";

// The stored row still says exactly what the cashier saw.
bool matches(const RowView& row, const Line& line) {
  return row[2] == "1" && readInt(row[1]) == line.price && row[0] == line.name;
}

}  // namespace

Result<int64_t> App::checkout(const std::vector<Line>& lines) {
  if (lines.empty() || lines.size() > kMaxLines) return errorStatus(kBadCart);

  // The write lock is held from the first read, so the catalogue compared
  // below cannot change before the bill is written.
  int64_t id = 0;
  const Status recorded = inTransaction(db_, [&]() -> Status {
    int64_t total = 0;
    for (auto at = lines.begin(); at != lines.end(); ++at) {
      const Line& line = *at;
      // Searched among the lines before it: a cart is short, and each of
      // its lines costs a read of the store besides.
      const bool repeated = std::any_of(
          lines.begin(), at, [&line](const Line& earlier) { return earlier.id == line.id; });
      if (repeated || line.qty < 1 || line.qty > kMaxQty) return errorStatus(kBadQty);
      // Compared where the library holds the row: nothing is copied.
      struct {
        const Line* line;
        int found = 0;
        bool same = false;
      } stored{&line};
      POS_RETURN_IF_ERROR(db_.each(
          "SELECT name,price,active FROM products WHERE id=?", {line.id}, [&stored](RowView row) {
            stored.same = ++stored.found == 1 && matches(row, *stored.line);
            return Status();
          }));
      if (stored.found != 1 || !stored.same) return errorStatus(kProductChanged);
      // Divides instead of multiplying so that no product can overflow; the
      // total never passes kMaxAmount, so the subtraction cannot either.
      if (line.price <= 0 || (kMaxAmount - total) / line.qty < line.price) {
        return errorStatus(kOutOfBounds);
      }
      total += line.price * line.qty;
    }

    // One clock reading, so the day always agrees with the stamp.
    const CivilTime now = platform::localTime(std::chrono::system_clock::now());
    const std::string created = formatStamp(now);
    // The stamp begins with its day, written alike.
    const std::string_view day = std::string_view(created).substr(0, created.find('T'));
    POS_RETURN_IF_ERROR(db_.each("INSERT INTO sales(created,day,total) VALUES(?,?,?)",
                                 {std::string_view(created), day, total},
                                 [](RowView) { return Status(); }));
    id = db_.lastInsertId();

    for (const Line& line : lines) {
      POS_RETURN_IF_ERROR(
          db_.each("INSERT INTO lines(sale_id,product_id,name,price,qty) VALUES(?,?,?,?,?)",
                   {id, line.id, std::string_view(line.name), line.price, line.qty},
                   [](RowView) { return Status(); }));
    }
    return Status();
  });
  if (!recorded.ok()) return recorded;
  return id;
}

}  // namespace pos
