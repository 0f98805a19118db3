// What the mapper engines and converters reach of the two cursors of a
// mapping run (a table task copying records from a source into a target
// table, or a data-definition statement restructuring a table). The
// server's table cursor implements it; tests use an in-memory cursor.
//
// The operations that answer an engine error code (0 for success) never
// raise: a failure is the code, with its explanation left as the thread's
// pending error (EqvBaseException::SetPendingError). The mapper engines
// raise the code outside the per-record path and return it from MapRecord.
#pragma once

#include <cstdint>

#include "engine/foundation/qvllTypes.h"

namespace quill::platform {
class TStream;
}

namespace quill {

class IqvRuleCursor;
class TqvBaseTableDescriptor;

class IqvMapperCursor {
 public:
  // The descriptor of the cursor's table: its fields descriptor lays out the
  // record buffers the cursor reads and takes, its tables descriptor lists
  // the nested tables. Never nullptr; it lives as long as the cursor.
  virtual TqvBaseTableDescriptor* GetTableDescriptor() = 0;

  // The table's current auto-increment value into aValue (0 for a table
  // that has never generated one). Answers 0, or the error code and leaves
  // aValue alone.
  virtual TqvErrorCode DoGetAutoIncValue(uint32_t& aValue) = 0;
  // Sets the table's auto-increment value to aValue, lower or higher than
  // before, without taking locks and outside any transaction: the mapping
  // runs of table tasks hold the table exclusively. Answers 0 or the error
  // code.
  virtual TqvErrorCode SetAutoIncValueUnchecked(uint32_t aValue) = 0;

  // The cursor as the default-value engines of its table see it (for the
  // session's user name); nullptr when the cursor has none to offer.
  virtual IqvRuleCursor* GetRuleCursor() = 0;

  // The BLOBs of the cursor's table, as the BLOB mappers reach them. A BLOB
  // field stores the 64-bit number of its BLOB (0: none); aFieldNo is the
  // field's number in the table's fields descriptor. These inner
  // operations take neither the session lock nor a time-out; each holds the
  // cursor's table access for the call. Each answers 0 or the error code,
  // and leaves its outputs alone on failure.
  //
  // The length in bytes of the BLOB aBlobNr of field aFieldNo.
  virtual TqvErrorCode DoBlobGetLength(int32_t aFieldNo, uint64_t aBlobNr, int64_t& aLength) = 0;
  // Writes up to aLength bytes of the BLOB from aOffset into aStream at its
  // position.
  virtual TqvErrorCode DoBlobRead(int32_t aFieldNo, uint64_t aBlobNr, int64_t aOffset, int64_t aLength,
                                  platform::TStream* aStream) = 0;
  // Creates a new, empty BLOB for field aFieldNo; its number into aBlobNr.
  virtual TqvErrorCode DoBlobCreate(int32_t aFieldNo, uint64_t& aBlobNr) = 0;
  // Writes aLength bytes from aData into the BLOB at aOffset.
  virtual TqvErrorCode DoBlobWrite(int32_t aFieldNo, uint64_t aBlobNr, int64_t aOffset, const void* aData,
                                   int64_t aLength) = 0;
  // Frees the BLOB.
  virtual TqvErrorCode DoBlobFree(int32_t aFieldNo, uint64_t aBlobNr) = 0;
  // Copies aCount bytes (-1: all) of the BLOB aSourceBlobNr of field
  // aSourceFieldNo of aSourceCursor's table into a new BLOB of field
  // aTargetFieldNo of this cursor's table, whose number goes to
  // aNewBlobNr. The bytes never pass through the caller. A source cursor
  // of another kind than this one is refused with its error code.
  virtual TqvErrorCode DoBlobCopyFromCursor(IqvMapperCursor* aSourceCursor, int32_t aSourceFieldNo, int64_t aCount,
                                            uint64_t& aNewBlobNr, int32_t aTargetFieldNo, uint64_t aSourceBlobNr) = 0;

 protected:
  ~IqvMapperCursor() = default;
};

}  // namespace quill
