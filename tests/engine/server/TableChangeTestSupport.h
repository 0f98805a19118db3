// The fixture of the table cursor's BLOB, stream, auto-increment and index
// change tests: a started engine with a session and a database on the
// test's folder, tables created by the folder, records written through the
// tables' own engines, and table cursors opened on them (freed with the
// fixture).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerSession.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTransContext.h"
#include "tests/engine/server/ServerFolderTestSupport.h"

namespace quill::test {

using TBytes = std::vector<uint8_t>;

class TableChangeTest : public ServerFolderTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens the session and the database on the test's folder (again after a
  // restart).
  void OpenDatabase();
  // A table of the folder made from aDictionary (kind 0: files).
  TqvServerRootTable* NewTable(std::u16string_view aName, TqvDataDictionary* aDictionary,
                               uint8_t aKind = qvTableKindFiles);
  // A writable, locking cursor on aTable, freed with the fixture.
  TqvServerTableCursor* Open(TqvServerBaseTable* aTable, bool aCachingBlobs = false);
  // Frees a cursor Open made before the fixture ends.
  void Close(TqvServerTableCursor* aCursor);
  // Records with the Nr values, committed.
  void Insert(TqvServerRootTable* aTable, const std::vector<int32_t>& aNrs);
  TqvServerTransaction* Transaction() const;

  // A BLOB of field 2 ("Memo") of aCursor's table holding aBytes, made
  // through the cursor's public operations.
  TqvBlobNr NewBlob(TqvServerTableCursor* aCursor, const TBytes& aBytes);
  // The bytes of the BLOB, read through the public operations.
  TBytes BlobBytes(TqvServerTableCursor* aCursor, TqvBlobNr aBlobNr);
  // aCount bytes of a pattern that differs per seed.
  static TBytes Pattern(uint32_t aCount, uint32_t aSeed);

  TqvServerSession* fSession = nullptr;
  TqvAbstractDatabase* fDatabase = nullptr;
  std::vector<TqvServerTableCursor*> fCursors;
};

}  // namespace quill::test
