#include "backup/backup.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include "backup/limits.h"
#include "backup/validate.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/platform.h"
#include "shop/photos.h"

namespace pos {
namespace {

constexpr const char* kOtherTabs = "ปิดแท็บ POS อื่นทั้งหมดก่อนแทนที่ข้อมูล";
constexpr const char* kNotEmpty = "Restore ต้องใช้ฐานข้อมูลว่าง";
constexpr const char* kShopChanged = "ข้อมูลเปลี่ยนแล้ว กรุณาตรวจ Backup ใหม่";
constexpr const char* kTooLarge = "ข้อมูลเดิมใหญ่เกินขนาด Recovery ที่รองรับ";

// A stored photo as the photo rule leaves it: the data URL's prefix, then
// base64 characters only. None of its bytes is ever escaped in JSON, so its
// encoding is the text itself between quotes. (A text with anything else in
// it, a byte the library cut at a NUL included, is escaped as any text is.)
bool plainPhoto(std::string_view text) {
  if (!text.starts_with(kPhotoPrefix)) return false;
  static constexpr auto kBase64 = [] {
    std::array<bool, 256> table{};
    for (const char c :
         std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=")) {
      table[static_cast<unsigned char>(c)] = true;
    }
    return table;
  }();
  bool plain = true;
  for (const char c : text.substr(kPhotoPrefix.size())) {
    plain &= kBase64[static_cast<unsigned char>(c)];
  }
  return plain;
}

// Writes a photo's text as the value of the member just keyed.
void writePhoto(JsonWriter& w, std::string_view text) {
  if (!plainPhoto(text)) return w.value(text);
  // The empty text puts the separators and both quotes in place; the photo
  // goes between the quotes in one copy, without a look at each byte for
  // escaping.
  w.value(std::string_view());
  std::string& out = w.str();
  out.pop_back();
  out.append(text);
  out.push_back('"');
}

// How many written records are released between two returns of freed memory
// to the system while the current shop is encoded.
constexpr std::size_t kPiecesPerRelease = 16'384;

// Frees what `value` holds. Assigning an empty value would not do: a string
// keeps its buffer when a short text is assigned to it.
template <typename T>
void release(T& value) {
  T gone = std::move(value);
}

// Every bill with its lines in the order of the sales report over every day
// (newest bill first, lines in cart order): a bill's row beside each of its
// lines, once with NULL line columns when it has none. The unary plus keeps
// the planner off the day index, which covers every bill here anyway: the
// bills' own key, read backwards, then gives this order without a sort of the
// whole shop.
constexpr const char* kBillsSql =
    "SELECT s.id,s.created,s.total,coalesce(s.voided,''),coalesce(s.void_reason,''),"
    "l.product_id,l.name,l.price,l.qty "
    "FROM sales s LEFT JOIN lines l ON l.sale_id=s.id "
    "WHERE +s.day BETWEEN '0001-01-01' AND '9999-12-31' ORDER BY s.id DESC,l.id";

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

// Rows of one table inserted many to a statement: what a statement costs
// beyond its rows (running and resetting it, and for sales the row counter of
// its AUTOINCREMENT key) is then paid once a batch instead of once a row.
// Full batches go through one statement of as many rows as SQLite's smallest
// default limit of 999 bound values allows; the rows left at the end, one
// row a statement. Rows are stored in the order they are added.
class BatchInsert {
 public:
  // `head` is "INSERT INTO table(columns)" naming `columns` columns.
  BatchInsert(DB& db, std::string_view head, std::size_t columns)
      : db_(db), columns_(columns), rows_(kMaxValues / columns) {
    std::string row = "(?";
    for (std::size_t i = 1; i < columns; ++i) row += ",?";
    row += ')';
    one_ = std::string(head) + " VALUES" + row;
    full_ = one_;
    for (std::size_t i = 1; i < rows_; ++i) full_ += "," + row;
    values_.reserve(rows_ * columns_);
  }

  // Adds one row of `columns` values; bound texts must stay valid until the
  // row is stored (stored() counts it).
  Status add(std::initializer_list<SqlValue> row) {
    values_.insert(values_.end(), row);
    if (values_.size() < rows_ * columns_) return Status();
    POS_RETURN_IF_ERROR(db_.query(full_, values_).status());
    stored_ += rows_;
    values_.clear();
    return Status();
  }

  // Stores the rows still held.
  Status finish() {
    std::vector<SqlValue> row(columns_);
    for (std::size_t at = 0; at < values_.size(); at += columns_) {
      std::copy_n(values_.begin() + static_cast<std::ptrdiff_t>(at), columns_, row.begin());
      POS_RETURN_IF_ERROR(db_.query(one_, row).status());
      ++stored_;
    }
    values_.clear();
    return Status();
  }

  // Rows stored so far.
  std::size_t stored() const { return stored_; }

 private:
  static constexpr std::size_t kMaxValues = 999;
  DB& db_;
  std::size_t columns_;
  std::size_t rows_;
  std::string one_;
  std::string full_;
  std::vector<SqlValue> values_;
  std::size_t stored_ = 0;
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

// A restore's rows, many to a statement. With `consume`, each record is
// freed as soon as its rows are stored.
template <bool consume, typename Products>
Status insertProducts(DB& db, Products& products) {
  BatchInsert productRows(db, "INSERT INTO products(id,name,price,active)", 4);
  std::size_t productsFreed = 0;
  const auto freeStoredProducts = [&] {
    if constexpr (consume) {
      for (; productsFreed < productRows.stored(); ++productsFreed) {
        release(products[productsFreed].name);
      }
    }
  };
  for (auto& p : products) {
    POS_RETURN_IF_ERROR(
        productRows.add({p.id, std::string_view(p.name), p.price, int64_t{p.active ? 1 : 0}}));
    freeStoredProducts();
  }
  POS_RETURN_IF_ERROR(productRows.finish());
  freeStoredProducts();
  return Status();
}

template <bool consume, typename Sales>
Status insertSales(DB& db, Sales& sales) {
  // Oldest bill first: a document lists the newest first, and rows that
  // arrive in key order are appended to the tables and their indexes
  // instead of being slotted in before everything stored so far. Every bill
  // goes in before the first line, so that a batch of lines never names a
  // bill still waiting in its own batch; the lines keep their order, which
  // is all that their keys carry.
  BatchInsert saleRows(db, "INSERT INTO sales(id,created,day,total,voided,void_reason)", 6);
  for (auto it = sales.rbegin(); it != sales.rend(); ++it) {
    const Sale& s = *it;
    const bool voided = !s.voided.empty();
    POS_RETURN_IF_ERROR(
        saleRows.add({s.id, std::string_view(s.created), std::string_view(s.created).substr(0, 10),
                      s.total, voided ? SqlValue(std::string_view(s.voided)) : SqlValue(Null{}),
                      voided ? SqlValue(std::string_view(s.reason)) : SqlValue(Null{})}));
  }
  POS_RETURN_IF_ERROR(saleRows.finish());
  BatchInsert lineRows(db, "INSERT INTO lines(sale_id,product_id,name,price,qty)", 5);
  // The oldest bill not yet freed, and the lines of the bills before it.
  auto unfreed = sales.rbegin();
  std::size_t linesFreed = 0;
  const auto freeStoredSales = [&](auto end) {
    if constexpr (consume) {
      for (; unfreed != end && linesFreed + unfreed->lines.size() <= lineRows.stored(); ++unfreed) {
        linesFreed += unfreed->lines.size();
        release(*unfreed);
      }
    }
  };
  for (auto it = sales.rbegin(); it != sales.rend(); ++it) {
    for (const Line& l : it->lines) {
      POS_RETURN_IF_ERROR(lineRows.add({it->id, l.id, std::string_view(l.name), l.price, l.qty}));
    }
    freeStoredSales(std::next(it));
  }
  POS_RETURN_IF_ERROR(lineRows.finish());
  freeStoredSales(sales.rend());
  return Status();
}

}  // namespace

Result<Universal> Backup::exportUniversal() {
  Universal u;
  u.format = "pellimar-pos";
  u.version = 1;
  auto list = shop_.products();
  if (!list.ok()) return list.status();
  u.products = std::move(*list);
  // The sales report over every day, read as writeExport() reads it.
  std::vector<Sale> sales;
  std::vector<Line> lines;  // the lines of the last bill read
  const auto endBill = [&sales, &lines] {
    if (sales.empty()) return;
    sales.back().lines.assign(std::make_move_iterator(lines.begin()),
                              std::make_move_iterator(lines.end()));
    lines.clear();
  };
  POS_RETURN_IF_ERROR(db_.each(kBillsSql, {}, [&](RowView row) {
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
    if (const std::string_view product = row[5]; !product.empty()) {
      lines.push_back(
          Line{readInt(product), std::string(row[6]), readInt(row[7]), readInt(row[8])});
    }
    return Status();
  }));
  endBill();
  u.sales = std::move(sales);
  auto state = shop_.photos();
  if (!state.ok()) return state.status();
  if (!state->images.empty() || state->mode != "compact") {
    u.version = 2;
    u.productImages = std::move(state->images);
    u.photoMode = std::move(state->mode);
  }
  return u;
}

Status Backup::writeExport(JsonWriter& w) {
  auto keys = shop_.photoKeys();
  if (!keys.ok()) return keys.status();
  auto mode = shop_.photoMode();
  if (!mode.ok()) return mode.status();
  const bool photos = !keys->empty() || *mode != "compact";
  w.beginObject();
  w.key("format"), w.value("pellimar-pos");
  w.key("version"), w.value(int64_t{photos ? 2 : 1});
  w.key("products"), w.beginArray();
  POS_RETURN_IF_ERROR(
      db_.each("SELECT id,name,price,active FROM products ORDER BY id", {}, [&w](RowView row) {
        w.beginObject();
        w.key("id"), w.value(readInt(row[0]));
        w.key("name"), w.value(row[1]);
        w.key("price"), w.value(readInt(row[2]));
        w.key("active"), w.value(row[3] == "1");
        w.endObject();
        return Status();
      }));
  w.endArray();
  w.key("sales"), w.beginArray();
  bool open = false;  // a bill's lines array is open
  int64_t bill = 0;
  POS_RETURN_IF_ERROR(db_.each(kBillsSql, {}, [&](RowView row) {
    const int64_t id = readInt(row[0]);
    if (!open || id != bill) {
      if (open) w.endArray(), w.endObject();
      open = true;
      bill = id;
      w.beginObject();
      w.key("id"), w.value(id);
      w.key("created"), w.value(row[1]);
      w.key("total"), w.value(readInt(row[2]));
      w.key("voided"), w.value(row[3]);
      w.key("reason"), w.value(row[4]);
      w.key("lines"), w.beginArray();
    }
    // A real line always has a product id; a bill without lines has NULL.
    if (const std::string_view product = row[5]; !product.empty()) {
      w.beginObject();
      w.key("id"), w.value(readInt(product));
      w.key("name"), w.value(row[6]);
      w.key("price"), w.value(readInt(row[7]));
      w.key("qty"), w.value(readInt(row[8]));
      w.endObject();
    }
    return Status();
  }));
  if (open) w.endArray(), w.endObject();
  w.endArray();
  if (photos) {
    w.key("productImages"), w.beginObject();
    POS_RETURN_IF_ERROR(shop_.eachPhoto(*keys, [&w](std::string_view key, std::string_view data) {
      w.key(key);
      writePhoto(w, data);
      return Status();
    }));
    w.endObject();
    if (!mode->empty()) w.key("photoMode"), w.value(*mode);
  }
  w.endObject();
  return Status();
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
  return load(document, expected, otherPagesOpen);
}

Status Backup::restoreMode(Universal&& document, const Universal* expected,
                           const std::function<bool()>& otherPagesOpen) {
  Status s = load(document, expected, otherPagesOpen);
  // A refused document goes back whole: its caller answers before it frees a
  // million records.
  if (!s.ok()) return s;
  release(document);
  // A whole shop of small records has just been freed; the allocator would
  // keep its room for the life of the process.
  platform::releaseFreeMemory();
  return s;
}

template <typename Doc>
Status Backup::load(Doc& document, const Universal* expected,
                    const std::function<bool()>& otherPagesOpen) {
  constexpr bool consume = !std::is_const_v<Doc>;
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
    POS_RETURN_IF_ERROR(insertProducts<consume>(db_, *document.products));
    POS_RETURN_IF_ERROR(insertSales<consume>(db_, *document.sales));
    if (document.version == 2) {
      for (auto& [key, photo] : *document.productImages) {
        POS_RETURN_IF_ERROR(shop_.setPhoto(readInt(key), photo));
        if constexpr (consume) release(photo);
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
