// The bases of the expression layer: TqvSqlExprNode (every expression node,
// with its cached constant test), the comparison-operator tables, the name
// tables of the expression texts, TqvSqlFac (the factor base, the smallest
// operand of a term), TqvSqlSimpleFunc (the base of the special-function
// nodes) and TqvSqlCP (the predicate base, the leaf of a search condition).
//
// Context arguments: operations that evaluate take the context by
// reference; type questions take it as a pointer (nullptr when asked
// outside an execution), like TqvSqlNode::GetDataType.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/contracts/qvsqlTruthValue.h"
#include "engine/sql/statements/qvsqlBase.h"
#include "platform/Variants.h"

namespace quill {

class TqvSqlSimpleExpression;
class TqvSqlCondExp;
class IqvSqlSelect;
class IqvSqlFieldProxy;
class IqvSqlTableProxy;
class IqvSqlTableRef;

// --- Comparison operators (TqvSqlRelOp): 0 none, 1 "=", 2 "<=", 3 "<",
// 4 ">", 5 ">=", 6 "<>", 7 "%" (starts with), 8 "%%" (does not start with),
// 9 "IN", 10 "NOTIN". ---
inline constexpr TqvSqlRelOp qvRelOpNone = 0;
inline constexpr TqvSqlRelOp qvRelOpEqual = 1;
inline constexpr TqvSqlRelOp qvRelOpLessEqual = 2;
inline constexpr TqvSqlRelOp qvRelOpLess = 3;
inline constexpr TqvSqlRelOp qvRelOpGreater = 4;
inline constexpr TqvSqlRelOp qvRelOpGreaterEqual = 5;
inline constexpr TqvSqlRelOp qvRelOpNotEqual = 6;
inline constexpr TqvSqlRelOp qvRelOpStartsWith = 7;
inline constexpr TqvSqlRelOp qvRelOpNotStartsWith = 8;
inline constexpr TqvSqlRelOp qvRelOpIn = 9;
inline constexpr TqvSqlRelOp qvRelOpNotIn = 10;
inline constexpr int qvRelOpCount = 11;

// The operator a NOT turns aOp into (0 stays 0; codes above 10 give 0).
TqvSqlRelOp SqlNegateRelOp(TqvSqlRelOp aOp) noexcept;
// The operator with its operands swapped (column on the right); 0 when the
// operator cannot be mirrored.
TqvSqlRelOp SqlMirrorRelOp(TqvSqlRelOp aOp) noexcept;
// "", "=", "<=", "<", ">", ">=", "<>", "%", "%%", "IN", "NOTIN"; "" outside.
std::u16string_view SqlRelOpText(TqvSqlRelOp aOp) noexcept;

// --- Name tables of the expression texts; each answers "" outside its
// range. ---
std::u16string_view SqlAggregateName(int aKind) noexcept;     // "COUNT" .. "LIST"
std::u16string_view SqlDatePartName(int aPart) noexcept;      // "Unspec", "YEAR" .. "SECOND"
std::u16string_view SqlTrimKindName(int aKind) noexcept;      // "BOTH", "LEADING", "TRAILING"
std::u16string_view SqlTruthLiteralName(int aValue) noexcept; // "NULL", "TRUE", "FALSE", "UNKNOWN"
std::u16string_view SqlAdditiveOpText(int aOp) noexcept;      // " + ", " - ", " || "
std::u16string_view SqlMultiplicativeOpText(int aOp) noexcept; // " * ", " / "
std::u16string_view SqlYesNoText(bool aValue) noexcept;       // "No", "Yes"

// True when aNode's class, or one of its parents, has the name (ignoring
// case): asks about node kinds whose classes live in later units.
bool SqlNodeIsA(const TqvSqlNode* aNode, std::u16string_view aClassName) noexcept;
// The same for a call site that always asks one name: the answer depends
// on the node's class alone, so the last few classes asked and their
// answers are kept in aMemo (one per call site and thread), and a walk of
// the class names is made only for another class. A site asks about a mix
// of classes (the factors of a condition alternate between comparisons and
// IN, the operands between columns and literals): one class kept would be
// replaced at nearly every question.
struct TSqlNodeIsAMemo {
  static constexpr size_t kSize = 4;
  const platform::TClass* Classes[kSize] = {};
  bool Answers[kSize] = {};
  // The entry the next class not kept replaces.
  size_t Next = 0;
};
bool SqlNodeIsA(const TqvSqlNode* aNode, std::u16string_view aClassName, TSqlNodeIsAMemo& aMemo) noexcept;

// A truth value as a value: NULL for unknown, else a Boolean.
platform::Variant SqlTruthAsValue(TqvSqlTruthValue aValue);

// Base of every expression node: the constant flag (the value depends on
// no row or variable) and the checked flag (the constant test has run).
class TqvSqlExprNode : public TqvSqlNode {
  QV_SQL_NODE(TqvSqlExprNode)

 public:
  explicit TqvSqlExprNode(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}

  // Decides the constant flag and, for a constant node, caches the value;
  // sets the checked flag.
  virtual void CheckConstant(TqvSqlContext& aContext) = 0;
  // The expression consists of aggregate functions only.
  virtual bool IsAggregate(bool aStrict) { return false; }

  // Runs CheckConstant once, then answers the constant flag.
  bool IsConstant(TqvSqlContext& aContext)
  {
    if (!fChecked)
      CheckConstant(aContext);
    return fConstant;
  }
  bool IsChecked() const noexcept { return fChecked; }
  bool IsStrictAggregate() { return IsAggregate(true); }
  // Raises "Error in statement: Operator/operand mismatch " followed by the
  // token's position text (nothing without a token).
  [[noreturn]] static void RaiseOperandMismatch(const TqvSqlToken* aToken);

 protected:
  // Forgets the constant test (the next IsConstant runs it again).
  void ResetConstant() noexcept
  {
    fConstant = false;
    fChecked = false;
  }
  // The constant test of a node computed from its children: constant when
  // every child is (asked in order, the first variable one ends the test);
  // the value is then computed once by aCalc into aCache.
  template <class TChildren, class TCalc>
  void CheckConstantOfChildren(TqvSqlContext& aContext, const TChildren& aChildren, platform::Variant& aCache,
                               TCalc aCalc)
  {
    fChecked = true;
    fConstant = false;
    for (const auto& child : aChildren)
      if (!child->IsConstant(aContext))
        return;
    aCache = platform::Variant();
    aCalc(aContext, aCache);
    fConstant = true;
  }
  // The value of such a node: the cache when constant, else aCalc.
  template <class TCalc>
  void GetCachedValue(TqvSqlContext& aContext, platform::Variant& aValue, const platform::Variant& aCache,
                      TCalc aCalc)
  {
    if (!fChecked)
      CheckConstant(aContext);
    if (fConstant)
      aValue = aCache;
    else
      aCalc(aContext, aValue);
  }

  bool fConstant = false;
  bool fChecked = false;
};

// Multiplicative operators of factors.
inline constexpr uint8_t qvMulOpTimes = 0;
inline constexpr uint8_t qvMulOpDivide = 1;

// The factor base. Kinds (columns, parameters and variables, literals,
// function calls, sub-queries, aggregates, parenthesised conditions)
// override the questions that apply to them; the base answers the rest.
//
// Stored form: Int32 multiplicative operator, Boolean unary minus; the kinds
// write their own data after it.
class TqvSqlFac : public TqvSqlExprNode {
  QV_SQL_NODE(TqvSqlFac)

 public:
  explicit TqvSqlFac(TqvSqlNode* aParent) : TqvSqlExprNode(aParent) {}

  // --- The factor's virtual operations, in slot order. ---
  // Interval literals only: the date-time number moved by the interval (the
  // base fails an assertion).
  virtual double AddIntervalTo(double aDateTime);
  // Resolves and stores the factor's type (SetResolvedType).
  virtual void BindType(TqvSqlContext* aContext) = 0;
  // Frees the factor's content.
  virtual void ClearOperand() = 0;
  virtual bool IsColumnReference() const { return false; }
  virtual void CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType) {}
  virtual bool Rewrite() { return false; }
  virtual double SubtractIntervalFrom(double aDateTime);
  virtual bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) = 0;
  virtual bool SetColumnName(std::u16string_view aTable, std::u16string_view aColumn) { return false; }
  virtual bool IsCorrelatedColumn() const { return false; }
  virtual bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable) { return false; }
  virtual const TqvLocaleDescriptor* GetLocale(TqvSqlContext* aContext) = 0;
  virtual void GetName(TqvSqlContext* aContext, std::u16string& aName) = 0;
  // The value with the unary minus applied (NULL stays NULL).
  virtual void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) = 0;
  virtual bool IsColumn() const { return false; }
  virtual bool GetColumnRef(std::u16string& aTable, std::u16string& aColumn) { return false; }
  virtual bool GetFullColumnRef(std::u16string& aDatabase, std::u16string& aTable, std::u16string& aColumn)
  {
    return false;
  }
  virtual bool IsCorrelated(TqvSqlContext& aContext) = 0;
  virtual bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed) = 0;
  virtual bool GetField(TqvSqlContext* aContext, IqvSqlFieldProxy*& aField) { return false; }
  virtual bool GetFunction(TqvSqlContext* aContext, TqvSqlNode*& aFunction)
  {
    aFunction = nullptr;
    return false;
  }
  virtual bool IsColumnOfTable(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, bool aRaise, bool aLookThrough,
                               bool& aDirect, IqvSqlFieldProxy*& aField)
  {
    return false;
  }
  virtual bool IsPlainValue() const { return false; }
  virtual bool GetVariableName(TqvSqlContext* aContext, std::u16string& aName) { return false; }
  virtual bool IsLiteral() const { return false; }
  // Evaluates the factor and answers whether the value is NULL.
  virtual bool IsNull(TqvSqlContext& aContext);
  virtual bool IsNullLiteral() const { return false; }
  virtual TqvSqlSimpleExpression* GetUpperArgument(TqvSqlContext* aContext) { return nullptr; }
  // The condition of a parenthesised factor; nullptr for every other
  // factor and for parentheses still empty.
  virtual TqvSqlCondExp* GetParenthesisedCondition() { return nullptr; }
  // The '?' parameter factor answers true.
  virtual bool IsParameterFactor() const { return false; }
  virtual bool ReferencesTable(std::u16string_view aTable) = 0;
  virtual bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) = 0;
  virtual bool DependsOnContext(TqvSqlContext& aContext) = 0;
  // Clears the resolved type.
  virtual void Unprepare() { fTypeResolved = false; }
  // Forgets the factor's own resolved type and constant test, not those of
  // its content (after a change of its sign or of its content's own).
  void ForgetOwnType() noexcept
  {
    fTypeResolved = false;
    ResetConstant();
  }

  // --- Node operations. ---
  // Checked, not constant (kinds that can be constant override it).
  void CheckConstant(TqvSqlContext& aContext) override { fChecked = true; }
  bool IsAggregate(bool aStrict) override { return false; }
  // BindType on first use, then the resolved type.
  TqvFieldType GetDataType(TqvSqlContext* aContext) override;
  // " - " when the unary minus is set; kinds append their text.
  std::u16string ToString() const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;

  // --- Fields. ---
  uint8_t GetMulOp() const noexcept { return fMulOp; }
  void SetMulOp(uint8_t aOp) noexcept { fMulOp = aOp; }
  const TqvSqlToken* GetOperatorToken() const noexcept { return fOperatorToken; }
  void SetOperatorToken(const TqvSqlToken* aToken) noexcept { fOperatorToken = aToken; }
  bool GetUnaryMinus() const noexcept { return fUnaryMinus; }
  void SetUnaryMinus(bool aValue) noexcept { fUnaryMinus = aValue; }
  const TqvSqlToken* GetToken() const noexcept { return fToken; }
  void SetToken(const TqvSqlToken* aToken) noexcept { fToken = aToken; }
  bool IsTypeResolved() const noexcept { return fTypeResolved; }

 protected:
  // For BindType.
  void SetResolvedType(TqvFieldType aType) noexcept
  {
    fResolvedType = aType;
    fTypeResolved = true;
  }
  // Copies operator, operator token, unary minus and token (for Assign;
  // inline: every factor copy of the condition rewrite takes them).
  void AssignFactorBase(const TqvSqlFac& aSource) noexcept
  {
    fMulOp = aSource.fMulOp;
    fOperatorToken = aSource.fOperatorToken;
    fUnaryMinus = aSource.fUnaryMinus;
    fToken = aSource.fToken;
    fTypeResolved = false;
    ResetConstant();
  }
  // Operator and unary minus equal (for IsEqual).
  bool FactorBaseEqual(const TqvSqlFac& aOther) const noexcept
  {
    return fMulOp == aOther.fMulOp && fUnaryMinus == aOther.fUnaryMinus;
  }

  platform::Variant fCachedValue;

 private:
  uint8_t fMulOp = qvMulOpTimes;
  const TqvSqlToken* fOperatorToken = nullptr;
  bool fUnaryMinus = false;
  bool fTypeResolved = false;
  TqvFieldType fResolvedType = qvtBoolean;
  const TqvSqlToken* fToken = nullptr;
};

// Base of the special-function nodes (CASE, CAST, COALESCE, ...).
class TqvSqlSimpleFunc : public TqvSqlExprNode {
  QV_SQL_NODE(TqvSqlSimpleFunc)

 public:
  explicit TqvSqlSimpleFunc(TqvSqlNode* aParent) : TqvSqlExprNode(aParent) {}

  virtual std::u16string GetFunctionName() const = 0;
  virtual bool IsColumnOfTable(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, IqvSqlFieldProxy*& aField)
  {
    return false;
  }
  virtual bool ReferencesTable(std::u16string_view aTable) = 0;
  virtual bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) = 0;
  virtual bool DependsOnContext(TqvSqlContext& aContext) = 0;
  virtual bool Rewrite() { return false; }
  virtual void CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType) = 0;
  virtual bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable) { return false; }
  virtual const TqvLocaleDescriptor* GetLocale(TqvSqlContext* aContext) { return nullptr; }
  virtual void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) = 0;
  virtual bool IsPlainValue() const { return true; }
  virtual bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed) = 0;
  virtual void Unprepare() {}

  int32_t GetDecimals(TqvSqlContext* aContext) override { return 0; }
  int32_t GetSize(TqvSqlContext* aContext) override { return 0; }
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override
  {
    aCallback(aUserData, this, aData);
  }
  // Leaves the node unchecked: the test runs again at every IsConstant.
  void CheckConstant(TqvSqlContext& aContext) override {}
};

// The predicate base: the leaf of a search condition. Its value is a
// Boolean variant or NULL. The defaults are the safe answers; each
// predicate class overrides what applies to it.
class TqvSqlCP : public TqvSqlExprNode {
  QV_SQL_NODE(TqvSqlCP)

 public:
  explicit TqvSqlCP(TqvSqlNode* aParent) : TqvSqlExprNode(aParent) {}

  // --- The predicate's virtual operations, in slot order. ---
  // Marks the predicate prepared.
  virtual void Prepare(TqvSqlContext& aContext) { fPrepared = true; }
  // The predicate as a key condition on aTable: the field, the operator and
  // the value expression (not owned), whether a NULL value matches NULL keys
  // and whether a text value must match in letter case; aDirect goes in as
  // the caller's allow flag and comes out as the column's direct flag.
  virtual bool GetKeyCondition(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, bool& aNullKey, bool& aDirect,
                               TqvSqlNode*& aValue, TqvSqlRelOp& aOperator, IqvSqlFieldProxy*& aField,
                               bool& aSameCase)
  {
    return false;
  }
  virtual bool IsRestrictionOnTable(std::u16string_view aTable) { return false; }
  virtual bool IsJoinCondition(TqvSqlContext* aContext, IqvSqlTableProxy* aFirst, IqvSqlTableProxy* aSecond,
                               IqvSqlFieldProxy*& aFirstField, IqvSqlFieldProxy*& aSecondField)
  {
    return false;
  }
  virtual bool IsPlainExpression() const { return false; }
  // The value expression a bare value predicate stands for (a plain
  // expression with neither right side nor ALL/ANY clause); nullptr for
  // every other predicate.
  virtual TqvSqlSimpleExpression* GetBareValue() const { return nullptr; }
  // What a condition factor asks of its predicate without knowing its
  // class. A comparison answers the equi-join questions (see
  // TqvSqlCPSimple); value IN (sub-query) without NOT answers its value
  // and then its query (see TqvSqlInSub::Select); an IS [NOT] NULL test
  // makes its filter form (see TqvSqlCPIs::MakeNullFilter). The others
  // answer false, nullptr.
  virtual bool IsEquiJoinOn(std::u16string_view aTable) { return false; }
  virtual bool FindEquiJoinColumn(std::u16string_view aTable, std::u16string& aColumn, std::u16string& aOther)
  {
    return false;
  }
  virtual TqvSqlSimpleExpression* GetInSubQueryValue() const { return nullptr; }
  virtual IqvSqlSelect* GetInSubQuerySelect() const { return nullptr; }
  virtual TqvSqlOwned<TqvSqlCP> MakeNullFilter(TqvSqlNode* aParent, TqvSqlContext& aContext) { return nullptr; }
  // Whether the predicate is a CONTAINS search (TqvSqlCPContains answers
  // true): every factor of a condition is asked before its rows are built.
  virtual bool IsContainsPredicate() const { return false; }
  // Raises the type mismatch unless aTargetType is qvtBoolean.
  virtual void CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType);
  virtual bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) = 0;
  virtual bool SetColumnName(std::u16string_view aTable, std::u16string_view aColumn) { return false; }
  virtual void ClearOperands() = 0;
  virtual bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable) = 0;
  virtual void GetName(TqvSqlContext* aContext, std::u16string& aName) = 0;
  virtual const TqvLocaleDescriptor* GetLocale(TqvSqlContext* aContext) { return nullptr; }
  virtual void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) = 0;
  // The truth of GetValue's value (unknown for NULL); predicates that can
  // answer without a value override it.
  virtual TqvSqlTruthValue GetTruth(TqvSqlContext& aContext);
  virtual bool IsBoolean(TqvSqlContext* aContext) { return true; }
  virtual bool IsLiteralComparisonOnTable(std::u16string_view aTable) { return false; }
  virtual bool IsIndexable(TqvSqlContext* aContext, IqvSqlTableProxy* aTable) { return false; }
  virtual bool GetIndexableColumn(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, std::u16string& aColumn)
  {
    return false;
  }
  virtual bool IsCorrelated(TqvSqlContext& aContext) = 0;
  virtual bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed) = 0;
  virtual bool IsColumnOfTable(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, IqvSqlFieldProxy*& aField)
  {
    return false;
  }
  virtual bool GetVariableName(TqvSqlContext* aContext, std::u16string& aName) { return false; }
  virtual bool IsComparisonOnTable(std::u16string_view aTable) { return false; }
  virtual bool IsSelfContained() = 0;
  virtual bool ReferencesTable(std::u16string_view aTable) = 0;
  virtual bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) = 0;
  virtual bool DependsOnContext(TqvSqlContext& aContext) = 0;
  virtual bool IsRewriteBarrier() { return false; }
  virtual bool Rewrite() = 0;
  virtual void Unprepare() {}
  virtual void BindTypes(TqvSqlContext* aContext) = 0;

  // --- Node operations: decimals 0, size 1, type Boolean; checked and not
  // constant (predicates that can be constant override it). ---
  int32_t GetDecimals(TqvSqlContext* aContext) override { return 0; }
  int32_t GetSize(TqvSqlContext* aContext) override { return 1; }
  TqvFieldType GetDataType(TqvSqlContext* aContext) override { return qvtBoolean; }
  void CheckConstant(TqvSqlContext& aContext) override
  {
    fChecked = true;
    fConstant = false;
  }

  bool IsPrepared() const noexcept { return fPrepared; }

  // Raises "Type mismatch (%s <> %s) when comparing %s " (the engine type
  // names of aLeft and aRight, then aText) unless values of the two types
  // may be compared; the options NONSTRICTASSIGNMENT and
  // EXTENDED_DATETIME_COMPATIBLE are read through the statement that owns
  // aPredicate (qvsqlCondExpCompare.cpp).
  static void CheckComparable(const TqvSqlNode& aPredicate, TqvFieldType aLeft, TqvFieldType aRight,
                              std::u16string_view aText);
  // The test of CheckComparable without the message, for callers whose
  // message text costs more than the test.
  static bool IsComparable(const TqvSqlNode& aPredicate, TqvFieldType aLeft, TqvFieldType aRight);

 protected:
  void SetPrepared(bool aValue) noexcept { fPrepared = aValue; }

 private:
  bool fPrepared = false;
};

}  // namespace quill
