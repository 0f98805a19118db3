// Writes the full-text seeds of the dictionary reader's fuzz target: the
// full-text sample dictionary of the full-text tests (every full-text
// descriptor class) at the current stream version, and the same without
// the location in its main-index token key at the last stream version
// before that field.
//   make_fulltext_corpus <folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/foundation/qvllStreams.h"
#include "engine/qvEngine.h"
#include "platform/CodePages.h"
#include "platform/Locales.h"
#include "tests/engine/server/fulltext/FulltextSamples.h"

namespace {

std::string Save(quill::TqvDataDictionary& aDict, int32_t aVersion)
{
  quill::TqvMemoryStream stream;
  aDict.SaveToStream(&stream, aVersion);
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

void WriteSeed(const std::filesystem::path& aFolder, const std::string& aName, const std::string& aBytes)
{
  std::ofstream out(aFolder / aName, std::ios::binary | std::ios::trunc);
  out.write(aBytes.data(), static_cast<std::streamsize>(aBytes.size()));
  std::printf("%s: %zu bytes\n", aName.c_str(), aBytes.size());
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fulltext_corpus <folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  quill::platform::SetSystemCodePage(1252);
  quill::platform::SetSystemDefaultLCID(1033);
  quill::InitializeEngine();
  {
    quill::test::TFulltextDictPtr dict = quill::test::FulltextSample();
    WriteSeed(folder, "Fulltext.current", Save(*dict, quill::qvDictStreamVersion));
    auto* key = static_cast<quill::TqvMainIndexTokenKeyDescriptor*>(
        dict->GetIndicesDescriptor()->GetIndexByName(u"Tokens")->GetKeyDescriptor());
    key->SetIncludeLocation(false);
    WriteSeed(folder, "Fulltext.v20600", Save(*dict, quill::qvDictTokenKeyLocationThreshold - 100));
  }
  quill::FinalizeEngine();
  return 0;
}
