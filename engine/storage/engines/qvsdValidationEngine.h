// Validation engines: the run-time side of a table's validation rules. One
// engine per rule (minimum/maximum, no change, required, SQL CHECK), rule
// groups per field and for the record, and TqvValidationsHandler, which a
// cursor holds for its table and which checks a record before it is
// written: the record-level group first, then the field groups in field
// order; the first rule that fails raises its engine's exception and ends
// the check. The server's table cursor builds a handler for the server side
// (0), the client dataset layer one for the client side (1); a rule exists
// on the sides its apply-at set names, the required check on the server
// only.
//
// A failed rule raises code c with the text
//   Field validation "<rule>" for field "<field>" failed: <error text>
// for a rule of a field, and
//   Fields validation "<rule>" failed: <error text>
// for a record-level rule; the error text is the standard message of c
// (the standard-text marker), or the message a CHECK rule names.
//
// CHECK constraints are evaluated by the SQL engine through
// TqvBaseSqlCheckStatement: the SQL engine registers its statement class in
// SqlCheckStatementClass when it starts; without it a CHECK rule has no
// statement and refuses every record with 12289 "Evaluation of CHECK
// constraint requires an SQL engine". The statement binds the names of a
// constraint with ResolveName and reads their values with GetValue. Handles
// of names: the field number for the new record's field, the field number
// + $10000 for the old record's ("OLD$" before the name); in a constraint
// of a field "NEW" ($FFFF) and "OLD" ($1FFFF) stand for the checked field's
// new and old value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/foundation/qvllMemMan.h"
#include "engine/foundation/qvllRegisterableEngine.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdTypes.h"

namespace quill::platform {
class Variant;
}

namespace quill {

QV_DECLARE_EXCEPTION(EqvBaseValidationsEngineException, EqvBaseRegisterableEngineException)
QV_DECLARE_EXCEPTION(EqvFieldsValidationsEngineException, EqvBaseValidationsEngineException)
QV_DECLARE_EXCEPTION(EqvFieldValidationsEngineException, EqvBaseValidationsEngineException)
QV_DECLARE_EXCEPTION(EqvBaseFieldValidationEngineException, EqvBaseRegisterableEngineException)
QV_DECLARE_EXCEPTION(EqvMinMaxValidationEngineException, EqvBaseFieldValidationEngineException)
QV_DECLARE_EXCEPTION(EqvNoChangeValidationEngineException, EqvBaseFieldValidationEngineException)
QV_DECLARE_EXCEPTION(EqvNotNullValidationEngineException, EqvBaseFieldValidationEngineException)
QV_DECLARE_EXCEPTION(EqvSqlCheckValidationEngineException, EqvBaseFieldValidationEngineException)
QV_DECLARE_EXCEPTION(EqvBaseSqlCheckStatementException, EqvBaseException)

class IqvRuleCursor;
class TqvBaseFieldValidationDescriptor;
class TqvBaseSqlCheckStatement;
class TqvBaseValidationEngine;
class TqvBaseValidationsEngine;
class TqvCompositeKeyFieldEngine;
struct TqvValidationEngineClass;
class TqvFieldDescriptor;
class TqvFieldsDescriptor;
class TqvFieldValidationsDescriptor;
class TqvLocaleDescriptor;

// The handles of the checked field's values.
constexpr int32_t qvCheckNewValueHandle = 0xFFFF;
constexpr int32_t qvCheckOldValueHandle = 0x1FFFF;
// Added to a field number for the old record's field.
constexpr int32_t qvCheckOldRecordHandle = 0x10000;

// The name of the required check.
inline constexpr char16_t qvRequiredValidationName[] = u"$required";

// ---------------------------------------------------------------------------
// SQL check statements

// Class record of the check statements: the virtual constructor.
struct TqvSqlCheckStatementClass : platform::TClass {
  TqvBaseSqlCheckStatement* (*Create)(TqvFieldsDescriptor* aFieldsDescriptor, std::u16string_view aConstraint,
                                      IqvRuleCursor* aCursor, TqvFieldDescriptor* aField);
};

template <class T>
TqvBaseSqlCheckStatement* qvSqlCheckStatementFactory(TqvFieldsDescriptor* aFieldsDescriptor,
                                                     std::u16string_view aConstraint, IqvRuleCursor* aCursor,
                                                     TqvFieldDescriptor* aField)
{
  return platform::Create<T>(aFieldsDescriptor, aConstraint, aCursor, aField);
}

// The class the SQL engine registers at its start-up and clears at its end;
// nullptr while there is none. Set only from the start-up functions.
extern const TqvSqlCheckStatementClass* SqlCheckStatementClass;

// A CHECK constraint as the SQL engine evaluates it for one record at a
// time. The base binds names and reads values; the SQL engine's subclass
// parses the constraint (in its constructor) and evaluates it.
class TqvBaseSqlCheckStatement : public TqvObject {
  QV_CLASS_META(TqvBaseSqlCheckStatement, TqvSqlCheckStatementClass)
 public:
  // aField is the checked field of a constraint of a field, nullptr for a
  // record-level constraint.
  TqvBaseSqlCheckStatement(TqvFieldsDescriptor* aFieldsDescriptor, std::u16string_view aConstraint,
                           IqvRuleCursor* aCursor, TqvFieldDescriptor* aField);

  TqvFieldsDescriptor* GetFieldsDescriptor() const noexcept { return fFieldsDescriptor; }
  const std::u16string& GetConstraint() const noexcept { return fConstraint; }
  IqvRuleCursor* GetCursor() const noexcept { return fCursor; }
  // The checked field and its attributes (number -1 without one).
  TqvFieldDescriptor* GetField() const noexcept { return fField; }
  int32_t GetFieldNumber() const noexcept { return fFieldNumber; }
  TqvFieldType GetFieldType() const noexcept { return fFieldType; }
  int32_t GetFieldSize() const noexcept { return fFieldSize; }
  int32_t GetFieldUnits() const noexcept { return fFieldUnits; }
  int32_t GetFieldDecimals() const noexcept { return fFieldDecimals; }
  uint16_t GetFieldCodePage() const noexcept { return fFieldCodePage; }
  // The record and values of the check in progress (nullptr otherwise).
  const uint8_t* GetOldRecord() const noexcept { return fOldRecord; }
  const uint8_t* GetNewRecord() const noexcept { return fNewRecord; }

  // Whether BLOB values can be read (a cursor is attached); False here.
  virtual bool HasCursor();
  // The value of BLOB field aField of the old (aOld) or new record whose
  // BLOB number is aBlobNr; Null here.
  virtual void GetFieldValue(TqvFieldDescriptor* aField, bool aOld, platform::Variant& aValue, uint64_t aBlobNr);
  // Whether the record passes: True unless the condition is false.
  virtual bool Evaluate() = 0;

  // The handle of a name (compared without letter case) with the field's
  // type, locale, decimals and units; -1 for an unknown field and for a
  // BLOB field while HasCursor is False.
  int32_t ResolveName(std::u16string_view aName, TqvFieldType& aType, TqvLocaleDescriptor*& aLocale,
                      int32_t& aDecimals, int32_t& aUnits);
  // The value of a handle in the check in progress: Null for a NULL field or
  // an absent record; BLOB fields through GetFieldValue.
  void GetValue(int32_t aHandle, platform::Variant& aValue);
  // Evaluates the constraint for a record: aOldValue and aNewValue point at
  // the checked field's bytes (nullptr when NULL or absent). An exception
  // inside Evaluate counts as False.
  bool Check(const uint8_t* aOldValue, const uint8_t* aOldRecord, const uint8_t* aNewRecord,
             const uint8_t* aNewValue);

 private:
  TqvFieldsDescriptor* fFieldsDescriptor;
  std::u16string fConstraint;
  IqvRuleCursor* fCursor;
  TqvFieldDescriptor* fField;
  int32_t fFieldNumber = -1;
  TqvFieldType fFieldType = qvtBoolean;
  int32_t fFieldSize = 0;
  int32_t fFieldUnits = 0;
  int32_t fFieldDecimals = 0;
  uint16_t fFieldCodePage = 0;
  const uint8_t* fOldRecord = nullptr;
  const uint8_t* fNewRecord = nullptr;
  const uint8_t* fOldValue = nullptr;
  const uint8_t* fNewValue = nullptr;
};

// ---------------------------------------------------------------------------
// Rule groups

// Class record of the groups: the virtual constructor. aFieldNumber is -1
// for the record-level group; aDescriptor may be nullptr (a required field
// without rules).
struct TqvValidationsEngineClass : TqvRegisterableEngineClass {
  TqvBaseValidationsEngine* (*Create)(TqvFieldsDescriptor* aFieldsDescriptor, int32_t aFieldNumber,
                                      TqvFieldValidationsDescriptor* aDescriptor, int32_t aSide,
                                      IqvRuleCursor* aCursor);
};

template <class T>
TqvBaseValidationsEngine* qvValidationsEngineFactory(TqvFieldsDescriptor* aFieldsDescriptor, int32_t aFieldNumber,
                                                     TqvFieldValidationsDescriptor* aDescriptor, int32_t aSide,
                                                     IqvRuleCursor* aCursor)
{
  return platform::Create<T>(aFieldsDescriptor, aFieldNumber, aDescriptor, aSide, aCursor);
}

class TqvBaseValidationsEngine : public TqvBaseRegisterableEngine {
  QV_CLASS_META(TqvBaseValidationsEngine, TqvValidationsEngineClass)
 public:
  TqvBaseValidationsEngine(TqvFieldsDescriptor* aFieldsDescriptor, int32_t aFieldNumber,
                           TqvFieldValidationsDescriptor* aDescriptor, int32_t aSide, IqvRuleCursor* aCursor);
  ~TqvBaseValidationsEngine() override;
  // Makes the rules: one per rule of the descriptor whose apply-at set
  // holds the side, in order (15503 for a rule without engine class).
  void AfterConstruction() override;

  static platform::TStringList** GetRegistry();

  // A new group of the class registered under the engine class name of the
  // descriptor's class, which the caller frees with Free(); 15503 "Unknown
  // Validations engine: "<name>"" for an unregistered name.
  static TqvBaseValidationsEngine* CreateForDescriptor(TqvFieldsDescriptor* aFieldsDescriptor, int32_t aFieldNumber,
                                                       TqvFieldValidationsDescriptor* aDescriptor, int32_t aSide,
                                                       IqvRuleCursor* aCursor);

  // Checks a record; aOldRecord is nullptr for an insert.
  virtual void Validate(const uint8_t* aOldRecord, const uint8_t* aNewRecord) = 0;

  TqvFieldsDescriptor* GetFieldsDescriptor() const noexcept { return fFieldsDescriptor; }
  TqvFieldValidationsDescriptor* GetDescriptor() const noexcept { return fDescriptor; }
  IqvRuleCursor* GetCursor() const noexcept { return fCursor; }
  int32_t GetSide() const noexcept { return fSide; }
  int32_t GetRuleCount() const noexcept { return static_cast<int32_t>(fRules.size()); }
  TqvBaseValidationEngine* GetRule(int32_t aIndex) const;

 protected:
  // The class every rule of the group must have: record-level rules in the
  // record-level group (15503 for others).
  virtual const TqvValidationEngineClass& RuleFamily() const;
  // Appends a rule engine, which the group owns from the call on.
  void AddRule(TqvBaseValidationEngine* aRule);

 private:
  struct TRuleFree {
    void operator()(TqvBaseValidationEngine* aRule) const;
  };

  TqvFieldsDescriptor* fFieldsDescriptor;
  TqvFieldValidationsDescriptor* fDescriptor;
  IqvRuleCursor* fCursor;
  int32_t fSide;
  std::vector<std::unique_ptr<TqvBaseValidationEngine, TRuleFree>> fRules;
};

// The record-level rules.
class TqvFieldsValidationsEngine : public TqvBaseValidationsEngine {
  QV_CLASS_META(TqvFieldsValidationsEngine, TqvValidationsEngineClass)
 public:
  using TqvBaseValidationsEngine::TqvBaseValidationsEngine;
  // ValidateRecord of each rule in order.
  void Validate(const uint8_t* aOldRecord, const uint8_t* aNewRecord) override;

 protected:
  const TqvValidationEngineClass& RuleFamily() const override;
};

// The rules of one field: the required check first (a required field on
// the server side), then the descriptor's rules.
class TqvFieldValidationsEngine : public TqvBaseValidationsEngine {
  QV_CLASS_META(TqvFieldValidationsEngine, TqvValidationsEngineClass)
 public:
  TqvFieldValidationsEngine(TqvFieldsDescriptor* aFieldsDescriptor, int32_t aFieldNumber,
                            TqvFieldValidationsDescriptor* aDescriptor, int32_t aSide, IqvRuleCursor* aCursor);
  void AfterConstruction() override;

  TqvFieldDescriptor* GetField() const noexcept { return fField; }
  int32_t GetFieldNumber() const noexcept { return fFieldNumber; }

  // ValidateField of each rule in order with the field's old and new value.
  void Validate(const uint8_t* aOldRecord, const uint8_t* aNewRecord) override;

 private:
  TqvFieldDescriptor* fField;
  int32_t fFieldNumber;
};

// ---------------------------------------------------------------------------
// Rules

// Class record of the rules: the virtual constructor.
struct TqvValidationEngineClass : TqvRegisterableEngineClass {
  TqvBaseValidationEngine* (*Create)(TqvBaseValidationsEngine* aGroup, IqvRuleCursor* aCursor,
                                     TqvBaseFieldValidationDescriptor* aDescriptor);
};

template <class T>
TqvBaseValidationEngine* qvValidationEngineFactory(TqvBaseValidationsEngine* aGroup, IqvRuleCursor* aCursor,
                                                   TqvBaseFieldValidationDescriptor* aDescriptor)
{
  return platform::Create<T>(aGroup, aCursor, aDescriptor);
}

class TqvBaseValidationEngine : public TqvBaseRegisterableEngine {
  QV_CLASS_META(TqvBaseValidationEngine, TqvValidationEngineClass)
 public:
  // The name is the descriptor's (empty without descriptor).
  TqvBaseValidationEngine(TqvBaseValidationsEngine* aGroup, IqvRuleCursor* aCursor,
                          TqvBaseFieldValidationDescriptor* aDescriptor);

  static platform::TStringList** GetRegistry();

  // A new rule of the class registered under the engine class name of the
  // descriptor's class, which the caller frees with Free();
  // EqvBaseFieldValidationEngineException 15503 "Unknown Validation engine:
  // "<name>"" for an unregistered name or one that is not of aFamily.
  static TqvBaseValidationEngine* CreateForDescriptor(const TqvValidationEngineClass& aFamily,
                                                      TqvBaseValidationsEngine* aGroup, IqvRuleCursor* aCursor,
                                                      TqvBaseFieldValidationDescriptor* aDescriptor);

  TqvBaseValidationsEngine* GetGroup() const noexcept { return fGroup; }
  IqvRuleCursor* GetCursor() const noexcept { return fCursor; }
  TqvBaseFieldValidationDescriptor* GetDescriptor() const noexcept { return fDescriptor; }
  const std::u16string& GetName() const noexcept { return fName; }

 protected:
  std::u16string fName;

 private:
  TqvBaseValidationsEngine* fGroup;
  IqvRuleCursor* fCursor;
  TqvBaseFieldValidationDescriptor* fDescriptor;
};

class TqvBaseFieldValidationEngine : public TqvBaseValidationEngine {
  QV_CLASS_META(TqvBaseFieldValidationEngine, TqvValidationEngineClass)
 public:
  // Keeps the field's name when the group is a field group.
  TqvBaseFieldValidationEngine(TqvBaseValidationsEngine* aGroup, IqvRuleCursor* aCursor,
                               TqvBaseFieldValidationDescriptor* aDescriptor);

  // The class the rule's errors are raised with.
  virtual const platform::TExceptionClass& GetExceptionClass() const = 0;
  // The standard-text marker.
  virtual std::u16string GetErrorText();
  // Raises aCode with the rule's message (see the top of this file).
  [[noreturn]] virtual void RaiseValidationError(TqvErrorCode aCode);
  // Checks the field's values: each points at the field's bytes in its
  // record, or is nullptr when the field is NULL or the record absent.
  virtual void ValidateField(const uint8_t* aOldValue, const uint8_t* aOldRecord, const uint8_t* aNewValue,
                             const uint8_t* aNewRecord) = 0;

  // The field's name (empty for a record-level rule).
  const std::u16string& GetFieldName() const noexcept { return fFieldName; }
  bool BelongsToField() const noexcept { return fBelongsToField; }

 private:
  std::u16string fFieldName;
  bool fBelongsToField = false;
};

class TqvBaseFieldsValidationEngine : public TqvBaseFieldValidationEngine {
  QV_CLASS_META(TqvBaseFieldsValidationEngine, TqvValidationEngineClass)
 public:
  using TqvBaseFieldValidationEngine::TqvBaseFieldValidationEngine;
  // Checks the whole record.
  virtual void ValidateRecord(const uint8_t* aOldRecord, const uint8_t* aNewRecord) = 0;
};

// 9730 below the minimum, 9731 above the maximum, compared by the rule's key
// field; a NULL value passes.
class TqvMinMaxValidationEngine : public TqvBaseFieldValidationEngine {
  QV_CLASS_META(TqvMinMaxValidationEngine, TqvValidationEngineClass)
 public:
  // The descriptor must have its key field (10004 otherwise), as a
  // validated dictionary has.
  TqvMinMaxValidationEngine(TqvBaseValidationsEngine* aGroup, IqvRuleCursor* aCursor,
                            TqvBaseFieldValidationDescriptor* aDescriptor);
  ~TqvMinMaxValidationEngine() override;

  const platform::TExceptionClass& GetExceptionClass() const override;
  void ValidateField(const uint8_t* aOldValue, const uint8_t* aOldRecord, const uint8_t* aNewValue,
                     const uint8_t* aNewRecord) override;

 private:
  std::unique_ptr<TqvCompositeKeyFieldEngine> fKeyFieldEngine;
  std::optional<std::string> fMinimum;
  std::optional<std::string> fMaximum;
};

// 10502 when a modification clears or changes a value that was set.
class TqvNoChangeValidationEngine : public TqvBaseFieldValidationEngine {
  QV_CLASS_META(TqvNoChangeValidationEngine, TqvValidationEngineClass)
 public:
  // The descriptor must have its key field (10004 otherwise).
  TqvNoChangeValidationEngine(TqvBaseValidationsEngine* aGroup, IqvRuleCursor* aCursor,
                              TqvBaseFieldValidationDescriptor* aDescriptor);
  ~TqvNoChangeValidationEngine() override;

  const platform::TExceptionClass& GetExceptionClass() const override;
  void ValidateField(const uint8_t* aOldValue, const uint8_t* aOldRecord, const uint8_t* aNewValue,
                     const uint8_t* aNewRecord) override;

 private:
  std::unique_ptr<TqvCompositeKeyFieldEngine> fKeyFieldEngine;
};

// 9732 when the field is NULL (or there is no new record); named
// "$required", without descriptor.
class TqvNotNullValidationEngine : public TqvBaseFieldValidationEngine {
  QV_CLASS_META(TqvNotNullValidationEngine, TqvValidationEngineClass)
 public:
  TqvNotNullValidationEngine(TqvBaseValidationsEngine* aGroup, IqvRuleCursor* aCursor,
                             TqvBaseFieldValidationDescriptor* aDescriptor);

  const platform::TExceptionClass& GetExceptionClass() const override;
  void ValidateField(const uint8_t* aOldValue, const uint8_t* aOldRecord, const uint8_t* aNewValue,
                     const uint8_t* aNewRecord) override;
};

// 9751 when the constraint is false; 12289 whenever it is asked while no
// SQL engine gave it a statement.
class TqvSqlCheckValidationEngine : public TqvBaseFieldsValidationEngine {
  QV_CLASS_META(TqvSqlCheckValidationEngine, TqvValidationEngineClass)
 public:
  // Makes the statement through SqlCheckStatementClass when it is set (a
  // constraint the SQL engine cannot parse raises from here).
  TqvSqlCheckValidationEngine(TqvBaseValidationsEngine* aGroup, IqvRuleCursor* aCursor,
                              TqvBaseFieldValidationDescriptor* aDescriptor);
  ~TqvSqlCheckValidationEngine() override;

  TqvBaseSqlCheckStatement* GetStatement() const noexcept { return fStatement.get(); }

  const platform::TExceptionClass& GetExceptionClass() const override;
  // The rule's error message when it has one, else the marker.
  std::u16string GetErrorText() override;
  void ValidateField(const uint8_t* aOldValue, const uint8_t* aOldRecord, const uint8_t* aNewValue,
                     const uint8_t* aNewRecord) override;
  // ValidateField without values.
  void ValidateRecord(const uint8_t* aOldRecord, const uint8_t* aNewRecord) override;

 private:
  struct TStatementFree {
    void operator()(TqvBaseSqlCheckStatement* aStatement) const;
  };
  std::unique_ptr<TqvBaseSqlCheckStatement, TStatementFree> fStatement;
};

// ---------------------------------------------------------------------------
// The handler

class TqvValidationsHandler : public TqvObject {
  QV_CLASS(TqvValidationsHandler)
 public:
  ~TqvValidationsHandler() override;

  // The handler of aFieldsDescriptor's rules that exist on aSide (0 server,
  // 1 client); nullptr when no group holds a rule.
  static std::unique_ptr<TqvValidationsHandler> CreateForFields(TqvFieldsDescriptor* aFieldsDescriptor, int32_t aSide,
                                                                IqvRuleCursor* aCursor);
  // Whether aFieldsDescriptor has rules or required fields at all: without
  // any CreateForFields answers nullptr.
  static bool AnyForFields(TqvFieldsDescriptor* aFieldsDescriptor);

  // Runs every group in checking order; aOldRecord is nullptr for an
  // insert. The first failing rule raises. A record whose rules are all
  // required checks of fields in one byte of the null flags is passed in
  // line when none of those bits is set.
  void Validate(const uint8_t* aOldRecord, const uint8_t* aNewRecord)
  {
    if (fRequiredByte >= 0 && aNewRecord &&
        (aNewRecord[fFieldsDescriptor->GetNullFlagsOffset() + fRequiredByte] & fRequiredMask) == 0)
      return;
    ValidateGroups(aOldRecord, aNewRecord);
  }

  TqvFieldsDescriptor* GetFieldsDescriptor() const noexcept { return fFieldsDescriptor; }
  // The record-level group, nullptr when there is none.
  TqvBaseValidationsEngine* GetRecordGroup() const noexcept { return fRecordGroup; }
  // The group of field aFieldNumber, nullptr when it has none.
  TqvBaseValidationsEngine* GetFieldGroup(int32_t aFieldNumber) const noexcept;
  int32_t GetGroupCount() const noexcept { return static_cast<int32_t>(fGroups.size()); }

 private:
  struct TGroupFree {
    void operator()(TqvBaseValidationsEngine* aGroup) const { aGroup->Free(); }
  };
  using TGroupPtr = std::unique_ptr<TqvBaseValidationsEngine, TGroupFree>;

  explicit TqvValidationsHandler(TqvFieldsDescriptor* aFieldsDescriptor);
  // Keeps aGroup in checking order when it holds a rule, else frees it;
  // answers the group kept or nullptr.
  TqvBaseValidationsEngine* Keep(TGroupPtr aGroup);

  TqvFieldsDescriptor* fFieldsDescriptor;
  TqvBaseValidationsEngine* fRecordGroup = nullptr;
  std::vector<TqvBaseValidationsEngine*> fFieldGroups;
  std::vector<TGroupPtr> fGroups;
  // Groups whose one rule is their field's required check (per group, in
  // checking order), and the null bits of those fields (byte in the null
  // flags, bits): Validate looks at the bits instead of running these
  // groups one by one.
  std::vector<bool> fRequiredOnly;
  std::vector<std::pair<int32_t, uint8_t>> fRequiredBits;
  // The other groups, in checking order: what runs when the bits pass.
  std::vector<TqvBaseValidationsEngine*> fOtherGroups;
  // Without other groups and with the required bits in one byte: that byte
  // and its bits; else -1.
  int32_t fRequiredByte = -1;
  uint8_t fRequiredMask = 0;

  // Validate beyond the in-line pass.
  void ValidateGroups(const uint8_t* aOldRecord, const uint8_t* aNewRecord);
};

// Unit start and end: register and unregister the group and rule engines.
void qvsdValidationEngineInitialize();
void qvsdValidationEngineFinalize();

}  // namespace quill
