// TqvDataset: what its units share. The class record, the checks that
// raise the dataset's errors, ending a read-ahead before another call of
// the server cursor (Cursor) and the views of the batch stream are used by
// the filter and BLOB units (qvdbDatasetFilters.cpp, qvdbBlob.cpp) as well
// as by qvdbDataset.cpp, whose class table names their virtual functions;
// kept here, below all three, none of those files needs another one back.
#include <cstdint>

#include "engine/dataset/qvdbDataset.h"
#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllStreams.h"
#include "engine/server/qvsdServerEngineCursor.h"
#include "platform/DbErrors.h"

namespace quill {

using namespace platform;

QV_IMPLEMENT_CLASS(TqvDataset, TDataSet)

// ---------------------------------------------------------------------------
// Checks

void TqvDataset::Check(TqvErrorCode aCode)
{
  if (aCode != 0)
    throw EqvDatabaseError(this, aCode);
}

void TqvDataset::CheckField(TqvErrorCode aCode, const TField* aField)
{
  if (aCode != 0)
    throw EqvDatabaseError(aField, aCode);
}

void TqvDataset::RaiseError(TqvErrorCode aCode)
{
  throw EqvDatabaseError(this, aCode);
}

void TqvDataset::RaiseErrorMsg(std::u16string_view aMsg)
{
  throw EqvDatabaseError(qvNoCode, this, aMsg);
}

// ---------------------------------------------------------------------------
// Read-ahead

void TqvDataset::EndReadAhead() const
{
  TReadAhead& ahead = fAhead;
  if (ahead.Count == 0)
    return;
  // Records read ahead and not handed out: the walk starts over with
  // single steps.
  if (ahead.Given < ahead.Count)
    ahead.Size = 0;
  // After the record handed out last the server cursor stands on it unless
  // its batch went on past it, to further entries, an end or an error.
  const bool past = ahead.Given > 0 && (ahead.Given < ahead.Count || ahead.Status != qvErrNone);
  // That record's bookmark closes its entry.
  const int64_t bookmarkAt = ahead.Next - BookmarkSize();
  ahead.Count = 0;
  ahead.Given = 0;
  ahead.Steps = 0;
  if (past && fServerCursor) {
    uint8_t* bookmark = static_cast<uint8_t*>(ahead.Stream->Memory()) + bookmarkAt;
    fServerCursor->SealBookmark(bookmark, BookmarkSize());
    TqvErrorCode code = fServerCursor->SetToBookmark(bookmark, BookmarkSize());
    if (code != qvErrNone)
      const_cast<TqvDataset*>(this)->Check(code);
  }
}

// ---------------------------------------------------------------------------
// The batch stream

const uint8_t* TqvDataset::BatchMemory() const
{
  return fBatch ? static_cast<const uint8_t*>(fBatch->Memory()) : nullptr;
}

int64_t TqvDataset::BatchSize() const
{
  return fBatch ? fBatch->Size() : 0;
}

uint8_t* TqvDataset::BatchRecord() const
{
  if (!fBatch || fBatchPos < 1 || fBatchPos > fBatchCount)
    return nullptr;
  return static_cast<uint8_t*>(fBatch->Memory()) + fBatchEntry + 4;
}

}  // namespace quill
