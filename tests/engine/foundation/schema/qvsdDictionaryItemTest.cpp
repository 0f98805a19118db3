/*
 * Checks what dictionary items have in common: constraint names, IDs, renumbering, custom strings,
 * cache activation, tree walks, streaming and assignment. Small tests pin single rules on fields
 * and on a probe class. The larger ones use Build to make two dictionaries of the same structure,
 * one with changed settings and one with defaults, and kPicks to find matching items in both. An
 * item is then streamed or assigned from the first dictionary to the second and compared. The two
 * transfers treat IDs differently: reading a current body takes over the stored ID, while Assign
 * keeps the target's own.
 */
#include "engine/foundation/schema/qvsdDictionaryItem.h"

#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "SchemaTestSupport.h"
#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdValidationDescriptors.h"
#include "platform/StringList.h"
#include "platform/Variants.h"

namespace quill {
namespace qvsdDictionaryItem_test {
namespace {

using test::Catch;
using test::ReadBody;
using test::WriteBody;

TEST(DictionaryItem, ConstraintNamesAreUniqueInTheTableIgnoringCase)
{
  auto dict = test::NewDictionary();
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  TqvFieldDescriptor* a = fields->AddField(u"A", u"", qvtInt32, 0, 0, false);
  TqvFieldDescriptor* b = fields->AddField(u"B", u"", qvtInt32, 0, 0, false);
  a->SetConstraintName(u"PK");
  // Setting the name an item already has must not clash with the item's own registration.
  a->SetConstraintName(u"PK");
  EXPECT_EQ(dict->FindConstraint(u"pk"), a);

  auto e = Catch([&] { b->SetConstraintName(u"pk"); });
  EXPECT_EQ(e.Code, qvErrNameNotUnique);
  EXPECT_EQ(e.Message, "Constraint name already in use: \"pk\"");
  // The refused name must leave the item as it was, here still without a name.
  EXPECT_EQ(b->GetConstraintName(), u"");
  // An index in the same table collides as well.
  e = Catch([&] { dict->GetIndicesDescriptor()->GetIndex(0)->SetConstraintName(u"Pk"); });
  EXPECT_EQ(e.Code, qvErrNameNotUnique);

  e = Catch([&] { b->SetConstraintName(u"Key "); });
  EXPECT_EQ(e.Code, qvErrInvalidName);
  EXPECT_EQ(e.Message, "Invalid name. Leading/trailing spaces are not allowed.");
  b->SetConstraintName(u"$Check");
  EXPECT_EQ(dict->FindConstraint(u"$CHECK"), b);

  // Renaming frees the old name; the empty name registers nothing.
  a->SetConstraintName(u"Primary");
  // This works only because the line before released PK, which the same call was refused earlier
  // in the test.
  b->SetConstraintName(u"pk");
  EXPECT_EQ(dict->FindConstraint(u"PK"), b);
  EXPECT_EQ(dict->FindConstraint(u"$check"), nullptr);
  b->SetConstraintName(u"");
  EXPECT_EQ(dict->FindConstraint(u"pk"), nullptr);
  // A removed item's name is free again.
  fields->RemoveField(0);
  // Removing the field must also take its name out of the lookup; otherwise the lookup would still
  // lead to the removed item, and b could not take the name.
  EXPECT_EQ(dict->FindConstraint(u"Primary"), nullptr);
  b->SetConstraintName(u"Primary");
}

TEST(DictionaryItem, NumbersFollowRenumbering)
{
  // N is the number being tracked, Old and New describe the entry that changed. An Old of -1 means
  // an insertion, a New of -1 a removal, and a Result of -1 that the tracked entry itself is gone.
  struct TCase {
    int32_t N, Old, New, Result;
  };
  const TCase cases[] = {
      {2, 1, -1, 1},   // an earlier entry removed
      {2, 2, 0, 0},    // the entry itself moved to the front
      {2, -1, 0, 3},   // inserted before
      {2, -1, 2, 3},   // inserted at its place
      {2, -1, 3, 2},   // inserted behind
      {2, 0, 3, 1},    // an earlier entry moved behind
      {2, 3, 1, 3},    // a later entry moved before
      {2, 4, 3, 2},    // a later entry moved, still behind
      {2, 3, -1, 2},   // a later entry removed
      {2, 2, -1, -1},  // the entry itself removed
  };
  for (TCase c : cases) {
    int32_t n = c.N;
    // The number is adjusted in place, so the test works on a copy. For N 2, Old 0 and New 3, the
    // removal at 0 shifts 2 down to 1, and the insertion at 3 lies behind it, so 1 stays.
    qvFollowNumberChange(n, c.Old, c.New);
    EXPECT_EQ(n, c.Result) << c.Old << " -> " << c.New;
  }
}

TEST(DictionaryItem, IdsComeFromTheDictionary)
{
  // An item without a parent has no dictionary to number it and keeps ID 0.
  TqvFileDescriptor loose(nullptr, u"");
  EXPECT_EQ(loose.GetID(), 0u);
  auto dict = test::NewDictionary();
  const int32_t before = dict->GetCurrentID();
  TqvFieldDescriptor* a = dict->GetFieldsDescriptor()->AddField(u"A", u"", qvtInt32, 0, 0, false);
  TqvFieldDescriptor* b = dict->GetFieldsDescriptor()->AddField(u"B", u"", qvtInt32, 0, 0, false);
  // The counter holds the last ID given out, so the next two items get the following two numbers
  // in order of creation.
  EXPECT_EQ(a->GetID(), static_cast<uint32_t>(before + 1));
  EXPECT_EQ(b->GetID(), static_cast<uint32_t>(before + 2));
}

TEST(DictionaryItem, ItemPartOfOlderStreams)
{
  auto dict = test::NewDictionary();
  TqvFieldDescriptor* source = dict->GetFieldsDescriptor()->AddField(u"A", u"", qvtInt32, 0, 0, false);
  source->GetCustomStrings().Add(u"Name=Alpha");
  source->SetConstraintName(u"C1");
  // The older format holds the custom strings but neither the ID nor the constraint name, so the
  // name C1 is dropped in writing without an error.
  const std::string older = WriteBody(*source, 19999);
  EXPECT_EQ(older.substr(0, 2), std::string("\x02\x01", 2));  // item version 1

  TqvFieldDescriptor* target = dict->GetFieldsDescriptor()->AddField(u"B", u"", qvtInt32, 0, 0, false);
  const uint32_t id = target->GetID();
  ReadBody(*target, older);
  // With no ID in the body, the target keeps its own. It also gets no constraint name, which would
  // clash with C1 on the source in the same dictionary.
  EXPECT_EQ(target->GetID(), id);
  EXPECT_EQ(target->GetConstraintName(), u"");
  EXPECT_EQ(target->GetCustomStrings().Text(), u"Name=Alpha\r\n");

  // Current bodies carry the ID; item versions outside 1..3 are refused.
  std::string current = WriteBody(*source);
  // The item version is the second byte of the body, so this turns it into 4, just above the
  // accepted range.
  current[1] = '\x04';
  EXPECT_EQ(Catch([&] { ReadBody(*target, current); }).Code, qvErrIncompatibleStream);
}

TEST(DictionaryItem, AssignKeepsTheTargetsId)
{
  auto dict = test::NewDictionary();
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  TqvFieldDescriptor* source = fields->AddField(u"Source", u"first", qvtNullString, 12, 0, true);
  source->GetCustomStrings().Add(u"x");
  source->AddDefaultValue(&TqvEmptyDefaultValueDescriptor::ClassInfo);
  auto other = test::NewDictionary();
  TqvFieldDescriptor* target = other->GetFieldsDescriptor()->AddField(u"Target", u"", qvtInt32, 0, 0, false);
  target->GetCustomStrings().Add(u"old");
  // The source has no validations, so Assign has to remove these and not just copy what the source
  // does have.
  target->AddValidations(nullptr);
  const uint32_t id = target->GetID();
  target->Assign(source);
  EXPECT_EQ(target->GetID(), id);
  EXPECT_TRUE(target->IsEqual(source));
  EXPECT_EQ(target->GetCustomStrings().Text(), u"x\r\n");
  EXPECT_EQ(target->GetValidations(), nullptr);

  TqvFileDescriptor file(nullptr, u"");
  // Only the class differs from a normal Assign here: a file descriptor cannot be the source of a
  // field.
  EXPECT_THROW(target->Assign(&file), platform::EConvertError);
}

// Counts cache activations and depends on what it is told.
class TProbe : public TqvDictionaryItem {
 public:
  using TqvDictionaryItem::TqvDictionaryItem;
  void ActivateCache() override
  {
    // Counting comes before the inherited call, which passes the activation on to the children.
    // Without that call, c would never be reached from the root.
    ++Activations;
    TqvDictionaryItem::ActivateCache();
  }
  // The answer ignores aItem, so the walks below can pass null and depend on the flag alone.
  bool IsDependentOn(const TqvDictionaryItem* aItem) const override { return Dependent; }
  int Activations = 0;
  bool Dependent = false;
};

TEST(DictionaryItem, TreeWalks)
{
  TProbe root(nullptr);
  TProbe a(&root), b(&root);
  TProbe c(&b);
  root.ActivateCache();
  // The second activation finds the cache active and must stop there: c still counts one
  // activation afterwards.
  root.ActivateCache();
  EXPECT_EQ(c.Activations, 1);
  EXPECT_TRUE(c.CacheActive());
  root.DeactivateCache();
  EXPECT_FALSE(c.CacheActive());

  a.Dependent = c.Dependent = true;
  std::vector<TqvDictionaryItem*> seen;
  auto visit = [](void* aData, TqvDictionaryItem* aChild) -> int32_t {
    static_cast<std::vector<TqvDictionaryItem*>*>(aData)->push_back(aChild);
    // A result other than zero does not end the walk. Two visits that return 2 still give 2 in
    // total, so the results are not added up.
    return 2;
  };
  // The recursive walk finds a and c. It must go down through b although b itself is not
  // dependent, or c would be missed.
  EXPECT_EQ(root.ForEachDependentItem(&seen, nullptr, true, visit), 2);
  EXPECT_EQ(seen.size(), 2u);
  seen.clear();
  root.ForEachDependentItem(&seen, nullptr, false, visit);
  // Without recursion only the direct children of the root are looked at, so c, a child of b, is
  // left out.
  EXPECT_EQ(seen, std::vector<TqvDictionaryItem*>{&a});

  // Both b and the root are of the wanted type; the search goes upwards and the nearest match
  // wins.
  EXPECT_EQ(c.GetParent<TProbe>(), &b);
  auto e = Catch([&] { c.GetParent<TqvFieldsDescriptor>(); });
  EXPECT_EQ(e.Code, qvErrObjNotFound);
  EXPECT_EQ(e.Message, "No Parent of type TqvFieldsDescriptor could be found");
  EXPECT_EQ(e.ClassName, "EqvDictionaryItemException");
  EXPECT_EQ(Catch([&] { c.GetRelated<TqvFieldsDescriptor>(); }).Message,
            "No related Descriptor of type TqvFieldsDescriptor could be found");
}

// A dictionary with one descriptor of every kind. With aFull every setting
// differs from its default; without, the same structure keeps the
// defaults.
void Build(TqvDataDictionary& aDict, bool aFull)
{
  TqvFieldsDescriptor* fields = aDict.GetFieldsDescriptor();
  // Name, description, type, units, decimals and required travel in the
  // fields descriptor's body, not in the field's own: they agree.
  TqvFieldDescriptor* id = fields->AddField(u"Id", u"the key", qvtInt32, 0, 0, true);
  TqvFieldDescriptor* name = fields->AddField(u"Name", u"", qvtNullString, 20, 0, false);
  fields->AddField(u"Memo", u"", qvtBlobMemo, 0, 0, false);
  // The cast relies on a null class giving a constant default value.
  auto* constant = static_cast<TqvConstDefaultValueDescriptor*>(id->AddDefaultValue(nullptr));
  name->AddValidations(nullptr);
  name->AddLocaleDescriptor(nullptr);
  fields->AddValidations(nullptr);
  aDict.AddLocaleDescriptor(nullptr);
  aDict.GetFilesDescriptor()->AddFile(u"idx", 0, u"");
  // A new dictionary already has an index at 0, so ByName becomes index 1 and ById index 2. Later
  // lookups here and in kPicks depend on this order.
  TqvMainIndicesDescriptor* indices = aDict.GetIndicesDescriptor();
  auto* comp = static_cast<TqvCompKeyDescriptor*>(indices->AddIndex(u"ByName", 1, idUnique, u"")->GetKeyDescriptor());
  // The key fields are numbered 0, 1 and 2 in the order they are added. The last two both refer to
  // the Name field, once as a text key field and once as an extended one.
  TqvKeyFieldDescriptor* plain = comp->AddKeyField(0);
  auto* text = static_cast<TqvTextKeyFieldDescriptor*>(comp->AddKeyField(1, &TqvTextKeyFieldDescriptor::ClassInfo));
  auto* ext =
      static_cast<TqvExtTextKeyFieldDescriptor*>(comp->AddKeyField(1, &TqvExtTextKeyFieldDescriptor::ClassInfo));
  auto* strict = static_cast<TqvCompKeyDescriptor*>(
      indices->AddIndex(u"ById", 0, idUnique, u"", &TqvNoNullCompKeyDescriptor::ClassInfo)->GetKeyDescriptor());
  strict->AddKeyField(0);
  ext->AddLocaleDescriptor(nullptr);
  // The structure is complete at this point. Anything that adds or removes an item must stay above
  // this line, otherwise the full and the default dictionary would no longer match item by item.
  if (!aFull)
    return;
  constant->SetAsVariant(platform::Variant(4711));
  constant->SetApplyOnModify(true);
  constant->SetOverwriteNonNull(true);
  constant->SetApplyAt(qvApplyAtClient);
  id->SetFlag(true);
  id->GetCustomStrings().Add(u"Caption=Number");
  id->SetConstraintName(u"PK_Id");
  name->GetOwnLocaleDescriptor()->SetLocale(1031);
  name->GetOwnLocaleDescriptor()->SetCompareFlags(0x1002);
  name->GetOwnLocaleDescriptor()->SetStorageCodePageOverride(1250);
  aDict.GetOwnLocaleDescriptor()->SetLocale(1049);
  // File 0 exists from the start, so the file added above is number 1.
  TqvFileDescriptor* file = aDict.GetFilesDescriptor()->GetFile(1);
  file->SetBlockSize(32768);
  file->SetInitialSize(9);
  file->SetGrowSize(3);
  file->SetDescription(u"Indices");
  TqvIndexDescriptor* byName = indices->GetIndex(1);
  byName->SetIndexEngine(u"Other");
  byName->SetDescription(u"by name");
  byName->SetDuplicates(idAllowDuplicates);
  plain->SetAscending(false);
  plain->SetDescription(u"id part");
  plain->SetKeyFieldEngine(u"Engine");
  plain->SetNullBehaviour(nbFilterNonNull);
  text->SetIgnoreCase(true);
  text->SetOverrideLengthChars(5);
  text->SetOverrideLengthBytes(9);
  ext->GetOwnLocaleDescriptor()->SetLocale(1036);
  ext->GetOwnLocaleDescriptor()->SetCompareFlags(0x20000);
  indices->GetIndex(2)->SetDuplicates(idUniqueIgnoreNulls);
}

// Uses up item IDs, so that the items built next get other IDs than those
// of an equal dictionary.
void ShiftIds(TqvDataDictionary& aDict)
{
  aDict.GetFieldsDescriptor()->AddField(u"Dummy", u"", qvtInt32, 0, 0, false);
  // Clearing removes the field but does not take back the ID it used, which is what makes the
  // shift last.
  aDict.Clear();
}

// Pairs a name for failure messages with a function that finds the item afresh. A function is used
// rather than a pointer because sub-descriptors can be replaced between two lookups.
struct TPick {
  const char* Name;
  std::function<TqvDictionaryItem*(TqvDataDictionary&)> Item;
};

TqvCompKeyDescriptor* KeyOf(TqvDataDictionary& d, int32_t aIndex)
{
  // The cast holds for indices 1 and 2, which Build gives composite keys. Index 0 has a key of
  // another class and is reached without this helper.
  return static_cast<TqvCompKeyDescriptor*>(d.GetIndicesDescriptor()->GetIndex(aIndex)->GetKeyDescriptor());
}

// Leaves first: reading a body replaces the sub-descriptors it holds.
const TPick kPicks[] = {
    {"const default", [](TqvDataDictionary& d) -> TqvDictionaryItem* {
       return d.GetFieldsDescriptor()->GetField(0)->GetDefaultValue();
     }},
    {"field locale", [](TqvDataDictionary& d) -> TqvDictionaryItem* {
       return d.GetFieldsDescriptor()->GetField(1)->GetOwnLocaleDescriptor();
     }},
    {"field validations", [](TqvDataDictionary& d) -> TqvDictionaryItem* {
       return d.GetFieldsDescriptor()->GetField(1)->GetValidations();
     }},
    {"record validations",
     [](TqvDataDictionary& d) -> TqvDictionaryItem* { return d.GetFieldsDescriptor()->GetValidations(); }},
    {"table locale", [](TqvDataDictionary& d) -> TqvDictionaryItem* { return d.GetOwnLocaleDescriptor(); }},
    {"key field", [](TqvDataDictionary& d) -> TqvDictionaryItem* { return KeyOf(d, 1)->GetKeyField(0); }},
    {"text key field", [](TqvDataDictionary& d) -> TqvDictionaryItem* { return KeyOf(d, 1)->GetKeyField(1); }},
    {"ext text key field", [](TqvDataDictionary& d) -> TqvDictionaryItem* { return KeyOf(d, 1)->GetKeyField(2); }},
    {"composite key", [](TqvDataDictionary& d) -> TqvDictionaryItem* { return KeyOf(d, 1); }},
    {"no-null key", [](TqvDataDictionary& d) -> TqvDictionaryItem* { return KeyOf(d, 2); }},
    {"reference key", [](TqvDataDictionary& d) -> TqvDictionaryItem* {
       return d.GetIndicesDescriptor()->GetIndex(0)->GetKeyDescriptor();
     }},
    {"file", [](TqvDataDictionary& d) -> TqvDictionaryItem* { return d.GetFilesDescriptor()->GetFile(1); }},
    {"field", [](TqvDataDictionary& d) -> TqvDictionaryItem* { return d.GetFieldsDescriptor()->GetField(0); }},
    {"text field", [](TqvDataDictionary& d) -> TqvDictionaryItem* { return d.GetFieldsDescriptor()->GetField(1); }},
    {"index", [](TqvDataDictionary& d) -> TqvDictionaryItem* { return d.GetIndicesDescriptor()->GetIndex(1); }},
    {"files", [](TqvDataDictionary& d) -> TqvDictionaryItem* { return d.GetFilesDescriptor(); }},
};

TEST(DictionaryItem, EveryBodyRoundTripsByteExactly)
{
  auto source = test::NewDictionary();
  Build(*source, true);
  auto target = test::NewDictionary();
  ShiftIds(*target);
  Build(*target, false);
  // Both dictionaries persist across the rounds, so when a container's turn comes, the parts
  // picked before it already match the source.
  for (const TPick& pick : kPicks) {
    SCOPED_TRACE(pick.Name);
    TqvDictionaryItem* from = pick.Item(*source);
    TqvDictionaryItem* to = pick.Item(*target);
    ASSERT_NE(from, nullptr);
    ASSERT_NE(to, nullptr);
    const std::string body = WriteBody(*from);
    // Guards against a test that proves nothing because the bodies were equal from the start. Some
    // items, such as the validations, get no changed setting in Build, so their bodies differ by
    // the ID alone; this is why the target's IDs were shifted.
    EXPECT_NE(WriteBody(*to), body);
    ReadBody(*to, body);
    // The item is looked up again, so that the checks apply to what the dictionary holds after
    // reading.
    to = pick.Item(*target);
    EXPECT_EQ(WriteBody(*to), body);
    EXPECT_TRUE(to->IsEqual(from));
    EXPECT_EQ(to->GetID(), from->GetID());
  }
}

TEST(DictionaryItem, FieldsDescriptorRoundTripsByteExactly)
{
  auto source = test::NewDictionary();
  Build(*source, true);
  source->GetIndicesDescriptor()->Clear(false);
  const std::string body = WriteBody(*source->GetFieldsDescriptor());
  auto target = test::NewDictionary();
  // The target has no fields of its own, so the fields with their default values, locales and
  // validations must come out of the body.
  ReadBody(*target->GetFieldsDescriptor(), body);
  EXPECT_TRUE(target->GetFieldsDescriptor()->IsEqual(source->GetFieldsDescriptor()));
  EXPECT_EQ(WriteBody(*target->GetFieldsDescriptor()), body);
  platform::Variant value;
  static_cast<TqvConstDefaultValueDescriptor*>(target->GetFieldsDescriptor()->GetField(0)->GetDefaultValue())
      ->GetAsVariant(value);
  // Field 0 is Id, whose constant was set to 4711 in Build, so a value nested two levels down has
  // survived.
  EXPECT_EQ(value.AsInteger(), 4711);
}

TEST(DictionaryItem, AssignOfEveryKindKeepsIds)
{
  auto source = test::NewDictionary();
  Build(*source, true);
  // Build sets a constraint name only in the full dictionary. Without it, neither Id field has one
  // when the two are compared.
  source->GetFieldsDescriptor()->GetField(0)->SetConstraintName(u"");
  auto target = test::NewDictionary();
  ShiftIds(*target);
  Build(*target, false);
  for (const TPick& pick : kPicks) {
    SCOPED_TRACE(pick.Name);
    TqvDictionaryItem* to = pick.Item(*target);
    const uint32_t id = to->GetID();
    to->Assign(pick.Item(*source));
    to = pick.Item(*target);
    EXPECT_EQ(to->GetID(), id);
    // The items compare equal although their IDs come from differently shifted counters, so
    // IsEqual does not take the ID into account.
    EXPECT_TRUE(to->IsEqual(pick.Item(*source)));
  }
}

}  // namespace
}  // namespace qvsdDictionaryItem_test
}  // namespace quill
