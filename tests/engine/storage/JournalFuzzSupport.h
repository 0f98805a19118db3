// The input of the journal fuzz target (written by make_table_corpus; see
// JournalFuzz.cpp) laid out as the files of a folder and recovered. The
// storage tests recover the journal seeds the same way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/storage/qvseJournalEngine1x.h"
#include "engine/storage/qvsrBaseFile.h"
#include "platform/SysUtils.h"

namespace quill::fuzz {

// Rewrites the stored table names of every record where recovery reads one
// (a length byte and 255 bytes at offset 12 of the record): the folder's
// path goes before each name, with path separators taken out of the name,
// so that a damaged name can only reach the files of the folder.
inline void KeepNamesInFolder(std::vector<uint8_t>& aJournal, const std::string& aFolder)
{
  constexpr size_t kNameAt = 12;
  constexpr size_t kNameField = 256;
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

// Writes the input's table as aFolder/fuzz.qv1 and its journal as
// aFolder/1.q$2; the input has at least 4 bytes.
inline void WriteJournalInput(const std::filesystem::path& aFolder, const uint8_t* aData, size_t aSize)
{
  const auto write = [](const std::filesystem::path& aPath, const uint8_t* aBytes, size_t aCount) {
    std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(aBytes), static_cast<std::streamsize>(aCount));
  };
  const size_t tableSize = std::min(aSize - 4, size_t(aData[0] | aData[1] << 8 | aData[2] << 16));
  write(aFolder / "fuzz.qv1", aData + 4, tableSize);
  std::vector<uint8_t> journal(aData + 4 + tableSize, aData + aSize);
  KeepNamesInFolder(journal, aFolder.string());
  write(aFolder / "1.q$2", journal.data(), journal.size());
}

// Recovers aFolder with the class the input's fourth byte names: 1 the
// class of mode 0, 2 the commit class, others the default (rollback)
// class.
inline void RecoverJournalInput(const std::filesystem::path& aFolder, uint8_t aRecoverer)
{
  const std::u16string path = platform::Utf8ToUtf16(aFolder.string());
  switch (aRecoverer) {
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
}

}  // namespace quill::fuzz
