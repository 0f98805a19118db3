#include "engine/storage/engines/qvseTemporaryTable.h"

#include <exception>
#include <memory>
#include <vector>

#include "engine/foundation/qvllConvertException.h"
#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/storage/qvseHeaderAccess.h"
#include "engine/storage/qvsrBaseFile.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "engine/storage/qvsrBufferManager.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "engine/storage/qvsrJournalEngineBase.h"
#include "engine/storage/qvsrRecordEngineBase.h"
#include "engine/storage/qvsrTransaction.h"
#include "platform/Files.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

namespace {

constexpr std::u16string_view kAction = u"Temporary Table";

}  // namespace

// The table of one cursor. Teardown order: transaction (rolled back when
// still open), record engine, block access, then the file; the file is
// deleted last.
class TqvStorageTemporaryCursor : public TqvBaseTemporaryCursor {
  QV_CLASS(TqvStorageTemporaryCursor)
 public:
  TqvStorageTemporaryCursor(TqvBufferManager* aManager, const std::u16string& aFolder, TqvDataDictionary* aSource)
      : fManager(aManager)
  {
    try {
      Open(aFolder, aSource);
    } catch (...) {
      Close();
      throw;
    }
  }

  ~TqvStorageTemporaryCursor() override { Close(); }

  TqvErrorCode RecordInsert(const uint8_t* aRecord) override
  {
    if (fFailure != 0)
      return fFailure;
    try {
      if (!fTransaction)
        fTransaction.reset(platform::Create<TqvPrivateTransaction>(fManager, false, nullptr));
      TqvRefNr refNr = 0;
      fRecords->AddRecord(fTransaction.get(), refNr, aRecord);
      return 0;
    } catch (...) {
      // The records of the open transaction are lost with it: the table is
      // of no further use.
      fFailure = qvConvertException(std::current_exception());
      FreeTransaction();
      return fFailure;
    }
  }

  TqvErrorCode SetToBegin() override
  {
    if (TqvErrorCode code = CommitRecords())
      return code;
    fPosition = 0;
    return 0;
  }

  TqvErrorCode RecordGetNext(uint8_t* aRecord) override
  {
    if (TqvErrorCode code = CommitRecords())
      return code;
    try {
      TqvRefNr next = 0;
      fRecords->GetNextRecord(nullptr, next, aRecord, fPosition);
      if (next == 0)
        return qvErrEOF;
      fPosition = next;
      return 0;
    } catch (...) {
      return qvConvertException(std::current_exception());
    }
  }

 private:
  void Open(const std::u16string& aFolder, TqvDataDictionary* aSource)
  {
    // Only the records are kept: the static record engine in file 0, with
    // the smallest block size that holds a record.
    fDictionary.reset(qvNewItem<TqvServerDataDict>());
    fDictionary->Assign(aSource);
    fDictionary->RemoveIndicesDescriptor();
    fDictionary->RemoveBlobDescriptor();
    fDictionary->RemoveAutoIncDescriptor();
    fDictionary->AddRecordDescriptor();
    TqvFilesDescriptor* files = fDictionary->GetFilesDescriptor();
    for (int32_t i = 0; i < files->GetFileCount(); ++i)
      files->GetFile(i)->SetBlockSizeIndex(0);
    TqvBaseRecordEngine::CheckDictionary(fDictionary.get());

    fFileName =
        qvReservePrivateFileName(platform::IncludeTrailingPathDelimiter(aFolder), u"QuillDB_TemporaryTable_", kAction,
                                 fNativeName);
    fFile = TqvBaseFile::CreateFileInfo(true, fFileName, fManager);
    fFile->SetBlockSizeIndex(files->GetFile(0)->GetBlockSizeIndex());
    fFile->SetSecondEngineName(u"ft4jGfqqqii");
    fFile->SetHighestOwnerId(fDictionary->GetCurrentID());
    fFile->SetOptions(foNoDeferredFlush);
    fFile->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, true, false);
    fAccess = std::make_unique<TqvBlockAccess>(fFile, 0, fFileName);
    fTransaction.reset(platform::Create<TqvPrivateTransaction>(fManager, false, nullptr));
    platform::TStringList passwords;
    fFile->InitHeaderAccess(fTransaction.get(), passwords, qv2xHeaderSignature);
    fRecords = TqvBaseRecordEngine::CreateForDictionary(fDictionary.get(), {fAccess.get()}, fTransaction.get());
  }

  // Commits the inserted records; a failure makes the table useless.
  TqvErrorCode CommitRecords()
  {
    if (fFailure != 0 || !fTransaction)
      return fFailure;
    try {
      fTransaction->Commit();
      FreeTransaction();
      return 0;
    } catch (...) {
      fFailure = qvConvertException(std::current_exception());
      FreeTransaction();
      return fFailure;
    }
  }

  // Frees the transaction, which rolls back what it has not committed.
  void FreeTransaction() noexcept
  {
    try {
      fTransaction.reset();
    } catch (...) {
      // The transaction's blocks go with the file.
    }
  }

  void Close() noexcept
  {
    FreeTransaction();
    try {
      fRecords.reset();
      fAccess.reset();
      if (fFile) {
        // Freeing the file drops its blocks from the cache and closes it.
        TqvBaseFile* file = fFile;
        fFile = nullptr;
        file->Free();
      }
    } catch (...) {
      // Nothing more can be done for a file that cannot be closed; it is
      // deleted all the same.
    }
    // The path kept when the file was made: deleting allocates nothing.
    if (!fNativeName.empty())
      platform::DeleteNativeFile(fNativeName);
  }

  TqvBufferManager* fManager;
  std::u16string fFileName;
  std::string fNativeName;
  TqvItemPtr<TqvServerDataDict> fDictionary;
  TqvBaseFile* fFile = nullptr;
  std::unique_ptr<TqvBlockAccess> fAccess;
  std::unique_ptr<TqvBaseTransaction, TqvFreeObject> fTransaction;
  TqvRecordEnginePtr fRecords;
  TqvRefNr fPosition = 0;
  TqvErrorCode fFailure = 0;
};

QV_IMPLEMENT_CLASS(TqvStorageTemporaryCursor, TqvBaseTemporaryCursor)

TqvStorageTemporaryTables::TqvStorageTemporaryTables(TqvBufferManager* aManager, std::u16string_view aFolder)
    : fManager(aManager), fFolder(aFolder)
{
}

TqvTemporaryCursorPtr TqvStorageTemporaryTables::CreateTemporary(uint32_t aTimeout, TqvDataDictionary* aDictionary)
{
  // Nothing here waits for a lock, so the time-out has nothing to bound.
  (void)aTimeout;
  return TqvTemporaryCursorPtr(new TqvStorageTemporaryCursor(fManager, fFolder, aDictionary));
}

}  // namespace quill
