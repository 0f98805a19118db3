// Helpers of the folder, table and transaction tests: a started server
// engine (its own buffer manager) with folders in the test's temporary
// folder, the dictionary of the test tables, and records written and read
// through the tables' own engines.
//
// The test table: Nr (Int32, required), Name (string of 30), Memo (BLOB),
// the unique index "ByNr" over Nr; with aExtraFiles further files with the
// extensions "x1", "x2", ....
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerFolder.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/server/qvsrServerTransaction.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "platform/StringList.h"
#include "tests/support/TestSupport.h"

namespace quill::test {

using TServerEnginePtr = std::unique_ptr<TqvServerEngine, platform::TFreeObject>;
using TRootTablePtr = std::unique_ptr<TqvServerRootTable, platform::TFreeObject>;

// A started engine with a small cache and no temporary storage.
TServerEnginePtr StartServerEngine(TqvServerEngineOptions aOptions = 0);

TqvItemPtr<TqvServerDataDict> TestDictionary(int aExtraFiles = 0);
platform::TStringList Passwords(std::u16string_view aPassword);

// Opens an existing table of aFolder (kind 0, exclusive, read-write);
// fails the test and answers nullptr when it cannot.
TRootTablePtr OpenTestTable(TqvServerFolder& aFolder, std::u16string_view aName, std::u16string_view aPassword = {});
// Adds records with the Nr values through the table's record and indices
// engines, holding an exclusive link of aTransaction's newest level.
void InsertRecords(TqvServerTransaction& aTransaction, TqvServerRootTable& aTable, const std::vector<int32_t>& aNrs);
// The Nr values of the committed records, in storage order.
std::vector<int32_t> ReadNrs(TqvServerRootTable& aTable);
// The committed records' (RefNr, Nr) pairs, in storage order.
std::vector<std::pair<TqvRefNr, int32_t>> ReadStoredRows(TqvServerRootTable& aTable);

class ServerFolderTest : public TempDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The temporary folder as a folder path (trailing delimiter).
  std::u16string FolderPath() const;
  std::u16string FilePath(const std::string& aName) const;
  // Whether a file of exactly that spelling is in the folder.
  bool HasFile(const std::string& aName) const;
  // The names of the folder's files, sorted.
  std::vector<std::string> Files() const;
  TqvServerFolder& Folder();
  // Stops the engine (its folders go) and starts a new one.
  void RestartEngine(TqvServerEngineOptions aOptions = 0);

  TServerEnginePtr fEngine;
};

}  // namespace quill::test
