// ORDER BY: the column an item orders by (TqvSqlOrderColumn), the item with
// its options (TqvSqlOrderItem), the clause's list (TqvSqlOrderList), the
// names of a SELECT's result columns with their positions
// (TqvSqlOrderByScope), and the SELECT's list of aggregates
// (TqvSqlAggregateList).
//
// Stored forms:
//   TqvSqlOrderColumn  the base column's: AnsiString table qualifier,
//                      AnsiString column name.
//   TqvSqlOrderItem    the column as a Node, Boolean descending, Int32
//                      position, Boolean ignore case, the compare flags as an
//                      Optional node, Int32 locale, Int32 null placement
//                      (0..4), AnsiString collation name. An item given by
//                      position has no column: in its place stands the byte
//                      0 (an absent Optional node), which no Node starts with.
//   TqvSqlOrderList    the node list's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"

namespace quill {

class TqvSqlAggregate;
class TqvSqlGroupColumnList;

class TqvSqlOrderColumn : public TqvSqlBaseColumn {
  QV_SQL_NODE(TqvSqlOrderColumn)

 public:
  explicit TqvSqlOrderColumn(TqvSqlNode* aParent) : TqvSqlBaseColumn(aParent) {}

  // The column name, in double quotes when it holds a blank or is a
  // reserved word.
  std::u16string GetQuotedName() const;
  // table.quoted name, or the quoted name alone.
  std::u16string GetQualifiedText() const;
  // False for an unqualified column; else true, adding the column name to
  // aColumns when the qualifier is aTable (ignoring case).
  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) const;

  void Assign(const TqvSqlNode& aSource) override;
  // Qualifiers and column names equal ignoring case.
  bool IsEqual(const TqvSqlNode& aOther) const override;
  // " table.column" or " column".
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override
  {
    aCallback(aUserData, this, aData);
  }
};

class TqvSqlOrderItem : public TqvSqlNode {
  QV_SQL_NODE(TqvSqlOrderItem)

 public:
  explicit TqvSqlOrderItem(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}
  ~TqvSqlOrderItem() override;

  // nullptr for an item given by position.
  TqvSqlOrderColumn* GetColumn() const noexcept { return fColumn.get(); }
  // Takes aColumn over (its parent must be this node); nullptr removes it.
  void SetColumn(TqvSqlOrderColumn* aColumn);
  // The 1-based result-column number of ORDER BY n.
  int32_t GetPosition() const noexcept { return fPosition; }
  void SetPosition(int32_t aPosition) noexcept { fPosition = aPosition; }
  bool GetDescending() const noexcept { return fDescending; }
  void SetDescending(bool aValue) noexcept { fDescending = aValue; }
  bool GetIgnoreCase() const noexcept { return fIgnoreCase; }
  void SetIgnoreCase(bool aValue) noexcept { fIgnoreCase = aValue; }
  TqvSqlCompareFlags* GetCompareFlags() const noexcept { return fCompareFlags.get(); }
  // Takes aFlags over (its parent must be this node); nullptr removes them.
  void SetCompareFlags(TqvSqlCompareFlags* aFlags);
  TqvNullBehaviour GetNullPlacement() const noexcept { return fNullPlacement; }
  void SetNullPlacement(TqvNullBehaviour aValue) noexcept { fNullPlacement = aValue; }
  void SetLocale(int32_t aLocale) noexcept { fLocale = aLocale; }
  // The locale: the one given, else (once) the locale the collation name
  // names; 0 when neither is given. A name that names no locale raises
  // "Unknown collation:%s".
  int32_t GetLocale();
  std::u16string GetCollationName() const { return fCollationName.Text(); }
  void SetCollationName(std::u16string_view aName);
  void SetCollationToken(const TqvSqlToken* aToken) { fCollationName = TqvSqlName(aToken); }

  // The column's answer; an item given by position answers false.
  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) const;

  // Copies the column (or its absence), position, directions, options,
  // locale and null placement; the collation name is not copied.
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  // The column's text or " n", " DESC"/" ASC", " LOCALE n", " IGNORE CASE",
  // the compare flags, and the null placement (" NULLS FIRST", ...).
  std::u16string ToString() const override;
  // The item, then its column.
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 private:
  TqvSqlOwned<TqvSqlOrderColumn> fColumn;
  int32_t fPosition = 0;
  bool fDescending = false;
  bool fIgnoreCase = false;
  TqvSqlOwned<TqvSqlCompareFlags> fCompareFlags;
  int32_t fLocale = 0;
  TqvNullBehaviour fNullPlacement = nbTop;
  TqvSqlName fCollationName;
};

class TqvSqlOrderList : public TqvSqlNodeList {
  QV_SQL_NODE(TqvSqlOrderList)

 public:
  explicit TqvSqlOrderList(TqvSqlNode* aParent) : TqvSqlNodeList(aParent) {}

  TqvSqlOrderItem* GetOrderItem(int32_t aIndex) const;
  // True when every item answers true; stops at the first false.
  bool CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) const;
};

// The result-column names of a SELECT with their positions, found ignoring
// case. Each name added gets the number of names added before it (the
// position of its column); a name present already keeps its first
// position.
class TqvSqlOrderByScope : public TqvObject {
  QV_CLASS(TqvSqlOrderByScope)

 public:
  TqvSqlOrderByScope() = default;

  void Add(std::u16string_view aName);
  void Clear() noexcept;
  // Clear, then Add of each of aNames in turn; nothing to do when the
  // scope holds exactly these names added in this order.
  void SetNames(const std::vector<std::u16string>& aNames);
  // The position of aName; -1 when absent, which with aRaise raises
  // "Unknown column in ORDER BY clause:%s".
  int32_t IndexOf(std::u16string_view aName, bool aRaise) const;
  // The number of distinct names.
  int32_t GetCount() const;

 private:
  // Takes the names added since the last sort into fNames.
  void SortAdded() const;

  // The first of each name ignoring case with its position, sorted by name
  // ignoring case: the first fSorted names added.
  mutable std::vector<std::pair<std::u16string, int32_t>> fNames;
  mutable size_t fSorted = 0;
  // Every name added since the last Clear, in the order added.
  std::vector<std::u16string> fAddedNames;
};

// The aggregates of a SELECT (not owned: they belong to its expressions).
class TqvSqlAggregateList : public TqvObject, public IqvSqlAggregateList {
  QV_CLASS(TqvSqlAggregateList)

 public:
  TqvSqlAggregateList() = default;

  // Refuses (assertion failure) a node that is no TqvSqlAggregate.
  void AddAggregate(TqvSqlNode* aAggregate) override;
  int32_t GetCount() const noexcept { return static_cast<int32_t>(fItems.size()); }
  TqvSqlAggregate* GetItem(int32_t aIndex) const;
  void Clear() noexcept { fItems.clear(); }

  // False when every aggregate is COUNT(*) or COUNT of a plain column whose
  // name is exactly that of the first grouping column of aGroupBy (which
  // may be nullptr); true at the first other aggregate.
  bool NeedsRowValues(TqvSqlContext& aContext, const TqvSqlGroupColumnList* aGroupBy) const;

 private:
  std::vector<TqvSqlAggregate*> fItems;
};


}  // namespace quill
