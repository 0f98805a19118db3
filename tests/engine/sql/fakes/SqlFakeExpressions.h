// Test factors and predicates for the expression layer, until the real
// kinds exist: a factor with a set value, type, locale and text (or the
// value of an external field of the context), and a predicate with a set
// value (or a numeric comparison of two value expressions). Both count
// their evaluations and can be told to fail. Registered while a
// TFakeExpressionRegistration lives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"

namespace quill::sqltest {

// Stored form: the factor base's, then Byte type, Boolean NULL, (when not
// NULL) WideString value text, WideString text, Int32 interval seconds.
class TFakeFactor : public TqvSqlFac {
  QV_SQL_NODE(TFakeFactor)

 public:
  explicit TFakeFactor(TqvSqlNode* aParent) : TqvSqlFac(aParent) {}

  platform::Variant Value = platform::Variant::Null();
  TqvFieldType Type = qvtInt32;
  const TqvLocaleDescriptor* Locale = nullptr;
  int32_t Decimals = 0;
  int32_t Size = 4;
  bool Constant = false;
  int32_t* Counter = nullptr;             // counts GetValue calls
  std::optional<std::u16string> ThrowText;  // GetValue raises EqvInternalSQLException
  std::u16string Text;                     // ToString after the unary minus; GetName
  int32_t ExternalIndex = -1;              // >= 0: the value of that external field
  int32_t IntervalSeconds = 0;             // type Interval: AddIntervalTo moves by it
  bool NullLiteral = false;
  std::u16string TableName;                // ReferencesTable answers true for it

  void BindType(TqvSqlContext* aContext) override;
  void ClearOperand() override {}
  double AddIntervalTo(double aDateTime) override;
  double SubtractIntervalFrom(double aDateTime) override;
  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) override
  {
    return true;
  }
  const TqvLocaleDescriptor* GetLocale(TqvSqlContext* aContext) override { return Locale; }
  void GetName(TqvSqlContext* aContext, std::u16string& aName) override { aName = Text; }
  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  bool IsCorrelated(TqvSqlContext& aContext) override { return false; }
  bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed) override { return ExternalIndex < 0; }
  bool IsNullLiteral() const override { return NullLiteral; }
  bool ReferencesTable(std::u16string_view aTable) override { return !TableName.empty() && aTable == TableName; }
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override { return false; }
  bool DependsOnContext(TqvSqlContext& aContext) override { return ExternalIndex >= 0; }
  void CheckConstant(TqvSqlContext& aContext) override;
  int32_t GetDecimals(TqvSqlContext* aContext) override { return Decimals; }
  int32_t GetSize(TqvSqlContext* aContext) override { return Size; }

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override { return TqvSqlFac::ToString() + Text; }
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override
  {
    aCallback(aUserData, this, aData);
  }
};

// Stored form: Byte value (0 NULL, 1 FALSE, 2 TRUE), Boolean constant,
// WideString text, Int32 operator, Optional left, Optional right.
class TFakePredicate : public TqvSqlCP {
  QV_SQL_NODE(TFakePredicate)

 public:
  explicit TFakePredicate(TqvSqlNode* aParent) : TqvSqlCP(aParent) {}
  ~TFakePredicate() override;

  platform::Variant Value = platform::Variant::Null();
  bool Constant = false;
  int32_t* Counter = nullptr;
  std::optional<std::u16string> ThrowText;
  std::u16string Text = u"p";
  std::vector<IqvSqlTableRef*> Reads;  // ReferencesTableRef answers true for them
  // With Left: the predicate compares Left with Right as numbers under Op
  // (NULL when either is NULL); without Op it is Left's value.
  TqvSqlOwned<TqvSqlSimpleExpression> Left;
  TqvSqlOwned<TqvSqlSimpleExpression> Right;
  TqvSqlRelOp Op = qvRelOpNone;
  // With OfferKey, the key condition offered for KeyTable: operator Op,
  // value Right.
  bool OfferKey = false;
  IqvSqlTableProxy* KeyTable = nullptr;
  bool KeyNull = false;

  // A new value expression of one term of one TFakeFactor under this node.
  TqvSqlSimpleExpression* MakeOperand(TqvSqlOwned<TqvSqlSimpleExpression>& aSlot, TFakeFactor*& aFactor);

  bool GetKeyCondition(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, bool& aNullKey, bool& aDirect,
                       TqvSqlNode*& aValue, TqvSqlRelOp& aOperator, IqvSqlFieldProxy*& aField,
                       bool& aSameCase) override;
  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) override
  {
    return true;
  }
  void ClearOperands() override;
  bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable) override;
  void GetName(TqvSqlContext* aContext, std::u16string& aName) override { aName = Text; }
  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  bool IsCorrelated(TqvSqlContext& aContext) override { return false; }
  bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed) override { return true; }
  bool IsSelfContained() override { return true; }
  bool ReferencesTable(std::u16string_view aTable) override { return false; }
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override { return false; }
  bool DependsOnContext(TqvSqlContext& aContext) override { return false; }
  bool Rewrite() override { return false; }
  void BindTypes(TqvSqlContext* aContext) override {}
  void CheckConstant(TqvSqlContext& aContext) override;

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;
};

class TFakeExpressionRegistration {
 public:
  TFakeExpressionRegistration();
  ~TFakeExpressionRegistration();
  TFakeExpressionRegistration(const TFakeExpressionRegistration&) = delete;
  TFakeExpressionRegistration& operator=(const TFakeExpressionRegistration&) = delete;
};

}  // namespace quill::sqltest
