// TqvSqlStatement: the SQL engine's server statement. A server database
// allocates one through the SQL engine component (qvsqlEngine.h) for every
// statement a session prepares; the dataset layer drives it through
// Prepare, SetParams, Exec and GetParams (the frame rows of
// TqvServerStatement, which call the Do... operations here inside the
// session lock).
//
// Prepare turns SQL text into a batch (tokenizer and parser), or reads a
// stored procedure by name, and binds it to the database proxy of the
// statement's server database. Exec runs it in a fresh execution context and
// writes the result stream the dataset layer reads (qvdbStatement.h). Every
// failure becomes an engine code with a text; the engine extenders hear
// events 36 (prepare), 37 (execute), 38 (set parameters) and 39 (get
// parameters) before and, after a success, after each operation; each
// execution is recorded in the engine's statement log when logging is on.
//
// Streams (32-bit little-endian integers; texts as a 32-bit byte count and
// the text in the process ANSI code page, no terminator):
//
// Result stream, written by a successful DoExec when a stream is given:
//   1  Int32 cursor handle (the result cursor's 32-bit handle; 0 without)
//   2  the cursor's data dictionary at the session's client version
//      (with a cursor)
//   -- the stream is left positioned here, after 2 (or after 1 without a
//      cursor); the reader starts here
//   3  u8 live flag: 1 a live cursor on a base table, 0 read-only
//      (with a cursor)
//   4  Int32 the cursor's current index number, -1 when it cannot tell
//      (with a cursor and a client version of 20000 or higher)
//   5  Int32 rows affected (without a cursor)
//   6  Int32 records read
//   7  Int32 number of log lines of the batch, then per line an Int32 byte
//      length and, when above 0, the bytes
// Error form (DoExec raised): the stream is emptied and holds one text:
// the error message, with a custom-info item "SqlLog" (the log lines as a
// comma text) when the batch had log lines; the position is after it.
// Prepare errors: one text with the exception message, written at the
// stream's position (an empty message is the length 0 alone).
// Parameter stream (DoGetParams), through TqvWriter's encodings: integer
// count; per parameter the integer data type, then for kinds 2, 3 and 4
// the integer byte length and, when above 0, a list-begin marker, the bytes
// and a list-end marker; for the other kinds the integer 0.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdTypes.h"
#include "engine/server/qvsrServerBaseCursor.h"
#include "engine/sql/contracts/qvsqlServerContract.h"
#include "engine/sql/front/CocoaBaseW.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlNodeArena.h"
#include "platform/Objects.h"

namespace quill {

class IqvTypedVariantList;
class TqvServerDatabase;
class TqvServerSession;
class TqvSqlBlock;
class TqvSqlCREATEPROC;
class TqvSqlDatabaseProxy;
class TqvSqlEngine;

// Options a statement reads.
inline constexpr char16_t qvOptionPriorityReductionTimeout[] = u"PRIORITY_REDUCTION_TIMEOUT";

// Prepare kinds.
inline constexpr uint8_t qvSqlPrepareText = 0;
inline constexpr uint8_t qvSqlPrepareStoredProcedure = 1;

class TqvSqlStatement : public TqvServerStatement, public IqvSqlExecutingStatement {
  QV_CLASS(TqvSqlStatement)

 public:
  // Made by TqvSqlEngine::CreateStatement (platform::Create); links itself
  // at the head of the engine's statement list once constructed.
  TqvSqlStatement(TqvSqlEngine* aEngine, uint32_t aTimeout, TqvServerDatabase* aDatabase);
  ~TqvSqlStatement() override;
  void AfterConstruction() override;
  // Unlinks from the engine, frees the prepared state and resets the
  // database proxy.
  void BeforeDestruction() override;

  // Kind 0: SQL text; kind 1: the name of a stored procedure; any other
  // kind prepares nothing and binds what is there.
  TqvErrorCode DoPrepare(uint8_t aKind, const TqvWideString& aText, platform::TStream* aErrors) override;
  // Live mode 2 asks for a live result.
  TqvErrorCode DoExec(TqvAbstractCursor*& aCursor, uint8_t aLiveMode, platform::TStream* aResult) override;
  // Unnamed entries are named ":" + (i + 1) in the caller's list.
  TqvErrorCode DoSetParams(TqvSqlParamList* aParams, platform::TStream* aErrors) override;
  TqvErrorCode DoGetParams(TqvSqlParamList* aParams, platform::TStream* aOutput) override;
  void ReleaseResources() override;

  // IqvSqlExecutingStatement
  IqvSqlOptionOwner* GetOptionOwner(TqvSqlOptionOwnerKind aKind) override;
  TqvErrorCode TransactionGetLevel(int32_t& aLevel) override;
  bool GetDirectExecution() const override { return TqvServerStatement::GetDirectExecution(); }

  TqvSqlEngine* GetEngine() const noexcept { return fEngine; }
  TqvServerDatabase* GetServerDatabase() const noexcept { return fServerDatabase; }
  TqvServerSession* GetServerSession() const;
  // The text of the batch last parsed successfully; empty for a procedure.
  const std::u16string& GetStatementText() const noexcept
  {
    static const std::u16string none;
    return fTextPrepared ? fPreparedText : none;
  }
  TqvSqlBlock* GetBatch() const noexcept { return fBatch.get(); }
  TqvSqlCREATEPROC* GetProcedure() const noexcept { return fProcedure.get(); }

  // The engine's statement list (both under the engine lock).
  TqvSqlStatement* GetNewer() const noexcept { return fNewer; }
  TqvSqlStatement* GetOlder() const noexcept { return fOlder; }

 private:
  class TOptionOwner;

  void LinkToEngine();
  void UnlinkFromEngine();
  void EnsureDatabaseProxy();
  // Frees the batch, the token list, the procedure, its arguments and the
  // declared-variable list.
  void ClearPrepared();
  void PrepareText(const std::u16string& aText);
  void PrepareStoredProcedure(const std::u16string& aName);
  void BindToDatabase();
  void BuildVariableList();
  // Step 3 of the execution: runs the prepared state and writes the result
  // stream. A failure of the run is logged and handed back in aFailure
  // instead of raised again: DoExec answers it as one raised, and the
  // unwinder does not search the stack a second time.
  TqvErrorCode Execute(TqvAbstractCursor*& aCursor, uint8_t aLiveMode, platform::TStream* aResult,
                       std::exception_ptr& aFailure);
  void WriteResult(TqvAbstractCursor* aCursor, bool aLive, int32_t aRowsAffected, int32_t aRecordsRead,
                   platform::TStream& aResult);

  TqvSqlEngine* fEngine;
  TqvServerDatabase* fServerDatabase;
  TqvSqlStatement* fNewer = nullptr;
  TqvSqlStatement* fOlder = nullptr;
  bool fLinked = false;
  std::u16string fPreparedText;
  // fPreparedText is the batch last parsed successfully (a long batch is
  // not kept twice).
  bool fTextPrepared = false;
  std::unique_ptr<TTokenList> fTokens;
  // The memory of the prepared batch's nodes: let go of after the batch.
  TqvSqlArenaPtr fArena;
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> fBatch;
  std::unique_ptr<TqvSqlCREATEPROC, platform::TFreeObject> fProcedure;
  platform::TIntfPtr<IqvTypedVariantList> fProcedureArguments;
  TqvSqlDatabaseProxy* fDatabaseProxy = nullptr;  // kept by the server database
  std::unique_ptr<std::vector<TqvSqlVariableDeclaration>> fVariables;
  std::unique_ptr<TOptionOwner> fOwners[4];
  // The priority reduction delay the options gave, read again only when
  // the options stamp moved (a lookup through the parent chain per
  // execution cost a prepared single-row INSERT a few percent).
  uint64_t fReductionStamp = 0;
  uint32_t fReductionDelay = 0;
  std::vector<std::unique_ptr<TOptionOwner>> fRetiredOwners;
  // GetServerSession's last answer and the session it was cast from.
  mutable TqvAbstractSession* fSessionOf = nullptr;
  mutable TqvServerSession* fServerSession = nullptr;
};

}  // namespace quill
