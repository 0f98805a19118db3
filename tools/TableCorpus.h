// The writers of the table and journal seeds that make_table_corpus puts
// into the fuzz corpus (tools/MakeTableCorpus.cpp). The storage tests call
// them too: the seeds kept in the source tree were written by earlier
// builds, and a test opens each beside the same seed written by this build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quill {
class TqvBufferManager;
}

namespace quill::tools {

// A table seed: a table of a field "Nr" (Int32) and a field "Daten" of
// Bytes bytes, with Records records (record i has Nr i).
struct TTableSeed {
  std::string Name;
  int32_t Bytes = 20;
  int32_t Records = 0;
  std::vector<int32_t> Deleted;
  std::u16string Encryption;
  // The table's password ("Geheim" in the seeds; empty: the built-in
  // passphrase).
  std::u16string Password;
  bool NamedStream = false;
  int32_t FreedBlocks = 0;
  int32_t NestedTables = 0;
  // Records of the variable engine ("Smart"): the odd ones start with a
  // null "Daten" and are small; those in Grown get their data later and
  // move.
  bool Variable = false;
  std::vector<int32_t> Grown;
  // An auto-increment field "Zaehler", and indices: a unique one over it
  // and one over "Daten" allowing duplicates, whose long keys make a tree
  // of several levels from a few dozen records.
  bool Indexed = false;
  // A BLOB field "Inhalt" (the segmented engine): record i holds a BLOB of
  // Blobs[i] bytes.
  std::vector<uint32_t> Blobs;
  // The BLOB engine by name ("qv1xSimple"); empty: the default engine.
  std::u16string BlobEngine;
};

// A record a table seed keeps, as its writer made it.
struct TSeedRecord {
  int32_t Nr = 0;
  std::vector<uint8_t> Image;
  // The BLOB the record names, and its bytes.
  bool HasBlob = false;
  std::vector<uint8_t> Blob;
};

// The password of the password seed.
inline constexpr char16_t kTableSeedPassword[] = u"Geheim";

// The table seeds of the corpus, written by MakeTableSeed as <Name>.qv1.
std::vector<TTableSeed> TableSeeds();

// Writes aFolder/<aSeed.Name>.qv1 and answers its path; aKept receives the
// records the table keeps, in the order they were added.
std::filesystem::path MakeTableSeed(TqvBufferManager& aManager, const std::filesystem::path& aFolder,
                                    const TTableSeed& aSeed, std::vector<TSeedRecord>* aKept = nullptr);

// Writes aFolder/older.qv1, a table of the older "QV!1" format made by hand
// (header, the "DICT" chain in block 1, an empty record section), and
// answers its path.
std::filesystem::path MakeOlderTableSeed(const std::filesystem::path& aFolder);

// The table of the journal seeds before their commit, written as fuzz.qv1.
TTableSeed JournalTableSeed();

// Writes the seeds of the journal fuzz target into aFolder (layout in
// tests/engine/storage/JournalFuzz.cpp): a table and the journal of a
// commit to it that a crash interrupted, as redo.bin, undo.bin, both.bin
// and incomplete.bin; answers their paths.
std::vector<std::filesystem::path> MakeJournalSeeds(TqvBufferManager& aManager, const std::filesystem::path& aFolder);

}  // namespace quill::tools
