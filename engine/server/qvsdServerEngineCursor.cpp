/*
 * Supplies what the abstract cursor and statement can do without knowing the engine: joining and
 * leaving the database's lists, being counted, and default operations composed from the pure
 * virtual ones. Field access goes through Fields(), which asks the descendant for its table
 * descriptor, and BLOB contents come in through the FieldBlobLength and FieldBlobRead hooks. The
 * filter wrappers turn an expression or callback into a short-lived descriptor and pass it on
 * under RunInLock. Linking happens in the constructor and counting in AfterConstruction; teardown
 * undoes them in reverse, count first.
 */
#include "engine/server/qvsdServerEngineCursor.h"

#include <memory>

#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/qvllWideString.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFilterEngineSimpleExpression.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/foundation/qvsrTypes.h"
#include "engine/server/qvsdServerEngine.h"
#include "engine/storage/qvsrTransaction.h"
#include "platform/Variants.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvAbstractCursor, TqvAbstractTimeoutObject)
QV_IMPLEMENT_CLASS(TqvAbstractStatement, TqvAbstractTimeoutObject)

namespace {

// Assembles the number from its lowest byte up, whatever the host's byte order or the buffer's
// alignment: bytes 02 01 followed by six zeros give 0x0102, that is 258.
TqvBlobNr ReadBlobNr(const uint8_t* aBytes) noexcept
{
  TqvBlobNr value = 0;
  for (int i = 7; i >= 0; --i)
    value = (value << 8) | aBytes[i];
  return value;
}

// A type missing from this list is taken by GetFieldValue as a plain field, so its BLOB content
// would not be read through the cursor.
bool IsBlobType(TqvFieldType aType) noexcept
{
  return aType == qvtBlob || aType == qvtBlobMemo || aType == qvtBlobGraphic || aType == qvtBlobWideMemo;
}

// The temporary descriptors of the filter wrappers.
using TDescriptorPtr = std::unique_ptr<TqvBaseFilterDescriptor, TqvFreeObject>;

TDescriptorPtr ExpressionDescriptor(const uint8_t* aExpression)
{
  // The code page is taken from the calling thread at the moment of the call, so the same buffer
  // can be read differently on another thread.
  return TDescriptorPtr(TqvSimpleExpressionFilterDescriptor::CreateFromBuffer(aExpression, qvThreadAnsiCodePage()));
}

TDescriptorPtr CallbackDescriptor(uint32_t aUserData, TqvFilterCallback aCallback)
{
  return TDescriptorPtr(platform::Create<TqvCallbackFilterDescriptor>(aUserData, aCallback));
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvAbstractCursor

TqvAbstractCursor::TqvAbstractCursor(TqvAbstractDatabase* aDatabase, uint32_t aTimeout)
    : TqvAbstractTimeoutObject(aDatabase, aTimeout, aDatabase->GetSessionLock()), fDatabase(aDatabase)
{
  // Only the base part exists at this point, so nothing that walks the list may call the pure
  // virtual operations on this cursor until construction has finished.
  fDatabase->Cursors().Append(this);
}

TqvAbstractCursor::~TqvAbstractCursor()
{
  // Uses the database once more, which must therefore outlive its cursors.
  fDatabase->Cursors().Remove(this);
}

void TqvAbstractCursor::AfterConstruction()
{
  TqvAbstractTimeoutObject::AfterConstruction();
  qvCountServerObject(*this, TqvServerObjectKind::Cursor, fCounted, true);
}

void TqvAbstractCursor::BeforeDestruction()
{
  qvCountServerObject(*this, TqvServerObjectKind::Cursor, fCounted, false);
  TqvAbstractTimeoutObject::BeforeDestruction();
}

TqvErrorCode TqvAbstractCursor::RecordGetForKeyWithBookmark(int32_t aFieldCount, int32_t aPartialLength,
                                                            bool aFirstCall, bool aForward, uint8_t* aRecord,
                                                            const uint8_t* aKey, bool aIsKey, uint8_t* aBookmark,
                                                            int32_t aBookmarkSize, TqvErrorCode& aBookmarkCode)
{
  // Stays 0 when the key read fails, so a caller must look at the returned code first. A bookmark
  // that fails after a good read shows up only here, while the result is still 0.
  aBookmarkCode = qvErrNone;
  const TqvErrorCode code =
      RecordGetForKey(aFieldCount, aPartialLength, aFirstCall, aForward, aRecord, aKey, aIsKey);
  if (code == qvErrNone)
    aBookmarkCode = GetBookmark(aBookmark, aBookmarkSize);
  return code;
}

TqvErrorCode TqvAbstractCursor::RecordInsertWithBookmark(uint8_t aLockType, uint8_t* aRecord, uint8_t*, int32_t,
                                                         TqvErrorCode& aBookmarkCode)
{
  // The bookmark buffer is never touched here, and this answer stands even when the insert
  // succeeds, which tells the caller to fetch the bookmark another way.
  aBookmarkCode = qvErrNotSupported;
  return RecordInsert(aLockType, aRecord);
}

TqvErrorCode TqvAbstractCursor::RecordAppendWithBookmark(bool aToEnd, uint8_t aLockType, uint8_t* aRecord,
                                                         uint8_t* aBookmark, int32_t aBookmarkSize,
                                                         TqvErrorCode& aBookmarkCode)
{
  // Set before the move so that a failed SetToEnd or SetToBegin returns with it in place; once the
  // move succeeds, RecordInsertWithBookmark overwrites it.
  aBookmarkCode = qvErrNoCurrRec;
  if (const TqvErrorCode code = aToEnd ? SetToEnd() : SetToBegin(); code != qvErrNone)
    return code;
  return RecordInsertWithBookmark(aLockType, aRecord, aBookmark, aBookmarkSize, aBookmarkCode);
}

TqvFieldsDescriptor& TqvAbstractCursor::Fields() const
{
  // The cast is needed because GetTableDescriptor is not const. Both pointers are dereferenced, so
  // a descendant must have its table descriptor ready before any field access.
  TqvBaseTableDescriptor* table = const_cast<TqvAbstractCursor*>(this)->GetTableDescriptor();
  return *table->GetFieldsDescriptor();
}

void TqvAbstractCursor::GetFieldValue(const uint8_t* aRecord, int32_t aField, platform::Variant& aValue)
{
  TqvFieldsDescriptor& fields = Fields();
  TqvFieldDescriptor* field = fields.GetField(aField);
  const TqvFieldType type = field->GetFieldType();
  if (!IsBlobType(type)) {
    fields.GetRecordFieldValue(aRecord, aField, aValue);
    return;
  }
  // For a BLOB field the record holds only an eight-byte number; the content is fetched separately
  // by that number.
  uint8_t numberBytes[8] = {};
  bool isNull = true;
  fields.GetRecordFieldData(aField, aRecord, numberBytes, isNull);
  if (isNull) {
    aValue = platform::Variant::Null();
    return;
  }
  const TqvBlobNr blobNr = ReadBlobNr(numberBytes);
  uint32_t length = 0;
  // A failure raises before aValue is assigned, so the caller's variant keeps its earlier content.
  qvRaiseIfError(FieldBlobLength(aField, length, blobNr));
  // An empty BLOB becomes Null just like a NULL field, so callers cannot tell the two apart.
  if (length == 0) {
    aValue = platform::Variant::Null();
    return;
  }
  TqvMemoryStream stream;
  qvRaiseIfError(FieldBlobRead(aField, &stream, length, blobNr));
  const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
  // The conversions below go by what actually arrived in the stream, not by the length asked for.
  const size_t read = static_cast<size_t>(stream.Size());
  if (type == qvtBlobWideMemo) {
    // Two bytes make one character and an odd last byte is dropped: 5 bytes read give 2
    // characters.
    std::u16string text(read / 2, u'\0');
    // The low byte comes first, so 41 00 becomes u'A'.
    for (size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    aValue = platform::Variant(std::move(text));
  } else if (type == qvtBlobMemo) {
    TqvWideString text;
    qvStringToWideString(std::string_view(reinterpret_cast<const char*>(bytes), read), field->GetStorageCodePage(),
                         text);
    aValue = platform::Variant(std::move(text));
  } else {
    // The 1 is the lower bound of the array, so 3 bytes get the bounds 1 to 3.
    aValue = platform::Variant::FromBytes(std::vector<uint8_t>(bytes, bytes + read), 1);
  }
}

void TqvAbstractCursor::ForceNestedTransactions()
{
  throw EqvServerException(qvErrNotSupported);
}

TqvErrorCode TqvAbstractCursor::AddSimpleExpressionFilter(const uint8_t* aExpression, TqvBaseFilterEngine*& aHandle)
{
  // The descriptor is built inside the lambda so that a failure to build it also falls within the
  // frame. It is freed as soon as AddFilter returns, so an implementation of AddFilter must not
  // hold on to the pointer.
  return RunInLock([&] { return AddFilter(ExpressionDescriptor(aExpression).get(), aHandle); });
}

TqvErrorCode TqvAbstractCursor::AddCallbackFilter(uint32_t aUserData, TqvFilterCallback aCallback,
                                                  TqvBaseFilterEngine*& aHandle)
{
  return RunInLock([&] { return AddFilter(CallbackDescriptor(aUserData, aCallback).get(), aHandle); });
}

TqvErrorCode TqvAbstractCursor::AddSimpleExpressionKeyFilter(const uint8_t* aExpression,
                                                             TqvBaseFilterEngine*& aHandle)
{
  // The same lifetime rule holds for AddKeyFilter.
  return RunInLock([&] { return AddKeyFilter(ExpressionDescriptor(aExpression).get(), aHandle); });
}

TqvErrorCode TqvAbstractCursor::AddCallbackKeyFilter(uint32_t aUserData, TqvFilterCallback aCallback,
                                                     TqvBaseFilterEngine*& aHandle)
{
  return RunInLock([&] { return AddKeyFilter(CallbackDescriptor(aUserData, aCallback).get(), aHandle); });
}

bool TqvAbstractCursor::GetRecordFieldRaw(int32_t aIndex, uint16_t& aCodePage, const uint8_t*& aData, bool& aIsNull,
                                          uint16_t& aUnits, uint16_t& aType, const uint8_t* aRecord)
{
  return Fields().GetRecordFieldRaw(aIndex, aCodePage, aData, aIsNull, aUnits, aType, aRecord);
}

void TqvAbstractCursor::GetRecordFieldValue(const uint8_t* aRecord, int32_t aIndex, platform::Variant& aValue)
{
  // Goes through the virtual method, so a descendant's override also serves callers that know only
  // the fields-source interface.
  GetFieldValue(aRecord, aIndex, aValue);
}

int32_t TqvAbstractCursor::IndexOfField(std::u16string_view aName) const
{
  return Fields().IndexOfField(aName);
}

int32_t TqvAbstractCursor::GetFieldCount() const
{
  return Fields().GetFieldCount();
}

IqvFieldInfo* TqvAbstractCursor::GetFieldInfo(int32_t aIndex)
{
  return Fields().GetFieldInfo(aIndex);
}

// ---------------------------------------------------------------------------
// TqvAbstractStatement

TqvAbstractStatement::TqvAbstractStatement(TqvAbstractDatabase* aDatabase, uint32_t aTimeout)
    : TqvAbstractTimeoutObject(aDatabase, aTimeout, aDatabase->GetSessionLock()), fDatabase(aDatabase)
{
  // As with the cursor, the statement is listed before its descendant part is constructed.
  fDatabase->Statements().Append(this);
}

TqvAbstractStatement::~TqvAbstractStatement()
{
  fDatabase->Statements().Remove(this);
}

void TqvAbstractStatement::AfterConstruction()
{
  TqvAbstractTimeoutObject::AfterConstruction();
  qvCountServerObject(*this, TqvServerObjectKind::Statement, fCounted, true);
}

void TqvAbstractStatement::BeforeDestruction()
{
  // Counted out while the object is still whole, with the same fCounted flag that
  // AfterConstruction passed.
  qvCountServerObject(*this, TqvServerObjectKind::Statement, fCounted, false);
  TqvAbstractTimeoutObject::BeforeDestruction();
}

}  // namespace quill
