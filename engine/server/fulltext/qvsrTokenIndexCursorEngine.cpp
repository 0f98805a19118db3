/*
 * Keeps a table's token indexes in step when a record is added, changed or deleted. A hub passes
 * Update on to its token indexes; a processing engine reads the old and the new record's tokens
 * from its two sources into sorted lists without duplicates, compares them and calls ProcessToken
 * for what must be removed or added. ProcessToken then writes either bit arrays of record
 * locations or plain keys in one of the table's own indexes. Key buffers and index paths belong to
 * the engine and are reused for each token, so an engine can handle only one update at a time.
 */
#include "engine/server/fulltext/qvsrTokenIndexCursorEngine.h"

#include <algorithm>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/server/fulltext/qvsdDataDictionaryFulltext.h"
#include "engine/server/fulltext/qvsdKeyEngineToken.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/foundation/schema/qvsdFilterEngineBase.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

// Classes registered with nullptr in place of a Create function serve only as bases; the other
// engine classes can be made through the registry.
QV_IMPLEMENT_CLASS(TqvUniqueTokenContainer, TqvObject)
QV_IMPLEMENT_ENGINE_CLASS(TqvBaseTokenIndexCursorEngine, TqvBaseRegisterableEngine, TqvFulltextItemCursorEngineClass,
                          nullptr)
QV_IMPLEMENT_ENGINE_CLASS(TqvTokenIndexHubCursorEngine, TqvBaseTokenIndexCursorEngine,
                          TqvFulltextItemCursorEngineClass, &TqvTokenIndexHubCursorEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvBaseProcessingTokenIndexCursorEngine, TqvBaseTokenIndexCursorEngine,
                          TqvFulltextItemCursorEngineClass, nullptr)
QV_IMPLEMENT_ENGINE_CLASS(TqvBitArrayTokenIndexCursorEngine, TqvBaseProcessingTokenIndexCursorEngine,
                          TqvFulltextItemCursorEngineClass, &TqvBitArrayTokenIndexCursorEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvMainIndexTokenIndexCursorEngine, TqvBaseProcessingTokenIndexCursorEngine,
                          TqvFulltextItemCursorEngineClass, &TqvMainIndexTokenIndexCursorEngine::Create)

namespace {

// GetRegistry gives out the address of this pointer, not its value, so the list itself can be put
// in place or replaced through it.
platform::TStringList* gTokenIndexCursorEngines = nullptr;

// The field whose value locates a record: the first key field of the
// full-text index's location index (-1 when there is none).
int32_t LocationFieldOf(TqvFulltextIndexCursorEngine* aParent)
{
  TqvIndexDescriptor* index = aParent->GetTableEngine()->GetDescriptor()->GetLocationIndex();
  auto* key = index ? platform::As<TqvCompKeyDescriptor>(index->GetKeyDescriptor()) : nullptr;
  // -1 has different effects in the two users: the bit-array engine then skips the record
  // altogether, while the main index engine goes on with location 0.
  if (!key || key->GetKeyFieldCount() == 0)
    return -1;
  return key->GetKeyField(0)->GetFieldNumber();
}

TqvFieldsDescriptor* FieldsOf(TqvFulltextIndexCursorEngine* aParent)
{
  return aParent->GetTableEngine()->GetDescriptor()->FindRelated<TqvFieldsDescriptor>();
}

// False for a NULL value.
bool ReadLocation(TqvFieldsDescriptor* aFields, int32_t aField, const uint8_t* aRecord, uint32_t& aLocation)
{
  // On NULL aLocation is left as it was. The main index engine relies on this: it presets 0,
  // ignores the result and so treats NULL as location 0.
  if (aFields->IsRecordFieldNull(aField, aRecord))
    return false;
  // The four bytes are taken as unsigned whatever the field's declared type, so the location field
  // must be at least 32 bits wide.
  aLocation = qvLoadUInt32(aFields->GetRecordFieldPtr(aField, aRecord));
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvUniqueTokenContainer

TqvUniqueTokenContainer::TqvUniqueTokenContainer(TqvWideStringComparerPtr aComparer,
                                                 TqvWideStringTransformerPtr aTransformer)
    : fComparer(std::move(aComparer)), fTransformer(std::move(aTransformer))
{
}

TqvUniqueTokenContainer::~TqvUniqueTokenContainer() = default;

// The lists must be ordered by the same comparer that Merge uses, because Merge walks two of them
// in parallel. Ignoring duplicates means a word that occurs ten times in a record leads to one
// ProcessToken call, not ten.
std::unique_ptr<TqvWideStringList> TqvUniqueTokenContainer::NewList() const
{
  auto list = std::make_unique<TqvWideStringList>(fComparer, fTransformer);
  list->SetSorted(true);
  list->SetDuplicates(qvdupIgnore);
  return list;
}

// Reads the source to its end. With both flags set, tokens go only into the field lists at first
// and the combined list is built from those afterwards; with neither flag set the tokens are read
// and dropped.
void TqvUniqueTokenContainer::Fill(TqvBaseTokenSourceCursorEngine* aSource, bool aPerRecord, bool aPerField)
{
  if (aPerRecord && !fCombined)
    fCombined = NewList();
  // Token indexes under one hub are handed the same sources, so an earlier one may have left this
  // source at its end.
  aSource->Reset();
  while (TqvTokenPtr token = aSource->NextToken()) {
    if (aPerField) {
      const size_t field = token->GetField();
      // The vector is indexed by field number and grows on demand. If the first token comes from
      // field 2, it gets three slots, and 0 and 1 stay null until a token of theirs arrives; users
      // of the field lists must therefore accept null.
      if (fPerField.size() <= field)
        fPerField.resize(field + 1);
      if (!fPerField[field])
        fPerField[field] = NewList();
      fPerField[field]->Add(token->Text());
    } else if (aPerRecord) {
      fCombined->Add(token->Text());
    }
  }
  // A token found in several fields stands in each of their lists but only once in the combined
  // one, since that list drops duplicates too.
  if (aPerRecord && aPerField)
    for (auto& list : fPerField)
      if (list)
        for (int32_t i = 0; i < list->GetCount(); ++i)
          fCombined->Add(list->GetRef(i));
}

// ---------------------------------------------------------------------------
// TqvBaseTokenIndexCursorEngine

TqvBaseTokenIndexCursorEngine::TqvBaseTokenIndexCursorEngine(TqvFulltextIndexCursorEngine* aParent,
                                                             TqvBaseTokenIndexTableEngine* aTableEngine,
                                                             TqvBaseTokenSourceCursorEngine* aOldSource,
                                                             TqvBaseTokenSourceCursorEngine* aNewSource)
    : fParent(aParent), fTableEngine(aTableEngine), fOldSource(aOldSource), fNewSource(aNewSource)
{
  // Filters of the token index itself are put behind the given sources, one chain for the old and
  // one for the new record, as each chain reads from its own source. The source members are then
  // redirected, so derived classes and hub children see filtered tokens without knowing of the
  // filters.
  if (TqvTokenFilterHubTableEngine* filters = aTableEngine->GetTokenFilterHub()) {
    fOldFilters = TqvBaseTokenFilterCursorEngine::CreateHub(aParent, aOldSource, filters);
    fNewFilters = TqvBaseTokenFilterCursorEngine::CreateHub(aParent, aNewSource, filters);
    fOldSource = fOldFilters.get();
    fNewSource = fNewFilters.get();
  }
}

TqvBaseTokenIndexCursorEngine::~TqvBaseTokenIndexCursorEngine()
{
  // The filter hubs were built on the sources passed in and are released in the reverse order of
  // their creation.
  fNewFilters.reset();
  fOldFilters.reset();
}

platform::TStringList** TqvBaseTokenIndexCursorEngine::GetRegistry()
{
  return &gTokenIndexCursorEngines;
}

std::unique_ptr<TqvBaseTokenIndexCursorEngine> TqvBaseTokenIndexCursorEngine::CreateForTableEngine(
    TqvBaseRegisterableEngine* aHub, TqvFulltextIndexCursorEngine* aParent, TqvBaseTokenIndexTableEngine* aTableEngine,
    TqvBaseTokenSourceCursorEngine* aOldSource, TqvBaseTokenSourceCursorEngine* aNewSource)
{
  // The cursor class is found by name from the table engine's class:
  // TqvBitArrayTokenIndexTableEngine leads to TqvBitArrayTokenIndexCursorEngine. A new kind of
  // token index therefore needs both classes, named alike.
  const auto& cls = qvFulltextEngineClass<EqvBaseTokenIndexCursorEngineException>(
      ClassInfo, u"TokenIndex", aTableEngine->ClassType().ClassName(), u"TableEngine", u"CursorEngine");
  std::unique_ptr<TqvBaseTokenIndexCursorEngine> engine(
      static_cast<TqvBaseTokenIndexCursorEngine*>(cls.Create(aParent, aTableEngine, aOldSource, aNewSource)));
  // The hub is set only after construction, so constructors of derived engines must not rely on
  // it.
  engine->fOwningHub = aHub;
  return engine;
}

// An engine class that does not override this makes the hub stop and return the error to its
// caller.
TqvErrorCode TqvBaseTokenIndexCursorEngine::Update(TqvBaseTransaction*, const uint8_t*, TqvRefNr, const uint8_t*,
                                                   TqvRefNr)
{
  return qvErrNotSupported;
}

TqvTokenIndexHubCursorEngine::TqvTokenIndexHubCursorEngine(TqvFulltextIndexCursorEngine* aParent,
                                                           TqvTokenIndexHubTableEngine* aTableEngine,
                                                           TqvBaseTokenSourceCursorEngine* aOldSource,
                                                           TqvBaseTokenSourceCursorEngine* aNewSource)
    : TqvBaseTokenIndexCursorEngine(aParent, aTableEngine, aOldSource, aNewSource), fHubTableEngine(aTableEngine)
{
  // The base constructor has already put the hub's own filters in front, so the children read
  // tokens that passed through them.
  CreateTokenIndices();
}

TqvTokenIndexHubCursorEngine::~TqvTokenIndexHubCursorEngine()
{
  // Removes the children last to first; the vector's own destructor would not promise that order.
  while (!fTokenIndexes.empty())
    fTokenIndexes.pop_back();
}

TqvBaseRegisterableEngine* TqvTokenIndexHubCursorEngine::Create(TqvFulltextIndexCursorEngine* aParent,
                                                                TqvBaseRegisterableEngine* aTableEngine,
                                                                TqvBaseTokenSourceCursorEngine* aOldSource,
                                                                TqvBaseTokenSourceCursorEngine* aNewSource)
{
  // The class was chosen by name alone, so the table engine's real type is checked here before it
  // is used.
  auto* table = platform::As<TqvTokenIndexHubTableEngine>(aTableEngine);
  platform::Assert(table != nullptr);
  return new TqvTokenIndexHubCursorEngine(aParent, table, aOldSource, aNewSource);
}

void TqvTokenIndexHubCursorEngine::CreateTokenIndices()
{
  for (int32_t i = 0; i < fHubTableEngine->GetTokenIndexCount(); ++i)
    fTokenIndexes.push_back(
        CreateForTableEngine(this, GetParent(), fHubTableEngine->GetTokenIndex(i), GetOldSource(), GetNewSource()));
}

// Stops at the first non-zero code. Changes already made by earlier token indexes are not taken
// back here; undoing them is left to the transaction. The processing engines report key failures
// by exception, not through this code.
TqvErrorCode TqvTokenIndexHubCursorEngine::Update(TqvBaseTransaction* aTransaction, const uint8_t* aOldRecord,
                                                  TqvRefNr aOldRefNr, const uint8_t* aNewRecord, TqvRefNr aNewRefNr)
{
  for (auto& index : fTokenIndexes)
    if (TqvErrorCode code = index->Update(aTransaction, aOldRecord, aOldRefNr, aNewRecord, aNewRefNr); code != 0)
      return code;
  return 0;
}

// ---------------------------------------------------------------------------
// TqvBaseProcessingTokenIndexCursorEngine

void TqvBaseProcessingTokenIndexCursorEngine::SetupProcessing()
{
  // Must be called from the constructor of the concrete class, after its key engine is set:
  // GetMaxTokenSize is virtual and reads that key engine. Called from a base constructor it would
  // not reach the derived override.
  TqvLocaleDescriptor* locale = GetTableEngine()->GetDescriptor()->GetLocaleDescriptor();
  if (locale) {
    // The engine's own flags are added to those of the locale, so either side can switch a
    // comparison option on.
    fComparer = TqvWideStringComparerPtr(platform::Create<TqvWideStringCompareStringWComparer>(
        locale->GetLocale(), GetCompareFlags() | locale->GetCompareFlags()));
    fTransformer =
        TqvWideStringTransformerPtr(platform::Create<TqvWideStringTruncateTransformer>(GetMaxTokenSize()));
  } else {
    // Without a locale tokens are compared by their bytes, so different encodings of one character
    // must be made the same first. Composing is listed before truncating: with room for one
    // character, "e" plus a combining acute accent becomes a single "é" and fits, while cutting
    // first would lose the accent.
    fComparer = TqvWideStringComparerPtr(platform::Create<TqvWideStringByteComparer>());
    fTransformer = TqvWideStringTransformerPtr(platform::Create<TqvWideStringTransformerHub>(TqvWideStringTransformers{
        TqvWideStringTransformerPtr(platform::Create<TqvWideStringPreComposeTransformer>()),
        TqvWideStringTransformerPtr(platform::Create<TqvWideStringTruncateTransformer>(GetMaxTokenSize()))}));
  }
}

std::unique_ptr<TqvUniqueTokenContainer> TqvBaseProcessingTokenIndexCursorEngine::Collect(
    TqvBaseTokenSourceCursorEngine* aSource, bool aPerRecord, bool aPerField) const
{
  auto container = std::make_unique<TqvUniqueTokenContainer>(fComparer, fTransformer);
  container->Fill(aSource, aPerRecord, aPerField);
  return container;
}

void TqvBaseProcessingTokenIndexCursorEngine::ProcessList(TqvBaseTransaction* aTransaction,
                                                          const TqvWideStringList* aList, uint16_t aField,
                                                          const void* aPlace, bool aAdd)
{
  // A null list stands for no tokens: the container makes a list only when it is asked for or when
  // the field had a token.
  if (!aList)
    return;
  for (int32_t i = 0; i < aList->GetCount(); ++i)
    ProcessToken(aTransaction, aList->GetRef(i), aField, aPlace, aAdd);
}

// Finds the difference of two sorted lists in one pass. With old {a, c} and new {b, c}, a is less
// than b and is removed, b is less than c and is added, and c matches on both sides and causes no
// write. Tokens that the comparer finds equal keep their present key even if their text differs.
void TqvBaseProcessingTokenIndexCursorEngine::Merge(TqvBaseTransaction* aTransaction, const TqvWideStringList* aOld,
                                                    const TqvWideStringList* aNew, uint16_t aField,
                                                    const void* aPlace)
{
  // With one side missing there is nothing to compare: all old tokens go or all new ones come.
  if (!aOld || !aNew) {
    ProcessList(aTransaction, aOld, aField, aPlace, false);
    ProcessList(aTransaction, aNew, aField, aPlace, true);
    return;
  }
  int32_t i = 0;
  int32_t j = 0;
  while (i < aOld->GetCount() && j < aNew->GetCount()) {
    const int8_t order = fComparer->Compare(aOld->GetRef(i), aNew->GetRef(j));
    if (order < 0) {
      ProcessToken(aTransaction, aOld->GetRef(i++), aField, aPlace, false);
    } else if (order > 0) {
      ProcessToken(aTransaction, aNew->GetRef(j++), aField, aPlace, true);
    } else {
      ++i;
      ++j;
    }
  }
  // At most one of the two loops below has work left, because the loop above ends when either list
  // is used up.
  for (; i < aOld->GetCount(); ++i)
    ProcessToken(aTransaction, aOld->GetRef(i), aField, aPlace, false);
  for (; j < aNew->GetCount(); ++j)
    ProcessToken(aTransaction, aNew->GetRef(j), aField, aPlace, true);
}

void TqvBaseProcessingTokenIndexCursorEngine::Diff(TqvBaseTransaction* aTransaction,
                                                   const TqvUniqueTokenContainer& aOld,
                                                   const TqvUniqueTokenContainer& aNew, const void* aPlace)
{
  // 0xFFFF in place of a field number marks the combined list of the whole record, so no real
  // field may use that number.
  Merge(aTransaction, aOld.GetCombined(), aNew.GetCombined(), 0xFFFF, aPlace);
  // The two containers can differ in length, as each ends at the highest field that gave a token.
  // With 3 old and 5 new lists, fields 0 to 2 are merged and the tokens of fields 3 and 4 are all
  // added.
  const int32_t common = std::min(aOld.GetFieldListCount(), aNew.GetFieldListCount());
  for (int32_t field = 0; field < common; ++field)
    Merge(aTransaction, aOld.GetFieldList(field), aNew.GetFieldList(field), uint16_t(field), aPlace);
  for (int32_t field = common; field < aOld.GetFieldListCount(); ++field)
    ProcessList(aTransaction, aOld.GetFieldList(field), uint16_t(field), aPlace, false);
  for (int32_t field = common; field < aNew.GetFieldListCount(); ++field)
    ProcessList(aTransaction, aNew.GetFieldList(field), uint16_t(field), aPlace, true);
}

// Handles a record side that has no counterpart at the same place, so nothing can be compared and
// each token is written.
void TqvBaseProcessingTokenIndexCursorEngine::ProcessAll(TqvBaseTransaction* aTransaction,
                                                         const TqvUniqueTokenContainer& aContainer,
                                                         const void* aPlace, bool aAdd)
{
  ProcessList(aTransaction, aContainer.GetCombined(), 0xFFFF, aPlace, aAdd);
  for (int32_t field = 0; field < aContainer.GetFieldListCount(); ++field)
    ProcessList(aTransaction, aContainer.GetFieldList(field), uint16_t(field), aPlace, aAdd);
}

// ---------------------------------------------------------------------------
// TqvBitArrayTokenIndexCursorEngine

TqvBitArrayTokenIndexCursorEngine::TqvBitArrayTokenIndexCursorEngine(TqvFulltextIndexCursorEngine* aParent,
                                                                     TqvBitArrayTokenIndexTableEngine* aTableEngine,
                                                                     TqvBaseTokenSourceCursorEngine* aOldSource,
                                                                     TqvBaseTokenSourceCursorEngine* aNewSource)
    : TqvBaseProcessingTokenIndexCursorEngine(aParent, aTableEngine, aOldSource, aNewSource),
      fBitArrayTableEngine(aTableEngine)
{
  TqvBitArrayTokenIndexDescriptor* descriptor = aTableEngine->GetBitArrayDescriptor();
  fFields = FieldsOf(aParent);
  fLocationField = LocationFieldOf(aParent);
  fPerField = descriptor->GetPerFieldIndex();
  fPerRecord = descriptor->GetPerLocationIndex();
  fSegmentIndex = descriptor->GetSegmentIndex();
  // With neither kind of entry asked for, no index engine is taken and so no storage handler
  // either, which turns Update into a no-op.
  if (fPerField || fPerRecord) {
    fForwardIndex = aTableEngine->GetForwardIndexEngine();
    fReverseIndex = aTableEngine->GetReverseIndexEngine();
  }
  if (fForwardIndex || fReverseIndex)
    fStorageHandler = aTableEngine->GetStorageHandler();
  if (fForwardIndex) {
    fForwardKey = platform::As<TqvBitArrayTokenKeyEngine>(fForwardIndex->GetKeyEngine());
    platform::Assert(fForwardKey != nullptr);
    // The buffer and the path are made once here and overwritten for each token.
    fForwardKeyBuffer.resize(size_t(fForwardKey->GetKeyLength()));
    fForwardPath = fForwardIndex->CreatePath();
  }
  if (fReverseIndex) {
    fReverseKey = platform::As<TqvBitArrayTokenKeyEngine>(fReverseIndex->GetKeyEngine());
    platform::Assert(fReverseKey != nullptr);
    fReverseKeyBuffer.resize(size_t(fReverseKey->GetKeyLength()));
    fReversePath = fReverseIndex->CreatePath();
  }
  // Comes last because it needs the token size limit of the key engines set above.
  SetupProcessing();
}

TqvBitArrayTokenIndexCursorEngine::~TqvBitArrayTokenIndexCursorEngine() = default;

TqvBaseRegisterableEngine* TqvBitArrayTokenIndexCursorEngine::Create(TqvFulltextIndexCursorEngine* aParent,
                                                                     TqvBaseRegisterableEngine* aTableEngine,
                                                                     TqvBaseTokenSourceCursorEngine* aOldSource,
                                                                     TqvBaseTokenSourceCursorEngine* aNewSource)
{
  auto* table = platform::As<TqvBitArrayTokenIndexTableEngine>(aTableEngine);
  platform::Assert(table != nullptr);
  return new TqvBitArrayTokenIndexCursorEngine(aParent, table, aOldSource, aNewSource);
}

// The forward key's limit takes precedence when both indexes exist. 0 comes back only when there
// is no index, and then Update returns before it collects any token.
int32_t TqvBitArrayTokenIndexCursorEngine::GetMaxTokenSize() const
{
  if (fForwardKey)
    return fForwardKey->GetMaxTokenSize();
  if (fReverseKey)
    return fReverseKey->GetMaxTokenSize();
  return 0;
}

void TqvBitArrayTokenIndexCursorEngine::Fail(const char16_t* aWhat)
{
  throw EqvBitArrayTokenIndexCursorEngineException(qvErrKeyViol, u"Token index: %s", {aWhat});
}

bool TqvBitArrayTokenIndexCursorEngine::Location(const uint8_t* aRecord, uint32_t& aLocation) const
{
  // False for a missing record, a table without a usable location field or a NULL location. Such a
  // record has no bit to set and adds nothing to the index.
  return aRecord && fFields && fLocationField >= 0 && ReadLocation(fFields, fLocationField, aRecord, aLocation);
}

TqvErrorCode TqvBitArrayTokenIndexCursorEngine::Update(TqvBaseTransaction* aTransaction, const uint8_t* aOldRecord,
                                                       TqvRefNr, const uint8_t* aNewRecord, TqvRefNr)
{
  if (!fStorageHandler)
    return 0;
  uint32_t oldLocation = 0;
  uint32_t newLocation = 0;
  const bool hasOld = Location(aOldRecord, oldLocation);
  const bool hasNew = Location(aNewRecord, newLocation);
  std::unique_ptr<TqvUniqueTokenContainer> oldTokens;
  std::unique_ptr<TqvUniqueTokenContainer> newTokens;
  // Both token sets are collected before the first index write.
  if (hasOld)
    oldTokens = Collect(GetOldSource(), fPerRecord, fPerField);
  if (hasNew)
    newTokens = Collect(GetNewSource(), fPerRecord, fPerField);
  // At an unchanged location only the differing tokens need work. If the location changes, each
  // token's bit moves, so all old bits are cleared and all new ones set. If it changes from NULL
  // to a value, only the second part runs.
  if (hasOld && hasNew && oldLocation == newLocation) {
    Diff(aTransaction, *oldTokens, *newTokens, &oldLocation);
  } else {
    if (hasOld)
      ProcessAll(aTransaction, *oldTokens, &oldLocation, false);
    if (hasNew)
      ProcessAll(aTransaction, *newTokens, &newLocation, true);
  }
  return 0;
}

// Each key stands for one token, field mark and segment, and its record number is the number of
// the BLOB with the bits. A segment covers 524288 locations.
void TqvBitArrayTokenIndexCursorEngine::ProcessToken(TqvBaseTransaction* aTransaction, const TqvWideString& aText,
                                                     uint16_t aField, const void* aPlace, bool aAdd)
{
  const uint32_t location = *static_cast<const uint32_t*>(aPlace);
  // The upper 13 bits of the location choose the segment and the lower 19 the bit: 1048583 is 2 *
  // 524288 + 7, thus segment 2, bit 7. Segments reach at most 8191, which leaves 0xFFFF free for
  // the segment index.
  uint16_t segment = uint16_t(location >> 19);
  uint32_t bit = location & 0x7FFFF;
  const bool forward = fForwardIndex != nullptr;
  // The forward index leads if there is one, and the reverse index then mirrors its keys. With
  // only a reverse index, that one is searched and written as the leading index.
  TqvBaseIndexEngine* index = forward ? fForwardIndex : fReverseIndex;
  TqvBitArrayTokenKeyEngine* keyEngine = forward ? fForwardKey : fReverseKey;
  uint8_t* key = forward ? fForwardKeyBuffer.data() : fReverseKeyBuffer.data();
  TqvBaseIndexPath* path = forward ? fForwardPath.get() : fReversePath.get();
  const bool withReverse = forward && fReverseIndex;
  // Captures segment by reference, so on the second pass it builds the key for 0xFFFF.
  auto buildReverse = [&] {
    fReverseKey->InitKey(fReverseKeyBuffer.data());
    fReverseKey->BuildTokenKey(segment, aText, fReverseKeyBuffer.data(), int16_t(aField));
  };
  // Runs once, or twice when the segment index is kept and a bit array came into being or vanished
  // in the first pass.
  for (;;) {
    bool again = false;
    keyEngine->InitKey(key);
    keyEngine->BuildTokenKey(segment, aText, key, int16_t(aField));
    if (index->SetToKey(aTransaction, key, nullptr, smFirstEqual, path, 0, 0, 0)) {
      // The path now stands on the found key, whose record number is really a BLOB number.
      const TqvBlobNr blobNr = TqvBlobNr(path->GetRefNr());
      // Setting a bit in an existing array keeps the BLOB number, so neither index needs a new
      // key.
      if (aAdd) {
        fStorageHandler->AddBit(aTransaction, bit, blobNr);
      } else if (fStorageHandler->RemoveBit(aTransaction, bit, blobNr)) {
        again = fSegmentIndex;
        if (!index->DeleteKey(aTransaction, key, path, TqvRefNr(blobNr)))
          Fail(u"key delete refused");
        if (withReverse) {
          buildReverse();
          if (!fReverseIndex->DeleteKey(aTransaction, fReverseKeyBuffer.data(), fReversePath.get(), TqvRefNr(blobNr)))
            Fail(u"reverse key missing");
        }
      }
    } else {
      // Each stored token must have its key, so a missing one means the index does not match the
      // records; this raises an error instead of being passed over.
      if (!aAdd)
        Fail(u"key to remove missing");
      // The bit array must come first, because its number is what the new key stores. The reverse
      // key gets the same number, so both indexes lead to one array.
      const TqvBlobNr blobNr = fStorageHandler->CreateBitArray(aTransaction, bit);
      if (!index->InsertKey(aTransaction, key, path, TqvRefNr(blobNr)))
        Fail(u"key insert refused");
      again = fSegmentIndex;
      if (withReverse) {
        buildReverse();
        if (!fReverseIndex->InsertKey(aTransaction, fReverseKeyBuffer.data(), fReversePath.get(), TqvRefNr(blobNr)))
          Fail(u"reverse key insert refused");
      }
    }
    // The segment pass ends here even if it created or removed an array itself.
    if (!again || segment == 0xFFFF)
      return;
    // The second pass records which segments hold the token, with the segment number as the bit.
    // For the first occurrence at location 1048583, pass one creates an array with bit 7 under
    // segment 2, and pass two sets bit 2 in the array under 0xFFFF.
    bit = segment;
    segment = 0xFFFF;
  }
}

// ---------------------------------------------------------------------------
// TqvMainIndexTokenIndexCursorEngine

TqvMainIndexTokenIndexCursorEngine::TqvMainIndexTokenIndexCursorEngine(TqvFulltextIndexCursorEngine* aParent,
                                                                       TqvMainIndexTokenIndexTableEngine* aTableEngine,
                                                                       TqvBaseTokenSourceCursorEngine* aOldSource,
                                                                       TqvBaseTokenSourceCursorEngine* aNewSource)
    : TqvBaseProcessingTokenIndexCursorEngine(aParent, aTableEngine, aOldSource, aNewSource),
      fMainTableEngine(aTableEngine)
{
  fIndex = aTableEngine->GetMainIndexEngine();
  platform::Assert(fIndex != nullptr);
  fKey = platform::As<TqvMainIndexTokenKeyEngine>(fIndex->GetKeyEngine());
  platform::Assert(fKey != nullptr);
  fKeyBuffer.resize(size_t(fKey->GetKeyLength()));
  fPath = fIndex->CreatePath();
  // If the key leaves the location out, no fields are looked up and each place gets location 0, so
  // a changed location alone rewrites no keys.
  if (fKey->GetIncludeLocation()) {
    fFields = FieldsOf(aParent);
    fLocationField = LocationFieldOf(aParent);
  }
  SetupProcessing();
}

TqvMainIndexTokenIndexCursorEngine::~TqvMainIndexTokenIndexCursorEngine() = default;

TqvBaseRegisterableEngine* TqvMainIndexTokenIndexCursorEngine::Create(TqvFulltextIndexCursorEngine* aParent,
                                                                      TqvBaseRegisterableEngine* aTableEngine,
                                                                      TqvBaseTokenSourceCursorEngine* aOldSource,
                                                                      TqvBaseTokenSourceCursorEngine* aNewSource)
{
  auto* table = platform::As<TqvMainIndexTokenIndexTableEngine>(aTableEngine);
  platform::Assert(table != nullptr);
  return new TqvMainIndexTokenIndexCursorEngine(aParent, table, aOldSource, aNewSource);
}

uint32_t TqvMainIndexTokenIndexCursorEngine::GetCompareFlags() const
{
  return fMainTableEngine->GetMainIndexDescriptor()->GetIgnoreCase() ? 1u : 0u;
}

int32_t TqvMainIndexTokenIndexCursorEngine::GetMaxTokenSize() const
{
  return fKey->GetMaxTokenSize();
}

TqvErrorCode TqvMainIndexTokenIndexCursorEngine::Update(TqvBaseTransaction* aTransaction, const uint8_t* aOldRecord,
                                                        TqvRefNr aOldRefNr, const uint8_t* aNewRecord,
                                                        TqvRefNr aNewRefNr)
{
  TqvBaseFilterEngine* filter = fKey->GetKeyFilter();
  // A record counts only if it exists, has a record number and passes the index's key filter. When
  // a change makes it fail the filter, only the old side is present and its keys are removed; in
  // the opposite case all keys are added.
  auto present = [&](const uint8_t* aRecord, TqvRefNr aRefNr) {
    return aRecord && aRefNr != 0 && (!filter || filter->MatchRecord(aRecord));
  };
  auto location = [&](const uint8_t* aRecord) {
    uint32_t value = 0;
    if (fFields && fLocationField >= 0)
      ReadLocation(fFields, fLocationField, aRecord, value);
    return value;
  };
  const bool hasOld = present(aOldRecord, aOldRefNr);
  const bool hasNew = present(aNewRecord, aNewRefNr);
  TqvMainIndexPlace oldPlace{aOldRefNr, hasOld ? location(aOldRecord) : 0};
  TqvMainIndexPlace newPlace{aNewRefNr, hasNew ? location(aNewRecord) : 0};
  std::unique_ptr<TqvUniqueTokenContainer> oldTokens;
  std::unique_ptr<TqvUniqueTokenContainer> newTokens;
  // Only the combined list is asked for, since these keys hold no field: a token found in two
  // fields of a record gets one key.
  if (hasOld)
    oldTokens = Collect(GetOldSource(), true, false);
  if (hasNew)
    newTokens = Collect(GetNewSource(), true, false);
  // Record number and location are both part of the stored entry. If a record moves from number 12
  // to 40 with its text unchanged, all keys are still deleted under 12 and inserted under 40.
  if (hasOld && hasNew && oldPlace.RefNr == newPlace.RefNr && oldPlace.Location == newPlace.Location) {
    Diff(aTransaction, *oldTokens, *newTokens, &oldPlace);
  } else {
    if (hasOld)
      ProcessAll(aTransaction, *oldTokens, &oldPlace, false);
    if (hasNew)
      ProcessAll(aTransaction, *newTokens, &newPlace, true);
  }
  return 0;
}

// The field argument is unused because the key is built from the token and the location alone.
void TqvMainIndexTokenIndexCursorEngine::ProcessToken(TqvBaseTransaction* aTransaction, const TqvWideString& aText,
                                                      uint16_t, const void* aPlace, bool aAdd)
{
  const auto* place = static_cast<const TqvMainIndexPlace*>(aPlace);
  fKey->InitKey(fKeyBuffer.data());
  fKey->BuildTokenKey(aText, place->Location, fKeyBuffer.data());
  const bool done = aAdd ? fIndex->InsertKey(aTransaction, fKeyBuffer.data(), fPath.get(), place->RefNr)
                         : fIndex->DeleteKey(aTransaction, fKeyBuffer.data(), fPath.get(), place->RefNr);
  // A refused insert and a missing key on delete both raise an exception. Tokens handled before it
  // stay written until the transaction is undone.
  if (!done)
    throw EqvMainIndexTokenIndexCursorEngineException(qvErrKeyViol, u"Token index: %s",
                                                      {aAdd ? u"key insert refused" : u"key to remove missing"});
}

}  // namespace quill
