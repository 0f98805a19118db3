// Fuzz target of the table file: the input is a whole table file, opened
// and walked through every engine its dictionary names (see
// TableFuzzSupport.h). Encrypted tables open with the seeds' password or the
// built-in passphrase.
#include <cstddef>
#include <cstdint>

#include "tests/engine/storage/TableFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
  using namespace quill;
  static fuzz::TFuzzFolder folder("table");
  const std::filesystem::path path = folder.Path / "fuzz.qv1";
  fuzz::WriteFile(path, aData, aSize);
  platform::TStringList passwords;
  passwords.Add(u"Geheim");
  fuzz::Guarded([&] { fuzz::WalkTableFile(platform::Utf8ToUtf16(path.string()), passwords); });
  return 0;
}
