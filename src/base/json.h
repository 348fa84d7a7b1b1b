// JSON for the wire and the stored backup document.
//
// JsonWriter produces the system's byte-exact encoding: compact, members in
// the order the caller writes them, "<", ">", "&", U+2028 and U+2029 escaped,
// other non-ASCII characters written as UTF-8 (invalid UTF-8 becomes U+FFFD).
//
// decodeJson() is the strict decoder for request bodies: it maps one JSON
// value straight onto records through JsonTarget objects (no document tree),
// refuses members a record does not have, and reports anything after the
// first value. Not thread-safe per instance; independent instances are.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace pos {

void appendJsonString(std::string& out, std::string_view text);

class JsonWriter {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);
  void value(std::string_view text);
  void value(const char* text) { value(std::string_view(text)); }
  void value(int64_t number);
  void value(bool flag);
  void null();

  std::string& str() { return out_; }
  std::string take() { return std::move(out_); }

  // Makes room for `bytes` of text, so that an encoding whose size the caller
  // knows is written without the copies of a growing string.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  // Before each key or value, once the text written so far (str()) holds at
  // least `every` bytes, hands it to `drain`, which takes the bytes away
  // (usually sends and clears them). Lets an encoding be sent as it is made
  // instead of being held whole; the bytes handed on, in order, followed by
  // what str() holds at the end, are the whole encoding.
  void drainEvery(std::size_t every, std::function<void(std::string&)> drain);

 private:
  void separate();
  std::string out_;
  std::size_t drainAt_ = 0;
  std::function<void(std::string&)> drain_;
  std::vector<bool> first_;  // one entry per open container
  bool afterKey_ = false;
};

// ---- Strict decoding -------------------------------------------------------

// Receives the events of one JSON value. The defaults refuse the value with
// a type error; a JSON null is accepted everywhere and leaves the target as
// it is (subclasses for optional values override null()).
class JsonTarget {
 public:
  virtual ~JsonTarget() = default;
  virtual Status null() { return Status(); }
  virtual Status boolean(bool) { return typeError("boolean"); }
  virtual Status integer(int64_t) { return typeError("number"); }
  // The text is valid only during the call; a target keeps a copy.
  virtual Status string(std::string_view) { return typeError("string"); }
  // Objects: beginObject, then for each member a target from member(), then endObject.
  virtual Status beginObject() { return typeError("object"); }
  virtual Result<JsonTarget*> member(std::string_view name);
  virtual Status endObject() { return Status(); }
  virtual Status beginArray() { return typeError("array"); }
  virtual Result<JsonTarget*> element();
  virtual Status endArray() { return Status(); }
  // Called just before beginArray with a bound on the bytes of input the
  // array can take (everything not yet read); a hint, never an error.
  virtual void arrayBytesAtMost(std::size_t) {}

 protected:
  virtual const char* expected() const { return "value"; }
  Status typeError(const char* got) const;
};

// Targets for plain fields. They keep a pointer to the field, which must outlive them.
std::unique_ptr<JsonTarget> jsonField(int64_t& field);
std::unique_ptr<JsonTarget> jsonField(std::string& field);
std::unique_ptr<JsonTarget> jsonField(bool& field);

// A record: fields are matched by exact name, then without regard to ASCII
// letter case; an unknown member is an error. Field names are distinct. A
// field's target is made when its member first appears and serves every
// later appearance (a record decoded many times over, as a list's element,
// makes each target once).
class JsonRecord : public JsonTarget {
 public:
  using Factory = std::function<std::unique_ptr<JsonTarget>()>;
  void field(const char* name, Factory make) {
    fields_.push_back({name, std::move(make), nullptr});
  }
  Status beginObject() override {
    next_ = 0;
    return Status();
  }
  Result<JsonTarget*> member(std::string_view name) override;

 protected:
  const char* expected() const override { return "object"; }

 private:
  struct Field {
    std::string_view name;  // measured once, not at every member
    Factory make;
    std::unique_ptr<JsonTarget> target;
  };
  std::vector<Field> fields_;
  // The field after the last one matched: members mostly come in the
  // order of the fields, so this one is looked at first.
  std::size_t next_ = 0;
};

// Targets that keep nothing: each refuses exactly what the matching kept
// target refuses (jsonField, JsonRecord, JsonList), with the same message,
// and accepts the rest. They hold no state and allocate nothing, so one
// instance serves any number of values, in any thread.
JsonTarget& jsonSkipInteger();
JsonTarget& jsonSkipString();
JsonTarget& jsonSkipBoolean();

// A record whose fields are skipped with the given targets, which must
// outlive it; names are matched as JsonRecord matches them.
class JsonSkipRecord : public JsonTarget {
 public:
  struct Field {
    std::string_view name;
    JsonTarget* target;
  };
  explicit JsonSkipRecord(std::vector<Field> fields) : fields_(std::move(fields)) {}
  Status beginObject() override { return Status(); }
  Result<JsonTarget*> member(std::string_view name) override;

 protected:
  const char* expected() const override { return "object"; }

 private:
  std::vector<Field> fields_;
};

// A list whose elements are skipped with `element`, which must outlive it.
class JsonSkipList : public JsonTarget {
 public:
  explicit JsonSkipList(JsonTarget& element) : element_(element) {}
  Status beginArray() override { return Status(); }
  Result<JsonTarget*> element() override { return &element_; }

 protected:
  const char* expected() const override { return "array"; }

 private:
  JsonTarget& element_;
};

// A list: elements are appended to `list` and decoded with `bind(element)`.
// A JSON array replaces the list's contents; null leaves it unchanged.
//
// Two bounds keep a hostile array from growing the list: at most `maxKept`
// elements are kept, and `screen`, when given, judges each element once it is
// complete (when the next one begins, or at the end of the array); when it
// returns false, the element is kept as the screen left it and no later one
// is. Elements that are not kept are still decoded, strictly and in full, so
// decoding errors are found wherever they are: with `skip` when given (a
// target that keeps nothing and refuses what `bind` refuses, which must
// outlive the list), else into a scratch element that is then dropped.
//
// Every element is decoded into one slot, bound once, and moved into the
// list when complete, so an element costs no targets and no copy of what it
// holds. A list that has no reserveFor() sets aside room for as many elements
// as it held the last time and, when that was too much, gives the rest back
// at the end of the array: the lists of like elements (a bill's lines) are
// then made at their exact size at once. `bind` must bind only the element it
// is given.
//
// With reserveFor(n), n being the fewest bytes of input (a separator
// included) that any element the list keeps can take, the list reserves
// room for as many elements as the rest of the input can hold before the
// array begins: the list then never moves, and memory that is reserved but
// never written costs nothing where pages are given out on first use.
template <typename T>
class JsonList : public JsonTarget {
 public:
  using Binder = std::function<std::unique_ptr<JsonTarget>(T&)>;
  using Screen = std::function<bool(T&)>;
  JsonList(std::vector<T>& list, Binder bind, Screen screen = {},
           std::size_t maxKept = std::numeric_limits<std::size_t>::max(),
           JsonTarget* skip = nullptr)
      : list_(list),
        bind_(std::move(bind)),
        screen_(std::move(screen)),
        maxKept_(maxKept),
        skip_(skip) {}
  JsonList& reserveFor(std::size_t minKeptBytes) {
    minKeptBytes_ = minKeptBytes;
    return *this;
  }
  // At the end of each array, hands over the list and how many of its
  // elements, from the first, the screen accepted (0 without a screen), so
  // that what the screen checked need not be checked again.
  using Done = std::function<void(const std::vector<T>&, std::size_t)>;
  JsonList& whenDone(Done done) {
    done_ = std::move(done);
    return *this;
  }
  // Called with the list each time reserveFor() has set room aside in it,
  // before the first element is kept: for a caller that gives the system
  // advice on that room.
  using Reserved = std::function<void(std::vector<T>&)>;
  JsonList& whenReserved(Reserved reserved) {
    reserved_ = std::move(reserved);
    return *this;
  }
  void arrayBytesAtMost(std::size_t bytes) override {
    // The first element has no separator, and a screen may keep one more
    // element that fails it.
    if (minKeptBytes_ == 0) return;
    list_.reserve(std::min(maxKept_, bytes / minKeptBytes_ + 2));
    if (reserved_) reserved_(list_);
  }
  Status beginArray() override {
    list_.clear();
    if (minKeptBytes_ == 0) list_.reserve(std::min(maxKept_, lastSize_));
    closed_ = false;
    pending_ = false;
    return Status();
  }
  Result<JsonTarget*> element() override {
    settle();
    if (closed_ || list_.size() >= maxKept_) {
      if (skip_) return skip_;
    } else {
      pending_ = true;
    }
    // The slot was moved from, or holds a skipped element: start afresh.
    static const T kEmpty{};
    slot_ = kEmpty;
    if (!slotTarget_) slotTarget_ = bind_(slot_);
    return slotTarget_.get();
  }
  Status endArray() override {
    settle();
    if (minKeptBytes_ == 0) {
      lastSize_ = list_.size();
      if (list_.capacity() > list_.size()) list_.shrink_to_fit();
    }
    if (done_) done_(list_, !screen_ ? 0 : closed_ ? list_.size() - 1 : list_.size());
    return Status();
  }

 protected:
  const char* expected() const override { return "array"; }

 private:
  void settle() {
    if (!pending_) return;
    pending_ = false;
    // The screen runs on the slot, so that an element it cuts down is never
    // kept whole.
    if (screen_ && !screen_(slot_)) closed_ = true;
    list_.push_back(std::move(slot_));
  }
  std::vector<T>& list_;
  Binder bind_;
  Screen screen_;
  std::size_t maxKept_;
  JsonTarget* skip_;
  Done done_;
  Reserved reserved_;
  std::size_t minKeptBytes_ = 0;
  std::size_t lastSize_ = 0;  // elements kept by the last array
  bool closed_ = false;
  bool pending_ = false;
  T slot_{};
  std::unique_ptr<JsonTarget> slotTarget_;
};

// An optional value: null resets it, anything else makes it present and is
// decoded with `bind(value)`.
template <typename T>
class JsonOptional : public JsonTarget {
 public:
  using Binder = std::function<std::unique_ptr<JsonTarget>(T&)>;
  JsonOptional(std::optional<T>& field, Binder bind) : field_(field), bind_(std::move(bind)) {}
  Status null() override {
    field_.reset();
    target_.reset();  // it was bound to the value just dropped
    return Status();
  }
  Status boolean(bool v) override { return inner()->boolean(v); }
  Status integer(int64_t v) override { return inner()->integer(v); }
  Status string(std::string_view v) override { return inner()->string(v); }
  Status beginObject() override { return inner()->beginObject(); }
  Result<JsonTarget*> member(std::string_view n) override { return inner()->member(n); }
  Status endObject() override { return inner()->endObject(); }
  Status beginArray() override { return inner()->beginArray(); }
  Result<JsonTarget*> element() override { return inner()->element(); }
  Status endArray() override { return inner()->endArray(); }
  void arrayBytesAtMost(std::size_t bytes) override { inner()->arrayBytesAtMost(bytes); }

 private:
  JsonTarget* inner() {
    if (!target_) {
      if (!field_) field_.emplace();
      target_ = bind_(*field_);
    }
    return target_.get();
  }
  std::optional<T>& field_;
  Binder bind_;
  std::unique_ptr<JsonTarget> target_;
};

// A map from member names to texts (for example photos by product id). An
// object adds to the map (a repeated key: the later value wins). Once the map
// holds `maxKeys` entries, members under new names are decoded and dropped.
std::unique_ptr<JsonTarget> jsonStringMap(
    std::map<std::string, std::string>& field,
    std::size_t maxKeys = std::numeric_limits<std::size_t>::max());

// The message used when anything but white space follows the first value.
inline constexpr const char* kInvalidInput = "invalid input";

// Decodes the first JSON value of `text` into `target`. A malformed or
// mismatched first value returns the decoder's own message; a well-formed
// first value followed by anything but white space returns kInvalidInput.
// A NUL byte ends the text, as in a C string; a UTF-8 byte order mark may
// open it. Numbers are taken only as integers of the signed 64-bit range.
// On failure the target may be partly filled; callers discard it.
Status decodeJson(std::string_view text, JsonTarget& target);

// Like decodeJson, but also reports whether the first value was complete and
// well formed when trailing data made the decode fail (for callers that word
// that case differently).
struct JsonDecodeOutcome {
  Status status;
  bool trailingData = false;  // the first value decoded fine; more followed
};
JsonDecodeOutcome decodeJsonDetailed(std::string_view text, JsonTarget& target);

// Like decodeJsonDetailed, for a text the caller gives up: it is decoded in
// place (texts are unescaped where they lie, so no text is copied before its
// target takes it) and is left with unspecified contents. Calls `consumed(n)`
// each time the decoder has gone about another MiB: it never reads or writes
// those first n bytes again, so a caller that will not either can hand their
// memory back meanwhile.
JsonDecodeOutcome decodeJsonDetailed(std::string& text, JsonTarget& target,
                                     const std::function<void(std::size_t)>& consumed);

// Like the in-place decodeJsonDetailed, for a text that is still arriving:
// `text` holds what has arrived so far and has room (capacity) for the whole
// of it, so that its bytes never move. Each time the decoder has read all
// that `text` holds, it calls `more`, which appends the next bytes (at least
// one) and returns true, or returns false when no more will come; what has
// arrived by then is the whole text. A text that fails to decode is not read
// to its end. The outcome is exactly decodeJsonDetailed's for the whole text.
JsonDecodeOutcome decodeJsonArriving(std::string& text, const std::function<bool()>& more,
                                     JsonTarget& target,
                                     const std::function<void(std::size_t)>& consumed);

}  // namespace pos
