// The cursor record editor: edits the records of a table directly through a
// server cursor with a record buffer of its own, as a small dataset does
// (insert, edit, set field values, post or cancel). The SQL engine's
// statement log writes its rows with it.
//
// Modes: 0 idle, 1 inserting, 2 editing. Insert and Edit refuse unless
// idle ("Already in Insert or Edit mode"); SetFieldValue, SetFieldText, Post
// and Cancel refuse while idle ("Not in Insert or Edit mode"). These
// refusals are EqvBaseException without a code (SetFieldText refuses while
// idle too: it would write the current record's BLOB without its lock); a cursor that answers a
// code raises EqvBaseException with that code. A failing Post leaves the
// mode as it was, so the caller can Cancel.
//
// Edit reads the current record with a write lock; a refused lock or a
// vanished record raises its code and the editor stays idle, so no later
// Post can write a stale buffer over the record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllMemMan.h"

namespace quill::platform {
class Variant;
}

namespace quill {

class TqvFieldsDescriptor;
class TqvServerBaseCursor;

class TqvsdCursorWrapper : public TqvObject {
  QV_CLASS(TqvsdCursorWrapper)

 public:
  enum TMode : uint8_t { kIdle = 0, kInserting = 1, kEditing = 2 };

  // Takes the cursor over when aOwnsCursor (it is freed with the editor,
  // also when this constructor raises), makes the buffer and positions at
  // the first record: a refused move raises; no first record sets at-end.
  explicit TqvsdCursorWrapper(TqvServerBaseCursor* aCursor, bool aOwnsCursor = true);
  // Releases an open edit's lock, then the cursor when owned.
  ~TqvsdCursorWrapper() override;
  TqvsdCursorWrapper(const TqvsdCursorWrapper&) = delete;
  TqvsdCursorWrapper& operator=(const TqvsdCursorWrapper&) = delete;

  // An empty record with the table's insert defaults; mode 1.
  void Insert();
  // The current record, write-locked; mode 2.
  void Edit();
  // Stores aValue into the field aName of the buffer (fields descriptor
  // conversion and errors).
  void SetFieldValue(std::u16string_view aName, const platform::Variant& aValue);
  // Writes a memo BLOB field: a BLOB memo in the system ANSI code page, a
  // wide memo as UTF-16. A field without a BLOB gets a new one (an empty
  // text sets it NULL instead); an existing BLOB is cut to the new length
  // and written over, and stays in place when the text is empty (the field
  // becomes NULL). 10038 for an unknown field, 10000 for another type.
  void SetFieldText(std::u16string_view aName, std::u16string_view aText);
  // Inserts (mode 1) or modifies and unlocks (mode 2), reads the current
  // record again and returns to idle.
  void Post();
  // Returns to idle (an edit's lock released) and reads the current record
  // again, dropping the buffer's changes.
  void Cancel();

  TMode GetMode() const noexcept { return fMode; }
  bool GetAtBeginning() const noexcept { return fAtBeginning; }
  bool GetAtEnd() const noexcept { return fAtEnd; }
  TqvServerBaseCursor* GetCursor() const noexcept { return fCursor; }
  TqvFieldsDescriptor* GetFieldsDescriptor() const noexcept { return fFields; }
  const uint8_t* GetRecordBuffer() const noexcept { return fBuffer.data(); }

 private:
  // A nonzero code raises EqvBaseException with it.
  static void Check(TqvErrorCode aCode);
  void RequireIdle() const;
  void RequireEditing() const;
  // Leaving mode 2 releases the record lock; the same mode does nothing.
  void SetMode(TMode aMode);
  void ReadCurrent();

  TqvServerBaseCursor* fCursor;
  struct TCursorFree {
    void operator()(TqvServerBaseCursor* aCursor) const;
  };
  std::unique_ptr<TqvServerBaseCursor, TCursorFree> fOwnedCursor;
  TqvFieldsDescriptor* fFields = nullptr;
  std::vector<uint8_t> fBuffer;
  TMode fMode = kIdle;
  bool fAtBeginning = true;
  bool fAtEnd = false;
};

}  // namespace quill
