/*
 * Exercises the referential integrity data that a dictionary keeps as one of its custom
 * descriptors. A fixture builds a small dictionary named Orders and attaches the descriptor; the
 * tests fill it with references, each holding a target cursor plus lists of sources and actions.
 * Errors are collected with Catch and compared by code and sometimes by message. Streaming is
 * tested on the descriptor's body alone, through WriteBody and ReadBody, with a second dictionary
 * taking what is read. Pointers to references, sources and targets point into descriptors held by
 * a dictionary, so that dictionary must outlive their use.
 */
#include "engine/foundation/schema/qvsdDataDictionaryRefInt.h"

#include <string>

#include <gtest/gtest.h>

#include "DictSamples.h"
#include "SchemaTestSupport.h"

namespace quill {
namespace qvsdDataDictionaryRefInt_test {
namespace {

using test::Catch;
using test::ReadBody;
using test::WriteBody;

// Changes the first occurrence only, so aFrom must be text whose first match is the wanted place.
// The bytes are taken by value, which leaves the caller's stream intact for the next case.
std::string Replace(std::string aBytes, const std::string& aFrom, const std::string& aTo)
{
  const size_t at = aBytes.find(aFrom);
  EXPECT_NE(at, std::string::npos) << aFrom;
  // EXPECT_NE records the failure but does not stop, and std::string::replace would throw
  // std::out_of_range for npos. The guard returns the bytes unchanged instead.
  if (at != std::string::npos)
    aBytes.replace(at, aFrom.size(), aTo);
  return aBytes;
}

// Field numbers used by the tests follow the order of the AddField calls: ID is 0, Customer is 1
// and Note is 2. A fresh dictionary is built for each test, so removing fields or making it
// read-only affects no other test.
class RefIntegrityDescriptors : public ::testing::Test {
 protected:
  void SetUp() override
  {
    dict = test::NewDictionary();
    dict->SetBaseName(u"Orders");
    TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
    fields->AddField(u"ID", u"", qvtInt32, 0, 0, true);
    fields->AddField(u"Customer", u"", qvtInt32, 0, 0, false);
    fields->AddField(u"Note", u"", qvtShortString, 10, 0, false);
    refs = EnsureRefIntegrityDescriptor(dict.get());
  }

  // The two static_casts hold only because AddReference and AddSource without arguments create a
  // table target and a field source, which DefaultsAndListOperations checks. If those defaults
  // change, this helper must name the classes.
  TqvReferenceDescriptor* AddTableReference(std::u16string_view aTable, int32_t aField)
  {
    TqvReferenceDescriptor* reference = refs->AddReference();
    static_cast<TqvTableTargetCursorDescriptor*>(reference->GetTargetCursor())->SetTableName(aTable);
    static_cast<TqvFieldSourceDescriptor*>(reference->AddSource())->SetFieldNumber(aField);
    return reference;
  }

  std::unique_ptr<TqvDataDictionary> dict;
  // Points into dict and becomes unusable when dict is destroyed or drops the custom descriptor.
  TqvRefIntegrityDescriptor* refs = nullptr;
};

// Find gives null until Ensure has added the descriptor; a second Ensure returns the same object,
// so the count of custom descriptors stays at 1.
TEST_F(RefIntegrityDescriptors, TheCustomDescriptorIsFoundAndAddedOnce)
{
  auto other = test::NewDictionary();
  EXPECT_EQ(FindRefIntegrityDescriptor(other.get()), nullptr);
  TqvRefIntegrityDescriptor* added = EnsureRefIntegrityDescriptor(other.get());
  EXPECT_EQ(EnsureRefIntegrityDescriptor(other.get()), added);
  EXPECT_EQ(FindRefIntegrityDescriptor(other.get()), added);
  EXPECT_EQ(other->GetCustomDescsDescriptor()->GetCustomDescriptorCount(), 1);
  EXPECT_EQ(added->GetName(), u"RefIntegrity");

  // Any class under the name (letter case ignored) is found; Ensure cannot
  // use one of another class.
  auto third = test::NewDictionary();
  TqvBaseCustomDescriptor* plain = third->GetCustomDescsDescriptor()->AddCustomDescriptor(u"refintegrity");
  EXPECT_EQ(FindRefIntegrityDescriptor(third.get()), plain);
  auto e = Catch([&] { EnsureRefIntegrityDescriptor(third.get()); });
  EXPECT_EQ(e.Code, qvErrNameNotUnique);
}

TEST_F(RefIntegrityDescriptors, DefaultsAndListOperations)
{
  TqvReferenceDescriptor* reference = refs->AddReference();
  EXPECT_TRUE(reference->GetTargetCursor()->Is<TqvTableTargetCursorDescriptor>());
  EXPECT_TRUE(reference->AddSource()->Is<TqvFieldSourceDescriptor>());
  // A new source has field number -1, which means that no field has been chosen yet. Validation
  // refuses it until SetFieldNumber is called.
  EXPECT_EQ(static_cast<TqvFieldSourceDescriptor*>(reference->GetSource(0))->GetFieldNumber(), -1);
  EXPECT_TRUE(reference->AddAction()->Is<TqvBlockDeleteActionDescriptor>());
  refs->AddReference(nullptr, &TqvCloneTargetCursorDescriptor::ClassInfo);
  // An index past the end is ignored on removal: with two references, removing number 5 leaves the
  // count at 2. GetReference is stricter and raises an error for a bad index.
  refs->RemoveReference(5);
  EXPECT_EQ(refs->GetReferenceCount(), 2);
  refs->RemoveReference(0);
  ASSERT_EQ(refs->GetReferenceCount(), 1);
  // Removing number 0 moves the later reference down, so the clone target that was at 1 is now
  // found at 0.
  EXPECT_TRUE(refs->GetReference(0)->GetTargetCursor()->Is<TqvCloneTargetCursorDescriptor>());
  EXPECT_EQ(Catch([&] { refs->GetReference(1); }).Code, qvErrInvalidDescNum);

  dict->MakeReadOnly();
  EXPECT_EQ(Catch([&] { refs->AddReference(); }).Code, qvErrDictReadOnly);
  EXPECT_EQ(Catch([&] { refs->RemoveReference(0); }).Code, qvErrDictReadOnly);
  EXPECT_EQ(Catch([&] { refs->GetReference(0)->AddSource(); }).Code, qvErrDictReadOnly);
  // GetSource reads, so it fails here for the missing item and not for the read-only state. This
  // also proves that the refused AddSource before it left no source behind.
  EXPECT_EQ(Catch([&] { refs->GetReference(0)->GetSource(0); }).Code, qvErrInvalidDescNum);
}

TEST_F(RefIntegrityDescriptors, ValidationOfTargetsAndSources)
{
  auto* table = static_cast<TqvTableTargetCursorDescriptor*>(refs->AddReference()->GetTargetCursor());
  auto e = Catch([&] { table->SetTableName(u"a,b"); });
  EXPECT_EQ(e.Code, qvErrInvalidTableName);
  EXPECT_EQ(e.Message, "Invalid table name. \",\" is not a valid character.");
  EXPECT_EQ(Catch([&] { table->SetTableName(u""); }).Code, qvErrNoSuchTable);
  // A reference whose target was never named is not valid.
  EXPECT_EQ(Catch([&] { dict->ValidateAndUpgrade(false); }).Code, qvErrNoSuchTable);
  // A name with a colon, a path to a nested table, is accepted, while the comma above is not. With
  // the target named, the next validation error must come from the source.
  table->SetTableName(u"Customers:Addresses");

  auto* source = static_cast<TqvFieldSourceDescriptor*>(refs->GetReference(0)->AddSource());
  e = Catch([&] { dict->ValidateAndUpgrade(false); });
  EXPECT_EQ(e.Code, qvErrInvalidDesc);
  EXPECT_EQ(e.Message, "Invalid field number: -1");
  // Three fields give the valid numbers 0 to 2, so 3 is the first one past the end and 2 the last
  // that passes.
  source->SetFieldNumber(3);
  EXPECT_EQ(Catch([&] { dict->ValidateAndUpgrade(false); }).Code, qvErrInvalidDesc);
  source->SetFieldNumber(2);
  EXPECT_EQ(source->GetFieldDescriptor()->GetName(), u"Note");
  EXPECT_NO_THROW(dict->ValidateAndUpgrade(false));

  // Relative targets: the path rule, then a path that leads to a table.
  dict->GetTablesDescriptor()->AddTable(u"Lines")->AddRecordDescriptor();
  dict->GetTablesDescriptor()->GetTable(0)->GetFieldsDescriptor()->AddField(u"X", u"", qvtInt32, 0, 0, false);
  auto* relative = static_cast<TqvRelativeTargetCursorDescriptor*>(
      refs->AddReference(nullptr, &TqvRelativeTargetCursorDescriptor::ClassInfo)->GetTargetCursor());
  // Paths start at Orders itself: "." stays there, "Lines:.." goes down and back up, and ".."
  // would leave the outermost table, so no table is found. An empty path or a trailing colon
  // breaks the path rule before any lookup. Code 0 means that nothing was raised.
  const std::pair<const char16_t*, TqvErrorCode> paths[] = {
      {u"Lines", 0},        {u".:Lines", 0},    {u".", 0},
      {u"Lines:..", 0},     {u"Nowhere", qvErrNoSuchTable}, {u"..", qvErrNoSuchTable},
      {u"Lines:", qvErrInvalidTableName},        {u"", qvErrInvalidTableName},
  };
  for (const auto& [path, code] : paths) {
    // SetPath runs outside Catch, so it must take even a malformed path without raising; the check
    // comes in CheckValid.
    relative->SetPath(path);
    EXPECT_EQ(Catch([&] { relative->CheckValid(); }).Code, code) << test::Utf8(path);
  }
  relative->SetPath(u".:Lines");
  // The relative path is resolved to a full name that begins with the dictionary's base name.
  EXPECT_EQ(relative->GetTableName(), u"Orders:Lines");
}

// A source holds a field by number, so removals must be refused or followed. Note, number 2,
// cannot go while a source uses it; removing ID shifts Note to 1 and the source's number moves
// along. The unset source must stay at -1 and not be counted down.
TEST_F(RefIntegrityDescriptors, FieldSourcesFollowTheFields)
{
  auto* source = static_cast<TqvFieldSourceDescriptor*>(AddTableReference(u"Customers", 2)->GetSource(0));
  auto* unset = static_cast<TqvFieldSourceDescriptor*>(refs->GetReference(0)->AddSource());
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();

  auto e = Catch([&] { fields->RemoveField(2); });
  EXPECT_EQ(e.Code, qvErrInUse);
  EXPECT_EQ(e.Message, "Cannot remove field Note because it is still referenced by an index");
  EXPECT_EQ(fields->GetFieldCount(), 3);

  fields->RemoveField(0);
  EXPECT_EQ(source->GetFieldNumber(), 1);
  EXPECT_EQ(source->GetFieldDescriptor()->GetName(), u"Note");
  EXPECT_EQ(unset->GetFieldNumber(), -1);
}

// Two references built in separate dictionaries are equal although their table and index names
// differ in letter case and only one has a table password.
TEST_F(RefIntegrityDescriptors, ComparisonAndDependencies)
{
  TqvReferenceDescriptor* a = AddTableReference(u"Customers", 1);
  a->SetTargetIndexName(u"ByID");
  a->AddAction(&TqvCascadeDeleteActionDescriptor::ClassInfo);

  auto other = test::NewDictionary();
  TqvRefIntegrityDescriptor* otherRefs = EnsureRefIntegrityDescriptor(other.get());
  TqvReferenceDescriptor* b = otherRefs->AddReference();
  auto* bTarget = static_cast<TqvTableTargetCursorDescriptor*>(b->GetTargetCursor());
  bTarget->SetTableName(u"CUSTOMERS");
  bTarget->SetTablePassword(u"not compared");
  b->SetTargetIndexName(u"byid");
  auto* bSource = static_cast<TqvFieldSourceDescriptor*>(b->AddSource());
  bSource->SetFieldNumber(1);
  TqvBaseActionDescriptor* bAction = b->AddAction(&TqvCascadeDeleteActionDescriptor::ClassInfo);
  EXPECT_TRUE(refs->IsEqual(otherRefs));

  // Each difference that changes what the reference does.
  bSource->SetNullOption(true);
  EXPECT_FALSE(a->IsEqual(b));
  // Each option or number is put back before the next change, so every EXPECT_FALSE rests on one
  // difference. The action added last stays, which makes the whole lists unequal too.
  bSource->SetNullOption(false);
  bAction->SetNullOption(true);
  EXPECT_FALSE(a->IsEqual(b));
  bAction->SetNullOption(false);
  bSource->SetFieldNumber(2);
  EXPECT_FALSE(a->IsEqual(b));
  bSource->SetFieldNumber(1);
  b->AddAction(&TqvBlockModifyActionDescriptor::ClassInfo);
  EXPECT_FALSE(a->IsEqual(b));
  EXPECT_FALSE(refs->IsEqual(otherRefs));

  // A reference depends on the index it names in the table it reaches.
  auto customers = test::NewDictionary();
  customers->SetBaseName(u"customers");
  TqvIndexDescriptor* byId = customers->GetIndicesDescriptor()->AddIndex(u"BYID", 0, idUnique, u"");
  TqvIndexDescriptor* other_index = customers->GetIndicesDescriptor()->AddIndex(u"ByName", 0, idUnique, u"");
  // Both names match without regard to letter case: the target Customers against the base name
  // customers, and ByID against the index BYID. The second index is in the same table but has
  // another name.
  EXPECT_TRUE(a->IsDependentOn(byId));
  EXPECT_FALSE(a->IsDependentOn(other_index));
  EXPECT_TRUE(a->GetTargetCursor()->IsDependentOn(customers.get()));
  EXPECT_FALSE(a->GetTargetCursor()->IsDependentOn(dict.get()));
  // A reference of a table to itself.
  TqvReferenceDescriptor* self = refs->AddReference(nullptr, &TqvCloneTargetCursorDescriptor::ClassInfo);
  self->SetTargetIndexName(u"Sequential Access Index");
  // A clone target has no table name of its own to set here; it reports the name of the dictionary
  // that holds it.
  EXPECT_EQ(self->GetTargetCursor()->GetTableName(), u"Orders");
  EXPECT_TRUE(self->IsDependentOn(dict->GetIndicesDescriptor()->GetIndex(0)));
  EXPECT_FALSE(self->IsDependentOn(byId));
}

// Writes the same reference at the current version, at the threshold and just below it. Reading
// must give an equal descriptor, and writing that one again must give the same bytes.
TEST_F(RefIntegrityDescriptors, BodiesAtEveryStreamVersion)
{
  TqvReferenceDescriptor* reference = AddTableReference(u"Customers", 1);
  reference->AddAction(&TqvTargetRequiredActionDescriptor::ClassInfo);
  reference->SetTargetIndexName(u"ByID");

  // 20000 is the first version with passwords and null options.
  for (int32_t version : {qvDictStreamVersion, qvDictDescriptorThreshold, qvDictDescriptorThreshold - 1}) {
    const std::string body = WriteBody(*refs, version);
    auto copy = test::NewDictionary();
    copy->GetFieldsDescriptor()->AddField(u"A", u"", qvtInt32, 0, 0, false);
    copy->GetFieldsDescriptor()->AddField(u"B", u"", qvtInt32, 0, 0, false);
    TqvRefIntegrityDescriptor* read = EnsureRefIntegrityDescriptor(copy.get());
    read->AddReference(nullptr, &TqvCloneTargetCursorDescriptor::ClassInfo);  // replaced by the stream's
    ReadBody(*read, body);
    EXPECT_TRUE(read->IsEqual(refs)) << version;
    EXPECT_EQ(WriteBody(*read, version), body) << version;
  }

  // What the older bodies cannot hold.
  auto* target = static_cast<TqvTableTargetCursorDescriptor*>(reference->GetTargetCursor());
  target->SetTablePassword(u"secret");
  EXPECT_EQ(Catch([&] { WriteBody(*refs, qvDictDescriptorThreshold - 1); }).Code, qvErrIncompatibleVersion);
  target->SetTablePassword(u"");
  // The password is cleared first, so the refusal can come only from the source's null option; the
  // action's option is tested alone in the same way.
  reference->GetSource(0)->SetNullOption(true);
  EXPECT_EQ(Catch([&] { WriteBody(*refs, qvDictDescriptorThreshold - 1); }).Code, qvErrIncompatibleVersion);
  reference->GetSource(0)->SetNullOption(false);
  reference->GetAction(0)->SetNullOption(true);
  EXPECT_EQ(Catch([&] { WriteBody(*refs, qvDictDescriptorThreshold - 1); }).Code, qvErrIncompatibleVersion);
}

TEST_F(RefIntegrityDescriptors, ReadingRefusesUnknownClassesAndVersions)
{
  TqvReferenceDescriptor* reference = AddTableReference(u"Customers", 1);
  reference->AddAction(&TqvBlockModifyActionDescriptor::ClassInfo);
  // The constraint name serves as a marker: it is text that can be searched for, and it stands
  // right before the source's own part in the bytes.
  reference->GetSource(0)->SetConstraintName(u"SRC");
  const std::string body = WriteBody(*refs);

  struct TCase {
    std::string From;
    std::string To;
    TqvErrorCode Code;
    const char* Message;
  };
  // A null Message belongs to the one case that must load, where only the letter case of the class
  // name differs.
  const TCase cases[] = {
      {"TqvBlockModifyActionDescriptor", "TqvBlockMadifyActionDescriptor", qvErrUnsupportedDescriptor,
       "ActionDescriptor class is not supported: TqvBlockMadifyActionDescriptor"},
      {"TqvFieldSourceDescriptor", "TqvFieldSaurceDescriptor", qvErrUnsupportedDescriptor,
       "SourceDescriptor class is not supported: TqvFieldSaurceDescriptor"},
      {"TqvTableTargetCursorDescriptor", "TqvTableTargetCursorDescriptoR", 0, nullptr},  // letter case ignored
      {"TqvReferenceDescriptor", "TqvReferenceDescriptoX", qvErrUnsupportedDescriptor,
       "ReferenceDescriptor class is not supported: TqvReferenceDescriptoX"},
      // The source part after the item part (constraint name "SRC"): Int(2).
      {"SRC\x02\x02", "SRC\x02\x03", qvErrIncompatibleStream, "Incompatible stream"},
      {"SRC\x02\x02", "SRC\x02\x00", qvErrIncompatibleStream, "Incompatible stream"},
  };
  for (const TCase& c : cases) {
    auto copy = test::NewDictionary();
    // The copy has field 0 only while the source in the stream names field 1. The accepted case
    // shows that reading a body does not check the number against the fields; that is left to
    // validation.
    copy->GetFieldsDescriptor()->AddField(u"A", u"", qvtInt32, 0, 0, false);
    TqvRefIntegrityDescriptor* read = EnsureRefIntegrityDescriptor(copy.get());
    auto e = Catch([&] { ReadBody(*read, Replace(body, c.From, c.To)); });
    EXPECT_EQ(e.Code, c.Code) << c.To;
    if (c.Message)
      EXPECT_EQ(e.Message, c.Message);
  }
}

}  // namespace
}  // namespace qvsdDataDictionaryRefInt_test
}  // namespace quill
