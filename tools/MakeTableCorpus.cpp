// Writes the seed corpus of the table-file fuzz target: small valid table
// files made by the engine (an empty table; records with deleted slots and a
// named stream; freed blocks in a free-block map; sub-headers of nested
// tables; an encrypted table; variable records with moved records in a
// heap) and one table of the older "QV!1" format written by hand.
//   make_table_corpus <folder>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/qvEngine.h"
#include "engine/storage/engines/qvsrStreamEngineBase.h"
#include "engine/storage/qvseHeaderAccess.h"
#include "engine/storage/qvseRecordEngineStatic.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "engine/storage/qvsrJournalEngineBase.h"
#include "engine/storage/qvsrTransaction.h"
#include "platform/Streams.h"
#include "platform/StringList.h"

namespace {

using namespace quill;
namespace fs = std::filesystem;

class TCorpusTransaction : public TqvBaseTransaction {
  QV_CLASS(TCorpusTransaction)
 public:
  using TqvBaseTransaction::TqvBaseTransaction;
  void Commit() override
  {
    TqvBaseTransactionLevel* level = GetCurrentLevel();
    TqvFlushList flushList;
    GetBufferManager()->CommitTransaction(this, &flushList, false);
    flushList.Flush(true);
    level->Free();
  }
  void Rollback() override
  {
    TqvBaseTransactionLevel* level = GetCurrentLevel();
    GetBufferManager()->RollbackTransaction(this);
    level->Free();
  }
};
QV_IMPLEMENT_CLASS(TCorpusTransaction, TqvBaseTransaction)

struct TFileFree {
  void operator()(TqvBaseFile* aFile) const { aFile->Free(); }
};

using TDictPtr = TqvItemPtr<TqvServerDataDict>;

TDictPtr NewDictionary(int32_t aBytes)
{
  TDictPtr dict(qvNewItem<TqvServerDataDict>());
  dict->GetFieldsDescriptor()->AddField(u"Nr", u"", qvtInt32, 0, 0, true);
  dict->GetFieldsDescriptor()->AddField(u"Daten", u"", qvtByteArray, aBytes, 0, false);
  return dict;
}

struct TSeed {
  std::string Name;
  int32_t Bytes = 20;
  int32_t Records = 0;
  std::vector<int32_t> Deleted;
  std::u16string Encryption;
  bool NamedStream = false;
  int32_t FreedBlocks = 0;
  int32_t NestedTables = 0;
  // Records of the variable engine ("Smart"): the odd ones start with a
  // null "Daten" and are small; those in Grown get their data later and
  // move.
  bool Variable = false;
  std::vector<int32_t> Grown;
};

void MakeSeed(TqvBufferManager& aManager, const fs::path& aFolder, const TSeed& aSeed)
{
  TDictPtr dict = NewDictionary(aSeed.Bytes);
  for (int32_t i = 0; i < aSeed.NestedTables; ++i) {
    TqvNestedTableDescriptor* nested = dict->GetTablesDescriptor()->AddTable(u"Kind" + platform::IntToStr(i));
    nested->GetFieldsDescriptor()->AddField(u"Wert", u"", qvtInt32, 0, 0, false);
    nested->AddRecordDescriptor();
  }
  if (aSeed.Variable) {
    auto* record =
        static_cast<TqvHeapRecordDescriptor*>(dict->AddRecordDescriptor(&TqvHeapRecordDescriptor::ClassInfo));
    record->SetRecordEngine(u"Variable");
    record->AddRecordCompressionDescriptor();
  }
  dict->SetEncryptionEngine(aSeed.Encryption);
  dict->ValidateAndUpgrade(true);
  const fs::path path = aFolder / (aSeed.Name + ".qv1");
  std::unique_ptr<TqvBaseFile, TFileFree> file(
      TqvBaseFile::CreateFileInfo(true, platform::Utf8ToUtf16(path.string()), &aManager));
  file->SetBlockSizeIndex(dict->GetFilesDescriptor()->GetFile(0)->GetBlockSizeIndex());
  file->SetEncryptionEngineName(aSeed.Encryption);
  file->SetSecondEngineName(dict->GetStreamDescriptor()->GetEngineName());
  file->SetHighestOwnerId(dict->GetCurrentID());
  file->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, true, false);
  {
    TqvBlockAccess access(file.get(), 0, platform::Utf8ToUtf16(aSeed.Name));
    std::unique_ptr<TCorpusTransaction, TqvFreeObject> transaction(
        platform::Create<TCorpusTransaction>(&aManager, false, nullptr));
    platform::TStringList passwords;
    file->InitHeaderAccess(transaction.get(), passwords, qv2xHeaderSignature);
    TqvStreamEnginePtr streams = TqvBaseStreamEngine::CreateForDictionary(dict.get(), &access, transaction.get());
    TqvRecordEnginePtr records = TqvBaseRecordEngine::CreateForDictionary(dict.get(), {&access}, transaction.get());
    dict->WriteToTable(streams.get(), transaction.get(), qvDictStreamVersion);
    std::vector<TqvRefNr> refs;
    TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
    const auto makeRecord = [&](int32_t aNr, bool aData) {
      std::vector<uint8_t> record(static_cast<size_t>(records->GetRecordLength()), uint8_t(aNr));
      qvStoreInt32(record.data(), aNr);
      if (aSeed.Variable) {
        fields->InitRecord(record.data());
        fields->SetRecordFieldData(0, record.data(), &aNr);
        const std::vector<uint8_t> data(static_cast<size_t>(aSeed.Bytes), uint8_t(aNr));
        if (aData)
          fields->SetRecordFieldData(1, record.data(), data.data());
      }
      return record;
    };
    for (int32_t nr = 0; nr < aSeed.Records; ++nr) {
      TqvRefNr refNr = 0;
      records->AddRecord(transaction.get(), refNr, makeRecord(nr, nr % 2 == 0).data());
      refs.push_back(refNr);
    }
    for (int32_t nr : aSeed.Grown)
      records->ModifyRecord(transaction.get(), makeRecord(nr, true).data(), nullptr, refs[size_t(nr)]);
    for (int32_t nr : aSeed.Deleted)
      records->DeleteRecord(transaction.get(), refs[size_t(nr)]);
    if (aSeed.NamedStream) {
      platform::TMemoryStream note;
      note.WriteBuffer("Einkaufen: Milch, Brot", 22);
      streams->WriteStream(transaction.get(), u"Notiz", &note);
    }
    {
      auto header = access.GetHeaderAccess(transaction.get(), true);
      std::vector<TqvPinnedBlock> blocks;
      for (int32_t i = 0; i < aSeed.FreedBlocks; ++i)
        blocks.push_back(header->AllocateBlock(transaction.get(), 1));
      for (TqvPinnedBlock& block : blocks)
        header->FreeBlock(transaction.get(), block);
      auto* main = platform::As<Tqv2xFileHeaderAccess>(header.get());
      for (int32_t i = 0; i < aSeed.NestedTables; ++i)
        main->FindSubHeader(transaction.get(), int32_t(dict->GetTablesDescriptor()->GetTable(i)->GetID()));
    }
    transaction->Commit();
    records->FlushHeap(transaction.get());
    records.reset();
    streams.reset();
  }
  aManager.DropFileBlocks(file.get());
  file.reset();
  std::printf("%s: %ju bytes\n", path.filename().c_str(), uintmax_t(fs::file_size(path)));
}

// The older format by hand: header, the "DICT" chain in block 1, an empty
// record section.
void MakeOlderSeed(const fs::path& aFolder)
{
  TDictPtr dict = NewDictionary(8);
  dict->SetHeaderSignature("QV!1");
  dict->ValidateAndUpgrade(false);
  platform::TMemoryStream stream;
  dict->SaveToStream(&stream, qvDictStreamVersion);
  std::vector<uint8_t> bytes(static_cast<size_t>(stream.Size()));
  stream.SetPosition(0);
  stream.ReadBuffer(bytes.data(), int32_t(bytes.size()));

  std::vector<uint8_t> image(2 * 4096, 0);
  uint8_t* header = image.data();
  std::memcpy(header, "QV!1", 4);
  qvStoreInt32(header + 20, 4096);
  qvStoreUInt32(header + 32, 2);
  qvStoreInt32(header + 36, qvEngineFileVersion);
  header[72] = 11;
  std::memcpy(header + 73, "ft4jGfqqqii", 11);
  qvStoreUInt32(header + 512, 1);  // "Stream": the DICT chain
  uint8_t* block = image.data() + 4096;
  std::memcpy(block, "QVSH", 4);
  qvStoreUInt32(block + 4, 1);
  qvStoreInt32(block + 16, -1);
  std::memcpy(block + 20, "DICT", 4);
  qvStoreInt32(block + 24, int32_t(bytes.size()));
  qvStoreUInt32(block + 28, 1);
  std::memcpy(block + 32, bytes.data(), bytes.size());
  const fs::path path = aFolder / "older.qv1";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  std::printf("older.qv1: %zu bytes\n", image.size());
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_table_corpus <folder>\n");
    return 2;
  }
  const fs::path folder = argv[1];
  fs::create_directories(folder);
  quill::InitializeEngine();
  {
    std::unique_ptr<TqvBufferManager, TqvFreeObject> manager(platform::Create<TqvBufferManager>(u""));
    std::vector<TSeed> seeds(6);
    seeds[0].Name = "empty";
    seeds[1].Name = "records";
    seeds[1].Bytes = 491;
    seeds[1].Records = 12;
    seeds[1].Deleted = {2, 7, 9};
    seeds[1].NamedStream = true;
    seeds[2].Name = "freed";
    seeds[2].Records = 30;
    seeds[2].FreedBlocks = 22;
    seeds[3].Name = "nested";
    seeds[3].Records = 3;
    seeds[3].NestedTables = 3;
    seeds[4].Name = "encrypted";
    seeds[4].Records = 5;
    seeds[4].Encryption = u"ft4jGfqqqii";
    seeds[5].Name = "variable";
    seeds[5].Bytes = 1500;
    seeds[5].Records = 12;
    seeds[5].Variable = true;
    seeds[5].Grown = {1, 3, 9};
    seeds[5].Deleted = {4, 9};
    for (const TSeed& seed : seeds)
      MakeSeed(*manager, folder, seed);
  }
  MakeOlderSeed(folder);
  quill::FinalizeEngine();
  return 0;
}
