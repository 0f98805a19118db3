// CAST((NULL | value) AS data-type): converts a value to a field type,
// chosen by the target type and, within it, by the kind of the value met at
// run time. Only two cases look at the source's declared type: a BCD source
// cast to text (written as a float) and a BLOB target (only BLOB sources
// pass).
//
// Integer targets check their range ("Range error while casting: ..." with
// the 64-bit value); NaN, infinities and values beyond the 64-bit range are
// an "Invalid cast". DECIMAL targets go through currency units (beyond the
// 64-bit range: 9985 "BCD overflow") and the scaled BCD of their precision
// and scale. Text targets refuse what does not fit ("string data
// truncation"), except text and the fractions (-1, 1), which are cut. A
// text source that has not the target's form (no number, no date) fails
// the statement with the conversion's message and the cast's position.
//
// Stored form: Int32 marker 0x7FFFFFFF, Int32 version 1, Int32 target type,
// Int32 decimals, Optional source, Int32 size, WideString character set,
// Int32 code page, WideString collation, Int32 locale id, Boolean compare
// flags present, then their data (no node envelope). A stream without the
// marker starts with the target type (version 0) and ends after the size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/sql/contracts/qvsqlTokenContract.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"

namespace quill {

class TqvSqlCompareFlags;
class TqvLocaleDescriptor;

inline constexpr int32_t qvSqlCastStreamMarker = 0x7FFFFFFF;

class TqvSqlsfCast : public TqvSqlSimpleFunc {
  QV_SQL_NODE(TqvSqlsfCast)

 public:
  explicit TqvSqlsfCast(TqvSqlNode* aParent);
  ~TqvSqlsfCast() override;

  TqvSqlSimpleExpression* GetSource() const noexcept { return fSource.get(); }
  // Takes aSource over; nullptr for CAST(NULL AS ...).
  void SetSource(TqvSqlSimpleExpression* aSource) { fSource.reset(aSource); }
  TqvFieldType GetTargetType() const noexcept { return fTargetType; }
  // The target type; aDecimals is the scale of DECIMAL, the fixed-length
  // flag of the character types; aSize their length or precision.
  void SetTarget(TqvFieldType aType, int32_t aDecimals, int32_t aSize);
  void SetCharacterSet(TqvSqlName aName);
  void SetCollation(TqvSqlName aName);
  // A code page or locale id written as a number (CODEPAGE n, LOCALE n);
  // 0 leaves it to the names.
  void SetCodePage(int32_t aCodePage);
  void SetLocaleId(int32_t aLocaleId);
  TqvSqlCompareFlags* GetCompareFlags() const noexcept { return fCompareFlags.get(); }
  void SetCompareFlags(TqvSqlCompareFlags* aFlags);
  void SetPositionToken(const TqvSqlToken* aToken) noexcept { fPositionToken = aToken; }
  // Worked out from the names on first use (-1 for an unknown name, 0
  // without one).
  int32_t GetCodePage();
  int32_t GetLocaleId();

  std::u16string GetFunctionName() const override { return u"CAST"; }
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool DependsOnContext(TqvSqlContext& aContext) override;
  bool Rewrite() override;
  void CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType) override;
  bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable) override;
  const TqvLocaleDescriptor* GetLocale(TqvSqlContext* aContext) override;
  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed) override;
  void Unprepare() override;

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  int32_t GetDecimals(TqvSqlContext* aContext) override { return fDecimals; }
  int32_t GetSize(TqvSqlContext* aContext) override { return fSize; }
  TqvFieldType GetDataType(TqvSqlContext* aContext) override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;
  void CheckConstant(TqvSqlContext& aContext) override;
  bool IsAggregate(bool aStrict) override;

  // The conversion of one value (not NULL) to the target type; aDeclared is
  // the source's declared type.
  platform::Variant Convert(const platform::Variant& aValue, TqvFieldType aDeclared) const;

 private:
  void Calc(TqvSqlContext& aContext, platform::Variant& aValue);
  [[noreturn]] void RaiseInvalidCast() const;
  platform::Variant ToInteger(const platform::Variant& aValue) const;
  platform::Variant ToNumber(const platform::Variant& aValue) const;
  platform::Variant ToDateTime(const platform::Variant& aValue) const;
  platform::Variant ToText(const platform::Variant& aValue, TqvFieldType aDeclared) const;

  int32_t fCodePage = 0;
  bool fCodePageKnown = false;
  TqvSqlName fCollation;
  TqvSqlName fCharacterSet;
  int32_t fLocaleId = 0;
  bool fLocaleIdKnown = false;
  TqvFieldType fResultType = qvtBoolean;
  TqvFieldType fTargetType = qvtBoolean;
  int32_t fDecimals = 0;
  TqvSqlOwned<TqvSqlSimpleExpression> fSource;
  int32_t fSize = 0;
  bool fTypeResolved = false;
  platform::Variant fCache;
  TqvSqlOwned<TqvSqlCompareFlags> fCompareFlags;
  const TqvSqlToken* fPositionToken = nullptr;
  std::unique_ptr<TqvLocaleDescriptor> fLocale;
};

// Registers TqvSqlsfCast (start-up).
void qvsqlCondExpCastInitialize();

}  // namespace quill
