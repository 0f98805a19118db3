// TqvSqlEngine: the component that gives a server engine its SQL. A
// TqvServerEngine names one in its SqlEngine property; a database asks it
// for a statement (CreateStatement) whenever a session allocates one. The
// component keeps the list of all statements it made (each links itself in
// at creation and out at destruction), holds the settings every
// statement's database proxy is made with (routine-dictionary mode and
// locale), and, with StmtLogging on, records every statement execution in
// a statement log table.
//
// Statement log: a table named StmtLogTableName ("QueryLog") in the folder
// StmtLogPathName, written through a private session of the engine (client
// version 206, time-out 10000 ms), so its rows are no part of the executing
// statement's session or transaction. Columns, in this order:
//   LogID        AutoInc      required  set on insert
//   Finished     Boolean      required  False at the start, True at the end
//   StartTime    DateTime     required  when the execution started
//   EndTime      DateTime               when it ended
//   AliasName    WideString(100) required  the statement's database name
//   UserName     WideString(100)       the statement's session user
//   Timeout      Word32                 ms left to the thread's deadline
//                                       (0 none, 1 passed)
//   ErrorCode    Int32                  the execution's result code
//   ErrorString  BlobMemo               its error text; NULL when empty
//   Query        BlobMemo               the statement text (NULL for a
//                                       stored procedure)
// A record is appended before the execution and completed after it; the
// log never makes a statement fail (any failure leaves the statement
// unlogged, and the next execution tries again).
//
// Locking: the engine lock (re-entrant) guards the statement list and every
// use of the statement-log objects, so log records of concurrent
// executions are written one at a time.
#pragma once

#include <cstdint>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/qvllSync.h"
#include "engine/sql/ddl/qvsqlPSMDictionary.h"
#include "engine/storage/engines/qvsrSqlEngineBase.h"

namespace quill {

class TqvServerDatabase;
class TqvServerSession;
class TqvAbstractDatabase;
class TqvsdCursorWrapper;
class TqvSqlStatement;

class TqvSqlEngine : public TqvBaseSqlEngine {
  QV_COMPONENT(TqvSqlEngine)

 public:
  static constexpr char16_t kStmtLogTableName[] = u"StmtLogTableName";
  static constexpr char16_t kStmtLogPathName[] = u"StmtLogPathName";
  static constexpr char16_t kStmtLogging[] = u"StmtLogging";
  // The operating system's default locale.
  static constexpr int32_t kDefaultLocaleId = 2048;

  explicit TqvSqlEngine(platform::TComponent* aOwner = nullptr);
  ~TqvSqlEngine() override;
  // Closes, then frees the log objects and the statements a component that
  // never started still has: no statement keeps a pointer to a freed engine.
  void BeforeDestruction() override;

  // ---- Properties
  TqvSqlPSMDictionaryMode GetDictionaryMode() const noexcept { return fDictionaryMode; }
  // The inactive check first: a started or stopped component raises "This
  // component must be inactive when performing this operation." (the mode
  // stays), unless it is being edited or loaded.
  void SetDictionaryMode(TqvSqlPSMDictionaryMode aValue);
  bool GetStmtLogging() const noexcept { return fStmtLogging.load(std::memory_order_acquire); }
  void SetStmtLogging(bool aValue) noexcept { fStmtLogging.store(aValue, std::memory_order_release); }
  std::u16string GetStmtLogTableName() const;
  void SetStmtLogTableName(std::u16string_view aValue);
  std::u16string GetStmtLogPathName() const;
  void SetStmtLogPathName(std::u16string_view aValue);
  int32_t GetLocaleId() const noexcept { return fLocaleId; }

  // ---- TqvBaseSqlEngine
  // Frees the record writer (with its cursor), the log database and the
  // private session, in this order.
  void ReleaseLogObjects() override;
  // A new TqvSqlStatement for aDatabase (which must be a TqvServerDatabase:
  // the invalid-cast error otherwise); answers 0.
  TqvErrorCode CreateStatement(TqvServerDatabase* aDatabase, platform::TObject*& aStatement,
                               int32_t aTimeout) override;

  // ---- Settings: "StmtLogTableName", "StmtLogPathName" (text) and
  // "StmtLogging" (Boolean) after the inherited ones.
  void DefineSettings(TqvSettingList& aList) override;
  void ApplySettings(const TqvSettingValues& aSource) override;
  void SaveSettings(TqvSettingValues& aTarget) override;

  // ---- The statement log (called by the statements' execution)
  // Appends an unfinished record for aStatement; its bookmark, or nullptr
  // when no record could be written.
  std::unique_ptr<std::vector<uint8_t>> LogStatementStart(TqvSqlStatement* aStatement);
  // Completes the record of aBookmark (nothing without one).
  void LogStatementEnd(std::unique_ptr<std::vector<uint8_t>> aBookmark, std::u16string_view aErrorText,
                       TqvErrorCode aErrorCode);

  // ---- The statement list (read under EngineLock)
  TqvPadlock& EngineLock() noexcept { return *fEngineLock; }
  TqvSqlStatement* GetNewestStatement() const noexcept { return fNewestStatement; }
  TqvSqlStatement* GetOldestStatement() const noexcept { return fOldestStatement; }
  int32_t GetStatementCount();

 protected:
  // Releases the log objects, stops, then frees every statement, oldest
  // first, under the engine lock.
  void DoStop() override;

 private:
  friend class TqvSqlStatement;

  bool OpenLog(TqvSqlStatement* aStatement);
  // Frees every statement, oldest first, under the engine lock.
  void FreeStatements();

  std::unique_ptr<TqvPadlock> fEngineLock;
  TqvSqlPSMDictionaryMode fDictionaryMode = dmPersistant;
  std::atomic<bool> fStmtLogging{false};
  std::u16string fStmtLogTableName;
  std::u16string fStmtLogPathName;
  int32_t fLocaleId = kDefaultLocaleId;
  TqvSqlStatement* fNewestStatement = nullptr;
  TqvSqlStatement* fOldestStatement = nullptr;
  // Statement-log objects, made on demand.
  TqvServerSession* fLogSession = nullptr;
  TqvAbstractDatabase* fLogDatabase = nullptr;
  std::unique_ptr<TqvsdCursorWrapper> fLogWriter;
  int32_t fLogBookmarkSize = 0;
};

// Unit start: registers TqvSqlEngine with the registerable components.
// Unit end: unregisters it.
void InitializeSqlEngineUnit();
void FinalizeSqlEngineUnit();

}  // namespace quill
