#include "base/csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pos {
namespace {

std::string field(std::string_view f) {
  std::string out;
  appendCSVField(out, f);
  return out;
}

TEST(CSVField, QuotesOnlyWhatASpreadsheetWouldMisread) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"ชาเย็น", "ชาเย็น"},
      {"\\.", "\"\\.\""},  // alone on a line it would end a PostgreSQL COPY
      {"\\.x", "\\.x"},
      {"x\\.", "x\\."},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"a\rb", "\"a\rb\""},
      {"a\nb", "\"a\nb\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\u00a0lead", "\"\u00a0lead\""},
      {"\u3000lead", "\"\u3000lead\""},
      {"trail ", "trail "},
      {"in side", "in side"},
      {"'=1", "'=1"},
      {"'\tx", "'\tx"},
      {"'-1,5", "\"'-1,5\""},
  };
  for (const auto& c : cases) EXPECT_EQ(field(c.in), c.out) << c.in;
}

TEST(SafeCSV, GuardsFormulaStartsEvenBehindWhiteSpace) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"=1+2", "'=1+2"},
      {"+66", "'+66"},
      {"-5", "'-5"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"-", "'-"},
      {" -5", "' -5"},  // the untrimmed text keeps its space
      {"\u00a0\u3000=x", "'\u00a0\u3000=x"},
      {"= ", "'= "},
      {"\tTab", "'\tTab"},
      {"\rx", "'\rx"},
      {"\nx", "'\nx"},
      {"\t", "'\t"},
      {"a=1", "a=1"},
      {"1-2", "1-2"},
      {"ชา-เย็น", "ชา-เย็น"},
      {"  ", "  "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(safeCSV(c.in), c.out) << c.in;
  // A guarded text starts with the apostrophe, so white space no longer
  // forces quotes.
  EXPECT_EQ(field(safeCSV(" -5")), "' -5");
  EXPECT_EQ(field(safeCSV("\tTab")), "'\tTab");
  EXPECT_EQ(field(safeCSV("-1,5")), "\"'-1,5\"");
}

TEST(CSVWriter, JoinsRecordsWithLineFeedsAndSendsWholeBlocks) {
  std::vector<std::string> blocks;
  CSVWriter w([&](std::string_view b) {
    blocks.emplace_back(b);
    return Status();
  });
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(w.writeRecord({n, "", "a,b", "x"}).ok());
    expected += n + ",,\"a,b\",x\n";
  }
  ASSERT_TRUE(w.flush().ok());
  ASSERT_GT(blocks.size(), 2u);
  std::string joined;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i + 1 < blocks.size()) {
      EXPECT_EQ(blocks[i].size(), CSVWriter::kBlockSize) << i;
    }
    joined += blocks[i];
  }
  EXPECT_EQ(joined, expected);

  blocks.clear();
  ASSERT_TRUE(w.writeRecord({"", ""}).ok());
  ASSERT_TRUE(w.flush().ok());
  EXPECT_EQ(blocks, std::vector<std::string>{",\n"});
}

TEST(CSVWriter, StopsAtTheFirstSinkFailure) {
  int calls = 0;
  CSVWriter w(
      [&](std::string_view) {
        ++calls;
        return calls == 2 ? errorStatus("connection closed") : Status();
      },
      8);
  EXPECT_TRUE(w.writeRecord({"12345678"}).ok());
  EXPECT_FALSE(w.writeRecord({"12345678"}).ok());
  EXPECT_EQ(w.writeRecord({"x"}).message(), "connection closed");
  EXPECT_FALSE(w.flush().ok());
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace pos
