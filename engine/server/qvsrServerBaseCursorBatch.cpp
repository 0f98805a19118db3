// The block read every server cursor offers (RecordGetBatchEx): records
// read one by one through the cursor's own steps, written into one stream.
//
// Batch read stream (the dataset layer's block reading reads it; all
// integers little-endian):
//   0   int32  status: the code of the last record step (0 when a size or
//              count limit ended the loop; 8706 after the last record going
//              forward, 8705 before the first going backward; any other
//              code that ended it)
//   4   int32  count of complete entries
//   8   entries, one after the other:
//         int32  L, the length of the rest of the entry
//         the record buffer in the cursor's record layout
//         with gboBookmarks: the record's bookmark (the cursor's bookmark
//           size)
//         with gboBlobs: per BLOB field of the record, in field order, that
//           is neither NULL nor empty: int32 n, then the n bytes
//       L = record length + bookmark size (with gboBookmarks) + the sum of
//       4 + n over the blocks. With gboBlobs each BLOB field of the record
//       holds, in place of its BLOB number, the 64-bit offset from the
//       stream's start of its block's length field; an empty BLOB and one
//       that cannot be read leave the field NULL and no block. Without
//       gboBlobs BLOB fields keep their numbers.
//   A step that failed leaves the length field of the entry it began (4
//   bytes after the last entry): readers go by the count.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/server/qvsrServerBaseCursor.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/Streams.h"

namespace quill {

namespace {

// The stream's capacity when the caller sets no size limit.
constexpr int32_t kUnlimitedBatchCapacity = 524288;
// The most a batch read reserves ahead, whatever its size limit.
constexpr int32_t kMaxBatchReserve = 64 * 1024 * 1024;

void WriteInt32At(platform::TStream* aStream, int64_t aOffset, int32_t aValue)
{
  uint8_t bytes[4];
  qvStoreInt32(bytes, aValue);
  aStream->SetPosition(aOffset);
  aStream->WriteBuffer(bytes, 4);
}

}  // namespace

TqvErrorCode TqvServerBaseCursor::DoRecordGetBatchEx(int32_t aMaxBytes, TqvRecordGetBatchExOptions aOptions,
                                                     bool aForward, int32_t aMaxRecords, platform::TStream* aStream)
{
  if (!aStream)
    return qvErrInvalidParam;
  try {
    if (aMaxRecords < 1)
      aMaxRecords = INT32_MAX;
    TqvFieldsDescriptor* fields = GetTableDescriptor()->GetFieldsDescriptor();
    const bool bookmarks = (aOptions & qvBatchOption(gboBookmarks)) != 0;
    std::vector<int32_t> blobFields;
    if (aOptions & qvBatchOption(gboBlobs))
      fields->GetBlobFields(&blobFields);

    // The stream is emptied and its memory reserved once.
    const int32_t reserve =
        aMaxBytes == INT32_MAX ? kUnlimitedBatchCapacity : std::clamp(aMaxBytes, 0, kMaxBatchReserve);
    aStream->SetSize(0);
    aStream->SetSize(reserve);
    aStream->SetSize(0);

    const int32_t recordLength = fields->GetRecordLength();
    int32_t bookmarkSize = 0;
    if (bookmarks)
      if (TqvErrorCode code = DoGetBookmarkSize(bookmarkSize); code != qvErrNone)
        return code;
    const int32_t entryLength = recordLength + bookmarkSize;
    // An entry as the stream takes it: its length, the record, the bookmark
    // (one write each).
    std::vector<uint8_t> entry(static_cast<size_t>(entryLength) + 4);
    qvStoreInt32(entry.data(), entryLength);
    uint8_t* record = entry.data() + 4;
    WriteInt32At(aStream, 0, 0);
    WriteInt32At(aStream, 4, 0);
    // Without BLOB blocks an entry is never changed after its step, so a
    // stream of the engine's own memory takes the step's record and
    // bookmark in place, without a copy through the entry.
    auto* inPlace = blobFields.empty() ? dynamic_cast<TqvCustomMemoryStream*>(aStream) : nullptr;

    TqvErrorCode status = qvErrNone;
    int32_t count = 0;
    while (status == qvErrNone) {
      const int64_t start = aStream->Size();
      if (start >= int64_t(aMaxBytes) || count >= aMaxRecords)
        break;
      uint8_t* target = record;
      const bool stepInPlace = inPlace && start + 4 + entryLength <= INT32_MAX;
      if (stepInPlace) {
        aStream->SetSize(start + 4 + entryLength);
        target = static_cast<uint8_t*>(inPlace->Memory()) + start + 4;
      }
      status = aForward ? DoRecordGetNext(0, target) : DoRecordGetPrior(0, target);
      if (status == qvErrNone && bookmarks)
        status = HandedBookmark(target + recordLength, bookmarkSize);
      if (status != qvErrNone) {
        // The step's end leaves the entry's length alone.
        WriteInt32At(aStream, start, entryLength);
        aStream->SetSize(start + 4);
        break;
      }
      if (stepInPlace) {
        qvStoreInt32(target - 4, entryLength);
        ++count;
        continue;
      }
      aStream->SetPosition(start);
      aStream->WriteBuffer(entry.data(), entryLength + 4);
      int64_t length = entryLength;
      // Every BLOB field met changes the record (an offset or NULL).
      bool changed = false;
      for (int32_t field : blobFields) {
        if (fields->IsRecordFieldNull(field, record))
          continue;
        changed = true;
        TqvBlobNr blobNr = 0;
        bool isNull = false;
        fields->GetRecordFieldData(field, record, &blobNr, isNull);
        uint32_t blobLength = 0;
        if (DoBlobGetLength(field, blobLength, false, blobNr) != qvErrNone)
          blobLength = 0;
        const int64_t block = aStream->Size();
        // A BLOB the stream cannot take counts as unreadable.
        if (blobLength == 0 || block + 4 + int64_t(blobLength) > INT32_MAX) {
          fields->SetRecordFieldNull(field, record, true);
          continue;
        }
        WriteInt32At(aStream, block, int32_t(blobLength));
        TqvErrorCode code = qvErrNone;
        try {
          code = DoBlobRead(field, 0, false, aStream, blobLength, blobNr);
        } catch (...) {
          code = ErrorFromException(std::current_exception());
        }
        if (code != qvErrNone || aStream->Size() - block - 4 != int64_t(blobLength)) {
          // Batch reads report no BLOB problems: the field arrives NULL.
          fields->SetRecordFieldNull(field, record, true);
          aStream->SetSize(block);
          continue;
        }
        uint8_t offset[8];
        qvStoreInt64(offset, block);
        fields->SetRecordFieldData(field, record, offset);
        length += 4 + int64_t(blobLength);
      }
      if (length != entryLength)
        WriteInt32At(aStream, start, int32_t(length));
      if (changed) {
        aStream->SetPosition(start + 4);
        aStream->WriteBuffer(record, recordLength);
      }
      ++count;
    }
    WriteInt32At(aStream, 0, status);
    WriteInt32At(aStream, 4, count);
    aStream->SetPosition(aStream->Size());
    return status == qvErrFilterTimeout && count == 0 ? qvErrFilterTimeout : qvErrNone;
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

}  // namespace quill
