// The special functions POSITION, SUBSTRING, TRIM, CHAR_LENGTH,
// OCTET_LENGTH, EXTRACT and SYSTEM_ROW# (held by a TqvSqlFacFunc).
//
// A value's text: a byte array gives one character per byte, anything else
// the variant's text. Lengths and positions count UTF-16 code units; USING
// OCTETS doubles them for wide-string values. A NULL argument gives NULL
// (also POSITION's search or source, and TRIM's source).
//
// TRIM as the parser fills it: TRIM(x) has first value x and no source;
// TRIM(LEADING FROM x) no first value and source x; TRIM(TRAILING 'a' FROM
// x) first value 'a' and source x. A TRIM without a first value is stored
// as the equal TRIM with its source as the first value.
//
// SYSTEM_ROW# is NULL; the SELECT numbers the rows of a first column that
// holds it.
//
// Stored forms:
//   POSITION      Node search, Optional source, Int32 octets flag
//   SUBSTRING     Node source, Node start, Optional length, Int32 octets flag
//   TRIM          Node first value, Optional source, Int32 mode
//   CHAR_LENGTH   Node value, Int32 octets flag
//   OCTET_LENGTH  Node value
//   EXTRACT       Node value, Int32 field
//   SYSTEM_ROW#   nothing
#pragma once

#include <cstdint>
#include <string>

#include "engine/sql/expressions/qvsqlCondExpValue.h"

namespace quill {

// " in Trim. First parameter character must be of type CHAR or a string of length 1!"
inline constexpr char16_t qvSqlTrimCharDetail[] =
    u" in Trim. First parameter character must be of type CHAR or a string of length 1!";

// The text of a value: one character per byte of a byte array, else the
// variant's text.
std::u16string SqlValueText(const platform::Variant& aValue);

// TRIM modes.
inline constexpr uint8_t qvTrimBoth = 0;
inline constexpr uint8_t qvTrimLeading = 1;
inline constexpr uint8_t qvTrimTrailing = 2;

// EXTRACT fields.
inline constexpr uint8_t qvDatePartUnspecified = 0;
inline constexpr uint8_t qvDatePartYear = 1;
inline constexpr uint8_t qvDatePartMonth = 2;
inline constexpr uint8_t qvDatePartDay = 3;
inline constexpr uint8_t qvDatePartHour = 4;
inline constexpr uint8_t qvDatePartMinute = 5;
inline constexpr uint8_t qvDatePartSecond = 6;

// The base of the string functions here: the resolved type, the constant
// cache and the questions every node answers from its value children.
// Children are listed by the class in two sets: the consulted ones (the
// reference questions, IsIndependent) and all (ReferencesTableRef,
// Rewrite, ForEachNode).
class TqvSqlsfValueFunc : public TqvSqlSimpleFunc {
  QV_SQL_NODE(TqvSqlsfValueFunc)

 public:
  explicit TqvSqlsfValueFunc(TqvSqlNode* aParent) : TqvSqlSimpleFunc(aParent) {}

  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool DependsOnContext(TqvSqlContext& aContext) override;
  bool Rewrite() override;
  bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable) override;
  bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed) override;
  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  void Unprepare() override;
  TqvFieldType GetDataType(TqvSqlContext* aContext) override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;
  void CheckConstant(TqvSqlContext& aContext) override;

 protected:
  static constexpr int kMaxChildren = 3;
  struct TChildren {
    TqvSqlSimpleExpression* Items[kMaxChildren] = {};
    int Count = 0;
    void Add(TqvSqlSimpleExpression* aChild)
    {
      if (aChild)
        Items[Count++] = aChild;
    }
    TqvSqlSimpleExpression* const* begin() const { return Items; }
    TqvSqlSimpleExpression* const* end() const { return Items + Count; }
  };
  // All present children, in field order.
  virtual TChildren AllChildren() const = 0;
  // The children the reference questions consult (all by default).
  virtual TChildren ConsultedChildren() const { return AllChildren(); }
  // The children Unprepare reaches (all by default).
  virtual TChildren PreparedChildren() const { return AllChildren(); }
  virtual TqvFieldType ResolveType(TqvSqlContext* aContext) = 0;
  virtual void Calc(TqvSqlContext& aContext, platform::Variant& aValue) = 0;
  void ForgetType() noexcept { fTypeResolved = false; }

 private:
  TqvFieldType fType = qvtBoolean;
  bool fTypeResolved = false;
  platform::Variant fCache;
};

class TqvSqlsfPosition : public TqvSqlsfValueFunc {
  QV_SQL_NODE(TqvSqlsfPosition)

 public:
  explicit TqvSqlsfPosition(TqvSqlNode* aParent) : TqvSqlsfValueFunc(aParent) {}
  ~TqvSqlsfPosition() override;

  TqvSqlSimpleExpression* GetSearch() const noexcept { return fSearch.get(); }
  void SetSearch(TqvSqlSimpleExpression* aValue) { fSearch.reset(aValue); }
  TqvSqlSimpleExpression* GetSource() const noexcept { return fSource.get(); }
  void SetSource(TqvSqlSimpleExpression* aValue) { fSource.reset(aValue); }
  uint8_t GetOctets() const noexcept { return fOctets; }
  void SetOctets(uint8_t aValue) noexcept { fOctets = aValue; }

  std::u16string GetFunctionName() const override { return u"POSITION"; }
  void CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType) override;
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;

 protected:
  TChildren AllChildren() const override;
  TqvFieldType ResolveType(TqvSqlContext* aContext) override;
  void Calc(TqvSqlContext& aContext, platform::Variant& aValue) override;

 private:
  TqvSqlOwned<TqvSqlSimpleExpression> fSearch;
  TqvSqlOwned<TqvSqlSimpleExpression> fSource;
  uint8_t fOctets = 0;
};

class TqvSqlsfSubString : public TqvSqlsfValueFunc {
  QV_SQL_NODE(TqvSqlsfSubString)

 public:
  explicit TqvSqlsfSubString(TqvSqlNode* aParent) : TqvSqlsfValueFunc(aParent) {}
  ~TqvSqlsfSubString() override;

  TqvSqlSimpleExpression* GetSource() const noexcept { return fSource.get(); }
  void SetSource(TqvSqlSimpleExpression* aValue) { fSource.reset(aValue); }
  TqvSqlSimpleExpression* GetStart() const noexcept { return fStart.get(); }
  void SetStart(TqvSqlSimpleExpression* aValue) { fStart.reset(aValue); }
  TqvSqlSimpleExpression* GetLength() const noexcept { return fLength.get(); }
  void SetLength(TqvSqlSimpleExpression* aValue) { fLength.reset(aValue); }
  uint8_t GetOctets() const noexcept { return fOctets; }
  void SetOctets(uint8_t aValue) noexcept { fOctets = aValue; }

  std::u16string GetFunctionName() const override { return u"SUBSTRING"; }
  void CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType) override;
  const TqvLocaleDescriptor* GetLocale(TqvSqlContext* aContext) override;
  int32_t GetSize(TqvSqlContext* aContext) override;
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;

 protected:
  TChildren AllChildren() const override;
  TChildren ConsultedChildren() const override;
  TChildren PreparedChildren() const override { return ConsultedChildren(); }
  TqvFieldType ResolveType(TqvSqlContext* aContext) override;
  void Calc(TqvSqlContext& aContext, platform::Variant& aValue) override;

 private:
  TqvSqlOwned<TqvSqlSimpleExpression> fSource;
  TqvSqlOwned<TqvSqlSimpleExpression> fStart;
  TqvSqlOwned<TqvSqlSimpleExpression> fLength;
  uint8_t fOctets = 0;
};

class TqvSqlsfTrim : public TqvSqlsfValueFunc {
  QV_SQL_NODE(TqvSqlsfTrim)

 public:
  explicit TqvSqlsfTrim(TqvSqlNode* aParent) : TqvSqlsfValueFunc(aParent) {}
  ~TqvSqlsfTrim() override;

  TqvSqlSimpleExpression* GetFirst() const noexcept { return fFirst.get(); }
  void SetFirst(TqvSqlSimpleExpression* aValue) { fFirst.reset(aValue); }
  TqvSqlSimpleExpression* GetSource() const noexcept { return fSource.get(); }
  void SetSource(TqvSqlSimpleExpression* aValue) { fSource.reset(aValue); }
  uint8_t GetMode() const noexcept { return fMode; }
  void SetMode(uint8_t aValue) noexcept { fMode = aValue; }

  std::u16string GetFunctionName() const override { return u"TRIM"; }
  void CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType) override;
  const TqvLocaleDescriptor* GetLocale(TqvSqlContext* aContext) override;
  int32_t GetSize(TqvSqlContext* aContext) override;
  bool IsAggregate(bool aStrict) override;
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  // Without a first value the source is written as the first value.
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;

 protected:
  TChildren AllChildren() const override;
  TqvFieldType ResolveType(TqvSqlContext* aContext) override;
  void Calc(TqvSqlContext& aContext, platform::Variant& aValue) override;

 private:
  TqvSqlOwned<TqvSqlSimpleExpression> fFirst;
  TqvSqlOwned<TqvSqlSimpleExpression> fSource;
  uint8_t fMode = qvTrimBoth;
};

class TqvSqlsfCharLen : public TqvSqlsfValueFunc {
  QV_SQL_NODE(TqvSqlsfCharLen)

 public:
  explicit TqvSqlsfCharLen(TqvSqlNode* aParent) : TqvSqlsfValueFunc(aParent) {}
  ~TqvSqlsfCharLen() override;

  TqvSqlSimpleExpression* GetArgument() const noexcept { return fValue.get(); }
  void SetArgument(TqvSqlSimpleExpression* aValue) { fValue.reset(aValue); }
  uint8_t GetOctets() const noexcept { return fOctets; }
  void SetOctets(uint8_t aValue) noexcept { fOctets = aValue; }

  std::u16string GetFunctionName() const override { return u"CHARACTER_LENGTH"; }
  void CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType) override;
  bool IsAggregate(bool aStrict) override;
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;

 protected:
  TChildren AllChildren() const override;
  TqvFieldType ResolveType(TqvSqlContext* aContext) override;
  void Calc(TqvSqlContext& aContext, platform::Variant& aValue) override;

 private:
  TqvSqlOwned<TqvSqlSimpleExpression> fValue;
  uint8_t fOctets = 0;
};

class TqvSqlsfOctetLen : public TqvSqlsfValueFunc {
  QV_SQL_NODE(TqvSqlsfOctetLen)

 public:
  explicit TqvSqlsfOctetLen(TqvSqlNode* aParent) : TqvSqlsfValueFunc(aParent) {}
  ~TqvSqlsfOctetLen() override;

  TqvSqlSimpleExpression* GetArgument() const noexcept { return fValue.get(); }
  void SetArgument(TqvSqlSimpleExpression* aValue) { fValue.reset(aValue); }

  std::u16string GetFunctionName() const override { return u"OCTET_LENGTH"; }
  void CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType) override;
  bool IsAggregate(bool aStrict) override;
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;

 protected:
  TChildren AllChildren() const override;
  TqvFieldType ResolveType(TqvSqlContext* aContext) override;
  void Calc(TqvSqlContext& aContext, platform::Variant& aValue) override;

 private:
  TqvSqlOwned<TqvSqlSimpleExpression> fValue;
};

class TqvSqlsfExtract : public TqvSqlsfValueFunc {
  QV_SQL_NODE(TqvSqlsfExtract)

 public:
  explicit TqvSqlsfExtract(TqvSqlNode* aParent) : TqvSqlsfValueFunc(aParent) {}
  ~TqvSqlsfExtract() override;

  TqvSqlSimpleExpression* GetArgument() const noexcept { return fValue.get(); }
  void SetArgument(TqvSqlSimpleExpression* aValue) { fValue.reset(aValue); }
  uint8_t GetField() const noexcept { return fField; }
  void SetField(uint8_t aValue) noexcept { fField = aValue; }

  std::u16string GetFunctionName() const override { return u"EXTRACT"; }
  void CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType) override;
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;

 protected:
  TChildren AllChildren() const override;
  TqvFieldType ResolveType(TqvSqlContext* aContext) override;
  void Calc(TqvSqlContext& aContext, platform::Variant& aValue) override;

 private:
  TqvSqlOwned<TqvSqlSimpleExpression> fValue;
  uint8_t fField = qvDatePartUnspecified;
};

class TqvSqlsfSystemRow : public TqvSqlSimpleFunc {
  QV_SQL_NODE(TqvSqlsfSystemRow)

 public:
  explicit TqvSqlsfSystemRow(TqvSqlNode* aParent) : TqvSqlSimpleFunc(aParent) {}

  std::u16string GetFunctionName() const override { return u"SYSTEM_ROW#"; }
  bool ReferencesTable(std::u16string_view aTable) override { return false; }
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override { return false; }
  bool DependsOnContext(TqvSqlContext& aContext) override { return false; }
  bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed) override { return false; }
  void CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType) override;
  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) override { aValue = platform::Variant::Null(); }
  TqvFieldType GetDataType(TqvSqlContext* aContext) override { return qvtWord32; }
  void CheckConstant(TqvSqlContext& aContext) override
  {
    fChecked = true;
    fConstant = true;
  }

  void Assign(const TqvSqlNode& aSource) override { AssignSource<TqvSqlsfSystemRow>(aSource); }
  bool IsEqual(const TqvSqlNode& aOther) const override { return EqualCandidate<TqvSqlsfSystemRow>(aOther); }
  void LoadFromPSM(TqvSqlPSMReader& aReader) override {}
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override {}
  std::u16string ToString() const override { return u" SYSTEM_ROW#"; }
};

// Registers the functions of this unit (start-up).
void qvsqlCondExpStringFuncInitialize();

}  // namespace quill
