// The fixture of the table-cursor tests: a started engine, one session with
// a database on the test's folder, and a real table made by the folder's
// TableCreate and filled through the table's own engines inside a server
// transaction of that database; cursors are made with
// TqvServerTableCursor::Create and freed by the fixture (before the table).
//
// The cursor table: Nr (Int32, required), Name (string of 20), Memo (BLOB);
// the dictionary puts its sequential (reference-number) index first, so index
// 1 is "ByNr" (unique over Nr) and index 2 "ByName" (duplicates, over Name).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/server/qvsrServerTableCursor.h"
#include "tests/engine/server/ServerFolderTestSupport.h"

namespace quill::test {

struct TCursorRow {
  int32_t Nr = 0;
  std::u16string Name;
};

// The dictionary of the cursor table (with aIndices False: no indices).
TqvItemPtr<TqvServerDataDict> CursorTableDictionary(bool aIndices = true);

class TableCursorTest : public ServerFolderTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates the table with the folder's TableCreate and opens it (kind 0,
  // read-write); the dictionary defaults to CursorTableDictionary().
  void CreateTable(std::u16string_view aName = u"Cursors", TqvDataDictionary* aDictionary = nullptr);
  // Adds the rows through the table's record and indices engines in a
  // server transaction of the database, committed at the end.
  void Fill(const std::vector<TCursorRow>& aRows);
  // A new cursor on the table (kept by the fixture).
  TqvServerTableCursor* OpenCursor(bool aCachingBlobs = false, bool aWritable = true);
  // Keeps a cursor made elsewhere (a clone) for freeing at the end.
  TqvServerTableCursor* Adopt(TqvAbstractCursor* aCursor);
  // Frees a cursor the fixture keeps before the end.
  void FreeCursor(TqvServerTableCursor* aCursor);

  // A record buffer of the table holding the row (Memo NULL).
  std::vector<uint8_t> Record(const TCursorRow& aRow) const;
  TCursorRow RowOf(const uint8_t* aRecord) const;
  int32_t RecordLength() const;

  TqvAbstractSession* fSession = nullptr;
  TqvAbstractDatabase* fDatabase = nullptr;
  TqvServerFolder* fFolder = nullptr;
  TRootTablePtr fTable;
  std::vector<TqvServerTableCursor*> fCursors;
};

}  // namespace quill::test
