// TqvDataset: server filters, Locate and Lookup. The dataset
// never filters on the client: the Filter text becomes a filter descriptor
// (a compiled filter expression, or an SQL condition) and OnFilterRecord a
// callback filter, both added to the server cursor at open; Filtered only
// switches them on and off. Locate and Lookup build a one-time expression
// of equalities and let the server cursor find the first match.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "engine/dataset/qvdbDataset.h"
#include "engine/dataset/qvdbFilterMap.h"
#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/schema/qvsdFilterEngineSimpleExpression.h"
#include "engine/server/qvsdServerEngineCursor.h"
#include "platform/CodePages.h"
#include "platform/FilterExpression.h"
#include "platform/Locales.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"

namespace quill {

using namespace platform;

namespace {

using TDescriptorPtr = std::unique_ptr<TqvBaseFilterDescriptor, TFreeObject>;

// The callback filter hands the server a 32-bit user value; it names the
// dataset in this table.
struct TFilterDataSets {
  std::mutex Lock;
  std::unordered_map<uint32_t, TqvDataset*> Map;
  uint32_t Next = 0;
};

TFilterDataSets& FilterDataSets()
{
  static TFilterDataSets sets;
  return sets;
}

uint32_t RegisterFilterDataSet(TqvDataset* aDataSet)
{
  TFilterDataSets& sets = FilterDataSets();
  std::lock_guard guard(sets.Lock);
  do
    ++sets.Next;
  while (sets.Next == 0 || sets.Map.contains(sets.Next));
  sets.Map[sets.Next] = aDataSet;
  return sets.Next;
}

TqvDataset* FindFilterDataSet(uint32_t aId)
{
  TFilterDataSets& sets = FilterDataSets();
  std::lock_guard guard(sets.Lock);
  auto it = sets.Map.find(aId);
  return it == sets.Map.end() ? nullptr : it->second;
}

// The ANSI code page of the calling thread's locale (the system code page
// when the locale has none).
uint32_t ThreadAnsiCodePage()
{
  uint32_t codePage = 0;
  if (!GetLocaleAnsiCodePage(GetThreadLocale(), codePage) || codePage == 0)
    codePage = GetACP();
  return codePage;
}

}  // namespace

void qvUnregisterFilterDataSet(uint32_t aId)
{
  if (aId == 0)
    return;
  TFilterDataSets& sets = FilterDataSets();
  std::lock_guard guard(sets.Lock);
  sets.Map.erase(aId);
}

// ---------------------------------------------------------------------------
// Building the filters

TqvBaseFilterDescriptor* TqvDataset::CreateFilterDescriptor(std::u16string_view aText, TFilterOptions aOptions)
{
  switch (fFilterType) {
    case ftSimple: {
      uint32_t codePage = ThreadAnsiCodePage();
      std::vector<uint8_t> blob = ParseFilterExpression(aText, aOptions, DataSetFieldLookup(*this), qvFilterFieldMap(),
                                                        codePage, DefaultFormatSettings());
      return new TqvSimpleExpressionFilterDescriptor(std::move(blob), static_cast<int32_t>(codePage));
    }
    case ftSqlWhere: {
      // The SQL condition's descriptor belongs to the SQL engine, which
      // registers it. It is made from the descriptor's own stream form
      // behind the class name: kind 2 (UTF-16), the number of characters
      // as an int32, the characters.
      const TqvFilterDescriptorClass* cls = SqlFilterClass();
      if (!cls || !cls->CreateFromStream || aText.size() > static_cast<size_t>(INT32_MAX / 2))
        RaiseError(qvErrNotSupported);
      std::unique_ptr<TqvMemoryStream, TFreeObject> stream(Create<TqvMemoryStream>());
      const uint8_t kind = 2;
      const int32_t length = static_cast<int32_t>(aText.size());
      stream->WriteBuffer(&kind, 1);
      stream->WriteBuffer(&length, 4);
      if (length > 0)
        stream->WriteBuffer(aText.data(), static_cast<int64_t>(length) * 2);
      stream->SetPosition(0);
      return cls->CreateFromStream(stream.get());
    }
  }
  RaiseError(qvErrNotSupported);
}

const TqvFilterDescriptorClass* TqvDataset::SimpleExpressionFilterClass() const
{
  return &TqvSimpleExpressionFilterDescriptor::ClassInfo;
}

const TqvFilterDescriptorClass* TqvDataset::SqlFilterClass() const
{
  return static_cast<const TqvFilterDescriptorClass*>(
      TqvBaseFilterDescriptor::FindClassByName(TqvBaseFilterDescriptor::ClassInfo, u"TqvSqlFilterDescriptor"));
}

void TqvDataset::BuildExpressionFilter(std::u16string_view aText, TFilterOptions aOptions)
{
  if (fExprFilter) {
    TqvBaseFilterEngine* handle = std::exchange(fExprFilter, nullptr);
    Check(Cursor()->RemoveFilter(handle));
  }
  if (aText.empty())
    return;
  TDescriptorPtr descriptor(CreateFilterDescriptor(aText, aOptions));
  TqvBaseFilterEngine* handle = nullptr;
  TqvErrorCode code = Cursor()->AddFilter(descriptor.get(), handle);
  descriptor.reset();
  Check(code);
  fExprFilter = handle;
}

void TqvDataset::BuildCallbackFilter()
{
  if (fCallbackFilter) {
    TqvBaseFilterEngine* handle = std::exchange(fCallbackFilter, nullptr);
    Check(Cursor()->RemoveFilter(handle));
  }
  if (!OnFilterRecord())
    return;
  if (fFilterId == 0)
    fFilterId = RegisterFilterDataSet(this);
  TqvBaseFilterEngine* handle = nullptr;
  Check(Cursor()->AddCallbackFilter(fFilterId, &TqvDataset::FilterCallback, handle));
  fCallbackFilter = handle;
}

bool TqvDataset::FilterCallback(uint32_t aUserData, const uint8_t* aRecord)
{
  TqvDataset* dataSet = FindFilterDataSet(aUserData);
  return !dataSet || dataSet->FilterRecord(aRecord);
}

bool TqvDataset::FilterRecord(const uint8_t* aRecord)
{
  bool accept = true;
  TDataSetState saved = SetTempState(dsFilter);
  fFilterBuffer = const_cast<uint8_t*>(aRecord);
  try {
    if (OnFilterRecord())
      OnFilterRecord()(this, accept);
  } catch (...) {
    fFilterBuffer = nullptr;
    RestoreState(saved);
    throw;
  }
  fFilterBuffer = nullptr;
  RestoreState(saved);
  return accept;
}

void TqvDataset::InitServerFilters()
{
  BuildExpressionFilter(Filter(), FilterOptions());
  if (OnFilterRecord())
    BuildCallbackFilter();
  if (fFilterTimeout != 500)
    Check(Cursor()->SetFilterTimeout(static_cast<uint32_t>(fFilterTimeout)));
  if (Filtered())
    ActivateFilters();
}

void TqvDataset::ActivateFilters()
{
  if (fExprFilter)
    Check(Cursor()->ActivateFilter(fExprFilter));
  if (fCallbackFilter)
    Check(Cursor()->ActivateFilter(fCallbackFilter));
}

void TqvDataset::DeactivateFilters()
{
  if (fExprFilter)
    Check(Cursor()->DeactivateFilter(fExprFilter));
  if (fCallbackFilter)
    Check(Cursor()->DeactivateFilter(fCallbackFilter));
}

// ---------------------------------------------------------------------------
// Filter properties

void TqvDataset::SetFilterType(TqvFilterType aValue)
{
  if (aValue == fFilterType)
    return;
  // One common step for type, text and options; the type is stored first
  // so that the text is parsed by the new type's rules.
  if (!Active()) {
    fFilterType = aValue;
    return;
  }
  TqvFilterType previous = std::exchange(fFilterType, aValue);
  try {
    CheckBrowseMode();
    ResetLookupCursor();
    BuildExpressionFilter(Filter(), FilterOptions());
  } catch (...) {
    fFilterType = previous;
    throw;
  }
  if (Filtered() && fExprFilter) {
    Check(Cursor()->ActivateFilter(fExprFilter));
    if (fFilterResync)
      First();
  }
}

void TqvDataset::SetFilterText(std::u16string_view aValue)
{
  if (aValue == Filter())
    return;
  if (Active()) {
    CheckBrowseMode();
    ResetLookupCursor();
    BuildExpressionFilter(aValue, FilterOptions());
  }
  TDataSet::SetFilterText(aValue);
  if (Active() && Filtered() && fExprFilter) {
    Check(Cursor()->ActivateFilter(fExprFilter));
    if (fFilterResync)
      First();
  }
}

void TqvDataset::SetFilterOptions(TFilterOptions aValue)
{
  if (aValue == FilterOptions())
    return;
  if (Active()) {
    CheckBrowseMode();
    ResetLookupCursor();
    BuildExpressionFilter(Filter(), aValue);
  }
  TDataSet::SetFilterOptions(aValue);
  if (Active() && Filtered() && fExprFilter) {
    Check(Cursor()->ActivateFilter(fExprFilter));
    if (fFilterResync)
      First();
  }
}

void TqvDataset::SetFiltered(bool aValue)
{
  if (!Active()) {
    TDataSet::SetFiltered(aValue);
    return;
  }
  CheckBrowseMode();
  if (aValue != Filtered()) {
    ResetLookupCursor();
    if (fFilterResync)
      InternalFirst();
    if (aValue)
      ActivateFilters();
    else
      DeactivateFilters();
    TDataSet::SetFiltered(aValue);
  }
  if (fFilterResync)
    First();
}

void TqvDataset::SetOnFilterRecord(TFilterRecordEvent aValue)
{
  if (!aValue && !OnFilterRecord())
    return;
  if (!Active()) {
    TDataSet::SetOnFilterRecord(std::move(aValue));
    return;
  }
  CheckBrowseMode();
  ResetLookupCursor();
  // The handler is stored first: activating the filter already reads
  // records through it.
  TDataSet::SetOnFilterRecord(std::move(aValue));
  BuildCallbackFilter();
  if (Filtered() && fCallbackFilter) {
    Check(Cursor()->ActivateFilter(fCallbackFilter));
    First();
  }
}

void TqvDataset::SetFilterTimeout(int32_t aValue)
{
  fFilterTimeout = aValue;
  if (fServerCursor)
    Check(Cursor()->SetFilterTimeout(static_cast<uint32_t>(aValue)));
}

// ---------------------------------------------------------------------------
// Searches

TqvBaseFilterDescriptor* TqvDataset::CreateLocateDescriptor(std::u16string_view aKeyFields,
                                                            const Variant& aKeyValues, TLocateOptions aOptions)
{
  std::vector<TField*> fields = GetFieldList(aKeyFields);
  uint32_t codePage = ThreadAnsiCodePage();
  const TFilterFieldMap& map = qvFilterFieldMap();
  bool caseInsensitive = (aOptions & loCaseInsensitive) != loNone;
  TFilterExpressionBuilder builder;
  TFilterNode* root = nullptr;
  for (size_t i = 0; i < fields.size(); ++i) {
    TField* field = fields[i];
    Variant value;
    if (fields.size() == 1)
      value = aKeyValues.Type() == varArray ? aKeyValues.AsArray().at(0) : aKeyValues;
    else
      value = aKeyValues.AsArray().at(i);
    TFilterNode* fieldNode = builder.Field(static_cast<uint16_t>(field->FieldNo()), field->FieldName());
    TFilterNode* compare;
    if (value.IsNull() || value.IsEmpty()) {
      compare = builder.Unary(TCANOperator::coISBLANK, fieldNode);
    } else {
      uint16_t type = map[static_cast<size_t>(field->DataType())];
      uint16_t partial = 0;
      if (i + 1 == fields.size() && (aOptions & loPartialKey) != loNone && type == 1)
        partial = static_cast<uint16_t>(std::min<size_t>(value.AsString().size(), 0xFFFF));
      TFilterNode* constant = builder.ConstOfType(type, value, codePage, DefaultFormatSettings());
      compare = builder.Compare(TCANOperator::coEQ, fieldNode, constant, caseInsensitive, partial);
    }
    root = root ? builder.Binary(TCANOperator::coAND, root, compare) : compare;
  }
  if (!root)
    RaiseError(qvErrNotSupported);
  return new TqvSimpleExpressionFilterDescriptor(builder.Build(root), static_cast<int32_t>(codePage));
}

bool TqvDataset::LocateRecordForValues(std::u16string_view aKeyFields, const Variant& aKeyValues, bool aSync,
                                       TLocateOptions aOptions)
{
  CheckBrowseMode();
  CursorPosChanged();
  fInternalWriteOnly = false;
  TDescriptorPtr descriptor(CreateLocateDescriptor(aKeyFields, aKeyValues, aOptions));
  // The server cursor searches on from where it stands; the search starts
  // at the beginning (the end in flipped order), so that the first match
  // is found wherever the dataset stands, also on that match itself.
  TqvErrorCode code = fFlipOrder ? Cursor()->SetToEnd() : Cursor()->SetToBegin();
  if (code == qvErrNone)
    code = Cursor()->LocateRecord(descriptor.get(), nullptr, !fFlipOrder);
  if (code == qvErrNone && !aSync)
    code = Cursor()->RecordGet(0, TempBuffer());
  descriptor.reset();
  if (code == qvErrNone)
    return true;
  if (code == qvErrNoCurrRec || code == qvErrRecNotFound)
    return false;
  Check(code);
  return false;
}

bool TqvDataset::Locate(std::u16string_view aKeyFields, const Variant& aKeyValues, TLocateOptions aOptions)
{
  CheckBiDirectional();
  CheckBrowseMode();
  DoBeforeScroll();
  struct TClearScroll {
    bool& Flag;
    ~TClearScroll() { Flag = false; }
  } clear{fScrollInProgress};
  // A record deleted between the search and the re-read is searched again,
  // a bounded number of times.
  struct TDropLocated {
    TqvDataset& Dataset;
    ~TDropLocated() { Dataset.SetLocatedRecord(nullptr); }
  } dropLocated{*this};
  for (int repeat = 0;; ++repeat) {
    SetLocatedRecord(nullptr);
    if (!LocateRecordForValues(aKeyFields, aKeyValues, true, aOptions))
      return false;
    try {
      Resync(rmExact | rmCenter);
      break;
    } catch (const EqvDatabaseError& error) {
      if (error.GetErrorCode() != qvErrRecDeleted || repeat >= 100)
        throw;
    }
  }
  DoAfterScroll();
  return true;
}

Variant TqvDataset::Lookup(std::u16string_view aKeyFields, const Variant& aKeyValues,
                           std::u16string_view aResultFields)
{
  CheckBiDirectional();
  Variant result = Variant::Null();
  if (!LocateRecordForValues(aKeyFields, aKeyValues, false, loNone))
    return result;
  GetCalcFields(TempBuffer());
  // The result fields are read from the temporary buffer as the record
  // under filter; the visible record stays.
  TDataSetState saved = SetTempState(dsFilter);
  fFilterBuffer = TempBuffer();
  try {
    std::vector<TField*> fields = GetFieldList(aResultFields);
    if (fields.size() == 1) {
      result = fields[0]->GetAsVariant();
    } else {
      std::vector<Variant> values;
      for (TField* field : fields)
        values.push_back(field->GetAsVariant());
      result = Variant::ArrayOf(std::move(values));
    }
  } catch (...) {
    fFilterBuffer = nullptr;
    RestoreState(saved);
    throw;
  }
  fFilterBuffer = nullptr;
  RestoreState(saved);
  return result;
}

}  // namespace quill
