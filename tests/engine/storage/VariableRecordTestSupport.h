// A table of the variable record engine for the tests: an Int32 "Nr" and a
// NullString "Text" in a "QV!2" file, created and reopened the way the
// server engine does it, with the heap's state checked against the blocks.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/storage/qvseHeapEngine.h"
#include "engine/storage/qvseRecordEngineVariable.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "tests/engine/storage/TableTestSupport.h"

namespace quill::test {

using TBytes = std::vector<uint8_t>;

class VariableRecordTest : public TableFileTest {
 protected:
  void TearDown() override
  {
    Close();
    TableFileTest::TearDown();
  }

  // A new table whose "Text" holds up to aUnits characters, compressed by
  // aCompression (no compression descriptor when empty).
  void Build(int32_t aUnits = 2000, std::u16string_view aCompression = u"Smart")
  {
    fDict.reset(qvNewItem<TqvServerDataDict>());
    TqvFieldsDescriptor* fields = fDict->GetFieldsDescriptor();
    fields->AddField(u"Nr", u"", qvtInt32, 0, 0, false);
    fields->AddField(u"Text", u"", qvtNullString, aUnits, 0, false);
    AddVariableRecords(aCompression);
    CreateTable();
  }

  // A heap record descriptor of engine "Variable" for the dictionary.
  void AddVariableRecords(std::u16string_view aCompression)
  {
    auto* record =
        static_cast<TqvHeapRecordDescriptor*>(fDict->AddRecordDescriptor(&TqvHeapRecordDescriptor::ClassInfo));
    record->SetRecordEngine(u"Variable");
    if (!aCompression.empty())
      record->AddRecordCompressionDescriptor()->SetCompressionEngine(aCompression);
  }

  // A new table file of the dictionary, named fName, with its engine.
  void CreateTable()
  {
    fDict->ValidateAndUpgrade(true);
    fFile = CreateTableFile(fName, fDict->GetFilesDescriptor()->GetFile(0)->GetBlockSizeIndex());
    fFile->SetHighestOwnerId(fDict->GetCurrentID());
    fAccess = std::make_unique<TqvBlockAccess>(fFile.get(), 0, u"variable");
    TTransactionPtr transaction = NewTransaction(*fManager);
    fEngine = TqvBaseRecordEngine::CreateForDictionary(fDict.get(), {fAccess.get()}, transaction.get());
    transaction->Commit();
    fLength = fEngine->GetRecordLength();
  }

  void Close()
  {
    fEngine.reset();
    fAccess.reset();
    fFile.reset();
  }

  // Closes the table and opens it again (a fresh cache of the file's
  // blocks).
  void Reopen()
  {
    fManager->DropFileBlocks(fFile.get());
    Close();
    fFile = OpenTableFile(fName);
    fFile->SetHighestOwnerId(fDict->GetCurrentID());
    fAccess = std::make_unique<TqvBlockAccess>(fFile.get(), 0, u"variable");
    fEngine = TqvBaseRecordEngine::CreateForDictionary(fDict.get(), {fAccess.get()}, nullptr);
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

  TqvVariableRecordEngine& Engine() { return static_cast<TqvVariableRecordEngine&>(*fEngine); }
  TqvCachedHeapEngine& Heap() { return static_cast<TqvCachedHeapEngine&>(*Engine().GetHeapEngine()); }

  // Record aNr with aText characters of text.
  TBytes Record(int32_t aNr, size_t aText)
  {
    TBytes record(static_cast<size_t>(fLength));
    TqvFieldsDescriptor* fields = fDict->GetFieldsDescriptor();
    fields->InitRecord(record.data());
    fields->SetRecordFieldData(0, record.data(), &aNr);
    std::vector<uint8_t> text(size_t(fields->GetField(1)->GetLength()), 0);
    for (size_t i = 0; i < aText && i + 1 < text.size(); ++i)
      text[i] = uint8_t('a' + (size_t(aNr) + i) % 26);
    fields->SetRecordFieldData(1, record.data(), text.data());
    return record;
  }

  TqvRefNr Add(TqvBaseTransaction* aTransaction, const TBytes& aRecord)
  {
    TqvRefNr refNr = 0;
    fEngine->AddRecord(aTransaction, refNr, aRecord.data());
    return refNr;
  }

  TBytes Read(TqvBaseTransaction* aTransaction, TqvRefNr aRefNr)
  {
    TBytes record(static_cast<size_t>(fLength));
    fEngine->ReadRecord(aTransaction, record.data(), aRefNr);
    return record;
  }

  // The bytes of the segment at an address.
  TBytes Segment(TqvBaseTransaction* aTransaction, TqvRefNr aAddress)
  {
    TqvHeapSegment segment =
        Engine().GetHeapEngine()->GetSegment(aTransaction, false, qvRefNrSlot(aAddress), qvRefNrBlock(aAddress));
    return TBytes(segment.Data, segment.Data + segment.Length);
  }

  // The RefNrs of a walk with GetNextRecord (GetPriorRecord).
  std::vector<TqvRefNr> Walk(TqvBaseTransaction* aTransaction, bool aBackwards = false)
  {
    std::vector<TqvRefNr> refs;
    TqvRefNr refNr = 0;
    for (;;) {
      if (aBackwards)
        fEngine->GetPriorRecord(aTransaction, refNr, nullptr, refNr);
      else
        fEngine->GetNextRecord(aTransaction, refNr, nullptr, refNr);
      if (refNr == 0)
        return refs;
      refs.push_back(refNr);
    }
  }

  int32_t Count(TqvBaseTransaction* aTransaction)
  {
    int32_t count = -1;
    fEngine->GetRecordCount(aTransaction, count);
    return count;
  }

  uint32_t BlockCount(TqvBaseTransaction* aTransaction)
  {
    return fAccess->GetHeaderAccess(aTransaction, false)->GetBlockCount();
  }

  // The heap data blocks of the chain; checks their links, that none is
  // empty, and that the heap map lists exactly those with 40 free bytes
  // or more, with their true free space.
  std::vector<uint32_t> CheckHeap(TqvBaseTransaction* aTransaction)
  {
    std::map<uint32_t, uint16_t> listed;
    for (const auto& [block, free] : Heap().GetListedBlocks(aTransaction))
      EXPECT_TRUE(listed.emplace(block, free).second) << block;
    uint32_t first;
    uint32_t last;
    {
      auto header = fAccess->GetHeaderAccess(aTransaction, false);
      first = qvLoadUInt32(header->GetHeaderData() + Engine().GetSectionOffset() + 4);
      last = qvLoadUInt32(header->GetHeaderData() + Engine().GetSectionOffset() + 8);
    }
    std::vector<uint32_t> chain;
    uint32_t prior = 0;
    size_t roomy = 0;
    for (uint32_t number = first; number != 0;) {
      TqvPinnedBlock block = Heap().GetDataBlock(aTransaction, number, false);
      EXPECT_EQ(qvLoadUInt32(block.Data() + 20), prior) << number;
      EXPECT_GT(qvLoadUInt16(block.Data() + 24), 0) << number;
      const uint16_t free = Heap().GetBlockHeap()->GetFreeSpace(block.Data());
      if (free >= TqvCachedHeapEngine::kListingThreshold) {
        ++roomy;
        EXPECT_EQ(listed.count(number), 1u) << number;
        if (listed.count(number)) {
          EXPECT_EQ(listed[number], free) << number;
        }
      }
      chain.push_back(number);
      prior = number;
      number = qvLoadUInt32(block.Data() + 16);
      if (chain.size() > BlockCount(aTransaction))
        break;
    }
    EXPECT_EQ(last, prior);
    EXPECT_EQ(listed.size(), roomy);
    return chain;
  }

  std::string fName = "variable.qv1";
  TqvItemPtr<TqvServerDataDict> fDict;
  TFilePtr fFile;
  std::unique_ptr<TqvBlockAccess> fAccess;
  TqvRecordEnginePtr fEngine;
  int32_t fLength = 0;
};

}  // namespace quill::test
