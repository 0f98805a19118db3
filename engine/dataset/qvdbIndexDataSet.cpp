/*
 * Adds index handling to the dataset: choosing the active index by name or by field list, limiting
 * the cursor to a key range, following a master dataset, searching through an index and describing
 * indexes to providers. Field writes in the dsSetKey state land in one of the key buffers;
 * SetCursorRange passes the start and end buffers to the server cursor and keeps copies of what
 * was applied. Index names are resolved against fIndexDefs, which is refilled when it is marked
 * out of date. A change of index drops the range and rebuilds the key buffers and record layout.
 */
#include "engine/dataset/qvdbIndexDataSet.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <span>
#include <utility>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/server/fulltext/qvsdKeyEngineToken.h"
#include "engine/server/qvsdServerEngineCursor.h"
#include "platform/DbErrors.h"
#include "platform/DbFields.h"
#include "platform/DbProvider.h"
#include "platform/Variants.h"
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
  // For "Name; City;" the passes start at 0, 5 and 11: the last finds an empty name and drops it,
  // and start becomes 12, past the size of 11, which ends the loop.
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

namespace {

// Stored as the partial length of a key whose last string field is to match as a prefix; the field
// count passed along with it then leaves that field out.
constexpr int32_t kAnyPrefix = 2147483646;
// A key buffer starts with a 10-byte header: byte 0 says that the key holds values, byte 1 that
// the bound itself is excluded, bytes 2 to 5 hold the number of key fields given (0 for all of the
// index) and bytes 6 to 9 the partial length. The key data follows at offset 10.
constexpr size_t kKeyData = 10;

int32_t ReadI32(const std::vector<uint8_t>& aBuffer, size_t aOffset)
{
  int32_t value;
  std::memcpy(&value, aBuffer.data() + aOffset, 4);
  return value;
}

void WriteI32(std::vector<uint8_t>& aBuffer, size_t aOffset, int32_t aValue)
{
  std::memcpy(aBuffer.data() + aOffset, &aValue, 4);
}

bool IsStringFieldType(TFieldType aType)
{
  return aType == ftString || aType == ftFixedChar || aType == ftWideString;
}

}  // namespace

TqvIndexDataSet::TqvIndexDataSet(TComponent* aOwner)
    : TqvDataset(aOwner),
      fMasterLink(std::make_unique<TMasterDataLink>(this)),
      fIndexDefs(std::make_unique<TIndexDefs>(this))
{
  // The master link calls back into this dataset: a changed master record moves the range to its
  // detail records, and a disabled master removes the range.
  fMasterLink->SetOnMasterChange([this](TObject*) { MasterChanged(); });
  fMasterLink->SetOnMasterDisable([this](TObject*) { CancelRange(); });
}

TqvIndexDataSet::~TqvIndexDataSet() = default;

void TqvIndexDataSet::SetIndexDefs(TIndexDefs* aValue)
{
  fIndexDefs->Assign(aValue);
}

std::u16string TqvIndexDataSet::IndexName() const
{
  // For an index picked as default or by fields, fIndexName can hold the name it was resolved to;
  // the property then reads as empty, so that it shows just what the caller chose.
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
  // An empty list is not a choice by fields: it goes back to the default index.
  SetIndex(aValue, !aValue.empty());
}

// ---------------------------------------------------------------------------
// Choosing the index

void TqvIndexDataSet::SetIndex(std::u16string_view aValue, bool aFieldsIndex)
{
  if (aFieldsIndex == fFieldsIndex && aValue == (aFieldsIndex ? fIndexFieldNames : fIndexName))
    return;
  if (Active()) {
    CheckBrowseMode();
    // Resolved before anything changes, so an unknown name raises with the present index still in
    // use.
    std::u16string name = ResolveIndexName(aValue, aFieldsIndex);
    // A switch the server refuses raises here and changes nothing.
    SwitchToIndex(name);
    fDefaultIndex = aValue.empty();
    // The switch made the key buffers anew, so the range on the master's values has to be built
    // again from the new index's fields.
    ApplyMasterRange();
  } else {
    // With the dataset closed the choice is only noted; ResolveOpenIndex looks it up when the
    // cursor opens.
    fDefaultIndex = aValue.empty();
    fIndexName = aFieldsIndex ? std::u16string() : std::u16string(aValue);
  }
  fFieldsIndex = aFieldsIndex;
  fIndexFieldNames = aFieldsIndex ? std::u16string(aValue) : std::u16string();
  if (Active())
    Resync(rmNone);
}

// Turns the caller's choice into the name of an index. An empty name gives the table's default
// index, or an empty result when the table has no indexes; a field list is looked up among the
// index definitions, and a plain name has to exist there, else qvErrNoSuchIndex is raised. The
// empty case needs an open server cursor.
std::u16string TqvIndexDataSet::ResolveIndexName(std::u16string_view aName, bool aFieldsIndex)
{
  UpdateIndexDefs();
  if (aName.empty()) {
    TqvBaseTableDescriptor* table = ServerCursor()->GetTableDescriptor();
    TqvMainIndicesDescriptor* indices = table->GetIndicesDescriptor();
    if (!indices || indices->GetIndexCount() == 0)
      return {};
    // A negative default index becomes 0, so a table with indexes gets its first one even when
    // none is marked as default.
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
  // InitBookmarkSize performs the switch and clears the flag, so a later rebuild of the layout
  // does not switch again.
  fSwitchPending = true;
}

void TqvIndexDataSet::SwitchToIndex(std::u16string_view aName)
{
  // The server switches first: when it refuses, the index, the key
  // buffers and the range stay as they were.
  UpdateCursorPos();
  TqvErrorCode code = ServerCursor()->SwitchToIndex(aName, -1, true);
  // These four codes speak of the position, not of the index, so the switch is tried again with
  // the last argument false. Another error, or a second failure, reaches Check.
  if (code == qvErrBOF || code == qvErrEOF || code == qvErrRecDeleted || code == qvErrNoCurrRec)
    code = ServerCursor()->SwitchToIndex(aName, -1, false);
  Check(code);
  // A range belongs to the index it was made for.
  ResetCursorRange();
  ResetLookupCursor();
  fIndexName = aName;
  // Cleared after ResetCursorRange, which looks in buffers 3 and 4 to see whether a range is set;
  // InitBookmarkSize allocates them anew for the new key.
  fKeyBuffers.clear();
  SetBufListSize(0);
  InitBookmarkSize();
  InitRecordLayout();
  try {
    SetBufListSize(BufferCount() + 1);
  } catch (...) {
    // Without its record buffers the dataset cannot stay open, so it is closed before the error
    // goes on.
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
  fDirectKind = TDirectKey::None;
  fMaxTokenSize = 0;
  TqvMainIndicesDescriptor* indices = ServerCursor()->GetTableDescriptor()->GetIndicesDescriptor();
  TqvIndexDescriptor* index = indices && !fIndexName.empty() ? indices->GetIndexByName(fIndexName) : nullptr;
  // With no index in use the field map stays empty and the key buffers are sized like a record.
  if (!index) {
    AllocKeyBuffers();
    return;
  }
  TqvBaseKeyDescriptor* key = index->GetKeyDescriptor();
  fIndexKeySize = key->GetKeyLength();
  if (auto* comp = dynamic_cast<TqvCompKeyDescriptor*>(key)) {
    for (int32_t i = 0; i < comp->GetKeyFieldCount(); ++i) {
      TqvKeyFieldDescriptor* keyField = comp->GetKeyField(i);
      // Descriptors number fields from 0 and TField::FieldNo from 1, so descriptor field 0 is
      // stored as 1. fNoCaseMap gets its entry in the same pass, which keeps the two lists
      // parallel.
      fIndexFieldMap.push_back(keyField->GetFieldNumber() + 1);
      auto* text = dynamic_cast<TqvTextKeyFieldDescriptor*>(keyField);
      fNoCaseMap.push_back(text && text->GetIgnoreCase());
    }
  } else {
    // A key not made of fields has no record image: its buffer holds fIndexKeySize raw bytes. Of
    // these keys, SetKeyFields can fill the token and record reference kinds.
    fDirectKey = true;
    if (auto* token = dynamic_cast<TqvMainIndexTokenKeyDescriptor*>(key)) {
      fDirectKind = TDirectKey::Token;
      fMaxTokenSize = token->GetMaxTokenSize();
    } else if (dynamic_cast<TqvRefKeyDescriptor*>(key)) {
      fDirectKind = TDirectKey::RecordRef;
    }
  }
  AllocKeyBuffers();
}

bool TqvIndexDataSet::GetIsIndexField(const TField* aField) const
{
  return std::find(fIndexFieldMap.begin(), fIndexFieldMap.end(), aField->FieldNo()) != fIndexFieldMap.end();
}

void TqvIndexDataSet::InternalClose()
{
  TqvDataset::InternalClose();
  fKeyBuffers.clear();
  fIndexDefs->SetUpdated(false);
}

// ---------------------------------------------------------------------------
// Key buffers and ranges

void TqvIndexDataSet::AllocKeyBuffers()
{
  // Of the six buffers, 1 and 2 take the range's start and end, 3 and 4 hold the bounds last
  // applied, and 5 keeps the copy that Cancel restores. A record of 100 bytes makes buffers of
  // 110.
  size_t size = static_cast<size_t>(fDirectKey ? fIndexKeySize : FieldsDescriptor()->GetRecordLength()) + kKeyData;
  fKeyBuffers.assign(6, std::vector<uint8_t>(size, 0));
  for (int32_t i = 0; i < 6; ++i)
    InitKeyBuffer(i);
}

void TqvIndexDataSet::InitKeyBuffer(int32_t aIndex)
{
  std::vector<uint8_t>& buffer = fKeyBuffers[static_cast<size_t>(aIndex)];
  std::fill(buffer.begin(), buffer.begin() + kKeyData, 0);
  if (fDirectKey)
    std::fill(buffer.begin() + kKeyData, buffer.end(), 0);
  else
    FieldsDescriptor()->InitRecord(buffer.data() + kKeyData);
}

bool TqvIndexDataSet::GetActiveRecordBuffer(uint8_t*& aBuffer) const
{
  // In dsSetKey the fields read and write the key buffer in place of a record, starting behind the
  // header. A direct key has no field layout, so no buffer is offered.
  if (State() != dsSetKey)
    return TqvDataset::GetActiveRecordBuffer(aBuffer);
  aBuffer = nullptr;
  if (fDirectKey || fKeyBuffer < 0)
    return false;
  aBuffer = const_cast<uint8_t*>(fKeyBuffers[static_cast<size_t>(fKeyBuffer)].data()) + kKeyData;
  return true;
}

void TqvIndexDataSet::SetFieldData(TField* aField, const void* aBuffer)
{
  // While a key is edited, a field needs a record number and a place in the index to be written;
  // with no index fields known, the second test is left out.
  if (State() == dsSetKey &&
      (aField->FieldNo() < 0 || (!fIndexFieldMap.empty() && !GetIsIndexField(aField))))
    DatabaseErrorFmt(SNotIndexField, {aField->DisplayName()}, this);
  TqvDataset::SetFieldData(aField, aBuffer);
}

void TqvIndexDataSet::Post()
{
  TqvDataset::Post();
  if (State() == dsSetKey)
    PostKeyBuffer(true);
}

void TqvIndexDataSet::Cancel()
{
  TqvDataset::Cancel();
  if (State() == dsSetKey)
    PostKeyBuffer(false);
}

void TqvIndexDataSet::SetKeyBuffer(int32_t aIndex, bool aClear)
{
  CheckBrowseMode();
  fKeyBuffer = aIndex;
  // Saved before the clear below, so that Cancel brings back the key as it was when the edit
  // began.
  fKeyBuffers[5] = fKeyBuffers[static_cast<size_t>(aIndex)];
  if (aClear)
    InitKeyBuffer(aIndex);
  SetState(dsSetKey);
  // Modified starts out from the buffer's flag, so a key that is kept and posted without a write
  // still counts as holding values. After a clear the flag is 0.
  SetModified(fKeyBuffers[static_cast<size_t>(aIndex)][0] != 0);
  DataEvent(deDataSetChange, 0);
}

void TqvIndexDataSet::PostKeyBuffer(bool aCommit)
{
  // Sent while the state is still dsSetKey, so a field written in response still lands in the key
  // buffer before that is flagged or restored.
  DataEvent(deCheckBrowseMode, 0);
  std::vector<uint8_t>& buffer = fKeyBuffers[static_cast<size_t>(fKeyBuffer)];
  // A cleared key posted without a field write leaves byte 0 at 0, and SetCursorRange then passes
  // no data for that bound.
  if (aCommit)
    buffer[0] = Modified() ? 1 : 0;
  else
    buffer = fKeyBuffers[5];
  SetState(dsBrowse);
  fKeyBuffer = -1;
  DataEvent(deDataSetChange, 0);
}

void TqvIndexDataSet::SetRangeStart()
{
  // An edit begun this way leaves the header's field count at 0, which SetCursorRange reads as all
  // fields of the index.
  SetKeyBuffer(1, true);
}

void TqvIndexDataSet::SetRangeEnd()
{
  SetKeyBuffer(2, true);
}

void TqvIndexDataSet::ApplyRange()
{
  // Posts a key still being edited, so its buffer is complete before the range is set.
  CheckBrowseMode();
  if (SetCursorRange())
    First();
}

void TqvIndexDataSet::CancelRange()
{
  CheckBrowseMode();
  // The server cursor is brought to the active record first, so the resync after the range is gone
  // starts from that record.
  UpdateCursorPos();
  if (ResetCursorRange())
    Resync(rmNone);
}

bool TqvIndexDataSet::SetCursorRange()
{
  // Empty buffers mean that there is no key to apply; equal pairs mean that the wanted range is
  // the one already set. After CancelRange buffers 3 and 4 are blank while 1 and 2 keep their
  // keys, so ApplyRange can set the same range once more.
  if (fKeyBuffers.empty() || (fKeyBuffers[1] == fKeyBuffers[3] && fKeyBuffers[2] == fKeyBuffers[4]))
    return false;
  const std::vector<uint8_t>* start = &fKeyBuffers[1];
  const std::vector<uint8_t>* end = &fKeyBuffers[2];
  // In flipped order the caller's start is the later key in the index, so the two bounds change
  // places.
  if (FlipOrder())
    std::swap(start, end);
  // Gives the number of fields to match whole. A header count of 0 stands for every index field,
  // and a field matched by prefix is not counted: 3 fields with a partial length give 2.
  auto count = [this](const std::vector<uint8_t>& aKey) {
    int32_t fields = ReadI32(aKey, 2);
    if (fields == 0)
      fields = static_cast<int32_t>(fIndexFieldMap.size());
    if (ReadI32(aKey, 6) > 0)
      --fields;
    return fields;
  };
  auto data = [](const std::vector<uint8_t>& aKey) { return aKey[0] ? aKey.data() + kKeyData : nullptr; };
  Check(ServerCursor()->SetRange(count(*start), ReadI32(*start, 6), (*end)[1] == 0, data(*end), fDirectKey,
                                 ReadI32(*end, 6), count(*end), (*start)[1] == 0, data(*start), fDirectKey));
  // Noted after Check, so a refused range does not pass for the one applied.
  fKeyBuffers[3] = fKeyBuffers[1];
  fKeyBuffers[4] = fKeyBuffers[2];
  ResetLookupCursor();
  return true;
}

bool TqvIndexDataSet::ResetCursorRange()
{
  // A range counts as set when an applied bound holds values; otherwise the server is not called,
  // and the result false lets CancelRange skip the resync.
  if (fKeyBuffers.empty() || (fKeyBuffers[3][0] == 0 && fKeyBuffers[4][0] == 0))
    return false;
  Check(ServerCursor()->ResetRange());
  InitKeyBuffer(3);
  InitKeyBuffer(4);
  ResetLookupCursor();
  return true;
}

TField* TqvIndexDataSet::IndexField(size_t aIndex) const
{
  // The field is found by its record number, not its place in Fields(). An index field for which
  // the dataset has no TField raises, with the name taken from the descriptor.
  if (aIndex >= fIndexFieldMap.size())
    DatabaseError(SFieldIndexError, this);
  int32_t number = fIndexFieldMap[aIndex];
  for (TField* field : Fields())
    if (field->FieldNo() == number)
      return field;
  DatabaseErrorFmt(SIndexFieldMissing, {FieldsDescriptor()->GetField(number - 1)->GetName()}, this);
}

// Fills a key buffer from two value lists taken as one, the first value going to the first index
// field. The flag 1 excludes the bound and 2 asks for a prefix match on the last value. Two values
// with aFlags 3, the last field a string, give byte 1 = 1, count 2 and partial length 2147483646.
void TqvIndexDataSet::SetKeyFields(int32_t aKeyIndex, const std::vector<Variant>& aValues1,
                                   const std::vector<Variant>& aValues2, uint8_t aFlags)
{
  if (fDirectKind != TDirectKey::None) {
    std::vector<Variant> values = aValues1;
    values.insert(values.end(), aValues2.begin(), aValues2.end());
    std::vector<uint8_t>& buffer = fKeyBuffers[static_cast<size_t>(aKeyIndex)];
    InitKeyBuffer(aKeyIndex);
    if (fDirectKind == TDirectKey::Token)
      SetTokenKey(buffer, values, aFlags);
    else
      SetRecordRefKey(buffer, values, aFlags);
    return;
  }
  if (fIndexFieldMap.empty())
    DatabaseError(SNoFieldIndexes, this);
  // The temporary state makes SetAsVariant write into the key buffer chosen by fKeyBuffer; both
  // have to be put back whether or not a write raises.
  TDataSetState saved = SetTempState(dsSetKey);
  fKeyBuffer = aKeyIndex;
  try {
    InitKeyBuffer(aKeyIndex);
    std::vector<uint8_t>& buffer = fKeyBuffers[static_cast<size_t>(aKeyIndex)];
    size_t n = 0;
    TField* last = nullptr;
    for (const auto* values : {&aValues1, &aValues2})
      for (const Variant& value : *values) {
        // More values than the index has fields raise here, through IndexField's range check.
        last = IndexField(n++);
        last->SetAsVariant(value);
      }
    WriteI32(buffer, 2, static_cast<int32_t>(n));
    buffer[1] = (aFlags & 1) != 0;
    buffer[0] = Modified() ? 1 : 0;
    WriteI32(buffer, 6, (aFlags & 2) != 0 && last && IsStringFieldType(last->DataType()) ? kAnyPrefix : 0);
  } catch (...) {
    fKeyBuffer = -1;
    RestoreState(saved);
    throw;
  }
  fKeyBuffer = -1;
  RestoreState(saved);
}

void TqvIndexDataSet::SetRecordRefKey(std::vector<uint8_t>& aBuffer, const std::vector<Variant>& aValues, uint8_t)
{
  if (aValues.size() > 1)
    DatabaseErrorFmt(SFieldValueError, {u"<RefNr>"}, this);
  // The key is one 8-byte number behind the header. No value, null, empty or 0 leaves byte 0
  // clear, so the bound counts as not given; the flags have no effect on this kind of key.
  int64_t ref = 0;
  if (!aValues.empty() && !aValues[0].IsNull() && !aValues[0].IsEmpty())
    ref = aValues[0].AsInt64();
  std::memcpy(aBuffer.data() + kKeyData, &ref, 8);
  aBuffer[0] = ref != 0;
}

void TqvIndexDataSet::SetTokenKey(std::vector<uint8_t>& aBuffer, const std::vector<Variant>& aValues, uint8_t aFlags)
{
  if (aValues.size() > 1)
    DatabaseErrorFmt(SFieldValueError, {u"<Token>"}, this);
  std::u16string token;
  if (!aValues.empty() && !aValues[0].IsNull() && !aValues[0].IsEmpty())
    token = aValues[0].AsString();
  // The key holds a 16-bit count and MaxTokenSize code units (followed by
  // the location when the index includes it): the text is cut to fit the
  // units, never splitting a surrogate pair.
  size_t length = std::min(token.size(), static_cast<size_t>(std::max(fMaxTokenSize, 0)));
  // With fMaxTokenSize 4, three letters followed by a surrogate pair make 5 units; a cut at 4
  // would end on the pair's first half, so 3 units are kept.
  if (length > 0 && length < token.size() && token[length - 1] >= 0xD800 && token[length - 1] <= 0xDBFF)
    --length;
  aBuffer[0] = length > 0;
  if (length == 0)
    return;
  // The token counts as one field; with a partial length SetCursorRange turns that 1 into 0 whole
  // fields.
  WriteI32(aBuffer, 2, 1);
  uint16_t count = static_cast<uint16_t>(length);
  std::memcpy(aBuffer.data() + kKeyData, &count, 2);
  std::memcpy(aBuffer.data() + kKeyData + 2, token.data(), length * 2);
  aBuffer[1] = (aFlags & 1) != 0;
  WriteI32(aBuffer, 6, (aFlags & 2) != 0 ? kAnyPrefix : 0);
}

// ---------------------------------------------------------------------------
// Master/detail

void TqvIndexDataSet::SetMasterSource(TDataSource* aValue)
{
  // Checked before the link is set, since datasets that are each other's master would go on
  // changing one another's range.
  if (aValue && IsLinkedTo(aValue))
    throw EDatabaseError(Format(u"Circular data link with data source [%s]", {aValue->Name()}));
  fMasterLink->SetDataSource(aValue);
}

// Makes start and end the same key, so the range holds the detail records whose leading index
// fields equal the master's. For 2 master fields on an index of 3 the count is 2 and the third
// field stays free.
void TqvIndexDataSet::SetMasterRangeKeys(const std::vector<TField*>& aFields)
{
  TDataSetState saved = SetTempState(dsSetKey);
  fKeyBuffer = 1;
  try {
    InitKeyBuffer(1);
    std::vector<uint8_t>& buffer = fKeyBuffers[1];
    // Set directly and not from Modified, so the bound counts as given whatever the master's
    // values are, null included.
    buffer[0] = 1;
    for (size_t i = 0; i < aFields.size(); ++i)
      IndexField(i)->SetAsVariant(aFields[i]->GetAsVariant());
    WriteI32(buffer, 2, static_cast<int32_t>(aFields.size()));
  } catch (...) {
    fKeyBuffer = -1;
    RestoreState(saved);
    throw;
  }
  fKeyBuffer = -1;
  RestoreState(saved);
  fKeyBuffers[2] = fKeyBuffers[1];
}

void TqvIndexDataSet::MasterChanged()
{
  // Pending edits are ended before the keys are rewritten. ApplyRange goes to the first record
  // only when the new keys differ from those applied.
  CheckBrowseMode();
  SetMasterRangeKeys(fMasterLink->Fields());
  ApplyRange();
}

void TqvIndexDataSet::ApplyMasterRange()
{
  // Unlike MasterChanged this does not move to the first record: SetIndex resyncs afterwards, and
  // DoAfterOpen calls First itself.
  if (fMasterLink->Active() && !fMasterLink->Fields().empty()) {
    SetMasterRangeKeys(fMasterLink->Fields());
    SetCursorRange();
  }
}

void TqvIndexDataSet::DoAfterOpen()
{
  if (fMasterLink->Active() && !fMasterLink->Fields().empty()) {
    ApplyMasterRange();
    First();
  }
  TqvDataset::DoAfterOpen();
}

void TqvIndexDataSet::DoOnNewRecord()
{
  // A new detail record takes the master's values in its leading index fields, so that it falls
  // inside the range. This comes before the base step, so what runs there can still change them.
  if (fMasterLink->Active()) {
    const std::vector<TField*>& master = fMasterLink->Fields();
    for (size_t i = 0; i < master.size(); ++i)
      IndexField(i)->SetAsVariant(master[i]->GetAsVariant());
  }
  TqvDataset::DoOnNewRecord();
}

// ---------------------------------------------------------------------------
// Index searches

void TqvIndexDataSet::ResetLookupCursor()
{
  if (TqvAbstractCursor* cursor = std::exchange(fLookupCursor, nullptr))
    cursor->Free();
  fLookupFields.clear();
  fLookupCaseInsensitive = false;
}

// Returns a clone of the server cursor switched to an index that fits the search, or null. The
// clone stays with the dataset and serves further searches on the same fields and case rule. While
// a range is set none is made, and the search falls to the base class.
TqvAbstractCursor* TqvIndexDataSet::GetLookupCursor(std::u16string_view aFields, bool aCaseInsensitive)
{
  if (aFields != fLookupFields || aCaseInsensitive != fLookupCaseInsensitive)
    ResetLookupCursor();
  bool ranged = !fKeyBuffers.empty() && (fKeyBuffers[3][0] != 0 || fKeyBuffers[4][0] != 0);
  if (!fLookupCursor && !ranged) {
    std::vector<TField*> fields = GetFieldList(aFields);
    TqvBaseTableDescriptor* table = ServerCursor()->GetTableDescriptor();
    TqvMainIndicesDescriptor* indices = table->GetIndicesDescriptor();
    for (int32_t i = 0; indices && i < indices->GetIndexCount(); ++i) {
      // A fit needs the searched fields as the key's first fields in the same order: an index on
      // City;Name serves City or City;Name, but not Name. Text fields must also agree on case.
      auto* key = dynamic_cast<TqvCompKeyDescriptor*>(indices->GetIndex(i)->GetKeyDescriptor());
      if (!key || key->GetKeyFieldCount() < static_cast<int32_t>(fields.size()))
        continue;
      bool fits = true;
      for (size_t k = 0; k < fields.size() && fits; ++k) {
        TqvKeyFieldDescriptor* keyField = key->GetKeyField(static_cast<int32_t>(k));
        fits = keyField->GetFieldNumber() + 1 == fields[k]->FieldNo();
        TqvFieldDescriptor* field = table->GetFieldsDescriptor()->GetField(keyField->GetFieldNumber());
        if (fits && IsTextType(field->GetType())) {
          auto* text = dynamic_cast<TqvTextKeyFieldDescriptor*>(keyField);
          fits = text && text->GetIgnoreCase() == aCaseInsensitive;
        }
      }
      if (!fits)
        continue;
      TqvAbstractCursor* clone = nullptr;
      Check(ServerCursor()->Clone(0, clone));
      TqvErrorCode code = clone->SwitchToIndex(indices->GetIndex(i)->GetName(), -1, false);
      if (code != qvErrNone) {
        // The clone is not kept anywhere yet, so it has to be freed before Check raises.
        clone->Free();
        Check(code);
      }
      fLookupCursor = clone;
      break;
    }
  }
  fLookupFields = aFields;
  fLookupCaseInsensitive = aCaseInsensitive;
  return fLookupCursor;
}

const TqvIndexDataSet::TKeptFields& TqvIndexDataSet::KeepSearchFields(std::u16string_view aNames)
{
  // Built whole before it replaces the kept list: if FieldByName raises on an unknown name, the
  // previous list remains. The reference returned holds until the next replacement.
  auto fresh = std::make_unique<TKeptFields>();
  fresh->Generation = Fields().Generation();
  fresh->Names.assign(aNames);
  fresh->Split = platform::SplitFieldNames(aNames);
  fresh->Fields.reserve(fresh->Split.size());
  for (const std::u16string& name : fresh->Split)
    fresh->Fields.push_back(FieldByName(name));
  fSearchFields = std::move(fresh);
  return *fSearchFields;
}

// Builds a key in a temporary buffer and lets an index find the record. The dataset's own cursor
// serves when the fields lead its index with the same case rule, else a lookup clone; without
// either the base class searches.
bool TqvIndexDataSet::LocateRecordForValues(std::u16string_view aKeyFields, const Variant& aKeyValues, bool aSync,
                                            TLocateOptions aOptions)
{
  CheckBrowseMode();
  CursorPosChanged();
  ClearInternalWriteOnly();
  const bool caseInsensitive = (aOptions & loCaseInsensitive) != loNone;
  // The fields copied: a handler that a field write below runs may search
  // other fields, which replaces the kept list. A search names few fields.
  const std::vector<TField*>& keptFields = SearchFields(aKeyFields).Fields;
  TField* few[4];
  std::vector<TField*> many;
  std::span<TField* const> fields;
  if (keptFields.size() <= std::size(few)) {
    std::copy(keptFields.begin(), keptFields.end(), few);
    fields = std::span<TField* const>(few, keptFields.size());
  } else {
    many = keptFields;
    fields = many;
  }
  // With fIndexFieldMap 3, 1, 5 a search on fields 3 and 1 can use the dataset's own cursor; one
  // on 1 and 3 cannot.
  bool own = !fields.empty() && fields.size() <= fIndexFieldMap.size();
  for (size_t i = 0; i < fields.size() && own; ++i)
    own = fields[i]->FieldNo() == fIndexFieldMap[i] &&
          (!IsStringFieldType(fields[i]->DataType()) || fNoCaseMap[i] == caseInsensitive);
  TqvAbstractCursor* const serverCursor = ServerCursor();
  TqvAbstractCursor* cursor = own ? serverCursor : GetLookupCursor(aKeyFields, caseInsensitive);
  if (!cursor)
    return TqvDataset::LocateRecordForValues(aKeyFields, aKeyValues, aSync, aOptions);

  uint8_t* buffer = TempBuffer();
  // In the dsFilter state with the filter buffer set, field writes go to the temporary buffer and
  // leave the active record alone.
  TDataSetState saved = SetTempState(dsFilter);
  SetFilterBuffer(buffer);
  try {
    // The key is built from the key fields of the buffer alone. Where the
    // search gives every key field of the dataset's own index, each of them
    // is written below, so the buffer is not cleared first; a shorter key
    // or another index's key needs the fields not given cleared.
    if (cursor != serverCursor || fields.size() < fIndexFieldMap.size())
      FieldsDescriptor()->InitRecord(buffer);
    for (size_t i = 0; i < fields.size(); ++i) {
      // A single field takes a plain value or the first element of an array; several fields need
      // an array, and at() raises when it holds too few values.
      const Variant& value = fields.size() == 1
                                 ? (aKeyValues.Type() == varArray ? aKeyValues.AsArray().at(0) : aKeyValues)
                                 : aKeyValues.AsArray().at(i);
      TField* field = fields[i];
      // An empty string given for a field that is not a string becomes null and is not converted.
      bool text = value.Type() == varString;
      if (text && !IsStringFieldType(field->DataType()) && value.AsString().empty())
        field->Clear();
      else if (!WriteFilterInteger(field, value))
        field->SetAsVariant(value);
    }
  } catch (...) {
    SetFilterBuffer(nullptr);
    RestoreState(saved);
    throw;
  }
  SetFilterBuffer(nullptr);
  RestoreState(saved);
  // A partial search on 2 fields ending in a string gives partial 2147483646 and count 1: the
  // first field matches whole, the last by prefix.
  const int32_t partial =
      (aOptions & loPartialKey) != loNone && IsStringFieldType(fields.back()->DataType()) ? kAnyPrefix : 0;
  const int32_t count = static_cast<int32_t>(fields.size()) - (partial > 0 ? 1 : 0);
  TqvErrorCode code;
  // Where the dataset's own cursor stays on the record found, the search
  // takes the record's bookmark with it (Locate's re-read needs it), into
  // the bookmark's place of the buffer it reads the record into.
  const bool located = aSync && cursor == ServerCursor();
  TqvErrorCode bookmarkCode = qvErrNone;
  uint8_t* const bookmark = BookmarkPlaceOf(buffer);
  const auto search = [&] {
    if (!located)
      return cursor->RecordGetForKey(count, partial, true, !FlipOrder(), buffer, buffer, false);
    // The bookmark is sealed only where the dataset passes it on.
    TqvOpenBookmarksScope open(cursor);
    return cursor->RecordGetForKeyWithBookmark(count, partial, true, !FlipOrder(), buffer, buffer, false,
                                               bookmark, BookmarkSize(), bookmarkCode);
  };
  // A filter timeout repeats the search until ServerFilterTimedOut returns true; the timeout code
  // then goes to Check below.
  do
    code = search();
  while (code == qvErrFilterTimeout && !ServerFilterTimedOut());
  // The clone found the record, so the dataset's own cursor is moved onto it.
  if (code == qvErrNone && aSync && cursor != ServerCursor())
    code = ServerCursor()->SetToCursor(cursor);
  if (code == qvErrNone) {
    if (located)
      SetLocatedRecord(buffer, bookmark, bookmarkCode);
    return true;
  }
  if (code == qvErrNoCurrRec || code == qvErrRecNotFound)
    return false;
  Check(code);
  return false;
}

void TqvIndexDataSet::ReleaseServerCursor()
{
  // Empty buffers are what SetCursorRange, ResetCursorRange and GetLookupCursor test for, so
  // without a cursor none of them works on an old range.
  fKeyBuffers.clear();
  TqvDataset::ReleaseServerCursor();
}

void TqvIndexDataSet::DataEvent(TDataEvent aEvent, intptr_t aInfo)
{
  // A scroll passes on as it is: the framework's step leaves it out when it
  // goes nowhere (fScrollEventPassedOn).
  // Every field write's event first.
  if (aEvent == deFieldChange) {
    FieldChangeEvent(aInfo);
    return;
  }
  // A property change can outdate the index definitions, so they are refilled at the next use.
  // This event and deUpdateState go through TqvDataset's step; the others skip that and go to
  // TDataSet's.
  if (aEvent == dePropertyChange) {
    fIndexDefs->SetUpdated(false);
  } else if (aEvent != deUpdateState) {
    // What the dataset's own step passes straight on (every scroll).
    if (!EventGoesNowhere(aEvent))
      TDataSet::DataEvent(aEvent, aInfo);
    return;
  }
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
    // InternalClose clears this flag, so it is set once the cursor is closed again.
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
      // The option stands for the whole key: with two fields of which one ignores case, only
      // CaseInsFields tells so. A field that is not text counts as not ignoring case. ixDescending
      // below follows the same rule.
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
  // The reverse of UpdateIndexDefs: the definitions become index descriptors of a data dictionary.
  // The sequential access entry and definitions without fields are left out.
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
      // All names are looked up before the index is added, so an unknown field raises without
      // leaving a half-made index for this definition.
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
    // The index just added is the last one, so its number is the count less one.
    if ((options & ixPrimary) != ixNone)
      indices->SetDefaultIndex(indices->GetIndexCount() - 1);
  }
}

// ---------------------------------------------------------------------------
// Provider support

bool TqvIndexDataSet::IndexFieldsExist(const TIndexDef& aDef) const
{
  std::vector<std::u16string> names = SplitFieldNames(aDef.Fields());
  if (names.empty())
    return false;
  for (const std::u16string& name : names)
    if (!FindField(name))
      return false;
  return true;
}

std::unique_ptr<TIndexDefs> TqvIndexDataSet::PSGetIndexDefs(TIndexOptions aTypes)
{
  fIndexDefs->Update();
  std::unique_ptr<TIndexDefs> selection = SelectIndexDefs(*fIndexDefs, aTypes);
  // Counting down keeps the numbers of the entries still to be checked valid after a delete.
  for (int32_t i = selection->Count() - 1; i >= 0; --i)
    if ((*selection)[i]->Name() == kSequentialAccessIndex)
      selection->Delete(i);
  return selection;
}

std::unique_ptr<TIndexDef> TqvIndexDataSet::PSGetDefaultOrder()
{
  // The index now chosen, by name or by fields, comes first, then a primary index, then a unique
  // one, provided the dataset has all of its fields. The caller gets its own copy, or null when
  // none qualifies.
  fIndexDefs->Update();
  auto copy = [](const TIndexDef* aDef) {
    auto def = std::make_unique<TIndexDef>(nullptr);
    def->Assign(const_cast<TIndexDef*>(aDef));
    return def;
  };
  const TIndexDef* current = nullptr;
  if (!IndexName().empty()) {
    int32_t index = fIndexDefs->IndexOf(IndexName());
    current = index >= 0 ? (*fIndexDefs)[index] : nullptr;
  } else if (!IndexFieldNames().empty()) {
    current = fIndexDefs->GetIndexForFields(IndexFieldNames(), false);
  }
  if (current && IndexFieldsExist(*current))
    return copy(current);
  // The option is the outer loop, so a primary index wins over a unique one that stands earlier in
  // the list.
  for (TIndexOptions option : {ixPrimary, ixUnique})
    for (int32_t i = 0; i < fIndexDefs->Count(); ++i) {
      const TIndexDef* def = (*fIndexDefs)[i];
      if (HasFlag(def->Options(), option) && IndexFieldsExist(*def))
        return copy(def);
    }
  return nullptr;
}

std::u16string TqvIndexDataSet::PSGetKeyFields()
{
  // What ProviderKeyFields gives takes precedence. If that is empty and the table exists, the
  // first unique index whose fields the dataset has is used; failing that the result is empty.
  std::u16string fields = ProviderKeyFields(*this);
  if (!fields.empty() || !TableExists())
    return fields;
  fIndexDefs->Update();
  for (int32_t i = 0; i < fIndexDefs->Count(); ++i) {
    const TIndexDef* def = (*fIndexDefs)[i];
    if (HasFlag(def->Options(), ixUnique) && IndexFieldsExist(*def))
      return def->Fields();
  }
  return fields;
}

void TqvIndexDataSet::AssignRangeParams(const TParams& aParams)
{
  // Counts the parameters placed by position. For unnamed, City, unnamed the first gets index
  // field 0, City its own field and the third index field 1. A name that matches no field is
  // placed by position too.
  size_t keyField = 0;
  for (int32_t i = 0; i < aParams.Count(); ++i) {
    const TParam* param = aParams[i];
    TField* field = param->Name().empty() ? nullptr : FindField(param->Name());
    if (!field)
      field = IndexField(keyField++);
    field->SetAsVariant(param->Value());
  }
}

void TqvIndexDataSet::PSSetParams(const TParams& aParams)
{
  if (aParams.Count() > 0) {
    // Opened first, since the key buffers are made when the table opens.
    Open();
    SetRangeStart();
    AssignRangeParams(aParams);
    // Its CheckBrowseMode posts the start key, and ApplyRange posts the end key the same way. Both
    // get the same parameters, so the range holds the records equal to them.
    SetRangeEnd();
    AssignRangeParams(aParams);
    ApplyRange();
  } else if (Active()) {
    CancelRange();
  }
  PSReset();
}

}  // namespace quill
