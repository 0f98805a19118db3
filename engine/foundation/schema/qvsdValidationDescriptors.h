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
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvBaseFieldValidationDescriptorException, EqvDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvBaseFieldsValidationDescriptorException, EqvBaseFieldValidationDescriptorException)
QV_DECLARE_EXCEPTION(EqvFieldValidationsDescriptorException, EqvDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvFieldsValidationsDescriptorException, EqvFieldValidationsDescriptorException)

class TqvBaseFieldValidationDescriptor;
class TqvFieldValidationsDescriptor;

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
