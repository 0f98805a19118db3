// The small database of the SQL fuzz targets: a server engine with its SQL
// engine over a fresh folder, one session and one database holding two
// tables with a few rows and an index (and what a target adds with Run).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "engine/foundation/qvllBde.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/sql/engine/qvsqlEngine.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "tests/engine/sql/engine/SqlEngineAnswer.h"
#include "tests/engine/storage/TableFuzzSupport.h"

namespace quill::fuzz {

// The CPU time the calling thread has spent, in seconds. The targets bound
// a statement's work by it rather than by the wall clock, which a loaded
// machine or a sanitizer build stretches far beyond the work done; a
// statement that waits without end is caught by the fuzzer's own time-out.
inline double ThreadCpuSeconds()
{
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Kept in a static of the target for the whole run. The engines are left
// to the process's end: the driver finalizes the engine before statics go.
struct TSqlFuzzWorld {
  TFuzzFolder Folder;
  TqvSqlEngine* Sql = nullptr;
  TqvServerEngine* Engine = nullptr;
  TqvAbstractSession* Session = nullptr;
  TqvAbstractDatabase* Database = nullptr;

  explicit TSqlFuzzWorld(const char* aName) : Folder(aName, true)
  {
    Sql = platform::Create<TqvSqlEngine>();
    Engine = platform::Create<TqvServerEngine>();
    Engine->SetMaxRAM(32);
    Engine->SetTempStoreSize(0);
    Engine->SetSqlEngine(Sql);
    Engine->Open();
    if (Engine->SessionOpen(Session, u"Fuzz", u"", u"", 0) != 0 ||
        Session->DatabaseOpen(Database, u"Path", platform::Utf8ToUtf16(Folder.Path.string() + "/"), nullptr, 2, 1,
                              0) != 0)
      std::abort();
    Run(u"CREATE TABLE t1(a INTEGER, b VARCHAR(20), c DOUBLE PRECISION, d DATE)");
    Run(u"CREATE TABLE t2(k INTEGER PRIMARY KEY, v VARCHAR(10) NOT NULL, w INTEGER)");
    Run(u"CREATE INDEX t2v ON t2(v)");
    Run(u"INSERT INTO t1 VALUES (1, 'eins', 1.5, DATE '2020-01-02'), (2, NULL, NULL, NULL)");
    Run(u"INSERT INTO t2 VALUES (1, 'x', 10), (2, 'y', NULL)");
  }
  // Frees the engines now (a target that makes a new world).
  void Close()
  {
    Engine->Free();
    Sql->Free();
    Engine = nullptr;
    Sql = nullptr;
  }

  // Sets up the database; each step must succeed.
  void Run(const std::u16string& aText)
  {
    TqvAbstractStatement* statement = nullptr;
    TqvAbstractCursor* cursor = nullptr;
    platform::TMemoryStream stream;
    if (Database->StatementAlloc(statement, 0) != 0 || statement->Prepare(0, aText, &stream) != 0 ||
        statement->Exec(cursor, 0, &stream) != 0) {
      std::fprintf(stderr, "%s: the fixed database cannot be made: %s (%s)\n", Folder.Path.filename().c_str(),
                   platform::Utf16ToUtf8(aText).c_str(),
                   platform::Utf16ToUtf8(test::StatementErrorText(stream)).c_str());
      std::abort();
    }
    if (cursor)
      cursor->Free();
    statement->Free();
  }
};

}  // namespace quill::fuzz
