// Keys and indices. An index descriptor names an index of a table: its
// number and name, the file that holds it, its index engine, a description,
// its duplicates mode and a key descriptor. A key is the record reference
// alone (TqvRefKeyDescriptor, 8 bytes) or a composite of key fields
// (TqvCompKeyDescriptor with a NULL bitmap, TqvNoNullCompKeyDescriptor
// without one for keys over required fields only); a key may own a filter
// that restricts the records the index holds. Each key field names a field
// of the table by number and says how it sorts. These descriptors fix the
// key's byte length and whether it may hold NULLs; the key engines build,
// compare and store the keys.
//
// Stream bodies (each after the item part):
//   base key, from dictionary stream version 20000: Ident("BKD"), Int(1),
//     Bool(has filter), with a filter Int(size) and the filter's serialised
//     form raw; below 20000 nothing (a key with a filter is refused, 12039)
//   reference key: the base body, Int(1)
//   composite key: the base body, Int(1), Int(key field count), per key
//     field Str(class name), Int(field number), its body; the no-null
//     variant appends Int(1)
//   key field: Int(2) (Int(1) below 20000), Str(description),
//     Str(key-field engine), Bool(ascending); version 2: the locale form,
//     Int(override bytes), Int(override characters), Str(null behaviour
//     identifier, e.g. "nbTop")
//   text key field: the key-field body, Int(1), Bool(ignore case)
//   extended text key field: the text key-field body, then from 20000
//     Int(2) and the locale form again, below 20000 Int(1), Int(locale id or
//     0) and five Booleans (the comparison options, all False without a
//     locale); the reader always reads the five Booleans
//   index: Int(2) when the duplicates mode is 1 (needs 20400), else Int(1);
//     Str(index engine), Str(description), version 1 Bool(duplicates
//     allowed), version 2 Int(duplicates mode); the key descriptor's body
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/schema/qvsdLocaleDescriptor.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvBaseKeyDescriptorException, EqvDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvRefKeyDescriptorException, EqvBaseKeyDescriptorException)
QV_DECLARE_EXCEPTION(EqvCompKeyDescriptorException, EqvBaseKeyDescriptorException)
QV_DECLARE_EXCEPTION(EqvNoNullCompKeyDescriptorException, EqvCompKeyDescriptorException)
QV_DECLARE_EXCEPTION(EqvKeyFieldDescriptorException, EqvLocaleizedDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvTextKeyFieldDescriptorException, EqvKeyFieldDescriptorException)
QV_DECLARE_EXCEPTION(EqvExtTextKeyFieldDescriptorException, EqvTextKeyFieldDescriptorException)
QV_DECLARE_EXCEPTION(EqvIndexDescriptorException, EqvDictionaryItemException)

class TqvBaseFilterDescriptor;
class TqvBaseKeyDescriptor;
class TqvBaseTableDescriptor;
class TqvFieldDescriptor;
class TqvFieldsDescriptor;
class TqvFileDescriptor;
class TqvIndexDescriptor;
class TqvKeyFieldDescriptor;

// Where NULL goes in a key field's order.
enum TqvNullBehaviour : uint8_t {
  nbTop,            // before every value ("NULLS AT TOP")
  nbBottom,         // after every value ("NULLS AT BOTTOM")
  nbAsAscend,       // first ascending, last descending ("NULLS AS ASCEND")
  nbFilterNull,     // records with NULL stay out of the index ("FILTER NULLS")
  nbFilterNonNull,  // records without NULL stay out ("FILTER NON-NULLS")
};

// "nbTop" ... "nbFilterNonNull".
std::u16string_view qvNullBehaviourToIdentifier(TqvNullBehaviour aValue) noexcept;
bool qvNullBehaviourFromIdentifier(std::u16string_view aIdentifier, TqvNullBehaviour& aValue) noexcept;

// The duplicates mode of an index.
enum TqvIndexDuplicates : uint8_t {
  idUnique,             // keys must be unique
  idUniqueIgnoreNulls,  // unique, except that keys holding a NULL may repeat
  idAllowDuplicates,    // duplicate keys allowed
};

// The field number that binds a key field to the field descriptor owning
// it (key fields of field validations).
constexpr int32_t qvOwningFieldNumber = INT32_MIN;

// ---------------------------------------------------------------------------
// Class records

struct TqvKeyDescriptorClass : TqvDictionaryItemClass {
  TqvBaseKeyDescriptor* (*Create)(platform::TPersistent* aOwner);
};

struct TqvKeyFieldDescriptorClass : TqvDictionaryItemClass {
  TqvKeyFieldDescriptor* (*Create)(platform::TPersistent* aOwner, int32_t aFieldNumber);
};

struct TqvCompKeyDescriptorClass : TqvKeyDescriptorClass {
  const TqvKeyFieldDescriptorClass* (*DefaultKeyFieldClass)();
};

struct TqvIndexDescriptorClass : TqvDictionaryItemClass {
  TqvIndexDescriptor* (*Create)(platform::TPersistent* aOwner, std::u16string_view aName, int32_t aFileNumber,
                                const TqvKeyDescriptorClass* aKeyClass);
};

template <class T>
TqvBaseKeyDescriptor* qvKeyDescriptorFactory(platform::TPersistent* aOwner)
{
  return qvNewItem<T>(aOwner);
}

template <class T>
TqvKeyFieldDescriptor* qvKeyFieldDescriptorFactory(platform::TPersistent* aOwner, int32_t aFieldNumber)
{
  return qvNewItem<T>(aOwner, aFieldNumber);
}

template <class T>
TqvIndexDescriptor* qvIndexDescriptorFactory(platform::TPersistent* aOwner, std::u16string_view aName,
                                             int32_t aFileNumber, const TqvKeyDescriptorClass* aKeyClass)
{
  return qvNewItem<T>(aOwner, aName, aFileNumber, aKeyClass);
}

// ---------------------------------------------------------------------------
// Keys

class TqvBaseKeyDescriptor : public TqvDictionaryItem {
  QV_CLASS_META(TqvBaseKeyDescriptor, TqvKeyDescriptorClass)
 public:
  explicit TqvBaseKeyDescriptor(TOwner* aOwner);
  ~TqvBaseKeyDescriptor() override;

  // The registry of the whole key family.
  static platform::TStringList** GetRegistry();

  TqvBaseFilterDescriptor* GetKeyFilter() const noexcept { return fKeyFilter.get(); }
  void SetKeyFilter(std::unique_ptr<TqvBaseFilterDescriptor> aFilter);

  virtual bool IsValidFor(TqvBaseTableDescriptor* aTable) { return true; }
  virtual int32_t GetKeyLength() = 0;
  virtual bool MayContainNulls() { return true; }

  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  std::unique_ptr<TqvBaseFilterDescriptor> fKeyFilter;
};

// The record reference number alone.
class TqvRefKeyDescriptor : public TqvBaseKeyDescriptor {
  QV_CLASS_META(TqvRefKeyDescriptor, TqvKeyDescriptorClass)
 public:
  using TqvBaseKeyDescriptor::TqvBaseKeyDescriptor;

  int32_t GetKeyLength() override { return 8; }
  bool MayContainNulls() override { return false; }

  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;
};

// Key fields in order, followed by a NULL bitmap of (count + 7) div 8 bytes.
class TqvCompKeyDescriptor : public TqvBaseKeyDescriptor {
  QV_CLASS_META(TqvCompKeyDescriptor, TqvCompKeyDescriptorClass)
 public:
  explicit TqvCompKeyDescriptor(TOwner* aOwner);
  ~TqvCompKeyDescriptor() override;

  static const TqvKeyFieldDescriptorClass* DefaultKeyFieldClass();

  // A key field of aClass (the class's default when nullptr) for field
  // aFieldNumber, appended or inserted at aIndex (0..count, else 9999).
  virtual TqvKeyFieldDescriptor* AddKeyField(int32_t aFieldNumber, const TqvKeyFieldDescriptorClass* aClass = nullptr);
  virtual TqvKeyFieldDescriptor* InsertKeyField(int32_t aIndex, int32_t aFieldNumber,
                                                const TqvKeyFieldDescriptorClass* aClass = nullptr);
  void ClearKeyFields();
  int32_t GetKeyFieldCount() const noexcept { return static_cast<int32_t>(fKeyFields.size()); }
  // Outside 0..count-1 raises 9999.
  TqvKeyFieldDescriptor* GetKeyField(int32_t aIndex) const;

  // The key fields' lengths and the NULL bitmap; kept only while the caches
  // are active.
  int32_t GetKeyLength() override;
  bool MayContainNulls() override;
  bool IsValidFor(TqvBaseTableDescriptor* aTable) override;
  // GetKeyLength and MayContainNulls of the key with its key fields'
  // numbers read in aFields, for a key that is in no dictionary yet; false
  // when a key field is bound to its owning field or its number names no
  // field of aFields.
  bool MeasureOver(TqvFieldsDescriptor& aFields, int32_t& aLength, bool& aNulls) const;

  void ActivateCache() override;
  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 protected:
  // The sum of the key fields' lengths.
  int32_t KeyFieldsLength();
  // The bytes of the NULL bitmap behind the key fields.
  virtual int32_t NullBitmapLength() const { return (GetKeyFieldCount() + 7) / 8; }

 private:
  const TqvKeyFieldDescriptorClass& KeyFieldClassOrDefault(const TqvKeyFieldDescriptorClass* aClass) const;

  std::vector<TqvItemPtr<TqvKeyFieldDescriptor>> fKeyFields;
  int32_t fKeyLength = -1;
};

// A composite key over required fields only, without NULL bitmap.
class TqvNoNullCompKeyDescriptor : public TqvCompKeyDescriptor {
  QV_CLASS_META(TqvNoNullCompKeyDescriptor, TqvCompKeyDescriptorClass)
 public:
  using TqvCompKeyDescriptor::TqvCompKeyDescriptor;

  void CheckValid() override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 protected:
  int32_t NullBitmapLength() const override { return 0; }
};

// ---------------------------------------------------------------------------
// Key fields

class TqvKeyFieldDescriptor : public TqvLocalizedDictionaryItem {
  QV_CLASS_META(TqvKeyFieldDescriptor, TqvKeyFieldDescriptorClass)
 public:
  // Registers for field-number changes (AfterConstruction) unless bound to
  // the owning field (qvOwningFieldNumber).
  TqvKeyFieldDescriptor(TOwner* aOwner, int32_t aFieldNumber);
  ~TqvKeyFieldDescriptor() override;
  void AfterConstruction() override;

  static platform::TStringList** GetRegistry();

  int32_t GetFieldNumber() const noexcept { return fFieldNumber; }
  const std::u16string& GetDescription() const noexcept { return fDescription; }
  void SetDescription(std::u16string_view aDescription);
  const std::u16string& GetKeyFieldEngine() const noexcept { return fKeyFieldEngine; }
  void SetKeyFieldEngine(std::u16string_view aEngine);
  bool GetAscending() const noexcept { return fAscending; }
  void SetAscending(bool aAscending);
  int32_t GetOverrideLengthBytes() const noexcept { return fOverrideLengthBytes; }
  void SetOverrideLengthBytes(int32_t aBytes);
  int32_t GetOverrideLengthChars() const noexcept { return fOverrideLengthChars; }
  void SetOverrideLengthChars(int32_t aChars);
  TqvNullBehaviour GetNullBehaviour() const noexcept { return fNullBehaviour; }
  void SetNullBehaviour(TqvNullBehaviour aValue);

  // The owning field for qvOwningFieldNumber, else the field at the number
  // in the related fields descriptor; nullptr when there is none (also for
  // a number outside the fields).
  TqvFieldDescriptor* GetFieldDescriptor();
  // The characters of a text key field (0 for other types).
  int32_t GetKeyChars();
  // The bytes the key field takes; a key field without field raises 9999
  // "Invalid field number: %d".
  int32_t GetKeyLength();
  // GetKeyLength over aField in place of the key field's own field.
  int32_t KeyLengthOver(TqvFieldDescriptor& aField) const;
  // GetKeyChars over aField in place of the key field's own field.
  int32_t KeyCharsOver(TqvFieldDescriptor& aField) const;
  // The field of aFields at the key field's number; nullptr when the key
  // field is bound to its owning field or the number names no field.
  TqvFieldDescriptor* FieldIn(TqvFieldsDescriptor& aFields) const;

  virtual bool IsValidFor(TqvBaseTableDescriptor* aTable);
  virtual bool MayContainNulls();
  // MayContainNulls over aField (nullptr: no field).
  bool MayContainNullsOver(const TqvFieldDescriptor* aField) const;
  // The field's locale when there is a field.
  TqvLocaleDescriptor* FindInheritedLocale() override;

  // Follows the renumbering of fields; refuses (15502) the removal of its
  // own field.
  void FieldNumberChange(bool aBefore, int32_t aOld, int32_t aNew) override;
  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 protected:
  [[noreturn]] void RaiseInvalidFieldNumber() const;

 private:
  bool Bound() const noexcept { return fFieldNumber == qvOwningFieldNumber; }

  int32_t fFieldNumber;
  std::u16string fDescription;
  std::u16string fKeyFieldEngine;
  bool fAscending = true;
  int32_t fOverrideLengthBytes = 0;
  int32_t fOverrideLengthChars = 0;
  TqvNullBehaviour fNullBehaviour = nbTop;
  bool fRegistered = false;
};

class TqvTextKeyFieldDescriptor : public TqvKeyFieldDescriptor {
  QV_CLASS_META(TqvTextKeyFieldDescriptor, TqvKeyFieldDescriptorClass)
 public:
  using TqvKeyFieldDescriptor::TqvKeyFieldDescriptor;

  bool GetIgnoreCase() const noexcept { return fIgnoreCase; }
  void SetIgnoreCase(bool aIgnoreCase);

  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  bool fIgnoreCase = false;
};

// A text key field whose body also keeps its locale in the layout older
// dictionaries understand.
class TqvExtTextKeyFieldDescriptor : public TqvTextKeyFieldDescriptor {
  QV_CLASS_META(TqvExtTextKeyFieldDescriptor, TqvKeyFieldDescriptorClass)
 public:
  using TqvTextKeyFieldDescriptor::TqvTextKeyFieldDescriptor;

  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;
};

// ---------------------------------------------------------------------------
// Indices

class TqvIndexDescriptor : public TqvDictionaryItem {
  QV_CLASS_META(TqvIndexDescriptor, TqvIndexDescriptorClass)
 public:
  // The name is checked (10022), the index registers for file-number
  // changes and its key descriptor of aKeyClass (TqvCompKeyDescriptor when
  // nullptr) is made once the object is complete (AfterConstruction).
  TqvIndexDescriptor(TOwner* aOwner, std::u16string_view aName, int32_t aFileNumber,
                     const TqvKeyDescriptorClass* aKeyClass);
  ~TqvIndexDescriptor() override;
  void AfterConstruction() override;
  // An index without owner, with the index number aNumber.
  static TqvIndexDescriptor* CreateNumbered(int32_t aNumber, std::u16string_view aName, int32_t aFileNumber,
                                            const TqvKeyDescriptorClass* aKeyClass,
                                            const TqvIndexDescriptorClass* aClass = nullptr);

  static platform::TStringList** GetRegistry();

  const std::u16string& GetName() const noexcept { return fName; }
  const std::u16string& GetIndexEngine() const noexcept { return fIndexEngine; }
  void SetIndexEngine(std::u16string_view aEngine);
  const std::u16string& GetDescription() const noexcept { return fDescription; }
  void SetDescription(std::u16string_view aDescription);
  int32_t GetFileNumber() const noexcept { return fFileNumber; }
  TqvBaseKeyDescriptor* GetKeyDescriptor() const noexcept { return fKeyDescriptor.get(); }
  TqvIndexDuplicates GetDuplicates() const noexcept { return fDuplicates; }
  void SetDuplicates(TqvIndexDuplicates aDuplicates);
  int32_t GetIndexNumber() const noexcept { return fIndexNumber; }
  void SetIndexNumber(int32_t aNumber) noexcept { fIndexNumber = aNumber; }

  // The file at the index's file number, nullptr when there is none.
  TqvFileDescriptor* GetFileDescriptor();
  // The file number lies within the table's files (8712 without files
  // descriptor) and the key is valid for the table.
  virtual bool IsValidFor(TqvBaseTableDescriptor* aTable);

  // Follows the renumbering of files; refuses (15502) the removal of its
  // own file.
  void FileNumberChange(bool aBefore, int32_t aOld, int32_t aNew) override;
  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  void CheckName() const;

  std::u16string fName;
  std::u16string fIndexEngine;
  std::u16string fDescription;
  int32_t fFileNumber;
  TqvItemPtr<TqvBaseKeyDescriptor> fKeyDescriptor;
  const TqvKeyDescriptorClass* fKeyClass;
  TqvIndexDuplicates fDuplicates = idUnique;
  int32_t fIndexNumber = 0;
};

}  // namespace quill
