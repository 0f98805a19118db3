// Value expressions: TqvSqlSimpleExpression (terms joined by "+", "-" or
// "||"), TqvSqlTerm (factors joined by "*" or "/") and
// TqvSqlSimpleExpressionList (IN lists, VALUES rows, argument lists).
//
// Result types follow qvsqlCondExpTypes.h, with the operand checks of each
// operator; a refused operand raises "Operator/operand mismatch " at the
// operator's position. A NULL operand makes the result NULL and the
// operands after it are not evaluated. Integer / integer truncates toward
// zero; a zero divisor (integer or not) raises "Division by 0." naming the
// divisor. Arithmetic runs through platform/VariantArith.h: a text operand
// that is no number and an integer or Currency overflow raise the SQL
// error with the variant error's message, and a floating-point
// result that is NaN or infinite raises "Invalid floating point operation"
// or "Floating point overflow" instead of travelling on. Date/time values
// move by Interval terms; date minus date is refused (operand mismatch).
//
// Stored forms: an expression writes Int32 term count, then each term as a
// Node (also the first one, which the expression keeps inside itself); a
// term writes Int32 additive operator, Int32 factor count, then each factor
// as a Node.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/expressions/qvsqlCondExpNode.h"
#include "engine/sql/expressions/qvsqlCondExpTypes.h"
#include "engine/sql/statements/qvsqlOwnedList.h"

namespace quill {

// Additive operators of terms.
inline constexpr uint8_t qvAddOpPlus = 0;
inline constexpr uint8_t qvAddOpMinus = 1;
inline constexpr uint8_t qvAddOpConcat = 2;

inline constexpr char16_t qvSqlFloatInvalid[] = u"Invalid floating point operation";
inline constexpr char16_t qvSqlFloatOverflow[] = u"Floating point overflow";

// Raises the floating-point error when aValue holds NaN or an infinity.
void SqlCheckFinite(const platform::Variant& aValue);
// One operation of platform/VariantArith.h (VarAdd, VarSub, ..., VarNeg
// with aRight unused); its variant errors (a text that is no number, an
// integer or Currency overflow) raise the SQL engine's error with the same
// message, as any other failing expression does.
using TqvSqlVarOperation = platform::Variant (*)(const platform::Variant&, const platform::Variant&);
platform::Variant SqlArithmetic(TqvSqlVarOperation aOperation, const platform::Variant& aLeft,
                                const platform::Variant& aRight);
platform::Variant SqlNegate(const platform::Variant& aValue);

// aText without the characters up to code 32 (blanks and control
// characters) at both ends: the trim rule of padded string values. The
// result is a part of aText.
std::u16string_view SqlTrimControls(std::u16string_view aText) noexcept;
// aValue := its text trimmed by SqlTrimControls; a string value with
// nothing to trim is left as it is.
void SqlTrimValueControls(platform::Variant& aValue);

// Whether the query of a sub-query predicate or factor (a SELECT or a
// table expression) reads aTable, a FROM item of an enclosing query: some
// column reference inside it, at any depth, resolves through the enclosing
// queries to that table. Planning asks it of key values and of the level
// at which a predicate is checked; false without a context.
bool SqlSubQueryReadsTableRef(TqvSqlNode* aQuery, TqvSqlContext* aContext, IqvSqlTableRef* aTable);

class TqvSqlTerm final : public TqvSqlExprNode {
  QV_SQL_NODE(TqvSqlTerm)

 public:
  explicit TqvSqlTerm(TqvSqlNode* aParent) : TqvSqlExprNode(aParent) {}
  ~TqvSqlTerm() override;

  // Takes aFactor over (its parent must be this term).
  TqvSqlFac* AddFactor(TqvSqlFac* aFactor);
  void ClearFactors();
  int32_t GetFactorCount() const noexcept { return static_cast<int32_t>(fFactors.size()); }
  TqvSqlFac* GetFactor(int32_t aIndex) const;

  uint8_t GetAddOp() const noexcept { return fAddOp; }
  void SetAddOp(uint8_t aOp) noexcept { fAddOp = aOp; }
  const TqvSqlToken* GetToken() const noexcept { return fToken; }
  void SetToken(const TqvSqlToken* aToken) noexcept { fToken = aToken; }

  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue);
  const TqvLocaleDescriptor* GetLocale(TqvSqlContext* aContext);
  void Unprepare();
  // Forgets the own resolved type and constant test (not the factors').
  void ForgetType() noexcept;

  void Assign(const TqvSqlNode& aSource) override;
  // What Assign makes of a new node, without its class test and clearing.
  TqvSqlNodePtr Clone(TqvSqlNode* aNewParent) const override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  int32_t GetDecimals(TqvSqlContext* aContext) override;
  int32_t GetSize(TqvSqlContext* aContext) override;
  TqvFieldType GetDataType(TqvSqlContext* aContext) override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;
  void CheckConstant(TqvSqlContext& aContext) override;
  bool IsAggregate(bool aStrict) override;

 private:
  friend class TqvSqlSimpleExpression;
  // The copy Clone makes of this term under aParent.
  TqvSqlOwned<TqvSqlTerm> CopyUnder(TqvSqlNode* aParent) const;
  // aTarget (an empty term) becomes a copy of this term: operator, token
  // and copies of the factors under aTarget.
  void CopyInto(TqvSqlTerm& aTarget) const;
  // This empty term takes over aSource's operator, token and factors (the
  // factors move under this term); aSource is left without factors.
  void TakeFrom(TqvSqlTerm& aSource);
  // Back to the state of a new term: no factors, "+", no token, nothing
  // resolved or cached.
  void Reset() noexcept;
  // IsEqual of two terms: the rewrite compares the value expressions of
  // many comparisons, and their terms need no class test.
  bool SameTerm(const TqvSqlTerm& aOther) const
  {
    if (aOther.fAddOp != fAddOp || aOther.fFactors.size() != fFactors.size())
      return false;
    for (size_t i = 0; i < fFactors.size(); ++i)
      if (!fFactors[i]->IsEqual(*aOther.fFactors[i]))
        return false;
    return true;
  }
  void CalcValue(TqvSqlContext& aContext, platform::Variant& aValue);

  // Mostly one factor: kept in the node.
  TqvSqlOwnedVector<TqvSqlFac> fFactors;
  uint8_t fAddOp = qvAddOpPlus;
  const TqvSqlToken* fToken = nullptr;
  bool fTypeResolved = false;
  TqvFieldType fType = qvtBoolean;
  platform::Variant fCachedValue;
};

class TqvSqlSimpleExpression : public TqvSqlExprNode {
  QV_SQL_NODE(TqvSqlSimpleExpression)

 public:
  explicit TqvSqlSimpleExpression(TqvSqlNode* aParent) : TqvSqlExprNode(aParent) {}
  ~TqvSqlSimpleExpression() override;

  // Takes aTerm over (its parent must be this node) and answers the term
  // the expression holds from then on: the first term is kept in the
  // expression itself, so a first aTerm hands its operator, token and
  // factors to it and is freed.
  TqvSqlTerm* AddTerm(TqvSqlTerm* aTerm);
  TqvSqlTerm* AddNewTerm(uint8_t aAddOp = qvAddOpPlus, const TqvSqlToken* aToken = nullptr);
  void ClearTerms();
  int32_t GetTermCount() const noexcept { return static_cast<int32_t>(TermCount()); }
  TqvSqlTerm* GetTerm(int32_t aIndex) const;

  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue);
  // The cached value of a constant expression (nullptr when it is not
  // constant), so that callers need not copy it per row.
  const platform::Variant* GetConstantValue(TqvSqlContext& aContext)
  {
    return IsConstant(aContext) ? &fCachedValue : nullptr;
  }
  TqvFieldType GetResultType(TqvSqlContext* aContext) { return GetDataType(aContext); }
  void ComputeType(TqvSqlContext* aContext);
  const TqvLocaleDescriptor* GetLocale(TqvSqlContext* aContext);
  void GetName(TqvSqlContext* aContext, std::u16string& aName);
  void CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType);
  // One simplification step (at most one change): a parenthesised value is
  // lifted, or a factor rewrites itself.
  bool Rewrite();
  void Unprepare();
  // Forgets the own resolved type and constant test (not the terms').
  void ForgetType() noexcept;
  bool IsBooleanValue(TqvSqlContext* aContext);

  // Single-factor questions (one term of one factor; else false / none).
  TqvSqlFac* GetSingleFactor() const;
  bool GetColumnRef(std::u16string& aTable, std::u16string& aColumn);
  bool GetFullColumnRef(std::u16string& aDatabase, std::u16string& aTable, std::u16string& aColumn);
  bool GetField(TqvSqlContext* aContext, IqvSqlFieldProxy*& aField);
  bool GetFunction(TqvSqlContext* aContext, TqvSqlNode*& aFunction);
  bool IsColumnOfTable(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, bool aRaise, bool aLookThrough,
                       bool& aDirect, IqvSqlFieldProxy*& aField);
  bool IsLiteral() const;
  bool IsNullLiteral() const;
  // The single factor is a '?' parameter (class TqvSqlFacParm).
  bool IsParameter() const;
  bool GetVariableName(TqvSqlContext* aContext, std::u16string& aName);
  bool SetColumnName(std::u16string_view aTable, std::u16string_view aColumn);
  TqvSqlSimpleExpression* GetUpperArgument(TqvSqlContext* aContext);

  // Some factor answers.
  bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable);
  bool ReferencesTable(std::u16string_view aTable);
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn);
  bool ContainsAggregate();
  bool HasNullOperand(TqvSqlContext& aContext);
  bool HasColumnReference();
  bool DependsOnContext(TqvSqlContext& aContext);
  bool HasCorrelatedSubQuery(TqvSqlContext& aContext);
  bool HasCorrelatedColumn();
  // Some term is of type Blob, BlobMemo, BlobGraphic or BlobWideMemo.
  bool HasBlobOperand(TqvSqlContext* aContext);
  // Every factor answers.
  bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed);
  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns);

  void Assign(const TqvSqlNode& aSource) override;
  // What Assign makes of a new node, without its class test and clearing.
  TqvSqlNodePtr Clone(TqvSqlNode* aNewParent) const override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  int32_t GetDecimals(TqvSqlContext* aContext) override;
  int32_t GetSize(TqvSqlContext* aContext) override;
  TqvFieldType GetDataType(TqvSqlContext* aContext) override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;
  void CheckConstant(TqvSqlContext& aContext) override;
  bool IsAggregate(bool aStrict) override;

 private:
  void CalcValue(TqvSqlContext& aContext, platform::Variant& aValue);
  void ApplyOperators(TqvSqlContext& aContext, platform::Variant& aValue);
  template <class F>
  bool AnyFactor(F aTest) const;

  // The terms of aSource copied under this expression, which has none.
  void CopyTermsOf(const TqvSqlSimpleExpression& aSource);
  size_t TermCount() const noexcept { return fMoreTerms.size() + (fHasFirstTerm ? 1 : 0); }
  TqvSqlTerm& TermAt(size_t aIndex) noexcept { return aIndex == 0 ? fFirstTerm : *fMoreTerms[aIndex - 1]; }
  const TqvSqlTerm& TermAt(size_t aIndex) const noexcept
  {
    return aIndex == 0 ? fFirstTerm : *fMoreTerms[aIndex - 1];
  }

  // Nearly every expression has exactly one term: the first term is a part
  // of the node (in use when fHasFirstTerm; else it is empty, as Reset
  // leaves it), only the terms after it are nodes of their own.
  TqvSqlTerm fFirstTerm{this};
  TqvSqlOwnedVector<TqvSqlTerm> fMoreTerms;
  bool fHasFirstTerm = false;
  bool fTypeResolved = false;
  TqvFieldType fType = qvtBoolean;
  platform::Variant fCachedValue;
};

// Inline: the planner and the rewrite ask it of every operand, many times
// per factor.
inline TqvSqlFac* TqvSqlSimpleExpression::GetSingleFactor() const
{
  if (!fHasFirstTerm || !fMoreTerms.empty() || fFirstTerm.fFactors.size() != 1)
    return nullptr;
  return fFirstTerm.fFactors[0].get();
}

// A list of value expressions (its items are TqvSqlSimpleExpression).
class TqvSqlSimpleExpressionList : public TqvSqlNodeList {
  QV_SQL_NODE(TqvSqlSimpleExpressionList)

 public:
  explicit TqvSqlSimpleExpressionList(TqvSqlNode* aParent) : TqvSqlNodeList(aParent) {}

  // Refuses (frees, then raises the incompatible-node error) anything but a
  // value expression.
  TqvSqlNode* Add(TqvSqlNode* aNode) override;
  // Reads the items as value expressions (another class is an invalid
  // cast).
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  TqvSqlSimpleExpression* GetExpression(int32_t aIndex) const;
  // Runs the constant test of every item; the list is constant when every
  // item is.
  void PrepareConstant(TqvSqlContext& aContext);
  bool IsConstant() const noexcept { return fConstant; }
  // True when some item's value equals aValue under the generic comparison
  // (SqlGenericCompare), NULL items passed over; else unknown when some
  // item is NULL, false when none is. With aTrim the item is compared as
  // its text without leading and trailing blanks and control characters.
  // Items are evaluated in order up to the first equal one.
  TqvSqlTruthValue ContainsValue(TqvSqlContext& aContext, const platform::Variant& aValue, bool aTrim);

  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns);
  bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable);
  bool ReferencesTable(std::u16string_view aTable);
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn);
  bool DependsOnContext(TqvSqlContext& aContext);
  bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed);

 private:
  bool fConstant = false;
  bool fChecked = false;
};

// Registers the value-expression classes (start-up).
void qvsqlCondExpValueInitialize();

}  // namespace quill
