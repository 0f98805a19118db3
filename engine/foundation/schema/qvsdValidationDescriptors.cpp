/*
 * Keeps named validation rules in owned lists, checks them and moves them to and from the
 * dictionary stream. A list makes its rules through the Create pointer of a class record, which
 * checks the name before an item exists; AddValidation and ReadFromStream both take this path.
 * Each level of a rule streams its base part first and then its own part behind a leading 1, so
 * reading has to follow the same order. Changes pass CheckNotReadOnly, and CheckValid repeats the
 * name checks over the finished list.
 */
#include "engine/foundation/schema/qvsdValidationDescriptors.h"

#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/qvllUtils.h"
#include "platform/Filer.h"

namespace quill {

using platform::TReader;
using platform::TWriter;

// The last two arguments fill the fields that the class record adds, in their declared order. Both
// base rule classes give nullptr for Create, so only concrete rules can be made from a class
// record.
QV_IMPLEMENT_ITEM_CLASS(TqvBaseFieldValidationDescriptor, TqvDictionaryItem, TqvFieldValidationDescriptorClass,
                        EqvBaseFieldValidationDescriptorException, nullptr,
                        &TqvBaseFieldValidationDescriptor::UnsupportedFieldTypes)
QV_IMPLEMENT_ITEM_CLASS(TqvBaseFieldsValidationDescriptor, TqvBaseFieldValidationDescriptor,
                        TqvFieldValidationDescriptorClass, EqvBaseFieldsValidationDescriptorException, nullptr,
                        &TqvBaseFieldsValidationDescriptor::UnsupportedFieldTypes)
QV_IMPLEMENT_ITEM_CLASS(TqvSqlCheckValidationDescriptor, TqvBaseFieldsValidationDescriptor,
                        TqvFieldValidationDescriptorClass, EqvSqlCheckValidationDescriptorException,
                        &qvFieldValidationDescriptorFactory<TqvSqlCheckValidationDescriptor>,
                        &TqvSqlCheckValidationDescriptor::UnsupportedFieldTypes)
QV_IMPLEMENT_ITEM_CLASS(TqvFieldValidationsDescriptor, TqvDictionaryItem, TqvFieldValidationsDescriptorClass,
                        EqvFieldValidationsDescriptorException, &TqvFieldValidationsDescriptor::ValidationClass,
                        &qvFieldValidationsDescriptorFactory<TqvFieldValidationsDescriptor>)
QV_IMPLEMENT_ITEM_CLASS(TqvFieldsValidationsDescriptor, TqvFieldValidationsDescriptor,
                        TqvFieldValidationsDescriptorClass, EqvFieldsValidationsDescriptorException,
                        &TqvFieldsValidationsDescriptor::ValidationClass,
                        &qvFieldValidationsDescriptorFactory<TqvFieldsValidationsDescriptor>)

namespace {

// One registry serves the rules and one the lists. Record-level rules share the first with field
// rules, so finding a class there does not yet prove that it suits a given list.
platform::TStringList* gValidationRuleRegistry = nullptr;
platform::TStringList* gValidationListRegistry = nullptr;

}  // namespace

// Works from the class record because no item exists yet whose RaiseItemError could be called. A
// non-zero result of qvCheckIdentifier means that the name is refused.
void qvCheckValidationName(const TqvDictionaryItemClass& aClass, std::u16string_view aName)
{
  if (qvCheckIdentifier(aName, qvErrInvalidName, false, true) != 0)
    qvRaiseItemException(aClass, qvErrInvalidName);
}

// ---------------------------------------------------------------------------
// TqvBaseFieldValidationDescriptor

TqvBaseFieldValidationDescriptor::TqvBaseFieldValidationDescriptor(TOwner* aOwner, std::u16string_view aName)
    : TqvDictionaryItem(aOwner), fName(aName)
{
}

platform::TStringList** TqvBaseFieldValidationDescriptor::GetRegistry()
{
  return &gValidationRuleRegistry;
}

void TqvBaseFieldValidationDescriptor::SetApplyAt(TqvApplyAtSet aApplyAt)
{
  CheckNotReadOnly();
  // Bits other than the two sides are dropped, so they cannot make two rules unequal in IsEqual.
  fApplyAt = aApplyAt & (qvApplyAtServer | qvApplyAtClient);
}

void TqvBaseFieldValidationDescriptor::CheckValid()
{
  TqvDictionaryItem::CheckValid();
  if (qvCheckIdentifier(fName, qvErrInvalidName, false, true) != 0)
    RaiseItemError(qvErrInvalidName);
}

bool TqvBaseFieldValidationDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  // The cast is reached only after the base comparison has succeeded. GetApplyAt is virtual, so
  // the sides a rule class reports are compared, not the raw field.
  return TqvDictionaryItem::IsEqual(aOther) &&
         GetApplyAt() == static_cast<const TqvBaseFieldValidationDescriptor*>(aOther)->GetApplyAt();
}

void TqvBaseFieldValidationDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvDictionaryItem::WriteToStream(aWriter, aVersion);
  if (aVersion < qvDictDescriptorThreshold)
    RaiseItemError(qvErrIncompatibleVersion);
  aWriter.WriteInteger(1);
  // The sides are stored as two Booleans, server first, so the stream does not depend on the bit
  // values of the set.
  aWriter.WriteBoolean((fApplyAt & qvApplyAtServer) != 0);
  aWriter.WriteBoolean((fApplyAt & qvApplyAtClient) != 0);
}

void TqvBaseFieldValidationDescriptor::ReadFromStream(TReader& aReader)
{
  TqvDictionaryItem::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  TqvApplyAtSet applyAt = 0;
  if (aReader.ReadBoolean())
    applyAt |= qvApplyAtServer;
  if (aReader.ReadBoolean())
    applyAt |= qvApplyAtClient;
  // This virtual call lets a derived rule restrict what was read: a SQL check whose stream holds
  // true for both sides ends up with the server only. It also refuses a read-only item.
  SetApplyAt(applyAt);
}

// ---------------------------------------------------------------------------
// TqvSqlCheckValidationDescriptor

void TqvSqlCheckValidationDescriptor::SetApplyAt(TqvApplyAtSet aApplyAt)
{
  // Server and client together become server alone; client alone becomes the empty set, not the
  // server.
  TqvBaseFieldValidationDescriptor::SetApplyAt(static_cast<TqvApplyAtSet>(aApplyAt & ~qvApplyAtClient));
}

void TqvSqlCheckValidationDescriptor::SetConstraint(std::u16string_view aText)
{
  CheckNotReadOnly();
  fConstraint.assign(aText);
}

void TqvSqlCheckValidationDescriptor::SetErrorMessage(std::u16string_view aText)
{
  CheckNotReadOnly();
  fErrorMessage.assign(aText);
}

bool TqvSqlCheckValidationDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  return TqvBaseFieldsValidationDescriptor::IsEqual(aOther) &&
         fConstraint == static_cast<const TqvSqlCheckValidationDescriptor*>(aOther)->fConstraint;
}

void TqvSqlCheckValidationDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvBaseFieldsValidationDescriptor::WriteToStream(aWriter, aVersion);
  aWriter.WriteInteger(1);
  // The two texts use different encodings, so ReadFromStream must pair each with its matching read
  // call, condition first.
  qvWriteUnicodeString(&aWriter, fConstraint);
  aWriter.WriteString(fErrorMessage);
}

void TqvSqlCheckValidationDescriptor::ReadFromStream(TReader& aReader)
{
  TqvBaseFieldsValidationDescriptor::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  // The fields are set directly because the base part has already passed the read-only check in
  // SetApplyAt.
  fConstraint = qvReadUnicodeString(&aReader);
  fErrorMessage = aReader.ReadString();
}

// ---------------------------------------------------------------------------
// TqvFieldValidationsDescriptor

TqvFieldValidationsDescriptor::TqvFieldValidationsDescriptor(TOwner* aOwner) : TqvDictionaryItem(aOwner) {}

TqvFieldValidationsDescriptor::~TqvFieldValidationsDescriptor()
{
  // Not ClearValidations, whose read-only check could raise inside a destructor.
  FreeValidations();
}

platform::TStringList** TqvFieldValidationsDescriptor::GetRegistry()
{
  return &gValidationListRegistry;
}

const TqvFieldValidationDescriptorClass* TqvFieldValidationsDescriptor::ValidationClass()
{
  // Static, so a call by name would not see a derived list's own version. The list methods call it
  // through ClassType(), which gives the record of the actual class.
  return &TqvBaseFieldValidationDescriptor::ClassInfo;
}

const TqvFieldValidationDescriptorClass* TqvFieldsValidationsDescriptor::ValidationClass()
{
  return &TqvBaseFieldsValidationDescriptor::ClassInfo;
}

void TqvFieldValidationsDescriptor::FreeValidations() noexcept
{
  // Frees the rules from last to first; each leaves the vector as it is destroyed.
  while (!fValidations.empty())
    fValidations.pop_back();
}

TqvBaseFieldValidationDescriptor* TqvFieldValidationsDescriptor::GetValidation(int32_t aIndex) const
{
  if (aIndex < 0 || aIndex >= GetValidationCount())
    RaiseItemError(qvErrInvalidDescNum, u"Index out of bounds: %d", {aIndex});
  return fValidations[static_cast<size_t>(aIndex)].get();
}

TqvBaseFieldValidationDescriptor* TqvFieldValidationsDescriptor::AddValidation(
    std::u16string_view aName, const TqvFieldValidationDescriptorClass* aClass)
{
  CheckNotReadOnly();
  if (qvCheckIdentifier(aName, qvErrInvalidName, false, true) != 0)
    RaiseItemError(qvErrInvalidName);
  if (IndexOfValidation(aName) >= 0)
    RaiseItemError(qvErrNameNotUnique, u"Duplicated validation descriptor name: %s", {aName});
  // The actual list class decides: a TqvFieldsValidationsDescriptor demands
  // TqvBaseFieldsValidationDescriptor here, so it refuses a TqvMinMaxValidationDescriptor, while a
  // field's list accepts it.
  const TqvFieldValidationDescriptorClass* required =
      static_cast<const TqvFieldValidationsDescriptorClass&>(ClassType()).ValidationClass();
  const TqvFieldValidationDescriptorClass* cls = aClass ? aClass : required;
  if (!cls->InheritsFrom(*required))
    RaiseItemError(qvErrInvalidParam, u"%s.AddValidation: aClass must be of type %s but is of type %s",
                   {ClassType().Name, required->Name, cls->Name});
  // The default class of either list has no Create, so callers have to pass a concrete class.
  if (!cls->Create)
    platform::AssertionFailure();
  TqvItemPtr<TqvBaseFieldValidationDescriptor> rule(cls->Create(this, aName));
  fValidations.push_back(std::move(rule));
  return fValidations.back().get();
}

void TqvFieldValidationsDescriptor::ClearValidations()
{
  CheckNotReadOnly();
  FreeValidations();
}

int32_t TqvFieldValidationsDescriptor::IndexOfValidation(std::u16string_view aName) const
{
  // Returns the first match ignoring case, or -1 when there is none.
  for (size_t i = 0; i < fValidations.size(); ++i)
    if (platform::SameText(fValidations[i]->GetName(), aName))
      return static_cast<int32_t>(i);
  return -1;
}

void TqvFieldValidationsDescriptor::RemoveValidation(int32_t aIndex)
{
  CheckNotReadOnly();
  // An index out of range is ignored here, whereas GetValidation raises.
  if (aIndex < 0 || aIndex >= GetValidationCount())
    return;
  // Holding the rule in a local delays its destruction until the list has closed the gap. Removing
  // index 1 of three moves the rule at 2 down to 1 first.
  TqvItemPtr<TqvBaseFieldValidationDescriptor> removed = std::move(fValidations[static_cast<size_t>(aIndex)]);
  fValidations.erase(fValidations.begin() + aIndex);
}

void TqvFieldValidationsDescriptor::CheckValid()
{
  TqvDictionaryItem::CheckValid();
  for (size_t i = 0; i < fValidations.size(); ++i) {
    // Comparing only with earlier rules tests each pair once: four rules need at most 6
    // comparisons. Reading does not compare names, so duplicates from a stream are found here.
    for (size_t j = 0; j < i; ++j)
      if (platform::SameText(fValidations[j]->GetName(), fValidations[i]->GetName()))
        RaiseItemError(qvErrNameNotUnique, u"Duplicated validation descriptor name: %s",
                       {fValidations[i]->GetName()});
    fValidations[i]->CheckValid();
  }
}

bool TqvFieldValidationsDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  if (!TqvDictionaryItem::IsEqual(aOther))
    return false;
  auto* other = static_cast<const TqvFieldValidationsDescriptor*>(aOther);
  // Equal counts make the shared index below valid. Rules are compared by position, so the same
  // rules in another order are unequal, while differing names alone are not noticed.
  if (other->fValidations.size() != fValidations.size())
    return false;
  for (size_t i = 0; i < fValidations.size(); ++i)
    if (!fValidations[i]->IsEqual(other->fValidations[i].get()))
      return false;
  return true;
}

void TqvFieldValidationsDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvDictionaryItem::WriteToStream(aWriter, aVersion);
  if (aVersion < qvDictDescriptorThreshold)
    RaiseItemError(qvErrIncompatibleVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteInteger(GetValidationCount());
  for (auto& rule : fValidations) {
    // Class and name come before the body because the reader needs both to create the rule that
    // then reads its own body.
    aWriter.WriteAsciiString(rule->ClassType().Name);
    aWriter.WriteString(rule->GetName());
    rule->WriteToStream(aWriter, aVersion);
  }
}

void TqvFieldValidationsDescriptor::ReadFromStream(TReader& aReader)
{
  TqvDictionaryItem::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  // Reading replaces the present rules instead of adding to them.
  ClearValidations();
  const int32_t count = ReadCount(aReader);
  const TqvFieldValidationDescriptorClass* required =
      static_cast<const TqvFieldValidationsDescriptorClass&>(ClassType()).ValidationClass();
  for (int32_t i = 0; i < count; ++i) {
    const auto& cls = FindClassOrRaise(TqvBaseFieldValidationDescriptor::ClassInfo, aReader.ReadString(),
                                       u"ValidationDescriptor");
    // A rule the list cannot hold is a damaged stream.
    if (!cls.InheritsFrom(*required) || !cls.Create)
      RaiseItemError(qvErrIncompatibleStream);
    const std::u16string name = aReader.ReadString();
    // Create checks the name again, so an invalid one in the stream raises before a rule is made.
    TqvItemPtr<TqvBaseFieldValidationDescriptor> rule(cls.Create(this, name));
    fValidations.push_back(std::move(rule));
    fValidations.back()->ReadFromStream(aReader);
  }
}

}  // namespace quill
