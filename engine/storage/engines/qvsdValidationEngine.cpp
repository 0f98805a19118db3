/*
 * Turns a table's validation descriptors into engine objects and runs them against old and new
 * record buffers. CreateForFields builds one group for the record and one per field that needs it;
 * each group creates its rules in AfterConstruction, looking classes up in two registries that
 * must be filled by qvsdValidationEngineInitialize beforehand. On a check the handler first tries
 * the null flags as a shortcut for required fields, then lets the groups hand field pointers to
 * their rules. A rule reports failure only by raising, so the first failure ends the whole check.
 * CHECK rules pass the pointers on to a statement object, which holds them just for the duration
 * of one check.
 */
#include "engine/storage/engines/qvsdValidationEngine.h"

#include <iterator>

#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdValidationDescriptors.h"
#include "engine/foundation/schema/qvsdVariantConvert.h"
#include "engine/storage/engines/qvsrRuleCursor.h"
#include "engine/storage/index/qvsdKeyEngineComp.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/StringList.h"
#include "platform/Variants.h"

namespace quill {

// Read once, when a CHECK rule is constructed. Rules built while this is nullptr keep no
// statement, even if a class is set later.
const TqvSqlCheckStatementClass* SqlCheckStatementClass = nullptr;

// The last macro argument is the class's factory. Classes that serve only as bases pass nullptr,
// and both CreateForDescriptor functions refuse a class without a factory.
QV_IMPLEMENT_CLASS_META(TqvBaseSqlCheckStatement, TqvObject, TqvSqlCheckStatementClass, nullptr)
QV_IMPLEMENT_ENGINE_CLASS(TqvBaseValidationsEngine, TqvBaseRegisterableEngine, TqvValidationsEngineClass, nullptr)
QV_IMPLEMENT_ENGINE_CLASS(TqvFieldsValidationsEngine, TqvBaseValidationsEngine, TqvValidationsEngineClass,
                          &qvValidationsEngineFactory<TqvFieldsValidationsEngine>)
QV_IMPLEMENT_ENGINE_CLASS(TqvFieldValidationsEngine, TqvBaseValidationsEngine, TqvValidationsEngineClass,
                          &qvValidationsEngineFactory<TqvFieldValidationsEngine>)
QV_IMPLEMENT_ENGINE_CLASS(TqvBaseValidationEngine, TqvBaseRegisterableEngine, TqvValidationEngineClass, nullptr)
QV_IMPLEMENT_ENGINE_CLASS(TqvBaseFieldValidationEngine, TqvBaseValidationEngine, TqvValidationEngineClass, nullptr)
QV_IMPLEMENT_ENGINE_CLASS(TqvBaseFieldsValidationEngine, TqvBaseFieldValidationEngine, TqvValidationEngineClass,
                          nullptr)
QV_IMPLEMENT_ENGINE_CLASS(TqvMinMaxValidationEngine, TqvBaseFieldValidationEngine, TqvValidationEngineClass,
                          &qvValidationEngineFactory<TqvMinMaxValidationEngine>)
QV_IMPLEMENT_ENGINE_CLASS(TqvNoChangeValidationEngine, TqvBaseFieldValidationEngine, TqvValidationEngineClass,
                          &qvValidationEngineFactory<TqvNoChangeValidationEngine>)
QV_IMPLEMENT_ENGINE_CLASS(TqvNotNullValidationEngine, TqvBaseFieldValidationEngine, TqvValidationEngineClass,
                          &qvValidationEngineFactory<TqvNotNullValidationEngine>)
QV_IMPLEMENT_ENGINE_CLASS(TqvSqlCheckValidationEngine, TqvBaseFieldsValidationEngine, TqvValidationEngineClass,
                          &qvValidationEngineFactory<TqvSqlCheckValidationEngine>)
QV_IMPLEMENT_CLASS(TqvValidationsHandler, TqvObject)

namespace {

// Groups and rules have separate lists. Each GetRegistry hands out the address of its pointer, not
// the list, so the pointer itself can be filled in through it.
platform::TStringList* gValidationsEngineRegistry = nullptr;
platform::TStringList* gValidationEngineRegistry = nullptr;

// Tests the type's bit in the mask of BLOB types, so a new BLOB type has to be added to that mask
// to be treated as one here.
bool IsBlobType(TqvFieldType aType) noexcept
{
  return (qvBlobFieldTypes & qvFieldTypeBit(aType)) != 0;
}

// The side's bit in an apply-at set (none for an unknown side).
TqvApplyAtSet SideBit(int32_t aSide) noexcept
{
  // Side 0 gives 1 and side 1 gives 2, so an apply-at set of 3 holds both. A side outside 0 to 7
  // gives the empty set, which no descriptor rule can match; the range test also keeps the shift
  // count valid.
  return aSide >= 0 && aSide < 8 ? static_cast<TqvApplyAtSet>(1u << aSide) : 0;
}

// The key field engine of a minimum/maximum or no-change rule.
std::unique_ptr<TqvCompositeKeyFieldEngine> KeyFieldEngineOf(TqvBaseFieldValidationDescriptor* aDescriptor,
                                                             const platform::TExceptionClass& aException)
{
  // A null descriptor also ends up in the error branch, because dynamic_cast of a null pointer
  // yields null.
  auto* keyed = dynamic_cast<TqvKeyedFieldValidationDescriptor*>(aDescriptor);
  if (!keyed || !keyed->GetKeyField()) {
    // The exception is made through the class record because its type depends on the caller: the
    // minimum/maximum and no-change rules each report an invalid descriptor with their own class.
    // Raise does not return, so the code below can rely on a key field.
    std::unique_ptr<platform::Exception> e(aException.CreateBlank());
    static_cast<EqvBaseException*>(e.get())->InitCode(qvErrInvalidDesc);
    e->Raise();
  }
  return TqvCompositeKeyFieldEngine::CreateForDescriptor(keyed->GetKeyField());
}

// The bound must hold a value, since dereferencing an empty optional is undefined; callers test it
// first. The pointer is valid only as long as the bound is unchanged.
const uint8_t* BoundBytes(const std::optional<std::string>& aBound) noexcept
{
  return reinterpret_cast<const uint8_t*>(aBound->data());
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvBaseSqlCheckStatement

TqvBaseSqlCheckStatement::TqvBaseSqlCheckStatement(TqvFieldsDescriptor* aFieldsDescriptor,
                                                   std::u16string_view aConstraint, IqvRuleCursor* aCursor,
                                                   TqvFieldDescriptor* aField)
    : fFieldsDescriptor(aFieldsDescriptor), fConstraint(aConstraint), fCursor(aCursor), fField(aField)
{
  // Without a checked field the members keep their defaults from the class, among them field
  // number -1.
  if (aField) {
    fFieldNumber = aField->GetNumber();
    fFieldType = aField->GetType();
    fFieldSize = aField->GetLength();
    fFieldUnits = aField->GetUnits();
    fFieldDecimals = aField->GetDecPl();
    fFieldCodePage = aField->GetStorageCodePage();
  }
}

// While this answers false, ResolveName gives no handle for BLOB fields. A subclass that answers
// true must also override GetFieldValue, or its BLOB values all read as Null.
bool TqvBaseSqlCheckStatement::HasCursor()
{
  return false;
}

void TqvBaseSqlCheckStatement::GetFieldValue(TqvFieldDescriptor*, bool, platform::Variant& aValue, uint64_t)
{
  aValue = platform::Variant::Null();
}

// Turns a name into an integer handle that GetValue can later resolve for each record without
// another name lookup. When the answer is -1, the output parameters are left untouched.
int32_t TqvBaseSqlCheckStatement::ResolveName(std::u16string_view aName, TqvFieldType& aType,
                                              TqvLocaleDescriptor*& aLocale, int32_t& aDecimals, int32_t& aUnits)
{
  TqvFieldDescriptor* field = nullptr;
  int32_t handle = -1;
  // In a constraint of a field, NEW and OLD are tested before the field list, so they hide table
  // fields of the same names. In a record-level constraint fField is nullptr and both are looked
  // up as ordinary field names.
  if (fField && platform::SameText(aName, u"NEW")) {
    field = fField;
    handle = qvCheckNewValueHandle;
  } else if (fField && platform::SameText(aName, u"OLD")) {
    field = fField;
    handle = qvCheckOldValueHandle;
  } else {
    // The prefix is stripped before the lookup: if Price is field 3, "Price" gives handle 3 and
    // "OLD$Price" gives 3 + 65536 = 65539. A field whose own name begins with OLD$ therefore
    // cannot be reached by that name.
    const bool old = aName.size() >= 4 && platform::SameText(aName.substr(0, 4), u"OLD$");
    const int32_t number = fFieldsDescriptor->IndexOfField(old ? aName.substr(4) : aName);
    if (number < 0)
      return -1;
    field = fFieldsDescriptor->GetField(number);
    handle = old ? number + qvCheckOldRecordHandle : number;
  }
  // A record holds only the number of a BLOB, so without a cursor there is no way to get at its
  // content, and the name is treated as unknown.
  if (IsBlobType(field->GetType()) && !HasCursor())
    return -1;
  aType = field->GetType();
  aLocale = field->GetLocaleDescriptor();
  aDecimals = field->GetDecPl();
  aUnits = field->GetUnits();
  return handle;
}

// Works only during Check, which sets the record and value pointers read here. The handle should
// come from ResolveName of the same statement, because the field number in it is used without a
// range test.
void TqvBaseSqlCheckStatement::GetValue(int32_t aHandle, platform::Variant& aValue)
{
  TqvFieldDescriptor* field = nullptr;
  const uint8_t* data = nullptr;
  bool old = false;
  // The two special handles must be tested before the range test below: 0x1FFFF is also at least
  // 0x10000 and would otherwise be read as field 0xFFFF of the old record.
  if (fField && (aHandle == qvCheckNewValueHandle || aHandle == qvCheckOldValueHandle)) {
    old = aHandle == qvCheckOldValueHandle;
    field = fField;
    data = old ? fOldValue : fNewValue;
  } else {
    // Reverses the offset added by ResolveName: 65539 is taken as old and becomes field 3, while 3
    // stays field 3 of the new record.
    old = aHandle >= qvCheckOldRecordHandle;
    const int32_t number = old ? aHandle - qvCheckOldRecordHandle : aHandle;
    field = fFieldsDescriptor->GetField(number);
    data = fFieldsDescriptor->GetRecordFieldPtr(number, old ? fOldRecord : fNewRecord);
  }
  if (!data) {
    aValue = platform::Variant::Null();
    return;
  }
  if (IsBlobType(field->GetType())) {
    // The field's bytes are the 64-bit number of the BLOB, not its data; the subclass fetches the
    // content by that number.
    GetFieldValue(field, old, aValue, static_cast<uint64_t>(qvLoadInt64(data)));
    return;
  }
  VariantFromNative(field->GetType(), field->GetStorageCodePage(), field->GetUnits(), aValue, field->GetLength(),
                    data, field->GetDecPl());
}

// The two record pointers come before the new value here, unlike in ValidateField. All four have
// the same type, so the compiler will not notice swapped arguments.
bool TqvBaseSqlCheckStatement::Check(const uint8_t* aOldValue, const uint8_t* aOldRecord, const uint8_t* aNewRecord,
                                     const uint8_t* aNewValue)
{
  // The buffers are only borrowed, and they reach Evaluate through members instead of arguments.
  // One statement can therefore serve just one check at a time.
  fOldValue = aOldValue;
  fOldRecord = aOldRecord;
  fNewRecord = aNewRecord;
  fNewValue = aNewValue;
  bool passed = false;
  try {
    passed = Evaluate();
  } catch (...) {
    // A constraint that cannot be evaluated for the record does not pass.
    passed = false;
  }
  // Reached after success and after an exception alike, so that no pointer into a caller's buffer
  // outlives the check.
  fOldValue = fOldRecord = fNewRecord = fNewValue = nullptr;
  return passed;
}

// ---------------------------------------------------------------------------
// Groups

void TqvBaseValidationsEngine::TRuleFree::operator()(TqvBaseValidationEngine* aRule) const
{
  // Rules are created by platform::Create and released with Free, hence the custom deleter in
  // place of a plain delete.
  aRule->Free();
}

// The field number is ignored at this level; TqvFieldValidationsEngine keeps it. No rules are made
// here, see AfterConstruction.
TqvBaseValidationsEngine::TqvBaseValidationsEngine(TqvFieldsDescriptor* aFieldsDescriptor, int32_t,
                                                   TqvFieldValidationsDescriptor* aDescriptor, int32_t aSide,
                                                   IqvRuleCursor* aCursor)
    : fFieldsDescriptor(aFieldsDescriptor), fDescriptor(aDescriptor), fCursor(aCursor), fSide(aSide)
{
}

// Frees the rules from last to first, the reverse of their creation. The vector's own destructor
// does not promise an order.
TqvBaseValidationsEngine::~TqvBaseValidationsEngine()
{
  while (!fRules.empty())
    fRules.pop_back();
}

// Creating the rules has to wait until the object is complete: RuleFamily is virtual, and called
// from this class's constructor it would give the base family even for the record-level group.
void TqvBaseValidationsEngine::AfterConstruction()
{
  TqvBaseRegisterableEngine::AfterConstruction();
  // A required field without rules of its own has no descriptor; its group then holds at most the
  // required check.
  if (!fDescriptor)
    return;
  const TqvApplyAtSet side = SideBit(fSide);
  for (int32_t i = 0; i < fDescriptor->GetValidationCount(); ++i) {
    TqvBaseFieldValidationDescriptor* rule = fDescriptor->GetValidation(i);
    // A rule that does not apply to this side is never created, so it costs nothing at check time
    // and its engine class is not even looked up.
    if ((rule->GetApplyAt() & side) != 0)
      AddRule(TqvBaseValidationEngine::CreateForDescriptor(RuleFamily(), this, fCursor, rule));
  }
}

platform::TStringList** TqvBaseValidationsEngine::GetRegistry()
{
  return &gValidationsEngineRegistry;
}

TqvBaseValidationsEngine* TqvBaseValidationsEngine::CreateForDescriptor(TqvFieldsDescriptor* aFieldsDescriptor,
                                                                        int32_t aFieldNumber,
                                                                        TqvFieldValidationsDescriptor* aDescriptor,
                                                                        int32_t aSide, IqvRuleCursor* aCursor)
{
  platform::Assert(aDescriptor != nullptr);
  const TqvRegisterableEngineClass* cls = FindClassForDescriptor(ClassInfo, aDescriptor->ClassType());
  // Refuses three cases with the same error: no class found for the descriptor, a class that is
  // not a rule group, and a base class that has no factory. The cast to the group class record is
  // valid only after the second test.
  if (!cls || !cls->InheritsFrom(ClassInfo) || !static_cast<const TqvValidationsEngineClass*>(cls)->Create)
    throw EqvBaseValidationsEngineException(qvErrUnknownSubEngine, u"Unknown %s engine: \"%s\"",
                                            {u"Validations", qvEngineClassNameFor(aDescriptor->ClassName())});
  return static_cast<const TqvValidationsEngineClass*>(cls)->Create(aFieldsDescriptor, aFieldNumber, aDescriptor,
                                                                    aSide, aCursor);
}

TqvBaseValidationEngine* TqvBaseValidationsEngine::GetRule(int32_t aIndex) const
{
  platform::Assert(aIndex >= 0 && aIndex < GetRuleCount());
  return fRules[static_cast<size_t>(aIndex)].get();
}

// Any field rule is accepted. Record-capable rules derive from this family too, which is why a
// CHECK rule may stand in a field group as well as in the record group.
const TqvValidationEngineClass& TqvBaseValidationsEngine::RuleFamily() const
{
  return TqvBaseFieldValidationEngine::ClassInfo;
}

void TqvBaseValidationsEngine::AddRule(TqvBaseValidationEngine* aRule)
{
  // Ownership is taken before the vector grows, so the rule is freed if push_back throws.
  std::unique_ptr<TqvBaseValidationEngine, TRuleFree> rule(aRule);
  fRules.push_back(std::move(rule));
}

// Narrows the family to rules that have ValidateRecord. The unchecked cast in Validate depends on
// it; a minimum/maximum rule in a record-level group is refused when the group is built.
const TqvValidationEngineClass& TqvFieldsValidationsEngine::RuleFamily() const
{
  return TqvBaseFieldsValidationEngine::ClassInfo;
}

void TqvFieldsValidationsEngine::Validate(const uint8_t* aOldRecord, const uint8_t* aNewRecord)
{
  for (int32_t i = 0; i < GetRuleCount(); ++i)
    static_cast<TqvBaseFieldsValidationEngine*>(GetRule(i))->ValidateRecord(aOldRecord, aNewRecord);
}

// Needs a real field number, because the field is fetched at once. The required test in
// AfterConstruction and the rules' constructors both read it.
TqvFieldValidationsEngine::TqvFieldValidationsEngine(TqvFieldsDescriptor* aFieldsDescriptor, int32_t aFieldNumber,
                                                     TqvFieldValidationsDescriptor* aDescriptor, int32_t aSide,
                                                     IqvRuleCursor* aCursor)
    : TqvBaseValidationsEngine(aFieldsDescriptor, aFieldNumber, aDescriptor, aSide, aCursor),
      fField(aFieldsDescriptor->GetField(aFieldNumber)),
      fFieldNumber(aFieldNumber)
{
}

// Rules run in the order they were added and the first failure raises, so a NULL in a required
// field is reported as such before another rule sees it. Calling the base first would put the
// required check last. On the client side a required field without rules ends up with an empty
// group, which Keep discards.
void TqvFieldValidationsEngine::AfterConstruction()
{
  // The required check runs before the field's own rules, on the server.
  if (fField->GetRequired() && GetSide() == 0)
    AddRule(platform::Create<TqvNotNullValidationEngine>(this, GetCursor(), nullptr));
  TqvBaseValidationsEngine::AfterConstruction();
}

// Finds the field's two value pointers once and shares them among the rules. The casts hold
// because the required check and the rules admitted by RuleFamily are all field rules.
void TqvFieldValidationsEngine::Validate(const uint8_t* aOldRecord, const uint8_t* aNewRecord)
{
  const uint8_t* oldValue = GetFieldsDescriptor()->GetRecordFieldPtr(fFieldNumber, aOldRecord);
  const uint8_t* newValue = GetFieldsDescriptor()->GetRecordFieldPtr(fFieldNumber, aNewRecord);
  for (int32_t i = 0; i < GetRuleCount(); ++i)
    static_cast<TqvBaseFieldValidationEngine*>(GetRule(i))->ValidateField(oldValue, aOldRecord, newValue, aNewRecord);
}

// ---------------------------------------------------------------------------
// Rules

TqvBaseValidationEngine::TqvBaseValidationEngine(TqvBaseValidationsEngine* aGroup, IqvRuleCursor* aCursor,
                                                 TqvBaseFieldValidationDescriptor* aDescriptor)
    : fName(aDescriptor ? aDescriptor->GetName() : std::u16string()),
      fGroup(aGroup),
      fCursor(aCursor),
      fDescriptor(aDescriptor)
{
}

platform::TStringList** TqvBaseValidationEngine::GetRegistry()
{
  return &gValidationEngineRegistry;
}

TqvBaseValidationEngine* TqvBaseValidationEngine::CreateForDescriptor(const TqvValidationEngineClass& aFamily,
                                                                      TqvBaseValidationsEngine* aGroup,
                                                                      IqvRuleCursor* aCursor,
                                                                      TqvBaseFieldValidationDescriptor* aDescriptor)
{
  platform::Assert(aDescriptor != nullptr);
  const TqvRegisterableEngineClass* cls = FindClassForDescriptor(ClassInfo, aDescriptor->ClassType());
  // The family test keeps a rule out of a group that cannot run it, for instance a no-change rule
  // in the record-level group. It also catches a missing class and one without a factory.
  if (!cls || !cls->InheritsFrom(aFamily) || !static_cast<const TqvValidationEngineClass*>(cls)->Create)
    throw EqvBaseFieldValidationEngineException(qvErrUnknownSubEngine, u"Unknown %s engine: \"%s\"",
                                                {u"Validation", qvEngineClassNameFor(aDescriptor->ClassName())});
  return static_cast<const TqvValidationEngineClass*>(cls)->Create(aGroup, aCursor, aDescriptor);
}

TqvBaseFieldValidationEngine::TqvBaseFieldValidationEngine(TqvBaseValidationsEngine* aGroup, IqvRuleCursor* aCursor,
                                                           TqvBaseFieldValidationDescriptor* aDescriptor)
    : TqvBaseValidationEngine(aGroup, aCursor, aDescriptor)
{
  // The group is already fully constructed here, since groups make their rules in
  // AfterConstruction, so its field can be read.
  if (auto* fieldGroup = platform::As<TqvFieldValidationsEngine>(aGroup)) {
    fFieldName = fieldGroup->GetField()->GetName();
    fBelongsToField = true;
  }
}

std::u16string TqvBaseFieldValidationEngine::GetErrorText()
{
  return qvStandardTextMarker;
}

void TqvBaseFieldValidationEngine::RaiseValidationError(TqvErrorCode aCode)
{
  // GetErrorText is virtual, which is how a CHECK rule gets its own message into this common
  // frame.
  const std::u16string text =
      fBelongsToField
          ? platform::Format(u"Field validation \"%s\" for field \"%s\" failed: %s",
                             {GetName(), fFieldName, GetErrorText()})
          : platform::Format(u"Fields validation \"%s\" failed: %s", {GetName(), GetErrorText()});
  // The exception type is known only at run time through GetExceptionClass, so a blank object is
  // created from the class record and then filled in.
  std::unique_ptr<platform::Exception> e(GetExceptionClass().CreateBlank());
  static_cast<EqvBaseException*>(e.get())->InitMsg(aCode, text);
  e->Raise();
  platform::AssertionFailure();  // Raise does not return
}

TqvMinMaxValidationEngine::TqvMinMaxValidationEngine(TqvBaseValidationsEngine* aGroup, IqvRuleCursor* aCursor,
                                                     TqvBaseFieldValidationDescriptor* aDescriptor)
    : TqvBaseFieldValidationEngine(aGroup, aCursor, aDescriptor),
      fKeyFieldEngine(KeyFieldEngineOf(aDescriptor, EqvMinMaxValidationEngineException::ClassInfo))
{
  // The initializer list has already raised for a descriptor without a key field. That test does
  // not prove the exact type, so the cast relies on the registry pairing this engine with a
  // minimum/maximum descriptor.
  auto* descriptor = static_cast<TqvMinMaxValidationDescriptor*>(aDescriptor);
  fMinimum = descriptor->GetMinimum();
  fMaximum = descriptor->GetMaximum();
  // A bound of another length than the field's could not be compared.
  const size_t length = static_cast<size_t>(fKeyFieldEngine->GetFieldLength());
  // Loops over pointers so the bounds are not copied; a bound that is not set is skipped. With a
  // field length of 4, a bound of 5 bytes makes the constructor throw.
  for (const std::optional<std::string>* bound : {&fMinimum, &fMaximum})
    if (*bound && (*bound)->size() != length)
      throw EqvMinMaxValidationEngineException(qvErrInvalidDesc);
}

// Defined here and not in the header because the unique_ptr needs the complete key field engine
// type to delete it, and the header only forward-declares that type. The same goes for the
// no-change rule.
TqvMinMaxValidationEngine::~TqvMinMaxValidationEngine() = default;

const platform::TExceptionClass& TqvMinMaxValidationEngine::GetExceptionClass() const
{
  return EqvMinMaxValidationEngineException::ClassInfo;
}

void TqvMinMaxValidationEngine::ValidateField(const uint8_t*, const uint8_t*, const uint8_t* aNewValue,
                                              const uint8_t*)
{
  // A NULL value has nothing to compare; refusing NULL is left to the required check.
  if (!aNewValue)
    return;
  // Both bounds are inclusive: with 10 and 20 set, 10 and 20 pass, 9 raises the minimum error and
  // 21 the maximum error. The comparison is that of the key field, not of raw bytes.
  if (fMinimum && fKeyFieldEngine->CompareRecordField(aNewValue, BoundBytes(fMinimum)) < 0)
    RaiseValidationError(qvErrMinValErr);
  if (fMaximum && fKeyFieldEngine->CompareRecordField(aNewValue, BoundBytes(fMaximum)) > 0)
    RaiseValidationError(qvErrMaxValErr);
}

TqvNoChangeValidationEngine::TqvNoChangeValidationEngine(TqvBaseValidationsEngine* aGroup, IqvRuleCursor* aCursor,
                                                         TqvBaseFieldValidationDescriptor* aDescriptor)
    : TqvBaseFieldValidationEngine(aGroup, aCursor, aDescriptor),
      fKeyFieldEngine(KeyFieldEngineOf(aDescriptor, EqvNoChangeValidationEngineException::ClassInfo))
{
}

TqvNoChangeValidationEngine::~TqvNoChangeValidationEngine() = default;

const platform::TExceptionClass& TqvNoChangeValidationEngine::GetExceptionClass() const
{
  return EqvNoChangeValidationEngineException::ClassInfo;
}

void TqvNoChangeValidationEngine::ValidateField(const uint8_t* aOldValue, const uint8_t* aOldRecord,
                                                const uint8_t* aNewValue, const uint8_t* aNewRecord)
{
  // Only a change from one record to another is checked, so a missing old or new record passes. An
  // old NULL passes too, which lets an empty field be filled in later.
  if (!aOldRecord || !aNewRecord || !aOldValue)
    return;
  // If the old value is 5, then 5 passes while 6 and NULL raise. What counts as equal is decided
  // by the key field, so values it treats as the same may be exchanged for each other. NULL is
  // tested first because there are no bytes to compare.
  if (!aNewValue || fKeyFieldEngine->CompareRecordField(aNewValue, aOldValue) != 0)
    RaiseValidationError(qvErrReadOnlyField);
}

TqvNotNullValidationEngine::TqvNotNullValidationEngine(TqvBaseValidationsEngine* aGroup, IqvRuleCursor* aCursor,
                                                       TqvBaseFieldValidationDescriptor* aDescriptor)
    : TqvBaseFieldValidationEngine(aGroup, aCursor, aDescriptor)
{
  // This rule is created with a null descriptor, so the base constructor left the name empty; the
  // fixed name is what the error text shows.
  fName = qvRequiredValidationName;
}

const platform::TExceptionClass& TqvNotNullValidationEngine::GetExceptionClass() const
{
  return EqvNotNullValidationEngineException::ClassInfo;
}

void TqvNotNullValidationEngine::ValidateField(const uint8_t*, const uint8_t*, const uint8_t* aNewValue,
                                               const uint8_t* aNewRecord)
{
  // A missing new record fails as well, unlike in the minimum/maximum and no-change rules, which
  // let it pass.
  if (!aNewRecord || !aNewValue)
    RaiseValidationError(qvErrRequiredErr);
}

void TqvSqlCheckValidationEngine::TStatementFree::operator()(TqvBaseSqlCheckStatement* aStatement) const
{
  aStatement->Free();
}

TqvSqlCheckValidationEngine::TqvSqlCheckValidationEngine(TqvBaseValidationsEngine* aGroup, IqvRuleCursor* aCursor,
                                                         TqvBaseFieldValidationDescriptor* aDescriptor)
    : TqvBaseFieldsValidationEngine(aGroup, aCursor, aDescriptor)
{
  const TqvSqlCheckStatementClass* cls = SqlCheckStatementClass;
  // A missing SQL engine is not an error yet: the rule is still built, and ValidateField raises
  // once a record is checked.
  if (!cls || !cls->Create)
    return;
  auto* fieldGroup = platform::As<TqvFieldValidationsEngine>(aGroup);
  // For a record-level group the field is nullptr, and with that NEW and OLD lose their special
  // meaning in ResolveName.
  fStatement.reset(cls->Create(aGroup->GetFieldsDescriptor(),
                               static_cast<TqvSqlCheckValidationDescriptor*>(aDescriptor)->GetConstraint(), aCursor,
                               fieldGroup ? fieldGroup->GetField() : nullptr));
}

TqvSqlCheckValidationEngine::~TqvSqlCheckValidationEngine() = default;

const platform::TExceptionClass& TqvSqlCheckValidationEngine::GetExceptionClass() const
{
  return EqvSqlCheckValidationEngineException::ClassInfo;
}

std::u16string TqvSqlCheckValidationEngine::GetErrorText()
{
  const std::u16string& message = static_cast<TqvSqlCheckValidationDescriptor*>(GetDescriptor())->GetErrorMessage();
  // The descriptor's text is used as it stands; an empty one falls back to the standard marker.
  // The descriptor is needed here, and CreateForDescriptor asserts that there is one.
  return message.empty() ? TqvBaseFieldsValidationEngine::GetErrorText() : message;
}

void TqvSqlCheckValidationEngine::ValidateField(const uint8_t* aOldValue, const uint8_t* aOldRecord,
                                                const uint8_t* aNewValue, const uint8_t* aNewRecord)
{
  if (!fStatement)
    throw EqvSqlCheckValidationEngineException(qvErrNotSupported,
                                               u"Evaluation of CHECK constraint requires an SQL engine");
  // Mind the order: Check takes the new record before the new value.
  if (!fStatement->Check(aOldValue, aOldRecord, aNewRecord, aNewValue))
    RaiseValidationError(qvErrExprValErr);
}

void TqvSqlCheckValidationEngine::ValidateRecord(const uint8_t* aOldRecord, const uint8_t* aNewRecord)
{
  // The null values do no harm, because a record-level statement has no checked field and GetValue
  // then reads from the records alone.
  ValidateField(nullptr, aOldRecord, nullptr, aNewRecord);
}

// ---------------------------------------------------------------------------
// TqvValidationsHandler

TqvValidationsHandler::TqvValidationsHandler(TqvFieldsDescriptor* aFieldsDescriptor)
    : fFieldsDescriptor(aFieldsDescriptor),
      fFieldGroups(static_cast<size_t>(aFieldsDescriptor->GetFieldCount()), nullptr)
{
}

// Frees the groups from last to first. fGroups is the sole owner; fRecordGroup, fFieldGroups and
// fOtherGroups merely point to the same objects.
TqvValidationsHandler::~TqvValidationsHandler()
{
  while (!fGroups.empty())
    fGroups.pop_back();
}

TqvBaseValidationsEngine* TqvValidationsHandler::Keep(TGroupPtr aGroup)
{
  // A group can be empty when none of its rules applies to this side. Returning without moving it
  // frees it, because the parameter owns it.
  if (aGroup->GetRuleCount() == 0)
    return nullptr;
  fGroups.push_back(std::move(aGroup));
  // Runs parallel to fGroups: both must grow together, as CreateForFields reads them with the same
  // index.
  fRequiredOnly.push_back(false);
  return fGroups.back().get();
}

// Does not consider the side, so true is no promise of a handler: rules meant for the other side
// alone still end in nullptr from CreateForFields.
bool TqvValidationsHandler::AnyForFields(TqvFieldsDescriptor* aFieldsDescriptor)
{
  if (aFieldsDescriptor->GetValidations())
    return true;
  for (int32_t i = 0; i < aFieldsDescriptor->GetFieldCount(); ++i) {
    TqvFieldDescriptor* field = aFieldsDescriptor->GetField(i);
    if (field->GetValidations() || field->GetRequired())
      return true;
  }
  return false;
}

std::unique_ptr<TqvValidationsHandler> TqvValidationsHandler::CreateForFields(TqvFieldsDescriptor* aFieldsDescriptor,
                                                                              int32_t aSide, IqvRuleCursor* aCursor)
{
  platform::Assert(aFieldsDescriptor != nullptr);
  // Most result tables have neither rules nor required fields: nothing is
  // allocated for them.
  if (!AnyForFields(aFieldsDescriptor))
    return nullptr;
  std::unique_ptr<TqvValidationsHandler> handler(new TqvValidationsHandler(aFieldsDescriptor));
  // The record group must be kept before the field groups, since the position in fGroups is the
  // checking order.
  if (TqvFieldsValidationsDescriptor* record = aFieldsDescriptor->GetValidations())
    handler->fRecordGroup = handler->Keep(
        TGroupPtr(TqvBaseValidationsEngine::CreateForDescriptor(aFieldsDescriptor, -1, record, aSide, aCursor)));
  for (int32_t i = 0; i < aFieldsDescriptor->GetFieldCount(); ++i) {
    TqvFieldDescriptor* field = aFieldsDescriptor->GetField(i);
    TGroupPtr group;
    // A field with a descriptor gets its required check from the group itself, so the other branch
    // is needed only for a required field that has none.
    if (TqvFieldValidationsDescriptor* rules = field->GetValidations())
      group.reset(TqvBaseValidationsEngine::CreateForDescriptor(aFieldsDescriptor, i, rules, aSide, aCursor));
    else if (field->GetRequired())
      group.reset(platform::Create<TqvFieldValidationsEngine>(aFieldsDescriptor, i, nullptr, aSide, aCursor));
    if (!group)
      continue;
    TqvBaseValidationsEngine* kept = handler->Keep(std::move(group));
    // Indexed by field number, with nullptr for a group that Keep discarded.
    handler->fFieldGroups[static_cast<size_t>(i)] = kept;
    // The group of a required field without rules of its own holds the
    // required check alone.
    if (kept && !field->GetValidations()) {
      // The last entry is the one Keep has just added for this group.
      handler->fRequiredOnly.back() = true;
      // Bit (i mod 8) of byte (i div 8) of the null flags.
      const int32_t at = i >> 3;
      // Field 10 gives byte 1 and bit value 4.
      const auto bit = static_cast<uint8_t>(1u << (i & 7));
      std::vector<std::pair<int32_t, uint8_t>>& bits = handler->fRequiredBits;
      // Fields come in ascending order, so bits of the same byte arrive one after another and
      // comparing with the last entry is enough. Required fields 1, 3 and 10 give (0, 0x0A) and
      // (1, 0x04).
      if (!bits.empty() && bits.back().first == at)
        bits.back().second |= bit;
      else
        bits.emplace_back(at, bit);
    }
  }
  // Every group turned out empty for this side, so callers get nullptr, just as for a table
  // without rules.
  if (handler->fGroups.empty()) {
    handler.reset();
    return handler;
  }
  // Has to follow the loop above, which marks a group as required-only after it was kept. The
  // record group is never marked, so it comes first here.
  for (size_t i = 0; i < handler->fGroups.size(); ++i) {
    if (!handler->fRequiredOnly[i])
      handler->fOtherGroups.push_back(handler->fGroups[i].get());
  }
  // Arms the in-line test in Validate. Required fields 1 and 3 alone give byte 0 with mask 0x0A;
  // adding field 10 makes a second entry, and the byte stays -1, as it does when any other group
  // exists.
  if (handler->fOtherGroups.empty() && handler->fRequiredBits.size() == 1) {
    handler->fRequiredByte = handler->fRequiredBits.front().first;
    handler->fRequiredMask = handler->fRequiredBits.front().second;
  }
  return handler;
}

TqvBaseValidationsEngine* TqvValidationsHandler::GetFieldGroup(int32_t aFieldNumber) const noexcept
{
  // Covers -1 and numbers past the last field, so callers need no range test.
  if (aFieldNumber < 0 || static_cast<size_t>(aFieldNumber) >= fFieldGroups.size())
    return nullptr;
  return fFieldGroups[static_cast<size_t>(aFieldNumber)];
}

void TqvValidationsHandler::ValidateGroups(const uint8_t* aOldRecord, const uint8_t* aNewRecord)
{
  // The fields that are only required pass when their null bits are clear;
  // the other groups then run in order. Else every group runs in order, so
  // that the first failing rule raises as it would without this shortcut.
  if (!fRequiredBits.empty() && aNewRecord) {
    // A set bit means the field is NULL. Without a new record there are no flags to read, and the
    // groups run in full so that the required checks can raise.
    const uint8_t* flags = aNewRecord + fFieldsDescriptor->GetNullFlagsOffset();
    // Means that all of these fields have a value, not that their bits are set.
    bool allSet = true;
    for (const auto& [at, bits] : fRequiredBits) {
      if ((flags[at] & bits) != 0) {
        allSet = false;
        break;
      }
    }
    if (allSet) {
      // The skipped groups hold nothing but required checks, which the clear bits have just
      // answered.
      for (TqvBaseValidationsEngine* group : fOtherGroups)
        group->Validate(aOldRecord, aNewRecord);
      return;
    }
  }
  // Also repeats the required checks one by one, since it is the rule engine that raises the error
  // with the field's name.
  for (TGroupPtr& group : fGroups)
    group->Validate(aOldRecord, aNewRecord);
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// Lists just the classes that have a factory; the bases are left out. A new rule or group class
// must be added here for its descriptors to be found.
const TqvRegisterableEngineClass* const kValidationEngines[] = {
    &TqvFieldsValidationsEngine::ClassInfo, &TqvFieldValidationsEngine::ClassInfo,
    &TqvMinMaxValidationEngine::ClassInfo,  &TqvNoChangeValidationEngine::ClassInfo,
    &TqvNotNullValidationEngine::ClassInfo, &TqvSqlCheckValidationEngine::ClassInfo,
};

}  // namespace

// Has to run before the first handler is created, because CreateForDescriptor finds classes only
// once they are registered.
void qvsdValidationEngineInitialize()
{
  for (const TqvRegisterableEngineClass* cls : kValidationEngines)
    TqvBaseRegisterableEngine::Register(*cls);
}

void qvsdValidationEngineFinalize()
{
  // Unregisters in the reverse order of registration.
  for (auto it = std::rbegin(kValidationEngines); it != std::rend(kValidationEngines); ++it)
    TqvBaseRegisterableEngine::Unregister(**it);
}

}  // namespace quill
