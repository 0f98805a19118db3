/*
 * Checks how an engine stores named streams and the dictionary stream as chains of blocks in a
 * table file, and that their bytes come back unchanged. The fixture gives each test a new file
 * with an engine on it. Write and Read pass bytes through memory streams, while SectionEntry and
 * ReadDiskBlock show the stored fields, so the tests can compare the engine's answers with the
 * layout. Tests write through a transaction and commit it before they look at the disk; reads with
 * a null transaction follow the commit.
 */
#include "engine/storage/engines/qvseStreamEngineSimple.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/Streams.h"
#include "tests/engine/storage/TableTestSupport.h"

namespace quill::test {
namespace qvseStreamEngineSimple_test {
namespace {

constexpr int32_t kUsable = 4092;
// The chain header takes the first 32 of the 4092 usable bytes, so a block holds 4060 bytes of
// stream data. The engine id follows at offset 4092.
constexpr int32_t kPerBlock = kUsable - 32;

std::vector<uint8_t> Bytes(size_t aCount, uint8_t aSeed)
{
  std::vector<uint8_t> bytes(aCount);
  // Without the last term the pattern would repeat every 256 bytes. With it, bytes one block apart
  // differ by 20 or 21 (4060 * 7 leaves 4 modulo 256, and 4060 / 251 adds 16 or 17), so blocks
  // read in the wrong order show up.
  for (size_t i = 0; i < aCount; ++i)
    bytes[i] = uint8_t(aSeed + i * 7 + i / 251);
  return bytes;
}

std::vector<uint8_t> Contents(platform::TStream& aStream)
{
  std::vector<uint8_t> bytes(size_t(aStream.Size()));
  // Reading starts at the front wherever the stream stands, which moves the position; a caller
  // that checks the position has to do so first.
  aStream.SetPosition(0);
  aStream.ReadBuffer(bytes.data(), int32_t(bytes.size()));
  return bytes;
}

class StreamEngineTest : public TableFileTest {
 protected:
  void SetUp() override
  {
    TableFileTest::SetUp();
    fDictionary.reset(qvNewItem<TqvDataDictionary>());
    fFile = CreateTableFile("streams.qv1");
    fAccess = std::make_unique<TqvBlockAccess>(fFile.get(), 0, u"streams");
    // The engine is created inside a transaction, and the commit makes what it set up in the file
    // visible to the transactions of the tests.
    TTransactionPtr transaction = NewTransaction(*fManager);
    fEngine = TqvBaseStreamEngine::CreateForDictionary(fDictionary.get(), fAccess.get(), transaction.get());
    transaction->Commit();
  }
  void TearDown() override
  {
    // The engine was given a plain pointer to the block access, and that one to the file, so they
    // go in the reverse order of their creation.
    fEngine.reset();
    fAccess.reset();
    fFile.reset();
    TableFileTest::TearDown();
  }

  TqvErrorCode Write(TqvBaseTransaction* aTransaction, std::u16string_view aName, const std::vector<uint8_t>& aBytes)
  {
    platform::TMemoryStream stream;
    if (!aBytes.empty())
      stream.WriteBuffer(aBytes.data(), int32_t(aBytes.size()));
    stream.SetPosition(aBytes.size() / 2);  // the whole stream is written wherever it stands
    return fEngine->WriteStream(aTransaction, aName, &stream);
  }

  std::vector<uint8_t> Read(TqvBaseTransaction* aTransaction, std::u16string_view aName,
                            TqvErrorCode* aCode = nullptr)
  {
    platform::TMemoryStream stream;
    // The three old bytes leave the position at 3. ReadStream must replace them and rewind, or the
    // position check and the comparison of contents fail.
    stream.WriteBuffer("old", 3);
    TqvErrorCode code = fEngine->ReadStream(aTransaction, aName, &stream);
    if (aCode)
      *aCode = code;
    // An error gives an empty vector, just as an empty stream does; pass aCode to tell them apart.
    if (code != 0)
      return {};
    EXPECT_EQ(stream.Position(), 0);
    return Contents(stream);
  }

  // Section entries 0 (dictionary) and 1 (directory).
  uint32_t SectionEntry(int32_t aIndex)
  {
    auto header = fAccess->GetHeaderAccess(nullptr, false);
    // The cast is unchecked and relies on the fixture's dictionary choosing this engine class.
    // Entries are four bytes each, so the directory's number stands 4 bytes into the section.
    auto* engine = static_cast<TqvSimpleStreamEngine*>(fEngine.get());
    return qvLoadUInt32(header->GetHeaderData() + engine->GetSectionOffset() + 4 * aIndex);
  }

  TqvItemPtr<TqvDataDictionary> fDictionary;
  TFilePtr fFile;
  std::unique_ptr<TqvBlockAccess> fAccess;
  TqvStreamEnginePtr fEngine;
};

TEST_F(StreamEngineTest, StreamsFillWholeBlocksAndRoundTrip)
{
  EXPECT_EQ(fEngine->GetEngineId(), int32_t(fDictionary->GetStreamDescriptor()->GetID()));
  const struct {
    size_t Size;
    uint32_t Blocks;
  } cases[] = {{0, 1}, {size_t(kPerBlock), 1}, {size_t(kPerBlock) + 1, 2}, {3 * size_t(kPerBlock) + 5, 4}};
  uint8_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Size);
    std::u16string name = u"s" + platform::IntToStr(int32_t(c.Size));
    std::vector<uint8_t> bytes = Bytes(c.Size, seed++);
    TTransactionPtr transaction = NewTransaction(*fManager);
    // Blocks count from 0, so the count before the write is the number of the next block added at
    // the end. Nothing is deleted in this test, so the stream's first block gets that number.
    uint32_t before = fFile->GetTransactionBlockCount();
    EXPECT_EQ(Write(transaction.get(), name, bytes), 0);
    EXPECT_EQ(Read(transaction.get(), name), bytes);
    transaction->Commit();
    EXPECT_EQ(Read(nullptr, name), bytes);

    // The chain: the first block holds the length; every block names the
    // first; the last has no next.
    uint32_t first = before;
    std::vector<uint8_t> head = ReadDiskBlock("streams.qv1", first);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head.data()), 4), "QVSH");
    EXPECT_EQ(qvLoadInt64(head.data() + 8), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head.data() + 20), 4), "USER");
    EXPECT_EQ(qvLoadInt32(head.data() + 24), int32_t(c.Size));
    EXPECT_EQ(qvLoadInt32(head.data() + kUsable), fEngine->GetEngineId());
    uint32_t number = first;
    // Follows the next number at offset 16. For 4061 bytes, block 1 of the chain leads to block 2,
    // which must hold length 0 and next -1.
    for (uint32_t b = 1; b <= c.Blocks; ++b) {
      std::vector<uint8_t> block = ReadDiskBlock("streams.qv1", number);
      EXPECT_EQ(qvLoadUInt32(block.data() + 28), first);
      if (b > 1) {
        EXPECT_EQ(qvLoadInt32(block.data() + 24), 0);
      }
      int32_t next = qvLoadInt32(block.data() + 16);
      if (b == c.Blocks)
        EXPECT_EQ(next, -1);
      else
        number = uint32_t(next);
    }
  }
}

TEST_F(StreamEngineTest, NamedStreamsAndTheDictionaryStream)
{
  TTransactionPtr transaction = NewTransaction(*fManager);
  platform::TStringList names;
  EXPECT_EQ(fEngine->GetStreamNames(transaction.get(), names), 0);
  EXPECT_EQ(names.Count(), 0);
  TqvErrorCode code = 0;
  Read(transaction.get(), u"DICT", &code);
  EXPECT_EQ(code, qvErrObjNotFound);
  Read(transaction.get(), u"never", &code);
  EXPECT_EQ(code, qvErrObjNotFound);
  EXPECT_EQ(fEngine->DeleteStream(transaction.get(), u"dict"), qvErrObjNotFound);
  EXPECT_EQ(fEngine->DeleteStream(transaction.get(), u"never"), qvErrObjNotFound);

  EXPECT_EQ(Write(transaction.get(), u"DICT", Bytes(100, 3)), 0);
  EXPECT_EQ(Write(transaction.get(), u"b", Bytes(10, 4)), 0);
  EXPECT_EQ(Write(transaction.get(), u"a", Bytes(20, 5)), 0);
  // The streams went in as b, then a, so this order shows that the list is sorted and not kept as
  // written.
  EXPECT_EQ(fEngine->GetStreamNames(transaction.get(), names), 0);
  ASSERT_EQ(names.Count(), 3);
  EXPECT_EQ(names[0], u"a");
  EXPECT_EQ(names[1], u"b");
  EXPECT_EQ(names[2], u"DICT");
  EXPECT_EQ(Read(transaction.get(), u"dict"), Bytes(100, 3));
  transaction->Commit();

  // The directory chain on disk: two entries in name order.
  uint32_t directory = SectionEntry(1);
  std::vector<uint8_t> block = ReadDiskBlock("streams.qv1", directory);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block.data() + 20), 4), "SMAP");
  const uint8_t* d = block.data() + 32;
  // The directory data is a four-byte count, then per stream a length byte, the name and the
  // four-byte number of its first block. Two one-letter names make 4 + 2 * 6 = 16 bytes, with a at
  // offset 4 and b at 10. The dictionary stream is not counted here; section entry 0 leads to it.
  EXPECT_EQ(qvLoadInt32(block.data() + 24), 4 + 2 * (1 + 1 + 4));
  EXPECT_EQ(qvLoadInt32(d), 2);
  EXPECT_EQ(d[4], 1);
  EXPECT_EQ(d[5], 'a');
  EXPECT_EQ(d[10], 1);
  EXPECT_EQ(d[11], 'b');
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ReadDiskBlock("streams.qv1", SectionEntry(0)).data() + 20), 4),
            "DICT");

  // A name in another letter case rewrites the stream in place.
  transaction = NewTransaction(*fManager);
  // Taken now because d points into block, which is assigned anew further down. The entry of b
  // starts at 10, so its block number is at 12.
  uint32_t firstOfB = qvLoadUInt32(d + 12);
  EXPECT_EQ(Write(transaction.get(), u"B", Bytes(2 * kPerBlock, 9)), 0);
  EXPECT_EQ(Read(transaction.get(), u"b"), Bytes(2 * kPerBlock, 9));
  EXPECT_EQ(Write(transaction.get(), u"b", Bytes(5, 10)), 0);
  fEngine->GetStreamNames(transaction.get(), names);
  // The list still held three names from the call before, so a count of 3 shows that
  // GetStreamNames replaces the contents instead of adding to them.
  EXPECT_EQ(names.Count(), 3);
  transaction->Commit();
  EXPECT_EQ(ReadDiskBlock("streams.qv1", 0)[28], 1);  // the rewrite freed the second block
  block = ReadDiskBlock("streams.qv1", SectionEntry(1));
  EXPECT_EQ(qvLoadUInt32(block.data() + 32 + 12), firstOfB);

  // Deleting the last named stream frees the directory chain.
  transaction = NewTransaction(*fManager);
  EXPECT_EQ(fEngine->DeleteStream(transaction.get(), u"A"), 0);
  // With b still stored the directory must stay; only the deletion of b may set the entry to 0.
  EXPECT_NE(SectionEntry(1), 0u);
  EXPECT_EQ(fEngine->DeleteStream(transaction.get(), u"b"), 0);
  transaction->Commit();
  EXPECT_EQ(SectionEntry(1), 0u);
  EXPECT_EQ(Read(nullptr, u"DICT"), Bytes(100, 3));
  fEngine->GetStreamNames(nullptr, names);
  ASSERT_EQ(names.Count(), 1);
  EXPECT_EQ(names[0], u"DICT");

  transaction = NewTransaction(*fManager);
  // The length of a name is stored in one byte, so 255 characters are the limit: 256 are refused
  // and the same name less one character is accepted.
  std::u16string longName(256, u'x');
  EXPECT_EQ(Write(transaction.get(), longName, Bytes(1, 1)), qvErrInvalidParam);
  EXPECT_EQ(Write(transaction.get(), longName.substr(1), Bytes(1, 1)), 0);
  EXPECT_EQ(Write(transaction.get(), u"\u4E2D", Bytes(1, 1)), qvErrInvalidParam);
  transaction->Rollback();
}

TEST_F(StreamEngineTest, StreamsSurviveAReopenThroughAFreshBufferManager)
{
  TTransactionPtr transaction = NewTransaction(*fManager);
  EXPECT_EQ(Write(transaction.get(), u"DICT", Bytes(9000, 1)), 0);
  EXPECT_EQ(Write(transaction.get(), u"Notiz", Bytes(300, 2)), 0);
  transaction->Commit();
  // The fixture lets go of its engine, access and file, so that what follows comes from the file
  // through the second manager. TearDown resets them again, which does nothing on empty pointers.
  fEngine.reset();
  fAccess.reset();
  fFile.reset();

  TqvBufferManager* manager = platform::Create<TqvBufferManager>(u"");
  {
    TFilePtr file = OpenTableFile("streams.qv1", manager);
    TqvBlockAccess access(file.get(), 0, u"streams");
    // Opened without its dictionary: the engine the header names, id 0.
    TqvStreamEnginePtr engine = TqvBaseStreamEngine::CreateForDescriptor(nullptr, &access, nullptr);
    EXPECT_TRUE(engine->Is<TqvSimpleStreamEngine>());
    platform::TMemoryStream stream;
    // These 9000 bytes span three blocks. The next read puts 300 bytes into the same stream
    // object, so it also has to drop the longer contents.
    EXPECT_EQ(engine->ReadStream(nullptr, u"DICT", &stream), 0);
    EXPECT_EQ(Contents(stream), Bytes(9000, 1));
    EXPECT_EQ(engine->ReadStream(nullptr, u"NOTIZ", &stream), 0);
    EXPECT_EQ(Contents(stream), Bytes(300, 2));
    TqvBaseStreamEngine::ApplyDictionary(engine.get(), fDictionary.get());
    EXPECT_EQ(engine->GetEngineId(), int32_t(fDictionary->GetStreamDescriptor()->GetID()));
  }
  manager->Free();
}

TEST_F(StreamEngineTest, DamagedChainsAndUnknownEnginesAreRefused)
{
  TTransactionPtr transaction = NewTransaction(*fManager);
  EXPECT_EQ(Write(transaction.get(), u"x", Bytes(2 * kPerBlock, 1)), 0);
  transaction->Commit();
  // The stream's chain is blocks 1 and 2, the directory block 3.
  const uint32_t first = 1;
  ASSERT_EQ(std::string(reinterpret_cast<char*>(ReadDiskBlock("streams.qv1", first).data() + 20), 4), "USER");
  struct TDamage {
    int32_t Offset;
    uint32_t Value;
    TqvErrorCode Code;
  };
  // Each case overwrites one four-byte field in the header of the first block: 16 is the next
  // number, 24 the length and 0 the signature.
  const TDamage damages[] = {
      {16, 9999, qvErrBadBlockNumber},         // next beyond the file
      {16, uint32_t(-1), qvErrNotStreamBlock},  // the chain ends before the length
      {24, 0x7FFFFFFF, qvErrNotStreamBlock},   // a length the file cannot hold
      {0, qvSignature("QVDH"), qvErrNotStreamBlock},
  };
  for (const TDamage& d : damages) {
    SCOPED_TRACE(d.Offset);
    TTransactionPtr damage = NewTransaction(*fManager);
    {
      TqvPinnedBlock block = fAccess->GetBlock(damage.get(), first, true, 0);
      qvStoreUInt32(block.Data() + d.Offset, d.Value);
    }
    platform::TMemoryStream stream;
    // The read uses the transaction that holds the damage, since the change is never committed.
    // The rollback then gives the next case an intact chain.
    EXPECT_EQ(ErrorOf<EqvStreamEngineException>([&] { fEngine->ReadStream(damage.get(), u"x", &stream); }), d.Code);
    damage->Rollback();
  }
  EXPECT_EQ(Read(nullptr, u"x"), Bytes(2 * kPerBlock, 1));

  std::u16string message;
  // Without a descriptor the engine is chosen by the name the file holds, so changing that name is
  // enough to make the creation fail.
  fFile->SetSecondEngineName(u"Nope");
  EXPECT_EQ(ErrorOf<EqvStreamEngineException>(
                [&] { TqvBaseStreamEngine::CreateForDescriptor(nullptr, fAccess.get(), nullptr); }, &message),
            qvErrUnknownSubEngine);
  EXPECT_EQ(message, u"Unknown stream engine: \"Nope\"");
  fDictionary->GetStreamDescriptor()->SetStreamEngine(u"Nope");
  EXPECT_EQ(ErrorOf([&] { TqvBaseStreamEngine::CheckDictionary(fDictionary.get()); }), qvErrUnknownSubEngine);
  fDictionary->GetStreamDescriptor()->SetStreamEngine(u"FT4JGFQQQII");
  // CheckDictionary reports a fault by raising, so for an accepted name it is enough that this
  // call returns.
  TqvBaseStreamEngine::CheckDictionary(fDictionary.get());
}

}  // namespace
}  // namespace qvseStreamEngineSimple_test
}  // namespace quill::test
