// TqvTable: the component through which an application reaches a table of
// its database. It opens the table as a server cursor (reopening it
// read-only when the database or the table cannot be written), creates a
// table from its FieldDefs and IndexDefs, tells whether a table exists and
// packs a table.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/dataset/qvdbIndexDataSet.h"

namespace quill {

class TqvAbstractTaskInfo;
class TqvDataDictionary;

// Called by CreateTable with the dictionary before the table is made; the
// handler may change it.
using TqvCreateTableEvent = std::function<void(TqvDataset* aSender, TqvDataDictionary* aDictionary)>;

class TqvTable : public TqvIndexDataSet {
  QV_CLASS(TqvTable)
 public:
  static constexpr char16_t kFieldTypeNotSupported[] = u"Field type \"%s\" specified for field \"%s\" is not supported";

  explicit TqvTable(platform::TComponent* aOwner);

  const std::u16string& TableName() const { return fTableName; }
  // Another spelling of the same name is taken while open.
  virtual void SetTableName(std::u16string_view aValue);
  const std::u16string& Password() const { return fPassword; }
  virtual void SetPassword(std::u16string_view aValue);
  bool ReadOnly() const { return fReadOnly; }
  void SetReadOnly(bool aValue);
  bool Exclusive() const { return fExclusive; }
  void SetExclusive(bool aValue);
  // Only while closed; the table then reads no records (it is opened to
  // add them).
  void SetWriteOnly(bool aValue);
  bool StoreDefs() const { return fStoreDefs; }
  void SetStoreDefs(bool aValue) { fStoreDefs = aValue; }
  bool IsFieldDefsStored() { return fStoreDefs && FieldDefs().Count() > 0; }
  bool IsIndexDefsStored() { return fStoreDefs && IndexDefs().Count() > 0; }
  TqvCreateTableEvent OnCreateTable;

  bool GetCanModify() const override;

  // Creates (or replaces) the table from FieldDefs and, unless
  // aWithoutIndices, IndexDefs; aTableKind 0 lets the server choose.
  void CreateTable(uint8_t aTableKind = 0, bool aWithoutIndices = false);
  virtual void InternalCreateTable(uint8_t aBlockSizeIndex, uint8_t aTableKind, bool aWithoutIndices);
  // True when open; False without a name, without a usable database or
  // when the server does not find the table. Any other failure (a wrong
  // password, a damaged table) raises: a failure must never look like a
  // missing table, which CreateTable would then overwrite.
  bool TableExists() override;
  // Starts the server's pack of the table; returns its task.
  TqvAbstractTaskInfo* PackTable();
  TqvErrorCode InternalPackTable(TqvAbstractTaskInfo*& aTask);

  std::u16string PSGetTableName() const { return fTableName; }
  void PSSetCommandText(std::u16string_view aText);

 protected:
  void CreateServerCursor() override;

 private:
  // Runs aOperation with the client cursor active, then restores its state.
  template <class F>
  auto WithClientCursor(F&& aOperation);

  std::u16string fTableName;
  std::u16string fPassword;
  bool fStoreDefs = false;
  bool fReadOnly = false;
  bool fExclusive = false;
};

}  // namespace quill
