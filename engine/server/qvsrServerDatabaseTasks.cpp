// The table tasks of the server database: pack, restructure, copy and index
// rebuild.
#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/qvsrNameChecks.h"
#include "engine/foundation/schema/qvsdTableMapperDescriptorBase.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerFolder.h"
#include "engine/server/qvsrServerRebuildIndex.h"
#include "engine/server/qvsrServerRestructure.h"
#include "engine/server/qvsrServerTasks.h"
#include "platform/StringList.h"

namespace quill {

namespace {

// Starts a task built under the session lock (now left): a task that
// exists when the build failed, or that cannot start, is freed.
TqvErrorCode StartTableTask(TqvErrorCode aCode, TqvServerTaskInfo* aTask, TqvAbstractTaskInfo*& aOut)
{
  // The output is cleared first, so the caller sees null on each failure path. A prepare step that
  // succeeds without making a task ends as qvErrNone with a null aOut.
  aOut = nullptr;
  if (aCode == qvErrNone && aTask)
    aCode = qvStartServerTask(aTask);
  // A failed start has overwritten aCode by now, so this one branch frees the task for both kinds
  // of failure.
  if (aCode != qvErrNone) {
    if (aTask)
      aTask->Free();
    return aCode;
  }
  aOut = aTask;
  return qvErrNone;
}

}  // namespace

// Either condition is enough: a database opened with a nonzero mode still counts as read-only when
// its folder is.
bool TqvServerDatabase::IsReadOnlyDatabase() const noexcept
{
  return fOpenMode == 0 || fFolder->IsReadOnly();
}

// The name is checked before RunOperation is entered. The lambda fills the local task by
// reference, and the task is started only after RunOperation has returned, so the start must not
// move into the lambda.
TqvErrorCode TqvServerDatabase::TablePack(std::u16string_view aTableName, std::u16string_view aPassword,
                                          TqvAbstractTaskInfo*& aTask)
{
  aTask = nullptr;
  if (TqvErrorCode code = CheckTableName(aTableName, true, false); code != qvErrNone)
    return code;
  TqvServerRestructureTaskInfo* task = nullptr;
  const TqvErrorCode code = RunOperation([&]() -> TqvErrorCode {
    if (IsReadOnlyDatabase())
      return qvErrReadOnlyDb;
    // The folder's extenders are asked before the database's own, and the first nonzero code ends
    // the operation. Nothing has been prepared at that point, so a veto leaves task null and
    // StartTableTask has nothing to free.
    if (TqvErrorCode vetoed = fFolder->NotifyExtenders(qvevTablePack, true, {TqvNotifyArg::String(aTableName)});
        vetoed != qvErrNone)
      return vetoed;
    if (TqvErrorCode vetoed = NotifyExtenders(qvevTablePack, true, {TqvNotifyArg::String(aTableName)});
        vetoed != qvErrNone)
      return vetoed;
    return qvPrepareTablePack(GetSession(), fFolder, aTableName, GetSession()->PasswordList(aPassword), task);
  });
  return StartTableTask(code, task, aTask);
}

TqvErrorCode TqvServerDatabase::TableRestructure(std::u16string_view aTableName, std::u16string_view aPassword,
                                                 TqvDataDictionary* aNewDictionary, platform::TObject* aMapping,
                                                 bool aAllowSystemTables, TqvAbstractTaskInfo*& aTask)
{
  aTask = nullptr;
  if (TqvErrorCode code = CheckTableName(aTableName, true, aAllowSystemTables); code != qvErrNone)
    return code;
  TqvServerRestructureTaskInfo* task = nullptr;
  const TqvErrorCode code = RunOperation([&]() -> TqvErrorCode {
    // A name with a colon that got past CheckTableName ends here, before the extenders hear of the
    // restructure.
    if (aTableName.find(u':') != std::u16string_view::npos)
      return qvErrInvalidParam;
    if (IsReadOnlyDatabase())
      return qvErrReadOnlyDb;
    // One array serves both notifications, so folder and database extenders see the same three
    // arguments in the same order. The mapping goes out as the plain object, before its class is
    // tested below.
    const TqvNotifyArg args[] = {TqvNotifyArg::String(aTableName), TqvNotifyArg::Object(aNewDictionary),
                                 TqvNotifyArg::Object(aMapping)};
    if (TqvErrorCode vetoed = fFolder->NotifyExtenders(qvevRestructure, true, args); vetoed != qvErrNone)
      return vetoed;
    if (TqvErrorCode vetoed = NotifyExtenders(qvevRestructure, true, args); vetoed != qvErrNone)
      return vetoed;
    // A null mapping is allowed and is passed on as null. Only an object that is there but of
    // another class gives qvErrInvalidParam, which is why both pointers are tested.
    auto* mapping = platform::As<TqvBaseTableMapperDescriptor>(aMapping);
    if (aMapping && !mapping)
      return qvErrInvalidParam;
    return qvPrepareTableRestructure(GetSession(), fFolder, aTableName, GetSession()->PasswordList(aPassword),
                                     aNewDictionary, mapping, task);
  });
  return StartTableTask(code, task, aTask);
}

// Prepares a restructure for a caller that runs the task itself. Unlike TableRestructure, it does
// not go through RunOperation, asks no extenders, does not call CheckTableName and does not start
// the task.
TqvErrorCode TqvServerDatabase::InternalTableRestructure(std::u16string_view aTableName,
                                                         TqvDataDictionary* aNewDictionary,
                                                         platform::TObject* aMapping, TqvAbstractTaskInfo*& aTask)
{
  aTask = nullptr;
  if (aTableName.find(u':') != std::u16string_view::npos)
    return qvErrInvalidParam;
  if (IsReadOnlyDatabase())
    return qvErrReadOnlyDb;
  auto* mapping = platform::As<TqvBaseTableMapperDescriptor>(aMapping);
  if (aMapping && !mapping)
    return qvErrInvalidParam;
  TqvServerRestructureTaskInfo* task = nullptr;
  const TqvErrorCode code = qvPrepareTableRestructure(GetSession(), fFolder, aTableName,
                                                      GetSession()->PasswordList(u""), aNewDictionary, mapping,
                                                      task);
  // The caller runs the task before it lets this database go: the CHECKs
  // of the new table run in this database, as they do on an insert.
  if (task)
    task->GetContainer()->SetRuleDatabase(this);
  // Set whatever the code says, so a failed prepare can still hand over a task. StartTableTask
  // would free such a task; here that falls to the caller, who has to look at both results.
  aTask = task;
  return code;
}

// Copies from this database into aTargetDatabase under the same table name. The checks on the
// target come before RunOperation, so a wrong target is refused without a notification.
TqvErrorCode TqvServerDatabase::TableCopy(std::u16string_view aTableName, std::u16string_view aPassword,
                                          TqvAbstractDatabase* aTargetDatabase, TqvAbstractTaskInfo*& aTask)
{
  aTask = nullptr;
  if (TqvErrorCode code = CheckTableName(aTableName, true, false); code != qvErrNone)
    return code;
  // A null target and a database that is not a server database both end as a null pointer here,
  // and so share one error code.
  TqvServerDatabase* target = aTargetDatabase ? aTargetDatabase->AsServerDatabase() : nullptr;
  if (!target)
    return qvErrInvalidParam;
  // The prepare call takes a single session for both folders, so source and target must belong to
  // the same one.
  if (target->GetSession() != GetSession())
    return qvErrDifferentSessions;
  // The copy keeps the table's name, so within one folder the source and the target would be the
  // same table.
  if (target->GetFolder() == fFolder)
    return qvErrSameTable;
  TqvServerRestructureTaskInfo* task = nullptr;
  const TqvErrorCode code = RunOperation([&]() -> TqvErrorCode {
    // Only the target is written to, so a read-only source is no obstacle.
    if (target->IsReadOnlyDatabase())
      return qvErrReadOnlyDb;
    if (TqvErrorCode vetoed = NotifyExtenders(
            qvevTableCopy, true, {TqvNotifyArg::String(aTableName), TqvNotifyArg::Object(aTargetDatabase)});
        vetoed != qvErrNone)
      return vetoed;
    return qvPrepareTableCopy(GetSession(), fFolder, target->GetFolder(), aTableName,
                              GetSession()->PasswordList(aPassword), task);
  });
  return StartTableTask(code, task, aTask);
}

TqvErrorCode TqvServerDatabase::TableRebuildIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                                  std::u16string_view aIndexName, int32_t aIndexNumber,
                                                  TqvAbstractTaskInfo*& aTask)
{
  aTask = nullptr;
  if (TqvErrorCode code = CheckQualifiedTableName(aTableName, true, false); code != qvErrNone)
    return code;
  // The index name is checked before RunOperation, so a malformed one is refused before any
  // extender is asked.
  if (TqvErrorCode code = qvCheckIdentifier(aIndexName, qvErrInvalidIndexName, true, true); code != qvErrNone)
    return code;
  TqvServerRebuildIndexTaskInfo* task = nullptr;
  const TqvErrorCode code = RunOperation([&]() -> TqvErrorCode {
    if (IsReadOnlyDatabase())
      return qvErrReadOnlyDb;
    // Extenders are told the index number but not aIndexName, while the prepare call below gets
    // both.
    const TqvNotifyArg args[] = {TqvNotifyArg::String(aTableName), TqvNotifyArg::Integer(aIndexNumber)};
    if (TqvErrorCode vetoed = fFolder->NotifyExtenders(qvevRebuildIndex, true, args); vetoed != qvErrNone)
      return vetoed;
    if (TqvErrorCode vetoed = NotifyExtenders(qvevRebuildIndex, true, args); vetoed != qvErrNone)
      return vetoed;
    return qvPrepareTableRebuildIndex(GetSession(), fFolder, aTableName, GetSession()->PasswordList(aPassword),
                                      aIndexName, aIndexNumber, task);
  });
  return StartTableTask(code, task, aTask);
}

}  // namespace quill
