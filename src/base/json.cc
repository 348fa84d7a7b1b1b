#include "base/json.h"

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace pos {

// ---- Writer ----------------------------------------------------------------

namespace {

// Printable ASCII that the encoding writes as it stands, as a table: the
// scan for the end of a plain run tests every byte of a 43 MB photo answer,
// and one load per byte is what keeps that scan cheap.
struct PlainTable {
  bool plain[256] = {};
  constexpr PlainTable() {
    for (int b = 0x20; b < 0x80; ++b)
      plain[b] = b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
  }
};
constexpr PlainTable kPlain;

constexpr bool plainAscii(unsigned char b) { return kPlain.plain[b]; }

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Runs of plain text (all of a photo's base64, most names) go in whole:
    // a byte at a time, a 40 MB photo answer took seconds.
    std::size_t run = i;
    while (run < s.size() && plainAscii(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      continue;
    }
    const std::size_t start = i;
    const char32_t cp = nextCodePoint(s, i);
    if (i == start + 1) {
      out += "\\ufffd";  // a byte that starts no valid UTF-8 sequence
    } else if (cp == 0x2028) {
      out += "\\u2028";
    } else if (cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
}

void JsonWriter::drainEvery(std::size_t every, std::function<void(std::string&)> drain) {
  drainAt_ = every;
  drain_ = std::move(drain);
}

void JsonWriter::separate() {
  if (drain_ && !out_.empty() && out_.size() >= drainAt_) drain_(out_);
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void JsonWriter::beginObject() {
  separate();
  out_ += '{';
  first_.push_back(true);
}
void JsonWriter::endObject() {
  out_ += '}';
  first_.pop_back();
}
void JsonWriter::beginArray() {
  separate();
  out_ += '[';
  first_.push_back(true);
}
void JsonWriter::endArray() {
  out_ += ']';
  first_.pop_back();
}
void JsonWriter::key(std::string_view name) {
  separate();
  appendJsonString(out_, name);
  out_ += ':';
  afterKey_ = true;
}
void JsonWriter::value(std::string_view text) {
  separate();
  appendJsonString(out_, text);
}
void JsonWriter::value(int64_t n) {
  separate();
  out_ += std::to_string(n);
}
void JsonWriter::value(bool b) {
  separate();
  out_ += b ? "true" : "false";
}
void JsonWriter::null() {
  separate();
  out_ += "null";
}
// ---- Targets ---------------------------------------------------------------

Status JsonTarget::typeError(const char* got) const {
  return errorStatus(std::string("JSON: cannot decode ") + got + " into " + expected());
}
Result<JsonTarget*> JsonTarget::member(std::string_view) { return typeError("object"); }
Result<JsonTarget*> JsonTarget::element() { return typeError("array"); }

namespace {

class IntField : public JsonTarget {
 public:
  explicit IntField(int64_t& f) : f_(f) {}
  Status integer(int64_t v) override {
    f_ = v;
    return Status();
  }

 protected:
  const char* expected() const override { return "an integer"; }

 private:
  int64_t& f_;
};

class StringField : public JsonTarget {
 public:
  explicit StringField(std::string& f) : f_(f) {}
  // A field with room enough takes a copy: the decoder keeps its own buffer
  // for the next text, and a field that is reused keeps its room too.
  Status string(std::string&& v) override {
    if (v.size() <= f_.capacity()) {
      f_.assign(v);
    } else {
      f_ = std::move(v);
    }
    return Status();
  }

 protected:
  const char* expected() const override { return "a string"; }

 private:
  std::string& f_;
};

class BoolField : public JsonTarget {
 public:
  explicit BoolField(bool& f) : f_(f) {}
  Status boolean(bool v) override {
    f_ = v;
    return Status();
  }

 protected:
  const char* expected() const override { return "a boolean"; }

 private:
  bool& f_;
};

// Skipped fields: the kept fields' checks (the same expected()), nothing kept.

class SkipInteger : public JsonTarget {
 public:
  Status integer(int64_t) override { return Status(); }

 protected:
  const char* expected() const override { return "an integer"; }
};

class SkipString : public JsonTarget {
 public:
  Status string(std::string&&) override { return Status(); }

 protected:
  const char* expected() const override { return "a string"; }
};

class SkipBoolean : public JsonTarget {
 public:
  Status boolean(bool) override { return Status(); }

 protected:
  const char* expected() const override { return "a boolean"; }
};

class StringMap : public JsonTarget {
 public:
  StringMap(std::map<std::string, std::string>& m, std::size_t maxKeys)
      : m_(m), maxKeys_(maxKeys) {}
  Status beginObject() override { return Status(); }
  Result<JsonTarget*> member(std::string_view name) override {
    current_.reset();
    const std::string key(name);
    if (m_.size() >= maxKeys_ && !m_.contains(key)) return &skip_;
    current_ = std::make_unique<StringField>(m_[key]);
    return current_.get();
  }

 protected:
  const char* expected() const override { return "an object of strings"; }

 private:
  std::map<std::string, std::string>& m_;
  std::size_t maxKeys_;
  SkipString skip_;
  std::unique_ptr<JsonTarget> current_;
};

}  // namespace

JsonTarget& jsonSkipInteger() {
  static SkipInteger target;
  return target;
}
JsonTarget& jsonSkipString() {
  static SkipString target;
  return target;
}
JsonTarget& jsonSkipBoolean() {
  static SkipBoolean target;
  return target;
}

std::unique_ptr<JsonTarget> jsonField(int64_t& f) { return std::make_unique<IntField>(f); }
std::unique_ptr<JsonTarget> jsonField(std::string& f) { return std::make_unique<StringField>(f); }
std::unique_ptr<JsonTarget> jsonField(bool& f) { return std::make_unique<BoolField>(f); }
std::unique_ptr<JsonTarget> jsonStringMap(std::map<std::string, std::string>& m,
                                          std::size_t maxKeys) {
  return std::make_unique<StringMap>(m, maxKeys);
}

namespace {
// A name or a piece of input quoted in a message: at most 64 bytes (whole
// characters) and an ellipsis, so that a hostile document is not echoed back.
std::string quoted(std::string_view text) {
  constexpr std::size_t kMax = 64;
  if (text.size() <= kMax) return std::string(text);
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    nextCodePoint(text, at);
    if (at > kMax) break;
    end = at;
  }
  return std::string(text.substr(0, end)) + "…";
}
}  // namespace

namespace {
// The field a member name stands for: the one of exactly that name, else the
// first whose name differs only in ASCII letter case; null when none.
template <typename Field>
const Field* matchField(const std::vector<Field>& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (name == f.name) return &f;
  }
  for (const auto& f : fields) {
    if (equalsIgnoreAsciiCase(name, f.name)) return &f;
  }
  return nullptr;
}

Status unknownMember(std::string_view name) {
  return errorStatus("JSON: unknown member \"" + quoted(name) + "\"");
}
}  // namespace

Result<JsonTarget*> JsonRecord::member(std::string_view name) {
  const Field* match = matchField(fields_, name);
  if (!match) return unknownMember(name);
  Field& field = fields_[static_cast<std::size_t>(match - fields_.data())];
  if (!field.target) field.target = field.make();
  return field.target.get();
}

Result<JsonTarget*> JsonSkipRecord::member(std::string_view name) {
  const Field* match = matchField(fields_, name);
  if (!match) return unknownMember(name);
  return match->target;
}

// ---- SAX driver ------------------------------------------------------------

namespace {

class Driver {
 public:
  Driver(JsonTarget& root, std::size_t size) : root_(root), size_(size) {}

  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() {
    return scalar([](JsonTarget* t) { return t->null(); });
  }
  bool boolean(bool v) {
    return scalar([v](JsonTarget* t) { return t->boolean(v); });
  }
  bool number_integer(number_integer_t v) {
    return scalar([v](JsonTarget* t) { return t->integer(v); });
  }
  bool number_unsigned(number_unsigned_t v) {
    if (v > static_cast<number_unsigned_t>(INT64_MAX)) {
      return fail("JSON: number " + std::to_string(v) + " is out of range");
    }
    return scalar([v](JsonTarget* t) { return t->integer(static_cast<int64_t>(v)); });
  }
  bool number_float(number_float_t, const string_t& text) {
    return fail("JSON: number " + text + " is not an integer in range");
  }
  bool string(string_t& v) {
    return scalar([&v](JsonTarget* t) { return t->string(std::move(v)); });
  }
  bool binary(binary_t&) { return fail("JSON: unexpected binary value"); }
  bool start_object(std::size_t) {
    JsonTarget* t = next();
    if (!t) return false;
    if (!check(t->beginObject())) return false;
    stack_.push_back({t, true});
    return true;
  }
  bool key(string_t& name) {
    auto r = stack_.back().target->member(name);
    if (!r.ok()) return check(r.status());
    pendingMember_ = *r;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    JsonTarget* t = next();
    if (!t) return false;
    t->arrayBytesAtMost(size_ - consumed_);
    if (!check(t->beginArray())) return false;
    stack_.push_back({t, false});
    return true;
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (rootDone_) {
      trailing_ = true;
      status_ = errorStatus(kInvalidInput);
      return false;
    }
    std::string what = ex.what();
    const auto bracket = what.find("] ");
    if (what.rfind("[json.exception", 0) == 0 && bracket != std::string::npos) {
      what = what.substr(bracket + 2);
    }
    // The library quotes everything read since the last string or number,
    // which can be most of a hostile body.
    constexpr std::string_view kLastRead = "; last read: '";
    if (const auto at = what.find(kLastRead); at != std::string::npos && what.back() == '\'') {
      const std::size_t from = at + kLastRead.size();
      what = what.substr(0, from) +
             quoted(std::string_view(what).substr(from, what.size() - from - 1)) + "'";
    }
    status_ = errorStatus("JSON: " + what);
    return false;
  }

  Status status() const { return status_; }
  bool trailing() const { return trailing_; }
  // The parser has read at least this many bytes of the text.
  void passed(std::size_t consumed) { consumed_ = consumed; }

 private:
  struct Frame {
    JsonTarget* target;
    bool object;
  };

  JsonTarget* next() {
    if (stack_.empty()) return &root_;
    Frame& top = stack_.back();
    if (top.object) return pendingMember_;
    auto r = top.target->element();
    if (!r.ok()) {
      check(r.status());
      return nullptr;
    }
    return *r;
  }
  template <typename F>
  bool scalar(F f) {
    JsonTarget* t = next();
    if (!t) return false;
    if (!check(f(t))) return false;
    if (stack_.empty()) rootDone_ = true;
    return true;
  }
  bool close() {
    JsonTarget* t = stack_.back().target;
    const bool object = stack_.back().object;
    stack_.pop_back();
    if (!check(object ? t->endObject() : t->endArray())) return false;
    if (stack_.empty()) rootDone_ = true;
    return true;
  }
  bool check(Status s) {
    if (s.ok()) return true;
    status_ = std::move(s);
    return false;
  }
  bool fail(std::string message) { return check(errorStatus(std::move(message))); }

  JsonTarget& root_;
  std::size_t size_;
  std::size_t consumed_ = 0;
  std::vector<Frame> stack_;
  JsonTarget* pendingMember_ = nullptr;
  bool rootDone_ = false;
  bool trailing_ = false;
  Status status_;
};

}  // namespace

// Reads the text for the parser (which only ever moves forward) and reports
// every MiB passed.
class ReportingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  static constexpr std::size_t kStep = 1 << 20;

  ReportingIterator(const char* base, const char* at,
                    const std::function<void(std::size_t)>* consumed)
      : base_(base), at_(at), next_(base + kStep), consumed_(consumed) {}
  const char& operator*() const { return *at_; }
  ReportingIterator& operator++() {
    if (++at_ == next_) {
      (*consumed_)(static_cast<std::size_t>(at_ - base_));
      next_ += kStep;
    }
    return *this;
  }
  ReportingIterator operator++(int) {
    ReportingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const ReportingIterator& other) const { return at_ == other.at_; }

 private:
  const char* base_;
  const char* at_;
  const char* next_;
  const std::function<void(std::size_t)>* consumed_;
};

JsonDecodeOutcome decodeJsonDetailed(std::string_view text, JsonTarget& target) {
  return decodeJsonDetailed(text, target, [](std::size_t) {});
}

JsonDecodeOutcome decodeJsonDetailed(std::string_view text, JsonTarget& target,
                                     const std::function<void(std::size_t)>& consumed) {
  Driver driver(target, text.size());
  const std::function<void(std::size_t)> report = [&](std::size_t n) {
    driver.passed(n);
    consumed(n);
  };
  const char* base = text.data();
  const bool ok = nlohmann::json::sax_parse(ReportingIterator(base, base, &report),
                                            ReportingIterator(base, base + text.size(), &report),
                                            &driver, nlohmann::json::input_format_t::json, true);
  JsonDecodeOutcome out;
  if (!ok) {
    out.status = driver.status();
    if (out.status.ok()) out.status = errorStatus("JSON: malformed input");
    out.trailingData = driver.trailing();
  }
  return out;
}

Status decodeJson(std::string_view text, JsonTarget& target) {
  return decodeJsonDetailed(text, target).status;
}

}  // namespace pos
