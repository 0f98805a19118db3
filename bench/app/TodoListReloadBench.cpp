// Reload of the data-aware task list: every row of a task table read into a
// task item. This run uses the in-memory dataset of the tests (so it
// measures the list, the dataset framework and the field mapping, not the
// engine's storage); the counter rows_per_s is the rate of rows loaded.
#include <benchmark/benchmark.h>

#include "app/tasklist/DBTodoList.h"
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

void TodoListReload_MemDataSet(benchmark::State& aState)
{
  const int rows = static_cast<int>(aState.range(0));
  std::unique_ptr<test::TTaskTable> table = test::NewMemTaskTable();
  pl::TDataSet* data = table->NewDataSet();
  data->Open();
  for (int i = 0; i < rows; ++i) {
    data->Append();
    data->FieldByName(u"key")->SetAsString(u"{" + pl::IntToStr(i) + u"}");
    data->FieldByName(u"subject")->SetAsString(u"Aufgabe " + pl::IntToStr(i));
    data->FieldByName(u"notes")->SetAsString(u"Eine kurze Beschreibung der Aufgabe\r\n");
    data->FieldByName(u"creationDa")->SetAsDateTime(pl::EncodeDate(2026, 1, 1 + i % 28));
    data->FieldByName(u"dueDate")->SetAsDateTime(pl::EncodeDate(2026, 2, 1 + i % 28));
    data->FieldByName(u"Status")->SetAsInteger(i % 4);
    data->FieldByName(u"Priority")->SetAsInteger(i % 5);
    data->FieldByName(u"Progress")->SetAsInteger(i % 101);
    data->FieldByName(u"Complete")->SetAsBoolean(i % 3 == 0);
    data->FieldByName(u"Kategorie")->SetAsString(u"gr\u00FCn");
    data->FieldByName(u"Projekt")->SetAsString(u"Tasklore");
    data->Post();
  }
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
BENCHMARK(TodoListReload_MemDataSet)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tasklore::bench
