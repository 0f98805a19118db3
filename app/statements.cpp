#include "app/statements.h"

#include <chrono>
#include <memory>
#include <thread>

#include "engine/dataset/qvdb.h"
#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbTable.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/qvsdServerEngine.h"
#include "platform/DbFields.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"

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

// Sets a constant default of 0 on an integer field.
void SetZeroDefault(quill::TqvFieldDescriptor& aField)
{
  aField.RemoveDefaultValue();
  auto* constant = static_cast<quill::TqvConstDefaultValueDescriptor*>(
      aField.AddDefaultValue(&quill::TqvConstDefaultValueDescriptor::ClassInfo));
  constant->SetAsVariant(quill::platform::Variant(int32_t{0}));
}

}  // namespace

int32_t AwaitServerTask(quill::TqvAbstractTaskInfo* aTask)
{
  if (!aTask)
    return 0;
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

void TDatasetStatements::AddCustomerColumn()
{
  TTablePtr table = OwnTable(fDatabase, kTaskTable);
  std::unique_ptr<quill::TqvDataDictionary, quill::platform::TFreeObject> dictionary(
      quill::qvNewItem<quill::TqvDataDictionary>());
  table->Open();
  dictionary->Assign(table->Dictionary());
  table->Close();
  quill::TqvFieldsDescriptor* fields = dictionary->GetFieldsDescriptor();
  if (fields->IndexOfField(kCustomerField) >= 0)
    return;
  SetZeroDefault(*fields->AddField(kCustomerField, u"", quill::qvtInt32, 0, 0, false));
  fDatabase.Open();
  quill::TqvAbstractTaskInfo* task = nullptr;
  quill::TqvErrorCode code =
      fDatabase.ServerDatabase()->TableRestructure(kTaskTable, u"", dictionary.get(), nullptr, false, task);
  if (code == 0)
    code = AwaitServerTask(task);
  if (code != 0)
    throw quill::EqvDatabaseError(table.get(), code);
  // Rows the restructure copied without applying the new default get it
  // now, as an added column with a default reads in every existing row.
  table->Open();
  for (table->First(); !table->Eof(); table->Next()) {
    quill::platform::TField* customer = table->FieldByName(kCustomerField);
    if (customer->IsNull()) {
      table->Edit();
      customer->SetAsInteger(0);
      table->Post();
    }
  }
  table->Close();
}

void TDatasetStatements::SetAddressDefaults(quill::TqvDataDictionary& aDictionary)
{
  quill::TqvFieldsDescriptor* fields = aDictionary.GetFieldsDescriptor();
  for (const char16_t* name : kAddressZeroFields) {
    int32_t index = fields->IndexOfField(name);
    if (index >= 0)
      SetZeroDefault(*fields->GetField(index));
  }
}

int TDatasetStatements::RenameNoteGroup(std::u16string_view aOldName, std::u16string_view aNewName)
{
  TTablePtr table = OwnTable(fDatabase, kNotesTable);
  table->Open();
  int moved = 0;
  table->First();
  while (!table->Eof()) {
    quill::platform::TField* group = table->FieldByName(u"Gruppe");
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
