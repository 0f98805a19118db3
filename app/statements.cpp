/*
 * Changes table rows by scanning a table with a private component, and waits for server tasks by
 * polling them. Both scans open their table, test row after row, change the matching ones, close
 * the table and answer a count. A smart pointer owns the component, so an exception that ends a
 * scan still frees it.
 */
#include "app/statements.h"

#include <chrono>
#include <memory>
#include <thread>

#include "engine/dataset/qvdb.h"
#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbTable.h"
#include "engine/server/qvsdServerEngine.h"
#include "platform/DbFields.h"
#include "platform/SysUtils.h"

namespace tasklore {

using quill::TqvTable;

namespace {

using TTablePtr = std::unique_ptr<TqvTable, quill::platform::TFreeObject>;

// A table component of its own on aDatabase, so the scans neither move nor
// filter the application's components.
TTablePtr OwnTable(quill::TqvDatabase& aDatabase, std::u16string_view aName)
{
  TTablePtr table(quill::platform::Create<TqvTable>(nullptr));
  table->SetDatabase(&aDatabase);
  table->SetTableName(aName);
  return table;
}

}  // namespace

int32_t AwaitServerTask(quill::TqvAbstractTaskInfo* aTask)
{
  if (!aTask)
    return 0;
  // Ownership is taken before the first poll, so the record is also freed when an error code ends
  // the wait early.
  std::unique_ptr<quill::TqvAbstractTaskInfo, quill::platform::TFreeObject> task(aTask);
  for (;;) {
    bool finished = false;
    quill::TqvTaskStatus status;
    if (quill::TqvErrorCode code = task->GetStatus(finished, status))
      return code;
    if (finished || status.Finished)
      return status.ResultCode;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int TDatasetStatements::DeleteKeylessTasks()
{
  TTablePtr table = OwnTable(fDatabase, kTaskTable);
  table->Open();
  int deleted = 0;
  table->First();
  while (!table->Eof()) {
    // Next belongs to the kept rows alone: after a deletion the cursor already stands on the
    // following row, and another step would skip it.
    if (!table->FieldByName(u"key")->IsNull()) {
      table->Next();
      continue;
    }
    try {
      // The table stands on the following row afterwards.
      table->Delete();
      ++deleted;
    } catch (const std::exception&) {
      if (table->State() != quill::platform::dsBrowse)
        table->Cancel();
      table->Next();
    }
  }
  table->Close();
  return deleted;
}

int TDatasetStatements::RenameNoteGroup(std::u16string_view aOldName, std::u16string_view aNewName)
{
  TTablePtr table = OwnTable(fDatabase, kNotesTable);
  table->Open();
  int moved = 0;
  table->First();
  while (!table->Eof()) {
    quill::platform::TField* group = table->FieldByName(u"Gruppe");
    // The NULL test comes first, so an empty aOldName does not match rows without a group.
    if (!group->IsNull() && group->GetAsString() == aOldName) {
      table->Edit();
      group->SetAsString(aNewName);
      table->Post();
      ++moved;
    }
    table->Next();
  }
  table->Close();
  return moved;
}

}  // namespace tasklore
