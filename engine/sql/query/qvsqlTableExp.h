// Table expressions: the query-expression level of the statement tree, what
// a query statement, a derived table, a view body, the source of INSERT, a
// UNIQUE predicate and a RETURN query evaluate to.
//
//   TqvSqlTableExp            first operand (exactly one of a joined table,
//                             a non-join expression, a nested table
//                             expression), then UNION/EXCEPT operands
//   TqvSqlNonJoinTableExp     one term
//   TqvSqlNonJoinTableTerm    primaries joined by INTERSECT; as a set
//                             operand it carries its operator and ALL flag
//   TqvSqlNonJoinTablePrimary a SELECT, a nested non-join expression, or a
//                             routine called as a table source
//   TqvSqlJoinTableExp        two FROM items joined (CROSS, [NATURAL]
//                             INNER, LEFT, RIGHT, FULL) with an ON
//                             condition or a USING list
//   TqvSqlUsingItem, TqvSqlUsingList  the USING columns
//
// INTERSECT binds tighter than UNION and EXCEPT, which chain from left to
// right; a JOIN b JOIN c is left-deep: the outer join's left operand is a
// FROM item whose derived table holds the inner join.
//
// Running: an expression whose only operand is one SELECT passes OpenResult,
// Execute, the filter operations and the column lookups to that SELECT
// (IqvSqlSelect / TqvSqlRootNode). Set operations run over the operands'
// result tables (qvsqlTableExpSetOps.h); a joined table binds and fills its
// own result table (qvsqlJoinTableExpBind.cpp).
//
// Stored forms (version 1):
//   TqvSqlTableExp: Boolean + Node joined table (Boolean false alone when
//     absent), the same for the non-join expression and for the nested
//     expression; Int32 set-operand count; each operand as a Node.
//   TqvSqlNonJoinTableExp: the term as a Node.
//   TqvSqlNonJoinTableTerm: first primary as a Node; Boolean ALL; Int32
//     operator (0 UNION, 1 EXCEPT); Int32 count of further primaries; each
//     as a Node.
//   TqvSqlNonJoinTablePrimary: Optional nested expression, Optional SELECT,
//     Optional routine call; Boolean ALL.
//   TqvSqlJoinTableExp: Int32 kind; Boolean NATURAL; left as Node; right as
//     Node; Optional ON condition; Optional USING list.
//   TqvSqlUsingItem: AnsiString name. TqvSqlUsingList: the node list's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/ddl/qvsqlProxiesCopier.h"
#include "engine/sql/query/qvsqlTableRef.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"

namespace quill {

class TqvSqlCondExp;
class TqvSqlExecStatement;
class TqvSqlNonJoinTableExp;
class TqvSqlNonJoinTableTerm;
class TqvSqlNonJoinTablePrimary;
class TqvSqlJoinTableExp;
class TqvSqlUsingList;
class TqvSqlSimpleExpression;
class TqvSqlCondTerm;
class TqvSqlTableProxy;
class TqvSqlDatabaseProxy;

// Set operators of a UNION/EXCEPT operand.
inline constexpr uint8_t qvSqlSetUnion = 0;
inline constexpr uint8_t qvSqlSetExcept = 1;

// Join kinds as the parser and the stored form give them.
inline constexpr uint8_t qvSqlJoinCross = 0;
inline constexpr uint8_t qvSqlJoinInner = 1;
inline constexpr uint8_t qvSqlJoinLeft = 2;
inline constexpr uint8_t qvSqlJoinRight = 3;
inline constexpr uint8_t qvSqlJoinFull = 4;

class TqvSqlTableExp : public TqvSqlRootNode, public IqvSqlTableExp, public IqvSqlDerivedTable {
  QV_SQL_NODE(TqvSqlTableExp)

 public:
  explicit TqvSqlTableExp(TqvSqlNode* aParent);
  ~TqvSqlTableExp() override;

  // --- Parts (each made under this node and taken over; nullptr
  // removes). ---
  TqvSqlJoinTableExp* GetJoinTableExp() const noexcept { return fJoin.get(); }
  void SetJoinTableExp(TqvSqlJoinTableExp* aJoin);
  // Takes aJoin over, which was made under another node of this tree (the
  // join chain moves the previous join below the new one).
  void AdoptJoinTableExp(TqvSqlJoinTableExp* aJoin);
  // Gives up the joined table without freeing it.
  TqvSqlJoinTableExp* ReleaseJoinTableExp() noexcept;
  TqvSqlNonJoinTableExp* GetNonJoinTableExp() const noexcept { return fNonJoin.get(); }
  void SetNonJoinTableExp(TqvSqlNonJoinTableExp* aExp);
  TqvSqlTableExp* GetNestedTableExp() const noexcept { return fNested.get(); }
  void SetNestedTableExp(TqvSqlTableExp* aExp);
  // Sets the term's operator and ALL flag and appends it.
  void AddSetOperand(TqvSqlNonJoinTableTerm* aTerm, bool aExcept, bool aAll);
  // Appends without touching the term's flags.
  void AddTerm(TqvSqlNonJoinTableTerm* aTerm);
  int32_t GetTermCount() const noexcept { return fTerms ? static_cast<int32_t>(fTerms->size()) : 0; }
  TqvSqlNonJoinTableTerm* GetTerm(int32_t aIndex) const;
  void ClearParts();
  // The SELECT when the expression is exactly one SELECT (no set operands,
  // no INTERSECT, no join, nested non-join expressions looked through);
  // nullptr otherwise.
  TqvSqlRootNode* GetSingleSelect() const;

  // --- Running. ---
  // With set operands the node keeps its result proxy from run to run: a
  // new run's rows move into it (TakeOverCursor), so holders see them.
  IqvSqlTableProxy* OpenResult(TqvSqlContext& aContext, bool aExecute) override;
  // A new result table of the UNION/EXCEPT chain (qvsqlTableExpSetOps.h).
  std::unique_ptr<TqvSqlTableProxy> RunSetOperations(TqvSqlContext& aContext);
  TqvSqlTableProxy* GetResult() const noexcept { return fResult.get(); }
  bool DependsOnTable(TqvSqlContext& aContext, IqvSqlTableRef* aTable) override;
  bool IsSelectInto() const override;
  bool IsUnique(TqvSqlContext& aContext) override;
  // The column aColumn for a reference qualified by aQualifier: the set
  // operands' first primaries, the nested expression, the joined table,
  // the non-join expression; the first answer wins.
  IqvSqlFieldProxy* FindColumn(TqvSqlContext& aContext, std::u16string_view aQualifier,
                               const TqvSqlPosition& aPosition, std::u16string_view aColumn) override;
  IqvSqlTableProxy* OpenByQualifier(TqvSqlContext& aContext, TqvSqlNode* aRequester,
                                    std::u16string_view aQualifier) override;
  IqvSqlTableProxy* FindJoinSideFields(TqvSqlContext& aContext, std::u16string_view aName,
                                       std::vector<IqvSqlFieldProxy*>& aFields) override;
  IqvSqlFieldProxy* MapField(TqvSqlContext& aContext, IqvSqlFieldProxy* aField) override;
  // The first operand is a joined table of kind LEFT or RIGHT and there are
  // no set operands.
  bool GetOuterJoin(TqvSqlJoinTableExp*& aJoin) const override;
  bool IsAmbiguousJoinColumn(std::u16string_view aColumn) override;
  bool UsesTemporaryTable() override;
  bool UsesTable(const IqvSqlTableProxy* aTable) override;
  // What a reader of the result calls before reading it again when its
  // rows can change between readings: empty with set operands; else the
  // re-run of the single SELECT (a term without INTERSECT), of the nested
  // expression, or of the joined table (qvsqlJoinTableExpBind.cpp).
  std::function<void(TqvSqlContext&)> GetRefreshCallback() override;
  // Computes the rows again into the result its readers hold (a new run of
  // the statement): set operations, a single SELECT, a nested expression
  // or a joined table. An INTERSECT term, whose result is replaced on each
  // run, is left as it is.
  void Refill(TqvSqlContext& aContext) override;
  // The SELECT operands of the set operations that hold a result compute
  // their rows again (a later run of the statement).
  void RefreshSelectOperands(TqvSqlContext& aContext);

  // --- TqvSqlRootNode. ---
  void Bind(bool aPrepareOnly, TqvSqlContext& aContext) override {}
  bool CanActAsFilter() override;
  void PrepareFilter(TqvSqlContext& aContext) override;
  TqvSqlTruthValue EvaluateFilter(TqvSqlContext& aContext) override;
  void GetFilterValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool UsesVariables(TqvSqlContext& aContext) override;
  bool Simplify() override;
  void Unbind() override;

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

  // The SELECT the filter operations run, nullptr for the shapes they refuse.
  TqvSqlRootNode* FindFilterSelect() const;

 private:
  // The filter operations' SELECT, or the refusal for other shapes.
  TqvSqlRootNode& FilterSelect() const;

  TqvSqlOwned<TqvSqlJoinTableExp> fJoin;
  TqvSqlOwned<TqvSqlNonJoinTableExp> fNonJoin;
  TqvSqlOwned<TqvSqlTableExp> fNested;
  std::unique_ptr<std::vector<TqvSqlOwned<TqvSqlNonJoinTableTerm>>> fTerms;
  std::unique_ptr<TqvSqlTableProxy> fResult;
};

class TqvSqlNonJoinTableExp : public TqvSqlNode {
  QV_SQL_NODE(TqvSqlNonJoinTableExp)

 public:
  explicit TqvSqlNonJoinTableExp(TqvSqlNode* aParent);
  ~TqvSqlNonJoinTableExp() override;

  TqvSqlNonJoinTableTerm* GetTerm() const noexcept { return fTerm.get(); }
  // Takes the term (made under this node) over.
  void SetTerm(TqvSqlNonJoinTableTerm* aTerm);
  // The term; a missing one fails an assertion.
  TqvSqlNonJoinTableTerm& Term() const;

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 private:
  TqvSqlOwned<TqvSqlNonJoinTableTerm> fTerm;
};

class TqvSqlNonJoinTableTerm : public TqvSqlNode {
  QV_SQL_NODE(TqvSqlNonJoinTableTerm)

 public:
  explicit TqvSqlNonJoinTableTerm(TqvSqlNode* aParent);
  ~TqvSqlNonJoinTableTerm() override;

  TqvSqlNonJoinTablePrimary* GetFirstPrimary() const noexcept { return fFirst.get(); }
  // Takes the primary (made under this term) over.
  void SetFirstPrimary(TqvSqlNonJoinTablePrimary* aPrimary);
  // The first primary; a missing one fails an assertion.
  TqvSqlNonJoinTablePrimary& First() const;
  // Appends and sets the primary's ALL flag.
  void AddPrimary(TqvSqlNonJoinTablePrimary* aPrimary, bool aAll);
  // Appends only.
  void AddOperand(TqvSqlNonJoinTablePrimary* aPrimary);
  int32_t GetPrimaryCount() const noexcept { return fPrimaries ? static_cast<int32_t>(fPrimaries->size()) : 0; }
  TqvSqlNonJoinTablePrimary* GetPrimary(int32_t aIndex) const;
  bool GetAll() const noexcept { return fAll; }
  void SetAll(bool aValue) noexcept { fAll = aValue; }
  uint8_t GetOperator() const noexcept { return fOperator; }
  void SetOperator(uint8_t aValue) noexcept { fOperator = aValue; }

  IqvSqlTableProxy* OpenResult(TqvSqlContext& aContext, bool aExecute);
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult);
  // A new result table of the INTERSECT chain.
  std::unique_ptr<TqvSqlTableProxy> RunIntersect(TqvSqlContext& aContext);
  // The INTERSECT result of the last run (replaced by every run).
  TqvSqlTableProxy* GetResult() const noexcept { return fResult.get(); }

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 private:
  std::unique_ptr<TqvSqlTableProxy> fResult;
  TqvSqlOwned<TqvSqlNonJoinTablePrimary> fFirst;
  bool fAll = false;
  uint8_t fOperator = qvSqlSetUnion;
  std::unique_ptr<std::vector<TqvSqlOwned<TqvSqlNonJoinTablePrimary>>> fPrimaries;
};

class TqvSqlNonJoinTablePrimary : public TqvSqlNode {
  QV_SQL_NODE(TqvSqlNonJoinTablePrimary)

 public:
  explicit TqvSqlNonJoinTablePrimary(TqvSqlNode* aParent);
  ~TqvSqlNonJoinTablePrimary() override;

  // A SELECT: a root node answering IqvSqlSelect (refused otherwise, the
  // node freed); made under this primary and taken over.
  TqvSqlRootNode* GetSelect() const noexcept { return fSelect.get(); }
  IqvSqlSelect* GetSelectQuery() const;
  void SetSelect(TqvSqlRootNode* aSelect);
  TqvSqlNonJoinTableExp* GetNestedExp() const noexcept { return fNested.get(); }
  void SetNestedExp(TqvSqlNonJoinTableExp* aExp);
  TqvSqlExecStatement* GetRoutineCall() const noexcept { return fRoutine.get(); }
  void SetRoutineCall(TqvSqlExecStatement* aCall);
  bool GetAll() const noexcept { return fAll; }
  void SetAll(bool aValue) noexcept { fAll = aValue; }

  IqvSqlTableProxy* OpenResult(TqvSqlContext& aContext, bool aExecute);
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult);

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  // The routine call's text, else the SELECT's, else " (" + nested + ")".
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 private:
  TqvSqlOwned<TqvSqlRootNode> fSelect;
  TqvSqlOwned<TqvSqlNonJoinTableExp> fNested;
  TqvSqlOwned<TqvSqlExecStatement> fRoutine;
  bool fAll = false;
};

class TqvSqlUsingItem : public TqvSqlNode {
  QV_SQL_NODE(TqvSqlUsingItem)

 public:
  explicit TqvSqlUsingItem(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}

  std::u16string GetName() const { return fName.Text(); }
  void SetName(std::u16string_view aName);
  void SetNameToken(const TqvSqlToken* aToken) { fName = TqvSqlName(aToken); }

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  // " " + name.
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override
  {
    aCallback(aUserData, this, aData);
  }

 private:
  TqvSqlName fName;
};

class TqvSqlUsingList : public TqvSqlNodeList {
  QV_SQL_NODE(TqvSqlUsingList)

 public:
  explicit TqvSqlUsingList(TqvSqlNode* aParent) : TqvSqlNodeList(aParent) {}

  // Refuses anything but a TqvSqlUsingItem.
  TqvSqlNode* Add(TqvSqlNode* aNode) override;
  TqvSqlUsingItem* GetUsingItem(int32_t aIndex) const;
  bool Contains(std::u16string_view aName) const;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
};

class TqvSqlJoinTableExp : public TqvSqlLockNode, public IqvSqlJoinTableExp, public IqvSqlSystemTableReader {
  QV_SQL_NODE(TqvSqlJoinTableExp)

 public:
  explicit TqvSqlJoinTableExp(TqvSqlNode* aParent);
  ~TqvSqlJoinTableExp() override;

  uint8_t GetKind() const noexcept { return fKind; }
  void SetKind(uint8_t aKind) noexcept { fKind = aKind; }
  bool GetNatural() const noexcept { return fNatural; }
  void SetNatural(bool aValue) noexcept { fNatural = aValue; }
  bool IsNatural() const override { return fNatural; }
  bool HasUsingColumns() const override { return fUsing != nullptr; }
  TqvSqlTableRef* GetLeftTableRef() const noexcept { return fLeft.get(); }
  TqvSqlTableRef* GetRightTableRef() const noexcept { return fRight.get(); }
  // Replace an operand (made under this join; taken over), freeing the old.
  void SetLeftTableRef(TqvSqlTableRef* aRef);
  void SetRightTableRef(TqvSqlTableRef* aRef);
  TqvSqlCondExp* GetOnCondition() const noexcept { return fOn.get(); }
  void SetOnCondition(TqvSqlCondExp* aCondition);
  TqvSqlUsingList* GetUsingList() const noexcept { return fUsing.get(); }
  void SetUsingList(TqvSqlUsingList* aList);
  void ClearParts();

  // One result column of the join: a column of an operand table, or a
  // generated COALESCE over the two columns of a merged pair (owned).
  struct TOutputColumn {
    std::u16string Name;
    IqvSqlFieldProxy* Field = nullptr;
    TqvSqlOwned<TqvSqlSimpleExpression> Expression;
    // The pair a USING COALESCE merges (nullptr for a NATURAL FULL one).
    IqvSqlFieldProxy* LeftField = nullptr;
    IqvSqlFieldProxy* RightField = nullptr;
  };

  // --- Binding (qvsqlJoinTableExpBind.cpp). ---
  // Refuses a wrong form, opens both operands and works out the output
  // columns (merging NATURAL and USING columns). Under the node's lock.
  void Bind(TqvSqlContext& aContext);
  bool IsBound() const noexcept { return fBound; }
  const std::vector<TOutputColumn>& GetOutputColumns() const noexcept { return fColumns; }
  // The equality condition of a NATURAL or USING join (nullptr otherwise,
  // and for a NATURAL join without common column).
  TqvSqlCondExp* GetGeneratedCondition() const noexcept { return fGenerated.get(); }
  IqvSqlTableProxy* GetLeftTable() const noexcept { return fLeftTable; }
  IqvSqlTableProxy* GetRightTable() const noexcept { return fRightTable; }
  // The other column of a USING pair; nullptr when aField is in none.
  IqvSqlFieldProxy* GetPartnerField(const IqvSqlFieldProxy* aField) const;
  // A qualified reference through this join was answered by an enclosing
  // node (a correlated join).
  bool HasOuterReference() const noexcept { return fOuterReference; }
  // Column references of the nodes inside the join (the ON condition).
  IqvSqlFieldProxy* ResolveColumn(TqvSqlContext* aContext, bool aInAggregate, std::u16string_view aTable,
                                  std::u16string_view aColumn, const TqvSqlPosition& aPosition, TqvSqlNode* aRequester,
                                  uint8_t aFlags, bool* aOuterReference, bool aRaiseIfUnresolved) override;
  // A column reference as a FROM-list lookup sees it.
  IqvSqlFieldProxy* FindColumn(TqvSqlContext& aContext, std::u16string_view aQualifier,
                               const TqvSqlPosition& aPosition, std::u16string_view aColumn);

  // --- Running. ---
  // Makes sure the result table exists; with aFill it holds the rows,
  // computed once per binding (and again by Rerun).
  void Materialize(TqvSqlContext& aContext, bool aFill);
  // The result table with its rows.
  IqvSqlTableProxy* OpenResult(TqvSqlContext& aContext);
  // The result table, holding rows only when they were computed before
  // (a later OpenResult, Rerun or Refill computes them).
  IqvSqlTableProxy* OpenStructure(TqvSqlContext& aContext) override;
  // Computes the rows again into the kept result: the same proxy object,
  // so the readers holding it see the new rows.
  void Rerun(TqvSqlContext& aContext);
  // Rerun of this join when its rows can change between readings (a column
  // of an enclosing query is read, or the join lies inside a routine or a
  // loop); else empty.
  std::function<void(TqvSqlContext&)> GetRefreshCallback();
  // Rerun after the derived operands computed their rows again (a new run
  // of the statement).
  void Refill(TqvSqlContext& aContext);
  // The join's rows written straight into aTarget (the result of a query
  // that reads plain columns of this join alone), target field i taking
  // output column aColumns[i] (each a column of an operand table), inside
  // the caller's transaction and bulk fill. The kept result is neither
  // read nor filled. Counts as a fill; derived operands are read again
  // first, inside that transaction (the caller reads stored tables only).
  void FillColumnsInto(TqvSqlContext& aContext, TqvSqlTableProxy& aTarget, const std::vector<int32_t>& aColumns);
  // How many times rows were computed for this join (kept result or
  // Execute's), for the plan and for tests.
  int32_t GetFillCount() const noexcept { return fFillCount; }
  // Some FROM item of the owning statement reads a system table; asked by
  // the record copiers of the result (its BLOBs then go by value). Worked
  // out once.
  bool UsesSystemTable() const override;
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult);
  IqvSqlTableProxy* GetSideFields(TqvSqlContext& aContext, std::u16string_view aName,
                                  std::vector<IqvSqlFieldProxy*>& aFields);
  IqvSqlFieldProxy* MapField(TqvSqlContext& aContext, IqvSqlFieldProxy* aField);

  // --- Questions that need no binding. ---
  // The left operand's answer, else the right's.
  IqvSqlTableProxy* OpenByQualifier(TqvSqlContext& aContext, TqvSqlNode* aRequester, std::u16string_view aQualifier);
  // Not NATURAL and both operands have an open table with the column.
  bool IsAmbiguousJoinColumn(std::u16string_view aColumn);
  bool DependsOnTable(TqvSqlContext& aContext, IqvSqlTableRef* aTable);
  bool ReferencesTable(std::u16string_view aTable);
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn);
  bool UsesVariables(TqvSqlContext& aContext);
  bool UsesTemporaryTable();
  bool UsesTable(const IqvSqlTableProxy* aTable);
  bool Simplify();
  void Unbind();

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 private:
  TqvSqlOwned<TqvSqlTableRef> fLeft;
  TqvSqlOwned<TqvSqlTableRef> fRight;
  TqvSqlOwned<TqvSqlCondExp> fOn;
  TqvSqlOwned<TqvSqlUsingList> fUsing;
  uint8_t fKind = qvSqlJoinInner;
  bool fNatural = false;

  // Binding (forgotten by Unbind).
  void ClearBinding();
  void BuildNaturalColumns(TqvSqlContext& aContext);
  void BuildUsingColumns(TqvSqlContext& aContext);
  void BuildOnColumns(TqvSqlContext& aContext);
  void CheckUsingReferences(const std::u16string& aColumn);
  // The selection list of the owning SELECT names a column of both
  // operands unqualified (not NATURAL, no USING).
  void CheckSelectionAmbiguity();
  bool HasOutputName(std::u16string_view aName) const;
  // aNode lies in the generated condition or a generated column.
  bool IsGeneratedNode(const TqvSqlNode* aNode) const;
  static IqvSqlFieldProxy* WiderOfPair(IqvSqlFieldProxy* aLeft, IqvSqlFieldProxy* aRight);
  TqvSqlSimpleExpression* NewCoalesce(IqvSqlFieldProxy* aFirst, IqvSqlFieldProxy* aSecond, bool aWidthFromType);
  void AddComparison(TqvSqlCondTerm& aTerm, IqvSqlFieldProxy* aLeftField, IqvSqlFieldProxy* aRightField);

  bool fBound = false;
  bool fOuterReference = false;
  IqvSqlTableProxy* fLeftTable = nullptr;
  IqvSqlTableProxy* fRightTable = nullptr;
  std::vector<TOutputColumn> fColumns;
  std::vector<std::pair<IqvSqlFieldProxy*, IqvSqlFieldProxy*>> fPartners;
  TqvSqlOwned<TqvSqlCondExp> fGenerated;
  // The materialized join (owned; its owner field names the join).
  std::unique_ptr<TqvSqlTableProxy> fResult;
  bool fFilled = false;
  int32_t fFillCount = 0;
  // The re-runs of derived-table operands, called before each filling run.
  std::function<void(TqvSqlContext&)> fLeftRefresh;
  std::function<void(TqvSqlContext&)> fRightRefresh;
  mutable bool fSystemTableKnown = false;
  mutable bool fReadsSystemTable = false;
  // Runs the row builder into aTarget: output column aColumns[i] (all in
  // order when nullptr) into target field i.
  void BuildRowsInto(TqvSqlContext& aContext, TqvSqlRootNode& aStatement, TqvSqlDatabaseProxy& aDatabase,
                     TqvSqlTableProxy& aTarget, const std::vector<int32_t>* aColumns, int32_t& aRowsRead);
  // Runs the row builder into aResult in one transaction, in bulk mode.
  void FillJoinResult(TqvSqlContext& aContext, TqvSqlRootNode& aStatement, TqvSqlDatabaseProxy& aDatabase,
                      TqvSqlTableProxy& aResult, int32_t& aRowsRead);
  // A new result table, or aReuse emptied; with aFill holding the rows.
  std::unique_ptr<TqvSqlTableProxy> BuildJoinResult(TqvSqlContext& aContext, bool aFill,
                                                    std::unique_ptr<TqvSqlTableProxy> aReuse, int32_t& aRowsRead);
};

}  // namespace quill
