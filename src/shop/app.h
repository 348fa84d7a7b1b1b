// The shop: the catalogue, checkout, the sales report and voiding, and the
// product photos, over one open database. Each operation is implemented in
// the file of its part (catalogue.cc, checkout.cc, report.cc, photos.cc).
//
// Thread safety: none of its own. Every operation expects the caller to hold
// the API mutex, the one lock that serialises all use of the database (the
// request gate holds it for the whole of every API request); none takes it.
// Errors: a failed operation returns one fixed user-facing message, or the
// lower-level "SQLite %d: %s" text, and leaves the database as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "shop/records.h"
#include "storage/db.h"

namespace pos {

class App {
 public:
  // Works on `db`, which must outlive it.
  explicit App(DB& db) : db_(db) {}

  // Catalogue.
  Result<std::vector<Product>> products();
  // The encoding of products() (the bytes writeJson gives for it). Kept
  // from one call to the next while the database stays unchanged, by this
  // program (DB::changeCount) or any other (DB::fileChangeCounter), so a
  // catalogue read again and again costs one header read and no query. The
  // text is shared, never copied: it stays valid, and the same, for as long
  // as the caller holds it, whatever changes afterwards.
  Result<std::shared_ptr<const std::string>> productsJson();
  Status save(int64_t id, const std::string& name, int64_t price, bool active);
  Status toggle(int64_t id);

  // Checkout: records the cart as one bill; returns its number.
  Result<int64_t> checkout(const std::vector<Line>& lines);

  // Report (bills of the days from..to, newest first) and voiding.
  Result<std::vector<Sale>> report(const std::string& from, const std::string& to);
  // Writes the encoding of report(from, to) (the bytes writeJson gives for
  // it) into `w`, each row encoded as it is read, without the records. On
  // failure returns report()'s error and leaves `w` holding part of the
  // encoding (the caller drops it).
  Status writeReport(const std::string& from, const std::string& to, JsonWriter& w);
  Status voidSale(int64_t id, const std::string& reason);

  // Product photos and the tile mode.
  Result<PhotoState> photos();
  // The keys (product ids as decimal text) of the stored photos in the order
  // of a PhotoMap; fails as photos() does when the store holds too many.
  Result<std::vector<std::string>> photoKeys();
  // Hands the photo of each of `keys` (as photoKeys() gives them) to
  // `onPhoto` in order, straight from the store: the texts are the
  // library's and valid only during the call. A key without a photo is
  // passed over. An error from `onPhoto` stops the reading and is returned.
  Status eachPhoto(
      const std::vector<std::string>& keys,
      const std::function<Status(std::string_view key, std::string_view data)>& onPhoto);
  // The tile mode as stored ("compact" when none is).
  Result<std::string> photoMode();
  Status setPhoto(int64_t id, const std::string& data);
  Status setPhotoMode(const std::string& mode);

 private:
  DB& db_;
  // productsJson()'s text and the change count and file change counter it
  // was read at.
  std::shared_ptr<const std::string> productsText_;
  uint64_t productsAt_ = 0;
  uint32_t productsCounter_ = 0;
};

}  // namespace pos
