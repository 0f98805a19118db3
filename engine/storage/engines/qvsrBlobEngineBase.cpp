/*
 * Looks up and creates the BLOB engine that a table's descriptor names, and supplies what engines
 * share: reading external files and passing bytes to streams. Checking and creating both go
 * through BlobEngineClassOf, which yields a class record with a Create function or throws. The
 * file BLOB methods open the external file anew for each call and turn the file layer's known
 * failures into returned codes, while other exceptions reach the caller.
 */
#include "engine/storage/engines/qvsrBlobEngineBase.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/storage/qvsrBaseFile.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "platform/Streams.h"
#include "platform/StringList.h"

namespace quill {

QV_IMPLEMENT_SUB_ENGINE_CLASS(TqvBaseBlobEngine, TqvBaseSubEngine, TqvBlobEngineClass, nullptr,
                              &TqvBaseBlobEngine::AdjustDictionary)

namespace {

platform::TStringList* gBlobEngines = nullptr;

// File BLOBs are read in pieces of this size.
constexpr uint32_t kFileChunk = 1 << 20;

const TqvBlobEngineClass& BlobEngineClassOf(TqvBaseBlobDescriptor* aDescriptor)
{
  auto* cls = static_cast<const TqvBlobEngineClass*>(
      TqvBaseSubEngine::FindEngineClass(TqvBaseBlobEngine::ClassInfo, aDescriptor->GetEngineName()));
  if (!cls || !cls->Create)
    throw EqvBaseBlobEngineException(qvErrUnknownSubEngine, u"Unknown %s engine: \"%s\"",
                                     {u"BLOB", aDescriptor->GetEngineName()});
  return *cls;
}

TqvBlockAccess* BlobAccessOf(TqvBaseBlobDescriptor* aDescriptor, const TqvBlockAccessList& aBlockAccesses)
{
  // The file number of the descriptor picks the access; a number outside the list or an empty
  // entry fails the assertion instead of giving the engine a null access.
  const int32_t number = aDescriptor->GetFileNumber();
  platform::Assert(number >= 0 && size_t(number) < aBlockAccesses.size() && aBlockAccesses[size_t(number)]);
  return aBlockAccesses[size_t(number)];
}

// Files are released through Free() rather than delete. Holding them in TFilePtr frees them also
// when opening or reading throws.
struct TFileFree {
  void operator()(TqvBaseFile* aFile) const { aFile->Free(); }
};
using TFilePtr = std::unique_ptr<TqvBaseFile, TFileFree>;

// The file layer's failures as the codes of file BLOBs; any other
// exception passes on.
TqvErrorCode FileBlobCode(const EqvBaseException& aError)
{
  // Call this only from inside a catch handler: the default case rethrows the exception being
  // handled, and a bare throw with none active ends the program.
  switch (aError.GetErrorCode()) {
    case qvErrReadErr:
      return qvErrFileBlobRead;
    case qvErrFileBusy:
      return qvErrFileBlobOpen;
    case qvErrFileNotClosed:
      return qvErrFileBlobClose;
    default:
      throw;
  }
}

}  // namespace

// BlobAccessOf runs twice because the base class is initialized before fBlockAccess, which
// therefore cannot be read for the file version yet.
TqvBaseBlobEngine::TqvBaseBlobEngine(TqvBaseBlobDescriptor* aDescriptor, TqvBaseTransaction*,
                                     const TqvBlockAccessList& aBlockAccesses)
    : TqvBaseSubEngine(int32_t(aDescriptor->GetID()),
                       BlobAccessOf(aDescriptor, aBlockAccesses)->GetFile()->GetFileVersion()),
      fBlockAccess(BlobAccessOf(aDescriptor, aBlockAccesses))
{
}

platform::TStringList** TqvBaseBlobEngine::GetEngineList()
{
  return &gBlobEngines;
}

void TqvBaseBlobEngine::CheckDictionary(TqvBaseTableDescriptor* aTable)
{
  TqvBaseSubEngine::CheckDictionary(aTable);
  CheckDescriptor(aTable->GetBlobDescriptor());
}

void TqvBaseBlobEngine::AdjustDictionary(TqvBaseBlobDescriptor*) {}

void TqvBaseBlobEngine::CheckDescriptor(TqvBaseBlobDescriptor* aDescriptor)
{
  if (aDescriptor)
    BlobEngineClassOf(aDescriptor).AdjustDictionary(aDescriptor);
}

TqvBlobEnginePtr TqvBaseBlobEngine::CreateForDictionary(TqvBaseTableDescriptor* aTable,
                                                        const TqvBlockAccessList& aBlockAccesses,
                                                        TqvBaseTransaction* aTransaction)
{
  return CreateForDescriptor(aTable->GetBlobDescriptor(), aBlockAccesses, aTransaction);
}

TqvBlobEnginePtr TqvBaseBlobEngine::CreateForDescriptor(TqvBaseBlobDescriptor* aDescriptor,
                                                        const TqvBlockAccessList& aBlockAccesses,
                                                        TqvBaseTransaction* aTransaction)
{
  if (!aDescriptor)
    return nullptr;
  return TqvBlobEnginePtr(BlobEngineClassOf(aDescriptor).Create(aDescriptor, aTransaction, aBlockAccesses));
}

void TqvBaseBlobEngine::FlushHeap(TqvBaseTransaction*) {}

void TqvBaseBlobEngine::WriteToStream(platform::TStream* aStream, const uint8_t* aData, uint64_t aCount)
{
  while (aCount > 0) {
    // Stream counts are signed 32-bit, so longer data is split: 5,000,000,000 bytes go out as
    // 2,147,483,647 twice and then 705,032,706.
    const int32_t piece = int32_t(std::min<uint64_t>(aCount, INT32_MAX));
    aStream->WriteBuffer(aData, piece);
    aData += piece;
    aCount -= uint64_t(piece);
  }
}

void TqvBaseBlobEngine::ExpectStreamBytes(platform::TStream* aStream, uint64_t aCount)
{
  // A damaged length cannot make it take more than the cap; larger reads
  // grow the stream as they go.
  constexpr uint64_t kMaxExpected = uint64_t(16) << 20;
  // Other kinds of stream are left alone. At position 100 with 50 MiB expected, the reservation is
  // 100 + 16,777,216 bytes.
  if (auto* memory = dynamic_cast<platform::TMemoryStream*>(aStream))
    memory->Reserve(memory->Position() + int64_t(std::min(aCount, kMaxExpected)));
}

TqvErrorCode TqvBaseBlobEngine::ReadFileBlob(std::u16string_view aFileName, uint32_t aOffset,
                                             platform::TStream* aStream, uint32_t aCount)
{
  try {
    // The name is expanded by the table's own file, so a relative name does not depend on the
    // process's current folder. No buffer manager is passed.
    TFilePtr file(TqvBaseFile::CreateFileInfo(false, fBlockAccess->GetFile()->ExpandRelativeName(aFileName), nullptr));
    file->Open(TqvFileMode::fmRead, TqvFileShare::fsReadWrite, false, false);
    std::vector<uint8_t> buffer(std::min(aCount, kFileChunk));
    // The position is 64-bit, so an offset near 4 GB plus the bytes read cannot wrap around.
    int64_t position = aOffset;
    uint32_t remaining = aCount;
    while (remaining > 0) {
      // A count of 2,500,000 is read as 1,048,576 twice and then 402,848; the buffer, sized by the
      // first piece, holds each of them.
      const int32_t wanted = int32_t(std::min<uint32_t>(remaining, kFileChunk));
      const int32_t done = file->ReadAt(wanted, buffer.data(), position);
      // Reaching the end of the file is no error: the call still answers 0 and the stream holds
      // just the bytes there were. An offset past the end thus writes nothing.
      if (done <= 0)
        break;
      WriteToStream(aStream, buffer.data(), uint32_t(done));
      position += done;
      remaining -= uint32_t(done);
      if (done < wanted)
        break;
    }
    // Closing inside the try lets a failed close be answered as qvErrFileBlobClose. Bytes already
    // written to the stream stay there when this or a later read fails.
    file->Close();
  } catch (const EqvBaseException& e) {
    return FileBlobCode(e);
  }
  return 0;
}

TqvErrorCode TqvBaseBlobEngine::GetFileBlobLength(std::u16string_view aFileName, uint32_t& aLength)
{
  // Cleared first, so the caller sees 0 whenever an error is returned or raised.
  aLength = 0;
  int64_t size = 0;
  try {
    TFilePtr file(TqvBaseFile::CreateFileInfo(false, fBlockAccess->GetFile()->ExpandRelativeName(aFileName), nullptr));
    file->Open(TqvFileMode::fmRead, TqvFileShare::fsReadWrite, false, false);
    size = file->GetSize();
    file->Close();
  } catch (const EqvBaseException& e) {
    return FileBlobCode(e);
  }
  // A length is 32 bits: a larger file would be reported cut short.
  if (size > int64_t(UINT32_MAX))
    return EqvBaseException::SetPendingError(qvErrBlobTooBig, {});
  // The cast loses nothing after the check above: 4,294,967,295 is the largest size that passes,
  // and 4,294,967,296 is refused.
  aLength = uint32_t(size);
  return 0;
}

void qvsrBlobEngineBaseInitialize()
{
  TqvBaseSubEngine::RegisterFamily(TqvBaseBlobEngine::ClassInfo);
}

void qvsrBlobEngineBaseFinalize()
{
  // Takes the same class record that was registered at unit start, since that record identifies
  // the family.
  TqvBaseSubEngine::UnregisterFamily(TqvBaseBlobEngine::ClassInfo);
}

}  // namespace quill
