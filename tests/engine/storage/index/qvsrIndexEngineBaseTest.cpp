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
#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "platform/Variants.h"
#include "tests/engine/foundation/schema/SchemaTestSupport.h"

namespace quill {
namespace qvsrIndexEngineBase_test {

// A key descriptor whose engine nobody registered.
class TqvOddKeyDescriptor : public TqvRefKeyDescriptor {
  QV_CLASS_META(TqvOddKeyDescriptor, TqvKeyDescriptorClass)
 public:
  using TqvRefKeyDescriptor::TqvRefKeyDescriptor;
};
// The factory lets qvNewItem make this class like a real descriptor. Its name matters, as the
// registry test below expects an engine name derived from it.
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
  // A pool of its own, so the in-use count starts at 0 whatever other tests do. ForSize instead
  // hands out one shared pool for each key size.
  TqvKeyPool pool(5);
  EXPECT_EQ(TqvKeyPool::ForSize(5), TqvKeyPool::ForSize(5));
  EXPECT_NE(TqvKeyPool::ForSize(5), TqvKeyPool::ForSize(6));
  std::set<uint8_t*> blocks;
  for (int i = 0; i < 1000; ++i) {  // several slabs
    uint8_t* block = pool.Alloc();
    // All five bytes are written, so a pool that kept its own data inside a block in use would be
    // damaged and fail at the releases below.
    std::memset(block, i, 5);
    EXPECT_TRUE(blocks.insert(block).second);
  }
  EXPECT_EQ(pool.InUseCount(), 1000);
  uint8_t* some = *blocks.begin();
  uint8_t outside[8] = {};
  EXPECT_THROW(pool.Release(outside), platform::EInvalidPointer);
  // The address lies within memory the pool owns, but not at the start of a block, so a mere range
  // check would not be enough.
  EXPECT_THROW(pool.Release(some + 1), platform::EInvalidPointer);
  EXPECT_THROW(TqvKeyPool::ForSize(5)->Release(some), platform::EInvalidPointer);  // another pool's
  pool.Release(some);
  EXPECT_THROW(pool.Release(some), platform::EInvalidPointer);  // twice
  // Taken out of the set because it is already released; the loop below would otherwise release it
  // again and throw.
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
          // Each thread fills its blocks with its own number. A block handed to two threads at
          // once would show the other's number in its first or last byte when checked below.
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
  // Read only after the joins, when no thread can change the counter any more.
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(pool.InUseCount(), 0);
}

TEST(OwnedKeys, HoldsSeparateEmptyKeysOfEachEnginesLength)
{
  auto dictionary = test::NewDictionary();
  TqvFieldsDescriptor* fields = dictionary->GetFieldsDescriptor();
  fields->AddField(u"Name", u"", qvtShortString, 30, 0, false);
  TqvIndexDescriptor* seq = dictionary->GetIndicesDescriptor()->AddIndex(u"Seq", 0, idUnique, u"",
                                                                         &TqvRefKeyDescriptor::ClassInfo);
  TqvIndexDescriptor* byName = dictionary->GetIndicesDescriptor()->AddIndex(u"ByName", 0, idUnique, u"");
  static_cast<TqvCompKeyDescriptor*>(byName->GetKeyDescriptor())->AddKeyField(0);
  TqvKeyEnginePtr shortKeys = TqvBaseKeyEngine::CreateForDescriptor(seq->GetKeyDescriptor());
  TqvKeyEnginePtr longKeys = TqvBaseKeyEngine::CreateForDescriptor(byName->GetKeyDescriptor());
  // The keys are aligned to 8 bytes, so a difference of more than 8 makes sure that the longer
  // keys cannot fit by rounding alone.
  ASSERT_GT(longKeys->GetKeyLength(), shortKeys->GetKeyLength() + 8);
  TqvOwnedKeys owned;
  // Short, then longer than the memory held, then short again in it.
  for (TqvBaseKeyEngine* engine : {shortKeys.get(), longKeys.get(), shortKeys.get()}) {
    const size_t length = engine->GetKeyLength();
    // A key from the pool serves as the model of an empty key. It is copied before FreeKey, which
    // also clears the pointer.
    uint8_t* pooled = engine->AllocKey();
    const Bytes empty(pooled, pooled + length);
    engine->FreeKey(pooled);
    uint8_t* keys[TqvOwnedKeys::kCount] = {};
    // In the third round the memory still holds the patterns of the second, so Take must empty the
    // keys again and not only hand out pointers.
    owned.Take(*engine, keys);
    for (int32_t i = 0; i < TqvOwnedKeys::kCount; ++i) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(keys[i]) % 8, 0u);
      EXPECT_EQ(Bytes(keys[i], keys[i] + length), empty) << i;
    }
    // All keys are filled before any is checked; two keys that overlap would then show the pattern
    // written last.
    for (int32_t i = 0; i < TqvOwnedKeys::kCount; ++i)
      std::memset(keys[i], 0xA0 + i, length);
    for (int32_t i = 0; i < TqvOwnedKeys::kCount; ++i)
      EXPECT_EQ(Bytes(keys[i], keys[i] + length), Bytes(length, uint8_t(0xA0 + i))) << i;
  }
}

// ---------------------------------------------------------------------------
// The reference key engine through the base

class RefKey : public ::testing::Test {
 protected:
  // "Num" is a table field outside the key, which lets the tests tell table fields from key
  // fields.
  void SetUp() override
  {
    fDictionary->GetFieldsDescriptor()->AddField(u"Num", u"", qvtInt32, 0, 0, false);
    fIndex = fDictionary->GetIndicesDescriptor()->AddIndex(u"Seq", 0, idUnique, u"",
                                                           &TqvRefKeyDescriptor::ClassInfo);
  }

  // The engine is created at the first call, so a test can still change the descriptor before
  // that, as the key filter test does.
  TqvBaseKeyEngine& Engine()
  {
    if (!fEngine)
      fEngine = TqvBaseKeyEngine::CreateForDescriptor(fIndex->GetKeyDescriptor());
    return *fEngine;
  }

  Bytes Key(TqvRefNr aRefNr)
  {
    // The buffer starts as 0xCC, so a byte that BuildKey fails to write shows up. No record is
    // passed, since this key consists of the RefNr alone.
    Bytes key(8, 0xCC);
    EXPECT_EQ(Engine().BuildKey(nullptr, key.data(), aRefNr, false), qvErrNone);
    return key;
  }

  // The dictionary is declared before the engine, so it is destroyed after it; the engine is
  // created from a descriptor that the dictionary owns.
  std::unique_ptr<TqvDataDictionary> fDictionary = test::NewDictionary();
  TqvIndexDescriptor* fIndex = nullptr;
  TqvKeyEnginePtr fEngine;
};

TEST_F(RefKey, KeyIsTheRefNrLowHalfFirst)
{
  EXPECT_EQ(&Engine().ClassType(), &TqvRefKeyEngine::ClassInfo);
  EXPECT_EQ(Engine().GetKeyLength(), 8);
  // The first argument is the high half, giving 0x0102030405060708, stored with its lowest byte
  // first.
  EXPECT_EQ(Key(qvMakeRefNr(0x01020304, 0x05060708)), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  uint8_t* key = Engine().AllocKey();
  EXPECT_EQ(Bytes(key, key + 8), Bytes(8, 0));
  Engine().FreeKey(key);
  EXPECT_EQ(key, nullptr);
  Engine().FreeKey(key);  // nothing
}

TEST_F(RefKey, ComparesAsSigned64BitNumbers)
{
  // The high half decides with its sign and the low half without: (0xFFFFFFFF, 0) is -4294967296
  // and lies below -1, while (0, 0xFFFFFFFF) is 4294967295 and lies just below (1, 0). Comparing
  // the stored bytes from the front would give another order.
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
  // This comparison gets no RefNrs, so for this engine nothing is left that could differ.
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

  // The start values differ from the expected ones, so each output must really be written by the
  // call.
  uint16_t type = 0, units = 9, codePage = 9;
  bool isNull = true;
  const uint8_t* data = nullptr;
  // A name, if given, wins over the number: field 5 does not exist, yet "REFNR" is found
  // regardless of case. With an empty name the number counts, and 1 is out of range.
  ASSERT_TRUE(Engine().GetKeyFieldInfo(5, u"REFNR", key.data(), type, units, isNull, data, codePage));
  EXPECT_EQ(type, qvtInt64);
  EXPECT_EQ(units, 0);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(data, key.data());
  EXPECT_FALSE(Engine().GetKeyFieldInfo(1, {}, key.data(), type, units, isNull, data, codePage));
  // The RefNr is not part of the record, so the field is known here but reported as NULL.
  ASSERT_TRUE(Engine().GetRecordFieldRaw(0, codePage, data, isNull, units, type, nullptr));
  EXPECT_TRUE(isNull);

  // Field -1 asks for the whole key. With a single key field that is the plain value, not an
  // array.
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

// The filter callback is a plain function pointer without a context argument, so the test steers
// its answer through a global.
bool gPass = false;
bool Pass(uint32_t, const uint8_t*)
{
  return gPass;
}

TEST_F(RefKey, KeyFilterRunsOverTheTableFields)
{
  // The filter is set before Engine() is first called, so the engine is created with it.
  fIndex->GetKeyDescriptor()->SetKeyFilter(
      std::unique_ptr<TqvBaseFilterDescriptor>(platform::Create<TqvCallbackFilterDescriptor>(0, &Pass)));
  ASSERT_NE(Engine().GetKeyFilter(), nullptr);
  EXPECT_EQ(Engine().GetKeyFilter()->GetFieldsSource(), fDictionary->GetFieldsDescriptor());
  Bytes key(8, 0);
  gPass = false;
  // A refused record gives qvKeyNotInIndex and leaves the key buffer untouched, as the comparison
  // after it shows.
  EXPECT_EQ(Engine().BuildKey(nullptr, key.data(), 3, false), qvKeyNotInIndex);
  EXPECT_EQ(key, Bytes(8, 0));
  // With true as the last argument the key is built although the callback still says no.
  EXPECT_EQ(Engine().BuildKey(nullptr, key.data(), 3, true), qvErrNone);
  gPass = true;
  EXPECT_EQ(Engine().BuildKey(nullptr, key.data(), 4, false), qvErrNone);
  EXPECT_EQ(key[0], 4);
}

// ---------------------------------------------------------------------------
// Engine classes by descriptor

TEST(KeyEngineRegistry, FindsTheEngineByTheDescriptorsClassName)
{
  // Made without an owner, so the unique_ptr is the one to delete it.
  auto ref = std::unique_ptr<TqvRefKeyDescriptor>(qvNewItem<TqvRefKeyDescriptor>(nullptr));
  EXPECT_NO_THROW(TqvBaseKeyEngine::ValidateDescriptor(ref.get()));
  EXPECT_EQ(TqvBaseKeyEngine::CreateForDescriptor(ref.get())->ClassName(), u"TqvRefKeyEngine");

  auto odd = std::unique_ptr<TqvOddKeyDescriptor>(qvNewItem<TqvOddKeyDescriptor>(nullptr));
  // The unary plus turns each lambda into a function pointer; the initializer list needs one
  // common type. Validation and creation must fail in the same way.
  for (auto action : {+[](TqvBaseKeyDescriptor* d) { TqvBaseKeyEngine::ValidateDescriptor(d); },
                      +[](TqvBaseKeyDescriptor* d) { TqvBaseKeyEngine::CreateForDescriptor(d); }}) {
    const test::TCaught caught = Catch([&] { action(odd.get()); });
    EXPECT_EQ(caught.Code, qvErrUnknownSubEngine);
    // The name looked up is the descriptor's class name with "Descriptor" replaced by "Engine".
    // Deriving from TqvRefKeyDescriptor does not make the reference engine a fallback.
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
  // Stands in for a key that cannot be decoded; KeyToText reaches the fields through this method.
  void GetKeyFieldAsVariant(const uint8_t*, int32_t, Variant&) override { throw EqvBaseKeyEngineException(9999); }
};

TEST(KeyEngine, KeyToTextNeverRaises)
{
  auto ref = std::unique_ptr<TqvRefKeyDescriptor>(qvNewItem<TqvRefKeyDescriptor>(nullptr));
  TBrokenKeyEngine engine(ref.get());
  const Bytes key(8, 1);
  // The key text goes into error messages, so an exception here would hide the error being
  // reported. KeyToText must swallow error 9999.
  EXPECT_EQ(engine.KeyToText(key.data()), u"");
}

TEST(KeyEngine, KeysLongerThan16BitsAreRefused)
{
  auto dictionary = test::NewDictionary();
  dictionary->GetFieldsDescriptor()->AddField(u"Big", u"", qvtByteArray, 70000, 0, false);
  TqvIndexDescriptor* index = dictionary->GetIndicesDescriptor()->AddIndex(u"Big", 0, idUnique, u"");
  static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
  // The descriptor accepts the length, so it is the creation of the engine that has to refuse it.
  ASSERT_GT(index->GetKeyDescriptor()->GetKeyLength(), 65535);
  EXPECT_EQ(Catch([&] { TqvBaseKeyEngine::CreateForDescriptor(index->GetKeyDescriptor()); }).Code, qvErrKeyTooBig);
}

// ---------------------------------------------------------------------------
// Bookmarks

// Index 2 of a table, keyed by a short string and an integer.
class Bookmarks : public ::testing::Test {
 protected:
  void SetUp() override
  {
    TqvFieldsDescriptor* fields = fDictionary->GetFieldsDescriptor();
    fields->AddField(u"Name", u"", qvtShortString, 10, 0, false);
    fields->AddField(u"Num", u"", qvtInt32, 0, 0, false);
    TqvIndexDescriptor* index = fDictionary->GetIndicesDescriptor()->AddIndex(u"ByName", 0, idUnique, u"");
    auto* key = static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor());
    key->AddKeyField(0);
    key->AddKeyField(1);
    fEngine = TqvBaseKeyEngine::CreateForDescriptor(key);
    // The handler receives the index number as a plain argument, so the tests can make others with
    // a different number over the same key engine.
    fHandler = std::make_unique<TqvBookmarkHandler>(2, fEngine.get());
  }

  // Fills a record through the field descriptors and lets the engine build the key, so the bytes
  // are those of a real index key. The RefNr is 0 here; the tests set it in the bookmark state
  // instead.
  Bytes Key(std::u16string_view aName, int32_t aNum)
  {
    TqvFieldsDescriptor* fields = fDictionary->GetFieldsDescriptor();
    Bytes record(static_cast<size_t>(fields->GetRecordLength()));
    fields->InitRecord(record.data());
    fields->SetRecordFieldValue(record.data(), 0, Variant(aName));
    fields->SetRecordFieldValue(record.data(), 1, Variant(aNum));
    Bytes key(fEngine->GetKeyLength());
    EXPECT_EQ(fEngine->BuildKey(record.data(), key.data(), 0, false), qvErrNone);
    return key;
  }

  static Bytes Mark(const TqvBookmarkHandler& aHandler, TqvPathPosition aPosition, TqvRefNr aRefNr,
                    const Bytes* aKey = nullptr, bool aDeleted = false)
  {
    // The 0xEE filling makes a byte that the handler leaves out visible. KeyValid follows from
    // whether a key was passed.
    Bytes bookmark(static_cast<size_t>(aHandler.GetBookmarkSize()), 0xEE);
    TqvBookmarkState state;
    state.Position = aPosition;
    state.RefNr = aRefNr;
    state.KeyValid = aKey != nullptr;
    state.Deleted = aDeleted;
    EXPECT_EQ(aHandler.WriteBookmark(state, aKey ? aKey->data() : nullptr, bookmark.data(),
                                     static_cast<int32_t>(bookmark.size())),
              qvErrNone);
    return bookmark;
  }

  Bytes Mark(TqvPathPosition aPosition, TqvRefNr aRefNr, const Bytes* aKey = nullptr, bool aDeleted = false)
  {
    return Mark(*fHandler, aPosition, aRefNr, aKey, aDeleted);
  }

  int32_t Size() const { return fHandler->GetBookmarkSize(); }

  std::unique_ptr<TqvDataDictionary> fDictionary = test::NewDictionary();
  TqvKeyEnginePtr fEngine;
  std::unique_ptr<TqvBookmarkHandler> fHandler;
};

// Puts the number together byte by byte, lowest first, so the layout is checked without the
// engine's own load functions.
uint32_t U32(const Bytes& aBytes, size_t aAt)
{
  return uint32_t(aBytes[aAt]) | uint32_t(aBytes[aAt + 1]) << 8 | uint32_t(aBytes[aAt + 2]) << 16 |
         uint32_t(aBytes[aAt + 3]) << 24;
}

TEST_F(Bookmarks, LayoutHeaderThenKey)
{
  const Bytes key = Key(u"Abc", 7);
  ASSERT_EQ(Size(), 24 + fEngine->GetKeyLength());
  // The bytes checked below are: checksum at 0, index number at 4, position at 8, two flags at 9
  // and 10, a zero at 11, RefNr at 12, key length at 20 and the key from 24.
  const Bytes bookmark = Mark(ppOnKey, qvMakeRefNr(0x01020304, 0x05060708), &key, true);
  EXPECT_EQ(U32(bookmark, 4), 2u);
  EXPECT_EQ(bookmark[8], ppOnKey);
  EXPECT_EQ(bookmark[9], 1);
  EXPECT_EQ(bookmark[10], 1);
  EXPECT_EQ(bookmark[11], 0);
  EXPECT_EQ(Bytes(bookmark.begin() + 12, bookmark.begin() + 20), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(U32(bookmark, 20), fEngine->GetKeyLength());
  EXPECT_EQ(Bytes(bookmark.begin() + 24, bookmark.end()), key);
  // The checksum covers everything after itself: 20 more header bytes and the key.
  EXPECT_EQ(U32(bookmark, 0), qvElfHash(bookmark.data() + 4, 20 + fEngine->GetKeyLength()));

  // Without a valid key the key bytes are the empty key.
  const Bytes between = Mark(ppBeforeKey, 5);
  Bytes empty(fEngine->GetKeyLength());
  fEngine->InitKey(empty.data());
  EXPECT_EQ(Bytes(between.begin() + 24, between.end()), empty);

  TqvBookmarkState state;
  const uint8_t* readKey = nullptr;
  ASSERT_EQ(fHandler->ReadBookmark(bookmark.data(), Size(), state, readKey), qvErrNone);
  EXPECT_EQ(state.Position, ppOnKey);
  EXPECT_TRUE(state.KeyValid);
  EXPECT_TRUE(state.Deleted);
  EXPECT_EQ(state.RefNr, qvMakeRefNr(0x01020304, 0x05060708));
  // The key is not copied: the pointer leads into the bookmark and is good only as long as that
  // buffer lives.
  EXPECT_EQ(readKey, bookmark.data() + 24);
  ASSERT_EQ(fHandler->ReadBookmark(between.data(), Size(), state, readKey), qvErrNone);
  // The bytes of an empty key are there, but a null pointer tells the caller that no valid key was
  // saved.
  EXPECT_EQ(readKey, nullptr);

  // A buffer one byte short is refused and left alone.
  Bytes small(static_cast<size_t>(Size() - 1), 0xEE);
  EXPECT_EQ(fHandler->WriteBookmark(state, nullptr, small.data(), Size() - 1), qvErrInvalidParam);
  EXPECT_EQ(small, Bytes(small.size(), 0xEE));
}

TEST_F(Bookmarks, AnyChangedByteIsRefused)
{
  const Bytes key = Key(u"Abc", 7);
  const Bytes bookmark = Mark(ppOnKey, 12345, &key);
  ASSERT_EQ(fHandler->CheckBookmark(bookmark.data(), Size()), qvErrNone);
  for (size_t at = 0; at < bookmark.size(); ++at)
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      Bytes changed = bookmark;
      // XOR with a value other than 0 changes the byte in each case. The loop includes the four
      // bytes of the checksum itself.
      changed[at] ^= flip;
      EXPECT_EQ(fHandler->CheckBookmark(changed.data(), Size()), qvErrBookmarkMismatch) << at << " " << int(flip);
    }
  EXPECT_EQ(fHandler->CheckBookmark(nullptr, Size()), qvErrBookmarkMismatch);
  EXPECT_EQ(fHandler->CheckBookmark(bookmark.data(), Size() - 1), qvErrBookmarkMismatch);
  // Index 1 of the same key engine, and paths without index.
  TqvBookmarkHandler other(1, fEngine.get());
  EXPECT_EQ(other.CheckBookmark(bookmark.data(), Size()), qvErrBookmarkMismatch);
  EXPECT_EQ(TqvBookmarkHandler::GetDefault()->CheckBookmark(bookmark.data(), Size()), qvErrBookmarkMismatch);
  // A renumbered index no longer takes its old bookmarks.
  fHandler->SetIndexId(1);
  EXPECT_EQ(fHandler->CheckBookmark(bookmark.data(), Size()), qvErrBookmarkMismatch);
  EXPECT_EQ(other.CheckBookmark(bookmark.data(), Size()), qvErrBookmarkMismatch);
  // Put back to 2, or the forged bookmark below would be refused for its index number instead of
  // its position.
  fHandler->SetIndexId(2);

  // A position no path has is refused even with a matching checksum.
  Bytes forged = bookmark;
  forged[8] = 6;
  // The sum is made anew over all but its own four bytes and stored lowest byte first, so the
  // check reaches the position.
  const uint32_t sum = qvElfHash(forged.data() + 4, Size() - 4);
  for (int i = 0; i < 4; ++i)
    forged[static_cast<size_t>(i)] = static_cast<uint8_t>(sum >> (8 * i));
  EXPECT_EQ(fHandler->CheckBookmark(forged.data(), Size()), qvErrBookmarkMismatch);
}

// An open bookmark made from the one before it is the bookmark written
// afresh, whatever the one before was: each byte of a case where the
// header cannot be taken over must come out as WriteBookmark writes it.
TEST_F(Bookmarks, OpenBookmarkAfterAnotherIsTheOneWrittenAfresh)
{
  const Bytes first = Key(u"Abc", 7);
  const Bytes next = Key(u"Abd", 1);
  // The last argument, false, writes the open form; Mark leaves it out and gets the sealed one,
  // which the second case uses as a previous bookmark.
  const auto open = [&](TqvPathPosition aPosition, TqvRefNr aRefNr, const Bytes* aKey, bool aDeleted) {
    Bytes bookmark(static_cast<size_t>(Size()), 0xEE);
    TqvBookmarkState state{aPosition, aKey != nullptr, aDeleted, aRefNr};
    EXPECT_EQ(fHandler->WriteBookmark(state, aKey ? aKey->data() : nullptr, bookmark.data(), Size(), false),
              qvErrNone);
    return bookmark;
  };
  TqvBookmarkHandler other(3, fEngine.get());
  // The same index number over a shorter key.
  TqvIndexDescriptor* byName = fDictionary->GetIndicesDescriptor()->AddIndex(u"ByNameOnly", 0, idUnique, u"");
  static_cast<TqvCompKeyDescriptor*>(byName->GetKeyDescriptor())->AddKeyField(0);
  TqvKeyEnginePtr shortEngine = TqvBaseKeyEngine::CreateForDescriptor(byName->GetKeyDescriptor());
  ASSERT_LT(shortEngine->GetKeyLength(), fEngine->GetKeyLength());
  TqvBookmarkHandler shorter(2, shortEngine.get());
  const Bytes shortKey(static_cast<size_t>(shortEngine->GetKeyLength()), 0);
  // The buffer has the size of the longer bookmark, though the shorter one fills only its front.
  // What follows is leftover 0xEE that must not reach the new bookmark.
  Bytes shortOpen(static_cast<size_t>(Size()), 0xEE);
  ASSERT_EQ(shorter.WriteBookmark({ppOnKey, true, false, 10}, shortKey.data(), shortOpen.data(), Size(), false),
            qvErrNone);
  struct TCase {
    const char* What;
    Bytes Previous;
    TqvBookmarkState State;
    const Bytes* Key;
  };
  // In the first case only the RefNr and the key change, so the header can be taken over; the
  // RefNr goes from 10 to one with both halves set. Each other case alters one more property that
  // the old header would carry over wrongly.
  const TCase cases[] = {
      {"same state", open(ppOnKey, 10, &first, false), {ppOnKey, true, false, qvMakeRefNr(1, 2)}, &next},
      {"sealed before", Mark(ppOnKey, 10, &first), {ppOnKey, true, false, 11}, &next},
      {"deleted before", open(ppOnKey, 10, &first, true), {ppOnKey, true, false, 11}, &next},
      {"now deleted", open(ppOnKey, 10, &first, false), {ppOnKey, true, true, 11}, &next},
      {"other position", open(ppBeforeKey, 10, &first, false), {ppOnKey, true, false, 11}, &next},
      {"no key now", open(ppOnKey, 10, &first, false), {ppOnKey, false, false, 11}, nullptr},
      {"other index", Mark(other, ppOnKey, 10, &first), {ppOnKey, true, false, 11}, &next},
      {"shorter key", shortOpen, {ppOnKey, true, false, 11}, &next},
  };
  for (const TCase& c : cases) {
    // Both buffers start with the same filling, so the comparison covers the whole bookmark and
    // any difference comes from the two ways of writing.
    Bytes made(static_cast<size_t>(Size()), 0xEE);
    ASSERT_EQ(fHandler->WriteOpenBookmarkAfter(c.Previous.data(), c.State, c.Key ? c.Key->data() : nullptr,
                                               made.data(), Size()),
              qvErrNone)
        << c.What;
    Bytes written(static_cast<size_t>(Size()), 0xEE);
    ASSERT_EQ(fHandler->WriteBookmark(c.State, c.Key ? c.Key->data() : nullptr, written.data(), Size(), false),
              qvErrNone);
    EXPECT_EQ(made, written) << c.What;
  }
  // A buffer one byte short is refused and left alone.
  Bytes small(static_cast<size_t>(Size() - 1), 0xEE);
  EXPECT_EQ(fHandler->WriteOpenBookmarkAfter(cases[0].Previous.data(), cases[0].State, next.data(), small.data(),
                                             Size() - 1),
            qvErrInvalidParam);
  EXPECT_EQ(small, Bytes(small.size(), 0xEE));
}

TEST_F(Bookmarks, PositionsOrderAsSaved)
{
  const Bytes abc1 = Key(u"Abc", 1);
  const Bytes abd0 = Key(u"Abd", 0);
  // Ascending: by key, then RefNr (signed), then before key < on key < after key.
  const std::vector<Bytes> ordered = {
      Mark(ppBeforeFirst, 9),
      Mark(ppBeforeKey, -5, &abc1),
      Mark(ppOnKey, -5, &abc1),
      Mark(ppAfterKey, -5, &abc1),
      Mark(ppBeforeKey, 3, &abc1, true),  // its record was deleted under the path
      Mark(ppOnKey, 3, &abc1),
      Mark(ppOnKey, 1, &abd0),
      Mark(ppAfterLast, 0),
  };
  // Each pair is compared in both directions, and each bookmark with itself, which must give 0.
  // The start value 9 is no possible answer, so result must be set.
  for (size_t i = 0; i < ordered.size(); ++i)
    for (size_t j = 0; j < ordered.size(); ++j) {
      int8_t result = 9;
      ASSERT_EQ(fHandler->CompareBookmarks(ordered[i].data(), ordered[j].data(), Size(), result), qvErrNone);
      EXPECT_EQ(result, i < j ? -1 : (i > j ? 1 : 0)) << i << " " << j;
    }
  int8_t result = 9;
  // At the two ends the RefNr does not count: 1 against 9 before the first key is still equal.
  EXPECT_EQ(fHandler->CompareBookmarks(Mark(ppBeforeFirst, 1).data(), ordered[0].data(), Size(), result), qvErrNone);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(fHandler->CompareBookmarks(Mark(ppAfterLast, 1).data(), ordered[7].data(), Size(), result), qvErrNone);
  EXPECT_EQ(result, 0);

  // Refused: a cleared path on either side, a key needed but not valid, a
  // bookmark that does not check.
  const Bytes none = Mark(ppNone, 0);
  const Bytes noKey = Mark(ppOnKey, 3);
  Bytes damaged = ordered[2];
  // Byte 30 lies in the key, which starts at 24, so the header still reads well and only the
  // checksum gives the change away.
  damaged[30] ^= 1;
  const std::pair<const Bytes*, const Bytes*> refused[] = {
      {&none, &ordered[2]}, {&ordered[2], &none}, {&noKey, &ordered[2]}, {&ordered[2], &noKey},
      {&damaged, &ordered[2]}, {&ordered[2], &damaged}};
  for (const auto& [a, b] : refused)
    EXPECT_EQ(fHandler->CompareBookmarks(a->data(), b->data(), Size(), result), qvErrBookmarkMismatch);
}

TEST_F(Bookmarks, ValuesOfBookmarks)
{
  const Bytes key = Key(u"Mai", 7);
  Variant value;
  // A key of several fields becomes an array with one element for each key field.
  ASSERT_EQ(fHandler->BookmarkToVariant(Mark(ppOnKey, 4, &key).data(), Size(), value), qvErrNone);
  ASSERT_EQ(value.Type(), platform::varArray);
  EXPECT_EQ(value.AsArray()[0].AsString(), u"Mai");
  EXPECT_EQ(value.AsArray()[1].AsInteger(), 7);
  // Before the first and after the last key there is no value to give, so the result is Null and
  // not an error.
  for (TqvPathPosition ends : {ppBeforeFirst, ppAfterLast}) {
    ASSERT_EQ(fHandler->BookmarkToVariant(Mark(ends, 4).data(), Size(), value), qvErrNone);
    EXPECT_TRUE(value.IsNull());
  }
  EXPECT_EQ(fHandler->BookmarkToVariant(Mark(ppOnKey, 4).data(), Size(), value), qvErrBookmarkMismatch);
  EXPECT_EQ(fHandler->BookmarkToVariant(Mark(ppNone, 4, &key).data(), Size(), value), qvErrBookmarkMismatch);
  // A refusal leaves the value Empty, which differs from the Null given for the two ends.
  EXPECT_TRUE(value.IsEmpty());
}

TEST_F(Bookmarks, PathsWithoutIndexKeepTheRefNr)
{
  const TqvBookmarkHandler& handler = *TqvBookmarkHandler::GetDefault();
  EXPECT_EQ(handler.GetIndexId(), -1);
  // There is no key to store, so the bookmark is the 24 byte header alone.
  EXPECT_EQ(handler.GetBookmarkSize(), 24);
  const Bytes bookmark = Mark(handler, ppOnKey, -42);
  EXPECT_EQ(U32(bookmark, 4), 0xFFFFFFFFu);
  EXPECT_EQ(U32(bookmark, 20), 0u);
  EXPECT_EQ(handler.CheckBookmark(bookmark.data(), 24), qvErrNone);
  EXPECT_EQ(handler.CheckBookmark(bookmark.data(), 23), qvErrBookmarkMismatch);
  EXPECT_EQ(fHandler->CheckBookmark(bookmark.data(), 24), qvErrBookmarkMismatch);
  Variant value;
  ASSERT_EQ(handler.BookmarkToVariant(bookmark.data(), 24, value), qvErrNone);
  // Without a key the RefNr itself is the value.
  EXPECT_EQ(value.Type(), platform::varInt64);
  EXPECT_EQ(value.AsInt64(), -42);
  // Between keys only the RefNr and the position order them.
  int8_t result = 9;
  ASSERT_EQ(handler.CompareBookmarks(Mark(handler, ppAfterKey, -42).data(), bookmark.data(), 24, result), qvErrNone);
  EXPECT_EQ(result, 1);
  // The RefNr decides first: 7 is above -42, so the answer is 1 although before a key ranks below
  // on a key. In the comparison above the RefNrs are equal and the position decides.
  ASSERT_EQ(handler.CompareBookmarks(Mark(handler, ppBeforeKey, 7).data(), bookmark.data(), 24, result), qvErrNone);
  EXPECT_EQ(result, 1);
}

}  // namespace
}  // namespace qvsrIndexEngineBase_test
}  // namespace quill
