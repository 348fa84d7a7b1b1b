/*
 * Checks the JSON writer and the strict decoder, by comparing written text with exact strings and
 * by decoding small inputs into a nested sample record or into a target that logs its events. In
 * the decoding tests a target is bound by reference to the value it fills, a decode call then
 * drives that target from the text, and the test reads the value, the status message and the
 * trailing-data flag. Acceptance cases go through constant, mutable and piecewise input, and the
 * outcomes must agree. Values must outlive the targets bound to them, and callbacks on a target
 * must be set before decoding starts.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pos {
namespace {

// The defaults matter: they are what the tests expect where a member is absent or null. The type
// holds a vector of itself, so one record is enough to test nesting to any depth.
struct Item {
  int64_t id = 0;
  std::string name;
  bool flag = false;
  std::vector<Item> children;
};

// Each lambda keeps a reference to `item`, so the returned target must not be used after `item` is
// destroyed or moved elsewhere in memory.
std::unique_ptr<JsonTarget> bind(Item& item) {
  auto r = std::make_unique<JsonRecord>();
  r->field("id", [&] { return jsonField(item.id); });
  r->field("name", [&] { return jsonField(item.name); });
  r->field("flag", [&] { return jsonField(item.flag); });
  // The list receives a function that binds one element, not bound elements. That keeps `bind`
  // from recursing without end on a self-containing type: a child's target is made from the child
  // the list hands over.
  r->field("children", [&] {
    return std::make_unique<JsonList<Item>>(item.children, [](Item& c) { return bind(c); });
  });
  return r;
}

// `target` lives until the decode has returned, which is as long as it is needed. `out` is not
// reset first, so a caller that passes the same item twice starts the second decode from the
// values of the first.
Status decodeItem(const std::string& text, Item& out) {
  auto target = bind(out);
  return decodeJson(text, *target);
}

TEST(JsonWriter, WritesCompactAndEscapesHtmlSensitiveCharacters) {
  JsonWriter w;
  w.beginObject();
  w.key("a"), w.value("<b>&\"\\\n\t\x01 ชา \u2028\u2029");
  w.key("n"), w.value(int64_t{-42});
  w.key("l"), w.beginArray(), w.value(true), w.null(), w.endArray();
  w.key("e"), w.beginObject(), w.endObject();
  w.endObject();
  EXPECT_EQ(
      w.str(),
      R"({"a":"\u003cb\u003e\u0026\"\\\n\t\u0001 ชา \u2028\u2029","n":-42,"l":[true,null],"e":{}})");
}

TEST(JsonWriter, ReplacesInvalidUtf8) {
  std::string out;
  // The literal is split because `b` is a hex digit: written together, `\xffb` would be read as
  // one escape. The lone bad byte must become one replacement character, in its escaped ASCII
  // form, between intact neighbours.
  appendJsonString(out,
                   "a\xff"
                   "b");
  EXPECT_EQ(out, "\"a\\ufffdb\"");
}

// Covers what can fall on a drain boundary: nested and empty containers, commas, and text that
// grows when escaped. Each image value is 40 digits plus `<&>`, whose three characters become 18,
// so 58 bytes between the quotes. The whole encoding is 248 bytes.
void writeSample(JsonWriter& w) {
  w.beginObject();
  w.key("images"), w.beginObject();
  // `*key` is the first character of the key, so both "1" and "10" get a run of ones.
  for (const char* key : {"1", "10", "2"}) w.key(key), w.value(std::string(40, *key) + "<&>");
  w.endObject();
  w.key("list"), w.beginArray(), w.value(int64_t{7}), w.null(), w.beginArray(), w.endArray();
  w.value(false), w.endArray();
  w.key("mode"), w.value("photo");
  w.endObject();
}

// A writer that drains as it goes gives the same bytes, in pieces, whatever
// the drain size, and never drains less than asked for.
TEST(JsonWriter, DrainedPiecesMakeTheWholeEncoding) {
  JsonWriter plain;
  writeSample(plain);
  // The sizes run from no minimum at all, through ones smaller and larger than a single 60-byte
  // quoted value, to the full length of the encoding.
  for (std::size_t every : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{45},
                            std::size_t{100}, plain.str().size()}) {
    SCOPED_TRACE(every);
    std::vector<std::string> pieces;
    JsonWriter w;
    // The callback takes the bytes by copying them and then empties the string. Without the
    // `clear` the same bytes would be handed over again and the joined pieces would hold
    // duplicates.
    w.drainEvery(every, [&](std::string& text) {
      pieces.push_back(text);
      text.clear();
    });
    writeSample(w);
    std::string joined;
    for (const std::string& piece : pieces) {
      // With a size of 0 a piece must still hold at least one byte, so a drain with nothing to
      // give counts as a failure.
      EXPECT_GE(piece.size(), std::max<std::size_t>(every, 1));
      joined += piece;
    }
    // What was written after the last drain is still in the writer, so it has to be added to the
    // pieces.
    EXPECT_EQ(joined + w.str(), plain.str());
    // At the full size no piece is expected, although the last brace brings the text to exactly
    // that length: the remainder stays in the writer for `str()`.
    EXPECT_EQ(pieces.empty(), every >= plain.str().size());
  }
}

TEST(DecodeJson, MapsMembersStrictly) {
  Item item;
  ASSERT_TRUE(
      decodeItem(R"({"id":7,"name":"x","flag":true,"children":[{"id":1},{"id":2}]})", item).ok());
  EXPECT_EQ(item.id, 7);
  EXPECT_EQ(item.name, "x");
  EXPECT_TRUE(item.flag);
  ASSERT_EQ(item.children.size(), 2u);
  EXPECT_EQ(item.children[1].id, 2);
}

TEST(DecodeJson, NamesMatchExactlyThenWithoutCaseAndTheLaterDuplicateWins) {
  Item item;
  ASSERT_TRUE(decodeItem(R"({"ID":3,"Name":"a","name":"b"})", item).ok());
  EXPECT_EQ(item.id, 3);
  EXPECT_EQ(item.name, "b");
}

// Members in any order, repeated or in another letter case, land in the
// same fields as members in the order the record declares them.
TEST(DecodeJson, MembersMatchTheirFieldsInAnyOrder) {
  const struct {
    const char* text;
    int64_t id;
    const char* name;
    bool flag;
  } cases[] = {
      {R"({"id":1,"name":"a","flag":true})", 1, "a", true},
      {R"({"flag":true,"name":"a","id":1})", 1, "a", true},
      {R"({"name":"a","id":1,"name":"b","flag":true,"id":2})", 2, "b", true},
      {R"({"id":1,"NAME":"a","name":"b","Flag":true,"id":3})", 3, "b", true},
      {R"({"id":1,"id":4,"FLAG":true,"flag":false})", 4, "", false},
  };
  for (const auto& c : cases) {
    Item item;
    ASSERT_TRUE(decodeItem(c.text, item).ok()) << c.text;
    EXPECT_EQ(item.id, c.id) << c.text;
    EXPECT_EQ(item.name, c.name) << c.text;
    EXPECT_EQ(item.flag, c.flag) << c.text;
  }
  Item item;
  // `nam` is a prefix of a declared name, and that is not enough for a match.
  EXPECT_EQ(decodeItem(R"({"id":1,"nam":"a"})", item).message(), "JSON: unknown member \"nam\"");
}

TEST(DecodeJson, NullLeavesTheZeroValue) {
  Item item;
  ASSERT_TRUE(decodeItem(R"({"id":null,"name":null,"children":null})", item).ok());
  EXPECT_EQ(item.id, 0);
  EXPECT_TRUE(item.children.empty());
  Item whole;
  // A record as a whole accepts null too, not just its members.
  EXPECT_TRUE(decodeItem("null", whole).ok());
}

// Elements of a list are decoded one after another through the same targets:
// nothing of one element may show through in the next, and a member that
// appears again starts afresh.
TEST(DecodeJson, EachElementAndEachRepeatedMemberStartsAfresh) {
  // The optional tells a missing or null list apart from a list that is present, which a plain
  // vector could not.
  struct Holder {
    std::optional<std::vector<Item>> items;
  };
  // Builds three layers: the record finds `items`, the optional handles null or supplies a vector,
  // and the list binds each element. The lambdas refer to `out`, and `r` lives to the end of the
  // decode.
  const auto decodeHolder = [](const std::string& text, Holder& out) {
    auto r = std::make_unique<JsonRecord>();
    r->field("items", [&out] {
      return std::make_unique<JsonOptional<std::vector<Item>>>(out.items, [](auto& list) {
        return std::make_unique<JsonList<Item>>(list, [](Item& c) { return bind(c); });
      });
    });
    return decodeJson(text, *r);
  };
  // Long enough to need heap storage in the common standard libraries, so that a buffer reused
  // between elements would be noticed as well as one held inside the string.
  const std::string longName = "a name longer than any short text";
  Holder h;
  // The first element sets every field, the second just the id and the third nothing. Anything
  // left behind by the first would therefore show in the two after it.
  ASSERT_TRUE(decodeHolder(R"({"items":[{"id":1,"name":")" + longName +
                               R"(","flag":true,"children":[{"id":5}]},{"id":2},{}]})",
                           h)
                  .ok());
  ASSERT_TRUE(h.items.has_value());
  ASSERT_EQ(h.items->size(), 3u);
  EXPECT_EQ((*h.items)[0].name, longName);
  ASSERT_EQ((*h.items)[0].children.size(), 1u);
  for (std::size_t i = 1; i < 3; ++i) {
    // Element 1 was given id 2, and element 2 is `{}` and must have the default 0.
    EXPECT_EQ((*h.items)[i].id, i == 1 ? 2 : 0) << i;
    EXPECT_TRUE((*h.items)[i].name.empty()) << i;
    EXPECT_FALSE((*h.items)[i].flag) << i;
    EXPECT_TRUE((*h.items)[i].children.empty()) << i;
  }

  const struct {
    const char* text;
    std::vector<int64_t> ids;  // empty: no list
  } cases[] = {
      {R"({"items":[{"id":1},{"id":2}],"items":[{"id":3}]})", {3}},
      {R"({"items":[{"id":1}],"items":null})", {}},
      {R"({"items":[{"id":1}],"items":null,"items":[{"id":2}]})", {2}},
      {R"({"items":null,"items":[{"id":4}],"items":null,"items":[{"id":5},{"id":6}]})", {5, 6}},
  };
  for (const auto& c : cases) {
    Holder again;
    ASSERT_TRUE(decodeHolder(c.text, again).ok()) << c.text;
    std::vector<int64_t> ids;
    if (again.items) {
      for (const Item& item : *again.items) ids.push_back(item.id);
    }
    EXPECT_EQ(ids, c.ids) << c.text;
    // An empty `ids` stands for no list at all, so this table cannot express a list that is
    // present but empty.
    EXPECT_EQ(again.items.has_value(), !c.ids.empty()) << c.text;
  }
}

// A list told the shortest element it keeps makes room for all of them
// before the first: its elements never move, however many the input holds.
// The room is shown once to whoever asked, before the first element is kept.
TEST(DecodeJson, AListToldItsShortestElementNeverMovesItsElements) {
  for (const std::size_t n : {1u, 2u, 10u, 1000u}) {
    // The first element takes 8 bytes, and each later one takes 9 with its comma. With the
    // brackets and the final element the text is 9n + 10 bytes, which divided by 9 and rounded
    // down is n + 1, the number of elements that must fit. For n = 2 that is 28 bytes and room for
    // 3.
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += i ? R"(,{"id":1})" : R"({"id":1})";
    text += R"(,{"id":0}])";  // refused by the screen, and kept as it is
    std::vector<Item> list;
    const Item* first = nullptr;
    // The screen notes where the storage is when it first sees an element. If the vector grew
    // later, `list.data()` would differ from that address at the end.
    JsonList<Item> target(
        list, [](Item& c) { return bind(c); },
        [&](Item& c) {
          if (!first) first = list.data();
          return c.id == 1;
        });
    // Holds the address and capacity at each notification, so that the test can check both how
    // often it came and that the elements went into that same storage.
    std::vector<std::pair<const Item*, std::size_t>> reserved;
    // The size includes the comma, as that is what one more element costs in the input. This has
    // to be set up before the decode, since the room is made ahead of the first element.
    target.reserveFor(std::string_view(R"(,{"id":1})").size())
        .whenReserved([&](std::vector<Item>& room) {
          EXPECT_TRUE(room.empty()) << n;
          reserved.emplace_back(room.data(), room.capacity());
        });
    ASSERT_TRUE(decodeJson(text, target).ok()) << n;
    // The count is n + 1 because the element the screen returned false for is still in the list.
    ASSERT_EQ(list.size(), n + 1) << n;
    EXPECT_EQ(list.data(), first) << n;
    ASSERT_EQ(reserved.size(), 1u) << n;
    EXPECT_EQ(reserved[0].first, first) << n;
    EXPECT_GE(reserved[0].second, n + 1) << n;
  }
}

TEST(DecodeJson, TrailingWhiteSpaceIsFineAndASecondValueIsInvalidInput) {
  Item item;
  EXPECT_TRUE(decodeItem("{\"id\":1} \n\t\r\n", item).ok());
  // What follows the value need not be JSON itself: a stray `x` is reported the same way as a
  // second object.
  for (const char* text : {"{\"id\":1}{}", "{\"id\":1} 2", "{\"id\":1}x", "{} []"}) {
    Item i;
    // The temporary target from `bind` lives until the end of this full expression, so it is valid
    // for the whole decode.
    auto outcome = decodeJsonDetailed(text, *bind(i));
    EXPECT_EQ(outcome.status.message(), "invalid input") << text;
    EXPECT_TRUE(outcome.trailingData) << text;
  }
}

TEST(DecodeJson, RefusesWhatTheRecordCannotHold) {
  // The two large ids lie one step outside the signed 64-bit range, one at each end.
  const char* cases[] = {
      R"({"id":1,"extra":2})",          // unknown member
      R"({"children":[{"nope":1}]})",   // unknown member inside a nested record
      R"({"id":1.5})",                  // fraction
      R"({"id":1e2})",                  // exponent
      R"({"id":"1"})",                  // string for a number
      R"({"id":9223372036854775808})",  // out of range
      R"({"id":-9223372036854775809})",
      R"({"name":5})",
      R"({"flag":1})",
      R"([1])",
      R"({"id":1)",  // cut short
      "",
  };
  for (const char* text : cases) {
    Item item;
    auto outcome = decodeJsonDetailed(text, *bind(item));
    EXPECT_FALSE(outcome.status.ok()) << text;
    // These inputs fail inside the value, or have none, so they must not be confused with a
    // complete value followed by more data. The flag and the message both have to tell the two
    // apart.
    EXPECT_FALSE(outcome.trailingData) << text;
    EXPECT_NE(outcome.status.message(), "invalid input") << text;
  }
}

// A hostile body is not echoed back in the message that refuses it.
TEST(DecodeJson, MessagesQuoteAtMostAShortPieceOfTheInput) {
  const std::string longName(1 << 20, 'k');
  // The expected quotes stop at 64 bytes: 64 letters of the name, or `0.` and 62 zeros of the
  // number. The Thai name is 12 bytes and appears whole, without an ellipsis. The array case is
  // refused at the first inner bracket, where an object is due, so its message quotes no input.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"id":1,")" + longName + R"(":2})",
       "JSON: unknown member \"" + std::string(64, 'k') + "…\""},
      {R"({"ชื่อ":1})", "JSON: unknown member \"ชื่อ\""},
      {R"({"children":[)" + std::string(1 << 20, '[') + "x",
       "JSON: cannot decode array into object"},
      {R"({"id":0.)" + std::string(1 << 20, '0') + "1}",
       "JSON: number 0." + std::string(62, '0') + "… is not an integer in range"},
  };
  for (const auto& c : cases) {
    Item item;
    EXPECT_EQ(decodeItem(c.text, item).message(), c.message);
  }
  // A syntax error names the byte where the input went wrong, not what came before it.
  std::string runOfEmptyItems = R"({"children":[{})";
  // The text grows to 15 + 3 × 100,000 = 300,015 bytes. The comma added below sits at offset
  // 300,015 and the bad `x` at 300,016, counting from zero, which is why the expected position is
  // the size plus one.
  for (int i = 0; i < 100'000; ++i) runOfEmptyItems += ",{}";
  Item item;
  const std::string message = decodeItem(runOfEmptyItems + ",x]}", item).message();
  EXPECT_LT(message.size(), 300u) << message.substr(0, 300);
  EXPECT_NE(message.find("at byte " + std::to_string(runOfEmptyItems.size() + 1)),
            std::string::npos)
      << message.substr(0, 300);
}

// The decoder never reads what it has reported as consumed again: wiping it
// changes nothing.
TEST(DecodeJson, ReportsConsumedInputItNeverReadsAgain) {
  std::string text = R"({"id":7,"children":[)";
  // Each element is 25 bytes, as the two Thai letters take three each, so the text is over 2.5
  // million bytes.
  for (int i = 0; i < 100'000; ++i) text += R"({"id":1,"name":"ชา"},)";
  text += R"({"id":2,"name":"last"}],"name":"end"})";
  Item plain;
  ASSERT_TRUE(decodeItem(text, plain).ok());
  std::string wiped = text;
  std::size_t reported = 0;
  Item item;
  // Each report covers the input from the start up to `consumed`, so just the stretch since the
  // last report is overwritten. The fill keeps the length and storage of `wiped`, and a second
  // read of it would meet `#` in place of JSON.
  const auto outcome = decodeJsonDetailed(wiped, *bind(item), [&](std::size_t consumed) {
    EXPECT_GT(consumed, reported);
    std::fill(wiped.begin() + static_cast<std::ptrdiff_t>(reported),
              wiped.begin() + static_cast<std::ptrdiff_t>(consumed), '#');
    reported = consumed;
  });
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.message();
  // Up to 1 MiB at the end may go unreported. With this text that still requires reports for more
  // than 1.4 million bytes, so the wiping is really put to use.
  EXPECT_GE(reported, text.size() - (1u << 20));
  EXPECT_EQ(item.children.size(), plain.children.size());
  EXPECT_EQ(item.children.back().name, "last");
  EXPECT_EQ(item.name, "end");
}

// Takes any JSON value and writes down its events, so that a test sees
// exactly which inputs the decoder accepts and what it makes of them.
class Recorder : public JsonTarget {
 public:
  std::string trace;
  Status null() override { return add("n"); }
  Status boolean(bool v) override { return add(v ? "t" : "f"); }
  Status integer(int64_t v) override { return add(std::to_string(v)); }
  // The length in bytes comes first, so a string that holds spaces, brackets or a NUL cannot be
  // mistaken for other events.
  Status string(std::string_view v) override {
    return add("s" + std::to_string(v.size()) + ":" + std::string(v));
  }
  Status beginObject() override { return add("{"); }
  Result<JsonTarget*> member(std::string_view name) override {
    trace += "k" + std::to_string(name.size()) + ":" + std::string(name) + " ";
    return static_cast<JsonTarget*>(this);
  }
  Status endObject() override { return add("}"); }
  Status beginArray() override { return add("["); }
  Result<JsonTarget*> element() override { return static_cast<JsonTarget*>(this); }
  Status endArray() override { return add("]"); }

 private:
  Status add(const std::string& event) {
    trace += event + " ";
    return Status();
  }
};

// Decodes `text` as it arrives in pieces of `piece` bytes, checking that the
// bytes never move and that no consumed input is reported before it arrived.
JsonDecodeOutcome decodeInPieces(const std::string& text, std::size_t piece, JsonTarget& target) {
  std::string body;
  // Room for the whole text is reserved up front, so the appends below never reallocate and the
  // address taken next stays valid.
  body.reserve(text.size());
  const char* const start = body.data();
  std::size_t arrived = 0;
  // Returns true after adding bytes and false once the text has run out. The last piece may be
  // shorter: 8 bytes in pieces of 3 arrive as 3, 3 and 2.
  const std::function<bool()> more = [&] {
    if (arrived == text.size()) return false;
    const std::size_t n = std::min(piece, text.size() - arrived);
    body.append(text, arrived, n);
    arrived += n;
    EXPECT_EQ(body.data(), start);
    return true;
  };
  // `body` is still empty here, so even the first byte has to come through `more`.
  return decodeJsonArriving(body, more, target,
                            [&](std::size_t consumed) { EXPECT_LE(consumed, arrived); });
}

// Which texts the decoder accepts, and as what, whatever parses them: the
// refusals' wording may change, the line between accepted and refused may not.
TEST(DecodeJson, AcceptsExactlyStrictJson) {
  // With 100,000 levels, a decoder that used a call frame for each one would risk running out of
  // stack.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string deepTrace = [] {
    std::string t;
    for (int i = 0; i < 100'000; ++i) t += "[ ";
    for (int i = 0; i < 100'000; ++i) t += "] ";
    return t;
  }();
  // Neither word can be mistaken for a trace, because each event in a trace ends with a space.
  constexpr const char* kRefused = "refused";
  constexpr const char* kTrailing = "trailing";
  // A leading zero shows how the two failures differ: in `01` the 0 is a complete value and the 1
  // is trailing data, but in `[01]` the array is not finished, so the text is refused. Texts with
  // a NUL in them give their length, since a string built from a bare literal would stop there.
  const struct {
    std::string text;
    std::string outcome;  // the trace, kRefused or kTrailing
  } cases[] = {
      // Numbers: integers of the signed 64-bit range only.
      {"0", "0 "},
      {"-0", "0 "},
      {"  7\t\r\n", "7 "},
      {"9223372036854775807", "9223372036854775807 "},
      {"-9223372036854775808", "-9223372036854775808 "},
      {"9223372036854775808", kRefused},
      {"-9223372036854775809", kRefused},
      {"18446744073709551615", kRefused},
      {"18446744073709551616", kRefused},
      {"123456789012345678901234567890", kRefused},
      {"1.0", kRefused},
      {"1.5", kRefused},
      {"1e2", kRefused},
      {"1E2", kRefused},
      {"-0.0", kRefused},
      {"1e400", kRefused},
      {"1.", kRefused},
      {".5", kRefused},
      {"-", kRefused},
      {"+1", kRefused},
      {"1e", kRefused},
      {"0x1", kTrailing},
      {"01", kTrailing},
      {"-01", kTrailing},
      {"[01]", kRefused},
      {"[-01]", kRefused},
      {"NaN", kRefused},
      {"Infinity", kRefused},
      {"-Infinity", kRefused},
      // Literals.
      {"true", "t "},
      {"false", "f "},
      {"null", "n "},
      {"tru", kRefused},
      {"True", kRefused},
      {"nul", kRefused},
      {"nulls", kTrailing},
      // Strings.
      {R"("")", "s0: "},
      {R"("ชา")", "s6:ชา "},
      {R"("\"\\\/\b\f\n\r\t")", "s8:\"\\/\b\f\n\r\t "},
      {R"("\u0041\u00e9\u0E0A")", "s6:Aéช "},
      {R"("\u0000")", std::string("s1:") + '\0' + " "},
      {R"("\ud83d\ude00")", "s4:\xF0\x9F\x98\x80 "},
      {R"("\uD83D\uDE00")", "s4:\xF0\x9F\x98\x80 "},
      {"\"\xF0\x9F\x98\x80\x7F\"", "s5:\xF0\x9F\x98\x80\x7F "},
      {"\"\xEF\xBF\xBF\xF4\x8F\xBF\xBF\"", "s7:\xEF\xBF\xBF\xF4\x8F\xBF\xBF "},
      {R"("\ud800")", kRefused},
      {R"("\udc00")", kRefused},
      {R"("\udfff")", kRefused},
      {R"("a\udc00b")", kRefused},
      {R"("\ud800\u0041")", kRefused},
      {R"("\ud800\ud800")", kRefused},
      {R"("\ud800x")", kRefused},
      {R"("\ude00\ud83d")", kRefused},
      {R"("\u12")", kRefused},
      {R"("\u12g4")", kRefused},
      {R"("\x")", kRefused},
      {R"("\a")", kRefused},
      {R"("\U0041")", kRefused},
      {"\"\xff\"", kRefused},
      {"\"\xc0\x80\"", kRefused},
      {"\"\xc1\xbf\"", kRefused},
      {"\"\xe0\x80\x80\"", kRefused},
      {"\"\xed\xa0\x80\"", kRefused},
      {"\"\xed\xbf\xbf\"", kRefused},
      {"\"\xf4\x90\x80\x80\"", kRefused},
      {"\"\xf5\x80\x80\x80\"", kRefused},
      {"\"\xe0\xb8\"", kRefused},
      // A character cut off by the end of the text.
      {"\"ab\xF0", kRefused},
      {"\"ab\xF0\x9F", kRefused},
      {"\"ab\xE0\xB8", kRefused},
      {"[\"\xC3", kRefused},
      {"{\"\xF4", kRefused},
      {"\"" + std::string(40, 'j') + "\xF0", kRefused},  // long enough to be on the heap
      {"\"\x80\"", kRefused},
      {"\"\x01\"", kRefused},
      {"\"a\nb\"", kRefused},
      {"\"a\tb\"", kRefused},
      {"\"\x1f\"", kRefused},
      {std::string("\"a\0b\"", 5), kRefused},
      {"\"abc", kRefused},
      {"'a'", kRefused},
      // Objects and arrays.
      {"[]", "[ ] "},
      {"{}", "{ } "},
      {R"([1,[2,{"a":null}],"x"])", "[ 1 [ 2 { k1:a n } ] s1:x ] "},
      {R"({"a":1,"a":2})", "{ k1:a 1 k1:a 2 } "},
      {R"({"":true})", "{ k0: t } "},
      {R"({"\u0061\n":1})", "{ k2:a\n 1 } "},
      {" [ 1 , 2 ] ", "[ 1 2 ] "},
      {deep, deepTrace},
      {"[1,]", kRefused},
      {"[,1]", kRefused},
      {"{\"a\":1,}", kRefused},
      {"{a:1}", kRefused},
      {"{'a':1}", kRefused},
      {"{1:1}", kRefused},
      {"[1 2]", kRefused},
      {R"({"a" 1})", kRefused},
      {R"({"a":})", kRefused},
      {R"({"a"})", kRefused},
      {"{\"\xff\":1}", kRefused},
      {R"({"\udc00":1})", kRefused},
      {"[", kRefused},
      {"{", kRefused},
      {"]", kRefused},
      {"}", kRefused},
      {"[}", kRefused},
      {"{]", kRefused},
      {std::string(100'000, '['), kRefused},
      {"/*c*/{}", kRefused},
      {"[1/*c*/]", kRefused},
      // White space, byte order mark and what follows the value.
      {"", kRefused},
      {" \t\r\n", kRefused},
      {"\f{}", kRefused},
      {"\v{}", kRefused},
      {"\xC2\xA0{}", kRefused},
      {"\xEF\xBB\xBF{}", "{ } "},
      {"\xEF\xBB\xBF 1", "1 "},
      {"\xEF\xBB\xBF", kRefused},
      {"\xEF\xBB{}", kRefused},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", kRefused},
      {" \xEF\xBB\xBF{}", kRefused},
      {"{} \t\r\n", "{ } "},
      {"{}{}", kTrailing},
      {"{} 1", kTrailing},
      {"1 2", kTrailing},
      {"\"a\"\"b\"", kTrailing},
      {"{}\f", kTrailing},
      {"{}//", kTrailing},
      {"{}\xEF\xBB\xBF", kTrailing},
      // A NUL ends the text, as in a C string.
      {std::string("{}\0", 3), "{ } "},
      {std::string("{} \0x", 5), "{ } "},
      {std::string("1\0{", 3), "1 "},
      {std::string("\0{}", 3), kRefused},
      {std::string("[1\0]", 4), kRefused},
      {std::string("{\"a\"\0:1}", 8), kRefused},
      {"{},", kTrailing},
      {"{}]", kTrailing},
  };
  for (const auto& c : cases) {
    // Keeps failure output readable, as the deepest case is 200,000 bytes long.
    const std::string shown = c.text.substr(0, 40);
    Recorder recorder;
    const JsonDecodeOutcome outcome = decodeJsonDetailed(c.text, recorder);
    std::string got = recorder.trace;
    // Trailing data also comes with a failed status, so it has to be tested before the general
    // refusal. In both branches the verdict replaces the trace, which may hold events from before
    // the failure.
    if (outcome.trailingData) {
      EXPECT_EQ(outcome.status.message(), kInvalidInput) << shown;
      got = kTrailing;
    } else if (!outcome.status.ok()) {
      EXPECT_NE(outcome.status.message(), kInvalidInput) << shown;
      got = kRefused;
    }
    EXPECT_EQ(got, c.outcome) << shown;
    // A mutable copy of the same text, as a request body is decoded, gives the same.
    std::string body = c.text;
    Recorder again;
    const JsonDecodeOutcome second = decodeJsonDetailed(body, again, [](std::size_t) {});
    EXPECT_EQ(second.status.message(), outcome.status.message()) << shown;
    EXPECT_EQ(second.trailingData, outcome.trailingData) << shown;
    // Compares the raw traces and not `got`, so for refused texts the events delivered before the
    // failure must agree too.
    EXPECT_EQ(again.trace, recorder.trace) << shown;
    // So does the text arriving bit by bit, its refusals worded alike.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      Recorder arriving;
      const JsonDecodeOutcome third = decodeInPieces(c.text, piece, arriving);
      EXPECT_EQ(third.status.message(), outcome.status.message()) << shown << " / " << piece;
      EXPECT_EQ(third.trailingData, outcome.trailingData) << shown << " / " << piece;
      EXPECT_EQ(arriving.trace, recorder.trace) << shown << " / " << piece;
    }
  }
}

TEST(DecodeJson, AcceptsTheFullSignedRange) {
  Item item;
  // The lowest value has no positive counterpart in 64 bits, so reading the digits as a signed
  // number and then negating would fail here.
  ASSERT_TRUE(decodeItem(R"({"id":-9223372036854775808})", item).ok());
  EXPECT_EQ(item.id, INT64_MIN);
  ASSERT_TRUE(decodeItem(R"({"id":9223372036854775807})", item).ok());
  EXPECT_EQ(item.id, INT64_MAX);
}

// The decoder refuses the byte that the writer replaces: bad text is not silently changed on its
// way in.
TEST(DecodeJson, RefusesInvalidUtf8) {
  Item item;
  EXPECT_FALSE(decodeItem("{\"name\":\"\xff\"}", item).ok());
}

}  // namespace
}  // namespace pos
