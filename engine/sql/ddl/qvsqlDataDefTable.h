// CREATE TABLE: TqvSqlCREATETABLE turns its column definitions, table
// constraints, LIKE clauses (qvsqlDataDefElements.h) and table options into
// one call of the database proxy's CreateTable; the form CREATE TABLE ... AS
// (query) WITH [NO] DATA saves the result of a query as a new table. The
// statement touches no storage itself.
//
// Stored form (version 1): AnsiString table name; Int32 block size, grow
// size, initial size; WideString description; AnsiString storage engine,
// encryption engine, encryption password, default character set; Int32
// default code page; AnsiString default collation; Int32 default locale;
// AS query Optional; AS column names Optional; Boolean with-no-data; Int32
// count and the columns; Int32 count and the constraints; Int32 count and
// the LIKE clauses. The database name and the default compare flags are not
// stored. The encryption password is written empty: a statement with one
// refuses to be stored, so no routine keeps it (trees stored with one are
// still read).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/ddl/qvsqlDataDefBase.h"
#include "engine/sql/ddl/qvsqlDataDefElements.h"

namespace quill {

class TqvSqlCompareFlags;
class TqvSqlDatabaseProxy;
class TqvSqlFieldDefList;
class TqvSqlTableProxy;

// Makes the statement that adds aConstraint (a FOREIGN KEY, taken over) to
// the table aTable of aDatabase: ALTER TABLE ... ADD CONSTRAINT. CREATE TABLE
// runs such a statement for each reference to the table it creates, once
// the table exists. ALTER TABLE installs it at start-up; without one such a
// reference is refused as not supported.
using TqvSqlAddConstraintFactory = TqvSqlRootNode* (*)(TqvSqlNode* aParent, std::u16string_view aDatabase,
                                                       std::u16string_view aTable,
                                                       TqvSqlOwned<TqvSqlTableConstraint> aConstraint);
TqvSqlAddConstraintFactory SetSqlAddConstraintFactory(TqvSqlAddConstraintFactory aFactory);
TqvSqlAddConstraintFactory GetSqlAddConstraintFactory();

class TqvSqlCREATETABLE : public TqvSqlCREATE {
  QV_SQL_NODE(TqvSqlCREATETABLE)

 public:
  explicit TqvSqlCREATETABLE(TqvSqlNode* aParent);
  ~TqvSqlCREATETABLE() override;

  // --- Names and options. ---
  std::u16string GetTableName() const { return fTableName.Text(); }
  void SetTableName(TqvSqlName aName) { fTableName = aName; }
  std::u16string GetDatabaseName() const { return fDatabaseName.Text(); }
  void SetDatabaseName(TqvSqlName aName) { fDatabaseName = aName; }
  std::u16string GetDescription() const { return fDescription.Text(); }
  void SetDescription(TqvSqlName aText) { fDescription = aText; }
  // In KB: 4, 8, 16, 32 or 64 (others are refused when the statement runs).
  int32_t GetBlockSize() const noexcept { return fBlockSize; }
  void SetBlockSize(int32_t aValue) noexcept { fBlockSize = aValue; }
  int32_t GetInitialSize() const noexcept { return fInitialSize; }
  void SetInitialSize(int32_t aValue) noexcept { fInitialSize = aValue; }
  int32_t GetGrowSize() const noexcept { return fGrowSize; }
  void SetGrowSize(int32_t aValue) noexcept { fGrowSize = aValue; }
  std::u16string GetStorageEngine() const { return fStorageEngine.Text(); }
  void SetStorageEngine(TqvSqlName aName) { fStorageEngine = aName; }
  std::u16string GetEncryptionEngine() const { return fEncryptionEngine.Text(); }
  void SetEncryptionEngine(TqvSqlName aName) { fEncryptionEngine = aName; }
  std::u16string GetPassword() const { return fPassword.Text(); }
  void SetPassword(TqvSqlName aText) { fPassword = aText; }

  // The default code page: DEFAULT CODEPAGE n, else looked up from the
  // default character-set name the first time ("Invalid character
  // set:%s"); 0 for none.
  int32_t GetDefaultCodePage();
  void SetDefaultCodePage(int32_t aValue) noexcept;
  std::u16string GetDefaultCharacterSet() const { return fDefaultCharacterSet.Text(); }
  void SetDefaultCharacterSet(TqvSqlName aName);
  // The default locale: DEFAULT LOCALE n, else looked up from the default
  // collation name the first time ("Invalid collation name:%s %s" with the
  // token's position, or "Invalid collation name:%s"); 0 for none.
  int32_t GetDefaultLocale();
  void SetDefaultLocale(int32_t aValue) noexcept;
  std::u16string GetDefaultCollation() const { return fDefaultCollation.Text(); }
  void SetDefaultCollation(TqvSqlName aName);
  TqvSqlCompareFlags* GetCompareFlags() const noexcept { return fCompareFlags.get(); }
  void SetCompareFlags(TqvSqlOwned<TqvSqlCompareFlags> aFlags);

  // --- Definition form. ---
  // Append (taken over; made under this node).
  void AddElement(TqvSqlTableElement* aElement);
  void AddConstraint(TqvSqlTableConstraint* aConstraint);
  // A LIKE clause standing after the columns declared so far.
  void AddLikeClause(const TqvSqlToken* aDatabase, const TqvSqlToken* aTable);
  int32_t GetElementCount() const noexcept { return static_cast<int32_t>(fElements.size()); }
  TqvSqlTableElement* GetElement(int32_t aIndex) const;
  int32_t GetConstraintCount() const noexcept { return static_cast<int32_t>(fConstraints.size()); }
  TqvSqlTableConstraint* GetConstraint(int32_t aIndex) const;
  int32_t GetLikeClauseCount() const noexcept { return static_cast<int32_t>(fLikeClauses.size()); }
  TqvSqlCloneName* GetLikeClause(int32_t aIndex) const;

  // --- AS form. ---
  // The query (a node answering IqvSqlSelect) and the column-name list of
  // TqvSqlInsertItem, both made under this node and taken over.
  TqvSqlNode* GetQuery() const noexcept { return fQuery.get(); }
  void SetQuery(TqvSqlNodePtr aQuery);
  TqvSqlNodeList* GetColumnNames() const noexcept { return fColumnNames.get(); }
  void SetColumnNames(TqvSqlOwned<TqvSqlNodeList> aNames);
  bool GetWithNoData() const noexcept { return fWithNoData; }
  void SetWithNoData(bool aValue) noexcept { fWithNoData = aValue; }

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  // The node, then the AS query's own walk.
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

  // Binds the AS query once; only "Ambiguous" errors are raised here.
  void Bind(bool aPrepareOnly, TqvSqlContext& aContext) override;
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  bool ReferencesTable(std::u16string_view) override { return false; }
  bool ReferencesColumn(std::u16string_view, std::u16string_view) override { return false; }
  bool Simplify() override { return false; }
  void Unbind() override;

 private:
  void ExecuteAsQuery(TqvSqlContext& aContext, TqvSqlDatabaseProxy& aDatabase);
  void ExecuteDefinition(TqvSqlContext& aContext, TqvSqlExecResult& aResult, TqvSqlDatabaseProxy& aDatabase);
  // Inserts the columns of the LIKE clause's table into aDefs at the
  // clause's position, keeping the opened table in aTables.
  void ImportLikeTable(TqvSqlDatabaseProxy& aDatabase, const TqvSqlCloneName& aClause, TqvSqlFieldDefList& aDefs,
                       int32_t& aAutoIncCount, int32_t& aRecRevCount,
                       std::vector<std::unique_ptr<TqvSqlTableProxy>>& aTables);
  void ClearLists() noexcept;

  int32_t fDefaultLocale = 0;
  bool fDefaultLocaleKnown = false;
  int32_t fDefaultCodePage = 0;
  bool fDefaultCodePageKnown = false;
  TqvSqlName fDefaultCollation;
  TqvSqlName fDefaultCharacterSet;
  TqvSqlOwned<TqvSqlCompareFlags> fCompareFlags;
  TqvSqlName fTableName;
  TqvSqlName fDatabaseName;
  int32_t fBlockSize = 4;
  bool fWithNoData = false;
  int32_t fInitialSize = 4;
  int32_t fGrowSize = 1;
  TqvSqlName fDescription;
  std::vector<TqvSqlOwned<TqvSqlTableElement>> fElements;
  std::vector<TqvSqlOwned<TqvSqlTableConstraint>> fConstraints;
  std::vector<TqvSqlOwned<TqvSqlCloneName>> fLikeClauses;
  TqvSqlName fEncryptionEngine;
  TqvSqlName fPassword;
  TqvSqlName fStorageEngine;
  TqvSqlOwned<TqvSqlNodeList> fColumnNames;
  TqvSqlNodePtr fQuery;
  bool fBound = false;
};

// Registers the node classes of CREATE TABLE and its parts with the node
// stream.
void qvsqlDataDefInitialize();

}  // namespace quill
