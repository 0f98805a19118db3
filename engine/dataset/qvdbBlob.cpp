/*
 * Reads and writes BLOB fields through streams, either with server cursor calls or from the memory
 * of a block-read batch. CreateBlobStream picks the stream class by the dataset's state. The base
 * constructor links each stream into the dataset's list and the base destructor unlinks it.
 * TqvBlobStream keeps only a position and takes the BLOB number from the active record each time,
 * so a number that StaleHandle or Write puts there is used by the next call. TqvMemoField builds
 * on these streams to turn whole memos into text and back.
 */
#include "engine/dataset/qvdbBlob.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/dataset/qvdb.h"
#include "engine/dataset/qvdbDataset.h"
#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/qvsdServerEngineCursor.h"
#include "platform/CodePages.h"
#include "platform/Variants.h"

namespace quill {

using namespace platform;

QV_IMPLEMENT_CLASS(TqvBaseBlobStream, TStream)
QV_IMPLEMENT_CLASS(TqvBlobStream, TqvBaseBlobStream)
QV_IMPLEMENT_CLASS(TqvBlockModeBlobStream, TqvBaseBlobStream)
QV_IMPLEMENT_FIELD_CLASS(TqvMemoField, TMemoField)

namespace {

// Runs in the initializer list of the base stream, before anything is linked, so a field of
// another kind of dataset raises without leaving an entry in a stream list.
TqvDataset* DataSetOf(TField* aField)
{
  auto* dataSet = As<TqvDataset>(aField->DataSet());
  if (!dataSet)
    throw EqvDatabaseError(aField, qvErrInvalidParam);
  return dataSet;
}

// Codes that may come from a BLOB number that another cursor changed.
bool MayBeStale(TqvErrorCode aCode)
{
  // Listing a code here does not cause a retry by itself: StaleHandle still compares the BLOB
  // numbers before it lets the caller try again.
  return aCode == 15409 || aCode == 15416 || aCode == 15492 || aCode == 15493 || (aCode >= 8960 && aCode <= 9215);
}

// A stream over the caller's buffer that a BLOB read fills.
class TBufferTarget : public TStream {
 public:
  TBufferTarget(uint8_t* aBuffer, int32_t aCapacity) : fBuffer(aBuffer), fCapacity(aCapacity) {}
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* aBuffer, int32_t aCount) override
  {
    // Takes no more than the room left: with a capacity of 10 and 7 bytes written, a Write of 5
    // copies 3 and returns 3. The outer max keeps a negative count away from memcpy.
    int32_t n = std::max(0, std::min(aCount, fCapacity - fWritten));
    std::memcpy(fBuffer + fWritten, aBuffer, static_cast<size_t>(n));
    fWritten += n;
    return n;
  }
  // Moves nothing; the position is the number of bytes received so far, whatever offset is asked
  // for.
  int64_t Seek(int64_t, TSeekOrigin) override { return fWritten; }
  int32_t Written() const { return fWritten; }

 private:
  uint8_t* fBuffer;
  int32_t fCapacity;
  int32_t fWritten = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// TqvBaseBlobStream

TqvBaseBlobStream::TqvBaseBlobStream(TField* aField, TBlobStreamMode aMode)
    : fField(aField), fFieldIndex(aField->FieldNo() - 1), fDataSet(DataSetOf(aField)), fMode(aMode)
{
  // Appends at the tail of a doubly linked list. Without a predecessor the list was empty, so the
  // dataset's head pointer has to be set as well.
  fPrior = fDataSet->fLastBlob;
  if (fPrior)
    fPrior->fNext = this;
  else
    fDataSet->fFirstBlob = this;
  fDataSet->fLastBlob = this;
}

// Unlinks in any order of destruction, as a missing neighbour means that the dataset's head or
// tail pointer is the one to update. It also runs when a derived constructor throws, so a refused
// stream does not stay in the list.
TqvBaseBlobStream::~TqvBaseBlobStream()
{
  (fPrior ? fPrior->fNext : fDataSet->fFirstBlob) = fNext;
  (fNext ? fNext->fPrior : fDataSet->fLastBlob) = fPrior;
}

// ---------------------------------------------------------------------------
// TqvBlobStream

TqvBlobStream::TqvBlobStream(TField* aField, TBlobStreamMode aMode, bool aOldValue)
    : TqvBaseBlobStream(aField, aMode)
{
  TDataSetState state = fDataSet->State();
  if (state == dsFilter)
    throw EqvDatabaseError(qvNoCode, aField, u"No access to field whilst DataSet is being filtered");
  // All conditions for writing are tested before the record buffer is fetched. An old-value stream
  // can only read, even while the dataset is being edited.
  if (aMode != bmRead) {
    if (aField->ReadOnly() || aOldValue)
      throw EqvDatabaseError(qvNoCode, aField,
                             u"The field is readonly but BLOB stream is being opened for read/write access");
    if (state != dsEdit && state != dsInsert)
      throw EqvDatabaseError(qvNoCode, aField,
                             u"The BLOB stream is being opened for read/write access but the DataSet is not "
                             u"being edited");
  }
  fOldValue = aOldValue;
  // A read stream without an active record is allowed: it stays unopened, and Read and Length then
  // return 0. A stream for writing raises instead, since its data would have nowhere to go.
  fOpened = fDataSet->GetActiveRecordBuffer(fRecord) && fRecord;
  if (!fOpened && aMode != bmRead)
    throw EqvDatabaseError(qvNoCode, aField, u"No access to field buffer");
  // The position is still 0 here, so this cuts the whole BLOB and a shorter new value leaves no
  // tail of the old one. It also sets fModified, even if nothing is written afterwards.
  if (aMode == bmWrite)
    Truncate();
}

TqvBlobStream::~TqvBlobStream()
{
  // The change is announced once, when the stream is freed, and not for each Write. A stream that
  // neither wrote nor truncated announces nothing.
  if (fOpened && fModified) {
    if (TBlobField* blob = As<TBlobField>(fField))
      blob->SetModified(true);
    try {
      fDataSet->DataEvent(deFieldChange, reinterpret_cast<intptr_t>(fField));
    } catch (...) {
      // A destructor raises nothing; the field stays marked modified.
    }
  }
}

TqvBlobNr TqvBlobStream::BlobNr() const
{
  // Fetched from the record on each call and not cached, because Write and StaleHandle replace the
  // number there.
  TqvBlobNr number = 0;
  bool isNull = true;
  fDataSet->FieldsDescriptor()->GetRecordFieldData(fFieldIndex, fRecord, &number, isNull);
  return isNull ? 0 : number;
}

bool TqvBlobStream::StaleHandle(TqvErrorCode& aCode)
{
  // Only read streams recover. For other modes the error goes back to the caller unchanged.
  if (fMode != bmRead || !MayBeStale(aCode))
    return false;
  fDataSet->UpdateCursorPos();
  // The current record is read into a buffer of its own, so that the stream's record changes in
  // its BLOB field only and keeps its other values.
  std::vector<uint8_t> fresh(static_cast<size_t>(fDataSet->RecordBufferSize()));
  TqvErrorCode code = fDataSet->ServerCursor()->RecordGet(0, fresh.data());
  if (code == qvErrRecDeleted || code == qvErrNoCurrRec) {
    fDataSet->FieldsDescriptor()->SetRecordFieldNull(fFieldIndex, fRecord, true);
    // Replaces the caller's code: Read tests for these two codes after the call and then ends
    // quietly instead of raising the first error.
    aCode = code;
    return false;
  }
  TqvBlobNr freshNr = 0;
  bool isNull = true;
  fDataSet->FieldsDescriptor()->GetRecordFieldData(fFieldIndex, fresh.data(), &freshNr, isNull);
  if (isNull)
    freshNr = 0;
  // With an unchanged number the error has another cause, and answering true would make the
  // callers' loops repeat the same failing call.
  if (freshNr == BlobNr())
    return false;
  // A fresh number of 0 still answers true: the caller loops, finds no BLOB number and ends
  // normally.
  if (freshNr == 0)
    fDataSet->FieldsDescriptor()->SetRecordFieldNull(fFieldIndex, fRecord, true);
  else
    fDataSet->FieldsDescriptor()->SetRecordFieldData(fFieldIndex, fRecord, &freshNr);
  return true;
}

int32_t TqvBlobStream::Read(void* aBuffer, int32_t aCount)
{
  if (!fOpened || aCount <= 0)
    return 0;
  int32_t done = 0;
  for (;;) {
    // Each round of the outer loop takes the number anew. After a stale number was replaced,
    // reading goes on with the new one from the same position, and the bytes already delivered
    // stay in the buffer.
    TqvBlobNr number = BlobNr();
    if (number == 0)
      return done;
    bool retry = false;
    while (done < aCount) {
      // A read of 1,200,000 bytes makes calls of 524,288, 524,288 and 151,424 bytes.
      int32_t piece = std::min(aCount - done, kChunkSize);
      // The pieces go straight into the caller's buffer.
      TBufferTarget target(static_cast<uint8_t*>(aBuffer) + done, piece);
      TqvErrorCode code = fDataSet->ServerCursor()->BlobRead(fFieldIndex, static_cast<uint32_t>(fPosition), fOldValue,
                                                             &target, static_cast<uint32_t>(piece), number);
      // A record that is gone or an offset the BLOB does not have counts as the end of the data,
      // so the bytes read so far are returned.
      if (code == qvErrRecDeleted || code == qvErrNoCurrRec || code == qvErrBlobOffset)
        return done;
      if (code != 0) {
        if (StaleHandle(code)) {
          retry = true;
          break;
        }
        if (code == qvErrRecDeleted || code == qvErrNoCurrRec)
          return done;
        fDataSet->CheckField(code, fField);
      }
      int32_t got = target.Written();
      fPosition += got;
      done += got;
      // A short piece means that the BLOB ended; another call would bring nothing.
      if (got < piece)
        break;
    }
    if (!retry)
      return done;
  }
}

int32_t TqvBlobStream::Write(const void* aBuffer, int32_t aCount)
{
  if (aCount < 1 || !fOpened || fMode == bmRead)
    return 0;
  TqvAbstractCursor* cursor = fDataSet->ServerCursor();
  TqvBlobNr number = BlobNr();
  // The first Write to an empty field creates the BLOB and puts its number into the record at
  // once, so that later calls on this stream find it through BlobNr.
  if (number == 0) {
    fDataSet->CheckField(cursor->BlobCreate(fFieldIndex, number), fField);
    fDataSet->FieldsDescriptor()->SetRecordFieldData(fFieldIndex, fRecord, &number);
  }
  const auto* data = static_cast<const uint8_t*>(aBuffer);
  for (int32_t done = 0; done < aCount;) {
    int32_t piece = std::min(aCount - done, kChunkSize);
    fDataSet->CheckField(cursor->BlobWrite(fFieldIndex, static_cast<uint32_t>(fPosition), static_cast<uint32_t>(piece),
                                           data + done, number),
                         fField);
    // Advances per piece, so if a later piece raises, the position stands behind the last piece
    // written.
    fPosition += piece;
    done += piece;
  }
  fModified = true;
  return aCount;
}

int64_t TqvBlobStream::Length()
{
  if (!fOpened)
    return 0;
  // Asks the server on each call, so Size and a Seek from the end cost a round to the cursor. A
  // second pass follows when StaleHandle has put another number into the record.
  for (;;) {
    TqvBlobNr number = BlobNr();
    if (number == 0)
      return 0;
    uint32_t length = 0;
    TqvErrorCode code = fDataSet->ServerCursor()->BlobGetLength(fFieldIndex, length, fOldValue, number);
    if (code == 0)
      return length;
    if (!StaleHandle(code))
      fDataSet->CheckField(code, fField);
  }
}

int64_t TqvBlobStream::Seek(int64_t aOffset, TSeekOrigin aOrigin)
{
  // The result is not limited to the BLOB's range. From the end, offsets are negative to go back:
  // a length of 100 and an offset of -10 give position 90.
  switch (aOrigin) {
    case TSeekOrigin::soBeginning:
      fPosition = aOffset;
      break;
    case TSeekOrigin::soCurrent:
      fPosition += aOffset;
      break;
    case TSeekOrigin::soEnd:
      fPosition = Length() + aOffset;
      break;
  }
  return fPosition;
}

void TqvBlobStream::TruncateTo(int64_t aSize)
{
  if (fMode == bmRead)
    throw EqvDatabaseError(fField, qvErrReadOnlyField);
  if (!fOpened)
    return;
  TqvBlobNr number = BlobNr();
  TqvErrorCode code;
  // Without a BLOB a size of 0 is already reached and succeeds; any other size is an offset that
  // does not exist. The stream's position is left as it was in both cases.
  if (number == 0)
    code = aSize == 0 ? 0 : qvErrBlobOffset;
  else
    code = fDataSet->ServerCursor()->BlobTruncate(fFieldIndex, static_cast<uint32_t>(aSize), number);
  fDataSet->CheckField(code, fField);
  fModified = true;
}

void TqvBlobStream::SetSize(int64_t aSize)
{
  TruncateTo(aSize);
}

void TqvBlobStream::Truncate()
{
  TruncateTo(fPosition);
}

// ---------------------------------------------------------------------------
// TqvBlockModeBlobStream

TqvBlockModeBlobStream::TqvBlockModeBlobStream(TField* aField, TBlobStreamMode aMode)
    : TqvBaseBlobStream(aField, aMode)
{
  if (aMode != bmRead)
    throw EqvDatabaseError(aField, qvErrReadOnlyField);
  uint8_t* record = fDataSet->BatchRecord();
  // Without a batch record, or with a NULL field, fData stays null and fLength 0, so the stream
  // acts as an empty BLOB.
  if (!record)
    return;
  TqvBlobNr offset = 0;
  bool isNull = true;
  fDataSet->FieldsDescriptor()->GetRecordFieldData(fFieldIndex, record, &offset, isNull);
  if (isNull)
    return;
  // The dataset checked every offset and length when the batch arrived.
  const uint8_t* block = fDataSet->BatchMemory() + static_cast<uint32_t>(offset);
  // Copied because the block may start at any address. With an offset of 100 the length is at
  // bytes 100 to 103 and the data starts at 104; fData points into the batch memory, which has to
  // outlive the stream's use.
  std::memcpy(&fLength, block, 4);
  fData = block + 4;
}

int32_t TqvBlockModeBlobStream::Read(void* aBuffer, int32_t aCount)
{
  // As a memory stream: nothing outside the BLOB (a position before its
  // start or at and behind its end).
  if (!fData || aCount <= 0 || fPosition < 0 || fPosition >= fLength)
    return 0;
  // The minimum is taken in 64 bits, as the position is 64-bit, and fits 32 bits since it is at
  // most aCount. With a length of 10 and position 8, a read of 5 returns 2.
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(aCount, fLength - fPosition));
  std::memcpy(aBuffer, fData + fPosition, static_cast<size_t>(n));
  fPosition += n;
  return n;
}

int64_t TqvBlockModeBlobStream::Seek(int64_t aOffset, TSeekOrigin aOrigin)
{
  // The position is not clamped; Read refuses one outside the BLOB.
  switch (aOrigin) {
    case TSeekOrigin::soBeginning:
      fPosition = aOffset;
      break;
    case TSeekOrigin::soCurrent:
      fPosition += aOffset;
      break;
    case TSeekOrigin::soEnd:
      fPosition = fLength + aOffset;
      break;
  }
  return fPosition;
}

void TqvBlockModeBlobStream::Truncate()
{
  throw EqvDatabaseError(fField, qvErrReadOnlyField);
}

// ---------------------------------------------------------------------------
// TqvDataset's BLOB operations

TStream* TqvDataset::CreateBlobStream(TField* aField, TBlobStreamMode aMode)
{
  CheckActive();
  if (!aField)
    RaiseError(qvErrInvalidParam);
  // Field numbers start at 1 and descriptor indexes at 0. Fields that are not fkData, or have a
  // number outside the descriptor, end in qvErrNotABlob below.
  int32_t number = aField->FieldNo();
  if (aField->FieldKind() == fkData && number >= 1 && number <= fFieldsDescriptor->GetFieldCount() &&
      As<TBlobField>(aField) != nullptr) {
    TqvFieldType type = fFieldsDescriptor->GetField(number - 1)->GetType();
    if (type == qvtBlob || type == qvtBlobMemo || type == qvtBlobGraphic || type == qvtBlobWideMemo) {
      // Only with gboBlobs does the batch record hold an offset; read as a BLOB number, that value
      // would name a wrong BLOB. The caller owns the stream returned by either branch.
      if (State() == dsBlockRead && (fBlockReadOptions & qvBatchOption(gboBlobs)))
        return new TqvBlockModeBlobStream(aField, aMode);
      return new TqvBlobStream(aField, aMode, State() == dsOldValue);
    }
  }
  throw EqvDatabaseError(aField, qvErrNotABlob);
}

void TqvDataset::CloseBlob(TField* aField)
{
  uint8_t* record = nullptr;
  if (!GetActiveRecordBuffer(record) || !record)
    return;
  int32_t index = aField->FieldNo() - 1;
  TqvBlobNr number = 0;
  bool isNull = true;
  fFieldsDescriptor->GetRecordFieldData(index, record, &number, isNull);
  if (isNull || number == 0)
    return;
  TqvErrorCode code = Cursor()->BlobFreeIfEmpty(index, number);
  // Not treated as an error: the record drops its number and the field becomes NULL.
  if (code == qvErrBlobModified) {
    fFieldsDescriptor->SetRecordFieldNull(index, record, true);
    return;
  }
  CheckField(code, aField);
}

// ---------------------------------------------------------------------------
// TqvMemoField

void TqvMemoField::Bind(bool aBinding)
{
  TMemoField::Bind(aBinding);
  auto* dataSet = As<TqvDataset>(DataSet());
  // Unbinding returns here too, so fWide and fCodePage keep the values of the last binding.
  if (!aBinding || !dataSet || !dataSet->FieldsDescriptor() || FieldNo() < 1)
    return;
  TqvFieldDescriptor* field = dataSet->FieldsDescriptor()->GetField(FieldNo() - 1);
  fWide = field->GetType() == qvtBlobWideMemo;
  fCodePage = field->GetStorageCodePage();
}

std::u16string TqvMemoField::GetAsWideString() const
{
  std::unique_ptr<TStream> stream(DataSet()->CreateBlobStream(const_cast<TqvMemoField*>(this), bmRead));
  int64_t size = stream->Size();
  if (fWide) {
    // Two bytes make one character, so an odd last byte is dropped: 7 bytes give 3 characters.
    std::u16string text(static_cast<size_t>(size / 2), u'\0');
    stream->Read(text.data(), static_cast<int32_t>(text.size() * 2));
    return text;
  }
  std::string bytes(static_cast<size_t>(size), '\0');
  stream->Read(bytes.data(), static_cast<int32_t>(bytes.size()));
  std::u16string text;
  MultiByteToWide(fCodePage, bytes, text);
  return text;
}

Variant TqvMemoField::GetAsVariant() const
{
  // Wraps the text without a NULL test, so the variant holds text even when the memo has no BLOB.
  return Variant(GetAsWideString());
}

void TqvMemoField::SetAsWideString(std::u16string_view aValue)
{
  // Empty text clears the field instead of leaving a BLOB of length 0 behind.
  if (aValue.empty()) {
    Clear();
    return;
  }
  // Opening with bmWrite already cuts the old text; freeing the stream at the end of the method
  // sends the field's change event.
  std::unique_ptr<TStream> stream(DataSet()->CreateBlobStream(this, bmWrite));
  if (fWide) {
    stream->Write(aValue.data(), static_cast<int32_t>(aValue.size() * 2));
  } else {
    std::string bytes;
    WideToMultiByte(fCodePage, aValue, bytes);
    stream->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
  }
}

void TqvMemoField::SetAsVariant(const Variant& aValue)
{
  if (aValue.IsEmpty() || aValue.IsNull()) {
    Clear();
    return;
  }
  // Strings go straight to the wide setter, which treats empty text as a cleared field; other
  // types are left to the base class.
  if (aValue.Type() == varString) {
    SetAsWideString(aValue.AsString());
    return;
  }
  TMemoField::SetAsVariant(aValue);
}

}  // namespace quill
