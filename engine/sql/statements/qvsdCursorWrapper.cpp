#include "engine/sql/statements/qvsdCursorWrapper.h"

#include <algorithm>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/qvsrServerBaseCursor.h"
#include "engine/storage/engines/qvsdDefaultValueEngine.h"
#include "platform/CodePages.h"
#include "platform/Variants.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvsdCursorWrapper, TqvObject)

void TqvsdCursorWrapper::TCursorFree::operator()(TqvServerBaseCursor* aCursor) const
{
  aCursor->Free();
}

TqvsdCursorWrapper::TqvsdCursorWrapper(TqvServerBaseCursor* aCursor, bool aOwnsCursor)
    : fCursor(aCursor), fOwnedCursor(aOwnsCursor ? aCursor : nullptr)
{
  platform::Assert(fCursor != nullptr);
  fFields = fCursor->GetDictionary()->GetFieldsDescriptor();
  fBuffer.assign(static_cast<size_t>(fFields->GetRecordLength()), 0);
  fMode = kIdle;
  fAtBeginning = true;
  fAtEnd = false;
  Check(fCursor->SetToBegin());
  if (fCursor->RecordGetNext(0, fBuffer.data()) != qvErrNone)
    fAtEnd = true;
}

// An edit still open ends with the editor: a cursor the editor does not own
// would otherwise keep the record locked.
TqvsdCursorWrapper::~TqvsdCursorWrapper()
{
  if (fMode == kEditing)
    fCursor->RecordRelLock(true);
}

void TqvsdCursorWrapper::Check(TqvErrorCode aCode)
{
  if (aCode != qvErrNone)
    throw EqvBaseException(aCode);
}

void TqvsdCursorWrapper::RequireIdle() const
{
  if (fMode != kIdle)
    throw EqvBaseException(qvNoCode, u"Already in Insert or Edit mode");
}

void TqvsdCursorWrapper::RequireEditing() const
{
  if (fMode == kIdle)
    throw EqvBaseException(qvNoCode, u"Not in Insert or Edit mode");
}

void TqvsdCursorWrapper::SetMode(TMode aMode)
{
  if (aMode == fMode)
    return;
  const TMode previous = fMode;
  fMode = aMode;
  if (previous == kEditing)
    fCursor->RecordRelLock(true);
}

// The code is not checked: at the end of an empty table there is no record
// to read, and the buffer is only shown, never written, while idle.
void TqvsdCursorWrapper::ReadCurrent()
{
  fCursor->RecordGet(0, fBuffer.data());
}

void TqvsdCursorWrapper::Insert()
{
  RequireIdle();
  std::fill(fBuffer.begin(), fBuffer.end(), 0);
  fFields->InitRecord(fBuffer.data());
  // InitRecord only empties the buffer: the defaults come from the
  // cursor's default-value engines.
  if (TqvDefaultValueHandler* defaults = fCursor->GetDefaultValueHandler())
    defaults->ApplyInsertDefaults(fBuffer.data());
  SetMode(kInserting);
}

void TqvsdCursorWrapper::Edit()
{
  RequireIdle();
  // A refused lock or a record that is gone leaves the editor idle.
  Check(fCursor->RecordGet(2, fBuffer.data()));
  SetMode(kEditing);
}

void TqvsdCursorWrapper::SetFieldValue(std::u16string_view aName, const platform::Variant& aValue)
{
  RequireEditing();
  fFields->SetRecordFieldValueByName(fBuffer.data(), aName, aValue);
}

void TqvsdCursorWrapper::SetFieldText(std::u16string_view aName, std::u16string_view aText)
{
  // While idle a write would change the stored BLOB of the current record
  // without its lock.
  RequireEditing();
  const int32_t field = fFields->IndexOfField(aName);
  if (field < 0)
    throw EqvBaseException(qvErrInvalidFieldName);
  std::string bytes;
  switch (fFields->GetField(field)->GetType()) {
    case qvtBlobMemo:
      // Characters the code page cannot hold become its default character.
      platform::WideToMultiByte(platform::CP_ACP, aText, bytes);
      break;
    case qvtBlobWideMemo:
      bytes.reserve(aText.size() * 2);
      for (char16_t c : aText) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
      }
      break;
    default:
      throw EqvBaseException(qvErrInvalidFieldType);
  }
  const auto length = static_cast<uint32_t>(bytes.size());

  uint8_t stored[8] = {};
  bool isNull = false;
  fFields->GetRecordFieldData(field, fBuffer.data(), stored, isNull);
  TqvBlobNr blobNr = 0;
  for (int i = 7; i >= 0; --i)
    blobNr = (blobNr << 8) | stored[i];

  if (blobNr == 0) {
    if (bytes.empty()) {
      fFields->SetRecordFieldNull(field, fBuffer.data(), true);
      return;
    }
    Check(fCursor->BlobCreate(field, blobNr));
    Check(fCursor->BlobWrite(field, 0, length, bytes.data(), blobNr));
  } else {
    // An empty text makes the field NULL and leaves the BLOB as it is: what
    // becomes of it is the record change's business.
    if (bytes.empty()) {
      fFields->SetRecordFieldNull(field, fBuffer.data(), true);
      return;
    }
    uint32_t current = 0;
    Check(fCursor->BlobGetLength(field, current, false, blobNr));
    if (length < current)
      Check(fCursor->BlobTruncate(field, length, blobNr));
    Check(fCursor->BlobWrite(field, 0, length, bytes.data(), blobNr));
  }
  // Storing the number also clears the field's NULL flag.
  for (int i = 0; i < 8; ++i)
    stored[i] = static_cast<uint8_t>(blobNr >> (8 * i));
  fFields->SetRecordFieldData(field, fBuffer.data(), stored);
}

void TqvsdCursorWrapper::Post()
{
  RequireEditing();
  if (fMode == kInserting)
    Check(fCursor->RecordInsert(0, fBuffer.data()));
  else
    Check(fCursor->RecordModify(fBuffer.data(), true));
  ReadCurrent();
  SetMode(kIdle);
}

void TqvsdCursorWrapper::Cancel()
{
  RequireEditing();
  SetMode(kIdle);
  ReadCurrent();
}

}  // namespace quill
