/*
 * Checks locale descriptors on their own and as part of a dictionary: how an id is stored, which
 * compare options are kept, and how the storage code page follows from them. A field without its
 * own locale uses that of its table until the dictionary becomes read-only, which fixes the
 * result. The setters accept ids and code pages that are not supported, and CheckValid is what
 * refuses them.
 */
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"

#include <gtest/gtest.h>

#include "SchemaTestSupport.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "platform/Locales.h"

namespace quill {
namespace qvsdLocaleDescriptor_test {
namespace {

using test::Catch;
using test::ReadBody;
using test::WriteBody;

TEST(LocaleDescriptor, NewLocaleIsTheSystemDefault)
{
  TqvLocaleDescriptor locale(nullptr);
  EXPECT_EQ(locale.GetLocale(), platform::GetSystemDefaultLCID());
  EXPECT_NE(locale.GetLocale(), platform::LOCALE_SYSTEM_DEFAULT);
  // The placeholder for the user's default is also turned into the id of the system default, so
  // the placeholder itself is not kept. The 0 set below is kept as it is and gives code page 0.
  locale.SetLocale(platform::LOCALE_USER_DEFAULT);
  EXPECT_EQ(locale.GetLocale(), platform::GetSystemDefaultLCID());
  locale.SetLocale(0);
  EXPECT_EQ(locale.GetLocale(), 0u);
  EXPECT_EQ(locale.GetStorageCodePage(), 0);
}

TEST(LocaleDescriptor, CompareFlags)
{
  TqvLocaleDescriptor locale(nullptr);
  locale.SetCompareFlags(0x1002 | 0x1);  // the ignore-case bit is no option
  EXPECT_TRUE(locale.GetIgnoreNonSpace());
  EXPECT_TRUE(locale.GetUseStringSort());
  EXPECT_FALSE(locale.GetIgnoreKanaType() || locale.GetIgnoreSymbols() || locale.GetIgnoreWidth());
  EXPECT_EQ(locale.GetCompareFlags(), 0x1002u);
  // Five bits, one for each of the five options asked for above.
  locale.SetCompareFlags(0x31006);
  EXPECT_EQ(locale.GetCompareFlags(), 0x31006u);
}

TEST(LocaleDescriptor, StorageCodePages)
{
  struct TCase {
    uint32_t Locale;
    uint16_t Override;
    uint16_t CodePage;
  };
  // An override other than 0 wins: 1031 gives 1252 by itself but 1250 with that override. 0x10407
  // is 1031 (0x407) with a sort order in the upper bits, which does not change its code page.
  for (TCase c : {TCase{1031, 0, 1252}, TCase{1031, 1250, 1250}, TCase{1049, 0, 1251}, TCase{1032, 0, 1253},
                  TCase{0x10407, 0, 1252}}) {
    TqvLocaleDescriptor locale(nullptr);
    locale.SetLocale(c.Locale);
    locale.SetStorageCodePageOverride(c.Override);
    EXPECT_EQ(locale.GetStorageCodePage(), c.CodePage) << c.Locale;
  }
}

TEST(LocaleDescriptor, CheckValidMessages)
{
  TqvLocaleDescriptor locale(nullptr);
  // 0x12345 is 74565 in decimal, the form used in the message.
  locale.SetLocale(0x12345);
  auto e = Catch([&] { locale.CheckValid(); });
  EXPECT_EQ(e.Code, qvErrInvalidLangDrv);
  EXPECT_EQ(e.Message, "Locale not supported/installed: 74565");
  EXPECT_EQ(e.ClassName, "EqvLocaleDescriptorException");
  // A valid locale comes first, so that the next error can only be about the code page.
  locale.SetLocale(1031);
  locale.SetStorageCodePageOverride(4711);
  EXPECT_EQ(Catch([&] { locale.CheckValid(); }).Message, "Invalid codepage: 4711");
  locale.SetStorageCodePageOverride(1250);
  EXPECT_NO_THROW(locale.CheckValid());
}

TEST(LocaleDescriptor, FieldsInheritFromTheirTable)
{
  auto dict = test::NewDictionary();
  TqvFieldDescriptor* field = dict->GetFieldsDescriptor()->AddField(u"Name", u"", qvtNullString, 10, 0, false);
  EXPECT_EQ(field->GetLocaleDescriptor(), nullptr);
  EXPECT_EQ(field->GetStorageCodePage(), 0);
  // The field had no locale and code page 0 before. Now it returns the very object of the table,
  // not a copy.
  dict->AddLocaleDescriptor(nullptr)->SetLocale(1049);
  EXPECT_EQ(field->GetLocaleDescriptor(), dict->GetOwnLocaleDescriptor());
  EXPECT_EQ(field->GetStorageCodePage(), 1251);
  field->AddLocaleDescriptor(nullptr)->SetLocale(1031);
  EXPECT_EQ(field->GetStorageCodePage(), 1252);
  // Back to the inherited locale, so the cached code page checked below is the table's 1251 and
  // not 1252.
  field->RemoveLocaleDescriptor();

  // While the caches are active the effective locale is frozen.
  dict->MakeReadOnly();
  EXPECT_EQ(field->CachedStorageCodePage(), 1251);
  EXPECT_EQ(Catch([&] { dict->GetOwnLocaleDescriptor()->SetLocale(1031); }).Code, qvErrDictReadOnly);
  EXPECT_EQ(Catch([&] { field->AddLocaleDescriptor(nullptr); }).Code, qvErrDictReadOnly);
}

TEST(LocaleDescriptor, BodyAndFormRoundTrip)
{
  auto dict = test::NewDictionary();
  TqvFieldDescriptor* field = dict->GetFieldsDescriptor()->AddField(u"Name", u"", qvtNullString, 10, 0, false);
  TqvLocaleDescriptor* locale = field->AddLocaleDescriptor(nullptr);
  locale->SetLocale(1036);
  locale->SetCompareFlags(0x21004);
  locale->SetStorageCodePageOverride(850);
  EXPECT_EQ(Catch([&] { WriteBody(*locale, 19999); }).Code, qvErrIncompatibleVersion);

  const std::string body = WriteBody(*locale);
  TqvLocaleDescriptor copy(nullptr);
  // A different locale beforehand, so that 1036 can only have come from the body.
  copy.SetLocale(1049);
  ReadBody(copy, body);
  EXPECT_TRUE(copy.IsEqual(locale));
  EXPECT_EQ(copy.GetCompareFlags(), 0x21004u);
  EXPECT_EQ(copy.GetStorageCodePageOverride(), 850);
  EXPECT_EQ(WriteBody(copy), body);

  // Reading does not normalise: a stored 2048 stays 2048.
  TqvLocaleDescriptor system(nullptr);
  std::string stored = WriteBody(system);
  // 1033 is 0x0409, stored low byte first after the type byte 3. The search relies on the system
  // default being 1033, and the assertion below stops the test if it is not.
  const std::string id = std::string("\x03\x09\x04", 3);  // Int16 1033
  const size_t at = stored.find(id);
  ASSERT_NE(at, std::string::npos);
  // Bytes 00 08 make 0x0800, which is 2048. The explicit length of 3 is needed because the zero
  // byte would otherwise end the string early.
  stored.replace(at, 3, std::string("\x03\x00\x08", 3));
  ReadBody(system, stored);
  EXPECT_EQ(system.GetLocale(), 2048u);
}

}  // namespace
}  // namespace qvsdLocaleDescriptor_test
}  // namespace quill
