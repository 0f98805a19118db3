/*
 * Tests a record engine that stores rows in variable-length heap segments, through its calls and
 * through the stored bytes. Each test builds a table from a dictionary, adds, changes or deletes
 * records inside a transaction, then compares Read, Walk and Count with the raw segments and with
 * CheckHeap, which returns the blocks of the chain in order. A segment begins with a flag byte: 1
 * marks a moved body, 2 a plain image, 4 a forwarder and 8 padding. The corruption tests overwrite
 * links in pinned blocks, expect an error code and roll back, so that the committed table stays
 * whole.
 */
#include "engine/storage/qvseRecordEngineVariable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdFilterEngineCallback.h"
#include "engine/storage/qvseRecordCompressionEngine.h"
#include "tests/engine/storage/VariableRecordTestSupport.h"

namespace quill::test {
namespace qvseRecordEngineVariable_test {
namespace {

using TFilterPtr = std::unique_ptr<TqvBaseFilterEngine, TqvFreeObject>;

// Takes the number from the first four bytes of an uncompressed record image. It doesn't work on a
// stored segment, which has a flag byte and possibly a null map in front.
int32_t NrOf(const uint8_t* aRecord)
{
  return qvLoadInt32(aRecord);
}

// Filter callback that accepts even numbers and ignores its first argument. Of the records left by
// VariableNavigationTest it accepts 13: fifteen even numbers up to 30, less the deleted 12 and 20.
bool EvenNr(uint32_t, const uint8_t* aRecord)
{
  return NrOf(aRecord) % 2 == 0;
}

// A dictionary of one Int32 field (record length 8), stored through the
// given compression.
class SmallRecordTest : public VariableRecordTest {
 protected:
  // Starts from a fresh dictionary each time, so one test can build a second table with another
  // compression. The field and the record descriptor must be in place before CreateTable. An
  // earlier table is closed and fName changed first.
  void BuildSmall(std::u16string_view aCompression)
  {
    fDict.reset(qvNewItem<TqvServerDataDict>());
    fDict->GetFieldsDescriptor()->AddField(u"Nr", u"", qvtInt32, 0, 0, false);
    AddVariableRecords(aCompression);
    CreateTable();
  }

  // Needs fLength, so a table must have been built. InitRecord runs before the field is set, which
  // gives the bytes outside the field a defined value; the tests compare whole images.
  TBytes IntRecord(int32_t aNr)
  {
    TBytes record(static_cast<size_t>(fLength));
    fDict->GetFieldsDescriptor()->InitRecord(record.data());
    fDict->GetFieldsDescriptor()->SetRecordFieldData(0, record.data(), &aNr);
    return record;
  }
};

// Both forms end up 10 bytes long: 1 + 5 + 4 for Smart, 1 + 8 + 1 for the plain image. That is one
// byte more than the 9 of a forwarding segment. In the Smart form the last byte, 4, counts itself
// and the three zeros before it, and the Int32 lies low byte first.
TEST_F(SmallRecordTest, ShortFormsArePaddedToNineBytes)
{
  // Smart: a null map byte and the Int32, 5 bytes, raised to 9 with the
  // pad count last.
  BuildSmall(u"Smart");
  ASSERT_EQ(fLength, 8);
  TTransactionPtr transaction = NewTransaction(*fManager);
  const TBytes record = IntRecord(0x01020304);
  const TqvRefNr refNr = Add(transaction.get(), record);
  EXPECT_EQ(Segment(transaction.get(), refNr), (TBytes{8, 0xFE, 4, 3, 2, 1, 0, 0, 0, 4}));
  EXPECT_EQ(Read(transaction.get(), refNr), record);
  Commit(transaction);
  Close();
  fName = "plain.qv1";

  // Null: the flags 2 + 8, the 8 record bytes and one pad byte.
  BuildSmall(u"");
  // An empty compression name must select the null engine, otherwise the expected bytes below
  // would describe the wrong form.
  ASSERT_NE(platform::As<TqvNullRecordCompressionEngine>(Engine().GetCompressionEngine()), nullptr);
  transaction = NewTransaction(*fManager);
  const TqvRefNr plain = Add(transaction.get(), record);
  TBytes expected = {0x0A};
  expected.insert(expected.end(), record.begin(), record.end());
  expected.push_back(0);
  EXPECT_EQ(Segment(transaction.get(), plain), expected);
  EXPECT_EQ(Read(transaction.get(), plain), record);
  Commit(transaction);
}

// Here the payload already has 9 bytes (1 + 4 + 3 + 1), so no padding is added and flag 8 stays
// clear.
TEST_F(VariableRecordTest, StoredFormsOfLongerRecords)
{
  Build(2000, u"Smart");
  ASSERT_EQ(fLength, 2012);
  TTransactionPtr transaction = NewTransaction(*fManager);
  const TBytes record = Record(7, 3);
  const TqvRefNr refNr = Add(transaction.get(), record);
  // Flags 0, the null map, the Int32, "hij" and its terminator.
  EXPECT_EQ(Segment(transaction.get(), refNr), (TBytes{0, 0xFC, 7, 0, 0, 0, 'h', 'i', 'j', 0}));
  EXPECT_EQ(Read(transaction.get(), refNr), record);
  EXPECT_EQ(Count(transaction.get()), 1);
  Commit(transaction);
  Close();
  fName = "plain.qv1";

  // Without compression the whole image follows flag 2, so the same three-character record takes
  // 2013 bytes instead of 10.
  Build(2000, u"Null");
  transaction = NewTransaction(*fManager);
  const TqvRefNr plain = Add(transaction.get(), record);
  const TBytes segment = Segment(transaction.get(), plain);
  ASSERT_EQ(segment.size(), 1u + 2012);
  EXPECT_EQ(segment[0], 2);
  EXPECT_TRUE(std::equal(record.begin(), record.end(), segment.begin() + 1));
  Commit(transaction);
}

TEST_F(VariableRecordTest, TheDictionaryAndTheDescriptorAreChecked)
{
  struct TCase {
    int32_t Units;
    uint8_t Index;  // 255: refused
  };
  // L = units + 1 + 4 rounded up to 4, + 4; a block must hold L + 25.
  const TCase cases[] = {{4050, 0}, {4064, 1}, {20000, 3}, {65504, 255}};
  // Worked through: 4050 gives L = 4060 and needs 4085, which fits a 4 KB block, index 0. 4064
  // gives 4076 and needs 4101, just too much, so index 1. 20000 needs 20037 and gets index 3.
  // 65504 needs 65541, past 65536, and is refused. The block size is thus chosen during
  // validation, from the uncompressed length.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Units);
    fDict.reset(qvNewItem<TqvServerDataDict>());
    fDict->GetFieldsDescriptor()->AddField(u"Daten", u"", qvtByteArray, c.Units, 0, false);
    fDict->AddRecordDescriptor(&TqvHeapRecordDescriptor::ClassInfo)->SetRecordEngine(u"Variable");
    if (c.Index == 255) {
      EXPECT_EQ(ErrorOf<EqvVariableRecordEngineException>([&] { fDict->ValidateAndUpgrade(true); }),
                qvErrRecordTooBig);
      continue;
    }
    fDict->ValidateAndUpgrade(true);
    EXPECT_EQ(fDict->GetFilesDescriptor()->GetFile(0)->GetBlockSizeIndex(), c.Index);
  }

  std::u16string message;
  fDict.reset(qvNewItem<TqvServerDataDict>());
  fDict->GetFieldsDescriptor()->AddField(u"Nr", u"", qvtInt32, 0, 0, false);
  // Only the engine name is set here; the record descriptor is still the dictionary's default one,
  // and its type is what gets refused.
  fDict->GetRecordDescriptor()->SetRecordEngine(u"Variable");
  EXPECT_EQ(ErrorOf([&] { fDict->ValidateAndUpgrade(true); }, &message), qvErrInvalidDesc);
  EXPECT_NE(message.find(u"Record descriptor must be a TqvHeapRecordDescriptor is required"), std::u16string::npos);
  // Created without validation, the engine refuses the descriptor too.
  fFile = CreateTableFile(fName);
  fAccess = std::make_unique<TqvBlockAccess>(fFile.get(), 0, u"variable");
  TTransactionPtr transaction = NewTransaction(*fManager);
  EXPECT_EQ(ErrorOf([&] { TqvBaseRecordEngine::CreateForDictionary(fDict.get(), {fAccess.get()}, transaction.get()); },
                    &message),
            qvErrInvalidDesc);
  EXPECT_NE(message.find(u"TqvHeapRecordDescriptor is required"), std::u16string::npos);
  transaction->Rollback();

  // With a heap descriptor in place the type check passes, so validation gets as far as the
  // compression name and fails there with a different code.
  auto* heapRecord =
      static_cast<TqvHeapRecordDescriptor*>(fDict->AddRecordDescriptor(&TqvHeapRecordDescriptor::ClassInfo));
  heapRecord->SetRecordEngine(u"Variable");
  heapRecord->AddRecordCompressionDescriptor()->SetCompressionEngine(u"Nope");
  EXPECT_EQ(ErrorOf([&] { fDict->ValidateAndUpgrade(true); }, &message), qvErrUnknownSubEngine);
  EXPECT_NE(message.find(u"Unknown RecordCompression engine: \"Nope\""), std::u16string::npos);
}

// Records of 1800 characters fill a block with two; a small one grows.
class MovingRecordTest : public VariableRecordTest {
 protected:
  // The small record must share its block with a big one, or growing it would not force a move.
  // From 100 to 1500 characters it needs 1400 more bytes than the two big records leave free. The
  // commit lets later tests roll back to exactly this state.
  void SetUp() override
  {
    VariableRecordTest::SetUp();
    Build();
    TTransactionPtr transaction = NewTransaction(*fManager);
    fSmall = Add(transaction.get(), Record(1, 100));
    fBig1 = Add(transaction.get(), Record(2, 1800));
    fBig2 = Add(transaction.get(), Record(3, 1800));
    Commit(transaction);
    ASSERT_EQ(qvRefNrBlock(fSmall), qvRefNrBlock(fBig2));
  }

  // The address a forwarding segment names.
  TqvRefNr BodyOf(TqvBaseTransaction* aTransaction, TqvRefNr aRefNr)
  {
    const TBytes forward = Segment(aTransaction, aRefNr);
    EXPECT_EQ(forward.size(), 9u);
    EXPECT_EQ(forward[0], 4);
    // The slot is stored at offset 1 and the block at offset 5, while qvMakeRefNr takes the block
    // first. With the flag byte this makes 1 + 4 + 4 = 9 bytes.
    return qvMakeRefNr(qvLoadUInt32(forward.data() + 5), qvLoadUInt32(forward.data() + 1));
  }

  TqvRefNr fSmall = 0;
  TqvRefNr fBig1 = 0;
  TqvRefNr fBig2 = 0;
};

// Follows one record through its life: home, moved out, moved again, back home. Callers keep using
// fSmall throughout; only the forwarding segment behind it changes.
TEST_F(MovingRecordTest, GrowthThatForcesAMoveKeepsTheRecordReference)
{
  TTransactionPtr transaction = NewTransaction(*fManager);
  const TBytes grown = Record(1, 1500);
  TBytes old(static_cast<size_t>(fLength));
  // The old image comes back in full, uncompressed, through the third argument; other calls pass
  // null there when they don't need it.
  fEngine->ModifyRecord(transaction.get(), grown.data(), old.data(), fSmall);
  EXPECT_EQ(old, Record(1, 100));
  const TqvRefNr body = BodyOf(transaction.get(), fSmall);
  EXPECT_NE(qvRefNrBlock(body), qvRefNrBlock(fSmall));
  EXPECT_EQ(Segment(transaction.get(), body)[0], 1);  // a moved body, compressed
  EXPECT_EQ(Read(transaction.get(), fSmall), grown);
  EXPECT_EQ(Count(transaction.get()), 3);
  // Walks give the record's own RefNr with the new data, never the body's.
  const std::vector<TqvRefNr> walk = Walk(transaction.get());
  EXPECT_EQ(std::set<TqvRefNr>(walk.begin(), walk.end()), (std::set<TqvRefNr>{fSmall, fBig1, fBig2}));
  EXPECT_EQ(walk.size(), 3u);
  TBytes buffer(static_cast<size_t>(fLength));
  TqvRefNr refNr = 0;
  // Slot 0 lies before the block's first record, so the next record from there is fSmall. The
  // engine must follow the forwarder to fill the buffer, yet report the address of the forwarder.
  fEngine->GetNextRecord(transaction.get(), refNr, buffer.data(), qvMakeRefNr(qvRefNrBlock(fSmall), 0));
  EXPECT_EQ(refNr, fSmall);
  EXPECT_EQ(buffer, grown);
  // The body's own address is no record reference.
  std::u16string message;
  // If the body's address were accepted, a body could be changed or deleted while its forwarder
  // still pointed at it.
  EXPECT_EQ(ErrorOf<EqvVariableRecordEngineException>(
                [&] { fEngine->ModifyRecord(transaction.get(), grown.data(), nullptr, body); }, &message),
            qvErrBadRefNr);
  EXPECT_NE(message.find(u"Record reference number is invalid"), std::u16string::npos);
  EXPECT_EQ(ErrorOf([&] { fEngine->DeleteRecord(transaction.get(), body); }), qvErrBadRefNr);
  CheckHeap(transaction.get());
  Commit(transaction);

  // Modified again, the old body goes before the new data is placed.
  transaction = NewTransaction(*fManager);
  const TBytes regrown = Record(11, 1700);
  fEngine->ModifyRecord(transaction.get(), regrown.data(), old.data(), fSmall);
  EXPECT_EQ(old, grown);
  EXPECT_EQ(Read(transaction.get(), fSmall), regrown);
  // The old body's block was freed and taken again: it holds the new body
  // alone.
  const TqvRefNr body2 = BodyOf(transaction.get(), fSmall);
  {
    // The 16-bit count at offset 24 would be 2 if the old body were still there. The inner scope
    // ends the pin before the record is modified again.
    TqvPinnedBlock block = Heap().GetDataBlock(transaction.get(), qvRefNrBlock(body2), false);
    EXPECT_EQ(qvLoadUInt16(block.Data() + 24), 1);
  }
  // Small again, it comes back into its own segment.
  fEngine->ModifyRecord(transaction.get(), Record(1, 50).data(), nullptr, fSmall);
  EXPECT_EQ(Segment(transaction.get(), fSmall)[0], 0);
  EXPECT_EQ(Read(transaction.get(), fSmall), Record(1, 50));
  EXPECT_NE(ErrorOf([&] { Segment(transaction.get(), body2); }), 0);
  CheckHeap(transaction.get());
  Commit(transaction);
  // Reading after a reopen, with no transaction, shows that the homecoming reached the file and
  // not just memory.
  Reopen();
  EXPECT_EQ(Read(nullptr, fSmall), Record(1, 50));
}

TEST_F(MovingRecordTest, DeletingAMovedRecordFreesBodyAndForwarder)
{
  TTransactionPtr transaction = NewTransaction(*fManager);
  fEngine->ModifyRecord(transaction.get(), Record(1, 1500).data(), nullptr, fSmall);
  const TqvRefNr body = BodyOf(transaction.get(), fSmall);
  const uint32_t blocks = BlockCount(transaction.get());
  // Two blocks are in the chain: the home block and the one that holds nothing but the body.
  EXPECT_EQ(CheckHeap(transaction.get()).size(), 2u);
  fEngine->DeleteRecord(transaction.get(), fSmall);
  EXPECT_EQ(Count(transaction.get()), 2);
  EXPECT_EQ(ErrorOf([&] { Read(transaction.get(), fSmall); }), qvErrSegmentDeleted);
  // The body was its block's only segment: the block went back to the file.
  EXPECT_NE(ErrorOf([&] { Segment(transaction.get(), body); }), 0);
  // The file doesn't shrink: BlockCount stays the same while the chain drops from two blocks to
  // one.
  EXPECT_EQ(BlockCount(transaction.get()), blocks);
  EXPECT_EQ(CheckHeap(transaction.get()).size(), 1u);
  EXPECT_EQ(Walk(transaction.get()).size(), 2u);
  CheckHeap(transaction.get());
  // A rollback brings the record back.
  Rollback(transaction);
  // The move and the deletion belong to the same transaction, so the rollback undoes both and the
  // original 100 characters return.
  EXPECT_EQ(Read(nullptr, fSmall), Record(1, 100));
  EXPECT_EQ(Count(nullptr), 3);
}

TEST_F(VariableRecordTest, TooLargeRecordsAreRefusedBeforeAnythingChanges)
{
  // A ByteArray of 4052 bytes: as a Smart form (a null map byte more) it
  // exceeds the largest heap segment of a 4 KB block.
  fDict.reset(qvNewItem<TqvServerDataDict>());
  // By the size rule, L is 4064 and L + 25 is 4089, so validation still settles on a 4 KB block.
  // The limit is therefore met only when a record is stored, not when the table is built.
  fDict->GetFieldsDescriptor()->AddField(u"Daten", u"", qvtByteArray, 4052, 0, false);
  AddVariableRecords(u"Smart");
  CreateTable();
  ASSERT_EQ(fDict->GetFilesDescriptor()->GetFile(0)->GetBlockSizeIndex(), 0);
  TTransactionPtr transaction = NewTransaction(*fManager);

  TBytes empty(static_cast<size_t>(fLength));
  fDict->GetFieldsDescriptor()->InitRecord(empty.data());
  TBytes full = empty;
  const TBytes bytes(4052, 0x42);
  fDict->GetFieldsDescriptor()->SetRecordFieldData(0, full.data(), bytes.data());
  const TqvRefNr small = Add(transaction.get(), empty);
  // Taken after the small record is in, so that any block claimed by the refused insert would show
  // as a difference.
  const uint32_t blocks = BlockCount(transaction.get());
  TqvRefNr refNr = 0;
  std::u16string message;
  EXPECT_EQ(ErrorOf([&] { fEngine->AddRecord(transaction.get(), refNr, full.data()); }, &message), qvErrRecordTooBig);
  EXPECT_NE(message.find(u"Maximum record size has been exceeded"), std::u16string::npos);
  EXPECT_EQ(refNr, 0);
  EXPECT_EQ(Count(transaction.get()), 1);
  EXPECT_EQ(BlockCount(transaction.get()), blocks);
  // A refused change must leave the old segment alone. If the old data were released before the
  // size check, the read below would fail.
  EXPECT_EQ(ErrorOf([&] { fEngine->ModifyRecord(transaction.get(), full.data(), nullptr, small); }),
            qvErrRecordTooBig);
  EXPECT_EQ(Read(transaction.get(), small), empty);
  EXPECT_EQ(Walk(transaction.get()), std::vector<TqvRefNr>{small});
  Commit(transaction);
}

// Records 1..30 of varying length in several blocks; 5, 12 and 20 deleted,
// 7 and 8 moved.
class VariableNavigationTest : public VariableRecordTest {
 protected:
  // Every third record has 900 characters, the others 40 + nr, so record 3 has 900 and record 7
  // has 47. The long ones spread the table over several blocks. Records 7 and 8 then grow from 47
  // and 48 characters to 1900, which pushes them out of their home blocks. 27 records remain.
  void SetUp() override
  {
    VariableRecordTest::SetUp();
    Build();
    TTransactionPtr transaction = NewTransaction(*fManager);
    for (int32_t nr = 1; nr <= 30; ++nr)
      fRefs[nr] = Add(transaction.get(), Record(nr, size_t(nr % 3 == 0 ? 900 : 40 + nr)));
    for (int32_t nr : {5, 12, 20}) {
      fEngine->DeleteRecord(transaction.get(), fRefs[nr]);
      fRefs.erase(nr);
    }
    for (int32_t nr : {7, 8})
      fEngine->ModifyRecord(transaction.get(), Record(nr, 1900).data(), nullptr, fRefs[nr]);
    Commit(transaction);
    TqvCallbackFilterDescriptor descriptor(0, &EvenNr);
    fEven.reset(TqvBaseFilterEngine::CreateForDescriptor(TqvBaseFilterEngine::ClassInfo, &descriptor, nullptr));
    fEven->ActivateFilter(nullptr);
  }
  void TearDown() override
  {
    // The filter goes first, in the reverse order of SetUp, before the base fixture is taken down.
    fEven.reset();
    VariableRecordTest::TearDown();
  }

  // Reads with no transaction, so it sees the committed state, and goes through the forwarder for
  // records 7 and 8.
  int32_t NrAt(TqvRefNr aRefNr) { return NrOf(Read(nullptr, aRefNr).data()); }

  std::map<int32_t, TqvRefNr> fRefs;
  TFilterPtr fEven;
};

TEST_F(VariableNavigationTest, WalksPositionsAndVisits)
{
  const std::vector<TqvRefNr> forward = Walk(nullptr);
  std::vector<TqvRefNr> backward = Walk(nullptr, true);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(forward, backward);
  std::set<TqvRefNr> expected;
  for (const auto& [nr, refNr] : fRefs)
    expected.insert(refNr);
  EXPECT_EQ(std::set<TqvRefNr>(forward.begin(), forward.end()), expected);
  ASSERT_EQ(forward.size(), 27u);
  EXPECT_EQ(Count(nullptr), 27);
  EXPECT_GT(CheckHeap(nullptr).size(), 3u);

  // Positions count along the walk, with and without the filter.
  std::vector<TqvRefNr> even;
  for (TqvRefNr refNr : forward)
    if (NrAt(refNr) % 2 == 0)
      even.push_back(refNr);
  // Positions start at 1 and the flag counts from the far end: the first of 27 records is at 1
  // forwards and 27 backwards. GotoRecordPosition is the inverse. With the filter only accepted
  // records count, and asking for a rejected one gives qvErrNoCurrRec.
  for (size_t i = 0; i < forward.size(); ++i) {
    int32_t position = 0;
    EXPECT_EQ(fEngine->GetRecordPosition(nullptr, nullptr, false, position, forward[i]), 0);
    EXPECT_EQ(position, int32_t(i + 1));
    EXPECT_EQ(fEngine->GetRecordPosition(nullptr, nullptr, true, position, forward[i]), 0);
    EXPECT_EQ(position, int32_t(forward.size() - i));
    TqvRefNr refNr = 0;
    EXPECT_EQ(fEngine->GotoRecordPosition(nullptr, int32_t(i + 1), false, nullptr, refNr), 0);
    EXPECT_EQ(refNr, forward[i]);
    const bool isEven = NrAt(forward[i]) % 2 == 0;
    position = 0;
    EXPECT_EQ(fEngine->GetRecordPosition(nullptr, fEven.get(), false, position, forward[i]),
              isEven ? 0 : qvErrNoCurrRec);
    if (isEven) {
      EXPECT_EQ(even[size_t(position - 1)], forward[i]);
    }
  }
  // The 5 is there to be overwritten: a position one past the 27 records must reset the reference
  // to 0.
  TqvRefNr refNr = 5;
  EXPECT_EQ(fEngine->GotoRecordPosition(nullptr, 28, false, nullptr, refNr), qvErrEOF);
  EXPECT_EQ(refNr, 0);
  // Counts from the end among the accepted records, so position 2 is the last but one of them.
  EXPECT_EQ(fEngine->GotoRecordPosition(nullptr, 2, true, fEven.get(), refNr), 0);
  EXPECT_EQ(refNr, even[even.size() - 2]);
  int32_t position = 0;
  // No record has this slot, so the count runs through the table without meeting it and ends with
  // qvErrEOF.
  const TqvRefNr deleted = qvMakeRefNr(qvRefNrBlock(fRefs[4]), 60000);
  EXPECT_EQ(fEngine->GetRecordPosition(nullptr, nullptr, false, position, deleted), qvErrEOF);

  // FindNext and FindPrior hand the records the filter accepts.
  std::vector<int32_t> seen;
  uint8_t* image = nullptr;
  // The incoming refNr is not a starting point: it names a record near the end, yet the search
  // begins at the first one and sees four even records. A nonzero answer from the callback stops
  // the search and leaves refNr at that record.
  fEngine->FindNextRecord(
      nullptr, refNr, fEven.get(), nullptr,
      [&](void*, const uint8_t* aRecord, TqvRefNr) -> uint8_t {
        seen.push_back(NrOf(aRecord));
        return NrOf(aRecord) == NrAt(even[3]) ? 1 : 0;
      },
      &image);
  EXPECT_EQ(refNr, even[3]);
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_NE(image, nullptr);
  // Without filter and record pointer no record is decoded.
  size_t calls = 0;
  // The callback answers 0 each time, so the search passes all 27 records and ends with refNr 0,
  // again regardless of the value it came in with.
  fEngine->FindPriorRecord(
      nullptr, refNr, nullptr, nullptr,
      [&](void*, const uint8_t* aRecord, TqvRefNr) -> uint8_t {
        EXPECT_EQ(aRecord, nullptr);
        ++calls;
        return 0;
      },
      nullptr);
  EXPECT_EQ(refNr, 0);
  EXPECT_EQ(calls, 27u);

  // ProcessRecord: the filter's verdict, then the callback's answer.
  const auto one = [](void*, const uint8_t*, TqvRefNr) -> uint8_t { return 1; };
  // Records 7 and 8 are both moved, so this also covers decoding through a forwarder. The callback
  // answers 1 for either; the 0 for record 7 therefore comes from the filter.
  EXPECT_EQ(fEngine->ProcessRecord(nullptr, &image, fEven.get(), nullptr, one, fRefs[8]), 1);
  EXPECT_EQ(NrOf(image), 8);
  EXPECT_EQ(fEngine->ProcessRecord(nullptr, &image, fEven.get(), nullptr, one, fRefs[7]), 0);
  // Block 0 holds no records, and an address in it is refused as a bad block number.
  EXPECT_EQ(ErrorOf([&] { fEngine->ProcessRecord(nullptr, nullptr, nullptr, nullptr, one, qvMakeRefNr(0, 1)); }),
            qvErrBadBlockNumber);
  EXPECT_EQ(ErrorOf<EqvVariableRecordEngineException>([&] { fEngine->ForEachRecord(nullptr, nullptr); }),
            qvErrNotSupported);
}

TEST_F(VariableNavigationTest, ScanningRawBlocksVisitsEveryRecordOnce)
{
  // A multiset, because a moved record could be reported twice, once for its forwarder and once
  // for its body. A plain set would hide that.
  std::multiset<int32_t> scanned;
  TBytes buffer(static_cast<size_t>(fLength));
  // Starts at 1 to leave out the header block, and takes each image straight from the file,
  // without the engine's block access.
  for (uint32_t block = 1; block < BlockCount(nullptr); ++block) {
    TBytes raw = ReadDiskBlock(fName, block);
    uint8_t* record = buffer.data();
    // The scan hands out 0 as the reference, since a moved body met in a raw block doesn't tell
    // which record it belongs to.
    fEngine->ScanBlockRecords(
        raw.data(), block, nullptr,
        [&](void*, const uint8_t* aRecord, TqvRefNr aRefNr) -> uint8_t {
          EXPECT_EQ(aRefNr, 0);
          scanned.insert(NrOf(aRecord));
          return 0;
        },
        &record);
    // A block image of another number is not scanned.
    EXPECT_EQ(fEngine->ScanBlockRecords(raw.data(), block + 1, nullptr, nullptr, &record), 0);
  }
  std::multiset<int32_t> expected;
  for (const auto& [nr, refNr] : fRefs)
    expected.insert(nr);
  EXPECT_EQ(scanned, expected);

  // A damaged directory ends the scan of its block without harm.
  TBytes raw = ReadDiskBlock(fName, qvRefNrBlock(fRefs[1]));
  // The last two bytes of the usable area belong to the directory. With a bad value there the scan
  // must return 0 rather than throw.
  qvStoreUInt16(raw.data() + fAccess->GetUsableBlockSize() - 2, 9000);
  uint8_t* record = buffer.data();
  EXPECT_EQ(fEngine->ScanBlockRecords(raw.data(), qvRefNrBlock(fRefs[1]), nullptr, nullptr, &record), 0);
}

TEST_F(VariableNavigationTest, DamagedForwardersAndChainsRaiseCorruption)
{
  // A forwarding segment that names another record's own segment.
  TTransactionPtr transaction = NewTransaction(*fManager);
  {
    // Redirects record 7 to the segment of record 1, which is a home segment and lacks the
    // moved-body flag. That missing flag is how a wrong target is noticed. The delete must notice
    // it too, or it would remove record 1, which is read afterwards to make sure.
    TqvHeapSegment forward = Engine().GetHeapEngine()->GetSegment(transaction.get(), true, qvRefNrSlot(fRefs[7]),
                                                                  qvRefNrBlock(fRefs[7]));
    ASSERT_EQ(forward.Length, 9);
    qvStoreUInt32(forward.Data + 1, qvRefNrSlot(fRefs[1]));
    qvStoreUInt32(forward.Data + 5, qvRefNrBlock(fRefs[1]));
  }
  EXPECT_EQ(ErrorOf([&] { Read(transaction.get(), fRefs[7]); }), qvErrFileCorrupt);
  EXPECT_EQ(ErrorOf([&] { fEngine->DeleteRecord(transaction.get(), fRefs[7]); }), qvErrFileCorrupt);
  EXPECT_EQ(NrOf(Read(transaction.get(), fRefs[1]).data()), 1);
  Rollback(transaction);

  // A chain that loops: a long walk notices it, and a single step at a
  // block that links to itself.
  const std::vector<uint32_t> chain = CheckHeap(nullptr);
  ASSERT_GE(chain.size(), 3u);
  transaction = NewTransaction(*fManager);
  {
    TqvPinnedBlock block = Heap().GetDataBlock(transaction.get(), chain[2], true);
    // Offset 16 is the link to the next block. The third block now leads back to the first, whose
    // own prior link doesn't match.
    qvStoreUInt32(block.Data() + 16, chain[0]);
  }
  TqvRefNr refNr = 0;
  EXPECT_EQ(ErrorOf([&] { fEngine->FindNextRecord(transaction.get(), refNr, nullptr, nullptr, nullptr, nullptr); }),
            qvErrFileCorrupt);
  {
    TqvPinnedBlock block = Heap().GetDataBlock(transaction.get(), chain[2], true);
    qvStoreUInt32(block.Data() + 16, chain[2]);
  }
  // Slot 1000 lies past the block's records, so this single step has to follow the next link,
  // which names the same block.
  EXPECT_EQ(ErrorOf([&] { fEngine->GetNextRecord(transaction.get(), refNr, nullptr, qvMakeRefNr(chain[2], 1000)); }),
            qvErrFileCorrupt);
  Rollback(transaction);

  // A ring through the first block whose links all answer each other:
  // single steps (one call per record) cannot count blocks, and are
  // refused when the ring leads back to the start.
  transaction = NewTransaction(*fManager);
  {
    // Both ends are joined, last to first and first to last, so comparing a link with its
    // counterpart finds nothing wrong.
    TqvPinnedBlock block = Heap().GetDataBlock(transaction.get(), chain.back(), true);
    qvStoreUInt32(block.Data() + 16, chain[0]);
  }
  {
    TqvPinnedBlock block = Heap().GetDataBlock(transaction.get(), chain[0], true);
    qvStoreUInt32(block.Data() + 20, chain.back());
  }
  // The same variable is result and starting point, and 0 starts at the respective end of the
  // table. The bound of 1000 is far above the 27 records and keeps the test from running forever
  // if the ring goes unnoticed.
  for (const bool backwards : {false, true}) {
    int32_t steps = 0;
    EXPECT_EQ(ErrorOf([&] {
                refNr = 0;
                do {
                  if (backwards)
                    fEngine->GetPriorRecord(transaction.get(), refNr, nullptr, refNr);
                  else
                    fEngine->GetNextRecord(transaction.get(), refNr, nullptr, refNr);
                } while (refNr != 0 && ++steps < 1000);
              }),
              qvErrFileCorrupt)
        << (backwards ? "backwards" : "forwards");
    EXPECT_LT(steps, 1000);
  }
  Rollback(transaction);
  EXPECT_EQ(Walk(nullptr).size(), 27u);
}

// The chain ends after its second block; the rest forms a ring whose links
// all answer each other. Walks of single steps that start from a record in
// the ring end with the corruption code within the ring's records, both
// ways, also after a walk of the whole chain.
TEST_F(VariableNavigationTest, StepsFromInsideADetachedRingAreRefused)
{
  const std::vector<uint32_t> chain = CheckHeap(nullptr);
  // Four blocks at least: two stay in the chain and two or more form the ring.
  ASSERT_GE(chain.size(), 4u);
  // A complete walk comes first, so that anything the engine remembers from it can't make the ring
  // pass as valid.
  ASSERT_EQ(Walk(nullptr).size(), 27u);
  TTransactionPtr transaction = NewTransaction(*fManager);
  {
    auto header = fAccess->GetHeaderAccess(transaction.get(), true);
    // Offset 8 of the engine's header section names the last block of the chain. It has to move to
    // the second block together with that block's next link, so that the shortened chain agrees
    // with its header.
    qvStoreUInt32(header->GetHeaderData() + Engine().GetSectionOffset() + 8, chain[1]);
  }
  // With five blocks 0 to 4 this leaves the chain 0-1 and the ring 2-3-4-2. The prior link of
  // block 2 is turned to block 4, so nothing in the ring points back into the chain.
  const struct {
    uint32_t Block;
    int32_t At;  // 16 next, 20 prior
    uint32_t To;
  } links[] = {{chain[1], 16, 0}, {chain.back(), 16, chain[2]}, {chain[2], 20, chain.back()}};
  for (const auto& link : links) {
    TqvPinnedBlock block = Heap().GetDataBlock(transaction.get(), link.Block, true);
    qvStoreUInt32(block.Data() + link.At, link.To);
  }
  // Records of the ring: those of its first and last block.
  std::vector<TqvRefNr> starts;
  for (const auto& [nr, refNr] : fRefs)
    if (qvRefNrBlock(refNr) == chain[2] || qvRefNrBlock(refNr) == chain.back())
      starts.push_back(refNr);
  ASSERT_FALSE(starts.empty());
  // Starting at a record, not at 0, is what puts the walk inside the ring; from 0 it would stay in
  // the short chain.
  for (const TqvRefNr start : {starts.front(), starts.back()})
    for (const bool backwards : {false, true}) {
      SCOPED_TRACE(std::to_string(qvRefNrBlock(start)) + (backwards ? " backwards" : " forwards"));
      int32_t steps = 0;
      TqvRefNr refNr = start;
      EXPECT_EQ(ErrorOf([&] {
                  do {
                    if (backwards)
                      fEngine->GetPriorRecord(transaction.get(), refNr, nullptr, refNr);
                    else
                      fEngine->GetNextRecord(transaction.get(), refNr, nullptr, refNr);
                  } while (refNr != 0 && ++steps < 1000);
                }),
                qvErrFileCorrupt);
      // The ring holds fewer records than the whole table, so 27 steps are a generous limit: the
      // refusal must come within about one round.
      EXPECT_LE(steps, 27);
    }
  Rollback(transaction);
  EXPECT_EQ(Walk(nullptr).size(), 27u);
}

}  // namespace
}  // namespace qvseRecordEngineVariable_test
}  // namespace quill::test
