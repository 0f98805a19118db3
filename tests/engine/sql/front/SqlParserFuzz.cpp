// Fuzz target of the SQL parser: the input is 8-bit text (each byte one
// character), tokenized and recognized with the failure memo. Nothing may
// crash; a recognized text must replay exactly its items and tokens; a
// refused one must name an expected code at its farthest token. Only the
// parser's own failures end recognition: any exception escaping it aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/sql/front/qvSQLParse.h"
#include "engine/sql/front/qvSQLTok.h"

namespace {

using namespace quill;

void Check(bool aCondition)
{
  if (!aCondition)
    std::abort();
}

class TReplayParser : public TqvSQLParser {
 public:
  using TqvSQLParser::TqvSQLParser;
  bool ReplaysExactly()
  {
    size_t items = GetRecordedItems().size();
    ResetForBuild();
    SkipProduction(u"Batch");
    return static_cast<size_t>(GetOutputPosition()) == items && GetTokenIndex() == GetTokens()->GetCount();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
  std::u16string text(aData, aData + aSize);
  TqvSQLTokenizer tokenizer;
  std::unique_ptr<TTokenList> tokens;
  if (!tokenizer.Tokenize(text.data(), static_cast<int32_t>(text.size()), tokens, false))
    return 0;
  TReplayParser parser(tokens.get());
  if (parser.Parse()) {
    Check(parser.ReplaysExactly());
  } else {
    Check(parser.GetExpectedCount() > 0);
    Check(parser.GetFarthestFailure() >= 0 && parser.GetFarthestFailure() < tokens->GetCount());
    Check(!parser.ExpectedText().empty());
  }
  return 0;
}
