/*
 * Follows one resource from registration through lookup and stream reading to removal, with type
 * and name matched regardless of case.
 */
#include "platform/Resources.h"

#include <gtest/gtest.h>

namespace quill::platform {
namespace Resources_test {
namespace {

TEST(ResourcesTest, RegisterFindAndRead)
{
  static const uint8_t kData[] = {1, 2, 3, 4, 5};
  RegisterResource(u"TESTDATA", u"Five", kData, sizeof kData);
  const uint8_t* data = nullptr;
  size_t size = 0;
  ASSERT_TRUE(FindResource(u"testdata", u"FIVE", data, size));
  // The lookup returns the registered address itself, so the bytes must outlive their
  // registration; here they are static.
  EXPECT_EQ(data, kData);
  EXPECT_EQ(size, 5u);
  TResourceStream stream(u"TestData", u"five");
  EXPECT_EQ(stream.Size(), 5);
  uint8_t buffer[8] = {};
  stream.Seek(3, TSeekOrigin::soBeginning);
  // From offset 3 of 5 only two bytes remain, so asking for 8 yields 2, and the next read yields
  // 0.
  EXPECT_EQ(stream.Read(buffer, 8), 2);
  EXPECT_EQ(buffer[0], 4);
  EXPECT_EQ(stream.Read(buffer, 8), 0);
  EXPECT_THROW(stream.Write(buffer, 1), EStreamError);
  UnregisterResource(u"TESTDATA", u"Five");
  EXPECT_FALSE(FindResource(u"TESTDATA", u"Five", data, size));
  try {
    TResourceStream missing(u"TESTDATA", u"Five");
    FAIL() << "found";
  } catch (const EResNotFound& e) {
    EXPECT_EQ(e.Message(), u"Ressource Five nicht gefunden");
  }
}

}  // namespace
}  // namespace Resources_test
}  // namespace quill::platform
