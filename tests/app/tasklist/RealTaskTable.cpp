// The task table on the real engine: a new folder of its own, the data
// module's "tasklore" table created there as the program creates it, and
// every dataset an own TqvTable component on the data module's database.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/datamod.h"
#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbTable.h"
#include "platform/Objects.h"
#include "platform/SysUtils.h"
#include "tests/app/tasklist/TaskTable.h"
#include "tests/support/TempFolder.h"

namespace tasklore::test {
namespace {

namespace pl = quill::platform;

class TRealTaskTable : public TTaskTable {
 public:
  TRealTaskTable()
  {
    fFolder = quill::test::MakeTempFolder("tasklore-tasktable-");
    if (fFolder.empty())
      throw std::runtime_error("no temporary folder for the task table");
    fData = std::make_unique<TdmMain>();
    TDataFolders folders;
    folders.DatabaseFolder = pl::Utf8ToUtf16(fFolder.string());
    folders.SettingsFolder = folders.DatabaseFolder;
    fData->SetFolders(folders);
    quill::TqvTable& tasks = fData->tbtodo();
    tasks.Close();
    fData->qvDatabase().Open();
    fData->DefineTaskFields();
    tasks.CreateTable();
    // The rows live in the engine's table file, not in memory.
    if (!std::filesystem::exists(fFolder / "tasklore.qv1"))
      throw std::runtime_error("the task table has no file");
  }
  ~TRealTaskTable() override
  {
    for (auto& dataset : fDataSets)
      if (dataset->Active() && dataset->State() != pl::dsBrowse)
        dataset->Cancel();
    fDataSets.clear();
    fData.reset();
    std::error_code ignored;
    std::filesystem::remove_all(fFolder, ignored);
  }

  pl::TDataSet* NewDataSet() override
  {
    std::unique_ptr<quill::TqvTable, pl::TFreeObject> table(pl::Create<quill::TqvTable>(nullptr));
    table->SetDatabase(&fData->qvDatabase());
    table->SetTableName(fData->tbtodo().TableName());
    fDataSets.push_back(std::move(table));
    return fDataSets.back().get();
  }

 private:
  std::filesystem::path fFolder;
  std::unique_ptr<TdmMain> fData;
  std::vector<std::unique_ptr<quill::TqvTable, pl::TFreeObject>> fDataSets;
};

}  // namespace

std::unique_ptr<TTaskTable> NewRealTaskTable()
{
  return std::make_unique<TRealTaskTable>();
}

}  // namespace tasklore::test
