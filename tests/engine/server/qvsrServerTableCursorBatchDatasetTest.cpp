// A real table's batches read through the dataset layer's block reading:
// the table cursor writes the batch stream, the dataset checks every entry
// and shows the records and their BLOBs from it.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbSession.h"
#include "engine/dataset/qvdbTable.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "platform/Objects.h"
#include "tests/engine/server/TableCursorFixture.h"

namespace quill::test {
namespace qvsrServerTableCursorBatchDataset_test {
namespace {

template <class T>
using TComponentPtr = std::unique_ptr<T, platform::TFreeObject>;

class TableCursorBatchDatasetTest : public TableCursorTest {};

// Writes four rows through a server cursor, then opens the same table through the dataset
// components on the same engine and folder, so what one layer stored is checked as the other layer
// shows it.
TEST_F(TableCursorBatchDatasetTest, TheDatasetReadsARealTablesBatches)
{
  CreateTable();
  TqvServerTableCursor* cursor = OpenCursor();
  struct TExpected {
    int32_t Nr;
    std::u16string Name;
    std::string Memo;
  };
  // Nr runs from 1 without gaps because the read loop finds a row's expectation at index Nr - 1.
  // The 70000-byte memo is far larger than the block read size of 200 set below.
  const std::vector<TExpected> rows = {
      {1, u"eins", "Notiz eins"}, {2, u"zwei", ""}, {3, u"drei", std::string(70000, 'm')}, {4, u"vier", "-"}};
  TqvFieldsDescriptor* fields = fTable->GetDictionary()->GetFieldsDescriptor();
  for (const TExpected& row : rows) {
    std::vector<uint8_t> record = Record({row.Nr, row.Name});
    // Row 2 gets no BLOB and is expected to read back as an empty string.
    if (row.Nr != 2) {
      TqvBlobNr blobNr = 0;
      ASSERT_EQ(cursor->BlobCreate(2, blobNr), 0);
      ASSERT_EQ(cursor->BlobWrite(2, 0, uint32_t(row.Memo.size()), row.Memo.data(), blobNr), 0);
      // The record carries only the BLOB's number, so the BLOB is created and written before the
      // record is inserted.
      fields->SetRecordFieldData(2, record.data(), &blobNr);
    }
    ASSERT_EQ(cursor->RecordInsert(0, record.data()), 0);
  }

  TComponentPtr<TqvSession> session(platform::Create<TqvSession>(nullptr));
  session->SetServerEngine(fEngine.get());
  TComponentPtr<TqvDatabase> database(platform::Create<TqvDatabase>(nullptr));
  database->SetSession(session.get());
  database->SetAliasPath(FolderPath());
  TComponentPtr<TqvTable> table(platform::Create<TqvTable>(nullptr));
  table->SetDatabase(database.get());
  table->SetTableName(u"Cursors");
  // The key order of this index is what the final comparison of the Nr list relies on.
  table->SetIndexName(u"ByNr");
  table->Open();
  // Batches small enough that the rows come in several.
  table->SetBlockReadSize(200);
  ASSERT_EQ(table->State(), platform::dsBlockRead);
  std::vector<int32_t> nrs;
  for (table->First(); !table->Eof(); table->Next()) {
    ASSERT_NE(table->BatchRecord(), nullptr);
    const int32_t nr = table->FieldByName(u"Nr")->GetAsInteger();
    nrs.push_back(nr);
    const TExpected& row = rows[size_t(nr - 1)];
    EXPECT_EQ(table->FieldByName(u"Name")->GetAsString(), row.Name);
    const std::u16string memo = table->FieldByName(u"Memo")->GetAsString();
    // The lengths are compared first, so a truncated memo shows as two numbers. Narrowing
    // character by character below works because the memos are plain ASCII.
    EXPECT_EQ(memo.size(), row.Memo.size()) << nr;
    EXPECT_EQ(std::string(memo.begin(), memo.end()), row.Memo) << nr;
  }
  EXPECT_EQ(nrs, (std::vector<int32_t>{1, 2, 3, 4}));
  table->Close();
  // Released in reverse order of creation: the table was given the database, and the database the
  // session.
  table.reset();
  database.reset();
  session.reset();
}

}  // namespace
}  // namespace qvsrServerTableCursorBatchDataset_test
}  // namespace quill::test
