#include "base/json.h"

#include <algorithm>
#include <charconv>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "base/text.h"

namespace pos::json_internal {

// The reader's input for decoding in place, bounded by the end of the text
// rather than by a NUL after it: the reader takes every byte of a UTF-8
// sequence before judging it, so a lead byte at the very end would otherwise
// walk it past the text. Texts are unescaped behind the read position.
//
// With `more`, the text may still be arriving: at its end the stream asks
// `more` for the next bytes (appended to `text`, which never moves) and
// reads on; the text ends when `more` returns false.
class InPlaceStream {
 public:
  using Ch = char;
  InPlaceStream(std::string& text, std::size_t skipped, const std::function<bool()>* more)
      : text_(&text),
        more_(more),
        src_(text.data() + skipped),
        head_(src_),
        end_(text.data() + text.size()) {}
  Ch Peek() { return src_ != end_ || arrive() ? *src_ : '\0'; }
  Ch Take() { return src_ != end_ || arrive() ? *src_++ : '\0'; }
  std::size_t Tell() const { return static_cast<std::size_t>(src_ - head_); }
  Ch* PutBegin() { return dst_ = src_; }
  // Past the end only on input the reader refuses; nothing is written there.
  void Put(Ch c) {
    if (dst_ != end_) *dst_++ = c;
  }
  std::size_t PutEnd(Ch* begin) const { return static_cast<std::size_t>(dst_ - begin); }
  void Flush() {}

 private:
  // Waits for more of the text; false at its end. The stream itself is not
  // handed on, so that the reader's loops keep it in registers.
  bool arrive() {
    end_ = arrived(src_, text_, more_);
    return src_ != end_;
  }
  [[gnu::noinline]] static char* arrived(char* at, std::string* text,
                                         const std::function<bool()>* more) {
    while (more && (*more)()) {
      char* end = text->data() + text->size();
      if (at != end) return end;
    }
    return at;
  }
  std::string* text_;
  const std::function<bool()>* more_;
  char* src_;
  char* dst_ = nullptr;
  char* head_;
  char* end_;
};

}  // namespace pos::json_internal

// Lets the reader work on a copy of the stream in its inner loops, as it does
// for its own in-place stream.
template <>
struct rapidjson::StreamTraits<pos::json_internal::InPlaceStream> {
  enum { copyOptimization = 1 };
};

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
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out_.append(digits, static_cast<std::size_t>(end - digits));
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
  // A field that is reused keeps its room. A text that needs room of its
  // own gets it at its size (assigning would take half as much again, and a
  // million bills hold a million such texts).
  Status string(std::string_view v) override {
    if (v.size() > f_.capacity()) {
      f_ = std::string(v);
    } else {
      f_.assign(v);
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
  Status string(std::string_view) override { return Status(); }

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
  // The names are distinct: an exact match is the one matchField finds.
  std::size_t at = next_;
  if (at >= fields_.size() || name != fields_[at].name) {
    const Field* match = matchField(fields_, name);
    if (!match) return unknownMember(name);
    at = static_cast<std::size_t>(match - fields_.data());
  }
  next_ = at + 1;
  Field& field = fields_[at];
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

// The reader's settings: no recursion however deep the input nests, UTF-8
// checked byte by byte, stop after the first value (what follows is judged
// here), and numbers handed over as their text so that integers are taken
// exactly and everything else is refused.
constexpr unsigned kParseFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
    rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag;

constexpr std::size_t kReportStep = std::size_t{1} << 20;

// An escaped lone low surrogate (\udc00) reaches the handler encoded as the
// three bytes ED B0..BF xx: the reader checks that a high surrogate is
// followed by a low one, not that a low one follows a high one. Raw bytes
// of that form never get this far (they fail the UTF-8 check).
bool holdsLoneSurrogate(std::string_view text) {
  // Most texts are names and numbers' worth of bytes: a plain look at each
  // byte beats a call into the library's search for those.
  constexpr std::size_t kShort = 32;
  if (text.size() <= kShort) {
    for (std::size_t at = 0; at + 1 < text.size(); ++at) {
      if (text[at] == '\xED' && static_cast<unsigned char>(text[at + 1]) >= 0xA0) return true;
    }
    return false;
  }
  for (std::size_t at = text.find('\xED'); at != std::string_view::npos;
       at = text.find('\xED', at + 1)) {
    if (at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0xA0) return true;
  }
  return false;
}

Status surrogateError() { return errorStatus("JSON: invalid string: lone surrogate escape"); }

// Maps the reader's events onto the targets. `Stream` is the reader's input;
// it tells how far the reader has come (never further than it has read).
template <typename Stream>
class Driver {
 public:
  using Ch = char;

  Driver(JsonTarget& root, Stream& stream, std::size_t size,
         const std::function<void(std::size_t)>* consumed)
      : root_(root), stream_(stream), size_(size), consumed_(consumed) {}

  bool Null() {
    return scalar([](JsonTarget* t) { return t->null(); });
  }
  bool Bool(bool v) {
    return scalar([v](JsonTarget* t) { return t->boolean(v); });
  }
  // With numbers as texts the reader calls only RawNumber.
  bool Int(int) { return unexpectedNumber(); }
  bool Uint(unsigned) { return unexpectedNumber(); }
  bool Int64(int64_t) { return unexpectedNumber(); }
  bool Uint64(uint64_t) { return unexpectedNumber(); }
  bool Double(double) { return unexpectedNumber(); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view number(text, length);
    // The reader has checked the grammar: what has no fraction or exponent
    // is an optional minus and digits.
    if (number.find_first_of(".eE") != std::string_view::npos) {
      return fail("JSON: number " + quoted(number) + " is not an integer in range");
    }
    int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size()) {
      return fail("JSON: number " + quoted(number) + " is out of range");
    }
    return scalar([value](JsonTarget* t) { return t->integer(value); });
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view view(text, length);
    if (holdsLoneSurrogate(view)) return check(surrogateError());
    // The text lies unescaped in the input (in place) or in the reader's
    // buffer: a target that keeps it copies it from there, once.
    return scalar([view](JsonTarget* t) { return t->string(view); });
  }
  bool StartObject() {
    JsonTarget* t = next();
    if (!t) return false;
    if (!check(t->beginObject())) return false;
    stack_.push_back({t, true});
    return true;
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view name(text, length);
    if (holdsLoneSurrogate(name)) return check(surrogateError());
    auto r = stack_.back().target->member(name);
    if (!r.ok()) return check(r.status());
    pendingMember_ = *r;
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() {
    JsonTarget* t = next();
    if (!t) return false;
    t->arrayBytesAtMost(size_ - stream_.Tell());
    if (!check(t->beginArray())) return false;
    stack_.push_back({t, false});
    return true;
  }
  bool EndArray(rapidjson::SizeType) { return close(); }

  // The handler's own failure, if it stopped the reader.
  const Status& status() const { return status_; }

 private:
  struct Frame {
    JsonTarget* target;
    bool object;
  };

  JsonTarget* next() {
    report();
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
    return t && check(f(t));
  }
  bool close() {
    JsonTarget* t = stack_.back().target;
    const bool object = stack_.back().object;
    stack_.pop_back();
    return check(object ? t->endObject() : t->endArray());
  }
  // Called as each value begins: everything before the reader's position
  // has been handed over, and (in place) the next text is written after it.
  void report() {
    if (!consumed_) return;
    const std::size_t at = stream_.Tell();
    if (at < nextReport_) return;
    (*consumed_)(at);
    nextReport_ = at + kReportStep;
  }
  bool check(Status s) {
    if (s.ok()) return true;
    status_ = std::move(s);
    return false;
  }
  bool fail(std::string message) { return check(errorStatus(std::move(message))); }
  bool unexpectedNumber() { return fail("JSON: unexpected number event"); }

  JsonTarget& root_;
  Stream& stream_;
  std::size_t size_;
  const std::function<void(std::size_t)>* consumed_;
  std::size_t nextReport_ = kReportStep;
  std::vector<Frame> stack_;
  JsonTarget* pendingMember_ = nullptr;
  Status status_;
};

// A byte order mark may open the text (and only there); the reader does not
// know it.
std::size_t byteOrderMark(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
}

// Runs the reader over `stream`, which starts `skipped` bytes into a text of
// at most `size` bytes. `text()` is the text as far as it has arrived.
template <unsigned kFlags, typename Stream, typename Text>
JsonDecodeOutcome decodeStream(const Text& text, std::size_t size, std::size_t skipped,
                               Stream& stream, JsonTarget& target,
                               const std::function<void(std::size_t)>* consumed,
                               const std::function<bool()>* more) {
  Driver<Stream> driver(target, stream, size - skipped, consumed);
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, driver);
  JsonDecodeOutcome out;
  if (result.IsError()) {
    out.status = driver.status();
    if (out.status.ok()) {
      out.status = errorStatus(std::string("JSON: ") + rapidjson::GetParseError_En(result.Code()) +
                               " (at byte " + std::to_string(skipped + result.Offset()) + ")");
    }
    return out;
  }
  // What may follow the value, judged as it arrives: JSON white space, then
  // the end of the text or a NUL, which ends it as it ends a C string
  // (anything after a NUL is never looked at).
  for (std::size_t at = skipped + stream.Tell();;) {
    const std::string_view rest = std::string_view(text()).substr(at);
    const std::size_t stop = rest.find_first_not_of(" \t\n\r");
    if (stop != std::string_view::npos) {
      if (rest[stop] == '\0') break;
      out.status = errorStatus(kInvalidInput);
      out.trailingData = true;
      break;
    }
    at += rest.size();
    if (!more || !(*more)()) break;
  }
  return out;
}

}  // namespace

JsonDecodeOutcome decodeJsonDetailed(std::string_view text, JsonTarget& target) {
  const std::size_t skipped = byteOrderMark(text);
  // The reader takes a NUL as the end of input, as this stream gives at the
  // end of the text.
  rapidjson::MemoryStream stream(text.data() + skipped, text.size() - skipped);
  return decodeStream<kParseFlags>([text] { return text; }, text.size(), skipped, stream, target,
                                   nullptr, nullptr);
}

namespace {
// What follows the first value may be anything but white space only after a
// NUL (see decodeJson); a byte order mark may open the text (and only there).
JsonDecodeOutcome decodeInPlace(std::string& text, std::size_t size, JsonTarget& target,
                                const std::function<void(std::size_t)>& consumed,
                                const std::function<bool()>* more) {
  // In place: texts are unescaped where they lie, so none is copied before
  // its target takes it.
  while (more && text.size() < 3 && std::string_view("\xEF\xBB\xBF").starts_with(text) &&
         (*more)()) {
  }
  const std::size_t skipped = byteOrderMark(text);
  json_internal::InPlaceStream stream(text, skipped, more);
  const std::function<void(std::size_t)> report = [&](std::size_t n) { consumed(skipped + n); };
  return decodeStream<kParseFlags | rapidjson::kParseInsituFlag>(
      [&text]() -> std::string_view { return text; }, size, skipped, stream, target, &report, more);
}
}  // namespace

JsonDecodeOutcome decodeJsonDetailed(std::string& text, JsonTarget& target,
                                     const std::function<void(std::size_t)>& consumed) {
  return decodeInPlace(text, text.size(), target, consumed, nullptr);
}

JsonDecodeOutcome decodeJsonArriving(std::string& text, const std::function<bool()>& more,
                                     JsonTarget& target,
                                     const std::function<void(std::size_t)>& consumed) {
  return decodeInPlace(text, text.capacity(), target, consumed, &more);
}

Status decodeJson(std::string_view text, JsonTarget& target) {
  return decodeJsonDetailed(text, target).status;
}

}  // namespace pos
