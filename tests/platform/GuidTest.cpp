/*
 * Checks that GUIDs are created, formatted and parsed consistently around one text form: 38
 * characters, with braces around five hyphen-separated groups of hex digits. Formatting gives
 * upper case, while parsing takes either case. The throwing and the non-throwing parser are given
 * the same malformed texts.
 */
#include "platform/Guid.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/SysUtils.h"

namespace quill::platform {
namespace Guid_test {
namespace {

TEST(GuidTest, NewGuidsAreRandomVersion4WithTheStandardVariant)
{
  std::set<std::u16string> seen;
  for (int i = 0; i < 64; ++i) {
    TGUID guid;
    ASSERT_TRUE(CreateGUID(guid));
    // The version is the top four bits of D3. The variant is the top two bits of D4[0], binary 10,
    // hence 2.
    EXPECT_EQ(guid.D3 >> 12, 4);
    EXPECT_EQ(guid.D4[0] >> 6, 2);
    const std::u16string text = GUIDToString(guid);
    ASSERT_EQ(text.size(), 38u);
    // Index 15 is the first digit of D3 and index 20 the first of D4. With the top bits fixed at
    // 10, the latter can only be 8, 9, A or B.
    EXPECT_EQ(text[15], u'4');
    EXPECT_NE(std::u16string(u"89AB").find(text[20]), std::u16string::npos);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(GuidTest, RegistryForm)
{
  TGUID guid{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  EXPECT_EQ(GUIDToString(guid), u"{01234567-89AB-CDEF-0123-456789ABCDEF}");
  EXPECT_EQ(StringToGUID(u"{01234567-89ab-cdef-0123-456789ABCDEF}"), guid);
  TGUID fresh;
  ASSERT_TRUE(CreateGUID(fresh));
  EXPECT_EQ(StringToGUID(GUIDToString(fresh)), fresh);
}

TEST(GuidTest, TextThatIsNoRegistryFormIsRefused)
{
  for (const char16_t* text : {u"", u"01234567-89AB-CDEF-0123-456789ABCDEF", u"{01234567-89AB-CDEF-0123-456789ABCDE}",
                               u"{01234567-89AB-CDEF-0123-456789ABCDEFF}", u"{01234567+89AB-CDEF-0123-456789ABCDEF}",
                               u"{0123456G-89AB-CDEF-0123-456789ABCDEF}", u"[01234567-89AB-CDEF-0123-456789ABCDEF]"})
  {
    EXPECT_THROW(StringToGUID(text), EConvertError) << Utf16ToUtf8(text);
    // Recognisable values show that a failed parse leaves its output argument as it was.
    TGUID unchanged{1, 2, 3, {4}};
    EXPECT_FALSE(TryStringToGUID(text, unchanged)) << Utf16ToUtf8(text);
    EXPECT_EQ(unchanged, (TGUID{1, 2, 3, {4}}));
  }
  TGUID read;
  ASSERT_TRUE(TryStringToGUID(u"{01234567-89ab-cdef-0123-456789ABCDEF}", read));
  EXPECT_EQ(GUIDToString(read), u"{01234567-89AB-CDEF-0123-456789ABCDEF}");
  try {
    StringToGUID(u"kein GUID");
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"'kein GUID' ist kein g\u00FCltiger GUID-Wert");
  }
}

}  // namespace
}  // namespace Guid_test
}  // namespace quill::platform
