// The check that the failure memo changes nothing: for a text, the
// recognizer with and without it gives the same acceptance, items,
// farthest failure and expected codes, and an accepted text replays
// exactly its items and tokens; over the SQL corpus and mutations of it.
// Recognizing without the expected codes (as the front end does first)
// gives the same acceptance, items and farthest failure.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/sql/front/qvSQLParse.h"
#include "tests/engine/sql/front/SqlCorpusFiles.h"
#include "engine/sql/front/qvSQLTok.h"
#include "platform/SysUtils.h"

namespace quill::test {

// Reads back what a successful parse recorded, as a builder would.
class TReplayParser : public TqvSQLParser {
 public:
  using TqvSQLParser::TqvSQLParser;
  // True when replaying the batch reads every item and every token.
  bool ReplaysExactly()
  {
    size_t items = GetRecordedItems().size();
    ResetForBuild();
    SkipProduction(u"Batch");
    return static_cast<size_t>(GetOutputPosition()) == items && GetTokenIndex() == GetTokens()->GetCount();
  }
};

struct TMemoOutcome {
  bool Accepted = false;
  std::vector<TParserItem> Items;
  int32_t Farthest = -1;
  std::vector<int32_t> Expected;
  bool Replayed = true;
};

inline TMemoOutcome RecognizeOnce(const TTokenList& aTokens, bool aMemoise, bool aTrackExpected = true)
{
  TReplayParser parser(&aTokens);
  parser.SetMemoise(aMemoise);
  parser.SetLookahead(aMemoise);
  parser.SetTrackExpected(aTrackExpected);
  TMemoOutcome outcome;
  outcome.Accepted = parser.Parse();
  outcome.Items = parser.GetRecordedItems();
  outcome.Farthest = parser.GetFarthestFailure();
  for (int32_t i = 0; i < parser.GetExpectedCount(); ++i)
    outcome.Expected.push_back(parser.GetExpected(i));
  if (outcome.Accepted)
    outcome.Replayed = parser.ReplaysExactly();
  return outcome;
}

// Recognizes aText with and without the memo; false (with a test failure)
// when they differ. aAccepted counts the accepted texts.
inline bool MemoChangesNothing(const std::u16string& aText, int32_t& aAccepted)
{
  TqvSQLTokenizer tokenizer;
  std::unique_ptr<TTokenList> tokens;
  if (!tokenizer.Tokenize(aText.data(), static_cast<int32_t>(aText.size()), tokens, false))
    return true;
  TMemoOutcome memo = RecognizeOnce(*tokens, true);
  TMemoOutcome plain = RecognizeOnce(*tokens, false);
  TMemoOutcome quick = RecognizeOnce(*tokens, true, false);
  std::string text = platform::Utf16ToUtf8(aText);
  EXPECT_EQ(quick.Accepted, memo.Accepted) << text;
  EXPECT_EQ(quick.Items, memo.Items) << text;
  EXPECT_EQ(quick.Farthest, memo.Farthest) << text;
  EXPECT_TRUE(quick.Expected.empty()) << text;
  EXPECT_EQ(memo.Accepted, plain.Accepted) << text;
  EXPECT_EQ(memo.Items, plain.Items) << text;
  EXPECT_EQ(memo.Farthest, plain.Farthest) << text;
  EXPECT_EQ(memo.Expected, plain.Expected) << text;
  EXPECT_TRUE(memo.Replayed) << text;
  aAccepted += memo.Accepted ? 1 : 0;
  return memo.Accepted == plain.Accepted && memo.Items == plain.Items && memo.Farthest == plain.Farthest &&
         memo.Expected == plain.Expected && memo.Replayed && quick.Accepted == memo.Accepted &&
         quick.Items == memo.Items && quick.Farthest == memo.Farthest && quick.Expected.empty();
}

// A corpus text with one token dropped, repeated, or swapped with the next;
// the tokens are joined with blanks.
inline std::u16string MutateSql(const std::u16string& aText, std::mt19937& aRandom)
{
  TqvSQLTokenizer tokenizer;
  std::unique_ptr<TTokenList> tokens;
  if (!tokenizer.Tokenize(aText.data(), static_cast<int32_t>(aText.size()), tokens, false))
    return aText;
  std::vector<std::u16string> words;
  for (int32_t i = 0; i + 1 < tokens->GetCount(); ++i)
    words.push_back(TokenText(tokens->GetToken(i)));
  if (words.size() < 2)
    return aText;
  size_t at = std::uniform_int_distribution<size_t>(0, words.size() - 2)(aRandom);
  switch (aRandom() % 3) {
    case 0:
      words.erase(words.begin() + static_cast<ptrdiff_t>(at));
      break;
    case 1:
      words.insert(words.begin() + static_cast<ptrdiff_t>(at), words[at]);
      break;
    default:
      std::swap(words[at], words[at + 1]);
      break;
  }
  std::u16string result;
  for (const auto& word : words)
    result += word + u" ";
  return result;
}

// The check over every aStride-th corpus text and aMutations mutations.
inline void CheckMemoOverCorpus(size_t aStride, int32_t aMutations)
{
  std::filesystem::path folder = SqlCorpusFolder(QUILL_SQL_TEST_SOURCE_DIR);
  if (folder.empty())
    GTEST_SKIP() << "the corpus ../shared/sqllogictest is not beside the source tree";
  std::vector<std::u16string> texts = LoadSqlCorpus(folder);
  ASSERT_GT(texts.size(), 1000u);
  int32_t accepted = 0;
  int32_t checked = 0;
  int32_t failures = 0;
  for (size_t i = 0; i < texts.size() && failures < 10; i += aStride, ++checked)
    failures += MemoChangesNothing(texts[i], accepted) ? 0 : 1;
  std::mt19937 random(58);
  int32_t mutatedAccepted = 0;
  for (int32_t i = 0; i < aMutations && failures < 10; ++i) {
    const std::u16string& text = texts[std::uniform_int_distribution<size_t>(0, texts.size() - 1)(random)];
    failures += MemoChangesNothing(MutateSql(text, random), mutatedAccepted) ? 0 : 1;
  }
  EXPECT_EQ(failures, 0);
  // Most corpus statements are in the dialect (the others use SQLite's
  // own forms, e.g. SELECT without FROM).
  EXPECT_GT(accepted, checked / 2);
  std::printf("corpus: %d of %d statements accepted; %d of %d mutations accepted\n", accepted, checked,
              mutatedAccepted, aMutations);
}

}  // namespace quill::test
