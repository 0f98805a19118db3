/*
 * Exercises the sub-engine registry with two made-up families whose engine classes share their
 * family's list, and the dictionary check that runs over registered families. Registration, lookup
 * and unregistration reach a list through the class metadata, which holds the address of the
 * family's GetEngineList and CheckDictionary. The check functions append to gChecks, so a test can
 * compare the exact order of calls. Lists and the set of families outlive a single test, so each
 * test unregisters what it registered.
 */
#include "engine/storage/qvsrSubEngineBase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "platform/StringList.h"

namespace quill {
namespace qvsrSubEngineBase_test {
namespace {

// Two families with one registry each, and their engines.
class TTestRecordFamily : public TqvBaseSubEngine {
  QV_CLASS_META(TTestRecordFamily, TqvSubEngineClass)
 public:
  using TqvBaseSubEngine::TqvBaseSubEngine;
  // Hands out the address of the static pointer, not its value, so that the registry can create
  // the list on the first registration and reset the pointer when the list goes.
  static platform::TStringList** GetEngineList()
  {
    static platform::TStringList* list = nullptr;
    return &list;
  }
  static void CheckDictionary(TqvBaseTableDescriptor* aTable);
};

class TTestBlobFamily : public TqvBaseSubEngine {
  QV_CLASS_META(TTestBlobFamily, TqvSubEngineClass)
 public:
  using TqvBaseSubEngine::TqvBaseSubEngine;
  // Has a static pointer of its own, which is what keeps blob names apart from record names.
  static platform::TStringList** GetEngineList()
  {
    static platform::TStringList* list = nullptr;
    return &list;
  }
  static void CheckDictionary(TqvBaseTableDescriptor* aTable);
};

// Declares no GetEngineList, so the inherited one is used and its names land in the same list as
// those of TTestVariableRecord.
class TTestStaticRecord : public TTestRecordFamily {
  QV_CLASS_META(TTestStaticRecord, TqvSubEngineClass)
};
class TTestVariableRecord : public TTestRecordFamily {
  QV_CLASS_META(TTestVariableRecord, TqvSubEngineClass)
};
class TTestHeapBlob : public TTestBlobFamily {
  QV_CLASS_META(TTestHeapBlob, TqvSubEngineClass)
};

// The metadata must name each class's parent and both functions; for the engine classes the
// qualified names resolve to the functions of their family.
QV_IMPLEMENT_CLASS_META(TTestRecordFamily, TqvBaseSubEngine, TqvSubEngineClass, &TTestRecordFamily::GetEngineList,
                        &TTestRecordFamily::CheckDictionary)
QV_IMPLEMENT_CLASS_META(TTestBlobFamily, TqvBaseSubEngine, TqvSubEngineClass, &TTestBlobFamily::GetEngineList,
                        &TTestBlobFamily::CheckDictionary)
QV_IMPLEMENT_CLASS_META(TTestStaticRecord, TTestRecordFamily, TqvSubEngineClass, &TTestStaticRecord::GetEngineList,
                        &TTestStaticRecord::CheckDictionary)
QV_IMPLEMENT_CLASS_META(TTestVariableRecord, TTestRecordFamily, TqvSubEngineClass,
                        &TTestVariableRecord::GetEngineList, &TTestVariableRecord::CheckDictionary)
QV_IMPLEMENT_CLASS_META(TTestHeapBlob, TTestBlobFamily, TqvSubEngineClass, &TTestHeapBlob::GetEngineList,
                        &TTestHeapBlob::CheckDictionary)

// The checks made, as "family:table".
std::vector<std::string> gChecks;
// Full name of the table at which the blob family's check throws.
std::u16string gFailFor;

std::string Name(TqvBaseTableDescriptor* aTable)
{
  return platform::Utf16ToUtf8(aTable->GetFullName());
}

void TTestRecordFamily::CheckDictionary(TqvBaseTableDescriptor* aTable)
{
  gChecks.push_back("record:" + Name(aTable));
}

void TTestBlobFamily::CheckDictionary(TqvBaseTableDescriptor* aTable)
{
  // Recorded before the throw, so a failing check still shows up in gChecks.
  gChecks.push_back("blob:" + Name(aTable));
  if (aTable->GetFullName() == gFailFor)
    throw EqvBaseSubEngineException(qvErrUnknownSubEngine);
}

TEST(SubEngineRegistry, FamiliesKeepRegistriesOfTheirOwn)
{
  EXPECT_EQ(TqvBaseSubEngine::FindEngineClass(TTestStaticRecord::ClassInfo, u"Static"), nullptr);
  EXPECT_EQ(*TTestRecordFamily::GetEngineList(), nullptr);  // a lookup creates no list

  TqvBaseSubEngine::RegisterEngine(TTestStaticRecord::ClassInfo, u"Static");
  TqvBaseSubEngine::RegisterEngine(TTestVariableRecord::ClassInfo, u"Variable");
  // A second name for the same class; the unregistration below has to remove both.
  TqvBaseSubEngine::RegisterEngine(TTestStaticRecord::ClassInfo, u"ft4jGfqqqii");
  // The same name in the other family is no duplicate, because each family searches only its own
  // list.
  TqvBaseSubEngine::RegisterEngine(TTestHeapBlob::ClassInfo, u"ft4jGfqqqii");
  EXPECT_EQ(TqvBaseSubEngine::FindEngineClass(TTestRecordFamily::ClassInfo, u"VARIABLE"),
            &TTestVariableRecord::ClassInfo);
  // Asking through a sibling class works too: any class of the family leads to the shared list.
  EXPECT_EQ(TqvBaseSubEngine::FindEngineClass(TTestVariableRecord::ClassInfo, u"FT4JGFQQQII"),
            &TTestStaticRecord::ClassInfo);
  EXPECT_EQ(TqvBaseSubEngine::FindEngineClass(TTestBlobFamily::ClassInfo, u"ft4jgfqqqii"), &TTestHeapBlob::ClassInfo);
  EXPECT_EQ(TqvBaseSubEngine::FindEngineClass(TTestBlobFamily::ClassInfo, u"Static"), nullptr);

  // A name that differs only by case is a duplicate; the first stays.
  EXPECT_THROW(TqvBaseSubEngine::RegisterEngine(TTestVariableRecord::ClassInfo, u"STATIC"), platform::EStringListError);
  EXPECT_EQ(TqvBaseSubEngine::FindEngineClass(TTestRecordFamily::ClassInfo, u"static"), &TTestStaticRecord::ClassInfo);

  // Unregistering removes every name of the class; the last one frees the list.
  TqvBaseSubEngine::UnregisterEngine(TTestStaticRecord::ClassInfo);
  EXPECT_EQ(TqvBaseSubEngine::FindEngineClass(TTestRecordFamily::ClassInfo, u"ft4jGfqqqii"), nullptr);
  // Three names went in and the refused one added nothing; without the two of TTestStaticRecord
  // only "Variable" is left.
  EXPECT_EQ((*TTestRecordFamily::GetEngineList())->Count(), 1);
  TqvBaseSubEngine::UnregisterEngine(TTestVariableRecord::ClassInfo);
  EXPECT_EQ(*TTestRecordFamily::GetEngineList(), nullptr);
  // Registering after the list was freed must build a new one.
  TqvBaseSubEngine::RegisterEngine(TTestVariableRecord::ClassInfo, u"Variable");
  EXPECT_EQ(TqvBaseSubEngine::FindEngineClass(TTestRecordFamily::ClassInfo, u"Variable"),
            &TTestVariableRecord::ClassInfo);
  TqvBaseSubEngine::UnregisterEngine(TTestVariableRecord::ClassInfo);
  TqvBaseSubEngine::UnregisterEngine(TTestHeapBlob::ClassInfo);
  EXPECT_EQ(*TTestBlobFamily::GetEngineList(), nullptr);

  // The root has no registry.
  EXPECT_THROW(TqvBaseSubEngine::RegisterEngine(TqvBaseSubEngine::ClassInfo, u"x"), platform::EAssertionFailed);
}

TEST(SubEngineRegistry, CheckAllFamiliesGoesInOrderAndDepthFirst)
{
  // Table T with nested tables A and B, A with nested C; another table U.
  // The families of the start-up check them too (they are valid), but only
  // the test families record.
  TqvItemPtr<TqvDataDictionary> outer(qvNewItem<TqvDataDictionary>());
  outer->SetBaseName(u"T");
  outer->GetFieldsDescriptor()->AddField(u"V", u"", qvtInt32, 0, 0, false);
  TqvNestedTableDescriptor* a = outer->GetTablesDescriptor()->AddTable(u"A");
  outer->GetTablesDescriptor()->AddTable(u"B");
  a->GetTablesDescriptor()->AddTable(u"C");
  TqvItemPtr<TqvDataDictionary> other(qvNewItem<TqvDataDictionary>());
  other->SetBaseName(u"U");

  gChecks.clear();
  gFailFor.clear();
  // Blob is registered before record, so at each table its check comes first.
  TqvBaseSubEngine::RegisterFamily(TTestBlobFamily::ClassInfo);
  TqvBaseSubEngine::RegisterFamily(TTestRecordFamily::ClassInfo);
  // Four tables times two families give eight entries; C comes before B because A's nested tables
  // are finished before A's sibling.
  TqvBaseSubEngine::CheckAllFamilies(outer.get());
  EXPECT_EQ(gChecks, (std::vector<std::string>{"blob:T", "record:T", "blob:T:A", "record:T:A", "blob:T:A:C",
                                               "record:T:A:C", "blob:T:B", "record:T:B"}));

  // The first failure ends the check.
  gChecks.clear();
  // Both checks pass at T, then blob throws at T:A, so record never sees T:A, and C and B are not
  // reached.
  gFailFor = u"T:A";
  EXPECT_THROW(TqvBaseSubEngine::CheckAllFamilies(outer.get()), EqvBaseSubEngineException);
  EXPECT_EQ(gChecks, (std::vector<std::string>{"blob:T", "record:T", "blob:T:A"}));

  // Unregistering a family removes every occurrence of it.
  TqvBaseSubEngine::RegisterFamily(TTestBlobFamily::ClassInfo);
  // The family is registered twice by now; one call must drop both entries, leaving record:U
  // alone.
  TqvBaseSubEngine::UnregisterFamily(TTestBlobFamily::ClassInfo);
  gChecks.clear();
  TqvBaseSubEngine::CheckAllFamilies(other.get());
  EXPECT_EQ(gChecks, (std::vector<std::string>{"record:U"}));
  // Takes the last test family out, so that later checks in this process don't call it.
  TqvBaseSubEngine::UnregisterFamily(TTestRecordFamily::ClassInfo);
}

}  // namespace
}  // namespace qvsrSubEngineBase_test
}  // namespace quill
