// Stand-ins for the concrete record and table mapper descriptors that the
// restructure's mappers register, with their stream bodies:
//   record mapper: Int(1), list begin, per field mapping Str(source field)
//     Str(target field), list end, Bool(apply defaults to unmapped fields)
//   table mapper: the base body, Int(1)
// (The field mappings of the real record mapper are descriptors of their
// own; a pair of names stands in for each here.) Both count their live
// objects, so that tests see what a failed read leaves behind, and are
// registered by MapperDoublesTest for the duration of a test.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/schema/qvsdDictionaryItem.h"
#include "engine/foundation/schema/qvsdRecordMapperDescriptorBase.h"
#include "engine/foundation/schema/qvsdTableMapperDescriptorBase.h"
#include "platform/Filer.h"
#include "platform/Streams.h"

namespace quill::test {

// Live objects of both doubles.
inline int32_t gLiveMapperDoubles = 0;

struct TFieldMapping {
  std::u16string Source;
  std::u16string Target;
  bool operator==(const TFieldMapping&) const = default;
};

class TTestRecordMapperDescriptor : public TqvBaseRecordMapperDescriptor {
  QV_CLASS_META(TTestRecordMapperDescriptor, TqvRecordMapperDescriptorClass)
 public:
  TTestRecordMapperDescriptor() { ++gLiveMapperDoubles; }
  ~TTestRecordMapperDescriptor() override { --gLiveMapperDoubles; }

  void WriteToWriter(platform::TWriter& aWriter, int32_t) override
  {
    aWriter.WriteInteger(1);
    aWriter.WriteListBegin();
    for (const TFieldMapping& f : Fields) {
      aWriter.WriteString(f.Source);
      aWriter.WriteString(f.Target);
    }
    aWriter.WriteListEnd();
    aWriter.WriteBoolean(ApplyDefaults);
  }

  void ReadFromReader(platform::TReader& aReader) override
  {
    if (aReader.ReadInteger() != 1)
      throw EqvBaseRecordMapperDescriptorException(qvErrIncompatibleStream);
    std::vector<TFieldMapping> fields;
    aReader.ReadListBegin();
    while (!aReader.EndOfList()) {
      std::u16string source = aReader.ReadString();
      fields.push_back({std::move(source), aReader.ReadString()});
    }
    aReader.ReadListEnd();
    ApplyDefaults = aReader.ReadBoolean();
    Fields = std::move(fields);
  }

  std::vector<TFieldMapping> Fields;
  bool ApplyDefaults = true;
};

inline constinit const TqvRecordMapperDescriptorClass TTestRecordMapperDescriptor::ClassInfo{
    {{"TTestRecordMapperDescriptor", &TqvBaseRecordMapperDescriptor::ClassInfo},
     &TTestRecordMapperDescriptor::GetRegistry},
    &qvRecordMapperDescriptorFactory<TTestRecordMapperDescriptor>};

class TTestTableMapperDescriptor : public TqvBaseTableMapperDescriptor {
  QV_CLASS_META(TTestTableMapperDescriptor, TqvTableMapperDescriptorClass)
 public:
  TTestTableMapperDescriptor() { ++gLiveMapperDoubles; }
  ~TTestTableMapperDescriptor() override { --gLiveMapperDoubles; }

  void WriteToWriter(platform::TWriter& aWriter, int32_t aStreamVersion) override
  {
    TqvBaseTableMapperDescriptor::WriteToWriter(aWriter, aStreamVersion);
    aWriter.WriteInteger(1);
  }

  void ReadFromReader(platform::TReader& aReader) override
  {
    TqvBaseTableMapperDescriptor::ReadFromReader(aReader);
    if (aReader.ReadInteger() != 1)
      throw EqvBaseTableMapperDescriptorException(qvErrIncompatibleStream);
  }
};

inline constinit const TqvTableMapperDescriptorClass TTestTableMapperDescriptor::ClassInfo{
    {{"TTestTableMapperDescriptor", &TqvBaseTableMapperDescriptor::ClassInfo},
     &TTestTableMapperDescriptor::GetRegistry},
    &qvTableMapperDescriptorFactory<TTestTableMapperDescriptor>};

// Registers both doubles in their families; no double may outlive a test.
class MapperDoublesTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    TqvBaseRegisterableDescriptor::Register(TTestRecordMapperDescriptor::ClassInfo);
    TqvBaseRegisterableDescriptor::Register(TTestTableMapperDescriptor::ClassInfo);
  }
  void TearDown() override
  {
    TqvBaseRegisterableDescriptor::Unregister(TTestTableMapperDescriptor::ClassInfo);
    TqvBaseRegisterableDescriptor::Unregister(TTestRecordMapperDescriptor::ClassInfo);
    EXPECT_EQ(gLiveMapperDoubles, 0) << "mapper objects left behind";
  }
};

// Registers a class in its family for a scope.
class TRegistered {
 public:
  explicit TRegistered(const TqvRegisterableDescriptorClass& aClass) : fClass(aClass)
  {
    TqvBaseRegisterableDescriptor::Register(aClass);
  }
  ~TRegistered() { TqvBaseRegisterableDescriptor::Unregister(fClass); }
  TRegistered(const TRegistered&) = delete;
  TRegistered& operator=(const TRegistered&) = delete;

 private:
  const TqvRegisterableDescriptorClass& fClass;
};

// The values a stream is built from, in the filer's value format.
class TValues {
 public:
  TValues() : fWriter(&fStream) {}
  TValues& Int(int32_t aValue)
  {
    fWriter.WriteInteger(aValue);
    return *this;
  }
  TValues& Str(std::u16string_view aValue)
  {
    fWriter.WriteString(aValue);
    return *this;
  }
  TValues& Ident(std::u16string_view aValue)
  {
    fWriter.WriteIdent(aValue);
    return *this;
  }
  TValues& Bool(bool aValue)
  {
    fWriter.WriteBoolean(aValue);
    return *this;
  }
  TValues& List(bool aBegin)
  {
    aBegin ? fWriter.WriteListBegin() : fWriter.WriteListEnd();
    return *this;
  }
  TValues& Bytes(const std::string& aBytes)
  {
    fWriter.Write(aBytes.data(), static_cast<int32_t>(aBytes.size()));
    return *this;
  }
  std::string Get()
  {
    fWriter.FlushBuffer();
    return std::string(static_cast<const char*>(fStream.Memory()), static_cast<size_t>(fStream.Size()));
  }

 private:
  TqvMemoryStream fStream;
  TqvWriter fWriter;
};

// What a write of aMapper with its class name gives.
template <class T>
std::string WrittenWithClassName(T& aMapper)
{
  TqvMemoryStream stream;
  {
    TqvWriter writer(&stream);
    aMapper.WriteWithClassName(writer, qvDictStreamVersion);
    writer.FlushBuffer();
  }
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

// Runs aRead over a reader of aBytes; the stream must be read to its end
// when aRead returns.
template <class F>
auto ReadFrom(const std::string& aBytes, F&& aRead)
{
  std::string copy = aBytes;
  TqvStaticMemoryStream stream(copy.data(), static_cast<int32_t>(copy.size()));
  TqvReader reader(&stream);
  auto result = aRead(static_cast<platform::TReader&>(reader));
  reader.FlushBuffer();
  EXPECT_EQ(stream.Position(), static_cast<int64_t>(copy.size())) << "stream not read to its end";
  return result;
}

}  // namespace quill::test
