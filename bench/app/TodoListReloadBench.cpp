// Reload of the data-aware task list: every row of a task table read into a
// task item. Two runs over the same generated tasks: on the in-memory
// dataset of the tests (the list, the dataset framework and the field
// mapping alone) and on a real "tasklore" table, created by the program's
// data module in a temporary folder and read through TqvTable (the engine's
// storage and cursor too). The counter rows_per_s is the rate of rows loaded.
#include <benchmark/benchmark.h>

#include "app/tasklist/DBTodoList.h"
#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbTable.h"
#include "platform/DateTime.h"
#include "platform/DbDataSet.h"
#include "platform/DbFields.h"
#include "platform/DbLinks.h"
#include "platform/Objects.h"
#include "platform/SysUtils.h"
#include "tests/app/tasklist/TaskTable.h"

namespace tasklore::bench {
namespace {

namespace pl = quill::platform;

// Fills the open task table with aRows tasks; on the real engine in one
// transaction (a commit per row would measure the disk).
void FillTasks(pl::TDataSet& aData, int aRows)
{
  auto* table = dynamic_cast<quill::TqvTable*>(&aData);
  if (table)
    table->Database()->StartTransaction();
  for (int i = 0; i < aRows; ++i) {
    aData.Append();
    aData.FieldByName(u"key")->SetAsString(u"{" + pl::IntToStr(i) + u"}");
    aData.FieldByName(u"subject")->SetAsString(u"Aufgabe " + pl::IntToStr(i));
    aData.FieldByName(u"notes")->SetAsString(u"Eine kurze Beschreibung der Aufgabe\r\n");
    aData.FieldByName(u"creationDa")->SetAsDateTime(pl::EncodeDate(2026, 1, 1 + i % 28));
    aData.FieldByName(u"dueDate")->SetAsDateTime(pl::EncodeDate(2026, 2, 1 + i % 28));
    aData.FieldByName(u"Status")->SetAsInteger(i % 4);
    aData.FieldByName(u"Priority")->SetAsInteger(i % 5);
    aData.FieldByName(u"Progress")->SetAsInteger(i % 101);
    aData.FieldByName(u"Complete")->SetAsBoolean(i % 3 == 0);
    aData.FieldByName(u"Kategorie")->SetAsString(u"gr\u00FCn");
    aData.FieldByName(u"Projekt")->SetAsString(u"Tasklore");
    aData.Post();
  }
  if (table)
    table->Database()->Commit();
}

void TodoListReload(benchmark::State& aState, test::TTaskTableFactory aNewTable)
{
  const int rows = static_cast<int>(aState.range(0));
  std::unique_ptr<test::TTaskTable> table = aNewTable();
  pl::TDataSet* data = table->NewDataSet();
  data->Open();
  FillTasks(*data, rows);
  std::unique_ptr<pl::TDataSource, pl::TFreeObject> source(pl::Create<pl::TDataSource>(nullptr));
  source->SetDataSet(data);
  TDBTodoList list;
  list.SetTodoFields(TTodoFields::TaskTable());
  list.SetDataSource(source.get());
  for (auto _ : aState) {
    list.Reload();
    benchmark::DoNotOptimize(list.Items().Count());
  }
  if (list.Items().Count() != rows)
    aState.SkipWithError("Reload lost rows");
  aState.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
  list.SetDataSource(nullptr);
}

void TodoListReload_MemDataSet(benchmark::State& aState)
{
  TodoListReload(aState, &test::NewMemTaskTable);
}
void TodoListReload_RealTable(benchmark::State& aState)
{
  TodoListReload(aState, &test::NewRealTaskTable);
}
BENCHMARK(TodoListReload_MemDataSet)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(TodoListReload_RealTable)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tasklore::bench
