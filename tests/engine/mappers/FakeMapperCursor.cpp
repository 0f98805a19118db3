#include "tests/engine/mappers/FakeMapperCursor.h"

#include "engine/foundation/schema/qvsdLocaleDescriptor.h"

namespace quill::test {

std::unique_ptr<TqvDataDictionary> NewLayout(const std::vector<TFieldDef>& aFields)
{
  std::unique_ptr<TqvDataDictionary> dictionary(qvNewItem<TqvDataDictionary>());
  for (const TFieldDef& def : aFields) {
    TqvFieldDescriptor* field =
        dictionary->GetFieldsDescriptor()->AddField(def.Name, u"", def.Type, def.Units, def.Decimals, false);
    if (def.Locale != 0 || def.CodePage != 0) {
      TqvLocaleDescriptor* locale = field->AddLocaleDescriptor();
      locale->SetLocale(def.Locale != 0 ? def.Locale : 1033);
      if (def.CodePage != 0)
        locale->SetStorageCodePageOverride(def.CodePage);
    }
  }
  return dictionary;
}

TFakeMapperCursor::TFakeMapperCursor(const std::vector<TFieldDef>& aFields)
    : fOwned(NewLayout(aFields)), fTable(fOwned.get())
{
}

TFakeMapperCursor::TFakeMapperCursor(TqvBaseTableDescriptor* aTable) : fTable(aTable) {}

TFakeMapperCursor::~TFakeMapperCursor() = default;

TqvErrorCode TFakeMapperCursor::DoGetAutoIncValue(uint32_t& aValue)
{
  if (AutoIncFailure != 0)
    return AutoIncFailure;
  aValue = AutoIncValue;
  return 0;
}

TqvErrorCode TFakeMapperCursor::SetAutoIncValueUnchecked(uint32_t aValue)
{
  if (AutoIncFailure != 0)
    return AutoIncFailure;
  AutoIncValue = aValue;
  AutoIncSets.push_back(aValue);
  return 0;
}

std::vector<uint8_t> TFakeMapperCursor::NewRecord() const
{
  std::vector<uint8_t> record(static_cast<size_t>(Fields()->GetRecordLength()));
  Fields()->InitRecord(record.data());
  return record;
}

}  // namespace quill::test
