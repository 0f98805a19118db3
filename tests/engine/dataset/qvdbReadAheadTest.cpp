// A table walked with Next reads the records that follow in batches of the
// server cursor and hands them out one by one. What the walk shows must be
// what single steps show: every change made meanwhile by another session,
// by another table of the same session (also inside a transaction), and by
// the walking table itself; positions for editing, deleting, Prior,
// bookmarks and ranges; filters. Real engine, real folder, TqvTable only.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbSession.h"
#include "engine/dataset/qvdbTable.h"
#include "platform/DbDefs.h"
#include "platform/DbFields.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"
#include "tests/engine/dataset/DatasetRealEngine.h"
#include "tests/engine/dataset/DatasetTestSupport.h"
#include "tests/engine/dataset/FaultCursor.h"

namespace quill {
namespace qvdbReadAhead_test {
namespace {

using test::MakeComponent;
using test::TComponentPtr;

// Keys 10, 20, ..., 10 * kRows; Text "t<key>".
constexpr int32_t kRows = 400;

class ReadAhead : public ::testing::Test {
 protected:
  void SetUp() override
  {
    fFolder = std::make_unique<test::TRealDatasetFolder>();
    for (int i = 0; i < 2; ++i) {
      fSessions[i] = MakeComponent<TqvSession>(nullptr);
      fSessions[i]->SetName(i == 0 ? u"Walker" : u"Other");
      fSessions[i]->SetServerEngine(fFolder->Engine());
      fDatabases[i] = MakeComponent<TqvDatabase>(nullptr);
      fDatabases[i]->SetSession(fSessions[i].get());
      fDatabases[i]->SetAliasPath(fFolder->Path());
    }
    auto table = NewTable(0);
    platform::TFieldDef* key = table->FieldDefs().AddFieldDef();
    key->SetName(u"Key");
    key->SetDataType(platform::ftInteger);
    key->SetRequired(true);
    platform::TFieldDef* text = table->FieldDefs().AddFieldDef();
    text->SetName(u"Text");
    text->SetDataType(platform::ftString);
    text->SetSize(20);
    table->IndexDefs().Add(u"ByKey", u"Key", platform::ixPrimary | platform::ixUnique);
    table->CreateTable();
    table->Open();
    fDatabases[0]->StartTransaction();
    for (int32_t i = 1; i <= kRows; ++i)
      Put(*table, 10 * i, u"t" + platform::IntToStr(10 * i), true);
    fDatabases[0]->Commit();
    fWalker = NewTable(0);
    fWalker->Open();
  }
  void TearDown() override
  {
    fWalker.reset();
    for (int i = 1; i >= 0; --i) {
      fDatabases[i].reset();
      fSessions[i].reset();
    }
    fFolder.reset();
  }

  // A table component on "items" through database aSide (0 the walker's
  // session, 1 the other session), on the index ByKey, not open.
  TComponentPtr<TqvTable> NewTable(int aSide)
  {
    auto table = MakeComponent<TqvTable>(nullptr);
    table->SetDatabase(fDatabases[aSide].get());
    table->SetTableName(u"items");
    table->SetIndexName(u"ByKey");
    return table;
  }
  static void Put(TqvTable& aTable, int32_t aKey, const std::u16string& aText, bool aAppend)
  {
    if (aAppend) {
      aTable.Append();
      aTable.FieldByName(u"Key")->SetAsInteger(aKey);
    } else {
      ASSERT_TRUE(aTable.Locate(u"Key", platform::Variant(aKey), platform::loNone));
      aTable.Edit();
    }
    aTable.FieldByName(u"Text")->SetAsString(aText);
    aTable.Post();
  }
  void Range(int32_t aFrom, int32_t aTo)
  {
    fWalker->SetRangeStart();
    fWalker->FieldByName(u"Key")->SetAsInteger(aFrom);
    fWalker->SetRangeEnd();
    fWalker->FieldByName(u"Key")->SetAsInteger(aTo);
    fWalker->ApplyRange();
  }
  static int32_t Key(TqvTable& aTable) { return aTable.FieldByName(u"Key")->GetAsInteger(); }
  static std::u16string Text(TqvTable& aTable) { return aTable.FieldByName(u"Text")->GetAsString(); }
  // Moves the walker from First to the row of key aKey with Next.
  void WalkTo(int32_t aKey)
  {
    fWalker->First();
    while (!fWalker->Eof() && Key(*fWalker) < aKey)
      fWalker->Next();
    ASSERT_EQ(Key(*fWalker), aKey);
  }
  // The rest of the walk as "key:text" lines, from the next row on.
  std::vector<std::u16string> Rest()
  {
    std::vector<std::u16string> rows;
    for (fWalker->Next(); !fWalker->Eof(); fWalker->Next())
      rows.push_back(platform::IntToStr(Key(*fWalker)) + u":" + Text(*fWalker));
    return rows;
  }
  static std::vector<std::u16string> Expected(int32_t aFrom, int32_t aTo)
  {
    std::vector<std::u16string> rows;
    for (int32_t key = aFrom; key <= aTo; key += 10)
      rows.push_back(platform::IntToStr(key) + u":t" + platform::IntToStr(key));
    return rows;
  }

  std::unique_ptr<test::TRealDatasetFolder> fFolder;
  TComponentPtr<TqvSession> fSessions[2];
  TComponentPtr<TqvDatabase> fDatabases[2];
  TComponentPtr<TqvTable> fWalker;
};

TEST_F(ReadAhead, AWalkShowsEveryRowOnceAndItsBookmarksLeadBack)
{
  std::vector<platform::TBookmark> marks;
  int32_t expected = 10;
  for (fWalker->First(); !fWalker->Eof(); fWalker->Next()) {
    ASSERT_EQ(Key(*fWalker), expected);
    EXPECT_EQ(Text(*fWalker), u"t" + platform::IntToStr(expected));
    if (expected % 370 == 0)
      marks.push_back(fWalker->GetBookmark());
    expected += 10;
  }
  EXPECT_EQ(expected, 10 * kRows + 10);
  ASSERT_EQ(marks.size(), 10u);
  for (size_t i = 0; i < marks.size(); ++i) {
    fWalker->GotoBookmark(marks[i]);
    EXPECT_EQ(Key(*fWalker), int32_t(370 * (i + 1)));
  }
  // Prior from the middle of a batch steps back one row at a time.
  WalkTo(1230);
  fWalker->Prior();
  EXPECT_EQ(Key(*fWalker), 1220);
  fWalker->Next();
  fWalker->Next();
  EXPECT_EQ(Key(*fWalker), 1240);
}

// Another session's change that lands while a batch is read (after the
// stamp the batch is checked against) ends the batch after its first
// record: the walk skips none of its records and shows the change.
TEST_F(ReadAhead, AChangeWhileABatchIsReadSkipsNoRow)
{
  auto other = NewTable(1);
  other->Open();
  auto walker = MakeComponent<test::TFaultTable>(nullptr);
  walker->SetDatabase(fDatabases[0].get());
  walker->SetTableName(u"items");
  walker->SetIndexName(u"ByKey");
  walker->Open();
  walker->Faults().PassReadAhead = true;
  int32_t batches = 0;
  walker->Faults().DamageBatch = [&](platform::TStream*) {
    if (++batches == 2)
      Put(*other, 3000, u"changed", false);
  };
  std::vector<std::u16string> rows;
  for (walker->First(); !walker->Eof(); walker->Next())
    rows.push_back(platform::IntToStr(Key(*walker)) + u":" + Text(*walker));
  std::vector<std::u16string> want = Expected(10, 10 * kRows);
  want[299] = u"3000:changed";
  EXPECT_EQ(rows, want);
  EXPECT_GT(batches, 2);
}

TEST_F(ReadAhead, ChangesOfAnotherSessionShowOnTheNextStep)
{
  auto other = NewTable(1);
  other->Open();
  WalkTo(1230);
  Put(*other, 1235, u"new", true);
  Put(*other, 1240, u"changed", false);
  ASSERT_TRUE(other->Locate(u"Key", platform::Variant(1250), platform::loNone));
  other->Delete();
  // Committed by a transaction of the other session.
  fDatabases[1]->StartTransaction();
  Put(*other, 1260, u"in transaction", false);
  fDatabases[1]->Commit();
  std::vector<std::u16string> want = {u"1235:new", u"1240:changed", u"1260:in transaction"};
  for (const std::u16string& row : Expected(1270, 10 * kRows))
    want.push_back(row);
  EXPECT_EQ(Rest(), want);
  // An uncommitted change of the other session stays unseen, and its
  // rollback changes nothing for the walk.
  WalkTo(2000);
  fDatabases[1]->StartTransaction();
  Put(*other, 2010, u"never", false);
  EXPECT_EQ(Rest(), Expected(2010, 10 * kRows));
  fDatabases[1]->Rollback();
}

TEST_F(ReadAhead, ChangesOfTheSameSessionShowOnTheNextStep)
{
  // Through another table of the session, outside and inside a
  // transaction (whose changes of one block reuse that block).
  auto same = NewTable(0);
  same->Open();
  WalkTo(1230);
  Put(*same, 1240, u"a", false);
  fDatabases[0]->StartTransaction();
  fWalker->Next();
  EXPECT_EQ(Text(*fWalker), u"a");
  Put(*same, 1250, u"b", false);
  fWalker->Next();
  EXPECT_EQ(Text(*fWalker), u"b");
  Put(*same, 1260, u"c", false);
  Put(*same, 1270, u"d", false);
  fWalker->Next();
  EXPECT_EQ(Text(*fWalker), u"c");
  fDatabases[0]->Rollback();
  std::vector<std::u16string> rest = Rest();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.front(), u"1270:t1270");

  // Through the walking table itself: the row edited and deleted is the
  // one shown, and the walk goes on behind it.
  WalkTo(2230);
  fWalker->Edit();
  fWalker->FieldByName(u"Text")->SetAsString(u"edited");
  fWalker->Post();
  ASSERT_TRUE(same->Locate(u"Key", platform::Variant(2230), platform::loNone));
  EXPECT_EQ(Text(*same), u"edited");
  fWalker->Next();
  EXPECT_EQ(Key(*fWalker), 2240);
  fWalker->Next();
  fWalker->Delete();
  EXPECT_FALSE(same->Locate(u"Key", platform::Variant(2250), platform::loNone));
  EXPECT_EQ(Key(*fWalker), 2260);
  EXPECT_EQ(Rest(), Expected(2270, 10 * kRows));
}

TEST_F(ReadAhead, RangesAndFiltersHoldAcrossBatches)
{
  Range(1000, 2990);
  std::vector<std::u16string> rows;
  for (fWalker->First(); !fWalker->Eof(); fWalker->Next())
    rows.push_back(platform::IntToStr(Key(*fWalker)) + u":" + Text(*fWalker));
  EXPECT_EQ(rows, Expected(1000, 2990));
  // A range set in the middle of a walk applies at once.
  fWalker->CancelRange();
  WalkTo(500);
  Range(3000, 3050);
  EXPECT_EQ(Key(*fWalker), 3000);
  EXPECT_EQ(Rest(), Expected(3010, 3050));
  fWalker->CancelRange();

  fWalker->SetFilterText(u"Text = 't3330' or Text = 't70'");
  fWalker->SetFiltered(true);
  rows.clear();
  for (fWalker->First(); !fWalker->Eof(); fWalker->Next())
    rows.push_back(Text(*fWalker));
  EXPECT_EQ(rows, (std::vector<std::u16string>{u"t70", u"t3330"}));
}

}  // namespace
}  // namespace qvdbReadAhead_test
}  // namespace quill
