#include "app/MainExchange.h"

#include <QAction>
#include <QMenu>
#include <QString>
#include <QStringList>
#include <QToolButton>

#include <exception>
#include <set>

#include "app/DataSetScope.h"
#include "app/Dialogs.h"
#include "app/MainRibbon.h"
#include "app/datamod.h"
#include "app/mainform.h"
#include "app/tasklist/DBTodoList.h"
#include "app/tasklist/TodoList.h"
#include "app/tasklist/TodoListModel.h"
#include "app/tasklist/TodoListView.h"
#include "app/vWordList.h"
#include "app/vexport.h"
#include "engine/dataset/qvdbTable.h"
#include "platform/DbDataSet.h"
#include "platform/DbFields.h"
#include "platform/Dbf.h"
#include "platform/Files.h"
#include "platform/Guid.h"
#include "platform/SysUtils.h"

namespace tasklore {

namespace pl = quill::platform;

namespace {

QString ToQ(std::u16string_view aText)
{
  return QString::fromUtf16(aText.data(), static_cast<qsizetype>(aText.size()));
}

std::u16string ErrorText(const std::exception& aError)
{
  return pl::Utf8ToUtf16(aError.what());
}

// The 14 fields of the dBase layout, each with the task-table field of the
// same name (names are matched ignoring case), and how its value moves.
// Numbers have a range: a dBase value outside it cannot be shown as a task.
enum class TColumnKind { ckText, ckDate, ckInteger, ckBoolean };
struct TExchangeColumn {
  const char16_t* Name;
  TColumnKind Kind;
  int32_t Max;
};
constexpr TExchangeColumn kColumns[] = {
    {u"Key", TColumnKind::ckText, 0},
    {u"Subject", TColumnKind::ckText, 0},
    {u"Notes", TColumnKind::ckText, 0},
    {u"CreationDa", TColumnKind::ckDate, 0},
    {u"DueDate", TColumnKind::ckDate, 0},
    {u"CompDate", TColumnKind::ckDate, 0},
    {u"Resource", TColumnKind::ckText, 0},
    {u"Status", TColumnKind::ckInteger, kStatusCount - 1},
    {u"Priority", TColumnKind::ckInteger, kPriorityCount - 1},
    {u"Progress", TColumnKind::ckInteger, 100},
    {u"Complete", TColumnKind::ckBoolean, 0},
    {u"Kategorie", TColumnKind::ckText, 0},
    {u"Projekt", TColumnKind::ckText, 0},
    {u"Details", TColumnKind::ckText, 0},
};
constexpr char16_t kKeyField[] = u"Key";
constexpr char16_t kCategoryField[] = u"Kategorie";

// The current task row into the dBase record being appended. An empty date
// (NULL) is a blank dBase date.
void WriteDBaseRow(pl::TDataSet& aTasks, pl::TDbfTable& aTable)
{
  for (const TExchangeColumn& column : kColumns) {
    const pl::TField* from = aTasks.FieldByName(column.Name);
    pl::TDbfField& to = aTable.FieldByName(column.Name);
    switch (column.Kind) {
      case TColumnKind::ckText: to.SetAsString(from->GetAsString()); break;
      case TColumnKind::ckDate:
        if (from->IsNull())
          to.Clear();
        else
          to.SetAsDateTime(from->GetAsDateTime());
        break;
      case TColumnKind::ckInteger: to.SetAsInteger(from->GetAsInteger()); break;
      case TColumnKind::ckBoolean: to.SetAsBoolean(from->GetAsBoolean()); break;
    }
  }
}

// The current dBase record into the task row being appended, with aKey as
// its key. A blank date stays NULL; a number outside its range raises
// ERangeError before anything is written.
void ReadDBaseRow(pl::TDbfTable& aTable, pl::TDataSet& aTasks, const std::u16string& aKey)
{
  for (const TExchangeColumn& column : kColumns) {
    const pl::TDbfField& from = aTable.FieldByName(column.Name);
    if (column.Kind == TColumnKind::ckInteger) {
      int32_t value = from.AsInteger();
      if (value < 0 || value > column.Max)
        throw pl::ERangeError(pl::SRangeError);
    }
  }
  aTasks.Append();
  for (const TExchangeColumn& column : kColumns) {
    const pl::TDbfField& from = aTable.FieldByName(column.Name);
    pl::TField* to = aTasks.FieldByName(column.Name);
    if (std::u16string_view(column.Name) == kKeyField) {
      to->SetAsString(aKey);
      continue;
    }
    switch (column.Kind) {
      case TColumnKind::ckText:
        if (!from.IsNull())
          to->SetAsString(from.AsString());
        break;
      case TColumnKind::ckDate:
        if (!from.IsNull())
          to->SetAsDateTime(from.AsDateTime());
        break;
      case TColumnKind::ckInteger: to->SetAsInteger(from.AsInteger()); break;
      case TColumnKind::ckBoolean: to->SetAsBoolean(from.AsBoolean()); break;
    }
  }
  aTasks.Post();
}

bool InEditMode(const pl::TDataSet& aDataSet)
{
  return aDataSet.State() == pl::dsInsert || aDataSet.State() == pl::dsEdit;
}

// The stored keys, and whether one of them starts with a given key.
class TKeySet {
 public:
  void Add(std::u16string aKey) { fKeys.insert(std::move(aKey)); }
  bool HasKeyStartingWith(const std::u16string& aPrefix) const
  {
    auto it = fKeys.lower_bound(aPrefix);
    return it != fKeys.end() && it->compare(0, aPrefix.size(), aPrefix) == 0;
  }

 private:
  std::set<std::u16string> fKeys;
};

std::u16string NewKey()
{
  pl::TGUID guid;
  if (!pl::CreateGUID(guid))
    throw pl::EOSError(u"Es konnte keine GUID erzeugt werden");
  return pl::GUIDToString(guid);
}

// Adds every category of the task table that "kategorie.txt" does not hold
// yet, keeping its entries, and writes it.
void MergeCategories(pl::TDataSet& aTasks, std::u16string_view aSettingsFolder)
{
  const std::u16string fileName = WordListFileName(aSettingsFolder, kCategoryFile);
  QStringList entries;
  LoadWordList(fileName, entries);
  for (aTasks.First(); !aTasks.Eof(); aTasks.Next()) {
    const QString category = ToQ(aTasks.FieldByName(kCategoryField)->GetAsString());
    if (!category.isEmpty() && !entries.contains(category))
      entries.append(category);
  }
  SaveWordList(fileName, entries);
}

}  // namespace

TMainExchange::TMainExchange(TfrmMain& aMain, TMainRibbon& aRibbon)
    : fMain(aMain), fRibbon(aRibbon), fTodoList2(std::make_unique<TTodoList>()), fImportMenu(std::make_unique<QMenu>())
{
  fImportMenu->setObjectName(QStringLiteral("ImportMenu"));
  QObject::connect(fImportMenu->addAction(ToQ(kImportExchangeCaption)), &QAction::triggered, fImportMenu.get(),
                   [this] { RunShowingErrors([this] { ImportExchangeFile(); }); });
  QObject::connect(fImportMenu->addAction(ToQ(kImportDBaseCaption)), &QAction::triggered, fImportMenu.get(),
                   [this] { RunShowingErrors([this] { ImportDBase(); }); });
  fRibbon.Hooks.Export = [this] { BtnExportClick(); };
  fRibbon.Hooks.Import = [this] { BtnImportClick(); };
}

TMainExchange::~TMainExchange()
{
  fRibbon.Hooks.Export = nullptr;
  fRibbon.Hooks.Import = nullptr;
}

void TMainExchange::BtnExportClick()
{
  TfrmExport dialog(
      fMain.todolist(), [this](const std::u16string& aFileName, int32_t aLevel) { ExportToDbf(aFileName, aLevel); },
      &fMain);
  dialog.exec();
}

void TMainExchange::BtnImportClick()
{
  fRibbon.PopupUnder(*fImportMenu, QStringLiteral("Import"));
}

void TMainExchange::ExportToDbf(const std::u16string& aFileName, int32_t aTableLevel)
{
  pl::TDbfTable table;
  table.SetFilePath(pl::ExtractFilePath(aFileName));
  table.SetTableLevel(aTableLevel);
  table.SetTableName(pl::ExtractFileName(aFileName));
  AddTaskExportFieldDefs(table);
  try {
    table.CreateTable();
  } catch (const std::exception& e) {
    ShowMessage(kDbfCreateError1 + aFileName + kDbfCreateError2 + ErrorText(e));
    return;
  }
  if (!pl::FileExists(table.FileName()))
    return;
  table.Open();
  pl::TDataSet& tasks = fMain.Data().tbtodo();
  int32_t failed = 0;
  {
    // The rows the list shows: the filter stays on.
    TControlsDisabled quiet(tasks);
    const pl::TBookmark bookmark = tasks.GetBookmark();
    for (tasks.First(); !tasks.Eof(); tasks.Next()) {
      try {
        table.Append();
        WriteDBaseRow(tasks, table);
        table.Post();
      } catch (const std::exception& e) {
        table.Cancel();
        ShowMessage(ErrorText(e));
        ++failed;
      }
    }
    tasks.GotoBookmark(bookmark);
  }
  table.Close();
  if (failed > 0)
    ShowMessage(pl::IntToStr(failed) + kExportFailedRows);
  else
    ShowMessage(kExportDone);
}

void TMainExchange::ImportExchangeFile()
{
  TFileDialogSpec spec;
  spec.Filter = kExchangeFileFilter;
  std::u16string fileName;
  if (!Dialogs().OpenFileDialog(spec, fileName) || !pl::FileExists(fileName))
    return;
  // Read whole before the first row is written: a file that cannot be read
  // raises here and writes nothing.
  fTodoList2->LoadFromFile(fileName);
  TDBTodoList& list = fMain.todolist();
  pl::TDataSet& tasks = fMain.Data().tbtodo();
  try {
    for (int i = 0; i < fTodoList2->Items().Count(); ++i) {
      fTodoList2->SetItemIndex(i);
      list.InsertRecordForItem(fTodoList2->Items()[i]);
    }
    // The last row is still pending; closing the table would drop it.
    if (InEditMode(tasks))
      tasks.Post();
  } catch (...) {
    if (InEditMode(tasks))
      tasks.Cancel();
    throw;
  }
  tasks.Close();
  tasks.Open();
}

void TMainExchange::ImportDBase()
{
  TFileDialogSpec spec;
  spec.Filter = kDBaseImportFilter;
  std::u16string fileName;
  if (!Dialogs().OpenFileDialog(spec, fileName) || !pl::FileExists(fileName))
    return;
  pl::TDbfTable table;
  table.SetFilePath(pl::ExtractFilePath(fileName));
  table.SetTableName(pl::ExtractFileName(fileName));
  table.SetTableLevel(kDBaseImportLevel);
  try {
    table.Open();
  } catch (const std::exception& e) {
    ShowMessage(ErrorText(e));
    return;
  }
  const std::u16string refusal = ImportTableRefusal(table);
  if (!refusal.empty()) {
    table.Close();
    ShowMessage(refusal);
    return;
  }
  pl::TDataSet& tasks = fMain.Data().tbtodo();
  int32_t imported = 0;
  int32_t failed = 0;
  {
    // Every task is seen and no control moves.
    TControlsDisabled quiet(tasks);
    TFilterOff all(tasks);
    TKeySet keys;
    for (tasks.First(); !tasks.Eof(); tasks.Next())
      keys.Add(tasks.FieldByName(kKeyField)->GetAsString());
    for (table.First(); !table.Eof(); table.Next()) {
      try {
        std::u16string key = table.FieldByName(kKeyField).AsString();
        // An export keeps the first 30 characters of a key: a stored key that
        // starts with the row's is its task.
        if (!key.empty() && keys.HasKeyStartingWith(key))
          continue;
        // A task without a key would be removed at the next start.
        if (key.empty())
          key = NewKey();
        ReadDBaseRow(table, tasks, key);
        keys.Add(key);
        ++imported;
      } catch (const std::exception&) {
        if (InEditMode(tasks))
          tasks.Cancel();
        ++failed;
      }
    }
    table.Close();
    if (failed == 0)
      MergeCategories(tasks, fMain.Data().SettingsFolder);
  }
  if (failed > 0) {
    ShowMessage(pl::IntToStr(failed) + kImportFailedRows);
  } else {
    ReloadCategories(fMain.todolist1(), fMain.Data().SettingsFolder);
    ShowMessage(kImportDone1 + pl::IntToStr(imported) + kImportDone2);
  }
  // The list shows the new tasks (under the filter it had).
  fMain.todolist().Reload();
}

}  // namespace tasklore
