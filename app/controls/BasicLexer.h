// The note editor's highlighter for Basic (QScintilla has none): comments
// (from "'" or the word REM to the line end), keywords (ignoring case),
// strings in double quotes and numbers.
#pragma once

#include <Qsci/qscilexercustom.h>

namespace tasklore {

class TBasicLexer : public QsciLexerCustom {
 public:
  enum TStyle { stDefault = 0, stComment = 1, stKeyword = 2, stString = 3, stNumber = 4 };

  explicit TBasicLexer(QObject* aParent = nullptr);

  const char* language() const override { return "Basic"; }
  QString description(int aStyle) const override;
  QColor defaultColor(int aStyle) const override;
  QFont defaultFont(int aStyle) const override;
  void styleText(int aStart, int aEnd) override;

  static bool IsKeyword(const QByteArray& aWord);
};

}  // namespace tasklore
