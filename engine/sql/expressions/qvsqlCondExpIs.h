// The IS predicate: operand IS [NOT] NULL | TRUE | FALSE | UNKNOWN
// (TqvSqlCPIs). It never yields NULL. IS NULL looks at the operand's
// factors one by one and stops at the first NULL, without evaluating the
// operand as a whole; IS [NOT] UNKNOWN needs a Boolean operand.
//
// TqvSqlCPIsNullFilterOnField is the form the condition factor gives an IS
// [NOT] NULL test on a single table column once it finds it not constant:
// it reads only the NULL flag of the column's field for each row. C++
// cannot change an object's class in place, so the factor replaces the
// predicate by a filter-form object holding the same data
// (MakeNullFilter).
//
// Key conditions on a plain column: IS NULL "=" and IS NOT NULL "<>" with a
// NULL literal and the NULL-key flag; IS TRUE and IS FALSE "=" with the
// Boolean literal. IS NOT TRUE and IS NOT FALSE offer none, since a key
// range of col = FALSE (or TRUE) would miss the rows where col is NULL;
// neither does IS [NOT] UNKNOWN.
//
// Stored form (both classes): Int32 kind (0 NULL, 1 TRUE, 2 FALSE,
// 3 UNKNOWN), the operand as a Node, Boolean NOT.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/sql/expressions/qvsqlCondExpNode.h"

namespace quill {

inline constexpr uint8_t qvIsNull = 0;
inline constexpr uint8_t qvIsTrue = 1;
inline constexpr uint8_t qvIsFalse = 2;
inline constexpr uint8_t qvIsUnknown = 3;

class TqvSqlCPIs : public TqvSqlCP {
  QV_SQL_NODE(TqvSqlCPIs)

 public:
  explicit TqvSqlCPIs(TqvSqlNode* aParent) : TqvSqlCP(aParent) {}
  ~TqvSqlCPIs() override;

  uint8_t GetKind() const noexcept { return fKind; }
  void SetKind(uint8_t aKind) noexcept { fKind = aKind; }
  bool GetNot() const noexcept { return fNot; }
  void SetNot(bool aValue) noexcept { fNot = aValue; }
  TqvSqlSimpleExpression* GetOperand() const noexcept { return fOperand.get(); }
  // Moves aSource's operand (the same nodes, hung under this predicate),
  // kind and NOT over to this predicate.
  void TakeOver(TqvSqlCPIs& aSource);
  // Takes the operand over (its parent must be this predicate).
  void SetOperand(TqvSqlSimpleExpression* aOperand);

  // Kind NULL on a single plain column whose field resolves.
  bool IsNullTestOnField(TqvSqlContext& aContext);
  // The filter form of this predicate when it tests a single plain column
  // for NULL, with its field resolved; nullptr otherwise. The operand moves
  // to the new object.
  TqvSqlOwned<TqvSqlCP> MakeNullFilter(TqvSqlNode* aParent, TqvSqlContext& aContext) override;

  void Prepare(TqvSqlContext& aContext) override;
  bool GetKeyCondition(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, bool& aNullKey, bool& aDirect,
                       TqvSqlNode*& aValue, TqvSqlRelOp& aOperator, IqvSqlFieldProxy*& aField,
                       bool& aSameCase) override;
  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) override;
  void ClearOperands() override;
  bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable) override;
  void GetName(TqvSqlContext* aContext, std::u16string& aName) override { aName = u"IS"; }
  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  bool IsIndexable(TqvSqlContext* aContext, IqvSqlTableProxy* aTable) override;
  bool IsCorrelated(TqvSqlContext& aContext) override;
  bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed) override;
  // Prepares a copy in a throw-away context: true when that raises nothing.
  bool IsSelfContained() override;
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool DependsOnContext(TqvSqlContext& aContext) override;
  bool Rewrite() override;
  void Unprepare() override;
  void BindTypes(TqvSqlContext* aContext) override;

  void CheckConstant(TqvSqlContext& aContext) override;
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 protected:
  // The truth for the current row (no constant cache).
  virtual bool Evaluate(TqvSqlContext& aContext);

  TqvSqlOwned<TqvSqlSimpleExpression> fOperand;
  uint8_t fKind = qvIsNull;
  bool fNot = false;

 private:
  TqvSqlSimpleExpression* KeyLiteral();

  bool fCachedResult = false;
  TqvSqlOwned<TqvSqlSimpleExpression> fKeyLiteral;
};

class TqvSqlCPIsNullFilterOnField : public TqvSqlCPIs {
  QV_SQL_NODE(TqvSqlCPIsNullFilterOnField)

 public:
  explicit TqvSqlCPIsNullFilterOnField(TqvSqlNode* aParent) : TqvSqlCPIs(aParent) {}

  // The operand's field; "Internal error" when the operand has none.
  void ResolveField(TqvSqlContext& aContext);
  IqvSqlFieldProxy* GetField() const noexcept { return fField; }
  // Already the filter form.
  TqvSqlOwned<TqvSqlCP> MakeNullFilter(TqvSqlNode*, TqvSqlContext&) override { return nullptr; }

  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  void Unprepare() override;
  // Never constant.
  void CheckConstant(TqvSqlContext& aContext) override;

 protected:
  bool Evaluate(TqvSqlContext& aContext) override;

 private:
  IqvSqlFieldProxy* fField = nullptr;
};

// Registers the IS classes (start-up).
void qvsqlCondExpIsInitialize();

}  // namespace quill
