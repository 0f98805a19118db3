/*
 * Prepares SQL text for the engine and decodes what the engine's streams give back. Parameter
 * references become "?" in one left-to-right scan that collects their names in the order of the
 * marks. Result and error streams are read through one small checked reader, which compares each
 * size with the bytes left before it reads. Damage in a result stream becomes an error code, while
 * a failed statement becomes an exception that may carry the engine's text.
 */
#include "engine/dataset/qvdbStatement.h"

#include <string>

#include "engine/dataset/qvdb.h"
#include "platform/CodePages.h"
#include "platform/Locales.h"
#include "platform/Streams.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

using namespace platform;

namespace {

// Ends a bare parameter name. A character not listed stays in the name, so ":a.b" gives "a.b".
bool IsNameDelimiter(char16_t aChar)
{
  switch (aChar) {
    case u'\t': case u'\n': case u'\r': case u' ': case u'(': case u')': case u'*': case u'+':
    case u',': case u'-': case u'/': case u';': case u'<': case u'=': case u'>':
      return true;
    default:
      return false;
  }
}

// The reader of a stream that knows how much is left.
struct TChecked {
  TStream* Stream;
  bool Int32(int32_t& aValue)
  {
    return Stream->Size() - Stream->Position() >= 4 && Stream->Read(&aValue, 4) == 4;
  }
  bool Byte(uint8_t& aValue) { return Stream->Size() - Stream->Position() >= 1 && Stream->Read(&aValue, 1) == 1; }
  // L bytes of ANSI text; false when L does not fit.
  bool Text(int32_t aLength, std::u16string& aText)
  {
    aText.clear();
    if (aLength <= 0)
      return true;
    if (Stream->Size() - Stream->Position() < aLength)
      return false;
    std::string bytes(static_cast<size_t>(aLength), '\0');
    if (Stream->Read(bytes.data(), aLength) != aLength)
      return false;
    // The thread's locale chooses the code page; the system's ANSI page steps in when the locale
    // has none or the conversion fails.
    uint32_t codePage = 0;
    if (!GetLocaleAnsiCodePage(GetThreadLocale(), codePage) || codePage == 0)
      codePage = GetACP();
    if (!MultiByteToWide(codePage, bytes, aText))
      MultiByteToWide(GetACP(), bytes, aText);
    return true;
  }
};

}  // namespace

std::u16string qvParseSqlParams(std::u16string_view aText, std::vector<std::u16string>* aNames)
{
  std::u16string r(aText);
  size_t i = 0;
  while (i < r.size()) {
    const char16_t c = r[i];
    const char16_t next = i + 1 < r.size() ? r[i + 1] : 0;
    if ((c == u'-' && next == u'-') || (c == u'/' && next == u'/')) {
      // Stops on the line break itself, which the next round copies as an ordinary character.
      while (i < r.size() && r[i] != u'\r' && r[i] != u'\n')
        ++i;
      continue;
    }
    if (c == u'/' && next == u'*') {
      // Block comments nest; a start or an end is consumed as a whole, so
      // "/*/" does not close the comment it opens.
      int depth = 1;
      i += 2;
      while (i < r.size() && depth > 0) {
        const char16_t n = i + 1 < r.size() ? r[i + 1] : 0;
        if (r[i] == u'/' && n == u'*') {
          ++depth;
          i += 2;
        } else if (r[i] == u'*' && n == u'/') {
          --depth;
          i += 2;
        } else {
          ++i;
        }
      }
      continue;
    }
    if (c == u'\'' || c == u'"') {
      // A quote of the other kind opens a nested section (5 levels at
      // most); an unterminated section ends the scan.
      std::u16string open(1, c);
      // A doubled quote needs no case of its own: 'it''s' is read as two adjacent sections, 'it'
      // and 's'.
      size_t j = i + 1;
      for (; j < r.size() && !open.empty(); ++j) {
        if (r[j] == open.back())
          open.pop_back();
        else if ((r[j] == u'\'' || r[j] == u'"') && open.size() < 5)
          open.push_back(r[j]);
      }
      // Leaves the rest of the text as it is, with any ":" in it.
      if (!open.empty())
        break;
      i = j;
      continue;
    }
    if (c != u':') {
      ++i;
      continue;
    }
    if (next == u':') {
      i += 2;
      continue;
    }
    size_t end;
    std::u16string name;
    // For :"my id" at i = 0 the closing quote is at 7, so the name is the 5 characters from 2 and
    // end is 8. Without a closing quote the name runs to the end of the text.
    if (next == u'"') {
      size_t close = r.find(u'"', i + 2);
      name = r.substr(i + 2, close == std::u16string::npos ? std::u16string::npos : close - i - 2);
      end = close == std::u16string::npos ? r.size() : close + 1;
    } else {
      end = std::min(i + 2, r.size());
      while (end < r.size() && !IsNameDelimiter(r[end]))
        ++end;
      name = r.substr(i + 1, end - i - 1);
    }
    if (aNames)
      aNames->push_back(name);
    // The text shrinks in place: ":id," becomes "?,", and the scan goes on at the comma, so a name
    // is never scanned itself.
    r.replace(i, end - i, u"?");
    ++i;
  }
  return r;
}

TqvErrorCode qvReadStatementResult(TStream* aStream, bool aHasCursor, TqvStatementResult& aResult)
{
  // Clears what an earlier read left. After a failure the fields read so far keep their new
  // values.
  aResult = {};
  TChecked in{aStream};
  if (aHasCursor) {
    uint8_t live = 0;
    if (!in.Byte(live) || !in.Int32(aResult.RecordCount))
      return qvErrReadErr;
    aResult.Live = live == 1;
  } else if (!in.Int32(aResult.RowsAffected)) {
    return qvErrReadErr;
  }
  int32_t lines = 0;
  if (!in.Int32(aResult.RecordsRead) || !in.Int32(lines) || lines < 0)
    return qvErrReadErr;
  // Each line needs at least its length: a count beyond that is damage.
  if (static_cast<int64_t>(lines) * 4 > aStream->Size() - aStream->Position())
    return qvErrReadErr;
  for (int32_t n = 0; n < lines; ++n) {
    int32_t length = 0;
    std::u16string line;
    if (!in.Int32(length) || !in.Text(length, line))
      return qvErrReadErr;
    if (length > 0)
      aResult.Log.push_back(std::move(line));
  }
  return qvErrNone;
}

void qvCheckStatement(const TComponent* aComponent, TqvErrorCode aCode, std::u16string_view aFormat,
                      TStream* aErrors)
{
  if (aCode == qvErrNone)
    return;
  std::u16string text;
  // The stream may stand anywhere after the failure, so it is rewound first.
  if (aErrors) {
    aErrors->SetPosition(0);
    TChecked in{aErrors};
    int32_t length = 0;
    if (!in.Int32(length) || !in.Text(length, text))
      text.clear();
  }
  if (text.empty())
    throw EqvDatabaseError(aComponent, aCode);
  throw EqvDatabaseError(aComponent, aCode, Format(aFormat, {u"\r\n", text}));
}

std::vector<std::u16string> qvSqlLogOfError(const IqvErrorInfo& aError)
{
  std::vector<std::u16string> lines;
  TStringList& items = aError.GetCustomInfos();
  if (items.IndexOfName(u"SqlLog") < 0)
    return lines;
  // Parsing the value as comma text undoes the quoting, so a log line may itself hold commas.
  TStringList list;
  list.SetCommaText(items.Values(u"SqlLog"));
  for (int i = 0; i < list.Count(); ++i)
    lines.push_back(list[i]);
  return lines;
}

}  // namespace quill
