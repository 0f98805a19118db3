// What the rule engines of a table (default values, validations, CHECK
// constraints, referential integrity) know of the cursor they are made for.
// The server engine's table cursor implements it, and so does the
// restructure for the records it writes into a new table; the engines keep
// the cursor for the life of their handler and the SQL engine's check
// statements read BLOB contents through it.
#pragma once

#include <cstdint>
#include <string>

#include "engine/foundation/qvllBde.h"

namespace quill {

namespace platform {
class TStream;
}
class TqvAbstractDatabase;

class IqvRuleCursor {
 public:
  // The user name with which the session that owns the cursor's database
  // was opened.
  virtual std::u16string GetSessionUserName() = 0;

  // The database whose session and tables the rules that run statements
  // (the SQL engine's CHECK constraints) use: its session's literal locale,
  // and the tables their sub-queries read. nullptr where there is none.
  virtual TqvAbstractDatabase* GetRuleDatabase() { return nullptr; }

  // The length of BLOB aBlobNr of field aField in the record under check
  // (with aOld of the record before the change), and its first aLength
  // bytes appended to aStream. 12289 where the cursor reads no BLOBs.
  virtual TqvErrorCode RuleBlobGetLength(int32_t aField, bool aOld, uint64_t aBlobNr, uint32_t& aLength)
  {
    (void)aField, (void)aOld, (void)aBlobNr;
    aLength = 0;
    return qvErrNotSupported;
  }
  virtual TqvErrorCode RuleBlobRead(int32_t aField, bool aOld, uint64_t aBlobNr, uint32_t aLength,
                                    platform::TStream* aStream)
  {
    (void)aField, (void)aOld, (void)aBlobNr, (void)aLength, (void)aStream;
    return qvErrNotSupported;
  }

 protected:
  ~IqvRuleCursor() = default;
};

}  // namespace quill
