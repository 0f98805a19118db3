/*
 * Checks the stored blocks of a BLOB engine against a list of BLOB numbers and describes the first
 * fault as text. CheckBlobStorage has ReadFile collect the file's free blocks, then walks block
 * chains or segment trees and notes what the BLOBs use. A last sweep over the file finds blocks or
 * segments of the engine that no BLOB reached. Faults found at any depth travel as TFault
 * exceptions up to CheckBlobStorage. RecordBlobNumbers gathers the list of BLOB numbers from a
 * table's records.
 */
#include "tests/engine/storage/engines/BlobTestSupport.h"

#include <functional>
#include <set>
#include <sstream>
#include <utility>

#include "engine/storage/qvseHeaderAccess.h"
#include "engine/storage/qvsrBaseFile.h"
#include "engine/storage/qvsrBlockHeapEngineBase.h"

namespace quill::test {

namespace {

// Header block 0 of a "QV!2" file: the free-block array and the first
// free-block map block.
constexpr int32_t kFirstMapAt = 24;
constexpr int32_t kFreeCountAt = 28;
constexpr int32_t kFreeArrayAt = 104;
constexpr uint32_t kFreeArrayCapacity = 20;
// "FBMH" block: next map block, numbers stored, the numbers.
constexpr int32_t kMapNextAt = 16;
constexpr int32_t kMapCountAt = 24;
constexpr int32_t kMapNumbersAt = 28;

class TFault : public std::exception {
 public:
  explicit TFault(std::string aText) : fText(std::move(aText)) {}
  const char* what() const noexcept override { return fText.c_str(); }

 private:
  std::string fText;
};

// Streams all parts into one text. A uint8_t would print as a character, so callers pass kinds as
// int.
template <typename... T>
[[noreturn]] void Fail(const T&... aParts)
{
  std::ostringstream text;
  (text << ... << aParts);
  throw TFault(text.str());
}

// What ReadFile learned about the file, unchanged during the checks. All blocks are read through
// the same Transaction, so the free sets and the walked blocks show one state.
struct TFile {
  TqvBlockAccess* Access;
  TqvBaseTransaction* Transaction;
  uint32_t BlockCount;
  int32_t Usable;
  bool HasOwners;
  std::set<uint32_t> Free;
  // Blocks of the free-block map itself.
  std::set<uint32_t> Maps;

  TqvPinnedBlock Block(uint32_t aNumber) const { return Access->GetBlock(Transaction, aNumber, false, 0); }
  std::string Signature(const uint8_t* aData) const { return std::string(reinterpret_cast<const char*>(aData), 4); }
  // The owner id sits directly behind the usable part of a block. Callers test HasOwners first, as
  // the 0 answered without owners is no id to compare.
  int32_t Owner(const uint8_t* aData) const { return HasOwners ? qvLoadInt32(aData + Usable) : 0; }
};

TFile ReadFile(TqvBlockAccess* aAccess, TqvBaseTransaction* aTransaction)
{
  TFile file{aAccess, aTransaction, 0, aAccess->GetUsableBlockSize(), false, {}, {}};
  file.BlockCount = aAccess->GetHeaderAccess(aTransaction, false)->GetBlockCount();
  TqvPinnedBlock header = file.Block(0);
  // Without this signature Free and Maps stay empty, so the later tests for free blocks pass for
  // every block.
  file.HasOwners = qvHasSignature(header.Data(), "QV!2");
  if (!file.HasOwners)
    return file;
  const uint32_t count = qvLoadUInt32(header.Data() + kFreeCountAt);
  // Tested before the loop, so that a damaged count cannot lead past the array: 20 numbers from
  // offset 104 end at 184.
  if (count > kFreeArrayCapacity)
    Fail("free-block array holds ", count, " numbers");
  auto addFree = [&](uint32_t aNumber) {
    if (aNumber == 0 || aNumber >= file.BlockCount)
      Fail("free block ", aNumber, " outside the file");
    // One set serves the array and the map, so a number listed in both is caught as well.
    if (!file.Free.insert(aNumber).second)
      Fail("block ", aNumber, " is free twice");
  };
  for (uint32_t i = 0; i < count; ++i)
    addFree(qvLoadUInt32(header.Data() + kFreeArrayAt + 4 * i));
  int32_t map = qvLoadInt32(header.Data() + kFirstMapAt);
  while (map != -1) {
    // The insert also stops a chain that loops: a map block met a second time is already in Maps.
    if (map <= 0 || uint32_t(map) >= file.BlockCount || !file.Maps.insert(uint32_t(map)).second)
      Fail("free-block map chain broken at ", map);
    TqvPinnedBlock block = file.Block(uint32_t(map));
    if (file.Signature(block.Data()) != "FBMH")
      Fail("free-block map block ", map, " is ", file.Signature(block.Data()));
    const uint32_t stored = qvLoadUInt32(block.Data() + kMapCountAt);
    // Reckoned in 64 bits: with 0x40000000 numbers stored, 4 * stored would wrap to 0 in 32 bits
    // and pass.
    if (kMapNumbersAt + 4 * uint64_t(stored) > uint64_t(file.Usable))
      Fail("free-block map block ", map, " holds ", stored, " numbers");
    for (uint32_t i = 0; i < stored; ++i)
      addFree(qvLoadUInt32(block.Data() + kMapNumbersAt + 4 * i));
    map = qvLoadInt32(block.Data() + kMapNextAt);
  }
  // Has to wait for the whole chain, since a number read early may name a map block met later.
  for (uint32_t number : file.Maps)
    if (file.Free.count(number))
      Fail("free-block map block ", number, " is listed as free");
  return file;
}

// ---------------------------------------------------------------------------
// Simple engine: chains of "QVBH" blocks.

constexpr int32_t kKindAt = 16;
constexpr int32_t kNextAt = 17;
constexpr int32_t kLengthAt = 21;
constexpr int32_t kUsedAt = 25;
constexpr int32_t kDataAt = 27;

// The set used spans all BLOBs, so a block shared by two chains is found. A live BLOB left out of
// aBlobs shows up as leaked blocks in the final sweep.
void CheckSimple(TqvSimpleBlobEngine& aEngine, const TFile& aFile, const std::vector<TqvBlobNr>& aBlobs)
{
  const uint32_t capacity = aEngine.GetCapacity();
  std::set<uint32_t> used;
  for (TqvBlobNr nr : aBlobs) {
    // The upper half must be 0 because the number is cut to 32 bits below: 0x100000005 would
    // otherwise be walked as block 5.
    if (nr == 0 || (nr >> 32) != 0)
      Fail("BLOB number ", nr, " names no first block");
    uint32_t number = uint32_t(nr);
    uint32_t length = 0;
    uint8_t kind = 0;
    uint64_t total = 0;
    bool first = true;
    bool lastWasFull = true;
    while (number != 0xFFFFFFFF) {
      if (number == 0 || number >= aFile.BlockCount)
        Fail("BLOB ", nr, ": chain block ", number, " outside the file");
      if (aFile.Free.count(number) || aFile.Maps.count(number))
        Fail("BLOB ", nr, ": block ", number, " is used and free");
      // Besides sharing, this catches a chain that runs back into itself, which would never reach
      // the end mark.
      if (!used.insert(number).second)
        Fail("BLOB ", nr, ": block ", number, " is used twice");
      TqvPinnedBlock block = aFile.Block(number);
      const uint8_t* data = block.Data();
      if (aFile.Signature(data) != "QVBH" || qvLoadUInt32(data + 4) != number)
        Fail("BLOB ", nr, ": block ", number, " is no BLOB block");
      if (aFile.HasOwners && aFile.Owner(data) != aEngine.GetEngineId())
        Fail("BLOB ", nr, ": block ", number, " has owner ", aFile.Owner(data));
      const uint32_t count = qvLoadUInt16(data + kUsedAt);
      if (count > capacity)
        Fail("BLOB ", nr, ": block ", number, " holds ", count, " bytes");
      // Tests the block before this one, so only the last block may be partly filled. With a
      // capacity of 100, counts of 100, 40, 100 fail at the third block.
      if (!lastWasFull)
        Fail("BLOB ", nr, ": a block before block ", number, " is not full");
      if (first) {
        kind = data[kKindAt];
        length = qvLoadUInt32(data + kLengthAt);
        if (kind > 2)
          Fail("BLOB ", nr, ": kind ", int(kind));
        // For kinds 1 and 2 the length follows from a name length at the start of the data: 10
        // gives 11 for kind 1 and 22 for kind 2.
        if (kind == 1 && length != qvLoadUInt16(data + kDataAt) + 1u)
          Fail("BLOB ", nr, ": file name length disagrees with the length");
        if (kind == 2 && length != qvLoadUInt32(data + kDataAt) + 12u)
          Fail("BLOB ", nr, ": link name length disagrees with the length");
      }
      lastWasFull = count == capacity;
      total += count;
      first = false;
      number = qvLoadUInt32(data + kNextAt);
    }
    // With a capacity of 100, a length of 250 takes blocks of 100, 100 and 50 bytes. For the other
    // kinds the used count must stay 0, although their data area holds a name length.
    if (kind == 0 && total != length)
      Fail("BLOB ", nr, ": its blocks hold ", total, " bytes, its length is ", length);
    if (kind != 0 && total != 0)
      Fail("BLOB ", nr, ": a file or link BLOB with data blocks");
  }
  // Looks for leaks. Map blocks need no exclusion here, as ReadFile has made sure they carry
  // another signature.
  for (uint32_t number = 1; number < aFile.BlockCount; ++number) {
    if (used.count(number) || aFile.Free.count(number))
      continue;
    TqvPinnedBlock block = aFile.Block(number);
    if (aFile.Signature(block.Data()) == "QVBH" &&
        (!aFile.HasOwners || aFile.Owner(block.Data()) == aEngine.GetEngineId()))
      Fail("block ", number, " is a BLOB block of no BLOB");
  }
}

// ---------------------------------------------------------------------------
// Segmented engine: trees of heap segments.

struct TSegmentWalk {
  TqvSegmentedBlobEngine& Engine;
  const TFile& File;
  TqvBlobNr Nr;
  // Pairs of block and segment, shared by the walks of all BLOBs. The block is part of the key
  // because a segment number counts within its block.
  std::set<std::pair<uint32_t, uint32_t>>& Used;

  // Answers a copy of the segment, so an index stays readable while Entries fetches its children.
  TBytes Read(uint32_t aBlock, uint32_t aSegment)
  {
    if (aBlock == 0 || aBlock >= File.BlockCount)
      Fail("BLOB ", Nr, ": segment in block ", aBlock, " outside the file");
    if (File.Free.count(aBlock) || File.Maps.count(aBlock))
      Fail("BLOB ", Nr, ": segment in block ", aBlock, ", which is free");
    if (!Used.insert({aBlock, aSegment}).second)
      Fail("BLOB ", Nr, ": segment ", aSegment, " of block ", aBlock, " is used twice");
    TqvHeapSegment segment;
    // Only the engine's call is guarded, to add the BLOB and segment to its message.
    try {
      segment = Engine.GetHeapEngine()->GetSegment(File.Transaction, false, aSegment, aBlock);
    } catch (const std::exception& e) {
      Fail("BLOB ", Nr, ": segment ", aSegment, " of block ", aBlock, ": ", e.what());
    }
    // Callers read byte 0 as the kind without a size test and rely on this.
    if (segment.Length == 0)
      Fail("BLOB ", Nr, ": empty segment ", aSegment, " of block ", aBlock);
    return TBytes(segment.Data, segment.Data + segment.Length);
  }

  // The child covering aStart .. aEnd; the number of index levels below it.
  void Child(uint32_t aBlock, uint32_t aSegment, uint32_t aStart, uint32_t aEnd, int aDepth)
  {
    // Entries under the root pass depth 1. Read already stops cycles; this bounds the recursion
    // over distinct segments.
    if (aDepth > 32)
      Fail("BLOB ", Nr, ": tree deeper than 32 levels");
    const TBytes segment = Read(aBlock, aSegment);
    if (segment[0] == 4) {
      // Byte 0 is the kind, so a range of 100 .. 150 needs a segment of 51 bytes.
      if (segment.size() - 1 != aEnd - aStart)
        Fail("BLOB ", Nr, ": data segment of ", segment.size() - 1, " bytes under a range of ", aEnd - aStart);
      return;
    }
    if (segment[0] != 5)
      Fail("BLOB ", Nr, ": child segment of kind ", int(segment[0]));
    // A nested index starts where its entry starts and must end where it ends: for 1000 .. 3000,
    // inner ends of 2000 and 3000 fit.
    if (Entries(segment, aStart, aDepth) != aEnd)
      Fail("BLOB ", Nr, ": index segment's last end differs from its entry's end ", aEnd);
  }

  // The entries of an index segment, checked and walked; answers the last
  // end.
  uint32_t Entries(const TBytes& aIndex, uint32_t aStart, int aDepth)
  {
    // A kind byte and 12 bytes for each entry: 13 bytes hold one entry, 25 hold two.
    if (aIndex.size() < 13 || (aIndex.size() - 1) % 12 != 0)
      Fail("BLOB ", Nr, ": index segment of ", aIndex.size(), " bytes");
    uint32_t previous = aStart;
    for (size_t at = 1; at < aIndex.size(); at += 12) {
      const uint32_t segment = qvLoadUInt32(&aIndex[at]);
      const uint32_t block = qvLoadUInt32(&aIndex[at + 4]);
      const uint32_t end = qvLoadUInt32(&aIndex[at + 8]);
      // An entry stores only its end and starts at the previous one, so ranges have no gaps or
      // overlaps. Ends 100 and 250 from start 0 give 0 .. 100 and 100 .. 250. Equal ends would
      // mean an empty range.
      if (end <= previous)
        Fail("BLOB ", Nr, ": index ends not ascending at ", end);
      Child(block, segment, previous, end, aDepth + 1);
      previous = end;
    }
    return previous;
  }

  void Root()
  {
    // The BLOB number is itself a reference to the root segment, made of block and slot.
    const TBytes root = Read(qvRefNrBlock(TqvRefNr(Nr)), qvRefNrSlot(TqvRefNr(Nr)));
    // Makes root[12] readable for the cases below.
    if (root.size() < 13)
      Fail("BLOB ", Nr, ": root of ", root.size(), " bytes");
    switch (root[0]) {
      case 0:
        if (root.size() != 13)
          Fail("BLOB ", Nr, ": empty root of ", root.size(), " bytes");
        break;
      case 1:
      case 2:
      case 6:
      case 7:
        break;
      case 3:
        // Byte 12 holds the length; between it and the kind byte lie 11 bytes, hence the limit.
        if (root.size() != 13 || root[12] == 0 || root[12] > 11)
          Fail("BLOB ", Nr, ": small root of length ", int(root[12]));
        break;
      case 4:
        break;
      case 5:
        // The last end is dropped, as no entry above the root states one to compare with.
        Entries(root, 0, 0);
        break;
      default:
        Fail("BLOB ", Nr, ": root of kind ", int(root[0]));
    }
  }
};

void CheckSegmented(TqvSegmentedBlobEngine& aEngine, const TFile& aFile, const std::vector<TqvBlobNr>& aBlobs)
{
  std::set<std::pair<uint32_t, uint32_t>> used;
  for (TqvBlobNr nr : aBlobs) {
    if (nr == 0)
      Fail("BLOB number 0");
    TSegmentWalk{aEngine, aFile, nr, used}.Root();
  }
  TqvBaseHeapEngine* heap = aEngine.GetHeapEngine();
  TqvBaseBlockHeapEngine* blockHeap = heap->GetBlockHeap();
  std::set<uint32_t> heapBlocks;
  for (uint32_t number = 1; number < aFile.BlockCount; ++number) {
    if (aFile.Free.count(number) || aFile.Maps.count(number))
      continue;
    TqvPinnedBlock block = aFile.Block(number);
    // The owner here is the heap engine's id, not the BLOB engine's as in CheckSimple.
    if (aFile.Signature(block.Data()) != "QVHD" ||
        (aFile.HasOwners && aFile.Owner(block.Data()) != heap->GetEngineId()))
      continue;
    heapBlocks.insert(number);
    uint32_t segment = 0;
    uint16_t length = 0;
    int live = 0;
    // NextSegment moves segment and length on until the block has no further one; each segment it
    // finds must have been reached from a root.
    while (blockHeap->NextSegment(block.Data(), segment, length)) {
      ++live;
      if (!used.count({number, segment}))
        Fail("segment ", segment, " of block ", number, " belongs to no BLOB");
    }
    if (live == 0)
      Fail("heap block ", number, " holds no segment");
  }
  // The opposite direction: a segment the BLOBs use must lie in a block that the sweep accepted by
  // signature and owner.
  for (const auto& [block, segment] : used)
    if (!heapBlocks.count(block))
      Fail("a BLOB segment lies in block ", block, ", which is no heap block of the BLOBs");
  // Only a cached heap engine is asked for listed blocks. A heap block missing from the list is no
  // fault.
  if (auto* cached = dynamic_cast<TqvCachedHeapEngine*>(heap))
    for (const auto& [block, free] : cached->GetListedBlocks(aFile.Transaction))
      if (!heapBlocks.count(block))
        Fail("the heap map lists block ", block, ", which is no heap block of the BLOBs");
}

}  // namespace

std::string CheckBlobStorage(TqvBaseBlobEngine& aEngine, TqvBaseTransaction* aTransaction,
                             const std::vector<TqvBlobNr>& aBlobs)
{
  try {
    const TFile file = ReadFile(aEngine.GetBlockAccess(), aTransaction);
    if (auto* simple = dynamic_cast<TqvSimpleBlobEngine*>(&aEngine))
      CheckSimple(*simple, file, aBlobs);
    else if (auto* segmented = dynamic_cast<TqvSegmentedBlobEngine*>(&aEngine))
      CheckSegmented(*segmented, file, aBlobs);
    else
      Fail("no check for BLOB engine ", platform::Utf16ToUtf8(aEngine.ClassName()));
  } catch (const TFault& e) {
    return e.what();
  } catch (const std::exception& e) {
    // Marks exceptions that are not findings of the checks. TFault derives from std::exception, so
    // its handler has to come first.
    return std::string("raised: ") + e.what();
  }
  return {};
}

std::vector<TqvBlobNr> RecordBlobNumbers(TqvBaseRecordEngine& aRecords, TqvFieldsDescriptor& aFields,
                                         TqvBaseTransaction* aTransaction)
{
  std::vector<int32_t> fields;
  aFields.GetBlobFields(&fields);
  std::vector<TqvBlobNr> numbers;
  TqvRefNr refNr = 0;
  aRecords.FindNextRecord(
      aTransaction, refNr, nullptr, nullptr,
      [&](void*, const uint8_t* aRecord, TqvRefNr) -> uint8_t {
        // A 0 let through would be reported as a fault by both checks. Duplicates are kept, so a
        // BLOB held by two fields is reported as used twice.
        for (int32_t field : fields)
          if (const uint8_t* data = aFields.GetRecordFieldPtr(field, aRecord))
            if (const TqvBlobNr nr = TqvBlobNr(qvLoadInt64(data)))
              numbers.push_back(nr);
        return 0;
      },
      nullptr);
  return numbers;
}

}  // namespace quill::test
