// Helpers of the parser tests: tokenizing and recognizing a text in one
// call, and the syntax-error message the statement layer makes of a
// failure.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/sql/front/qvSQLParse.h"
#include "engine/sql/front/qvSQLTok.h"
#include "platform/SysUtils.h"

namespace quill::test {

struct TParsed {
  std::u16string Text;  // the list refers into it
  bool Tokenized = false;
  bool Accepted = false;
  std::unique_ptr<TTokenList> Tokens;
  std::unique_ptr<TqvSQLParser> Parser;

  // "Syntax error at line %d pos %d: %s expected" for a refused text.
  std::u16string Message() const
  {
    int32_t index = Parser->GetFarthestFailure();
    if (index >= Tokens->GetCount())
      index = Tokens->GetCount() - 1;
    return platform::Format(u"Syntax error at line %d pos %d: %s expected",
                            {Tokens->GetLine(index), Tokens->GetColumn(index), Parser->ExpectedText()});
  }
};

// aMemoise false: the plain recognizer, without memo and look-ahead.
inline std::unique_ptr<TParsed> ParseSql(std::u16string_view aText, bool aMemoise = true)
{
  auto parsed = std::make_unique<TParsed>();
  parsed->Text = std::u16string(aText);
  TqvSQLTokenizer tokenizer;
  parsed->Tokenized = tokenizer.Tokenize(parsed->Text.data(), static_cast<int32_t>(parsed->Text.size()),
                                         parsed->Tokens, false);
  if (!parsed->Tokenized)
    return parsed;
  parsed->Parser = std::make_unique<TqvSQLParser>(parsed->Tokens.get());
  parsed->Parser->SetMemoise(aMemoise);
  parsed->Parser->SetLookahead(aMemoise);
  parsed->Accepted = parsed->Parser->Parse();
  return parsed;
}

}  // namespace quill::test
