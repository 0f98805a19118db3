#include "engine/dataset/qvdbIndexDataSet.h"

#include <algorithm>
#include <utility>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/server/qvsdServerEngineCursor.h"
#include "platform/DbFields.h"
#include "platform/SysUtils.h"

namespace quill {

using namespace platform;

namespace {

bool IsTextType(TqvFieldType aType)
{
  return aType == qvtChar || aType == qvtWideChar || aType == qvtShortString || aType == qvtNullString ||
         aType == qvtWideString;
}

// The names of a ";"-separated list (a trailing ";" ignored, blanks
// around names dropped).
std::vector<std::u16string> SplitNames(std::u16string_view aList)
{
  std::vector<std::u16string> names;
  size_t start = 0;
  while (start <= aList.size()) {
    size_t end = aList.find(u';', start);
    if (end == std::u16string_view::npos)
      end = aList.size();
    std::u16string name = Trim(aList.substr(start, end - start));
    if (!name.empty())
      names.push_back(std::move(name));
    start = end + 1;
  }
  return names;
}

bool ContainsNoCase(const std::vector<std::u16string>& aList, std::u16string_view aName)
{
  return std::any_of(aList.begin(), aList.end(), [&](const std::u16string& n) { return SameText(n, aName); });
}

std::u16string JoinNames(const std::vector<std::u16string>& aNames)
{
  std::u16string result;
  for (const std::u16string& name : aNames)
    result += (result.empty() ? u"" : u";") + name;
  return result;
}

}  // namespace

QV_IMPLEMENT_CLASS(TqvIndexDataSet, TqvDataset)

TqvIndexDataSet::TqvIndexDataSet(TComponent* aOwner)
    : TqvDataset(aOwner), fIndexDefs(std::make_unique<TIndexDefs>(this))
{
}

TqvIndexDataSet::~TqvIndexDataSet() = default;

void TqvIndexDataSet::SetIndexDefs(TIndexDefs* aValue)
{
  fIndexDefs->Assign(aValue);
}

std::u16string TqvIndexDataSet::IndexName() const
{
  return fFieldsIndex || fDefaultIndex ? std::u16string() : fIndexName;
}

void TqvIndexDataSet::SetIndexName(std::u16string_view aValue)
{
  SetIndex(aValue, false);
}

std::u16string TqvIndexDataSet::IndexFieldNames() const
{
  return fFieldsIndex && !fDefaultIndex ? fIndexFieldNames : std::u16string();
}

void TqvIndexDataSet::SetIndexFieldNames(std::u16string_view aValue)
{
  SetIndex(aValue, !aValue.empty());
}

// ---------------------------------------------------------------------------
// Choosing the index

void TqvIndexDataSet::SetIndex(std::u16string_view aValue, bool aFieldsIndex)
{
  if (aFieldsIndex == fFieldsIndex && aValue == (aFieldsIndex ? fIndexFieldNames : fIndexName))
    return;
  fDefaultIndex = aValue.empty();
  if (Active()) {
    CheckBrowseMode();
    std::u16string name = ResolveIndexName(aValue, aFieldsIndex);
    fIndexName = name;
    SwitchToIndex(name);
  } else {
    fIndexName = aFieldsIndex ? std::u16string() : std::u16string(aValue);
  }
  fFieldsIndex = aFieldsIndex;
  fIndexFieldNames = aFieldsIndex ? std::u16string(aValue) : std::u16string();
  if (Active())
    Resync(rmNone);
}

std::u16string TqvIndexDataSet::ResolveIndexName(std::u16string_view aName, bool aFieldsIndex)
{
  UpdateIndexDefs();
  if (aName.empty()) {
    TqvBaseTableDescriptor* table = ServerCursor()->GetTableDescriptor();
    TqvMainIndicesDescriptor* indices = table->GetIndicesDescriptor();
    if (!indices || indices->GetIndexCount() == 0)
      return {};
    return indices->GetIndex(std::max(indices->GetDefaultIndex(), 0))->GetName();
  }
  if (aFieldsIndex)
    return fIndexDefs->FindIndexForFields(aName)->Name();
  if (fIndexDefs->IndexOf(aName) < 0)
    RaiseError(qvErrNoSuchIndex);
  return std::u16string(aName);
}

void TqvIndexDataSet::ResolveOpenIndex()
{
  // Called by the table's cursor open: the index to use, switched to when
  // the record layout is made.
  fIndexName = ResolveIndexName(fDefaultIndex ? std::u16string_view() : fFieldsIndex ? fIndexFieldNames : fIndexName,
                                !fDefaultIndex && fFieldsIndex);
  fSwitchPending = true;
}

void TqvIndexDataSet::SwitchToIndex(std::u16string_view aName)
{
  ResetLookupCursor();
  UpdateCursorPos();
  TqvErrorCode code = ServerCursor()->SwitchToIndex(aName, -1, true);
  if (code == qvErrBOF || code == qvErrEOF || code == qvErrRecDeleted || code == qvErrNoCurrRec)
    code = ServerCursor()->SwitchToIndex(aName, -1, false);
  Check(code);
  SetBufListSize(0);
  InitBookmarkSize();
  InitRecordLayout();
  try {
    SetBufListSize(BufferCount() + 1);
  } catch (...) {
    SetActive(false);
    throw;
  }
}

void TqvIndexDataSet::InitBookmarkSize()
{
  if (fSwitchPending) {
    fSwitchPending = false;
    if (!fIndexName.empty())
      Check(ServerCursor()->SwitchToIndex(fIndexName, -1, false));
  }
  TqvDataset::InitBookmarkSize();
  fIndexFieldMap.clear();
  fNoCaseMap.clear();
  fDirectKey = false;
  fIndexKeySize = 0;
  TqvMainIndicesDescriptor* indices = ServerCursor()->GetTableDescriptor()->GetIndicesDescriptor();
  if (!indices || fIndexName.empty())
    return;
  TqvIndexDescriptor* index = indices->GetIndexByName(fIndexName);
  if (!index)
    return;
  TqvBaseKeyDescriptor* key = index->GetKeyDescriptor();
  fIndexKeySize = key->GetKeyLength();
  if (auto* comp = dynamic_cast<TqvCompKeyDescriptor*>(key)) {
    for (int32_t i = 0; i < comp->GetKeyFieldCount(); ++i) {
      TqvKeyFieldDescriptor* keyField = comp->GetKeyField(i);
      fIndexFieldMap.push_back(keyField->GetFieldNumber() + 1);
      auto* text = dynamic_cast<TqvTextKeyFieldDescriptor*>(keyField);
      fNoCaseMap.push_back(text && text->GetIgnoreCase());
    }
  } else {
    fDirectKey = true;
  }
}

bool TqvIndexDataSet::GetIsIndexField(const TField* aField) const
{
  return std::find(fIndexFieldMap.begin(), fIndexFieldMap.end(), aField->FieldNo()) != fIndexFieldMap.end();
}

void TqvIndexDataSet::InternalClose()
{
  TqvDataset::InternalClose();
  fIndexDefs->SetUpdated(false);
}

void TqvIndexDataSet::DataEvent(TDataEvent aEvent, intptr_t aInfo)
{
  if (aEvent == dePropertyChange)
    fIndexDefs->SetUpdated(false);
  TqvDataset::DataEvent(aEvent, aInfo);
}

// ---------------------------------------------------------------------------
// Index definitions

void TqvIndexDataSet::UpdateIndexDefs()
{
  if (fIndexDefs->Updated())
    return;
  if (!ServerCursor()) {
    // The cursor's open fills the definitions.
    try {
      OpenCursor(true);
    } catch (...) {
      CloseCursor();
      throw;
    }
    CloseCursor();
    fIndexDefs->SetUpdated(true);
    return;
  }
  {
    fIndexDefs->Clear();
    TqvBaseTableDescriptor* table = ServerCursor()->GetTableDescriptor();
    TqvFieldsDescriptor* fields = table->GetFieldsDescriptor();
    TqvMainIndicesDescriptor* indices = table->GetIndicesDescriptor();
    for (int32_t i = 0; indices && i < indices->GetIndexCount(); ++i) {
      TqvIndexDescriptor* index = indices->GetIndex(i);
      std::vector<std::u16string> all, caseIns, desc;
      if (auto* comp = dynamic_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())) {
        for (int32_t k = 0; k < comp->GetKeyFieldCount(); ++k) {
          TqvKeyFieldDescriptor* keyField = comp->GetKeyField(k);
          std::u16string name = fields->GetField(keyField->GetFieldNumber())->GetName();
          all.push_back(name);
          auto* text = dynamic_cast<TqvTextKeyFieldDescriptor*>(keyField);
          if (text && text->GetIgnoreCase())
            caseIns.push_back(name);
          if (!keyField->GetAscending())
            desc.push_back(name);
        }
      }
      TIndexOptions options = ixNone;
      if (index->GetDuplicates() != idAllowDuplicates)
        options |= ixUnique;
      if (i == indices->GetDefaultIndex())
        options |= ixPrimary;
      if (caseIns.size() == all.size())
        options |= ixCaseInsensitive;
      if (desc.size() == all.size())
        options |= ixDescending;
      TIndexDef* def = fIndexDefs->AddIndexDef();
      def->SetName(index->GetName());
      def->SetFields(JoinNames(all));
      def->SetCaseInsFields(JoinNames(caseIns));
      def->SetDescFields(JoinNames(desc));
      def->SetOptions(options);
    }
  }
  fIndexDefs->SetUpdated(true);
}

void TqvIndexDataSet::IndexDefsToDescriptors(TqvDataDictionary* aDictionary)
{
  TqvFieldsDescriptor* fields = aDictionary->GetFieldsDescriptor();
  TqvMainIndicesDescriptor* indices = aDictionary->GetIndicesDescriptor();
  for (int32_t d = 0; d < fIndexDefs->Count(); ++d) {
    TIndexDef* def = (*fIndexDefs)[d];
    if (SameText(def->Name(), kSequentialAccessIndex))
      continue;
    std::vector<std::u16string> names = SplitNames(def->Fields());
    if (names.empty())
      continue;
    std::vector<int32_t> numbers;
    for (const std::u16string& name : names) {
      int32_t number = fields->IndexOfField(name);
      if (number < 0)
        RaiseError(qvErrInvalidFieldName);
      numbers.push_back(number);
    }
    std::vector<std::u16string> caseIns = SplitNames(def->CaseInsFields());
    std::vector<std::u16string> desc = SplitNames(def->DescFields());
    TIndexOptions options = def->Options();
    TqvIndexDescriptor* index = indices->AddIndexAllowDups(def->Name(), 0, (options & ixUnique) == ixNone, u"",
                                                           &TqvCompKeyDescriptor::ClassInfo);
    auto* key = static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor());
    for (size_t k = 0; k < numbers.size(); ++k) {
      TqvFieldDescriptor* field = fields->GetField(numbers[k]);
      const std::u16string& name = field->GetName();
      TqvKeyFieldDescriptor* keyField;
      if (IsTextType(field->GetType())) {
        keyField = key->AddKeyField(numbers[k], &TqvExtTextKeyFieldDescriptor::ClassInfo);
        static_cast<TqvTextKeyFieldDescriptor*>(keyField)->SetIgnoreCase(
            (options & ixCaseInsensitive) != ixNone || ContainsNoCase(caseIns, name));
      } else {
        keyField = key->AddKeyField(numbers[k]);
      }
      keyField->SetAscending((options & ixDescending) == ixNone && !ContainsNoCase(desc, name));
    }
    if ((options & ixPrimary) != ixNone)
      indices->SetDefaultIndex(indices->GetIndexCount() - 1);
  }
}

}  // namespace quill
