// Fuzz target of the SQL tokenizer: the input is UTF-16LE text (a trailing
// odd byte is dropped), copied into a buffer of exactly its size so that a
// sanitizer build catches any read past its end. Scanned with white space
// and comments kept, the tokens must tile the text from its start without
// gaps; without them, the list must be that list less its white space and
// comments; every token's line and column must be those of a character
// scan; integer literals either give their value or are refused as out of
// range. Any violation aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/sql/front/qvSQLTok.h"
#include "engine/sql/qvsqlException.h"

namespace {

using namespace quill;

void Check(bool aCondition)
{
  if (!aCondition)
    std::abort();
}

bool IsKeptOnlyOnRequest(int32_t aCode)
{
  return aCode >= qvTokSlashComment && aCode <= qvTokWhiteSpace;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
  const size_t length = aSize / 2;
  std::unique_ptr<char16_t[]> text(new char16_t[length]);
  for (size_t i = 0; i < length; ++i)
    text[i] = char16_t(aData[2 * i] | aData[2 * i + 1] << 8);

  TqvSQLTokenizer tokenizer;
  std::unique_ptr<TTokenList> all, some;
  const bool ok = tokenizer.Tokenize(text.get(), int32_t(length), all, true);
  Check(tokenizer.Tokenize(text.get(), int32_t(length), some, false) == ok);

  // Line and column of every offset, counting line feeds only.
  std::vector<int32_t> lines(length + 1), columns(length + 1);
  for (size_t i = 0, line = 1, column = 1; i <= length; ++i) {
    lines[i] = int32_t(line);
    columns[i] = int32_t(column);
    if (i < length && text[i] == u'\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }

  size_t expectedStart = 0;
  int32_t kept = 0;
  for (int32_t i = 0; i < all->GetCount(); ++i) {
    const size_t start = size_t(all->GetTokenStart(i) - text.get());
    const size_t end = size_t(all->GetTokenEnd(i) - text.get());
    const int32_t code = all->GetKind(i);
    Check(start == expectedStart && end >= start && end <= length);
    Check(code >= 0 && code < qvSqlTokenCount);
    Check(all->GetLine(i) == lines[start] && all->GetColumn(i) == columns[start]);
    Check(all->GetEndLine(i) == lines[end]);
    Check(TokenText(all->GetToken(i)).size() == end - start);
    if (code == qvTokIntegerLiteral) {
      try {
        Check(all->GetInt64(i) >= 0);
      } catch (const EqvInternalSQLException&) {
        Check(end - start >= 19);
      }
    }
    if (!IsKeptOnlyOnRequest(code)) {
      Check(kept < some->GetCount() && some->GetKind(kept) == code &&
            some->GetTokenStart(kept) == all->GetTokenStart(i) && some->GetLine(kept) == lines[start]);
      ++kept;
    }
    expectedStart = end;
  }
  Check(kept == some->GetCount());
  // A successful scan ends with <eof> at the end or at the first U+0000.
  if (ok) {
    Check(all->GetCount() > 0 && all->GetKind(all->GetCount() - 1) == qvTokEof);
    Check(expectedStart == length || text[expectedStart] == 0);
  }
  return 0;
}
