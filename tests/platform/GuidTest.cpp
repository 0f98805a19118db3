#include "platform/Guid.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace quill::platform {
namespace {

TEST(GuidTest, NewGuidsAreRandomVersion4WithTheStandardVariant)
{
  std::set<std::u16string> seen;
  for (int i = 0; i < 64; ++i) {
    TGUID guid;
    ASSERT_TRUE(CreateGUID(guid));
    EXPECT_EQ(guid.D3 >> 12, 4);
    EXPECT_EQ(guid.D4[0] >> 6, 2);
    const std::u16string text = GUIDToString(guid);
    ASSERT_EQ(text.size(), 38u);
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
}

}  // namespace
}  // namespace quill::platform
