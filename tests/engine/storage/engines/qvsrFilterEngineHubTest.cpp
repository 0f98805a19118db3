/*
 * Drives a filter hub, which joins several filters into one, through matching, removal,
 * activation, cloning and descriptors. The members are callback filters that share one callback:
 * it logs the filter's number and tests one byte of the record, so a test sees both the answer and
 * who was asked. The log and the counters are globals that the fixture resets before each test.
 * The filter under test sits in a fixture variable, which RemoveFilter may rewrite and TearDown
 * frees, so a filter kept elsewhere needs its own owner.
 */
#include "engine/storage/engines/qvsrFilterEngineHub.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/schema/qvsdFilterEngineCallback.h"
#include "tests/engine/foundation/schema/SchemaTestSupport.h"

namespace quill {
namespace qvsrFilterEngineHub_test {
namespace {

// Which filters were asked, in order; filter i passes a record whose byte i
// is not 0.
std::vector<uint32_t> gAsked;
int gFreed = 0;
int gHooks = 0;

// The length of the record is not checked: it needs at least aFilter + 1 bytes for each filter
// that is asked.
bool Check(uint32_t aFilter, const uint8_t* aRecord)
{
  gAsked.push_back(aFilter);
  return aRecord[aFilter] != 0;
}

// A callback filter that counts its frees and empty hooks.
class TCountedFilter : public TqvCallbackFilterEngine {
 public:
  using TqvCallbackFilterEngine::TqvCallbackFilterEngine;
  ~TCountedFilter() override { ++gFreed; }
  void EmptyHook() override { ++gHooks; }
};

class FilterHub : public ::testing::Test {
 protected:
  void SetUp() override
  {
    gAsked.clear();
    gFreed = 0;
    gHooks = 0;
  }

  // Filter aId, active.
  static TqvBaseFilterEngine* Filter(uint32_t aId)
  {
    // The descriptor is freed when this method returns, while the engine lives on. aId is the
    // callback's user data and comes back as aFilter in Check.
    std::unique_ptr<TqvCallbackFilterDescriptor, TFree> descriptor(
        platform::Create<TqvCallbackFilterDescriptor>(aId, &Check));
    TqvBaseFilterEngine* engine = platform::Create<TCountedFilter>(descriptor.get(), nullptr);
    // An inactive filter passes every record without calling Check, so the log would stay empty.
    engine->ActivateFilter(nullptr);
    return engine;
  }

  struct TFree {
    void operator()(platform::TObject* aObject) const { platform::FreeObject(aObject); }
  };

  // The cursor's filter variable; freed at the end of each test.
  TqvBaseFilterEngine* fFilter = nullptr;

  // Runs even when an ASSERT has ended the test early. Freeing a hub takes its members along, so a
  // test must not free those itself.
  void TearDown() override { platform::FreeAndNil(fFilter); }
};

TEST_F(FilterHub, EveryMemberMustPassAndTheFirstRefusalEndsTheQuestion)
{
  auto* hub = TqvFilterEngineHub::CreateCombined(Filter(0), Filter(1));
  fFilter = hub;
  hub->AddEngine(Filter(2));
  EXPECT_EQ(hub->GetFieldsSource(), nullptr);
  // With {1, 0, 1} filter 0 passes and filter 1 refuses, so filter 2 is not asked and the log is
  // {0, 1}. With {1, 1, 0} the refusal comes last, so all three are logged.
  const struct {
    uint8_t Record[3];
    bool Match;
    std::vector<uint32_t> Asked;
  } cases[] = {
      {{1, 1, 1}, true, {0, 1, 2}},
      {{1, 0, 1}, false, {0, 1}},
      {{0, 1, 1}, false, {0}},
      {{1, 1, 0}, false, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    gAsked.clear();
    EXPECT_EQ(hub->MatchRecord(c.Record), c.Match);
    EXPECT_EQ(gAsked, c.Asked);
  }
  // An inactive member lets everything through.
  ASSERT_EQ(hub->DeactivateFilter(hub->GetEngine(1)), qvErrNone);
  // The second case above refused these same bytes; only member 1, now inactive, objected to them.
  const uint8_t record[3] = {1, 0, 1};
  EXPECT_TRUE(hub->MatchRecord(record));

  // Without members nothing can refuse a record, yet nothing is active either. Null stands for all
  // members in ActivateFilter, but here it finds none and gives an error.
  TqvFilterEngineHub* empty = platform::Create<TqvFilterEngineHub>(nullptr, nullptr);
  EXPECT_TRUE(empty->MatchRecord(record));
  EXPECT_FALSE(empty->GetActive());
  EXPECT_EQ(empty->ActivateFilter(nullptr), qvErrNoSuchFilter);
  empty->Free();
}

TEST_F(FilterHub, RemovingCollapsesTheHub)
{
  TqvBaseFilterEngine* f0 = Filter(0);
  TqvBaseFilterEngine* f1 = Filter(1);
  TqvBaseFilterEngine* f2 = Filter(2);
  auto* hub = TqvFilterEngineHub::CreateCombined(f0, f1);
  hub->AddEngine(f2);
  fFilter = hub;

  // The second argument is the variable that holds the filter, passed so that the call can replace
  // its value. f1 is freed by the call and must not be used again.
  ASSERT_EQ(fFilter->RemoveFilter(f1, fFilter), qvErrNone);
  EXPECT_EQ(fFilter, hub);  // two left: still the hub
  EXPECT_EQ(gFreed, 1);
  ASSERT_EQ(hub->GetCount(), 2);
  EXPECT_EQ(hub->GetEngine(0), f0);
  EXPECT_EQ(hub->GetEngine(1), f2);

  // The count rises by one only: gFreed counts TCountedFilter objects, and the hub is not one.
  // After this call the test uses fFilter and no longer hub.
  ASSERT_EQ(fFilter->RemoveFilter(f0, fFilter), qvErrNone);
  EXPECT_EQ(fFilter, f2);  // the hub gave way to its last member
  EXPECT_EQ(gFreed, 2);
  // Filters 0 and 1 would both refuse this record, so a match shows that only f2 is still asked.
  const uint8_t record[3] = {0, 0, 1};
  EXPECT_TRUE(fFilter->MatchRecord(record));

  ASSERT_EQ(fFilter->RemoveFilter(f2, fFilter), qvErrNone);
  EXPECT_EQ(fFilter, nullptr);
  EXPECT_EQ(gFreed, 3);
}

TEST_F(FilterHub, RemovingTheHubFreesEveryMember)
{
  fFilter = TqvFilterEngineHub::CreateCombined(Filter(0), Filter(1));
  static_cast<TqvFilterEngineHub*>(fFilter)->AddEngine(Filter(2));
  // Here the filter to remove is the one in the variable itself, so the whole hub goes and the
  // variable becomes null.
  ASSERT_EQ(fFilter->RemoveFilter(fFilter, fFilter), qvErrNone);
  EXPECT_EQ(fFilter, nullptr);
  EXPECT_EQ(gFreed, 3);
}

TEST_F(FilterHub, ForeignHandlesAreRefusedAndChangeNothing)
{
  TqvBaseFilterEngine* f0 = Filter(0);
  TqvBaseFilterEngine* inner0 = Filter(1);
  // Builds a hub within a hub: f0 beside inner, which holds filters 1 and 2. Freeing the outer hub
  // frees them all.
  auto* inner = TqvFilterEngineHub::CreateCombined(inner0, Filter(2));
  auto* hub = TqvFilterEngineHub::CreateCombined(f0, inner);
  fFilter = hub;
  // Belongs to no hub, so it keeps its own owner; the refused calls do not take it over.
  std::unique_ptr<TqvBaseFilterEngine, TFree> stranger(Filter(3));

  EXPECT_EQ(hub->ActivateFilter(stranger.get()), qvErrNoSuchFilter);
  EXPECT_EQ(hub->DeactivateFilter(stranger.get()), qvErrNoSuchFilter);
  EXPECT_TRUE(f0->GetActive());
  EXPECT_TRUE(inner0->GetActive());
  EXPECT_EQ(hub->RemoveFilter(stranger.get(), fFilter), qvErrNoSuchFilter);
  // Members of a member hub are not removed from outside it ...
  EXPECT_EQ(hub->RemoveFilter(inner0, fFilter), qvErrNoSuchFilter);
  EXPECT_EQ(fFilter, hub);
  EXPECT_EQ(hub->GetCount(), 2);
  EXPECT_EQ(inner->GetCount(), 2);
  EXPECT_EQ(gFreed, 0);
  // ... but activation reaches them.
  ASSERT_EQ(hub->DeactivateFilter(inner0), qvErrNone);
  EXPECT_FALSE(inner0->GetActive());
  EXPECT_TRUE(f0->GetActive());
}

TEST_F(FilterHub, ActivityIsTheMembers)
{
  TqvBaseFilterEngine* f0 = Filter(0);
  TqvBaseFilterEngine* f1 = Filter(1);
  auto* hub = TqvFilterEngineHub::CreateCombined(f0, f1);
  fFilter = hub;
  EXPECT_TRUE(hub->GetActive());
  EXPECT_TRUE(hub->AnyActive());
  EXPECT_FALSE(hub->AnyInactive());
  // One active member is enough for GetActive, so it stays true while AnyInactive turns true as
  // well.
  ASSERT_EQ(hub->DeactivateFilter(f1), qvErrNone);
  EXPECT_TRUE(hub->GetActive());
  EXPECT_TRUE(hub->AnyInactive());
  ASSERT_EQ(hub->DeactivateFilter(nullptr), qvErrNone);
  EXPECT_FALSE(hub->GetActive());
  EXPECT_FALSE(hub->AnyActive());
  hub->SetActive(true);  // the hub's own flag is not what it reports
  EXPECT_FALSE(hub->GetActive());
  ASSERT_EQ(hub->ActivateFilter(nullptr), qvErrNone);
  EXPECT_TRUE(f0->GetActive());
  EXPECT_TRUE(f1->GetActive());
  // The hub passes the call on once to each of its two members.
  hub->EmptyHook();
  EXPECT_EQ(gHooks, 2);
}

TEST_F(FilterHub, ClonesAndDescriptors)
{
  TqvBaseFilterEngine* f0 = Filter(0);
  auto* hub = TqvFilterEngineHub::CreateCombined(f0, Filter(1));
  fFilter = hub;
  // Gives the two members different states, so that the clone shows whether each state is carried
  // over.
  hub->DeactivateFilter(f0);
  auto dictionary = test::NewDictionary();
  IqvFieldsSource* source = dictionary->GetFieldsDescriptor();

  std::unique_ptr<TqvBaseFilterEngine, TFree> clone(hub->Clone(source));
  ASSERT_EQ(&clone->ClassType(), &TqvFilterEngineHub::ClassInfo);
  auto* cloned = static_cast<TqvFilterEngineHub*>(clone.get());
  ASSERT_EQ(cloned->GetCount(), 2);
  EXPECT_NE(cloned->GetEngine(0), f0);
  EXPECT_FALSE(cloned->GetEngine(0)->GetActive());
  EXPECT_TRUE(cloned->GetEngine(1)->GetActive());
  EXPECT_EQ(cloned->GetEngine(1)->GetFieldsSource(), source);
  // Both filters would refuse these bytes. The log {1} shows that the cloned member 1 still has
  // its callback and number, and that member 0 is skipped.
  const uint8_t record[2] = {0, 0};
  gAsked.clear();
  EXPECT_FALSE(clone->MatchRecord(record));
  EXPECT_EQ(gAsked, std::vector<uint32_t>{1});  // member 0 is inactive

  std::unique_ptr<TqvBaseFilterDescriptor, TFree> descriptor(hub->CreateDescriptor());
  auto* hubDescriptor = platform::As<TqvFilterDescriptorHub>(descriptor.get());
  ASSERT_NE(hubDescriptor, nullptr);
  ASSERT_EQ(hubDescriptor->GetCount(), 2);
  EXPECT_EQ(static_cast<TqvCallbackFilterDescriptor*>(hubDescriptor->GetDescriptor(1))->GetUserData(), 1u);
  // Valid indexes are 0 and 1, so an index equal to the count is already refused.
  EXPECT_EQ(test::Catch([&] { hubDescriptor->GetDescriptor(2); }).Code, qvErrInvalidDescNum);
  TqvMemoryStream stream;
  EXPECT_EQ(descriptor->WriteToStream(&stream, qvDictStreamVersion), qvErrNotSupported);

  // The registry finds the hub engine for the hub descriptor.
  std::unique_ptr<TqvBaseFilterEngine, TFree> made(
      TqvBaseFilterEngine::CreateForDescriptor(TqvBaseFilterEngine::ClassInfo, descriptor.get(), source));
  ASSERT_EQ(&made->ClassType(), &TqvFilterEngineHub::ClassInfo);
  EXPECT_EQ(static_cast<TqvFilterEngineHub*>(made.get())->GetCount(), 2);

  // The hub's constructor accepts a null descriptor, but one of another descriptor class makes it
  // throw.
  std::unique_ptr<TqvBaseFilterDescriptor, TFree> single(platform::Create<TqvCallbackFilterDescriptor>(0, &Check));
  EXPECT_THROW(platform::Create<TqvFilterEngineHub>(single.get(), source), platform::EInvalidCast);
}

}  // namespace
}  // namespace qvsrFilterEngineHub_test
}  // namespace quill
