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
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/foundation/qvllBde.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "tests/engine/sql/engine/SqlEngineAnswer.h"
#include "tests/engine/sql/engine/SqlFuzzWorld.h"

namespace {

using namespace quill;

// A prepare that takes more CPU time than this counts as a hang.
constexpr double kPrepareBoundSeconds = 5.0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
  static fuzz::TSqlFuzzWorld world("sql-parse");
  std::u16string text;
  text.reserve(aSize / 2);
  for (size_t i = 0; i + 1 < aSize; i += 2)
    text.push_back(static_cast<char16_t>(aData[i] | aData[i + 1] << 8));
  TqvAbstractStatement* statement = nullptr;
  if (world.Database->StatementAlloc(statement, 0) != 0)
    std::abort();
  platform::TMemoryStream errors;
  const double start = fuzz::ThreadCpuSeconds();
  const TqvErrorCode code = statement->Prepare(0, text, &errors);
  const double seconds = fuzz::ThreadCpuSeconds() - start;
  statement->Free();
  const std::u16string message = code != 0 ? test::StatementErrorText(errors) : std::u16string();
  if (!test::IsEngineAnswer(code, message) || seconds > kPrepareBoundSeconds) {
    std::fprintf(stderr, "sql_parse: code %d (%s) after %.3f s for: %s\n", code,
                 platform::Utf16ToUtf8(message).c_str(), seconds, platform::Utf16ToUtf8(text).c_str());
    std::abort();
  }
  return 0;
}
