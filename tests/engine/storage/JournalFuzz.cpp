// Fuzz target of the journal: a table file and a journal left by a commit
// that did not finish are put into a folder, the folder is recovered, and
// the table is then opened and walked through every engine (see
// TableFuzzSupport.h). Damage to either file must end in an engine error.
//
// Input (written by make_table_corpus), integers little-endian:
//   0  3  length n of the table file
//   3  1  the class that recovers: 0 the default (rollback) class, 1 the
//         class of mode 0, 2 the commit class, others as 0
//   4  n  the table file, written as "fuzz.qv1"
//   4+n   the journal file, written as "1.q$2"
// The table names in the journal's records are kept inside the folder (see
// JournalFuzzSupport.h). A seed names its table "fuzz.qv1".
#include <cstddef>
#include <cstdint>

#include "tests/engine/storage/JournalFuzzSupport.h"
#include "tests/engine/storage/TableFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
  using namespace quill;
  static fuzz::TFuzzFolder folder("journal");
  if (aSize < 4)
    return 0;
  fuzz::WriteJournalInput(folder.Path, aData, aSize);
  fuzz::Guarded([&] { fuzz::RecoverJournalInput(folder.Path, aData[3]); });
  platform::TStringList passwords;
  passwords.Add(u"Geheim");
  fuzz::Guarded([&] { fuzz::WalkTableFile(platform::Utf8ToUtf16((folder.Path / "fuzz.qv1").string()), passwords); });
  return 0;
}
