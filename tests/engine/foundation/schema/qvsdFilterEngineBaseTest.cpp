#include "engine/foundation/schema/qvsdFilterEngineBase.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/foundation/qvllStreams.h"
#include "platform/Streams.h"

namespace quill {
namespace {

// Reads one byte of data; a byte of 0xEE makes it fail.
class TTestFilterDescriptor : public TqvBaseFilterDescriptor {
  QV_CLASS_META(TTestFilterDescriptor, TqvFilterDescriptorClass)
 public:
  explicit TTestFilterDescriptor(platform::TStream* aStream)
  {
    aStream->ReadBuffer(&Value, 1);
    if (Value == 0xEE)
      throw EqvBaseFilterDescriptorException(qvErrInvalidFilter);
  }
  uint8_t Value = 0;
};

constinit const TqvFilterDescriptorClass TTestFilterDescriptor::ClassInfo{
    {{"TTestFilterDescriptor", &TqvBaseFilterDescriptor::ClassInfo}, &TTestFilterDescriptor::GetRegistry},
    &qvFilterDescriptorFactory<TTestFilterDescriptor>};

class FilterDescriptor : public ::testing::Test {
 protected:
  void SetUp() override { TqvBaseRegisterableDescriptor::Register(TTestFilterDescriptor::ClassInfo); }
  void TearDown() override { TqvBaseRegisterableDescriptor::Unregister(TTestFilterDescriptor::ClassInfo); }

  // Stands in the out parameter before a read.
  class TUnset : public TqvBaseFilterDescriptor {
  } fUnset;

  TqvErrorCode Read(const std::string& aBytes, std::unique_ptr<TqvBaseFilterDescriptor>& aDescriptor)
  {
    std::string copy = aBytes;
    TqvStaticMemoryStream stream(copy.data(), static_cast<int32_t>(copy.size()));
    TqvBaseFilterDescriptor* descriptor = &fUnset;
    TqvErrorCode code = TqvBaseFilterDescriptor::ReadFromStream(&stream, descriptor);
    if (descriptor == &fUnset) {
      ADD_FAILURE() << "the out parameter was not set";
      return code;
    }
    aDescriptor.reset(descriptor);
    return code;
  }
};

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
    TqvStaticMemoryStream in(data.data(), 1);
    filter = platform::Create<TTestFilterDescriptor>(&in);
  }
  std::unique_ptr<TqvBaseFilterDescriptor> owned(filter);
  EXPECT_EQ(owned->WriteToStream(&stream, 30400), qvErrNotSupported);
  EXPECT_EQ(stream.Size(), 0);
}

}  // namespace
}  // namespace quill
