/*
 * Checks how a record mapper is stored as a class name followed by a body, and how a bad stream is
 * refused. Reading looks the class up by the name in the stream, so both tests register the base
 * class before they read. Expected bytes are spelled out or built with TValues, then compared with
 * what a mapper writes and with what the mapper read back from them writes again. A counter of
 * live test doubles shows whether a failed read leaves an object behind.
 */
#include "engine/foundation/schema/qvsdRecordMapperDescriptorBase.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "MapperDescriptorDoubles.h"
#include "SchemaTestSupport.h"

namespace quill {
namespace qvsdRecordMapperDescriptorBase_test {
namespace {

using test::TFieldMapping;
using test::TTestRecordMapperDescriptor;
using test::TValues;

class RecordMapperDescriptor : public test::MapperDoublesTest {
 protected:
  TqvRecordMapperPtr Read(const std::string& aBytes)
  {
    // The raw pointer goes into an owning one at once, so the object is freed even when a later
    // check ends the test early.
    return test::ReadFrom(aBytes, [](platform::TReader& aReader) {
      return TqvRecordMapperPtr(
          TqvBaseRecordMapperDescriptor::CreateFromReader(TqvBaseRecordMapperDescriptor::ClassInfo, aReader));
    });
  }
};

TEST_F(RecordMapperDescriptor, WritesAndReadsItsBodyUnderItsClassName)
{
  // The base is not registered by start-up; the concrete classes are.
  EXPECT_EQ(TqvBaseRegisterableDescriptor::FindClassByName(TqvBaseRecordMapperDescriptor::ClassInfo,
                                                           u"TqvBaseRecordMapperDescriptor"),
            nullptr);
  // Has to follow the lookup above, which expects nullptr, and precede the reads, since the first
  // case names the base class.
  test::TRegistered base(TqvBaseRecordMapperDescriptor::ClassInfo);

  TqvRecordMapperPtr plain(TqvBaseRecordMapperDescriptor::ClassInfo.Create());
  std::unique_ptr<TTestRecordMapperDescriptor> fresh(platform::Create<TTestRecordMapperDescriptor>());
  std::unique_ptr<TTestRecordMapperDescriptor> mapped(platform::Create<TTestRecordMapperDescriptor>());
  mapped->Fields = {{u"Name", u"Title"}, {u"Preis", u"Betrag"}};
  mapped->ApplyDefaults = false;
  struct TCase {
    const char* What;
    TqvBaseRecordMapperDescriptor* Mapper;
    std::string Bytes;
  };
  // Byte 7 opens a class name and 0x1D is its length, 29; 02 01 is body version 1. The second case
  // goes on with 01 00, an empty list, and 09 for true. It contains a zero byte, so the length 34
  // has to be given or the string would end there.
  const TCase cases[] = {
      {"base", plain.get(), std::string("\x07\x1DTqvBaseRecordMapperDescriptor\x02\x01", 33)},
      {"no field mappings, defaults applied", fresh.get(),
       std::string("\x07\x1BTTestRecordMapperDescriptor\x02\x01\x01\x00\x09", 34)},
      {"two field mappings, defaults not applied", mapped.get(),
       TValues()
           .Ident(u"TTestRecordMapperDescriptor")
           .Int(1)
           .List(true)
           .Str(u"Name")
           .Str(u"Title")
           .Str(u"Preis")
           .Str(u"Betrag")
           .List(false)
           .Bool(false)
           .Get()},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(test::WrittenWithClassName(*c.Mapper), c.Bytes);
    TqvRecordMapperPtr read = Read(c.Bytes);
    ASSERT_EQ(&read->ClassType(), &c.Mapper->ClassType());
    EXPECT_EQ(test::WrittenWithClassName(*read), c.Bytes);
  }
  // Index 2 is the mapper with two field mappings; a case inserted ahead of it would shift this.
  TqvRecordMapperPtr read = Read(cases[2].Bytes);
  auto* copy = platform::As<TTestRecordMapperDescriptor>(read.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Fields, mapped->Fields);
  EXPECT_FALSE(copy->ApplyDefaults);
}

TEST_F(RecordMapperDescriptor, RefusesUnknownClassesAndVersionsWithoutLeavingAnObject)
{
  test::TRegistered base(TqvBaseRecordMapperDescriptor::ClassInfo);
  struct TCase {
    const char* What;
    std::string Bytes;
    TqvErrorCode Code;
    const char* Message;
  };
  // The version 0 case carries a complete body, so the version is what gets refused and not a
  // stream that ends early. A null message is not compared.
  const TCase cases[] = {
      {"unknown class", TValues().Ident(u"TNoSuchMapper").Int(1).Get(), qvErrUnsupportedDescriptor,
       "RecordMapperDescriptor class is not supported: TNoSuchMapper"},
      // The table mapper family's classes are not record mappers.
      {"class of the table mapper family", TValues().Ident(u"TqvBaseTableMapperDescriptor").Int(1).Get(),
       qvErrUnsupportedDescriptor, "RecordMapperDescriptor class is not supported: TqvBaseTableMapperDescriptor"},
      {"base body version 2", TValues().Ident(u"TqvBaseRecordMapperDescriptor").Int(2).Get(),
       qvErrIncompatibleStream, nullptr},
      {"concrete body version 0",
       TValues().Ident(u"TTestRecordMapperDescriptor").Int(0).List(true).List(false).Bool(true).Get(),
       qvErrIncompatibleStream, nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    std::string bytes = c.Bytes;
    TqvStaticMemoryStream stream(bytes.data(), static_cast<int32_t>(bytes.size()));
    TqvReader reader(&stream);
    test::TCaught caught = test::Catch([&] {
      // The temporary owner frees the object should the read succeed, so it cannot disturb the
      // counter.
      TqvRecordMapperPtr(TqvBaseRecordMapperDescriptor::CreateFromReader(TqvBaseRecordMapperDescriptor::ClassInfo,
                                                                        reader));
    });
    EXPECT_EQ(caught.Code, c.Code);
    EXPECT_EQ(caught.ClassName, "EqvBaseRecordMapperDescriptorException");
    if (c.Message) {
      EXPECT_EQ(caught.Message, c.Message);
    }
    // Base mappers are not counted, so this tells most in the case that names the test double.
    EXPECT_EQ(test::gLiveMapperDoubles, 0);
  }}

}  // namespace
}  // namespace qvsdRecordMapperDescriptorBase_test
}  // namespace quill
