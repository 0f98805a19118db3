// Writes seeds of the sql_parse fuzz target: statements of the SQL
// conformance corpus (../shared/sqllogictest beside the source tree), as
// UTF-16LE files into a folder of the build tree. Run by the build; the
// seeds are never committed.
//
//   extract_sql_seeds <source dir> <output folder> <stamp file>
//
// Takes every distinct statement text up to a number spread evenly over the
// corpus. Without a corpus it writes no seed and says so.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tests/engine/sql/front/SqlCorpusFiles.h"

int main(int argc, char** argv)
{
  if (argc != 4) {
    std::fprintf(stderr, "usage: extract_sql_seeds <source dir> <output folder> <stamp file>\n");
    return 2;
  }
  constexpr size_t kSeeds = 400;
  const std::filesystem::path output = argv[2];
  std::filesystem::remove_all(output);
  std::filesystem::create_directories(output);
  const std::filesystem::path corpus = quill::test::SqlCorpusFolder(argv[1]);
  size_t written = 0;
  if (corpus.empty()) {
    std::printf("extract_sql_seeds: no SQL corpus beside %s, no seeds written\n", argv[1]);
  } else {
    std::set<std::u16string> distinct;
    for (std::u16string& text : quill::test::LoadSqlCorpus(corpus))
      distinct.insert(std::move(text));
    const size_t step = std::max<size_t>(1, distinct.size() / kSeeds);
    size_t index = 0;
    for (const std::u16string& text : distinct) {
      if (index++ % step != 0)
        continue;
      std::ofstream out(output / ("corpus" + std::to_string(written++)), std::ios::binary);
      for (char16_t c : text) {
        out.put(static_cast<char>(c & 0xFF));
        out.put(static_cast<char>(c >> 8));
      }
    }
    std::printf("extract_sql_seeds: %zu seeds from %zu statements\n", written, distinct.size());
  }
  std::ofstream(argv[3]) << written << "\n";
  return 0;
}
