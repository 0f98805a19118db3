// Lists of wide strings (UTF-16 code unit arrays) with two pluggable
// services: a comparer that orders two strings and a transformer that turns
// one string into another. A list owns one of each; every string that enters
// the list passes through the transformer first, and every search and sort
// uses the comparer. The full-text engine builds its per-record token sets
// from sorted lists of this kind, and its token filters use the
// transformers directly; the SQL case functions call the locale-mapping
// transformer.
//
// Comparers answer -1, 0 or 1 only. A locale comparison that the locale
// services cannot make raises the operating-system error (11047): an
// out-of-range or guessed answer could put a token into a record's set that
// the index does not hold.
//
// Text forms of a list: GetText joins the strings with U+2028 (LINE
// SEPARATOR); SetText splits at U+0000, LF, VT, FF, CR, U+2028 and U+2029
// (CR LF is one break; a break at the very end adds no empty line). Files
// and streams: FF FE starts UTF-16 LE, FE FF UTF-16 BE; without a BOM the
// text is UTF-16 LE when asked for Unicode, else 8-bit text in a code page
// ($FFFF = the engine's default code page). Saving writes UTF-16 LE (FF FE
// first when asked) or 8-bit text without BOM, whose lines are separated
// by CR LF (the code pages cannot hold U+2028, which would join the lines). Component streaming stores
// the property "WideStrings" as one wide string (GetText).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllComponent.h"
#include "engine/foundation/qvllMemMan.h"
#include "engine/foundation/qvllTypes.h"
#include "platform/Component.h"

namespace quill::platform {
class TFiler;
class TReader;
class TStream;
class TStringList;
class TWriter;
}  // namespace quill::platform

namespace quill {

QV_DECLARE_EXCEPTION(EqvWideStringLocaleMappingTransformerException, EqvBaseException)

// The code page value that stands for the engine's default code page.
constexpr uint32_t qvDefaultCodePageMarker = 0xFFFF;

// ---------------------------------------------------------------------------
// Interfaces

class IqvWideStringComparer : public virtual platform::IInterface {
 public:
  // -1, 0 or 1.
  virtual int8_t Compare(std::u16string_view aS1, std::u16string_view aS2) = 0;

 protected:
  ~IqvWideStringComparer() = default;
};

class IqvWideStringTransformer : public virtual platform::IInterface {
 public:
  // aDest may be aSource.
  virtual void Transform(const TqvWideString& aSource, TqvWideString& aDest) = 0;

 protected:
  ~IqvWideStringTransformer() = default;
};

using TqvWideStringComparerPtr = platform::TIntfPtr<IqvWideStringComparer>;
using TqvWideStringTransformerPtr = platform::TIntfPtr<IqvWideStringTransformer>;
using TqvWideStringTransformers = std::vector<TqvWideStringTransformerPtr>;

// ---------------------------------------------------------------------------
// Comparers (counted objects: make them with platform::Create<T>)

// The first min(len1, len2) code units as raw memory, byte by byte
// unsigned (little-endian: the low byte first, so U+0100 sorts before
// U+00FF); when equal the shorter string is smaller.
class TqvWideStringByteComparer : public TqvInterfacedObject, public IqvWideStringComparer {
  QV_CLASS(TqvWideStringByteComparer)
 public:
  TqvWideStringByteComparer() = default;
  int32_t _AddRef() noexcept override { return TqvInterfacedObject::_AddRef(); }
  int32_t _Release() noexcept override { return TqvInterfacedObject::_Release(); }

  int8_t Compare(std::u16string_view aS1, std::u16string_view aS2) override;
};

class TqvBaseWideStringCompareStringComparer : public TqvInterfacedObject, public IqvWideStringComparer {
  QV_CLASS(TqvBaseWideStringCompareStringComparer)
 public:
  TqvBaseWideStringCompareStringComparer(uint32_t aLocale, uint32_t aFlags) : fLocale(aLocale), fFlags(aFlags) {}
  int32_t _AddRef() noexcept override { return TqvInterfacedObject::_AddRef(); }
  int32_t _Release() noexcept override { return TqvInterfacedObject::_Release(); }

  uint32_t GetLocale() const noexcept { return fLocale; }
  uint32_t GetFlags() const noexcept { return fFlags; }

 protected:
  uint32_t fLocale;
  uint32_t fFlags;
};

// An empty operand orders by length only; otherwise the locale's collation
// under the comparison flags (a comparison that fails raises 11047).
class TqvWideStringCompareStringWComparer : public TqvBaseWideStringCompareStringComparer {
  QV_CLASS(TqvWideStringCompareStringWComparer)
 public:
  using TqvBaseWideStringCompareStringComparer::TqvBaseWideStringCompareStringComparer;

  int8_t Compare(std::u16string_view aS1, std::u16string_view aS2) override;
};

// ---------------------------------------------------------------------------
// Transformers (counted objects: make them with platform::Create<T>)

class TqvWideStringBaseTransformer : public TqvInterfacedObject, public IqvWideStringTransformer {
  QV_CLASS(TqvWideStringBaseTransformer)
 public:
  TqvWideStringBaseTransformer() = default;
  int32_t _AddRef() noexcept override { return TqvInterfacedObject::_AddRef(); }
  int32_t _Release() noexcept override { return TqvInterfacedObject::_Release(); }
};

// Dest is Source.
class TqvWideStringNullTransformer : public TqvWideStringBaseTransformer {
  QV_CLASS(TqvWideStringNullTransformer)
 public:
  TqvWideStringNullTransformer() = default;
  void Transform(const TqvWideString& aSource, TqvWideString& aDest) override;
};

// platform::FoldStringW with the flags; an empty source gives an empty
// result. A failed call raises the operating-system error with the action
// "TqvWideStringFoldStringTransformer.Transform/FoldStringW/1" (measuring)
// or ".../2" (folding); aDest is then untouched.
class TqvWideStringFoldStringTransformer : public TqvWideStringBaseTransformer {
  QV_CLASS(TqvWideStringFoldStringTransformer)
 public:
  explicit TqvWideStringFoldStringTransformer(uint32_t aFlags) : fFlags(aFlags) {}
  uint32_t GetFlags() const noexcept { return fFlags; }
  void Transform(const TqvWideString& aSource, TqvWideString& aDest) override;

 protected:
  uint32_t fFlags;
};

// Composes (MAP_PRECOMPOSED).
class TqvWideStringPreComposeTransformer : public TqvWideStringFoldStringTransformer {
  QV_CLASS(TqvWideStringPreComposeTransformer)
 public:
  TqvWideStringPreComposeTransformer();
};

// Maps through the locale (LCMapString flags: LCMAP_LOWERCASE or
// LCMAP_UPPERCASE); LCMAP_SORTKEY is refused at construction (12289). A
// source shorter than one unit gives an empty result; a failed mapping
// raises the operating-system error ("qvWideLCMapStringW").
class TqvWideStringLocaleMappingTransformer : public TqvWideStringBaseTransformer {
  QV_CLASS(TqvWideStringLocaleMappingTransformer)
 public:
  TqvWideStringLocaleMappingTransformer(uint32_t aLocale, uint32_t aFlags);
  uint32_t GetLocale() const noexcept { return fLocale; }
  uint32_t GetFlags() const noexcept { return fFlags; }
  void Transform(const TqvWideString& aSource, TqvWideString& aDest) override;

 protected:
  uint32_t fLocale;
  uint32_t fFlags;
};

class TqvWideStringLowerCaseTransformer : public TqvWideStringLocaleMappingTransformer {
  QV_CLASS(TqvWideStringLowerCaseTransformer)
 public:
  explicit TqvWideStringLowerCaseTransformer(uint32_t aLocale);
  static TqvWideStringTransformerPtr CreateLowerCase(uint32_t aLocale);
};

class TqvWideStringUpperCaseTransformer : public TqvWideStringLocaleMappingTransformer {
  QV_CLASS(TqvWideStringUpperCaseTransformer)
 public:
  explicit TqvWideStringUpperCaseTransformer(uint32_t aLocale);
  static TqvWideStringTransformerPtr CreateUpperCase(uint32_t aLocale);
};

// Cuts to MaxLength units, to MaxLength - 1 when unit MaxLength - 1 would
// be a high surrogate whose pair is cut off.
class TqvWideStringTruncateTransformer : public TqvWideStringBaseTransformer {
  QV_CLASS(TqvWideStringTruncateTransformer)
 public:
  explicit TqvWideStringTruncateTransformer(int32_t aMaxLength) : fMaxLength(aMaxLength) {}
  int32_t GetMaxLength() const noexcept { return fMaxLength; }
  void Transform(const TqvWideString& aSource, TqvWideString& aDest) override;

 private:
  int32_t fMaxLength;
};

// Applies its transformers in array order.
class TqvWideStringTransformerHub : public TqvWideStringBaseTransformer {
  QV_CLASS(TqvWideStringTransformerHub)
 public:
  explicit TqvWideStringTransformerHub(TqvWideStringTransformers aTransformers = {})
      : fTransformers(std::move(aTransformers))
  {
  }
  TqvWideStringTransformers& Transformers() noexcept { return fTransformers; }
  void Transform(const TqvWideString& aSource, TqvWideString& aDest) override;

 private:
  TqvWideStringTransformers fTransformers;
};

// ---------------------------------------------------------------------------
// Lists

// The abstract list. Index errors and the other list errors raise
// platform::EStringListError; nothing of the list changes before the check.
class TqvWideStrings : public TqvPersistent {
  QV_CLASS(TqvWideStrings)
 public:
  // A nullptr comparer becomes a byte comparer, a nullptr transformer a
  // null transformer.
  TqvWideStrings(TqvWideStringComparerPtr aComparer, TqvWideStringTransformerPtr aTransformer);
  ~TqvWideStrings() override;

  IqvWideStringComparer* GetComparer() const noexcept { return fComparer.Get(); }
  IqvWideStringTransformer* GetTransformer() const noexcept { return fTransformer.Get(); }

  void Assign(platform::TPersistent* aSource) override;
  // Defines the property "WideStrings" (see the unit comment).
  void DefineProperties(platform::TFiler& aFiler) override;

  virtual int32_t GetCapacity() const { return GetCount(); }
  virtual void SetCapacity(int32_t aCapacity) {}
  virtual int32_t GetCount() const = 0;
  virtual void Get(int32_t aIndex, TqvWideString& aS) const = 0;
  virtual void Put(int32_t aIndex, const TqvWideString& aS) = 0;
  virtual void* GetObject(int32_t aIndex) const { return nullptr; }
  virtual void PutObject(int32_t aIndex, void* aObject) = 0;
  virtual void GetText(TqvWideString& aS) const;
  virtual void SetText(std::u16string_view aS);
  virtual int8_t CompareStrings(std::u16string_view aS1, std::u16string_view aS2) const;
  virtual void TransformString(const TqvWideString& aS, TqvWideString& aT) const;
  virtual void Clear() = 0;
  // Inserts at the count; answers the index.
  virtual int32_t Add(const TqvWideString& aS);
  virtual int32_t AddObject(const TqvWideString& aS, void* aObject);
  virtual void Insert(int32_t aIndex, const TqvWideString& aS) = 0;
  virtual void Delete(int32_t aIndex) = 0;
  // Each string converted to wide text, with its object.
  virtual void AddStrings(const platform::TStringList& aStrings);
  virtual void AddWideStrings(const TqvWideStrings& aStrings);
  virtual void Exchange(int32_t aIndex1, int32_t aIndex2);
  virtual void Move(int32_t aCurIndex, int32_t aNewIndex);
  virtual void GetDelimitedText(std::u16string_view aSeparator, TqvWideString& aS) const;
  virtual int32_t IndexOf(const TqvWideString& aS) const;
  virtual void LoadFromFile(std::u16string_view aFileName, bool aUnicode, uint32_t aCodePage);
  virtual void LoadFromStream(platform::TStream& aStream, bool aUnicode, uint32_t aCodePage);
  virtual void SaveToFile(std::u16string_view aFileName, bool aUnicode, bool aWriteBOM, uint32_t aCodePage) const;
  virtual void SaveToStream(platform::TStream& aStream, bool aUnicode, bool aWriteBOM, uint32_t aCodePage) const;

  void BeginUpdate();
  void EndUpdate();
  int32_t GetUpdateCount() const noexcept { return fUpdateCount; }
  // Equal counts and CompareStrings = 0 for every pair by index.
  bool Equals(const TqvWideStrings& aStrings) const;
  void InsertObject(int32_t aIndex, const TqvWideString& aS, void* aObject);
  void GetDelimitedText(char16_t aSeparator, TqvWideString& aS) const;
  // Convenience forms.
  TqvWideString Strings(int32_t aIndex) const;
  TqvWideString Text() const;

  // Raises platform::EStringListError with aMessage formatted with aIndex.
  [[noreturn]] static void Error(std::u16string_view aMessage, int32_t aIndex);

 protected:
  void AssignTo(platform::TPersistent* aDest) override;
  virtual void SetUpdateState(bool aUpdating) {}

 private:
  int32_t fUpdateCount = 0;
  TqvWideStringComparerPtr fComparer;
  TqvWideStringTransformerPtr fTransformer;
};

// How a sorted list treats a string that is present.
enum TqvWideStringDuplicates : uint8_t { qvdupIgnore, qvdupAccept, qvdupError };

struct TqvWideStringItem {
  TqvWideString String;
  void* Object = nullptr;
};

// The concrete list; it owns its strings, not its objects. Capacity grows by
// a quarter above 64 items, by 16 above 8, else by 4.
class TqvWideStringList : public TqvWideStrings {
  QV_CLASS(TqvWideStringList)
 public:
  using TChangeEvent = std::function<void(TqvWideStringList* aList)>;

  explicit TqvWideStringList(TqvWideStringComparerPtr aComparer = nullptr,
                             TqvWideStringTransformerPtr aTransformer = nullptr);
  ~TqvWideStringList() override;

  int32_t GetCapacity() const override { return static_cast<int32_t>(fItems.size()); }
  // Lowers the count to aCapacity when larger.
  void SetCapacity(int32_t aCapacity) override;
  int32_t GetCount() const override { return fCount; }
  void Get(int32_t aIndex, TqvWideString& aS) const override;
  // The stored string itself.
  const TqvWideString& GetRef(int32_t aIndex) const;
  void Put(int32_t aIndex, const TqvWideString& aS) override;
  void* GetObject(int32_t aIndex) const override;
  void PutObject(int32_t aIndex, void* aObject) override;
  void Clear() override;
  // Sorted lists find the position and apply Duplicates.
  int32_t Add(const TqvWideString& aS) override;
  void Insert(int32_t aIndex, const TqvWideString& aS) override;
  void Delete(int32_t aIndex) override;
  void Exchange(int32_t aIndex1, int32_t aIndex2) override;
  int32_t IndexOf(const TqvWideString& aS) const override;

  virtual void Changed();
  virtual void Changing();
  // Bisection by CompareStrings over the transformed aS: True with the
  // index when found, else False with the insertion point.
  virtual bool Find(const TqvWideString& aS, int32_t& aIndex) const;
  // Quicksort, only when not Sorted and with more than one string.
  virtual void Sort();
  virtual void SetSorted(bool aSorted);

  bool GetSorted() const noexcept { return fSorted; }
  TqvWideStringDuplicates GetDuplicates() const noexcept { return fDuplicates; }
  void SetDuplicates(TqvWideStringDuplicates aDuplicates) noexcept { fDuplicates = aDuplicates; }
  void SetOnChange(TChangeEvent aEvent) { fOnChange = std::move(aEvent); }
  void SetOnChanging(TChangeEvent aEvent) { fOnChanging = std::move(aEvent); }

 protected:
  void SetUpdateState(bool aUpdating) override;

 private:
  void CheckIndex(int32_t aIndex) const;
  void Grow();
  void InsertItem(int32_t aIndex, const TqvWideString& aS);
  void QuickSort(int32_t aL, int32_t aR);
  void ExchangeItems(int32_t aIndex1, int32_t aIndex2) noexcept;

  std::vector<TqvWideStringItem> fItems;
  int32_t fCount = 0;
  bool fSorted = false;
  TqvWideStringDuplicates fDuplicates = qvdupIgnore;
  TChangeEvent fOnChange;
  TChangeEvent fOnChanging;
};

// The texts of the list errors.
inline constexpr char16_t qvSListIndexError[] = u"Listenindex \u00FCberschreitet das Maximum (%d)";
inline constexpr char16_t qvSSortedListError[] = u"Operation f\u00FCr sortierte Listen nicht zul\u00E4ssig";
inline constexpr char16_t qvSDuplicateString[] = u"In der Stringliste sind Duplikate nicht erlaubt";

}  // namespace quill
