#include "engine/storage/engines/qvseBlobEngineSimple.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/storage/qvseHeaderAccess.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/CodePages.h"

namespace quill {

QV_IMPLEMENT_SUB_ENGINE_CLASS(TqvSimpleBlobEngine, TqvBaseBlobEngine, TqvBlobEngineClass, &TqvSimpleBlobEngine::Create,
                              &TqvSimpleBlobEngine::AdjustDictionary)

namespace {

constexpr int32_t kKindAt = 16;
constexpr int32_t kBlobNextAt = 17;
constexpr int32_t kLengthAt = 21;
constexpr int32_t kUsedAt = 25;
constexpr int32_t kDataAt = 27;
constexpr int32_t kFileNameAt = 29;
constexpr int32_t kLinkNameAt = 31;

constexpr uint8_t kDataKind = 0;
constexpr uint8_t kFileKind = 1;
constexpr uint8_t kLinkKind = 2;

constexpr uint32_t kNoBlock = 0xFFFFFFFF;
constexpr uint32_t kMaxLength = 0x7FFFFFFF;

std::string AnsiBytes(std::u16string_view aName)
{
  aName = aName.substr(0, std::min(aName.size(), aName.find(u'\0')));
  std::string bytes;
  platform::WideToMultiByte(platform::CP_ACP, aName, bytes);
  return bytes;
}

std::u16string FromAnsi(const uint8_t* aData, size_t aLength)
{
  std::u16string name;
  platform::MultiByteToWide(platform::CP_ACP, std::string_view(reinterpret_cast<const char*>(aData), aLength), name);
  return name;
}

}  // namespace

TqvSimpleBlobEngine::TqvSimpleBlobEngine(TqvBaseBlobDescriptor* aDescriptor, TqvBaseTransaction* aTransaction,
                                         const TqvBlockAccessList& aBlockAccesses)
    : TqvBaseBlobEngine(aDescriptor, aTransaction, aBlockAccesses),
      fCapacity(uint32_t(GetBlockAccess()->GetUsableBlockSize() - kDataAt))
{
}

TqvBaseBlobEngine* TqvSimpleBlobEngine::Create(TqvBaseBlobDescriptor* aDescriptor, TqvBaseTransaction* aTransaction,
                                               const TqvBlockAccessList& aBlockAccesses)
{
  return new TqvSimpleBlobEngine(aDescriptor, aTransaction, aBlockAccesses);
}

// ---------------------------------------------------------------------------
// Blocks

void TqvSimpleBlobEngine::RaiseDamaged(uint32_t aBlock) const
{
  throw EqvSimpleBlobEngineException(qvErrFileCorrupt, u"BLOB block %d in file \"%s\" is damaged",
                                     {int64_t(aBlock), GetBlockAccess()->GetFileName()});
}

TqvPinnedBlock TqvSimpleBlobEngine::ChainBlock(TqvBaseTransaction* aTransaction, uint32_t aNumber, bool aForUpdate)
{
  TqvPinnedBlock block = GetBlockAccess()->GetBlock(aTransaction, aNumber, aForUpdate, 0);
  const uint8_t* data = block.Data();
  if (!qvHasSignature(data, "QVBH") || qvLoadUInt32(data + 4) != aNumber)
    RaiseDamaged(aNumber);
  if (data[kKindAt] > kLinkKind || qvLoadUInt16(data + kUsedAt) > fCapacity)
    RaiseDamaged(aNumber);
  return block;
}

TqvPinnedBlock TqvSimpleBlobEngine::GetBlobBlock(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr, bool aForUpdate)
{
  const uint32_t number = uint32_t(aBlobNr);
  TqvBlockAccess* access = GetBlockAccess();
  if (number == 0)
    throw EqvSimpleBlobEngineException(qvErrInvalidBlobHandle, u"Number is not a valid QuillDB BLOB number [%s, (%d)]",
                                       {access->GetFileName(), int64_t(aBlobNr)});
  if (!access->IsValidBlockNumber(number, aTransaction))
    throw EqvSimpleBlobEngineException(qvErrBadBlockNumber,
                                       u"Block number is either < 0, or >= number of blocks in file [%s, block %d]",
                                       {access->GetFileName(), int64_t(number)});
  TqvPinnedBlock block = access->GetBlock(aTransaction, number, aForUpdate, 0);
  if (!qvHasSignature(block.Data(), "QVBH") || qvLoadUInt32(block.Data() + 4) != number)
    throw EqvSimpleBlobEngineException(qvErrBlobError,
                                       u"Block just read from file is not a valid BLOB data block [%s, %d]",
                                       {access->GetFileName(), int64_t(number)});
  if (block.Data()[kKindAt] > kLinkKind || qvLoadUInt16(block.Data() + kUsedAt) > fCapacity)
    RaiseDamaged(number);
  return block;
}

TqvSimpleBlobEngine::TWalk TqvSimpleBlobEngine::StartWalk(TqvBaseTransaction* aTransaction)
{
  TWalk walk;
  walk.Limit = GetBlockAccess()->GetHeaderAccess(aTransaction, false)->GetBlockCount();
  return walk;
}

TqvPinnedBlock TqvSimpleBlobEngine::NextBlock(TqvBaseTransaction* aTransaction, const TqvPinnedBlock& aBlock,
                                              bool aForUpdate, TWalk& aWalk)
{
  const uint32_t next = qvLoadUInt32(aBlock.Data() + kBlobNextAt);
  if (next == kNoBlock)
    return TqvPinnedBlock();
  // A chain has fewer blocks than the file; a longer one is a loop.
  if (++aWalk.Steps >= aWalk.Limit || !GetBlockAccess()->IsValidBlockNumber(next, aTransaction))
    RaiseDamaged(aBlock.BlockNumber());
  return ChainBlock(aTransaction, next, aForUpdate);
}

TqvPinnedBlock TqvSimpleBlobEngine::NewBlock(TqvBaseTransaction* aTransaction)
{
  auto header = GetBlockAccess()->GetHeaderAccess(aTransaction, true);
  TqvPinnedBlock block = header->AllocateBlock(aTransaction, GetEngineId());
  uint8_t* data = block.Data();
  std::memset(data + 16, 0, size_t(GetBlockAccess()->GetUsableBlockSize() - 16));
  qvSetSignature(data, "QVBH");
  data[kKindAt] = kDataKind;
  qvStoreUInt32(data + kBlobNextAt, kNoBlock);
  return block;
}

uint32_t TqvSimpleBlobEngine::LengthOf(const TqvPinnedBlock& aFirst) const
{
  const uint32_t length = qvLoadUInt32(aFirst.Data() + kLengthAt);
  if (length > kMaxLength)
    RaiseDamaged(aFirst.BlockNumber());
  return length;
}

std::u16string TqvSimpleBlobEngine::FileNameOf(const TqvPinnedBlock& aFirst) const
{
  const uint32_t length = qvLoadUInt16(aFirst.Data() + kDataAt);
  if (length > fCapacity - 2)
    RaiseDamaged(aFirst.BlockNumber());
  return FromAnsi(aFirst.Data() + kFileNameAt, length);
}

void TqvSimpleBlobEngine::LinkInfoOf(const TqvPinnedBlock& aFirst, std::u16string& aTableName,
                                     TqvBlobNr& aLinkedBlobNr) const
{
  const uint32_t length = qvLoadUInt32(aFirst.Data() + kDataAt);
  if (length > fCapacity - 12)
    RaiseDamaged(aFirst.BlockNumber());
  aTableName = FromAnsi(aFirst.Data() + kLinkNameAt, length);
  aLinkedBlobNr = TqvBlobNr(qvLoadInt64(aFirst.Data() + kLinkNameAt + length));
}

void TqvSimpleBlobEngine::CheckWritable(const TqvPinnedBlock& aFirst, TqvBlobNr aBlobNr) const
{
  switch (aFirst.Data()[kKindAt]) {
    case kFileKind:
      throw EqvSimpleBlobEngineException(qvErrReadOnlyField, u"Cannot write to a file BLOB [%s, (%d)]",
                                         {GetBlockAccess()->GetFileName(), int64_t(aBlobNr)});
    case kLinkKind:
      throw EqvSimpleBlobEngineException(qvErrReadOnlyField, u"Cannot write to a link BLOB [%s, (%d)]",
                                         {GetBlockAccess()->GetFileName(), int64_t(aBlobNr)});
    default:
      break;
  }
}

void TqvSimpleBlobEngine::FreeChain(TqvBaseTransaction* aTransaction, uint32_t aNext)
{
  if (aNext == kNoBlock)
    return;
  TWalk walk = StartWalk(aTransaction);
  auto header = GetBlockAccess()->GetHeaderAccess(aTransaction, true);
  while (aNext != kNoBlock) {
    if (++walk.Steps >= walk.Limit || !GetBlockAccess()->IsValidBlockNumber(aNext, aTransaction))
      RaiseDamaged(aNext);
    TqvPinnedBlock block = ChainBlock(aTransaction, aNext, true);
    aNext = qvLoadUInt32(block.Data() + kBlobNextAt);
    header->FreeBlock(aTransaction, block);
  }
}

// ---------------------------------------------------------------------------
// Creating and deleting

void TqvSimpleBlobEngine::CreateBlob(TqvBaseTransaction* aTransaction, TqvBlobNr& aBlobNr)
{
  aBlobNr = NewBlock(aTransaction).BlockNumber();
}

void TqvSimpleBlobEngine::CreateFileBlob(TqvBaseTransaction* aTransaction, std::u16string_view aFileName,
                                         TqvBlobNr& aBlobNr)
{
  const std::string name = AnsiBytes(aFileName);
  if (name.size() > fCapacity - 2)
    throw EqvSimpleBlobEngineException(qvErrBlobTooBig);
  TqvPinnedBlock block = NewBlock(aTransaction);
  uint8_t* data = block.Data();
  data[kKindAt] = kFileKind;
  qvStoreUInt32(data + kLengthAt, uint32_t(name.size() + 1));
  qvStoreUInt16(data + kDataAt, uint16_t(name.size()));
  std::memcpy(data + kFileNameAt, name.data(), name.size());
  aBlobNr = block.BlockNumber();
}

void TqvSimpleBlobEngine::CreateLinkBlob(TqvBaseTransaction* aTransaction, std::u16string_view aTableName,
                                         TqvBlobNr& aBlobNr, TqvBlobNr aLinkedBlobNr)
{
  const std::string name = AnsiBytes(aTableName);
  if (name.size() > fCapacity - 12)
    throw EqvSimpleBlobEngineException(qvErrBlobTooBig);
  TqvPinnedBlock block = NewBlock(aTransaction);
  uint8_t* data = block.Data();
  data[kKindAt] = kLinkKind;
  qvStoreUInt32(data + kLengthAt, uint32_t(name.size() + 12));
  qvStoreUInt32(data + kDataAt, uint32_t(name.size()));
  std::memcpy(data + kLinkNameAt, name.data(), name.size());
  qvStoreInt64(data + kLinkNameAt + name.size(), int64_t(aLinkedBlobNr));
  aBlobNr = block.BlockNumber();
}

void TqvSimpleBlobEngine::DeleteBlob(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr)
{
  TqvPinnedBlock first = GetBlobBlock(aTransaction, aBlobNr, true);
  const uint32_t next = qvLoadUInt32(first.Data() + kBlobNextAt);
  FreeChain(aTransaction, next);
  GetBlockAccess()->GetHeaderAccess(aTransaction, true)->FreeBlock(aTransaction, first);
}

bool TqvSimpleBlobEngine::DeleteBlobIfEmpty(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr)
{
  {
    TqvPinnedBlock first = GetBlobBlock(aTransaction, aBlobNr, false);
    if (first.Data()[kKindAt] != kDataKind || LengthOf(first) != 0)
      return false;
  }
  DeleteBlob(aTransaction, aBlobNr);
  return true;
}

// ---------------------------------------------------------------------------
// Reading

TqvErrorCode TqvSimpleBlobEngine::GetBlobLength(TqvBaseTransaction* aTransaction, uint32_t& aLength,
                                                const TqvGetLinkBlobLengthProc& aLinkCallback, TqvBlobNr aBlobNr)
{
  aLength = 0;
  TqvPinnedBlock first = GetBlobBlock(aTransaction, aBlobNr, false);
  switch (first.Data()[kKindAt]) {
    case kFileKind: {
      const std::u16string name = FileNameOf(first);
      first.Release();
      return GetFileBlobLength(name, aLength);
    }
    case kLinkKind: {
      std::u16string table;
      TqvBlobNr linked = 0;
      LinkInfoOf(first, table, linked);
      first.Release();
      if (!aLinkCallback)
        return qvErrNotSupported;
      return aLinkCallback(table, linked, aLength);
    }
    default:
      aLength = LengthOf(first);
      return 0;
  }
}

bool TqvSimpleBlobEngine::GetFileBlobName(TqvBaseTransaction* aTransaction, std::u16string& aFileName,
                                          TqvBlobNr aBlobNr)
{
  aFileName.clear();
  TqvPinnedBlock first = GetBlobBlock(aTransaction, aBlobNr, false);
  if (first.Data()[kKindAt] != kFileKind)
    return false;
  aFileName = FileNameOf(first);
  return true;
}

bool TqvSimpleBlobEngine::GetLinkBlobInfo(TqvBaseTransaction* aTransaction, std::u16string& aTableName,
                                          TqvBlobNr& aLinkedBlobNr, TqvBlobNr aBlobNr)
{
  aTableName.clear();
  aLinkedBlobNr = 0;
  TqvPinnedBlock first = GetBlobBlock(aTransaction, aBlobNr, false);
  if (first.Data()[kKindAt] != kLinkKind)
    return false;
  LinkInfoOf(first, aTableName, aLinkedBlobNr);
  return true;
}

TqvErrorCode TqvSimpleBlobEngine::ReadBlob(TqvBaseTransaction* aTransaction, uint32_t aOffset, TqvBlobNr aBlobNr,
                                           uint32_t aCount, const TqvReadLinkBlobProc& aLinkCallback,
                                           platform::TStream* aStream)
{
  if (aCount == 0)
    return 0;
  TqvPinnedBlock block = GetBlobBlock(aTransaction, aBlobNr, false);
  switch (block.Data()[kKindAt]) {
    case kFileKind: {
      const std::u16string name = FileNameOf(block);
      block.Release();
      return ReadFileBlob(name, aOffset, aStream, aCount);
    }
    case kLinkKind: {
      std::u16string table;
      TqvBlobNr linked = 0;
      LinkInfoOf(block, table, linked);
      block.Release();
      if (!aLinkCallback)
        return qvErrNotSupported;
      return aLinkCallback(table, aOffset, aStream, aCount, linked);
    }
    default:
      break;
  }
  const uint32_t length = LengthOf(block);
  if (aOffset >= length)
    return 0;
  uint32_t remaining = std::min(aCount, length - aOffset);
  uint32_t skip = aOffset;
  TWalk walk = StartWalk(aTransaction);
  // To the block that holds the offset.
  for (uint32_t used = qvLoadUInt16(block.Data() + kUsedAt); skip >= used;
       used = qvLoadUInt16(block.Data() + kUsedAt)) {
    skip -= used;
    block = NextBlock(aTransaction, block, false, walk);
    if (!block)
      RaiseDamaged(uint32_t(aBlobNr));
  }
  for (;;) {
    const uint32_t used = qvLoadUInt16(block.Data() + kUsedAt);
    const uint32_t count = std::min(remaining, used - skip);
    WriteToStream(aStream, block.Data() + kDataAt + skip, count);
    remaining -= count;
    if (remaining == 0)
      return 0;
    skip = 0;
    block = NextBlock(aTransaction, block, false, walk);
    if (!block)
      RaiseDamaged(uint32_t(aBlobNr));
  }
}

// ---------------------------------------------------------------------------
// Writing

void TqvSimpleBlobEngine::WriteBlob(TqvBaseTransaction* aTransaction, uint32_t aOffset, const void* aBuffer,
                                    uint32_t aCount, TqvBlobNr aBlobNr)
{
  const uint64_t end = uint64_t(aOffset) + aCount;
  if (end > kMaxLength)
    throw EqvSimpleBlobEngineException(qvErrBlobTooBig);
  TqvPinnedBlock block = GetBlobBlock(aTransaction, aBlobNr, true);
  CheckWritable(block, aBlobNr);
  const uint32_t length = LengthOf(block);
  if (aOffset > length)
    throw EqvSimpleBlobEngineException(
        qvErrBlobOffset, u"Offset value is greater than the length of the BLOB [%s, (%d), offset %d, length %d]",
        {GetBlockAccess()->GetFileName(), int64_t(aBlobNr), int64_t(aOffset), int64_t(length)});
  if (aCount == 0)
    return;
  if (end > length)
    qvStoreUInt32(block.Data() + kLengthAt, uint32_t(end));

  // To the block that holds the offset; an offset equal to the bytes
  // counted so far stays in the earlier block.
  TWalk walk = StartWalk(aTransaction);
  uint32_t position = aOffset;
  for (uint32_t used = qvLoadUInt16(block.Data() + kUsedAt); position > used;
       used = qvLoadUInt16(block.Data() + kUsedAt)) {
    position -= used;
    block = NextBlock(aTransaction, block, true, walk);
    if (!block)
      RaiseDamaged(uint32_t(aBlobNr));
  }
  const auto* source = static_cast<const uint8_t*>(aBuffer);
  uint32_t remaining = aCount;
  for (;;) {
    if (position == fCapacity) {
      // On to the next block, a new one at the end of the chain.
      TqvPinnedBlock next = NextBlock(aTransaction, block, true, walk);
      if (!next) {
        next = NewBlock(aTransaction);
        qvStoreUInt32(block.Data() + kBlobNextAt, next.BlockNumber());
      }
      block = std::move(next);
      position = 0;
    }
    uint8_t* data = block.Data();
    const uint32_t count = std::min(remaining, fCapacity - position);
    std::memcpy(data + kDataAt + position, source, count);
    position += count;
    if (position > qvLoadUInt16(data + kUsedAt))
      qvStoreUInt16(data + kUsedAt, uint16_t(position));
    source += count;
    remaining -= count;
    if (remaining == 0)
      return;
  }
}

void TqvSimpleBlobEngine::TruncateBlob(TqvBaseTransaction* aTransaction, uint32_t aLength, TqvBlobNr aBlobNr)
{
  TqvPinnedBlock block = GetBlobBlock(aTransaction, aBlobNr, true);
  CheckWritable(block, aBlobNr);
  const uint32_t length = LengthOf(block);
  if (aLength == length)
    return;
  if (aLength > length)
    throw EqvSimpleBlobEngineException(
        qvErrInvalidBlobLen, u"Truncate length is greater than length of BLOB [%s, (%d), offset %d, length %d]",
        {GetBlockAccess()->GetFileName(), int64_t(aBlobNr), int64_t(aLength), int64_t(length)});
  qvStoreUInt32(block.Data() + kLengthAt, aLength);
  // The block in which the last byte kept lies keeps the bytes that fall
  // into it; the blocks after it are freed.
  TWalk walk = StartWalk(aTransaction);
  uint32_t position = aLength;
  for (uint32_t used = qvLoadUInt16(block.Data() + kUsedAt); position > used;
       used = qvLoadUInt16(block.Data() + kUsedAt)) {
    position -= used;
    block = NextBlock(aTransaction, block, true, walk);
    if (!block)
      RaiseDamaged(uint32_t(aBlobNr));
  }
  qvStoreUInt16(block.Data() + kUsedAt, uint16_t(position));
  const uint32_t next = qvLoadUInt32(block.Data() + kBlobNextAt);
  qvStoreUInt32(block.Data() + kBlobNextAt, kNoBlock);
  block.Release();
  FreeChain(aTransaction, next);
}

void qvseBlobEngineSimpleInitialize()
{
  TqvBaseSubEngine::RegisterEngine(TqvSimpleBlobEngine::ClassInfo, u"qv1xSimple");
}

void qvseBlobEngineSimpleFinalize()
{
  TqvBaseSubEngine::UnregisterEngine(TqvSimpleBlobEngine::ClassInfo);
}

}  // namespace quill
