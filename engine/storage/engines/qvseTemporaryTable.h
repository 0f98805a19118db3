// Temporary tables made directly over the storage engine, for the sort
// engine's runs where no server database stands behind it (the index build
// of the storage engine and its tests).
//
// Each table is a table file of the "QV!2" format in the factory's folder,
// named "QuillDB_TemporaryTable_<process id>_<number>.tmp" (a name that no
// file of the folder has in any letter case), with 4096-byte blocks or the
// smallest larger size that holds one record. It holds nothing but the
// records, in the static record engine, whatever record engine the
// dictionary names: no "DICT" stream, no indices, BLOBs or auto-increment
// values. The file is a bulk file of the buffer manager (no deferred
// flush): records are inserted in one transaction that the buffer manager
// may commit early when it needs the memory and that is committed, without
// journal and without syncing the file, when reading starts. Reads see the
// committed records. Freeing the cursor drops the file's blocks from the
// cache, closes the file and deletes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/storage/engines/qvsrTemporaryTable.h"

namespace quill {

class TqvBufferManager;

class TqvStorageTemporaryTables : public IqvTemporaryTableFactory {
 public:
  // Tables in the existing folder aFolder, through aManager, which must
  // outlive every cursor made.
  TqvStorageTemporaryTables(TqvBufferManager* aManager, std::u16string_view aFolder);

  TqvTemporaryCursorPtr CreateTemporary(uint32_t aTimeout, TqvDataDictionary* aDictionary) override;

  const std::u16string& GetFolder() const noexcept { return fFolder; }

 private:
  TqvBufferManager* fManager;
  std::u16string fFolder;
};

}  // namespace quill
