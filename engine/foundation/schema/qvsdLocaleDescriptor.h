// Locales of schema items. A locale descriptor holds the Windows locale id
// under whose rules text is compared, five comparison options and an
// optional code page that overrides the locale's own ANSI code page for
// stored 8-bit text. Tables, fields and key fields are localized items: each
// may carry its own locale descriptor; one without inherits the locale of
// the nearest owner that has one. While the dictionary's caches are active
// the effective locale and storage code page are frozen.
//
// Locale form inside the table, field and key-field bodies (written only
// from dictionary stream version 20000, else 12039):
//   Int(1), Bool(own locale present), when present Str(class name) and the
//   locale descriptor's body.
// Locale descriptor body (item part first; also only from 20000):
//   Int(1), Int(locale), Bool(ignore kana type), Bool(ignore non-space),
//   Bool(ignore symbols), Bool(ignore width), Bool(use string sort),
//   Int(storage code page override, 0 = none).
#pragma once

#include <cstdint>

#include "engine/foundation/schema/qvsdDictionaryItem.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvLocaleDescriptorException, EqvDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvLocaleizedDictionaryItemException, EqvDictionaryItemException)

class TqvLocaleDescriptor;

// Class record of the locale descriptors: their virtual constructor.
struct TqvLocaleDescriptorClass : TqvDictionaryItemClass {
  TqvLocaleDescriptor* (*Create)(platform::TPersistent* aOwner);
};

template <class T>
TqvLocaleDescriptor* qvLocaleDescriptorFactory(platform::TPersistent* aOwner)
{
  return qvNewItem<T>(aOwner);
}

class TqvLocaleDescriptor : public TqvDictionaryItem {
  QV_CLASS_META(TqvLocaleDescriptor, TqvLocaleDescriptorClass)
 public:
  // The locale is the system's default locale.
  explicit TqvLocaleDescriptor(TOwner* aOwner);

  static platform::TStringList** GetRegistry();

  uint32_t GetLocale() const noexcept { return fLocale; }
  // 0 stays 0; the default and language-neutral ids become concrete ones.
  void SetLocale(uint32_t aLocale);
  bool GetIgnoreKanaType() const noexcept { return fIgnoreKanaType; }
  bool GetIgnoreNonSpace() const noexcept { return fIgnoreNonSpace; }
  bool GetIgnoreSymbols() const noexcept { return fIgnoreSymbols; }
  bool GetIgnoreWidth() const noexcept { return fIgnoreWidth; }
  bool GetUseStringSort() const noexcept { return fUseStringSort; }
  // The platform's comparison flags of the five options.
  uint32_t GetCompareFlags() const noexcept;
  // Each option is set exactly when its flag is in aFlags; other bits are
  // ignored.
  void SetCompareFlags(uint32_t aFlags);
  uint16_t GetStorageCodePageOverride() const noexcept { return fStorageCodePage; }
  void SetStorageCodePageOverride(uint16_t aCodePage);

  // The locale's default ANSI code page, 0 without locale; a locale whose
  // code page cannot be read raises the operating-system error.
  uint16_t GetLocaleAnsiCodePage() const;
  // The override when set, else the locale's ANSI code page.
  uint16_t GetStorageCodePage() const;

  // Marks the locale that SQL string literals get when nothing else gives
  // them one: such a locale is compatible with every other. Kept in memory
  // only: neither streamed nor compared by IsEqual.
  bool GetStringLiteralDefault() const noexcept { return fStringLiteralDefault; }
  void SetStringLiteralDefault(bool aValue) noexcept { fStringLiteralDefault = aValue; }

  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  uint32_t fLocale = 0;
  bool fStringLiteralDefault = false;
  bool fIgnoreKanaType = false;
  bool fIgnoreNonSpace = false;
  bool fIgnoreSymbols = false;
  bool fIgnoreWidth = false;
  bool fUseStringSort = false;
  uint16_t fStorageCodePage = 0;
};

// Base of the items that may carry a locale of their own.
class TqvLocalizedDictionaryItem : public TqvDictionaryItem {
  QV_CLASS_META(TqvLocalizedDictionaryItem, TqvDictionaryItemClass)
 public:
  explicit TqvLocalizedDictionaryItem(TOwner* aOwner);
  ~TqvLocalizedDictionaryItem() override;

  // The item's own locale descriptor, nullptr when it inherits.
  TqvLocaleDescriptor* GetOwnLocaleDescriptor() const noexcept { return fLocaleDescriptor.get(); }
  // Replaces the own locale descriptor by a new one of aClass
  // (TqvLocaleDescriptor when nullptr).
  TqvLocaleDescriptor* AddLocaleDescriptor(const TqvLocaleDescriptorClass* aClass = nullptr);
  void RemoveLocaleDescriptor();

  // The effective locale descriptor: the cached one while the caches are
  // active, else the own one or the inherited one (nullptr when none).
  virtual TqvLocaleDescriptor* GetLocaleDescriptor();
  // The locale descriptor found through the owners.
  virtual TqvLocaleDescriptor* FindInheritedLocale();
  virtual void WriteLocaleToStream(platform::TWriter& aWriter, int32_t aVersion);
  // Reads the locale form; a form without locale removes the own one.
  virtual void ReadLocaleFromStream(platform::TReader& aReader);

  // The storage code page computed when the caches were activated.
  uint16_t CachedStorageCodePage() const noexcept { return fCachedStorageCodePage; }

  void ActivateCache() override;
  // A request for a locale descriptor class is answered with the effective
  // locale descriptor (also when there is none).
  bool FindRelatedDescriptor(const platform::TClass& aClass, TqvDictionaryItem*& aItem,
                             TqvDictionaryItem* aRequester = nullptr) override;
  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;

 private:
  TqvItemPtr<TqvLocaleDescriptor> fLocaleDescriptor;
  TqvLocaleDescriptor* fCachedLocale = nullptr;
  uint16_t fCachedStorageCodePage = 0;
};

}  // namespace quill
