// BLOB handlers: every table cursor owns one (made for the cursor, its
// table's fields descriptor, the database's BLOB link handler and the
// table's BLOB engine), and all its BLOB operations, and the BLOB side of
// its record inserts, modifications and deletions, go through it. The null handler serves tables without BLOBs, the
// pass-through handler (qvsrBlobHandlerPassthrough) forwards to the table's
// BLOB engine, the caching handler (qvsrBlobHandlerCaching) keeps the
// changes made to BLOBs of existing records apart until the record change
// is applied. Link BLOBs are resolved through the database's BLOB link
// handler.
//
// Handler operations answer an error code (0: success) and do not raise:
// an exception inside one becomes its code (ErrorFromException). A field
// number of -1 means that the field is not known; the stored-version flag
// asks for a BLOB as stored, bypassing any cached copy.
//
// Calling order of the table cursor: an insert calls PrepareInsertBlobs with
// the new record before its notifications and validations; a modification
// calls PrepareModifyBlobs with the new record before the record is written
// and ApplyModifyBlobs with the old and the new record after the indices
// and the after-notifications; a deletion calls DeleteRecordBlobs; a
// cancelled change (the record's lock released) calls DiscardChanges; an
// insert that fails after PrepareInsertBlobs calls RestoreInsertBlobs. While
// HasCachedBlobs is true the cursor runs an insert or a modification in a
// nested transaction level of its own.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/foundation/qvllMemMan.h"
#include "engine/server/qvsdServerEngineObjects.h"
#include "engine/storage/engines/qvsrBlobEngineBase.h"

namespace quill::platform {
class TStream;
}  // namespace quill::platform

namespace quill {

class TqvBaseTransaction;
class TqvFieldsDescriptor;
class TqvServerTableCursor;

QV_DECLARE_EXCEPTION(EqvBaseBlobHandlerException, EqvBaseException)

// Resolves link BLOBs: the linked BLOB of a table of the same database. A
// server object of its database (the parent), made with platform::Create
// and freed with Free().
class TqvBaseBlobLinkHandler : public TqvExtendableServerObject {
  QV_CLASS(TqvBaseBlobLinkHandler)
 public:
  using TqvExtendableServerObject::TqvExtendableServerObject;

  // Writes at most aCount bytes of the linked BLOB from aOffset on to the
  // stream.
  virtual TqvErrorCode ReadLinkBlob(std::u16string_view aTableName, uint32_t aOffset, TqvBlobNr aBlobNr,
                                    uint32_t aCount, platform::TStream* aStream) = 0;
  virtual TqvErrorCode GetLinkBlobLength(std::u16string_view aTableName, uint32_t& aLength, TqvBlobNr aBlobNr) = 0;
};

class TqvBaseBlobHandler : public TqvObject {
  QV_CLASS(TqvBaseBlobHandler)
 public:
  // aCursor is the table cursor that owns the handler (nullptr for a
  // handler used on its own).
  explicit TqvBaseBlobHandler(TqvServerTableCursor* aCursor) noexcept : fCursor(aCursor) {}

  TqvServerTableCursor* GetCursor() const noexcept { return fCursor; }

  virtual TqvErrorCode CreateBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, TqvBlobNr& aBlobNr) = 0;
  virtual TqvErrorCode CreateFileBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, TqvBlobNr& aBlobNr,
                                      std::u16string_view aFileName) = 0;
  virtual TqvErrorCode CreateLinkBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, TqvBlobNr& aBlobNr,
                                      TqvBlobNr aLinkedBlobNr, std::u16string_view aTableName) = 0;
  virtual TqvErrorCode DeleteBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, TqvBlobNr aBlobNr) = 0;
  // aDeleted tells whether the BLOB is gone: then the field that held it
  // must become NULL.
  virtual TqvErrorCode DeleteBlobIfEmpty(TqvBaseTransaction* aTransaction, int32_t aFieldNo, bool& aDeleted,
                                         TqvBlobNr aBlobNr) = 0;
  virtual TqvErrorCode TruncateBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, uint32_t aLength,
                                    TqvBlobNr aBlobNr) = 0;
  virtual TqvErrorCode WriteBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, uint32_t aOffset,
                                 uint32_t aCount, const void* aBuffer, TqvBlobNr aBlobNr) = 0;
  virtual TqvErrorCode GetBlobLength(TqvBaseTransaction* aTransaction, int32_t aFieldNo, uint32_t& aLength,
                                     TqvBlobNr aBlobNr, bool aStored) = 0;
  // True, the table name and the linked number for a link BLOB. Raises on
  // failure (it has no code to answer).
  virtual bool GetLinkBlobInfo(TqvBaseTransaction* aTransaction, int32_t aFieldNo, std::u16string& aTableName,
                               TqvBlobNr& aLinkedBlobNr, TqvBlobNr aBlobNr) = 0;
  virtual TqvErrorCode ReadBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, uint32_t aOffset,
                                uint32_t aCount, platform::TStream* aStream, TqvBlobNr aBlobNr, bool aStored) = 0;
  virtual TqvErrorCode IsBlobCached(int32_t aFieldNo, bool& aCached, TqvBlobNr aBlobNr) = 0;
  virtual TqvErrorCode DeleteRecordBlobs(TqvBaseTransaction* aTransaction, const uint8_t* aRecord) = 0;
  // May set BLOB fields of the new record to NULL (their BLOBs were empty
  // and are gone).
  virtual TqvErrorCode PrepareInsertBlobs(TqvBaseTransaction* aTransaction, uint8_t* aNewRecord) = 0;
  virtual TqvErrorCode PrepareModifyBlobs(TqvBaseTransaction* aTransaction, uint8_t* aNewRecord) = 0;
  virtual TqvErrorCode ApplyModifyBlobs(TqvBaseTransaction* aTransaction, const uint8_t* aOldRecord,
                                        const uint8_t* aNewRecord) = 0;
  virtual bool HasCachedBlobs() = 0;
  // A record change was cancelled (the cursor releases the record's lock):
  // what the handler kept apart for it, copies of stored BLOBs and the
  // deletions it remembered, is dropped, so the stored BLOBs read as stored
  // and a later record change does not write or delete them. The base keeps
  // nothing apart: 0.
  virtual TqvErrorCode DiscardChanges() { return 0; }
  // The record insert that last called PrepareInsertBlobs failed: the new
  // BLOBs it took over for the record are the record buffer's own again,
  // so that the same buffer can be changed and inserted once more. The
  // base takes nothing over: 0.
  virtual TqvErrorCode RestoreInsertBlobs() { return 0; }

 protected:
  // The code of an exception raised inside an operation: as the owning
  // cursor converts it, else the plain conversion.
  virtual TqvErrorCode ErrorFromException(const std::exception_ptr& aException);

  // Runs aAction: its code (0 when it answers none), or the code of what it
  // raised.
  template <typename TAction>
  TqvErrorCode Guarded(TAction&& aAction)
  {
    try {
      if constexpr (std::is_void_v<decltype(aAction())>) {
        aAction();
        return 0;
      } else {
        return aAction();
      }
    } catch (...) {
      return ErrorFromException(std::current_exception());
    }
  }

  TqvServerTableCursor* fCursor;
};

// Tables without a BLOB engine or without BLOB fields: every BLOB operation
// answers 12289, the record hooks do nothing.
class TqvNullBlobHandler : public TqvBaseBlobHandler {
  QV_CLASS(TqvNullBlobHandler)
 public:
  using TqvBaseBlobHandler::TqvBaseBlobHandler;

  TqvErrorCode CreateBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, TqvBlobNr& aBlobNr) override;
  TqvErrorCode CreateFileBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, TqvBlobNr& aBlobNr,
                              std::u16string_view aFileName) override;
  TqvErrorCode CreateLinkBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, TqvBlobNr& aBlobNr,
                              TqvBlobNr aLinkedBlobNr, std::u16string_view aTableName) override;
  TqvErrorCode DeleteBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, TqvBlobNr aBlobNr) override;
  TqvErrorCode DeleteBlobIfEmpty(TqvBaseTransaction* aTransaction, int32_t aFieldNo, bool& aDeleted,
                                 TqvBlobNr aBlobNr) override;
  TqvErrorCode TruncateBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, uint32_t aLength,
                            TqvBlobNr aBlobNr) override;
  TqvErrorCode WriteBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, uint32_t aOffset, uint32_t aCount,
                         const void* aBuffer, TqvBlobNr aBlobNr) override;
  TqvErrorCode GetBlobLength(TqvBaseTransaction* aTransaction, int32_t aFieldNo, uint32_t& aLength,
                             TqvBlobNr aBlobNr, bool aStored) override;
  bool GetLinkBlobInfo(TqvBaseTransaction* aTransaction, int32_t aFieldNo, std::u16string& aTableName,
                       TqvBlobNr& aLinkedBlobNr, TqvBlobNr aBlobNr) override;
  TqvErrorCode ReadBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, uint32_t aOffset, uint32_t aCount,
                        platform::TStream* aStream, TqvBlobNr aBlobNr, bool aStored) override;
  TqvErrorCode IsBlobCached(int32_t aFieldNo, bool& aCached, TqvBlobNr aBlobNr) override;
  TqvErrorCode DeleteRecordBlobs(TqvBaseTransaction* aTransaction, const uint8_t* aRecord) override;
  TqvErrorCode PrepareInsertBlobs(TqvBaseTransaction* aTransaction, uint8_t* aNewRecord) override;
  TqvErrorCode PrepareModifyBlobs(TqvBaseTransaction* aTransaction, uint8_t* aNewRecord) override;
  TqvErrorCode ApplyModifyBlobs(TqvBaseTransaction* aTransaction, const uint8_t* aOldRecord,
                                const uint8_t* aNewRecord) override;
  bool HasCachedBlobs() override { return false; }
};

// What the pass-through and the caching handler share: the table's BLOB
// engine, the database's link handler (may be nullptr: then link BLOBs
// answer 12289), the fields descriptor and the numbers of the record's BLOB
// fields (qvtBlob, qvtBlobMemo, qvtBlobGraphic, qvtBlobWideMemo) in field
// order.
class TqvEngineBlobHandler : public TqvBaseBlobHandler {
  QV_CLASS(TqvEngineBlobHandler)
 public:
  TqvEngineBlobHandler(TqvServerTableCursor* aCursor, TqvFieldsDescriptor* aFields,
                       TqvBaseBlobLinkHandler* aLinkHandler, TqvBaseBlobEngine* aEngine);

  TqvBaseBlobEngine* GetBlobEngine() const noexcept { return fEngine; }
  TqvBaseBlobLinkHandler* GetLinkHandler() const noexcept { return fLinkHandler; }
  // The stored BLOB's length and bytes as the engine has them, link BLOBs
  // resolved through the link handler (no cached copy is looked at).
  TqvErrorCode EngineLength(TqvBaseTransaction* aTransaction, uint32_t& aLength, TqvBlobNr aBlobNr);
  TqvErrorCode EngineRead(TqvBaseTransaction* aTransaction, uint32_t aOffset, uint32_t aCount,
                          platform::TStream* aStream, TqvBlobNr aBlobNr);
  const std::vector<int32_t>& GetBlobFields() const noexcept { return fBlobFields; }

 protected:
  // The BLOB number a BLOB field of a record holds: 0 when it is NULL.
  TqvBlobNr RecordBlobNr(const uint8_t* aRecord, int32_t aField) const;
  void SetRecordBlobNull(uint8_t* aRecord, int32_t aField) const;

  TqvFieldsDescriptor* fFields;
  TqvBaseBlobLinkHandler* fLinkHandler;
  TqvBaseBlobEngine* fEngine;
  std::vector<int32_t> fBlobFields;
  TqvReadLinkBlobProc fReadLink;
  TqvGetLinkBlobLengthProc fLinkLength;
};

}  // namespace quill
