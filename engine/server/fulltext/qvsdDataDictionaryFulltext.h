// The full-text configuration of a table: the custom descriptor "Fulltext"
// (TqvFulltextDescriptor) and the tree below it. A full-text descriptor
// holds full-text indexes; each full-text index names its location index
// (a unique main index over one qvtWord32 or qvtAutoInc field, whose value
// locates a record) and holds three hubs: token extractors (which turn field
// values into tokens; each extractor has its own filter hub), token filters
// (which split, map or fold tokens) and token indexes (which store the
// tokens; each has its own filter hub). A bit-array token index keeps its
// keys in two indexes of the descriptor's own token indices
// ("Fulltext$Indices": <full-text index>$<token index> and the same with
// "$Reverse") with bit arrays in the descriptor's BLOB storage
// ("Fulltext$Blob"); a main-index token index keeps them in an index of the
// table's main indices. The items are configuration only; the engines are
// found from their class names.
//
// Hubs keep their items in order of addition, with names unique ignoring
// case; an item's number is its position in its hub (0 outside a hub) and
// is rewritten when an earlier item is removed. Items that name a field or
// a main index follow renumberings of the table and refuse (15502) the
// removal of what they name. Validation checks the tree and brings the
// token key descriptors in line with their token indexes (Part of the
// dictionary's validation, before it is frozen).
//
// Stream form (values of the dictionary stream writer; every class level
// appends its own part, headed by its version, after its parent's; the
// item header is the dictionary item's part):
//   full-text descriptor   item header; Int 1; list of (Str class name, Str
//                          index name, Int location index, index stream);
//                          Bool has BLOB [Str class name, BLOB stream];
//                          Bool has token indices [Str class name, indices
//                          stream]
//   full-text item base    Int 1
//   full-text index        Int 1; extractor hub, filter hub, token index
//                          hub streams
//   index item base        Int 1
//   numbered item          Int 1; Int number (must equal the position)
//   token source           Int 1
//   token extractor        Int 1; its filter hub's stream
//   extractor hub          Int 1; list of (Str name, Str class name, stream)
//   field extractor        Int 1; Int field number
//   token filter           Int 1
//   filter hub             Int 1; list of (Str name, Str class name, stream)
//   separator filter       Int 1; Int SeparatorDistance
//   wide-char separator    Int 1; Int SeparatorChar
//   category separator     Int 1; 7 raw bytes SeparatorCategories
//   locale mapping         Int 1 (custom: then Int 1; Int flags)
//   fold string            Int 1 (custom: then Int 1; Int flags)
//   token index            Int 1; its filter hub's stream
//   token index hub        Int 1; list of (Str name, Str class name, stream)
//   bit-array token index  Int 1; Int MaxTokenSize; Bool PerFieldIndex;
//                          Bool PerLocationIndex; Bool SegmentIndex (the
//                          storage handler is not written; validation makes
//                          it again)
//   main-index token index Int 1; Int MainIndexNumber; Bool IgnoreCase
//   storage handler        Int 1 (simple handler: then Int 1)
// Any other version raises 15498; a class name not registered in its family
// 15499 ("%s class is not supported: %s" with the family word and the class
// name, for hub entries the item name); names as the adders check them
// (10068, 10009); a location index that is not valid 10004; hubs nested
// more than 64 deep 15498.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/server/fulltext/qvllWideStringCategories.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvFulltextDescriptorException, EqvBaseCustomDescriptorException)
QV_DECLARE_EXCEPTION(EqvBaseFulltextDictionaryItemException, EqvLocaleizedDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvFulltextIndexDescriptorException, EqvBaseFulltextDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvBaseFulltextIndexDictionaryItemException, EqvBaseFulltextDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvNumberedFulltextIndexDictionaryItemException, EqvBaseFulltextIndexDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvBaseTokenSourceDescriptorException, EqvNumberedFulltextIndexDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvBaseTokenExtractorDescriptorException, EqvBaseTokenSourceDescriptorException)
QV_DECLARE_EXCEPTION(EqvTokenExtractorHubDescriptorException, EqvBaseTokenExtractorDescriptorException)
QV_DECLARE_EXCEPTION(EqvFieldTokenExtractorDescriptorException, EqvBaseTokenExtractorDescriptorException)
QV_DECLARE_EXCEPTION(EqvBaseTokenFilterDescriptorException, EqvBaseTokenSourceDescriptorException)
QV_DECLARE_EXCEPTION(EqvTokenFilterHubDescriptorException, EqvBaseTokenFilterDescriptorException)
QV_DECLARE_EXCEPTION(EqvBaseSeparatorTokenFilterDescriptorException, EqvBaseTokenFilterDescriptorException)
QV_DECLARE_EXCEPTION(EqvWideCharSeparatorTokenFilterDescriptorException,
                     EqvBaseSeparatorTokenFilterDescriptorException)
QV_DECLARE_EXCEPTION(EqvCategorySeparatorTokenFilterDescriptorException,
                     EqvBaseSeparatorTokenFilterDescriptorException)
QV_DECLARE_EXCEPTION(EqvBaseLocaleMappingTokenFilterDescriptorException, EqvBaseTokenFilterDescriptorException)
QV_DECLARE_EXCEPTION(EqvCustomLocaleMappingTokenFilterDescriptorException,
                     EqvBaseLocaleMappingTokenFilterDescriptorException)
QV_DECLARE_EXCEPTION(EqvBaseFoldStringTokenFilterDescriptorException, EqvBaseTokenFilterDescriptorException)
QV_DECLARE_EXCEPTION(EqvCustomFoldStringTokenFilterDescriptorException,
                     EqvBaseFoldStringTokenFilterDescriptorException)
QV_DECLARE_EXCEPTION(EqvBaseTokenIndexDescriptorException, EqvNumberedFulltextIndexDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvTokenIndexHubDescriptorException, EqvBaseTokenIndexDescriptorException)
QV_DECLARE_EXCEPTION(EqvBitArrayTokenIndexDescriptorException, EqvBaseTokenIndexDescriptorException)
QV_DECLARE_EXCEPTION(EqvMainIndexTokenIndexDescriptorException, EqvBaseTokenIndexDescriptorException)
QV_DECLARE_EXCEPTION(EqvBaseBitArrayStorageHandlerDescriptorException, EqvBaseFulltextIndexDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvSimpleBitArrayStorageHandlerDescriptorException,
                     EqvBaseBitArrayStorageHandlerDescriptorException)
QV_DECLARE_EXCEPTION(EqvTokenIndicesDescriptorException, EqvBaseIndicesDescriptorException)

class TqvBaseTableDescriptor;
class TqvFieldDescriptor;
class TqvFulltextIndexDescriptor;
class TqvBaseFulltextIndexDictionaryItem;
class TqvTokenExtractorHubDescriptor;
class TqvTokenFilterHubDescriptor;
class TqvTokenIndexHubDescriptor;
class TqvBaseBitArrayStorageHandlerDescriptor;
class TqvTokenIndicesDescriptor;

// The custom descriptor's name and the names of its storage parts.
inline constexpr char16_t qvFulltextDescriptorName[] = u"Fulltext";
inline constexpr char16_t qvFulltextBlobName[] = u"Fulltext$Blob";
inline constexpr char16_t qvFulltextIndicesName[] = u"Fulltext$Indices";

// The default categories of a category separator filter: blanks, line and
// paragraph separators, punctuation other than dashes and connectors.
inline constexpr TqvCharacterCategories qvDefaultSeparatorCategories{
    ccSeparatorSpace,        ccSeparatorLine,    ccSeparatorParagraph, ccPunctuationOpen,
    ccPunctuationClose,      ccPunctuationInitialQuote, ccPunctuationFinalQuote, ccPunctuationOther,
    ccSegmentSeparator,      ccWhiteSpace,       ccSpaceOther};

// ---------------------------------------------------------------------------
// Class records

struct TqvFulltextIndexDescriptorClass : TqvDictionaryItemClass {
  TqvFulltextIndexDescriptor* (*Create)(platform::TPersistent* aOwner, int32_t aLocationIndex,
                                        std::u16string_view aName);
};

// Extractors, filters, token indexes and storage handlers: made with their
// owner only.
struct TqvFulltextIndexItemClass : TqvDictionaryItemClass {
  TqvBaseFulltextIndexDictionaryItem* (*Create)(platform::TPersistent* aOwner);
};

struct TqvTokenIndicesDescriptorClass : TqvIndicesDescriptorClass {
  TqvTokenIndicesDescriptor* (*Create)(platform::TPersistent* aOwner, std::string_view aHeaderSection);
};

// ---------------------------------------------------------------------------
// The full-text descriptor

class TqvFulltextDescriptor : public TqvBaseCustomDescriptor {
  QV_CLASS_META(TqvFulltextDescriptor, TqvCustomDescriptorClass)
 public:
  TqvFulltextDescriptor(TOwner* aOwner, std::u16string_view aName);
  ~TqvFulltextDescriptor() override;

  int32_t GetFulltextIndexCount() const noexcept { return static_cast<int32_t>(fIndexes.size()); }
  // Outside 0..count-1 raises 9999.
  TqvFulltextIndexDescriptor* GetFulltextIndex(int32_t aIndex) const;
  // nullptr when no index has the name (letter case ignored).
  TqvFulltextIndexDescriptor* FindFulltextIndex(std::u16string_view aName) const;
  // Appends an index of aClass (TqvFulltextIndexDescriptor when nullptr):
  // an empty name becomes "Default"; a name in use raises 10009; a
  // negative location index takes the default one.
  TqvFulltextIndexDescriptor* AddFulltextIndex(std::u16string_view aName,
                                               const TqvFulltextIndexDescriptorClass* aClass = nullptr,
                                               int32_t aLocationIndex = -1);

  TqvBaseBlobDescriptor* GetBlobDescriptor() const noexcept { return fBlob.get(); }
  // Replaces the BLOB descriptor by a new one of aClass
  // (TqvHeapBlobDescriptor when nullptr) named "Fulltext$Blob".
  TqvBaseBlobDescriptor* SetBlobDescriptor(const TqvBlobDescriptorClass* aClass = nullptr);
  TqvTokenIndicesDescriptor* GetIndicesDescriptor() const noexcept { return fTokenIndices.get(); }
  // Replaces the token indices by new ones of aClass
  // (TqvTokenIndicesDescriptor when nullptr) named "Fulltext$Indices".
  TqvTokenIndicesDescriptor* SetIndicesDescriptor(const TqvTokenIndicesDescriptorClass* aClass = nullptr);

  // Requests for the token indices class (or a descendant) and for the
  // BLOB descriptor class are answered with the own ones, also when absent.
  bool FindRelatedDescriptor(const platform::TClass& aClass, TqvDictionaryItem*& aItem,
                             TqvDictionaryItem* aRequester = nullptr) override;
  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  void ClearParts() noexcept;

  std::vector<TqvItemPtr<TqvFulltextIndexDescriptor>> fIndexes;
  TqvItemPtr<TqvBaseBlobDescriptor> fBlob;
  TqvItemPtr<TqvTokenIndicesDescriptor> fTokenIndices;
};

// The custom descriptor named "Fulltext" of aTable (letter case ignored),
// which must be of aClass (TqvFulltextDescriptor when nullptr); nullptr
// when there is none or it is of another class.
TqvFulltextDescriptor* FindFulltextDescriptor(TqvBaseTableDescriptor* aTable,
                                              const platform::TClass* aClass = nullptr);

// ---------------------------------------------------------------------------
// Item bases

class TqvBaseFulltextDictionaryItem : public TqvLocalizedDictionaryItem {
  QV_CLASS_META(TqvBaseFulltextDictionaryItem, TqvDictionaryItemClass)
 public:
  using TqvLocalizedDictionaryItem::TqvLocalizedDictionaryItem;

  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;
};

class TqvFulltextIndexDescriptor : public TqvBaseFulltextDictionaryItem {
  QV_CLASS_META(TqvFulltextIndexDescriptor, TqvFulltextIndexDescriptorClass)
 public:
  // The name must be an identifier (10068); a negative location index
  // becomes the default one; the location index must be valid (10004).
  TqvFulltextIndexDescriptor(TOwner* aOwner, int32_t aLocationIndex, std::u16string_view aName);
  ~TqvFulltextIndexDescriptor() override;
  // Checks the location index, makes the three hubs and registers for
  // index-number changes.
  void AfterConstruction() override;

  static platform::TStringList** GetRegistry();

  const std::u16string& GetName() const noexcept { return fName; }
  int32_t GetLocationIndexNumber() const noexcept { return fLocationIndex; }
  TqvTokenExtractorHubDescriptor* GetTokenExtractorHub() const noexcept { return fExtractors.get(); }
  TqvTokenFilterHubDescriptor* GetTokenFilterHub() const noexcept { return fFilters.get(); }
  TqvTokenIndexHubDescriptor* GetTokenIndexHub() const noexcept { return fTokenIndexes.get(); }

  // True when the main indices exist, 0 <= aIndex < their count, the index
  // is unique (duplicates mode other than 2) and its key is a composite
  // key of exactly one field of type qvtWord32 or qvtAutoInc.
  bool IsValidLocationIndex(int32_t aIndex);
  // 10004 "Invalid location index (%d)" unless valid.
  void CheckLocationIndex(int32_t aIndex);
  // The main indices' default index when valid, else the first valid one,
  // else -1.
  int32_t FindDefaultLocationIndex();
  // The index descriptor of the location index (after the check).
  TqvIndexDescriptor* GetLocationIndex();

  void IndexNumberChange(bool aBefore, int32_t aOld, int32_t aNew) override;
  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  std::u16string fName;
  int32_t fLocationIndex;
  TqvItemPtr<TqvTokenExtractorHubDescriptor> fExtractors;
  TqvItemPtr<TqvTokenFilterHubDescriptor> fFilters;
  TqvItemPtr<TqvTokenIndexHubDescriptor> fTokenIndexes;
  bool fRegistered = false;
};

class TqvBaseFulltextIndexDictionaryItem : public TqvBaseFulltextDictionaryItem {
  QV_CLASS_META(TqvBaseFulltextIndexDictionaryItem, TqvFulltextIndexItemClass)
 public:
  using TqvBaseFulltextDictionaryItem::TqvBaseFulltextDictionaryItem;

  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;
};

class TqvNumberedFulltextIndexDictionaryItem : public TqvBaseFulltextIndexDictionaryItem {
  QV_CLASS_META(TqvNumberedFulltextIndexDictionaryItem, TqvFulltextIndexItemClass)
 public:
  using TqvBaseFulltextIndexDictionaryItem::TqvBaseFulltextIndexDictionaryItem;

  // The position in the owning hub (0 outside a hub); set by the hub.
  int32_t GetNumber() const noexcept { return fNumber; }
  void SetNumber(int32_t aNumber) noexcept { fNumber = aNumber; }
  // Called by the hub before it removes and frees the item; nothing here.
  virtual void BeforeRemoval() {}

  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  int32_t fNumber = 0;
};

class TqvBaseTokenSourceDescriptor : public TqvNumberedFulltextIndexDictionaryItem {
  QV_CLASS_META(TqvBaseTokenSourceDescriptor, TqvFulltextIndexItemClass)
 public:
  using TqvNumberedFulltextIndexDictionaryItem::TqvNumberedFulltextIndexDictionaryItem;

  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;
};

// ---------------------------------------------------------------------------
// Hubs: the items of a hub in order, with their names.

template <class T>
struct TqvHubEntry {
  std::u16string Name;
  TqvItemPtr<T> Item;
};

// The list every hub keeps; the hub passes itself as owner. Defined in the
// source file for the three item kinds.
template <class T>
class TqvHubItems {
 public:
  TqvHubItems() = default;
  ~TqvHubItems() { Clear(); }
  TqvHubItems(const TqvHubItems&) = delete;
  TqvHubItems& operator=(const TqvHubItems&) = delete;

  int32_t Count() const noexcept { return static_cast<int32_t>(fEntries.size()); }
  // Outside 0..count-1 raises 9999 with aHub's exception.
  T* Get(const TqvDictionaryItem& aHub, int32_t aIndex) const;
  const std::u16string& Name(const TqvDictionaryItem& aHub, int32_t aIndex) const;
  int32_t IndexOf(std::u16string_view aName) const;
  // Checks writability and the name (10068, then 10009 for a name in use);
  // aDefaultName replaces an empty name when not empty.
  T* Add(TqvDictionaryItem& aHub, std::u16string_view aName, const TqvFulltextIndexItemClass& aClass,
         std::u16string_view aDefaultName);
  void Remove(TqvDictionaryItem& aHub, int32_t aIndex);
  // Checks writability, then removes the items from the last to the first.
  void RemoveAll(TqvDictionaryItem& aHub);
  void Clear() noexcept;
  void CheckValid(TqvDictionaryItem& aHub);
  bool IsEqual(const TqvHubItems& aOther) const;
  void Write(platform::TWriter& aWriter, int32_t aVersion) const;
  // Replaces the items by those of the stream; aFamily and aFamilyWord
  // name the registry and the word of 15499.
  void Read(TqvDictionaryItem& aHub, platform::TReader& aReader, const TqvFulltextIndexItemClass& aFamily,
            std::u16string_view aFamilyWord, std::u16string_view aDefaultName);

 private:
  std::vector<TqvHubEntry<T>> fEntries;
};

// ---------------------------------------------------------------------------
// Token extractors

class TqvBaseTokenExtractorDescriptor : public TqvBaseTokenSourceDescriptor {
  QV_CLASS_META(TqvBaseTokenExtractorDescriptor, TqvFulltextIndexItemClass)
 public:
  explicit TqvBaseTokenExtractorDescriptor(TOwner* aOwner);
  ~TqvBaseTokenExtractorDescriptor() override;
  // Makes the filter hub.
  void AfterConstruction() override;

  static platform::TStringList** GetRegistry();

  TqvTokenFilterHubDescriptor* GetTokenFilterHub() const noexcept { return fFilters.get(); }

  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  TqvItemPtr<TqvTokenFilterHubDescriptor> fFilters;
};

class TqvTokenExtractorHubDescriptor : public TqvBaseTokenExtractorDescriptor {
  QV_CLASS_META(TqvTokenExtractorHubDescriptor, TqvFulltextIndexItemClass)
 public:
  using TqvBaseTokenExtractorDescriptor::TqvBaseTokenExtractorDescriptor;
  ~TqvTokenExtractorHubDescriptor() override;

  // An empty name stays empty (the identifier rule then refuses it).
  // Default class TqvFieldTokenExtractorDescriptor.
  TqvBaseTokenExtractorDescriptor* AddTokenExtractor(std::u16string_view aName,
                                                     const TqvFulltextIndexItemClass* aClass = nullptr);
  void RemoveTokenExtractor(int32_t aIndex);
  void ClearTokenExtractors();
  TqvBaseTokenExtractorDescriptor* GetTokenExtractor(int32_t aIndex) const;
  int32_t GetTokenExtractorCount() const noexcept { return fItems.Count(); }
  const std::u16string& GetTokenExtractorName(int32_t aIndex) const;

  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  TqvHubItems<TqvBaseTokenExtractorDescriptor> fItems;
};

// The tokens of one field of the table.
class TqvFieldTokenExtractorDescriptor : public TqvBaseTokenExtractorDescriptor {
  QV_CLASS_META(TqvFieldTokenExtractorDescriptor, TqvFulltextIndexItemClass)
 public:
  using TqvBaseTokenExtractorDescriptor::TqvBaseTokenExtractorDescriptor;
  ~TqvFieldTokenExtractorDescriptor() override;
  // Also registers for field-number changes.
  void AfterConstruction() override;

  int32_t GetFieldNumber() const noexcept { return fFieldNumber; }
  void SetFieldNumber(int32_t aNumber);
  // The field of the number, nullptr for -1 or a number outside the fields.
  TqvFieldDescriptor* GetFieldDescriptor();

  void FieldNumberChange(bool aBefore, int32_t aOld, int32_t aNew) override;
  // With related fields the number must name one (9999 "Invalid field
  // number: %d").
  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  int32_t fFieldNumber = -1;
  bool fRegistered = false;
};

// ---------------------------------------------------------------------------
// Token filters

class TqvBaseTokenFilterDescriptor : public TqvBaseTokenSourceDescriptor {
  QV_CLASS_META(TqvBaseTokenFilterDescriptor, TqvFulltextIndexItemClass)
 public:
  using TqvBaseTokenSourceDescriptor::TqvBaseTokenSourceDescriptor;

  static platform::TStringList** GetRegistry();

  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;
};

class TqvTokenFilterHubDescriptor : public TqvBaseTokenFilterDescriptor {
  QV_CLASS_META(TqvTokenFilterHubDescriptor, TqvFulltextIndexItemClass)
 public:
  using TqvBaseTokenFilterDescriptor::TqvBaseTokenFilterDescriptor;
  ~TqvTokenFilterHubDescriptor() override;

  // An empty name becomes "Default"; default class
  // TqvWideCharSeparatorTokenFilterDescriptor.
  TqvBaseTokenFilterDescriptor* AddTokenFilter(std::u16string_view aName,
                                               const TqvFulltextIndexItemClass* aClass = nullptr);
  void RemoveTokenFilter(int32_t aIndex);
  void ClearTokenFilters();
  TqvBaseTokenFilterDescriptor* GetTokenFilter(int32_t aIndex) const;
  int32_t GetTokenFilterCount() const noexcept { return fItems.Count(); }
  const std::u16string& GetTokenFilterName(int32_t aIndex) const;

  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  TqvHubItems<TqvBaseTokenFilterDescriptor> fItems;
};

class TqvBaseSeparatorTokenFilterDescriptor : public TqvBaseTokenFilterDescriptor {
  QV_CLASS_META(TqvBaseSeparatorTokenFilterDescriptor, TqvFulltextIndexItemClass)
 public:
  using TqvBaseTokenFilterDescriptor::TqvBaseTokenFilterDescriptor;

  int32_t GetSeparatorDistance() const noexcept { return fSeparatorDistance; }
  void SetSeparatorDistance(int32_t aValue);

  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  int32_t fSeparatorDistance = 1;
};

class TqvWideCharSeparatorTokenFilterDescriptor : public TqvBaseSeparatorTokenFilterDescriptor {
  QV_CLASS_META(TqvWideCharSeparatorTokenFilterDescriptor, TqvFulltextIndexItemClass)
 public:
  using TqvBaseSeparatorTokenFilterDescriptor::TqvBaseSeparatorTokenFilterDescriptor;

  char16_t GetSeparatorChar() const noexcept { return fSeparatorChar; }
  void SetSeparatorChar(char16_t aValue);

  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  char16_t fSeparatorChar = u' ';
};

class TqvCategorySeparatorTokenFilterDescriptor : public TqvBaseSeparatorTokenFilterDescriptor {
  QV_CLASS_META(TqvCategorySeparatorTokenFilterDescriptor, TqvFulltextIndexItemClass)
 public:
  using TqvBaseSeparatorTokenFilterDescriptor::TqvBaseSeparatorTokenFilterDescriptor;

  const TqvCharacterCategories& GetSeparatorCategories() const noexcept { return fSeparatorCategories; }
  void SetSeparatorCategories(const TqvCharacterCategories& aValue);

  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  TqvCharacterCategories fSeparatorCategories = qvDefaultSeparatorCategories;
};

class TqvBaseLocaleMappingTokenFilterDescriptor : public TqvBaseTokenFilterDescriptor {
  QV_CLASS_META(TqvBaseLocaleMappingTokenFilterDescriptor, TqvFulltextIndexItemClass)
 public:
  using TqvBaseTokenFilterDescriptor::TqvBaseTokenFilterDescriptor;

  // LCMapString flags.
  virtual uint32_t GetMapFlags() const = 0;

  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;
};

class TqvLowercaseLocaleMappingTokenFilterDescriptor : public TqvBaseLocaleMappingTokenFilterDescriptor {
  QV_CLASS_META(TqvLowercaseLocaleMappingTokenFilterDescriptor, TqvFulltextIndexItemClass)
 public:
  using TqvBaseLocaleMappingTokenFilterDescriptor::TqvBaseLocaleMappingTokenFilterDescriptor;
  uint32_t GetMapFlags() const override { return 0x100; }
};

class TqvUppercaseLocaleMappingTokenFilterDescriptor : public TqvBaseLocaleMappingTokenFilterDescriptor {
  QV_CLASS_META(TqvUppercaseLocaleMappingTokenFilterDescriptor, TqvFulltextIndexItemClass)
 public:
  using TqvBaseLocaleMappingTokenFilterDescriptor::TqvBaseLocaleMappingTokenFilterDescriptor;
  uint32_t GetMapFlags() const override { return 0x200; }
};

class TqvCustomLocaleMappingTokenFilterDescriptor : public TqvBaseLocaleMappingTokenFilterDescriptor {
  QV_CLASS_META(TqvCustomLocaleMappingTokenFilterDescriptor, TqvFulltextIndexItemClass)
 public:
  using TqvBaseLocaleMappingTokenFilterDescriptor::TqvBaseLocaleMappingTokenFilterDescriptor;
  uint32_t GetMapFlags() const override { return fFlags; }
  void SetFlags(uint32_t aFlags);

  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  uint32_t fFlags = 0;
};

class TqvBaseFoldStringTokenFilterDescriptor : public TqvBaseTokenFilterDescriptor {
  QV_CLASS_META(TqvBaseFoldStringTokenFilterDescriptor, TqvFulltextIndexItemClass)
 public:
  using TqvBaseTokenFilterDescriptor::TqvBaseTokenFilterDescriptor;

  // FoldString map flags.
  virtual uint32_t GetFoldFlags() const = 0;

  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;
};

class TqvPreComposeFoldStringTokenFilterDescriptor : public TqvBaseFoldStringTokenFilterDescriptor {
  QV_CLASS_META(TqvPreComposeFoldStringTokenFilterDescriptor, TqvFulltextIndexItemClass)
 public:
  using TqvBaseFoldStringTokenFilterDescriptor::TqvBaseFoldStringTokenFilterDescriptor;
  uint32_t GetFoldFlags() const override { return 0x20; }
};

class TqvDecomposeFoldStringTokenFilterDescriptor : public TqvBaseFoldStringTokenFilterDescriptor {
  QV_CLASS_META(TqvDecomposeFoldStringTokenFilterDescriptor, TqvFulltextIndexItemClass)
 public:
  using TqvBaseFoldStringTokenFilterDescriptor::TqvBaseFoldStringTokenFilterDescriptor;
  uint32_t GetFoldFlags() const override { return 0x40; }
};

class TqvCustomFoldStringTokenFilterDescriptor : public TqvBaseFoldStringTokenFilterDescriptor {
  QV_CLASS_META(TqvCustomFoldStringTokenFilterDescriptor, TqvFulltextIndexItemClass)
 public:
  using TqvBaseFoldStringTokenFilterDescriptor::TqvBaseFoldStringTokenFilterDescriptor;
  uint32_t GetFoldFlags() const override { return fFlags; }
  void SetFlags(uint32_t aFlags);

  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  uint32_t fFlags = 0;
};

// ---------------------------------------------------------------------------
// Token indexes

class TqvBaseTokenIndexDescriptor : public TqvNumberedFulltextIndexDictionaryItem {
  QV_CLASS_META(TqvBaseTokenIndexDescriptor, TqvFulltextIndexItemClass)
 public:
  explicit TqvBaseTokenIndexDescriptor(TOwner* aOwner);
  ~TqvBaseTokenIndexDescriptor() override;
  void AfterConstruction() override;

  static platform::TStringList** GetRegistry();

  TqvTokenFilterHubDescriptor* GetTokenFilterHub() const noexcept { return fFilters.get(); }

  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  TqvItemPtr<TqvTokenFilterHubDescriptor> fFilters;
};

class TqvTokenIndexHubDescriptor : public TqvBaseTokenIndexDescriptor {
  QV_CLASS_META(TqvTokenIndexHubDescriptor, TqvFulltextIndexItemClass)
 public:
  using TqvBaseTokenIndexDescriptor::TqvBaseTokenIndexDescriptor;
  ~TqvTokenIndexHubDescriptor() override;

  // An empty name becomes "Default"; default class
  // TqvBitArrayTokenIndexDescriptor.
  TqvBaseTokenIndexDescriptor* AddTokenIndex(std::u16string_view aName,
                                             const TqvFulltextIndexItemClass* aClass = nullptr);
  void RemoveTokenIndex(int32_t aIndex);
  void ClearTokenIndexes();
  TqvBaseTokenIndexDescriptor* GetTokenIndex(int32_t aIndex) const;
  int32_t GetTokenIndexCount() const noexcept { return fItems.Count(); }
  const std::u16string& GetTokenIndexName(int32_t aIndex) const;
  // The name of aItem in this hub, empty when it is not in it.
  std::u16string NameOf(const TqvDictionaryItem* aItem) const;

  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  TqvHubItems<TqvBaseTokenIndexDescriptor> fItems;
};

// Tokens in two indexes of the token indices with bit arrays of record
// locations in BLOBs.
class TqvBitArrayTokenIndexDescriptor : public TqvBaseTokenIndexDescriptor {
  QV_CLASS_META(TqvBitArrayTokenIndexDescriptor, TqvFulltextIndexItemClass)
 public:
  using TqvBaseTokenIndexDescriptor::TqvBaseTokenIndexDescriptor;
  ~TqvBitArrayTokenIndexDescriptor() override;
  // Removed from its hub: its forward and reverse indexes leave the token
  // indices. (When the whole full-text descriptor is freed, the token
  // indices go first.)
  void BeforeRemoval() override;

  int32_t GetMaxTokenSize() const noexcept { return fMaxTokenSize; }
  void SetMaxTokenSize(int32_t aValue);
  bool GetPerFieldIndex() const noexcept { return fPerFieldIndex; }
  void SetPerFieldIndex(bool aValue);
  bool GetPerLocationIndex() const noexcept { return fPerLocationIndex; }
  void SetPerLocationIndex(bool aValue);
  bool GetSegmentIndex() const noexcept { return fSegmentIndex; }
  void SetSegmentIndex(bool aValue);
  TqvBaseBitArrayStorageHandlerDescriptor* GetStorageHandler() const noexcept { return fStorageHandler.get(); }
  // Replaces the handler (TqvSimpleBitArrayStorageHandlerDescriptor when
  // nullptr).
  TqvBaseBitArrayStorageHandlerDescriptor* SetStorageHandler(const TqvFulltextIndexItemClass* aClass = nullptr);

  // Full-text index name + "$" + the token index name, then "$" + aSuffix
  // when aSuffix is not empty.
  std::u16string BuildIndexName(std::u16string_view aSuffix) const;
  TqvIndexDescriptor* FindForwardIndex();
  TqvIndexDescriptor* FindReverseIndex();

  // Brings the key descriptors of the forward and reverse indexes in line
  // and makes the storage handler (and through it the BLOB descriptor)
  // when either index exists.
  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  int32_t fMaxTokenSize = 20;
  bool fPerFieldIndex = false;
  bool fPerLocationIndex = true;
  bool fSegmentIndex = false;
  TqvItemPtr<TqvBaseBitArrayStorageHandlerDescriptor> fStorageHandler;
};

// Tokens in an index of the table's main indices.
class TqvMainIndexTokenIndexDescriptor : public TqvBaseTokenIndexDescriptor {
  QV_CLASS_META(TqvMainIndexTokenIndexDescriptor, TqvFulltextIndexItemClass)
 public:
  using TqvBaseTokenIndexDescriptor::TqvBaseTokenIndexDescriptor;
  ~TqvMainIndexTokenIndexDescriptor() override;
  // Also registers for index-number changes.
  void AfterConstruction() override;

  int32_t GetMainIndexNumber() const noexcept { return fMainIndexNumber; }
  void SetMainIndexNumber(int32_t aValue);
  bool GetIgnoreCase() const noexcept { return fIgnoreCase; }
  void SetIgnoreCase(bool aValue);

  // 9997 outside the main indices; 10004 when the index's key is no
  // TqvMainIndexTokenKeyDescriptor.
  void CheckMainIndex(int32_t aIndex);
  TqvIndexDescriptor* GetMainIndex();

  void IndexNumberChange(bool aBefore, int32_t aOld, int32_t aNew) override;
  // Also brings the key's locale and flags in line.
  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  int32_t fMainIndexNumber = -1;
  bool fIgnoreCase = true;
  bool fRegistered = false;
};

// ---------------------------------------------------------------------------
// Bit-array storage handlers and the token indices

class TqvBaseBitArrayStorageHandlerDescriptor : public TqvBaseFulltextIndexDictionaryItem {
  QV_CLASS_META(TqvBaseBitArrayStorageHandlerDescriptor, TqvFulltextIndexItemClass)
 public:
  using TqvBaseFulltextIndexDictionaryItem::TqvBaseFulltextIndexDictionaryItem;

  static platform::TStringList** GetRegistry();

  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;
};

// Bit arrays in BLOBs of the full-text descriptor's BLOB storage.
class TqvSimpleBitArrayStorageHandlerDescriptor : public TqvBaseBitArrayStorageHandlerDescriptor {
  QV_CLASS_META(TqvSimpleBitArrayStorageHandlerDescriptor, TqvFulltextIndexItemClass)
 public:
  using TqvBaseBitArrayStorageHandlerDescriptor::TqvBaseBitArrayStorageHandlerDescriptor;

  // Makes the full-text descriptor's default BLOB descriptor when it has
  // none.
  void CheckValid() override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;
};

// The indices that hold the bit-array token keys.
class TqvTokenIndicesDescriptor : public TqvBaseIndicesDescriptor {
  QV_CLASS_META(TqvTokenIndicesDescriptor, TqvTokenIndicesDescriptorClass)
 public:
  using TqvBaseIndicesDescriptor::TqvBaseIndicesDescriptor;
};

// Registers the classes under their class names (start-up) and removes
// them, freeing the five registries of the unit (end).
void qvsdDataDictionaryFulltextInitialize();
void qvsdDataDictionaryFulltextFinalize();

}  // namespace quill
