// Table mapper descriptors: which table a restructure reads from (name) and
// which table it maps onto (map-to name), "." standing for the table itself;
// how the fields map (an optional record mapper descriptor); and the table
// mappers of the nested tables, each knowing the mapper that holds it. The
// mappers of the restructure supply the concrete class, which registers in
// this family's registry at start-up; the base is registered there too.
// Unlike dictionary items, mapper descriptors belong to no data dictionary:
// there is no read-only check and names are not checked as identifiers.
//
// Stream form (values in the filer's value format), written by
// WriteWithClassName and read back by CreateFromReader:
//   Ident(class name), the class's body
// Body of the base:
//   Int(1)
//   Str(name), Str(map-to name)
//   Bool(record mapper present); when present the record mapper with its
//     class name (qvsdRecordMapperDescriptorBase.h)
//   Int(child count); per child in order the child with its class name
// A subclass writes the base body first and its own values after it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/schema/qvsdRecordMapperDescriptorBase.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvBaseTableMapperDescriptorException, EqvBaseRegisterableDescriptorException)

class TqvBaseTableMapperDescriptor;

// Class record of the table mapper descriptors: the registry and the
// virtual constructor (nullptr for abstract classes).
struct TqvTableMapperDescriptorClass : TqvRegisterableDescriptorClass {
  TqvBaseTableMapperDescriptor* (*Create)();
};

class TqvBaseTableMapperDescriptor : public TqvBaseRegisterableDescriptor {
  QV_CLASS_META(TqvBaseTableMapperDescriptor, TqvTableMapperDescriptorClass)
 public:
  // Name and map-to name ".", no record mapper, no children.
  TqvBaseTableMapperDescriptor();
  ~TqvBaseTableMapperDescriptor() override;
  TqvBaseTableMapperDescriptor(const TqvBaseTableMapperDescriptor&) = delete;
  TqvBaseTableMapperDescriptor& operator=(const TqvBaseTableMapperDescriptor&) = delete;

  // The registry of table mapper classes; created by the first
  // registration.
  static platform::TStringList** GetRegistry();

  // Writes the body for the dictionary stream version aStreamVersion, which
  // goes unchanged to the record mapper and the children.
  virtual void WriteToWriter(platform::TWriter& aWriter, int32_t aStreamVersion);
  // Reads the body: a body version other than 1, a negative child count or
  // one beyond the bytes left in the stream, and children nested deeper
  // than a table can be raise 15498; an unknown class raises 15499. The
  // base part takes effect only when it was read completely: a failure
  // leaves this mapper's name, map-to name, record mapper and children as
  // they were, and frees whatever was read.
  virtual void ReadFromReader(platform::TReader& aReader);

  // Ident(class name), then the body.
  void WriteWithClassName(platform::TWriter& aWriter, int32_t aStreamVersion);
  // Reads an Ident and makes an object of the class registered under it in
  // aFamily's registry (15499 "TableMapperDescriptor class is not
  // supported: <name>" when there is none), which then reads its body. When
  // the body fails, the object is freed with everything read into it and
  // the error passes on. The caller frees the result.
  static TqvBaseTableMapperDescriptor* CreateFromReader(const TqvTableMapperDescriptorClass& aFamily,
                                                        platform::TReader& aReader);

  // A copy of this mapper and everything below it, of the same classes,
  // made through the body at the current stream version; it has no parent.
  // The caller frees it.
  TqvBaseTableMapperDescriptor* Clone();

  // The mapper that holds this one as a child; nullptr for the top.
  TqvBaseTableMapperDescriptor* GetParent() const noexcept { return fParent; }
  const std::u16string& GetName() const noexcept { return fName; }
  void SetName(std::u16string_view aName) { fName.assign(aName); }
  const std::u16string& GetMapToName() const noexcept { return fMapToName; }
  void SetMapToName(std::u16string_view aName) { fMapToName.assign(aName); }

  TqvBaseRecordMapperDescriptor* GetRecordMapper() const noexcept { return fRecordMapper.get(); }
  // Replaces the record mapper by a new one of aClass.
  TqvBaseRecordMapperDescriptor* AddRecordMapper(const TqvRecordMapperDescriptorClass& aClass);
  void RemoveRecordMapper();

  int32_t GetTableCount() const noexcept { return static_cast<int32_t>(fTables.size()); }
  TqvBaseTableMapperDescriptor* GetTable(int32_t aIndex) const;
  // Appends a child of aClass (TqvBaseTableMapperDescriptor when nullptr)
  // named aName with this mapper as parent; a child of that name (letter
  // case ignored) raises 10009 "Duplicated table name: <name>".
  TqvBaseTableMapperDescriptor* AddTable(std::u16string_view aName,
                                         const TqvTableMapperDescriptorClass* aClass = nullptr);
  // Position of the child named aName (letter case ignored), -1 when none.
  int32_t IndexOfTable(std::u16string_view aName) const;
  // Frees the record mapper and every child.
  void Clear() noexcept;

 private:
  using TTablePtr = std::unique_ptr<TqvBaseTableMapperDescriptor>;

  TqvBaseTableMapperDescriptor* fParent = nullptr;
  std::u16string fName;
  std::u16string fMapToName;
  TqvRecordMapperPtr fRecordMapper;
  std::vector<TTablePtr> fTables;
};

// The family's virtual constructor of class T, for T's class record.
template <class T>
TqvBaseTableMapperDescriptor* qvTableMapperDescriptorFactory()
{
  return platform::Create<T>();
}

// Registers TqvBaseTableMapperDescriptor in the table mapper registry; the
// finalization unregisters it and frees the family's registry.
void qvsdTableMapperDescriptorBaseInitialize();
void qvsdTableMapperDescriptorBaseFinalize();

}  // namespace quill
