/*
 * Implements the descriptor tree that defines a table: each table owns its sub-descriptors, and
 * nested tables hang below it through a tables descriptor, which makes the structure recursive.
 * The fields, custom-descriptor and tables descriptors are made in AfterConstruction and emptied
 * in place, while record, BLOB, auto-increment and indices are optional slots that are filled,
 * replaced and removed. Copying, validation, comparison and streaming walk these parts and descend
 * into nested tables through the tables descriptor. The parts depend on one another, so the order
 * of teardown, validation and reading matters.
 */
#include "engine/foundation/schema/qvsdTableDescriptor.h"

#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "platform/Filer.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

using platform::TReader;
using platform::TWriter;

// The nullptr stands in the place of the Create entry: GetFullName is pure virtual here, so no
// object of this class can be made.
QV_IMPLEMENT_ITEM_CLASS(TqvBaseTableDescriptor, TqvLocalizedDictionaryItem, TqvTableDescriptorClass,
                        EqvBaseTableDescriptorException, nullptr)
constinit const TqvNestedTableDescriptorClass TqvNestedTableDescriptor::ClassInfo{
    {QV_ITEM_CLASS_RECORD(TqvNestedTableDescriptor, TqvBaseTableDescriptor, EqvNestedTableDescriptorException),
     nullptr},
    &qvNestedTableDescriptorFactory<TqvNestedTableDescriptor>};
// Takes a plain owner-only factory. The nested table's record above leaves Create null and fills
// CreateNamed instead, because a nested table cannot be made without its name.
QV_IMPLEMENT_ITEM_CLASS(TqvTablesDescriptor, TqvDictionaryItem, TqvTablesDescriptorClass,
                        EqvTablesDescriptorException, &qvTablesDescriptorFactory<TqvTablesDescriptor>)

namespace {

// Both registries start as null by constant initialization, which precedes dynamic initialization,
// so a list stored through GetRegistry by another file's initializer is not overwritten later.
platform::TStringList* gNestedTableDescriptorRegistry = nullptr;
platform::TStringList* gTablesDescriptorRegistry = nullptr;

// The bytes of a bookmark before the key.
constexpr int32_t kBookmarkHeaderSize = 24;

}  // namespace

// Called by the factory template before the object exists, which is why the error is raised
// through the class record and not through an item.
void qvCheckNestedTableName(const TqvDictionaryItemClass& aClass, std::u16string_view aName)
{
  if (qvCheckIdentifier(aName, qvErrInvalidTableName, false, true) != 0)
    qvRaiseItemException(aClass, qvErrInvalidTableName);
}

// ---------------------------------------------------------------------------
// TqvBaseTableDescriptor: life cycle and sub-descriptors

TqvBaseTableDescriptor::TqvBaseTableDescriptor(TOwner* aOwner) : TqvLocalizedDictionaryItem(aOwner) {}

TqvBaseTableDescriptor::~TqvBaseTableDescriptor()
{
  // Dropped before the items that may be registered in it: with the list gone,
  // UnregisterConstraintName returns at once, so an item that unregisters while being freed does
  // no lookup.
  fConstraintNames.reset();
  FreeDescriptors();
  // Must outlive everything FreeDescriptors drops, since the key fields of the indices are
  // registered with it until they are freed.
  fFieldsDescriptor.reset();
}

// The three descriptors made here are dereferenced without a null test in methods such as
// ClearDescriptors, CheckValid and ReadFromStream, so they have to exist before the table is used
// and stay until it is destroyed.
void TqvBaseTableDescriptor::AfterConstruction()
{
  TqvLocalizedDictionaryItem::AfterConstruction();
  fFieldsDescriptor.reset(TqvFieldsDescriptor::ClassInfo.Create(this));
  fCustomDescs.reset(TqvCustomDescsDescriptor::ClassInfo.Create(this));
  fTables.reset(TqvTablesDescriptor::ClassInfo.Create(this));
}

// Resets the slots directly instead of calling the Remove methods: those check for read-only first
// and announce index removal, neither of which fits a noexcept path used by the destructor.
void TqvBaseTableDescriptor::FreeDescriptors() noexcept
{
  // Custom descriptors may follow the indices, the indices' key fields and
  // files are registered with the fields and files descriptors: the
  // followers go first.
  fCustomDescs.reset();
  fTables.reset();
  fIndicesDescriptor.reset();
  fRecordDescriptor.reset();
  fBlobDescriptor.reset();
  fAutoIncDescriptor.reset();
}

// The old descriptor is freed before the new class is even examined, so a class record without a
// Create function ends in the assertion with the slot already empty. The returned pointer stays
// owned by the table and dies with the next Add or Remove.
TqvBaseRecordDescriptor* TqvBaseTableDescriptor::AddRecordDescriptor(const TqvRecordDescriptorClass* aClass)
{
  CheckNotReadOnly();
  fRecordDescriptor.reset();
  const TqvRecordDescriptorClass& cls = aClass ? *aClass : TqvBaseRecordDescriptor::ClassInfo;
  if (!cls.Create)
    platform::AssertionFailure();
  fRecordDescriptor.reset(cls.Create(this, "Record"));
  return fRecordDescriptor.get();
}

void TqvBaseTableDescriptor::RemoveRecordDescriptor()
{
  CheckNotReadOnly();
  fRecordDescriptor.reset();
}

TqvBaseBlobDescriptor* TqvBaseTableDescriptor::AddBlobDescriptor(const TqvBlobDescriptorClass* aClass)
{
  CheckNotReadOnly();
  fBlobDescriptor.reset();
  // The default is the heap class, not the base class as for the record and auto-increment slots.
  const TqvBlobDescriptorClass& cls = aClass ? *aClass : TqvHeapBlobDescriptor::ClassInfo;
  if (!cls.Create)
    platform::AssertionFailure();
  fBlobDescriptor.reset(cls.Create(this, "Blob"));
  return fBlobDescriptor.get();
}

void TqvBaseTableDescriptor::RemoveBlobDescriptor()
{
  CheckNotReadOnly();
  fBlobDescriptor.reset();
}

TqvBaseAutoIncDescriptor* TqvBaseTableDescriptor::AddAutoIncDescriptor(const TqvAutoIncDescriptorClass* aClass)
{
  CheckNotReadOnly();
  fAutoIncDescriptor.reset();
  const TqvAutoIncDescriptorClass& cls = aClass ? *aClass : TqvBaseAutoIncDescriptor::ClassInfo;
  if (!cls.Create)
    platform::AssertionFailure();
  fAutoIncDescriptor.reset(cls.Create(this, "AutoInc"));
  return fAutoIncDescriptor.get();
}

void TqvBaseTableDescriptor::RemoveAutoIncDescriptor()
{
  CheckNotReadOnly();
  fAutoIncDescriptor.reset();
}

TqvMainIndicesDescriptor* TqvBaseTableDescriptor::AddIndicesDescriptor(const TqvMainIndicesDescriptorClass* aClass)
{
  CheckNotReadOnly();
  // Goes through the Remove method, not a plain reset as in the other Add methods, so that the old
  // indices are announced as removed before they disappear.
  RemoveIndicesDescriptor();
  const TqvMainIndicesDescriptorClass& cls = aClass ? *aClass : TqvMainIndicesDescriptor::ClassInfo;
  if (!cls.Create)
    platform::AssertionFailure();
  fIndicesDescriptor.reset(cls.Create(this, "Indices"));
  return fIndicesDescriptor.get();
}

// Does nothing beyond the read-only check when there are no indices, so callers such as
// ClearDescriptors and ReadFromStream need not test first.
void TqvBaseTableDescriptor::RemoveIndicesDescriptor()
{
  CheckNotReadOnly();
  if (!fIndicesDescriptor)
    return;
  // Runs while the slot is still filled, so anyone who reacts to the announcement can still reach
  // the indices descriptor through this table. Resetting first would leave them a null pointer.
  fIndicesDescriptor->Clear(true);
  fIndicesDescriptor.reset();
}

// The read-only check is reached just when a descriptor has to be made; an existing one is
// returned from a read-only table too.
TqvMainIndicesDescriptor* TqvBaseTableDescriptor::EnsureIndicesDescriptor()
{
  return fIndicesDescriptor ? fIndicesDescriptor.get() : AddIndicesDescriptor(nullptr);
}

void TqvBaseTableDescriptor::ClearDescriptors(bool aDestroying)
{
  // Custom descriptors go first because they may follow the indices, and the indices go before the
  // fields because their key fields are registered there. Swapping these steps would leave
  // followers pointing at freed items.
  fCustomDescs->ClearCustomDescriptors();
  RemoveIndicesDescriptor();
  // The fields descriptor is emptied, not replaced, so pointers to the descriptor itself stay
  // valid across a clear, while pointers to its fields do not.
  fFieldsDescriptor->Clear(false);
  RemoveRecordDescriptor();
  RemoveBlobDescriptor();
  if (GetOwnLocaleDescriptor())
    RemoveLocaleDescriptor();
  RemoveAutoIncDescriptor();
  fTables->ClearTables();
}

void TqvBaseTableDescriptor::Clear()
{
  CheckNotReadOnly();
  ClearDescriptors(false);
}

// ---------------------------------------------------------------------------
// Constraint names and lookups

void TqvBaseTableDescriptor::RegisterConstraintName(TqvDictionaryItem* aItem, std::u16string_view aName)
{
  // The list is made with the first name and dropped by UnregisterConstraintName with the last, so
  // a null list means that no names are registered. It has to be sorted for Find to search it and
  // for duplicates to be refused.
  if (!fConstraintNames) {
    fConstraintNames = std::make_unique<platform::TStringList>();
    fConstraintNames->SetSorted(true);
    fConstraintNames->SetDuplicates(platform::TDuplicates::dupError);
  }
  int index = 0;
  // Looked up beforehand, although the list refuses duplicates itself, so that the failure is
  // raised as this item's own error and quotes the name.
  if (fConstraintNames->Find(aName, index))
    RaiseItemError(qvErrNameNotUnique, u"Constraint name already in use: \"%s\"", {aName});
  fConstraintNames->AddObject(aName, aItem);
}

// The name alone selects the entry and aItem is not compared. A name that is not registered is
// ignored.
void TqvBaseTableDescriptor::UnregisterConstraintName(TqvDictionaryItem* aItem, std::u16string_view aName)
{
  if (!fConstraintNames)
    return;
  int index = 0;
  if (fConstraintNames->Find(aName, index))
    fConstraintNames->Delete(index);
  if (fConstraintNames->Count() == 0)
    fConstraintNames.reset();
}

TqvDictionaryItem* TqvBaseTableDescriptor::FindConstraint(std::u16string_view aName) const
{
  int index = 0;
  if (!fConstraintNames || !fConstraintNames->Find(aName, index))
    return nullptr;
  return static_cast<TqvDictionaryItem*>(fConstraintNames->GetObject(index));
}

// The test asks whether the requested class descends from a listed one, so a request for
// TqvHeapRecordDescriptor is answered from the record slot whatever class that slot holds. The
// caller has to check the actual class if it matters.
bool TqvBaseTableDescriptor::FindRelatedDescriptor(const platform::TClass& aClass, TqvDictionaryItem*& aItem,
                                                  TqvDictionaryItem* aRequester)
{
  struct TAnswer {
    const platform::TClass* Class;
    TqvDictionaryItem* Item;
  };
  const TAnswer answers[] = {
      {&TqvTablesDescriptor::ClassInfo, fTables.get()},
      {&TqvCustomDescsDescriptor::ClassInfo, fCustomDescs.get()},
      {&TqvFieldsDescriptor::ClassInfo, fFieldsDescriptor.get()},
      {&TqvMainIndicesDescriptor::ClassInfo, fIndicesDescriptor.get()},
      {&TqvBaseBlobDescriptor::ClassInfo, fBlobDescriptor.get()},
      {&TqvBaseRecordDescriptor::ClassInfo, fRecordDescriptor.get()},
      {&TqvBaseAutoIncDescriptor::ClassInfo, fAutoIncDescriptor.get()},
  };
  for (const TAnswer& answer : answers) {
    if (aClass.InheritsFrom(*answer.Class)) {
      aItem = answer.Item;
      // Returned even when the slot is empty: aItem is then null and the search ends here, without
      // asking the base class. True therefore means "answered", not "found".
      return true;
    }
  }
  return TqvLocalizedDictionaryItem::FindRelatedDescriptor(aClass, aItem, aRequester);
}

int32_t TqvBaseTableDescriptor::IndexOfField(std::u16string_view aName) const
{
  return fFieldsDescriptor->IndexOfField(aName);
}

// Gives -1 for a table without indices, the value IndexOfTable uses for a missing name as well.
int32_t TqvBaseTableDescriptor::IndexOfIndex(std::u16string_view aName) const
{
  return fIndicesDescriptor ? fIndicesDescriptor->IndexOfIndex(aName) : -1;
}

// A key length of 10 gives 24 + 10 = 34. Without an indices descriptor aIndex is not looked at, so
// even -1 yields 24; with one, a bad aIndex raises before the index is touched.
int32_t TqvBaseTableDescriptor::GetBookmarkSize(int32_t aIndex)
{
  if (!fIndicesDescriptor)
    return kBookmarkHeaderSize;
  if (aIndex < 0 || aIndex >= fIndicesDescriptor->GetIndexCount())
    RaiseItemError(qvErrInvalidDescNum, u"Index out of bounds: %d", {aIndex});
  return kBookmarkHeaderSize + fIndicesDescriptor->GetIndex(aIndex)->GetKeyDescriptor()->GetKeyLength();
}

bool TqvBaseTableDescriptor::CanAcceptItem(TqvDictionaryItem* aItem)
{
  // Items without a constraint name skip this test. The item found is not compared with aItem, so
  // an item already registered here under its name is turned down too.
  if (!aItem->GetConstraintName().empty() && FindConstraint(aItem->GetConstraintName()))
    return false;
  if (auto* index = platform::As<TqvIndexDescriptor>(aItem))
    return index->IsValidFor(this);
  if (auto* key = platform::As<TqvBaseKeyDescriptor>(aItem))
    return key->IsValidFor(this);
  if (auto* keyField = platform::As<TqvKeyFieldDescriptor>(aItem))
    return keyField->IsValidFor(this);
  return true;
}

// Consumes the path one segment at a time. From table T, "A:..:B" first moves to A with "..:B"
// left, then back to T with "B" left, then to B. An empty path returns aTable, and a trailing
// colon changes nothing because the remaining text is empty.
TqvBaseTableDescriptor* TqvBaseTableDescriptor::ResolveTablePath(TqvBaseTableDescriptor* aTable,
                                                                 std::u16string_view aPath)
{
  TqvBaseTableDescriptor* table = aTable;
  std::u16string_view rest = aPath;
  while (!rest.empty()) {
    const size_t colon = rest.find(u':');
    // Without a colon, find gives npos and substr takes the whole remainder, so the last segment
    // needs no separate case.
    const std::u16string_view head = rest.substr(0, colon);
    rest = colon == std::u16string_view::npos ? std::u16string_view() : rest.substr(colon + 1);
    if (head == u".")
      continue;
    if (head == u"..") {
      // The search starts above the table itself and passes over the tables descriptor in between,
      // which is an owner but not a table.
      TqvBaseTableDescriptor* parent = table->FindParent<TqvBaseTableDescriptor>();
      if (!parent)
        table->RaiseItemError(qvErrNoSuchTable);
      table = parent;
    } else {
      // An empty segment, as in "A::B", also ends up here and is looked up like a name.
      table = table->fTables->GetTableByName(head);
    }
  }
  return table;
}

// ---------------------------------------------------------------------------
// Structure copy, validation, equality

void TqvBaseTableDescriptor::AssignStructure(TqvBaseTableDescriptor* aSource)
{
  CheckNotReadOnly();
  // Clearing would free a source that lies in this table's own tree.
  for (TOwner* o = aSource; o; o = o->GetOwner())
    platform::Assert(o != this);
  // From here on the old content is gone, so an error raised further down leaves the table partly
  // filled.
  ClearDescriptors(false);

  // The locale is made anew with the source's own class and then filled by Assign, so the two
  // tables share no locale object. Fields below are treated the same way.
  if (TqvLocaleDescriptor* locale = aSource->GetOwnLocaleDescriptor())
    AddLocaleDescriptor(&static_cast<const TqvLocaleDescriptorClass&>(locale->ClassType()))->Assign(locale);

  TqvFieldsDescriptor* sourceFields = aSource->GetFieldsDescriptor();
  for (int32_t i = 0; i < sourceFields->GetFieldCount(); ++i) {
    TqvFieldDescriptor* source = sourceFields->GetField(i);
    // The false passed after the decimals makes the copied field not required, whatever the source
    // field says.
    TqvFieldDescriptor* field = fFieldsDescriptor->AddField(
        source->GetName(), source->GetDescription(), source->GetType(), source->GetUnits(), source->GetDecPl(), false,
        &static_cast<const TqvFieldDescriptorClass&>(source->ClassType()));
    if (TqvLocaleDescriptor* locale = source->GetOwnLocaleDescriptor())
      field->AddLocaleDescriptor(&static_cast<const TqvLocaleDescriptorClass&>(locale->ClassType()))->Assign(locale);
  }

  TqvTablesDescriptor* sourceTables = aSource->GetTablesDescriptor();
  for (int32_t i = 0; i < sourceTables->GetTableCount(); ++i) {
    TqvNestedTableDescriptor* source = sourceTables->GetTable(i);
    // Recursion handles the deeper levels. Each nested table passes through this whole method, so
    // it also gets its own "Variable" record descriptor.
    fTables->AddTable(source->GetName(), &static_cast<const TqvNestedTableDescriptorClass&>(source->ClassType()))
        ->AssignStructure(source);
  }

  // The source's record descriptor is not consulted. The cast holds because AddRecordDescriptor
  // was just asked for exactly this class.
  auto* record = static_cast<TqvHeapRecordDescriptor*>(AddRecordDescriptor(&TqvHeapRecordDescriptor::ClassInfo));
  record->SetRecordEngine(u"Variable");
  record->AddRecordCompressionDescriptor()->SetCompressionEngine(u"Smart");
}

void TqvBaseTableDescriptor::CheckValid()
{
  TqvLocalizedDictionaryItem::CheckValid();
  if (!fFieldsDescriptor)
    RaiseItemError(qvErrInvalidRecStruct, u"FieldsDescriptor requires a minimum of one field");
  if (!fRecordDescriptor)
    RaiseItemError(qvErrInvalidDesc, u"A record descriptor is required");
  // Fields come before BLOB and auto-increment because a field being checked may add those
  // descriptors to this table. Their slots are therefore tested afterwards, so that newly added
  // ones are checked as well.
  fFieldsDescriptor->CheckValid();
  fRecordDescriptor->CheckValid();
  if (fBlobDescriptor)
    fBlobDescriptor->CheckValid();
  if (fIndicesDescriptor)
    fIndicesDescriptor->CheckValid();
  if (fAutoIncDescriptor)
    fAutoIncDescriptor->CheckValid();
  fCustomDescs->CheckValid();
  fTables->CheckValid();
}

bool TqvBaseTableDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  // Must come first: the cast below is unchecked and relies on this comparison having turned away
  // items of another kind.
  if (!TqvLocalizedDictionaryItem::IsEqual(aOther))
    return false;
  auto* other = static_cast<const TqvBaseTableDescriptor*>(aOther);
  // Constraint names are not compared as a list of their own.
  return ItemsEqual(fFieldsDescriptor.get(), other->fFieldsDescriptor.get()) &&
         ItemsEqual(fRecordDescriptor.get(), other->fRecordDescriptor.get()) &&
         ItemsEqual(fBlobDescriptor.get(), other->fBlobDescriptor.get()) &&
         ItemsEqual(fAutoIncDescriptor.get(), other->fAutoIncDescriptor.get()) &&
         ItemsEqual(fIndicesDescriptor.get(), other->fIndicesDescriptor.get()) &&
         ItemsEqual(fCustomDescs.get(), other->fCustomDescs.get()) && ItemsEqual(fTables.get(), other->fTables.get());
}

// ---------------------------------------------------------------------------
// Stream

void TqvBaseTableDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvLocalizedDictionaryItem::WriteToStream(aWriter, aVersion);
  if (aVersion < qvDictDescriptorThreshold)
    RaiseItemError(qvErrIncompatibleVersion);
  // The version of the table body; ReadFromStream accepts 1 and nothing else.
  aWriter.WriteInteger(1);
  aWriter.WriteIdent(u"LocaleDescriptor");
  WriteLocaleToStream(aWriter, aVersion);
  // The order of the slots is part of the format. ReadFromStream expects the same labels in the
  // same sequence, so a slot moved here has to move there too.
  WriteSlot(aWriter, u"RecordDescriptor", fRecordDescriptor.get(), aVersion);
  WriteSlot(aWriter, u"BlobDescriptor", fBlobDescriptor.get(), aVersion);
  WriteSlot(aWriter, u"FieldsDescriptor", fFieldsDescriptor.get(), aVersion);
  WriteSlot(aWriter, u"IndicesDescriptor", fIndicesDescriptor.get(), aVersion);
  WriteSlot(aWriter, u"AutoIncDescriptor", fAutoIncDescriptor.get(), aVersion);
  WriteSlot(aWriter, u"CustomDescsDescriptor", fCustomDescs.get(), aVersion);
  WriteSlot(aWriter, u"TablesDescriptor", fTables.get(), aVersion);
}

void TqvBaseTableDescriptor::ReadFromStream(TReader& aReader)
{
  TqvLocalizedDictionaryItem::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  if (GetOwnLocaleDescriptor())
    RemoveLocaleDescriptor();
  ReadExpectedIdent(aReader, u"LocaleDescriptor");
  ReadLocaleFromStream(aReader);

  std::u16string className;
  // A slot that must be present and name the class of the table's own
  // sub-descriptor, which reads its body.
  auto readOwnSlot = [&](std::u16string_view aLabel, TqvDictionaryItem* aItem) {
    // These descriptors already exist and are read in place, so a stream that omits the slot or
    // names another class cannot be honoured. Letter case in the class name does not matter.
    if (!ReadSlotHeader(aReader, aLabel, className) || !platform::SameText(className, aItem->ClassName()))
      RaiseItemError(qvErrIncompatibleStream);
    aItem->ReadFromStream(aReader);
  };

  // Removed before the slot header is read, so a slot marked absent leaves the table without a
  // record descriptor instead of keeping the old one. BLOB, indices and auto-increment follow the
  // same pattern.
  RemoveRecordDescriptor();
  if (ReadSlotHeader(aReader, u"RecordDescriptor", className))
    AddRecordDescriptor(&FindClassOrRaise(TqvBaseRecordDescriptor::ClassInfo, className, u"RecordDescriptor"))
        ->ReadFromStream(aReader);
  RemoveBlobDescriptor();
  if (ReadSlotHeader(aReader, u"BlobDescriptor", className))
    AddBlobDescriptor(&FindClassOrRaise(TqvBaseBlobDescriptor::ClassInfo, className, u"BlobDescriptor"))
        ->ReadFromStream(aReader);
  readOwnSlot(u"FieldsDescriptor", fFieldsDescriptor.get());
  RemoveIndicesDescriptor();
  if (ReadSlotHeader(aReader, u"IndicesDescriptor", className))
    AddIndicesDescriptor(&FindClassOrRaise(TqvMainIndicesDescriptor::ClassInfo, className, u"IndicesDescriptor"))
        ->ReadFromStream(aReader);
  RemoveAutoIncDescriptor();
  if (ReadSlotHeader(aReader, u"AutoIncDescriptor", className))
    AddAutoIncDescriptor(&FindClassOrRaise(TqvBaseAutoIncDescriptor::ClassInfo, className, u"AutoIncDescriptor"))
        ->ReadFromStream(aReader);
  readOwnSlot(u"CustomDescsDescriptor", fCustomDescs.get());
  readOwnSlot(u"TablesDescriptor", fTables.get());
}

// ---------------------------------------------------------------------------
// TqvNestedTableDescriptor

TqvNestedTableDescriptor::TqvNestedTableDescriptor(TOwner* aOwner, std::u16string_view aName)
    : TqvBaseTableDescriptor(aOwner), fName(aName)
{
}

platform::TStringList** TqvNestedTableDescriptor::GetRegistry()
{
  return &gNestedTableDescriptorRegistry;
}

// Builds the name from the top down by recursion: table "B" inside "A", whose owner's full name is
// "Main", gives "Main:A:B". A table without an owning table returns just its own name.
std::u16string TqvNestedTableDescriptor::GetFullName()
{
  if (auto* table = FindParent<TqvBaseTableDescriptor>())
    return table->GetFullName() + u":" + fName;
  return fName;
}

bool TqvNestedTableDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  return TqvBaseTableDescriptor::IsEqual(aOther) &&
         platform::SameText(fName, static_cast<const TqvNestedTableDescriptor*>(aOther)->fName);
}

// ---------------------------------------------------------------------------
// TqvTablesDescriptor

TqvTablesDescriptor::TqvTablesDescriptor(TOwner* aOwner) : TqvDictionaryItem(aOwner) {}

TqvTablesDescriptor::~TqvTablesDescriptor()
{
  FreeTables();
}

platform::TStringList** TqvTablesDescriptor::GetRegistry()
{
  return &gTablesDescriptorRegistry;
}

// Frees from the back, so tables go in the reverse of the order in which they were added. It makes
// no read-only check, which lets the destructor use it.
void TqvTablesDescriptor::FreeTables() noexcept
{
  while (!fTables.empty())
    fTables.pop_back();
}

TqvNestedTableDescriptor* TqvTablesDescriptor::GetTable(int32_t aIndex) const
{
  if (aIndex < 0 || aIndex >= GetTableCount())
    RaiseItemError(qvErrInvalidDescNum, u"Index out of bounds: %d", {aIndex});
  return fTables[static_cast<size_t>(aIndex)].get();
}

TqvNestedTableDescriptor* TqvTablesDescriptor::AddTable(std::u16string_view aName,
                                                        const TqvNestedTableDescriptorClass* aClass)
{
  CheckNotReadOnly();
  // Checked before the duplicate search, and raised with this descriptor's own exception rather
  // than the nested table class's.
  if (qvCheckIdentifier(aName, qvErrInvalidTableName, false, true) != 0)
    RaiseItemError(qvErrInvalidTableName);
  if (IndexOfTable(aName) >= 0)
    RaiseItemError(qvErrNameNotUnique, u"Duplicated table name: %s", {aName});
  const TqvNestedTableDescriptorClass& cls = aClass ? *aClass : TqvNestedTableDescriptor::ClassInfo;
  if (!cls.CreateNamed)
    platform::AssertionFailure();
  // The smart pointer owns the new table before the vector grows, so a failed allocation in
  // push_back does not leak it. Growth moves the pointers and not the tables, so addresses
  // returned earlier stay valid.
  TqvItemPtr<TqvNestedTableDescriptor> table(cls.CreateNamed(this, aName));
  fTables.push_back(std::move(table));
  return fTables.back().get();
}

void TqvTablesDescriptor::ClearTables()
{
  CheckNotReadOnly();
  FreeTables();
}

// Linear search that ignores letter case, so "Lines" and "LINES" are the same table.
int32_t TqvTablesDescriptor::IndexOfTable(std::u16string_view aName) const
{
  for (size_t i = 0; i < fTables.size(); ++i)
    if (platform::SameText(fTables[i]->GetName(), aName))
      return static_cast<int32_t>(i);
  return -1;
}

TqvNestedTableDescriptor* TqvTablesDescriptor::GetTableByName(std::u16string_view aName) const
{
  const int32_t index = IndexOfTable(aName);
  if (index < 0)
    RaiseItemError(qvErrNoSuchTable);
  return fTables[static_cast<size_t>(index)].get();
}

void TqvTablesDescriptor::GetTableNames(platform::TStringList& aList) const
{
  aList.Clear();
  // The objects are plain pointers to tables still owned by this descriptor, so the list must not
  // be used for them after ClearTables.
  for (auto& table : fTables)
    aList.AddObject(table->GetName(), table.get());
}

void TqvTablesDescriptor::CheckValid()
{
  TqvDictionaryItem::CheckValid();
  for (size_t i = 0; i < fTables.size(); ++i) {
    // AddTable refuses duplicates, but ReadFromStream appends without looking, so repeated names
    // from a stream are caught here. Each table is compared with those before it: the third with
    // the first and second.
    for (size_t j = 0; j < i; ++j)
      if (platform::SameText(fTables[j]->GetName(), fTables[i]->GetName()))
        RaiseItemError(qvErrNameNotUnique, u"Duplicated table descriptor name: %s", {fTables[i]->GetName()});
    fTables[i]->CheckValid();
  }
}

bool TqvTablesDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  if (!TqvDictionaryItem::IsEqual(aOther))
    return false;
  auto* other = static_cast<const TqvTablesDescriptor*>(aOther);
  if (other->fTables.size() != fTables.size())
    return false;
  // Compares position by position, so the same tables in a different order count as unequal.
  for (size_t i = 0; i < fTables.size(); ++i)
    if (!fTables[i]->IsEqual(other->fTables[i].get()))
      return false;
  return true;
}

void TqvTablesDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvDictionaryItem::WriteToStream(aWriter, aVersion);
  if (aVersion < qvDictDescriptorThreshold)
    RaiseItemError(qvErrIncompatibleVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteInteger(GetTableCount());
  for (auto& table : fTables) {
    // Class and name precede the body because the reader needs both to construct the table before
    // it can read the rest.
    aWriter.WriteAsciiString(table->ClassType().Name);
    aWriter.WriteString(table->GetName());
    table->WriteToStream(aWriter, aVersion);
  }
}

void TqvTablesDescriptor::ReadFromStream(TReader& aReader)
{
  TqvDictionaryItem::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  ClearTables();
  const int32_t count = ReadCount(aReader);
  // Leaves before the depth test, so an empty list is accepted at the deepest level.
  if (count == 0)
    return;
  int32_t depth = 0;
  // Counts the tables above this list, starting with the one that owns it: 1 for the top table's
  // list, 2 for a list one level down. With the limit of 64, a list whose owner is the 64th table
  // in the chain may not hold entries.
  for (TOwner* o = GetOwner(); o; o = o->GetOwner())
    if (o->InheritsFrom(TqvBaseTableDescriptor::ClassInfo))
      ++depth;
  if (depth >= qvMaxTableNesting)
    RaiseItemError(qvErrIncompatibleStream);
  for (int32_t i = 0; i < count; ++i) {
    const auto& cls =
        FindClassOrRaise(TqvNestedTableDescriptor::ClassInfo, aReader.ReadString(), u"TableDescriptor");
    const std::u16string name = aReader.ReadString();
    if (!cls.CreateNamed)
      platform::AssertionFailure();
    TqvItemPtr<TqvNestedTableDescriptor> table(cls.CreateNamed(this, name));
    // Stored before its body is read, so the list already owns the table if reading raises; the
    // partly read table then remains in the list.
    fTables.push_back(std::move(table));
    fTables.back()->ReadFromStream(aReader);
  }
}

}  // namespace quill
