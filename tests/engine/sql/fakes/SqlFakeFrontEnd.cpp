/*
 * Installs itself as the global SQL front end and puts the previous one back when destroyed, so
 * nested instances must end in reverse order. ParseBatch runs the real tokenizer first, then looks
 * up the exact text among the registered builders, so even a registered text fails on an invalid
 * token.
 */
#include "tests/engine/sql/fakes/SqlFakeFrontEnd.h"

#include "engine/sql/front/qvSQLTok.h"

namespace quill::sqltest {

TFakeFrontEnd::TFakeFrontEnd() : fPrevious(GetSqlFrontEnd())
{
  SetSqlFrontEnd(this);
}

TFakeFrontEnd::~TFakeFrontEnd()
{
  SetSqlFrontEnd(fPrevious);
}

bool TFakeFrontEnd::IsReservedWord(std::u16string_view aWord)
{
  return IsSqlReservedWord(aWord);
}

bool TFakeFrontEnd::ParseBatch(const std::u16string& aText, std::unique_ptr<TTokenList>& aTokens,
                               std::unique_ptr<TqvSqlBlock, platform::TFreeObject>& aBatch,
                               TqvSqlParseFailure& aFailure)
{
  aTokens.reset();
  aBatch.reset();
  std::unique_ptr<TTokenList> tokens;
  TqvSQLTokenizer tokenizer;
  if (!tokenizer.Tokenize(aText.data(), static_cast<int32_t>(aText.size()), tokens, false)) {
    aFailure.Kind = TqvSqlParseFailure::TKind::InvalidToken;
    aFailure.Line = tokens && tokens->GetCount() ? tokens->GetEndLine(tokens->GetCount() - 1) : 1;
    aFailure.Column = tokens && tokens->GetCount() ? tokens->GetEndColumn(tokens->GetCount() - 1) : 1;
    return false;
  }
  auto it = fBuilders.find(aText);
  if (it == fBuilders.end()) {
    aFailure.Kind = TqvSqlParseFailure::TKind::Syntax;
    aFailure.Line = tokens->GetCount() ? tokens->GetLine(0) : 1;
    aFailure.Column = tokens->GetCount() ? tokens->GetColumn(0) : 1;
    aFailure.Expected = u"<registered text>";
    return false;
  }
  aBatch = it->second(*tokens);
  aTokens = std::move(tokens);
  aFailure = TqvSqlParseFailure{};
  return true;
}

}  // namespace quill::sqltest
