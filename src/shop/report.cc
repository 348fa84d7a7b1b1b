#include <chrono>
#include <iterator>

#include "base/text.h"
#include "base/time.h"
#include "platform/platform.h"
#include "shop/app.h"

namespace pos {
namespace {

constexpr const char* kBadRange = "ช่วงวันที่ไม่ถูกต้อง";
constexpr const char* kNoReason = "กรุณาระบุเหตุผล";
constexpr const char* kNotFound = "ไม่พบรายการหรือยกเลิกแล้ว";

// One read for the whole range: each bill's row repeats beside each of its
// lines, in the order a bill-by-bill read gives (newest bill first, lines in
// cart order). A bill without lines comes once, with NULL line columns; a
// real line always has a product id (NOT NULL, and a product's key is an
// integer), so an empty product id marks that row.
constexpr const char* kReportSql =
    "SELECT s.id,s.created,s.total,coalesce(s.voided,''),coalesce(s.void_reason,''),"
    "l.product_id,l.name,l.price,l.qty "
    "FROM sales s LEFT JOIN lines l ON l.sale_id=s.id "
    "WHERE s.day BETWEEN ? AND ? ORDER BY s.id DESC,l.id";

}  // namespace

Result<std::vector<Sale>> App::report(const std::string& from, const std::string& to) {
  if (!validDate(from) || !validDate(to) || from > to) return errorStatus(kBadRange);
  // The rows are read one at a time, a bill's own columns only on its first
  // row: a whole shop's rows held as texts would take several times the room
  // of the bills they make.
  std::vector<Sale> sales;
  // The lines of the bill being read; they go into the bill at their exact
  // count once its rows end (rows of one bill are adjacent, ordered by its
  // unique id).
  std::vector<Line> lines;
  const auto endBill = [&sales, &lines] {
    if (sales.empty()) return;
    sales.back().lines.assign(std::make_move_iterator(lines.begin()),
                              std::make_move_iterator(lines.end()));
    lines.clear();
  };
  POS_RETURN_IF_ERROR(
      db_.each(kReportSql, {std::string_view(from), std::string_view(to)}, [&](RowView row) {
        const int64_t id = readInt(row[0]);
        if (sales.empty() || sales.back().id != id) {
          endBill();
          Sale& s = sales.emplace_back();
          s.id = id;
          s.created = row[1];
          s.total = readInt(row[2]);
          s.voided = row[3];
          s.reason = row[4];
        }
        // A bill without lines has one row whose line columns are NULL.
        if (const std::string_view product = row[5]; !product.empty()) {
          lines.push_back(
              Line{readInt(product), std::string(row[6]), readInt(row[7]), readInt(row[8])});
        }
        return Status();
      }));
  endBill();
  return sales;
}

Status App::voidSale(int64_t id, const std::string& reason) {
  const std::string_view trimmed = trimSpace(reason);
  if (!validText(trimmed, kMaxReasonChars)) return errorStatus(kNoReason);
  auto standing = db_.query("SELECT id FROM sales WHERE id=? AND voided IS NULL", {id});
  if (!standing.ok()) return standing.status();
  if (standing->size() != 1) return errorStatus(kNotFound);
  const std::string at = formatStamp(platform::localTime(std::chrono::system_clock::now()));
  // The condition is repeated so that a first void is never overwritten.
  return db_
      .query("UPDATE sales SET voided=?,void_reason=? WHERE id=? AND voided IS NULL",
             {std::string_view(at), trimmed, id})
      .status();
}

}  // namespace pos
