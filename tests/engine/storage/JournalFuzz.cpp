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
// The table names in the journal's records are kept inside the folder: the
// target puts the folder's path before each stored name (with path
// separators taken out), so that a damaged name can only reach the files of
// the folder. A seed names its table "fuzz.qv1".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/storage/qvseJournalEngine1x.h"
#include "tests/engine/storage/TableFuzzSupport.h"

namespace {

using namespace quill;

// The name field of a record: a length byte and 255 bytes.
constexpr size_t kNameAt = 12;
constexpr size_t kNameField = 256;

// Rewrites the stored table names of every record where recovery reads one.
void KeepNamesInFolder(std::vector<uint8_t>& aJournal, const std::string& aFolder)
{
  size_t at = qvJournalHeaderSize;
  while (at + qvJournalRecordHeaderSize <= aJournal.size()) {
    uint8_t* name = aJournal.data() + at + kNameAt;
    std::string stored(reinterpret_cast<const char*>(name + 1), name[0]);
    std::replace(stored.begin(), stored.end(), '/', '_');
    std::replace(stored.begin(), stored.end(), '\\', '_');
    std::string full = aFolder + "/" + stored;
    full.resize(std::min<size_t>(full.size(), kNameField - 1));
    std::memset(name, 0, kNameField);
    name[0] = uint8_t(full.size());
    std::memcpy(name + 1, full.data(), full.size());
    const uint8_t sizeIndex = aJournal[at + 8];
    if (sizeIndex > qvMaxBlockSizeIndex)
      break;
    at += size_t(qvJournalRecordHeaderSize) + size_t(BlockSize(sizeIndex));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
  static fuzz::TFuzzFolder folder("journal");
  if (aSize < 4)
    return 0;
  const size_t tableSize = std::min(aSize - 4, size_t(aData[0] | aData[1] << 8 | aData[2] << 16));
  const uint8_t recoverer = aData[3];
  fuzz::WriteFile(folder.Path / "fuzz.qv1", aData + 4, tableSize);
  std::vector<uint8_t> journal(aData + 4 + tableSize, aData + aSize);
  KeepNamesInFolder(journal, folder.Path.string());
  fuzz::WriteFile(folder.Path / "1.q$2", journal.data(), journal.size());

  const std::u16string path = platform::Utf8ToUtf16(folder.Path.string());
  fuzz::Guarded([&] {
    switch (recoverer) {
      case 1:
        Tqv1xJournalEngine::RecoverAs<Tqv1xJournalEngine>(path);
        break;
      case 2:
        Tqv1xJournalEngine::RecoverAs<Tqv1xCommitJournalEngine>(path);
        break;
      default:
        TqvBaseJournalEngine::DefaultClass()->Recover(path);
        break;
    }
  });
  platform::TStringList passwords;
  passwords.Add(u"Geheim");
  fuzz::Guarded([&] { fuzz::WalkTableFile(platform::Utf8ToUtf16((folder.Path / "fuzz.qv1").string()), passwords); });
  return 0;
}
