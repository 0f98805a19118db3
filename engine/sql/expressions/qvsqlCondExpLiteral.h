// Literals: the statement-tree nodes of the constants written in SQL text.
// The parser creates one per literal and hands it the token or tokens it
// was written with; the node works out its value, type, size, whether it
// may be assigned to a column of a given type, its SQL text and its stored
// form.
//
// Token or text: a literal holds the parser's token(s) until it is copied
// or loaded, then a text of its own. Values computed from the text are
// worked out on first use and remembered with a prepared flag, so a
// malformed literal fails when it is first evaluated, not when it is
// parsed; a failed preparation leaves the literal unprepared and the next
// use fails again. A copy or a loaded literal starts unprepared.
//
// Kinds (class, type): NULL (TqvSqlNullLiteral, Boolean only while the
// context evaluates types), Boolean (TqvSqlBooleanLiteral), integer
// (TqvSqlIntegerLiteral, Int32 for -2147483647..2147483647 else Int64),
// float (TqvSqlFloatLiteral, Double, size and decimals 4), GUID
// (TqvSqlGuidLiteral), BLOB (TqvSqlBlobLiteral, [hex] or X'hex' 'hex'...),
// 8-bit string (TqvSQLStringLiteral, NullString or with an N part
// WideString), Unicode string (TqvSqlUnicodeLiteral, WideString), date,
// time, timestamp (TqvSqlDateLiteral, TqvSqlTimeLiteral,
// TqvSqlTimestampLiteral) and interval (TqvSqlIntervalLiteral).
//
// Stored bodies (every kind has stream version 1):
//   NULL       nothing
//   Boolean    Byte: 1 TRUE, 0 FALSE, 2 UNKNOWN
//   integer    Int64 value
//   float      AnsiString text
//   GUID       AnsiString upper-cased text
//   BLOB       AnsiString X-form text; AnsiString bracket text
//   string     WideString text (the value once prepared, quotes doubled
//              again so that it reads back as the same value); Boolean
//              wide flag
//   Unicode    WideString text (as the string kind); WideString escape
//   date, time, timestamp  AnsiString text (with its quotes)
//   interval   Int32 end field; Int32 start field; AnsiString text (with
//              its quotes); Boolean negative flag
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/statements/qvsqlBase.h"
#include "platform/Guid.h"
#include "platform/Variants.h"

namespace quill {

class TqvLocaleDescriptor;

// aText with every single quote doubled, enclosed in single quotes.
std::u16string SqlQuoteString(std::u16string_view aText);
// Texts equal under the user's default locale ignoring case.
bool SqlLiteralTextsEqual(std::u16string_view a, std::u16string_view b);

class TqvSqlLiteral : public TqvSqlNode {
  QV_SQL_NODE(TqvSqlLiteral)

 public:
  explicit TqvSqlLiteral(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}

  // --- The literal's virtual operations, in slot order. ---
  // Does nothing in every kind.
  virtual void Prepare() {}
  // Only intervals move date-times; the others raise "Type mismatch".
  virtual double AddIntervalTo(double aDateTime);
  virtual void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) = 0;
  virtual const TqvLocaleDescriptor* GetLocale(TqvSqlContext* aContext) { return nullptr; }
  // Raises the type mismatch unless the literal may be assigned to a
  // column or variable of aTarget.
  virtual void CoerceTo(TqvFieldType aTarget) = 0;
  virtual double SubtractIntervalFrom(double aDateTime);

  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;
};

class TqvSqlNullLiteral : public TqvSqlLiteral {
  QV_SQL_NODE(TqvSqlNullLiteral)

 public:
  explicit TqvSqlNullLiteral(TqvSqlNode* aParent) : TqvSqlLiteral(aParent) {}

  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) override { aValue = platform::Variant::Null(); }
  void CoerceTo(TqvFieldType aTarget) override {}
  // Boolean while the context evaluates types; otherwise raises "Literal
  // NULL cannot be used in this context".
  TqvFieldType GetDataType(TqvSqlContext* aContext) override;
  void Assign(const TqvSqlNode& aSource) override;
  TqvSqlNodePtr Clone(TqvSqlNode* aNewParent) const override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override {}
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override {}
  std::u16string ToString() const override { return u"NULL"; }
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override {}
};

class TqvSqlBooleanLiteral : public TqvSqlLiteral {
  QV_SQL_NODE(TqvSqlBooleanLiteral)

 public:
  explicit TqvSqlBooleanLiteral(TqvSqlNode* aParent) : TqvSqlLiteral(aParent) {}

  // True, False or Null (UNKNOWN).
  void SetValue(const platform::Variant& aValue);
  const platform::Variant& Value() const noexcept { return fValue; }

  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) override { aValue = fValue; }
  void CoerceTo(TqvFieldType aTarget) override;
  TqvFieldType GetDataType(TqvSqlContext* aContext) override { return qvtBoolean; }
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;

 private:
  platform::Variant fValue{false};
};

class TqvSqlIntegerLiteral : public TqvSqlLiteral {
  QV_SQL_NODE(TqvSqlIntegerLiteral)

 public:
  explicit TqvSqlIntegerLiteral(TqvSqlNode* aParent) : TqvSqlLiteral(aParent) {}

  void SetValue(int64_t aValue) noexcept { fValue = aValue; }
  int64_t Value() const noexcept { return fValue; }

  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) override { aValue = platform::Variant(fValue); }
  void CoerceTo(TqvFieldType aTarget) override;
  TqvFieldType GetDataType(TqvSqlContext* aContext) override;
  void Assign(const TqvSqlNode& aSource) override;
  // What Assign makes of a new literal, without the class record's
  // constructor and Assign's class test: the condition rewrite copies the
  // literals of its comparisons many times over.
  TqvSqlNodePtr Clone(TqvSqlNode* aNewParent) const override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;

 private:
  int64_t fValue = 0;
};

// The token-or-text of the kinds written with one token.
class TqvSqlTextLiteral : public TqvSqlLiteral {
  QV_SQL_NODE(TqvSqlTextLiteral)

 public:
  explicit TqvSqlTextLiteral(TqvSqlNode* aParent) : TqvSqlLiteral(aParent) {}

  void SetToken(const TqvSqlToken* aToken) noexcept
  {
    fToken = aToken;
    fText.clear();
  }
  const TqvSqlToken* GetToken() const noexcept { return fToken; }
  // The token's text (as the kind reads it), else the stored text.
  virtual std::u16string GetText() const;
  // Stores aText and drops the token when it differs from GetText.
  void SetText(std::u16string_view aText);
  // " at line %d, pos %d" of the token; empty without one.
  std::u16string GetPositionText() const { return TokenPositionText(fToken); }

 protected:
  const TqvSqlToken* fToken = nullptr;
  std::u16string fText;
};

class TqvSqlFloatLiteral : public TqvSqlTextLiteral {
  QV_SQL_NODE(TqvSqlFloatLiteral)

 public:
  explicit TqvSqlFloatLiteral(TqvSqlNode* aParent) : TqvSqlTextLiteral(aParent) {}

  // Reads the text as a double; a text that is not wholly a number, or
  // whose value lies beyond the double range, raises EConvertError.
  void Convert();
  // Convert unless done; a text that does not convert stays unconverted
  // (it raises at first use).
  void TryConvert();
  // The value of a float literal written as aText, read as Convert reads it.
  static double TextValue(const std::u16string& aText);
  // Whether the text has been read (see TryConvert), and its value then.
  bool IsConverted() const noexcept { return fPrepared; }
  double ConvertedValue() const noexcept { return fValue; }

  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  void CoerceTo(TqvFieldType aTarget) override;
  TqvFieldType GetDataType(TqvSqlContext* aContext) override;
  int32_t GetSize(TqvSqlContext* aContext) override { return 4; }
  int32_t GetDecimals(TqvSqlContext* aContext) override { return 4; }
  void Assign(const TqvSqlNode& aSource) override;
  // What Assign makes of a new literal (see TqvSqlIntegerLiteral::Clone).
  TqvSqlNodePtr Clone(TqvSqlNode* aNewParent) const override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override { return GetText(); }

 private:
  // GetText without a copy (valid while the text stays): the class reads
  // it as the text literal does.
  std::u16string_view TextView() const noexcept;
  // Assign's work on this literal: aSource converted (once for it and all
  // its copies), then its token or text and its value taken.
  void CopyFrom(const TqvSqlFloatLiteral& aSource);

  double fValue = 0;
  bool fPrepared = false;
};

class TqvSqlGuidLiteral : public TqvSqlTextLiteral {
  QV_SQL_NODE(TqvSqlGuidLiteral)

 public:
  explicit TqvSqlGuidLiteral(TqvSqlNode* aParent) : TqvSqlTextLiteral(aParent) {}

  // The token's text without its quotes, else the stored text; upper-cased.
  std::u16string GetText() const override;
  // Reads the registry form; anything else raises EConvertError "'%s' kein
  // gültiger Wert für GUID".
  void Parse();

  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  void CoerceTo(TqvFieldType aTarget) override;
  TqvFieldType GetDataType(TqvSqlContext* aContext) override { return qvtGuid; }
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;

 private:
  platform::TGUID fGuid;
  bool fPrepared = false;
};

class TqvSqlBlobLiteral : public TqvSqlLiteral {
  QV_SQL_NODE(TqvSqlBlobLiteral)

 public:
  explicit TqvSqlBlobLiteral(TqvSqlNode* aParent) : TqvSqlLiteral(aParent) {}

  // The bracketed form's single token.
  void SetBracketToken(const TqvSqlToken* aToken) noexcept { fBracketToken = aToken; }
  // Appends an X-form part token.
  void AddToken(const TqvSqlToken* aToken) { fParts.push_back(aToken); }
  // The bracket token's text, else the stored bracket text.
  std::u16string GetBracketText() const;
  void SetBracketText(std::u16string_view aText);
  // The part tokens' texts with their quotes, concatenated (stored and the
  // parts released on first request), else the stored X-form text.
  std::u16string GetHexText() const;
  void SetHexText(std::u16string_view aText);
  // Works out the bytes; a character that is no hexadecimal digit raises
  // "Invalid character in BLOB literal:%s".
  void DecodeBytes() const;

  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  void CoerceTo(TqvFieldType aTarget) override {}
  TqvFieldType GetDataType(TqvSqlContext* aContext) override { return qvtBlob; }
  int32_t GetSize(TqvSqlContext* aContext) override;
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  // Prepares (a bad digit raises) and writes "[" + hex digits + "]".
  std::u16string ToString() const override;

 private:
  void EnsureDecoded() const;

  const TqvSqlToken* fBracketToken = nullptr;
  std::u16string fBracketText;
  // Worked out on first use (also by the const text form).
  mutable std::vector<const TqvSqlToken*> fParts;
  mutable std::u16string fHexText;
  mutable std::vector<uint8_t> fBytes;
  mutable bool fPrepared = false;
};

// The two character-string kinds: one or more quoted parts whose text as
// written (parts joined without their quotes, doubled quotes still
// doubled, escapes not yet decoded) is kept beside the value, so copies and
// the stored form read back as the same value.
class TqvSqlQuotedLiteral : public TqvSqlLiteral {
  QV_SQL_NODE(TqvSqlQuotedLiteral)

 public:
  explicit TqvSqlQuotedLiteral(TqvSqlNode* aParent) : TqvSqlLiteral(aParent) {}

  // Called by the parser once per part, in order.
  void AddToken(const TqvSqlToken* aToken);
  // The text as written: the stored text, else the part tokens' unquoted
  // texts joined (then stored and the tokens released).
  std::u16string GetText() const;
  // Stores aText (as written) and drops the tokens when it differs.
  void SetText(std::u16string_view aText);
  // " at line %d, pos %d" of the first part; empty without one.
  std::u16string GetPositionText() const { return TokenPositionText(fFirstToken); }
  // The part token of a literal written as one part that still holds its
  // token; nullptr otherwise.
  const TqvSqlToken* GetSingleToken() const noexcept { return fTokens.size() == 1 ? fTokens[0] : nullptr; }

  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  // The context's locale; none without a context.
  const TqvLocaleDescriptor* GetLocale(TqvSqlContext* aContext) override;
  void CoerceTo(TqvFieldType aTarget) override;
  // Prepares; the value's length in UTF-16 units.
  int32_t GetSize(TqvSqlContext* aContext) override;
  int32_t GetDecimals(TqvSqlContext* aContext) override { return GetSize(aContext); }
  // Prepares; the value in quotes.
  std::u16string ToString() const override;

 protected:
  // The value, worked out once.
  virtual const std::u16string& PreparedValue() const = 0;

  const TqvSqlToken* fFirstToken = nullptr;
  mutable std::vector<const TqvSqlToken*, TqvSqlArenaAllocator<const TqvSqlToken*>> fTokens;
  mutable std::u16string fText;
  mutable std::u16string fValue;
  mutable bool fPrepared = false;
};

// 'text' ['text' ...], any part with the prefix N.
class TqvSQLStringLiteral : public TqvSqlQuotedLiteral {
  QV_SQL_NODE(TqvSQLStringLiteral)

 public:
  explicit TqvSQLStringLiteral(TqvSqlNode* aParent) : TqvSqlQuotedLiteral(aParent) {}

  void SetWide(bool aWide) noexcept { fWide = aWide; }
  bool GetWide() const noexcept { return fWide; }
  // WideString with an N part, else NullString.
  TqvFieldType GetStringType() const noexcept { return fWide ? qvtWideString : qvtNullString; }
  // The value: the text with each doubled quote undoubled.
  const std::u16string& Unescape() const;
  // The value of a literal written as the one part aToken.
  static std::u16string TokenValue(const TqvSqlToken* aToken);

  TqvFieldType GetDataType(TqvSqlContext* aContext) override { return GetStringType(); }
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;

 protected:
  const std::u16string& PreparedValue() const override { return Unescape(); }

 private:
  bool fWide = false;
};

// U&'text' ['text' ...] [UESCAPE 'c']: escape sequences c + 4 hexadecimal
// digits, c + "+" + 6 hexadecimal digits (code points above FFFF become a
// surrogate pair), c c for c itself; c is "\" unless UESCAPE names another.
class TqvSqlUnicodeLiteral : public TqvSqlQuotedLiteral {
  QV_SQL_NODE(TqvSqlUnicodeLiteral)

 public:
  explicit TqvSqlUnicodeLiteral(TqvSqlNode* aParent) : TqvSqlQuotedLiteral(aParent) {}

  void SetEscapeToken(const TqvSqlToken* aToken) noexcept { fEscapeToken = aToken; }
  // The stored escape text, else the UESCAPE token's unquoted text, else
  // a backslash.
  std::u16string GetEscape() const;
  void SetEscape(std::u16string_view aText);
  // The value; raises EqvSqlException for a bad escape character or a
  // malformed escape sequence.
  const std::u16string& Decode() const;

  TqvFieldType GetDataType(TqvSqlContext* aContext) override { return qvtWideString; }
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;

 protected:
  const std::u16string& PreparedValue() const override { return Decode(); }

 private:
  const TqvSqlToken* fEscapeToken = nullptr;
  std::u16string fEscape;
};

// The date, time and timestamp literals: the text with its quotes, parsed
// on first use by the engine's literal reader.
class TqvSqlDateTimeLiteralBase : public TqvSqlTextLiteral {
  QV_SQL_NODE(TqvSqlDateTimeLiteralBase)

 public:
  explicit TqvSqlDateTimeLiteralBase(TqvSqlNode* aParent) : TqvSqlTextLiteral(aParent) {}

  // Parses when needed; the date-time number.
  double GetDateTime();

  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  void CoerceTo(TqvFieldType aTarget) override;
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;

 protected:
  virtual void Parse() = 0;
  virtual std::u16string_view Keyword() const = 0;
  virtual bool Accepts(TqvFieldType aTarget) const = 0;
  // The text without its enclosing quotes.
  std::u16string Unquoted() const;

  double fValue = 0;
  bool fPrepared = false;
};

class TqvSqlDateLiteral : public TqvSqlDateTimeLiteralBase {
  QV_SQL_NODE(TqvSqlDateLiteral)

 public:
  explicit TqvSqlDateLiteral(TqvSqlNode* aParent) : TqvSqlDateTimeLiteralBase(aParent) {}
  TqvFieldType GetDataType(TqvSqlContext* aContext) override { return qvtDate; }

 protected:
  void Parse() override;
  std::u16string_view Keyword() const override { return u" DATE "; }
  bool Accepts(TqvFieldType aTarget) const override { return aTarget == qvtDate || aTarget == qvtDateTime; }
};

class TqvSqlTimeLiteral : public TqvSqlDateTimeLiteralBase {
  QV_SQL_NODE(TqvSqlTimeLiteral)

 public:
  explicit TqvSqlTimeLiteral(TqvSqlNode* aParent) : TqvSqlDateTimeLiteralBase(aParent) {}
  TqvFieldType GetDataType(TqvSqlContext* aContext) override { return qvtTime; }

 protected:
  void Parse() override;
  std::u16string_view Keyword() const override { return u" TIME "; }
  bool Accepts(TqvFieldType aTarget) const override { return aTarget == qvtTime || aTarget == qvtDateTime; }
};

class TqvSqlTimestampLiteral : public TqvSqlDateTimeLiteralBase {
  QV_SQL_NODE(TqvSqlTimestampLiteral)

 public:
  explicit TqvSqlTimestampLiteral(TqvSqlNode* aParent) : TqvSqlDateTimeLiteralBase(aParent) {}
  TqvFieldType GetDataType(TqvSqlContext* aContext) override { return qvtDateTime; }

 protected:
  void Parse() override;
  std::u16string_view Keyword() const override { return u" TIMESTAMP "; }
  bool Accepts(TqvFieldType aTarget) const override { return aTarget == qvtTime || aTarget == qvtDateTime; }
};

// Interval fields: 0 none, 1 YEAR, 2 MONTH, 3 DAY, 4 HOUR, 5 MINUTE, 6 SECOND.
inline constexpr uint8_t qvIntervalNone = 0;
inline constexpr uint8_t qvIntervalYear = 1;
inline constexpr uint8_t qvIntervalMonth = 2;
inline constexpr uint8_t qvIntervalDay = 3;
inline constexpr uint8_t qvIntervalHour = 4;
inline constexpr uint8_t qvIntervalMinute = 5;
inline constexpr uint8_t qvIntervalSecond = 6;

// INTERVAL [+|-] 'amount' field [TO field]: no value of its own; it moves a
// date-time forward or back.
class TqvSqlIntervalLiteral : public TqvSqlTextLiteral {
  QV_SQL_NODE(TqvSqlIntervalLiteral)

 public:
  explicit TqvSqlIntervalLiteral(TqvSqlNode* aParent) : TqvSqlTextLiteral(aParent) {}

  void SetFields(uint8_t aStart, uint8_t aEnd) noexcept
  {
    fStart = aStart;
    fEnd = aEnd;
    fPrepared = false;
  }
  uint8_t GetStartField() const noexcept { return fStart; }
  uint8_t GetEndField() const noexcept { return fEnd; }
  void SetNegative(bool aNegative) noexcept { fNegative = aNegative; }
  bool GetNegative() const noexcept { return fNegative; }
  // Reads the amounts of the field pair from the text.
  void Parse();
  // The amounts once parsed.
  int32_t Years() const noexcept { return fYears; }
  int32_t Months() const noexcept { return fStart <= qvIntervalMonth ? fMonthsOrMinutes : 0; }
  int32_t Days() const noexcept { return fDays; }
  int32_t Hours() const noexcept { return fHours; }
  int32_t Minutes() const noexcept { return fStart > qvIntervalMonth ? fMonthsOrMinutes : 0; }
  int32_t Seconds() const noexcept { return fSeconds; }

  double AddIntervalTo(double aDateTime) override;
  double SubtractIntervalFrom(double aDateTime) override;
  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) override { aValue = platform::Variant(u""); }
  void CoerceTo(TqvFieldType aTarget) override;
  TqvFieldType GetDataType(TqvSqlContext* aContext) override { return qvtInterval; }
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;

 private:
  [[noreturn]] static void RaiseSyntaxError(std::u16string_view aDetail);
  double Move(double aDateTime, int32_t aSign);

  uint8_t fStart = qvIntervalNone;
  uint8_t fEnd = qvIntervalNone;
  bool fNegative = false;
  int32_t fYears = 0;
  int32_t fMonthsOrMinutes = 0;
  int32_t fDays = 0;
  int32_t fHours = 0;
  int32_t fSeconds = 0;
  bool fPrepared = false;
};

// Registers the literal classes (start-up).
void qvsqlCondExpLiteralInitialize();
void qvsqlCondExpLiteralStringInitialize();
void qvsqlCondExpLiteralDateInitialize();

}  // namespace quill
