// The SQL conformance corpus (../shared/sqllogictest beside the source
// tree, read in place) as a list of statement texts: the parser's tests and
// its benchmark read it.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/SysUtils.h"

namespace quill::test {

// The corpus folder beside the source tree aSourceDir (or beside the
// folder of worktrees it stands in); empty when it is not there.
inline std::filesystem::path SqlCorpusFolder(const std::filesystem::path& aSourceDir)
{
  const std::filesystem::path& source = aSourceDir;
  for (const auto& candidate :
       {source / ".." / "shared" / "sqllogictest", source / ".." / ".." / "shared" / "sqllogictest"})
    if (std::filesystem::is_directory(candidate))
      return candidate;
  return {};
}

// The statement and query texts of one *.test file, in order. A record's
// SQL runs from the line after "statement ..." or "query ..." to a blank
// line or "----".
inline void LoadSqlCorpusFile(const std::filesystem::path& aFile, std::vector<std::u16string>& aTexts)
{
  std::ifstream in(aFile);
  std::string line;
  bool inSql = false;
  std::string sql;
  auto flush = [&] {
    if (inSql && !sql.empty())
      aTexts.push_back(platform::Utf8ToUtf16(sql));
    inSql = false;
    sql.clear();
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (inSql) {
      if (line.empty() || line == "----") {
        flush();
      } else {
        if (!sql.empty())
          sql += '\n';
        sql += line;
      }
      continue;
    }
    if (line.starts_with("statement ") || line.starts_with("query "))
      inSql = true;
  }
  flush();
}

// Every statement and query text of every *.test file, in a fixed order.
inline std::vector<std::u16string> LoadSqlCorpus(const std::filesystem::path& aFolder)
{
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(aFolder))
    if (entry.is_regular_file() && entry.path().extension() == ".test")
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<std::u16string> texts;
  for (const auto& file : files)
    LoadSqlCorpusFile(file, texts);
  return texts;
}

}  // namespace quill::test
