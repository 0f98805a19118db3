// Writes the server-made seeds of the table recovery fuzz target: table
// files created by a server folder from server dictionaries and filled in
// server transactions through the tables' own engines, so that the mutated
// copies open as server tables and the recovery scan is reached. Each is a
// single file of at most 128 KiB:
//   kinder     a child table and a grandchild table, memo BLOBs of a few
//              bytes up to several blocks, deleted root rows;
//   variabel   variable-length records in a compressed heap, memos,
//              deleted rows;
//   geheim     an encrypted table (password "Geheim", the password the
//              fuzz target passes), with a child table and memos;
//   zaehler    an auto-increment field with a value set, a second index, a
//              named stream besides the dictionary, deleted rows.
//   make_recover_corpus <seed folder>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/qvEngine.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerFolder.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/server/qvsrServerTransaction.h"
#include "engine/storage/engines/qvsrAutoIncEngineBase.h"
#include "engine/storage/engines/qvsrBlobEngineBase.h"
#include "engine/storage/engines/qvsrStreamEngineBase.h"
#include "engine/storage/index/qvsrIndexEngineBase.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/Streams.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace {

using namespace quill;
namespace fs = std::filesystem;

void Check(TqvErrorCode aCode, const char* aWhat)
{
  if (aCode != qvErrNone)
    throw std::runtime_error(std::string(aWhat) + " failed with " + std::to_string(aCode));
}

// Nr (Int32, required), Name (string of 30), Memo (BLOB), the unique index
// "ByNr"; with aChild a child table "Positionen" (Menge, Int32) that holds
// a table "Teile" (Stueck, Int16) itself.
TqvItemPtr<TqvServerDataDict> Dictionary(bool aChild)
{
  TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
  dict->EnsureIndicesDescriptor();
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  fields->AddField(u"Nr", u"", qvtInt32, 0, 0, true);
  fields->AddField(u"Name", u"", qvtNullString, 30, 0, false);
  fields->AddField(u"Memo", u"", qvtBlob, 0, 0, false);
  dict->AddBlobDescriptor();
  TqvIndexDescriptor* index = dict->GetIndicesDescriptor()->AddIndex(u"ByNr", 0, idUnique, u"");
  static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
  if (aChild) {
    TqvNestedTableDescriptor* child = dict->GetTablesDescriptor()->AddTable(u"Positionen");
    child->GetFieldsDescriptor()->AddField(u"Menge", u"", qvtInt32, 0, 0, true);
    child->AddRecordDescriptor();
    TqvNestedTableDescriptor* grandchild = child->GetTablesDescriptor()->AddTable(u"Teile");
    grandchild->GetFieldsDescriptor()->AddField(u"Stueck", u"", qvtInt16, 0, 0, false);
    grandchild->AddRecordDescriptor();
  }
  return dict;
}

class TSeedWriter {
 public:
  explicit TSeedWriter(const fs::path& aFolder) : fFolder(aFolder)
  {
    fEngine = platform::Create<TqvServerEngine>();
    fEngine->SetMaxRAM(32);
    fEngine->SetTempStoreSize(0);
    fEngine->Open();
    fServerFolder = fEngine->OpenFolder(platform::Utf8ToUtf16(aFolder.string() + "/"));
    if (!fServerFolder)
      throw std::runtime_error("the folder does not open");
  }
  ~TSeedWriter() { fEngine->Free(); }

  // Creates table aName and fills it with aRows rows: a memo for every
  // aMemoEvery-th row (its size growing with the row number up to
  // aMaxMemo bytes), two child records per row with one grandchild each
  // (when the table has children); then the rows whose number is a
  // multiple of aDeleteEvery are deleted again.
  void Write(std::u16string_view aName, TqvDataDictionary* aDictionary, std::u16string_view aPassword,
             int32_t aRows, int32_t aMemoEvery, int32_t aMaxMemo, int32_t aDeleteEvery,
             const std::function<void(TqvServerTransaction*, TqvServerRootTable*)>& aExtra = {})
  {
    Check(fServerFolder->TableCreate(false, aName, qvTableKindFiles, aDictionary, 0, aPassword), "TableCreate");
    auto* table = platform::Create<TqvServerRootTable>(fServerFolder, qvTableKindFiles, uint8_t(0), uint8_t(2), aName);
    platform::TStringList passwords;
    if (!aPassword.empty())
      passwords.Add(aPassword);
    Check(table->OpenFiles(passwords, 0, 0), "OpenFiles");
    auto* transaction =
        platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, false);
    TqvServerTransactionLevelTableLink* link = nullptr;
    Check(transaction->AcquireTableLink(table, true, false, nullptr, link), "AcquireTableLink");
    TqvFieldsDescriptor* fields = table->GetDictionary()->GetFieldsDescriptor();
    TqvServerBaseTable* child = table->GetChildCount() > 0 ? table->GetChild(0) : nullptr;
    TqvServerBaseTable* grandchild = child && child->GetChildCount() > 0 ? child->GetChild(0) : nullptr;
    std::vector<TqvRefNr> refNrs;
    for (int32_t nr = 1; nr <= aRows; ++nr) {
      std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
      fields->InitRecord(record.data());
      uint8_t number[4];
      qvStoreInt32(number, nr);
      fields->SetRecordFieldData(0, record.data(), number);
      char name[64] = {};
      std::snprintf(name, sizeof name, "Aufgabe %d", nr);
      fields->SetRecordFieldData(1, record.data(), name);
      if (aMemoEvery > 0 && nr % aMemoEvery == 0) {
        std::string memo = "Notiz zu " + std::to_string(nr) + " ";
        memo.resize(size_t(std::min(aMaxMemo, 8 + nr * nr)), char('a' + nr % 26));
        TqvBlobNr blob = 0;
        table->GetBlobEngine()->CreateBlob(transaction, blob);
        table->GetBlobEngine()->WriteBlob(transaction, 0, memo.data(), uint32_t(memo.size()), blob);
        fields->SetRecordFieldData(2, record.data(), &blob);
      }
      TqvRefNr refNr = 0;
      table->GetRecordEngine()->AddRecord(transaction, refNr, record.data());
      Check(table->GetIndicesEngine()->InsertRecordKeys(transaction, record.data(), nullptr, refNr), "keys");
      refNrs.push_back(refNr);
      for (int32_t i = 0; child && i < 2; ++i)
        AddInt(transaction, child, qvtInt32, nr * 10 + i);
      if (grandchild)
        AddInt(transaction, grandchild, qvtInt16, nr);
    }
    for (int32_t nr = 1; aDeleteEvery > 0 && nr <= aRows; ++nr)
      if (nr % aDeleteEvery == 0) {
        const TqvRefNr refNr = refNrs[size_t(nr - 1)];
        std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
        table->GetRecordEngine()->ReadRecord(transaction, record.data(), refNr);
        Check(table->GetIndicesEngine()->DeleteRecordKeys(transaction, record.data(), nullptr, refNr), "delete keys");
        table->GetRecordEngine()->DeleteRecord(transaction, refNr);
      }
    if (aExtra)
      aExtra(transaction, table);
    transaction->Commit();
    table->Free();
    fServerFolder->CloseInactiveTables();
  }

  TqvServerEngine* Engine() const { return fEngine; }

 private:
  static void AddInt(TqvServerTransaction* aTransaction, TqvServerBaseTable* aTable, TqvFieldType aType,
                     int32_t aValue)
  {
    TqvFieldsDescriptor* fields = aTable->GetDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
    fields->InitRecord(record.data());
    uint8_t data[4] = {};
    if (aType == qvtInt16) {
      data[0] = uint8_t(aValue);
      data[1] = uint8_t(aValue >> 8);
    } else {
      qvStoreInt32(data, aValue);
    }
    fields->SetRecordFieldData(0, record.data(), data);
    TqvRefNr refNr = 0;
    aTable->GetRecordEngine()->AddRecord(aTransaction, refNr, record.data());
  }

  fs::path fFolder;
  TqvServerEngine* fEngine = nullptr;
  TqvServerFolder* fServerFolder = nullptr;
};

}  // namespace

int main(int argc, char** argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_recover_corpus <seed folder>\n");
    return 2;
  }
  const fs::path out = argv[1];
  const fs::path work = fs::temp_directory_path() / ("make_recover_corpus_" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  fs::create_directories(out);
  InitializeEngine();
  int status = 0;
  try {
    {
      TSeedWriter writer(work);
      writer.Write(u"kinder", Dictionary(true).get(), u"", 40, 3, 9000, 5);

      TqvItemPtr<TqvServerDataDict> variable = Dictionary(false);
      auto* record =
          static_cast<TqvHeapRecordDescriptor*>(variable->AddRecordDescriptor(&TqvHeapRecordDescriptor::ClassInfo));
      record->SetRecordEngine(u"Variable");
      record->AddRecordCompressionDescriptor()->SetCompressionEngine(u"Smart");
      writer.Write(u"variabel", variable.get(), u"", 120, 4, 3000, 4);

      writer.Write(u"geheim", Dictionary(true).get(), u"Geheim", 30, 2, 2000, 7);

      TqvItemPtr<TqvServerDataDict> counter = Dictionary(false);
      counter->GetFieldsDescriptor()->AddField(u"Lfd", u"", qvtAutoInc, 0, 0, false);
      counter->AddAutoIncDescriptor();
      TqvIndexDescriptor* byName = counter->GetIndicesDescriptor()->AddIndex(u"ByName", 0, idAllowDuplicates, u"");
      static_cast<TqvCompKeyDescriptor*>(byName->GetKeyDescriptor())->AddKeyField(1);
      writer.Write(u"zaehler", counter.get(), u"", 100, 10, 500, 3,
                   [](TqvServerTransaction* aTransaction, TqvServerRootTable* aTable) {
                     aTable->GetAutoIncEngine()->SetValue(aTransaction, 4711);
                     platform::TMemoryStream stream;
                     const char text[] = "Einstellungen der Ansicht";
                     stream.WriteBuffer(text, int32_t(sizeof text - 1));
                     stream.Seek(0, platform::TSeekOrigin::soBeginning);
                     Check(aTable->GetStreamEngine()->WriteStream(aTransaction, u"Ansicht", &stream), "stream");
                   });
    }
    for (const char* name : {"kinder", "variabel", "geheim", "zaehler"}) {
      const fs::path file = work / (std::string(name) + ".qv1");
      const auto size = fs::file_size(file);
      if (size > 131072)
        throw std::runtime_error(std::string(name) + " is larger than 128 KiB");
      fs::copy_file(file, out / (std::string("server_") + name + ".qv1"), fs::copy_options::overwrite_existing);
      std::printf("%s: %llu bytes\n", name, static_cast<unsigned long long>(size));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_recover_corpus: %s\n", e.what());
    status = 1;
  }
  FinalizeEngine();
  fs::remove_all(work);
  return status;
}
