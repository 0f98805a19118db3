// Writes the full-text seeds of the dictionary reader's fuzz target: the
// full-text sample dictionary of the full-text tests (every full-text
// descriptor class) at the current stream version, and the same without
// the location in its main-index token key at the last stream version
// before that field.
//   make_fulltext_corpus <folder>
#include <string>

#include "tests/engine/server/fulltext/FulltextSamples.h"
#include "tools/DictCorpusSeeds.h"

using quill::tools::Save;
using quill::tools::WriteSeed;

int main(int argc, char** argv)
{
  const auto begun = quill::tools::BeginSeeds(argc, argv, "make_fulltext_corpus");
  if (!begun)
    return 2;
  const std::filesystem::path& folder = *begun;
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
