// The BETWEEN predicate: value [NOT] BETWEEN lower AND upper (TqvSqlCPBetween),
// both bounds inclusive and never swapped.
//
// BETWEEN is value >= lower AND value <= upper in three-valued logic, with
// each bound compared as the comparison predicate compares (locales, the
// trailing-blank rule of padded strings), so the rewrite that splits it into
// those two comparisons never changes a result: NULL when the value is
// NULL, or when a bound is NULL and the other bound does not fail; FALSE as
// soon as one bound fails. NOT BETWEEN is its negation (NULL stays NULL). A
// constant predicate keeps its value, NULL included. It offers no key or
// join condition.
//
// Stored form: Boolean NOT, the value, the lower and the upper bound as
// Nodes.
#pragma once

#include <string>
#include <vector>

#include "engine/sql/expressions/qvsqlCondExpNode.h"

namespace quill {

class TqvSqlCPBetween : public TqvSqlCP {
  QV_SQL_NODE(TqvSqlCPBetween)

 public:
  explicit TqvSqlCPBetween(TqvSqlNode* aParent) : TqvSqlCP(aParent) {}
  ~TqvSqlCPBetween() override;

  // --- Building (each takes the node over; its parent must be this). ---
  void SetValue(TqvSqlSimpleExpression* aValue);
  void SetLower(TqvSqlSimpleExpression* aLower);
  void SetUpper(TqvSqlSimpleExpression* aUpper);
  void SetNot(bool aValue);
  TqvSqlSimpleExpression* GetValue() const noexcept { return fValue.get(); }
  TqvSqlSimpleExpression* GetLower() const noexcept { return fLower.get(); }
  TqvSqlSimpleExpression* GetUpper() const noexcept { return fUpper.get(); }
  bool GetNot() const noexcept { return fNot; }

  // --- TqvSqlCP ---
  void Prepare(TqvSqlContext& aContext) override;
  // Types the three operands at once (a bound without a type, the NULL
  // literal, is refused whether or not a row is ever compared).
  void CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType) override;
  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) override;
  void ClearOperands() override;
  bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable) override;
  void GetName(TqvSqlContext* aContext, std::u16string& aName) override { aName = u"BETWEEN"; }
  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  bool IsCorrelated(TqvSqlContext& aContext) override;
  bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed) override;
  bool IsSelfContained() override { return true; }
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool DependsOnContext(TqvSqlContext& aContext) override;
  bool Rewrite() override;
  void Unprepare() override;
  void BindTypes(TqvSqlContext* aContext) override;

  // --- Node operations. ---
  void CheckConstant(TqvSqlContext& aContext) override;
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 private:
  void Evaluate(TqvSqlContext& aContext, platform::Variant& aValue);
  void Reset();
  template <class F>
  bool AnyOperand(F aTest) const;

  bool fNot = false;
  TqvSqlOwned<TqvSqlSimpleExpression> fValue;
  TqvSqlOwned<TqvSqlSimpleExpression> fUpper;
  TqvSqlOwned<TqvSqlSimpleExpression> fLower;
  platform::Variant fCachedValue;
  const TqvLocaleDescriptor* fValueLocale = nullptr;
  const TqvLocaleDescriptor* fLowerLocale = nullptr;
  const TqvLocaleDescriptor* fUpperLocale = nullptr;
  // Trailing-blank flags of the two comparisons (value, bound).
  bool fTrimValueLower = false;
  bool fTrimLower = false;
  bool fTrimValueUpper = false;
  bool fTrimUpper = false;
  platform::Variant fRowValue;
  platform::Variant fBoundValue;
};

// Registers the BETWEEN predicate (start-up).
void qvsqlCondExpBetweenInitialize();

}  // namespace quill
