/*
 * Colours Basic source for a QScintilla editor. The editor calls styleText for a changed range; it
 * scans the bytes once from the start of the line and gives each token a style, which defaultColor
 * and defaultFont turn into a look. No state passes from one line to the next, since no token runs
 * over a line end.
 */
#include "app/controls/BasicLexer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include <Qsci/qsciscintilla.h>

namespace tasklore {

namespace {

// Must be lower case, because IsKeyword lowers the word before it searches. The order does not
// matter.
constexpr std::array<std::string_view, 44> kKeywords = {
    "and",   "as",      "boolean", "byval", "call",    "case",   "const",  "dim",    "do",      "double", "each",
    "else",  "elseif",  "end",     "exit",  "false",   "for",    "function", "goto", "if",      "integer", "is",
    "long",  "loop",    "mod",     "next",  "not",     "nothing", "or",    "private", "public", "return", "select",
    "set",   "single",  "static",  "step",  "string",  "sub",    "then",   "to",     "true",    "until",  "while"};

// Bytes from 0x80 up belong to UTF-8 letters, so a word with an umlaut stays whole. The cast is
// needed because isalnum is undefined for negative values.
bool IsWordChar(char aChar)
{
  return std::isalnum(static_cast<unsigned char>(aChar)) || aChar == '_' || (static_cast<unsigned char>(aChar) >= 0x80);
}

}  // namespace

TBasicLexer::TBasicLexer(QObject* aParent) : QsciLexerCustom(aParent) {}

QString TBasicLexer::description(int aStyle) const
{
  switch (aStyle) {
    case stDefault: return QStringLiteral("Default");
    case stComment: return QStringLiteral("Comment");
    case stKeyword: return QStringLiteral("Keyword");
    case stString: return QStringLiteral("String");
    case stNumber: return QStringLiteral("Number");
    // An empty text marks a style number that is not in use.
    default: return QString();
  }
}

QColor TBasicLexer::defaultColor(int aStyle) const
{
  switch (aStyle) {
    case stComment: return QColor(0x00, 0x80, 0x00);
    case stKeyword: return QColor(0x00, 0x00, 0x80);
    case stString: return QColor(0x80, 0x00, 0x80);
    case stNumber: return QColor(0x00, 0x80, 0x80);
    default: return QColor(0x00, 0x00, 0x00);
  }
}

QFont TBasicLexer::defaultFont(int aStyle) const
{
  QFont font = QsciLexerCustom::defaultFont(aStyle);
  font.setBold(aStyle == stKeyword);
  return font;
}

bool TBasicLexer::IsKeyword(const QByteArray& aWord)
{
  std::string lower = aWord.toLower().toStdString();
  return std::find(kKeywords.begin(), kKeywords.end(), std::string_view(lower)) != kKeywords.end();
}

void TBasicLexer::styleText(int aStart, int aEnd)
{
  QsciScintilla* memo = editor();
  if (memo == nullptr || aEnd <= aStart)
    return;
  // Styles depend on the line alone, so restyling starts at a line start.
  int line = static_cast<int>(memo->SendScintilla(QsciScintilla::SCI_LINEFROMPOSITION, aStart));
  aStart = static_cast<int>(memo->SendScintilla(QsciScintilla::SCI_POSITIONFROMLINE, line));
  QByteArray text = memo->bytes(aStart, aEnd);
  // The editor's bytes end with a zero byte that is not part of the text and must not be styled.
  if (!text.isEmpty() && text.back() == '\0')
    text.chop(1);
  const int length = static_cast<int>(text.size());
  // Each setStyling call continues where the last one ended, so the lengths passed below have to
  // add up to length, without gaps.
  startStyling(aStart);
  int i = 0;
  while (i < length) {
    char c = text[i];
    int from = i;
    if (c == '\'') {
      // Stops before the line break, which the last branch then styles as default.
      while (i < length && text[i] != '\n' && text[i] != '\r')
        ++i;
      setStyling(i - from, stComment);
    } else if (c == '"') {
      ++i;
      // An unclosed string ends at the line break. A doubled quote, as in "a""b", gives two
      // adjoining strings of the same style.
      while (i < length && text[i] != '"' && text[i] != '\n' && text[i] != '\r')
        ++i;
      if (i < length && text[i] == '"')
        ++i;
      setStyling(i - from, stString);
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      // Letters are taken along, so "1.5E3" is one number; in "1E-5" the minus sign splits it.
      while (i < length && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '.'))
        ++i;
      setStyling(i - from, stNumber);
    } else if (IsWordChar(c)) {
      while (i < length && IsWordChar(text[i]))
        ++i;
      QByteArray word = text.mid(from, i - from);
      // Tested as a whole word, so "remark" does not start a comment.
      if (word.toLower() == "rem") {
        while (i < length && text[i] != '\n' && text[i] != '\r')
          ++i;
        setStyling(i - from, stComment);
      } else {
        setStyling(i - from, IsKeyword(word) ? stKeyword : stDefault);
      }
    } else {
      // Always moves on by one byte, so the loop ends on any input.
      ++i;
      setStyling(1, stDefault);
    }
  }
}

}  // namespace tasklore
