// Fuzz target of the whole way from SQL text to a prepared statement: the
// input bytes are UTF-16LE text (an odd last byte is dropped), which a
// server statement of our SQL engine prepares against a small fixed
// database (tokenizer, parser, tree builders, binding). Every input must end
// in success or an engine error within a time bound; an exception that is
// not the engine's (code 15521 other than the engine's refused cast, or
// 9473 for a failed allocation: see SqlEngineAnswer.h), a crash, a
// sanitizer report or a prepare slower than the bound fails the run. The
// seeds are statements of every kind (front/fuzz/parse) and statements of
// the SQL corpus that the build extracts into the build folder.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/foundation/qvllBde.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/sql/engine/qvsqlEngine.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "tests/engine/sql/engine/SqlEngineAnswer.h"
#include "tests/engine/storage/TableFuzzSupport.h"

namespace {

using namespace quill;

// A prepare slower than this counts as a hang.
constexpr double kPrepareBoundSeconds = 5.0;

// A server engine with its SQL engine and one database holding two tables.
// Kept for the whole run, as preparing changes nothing on disk.
struct TParseWorld {
  fuzz::TFuzzFolder Folder{"sql-parse"};
  TqvSqlEngine* Sql = nullptr;
  TqvServerEngine* Engine = nullptr;
  TqvAbstractSession* Session = nullptr;
  TqvAbstractDatabase* Database = nullptr;

  TParseWorld()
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

  // Sets up the fixed database; each step must succeed.
  void Run(const std::u16string& aText)
  {
    TqvAbstractStatement* statement = nullptr;
    TqvAbstractCursor* cursor = nullptr;
    platform::TMemoryStream stream;
    if (Database->StatementAlloc(statement, 0) != 0 || statement->Prepare(0, aText, &stream) != 0 ||
        statement->Exec(cursor, 0, &stream) != 0) {
      std::fprintf(stderr, "sql_parse: the fixed database cannot be made: %s\n", platform::Utf16ToUtf8(aText).c_str());
      std::abort();
    }
    if (cursor)
      cursor->Free();
    statement->Free();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
  static TParseWorld world;
  std::u16string text;
  text.reserve(aSize / 2);
  for (size_t i = 0; i + 1 < aSize; i += 2)
    text.push_back(static_cast<char16_t>(aData[i] | aData[i + 1] << 8));
  TqvAbstractStatement* statement = nullptr;
  if (world.Database->StatementAlloc(statement, 0) != 0)
    std::abort();
  platform::TMemoryStream errors;
  const auto start = std::chrono::steady_clock::now();
  const TqvErrorCode code = statement->Prepare(0, text, &errors);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  statement->Free();
  const std::u16string message = code != 0 ? test::StatementErrorText(errors) : std::u16string();
  if (!test::IsEngineAnswer(code, message) || seconds > kPrepareBoundSeconds) {
    std::fprintf(stderr, "sql_parse: code %d (%s) after %.3f s for: %s\n", code,
                 platform::Utf16ToUtf8(message).c_str(), seconds, platform::Utf16ToUtf8(text).c_str());
    std::abort();
  }
  return 0;
}
