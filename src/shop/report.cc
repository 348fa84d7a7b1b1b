#include <chrono>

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
// cart order). A bill without lines comes once, with NULL line columns;
// lines.id is never NULL for a real line, so an empty line id marks that row.
constexpr const char* kReportSql =
    "SELECT s.id,s.created,s.total,coalesce(s.voided,''),coalesce(s.void_reason,''),"
    "l.id,l.product_id,l.name,l.price,l.qty "
    "FROM sales s LEFT JOIN lines l ON l.sale_id=s.id "
    "WHERE s.day BETWEEN ? AND ? ORDER BY s.id DESC,l.id";

}  // namespace

Result<std::vector<Sale>> App::report(const std::string& from, const std::string& to) {
  if (!validDate(from) || !validDate(to) || from > to) return errorStatus(kBadRange);
  auto rows = db.query(kReportSql, {std::string_view(from), std::string_view(to)});
  if (!rows.ok()) return rows.status();
  // Rows of one bill are adjacent (ordered by bill id, which is unique).
  Rows& all = *rows;
  auto billEnd = [&all](std::size_t i) {
    std::size_t end = i + 1;
    while (end < all.size() && all[end][0] == all[i][0]) ++end;
    return end;
  };
  std::size_t bills = 0;
  for (std::size_t i = 0; i < all.size(); i = billEnd(i)) ++bills;
  std::vector<Sale> sales;
  sales.reserve(bills);
  for (std::size_t i = 0; i < all.size();) {
    const std::size_t end = billEnd(i);
    Row& first = all[i];
    Sale& s = sales.emplace_back();
    s.id = readInt(first[0]);
    s.created = std::move(first[1]);
    s.total = readInt(first[2]);
    s.voided = std::move(first[3]);
    s.reason = std::move(first[4]);
    // A bill without lines has one row whose line columns are NULL.
    if (!first[5].empty()) {
      s.lines.reserve(end - i);
      for (; i < end; ++i) {
        Row& row = all[i];
        s.lines.push_back(
            Line{readInt(row[6]), std::move(row[7]), readInt(row[8]), readInt(row[9])});
      }
    }
    i = end;
  }
  return sales;
}

Status App::voidSale(int64_t id, const std::string& reason) {
  const std::string_view trimmed = trimSpace(reason);
  if (!validText(trimmed, kMaxReasonChars)) return errorStatus(kNoReason);
  auto standing = db.query("SELECT id FROM sales WHERE id=? AND voided IS NULL", {id});
  if (!standing.ok()) return standing.status();
  if (standing->size() != 1) return errorStatus(kNotFound);
  const std::string at = formatStamp(platform::localTime(std::chrono::system_clock::now()));
  // The condition is repeated so that a first void is never overwritten.
  return db
      .query("UPDATE sales SET voided=?,void_reason=? WHERE id=? AND voided IS NULL",
             {std::string_view(at), trimmed, id})
      .status();
}

}  // namespace pos
