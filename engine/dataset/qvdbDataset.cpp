#include "engine/dataset/qvdbDataset.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/dataset/qvdbBlob.h"
#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbSession.h"
#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllComponent.h"
#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/server/qvsdServerEngine.h"
#include "engine/server/qvsdServerEngineCursor.h"
#include "engine/storage/engines/qvsdDefaultValueEngine.h"
#include "engine/storage/engines/qvsdValidationEngine.h"
#include "engine/storage/engines/qvsrRuleCursor.h"
#include "platform/DbDefs.h"
#include "platform/DbErrors.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"

namespace quill {

using namespace platform;

QV_IMPLEMENT_FIELD_CLASS(TqvKeyAsVariantField, TVariantField)

// Fixed-size blocks of one record layout; scrolling takes and returns
// blocks without allocating.
struct TqvDataset::TBlockPool {
  explicit TBlockPool(int32_t aSize) : Size(static_cast<size_t>(aSize)) {}
  uint8_t* Take()
  {
    if (Free.empty()) {
      Blocks.push_back(std::make_unique<uint8_t[]>(Size));
      return Blocks.back().get();
    }
    uint8_t* block = Free.back();
    Free.pop_back();
    std::memset(block, 0, Size);
    return block;
  }
  void Give(uint8_t* aBlock) { Free.push_back(aBlock); }

  size_t Size;
  std::vector<std::unique_ptr<uint8_t[]>> Blocks;
  std::vector<uint8_t*> Free;
};

namespace {

constexpr uint8_t kClosing = 1;
constexpr uint8_t kClosingFromCursor = 2;

int32_t ReadInt32(const uint8_t* aPlace)
{
  int32_t value;
  std::memcpy(&value, aPlace, 4);
  return value;
}

}  // namespace

std::u16string qvNumberQuestionMarkParams(std::u16string_view aSql)
{
  std::u16string result;
  result.reserve(aSql.size() + 8);
  int32_t number = 0;
  size_t i = 0;
  while (i < aSql.size()) {
    char16_t c = aSql[i];
    size_t end = i + 1;
    if (c == u'\'' || c == u'"') {
      // A literal or quoted name; a doubled quote stays inside.
      while (end < aSql.size()) {
        if (aSql[end++] != c)
          continue;
        if (end < aSql.size() && aSql[end] == c)
          ++end;
        else
          break;
      }
    } else if (c == u'-' && i + 1 < aSql.size() && aSql[i + 1] == u'-') {
      end = aSql.find(u'\n', i);
      end = end == std::u16string_view::npos ? aSql.size() : end;
    } else if (c == u'/' && i + 1 < aSql.size() && aSql[i + 1] == u'*') {
      end = aSql.find(u"*/", i + 2);
      end = end == std::u16string_view::npos ? aSql.size() : end + 2;
    } else if (c == u'?') {
      result += u":P" + IntToStr(++number);
      ++i;
      continue;
    }
    result.append(aSql.substr(i, end - i));
    i = end;
  }
  return result;
}

// What the client-side rules ask of their cursor, answered as the server
// cursor answers its own rules: the user of its session (CURRENT_USER
// defaults), its database, and BLOB contents through its public BLOB
// operations (the BLOB numbers of a record being edited are the server's).
class TqvDataset::TRuleCursor final : public IqvRuleCursor {
 public:
  explicit TRuleCursor(TqvDataset& aDataSet) : fDataSet(aDataSet) {}

  std::u16string GetSessionUserName() override
  {
    TqvAbstractCursor* cursor = fDataSet.fServerCursor;
    TqvAbstractSession* session = cursor ? cursor->GetSession() : nullptr;
    return session ? session->GetUserName() : std::u16string();
  }
  TqvAbstractDatabase* GetRuleDatabase() override
  {
    return fDataSet.fServerCursor ? fDataSet.Cursor()->GetDatabase() : nullptr;
  }
  TqvErrorCode RuleBlobGetLength(int32_t aField, bool aOld, uint64_t aBlobNr, uint32_t& aLength) override
  {
    aLength = 0;
    if (!fDataSet.fServerCursor)
      return qvErrNotSupported;
    return fDataSet.Cursor()->BlobGetLength(aField, aLength, aOld, TqvBlobNr(aBlobNr));
  }
  TqvErrorCode RuleBlobRead(int32_t aField, bool aOld, uint64_t aBlobNr, uint32_t aLength,
                            platform::TStream* aStream) override
  {
    if (!fDataSet.fServerCursor)
      return qvErrNotSupported;
    return fDataSet.Cursor()->BlobRead(aField, 0, aOld, aStream, aLength, TqvBlobNr(aBlobNr));
  }

 private:
  TqvDataset& fDataSet;
};

TqvDataset::TqvDataset(TComponent* aOwner)
    : TDataSet(aOwner),
      fBlockReadOptions(qvBatchOption(gboBlobs) | qvBatchOption(gboBookmarks))
{
  // DataEvent below (and the index dataset's) passes every scroll on.
  fScrollEventPassedOn = true;
}

void qvUnregisterFilterDataSet(uint32_t aId);

TqvDataset::~TqvDataset()
{
  qvUnregisterFilterDataSet(fFilterId);
}

void TqvDataset::AfterConstruction()
{
  TDataSet::AfterConstruction();
  fClientCursor = Create<TqvCursor>(this, this);
  if (!InState(csLoading))
    SetDefaultSessionAndDatabase();
}

void TqvDataset::BeforeDestruction()
{
  TDataSet::BeforeDestruction();
  if (TqvCursor* cursor = std::exchange(fClientCursor, nullptr))
    cursor->Free();
  ClearBatch();
  FreeFieldMappers();
}

// ---------------------------------------------------------------------------
// Session, database and alias

void TqvDataset::SetDefaultSessionAndDatabase()
{
  if (!fSession) {
    fSession = TqvBaseSession::GetThreadDefaultSession();
    if (fSession)
      fSession->FreeNotification(this);
  }
  if (fAliasName.empty() && fSession && fClientCursor && !fClientCursor->Database())
    fClientCursor->SetDatabase(fSession->GetDefaultDatabase());
}

TqvBaseSession* TqvDataset::Session()
{
  TqvDatabase* database = fClientCursor ? fClientCursor->Database() : nullptr;
  if (database && database->Session() && database->Session() != fSession)
    fSession = database->Session();
  return fSession;
}

void TqvDataset::SetSession(TqvBaseSession* aValue)
{
  if (aValue == fSession)
    return;
  TqvDatabase* database = fClientCursor->Database();
  // Only the notification link moves when the database is of that session
  // (allowed while open).
  if (!database || database->Session() != aValue) {
    CheckInactive();
    TqvDatabase* next = fAliasName.empty() && aValue ? aValue->GetDefaultDatabase() : nullptr;
    fClientCursor->SetDatabase(next);
    fAliasName = next && next->IsImplicit() ? next->AliasName() : std::u16string();
  }
  if (fSession)
    fSession->RemoveFreeNotification(this);
  fSession = aValue;
  if (fSession)
    fSession->FreeNotification(this);
}

void TqvDataset::Notification(TComponent* aComponent, TOperation aOperation)
{
  TDataSet::Notification(aComponent, aOperation);
  if (aOperation != opRemove || aComponent == nullptr || aComponent != fSession)
    return;
  try {
    SetActive(false);
  } catch (...) {
    if (!InState(csDesigning))
      throw;
    InternalHandleException();
  }
  fSession = nullptr;
  if (fClientCursor)
    fClientCursor->SetDatabase(nullptr);
}

TqvDatabase* TqvDataset::Database()
{
  ResolveDatabaseFromAlias();
  return fClientCursor->Database();
}

void TqvDataset::SetDatabase(TqvDatabase* aValue)
{
  TqvDatabase* old = fClientCursor->Database();
  if (aValue == old)
    return;
  CheckInactive();
  if (aValue) {
    if (fSession != aValue->Session()) {
      if (fSession)
        fSession->RemoveFreeNotification(this);
      fSession = aValue->Session();
      if (fSession)
        fSession->FreeNotification(this);
    }
    fClientCursor->SetDatabase(nullptr);
    fAliasName = aValue->IsImplicit() ? aValue->AliasName() : std::u16string();
    fClientCursor->SetDatabase(aValue);
  } else {
    if (old)
      fSession = old->Session();
    fClientCursor->SetDatabase(nullptr);
    fAliasName.clear();
  }
}

void TqvDataset::SetAliasName(std::u16string_view aValue)
{
  std::u16string value = Trim(std::u16string(aValue));
  if (SameText(value, fAliasName)) {
    fAliasName = value;
    return;
  }
  CheckInactive();
  if (!value.empty())
    SetDatabase(nullptr);
  fAliasName = value;
}

void TqvDataset::ResolveDatabaseFromAlias()
{
  if (fAliasName.empty() || !fSession)
    return;
  TqvDatabase* current = fClientCursor->Database();
  if (!current || !SameText(current->AliasName(), fAliasName))
    fClientCursor->SetDatabase(fSession->FindOrCreateDatabase(fAliasName, true));
}

void TqvDataset::SetName(std::u16string_view aValue)
{
  TDataSet::SetName(aValue);
  if (fClientCursor)
    fClientCursor->SetName(std::u16string(aValue) + u"_Cursor");
}

void TqvDataset::RaiseDataSetError(std::u16string_view aMsg)
{
  throw EqvDatabaseError(qvNoCode, this, aMsg);
}

void TqvDataset::CloseFromCursor()
{
  if (fInternalState & kClosing)
    return;
  fInternalState |= kClosingFromCursor;
  try {
    SetActive(false);
  } catch (...) {
    fInternalState &= static_cast<uint8_t>(~kClosingFromCursor);
    throw;
  }
  fInternalState &= static_cast<uint8_t>(~kClosingFromCursor);
}

void TqvDataset::CheckInactiveFromCursor()
{
  CheckInactive();
}

void TqvDataset::DatabaseTimeoutChanged()
{
  if (fServerCursor)
    Cursor()->SetTimeout(static_cast<uint32_t>(GetEffectiveTimeout()));
}

// ---------------------------------------------------------------------------
// Properties

void TqvDataset::SetTimeout(int32_t aValue)
{
  fTimeout = aValue;
  DatabaseTimeoutChanged();
}

int32_t TqvDataset::GetEffectiveTimeout()
{
  if (fTimeout >= 0)
    return fTimeout;
  if (TqvDatabase* database = fClientCursor->Database(); database && database->Timeout() >= 0)
    return database->Timeout();
  if (fSession && fSession->Timeout() >= 0)
    return fSession->Timeout();
  return 10000;
}

void TqvDataset::SetOptions(TqvDataSetOptions aValue)
{
  TqvDataSetOptions changed = static_cast<TqvDataSetOptions>(static_cast<uint8_t>(aValue) ^
                                                             static_cast<uint8_t>(fOptions));
  if (HasFlag(changed, dsoOptimisticLocks) &&
      (State() == dsEdit || State() == dsInsert || State() == dsSetKey))
    RaiseErrorMsg(kInEditingMode);
  if (HasFlag(changed, dsoAddKeyAsVariantField))
    CheckInactive();
  fOptions = aValue;
}

void TqvDataset::SetFlipOrder(bool aValue)
{
  if (aValue == fFlipOrder)
    return;
  if (!Active()) {
    fFlipOrder = aValue;
    return;
  }
  CheckBrowseMode();
  UpdateCursorPos();
  fFlipOrder = aValue;
  Resync(rmNone);
}

std::u16string TqvDataset::Version() const
{
  return Format(u"%5.4f %s", {static_cast<double>(qvEngineVersion) / 10000.0, std::u16string(qvBuildLabel)});
}

void TqvDataset::SetActive(bool aValue)
{
  if (!aValue && Active()) {
    if (fScrollInProgress && IsUniDirectional()) {
      ClearBuffers();
      fScrollInProgress = false;
      return;
    }
    // A dataset being destroyed hears no BeforeClose: its pending edit is
    // cancelled here. Otherwise DoBeforeClose cancels it after the event,
    // so that a BeforeClose handler still finds the edit and may post it.
    if (InState(csDestroying))
      Cancel();
  }
  auto store = [this] {
    (InState(csDesigning) ? fActiveDesigntime : fActiveRuntime) = Active();
    fScrollInProgress = false;
  };
  try {
    TDataSet::SetActive(aValue);
  } catch (...) {
    store();
    throw;
  }
  store();
}

void TqvDataset::Loaded()
{
  TDataSet::Loaded();
  SetDefaultSessionAndDatabase();
  if (Active())
    return;
  if (InState(csDesigning)) {
    try {
      SetActive(fActiveDesigntime);
    } catch (...) {
      InternalHandleException();
    }
  } else {
    SetActive(fActiveRuntime);
  }
}

void TqvDataset::SetActiveDesigntime(bool aValue)
{
  fActiveDesigntime = aValue;
  if (InState(csDesigning) && !InState(csLoading))
    SetActive(aValue);
}

void TqvDataset::SetActiveRuntime(bool aValue)
{
  fActiveRuntime = aValue;
  if (!InState(csDesigning) && !InState(csLoading))
    SetActive(aValue);
}

// ---------------------------------------------------------------------------
// Checks

void TqvDataset::CheckNoBlobStreams()
{
  if (fFirstBlob)
    RaiseErrorMsg(kBlobStreamsOpen);
}

int32_t TqvDataset::OpenBlobStreams() const
{
  int32_t count = 0;
  for (TqvBaseBlobStream* stream = fFirstBlob; stream; stream = stream->fNext)
    ++count;
  return count;
}

// ---------------------------------------------------------------------------
// Opening and closing

void TqvDataset::SetServerCursor(TqvAbstractCursor* aCursor)
{
  fServerCursor = aCursor;
  fPendingMove = TPendingMove::None;
  fDictionary = aCursor->GetDictionary();
  fTableDescriptor = aCursor->GetTableDescriptor();
  fFieldsDescriptor = fDictionary->GetFieldsDescriptor();
  int32_t recRev = -1;
  fHasRecRev = fFieldsDescriptor->FindRecRevField(recRev);
}

void TqvDataset::ReleaseServerCursor()
{
  ResetLookupCursor();
  // The server filters go with the cursor.
  fExprFilter = nullptr;
  fCallbackFilter = nullptr;
  fDictionary = nullptr;
  fTableDescriptor = nullptr;
  fFieldsDescriptor = nullptr;
  fHasRecRev = false;
  // Records read ahead and a pending move go with the cursor.
  fAhead = TReadAhead();
  fPendingMove = TPendingMove::None;
  fBookmarkDue = nullptr;
  if (TqvAbstractCursor* cursor = std::exchange(fServerCursor, nullptr))
    cursor->Free();
}

void TqvDataset::OpenCursor(bool aInfoQuery)
{
  fClientCursor->Activate();
  CreateServerCursor();
  if (!fServerCursor)
    return;
  try {
    CreateFieldMappers();
    TDataSet::OpenCursor(aInfoQuery);
  } catch (...) {
    FreeFieldMappers();
    ReleaseServerCursor();
    throw;
  }
}

void TqvDataset::CreateFieldMappers()
{
  FreeFieldMappers();
  int32_t count = fFieldsDescriptor->GetFieldCount();
  fMappers.assign(static_cast<size_t>(count) + 1, {});
  fOffsets.assign(static_cast<size_t>(count) + 1, 0);
  for (int32_t i = 0; i < count; ++i) {
    TqvFieldDescriptor* field = fFieldsDescriptor->GetField(i);
    TMapperSlot& slot = fMappers[static_cast<size_t>(i) + 1];
    slot.Mapper = TqvBaseVclFieldMapper::GetConverters(field, slot.ToVcl, slot.FromVcl);
    if (slot.Mapper)
      fMapperObjects.emplace_back(slot.Mapper);
    fOffsets[static_cast<size_t>(i) + 1] = field->GetOffset();
    slot.NullAt = fFieldsDescriptor->GetNullFlagsOffset() + (i >> 3);
    slot.NullMask = static_cast<uint8_t>(1u << (i & 7));
    slot.ValueAt = field->GetOffset();
    slot.CopyLength = slot.ToVcl.CopyLength();
    slot.StoredLength = field->GetLength();
    slot.WritesEightBytes = slot.StoredLength == 8 && slot.FromVcl.CopyLength() == 8;
    if (const int32_t units = slot.FromVcl.TextUnits(); units > 0 && units + 1 == slot.StoredLength)
      slot.TextUnits = units;
    slot.InPlace.NullAt = slot.NullAt;
    slot.InPlace.NullMask = slot.NullMask;
    slot.InPlace.ValueAt = slot.ValueAt;
    slot.InPlace.CopyLength = static_cast<uint8_t>(slot.CopyLength);
    if (const int32_t units = slot.ToVcl.ReadTextUnits(); units > 0 && units + 1 == slot.StoredLength)
      slot.InPlace.TextBytes = units + 1;
    slot.InPlace.Convert = [](const void* aContext, const void* aValue, void* aBuffer) {
      (*static_cast<const TqvFieldConverter*>(aContext))(aValue, aBuffer);
    };
    slot.InPlace.Context = &slot.ToVcl;
    fScratch.resize(std::max(fScratch.size(), static_cast<size_t>(field->GetLength())));
  }
  if (count > 0) {
    fBlankRecord.assign(static_cast<size_t>(fFieldsDescriptor->GetRecordLength()), 0);
    fFieldsDescriptor->InitRecord(fBlankRecord.data());
  }
  if (!fRuleCursor)
    fRuleCursor = std::make_unique<TRuleCursor>(*this);
  fDefaults = TqvDefaultValueHandler::CreateForFields(fFieldsDescriptor, 1, fRuleCursor.get());
  fValidations = TqvValidationsHandler::CreateForFields(fFieldsDescriptor, 1, fRuleCursor.get());
}

void TqvDataset::BindInPlaceReads()
{
  for (TField* field : Fields()) {
    const int32_t number = field->FieldNo();
    if (number <= 0 || static_cast<size_t>(number) >= fMappers.size())
      continue;
    const TMapperSlot& slot = fMappers[static_cast<size_t>(number)];
    // GetFieldData answers false for a value it has no converter for.
    if (slot.CopyLength == 0 && !slot.ToVcl)
      continue;
    field->SetInPlaceRead(&slot.InPlace);
  }
}

void TqvDataset::DropInPlaceReads()
{
  for (TField* field : Fields())
    field->SetInPlaceRead(nullptr);
}

void TqvDataset::FreeFieldMappers()
{
  if (!fMappers.empty())
    DropInPlaceReads();
  fDefaults.reset();
  fValidations.reset();
  fMappers.clear();
  fOffsets.clear();
  fScratch.clear();
  fBlankRecord.clear();
  fMapperObjects.clear();
}

void TqvDataset::InitBookmarkSize()
{
  // The bookmark header alone for a table without index.
  int32_t size = 24;
  TqvMainIndicesDescriptor* indices = fTableDescriptor->GetIndicesDescriptor();
  if (indices && indices->GetIndexCount() > 0) {
    int32_t index = -1;
    Check(Cursor()->GetIndexID(index));
    size = fTableDescriptor->GetBookmarkSize(index);
  }
  SetBookmarkSize(size);
}

void TqvDataset::InitRecordLayout()
{
  fBookmarkOffset = fRecordLength;
  fCalcOffset = fBookmarkOffset + BookmarkSize();
  fInfoOffset = fCalcOffset + CalcFieldsSize();
  fBufferSize = fInfoOffset + 5;
  Assert(fBuffersOut == 0);
  fPool = std::make_unique<TBlockPool>(fBufferSize);
}

void TqvDataset::BindFieldsAndBlobs(bool aBinding)
{
  BindFields(aBinding);
  CollectBlobFields(aBinding);
  fCalculates = false;
  for (TField* field : Fields())
    fCalculates = fCalculates || field->FieldKind() == fkCalculated || field->FieldKind() == fkLookup ||
                  field->FieldKind() == fkInternalCalc;
}

void TqvDataset::CollectBlobFields(bool aBinding)
{
  fBlobFields.clear();
  if (!aBinding)
    return;
  // The framework's fields have no object fields to search through.
  for (TField* field : Fields())
    if (TBlobField* blob = As<TBlobField>(field))
      fBlobFields.push_back(blob);
}

void TqvDataset::InternalOpen()
{
  fRecordLength = fFieldsDescriptor->GetRecordLength();
  InitBookmarkSize();
  InternalInitFieldDefs();
  if (DefaultFields())
    CreateFields();
  // Each data field meets the mapper of its column (found by its definition:
  // a field learns its number only when the fields are bound below).
  for (TField* field : Fields()) {
    if (field->FieldKind() != fkData)
      continue;
    int32_t def = FieldDefs().IndexOf(field->FullName());
    if (def < 0)
      continue;
    TFieldDef* fieldDef = FieldDefs()[def];
    if (!DefaultFields() && field->DataType() == ftString)
      field->SetSize(fieldDef->Size());
    int32_t number = fieldDef->FieldNo();
    if (number >= 1 && static_cast<size_t>(number) < fMappers.size() && fMappers[static_cast<size_t>(number)].Mapper)
      fMappers[static_cast<size_t>(number)].Mapper->BindField(field);
  }
  BindFieldsAndBlobs(true);
  BindInPlaceReads();
  InitRecordLayout();
  InitServerFilters();
  if (fStoredBlockReadSize > 0)
    fInternalWriteOnly = true;
  InternalFirst();
}

void TqvDataset::DoAfterOpen()
{
  fInternalWriteOnly = fWriteOnly;
  SetBlockReadSize(fStoredBlockReadSize);
  TDataSet::DoAfterOpen();
}

void TqvDataset::InternalInitFieldDefs()
{
  FieldDefs().BeginUpdate();
  try {
    FieldDefs().Clear();
    for (int32_t i = 0; i < fFieldsDescriptor->GetFieldCount(); ++i) {
      TqvFieldDescriptor* field = fFieldsDescriptor->GetField(i);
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
      def->SetRequired(field->GetRequired());
      def->SetFieldNo(i + 1);
      def->SetAttributes(attributes);
      if (field->GetType() == qvtRecRev)
        def->SetInternalCalcField(true);
      if (field->GetType() == qvtBCD || field->GetType() == qvtFmtBCD) {
        def->SetPrecision(field->GetUnits());
        def->SetSize(field->GetDecPl());
      }
    }
  } catch (...) {
    FieldDefs().EndUpdate();
    throw;
  }
  FieldDefs().EndUpdate();
}

void TqvDataset::CreateFields()
{
  TDataSet::CreateFields();
  if (HasFlag(fOptions, dsoAddKeyAsVariantField)) {
    TqvKeyAsVariantField* key = Create<TqvKeyAsVariantField>(this);
    key->SetFieldName(u"_Key");
    key->SetFieldKind(fkCalculated);
    key->SetDataSet(this);
  }
}

const TFieldClass* TqvDataset::GetFieldClass(TFieldType aType) const
{
  if (aType == ftMemo)
    return &TqvMemoField::ClassInfo;
  return TDataSet::GetFieldClass(aType);
}

void TqvDataset::CloseCursor()
{
  int32_t kept = fStoredBlockReadSize;
  try {
    TDataSet::CloseCursor();
  } catch (...) {
    fStoredBlockReadSize = kept;
    throw;
  }
  ClearBatch();
  ReleaseServerCursor();
  FreeFieldMappers();
  if (!(fInternalState & kClosingFromCursor)) {
    fInternalState |= kClosing;
    try {
      fClientCursor->Close();
    } catch (...) {
      fInternalState &= static_cast<uint8_t>(~kClosing);
      throw;
    }
    fInternalState &= static_cast<uint8_t>(~kClosing);
  }
  fStoredBlockReadSize = kept;
  SetUniDirectional(kept > 0);
}

void TqvDataset::InternalClose()
{
  BindFieldsAndBlobs(false);
  if (DefaultFields())
    DestroyFields();
}

void TqvDataset::DataEvent(TDataEvent aEvent, intptr_t aInfo)
{
  // A scroll passes on as it is: the framework's step leaves it out when it
  // goes nowhere (fScrollEventPassedOn).
  // Most events (every scroll, every browse-mode check, every field write)
  // only pass through; a field write's first.
  if (aEvent == deFieldChange) {
    FieldChangeEvent(aInfo);
    return;
  }
  if (aEvent != deUpdateState) {
    if (!EventGoesNowhere(aEvent))
      TDataSet::DataEvent(aEvent, aInfo);
    return;
  }
  (InState(csDesigning) ? fActiveDesigntime : fActiveRuntime) = Active();
  if (!EventGoesNowhere(aEvent))
    TDataSet::DataEvent(aEvent, aInfo);
  // The old values are kept while editing (out of line: inserting and
  // browsing have none).
  const auto keepOldValues = [this]() __attribute__((noinline)) {
    if (fOldValues) {
      fPool->Give(fOldValues);
      fOldValues = nullptr;
    }
    if (State() == dsEdit && fPool) {
      fOldValues = fPool->Take();
      std::memcpy(fOldValues, ActiveBuffer(), static_cast<size_t>(fBufferSize));
    }
  };
  if (fOldValues || State() == dsEdit)
    keepOldValues();
}

// ---------------------------------------------------------------------------
// Record buffers and field values

TRecordBuffer TqvDataset::AllocRecordBuffer()
{
  ++fBuffersOut;
  return fPool->Take();
}

void TqvDataset::FreeRecordBuffer(TRecordBuffer& aBuffer)
{
  if (aBuffer && fBookmarkDue == aBuffer + fBookmarkOffset)
    fBookmarkDue = nullptr;
  if (aBuffer && fPool) {
    fPool->Give(aBuffer);
    --fBuffersOut;
  }
  aBuffer = nullptr;
}

void TqvDataset::InternalInitRecord(TRecordBuffer aBuffer)
{
  if (!fBlankRecord.empty())
    std::memcpy(aBuffer, fBlankRecord.data(), fBlankRecord.size());
  else
    fFieldsDescriptor->InitRecord(aBuffer);
  if (fDefaults)
    fDefaults->ApplyInsertDefaults(aBuffer);
  std::memset(aBuffer + fInfoOffset, 0, 4);
}

bool TqvDataset::GetActiveRecordBuffer(uint8_t*& aBuffer) const
{
  aBuffer = nullptr;
  switch (State()) {
    case dsBrowse:
      if (IsEmpty())
        return false;
      aBuffer = ActiveBuffer();
      return true;
    case dsEdit:
    case dsInsert:
      aBuffer = ActiveBuffer();
      return true;
    case dsCalcFields:
      aBuffer = CalcBuffer();
      return true;
    case dsOldValue:
      aBuffer = fOldValues;
      return aBuffer != nullptr;
    case dsFilter:
      aBuffer = fFilterBuffer;
      return aBuffer != nullptr;
    case dsBlockRead:
      aBuffer = BatchRecord();
      return aBuffer != nullptr;
    default:
      return false;
  }
}

bool TqvDataset::GetFieldData(const TField* aField, void* aBuffer) const
{
  const int32_t number = aField->FieldNo();
  // Browsing, editing and inserting, the active buffer holds the record
  // (only the key states of an index dataset keep buffers of their own): a
  // data field is read from it by its slot, the converter skipped where it
  // copies the bytes as they are. This is what every field read of a scan
  // or a lookup takes, and every null check of a post's required fields.
  const TDataSetState state = State();
  static_assert(dsEdit == dsBrowse + 1 && dsInsert == dsBrowse + 2);
  if (static_cast<unsigned>(state - dsBrowse) <= dsInsert - dsBrowse && number > 0 &&
      static_cast<size_t>(number) < fMappers.size()) {
    const uint8_t* record = state == dsBrowse && IsEmpty() ? nullptr : ActiveBuffer();
    if (!record)
      return false;
    const TMapperSlot& slot = fMappers[static_cast<size_t>(number)];
    if (record[slot.NullAt] & slot.NullMask)
      return false;
    if (aBuffer) {
      // A value without converter reads as none.
      if (slot.InPlace.CopyLength == 0 && !slot.ToVcl)
        return false;
      platform::ReadInPlaceValue(slot.InPlace, record, aBuffer);
    }
    return true;
  }
  return GetFieldDataOutsideBrowse(aField, aBuffer);
}

bool TqvDataset::GetFieldDataOutsideBrowse(const TField* aField, void* aBuffer) const
{
  uint8_t* record = nullptr;
  const int32_t number = aField->FieldNo();
  if (!GetActiveRecordBuffer(record) || !record)
    return false;
  if (number > 0) {
    // The null flag by the field's slot (a post checks every required field).
    const bool isNull = static_cast<size_t>(number) < fMappers.size()
                            ? (record[fMappers[static_cast<size_t>(number)].NullAt] &
                               fMappers[static_cast<size_t>(number)].NullMask) != 0
                            : fFieldsDescriptor->IsRecordFieldNull(number - 1, record);
    if (!isNull && aBuffer) {
      const TMapperSlot& slot = fMappers[static_cast<size_t>(number)];
      if (!slot.ToVcl)
        return false;
      slot.ToVcl(record + fOffsets[static_cast<size_t>(number)], aBuffer);
    }
    return !isNull;
  }
  TDataSetState state = State();
  if (state == dsBlockRead)
    record = TempBuffer();
  if (state != dsBrowse && state != dsEdit && state != dsInsert && state != dsCalcFields && state != dsBlockRead)
    return false;
  const uint8_t* place = record + fCalcOffset + aField->Offset();
  bool present = (place[0] & 1) != 0;
  if (present && aBuffer)
    std::memcpy(aBuffer, place + 1, static_cast<size_t>(aField->DataSize()));
  return present;
}

void TqvDataset::SetFieldData(TField* aField, const void* aBuffer)
{
  TDataSetState state = State();
  // A data field written while inserting or editing (every write of a load
  // or an edit): the active buffer is the record, the checks are made once.
  const int32_t number = aField->FieldNo();
  if ((state == dsInsert || state == dsEdit) && number > 0) {
    uint8_t* record = EditedRecordFor(aField);
    aField->Validate(aBuffer);
    WriteFieldValue(record, number, aBuffer);
    DataEvent(deFieldChange, reinterpret_cast<intptr_t>(aField));
    return;
  }
  // A data field written into the filter buffer (every key value of a
  // search): no change event, and a read-only field takes its key value.
  if (state == dsFilter && number > 0) {
    uint8_t* record = fFilterBuffer;
    if (!record)
      RaiseErrorMsg(kNoActiveBuffer);
    if (aField->FieldKind() == fkInternalCalc)
      throw EqvDatabaseError(aField, qvErrReadOnlyField);
    aField->Validate(aBuffer);
    WriteFieldValue(record, number, aBuffer);
    return;
  }
  if (state != dsEdit && state != dsInsert && state != dsSetKey && state != dsCalcFields && state != dsFilter &&
      state != dsNewValue && state != dsInternalCalc)
    RaiseErrorMsg(kNotEditing);
  // Editing and inserting, the active buffer is the record (as
  // GetActiveRecordBuffer answers it).
  uint8_t* record = nullptr;
  if (state == dsEdit || state == dsInsert)
    record = ActiveBuffer();
  else if (!GetActiveRecordBuffer(record))
    record = nullptr;
  if (!record)
    RaiseErrorMsg(kNoActiveBuffer);
  if (aField->FieldNo() < 1) {
    uint8_t* place = record + fCalcOffset + aField->Offset();
    if (aBuffer) {
      place[0] |= 1;
      std::memcpy(place + 1, aBuffer, static_cast<size_t>(aField->DataSize()));
    } else {
      place[0] &= static_cast<uint8_t>(~1u);
    }
  } else {
    if (state == dsCalcFields || (aField->ReadOnly() && state != dsSetKey && state != dsFilter) ||
        (aField->FieldKind() == fkInternalCalc && state != dsSetKey))
      throw EqvDatabaseError(aField, qvErrReadOnlyField);
    aField->Validate(aBuffer);
    StoreFieldValue(record, aField->FieldNo(), aBuffer);
  }
  if (state != dsCalcFields && state != dsFilter && state != dsNewValue)
    DataEvent(deFieldChange, reinterpret_cast<intptr_t>(aField));
}

bool TqvDataset::WriteFilterInteger(TField* aField, const Variant& aValue)
{
  const int32_t number = aField->FieldNo();
  int64_t value;
  if (State() != dsFilter || !fFilterBuffer || number <= 0 || static_cast<size_t>(number) >= fMappers.size() ||
      !fMappers[static_cast<size_t>(number)].WritesEightBytes || aField->DataSet() != this ||
      aField->FieldKind() == fkInternalCalc || &aField->ClassType() != &TLargeintField::ClassInfo ||
      !aValue.HoldsInteger(value))
    return false;
  aField->Validate(&value);
  WriteFieldValue(fFilterBuffer, number, &value);
  return true;
}

void TqvDataset::RaiseNotWritable(TField* aField)
{
  if (!ActiveBuffer())
    RaiseErrorMsg(kNoActiveBuffer);
  throw EqvDatabaseError(aField, qvErrReadOnlyField);
}

void TqvDataset::SetFieldText(TField* aField, const char* aText, size_t aLength)
{
  // 8-bit text written while inserting or editing into a field that stores
  // it as it is (every text write of a load): straight into the record,
  // without the field buffer's conversion into the scratch bytes first.
  const TDataSetState state = State();
  const int32_t number = aField->FieldNo();
  if ((state == dsInsert || state == dsEdit) && number > 0 && static_cast<size_t>(number) < fMappers.size() &&
      fMappers[static_cast<size_t>(number)].TextUnits > 0) {
    uint8_t* record = EditedRecordFor(aField);
    aField->Validate(aText);
    const TMapperSlot& slot = fMappers[static_cast<size_t>(number)];
    const size_t units = static_cast<size_t>(slot.TextUnits);
    const size_t length = std::min(aLength, units);
    uint8_t* value = record + slot.ValueAt;
    std::memcpy(value, aText, length);
    std::memset(value + length, 0, units + 1 - length);
    record[slot.NullAt] &= static_cast<uint8_t>(~slot.NullMask);
    DataEvent(deFieldChange, reinterpret_cast<intptr_t>(aField));
    return;
  }
  SetFieldData(aField, aText);
}

void TqvDataset::StoreFieldValue(uint8_t* aRecord, int32_t aNumber, const void* aBuffer)
{
  if (!aBuffer) {
    fFieldsDescriptor->SetRecordFieldNull(aNumber - 1, aRecord, true);
    return;
  }
  const TMapperSlot& slot = fMappers[static_cast<size_t>(aNumber)];
  if (slot.WritesEightBytes) {
    // Nothing to convert: the value goes into the record at once.
    std::memcpy(aRecord + slot.ValueAt, aBuffer, 8);
  } else {
    // Converted aside first: a value that does not convert leaves the
    // field as it was.
    slot.FromVcl(aBuffer, fScratch.data());
    std::memcpy(aRecord + slot.ValueAt, fScratch.data(), static_cast<size_t>(slot.StoredLength));
  }
  aRecord[slot.NullAt] &= static_cast<uint8_t>(~slot.NullMask);
}

void TqvDataset::ClearCalcFields(TRecordBuffer aBuffer)
{
  if (CalcFieldsSize() > 0)
    std::memset(aBuffer + fCalcOffset, 0, static_cast<size_t>(CalcFieldsSize()));
}

// ---------------------------------------------------------------------------
// Navigation

bool TqvDataset::ServerFilterTimedOut()
{
  bool cancel = false;
  if (OnServerFilterTimeout)
    OnServerFilterTimeout(this, cancel);
  return cancel;
}

namespace {

constexpr int32_t kFirstReadAhead = 8;
constexpr int32_t kMostReadAhead = 128;

}  // namespace

// Every step of a scan but one a batch comes here: inlined into its
// callers (below) to spare a call per record. The batch's first record is
// handed out as its read left it, as a single step at that moment would
// (nothing can have run since): a stamp that moved while the batch was read
// only ends the batch after it.
[[gnu::always_inline]] inline bool TqvDataset::NextReadAhead(uint8_t* aBuffer, TqvErrorCode& aCode, bool aFirst)
{
  TReadAhead& ahead = fAhead;
  uint64_t stamp = 0;
  if (!aFirst && (!fServerCursor->GetReadAheadStamp(stamp) || stamp != ahead.Stamp))
    return false;
  if (ahead.Given == ahead.Count) {
    // Past the last entry only the end of the table is handed out: the
    // server cursor stands at the end as a single step leaves it.
    if (ahead.Status != qvErrEOF)
      return false;
    // The server cursor stands at the end: nothing to set back.
    ahead.Status = qvErrNone;
    EndReadAhead();
    aCode = qvErrEOF;
    return true;
  }
  const uint8_t* entry = static_cast<const uint8_t*>(ahead.Stream->Memory()) + ahead.Next;
  // The entry holds the record and its bookmark as the buffer does (the
  // bookmark right behind the record).
  std::memcpy(aBuffer, entry + 4, static_cast<size_t>(fBookmarkOffset + BookmarkSize()));
  ahead.Next += ahead.Stride;
  ++ahead.Given;
  if (ahead.Given == ahead.Count && ahead.Status == qvErrNone) {
    // Read to its end: the next batch is larger.
    ahead.Size = std::min(ahead.Size * 2, kMostReadAhead);
    ahead.Count = 0;
    ahead.Given = 0;
  }
  fReadWithBookmark = true;
  aCode = qvErrNone;
  return true;
}

bool TqvDataset::StartReadAhead(uint8_t* aBuffer, int32_t aCount, uint64_t aStamp, TqvErrorCode& aCode)
{
  TReadAhead& ahead = fAhead;
  if (!ahead.Stream)
    ahead.Stream.reset(Create<TqvMemoryStream>());
  const int32_t entryLength = fRecordLength + BookmarkSize();
  const int64_t budget = 8 + int64_t(aCount) * (4 + entryLength);
  TqvErrorCode code = qvErrNone;
  {
    // Most of these bookmarks are never used: each is sealed where it is.
    TqvOpenBookmarksScope open(fServerCursor);
    code = fServerCursor->RecordGetBatchEx(static_cast<int32_t>(std::min<int64_t>(budget, INT32_MAX - 1)),
                                           qvBatchOption(gboBookmarks), true, aCount, ahead.Stream.get());
  }
  const uint8_t* memory = static_cast<const uint8_t*>(ahead.Stream->Memory());
  if (code != qvErrNone || ahead.Stream->Size() < 8)
    return false;
  const TqvErrorCode status = ReadInt32(memory);
  const int32_t count = ReadInt32(memory + 4);
  // Every entry must be a record and a bookmark of this layout: the entries
  // are of one length, so the stream holds them all when it holds the last
  // one whole, and each must say that length.
  const int64_t stride = 4 + int64_t(entryLength);
  if (count < 0 || 8 + int64_t(count) * stride > ahead.Stream->Size())
    RaiseError(qvErrReadErr);
  for (const uint8_t *entry = memory + 8, *end = entry + int64_t(count) * stride; entry != end; entry += stride)
    if (ReadInt32(entry) != entryLength)
      RaiseError(qvErrReadErr);
  if (count == 0) {
    // The step's own answer, where a single step leaves the cursor.
    aCode = status;
    return true;
  }
  ahead.Count = count;
  ahead.Given = 0;
  ahead.Next = 8;
  ahead.Stride = stride;
  ahead.Status = status;
  ahead.Stamp = aStamp;
  ahead.Size = aCount;
  return NextReadAhead(aBuffer, aCode, true);
}

TqvErrorCode TqvDataset::ReadNext(uint8_t* aBuffer)
{
  if (fInternalWriteOnly)
    return qvErrEOF;
  if (fBookmarkDue)
    TakeDueBookmark();
  if (fPendingMove != TPendingMove::None)
    MakePendingMove();
  TqvErrorCode code = qvErrNone;
  if (fAhead.Count > 0) {
    if (NextReadAhead(aBuffer, code, false))
      return code;
    EndReadAhead();
  }
  uint64_t stamp = 0;
  if (fServerCursor->GetReadAheadStamp(stamp)) {
    if (fAhead.Steps >= 2) {
      const int32_t size = std::max(fAhead.Size, kFirstReadAhead);
      if (StartReadAhead(aBuffer, size, stamp, code))
        return code;
    }
    ++fAhead.Steps;
  } else {
    fAhead.Steps = 0;
  }
  for (;;) {
    code = fServerCursor->RecordGetNext(0, aBuffer);
    if (code != qvErrFilterTimeout || ServerFilterTimedOut())
      return code;
  }
}

TqvErrorCode TqvDataset::ReadPrior(uint8_t* aBuffer)
{
  if (fInternalWriteOnly)
    return qvErrBOF;
  for (;;) {
    TqvErrorCode code = Cursor()->RecordGetPrior(0, aBuffer);
    if (code != qvErrFilterTimeout || ServerFilterTimedOut())
      return code;
  }
}

// Searches with the server filters switched on for the search when the
// dataset is not filtered (qvdbDatasetFilters.cpp builds them).
bool TqvDataset::FindRecord(bool aRestart, bool aGoForward)
{
  CheckBrowseMode();
  DoBeforeScroll();
  SetFound(false);
  fInternalWriteOnly = false;
  UpdateCursorPos();
  CursorPosChanged();
  bool switchFilters = !Filtered();
  if (switchFilters)
    ActivateFilters();
  TqvErrorCode code;
  try {
    if (aGoForward != fFlipOrder) {
      if (aRestart)
        Check(Cursor()->SetToBegin());
      code = ReadNext(TempBuffer());
    } else {
      if (aRestart)
        Check(Cursor()->SetToEnd());
      code = ReadPrior(TempBuffer());
    }
  } catch (...) {
    fScrollInProgress = false;
    if (switchFilters)
      DeactivateFilters();
    throw;
  }
  if (switchFilters)
    DeactivateFilters();
  if (code != qvErrNone) {
    fScrollInProgress = false;
    if (code == qvErrBOF || code == qvErrEOF || code == qvErrNoCurrRec || code == qvErrRecNotFound ||
        code == qvErrFilterTimeout)
      return false;
    Check(code);
  }
  Resync(rmExact | rmCenter);
  SetFound(true);
  DoAfterScroll();
  return true;
}

TGetResult TqvDataset::GetRecord(TRecordBuffer aBuffer, TGetMode aGetMode, bool aDoCheck)
{
  TqvErrorCode code;
  // A forward step whose record was read ahead (every step of a walk but
  // one a batch), where nothing is owed to the server cursor first: the
  // entry goes straight into the buffer, with its bookmark.
  if (aGetMode == gmNext && fAhead.Count > 0 && !fFlipOrder && !fBookmarkDue &&
      fPendingMove == TPendingMove::None && !fInternalWriteOnly) {
    if (NextReadAhead(aBuffer, code, false)) {
      if (code != qvErrNone) {
        fReadWithBookmark = false;
        return grEOF;
      }
      std::memset(aBuffer + fInfoOffset, 0, 4);
      aBuffer[fInfoOffset + 4] = bfCurrent;
      GetCalcFields(aBuffer);
      return grOK;
    }
    // The batch no longer holds: the walk goes on with a step of its own.
    EndReadAhead();
  }
  fReadWithBookmark = false;
  const uint8_t* located = nullptr;
  switch (aGetMode) {
    case gmNext:
      code = fFlipOrder ? ReadPrior(aBuffer) : ReadNext(aBuffer);
      break;
    case gmPrior:
      code = fFlipOrder ? ReadNext(aBuffer) : ReadPrior(aBuffer);
      break;
    default:
      if (fLocatedRecord && !fInternalWriteOnly) {
        // The record the search just read, where the server cursor stands.
        if (aBuffer != fLocatedRecord)
          std::memcpy(aBuffer, fLocatedRecord, static_cast<size_t>(fRecordLength));
        fLocatedRecord = nullptr;
        // The bookmark the search took with it, where it did (or the place
        // that still owes it).
        located = fLocatedBookmark;
        fLocatedBookmark = nullptr;
        code = qvErrNone;
      } else {
        code = fInternalWriteOnly ? qvErrBOF : Cursor()->RecordGet(0, aBuffer);
      }
      break;
  }
  switch (code) {
    case 0:
      std::memset(aBuffer + fInfoOffset, 0, 4);
      aBuffer[fInfoOffset + 4] = bfCurrent;
      if (located) {
        Check(fLocatedBookmarkCode);
        // A bookmark still owed is owed to this buffer now: the server
        // cursor has not moved since.
        if (located == fBookmarkDue)
          fBookmarkDue = aBuffer + fBookmarkOffset;
        else if (located != aBuffer + fBookmarkOffset)
          std::memcpy(aBuffer + fBookmarkOffset, located, static_cast<size_t>(BookmarkSize()));
      } else if (!fReadWithBookmark) {
        Check(Cursor()->GetBookmark(aBuffer + fBookmarkOffset, BookmarkSize()));
      }
      GetCalcFields(aBuffer);
      return grOK;
    case qvErrBOF:
      return fFlipOrder ? grEOF : grBOF;
    case qvErrEOF:
      return fFlipOrder ? grBOF : grEOF;
    default:
      // Without DoCheck only a position code (a record deleted or hidden
      // meanwhile, which the framework's resync steps over) ends the read
      // quietly: an I/O error, a corrupt table, a lock error or a cancelled
      // filter time-out raises, so that a failure never looks like a
      // shorter table.
      if (aDoCheck || qvErrorCategory(code) != 34)
        Check(code);
      return grError;
  }
}

void TqvDataset::TakeLocatedRecord(uint8_t* aBuffer)
{
  fReadWithBookmark = false;
  fLocatedRecord = nullptr;
  std::memset(aBuffer + fInfoOffset, 0, 4);
  aBuffer[fInfoOffset + 4] = bfCurrent;
  if (fLocatedBookmark == fBookmarkDue)
    fBookmarkDue = aBuffer + fBookmarkOffset;
  else if (fLocatedBookmark != aBuffer + fBookmarkOffset)
    std::memcpy(aBuffer + fBookmarkOffset, fLocatedBookmark, static_cast<size_t>(BookmarkSize()));
  fLocatedBookmark = nullptr;
}

void TqvDataset::Resync(TResyncMode aMode)
{
  // The re-read of the record that a search or a post's insert just left
  // where the server cursor stands, with its bookmark, in a dataset of one
  // buffer without calculated fields (every Locate and every post of a
  // dataset without controls): the framework's resync of one buffer, with
  // the read taking the record and its bookmark where they are. A search
  // read into the spare buffer, a post's insert from the active one.
  // Nothing of it can fail.
  if (fLocatedRecord && fLocatedBookmark && fLocatedBookmarkCode == qvErrNone && BufferCount() == 1 &&
      !fCalculates && !fInternalWriteOnly && !IsUniDirectional()) {
    uint8_t* spare = TempBuffer();
    if (fLocatedRecord == spare && HasFlag(aMode, rmExact)) {
      CursorPosChanged();
      TakeLocatedRecord(spare);
      MoveBuffer(BufferedRecords(), 0);
      ActivateBuffers();
      DataEvent(deDataSetChange, 0);
      return;
    }
    if (fLocatedRecord == ActiveBuffer() && BufferedRecords() == 1) {
      if (HasFlag(aMode, rmExact))
        CursorPosChanged();
      TakeLocatedRecord(ActiveBuffer());
      ActivateBuffers();
      DataEvent(deDataSetChange, 0);
      return;
    }
  }
  TDataSet::Resync(aMode);
}

bool TqvDataset::GetCurrentRecord(TRecordBuffer aBuffer)
{
  if (fInternalWriteOnly || IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != bfCurrent)
    return false;
  UpdateCursorPos();
  return Cursor()->RecordGet(0, aBuffer) == 0;
}

void TqvDataset::InternalFirst()
{
  if (!fInternalWriteOnly)
    Check(fFlipOrder ? Cursor()->SetToEnd() : Cursor()->SetToBegin());
  RestartBatches();
}

void TqvDataset::InternalLast()
{
  if (fInternalWriteOnly)
    return;
  // Records read ahead are dropped now, as any other call drops them.
  if (fAhead.Count > 0)
    EndReadAhead();
  fPendingMove = fFlipOrder ? TPendingMove::ToBegin : TPendingMove::ToEnd;
}

void TqvDataset::MakePendingMove() const
{
  const TPendingMove move = std::exchange(fPendingMove, TPendingMove::None);
  const TqvErrorCode code = move == TPendingMove::ToBegin ? fServerCursor->SetToBegin() : fServerCursor->SetToEnd();
  if (code != qvErrNone)
    const_cast<TqvDataset*>(this)->Check(code);
}

TqvOpenBookmarksScope::TqvOpenBookmarksScope(TqvAbstractCursor* aCursor) noexcept : fCursor(aCursor)
{
  fCursor->LeaveBookmarksOpen(true);
}

TqvOpenBookmarksScope::~TqvOpenBookmarksScope()
{
  fCursor->LeaveBookmarksOpen(false);
}

void TqvDataset::TakeDueBookmark() const
{
  uint8_t* place = std::exchange(fBookmarkDue, nullptr);
  const TqvErrorCode code = fServerCursor->GetBookmark(place, BookmarkSize());
  if (code != qvErrNone)
    const_cast<TqvDataset*>(this)->Check(code);
}

void TqvDataset::SealBookmarkOf(uint8_t* aRecord) const
{
  if (fBookmarkDue == aRecord + fBookmarkOffset)
    TakeDueBookmark();
  fServerCursor->SealBookmark(aRecord + fBookmarkOffset, BookmarkSize());
}

void TqvDataset::InternalSetToRecord(TRecordBuffer aBuffer)
{
  if (aBuffer && fServerCursor)
    SealBookmarkOf(aBuffer);
  InternalGotoBookmark(aBuffer + fBookmarkOffset);
}

void TqvDataset::InternalGotoBookmark(const uint8_t* aBookmark)
{
  if (fInternalWriteOnly)
    return;
  if (!aBookmark)
    RaiseError(qvErrBookmarkMismatch);
  Check(Cursor()->SetToBookmark(aBookmark, BookmarkSize()));
}

int32_t TqvDataset::GetRecordCount() const
{
  CheckActive();
  int32_t count = 0;
  const_cast<TqvDataset*>(this)->Check(Cursor()->GetRecordCount(count));
  return count;
}

bool TqvDataset::IsSequenced() const
{
  return !IsUniDirectional() && HasFlag(fOptions, dsoRecNoSupport) && fServerCursor &&
         fServerCursor->CheckRecNoSupport() == 0;
}

int32_t TqvDataset::GetRecNo() const
{
  if (!Active() || !IsSequenced() || IsUniDirectional())
    return -1;
  const_cast<TqvDataset*>(this)->UpdateCursorPos();
  int32_t number = -1;
  if (Cursor()->GetRecNo(number, fFlipOrder) != 0)
    return -1;
  return number;
}

void TqvDataset::SetRecNoValue(int32_t aValue)
{
  CheckBrowseMode();
  if (!IsSequenced())
    return;
  CheckActive();
  CheckBiDirectional();
  DoBeforeScroll();
  if (Cursor()->SetRecNo(aValue, fFlipOrder) == 0) {
    CursorPosChanged();
    Resync(rmCenter);
    DoAfterScroll();
  }
}

void TqvDataset::GetBookmarkData(TRecordBuffer aBuffer, uint8_t* aData) const
{
  if (fServerCursor)
    SealBookmarkOf(aBuffer);
  std::memcpy(aData, aBuffer + fBookmarkOffset, static_cast<size_t>(BookmarkSize()));
}

void TqvDataset::SetBookmarkData(TRecordBuffer aBuffer, const uint8_t* aData)
{
  if (fBookmarkDue == aBuffer + fBookmarkOffset)
    fBookmarkDue = nullptr;
  std::memcpy(aBuffer + fBookmarkOffset, aData, static_cast<size_t>(BookmarkSize()));
}

TBookmarkFlag TqvDataset::GetBookmarkFlag(TRecordBuffer aBuffer) const
{
  if (State() == dsBlockRead)
    throw EqvDatabaseError(this, qvErrNotSupported);
  return static_cast<TBookmarkFlag>(aBuffer[fInfoOffset + 4]);
}

void TqvDataset::SetBookmarkFlag(TRecordBuffer aBuffer, TBookmarkFlag aFlag)
{
  if (Active() && State() != dsBlockRead) {
    aBuffer[fInfoOffset + 4] = aFlag;
    // The bookmark of a buffer that stands for no record is never read.
    if ((aFlag == bfBOF || aFlag == bfEOF) && fBookmarkDue == aBuffer + fBookmarkOffset)
      fBookmarkDue = nullptr;
  }
}

TBookmark TqvDataset::GetBookmark() const
{
  if (State() != dsBlockRead)
    return TDataSet::GetBookmark();
  if (!(fBlockReadOptions & qvBatchOption(gboBookmarks)))
    throw EqvDatabaseError(this, qvErrNotSupported);
  uint8_t* record = BatchRecord();
  if (!record)
    return {};
  return TBookmark(record + fBookmarkOffset, record + fBookmarkOffset + BookmarkSize());
}

bool TqvDataset::BookmarkValid(const TBookmark& aBookmark)
{
  if (!Active() || aBookmark.empty() || fInternalWriteOnly)
    return false;
  CursorPosChanged();
  return Cursor()->SetToBookmark(aBookmark.data(), BookmarkSize()) == 0 &&
         Cursor()->RecordGet(0, nullptr) == 0;
}

int32_t TqvDataset::CompareBookmarks(const TBookmark& aBookmark1, const TBookmark& aBookmark2)
{
  int32_t result;
  if (aBookmark1.empty() || aBookmark2.empty()) {
    result = aBookmark1.empty() == aBookmark2.empty() ? 0 : (aBookmark1.empty() ? 1 : -1);
  } else {
    CheckActive();
    // A comparison the server refuses answers the server's code.
    if (TqvErrorCode code = Cursor()->CompareBookmarks(aBookmark1.data(), aBookmark2.data(), result);
        code != qvErrNone)
      result = code;
  }
  return fFlipOrder ? -result : result;
}

void TqvDataset::GetKeyAsVariant(Variant& aValue)
{
  if (State() == dsBlockRead) {
    if (!(fBlockReadOptions & qvBatchOption(gboBookmarks)))
      RaiseError(qvErrNotSupported);
    if (uint8_t* record = BatchRecord())
      Check(Cursor()->BookmarkToVariant(record + fBookmarkOffset, BookmarkSize(), aValue));
    return;
  }
  if (Active() && !IsEmpty() && GetBookmarkFlag(ActiveBuffer()) == bfCurrent) {
    SealBookmarkOf(ActiveBuffer());
    Check(Cursor()->BookmarkToVariant(ActiveBuffer() + fBookmarkOffset, BookmarkSize(), aValue));
  }
}

void TqvDataset::GotoCurrent(TqvDataset* aDataSet)
{
  CheckBiDirectional();
  CheckBrowseMode();
  if (fInternalWriteOnly)
    return;
  if (aDataSet != this) {
    aDataSet->CheckBrowseMode();
    if (aDataSet->Session() != Session())
      RaiseError(qvErrDifferentTables);
    aDataSet->UpdateCursorPos();
    Check(Cursor()->SetToCursor(aDataSet->Cursor()));
  }
  DoBeforeScroll();
  CursorPosChanged();
  Resync(rmExact | rmCenter);
  DoAfterScroll();
}

void TqvDataset::LockOrUnlockTable(uint8_t aLockType, bool aLock)
{
  Check(aLock ? Cursor()->LockTable(aLockType) : Cursor()->UnlockTable(aLockType, false));
}

// ---------------------------------------------------------------------------
// Block reading

void TqvDataset::ClearBatch()
{
  fBatch.reset();
  fBatchCount = 0;
  fBatchPos = 0;
  fBatchEntry = 0;
  fBatchEof = false;
}

uint32_t TqvDataset::CheckedEntry(int64_t aOffset) const
{
  int64_t size = BatchSize();
  int32_t minimum = fRecordLength + ((fBlockReadOptions & qvBatchOption(gboBookmarks)) ? BookmarkSize() : 0);
  if (aOffset + 4 > size)
    throw EqvDatabaseError(this, qvErrReadErr);
  int32_t length = ReadInt32(BatchMemory() + aOffset);
  if (length < minimum || aOffset + 4 + length > size)
    throw EqvDatabaseError(this, qvErrReadErr);
  if (fBlockReadOptions & qvBatchOption(gboBlobs)) {
    // Every BLOB offset of the entry must point at a block inside it.
    const uint8_t* record = BatchMemory() + aOffset + 4;
    for (int32_t i = 0; i < fFieldsDescriptor->GetFieldCount(); ++i) {
      TqvFieldType type = fFieldsDescriptor->GetField(i)->GetType();
      if (type != qvtBlob && type != qvtBlobMemo && type != qvtBlobGraphic && type != qvtBlobWideMemo)
        continue;
      if (fFieldsDescriptor->IsRecordFieldNull(i, record))
        continue;
      uint64_t offset;
      std::memcpy(&offset, record + fOffsets[static_cast<size_t>(i) + 1], 8);
      if (offset < static_cast<uint64_t>(aOffset + 4 + minimum) ||
          offset + 4 > static_cast<uint64_t>(aOffset + 4 + length))
        throw EqvDatabaseError(this, qvErrReadErr);
      int32_t blobLength = ReadInt32(BatchMemory() + offset);
      uint64_t end = static_cast<uint64_t>(aOffset + 4 + length);
      if (blobLength < 0 || offset + 4 + static_cast<uint64_t>(blobLength) > end)
        throw EqvDatabaseError(this, qvErrReadErr);
    }
  }
  return static_cast<uint32_t>(length);
}

bool TqvDataset::FetchBatch()
{
  if (fInternalWriteOnly || fBatchEof) {
    ClearBuffers();
    return false;
  }
  if (!fBatch)
    fBatch.reset(Create<TqvMemoryStream>());
  // Emptied but not released: the next batch is written into memory the
  // last one already touched (ClearBatch releases it).
  fBatch->SetSize(0);
  fBatch->SetPosition(0);
  fBatchCount = 0;
  fBatchPos = 0;
  TqvErrorCode code;
  for (;;) {
    code = Cursor()->RecordGetBatchEx(BlockReadSize(), fBlockReadOptions, !fFlipOrder, -1, fBatch.get());
    if (code != qvErrFilterTimeout || ServerFilterTimedOut())
      break;
  }
  Check(code);
  if (fBatch->Size() < 8)
    RaiseError(qvErrReadErr);
  TqvErrorCode status = ReadInt32(BatchMemory());
  int32_t count = ReadInt32(BatchMemory() + 4);
  if (count < 0)
    RaiseError(qvErrReadErr);
  if (fFlipOrder && (status == qvErrBOF || status == qvErrEOF))
    status = status == qvErrBOF ? qvErrEOF : qvErrBOF;
  if (status == qvErrEOF)
    fBatchEof = true;
  else if (status != 0 && status != qvErrFilterTimeout)
    Check(status);
  // An empty batch ends the data whatever its status: a budget too small
  // for one record answers status 0 and no entry.
  if (count == 0) {
    fBatchEof = true;
    ClearBuffers();
    return false;
  }
  // Every entry is checked before the first is shown.
  int64_t offset = 8;
  for (int32_t i = 0; i < count; ++i)
    offset += 4 + CheckedEntry(offset);
  fBatchCount = count;
  fBatchPos = 1;
  fBatchEntry = 8;
  return true;
}

void TqvDataset::CalcBatchRecord()
{
  if (CalcFieldsSize() <= 0)
    return;
  // The calculation reads the data fields from the temporary buffer: it
  // gets a copy of the batch record.
  std::memcpy(TempBuffer(), BatchRecord(), static_cast<size_t>(fRecordLength));
  GetCalcFields(TempBuffer());
}

void TqvDataset::BlockReadNext()
{
  if (fBatchPos < fBatchCount) {
    fBatchEntry += 4 + ReadInt32(BatchMemory() + fBatchEntry);
    ++fBatchPos;
  } else if (!FetchBatch()) {
    return;
  }
  CalcBatchRecord();
  DataEvent(deDataSetScroll, -1);
}

void TqvDataset::RestartBatches()
{
  ClearBatch();
  if (State() != dsBlockRead)
    return;
  ActivateBuffers();
  SetBOF(true);
  try {
    if (!fInternalWriteOnly)
      Check(fFlipOrder ? Cursor()->SetToEnd() : Cursor()->SetToBegin());
    if (FetchBatch())
      CalcBatchRecord();
  } catch (...) {
    ClearBuffers();
    ClearBatch();
    fStoredBlockReadSize = 0;
    SetUniDirectional(false);
    TDataSet::SetBlockReadSize(0);
    try {
      First();
    } catch (...) {
    }
    throw;
  }
}

void TqvDataset::SetBlockReadSize(int32_t aValue)
{
  int32_t old = fStoredBlockReadSize;
  fStoredBlockReadSize = aValue;
  SetUniDirectional(aValue > 0);
  if (!Active())
    return;
  TDataSet::SetBlockReadSize(aValue);
  RestartBatches();
  if (aValue == 0 && old != 0) {
    CursorPosChanged();
    Resync(rmNone);
  }
}

// ---------------------------------------------------------------------------
// Editing

bool TqvDataset::IsEditState() const
{
  return State() == dsEdit || State() == dsInsert;
}

void TqvDataset::InternalEdit()
{
  if (fInternalWriteOnly)
    RaiseError(qvErrNoCurrRec);
  TqvErrorCode code;
  if (HasFlag(fOptions, dsoOptimisticLocks)) {
    if (!fHasRecRev)
      throw EqvDatabaseError(this, qvErrNotSupported, kRecRevRequired);
    code = Cursor()->RecordGet(0, ActiveBuffer());
  } else {
    code = Cursor()->RecordGet(2, ActiveBuffer());
  }
  Check(code);
}

void TqvDataset::InternalPost()
{
  PostRecord(false);
}

void TqvDataset::InternalPostKeepLock()
{
  PostRecord(true);
}

template <class Rules>
void TqvDataset::RunRules(Rules aRules)
{
  // A failing default or validation is an error of this dataset, with the
  // rule's code and text.
  try {
    aRules();
  } catch (const EqvDatabaseError&) {
    throw;
  } catch (const EqvBaseException& e) {
    throw EqvDatabaseError(this, e.GetErrorCode(), e.GetErrorMessage());
  }
}

void TqvDataset::PostRecord(bool aKeepLock)
{
  uint8_t* record = ActiveBuffer();
  // The framework's check of the required fields raises for the first one
  // that is NULL. It is asked only where the record's null flags show such
  // a field, or cannot tell (a field without a slot): a record whose
  // required fields all hold values passes it anyway.
  bool askRequired = record == nullptr;
  for (TField* field : Fields()) {
    if (askRequired)
      break;
    if (!field->Required() || field->ReadOnly() || field->FieldKind() != fkData)
      continue;
    const int32_t number = field->FieldNo();
    askRequired = number <= 0 || static_cast<size_t>(number) >= fMappers.size() ||
                  (record[fMappers[static_cast<size_t>(number)].NullAt] &
                   fMappers[static_cast<size_t>(number)].NullMask) != 0;
  }
  if (askRequired)
    CheckRequiredFields();
  if (State() == dsEdit) {
    Assert(!fInternalWriteOnly);
    RunRules([&] {
      if (fDefaults)
        fDefaults->ApplyModifyDefaults(record);
      if (fValidations)
        fValidations->Validate(fOldValues, record);
    });
    TqvErrorCode code = Cursor()->RecordModify(record, !aKeepLock);
    if (HasFlag(fOptions, dsoOptimisticLocks) && (code == qvErrRecDeleted || code == qvErrNoCurrRec))
      code = qvErrOptRecLockRecDel;
    Check(code);
  } else {
    RunRules([&] {
      if (fValidations)
        fValidations->Validate(nullptr, record);
    });
    if (fInternalWriteOnly) {
      Check(Cursor()->RecordInsert(aKeepLock ? 2 : 0, record));
    } else {
      // The read of the posted record that follows (Resync) takes it from
      // the buffer, as the insert left it, where the server cursor stands on
      // it, as the insert answers; its bookmark is owed until asked for.
      if (fBookmarkDue)
        TakeDueBookmark();
      if (fPostedBookmark.size() != static_cast<size_t>(BookmarkSize()))
        fPostedBookmark.resize(static_cast<size_t>(BookmarkSize()));
      TqvErrorCode standsCode = qvErrNone;
      // An append's move to the end, still pending, goes with the insert:
      // one call of the server cursor makes both.
      const TPendingMove move = std::exchange(fPendingMove, TPendingMove::None);
      TqvAbstractCursor* cursor = Cursor();
      const uint8_t lockType = aKeepLock ? 2 : 0;
      Check(move == TPendingMove::None
                ? cursor->RecordInsertWithBookmark(lockType, record, nullptr, BookmarkSize(), standsCode)
                : cursor->RecordAppendWithBookmark(move == TPendingMove::ToEnd, lockType, record, nullptr,
                                                   BookmarkSize(), standsCode));
      if (standsCode == qvErrNone) {
        fBookmarkDue = fPostedBookmark.data();
        SetLocatedRecord(record, fPostedBookmark.data());
      }
    }
  }
  for (TBlobField* field : fBlobFields)
    field->SetModified(false);
}

// A record the post left for the re-read is not kept past the post.
struct TqvDataset::TDropPosted {
  TqvDataset& Dataset;
  ~TDropPosted()
  {
    Dataset.SetLocatedRecord(nullptr);
    // Nobody reads the posted bookmark after the post.
    if (Dataset.fBookmarkDue == Dataset.fPostedBookmark.data())
      Dataset.fBookmarkDue = nullptr;
  }
};

void TqvDataset::Post()
{
  TDropPosted drop{*this};
  TDataSet::Post();
}

void TqvDataset::PostAndKeepEditing()
{
  TDropPosted drop{*this};
  UpdateRecord();
  if (!IsEditState())
    return;
  DataEvent(deCheckBrowseMode, 0);
  DoBeforePost();
  CheckOperation(static_cast<void (TDataSet::*)()>(&TqvDataset::InternalPostKeepLock), OnPostError);
  FreeFieldBuffers();
  SetState(dsEdit);
  Resync(rmExact);
  DoAfterPost();
  DoBeforeEdit();
  GetCalcFields(ActiveBuffer());
  SetState(dsEdit);
  DataEvent(deRecordChange, 0);
  DoAfterEdit();
}

void TqvDataset::InternalAddRecord(TRecordBuffer aBuffer, bool)
{
  Check(Cursor()->RecordInsert(0, aBuffer));
}

void TqvDataset::InternalDelete()
{
  if (!fInternalWriteOnly) {
    TqvErrorCode code = Cursor()->RecordDelete();
    // Only a record that is gone already is no error of the delete; one
    // that the cursor's filters hide (8709) or any other failure raises.
    if (code != 0 && code != qvErrRecDeleted)
      Check(code);
  }
  if (State() == dsEdit && !IsEmpty())
    InternalInitRecord(ActiveBuffer());
}

void TqvDataset::InternalCancel()
{
  if (State() != dsEdit)
    return;
  TqvErrorCode code = Cursor()->RecordRelLock(false);
  if (HasFlag(fOptions, dsoOptimisticLocks) && (code == qvErrRecDeleted || code == qvErrNoCurrRec))
    code = 0;
  Check(code);
}

// ---------------------------------------------------------------------------
// Before and after events

void TqvDataset::DoBeforeCancel()
{
  CheckNoBlobStreams();
  TDataSet::DoBeforeCancel();
}

void TqvDataset::DoBeforeClose()
{
  CheckNoBlobStreams();
  TDataSet::DoBeforeClose();
  // What the handler left unposted is cancelled (its record lock given
  // back) before the state changes to inactive.
  Cancel();
}

void TqvDataset::DoBeforeDelete()
{
  CheckNoBlobStreams();
  TDataSet::DoBeforeDelete();
}

void TqvDataset::DoBeforeEdit()
{
  CheckNoBlobStreams();
  TDataSet::DoBeforeEdit();
}

void TqvDataset::DoBeforeInsert()
{
  CheckNoBlobStreams();
  TDataSet::DoBeforeInsert();
}

void TqvDataset::DoBeforePost()
{
  CheckNoBlobStreams();
  TDataSet::DoBeforePost();
}

void TqvDataset::DoBeforeRefresh()
{
  CheckNoBlobStreams();
  TDataSet::DoBeforeRefresh();
}

void TqvDataset::DoBeforeScroll()
{
  CheckNoBlobStreams();
  fScrollInProgress = true;
  TDataSet::DoBeforeScroll();
}

void TqvDataset::DoAfterScroll()
{
  fScrollInProgress = false;
  TDataSet::DoAfterScroll();
}

// ---------------------------------------------------------------------------
// Provider support

bool TqvDataset::PSInTransaction()
{
  TqvDatabase* database = Database();
  return database && database->GetActive() && database->InTransaction();
}

void TqvDataset::PSStartTransaction()
{
  Database()->StartTransaction();
}

void TqvDataset::PSEndTransaction(bool aCommit)
{
  if (aCommit)
    Database()->Commit();
  else
    Database()->Rollback();
}

EUpdateError TqvDataset::PSGetUpdateException(const std::exception& aError, const EUpdateError* aPrevious)
{
  int32_t previous = aPrevious ? aPrevious->ErrorCode() : 0;
  if (const auto* error = dynamic_cast<const EqvDatabaseError*>(&aError))
    return EUpdateError(error->Message(), u"", error->GetErrorCode(), previous, std::make_exception_ptr(*error));
  std::u16string message;
  if (const auto* exception = dynamic_cast<const Exception*>(&aError))
    message = exception->Message();
  return EUpdateError(message, u"", 0, previous, nullptr);
}

void TqvDataset::PSReset()
{
  if (Active())
    First();
}

// ---------------------------------------------------------------------------
// TqvKeyAsVariantField

TqvKeyAsVariantField::TqvKeyAsVariantField(TComponent* aOwner) : TVariantField(aOwner) {}

Variant TqvKeyAsVariantField::GetAsVariant() const
{
  Variant value;
  if (auto* dataSet = As<TqvDataset>(DataSet()))
    dataSet->GetKeyAsVariant(value);
  return value;
}

std::u16string TqvKeyAsVariantField::GetAsString() const
{
  Variant value = GetAsVariant();
  if (value.Type() != varArray)
    return value.IsNull() || value.IsEmpty() ? std::u16string() : value.AsString();
  std::u16string text;
  const std::vector<Variant>& elements = value.AsArray();
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0)
      text += u", ";
    text += elements[i].AsString();
  }
  return text;
}

}  // namespace quill
