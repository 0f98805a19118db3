/*
 * Builds what the folder, table and transaction tests share: a started engine, the dictionary of a
 * small table, and records written and read below the level of cursors. InsertRecords links a
 * table to a transaction and gives each record to the record engine and then to the indices
 * engine; ReadStoredRows walks the record engine without a transaction. The fixture holds the
 * engine between SetUp and TearDown, and Folder asks it for the folder on each call, so a
 * reference from Folder must not be kept across RestartEngine.
 */
#include "tests/engine/server/ServerFolderTestSupport.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/SysUtils.h"

namespace quill::test {

TServerEnginePtr StartServerEngine(TqvServerEngineOptions aOptions)
{
  TServerEnginePtr engine(platform::Create<TqvServerEngine>());
  // The limits and options are set before Open, so the engine already has them when it starts.
  engine->SetMaxRAM(32);
  engine->SetTempStoreSize(0);
  engine->SetOptions(aOptions);
  engine->Open();
  return engine;
}

TqvItemPtr<TqvServerDataDict> TestDictionary(int aExtraFiles)
{
  TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
  dict->EnsureIndicesDescriptor();
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  // Nr has to stay the first field: the index key below and both record helpers address it as
  // field 0.
  fields->AddField(u"Nr", u"", qvtInt32, 0, 0, true);
  fields->AddField(u"Name", u"", qvtNullString, 30, 0, false);
  fields->AddField(u"Memo", u"", qvtBlob, 0, 0, false);
  dict->AddBlobDescriptor();
  TqvIndexDescriptor* index = dict->GetIndicesDescriptor()->AddIndex(u"ByNr", 0, idUnique, u"");
  static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
  for (int i = 1; i <= aExtraFiles; ++i)
    dict->GetFilesDescriptor()->AddFile(u"x" + platform::IntToStr(i), 0, u"");
  return dict;
}

platform::TStringList Passwords(std::u16string_view aPassword)
{
  // No password gives an empty list, not a list with one empty entry.
  platform::TStringList passwords;
  if (!aPassword.empty())
    passwords.Add(aPassword);
  return passwords;
}

TRootTablePtr OpenTestTable(TqvServerFolder& aFolder, std::u16string_view aName, std::u16string_view aPassword)
{
  TRootTablePtr table(platform::Create<TqvServerRootTable>(&aFolder, qvTableKindFiles, uint8_t(0), uint8_t(2), aName));
  TqvErrorCode code = table->OpenFiles(Passwords(aPassword), 0, 0);
  // EXPECT instead of ASSERT, because ASSERT needs a function that returns void. On failure the
  // smart pointer frees the table object.
  EXPECT_EQ(code, 0) << "opening " << platform::Utf16ToUtf8(aName);
  if (code != 0)
    return nullptr;
  return table;
}

void InsertRecords(TqvServerTransaction& aTransaction, TqvServerRootTable& aTable, const std::vector<int32_t>& aNrs)
{
  TqvServerTransactionLevelTableLink* link = nullptr;
  // A failed ASSERT leaves only this function; the caller carries on, here with nothing inserted.
  ASSERT_EQ(aTransaction.AcquireTableLink(&aTable, true, false, nullptr, link), 0);
  TqvFieldsDescriptor* fields = aTable.GetDictionary()->GetFieldsDescriptor();
  for (int32_t nr : aNrs) {
    std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
    fields->InitRecord(record.data());
    uint8_t number[4];
    qvStoreInt32(number, nr);
    fields->SetRecordFieldData(0, record.data(), number);
    TqvRefNr refNr = 0;
    // The record goes in first, because its keys are stored with the refNr it receives here.
    aTable.GetRecordEngine()->AddRecord(&aTransaction, refNr, record.data());
    ASSERT_EQ(aTable.GetIndicesEngine()->InsertRecordKeys(&aTransaction, record.data(), nullptr, refNr), 0);
  }
}

std::vector<std::pair<TqvRefNr, int32_t>> ReadStoredRows(TqvServerRootTable& aTable)
{
  std::vector<std::pair<TqvRefNr, int32_t>> rows;
  TqvFieldsDescriptor* fields = aTable.GetDictionary()->GetFieldsDescriptor();
  std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
  // refNr is both the place to go on from and the result: 0 going in starts the walk, 0 coming
  // back ends it, so an empty table gives no rows.
  for (TqvRefNr refNr = 0;;) {
    aTable.GetRecordEngine()->GetNextRecord(nullptr, refNr, record.data(), refNr);
    if (refNr == 0)
      break;
    uint8_t data[4] = {};
    bool isNull = false;
    fields->GetRecordFieldData(0, record.data(), data, isNull);
    rows.emplace_back(refNr, qvLoadInt32(data));
  }
  return rows;
}

std::vector<int32_t> ReadNrs(TqvServerRootTable& aTable)
{
  std::vector<int32_t> nrs;
  for (const auto& row : ReadStoredRows(aTable))
    nrs.push_back(row.second);
  return nrs;
}

void ServerFolderTest::SetUp()
{
  TempDirTest::SetUp();
  fEngine = StartServerEngine();
}

void ServerFolderTest::TearDown()
{
  // The engine goes before the base class tears down the folder it works in.
  fEngine.reset();
  TempDirTest::TearDown();
}

std::u16string ServerFolderTest::FolderPath() const
{
  return platform::Utf8ToUtf16(TempDir().string()) + u"/";
}

std::u16string ServerFolderTest::FilePath(const std::string& aName) const
{
  return FolderPath() + platform::Utf8ToUtf16(aName);
}

bool ServerFolderTest::HasFile(const std::string& aName) const
{
  const std::vector<std::string> files = Files();
  // Compares listed names, since asking a case-insensitive file system for the path would also
  // find another spelling.
  return std::find(files.begin(), files.end(), aName) != files.end();
}

std::vector<std::string> ServerFolderTest::Files() const
{
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(TempDir()))
    names.push_back(entry.path().filename().string());
  // The iteration order of a directory is unspecified; sorting makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

TqvServerFolder& ServerFolderTest::Folder()
{
  return *fEngine->OpenFolder(FolderPath());
}

void ServerFolderTest::RestartEngine(TqvServerEngineOptions aOptions)
{
  // Without this reset the new engine would start while the old one still exists, as the
  // assignment releases the old one last.
  fEngine.reset();
  fEngine = StartServerEngine(aOptions);
}

}  // namespace quill::test
