// The predicates over a sub-query's result, which the query engine runs
// for them (and runs again only when it must):
//
//   TqvSqlCPExists  EXISTS (sub-query): TRUE when it yields a row
//   TqvSqlCPUnique  UNIQUE (table expression): TRUE when no two rows are equal
//   TqvSqlCPMatch   value MATCH [UNIQUE] [PARTIAL | FULL] (sub-query): TRUE
//                   for a NULL value or when the value is found in the
//                   sub-query's single column (exactly once with UNIQUE);
//                   the kind is carried but does not change the result
//
// None of them yields NULL, and none offers a key or join condition.
//
// Stored forms: EXISTS writes the sub-query as a Node; UNIQUE the table
// expression as a Node; MATCH Int32 kind (0 none, 1 PARTIAL, 2 FULL),
// Boolean UNIQUE, then Boolean presence and the value as a Node, Boolean
// presence and the sub-query as a Node.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/sql/expressions/qvsqlCondExpNode.h"

namespace quill {

class IqvSqlTableExp;
class TqvSqlRootNode;

// Whether the sub-query aQuery (a statement) can run without an outer row:
// aQuery gets its prepare pass (the rewrites that need no tables), then a
// copy of it is made under aParent, given aQuery's database and bound for
// a run in aContext (its tables opened, every column resolved), and aAnswer
// asks the bound copy; the copy must not be correlated either. A column
// that only an outer row could give raises while binding, which answers
// false, as does any other failure to bind. The copy is bound rather than
// aQuery itself, since a run's binding rewrites the tree (wildcards
// expand) and the statement's text must stay as written.
bool SqlSubQueryBindsWithoutOuterRow(TqvSqlNode& aQuery, TqvSqlNode& aParent, TqvSqlContext& aContext,
                                     const std::function<bool(TqvSqlNode& aCopy)>& aAnswer = nullptr);

inline constexpr uint8_t qvMatchNone = 0;
inline constexpr uint8_t qvMatchPartial = 1;
inline constexpr uint8_t qvMatchFull = 2;

// What the three have in common: an owned query node and the questions
// answered by it as a statement (references, variables, simplify, unbind).
class TqvSqlCPSubQueryBase : public TqvSqlCP {
  QV_SQL_NODE(TqvSqlCPSubQueryBase)

 public:
  explicit TqvSqlCPSubQueryBase(TqvSqlNode* aParent) : TqvSqlCP(aParent) {}

  // Takes the query node over (its parent must be this predicate).
  void SetSubQuery(TqvSqlNode* aQuery);
  TqvSqlNode* GetSubQuery() const noexcept { return fSubQuery.get(); }

  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool DependsOnContext(TqvSqlContext& aContext) override;
  bool Rewrite() override;
  void Unprepare() override;
  void BindTypes(TqvSqlContext* aContext) override {}

 protected:
  IqvSqlSelect& Select() const;
  // The query as a statement (nullptr for a table expression that is none).
  TqvSqlRootNode* Root() const;
  bool SubQueryReadsTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable);
  // Reads the query node, refusing one that is no query (invalid cast).
  TqvSqlNodePtr ReadQuery(TqvSqlPSMReader& aReader, bool aSelect);

  TqvSqlNodePtr fSubQuery;
};

class TqvSqlCPExists : public TqvSqlCPSubQueryBase {
  QV_SQL_NODE(TqvSqlCPExists)

 public:
  explicit TqvSqlCPExists(TqvSqlNode* aParent) : TqvSqlCPSubQueryBase(aParent) {}

  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) override;
  void ClearOperands() override { fSubQuery.reset(); }
  bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable) override;
  void GetName(TqvSqlContext* aContext, std::u16string& aName) override { aName = u"EXISTS"; }
  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  bool IsCorrelated(TqvSqlContext& aContext) override;
  bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed) override { return false; }
  // The sub-query binds without an outer row
  // (SqlSubQueryBindsWithoutOuterRow) and is not correlated.
  bool IsSelfContained() override;
  bool IsRewriteBarrier() override;

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;
};

class TqvSqlCPUnique : public TqvSqlCPSubQueryBase {
  QV_SQL_NODE(TqvSqlCPUnique)

 public:
  explicit TqvSqlCPUnique(TqvSqlNode* aParent) : TqvSqlCPSubQueryBase(aParent) {}

  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) override;
  void ClearOperands() override {}
  bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable) override;
  void GetName(TqvSqlContext* aContext, std::u16string& aName) override { aName = u"UNIQUE"; }
  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  bool IsCorrelated(TqvSqlContext& aContext) override { return true; }
  bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed) override { return false; }
  bool IsSelfContained() override { return true; }
  bool IsRewriteBarrier() override { return true; }

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 private:
  IqvSqlTableExp& TableExp() const;
};

class TqvSqlCPMatch : public TqvSqlCPSubQueryBase {
  QV_SQL_NODE(TqvSqlCPMatch)

 public:
  explicit TqvSqlCPMatch(TqvSqlNode* aParent) : TqvSqlCPSubQueryBase(aParent) {}
  ~TqvSqlCPMatch() override;

  void SetValue(TqvSqlSimpleExpression* aValue);
  TqvSqlSimpleExpression* GetValue() const noexcept { return fValue.get(); }
  uint8_t GetKind() const noexcept { return fKind; }
  void SetKind(uint8_t aKind) noexcept { fKind = aKind; }
  bool GetUnique() const noexcept { return fUnique; }
  void SetUnique(bool aValue) noexcept { fUnique = aValue; }

  // Opens the sub-query with a single column required ("Error in
  // statement: Single-column sub-query expected").
  void Prepare(TqvSqlContext& aContext) override;
  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) override;
  void ClearOperands() override;
  bool ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable) override;
  void GetName(TqvSqlContext* aContext, std::u16string& aName) override { aName = u"MATCH"; }
  void GetValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  bool IsCorrelated(TqvSqlContext& aContext) override;
  bool IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed) override;
  bool IsSelfContained() override { return true; }
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool DependsOnContext(TqvSqlContext& aContext) override;
  bool IsRewriteBarrier() override { return true; }
  bool Rewrite() override;
  void Unprepare() override;
  void BindTypes(TqvSqlContext* aContext) override;

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 private:
  uint8_t fKind = qvMatchNone;
  TqvSqlOwned<TqvSqlSimpleExpression> fValue;
  bool fUnique = false;
  platform::Variant fRowValue;
};

// Registers the sub-query predicates (start-up).
void qvsqlCondExpSubQueryInitialize();

}  // namespace quill
