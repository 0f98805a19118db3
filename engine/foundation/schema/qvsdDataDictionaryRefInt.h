// Referential-integrity descriptors: the references (foreign keys) from a
// table's records to the records of another table. A table keeps them in
// the custom descriptor named "RefIntegrity" (class
// TqvRefIntegrityDescriptor), one TqvReferenceDescriptor per reference. A
// reference names how the referenced table is reached (its target cursor:
// the table itself, a table by name, or a nested table by path), the index
// of that table that must hold the key, the sources that give the key value
// (fields of the owning table, in key order) and the actions that say what
// happens to referencing records when a referenced record is deleted or its
// key changes. The descriptors only describe; the server engine's
// referential-integrity engine enforces them.
//
// Stream bodies (each after the item part; "a list" is list begin, the
// entries, list end):
//   ref-integrity       Int(1); a list: per reference Str(class name),
//                       Str(target cursor class name), the reference body
//   reference           Int(1); the target cursor body; Str(target index
//                       name); a list: per source Str(class name) and its
//                       body; a list: per action Str(class name) and its
//                       body
//   base target cursor  Int(1)
//   clone target        base body, Int(1)
//   table target        base body; Int(2), Str(table name), Str(password)
//                       (from dictionary stream version 20000), else
//                       Int(1), Str(table name)
//   relative target     base body, Int(1), Str(path)
//   base source         Int(2), Bool(null option) (from 20000), else Int(1)
//   field source        base body, Int(1), Int(field number)
//   base action         as the base source
//   each action class   base body, Int(1)
// Below 20000 a table password or a set null option cannot be written
// (12039). A reader accepts exactly the versions a writer writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/schema/qvsdStorageDescriptors.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvRefIntegrityDescriptorException, EqvBaseCustomDescriptorException)
QV_DECLARE_EXCEPTION(EqvReferenceDescriptorException, EqvDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvBaseTargetCursorDescriptorException, EqvDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvCloneTargetCursorDescriptorException, EqvBaseTargetCursorDescriptorException)
QV_DECLARE_EXCEPTION(EqvTableTargetCursorDescriptorException, EqvBaseTargetCursorDescriptorException)
QV_DECLARE_EXCEPTION(EqvRelativeTargetCursorDescriptorException, EqvBaseTargetCursorDescriptorException)
QV_DECLARE_EXCEPTION(EqvBaseSourceDescriptorException, EqvDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvFieldSourceDescriptorException, EqvBaseSourceDescriptorException)
QV_DECLARE_EXCEPTION(EqvBaseActionDescriptorException, EqvDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvBaseDeleteActionDescriptorException, EqvBaseActionDescriptorException)
QV_DECLARE_EXCEPTION(EqvCascadeDeleteActionDescriptorException, EqvBaseDeleteActionDescriptorException)
QV_DECLARE_EXCEPTION(EqvClearDeleteActionDescriptorException, EqvBaseDeleteActionDescriptorException)
QV_DECLARE_EXCEPTION(EqvSetDefaultDeleteActionDescriptorException, EqvBaseDeleteActionDescriptorException)
QV_DECLARE_EXCEPTION(EqvBlockDeleteActionDescriptorException, EqvBaseDeleteActionDescriptorException)
QV_DECLARE_EXCEPTION(EqvBaseModifyActionDescriptorException, EqvBaseActionDescriptorException)
QV_DECLARE_EXCEPTION(EqvCascadeModifyActionDescriptorException, EqvBaseModifyActionDescriptorException)
QV_DECLARE_EXCEPTION(EqvClearModifyActionDescriptorException, EqvBaseModifyActionDescriptorException)
QV_DECLARE_EXCEPTION(EqvSetDefaultModifyActionDescriptorException, EqvBaseModifyActionDescriptorException)
QV_DECLARE_EXCEPTION(EqvBlockModifyActionDescriptorException, EqvBaseModifyActionDescriptorException)
QV_DECLARE_EXCEPTION(EqvTargetRequiredActionDescriptorException, EqvBaseActionDescriptorException)

class TqvBaseTableDescriptor;
class TqvFieldDescriptor;
class TqvRefIntegrityDescriptor;
class TqvReferenceDescriptor;
class TqvBaseTargetCursorDescriptor;
class TqvBaseSourceDescriptor;
class TqvBaseActionDescriptor;

// The name of the custom descriptor that holds a table's references.
inline constexpr char16_t qvRefIntegrityDescriptorName[] = u"RefIntegrity";

// Class records: the virtual constructors of the four families.
struct TqvTargetCursorDescriptorClass : TqvDictionaryItemClass {
  TqvBaseTargetCursorDescriptor* (*Create)(platform::TPersistent* aOwner);
};

struct TqvReferenceDescriptorClass : TqvDictionaryItemClass {
  TqvReferenceDescriptor* (*Create)(platform::TPersistent* aOwner, const TqvTargetCursorDescriptorClass* aTargetClass);
};

struct TqvSourceDescriptorClass : TqvDictionaryItemClass {
  TqvBaseSourceDescriptor* (*Create)(platform::TPersistent* aOwner);
};

struct TqvActionDescriptorClass : TqvDictionaryItemClass {
  TqvBaseActionDescriptor* (*Create)(platform::TPersistent* aOwner);
};

// The "RefIntegrity" custom descriptor of aTable, added (class
// TqvRefIntegrityDescriptor) when there is none. A custom descriptor of
// that name and another class raises 10009, as adding a second one would.
TqvRefIntegrityDescriptor* EnsureRefIntegrityDescriptor(TqvBaseTableDescriptor* aTable);
// The custom descriptor named "RefIntegrity" (letter case ignored), of
// whatever class; nullptr when aTable has none.
TqvBaseCustomDescriptor* FindRefIntegrityDescriptor(TqvBaseTableDescriptor* aTable);

// The references of a table, in order.
class TqvRefIntegrityDescriptor : public TqvBaseCustomDescriptor {
  QV_CLASS_META(TqvRefIntegrityDescriptor, TqvCustomDescriptorClass)
 public:
  TqvRefIntegrityDescriptor(TOwner* aOwner, std::u16string_view aName);
  ~TqvRefIntegrityDescriptor() override;

  int32_t GetReferenceCount() const noexcept { return static_cast<int32_t>(fReferences.size()); }
  // Outside 0..count-1 raises 9999.
  TqvReferenceDescriptor* GetReference(int32_t aIndex) const;
  // Appends a reference of aClass (TqvReferenceDescriptor when nullptr)
  // whose target cursor is of aTargetClass (TqvTableTargetCursorDescriptor
  // when nullptr).
  TqvReferenceDescriptor* AddReference(const TqvReferenceDescriptorClass* aClass = nullptr,
                                       const TqvTargetCursorDescriptorClass* aTargetClass = nullptr);
  // Nothing happens for a position outside the list.
  void RemoveReference(int32_t aIndex);

  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  void FreeReferences() noexcept;

  std::vector<TqvItemPtr<TqvReferenceDescriptor>> fReferences;
};

// One reference: where the referenced records are, by which index their
// key is found, which fields give the key and what deleting or changing a
// referenced record does.
class TqvReferenceDescriptor : public TqvDictionaryItem {
  QV_CLASS_META(TqvReferenceDescriptor, TqvReferenceDescriptorClass)
 public:
  // The target cursor (of aTargetClass, TqvTableTargetCursorDescriptor
  // when nullptr) is made once the object is complete.
  TqvReferenceDescriptor(TOwner* aOwner, const TqvTargetCursorDescriptorClass* aTargetClass);
  ~TqvReferenceDescriptor() override;
  void AfterConstruction() override;

  static platform::TStringList** GetRegistry();

  TqvBaseTargetCursorDescriptor* GetTargetCursor() const noexcept { return fTargetCursor.get(); }
  const std::u16string& GetTargetIndexName() const noexcept { return fTargetIndexName; }
  void SetTargetIndexName(std::u16string_view aName);

  int32_t GetSourceCount() const noexcept { return static_cast<int32_t>(fSources.size()); }
  // Outside 0..count-1 raises 9999.
  TqvBaseSourceDescriptor* GetSource(int32_t aIndex) const;
  // Appends a source of aClass (TqvFieldSourceDescriptor when nullptr).
  TqvBaseSourceDescriptor* AddSource(const TqvSourceDescriptorClass* aClass = nullptr);
  int32_t GetActionCount() const noexcept { return static_cast<int32_t>(fActions.size()); }
  // Outside 0..count-1 raises 9999.
  TqvBaseActionDescriptor* GetAction(int32_t aIndex) const;
  // Appends an action of aClass (TqvBlockDeleteActionDescriptor when
  // nullptr).
  TqvBaseActionDescriptor* AddAction(const TqvActionDescriptorClass* aClass = nullptr);

  // The target cursor, every source, every action.
  void CheckValid() override;
  // Equal target cursors, the same target index name (letter case
  // ignored), pairwise equal sources and actions.
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  // True for the index named as the target index (letter case ignored)
  // whose table the target cursor depends on.
  bool IsDependentOn(const TqvDictionaryItem* aItem) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  // Reads into the present target cursor; the sources and actions are
  // replaced by those of the stream.
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  void FreeParts() noexcept;

  const TqvTargetCursorDescriptorClass* fTargetClass;
  TqvItemPtr<TqvBaseTargetCursorDescriptor> fTargetCursor;
  std::u16string fTargetIndexName;
  std::vector<TqvItemPtr<TqvBaseSourceDescriptor>> fSources;
  std::vector<TqvItemPtr<TqvBaseActionDescriptor>> fActions;
};

// How the referenced table is reached.
class TqvBaseTargetCursorDescriptor : public TqvDictionaryItem {
  QV_CLASS_META(TqvBaseTargetCursorDescriptor, TqvTargetCursorDescriptorClass)
 public:
  explicit TqvBaseTargetCursorDescriptor(TOwner* aOwner);

  static platform::TStringList** GetRegistry();

  // The full name of the referenced table; empty in the base.
  virtual std::u16string GetTableName();

  // True for a table descriptor whose full name is GetTableName (letter
  // case ignored); a target that leads to no table depends on none.
  bool IsDependentOn(const TqvDictionaryItem* aItem) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 protected:
  // The table that owns the references (8712 without one).
  TqvBaseTableDescriptor* OwningTable() const;
};

// The referenced table is the owning table itself.
class TqvCloneTargetCursorDescriptor : public TqvBaseTargetCursorDescriptor {
  QV_CLASS_META(TqvCloneTargetCursorDescriptor, TqvTargetCursorDescriptorClass)
 public:
  using TqvBaseTargetCursorDescriptor::TqvBaseTargetCursorDescriptor;

  // The owning table's full name.
  std::u16string GetTableName() override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;
};

// A table of the database by its (qualified) name, with its password.
class TqvTableTargetCursorDescriptor : public TqvBaseTargetCursorDescriptor {
  QV_CLASS_META(TqvTableTargetCursorDescriptor, TqvTargetCursorDescriptorClass)
 public:
  using TqvBaseTargetCursorDescriptor::TqvBaseTargetCursorDescriptor;

  std::u16string GetTableName() override { return fTableName; }
  // The name must pass CheckQualifiedTableName (required, no reserved
  // names); its code is raised otherwise (10024 for an empty name, 10039).
  void SetTableName(std::u16string_view aName);
  const std::u16string& GetTablePassword() const noexcept { return fTablePassword; }
  void SetTablePassword(std::u16string_view aPassword);

  // The name check of SetTableName.
  void CheckValid() override;
  // The same table name (letter case ignored); the password is not
  // compared.
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  std::u16string fTableName;
  std::u16string fTablePassword;
};

// A nested table by its path of table names separated by ":", from the
// owning table when the path starts with "." and from the data dictionary
// otherwise ("." the table itself, ".." the owning table).
class TqvRelativeTargetCursorDescriptor : public TqvBaseTargetCursorDescriptor {
  QV_CLASS_META(TqvRelativeTargetCursorDescriptor, TqvTargetCursorDescriptorClass)
 public:
  using TqvBaseTargetCursorDescriptor::TqvBaseTargetCursorDescriptor;

  const std::u16string& GetPath() const noexcept { return fPath; }
  void SetPath(std::u16string_view aPath);
  // The full name of the table the path leads to; a path that leads to no
  // table raises 10024.
  std::u16string GetTableName() override;

  // The path must pass CheckChildTableName (10039) and lead to a table
  // (10024).
  void CheckValid() override;
  // The same path (letter case ignored).
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  TqvBaseTableDescriptor* ResolveTarget();

  std::u16string fPath;
};

// What gives one part of the key value. With the null option set, a NULL
// value of the source ends the check of the reference for the record.
class TqvBaseSourceDescriptor : public TqvDictionaryItem {
  QV_CLASS_META(TqvBaseSourceDescriptor, TqvSourceDescriptorClass)
 public:
  explicit TqvBaseSourceDescriptor(TOwner* aOwner);

  static platform::TStringList** GetRegistry();

  bool GetNullOption() const noexcept { return fNullOption; }
  void SetNullOption(bool aValue);

  // Same class and the same null option.
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  bool fNullOption = false;
};

// A field of the owning table. Its number follows the moves of the fields;
// the field cannot be removed while the source names it (15502).
class TqvFieldSourceDescriptor : public TqvBaseSourceDescriptor {
  QV_CLASS_META(TqvFieldSourceDescriptor, TqvSourceDescriptorClass)
 public:
  explicit TqvFieldSourceDescriptor(TOwner* aOwner);
  ~TqvFieldSourceDescriptor() override;
  // Registers for field-number changes.
  void AfterConstruction() override;

  // -1 for a new source.
  int32_t GetFieldNumber() const noexcept { return fFieldNumber; }
  void SetFieldNumber(int32_t aNumber);
  // The field of the number in the owning fields descriptor; nullptr when
  // there is none.
  TqvFieldDescriptor* GetFieldDescriptor();

  void FieldNumberChange(bool aBefore, int32_t aOld, int32_t aNew) override;
  // With an owning fields descriptor the number must name one of its fields
  // (10004 "Invalid field number: %d").
  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  int32_t fFieldNumber = -1;
  bool fRegistered = false;
};

// What happens to referencing records; the class says what, the engine
// does it. With the null option set, the action is left out for a record
// whose referencing value holds a NULL.
class TqvBaseActionDescriptor : public TqvDictionaryItem {
  QV_CLASS_META(TqvBaseActionDescriptor, TqvActionDescriptorClass)
 public:
  explicit TqvBaseActionDescriptor(TOwner* aOwner);

  static platform::TStringList** GetRegistry();

  bool GetNullOption() const noexcept { return fNullOption; }
  void SetNullOption(bool aValue);

  // Same class and the same null option.
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  bool fNullOption = false;
};

// The action classes: their body is the base body and Int(1).
#define QV_DECLARE_ACTION_DESCRIPTOR(Name)                                       \
  class Name : public TqvBaseActionDescriptor {                                  \
    QV_CLASS_META(Name, TqvActionDescriptorClass)                                \
   public:                                                                       \
    using TqvBaseActionDescriptor::TqvBaseActionDescriptor;                      \
    void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;   \
    void ReadFromStream(platform::TReader& aReader) override;                    \
  };

// Deleting a referenced record deletes the referencing records.
QV_DECLARE_ACTION_DESCRIPTOR(TqvCascadeDeleteActionDescriptor)
// Deleting clears the referencing fields.
QV_DECLARE_ACTION_DESCRIPTOR(TqvClearDeleteActionDescriptor)
// Deleting sets the referencing fields to their defaults.
QV_DECLARE_ACTION_DESCRIPTOR(TqvSetDefaultDeleteActionDescriptor)
// Deleting a referenced record is refused.
QV_DECLARE_ACTION_DESCRIPTOR(TqvBlockDeleteActionDescriptor)
// Changing the referenced key changes the referencing fields.
QV_DECLARE_ACTION_DESCRIPTOR(TqvCascadeModifyActionDescriptor)
// Changing the key clears the referencing fields.
QV_DECLARE_ACTION_DESCRIPTOR(TqvClearModifyActionDescriptor)
// Changing the key sets the referencing fields to their defaults.
QV_DECLARE_ACTION_DESCRIPTOR(TqvSetDefaultModifyActionDescriptor)
// Changing a referenced key is refused.
QV_DECLARE_ACTION_DESCRIPTOR(TqvBlockModifyActionDescriptor)
// A referencing record needs an existing target record.
QV_DECLARE_ACTION_DESCRIPTOR(TqvTargetRequiredActionDescriptor)

#undef QV_DECLARE_ACTION_DESCRIPTOR

// Registers the descriptor classes under their class names (start-up) and
// removes them again (end).
void qvsdDataDictionaryRefIntInitialize();
void qvsdDataDictionaryRefIntFinalize();

}  // namespace quill
