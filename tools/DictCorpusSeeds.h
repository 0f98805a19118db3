// What the dictionary corpus tools (make_dict_corpus, make_fulltext_corpus)
// share: the start with the settings the tests pin, a dictionary stream of
// a version, and a seed file.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "engine/foundation/qvllStreams.h"
#include "engine/qvEngine.h"
#include "platform/CodePages.h"
#include "platform/Locales.h"

namespace quill::tools {

// The folder of the one argument (made when missing), with the code page
// and locale the tests pin (so that the seeds do not depend on the host)
// and the engine started; nothing, after the usage line on stderr, for
// other arguments.
inline std::optional<std::filesystem::path> BeginSeeds(int argc, char** argv, const char* aProgram)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", aProgram);
    return std::nullopt;
  }
  std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  quill::platform::SetSystemCodePage(1252);
  quill::platform::SetSystemDefaultLCID(1033);
  quill::InitializeEngine();
  return folder;
}

inline std::string Save(quill::TqvDataDictionary& aDict, int32_t aVersion)
{
  quill::TqvMemoryStream stream;
  aDict.SaveToStream(&stream, aVersion);
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

inline void WriteSeed(const std::filesystem::path& aFolder, const std::string& aName, const std::string& aBytes)
{
  std::ofstream out(aFolder / aName, std::ios::binary | std::ios::trunc);
  out.write(aBytes.data(), static_cast<std::streamsize>(aBytes.size()));
  std::printf("%s: %zu bytes\n", aName.c_str(), aBytes.size());
}

}  // namespace quill::tools
