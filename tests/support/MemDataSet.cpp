/*
 * Implements a dataset over an in-memory table, with a log of the hooks that the dataset base
 * class calls. The table holds raw engine records in insertion order, each under a rising sequence
 * number. A cursor remembers such a number instead of an index, applies the filters and does the
 * reading and writing. The dataset copies rows from the cursor into record buffers, keeps the
 * sequence number there as the bookmark, and converts field values through per-field mappers that
 * exist while it is open. BLOB values live in the table beside the rows, and a record holds just a
 * reference to them.
 */
#include "tests/support/MemDataSet.h"

#include <algorithm>
#include <cstring>

#include "engine/dataset/qvdb.h"
#include "engine/dataset/qvdbFilterMap.h"
#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFilterEngineSimpleExpression.h"
#include "platform/DbDefs.h"
#include "platform/DbErrors.h"
#include "platform/FilterExpression.h"
#include "platform/Streams.h"
#include "platform/Variants.h"

namespace quill::test {

using namespace platform;

QV_IMPLEMENT_CLASS(TMemDataSet, TDataSet)

namespace {

// An engine filter over aFields for a compiled expression.
TqvBaseFilterEngine* NewFilterEngine(std::vector<uint8_t> aExpression, TqvFieldsDescriptor* aFields)
{
  // The descriptor is needed only to create the engine and is freed on the normal and on the
  // failing path. The caller owns the returned engine, which is already activated and ready for
  // MatchRecord.
  TqvSimpleExpressionFilterDescriptor* descriptor =
      Create<TqvSimpleExpressionFilterDescriptor>(std::move(aExpression), qvThreadAnsiCodePage());
  TqvBaseFilterEngine* engine = nullptr;
  try {
    engine = TqvBaseFilterEngine::CreateForDescriptor(TqvBaseFilterEngine::ClassInfo, descriptor, aFields);
  } catch (...) {
    descriptor->Free();
    throw;
  }
  descriptor->Free();
  engine->ActivateFilter(nullptr);
  return engine;
}

// Gives the ending that GetRecord appends to its log entry, as in "GetRecord(next)=eof".
const char* Outcome(TqvErrorCode aCode)
{
  switch (aCode) {
    case 0:
      return "=ok";
    case qvErrBOF:
      return "=bof";
    case qvErrEOF:
      return "=eof";
    default:
      return "=error";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TMemTable

TMemTable::TMemTable() : fDictionary(qvNewItem<TqvDataDictionary>()) {}
TMemTable::~TMemTable() = default;

TqvFieldsDescriptor* TMemTable::Fields() const
{
  return fDictionary->GetFieldsDescriptor();
}

TqvFieldDescriptor* TMemTable::AddField(std::u16string_view aName, TqvFieldType aType, int32_t aUnits,
                                        int32_t aDecimals, bool aRequired)
{
  return Fields()->AddField(aName, u"", aType, aUnits, aDecimals, aRequired);
}

int32_t TMemTable::RecordLength() const
{
  return Fields()->GetRecordLength();
}

// Copies exactly RecordLength() bytes, so aRecord must hold at least that many; what a dataset
// buffer keeps behind the record is not stored. The number counts up and is not handed out again
// after a delete, so an old bookmark cannot come to mean a different row.
uint64_t TMemTable::AddRow(const uint8_t* aRecord)
{
  fRows.push_back({fNextSeq, std::vector<uint8_t>(aRecord, aRecord + RecordLength())});
  return fNextSeq++;
}

// Index of the first row whose number is aSeq or higher, or the row count if there is none. The
// binary search relies on fRows being sorted, which holds because AddRow appends rising numbers
// and Delete keeps the order. With rows 1, 2 and 4, asking for 3 gives index 2, the row numbered
// 4.
size_t TMemTable::LowerBound(uint64_t aSeq) const
{
  auto it = std::lower_bound(fRows.begin(), fRows.end(), aSeq,
                             [](const TRow& aRow, uint64_t aValue) { return aRow.Seq < aValue; });
  return static_cast<size_t>(it - fRows.begin());
}

// Hands out the preset error code while the counter lasts, then 0 again. Insert, Modify and Delete
// ask here before anything else, so a simulated failure leaves rows and cursor as they were.
TqvErrorCode TMemTable::TakeFailure()
{
  if (fFailCount <= 0)
    return 0;
  --fFailCount;
  return fFailCode;
}

uint64_t TMemTable::NewBlob()
{
  // The index operator creates the empty value, so FindBlob succeeds for the new reference at
  // once.
  fBlobs[fNextBlob];
  return fNextBlob++;
}

std::string* TMemTable::FindBlob(uint64_t aReference)
{
  auto it = fBlobs.find(aReference);
  return it == fBlobs.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------
// TMemCursor

TMemCursor::TMemCursor(TMemTable& aTable) : fTable(aTable) {}

TMemCursor::~TMemCursor()
{
  FreeObject(fExpression);
}

// A row must pass both the expression and the callback. The expression is tried first, so the
// callback does not run for a row it already refused. With filters inactive, both are kept but
// ignored.
bool TMemCursor::Accepts(const TMemTable::TRow& aRow) const
{
  if (!fFiltersActive)
    return true;
  if (fExpression && !fExpression->MatchRecord(aRow.Data.data()))
    return false;
  return !fCallback || fCallback(aRow.Data.data());
}

void TMemCursor::SetToBegin()
{
  fPlace = TPlace::Bof;
  fSeq = 0;
}

void TMemCursor::SetToEnd()
{
  fPlace = TPlace::Eof;
  fSeq = 0;
}

// Moves to the nearest accepted row in the given direction and copies it if aRecord is not null.
// Without such a row the cursor ends up at Eof or Bof, and a further step the same way returns the
// same code at once.
TqvErrorCode TMemCursor::Step(uint8_t* aRecord, bool aForward)
{
  const auto& rows = fTable.fRows;
  if (fPlace == (aForward ? TPlace::Eof : TPlace::Bof))
    return aForward ? qvErrEOF : qvErrBOF;
  // Rows before index i lie behind the cursor going forward, ahead of it
  // going backward.
  size_t i;
  // The place is looked up by number, so stepping still works when the current row has been
  // deleted. With rows 1 and 4 left and the cursor on the deleted 2, going forward starts at index
  // 1 and finds 4; going backward starts at index 1, steps down to 0 and finds 1.
  if (fPlace == TPlace::Row)
    i = fTable.LowerBound(aForward ? fSeq + 1 : fSeq);
  else
    i = fPlace == TPlace::Bof ? 0 : rows.size();
  while (aForward ? i < rows.size() : i > 0) {
    const TMemTable::TRow& row = aForward ? rows[i++] : rows[--i];
    if (!Accepts(row))
      continue;
    SetToSeq(row.Seq);
    if (aRecord)
      std::memcpy(aRecord, row.Data.data(), row.Data.size());
    return 0;
  }
  if (aForward) {
    SetToEnd();
    return qvErrEOF;
  }
  SetToBegin();
  return qvErrBOF;
}

TqvErrorCode TMemCursor::GetNext(uint8_t* aRecord)
{
  return Step(aRecord, true);
}

TqvErrorCode TMemCursor::GetPrior(uint8_t* aRecord)
{
  return Step(aRecord, false);
}

// Reads without moving and without asking the filters, so a row that the filter hides is still
// returned. A number that is no longer in the table gives qvErrRecDeleted.
TqvErrorCode TMemCursor::GetCurrent(uint8_t* aRecord) const
{
  if (fPlace == TPlace::Bof)
    return qvErrBOF;
  if (fPlace == TPlace::Eof)
    return qvErrEOF;
  size_t i = fTable.LowerBound(fSeq);
  if (i >= fTable.fRows.size() || fTable.fRows[i].Seq != fSeq)
    return qvErrRecDeleted;
  if (aRecord)
    std::memcpy(aRecord, fTable.fRows[i].Data.data(), fTable.fRows[i].Data.size());
  return 0;
}

uint64_t TMemCursor::CurrentSeq() const
{
  return fPlace == TPlace::Row ? fSeq : 0;
}

// Does not check that the row exists; GetCurrent, Modify and Delete find that out when they look
// the number up.
void TMemCursor::SetToSeq(uint64_t aSeq)
{
  fPlace = TPlace::Row;
  fSeq = aSeq;
}

TqvErrorCode TMemCursor::Insert(const uint8_t* aRecord)
{
  if (TqvErrorCode code = fTable.TakeFailure())
    return code;
  // The cursor moves onto the new row, so that its number can be read as the current one.
  SetToSeq(fTable.AddRow(aRecord));
  return 0;
}

TqvErrorCode TMemCursor::Modify(const uint8_t* aRecord)
{
  if (TqvErrorCode code = fTable.TakeFailure())
    return code;
  if (fPlace != TPlace::Row)
    return qvErrNoCurrRec;
  size_t i = fTable.LowerBound(fSeq);
  if (i >= fTable.fRows.size() || fTable.fRows[i].Seq != fSeq)
    return qvErrRecDeleted;
  std::memcpy(fTable.fRows[i].Data.data(), aRecord, fTable.fRows[i].Data.size());
  return 0;
}

TqvErrorCode TMemCursor::Delete()
{
  if (TqvErrorCode code = fTable.TakeFailure())
    return code;
  if (fPlace != TPlace::Row)
    return qvErrNoCurrRec;
  size_t i = fTable.LowerBound(fSeq);
  if (i >= fTable.fRows.size() || fTable.fRows[i].Seq != fSeq)
    return qvErrRecDeleted;
  // The cursor keeps the number of the erased row. GetCurrent then reports it as deleted, while
  // Step goes on from the gap.
  fTable.fRows.erase(fTable.fRows.begin() + static_cast<std::ptrdiff_t>(i));
  return 0;
}

int32_t TMemCursor::RecordCount() const
{
  int32_t count = 0;
  for (const auto& row : fTable.fRows)
    count += Accepts(row) ? 1 : 0;
  return count;
}

// Gives the 1-based position among the accepted rows, or -1 if the row is gone or filtered out.
// Each call walks the rows and runs the filters again. If rows 1, 2 and 4 exist and 2 is refused,
// row 4 has position 2.
int32_t TMemCursor::RecNoOf(uint64_t aSeq) const
{
  int32_t number = 0;
  for (const auto& row : fTable.fRows) {
    if (!Accepts(row))
      continue;
    ++number;
    if (row.Seq == aSeq)
      return number;
  }
  return -1;
}

TqvErrorCode TMemCursor::SetRecNo(int32_t aRecNo)
{
  int32_t number = 0;
  for (const auto& row : fTable.fRows) {
    // The number is raised only for accepted rows, because && skips the increment otherwise.
    // Counting starts at 1, so zero or a negative aRecNo matches nothing and the cursor stays
    // where it is.
    if (Accepts(row) && ++number == aRecNo) {
      SetToSeq(row.Seq);
      return 0;
    }
  }
  return qvErrRecNotFound;
}

void TMemCursor::SetExpression(std::vector<uint8_t> aExpression)
{
  // The new engine is built before the old one is freed, so an expression that is refused with an
  // exception leaves the former filter in force. An empty expression removes the filter.
  TqvBaseFilterEngine* engine = aExpression.empty() ? nullptr : NewFilterEngine(std::move(aExpression),
                                                                                fTable.Fields());
  FreeObject(fExpression);
  fExpression = engine;
}

// Searches the whole table from its first or last row, whatever the cursor's place, and considers
// only rows that the active filters accept. The cursor moves on a hit and stays put otherwise.
TqvErrorCode TMemCursor::Locate(const std::vector<uint8_t>& aExpression, bool aForward)
{
  TqvBaseFilterEngine* search = NewFilterEngine(aExpression, fTable.Fields());
  // Frees the search engine on each way out, including an exception thrown by a filter callback.
  struct TGuard {
    TqvBaseFilterEngine* Engine;
    ~TGuard() { Engine->Free(); }
  } guard{search};
  const auto& rows = fTable.fRows;
  for (size_t k = 0; k < rows.size(); ++k) {
    // Backward, k counts from the end: with three rows, k = 0 gives index 2 and k = 2 gives index
    // 0.
    const auto& row = rows[aForward ? k : rows.size() - 1 - k];
    if (Accepts(row) && search->MatchRecord(row.Data.data())) {
      SetToSeq(row.Seq);
      return 0;
    }
  }
  return qvErrRecNotFound;
}

// ---------------------------------------------------------------------------
// BLOB streams: the value is read when the stream is made and stored in
// the table when the stream goes; an empty value leaves the field NULL.

class TMemBlobStream : public TStream {
  QV_CLASS(TMemBlobStream)
 public:
  TMemBlobStream(TMemDataSet* aDataSet, TField* aField, TBlobStreamMode aMode)
      : fDataSet(aDataSet), fField(aField), fMode(aMode)
  {
    if (aMode != bmRead && aDataSet->State() != dsEdit && aDataSet->State() != dsInsert)
      throw EqvDatabaseError(qvNoCode, aField, u"The BLOB stream is being opened for read/write access but the "
                                               u"DataSet is not being edited");
    // The buffer is fetched once and used again when the stream is destroyed, so the stream must
    // be freed while this buffer still holds the same record.
    fRecord = aDataSet->ActiveRecordBuffer();
    if (!fRecord)
      throw EqvDatabaseError(qvNoCode, aField, u"No access to field buffer");
    // A write stream starts empty and counts as modified from the start, so opening and freeing it
    // without a write clears the field. The other modes start with the stored value.
    if (aMode == bmWrite) {
      fModified = true;
    } else if (std::string* blob = aDataSet->fTable->FindBlob(Reference())) {
      fData = *blob;
    }
  }

  ~TMemBlobStream() override
  {
    if (!fModified)
      return;
    try {
      Store();
    } catch (...) {
      // Nothing leaves a destructor; the value stays as it was.
    }
  }

  int32_t Read(void* aBuffer, int32_t aCount) override
  {
    // At the end of the data fewer bytes than asked for are returned, and 0 when the position is
    // at or past the end.
    int64_t n = std::clamp<int64_t>(static_cast<int64_t>(fData.size()) - fPosition, 0, aCount);
    std::memcpy(aBuffer, fData.data() + fPosition, static_cast<size_t>(n));
    fPosition += n;
    return static_cast<int32_t>(n);
  }

  int32_t Write(const void* aBuffer, int32_t aCount) override
  {
    if (fMode == bmRead || aCount < 1)
      return 0;
    // Writing past the end grows the value, and the gap is filled with zero bytes. With 4 bytes
    // stored and the position at 10, writing 3 bytes gives a size of 13 with bytes 4 to 9 zero.
    if (fData.size() < static_cast<size_t>(fPosition + aCount))
      fData.resize(static_cast<size_t>(fPosition + aCount));
    std::memcpy(fData.data() + fPosition, aBuffer, static_cast<size_t>(aCount));
    fPosition += aCount;
    fModified = true;
    return aCount;
  }

  int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin) override
  {
    switch (aOrigin) {
      case TSeekOrigin::soBeginning:
        fPosition = aOffset;
        break;
      case TSeekOrigin::soCurrent:
        fPosition += aOffset;
        break;
      case TSeekOrigin::soEnd:
        fPosition = static_cast<int64_t>(fData.size()) + aOffset;
        break;
    }
    // Only the lower bound is enforced; a position past the end is allowed and matters to a later
    // Write.
    fPosition = std::max<int64_t>(fPosition, 0);
    return fPosition;
  }

  void SetSize(int64_t aSize) override
  {
    if (fMode == bmRead)
      throw EqvDatabaseError(fField, qvErrReadOnlyField);
    fData.resize(static_cast<size_t>(std::max<int64_t>(aSize, 0)));
    fModified = true;
  }

 private:
  TqvFieldsDescriptor* Fields() const { return fDataSet->fTable->Fields(); }

  // Reads the BLOB reference from the record buffer; 0 stands for a NULL field, which makes Store
  // create a new value.
  uint64_t Reference() const
  {
    uint64_t reference = 0;
    bool isNull = true;
    Fields()->GetRecordFieldData(fField->FieldNo() - 1, fRecord, &reference, isNull);
    return isNull ? 0 : reference;
  }

  // Runs from the destructor once the data has changed. The record receives a reference only when
  // the field was NULL; otherwise the value behind the existing reference is replaced and the
  // record bytes stay the same. The change event comes last, when the new value can already be
  // read.
  void Store()
  {
    int32_t index = fField->FieldNo() - 1;
    if (fData.empty()) {
      Fields()->SetRecordFieldNull(index, fRecord, true);
    } else {
      uint64_t reference = Reference();
      if (reference == 0) {
        reference = fDataSet->fTable->NewBlob();
        Fields()->SetRecordFieldData(index, fRecord, &reference);
      }
      *fDataSet->fTable->FindBlob(reference) = fData;
    }
    if (TBlobField* blob = As<TBlobField>(fField))
      blob->SetModified(true);
    fDataSet->DataEvent(deFieldChange, reinterpret_cast<intptr_t>(fField));
  }

  TMemDataSet* fDataSet;
  TField* fField;
  TBlobStreamMode fMode;
  uint8_t* fRecord = nullptr;
  std::string fData;
  int64_t fPosition = 0;
  bool fModified = false;
};

QV_IMPLEMENT_CLASS(TMemBlobStream, TStream)

// ---------------------------------------------------------------------------
// TMemDataSet: opening and closing

TMemDataSet::TMemDataSet(TComponent* aOwner) : TDataSet(aOwner) {}

TMemDataSet::~TMemDataSet()
{
  FreeFieldMappers();
}

// Allowed only while closed, because the cursor, the mappers and the buffer offsets are all
// derived from the table on opening. The dataset does not free the table, which therefore has to
// outlive its use here.
void TMemDataSet::SetTable(TMemTable* aTable)
{
  CheckInactive();
  fTable = aTable;
}

// Records the hook's name if a log is attached; without one the dataset works the same.
void TMemDataSet::Note(const char* aHook) const
{
  if (Log)
    Log->push_back(aHook);
}

void TMemDataSet::Check(TqvErrorCode aCode)
{
  if (aCode != 0)
    throw EqvDatabaseError(this, aCode);
}

// Returns a zeroed buffer of the full size that InternalOpen worked out, which is more than the
// engine record alone. It must be given back through FreeRecordBuffer, which matches the array
// form of new.
TRecordBuffer TMemDataSet::AllocRecordBuffer()
{
  return new uint8_t[static_cast<size_t>(fBufferSize)]();
}

void TMemDataSet::FreeRecordBuffer(TRecordBuffer& aBuffer)
{
  delete[] aBuffer;
  aBuffer = nullptr;
}

uint32_t TMemDataSet::GetRecordSize() const
{
  return static_cast<uint32_t>(fRecordLength);
}

void TMemDataSet::InternalInitFieldDefs()
{
  Note("InternalInitFieldDefs");
  if (!fTable)
    DatabaseError(SNoDataSet, this);
  TqvFieldsDescriptor* fields = fTable->Fields();
  FieldDefs().BeginUpdate();
  try {
    FieldDefs().Clear();
    for (int32_t i = 0; i < fields->GetFieldCount(); ++i) {
      TqvFieldDescriptor* field = fields->GetField(i);
      TFieldType type;
      TFieldAttributes attributes;
      int32_t size;
      TqvBaseVclFieldMapper::GetFieldDefInfo(field, type, attributes, size);
      if (type == ftUnknown)
        continue;
      TFieldDef* def = FieldDefs().AddFieldDef();
      def->SetName(field->GetName());
      def->SetDataType(type);
      def->SetSize(size);
      def->SetAttributes(attributes);
      // The number is the position in the table plus one, also when unknown types are skipped. If
      // the second of three fields is skipped, the definitions carry 1 and 3. The rest of the
      // class relies on this when it uses FieldNo() - 1 as index into descriptors and mappers.
      def->SetFieldNo(i + 1);
      if (field->GetType() == qvtRecRev)
        def->SetInternalCalcField(true);
      // For these types the size set above is replaced by the number of decimals, and the units
      // become the precision: 10 units with 2 decimals give precision 10 and size 2.
      if (field->GetType() == qvtBCD || field->GetType() == qvtFmtBCD) {
        def->SetPrecision(field->GetUnits());
        def->SetSize(field->GetDecPl());
      }
    }
  } catch (...) {
    // EndUpdate must match BeginUpdate on the failing path too.
    FieldDefs().EndUpdate();
    throw;
  }
  FieldDefs().EndUpdate();
}

void TMemDataSet::CreateFieldMappers()
{
  FreeFieldMappers();
  TqvFieldsDescriptor* fields = fTable->Fields();
  // One slot per table field, including those left out of the field definitions, so that FieldNo()
  // - 1 fits as an index.
  fMappers.resize(static_cast<size_t>(fields->GetFieldCount()));
  for (int32_t i = 0; i < fields->GetFieldCount(); ++i) {
    TMapper& mapper = fMappers[static_cast<size_t>(i)];
    mapper.Object = TqvBaseVclFieldMapper::GetConverters(fields->GetField(i), mapper.ToVcl, mapper.FromVcl);
  }
}

void TMemDataSet::FreeFieldMappers()
{
  for (TMapper& mapper : fMappers)
    FreeObject(mapper.Object);
  fMappers.clear();
}

// The order matters: definitions come before the fields made from them, and the mappers must exist
// before fields are bound to them. The calculated size is read after BindFields, and the filters
// are set up last because they need the cursor.
void TMemDataSet::InternalOpen()
{
  Note("InternalOpen");
  if (!fTable)
    DatabaseError(SNoDataSet, this);
  fCursor = std::make_unique<TMemCursor>(*fTable);
  fRecordLength = fTable->RecordLength();
  SetBookmarkSize(8);
  InternalInitFieldDefs();
  CreateFieldMappers();
  if (DefaultFields())
    CreateFields();
  // The mappers keep the platform fields they need (string fields).
  for (TField* field : Fields()) {
    // Fields that are not data fields, or have no definition, get number 0 and are not bound to a
    // mapper.
    int32_t def = field->FieldKind() == fkData ? FieldDefs().IndexOf(field->FullName()) : -1;
    int32_t number = def < 0 ? 0 : FieldDefs()[def]->FieldNo();
    if (number >= 1 && fMappers[static_cast<size_t>(number - 1)].Object)
      fMappers[static_cast<size_t>(number - 1)].Object->BindField(field);
  }
  BindFields(true);
  // A buffer holds the engine record, the 8-byte bookmark, the calculated fields, 4 bytes of
  // record info and 1 byte for the bookmark flag. With a record of 20 bytes and 9 bytes of
  // calculated fields, the bookmark is at 20, the calculated fields at 28, the info at 37 and the
  // flag at 41, 42 bytes in all.
  fCalcOffset = fRecordLength + BookmarkSize();
  fInfoOffset = fCalcOffset + CalcFieldsSize();
  fBufferSize = fInfoOffset + 5;
  InternalFirst();
  BuildExpressionFilter();
  ApplyFilterChange();
  fCursor->SetFiltersActive(Filtered());
}

void TMemDataSet::InternalClose()
{
  Note("InternalClose");
  BindFields(false);
  if (DefaultFields())
    DestroyFields();
  FreeFieldMappers();
  // A null cursor is what BuildExpressionFilter and ApplyFilterChange take as the sign that the
  // dataset is closed.
  fCursor.reset();
}

// ---------------------------------------------------------------------------
// Records and navigation

TGetResult TMemDataSet::GetRecord(TRecordBuffer aBuffer, TGetMode aGetMode, bool aDoCheck)
{
  // The cursor fills the front part of the buffer, and on success this method adds the rest. Next
  // and prior move the cursor, current does not. Reaching either end is an ordinary result; other
  // codes raise an error if aDoCheck is set and give grError if not.
  TqvErrorCode code;
  const char* mode;
  switch (aGetMode) {
    case gmNext:
      code = fCursor->GetNext(aBuffer);
      mode = "GetRecord(next)";
      break;
    case gmPrior:
      code = fCursor->GetPrior(aBuffer);
      mode = "GetRecord(prior)";
      break;
    default:
      code = fCursor->GetCurrent(aBuffer);
      mode = "GetRecord(current)";
      break;
  }
  if (Log)
    Log->push_back(std::string(mode) + Outcome(code));
  switch (code) {
    case 0: {
      // The row's number becomes the bookmark, by which InternalSetToRecord and GetRecNo find the
      // row again. GetCalcFields runs last, on an otherwise complete buffer.
      uint64_t seq = fCursor->CurrentSeq();
      std::memcpy(aBuffer + fRecordLength, &seq, 8);
      std::memset(aBuffer + fInfoOffset, 0, 4);
      aBuffer[fInfoOffset + 4] = bfCurrent;
      GetCalcFields(aBuffer);
      return grOK;
    }
    case qvErrBOF:
      return grBOF;
    case qvErrEOF:
      return grEOF;
    default:
      if (aDoCheck)
        Check(code);
      return grError;
  }
}

void TMemDataSet::InternalInitRecord(TRecordBuffer aBuffer)
{
  Note("InternalInitRecord");
  fTable->Fields()->InitRecord(aBuffer);
  std::memset(aBuffer + fInfoOffset, 0, 4);
}

void TMemDataSet::InternalFirst()
{
  Note("InternalFirst");
  fCursor->SetToBegin();
}

void TMemDataSet::InternalLast()
{
  Note("InternalLast");
  fCursor->SetToEnd();
}

void TMemDataSet::InternalSetToRecord(TRecordBuffer aBuffer)
{
  Note("InternalSetToRecord");
  InternalGotoBookmark(aBuffer + fRecordLength);
}

// Does not look for the row: a bookmark of a deleted row is accepted here and shows up as an error
// at the next read of the current record. The bytes are copied because the pointer need not be
// aligned for a 64-bit number.
void TMemDataSet::InternalGotoBookmark(const uint8_t* aBookmark)
{
  if (!aBookmark)
    Check(qvErrBookmarkMismatch);
  uint64_t seq;
  std::memcpy(&seq, aBookmark, 8);
  fCursor->SetToSeq(seq);
}

int32_t TMemDataSet::GetRecordCount() const
{
  CheckActive();
  return fCursor->RecordCount();
}

int32_t TMemDataSet::GetRecNo() const
{
  // A buffer not flagged as a current row has no usable bookmark, so the answer is -1, as it is
  // for a closed or empty dataset.
  if (!Active() || IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != bfCurrent)
    return -1;
  uint64_t seq;
  std::memcpy(&seq, ActiveBuffer() + fRecordLength, 8);
  return fCursor->RecNoOf(seq);
}

void TMemDataSet::SetRecNoValue(int32_t aValue)
{
  CheckBrowseMode();
  DoBeforeScroll();
  // If no accepted row has this number, the cursor has not moved, so no resync and no after-scroll
  // event follow.
  if (fCursor->SetRecNo(aValue) != 0)
    return;
  CursorPosChanged();
  Resync(rmExact | rmCenter);
  DoAfterScroll();
}

void TMemDataSet::GetBookmarkData(TRecordBuffer aBuffer, uint8_t* aData) const
{
  std::memcpy(aData, aBuffer + fRecordLength, 8);
}

void TMemDataSet::SetBookmarkData(TRecordBuffer aBuffer, const uint8_t* aData)
{
  std::memcpy(aBuffer + fRecordLength, aData, 8);
}

TBookmarkFlag TMemDataSet::GetBookmarkFlag(TRecordBuffer aBuffer) const
{
  return static_cast<TBookmarkFlag>(aBuffer[fInfoOffset + 4]);
}

void TMemDataSet::SetBookmarkFlag(TRecordBuffer aBuffer, TBookmarkFlag aFlag)
{
  aBuffer[fInfoOffset + 4] = aFlag;
}

bool TMemDataSet::BookmarkValid(const TBookmark& aBookmark)
{
  if (!Active() || aBookmark.size() != 8)
    return false;
  // The test really moves the cursor, so the base class is told that its position no longer holds.
  // The filters are not asked, so the bookmark of a hidden row is valid and that of a deleted row
  // is not.
  CursorPosChanged();
  InternalGotoBookmark(aBookmark.data());
  return fCursor->GetCurrent(nullptr) == 0;
}

int32_t TMemDataSet::CompareBookmarks(const TBookmark& aBookmark1, const TBookmark& aBookmark2)
{
  // Two empty bookmarks are equal, and an empty one sorts after any other. The rest must have 8
  // bytes and compare as numbers, which is the order of the rows in the table.
  if (aBookmark1.empty() || aBookmark2.empty())
    return aBookmark1.empty() == aBookmark2.empty() ? 0 : (aBookmark1.empty() ? 1 : -1);
  uint64_t a, b;
  std::memcpy(&a, aBookmark1.data(), 8);
  std::memcpy(&b, aBookmark2.data(), 8);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Editing

void TMemDataSet::InternalEdit()
{
  Note("InternalEdit");
  // Reads the row again, so editing starts from what the table holds now and fails if the row has
  // been deleted meanwhile. Only the record part of the buffer is overwritten.
  Check(fCursor->GetCurrent(ActiveBuffer()));
}

void TMemDataSet::InternalInsert()
{
  Note("InternalInsert");
}

void TMemDataSet::InternalPost()
{
  Note("InternalPost");
  // The base class goes first, so an exception from it leaves the table untouched.
  TDataSet::InternalPost();
  if (State() == dsEdit)
    Check(fCursor->Modify(ActiveBuffer()));
  else
    Check(fCursor->Insert(ActiveBuffer()));
}

void TMemDataSet::InternalCancel()
{
  Note("InternalCancel");
}

void TMemDataSet::InternalDelete()
{
  Note("InternalDelete");
  TqvErrorCode code = fCursor->Delete();
  // A record that is already gone is not an error of the delete.
  if (code != 0 && qvErrorCategory(code) != 34)
    Check(code);
}

void TMemDataSet::InternalAddRecord(TRecordBuffer aBuffer, bool aAppend)
{
  Note(aAppend ? "InternalAddRecord(append)" : "InternalAddRecord(insert)");
  // Both variants add the row at the end of the table; aAppend changes only the log entry.
  Check(fCursor->Insert(aBuffer));
}

void TMemDataSet::DoOnNewRecord()
{
  Note("DoOnNewRecord");
  TDataSet::DoOnNewRecord();
}

// ---------------------------------------------------------------------------
// Field values

uint8_t* TMemDataSet::ActiveRecordBuffer() const
{
  // Picks the buffer that field access works on in the present state. This lets filter handlers
  // and Lookup use the ordinary field methods on a record that is not the active one. A null
  // result means that there is no record to read or write.
  switch (State()) {
    case dsBrowse:
    case dsBlockRead:
      return IsEmpty() ? nullptr : ActiveBuffer();
    case dsEdit:
    case dsInsert:
      return ActiveBuffer();
    case dsCalcFields:
      return CalcBuffer();
    case dsFilter:
      return fFilterRecord;
    default:
      return nullptr;
  }
}

// Returns false for NULL and for a value that cannot be reached. With a null aBuffer it only
// answers whether there is a value.
bool TMemDataSet::GetFieldData(const TField* aField, void* aBuffer) const
{
  uint8_t* record = ActiveRecordBuffer();
  if (!record)
    return false;
  if (aField->FieldNo() > 0) {
    size_t index = static_cast<size_t>(aField->FieldNo() - 1);
    if (index >= fMappers.size())
      return false;
    TqvFieldsDescriptor* fields = fTable->Fields();
    bool isNull = fields->IsRecordFieldNull(static_cast<int32_t>(index), record);
    if (!isNull && aBuffer) {
      if (!fMappers[index].ToVcl)
        return false;
      fMappers[index].ToVcl(record + fields->GetField(static_cast<int32_t>(index))->GetOffset(), aBuffer);
    }
    return !isNull;
  }
  // During filtering the record is the table's own row, which has no calculated part behind it, so
  // reading on would leave its memory.
  if (State() == dsFilter)
    return false;
  // A calculated field takes one byte whose lowest bit says that a value is present, followed by
  // the value itself.
  const uint8_t* place = record + fCalcOffset + aField->Offset();
  bool present = (place[0] & 1) != 0;
  if (present && aBuffer)
    std::memcpy(aBuffer, place + 1, static_cast<size_t>(aField->DataSize()));
  return present;
}

void TMemDataSet::SetFieldData(TField* aField, const void* aBuffer)
{
  TDataSetState state = State();
  if (state != dsEdit && state != dsInsert && state != dsSetKey && state != dsCalcFields && state != dsFilter &&
      state != dsNewValue && state != dsInternalCalc)
    throw EqvDatabaseError(qvNoCode, this, u"DataSet not in editing mode");
  uint8_t* record = ActiveRecordBuffer();
  if (!record)
    throw EqvDatabaseError(qvNoCode, this, u"Could not retrieve the active buffer");
  if (aField->FieldNo() < 1) {
    uint8_t* place = record + fCalcOffset + aField->Offset();
    if (aBuffer) {
      place[0] |= 1;
      std::memcpy(place + 1, aBuffer, static_cast<size_t>(aField->DataSize()));
    } else {
      place[0] &= static_cast<uint8_t>(~1u);
    }
  } else {
    // Data fields cannot be set while calculated fields are being computed. Read-only fields can
    // be set only in the key and filter states, internally calculated ones only in the key state.
    if (state == dsCalcFields || (aField->ReadOnly() && state != dsSetKey && state != dsFilter) ||
        (aField->FieldKind() == fkInternalCalc && state != dsSetKey))
      throw EqvDatabaseError(aField, qvErrReadOnlyField);
    aField->Validate(aBuffer);
    size_t index = static_cast<size_t>(aField->FieldNo() - 1);
    TqvFieldsDescriptor* fields = fTable->Fields();
    TqvFieldDescriptor* field = fields->GetField(static_cast<int32_t>(index));
    if (!aBuffer) {
      fields->SetRecordFieldNull(static_cast<int32_t>(index), record, true);
    } else {
      // Converted first, so that a value that does not convert leaves the
      // field as it was.
      std::vector<uint8_t> bytes(static_cast<size_t>(field->GetLength()), 0);
      fMappers[index].FromVcl(aBuffer, bytes.data());
      fields->SetRecordFieldData(static_cast<int32_t>(index), record, bytes.data());
    }
  }
  // Calculating, filtering and the new-value state send no change event; a normal edit does.
  if (state != dsCalcFields && state != dsFilter && state != dsNewValue)
    DataEvent(deFieldChange, reinterpret_cast<intptr_t>(aField));
}

void TMemDataSet::ClearCalcFields(TRecordBuffer aBuffer)
{
  // Zeroing also clears the presence bits, so the calculated fields read as NULL until they are
  // set again.
  std::memset(aBuffer + fCalcOffset, 0, static_cast<size_t>(CalcFieldsSize()));
}

TStream* TMemDataSet::CreateBlobStream(TField* aField, TBlobStreamMode aMode)
{
  CheckActive();
  if (!aField)
    Check(qvErrInvalidParam);
  if (aField->FieldNo() < 1 || !aField->IsBlob())
    throw EqvDatabaseError(aField, qvErrNotABlob);
  // The caller owns the stream and has to free it, since changes are stored only when it is
  // destroyed.
  return new TMemBlobStream(this, aField, aMode);
}

// ---------------------------------------------------------------------------
// Filters and searches

void TMemDataSet::BuildExpressionFilter()
{
  if (!fCursor)
    return;
  // An empty filter text leaves the expression empty, which removes the cursor's filter. If the
  // text does not parse, the exception leaves before SetExpression and the cursor keeps its former
  // filter.
  std::vector<uint8_t> expression;
  if (!Filter().empty())
    expression = ParseFilterExpression(Filter(), FilterOptions(), DataSetFieldLookup(*this), qvFilterFieldMap(),
                                       static_cast<uint32_t>(qvThreadAnsiCodePage()), DefaultFormatSettings());
  fCursor->SetExpression(std::move(expression));
}

void TMemDataSet::ApplyFilterChange()
{
  if (!fCursor)
    return;
  if (!OnFilterRecord()) {
    fCursor->SetCallback(nullptr);
    return;
  }
  fCursor->SetCallback([this](const uint8_t* aRecord) {
    // A row is accepted unless the handler says otherwise. While the handler runs, the filter
    // state and fFilterRecord direct field reads to the row under test; both are reset even if it
    // throws, or later reads would go to the wrong record.
    bool accept = true;
    TDataSetState saved = SetTempState(dsFilter);
    fFilterRecord = const_cast<uint8_t*>(aRecord);
    try {
      OnFilterRecord()(this, accept);
    } catch (...) {
      fFilterRecord = nullptr;
      RestoreState(saved);
      throw;
    }
    fFilterRecord = nullptr;
    RestoreState(saved);
    return accept;
  });
}

template <class Store>
void TMemDataSet::ChangeFilter(Store aStore)
{
  // aStore(true) stores the new setting and aStore(false) puts the old one back. While closed the
  // setting is just stored, and a bad filter text is reported when the dataset opens.
  if (!Active()) {
    aStore(true);
    return;
  }
  CheckBrowseMode();
  aStore(true);
  try {
    BuildExpressionFilter();
  } catch (...) {
    // The cursor still has the old filter at this point, so restoring the old setting keeps the
    // two in agreement.
    aStore(false);
    throw;
  }
  if (Filtered())
    First();
}

void TMemDataSet::SetFilterText(std::u16string_view aValue)
{
  // A copy of the old text, which must survive the store of the new one so that it can be put
  // back.
  std::u16string old = Filter();
  if (aValue != old)
    ChangeFilter([&](bool aNew) { TDataSet::SetFilterText(aNew ? aValue : std::u16string_view(old)); });
}

void TMemDataSet::SetFilterOptions(TFilterOptions aValue)
{
  TFilterOptions old = FilterOptions();
  if (aValue != old)
    ChangeFilter([&](bool aNew) { TDataSet::SetFilterOptions(aNew ? aValue : old); });
}

void TMemDataSet::SetFiltered(bool aValue)
{
  if (!Active()) {
    TDataSet::SetFiltered(aValue);
    return;
  }
  // The filters are already compiled whether or not they are in use, so switching only sets the
  // cursor's flag. First also runs when the value stays the same.
  CheckBrowseMode();
  if (aValue != Filtered()) {
    TDataSet::SetFiltered(aValue);
    fCursor->SetFiltersActive(aValue);
  }
  First();
}

void TMemDataSet::SetOnFilterRecord(TFilterRecordEvent aValue)
{
  if (Active())
    CheckBrowseMode();
  // Stored first because ApplyFilterChange reads the handler back; for a closed dataset
  // InternalOpen connects it.
  TDataSet::SetOnFilterRecord(std::move(aValue));
  if (!Active())
    return;
  ApplyFilterChange();
  if (Filtered())
    First();
}

// Builds one comparison per key field and joins them with AND. With an array, each field takes the
// value at its own position, and too few values raise an exception from at(). A single value is
// used for each named field.
std::vector<uint8_t> TMemDataSet::SearchExpression(std::u16string_view aKeyFields, const Variant& aKeyValues,
                                                   TLocateOptions aOptions) const
{
  std::vector<TField*> fields = GetFieldList(aKeyFields);
  TFilterExpressionBuilder builder;
  TFilterNode* root = nullptr;
  const uint32_t codePage = static_cast<uint32_t>(qvThreadAnsiCodePage());
  for (size_t i = 0; i < fields.size(); ++i) {
    TField* field = fields[i];
    const Variant& value =
        aKeyValues.Type() == varArray ? aKeyValues.AsArray().at(i) : aKeyValues;
    TFilterNode* fieldNode = builder.Field(static_cast<uint16_t>(field->FieldNo()), field->FieldName());
    TFilterNode* compare;
    // A NULL or empty key value becomes a test for blank instead of a comparison with a constant.
    if (value.IsNull() || value.IsEmpty()) {
      compare = builder.Unary(TCANOperator::coISBLANK, fieldNode);
    } else {
      TFilterNode* constant =
          builder.ConstOfType(qvFilterFieldMap()[field->DataType()], value, codePage, DefaultFormatSettings());
      // Partial matching applies to the last field only, with the length of its value. For the
      // keys "Smith" and "J", the first must match in full and the second on 1 character.
      bool last = i + 1 == fields.size();
      uint16_t partial = HasFlag(aOptions, loPartialKey) && last ? static_cast<uint16_t>(value.AsString().size())
                                                                   : 0;
      compare = builder.Compare(TCANOperator::coEQ, fieldNode, constant, HasFlag(aOptions, loCaseInsensitive),
                                partial);
    }
    root = root ? builder.Binary(TCANOperator::coAND, root, compare) : compare;
  }
  if (!root)
    DatabaseErrorFmt(SFieldNotFound, {aKeyFields}, this);
  return builder.Build(root);
}

bool TMemDataSet::Locate(std::u16string_view aKeyFields, const Variant& aKeyValues, TLocateOptions aOptions)
{
  CheckBiDirectional();
  CheckBrowseMode();
  // Built before any event or cursor change, so that bad key fields or values raise an error with
  // nothing yet disturbed.
  std::vector<uint8_t> expression = SearchExpression(aKeyFields, aKeyValues, aOptions);
  DoBeforeScroll();
  Note("LocateRecord");
  CursorPosChanged();
  TqvErrorCode code = fCursor->Locate(expression, true);
  if (code == qvErrRecNotFound || code == qvErrNoCurrRec)
    return false;
  Check(code);
  // The resync loads the buffers around the row found, and the after-scroll event follows once
  // they are in place.
  Resync(rmExact | rmCenter);
  DoAfterScroll();
  return true;
}

Variant TMemDataSet::Lookup(std::u16string_view aKeyFields, const Variant& aKeyValues,
                            std::u16string_view aResultFields)
{
  CheckBiDirectional();
  CheckBrowseMode();
  // Without options, strings are compared in full and with regard to case.
  std::vector<uint8_t> expression = SearchExpression(aKeyFields, aKeyValues, loNone);
  CursorPosChanged();
  if (fCursor->Locate(expression, true) != 0)
    return Variant::Null();
  // The row found goes into the spare buffer, so the active record and its buffers stay as they
  // are and no scroll events are sent. Only the cursor has moved, which CursorPosChanged has
  // already announced.
  TRecordBuffer temp = TempBuffer();
  Check(fCursor->GetCurrent(temp));
  GetCalcFields(temp);
  // In this state ActiveRecordBuffer returns the calc buffer, so FieldValues reads the found row.
  // State and buffer are put back on both paths.
  TDataSetState saved = SetTempState(dsCalcFields);
  SetCalcBuffer(temp);
  Variant result;
  try {
    result = FieldValues(aResultFields);
  } catch (...) {
    SetCalcBuffer(nullptr);
    RestoreState(saved);
    throw;
  }
  SetCalcBuffer(nullptr);
  RestoreState(saved);
  return result;
}

bool TMemDataSet::FindRecord(bool aRestart, bool aGoForward)
{
  CheckBrowseMode();
  DoBeforeScroll();
  // Cleared first, so that it stays false if nothing is found or an exception ends the search.
  SetFound(false);
  // Brings the cursor to the active record, from which the search goes on when aRestart is false.
  UpdateCursorPos();
  CursorPosChanged();
  bool wasActive = fCursor->FiltersActive();
  // The filters are switched on for this one step even if the dataset is not filtered, which makes
  // it possible to walk through matching rows while all are shown. The former setting returns
  // before Resync, so the buffers are filled under the dataset's own filter setting.
  fCursor->SetFiltersActive(true);
  TqvErrorCode code;
  if (aGoForward) {
    if (aRestart)
      fCursor->SetToBegin();
    code = fCursor->GetNext(nullptr);
  } else {
    if (aRestart)
      fCursor->SetToEnd();
    code = fCursor->GetPrior(nullptr);
  }
  fCursor->SetFiltersActive(wasActive);
  if (code != 0)
    return false;
  Resync(rmExact | rmCenter);
  SetFound(true);
  DoAfterScroll();
  return true;
}

// ---------------------------------------------------------------------------
// Events, logged

void TMemDataSet::DoBeforeOpen()
{
  // This and the following event hooks write their log entry before calling the base class, so the
  // entry stands ahead of whatever the base class or an event handler logs in turn.
  Note("DoBeforeOpen");
  TDataSet::DoBeforeOpen();
}

void TMemDataSet::DoAfterOpen()
{
  Note("DoAfterOpen");
  TDataSet::DoAfterOpen();
}

void TMemDataSet::DoBeforeClose()
{
  Note("DoBeforeClose");
  TDataSet::DoBeforeClose();
}

void TMemDataSet::DoAfterClose()
{
  Note("DoAfterClose");
  TDataSet::DoAfterClose();
}

void TMemDataSet::DoBeforeInsert()
{
  Note("DoBeforeInsert");
  TDataSet::DoBeforeInsert();
}

void TMemDataSet::DoAfterInsert()
{
  Note("DoAfterInsert");
  TDataSet::DoAfterInsert();
}

void TMemDataSet::DoBeforeEdit()
{
  Note("DoBeforeEdit");
  TDataSet::DoBeforeEdit();
}

void TMemDataSet::DoAfterEdit()
{
  Note("DoAfterEdit");
  TDataSet::DoAfterEdit();
}

void TMemDataSet::DoBeforePost()
{
  Note("DoBeforePost");
  TDataSet::DoBeforePost();
}

void TMemDataSet::DoAfterPost()
{
  Note("DoAfterPost");
  TDataSet::DoAfterPost();
}

void TMemDataSet::DoBeforeCancel()
{
  Note("DoBeforeCancel");
  TDataSet::DoBeforeCancel();
}

void TMemDataSet::DoAfterCancel()
{
  Note("DoAfterCancel");
  TDataSet::DoAfterCancel();
}

void TMemDataSet::DoBeforeDelete()
{
  Note("DoBeforeDelete");
  TDataSet::DoBeforeDelete();
}

void TMemDataSet::DoAfterDelete()
{
  Note("DoAfterDelete");
  TDataSet::DoAfterDelete();
}

void TMemDataSet::DoBeforeScroll()
{
  // Callers announce the scroll before they know its outcome, so a Locate without a hit logs this
  // entry without a matching DoAfterScroll.
  Note("DoBeforeScroll");
  TDataSet::DoBeforeScroll();
}

void TMemDataSet::DoAfterScroll()
{
  Note("DoAfterScroll");
  TDataSet::DoAfterScroll();
}

}  // namespace quill::test
