// The table cursor's BLOB operations, named streams, auto-increment value
// and password, with the write and read frames they run in, and the mappers'
// seam over them.
#include <algorithm>
#include <exception>
#include <memory>
#include <string>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllException.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/server/qvsdServerEngine.h"
#include "engine/server/qvsrBlobHandlerBase.h"
#include "engine/server/qvsrBlobHandlerCaching.h"
#include "engine/server/qvsrBlobHandlerPassthrough.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/server/qvsrServerTransContext.h"
#include "platform/Streams.h"
#include "platform/StringList.h"

namespace quill {

namespace {

// Copies move through memory in chunks of at most this size.
constexpr uint32_t kBlobCopyChunk = 1u << 20;

// How deep aContext's transaction nests now: 0 without one, else the depth
// of its newest level plus 1.
int32_t BlobLevelDepth(TqvServerTransContext* aContext)
{
  TqvServerTransaction* transaction = aContext ? aContext->GetTransaction() : nullptr;
  TqvBaseTransactionLevel* level = transaction ? transaction->GetCurrentLevel() : nullptr;
  // The added 1 keeps a level at depth 0 apart from no level at all, so two readings can be
  // compared with a plain greater-than.
  return level ? level->GetDepth() + 1 : 0;
}

// Turns a non-zero code into an exception, so the copy helpers can stop from inside a loop or a
// constructor. The public operations above them catch it and turn it back into a code with
// ErrorFromException.
void CheckBlobCode(TqvErrorCode aCode)
{
  if (aCode != 0)
    throw EqvServerEngineException(aCode);
}

// The BLOB link handler of the cursor's database: the server database's;
// nullptr for other databases (link BLOBs then answer 12289).
TqvBaseBlobLinkHandler* LinkHandlerOf(TqvAbstractDatabase* aDatabase)
{
  auto* database = aDatabase ? aDatabase->AsServerDatabase() : nullptr;
  return database ? database->GetBlobLinkHandler() : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// The handler

void TqvServerTableCursor::CreateBlobHandler(bool aCachingBlobs)
{
  TqvBaseBlobEngine* engine = fTable->GetBlobEngine();
  TqvBaseTableDescriptor* descriptor = fTable->GetDescriptor();
  TqvFieldsDescriptor* fields = descriptor ? descriptor->GetFieldsDescriptor() : nullptr;
  // Without a BLOB engine, a fields descriptor or a BLOB field the cursor still gets a handler
  // object, so the operations below can call fBlobHandler without testing it for null.
  if (!engine || !fields || fTable->GetBlobFields().empty()) {
    fBlobHandler = std::make_unique<TqvNullBlobHandler>(this);
    return;
  }
  TqvBaseBlobLinkHandler* links = LinkHandlerOf(GetDatabase());
  if (aCachingBlobs)
    fBlobHandler = std::make_unique<TqvCachingBlobHandler>(this, fields, links, engine);
  else
    fBlobHandler = std::make_unique<TqvPassthroughBlobHandler>(this, fields, links, engine);
}

// ---------------------------------------------------------------------------
// Frames

TqvServerTransContext* TqvServerTableCursor::GetServerTransContext() const
{
  // Gives nullptr when the database's context is of another kind, which RunInImplicitLevel answers
  // with qvErrNotSupported.
  return dynamic_cast<TqvServerTransContext*>(GetDatabase()->GetTransContext());
}

// Runs aOperation in a transaction level of its own and commits it if every step answers 0. A
// non-zero code or an exception from a step leads to the undo and then the rollback, and the first
// failure's code is what the caller gets. aUndo may be empty.
TqvErrorCode TqvServerTableCursor::RunInImplicitLevel(bool aWriteAccess, bool aLastFlag,
                                                      const std::function<TqvErrorCode()>& aOperation,
                                                      const std::function<void(TqvBaseTransaction*)>& aUndo)
{
  TqvServerTransContext* context = GetServerTransContext();
  if (!context)
    return qvErrNotSupported;
  // Taken before the new level starts, to tell later whether that level still exists. With one
  // outer level at depth 0 this is 1 and the new level makes it 2. If a failing commit has already
  // ended the new level, the depth is 1 again, 1 > 1 is false, and no rollback hits the caller's
  // own level.
  const int32_t outer = BlobLevelDepth(context);
  TqvErrorCode code = context->InternalStartTransaction(false, false, true, aLastFlag);
  if (code != 0)
    return code;
  try {
    // Acquired only once the level is open, so a refusal takes the same rollback path as a failing
    // operation.
    if (aWriteAccess)
      code = AcquireTableAccess(true, false);
    if (code == 0)
      code = aOperation();
    if (code == 0)
      code = context->InternalCommit();
  } catch (...) {
    // The exception becomes a code here instead of leaving the method, because the undo and the
    // rollback below still have to run.
    code = ErrorFromException(std::current_exception());
  }
  if (code == 0)
    return 0;
  // The failure's own text stays the pending error, whatever the undo and
  // the rollback leave.
  TqvErrorCode pending = 0;
  std::u16string text;
  EqvBaseException::GetPendingError(pending, text);
  // The level is still open unless the commit that failed ended it.
  const bool open = BlobLevelDepth(context) > outer;
  if (aUndo) {
    try {
      // The undo runs before the rollback, while the level can still be used. It gets nullptr when
      // the level has already ended, so it must cope without a transaction.
      aUndo(open ? context->GetTransaction() : nullptr);
    } catch (...) {
      // What the undo could not put back stays; the failure's code is the
      // answer all the same.
      ErrorFromException(std::current_exception());
    }
  }
  if (open)
    context->InternalRollback();
  EqvBaseException::StorePendingError(pending, text);
  return code;
}

// Frame for operations that modify the table: write check, file lock probe, then an implicit level
// with write access. Exceptions end here as codes, so callers only have to look at the result.
TqvErrorCode TqvServerTableCursor::RunInWriteFrame(const std::function<TqvErrorCode()>& aOperation)
{
  try {
    TqvErrorCode code = CheckWriteAccess();
    if (code != 0)
      return code;
    bool probeGranted = false;
    code = AcquireFileLockProbe(probeGranted);
    if (code != 0)
      return code;
    // Releases the probe on each way out of the frame, but only if it was granted; otherwise there
    // is nothing of this call's to give back.
    struct TProbe {
      TqvServerTableCursor* Cursor;
      bool Granted;
      ~TProbe()
      {
        if (!Granted)
          return;
        // A destructor must not let an exception escape, since that would terminate the program.
        // The release failure is passed to ErrorFromException and the operation's own code stays
        // the result.
        try {
          Cursor->ReleaseFileLockProbe();
        } catch (...) {
          Cursor->ErrorFromException(std::current_exception());
        }
      }
    } probe{this, probeGranted};
    // The result is computed before probe is destroyed, so the file lock probe is held until the
    // level has been committed or rolled back.
    return RunInImplicitLevel(true, false, aOperation);
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

// Frame for reading operations: it holds read access just for the length of aOperation and opens
// no transaction level, so the operation runs in whatever transaction is current.
TqvErrorCode TqvServerTableCursor::RunInReadFrame(const std::function<TqvErrorCode()>& aOperation)
{
  try {
    TqvErrorCode code = AcquireTableAccess(false, false);
    if (code != 0)
      return code;
    try {
      code = aOperation();
    } catch (...) {
      // Access must be given back before the exception moves on, because the outer handler only
      // converts it to a code and releases nothing.
      ReleaseTableAccess();
      throw;
    }
    ReleaseTableAccess();
    return code;
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

// ---------------------------------------------------------------------------
// BLOB operations

namespace {

// The source cursor's read access for the length of a copy.
class TSourceAccess {
 public:
  // Throws when access is refused. The object then never comes into being and its destructor does
  // not run, so access that was not obtained is not released either.
  explicit TSourceAccess(TqvServerTableCursor* aSource) : fSource(aSource)
  {
    CheckBlobCode(aSource->AcquireTableAccess(false, false));
  }
  ~TSourceAccess() { fSource->ReleaseTableAccess(); }
  // A copy would release the same access a second time.
  TSourceAccess(const TSourceAccess&) = delete;
  TSourceAccess& operator=(const TSourceAccess&) = delete;

 private:
  TqvServerTableCursor* fSource;
};

}  // namespace

TqvErrorCode TqvServerTableCursor::DoBlobCreate(int32_t aField, TqvBlobNr& aBlobNr)
{
  // GetCurrentTransaction is called inside the lambda on purpose: it runs after the implicit level
  // has started and so sees the transaction of that level. Called outside, it could give nothing
  // or an earlier state. Capturing by reference is fine because the frame runs the lambda before
  // it returns.
  return RunInWriteFrame([&] { return fBlobHandler->CreateBlob(GetCurrentTransaction(), aField, aBlobNr); });
}

TqvErrorCode TqvServerTableCursor::DoBlobCreateFile(int32_t aField, TqvBlobNr& aBlobNr,
                                                    std::u16string_view aFileName)
{
  return RunInWriteFrame(
      [&] { return fBlobHandler->CreateFileBlob(GetCurrentTransaction(), aField, aBlobNr, aFileName); });
}

// Unlike the other create operations this one opens no implicit level and takes no file lock
// probe. It works in the transaction the caller already has, so undoing a failed link is up to
// that transaction.
TqvErrorCode TqvServerTableCursor::DoBlobCreateLink(int32_t aField, TqvBlobNr& aBlobNr, TqvBlobNr aLinkedBlobNr,
                                                    std::u16string_view aTableName)
{
  try {
    // Tested first so that a read-only cursor answers with its specific error rather than with the
    // one from the general write check.
    if (IsReadOnly())
      return GetReadOnlyError();
    TqvErrorCode code = CheckWriteAccess();
    if (code == 0)
      code = AcquireTableAccess(true, false);
    if (code != 0)
      return code;
    return fBlobHandler->CreateLinkBlob(GetCurrentTransaction(), aField, aBlobNr, aLinkedBlobNr, aTableName);
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

TqvErrorCode TqvServerTableCursor::DoBlobFree(int32_t aField, TqvBlobNr aBlobNr)
{
  return RunInWriteFrame([&] { return fBlobHandler->DeleteBlob(GetCurrentTransaction(), aField, aBlobNr); });
}

TqvErrorCode TqvServerTableCursor::DoBlobFreeIfEmpty(int32_t aField, TqvBlobNr aBlobNr)
{
  bool deleted = false;
  const TqvErrorCode code = RunInWriteFrame(
      [&] { return fBlobHandler->DeleteBlobIfEmpty(GetCurrentTransaction(), aField, deleted, aBlobNr); });
  // A successful deletion is reported as qvErrBlobModified, after the level has been committed.
  // Callers must take this code as the news that the BLOB number is gone, not as a failure; 0
  // means the BLOB was not empty and is still there.
  if (code == 0 && deleted)
    return qvErrBlobModified;
  return code;
}

TqvErrorCode TqvServerTableCursor::DoBlobRead(int32_t aField, uint32_t aOffset, bool aCachedView,
                                              platform::TStream* aStream, uint32_t aLength, TqvBlobNr aBlobNr)
{
  // While a filter is being evaluated, reads use the cached view even if the caller did not ask
  // for it. DoBlobGetLength applies the same rule, so a length and the data read after it come
  // from the same view.
  const bool cached = aCachedView || GetFilterEvaluationDepth() > 0;
  return RunInReadFrame([&] {
    return fBlobHandler->ReadBlob(GetCurrentTransaction(), aField, aOffset, aLength, aStream, aBlobNr, cached);
  });
}

TqvErrorCode TqvServerTableCursor::DoBlobWrite(int32_t aField, uint32_t aOffset, uint32_t aCount,
                                               const void* aBuffer, TqvBlobNr aBlobNr)
{
  return RunInWriteFrame([&] {
    return fBlobHandler->WriteBlob(GetCurrentTransaction(), aField, aOffset, aCount, aBuffer, aBlobNr);
  });
}

TqvErrorCode TqvServerTableCursor::DoBlobTruncate(int32_t aField, uint32_t aLength, TqvBlobNr aBlobNr)
{
  return RunInWriteFrame(
      [&] { return fBlobHandler->TruncateBlob(GetCurrentTransaction(), aField, aLength, aBlobNr); });
}

TqvErrorCode TqvServerTableCursor::DoBlobGetLength(int32_t aField, uint32_t& aLength, bool aCachedView,
                                                   TqvBlobNr aBlobNr)
{
  const bool cached = aCachedView || GetFilterEvaluationDepth() > 0;
  return RunInReadFrame(
      [&] { return fBlobHandler->GetBlobLength(GetCurrentTransaction(), aField, aLength, aBlobNr, cached); });
}

TqvErrorCode TqvServerTableCursor::DoBlobIsCached(int32_t aField, bool& aCached, TqvBlobNr aBlobNr)
{
  return RunInReadFrame([&] { return fBlobHandler->IsBlobCached(aField, aCached, aBlobNr); });
}

TqvErrorCode TqvServerTableCursor::DoBlobGetExternalName(int32_t aField, std::u16string& aName, TqvBlobNr aBlobNr)
{
  aName.clear();
  try {
    TqvBaseBlobEngine* engine = fTable->GetBlobEngine();
    if (!engine)
      return qvErrNotSupported;
    TqvBaseTransaction* transaction = GetCurrentTransaction();
    // A file BLOB answers with its file name. For others the link information is asked, of which
    // only the name is kept. The handler's result is not looked at, so a BLOB that is neither
    // still answers 0.
    if (engine->GetFileBlobName(transaction, aName, aBlobNr))
      return 0;
    TqvBlobNr linked = 0;
    fBlobHandler->GetLinkBlobInfo(transaction, aField, aName, linked, aBlobNr);
    return 0;
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

// Copies up to aByteLimit bytes from the start of the source BLOB over the start of the target
// BLOB and returns how many were copied. The caller must already hold read access on the source
// and write access here. Failures leave as exceptions, and nothing past the copied part of the
// target is touched.
uint32_t TqvServerTableCursor::CopyBlobChunks(TqvServerTableCursor* aSource, uint64_t aByteLimit,
                                              TqvBlobNr aSourceBlobNr, TqvBlobNr aDestBlobNr)
{
  auto* sourceHandler = dynamic_cast<TqvEngineBlobHandler*>(aSource->fBlobHandler.get());
  TqvBaseBlobEngine* target = fTable->GetBlobEngine();
  if (!sourceHandler || !target)
    throw EqvServerEngineException(qvErrNotSupported);
  TqvBaseTransaction* targetTransaction = GetCurrentTransaction();
  TqvBaseTransaction* sourceTransaction = aSource->GetCurrentTransaction();
  uint32_t length = 0;
  CheckBlobCode(sourceHandler->EngineLength(sourceTransaction, length, aSourceBlobNr));
  // A limit of -1 arrives as the largest 64-bit value, so the source length wins and the whole
  // BLOB is copied. The result never exceeds a 32-bit length, which makes the narrowing casts
  // below lossless.
  const uint64_t limit = std::min<uint64_t>(aByteLimit, length);
  // The buffer is no larger than needed: 300 bytes with a limit of 100 take a 100-byte buffer. A
  // BLOB of 2,500,000 bytes takes 1,048,576 and is moved in pieces of 1,048,576, 1,048,576 and
  // 402,848.
  const uint32_t chunk = uint32_t(std::min<uint64_t>({limit, kBlobCopyChunk}));
  if (chunk == 0)
    return 0;
  platform::TMemoryStream buffer;
  buffer.SetSize(chunk);
  uint32_t offset = 0;
  while (offset < limit) {
    const uint32_t wanted = uint32_t(std::min<uint64_t>(chunk, limit - offset));
    // Each read must start at the front of the buffer again, since the position afterwards is
    // taken as the number of bytes read.
    buffer.SetPosition(0);
    CheckBlobCode(sourceHandler->EngineRead(sourceTransaction, offset, wanted, &buffer, aSourceBlobNr));
    const uint32_t got = uint32_t(buffer.Position());
    // A read that yields nothing ends the copy; without this test the offset would stand still and
    // the loop would never finish.
    if (got == 0)
      break;
    target->WriteBlob(targetTransaction, offset, buffer.Memory(), got, aDestBlobNr);
    // Advances by what was read, not by what was wanted, so a short read leaves no gap in the
    // target.
    offset += got;
  }
  return offset;
}

// Creates a new BLOB here from one of another cursor. It opens no level itself; the mappers'
// overload at the end wraps it in a write frame, and other callers need a transaction of their
// own.
TqvErrorCode TqvServerTableCursor::DoBlobCopyFromCursor(TqvServerBaseCursor* aSource, int32_t aField,
                                                        int64_t aByteLimit, TqvBlobNr& aNewBlobNr, int32_t,
                                                        TqvBlobNr aSourceBlobNr)
{
  aNewBlobNr = 0;
  try {
    auto* source = dynamic_cast<TqvServerTableCursor*>(aSource);
    TqvBaseBlobEngine* sourceEngine = source ? source->fTable->GetBlobEngine() : nullptr;
    TqvBaseBlobEngine* target = fTable->GetBlobEngine();
    if (!sourceEngine || !target)
      return qvErrNotSupported;
    if (TqvErrorCode code = AcquireTableAccess(true, false); code != 0)
      return code;
    TSourceAccess access(source);
    std::u16string fileName;
    if (sourceEngine->GetFileBlobName(source->GetCurrentTransaction(), fileName, aSourceBlobNr)) {
      // The content of a file BLOB is not copied. Limit 0 gives an empty ordinary BLOB, -1 gives a
      // new file BLOB with the same file name, and a partial copy, say 100 bytes, is refused.
      if (aByteLimit == 0)
        target->CreateBlob(GetCurrentTransaction(), aNewBlobNr);
      else if (aByteLimit == -1)
        target->CreateFileBlob(GetCurrentTransaction(), fileName, aNewBlobNr);
      else
        return qvErrReadOnlyField;
      return 0;
    }
    // The number is kept in a local until the copy is complete, so a caller sees 0 rather than a
    // half-filled BLOB when a chunk fails. That BLOB is not deleted here; removing it is left to a
    // rollback.
    TqvBlobNr created = 0;
    target->CreateBlob(GetCurrentTransaction(), created);
    CopyBlobChunks(source, uint64_t(aByteLimit), aSourceBlobNr, created);
    aNewBlobNr = created;
    return 0;
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

TqvErrorCode TqvServerTableCursor::DoBlobCopyFromCursorEx(TqvServerBaseCursor* aSource, int64_t aByteLimit,
                                                          TqvBlobNr aDestBlobNr, TqvBlobNr aSourceBlobNr)
{
  try {
    auto* source = dynamic_cast<TqvServerTableCursor*>(aSource);
    TqvBaseBlobEngine* target = fTable->GetBlobEngine();
    if (!source || !target)
      return qvErrNotSupported;
    if (TqvErrorCode code = AcquireTableAccess(true, false); code != 0)
      return code;
    TSourceAccess access(source);
    const uint32_t copied = CopyBlobChunks(source, uint64_t(aByteLimit), aSourceBlobNr, aDestBlobNr);
    // Has to follow the copy, as only then is the final length known. If the target held 500 bytes
    // and 300 were copied, the old last 200 are cut off; a limit of 0 empties it.
    target->TruncateBlob(GetCurrentTransaction(), copied, aDestBlobNr);
    return 0;
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

// ---------------------------------------------------------------------------
// Named streams

TqvErrorCode TqvServerTableCursor::DoGetStreamNames(platform::TStringList& aList)
{
  // Streams are kept by the root table's stream engine, not by fTable as the BLOBs are, and the
  // other stream operations and the password change go to the root table too.
  return RunInReadFrame(
      [&] { return GetRootTable()->GetStreamEngine()->GetStreamNames(GetCurrentTransaction(), aList); });
}

TqvErrorCode TqvServerTableCursor::DoWriteStream(std::u16string_view aName, platform::TStream* aStream)
{
  return RunInWriteFrame(
      [&] { return GetRootTable()->GetStreamEngine()->WriteStream(GetCurrentTransaction(), aName, aStream); });
}

TqvErrorCode TqvServerTableCursor::DoReadStream(std::u16string_view aName, platform::TStream* aStream)
{
  return RunInReadFrame(
      [&] { return GetRootTable()->GetStreamEngine()->ReadStream(GetCurrentTransaction(), aName, aStream); });
}

TqvErrorCode TqvServerTableCursor::DoDeleteStream(std::u16string_view aName)
{
  return RunInWriteFrame(
      [&] { return GetRootTable()->GetStreamEngine()->DeleteStream(GetCurrentTransaction(), aName); });
}

// ---------------------------------------------------------------------------
// Auto-increment and password

TqvErrorCode TqvServerTableCursor::DoGetAutoIncValue(int64_t& aValue)
{
  aValue = 0;
  try {
    // A table without an auto-increment engine answers 0 with success here, whereas setting a
    // value on it answers qvErrNotSupported.
    if (TqvBaseAutoIncEngine* engine = fTable->GetAutoIncEngine())
      aValue = engine->GetValue(GetCurrentTransaction());
    return 0;
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

namespace {

// The engines keep unsigned 32-bit values: anything else would be stored cut
// to its low 32 bits.
bool AutoIncValueFits(int64_t aValue)
{
  // 4294967295 passes. 4294967296 would be stored as 0 and -1 as 4294967295.
  return aValue >= 0 && aValue <= int64_t(UINT32_MAX);
}

}  // namespace

TqvErrorCode TqvServerTableCursor::DoSetAutoIncValue(int64_t aValue)
{
  TqvBaseAutoIncEngine* engine = fTable->GetAutoIncEngine();
  if (!engine)
    return qvErrNotSupported;
  // Checked before the frame, so a value out of range starts no transaction level and takes no
  // locks.
  if (!AutoIncValueFits(aValue))
    return qvErrInvalidParam;
  return RunInWriteFrame([&] {
    engine->SetValue(GetCurrentTransaction(), uint32_t(aValue));
    return TqvErrorCode(0);
  });
}

// Leaves out the write check, the file lock probe, the table access and the implicit level, so the
// caller must have arranged these. The range check still applies.
TqvErrorCode TqvServerTableCursor::SetAutoIncValueUnchecked(int64_t aValue)
{
  try {
    TqvBaseAutoIncEngine* engine = fTable->GetAutoIncEngine();
    if (!engine)
      return qvErrNotSupported;
    if (!AutoIncValueFits(aValue))
      return qvErrInvalidParam;
    engine->SetValue(GetCurrentTransaction(), uint32_t(aValue));
    return 0;
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

TqvErrorCode TqvServerTableCursor::DoChangePassword(std::u16string_view aNewPassword)
{
  return RunInWriteFrame([&] { return GetRootTable()->ChangePassword(GetCurrentTransaction(), aNewPassword); });
}

// ---------------------------------------------------------------------------
// The mappers' seam

TqvErrorCode TqvServerTableCursor::DoGetAutoIncValue(uint32_t& aValue)
{
  int64_t value = 0;
  const TqvErrorCode code = DoGetAutoIncValue(value);
  // On failure aValue keeps what the caller had in it, unlike the 64-bit overload, which sets it
  // to 0 first.
  if (code == 0)
    aValue = uint32_t(value);
  return code;
}

TqvErrorCode TqvServerTableCursor::SetAutoIncValueUnchecked(uint32_t aValue)
{
  // The cast selects the 64-bit overload; without it this method would call itself without end.
  return SetAutoIncValueUnchecked(int64_t(aValue));
}

TqvErrorCode TqvServerTableCursor::DoBlobGetLength(int32_t aFieldNo, uint64_t aBlobNr, int64_t& aLength)
{
  uint32_t length = 0;
  const TqvErrorCode code = DoBlobGetLength(aFieldNo, length, false, aBlobNr);
  if (code == 0)
    aLength = length;
  return code;
}

TqvErrorCode TqvServerTableCursor::DoBlobRead(int32_t aFieldNo, uint64_t aBlobNr, int64_t aOffset, int64_t aLength,
                                              platform::TStream* aStream)
{
  // An offset beyond 32 bits is refused, but an excessive length is only clamped, because it
  // merely asks for more than a BLOB can hold: 5,000,000,000 becomes 4,294,967,295.
  if (aOffset < 0 || aLength < 0 || aOffset > int64_t(UINT32_MAX))
    return qvErrInvalidParam;
  return DoBlobRead(aFieldNo, uint32_t(aOffset), false, aStream, uint32_t(std::min<int64_t>(aLength, UINT32_MAX)),
                    aBlobNr);
}

TqvErrorCode TqvServerTableCursor::DoBlobWrite(int32_t aFieldNo, uint64_t aBlobNr, int64_t aOffset,
                                               const void* aData, int64_t aLength)
{
  // A write refuses an excessive length instead of clamping it, as clamping would silently drop
  // part of the caller's data.
  if (aOffset < 0 || aLength < 0 || aOffset > int64_t(UINT32_MAX) || aLength > int64_t(UINT32_MAX))
    return qvErrInvalidParam;
  return DoBlobWrite(aFieldNo, uint32_t(aOffset), uint32_t(aLength), aData, aBlobNr);
}

TqvErrorCode TqvServerTableCursor::DoBlobCopyFromCursor(IqvMapperCursor* aSourceCursor, int32_t aSourceFieldNo,
                                                        int64_t aCount, uint64_t& aNewBlobNr, int32_t aTargetFieldNo,
                                                        uint64_t aSourceBlobNr)
{
  auto* source = dynamic_cast<TqvServerTableCursor*>(aSourceCursor);
  if (!source)
    return qvErrNotSupported;
  // The copy runs as a write: an implicit level with the table's write
  // access, the source read with its own cursor's transaction.
  return RunInWriteFrame([&] {
    // The cast picks the overload for server cursors. The two field numbers change places on the
    // way: the target field goes second and the source field fifth. A count of -1 passes through
    // and still means the whole BLOB.
    return DoBlobCopyFromCursor(static_cast<TqvServerBaseCursor*>(source), aTargetFieldNo, aCount, aNewBlobNr,
                                aSourceFieldNo, aSourceBlobNr);
  });
}

}  // namespace quill
