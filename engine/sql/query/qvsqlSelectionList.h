// The select list of a SELECT: TqvSqlSelection, one selected expression with
// its optional column alias, and TqvSqlSelectionList, the items in order.
//
// When a SELECT binds, each selection adds its result column to the
// SELECT's column list under a name that is unique there (ignoring case):
// the alias, else the expression's display name made an identifier
// ("EXPR" for an expression of several terms); a name taken already gets
// "_2", "_3", ... within 128 characters (the name is cut before the
// suffix).
//
// The list does not own its items through the node-list mechanism: the
// same selection object may stand in it more than once (the rewrites do
// that), and the list frees each object once when it is destroyed.
//
// Stored forms: TqvSqlSelection writes its expression as a Node, then its
// alias as an Optional node (Boolean present, then the Node).
// TqvSqlSelectionList writes the node list's form (Int32 count, Nodes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"

namespace quill {

class TqvSqlFieldRef;
class TqvSqlSimpleExpression;

class TqvSqlSelection : public TqvSqlColumnDefiner {
  QV_SQL_NODE(TqvSqlSelection)

 public:
  explicit TqvSqlSelection(TqvSqlNode* aParent) : TqvSqlColumnDefiner(aParent) {}
  ~TqvSqlSelection() override;

  TqvSqlSimpleExpression* GetExpression() const noexcept { return fExpression.get(); }
  // Takes the expression over (its parent must be this node); the previous
  // one is freed.
  void SetExpression(TqvSqlSimpleExpression* aExpression);
  TqvSqlColumn* GetAlias() const noexcept { return fAlias.get(); }
  // Takes the alias over (its parent must be this node); nullptr removes it.
  void SetAlias(TqvSqlColumn* aAlias);
  // The alias's column name; empty without alias.
  std::u16string GetAliasName() const;

  // Passed to the expression (false without one).
  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns);
  bool ContainsAggregate(bool aStrict);
  bool HasColumnReference();
  bool ReferencesTable(std::u16string_view aTable);
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn);
  bool DependsOnContext(TqvSqlContext& aContext);
  bool Rewrite();

  // Adds the result column (name rule above) without giving the list the
  // expression.
  void AddToColumnList(TqvSqlColumnListOwner& aStatement) override;

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  TqvFieldType GetDataType(TqvSqlContext* aContext) override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  // The expression's text, then " AS" and the alias's text.
  std::u16string ToString() const override;
  // The selection, then the expression and the alias.
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 private:
  TqvSqlOwned<TqvSqlSimpleExpression> fExpression;
  TqvSqlOwned<TqvSqlColumn> fAlias;
};

// Adds aName to aColumns as a column standing for aNode, made unique by the
// "_n" rule within 128 characters. Shared by the selections and the tests.
void AddUniqueColumn(TqvColumnList& aColumns, std::u16string aName, TqvSqlNode* aNode);

// The selection's expression as a plain column reference: its field
// reference (nullptr for no selection and for any other shape).
TqvSqlFieldRef* SqlSelectionColumnRef(TqvSqlSelection* aItem);

class TqvSqlSelectionList : public TqvSqlNodeList, public IqvSqlSelectionList {
  QV_SQL_NODE(TqvSqlSelectionList)

 public:
  explicit TqvSqlSelectionList(TqvSqlNode* aParent);
  // Frees every selection object once.
  ~TqvSqlSelectionList() override;

  int32_t GetSelectionCount() const override { return GetCount(); }
  // Item aIndex; another class there raises an engine error.
  TqvSqlSelection* GetSelection(int32_t aIndex) const;
  // Only selections are taken; another node is freed and refused.
  TqvSqlNode* Add(TqvSqlNode* aNode) override;
  // Removes the entry without freeing the selection (the caller takes it).
  void Delete(int32_t aIndex);

  // Rewrites the items in order until one changes; true when one did.
  bool Rewrite();
  bool ReferencesTable(std::u16string_view aTable);
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn);
  bool DependsOnContext(TqvSqlContext& aContext);
  // True when every item's collection succeeds; stops at the first failure.
  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns);
  // False for an empty name; else whether every item's text, trimmed and
  // upper-cased, begins with the upper-cased name and ".".
  bool AllQualifiedBy(std::u16string_view aTable) const;
  // Qualifies the unqualified column references of the items not already
  // written as aTable.something with aTable.
  void QualifyColumns(std::u16string_view aTable);

  // The items' texts joined by "," (each text begins with its blank).
  std::u16string ToString() const override;
  // Frees the own items (each object once) before taking the clones.
  void Assign(const TqvSqlNode& aSource) override;

 private:
  void FreeItems();
};

}  // namespace quill
