// The search-condition tree: TqvSqlCondExp (terms joined by OR),
// TqvSqlCondTerm (factors joined by AND) and TqvSqlCondFactor (an optional
// NOT and one predicate). WHERE, HAVING and ON clauses, CHECK constraints,
// the SQL record filter, IF/WHILE conditions and CASE's WHEN conditions all
// hold one.
//
// Three-valued logic is the SQL standard's, whatever the order of the
// operands: a term is false when any factor is false, else unknown when any
// is unknown, else true (an empty term is true); a condition is true when
// any term is true, else unknown when any is unknown, else false (an empty
// condition is unknown). Evaluation runs left to right and stops only when
// the result is decided (at a false factor, at a true term). A condition
// used as a value gives NULL for unknown (also in parentheses), TRUE or
// FALSE otherwise; a condition of one term of one factor without NOT gives
// its predicate's value as it is.
//
// Caches: each node runs its constant test once (on IsConstant or on first
// evaluation) and answers a constant node from its cache. Forced values (set
// by the query engine for factors a key range already guarantees) win over
// everything; a term is forced when all its factors carry the same forced
// value. Row-range levels restrict evaluation to the factors that can be
// checked at one level of a nested iteration.
//
// Stored forms: condition and term write Int32 child count, then each child
// as a Node; a factor writes Int32 NOT (1 NOT, 0 none; read back as NOT only
// for 1), then its predicate as a Node.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/sql/expressions/qvsqlCondExpNode.h"
#include "engine/sql/expressions/qvsqlRewritePass.h"

namespace quill {

class TqvSqlCondTerm;
class TqvSqlCondFactor;
class TqvSqlRowRangeList;

// The table references of a nested iteration's row ranges, index 0 the
// innermost (what AssignRowRangeLevels reads of the row-range list; it
// takes them as a view, from a vector or from room of the list's own).
using TqvSqlRowRangeTables = std::vector<IqvSqlTableRef*>;
using TqvSqlRowRangeTablesView = std::span<IqvSqlTableRef* const>;

// Forced truth values of terms and factors.
inline constexpr uint8_t qvForcedNone = 0;
inline constexpr uint8_t qvForcedFalse = 1;
inline constexpr uint8_t qvForcedTrue = 2;

class TqvSqlCondExp : public TqvSqlExprNode, public IqvSqlSearchCondition {
  QV_SQL_NODE(TqvSqlCondExp)
  friend class TqvSqlCondTerm;
  friend class TqvSqlCondFactor;

 public:
  explicit TqvSqlCondExp(TqvSqlNode* aParent) : TqvSqlExprNode(aParent) {}
  ~TqvSqlCondExp() override;

  // Takes aTerm over (its parent must be this node) and returns it.
  TqvSqlCondTerm* AddTerm(TqvSqlCondTerm* aTerm);
  // A new empty term appended.
  TqvSqlCondTerm* AddNewTerm();
  int32_t GetTermCount() const noexcept { return static_cast<int32_t>(fTerms.size()); }
  TqvSqlCondTerm* GetTerm(int32_t aIndex) const { return fTerms.at(static_cast<size_t>(aIndex)).get(); }
  void ClearTerms();

  TqvSqlTruthValue GetTruthValue(TqvSqlContext& aContext) override;
  TqvSqlTruthValue GetTruthValueFromLevel(int32_t aLevel, TqvSqlContext& aContext);
  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue);
  bool IsBoolean(TqvSqlContext* aContext);
  void CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType);
  // One step of the simplification (qvsqlCondExpRewrite.cpp): at most one
  // change, true when something changed. A condition of more than 30 terms
  // is left as it is.
  bool Rewrite();
  void AssignRowRangeLevels(TqvSqlContext* aContext, TqvSqlRowRangeTablesView aRanges);
  void BindTypes(TqvSqlContext* aContext);
  void Unprepare();
  void GetName(TqvSqlContext* aContext, std::u16string& aName);
  const TqvLocaleDescriptor* GetLocale(TqvSqlContext* aContext);

  // Query analysis.
  bool IsSelfContained();
  bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed);
  bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable);
  bool ReferencesTable(std::u16string_view aTable);
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn);
  bool DependsOnContext(TqvSqlContext& aContext);
  bool HasRewriteBarrier();
  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns);
  // Only for exactly one term.
  bool IsCorrelated(TqvSqlContext& aContext);
  // The equi-join column of a single term (TqvSqlCondFactor).
  bool FindEquiJoinColumn(std::u16string_view aTable, std::u16string& aColumn, std::u16string& aOther);
  // An IN sub-query on a column for the query engine's IN-to-join rewrite
  // (only for exactly one term): the first factor without NOT whose
  // predicate is IN over a sub-query, whose value is a plain column in
  // database aDatabase qualified by nothing or aAlias, and whose sub-query
  // reads one FROM item. Yields the column's name, the FROM item's table and
  // correlation names, the sub-query's column tied to the outer query (the
  // equi-join column of its WHERE clause, else its single select-list
  // column) and the factor.
  bool FindInSubQueryOnColumn(std::u16string_view aDatabase, std::u16string_view aAlias, std::u16string& aColumn,
                              std::u16string& aSubTable, std::u16string& aSubCorrelation,
                              std::u16string& aSubColumn, TqvSqlCondFactor*& aFactor);
  // The CONTAINS predicate of a single term, or nullptr; a condition of
  // several terms holding one raises "Combining separate CONTAINS phrases
  // with OR in a single table expression is not currently supported".
  TqvSqlCP* GetContainsPredicate();

  // Node operations.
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
  TqvSqlTruthValue Evaluate(TqvSqlContext& aContext, int32_t aLevel);
  bool RewriteStep();
  // A AND (B OR C) becomes (A AND B) OR (A AND C): the term aTerm, whose
  // factor aFactor holds aInner in parentheses, is replaced by one term per
  // term of aInner, appended.
  void Distribute(size_t aTerm, size_t aFactor, TqvSqlCondExp& aInner);

  // Where the absorption search stopped when the last step removed a term:
  // no earlier pair of terms absorbs. It holds for the next step of the
  // same pass only, and only when that step changes nothing before it.
  struct TAbsorbResume {
    uint64_t Pass = 0;
    size_t Term = 0;   // the covering term (its index after the removal)
    size_t Other = 0;  // the first term to look at for it
  };

  std::vector<TqvSqlOwned<TqvSqlCondTerm>, TqvSqlArenaAllocator<TqvSqlOwned<TqvSqlCondTerm>>> fTerms;
  uint64_t fSettledIn = 0;  // the rewrite pass that found nothing to change
  TqvSqlDistinctMemo fDistinct;  // what the duplicate search knows of the terms
  TAbsorbResume fAbsorbResume;
  TqvSqlTruthValue fCachedTruth = qvSqlUnknown;
  platform::Variant fCachedValue;
  bool fCachedIsBoolean = false;
};

class TqvSqlCondTerm : public TqvSqlExprNode {
  QV_SQL_NODE(TqvSqlCondTerm)
  friend class TqvSqlCondExp;
  friend class TqvSqlCondFactor;

 public:
  explicit TqvSqlCondTerm(TqvSqlNode* aParent);
  ~TqvSqlCondTerm() override;

  TqvSqlCondFactor* AddFactor(TqvSqlCondFactor* aFactor);
  TqvSqlCondFactor* AddNewFactor();
  void InsertFactor(int32_t aPosition, TqvSqlCondFactor* aFactor);
  // Unlinks aFactor without freeing it (the caller owns it afterwards);
  // "Factor not found" when it is not in the term.
  void RemoveFactor(TqvSqlCondFactor* aFactor);
  int32_t GetFactorCount() const noexcept { return static_cast<int32_t>(fFactors.size()); }
  TqvSqlCondFactor* GetFactor(int32_t aIndex) const { return fFactors.at(static_cast<size_t>(aIndex)).get(); }
  void ClearFactors();

  TqvSqlTruthValue GetTruthValue(TqvSqlContext& aContext);
  TqvSqlTruthValue GetTruthValueUnforced(TqvSqlContext& aContext);
  // The AND of the factors (no forced value, no cache).
  TqvSqlTruthValue EvaluateFactors(TqvSqlContext& aContext);
  TqvSqlTruthValue GetTruthValueFromLevel(int32_t aLevel, TqvSqlContext& aContext);
  // The AND of the factors whose level is aLevel or above.
  TqvSqlTruthValue EvaluateFactorsFromLevel(int32_t aLevel, TqvSqlContext& aContext);
  // The forced value of all factors when they agree on one, else none.
  void UpdateForcedValue();
  uint8_t GetForcedValue() const noexcept { return fForced; }
  void AssignRowRangeLevels(TqvSqlContext* aContext, TqvSqlRowRangeTablesView aRanges);
  // The term's ordered table list: the nested iteration the query engine
  // plans for it (nullptr until one is attached). Setting one frees the
  // previous list. Its key relations point at this term's factors, so it
  // goes when the factors are cleared, when the term forgets its binding
  // (Unprepare: its ranges hold the bound table proxies) and with the term;
  // copies of the term get none.
  TqvSqlRowRangeList* GetRowRangeList() const noexcept { return fRowRanges.get(); }
  void SetRowRangeList(std::unique_ptr<TqvSqlRowRangeList> aList);

  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue);
  bool IsBoolean(TqvSqlContext* aContext);
  void CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType);
  // One simplification step of the term's factors (at most one change).
  bool RewriteFactors();
  // Appends the comparisons that equalities between qualified columns
  // imply (t1.x = t2.y AND t2.y = 5 gains t1.x = 5), leaving out columns of
  // join-side tables; true when a factor was added. Only for conditions
  // that filter rows (the WHERE clause of a SELECT, UPDATE or DELETE),
  // where an unknown and a false term keep the same rows: elsewhere (under
  // NOT, as a value, in a CHECK) a derived comparison could turn unknown
  // into false.
  bool AddTransitiveConditions();
  // The term's condition is the WHERE clause of a SELECT and a FROM item of
  // that SELECT with the join-side mark is named aTable.
  bool IsJoinSideTable(std::u16string_view aTable);
  void BindTypes(TqvSqlContext* aContext);
  void Unprepare();
  void GetName(TqvSqlContext* aContext, std::u16string& aName);
  const TqvLocaleDescriptor* GetLocale(TqvSqlContext* aContext);

  bool IsSelfContained();
  bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed);
  bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable);
  bool ReferencesTable(std::u16string_view aTable);
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn);
  bool DependsOnContext(TqvSqlContext& aContext);
  bool HasRewriteBarrier();
  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns);
  bool IsCorrelated(TqvSqlContext& aContext);
  // The equi-join column of a single factor.
  bool FindEquiJoinColumn(std::u16string_view aTable, std::u16string& aColumn, std::u16string& aOther);
  bool FindInSubQueryOnColumn(std::u16string_view aDatabase, std::u16string_view aAlias, std::u16string& aColumn,
                              std::u16string& aSubTable, std::u16string& aSubCorrelation,
                              std::u16string& aSubColumn, TqvSqlCondFactor*& aFactor);
  // The CONTAINS predicate of a single factor, or nullptr; several factors
  // holding one raise as the condition does.
  TqvSqlCP* GetContainsPredicate();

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
  std::vector<TqvSqlOwned<TqvSqlCondFactor>, TqvSqlArenaAllocator<TqvSqlOwned<TqvSqlCondFactor>>> fFactors;
  TqvSqlTruthValue fCachedTruth = qvSqlUnknown;
  platform::Variant fCachedValue;
  bool fCachedIsBoolean = false;
  uint8_t fForced = qvForcedNone;
  std::unique_ptr<TqvSqlRowRangeList> fRowRanges;
  TqvSqlDistinctMemo fDistinct;  // what the duplicate search knows of the factors
  uint64_t fSettledIn = 0;       // the rewrite pass whose step found nothing to change

  bool RewriteFactorsStep();
  // The condition holding the term filters rows (see AddTransitiveConditions).
  bool IsRowFilter();
};

class TqvSqlCondFactor : public TqvSqlExprNode {
  QV_SQL_NODE(TqvSqlCondFactor)
  friend class TqvSqlCondExp;
  friend class TqvSqlCondTerm;

 public:
  explicit TqvSqlCondFactor(TqvSqlNode* aParent) : TqvSqlExprNode(aParent) {}
  ~TqvSqlCondFactor() override;

  bool GetNot() const noexcept { return fNot; }
  void SetNot(bool aValue) noexcept
  {
    fNot = aValue;
    fSettledIn = 0;
    fCopyPass = 0;
    fPrintPass = 0;
    ResetConstant();
  }
  TqvSqlCP* GetPredicate() const noexcept { return fPredicate.get(); }
  // Takes aPredicate over (its parent must be this factor); frees the old.
  void SetPredicate(TqvSqlCP* aPredicate);
  int32_t GetLevel() const noexcept { return fLevel; }
  void SetLevel(int32_t aLevel) noexcept { fLevel = aLevel; }

  TqvSqlTruthValue GetTruthValue(TqvSqlContext& aContext);
  TqvSqlTruthValue GetTruthValueUnforced(TqvSqlContext& aContext);
  // The predicate's value mapped through NOT (NULL is unknown).
  TqvSqlTruthValue EvaluatePredicate(TqvSqlContext& aContext);
  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue);
  void ForceTrue();
  void ForceFalse();
  void ClearForcedValue();
  uint8_t GetForcedValue() const noexcept { return fForced; }
  // Prepares the predicate and runs the constant test.
  void PrepareConstant(TqvSqlContext& aContext);
  // The factor as a key condition on aTable: aDirect goes in as the allow
  // flag. Refused when the value side reads aTable itself; under NOT the
  // operator is negated.
  bool GetKeyCondition(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, bool& aDirect, IqvSqlFieldProxy*& aField,
                       TqvSqlRelOp& aOperator, TqvSqlNode*& aValue, bool& aSameCase,
                       bool& aNullMatch);
  void CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType);
  void AssignRowRangeLevel(TqvSqlContext* aContext, TqvSqlRowRangeTablesView aRanges);

  // Delegated to the predicate.
  bool IsJoinCondition(TqvSqlContext* aContext, IqvSqlTableProxy* aFirst, IqvSqlTableProxy* aSecond,
                       IqvSqlFieldProxy*& aFirstField, IqvSqlFieldProxy*& aSecondField);
  bool IsIndexable(TqvSqlContext* aContext, IqvSqlTableProxy* aTable);
  // False also when the predicate raises.
  bool GetIndexableColumn(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, std::u16string& aColumn);
  bool IsComparisonOnTable(std::u16string_view aTable);
  // An "=" comparison without ALL/ANY of two plain columns, one of them in
  // aTable (exactly one for IsEquiJoinOn). A negated factor is none: NOT
  // (t.a = o.b) joins nothing.
  bool IsEquiJoinOn(std::u16string_view aTable);
  // aColumn (empty: any) of aTable and the column of the other side.
  bool FindEquiJoinColumn(std::u16string_view aTable, std::u16string& aColumn, std::u16string& aOther);
  bool IsBoolean(TqvSqlContext* aContext);
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn);
  bool DependsOnContext(TqvSqlContext& aContext);
  bool SetColumnName(std::u16string_view aTable, std::u16string_view aColumn);
  bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable);
  bool ReferencesTable(std::u16string_view aTable);
  bool IsSelfContained();
  bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed);
  bool IsCorrelated(TqvSqlContext& aContext);
  bool HasRewriteBarrier();
  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns);
  const TqvLocaleDescriptor* GetLocale(TqvSqlContext* aContext);
  void GetName(TqvSqlContext* aContext, std::u16string& aName);
  // One simplification step (at most one change): a bare parenthesised
  // single factor is lifted, the predicate rewrites itself, or a NOT moves
  // into a plain comparison (NOT a < b becomes a >= b).
  bool Rewrite();
  void Unprepare();
  void BindTypes(TqvSqlContext* aContext);
  // The predicate when it is a CONTAINS predicate (its class or a parent
  // named "TqvSqlCPContains"), else nullptr.
  TqvSqlCP* GetContainsPredicate() const;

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
  // Assign's copy of aSource (its class checked).
  void CopyFrom(const TqvSqlCondFactor& aSource);
  TqvSqlTruthValue MapValue(const platform::Variant& aValue) const;
  bool RewriteStep();
  void SetForced(uint8_t aValue);
  TqvSqlCP& Predicate() const;
  // The factor's comparison print within a rewrite pass (worked out once
  // and kept until the factor changes); 0 outside a pass or for a factor
  // that has none.
  uint64_t PassPrint() const;

  bool fNot = false;
  TqvSqlOwned<TqvSqlCP> fPredicate;
  // The predicate a switch to the filter form replaced: kept until the
  // factor goes, since key conditions handed out earlier may point into it.
  TqvSqlOwned<TqvSqlCP> fReplaced;
  platform::Variant fCachedValue;
  // The rewrite pass whose step found nothing to change in this factor: its
  // rewrite looks at nothing but the factor's own nodes, so it stays settled
  // wherever the factor moves, and so does a copy (distribution copies the
  // other factors of a term into every new term).
  uint64_t fSettledIn = 0;
  // Copies of one factor made within a rewrite pass (distribution copies the
  // other factors of a term into every new term) share a number with it
  // while none of them changes: IsEqual knows two of them equal without
  // walking them. The number holds only in the pass fCopyPass; a change of
  // the factor (its rewrite, a new predicate or NOT flag) lets it lapse.
  mutable uint64_t fCopyPass = 0;
  mutable uint64_t fCopyOf = 0;
  // What IsEqual compares first within a rewrite pass: a number made of
  // the NOT flag, the operator and the literal value of a comparison with a
  // literal (see ComparisonPrint); two factors whose numbers differ are not
  // equal. It holds only in the pass fPrintPass; a change of the factor
  // lets it lapse as it does fCopyPass.
  mutable uint64_t fPrint = 0;
  mutable uint64_t fPrintPass = 0;
  int32_t fLevel = 0;
  uint8_t fForced = qvForcedNone;
};

// Registers the condition classes (start-up).
void qvsqlCondExpInitialize();

}  // namespace quill
