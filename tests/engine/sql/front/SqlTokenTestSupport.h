// Helpers of the token tests: tokenizing a text in one call and reading
// the list back as (code, length) pairs.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/sql/front/qvSQLTok.h"

namespace quill::test {

struct TTokenized {
  bool Ok = false;
  std::unique_ptr<TTokenList> Tokens;
};

// The list refers into aText, which must outlive it.
inline TTokenized TokenizeSql(std::u16string_view aText, bool aKeepWhiteSpace = false)
{
  TTokenized result;
  TqvSQLTokenizer tokenizer;
  result.Ok = tokenizer.Tokenize(aText.data(), int32_t(aText.size()), result.Tokens, aKeepWhiteSpace);
  return result;
}

using TCodeLength = std::pair<int32_t, int32_t>;

inline std::vector<TCodeLength> CodesAndLengths(const TTokenList& aTokens)
{
  std::vector<TCodeLength> result;
  for (int32_t i = 0; i < aTokens.GetCount(); ++i)
    result.emplace_back(aTokens.GetKind(i), aTokens.GetToken(i)->Length());
  return result;
}

}  // namespace quill::test
