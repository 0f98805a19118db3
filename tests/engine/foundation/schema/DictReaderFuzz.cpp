// Fuzz target of the dictionary reader: arbitrary bytes go to
// TqvDataDictionary::LoadFromStream of a dictionary that holds one field.
// A load either succeeds - then the dictionary writes at the current stream
// version, reads back equal and upgrades - or raises an engine error or the
// filer's read error and leaves the dictionary as it was. Anything else (a
// crash, a sanitizer report, another exception such as an assertion
// failure, a broken round trip) is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "platform/Streams.h"

namespace {

using quill::TqvDataDictionary;
using TDictPtr = std::unique_ptr<TqvDataDictionary>;

[[noreturn]] void Finding(const char* aWhat)
{
  std::fprintf(stderr, "dict_reader: %s\n", aWhat);
  std::abort();
}

TDictPtr Before()
{
  TDictPtr dict(quill::qvNewItem<TqvDataDictionary>());
  dict->GetFieldsDescriptor()->AddField(u"Before", u"", quill::qvtInt32, 0, 0, true);
  dict->SetBaseName(u"Before");
  return dict;
}

std::string Save(TqvDataDictionary& aDict, int32_t aVersion)
{
  quill::TqvMemoryStream stream;
  aDict.SaveToStream(&stream, aVersion);
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

void Load(TqvDataDictionary& aDict, std::string& aBytes)
{
  quill::TqvStaticMemoryStream stream(aBytes.data(), static_cast<int32_t>(aBytes.size()));
  aDict.LoadFromStream(&stream, u"Fuzz");
}

// The loaded dictionary writes, reads back equal, and upgrades.
void CheckLoaded(TqvDataDictionary& aDict)
{
  std::string bytes;
  TDictPtr again(quill::qvNewItem<TqvDataDictionary>());
  try {
    bytes = Save(aDict, quill::qvDictStreamVersion);
    Load(*again, bytes);
  } catch (const quill::EqvBaseException& e) {
    std::fprintf(stderr, "%s\n", e.what());
    Finding("a loaded dictionary does not write and read back");
  }
  if (!again->IsEqual(&aDict) || again->GetVersion() != aDict.GetVersion() ||
      again->GetHeaderSignature() != aDict.GetHeaderSignature())
    Finding("a loaded dictionary reads back different");
  // Only the current layout stores the ID counter.
  if (aDict.GetVersion() == 3 && again->GetCurrentID() != aDict.GetCurrentID())
    Finding("a loaded dictionary reads back with another ID counter");
  if (Save(*again, quill::qvDictStreamVersion) != bytes)
    Finding("a loaded dictionary writes different bytes the second time");
  try {
    again->ValidateAndUpgrade(true);
  } catch (const quill::EqvBaseException& e) {
    std::fprintf(stderr, "%s\n", e.what());
    Finding("a loaded dictionary does not upgrade");
  }
  try {
    // The older layout may refuse what it cannot hold.
    Save(*again, quill::qvDictDescriptorThreshold - 1);
  } catch (const quill::EqvBaseException&) {
  }
  // What an open table asks of its dictionary: the caches (record length,
  // locales) and the bookmark size of every index, which may refuse a key
  // that is too long but must not fail otherwise.
  aDict.MakeReadOnly();
  (void)aDict.GetFieldsDescriptor()->GetRecordLength();
  if (quill::TqvMainIndicesDescriptor* indices = aDict.GetIndicesDescriptor()) {
    for (int32_t i = 0; i < indices->GetIndexCount(); ++i) {
      try {
        (void)aDict.GetBookmarkSize(i);
      } catch (const quill::EqvBaseException& e) {
        if (e.GetErrorCode() != quill::qvErrKeyTooBig)
          Finding("a bookmark size fails");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
  if (aSize > 1 << 20)
    return 0;
  static const std::string kBefore = [] {
    TDictPtr before = Before();
    return Save(*before, quill::qvDictStreamVersion);
  }();
  TDictPtr dict = Before();
  std::string bytes(reinterpret_cast<const char*>(aData), aSize);
  try {
    Load(*dict, bytes);
  } catch (const quill::EqvBaseException&) {
  } catch (const quill::platform::EReadError&) {
  }
  if (dict->GetBaseName() == u"Fuzz") {
    CheckLoaded(*dict);
    return 0;
  }
  TDictPtr reference = Before();
  if (!dict->IsEqual(reference.get()) || dict->GetBaseName() != u"Before" ||
      dict->GetCurrentID() != reference->GetCurrentID() || Save(*dict, quill::qvDictStreamVersion) != kBefore)
    Finding("a failed load changed the dictionary");
  return 0;
}
