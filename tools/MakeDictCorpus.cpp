// Writes the seed corpus of the dictionary reader's fuzz target: every
// sample dictionary of the schema tests as a dictionary stream at the
// current version, those the older layout holds also at a stream version
// below 20000 and, read back, once more at the current version (older
// layout, current descriptor bodies), and two hand-written older-layout
// streams of layout versions 1 and 2.
//   make_dict_corpus <folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/qvEngine.h"
#include "platform/CodePages.h"
#include "platform/Locales.h"
#include "tests/engine/foundation/schema/DictSamples.h"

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
    std::fprintf(stderr, "usage: make_dict_corpus <folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  // The settings the tests pin, so that the seeds do not depend on the host.
  quill::platform::SetSystemCodePage(1252);
  quill::platform::SetSystemDefaultLCID(1033);
  quill::InitializeEngine();
  for (const quill::test::TDictSample& sample : quill::test::DictSamples()) {
    quill::test::TDictPtr dict = sample.Build();
    dict->ValidateAndUpgrade(false);
    const std::string name = sample.Name;
    WriteSeed(folder, name + ".current", Save(*dict, quill::qvDictStreamVersion));
    if (!sample.FitsOlderLayout)
      continue;
    const std::string older = Save(*dict, quill::qvDictDescriptorThreshold - 1);
    WriteSeed(folder, name + ".older", older);
    quill::test::TDictPtr copy = quill::test::NewSampleDictionary();
    quill::TqvStaticMemoryStream stream(const_cast<char*>(older.data()), static_cast<int32_t>(older.size()));
    copy->LoadFromStream(&stream, u"");
    WriteSeed(folder, name + ".older-current-bodies", Save(*copy, quill::qvDictStreamVersion));
  }
  WriteSeed(folder, "Handwritten.v1", quill::test::OlderLayoutStream(1, 0));
  WriteSeed(folder, "Handwritten.v2", quill::test::OlderLayoutStream(2, 2, std::string("\x00\x01\x02", 3)));
  quill::FinalizeEngine();
  return 0;
}
