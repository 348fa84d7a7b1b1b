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
//
// The bills are walked backwards along their key between the least and the
// greatest number of the range's bills (found in the index by day), so the
// rows come out in the answer's order and nothing is sorted: sorting the
// joined rows took over half of the read. Bills are numbered as time goes,
// so that window holds the range's bills and few others; the day test keeps
// out any that do not belong. The lines of a bill come from their index by
// bill, in which they lie in key order.
constexpr const char* kReportSql =
    "SELECT s.id,s.created,s.total,coalesce(s.voided,''),coalesce(s.void_reason,''),"
    "l.product_id,l.name,l.price,l.qty "
    "FROM sales s LEFT JOIN lines l ON l.sale_id=s.id "
    "WHERE s.id BETWEEN (SELECT min(id) FROM sales WHERE day BETWEEN ?1 AND ?2) "
    "AND (SELECT max(id) FROM sales WHERE day BETWEEN ?1 AND ?2) "
    "AND +s.day BETWEEN ?1 AND ?2 ORDER BY s.id DESC,l.id";

// The columns of one row of kReportSql.
enum Column { kId, kCreated, kTotal, kVoided, kReason, kProduct, kName, kPrice, kQty };

// Reads the report's rows of `from`..`to` (already checked), calling
// `onBill(row, id)` on the first row of each bill and then `onLine(row)` for
// each of its lines.
template <typename OnBill, typename OnLine>
Status readReport(DB& db, const std::string& from, const std::string& to, OnBill&& onBill,
                  OnLine&& onLine) {
  bool any = false;
  int64_t current = 0;
  return db.each(kReportSql, {std::string_view(from), std::string_view(to)}, [&](RowView row) {
    // Rows of one bill are adjacent, ordered by its unique id.
    const int64_t id = readInt(row[kId]);
    if (!any || id != current) {
      any = true;
      current = id;
      onBill(row, id);
    }
    // A bill without lines has one row whose line columns are NULL.
    if (!row[kProduct].empty()) onLine(row);
    return Status();
  });
}

}  // namespace

Result<std::vector<Sale>> App::report(const std::string& from, const std::string& to) {
  if (!validDate(from) || !validDate(to) || from > to) return errorStatus(kBadRange);
  // The rows are read one at a time, a bill's own columns only on its first
  // row: a whole shop's rows held as texts would take several times the room
  // of the bills they make.
  std::vector<Sale> sales;
  // The lines of the bill being read; they go into the bill at their exact
  // count once its rows end.
  std::vector<Line> lines;
  const auto endBill = [&sales, &lines] {
    if (sales.empty()) return;
    sales.back().lines.assign(std::make_move_iterator(lines.begin()),
                              std::make_move_iterator(lines.end()));
    lines.clear();
  };
  POS_RETURN_IF_ERROR(readReport(
      db_, from, to,
      [&](RowView row, int64_t id) {
        endBill();
        Sale& s = sales.emplace_back();
        s.id = id;
        s.created = row[kCreated];
        s.total = readInt(row[kTotal]);
        s.voided = row[kVoided];
        s.reason = row[kReason];
      },
      [&](RowView row) {
        lines.push_back(Line{readInt(row[kProduct]), std::string(row[kName]), readInt(row[kPrice]),
                             readInt(row[kQty])});
      }));
  endBill();
  return sales;
}

Status App::writeReport(const std::string& from, const std::string& to, JsonWriter& w) {
  if (!validDate(from) || !validDate(to) || from > to) return errorStatus(kBadRange);
  // The members and their order are those of writeJson(Sale) and
  // writeJson(Line); each row is encoded as it is read.
  bool open = false;  // a bill's object and its lines' array are open
  w.beginArray();
  POS_RETURN_IF_ERROR(readReport(
      db_, from, to,
      [&](RowView row, int64_t id) {
        if (open) w.endArray(), w.endObject();
        open = true;
        w.beginObject();
        w.key("id"), w.value(id);
        w.key("created"), w.value(row[kCreated]);
        w.key("total"), w.value(readInt(row[kTotal]));
        w.key("voided"), w.value(row[kVoided]);
        w.key("reason"), w.value(row[kReason]);
        w.key("lines"), w.beginArray();
      },
      [&](RowView row) {
        w.beginObject();
        w.key("id"), w.value(readInt(row[kProduct]));
        w.key("name"), w.value(row[kName]);
        w.key("price"), w.value(readInt(row[kPrice]));
        w.key("qty"), w.value(readInt(row[kQty]));
        w.endObject();
      }));
  if (open) w.endArray(), w.endObject();
  w.endArray();
  return Status();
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
