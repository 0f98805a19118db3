// Temporary tables: private tables of one dictionary's record layout that
// live exactly as long as the one cursor on them. The sort engine keeps its
// sorted runs in them.
//
// IqvTemporaryTableFactory makes them. The server engine's database
// implements it with unnamed temporary tables in its folder (read and
// written with lock type 0, records inserted without defaults,
// auto-increment or validation); TqvStorageTemporaryTables
// (qvseTemporaryTable) implements it directly over the storage engine.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/foundation/qvllMemMan.h"
#include "engine/foundation/qvllTypes.h"

namespace quill {

class TqvDataDictionary;

// A cursor on a temporary table. Records come back in the order in which
// they went in, byte for byte as they went in. The operations answer 0 or
// an error code; they do not raise. Freeing the cursor removes the table.
class TqvBaseTemporaryCursor : public TqvObject {
  QV_CLASS(TqvBaseTemporaryCursor)
 public:
  TqvBaseTemporaryCursor() = default;

  // Appends a copy of aRecord (the record length of the table's fields
  // descriptor), unchanged.
  virtual TqvErrorCode RecordInsert(const uint8_t* aRecord) = 0;
  // Positions the cursor before the first record.
  virtual TqvErrorCode SetToBegin() = 0;
  // Moves to the next record and copies it into aRecord; 8706 "At end of
  // table." after the last record.
  virtual TqvErrorCode RecordGetNext(uint8_t* aRecord) = 0;
};

using TqvTemporaryCursorPtr = std::unique_ptr<TqvBaseTemporaryCursor>;

class IqvTemporaryTableFactory {
 public:
  // A cursor on a new, empty temporary table with the record layout of
  // aDictionary (which the table copies; the caller keeps it). aTimeout is
  // the caller's remaining time-out in milliseconds (0: none). A table that
  // cannot be made raises the engine error with its code.
  virtual TqvTemporaryCursorPtr CreateTemporary(uint32_t aTimeout, TqvDataDictionary* aDictionary) = 0;

 protected:
  ~IqvTemporaryTableFactory() = default;
};

}  // namespace quill
