// Fuzz target of SQL text prepared and executed: the input bytes are
// UTF-16LE text (an odd last byte is dropped), which a server statement of
// our SQL engine prepares and, when that succeeded, executes against the
// small database of SqlFuzzWorld.h, inside a transaction that is rolled back
// afterwards. Every input must end in success or an engine error
// (SqlEngineAnswer.h) within a time bound; an exception that is not the
// engine's, a crash, a sanitizer report or a run slower than the bound
// fails. What a statement changes outside the transaction (DDL) stays, so
// the database is made again every kRenewEvery inputs. The seeds are those
// of sql_parse.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/foundation/qvllBde.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "tests/engine/sql/engine/SqlEngineAnswer.h"
#include "tests/engine/sql/engine/SqlFuzzWorld.h"

namespace {

using namespace quill;

// A prepare and execution taking more CPU time than this counts as a hang;
// statements time out well before (loops and lock waits check their
// time-out).
constexpr double kBoundSeconds = 10.0;
constexpr uint32_t kStatementTimeoutMs = 2000;
constexpr int kRenewEvery = 256;

void Fail(const char* aStep, TqvErrorCode aCode, const std::u16string& aMessage, double aSeconds,
          const std::u16string& aText)
{
  std::fprintf(stderr, "sql_exec: %s answered %d (%s) after %.3f s for: %s\n", aStep, aCode,
               platform::Utf16ToUtf8(aMessage).c_str(), aSeconds, platform::Utf16ToUtf8(aText).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
  static fuzz::TSqlFuzzWorld* world = nullptr;
  static int inputs = 0;
  if (world && ++inputs % kRenewEvery == 0) {
    world->Close();
    delete world;
    world = nullptr;
  }
  if (!world)
    world = new fuzz::TSqlFuzzWorld("sql-exec");
  std::u16string text;
  text.reserve(aSize / 2);
  for (size_t i = 0; i + 1 < aSize; i += 2)
    text.push_back(static_cast<char16_t>(aData[i] | aData[i + 1] << 8));
  TqvAbstractDatabase* database = world->Database;
  TqvAbstractStatement* statement = nullptr;
  if (database->StatementAlloc(statement, kStatementTimeoutMs) != 0)
    std::abort();
  database->StartTransaction(false, false);
  const double start = fuzz::ThreadCpuSeconds();
  const auto seconds = [&] { return fuzz::ThreadCpuSeconds() - start; };
  platform::TMemoryStream errors;
  TqvErrorCode code = statement->Prepare(0, text, &errors);
  if (code != 0 && !test::IsEngineAnswer(code, test::StatementErrorText(errors)))
    Fail("prepare", code, test::StatementErrorText(errors), seconds(), text);
  if (code == 0) {
    TqvAbstractCursor* cursor = nullptr;
    platform::TMemoryStream result;
    code = statement->Exec(cursor, 0, &result);
    if (code != 0 && !test::IsEngineAnswer(code, test::StatementErrorText(result)))
      Fail("execution", code, test::StatementErrorText(result), seconds(), text);
    if (cursor)
      cursor->Free();
  }
  statement->Free();
  if (seconds() > kBoundSeconds)
    Fail("the statement", code, u"", seconds(), text);
  // A statement may have ended the transaction (COMMIT, ROLLBACK) or begun
  // another: every level still open is rolled back.
  while (database->Rollback() == 0) {
  }
  return 0;
}
