#include "engine/storage/qvseRecordEngineStatic.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/foundation/qvsrTimeout.h"
#include "engine/foundation/qvsrTypes.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdFilterEngineCallback.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "tests/engine/storage/TableTestSupport.h"

namespace quill::test {
namespace qvseRecordEngineStatic_test {
namespace {

using TServerDictPtr = TqvItemPtr<TqvServerDataDict>;
using TFilterPtr = std::unique_ptr<TqvBaseFilterEngine, TqvFreeObject>;

// A table of an Int32 "Nr" at bytes 0..3 and a byte array of aBytes.
TServerDictPtr NewDictionary(int32_t aBytes)
{
  TServerDictPtr dict(qvNewItem<TqvServerDataDict>());
  dict->GetFieldsDescriptor()->AddField(u"Nr", u"", qvtInt32, 0, 0, false);
  dict->GetFieldsDescriptor()->AddField(u"Daten", u"", qvtByteArray, aBytes, 0, false);
  return dict;
}

int32_t NrOf(const uint8_t* aRecord)
{
  return qvLoadInt32(aRecord);
}

// Lets records with an even "Nr" through.
bool EvenNr(uint32_t, const uint8_t* aRecord)
{
  return NrOf(aRecord) % 2 == 0;
}

TEST(StaticRecordGeometry, FollowsTheSlotFormula)
{
  struct TCase {
    int32_t Usable;
    int32_t Length;
    uint16_t PerBlock, Bitmap, Slot, SlotArea;
  };
  const TCase cases[] = {
      {4092, 100, 40, 5, 100, 92}, {4092, 12, 334, 42, 12, 84},     {4092, 500, 8, 1, 504, 60},
      {8188, 100, 81, 11, 100, 88}, {4076, 33, 122, 16, 33, 50},    {4092, 497, 8, 1, 504, 60},
      {4092, 4059, 1, 1, 4059, 33}, {4092, 2, 984, 123, 4, 156},    {4092, 4060, 0, 0, 0, 0},
  };
  for (const TCase& c : cases) {
    TqvStaticRecordGeometry g = qvStaticRecordGeometry(c.Usable, c.Length);
    EXPECT_EQ(g.RecordsPerBlock, c.PerBlock) << c.Usable << "/" << c.Length;
    EXPECT_EQ(g.BitmapSize, c.Bitmap) << c.Usable << "/" << c.Length;
    EXPECT_EQ(g.SlotSize, c.Slot) << c.Usable << "/" << c.Length;
    EXPECT_EQ(g.SlotAreaOffset, c.SlotArea) << c.Usable << "/" << c.Length;
    if (g.RecordsPerBlock > 0) {
      EXPECT_GE(g.SlotAreaOffset, 32 + g.BitmapSize);
      EXPECT_GE(g.SlotSize, c.Length);
    }
  }
}

class StaticRecordTest : public TableFileTest {
 protected:
  // A new table of records of 500 bytes (8 to a 4092-byte block).
  void Build(int32_t aBytes = 491, const std::string& aName = "records.qv1")
  {
    fDict = NewDictionary(aBytes);
    fDict->ValidateAndUpgrade(true);
    fFile = CreateTableFile(aName, fDict->GetFilesDescriptor()->GetFile(0)->GetBlockSizeIndex());
    fFile->SetHighestOwnerId(fDict->GetCurrentID());
    fAccess = std::make_unique<TqvBlockAccess>(fFile.get(), 0, u"records");
    TTransactionPtr transaction = NewTransaction(*fManager);
    fEngine = TqvBaseRecordEngine::CreateForDictionary(fDict.get(), {fAccess.get()}, transaction.get());
    transaction->Commit();
    fLength = fEngine->GetRecordLength();
  }
  void TearDown() override
  {
    fEngine.reset();
    fAccess.reset();
    fFile.reset();
    TableFileTest::TearDown();
  }

  TqvStaticRecordEngine& Engine() { return static_cast<TqvStaticRecordEngine&>(*fEngine); }

  std::vector<uint8_t> Record(int32_t aNr)
  {
    std::vector<uint8_t> record(static_cast<size_t>(fLength), static_cast<uint8_t>(aNr));
    qvStoreInt32(record.data(), aNr);
    return record;
  }

  TqvRefNr Add(TqvBaseTransaction* aTransaction, int32_t aNr)
  {
    TqvRefNr refNr = 0;
    fEngine->AddRecord(aTransaction, refNr, Record(aNr).data());
    return refNr;
  }

  const uint8_t* Section(TqvBaseFileHeaderAccess& aHeader)
  {
    return aHeader.GetHeaderData() + Engine().GetSectionOffset();
  }

  // Section values: count, first, last, free slots, free list.
  std::vector<int32_t> SectionValues(TqvBaseTransaction* aTransaction)
  {
    auto header = fAccess->GetHeaderAccess(aTransaction, false);
    std::vector<int32_t> values;
    for (int i = 0; i < 5; ++i)
      values.push_back(qvLoadInt32(Section(*header) + 4 * i));
    return values;
  }

  // The "Nr" of every record in chain order (backwards with aBackwards).
  std::vector<int32_t> Walk(TqvBaseTransaction* aTransaction, bool aBackwards = false)
  {
    std::vector<int32_t> nrs;
    std::vector<uint8_t> buffer(static_cast<size_t>(fLength));
    TqvRefNr refNr = 0;
    for (;;) {
      if (aBackwards)
        fEngine->GetPriorRecord(aTransaction, refNr, buffer.data(), refNr);
      else
        fEngine->GetNextRecord(aTransaction, refNr, buffer.data(), refNr);
      if (refNr == 0)
        return nrs;
      nrs.push_back(NrOf(buffer.data()));
    }
  }

  TServerDictPtr fDict;
  TFilePtr fFile;
  std::unique_ptr<TqvBlockAccess> fAccess;
  TqvRecordEnginePtr fEngine;
  int32_t fLength = 0;
};

TEST_F(StaticRecordTest, TheRecordFileGetsABlockSizeThatHoldsARecord)
{
  struct TCase {
    int32_t Bytes;
    uint8_t Index;  // 255: refused
  };
  const TCase cases[] = {{491, 0}, {4000, 0}, {4100, 1}, {20000, 3}, {60000, 4}, {70000, 255}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Bytes);
    TServerDictPtr dict = NewDictionary(c.Bytes);
    if (c.Index == 255) {
      std::u16string message;
      EXPECT_EQ(ErrorOf<EqvStaticRecordEngineException>([&] { dict->ValidateAndUpgrade(true); }, &message),
                qvErrRecordTooBig);
      EXPECT_NE(message.find(u"Maximum record size has been exceeded"), std::u16string::npos);
      continue;
    }
    dict->ValidateAndUpgrade(true);
    EXPECT_EQ(dict->GetFilesDescriptor()->GetFile(0)->GetBlockSizeIndex(), c.Index);
    const int32_t length = dict->GetFieldsDescriptor()->GetRecordLength();
    EXPECT_GE(dict->BlockSizeFromIndex(c.Index), length + 33);
    if (c.Index > 0) {
      EXPECT_LT(dict->BlockSizeFromIndex(uint8_t(c.Index - 1)), length + 33);
    }
  }
  // A larger block size stays.
  TServerDictPtr dict = NewDictionary(10);
  dict->GetFilesDescriptor()->GetFile(0)->SetBlockSizeIndex(2);
  dict->ValidateAndUpgrade(true);
  EXPECT_EQ(dict->GetFilesDescriptor()->GetFile(0)->GetBlockSizeIndex(), 2);

  dict->GetRecordDescriptor()->SetRecordEngine(u"Nope");
  std::u16string message;
  EXPECT_EQ(ErrorOf([&] { dict->ValidateAndUpgrade(true); }, &message), qvErrUnknownSubEngine);
  EXPECT_NE(message.find(u"Unknown Record engine: \"Nope\""), std::u16string::npos);
  dict->GetRecordDescriptor()->SetRecordEngine(u"static");
  dict->ValidateAndUpgrade(true);
}

TEST_F(StaticRecordTest, InsertsFillBlocksAndDeletedSlotsAreReusedFirst)
{
  Build();
  ASSERT_EQ(fLength, 500);  // 8 slots of 504 bytes from offset 60
  ASSERT_EQ(Engine().GetGeometry().RecordsPerBlock, 8);
  EXPECT_EQ(fEngine->GetBlockOwnerID(), int32_t(fDict->GetRecordDescriptor()->GetID()));
  TTransactionPtr transaction = NewTransaction(*fManager);
  std::vector<TqvRefNr> refs;
  for (int32_t nr = 1; nr <= 8; ++nr)
    refs.push_back(Add(transaction.get(), nr));
  const uint32_t first = qvRefNrBlock(refs[0]);
  for (uint32_t i = 0; i < 8; ++i)
    EXPECT_EQ(refs[i], qvMakeRefNr(first, i + 1));
  // A full block leaves the free-slot list.
  EXPECT_EQ(SectionValues(transaction.get()), (std::vector<int32_t>{8, int32_t(first), int32_t(first), 0, 0}));

  // The 9th record opens a second block, linked after the first.
  TqvRefNr ninth = Add(transaction.get(), 9);
  const uint32_t second = qvRefNrBlock(ninth);
  EXPECT_NE(second, first);
  EXPECT_EQ(qvRefNrSlot(ninth), 1u);
  EXPECT_EQ(SectionValues(transaction.get()),
            (std::vector<int32_t>{9, int32_t(first), int32_t(second), 7, int32_t(second)}));

  // A delete in the full block puts it at the head of the free-slot list;
  // freed slots come back last in, first out.
  fEngine->DeleteRecord(transaction.get(), refs[2]);
  fEngine->DeleteRecord(transaction.get(), refs[5]);
  EXPECT_EQ(SectionValues(transaction.get()),
            (std::vector<int32_t>{7, int32_t(first), int32_t(second), 9, int32_t(first)}));
  EXPECT_EQ(Add(transaction.get(), 10), refs[5]);
  EXPECT_EQ(Add(transaction.get(), 11), refs[2]);
  EXPECT_EQ(Add(transaction.get(), 12), qvMakeRefNr(second, 2));
  transaction->Commit();

  // On disk: the chain links, counts and bitmaps.
  std::vector<uint8_t> a = ReadDiskBlock("records.qv1", first);
  std::vector<uint8_t> b = ReadDiskBlock("records.qv1", second);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(a.data()), 4), "QVDH");
  EXPECT_EQ(qvLoadUInt32(a.data() + 16), second);
  EXPECT_EQ(qvLoadUInt32(a.data() + 20), 0u);
  EXPECT_EQ(qvLoadUInt32(b.data() + 20), first);
  EXPECT_EQ(qvLoadUInt16(a.data() + 28), 0);
  EXPECT_EQ(qvLoadUInt16(a.data() + 30), 8);
  EXPECT_EQ(a[32], 0xFF);
  EXPECT_EQ(qvLoadUInt16(b.data() + 28), 3);
  EXPECT_EQ(qvLoadUInt16(b.data() + 30), 2);
  EXPECT_EQ(b[32], 0x03);
  EXPECT_EQ(NrOf(a.data() + 60 + 5 * 504), 10);
  EXPECT_EQ(qvLoadInt32(a.data() + 4092), fEngine->GetBlockOwnerID());
  int32_t count = 0;
  fEngine->GetRecordCount(nullptr, count);
  EXPECT_EQ(count, 10);
}

TEST_F(StaticRecordTest, ARunOfAddsTakesTheSlotsSingleAddsTake)
{
  Build();
  TTransactionPtr transaction = NewTransaction(*fManager);
  std::vector<TqvRefNr> refs;
  for (int32_t nr = 1; nr <= 9; ++nr)
    refs.push_back(Add(transaction.get(), nr));
  const uint32_t first = qvRefNrBlock(refs[0]);
  const uint32_t second = qvRefNrBlock(refs[8]);
  fEngine->DeleteRecord(transaction.get(), refs[2]);
  fEngine->DeleteRecord(transaction.get(), refs[5]);
  fEngine->AddRecords(transaction.get(), nullptr, 0, nullptr);

  // The freed slots last in first out, the rest of the second block, then
  // a new block once the free-slot list is empty.
  std::vector<std::vector<uint8_t>> records;
  std::vector<const uint8_t*> sources;
  for (int32_t nr = 10; nr <= 19; ++nr)
    records.push_back(Record(nr));
  for (const std::vector<uint8_t>& record : records)
    sources.push_back(record.data());
  std::vector<TqvRefNr> added(sources.size());
  fEngine->AddRecords(transaction.get(), sources.data(), sources.size(), added.data());
  const uint32_t third = qvRefNrBlock(added.back());
  EXPECT_NE(third, first);
  EXPECT_NE(third, second);
  std::vector<TqvRefNr> expected = {refs[5], refs[2]};
  for (uint32_t slot = 2; slot <= 8; ++slot)
    expected.push_back(qvMakeRefNr(second, slot));
  expected.push_back(qvMakeRefNr(third, 1));
  EXPECT_EQ(added, expected);
  EXPECT_EQ(SectionValues(transaction.get()),
            (std::vector<int32_t>{17, int32_t(first), int32_t(third), 7, int32_t(third)}));
  EXPECT_EQ(Walk(transaction.get()),
            (std::vector<int32_t>{1, 2, 11, 4, 5, 10, 7, 8, 9, 12, 13, 14, 15, 16, 17, 18, 19}));
  // A single add goes on where the run stopped.
  EXPECT_EQ(Add(transaction.get(), 20), qvMakeRefNr(third, 2));
  transaction->Commit();
  int32_t count = 0;
  fEngine->GetRecordCount(nullptr, count);
  EXPECT_EQ(count, 18);
}

// Single adds take the same slots and leave the same table whether they go
// through the images the add before kept or through a run of one record,
// with nested levels that commit or roll back, holds let go and a delete
// that moves the head of the free-slot list between them.
TEST_F(StaticRecordTest, SingleAddsAcrossLevelsAndLetGoHoldsMatchRunsOfOne)
{
  struct TOutcome {
    std::vector<TqvRefNr> RefNrs;
    std::vector<int32_t> Walk, Section;
  };
  const auto run = [&](bool aSingle, const std::string& aName) {
    fEngine.reset();
    fAccess.reset();
    fFile.reset();
    Build(491, aName);
    TOutcome outcome;
    TTransactionPtr tx = NewTransaction(*fManager);
    const auto add = [&](int32_t aFrom, int32_t aTo) {
      for (int32_t nr = aFrom; nr <= aTo; ++nr) {
        TqvRefNr refNr = 0;
        const std::vector<uint8_t> record = Record(nr);
        if (aSingle) {
          fEngine->AddRecord(tx.get(), refNr, record.data());
        } else {
          const uint8_t* source = record.data();
          fEngine->AddRecords(tx.get(), &source, 1, &refNr);
        }
        outcome.RefNrs.push_back(refNr);
      }
    };
    add(1, 5);
    tx->StartLevel();
    add(6, 9);
    tx->Commit();
    add(10, 12);
    tx->StartLevel();
    add(13, 20);
    tx->Rollback();
    add(21, 23);
    tx->ReleaseHeld();
    add(24, 26);
    fEngine->DeleteRecord(tx.get(), outcome.RefNrs[1]);
    add(27, 28);
    tx->Commit();
    outcome.Walk = Walk(nullptr);
    outcome.Section = SectionValues(nullptr);
    return outcome;
  };
  const TOutcome single = run(true, "single.qv1");
  const TOutcome runs = run(false, "runs.qv1");
  EXPECT_EQ(single.RefNrs, runs.RefNrs);
  EXPECT_EQ(single.Walk, runs.Walk);
  EXPECT_EQ(single.Section, runs.Section);
  EXPECT_EQ(single.Walk, (std::vector<int32_t>{1, 27, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 21, 22, 23, 24, 25, 26, 28}));
}

TEST_F(StaticRecordTest, SingleRecordsAndTheirErrors)
{
  Build();
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvRefNr one = Add(transaction.get(), 1);
  TqvRefNr two = Add(transaction.get(), 2);
  std::vector<uint8_t> buffer(static_cast<size_t>(fLength));
  fEngine->ReadRecord(transaction.get(), buffer.data(), two);
  EXPECT_EQ(buffer, Record(2));
  std::vector<uint8_t> old(static_cast<size_t>(fLength));
  fEngine->ModifyRecord(transaction.get(), Record(22).data(), old.data(), two);
  EXPECT_EQ(old, Record(2));
  fEngine->ReadRecord(transaction.get(), buffer.data(), two);
  EXPECT_EQ(buffer, Record(22));
  fEngine->DeleteRecord(transaction.get(), one);

  const std::u16string file = Path("records.qv1");
  std::u16string message;
  const uint32_t block = qvRefNrBlock(one);
  struct TCase {
    TqvRefNr RefNr;
    TqvErrorCode Code;
  };
  const TCase cases[] = {
      {one, qvErrRecDeleted},
      {qvMakeRefNr(block, 0), qvErrBadRefNr},
      {qvMakeRefNr(block, 9), qvErrBadRefNr},
      {qvMakeRefNr(0, 1), qvErrBadBlockNumber},
      {qvMakeRefNr(block + 1, 1), qvErrBadBlockNumber},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(ErrorOf<EqvStaticRecordEngineException>([&] { fEngine->ReadRecord(transaction.get(), nullptr, c.RefNr); }),
              c.Code);
    EXPECT_EQ(ErrorOf([&] { fEngine->ModifyRecord(transaction.get(), buffer.data(), nullptr, c.RefNr); }), c.Code);
    EXPECT_EQ(ErrorOf([&] { fEngine->DeleteRecord(transaction.get(), c.RefNr); }), c.Code);
  }
  ErrorOf([&] { fEngine->ReadRecord(transaction.get(), nullptr, one); }, &message);
  EXPECT_NE(message.find(u"Record has been deleted, cannot read/delete/update it [" + file + u", ref " +
                         platform::IntToStr(one) + u"]"),
            std::u16string::npos);
  ErrorOf([&] { fEngine->ReadRecord(transaction.get(), nullptr, qvMakeRefNr(block, 9)); }, &message);
  EXPECT_NE(message.find(u"Number is not a valid QuillDB record reference number [" + file + u", ref " +
                         platform::IntToStr(qvMakeRefNr(block, 9)) + u"]"),
            std::u16string::npos);
  ErrorOf([&] { fEngine->ReadRecord(transaction.get(), nullptr, qvMakeRefNr(0, 1)); }, &message);
  EXPECT_NE(message.find(u"Block number is either < 0, or >= number of blocks in file [" + file + u", block 0]"),
            std::u16string::npos);

  // A block of another kind is no data block.
  uint32_t other;
  {
    auto header = fAccess->GetHeaderAccess(transaction.get(), true);
    TqvPinnedBlock block = header->AllocateBlock(transaction.get(), fEngine->GetBlockOwnerID());
    qvSetSignature(block.Data(), "QVSH");
    other = block.BlockNumber();
  }
  EXPECT_EQ(ErrorOf([&] { fEngine->ReadRecord(transaction.get(), nullptr, qvMakeRefNr(other, 1)); }, &message),
            qvErrNotDataBlock);
  EXPECT_NE(message.find(u"Block just read from file is not a valid data block [" + file + u", block " +
                         platform::IntToStr(other) + u"]"),
            std::u16string::npos);
  transaction->Rollback();
}

// An UPDATE that gives a row the values it has writes nothing: the block
// stays out of the transaction's changes, so the commit has nothing to
// journal or write; a changed byte makes it a change again.
TEST_F(StaticRecordTest, ARecordWrittenBackUnchangedLeavesItsBlockUnmodified)
{
  Build();
  TqvRefNr refNr = 0;
  {
    TTransactionPtr transaction = NewTransaction(*fManager);
    refNr = Add(transaction.get(), 7);
    transaction->Commit();
  }
  TTransactionPtr transaction = NewTransaction(*fManager);
  std::vector<uint8_t> old(static_cast<size_t>(fLength));
  fEngine->ModifyRecord(transaction.get(), Record(7).data(), old.data(), refNr);
  EXPECT_EQ(old, Record(7));
  EXPECT_EQ(transaction->GetCurrentLevel()->GetVersionCount(), 0);

  std::vector<uint8_t> changed = Record(7);
  changed.back() ^= 1;
  fEngine->ModifyRecord(transaction.get(), changed.data(), old.data(), refNr);
  EXPECT_EQ(old, Record(7));
  EXPECT_EQ(transaction->GetCurrentLevel()->GetVersionCount(), 1);
  std::vector<uint8_t> buffer(static_cast<size_t>(fLength));
  fEngine->ReadRecord(transaction.get(), buffer.data(), refNr);
  EXPECT_EQ(buffer, changed);
  transaction->Rollback();
}

// A record read with a hold is deleted in the block the hold keeps once the
// transaction has changed that block at its current level; otherwise, and
// for anything the kept image no longer allows, the delete fetches and
// checks as ever. Either way the hold is empty after.
TEST_F(StaticRecordTest, ADeleteAfterAHeldReadChangesTheBlockTheTransactionSees)
{
  Build();
  std::vector<TqvRefNr> refs;
  {
    TTransactionPtr transaction = NewTransaction(*fManager);
    for (int32_t nr = 1; nr <= 16; ++nr)
      refs.push_back(Add(transaction.get(), nr));
    transaction->Commit();
  }
  const auto ref = [&](int32_t aNr) { return refs[size_t(aNr - 1)]; };
  TTransactionPtr transaction = NewTransaction(*fManager);
  std::vector<uint8_t> buffer(static_cast<size_t>(fLength));
  TqvRecordBlockHold hold;
  const auto readAndDelete = [&](int32_t aNr) {
    fEngine->ReadRecord(hold, transaction.get(), buffer.data(), ref(aNr));
    EXPECT_EQ(buffer, Record(aNr));
    fEngine->DeleteRecord(hold, transaction.get(), ref(aNr));
    EXPECT_EQ(hold.GetNumber(), 0u) << aNr;
  };
  // The first delete in the block makes it the transaction's, the second
  // changes that image.
  readAndDelete(1);
  readAndDelete(2);
  // A nested level's delete leaves the outer level's image to its
  // rollback.
  transaction->StartLevel();
  readAndDelete(3);
  transaction->Rollback();
  // Deleted behind the hold, or a slot outside the block: the errors of a
  // delete without one.
  fEngine->ReadRecord(hold, transaction.get(), buffer.data(), ref(4));
  fEngine->DeleteRecord(transaction.get(), ref(4));
  EXPECT_EQ(ErrorOf([&] { fEngine->DeleteRecord(hold, transaction.get(), ref(4)); }), qvErrRecDeleted);
  EXPECT_EQ(hold.GetNumber(), 0u);
  fEngine->ReadRecord(hold, transaction.get(), buffer.data(), ref(5));
  EXPECT_EQ(ErrorOf([&] { fEngine->DeleteRecord(hold, transaction.get(), qvMakeRefNr(qvRefNrBlock(ref(5)), 9)); }),
            qvErrBadRefNr);
  // A record of the other block, read after the kept one changed.
  readAndDelete(9);
  readAndDelete(10);
  const std::vector<int32_t> left = {3, 5, 6, 7, 8, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(Walk(transaction.get()), left);
  EXPECT_EQ(SectionValues(transaction.get())[0], int32_t(left.size()));
  EXPECT_EQ(SectionValues(transaction.get())[3], 16 - int32_t(left.size()));
  transaction->Commit();
  EXPECT_EQ(Walk(nullptr), left);
}

class NavigationTest : public StaticRecordTest {
 protected:
  // Records 1..20 in three blocks, then 3, 8 (a whole block's last) and 17
  // deleted.
  void SetUp() override
  {
    StaticRecordTest::SetUp();
    Build();
    TTransactionPtr transaction = NewTransaction(*fManager);
    for (int32_t nr = 1; nr <= 20; ++nr)
      fRefs.push_back(Add(transaction.get(), nr));
    for (int32_t nr : {3, 8, 17})
      fEngine->DeleteRecord(transaction.get(), fRefs[size_t(nr - 1)]);
    transaction->Commit();
    for (int32_t nr = 1; nr <= 20; ++nr)
      if (nr != 3 && nr != 8 && nr != 17)
        fLive.push_back(nr);
    TqvCallbackFilterDescriptor descriptor(0, &EvenNr);
    fEven.reset(TqvBaseFilterEngine::CreateForDescriptor(TqvBaseFilterEngine::ClassInfo, &descriptor, nullptr));
  }
  void TearDown() override
  {
    fEven.reset();
    StaticRecordTest::TearDown();
  }

  TqvRefNr Ref(int32_t aNr) const { return fRefs[size_t(aNr - 1)]; }

  std::vector<TqvRefNr> fRefs;
  std::vector<int32_t> fLive;
  TFilterPtr fEven;
};

TEST_F(NavigationTest, NextAndPriorWalkTheChain)
{
  EXPECT_EQ(Walk(nullptr), fLive);
  std::vector<int32_t> backwards(fLive.rbegin(), fLive.rend());
  EXPECT_EQ(Walk(nullptr, true), backwards);
  TqvRefNr refNr = 1;
  fEngine->GetNextRecord(nullptr, refNr, nullptr, Ref(20));
  EXPECT_EQ(refNr, 0);
  fEngine->GetNextRecord(nullptr, refNr, nullptr, Ref(7));  // across the block whose last slot is free
  EXPECT_EQ(refNr, Ref(9));
  fEngine->GetPriorRecord(nullptr, refNr, nullptr, Ref(9));
  EXPECT_EQ(refNr, Ref(7));
  fEngine->GetPriorRecord(nullptr, refNr, nullptr, Ref(1));
  EXPECT_EQ(refNr, 0);
  // From a deleted record the walk goes on from its slot.
  fEngine->GetNextRecord(nullptr, refNr, nullptr, Ref(17));
  EXPECT_EQ(refNr, Ref(18));
}

TEST_F(NavigationTest, PositionsWithAndWithoutAFilter)
{
  std::vector<int32_t> even;
  for (int32_t nr : fLive)
    if (nr % 2 == 0)
      even.push_back(nr);
  // An inactive filter is no filter.
  fEven->DeactivateFilter(nullptr);
  for (TqvBaseFilterEngine* filter : {static_cast<TqvBaseFilterEngine*>(nullptr), fEven.get()}) {
    for (size_t i = 0; i < fLive.size(); ++i) {
      int32_t position = 0;
      ASSERT_EQ(fEngine->GetRecordPosition(nullptr, filter, false, position, Ref(fLive[i])), 0);
      EXPECT_EQ(position, int32_t(i + 1));
      ASSERT_EQ(fEngine->GetRecordPosition(nullptr, filter, true, position, Ref(fLive[i])), 0);
      EXPECT_EQ(position, int32_t(fLive.size() - i));
      TqvRefNr refNr = 0;
      ASSERT_EQ(fEngine->GotoRecordPosition(nullptr, int32_t(i + 1), false, filter, refNr), 0);
      EXPECT_EQ(refNr, Ref(fLive[i]));
      ASSERT_EQ(fEngine->GotoRecordPosition(nullptr, int32_t(fLive.size() - i), true, filter, refNr), 0);
      EXPECT_EQ(refNr, Ref(fLive[i]));
    }
  }
  // Under an active filter the positions count the records it lets through,
  // from either end, also across blocks that hold rejected records.
  fEven->ActivateFilter(nullptr);
  for (size_t i = 0; i < even.size(); ++i) {
    int32_t position = 0;
    ASSERT_EQ(fEngine->GetRecordPosition(nullptr, fEven.get(), false, position, Ref(even[i])), 0);
    EXPECT_EQ(position, int32_t(i + 1));
    ASSERT_EQ(fEngine->GetRecordPosition(nullptr, fEven.get(), true, position, Ref(even[i])), 0);
    EXPECT_EQ(position, int32_t(even.size() - i)) << even[i];
    TqvRefNr refNr = 0;
    ASSERT_EQ(fEngine->GotoRecordPosition(nullptr, int32_t(i + 1), false, fEven.get(), refNr), 0);
    EXPECT_EQ(refNr, Ref(even[i]));
    ASSERT_EQ(fEngine->GotoRecordPosition(nullptr, int32_t(even.size() - i), true, fEven.get(), refNr), 0);
    EXPECT_EQ(refNr, Ref(even[i])) << even[i];
  }
  int32_t position = 0;
  TqvRefNr refNr = 0;
  EXPECT_EQ(fEngine->GetRecordPosition(nullptr, fEven.get(), false, position, Ref(5)), qvErrNoCurrRec);
  EXPECT_EQ(fEngine->GetRecordPosition(nullptr, fEven.get(), true, position, Ref(5)), qvErrNoCurrRec);
  EXPECT_EQ(fEngine->GotoRecordPosition(nullptr, int32_t(even.size() + 1), false, fEven.get(), refNr), qvErrEOF);
  EXPECT_EQ(refNr, 0);
  // A deleted record: from the start it is no current record; from the end
  // the walk runs to its end.
  EXPECT_EQ(fEngine->GetRecordPosition(nullptr, nullptr, false, position, Ref(17)), qvErrNoCurrRec);
  EXPECT_EQ(fEngine->GetRecordPosition(nullptr, nullptr, true, position, Ref(17)), qvErrEOF);
  EXPECT_EQ(fEngine->GotoRecordPosition(nullptr, int32_t(fLive.size() + 1), true, nullptr, refNr), qvErrEOF);
  EXPECT_EQ(fEngine->GotoRecordPosition(nullptr, 0, false, nullptr, refNr), qvErrEOF);
}

TEST_F(NavigationTest, FindProcessScanAndVisitRecords)
{
  // The callback decides where the walk stops; the record pointer gets a
  // copy or the engine's image.
  std::vector<int32_t> seen;
  int tag = 7;
  auto stopAt = [&](int32_t aNr) {
    return [&seen, &tag, aNr](void* aParameter, const uint8_t* aRecord, TqvRefNr) -> uint8_t {
      EXPECT_EQ(aParameter, &tag);
      seen.push_back(NrOf(aRecord));
      return NrOf(aRecord) == aNr ? 1 : 0;
    };
  };
  TqvRefNr refNr = 0;
  std::vector<uint8_t> buffer(static_cast<size_t>(fLength));
  uint8_t* into = buffer.data();
  fEngine->FindNextRecord(nullptr, refNr, nullptr, &tag, stopAt(10), &into);
  EXPECT_EQ(refNr, Ref(10));
  EXPECT_EQ(into, buffer.data());
  EXPECT_EQ(buffer, Record(10));
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 4, 5, 6, 7, 9, 10}));
  seen.clear();
  fEven->ActivateFilter(nullptr);
  uint8_t* image = nullptr;
  fEngine->FindPriorRecord(nullptr, refNr, fEven.get(), &tag, stopAt(12), &image);
  EXPECT_EQ(refNr, Ref(12));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(NrOf(image), 12);
  EXPECT_EQ(seen, (std::vector<int32_t>{20, 18, 16, 14, 12}));
  seen.clear();
  fEngine->FindNextRecord(nullptr, refNr, fEven.get(), &tag, stopAt(-1), nullptr);
  EXPECT_EQ(refNr, 0);
  EXPECT_EQ(seen, (std::vector<int32_t>{2, 4, 6, 10, 12, 14, 16, 18, 20}));

  // ProcessRecord: the filter's verdict, then the callback's answer.
  image = nullptr;
  EXPECT_EQ(fEngine->ProcessRecord(nullptr, &image, fEven.get(), &tag, stopAt(4), Ref(4)), 1);
  EXPECT_EQ(NrOf(image), 4);
  EXPECT_EQ(fEngine->ProcessRecord(nullptr, &image, fEven.get(), &tag, stopAt(5), Ref(5)), 0);
  EXPECT_EQ(fEngine->ProcessRecord(nullptr, nullptr, nullptr, &tag, stopAt(5), Ref(5)), 1);
  EXPECT_EQ(ErrorOf([&] { fEngine->ProcessRecord(nullptr, nullptr, nullptr, &tag, stopAt(3), Ref(3)); }),
            qvErrRecDeleted);

  // ScanBlockRecords reads a raw block image.
  const uint32_t block = qvRefNrBlock(Ref(1));
  std::vector<uint8_t> raw = ReadDiskBlock("records.qv1", block);
  seen.clear();
  EXPECT_EQ(fEngine->ScanBlockRecords(raw.data(), block, &tag,
                                      [&](void*, const uint8_t* aRecord, TqvRefNr aRefNr) -> uint8_t {
                                        EXPECT_EQ(aRefNr, 0);
                                        seen.push_back(NrOf(aRecord));
                                        return 0;
                                      },
                                      nullptr),
            0);
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 4, 5, 6, 7}));
  EXPECT_EQ(fEngine->ScanBlockRecords(raw.data(), block + 1, &tag, stopAt(1), nullptr), 0);

  // ForEachRecord changes records in place; a visitor's error ends it.
  TTransactionPtr transaction = NewTransaction(*fManager);
  fEngine->ForEachRecord(transaction.get(), [](uint8_t* aRecord) -> TqvErrorCode {
    qvStoreInt32(aRecord, NrOf(aRecord) + 100);
    return 0;
  });
  std::vector<int32_t> raised;
  for (int32_t nr : fLive)
    raised.push_back(nr + 100);
  EXPECT_EQ(Walk(transaction.get()), raised);
  EXPECT_EQ(Walk(nullptr), fLive);
  EXPECT_EQ(ErrorOf<EqvStaticRecordEngineException>(
                [&] { fEngine->ForEachRecord(transaction.get(), [](uint8_t*) -> TqvErrorCode { return 9999; }); }),
            9999);
  transaction->Commit();
  EXPECT_EQ(Walk(nullptr), raised);
}

// The thread's operation: its deadline (0 none, 1 passed) and the checks
// that let it go on.
struct TOperation : IqvOperationTimeout {
  uint32_t Remaining = 0;
  int Checks = 0;
  uint32_t GetRemaining() override { return Remaining; }
  void Continue() override { ++Checks; }
};

TEST_F(NavigationTest, LongWalksCheckTheThreadsDeadline)
{
  TOperation operation;
  IqvOperationTimeout* previous = qvSetThreadTimeout(&operation);
  TqvRefNr refNr = 0;
  fEngine->FindNextRecord(nullptr, refNr, nullptr, nullptr, nullptr, nullptr);
  // Before each next block and at the second slot of a walk.
  EXPECT_EQ(operation.Checks, 3 + 1);
  operation.Remaining = 1;
  int32_t position = 0;
  EXPECT_EQ(ErrorOf<EqvServerException>(
                [&] { fEngine->FindNextRecord(nullptr, refNr, nullptr, nullptr, nullptr, nullptr); }),
            qvErrTimeout);
  fEven->ActivateFilter(nullptr);
  EXPECT_EQ(ErrorOf([&] { fEngine->GotoRecordPosition(nullptr, 9, false, fEven.get(), refNr); }), qvErrTimeout);
  EXPECT_EQ(ErrorOf([&] { fEngine->GetRecordPosition(nullptr, nullptr, true, position, Ref(1)); }), qvErrTimeout);
  // Single steps are no long walks.
  fEngine->GetNextRecord(nullptr, refNr, nullptr, Ref(7));
  EXPECT_EQ(refNr, Ref(9));
  qvSetThreadTimeout(previous);
}

// Single steps (one call per record) over a damaged chain: a ring through
// the first block and a link that its block does not answer end the walk
// with the corruption code instead of walking for ever.
TEST_F(NavigationTest, StepsOverAChainThatLoopsAreRefused)
{
  const uint32_t first = qvRefNrBlock(Ref(1));
  const uint32_t second = qvRefNrBlock(Ref(9));
  const uint32_t last = qvRefNrBlock(Ref(20));
  ASSERT_NE(second, first);
  ASSERT_NE(last, second);
  struct TLink {
    uint32_t Block;
    int32_t At;  // 16 next, 20 prior
    uint32_t To;
  };
  struct TCase {
    std::vector<TLink> Links;
    TqvErrorCode Backwards;
  };
  const TCase cases[] = {
      {{{last, 16, first}, {first, 20, last}}, qvErrFileCorrupt},  // a ring: every link answered
      {{{last, 16, second}}, 0},                                   // back to the middle
  };
  for (const TCase& c : cases) {
    const std::vector<TLink>& links = c.Links;
    TTransactionPtr transaction = NewTransaction(*fManager);
    for (const TLink& link : links) {
      TqvPinnedBlock block = fAccess->GetBlock(transaction.get(), link.Block, true, 0);
      qvStoreUInt32(block.Data() + link.At, link.To);
    }
    for (const bool backwards : {false, true}) {
      int32_t steps = 0;
      TqvRefNr refNr = 0;
      EXPECT_EQ(ErrorOf([&] {
                  do {
                    if (backwards)
                      fEngine->GetPriorRecord(transaction.get(), refNr, nullptr, refNr);
                    else
                      fEngine->GetNextRecord(transaction.get(), refNr, nullptr, refNr);
                  } while (refNr != 0 && ++steps < 100);
                }),
                backwards ? c.Backwards : qvErrFileCorrupt)
          << links.size() << (backwards ? " backwards" : " forwards");
      EXPECT_LT(steps, 100);
    }
    transaction->Rollback();
  }
  EXPECT_EQ(Walk(nullptr), fLive);
}

// The chain ends after its first block; the other two blocks form a ring
// whose links all answer each other. Walks of single steps that start from
// a record in the ring end with the corruption code within the ring's
// records, both ways, also after a walk of the whole chain.
TEST_F(NavigationTest, StepsFromInsideADetachedRingAreRefused)
{
  const uint32_t first = qvRefNrBlock(Ref(1));
  const uint32_t second = qvRefNrBlock(Ref(9));
  const uint32_t last = qvRefNrBlock(Ref(20));
  ASSERT_EQ(Walk(nullptr), fLive);
  TTransactionPtr transaction = NewTransaction(*fManager);
  {
    auto header = fAccess->GetHeaderAccess(transaction.get(), true);
    qvStoreUInt32(header->GetHeaderData() + Engine().GetSectionOffset() + 8, first);
  }
  const struct {
    uint32_t Block;
    int32_t At;  // 16 next, 20 prior
    uint32_t To;
  } links[] = {{first, 16, 0}, {last, 16, second}, {second, 20, last}};
  for (const auto& link : links) {
    TqvPinnedBlock block = fAccess->GetBlock(transaction.get(), link.Block, true, 0);
    qvStoreUInt32(block.Data() + link.At, link.To);
  }
  for (const TqvRefNr start : {Ref(9), Ref(20)})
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
                  } while (refNr != 0 && ++steps < 100);
                }),
                qvErrFileCorrupt);
      EXPECT_LE(steps, 14);
    }
  transaction->Rollback();
  EXPECT_EQ(Walk(nullptr), fLive);
}

// A kept result table is taken over as new when it is empty with its free
// slots chained in slot order, or holds only the first record added: both
// answers depend on the order of the whole chain, at every block size.
TEST_F(StaticRecordTest, TheStatesOfATableTakenOverAsNewAreRecognised)
{
  struct TCase {
    const char* Name;
    int32_t Added;
    std::vector<int32_t> Deleted;  // 1-based, in this order
    bool Empty;
    bool FirstOnly;
  };
  const TCase cases[] = {
      {"new", 0, {}, true, false},
      {"one added", 1, {}, false, true},
      {"two added", 2, {}, false, false},
      {"second deleted", 2, {2}, false, true},
      {"first deleted", 2, {1}, false, false},
      {"all deleted from the last", 3, {3, 2, 1}, true, false},
      {"all deleted from the first", 3, {1, 2, 3}, false, false},
      {"later ones deleted from the last", 3, {3, 2}, false, true},
      {"later ones deleted from the first", 3, {2, 3}, false, false},
      // The head of the free list is right, the chain behind it is not.
      {"all deleted, the first last", 3, {2, 3, 1}, false, false},
      {"later ones deleted, two out of order", 4, {3, 4, 2}, false, false},
      {"all deleted, two out of order near the end", 7, {6, 7, 5, 4, 3, 2, 1}, false, false},
  };
  // 8 slots to a block, and a few hundred.
  int32_t tables = 0;
  for (int32_t bytes : {491, 4}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + " / " + std::to_string(bytes));
      fEngine.reset();
      fAccess.reset();
      fFile.reset();
      Build(bytes, "records" + std::to_string(++tables) + ".qv1");
      TTransactionPtr transaction = NewTransaction(*fManager);
      std::vector<TqvRefNr> refs;
      for (int32_t nr = 1; nr <= c.Added; ++nr)
        refs.push_back(Add(transaction.get(), nr));
      for (int32_t number : c.Deleted)
        fEngine->DeleteRecord(transaction.get(), refs[size_t(number - 1)]);
      EXPECT_EQ(fEngine->IsEmptyInAddOrder(transaction.get()), c.Empty);
      std::vector<uint8_t> record(static_cast<size_t>(fLength), 0xEE);
      TqvRefNr refNr = -1;
      EXPECT_EQ(fEngine->HoldsFirstAddedOnly(transaction.get(), record.data(), &refNr), c.FirstOnly);
      EXPECT_EQ(record, c.FirstOnly ? Record(1) : std::vector<uint8_t>(static_cast<size_t>(fLength), 0xEE));
      EXPECT_EQ(refNr, c.FirstOnly ? refs[0] : -1);
      EXPECT_EQ(fEngine->HoldsFirstAddedOnly(transaction.get(), nullptr), c.FirstOnly);
      transaction->Commit();
    }
  }
}

TEST_F(StaticRecordTest, AnEmptyTable)
{
  Build();
  EXPECT_EQ(Walk(nullptr), std::vector<int32_t>{});
  EXPECT_EQ(Walk(nullptr, true), std::vector<int32_t>{});
  int32_t count = -1;
  fEngine->GetRecordCount(nullptr, count);
  EXPECT_EQ(count, 0);
  TqvRefNr refNr = 5;
  EXPECT_EQ(fEngine->GotoRecordPosition(nullptr, 1, false, nullptr, refNr), qvErrEOF);
  EXPECT_EQ(refNr, 0);
  fEngine->FindNextRecord(nullptr, refNr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(refNr, 0);
  // Reopened without a transaction, the engine finds its section.
  TqvRecordEnginePtr reopened = TqvBaseRecordEngine::CreateForDictionary(fDict.get(), {fAccess.get()}, nullptr);
  EXPECT_EQ(static_cast<TqvStaticRecordEngine&>(*reopened).GetSectionOffset(), Engine().GetSectionOffset());
}

}  // namespace
}  // namespace qvseRecordEngineStatic_test
}  // namespace quill::test
