// Helpers of the pack, restructure and copy tests: tables of rows (Nr, Name,
// a Memo BLOB for some, a 16-bit Prio) written through the tables' own
// engines with some rows deleted again, read back as a model, and checked
// against their unique index; a session with a database on the test's
// folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerSession.h"
#include "tests/engine/server/ServerFolderTestSupport.h"

namespace quill::test {

struct TRow {
  int32_t Nr = 0;
  std::string Name;
  std::string Memo;  // empty: no BLOB
  int32_t Prio = 0;
  bool operator==(const TRow&) const = default;
  bool operator<(const TRow& aOther) const { return Nr < aOther.Nr; }
};

// The rows 1..aCount: names "Aufgabe <nr>", a memo for every even row,
// Prio nr * aPrioFactor.
std::vector<TRow> MakeRows(int32_t aCount, int32_t aPrioFactor = 1);

// TestDictionary with a field "Prio" (qvtInt16 or aPrioType), and with
// aChild a nested table "Positionen" (Menge, qvtInt32).
TqvItemPtr<TqvServerDataDict> TaskDictionary(bool aChild = false, TqvFieldType aPrioType = qvtInt16);

// The restructured layout: Nr, a new field "Extra", Name longer (50),
// Memo, Prio as aPrioType, the index "ByNr", and the child table
// "Positionen" with a new field "Preis".
TqvItemPtr<TqvServerDataDict> WiderDictionary(TqvFieldType aPrioType = qvtInt32);

// Creates table aName with aDictionary, writes aRows and deletes every
// row whose Nr is a multiple of aDeleteEvery (0: none); the child table
// gets one record per written row (Menge = Nr). Answers the rows kept.
std::vector<TRow> WriteTable(TqvServerEngine& aEngine, TqvServerFolder& aFolder, std::u16string_view aName,
                             TqvDataDictionary* aDictionary, const std::vector<TRow>& aRows, int32_t aDeleteEvery);

// The rows of an open table, sorted by Nr (fields found by name; a field
// that is missing reads as its default).
std::vector<TRow> ReadRows(TqvServerRootTable& aTable);
// The Menge values of the table's first child, sorted.
std::vector<int32_t> ReadChildValues(TqvServerRootTable& aTable);
// Whether every index holds exactly one key per row: the key counts match
// and each row's key is refused by the unique index "ByNr" as a duplicate.
bool IndexMatches(TqvServerEngine& aEngine, TqvServerRootTable& aTable, const std::vector<TRow>& aRows);

class RestructureTest : public ServerFolderTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  TqvServerDatabase* OpenDatabase(std::u16string_view aPath, TqvServerSession* aSession = nullptr);
  // Waits until the task has finished and answers its result.
  TqvErrorCode WaitResult(TqvAbstractTaskInfo* aTask);
  // The folder's files whose names contain aPart (letter case ignored).
  std::vector<std::string> FilesWith(const std::string& aPart) const;
  // Reads the rows of table aName (opened and closed again).
  std::vector<TRow> Rows(std::u16string_view aName);
  // Stops the engine (sessions, their tasks and databases go) and starts a
  // new one with a new session and database.
  void Restart();

  TqvServerSession* fSession = nullptr;
  TqvServerDatabase* fDatabase = nullptr;
};

}  // namespace quill::test
