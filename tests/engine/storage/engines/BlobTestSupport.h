// A table with a BLOB field for the BLOB engine tests: a "QV!2" file created
// and reopened the way the server engine does it, the BLOB engine the test
// names, reads into byte vectors and a census of the file's blocks by kind;
// and a structural check of a BLOB engine's storage for any test.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/storage/engines/qvseBlobEngineSegmented.h"
#include "engine/storage/engines/qvseBlobEngineSimple.h"
#include "engine/storage/engines/qvsrBlobEngineBase.h"
#include "engine/storage/qvseHeapEngine.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "platform/Filer.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "tests/engine/storage/TableTestSupport.h"

namespace quill::test {

using TBytes = std::vector<uint8_t>;

// Walks the BLOBs aBlobs (every BLOB the table's records hold) of a simple
// or segmented BLOB engine as aTransaction sees them (nullptr: the
// committed state) and checks their storage: simple: every chain of
// "QVBH" blocks (signature, own number, owner, kind, counts within the
// capacity, every block but the last full, the bytes held equal to the
// length); segmented: every tree (root kinds and sizes, index entries
// ascending, data sizes equal to their ranges, index ends equal to their
// entries' ends); for both the block accounting of the file: no block or
// segment used twice, none both used and free (the header's free-block
// array and map), no BLOB block or heap segment of the engine that no BLOB
// reaches, no empty heap block, no heap-map entry for a block that is no
// heap block of the BLOBs. Answers "" when all is sound, else a
// description of the first fault. Blocks of other engines are told apart
// by their owner id; a "QV!1" file has none (and no free-block map), so
// there heap blocks of other heaps would count as leaked.
std::string CheckBlobStorage(TqvBaseBlobEngine& aEngine, TqvBaseTransaction* aTransaction,
                             const std::vector<TqvBlobNr>& aBlobs);
// The BLOB numbers the records of a record engine hold in their BLOB
// fields (NULL and 0 left out), in record order: the aBlobs of
// CheckBlobStorage for a table.
std::vector<TqvBlobNr> RecordBlobNumbers(TqvBaseRecordEngine& aRecords, TqvFieldsDescriptor& aFields,
                                         TqvBaseTransaction* aTransaction);

inline constexpr std::u16string_view kSegmented = u"ft4jGfqqqii";
inline constexpr std::u16string_view kSimple = u"qv1xSimple";

// A BLOB descriptor's engine name changes only through the stream: the
// descriptor is written, its name replaced and read back.
inline void NameBlobEngine(TqvBaseBlobDescriptor* aDescriptor, std::u16string_view aName)
{
  platform::TMemoryStream stream;
  {
    platform::TWriter writer(&stream, 4096);
    aDescriptor->WriteToStream(writer, qvDictStreamVersion);
    writer.FlushBuffer();
  }
  std::string bytes(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size()));
  const std::string old = std::string("\x06\x0B") + "ft4jGfqqqii";
  const size_t at = bytes.find(old);
  ASSERT_NE(at, std::string::npos);
  std::string name(1, '\x06');
  name.push_back(char(aName.size()));
  for (char16_t c : aName)
    name.push_back(char(c));
  bytes.replace(at, old.size(), name);
  platform::TMemoryStream patched;
  patched.WriteBuffer(bytes.data(), int32_t(bytes.size()));
  patched.SetPosition(0);
  platform::TReader reader(&patched, 4096);
  aDescriptor->ReadFromStream(reader);
}

class BlobTableTest : public TableFileTest {
 protected:
  void TearDown() override
  {
    Close();
    TableFileTest::TearDown();
  }

  // A new table of a "Nr" field and aBlobFields BLOB fields ("Data",
  // "Data2", ...) whose BLOBs the engine aEngine keeps, in blocks of
  // aBlockSizeIndex.
  void Build(std::u16string_view aEngine, int32_t aBlockSizeIndex = 0, int aBlobFields = 1)
  {
    fDict.reset(qvNewItem<TqvServerDataDict>());
    fDict->GetFieldsDescriptor()->AddField(u"Nr", u"", qvtInt32, 0, 0, false);
    fDict->GetFieldsDescriptor()->AddField(u"Data", u"", qvtBlob, 0, 0, false);
    for (int i = 2; i <= aBlobFields; ++i)
      fDict->GetFieldsDescriptor()->AddField(u"Data" + platform::IntToStr(i), u"", qvtBlobMemo, 0, 0, false);
    TqvBaseBlobDescriptor* blob = fDict->AddBlobDescriptor();
    if (aEngine != kSegmented)
      NameBlobEngine(blob, aEngine);
    fDict->ValidateAndUpgrade(true);
    fFile = CreateTableFile(fName, aBlockSizeIndex);
    fFile->SetHighestOwnerId(fDict->GetCurrentID());
    fAccess = std::make_unique<TqvBlockAccess>(fFile.get(), 0, u"blobs");
    TTransactionPtr transaction = NewTransaction(*fManager);
    fEngine = TqvBaseBlobEngine::CreateForDictionary(fDict.get(), {fAccess.get()}, transaction.get());
    transaction->Commit();
  }

  void Close()
  {
    fEngine.reset();
    fAccess.reset();
    fFile.reset();
  }

  // Closes the table and opens it again (a fresh cache of its blocks).
  void Reopen()
  {
    fManager->DropFileBlocks(fFile.get());
    Close();
    fFile = OpenTableFile(fName);
    fFile->SetHighestOwnerId(fDict->GetCurrentID());
    fAccess = std::make_unique<TqvBlockAccess>(fFile.get(), 0, u"blobs");
    fEngine = TqvBaseBlobEngine::CreateForDictionary(fDict.get(), {fAccess.get()}, nullptr);
  }

  // Ends a transaction the way the server engine does: then the engine
  // drops the heap state that transaction changed.
  void Commit(TTransactionPtr& aTransaction)
  {
    aTransaction->Commit();
    fEngine->FlushHeap(aTransaction.get());
  }
  void Rollback(TTransactionPtr& aTransaction)
  {
    aTransaction->Rollback();
    fEngine->FlushHeap(aTransaction.get());
  }

  TqvBlobNr Create(TqvBaseTransaction* aTransaction)
  {
    TqvBlobNr nr = 0;
    fEngine->CreateBlob(aTransaction, nr);
    return nr;
  }

  void Write(TqvBaseTransaction* aTransaction, TqvBlobNr aNr, uint32_t aOffset, const TBytes& aBytes)
  {
    fEngine->WriteBlob(aTransaction, aOffset, aBytes.data(), uint32_t(aBytes.size()), aNr);
  }

  // aCount bytes from aOffset; the code of the read must be 0.
  TBytes Read(TqvBaseTransaction* aTransaction, TqvBlobNr aNr, uint32_t aOffset = 0, uint32_t aCount = UINT32_MAX)
  {
    platform::TMemoryStream stream;
    EXPECT_EQ(fEngine->ReadBlob(aTransaction, aOffset, aNr, aCount, nullptr, &stream), 0);
    return TBytes(stream.Memory(), stream.Memory() + stream.Size());
  }

  uint32_t Length(TqvBaseTransaction* aTransaction, TqvBlobNr aNr)
  {
    uint32_t length = UINT32_MAX;
    EXPECT_EQ(fEngine->GetBlobLength(aTransaction, length, nullptr, aNr), 0);
    return length;
  }

  // The blocks of the file (block 0 excluded) by their 4-character
  // signature, as aTransaction sees them.
  std::map<std::string, int> Census(TqvBaseTransaction* aTransaction)
  {
    std::map<std::string, int> kinds;
    const uint32_t count = fAccess->GetHeaderAccess(aTransaction, false)->GetBlockCount();
    for (uint32_t n = 1; n < count; ++n) {
      TqvPinnedBlock block = fAccess->GetBlock(aTransaction, n, false, 0);
      ++kinds[std::string(reinterpret_cast<const char*>(block.Data()), 4)];
    }
    return kinds;
  }

 public:
  // Deterministic bytes of a BLOB: aCount bytes from aSeed on.
  static TBytes Pattern(size_t aCount, uint32_t aSeed)
  {
    TBytes bytes(aCount);
    uint32_t state = aSeed * 2654435761u + 1;
    for (uint8_t& byte : bytes) {
      state = state * 1103515245u + 12345u;
      byte = uint8_t(state >> 24);
    }
    return bytes;
  }

 protected:
  std::string fName = "blobs.qv1";
  TqvItemPtr<TqvServerDataDict> fDict;
  TFilePtr fFile;
  std::unique_ptr<TqvBlockAccess> fAccess;
  TqvBlobEnginePtr fEngine;
};

}  // namespace quill::test
