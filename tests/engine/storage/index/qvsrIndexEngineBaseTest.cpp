// The key engine base: key buffers, the registry of key engines, the
// reference key engine and the key text; the bookmark handler.
#include "engine/storage/index/qvsrIndexEngineBase.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFilterEngineCallback.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "platform/Variants.h"
#include "tests/engine/foundation/schema/SchemaTestSupport.h"

namespace quill {

// A key descriptor whose engine nobody registered.
class TqvOddKeyDescriptor : public TqvRefKeyDescriptor {
  QV_CLASS_META(TqvOddKeyDescriptor, TqvKeyDescriptorClass)
 public:
  using TqvRefKeyDescriptor::TqvRefKeyDescriptor;
};
QV_IMPLEMENT_ITEM_CLASS(TqvOddKeyDescriptor, TqvRefKeyDescriptor, TqvKeyDescriptorClass,
                        EqvRefKeyDescriptorException, &qvKeyDescriptorFactory<TqvOddKeyDescriptor>)

namespace {

using platform::Variant;
using test::Catch;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Key buffers

TEST(KeyPool, HandsOutBuffersAndRefusesStrangers)
{
  TqvKeyPool pool(5);
  EXPECT_EQ(TqvKeyPool::ForSize(5), TqvKeyPool::ForSize(5));
  EXPECT_NE(TqvKeyPool::ForSize(5), TqvKeyPool::ForSize(6));
  std::set<uint8_t*> blocks;
  for (int i = 0; i < 1000; ++i) {  // several slabs
    uint8_t* block = pool.Alloc();
    std::memset(block, i, 5);
    EXPECT_TRUE(blocks.insert(block).second);
  }
  EXPECT_EQ(pool.InUseCount(), 1000);
  uint8_t* some = *blocks.begin();
  uint8_t outside[8] = {};
  EXPECT_THROW(pool.Release(outside), platform::EInvalidPointer);
  EXPECT_THROW(pool.Release(some + 1), platform::EInvalidPointer);
  EXPECT_THROW(TqvKeyPool::ForSize(5)->Release(some), platform::EInvalidPointer);  // another pool's
  pool.Release(some);
  EXPECT_THROW(pool.Release(some), platform::EInvalidPointer);  // twice
  blocks.erase(some);
  for (uint8_t* block : blocks)
    pool.Release(block);
  EXPECT_EQ(pool.InUseCount(), 0);
}

TEST(KeyPool, ServesSeveralThreads)
{
  TqvKeyPool pool(12);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::vector<uint8_t*> mine;
      for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 20; ++i) {
          mine.push_back(pool.Alloc());
          std::memset(mine.back(), t, 12);
        }
        for (uint8_t* block : mine)
          if (block[0] != t || block[11] != t)
            ++wrong;
        for (uint8_t* block : mine)
          pool.Release(block);
        mine.clear();
      }
    });
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(pool.InUseCount(), 0);
}

// ---------------------------------------------------------------------------
// The reference key engine through the base

class RefKey : public ::testing::Test {
 protected:
  void SetUp() override
  {
    fDictionary->GetFieldsDescriptor()->AddField(u"Num", u"", qvtInt32, 0, 0, false);
    fIndex = fDictionary->GetIndicesDescriptor()->AddIndex(u"Seq", 0, idUnique, u"",
                                                           &TqvRefKeyDescriptor::ClassInfo);
  }

  TqvBaseKeyEngine& Engine()
  {
    if (!fEngine)
      fEngine = TqvBaseKeyEngine::CreateForDescriptor(fIndex->GetKeyDescriptor());
    return *fEngine;
  }

  Bytes Key(TqvRefNr aRefNr)
  {
    Bytes key(8, 0xCC);
    EXPECT_EQ(Engine().BuildKey(nullptr, key.data(), aRefNr, false), qvErrNone);
    return key;
  }

  std::unique_ptr<TqvDataDictionary> fDictionary = test::NewDictionary();
  TqvIndexDescriptor* fIndex = nullptr;
  TqvKeyEnginePtr fEngine;
};

TEST_F(RefKey, KeyIsTheRefNrLowHalfFirst)
{
  EXPECT_EQ(&Engine().ClassType(), &TqvRefKeyEngine::ClassInfo);
  EXPECT_EQ(Engine().GetKeyLength(), 8);
  EXPECT_EQ(Key(qvMakeRefNr(0x01020304, 0x05060708)), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  uint8_t* key = Engine().AllocKey();
  EXPECT_EQ(Bytes(key, key + 8), Bytes(8, 0));
  Engine().FreeKey(key);
  EXPECT_EQ(key, nullptr);
  Engine().FreeKey(key);  // nothing
}

TEST_F(RefKey, ComparesAsSigned64BitNumbers)
{
  const TqvRefNr ordered[] = {INT64_MIN, qvMakeRefNr(0xFFFFFFFF, 0), -1, 0, qvMakeRefNr(0, 1),
                              qvMakeRefNr(0, 0xFFFFFFFF), qvMakeRefNr(1, 0), INT64_MAX};
  for (size_t i = 0; i < std::size(ordered); ++i)
    for (size_t j = 0; j < std::size(ordered); ++j) {
      const int32_t expected = i < j ? -1 : (i > j ? 1 : 0);
      const Bytes a = Key(ordered[i]);
      const Bytes b = Key(ordered[j]);
      EXPECT_EQ(Engine().CompareKeys(a.data(), b.data(), 1, 3), expected) << i << " " << j;
      EXPECT_EQ(Engine().CompareKeysFull(a.data(), b.data()), expected);
      EXPECT_EQ(Engine().CompareRecords(nullptr, nullptr, ordered[i], ordered[j], 0, 0), expected);
      EXPECT_EQ(Engine().CompareRecordsRef(nullptr, nullptr, ordered[i], ordered[j]), expected);
    }
  EXPECT_EQ(Engine().CompareRecordsSimple(nullptr, nullptr), 0);
}

TEST_F(RefKey, OneKeyFieldNamedRefNr)
{
  const Bytes key = Key(4711);
  EXPECT_EQ(Engine().GetKeyFieldCount(), 1);
  EXPECT_EQ(Engine().KeyFieldIndexByName(u"refnr"), 0);
  EXPECT_EQ(Engine().KeyFieldIndexByName(u"Num"), -1);
  EXPECT_EQ(Engine().GetKeyDataOffset(), 0);
  IqvFieldInfo* info = Engine().GetKeyFieldIntf(0);
  EXPECT_EQ(info->GetFieldType(), qvtInt64);
  EXPECT_EQ(info->GetUnits(), 0);
  EXPECT_EQ(info->GetStorageCodePage(), 0);
  EXPECT_EQ(Catch([&] { Engine().GetKeyFieldIntf(1); }).Code, qvErrInvalidDescNum);

  uint16_t type = 0, units = 9, codePage = 9;
  bool isNull = true;
  const uint8_t* data = nullptr;
  ASSERT_TRUE(Engine().GetKeyFieldInfo(5, u"REFNR", key.data(), type, units, isNull, data, codePage));
  EXPECT_EQ(type, qvtInt64);
  EXPECT_EQ(units, 0);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(data, key.data());
  EXPECT_FALSE(Engine().GetKeyFieldInfo(1, {}, key.data(), type, units, isNull, data, codePage));
  ASSERT_TRUE(Engine().GetRecordFieldRaw(0, codePage, data, isNull, units, type, nullptr));
  EXPECT_TRUE(isNull);

  for (int32_t field : {-1, 0}) {
    Variant value;
    Engine().GetKeyFieldAsVariant(key.data(), field, value);
    EXPECT_EQ(value.Type(), platform::varInt64);
    EXPECT_EQ(value.AsInt64(), 4711);
  }
  Variant value;
  EXPECT_EQ(Catch([&] { Engine().GetKeyFieldAsVariant(key.data(), 1, value); }).Code, qvErrInvalidDescNum);
  EXPECT_EQ(test::Utf8(Engine().KeyToText(key.data())), "4711");
  EXPECT_FALSE(Engine().KeyHasNull(key.data()));
}

bool gPass = false;
bool Pass(uint32_t, const uint8_t*)
{
  return gPass;
}

TEST_F(RefKey, KeyFilterRunsOverTheTableFields)
{
  fIndex->GetKeyDescriptor()->SetKeyFilter(
      std::unique_ptr<TqvBaseFilterDescriptor>(platform::Create<TqvCallbackFilterDescriptor>(0, &Pass)));
  ASSERT_NE(Engine().GetKeyFilter(), nullptr);
  EXPECT_EQ(Engine().GetKeyFilter()->GetFieldsSource(), fDictionary->GetFieldsDescriptor());
  Bytes key(8, 0);
  gPass = false;
  EXPECT_EQ(Engine().BuildKey(nullptr, key.data(), 3, false), qvKeyNotInIndex);
  EXPECT_EQ(key, Bytes(8, 0));
  EXPECT_EQ(Engine().BuildKey(nullptr, key.data(), 3, true), qvErrNone);
  gPass = true;
  EXPECT_EQ(Engine().BuildKey(nullptr, key.data(), 4, false), qvErrNone);
  EXPECT_EQ(key[0], 4);
}

// ---------------------------------------------------------------------------
// Engine classes by descriptor

TEST(KeyEngineRegistry, FindsTheEngineByTheDescriptorsClassName)
{
  auto ref = std::unique_ptr<TqvRefKeyDescriptor>(qvNewItem<TqvRefKeyDescriptor>(nullptr));
  EXPECT_NO_THROW(TqvBaseKeyEngine::ValidateDescriptor(ref.get()));
  EXPECT_EQ(TqvBaseKeyEngine::CreateForDescriptor(ref.get())->ClassName(), u"TqvRefKeyEngine");

  auto odd = std::unique_ptr<TqvOddKeyDescriptor>(qvNewItem<TqvOddKeyDescriptor>(nullptr));
  for (auto action : {+[](TqvBaseKeyDescriptor* d) { TqvBaseKeyEngine::ValidateDescriptor(d); },
                      +[](TqvBaseKeyDescriptor* d) { TqvBaseKeyEngine::CreateForDescriptor(d); }}) {
    const test::TCaught caught = Catch([&] { action(odd.get()); });
    EXPECT_EQ(caught.Code, qvErrUnknownSubEngine);
    EXPECT_EQ(caught.Message, "Unknown Key engine: \"TqvOddKeyEngine\"");
    EXPECT_EQ(caught.ClassName, "EqvBaseKeyEngineException");
  }

  auto comp = std::unique_ptr<TqvCompKeyDescriptor>(qvNewItem<TqvCompKeyDescriptor>(nullptr));
  EXPECT_THROW(TqvRefKeyEngine::CheckDescriptor(comp.get()), platform::EInvalidCast);
}

// An engine whose fields cannot be read.
class TBrokenKeyEngine : public TqvRefKeyEngine {
 public:
  using TqvRefKeyEngine::TqvRefKeyEngine;
  void GetKeyFieldAsVariant(const uint8_t*, int32_t, Variant&) override { throw EqvBaseKeyEngineException(9999); }
};

TEST(KeyEngine, KeyToTextNeverRaises)
{
  auto ref = std::unique_ptr<TqvRefKeyDescriptor>(qvNewItem<TqvRefKeyDescriptor>(nullptr));
  TBrokenKeyEngine engine(ref.get());
  const Bytes key(8, 1);
  EXPECT_EQ(engine.KeyToText(key.data()), u"");
}

TEST(KeyEngine, KeysLongerThan16BitsAreRefused)
{
  auto dictionary = test::NewDictionary();
  dictionary->GetFieldsDescriptor()->AddField(u"Big", u"", qvtByteArray, 70000, 0, false);
  TqvIndexDescriptor* index = dictionary->GetIndicesDescriptor()->AddIndex(u"Big", 0, idUnique, u"");
  static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
  ASSERT_GT(index->GetKeyDescriptor()->GetKeyLength(), 65535);
  EXPECT_EQ(Catch([&] { TqvBaseKeyEngine::CreateForDescriptor(index->GetKeyDescriptor()); }).Code, qvErrKeyTooBig);
}

}  // namespace
}  // namespace quill
