// CASE with its WHEN clauses, COALESCE and NULLIF: special-function nodes
// (held by a TqvSqlFacFunc).
//
// Every special function owns its children (value expressions, conditions,
// clause lists; an optional child may be absent), resolves its type once
// (until Unprepare) and, when every present child is constant, computes its
// value once and answers it from the cache. Reference questions are true
// when any child answers true, IsIndependent when every child does.
//
// CASE: the searched form takes the first clause whose condition is true;
// the simple form the first clause whose WHEN value equals the operand
// (numbers by value, texts case-sensitively; NULL equals nothing, so a
// NULL operand or WHEN value never matches). No match: the ELSE value, or
// NULL. The result type combines the clause results in order through the
// SQL pair table (qvSqlCompatible / qvSqlResultType); a THEN NULL first
// clause starts the running type as Boolean.
//
// Stored forms:
//   WHEN clause         Node condition (or WHEN value), Optional result
//   clause lists        node lists
//   CASE                Optional operand, Optional searched list,
//                       Optional simple list, Optional ELSE result
//   COALESCE            Int32 count, count x Node argument
//   NULLIF              Node first value, Node second value
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"

namespace quill {

// "Error: Type mismatch between cases in CASE statement"
inline constexpr char16_t qvSqlCaseTypeMismatch[] = u"Error: Type mismatch between cases in CASE statement";

// Which targets besides the character, BLOB and date/time ones accept a
// whole family of types: none, the integer types or the numeric types.
enum class TqvSqlAssignFamily { Exact, Integer, Numeric };
// Character or BLOB target: a character or BLOB type; date or time
// target: a date or time type; integer target (family Integer): an integer
// type; numeric target (family Numeric): a numeric type; any other target
// exactly its type. Else the statement's "Type mismatch".
void SqlCheckSpecialAssignment(TqvFieldType aType, TqvFieldType aTarget, TqvSqlAssignFamily aFamily);

// WHEN condition THEN result (result absent for THEN NULL).
class TqvSqlWhenClause : public TqvSqlExprNode {
  QV_SQL_NODE(TqvSqlWhenClause)

 public:
  explicit TqvSqlWhenClause(TqvSqlNode* aParent) : TqvSqlExprNode(aParent) {}
  ~TqvSqlWhenClause() override;

  TqvSqlCondExp* GetCondition() const noexcept { return fCondition.get(); }
  void SetCondition(TqvSqlCondExp* aCondition) { fCondition.reset(aCondition); }
  TqvSqlSimpleExpression* GetResult() const noexcept { return fResult.get(); }
  void SetResult(TqvSqlSimpleExpression* aResult) { fResult.reset(aResult); }

  bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable);
  bool ReferencesTable(std::u16string_view aTable);
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn);
  bool DependsOnContext(TqvSqlContext& aContext);
  bool Rewrite();
  void Unprepare();

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;
  void CheckConstant(TqvSqlContext& aContext) override;

 private:
  TqvSqlOwned<TqvSqlCondExp> fCondition;
  TqvSqlOwned<TqvSqlSimpleExpression> fResult;
};

// WHEN value THEN result (result absent for THEN NULL).
class TqvSqlSimpleWhenClause : public TqvSqlExprNode {
  QV_SQL_NODE(TqvSqlSimpleWhenClause)

 public:
  explicit TqvSqlSimpleWhenClause(TqvSqlNode* aParent) : TqvSqlExprNode(aParent) {}
  ~TqvSqlSimpleWhenClause() override;

  TqvSqlSimpleExpression* GetValue() const noexcept { return fValue.get(); }
  void SetValue(TqvSqlSimpleExpression* aValue) { fValue.reset(aValue); }
  TqvSqlSimpleExpression* GetResult() const noexcept { return fResult.get(); }
  void SetResult(TqvSqlSimpleExpression* aResult) { fResult.reset(aResult); }

  bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable);
  bool ReferencesTable(std::u16string_view aTable);
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn);
  bool DependsOnContext(TqvSqlContext& aContext);
  bool Rewrite();
  void Unprepare();

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;
  void CheckConstant(TqvSqlContext& aContext) override;

 private:
  TqvSqlOwned<TqvSqlSimpleExpression> fValue;
  TqvSqlOwned<TqvSqlSimpleExpression> fResult;
};

// The clause lists: refuse other nodes; constant when every clause is.
// Text: one blank per clause, then the clause texts.
template <class TClause>
class TqvSqlClauseList : public TqvSqlNodeList {
 public:
  explicit TqvSqlClauseList(TqvSqlNode* aParent) : TqvSqlNodeList(aParent) {}

  TqvSqlNode* Add(TqvSqlNode* aNode) override;
  TClause* GetClause(int32_t aIndex) const { return static_cast<TClause*>(GetItem(aIndex)); }
  bool IsConstant(TqvSqlContext& aContext);
  void ResetConstant() noexcept { fChecked = false; }
  std::u16string ToString() const override;

 private:
  bool fConstant = false;
  bool fChecked = false;
};

class TqvSqlWhenClauseList : public TqvSqlClauseList<TqvSqlWhenClause> {
  QV_SQL_NODE(TqvSqlWhenClauseList)

 public:
  explicit TqvSqlWhenClauseList(TqvSqlNode* aParent) : TqvSqlClauseList(aParent) {}
};

class TqvSqlSimpleWhenClauseList : public TqvSqlClauseList<TqvSqlSimpleWhenClause> {
  QV_SQL_NODE(TqvSqlSimpleWhenClauseList)

 public:
  explicit TqvSqlSimpleWhenClauseList(TqvSqlNode* aParent) : TqvSqlClauseList(aParent) {}
};

class TqvSqlsfCase : public TqvSqlSimpleFunc {
  QV_SQL_NODE(TqvSqlsfCase)

 public:
  explicit TqvSqlsfCase(TqvSqlNode* aParent) : TqvSqlSimpleFunc(aParent) {}
  ~TqvSqlsfCase() override;

  TqvSqlSimpleExpression* GetOperand() const noexcept { return fOperand.get(); }
  void SetOperand(TqvSqlSimpleExpression* aOperand) { fOperand.reset(aOperand); }
  TqvSqlSimpleWhenClauseList* GetSimpleClauses() const noexcept { return fSimple.get(); }
  void SetSimpleClauses(TqvSqlSimpleWhenClauseList* aList) { fSimple.reset(aList); }
  TqvSqlWhenClauseList* GetSearchedClauses() const noexcept { return fSearched.get(); }
  void SetSearchedClauses(TqvSqlWhenClauseList* aList) { fSearched.reset(aList); }
  TqvSqlSimpleExpression* GetElse() const noexcept { return fElse.get(); }
  void SetElse(TqvSqlSimpleExpression* aElse) { fElse.reset(aElse); }

  // Combines the result types (see the header comment); raises
  // qvSqlCaseTypeMismatch for an incompatible pair.
  void ResolveType(TqvSqlContext* aContext);

  std::u16string GetFunctionName() const override { return u"CASE"; }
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
  void Calc(TqvSqlContext& aContext, platform::Variant& aValue);
  // The clause results and the ELSE result, present ones only, in order.
  std::vector<TqvSqlSimpleExpression*> Results() const;

  TqvSqlOwned<TqvSqlSimpleExpression> fOperand;
  TqvSqlOwned<TqvSqlSimpleWhenClauseList> fSimple;
  TqvSqlOwned<TqvSqlWhenClauseList> fSearched;
  TqvSqlOwned<TqvSqlSimpleExpression> fElse;
  TqvFieldType fType = qvtBoolean;
  bool fTypeResolved = false;
  platform::Variant fCache;
};

// COALESCE(value, ...): the first argument that is not NULL; never
// constant. The width flag (set by the join code for shared columns) makes
// an argument that changes the type also give its decimals and size.
class TqvSqlsfCoalesce : public TqvSqlSimpleFunc {
  QV_SQL_NODE(TqvSqlsfCoalesce)

 public:
  explicit TqvSqlsfCoalesce(TqvSqlNode* aParent) : TqvSqlSimpleFunc(aParent) {}
  ~TqvSqlsfCoalesce() override;

  // Takes aArgument over (its parent must be this node).
  void AddArgument(TqvSqlSimpleExpression* aArgument);
  int32_t GetArgumentCount() const noexcept { return static_cast<int32_t>(fArguments.size()); }
  TqvSqlSimpleExpression* GetArgument(int32_t aIndex) const { return fArguments.at(size_t(aIndex)).get(); }
  bool GetWidthFromTypeArgument() const noexcept { return fWidthFromType; }
  void SetWidthFromTypeArgument(bool aValue) noexcept { fWidthFromType = aValue; }
  void ResolveType(TqvSqlContext* aContext);

  std::u16string GetFunctionName() const override { return u"COALESCE"; }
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

  // Copies the arguments, not the width flag.
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  int32_t GetDecimals(TqvSqlContext* aContext) override;
  int32_t GetSize(TqvSqlContext* aContext) override;
  TqvFieldType GetDataType(TqvSqlContext* aContext) override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;
  void CheckConstant(TqvSqlContext& aContext) override
  {
    fChecked = true;
    fConstant = false;
  }
  bool IsAggregate(bool aStrict) override;

 private:
  std::vector<TqvSqlOwned<TqvSqlSimpleExpression>> fArguments;
  TqvFieldType fType = qvtBoolean;
  int32_t fDecimals = 0;
  int32_t fSize = 0;
  bool fTypeResolved = false;
  bool fWidthFromType = false;
};

// NULLIF(first, second): NULL when the two are equal (numbers by value,
// texts case-sensitively), else the first value. Both are always evaluated.
class TqvSqlsfNullIf : public TqvSqlSimpleFunc {
  QV_SQL_NODE(TqvSqlsfNullIf)

 public:
  explicit TqvSqlsfNullIf(TqvSqlNode* aParent) : TqvSqlSimpleFunc(aParent) {}
  ~TqvSqlsfNullIf() override;

  TqvSqlSimpleExpression* GetFirst() const noexcept { return fFirst.get(); }
  void SetFirst(TqvSqlSimpleExpression* aValue) { fFirst.reset(aValue); }
  TqvSqlSimpleExpression* GetSecond() const noexcept { return fSecond.get(); }
  void SetSecond(TqvSqlSimpleExpression* aValue) { fSecond.reset(aValue); }

  std::u16string GetFunctionName() const override { return u"NULLIF"; }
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
  int32_t GetSize(TqvSqlContext* aContext) override;
  TqvFieldType GetDataType(TqvSqlContext* aContext) override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;
  void CheckConstant(TqvSqlContext& aContext) override;

 private:
  void Calc(TqvSqlContext& aContext, platform::Variant& aValue);

  TqvSqlOwned<TqvSqlSimpleExpression> fFirst;
  TqvSqlOwned<TqvSqlSimpleExpression> fSecond;
  TqvFieldType fType = qvtBoolean;
  bool fTypeResolved = false;
  platform::Variant fCache;
};

// Registers CASE, its clauses and lists, COALESCE and NULLIF (start-up).
void qvsqlCondExpCaseInitialize();

}  // namespace quill
