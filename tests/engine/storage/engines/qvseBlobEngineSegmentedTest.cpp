/*
 * Drives the segmented BLOB engine through a real table file and checks both the bytes it returns
 * and the segments it stores. The fixture builds the table, reads raw segments, and can overwrite
 * them to imitate damage. Byte 0 of a root segment is its kind: 0 empty, 3 small, 4 data, 5 index,
 * 6 file, 7 link, with 1 and 2 as the file and link kinds of older files. Writes and truncations
 * move a BLOB from kind to kind while its number stays the same. The tests pair these layout
 * checks with transactions, cache counters and refusals.
 */
#include "engine/storage/engines/qvseBlobEngineSegmented.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "tests/engine/storage/engines/BlobTestSupport.h"

namespace quill::test {
namespace qvseBlobEngineSegmented_test {
namespace {

// Builds the table with the segmented engine before a test runs. The cast in Engine() relies on
// this, so a test that swaps fEngine must put the same engine type in its place.
class SegmentedBlobTest : public BlobTableTest {
 protected:
  void SetUp() override
  {
    BlobTableTest::SetUp();
    Build(kSegmented);
  }

  TqvSegmentedBlobEngine& Engine() { return static_cast<TqvSegmentedBlobEngine&>(*fEngine); }
  // Asked from the heap engine at run time, so test data sized as a multiple of it spans several
  // segments without assuming a block size.
  uint32_t Largest() { return Engine().GetHeapEngine()->GetLargestSegmentSize(); }

  // The bytes of the segment at an address.
  TBytes Segment(TqvBaseTransaction* aTransaction, uint64_t aAddress)
  {
    // The BLOB number and the addresses in index entries have the same form: a slot and a block
    // packed into one number. That lets this helper fetch a root or one of its children. The bytes
    // are copied, so the result can be compared after later writes change the segment.
    TqvHeapSegment segment = Engine().GetHeapEngine()->GetSegment(aTransaction, false, qvRefNrSlot(TqvRefNr(aAddress)),
                                                                  qvRefNrBlock(TqvRefNr(aAddress)));
    return TBytes(segment.Data, segment.Data + segment.Length);
  }

  // Changes the bytes of a segment in place.
  void Patch(TqvBaseTransaction* aTransaction, uint64_t aAddress, const std::function<void(uint8_t*, uint16_t)>& aPatch)
  {
    // The flag is true here and false in Segment, because the bytes will be modified. The change
    // belongs to aTransaction, and a rollback takes it back.
    TqvHeapSegment segment = Engine().GetHeapEngine()->GetSegment(aTransaction, true, qvRefNrSlot(TqvRefNr(aAddress)),
                                                                  qvRefNrBlock(TqvRefNr(aAddress)));
    aPatch(segment.Data, segment.Length);
  }

  // A new BLOB holding aBytes, committed.
  TqvBlobNr CommittedBlob(const TBytes& aBytes)
  {
    TTransactionPtr transaction = NewTransaction(*fManager);
    const TqvBlobNr nr = Create(transaction.get());
    Write(transaction.get(), nr, 0, aBytes);
    Commit(transaction);
    return nr;
  }

  // One decoded index entry. End is exclusive and, in a root, counted from the start of the BLOB,
  // so an entry covers the bytes from the previous End up to its own.
  struct TEntry {
    uint64_t Address;
    uint32_t End;
  };
  static std::vector<TEntry> Entries(const TBytes& aIndex)
  {
    std::vector<TEntry> entries;
    // Byte 0 is the kind, then come 12-byte entries: slot, block, end. With 25 bytes, the entries
    // start at 1 and 13, and at 25 the loop stops. The kind is not looked at, so callers pass
    // index segments only.
    for (size_t at = 1; at + 12 <= aIndex.size(); at += 12)
      entries.push_back({uint64_t(qvMakeRefNr(qvLoadUInt32(&aIndex[at + 4]), qvLoadUInt32(&aIndex[at]))),
                         qvLoadUInt32(&aIndex[at + 8])});
    return entries;
  }

  // The levels below the root and the segments of the tree (root included).
  void Shape(TqvBaseTransaction* aTransaction, uint64_t aAddress, int& aDepth, int& aSegments)
  {
    // Both results accumulate: aSegments is counted up and aDepth is only raised, so the caller
    // starts them at 0. An index root over three data segments gives depth 1 and 4 segments.
    const TBytes segment = Segment(aTransaction, aAddress);
    ++aSegments;
    // Anything but an index segment is a leaf. It has been counted, and the depth is left as it
    // was.
    if (segment[0] != 5)
      return;
    int deepest = 0;
    for (const TEntry& entry : Entries(segment)) {
      // Starts again at 0 for each child, so that a deep sibling does not add to this one's depth.
      // The segment count is shared through the reference instead.
      int depth = 0;
      Shape(aTransaction, entry.Address, depth, aSegments);
      deepest = std::max(deepest, depth + 1);
    }
    aDepth = std::max(aDepth, deepest);
  }
};

// Takes one BLOB up through the empty, small, data and index roots and back down to empty. The
// model holds the expected content after each step.
TEST_F(SegmentedBlobTest, RootKindsFollowTheLengthFromEmptyToATreeAndBack)
{
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvBaseTransaction* tx = transaction.get();
  const TqvBlobNr nr = Create(tx);
  // A new BLOB already owns a 13-byte segment of zeros, which is the size a small root needs.
  EXPECT_EQ(Segment(tx, nr), TBytes(13, 0));
  EXPECT_EQ(Length(tx, nr), 0u);

  // Small: 5 bytes in the 13-byte root, the length at 12.
  TBytes model = Pattern(5, 1);
  Write(tx, nr, 0, model);
  TBytes root = Segment(tx, nr);
  ASSERT_EQ(root.size(), 13u);
  EXPECT_EQ(root[0], 3);
  EXPECT_EQ(root[12], 5);
  EXPECT_EQ(TBytes(root.begin() + 1, root.begin() + 6), model);

  // 7 more: a 12-byte data root.
  const TBytes more = Pattern(7, 2);
  // 5 + 7 = 12 bytes no longer fit a small root, which has bytes 1 to 11 for data and byte 12 for
  // the length. A data root has no length byte, so it needs 1 + 12 = 13 bytes as well, and only
  // the kind tells the two apart.
  Write(tx, nr, 5, more);
  model.insert(model.end(), more.begin(), more.end());
  root = Segment(tx, nr);
  EXPECT_EQ(root[0], 4);
  EXPECT_EQ(root.size(), 13u);
  EXPECT_EQ(Read(tx, nr), model);

  // Back to 11: small again, the first 11 bytes unchanged.
  fEngine->TruncateBlob(tx, 11, nr);
  model.resize(11);
  root = Segment(tx, nr);
  EXPECT_EQ(root[0], 3);
  EXPECT_EQ(root[12], 11);
  EXPECT_EQ(TBytes(root.begin() + 1, root.begin() + 12), model);

  // Larger than a segment: an index root over data segments; the number
  // stays.
  const TBytes big = Pattern(3 * Largest() + 100, 3);
  // Offset 11 is the current length, so this is an append that also has to move the 11 bytes
  // already in the root.
  Write(tx, nr, 11, big);
  model.insert(model.end(), big.begin(), big.end());
  root = Segment(tx, nr);
  ASSERT_EQ(root[0], 5);
  EXPECT_EQ(Length(tx, nr), model.size());
  EXPECT_EQ(Read(tx, nr), model);
  // Across every segment boundary; an offset equal to an end is the next
  // segment's first byte.
  const std::vector<TEntry> entries = Entries(root);
  ASSERT_GE(entries.size(), 3u);
  // The last entry is left out because no byte follows its end.
  for (size_t i = 0; i + 1 < entries.size(); ++i) {
    const uint32_t end = entries[i].End;
    // The two bytes at end - 1 are the last of one segment and the first of the next, so the read
    // has to join both.
    EXPECT_EQ(Read(tx, nr, end - 1, 2), TBytes(model.begin() + end - 1, model.begin() + end + 1)) << end;
    EXPECT_EQ(Read(tx, nr, end, 1), TBytes(1, model[end])) << end;
  }
  // Reading at the length gives nothing and is not an error.
  EXPECT_TRUE(Read(tx, nr, uint32_t(model.size()), 10).empty());

  // Cut to what one segment holds (and the root's block has room for):
  // the data comes back into the root.
  const uint32_t fits = 2000;
  fEngine->TruncateBlob(tx, fits, nr);
  model.resize(fits);
  root = Segment(tx, nr);
  EXPECT_EQ(root[0], 4);
  // The kind byte plus 2000 data bytes. The length follows from the segment's size, so a segment
  // with spare bytes would give a wrong length.
  EXPECT_EQ(root.size(), fits + 1);
  EXPECT_EQ(Read(tx, nr), model);

  fEngine->TruncateBlob(tx, 0, nr);
  EXPECT_EQ(Segment(tx, nr)[0], 0);
  EXPECT_EQ(Length(tx, nr), 0u);
  Commit(transaction);
}

// Reads a large BLOB whole from a nearly cold cache. Blocks missing from the cache are read from
// the file once and are not put into it, so a big read does not push out other blocks.
TEST_F(SegmentedBlobTest, AWholeReadTakesItsBlocksTogetherAndEvictsNothing)
{
  const TBytes model = Pattern(6 * Largest() + 50, 7);
  const TqvBlobNr nr = CommittedBlob(model);
  Reopen();
  // Looking at the root loads its block, so the cache is not quite empty from here on.
  const std::vector<TEntry> entries = Entries(Segment(nullptr, nr));
  ASSERT_GE(entries.size(), 6u);
  std::vector<uint32_t> blocks;
  for (const TEntry& entry : entries)
    blocks.push_back(qvRefNrBlock(TqvRefNr(entry.Address)));
  // The full segments fill consecutive new blocks; the last, short one
  // may go elsewhere.
  for (size_t i = 1; i + 1 < blocks.size(); ++i)
    ASSERT_EQ(blocks[i], blocks[i - 1] + 1) << i;
  // A block in the middle of the run is cached (and the root's, which may
  // hold the first data segment); the others are read from the file.
  Segment(nullptr, entries[2].Address);
  // The state before the read, kept for two purposes: the false entries are the file reads to
  // expect, and the whole list must be unchanged afterwards.
  std::vector<bool> cached;
  for (uint32_t block : blocks)
    cached.push_back(fManager->IsCached(fFile.get(), block));
  // Makes sure there is something to read from the file; with everything cached, the counter
  // checks below would prove nothing.
  ASSERT_FALSE(cached[3]);
  const TqvCacheCounters before = fManager->GetCounters();
  EXPECT_EQ(Read(nullptr, nr), model);
  const TqvCacheCounters after = fManager->GetCounters();
  EXPECT_EQ(after.BlocksRead - before.BlocksRead, std::count(cached.begin(), cached.end(), false));
  EXPECT_EQ(after.Evictions, before.Evictions);
  for (size_t i = 0; i < blocks.size(); ++i)
    EXPECT_EQ(fManager->IsCached(fFile.get(), blocks[i]), cached[i]) << i;
  // Pieces across the blocks, and a piece inside one block (through the
  // cache, for the next piece).
  EXPECT_EQ(Read(nullptr, nr, 100, 3 * Largest()), TBytes(model.begin() + 100, model.begin() + 100 + 3 * Largest()));
  // Starts one byte into the fifth segment and stays inside it. The read before ended earlier, so
  // this small read is the one that leaves blocks[4] in the cache.
  EXPECT_EQ(Read(nullptr, nr, entries[3].End + 1, 10),
            TBytes(model.begin() + entries[3].End + 1, model.begin() + entries[3].End + 11));
  EXPECT_TRUE(fManager->IsCached(fFile.get(), blocks[4]));
}

// Compares four views of one BLOB around a commit: the writer, a plain reader, a snapshot, and no
// transaction at all.
TEST_F(SegmentedBlobTest, WholeReadsSeeWhatTheirTransactionSees)
{
  const TBytes model = Pattern(6 * Largest() + 50, 8);
  const TqvBlobNr nr = CommittedBlob(model);
  Reopen();
  TTransactionPtr snapshot = NewTransaction(*fManager, true);
  EXPECT_EQ(Read(snapshot.get(), nr), model);
  // A change in the middle, not committed: the writer reads it, everyone
  // else the committed bytes.
  TBytes changed = model;
  const TBytes piece = Pattern(2 * Largest(), 9);
  // The offset of 7 past a multiple of the segment size makes the change start and end inside
  // segments, so whole reads must combine changed and unchanged parts.
  std::copy(piece.begin(), piece.end(), changed.begin() + Largest() + 7);
  TTransactionPtr writer = NewTransaction(*fManager);
  Write(writer.get(), nr, Largest() + 7, piece);
  EXPECT_EQ(Read(writer.get(), nr), changed);
  EXPECT_EQ(Read(nullptr, nr), model);
  // Begun before the commit, yet it sees the new bytes after it, unlike the snapshot, which keeps
  // the old ones until it ends.
  TTransactionPtr reader = NewTransaction(*fManager);
  EXPECT_EQ(Read(reader.get(), nr), model);
  Commit(writer);
  EXPECT_EQ(Read(nullptr, nr), changed);
  EXPECT_EQ(Read(reader.get(), nr), changed);
  EXPECT_EQ(Read(snapshot.get(), nr), model);
  // Both transactions are ended before the table is reopened.
  snapshot->Commit();
  reader->Commit();
  // And the same with a cold cache.
  Reopen();
  EXPECT_EQ(Read(nullptr, nr), changed);
}

// The length is the largest offset a write may use: at 6 of 6 it would append, while 7 would leave
// a gap and is refused.
TEST_F(SegmentedBlobTest, WritesAtTheLengthAppendAndPastItAreRefused)
{
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvBaseTransaction* tx = transaction.get();
  const TqvBlobNr nr = Create(tx);
  Write(tx, nr, 0, Pattern(5, 1));
  Write(tx, nr, 5, Pattern(1, 2));
  EXPECT_EQ(Length(tx, nr), 6u);
  std::u16string message;
  EXPECT_EQ(ErrorOf([&] { Write(tx, nr, 7, Pattern(1, 3)); }, &message), qvErrBlobOffset);
  EXPECT_NE(message.find(u"offset 7, length 6"), std::u16string::npos) << platform::Utf16ToUtf8(message);
  EXPECT_EQ(ErrorOf([&] { fEngine->TruncateBlob(tx, 7, nr); }, &message), qvErrInvalidBlobLen);
  EXPECT_NE(message.find(u"Truncate length is greater"), std::u16string::npos);
  // The end is computed in 64 bits: a count that would wrap around is
  // refused before a byte is read.
  const uint8_t byte = 0;
  // 6 + (UINT32_MAX - 5) is exactly 2^32, which would be 0 in 32 bits and look like a valid end.
  // The source is a single byte, so the refusal has to come before any copying.
  EXPECT_EQ(ErrorOf([&] { fEngine->WriteBlob(tx, 6, &byte, UINT32_MAX - 5, nr); }), qvErrBlobTooBig);
  EXPECT_EQ(ErrorOf([&] { Read(tx, 0); }), qvErrInvalidBlobHandle);
  // The refused calls left the BLOB as it was, inside the same transaction.
  EXPECT_EQ(Length(tx, nr), 6u);
  Commit(transaction);
}

// File and link BLOBs refuse writes and partial truncation, but a truncation to 0 turns them into
// ordinary empty BLOBs that take data.
TEST_F(SegmentedBlobTest, FileAndLinkBlobsAreReadOnlyButCanBeEmptied)
{
  // The stream is a temporary, so the file is closed at the end of this statement, before the
  // engine opens it.
  platform::TFileStream(Path("ext.bin"), platform::fmCreate)
      .WriteBuffer(Pattern(40, 9).data(), 40);
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvBaseTransaction* tx = transaction.get();
  TqvBlobNr file = 0;
  fEngine->CreateFileBlob(tx, u"ext.bin", file);
  TqvBlobNr link = 0;
  fEngine->CreateLinkBlob(tx, u"T", link, 77);
  const uint8_t byte = 1;

  // A file BLOB reads its file, relative to the table's folder.
  EXPECT_EQ(Segment(tx, file)[0], 6);
  // The length is the size of the outside file, not of anything stored in the segment.
  EXPECT_EQ(Length(tx, file), 40u);
  const TBytes content = Pattern(40, 9);
  EXPECT_EQ(Read(tx, file, 3, 10), TBytes(content.begin() + 3, content.begin() + 13));
  std::u16string name;
  EXPECT_TRUE(fEngine->GetFileBlobName(tx, name, file));
  EXPECT_EQ(name, u"ext.bin");

  // A short link root is padded to 13 bytes; the name ends at the padding.
  const TBytes root = Segment(tx, link);
  EXPECT_EQ(root.size(), 13u);
  EXPECT_EQ(root[0], 7);
  TqvBlobNr linked = 0;
  EXPECT_TRUE(fEngine->GetLinkBlobInfo(tx, name, linked, link));
  EXPECT_EQ(name, u"T");
  EXPECT_EQ(linked, 77u);
  // Asking for link info on another kind of BLOB answers false instead of raising an error.
  EXPECT_FALSE(fEngine->GetLinkBlobInfo(tx, name, linked, file));
  std::u16string calledWith;
  platform::TMemoryStream stream;
  // The engine does not follow the link itself. It hands the table name, offset, stream, count and
  // linked number to the callback and returns the callback's code unchanged, here 1234.
  EXPECT_EQ(fEngine->ReadBlob(tx, 2, link, 5,
                              [&](std::u16string_view aTable, uint32_t aOffset, platform::TStream* aStream,
                                  uint32_t aCount, TqvBlobNr aLinked) -> TqvErrorCode {
                                // The name arrives as a view, so it is copied to be compared after
                                // the call.
                                calledWith = std::u16string(aTable);
                                EXPECT_EQ(aOffset, 2u);
                                EXPECT_EQ(aCount, 5u);
                                EXPECT_EQ(aLinked, 77u);
                                EXPECT_EQ(aStream, &stream);
                                return 1234;
                              },
                              &stream),
            1234);
  EXPECT_EQ(calledWith, u"T");
  uint32_t length = 0;
  // Without a callback the length of a link cannot be found. The code is returned, not thrown.
  EXPECT_EQ(fEngine->GetBlobLength(tx, length, nullptr, link), qvErrNotSupported);

  for (TqvBlobNr nr : {file, link}) {
    EXPECT_EQ(ErrorOf([&] { fEngine->WriteBlob(tx, 0, &byte, 1, nr); }), qvErrReadOnlyField) << nr;
    EXPECT_EQ(ErrorOf([&] { fEngine->TruncateBlob(tx, 1, nr); }), qvErrReadOnlyField) << nr;
    // Removes the name and link data, so the info calls below answer false and the write that
    // follows succeeds.
    fEngine->TruncateBlob(tx, 0, nr);
    EXPECT_FALSE(fEngine->GetLinkBlobInfo(tx, name, linked, nr));
    EXPECT_FALSE(fEngine->GetFileBlobName(tx, name, nr));
    EXPECT_EQ(Length(tx, nr), 0u);
    Write(tx, nr, 0, TBytes{1, 2});
    EXPECT_EQ(Read(tx, nr), (TBytes{1, 2}));
  }

  TqvBlobNr missing = 0;
  // Creating a file BLOB does not need the file to exist; its absence shows only when it is read
  // or measured.
  fEngine->CreateFileBlob(tx, u"missing.bin", missing);
  EXPECT_EQ(fEngine->ReadBlob(tx, 0, missing, 10, nullptr, &stream), qvErrFileBlobOpen);
  EXPECT_EQ(fEngine->GetBlobLength(tx, length, nullptr, missing), qvErrFileBlobOpen);
  Commit(transaction);
}

// With file version 20000, file and link BLOBs get the kinds 1 and 2 and names of one byte per
// character, and the names still read back as UTF-16.
TEST_F(SegmentedBlobTest, OlderFilesGetEightBitNames)
{
  // The cached blocks are dropped while the old file object still exists, since it is replaced
  // below.
  fManager->DropFileBlocks(fFile.get());
  Close();
  fFile = OpenTableFile(fName);
  fFile->SetHighestOwnerId(fDict->GetCurrentID());
  // Set before any BLOB is created, because the kind and the width of the name depend on it.
  fFile->SetFileVersion(20000);
  fAccess = std::make_unique<TqvBlockAccess>(fFile.get(), 0, u"blobs");
  fEngine = TqvBaseBlobEngine::CreateForDictionary(fDict.get(), {fAccess.get()}, nullptr);
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvBaseTransaction* tx = transaction.get();
  TqvBlobNr file = 0;
  fEngine->CreateFileBlob(tx, u"Bl\u00e4tter.txt", file);
  TqvBlobNr link = 0;
  fEngine->CreateLinkBlob(tx, u"Kunden", link, 5);
  // Kind and name take 1 + 11 = 12 bytes, so one zero pads the root to 13. The link root below
  // needs 1 + 8 + 6 = 15 and gets no padding.
  EXPECT_EQ(Segment(tx, file), (TBytes{1, 'B', 'l', 0xE4, 't', 't', 'e', 'r', '.', 't', 'x', 't', 0}));
  EXPECT_EQ(Segment(tx, link), (TBytes{2, 5, 0, 0, 0, 0, 0, 0, 0, 'K', 'u', 'n', 'd', 'e', 'n'}));
  std::u16string name;
  TqvBlobNr linked = 0;
  EXPECT_TRUE(fEngine->GetFileBlobName(tx, name, file));
  EXPECT_EQ(name, u"Bl\u00e4tter.txt");
  EXPECT_TRUE(fEngine->GetLinkBlobInfo(tx, name, linked, link));
  EXPECT_EQ(name, u"Kunden");
  Commit(transaction);
}

// Damages one field of a tree at a time and expects reads and writes to stop with an error. Either
// qvErrFileCorrupt or qvErrBlobError is accepted, since the damage can be noticed at different
// places.
TEST_F(SegmentedBlobTest, DamagedTreesRaise8962)
{
  TBytes model = Pattern(3 * Largest(), 4);
  const TqvBlobNr nr = CommittedBlob(model);
  const std::vector<TEntry> entries = Entries(Segment(nullptr, nr));
  ASSERT_GE(entries.size(), 2u);
  struct TCase {
    const char* Name;
    // The segment to damage: the root, or its first child.
    uint64_t Address;
    std::function<void(uint8_t*, uint16_t)> Patch;
  };
  // The offsets follow the first index entry, which starts at byte 1: slot at 1, block at 5, end
  // at 9.
  const TCase cases[] = {
      {"ends not ascending", nr, [](uint8_t* aData, uint16_t) { qvStoreUInt32(aData + 1 + 8, 0); }},
      {"child in no block of the file", nr, [](uint8_t* aData, uint16_t) { qvStoreUInt32(aData + 1 + 4, 0xFFFFFF); }},
      {"child segment number unused", nr, [](uint8_t* aData, uint16_t) { qvStoreUInt32(aData + 1, 999); }},
      {"data size against its range", nr,
       [](uint8_t* aData, uint16_t) { qvStoreUInt32(aData + 1 + 8, qvLoadUInt32(aData + 1 + 8) - 1); }},
      {"child of a root kind", entries[0].Address, [](uint8_t* aData, uint16_t) { aData[0] = 3; }},
      {"child pointing to its own root", nr,
       [&](uint8_t* aData, uint16_t) {
         // Points the first entry back at the root. Following it without a check would go round in
         // circles.
         qvStoreUInt32(aData + 1, qvRefNrSlot(TqvRefNr(nr)));
         qvStoreUInt32(aData + 1 + 4, qvRefNrBlock(TqvRefNr(nr)));
       }},
  };
  for (const TCase& c : cases) {
    // A transaction per case, rolled back at the end, so the damage does not add up from one case
    // to the next.
    TTransactionPtr transaction = NewTransaction(*fManager);
    TqvBaseTransaction* tx = transaction.get();
    Patch(tx, c.Address, c.Patch);
    platform::TMemoryStream stream;
    // The lambda drops ReadBlob's return value, so only a thrown error counts here. UINT32_MAX
    // asks for everything up to the end, which takes the read through the whole tree.
    const TqvErrorCode read = ErrorOf([&] { fEngine->ReadBlob(tx, 0, nr, UINT32_MAX, nullptr, &stream); });
    EXPECT_TRUE(read == qvErrFileCorrupt || read == qvErrBlobError) << c.Name << " " << read;
    // Offset 10 lies in the range of the first entry, so the write has to go through the damaged
    // part.
    const TqvErrorCode write = ErrorOf([&] { Write(tx, nr, 10, Pattern(20, 1)); });
    EXPECT_TRUE(write == qvErrFileCorrupt || write == qvErrBlobError) << c.Name << " " << write;
    Rollback(transaction);
  }
  // The root of a kind the engine does not know.
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvBaseTransaction* tx = transaction.get();
  Patch(tx, nr, [](uint8_t* aData, uint16_t) { aData[0] = 9; });
  platform::TMemoryStream stream;
  uint32_t length = 0;
  EXPECT_EQ(fEngine->ReadBlob(tx, 0, nr, 10, nullptr, &stream), qvErrBlobError);
  EXPECT_EQ(fEngine->GetBlobLength(tx, length, nullptr, nr), qvErrBlobError);
  EXPECT_EQ(ErrorOf([&] { Write(tx, nr, 0, TBytes{1}); }), qvErrBlobError);
  // Deleting a root of unknown kind neither raises an error nor touches the segment, whose kind is
  // still 9 afterwards.
  fEngine->DeleteBlob(tx, nr);
  EXPECT_EQ(Segment(tx, nr)[0], 9);
  Rollback(transaction);
  EXPECT_EQ(Read(nullptr, nr), model);
}

// Builds trees deep enough to have index segments below the root, then checks that deleting them
// leaves no heap block behind.
TEST_F(SegmentedBlobTest, DeletingTreesFreesEverySegmentAndBlock)
{
  // BLOBs grown by 4 KB appends in turns, so that their segments share
  // blocks; then deleted one by one.
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvBaseTransaction* tx = transaction.get();
  std::vector<TqvBlobNr> blobs;
  std::vector<TBytes> models(6);
  for (size_t i = 0; i < models.size(); ++i)
    blobs.push_back(Create(tx));
  for (int round = 0; round < 200; ++round)
    for (size_t i = 0; i < blobs.size(); ++i) {
      // The sizes run from 4096 to 4181 bytes, so the BLOBs fill their segments at different
      // rates. The seed differs for each round and BLOB, which makes a mixed-up chunk visible.
      const TBytes chunk = Pattern(4096 + 17 * i, uint32_t(round * 10 + i));
      Write(tx, blobs[i], uint32_t(models[i].size()), chunk);
      models[i].insert(models[i].end(), chunk.begin(), chunk.end());
    }
  Commit(transaction);
  int deepest = 0;
  for (TqvBlobNr nr : blobs) {
    int depth = 0;
    int segments = 0;
    Shape(nullptr, nr, depth, segments);
    deepest = std::max(deepest, depth);
  }
  // At least two levels below the root, so deletion has to descend through inner index segments.
  EXPECT_GE(deepest, 2);
  for (size_t i = 0; i < blobs.size(); ++i)
    ASSERT_EQ(Read(nullptr, blobs[i]), models[i]) << i;
  EXPECT_GT(Census(nullptr)["QVHD"], 1000);

  transaction = NewTransaction(*fManager);
  for (TqvBlobNr nr : blobs)
    fEngine->DeleteBlob(transaction.get(), nr);
  Commit(transaction);
  // Taken after the commit and without a transaction, so it shows the committed state. A signature
  // with no blocks has no entry, hence count().
  const auto census = Census(nullptr);
  EXPECT_EQ(census.count("QVHD"), 0u);
  EXPECT_EQ(census.count("QVHM"), 0u);
  EXPECT_TRUE(Engine().GetHeapEngine() != nullptr);
  EXPECT_TRUE(static_cast<TqvCachedHeapEngine&>(*Engine().GetHeapEngine()).GetListedBlocks(nullptr).empty());
}

TEST_F(SegmentedBlobTest, DeleteIfEmptyOnlyDeletesEmptyDataBlobs)
{
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvBaseTransaction* tx = transaction.get();
  const TqvBlobNr empty = Create(tx);
  const TqvBlobNr full = Create(tx);
  Write(tx, full, 0, TBytes{1});
  // Without a transaction nothing is deleted, even though the BLOB is empty; the call with tx
  // below still finds it.
  EXPECT_FALSE(fEngine->DeleteBlobIfEmpty(nullptr, empty));
  EXPECT_FALSE(fEngine->DeleteBlobIfEmpty(tx, full));
  EXPECT_TRUE(fEngine->DeleteBlobIfEmpty(tx, empty));
  EXPECT_EQ(ErrorOf([&] { Read(tx, empty); }), qvErrSegmentDeleted);
  EXPECT_EQ(Read(tx, full), TBytes{1});
  Commit(transaction);
}

// A wrong or unknown BLOB descriptor is refused both when the dictionary is validated and when an
// engine is created from it, each with its own message.
TEST_F(SegmentedBlobTest, DescriptorsAreChecked)
{
  // No descriptor means no engine: the result is null, not an error.
  EXPECT_EQ(TqvBaseBlobEngine::CreateForDescriptor(nullptr, {fAccess.get()}, nullptr), nullptr);

  TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
  dict->GetFieldsDescriptor()->AddField(u"Data", u"", qvtBlob, 0, 0, false);
  // The base class is registered on purpose, since the engine needs the derived
  // TqvHeapBlobDescriptor.
  dict->AddBlobDescriptor(&TqvBaseBlobDescriptor::ClassInfo);
  std::u16string message;
  EXPECT_EQ(ErrorOf([&] { dict->ValidateAndUpgrade(true); }, &message), qvErrInvalidDesc);
  EXPECT_EQ(message, u"Blob descriptor must be a TqvHeapBlobDescriptor is required");
  EXPECT_EQ(ErrorOf([&] { TqvBaseBlobEngine::CreateForDictionary(dict.get(), {fAccess.get()}, nullptr); }, &message),
            qvErrInvalidDesc);
  EXPECT_EQ(message, u"TqvHeapBlobDescriptor is required");

  NameBlobEngine(dict->GetBlobDescriptor(), u"NoSuchEngine");
  EXPECT_EQ(ErrorOf([&] { dict->ValidateAndUpgrade(true); }, &message), qvErrUnknownSubEngine);
  EXPECT_EQ(message, u"Unknown BLOB engine: \"NoSuchEngine\"");
}

}  // namespace
}  // namespace qvseBlobEngineSegmented_test
}  // namespace quill::test
