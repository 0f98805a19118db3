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

 protected:
  ~IqvMapperCursor() = default;
};

}  // namespace quill
