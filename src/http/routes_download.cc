// The two file downloads: the sales of a range of days as CSV, and a
// consistent copy of the database file.
#include <filesystem>
#include <string>
#include <system_error>

#include "base/csv.h"
#include "http/envelope.h"
#include "http/file_response.h"
#include "http/routes.h"
#include "platform/platform.h"

namespace pos::http {
namespace {

// GET /api/csv?from=YYYY-MM-DD&to=YYYY-MM-DD: one record per sale line.
void salesCSV(Exchange& x) {
  auto sales = x.shop.report(x.r.queryValue("from"), x.r.queryValue("to"));
  if (!sales.ok()) return fail(x.w, sales.status());

  x.w.setHeader("Content-Type", "text/csv; charset=utf-8");
  x.w.setHeader("Content-Disposition", "attachment; filename=\"pellimar-sales.csv\"");
  // A spreadsheet reads the file as UTF-8 only with the byte-order mark.
  if (!x.w.write("\xEF\xBB\xBF").ok()) return;

  // Write failures mean the client went away: the answer is just cut short.
  CSVWriter out([&x](std::string_view block) { return x.w.write(block); });
  (void)out.writeRecord(
      {"sale_id", "datetime", "status", "product", "unit_sats", "qty", "line_sats", "void_reason"});
  for (const Sale& sale : *sales) {
    const std::string id = std::to_string(sale.id);
    const std::string_view status = sale.voided.empty() ? "PAID_MANUAL" : "VOID";
    const std::string reason = safeCSV(sale.reason);
    for (const Line& line : sale.lines) {
      // Stored values are not re-checked here, so the product wraps like
      // two's-complement arithmetic instead of overflowing.
      const auto amount =
          static_cast<int64_t>(static_cast<uint64_t>(line.price) * static_cast<uint64_t>(line.qty));
      if (!out.writeRecord({id, sale.created, status, safeCSV(line.name),
                            std::to_string(line.price), std::to_string(line.qty),
                            std::to_string(amount), reason})
               .ok()) {
        return;
      }
    }
  }
  (void)out.flush();
}

void sendCopy(Exchange& x, const std::filesystem::path& copy) {
  if (Status s = x.backup.copyDatabase(copy.string()); !s.ok()) return fail(x.w, s);
  x.w.setHeader("Content-Type", "application/octet-stream");
  x.w.setHeader("Content-Disposition", "attachment; filename=\"pellimar-backup.sqlite3\"");
  serveFile(x.w, x.r, copy);
}

// GET /api/backup: the database copied with the online-backup functions into
// a new file beside it, sent, and removed again while the API mutex is still
// held, so no copy outlives its request.
void databaseCopy(Exchange& x) {
  auto copy = platform::createTempFile(x.session.dir, ".backup-", ".sqlite3");
  if (!copy.ok()) return fail(x.w, copy.status());
  struct Remove {
    const std::filesystem::path& path;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove(path, ec);  // a failed removal leaves the file behind
    }
  } remove{*copy};
  sendCopy(x, *copy);
  // The whole answer goes out before the file is removed.
  (void)x.w.complete();
}

}  // namespace

void addDownloadRoutes(RouteTable& t) {
  t["GET /api/csv"] = {salesCSV};
  t["GET /api/backup"] = {databaseCopy};
}

}  // namespace pos::http
