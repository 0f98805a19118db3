// Writes the seed corpus of the dictionary reader's fuzz target: every
// sample dictionary of the schema tests as a dictionary stream at the
// current version, those the older layout holds also at a stream version
// below 20000 and, read back, once more at the current version (older
// layout, current descriptor bodies), and two hand-written older-layout
// streams of layout versions 1 and 2.
//   make_dict_corpus <folder>
#include <string>

#include "tests/engine/foundation/schema/DictSamples.h"
#include "tools/DictCorpusSeeds.h"

using quill::tools::Save;
using quill::tools::WriteSeed;

int main(int argc, char** argv)
{
  const auto begun = quill::tools::BeginSeeds(argc, argv, "make_dict_corpus");
  if (!begun)
    return 2;
  const std::filesystem::path& folder = *begun;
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
