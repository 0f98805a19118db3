// Validation rules of fields and records. A field may own a list of named
// rules, the fields descriptor a list of record-level rules; the storage
// engine turns each rule into a validation engine. Every rule knows on
// which sides it applies.
//
// Rule body (after the item part; only from dictionary stream version
// 20000, else 12039): Int(1), Bool(at server), Bool(at client); concrete
// rules append their own part. A rule's name travels only in its list
// entry.
// List body (after the item part; only from 20000): Int(1), Int(count), per
// rule Str(class name), Str(rule name), the rule's body.
// Minimum/maximum rule, after the rule body: Int(1), Bool(minimum present)
// and its bytes raw, Bool(maximum present) and its bytes raw (each exactly
// as many as the owning field's stored length), Bool(key field present)
// and its Str(class name) and body.
// No-change rule, after the rule body: Int(1), Bool(key field present) and
// its Str(class name) and body.
// SQL check, after the rule body: Int(1), the search condition as a UTF-16
// string value (always tag 18), Str(error message).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvBaseFieldValidationDescriptorException, EqvDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvBaseFieldsValidationDescriptorException, EqvBaseFieldValidationDescriptorException)
QV_DECLARE_EXCEPTION(EqvMinMaxValidationDescriptorException, EqvBaseFieldValidationDescriptorException)
QV_DECLARE_EXCEPTION(EqvNoChangeValidationDescriptorException, EqvBaseFieldValidationDescriptorException)
QV_DECLARE_EXCEPTION(EqvSqlCheckValidationDescriptorException, EqvBaseFieldsValidationDescriptorException)
QV_DECLARE_EXCEPTION(EqvFieldValidationsDescriptorException, EqvDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvFieldsValidationsDescriptorException, EqvFieldValidationsDescriptorException)

class TqvBaseFieldValidationDescriptor;
class TqvFieldValidationsDescriptor;
class TqvFieldDescriptor;
class TqvKeyFieldDescriptor;
struct TqvKeyFieldDescriptorClass;

// Class record of the rules: the virtual constructor and the field types a
// rule cannot check.
struct TqvFieldValidationDescriptorClass : TqvDictionaryItemClass {
  TqvBaseFieldValidationDescriptor* (*Create)(platform::TPersistent* aOwner, std::u16string_view aName);
  TqvFieldTypeSet (*UnsupportedFieldTypes)();
};

// Class record of the rule lists: the class every rule of the list must
// have, and the virtual constructor.
struct TqvFieldValidationsDescriptorClass : TqvDictionaryItemClass {
  const TqvFieldValidationDescriptorClass* (*ValidationClass)();
  TqvFieldValidationsDescriptor* (*Create)(platform::TPersistent* aOwner);
};

// Checks the rule name first (10068 with the class's own exception), so
// that nothing is made for an invalid name.
void qvCheckValidationName(const TqvDictionaryItemClass& aClass, std::u16string_view aName);

template <class T>
TqvBaseFieldValidationDescriptor* qvFieldValidationDescriptorFactory(platform::TPersistent* aOwner,
                                                                     std::u16string_view aName)
{
  qvCheckValidationName(T::ClassInfo, aName);
  return qvNewItem<T>(aOwner, aName);
}

template <class T>
TqvFieldValidationsDescriptor* qvFieldValidationsDescriptorFactory(platform::TPersistent* aOwner)
{
  return qvNewItem<T>(aOwner);
}

// The base of every rule: its name and the sides it applies on (the server
// by default).
class TqvBaseFieldValidationDescriptor : public TqvDictionaryItem {
  QV_CLASS_META(TqvBaseFieldValidationDescriptor, TqvFieldValidationDescriptorClass)
 public:
  TqvBaseFieldValidationDescriptor(TOwner* aOwner, std::u16string_view aName);

  // The rules' registry (the base itself is not registered).
  static platform::TStringList** GetRegistry();
  static TqvFieldTypeSet UnsupportedFieldTypes() { return qvBlobFieldTypes; }

  const std::u16string& GetName() const noexcept { return fName; }
  virtual TqvApplyAtSet GetApplyAt() const { return fApplyAt; }
  virtual void SetApplyAt(TqvApplyAtSet aApplyAt);

  // The name check (10068).
  void CheckValid() override;
  // Same class and the same sides; the name is not compared.
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 protected:
  TqvApplyAtSet fApplyAt = qvApplyAtServer;

 private:
  std::u16string fName;
};

// The base of the record-level rules.
class TqvBaseFieldsValidationDescriptor : public TqvBaseFieldValidationDescriptor {
  QV_CLASS_META(TqvBaseFieldsValidationDescriptor, TqvFieldValidationDescriptorClass)
 public:
  using TqvBaseFieldValidationDescriptor::TqvBaseFieldValidationDescriptor;
};

// What the minimum/maximum and no-change rules share: a key field
// descriptor bound to the owning field, which says how values of the field
// compare.
class TqvKeyedFieldValidationDescriptor : public TqvBaseFieldValidationDescriptor {
 public:
  TqvKeyedFieldValidationDescriptor(TOwner* aOwner, std::u16string_view aName);
  ~TqvKeyedFieldValidationDescriptor() override;

  TqvKeyFieldDescriptor* GetKeyField() const noexcept { return fKeyField.get(); }
  // Replaces the key field by a new one of aClass (TqvKeyFieldDescriptor
  // when nullptr) bound to the owning field.
  TqvKeyFieldDescriptor* AddKeyField(const TqvKeyFieldDescriptorClass* aClass = nullptr);

  // The name check, then the owning field (8712 without one) must have a
  // type the rule supports (10001); a default key field is added when there
  // is none, and validated.
  void CheckValid() override;

 protected:
  // The owning field (8712 without one).
  TqvFieldDescriptor* OwningField();
  bool KeyFieldsEqual(const TqvKeyedFieldValidationDescriptor* aOther) const;
  void WriteKeyField(platform::TWriter& aWriter, int32_t aVersion);
  void ReadKeyField(platform::TReader& aReader);

 private:
  TqvItemPtr<TqvKeyFieldDescriptor> fKeyField;
};

// A minimum and a maximum value of the field, each optional, in the field's
// stored format.
class TqvMinMaxValidationDescriptor : public TqvKeyedFieldValidationDescriptor {
  QV_CLASS_META(TqvMinMaxValidationDescriptor, TqvFieldValidationDescriptorClass)
 public:
  using TqvKeyedFieldValidationDescriptor::TqvKeyedFieldValidationDescriptor;

  const std::optional<std::string>& GetMinimum() const noexcept { return fMinimum; }
  const std::optional<std::string>& GetMaximum() const noexcept { return fMaximum; }
  // No value makes the bound absent; a value must be exactly as long as the
  // owning field's stored length (9986 otherwise; 8712 without field).
  void SetMinimum(std::optional<std::string> aValue);
  void SetMaximum(std::optional<std::string> aValue);

  // Also refuses (10004) a bound whose length is not the field's, as after
  // a change of the field's type attributes.
  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  // A bound of another length than the field's is refused (10004), so that
  // the body always reads back as written.
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  // 10004 unless a present bound is exactly aLength bytes long.
  void CheckBoundLength(const std::optional<std::string>& aBound, int32_t aLength) const;

  std::optional<std::string> fMinimum;
  std::optional<std::string> fMaximum;
};

// A value that may not change once set.
class TqvNoChangeValidationDescriptor : public TqvKeyedFieldValidationDescriptor {
  QV_CLASS_META(TqvNoChangeValidationDescriptor, TqvFieldValidationDescriptorClass)
 public:
  using TqvKeyedFieldValidationDescriptor::TqvKeyedFieldValidationDescriptor;

  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;
};

// An SQL CHECK constraint over the record; it applies at the server only.
class TqvSqlCheckValidationDescriptor : public TqvBaseFieldsValidationDescriptor {
  QV_CLASS_META(TqvSqlCheckValidationDescriptor, TqvFieldValidationDescriptorClass)
 public:
  using TqvBaseFieldsValidationDescriptor::TqvBaseFieldsValidationDescriptor;

  // The client side is dropped.
  TqvApplyAtSet GetApplyAt() const override { return static_cast<TqvApplyAtSet>(fApplyAt & ~qvApplyAtClient); }
  void SetApplyAt(TqvApplyAtSet aApplyAt) override;

  const std::u16string& GetConstraint() const noexcept { return fConstraint; }
  void SetConstraint(std::u16string_view aText);
  const std::u16string& GetErrorMessage() const noexcept { return fErrorMessage; }
  void SetErrorMessage(std::u16string_view aText);

  // Same sides and the same search condition (exact); the message is not
  // compared.
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  std::u16string fConstraint;
  std::u16string fErrorMessage;
};

// The rules of a field.
class TqvFieldValidationsDescriptor : public TqvDictionaryItem {
  QV_CLASS_META(TqvFieldValidationsDescriptor, TqvFieldValidationsDescriptorClass)
 public:
  explicit TqvFieldValidationsDescriptor(TOwner* aOwner);
  ~TqvFieldValidationsDescriptor() override;

  // The lists' registry.
  static platform::TStringList** GetRegistry();
  static const TqvFieldValidationDescriptorClass* ValidationClass();

  int32_t GetValidationCount() const noexcept { return static_cast<int32_t>(fValidations.size()); }
  // Outside 0..count-1 raises 9999.
  TqvBaseFieldValidationDescriptor* GetValidation(int32_t aIndex) const;
  // Appends a rule of aClass (the list's ValidationClass when nullptr): an
  // invalid name raises 10068, a name present (ignoring case) 10009, a
  // class outside the list's ValidationClass 9986.
  TqvBaseFieldValidationDescriptor* AddValidation(std::u16string_view aName,
                                                  const TqvFieldValidationDescriptorClass* aClass = nullptr);
  void ClearValidations();
  int32_t IndexOfValidation(std::u16string_view aName) const;
  void RemoveValidation(int32_t aIndex);

  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  void FreeValidations() noexcept;

  std::vector<TqvItemPtr<TqvBaseFieldValidationDescriptor>> fValidations;
};

// The record-level rules (owned by the fields descriptor).
class TqvFieldsValidationsDescriptor : public TqvFieldValidationsDescriptor {
  QV_CLASS_META(TqvFieldsValidationsDescriptor, TqvFieldValidationsDescriptorClass)
 public:
  using TqvFieldValidationsDescriptor::TqvFieldValidationsDescriptor;

  static const TqvFieldValidationDescriptorClass* ValidationClass();
};

}  // namespace quill
