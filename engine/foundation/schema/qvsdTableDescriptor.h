// The table descriptor: one table's fields, record and BLOB storage,
// indices, auto-increment counter, custom (extension) descriptors, nested
// tables and locale, and the constraint names of every item of its tree,
// which it keeps unique (letter case ignored). The data dictionary is the
// table descriptor of a stored table; a nested table is a named table
// inside another one, listed by the owning table's tables descriptor.
//
// Table body (after the item part; only from dictionary stream version
// 20000, else 12039):
//   Int(1), Ident("LocaleDescriptor") and the locale form of the table,
//   then the sub-descriptor slots "RecordDescriptor", "BlobDescriptor",
//   "FieldsDescriptor", "IndicesDescriptor", "AutoIncDescriptor",
//   "CustomDescsDescriptor", "TablesDescriptor" (each Ident(label),
//   Bool(present) and, when present, Str(class name) and the body). The
//   fields, custom-descriptor and tables slots are always present and name
//   the class of the table's own sub-descriptor.
// Tables body (after the item part; only from 20000): Int(1), Int(count),
//   per nested table Str(class name), Str(table name), the table body.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/schema/qvsdLocaleDescriptor.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvBaseTableDescriptorException, EqvDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvNestedTableDescriptorException, EqvBaseTableDescriptorException)
QV_DECLARE_EXCEPTION(EqvTablesDescriptorException, EqvDictionaryItemException)

class TqvFieldsDescriptor;
class TqvBaseRecordDescriptor;
struct TqvRecordDescriptorClass;
class TqvBaseBlobDescriptor;
struct TqvBlobDescriptorClass;
class TqvBaseAutoIncDescriptor;
struct TqvAutoIncDescriptorClass;
class TqvMainIndicesDescriptor;
struct TqvMainIndicesDescriptorClass;
class TqvCustomDescsDescriptor;
class TqvBaseTableDescriptor;
class TqvNestedTableDescriptor;
class TqvTablesDescriptor;

// Class records: the virtual constructors of the table family.
struct TqvTableDescriptorClass : TqvDictionaryItemClass {
  TqvBaseTableDescriptor* (*Create)(platform::TPersistent* aOwner);
};

struct TqvNestedTableDescriptorClass : TqvTableDescriptorClass {
  TqvNestedTableDescriptor* (*CreateNamed)(platform::TPersistent* aOwner, std::u16string_view aName);
};

struct TqvTablesDescriptorClass : TqvDictionaryItemClass {
  TqvTablesDescriptor* (*Create)(platform::TPersistent* aOwner);
};

// Checks a nested table's name first (10039 with the class's own
// exception), so that nothing is made for an invalid name.
void qvCheckNestedTableName(const TqvDictionaryItemClass& aClass, std::u16string_view aName);

template <class T>
TqvNestedTableDescriptor* qvNestedTableDescriptorFactory(platform::TPersistent* aOwner, std::u16string_view aName)
{
  qvCheckNestedTableName(T::ClassInfo, aName);
  return qvNewItem<T>(aOwner, aName);
}

template <class T>
TqvTablesDescriptor* qvTablesDescriptorFactory(platform::TPersistent* aOwner)
{
  return qvNewItem<T>(aOwner);
}

class TqvBaseTableDescriptor : public TqvLocalizedDictionaryItem {
  QV_CLASS_META(TqvBaseTableDescriptor, TqvTableDescriptorClass)
 public:
  explicit TqvBaseTableDescriptor(TOwner* aOwner);
  ~TqvBaseTableDescriptor() override;
  // Makes the fields descriptor, the custom-descriptor list and the nested
  // tables.
  void AfterConstruction() override;

  TqvFieldsDescriptor* GetFieldsDescriptor() const noexcept { return fFieldsDescriptor.get(); }
  TqvBaseRecordDescriptor* GetRecordDescriptor() const noexcept { return fRecordDescriptor.get(); }
  TqvBaseBlobDescriptor* GetBlobDescriptor() const noexcept { return fBlobDescriptor.get(); }
  TqvBaseAutoIncDescriptor* GetAutoIncDescriptor() const noexcept { return fAutoIncDescriptor.get(); }
  TqvMainIndicesDescriptor* GetIndicesDescriptor() const noexcept { return fIndicesDescriptor.get(); }
  TqvCustomDescsDescriptor* GetCustomDescsDescriptor() const noexcept { return fCustomDescs.get(); }
  TqvTablesDescriptor* GetTablesDescriptor() const noexcept { return fTables.get(); }

  // Each Add replaces the present sub-descriptor by a new one of aClass
  // (TqvBaseRecordDescriptor, TqvHeapBlobDescriptor,
  // TqvBaseAutoIncDescriptor and TqvMainIndicesDescriptor when nullptr)
  // with the header section "Record", "Blob", "AutoInc" or "Indices". A
  // failed Add leaves the previous one removed. The BLOB and auto-increment
  // Adds are virtual: a field checked valid calls them on the table above
  // it, which it knows only through AsTable.
  TqvBaseRecordDescriptor* AddRecordDescriptor(const TqvRecordDescriptorClass* aClass = nullptr);
  void RemoveRecordDescriptor();
  virtual TqvBaseBlobDescriptor* AddBlobDescriptor(const TqvBlobDescriptorClass* aClass = nullptr);
  void RemoveBlobDescriptor();
  virtual TqvBaseAutoIncDescriptor* AddAutoIncDescriptor(const TqvAutoIncDescriptorClass* aClass = nullptr);
  void RemoveAutoIncDescriptor();
  TqvMainIndicesDescriptor* AddIndicesDescriptor(const TqvMainIndicesDescriptorClass* aClass = nullptr);
  // Announces the removal of every index before and after, then frees the
  // descriptor.
  void RemoveIndicesDescriptor();
  TqvMainIndicesDescriptor* EnsureIndicesDescriptor();

  // Empties the table: custom descriptors, indices (announced), fields
  // (not announced), record, BLOB, own locale, auto-increment, nested
  // tables.
  virtual void ClearDescriptors(bool aDestroying);
  // Checks read-only, then ClearDescriptors(false).
  void Clear();
  virtual std::u16string GetFullName() = 0;
  // Copies the structure of aSource: its locale, its fields (name,
  // description, type, units, decimals and class; not required, no
  // defaults or validations; their locales), its nested tables with their
  // structure, and a heap record descriptor with the engine "Variable" and
  // "Smart" compression. Indices, BLOB, auto-increment and custom
  // descriptors are not copied.
  virtual void AssignStructure(TqvBaseTableDescriptor* aSource);
  // False when aItem's constraint name is registered in this table;
  // otherwise whether an index, key or key field is valid for the table
  // (True for other items).
  virtual bool CanAcceptItem(TqvDictionaryItem* aItem);

  // Registers aName for aItem; a name present (ignoring case) raises 10009
  // "Constraint name already in use: "%s"".
  void RegisterConstraintName(TqvDictionaryItem* aItem, std::u16string_view aName) override;
  void UnregisterConstraintName(TqvDictionaryItem* aItem, std::u16string_view aName) override;
  // The item registered under aName, nullptr when none.
  TqvDictionaryItem* FindConstraint(std::u16string_view aName) const;

  // Requests for the tables, custom-descriptor list, fields, indices, BLOB,
  // record and auto-increment classes are answered with the table's own
  // (also when absent).
  bool FindRelatedDescriptor(const platform::TClass& aClass, TqvDictionaryItem*& aItem,
                             TqvDictionaryItem* aRequester = nullptr) override;
  TqvBaseTableDescriptor* AsTable() noexcept override { return this; }

  int32_t IndexOfField(std::u16string_view aName) const;
  int32_t IndexOfIndex(std::u16string_view aName) const;
  // The bookmark header (24 bytes) plus the key length of index aIndex;
  // 24 without indices; an index outside the indices raises 9999.
  int32_t GetBookmarkSize(int32_t aIndex);

  // The table a path of nested-table names separated by ":" names, from
  // aTable: "." stays, ".." goes to the owning table; a missing table, or a
  // path above the top table, raises 10024.
  static TqvBaseTableDescriptor* ResolveTablePath(TqvBaseTableDescriptor* aTable, std::u16string_view aPath);

  // The own locale, then (10003 / 10004 without fields or record
  // descriptor) the fields, record, BLOB, indices, auto-increment, custom
  // descriptors and nested tables.
  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 protected:
  // Frees the sub-descriptors without announcing anything (destruction).
  void FreeDescriptors() noexcept;

 private:
  TqvItemPtr<TqvFieldsDescriptor> fFieldsDescriptor;
  TqvItemPtr<TqvBaseBlobDescriptor> fBlobDescriptor;
  TqvItemPtr<TqvBaseRecordDescriptor> fRecordDescriptor;
  TqvItemPtr<TqvMainIndicesDescriptor> fIndicesDescriptor;
  TqvItemPtr<TqvBaseAutoIncDescriptor> fAutoIncDescriptor;
  TqvItemPtr<TqvCustomDescsDescriptor> fCustomDescs;
  TqvItemPtr<TqvTablesDescriptor> fTables;
  std::unique_ptr<platform::TStringList> fConstraintNames;
};

// A named table inside another table.
class TqvNestedTableDescriptor : public TqvBaseTableDescriptor {
  QV_CLASS_META(TqvNestedTableDescriptor, TqvNestedTableDescriptorClass)
 public:
  TqvNestedTableDescriptor(TOwner* aOwner, std::u16string_view aName);

  static platform::TStringList** GetRegistry();

  const std::u16string& GetName() const noexcept { return fName; }
  // The owning table's full name, ":" and the own name.
  std::u16string GetFullName() override;
  // The table comparison and the names equal ignoring case.
  bool IsEqual(const TqvDictionaryItem* aOther) const override;

 private:
  std::u16string fName;
};

// The nested tables of a table, in order.
class TqvTablesDescriptor : public TqvDictionaryItem {
  QV_CLASS_META(TqvTablesDescriptor, TqvTablesDescriptorClass)
 public:
  explicit TqvTablesDescriptor(TOwner* aOwner);
  ~TqvTablesDescriptor() override;

  static platform::TStringList** GetRegistry();

  int32_t GetTableCount() const noexcept { return static_cast<int32_t>(fTables.size()); }
  // Outside 0..count-1 raises 9999.
  TqvNestedTableDescriptor* GetTable(int32_t aIndex) const;
  // Appends a table of aClass (TqvNestedTableDescriptor when nullptr): an
  // invalid name raises 10039, a name present (ignoring case) 10009.
  TqvNestedTableDescriptor* AddTable(std::u16string_view aName, const TqvNestedTableDescriptorClass* aClass = nullptr);
  void ClearTables();
  int32_t IndexOfTable(std::u16string_view aName) const;
  // 10024 "Table does not exist." when no table has the name.
  TqvNestedTableDescriptor* GetTableByName(std::u16string_view aName) const;
  // Clears aList and adds every table's name with the table as object.
  void GetTableNames(platform::TStringList& aList) const;

  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  // Nested tables deeper than qvMaxTableNesting below the top table are a
  // damaged stream (15498): their reading would exhaust the stack.
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  void FreeTables() noexcept;

  std::vector<TqvItemPtr<TqvNestedTableDescriptor>> fTables;
};

// The deepest nesting of tables a stream may hold.
constexpr int32_t qvMaxTableNesting = 64;

}  // namespace quill
