/*
 * Keeps named streams in a table file, each as a chain of linked blocks. A small section in the
 * file header leads to the stream named DICT and to a directory, itself stored as a chain, that
 * maps the other names to their first blocks. Reading goes from the section through the directory
 * to the chain. Writing stores the stream's chain first, then the directory, then the section, so
 * each step knows the block number it has to record. The methods that change something work on one
 * header access opened for update and hand it down to the helpers.
 */
#include "engine/storage/engines/qvseStreamEngineSimple.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/CodePages.h"
#include "platform/Streams.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_SUB_ENGINE_CLASS(TqvSimpleStreamEngine, TqvBaseStreamEngine, TqvStreamEngineClass,
                              &TqvSimpleStreamEngine::Create, &TqvSimpleStreamEngine::CheckDescriptor)

namespace {

// The section holds two 32-bit block numbers: the first block of DICT at offset 0 and that of the
// directory at offset 4. Zero means that there is no such chain.
constexpr int32_t kStreamSectionSize = 8;
// Offsets within a stream block, after the signature at 0, the block's own number at 4 and eight
// zero bytes at 8. The next block is -1 at the end of a chain. The length is that of the whole
// stream and is set in the first block only, while kind and first block number are written into
// each block of the chain.
constexpr int32_t kStreamNextAt = 16;
constexpr int32_t kStreamKindAt = 20;
constexpr int32_t kStreamLengthAt = 24;
constexpr int32_t kFirstAt = 28;
constexpr int32_t kStreamDataAt = 32;
constexpr char16_t kDictName[] = u"DICT";

// A name in the system code page as a directory entry holds it.
bool EntryBytes(std::u16string_view aName, std::string& aBytes)
{
  // A character missing from the code page would be replaced by a default one and the name would
  // read back as another, so such names are refused. The limit of 255 comes from the single length
  // byte of an entry.
  bool usedDefault = false;
  return platform::WideToMultiByte(platform::CP_ACP, aName, aBytes, &usedDefault) && !usedDefault &&
         aBytes.size() <= 255;
}

}  // namespace

TqvSimpleStreamEngine::TqvSimpleStreamEngine(TqvBaseStreamDescriptor* aDescriptor, TqvBaseTransaction* aTransaction,
                                             TqvBlockAccess* aBlockAccess)
    : TqvBaseStreamEngine(aDescriptor, aTransaction, aBlockAccess)
{
  std::u16string name = u"Stream";
  if (aDescriptor)
    platform::MultiByteToWide(platform::CP_ACP, aDescriptor->GetHeaderSection(), name);
  if (aTransaction) {
    // With a transaction the section starts anew: both block numbers become 0, so the engine
    // begins without streams. To open streams that exist already, aTransaction must be null.
    auto header = aBlockAccess->GetHeaderAccess(aTransaction, true);
    fSectionOffset = header->FindSection(name, kStreamSectionSize, false, true);
    std::memset(header->GetHeaderData() + fSectionOffset, 0, kStreamSectionSize);
  } else {
    fSectionOffset = aBlockAccess->GetHeaderAccess(nullptr, false)->FindSection(name, kStreamSectionSize, false, false);
  }
}

TqvBaseStreamEngine* TqvSimpleStreamEngine::Create(TqvBaseStreamDescriptor* aDescriptor,
                                                   TqvBaseTransaction* aTransaction, TqvBlockAccess* aBlockAccess)
{
  return new TqvSimpleStreamEngine(aDescriptor, aTransaction, aBlockAccess);
}

// ---------------------------------------------------------------------------
// Blocks and chains

TqvPinnedBlock TqvSimpleStreamEngine::ReadBlock(TqvBaseTransaction* aTransaction, uint32_t aNumber, bool aForUpdate)
{
  TqvBlockAccess* access = GetBlockAccess();
  // The number is checked before the block is fetched, as it may come from a link in a damaged
  // file.
  if (!access->IsValidBlockNumber(aNumber, aTransaction))
    throw EqvStreamEngineException(qvErrBadBlockNumber,
                                   u"Block number is either < 0, or >= number of blocks in file [%s, block %d]",
                                   {access->GetFileName(), int32_t(aNumber)});
  TqvPinnedBlock block = access->GetBlock(aTransaction, aNumber, aForUpdate, GetEngineId());
  // The block must also carry its own number, so a link to the wrong place is noticed even when it
  // hits a block with the right signature.
  if (!qvHasSignature(block.Data(), "QVSH") || qvLoadUInt32(block.Data() + 4) != aNumber)
    throw EqvStreamEngineException(qvErrNotStreamBlock,
                                   u"Block just read from file is not a valid stream block [%s, block %d]",
                                   {access->GetFileName(), int32_t(aNumber)});
  return block;
}

TqvPinnedBlock TqvSimpleStreamEngine::NewBlock(TqvBaseFileHeaderAccess& aHeader, TqvBaseTransaction* aTransaction,
                                               TqvPinnedBlock* aPrevious)
{
  // A new block comes blank from its 16th byte on.
  TqvPinnedBlock block = aHeader.AllocateBlock(aTransaction, GetEngineId());
  uint8_t* data = block.Data();
  qvSetSignature(data, "QVSH");
  // Bytes 8 to 15 lie before the blank part and are cleared by hand.
  qvStoreInt64(data + 8, 0);
  // A blank link would read as block 0, so the end mark has to be stored.
  qvStoreInt32(data + kStreamNextAt, -1);
  // The previous block must still be pinned for update here, since the link to the new block is
  // written into it.
  if (aPrevious)
    qvStoreUInt32(aPrevious->Data() + kStreamNextAt, block.BlockNumber());
  return block;
}

void TqvSimpleStreamEngine::FreeBlocks(TqvBaseFileHeaderAccess& aHeader, TqvBaseTransaction* aTransaction,
                                       uint32_t aFirst, bool aKeepFirst)
{
  // A chain visits a block at most once; more steps than blocks is a loop.
  const uint32_t limit = aHeader.GetBlockCount();
  uint32_t steps = 0;
  bool first = true;
  // The wider type keeps a first block number of 0xFFFFFFFF apart from the end mark -1: the former
  // goes to ReadBlock and its check, the latter ends the loop.
  for (int64_t number = aFirst; number != -1;) {
    if (++steps > limit)
      throw EqvStreamEngineException(qvErrNotStreamBlock,
                                     u"Block just read from file is not a valid stream block [%s, block %d]",
                                     {GetBlockAccess()->GetFileName(), int32_t(number)});
    bool keep = first && aKeepFirst;
    TqvPinnedBlock block = ReadBlock(aTransaction, uint32_t(number), !keep);
    // The link is read before the block is freed. A kept first block is not changed at all and
    // still names its freed successor, so the caller must reset that link.
    number = qvLoadInt32(block.Data() + kStreamNextAt);
    if (!keep)
      aHeader.FreeBlock(aTransaction, block);
    first = false;
  }
}

void TqvSimpleStreamEngine::FreeChain(TqvBaseTransaction* aTransaction, uint32_t aFirst)
{
  // Opens the header itself, for callers that hold no header access; the other methods here call
  // FreeBlocks with the one they have.
  auto header = GetBlockAccess()->GetHeaderAccess(aTransaction, true);
  FreeBlocks(*header, aTransaction, aFirst, false);
}

void TqvSimpleStreamEngine::ReadChain(TqvBaseTransaction* aTransaction, uint32_t aFirst, platform::TStream* aStream)
{
  // The target is emptied before a block is checked. When the chain turns out to be damaged, its
  // old content is gone and it may hold the first part of the stream.
  aStream->SetSize(0);
  aStream->SetPosition(0);
  // A usable size of 4096 leaves 4064 bytes for data, so a stream of 10,000 bytes is read as 4064
  // + 4064 + 1872 from three blocks.
  const int32_t capacity = GetBlockAccess()->GetUsableBlockSize() - kStreamDataAt;
  const uint32_t limit = GetBlockAccess()->GetHeaderAccess(aTransaction, false)->GetBlockCount();
  TqvPinnedBlock block = ReadBlock(aTransaction, aFirst, false);
  int64_t remaining = qvLoadInt32(block.Data() + kStreamLengthAt);
  uint32_t number = aFirst;
  // The length must fit the blocks the file has.
  if (remaining < 0 || remaining > int64_t(limit) * capacity)
    throw EqvStreamEngineException(qvErrNotStreamBlock,
                                   u"Block just read from file is not a valid stream block [%s, block %d]",
                                   {GetBlockAccess()->GetFileName(), int32_t(aFirst)});
  for (uint32_t steps = 1; remaining > 0; ++steps) {
    int32_t count = int32_t(std::min<int64_t>(capacity, remaining));
    aStream->WriteBuffer(block.Data() + kStreamDataAt, count);
    remaining -= count;
    // The stored length ends the reading, not the end mark: the link of the last block needed is
    // not looked at.
    if (remaining == 0)
      break;
    int32_t next = qvLoadInt32(block.Data() + kStreamNextAt);
    // The chain ends before the length is reached, or it has taken as many steps as the file has
    // blocks and must be a loop.
    if (next == -1 || steps >= limit)
      throw EqvStreamEngineException(qvErrNotStreamBlock,
                                     u"Block just read from file is not a valid stream block [%s, block %d]",
                                     {GetBlockAccess()->GetFileName(), int32_t(number)});
    // Released before the next block is read, so a long stream holds only one block pinned at a
    // time.
    block.Release();
    number = uint32_t(next);
    block = ReadBlock(aTransaction, number, false);
  }
  aStream->SetPosition(0);
}

void TqvSimpleStreamEngine::WriteChainWith(TqvBaseFileHeaderAccess& aHeader, TqvBaseTransaction* aTransaction,
                                           uint32_t& aFirst, const char (&aKind)[5], bool aNew,
                                           platform::TStream* aStream)
{
  const int64_t size = aStream->Size();
  // The length field is a signed 32-bit number. This is checked before a block is allocated or
  // freed, so a stream that is too large changes nothing.
  if (size > INT32_MAX)
    throw EqvStreamEngineException(qvErrInvalidParam, u"A stream of %d MB is too large for a table file",
                                   {int32_t(size >> 20)});
  const int32_t usable = GetBlockAccess()->GetUsableBlockSize();
  const int32_t capacity = usable - kStreamDataAt;
  aStream->SetPosition(0);
  TqvPinnedBlock block;
  if (aNew) {
    block = NewBlock(aHeader, aTransaction, nullptr);
    aFirst = block.BlockNumber();
  } else {
    // An existing chain keeps its first block, so the number held in the section or the directory
    // stays right. The other blocks are freed and allocated again as needed.
    FreeBlocks(aHeader, aTransaction, aFirst, true);
    block = ReadBlock(aTransaction, aFirst, true);
    // Removes the old link, kind, length and data in one go. The end mark is then stored again,
    // because zero would be a link to block 0.
    std::memset(block.Data() + kStreamNextAt, 0, size_t(usable - kStreamNextAt));
    qvStoreInt32(block.Data() + kStreamNextAt, -1);
  }
  qvStoreInt32(block.Data() + kStreamLengthAt, int32_t(size));
  int64_t remaining = size;
  // Runs at least once, so an empty stream still owns one block with its kind and first block
  // number.
  for (;;) {
    uint8_t* data = block.Data();
    std::memcpy(data + kStreamKindAt, aKind, 4);
    qvStoreUInt32(data + kFirstAt, aFirst);
    int32_t count = int32_t(std::min<int64_t>(capacity, remaining));
    aStream->ReadBuffer(data + kStreamDataAt, count);
    remaining -= count;
    // Tested before a block is added, so a stream that fills its last block exactly gets no empty
    // one after it.
    if (remaining == 0)
      break;
    TqvPinnedBlock next = NewBlock(aHeader, aTransaction, &block);
    block = std::move(next);
  }
}

void TqvSimpleStreamEngine::WriteChain(TqvBaseTransaction* aTransaction, uint32_t& aFirst, const char (&aKind)[5],
                                       bool aNew, platform::TStream* aStream)
{
  // Opens the header for callers that have none; aFirst is set to the new first block when aNew is
  // true.
  auto header = GetBlockAccess()->GetHeaderAccess(aTransaction, true);
  WriteChainWith(*header, aTransaction, aFirst, aKind, aNew, aStream);
}

// ---------------------------------------------------------------------------
// Directory

size_t TqvSimpleStreamEngine::FindEntry(const TDirectory& aEntries, std::u16string_view aName, bool& aFound)
{
  // Binary search, so the entries must be sorted by CompareText. When the name is absent, the
  // result is the place to insert it: looking for "beta" in "alpha", "gamma" gives 1 with aFound
  // false.
  auto it = std::lower_bound(aEntries.begin(), aEntries.end(), aName, [](const auto& aEntry, std::u16string_view aKey) {
    return platform::CompareText(aEntry.first, aKey) < 0;
  });
  aFound = it != aEntries.end() && platform::CompareText(it->first, aName) == 0;
  return size_t(it - aEntries.begin());
}

TqvSimpleStreamEngine::TDirectory TqvSimpleStreamEngine::ReadDirectory(TqvBaseTransaction* aTransaction,
                                                                       uint32_t aFirst)
{
  TDirectory entries;
  if (aFirst == 0)
    return entries;
  platform::TMemoryStream stream;
  ReadChain(aTransaction, aFirst, &stream);
  std::vector<uint8_t> bytes(size_t(stream.Size()));
  stream.ReadBuffer(bytes.data(), int32_t(bytes.size()));
  auto corrupt = [&] {
    throw EqvStreamEngineException(qvErrNotStreamBlock,
                                   u"Block just read from file is not a valid stream block [%s, block %d]",
                                   {GetBlockAccess()->GetFileName(), int32_t(aFirst)});
  };
  size_t position = 0;
  if (bytes.size() < 4)
    corrupt();
  int32_t count = qvLoadInt32(bytes.data());
  position = 4;
  // Every entry takes at least 5 bytes.
  if (count < 0 || size_t(count) > (bytes.size() - 4) / 5)
    corrupt();
  entries.reserve(size_t(count));
  for (int32_t i = 0; i < count; ++i) {
    size_t length = bytes[position];
    if (position + 1 + length + 4 > bytes.size())
      corrupt();
    std::u16string name;
    platform::MultiByteToWide(platform::CP_ACP,
                              std::string_view(reinterpret_cast<const char*>(bytes.data() + position + 1), length), name);
    uint32_t first = qvLoadUInt32(bytes.data() + position + 1 + length);
    position += 1 + length + 4;
    bool found = false;
    // Each entry is put in its sorted place, so the order in the file does not matter. A name that
    // occurs twice is refused, and so is DICT, whose block number belongs in the section.
    size_t at = FindEntry(entries, name, found);
    if (found || platform::SameText(name, kDictName))
      corrupt();
    entries.insert(entries.begin() + ptrdiff_t(at), {std::move(name), first});
  }
  // Bytes left over after the last entry also count as damage.
  if (position != bytes.size())
    corrupt();
  return entries;
}

void TqvSimpleStreamEngine::WriteDirectory(TqvBaseFileHeaderAccess& aHeader, TqvBaseTransaction* aTransaction,
                                           const TDirectory& aEntries)
{
  uint8_t* section = aHeader.GetHeaderData() + fSectionOffset;
  uint32_t first = qvLoadUInt32(section + 4);
  // Without entries there is no directory chain either: its blocks are freed and the section goes
  // back to 0.
  if (aEntries.empty()) {
    if (first != 0)
      FreeBlocks(aHeader, aTransaction, first, false);
    qvStoreUInt32(section + 4, 0);
    return;
  }
  // The stream holds a 32-bit count, then for each entry a length byte, the name and the 32-bit
  // first block. One entry named "AB" takes 4 + 1 + 2 + 4 = 11 bytes.
  platform::TMemoryStream stream;
  uint8_t word[4];
  qvStoreInt32(word, int32_t(aEntries.size()));
  stream.WriteBuffer(word, 4);
  for (const auto& [name, block] : aEntries) {
    std::string bytes;
    EntryBytes(name, bytes);
    uint8_t length = uint8_t(bytes.size());
    stream.WriteBuffer(&length, 1);
    stream.WriteBuffer(bytes.data(), int32_t(bytes.size()));
    qvStoreUInt32(word, block);
    stream.WriteBuffer(word, 4);
  }
  // Block 0 stands for no directory yet, so the first write allocates one. Later writes keep the
  // first block, and the value stored below stays the same.
  WriteChainWith(aHeader, aTransaction, first, "SMAP", first == 0, &stream);
  qvStoreUInt32(section + 4, first);
}

// ---------------------------------------------------------------------------
// Named streams

TqvErrorCode TqvSimpleStreamEngine::GetStreamNames(TqvBaseTransaction* aTransaction, platform::TStringList& aNames)
{
  auto header = GetBlockAccess()->GetHeaderAccess(aTransaction, false);
  const uint8_t* section = header->GetHeaderData() + fSectionOffset;
  // Both numbers are copied out while the header access is held; the section pointer is not used
  // after the reset.
  const uint32_t dict = qvLoadUInt32(section);
  const uint32_t directory = qvLoadUInt32(section + 4);
  header.reset();
  TDirectory entries = ReadDirectory(aTransaction, directory);
  // Cleared only after the directory has been read, so a damaged directory leaves the caller's
  // list as it was.
  aNames.Clear();
  for (const auto& entry : entries)
    aNames.Add(entry.first);
  // DICT has no directory entry and is added last, after the sorted names.
  if (dict != 0)
    aNames.Add(kDictName);
  return 0;
}

TqvErrorCode TqvSimpleStreamEngine::ReadStream(TqvBaseTransaction* aTransaction, std::u16string_view aName,
                                               platform::TStream* aStream)
{
  auto header = GetBlockAccess()->GetHeaderAccess(aTransaction, false);
  const uint8_t* section = header->GetHeaderData() + fSectionOffset;
  uint32_t first = 0;
  if (platform::SameText(aName, kDictName)) {
    first = qvLoadUInt32(section);
  } else {
    uint32_t directory = qvLoadUInt32(section + 4);
    header.reset();
    TDirectory entries = ReadDirectory(aTransaction, directory);
    bool found = false;
    size_t at = FindEntry(entries, aName, found);
    if (found)
      first = entries[at].second;
  }
  header.reset();
  // Reached with 0 both for an unset DICT and for a name that is not in the directory. The target
  // stream is not touched in either case.
  if (first == 0)
    return qvErrObjNotFound;
  ReadChain(aTransaction, first, aStream);
  return 0;
}

TqvErrorCode TqvSimpleStreamEngine::WriteStream(TqvBaseTransaction* aTransaction, std::u16string_view aName,
                                                platform::TStream* aStream)
{
  auto header = GetBlockAccess()->GetHeaderAccess(aTransaction, true);
  uint8_t* section = header->GetHeaderData() + fSectionOffset;
  if (platform::SameText(aName, kDictName)) {
    uint32_t first = qvLoadUInt32(section);
    WriteChainWith(*header, aTransaction, first, "DICT", first == 0, aStream);
    qvStoreUInt32(section, first);
    return 0;
  }
  std::string bytes;
  // Checked before the chain is written, so a name that cannot be stored leaves no blocks behind
  // without an entry.
  if (!EntryBytes(aName, bytes))
    return EqvBaseException::SetPendingError(
        qvErrInvalidParam, platform::Format(u"The stream name \"%s\" cannot be stored", {std::u16string(aName)}));
  TDirectory entries = ReadDirectory(aTransaction, qvLoadUInt32(section + 4));
  bool found = false;
  size_t at = FindEntry(entries, aName, found);
  if (found) {
    // The first block stays the same, so the entry remains right although the rest of the chain is
    // replaced.
    WriteChainWith(*header, aTransaction, entries[at].second, "USER", false, aStream);
  } else {
    uint32_t first = 0;
    WriteChainWith(*header, aTransaction, first, "USER", true, aStream);
    // Inserted at the place FindEntry gave, which keeps the entries sorted. The chain is written
    // before this, as its first block number is known only then.
    entries.insert(entries.begin() + ptrdiff_t(at), {std::u16string(aName), first});
  }
  WriteDirectory(*header, aTransaction, entries);
  return 0;
}

TqvErrorCode TqvSimpleStreamEngine::DeleteStream(TqvBaseTransaction* aTransaction, std::u16string_view aName)
{
  auto header = GetBlockAccess()->GetHeaderAccess(aTransaction, true);
  uint8_t* section = header->GetHeaderData() + fSectionOffset;
  if (platform::SameText(aName, kDictName)) {
    uint32_t first = qvLoadUInt32(section);
    if (first == 0)
      return qvErrObjNotFound;
    FreeBlocks(*header, aTransaction, first, false);
    // Without this the section would still lead to freed blocks, and the next write of DICT would
    // try to reuse the first of them.
    qvStoreUInt32(section, 0);
    return 0;
  }
  TDirectory entries = ReadDirectory(aTransaction, qvLoadUInt32(section + 4));
  bool found = false;
  size_t at = FindEntry(entries, aName, found);
  if (!found)
    return qvErrObjNotFound;
  FreeBlocks(*header, aTransaction, entries[at].second, false);
  entries.erase(entries.begin() + ptrdiff_t(at));
  // Rewrites the directory without the name. When the last entry was removed, this frees the
  // directory's own chain as well.
  WriteDirectory(*header, aTransaction, entries);
  return 0;
}

void qvseStreamEngineSimpleInitialize()
{
  TqvBaseSubEngine::RegisterEngine(TqvSimpleStreamEngine::ClassInfo, u"ft4jGfqqqii");
}

void qvseStreamEngineSimpleFinalize()
{
  TqvBaseSubEngine::UnregisterEngine(TqvSimpleStreamEngine::ClassInfo);
}

}  // namespace quill
