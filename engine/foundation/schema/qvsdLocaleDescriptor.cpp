/*
 * Implements the locale settings of schema items and the search that finds the settings in force
 * for an item. The search is recursive: FindInheritedLocale asks the owners through
 * FindRelatedDescriptor, and a localized owner answers by running its own GetLocaleDescriptor.
 * ActivateCache performs it once and keeps the result together with the code page. Values are
 * accepted unchecked by the setters and the reader, so an unknown locale or code page first shows
 * in CheckValid.
 */
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"

#include "engine/foundation/qvllUtils.h"
#include "platform/Filer.h"
#include "platform/Locales.h"

namespace quill {

using platform::TReader;
using platform::TWriter;

// The second class gets no factory: it serves as a base for other items and is not created by
// name.
QV_IMPLEMENT_ITEM_CLASS(TqvLocaleDescriptor, TqvDictionaryItem, TqvLocaleDescriptorClass,
                        EqvLocaleDescriptorException, &qvLocaleDescriptorFactory<TqvLocaleDescriptor>)
QV_IMPLEMENT_ITEM_CLASS(TqvLocalizedDictionaryItem, TqvDictionaryItem, TqvDictionaryItemClass,
                        EqvLocaleizedDictionaryItemException)

namespace {

// GetRegistry hands out the address of this pointer, so that the registering code can set the
// pointer itself.
platform::TStringList* gLocaleDescriptorRegistry = nullptr;

}  // namespace

// ---------------------------------------------------------------------------
// TqvLocaleDescriptor

TqvLocaleDescriptor::TqvLocaleDescriptor(TOwner* aOwner)
    : TqvDictionaryItem(aOwner), fLocale(platform::ConvertDefaultLocale(platform::LOCALE_SYSTEM_DEFAULT))
{
}

platform::TStringList** TqvLocaleDescriptor::GetRegistry()
{
  return &gLocaleDescriptorRegistry;
}

void TqvLocaleDescriptor::SetLocale(uint32_t aLocale)
{
  CheckNotReadOnly();
  // Resolving here pins the choice: a system default set on one machine is stored as a concrete id
  // and keeps its meaning when the dictionary is opened on another.
  fLocale = aLocale == 0 ? 0 : platform::ConvertDefaultLocale(aLocale);
}

// NORM_IGNORECASE is not among the options. After SetCompareFlags(NORM_IGNORECASE |
// NORM_IGNOREWIDTH) this returns NORM_IGNOREWIDTH alone.
uint32_t TqvLocaleDescriptor::GetCompareFlags() const noexcept
{
  uint32_t flags = 0;
  if (fIgnoreKanaType)
    flags |= platform::NORM_IGNOREKANATYPE;
  if (fIgnoreNonSpace)
    flags |= platform::NORM_IGNORENONSPACE;
  if (fIgnoreSymbols)
    flags |= platform::NORM_IGNORESYMBOLS;
  if (fIgnoreWidth)
    flags |= platform::NORM_IGNOREWIDTH;
  if (fUseStringSort)
    flags |= platform::SORT_STRINGSORT;
  return flags;
}

// Replaces all five options at once, so passing 0 switches each of them off.
void TqvLocaleDescriptor::SetCompareFlags(uint32_t aFlags)
{
  CheckNotReadOnly();
  fIgnoreKanaType = (aFlags & platform::NORM_IGNOREKANATYPE) != 0;
  fIgnoreNonSpace = (aFlags & platform::NORM_IGNORENONSPACE) != 0;
  fIgnoreSymbols = (aFlags & platform::NORM_IGNORESYMBOLS) != 0;
  fIgnoreWidth = (aFlags & platform::NORM_IGNOREWIDTH) != 0;
  fUseStringSort = (aFlags & platform::SORT_STRINGSORT) != 0;
}

void TqvLocaleDescriptor::SetStorageCodePageOverride(uint16_t aCodePage)
{
  CheckNotReadOnly();
  fStorageCodePage = aCodePage;
}

uint16_t TqvLocaleDescriptor::GetLocaleAnsiCodePage() const
{
  if (fLocale == 0)
    return 0;
  // A negative result signals failure, hence the signed variable and the test before narrowing to
  // 16 bits.
  int32_t codePage = qvLocaleAnsiCodePage(fLocale);
  if (codePage < 0)
    qvRaiseLastOSErrorUnknown();
  return static_cast<uint16_t>(codePage);
}

uint16_t TqvLocaleDescriptor::GetStorageCodePage() const
{
  // With an override of 850 the result is 850 and the locale is not consulted, so a failing code
  // page lookup cannot raise. Without one, US English (0x0409) gives 1252.
  return fStorageCodePage != 0 ? fStorageCodePage : GetLocaleAnsiCodePage();
}

void TqvLocaleDescriptor::CheckValid()
{
  TqvDictionaryItem::CheckValid();
  // Zero passes here and below, as it stands for no locale and no override. This also catches ids
  // read from a stream that are not known on this machine.
  if (fLocale != 0 && !qvIsKnownLocale(fLocale))
    RaiseItemError(qvErrInvalidLangDrv, u"Locale not supported/installed: %d", {fLocale});
  if (fStorageCodePage != 0 && !qvIsKnownCodePage(fStorageCodePage))
    RaiseItemError(qvErrInvalidLangDrv, u"Invalid codepage: %d", {fStorageCodePage});
}

bool TqvLocaleDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  if (!TqvDictionaryItem::IsEqual(aOther))
    return false;
  auto* other = static_cast<const TqvLocaleDescriptor*>(aOther);
  // Compares the raw ids; two ids with the same sorting rules still count as different.
  return fLocale == other->fLocale && fIgnoreKanaType == other->fIgnoreKanaType &&
         fIgnoreNonSpace == other->fIgnoreNonSpace && fIgnoreSymbols == other->fIgnoreSymbols &&
         fIgnoreWidth == other->fIgnoreWidth && fUseStringSort == other->fUseStringSort &&
         fStorageCodePage == other->fStorageCodePage;
}

void TqvLocaleDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvDictionaryItem::WriteToStream(aWriter, aVersion);
  // The older formats have no place for a locale body, so the write fails instead of dropping the
  // settings.
  if (aVersion < qvDictDescriptorThreshold)
    RaiseItemError(qvErrIncompatibleVersion);
  aWriter.WriteInteger(1);
  // The unsigned id travels as a signed integer with the same bits, and the reader casts it back.
  aWriter.WriteInteger(static_cast<int32_t>(fLocale));
  aWriter.WriteBoolean(fIgnoreKanaType);
  aWriter.WriteBoolean(fIgnoreNonSpace);
  aWriter.WriteBoolean(fIgnoreSymbols);
  aWriter.WriteBoolean(fIgnoreWidth);
  aWriter.WriteBoolean(fUseStringSort);
  aWriter.WriteInteger(static_cast<int32_t>(fStorageCodePage));
}

void TqvLocaleDescriptor::ReadFromStream(TReader& aReader)
{
  TqvDictionaryItem::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  // Has to come before the first assignment below.
  CheckNotReadOnly();
  // Stored as it was written: reading does not normalise.
  fLocale = static_cast<uint32_t>(aReader.ReadInteger());
  fIgnoreKanaType = aReader.ReadBoolean();
  fIgnoreNonSpace = aReader.ReadBoolean();
  fIgnoreSymbols = aReader.ReadBoolean();
  fIgnoreWidth = aReader.ReadBoolean();
  fUseStringSort = aReader.ReadBoolean();
  fStorageCodePage = static_cast<uint16_t>(aReader.ReadInteger());
}

// ---------------------------------------------------------------------------
// TqvLocalizedDictionaryItem

TqvLocalizedDictionaryItem::TqvLocalizedDictionaryItem(TOwner* aOwner) : TqvDictionaryItem(aOwner) {}

TqvLocalizedDictionaryItem::~TqvLocalizedDictionaryItem() = default;

TqvLocaleDescriptor* TqvLocalizedDictionaryItem::AddLocaleDescriptor(const TqvLocaleDescriptorClass* aClass)
{
  CheckNotReadOnly();
  // Frees the previous descriptor. Do this only while the caches are inactive, since fCachedLocale
  // of this item or of items below it may point to it.
  fLocaleDescriptor.reset();
  const TqvLocaleDescriptorClass& cls = aClass ? *aClass : TqvLocaleDescriptor::ClassInfo;
  if (!cls.Create)
    platform::AssertionFailure();
  fLocaleDescriptor.reset(cls.Create(this));
  return fLocaleDescriptor.get();
}

void TqvLocalizedDictionaryItem::RemoveLocaleDescriptor()
{
  CheckNotReadOnly();
  fLocaleDescriptor.reset();
}

TqvLocaleDescriptor* TqvLocalizedDictionaryItem::GetLocaleDescriptor()
{
  // A cached nullptr is returned as it is: it means that the search found no locale, not that it
  // is still to be done.
  if (CacheActive())
    return fCachedLocale;
  if (fLocaleDescriptor)
    return fLocaleDescriptor.get();
  return FindInheritedLocale();
}

TqvLocaleDescriptor* TqvLocalizedDictionaryItem::FindInheritedLocale()
{
  // The plain search of the item: this item is no locale descriptor, so the
  // owners are asked, and an owning localized item answers with its own
  // effective locale.
  TqvDictionaryItem* item = nullptr;
  // The base version is named explicitly. The virtual call would reach the override below, which
  // calls GetLocaleDescriptor, which comes back here, without end.
  if (TqvDictionaryItem::FindRelatedDescriptor(TqvLocaleDescriptor::ClassInfo, item))
    return static_cast<TqvLocaleDescriptor*>(item);
  return nullptr;
}

bool TqvLocalizedDictionaryItem::FindRelatedDescriptor(const platform::TClass& aClass, TqvDictionaryItem*& aItem,
                                                      TqvDictionaryItem* aRequester)
{
  if (aClass.InheritsFrom(TqvLocaleDescriptor::ClassInfo)) {
    aItem = GetLocaleDescriptor();
    // True even when aItem is null: the question is settled at this item and the search must not
    // go on. Callers have to test the item as well as the result.
    return true;
  }
  return TqvDictionaryItem::FindRelatedDescriptor(aClass, aItem, aRequester);
}

void TqvLocalizedDictionaryItem::ActivateCache()
{
  // Must run before the base activation at the end. Once CacheActive() holds, GetLocaleDescriptor
  // returns fCachedLocale, which would still be the old value.
  TqvLocaleDescriptor* locale = GetLocaleDescriptor();
  fCachedLocale = locale;
  fCachedStorageCodePage = locale ? locale->GetStorageCodePage() : 0;
  TqvDictionaryItem::ActivateCache();
}

void TqvLocalizedDictionaryItem::CheckValid()
{
  TqvDictionaryItem::CheckValid();
  // An inherited locale is left to the owner that holds it.
  if (fLocaleDescriptor)
    fLocaleDescriptor->CheckValid();
}

bool TqvLocalizedDictionaryItem::IsEqual(const TqvDictionaryItem* aOther) const
{
  if (!TqvDictionaryItem::IsEqual(aOther))
    return false;
  auto* other = static_cast<const TqvLocalizedDictionaryItem*>(aOther);
  // Only the items' own descriptors count; what either item inherits plays no part.
  return ItemsEqual(fLocaleDescriptor.get(), other->fLocaleDescriptor.get());
}

void TqvLocalizedDictionaryItem::WriteLocaleToStream(TWriter& aWriter, int32_t aVersion)
{
  // Raises even when the item has no locale of its own, so code that writes an older format must
  // not call this at all.
  if (aVersion < qvDictDescriptorThreshold)
    RaiseItemError(qvErrIncompatibleVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteBoolean(fLocaleDescriptor != nullptr);
  if (fLocaleDescriptor) {
    aWriter.WriteAsciiString(fLocaleDescriptor->ClassType().Name);
    fLocaleDescriptor->WriteToStream(aWriter, aVersion);
  }
}

void TqvLocalizedDictionaryItem::ReadLocaleFromStream(TReader& aReader)
{
  ReadVersion(aReader, 1, 1);
  if (!aReader.ReadBoolean()) {
    // The test avoids the read-only check in RemoveLocaleDescriptor when there is nothing to
    // remove.
    if (fLocaleDescriptor)
      RemoveLocaleDescriptor();
    return;
  }
  const auto& cls = FindClassOrRaise(TqvLocaleDescriptor::ClassInfo, aReader.ReadString(), u"LocaleDescriptor");
  AddLocaleDescriptor(&cls)->ReadFromStream(aReader);
}

}  // namespace quill
