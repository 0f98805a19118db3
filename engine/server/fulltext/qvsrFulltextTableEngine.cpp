/*
 * Builds the tree of engines behind a table's full-text indexes and keeps the bit arrays their
 * keys refer to. The table engine owns the token indices engine, the BLOB engine and one index
 * engine per descriptor; an index engine owns a hub each of extractors, filters and token indexes,
 * whose nodes are made by class name from dictionary descriptors. Token indexes climb through
 * their parents to find their key indexes, so storage must exist before the tree. CheckVersions
 * records or compares the character data versions, and Retokenize empties the token indexes,
 * inserts the records again and records the versions last.
 */
#include "engine/server/fulltext/qvsrFulltextTableEngine.h"

#include <cstring>
#include <functional>
#include <iterator>
#include <set>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/fulltext/qvllWideStringCategories.h"
#include "engine/server/fulltext/qvsdDataDictionaryFulltext.h"
#include "engine/server/fulltext/qvsrFulltextCursorEngine.h"
#include "engine/storage/engines/qvsrStreamEngineBase.h"
#include "platform/Locales.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

// The last argument is the function that makes an instance. Null marks a class that serves only as
// a base: qvFulltextEngineClass refuses a record without Create, so a descriptor that resolves to
// such a class raises 15503.
QV_IMPLEMENT_ENGINE_CLASS(TqvFulltextTableEngine, TqvBaseFulltextTableEngine, TqvFulltextTableEngineClass,
                          &TqvFulltextTableEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvFulltextIndexTableEngine, TqvBaseRegisterableEngine, TqvFulltextIndexTableEngineClass,
                          &TqvFulltextIndexTableEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvBaseTokenSourceTableEngine, TqvBaseRegisterableEngine, TqvFulltextItemTableEngineClass,
                          nullptr)
QV_IMPLEMENT_ENGINE_CLASS(TqvBaseTokenExtractorTableEngine, TqvBaseTokenSourceTableEngine,
                          TqvFulltextItemTableEngineClass, nullptr)
QV_IMPLEMENT_ENGINE_CLASS(TqvTokenExtractorHubTableEngine, TqvBaseTokenExtractorTableEngine,
                          TqvFulltextItemTableEngineClass, &TqvTokenExtractorHubTableEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvFieldTokenExtractorTableEngine, TqvBaseTokenExtractorTableEngine,
                          TqvFulltextItemTableEngineClass, &TqvFieldTokenExtractorTableEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvBaseTokenFilterTableEngine, TqvBaseTokenSourceTableEngine,
                          TqvFulltextItemTableEngineClass, nullptr)
QV_IMPLEMENT_ENGINE_CLASS(TqvTokenFilterHubTableEngine, TqvBaseTokenFilterTableEngine,
                          TqvFulltextItemTableEngineClass, &TqvTokenFilterHubTableEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvBaseSeparatorTokenFilterTableEngine, TqvBaseTokenFilterTableEngine,
                          TqvFulltextItemTableEngineClass, nullptr)
QV_IMPLEMENT_ENGINE_CLASS(TqvWideCharSeparatorTokenFilterTableEngine, TqvBaseSeparatorTokenFilterTableEngine,
                          TqvFulltextItemTableEngineClass, &TqvWideCharSeparatorTokenFilterTableEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvCategorySeparatorTokenFilterTableEngine, TqvBaseSeparatorTokenFilterTableEngine,
                          TqvFulltextItemTableEngineClass, &TqvCategorySeparatorTokenFilterTableEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvBaseLocaleMappingTokenFilterTableEngine, TqvBaseTokenFilterTableEngine,
                          TqvFulltextItemTableEngineClass, nullptr)
QV_IMPLEMENT_ENGINE_CLASS(TqvLowercaseLocaleMappingTokenFilterTableEngine, TqvBaseLocaleMappingTokenFilterTableEngine,
                          TqvFulltextItemTableEngineClass, &TqvLowercaseLocaleMappingTokenFilterTableEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvUppercaseLocaleMappingTokenFilterTableEngine, TqvBaseLocaleMappingTokenFilterTableEngine,
                          TqvFulltextItemTableEngineClass, &TqvUppercaseLocaleMappingTokenFilterTableEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvCustomLocaleMappingTokenFilterTableEngine, TqvBaseLocaleMappingTokenFilterTableEngine,
                          TqvFulltextItemTableEngineClass, &TqvCustomLocaleMappingTokenFilterTableEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvBaseFoldStringTokenFilterTableEngine, TqvBaseTokenFilterTableEngine,
                          TqvFulltextItemTableEngineClass, nullptr)
QV_IMPLEMENT_ENGINE_CLASS(TqvPreComposeFoldStringTokenFilterTableEngine, TqvBaseFoldStringTokenFilterTableEngine,
                          TqvFulltextItemTableEngineClass, &TqvPreComposeFoldStringTokenFilterTableEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvDecomposeFoldStringTokenFilterTableEngine, TqvBaseFoldStringTokenFilterTableEngine,
                          TqvFulltextItemTableEngineClass, &TqvDecomposeFoldStringTokenFilterTableEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvCustomFoldStringTokenFilterTableEngine, TqvBaseFoldStringTokenFilterTableEngine,
                          TqvFulltextItemTableEngineClass, &TqvCustomFoldStringTokenFilterTableEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvBaseTokenIndexTableEngine, TqvBaseRegisterableEngine, TqvFulltextItemTableEngineClass,
                          nullptr)
QV_IMPLEMENT_ENGINE_CLASS(TqvTokenIndexHubTableEngine, TqvBaseTokenIndexTableEngine, TqvFulltextItemTableEngineClass,
                          &TqvTokenIndexHubTableEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvBitArrayTokenIndexTableEngine, TqvBaseTokenIndexTableEngine,
                          TqvFulltextItemTableEngineClass, &TqvBitArrayTokenIndexTableEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvMainIndexTokenIndexTableEngine, TqvBaseTokenIndexTableEngine,
                          TqvFulltextItemTableEngineClass, &TqvMainIndexTokenIndexTableEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvBaseBitArrayStorageHandlerTableEngine, TqvBaseRegisterableEngine,
                          TqvFulltextItemTableEngineClass, nullptr)
QV_IMPLEMENT_ENGINE_CLASS(TqvSimpleBitArrayStorageHandlerTableEngine, TqvBaseBitArrayStorageHandlerTableEngine,
                          TqvFulltextItemTableEngineClass, &TqvSimpleBitArrayStorageHandlerTableEngine::Create)
QV_IMPLEMENT_CLASS(TqvCountStream, platform::TStream)
QV_IMPLEMENT_CLASS(TqvCurrentByteStream, platform::TStream)

namespace {

// One registry for each family, handed out by address through the family's GetRegistry. Hubs share
// the registry of their leaf classes, so a hub descriptor is resolved by the same lookup as a
// single extractor, filter or token index.
platform::TStringList* gFulltextIndexEngines = nullptr;
platform::TStringList* gExtractorEngines = nullptr;
platform::TStringList* gFilterEngines = nullptr;
platform::TStringList* gTokenIndexEngines = nullptr;
platform::TStringList* gStorageHandlerEngines = nullptr;

// The engine of an item descriptor in the family of aFamily, checked to be
// of class T.
template <class T, class TException>
std::unique_ptr<T> CreateTableItem(const TqvFulltextItemTableEngineClass& aFamily, const char16_t* aWord,
                              TqvFulltextIndexTableEngine* aParent, TqvDictionaryItem* aDescriptor,
                              TqvBaseTransaction* aTransaction)
{
  // T is passed as the required class, and that check is what makes the static_cast below valid: a
  // registered class of another kind raises 15503 instead of being cast. As an example,
  // TqvFieldTokenExtractorDescriptor becomes TqvFieldTokenExtractorTableEngine.
  const auto& cls = qvFulltextEngineClass<TException>(aFamily, aWord, aDescriptor->ClassType().ClassName(),
                                                      u"Descriptor", u"TableEngine", &T::ClassInfo);
  return std::unique_ptr<T>(static_cast<T*>(cls.Create(aParent, aDescriptor, aTransaction)));
}

template <class T, class TDescriptor>
TDescriptor* DescriptorAs(TqvDictionaryItem* aDescriptor)
{
  // The lookup that led here compared class names only, so the real type of the descriptor is
  // checked once more before a constructor relies on it.
  auto* descriptor = platform::As<TDescriptor>(aDescriptor);
  platform::Assert(descriptor != nullptr);
  return descriptor;
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvFulltextTableEngine

TqvFulltextTableEngine::TqvFulltextTableEngine(TqvFulltextDescriptor* aDescriptor, TqvBaseTransaction* aTransaction,
                                               TqvBaseIndicesEngine* aMainIndicesEngine,
                                               const TqvBlockAccessList& aFiles)
    : fDescriptor(aDescriptor), fFiles(aFiles), fMainIndicesEngine(aMainIndicesEngine)
{
  // Storage comes first because the tree reads it while it is being built: bit array token indexes
  // fetch their key indexes from fTokenIndicesEngine, and their storage handler fetches
  // fBlobEngine. Without an indices descriptor fTokenIndicesEngine stays null, which is allowed
  // only as long as no bit array token index names a forward or reverse index, since
  // GetIndexEngine asserts on it.
  if (TqvTokenIndicesDescriptor* indices = aDescriptor->GetIndicesDescriptor())
    fTokenIndicesEngine = TqvBaseIndicesEngine::CreateForTokenIndices(indices, fFiles, aTransaction);
  fBlobEngine = TqvBaseBlobEngine::CreateForDescriptor(aDescriptor->GetBlobDescriptor(), fFiles, aTransaction);
  CreateIndexEngines(aTransaction);
}

TqvFulltextTableEngine::~TqvFulltextTableEngine()
{
  // The index engines go first, last made first, because token indexes and storage handlers below
  // them keep pointers into the two storage engines released next. The main indices engine belongs
  // to the table and is not released here.
  while (!fIndexEngines.empty())
    fIndexEngines.pop_back();
  fTokenIndicesEngine.reset();
  fBlobEngine.reset();
}

TqvBaseFulltextTableEngine* TqvFulltextTableEngine::Create(TqvDictionaryItem* aDescriptor,
                                                           TqvBaseTransaction* aTransaction,
                                                           TqvBaseIndicesEngine* aMainIndicesEngine,
                                                           const TqvBlockAccessList& aFiles)
{
  return new TqvFulltextTableEngine(DescriptorAs<TqvFulltextTableEngine, TqvFulltextDescriptor>(aDescriptor),
                                    aTransaction, aMainIndicesEngine, aFiles);
}

void TqvFulltextTableEngine::CreateIndexEngines(TqvBaseTransaction* aTransaction)
{
  // One engine is added per descriptor in descriptor order, so a position in fIndexEngines is also
  // the descriptor's position. The children receive this object while its constructor is still
  // running and may use only the members set before this call.
  for (int32_t i = 0; i < fDescriptor->GetFulltextIndexCount(); ++i)
    fIndexEngines.push_back(
        TqvFulltextIndexTableEngine::CreateForDescriptor(this, fDescriptor->GetFulltextIndex(i), aTransaction));
}

void TqvFulltextTableEngine::FlushHeap(TqvBaseTransaction* aTransaction)
{
  // The test covers a table engine that has no BLOB engine.
  if (fBlobEngine)
    fBlobEngine->FlushHeap(aTransaction);
}

// ---------------------------------------------------------------------------
// Versions

namespace {

constexpr char16_t kVersionStream[] = u"FULLTEXT";
// First field of the version record. Raising it whenever the record's format changes makes older
// records differ from the current one, so their tables turn stale instead of being misread.
constexpr int32_t kVersionLayout = 1;

std::u16string DefaultDataVersion()
{
  // The category tables and the platform's character data can change independently. Both versions
  // are joined in one string, so that a change in either makes the stored record differ.
  return std::u16string(qvUnicodeCategoriesVersion()) + u"/" + platform::GetCharacterDataVersion();
}

TqvFulltextDataVersionProc gDataVersionProc = &DefaultDataVersion;

// Walks the hubs depth first, in their own order, and calls the action for the leaves only; a hub
// itself is not passed on. VersionRecord depends on this fixed order, because the collators are
// written in the order in which the walk meets them.
void ForEachTokenIndex(TqvBaseTokenIndexTableEngine* aEngine,
                       const std::function<void(TqvBaseTokenIndexTableEngine*)>& aAction)
{
  if (auto* hub = platform::As<TqvTokenIndexHubTableEngine>(aEngine)) {
    for (int32_t i = 0; i < hub->GetTokenIndexCount(); ++i)
      ForEachTokenIndex(hub->GetTokenIndex(i), aAction);
  } else {
    aAction(aEngine);
  }
}

}  // namespace

TqvFulltextDataVersionProc qvSetFulltextDataVersionProc(TqvFulltextDataVersionProc aProc)
{
  TqvFulltextDataVersionProc previous = gDataVersionProc;
  // Null puts the default back, so gDataVersionProc can be called without a test. The previous
  // procedure is returned so that a caller can restore it afterwards. Records written under one
  // procedure compare as stale under another that gives a different string.
  gDataVersionProc = aProc ? aProc : &DefaultDataVersion;
  return previous;
}

std::u16string qvFulltextDataVersion()
{
  return gDataVersionProc();
}

namespace {

// The version record of the engine's token indexes as it must be stored.
std::vector<uint8_t> VersionRecord(const TqvFulltextTableEngine& aEngine)
{
  // The record is the layout number, the length of the version string, its units, the number of
  // collators, and then locale, flags and version for each collator. With a 3-unit version string
  // and one collator that makes 4 + 4 + 6 + 4 + 12 = 30 bytes. The same dictionary and the same
  // character data must give the same bytes on each call, since CheckVersions compares the whole
  // record.
  std::vector<TqvCollatorUse> collators;
  for (int32_t i = 0; i < aEngine.GetFulltextIndexCount(); ++i)
    ForEachTokenIndex(aEngine.GetFulltextIndex(i)->GetTokenIndexHub(), [&](TqvBaseTokenIndexTableEngine* aIndex) {
      if (auto* bits = platform::As<TqvBitArrayTokenIndexTableEngine>(aIndex)) {
        // Either direction may be missing and is then null. The same list is handed to the key
        // engines one after another.
        for (TqvBaseIndexEngine* index : {bits->GetForwardIndexEngine(), bits->GetReverseIndexEngine()})
          if (index)
            index->GetKeyEngine()->GetCollators(collators);
      } else if (auto* main = platform::As<TqvMainIndexTokenIndexTableEngine>(aIndex)) {
        if (main->GetMainIndexEngine())
          main->GetMainIndexEngine()->GetKeyEngine()->GetCollators(collators);
      }
    });
  // Together with the limit of 4096 collators below, this cap bounds the record: 4 + 4 + 512 + 4 +
  // 4096 * 12 = 49676 bytes at most.
  const std::u16string data = qvFulltextDataVersion().substr(0, 256);
  std::vector<uint8_t> record;
  auto put = [&](uint32_t aValue) {
    uint8_t bytes[4];
    qvStoreUInt32(bytes, aValue);
    record.insert(record.end(), bytes, bytes + 4);
  };
  put(uint32_t(kVersionLayout));
  put(uint32_t(data.size()));
  // Units are split by hand, low byte first, so the stored bytes do not depend on the machine's
  // byte order. The unit 0x0041 is stored as 41 00.
  for (char16_t unit : data) {
    record.push_back(uint8_t(unit & 0xFF));
    record.push_back(uint8_t(unit >> 8));
  }
  // The number written here is capped exactly as the loop is, so it matches the entries that
  // follow it.
  put(uint32_t(std::min<size_t>(collators.size(), 4096)));
  for (size_t i = 0; i < collators.size() && i < 4096; ++i) {
    // A collator whose version cannot be read is stored with version 0, both when recording and
    // when comparing, so an unreadable version alone does not make a table stale. It is set to 0
    // again after a failed call, in case that call had already written to the variable. Once a
    // non-zero version can be read, the record differs and the table turns stale.
    uint32_t version = 0;
    if (!platform::GetCollatorVersion(collators[i].Locale, collators[i].Flags, version))
      version = 0;
    put(collators[i].Locale);
    put(collators[i].Flags);
    put(version);
  }
  return record;
}

}  // namespace

void TqvFulltextTableEngine::CheckVersions(TqvBaseStreamEngine* aStreamEngine, TqvBaseTransaction* aTransaction)
{
  // Without a stream engine there is no place for the record, so nothing is compared and fStale
  // keeps its value.
  if (!aStreamEngine)
    return;
  const std::vector<uint8_t> current = VersionRecord(*this);
  // The transaction chooses the direction: with one the record is written, without one it is
  // compared. fStale is cleared only after the write has succeeded; an error code is thrown and
  // leaves the flag as it was.
  if (aTransaction) {
    platform::TMemoryStream stream;
    stream.WriteBuffer(current.data(), int32_t(current.size()));
    if (TqvErrorCode code = aStreamEngine->WriteStream(aTransaction, kVersionStream, &stream); code != 0)
      throw EqvFulltextTableEngineException(code);
    fStale = false;
    return;
  }
  // Anything that does not read as the current record makes the tokens
  // stale.
  platform::TMemoryStream stream;
  const bool read = aStreamEngine->ReadStream(nullptr, kVersionStream, &stream) == 0;
  // The order of the tests matters: a failed read or another size settles the result before
  // memcmp, which therefore compares two buffers of equal length. The current record is never
  // empty, as its three fixed numbers alone take 12 bytes.
  fStale = !read || stream.Size() != int64_t(current.size()) ||
           std::memcmp(stream.Memory(), current.data(), current.size()) != 0;
}

void TqvFulltextTableEngine::Retokenize(TqvBaseTransaction* aTransaction, TqvBaseRecordEngine* aRecords,
                                        TqvBaseBlobEngine* aBlobs, TqvBaseStreamEngine* aStreamEngine)
{
  // Every token index empties: the bit arrays behind the keys go first.
  std::set<TqvBaseIndexEngine*> emptied;
  auto empty = [&](TqvBaseIndexEngine* aIndex) {
    if (aIndex && emptied.insert(aIndex).second)
      aIndex->DropAllKeys(aTransaction);
  };
  for (auto& index : fIndexEngines)
    ForEachTokenIndex(index->GetTokenIndexHub(), [&](TqvBaseTokenIndexTableEngine* aIndex) {
      if (auto* bits = platform::As<TqvBitArrayTokenIndexTableEngine>(aIndex)) {
        // The two directions are taken to refer to the same bit arrays, so walking one of them is
        // enough to find the BLOBs. The reverse index is used only where there is no forward one.
        TqvBaseIndexEngine* keys =
            bits->GetForwardIndexEngine() ? bits->GetForwardIndexEngine() : bits->GetReverseIndexEngine();
        // Keys that an earlier token index has already emptied are skipped, as their BLOBs were
        // deleted with them. This block has to run before the keys are dropped: afterwards nothing
        // would lead to the BLOBs any more.
        if (keys && fBlobEngine && !emptied.count(keys)) {
          // In these indexes the reference number of a key is the number of its bit array BLOB,
          // not of a record. The numbers are collected during the walk and the BLOBs deleted after
          // it; the set drops repeated numbers, so no BLOB is deleted twice.
          std::set<TqvRefNr> arrays;
          TqvIndexPathPtr path = keys->CreatePath();
          path->SetToBegin();
          while (keys->GetNextKey(aTransaction, path.get(), nullptr))
            arrays.insert(path->GetRefNr());
          for (TqvRefNr blobNr : arrays)
            fBlobEngine->DeleteBlob(aTransaction, TqvBlobNr(blobNr));
        }
        empty(bits->GetForwardIndexEngine());
        empty(bits->GetReverseIndexEngine());
      } else if (auto* main = platform::As<TqvMainIndexTokenIndexTableEngine>(aIndex)) {
        // This kind of token index keeps its keys in one of the table's own indexes and has no bit
        // arrays, so dropping the keys is all it needs.
        empty(main->GetMainIndexEngine());
      }
    });

  // Every record is inserted again, its BLOBs read from the table's BLOB
  // storage in the same transaction. The engine serves its own updates now;
  // a failure leaves the caller to read the record again (still stale).
  fStale = false;
  // The cursor engine comes from the registry, as a cursor's does; the full-text
  // table engine's is the full-text cursor engine.
  TqvFulltextCursorEnginePtr created = TqvBaseFulltextCursorEngine::CreateForTableEngine(this, nullptr);
  // The static_cast below is unchecked, so the exact class is asserted first; a cursor engine of
  // any other class registered for this table engine would stop here. It was made with a null
  // cursor, which is why the BLOB engine is handed to it separately.
  platform::Assert(created->ClassType().ClassNameIs(u"TqvFulltextCursorEngine"));
  auto& engine = static_cast<TqvFulltextCursorEngine&>(*created);
  engine.SetBlobEngine(aBlobs);
  TqvFieldsDescriptor* fields = fDescriptor->FindRelated<TqvFieldsDescriptor>();
  platform::Assert(fields != nullptr && aRecords != nullptr);
  // The buffer has at least one byte, so that data() is a usable pointer even for a record length
  // of 0.
  std::vector<uint8_t> record(size_t(std::max(fields->GetRecordLength(), 1)));
  // Reference number 0 both starts the scan and ends it. The variable goes in as the last position
  // and comes back as the next record's number: with records 3 and 7 it runs 0, 3, 7, 0. The same
  // buffer is filled again for each record, so nothing may keep a pointer into it after Update
  // returns.
  TqvRefNr refNr = 0;
  for (;;) {
    aRecords->GetNextRecord(aTransaction, refNr, record.data(), refNr);
    if (refNr == 0)
      break;
    // A null old record with reference 0 is the insert form of Update. An error is raised at once
    // and ends the rebuild before any versions are recorded.
    qvRaiseIfError(engine.Update(aTransaction, nullptr, 0, record.data(), refNr));
  }
  // This comes last so that the versions are stored only after the whole table has been tokenized
  // with them. aTransaction must not be null here, or the call would compare the old record
  // instead of writing a new one.
  CheckVersions(aStreamEngine, aTransaction);
}

// ---------------------------------------------------------------------------
// TqvFulltextIndexTableEngine

TqvFulltextIndexTableEngine::TqvFulltextIndexTableEngine(TqvFulltextTableEngine* aParent,
                                                         TqvFulltextIndexDescriptor* aDescriptor,
                                                         TqvBaseTransaction* aTransaction)
    : fParent(aParent), fDescriptor(aDescriptor)
{
  // The three hubs are made even when they have no members, so the index engine can hand them out
  // without a test. They stand at the top of their trees and therefore have no owning hub. aParent
  // must already have its storage engines, because the token indexes look them up during this
  // constructor.
  fExtractors = TqvBaseTokenExtractorTableEngine::CreateHubForDescriptor(nullptr, this,
                                                                         aDescriptor->GetTokenExtractorHub(), aTransaction);
  fFilters =
      TqvBaseTokenFilterTableEngine::CreateHubForDescriptor(nullptr, this, aDescriptor->GetTokenFilterHub(), aTransaction);
  fTokenIndexes =
      TqvBaseTokenIndexTableEngine::CreateHubForDescriptor(nullptr, this, aDescriptor->GetTokenIndexHub(), aTransaction);
}

TqvFulltextIndexTableEngine::~TqvFulltextIndexTableEngine()
{
  // Released in the reverse order of their creation.
  fTokenIndexes.reset();
  fFilters.reset();
  fExtractors.reset();
}

platform::TStringList** TqvFulltextIndexTableEngine::GetRegistry()
{
  return &gFulltextIndexEngines;
}

TqvFulltextIndexTableEngine* TqvFulltextIndexTableEngine::Create(TqvFulltextTableEngine* aParent,
                                                                 TqvFulltextIndexDescriptor* aDescriptor,
                                                                 TqvBaseTransaction* aTransaction)
{
  return new TqvFulltextIndexTableEngine(aParent, aDescriptor, aTransaction);
}

std::unique_ptr<TqvFulltextIndexTableEngine> TqvFulltextIndexTableEngine::CreateForDescriptor(
    TqvFulltextTableEngine* aParent, TqvFulltextIndexDescriptor* aDescriptor, TqvBaseTransaction* aTransaction)
{
  // TqvFulltextIndexDescriptor leads to TqvFulltextIndexTableEngine. CreateTableItem is not used
  // because this family has its own class record type, whose Create returns the engine type itself
  // and needs no cast.
  const auto& cls = qvFulltextEngineClass<EqvFulltextIndexTableEngineException>(
      ClassInfo, u"FulltextIndex", aDescriptor->ClassType().ClassName(), u"Descriptor", u"TableEngine");
  return std::unique_ptr<TqvFulltextIndexTableEngine>(cls.Create(aParent, aDescriptor, aTransaction));
}

// ---------------------------------------------------------------------------
// Extractors

TqvBaseTokenExtractorTableEngine::TqvBaseTokenExtractorTableEngine(TqvFulltextIndexTableEngine* aParent,
                                                                   TqvBaseTokenExtractorDescriptor* aDescriptor,
                                                                   TqvBaseTransaction* aTransaction)
    : TqvBaseTokenSourceTableEngine(aParent), fDescriptor(aDescriptor)
{
  // An extractor can have filters of its own, apart from those of the full-text index. The pointer
  // is null when it has none, so users of it must test it.
  fFilters = TqvBaseTokenFilterTableEngine::CreateOwnHub(aParent, aDescriptor->GetTokenFilterHub(), aTransaction);
}

TqvBaseTokenExtractorTableEngine::~TqvBaseTokenExtractorTableEngine() = default;

platform::TStringList** TqvBaseTokenExtractorTableEngine::GetRegistry()
{
  return &gExtractorEngines;
}

std::unique_ptr<TqvBaseTokenExtractorTableEngine> TqvBaseTokenExtractorTableEngine::CreateForDescriptor(
    TqvTokenExtractorHubTableEngine* aHub, TqvFulltextIndexTableEngine* aParent,
    TqvBaseTokenExtractorDescriptor* aDescriptor, TqvBaseTransaction* aTransaction)
{
  auto engine = CreateTableItem<TqvBaseTokenExtractorTableEngine, EqvBaseTokenExtractorTableEngineException>(
      ClassInfo, u"TokenExtractor", aParent, aDescriptor, aTransaction);
  // Create has no parameter for the hub, so the link is set only after construction. The
  // constructors of extractors, and whatever they call, must not read fOwningHub.
  engine->fOwningHub = aHub;
  return engine;
}

std::unique_ptr<TqvTokenExtractorHubTableEngine> TqvBaseTokenExtractorTableEngine::CreateHubForDescriptor(
    TqvTokenExtractorHubTableEngine* aHub, TqvFulltextIndexTableEngine* aParent,
    TqvTokenExtractorHubDescriptor* aDescriptor, TqvBaseTransaction* aTransaction)
{
  // The hub class is required here, not just the family's base, so that the caller gets the hub
  // type with its list. A descriptor that resolves to a single extractor raises 15503.
  auto engine = CreateTableItem<TqvTokenExtractorHubTableEngine, EqvBaseTokenExtractorTableEngineException>(
      ClassInfo, u"TokenExtractor", aParent, aDescriptor, aTransaction);
  engine->fOwningHub = aHub;
  return engine;
}

TqvTokenExtractorHubTableEngine::TqvTokenExtractorHubTableEngine(TqvFulltextIndexTableEngine* aParent,
                                                                 TqvTokenExtractorHubDescriptor* aDescriptor,
                                                                 TqvBaseTransaction* aTransaction)
    : TqvBaseTokenExtractorTableEngine(aParent, aDescriptor, aTransaction), fHubDescriptor(aDescriptor)
{
  // Runs after the base constructor has stored the parent, which CreateExtractors hands on to the
  // members. If one of them throws, those already made are released along with fExtractors.
  CreateExtractors(aTransaction);
}

TqvTokenExtractorHubTableEngine::~TqvTokenExtractorHubTableEngine()
{
  // Members go last made first. A vector's own destructor does not promise any order, hence the
  // loop.
  while (!fExtractors.empty())
    fExtractors.pop_back();
}

TqvBaseRegisterableEngine* TqvTokenExtractorHubTableEngine::Create(TqvFulltextIndexTableEngine* aParent,
                                                                   TqvDictionaryItem* aDescriptor,
                                                                   TqvBaseTransaction* aTransaction)
{
  return new TqvTokenExtractorHubTableEngine(
      aParent, DescriptorAs<TqvTokenExtractorHubTableEngine, TqvTokenExtractorHubDescriptor>(aDescriptor),
      aTransaction);
}

void TqvTokenExtractorHubTableEngine::CreateExtractors(TqvBaseTransaction* aTransaction)
{
  for (int32_t i = 0; i < fHubDescriptor->GetTokenExtractorCount(); ++i)
    fExtractors.push_back(
        CreateForDescriptor(this, GetParent(), fHubDescriptor->GetTokenExtractor(i), aTransaction));
}

TqvFieldTokenExtractorTableEngine::TqvFieldTokenExtractorTableEngine(TqvFulltextIndexTableEngine* aParent,
                                                                     TqvFieldTokenExtractorDescriptor* aDescriptor,
                                                                     TqvBaseTransaction* aTransaction)
    : TqvBaseTokenExtractorTableEngine(aParent, aDescriptor, aTransaction), fFieldDescriptor(aDescriptor)
{
}

TqvBaseRegisterableEngine* TqvFieldTokenExtractorTableEngine::Create(TqvFulltextIndexTableEngine* aParent,
                                                                     TqvDictionaryItem* aDescriptor,
                                                                     TqvBaseTransaction* aTransaction)
{
  return new TqvFieldTokenExtractorTableEngine(
      aParent, DescriptorAs<TqvFieldTokenExtractorTableEngine, TqvFieldTokenExtractorDescriptor>(aDescriptor),
      aTransaction);
}

// ---------------------------------------------------------------------------
// Filters

TqvBaseTokenFilterTableEngine::TqvBaseTokenFilterTableEngine(TqvFulltextIndexTableEngine* aParent,
                                                             TqvBaseTokenFilterDescriptor* aDescriptor,
                                                             TqvBaseTransaction*)
    : TqvBaseTokenSourceTableEngine(aParent), fDescriptor(aDescriptor)
{
}

platform::TStringList** TqvBaseTokenFilterTableEngine::GetRegistry()
{
  return &gFilterEngines;
}

std::unique_ptr<TqvBaseTokenFilterTableEngine> TqvBaseTokenFilterTableEngine::CreateForDescriptor(
    TqvTokenFilterHubTableEngine* aHub, TqvFulltextIndexTableEngine* aParent, TqvBaseTokenFilterDescriptor* aDescriptor,
    TqvBaseTransaction* aTransaction)
{
  // The family's base is the required class here, so both single filters and nested hubs are
  // accepted.
  auto engine = CreateTableItem<TqvBaseTokenFilterTableEngine, EqvBaseTokenFilterTableEngineException>(
      ClassInfo, u"TokenFilter", aParent, aDescriptor, aTransaction);
  engine->fOwningHub = aHub;
  return engine;
}

std::unique_ptr<TqvTokenFilterHubTableEngine> TqvBaseTokenFilterTableEngine::CreateHubForDescriptor(
    TqvTokenFilterHubTableEngine* aHub, TqvFulltextIndexTableEngine* aParent, TqvTokenFilterHubDescriptor* aDescriptor,
    TqvBaseTransaction* aTransaction)
{
  auto engine = CreateTableItem<TqvTokenFilterHubTableEngine, EqvBaseTokenFilterTableEngineException>(
      ClassInfo, u"TokenFilter", aParent, aDescriptor, aTransaction);
  // Set after construction, as with the extractors. The top hub of an index and the own hubs of
  // extractors and token indexes get null.
  engine->fOwningHub = aHub;
  return engine;
}

std::unique_ptr<TqvTokenFilterHubTableEngine> TqvBaseTokenFilterTableEngine::CreateOwnHub(
    TqvFulltextIndexTableEngine* aParent, TqvTokenFilterHubDescriptor* aDescriptor, TqvBaseTransaction* aTransaction)
{
  // A missing descriptor and one without filters both give null, so extractors and token indexes
  // without filters need no hub engine and their users test a single pointer. The filter hub of
  // the index itself does not come this way and exists even when empty.
  if (!aDescriptor || aDescriptor->GetTokenFilterCount() == 0)
    return nullptr;
  return CreateHubForDescriptor(nullptr, aParent, aDescriptor, aTransaction);
}

TqvTokenFilterHubTableEngine::TqvTokenFilterHubTableEngine(TqvFulltextIndexTableEngine* aParent,
                                                           TqvTokenFilterHubDescriptor* aDescriptor,
                                                           TqvBaseTransaction* aTransaction)
    : TqvBaseTokenFilterTableEngine(aParent, aDescriptor, aTransaction), fHubDescriptor(aDescriptor)
{
  CreateFilters(aTransaction);
}

TqvTokenFilterHubTableEngine::~TqvTokenFilterHubTableEngine()
{
  // Filters are released last made first, as in the extractor hub.
  while (!fFilters.empty())
    fFilters.pop_back();
}

TqvBaseRegisterableEngine* TqvTokenFilterHubTableEngine::Create(TqvFulltextIndexTableEngine* aParent,
                                                                TqvDictionaryItem* aDescriptor,
                                                                TqvBaseTransaction* aTransaction)
{
  return new TqvTokenFilterHubTableEngine(
      aParent, DescriptorAs<TqvTokenFilterHubTableEngine, TqvTokenFilterHubDescriptor>(aDescriptor), aTransaction);
}

void TqvTokenFilterHubTableEngine::CreateFilters(TqvBaseTransaction* aTransaction)
{
  // The list keeps the order of the descriptors, so a filter's position here is its position in
  // the dictionary.
  for (int32_t i = 0; i < fHubDescriptor->GetTokenFilterCount(); ++i)
    fFilters.push_back(CreateForDescriptor(this, GetParent(), fHubDescriptor->GetTokenFilter(i), aTransaction));
}

// Defines Create for the single filters, which differ only in their class. The descriptor is
// checked just as a TqvBaseTokenFilterDescriptor; that it is of the kind that belongs to the
// filter follows from the name lookup in CreateTableItem. A filter whose constructor needs a more
// derived descriptor has to write its own Create.
#define QV_FT_FILTER_CREATE(Name)                                                                           \
  TqvBaseRegisterableEngine* Name::Create(TqvFulltextIndexTableEngine* aParent, TqvDictionaryItem* aDescriptor, \
                                          TqvBaseTransaction* aTransaction)                                 \
  {                                                                                                         \
    return new Name(aParent, DescriptorAs<Name, TqvBaseTokenFilterDescriptor>(aDescriptor), aTransaction);  \
  }
QV_FT_FILTER_CREATE(TqvWideCharSeparatorTokenFilterTableEngine)
QV_FT_FILTER_CREATE(TqvCategorySeparatorTokenFilterTableEngine)
QV_FT_FILTER_CREATE(TqvLowercaseLocaleMappingTokenFilterTableEngine)
QV_FT_FILTER_CREATE(TqvUppercaseLocaleMappingTokenFilterTableEngine)
QV_FT_FILTER_CREATE(TqvCustomLocaleMappingTokenFilterTableEngine)
QV_FT_FILTER_CREATE(TqvPreComposeFoldStringTokenFilterTableEngine)
QV_FT_FILTER_CREATE(TqvDecomposeFoldStringTokenFilterTableEngine)
QV_FT_FILTER_CREATE(TqvCustomFoldStringTokenFilterTableEngine)
#undef QV_FT_FILTER_CREATE

// ---------------------------------------------------------------------------
// Token indexes

TqvBaseTokenIndexTableEngine::TqvBaseTokenIndexTableEngine(TqvFulltextIndexTableEngine* aParent,
                                                           TqvBaseTokenIndexDescriptor* aDescriptor,
                                                           TqvBaseTransaction* aTransaction)
    : fParent(aParent), fDescriptor(aDescriptor)
{
  // Filters that belong to this token index alone; null when it has none.
  fFilters = TqvBaseTokenFilterTableEngine::CreateOwnHub(aParent, aDescriptor->GetTokenFilterHub(), aTransaction);
}

TqvBaseTokenIndexTableEngine::~TqvBaseTokenIndexTableEngine() = default;

platform::TStringList** TqvBaseTokenIndexTableEngine::GetRegistry()
{
  return &gTokenIndexEngines;
}

std::unique_ptr<TqvBaseTokenIndexTableEngine> TqvBaseTokenIndexTableEngine::CreateForDescriptor(
    TqvTokenIndexHubTableEngine* aHub, TqvFulltextIndexTableEngine* aParent, TqvBaseTokenIndexDescriptor* aDescriptor,
    TqvBaseTransaction* aTransaction)
{
  auto engine = CreateTableItem<TqvBaseTokenIndexTableEngine, EqvBaseTokenIndexTableEngineException>(
      ClassInfo, u"TokenIndex", aParent, aDescriptor, aTransaction);
  // As with extractors and filters, the hub becomes known only after the constructor has finished.
  engine->fOwningHub = aHub;
  return engine;
}

std::unique_ptr<TqvTokenIndexHubTableEngine> TqvBaseTokenIndexTableEngine::CreateHubForDescriptor(
    TqvTokenIndexHubTableEngine* aHub, TqvFulltextIndexTableEngine* aParent, TqvTokenIndexHubDescriptor* aDescriptor,
    TqvBaseTransaction* aTransaction)
{
  auto engine = CreateTableItem<TqvTokenIndexHubTableEngine, EqvBaseTokenIndexTableEngineException>(
      ClassInfo, u"TokenIndex", aParent, aDescriptor, aTransaction);
  engine->fOwningHub = aHub;
  return engine;
}

TqvTokenIndexHubTableEngine::TqvTokenIndexHubTableEngine(TqvFulltextIndexTableEngine* aParent,
                                                         TqvTokenIndexHubDescriptor* aDescriptor,
                                                         TqvBaseTransaction* aTransaction)
    : TqvBaseTokenIndexTableEngine(aParent, aDescriptor, aTransaction), fHubDescriptor(aDescriptor)
{
  CreateTokenIndices(aTransaction);
}

TqvTokenIndexHubTableEngine::~TqvTokenIndexHubTableEngine()
{
  // Token indexes are released last made first. Their key indexes are not touched, since those
  // belong to the indices engines.
  while (!fTokenIndexes.empty())
    fTokenIndexes.pop_back();
}

TqvBaseRegisterableEngine* TqvTokenIndexHubTableEngine::Create(TqvFulltextIndexTableEngine* aParent,
                                                               TqvDictionaryItem* aDescriptor,
                                                               TqvBaseTransaction* aTransaction)
{
  return new TqvTokenIndexHubTableEngine(
      aParent, DescriptorAs<TqvTokenIndexHubTableEngine, TqvTokenIndexHubDescriptor>(aDescriptor), aTransaction);
}

void TqvTokenIndexHubTableEngine::CreateTokenIndices(TqvBaseTransaction* aTransaction)
{
  for (int32_t i = 0; i < fHubDescriptor->GetTokenIndexCount(); ++i)
    fTokenIndexes.push_back(CreateForDescriptor(this, GetParent(), fHubDescriptor->GetTokenIndex(i), aTransaction));
}

TqvBitArrayTokenIndexTableEngine::TqvBitArrayTokenIndexTableEngine(TqvFulltextIndexTableEngine* aParent,
                                                                   TqvBitArrayTokenIndexDescriptor* aDescriptor,
                                                                   TqvBaseTransaction* aTransaction)
    : TqvBaseTokenIndexTableEngine(aParent, aDescriptor, aTransaction), fBitArrayDescriptor(aDescriptor)
{
  // The handler is optional and stays null when the descriptor names none. It is owned here,
  // whereas fForward and fReverse only point into the table engine's token indices engine and must
  // not be deleted. Either of the two may be null.
  if (TqvBaseBitArrayStorageHandlerDescriptor* handler = aDescriptor->GetStorageHandler())
    fStorageHandler =
        TqvBaseBitArrayStorageHandlerTableEngine::CreateForDescriptor(aParent, handler, aTransaction);
  fForward = GetIndexEngine(aDescriptor->FindForwardIndex());
  fReverse = GetIndexEngine(aDescriptor->FindReverseIndex());
}

TqvBitArrayTokenIndexTableEngine::~TqvBitArrayTokenIndexTableEngine() = default;

TqvBaseRegisterableEngine* TqvBitArrayTokenIndexTableEngine::Create(TqvFulltextIndexTableEngine* aParent,
                                                                    TqvDictionaryItem* aDescriptor,
                                                                    TqvBaseTransaction* aTransaction)
{
  return new TqvBitArrayTokenIndexTableEngine(
      aParent, DescriptorAs<TqvBitArrayTokenIndexTableEngine, TqvBitArrayTokenIndexDescriptor>(aDescriptor),
      aTransaction);
}

TqvBaseIndexEngine* TqvBitArrayTokenIndexTableEngine::GetIndexEngine(TqvIndexDescriptor* aIndexDescriptor) const
{
  // No descriptor means that keys are not kept in this direction.
  if (!aIndexDescriptor)
    return nullptr;
  // Climbs from the token index to its full-text index and on to the table engine. This works
  // during construction because the table engine makes its token indices engine before the first
  // index engine.
  TqvBaseIndicesEngine* indices = GetParent()->GetParent()->GetTokenIndicesEngine();
  platform::Assert(indices != nullptr);
  return indices->GetIndexEngine(aIndexDescriptor->GetIndexNumber());
}

TqvMainIndexTokenIndexTableEngine::TqvMainIndexTokenIndexTableEngine(TqvFulltextIndexTableEngine* aParent,
                                                                     TqvMainIndexTokenIndexDescriptor* aDescriptor,
                                                                     TqvBaseTransaction* aTransaction)
    : TqvBaseTokenIndexTableEngine(aParent, aDescriptor, aTransaction), fMainDescriptor(aDescriptor), fMainIndex(nullptr)
{
  // Here the keys live in the table's own indices engine, which the full-text table engine only
  // borrows. It has to exist before the full-text engine is made and must outlive it, because
  // fMainIndex points into it.
  TqvBaseIndicesEngine* indices = aParent->GetParent()->GetMainIndicesEngine();
  platform::Assert(indices != nullptr);
  fMainIndex = indices->GetIndexEngine(aDescriptor->GetMainIndexNumber());
}

TqvBaseRegisterableEngine* TqvMainIndexTokenIndexTableEngine::Create(TqvFulltextIndexTableEngine* aParent,
                                                                     TqvDictionaryItem* aDescriptor,
                                                                     TqvBaseTransaction* aTransaction)
{
  return new TqvMainIndexTokenIndexTableEngine(
      aParent, DescriptorAs<TqvMainIndexTokenIndexTableEngine, TqvMainIndexTokenIndexDescriptor>(aDescriptor),
      aTransaction);
}

// ---------------------------------------------------------------------------
// Bit-array storage

platform::TStringList** TqvBaseBitArrayStorageHandlerTableEngine::GetRegistry()
{
  return &gStorageHandlerEngines;
}

std::unique_ptr<TqvBaseBitArrayStorageHandlerTableEngine> TqvBaseBitArrayStorageHandlerTableEngine::CreateForDescriptor(
    TqvFulltextIndexTableEngine* aParent, TqvBaseBitArrayStorageHandlerDescriptor* aDescriptor,
    TqvBaseTransaction* aTransaction)
{
  return CreateTableItem<TqvBaseBitArrayStorageHandlerTableEngine, EqvBaseBitArrayStorageHandlerTableEngineException>(
      ClassInfo, u"BitArrayStorageHandler", aParent, aDescriptor, aTransaction);
}

TqvSimpleBitArrayStorageHandlerTableEngine::TqvSimpleBitArrayStorageHandlerTableEngine(
    TqvFulltextIndexTableEngine* aParent, TqvBaseBitArrayStorageHandlerDescriptor* aDescriptor)
    : TqvBaseBitArrayStorageHandlerTableEngine(aParent, aDescriptor),
      fBlobEngine(aParent->GetParent()->GetBlobEngine())
{
  // Bit arrays are stored in the full-text BLOB engine, not in the one that holds the table's BLOB
  // fields. A descriptor tree with a storage handler therefore needs a BLOB descriptor as well.
  platform::Assert(fBlobEngine != nullptr);
}

// Works directly on a BLOB engine, outside any full-text index. The parent is null in this case;
// the bit methods below use nothing but fBlobEngine and so do not need one.
TqvSimpleBitArrayStorageHandlerTableEngine::TqvSimpleBitArrayStorageHandlerTableEngine(
    TqvBaseBlobEngine* aBlobEngine, TqvBaseBitArrayStorageHandlerDescriptor* aDescriptor)
    : TqvBaseBitArrayStorageHandlerTableEngine(nullptr, aDescriptor), fBlobEngine(aBlobEngine)
{
}

TqvBaseRegisterableEngine* TqvSimpleBitArrayStorageHandlerTableEngine::Create(TqvFulltextIndexTableEngine* aParent,
                                                                              TqvDictionaryItem* aDescriptor,
                                                                              TqvBaseTransaction*)
{
  return new TqvSimpleBitArrayStorageHandlerTableEngine(
      aParent, DescriptorAs<TqvSimpleBitArrayStorageHandlerTableEngine, TqvBaseBitArrayStorageHandlerDescriptor>(
                   aDescriptor));
}

void TqvSimpleBitArrayStorageHandlerTableEngine::Fail(const char16_t* aWhat)
{
  // Always throws, so the checks that call it need no return after it. Each inconsistency in a bit
  // array is reported with the same error code and told apart by its text, such as "Bit array: bit
  // already set".
  throw EqvSimpleBitArrayStorageHandlerTableEngineException(qvErrKeyViol, u"Bit array: %s", {aWhat});
}

uint32_t TqvSimpleBitArrayStorageHandlerTableEngine::Length(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr)
{
  uint32_t length = 0;
  // The result is the length of the whole BLOB, including the 4 bytes of the count in front of the
  // bits.
  if (fBlobEngine->GetBlobLength(aTransaction, length, {}, aBlobNr) != 0)
    Fail(u"length not readable");
  return length;
}

uint32_t TqvSimpleBitArrayStorageHandlerTableEngine::ReadCount(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr)
{
  // The count is the first 4 bytes of the BLOB. ReadBlob delivers into a stream, so a small sink
  // takes the bytes and converts them without a buffer on the heap.
  TqvCountStream stream;
  if (fBlobEngine->ReadBlob(aTransaction, 0, aBlobNr, 4, {}, &stream) != 0)
    Fail(u"count not readable");
  return stream.GetCount();
}

uint8_t TqvSimpleBitArrayStorageHandlerTableEngine::ReadByte(TqvBaseTransaction* aTransaction, uint32_t aOffset,
                                                             TqvBlobNr aBlobNr)
{
  TqvCurrentByteStream stream;
  // aOffset counts from the start of the BLOB, so callers add the 4 count bytes themselves. They
  // also compare it with the length first, as a byte past the end cannot be read here.
  if (fBlobEngine->ReadBlob(aTransaction, aOffset, aBlobNr, 1, {}, &stream) != 0)
    Fail(u"byte not readable");
  return stream.GetByte();
}

TqvBlobNr TqvSimpleBitArrayStorageHandlerTableEngine::CreateBitArray(TqvBaseTransaction* aTransaction, uint32_t aBit)
{
  // Bit n lives in byte n / 8 after the count, at position n % 8 from the lowest bit. For bit 19
  // this gives byte 2 and mask 8, so the new BLOB has 4 + 2 + 1 = 7 bytes: 01 00 00 00 00 00 08.
  const uint32_t byte = aBit / 8;
  // Count 1, the zero bytes below the bit's byte, then that byte.
  std::vector<uint8_t> data(size_t(4) + byte + 1, 0);
  // The count is stored low byte first; its other three bytes are already 0 from the vector's
  // constructor. For bits 0 to 7 the last byte is the one right after the count.
  data[0] = 1;
  data.back() = uint8_t(1u << (aBit % 8));
  TqvBlobNr blobNr = 0;
  fBlobEngine->CreateBlob(aTransaction, blobNr);
  try {
    fBlobEngine->WriteBlob(aTransaction, 0, data.data(), uint32_t(data.size()), blobNr);
  } catch (...) {
    // The caller never learns the number of a BLOB whose first write failed, so it is deleted here
    // or it would be left without an owner. An error from the deletion is swallowed so that the
    // caller sees the one from the write.
    try {
      fBlobEngine->DeleteBlob(aTransaction, blobNr);
    } catch (...) {
    }
    throw;
  }
  return blobNr;
}

void TqvSimpleBitArrayStorageHandlerTableEngine::AddBit(TqvBaseTransaction* aTransaction, uint32_t aBit,
                                                        TqvBlobNr aBlobNr)
{
  const uint32_t byte = aBit / 8;
  const uint8_t mask = uint8_t(1u << (aBit % 8));
  const uint32_t length = Length(aTransaction, aBlobNr);
  // The BLOB must at least hold its count. It may well end before the byte of the new bit, because
  // bytes past the end count as zero.
  if (length < 4)
    Fail(u"too short");
  const uint64_t offset = uint64_t(4) + byte;
  uint8_t value = 0;
  if (offset < length)
    value = ReadByte(aTransaction, uint32_t(offset), aBlobNr);
  // The count must equal the number of set bits. Adding a bit twice would raise the count without
  // setting anything, and RemoveBit would then not recognize the last bit.
  if (value & mask)
    Fail(u"bit already set");
  const uint32_t count = ReadCount(aTransaction, aBlobNr);
  // One more would wrap to 0, a count that RemoveBit rejects.
  if (count == UINT32_MAX)
    Fail(u"count overflow");
  // Everything is checked: extend the BLOB with zero bytes up to the bit's
  // byte (when needed), set the bit, then the count.
  if (offset < length) {
    value |= mask;
    fBlobEngine->WriteBlob(aTransaction, uint32_t(offset), &value, 1, aBlobNr);
  } else {
    // The tail starts at the old end and reaches up to the bit's byte. Adding bit 40 to a BLOB of
    // 7 bytes gives byte 5 and offset 9, so 9 - 7 + 1 = 3 bytes, 00 00 01, are written at offset 7
    // and the length becomes 10. When the offset equals the length, the tail is the bit's byte
    // alone.
    std::vector<uint8_t> tail(size_t(offset - length) + 1, 0);
    tail.back() = mask;
    fBlobEngine->WriteBlob(aTransaction, length, tail.data(), uint32_t(tail.size()), aBlobNr);
  }
  uint8_t countBytes[4];
  qvStoreUInt32(countBytes, count + 1);
  fBlobEngine->WriteBlob(aTransaction, 0, countBytes, 4, aBlobNr);
}

bool TqvSimpleBitArrayStorageHandlerTableEngine::RemoveBit(TqvBaseTransaction* aTransaction, uint32_t aBit,
                                                           TqvBlobNr aBlobNr)
{
  const uint32_t byte = aBit / 8;
  const uint8_t mask = uint8_t(1u << (aBit % 8));
  const uint32_t length = Length(aTransaction, aBlobNr);
  const uint64_t offset = uint64_t(4) + byte;
  // Unlike in AddBit, a byte past the end is an error, since the bit cannot be set there. The
  // offset is at least 4, so passing this test also means that the 4 count bytes are present.
  if (length <= offset)
    Fail(u"too short");
  // The bit is checked before anything changes: a clear bit in the BLOB of
  // another record's last entry must not delete that entry.
  uint8_t value = ReadByte(aTransaction, uint32_t(offset), aBlobNr);
  if (!(value & mask))
    Fail(u"bit not set");
  const uint32_t count = ReadCount(aTransaction, aBlobNr);
  // A set bit with a count of 0 shows that the two disagree; subtracting would wrap to the largest
  // value.
  if (count == 0)
    Fail(u"count 0");
  // The bit tested above is the only one left, so the whole BLOB goes instead of being kept with
  // no bits. The result true tells the caller that aBlobNr no longer exists and that a key
  // referring to it has lost its array.
  if (count == 1) {
    fBlobEngine->DeleteBlob(aTransaction, aBlobNr);
    return true;
  }
  // The BLOB keeps its length even when its last bytes become zero. Removing bit 19 from an array
  // of bits 3 and 19 changes the count from 2 to 1 and the byte at offset 6 from 8 to 0, while the
  // length stays 7.
  uint8_t countBytes[4];
  qvStoreUInt32(countBytes, count - 1);
  fBlobEngine->WriteBlob(aTransaction, 0, countBytes, 4, aBlobNr);
  value = uint8_t(value & ~mask);
  fBlobEngine->WriteBlob(aTransaction, uint32_t(offset), &value, 1, aBlobNr);
  return false;
}

// ---------------------------------------------------------------------------
// Sinks

int32_t TqvCountStream::Read(void*, int32_t)
{
  // The sink only takes data, so there is nothing to read back.
  return 0;
}

int32_t TqvCountStream::Write(const void* aBuffer, int32_t aCount)
{
  // The whole count has to arrive in one call. If it came in pieces, each piece would be decoded
  // as a full number, reading beyond its bytes and replacing the value before it.
  platform::Assert(aCount == 4);
  fCount = qvLoadUInt32(static_cast<const uint8_t*>(aBuffer));
  return aCount;
}

int64_t TqvCountStream::Seek(int64_t, platform::TSeekOrigin)
{
  // The stream has no position; it keeps just the last value written.
  return 0;
}

int32_t TqvCurrentByteStream::Read(void*, int32_t)
{
  return 0;
}

int32_t TqvCurrentByteStream::Write(const void* aBuffer, int32_t aCount)
{
  // Holds exactly one byte, as ReadByte asks for no more; a longer write would mean that the BLOB
  // engine delivered something else.
  platform::Assert(aCount == 1);
  fByte = *static_cast<const uint8_t*>(aBuffer);
  return aCount;
}

int64_t TqvCurrentByteStream::Seek(int64_t, platform::TSeekOrigin)
{
  return 0;
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// Lists the classes that have a Create; the bases are left out because no descriptor should
// resolve to them. A new engine class has to be added here, or the lookup for its descriptor
// raises 15503 when a table that uses it is opened.
const TqvRegisterableEngineClass* const kTableRegistrations[] = {
    &TqvFulltextTableEngine::ClassInfo,
    &TqvFulltextIndexTableEngine::ClassInfo,
    &TqvTokenExtractorHubTableEngine::ClassInfo,
    &TqvFieldTokenExtractorTableEngine::ClassInfo,
    &TqvTokenFilterHubTableEngine::ClassInfo,
    &TqvWideCharSeparatorTokenFilterTableEngine::ClassInfo,
    &TqvCategorySeparatorTokenFilterTableEngine::ClassInfo,
    &TqvLowercaseLocaleMappingTokenFilterTableEngine::ClassInfo,
    &TqvUppercaseLocaleMappingTokenFilterTableEngine::ClassInfo,
    &TqvCustomLocaleMappingTokenFilterTableEngine::ClassInfo,
    &TqvPreComposeFoldStringTokenFilterTableEngine::ClassInfo,
    &TqvDecomposeFoldStringTokenFilterTableEngine::ClassInfo,
    &TqvCustomFoldStringTokenFilterTableEngine::ClassInfo,
    &TqvTokenIndexHubTableEngine::ClassInfo,
    &TqvSimpleBitArrayStorageHandlerTableEngine::ClassInfo,
    &TqvBitArrayTokenIndexTableEngine::ClassInfo,
    &TqvMainIndexTokenIndexTableEngine::ClassInfo,
};

}  // namespace

void qvsrFulltextTableEngineInitialize()
{
  // Must run before the first table with a full-text descriptor is created or opened, since the
  // engines in its tree are found through these registrations.
  for (const TqvRegisterableEngineClass* cls : kTableRegistrations)
    TqvBaseRegisterableEngine::Register(*cls);
}

void qvsrFulltextTableEngineFinalize()
{
  // Undoes the registrations in reverse order. No full-text table may be opened after this, as its
  // engine classes can no longer be found by name.
  for (auto it = std::rbegin(kTableRegistrations); it != std::rend(kTableRegistrations); ++it)
    TqvBaseRegisterableEngine::Unregister(**it);
}

}  // namespace quill
