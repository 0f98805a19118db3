// The caching BLOB handler: a cursor opened with BLOB caching keeps the
// changes it makes to BLOBs of existing records apart until the record
// change is applied, so that the stored BLOBs change only together with the
// record. A cancelled change leaves the stored BLOBs as they were.
//
// The handler keeps one cache entry per BLOB it has to remember, keyed by
// the BLOB number of the cursor's table:
//   state 0, created: the BLOB was created through this handler and no
//            record references it yet (it is changed in place);
//   state 1, to delete: a record still references the BLOB, which is
//            deleted when the record change is applied;
//   state 2, copied: the BLOB's content was copied into the cache; reads
//            and writes use the copy until the record change is applied,
//            which copies it back over the stored BLOB.
// An entry also records the BLOB field it belongs to (-1: not known); a
// field number given with an operation must match it unless either is -1
// (11896 otherwise). The copies are BLOBs of a private temporary table
// file, made on first need in the folder of the cursor's table and deleted
// with the handler; it is written without journal or sync, one short
// transaction per change of a copy. The entries themselves are few (the
// BLOBs of the records the cursor is changing) and stay in memory.
//
// An inconsistent cache state for an operation or a record change answers
// 11896 ("General BLOB error."); in the record hooks it also marks the
// transaction as failed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "engine/server/qvsrBlobHandlerBase.h"

namespace quill {

class TqvCachingBlobHandler : public TqvEngineBlobHandler {
  QV_CLASS(TqvCachingBlobHandler)
 public:
  TqvCachingBlobHandler(TqvServerTableCursor* aCursor, TqvFieldsDescriptor* aFields,
                        TqvBaseBlobLinkHandler* aLinkHandler, TqvBaseBlobEngine* aEngine);
  ~TqvCachingBlobHandler() override;

  // Create operations: the engine creates the BLOB, a state-0 entry
  // remembers it.
  TqvErrorCode CreateBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, TqvBlobNr& aBlobNr) override;
  TqvErrorCode CreateFileBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, TqvBlobNr& aBlobNr,
                              std::u16string_view aFileName) override;
  TqvErrorCode CreateLinkBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, TqvBlobNr& aBlobNr,
                              TqvBlobNr aLinkedBlobNr, std::u16string_view aTableName) override;
  // A BLOB created here is deleted at once; one a record references is
  // remembered for deletion (its copy dropped).
  TqvErrorCode DeleteBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, TqvBlobNr aBlobNr) override;
  // A BLOB created here and empty is deleted (aDeleted true); an empty copy
  // of a stored BLOB turns into its deletion when the change is applied
  // (aDeleted true: the field must become NULL); otherwise nothing.
  TqvErrorCode DeleteBlobIfEmpty(TqvBaseTransaction* aTransaction, int32_t aFieldNo, bool& aDeleted,
                                 TqvBlobNr aBlobNr) override;
  // A stored BLOB is copied first (Truncate copies at most the new length);
  // file and link BLOBs are read-only (10502).
  TqvErrorCode TruncateBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, uint32_t aLength,
                            TqvBlobNr aBlobNr) override;
  TqvErrorCode WriteBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, uint32_t aOffset, uint32_t aCount,
                         const void* aBuffer, TqvBlobNr aBlobNr) override;
  // The copy when there is one, unless aStored asks for the stored BLOB.
  TqvErrorCode GetBlobLength(TqvBaseTransaction* aTransaction, int32_t aFieldNo, uint32_t& aLength,
                             TqvBlobNr aBlobNr, bool aStored) override;
  bool GetLinkBlobInfo(TqvBaseTransaction* aTransaction, int32_t aFieldNo, std::u16string& aTableName,
                       TqvBlobNr& aLinkedBlobNr, TqvBlobNr aBlobNr) override;
  TqvErrorCode ReadBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, uint32_t aOffset, uint32_t aCount,
                        platform::TStream* aStream, TqvBlobNr aBlobNr, bool aStored) override;
  TqvErrorCode IsBlobCached(int32_t aFieldNo, bool& aCached, TqvBlobNr aBlobNr) override;
  // Drops the entries of the record's BLOBs and deletes the BLOBs.
  TqvErrorCode DeleteRecordBlobs(TqvBaseTransaction* aTransaction, const uint8_t* aRecord) override;
  // While entries exist: the new record's BLOBs created here are no longer
  // pending; empty ones are deleted and their fields set NULL.
  TqvErrorCode PrepareInsertBlobs(TqvBaseTransaction* aTransaction, uint8_t* aNewRecord) override;
  // While entries exist: empty BLOBs created here are deleted and empty
  // copies become deletions; their fields are set NULL.
  TqvErrorCode PrepareModifyBlobs(TqvBaseTransaction* aTransaction, uint8_t* aNewRecord) override;
  // While entries exist: replaced and removed BLOBs are deleted, copies
  // are written back over their BLOBs, and the entries dropped.
  TqvErrorCode ApplyModifyBlobs(TqvBaseTransaction* aTransaction, const uint8_t* aOldRecord,
                                const uint8_t* aNewRecord) override;
  bool HasCachedBlobs() override { return !fEntries.empty(); }
  // Copies and remembered deletions are dropped; BLOBs created here stay
  // pending (no stored record references them).
  TqvErrorCode DiscardChanges() override;
  // The BLOBs created here that the last PrepareInsertBlobs took over (and
  // did not delete) are pending again.
  TqvErrorCode RestoreInsertBlobs() override;

 private:
  enum class TState : uint8_t { Created = 0, ToDelete = 1, Copied = 2 };
  struct TEntry {
    TState State = TState::Created;
    int32_t FieldNo = -1;
    // The copy in the cache's table (0: none).
    TqvBlobNr Copy = 0;
  };
  class TCache;

  // False when the BLOB has no entry; 11896 when the field numbers differ.
  bool Find(int32_t aFieldNo, TqvBlobNr aBlobNr, TEntry& aEntry) const;
  void AddEntry(TqvBlobNr aBlobNr, TState aState, int32_t aFieldNo, TqvBlobNr aCopy = 0);
  // Drops the entry and its copy.
  void RemoveEntry(TqvBlobNr aBlobNr);
  // A new copy of the stored BLOB's first aLimit bytes.
  TqvBlobNr CopyIn(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr, uint32_t aLimit);
  // The copy written over the stored BLOB, which takes its length.
  void CopyBack(TqvBaseTransaction* aTransaction, TqvBlobNr aCopy, TqvBlobNr aBlobNr);
  // A stored BLOB that is to be copied must be a data BLOB (10502).
  void CheckWritable(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr);
  uint32_t CopyLength(TqvBlobNr aCopy);
  // Runs a record hook: its code, after which a failure marks the
  // transaction as failed.
  template <typename TAction>
  TqvErrorCode RecordHook(TqvBaseTransaction* aTransaction, TAction&& aAction);

  std::map<TqvBlobNr, TEntry> fEntries;
  // The BLOBs (number, field) the last PrepareInsertBlobs took over.
  std::vector<std::pair<TqvBlobNr, int32_t>> fInsertTaken;
  std::unique_ptr<TCache> fCache;
};

}  // namespace quill
