// FROM items: TqvSqlTableRef, one table reference of a FROM clause (and the
// target of UPDATE and DELETE), and TqvSqlTableRefList, the FROM list. A
// FROM item is exactly one of
//   - a named table: [database "."] table, a stored table, a session
//     temporary "#" table or a system table (later a stored view);
//   - a derived table: a parenthesised table expression or a joined table
//     (TqvSqlTableExp, qvsqlTableExp.h), owned by the item;
//   - a table function: TABLE(f(arguments)), run through a routine-call
//     node the item makes on first use.
// Each may carry a correlation name (the alias) and a column-name list
// (TqvSqlNodeList of TqvSqlInsertItem), which renames the columns of a named
// table or function result on every open; the column list of a derived
// table is kept, compared, streamed and printed, not applied.
//
// The item keeps the table it opened until Unbind (or until the table is
// freed elsewhere: it listens for the table's free notification). Names are
// compared ignoring case under the user's default locale (SqlNamesEqual).
//
// Stored form (version 1): AnsiString table name, AnsiString database name,
// Optional node derived table, Optional node column list, AnsiString alias,
// AnsiString function name, Int32 argument count, then each argument
// expression as a Node. Names are read back as stored texts.
//
// TqvInternalTableRef and its list: the tables a SELECT sees, in FROM order
// (a named item, or a pre-opened derived table or function result under
// "$$UNNAMED", "$$UNNAMED_2", ...). The SELECT owns the list and its alias
// index and rebuilds both on every bind through TqvSqlTableRef::AddToSelect.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/statements/qvsqlBase.h"
#include "platform/StringList.h"

namespace quill {

class TqvSqlSimpleExpression;
class TqvSqlTableExp;
class TqvSqlJoinTableExp;
class TqvSqlBlock;
class TqvSqlExecStatement;

// A FROM item's derived table as the item asks it. The table expression
// (qvsqlTableExp.h) that implements it lies above the item, which reaches
// it only through these calls; TqvSqlTableExp documents each answer.
class IqvSqlDerivedTable {
 public:
  virtual IqvSqlFieldProxy* FindColumn(TqvSqlContext& aContext, std::u16string_view aQualifier,
                                       const TqvSqlPosition& aPosition, std::u16string_view aColumn) = 0;
  virtual IqvSqlTableProxy* OpenByQualifier(TqvSqlContext& aContext, TqvSqlNode* aRequester,
                                            std::u16string_view aQualifier) = 0;
  virtual IqvSqlTableProxy* FindJoinSideFields(TqvSqlContext& aContext, std::u16string_view aName,
                                               std::vector<IqvSqlFieldProxy*>& aFields) = 0;
  virtual IqvSqlFieldProxy* MapField(TqvSqlContext& aContext, IqvSqlFieldProxy* aField) = 0;
  virtual bool GetOuterJoin(TqvSqlJoinTableExp*& aJoin) const = 0;
  virtual bool IsAmbiguousJoinColumn(std::u16string_view aColumn) = 0;
  virtual bool UsesTemporaryTable() = 0;
  virtual bool UsesTable(const IqvSqlTableProxy* aTable) = 0;
  virtual std::function<void(TqvSqlContext&)> GetRefreshCallback() = 0;
  virtual void Refill(TqvSqlContext& aContext) = 0;

 protected:
  ~IqvSqlDerivedTable() = default;
};

// One argument of a table-function call; owns its expression (a node made
// under the FROM item).
class TqvSqlExecParm : public TqvObject, public IqvSqlExecParm {
  QV_CLASS(TqvSqlExecParm)

 public:
  explicit TqvSqlExecParm(TqvSqlSimpleExpression* aExpression);
  ~TqvSqlExecParm() override;

  TqvSqlSimpleExpression* GetSimpleExpression() const noexcept { return fExpression.get(); }
  TqvSqlNode* GetExpression() const override;
  bool ReferencesTable(std::u16string_view aTable);
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn);
  std::u16string GetSQLText() const;
  void Unbind();

 private:
  TqvSqlOwned<TqvSqlSimpleExpression> fExpression;
};

class TqvSqlTableRef : public TqvSqlNode, public IqvSqlTableRef {
  QV_SQL_NODE(TqvSqlTableRef)

 public:
  explicit TqvSqlTableRef(TqvSqlNode* aParent);
  ~TqvSqlTableRef() override;
  // How many FROM items exist in the process.
  static int64_t LiveCount() noexcept;

  // --- Names. Reading prefers the token's unquoted text; setting a
  // different text stores it and drops the token. ---
  std::u16string GetTableName() const override { return fTableName.Text(); }
  std::u16string GetDatabaseName() const { return fDatabaseName.Text(); }
  std::u16string GetAlias() const override { return fAlias.Text(); }
  std::u16string GetFunctionName() const { return fFunctionName.Text(); }
  void SetTableName(std::u16string_view aName);
  void SetDatabaseName(std::u16string_view aName);
  void SetAlias(std::u16string_view aName);
  void SetFunctionName(std::u16string_view aName);
  void SetTableToken(const TqvSqlToken* aToken) { fTableName = TqvSqlName(aToken); }
  void SetDatabaseToken(const TqvSqlToken* aToken) { fDatabaseName = TqvSqlName(aToken); }
  void SetAliasToken(const TqvSqlToken* aToken) { fAlias = TqvSqlName(aToken); }
  void SetFunctionToken(const TqvSqlToken* aToken) { fFunctionName = TqvSqlName(aToken); }
  // The alias, else the table name, else "UNNAMED".
  std::u16string GetCorrelationName() const override;
  // " at line %d, pos %d" of the alias or table-name token; empty without.
  std::u16string GetAliasPosition() const { return fAlias.PositionText(); }
  std::u16string GetTableNamePosition() const { return fTableName.PositionText(); }
  bool GetJoinSideMark() const override { return fJoinSideMark; }
  void SetJoinSideMark(bool aValue) noexcept { fJoinSideMark = aValue; }

  // --- Parts. ---
  // Takes the expression (made under this item) over.
  void AddArgument(TqvSqlSimpleExpression* aExpression);
  TqvSqlExecParm* GetArgument(int32_t aIndex) const { return fArguments.at(static_cast<size_t>(aIndex)).get(); }
  int32_t GetArgumentCount() const noexcept { return static_cast<int32_t>(fArguments.size()); }
  // The derived table (made under this item; taken over); nullptr removes.
  TqvSqlTableExp* GetTableExp() const noexcept { return fTableExp.get(); }
  void SetTableExp(TqvSqlTableExp* aTableExp);
  // The column-name list (a TqvSqlNodeList of TqvSqlInsertItem made under
  // this item; taken over); nullptr removes.
  TqvSqlNodeList* GetColumnList() const noexcept { return fColumnList.get(); }
  void SetColumnList(TqvSqlNodeList* aList);
  std::vector<std::u16string> GetColumnNames() const;
  bool IsNamedTable() const { return !fTableName.IsEmpty(); }
  bool IsDerivedTable() const noexcept { return fTableExp != nullptr; }
  bool IsTableFunction() const { return !IsNamedTable() && !IsDerivedTable(); }
  bool GetIsView() const noexcept { return fIsView; }
  // Reads the stored view again and lets the current table take over the
  // new result's cursor (before a query reads the view once more).
  void RefreshView(TqvSqlContext& aContext);
  bool GetIsWrapper() const noexcept { return fIsWrapper; }
  // A parentless item made around an intermediate result (FindTableRef).
  void MakeWrapper(IqvSqlTableProxy* aTable);
  // The derived table "(SELECT * FROM aTable) AS <correlation name>" that
  // the correlated-table rewrite made of the named table aTable [AS
  // aAlias] joined to the enclosing query on aColumn. The item keeps the
  // names so that a query may read the stored table in place instead of
  // the copy: ReadInPlace makes it the named item again and keeps the
  // derived table aside, ReadCopy puts the derived table back.
  void SetCorrelatedCopy(std::u16string_view aTable, std::u16string_view aAlias, std::u16string_view aColumn);
  bool HasCorrelatedCopy() const noexcept { return fCopyOf.has_value(); }
  const std::u16string& GetCorrelatedColumn() const { return fCopyOf->Column; }
  void ReadInPlace();
  void ReadCopy();
  // The nearest batch among the item's ancestors; nullptr when none.
  TqvSqlBlock* GetOwnerBlock() const;

  // --- Opening. ---
  // Opens the item: a named table through the statement's database proxy
  // (aLive asks for a writable, live table), a derived table through its
  // expression, a table function through its routine call; then applies
  // the column list. nullptr when a named table does not exist (the caller
  // reports it). The item keeps what it opened until Unbind.
  IqvSqlTableProxy* Open(TqvSqlContext& aContext, TqvSqlNode* aRequester, bool aLive) override;
  // Open with this item as the requester, not live.
  IqvSqlTableProxy* GetTable(TqvSqlContext& aContext);
  // The table opened last (nullptr before Open or after Unbind).
  IqvSqlTableProxy* GetOpenTable() const noexcept { return fTable; }
  // Opens the item when aQualifier is its alias or table name; else, for
  // an item without alias over a derived table, asks the derived table.
  IqvSqlTableProxy* OpenByQualifier(TqvSqlContext& aContext, TqvSqlNode* aRequester, std::u16string_view aQualifier);
  // The column aColumn of this item for a reference qualified by
  // aQualifier; nullptr when the qualifier does not name this item (once
  // an alias is given, the table name no longer does) or the column is
  // missing.
  IqvSqlFieldProxy* FindColumn(TqvSqlContext& aContext, std::u16string_view aQualifier,
                               const TqvSqlPosition& aPosition, std::u16string_view aColumn);
  // The item's table is open and has the column.
  bool HasField(std::u16string_view aColumn) const;
  // The derived table is a joined table, not NATURAL, whose two operands
  // both have the column.
  bool IsAmbiguousJoinColumn(std::u16string_view aColumn);
  // A column of a table inside this item as the column of the item's
  // result (derived table or function result); nullptr when none.
  IqvSqlFieldProxy* MapField(TqvSqlContext& aContext, IqvSqlFieldProxy* aField);
  // The derived table's joined table when it is a bare LEFT or RIGHT join.
  TqvSqlJoinTableExp* GetOuterJoin() const;
  // The routine call that runs the table function (made on first use).
  TqvSqlExecStatement* GetFunction();

  // --- Questions of the statement. ---
  bool UsesTable(const IqvSqlTableProxy* aTable);
  bool UsesTemporaryTable();
  bool UsesVariables(TqvSqlContext& aContext) { return false; }
  bool ReferencesTable(std::u16string_view aTable);
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn);
  bool Simplify();
  // Frees the table and unbinds the derived table and the arguments.
  void Unbind() override;
  // Frees the routine call, the arguments, the derived table and the
  // column list, drops the table and clears the four names.
  void ClearParts();

  void Assign(const TqvSqlNode& aSource) override;
  // Table, database and alias names ignoring case, derived tables and
  // column lists equal; function name and arguments are not compared.
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  // " [db.]t[ AS a]" for a named table, " (exp)[ AS a][ (cols)]" for a
  // derived table, "" for a table function.
  std::u16string ToString() const override;
  // The item, the derived table's nodes only with aIncludeQueries, the
  // column list's always; not the arguments.
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 private:
  // Replaces the item's table (freeing one the item owns).
  void SetTable(IqvSqlTableProxy* aTable, std::unique_ptr<IqvSqlTableProxy> aOwned);
  void DropTable();
  IqvSqlDatabaseProxy* StatementDatabase(TqvSqlNode* aRequester) const;
  // The stored view of the item's name in the item's database (aDatabase
  // when it names none); nullptr when there is no such view.
  std::unique_ptr<IqvSqlTableProxy> OpenView(TqvSqlContext& aContext, IqvSqlDatabaseProxy& aDatabase);
  IqvSqlTableProxy* ApplyColumnList(TqvSqlContext& aContext, IqvSqlTableProxy* aResult);

  TqvSqlName fTableName;
  TqvSqlName fDatabaseName;
  TqvSqlName fAlias;
  TqvSqlName fFunctionName;
  std::vector<std::unique_ptr<TqvSqlExecParm>> fArguments;
  TqvSqlOwned<TqvSqlExecStatement> fFunction;
  IqvSqlTableProxy* fFunctionResult = nullptr;
  TqvSqlOwned<TqvSqlTableExp> fTableExp;
  TqvSqlOwned<TqvSqlNodeList> fColumnList;
  // The open table; fOwnedTable holds it when the item opened it itself.
  IqvSqlTableProxy* fTable = nullptr;
  std::unique_ptr<IqvSqlTableProxy> fOwnedTable;
  bool fIsView = false;
  bool fIsWrapper = false;
  bool fJoinSideMark = false;
  // What SetCorrelatedCopy was given, and the derived table while the
  // item reads the stored table in place.
  struct TCorrelatedCopy {
    std::u16string Table;
    std::u16string Alias;
    std::u16string Column;
  };
  std::optional<TCorrelatedCopy> fCopyOf;
  TqvSqlOwned<TqvSqlTableExp> fSetAsideCopy;
};

// The FROM list: owns its items (TqvSqlTableRef only), in FROM order.
class TqvSqlTableRefList : public TqvSqlNodeList {
  QV_SQL_NODE(TqvSqlTableRefList)

 public:
  explicit TqvSqlTableRefList(TqvSqlNode* aParent) : TqvSqlNodeList(aParent) {}

  // Refuses (frees, then raises the incompatible-node error) anything but
  // a TqvSqlTableRef.
  TqvSqlNode* Add(TqvSqlNode* aNode) override;
  TqvSqlTableRef* GetTableRef(int32_t aIndex) const;
  // Frees the item at aIndex and removes it (join flattening).
  void Delete(int32_t aIndex);
  // The first item's answer, in FROM order.
  IqvSqlFieldProxy* FindColumn(TqvSqlContext& aContext, std::u16string_view aQualifier,
                               const TqvSqlPosition& aPosition, std::u16string_view aColumn);
  IqvSqlTableProxy* OpenByQualifier(TqvSqlContext& aContext, TqvSqlNode* aRequester, std::u16string_view aQualifier);
  bool HasAlias(std::u16string_view aName) const;
  // The item named aName (alias first, then table name, item by item) is
  // opened and its columns appended to aFields; else the joined tables of
  // the derived items are searched. nullptr when nothing matches.
  IqvSqlTableProxy* GetTableFields(TqvSqlContext& aContext, std::u16string_view aName,
                                   std::vector<IqvSqlFieldProxy*>& aFields);
  void Unbind();
  bool ReferencesTable(std::u16string_view aTable);
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn);
  bool UsesTemporaryTable();
  bool UsesTable(const IqvSqlTableProxy* aTable);

  // Another class than a TqvSqlTableRef is an invalid cast.
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
};

// One table a SELECT sees.
class TqvInternalTableRef : public TqvObject {
  QV_CLASS(TqvInternalTableRef)

 public:
  using TRefreshCallback = std::function<void(TqvSqlContext&)>;

  // aOwned: the entry frees the table with itself.
  TqvInternalTableRef(std::u16string_view aName, TqvSqlTableExp* aTableExp, TRefreshCallback aRefresh,
                      std::unique_ptr<IqvSqlTableProxy> aOwned, bool aPreOpened, IqvSqlTableProxy* aTable,
                      TqvSqlTableRef* aFromItem);
  ~TqvInternalTableRef() override;

  const std::u16string& GetName() const noexcept { return fName; }
  TqvSqlTableRef* GetFromItem() const noexcept { return fFromItem; }
  TqvSqlTableExp* GetTableExp() const noexcept { return fTableExp; }
  IqvSqlTableProxy* GetTable() const noexcept { return fTable; }
  // Replaces the table (freeing one the entry owns).
  void SetTable(IqvSqlTableProxy* aTable, std::unique_ptr<IqvSqlTableProxy> aOwned = nullptr);
  bool GetPreOpened() const noexcept { return fPreOpened; }
  bool GetIsJoin() const noexcept { return fIsJoin; }
  void SetIsJoin(bool aValue) noexcept { fIsJoin = aValue; }
  void Refresh(TqvSqlContext& aContext);
  // Before the query reads the table: a derived table's refresh always (its
  // first rows may come from binding, before the outer row they read was
  // current), a view's from the second reading on (binding just opened it).
  void RefreshForReading(TqvSqlContext& aContext);
  // A new run of the statement: a derived table computes its rows again
  // at its next reading, whatever its refresh says.
  void SetStale() noexcept { fStale = true; }

 private:
  std::u16string fName;
  TqvSqlTableRef* fFromItem;
  TqvSqlTableExp* fTableExp;
  TRefreshCallback fRefresh;
  IqvSqlTableProxy* fTable = nullptr;
  std::unique_ptr<IqvSqlTableProxy> fOwned;
  bool fPreOpened;
  bool fIsJoin = false;
  bool fRead = false;
  bool fStale = false;
};

class TqvInternalTableRefList : public TqvObject {
  QV_CLASS(TqvInternalTableRefList)

 public:
  TqvInternalTableRefList() = default;
  ~TqvInternalTableRefList() override;

  int32_t Add(std::unique_ptr<TqvInternalTableRef> aEntry);
  int32_t GetCount() const noexcept { return fItems ? static_cast<int32_t>(fItems->size()) : 0; }
  // "Index out of range" before the first Add.
  TqvInternalTableRef* GetItem(int32_t aIndex) const;
  int32_t IndexOfName(std::u16string_view aName) const;
  void Clear();
  // The FROM item answering to aName: a named item (alias or table name),
  // searched through joined tables; a set operation or nested expression
  // gives a new parentless wrapper item over its result, held in aWrapper
  // (the caller keeps it while it uses the answer). nullptr when none.
  TqvSqlTableRef* FindTableRef(std::u16string_view aName, TqvSqlContext& aContext, TqvSqlNodePtr& aWrapper);

 private:
  std::unique_ptr<std::vector<std::unique_ptr<TqvInternalTableRef>>> fItems;
};

// The alias index of a SELECT: correlation names with the index of their
// entry in the internal table list.
using TqvSqlAliasIndex = std::vector<std::pair<std::u16string, int32_t>>;

// Registers the item in the SELECT's internal table list and alias index:
// a named item by name (opened later by the SELECT), a derived table or
// function result pre-opened under "$$UNNAMED"/"$$UNNAMED_n". Two items
// with one alias raise "Ambiguous table reference:" + alias + position.
void SqlAddTableRefToSelect(TqvSqlTableRef& aItem, TqvSqlContext& aContext, TqvSqlNode* aSelect,
                            TqvInternalTableRefList& aTables, TqvSqlAliasIndex& aAliases);

}  // namespace quill
