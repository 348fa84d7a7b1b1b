#include "backup/backup.h"

#include <chrono>

#include "backup/limits.h"
#include "backup/validate.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/platform.h"

namespace pos {
namespace {

constexpr const char* kOtherTabs = "ปิดแท็บ POS อื่นทั้งหมดก่อนแทนที่ข้อมูล";
constexpr const char* kNotEmpty = "Restore ต้องใช้ฐานข้อมูลว่าง";
constexpr const char* kShopChanged = "ข้อมูลเปลี่ยนแล้ว กรุณาตรวจ Backup ใหม่";
constexpr const char* kTooLarge = "ข้อมูลเดิมใหญ่เกินขนาด Recovery ที่รองรับ";

// How many written records are released between two returns of freed memory
// to the system while the current shop is encoded.
constexpr std::size_t kPiecesPerRelease = 16'384;

// Swallows one JSON value of any shape.
class SkipValue : public JsonTarget {
 public:
  Status boolean(bool) override { return Status(); }
  Status integer(int64_t) override { return Status(); }
  Status string(std::string_view) override { return Status(); }
  Status beginObject() override { return Status(); }
  Result<JsonTarget*> member(std::string_view) override { return this; }
  Status beginArray() override { return Status(); }
  Result<JsonTarget*> element() override { return this; }
};

// Decodes like the record targets it wraps, except that members a record
// does not have are skipped instead of refused, at every level: the plain
// reading of a document the program stored itself.
class IgnoreUnknown : public JsonTarget {
 public:
  explicit IgnoreUnknown(JsonTarget& inner) : inner_(inner) {}
  Status null() override { return inner_.null(); }
  Status boolean(bool v) override { return inner_.boolean(v); }
  Status integer(int64_t v) override { return inner_.integer(v); }
  Status string(std::string_view v) override { return inner_.string(v); }
  Status beginObject() override { return inner_.beginObject(); }
  Status endObject() override { return inner_.endObject(); }
  Status beginArray() override { return inner_.beginArray(); }
  Status endArray() override { return inner_.endArray(); }
  Result<JsonTarget*> member(std::string_view name) override {
    auto inner = inner_.member(name);
    if (!inner.ok()) return static_cast<JsonTarget*>(&skip_);
    return wrap(*inner);
  }
  Result<JsonTarget*> element() override {
    auto inner = inner_.element();
    if (!inner.ok()) return inner;
    return wrap(*inner);
  }

 private:
  Result<JsonTarget*> wrap(JsonTarget* inner) {
    child_.reset();
    child_ = std::make_unique<IgnoreUnknown>(*inner);
    return static_cast<JsonTarget*>(child_.get());
  }
  JsonTarget& inner_;
  SkipValue skip_;
  std::unique_ptr<IgnoreUnknown> child_;
};

// Hands the server encoding of `u` to `sink` in pieces (one record at a
// time) whose concatenation is encodeJson(u).
template <typename Sink>
void encodeInPieces(const Universal& u, Sink sink) {
  JsonWriter w;
  writeJson(w, u, [&] {
    sink(std::string_view(w.str()));
    w.str().clear();
  });
  sink(std::string_view(w.str()));
}

}  // namespace

Result<Universal> Backup::exportUniversal() {
  Universal u;
  u.format = "pellimar-pos";
  u.version = 1;
  auto list = shop_.products();
  if (!list.ok()) return list.status();
  u.products = std::move(*list);
  auto sales = shop_.report("0001-01-01", "9999-12-31");
  if (!sales.ok()) return sales.status();
  u.sales = std::move(*sales);
  auto state = shop_.photos();
  if (!state.ok()) return state.status();
  if (!state->images.empty() || state->mode != "compact") {
    u.version = 2;
    u.productImages = std::move(state->images);
    u.photoMode = std::move(state->mode);
  }
  return u;
}

Status Backup::prepareReplacement(const Universal& expected) {
  // The shop can be as large as a whole backup document, and the two decoded
  // documents of the request are held meanwhile: the current encoding is
  // built once at its exact size, and the expected one is compared with it
  // piece by piece instead of being encoded whole.
  std::string encoded;
  {
    auto current = exportUniversal();
    if (!current.ok()) return current.status();
    POS_RETURN_IF_ERROR(validateUniversal(*current));
    std::size_t size = 0;
    encodeInPieces(*current, [&size](std::string_view piece) { size += piece.size(); });
    encoded.reserve(size);
    // The records go as they are written, and the freed memory goes back to
    // the system now and then, so that the records and their encoding are
    // never held whole at the same time.
    JsonWriter w;
    std::size_t pieces = 0;
    writeJsonConsuming(w, std::move(*current), [&] {
      encoded += w.str();
      w.str().clear();
      if (++pieces % kPiecesPerRelease == 0) platform::releaseFreeMemory();
    });
    encoded += w.str();
  }
  // The current records are gone; what they held would otherwise stay with
  // the process beside the large copies the recovery point takes below.
  platform::releaseFreeMemory();
  std::size_t offset = 0;
  bool same = true;
  encodeInPieces(expected, [&](std::string_view piece) {
    same = same && piece.size() <= encoded.size() - offset &&
           encoded.compare(offset, piece.size(), piece) == 0;
    offset += piece.size();
  });
  if (!same || offset != encoded.size()) return errorStatus(kShopChanged);
  if (encoded.size() > kMaxDocumentBytes) return errorStatus(kTooLarge);
  const std::string at = formatStamp(platform::utcTime(std::chrono::system_clock::now()));
  POS_RETURN_IF_ERROR(
      db_.query("INSERT OR REPLACE INTO restore_recovery(id,created,data) VALUES(1,?,?)",
                {std::string_view(at), std::string_view(encoded)})
          .status());
  encoded = std::string();
  // Children before the rows they refer to: the foreign keys are enforced.
  for (const char* sql : {"DELETE FROM lines", "DELETE FROM sales", "DELETE FROM product_photos",
                          "DELETE FROM products", "DELETE FROM photo_settings"}) {
    POS_RETURN_IF_ERROR(db_.query(sql).status());
  }
  return Status();
}

Status Backup::restoreMode(const Universal& document, const Universal* expected,
                           const std::function<bool()>& otherPagesOpen) {
  POS_RETURN_IF_ERROR(validateUniversal(document));
  if (expected && otherPagesOpen && otherPagesOpen()) return errorStatus(kOtherTabs);
  return inTransaction(db_, [&]() -> Status {
    if (expected) {
      POS_RETURN_IF_ERROR(prepareReplacement(*expected));
    } else {
      auto count = db_.query(
          "SELECT (SELECT count(*) FROM products)+(SELECT count(*) FROM sales)+"
          "(SELECT count(*) FROM product_photos)");
      if (!count.ok()) return count.status();
      if (count->size() != 1 || (*count)[0].empty() || (*count)[0][0] != "0") {
        return errorStatus(kNotEmpty);
      }
    }
    for (const Product& p : *document.products) {
      POS_RETURN_IF_ERROR(
          db_.query("INSERT INTO products(id,name,price,active) VALUES(?,?,?,?)",
                    {p.id, std::string_view(p.name), p.price, int64_t{p.active ? 1 : 0}})
              .status());
    }
    for (const Sale& s : *document.sales) {
      const bool voided = !s.voided.empty();
      POS_RETURN_IF_ERROR(
          db_.query("INSERT INTO sales(id,created,day,total,voided,void_reason) "
                    "VALUES(?,?,?,?,?,?)",
                    {s.id, std::string_view(s.created), std::string_view(s.created).substr(0, 10),
                     s.total, voided ? SqlValue(std::string_view(s.voided)) : SqlValue(Null{}),
                     voided ? SqlValue(std::string_view(s.reason)) : SqlValue(Null{})})
              .status());
      for (const Line& l : s.lines) {
        POS_RETURN_IF_ERROR(
            db_.query("INSERT INTO lines(sale_id,product_id,name,price,qty) VALUES(?,?,?,?,?)",
                      {s.id, l.id, std::string_view(l.name), l.price, l.qty})
                .status());
      }
    }
    if (document.version == 2) {
      for (const auto& [key, photo] : *document.productImages) {
        POS_RETURN_IF_ERROR(shop_.setPhoto(readInt(key), photo));
      }
      return shop_.setPhotoMode(document.photoMode);
    }
    return shop_.setPhotoMode("compact");
  });
}

Result<RecoveryPoint> Backup::recovery() {
  auto rows = db_.query("SELECT created,data FROM restore_recovery WHERE id=1");
  if (!rows.ok()) return rows.status();
  RecoveryPoint point;
  if (rows->empty()) return point;
  Row& row = rows->front();
  Universal document;
  {
    auto target = bindJson(document);
    IgnoreUnknown plain(*target);
    POS_RETURN_IF_ERROR(decodeJson(row[1], plain));
  }
  row[1] = std::string();
  POS_RETURN_IF_ERROR(validateUniversal(document));
  point.at = std::move(row[0]);
  point.backup = std::move(document);
  return point;
}

Status Backup::copyDatabase(const std::string& path) { return db_.backup(path); }

}  // namespace pos
