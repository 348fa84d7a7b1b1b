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

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  // Appends an already-encoded JSON value verbatim.
  void raw(std::string_view json);

  std::string& str() { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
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
  virtual Status string(std::string&&) { return typeError("string"); }
  // Objects: beginObject, then for each member a target from member(), then endObject.
  virtual Status beginObject() { return typeError("object"); }
  virtual Result<JsonTarget*> member(std::string_view name);
  virtual Status endObject() { return Status(); }
  virtual Status beginArray() { return typeError("array"); }
  virtual Result<JsonTarget*> element();
  virtual Status endArray() { return Status(); }

 protected:
  virtual const char* expected() const { return "value"; }
  Status typeError(const char* got) const;
};

// Targets for plain fields. They keep a pointer to the field, which must outlive them.
std::unique_ptr<JsonTarget> jsonField(int64_t& field);
std::unique_ptr<JsonTarget> jsonField(std::string& field);
std::unique_ptr<JsonTarget> jsonField(bool& field);

// A record: fields are matched by exact name, then without regard to ASCII
// letter case; an unknown member is an error. Field targets are made on demand.
class JsonRecord : public JsonTarget {
 public:
  using Factory = std::function<std::unique_ptr<JsonTarget>()>;
  void field(const char* name, Factory make) { fields_.push_back({name, std::move(make)}); }
  Status beginObject() override { return Status(); }
  Result<JsonTarget*> member(std::string_view name) override;

 protected:
  const char* expected() const override { return "object"; }

 private:
  struct Field {
    const char* name;
    Factory make;
  };
  std::vector<Field> fields_;
  std::unique_ptr<JsonTarget> current_;
};

// A list: elements are appended to `list` and decoded with `bind(element)`.
// A JSON array replaces the list's contents; null leaves it unchanged.
template <typename T>
class JsonList : public JsonTarget {
 public:
  using Binder = std::function<std::unique_ptr<JsonTarget>(T&)>;
  JsonList(std::vector<T>& list, Binder bind) : list_(list), bind_(std::move(bind)) {}
  Status beginArray() override {
    list_.clear();
    return Status();
  }
  Result<JsonTarget*> element() override {
    current_.reset();
    list_.emplace_back();
    current_ = bind_(list_.back());
    return current_.get();
  }

 protected:
  const char* expected() const override { return "array"; }

 private:
  std::vector<T>& list_;
  Binder bind_;
  std::unique_ptr<JsonTarget> current_;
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
    return Status();
  }
  Status boolean(bool v) override { return inner()->boolean(v); }
  Status integer(int64_t v) override { return inner()->integer(v); }
  Status string(std::string&& v) override { return inner()->string(std::move(v)); }
  Status beginObject() override { return inner()->beginObject(); }
  Result<JsonTarget*> member(std::string_view n) override { return inner()->member(n); }
  Status endObject() override { return inner()->endObject(); }
  Status beginArray() override { return inner()->beginArray(); }
  Result<JsonTarget*> element() override { return inner()->element(); }
  Status endArray() override { return inner()->endArray(); }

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
// object adds to the map (a repeated key: the later value wins).
std::unique_ptr<JsonTarget> jsonStringMap(std::map<std::string, std::string>& field);

// The message used when anything but white space follows the first value.
inline constexpr const char* kInvalidInput = "invalid input";

// Decodes the first JSON value of `text` into `target`. A malformed or
// mismatched first value returns the decoder's own message; a well-formed
// first value followed by anything but white space returns kInvalidInput.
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

}  // namespace pos
