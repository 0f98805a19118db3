// The database proxy: SQL's handle on one open server database. Statement
// trees reach stored data only through it and the table proxies it hands
// out: it opens base, system and session temporary ("#") tables by name,
// creates and drops tables, makes the unnamed temporary result tables of the
// query engine, runs transactions on the database's transaction context,
// keeps the session's table passwords, opens a second database for a
// qualified table name, and owns the stored-routine dictionary
// (qvsqlPSMDictionary.h) and a dictionary cache for the system tables.
//
// There is one proxy per server database, kept by a
// TqvSqlDatabaseProxyExtender attached to it (GetSqlDatabaseProxy); when the
// database goes (event 1) the extender closes the proxy and frees it.
//
// The proxy has no lock: it is reached only from statement execution, which
// holds the session lock of the database's session, so it calls the server
// objects' inner operations directly.
//
// Failures: a server code raises EqvSqlDatabaseProxyException; texts raise
// EqvInternalSQLException or EqvSqlProxyException as each operation says;
// DropTableNoRaise and StartTransaction answer the code. A table counts as
// missing only when the server answers "not found" (8712, 10024): any other
// failure while asking for or opening a table raises, so a damaged or
// locked table is never taken for an absent one.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/server/qvsdServerEngineObjects.h"
#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/ddl/qvsqlProxiesFieldDefs.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "platform/SysUtils.h"

namespace quill {

class TqvDataDictionary;
class TqvServerDatabase;
class TqvServerDataDict;
class TqvServerRootTable;
class TqvServerTableCursor;
class TqvSqlDatabaseProxy;
class TqvSqlForeignKeyConstraint;
class TqvSqlPSMDictionary;
struct TqvTableImages;

// True when aName starts with exactly one "#" and, upper-cased, is one of
// the 24 system table names.
bool IsSystemTableName(std::u16string_view aName);
// The 24 system table names in catalogue order.
const std::vector<std::u16string>& SqlSystemTableNames();
// When aName1 holds a ":", its part before the first ":" against aName2;
// otherwise, when aName2 holds one, aName1 against aName2's part before its
// ":"; false when neither does. Letter case is ignored.
bool SameTableName(std::u16string_view aName1, std::u16string_view aName2);

// A statement's result table kept for the statement's next run
// (TqvSqlDatabaseProxy::CreateTempTable with it, then KeepTempTable): a
// cursor of its own holds the table while the caller reads it through the
// cursor it was handed, and the next run takes the table over once that
// cursor is gone, instead of making a new one. The taken-over table is
// first brought back to the blocks it had when it was made, so that it is
// what a new table would be.
struct TqvSqlKeptTempTable {
  TqvSqlKeptTempTable() = default;
  ~TqvSqlKeptTempTable();
  TqvSqlKeptTempTable(const TqvSqlKeptTempTable&) = delete;
  TqvSqlKeptTempTable& operator=(const TqvSqlKeptTempTable&) = delete;
  // The cursor that holds the table; none while nothing is kept.
  std::unique_ptr<TqvServerTableCursor, platform::TFreeObject> Cursor;
  // The table CreateTempTable answered last, with its dictionary's key.
  TqvServerRootTable* Table = nullptr;
  std::u16string Key;
  // The dictionary stream of the kept table when it was kept: a table
  // whose dictionary changed since is not taken over.
  std::vector<uint8_t> Dictionary;
  // The blocks of Table as CreateTempTable made it; none when the table
  // keeps them itself for reuse (TqvServerRootTable::GetMadeImages), or
  // when they could not be saved (the table is then not kept).
  std::unique_ptr<TqvTableImages> Created;
};

// The system tables' classes are installed by their unit: a factory that
// makes the table of catalogue number aNumber for the proxy (nullptr
// unknown). Without one no system table opens.
using TqvSqlSystemTableFactory = std::unique_ptr<TqvSqlTableProxy> (*)(int32_t aNumber, TqvSqlNode* aOwner,
                                                                      TqvSqlDatabaseProxy* aDatabase);
// Installs aFactory and answers the one installed before.
TqvSqlSystemTableFactory SetSqlSystemTableFactory(TqvSqlSystemTableFactory aFactory);

// The parameters of CreateTable in the order its callers supply them.
struct TqvSqlCreateTableParams {
  std::u16string TableName;
  // The five comparison options of the table's locale.
  bool UseStringSort = false;
  bool IgnoreKanaType = false;
  bool IgnoreWidth = false;
  bool IgnoreNonSpace = false;
  bool IgnoreSymbols = false;
  // Passed to the server's table creation; 3 makes a session temporary
  // table.
  uint8_t TableKind = 0;
  std::vector<std::u16string> ConstraintNames;
  // Each "name@expression"; an empty name is generated.
  std::vector<std::u16string> CheckConstraints;
  std::u16string Password;
  int32_t StorageCodePage = 0;
  int32_t LocaleId = 0;
  std::u16string EncryptionEngine;
  // "Variable" selects the heap record descriptor; anything else the fixed
  // records.
  std::u16string RecordEngine;
  std::u16string Description;
  int32_t GrowSize = 1;
  int32_t InitialSize = 4;
  int32_t BlockSize = 4096;
  // Repeated groups: kind (0 unique, 1 duplicates, 2 unique with repeated
  // NULL keys), isPrimary, constraint-name index, then (field number,
  // descending) pairs ended by -1.
  std::vector<int32_t> KeyConstraints;
  const TqvSqlFieldDefList* FieldDefs = nullptr;
  // The table's FOREIGN KEY constraints (not owned), each resolved already
  // (its IndexName names the master's key).
  std::vector<const TqvSqlForeignKeyConstraint*> ForeignKeys;
};

// A database named in a qualified table name: its proxy (owned) under the
// name as written.
class TqvSqlSecondaryDatabase : public TqvObject {
  QV_CLASS(TqvSqlSecondaryDatabase)
 public:
  TqvSqlSecondaryDatabase(std::u16string_view aName, std::unique_ptr<TqvSqlDatabaseProxy> aProxy);
  ~TqvSqlSecondaryDatabase() override;
  const std::u16string& GetName() const noexcept { return fName; }
  TqvSqlDatabaseProxy* GetProxy() const noexcept { return fProxy.get(); }

 private:
  std::u16string fName;
  std::unique_ptr<TqvSqlDatabaseProxy> fProxy;
};

// Data dictionaries of the database's tables loaded once while the system
// tables read them.
class TqvSqlDictionaryCache : public TqvObject {
  QV_CLASS(TqvSqlDictionaryCache)
 public:
  explicit TqvSqlDictionaryCache(TqvServerDatabase* aDatabase);
  ~TqvSqlDictionaryCache() override;
  // nullptr (and nothing cached) when the table's dictionary cannot be read.
  TqvDataDictionary* GetDictionary(std::u16string_view aTableName);

 private:
  struct TLess {
    bool operator()(const std::u16string& a, const std::u16string& b) const
    {
      return platform::CompareText(a, b) < 0;
    }
  };
  TqvServerDatabase* fDatabase;
  std::map<std::u16string, TqvDataDictionary*, TLess> fDictionaries;
};

class TqvSqlDatabaseProxy : public TqvObject, public IqvSqlDatabaseProxy, public IqvSqlProxyDatabase {
  QV_CLASS(TqvSqlDatabaseProxy)
 public:
  // A snapshot transaction on the database makes the dictionary mode 3
  // (disabled). Creates the routine dictionary, which opens or creates its
  // tables.
  TqvSqlDatabaseProxy(TqvServerDatabase* aDatabase, int32_t aDictionaryMode, int32_t aLocaleId);
  ~TqvSqlDatabaseProxy() override;

  // Runs once: ends the dictionary cache, frees the routine dictionary and
  // the secondary databases, forgets the session temporary tables, and
  // frees the server database when the proxy owns it. The cursors of its
  // tables are the database's from then on: they go with it.
  void Close();
  // Frees the secondary databases and the session temporary tables and
  // clears the explicit-transaction flag.
  void Reset();
  // Every SQL statement that runs against the proxy counts itself in once
  // (AttachStatement) and out when it is freed (DetachStatement). The
  // proxy is shared by all statements of its server database, so one
  // statement's end resets nothing: only when the last statement has gone
  // and no explicit transaction is open are the secondary databases and
  // the session temporary tables freed. An open explicit transaction
  // outlives the statement that started it; a later statement commits or
  // rolls it back.
  void AttachStatement() noexcept { ++fStatementCount; }
  void DetachStatement() noexcept;

  TqvServerDatabase* GetServerDatabase() const noexcept { return fDatabase; }
  int32_t GetDictionaryMode() const noexcept { return fDictionaryMode; }
  int32_t GetLocaleId() const noexcept { return fLocaleId; }
  TqvSqlPSMDictionary* GetRoutineDictionary() const noexcept { return fRoutineDictionary.get(); }
  void SetOwnsDatabase(bool aValue) noexcept { fOwnsDatabase = aValue; }

  // ---- Opening tables
  // accessMode 0: open mode 0, share 1; 1: open mode 2, share 1; other:
  // open mode 2, share 0. nullptr for a missing table, and, without
  // aRaiseIfFails, for a refused share; other failures raise.
  std::unique_ptr<TqvSqlTableProxy> OpenTable(TqvSqlNode* aOwner, std::u16string_view aDatabaseName,
                                              std::u16string_view aPassword, bool aRaiseIfFails, int32_t aAccessMode,
                                              std::u16string_view aAlias, std::u16string_view aTableName);
  std::unique_ptr<TqvSqlTableProxy> OpenSystemTable(TqvSqlNode* aOwner, std::u16string_view aName);
  // A proxy on a clone of the session temporary table's primary cursor;
  // nullptr when there is no such table.
  std::unique_ptr<TqvSqlTableProxy> OpenTempTable(TqvSqlNode* aOwner, std::u16string_view aName);
  bool TableExists(std::u16string_view aName, std::u16string_view aPassword);
  TqvSqlDatabaseProxy* GetSqlDatabaseProxy(std::u16string_view aDatabaseName);

  // ---- Creating and dropping tables
  void CreateTable(const TqvSqlCreateTableParams& aParams);
  void DropTable(std::u16string_view aName);
  TqvErrorCode DropTableNoRaise(std::u16string_view aName);
  // Keeps aCursor (taken over) as the session temporary table aName,
  // dropping one of that name first.
  void AddTempTable(std::u16string_view aName, TqvServerTableCursor* aCursor);
  bool HasTempTable(std::u16string_view aName) const;

  // ---- Temporary result tables (owned by the caller); aDescription
  // becomes the table's description text. With aKept, the table aKept
  // holds is taken over when it was made from the same definitions,
  // nothing but aKept's cursor is on it any more, its dictionary is
  // unchanged and no transaction is open: it is brought back to the blocks
  // it had when it was made (TqvServerTableCursor::RestoreTableImages), so
  // that it holds nothing and takes its records in the order added, as a
  // new one does; only a table of the one record a new table takes first
  // keeps it (TqvSqlTableProxy::HasOldRecordPending: the caller's first
  // fill or DeletePendingRecord deletes it). aKept then names the table
  // answered for KeepTempTable; for a new table it keeps the table's blocks
  // as made. With aSortKey the table is made with the index aSortIndexName
  // of the key fields aSortKey adds (duplicates allowed) in its
  // dictionary, beside the sequential one, where the key fits in its
  // blocks: a sort index the table would get before its first row, without
  // a second dictionary write (TqvSqlTableProxy::SetSortIndex finds it).
  // aSortSignature holds everything aSortKey makes the key from beside
  // aFieldDefs: with the name it joins the definitions' key. A caller that
  // deals with an old record as with aKept (aTakesOldRecord, or one that
  // passes aKept) may get a table of the folder's that holds the one
  // record a new table takes first, pending as a kept table's.
  std::unique_ptr<TqvSqlTableProxy> CreateTempTable(TqvSqlNode* aOwner, const TqvSqlFieldDefList& aFieldDefs,
                                                    std::u16string_view aDescription = {},
                                                    TqvSqlKeptTempTable* aKept = nullptr,
                                                    std::u16string_view aSortIndexName = {},
                                                    const TqvSqlTableProxy::TqvSqlSortKeyFiller* aSortKey = nullptr,
                                                    std::u16string_view aSortSignature = {},
                                                    bool aTakesOldRecord = false);
  // Keeps the table of aResult for aKept's next CreateTempTable when it is
  // the table that call answered, whose blocks as made aKept holds, with no
  // BLOB column and at most 256 blocks, and no transaction is open;
  // otherwise lets go of whatever aKept held.
  void KeepTempTable(TqvSqlTableProxy& aResult, TqvSqlKeptTempTable& aKept);
  std::unique_ptr<TqvSqlTableProxy> CreateIndexedTempTable(TqvSqlNode* aOwner, const TqvSqlFieldDefList& aFieldDefs,
                                                           const std::vector<int32_t>& aKeyFieldNumbers,
                                                           std::u16string_view aIndexName,
                                                           std::u16string_view aDescription = {}) override;

  // ---- Transactions
  // 10763 inside a snapshot transaction unless every proxy is a temporary
  // table; a failure raises unless aNoRaise.
  TqvErrorCode StartTransactionWith(const std::vector<TqvSqlTableProxy*>& aProxies, bool aNoRaise, bool aFlag);

  // ---- Foreign keys
  // The master index a foreign key refers to: with aMasterColumns given,
  // the first unique, unfiltered index over exactly those columns whose
  // types fit the detail columns' aDetailTypes; without, the primary key
  // (filling aMasterColumns with its columns). aDetailProxy stands for the
  // master when both name the same table (it must be given then).
  std::u16string ResolveForeignKey(std::u16string_view aMasterTable, std::u16string_view aDetailTable,
                                   const std::vector<std::u16string>& aDetailColumns,
                                   const std::vector<TqvFieldType>& aDetailTypes, std::u16string_view aConstraint,
                                   TqvSqlTableProxy* aDetailProxy, std::vector<std::u16string>& aMasterColumns);

  // ---- Finding dependent tables (tables named with "$SQL$" and the
  // table itself are skipped)
  bool FindTableReferencing(std::u16string_view aTableName, std::u16string& aReferencingTable);
  bool FindTableCheckingColumn(std::u16string_view aTableName, std::u16string_view aColumnName,
                               std::u16string& aReferencingTable);

  // ---- Dictionary cache (nested levels)
  void BeginDictionaryCache();
  TqvDataDictionary* GetCachedDictionary(std::u16string_view aTableName);
  void EndDictionaryCache();

  // ---- IqvSqlDatabaseProxy
  IqvSqlDatabaseProxy* GetDatabaseProxy(std::u16string_view aDatabaseName) override
  {
    return GetSqlDatabaseProxy(aDatabaseName);
  }
  std::u16string GetUserName() const override;
  IqvSqlPSMDictionary* GetPSMDictionary() override;
  // aWritable with open mode 2 is exclusive, otherwise shared; read-only
  // otherwise. Failures other than a missing table raise.
  std::unique_ptr<IqvSqlTableProxy> OpenTable(TqvSqlNode* aOwner, std::u16string_view aDatabaseName, bool aWritable,
                                              int32_t aOpenMode, std::u16string_view aTableName) override;
  std::unique_ptr<IqvSqlTableProxy> WrapCursor(TqvSqlNode* aOwner, std::u16string_view aAlias,
                                               std::u16string_view aName, TqvAbstractCursor* aCursor) override;
  bool TableExists(std::u16string_view aTableName) override { return TableExists(aTableName, u""); }
  void CloseTempTables() override;
  TqvErrorCode StartTransaction(bool aFirstFlag, bool aSecondFlag) override;
  TqvErrorCode StartTransactionWith(std::span<IqvSqlTableProxy* const> aTables, bool aFlag,
                                    bool aReturnCode) override;
  void Commit() override;
  void Rollback() override;
  // True while an explicit transaction started through the proxy is still
  // the server's open transaction of the session; one that the server
  // ended otherwise (a rollback by the session, a closed connection) no
  // longer counts.
  bool InTransaction() const override;
  void SetInTransaction(bool aValue) override { fInTransaction = aValue; }
  void AddPasswords(const std::vector<std::u16string>& aPasswords) override;
  void RemovePasswords(const std::vector<std::u16string>& aPasswords) override;
  void ClearPasswords() override;
  void GetLastAutoIncValue(platform::Variant& aValue) override;
  TqvErrorCode GetSessionOption(std::u16string_view aName, std::u16string& aValue) override;

  // ---- IqvSqlProxyDatabase
  bool IsClosed() const override { return fClosed; }
  const platform::TFormatSettings& GetFormatSettings() const override;
  void SetLastAutoIncValue(int64_t aValue) override { fLastAutoIncValue = static_cast<uint32_t>(aValue); }
  void ForgetTempTableCursor(TqvAbstractCursor* aCursor) override;
  void AddForeignKey(std::u16string_view aMasterTable, std::u16string_view aDetailTable,
                     TqvSqlTableProxy* aDetailProxy, int32_t aDeleteAction, int32_t aModifyAction,
                     bool aMasterColumnsGiven, const std::vector<std::u16string>& aMasterColumns,
                     std::u16string_view aDetailIndexName) override;
  // "Invalid token: error at line %d pos %d" or "Syntax error at line %d
  // pos %d: %s expected", positions counted in the text with its prefix.
  // The texts stay with the proxy (the tokens point into them), each
  // distinct expression once.
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> ParseSqlExpression(std::u16string_view aExpression,
                                                                         std::unique_ptr<TTokenList>& aTokens) override;

 private:
  struct TLess {
    bool operator()(const std::u16string& a, const std::u16string& b) const
    {
      return platform::CompareText(a, b) < 0;
    }
  };
  // The cursor of the session temporary table, nullptr when absent.
  TqvServerTableCursor* FindTempTable(std::u16string_view aName) const;
  void FreeTempTables() noexcept;
  void FreeSecondaryDatabases() noexcept;
  bool InSnapshotTransaction() const;
  // The dictionary of CreateTable's steps 2 to 7.
  TqvItemPtr<TqvDataDictionary> BuildDictionary(const TqvSqlCreateTableParams& aParams);
  std::unique_ptr<TqvSqlTableProxy> TempTableProxy(TqvSqlNode* aOwner, TqvItemPtr<TqvServerDataDict> aDictionary);
  // The table aKept holds, emptied, when CreateTempTable may take it over
  // for aKey; nullptr otherwise.
  std::unique_ptr<TqvSqlTableProxy> TakeKeptTempTable(TqvSqlNode* aOwner, const std::u16string& aKey,
                                                      TqvSqlKeptTempTable& aKept);
  // True while a transaction of the session is open.
  bool AnyTransactionOpen() const;
  // The first table but aTableName (and the routine tables) that answers
  // true: aTest asks a proxy (local temporary tables), aCursorTest a bare
  // cursor.
  template <class F, class G>
  bool FindTable(std::u16string_view aTableName, F&& aTest, G&& aCursorTest, std::u16string& aFound);

  TqvServerDatabase* fDatabase;
  bool fClosed = false;
  bool fOwnsDatabase = false;
  int32_t fDictionaryMode;
  int32_t fLocaleId;
  // Filled on the first GetFormatSettings.
  mutable std::once_flag fFormatSettingsOnce;
  mutable platform::TFormatSettings fFormatSettings;
  std::map<std::u16string, TqvServerTableCursor*, TLess> fTempTables;
  uint32_t fLastAutoIncValue = 0;
  bool fInTransaction = false;
  int32_t fStatementCount = 0;
  std::vector<std::unique_ptr<TqvSqlSecondaryDatabase>> fSecondaryDatabases;
  std::unique_ptr<TqvSqlPSMDictionary> fRoutineDictionary;
  std::unique_ptr<TqvSqlDictionaryCache> fDictionaryCache;
  int32_t fDictionaryCacheCount = 0;
  std::set<std::u16string> fParsedTexts;
  // The dictionary streams of the latest result tables, by what their
  // dictionaries were built from (CreateTempTable): a query run again
  // builds the same dictionary, whose stream and validation are then not
  // worked out anew. Most recent first.
  struct TTempTableForm {
    std::u16string Key;
    int32_t CurrentID = 0;
    std::vector<uint8_t> Bytes;
  };
  std::vector<TTempTableForm> fTempTableForms;
};

// Keeps the proxy of the server database it is attached to; closes it when
// the database is being destroyed and frees it with itself.
class TqvSqlDatabaseProxyExtender : public TqvBaseEngineExtender {
  QV_CLASS(TqvSqlDatabaseProxyExtender)
 public:
  TqvSqlDatabaseProxyExtender(TqvServerDatabase* aDatabase, int32_t aDictionaryMode, int32_t aLocaleId);
  ~TqvSqlDatabaseProxyExtender() override;
  // Event 1 closes the proxy; 0 for every event.
  TqvErrorCode Notify(uint8_t aEvent, bool aBefore, TqvNotifyArgs aArgs) override;
  TqvSqlDatabaseProxy* GetProxy() const noexcept { return fProxy.get(); }

 private:
  std::unique_ptr<TqvSqlDatabaseProxy> fProxy;
};

// The stored-routine dictionary every new database proxy gets with its
// mode. The dictionary's unit installs the maker at start-up, so that the
// proxies, which routines and their dictionary read and write through,
// never need that unit.
using TqvSqlRoutineDictionaryMaker = std::unique_ptr<TqvSqlPSMDictionary> (*)(TqvSqlDatabaseProxy* aDatabase,
                                                                               int32_t aMode);
void RegisterSqlRoutineDictionaryMaker(TqvSqlRoutineDictionaryMaker aMaker);

// The proxy of aDatabase, made with the extender on first use (locale and
// mode count only then).
TqvSqlDatabaseProxy* GetSqlDatabaseProxy(TqvServerDatabase* aDatabase, int32_t aLocaleId, int32_t aDictionaryMode);
// The same for the database of a server cursor.
TqvSqlDatabaseProxy* GetSqlDatabaseProxyOfCursor(TqvAbstractCursor* aCursor, int32_t aLocaleId,
                                                 int32_t aDictionaryMode);

}  // namespace quill
