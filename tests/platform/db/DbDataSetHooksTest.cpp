// The order in which the dataset calls its hooks, its error events, the
// required-field check, block reading, controls that are switched off, and
// scrolling without allocations.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dataset/qvdb.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "platform/DbErrors.h"
#include "platform/DbLinks.h"
#include "platform/Variants.h"
#include "tests/engine/storage/index/AllocationCount.h"
#include "tests/support/MemDataSet.h"

namespace quill::test {
namespace DbDataSetHooks_test {
namespace {

using namespace platform;
using TLog = std::vector<std::string>;

// Counts what a link hears.
class TCountingLink : public TDataLink {
 public:
  int Changed = 0;
  int Scrolled = 0;
  int Records = 0;

 protected:
  void DataSetChanged() override { ++Changed; }
  void DataSetScrolled(int32_t) override { ++Scrolled; }
  void RecordChanged(TField*) override { ++Records; }
};

// Each test drives one in-memory dataset over fTable while fLink listens through fSource. Hooks
// records the names of the hooks an action calls, in order, and the GetRecord entries also show
// direction and result, so the expected lists pin down exactly how many records are read.
class DataSetHooks : public ::testing::Test {
 protected:
  void SetUp() override
  {
    fTable.AddField(u"Id", qvtInt32);
    // The last argument makes Name a required field, which the check in Post relies on.
    fTable.AddField(u"Name", qvtNullString, 10, 0, true);
    fDataSet = Create<TMemDataSet>(nullptr);
    fDataSet->SetTable(&fTable);
    fSource = Create<TDataSource>(nullptr);
    fSource->SetDataSet(fDataSet);
    // The link's three buffers set the ring size, and with it the number of GetRecord calls in the
    // expected logs.
    fLink.SetBufferCount(3);
    fLink.SetDataSource(fSource);
  }

  void TearDown() override
  {
    // fLink is a member and outlives TearDown, so it lets go of the source before that is freed;
    // the source in turn goes before its dataset.
    fLink.SetDataSource(nullptr);
    fSource->Free();
    fDataSet->Free();
  }

  // Appends rows with the ids 1 to aCount and the names N1, N2 and so on, then closes the dataset
  // so that a test can log its own opening. With 0 the table stays empty.
  void AddRows(int aCount)
  {
    fDataSet->Open();
    for (int i = 1; i <= aCount; ++i)
      fDataSet->AppendRecord({Variant(i), Variant(u"N" + IntToStr(i))});
    fDataSet->Close();
  }

  // The hooks that aAction calls.
  TLog Hooks(const std::function<void()>& aAction)
  {
    TLog log;
    // The dataset holds a pointer to this local vector, so it must be reset on both ways out, also
    // when aAction throws.
    fDataSet->Log = &log;
    try {
      aAction();
    } catch (...) {
      fDataSet->Log = nullptr;
      throw;
    }
    fDataSet->Log = nullptr;
    return log;
  }

  int32_t CurrentId() const { return fDataSet->FieldByName(u"Id")->GetAsInteger(); }

  TMemTable fTable;
  TMemDataSet* fDataSet = nullptr;
  TDataSource* fSource = nullptr;
  TCountingLink fLink;
};

TEST_F(DataSetHooks, OpenFillsTheRingOfTheLargestLink)
{
  AddRows(5);
  // Three buffers are filled by three forward reads, although the table has five rows.
  EXPECT_EQ(Hooks([&] { fDataSet->Open(); }),
            (TLog{"DoBeforeOpen", "InternalOpen", "InternalInitFieldDefs", "InternalFirst", "GetRecord(next)=ok",
                  "GetRecord(next)=ok", "GetRecord(next)=ok", "DoAfterOpen", "DoAfterScroll"}));
  EXPECT_TRUE(fDataSet->Bof());
  EXPECT_EQ(fDataSet->BufferedRecords(), 3);
  EXPECT_EQ(Hooks([&] { fDataSet->Close(); }), (TLog{"DoBeforeClose", "InternalClose", "DoAfterClose"}));
  EXPECT_EQ(fDataSet->FieldCount(), 0) << "default fields go with the cursor";
}

TEST_F(DataSetHooks, NextReadsOnlyWhenLeavingTheRing)
{
  AddRows(5);
  fDataSet->Open();
  const TLog inside{"DoBeforeScroll", "DoAfterScroll"};
  // The ring holds the ids 1 to 3, so two moves need no read; the third fetches id 4 and drops id
  // 1 from the front.
  EXPECT_EQ(Hooks([&] { fDataSet->Next(); }), inside);
  EXPECT_EQ(Hooks([&] { fDataSet->Next(); }), inside);
  EXPECT_EQ(Hooks([&] { fDataSet->Next(); }), (TLog{"DoBeforeScroll", "GetRecord(next)=ok", "DoAfterScroll"}));
  EXPECT_EQ(CurrentId(), 4);
  EXPECT_EQ(fLink.Scrolled, 3);
  // Back past the ring's front: the cursor first returns to the first
  // buffer's record.
  fDataSet->Prior();
  fDataSet->Prior();
  // The ring now holds 2 to 4 and the active record is 2. The cursor still stands at 4, the record
  // read last, so it has to be set to 2 before a prior read can give 1.
  EXPECT_EQ(Hooks([&] { fDataSet->Prior(); }),
            (TLog{"DoBeforeScroll", "InternalSetToRecord", "GetRecord(prior)=ok", "DoAfterScroll"}));
  EXPECT_EQ(CurrentId(), 1);
  fDataSet->Last();
  EXPECT_EQ(Hooks([&] { fDataSet->Next(); }), (TLog{"DoBeforeScroll", "DoAfterScroll"})) << "at the end";
  EXPECT_TRUE(fDataSet->Eof());
}

TEST_F(DataSetHooks, EditPostAndCancel)
{
  AddRows(5);
  fDataSet->Open();
  EXPECT_EQ(Hooks([&] { fDataSet->Edit(); }),
            (TLog{"DoBeforeEdit", "InternalSetToRecord", "InternalEdit", "DoAfterEdit"}));
  fDataSet->FieldByName(u"Name")->SetAsString(u"Neu");
  // After the write the ring is read afresh from the current record: one read in place and two
  // forward fill the three buffers.
  EXPECT_EQ(Hooks([&] { fDataSet->Post(); }),
            (TLog{"DoBeforePost", "InternalPost", "GetRecord(current)=ok", "GetRecord(next)=ok", "GetRecord(next)=ok",
                  "DoAfterPost"}));
  EXPECT_EQ(fDataSet->FieldByName(u"Name")->GetAsString(), u"Neu");
  fDataSet->Edit();
  fDataSet->FieldByName(u"Name")->SetAsString(u"Verworfen");
  EXPECT_EQ(Hooks([&] { fDataSet->Cancel(); }),
            (TLog{"DoBeforeCancel", "InternalCancel", "GetRecord(current)=ok", "GetRecord(next)=ok",
                  "GetRecord(next)=ok", "DoAfterCancel"}));
  EXPECT_EQ(fDataSet->FieldByName(u"Name")->GetAsString(), u"Neu");
}

TEST_F(DataSetHooks, InsertAppendAndDelete)
{
  AddRows(5);
  fDataSet->Open();
  fDataSet->Next();
  EXPECT_EQ(Hooks([&] { fDataSet->Insert(); }),
            (TLog{"DoBeforeInsert", "DoBeforeScroll", "InternalInitRecord", "InternalInsert", "DoOnNewRecord",
                  "DoAfterInsert", "DoAfterScroll"}));
  EXPECT_EQ(fDataSet->State(), dsInsert);
  EXPECT_TRUE(fDataSet->FieldByName(u"Id")->IsNull());
  fDataSet->FieldByName(u"Id")->SetAsInteger(6);
  fDataSet->FieldByName(u"Name")->SetAsString(u"Sechs");
  // The re-read starts at the new row 6 and takes 5 before it. Going forward from 6 meets the end,
  // so the cursor returns to 5 and reads 4, which gives a ring of 4, 5, 6.
  EXPECT_EQ(Hooks([&] { fDataSet->Post(); }),
            (TLog{"DoBeforePost", "InternalSetToRecord", "InternalPost", "GetRecord(current)=ok",
                  "GetRecord(prior)=ok", "InternalSetToRecord", "GetRecord(next)=eof", "InternalSetToRecord",
                  "GetRecord(prior)=ok", "DoAfterPost"}));
  EXPECT_EQ(CurrentId(), 6) << "a posted insert stands after the older rows";
  EXPECT_EQ(fDataSet->ActiveRecord(), 2) << "nothing follows it, so the ring fills from before";

  fDataSet->First();
  // Only two of the last rows, 6 and 5, are read, which leaves the third buffer for the new
  // record. The cursor then goes to the end again before the insert.
  EXPECT_EQ(Hooks([&] { fDataSet->Append(); }),
            (TLog{"DoBeforeInsert", "DoBeforeScroll", "InternalInitRecord", "InternalLast", "GetRecord(prior)=ok",
                  "GetRecord(prior)=ok", "InternalLast", "InternalInsert", "DoOnNewRecord", "DoAfterInsert",
                  "DoAfterScroll"}));
  EXPECT_EQ(fDataSet->ActiveRecord(), 2) << "the new record below the last ones";
  fDataSet->Cancel();
  EXPECT_EQ(CurrentId(), 6);

  fDataSet->First();
  // The deleted row can no longer be read in place, hence the error entry; three forward reads
  // then fill the ring with 2, 3 and 4.
  EXPECT_EQ(Hooks([&] { fDataSet->Delete(); }),
            (TLog{"DoBeforeDelete", "DoBeforeScroll", "InternalSetToRecord", "InternalDelete",
                  "GetRecord(current)=error", "GetRecord(next)=ok", "GetRecord(next)=ok", "GetRecord(next)=ok",
                  "DoAfterDelete", "DoAfterScroll"}));
  EXPECT_EQ(CurrentId(), 2);
}

TEST_F(DataSetHooks, LocateCentresTheFoundRecord)
{
  AddRows(7);
  fDataSet->Open();
  // The found row 5 is read first, then 4 before it and 6 after it, so it lands in the middle
  // buffer, index 1.
  EXPECT_EQ(Hooks([&] { EXPECT_TRUE(fDataSet->Locate(u"Id", Variant(5), loNone)); }),
            (TLog{"DoBeforeScroll", "LocateRecord", "GetRecord(current)=ok", "GetRecord(prior)=ok",
                  "InternalSetToRecord", "GetRecord(next)=ok", "DoAfterScroll"}));
  EXPECT_EQ(CurrentId(), 5);
  EXPECT_EQ(fDataSet->ActiveRecord(), 1);
  EXPECT_EQ(Hooks([&] { EXPECT_FALSE(fDataSet->Locate(u"Id", Variant(42), loNone)); }),
            (TLog{"DoBeforeScroll", "LocateRecord"}));
  EXPECT_EQ(CurrentId(), 5) << "a failed search leaves the record";
  EXPECT_TRUE(fDataSet->Locate(u"Name", Variant(u"n3"), loCaseInsensitive));
  EXPECT_EQ(CurrentId(), 3);
  EXPECT_EQ(fDataSet->Lookup(u"Id", Variant(6), u"Name").AsString(), u"N6");
  EXPECT_EQ(CurrentId(), 3) << "Lookup does not move";
  EXPECT_TRUE(fDataSet->Lookup(u"Id", Variant(60), u"Name").IsNull());
}

// The post-error event: retry tries again, abort ends silently, fail
// raises; the dataset stays in insert mode with its values after a
// failure.
TEST_F(DataSetHooks, PostErrorEventRetriesAbortsOrFails)
{
  AddRows(2);
  fDataSet->Open();
  int calls = 0;
  TDataAction answer = daRetry;
  fDataSet->OnPostError = [&](TDataSet*, EDatabaseError& aError, TDataAction& aAction) {
    ++calls;
    EXPECT_EQ(dynamic_cast<EqvDatabaseError&>(aError).GetErrorCode(), qvErrKeyViol);
    // The event arrives with daFail preset, so a handler that changes nothing lets the error
    // through.
    EXPECT_EQ(aAction, daFail);
    aAction = answer;
  };
  auto append = [&](int32_t aId) {
    fDataSet->Append();
    fDataSet->FieldByName(u"Id")->SetAsInteger(aId);
    fDataSet->FieldByName(u"Name")->SetAsString(u"X");
  };

  // Two writes fail, so the event answers retry twice and the third attempt stores the row.
  fTable.FailWrites(qvErrKeyViol, 2);
  append(3);
  fDataSet->Post();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(fTable.Rows().size(), 3u);
  EXPECT_EQ(CurrentId(), 3);

  calls = 0;
  answer = daAbort;
  fTable.FailWrites(qvErrKeyViol, 1);
  append(4);
  EXPECT_THROW(fDataSet->Post(), EAbort);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(fDataSet->State(), dsInsert);
  EXPECT_EQ(CurrentId(), 4);

  answer = daFail;
  fTable.FailWrites(qvErrKeyViol, 1);
  try {
    fDataSet->Post();
    FAIL() << "the post must fail";
  } catch (const EqvDatabaseError& e) {
    EXPECT_EQ(e.GetErrorCode(), qvErrKeyViol);
  }
  EXPECT_EQ(fDataSet->State(), dsInsert);
  // The planned failure is used up and the record with id 4 is still pending, so the same post now
  // succeeds and makes four rows.
  fDataSet->Post();
  EXPECT_EQ(fTable.Rows().size(), 4u);
}

TEST_F(DataSetHooks, EditAndDeleteErrorEvents)
{
  AddRows(3);
  fDataSet->Open();
  // Another dataset deletes the current record: the edit finds it gone.
  TMemDataSet* other = Create<TMemDataSet>(nullptr);
  other->SetTable(&fTable);
  other->Open();
  other->Delete();
  other->Free();
  int editCalls = 0;
  fDataSet->OnEditError = [&](TDataSet*, EDatabaseError&, TDataAction& aAction) {
    ++editCalls;
    aAction = daAbort;
  };
  // The handler's abort turns the database error into a silent EAbort, and the dataset stays in
  // browse mode.
  EXPECT_THROW(fDataSet->Edit(), EAbort);
  EXPECT_EQ(editCalls, 1);
  EXPECT_EQ(fDataSet->State(), dsBrowse);

  // Row 1 is gone, so the refresh settles on the next one, 2.
  fDataSet->Refresh();
  EXPECT_EQ(CurrentId(), 2);
  int deleteCalls = 0;
  fDataSet->OnDeleteError = [&](TDataSet*, EDatabaseError&, TDataAction& aAction) {
    ++deleteCalls;
    aAction = daRetry;
  };
  // One locked write: the first attempt calls the event, the retry succeeds and the current record
  // becomes 3.
  fTable.FailWrites(qvErrLocked, 1);
  fDataSet->Delete();
  EXPECT_EQ(deleteCalls, 1);
  EXPECT_EQ(CurrentId(), 3);
  // A record already gone is deleted without complaint.
  fTable.FailWrites(qvErrRecDeleted, 1);
  fDataSet->Delete();
  EXPECT_EQ(deleteCalls, 1);
}

TEST_F(DataSetHooks, RequiredFieldsAreCheckedBeforeTheStorageIsAsked)
{
  AddRows(1);
  fDataSet->Open();
  fDataSet->Insert();
  // Only Id gets a value; Name stays NULL and must stop the post before a row reaches the table.
  fDataSet->FieldByName(u"Id")->SetAsInteger(2);
  try {
    fDataSet->Post();
    FAIL() << "the name is required";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), u"Feld 'Name' muss einen Wert haben");
  }
  EXPECT_EQ(fTable.Rows().size(), 1u);
  EXPECT_EQ(fDataSet->State(), dsInsert);
  EXPECT_THROW(fDataSet->InsertRecord({Variant(3)}), EDatabaseError) << "also for InsertRecord";
  EXPECT_EQ(fTable.Rows().size(), 1u);
}

TEST_F(DataSetHooks, ScrollingAllocatesNothing)
{
  // The ring size is changed before Open, so that the buffers are allocated outside the counted
  // part.
  fLink.SetBufferCount(5);
  AddRows(100);
  fDataSet->Open();
  long allocations = CountAllocations([&] {
    for (int i = 0; i < 60; ++i)
      fDataSet->Next();
    for (int i = 0; i < 70; ++i)
      fDataSet->Prior();
    fDataSet->Last();
    fDataSet->MoveBy(-30);
    fDataSet->MoveBy(12);
    fDataSet->First();
    fDataSet->MoveBy(50);
  });
  EXPECT_EQ(allocations, 0);
  // Sixty steps lead to 61, seventy back stop at 1, Last gives 100, the two moves 70 and 82, and
  // after First the move by 50 ends on 51.
  EXPECT_EQ(CurrentId(), 51);
}

TEST_F(DataSetHooks, DisabledControlsHearOneChangeAtTheEnd)
{
  AddRows(6);
  fDataSet->Open();
  fLink.Changed = fLink.Scrolled = 0;
  fDataSet->DisableControls();
  // Disabling nests: two calls need two EnableControls before the link hears anything.
  fDataSet->DisableControls();
  fDataSet->Next();
  fDataSet->Last();
  fDataSet->EnableControls();
  EXPECT_EQ(fLink.Changed + fLink.Scrolled, 0) << "still disabled once";
  fDataSet->EnableControls();
  EXPECT_EQ(fLink.Changed, 1);
  EXPECT_EQ(fLink.Scrolled, 0);
  EXPECT_EQ(fLink.ActiveRecord(), 2) << "the window follows the dataset";
}

TEST_F(DataSetHooks, BlockReadingWalksForwardWithoutEvents)
{
  AddRows(7);
  fDataSet->Open();
  fLink.Changed = fLink.Scrolled = 0;
  // Seven rows are no multiple of the block size 4, so the walk must also end properly partway
  // through a block.
  fDataSet->SetBlockReadSize(4);
  EXPECT_EQ(fDataSet->State(), dsBlockRead);
  std::vector<int32_t> ids;
  for (fDataSet->First(); !fDataSet->Eof(); fDataSet->Next())
    ids.push_back(CurrentId());
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(fLink.Changed + fLink.Scrolled, 0);
  fDataSet->SetBlockReadSize(0);
  EXPECT_EQ(fDataSet->State(), dsBrowse);
  fDataSet->Close();
  EXPECT_EQ(fDataSet->BlockReadSize(), 0) << "closing ends block reading";
}

// A descendant whose record layout changes while open (as when an index
// dataset switches its index) replaces the ring's buffers and re-reads.
TEST_F(DataSetHooks, RingBuffersCanBeReplacedWhileOpen)
{
  struct TRelayout : TMemDataSet {
    using TMemDataSet::TMemDataSet;
    void Relayout()
    {
      // The cursor is put on the active record while the old buffers still exist, because Resync
      // reads on from the cursor after SetBufListSize(0) has dropped them.
      UpdateCursorPos();
      SetBufListSize(0);
      SetBufListSize(BufferCount() + 1);
      Resync(rmExact);
    }
  };
  fLink.SetDataSource(nullptr);
  TRelayout* ds = Create<TRelayout>(nullptr);
  ds->SetTable(&fTable);
  AddRows(0);
  ds->Open();
  for (int i = 1; i <= 4; ++i)
    ds->AppendRecord({Variant(i), Variant(u"N")});
  ds->First();
  ds->Next();
  ds->Relayout();
  EXPECT_EQ(ds->FieldByName(u"Id")->GetAsInteger(), 2);
  ds->Next();
  EXPECT_EQ(ds->FieldByName(u"Id")->GetAsInteger(), 3);
  ds->Free();
}

TEST_F(DataSetHooks, BookmarksAndRecordNumbers)
{
  AddRows(6);
  fDataSet->Open();
  fDataSet->MoveBy(4);
  TBookmark fifth = fDataSet->GetBookmark();
  fDataSet->First();
  TBookmark first = fDataSet->GetBookmark();
  EXPECT_EQ(fDataSet->CompareBookmarks(first, fifth), -1);
  EXPECT_EQ(fDataSet->CompareBookmarks(fifth, first), 1);
  // An empty bookmark compares as greater than a real one, and two empty ones are equal.
  EXPECT_EQ(fDataSet->CompareBookmarks(TBookmark(), fifth), 1);
  EXPECT_EQ(fDataSet->CompareBookmarks(fifth, TBookmark()), -1);
  EXPECT_EQ(fDataSet->CompareBookmarks(TBookmark(), TBookmark()), 0);
  fDataSet->GotoBookmark(fifth);
  EXPECT_EQ(CurrentId(), 5);
  EXPECT_EQ(fDataSet->RecNo(), 5);
  EXPECT_EQ(fDataSet->ActiveRecord(), 1) << "centred";
  EXPECT_TRUE(fDataSet->BookmarkValid(first));
  fDataSet->First();
  fDataSet->Delete();
  EXPECT_FALSE(fDataSet->BookmarkValid(first));
  EXPECT_THROW(fDataSet->GotoBookmark(first), EqvDatabaseError);
  fDataSet->SetRecNo(3);
  // With row 1 deleted the ids are 2 to 6, so record number 3 is id 4.
  EXPECT_EQ(CurrentId(), 4);
  fDataSet->Insert();
  EXPECT_TRUE(fDataSet->GetBookmark().empty()) << "a new record has no bookmark";
  fDataSet->Cancel();
}

}  // namespace
}  // namespace DbDataSetHooks_test
}  // namespace quill::test
