/*
 * Keeps the task list's rows in memory for tests written against TTaskTable. One table object
 * defines the fields, and NewDataSet() points each new dataset at it and gives it a hook that
 * numbers new rows from a shared counter.
 */
#include <vector>

#include "engine/foundation/schema/qvsdTypes.h"
#include "platform/DbDataSet.h"
#include "platform/DbFields.h"
#include "platform/Objects.h"
#include "tests/app/tasklist/TaskTable.h"
#include "tests/support/MemDataSet.h"

namespace tasklore::test {

namespace {

namespace pl = quill::platform;
using namespace quill;

class TMemTaskTable : public TTaskTable {
 public:
  TMemTaskTable()
  {
    fTable.AddField(u"ID", qvtAutoInc);
    fTable.AddField(u"key", qvtNullString, 40);
    fTable.AddField(u"subject", qvtNullString, 80);
    fTable.AddField(u"notes", qvtNullString, 254);
    fTable.AddField(u"creationDa", qvtDate);
    fTable.AddField(u"dueDate", qvtDate);
    fTable.AddField(u"CompDate", qvtDate);
    fTable.AddField(u"Resource", qvtNullString, 60);
    fTable.AddField(u"Status", qvtInt32);
    fTable.AddField(u"Priority", qvtInt32);
    fTable.AddField(u"Progress", qvtInt32);
    fTable.AddField(u"Complete", qvtBoolean);
    fTable.AddField(u"Kategorie", qvtNullString, 80);
    fTable.AddField(u"Projekt", qvtNullString, 80);
    fTable.AddField(u"Details", qvtBlobMemo);
    fTable.AddField(u"Kunden", qvtInt32);
  }

  ~TMemTaskTable() override
  {
    // The datasets hold a pointer to fTable and a hook that captures this, so they are freed while
    // both still exist. A dataset must not be used after its task table is gone.
    for (auto& dataSet : fDataSets)
      dataSet.reset();
  }

  pl::TDataSet* NewDataSet() override
  {
    auto* dataSet = pl::Create<quill::test::TMemDataSet>(nullptr);
    fDataSets.emplace_back(dataSet);
    dataSet->SetTable(&fTable);
    // The engine numbers a new row when it is inserted.
    dataSet->BeforePost = [this](pl::TDataSet* aDataSet) {
      // Edited rows and rows that bring their own ID pass unchanged. The counter belongs to the
      // table object, so two datasets that each post one new row get 1 and 2.
      pl::TField* id = aDataSet->FieldByName(u"ID");
      if (aDataSet->State() == pl::dsInsert && id->IsNull())
        id->SetAsInteger(++fLastId);
    };
    return dataSet;
  }

 private:
  quill::test::TMemTable fTable;
  int32_t fLastId = 0;
  std::vector<std::unique_ptr<pl::TDataSet, pl::TFreeObject>> fDataSets;
};

}  // namespace

std::unique_ptr<TTaskTable> NewMemTaskTable()
{
  return std::make_unique<TMemTaskTable>();
}

}  // namespace tasklore::test
