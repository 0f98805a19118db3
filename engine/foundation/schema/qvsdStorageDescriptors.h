// Storage descriptors of a table: which sub-engine stores its records, its
// BLOBs, its auto-increment counter and the dictionary's named streams, the
// heap and block-heap engines inside the record and BLOB engines, the record
// compression engine, in which header section each engine keeps its state
// and in which file of the table its blocks lie. The file-number holders
// (record, BLOB, auto-increment) register with the files descriptor for
// their whole life, so that renumbered files keep their numbers right and
// the removal of their file is refused. Also the custom (extension)
// descriptors of a table and their list.
//
// Stream bodies (each after the item part; "slot" = Bool(present) and, when
// present, Str(class name) and the sub-descriptor's body):
//   block heap          Int(1), Str(engine)
//   heap                Int(2) (Int(1) below dictionary stream version
//                       20000), Str(engine), block-heap slot
//   record              Int(2) (1 below 20000), Str(engine), from version 2
//                       Int(file number)
//   heap record         the record body, then Int(3) (1 below 20000), heap
//                       slot, from version 3 the compression slot
//   record compression  Int(1), Str(engine)
//   BLOB                Int(2) (1 below 20000), Str(engine), from version 2
//                       Int(file number)
//   heap BLOB           the BLOB body, then Int(2) (1 below 20000), heap slot
//   auto-increment      Int(1), Str(engine), Int(file number)
//   advanced auto-inc.  the auto-increment body, then Int(2), Int(initial
//                       value), Int(step); version 1 held Int(seed),
//                       Int(step), and the initial value is seed + step
//   stream              Int(1), Str(engine)
//   custom descriptor   the item part only (subclasses append their own)
//   custom list         only from 20000 (else 12039): Int(1), Int(count), per
//                       descriptor Str(class name), Str(name), its body
// A reader accepts the versions up to the one written from 20000. An absent
// heap slot reads as a default heap descriptor in a version-1 heap holder
// and as none later; an absent block-heap slot likewise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/schema/qvsdDictionaryItem.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvBaseBlockHeapDescriptorException, EqvDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvBaseHeapDescriptorException, EqvDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvBaseRecordDescriptorException, EqvDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvHeapRecordDescriptorException, EqvBaseRecordDescriptorException)
QV_DECLARE_EXCEPTION(EqvBaseRecordCompressionDescriptorException, EqvDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvBaseBlobDescriptorException, EqvDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvHeapBlobDescriptorException, EqvBaseBlobDescriptorException)
QV_DECLARE_EXCEPTION(EqvBaseAutoIncDescriptorException, EqvDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvAdvAutoIncDescriptorException, EqvBaseAutoIncDescriptorException)
QV_DECLARE_EXCEPTION(EqvBaseStreamDescriptorException, EqvDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvBaseCustomDescriptorException, EqvDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvCustomDescsDescriptorException, EqvDictionaryItemException)

class TqvBaseBlockHeapDescriptor;
class TqvBaseHeapDescriptor;
class TqvBaseRecordDescriptor;
class TqvBaseRecordCompressionDescriptor;
class TqvBaseBlobDescriptor;
class TqvBaseAutoIncDescriptor;
class TqvBaseStreamDescriptor;
class TqvBaseCustomDescriptor;
class TqvCustomDescsDescriptor;

// ---------------------------------------------------------------------------
// Class records: the constructors that make a descriptor of a class.

struct TqvBlockHeapDescriptorClass : TqvDictionaryItemClass {
  TqvBaseBlockHeapDescriptor* (*Create)(platform::TPersistent* aOwner);
};

struct TqvHeapDescriptorClass : TqvDictionaryItemClass {
  TqvBaseHeapDescriptor* (*Create)(platform::TPersistent* aOwner);
};

struct TqvRecordDescriptorClass : TqvDictionaryItemClass {
  TqvBaseRecordDescriptor* (*Create)(platform::TPersistent* aOwner, std::string_view aHeaderSection);
};

struct TqvRecordCompressionDescriptorClass : TqvDictionaryItemClass {
  TqvBaseRecordCompressionDescriptor* (*Create)(platform::TPersistent* aOwner);
};

struct TqvBlobDescriptorClass : TqvDictionaryItemClass {
  TqvBaseBlobDescriptor* (*Create)(platform::TPersistent* aOwner, std::string_view aHeaderSection);
};

struct TqvAutoIncDescriptorClass : TqvDictionaryItemClass {
  TqvBaseAutoIncDescriptor* (*Create)(platform::TPersistent* aOwner, std::string_view aHeaderSection);
};

struct TqvStreamDescriptorClass : TqvDictionaryItemClass {
  TqvBaseStreamDescriptor* (*Create)(platform::TPersistent* aOwner, std::string_view aHeaderSection);
};

struct TqvCustomDescriptorClass : TqvDictionaryItemClass {
  TqvBaseCustomDescriptor* (*Create)(platform::TPersistent* aOwner, std::u16string_view aName);
};

struct TqvCustomDescsDescriptorClass : TqvDictionaryItemClass {
  TqvCustomDescsDescriptor* (*Create)(platform::TPersistent* aOwner);
};

// Factories of the families (the class records hold them).
template <class Base, class T>
Base* qvOwnedDescriptorFactory(platform::TPersistent* aOwner)
{
  return qvNewItem<T>(aOwner);
}

template <class Base, class T>
Base* qvSectionDescriptorFactory(platform::TPersistent* aOwner, std::string_view aHeaderSection)
{
  return qvNewItem<T>(aOwner, aHeaderSection);
}

// Checks the name first (10068 with the class's own exception), so that
// nothing is made for an invalid name.
void qvCheckCustomDescriptorName(const TqvDictionaryItemClass& aClass, std::u16string_view aName);

template <class T>
TqvBaseCustomDescriptor* qvCustomDescriptorFactory(platform::TPersistent* aOwner, std::u16string_view aName)
{
  qvCheckCustomDescriptorName(T::ClassInfo, aName);
  return qvNewItem<T>(aOwner, aName);
}

// ---------------------------------------------------------------------------
// Engine names

// What every storage descriptor holds: the name of the engine it sets up,
// compared ignoring case. The body it streams: Int(1), Str(engine name);
// a descriptor that holds more streams a body of its own.
class TqvEngineNamedDescriptor : public TqvDictionaryItem {
 public:
  const std::u16string& GetEngineName() const noexcept { return fEngineName; }

  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 protected:
  TqvEngineNamedDescriptor(TOwner* aOwner, std::u16string_view aEngineName);
  void SetEngineName(std::u16string_view aName);
  // Reads a sub-descriptor slot of the stream bodies (Bool(present) and,
  // when present, Str(class name, of aSlot's family: else 15498 naming
  // aLabel) and the body) into aSlot through aAdd(class), the slot's
  // AddXxxDescriptor. An absent one empties aSlot, or with
  // aDefaultWhenAbsent makes the default (aAdd(nullptr)).
  template <class Item, class Add>
  void ReadSlot(platform::TReader& aReader, TqvItemPtr<Item>& aSlot, std::u16string_view aLabel,
                bool aDefaultWhenAbsent, Add aAdd);

  std::u16string fEngineName;
};

// ---------------------------------------------------------------------------
// Heaps

class TqvBaseBlockHeapDescriptor : public TqvEngineNamedDescriptor {
  QV_CLASS_META(TqvBaseBlockHeapDescriptor, TqvBlockHeapDescriptorClass)
 public:
  explicit TqvBaseBlockHeapDescriptor(TOwner* aOwner);

  static platform::TStringList** GetRegistry();
};

class TqvBaseHeapDescriptor : public TqvEngineNamedDescriptor {
  QV_CLASS_META(TqvBaseHeapDescriptor, TqvHeapDescriptorClass)
 public:
  explicit TqvBaseHeapDescriptor(TOwner* aOwner);
  ~TqvBaseHeapDescriptor() override;

  static platform::TStringList** GetRegistry();
  TqvBaseBlockHeapDescriptor* GetBlockHeapDescriptor() const noexcept { return fBlockHeap.get(); }
  // Replaces the block-heap descriptor by a new one of aClass
  // (TqvBaseBlockHeapDescriptor when nullptr).
  TqvBaseBlockHeapDescriptor* AddBlockHeapDescriptor(const TqvBlockHeapDescriptorClass* aClass = nullptr);

  // Adds the default block-heap descriptor when there is none, then
  // validates it.
  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  TqvItemPtr<TqvBaseBlockHeapDescriptor> fBlockHeap;
};

// ---------------------------------------------------------------------------
// File-number holders

// What the record, BLOB and auto-increment descriptors share: an engine
// name, a header section and the number of the file that holds the
// engine's blocks, kept within the related files as they are renumbered.
// The body it streams (the record and BLOB form): Int(version: 1 below
// dictionary version 20000, else 2), Str(engine name), from version 2 on
// Int(file number).
class TqvFileNumberHolder : public TqvEngineNamedDescriptor {
 public:
  ~TqvFileNumberHolder() override;
  // Registers for file-number changes.
  void AfterConstruction() override;

  const std::string& GetHeaderSection() const noexcept { return fHeaderSection; }
  int32_t GetFileNumber() const noexcept { return fFileNumber; }
  // A number outside the related files raises 9999.
  void SetFileNumber(int32_t aNumber);
  // Follows renumbered files; refuses (15502) the removal of its file.
  void FileNumberChange(bool aBefore, int32_t aOld, int32_t aNew) override;
  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 protected:
  // aEngineKind names the engine in the refusal of 15502 ("a record
  // engine"); a literal.
  TqvFileNumberHolder(TOwner* aOwner, std::string_view aHeaderSection, std::u16string_view aEngineKind);

  std::string fHeaderSection;
  int32_t fFileNumber = 0;

 private:
  std::u16string_view fEngineKind;
};

class TqvBaseRecordDescriptor : public TqvFileNumberHolder {
  QV_CLASS_META(TqvBaseRecordDescriptor, TqvRecordDescriptorClass)
 public:
  TqvBaseRecordDescriptor(TOwner* aOwner, std::string_view aHeaderSection);

  static platform::TStringList** GetRegistry();

  void SetRecordEngine(std::u16string_view aName) { SetEngineName(aName); }
};

// Its engine is "Smart" by default.
class TqvBaseRecordCompressionDescriptor : public TqvEngineNamedDescriptor {
  QV_CLASS_META(TqvBaseRecordCompressionDescriptor, TqvRecordCompressionDescriptorClass)
 public:
  explicit TqvBaseRecordCompressionDescriptor(TOwner* aOwner);

  static platform::TStringList** GetRegistry();

  void SetCompressionEngine(std::u16string_view aName) { SetEngineName(aName); }
};

// A record descriptor whose engine keeps records in a heap, optionally
// compressed.
class TqvHeapRecordDescriptor : public TqvBaseRecordDescriptor {
  QV_CLASS_META(TqvHeapRecordDescriptor, TqvRecordDescriptorClass)
 public:
  TqvHeapRecordDescriptor(TOwner* aOwner, std::string_view aHeaderSection);
  ~TqvHeapRecordDescriptor() override;

  TqvBaseHeapDescriptor* GetHeapDescriptor() const noexcept { return fHeap.get(); }
  TqvBaseHeapDescriptor* AddHeapDescriptor(const TqvHeapDescriptorClass* aClass = nullptr);
  TqvBaseRecordCompressionDescriptor* GetRecordCompressionDescriptor() const noexcept { return fCompression.get(); }
  TqvBaseRecordCompressionDescriptor* AddRecordCompressionDescriptor(
      const TqvRecordCompressionDescriptorClass* aClass = nullptr);
  void RemoveRecordCompressionDescriptor();

  // Adds the default heap descriptor when there is none and validates it,
  // then the compression descriptor when there is one.
  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  TqvItemPtr<TqvBaseHeapDescriptor> fHeap;
  TqvItemPtr<TqvBaseRecordCompressionDescriptor> fCompression;
};

class TqvBaseBlobDescriptor : public TqvFileNumberHolder {
  QV_CLASS_META(TqvBaseBlobDescriptor, TqvBlobDescriptorClass)
 public:
  TqvBaseBlobDescriptor(TOwner* aOwner, std::string_view aHeaderSection);

  static platform::TStringList** GetRegistry();
};

// A BLOB descriptor whose engine stores BLOBs in a heap.
class TqvHeapBlobDescriptor : public TqvBaseBlobDescriptor {
  QV_CLASS_META(TqvHeapBlobDescriptor, TqvBlobDescriptorClass)
 public:
  TqvHeapBlobDescriptor(TOwner* aOwner, std::string_view aHeaderSection);
  ~TqvHeapBlobDescriptor() override;

  TqvBaseHeapDescriptor* GetHeapDescriptor() const noexcept { return fHeap.get(); }
  TqvBaseHeapDescriptor* AddHeapDescriptor(const TqvHeapDescriptorClass* aClass = nullptr);

  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  TqvItemPtr<TqvBaseHeapDescriptor> fHeap;
};

// Its body: Int(1), Str(engine name), Int(file number).
class TqvBaseAutoIncDescriptor : public TqvFileNumberHolder {
  QV_CLASS_META(TqvBaseAutoIncDescriptor, TqvAutoIncDescriptorClass)
 public:
  TqvBaseAutoIncDescriptor(TOwner* aOwner, std::string_view aHeaderSection);

  static platform::TStringList** GetRegistry();

  void SetAutoIncEngine(std::u16string_view aName) { SetEngineName(aName); }
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;
};

// An auto-increment descriptor with its own first value and step (1 and 1).
class TqvAdvAutoIncDescriptor : public TqvBaseAutoIncDescriptor {
  QV_CLASS_META(TqvAdvAutoIncDescriptor, TqvAutoIncDescriptorClass)
 public:
  using TqvBaseAutoIncDescriptor::TqvBaseAutoIncDescriptor;

  int32_t GetInitialValue() const noexcept { return fInitialValue; }
  void SetInitialValue(int32_t aValue);
  int32_t GetStep() const noexcept { return fStep; }
  void SetStep(int32_t aValue);

  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  // A version-1 seed and step whose sum leaves the 32-bit range is a
  // damaged stream (15498).
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  int32_t fInitialValue = 1;
  int32_t fStep = 1;
};

// ---------------------------------------------------------------------------
// Named streams of the dictionary

class TqvBaseStreamDescriptor : public TqvEngineNamedDescriptor {
  QV_CLASS_META(TqvBaseStreamDescriptor, TqvStreamDescriptorClass)
 public:
  TqvBaseStreamDescriptor(TOwner* aOwner, std::string_view aHeaderSection);

  static platform::TStringList** GetRegistry();

  const std::string& GetHeaderSection() const noexcept { return fHeaderSection; }
  void SetStreamEngine(std::u16string_view aName) { SetEngineName(aName); }

 private:
  std::string fHeaderSection;
};

// ---------------------------------------------------------------------------
// Custom descriptors

// The base of a table's extension descriptors: a named item.
class TqvBaseCustomDescriptor : public TqvDictionaryItem {
  QV_CLASS_META(TqvBaseCustomDescriptor, TqvCustomDescriptorClass)
 public:
  TqvBaseCustomDescriptor(TOwner* aOwner, std::u16string_view aName);

  static platform::TStringList** GetRegistry();

  const std::u16string& GetName() const noexcept { return fName; }

  // The name check (10068).
  void CheckValid() override;
  // Same class and the same name (letter case counts).
  bool IsEqual(const TqvDictionaryItem* aOther) const override;

 private:
  std::u16string fName;
};

// The custom descriptors of a table, in order.
class TqvCustomDescsDescriptor : public TqvDictionaryItem {
  QV_CLASS_META(TqvCustomDescsDescriptor, TqvCustomDescsDescriptorClass)
 public:
  explicit TqvCustomDescsDescriptor(TOwner* aOwner);
  ~TqvCustomDescsDescriptor() override;

  static platform::TStringList** GetRegistry();

  int32_t GetCustomDescriptorCount() const noexcept { return static_cast<int32_t>(fDescriptors.size()); }
  // Outside 0..count-1 raises 9999.
  TqvBaseCustomDescriptor* GetCustomDescriptor(int32_t aIndex) const;
  // Appends a descriptor of aClass (TqvBaseCustomDescriptor when nullptr):
  // an invalid name raises 10068, a name present (ignoring case) 10009.
  TqvBaseCustomDescriptor* AddCustomDescriptor(std::u16string_view aName,
                                               const TqvCustomDescriptorClass* aClass = nullptr);
  void ClearCustomDescriptors();
  int32_t IndexOfCustomDescriptor(std::u16string_view aName) const;
  // Nothing happens for a position outside the list.
  void RemoveCustomDescriptor(int32_t aIndex);

  // The entries of the list body (count and entries) for the older
  // dictionary layout, which keeps its custom descriptors in the envelope.
  void WriteEntries(platform::TWriter& aWriter, int32_t aVersion);
  void ReadEntries(platform::TReader& aReader);

  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  void FreeDescriptors() noexcept;

  std::vector<TqvItemPtr<TqvBaseCustomDescriptor>> fDescriptors;
};

}  // namespace quill
