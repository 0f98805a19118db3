// Column names of statements: the small name nodes (TqvSqlColumn, a bare
// column name; TqvSqlBaseColumn, a column with its table qualifier, base of
// the ORDER BY and GROUP BY columns; TqvSqlColumnDefiner, a node that adds
// its column to its statement's column list; TqvSqlInsertItem, one name of
// an INSERT column list), the statement column list (TqvColumn,
// TqvColumnList) and TqvSqlColumnListOwner, the base of SELECT, INSERT,
// UPDATE and DELETE, which owns the list and the statement's result table.
//
// Stored forms: TqvSqlColumn and TqvSqlInsertItem AnsiString name;
// TqvSqlBaseColumn AnsiString table qualifier, AnsiString column name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/statements/qvsqlBaseRoot.h"

namespace quill {

class IqvSqlTableProxy;
class TqvSqlFieldRef;
class TqvSqlColumnListOwner;

class TqvSqlColumn : public TqvSqlNode {
  QV_SQL_NODE(TqvSqlColumn)

 public:
  explicit TqvSqlColumn(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}

  std::u16string GetColumnName() const { return fName.Text(); }
  void SetColumnName(std::u16string_view aName);
  void SetColumnToken(const TqvSqlToken* aToken) { fName = TqvSqlName(aToken); }

  void Assign(const TqvSqlNode& aSource) override;
  // Names equal ignoring case under the user's locale.
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  // A blank and the name, in double quotes when it holds a blank or is a
  // reserved word.
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override
  {
    aCallback(aUserData, this, aData);
  }

 private:
  TqvSqlName fName;
};

// Abstract: ORDER BY and GROUP BY columns implement the rest.
class TqvSqlBaseColumn : public TqvSqlNode {
  QV_SQL_NODE(TqvSqlBaseColumn)

 public:
  explicit TqvSqlBaseColumn(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}

  std::u16string GetColumnName() const { return fColumn.Text(); }
  void SetColumnName(std::u16string_view aName);
  void SetColumnToken(const TqvSqlToken* aToken) { fColumn = TqvSqlName(aToken); }
  std::u16string GetTableName() const { return fTable.Text(); }
  void SetTableName(std::u16string_view aName);
  void SetTableToken(const TqvSqlToken* aToken) { fTable = TqvSqlName(aToken); }
  // " at line %d, pos %d" of the column token; empty without one.
  std::u16string GetPositionText() const { return fColumn.PositionText(); }

  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;

 protected:
  // Copies both names (for the subclasses' Assign).
  void AssignNames(const TqvSqlBaseColumn& aSource)
  {
    fColumn = aSource.fColumn;
    fTable = aSource.fTable;
  }

 private:
  TqvSqlName fColumn;
  TqvSqlName fTable;
};

// A node that names a column of its owning statement.
class TqvSqlColumnDefiner : public TqvSqlNode {
  QV_SQL_NODE(TqvSqlColumnDefiner)

 public:
  explicit TqvSqlColumnDefiner(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}

  virtual void AddToColumnList(TqvSqlColumnListOwner& aStatement) = 0;
};

class TqvSqlInsertItem : public TqvSqlColumnDefiner {
  QV_SQL_NODE(TqvSqlInsertItem)

 public:
  explicit TqvSqlInsertItem(TqvSqlNode* aParent) : TqvSqlColumnDefiner(aParent) {}

  std::u16string GetColumnName() const { return fName.Text(); }
  void SetColumnName(std::u16string_view aName);
  void SetColumnToken(const TqvSqlToken* aToken) { fName = TqvSqlName(aToken); }
  // The parser's token of the name (nullptr for a name set as text).
  const TqvSqlToken* GetColumnToken() const noexcept { return fName.Token(); }

  // Adds the name, with no node, to the statement's column list.
  void AddToColumnList(TqvSqlColumnListOwner& aStatement) override;

  void Assign(const TqvSqlNode& aSource) override;
  // Names equal ignoring case (ASCII).
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override { return GetColumnName(); }
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override
  {
    aCallback(aUserData, this, aData);
  }

 private:
  TqvSqlName fName;
};

// One column of a statement: its name (stored, else the token's unquoted
// text), the expression or field proxy node it stands for, whether it owns
// that node, and whether it is hidden (added by the engine, not by the
// statement's text).
class TqvColumn : public TqvObject {
  QV_CLASS(TqvColumn)

 public:
  TqvColumn(const TqvSqlToken* aToken, TqvSqlNode* aNode) : fToken(aToken), fNode(aNode) {}
  ~TqvColumn() override;

  std::u16string GetName() const;
  void SetName(std::u16string aName) { fName = std::move(aName); }
  bool HasToken() const noexcept { return fToken != nullptr; }
  std::u16string GetPositionText() const { return TokenPositionText(fToken); }
  TqvSqlNode* GetNode() const noexcept { return fNode; }
  // The field reference when the node is a value expression whose first
  // term's first factor is a column factor; else nullptr.
  TqvSqlFieldRef* GetFieldRef() const;
  bool OwnsNode() const noexcept { return fOwnsNode; }
  bool IsHidden() const noexcept { return fHidden; }
  void SetHidden(bool aValue) noexcept { fHidden = aValue; }

 private:
  friend class TqvColumnList;
  std::u16string fName;
  const TqvSqlToken* fToken;
  TqvSqlNode* fNode;
  bool fOwnsNode = false;
  bool fHidden = false;
};

// Columns in order, found by name ignoring case (ASCII letters).
class TqvColumnList : public TqvObject {
  QV_CLASS(TqvColumnList)

 public:
  TqvColumnList() = default;
  ~TqvColumnList() override;

  // aNode is not owned.
  TqvColumn& AddColumn(std::u16string aName, TqvSqlNode* aNode);
  // A hidden column owning aExpression (freed with the column).
  TqvColumn& AddOwnedColumn(std::u16string aName, TqvSqlNode* aExpression);
  void Clear();
  int32_t IndexOfName(std::u16string_view aName) const;
  bool ContainsName(std::u16string_view aName) const { return IndexOfName(aName) >= 0; }
  TqvColumn& GetColumn(int32_t aIndex) const;
  int32_t GetCount() const noexcept { return static_cast<int32_t>(fColumns.size()); }

 private:
  std::vector<std::unique_ptr<TqvColumn>> fColumns;
};

// The base of SELECT, INSERT, UPDATE and DELETE: the statement's column
// list (empty at construction) and its result table, which only this
// statement frees.
class TqvSqlColumnListOwner : public TqvSqlRootNode {
  QV_SQL_NODE(TqvSqlColumnListOwner)

 public:
  explicit TqvSqlColumnListOwner(TqvSqlNode* aParent);
  ~TqvSqlColumnListOwner() override;

  TqvColumnList& GetColumnList() noexcept { return fColumns; }
  const TqvColumnList& GetColumnList() const noexcept { return fColumns; }
  IqvSqlTableProxy* GetResultProxy() const noexcept { return fResult.get(); }
  // Takes the result over; the previous one is freed.
  void SetResultProxy(std::unique_ptr<IqvSqlTableProxy> aResult);
  void FreeResultProxy();
  // Hands the result over without freeing it (a result used again).
  std::unique_ptr<IqvSqlTableProxy> TakeResultProxy() noexcept;

  // A query builds its result again with rows, reusing its table; the
  // statements without a result of rows do nothing. Table expressions refresh
  // their SELECT operands through this, without knowing the SELECT class.
  virtual void Refresh(TqvSqlContext&) {}
  // The refresh of a query whose rows can change between uses (correlated,
  // or inside a routine or loop); else the hook stays empty.
  virtual void GetRefreshHook(std::function<void(TqvSqlContext&)>&) {}

 private:
  TqvColumnList fColumns;
  std::unique_ptr<IqvSqlTableProxy> fResult;
};

// Registers the column nodes (start-up).
void qvsqlBaseColumnsInitialize();

}  // namespace quill
