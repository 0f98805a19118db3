/*
 * Checks the token stream that a full-text index makes of one record, as tuples of text, distance
 * and field number. A note becomes a record through an open cursor, the extractors for new records
 * are pointed at it, and the index's new source is drained. SetRecord must come before the drain,
 * and a table must exist before Tokens is called, because it may have to open the cursor itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/server/fulltext/qvsrTokenIndexCursorEngine.h"
#include "tests/engine/server/fulltext/FulltextTableSupport.h"

// Notes are written with designated initializers that leave out the
// fields a case does not use (they stay NULL).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quill::test {
namespace qvsrFulltextCursorEngine_test {
namespace {

using TTokenSeen = std::tuple<std::string, int32_t, uint16_t>;

std::vector<TTokenSeen> Drain(TqvBaseTokenSourceCursorEngine* aSource)
{
  // The reset comes first so that the same source can be drained repeatedly; a null token ends the
  // stream.
  std::vector<TTokenSeen> tokens;
  aSource->Reset();
  while (TqvTokenPtr token = aSource->NextToken()) {
    tokens.emplace_back(platform::Utf16ToUtf8(token->Text()), token->GetDistance(), token->GetField());
    // Stops a source that does not end: after 101 tokens the loop gives up, so the test fails on
    // the comparison instead of hanging.
    if (tokens.size() > 100)
      break;
  }
  return tokens;
}

class FulltextTokensTest : public FulltextTableTest {
 protected:
  // The tokens the new-record source of the full-text index makes of the
  // record of aNote (BLOBs written through the cursor).
  std::vector<TTokenSeen> Tokens(const TNote& aNote)
  {
    TqvServerTableCursor* cursor = fCursors.empty() ? Cursor() : fCursors.front().get();
    auto* engine = platform::As<TqvFulltextCursorEngine>(cursor->GetFulltextEngine());
    EXPECT_NE(engine, nullptr);
    TqvFulltextIndexCursorEngine* index = engine->GetIndex(0);
    // The extractors get only a pointer, so this buffer has to outlive both drains below.
    std::vector<uint8_t> record = Record(cursor, aNote);
    index->GetNewExtractors()->SetRecord(record.data(), false, 0);
    std::vector<TTokenSeen> tokens = Drain(index->GetNewSource());
    // A second drain after a reset gives the same tokens.
    EXPECT_EQ(Drain(index->GetNewSource()), tokens);
    return tokens;
  }
};

TEST_F(FulltextTokensTest, SeparatorsDistancesAndExtractorNumbers)
{
  CreateTable();
  struct TCase {
    const char* Name;
    TNote Note;
    std::vector<TTokenSeen> Expected;
  };
  // The distance starts again at 0 in each field, and a run of separators adds 1 however long it
  // is: the comma and blank before "search" give 1, not 2. Unused fields keep their number, so
  // WMemo is 3 even when only Title is filled.
  const TCase cases[] = {
      {"hyphens do not separate",
       {.Ref = 1, .Title = u"Full-text, search engine"},
       {{"full-text", 0, 0}, {"search", 1, 0}, {"engine", 1, 0}}},
      {"one word passes whole", {.Ref = 1, .Title = u"Word"}, {{"word", 0, 0}}},
      {"leading separators", {.Ref = 1, .Title = u"  a"}, {{"a", 1, 0}}},
      {"trailing separators make no token", {.Ref = 1, .Title = u"end.  \t"}, {{"end", 0, 0}}},
      {"only separators", {.Ref = 1, .Title = u" ;, "}, {}},
      {"NULL and empty fields, a number", {.Ref = 1, .Title = u"", .Num = 7}, {}},
      {"8-bit text", {.Ref = 1, .Body = "Zwei\tWorte"}, {{"zwei", 0, 1}, {"worte", 1, 1}}},
      {"memo and wide memo through the cursor",
       {.Ref = 1, .Memo = "Memo Text", .WMemo = u"Breite\u2028Zeile"},
       {{"memo", 0, 2}, {"text", 1, 2}, {"breite", 0, 3}, {"zeile", 1, 3}}},
      {"empty BLOBs", {.Ref = 1, .Memo = "", .WMemo = u""}, {}},
      {"numbers are extractor positions",
       {.Ref = 1, .Title = u"Eins", .WMemo = u"Vier"},
       {{"eins", 0, 0}, {"vier", 0, 3}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Tokens(c.Note), c.Expected);
  }
}

TEST_F(FulltextTokensTest, TheSeparatorDistanceIsAMinimum)
{
  // With 3 passed here, the single blank in "a b" puts b at distance 3, and a leading blank does
  // the same for the first token.
  TqvItemPtr<TqvServerDataDict> dict = NotesDictionary(3);
  CreateTable(dict.get());
  EXPECT_EQ(Tokens({.Ref = 1, .Title = u"a b"}), (std::vector<TTokenSeen>{{"a", 0, 0}, {"b", 3, 0}}));
  EXPECT_EQ(Tokens({.Ref = 1, .Title = u" a b"}), (std::vector<TTokenSeen>{{"a", 3, 0}, {"b", 3, 0}}));
}

}  // namespace
}  // namespace qvsrFulltextCursorEngine_test
}  // namespace quill::test
