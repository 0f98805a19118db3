/*
 * Exercises a string list as a sorted set, as name=value lines, and as text that is split and
 * joined. Each test builds its own list and changes its settings step by step, so later
 * expectations depend on the calls before them. Out-of-range indexes and additions the list
 * refuses surface as EStringListError.
 */
#include "platform/StringList.h"

#include <gtest/gtest.h>

#include "platform/SysUtils.h"

namespace quill::platform {
namespace StringList_test {
namespace {

TEST(StringListTest, SortedListKeepsOrderAndAppliesDuplicatesRule)
{
  TStringList list;
  list.SetSorted(true);
  list.SetDuplicates(TDuplicates::dupError);
  list.Add(u"delta");
  list.Add(u"Alpha");
  list.Add(u"charlie");
  // Order ignores case, since by character code "Alpha" alone would not settle where a capital
  // goes. Each line ends with a break, the last included.
  EXPECT_EQ(list.Text(), u"Alpha\r\ncharlie\r\ndelta\r\n");
  EXPECT_EQ(list.IndexOf(u"ALPHA"), 0);
  EXPECT_THROW(list.Add(u"DELTA"), EStringListError);
  EXPECT_EQ(list.Count(), 3);
  list.SetDuplicates(TDuplicates::dupIgnore);
  // An ignored duplicate returns the index of the entry already there, here "charlie" at 1.
  EXPECT_EQ(list.Add(u"Charlie"), 1);
  EXPECT_EQ(list.Count(), 3);
  list.SetDuplicates(TDuplicates::dupAccept);
  list.Add(u"Charlie");
  EXPECT_EQ(list.Count(), 4);
  // A caller may not choose the place in a sorted list, as that could break its order.
  EXPECT_THROW(list.Insert(0, u"x"), EStringListError);
  list.SetCaseSensitive(true);
  EXPECT_EQ(list.IndexOf(u"ALPHA"), -1);
}

TEST(StringListTest, NameValueAccess)
{
  TStringList list;
  list.SetValue(u"OSError", u"5");
  list.SetValue(u"Action", u"x/y/1");
  // Names match without regard to case, so this replaces the 5 of "OSError" and adds no line.
  list.SetValue(u"oserror", u"7");
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Values(u"OSERROR"), u"7");
  EXPECT_EQ(list.Names(1), u"Action");
  EXPECT_EQ(list.ValueFromIndex(1), u"x/y/1");
  // Setting an empty value removes the line, which takes the count from 2 to 1.
  list.SetValue(u"Action", u"");
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Values(u"missing"), u"");
}

TEST(StringListTest, IndexErrorsNameTheIndex)
{
  TStringList list;
  list.Add(u"a");
  try {
    list.Get(1);
    FAIL();
  } catch (const EStringListError& e) {
    EXPECT_EQ(e.Message(), u"Listenindex \u00FCberschreitet das Maximum (1)");
  }
  EXPECT_THROW(list.Delete(-1), EStringListError);
}

TEST(StringListTest, TextAndCommaTextRoundTrip)
{
  TStringList list;
  // CR LF counts as one break, and a lone LF or CR as one each, giving four lines.
  list.SetText(u"one\r\ntwo\nthree\rfour");
  EXPECT_EQ(list.Count(), 4);
  list.Clear();
  list.Add(u"plain");
  list.Add(u"with blank");
  list.Add(u"say \"hi\"");
  list.Add(u"");
  std::u16string comma = list.CommaText();
  // Blanks and quotes force quoting, inner quotes are doubled, and an empty item is written as a
  // quoted pair so that it survives the way back.
  EXPECT_EQ(comma, u"plain,\"with blank\",\"say \"\"hi\"\"\",\"\"");
  TStringList back;
  back.SetCommaText(comma);
  EXPECT_EQ(back.Text(), list.Text());
}

}  // namespace
}  // namespace StringList_test
}  // namespace quill::platform
