// The IN predicate: value [NOT] IN (list). TqvSqlCPIn holds the tested
// value and a TqvSqlIn list node, which carries the NOT and answers
// membership: TqvSqlInSimple for a list of value expressions, TqvSqlInSub for
// a sub-query whose single column is the list.
//
// Three-valued outcome (the SQL standard's): x IN (...) is TRUE when an item
// equals x, else NULL when x or some item is NULL, else FALSE; NOT IN is its
// negation (NULL stays NULL), so 3 NOT IN (1, NULL) is NULL, not TRUE. A
// sub-query list answers through the query's ContainsValue, so over an
// empty sub-query IN is FALSE and NOT IN TRUE, also for a NULL x. A
// constant predicate keeps its value, NULL included.
//
// Trim rule: when the tested value has decimals (a padded string), the
// value and the items are compared as their texts without blanks and
// control characters at both ends.
//
// Key conditions on a plain column: a value list offers the operator IN
// with the expression list as key source (none for NOT IN); a sub-query
// list offers IN with the sub-query as key source unless it is NOT IN or
// correlated, and refuses a sub-query of several columns with "Error in IN
// clause: Single-column query expected".
//
// Stored forms: TqvSqlCPIn writes the list node, then the value node; a
// list writes Boolean NOT, then the expression list (TqvSqlInSimple) or the
// sub-query (TqvSqlInSub) as a Node.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/sql/expressions/qvsqlCondExpNode.h"

namespace quill {

class TqvSqlSimpleExpressionList;

class TqvSqlIn : public TqvSqlExprNode {
  QV_SQL_NODE(TqvSqlIn)

 public:
  explicit TqvSqlIn(TqvSqlNode* aParent) : TqvSqlExprNode(aParent) {}

  bool GetNot() const noexcept { return fNot; }
  void SetNot(bool aValue) noexcept
  {
    fNot = aValue;
    ResetConstant();
  }

  // --- The list's virtual operations, in slot order. ---
  // The list's part of the key condition (the value is a plain column of
  // aTable): NULL-key flag, key source (not owned) and operator.
  virtual bool GetKeyCondition(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, bool& aNullKey, bool& aDirect,
                               TqvSqlNode*& aSource, TqvSqlRelOp& aOperator) = 0;
  virtual void CheckAssignment(TqvSqlContext* aContext, TqvFieldType aValueType) = 0;
  virtual bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) = 0;
  virtual TqvFieldType GetElementType(TqvSqlContext* aContext) = 0;
  // The truth of aValue IN the list, NOT applied.
  virtual TqvSqlTruthValue Contains(TqvSqlContext& aContext, const platform::Variant& aValue, bool aTrim) = 0;
  virtual bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable) = 0;
  virtual bool IsCorrelated(TqvSqlContext& aContext) = 0;
  virtual bool IsSelfContained() = 0;
  virtual bool ReferencesTable(std::u16string_view aTable) = 0;
  virtual bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) = 0;
  virtual bool DependsOnContext(TqvSqlContext& aContext) = 0;
  virtual bool IsRewriteBarrier() = 0;
  virtual bool Rewrite() = 0;
  virtual void Unprepare() = 0;

  TqvFieldType GetDataType(TqvSqlContext* aContext) override { return GetElementType(aContext); }

 protected:
  TqvSqlTruthValue Negated(TqvSqlTruthValue aValue) const noexcept
  {
    if (!fNot || aValue == qvSqlUnknown)
      return aValue;
    return aValue == qvSqlTrue ? qvSqlFalse : qvSqlTrue;
  }

  bool fNot = false;
};

class TqvSqlInSimple : public TqvSqlIn {
  QV_SQL_NODE(TqvSqlInSimple)

 public:
  explicit TqvSqlInSimple(TqvSqlNode* aParent) : TqvSqlIn(aParent) {}
  ~TqvSqlInSimple() override;

  // Takes the list over (its parent must be this node).
  void SetExpressions(TqvSqlSimpleExpressionList* aList);
  TqvSqlSimpleExpressionList* GetExpressions() const noexcept { return fExpressions.get(); }

  bool GetKeyCondition(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, bool& aNullKey, bool& aDirect,
                       TqvSqlNode*& aSource, TqvSqlRelOp& aOperator) override;
  void CheckAssignment(TqvSqlContext* aContext, TqvFieldType aValueType) override;
  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) override;
  TqvFieldType GetElementType(TqvSqlContext* aContext) override;
  TqvSqlTruthValue Contains(TqvSqlContext& aContext, const platform::Variant& aValue, bool aTrim) override;
  bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable) override;
  bool IsCorrelated(TqvSqlContext& aContext) override { return false; }
  bool IsSelfContained() override { return true; }
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool DependsOnContext(TqvSqlContext& aContext) override;
  bool IsRewriteBarrier() override { return false; }
  bool Rewrite() override;
  void Unprepare() override;
  // Every expression is independent.
  bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed);

  // Constant when every expression is.
  void CheckConstant(TqvSqlContext& aContext) override;
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 private:
  TqvSqlOwned<TqvSqlSimpleExpressionList> fExpressions;
  // The trimmed values of a constant list's items reached so far; cleared
  // with every new constant test.
  std::vector<platform::Variant> fTrimmedItems;
};

class TqvSqlInSub : public TqvSqlIn {
  QV_SQL_NODE(TqvSqlInSub)

 public:
  explicit TqvSqlInSub(TqvSqlNode* aParent);
  ~TqvSqlInSub() override;

  // Takes the query node over (it must answer IqvSqlSelect).
  void SetSubQuery(TqvSqlNode* aQuery);
  TqvSqlNode* GetSubQuery() const noexcept { return fSubQuery.get(); }
  IqvSqlSelect& Select() const;

  bool GetKeyCondition(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, bool& aNullKey, bool& aDirect,
                       TqvSqlNode*& aSource, TqvSqlRelOp& aOperator) override;
  void CheckAssignment(TqvSqlContext* aContext, TqvFieldType aValueType) override;
  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) override;
  // The type of the sub-query's first column.
  TqvFieldType GetElementType(TqvSqlContext* aContext) override;
  TqvSqlTruthValue Contains(TqvSqlContext& aContext, const platform::Variant& aValue, bool aTrim) override;
  bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable) override;
  bool IsCorrelated(TqvSqlContext& aContext) override;
  // Without a WHERE clause: not correlated. With one, a copy of the
  // sub-query is bound in a private context (SqlSubQueryBindsWithoutOuterRow):
  // true when it binds, is not correlated and its WHERE clause is
  // self-contained.
  bool IsSelfContained() override;
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool DependsOnContext(TqvSqlContext& aContext) override;
  bool IsRewriteBarrier() override { return true; }
  bool Rewrite() override;
  void Unprepare() override;

  // Never constant.
  void CheckConstant(TqvSqlContext& aContext) override;
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 private:
  TqvSqlRootNode& Root() const;

  TqvSqlNodePtr fSubQuery;
  std::unique_ptr<TqvSqlContext> fPrivateContext;
  // The sub-query's query interface and the node it was found on (every
  // change of the sub-query clears it).
  mutable IqvSqlSelect* fSelect = nullptr;
  mutable const TqvSqlNode* fSelectOf = nullptr;
};

class TqvSqlCPIn : public TqvSqlCP {
  QV_SQL_NODE(TqvSqlCPIn)

 public:
  explicit TqvSqlCPIn(TqvSqlNode* aParent) : TqvSqlCP(aParent) {}
  ~TqvSqlCPIn() override;

  // --- Building (each takes the node over; its parent must be this). ---
  void SetValue(TqvSqlSimpleExpression* aValue);
  void SetList(TqvSqlIn* aList);
  TqvSqlSimpleExpression* GetValue() const noexcept { return fValue.get(); }
  TqvSqlIn* GetList() const noexcept { return fList.get(); }

  // --- TqvSqlCP ---
  TqvSqlSimpleExpression* GetInSubQueryValue() const override;
  IqvSqlSelect* GetInSubQuerySelect() const override;
  void Prepare(TqvSqlContext& aContext) override;
  bool GetKeyCondition(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, bool& aNullKey, bool& aDirect,
                       TqvSqlNode*& aValue, TqvSqlRelOp& aOperator, IqvSqlFieldProxy*& aField,
                       bool& aSameCase) override;
  bool IsRestrictionOnTable(std::u16string_view aTable) override;
  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) override;
  void ClearOperands() override;
  bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable) override;
  void GetName(TqvSqlContext* aContext, std::u16string& aName) override { aName = u"COND"; }
  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  bool IsIndexable(TqvSqlContext* aContext, IqvSqlTableProxy* aTable) override;
  bool GetIndexableColumn(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, std::u16string& aColumn) override;
  bool IsCorrelated(TqvSqlContext& aContext) override;
  bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed) override;
  bool IsSelfContained() override;
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool DependsOnContext(TqvSqlContext& aContext) override;
  bool IsRewriteBarrier() override;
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
  // The value is a plain column of aTable and the list a value list of
  // independent expressions.
  bool IndexableColumn(TqvSqlContext* aContext, IqvSqlTableProxy* aTable);

  TqvSqlOwned<TqvSqlSimpleExpression> fValue;
  TqvSqlOwned<TqvSqlIn> fList;
  platform::Variant fCachedValue;
  platform::Variant fRowValue;
  // The value is compared as its trimmed text (it has decimals); set by
  // Prepare.
  bool fTrim = false;
};

// Registers the IN classes (start-up).
void qvsqlCondExpInInitialize();

}  // namespace quill
