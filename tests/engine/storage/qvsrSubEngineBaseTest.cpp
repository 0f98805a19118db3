#include "engine/storage/qvsrSubEngineBase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/StringList.h"

namespace quill {
namespace {

// Two families with one registry each, and their engines.
class TTestRecordFamily : public TqvBaseSubEngine {
  QV_CLASS_META(TTestRecordFamily, TqvSubEngineClass)
 public:
  using TqvBaseSubEngine::TqvBaseSubEngine;
  static platform::TStringList** GetEngineList()
  {
    static platform::TStringList* list = nullptr;
    return &list;
  }
  static void CheckDictionary(TqvDataDictionary* aDictionary);
};

class TTestBlobFamily : public TqvBaseSubEngine {
  QV_CLASS_META(TTestBlobFamily, TqvSubEngineClass)
 public:
  using TqvBaseSubEngine::TqvBaseSubEngine;
  static platform::TStringList** GetEngineList()
  {
    static platform::TStringList* list = nullptr;
    return &list;
  }
  static void CheckDictionary(TqvDataDictionary* aDictionary);
};

class TTestStaticRecord : public TTestRecordFamily {
  QV_CLASS_META(TTestStaticRecord, TqvSubEngineClass)
};
class TTestVariableRecord : public TTestRecordFamily {
  QV_CLASS_META(TTestVariableRecord, TqvSubEngineClass)
};
class TTestHeapBlob : public TTestBlobFamily {
  QV_CLASS_META(TTestHeapBlob, TqvSubEngineClass)
};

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

// The checks made, as "family:dictionary"; a dictionary here is an opaque
// address naming one of the test's dictionaries.
std::vector<std::string> gChecks;
TqvDataDictionary* gFailFor = nullptr;
char gDicts[5];  // 0 outer; 1, 2 nested in 0; 3 nested in 1; 4 another

TqvDataDictionary* Dict(int aIndex)
{
  return reinterpret_cast<TqvDataDictionary*>(&gDicts[aIndex]);
}

std::string Name(TqvDataDictionary* aDictionary)
{
  return std::to_string(reinterpret_cast<char*>(aDictionary) - gDicts);
}

void TTestRecordFamily::CheckDictionary(TqvDataDictionary* aDictionary)
{
  gChecks.push_back("record:" + Name(aDictionary));
}

void TTestBlobFamily::CheckDictionary(TqvDataDictionary* aDictionary)
{
  gChecks.push_back("blob:" + Name(aDictionary));
  if (aDictionary == gFailFor)
    throw EqvBaseSubEngineException(qvErrUnknownSubEngine);
}

std::vector<TqvDataDictionary*> Nested(TqvDataDictionary* aDictionary)
{
  if (aDictionary == Dict(0))
    return {Dict(1), Dict(2)};
  if (aDictionary == Dict(1))
    return {Dict(3)};
  return {};
}

TEST(SubEngineRegistry, FamiliesKeepRegistriesOfTheirOwn)
{
  EXPECT_EQ(TqvBaseSubEngine::FindEngineClass(TTestStaticRecord::ClassInfo, u"Static"), nullptr);
  EXPECT_EQ(*TTestRecordFamily::GetEngineList(), nullptr);  // a lookup creates no list

  TqvBaseSubEngine::RegisterEngine(TTestStaticRecord::ClassInfo, u"Static");
  TqvBaseSubEngine::RegisterEngine(TTestVariableRecord::ClassInfo, u"Variable");
  TqvBaseSubEngine::RegisterEngine(TTestStaticRecord::ClassInfo, u"ft4jGfqqqii");
  TqvBaseSubEngine::RegisterEngine(TTestHeapBlob::ClassInfo, u"ft4jGfqqqii");
  EXPECT_EQ(TqvBaseSubEngine::FindEngineClass(TTestRecordFamily::ClassInfo, u"VARIABLE"),
            &TTestVariableRecord::ClassInfo);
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
  EXPECT_EQ((*TTestRecordFamily::GetEngineList())->Count(), 1);
  TqvBaseSubEngine::UnregisterEngine(TTestVariableRecord::ClassInfo);
  EXPECT_EQ(*TTestRecordFamily::GetEngineList(), nullptr);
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
  gChecks.clear();
  gFailFor = nullptr;
  TqvBaseSubEngine::CheckAllFamilies(Dict(0), Nested);  // no family registered: nothing to check
  EXPECT_TRUE(gChecks.empty());

  TqvBaseSubEngine::RegisterFamily(TTestBlobFamily::ClassInfo);
  TqvBaseSubEngine::RegisterFamily(TTestRecordFamily::ClassInfo);
  TqvBaseSubEngine::CheckAllFamilies(Dict(0), Nested);
  EXPECT_EQ(gChecks, (std::vector<std::string>{"blob:0", "record:0", "blob:1", "record:1", "blob:3", "record:3",
                                               "blob:2", "record:2"}));

  // The first failure ends the check.
  gChecks.clear();
  gFailFor = Dict(1);
  EXPECT_THROW(TqvBaseSubEngine::CheckAllFamilies(Dict(0), Nested), EqvBaseSubEngineException);
  EXPECT_EQ(gChecks, (std::vector<std::string>{"blob:0", "record:0", "blob:1"}));

  // Unregistering a family removes every occurrence of it.
  TqvBaseSubEngine::RegisterFamily(TTestBlobFamily::ClassInfo);
  TqvBaseSubEngine::UnregisterFamily(TTestBlobFamily::ClassInfo);
  gChecks.clear();
  TqvBaseSubEngine::CheckAllFamilies(Dict(4), Nested);
  EXPECT_EQ(gChecks, (std::vector<std::string>{"record:4"}));
  TqvBaseSubEngine::UnregisterFamily(TTestRecordFamily::ClassInfo);
}

}  // namespace
}  // namespace quill
