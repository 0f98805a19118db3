// The factor kinds: the smallest operands of a term.
//
//   TqvSqlFacLit     a literal                         (owns a TqvSqlLiteral)
//   TqvSqlFacColumn  a column, variable, external field or call
//                                                      (owns a TqvSqlFieldRef)
//   TqvSqlFacFunc    CASE, CAST, COALESCE, ...          (owns a TqvSqlSimpleFunc)
//   TqvSqlFacCond    ( search condition or expression ) (owns a TqvSqlCondExp)
//   TqvSqlFacParm    ?                                  (a parameter number)
//   TqvSqlFacSub     ( SELECT ... )                     (owns a SELECT node)
//
// Literal, function and condition factors may be constant: their value is
// then computed once (unary minus applied) and answered from the cache.
// A unary minus on a type that is not numeric raises "Operator/operand
// mismatch " when the factor's type is bound.
//
// '?' parameters are numbered from 0 across the batch in the order their
// factors are built (the order of the text); a copy stands for the same
// parameter but counts one more in the batch, as a new factor does. The
// value is read from the batch's parameter list at every evaluation. A
// Blob value carrying the "qvenv" packet (see qvsqlCondExpFactor.cpp)
// announces the parameter's type.
//
// Stored form of every kind but the parameter: the factor base's fields,
// then the operand as a Node (literal, field reference, special function,
// condition; any node for the sub-query). A parameter cannot be stored.
#pragma once

#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "engine/sql/expressions/qvsqlCondExpNode.h"

namespace quill {

class TqvSqlBlock;
class TqvSqlLiteral;
class TqvSqlFieldRef;
class TqvSqlCondExp;
class IqvSqlSelect;

// The base of the kinds that own one operand node.
class TqvSqlFacOperand : public TqvSqlFac {
  QV_SQL_NODE(TqvSqlFacOperand)

 public:
  explicit TqvSqlFacOperand(TqvSqlNode* aParent) : TqvSqlFac(aParent) {}

  TqvSqlNode* GetOperand() const noexcept { return fOperand.get(); }
  // Takes aOperand over (its parent must be this factor; a node just made,
  // nothing of it bound); frees the old one.
  void SetOperand(TqvSqlNode* aOperand);
  void ClearOperand() override { fOperand.reset(); }
  // The type is the operand's; a unary minus needs a numeric type.
  void BindType(TqvSqlContext* aContext) override;
  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) override;

  // Same class required: operator, unary minus and a clone of the operand.
  void Assign(const TqvSqlNode& aSource) override;
  // Same class, operator, unary minus and equal operands.
  bool IsEqual(const TqvSqlNode& aOther) const override;
  int32_t GetDecimals(TqvSqlContext* aContext) override;
  int32_t GetSize(TqvSqlContext* aContext) override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 protected:
  TqvSqlNode& Operand() const;
  // The operand's value (no constant cache, no unary minus).
  virtual void GetOperandValue(TqvSqlContext& aContext, platform::Variant& aValue) = 0;
  // Reads the operand, refusing a node of another class (invalid cast).
  virtual TqvSqlNodePtr ReadOperand(TqvSqlPSMReader& aReader) = 0;
  // The constant test of the kinds that can be constant: when
  // aOperandConstant, the value (unary minus applied) is computed once and
  // cached.
  void CheckConstantWith(TqvSqlContext& aContext, bool aOperandConstant);
  // What Assign makes of this new factor: aSource's operator, unary minus
  // and a copy of its operand.
  void CopyOperandOf(const TqvSqlFacOperand& aSource);
  // A new factor of class T (this factor's class) copied from this one.
  template <class T>
  TqvSqlNodePtr CopyAs(TqvSqlNode* aNewParent) const
  {
    if (typeid(*this) != typeid(T))
      return TqvSqlFacOperand::Clone(aNewParent);
    TqvSqlOwned<T> copy(platform::Create<T>(aNewParent));
    copy->CopyOperandOf(*this);
    return copy;
  }

 private:
  TqvSqlNodePtr fOperand;
};

class TqvSqlFacLit : public TqvSqlFacOperand {
  QV_SQL_NODE(TqvSqlFacLit)

 public:
  explicit TqvSqlFacLit(TqvSqlNode* aParent) : TqvSqlFacOperand(aParent) {}

  TqvSqlLiteral* GetLiteral() const;
  TqvSqlNodePtr Clone(TqvSqlNode* aNewParent) const override { return CopyAs<TqvSqlFacLit>(aNewParent); }

  double AddIntervalTo(double aDateTime) override;
  double SubtractIntervalFrom(double aDateTime) override;
  void CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType) override;
  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) override
  {
    return true;
  }
  const TqvLocaleDescriptor* GetLocale(TqvSqlContext* aContext) override;
  void GetName(TqvSqlContext* aContext, std::u16string& aName) override { aName = u"LIT"; }
  bool IsCorrelated(TqvSqlContext& aContext) override { return false; }
  bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed) override { return true; }
  bool IsPlainValue() const override { return true; }
  bool IsLiteral() const override { return true; }
  // True exactly for the NULL literal, without evaluating.
  bool IsNull(TqvSqlContext& aContext) override { return IsNullLiteral(); }
  bool IsNullLiteral() const override;
  bool ReferencesTable(std::u16string_view aTable) override { return false; }
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override { return false; }
  bool DependsOnContext(TqvSqlContext& aContext) override { return false; }
  // Constant unless the literal is an interval literal.
  void CheckConstant(TqvSqlContext& aContext) override;
  bool IsAggregate(bool aStrict) override { return !aStrict; }

 protected:
  void GetOperandValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  TqvSqlNodePtr ReadOperand(TqvSqlPSMReader& aReader) override;
};

class TqvSqlFacColumn : public TqvSqlFacOperand {
  QV_SQL_NODE(TqvSqlFacColumn)

 public:
  explicit TqvSqlFacColumn(TqvSqlNode* aParent) : TqvSqlFacOperand(aParent) {}

  // Takes the reference over (its parent must be this factor).
  void SetFieldRef(TqvSqlFieldRef* aFieldRef);
  TqvSqlFieldRef* GetFieldRef() const;
  TqvSqlNodePtr Clone(TqvSqlNode* aNewParent) const override { return CopyAs<TqvSqlFacColumn>(aNewParent); }

  bool IsColumnReference() const override;
  void CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType) override;
  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) override;
  bool SetColumnName(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool IsCorrelatedColumn() const override;
  bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable) override;
  const TqvLocaleDescriptor* GetLocale(TqvSqlContext* aContext) override;
  void GetName(TqvSqlContext* aContext, std::u16string& aName) override;
  bool IsColumn() const override { return GetOperand() != nullptr; }
  bool GetColumnRef(std::u16string& aTable, std::u16string& aColumn) override;
  bool GetFullColumnRef(std::u16string& aDatabase, std::u16string& aTable, std::u16string& aColumn) override;
  bool IsCorrelated(TqvSqlContext& aContext) override { return false; }
  bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed) override;
  // A plain column without unary minus: its field proxy (errors raised).
  bool GetField(TqvSqlContext* aContext, IqvSqlFieldProxy*& aField) override;
  bool IsColumnOfTable(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, bool aRaise, bool aLookThrough,
                       bool& aDirect, IqvSqlFieldProxy*& aField) override;
  bool GetVariableName(TqvSqlContext* aContext, std::u16string& aName) override;
  bool IsNull(TqvSqlContext& aContext) override;
  TqvSqlSimpleExpression* GetUpperArgument(TqvSqlContext* aContext) override;
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool DependsOnContext(TqvSqlContext& aContext) override;
  void Unprepare() override;
  bool IsAggregate(bool aStrict) override;

 protected:
  void GetOperandValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  TqvSqlNodePtr ReadOperand(TqvSqlPSMReader& aReader) override;

 private:
  TqvSqlFieldRef& Ref() const;
  bool IsPlainColumn() const;
};

class TqvSqlFacFunc : public TqvSqlFacOperand {
  QV_SQL_NODE(TqvSqlFacFunc)

 public:
  explicit TqvSqlFacFunc(TqvSqlNode* aParent) : TqvSqlFacOperand(aParent) {}

  TqvSqlSimpleFunc& Function() const;

  void CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType) override;
  bool Rewrite() override;
  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) override
  {
    return false;
  }
  bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable) override;
  const TqvLocaleDescriptor* GetLocale(TqvSqlContext* aContext) override;
  void GetName(TqvSqlContext* aContext, std::u16string& aName) override;
  bool IsCorrelated(TqvSqlContext& aContext) override { return false; }
  bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed) override;
  // The function node.
  bool GetFunction(TqvSqlContext* aContext, TqvSqlNode*& aFunction) override;
  bool IsColumnOfTable(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, bool aRaise, bool aLookThrough,
                       bool& aDirect, IqvSqlFieldProxy*& aField) override;
  bool IsPlainValue() const override;
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool DependsOnContext(TqvSqlContext& aContext) override;
  void Unprepare() override;
  void CheckConstant(TqvSqlContext& aContext) override;
  bool IsAggregate(bool aStrict) override;

 protected:
  void GetOperandValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  TqvSqlNodePtr ReadOperand(TqvSqlPSMReader& aReader) override;
};

class TqvSqlFacCond : public TqvSqlFacOperand {
  QV_SQL_NODE(TqvSqlFacCond)

 public:
  explicit TqvSqlFacCond(TqvSqlNode* aParent) : TqvSqlFacOperand(aParent) {}

  TqvSqlCondExp& Condition() const;
  TqvSqlCondExp* GetParenthesisedCondition() override;

  void CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType) override;
  bool Rewrite() override;
  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) override;
  bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable) override;
  const TqvLocaleDescriptor* GetLocale(TqvSqlContext* aContext) override;
  void GetName(TqvSqlContext* aContext, std::u16string& aName) override;
  bool IsCorrelated(TqvSqlContext& aContext) override;
  bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed) override;
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool DependsOnContext(TqvSqlContext& aContext) override;
  void Unprepare() override;
  void CheckConstant(TqvSqlContext& aContext) override;
  bool IsAggregate(bool aStrict) override;
  // " (" + the condition's text + ")" after the sign.
  std::u16string ToString() const override;

 protected:
  void GetOperandValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  TqvSqlNodePtr ReadOperand(TqvSqlPSMReader& aReader) override;
};

class TqvSqlFacSub : public TqvSqlFacOperand {
  QV_SQL_NODE(TqvSqlFacSub)

 public:
  explicit TqvSqlFacSub(TqvSqlNode* aParent) : TqvSqlFacOperand(aParent) {}

  IqvSqlSelect& Select() const;

  // Opens the sub-query (several columns allowed); no type test.
  void CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType) override;
  // One simplification step of the sub-query.
  bool Rewrite() override;
  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) override;
  bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable) override;
  const TqvLocaleDescriptor* GetLocale(TqvSqlContext* aContext) override;
  void GetName(TqvSqlContext* aContext, std::u16string& aName) override { aName = u"SUB"; }
  bool IsCorrelated(TqvSqlContext& aContext) override;
  bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed) override { return false; }
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool DependsOnContext(TqvSqlContext& aContext) override;
  void Unprepare() override;
  std::u16string ToString() const override;

 protected:
  void GetOperandValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  TqvSqlNodePtr ReadOperand(TqvSqlPSMReader& aReader) override;

 private:
  // Select()'s last answer, for the operand object and class it was cast
  // from (the same object of the same class casts to the same address).
  mutable const TqvSqlNode* fSelectOf = nullptr;
  mutable const std::type_info* fSelectClass = nullptr;
  mutable IqvSqlSelect* fSelect = nullptr;
};

class TqvSqlFacParm : public TqvSqlFac {
  QV_SQL_NODE(TqvSqlFacParm)

 public:
  // Takes the batch's next parameter number and counts one more parameter.
  explicit TqvSqlFacParm(TqvSqlNode* aParent);

  bool IsParameterFactor() const override { return true; }
  int32_t GetNumber() const noexcept { return fNumber; }
  bool IsTypeDetermined() const noexcept { return fTypeDetermined; }

  // The parameter's type: once determined it stays; qvtInterval while no
  // value exists yet. Raises "No parameter values specified for query. ..."
  // when the batch counts no parameters.
  TqvFieldType GetDataType(TqvSqlContext* aContext) override;
  void BindType(TqvSqlContext* aContext) override;
  void ClearOperand() override {}
  // The value at the parameter's place (read afresh each time), unary
  // minus applied; "Parameter value not yet available" without one.
  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  // The value at the parameter's place itself, without the unary minus and
  // without a copy; nullptr while there is none.
  const platform::Variant* GetPlace() const;
  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) override
  {
    return true;
  }
  const TqvLocaleDescriptor* GetLocale(TqvSqlContext* aContext) override;
  void GetName(TqvSqlContext* aContext, std::u16string& aName) override { aName = u"PARAM"; }
  bool IsCorrelated(TqvSqlContext& aContext) override { return false; }
  bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed) override { return true; }
  bool IsPlainValue() const override { return true; }
  bool ReferencesTable(std::u16string_view aTable) override { return false; }
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override { return false; }
  bool DependsOnContext(TqvSqlContext& aContext) override { return false; }

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  int32_t GetDecimals(TqvSqlContext* aContext) override { return 0; }
  int32_t GetSize(TqvSqlContext* aContext) override;
  // Both raise ":-style parameter references cannot be streamed".
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override
  {
    aCallback(aUserData, this, aData);
  }

 private:
  TqvFieldType DetermineType() const;

  int32_t fNumber = 0;
  mutable const platform::Variant* fPlace = nullptr;
  // The batch holding the values: bytes it keeps for the parameter become
  // the value at fPlace before that is read.
  mutable const TqvSqlBlock* fBatch = nullptr;
  mutable TqvFieldType fType = qvtInterval;
  mutable bool fTypeDetermined = false;
};

// Reads the "qvenv" packet of a Blob parameter value (the layout is in
// qvsqlCondExpFactor.cpp): true with the announced type and, for a
// ShortString, the text; false when the bytes carry no marker. A damaged
// packet raises 15498 "Incompatible stream".
bool SqlReadParamEnvelope(const std::vector<uint8_t>& aBytes, TqvFieldType& aType, std::u16string& aText,
                          bool& aHasText);

// Registers the factor kinds (start-up).
void qvsqlCondExpFactorInitialize();
// Registers the factor in parentheses (qvsqlCondExpFactorCond.cpp).
void qvsqlCondExpFactorCondInitialize();

}  // namespace quill
