/*
 * Manages the root of a table's description and streams it in two layouts: version 3 uses named
 * slots, versions 1 and 2 a fixed sequence of engine names, files, fields and indices. A load
 * clears the dictionary, reads the stream and validates the result; LoadFromStream rehearses this
 * on a trial object first. Changes go through CheckNotReadOnly, which refuses them on a read-only
 * dictionary and otherwise discards what was kept. A read-only dictionary keeps the bytes of a
 * save and replays them for the next one. The end of the code registers the descriptor classes.
 */
#include "engine/foundation/schema/qvsdDataDictionary.h"

#include <algorithm>

#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/foundation/schema/qvsdValidationDescriptors.h"
#include "platform/Filer.h"
#include "platform/SysUtils.h"

namespace quill {

using platform::TReader;
using platform::TWriter;

QV_IMPLEMENT_ITEM_CLASS(TqvDataDictionary, TqvBaseTableDescriptor, TqvTableDescriptorClass,
                        EqvDataDictionaryException, &qvDataDictionaryFactory<TqvDataDictionary>)

namespace {

// Opens and closes the streamed dictionary; ReadFromReader expects it at both ends.
constexpr char16_t kEnvelopeIdent[] = u"QuillDB";
constexpr char kCurrentSignature[] = "QV!2";
constexpr char kOlderSignature[] = "QV!1";

// Kinds of a file in the older layout's file list.
constexpr int32_t kMainFile = 0;
// A file that is neither the first one nor the BLOB file.
constexpr int32_t kPlainFile = 1;
// When read back, this kind makes the entry's position in the list the BLOB descriptor's file
// number.
constexpr int32_t kBlobFile = 2;

// The highest ID of aItem and the items below it.
uint32_t HighestID(const TqvDictionaryItem* aItem)
{
  uint32_t highest = aItem->GetID();
  for (int32_t i = 0; i < aItem->ChildCount(); ++i)
    highest = std::max(highest, HighestID(aItem->Child(i)));
  return highest;
}

// The field types the older layout cannot hold.
bool NeedsCurrentLayout(TqvFieldType aType) noexcept
{
  return aType == qvtGuid || aType == qvtBCD || aType == qvtFmtBCD;
}

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle and properties

TqvDataDictionary::TqvDataDictionary() : TqvBaseTableDescriptor(nullptr) {}

TqvDataDictionary::~TqvDataDictionary()
{
  // Lifted so that a CheckNotReadOnly reached during the teardown cannot raise out of the
  // destructor.
  fReadOnly = false;
  // The table's sub-descriptors go first, while the files descriptor their
  // file numbers are registered with still exists.
  FreeDescriptors();
  fStreamDescriptor.reset();
  fFilesDescriptor.reset();
}

void TqvDataDictionary::AfterConstruction()
{
  TqvBaseTableDescriptor::AfterConstruction();
  // Created before Clear, because the methods of this class use fFilesDescriptor without testing
  // it for null.
  fFilesDescriptor.reset(TqvFilesDescriptor::ClassInfo.Create(this));
  Clear();
}

void TqvDataDictionary::MakeReadOnly()
{
  // ClearDescriptors is the way back: it lifts the read-only state and deactivates the cache
  // again.
  fReadOnly = true;
  ActivateCache();
}

void TqvDataDictionary::CheckNotReadOnly()
{
  // The refusal comes before NoteChanged, so a rejected change leaves the kept stream of a
  // read-only dictionary usable.
  if (fReadOnly)
    RaiseItemError(qvErrDictReadOnly);
  // Every change of the tree asks first: what was kept no longer holds.
  NoteChanged();
}

void TqvDataDictionary::SetBaseName(std::u16string_view aName)
{
  // The base name is neither streamed nor validated: the kept stream stays.
  if (fReadOnly)
    RaiseItemError(qvErrDictReadOnly);
  fBaseName.assign(aName);
}

void TqvDataDictionary::NoteValidated() noexcept
{
  // Only the newest form may be marked: with a lower version or the older signature,
  // ValidateAndUpgrade(true) would still alter the dictionary.
  fKnownValid = fVersion == 3 && fHeaderSignature == kCurrentSignature;
}

const std::vector<uint8_t>* TqvDataDictionary::GetSavedStream(int32_t aStreamVersion) const noexcept
{
  // The kept bytes fit only the stream version they were written for and the ID counter of that
  // moment. The pointer returned leads into fSaved, so it must not be used after the kept bytes
  // are replaced.
  if (fSaved.Valid && fSaved.StreamVersion == aStreamVersion && fSaved.CurrentID == fCurrentID)
    return &fSaved.Bytes;
  return nullptr;
}

void TqvDataDictionary::AdoptSavedStream(int32_t aStreamVersion, int32_t aCurrentID, std::vector<uint8_t> aBytes)
{
  // The ID counter is part of the current layout, so bytes written with another counter cannot
  // stand for this dictionary. Nothing else is compared: the caller must make sure that the bytes
  // describe the present contents.
  if (aCurrentID != fCurrentID) {
    NoteChanged();
    return;
  }
  fSaved.Valid = true;
  fSaved.StreamVersion = aStreamVersion;
  fSaved.CurrentID = aCurrentID;
  fSaved.Bytes = std::move(aBytes);
  fKnownValid = fVersion == 3 && fHeaderSignature == kCurrentSignature;
}

TqvBaseStreamDescriptor* TqvDataDictionary::AddStreamDescriptor(const TqvStreamDescriptorClass* aClass)
{
  CheckNotReadOnly();
  // The old descriptor is freed before the new one exists, so a pointer from an earlier call is
  // dead from here on.
  fStreamDescriptor.reset();
  const TqvStreamDescriptorClass& cls = aClass ? *aClass : TqvBaseStreamDescriptor::ClassInfo;
  // A class without a Create function cannot be instantiated. Asking for one is a programming
  // mistake, not bad data, hence an assertion instead of an item error.
  if (!cls.Create)
    platform::AssertionFailure();
  fStreamDescriptor.reset(cls.Create(this, "Stream"));
  return fStreamDescriptor.get();
}

void TqvDataDictionary::RemoveStreamDescriptor()
{
  CheckNotReadOnly();
  fStreamDescriptor.reset();
}

void TqvDataDictionary::SetHeaderSignature(std::string_view aSignature)
{
  CheckNotReadOnly();
  // The signature is streamed as raw bytes without a length, and ReadFromReader takes exactly
  // four. Any other size would shift everything that follows it.
  if (aSignature.size() != 4)
    RaiseItemError(qvErrInvalidParam);
  fHeaderSignature.assign(aSignature);
}

void TqvDataDictionary::SetEncryptionEngine(std::u16string_view aName)
{
  CheckNotReadOnly();
  fEncryptionEngine.assign(aName);
}

int32_t TqvDataDictionary::BlockSizeFromIndex(uint8_t aIndex)
{
  if (aIndex >= std::size(qvBlockSizes))
    RaiseItemError(qvErrInvalidDesc);
  return qvBlockSizes[aIndex];
}

bool TqvDataDictionary::FindRelatedDescriptor(const platform::TClass& aClass, TqvDictionaryItem*& aItem,
                                             TqvDictionaryItem* aRequester)
{
  // True means that the question is settled here, not that an item was found: aItem is null for a
  // stream descriptor that has been removed. Classes outside these two families go to the base
  // class.
  if (aClass.InheritsFrom(TqvFilesDescriptor::ClassInfo)) {
    aItem = fFilesDescriptor.get();
    return true;
  }
  if (aClass.InheritsFrom(TqvBaseStreamDescriptor::ClassInfo)) {
    aItem = fStreamDescriptor.get();
    return true;
  }
  return TqvBaseTableDescriptor::FindRelatedDescriptor(aClass, aItem, aRequester);
}

// Resets the dictionary. With aDestroying set it stops at a bare shell, which ReadAndValidate then
// fills from a stream. Otherwise it goes on to add the minimum of a new table: a stream and a
// record descriptor, one file and the sequential access index.
void TqvDataDictionary::ClearDescriptors(bool aDestroying)
{
  // Has to come first, since RemoveStreamDescriptor and the Add calls below check for it and would
  // raise on a read-only dictionary.
  fReadOnly = false;
  NoteChanged();
  fBaseName.clear();
  // As in the destructor, the table's parts go before the files they refer to by number are
  // cleared.
  TqvBaseTableDescriptor::ClearDescriptors(aDestroying);
  DeactivateCache();
  fFilesDescriptor->Clear(false);
  fVersion = 3;
  RemoveStreamDescriptor();
  fHeaderSignature = kCurrentSignature;
  fEncryptionEngine.clear();
  if (aDestroying)
    return;
  AddStreamDescriptor();
  AddRecordDescriptor();
  // The first file has an empty extension, the same form ReadOlderLayout gives to a main file.
  fFilesDescriptor->AddFile(u"", 0, u"Data/DataDict File");
  AddIndicesDescriptor()->AddIndex(u"Sequential Access Index", 0, idUnique, u"Sequential Access Index",
                                   &TqvRefKeyDescriptor::ClassInfo);
}

// ---------------------------------------------------------------------------
// Validation, equality, copies

void TqvDataDictionary::ValidateAndUpgrade(bool aUpgrade)
{
  // The steps build on each other, so version 1 passes through 2 and reaches 3 in a single call.
  // Each step asks CheckNotReadOnly only when it has something to change; a read-only dictionary
  // that is already current therefore passes even with aUpgrade set.
  if (aUpgrade) {
    if (fVersion == 1) {
      CheckNotReadOnly();
      fVersion = 2;
      // Version 2 stores an aligned data length beside the plain one, which version 1 does not
      // have, so it is worked out when leaving version 1.
      GetFieldsDescriptor()->AlignRecordLength();
    }
    if (fVersion == 2) {
      CheckNotReadOnly();
      fVersion = 3;
    }
    if (fHeaderSignature == kOlderSignature) {
      CheckNotReadOnly();
      fHeaderSignature = kCurrentSignature;
    }
  }
  if (!fStreamDescriptor)
    RaiseItemError(qvErrInvalidDesc, u"A stream descriptor is required");
  fStreamDescriptor->CheckValid();
  fFilesDescriptor->CheckValid();
  TqvBaseTableDescriptor::CheckValid();
}

bool TqvDataDictionary::IsEqual(const TqvDictionaryItem* aOther) const
{
  if (!TqvBaseTableDescriptor::IsEqual(aOther))
    return false;
  // The cast relies on the base comparison having turned away an item of another class. The base
  // name, version and header signature are not compared here, so dictionaries that differ only in
  // the layout they came from can still be equal.
  auto* other = static_cast<const TqvDataDictionary*>(aOther);
  return platform::SameText(fEncryptionEngine, other->fEncryptionEngine) &&
         ItemsEqual(fStreamDescriptor.get(), other->fStreamDescriptor.get()) &&
         ItemsEqual(fFilesDescriptor.get(), other->fFilesDescriptor.get());
}

void TqvDataDictionary::Assign(platform::TPersistent* aSource)
{
  auto* source = platform::As<TqvDataDictionary>(aSource);
  if (!source) {
    TqvBaseTableDescriptor::Assign(aSource);
    return;
  }
  // A heap stream: the reserved-address stream would map and unmap half a
  // megabyte for every copy (result tables copy dictionaries per query).
  platform::TMemoryStream stream;
  source->SaveToStream(&stream, qvDictStreamVersion);
  stream.SetPosition(0);
  // The base name is not in the stream and travels separately. It is copied first because loading
  // clears fBaseName before assigning the new one: if a dictionary were assigned to itself, a view
  // of its own name would be lost.
  LoadFromStream(&stream, std::u16string(source->fBaseName));
}

void TqvDataDictionary::AssignToNew(TqvDataDictionary* aSource)
{
  platform::TMemoryStream stream;
  aSource->SaveToStream(&stream, qvDictStreamVersion);
  stream.SetPosition(0);
  // Skips the trial read that Assign gets through LoadFromStream, so a failure resets this
  // dictionary to its defaults. Use it only on a target whose contents may be lost.
  LoadIntoNew(&stream, std::u16string(aSource->fBaseName));
}

void TqvDataDictionary::AssignStructure(TqvBaseTableDescriptor* aSource)
{
  TqvBaseTableDescriptor::AssignStructure(aSource);
  // The result has no indices descriptor at all, so code that works on it must allow for a null
  // one, as WriteOlderLayout does.
  RemoveIndicesDescriptor();
}

// ---------------------------------------------------------------------------
// Writing

void TqvDataDictionary::SaveToStream(platform::TStream* aStream, int32_t aStreamVersion)
{
  // There are three ways out: matching kept bytes are copied as they are, a changeable dictionary
  // is written straight to aStream, and a read-only one is written to memory, kept and then
  // copied.
  if (const std::vector<uint8_t>* saved = GetSavedStream(aStreamVersion)) {
    if (!saved->empty())
      aStream->WriteBuffer(saved->data(), static_cast<int32_t>(saved->size()));
    return;
  }
  if (!fReadOnly) {
    TqvWriter writer(aStream);
    WriteToWriter(writer, aStreamVersion);
    writer.FlushBuffer();
    return;
  }
  // Collected in memory so that fSaved is filled only after the whole write has succeeded; if it
  // raises, aStream has received nothing.
  platform::TMemoryStream bytes;
  {
    TqvWriter writer(&bytes);
    WriteToWriter(writer, aStreamVersion);
    writer.FlushBuffer();
  }
  fSaved.Valid = true;
  fSaved.StreamVersion = aStreamVersion;
  fSaved.CurrentID = fCurrentID;
  fSaved.Bytes.assign(bytes.Memory(), bytes.Memory() + bytes.Size());
  if (!fSaved.Bytes.empty())
    aStream->WriteBuffer(fSaved.Bytes.data(), static_cast<int32_t>(fSaved.Bytes.size()));
}

void TqvDataDictionary::WriteToWriter(TWriter& aWriter, int32_t aStreamVersion)
{
  // Only the written layout is lowered, fVersion stays as it is. For a stream version below the
  // threshold a version 3 dictionary is written as 2, while a version 1 dictionary remains 1.
  int32_t layoutVersion = fVersion;
  if (aStreamVersion < qvDictDescriptorThreshold && layoutVersion > 2)
    layoutVersion = 2;
  aWriter.WriteIdent(kEnvelopeIdent);
  aWriter.WriteInteger(layoutVersion);
  aWriter.Write(fHeaderSignature.data(), static_cast<int32_t>(fHeaderSignature.size()));
  aWriter.WriteString(fEncryptionEngine);
  if (layoutVersion == 3)
    WriteCurrentLayout(aWriter, aStreamVersion);
  else
    WriteOlderLayout(aWriter, aStreamVersion, layoutVersion);
  aWriter.WriteIdent(kEnvelopeIdent);
}

void TqvDataDictionary::WriteCurrentLayout(TWriter& aWriter, int32_t aStreamVersion)
{
  WriteSlot(aWriter, u"StreamDescriptor", fStreamDescriptor.get(), aStreamVersion);
  WriteSlot(aWriter, u"FilesDescriptor", fFilesDescriptor.get(), aStreamVersion);
  TqvBaseTableDescriptor::WriteToStream(aWriter, aStreamVersion);
  aWriter.WriteIdent(u"CurrentID");
  aWriter.WriteInteger(fCurrentID);
}

void TqvDataDictionary::WriteOlderLayout(TWriter& aWriter, int32_t aStreamVersion, int32_t aLayoutVersion)
{
  TqvFieldsDescriptor* fields = GetFieldsDescriptor();
  TqvMainIndicesDescriptor* indices = GetIndicesDescriptor();
  TqvBaseAutoIncDescriptor* autoInc = GetAutoIncDescriptor();
  TqvBaseBlobDescriptor* blob = GetBlobDescriptor();

  // ReadOlderLayout takes the three engine names in this same order. A missing descriptor is
  // written as the default engine name, since the layout has no mark for its absence here.
  aWriter.WriteString(fStreamDescriptor ? fStreamDescriptor->GetEngineName() : qvDefaultEngineName);
  aWriter.WriteString(autoInc ? autoInc->GetEngineName() : qvDefaultEngineName);
  aWriter.WriteString(indices ? indices->GetIndicesEngine() : qvDefaultEngineName);

  // What the older layout has no place for is refused, not dropped.
  if (GetOwnLocaleDescriptor())
    RaiseItemError(qvErrIncompatibleStream, u"Higher dictionary version required");
  if (GetTablesDescriptor()->GetTableCount() > 0)
    qvRaiseItemException(GetTablesDescriptor()->ItemClass(), qvErrIncompatibleVersion);
  if (fields->GetValidations())
    qvRaiseItemException(fields->GetValidations()->ItemClass(), qvErrIncompatibleVersion);

  WriteSlot(aWriter, u"RecordDescriptor", GetRecordDescriptor(), aStreamVersion);
  WriteSlot(aWriter, u"BlobDescriptor", blob, aStreamVersion);

  aWriter.WriteIdent(u"FileDescriptor");
  aWriter.WriteInteger(fFilesDescriptor->GetFileCount());
  for (int32_t i = 0; i < fFilesDescriptor->GetFileCount(); ++i) {
    TqvFileDescriptor* file = fFilesDescriptor->GetFile(i);
    // Class name, extension and kind come before the file's own data because the reader must
    // create the right object before that object can read itself.
    aWriter.WriteAsciiString(file->ClassType().Name);
    aWriter.WriteString(file->GetExtension());
    // Position 0 is tested first, so a BLOB descriptor with file number 0 marks no file, and no
    // entry sets its number on reading.
    const int32_t kind = i == 0 ? kMainFile : blob && blob->GetFileNumber() == i ? kBlobFile : kPlainFile;
    aWriter.WriteInteger(kind);
    file->WriteToStream(aWriter, aStreamVersion);
  }

  aWriter.WriteIdent(u"FieldDescriptor");
  for (int32_t i = 0; i < fields->GetFieldCount(); ++i)
    if (NeedsCurrentLayout(fields->GetField(i)->GetType()))
      RaiseItemError(qvErrIncompatibleStream, u"Higher dictionary version required");
  fields->WriteEntries(aWriter, aStreamVersion);

  aWriter.WriteIdent(u"IndexDescriptor");
  if (indices) {
    indices->WriteEntries(aWriter, aStreamVersion);
    aWriter.WriteInteger(indices->GetDefaultIndex());
  } else {
    // Takes the place of WriteEntries when there are no indices: a count of 0, then -1 as the
    // default index. On reading, the count below 1 makes ReadOlderLayout remove its indices
    // descriptor again.
    aWriter.WriteInteger(0);
    aWriter.WriteInteger(-1);
  }

  aWriter.WriteInteger(fields->GetDataLength());
  if (aLayoutVersion == 2)
    aWriter.WriteInteger(fields->GetAlignedDataLength());

  aWriter.WriteIdent(u"CustomDescriptor");
  GetCustomDescsDescriptor()->WriteEntries(aWriter, aStreamVersion);
}

// ---------------------------------------------------------------------------
// Reading

int32_t TqvDataDictionary::LoadFromStream(platform::TStream* aStream, std::u16string_view aBaseName)
{
  const auto& cls = static_cast<const TqvTableDescriptorClass&>(ClassType());
  // A class that cannot create objects gets no trial; a damaged stream then resets this dictionary
  // through LoadIntoNew.
  if (cls.Create) {
    // A trial read into a new dictionary of this class: only a stream that
    // reads and validates there replaces this dictionary's contents, so a
    // damaged stream changes nothing here.
    const int64_t start = aStream->Position();
    {
      TqvItemPtr<TqvBaseTableDescriptor> trial(cls.Create(nullptr));
      static_cast<TqvDataDictionary*>(trial.get())->ReadAndValidate(aStream, aBaseName);
    }
    // The real read must start where the trial did, which need not be 0 when the dictionary lies
    // inside a longer stream. The stream therefore has to allow seeking.
    aStream->SetPosition(start);
  }
  LoadIntoNew(aStream, aBaseName);
  return 0;
}

void TqvDataDictionary::LoadIntoNew(platform::TStream* aStream, std::u16string_view aBaseName)
{
  try {
    ReadAndValidate(aStream, aBaseName);
  } catch (...) {
    // A read that stops halfway leaves a partly filled tree. It is replaced by the defaults of an
    // empty table, not by the earlier contents, and the error goes on to the caller.
    ClearDescriptors(false);
    throw;
  }
}

void TqvDataDictionary::ReadAndValidate(platform::TStream* aStream, std::u16string_view aBaseName)
{
  // The shell without default parts is wanted here, as the stream brings its own. This also lifts
  // the read-only state, on which ReadFromReader would otherwise raise.
  ClearDescriptors(true);
  // The dictionary's own item part is the stream's as well, so that a read
  // depends on the stream alone.
  SetConstraintName(u"");
  if (HasCustomStrings())
    GetCustomStrings().Clear();
  fBaseName.assign(aBaseName);
  {
    TqvReader reader(aStream);
    ReadFromReader(reader);
    reader.FlushBuffer();
  }
  // Reading never upgrades: a version 1 or 2 dictionary keeps its version and is written back in
  // the older layout until someone asks for the upgrade.
  ValidateAndUpgrade(false);
}

void TqvDataDictionary::ReadFromReader(TReader& aReader)
{
  CheckNotReadOnly();
  ReadExpectedIdent(aReader, kEnvelopeIdent);
  fVersion = ReadVersion(aReader, 1, 3);
  // The four bytes are kept as read and not compared here; ValidateAndUpgrade replaces the older
  // signature when told to upgrade.
  char signature[4];
  aReader.Read(signature, sizeof signature);
  fHeaderSignature.assign(signature, sizeof signature);
  fEncryptionEngine = aReader.ReadString();
  // With no descriptor left over, a version 3 stream whose slot is empty fails the validation
  // instead of passing with a default one.
  RemoveStreamDescriptor();
  if (fVersion == 3)
    ReadCurrentLayout(aReader);
  else
    ReadOlderLayout(aReader);
  ReadExpectedIdent(aReader, kEnvelopeIdent);
  // Keeps the ID counter from falling below an ID in use: a stored counter of 5 with an item of ID
  // 9 becomes 9. The older layout reads no counter, so there this step alone derives it from the
  // items.
  const uint32_t highest = HighestID(this);
  if (highest > static_cast<uint32_t>(fCurrentID))
    fCurrentID = static_cast<int32_t>(highest);
}

void TqvDataDictionary::ReadCurrentLayout(TReader& aReader)
{
  std::u16string className;
  if (ReadSlotHeader(aReader, u"StreamDescriptor", className))
    AddStreamDescriptor(&FindClassOrRaise(TqvBaseStreamDescriptor::ClassInfo, className, u"StreamDescriptor"))
        ->ReadFromStream(aReader);
  // This descriptor is not created from the stream but read in place, so its slot must be present
  // and must name the class that fFilesDescriptor already has.
  if (!ReadSlotHeader(aReader, u"FilesDescriptor", className) ||
      !platform::SameText(className, fFilesDescriptor->ClassName()))
    RaiseItemError(qvErrIncompatibleStream);
  fFilesDescriptor->ReadFromStream(aReader);
  TqvBaseTableDescriptor::ReadFromStream(aReader);
  ReadExpectedIdent(aReader, u"CurrentID");
  fCurrentID = aReader.ReadInteger();
}

void TqvDataDictionary::ReadOlderLayout(TReader& aReader)
{
  AddStreamDescriptor()->SetStreamEngine(aReader.ReadString());
  AddAutoIncDescriptor()->SetAutoIncEngine(aReader.ReadString());
  // Needed at once because the engine name precedes the index entries; it is removed further down
  // if no index follows.
  TqvMainIndicesDescriptor* indices = AddIndicesDescriptor();
  indices->SetIndicesEngine(aReader.ReadString());

  std::u16string className;
  RemoveRecordDescriptor();
  if (ReadSlotHeader(aReader, u"RecordDescriptor", className))
    AddRecordDescriptor(&FindClassOrRaise(TqvBaseRecordDescriptor::ClassInfo, className, u"RecordDescriptor"))
        ->ReadFromStream(aReader);
  else
    AddRecordDescriptor();
  RemoveBlobDescriptor();
  // Held on to because the file list below may still set its file number.
  TqvBaseBlobDescriptor* blob;
  if (ReadSlotHeader(aReader, u"BlobDescriptor", className)) {
    blob = AddBlobDescriptor(&FindClassOrRaise(TqvBaseBlobDescriptor::ClassInfo, className, u"BlobDescriptor"));
    blob->ReadFromStream(aReader);
  } else {
    blob = AddBlobDescriptor();
  }

  ReadExpectedIdent(aReader, u"FileDescriptor");
  // The list must start empty so that the loop counter equals the number of the file being
  // appended, which the BLOB descriptor refers to.
  fFilesDescriptor->Clear(false);
  const int32_t fileCount = ReadCount(aReader);
  for (int32_t i = 0; i < fileCount; ++i) {
    const auto& cls = FindClassOrRaise(TqvFileDescriptor::ClassInfo, aReader.ReadString(), u"FileDescriptor");
    std::u16string extension = aReader.ReadString();
    // Only the low byte counts as the kind, so a stored 0x102 is read as 2.
    const int32_t kind = aReader.ReadInteger() & 0xFF;
    if (kind == kMainFile) {
      // A main file anywhere but in first place means that the stream is not in this layout's
      // form.
      if (i != 0)
        RaiseItemError(qvErrIncompatibleStream);
      extension.clear();
    }
    TqvFileDescriptor* file = fFilesDescriptor->AppendFile(cls, extension);
    if (kind == kBlobFile) {
      // A number other than 0 was set by the descriptor's own data or by an earlier entry. An
      // entry may confirm it but not contradict it: with 2 already set, a BLOB file at position 2
      // passes and one at position 3 raises.
      if (blob->GetFileNumber() != 0 && blob->GetFileNumber() != i)
        RaiseItemError(qvErrInvalidDesc, u"A BLOB file has already been defined");
      blob->SetFileNumber(i);
    }
    file->ReadFromStream(aReader);
  }

  TqvFieldsDescriptor* fields = GetFieldsDescriptor();
  ReadExpectedIdent(aReader, u"FieldDescriptor");
  fields->ReadEntries(aReader);
  // No engine writes these types in the older layout.
  for (int32_t i = 0; i < fields->GetFieldCount(); ++i)
    if (NeedsCurrentLayout(fields->GetField(i)->GetType()))
      RaiseItemError(qvErrIncompatibleStream);

  ReadExpectedIdent(aReader, u"IndexDescriptor");
  indices->ReadEntries(aReader);
  // The default index follows the entries and has to be read even when there are none, or the
  // lengths after it would be read from the wrong place.
  indices->SetDefaultIndex(aReader.ReadInteger());
  if (indices->GetIndexCount() < 1)
    RemoveIndicesDescriptor();

  const int32_t dataLength = aReader.ReadInteger();
  // Version 1 holds a single length, which then serves as both: a stored 50 gives 50 and 50. The
  // test must match the one in WriteOlderLayout, or every later value would shift.
  const int32_t alignedDataLength = fVersion == 2 ? aReader.ReadInteger() : dataLength;
  fields->SetStoredLengths(dataLength, alignedDataLength);

  ReadExpectedIdent(aReader, u"CustomDescriptor");
  GetCustomDescsDescriptor()->ReadEntries(aReader);
}

// ---------------------------------------------------------------------------
// Registration

namespace {

struct TRegistration {
  const TqvRegisterableDescriptorClass* Class;
  // An additional name for the class, or null when the entry just registers the class itself.
  const char16_t* Alias;
};

// The classes in their start-up order; the last entry registers the field
// rule list once more under the class name older streams carry.
const TRegistration kRegistrations[] = {
    {&TqvFileDescriptor::ClassInfo, nullptr},
    {&TqvFilesDescriptor::ClassInfo, nullptr},
    {&TqvLocaleDescriptor::ClassInfo, nullptr},
    {&TqvConstDefaultValueDescriptor::ClassInfo, nullptr},
    {&TqvCurrentDateTimeDefaultValueDescriptor::ClassInfo, nullptr},
    {&TqvCurrentUserDefaultValueDescriptor::ClassInfo, nullptr},
    {&TqvAutoGuidDefaultValueDescriptor::ClassInfo, nullptr},
    {&TqvEmptyDefaultValueDescriptor::ClassInfo, nullptr},
    {&TqvFieldDescriptor::ClassInfo, nullptr},
    {&TqvRefKeyDescriptor::ClassInfo, nullptr},
    {&TqvCompKeyDescriptor::ClassInfo, nullptr},
    {&TqvNoNullCompKeyDescriptor::ClassInfo, nullptr},
    {&TqvKeyFieldDescriptor::ClassInfo, nullptr},
    {&TqvTextKeyFieldDescriptor::ClassInfo, nullptr},
    {&TqvExtTextKeyFieldDescriptor::ClassInfo, nullptr},
    {&TqvIndexDescriptor::ClassInfo, nullptr},
    {&TqvFieldsDescriptor::ClassInfo, nullptr},
    {&TqvBaseIndicesDescriptor::ClassInfo, nullptr},
    {&TqvMainIndicesDescriptor::ClassInfo, nullptr},
    {&TqvBaseBlockHeapDescriptor::ClassInfo, nullptr},
    {&TqvBaseHeapDescriptor::ClassInfo, nullptr},
    {&TqvBaseRecordDescriptor::ClassInfo, nullptr},
    {&TqvHeapRecordDescriptor::ClassInfo, nullptr},
    {&TqvBaseBlobDescriptor::ClassInfo, nullptr},
    {&TqvHeapBlobDescriptor::ClassInfo, nullptr},
    {&TqvBaseCustomDescriptor::ClassInfo, nullptr},
    {&TqvBaseAutoIncDescriptor::ClassInfo, nullptr},
    {&TqvAdvAutoIncDescriptor::ClassInfo, nullptr},
    {&TqvBaseStreamDescriptor::ClassInfo, nullptr},
    {&TqvCustomDescsDescriptor::ClassInfo, nullptr},
    {&TqvTablesDescriptor::ClassInfo, nullptr},
    {&TqvNestedTableDescriptor::ClassInfo, nullptr},
    {&TqvMinMaxValidationDescriptor::ClassInfo, nullptr},
    {&TqvNoChangeValidationDescriptor::ClassInfo, nullptr},
    {&TqvFieldValidationsDescriptor::ClassInfo, nullptr},
    {&TqvBaseRecordCompressionDescriptor::ClassInfo, nullptr},
    {&TqvSqlCheckValidationDescriptor::ClassInfo, nullptr},
    {&TqvFieldsValidationsDescriptor::ClassInfo, nullptr},
    {&TqvFieldValidationsDescriptor::ClassInfo, u"TqvValidationsDescriptor"},
};

}  // namespace

// Has to run before a dictionary is read, since the reader looks up descriptor classes by the
// names found in the stream.
void qvsdDataDictionaryInitialize()
{
  for (const TRegistration& entry : kRegistrations)
    TqvBaseRegisterableDescriptor::Register(*entry.Class, entry.Alias ? entry.Alias : u"");
}

// Goes through the table backwards, the reverse of the registration. TqvFieldValidationsDescriptor
// stands in it twice, so Unregister is called a second time for a class whose names are already
// gone and has to accept that.
void qvsdDataDictionaryFinalize()
{
  // Unregister removes every name of a class, aliases included.
  for (auto it = std::rbegin(kRegistrations); it != std::rend(kRegistrations); ++it)
    TqvBaseRegisterableDescriptor::Unregister(*it->Class);
}

}  // namespace quill
