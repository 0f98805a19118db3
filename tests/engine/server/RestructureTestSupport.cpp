/*
 * Writes model rows into real tables through the record, BLOB and index engines, reads them back
 * sorted by Nr, and probes the indexes, so that a table's content can be compared before and after
 * an operation. Writing and probing run in a transaction that acquires the table link first and
 * ends with Commit or Rollback, while the readers pass a null transaction. Nr is expected at field
 * 0 throughout; the readers find the main table's other fields by name, so they cope with changed
 * layouts. The fixture adds a session and database that belong to the current engine and must be
 * opened anew after a restart.
 */
#include "tests/engine/server/RestructureTestSupport.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"

namespace quill::test {

namespace {

// Stores the value in the width of the field's type; types other than the two small ones are
// written as 32 bits. The value is cut without a check: 40000 in a qvtInt16 field becomes -25536.
void SetInt(TqvFieldsDescriptor* aFields, uint8_t* aRecord, int32_t aField, TqvFieldType aType, int32_t aValue)
{
  uint8_t data[8] = {};
  if (aType == qvtInt16) {
    const int16_t v = int16_t(aValue);
    std::memcpy(data, &v, 2);
  } else if (aType == qvtInt8) {
    data[0] = uint8_t(int8_t(aValue));
  } else {
    qvStoreInt32(data, aValue);
  }
  aFields->SetRecordFieldData(aField, aRecord, data);
}

// Widens the stored value with its sign, so the byte FF in a qvtInt8 field reads as -1. A NULL
// value and a negative index, as for a field that was not found, both give 0.
int32_t GetInt(TqvFieldsDescriptor* aFields, const uint8_t* aRecord, int32_t aField)
{
  if (aField < 0)
    return 0;
  uint8_t data[16] = {};
  bool isNull = false;
  aFields->GetRecordFieldData(aField, aRecord, data, isNull);
  if (isNull)
    return 0;
  switch (aFields->GetField(aField)->GetFieldType()) {
    case qvtInt8:
      return int8_t(data[0]);
    case qvtInt16: {
      int16_t v = 0;
      std::memcpy(&v, data, 2);
      return v;
    }
    default:
      return qvLoadInt32(data);
  }
}

}  // namespace

std::vector<TRow> MakeRows(int32_t aCount, int32_t aPrioFactor)
{
  std::vector<TRow> rows;
  for (int32_t nr = 1; nr <= aCount; ++nr) {
    TRow row;
    row.Nr = nr;
    row.Name = "Aufgabe " + std::to_string(nr);
    // Memo lengths vary on purpose of the formula: row 2 gets 600 extra characters, row 6 gets
    // 1800, and row 14 none, as 14 % 7 is 0.
    if (nr % 2 == 0)
      row.Memo = "Notiz zu " + std::to_string(nr) + std::string(size_t(nr % 7) * 300, 'x');
    // For a 16-bit Prio the product must stay within 32767, or the value read back differs from
    // the model.
    row.Prio = nr * aPrioFactor;
    rows.push_back(row);
  }
  return rows;
}

TqvItemPtr<TqvServerDataDict> TaskDictionary(bool aChild, TqvFieldType aPrioType)
{
  TqvItemPtr<TqvServerDataDict> dict = TestDictionary();
  // Prio is appended behind the fields of TestDictionary, so their indexes stay as they were;
  // WriteTable relies on Nr, Name and Memo being fields 0, 1 and 2.
  dict->GetFieldsDescriptor()->AddField(u"Prio", u"", aPrioType, 0, 0, false);
  if (aChild) {
    TqvNestedTableDescriptor* nested = dict->GetTablesDescriptor()->AddTable(u"Positionen");
    nested->GetFieldsDescriptor()->AddField(u"Menge", u"", qvtInt32, 0, 0, true);
    nested->AddRecordDescriptor();
  }
  return dict;
}

TqvItemPtr<TqvServerDataDict> WiderDictionary(TqvFieldType aPrioType)
{
  TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
  dict->EnsureIndicesDescriptor();
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  fields->AddField(u"Nr", u"", qvtInt32, 0, 0, true);
  // Extra takes index 1 and moves Name to 2 and Memo to 3. ReadRows copes because it looks them up
  // by name; WriteTable writes to fixed indexes and expects the layout of TaskDictionary.
  fields->AddField(u"Extra", u"", qvtInt32, 0, 0, false);
  fields->AddField(u"Name", u"", qvtNullString, 50, 0, false);
  fields->AddField(u"Memo", u"", qvtBlob, 0, 0, false);
  fields->AddField(u"Prio", u"", aPrioType, 0, 0, false);
  dict->AddBlobDescriptor();
  TqvIndexDescriptor* index = dict->GetIndicesDescriptor()->AddIndex(u"ByNr", 0, idUnique, u"");
  static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
  TqvNestedTableDescriptor* nested = dict->GetTablesDescriptor()->AddTable(u"Positionen");
  nested->GetFieldsDescriptor()->AddField(u"Menge", u"", qvtInt32, 0, 0, true);
  nested->GetFieldsDescriptor()->AddField(u"Preis", u"", qvtDouble, 0, 0, false);
  nested->AddRecordDescriptor();
  return dict;
}

// Works in two passes within one transaction: first every row is added with its BLOB, keys and
// child record, then the chosen rows are deleted. If the table cannot be opened, the result is
// empty.
std::vector<TRow> WriteTable(TqvServerEngine& aEngine, TqvServerFolder& aFolder, std::u16string_view aName,
                             TqvDataDictionary* aDictionary, const std::vector<TRow>& aRows, int32_t aDeleteEvery)
{
  EXPECT_EQ(aFolder.TableCreate(false, aName, qvTableKindFiles, aDictionary, 0, u""), 0);
  TRootTablePtr table = OpenTestTable(aFolder, aName);
  if (!table)
    return {};
  auto* transaction = platform::Create<TqvServerTransaction>(aEngine.GetBufferManager(), nullptr, false, false);
  TqvServerTransactionLevelTableLink* link = nullptr;
  // The link ties the table to the transaction and is acquired before any engine is called with
  // that transaction.
  EXPECT_EQ(transaction->AcquireTableLink(table.get(), true, false, nullptr, link), 0);
  TqvFieldsDescriptor* fields = table->GetDictionary()->GetFieldsDescriptor();
  const int32_t prio = fields->IndexOfField(u"Prio");
  TqvServerBaseTable* child = table->GetChildCount() > 0 ? table->GetChild(0) : nullptr;
  std::vector<TqvRefNr> refNrs;
  for (const TRow& row : aRows) {
    std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
    fields->InitRecord(record.data());
    SetInt(fields, record.data(), 0, qvtInt32, row.Nr);
    std::vector<char> name(64, 0);
    // At most 30 bytes are copied into 64 zeroed ones, so the text stays terminated. A longer name
    // would be stored shortened while the returned model keeps it whole, and the two would no
    // longer compare equal.
    std::memcpy(name.data(), row.Name.data(), std::min<size_t>(row.Name.size(), 30));
    fields->SetRecordFieldData(1, record.data(), name.data());
    if (!row.Memo.empty()) {
      // The BLOB is created before the record, because the record stores its number.
      TqvBlobNr blob = 0;
      table->GetBlobEngine()->CreateBlob(transaction, blob);
      table->GetBlobEngine()->WriteBlob(transaction, 0, row.Memo.data(), uint32_t(row.Memo.size()), blob);
      fields->SetRecordFieldData(2, record.data(), &blob);
    }
    if (prio >= 0)
      SetInt(fields, record.data(), prio, fields->GetField(prio)->GetFieldType(), row.Prio);
    TqvRefNr refNr = 0;
    // AddRecord supplies the reference number that the index keys must point to, so the keys can
    // only be inserted afterwards.
    table->GetRecordEngine()->AddRecord(transaction, refNr, record.data());
    EXPECT_EQ(table->GetIndicesEngine()->InsertRecordKeys(transaction, record.data(), nullptr, refNr), 0);
    refNrs.push_back(refNr);
    if (child) {
      TqvFieldsDescriptor* childFields = child->GetDescriptor()->GetFieldsDescriptor();
      std::vector<uint8_t> childRecord(size_t(childFields->GetRecordLength()));
      childFields->InitRecord(childRecord.data());
      SetInt(childFields, childRecord.data(), 0, qvtInt32, row.Nr);
      TqvRefNr childRef = 0;
      child->GetRecordEngine()->AddRecord(transaction, childRef, childRecord.data());
    }
  }
  // Deleting starts after the last insert, so no later row of this call can take a place that was
  // freed.
  std::vector<TRow> kept;
  for (size_t i = 0; i < aRows.size(); ++i) {
    // With rows 1 to 10 and aDeleteEvery 3, rows 3, 6 and 9 go and seven are kept. Child records
    // are left alone, so ReadChildValues still finds ten.
    if (aDeleteEvery > 0 && aRows[i].Nr % aDeleteEvery == 0) {
      std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
      // The stored record is read back first because the index engines work out the keys to remove
      // from its contents.
      table->GetRecordEngine()->ReadRecord(transaction, record.data(), refNrs[i]);
      EXPECT_EQ(table->GetIndicesEngine()->DeleteRecordKeys(transaction, record.data(), nullptr, refNrs[i]), 0);
      table->GetRecordEngine()->DeleteRecord(transaction, refNrs[i]);
    } else {
      kept.push_back(aRows[i]);
    }
  }
  transaction->Commit();
  std::sort(kept.begin(), kept.end());
  return kept;
}

std::vector<TRow> ReadRows(TqvServerRootTable& aTable)
{
  std::vector<TRow> rows;
  TqvFieldsDescriptor* fields = aTable.GetDictionary()->GetFieldsDescriptor();
  const int32_t prio = fields->IndexOfField(u"Prio");
  const int32_t memo = fields->IndexOfField(u"Memo");
  const int32_t name = fields->IndexOfField(u"Name");
  std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
  for (TqvRefNr refNr = 0;;) {
    // refNr is both the position to go on from and the result: 0 asks for the first record, and 0
    // coming back means there are no more.
    aTable.GetRecordEngine()->GetNextRecord(nullptr, refNr, record.data(), refNr);
    if (refNr == 0)
      break;
    TRow row;
    row.Nr = GetInt(fields, record.data(), 0);
    bool isNull = false;
    if (name >= 0) {
      // The buffer is zeroed and must be longer than the Name field, since the text is taken up to
      // its first zero byte.
      std::vector<char> text(256, 0);
      fields->GetRecordFieldData(name, record.data(), text.data(), isNull);
      if (!isNull)
        row.Name = text.data();
    }
    if (memo >= 0) {
      TqvBlobNr blob = 0;
      fields->GetRecordFieldData(memo, record.data(), &blob, isNull);
      // A NULL field leaves Memo empty, which matches how the model writes a row without a BLOB.
      if (!isNull && blob != 0) {
        platform::TMemoryStream stream;
        aTable.GetBlobEngine()->ReadBlob(nullptr, 0, blob, UINT32_MAX, {}, &stream);
        row.Memo.assign(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size()));
      }
    }
    row.Prio = GetInt(fields, record.data(), prio);
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::vector<int32_t> ReadChildValues(TqvServerRootTable& aTable)
{
  std::vector<int32_t> values;
  // A table without children gives an empty list, the same as a child table without records.
  if (aTable.GetChildCount() == 0)
    return values;
  TqvServerBaseTable* child = aTable.GetChild(0);
  TqvFieldsDescriptor* fields = child->GetDescriptor()->GetFieldsDescriptor();
  std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
  for (TqvRefNr refNr = 0;;) {
    child->GetRecordEngine()->GetNextRecord(nullptr, refNr, record.data(), refNr);
    if (refNr == 0)
      break;
    values.push_back(GetInt(fields, record.data(), 0));
  }
  std::sort(values.begin(), values.end());
  return values;
}

// Combines two checks: the key counts must equal the number of rows, and inserting each Nr again
// must fail as a duplicate. With distinct Nr values, this shows that no row lacks its key and no
// extra key is left over.
bool IndexMatches(TqvServerEngine& aEngine, TqvServerRootTable& aTable, const std::vector<TRow>& aRows)
{
  TqvBaseIndicesEngine* indices = aTable.GetIndicesEngine();
  if (!indices || indices->GetIndexEngineCount() < 1)
    return false;
  // Every index (the sequential access index and "ByNr") holds one key
  // per row.
  for (int32_t i = 0; i < indices->GetIndexEngineCount(); ++i) {
    // Starts at -1, so a count that is not filled in cannot pass for an empty index.
    int32_t keys = -1;
    indices->GetIndexEngine(i)->GetKeyCount(nullptr, keys);
    if (keys != int32_t(aRows.size()))
      return false;
  }
  TqvFieldsDescriptor* fields = aTable.GetDictionary()->GetFieldsDescriptor();
  auto* transaction = platform::Create<TqvServerTransaction>(aEngine.GetBufferManager(), nullptr, false, false);
  TqvServerTransactionLevelTableLink* link = nullptr;
  bool all = transaction->AcquireTableLink(&aTable, true, false, nullptr, link) == 0;
  uint32_t slot = 1;
  for (const TRow& row : aRows) {
    std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
    fields->InitRecord(record.data());
    SetInt(fields, record.data(), 0, qvtInt32, row.Nr);
    // Each probe gets its own made-up reference number, as no record is added for it.
    const TqvRefNr refNr = qvMakeRefNr(0x7FFFFFF0u, slot++);
    if (indices->InsertRecordKeys(transaction, record.data(), nullptr, refNr) != qvErrKeyViol)
      all = false;
  }
  // Takes back whatever the probes placed in an index, so the check leaves the table as it found
  // it.
  transaction->Rollback();
  return all;
}

void RestructureTest::SetUp()
{
  ServerFolderTest::SetUp();
  TqvAbstractSession* session = nullptr;
  // A failed assertion ends SetUp early with fSession still null, which is why TearDown tests it.
  ASSERT_EQ(fEngine->SessionOpen(session, u"Anna", u"", u"", 0), 0);
  fSession = static_cast<TqvServerSession*>(session);
  fDatabase = OpenDatabase(FolderPath());
}

void RestructureTest::TearDown()
{
  // The session is freed before the base class tears down the engine it was opened on.
  if (fSession)
    fSession->Free();
  fSession = nullptr;
  ServerFolderTest::TearDown();
}

TqvServerDatabase* RestructureTest::OpenDatabase(std::u16string_view aPath, TqvServerSession* aSession)
{
  TqvAbstractDatabase* database = nullptr;
  // Uses the fixture's session unless another is passed. A failed open is recorded as a test
  // failure, but the function still returns whatever pointer it holds, which may be null.
  EXPECT_EQ((aSession ? aSession : fSession)->DatabaseOpen(database, u"Path", aPath, nullptr, 2, 1, 0), 0);
  return static_cast<TqvServerDatabase*>(database);
}

TqvErrorCode RestructureTest::WaitResult(TqvAbstractTaskInfo* aTask)
{
  bool finished = false;
  TqvTaskStatus status;
  // Polls up to 20000 times with a pause of one millisecond, so a task that hangs fails the test
  // after some 20 seconds or more instead of blocking it.
  for (int i = 0; i < 20000 && !finished; ++i) {
    aTask->GetStatus(finished, status);
    if (!finished)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // An ASSERT macro cannot be used in a function that returns a value, so after a timeout the last
  // reported code is still returned.
  EXPECT_TRUE(finished);
  return status.ResultCode;
}

std::vector<std::string> RestructureTest::FilesWith(const std::string& aPart) const
{
  std::vector<std::string> found;
  // Both sides are lowered as UTF-16, so letters outside ASCII go through the same conversion. An
  // empty aPart matches every file.
  const std::string part = platform::Utf16ToUtf8(platform::LowerCase(platform::Utf8ToUtf16(aPart)));
  for (const std::string& name : Files())
    if (platform::Utf16ToUtf8(platform::LowerCase(platform::Utf8ToUtf16(name))).find(part) != std::string::npos)
      found.push_back(name);
  return found;
}

std::vector<TRow> RestructureTest::Rows(std::u16string_view aName)
{
  TRootTablePtr table = OpenTestTable(Folder(), aName);
  // A table that cannot be opened gives the same empty result as one without rows.
  if (!table)
    return {};
  return ReadRows(*table);
}

void RestructureTest::Restart()
{
  // Both pointers belong to the engine about to stop. Clearing them first keeps TearDown from
  // freeing a session that is gone if a later step fails.
  fSession = nullptr;
  fDatabase = nullptr;
  RestartEngine();
  TqvAbstractSession* session = nullptr;
  ASSERT_EQ(fEngine->SessionOpen(session, u"Anna", u"", u"", 0), 0);
  fSession = static_cast<TqvServerSession*>(session);
  fDatabase = OpenDatabase(FolderPath());
}

}  // namespace quill::test
