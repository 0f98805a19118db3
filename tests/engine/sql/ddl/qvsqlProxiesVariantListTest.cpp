// Variant lists: unset entries, tags, locales, types and the bounds.
#include <gtest/gtest.h>

#include "engine/foundation/qvllBde.h"
#include "engine/sql/ddl/qvsqlProxiesVariantList.h"

namespace quill {
namespace qvsqlProxiesVariantList_test {
namespace {

using platform::Variant;

// Both tests pin how the lists answer for entries that are missing or out of range. Lookups such
// as GetWithTag and GetLocale answer zero, null or nullptr past the end, while Set raises a range
// error there. Each test fills one list step by step, so later checks rest on earlier writes.
TEST(SqlVariantListTest, EntriesAreUnsetUntilWritten)
{
  platform::TIntfPtr<IqvVariantList> list = CreateVariantList(2);
  EXPECT_EQ(list->GetCount(), 2);
  EXPECT_FALSE(list->IsAssigned(0));
  // Starting from 5 and 7 shows that the lookup past the end overwrites both outputs.
  int32_t tag = 5;
  Variant value(7);
  EXPECT_EQ(list->GetWithTag(9, tag, value), 0);
  EXPECT_EQ(tag, 0);
  EXPECT_TRUE(value.IsNull());
  EXPECT_NE(list->Get(0, value), 0) << "an unset entry is an assertion failure, answered as its code";
  EXPECT_THROW(list->GetValue(1, value), platform::EAssertionFailed);
  // Two entries allow indexes 0 and 1; 2 and -1 lie just outside.
  EXPECT_THROW(list->Set(2, Variant(1), 0), platform::ERangeError);
  EXPECT_THROW(list->Set(-1, Variant(1), 0), platform::ERangeError);

  list->Set(1, Variant(u"x"), 42);
  EXPECT_EQ(list->Get(1, value), 0);
  EXPECT_EQ(value.AsString(), u"x");
  EXPECT_EQ(list->GetTag(1), 42);
  list->SetValue(1, Variant(3));
  EXPECT_EQ(list->GetTag(1), 42) << "SetValue keeps the tag";
  // The test only compares this address and never reads a descriptor through it.
  const auto* locale = reinterpret_cast<const TqvLocaleDescriptor*>(&value);
  list->SetWithLocale(0, Variant(1), locale);
  EXPECT_EQ(list->GetLocale(0), locale);
  EXPECT_EQ(list->GetLocale(5), nullptr);
}

TEST(SqlVariantListTest, TypedEntries)
{
  platform::TIntfPtr<IqvTypedVariantList> list = CreateTypedVariantList(3);
  list->SetTyped(2, Variant(u"abc"), qvtWideString, 40, nullptr);
  EXPECT_EQ(list->GetDataType(2), qvtWideString);
  EXPECT_EQ(list->GetSize(2), 40);
  list->SetExistingValue(2, Variant(u"d"));
  const TqvLocaleDescriptor* locale = nullptr;
  Variant value;
  EXPECT_EQ(list->GetValueAndLocale(2, locale, value), 0);
  EXPECT_EQ(value.AsString(), u"d");
  // The value still holds "d" here, so null proves it was reset.
  EXPECT_EQ(list->GetValueAndLocale(7, locale, value), 0);
  EXPECT_TRUE(value.IsNull());
  EXPECT_THROW(list->SetExistingValue(0, Variant(1)), platform::EAssertionFailed);
  EXPECT_THROW(list->GetDataType(1), platform::EAssertionFailed);
}

}  // namespace
}  // namespace qvsqlProxiesVariantList_test
}  // namespace quill
