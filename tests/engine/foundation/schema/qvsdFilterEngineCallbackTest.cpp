/*
 * Tests the filter engine that leaves the decision on a record to a callback function. The fixture
 * makes an engine from a descriptor through the base class factory, and Callback notes its
 * arguments in the global gCalls and returns the answer found there. A test thus steers the filter
 * through gCalls.Answer and reads the effect from the other members. SetUp clears gCalls, because
 * it outlives a single test. An engine must be activated before it asks the callback; until then
 * it lets records pass.
 */
#include "engine/foundation/schema/qvsdFilterEngineCallback.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FilterTestRecord.h"
#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/schema/qvsdFilterEngineSimpleExpression.h"

namespace quill {
namespace qvsdFilterEngineCallback_test {
namespace {

using test::TOwned;

// What the callback saw last, and what it answers.
struct TCalls {
  int Count = 0;
  uint32_t UserData = 0;
  const uint8_t* Record = nullptr;
  // False after the reset, so an active filter rejects records until a test sets this.
  bool Answer = false;
} gCalls;

bool Callback(uint32_t aUserData, const uint8_t* aRecord)
{
  ++gCalls.Count;
  gCalls.UserData = aUserData;
  gCalls.Record = aRecord;
  return gCalls.Answer;
}

class CallbackFilter : public ::testing::Test {
 protected:
  void SetUp() override { gCalls = {}; }

  TOwned<TqvBaseFilterEngine> Engine(TqvFilterCallback aCallback)
  {
    TOwned<TqvCallbackFilterDescriptor> descriptor(platform::Create<TqvCallbackFilterDescriptor>(42, aCallback));
    return TOwned<TqvBaseFilterEngine>(
        TqvBaseFilterEngine::CreateForDescriptor(TqvBaseFilterEngine::ClassInfo, descriptor.get(), fTable.Fields()));
  }

  test::TFilterTable fTable;
  std::vector<uint8_t> fRecord = fTable.FullRecord();
};

TEST_F(CallbackFilter, StaysInactiveUntilActivatedThenAsksTheCallback)
{
  auto engine = Engine(&Callback);
  EXPECT_EQ(&engine->ClassType(), &TqvCallbackFilterEngine::ClassInfo);
  EXPECT_TRUE(engine->MatchRecord(fRecord.data()));
  EXPECT_EQ(gCalls.Count, 0);

  ASSERT_EQ(engine->ActivateFilter(nullptr), qvErrNone);
  EXPECT_FALSE(engine->MatchRecord(fRecord.data()));
  gCalls.Answer = true;
  EXPECT_TRUE(engine->MatchRecord(fRecord.data()));
  EXPECT_EQ(gCalls.Count, 2);
  EXPECT_EQ(gCalls.UserData, 42u);
  EXPECT_EQ(gCalls.Record, fRecord.data());

  // The engine's own pointer is accepted as the handle, as nullptr was above. The count stays at 2
  // because an inactive engine answers without a call.
  ASSERT_EQ(engine->DeactivateFilter(engine.get()), qvErrNone);
  gCalls.Answer = false;
  EXPECT_TRUE(engine->MatchRecord(fRecord.data()));
  EXPECT_EQ(gCalls.Count, 2);
}

TEST_F(CallbackFilter, AForeignHandleIsRefused)
{
  auto engine = Engine(&Callback);
  auto other = Engine(&Callback);
  EXPECT_EQ(engine->ActivateFilter(other.get()), qvErrNoSuchFilter);
  EXPECT_FALSE(engine->GetActive());
  // RemoveFilter can change the pointer it is given; a refused removal must leave it on the
  // engine.
  TqvBaseFilterEngine* ref = engine.get();
  EXPECT_EQ(engine->RemoveFilter(other.get(), ref), qvErrNoSuchFilter);
  EXPECT_EQ(ref, engine.get());
}

TEST_F(CallbackFilter, ACloneKeepsStateCallbackAndUserData)
{
  auto engine = Engine(&Callback);
  engine->ActivateFilter(nullptr);
  test::TFilterTable other;
  TOwned<TqvBaseFilterEngine> clone(engine->Clone(other.Fields()));
  EXPECT_EQ(&clone->ClassType(), &TqvCallbackFilterEngine::ClassInfo);
  EXPECT_TRUE(clone->GetActive());
  EXPECT_EQ(clone->GetFieldsSource(), other.Fields());
  // Answer is still false from the reset, so this rejection and the single call show that the
  // clone is active and holds the callback.
  EXPECT_FALSE(clone->MatchRecord(fRecord.data()));
  EXPECT_EQ(gCalls.Count, 1);
  EXPECT_EQ(gCalls.UserData, 42u);
}

TEST_F(CallbackFilter, WithoutCallbackEveryRecordPasses)
{
  auto engine = Engine(nullptr);
  engine->ActivateFilter(nullptr);
  EXPECT_TRUE(engine->MatchRecord(fRecord.data()));
}

TEST_F(CallbackFilter, TheDescriptorHasNoStreamForm)
{
  TOwned<TqvCallbackFilterDescriptor> descriptor(platform::Create<TqvCallbackFilterDescriptor>(1, &Callback));
  TqvMemoryStream out;
  EXPECT_EQ(descriptor->WriteToStream(&out, 30400), qvErrNotSupported);
  EXPECT_EQ(out.Size(), 0);

  // The class name follows its length byte: 0x11 is 17, the length of TqvCallbackFilter.
  std::string bytes = "\x11TqvCallbackFilter";
  TqvStaticMemoryStream in(bytes.data(), static_cast<int32_t>(bytes.size()));
  TqvBaseFilterDescriptor* read = nullptr;
  EXPECT_EQ(TqvBaseFilterDescriptor::ReadFromStream(&in, read), qvErrNotSupported);
  EXPECT_EQ(read, nullptr);
}

TEST_F(CallbackFilter, OnlyItsOwnDescriptorMakesTheEngine)
{
  TOwned<TqvSimpleExpressionFilterDescriptor> other(
      platform::Create<TqvSimpleExpressionFilterDescriptor>(std::vector<uint8_t>{}, -1));
  // The engine is created directly here, without the factory, so it is the constructor that meets
  // the foreign descriptor class.
  EXPECT_THROW(platform::Create<TqvCallbackFilterEngine>(other.get(), fTable.Fields()), platform::EInvalidCast);
}

}  // namespace
}  // namespace qvsdFilterEngineCallback_test
}  // namespace quill
