#include "engine/sql/engine/qvsqlStatement.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/foundation/qvllConvertException.h"
#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/qvsrTimeout.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdVariantConvert.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerSession.h"
#include "engine/server/qvsrTimeoutHandling.h"
#include "engine/sql/contracts/qvsqlFrontEndContract.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/ddl/qvsqlProxiesVariantList.h"
#include "engine/sql/engine/qvsqlEngine.h"
#include "engine/sql/front/qvSQLTok.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/statements/qvsqlFunctionOrganizer.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "engine/sql/statements/qvsqlPSMFlow.h"
#include "platform/CodePages.h"
#include "platform/Streams.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvSqlStatement, TqvServerStatement)

namespace {

// Does the text hold the word DECLARE in any letter case (also inside a
// name or a literal)? Only a DECLARE statement declares variables.
bool MayDeclare(std::u16string_view aText) noexcept
{
  static constexpr std::u16string_view kWord = u"DECLARE";
  if (aText.size() < kWord.size())
    return false;
  const size_t end = aText.size() - kWord.size() + 1;
  // A D of either case: the unit without its lower-case bit.
  const auto isD = [&](size_t aAt) { return (aText[aAt] & 0xFFDF) == u'D'; };
  // A long merged batch is mostly without a D: eight units are tested at
  // once, folded to upper case and compared with D lane by lane.
  using TLanes = uint16_t __attribute__((vector_size(16)));
  constexpr TLanes kFold = {0xFFDF, 0xFFDF, 0xFFDF, 0xFFDF, 0xFFDF, 0xFFDF, 0xFFDF, 0xFFDF};
  constexpr TLanes kD = {u'D', u'D', u'D', u'D', u'D', u'D', u'D', u'D'};
  for (size_t i = 0; i < end;) {
    if (i + 8 <= end) {
      TLanes units;
      std::memcpy(&units, aText.data() + i, sizeof units);
      const auto hits = (units & kFold) == kD;
      uint64_t halves[2];
      std::memcpy(halves, &hits, sizeof halves);
      if ((halves[0] | halves[1]) == 0) {
        i += 8;
        continue;
      }
    }
    if (isD(i)) {
      size_t j = 1;
      while (j < kWord.size() && platform::AsciiUpper(aText[i + j]) == kWord[j])
        ++j;
      if (j == kWord.size())
        return true;
    }
    ++i;
  }
  return false;
}

// The code page of the SQL parameters' stored text.
constexpr uint16_t kParamCodePage = 65001;
// Client versions from this one on read the index number of a result cursor.
constexpr int32_t kIndexNumberClientVersion = 20000;

// Room a result answer needs beside its dictionary: the handle, the live
// flag, the index number, the counts and a few plan-log lines.
constexpr int64_t kResultHeaderRoom = 256;

void WriteInt32(platform::TStream& aStream, int32_t aValue)
{
  uint8_t bytes[4] = {uint8_t(aValue), uint8_t(aValue >> 8), uint8_t(aValue >> 16), uint8_t(uint32_t(aValue) >> 24)};
  aStream.Write(bytes, 4);
}

// A 32-bit byte count and the text in the process ANSI code page.
void WriteAnsiText(platform::TStream& aStream, std::u16string_view aText)
{
  std::string bytes;
  platform::WideToMultiByte(platform::GetACP(), aText, bytes);
  WriteInt32(aStream, static_cast<int32_t>(bytes.size()));
  if (!bytes.empty())
    aStream.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
}

std::u16string ExceptionMessage(const std::exception_ptr& aException)
{
  std::u16string className;
  std::u16string message;
  qvDescribeException(aException, className, message);
  return message;
}

// Every root node of a batch with '?' parameters forgets its cached result
// once new parameter values arrive. The class-record test is a pointer walk;
// a failing dynamic_cast compares type names for every node of the tree.
void SqlCountParametersCallback(void*, TqvSqlNode* aNode, void*)
{
  if (auto* root = platform::As<TqvSqlRootNode>(aNode))
    if (root->GetParamCount() > 0)
      root->ReleaseResult();
}

// Every query of the batch forgets its result made with the old parameter
// values. A batch of statements that know they hold no query (a prepared
// INSERT ... VALUES) has nothing below them to release: the walk of the
// whole tree, most of setting the parameters of such a statement, is left
// out.
void ForgetParameterResults(TqvSqlBlock& aBatch)
{
  for (int32_t i = 0; i < aBatch.GetStatementCount(); ++i)
    if (aBatch.GetStatement(i)->MayHoldNestedQueries()) {
      aBatch.ForEachNode(&SqlCountParametersCallback, nullptr, nullptr, true);
      return;
    }
  // The batch and its statements are root nodes: no class test needed.
  const auto forget = [](TqvSqlRootNode& aRoot) {
    if (aRoot.GetParamCount() > 0)
      aRoot.ReleaseResult();
  };
  forget(aBatch);
  for (int32_t i = 0; i < aBatch.GetStatementCount(); ++i)
    forget(*aBatch.GetStatement(i));
}

// A parameter's value from its stored bytes (NULL when there are none or
// the kind gives the statement no value).
platform::Variant ParamValue(const TqvSqlParamDesc& aParam)
{
  platform::Variant value = platform::Variant::Null();
  if ((aParam.Kind == 0 || aParam.Kind == 1 || aParam.Kind == 3) && !aParam.Value.empty()) {
    const int32_t length = static_cast<int32_t>(aParam.Value.size());
    const int32_t units = aParam.FieldType == qvtWideString ? length / 2 : length;
    VariantFromNative(aParam.FieldType, kParamCodePage, units, value, length, aParam.Value.data(),
                      aParam.FieldType == qvtBCD ? 4 : 0);
  }
  return value;
}

int32_t ParamUnits(const TqvSqlParamDesc& aParam)
{
  const int32_t length = static_cast<int32_t>(aParam.Value.size());
  return aParam.FieldType == qvtWideString ? length / 2 : length;
}

bool IsOutputKind(uint8_t aKind)
{
  return aKind == 2 || aKind == 3 || aKind == 4;
}

// Brackets the thread's priority reduction.
class TPriorityReduction {
 public:
  explicit TPriorityReduction(uint32_t aDelay) { PriorityReductionStart(aDelay); }
  ~TPriorityReduction() { PriorityReductionEnd(); }
  TPriorityReduction(const TPriorityReduction&) = delete;
  TPriorityReduction& operator=(const TPriorityReduction&) = delete;
};

}  // namespace

// The option owners a batch reaches through its statement: the server
// objects' own option operations behind the statement layer's seam.
class TqvSqlStatement::TOptionOwner final : public IqvSqlOptionOwner {
 public:
  explicit TOptionOwner(TqvExtendableServerObject* aObject) : fObject(aObject) {}
  TqvExtendableServerObject* Object() const noexcept { return fObject; }
  TqvErrorCode InternalSetOption(std::u16string_view aName, std::u16string_view aValue) override
  {
    return fObject->InternalSetOption(aName, aValue);
  }
  TqvErrorCode InternalDeleteOption(std::u16string_view aName) override
  {
    return fObject->InternalDeleteOption(aName);
  }
  TqvErrorCode InternalGetOption(std::u16string_view aName, std::u16string& aValue) override
  {
    return fObject->InternalGetOption(aName, aValue);
  }

 private:
  TqvExtendableServerObject* fObject;
};

TqvSqlStatement::TqvSqlStatement(TqvSqlEngine* aEngine, uint32_t aTimeout, TqvServerDatabase* aDatabase)
    : TqvServerStatement(aDatabase, aTimeout), fEngine(aEngine), fServerDatabase(aDatabase)
{
}

TqvSqlStatement::~TqvSqlStatement()
{
  // A construction that failed after linking never reaches BeforeDestruction.
  UnlinkFromEngine();
}

void TqvSqlStatement::AfterConstruction()
{
  TqvServerStatement::AfterConstruction();
  LinkToEngine();
}

void TqvSqlStatement::BeforeDestruction()
{
  UnlinkFromEngine();
  ClearPrepared();
  // The proxy is shared with the database's other statements: this
  // statement only counts itself out (see DetachStatement).
  if (fDatabaseProxy)
    fDatabaseProxy->DetachStatement();
  TqvServerStatement::BeforeDestruction();
}

TqvServerSession* TqvSqlStatement::GetServerSession() const
{
  // Asked per execution: the cast is made again only for another session.
  TqvAbstractSession* session = GetSession();
  if (session != fSessionOf) {
    fServerSession = dynamic_cast<TqvServerSession*>(session);
    fSessionOf = session;
  }
  return fServerSession;
}

// ---------------------------------------------------------------------------
// The engine's statement list

void TqvSqlStatement::LinkToEngine()
{
  if (!fEngine || fLinked)
    return;
  TqvPadlockGuard guard(fEngine->EngineLock());
  fOlder = fEngine->fNewestStatement;
  if (fOlder)
    fOlder->fNewer = this;
  fEngine->fNewestStatement = this;
  if (!fEngine->fOldestStatement)
    fEngine->fOldestStatement = this;
  fLinked = true;
}

void TqvSqlStatement::UnlinkFromEngine()
{
  if (!fEngine || !fLinked)
    return;
  TqvPadlockGuard guard(fEngine->EngineLock());
  if (fNewer)
    fNewer->fOlder = fOlder;
  else if (fEngine->fNewestStatement == this)
    fEngine->fNewestStatement = fOlder;
  if (fOlder)
    fOlder->fNewer = fNewer;
  else if (fEngine->fOldestStatement == this)
    fEngine->fOldestStatement = fNewer;
  fNewer = nullptr;
  fOlder = nullptr;
  fLinked = false;
}

// ---------------------------------------------------------------------------
// Prepare

void TqvSqlStatement::EnsureDatabaseProxy()
{
  if (!fDatabaseProxy) {
    fDatabaseProxy = GetSqlDatabaseProxy(fServerDatabase, fEngine->GetLocaleId(),
                                         static_cast<int32_t>(fEngine->GetDictionaryMode()));
    if (fDatabaseProxy)
      fDatabaseProxy->AttachStatement();
  }
}

void TqvSqlStatement::ClearPrepared()
{
  fBatch.reset();
  fTokens.reset();
  fProcedure.reset();
  fProcedureArguments = nullptr;
  fVariables.reset();
  fArena.reset();
}

void TqvSqlStatement::PrepareText(const std::u16string& aText)
{
  fTextPrepared = false;
  fPreparedText = aText;
  ClearPrepared();
  IqvSqlFrontEnd* frontEnd = GetSqlFrontEnd();
  if (!frontEnd)
    throw EqvSqlException(qvErrNotSupported);
  // The batch is built and simplified in an arena of its own: building
  // draws its nodes by moving a pointer, and freeing them only counts them
  // out. Binding opens tables and routines whose nodes may be kept
  // elsewhere; it draws from the heap.
  fArena.reset(TqvSqlNodeArena::Make());
  TqvSqlArenaScope scope(fArena.get());
  std::unique_ptr<TTokenList> tokens;
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch;
  TqvSqlParseFailure failure;
  if (!frontEnd->ParseBatch(fPreparedText, tokens, batch, failure)) {
    if (failure.Kind == TqvSqlParseFailure::TKind::InvalidToken)
      throw EqvInternalSQLException(u"Invalid token: error at line %d pos %d", {failure.Line, failure.Column});
    throw EqvInternalSQLException(u"Syntax error at line %d pos %d: %s expected",
                                  {failure.Line, failure.Column, failure.Expected});
  }
  fTokens = std::move(tokens);
  fBatch = std::move(batch);
  fTextPrepared = true;
  fBatch->SetExecutingStatement(this);
  fBatch->Simplify();
}

void TqvSqlStatement::PrepareStoredProcedure(const std::u16string& aName)
{
  EnsureDatabaseProxy();
  ClearPrepared();
  fTextPrepared = false;
  auto* hub = dynamic_cast<TqvDatabaseResolverHub*>(fDatabaseProxy->GetPSMDictionary()->GetResolverHub());
  platform::Assert(hub != nullptr && hub->GetStoredProcsResolver() != nullptr);
  TqvSqlNodePtr node(hub->GetStoredProcsResolver()->FindRoutine(fDatabaseProxy, aName, false));
  // A name that only a stored function has is no procedure: refused by a
  // checked class test.
  if (!node)
    throw EqvInternalSQLException(u"A stored procedure with the name %s does not exist", {aName});
  if (!node->InheritsFrom(TqvSqlCREATEPROC::ClassInfo))
    throw platform::EInvalidCast(u"Invalid class typecast");
  fProcedure.reset(static_cast<TqvSqlCREATEPROC*>(node.release()));
  fProcedureArguments = CreateTypedVariantList(fProcedure->GetParamCount());
}

void TqvSqlStatement::BindToDatabase()
{
  if (fBatch) {
    TqvServerSession* session = GetServerSession();
    platform::Assert(fDatabaseProxy != nullptr && fServerDatabase != nullptr && session != nullptr);
    fBatch->Prepare(fDatabaseProxy, session->GetDefaultLocale());
  } else if (fProcedure) {
    fProcedure->SetDatabase(fDatabaseProxy);
  }
}

TqvErrorCode TqvSqlStatement::DoPrepare(uint8_t aKind, const TqvWideString& aText, platform::TStream* aErrors)
{
  if (TqvErrorCode code = NotifyExtenders(
          qvevStatementPrepare, true,
          {TqvNotifyArg::Integer(aKind), TqvNotifyArg::WideString(aText), TqvNotifyArg::Object(aErrors)});
      code != qvErrNone)
    return code;
  TqvErrorCode result = qvErrNone;
  try {
    TqvTimeoutNesting nesting;
    EnsureDatabaseProxy();
    if (aKind == qvSqlPrepareText)
      PrepareText(aText);
    else if (aKind == qvSqlPrepareStoredProcedure)
      PrepareStoredProcedure(aText);
    BindToDatabase();
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    result = ErrorFromException(failure);
    // A failed prepare leaves nothing prepared.
    ClearPrepared();
    fTextPrepared = false;
    if (aErrors)
      WriteAnsiText(*aErrors, ExceptionMessage(failure));
  }
  if (result == qvErrNone)
    NotifyExtenders(qvevStatementPrepare, false,
                    {TqvNotifyArg::Integer(aKind), TqvNotifyArg::WideString(aText), TqvNotifyArg::Object(aErrors)});
  return result;
}

// ---------------------------------------------------------------------------
// Parameters

TqvErrorCode TqvSqlStatement::DoSetParams(TqvSqlParamList* aParams, platform::TStream* aErrors)
{
  // The events' arguments are built only when an extender hears them: a
  // prepared statement sets its parameters before every run.
  if (HasExtenders())
    if (TqvErrorCode code = NotifyExtenders(qvevStatementSetParams, true,
                                            {TqvNotifyArg::Pointer(aParams), TqvNotifyArg::Object(aErrors)});
        code != qvErrNone)
      return code;
  TqvErrorCode result = qvErrNone;
  try {
    if (aParams) {
      if (fProcedure) {
        for (size_t i = 0; i < aParams->size(); ++i) {
          const TqvSqlParamDesc& param = (*aParams)[i];
          fProcedureArguments->SetTyped(static_cast<int32_t>(i), ParamValue(param), param.FieldType,
                                        ParamUnits(param), nullptr);
        }
      } else {
        for (size_t i = 0; i < aParams->size(); ++i) {
          TqvSqlParamDesc& param = (*aParams)[i];
          if (param.Name.empty())
            param.Name = u":" + platform::IntToStr(static_cast<int32_t>(i + 1));
          if (!fBatch)
            throw EqvInternalSQLException(u"Error: Attempt to set parameter on non-parameterized query");
          // Integers and UTF-16 text stay bytes until their value is read:
          // an INSERT copies them into its record as they are.
          const int32_t length = static_cast<int32_t>(param.Value.size());
          if ((param.Kind == 0 || param.Kind == 1 || param.Kind == 3) &&
              TqvSqlBlock::CanKeepParamBytes(param.FieldType, length))
            fBatch->SetParamBytes(static_cast<int32_t>(i), param.FieldType, param.Value.data(), length,
                                  ParamUnits(param));
          else
            fBatch->SetParamValue(static_cast<int32_t>(i), ParamValue(param), param.FieldType, ParamUnits(param));
        }
        if (fBatch)
          ForgetParameterResults(*fBatch);
      }
    }
  } catch (...) {
    result = ErrorFromException(std::current_exception());
  }
  if (result == qvErrNone && HasExtenders())
    NotifyExtenders(qvevStatementSetParams, false, {TqvNotifyArg::Pointer(aParams), TqvNotifyArg::Object(aErrors)});
  return result;
}

TqvErrorCode TqvSqlStatement::DoGetParams(TqvSqlParamList* aParams, platform::TStream* aOutput)
{
  if (TqvErrorCode code = NotifyExtenders(qvevStatementGetParams, true,
                                          {TqvNotifyArg::Pointer(aParams), TqvNotifyArg::Object(aOutput)});
      code != qvErrNone)
    return code;
  TqvErrorCode result = qvErrNone;
  try {
    if (aParams) {
      for (size_t i = 0; i < aParams->size(); ++i) {
        TqvSqlParamDesc& param = (*aParams)[i];
        if (!IsOutputKind(param.Kind))
          continue;
        platform::Variant value = platform::Variant::Null();
        if (fProcedure) {
          const TqvLocaleDescriptor* locale = nullptr;
          fProcedureArguments->GetValueAndLocale(static_cast<int32_t>(i), locale, value);
        } else if (fBatch) {
          fBatch->GetParamValue(static_cast<int32_t>(i), value);
        } else {
          throw EqvInternalSQLException(u"Error: Attempt to get parameter on non-parameterized query");
        }
        // With the number formats of the database proxy, as its field
        // proxies convert, whatever the calling thread's locale.
        TqvDynByteArray bytes;
        EnsureDatabaseProxy();
        VariantToNativeBytesUsingFormat(fDatabaseProxy->GetFormatSettings(), param.FieldType, kParamCodePage, 0, bytes,
                                        value, param.FieldType == qvtBCD ? 4 : 0);
        param.Value = std::move(bytes);
      }
      if (aOutput) {
        TqvWriter writer(aOutput);
        writer.WriteInteger(static_cast<int32_t>(aParams->size()));
        for (const TqvSqlParamDesc& param : *aParams) {
          writer.WriteInteger(static_cast<int32_t>(param.FieldType));
          if (IsOutputKind(param.Kind)) {
            writer.WriteInteger(static_cast<int32_t>(param.Value.size()));
            if (!param.Value.empty()) {
              writer.WriteListBegin();
              writer.Write(param.Value.data(), static_cast<int32_t>(param.Value.size()));
              writer.WriteListEnd();
            }
          } else {
            writer.WriteInteger(int32_t{0});
          }
        }
        writer.FlushBuffer();
      }
    }
  } catch (...) {
    result = ErrorFromException(std::current_exception());
  }
  if (result == qvErrNone)
    NotifyExtenders(qvevStatementGetParams, false, {TqvNotifyArg::Pointer(aParams), TqvNotifyArg::Object(aOutput)});
  return result;
}

// ---------------------------------------------------------------------------
// Execute

void TqvSqlStatement::BuildVariableList()
{
  fVariables = std::make_unique<std::vector<TqvSqlVariableDeclaration>>();
  // The batch is the tree of the prepared text: a text without the word
  // declares nothing, and its tree (often large) is not walked.
  if (fBatch && MayDeclare(fPreparedText))
    SqlCollectDeclaredVariables(*fBatch, *fVariables);
}

void TqvSqlStatement::WriteResult(TqvAbstractCursor* aCursor, bool aLive, int32_t aRowsAffected,
                                  int32_t aRecordsRead, platform::TStream& aResult)
{
  // The fixed fields after the dictionary (or the rows affected) go out in
  // one write: the live flag, the index number, the counts.
  uint8_t tail[13];
  size_t tailSize = 0;
  const auto addInt32 = [&](int32_t aValue) {
    for (int shift = 0; shift < 32; shift += 8)
      tail[tailSize++] = uint8_t(uint32_t(aValue) >> shift);
  };
  int64_t readPosition = 0;
  if (aCursor) {
    auto* cursor = platform::As<TqvServerBaseCursor>(aCursor);
    platform::Assert(cursor != nullptr);
    if (TqvErrorCode code = cursor->SetToBegin(); code != qvErrNone)
      throw EqvBaseException(code);
    TqvServerSession* session = GetServerSession();
    const int32_t clientVersion = session ? session->GetClientVersion() : qvEngineVersion;
    TqvDataDictionary* dictionary = cursor->GetDictionary();
    // A memory stream (the usual target) gets room for the whole answer at
    // once instead of growing through its small writes one after another.
    if (auto* memory = dynamic_cast<platform::TMemoryStream*>(&aResult)) {
      const std::vector<uint8_t>* saved = dictionary->GetSavedStream(clientVersion);
      memory->Reserve(memory->Position() + (saved ? int64_t(saved->size()) : 0) + kResultHeaderRoom);
    }
    WriteInt32(aResult, static_cast<int32_t>(cursor->GetHandle()));
    dictionary->SaveToStream(&aResult, clientVersion);
    readPosition = aResult.Position();
    if (!aLive)
      cursor->SetReadOnly();
    tail[tailSize++] = aLive ? 1 : 0;
    if (clientVersion >= kIndexNumberClientVersion) {
      int32_t index = -1;
      try {
        if (cursor->DoGetIndexID(index) != qvErrNone)
          index = -1;
      } catch (...) {
        index = -1;
      }
      addInt32(index);
    }
  } else {
    WriteInt32(aResult, 0);
    readPosition = aResult.Position();
    addInt32(aRowsAffected);
  }
  addInt32(aRecordsRead);
  const std::vector<std::u16string>* lines = fBatch ? fBatch->GetLogLines() : nullptr;
  addInt32(lines ? static_cast<int32_t>(lines->size()) : 0);
  aResult.Write(tail, static_cast<int32_t>(tailSize));
  if (lines)
    for (const std::u16string& line : *lines)
      WriteAnsiText(aResult, line);
  if (fBatch)
    fBatch->ClearLogLines();
  aResult.SetPosition(readPosition);
}

TqvErrorCode TqvSqlStatement::Execute(TqvAbstractCursor*& aCursor, uint8_t aLiveMode, platform::TStream* aResult,
                                      std::exception_ptr& aFailure)
{
  TqvTimeoutNesting nesting;
  if (const uint64_t stamp = GetOptionsStamp(); stamp != fReductionStamp) {
    std::u16string reduction;
    if (InternalGetOption(qvOptionPriorityReductionTimeout, reduction) != qvErrNone || reduction.empty())
      reduction = u"0";
    int64_t delay = 0;
    if (!platform::TryStrToInt64(reduction, delay) || delay < 0 || delay > int64_t{0xFFFFFFFF})
      delay = 0;
    fReductionDelay = static_cast<uint32_t>(delay);
    fReductionStamp = stamp;
  }
  TPriorityReduction priority(fReductionDelay);
  if (!fBatch && !fProcedure)
    return EqvBaseException::SetPendingError(qvErrNotApplicable, u"");

  aCursor = nullptr;
  TqvServerSession* session = GetServerSession();
  TqvSqlContext context(session ? session->GetDefaultLocale() : nullptr, 0);
  context.UpdateStatementTime();
  context.DirectExecution = TqvServerStatement::GetDirectExecution();
  if (!fVariables)
    BuildVariableList();
  // A new context has no variables: only declarations change it.
  if (!fVariables->empty())
    context.DeclareVariables(*fVariables);

  TqvSqlExecResult run;
  run.Live = aLiveMode == 2;
  TqvErrorCode result = qvErrNone;
  std::exception_ptr failure;
  try {
    if (fProcedure) {
      fProcedure->Unbind();
      result = fProcedure->ExecuteProcedure(context, fProcedureArguments.Get(), run);
    } else {
      result = fBatch->Execute(context, run, failure);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A result made before the failure goes with the batch's run.
    run.ReleaseCursor();
    const TqvErrorCode code = qvConvertException(failure);
    const std::u16string line = fProcedure ? u"Store procedure that failed:\r\n" + fProcedure->GetProcName()
                                           : u"Query that failed:\r\n" + SqlTextWithoutPasswords(GetStatementText());
    if (fEngine)
      fEngine->LogEvent(line, code, 3, u"default", 0, 0, 0x0FFFFFFF);
    aFailure = std::move(failure);
    return qvErrNone;
  }
  aCursor = run.Cursor;
  if (result == qvErrNone && aResult)
    WriteResult(run.Cursor, run.Live, run.RowsAffected, run.RowsRead, *aResult);
  return result;
}

TqvErrorCode TqvSqlStatement::DoExec(TqvAbstractCursor*& aCursor, uint8_t aLiveMode, platform::TStream* aResult)
{
  std::unique_ptr<std::vector<uint8_t>> bookmark;
  if (fEngine && fEngine->GetStmtLogging())
    bookmark = fEngine->LogStatementStart(this);
  if (HasExtenders())
    if (TqvErrorCode code = NotifyExtenders(qvevStatementExecute, true,
                                            {TqvNotifyArg::Pointer(&aCursor), TqvNotifyArg::Integer(aLiveMode),
                                             TqvNotifyArg::Object(aResult)});
        code != qvErrNone)
      return code;  // the log record stays unfinished
  TqvErrorCode result = qvErrNone;
  std::u16string errorText;
  std::exception_ptr failure;
  try {
    result = Execute(aCursor, aLiveMode, aResult, failure);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    ErrorFromException(failure);
    EqvBaseException::GetPendingError(result, errorText);
    if (result == qvErrNone)
      result = qvConvertException(failure);
    if (errorText.empty())
      errorText = ExceptionMessage(failure);
    const std::vector<std::u16string>* lines = fBatch ? fBatch->GetLogLines() : nullptr;
    if (lines && !lines->empty()) {
      platform::TStringList list;
      for (const std::u16string& line : *lines)
        list.Add(line);
      errorText += qvCustomInfoTag(u"SqlLog", list.CommaText());
    }
    if (aResult) {
      aResult->SetPosition(0);
      aResult->SetSize(0);
      WriteAnsiText(*aResult, errorText);
    }
  }
  if (result == qvErrNone && HasExtenders())
    NotifyExtenders(qvevStatementExecute, false,
                    {TqvNotifyArg::Pointer(&aCursor), TqvNotifyArg::Integer(aLiveMode), TqvNotifyArg::Object(aResult)});
  if (fEngine && fEngine->GetStmtLogging())
    fEngine->LogStatementEnd(std::move(bookmark), errorText, result);
  return result;
}

void TqvSqlStatement::ReleaseResources()
{
  TqvServerStatement::ReleaseResources();
  if (fBatch)
    fBatch->ReservedHook();
  if (fProcedure)
    fProcedure->ReservedHook();
}

// ---------------------------------------------------------------------------
// IqvSqlExecutingStatement

IqvSqlOptionOwner* TqvSqlStatement::GetOptionOwner(TqvSqlOptionOwnerKind aKind)
{
  TqvExtendableServerObject* object = nullptr;
  switch (aKind) {
    case TqvSqlOptionOwnerKind::Statement:
      object = this;
      break;
    case TqvSqlOptionOwnerKind::Database:
      object = fServerDatabase;
      break;
    case TqvSqlOptionOwnerKind::TransContext:
      object = fServerDatabase ? fServerDatabase->GetTransContext() : nullptr;
      break;
    case TqvSqlOptionOwnerKind::Session:
      object = GetSession();
      break;
  }
  if (!object)
    return nullptr;
  // The database may have changed its transaction context meanwhile.
  auto& owner = fOwners[static_cast<size_t>(aKind)];
  if (!owner || owner->Object() != object) {
    // A caller may still hold the old wrapper: it stays with the statement.
    if (owner)
      fRetiredOwners.push_back(std::move(owner));
    owner = std::make_unique<TOptionOwner>(object);
  }
  return owner.get();
}

TqvErrorCode TqvSqlStatement::TransactionGetLevel(int32_t& aLevel)
{
  aLevel = 0;
  if (!fServerDatabase)
    return qvErrNoActiveTran;
  TqvTimeoutNesting nesting;
  return fServerDatabase->TransactionGetLevel(aLevel);
}

}  // namespace quill
