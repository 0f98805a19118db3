// Views. A view is stored as its own CREATE VIEW statement: TqvSqlCREATEVIEW
// writes its whole tree into the database's routine dictionary (the view
// kind) with its name, description and SQL source; TqvSqlDROPVIEW deletes
// it once nothing refers to it. OpenStoredView reads a stored view back,
// attaches it to the running batch and runs its query: a view is expanded
// anew at every use, nothing of its result is kept between uses.
//
// The query is the table expression after AS: a node answering
// IqvSqlTableExp (the query engine's); the column list a TqvSqlNodeList of
// TqvSqlInsertItem.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/sql/ddl/qvsqlDataDefBase.h"

namespace quill {

class IqvSqlDatabaseProxy;
class IqvSqlTableProxy;
class TqvSqlBlock;
class TqvSqlNodeList;

// CREATE VIEW [database.]name [(column, ...)] [DESCRIPTION 'text'] AS query.
// Refused when running: a table of the name exists ("Error%s: A table
// named "%s" already exists in this database"), the query reads a "#"
// table ("Views on temporary tables are not supported"), the batch has "?"
// parameters ("View definition cannot have parameters."), or the
// dictionary holds a view of the name already. Not refused inside ATOMIC
// blocks.
//
// Stored form (version 1): AnsiString view name, AnsiString database name,
// Optional column list, Node query, WideString description. The source
// text is not part of it (the dictionary keeps it beside the tree).
class TqvSqlCREATEVIEW : public TqvSqlRootNode {
  QV_SQL_NODE(TqvSqlCREATEVIEW)

 public:
  explicit TqvSqlCREATEVIEW(TqvSqlNode* aParent);
  ~TqvSqlCREATEVIEW() override;

  std::u16string GetViewName() const { return fName.Text(); }
  void SetViewName(TqvSqlName aName) { fName = std::move(aName); }
  std::u16string GetDatabaseName() const { return fDatabaseName.Text(); }
  void SetDatabaseName(TqvSqlName aName) { fDatabaseName = std::move(aName); }
  std::u16string GetDescription() const { return fDescription.Text(); }
  void SetDescription(TqvSqlName aText) { fDescription = std::move(aText); }
  const std::u16string& GetSource() const noexcept { return fSource; }
  void SetSource(std::u16string_view aSource) { fSource = aSource; }
  // Made under this node and taken over.
  void SetColumns(TqvSqlNodeList* aColumns);
  TqvSqlNodeList* GetColumns() const noexcept { return fColumns.get(); }
  void SetQuery(TqvSqlNode* aQuery);
  TqvSqlNode* GetQuery() const noexcept { return fQuery.get(); }

  // Gives the proxy to this node and to every statement node of its query.
  void AttachDatabase(IqvSqlDatabaseProxy* aDatabase);

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  // "VIEW name[(columns)] AS query" (CREATE is not written).
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override
  {
    aCallback(aUserData, this, aData);
  }

  int32_t GetParamCount() override { return 0; }
  bool IsDDL() const override { return true; }
  void Bind(bool, TqvSqlContext&) override {}
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool Simplify() override;
  void Unbind() override;

 private:
  TqvSqlOwned<TqvSqlNodeList> fColumns;
  std::u16string fSource;
  TqvSqlNodePtr fQuery;
  TqvSqlName fName;
  TqvSqlName fDatabaseName;
  TqvSqlName fDescription;
};

// DROP VIEW [IF EXISTS] [database.]name [RESTRICT]: refused while a stored
// trigger, function, procedure or view, or another table of the database,
// refers to the view (asked in that order; the first referrer is named).
//
// Stored form (version 1): AnsiString view name, AnsiString database name,
// Boolean IF EXISTS.
class TqvSqlDROPVIEW : public TqvSqlDROP {
  QV_SQL_NODE(TqvSqlDROPVIEW)

 public:
  explicit TqvSqlDROPVIEW(TqvSqlNode* aParent) : TqvSqlDROP(aParent) {}

  std::u16string GetViewName() const { return fName.Text(); }
  void SetViewName(TqvSqlName aName) { fName = std::move(aName); }
  std::u16string GetDatabaseName() const { return fDatabaseName.Text(); }
  void SetDatabaseName(TqvSqlName aName) { fDatabaseName = std::move(aName); }
  bool GetIfExists() const noexcept { return fIfExists; }
  void SetIfExists(bool aValue) noexcept { fIfExists = aValue; }

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  // "DROP VIEW name[ IF EXISTS]".
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override
  {
    aCallback(aUserData, this, aData);
  }
  void Bind(bool, TqvSqlContext&) override {}
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  bool ReferencesTable(std::u16string_view) override { return false; }
  bool ReferencesColumn(std::u16string_view, std::u16string_view) override { return false; }
  bool Simplify() override { return false; }
  void Unbind() override {}

 private:
  bool fIfExists = false;
  TqvSqlName fName;
  TqvSqlName fDatabaseName;
};

// Stores a view under the routine dictionary's lock: a new view entry of
// the name (refused by the dictionary when one is stored), the node's tree
// written into it, then the entry completed with the description and the
// source. A tree that fails to be written stores nothing (the begun entry
// is never completed and is dropped by the dictionary's next begin).
void StoreViewDefinition(IqvSqlDatabaseProxy& aDatabase, std::u16string_view aName, std::u16string_view aDescription,
                         const TqvSqlCREATEVIEW& aView, std::u16string_view aSource);

// The stored view aName of aDatabase run as a table for a FROM item: a
// table proxy owned by the caller, or nullptr when no such view is stored.
// The dictionary's lock is held while the view is read, simplified and
// run; with aBatch the view runs with the batch's options, parameters and
// log, whose verbose log receives the line "View definition:" and then the
// view's text form.
// A view with a column list gives a renamed copy of its rows, refused when
// the counts differ ("Mismatch between the number of column in the view
// definition and in the source table expression").
std::unique_ptr<IqvSqlTableProxy> OpenStoredView(TqvSqlNode* aTableRef, TqvSqlBlock* aBatch, TqvSqlContext& aContext,
                                                 std::u16string_view aViewName, IqvSqlDatabaseProxy& aDatabase);

// Registers TqvSqlCREATEVIEW and TqvSqlDROPVIEW, in this order.
void qvsqlDataDefViewInitialize();

}  // namespace quill
