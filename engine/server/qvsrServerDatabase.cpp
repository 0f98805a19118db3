#include "engine/server/qvsrServerDatabase.h"

#include "engine/foundation/qvllBde.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerFolder.h"
#include "engine/server/qvsrServerSession.h"
#include "engine/server/qvsrServerTransactionMgr.h"
#include "engine/storage/qvsrBufferManager.h"
#include "engine/storage/qvsrJournalEngineBase.h"
#include "platform/StringList.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvServerDatabase, TqvAbstractDatabase)

TqvServerDatabase::TqvServerDatabase(TqvServerSession* aSession, uint8_t aShareMode, uint8_t aOpenMode,
                                     uint32_t aTimeout, TqvServerFolder* aFolder, std::u16string_view aName,
                                     TqvAbstractTransContext* aTransContext)
    : TqvAbstractDatabase(aSession, aTimeout, aTransContext),
      fName(aName),
      fFolder(aFolder),
      fTableList(platform::Create<TqvTableMapper>()),
      fOpenMode(aOpenMode == 1 ? 2 : aOpenMode),
      fShareMode(aShareMode),
      fChangedTablesMark(aFolder->GetEngine()->GetBufferManager()->GetLastLSN())
{
}

TqvServerDatabase::~TqvServerDatabase()
{
  UnlinkFromFolder();
}

void TqvServerDatabase::AfterConstruction()
{
  TqvAbstractDatabase::AfterConstruction();
  LinkToFolder();
}

void TqvServerDatabase::BeforeDestruction()
{
  TqvAbstractDatabase::BeforeDestruction();
  UnlinkFromFolder();
}

void TqvServerDatabase::LinkToFolder()
{
  TqvServerFolder* folder = fFolder;
  TqvPadlockGuard guard(folder->DatabasePadlock());
  // Journals a crash left in the folder are replayed or discarded before
  // the first database uses it.
  if (!folder->IsInMemory() && !folder->IsReadOnly() && !folder->IsRecovered()) {
    if (const TqvJournalEngineClass* cls = qvGetJournalEngineClass(); cls && cls->Recover) {
      cls->Recover(folder->GetPath());
      folder->SetRecovered();
      // A replayed journal may have written table headers with LSNs the
      // counter did not know when the folder opened.
      fFolder->GetEngine()->GetBufferManager()->RaiseLastLSN(folder->GetTransactionMgr()->RecomputeCounter());
    }
  }
  fNextInFolder = folder->fFirstDatabase;
  if (fNextInFolder)
    fNextInFolder->fPrevInFolder = this;
  folder->fFirstDatabase = this;
  fInFolder = true;
}

void TqvServerDatabase::UnlinkFromFolder() noexcept
{
  if (!fInFolder)
    return;
  TqvPadlockGuard guard(fFolder->DatabasePadlock());
  (fPrevInFolder ? fPrevInFolder->fNextInFolder : fFolder->fFirstDatabase) = fNextInFolder;
  if (fNextInFolder)
    fNextInFolder->fPrevInFolder = fPrevInFolder;
  fPrevInFolder = fNextInFolder = nullptr;
  fInFolder = false;
}

TqvErrorCode TqvServerDatabase::InternalGetOption(std::u16string_view aName, std::u16string& aValue)
{
  TqvErrorCode code = fFolder->InternalGetOption(aName, aValue);
  if (code != qvErrObjNotFound)
    return code;
  return TqvAbstractDatabase::InternalGetOption(aName, aValue);
}

TqvErrorCode TqvServerDatabase::InternalGetAllOptions(platform::TStringList& aList)
{
  if (TqvErrorCode code = fFolder->InternalGetOwnOptions(aList); code != qvErrNone)
    return code;
  platform::TStringList inherited;
  if (TqvErrorCode code = TqvAbstractDatabase::InternalGetAllOptions(inherited); code != qvErrNone)
    return code;
  return MergeOptions(aList, inherited);
}

TqvErrorCode TqvServerDatabase::GetPath(std::u16string& aPath)
{
  aPath = fFolder->GetPath();
  return qvErrNone;
}

// The table, cursor and statement operations of the server database.
TqvErrorCode TqvServerDatabase::TableCreate(bool, std::u16string_view, std::u16string_view, TqvDataDictionary*,
                                            uint8_t, bool)
{
  return qvErrNotSupported;
}
TqvErrorCode TqvServerDatabase::TableAddIndex(std::u16string_view, std::u16string_view, TqvIndexDescriptor*, bool)
{
  return qvErrNotSupported;
}
TqvErrorCode TqvServerDatabase::TableDropIndex(std::u16string_view, std::u16string_view, std::u16string_view,
                                               int32_t)
{
  return qvErrNotSupported;
}
TqvErrorCode TqvServerDatabase::TableRename(std::u16string_view, std::u16string_view, std::u16string_view)
{
  return qvErrNotSupported;
}
TqvErrorCode TqvServerDatabase::TableRecover(std::u16string_view, std::u16string_view, TqvAbstractTaskInfo*&)
{
  return qvErrNotSupported;
}
TqvErrorCode TqvServerDatabase::TableDelete(std::u16string_view, std::u16string_view)
{
  return qvErrNotSupported;
}
TqvErrorCode TqvServerDatabase::TableEmpty(std::u16string_view, std::u16string_view)
{
  return qvErrNotSupported;
}
TqvErrorCode TqvServerDatabase::TableChangePassword(std::u16string_view, std::u16string_view, std::u16string_view)
{
  return qvErrNotSupported;
}
TqvErrorCode TqvServerDatabase::TableExists(std::u16string_view, std::u16string_view, bool& aExists, bool)
{
  aExists = false;
  return qvErrNotSupported;
}
TqvErrorCode TqvServerDatabase::TableGetDictionary(std::u16string_view, std::u16string_view, TqvDataDictionary*)
{
  return qvErrNotSupported;
}
TqvErrorCode TqvServerDatabase::TableGetList(platform::TStringList&)
{
  return qvErrNotSupported;
}
TqvErrorCode TqvServerDatabase::TableGetAutoIncValue(std::u16string_view, std::u16string_view, int64_t&)
{
  return qvErrNotSupported;
}
TqvErrorCode TqvServerDatabase::GetChangedTables(platform::TStringList&)
{
  return qvErrNotSupported;
}
TqvErrorCode TqvServerDatabase::CursorOpen(TqvAbstractCursor*& aCursor, std::u16string_view, std::u16string_view,
                                           uint8_t, uint8_t, uint32_t, bool)
{
  aCursor = nullptr;
  return qvErrNotSupported;
}
TqvErrorCode TqvServerDatabase::StatementAlloc(TqvAbstractStatement*& aStatement, uint32_t)
{
  aStatement = nullptr;
  return qvErrNotSupported;
}
TqvErrorCode TqvServerDatabase::StatementExecDirect(uint32_t, uint8_t, const TqvWideString&, platform::TStream*,
                                                    TqvSqlParamList*, platform::TStream*, TqvAbstractCursor*& aCursor,
                                                    uint8_t, platform::TStream*, platform::TStream*, int32_t& aStage)
{
  aCursor = nullptr;
  aStage = 0;
  return qvErrNotSupported;
}
TqvErrorCode TqvServerDatabase::GetFreeDiskSpace(int64_t& aKBytes)
{
  aKBytes = 0;
  return qvErrNotSupported;
}

}  // namespace quill
