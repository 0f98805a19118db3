// The comparison predicate TqvSqlCPSimple: a op b with the six comparison
// operators, a op ALL (sub-query), a op ANY (sub-query) (SOME reads as ANY,
// TqvSqlAllOrAnyClause), and a bare Boolean expression (no operator).
//
// Prepare checks once that the operands may be compared (types, locales),
// decides whether a string side drops its trailing blanks, runs the
// constant test (a constant comparison is evaluated once) and, for "=" and
// "<>" between two plain columns of one type outside system tables, takes a
// native comparer that reads the two record fields directly. a op b is NULL
// when either side is NULL. Quantified comparisons follow the standard
// through the query's contract: over an empty result ALL is TRUE and ANY is
// FALSE whatever the operand; otherwise ALL is FALSE when some row fails,
// else NULL when the operand or some row is NULL, else TRUE; ANY is TRUE
// when some row holds, else NULL when the operand or some row is NULL, else
// FALSE.
//
// Stored forms: TqvSqlCPSimple writes its left side as a Node, Int32
// operator, Int32 1 and the right side as a Node or Int32 0, Int32 1 and the
// clause as a Node or Int32 0. TqvSqlAllOrAnyClause writes Boolean ALL, then
// its sub-query as a Node.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpNode.h"

namespace quill {

class IqvSqlSelect;
class TqvSqlFieldProxy;
class TqvSqlFacParm;

class TqvSqlAllOrAnyClause : public TqvSqlNode {
  QV_SQL_NODE(TqvSqlAllOrAnyClause)

 public:
  explicit TqvSqlAllOrAnyClause(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}

  bool GetAll() const noexcept { return fAll; }
  void SetAll(bool aValue) noexcept { fAll = aValue; }
  TqvSqlNode* GetSubQuery() const noexcept { return fSubQuery.get(); }
  // Takes the query node over (it must answer IqvSqlSelect).
  void SetSubQuery(TqvSqlNode* aQuery);
  IqvSqlSelect& Select() const;

  // The truth of aValue op ALL/ANY over the sub-query's first column.
  TqvSqlTruthValue Compare(TqvSqlContext& aContext, TqvSqlRelOp aOperator, const platform::Variant& aValue);
  // Opens the sub-query (several columns allowed).
  void CheckOperandType(TqvSqlContext& aContext, TqvFieldType aLeftType);
  bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable);
  bool Rewrite();
  void Unprepare();

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  // " ALL (" or " ANY (", the sub-query's text, ")".
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 private:
  TqvSqlNodePtr fSubQuery;
  bool fAll = false;
};

class TqvSqlCPSimple : public TqvSqlCP {
  QV_SQL_NODE(TqvSqlCPSimple)

 public:
  explicit TqvSqlCPSimple(TqvSqlNode* aParent) : TqvSqlCP(aParent) {}
  ~TqvSqlCPSimple() override;

  // --- Building (each takes the node over; its parent must be this). ---
  void SetLeft(TqvSqlSimpleExpression* aLeft);
  void SetRight(TqvSqlSimpleExpression* aRight);
  void SetClause(TqvSqlAllOrAnyClause* aClause);
  void SetOperator(TqvSqlRelOp aOperator, const TqvSqlToken* aToken = nullptr);
  TqvSqlSimpleExpression* GetLeft() const noexcept { return fLeft.get(); }
  TqvSqlSimpleExpression* GetRight() const noexcept { return fRight.get(); }
  TqvSqlAllOrAnyClause* GetClause() const noexcept { return fClause.get(); }
  TqvSqlRelOp GetOperator() const noexcept { return fOperator; }
  bool HasNativeComparer() const noexcept { return fNative != nullptr; }
  // The external field the left side is when the comparison reads it as a
  // stored integer (see fIntegerExternal); -1 otherwise.
  int32_t GetIntegerExternal() const noexcept { return fIntegerExternal ? fLeftExternal : -1; }
  bool GetLeftTrim() const noexcept { return fLeftTrim; }
  bool GetRightTrim() const noexcept { return fRightTrim; }

  // The join questions of the condition factor: "=", no clause, plain
  // columns on both sides.
  bool IsEquiJoinOn(std::u16string_view aTable) override;
  bool FindEquiJoinColumn(std::u16string_view aTable, std::u16string& aColumn, std::u16string& aOther) override;

  // --- TqvSqlCP ---
  void Prepare(TqvSqlContext& aContext) override;
  bool GetKeyCondition(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, bool& aNullKey, bool& aDirect,
                       TqvSqlNode*& aValue, TqvSqlRelOp& aOperator, IqvSqlFieldProxy*& aField,
                       bool& aSameCase) override;
  bool IsRestrictionOnTable(std::u16string_view aTable) override;
  bool IsJoinCondition(TqvSqlContext* aContext, IqvSqlTableProxy* aFirst, IqvSqlTableProxy* aSecond,
                       IqvSqlFieldProxy*& aFirstField, IqvSqlFieldProxy*& aSecondField) override;
  bool IsPlainExpression() const override { return fOperator == qvRelOpNone; }
  TqvSqlSimpleExpression* GetBareValue() const override
  {
    return IsPlainExpression() && !GetRight() && !GetClause() ? GetLeft() : nullptr;
  }
  void CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType) override;
  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) override;
  bool SetColumnName(std::u16string_view aTable, std::u16string_view aColumn) override;
  void ClearOperands() override;
  bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable) override;
  void GetName(TqvSqlContext* aContext, std::u16string& aName) override;
  const TqvLocaleDescriptor* GetLocale(TqvSqlContext* aContext) override;
  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  TqvSqlTruthValue GetTruth(TqvSqlContext& aContext) override;
  // The integer comparison of a column with a parameter, a literal or a
  // column of an enclosing query, in two steps: the right side's value
  // (false when the comparison is no such one or the value is no integer;
  // the value stays while the statement runs, an enclosing query's column
  // while its row does), then the truth for the current row against it
  // (false when the column's value cannot be read so: GetTruth answers
  // then).
  bool GetIntegerRight(TqvSqlContext& aContext, int64_t& aRight);
  bool CompareInteger(TqvSqlContext& aContext, int64_t aRight, TqvSqlTruthValue& aTruth);
  bool IsBoolean(TqvSqlContext* aContext) override;
  bool IsLiteralComparisonOnTable(std::u16string_view aTable) override;
  bool IsIndexable(TqvSqlContext* aContext, IqvSqlTableProxy* aTable) override;
  bool GetIndexableColumn(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, std::u16string& aColumn) override;
  bool IsCorrelated(TqvSqlContext& aContext) override;
  bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed) override;
  bool IsColumnOfTable(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, IqvSqlFieldProxy*& aField) override;
  bool GetVariableName(TqvSqlContext* aContext, std::u16string& aName) override;
  bool IsComparisonOnTable(std::u16string_view aTable) override;
  bool IsSelfContained() override { return true; }
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool DependsOnContext(TqvSqlContext& aContext) override;
  bool Rewrite() override;
  void Unprepare() override;
  void BindTypes(TqvSqlContext* aContext) override;

  // --- Node operations. ---
  void CheckConstant(TqvSqlContext& aContext) override;
  bool IsAggregate(bool aStrict) override;
  int32_t GetDecimals(TqvSqlContext* aContext) override;
  int32_t GetSize(TqvSqlContext* aContext) override;
  TqvFieldType GetDataType(TqvSqlContext* aContext) override;
  void Assign(const TqvSqlNode& aSource) override;
  // What Assign makes of a new node, without its class test and clearing.
  TqvSqlNodePtr Clone(TqvSqlNode* aNewParent) const override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 private:
  friend class TqvSqlIntegerConjunction;
  // An operator 1..10 with a right side and no clause.
  bool IsComparison() const noexcept;
  // aSide is a plain column whose table qualifier is aTable.
  static bool IsPlainColumnOf(TqvSqlSimpleExpression* aSide, std::u16string_view aTable);
  static bool IsPlainColumn(TqvSqlSimpleExpression* aSide);
  // aSide is a bare column of an enclosing query (resolved as such), whose
  // value stays while a run of this query's rows lasts.
  static bool IsOuterColumn(TqvSqlSimpleExpression* aSide);
  void ClearPrepared();

  TqvSqlOwned<TqvSqlSimpleExpression> fLeft;
  TqvSqlOwned<TqvSqlSimpleExpression> fRight;
  std::unique_ptr<TqvSqlNativeComparer> fNative;
  // The external field (a record filter's or check's column) that the left
  // side is, bare (one term of one factor, no sign): read straight through
  // the context's callback, past the expression layers that only pass its
  // value on; -1 otherwise.
  int32_t fLeftExternal = -1;
  // An integer column of a stored table compared with a parameter, a
  // literal or a column of an enclosing query: its value is read from the
  // record bytes and compared as a 64-bit integer while the other side's
  // value is an integer too (the order SqlCompareValues gives two
  // integers); nullptr otherwise.
  TqvSqlFieldProxy* fIntegerLeft = nullptr;
  // The same for the external field fLeftExternal, read through the
  // context's raw reader.
  bool fIntegerExternal = false;
  // The right side of those comparisons when it is a bare parameter (no
  // sign): its value is read at its place, not copied through the
  // expression layers.
  TqvSqlFacParm* fRightParam = nullptr;
  // The truth of the comparison for the current row: true when the
  // integer comparison above answered.
  bool IntegerTruth(TqvSqlContext& aContext, TqvSqlTruthValue& aTruth);
  bool IntegerRight(TqvSqlContext& aContext, int64_t& aRight);
  TqvSqlRelOp fOperator = qvRelOpNone;
  TqvSqlOwned<TqvSqlAllOrAnyClause> fClause;
  platform::Variant fCachedValue;
  // Scratch values of the row evaluation.
  platform::Variant fLeftValue;
  platform::Variant fRightValue;
  const TqvSqlToken* fOperatorToken = nullptr;
  const TqvLocaleDescriptor* fLeftLocale = nullptr;
  const TqvLocaleDescriptor* fRightLocale = nullptr;
  bool fLeftTrim = false;
  bool fRightTrim = false;
};

// Registers the comparison classes (start-up).
void qvsqlCondExpSimpleInitialize();

}  // namespace quill
