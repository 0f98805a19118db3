// Test fakes of the storage side of SQL: tables as rows of variants, the
// table and field proxies over them, the database proxy (options through
// an executing statement, a nested transaction stack whose levels are
// snapshots of every table, the session's passwords, session temporary
// tables, failure injection, a call log) and the stored-routine dictionary.
//
// Table proxies read rows in the order of their active index (natural
// order: insertion order) within the key range; unique indices refuse a
// second equal key with 9729 (keys holding a NULL may repeat). Field
// proxies give the current value's bytes in the engine's record layout
// (integer, Boolean and string types) through GetDataPtr, and count the
// values read through GetValue in their table (ValueReads).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/statements/qvsqlFunctionOrganizer.h"
#include "platform/Streams.h"
#include "tests/engine/sql/fakes/SqlFakeServer.h"

namespace quill::sqltest {

struct TFakeColumn {
  std::u16string Name;
  TqvFieldType Type = qvtInt32;
  bool Hidden = false;
  std::optional<platform::Variant> Default;
  int32_t Units = 0;
  int32_t Decimals = 0;
  const TqvLocaleDescriptor* Locale = nullptr;
};

struct TFakeIndex {
  std::u16string Name;
  std::vector<int32_t> Columns;
  bool Unique = false;
  // Per column: ordered from high to low (none given: all ascending).
  std::vector<bool> Descending;
  bool IsDescending(size_t aSegment) const { return aSegment < Descending.size() && Descending[aSegment]; }
};

struct TFakeRow {
  TqvSqlRefNr RefNr = 0;
  std::vector<platform::Variant> Values;
};

struct TFakeTable {
  std::u16string Name;
  std::vector<TFakeColumn> Columns;
  std::vector<TFakeIndex> Indices;
  std::vector<TFakeRow> Rows;
  TqvSqlRefNr NextRefNr = 1;
  bool Temporary = false;
  bool System = false;
  // Values read through the field proxies' GetValue.
  int64_t ValueReads = 0;
  // Share modes: an exclusive open (mode 2) is refused while a proxy of the
  // table is open or another session holds it; nothing opens while an
  // exclusive proxy is open.
  bool HeldByOtherSession = false;
  int32_t OpenProxies = 0;
  bool OpenExclusive = false;

  TFakeTable& Column(std::u16string aName, TqvFieldType aType, std::optional<platform::Variant> aDefault = {});
  TFakeTable& Index(std::u16string aName, std::vector<int32_t> aColumns, bool aUnique,
                    std::vector<bool> aDescending = {});
  TFakeTable& Row(std::vector<platform::Variant> aValues);
  int32_t ColumnIndex(std::u16string_view aName) const;
  // The values of a column, in row order (NULL as the text "<null>").
  std::vector<std::u16string> ColumnTexts(int32_t aColumn) const;
};

// NULL sorts first; numbers by value; strings by code units; else by text.
int CompareFakeValues(const platform::Variant& a, const platform::Variant& b);

class TFakeDatabase;
class TFakeTableProxy;

class TFakeFieldProxy : public IqvSqlFieldProxy {
 public:
  TFakeFieldProxy(TFakeTableProxy& aTable, int32_t aIndex) : fTable(aTable), fIndex(aIndex) {}

  std::u16string GetName() const override;
  TqvFieldType GetDataType() const override;
  int32_t GetUnits() const override;
  int32_t GetDecimals() const override;
  const TqvLocaleDescriptor* GetLocale() const override;
  int32_t GetCodePage() const override { return 2048; }
  bool IsHidden() const override;
  IqvSqlTableProxy* GetTableProxy() const override;
  // The current value in the record layout of the column's type (zeroes
  // for NULL and for types without one).
  uint8_t* GetDataPtr() override;
  bool IsNull() const override;
  void GetValue(platform::Variant& aValue) const override;
  void SetValue(const platform::Variant& aValue, uint32_t aFlags = 0) override;
  void SetNull() override;
  bool ApplyDefault() override;

 private:
  TFakeTableProxy& fTable;
  int32_t fIndex;
  std::vector<uint8_t> fBytes;
};

class TFakeTableProxy : public IqvSqlTableProxy {
 public:
  TFakeTableProxy(TFakeDatabase& aDatabase, TFakeTable& aTable, std::u16string aAlias, bool aWritable);
  ~TFakeTableProxy() override;

  std::u16string GetTableName() const override { return fTable.Name; }
  std::u16string GetAlias() const override { return fAlias.empty() ? fTable.Name : fAlias; }
  bool IsTemporary() const override { return fTable.Temporary; }
  bool IsSystemTable() const override { return fTable.System; }
  bool IsStrictAssignment() override;

  int32_t GetFieldCount() const override { return static_cast<int32_t>(fFields.size()); }
  IqvSqlFieldProxy* GetField(int32_t aIndex) const override;
  IqvSqlFieldProxy* GetFieldUnchecked(int32_t aIndex) const override { return fFields[aIndex].get(); }
  IqvSqlFieldProxy* FieldByName(std::u16string_view aName) const override;
  IqvSqlFieldProxy* FirstVisibleField() const override;

  // A temporary table "#sorted<n>" holding the rows ordered by every
  // column in turn (NULL first), opened on its first row.
  std::unique_ptr<IqvSqlTableProxy> CreateSortTable(TqvSqlNode* aOwner) override;
  bool First() override;
  bool Last() override;
  bool Next() override;
  bool Prior() override;
  bool IsEof() const override { return fEof; }
  void FindMatching(TqvSqlContext& aContext, bool aBackwards, const std::function<bool()>& aRow) override;

  void InitRecord() override;
  void ClearRecord() override;
  void ApplyDefaults() override;
  TqvErrorCode InsertRecord() override;
  TqvErrorCode InsertRecordNoRaise() override { return InsertRecord(); }
  bool CanInsertInOpenLevel() override { return false; }
  TqvErrorCode InsertRecordInOpenLevel() override { return InsertRecord(); }
  TqvErrorCode PostRecord() override;
  TqvErrorCode DeleteRecord() override;
  TqvErrorCode GetRecordByID(int32_t aLockKind, TqvSqlRefNr aRefNr) override;
  TqvSqlRefNr GetRefNr() const override { return fCurrentRefNr; }

  int32_t GetIndexCount() const override { return static_cast<int32_t>(fTable.Indices.size()); }
  std::u16string GetIndexName(int32_t aIndex) const override;
  bool HasIndex(std::u16string_view aName) const override;
  void SetActiveIndex(std::u16string_view aName) override;
  bool GetIndexInfo(std::u16string_view aName, int32_t& aDuplicatesMode, std::u16string& aDescription,
                    std::vector<TqvSqlIndexSegmentInfo>& aSegments, bool& aFiltered) const override;
  void SetRange(const std::vector<platform::Variant>& aLow, const std::vector<platform::Variant>& aHigh,
                int32_t aLowFieldCount, int32_t aHighFieldCount, bool aLowInclusive, bool aHighInclusive,
                int32_t aPartialLength) override;
  void CancelRange() override;
  void SetCursorEvent(std::function<void()> aHandler, TqvSqlNode* aStatement) override
  {
    std::lock_guard<std::recursive_mutex> guard(fEventMutex);
    fCursorEvent = std::move(aHandler);
    fCursorEventStatement = aStatement;
  }
  TqvSqlNode* GetCursorEventStatement() const override
  {
    std::lock_guard<std::recursive_mutex> guard(fEventMutex);
    return fCursorEventStatement;
  }
  void AddFreeNotification(const void* aKey, std::function<void()> aHandler) override
  {
    fFreeNotifications.emplace_back(aKey, std::move(aHandler));
  }
  void RemoveFreeNotification(const void* aKey) override;
  // Calls the cursor-event handler as a change of the table would (from
  // any thread; the handler's registration is guarded). As the real
  // proxy, it runs a copy of the handler, which may free this proxy.
  void FireCursorEvent()
  {
    std::function<void()> handler;
    {
      std::lock_guard<std::recursive_mutex> guard(fEventMutex);
      handler = fCursorEvent;
    }
    if (handler)
      handler();
  }

  // The current record buffer.
  std::vector<platform::Variant>& Buffer() noexcept { return fBuffer; }
  bool Writable() const noexcept { return fWritable; }
  // The active index's name; empty for natural order.
  std::u16string ActiveIndexName() const { return fActiveIndex < 0 ? std::u16string() : fTable.Indices[fActiveIndex].Name; }
  TFakeTable& Table() noexcept { return fTable; }
  const TFakeTable& Table() const noexcept { return fTable; }

 private:
  std::vector<size_t> View() const;
  bool InRange(const TFakeRow& aRow) const;
  bool MoveTo(int64_t aPosition);
  int32_t FindIndex(std::u16string_view aName) const;
  TqvErrorCode CheckUnique(const std::vector<platform::Variant>& aValues, TqvSqlRefNr aSelf) const;
  TFakeRow* CurrentRow();

  TFakeDatabase& fDatabase;
  TFakeTable& fTable;
  std::u16string fAlias;
  bool fWritable;
  std::vector<std::unique_ptr<TFakeFieldProxy>> fFields;
  std::vector<platform::Variant> fBuffer;
  int32_t fActiveIndex = -1;
  std::optional<std::vector<platform::Variant>> fLow, fHigh;
  bool fLowInclusive = true, fHighInclusive = true;
  int64_t fPosition = -1;
  bool fEof = false;
  TqvSqlRefNr fCurrentRefNr = 0;
  mutable std::recursive_mutex fEventMutex;
  std::function<void()> fCursorEvent;
  TqvSqlNode* fCursorEventStatement = nullptr;
  std::vector<std::pair<const void*, std::function<void()>>> fFreeNotifications;
  bool fExclusive = false;
  friend class TFakeDatabase;
};

class TFakePSMDictionary : public IqvSqlPSMDictionary {
 public:
  explicit TFakePSMDictionary(TFakeDatabase& aDatabase) : fDatabase(aDatabase) {}

  // A real lock, nesting per thread, so that threads may share the
  // dictionary as they share a database's. The hub is made before the lock
  // is taken, as the real dictionary makes it when it is created: a hub
  // made under the lock would take its list's mutex inside the
  // dictionary's, the reverse of a lookup's order.
  void Lock() override
  {
    Resolvers();
    fLock.lock();
    ++LockDepth;
  }
  void Unlock() override
  {
    --LockDepth;
    fLock.unlock();
  }
  bool RoutineExists(TRoutineKind aKind, std::u16string_view aName) override;
  platform::TStream* AddBegin(TRoutineKind aKind, std::u16string_view aName) override;
  void AddEnd(TRoutineKind aKind, std::u16string_view aName, std::u16string_view aTarget,
              std::u16string_view aDescription, std::u16string_view aSource) override;
  platform::TStream* GetBegin(TRoutineKind aKind, std::u16string_view aName) override;
  void GetEnd(TRoutineKind aKind, std::u16string_view aName) override;
  void Delete(TRoutineKind aKind, std::u16string_view aName) override;
  bool FindReferencing(TRoutineKind aKind, std::u16string_view aName, std::u16string& aReferrer,
                       std::u16string_view aSkip = {}) override;
  bool GetTriggerTarget(std::u16string_view aName, std::u16string& aTarget) override
  {
    const TRoutine* trigger = Find(TRoutineKind::Trigger, aName);
    if (trigger)
      aTarget = trigger->Target;
    return trigger != nullptr;
  }
  // The database's hub and resolvers, made on first use (once, whichever
  // thread comes first).
  TqvBaseResolverHub* GetResolverHub() override;
  TqvSqlDatabaseResolvers& Resolvers();

  struct TRoutine {
    std::u16string Name, Target, Description, Source;
    std::vector<uint8_t> Code;
  };
  const TRoutine* Find(TRoutineKind aKind, std::u16string_view aName) const;

  int32_t LockDepth = 0;

 private:
  using TKey = std::pair<TRoutineKind, std::u16string>;
  static TKey Key(TRoutineKind aKind, std::u16string_view aName);
  TFakeDatabase& fDatabase;
  std::map<TKey, TRoutine> fRoutines;
  std::unique_ptr<platform::TMemoryStream> fPending;
  std::unique_ptr<platform::TMemoryStream> fReading;
  std::unique_ptr<TqvSqlDatabaseResolvers> fResolvers;
  std::once_flag fResolversMade;
  std::recursive_mutex fLock;
};

class TFakeDatabase : public IqvSqlDatabaseProxy {
 public:
  explicit TFakeDatabase(TCallLog* aLog = nullptr);
  ~TFakeDatabase();

  // --- Test set-up. ---
  TFakeTable& AddTable(std::u16string aName);
  // A session temporary table (freed by CloseTempTables).
  TFakeTable& AddTempTable(std::u16string aName);
  TFakeTable* FindTable(std::u16string_view aName);
  // Session options are read from here when set.
  IqvSqlOptionOwner* SessionOptions = nullptr;
  // Nonzero: StartTransaction answers it / Commit raises
  // EqvSqlDatabaseProxyException with it (the transaction stays open).
  TqvErrorCode StartFailCode = 0;
  TqvErrorCode CommitFailCode = 0;
  // Passwords of the session, in order.
  std::vector<std::u16string> Passwords;
  // The flags of each StartTransaction.
  int32_t TransactionLevel() const noexcept { return static_cast<int32_t>(fTransactions.size()); }
  TFakePSMDictionary& Dictionary() noexcept { return fDictionary; }

  // --- IqvSqlDatabaseProxy ---
  IqvSqlDatabaseProxy* GetDatabaseProxy(std::u16string_view aDatabaseName) override { return this; }
  std::u16string GetUserName() const override { return u"tester"; }
  IqvSqlPSMDictionary* GetPSMDictionary() override { return &fDictionary; }
  std::unique_ptr<IqvSqlTableProxy> OpenTable(TqvSqlNode* aOwner, std::u16string_view aDatabaseName, bool aWritable,
                                              int32_t aOpenMode, std::u16string_view aTableName) override;
  // Logs "WrapCursor <name>" and answers a proxy over the table WrapTable
  // names, the stand-in of the cursor's result (nullptr while unset).
  std::unique_ptr<IqvSqlTableProxy> WrapCursor(TqvSqlNode* aOwner, std::u16string_view aAlias,
                                               std::u16string_view aName, TqvAbstractCursor* aCursor) override;
  std::u16string WrapTable;
  bool TableExists(std::u16string_view aTableName) override { return FindTable(aTableName) != nullptr; }
  void CloseTempTables() override;
  TqvErrorCode StartTransaction(bool aFirstFlag, bool aSecondFlag) override;
  TqvErrorCode StartTransactionWith(std::span<IqvSqlTableProxy* const> aTables, bool aFlag,
                                    bool aReturnCode) override;
  void Commit() override;
  void Rollback() override;
  bool InTransaction() const override { return fInTransaction; }
  void SetInTransaction(bool aValue) override;
  void AddPasswords(const std::vector<std::u16string>& aPasswords) override;
  void RemovePasswords(const std::vector<std::u16string>& aPasswords) override;
  void ClearPasswords() override;
  void GetLastAutoIncValue(platform::Variant& aValue) override { aValue = platform::Variant::Null(); }
  TqvErrorCode GetSessionOption(std::u16string_view aName, std::u16string& aValue) override;

  void Log(std::u16string aEntry);

 private:
  struct TSnapshot {
    std::map<std::u16string, std::pair<std::vector<TFakeRow>, TqvSqlRefNr>> Tables;
  };
  TCallLog* fLog;
  std::map<std::u16string, std::unique_ptr<TFakeTable>> fTables;  // upper-case names
  std::vector<TSnapshot> fTransactions;
  bool fInTransaction = false;
  TFakePSMDictionary fDictionary;
};

}  // namespace quill::sqltest
