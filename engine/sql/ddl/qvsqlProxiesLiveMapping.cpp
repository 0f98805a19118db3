#include "engine/sql/ddl/qvsqlProxiesLiveMapping.h"

#include <algorithm>
#include <utility>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllConvertException.h"
#include "engine/foundation/qvllException.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/expressions/qvsdFilterEngineSQL.h"
#include "engine/sql/query/qvsqlColumnCalculator.h"
#include "engine/sql/statements/qvsqlBase.h"
#include "engine/sql/statements/qvsqlBaseText.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvSqlLiveCursorMappingHandler, TqvBaseMappingHandler)

namespace {

// The active index name of a proxy on which no index was made active.
constexpr char16_t kLiveUnknownIndex[] = u"$$$UnKnOwN$$$";

bool IsBlobField(TqvFieldType aType) noexcept
{
  return aType == qvtBlob || aType == qvtBlobMemo || aType == qvtBlobGraphic || aType == qvtBlobWideMemo;
}

// The position of the field named aName in aFields ignoring case, -1 when
// none.
int32_t PositionOf(TqvFieldsDescriptor* aFields, std::u16string_view aName)
{
  const int32_t position = aFields->IndexOfField(aName);
  return position < 0 ? -1 : position;
}

// Adds a copy of aSource (description, type, units, decimals, required,
// own locale) named aName to aTarget.
TqvFieldDescriptor* AddFieldCopy(TqvFieldsDescriptor* aTarget, TqvFieldDescriptor* aSource, const std::u16string& aName)
{
  TqvFieldDescriptor* field = aTarget->AddField(aName, aSource->GetDescription(), aSource->GetType(),
                                                aSource->GetUnits(), aSource->GetDecPl(), aSource->GetRequired());
  if (TqvLocaleDescriptor* locale = aSource->GetOwnLocaleDescriptor())
    field->AddLocaleDescriptor()->Assign(locale);
  return field;
}

}  // namespace

// ---------------------------------------------------------------------------
// Handler

// Lends the two records to the proxies for one conversion; their own
// buffers come back however the conversion ends.
class TqvSqlLiveCursorMappingHandler::TBufferSwap {
 public:
  TBufferSwap(TqvSqlTableProxy* aInternal, uint8_t* aInternalRecord, TqvSqlTableProxy* aExternal,
              uint8_t* aExternalRecord)
      : fInternal(aInternal), fExternal(aExternal)
  {
    fInternalSaved = fInternal->SwapRecordBuffer(aInternalRecord);
    fExternalSaved = fExternal->SwapRecordBuffer(aExternalRecord);
  }
  ~TBufferSwap()
  {
    fExternal->SwapRecordBuffer(fExternalSaved);
    fInternal->SwapRecordBuffer(fInternalSaved);
  }
  TBufferSwap(const TBufferSwap&) = delete;
  TBufferSwap& operator=(const TBufferSwap&) = delete;

 private:
  TqvSqlTableProxy* fInternal;
  TqvSqlTableProxy* fExternal;
  uint8_t* fInternalSaved = nullptr;
  uint8_t* fExternalSaved = nullptr;
};

TqvSqlLiveCursorMappingHandler::TqvSqlLiveCursorMappingHandler(TqvFieldsDescriptor* aInternalFields)
    : TqvBaseMappingHandler(TqvItemPtr<TqvDataDictionary>(qvNewItem<TqvServerDataDict>())),
      fInternalFields(aInternalFields)
{
}

TqvSqlLiveCursorMappingHandler::~TqvSqlLiveCursorMappingHandler()
{
  // The proxies only borrowed their cursors: they must not touch them on
  // the way out (the mapping cursor is being freed at this point).
  for (std::unique_ptr<TqvSqlTableProxy>* proxy : {&fExternalProxy, &fInternalProxy}) {
    if (!*proxy)
      continue;
    (*proxy)->SetOwner(nullptr);
    (*proxy)->ReleaseCursor();
    proxy->reset();
  }
  fCalculators.clear();
}

int32_t TqvSqlLiveCursorMappingHandler::ExternalToInternalField(int32_t aIndex) const
{
  return aIndex >= 0 && aIndex < static_cast<int32_t>(fExternalToInternal.size()) ? fExternalToInternal[size_t(aIndex)]
                                                                                  : -1;
}

int32_t TqvSqlLiveCursorMappingHandler::InternalToExternalField(int32_t aIndex) const
{
  return aIndex >= 0 && aIndex < static_cast<int32_t>(fInternalToExternal.size()) ? fInternalToExternal[size_t(aIndex)]
                                                                                  : -1;
}

TqvErrorCode TqvSqlLiveCursorMappingHandler::MapExternalToInternal(const uint8_t* aExternal, uint8_t* aInternal,
                                                                   bool aNew)
{
  // A stored record gives the computed columns the values the writer read.
  if (!aNew)
    CheckComputedColumns(aExternal, aInternal, false);
  {
    // The external record is only read.
    TBufferSwap swap(fInternalProxy.get(), aInternal, fExternalProxy.get(), const_cast<uint8_t*>(aExternal));
    for (int32_t i = 0; i < static_cast<int32_t>(fExternalToInternal.size()); ++i) {
      const int32_t j = fExternalToInternal[size_t(i)];
      if (j < 0)
        continue;  // computed columns are never written back
      TqvSqlFieldProxy* source = fExternalProxy->GetFieldUnchecked(i);
      TqvSqlFieldProxy* target = fInternalProxy->GetFieldUnchecked(j);
      if (IsBlobField(fInternalFields->GetField(j)->GetType())) {
        // The number of a NULL BLOB is 0, which makes the target NULL.
        target->SetBlobNr(source->GetBlobNr());
        continue;
      }
      platform::Variant value;
      source->GetValue(value);
      target->SetValue(value, false, true);
    }
  }
  // A new record: a value given for a computed column must be the one
  // the written record gives it.
  if (aNew)
    CheckComputedColumns(aExternal, aInternal, true);
  return qvErrNone;
}

void TqvSqlLiveCursorMappingHandler::CheckComputedColumns(const uint8_t* aExternal, const uint8_t* aInternal,
                                                          bool aGivenOnly)
{
  const int32_t count = static_cast<int32_t>(fCalculators.size());
  if (std::none_of(fCalculators.begin(), fCalculators.end(), [](const auto& aCalculator) { return !!aCalculator; }))
    return;
  TqvFieldsDescriptor* external = GetTargetTableDescriptor()->GetFieldsDescriptor();
  fScratch.assign(size_t(external->GetRecordLength()), 0);
  external->InitRecord(fScratch.data());
  std::vector<platform::Variant> computed(static_cast<size_t>(count));
  {
    TBufferSwap swap(fInternalProxy.get(), const_cast<uint8_t*>(aInternal), fExternalProxy.get(), fScratch.data());
    for (int32_t k = 0; k < count; ++k) {
      if (!fCalculators[size_t(k)])
        continue;
      platform::Variant value;
      fCalculators[size_t(k)]->Calculate(aInternal, value);
      // Through the column, as a read stores it.
      TqvSqlFieldProxy* field = fExternalProxy->GetFieldUnchecked(k);
      field->SetValue(value, false, true);
      field->GetValue(computed[size_t(k)]);
    }
  }
  TBufferSwap swap(fInternalProxy.get(), const_cast<uint8_t*>(aInternal), fExternalProxy.get(),
                   const_cast<uint8_t*>(aExternal));
  for (int32_t k = 0; k < count; ++k) {
    if (!fCalculators[size_t(k)])
      continue;
    platform::Variant given;
    fExternalProxy->GetFieldUnchecked(k)->GetValue(given);
    const platform::Variant& value = computed[size_t(k)];
    if (given.IsNull() && (aGivenOnly || value.IsNull()))
      continue;
    if (!given.IsNull() && !value.IsNull() && given.AsString() == value.AsString())
      continue;
    throw EqvBaseException(qvErrReadOnlyField);
  }
}

void TqvSqlLiveCursorMappingHandler::FillExternal(const uint8_t* aInternal, uint8_t* aExternal)
{
  TqvFieldsDescriptor* external = GetTargetTableDescriptor()->GetFieldsDescriptor();
  external->InitRecord(aExternal);
  // The internal record is only read.
  TBufferSwap swap(fInternalProxy.get(), const_cast<uint8_t*>(aInternal), fExternalProxy.get(), aExternal);
  for (int32_t i = 0; i < static_cast<int32_t>(fExternalToInternal.size()); ++i) {
    const int32_t j = fExternalToInternal[size_t(i)];
    if (j < 0)
      continue;
    TqvSqlFieldProxy* source = fInternalProxy->GetFieldUnchecked(j);
    TqvSqlFieldProxy* target = fExternalProxy->GetFieldUnchecked(i);
    if (source->IsNull())
      continue;
    if (IsBlobField(fInternalFields->GetField(j)->GetType())) {
      target->SetBlobNr(source->GetBlobNr());
      continue;
    }
    platform::Variant value;
    source->GetValue(value);
    target->SetValue(value, false, true);
  }
  for (size_t k = 0; k < fCalculators.size(); ++k) {
    if (!fCalculators[k])
      continue;
    platform::Variant value;
    fCalculators[k]->Calculate(aInternal, value);
    fExternalProxy->GetFieldUnchecked(static_cast<int32_t>(k))->SetValue(value, false, true);
  }
}

TqvErrorCode TqvSqlLiveCursorMappingHandler::MapInternalToExternal(const uint8_t* aInternal, uint8_t* aExternal)
{
  try {
    FillExternal(aInternal, aExternal);
    return qvErrNone;
  } catch (...) {
    TqvServerMappingCursor* cursor = GetMappingCursor();
    return cursor ? cursor->ErrorFromException(std::current_exception())
                  : qvConvertException(std::current_exception());
  }
}

TqvErrorCode TqvSqlLiveCursorMappingHandler::MapRecordToSource(const uint8_t* aTargetRecord, uint8_t* aSourceRecord)
{
  return MapExternalToInternal(aTargetRecord, aSourceRecord);
}

TqvErrorCode TqvSqlLiveCursorMappingHandler::MapNewRecordToSource(const uint8_t* aTargetRecord,
                                                                  uint8_t* aSourceRecord)
{
  return MapExternalToInternal(aTargetRecord, aSourceRecord, true);
}

void TqvSqlLiveCursorMappingHandler::MapRecordToTarget(const uint8_t* aSourceRecord, uint8_t* aTargetRecord)
{
  FillExternal(aSourceRecord, aTargetRecord);
}

// ---------------------------------------------------------------------------
// The table proxy's part

TqvSqlLiveCursorMappingHandler* TqvSqlTableProxy::GetLiveMappingHandler() const noexcept
{
  return fMappingCursor ? static_cast<TqvSqlLiveCursorMappingHandler*>(fMappingCursor->GetHandler()) : nullptr;
}

void TqvSqlTableProxy::CreateLiveCursorMapping(TqvSqlContext* aContext, std::u16string_view aFilterText,
                                               const TqvSqlLiveColumnList& aSelectList)
{
  platform::Assert(fCursor != nullptr && fMappingCursor == nullptr);
  TqvFieldsDescriptor* internalFields = fCursor->GetDictionary()->GetFieldsDescriptor();
  std::unique_ptr<TqvSqlLiveCursorMappingHandler, platform::TFreeObject> handler(
      platform::Create<TqvSqlLiveCursorMappingHandler>(internalFields));

  // The proxies of the two layouts use the database proxy of the cursor's
  // own database, made with this proxy's locale and dictionary mode.
  auto* ownProxy = dynamic_cast<TqvSqlDatabaseProxy*>(fDatabase);
  IqvSqlProxyDatabase* database = GetSqlDatabaseProxyOfCursor(fCursor, ownProxy ? ownProxy->GetLocaleId() : 0,
                                                              ownProxy ? ownProxy->GetDictionaryMode() : 0);
  if (!database)
    database = fDatabase;
  handler->fInternalProxy = std::make_unique<TqvSqlTableProxy>(nullptr, database, fCursor, fTableName, fAlias);
  handler->fInternalProxy->SetCursorNotOwned(true);

  TqvDataDictionary* externalDictionary = handler->GetTargetDictionary();
  TqvFieldsDescriptor* externalFields = externalDictionary->GetFieldsDescriptor();
  bool hasBlob = false;
  // Per result column the base field it shows, -1 for a computed one.
  std::vector<int32_t> sources;
  for (const TqvSqlLiveColumn& column : aSelectList) {
    if (column.Expression) {
      const TqvFieldType type = column.Expression->GetDataType(aContext);
      externalFields->AddField(SanitizeFieldName(column.Name), u"", type, column.Expression->GetSize(aContext),
                               column.Expression->GetDecimals(aContext), false);
      hasBlob = hasBlob || IsBlobField(type);
      handler->fCalculators.emplace_back(
          platform::Create<TqvSqlColumnCalculator>(internalFields, column.Expression->ToString(), fCursor));
      sources.push_back(-1);
    } else {
      const int32_t position = PositionOf(internalFields, column.Name);
      platform::Assert(position >= 0);
      TqvFieldDescriptor* field = internalFields->GetField(position);
      AddFieldCopy(externalFields, field, field->GetName());
      hasBlob = hasBlob || IsBlobField(field->GetType());
      handler->fCalculators.emplace_back(nullptr);
      sources.push_back(position);
    }
  }
  // The key of the active index stays in the result, hidden, so that the
  // result keeps the index's order and key.
  if (fActiveIndexName != kLiveUnknownIndex) {
    int32_t duplicatesMode = 0;
    std::u16string description;
    std::vector<TqvSqlIndexSegmentInfo> segments;
    bool filtered = false;
    if (GetIndexInfo(fActiveIndexName, duplicatesMode, description, segments, filtered))
      for (const TqvSqlIndexSegmentInfo& segment : segments) {
        if (segment.FieldNo < 0 || segment.FieldNo >= internalFields->GetFieldCount())
          continue;
        if (std::find(sources.begin(), sources.end(), segment.FieldNo) != sources.end())
          continue;
        // A result column may carry the key field's name as an alias: the
        // hidden copy then takes the first free name of the form name_n.
        TqvFieldDescriptor* field = internalFields->GetField(segment.FieldNo);
        std::u16string name = field->GetName();
        for (int32_t n = 1; PositionOf(externalFields, name) >= 0; ++n)
          name = field->GetName() + u"_" + platform::IntToStr(n);
        AddFieldCopy(externalFields, field, name)->SetFlag(true);
        hasBlob = hasBlob || IsBlobField(field->GetType());
        handler->fCalculators.emplace_back(nullptr);
        sources.push_back(segment.FieldNo);
      }
  }
  if (hasBlob)
    externalDictionary->AddBlobDescriptor();
  externalFields->RecalcOffsets();

  TqvBaseFilterEngine* filter = nullptr;
  if (!aFilterText.empty()) {
    TqvSqlFilterDescriptor descriptor(aFilterText);
    TqvErrorCode code = fCursor->AddFilter(&descriptor, filter);
    if (code == qvErrNone)
      code = fCursor->ActivateFilter(filter);
    if (code != qvErrNone) {
      if (filter)
        fCursor->RemoveFilter(filter);
      throw EqvSqlDatabaseProxyException(code);
    }
  }

  try {
    // The maps by source: a base field maps to the first result column
    // that shows it.
    handler->fExternalToInternal = sources;
    handler->fInternalToExternal.assign(size_t(internalFields->GetFieldCount()), -1);
    for (int32_t i = static_cast<int32_t>(sources.size()) - 1; i >= 0; --i)
      if (sources[size_t(i)] >= 0)
        handler->fInternalToExternal[size_t(sources[size_t(i)])] = i;

    TqvSqlLiveCursorMappingHandler* rawHandler = handler.get();
    auto* mapping = platform::Create<TqvServerMappingCursor>(fCursor, rawHandler);
    handler.release();  // the mapping cursor owns it now
    fMappingCursor = mapping;
    IqvSqlProxyDatabase* mappingDatabase = GetSqlDatabaseProxyOfCursor(
        mapping, ownProxy ? ownProxy->GetLocaleId() : 0, ownProxy ? ownProxy->GetDictionaryMode() : 0);
    rawHandler->fExternalProxy =
        std::make_unique<TqvSqlTableProxy>(nullptr, mappingDatabase ? mappingDatabase : fDatabase, mapping,
                                           fTableName, fAlias);
    rawHandler->fExternalProxy->SetCursorNotOwned(true);
  } catch (...) {
    if (fMappingCursor) {
      // The mapping cursor owns the cursor now: give it back first.
      fMappingCursor->SetSourceNotOwned(true);
      std::exchange(fMappingCursor, nullptr)->Free();
    }
    if (filter)
      fCursor->RemoveFilter(filter);
    throw;
  }
}

}  // namespace quill
