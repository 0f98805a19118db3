// The base of every node of a table schema. A table's data dictionary is a
// tree of descriptors: each item knows its owner and its children, carries
// free custom strings, a numeric ID unique within its dictionary and an
// optional constraint name unique within its table; it finds owners and
// related descriptors of a given class, follows the renumbering of fields,
// files and indices, copies itself through its stream form, compares and
// validates itself, and writes the common first part of every descriptor's
// stream body.
//
// Stream body of the item part (values in the filer's value format):
//   Int(item version: 1 when the dictionary version written is below 20000,
//       else 3)
//   list begin, Str(custom string)..., list end
//   from item version 2: Int(ID)             (written only as version 3)
//   from item version 3: Str(constraint name)
// A sub-descriptor slot under a label L is Ident(L), Bool(present) and, when
// present, Str(class name) followed by the descriptor's body.
//
// Descriptor families: each family base declares its own class record type
// (derived from TqvDictionaryItemClass) holding its virtual constructor and
// its registry, and each descriptor class names its exception class in its
// record, so that errors are raised with the class of the descriptor that
// found them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllRegisterableEngine.h"

namespace quill::platform {
class TReader;
class TWriter;
class TStringList;
}  // namespace quill::platform

namespace quill {

class TqvSortedList;
class TqvDataDictionary;
class TqvFieldDescriptor;
class TqvFieldsDescriptor;
class TqvBaseTableDescriptor;

// Versions of the dictionary stream (the value passed to every writer).
constexpr int32_t qvDictStreamVersion = 30400;           // current
constexpr int32_t qvDictDescriptorThreshold = 20000;     // older layouts below
constexpr int32_t qvDictIndexDuplicatesThreshold = 20400;
constexpr int32_t qvDictFilterCodePageThreshold = 30001;

// The engine name every storage descriptor starts with (the default engine
// of each sub-engine family).
inline constexpr char16_t qvDefaultEngineName[] = u"ft4jGfqqqii";

QV_DECLARE_EXCEPTION(EqvBaseDictionaryException, EqvBaseException)
QV_DECLARE_EXCEPTION(EqvDictionaryItemException, EqvBaseDictionaryException)

// Class record of the dictionary items.
struct TqvDictionaryItemClass : TqvRegisterableDescriptorClass {
  // The exception class the descriptor raises.
  const platform::TExceptionClass* ExceptionClass;
};

// The item part of a class record: name, parent, registry and exception
// class. Family records (derived from TqvDictionaryItemClass) take it as
// their first element, followed by their factories and class functions.
constexpr TqvDictionaryItemClass qvItemClassRecord(const char* aName, const platform::TClass* aParent,
                                                   platform::TStringList** (*aGetRegistry)(),
                                                   const platform::TExceptionClass* aException) noexcept
{
  TqvDictionaryItemClass record{};
  record.Name = aName;
  record.Parent = aParent;
  record.GetRegistry = aGetRegistry;
  record.ExceptionClass = aException;
  return record;
}

#define QV_ITEM_CLASS_RECORD(Name, Parent, Exception) \
  ::quill::qvItemClassRecord(#Name, &Parent::ClassInfo, &Name::GetRegistry, &Exception::ClassInfo)

// Defines the class record of a dictionary item whose record type Meta
// derives directly from TqvDictionaryItemClass (or is it); the trailing
// arguments initialise the members Meta adds.
#define QV_IMPLEMENT_ITEM_CLASS(Name, Parent, Meta, Exception, ...) \
  constinit const Meta Name::ClassInfo{QV_ITEM_CLASS_RECORD(Name, Parent, Exception), __VA_ARGS__};

class TqvDictionaryItem : public TqvBaseRegisterableDescriptor {
  QV_CLASS_META(TqvDictionaryItem, TqvDictionaryItemClass)
 public:
  using TOwner = platform::TPersistent;

  explicit TqvDictionaryItem(TOwner* aOwner);
  ~TqvDictionaryItem() override;
  TqvDictionaryItem(const TqvDictionaryItem&) = delete;
  TqvDictionaryItem& operator=(const TqvDictionaryItem&) = delete;

  TOwner* GetOwner() const override { return fOwner; }
  // The class record of this item's family, as the family's record type.
  const TqvDictionaryItemClass& ItemClass() const noexcept
  {
    return static_cast<const TqvDictionaryItemClass&>(ClassType());
  }

  uint32_t GetID() const noexcept { return fID; }
  const std::u16string& GetConstraintName() const noexcept { return fConstraintName; }
  // Checks the name (code 10068), registers the new name with the table,
  // unregisters the old one, then stores it; a failure changes nothing.
  void SetConstraintName(std::u16string_view aName);
  // Free text that travels with the item; created on first use.
  platform::TStringList& GetCustomStrings();
  bool HasCustomStrings() const noexcept { return fCustomStrings != nullptr; }
  bool CacheActive() const noexcept { return fCacheActive; }

  // Copies an item of exactly the same class through the stream form,
  // keeping this item's ID; other sources go to the inherited rule.
  void Assign(platform::TPersistent* aSource) override;

  // Raises 15500 when the owning data dictionary is read-only.
  virtual void CheckNotReadOnly();
  virtual void ActivateCache();
  virtual void DeactivateCache();
  virtual void AddChild(TqvDictionaryItem* aItem);
  virtual void RemoveChild(TqvDictionaryItem* aItem);
  virtual void RegisterConstraintName(TqvDictionaryItem* aItem, std::u16string_view aName);
  virtual void UnregisterConstraintName(TqvDictionaryItem* aItem, std::u16string_view aName);
  // Renumbering notices: sent before (aBefore) and after a field, file or
  // index moves from aOld to aNew; aNew = -1 means removed.
  virtual void FieldNumberChange(bool aBefore, int32_t aOld, int32_t aNew);
  virtual void FileNumberChange(bool aBefore, int32_t aOld, int32_t aNew);
  virtual void IndexNumberChange(bool aBefore, int32_t aOld, int32_t aNew);
  // True with this item when it is of aClass; otherwise the answer of the
  // nearest owning item (asked with the first requester).
  virtual bool FindRelatedDescriptor(const platform::TClass& aClass, TqvDictionaryItem*& aItem,
                                     TqvDictionaryItem* aRequester = nullptr);
  virtual void WriteToStream(platform::TWriter& aWriter, int32_t aVersion);
  virtual void ReadFromStream(platform::TReader& aReader);
  virtual void CheckValid() {}
  // True when aOther is of exactly the same class.
  virtual bool IsEqual(const TqvDictionaryItem* aOther) const;
  virtual bool IsDependentOn(const TqvDictionaryItem* aItem) const { return false; }

  // The first owner up the chain that is of aClass.
  bool FindParent(const platform::TClass& aClass, TOwner*& aOwner) const;
  // The same, or 8712 "No Parent of type %s could be found".
  TOwner* GetParent(const platform::TClass& aClass) const;
  template <class T>
  T* FindParent() const
  {
    TOwner* owner = nullptr;
    return FindParent(T::ClassInfo, owner) ? static_cast<T*>(owner) : nullptr;
  }
  template <class T>
  T* GetParent() const
  {
    return static_cast<T*>(GetParent(T::ClassInfo));
  }

  // FindRelatedDescriptor or 8712 "No related Descriptor of type %s could be
  // found".
  TqvDictionaryItem* GetRelatedDescriptor(const platform::TClass& aClass);
  template <class T>
  T* FindRelated()
  {
    TqvDictionaryItem* item = nullptr;
    return FindRelatedDescriptor(T::ClassInfo, item) ? static_cast<T*>(item) : nullptr;
  }
  template <class T>
  T* GetRelated()
  {
    return static_cast<T*>(GetRelatedDescriptor(T::ClassInfo));
  }

  using TDependentCallback = int32_t (*)(void* aData, TqvDictionaryItem* aChild);
  // Visits the children in list order; for each that depends on aItem calls
  // aCallback, then (aRecursive) descends into it; stops when a callback
  // returns 1. Returns the last callback result (0 when none ran).
  int32_t ForEachDependentItem(void* aData, const TqvDictionaryItem* aItem, bool aRecursive,
                               TDependentCallback aCallback);

  // The data dictionary above this item (or this item itself), nullptr when
  // there is none.
  TqvDataDictionary* FindDataDictionary() const;
  // The same, or 8712 "No Parent of type TqvDataDictionary could be found".
  TqvDataDictionary& GetDataDictionary() const;
  // This item as a data dictionary; nullptr for every other item (the
  // items below the dictionary find it without knowing its class).
  virtual TqvDataDictionary* AsDataDictionary() noexcept { return nullptr; }
  // This item as a field, a fields descriptor or a table; nullptr for every
  // other item. The items below them find them through these answers, not
  // through their class records.
  virtual TqvFieldDescriptor* AsField() noexcept { return nullptr; }
  virtual TqvFieldsDescriptor* AsFields() noexcept { return nullptr; }
  virtual TqvBaseTableDescriptor* AsTable() noexcept { return nullptr; }
  template <class T>
  using TItemCast = T* (TqvDictionaryItem::*)() noexcept;
  // The first owning item aCast answers for, or 8712 "No Parent of type %s
  // could be found" with aClassName.
  template <class T>
  T* GetParentAs(TItemCast<T> aCast, const char* aClassName) const
  {
    for (auto* item = FindParent<TqvDictionaryItem>(); item; item = item->FindParent<TqvDictionaryItem>())
      if (T* found = (item->*aCast)())
        return found;
    RaiseNoParent(aClassName);
  }
  // This item or the first owning item aCast answers for, or 8712 "No
  // related Descriptor of type %s could be found" with aClassName.
  template <class T>
  T* GetRelatedAs(TItemCast<T> aCast, const char* aClassName)
  {
    for (TqvDictionaryItem* item = this; item; item = item->FindParent<TqvDictionaryItem>())
      if (T* found = (item->*aCast)())
        return found;
    RaiseNoRelated(aClassName);
  }

  int32_t ChildCount() const noexcept;
  TqvDictionaryItem* Child(int32_t aIndex) const;

 protected:
  // Raise this descriptor's own exception class.
  [[noreturn]] void RaiseItemError(TqvErrorCode aCode) const;
  [[noreturn]] void RaiseNoParent(const char* aClassName) const;
  [[noreturn]] void RaiseNoRelated(const char* aClassName) const;
  [[noreturn]] void RaiseItemError(TqvErrorCode aCode, std::u16string_view aMsg) const;
  [[noreturn]] void RaiseItemError(TqvErrorCode aCode, std::u16string_view aFormat,
                                   std::initializer_list<platform::TVarRec> aArgs) const;

  // The class registered under aName in aFamily's registry, or 15499
  // "%s class is not supported: %s" with aLabel and the name.
  template <class Meta>
  const Meta& FindClassOrRaise(const Meta& aFamily, std::u16string_view aName, std::u16string_view aLabel) const
  {
    return static_cast<const Meta&>(FindClassOrRaiseImpl(aFamily, aName, aLabel));
  }

  // Sub-descriptor slots of the stream bodies.
  static void WriteSlot(platform::TWriter& aWriter, std::u16string_view aLabel, TqvDictionaryItem* aItem,
                        int32_t aVersion);
  // Reads Ident(aLabel) (else 15498) and Bool(present); when present also
  // the class name into aClassName. Returns whether the slot is present.
  bool ReadSlotHeader(platform::TReader& aReader, std::u16string_view aLabel, std::u16string& aClassName) const;
  // Reads an Ident that must equal aIdent, else 15498.
  void ReadExpectedIdent(platform::TReader& aReader, std::u16string_view aIdent) const;
  // Reads an Int that must lie in aMin..aMax, else 15498.
  int32_t ReadVersion(platform::TReader& aReader, int32_t aMin, int32_t aMax) const;
  // Reads the count of a list that follows; a negative count, or one larger
  // than the bytes left in the stream (every entry takes at least one), is
  // refused with 15498 before anything is sized by it.
  int32_t ReadCount(platform::TReader& aReader) const;
  // Raises 15498 unless aCount bytes are left in the stream.
  void CheckBytesLeft(platform::TReader& aReader, int64_t aCount) const;

 private:
  // Visits as ForEachDependentItem does; aResult keeps the last callback
  // result. True when a callback asked to stop.
  bool VisitDependentItems(void* aData, const TqvDictionaryItem* aItem, bool aRecursive,
                           TDependentCallback aCallback, int32_t& aResult);
  const TqvRegisterableDescriptorClass& FindClassOrRaiseImpl(const TqvRegisterableDescriptorClass& aFamily,
                                                             std::u16string_view aName,
                                                             std::u16string_view aLabel) const;

  TOwner* fOwner;
  // In the order of their addresses; a plain vector, as the items of a
  // dictionary are many and most have a child or two.
  std::vector<TqvDictionaryItem*> fChildren;
  std::unique_ptr<platform::TStringList> fCustomStrings;
  uint32_t fID = 0;
  std::u16string fConstraintName;
  bool fCacheActive = false;
};

// True when both are nullptr, or both are set and a->IsEqual(b).
bool ItemsEqual(const TqvDictionaryItem* a, const TqvDictionaryItem* b);

// How a stored number n (of a field, file or index) follows the change
// aOld -> aNew after it happened (aOld = -1: inserted at aNew; aNew = -1:
// aOld removed): the moved entry takes its new number; an entry removed or
// moved from before n to behind it lowers n by one; one inserted or moved
// from behind n to n or before raises it by one.
void qvFollowNumberChange(int32_t& n, int32_t aOld, int32_t aNew) noexcept;

// Raises aCode as an exception of aClass's exception class: with the
// thread's pending text for the code (or the standard text), or with aMsg.
[[noreturn]] void qvRaiseItemException(const TqvDictionaryItemClass& aClass, TqvErrorCode aCode);
[[noreturn]] void qvRaiseItemException(const TqvDictionaryItemClass& aClass, TqvErrorCode aCode,
                                       std::u16string_view aMsg);

// While above 0 (per thread), items reading their stream body discard the
// stored ID, so that copies keep the IDs they were created with.
int32_t qvItemIDKeepDepth() noexcept;

// Items made (on this thread) while a scope of this kind lives draw no ID
// from their dictionary (their ID is 0): parts that are not in the stream
// and that every validation makes again, so that reading and validating a
// stream leaves the ID counter as the stream has it.
class TqvTransientItemScope {
 public:
  TqvTransientItemScope() noexcept;
  ~TqvTransientItemScope();
  TqvTransientItemScope(const TqvTransientItemScope&) = delete;
  TqvTransientItemScope& operator=(const TqvTransientItemScope&) = delete;
};

// Makes a dictionary item of class T (the families' virtual constructors):
// the constructor, then AfterConstruction, where descriptors do what must
// reach the final class (checks that raise the class's own exception, class
// functions, sub-descriptors).
template <class T, class... Args>
T* qvNewItem(Args... aArgs)
{
  return platform::Create<T>(aArgs...);
}

// An owned sub-descriptor.
template <class T>
using TqvItemPtr = std::unique_ptr<T>;

}  // namespace quill
