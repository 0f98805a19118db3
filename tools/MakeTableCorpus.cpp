// Writes the seed corpus of the table-file fuzz target: small valid table
// files made by the engine (an empty table; records with deleted slots and a
// named stream; freed blocks in a free-block map; sub-headers of nested
// tables; an encrypted table, one with the built-in passphrase and one with
// a password; variable records with moved records in a heap; B*-tree
// indices deep enough for internal nodes, with an auto-increment field;
// BLOBs of several sizes in the segmented and in the simple BLOB engine) and
// one table of the older "QV!1" format written by hand.
// With a second folder it also writes the seeds of the journal fuzz target:
// a table with the journal of a commit to it, for redo, undo, both images
// and a journal that was never completed. The writers are in
// tools/TableCorpus.cpp, which the storage tests share.
//   make_table_corpus <table folder> [<journal folder>]
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "engine/qvEngine.h"
#include "engine/storage/qvsrBufferManager.h"
#include "engine/storage/qvsrTransaction.h"
#include "tools/TableCorpus.h"

int main(int argc, char** argv)
{
  using namespace quill;
  namespace fs = std::filesystem;
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: make_table_corpus <table folder> [<journal folder>]\n");
    return 2;
  }
  const auto written = [](const fs::path& aPath) {
    std::printf("%s: %ju bytes\n", aPath.filename().c_str(), uintmax_t(fs::file_size(aPath)));
  };
  const fs::path folder = argv[1];
  fs::create_directories(folder);
  quill::InitializeEngine();
  {
    std::unique_ptr<TqvBufferManager, TqvFreeObject> manager(platform::Create<TqvBufferManager>(u""));
    for (const tools::TTableSeed& seed : tools::TableSeeds())
      written(tools::MakeTableSeed(*manager, folder, seed));
    if (argc == 3) {
      fs::create_directories(argv[2]);
      for (const fs::path& path : tools::MakeJournalSeeds(*manager, argv[2]))
        written(path);
    }
  }
  written(tools::MakeOlderTableSeed(folder));
  quill::FinalizeEngine();
  return 0;
}
