// Fuzz target of the stored statement trees as the engine reads them: the
// input bytes become the stored tree (the "Code" BLOB of its record in
// "$SQL$PROCEDURES") of the procedure "p" of the small database of
// SqlFuzzWorld.h, and a server statement prepares "p" as a stored procedure
// (which reads the tree and binds it) and, when that succeeded, executes it
// inside a transaction that is rolled back afterwards. Every input must end
// in success or an engine error (SqlEngineAnswer.h) within a time bound;
// an exception that is not the engine's, a crash, a sanitizer report or a
// run slower than the bound fails. The seeds are stored trees of
// procedures, which the build writes into the build folder
// (tools/MakeStoredProcSeeds.cpp).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "tests/engine/sql/engine/SqlEngineAnswer.h"
#include "tests/engine/sql/engine/SqlFuzzWorld.h"

namespace {

using namespace quill;

constexpr double kBoundSeconds = 10.0;
constexpr uint32_t kStatementTimeoutMs = 2000;

[[noreturn]] void Abort(const char* aWhat, TqvErrorCode aCode)
{
  std::fprintf(stderr, "sql_stored_proc: %s answered %d\n", aWhat, aCode);
  std::abort();
}

// The world with the procedure "p" whose stored tree the inputs replace.
fuzz::TSqlFuzzWorld& World()
{
  static fuzz::TSqlFuzzWorld world("sql-stored-proc");
  static const bool made = [] {
    world.Run(u"CREATE PROCEDURE p(IN n INTEGER) READS SQL DATA BEGIN SELECT * FROM t1 WHERE a > n; END");
    return true;
  }();
  (void)made;
  return world;
}

// Replaces the stored tree of "p" by aData.
void StoreTree(TqvAbstractDatabase* aDatabase, const uint8_t* aData, size_t aSize)
{
  TqvAbstractCursor* cursor = nullptr;
  if (TqvErrorCode code = aDatabase->CursorOpen(cursor, u"$SQL$PROCEDURES", u"", 2, 1, 0, true); code != 0)
    Abort("opening the procedure table", code);
  TqvFieldsDescriptor* fields = cursor->GetDictionary()->GetFieldsDescriptor();
  const int32_t field = fields->IndexOfField(u"Code");
  std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
  TqvBlobNr old = 0;
  TqvBlobNr blob = 0;
  bool isNull = true;
  const char* step = "reading the record";
  TqvErrorCode code = cursor->SetToBegin();
  if (code == 0)
    code = cursor->RecordGetNext(2, record.data());
  if (code == 0) {
    fields->GetRecordFieldData(field, record.data(), &old, isNull);
    // A new BLOB each time: the record takes it, the old one goes.
    step = "making the BLOB";
    code = cursor->BlobCreate(field, blob);
  }
  if (code == 0 && aSize > 0) {
    step = "writing the BLOB";
    code = cursor->BlobWrite(field, 0, uint32_t(aSize), aData, blob);
  }
  if (code == 0 && !isNull && old != 0) {
    step = "freeing the old BLOB";
    code = cursor->BlobFree(field, old);
  }
  if (code == 0) {
    step = "changing the record";
    fields->SetRecordFieldData(field, record.data(), &blob);
    code = cursor->RecordModify(record.data(), true);
  }
  cursor->Free();
  if (code != 0)
    Abort(step, code);
}

void Fail(const char* aStep, TqvErrorCode aCode, const std::u16string& aMessage, double aSeconds)
{
  std::fprintf(stderr, "sql_stored_proc: %s answered %d (%s) after %.3f s\n", aStep, aCode,
               platform::Utf16ToUtf8(aMessage).c_str(), aSeconds);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
  fuzz::TSqlFuzzWorld& world = World();
  TqvAbstractDatabase* database = world.Database;
  StoreTree(database, aData, aSize);
  TqvAbstractStatement* statement = nullptr;
  if (database->StatementAlloc(statement, kStatementTimeoutMs) != 0)
    std::abort();
  database->StartTransaction(false, false);
  const double start = fuzz::ThreadCpuSeconds();
  const auto seconds = [&] { return fuzz::ThreadCpuSeconds() - start; };
  platform::TMemoryStream errors;
  TqvErrorCode code = statement->Prepare(1, u"p", &errors);
  if (code != 0 && !test::IsEngineAnswer(code, test::StatementErrorText(errors)))
    Fail("prepare", code, test::StatementErrorText(errors), seconds());
  if (code == 0) {
    TqvAbstractCursor* cursor = nullptr;
    platform::TMemoryStream result;
    code = statement->Exec(cursor, 0, &result);
    if (code != 0 && !test::IsEngineAnswer(code, test::StatementErrorText(result)))
      Fail("execution", code, test::StatementErrorText(result), seconds());
    if (cursor)
      cursor->Free();
  }
  statement->Free();
  if (seconds() > kBoundSeconds)
    Fail("the procedure", code, u"", seconds());
  while (database->Rollback() == 0) {
  }
  return 0;
}
