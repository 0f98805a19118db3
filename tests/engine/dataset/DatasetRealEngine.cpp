/*
 * Puts a real server engine under dataset tests, working in a temporary folder. The constructor
 * makes the folder, then configures and opens the engine; a test points its database at Path,
 * fills it through CreateTable and reads it through OpenCursor. Both helpers report failure as an
 * engine error code, and the destructor undoes the setup.
 */
#include "tests/engine/dataset/DatasetRealEngine.h"

#include <stdexcept>

#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "platform/SysUtils.h"
#include "tests/support/TempFolder.h"

namespace quill::test {

TRealDatasetFolder::TRealDatasetFolder(TqvServerEngine* aEngine)
{
  // In memory when it can be written: the tests' many small commits need
  // no disk.
  fDir = MakeTempFolder("quill-dataset-", true);
  if (fDir.empty())
    throw std::runtime_error("no temporary folder for the real engine");
  // From here the folder owns the engine, including one passed in by the caller.
  fEngine.reset(aEngine ? aEngine : platform::Create<TqvServerEngine>());
  fEngine->SetMaxRAM(32);
  fEngine->SetTempStoreSize(0);
  // A caller's engine keeps the options it came with; the two memory settings above apply to
  // either.
  if (!aEngine)
    fEngine->SetOptions(0);
  fEngine->Open();
}

TRealDatasetFolder::~TRealDatasetFolder()
{
  // The engine goes first, so that it is gone before its files are deleted. The error_code
  // overload keeps a failed deletion from throwing out of the destructor.
  fEngine.reset();
  std::error_code ignored;
  std::filesystem::remove_all(fDir, ignored);
}

std::u16string TRealDatasetFolder::Path() const
{
  return platform::Utf8ToUtf16(fDir.string());
}

TqvErrorCode TRealDatasetFolder::CreateTable(TqvDatabase& aDatabase, std::u16string_view aName,
                                             TqvDataDictionary* aDictionary, int32_t aKeyField,
                                             std::u16string_view aPassword)
{
  // Works on a copy, so the index changes below leave the caller's dictionary as it was.
  std::unique_ptr<TqvDataDictionary, platform::TFreeObject> dictionary(qvNewItem<TqvDataDictionary>());
  dictionary->Assign(aDictionary);
  if (aKeyField >= 0) {
    // Any indices copied from the source are dropped first, leaving ByKey as the one added here.
    // Field 0 is a valid key; a negative aKeyField keeps the source's indices.
    dictionary->RemoveIndicesDescriptor();
    dictionary->AddIndicesDescriptor();
    TqvIndexDescriptor* index = dictionary->GetIndicesDescriptor()->AddIndex(u"ByKey", 0, idUnique, u"");
    static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(aKeyField);
  }
  return aDatabase.CreateTable(true, aName, aPassword, dictionary.get(), 0);
}

TqvAbstractCursor* TRealDatasetFolder::OpenCursor(TqvAbstractDatabase* aDatabase, std::u16string_view aName,
                                                  uint32_t aTimeout, TqvErrorCode& aCode,
                                                  std::u16string_view aPassword)
{
  TqvAbstractCursor* cursor = nullptr;
  aCode = aDatabase->CursorOpen(cursor, aName, aPassword, TqvDatabase::kOpenReadWrite, TqvDatabase::kShareShared,
                                aTimeout, false);
  // A cursor handed back along with an error is freed here, so the caller gets nullptr whenever
  // aCode is not 0.
  if (aCode != 0 && cursor) {
    cursor->Free();
    cursor = nullptr;
  }
  return cursor;
}

}  // namespace quill::test
