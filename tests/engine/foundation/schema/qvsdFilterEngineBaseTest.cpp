/*
 * Checks filter descriptors and the engines built for them. The first half registers a small
 * descriptor class and reads it from byte strings that start with a class name, comparing error
 * codes and the returned pointer. The second half registers an engine class and follows engines
 * through creation from a descriptor, activation, removal and cloning. Global counters of live
 * objects and a reference-counting fields source show at the end of each engine test whether
 * ownership was kept.
 */
#include "engine/foundation/schema/qvsdFilterEngineBase.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/foundation/qvllStreams.h"
#include "platform/Streams.h"

namespace quill {
namespace qvsdFilterEngineBase_test {
namespace {

// Reads one byte of data; a byte of 0xEE makes it fail.
class TTestFilterDescriptor : public TqvBaseFilterDescriptor {
  QV_CLASS_META(TTestFilterDescriptor, TqvFilterDescriptorClass)
 public:
  // Reading happens in the constructor, so both failures, a missing byte and the value 0xEE, leave
  // it as exceptions. ReadFromStream has to turn them into an error code.
  explicit TTestFilterDescriptor(platform::TStream* aStream)
  {
    aStream->ReadBuffer(&Value, 1);
    if (Value == 0xEE)
      throw EqvBaseFilterDescriptorException(qvErrInvalidFilter);
  }
  uint8_t Value = 0;
};

// The class record holds the name looked up in the stream, the parent class, the registry and the
// factory that builds an object from the stream. constinit makes it ready before any dynamic
// initialisation runs.
constinit const TqvFilterDescriptorClass TTestFilterDescriptor::ClassInfo{
    {{"TTestFilterDescriptor", &TqvBaseFilterDescriptor::ClassInfo}, &TTestFilterDescriptor::GetRegistry},
    &qvFilterDescriptorFactory<TTestFilterDescriptor>};

class FilterDescriptor : public ::testing::Test {
 protected:
  // Registered and taken out again around each test, so the registry is left as it was found.
  void SetUp() override { TqvBaseRegisterableDescriptor::Register(TTestFilterDescriptor::ClassInfo); }
  void TearDown() override { TqvBaseRegisterableDescriptor::Unregister(TTestFilterDescriptor::ClassInfo); }

  // Stands in the out parameter before a read.
  class TUnset : public TqvBaseFilterDescriptor {
  } fUnset;

  TqvErrorCode Read(const std::string& aBytes, std::unique_ptr<TqvBaseFilterDescriptor>& aDescriptor)
  {
    // The stream works on the caller's memory through a non-const pointer, so it gets a copy that
    // lives until the read is over.
    std::string copy = aBytes;
    TqvStaticMemoryStream stream(copy.data(), static_cast<int32_t>(copy.size()));
    TqvBaseFilterDescriptor* descriptor = &fUnset;
    TqvErrorCode code = TqvBaseFilterDescriptor::ReadFromStream(&stream, descriptor);
    // ReadFromStream must set the pointer on failure too. The placeholder is a member of the
    // fixture, so it must not reach the owning pointer below, which would delete it.
    if (descriptor == &fUnset) {
      ADD_FAILURE() << "the out parameter was not set";
      return code;
    }
    aDescriptor.reset(descriptor);
    return code;
  }
};

// Builds the stream form: one byte with the length of the name, the name, then the data of the
// class. "TTestFilter" has 11 letters and so starts with 0x0B.
std::string Serialised(const std::string& aName, const std::string& aData)
{
  return std::string(1, static_cast<char>(aName.size())) + aName + aData;
}

TEST_F(FilterDescriptor, ReadsTheClassNamedInTheStream)
{
  struct TCase {
    const char* What;
    std::string Bytes;
    TqvErrorCode Code;
  };
  // The error code depends on where reading stops. A name that cannot be read in full gives
  // qvErrInvalidParam; an unknown class, or one whose constructor throws, gives qvErrNotSupported.
  const TCase cases[] = {
      {"full name", Serialised("TTestFilterDescriptor", "\x07"), qvErrNone},
      {"name without Descriptor", Serialised("TTestFilter", "\x07"), qvErrNone},
      {"empty stream", "", qvErrInvalidParam},
      {"only the length byte", std::string("\x0B"), qvErrInvalidParam},
      {"name cut short", std::string("\x0BTTest"), qvErrInvalidParam},
      {"unknown class", Serialised("TOtherFilter", "\x07"), qvErrNotSupported},
      {"class that fails to read", Serialised("TTestFilter", "\xEE"), qvErrNotSupported},
      {"class data missing", Serialised("TTestFilter", ""), qvErrNotSupported},
  };
  for (const TCase& c : cases) {
    std::unique_ptr<TqvBaseFilterDescriptor> descriptor;
    EXPECT_EQ(Read(c.Bytes, descriptor), c.Code) << c.What;
    if (c.Code == qvErrNone) {
      auto* read = platform::As<TTestFilterDescriptor>(descriptor.get());
      ASSERT_NE(read, nullptr) << c.What;
      EXPECT_EQ(read->Value, 7);
    } else {
      // On failure the pointer is set to nullptr, so callers need not free anything.
      EXPECT_EQ(descriptor, nullptr) << c.What;
    }
  }
}

TEST_F(FilterDescriptor, TheBaseNeitherReadsNorWrites)
{
  TqvMemoryStream stream;
  EXPECT_THROW(TqvBaseFilterDescriptor::CreateFromStream(&stream), EqvBaseFilterDescriptorException);
  TTestFilterDescriptor* filter = nullptr;
  {
    std::string data("\x05");
    // The stream is needed just while the constructor reads its one byte, so it may go out of
    // scope before the descriptor does.
    TqvStaticMemoryStream in(data.data(), 1);
    filter = platform::Create<TTestFilterDescriptor>(&in);
  }
  std::unique_ptr<TqvBaseFilterDescriptor> owned(filter);
  EXPECT_EQ(owned->WriteToStream(&stream, 30400), qvErrNotSupported);
  // The refused write must not leave part of a descriptor in the stream.
  EXPECT_EQ(stream.Size(), 0);
}

}  // namespace
}  // namespace qvsdFilterEngineBase_test
}  // namespace quill

// ---------------------------------------------------------------------------
// Filter engines

namespace quill {
namespace qvsdFilterEngineBase_test {
namespace {

// A fields source that only counts its references.
class TCountingSource : public IqvFieldsSource {
 public:
  int32_t _AddRef() noexcept override { return ++Count; }
  // Only counts and does not delete at zero, because the source is a member of the fixture and not
  // a heap object.
  int32_t _Release() noexcept override { return --Count; }
  bool GetRecordFieldRaw(int32_t, uint16_t&, const uint8_t*&, bool&, uint16_t&, uint16_t&, const uint8_t*) override
  {
    return false;
  }
  void GetRecordFieldValue(const uint8_t*, int32_t, platform::Variant&) override {}
  int32_t HasCursor() override { return 0; }
  int32_t IndexOfField(std::u16string_view) const override { return -1; }
  int32_t GetFieldCount() const override { return 0; }
  IqvFieldInfo* GetFieldInfo(int32_t) override { return nullptr; }
  platform::TObject* GetCursor() override { return nullptr; }
  int32_t GetKeyDataOffset() override { return 0; }

  int32_t Count = 0;
};

// Raised in constructors and lowered in destructors. TearDown expects both counters back at zero,
// so a leaked object fails the test that made it.
int gLiveDescriptors = 0;
int gLiveEngines = 0;

// A descriptor whose class name holds "Descriptor" twice in two letter
// cases, and one without an engine.
class TSampleDescriptor : public TqvBaseFilterDescriptor {
  QV_CLASS_META(TSampleDescriptor, TqvFilterDescriptorClass)
 public:
  TSampleDescriptor() { ++gLiveDescriptors; }
  ~TSampleDescriptor() override { --gLiveDescriptors; }
};
// The registered name differs from the C++ name on purpose: replacing "Descriptor" in both places,
// whatever its case, gives "TEngineSampleFilterEngine". The factory is the inherited
// CreateFromStream, which throws, so these objects are made by Create instead.
constinit const TqvFilterDescriptorClass TSampleDescriptor::ClassInfo{
    {{"TDESCRIPTORSampleFilterdescriptor", &TqvBaseFilterDescriptor::ClassInfo}, &TSampleDescriptor::GetRegistry},
    &TSampleDescriptor::CreateFromStream};

class TOrphanDescriptor : public TqvBaseFilterDescriptor {
  QV_CLASS_META(TOrphanDescriptor, TqvFilterDescriptorClass)
};
// Its name leads to "TOrphanFilterEngine", which no test registers.
constinit const TqvFilterDescriptorClass TOrphanDescriptor::ClassInfo{
    {{"TOrphanFilterDescriptor", &TqvBaseFilterDescriptor::ClassInfo}, &TOrphanDescriptor::GetRegistry},
    &TOrphanDescriptor::CreateFromStream};

class TSampleEngine : public TqvBaseFilterEngine {
  QV_CLASS_META(TSampleEngine, TqvFilterEngineClass)
 public:
  TSampleEngine(TqvBaseFilterDescriptor* aDescriptor, IqvFieldsSource* aSource)
      : TqvBaseFilterEngine(aDescriptor, aSource)
  {
    ++gLiveEngines;
  }
  ~TSampleEngine() override { --gLiveEngines; }
  // Hands a new descriptor to the caller, who has to free it; the clone test checks the counter
  // for that.
  TqvBaseFilterDescriptor* CreateDescriptor() override { return platform::Create<TSampleDescriptor>(); }
  bool MatchRecord(const uint8_t*) override { return !GetActive(); }
};
constinit const TqvFilterEngineClass TSampleEngine::ClassInfo{
    {{"TEngineSampleFilterEngine", &TqvBaseFilterEngine::ClassInfo}, &TSampleEngine::GetRegistry},
    &qvFilterEngineFactory<TSampleEngine>};

// Lets a unique_ptr give objects up through Free instead of a plain delete.
struct TFreeObject {
  void operator()(platform::TObject* aObject) const { aObject->Free(); }
};
template <class T>
using TOwned = std::unique_ptr<T, TFreeObject>;

class FilterEngine : public ::testing::Test {
 protected:
  void SetUp() override { TqvBaseRegisterableEngine::Register(TSampleEngine::ClassInfo); }
  // Runs after the locals of the test body are gone, so engines held by owning pointers have
  // already been destroyed and have released the source.
  void TearDown() override
  {
    TqvBaseRegisterableEngine::Unregister(TSampleEngine::ClassInfo);
    EXPECT_EQ(gLiveEngines, 0);
    EXPECT_EQ(gLiveDescriptors, 0);
    EXPECT_EQ(fSource.Count, 0) << "fields source references left";
  }

  // The descriptor is freed on return while the engine lives on, so an engine must not depend on
  // its descriptor after construction. The caller owns the result.
  TqvBaseFilterEngine* NewEngine(IqvFieldsSource* aSource)
  {
    TOwned<TSampleDescriptor> descriptor(platform::Create<TSampleDescriptor>());
    return TqvBaseFilterEngine::CreateForDescriptor(TqvBaseFilterEngine::ClassInfo, descriptor.get(), aSource);
  }

  TCountingSource fSource;
};

TEST_F(FilterEngine, TheEngineClassIsTheDescriptorsWithDescriptorReplacedByEngine)
{
  TOwned<TqvBaseFilterEngine> engine(NewEngine(&fSource));
  // Compares the addresses of the class records, so it checks the exact class and not just a
  // matching name.
  EXPECT_EQ(&engine->ClassType(), &TSampleEngine::ClassInfo);
  EXPECT_EQ(engine->GetFieldsSource(), &fSource);
  // The engine holds exactly one reference to its source.
  EXPECT_EQ(fSource.Count, 1);

  // A descriptor whose engine name is not registered makes creation throw, and the message carries
  // the derived engine name.
  TOrphanDescriptor orphan;
  try {
    TqvBaseFilterEngine::CreateForDescriptor(TqvBaseFilterEngine::ClassInfo, &orphan, &fSource);
    ADD_FAILURE() << "no error";
  } catch (const EqvBaseFilterEngineException& e) {
    EXPECT_EQ(e.GetErrorCode(), qvErrUnknownSubEngine);
    EXPECT_EQ(platform::Utf16ToUtf8(e.GetErrorMessage()), "Unknown Filter engine: \"TOrphanFilterEngine\"");
  }
}

TEST_F(FilterEngine, ActivationAnswersOnlyForItself)
{
  TOwned<TqvBaseFilterEngine> engine(NewEngine(&fSource));
  TOwned<TqvBaseFilterEngine> other(NewEngine(nullptr));
  EXPECT_FALSE(engine->GetActive());
  EXPECT_TRUE(engine->AnyInactive());

  // An engine that is not this one is answered with qvErrNoSuchFilter, and the state stays as it
  // was.
  EXPECT_EQ(engine->ActivateFilter(other.get()), qvErrNoSuchFilter);
  EXPECT_FALSE(engine->GetActive());
  // nullptr names no particular filter and so activates the engine it is called on.
  EXPECT_EQ(engine->ActivateFilter(nullptr), qvErrNone);
  EXPECT_TRUE(engine->GetActive());
  EXPECT_TRUE(engine->AnyActive());
  EXPECT_FALSE(engine->AnyInactive());

  EXPECT_EQ(engine->DeactivateFilter(other.get()), qvErrNoSuchFilter);
  EXPECT_TRUE(engine->GetActive());
  EXPECT_EQ(engine->DeactivateFilter(engine.get()), qvErrNone);
  EXPECT_FALSE(engine->GetActive());
  EXPECT_EQ(engine->ActivateFilter(engine.get()), qvErrNone);
  EXPECT_TRUE(engine->GetActive());
  EXPECT_FALSE(other->GetActive());
}

TEST_F(FilterEngine, RemoveFreesOnlyTheEngineItNames)
{
  // Held by a plain pointer because RemoveFilter frees the engine; an owning pointer would free it
  // a second time.
  TqvBaseFilterEngine* engine = NewEngine(&fSource);
  TOwned<TqvBaseFilterEngine> other(NewEngine(nullptr));
  TqvBaseFilterEngine* ref = engine;
  // Naming another engine frees neither of the two and leaves the reference as it was.
  EXPECT_EQ(engine->RemoveFilter(other.get(), ref), qvErrNoSuchFilter);
  EXPECT_EQ(ref, engine);
  EXPECT_EQ(gLiveEngines, 2);
  // The engine frees itself during its own call, clears the caller's reference and releases the
  // source. It must not be used afterwards.
  EXPECT_EQ(engine->RemoveFilter(engine, ref), qvErrNone);
  EXPECT_EQ(ref, nullptr);
  EXPECT_EQ(gLiveEngines, 1);
  EXPECT_EQ(fSource.Count, 0);
}

TEST_F(FilterEngine, CloneKeepsClassAndStateOverItsOwnSource)
{
  for (bool active : {false, true}) {
    // The original has no source, so the one reference counted later can come only from the clone.
    TOwned<TqvBaseFilterEngine> engine(NewEngine(nullptr));
    engine->SetActive(active);
    TOwned<TqvBaseFilterEngine> clone(engine->Clone(&fSource));
    EXPECT_EQ(&clone->ClassType(), &TSampleEngine::ClassInfo);
    EXPECT_EQ(clone->GetActive(), active);
    EXPECT_EQ(clone->GetFieldsSource(), &fSource);
    EXPECT_EQ(gLiveDescriptors, 0) << "the clone's descriptor was not freed";
  }
}

}  // namespace
}  // namespace qvsdFilterEngineBase_test
}  // namespace quill
