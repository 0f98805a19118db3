/*
 * Builds, validates, compares and streams the tree of dictionary items that describes a table's
 * full-text indexing. A fulltext descriptor owns its fulltext indexes, a blob descriptor and a
 * token-indices descriptor; each fulltext index owns hubs of extractors, filters and token
 * indexes, whose named items live in a TqvHubItems list. Items reach one another by lookup through
 * their owners and keep fields and main indexes by number, which change notifications keep
 * current. CheckValid also repairs: it copies settings and locale into key descriptors and creates
 * a missing storage handler and blob. Stream readers find classes by name, so
 * qvsdDataDictionaryFulltextInitialize has to run before a stream is read.
 */
#include "engine/server/fulltext/qvsdDataDictionaryFulltext.h"

#include <functional>
#include <iterator>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/server/fulltext/qvsdKeyEngineToken.h"
#include "platform/Filer.h"
#include "platform/Locales.h"
#include "platform/StringList.h"

namespace quill {

using platform::TReader;
using platform::TWriter;

namespace {

// One class registry for each family of items. The GetRegistry methods hand out the address of the
// pointer, not the list, so that the registration code can replace the pointer itself; nothing in
// this unit creates or frees the lists directly.
platform::TStringList* gFulltextIndexRegistry = nullptr;
platform::TStringList* gExtractorRegistry = nullptr;
platform::TStringList* gFilterRegistry = nullptr;
platform::TStringList* gTokenIndexRegistry = nullptr;
platform::TStringList* gStorageHandlerRegistry = nullptr;

// Tests the name before anything is allocated. AfterConstruction makes the same test again, which
// covers an index that was made without this factory.
template <class T>
TqvFulltextIndexDescriptor* FulltextIndexFactory(platform::TPersistent* aOwner, int32_t aLocationIndex,
                                                 std::u16string_view aName)
{
  // qvCheckIdentifier answers 0 for an acceptable name; any other result is turned into the item
  // exception of class T.
  if (qvCheckIdentifier(aName, qvErrInvalidName, false, true) != 0)
    qvRaiseItemException(T::ClassInfo, qvErrInvalidName);
  return qvNewItem<T>(aOwner, aLocationIndex, aName);
}

template <class T>
TqvBaseFulltextIndexDictionaryItem* ItemFactory(platform::TPersistent* aOwner)
{
  return qvNewItem<T>(aOwner);
}

template <class T>
TqvTokenIndicesDescriptor* TokenIndicesFactory(platform::TPersistent* aOwner, std::string_view aHeaderSection)
{
  return qvNewItem<T>(aOwner, aHeaderSection);
}

// Copies unit by unit, one char for each UTF-16 unit, so the result is UTF-8 only while the name
// stays within ASCII: U+0041 becomes the byte 41, but U+00E4 would become the lone byte E4. The
// callers pass the constant section names of the blob and the token indices.
std::string Utf8Section(std::u16string_view aName)
{
  return std::string(aName.begin(), aName.end());
}

constexpr char16_t kDefaultName[] = u"Default";

// Hubs nested deeper than this in a stream are a damaged stream: their
// reading would exhaust the stack.
constexpr int32_t kMaxHubNesting = 64;
// Counted for each thread, because nested hubs are read by recursion on one thread's stack; two
// threads that read separate streams must not use up each other's limit.
thread_local int32_t tHubReadDepth = 0;

// Holds one level of hub reading for as long as it lives. The destructor gives the level back also
// when an exception leaves the reading, so a failed stream does not shorten the limit for the next
// one on the same thread.
class THubReadDepth {
 public:
  explicit THubReadDepth(const TqvDictionaryItem& aHub)
  {
    // The test comes before the increment: when it raises, the object was never constructed, its
    // destructor does not run, and the counter stays balanced. With 63 levels open the next hub
    // still passes and makes it 64; the one after that is refused.
    if (tHubReadDepth >= kMaxHubNesting)
      qvRaiseItemException(aHub.ItemClass(), qvErrIncompatibleStream);
    ++tHubReadDepth;
  }
  ~THubReadDepth() { --tHubReadDepth; }
  // A copy would count down a second time for a level that was counted up once.
  THubReadDepth(const THubReadDepth&) = delete;
  THubReadDepth& operator=(const THubReadDepth&) = delete;
};

}  // namespace

// The class records tie each class to its parent, its exception class and its factory. A nullptr
// factory marks a class that serves only as a base: TqvHubItems::Add stops on it with an
// assertion, and TqvHubItems::Read reports it as an unsupported class. The parent given here must
// agree with the C++ parent, because InheritsFrom tests stand in front of the static casts in this
// unit.
QV_IMPLEMENT_ITEM_CLASS(TqvFulltextDescriptor, TqvBaseCustomDescriptor, TqvCustomDescriptorClass,
                        EqvFulltextDescriptorException, &qvCustomDescriptorFactory<TqvFulltextDescriptor>)
QV_IMPLEMENT_ITEM_CLASS(TqvBaseFulltextDictionaryItem, TqvLocalizedDictionaryItem, TqvDictionaryItemClass,
                        EqvBaseFulltextDictionaryItemException)
QV_IMPLEMENT_ITEM_CLASS(TqvFulltextIndexDescriptor, TqvBaseFulltextDictionaryItem, TqvFulltextIndexDescriptorClass,
                        EqvFulltextIndexDescriptorException, &FulltextIndexFactory<TqvFulltextIndexDescriptor>)

// Classes TqvStem with the exception class EqvStemException.
#define QV_IMPLEMENT_FT_ITEM(Stem, Parent, Factory) \
  QV_IMPLEMENT_ITEM_CLASS(Tqv##Stem, Parent, TqvFulltextIndexItemClass, Eqv##Stem##Exception, Factory)
#define QV_IMPLEMENT_FT_ITEM_EX(Name, Parent, Exception, Factory) \
  QV_IMPLEMENT_ITEM_CLASS(Name, Parent, TqvFulltextIndexItemClass, Exception, Factory)

QV_IMPLEMENT_ITEM_CLASS(TqvBaseFulltextIndexDictionaryItem, TqvBaseFulltextDictionaryItem, TqvFulltextIndexItemClass,
                        EqvBaseFulltextIndexDictionaryItemException, nullptr)
QV_IMPLEMENT_FT_ITEM(NumberedFulltextIndexDictionaryItem, TqvBaseFulltextIndexDictionaryItem, nullptr)
QV_IMPLEMENT_FT_ITEM(BaseTokenSourceDescriptor, TqvNumberedFulltextIndexDictionaryItem, nullptr)
QV_IMPLEMENT_FT_ITEM(BaseTokenExtractorDescriptor, TqvBaseTokenSourceDescriptor, nullptr)
QV_IMPLEMENT_FT_ITEM(TokenExtractorHubDescriptor, TqvBaseTokenExtractorDescriptor,
                     &ItemFactory<TqvTokenExtractorHubDescriptor>)
QV_IMPLEMENT_FT_ITEM(FieldTokenExtractorDescriptor, TqvBaseTokenExtractorDescriptor,
                     &ItemFactory<TqvFieldTokenExtractorDescriptor>)
QV_IMPLEMENT_FT_ITEM(BaseTokenFilterDescriptor, TqvBaseTokenSourceDescriptor, nullptr)
QV_IMPLEMENT_FT_ITEM(TokenFilterHubDescriptor, TqvBaseTokenFilterDescriptor,
                     &ItemFactory<TqvTokenFilterHubDescriptor>)
QV_IMPLEMENT_FT_ITEM(BaseSeparatorTokenFilterDescriptor, TqvBaseTokenFilterDescriptor, nullptr)
QV_IMPLEMENT_FT_ITEM(WideCharSeparatorTokenFilterDescriptor, TqvBaseSeparatorTokenFilterDescriptor,
                     &ItemFactory<TqvWideCharSeparatorTokenFilterDescriptor>)
QV_IMPLEMENT_FT_ITEM(CategorySeparatorTokenFilterDescriptor, TqvBaseSeparatorTokenFilterDescriptor,
                     &ItemFactory<TqvCategorySeparatorTokenFilterDescriptor>)
QV_IMPLEMENT_FT_ITEM(BaseLocaleMappingTokenFilterDescriptor, TqvBaseTokenFilterDescriptor, nullptr)
QV_IMPLEMENT_FT_ITEM_EX(TqvLowercaseLocaleMappingTokenFilterDescriptor, TqvBaseLocaleMappingTokenFilterDescriptor,
                        EqvBaseLocaleMappingTokenFilterDescriptorException,
                        &ItemFactory<TqvLowercaseLocaleMappingTokenFilterDescriptor>)
QV_IMPLEMENT_FT_ITEM_EX(TqvUppercaseLocaleMappingTokenFilterDescriptor, TqvBaseLocaleMappingTokenFilterDescriptor,
                        EqvBaseLocaleMappingTokenFilterDescriptorException,
                        &ItemFactory<TqvUppercaseLocaleMappingTokenFilterDescriptor>)
QV_IMPLEMENT_FT_ITEM(CustomLocaleMappingTokenFilterDescriptor, TqvBaseLocaleMappingTokenFilterDescriptor,
                     &ItemFactory<TqvCustomLocaleMappingTokenFilterDescriptor>)
QV_IMPLEMENT_FT_ITEM(BaseFoldStringTokenFilterDescriptor, TqvBaseTokenFilterDescriptor, nullptr)
QV_IMPLEMENT_FT_ITEM_EX(TqvPreComposeFoldStringTokenFilterDescriptor, TqvBaseFoldStringTokenFilterDescriptor,
                        EqvBaseFoldStringTokenFilterDescriptorException,
                        &ItemFactory<TqvPreComposeFoldStringTokenFilterDescriptor>)
QV_IMPLEMENT_FT_ITEM_EX(TqvDecomposeFoldStringTokenFilterDescriptor, TqvBaseFoldStringTokenFilterDescriptor,
                        EqvBaseFoldStringTokenFilterDescriptorException,
                        &ItemFactory<TqvDecomposeFoldStringTokenFilterDescriptor>)
QV_IMPLEMENT_FT_ITEM(CustomFoldStringTokenFilterDescriptor, TqvBaseFoldStringTokenFilterDescriptor,
                     &ItemFactory<TqvCustomFoldStringTokenFilterDescriptor>)
QV_IMPLEMENT_FT_ITEM(BaseTokenIndexDescriptor, TqvNumberedFulltextIndexDictionaryItem, nullptr)
QV_IMPLEMENT_FT_ITEM(TokenIndexHubDescriptor, TqvBaseTokenIndexDescriptor, &ItemFactory<TqvTokenIndexHubDescriptor>)
QV_IMPLEMENT_FT_ITEM(BitArrayTokenIndexDescriptor, TqvBaseTokenIndexDescriptor,
                     &ItemFactory<TqvBitArrayTokenIndexDescriptor>)
QV_IMPLEMENT_FT_ITEM(MainIndexTokenIndexDescriptor, TqvBaseTokenIndexDescriptor,
                     &ItemFactory<TqvMainIndexTokenIndexDescriptor>)
QV_IMPLEMENT_FT_ITEM(BaseBitArrayStorageHandlerDescriptor, TqvBaseFulltextIndexDictionaryItem, nullptr)
QV_IMPLEMENT_FT_ITEM(SimpleBitArrayStorageHandlerDescriptor, TqvBaseBitArrayStorageHandlerDescriptor,
                     &ItemFactory<TqvSimpleBitArrayStorageHandlerDescriptor>)
constinit const TqvTokenIndicesDescriptorClass TqvTokenIndicesDescriptor::ClassInfo{
    {QV_ITEM_CLASS_RECORD(TqvTokenIndicesDescriptor, TqvBaseIndicesDescriptor, EqvTokenIndicesDescriptorException),
     &TqvTokenIndicesDescriptor::DefaultKeyClass, &TqvTokenIndicesDescriptor::DefaultIndexClass},
    &TokenIndicesFactory<TqvTokenIndicesDescriptor>};

#undef QV_IMPLEMENT_FT_ITEM
#undef QV_IMPLEMENT_FT_ITEM_EX

// The stream part of a class that keeps nothing of its own: after the
// parent's part, only the class's version tag 1 (read: 1 and no other).
#define QV_FT_TAG_ONLY_STREAM(Name, Parent)                    \
  void Name::WriteToStream(TWriter& aWriter, int32_t aVersion) \
  {                                                            \
    Parent::WriteToStream(aWriter, aVersion);                  \
    aWriter.WriteInteger(1);                                   \
  }                                                            \
  void Name::ReadFromStream(TReader& aReader)                  \
  {                                                            \
    Parent::ReadFromStream(aReader);                           \
    ReadVersion(aReader, 1, 1);                                \
  }

// The own part of the custom-flags filters: SetFlags, and in the stream
// the version tag 1 and the flags.
#define QV_FT_CUSTOM_FLAGS_PART(Name, Parent)                  \
  void Name::SetFlags(uint32_t aFlags)                         \
  {                                                            \
    CheckNotReadOnly();                                        \
    fFlags = aFlags;                                           \
  }                                                            \
  void Name::WriteToStream(TWriter& aWriter, int32_t aVersion) \
  {                                                            \
    Parent::WriteToStream(aWriter, aVersion);                  \
    aWriter.WriteInteger(1);                                   \
    aWriter.WriteInteger(static_cast<int32_t>(fFlags));        \
  }                                                            \
  void Name::ReadFromStream(TReader& aReader)                  \
  {                                                            \
    Parent::ReadFromStream(aReader);                           \
    ReadVersion(aReader, 1, 1);                                \
    CheckNotReadOnly();                                        \
    fFlags = static_cast<uint32_t>(aReader.ReadInteger());     \
  }

// The filter hub of the token extractors and token indexes: made after
// construction, validated, compared, and in the stream after the version
// tag 1.
#define QV_FT_FILTER_HUB_OWNER(Name, Parent)                                                               \
  void Name::AfterConstruction()                                                                           \
  {                                                                                                        \
    Parent::AfterConstruction();                                                                           \
    fFilters.reset(NewHub<TqvTokenFilterHubDescriptor>(this));                                             \
  }                                                                                                        \
  void Name::CheckValid()                                                                                  \
  {                                                                                                        \
    Parent::CheckValid();                                                                                  \
    fFilters->CheckValid();                                                                                \
  }                                                                                                        \
  bool Name::IsEqual(const TqvDictionaryItem* aOther) const                                                \
  {                                                                                                        \
    return Parent::IsEqual(aOther) && fFilters->IsEqual(static_cast<const Name*>(aOther)->fFilters.get()); \
  }                                                                                                        \
  void Name::WriteToStream(TWriter& aWriter, int32_t aVersion)                                             \
  {                                                                                                        \
    Parent::WriteToStream(aWriter, aVersion);                                                              \
    aWriter.WriteInteger(1);                                                                               \
    fFilters->WriteToStream(aWriter, aVersion);                                                            \
  }                                                                                                        \
  void Name::ReadFromStream(TReader& aReader)                                                              \
  {                                                                                                        \
    Parent::ReadFromStream(aReader);                                                                       \
    ReadVersion(aReader, 1, 1);                                                                            \
    fFilters->ReadFromStream(aReader);                                                                     \
  }

// What the three hubs do alike through their item lists: free the items
// in the hub's own destructor, validate and compare them, and in the
// stream after the version tag 1 the list, read with the registry of Parent's family (Word names it in
// 15499; DefaultName replaces an empty name).
#define QV_FT_HUB_PART(Name, Parent, Word, DefaultName)                                         \
  Name::~Name()                                                                                 \
  {                                                                                             \
    fItems.Clear();                                                                             \
  }                                                                                             \
  void Name::CheckValid()                                                                       \
  {                                                                                             \
    Parent::CheckValid();                                                                       \
    fItems.CheckValid(*this);                                                                   \
  }                                                                                             \
  bool Name::IsEqual(const TqvDictionaryItem* aOther) const                                     \
  {                                                                                             \
    return Parent::IsEqual(aOther) && fItems.IsEqual(static_cast<const Name*>(aOther)->fItems); \
  }                                                                                             \
  void Name::WriteToStream(TWriter& aWriter, int32_t aVersion)                                  \
  {                                                                                             \
    Parent::WriteToStream(aWriter, aVersion);                                                   \
    aWriter.WriteInteger(1);                                                                    \
    fItems.Write(aWriter, aVersion);                                                            \
  }                                                                                             \
  void Name::ReadFromStream(TReader& aReader)                                                   \
  {                                                                                             \
    Parent::ReadFromStream(aReader);                                                            \
    ReadVersion(aReader, 1, 1);                                                                 \
    fItems.Read(*this, aReader, Parent::ClassInfo, Word, DefaultName);                          \
  }

namespace {

// The class registered under aClassName in aFamily's registry that is of
// aFamily's kind; else 15499 "%s class is not supported: %s" with aWord
// and aShownName.
template <class Meta>
const Meta& FindInFamily(const TqvDictionaryItem& aReader, const Meta& aFamily, std::u16string_view aClassName,
                         std::u16string_view aWord, std::u16string_view aShownName)
{
  // The lookup takes the registry from aFamily, and one registry can hold classes beside the
  // wanted family, so finding the name is not enough. The InheritsFrom test is also what the cast
  // to Meta below rests on.
  const TqvRegisterableDescriptorClass* cls = TqvBaseRegisterableDescriptor::FindClassByName(aFamily, aClassName);
  if (!cls || !cls->InheritsFrom(aFamily))
    qvRaiseItemException(aReader.ItemClass(), qvErrUnsupportedDescriptor,
                         platform::Format(u"%s class is not supported: %s", {aWord, aShownName}));
  return static_cast<const Meta&>(*cls);
}

// A number the owner keeps for a field or an index follows a change; the
// removal of what it names is refused before it happens.
void FollowNumber(const TqvDictionaryItem& aItem, int32_t& aNumber, bool aBefore, int32_t aOld, int32_t aNew,
                  const std::function<std::u16string()>& aRefusal)
{
  // A negative number refers to nothing, so neither a removal nor a renumbering can concern it.
  // This also means that aOld is not negative whenever aRefusal is called.
  if (aNumber < 0)
    return;
  if (aBefore) {
    // A negative aNew stands for removal. With aNumber 2, the announcement of 2 to -1 raises here,
    // while 2 to 5 or 1 to -1 passes. The message comes from a function so that the name of the
    // field or index is looked up only when it is needed, while the thing still exists.
    if (aOld == aNumber && aNew < 0)
      qvRaiseItemException(aItem.ItemClass(), qvErrInUse, aRefusal());
    // The first call may only object. The number is moved by the second call, after the change has
    // happened, so a change that another item refuses leaves this number as it was.
    return;
  }
  qvFollowNumberChange(aNumber, aOld, aNew);
}

// A new hub of class T owned by aOwner.
template <class T>
T* NewHub(TqvDictionaryItem* aOwner)
{
  // The cast holds because the records of the hub classes carry ItemFactory of that same class.
  // The result is a bare pointer that the caller has to take into an owning pointer at once.
  return static_cast<T*>(T::ClassInfo.Create(aOwner));
}

TqvMainIndicesDescriptor* MainIndicesOf(TqvDictionaryItem& aItem)
{
  // Can answer nullptr. Callers test for that, except GetLocationIndex and GetMainIndex, which
  // first run a check that raises when there are no main indices.
  return aItem.FindRelated<TqvMainIndicesDescriptor>();
}

// Locale id and compare flags of the effective locale, 0 and 0 without.
void EffectiveLocale(TqvLocalizedDictionaryItem& aItem, uint32_t& aLocale, uint32_t& aFlags)
{
  aLocale = 0;
  aFlags = 0;
  if (TqvLocaleDescriptor* locale = aItem.GetLocaleDescriptor()) {
    aLocale = locale->GetLocale();
    aFlags = locale->GetCompareFlags();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Hub lists

template <class T>
T* TqvHubItems<T>::Get(const TqvDictionaryItem& aHub, int32_t aIndex) const
{
  // The hub is passed in only to give the exception its class. The list keeps ownership of the
  // item it returns, so the pointer ends with the item's removal.
  if (aIndex < 0 || aIndex >= Count())
    qvRaiseItemException(aHub.ItemClass(), qvErrInvalidDescNum, platform::Format(u"Index out of bounds: %d", {aIndex}));
  return fEntries[size_t(aIndex)].Item.get();
}

// Get is called for its range check alone; its result is not used. The reference points into the
// vector and is good only until an item is added or removed.
template <class T>
const std::u16string& TqvHubItems<T>::Name(const TqvDictionaryItem& aHub, int32_t aIndex) const
{
  Get(aHub, aIndex);
  return fEntries[size_t(aIndex)].Name;
}

// A linear search with SameText, so two names that differ only in case count as the same name; Add
// relies on that for its uniqueness test. The answer is -1 when no entry matches.
template <class T>
int32_t TqvHubItems<T>::IndexOf(std::u16string_view aName) const
{
  for (size_t i = 0; i < fEntries.size(); ++i)
    if (platform::SameText(fEntries[i].Name, aName))
      return static_cast<int32_t>(i);
  return -1;
}

// All checks come before the item is made, so a refused call leaves the list as it was. A bad or
// duplicate name raises an item exception, whereas a class without a factory or of another family
// is a caller's mistake and ends in an assertion.
template <class T>
T* TqvHubItems<T>::Add(TqvDictionaryItem& aHub, std::u16string_view aName, const TqvFulltextIndexItemClass& aClass,
                       std::u16string_view aDefaultName)
{
  aHub.CheckNotReadOnly();
  const std::u16string name(aName.empty() ? aDefaultName : aName);
  if (qvCheckIdentifier(name, qvErrInvalidName, false, true) != 0)
    qvRaiseItemException(aHub.ItemClass(), qvErrInvalidName);
  if (IndexOf(name) >= 0)
    qvRaiseItemException(aHub.ItemClass(), qvErrNameNotUnique,
                         platform::Format(u"Name not unique in this context: %s", {name}));
  if (!aClass.Create || !aClass.InheritsFrom(T::ClassInfo))
    platform::AssertionFailure();
  // The owning pointer frees the new item if one of the next steps throws. Without the
  // InheritsFrom test above, this cast could turn a filter into an extractor.
  TqvItemPtr<T> item(static_cast<T*>(aClass.Create(&aHub)));
  // An item's number is its position in the hub. Count is read before the entry is appended, so
  // with two items present the third gets number 2. ReadFromStream of a numbered item later
  // compares the stored number with this one.
  item->SetNumber(Count());
  fEntries.push_back({name, std::move(item)});
  return fEntries.back().Item.get();
}

// Unlike Get, an index out of range is quietly ignored. The steps have a fixed order: take leave,
// leave the list, be freed, and only then are the items behind it renumbered.
template <class T>
void TqvHubItems<T>::Remove(TqvDictionaryItem& aHub, int32_t aIndex)
{
  aHub.CheckNotReadOnly();
  if (aIndex < 0 || aIndex >= Count())
    return;
  // The item still has its name while it takes leave.
  fEntries[size_t(aIndex)].Item->BeforeRemoval();
  // The item is moved out and its entry erased before it is freed, so whatever its destructor
  // looks up finds a list without a half-destroyed or empty entry.
  TqvItemPtr<T> removed = std::move(fEntries[size_t(aIndex)].Item);
  fEntries.erase(fEntries.begin() + aIndex);
  removed.reset();
  // Restores the rule that number equals position. Removing index 1 of four items moves the old 2
  // and 3 down to 1 and 2; the loop starts at aIndex because that place is now taken by the next
  // item.
  for (size_t i = size_t(aIndex); i < fEntries.size(); ++i)
    fEntries[i].Item->SetNumber(static_cast<int32_t>(i));
}

// Goes from the last to the first, so the remaining indexes stay right and no item has to be
// renumbered on the way. Each item passes through Remove and hence through BeforeRemoval, which
// Clear leaves out.
template <class T>
void TqvHubItems<T>::RemoveAll(TqvDictionaryItem& aHub)
{
  aHub.CheckNotReadOnly();
  for (int32_t i = Count() - 1; i >= 0; --i)
    Remove(aHub, i);
}

// Frees the items without the read-only check and without BeforeRemoval, so it can run in a
// destructor. It is meant for teardown and for a reload; for a removal by the user of the hub,
// RemoveAll is the one that lets items withdraw the indexes they own elsewhere.
template <class T>
void TqvHubItems<T>::Clear() noexcept
{
  while (!fEntries.empty())
    fEntries.pop_back();
}

template <class T>
void TqvHubItems<T>::CheckValid(TqvDictionaryItem& aHub)
{
  for (TqvHubEntry<T>& entry : fEntries) {
    if (qvCheckIdentifier(entry.Name, qvErrInvalidName, false, true) != 0)
      qvRaiseItemException(aHub.ItemClass(), qvErrInvalidName);
    entry.Item->CheckValid();
  }
}

// Items are compared by position, so the same filters in another order are not equal; the order of
// filters matters for the tokens they produce.
template <class T>
bool TqvHubItems<T>::IsEqual(const TqvHubItems& aOther) const
{
  if (fEntries.size() != aOther.fEntries.size())
    return false;
  for (size_t i = 0; i < fEntries.size(); ++i)
    if (!fEntries[i].Item->IsEqual(aOther.fEntries[i].Item.get()))
      return false;
  return true;
}

// For each entry the name and the class name go ahead of the item's own data, because Read has to
// choose and create the object before that object can read the rest. The list marks let Read find
// the end without a stored count.
template <class T>
void TqvHubItems<T>::Write(TWriter& aWriter, int32_t aVersion) const
{
  aWriter.WriteListBegin();
  for (const TqvHubEntry<T>& entry : fEntries) {
    aWriter.WriteString(entry.Name);
    aWriter.WriteString(entry.Item->ClassName());
    entry.Item->WriteToStream(aWriter, aVersion);
  }
  aWriter.WriteListEnd();
}

// Replaces the current items by those in the stream, in the layout that Write produces. If an
// entry raises, the entries read before it stay in the hub, so after a failed read the hub has to
// be discarded or read again.
template <class T>
void TqvHubItems<T>::Read(TqvDictionaryItem& aHub, TReader& aReader, const TqvFulltextIndexItemClass& aFamily,
                          std::u16string_view aFamilyWord, std::u16string_view aDefaultName)
{
  aHub.CheckNotReadOnly();
  // Stands before Clear, so a hub that is nested too deeply is refused before its items are
  // touched. It stays alive through the loop below, where an item that is itself a hub comes back
  // into this method.
  THubReadDepth depth(aHub);
  Clear();
  aReader.ReadListBegin();
  while (!aReader.EndOfList()) {
    const std::u16string name = aReader.ReadString();
    const std::u16string className = aReader.ReadString();
    const auto& cls = FindInFamily(aHub, aFamily, className, aFamilyWord, name);
    // Add would answer a class without a factory with an assertion. Here the class name comes from
    // stream data, so it is reported as an unsupported class instead.
    if (!cls.Create)
      qvRaiseItemException(aHub.ItemClass(), qvErrUnsupportedDescriptor,
                           platform::Format(u"%s class is not supported: %s", {aFamilyWord, name}));
    // Add sets the item's number before the item reads itself, which the numbered base class needs
    // for its comparison with the stored number.
    Add(aHub, name, cls, aDefaultName)->ReadFromStream(aReader);
  }
  aReader.ReadListEnd();
}

// The member templates are defined in this file only, so the instances that other units link
// against are made here. A new kind of hub needs its own line, placed after the definitions above.
template class TqvHubItems<TqvBaseTokenExtractorDescriptor>;
template class TqvHubItems<TqvBaseTokenFilterDescriptor>;
template class TqvHubItems<TqvBaseTokenIndexDescriptor>;

// ---------------------------------------------------------------------------
// TqvFulltextDescriptor

TqvFulltextDescriptor* FindFulltextDescriptor(TqvBaseTableDescriptor* aTable, const platform::TClass* aClass)
{
  // A nullptr table is accepted and gives nullptr, as do a table without custom descriptors and a
  // table that has none under the fulltext name.
  TqvCustomDescsDescriptor* custom = aTable ? aTable->GetCustomDescsDescriptor() : nullptr;
  if (!custom)
    return nullptr;
  const int32_t index = custom->IndexOfCustomDescriptor(qvFulltextDescriptorName);
  if (index < 0)
    return nullptr;
  TqvBaseCustomDescriptor* found = custom->GetCustomDescriptor(index);
  const platform::TClass& cls = aClass ? *aClass : TqvFulltextDescriptor::ClassInfo;
  // The second test is not redundant: aClass may be a common base class or an unrelated one, and
  // only descent from TqvFulltextDescriptor makes the cast below valid.
  if (!found->InheritsFrom(cls) || !found->InheritsFrom(TqvFulltextDescriptor::ClassInfo))
    return nullptr;
  return static_cast<TqvFulltextDescriptor*>(found);
}

TqvFulltextDescriptor::TqvFulltextDescriptor(TOwner* aOwner, std::u16string_view aName)
    : TqvBaseCustomDescriptor(aOwner, aName)
{
}

// Calls ClearParts rather than leaving the parts to the member destructors, whose order follows
// the declarations in the class and not the order needed here.
TqvFulltextDescriptor::~TqvFulltextDescriptor()
{
  ClearParts();
}

void TqvFulltextDescriptor::ClearParts() noexcept
{
  // The token indices go first, so that the token indexes freed after them
  // find none to take their indexes from.
  fTokenIndices.reset();
  while (!fIndexes.empty())
    fIndexes.pop_back();
  fBlob.reset();
}

TqvFulltextIndexDescriptor* TqvFulltextDescriptor::GetFulltextIndex(int32_t aIndex) const
{
  if (aIndex < 0 || aIndex >= GetFulltextIndexCount())
    RaiseItemError(qvErrInvalidDescNum, u"Index out of bounds: %d", {aIndex});
  return fIndexes[size_t(aIndex)].get();
}

// Compares like the hub lists, by SameText, and answers nullptr for an unknown name.
// AddFulltextIndex depends on this to keep index names unique.
TqvFulltextIndexDescriptor* TqvFulltextDescriptor::FindFulltextIndex(std::u16string_view aName) const
{
  for (const auto& index : fIndexes)
    if (platform::SameText(index->GetName(), aName))
      return index.get();
  return nullptr;
}

// An empty name becomes "Default" and a nullptr class becomes TqvFulltextIndexDescriptor. A
// negative aLocationIndex asks the new index to look for a suitable main index itself; the
// location is checked in the index's AfterConstruction, not here.
TqvFulltextIndexDescriptor* TqvFulltextDescriptor::AddFulltextIndex(std::u16string_view aName,
                                                                    const TqvFulltextIndexDescriptorClass* aClass,
                                                                    int32_t aLocationIndex)
{
  CheckNotReadOnly();
  const std::u16string name(aName.empty() ? std::u16string_view(kDefaultName) : aName);
  if (FindFulltextIndex(name))
    RaiseItemError(qvErrNameNotUnique, u"Name not unique in this context: %s", {name});
  const TqvFulltextIndexDescriptorClass& cls = aClass ? *aClass : TqvFulltextIndexDescriptor::ClassInfo;
  if (!cls.Create)
    platform::AssertionFailure();
  // Held by an owning pointer until the vector has taken it, so a failing push_back does not leak
  // the index. An index that raises during its construction never reaches the list.
  TqvItemPtr<TqvFulltextIndexDescriptor> index(cls.Create(this, aLocationIndex, name));
  fIndexes.push_back(std::move(index));
  return fIndexes.back().get();
}

// The old blob descriptor is freed before the new one is made: pointers to it end here, and if the
// creation raises, the descriptor is left without one. With nullptr the heap blob class is used.
// The simple storage handler calls this during validation when no blob descriptor exists.
TqvBaseBlobDescriptor* TqvFulltextDescriptor::SetBlobDescriptor(const TqvBlobDescriptorClass* aClass)
{
  CheckNotReadOnly();
  fBlob.reset();
  const TqvBlobDescriptorClass& cls = aClass ? *aClass : TqvHeapBlobDescriptor::ClassInfo;
  if (!cls.Create)
    platform::AssertionFailure();
  fBlob.reset(cls.Create(this, Utf8Section(qvFulltextBlobName)));
  return fBlob.get();
}

// Replaces the whole set of token indices, including the indexes defined in it; it does not carry
// them over. The token index descriptors find their indexes by name, so they answer nullptr until
// indexes of those names are added again.
TqvTokenIndicesDescriptor* TqvFulltextDescriptor::SetIndicesDescriptor(const TqvTokenIndicesDescriptorClass* aClass)
{
  CheckNotReadOnly();
  fTokenIndices.reset();
  const TqvTokenIndicesDescriptorClass& cls = aClass ? *aClass : TqvTokenIndicesDescriptor::ClassInfo;
  if (!cls.Create)
    platform::AssertionFailure();
  fTokenIndices.reset(cls.Create(this, Utf8Section(qvFulltextIndicesName)));
  return fTokenIndices.get();
}

// Answers true even when the part is missing, with nullptr in aItem: for these two kinds of
// descriptor the question is settled here and is not passed on to the parent class. FindRelated
// calls from the token indexes below therefore have to expect nullptr.
bool TqvFulltextDescriptor::FindRelatedDescriptor(const platform::TClass& aClass, TqvDictionaryItem*& aItem,
                                                  TqvDictionaryItem* aRequester)
{
  if (aClass.InheritsFrom(TqvTokenIndicesDescriptor::ClassInfo)) {
    aItem = fTokenIndices.get();
    return true;
  }
  if (aClass.InheritsFrom(TqvBaseBlobDescriptor::ClassInfo)) {
    aItem = fBlob.get();
    return true;
  }
  return TqvBaseCustomDescriptor::FindRelatedDescriptor(aClass, aItem, aRequester);
}

void TqvFulltextDescriptor::CheckValid()
{
  TqvBaseCustomDescriptor::CheckValid();
  // The indexes come first because their validation may change the other two parts: a storage
  // handler may create the blob descriptor, and bit-array token indexes write their settings into
  // keys of the token indices. The blob and the token indices are then checked in their final
  // state.
  for (auto& index : fIndexes)
    index->CheckValid();
  if (fBlob)
    fBlob->CheckValid();
  if (fTokenIndices)
    fTokenIndices->CheckValid();
}

bool TqvFulltextDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  if (!TqvBaseCustomDescriptor::IsEqual(aOther))
    return false;
  // The cast relies on the parent's IsEqual having turned down an item of another class. The
  // overrides further down in this unit are built the same way, so the parent's comparison has to
  // stay first.
  auto* other = static_cast<const TqvFulltextDescriptor*>(aOther);
  if (fIndexes.size() != other->fIndexes.size())
    return false;
  for (size_t i = 0; i < fIndexes.size(); ++i)
    if (!fIndexes[i]->IsEqual(other->fIndexes[i].get()))
      return false;
  return ItemsEqual(fBlob.get(), other->fBlob.get()) && ItemsEqual(fTokenIndices.get(), other->fTokenIndices.get());
}

// Layout: the parent's part, version tag 1, the list of indexes, then the blob and the token
// indices, each behind a Boolean that says whether it is present. ReadFromStream follows the same
// order, so a change here needs one there and a new version tag.
void TqvFulltextDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvBaseCustomDescriptor::WriteToStream(aWriter, aVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteListBegin();
  for (auto& index : fIndexes) {
    aWriter.WriteString(index->ClassName());
    aWriter.WriteString(index->GetName());
    // The location is written by the owner, together with class and name, because the reader needs
    // all of them to create the index; the index's own stream part holds only its hubs.
    aWriter.WriteInteger(index->GetLocationIndexNumber());
    index->WriteToStream(aWriter, aVersion);
  }
  aWriter.WriteListEnd();
  aWriter.WriteBoolean(fBlob != nullptr);
  if (fBlob) {
    aWriter.WriteString(fBlob->ClassName());
    fBlob->WriteToStream(aWriter, aVersion);
  }
  aWriter.WriteBoolean(fTokenIndices != nullptr);
  if (fTokenIndices) {
    aWriter.WriteString(fTokenIndices->ClassName());
    fTokenIndices->WriteToStream(aWriter, aVersion);
  }
}

void TqvFulltextDescriptor::ReadFromStream(TReader& aReader)
{
  TqvBaseCustomDescriptor::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  CheckNotReadOnly();
  // Old parts go before the new ones are read; otherwise an index name in the stream could clash
  // with one that is still in the list.
  ClearParts();
  aReader.ReadListBegin();
  while (!aReader.EndOfList()) {
    const std::u16string className = aReader.ReadString();
    const auto& cls =
        FindInFamily(*this, TqvFulltextIndexDescriptor::ClassInfo, className, u"FulltextIndexDescriptor", className);
    const std::u16string name = aReader.ReadString();
    const int32_t location = aReader.ReadInteger();
    // A negative number would take the default location index: a stream
    // stores the number it was written with.
    if (location < 0)
      RaiseItemError(qvErrInvalidDesc, u"Invalid location index (%d)", {location});
    // Creating the index checks its location against the table's main indices at once, so these
    // must already be in place when the fulltext descriptor is read. Its token indices, on the
    // other hand, are read further down and are not needed yet, since the link to them is by name
    // and is made on demand.
    AddFulltextIndex(name, &cls, location)->ReadFromStream(aReader);
  }
  aReader.ReadListEnd();
  if (aReader.ReadBoolean()) {
    const std::u16string className = aReader.ReadString();
    const auto& cls = FindInFamily(*this, TqvBaseBlobDescriptor::ClassInfo, className, u"BlobDescriptor", className);
    // SetBlobDescriptor would meet a class without a factory with an assertion; a class name taken
    // from a stream gets an exception instead.
    if (!cls.Create)
      RaiseItemError(qvErrUnsupportedDescriptor, u"%s class is not supported: %s", {u"BlobDescriptor", className});
    SetBlobDescriptor(&cls)->ReadFromStream(aReader);
  }
  if (aReader.ReadBoolean()) {
    const std::u16string className = aReader.ReadString();
    const auto& cls = FindInFamily(*this, TqvTokenIndicesDescriptor::ClassInfo, className, u"IndicesDescriptor",
                                   className);
    // Creates an empty set of the stored class first and then lets it read its own indexes and
    // keys.
    SetIndicesDescriptor(&cls)->ReadFromStream(aReader);
  }
}

// ---------------------------------------------------------------------------
// Item bases

QV_FT_TAG_ONLY_STREAM(TqvBaseFulltextDictionaryItem, TqvLocalizedDictionaryItem)

QV_FT_TAG_ONLY_STREAM(TqvBaseFulltextIndexDictionaryItem, TqvBaseFulltextDictionaryItem)

void TqvNumberedFulltextIndexDictionaryItem::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvBaseFulltextIndexDictionaryItem::WriteToStream(aWriter, aVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteInteger(fNumber);
}

void TqvNumberedFulltextIndexDictionaryItem::ReadFromStream(TReader& aReader)
{
  // The stored number is compared, not taken over: the hub has already given the item its
  // position. The third item of a hub has number 2, so a stored 1 means that entries are missing
  // or out of order, and the stream is refused.
  TqvBaseFulltextIndexDictionaryItem::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  if (aReader.ReadInteger() != fNumber)
    RaiseItemError(qvErrIncompatibleStream);
}

// Each level of the class hierarchy writes its own tag after its parent's part, even when it
// stores nothing else. Leaving out a level on one side would shift everything that follows in the
// stream.
QV_FT_TAG_ONLY_STREAM(TqvBaseTokenSourceDescriptor, TqvNumberedFulltextIndexDictionaryItem)

// ---------------------------------------------------------------------------
// TqvFulltextIndexDescriptor

TqvFulltextIndexDescriptor::TqvFulltextIndexDescriptor(TOwner* aOwner, int32_t aLocationIndex,
                                                       std::u16string_view aName)
    : TqvBaseFulltextDictionaryItem(aOwner), fName(aName), fLocationIndex(aLocationIndex)
{
}

TqvFulltextIndexDescriptor::~TqvFulltextIndexDescriptor()
{
  // Comes first, so that no index change can be announced to an object whose hubs are already
  // gone. The flag is set only at the end of AfterConstruction; an index that failed earlier, for
  // example over its name, was never registered.
  if (fRegistered)
    TqvMainIndicesDescriptor::UnregisterIndexChangeNotify(*this);
  fTokenIndexes.reset();
  fFilters.reset();
  fExtractors.reset();
}

// Completes the index in an order that matters: name, location, hubs, registration. An error in
// one of the checks leaves nothing registered, and by the time notifications can arrive the hubs
// exist.
void TqvFulltextIndexDescriptor::AfterConstruction()
{
  TqvBaseFulltextDictionaryItem::AfterConstruction();
  if (qvCheckIdentifier(fName, qvErrInvalidName, false, true) != 0)
    RaiseItemError(qvErrInvalidName);
  // When no main index is suitable, the search answers -1 and the check below raises "Invalid
  // location index (-1)". A fulltext index therefore cannot be made for a table that lacks such an
  // index.
  if (fLocationIndex < 0)
    fLocationIndex = FindDefaultLocationIndex();
  CheckLocationIndex(fLocationIndex);
  fExtractors.reset(NewHub<TqvTokenExtractorHubDescriptor>(this));
  fFilters.reset(NewHub<TqvTokenFilterHubDescriptor>(this));
  fTokenIndexes.reset(NewHub<TqvTokenIndexHubDescriptor>(this));
  TqvMainIndicesDescriptor::RegisterIndexChangeNotify(*this);
  fRegistered = true;
}

platform::TStringList** TqvFulltextIndexDescriptor::GetRegistry()
{
  return &gFulltextIndexRegistry;
}

// A location index must not allow duplicates and must have a key of exactly one field, of type
// Word32 or AutoInc. One 32-bit value then leads to at most one record. A missing set of main
// indices, a number out of range and a key of another class answer false rather than raise.
bool TqvFulltextIndexDescriptor::IsValidLocationIndex(int32_t aIndex)
{
  TqvMainIndicesDescriptor* indices = MainIndicesOf(*this);
  if (!indices || aIndex < 0 || aIndex >= indices->GetIndexCount())
    return false;
  TqvIndexDescriptor* index = indices->GetIndex(aIndex);
  if (index->GetDuplicates() == idAllowDuplicates)
    return false;
  auto* key = platform::As<TqvCompKeyDescriptor>(index->GetKeyDescriptor());
  if (!key || key->GetKeyFieldCount() != 1)
    return false;
  TqvFieldDescriptor* field = key->GetKeyField(0)->GetFieldDescriptor();
  return field && (field->GetFieldType() == qvtWord32 || field->GetFieldType() == qvtAutoInc);
}

void TqvFulltextIndexDescriptor::CheckLocationIndex(int32_t aIndex)
{
  if (!IsValidLocationIndex(aIndex))
    RaiseItemError(qvErrInvalidDesc, u"Invalid location index (%d)", {aIndex});
}

// Prefers the table's default index and otherwise takes the lowest number that qualifies. If index
// 0 is the default but has a string key, 1 allows duplicates and 2 is a unique AutoInc index, the
// answer is 2. No range check is needed for the default, as IsValidLocationIndex makes it.
int32_t TqvFulltextIndexDescriptor::FindDefaultLocationIndex()
{
  TqvMainIndicesDescriptor* indices = MainIndicesOf(*this);
  if (!indices)
    return -1;
  if (IsValidLocationIndex(indices->GetDefaultIndex()))
    return indices->GetDefaultIndex();
  for (int32_t i = 0; i < indices->GetIndexCount(); ++i)
    if (IsValidLocationIndex(i))
      return i;
  return -1;
}

// The check raises when there are no main indices, which is why the next line can use
// MainIndicesOf without a test.
TqvIndexDescriptor* TqvFulltextIndexDescriptor::GetLocationIndex()
{
  CheckLocationIndex(fLocationIndex);
  return MainIndicesOf(*this)->GetIndex(fLocationIndex);
}

void TqvFulltextIndexDescriptor::IndexNumberChange(bool aBefore, int32_t aOld, int32_t aNew)
{
  TqvBaseFulltextDictionaryItem::IndexNumberChange(aBefore, aOld, aNew);
  // Keeps the location on the same main index when indexes are renumbered, and refuses the removal
  // of that index. The name is fetched only for the message, with an empty name when the index
  // cannot be found.
  FollowNumber(*this, fLocationIndex, aBefore, aOld, aNew, [&] {
    TqvMainIndicesDescriptor* indices = MainIndicesOf(*this);
    const std::u16string name = indices && aOld < indices->GetIndexCount() ? indices->GetIndex(aOld)->GetName() : u"";
    return platform::Format(u"Cannot remove index %s because it is still referenced by a fulltext index", {name});
  });
}

void TqvFulltextIndexDescriptor::CheckValid()
{
  TqvBaseFulltextDictionaryItem::CheckValid();
  if (qvCheckIdentifier(fName, qvErrInvalidName, false, true) != 0)
    RaiseItemError(qvErrInvalidName);
  // Tested again although construction tested it: the main index may have been changed since, for
  // instance to allow duplicates or to use more key fields.
  CheckLocationIndex(fLocationIndex);
  fExtractors->CheckValid();
  fFilters->CheckValid();
  fTokenIndexes->CheckValid();
}

bool TqvFulltextIndexDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  if (!TqvBaseFulltextDictionaryItem::IsEqual(aOther))
    return false;
  auto* other = static_cast<const TqvFulltextIndexDescriptor*>(aOther);
  return fLocationIndex == other->fLocationIndex && fExtractors->IsEqual(other->fExtractors.get()) &&
         fFilters->IsEqual(other->fFilters.get()) && fTokenIndexes->IsEqual(other->fTokenIndexes.get());
}

void TqvFulltextIndexDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvBaseFulltextDictionaryItem::WriteToStream(aWriter, aVersion);
  aWriter.WriteInteger(1);
  fExtractors->WriteToStream(aWriter, aVersion);
  fFilters->WriteToStream(aWriter, aVersion);
  fTokenIndexes->WriteToStream(aWriter, aVersion);
}

// The hubs were made by AfterConstruction and are refilled here, not replaced, so pointers to the
// hubs stay good while pointers to their items do not.
void TqvFulltextIndexDescriptor::ReadFromStream(TReader& aReader)
{
  TqvBaseFulltextDictionaryItem::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  fExtractors->ReadFromStream(aReader);
  fFilters->ReadFromStream(aReader);
  fTokenIndexes->ReadFromStream(aReader);
}

// ---------------------------------------------------------------------------
// Token extractors

TqvBaseTokenExtractorDescriptor::TqvBaseTokenExtractorDescriptor(TOwner* aOwner)
    : TqvBaseTokenSourceDescriptor(aOwner)
{
}

TqvBaseTokenExtractorDescriptor::~TqvBaseTokenExtractorDescriptor() = default;

platform::TStringList** TqvBaseTokenExtractorDescriptor::GetRegistry()
{
  return &gExtractorRegistry;
}

// A hub of extractors is itself an extractor and so has a filter hub of its own beside its items.
// In its stream the filters therefore come before the list of items. Filters do not use this part,
// so making a filter hub does not set off the making of another one.
QV_FT_FILTER_HUB_OWNER(TqvBaseTokenExtractorDescriptor, TqvBaseTokenSourceDescriptor)

TqvBaseTokenExtractorDescriptor* TqvTokenExtractorHubDescriptor::AddTokenExtractor(
    std::u16string_view aName, const TqvFulltextIndexItemClass* aClass)
{
  // An empty name is not replaced here: it goes to the identifier check as it is, while filters
  // and token indexes fall back to "Default". Without a class a field extractor is made.
  return fItems.Add(*this, aName, aClass ? *aClass : TqvFieldTokenExtractorDescriptor::ClassInfo, u"");
}

void TqvTokenExtractorHubDescriptor::RemoveTokenExtractor(int32_t aIndex)
{
  fItems.Remove(*this, aIndex);
}

void TqvTokenExtractorHubDescriptor::ClearTokenExtractors()
{
  fItems.RemoveAll(*this);
}

TqvBaseTokenExtractorDescriptor* TqvTokenExtractorHubDescriptor::GetTokenExtractor(int32_t aIndex) const
{
  return fItems.Get(*this, aIndex);
}

const std::u16string& TqvTokenExtractorHubDescriptor::GetTokenExtractorName(int32_t aIndex) const
{
  return fItems.Name(*this, aIndex);
}

// The family handed to the list is the extractor base class, so a hub may contain further hubs.
// That nesting is what the depth limit in TqvHubItems::Read keeps in bounds.
QV_FT_HUB_PART(TqvTokenExtractorHubDescriptor, TqvBaseTokenExtractorDescriptor, u"TokenExtractorDescriptor", u"")

TqvFieldTokenExtractorDescriptor::~TqvFieldTokenExtractorDescriptor()
{
  // Only an extractor that finished AfterConstruction is known to the field notifications.
  if (fRegistered)
    TqvFieldsDescriptor::UnregisterFieldChangeNotify(*this);
}

void TqvFieldTokenExtractorDescriptor::AfterConstruction()
{
  TqvBaseTokenExtractorDescriptor::AfterConstruction();
  // Registered after the parent has made the filter hub, so a notification meets a complete
  // extractor. From here on the field number follows insertions and removals of fields.
  TqvFieldsDescriptor::RegisterFieldChangeNotify(*this);
  fRegistered = true;
}

void TqvFieldTokenExtractorDescriptor::SetFieldNumber(int32_t aNumber)
{
  CheckNotReadOnly();
  // Taken over without a range check, since the table's fields may not be there yet; CheckValid
  // makes the check and GetFieldDescriptor tolerates a bad number.
  fFieldNumber = aNumber;
}

// Answers nullptr when no field list can be found or the number is outside it, so callers have to
// test the result.
TqvFieldDescriptor* TqvFieldTokenExtractorDescriptor::GetFieldDescriptor()
{
  auto* fields = FindRelated<TqvFieldsDescriptor>();
  if (!fields || fFieldNumber < 0 || fFieldNumber >= fields->GetFieldCount())
    return nullptr;
  return fields->GetField(fFieldNumber);
}

void TqvFieldTokenExtractorDescriptor::FieldNumberChange(bool aBefore, int32_t aOld, int32_t aNew)
{
  TqvBaseTokenExtractorDescriptor::FieldNumberChange(aBefore, aOld, aNew);
  // A field that is still extracted cannot be removed: the refusal comes in the announcement,
  // before the field is gone, which is also why its name can still be put in the message.
  FollowNumber(*this, fFieldNumber, aBefore, aOld, aNew, [&] {
    auto* fields = FindRelated<TqvFieldsDescriptor>();
    const std::u16string name = fields && aOld < fields->GetFieldCount() ? fields->GetField(aOld)->GetName() : u"";
    return platform::Format(u"Cannot remove field %s because it is still referenced by an index", {name});
  });
}

void TqvFieldTokenExtractorDescriptor::CheckValid()
{
  TqvBaseTokenExtractorDescriptor::CheckValid();
  auto* fields = FindRelated<TqvFieldsDescriptor>();
  // With five fields the numbers 0 to 4 pass, while 5 and -1 raise. Without a field list there is
  // nothing to measure against and the number is left alone.
  if (fields && (fFieldNumber < 0 || fFieldNumber >= fields->GetFieldCount()))
    RaiseItemError(qvErrInvalidDescNum, u"Invalid field number: %d", {fFieldNumber});
}

bool TqvFieldTokenExtractorDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  return TqvBaseTokenExtractorDescriptor::IsEqual(aOther) &&
         fFieldNumber == static_cast<const TqvFieldTokenExtractorDescriptor*>(aOther)->fFieldNumber;
}

void TqvFieldTokenExtractorDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvBaseTokenExtractorDescriptor::WriteToStream(aWriter, aVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteInteger(fFieldNumber);
}

void TqvFieldTokenExtractorDescriptor::ReadFromStream(TReader& aReader)
{
  TqvBaseTokenExtractorDescriptor::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  CheckNotReadOnly();
  // Not checked against the fields here, as with SetFieldNumber; a number that fits no field is
  // reported by CheckValid.
  fFieldNumber = aReader.ReadInteger();
}

// ---------------------------------------------------------------------------
// Token filters

platform::TStringList** TqvBaseTokenFilterDescriptor::GetRegistry()
{
  return &gFilterRegistry;
}

QV_FT_TAG_ONLY_STREAM(TqvBaseTokenFilterDescriptor, TqvBaseTokenSourceDescriptor)

TqvBaseTokenFilterDescriptor* TqvTokenFilterHubDescriptor::AddTokenFilter(std::u16string_view aName,
                                                                          const TqvFulltextIndexItemClass* aClass)
{
  // Without a class the filter splits at a separator character, and without a name it is called
  // "Default". A second unnamed filter in the same hub therefore fails the uniqueness test.
  return fItems.Add(*this, aName, aClass ? *aClass : TqvWideCharSeparatorTokenFilterDescriptor::ClassInfo,
                    kDefaultName);
}

void TqvTokenFilterHubDescriptor::RemoveTokenFilter(int32_t aIndex)
{
  fItems.Remove(*this, aIndex);
}

void TqvTokenFilterHubDescriptor::ClearTokenFilters()
{
  fItems.RemoveAll(*this);
}

TqvBaseTokenFilterDescriptor* TqvTokenFilterHubDescriptor::GetTokenFilter(int32_t aIndex) const
{
  return fItems.Get(*this, aIndex);
}

const std::u16string& TqvTokenFilterHubDescriptor::GetTokenFilterName(int32_t aIndex) const
{
  return fItems.Name(*this, aIndex);
}

// Since filter hubs belong to the filter family, a hub can hold other hubs, and one hub may group
// several filters under one name. Destroying a hub frees its items without BeforeRemoval.
QV_FT_HUB_PART(TqvTokenFilterHubDescriptor, TqvBaseTokenFilterDescriptor, u"TokenFilterDescriptor", kDefaultName)

void TqvBaseSeparatorTokenFilterDescriptor::SetSeparatorDistance(int32_t aValue)
{
  CheckNotReadOnly();
  fSeparatorDistance = aValue;
}

void TqvBaseSeparatorTokenFilterDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvBaseTokenFilterDescriptor::WriteToStream(aWriter, aVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteInteger(fSeparatorDistance);
}

void TqvBaseSeparatorTokenFilterDescriptor::ReadFromStream(TReader& aReader)
{
  TqvBaseTokenFilterDescriptor::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  CheckNotReadOnly();
  // Any integer is accepted, as in SetSeparatorDistance; no range is enforced in reading or
  // setting.
  fSeparatorDistance = aReader.ReadInteger();
}

void TqvWideCharSeparatorTokenFilterDescriptor::SetSeparatorChar(char16_t aValue)
{
  CheckNotReadOnly();
  fSeparatorChar = aValue;
}

// After the localized part this filter's stream holds, in order: tags 1 and 1 of the two fulltext
// bases, 1 and the number, 1 for the token source, 1 for the filter, 1 and the distance, then 1
// and the character.
void TqvWideCharSeparatorTokenFilterDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvBaseSeparatorTokenFilterDescriptor::WriteToStream(aWriter, aVersion);
  aWriter.WriteInteger(1);
  // A char16_t widens without a sign, so 0xFFFF is stored as 65535 and not as -1. The range test
  // in ReadFromStream depends on that.
  aWriter.WriteInteger(static_cast<int32_t>(fSeparatorChar));
}

void TqvWideCharSeparatorTokenFilterDescriptor::ReadFromStream(TReader& aReader)
{
  TqvBaseSeparatorTokenFilterDescriptor::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  CheckNotReadOnly();
  const int32_t value = aReader.ReadInteger();
  // A UTF-16 code unit: anything else is a damaged stream.
  if (value < 0 || value > 0xFFFF)
    RaiseItemError(qvErrIncompatibleStream);
  fSeparatorChar = static_cast<char16_t>(value);
}

void TqvCategorySeparatorTokenFilterDescriptor::SetSeparatorCategories(const TqvCharacterCategories& aValue)
{
  CheckNotReadOnly();
  fSeparatorCategories = aValue;
}

void TqvCategorySeparatorTokenFilterDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvBaseSeparatorTokenFilterDescriptor::WriteToStream(aWriter, aVersion);
  aWriter.WriteInteger(1);
  // The set is written as raw bytes without a length. Its size is thus part of the stream format,
  // and a set of another size would need a new version tag.
  aWriter.Write(fSeparatorCategories.Bytes, sizeof fSeparatorCategories.Bytes);
}

void TqvCategorySeparatorTokenFilterDescriptor::ReadFromStream(TReader& aReader)
{
  TqvBaseSeparatorTokenFilterDescriptor::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  CheckNotReadOnly();
  // Asked before the read, so that a stream that ends too early is noticed before the present
  // categories are partly overwritten.
  CheckBytesLeft(aReader, sizeof fSeparatorCategories.Bytes);
  aReader.Read(fSeparatorCategories.Bytes, sizeof fSeparatorCategories.Bytes);
}

// The custom variants of the locale-mapping and fold-string filters also store their flags. These
// are unsigned but travel as a signed stream integer; the cast back restores the same bits, so
// 0x80000000 is written as -2147483648 and comes back unchanged.
QV_FT_TAG_ONLY_STREAM(TqvBaseLocaleMappingTokenFilterDescriptor, TqvBaseTokenFilterDescriptor)

QV_FT_CUSTOM_FLAGS_PART(TqvCustomLocaleMappingTokenFilterDescriptor, TqvBaseLocaleMappingTokenFilterDescriptor)

QV_FT_TAG_ONLY_STREAM(TqvBaseFoldStringTokenFilterDescriptor, TqvBaseTokenFilterDescriptor)

QV_FT_CUSTOM_FLAGS_PART(TqvCustomFoldStringTokenFilterDescriptor, TqvBaseFoldStringTokenFilterDescriptor)

// ---------------------------------------------------------------------------
// Token indexes

TqvBaseTokenIndexDescriptor::TqvBaseTokenIndexDescriptor(TOwner* aOwner)
    : TqvNumberedFulltextIndexDictionaryItem(aOwner)
{
}

TqvBaseTokenIndexDescriptor::~TqvBaseTokenIndexDescriptor() = default;

platform::TStringList** TqvBaseTokenIndexDescriptor::GetRegistry()
{
  return &gTokenIndexRegistry;
}

// Each token index has its own filter hub, separate from the filters of the fulltext index and
// those of the extractors. As hubs of token indexes are token indexes too, they carry one as well.
QV_FT_FILTER_HUB_OWNER(TqvBaseTokenIndexDescriptor, TqvNumberedFulltextIndexDictionaryItem)

TqvBaseTokenIndexDescriptor* TqvTokenIndexHubDescriptor::AddTokenIndex(std::u16string_view aName,
                                                                       const TqvFulltextIndexItemClass* aClass)
{
  // Without a class a bit-array token index is made. The name matters beyond this hub: it becomes
  // part of the names of the indexes in the token indices.
  return fItems.Add(*this, aName, aClass ? *aClass : TqvBitArrayTokenIndexDescriptor::ClassInfo, kDefaultName);
}

void TqvTokenIndexHubDescriptor::RemoveTokenIndex(int32_t aIndex)
{
  fItems.Remove(*this, aIndex);
}

void TqvTokenIndexHubDescriptor::ClearTokenIndexes()
{
  fItems.RemoveAll(*this);
}

TqvBaseTokenIndexDescriptor* TqvTokenIndexHubDescriptor::GetTokenIndex(int32_t aIndex) const
{
  return fItems.Get(*this, aIndex);
}

const std::u16string& TqvTokenIndexHubDescriptor::GetTokenIndexName(int32_t aIndex) const
{
  return fItems.Name(*this, aIndex);
}

// Looks for the very same object, not an equal one, and answers an empty string when the item is
// not in this hub. That is the case while the item is being added, because Add appends it only
// after it has been created.
std::u16string TqvTokenIndexHubDescriptor::NameOf(const TqvDictionaryItem* aItem) const
{
  for (int32_t i = 0; i < fItems.Count(); ++i)
    if (fItems.Get(*this, i) == aItem)
      return fItems.Name(*this, i);
  return {};
}

QV_FT_HUB_PART(TqvTokenIndexHubDescriptor, TqvBaseTokenIndexDescriptor, u"TokenIndexDescriptor", kDefaultName)

// ---- Bit-array token index

TqvBitArrayTokenIndexDescriptor::~TqvBitArrayTokenIndexDescriptor() = default;

// Withdraws the forward and the reverse index that belong to this token index. It has to run while
// the item is still in its hub, as the index names are built from the hub's name for it. Plain
// destruction does not come through here, so it leaves the token indices alone.
void TqvBitArrayTokenIndexDescriptor::BeforeRemoval()
{
  TqvBaseTokenIndexDescriptor::BeforeRemoval();
  if (auto* indices = FindRelated<TqvTokenIndicesDescriptor>()) {
    indices->RemoveIndexByName(BuildIndexName(u""));
    indices->RemoveIndexByName(BuildIndexName(u"Reverse"));
  }
}

void TqvBitArrayTokenIndexDescriptor::SetMaxTokenSize(int32_t aValue)
{
  CheckNotReadOnly();
  // Changes this descriptor only. The keys of the forward and reverse index take the size over at
  // the next CheckValid, as they do with the per-field setting.
  fMaxTokenSize = aValue;
}

void TqvBitArrayTokenIndexDescriptor::SetPerFieldIndex(bool aValue)
{
  CheckNotReadOnly();
  fPerFieldIndex = aValue;
}

void TqvBitArrayTokenIndexDescriptor::SetPerLocationIndex(bool aValue)
{
  CheckNotReadOnly();
  fPerLocationIndex = aValue;
}

void TqvBitArrayTokenIndexDescriptor::SetSegmentIndex(bool aValue)
{
  CheckNotReadOnly();
  fSegmentIndex = aValue;
}

// The old handler is freed first, so a failing creation leaves none. A nullptr class means the
// simple handler. The new one is owned by this descriptor, which lets it find the fulltext
// descriptor above it.
TqvBaseBitArrayStorageHandlerDescriptor* TqvBitArrayTokenIndexDescriptor::SetStorageHandler(
    const TqvFulltextIndexItemClass* aClass)
{
  CheckNotReadOnly();
  fStorageHandler.reset();
  const TqvFulltextIndexItemClass& cls = aClass ? *aClass : TqvSimpleBitArrayStorageHandlerDescriptor::ClassInfo;
  // The descent test protects the cast below; the parameter type alone would also admit filters,
  // extractors and token indexes.
  if (!cls.Create || !cls.InheritsFrom(TqvBaseBitArrayStorageHandlerDescriptor::ClassInfo))
    platform::AssertionFailure();
  fStorageHandler.reset(static_cast<TqvBaseBitArrayStorageHandlerDescriptor*>(cls.Create(this)));
  return fStorageHandler.get();
}

// Builds the name that links this descriptor to its indexes: fulltext index, '$', token index and,
// with a suffix, '$' and the suffix. A token index "Default" in a fulltext index "Notes" gives
// "Notes$Default" and "Notes$Default$Reverse". No pointer is stored, so an index must bear exactly
// this name to be found.
std::u16string TqvBitArrayTokenIndexDescriptor::BuildIndexName(std::u16string_view aSuffix) const
{
  std::u16string name;
  if (auto* index = FindParent<TqvFulltextIndexDescriptor>())
    name = index->GetName();
  name += u'$';
  if (auto* hub = platform::As<TqvTokenIndexHubDescriptor>(GetOwner()))
    name += hub->NameOf(this);
  if (!aSuffix.empty()) {
    name += u'$';
    name += aSuffix;
  }
  return name;
}

// Looked up anew on each call, so the answer follows indexes that are added or removed; nullptr
// without token indices.
TqvIndexDescriptor* TqvBitArrayTokenIndexDescriptor::FindForwardIndex()
{
  auto* indices = FindRelated<TqvTokenIndicesDescriptor>();
  return indices ? indices->GetIndexByName(BuildIndexName(u"")) : nullptr;
}

TqvIndexDescriptor* TqvBitArrayTokenIndexDescriptor::FindReverseIndex()
{
  auto* indices = FindRelated<TqvTokenIndicesDescriptor>();
  return indices ? indices->GetIndexByName(BuildIndexName(u"Reverse")) : nullptr;
}

// Brings the keys of the existing forward and reverse index into line with this descriptor. Either
// index may be missing, and neither is created here. The settings flow one way, from the
// descriptor to the key, so a value set directly on a key is overwritten by the next validation.
void TqvBitArrayTokenIndexDescriptor::CheckValid()
{
  TqvBaseTokenIndexDescriptor::CheckValid();
  uint32_t locale = 0;
  uint32_t flags = 0;
  EffectiveLocale(*this, locale, flags);
  TqvIndexDescriptor* forward = FindForwardIndex();
  TqvIndexDescriptor* reverse = FindReverseIndex();
  for (TqvIndexDescriptor* index : {forward, reverse}) {
    if (!index)
      continue;
    auto* key = platform::As<TqvBitArrayTokenKeyDescriptor>(index->GetKeyDescriptor());
    // An index of the right name whose key is of another class cannot take these settings, so it
    // is an error and is not replaced.
    if (!key)
      RaiseItemError(qvErrInvalidDesc);
    // The direction follows from the name under which the index was found, not from what its key
    // says; a wrong flag in the key is corrected below.
    const bool isReverse = index == reverse;
    // Each setting is written only when it differs, so validating a key that already agrees does
    // not touch it.
    if (key->GetPerFieldIndex() != fPerFieldIndex)
      key->SetPerFieldIndex(fPerFieldIndex);
    if (key->GetMaxTokenSize() != fMaxTokenSize)
      key->SetMaxTokenSize(fMaxTokenSize);
    if (key->GetReverse() != isReverse)
      key->SetReverse(isReverse);
    if (key->GetLocale() != locale)
      key->SetLocale(locale);
    if (key->GetFlags() != flags)
      key->SetFlags(flags);
  }
  // Without a forward or reverse index there is nothing to store, so no handler is made.
  if ((forward || reverse) && !fStorageHandler) {
    // The handler is not in the stream: made again by every validation, it
    // takes no ID, so that a read and validated stream keeps its counter.
    TqvTransientItemScope transient;
    SetStorageHandler(nullptr);
  }
  // Runs after the creation above, so that a handler made just now also gets its chance to provide
  // the blob descriptor.
  if (fStorageHandler)
    fStorageHandler->CheckValid();
}

bool TqvBitArrayTokenIndexDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  if (!TqvBaseTokenIndexDescriptor::IsEqual(aOther))
    return false;
  auto* other = static_cast<const TqvBitArrayTokenIndexDescriptor*>(aOther);
  // The storage handler takes part in the comparison, and reading a stream does not make one,
  // CheckValid does. Descriptors should therefore both have been validated before they are
  // compared.
  return fMaxTokenSize == other->fMaxTokenSize && fPerFieldIndex == other->fPerFieldIndex &&
         fPerLocationIndex == other->fPerLocationIndex && fSegmentIndex == other->fSegmentIndex &&
         ItemsEqual(fStorageHandler.get(), other->fStorageHandler.get());
}

void TqvBitArrayTokenIndexDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvBaseTokenIndexDescriptor::WriteToStream(aWriter, aVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteInteger(fMaxTokenSize);
  aWriter.WriteBoolean(fPerFieldIndex);
  aWriter.WriteBoolean(fPerLocationIndex);
  aWriter.WriteBoolean(fSegmentIndex);
}

void TqvBitArrayTokenIndexDescriptor::ReadFromStream(TReader& aReader)
{
  TqvBaseTokenIndexDescriptor::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  CheckNotReadOnly();
  // The values reach the keys only with the next CheckValid. The token indices are read after the
  // fulltext indexes, so at this point the matching indexes are not there yet.
  fMaxTokenSize = aReader.ReadInteger();
  fPerFieldIndex = aReader.ReadBoolean();
  fPerLocationIndex = aReader.ReadBoolean();
  fSegmentIndex = aReader.ReadBoolean();
}

// ---- Main-index token index

TqvMainIndexTokenIndexDescriptor::~TqvMainIndexTokenIndexDescriptor()
{
  if (fRegistered)
    TqvMainIndicesDescriptor::UnregisterIndexChangeNotify(*this);
}

// The parent makes the filter hub first; registration comes last, and the flag tells the
// destructor whether there is anything to undo.
void TqvMainIndexTokenIndexDescriptor::AfterConstruction()
{
  TqvBaseTokenIndexDescriptor::AfterConstruction();
  TqvMainIndicesDescriptor::RegisterIndexChangeNotify(*this);
  fRegistered = true;
}

void TqvMainIndexTokenIndexDescriptor::SetMainIndexNumber(int32_t aValue)
{
  CheckNotReadOnly();
  // Stored unchecked, so the number may be set before the main index exists. GetMainIndex and
  // CheckValid raise if it still does not fit when it is used.
  fMainIndexNumber = aValue;
}

void TqvMainIndexTokenIndexDescriptor::SetIgnoreCase(bool aValue)
{
  CheckNotReadOnly();
  fIgnoreCase = aValue;
}

// Tells two errors apart: a number that names no main index, and an index whose key is not made
// for tokens. Callers rely on both, one for the access to the index and the other for the cast of
// its key.
void TqvMainIndexTokenIndexDescriptor::CheckMainIndex(int32_t aIndex)
{
  TqvMainIndicesDescriptor* indices = MainIndicesOf(*this);
  if (!indices || aIndex < 0 || aIndex >= indices->GetIndexCount())
    RaiseItemError(qvErrNoSuchIndex);
  if (!platform::As<TqvMainIndexTokenKeyDescriptor>(indices->GetIndex(aIndex)->GetKeyDescriptor()))
    RaiseItemError(qvErrInvalidDesc, u"Index must use a TqvMainIndexTokenIndexKeyDescriptor");
}

TqvIndexDescriptor* TqvMainIndexTokenIndexDescriptor::GetMainIndex()
{
  CheckMainIndex(fMainIndexNumber);
  return MainIndicesOf(*this)->GetIndex(fMainIndexNumber);
}

void TqvMainIndexTokenIndexDescriptor::IndexNumberChange(bool aBefore, int32_t aOld, int32_t aNew)
{
  TqvBaseTokenIndexDescriptor::IndexNumberChange(aBefore, aOld, aNew);
  // The main index that holds the tokens cannot be removed while it is in use here. This reference
  // is separate from the location index of the fulltext index, and each of the two refuses on its
  // own.
  FollowNumber(*this, fMainIndexNumber, aBefore, aOld, aNew, [&] {
    TqvMainIndicesDescriptor* indices = MainIndicesOf(*this);
    const std::u16string name = indices && aOld < indices->GetIndexCount() ? indices->GetIndex(aOld)->GetName() : u"";
    return platform::Format(u"Cannot remove index %s because it is still referenced by a fulltext index", {name});
  });
}

void TqvMainIndexTokenIndexDescriptor::CheckValid()
{
  TqvBaseTokenIndexDescriptor::CheckValid();
  // GetMainIndex has verified the class of the key, so the static cast needs no test of its own.
  // An unset or unsuitable main index raises here and ends the validation.
  auto* key = static_cast<TqvMainIndexTokenKeyDescriptor*>(GetMainIndex()->GetKeyDescriptor());
  uint32_t locale = 0;
  uint32_t flags = 0;
  EffectiveLocale(*this, locale, flags);
  // Added on top of the locale's compare flags: flags of 0 become NORM_IGNORECASE alone. When
  // fIgnoreCase is off, nothing is removed, so a locale that ignores case by itself keeps doing
  // so.
  if (fIgnoreCase)
    flags |= platform::NORM_IGNORECASE;
  // Locale and flags are written into the key of a main index of the table, and only on a
  // difference, so repeated validation leaves a matching key untouched.
  if (key->GetLocale() != locale)
    key->SetLocale(locale);
  if (key->GetFlags() != flags)
    key->SetFlags(flags);
}

bool TqvMainIndexTokenIndexDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  return TqvBaseTokenIndexDescriptor::IsEqual(aOther) &&
         fMainIndexNumber == static_cast<const TqvMainIndexTokenIndexDescriptor*>(aOther)->fMainIndexNumber;
}

void TqvMainIndexTokenIndexDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvBaseTokenIndexDescriptor::WriteToStream(aWriter, aVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteInteger(fMainIndexNumber);
  aWriter.WriteBoolean(fIgnoreCase);
}

void TqvMainIndexTokenIndexDescriptor::ReadFromStream(TReader& aReader)
{
  TqvBaseTokenIndexDescriptor::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  CheckNotReadOnly();
  fMainIndexNumber = aReader.ReadInteger();
  fIgnoreCase = aReader.ReadBoolean();
}

// ---------------------------------------------------------------------------
// Storage handlers

platform::TStringList** TqvBaseBitArrayStorageHandlerDescriptor::GetRegistry()
{
  return &gStorageHandlerRegistry;
}

QV_FT_TAG_ONLY_STREAM(TqvBaseBitArrayStorageHandlerDescriptor, TqvBaseFulltextIndexDictionaryItem)

void TqvSimpleBitArrayStorageHandlerDescriptor::CheckValid()
{
  TqvBaseBitArrayStorageHandlerDescriptor::CheckValid();
  // Provides the heap blob descriptor when the fulltext descriptor has none; an existing one of
  // whatever class is kept. TqvFulltextDescriptor::CheckValid validates the blob after the
  // indexes, so a blob made here is still checked in the same pass.
  if (auto* fulltext = FindParent<TqvFulltextDescriptor>(); fulltext && !fulltext->GetBlobDescriptor())
    fulltext->SetBlobDescriptor(nullptr);
}

QV_FT_TAG_ONLY_STREAM(TqvSimpleBitArrayStorageHandlerDescriptor, TqvBaseBitArrayStorageHandlerDescriptor)

// ---------------------------------------------------------------------------
// Registration

namespace {

// The token key descriptors are registered by their own unit
// (qvsdKeyEngineToken).
const TqvRegisterableDescriptorClass* const kRegistrations[] = {
    &TqvFulltextDescriptor::ClassInfo,
    &TqvTokenIndicesDescriptor::ClassInfo,
    &TqvFulltextIndexDescriptor::ClassInfo,
    &TqvTokenExtractorHubDescriptor::ClassInfo,
    &TqvFieldTokenExtractorDescriptor::ClassInfo,
    &TqvTokenFilterHubDescriptor::ClassInfo,
    &TqvWideCharSeparatorTokenFilterDescriptor::ClassInfo,
    &TqvCategorySeparatorTokenFilterDescriptor::ClassInfo,
    &TqvLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo,
    &TqvUppercaseLocaleMappingTokenFilterDescriptor::ClassInfo,
    &TqvCustomLocaleMappingTokenFilterDescriptor::ClassInfo,
    &TqvPreComposeFoldStringTokenFilterDescriptor::ClassInfo,
    &TqvDecomposeFoldStringTokenFilterDescriptor::ClassInfo,
    &TqvCustomFoldStringTokenFilterDescriptor::ClassInfo,
    &TqvTokenIndexHubDescriptor::ClassInfo,
    &TqvSimpleBitArrayStorageHandlerDescriptor::ClassInfo,
    &TqvBitArrayTokenIndexDescriptor::ClassInfo,
    &TqvMainIndexTokenIndexDescriptor::ClassInfo,
};

}  // namespace

// Registers the concrete classes only. A stream that names one of the abstract bases therefore
// fails in FindInFamily. A new concrete class has to be added to the array, which serves
// registration and removal alike.
void qvsdDataDictionaryFulltextInitialize()
{
  for (const TqvRegisterableDescriptorClass* cls : kRegistrations)
    TqvBaseRegisterableDescriptor::Register(*cls);
}

// Goes through the array backwards, so classes leave in the reverse of the order in which they
// came. Streams cannot be read after this, because the class lookup would find nothing.
void qvsdDataDictionaryFulltextFinalize()
{
  // The five registries of the unit are freed with their last entry.
  for (auto it = std::rbegin(kRegistrations); it != std::rend(kRegistrations); ++it)
    TqvBaseRegisterableDescriptor::Unregister(**it);
}

#undef QV_FT_TAG_ONLY_STREAM
#undef QV_FT_CUSTOM_FLAGS_PART
#undef QV_FT_FILTER_HUB_OWNER
#undef QV_FT_HUB_PART

}  // namespace quill
