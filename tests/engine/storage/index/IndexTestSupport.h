// A table of the real "QV!2" format with a record engine, a stream engine and
// its indices, made the way the server engine makes and opens tables, for
// the tests of the indices and B*-tree engines.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/storage/engines/qvsrStreamEngineBase.h"
#include "engine/storage/index/qvseIndexEngineStaticKeyBstarTree.h"
#include "engine/storage/index/qvseIndicesEngineSimple.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/Variants.h"
#include "tests/engine/storage/TableTestSupport.h"
#include "tests/engine/storage/index/BstarTreeChecker.h"

namespace quill::test {

using TServerDictPtr = TqvItemPtr<TqvServerDataDict>;

class IndexTableTest : public TableFileTest {
 protected:
  void TearDown() override
  {
    CloseTable();
    fDict.reset();
    TableFileTest::TearDown();
  }

  // A new dictionary (fields and indices are added by the test). Index 0
  // of every table is the sequential index (the reference key).
  TqvServerDataDict* NewDictionary()
  {
    fDict.reset(qvNewItem<TqvServerDataDict>());
    fDict->EnsureIndicesDescriptor();
    return fDict.get();
  }
  TqvFieldsDescriptor* Fields() { return fDict->GetFieldsDescriptor(); }
  TqvMainIndicesDescriptor* Indices() { return fDict->GetIndicesDescriptor(); }

  // An index over the given field numbers.
  TqvIndexDescriptor* AddIndex(std::u16string_view aName, TqvIndexDuplicates aDuplicates,
                               const std::vector<int32_t>& aFields)
  {
    TqvIndexDescriptor* index = Indices()->AddIndex(aName, 0, aDuplicates, u"");
    auto* key = static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor());
    for (int32_t field : aFields)
      key->AddKeyField(field);
    return index;
  }

  // Validates the dictionary (block sizes follow from it), creates the file
  // and every engine in one committed transaction.
  void CreateTable(const std::string& aName = "table.qv1")
  {
    fDict->ValidateAndUpgrade(true);
    fFileName = aName;
    fFile = CreateTableFile(aName, fDict->GetFilesDescriptor()->GetFile(0)->GetBlockSizeIndex());
    fFile->SetHighestOwnerId(int32_t(fDict->GetCurrentID()));
    fAccess = std::make_unique<TqvBlockAccess>(fFile.get(), 0, u"table");
    TTransactionPtr transaction = NewTransaction(*fManager);
    fStreams = TqvBaseStreamEngine::CreateForDictionary(fDict.get(), fAccess.get(), transaction.get());
    fRecords = TqvBaseRecordEngine::CreateForDictionary(fDict.get(), {fAccess.get()}, transaction.get());
    fIndices = TqvBaseIndicesEngine::CreateForDictionary(fDict.get(), false, transaction.get(), fRecords.get(),
                                                         {fAccess.get()}, fStreams.get());
    transaction->Commit();
  }

  // Opens the table's engines again, as opening the table does.
  void ReopenEngines()
  {
    fIndices.reset();
    fRecords = TqvBaseRecordEngine::CreateForDictionary(fDict.get(), {fAccess.get()}, nullptr);
    fIndices = TqvBaseIndicesEngine::CreateForDictionary(fDict.get(), false, nullptr, fRecords.get(),
                                                         {fAccess.get()}, fStreams.get());
  }

  void CloseTable()
  {
    fIndices.reset();
    fRecords.reset();
    fStreams.reset();
    fAccess.reset();
    fFile.reset();
  }

  TqvStaticKeyBstarTreeIndexEngine& Index(int32_t aIndex)
  {
    return static_cast<TqvStaticKeyBstarTreeIndexEngine&>(*fIndices->GetIndexEngine(aIndex));
  }

  std::vector<uint8_t> NewRecord()
  {
    std::vector<uint8_t> record(size_t(Fields()->GetRecordLength()));
    Fields()->InitRecord(record.data());
    return record;
  }

  // A record with the values of the fields in order (Null for NULL).
  std::vector<uint8_t> Record(const std::vector<platform::Variant>& aValues)
  {
    std::vector<uint8_t> record = NewRecord();
    for (size_t i = 0; i < aValues.size(); ++i)
      Fields()->SetRecordFieldValue(record.data(), int32_t(i), aValues[i]);
    return record;
  }

  // The record added to the table and its keys to the indices.
  TqvErrorCode AddRecord(TqvBaseTransaction* aTransaction, const std::vector<uint8_t>& aRecord, TqvRefNr& aRefNr)
  {
    fRecords->AddRecord(aTransaction, aRefNr, aRecord.data());
    return fIndices->InsertRecordKeys(aTransaction, aRecord.data(), nullptr, aRefNr);
  }

  // The key of a record in index aIndex.
  std::vector<uint8_t> KeyOf(int32_t aIndex, const std::vector<uint8_t>& aRecord, TqvRefNr aRefNr = 0)
  {
    TqvBaseKeyEngine* keys = Index(aIndex).GetKeyEngine();
    std::vector<uint8_t> key(size_t(keys->GetKeyLength()));
    EXPECT_EQ(keys->BuildKey(aRecord.data(), key.data(), aRefNr, true), 0);
    return key;
  }

  // The tree's invariants, failing the test when one is broken.
  TBstarTreeReport Check(int32_t aIndex, TqvBaseTransaction* aTransaction = nullptr)
  {
    TBstarTreeReport report = CheckBstarTree(Index(aIndex), aTransaction);
    EXPECT_EQ(report.Error, "");
    return report;
  }

  TServerDictPtr fDict;
  std::string fFileName;
  TFilePtr fFile;
  std::unique_ptr<TqvBlockAccess> fAccess;
  TqvStreamEnginePtr fStreams;
  TqvRecordEnginePtr fRecords;
  TqvIndicesEnginePtr fIndices;
};

// A table of "A" (Int32) and, with a pad, "Pad" (bytes), and an index over
// them; the pad makes keys large, so that nodes hold a handful of entries.
// With aNote a last field "Note" (Int32) that no key holds.
class BstarTreeTest : public IndexTableTest {
 protected:
  void Build(TqvIndexDuplicates aDuplicates, int32_t aPad = 0, bool aNote = false)
  {
    NewDictionary();
    Fields()->AddField(u"A", u"", qvtInt32, 0, 0, false);
    std::vector<int32_t> fields{0};
    if (aPad > 0) {
      Fields()->AddField(u"Pad", u"", qvtByteArray, aPad, 0, false);
      fields.push_back(1);
    }
    if (aNote)
      Fields()->AddField(u"Note", u"", qvtInt32, 0, 0, false);
    fPad = aPad;
    fNumber = AddIndex(u"Keys", aDuplicates, fields)->GetIndexNumber();
    CreateTable();
  }

  TqvStaticKeyBstarTreeIndexEngine& Engine() { return Index(fNumber); }

  std::vector<uint8_t> RecordOf(int32_t aValue)
  {
    std::vector<uint8_t> record = NewRecord();
    if (aValue != INT32_MIN)
      Fields()->SetRecordFieldValue(record.data(), 0, platform::Variant(aValue));
    if (fPad > 0) {
      std::vector<uint8_t> pad(size_t(fPad), 0x33);
      Fields()->SetRecordFieldData(1, record.data(), pad.data());
    }
    return record;
  }
  std::vector<uint8_t> Key(int32_t aValue) { return KeyOf(fNumber, RecordOf(aValue)); }

  // Adds records with these values; answers their RefNrs.
  std::vector<TqvRefNr> Put(TqvBaseTransaction* aTransaction, const std::vector<int32_t>& aValues)
  {
    std::vector<TqvRefNr> refNrs;
    for (int32_t value : aValues) {
      TqvRefNr refNr = 0;
      EXPECT_EQ(AddRecord(aTransaction, RecordOf(value), refNr), 0) << value;
      refNrs.push_back(refNr);
    }
    return refNrs;
  }

  static int32_t ValueOf(const uint8_t* aKey) { return (aKey[0] & 1) != 0 ? INT32_MIN : qvLoadInt32(aKey + 1); }
  // The values of a checked tree's entries in index order.
  static std::vector<int32_t> ValuesOf(const TBstarTreeReport& aReport)
  {
    std::vector<int32_t> values;
    for (const TBstarEntry& entry : aReport.Entries)
      values.push_back(ValueOf(entry.Key.data()));
    return values;
  }

  std::vector<uint8_t> ReadBlock(TqvBaseTransaction* aTransaction, uint32_t aBlock)
  {
    TqvPinnedBlock block = fAccess->GetBlock(aTransaction, aBlock, false, 0);
    return std::vector<uint8_t>(block.Data(), block.Data() + fAccess->GetUsableBlockSize());
  }

  int32_t Root(TqvBaseTransaction* aTransaction)
  {
    return Engine().GetHeaderAccess(aTransaction, 0, 0, false, false)->GetRootBlock();
  }

  // The RefNrs of every key in index order.
  std::vector<TqvRefNr> Walk(TqvBaseTransaction* aTransaction)
  {
    std::vector<TqvRefNr> refNrs;
    TqvIndexPathPtr path = Engine().CreatePath();
    path->SetToBegin();
    while (Engine().GetNextKey(aTransaction, path.get(), nullptr))
      refNrs.push_back(path->GetRefNr());
    return refNrs;
  }

  int32_t fPad = 0;
  int32_t fNumber = 0;
};

}  // namespace quill::test
