/*
 * Prepares one table on a database folder and converts between TCursorRow values and the table's
 * raw record buffers. CreateTable must come before Fill, OpenCursor, Record and RowOf, since they
 * work on fTable. Fill encodes each row with Record and adds it below the cursor level, through
 * the record and indices engines, so cursor tests start from data that no cursor wrote. Cursors
 * from OpenCursor and Adopt share one list, which TearDown empties before it drops the table.
 */
#include "tests/engine/server/TableCursorFixture.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerTransContext.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/CodePages.h"
#include "platform/SysUtils.h"

namespace quill::test {

TqvItemPtr<TqvServerDataDict> CursorTableDictionary(bool aIndices)
{
  TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  // Fields are numbered from 0 in the order they are added: Nr 0, Name 1, Memo 2. The key fields
  // below and the calls in Record and RowOf use these numbers, so a new field belongs at the end.
  fields->AddField(u"Nr", u"", qvtInt32, 0, 0, true);
  fields->AddField(u"Name", u"", qvtNullString, 20, 0, false);
  fields->AddField(u"Memo", u"", qvtBlob, 0, 0, false);
  dict->AddBlobDescriptor();
  if (aIndices) {
    dict->EnsureIndicesDescriptor();
    TqvIndexDescriptor* byNr = dict->GetIndicesDescriptor()->AddIndex(u"ByNr", 0, idUnique, u"");
    static_cast<TqvCompKeyDescriptor*>(byNr->GetKeyDescriptor())->AddKeyField(0);
    TqvIndexDescriptor* byName = dict->GetIndicesDescriptor()->AddIndex(u"ByName", 0, idAllowDuplicates, u"");
    static_cast<TqvCompKeyDescriptor*>(byName->GetKeyDescriptor())->AddKeyField(1);
  }
  return dict;
}

void TableCursorTest::SetUp()
{
  ServerFolderTest::SetUp();
  ASSERT_EQ(fEngine->SessionOpen(fSession, u"Anna", u"", u"127.0.0.1", 0), 0);
  ASSERT_EQ(fSession->DatabaseOpen(fDatabase, u"Path", FolderPath(), nullptr, 2, 1, 0), 0);
  fFolder = static_cast<TqvServerDatabase*>(fDatabase)->GetFolder();
}

void TableCursorTest::TearDown()
{
  for (auto it = fCursors.rbegin(); it != fCursors.rend(); ++it)
    (*it)->Free();
  fCursors.clear();
  // The table was opened on the database's folder, so it is released while the base fixture still
  // stands, and after the cursors that use it.
  fTable.reset();
  ServerFolderTest::TearDown();
}

void TableCursorTest::CreateTable(std::u16string_view aName, TqvDataDictionary* aDictionary)
{
  // Declared outside the if so that the default dictionary outlives the block; aDictionary is then
  // just a raw pointer into it and must stay valid through TableCreate.
  TqvItemPtr<TqvServerDataDict> own;
  if (!aDictionary) {
    own = CursorTableDictionary();
    aDictionary = own.get();
  }
  ASSERT_EQ(fFolder->TableCreate(false, aName, qvTableKindFiles, aDictionary, 0, u""), 0);
  fTable = OpenTestTable(*fFolder, aName);
  ASSERT_NE(fTable, nullptr);
}

void TableCursorTest::Fill(const std::vector<TCursorRow>& aRows)
{
  ASSERT_EQ(fDatabase->StartTransaction(false, false), 0);
  auto* transaction = static_cast<TqvServerTransContext*>(fDatabase->GetTransContext())->GetTransaction();
  ASSERT_NE(transaction, nullptr);
  TqvServerTransactionLevelTableLink* link = nullptr;
  // The table is linked to the transaction before the first record is added under it.
  ASSERT_EQ(transaction->AcquireTableLink(fTable.get(), true, false, nullptr, link), 0);
  for (const TCursorRow& row : aRows) {
    std::vector<uint8_t> record = Record(row);
    TqvRefNr refNr = 0;
    // The record goes in first, because its reference number is what the index keys are stored
    // with.
    fTable->GetRecordEngine()->AddRecord(transaction, refNr, record.data());
    // A table without an indices engine has no keys to insert; the expression is then 0 and the
    // check passes.
    ASSERT_EQ(fTable->GetIndicesEngine() ? fTable->GetIndicesEngine()->InsertRecordKeys(transaction, record.data(),
                                                                                         nullptr, refNr)
                                         : 0,
              0);
  }
  ASSERT_EQ(fDatabase->Commit(), 0);
}

TqvServerTableCursor* TableCursorTest::OpenCursor(bool aCachingBlobs, bool aWritable)
{
  TqvServerTableCursor* cursor =
      TqvServerTableCursor::Create(fDatabase, aCachingBlobs, true, aWritable, 0, fTable.get());
  fCursors.push_back(cursor);
  return cursor;
}

TqvServerTableCursor* TableCursorTest::Adopt(TqvAbstractCursor* aCursor)
{
  // The cast gives null for a null pointer or a cursor of another class. That fails the test, and
  // the cursor is not kept, so the fixture will not free it.
  auto* cursor = dynamic_cast<TqvServerTableCursor*>(aCursor);
  EXPECT_NE(cursor, nullptr);
  if (cursor)
    fCursors.push_back(cursor);
  return cursor;
}

void TableCursorTest::FreeCursor(TqvServerTableCursor* aCursor)
{
  fCursors.erase(std::remove(fCursors.begin(), fCursors.end(), aCursor), fCursors.end());
  aCursor->Free();
}

int32_t TableCursorTest::RecordLength() const
{
  return fTable->GetDictionary()->GetFieldsDescriptor()->GetRecordLength();
}

std::vector<uint8_t> TableCursorTest::Record(const TCursorRow& aRow) const
{
  TqvFieldsDescriptor* fields = fTable->GetDictionary()->GetFieldsDescriptor();
  std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
  // Gives the whole buffer a defined start; Memo is not set afterwards and stays as InitRecord
  // leaves it.
  fields->InitRecord(record.data());
  uint8_t number[4];
  qvStoreInt32(number, aRow.Nr);
  fields->SetRecordFieldData(0, record.data(), number);
  // The field's whole width (units + 1), zero after the text.
  char text[32] = {};
  const std::string name = platform::Utf16ToUtf8(aRow.Name);
  // At most 20 bytes are copied, counted in UTF-8 and not in characters. A name of 25 bytes keeps
  // its first 20, and text[20] is still zero from the initializer, so the text stays terminated.
  std::memcpy(text, name.data(), std::min<size_t>(name.size(), 20));
  fields->SetRecordFieldData(1, record.data(), text);
  return record;
}

TCursorRow TableCursorTest::RowOf(const uint8_t* aRecord) const
{
  TqvFieldsDescriptor* fields = fTable->GetDictionary()->GetFieldsDescriptor();
  TCursorRow row;
  uint8_t number[4] = {};
  bool isNull = false;
  // Nr is a required field, so its null flag is not looked at; the next call reuses the variable
  // for Name.
  fields->GetRecordFieldData(0, aRecord, number, isNull);
  row.Nr = qvLoadInt32(number);
  char text[32] = {};
  fields->GetRecordFieldData(1, aRecord, text, isNull);
  // A NULL Name leaves row.Name empty, so a row read back does not tell NULL from an empty string.
  // strnlen stops at the buffer's end if no zero byte is found.
  if (!isNull)
    row.Name = platform::Utf8ToUtf16(std::string(text, strnlen(text, sizeof text)));
  return row;
}

}  // namespace quill::test
