/*
 * Carries out the task commands of the main window: new, done, delete, project, navigation and
 * in-place editing. The constructor hooks the object into the task list, the task table and the
 * window, and the destructor takes the hooks out again. The list and the table each have a current
 * row: selecting an item moves the table to the item's key, and each scroll of the table reloads
 * the details memo. Pending edits are posted by AutoPost when the window is deactivated, the memo
 * is left or the table closes. The main window's Deleting flag holds back other commands during a
 * deletion.
 */
#include "app/TaskCommands.h"

#include <cmath>

#include <QAction>
#include <QComboBox>
#include <QEvent>
#include <QMenu>

#include "app/DataSetScope.h"
#include "app/Dialogs.h"
#include "app/Settings.h"
#include "app/UDF/tools.h"
#include "app/controls/DBMemo.h"
#include "app/datamod.h"
#include "app/mainform.h"
#include "app/tasklist/DBTodoList.h"
#include "app/tasklist/TodoListView.h"
#include "app/vWordList.h"
#include "engine/dataset/qvdbTable.h"
#include "platform/DbFields.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"

namespace tasklore {

namespace pl = quill::platform;

namespace {

// Posts the task table when the main window is deactivated.
class TDeactivateWatch : public QObject {
 public:
  explicit TDeactivateWatch(TTaskCommands& aCommands) : fCommands(aCommands) {}
  bool eventFilter(QObject* aObject, QEvent* aEvent) override
  {
    // The event is only observed: the base class result is returned, so the window still handles
    // it. RunShowingErrors keeps exceptions from travelling through Qt's event delivery.
    if (aEvent->type() == QEvent::WindowDeactivate)
      RunShowingErrors([this] { fCommands.FormDeactivate(); });
    return QObject::eventFilter(aObject, aEvent);
  }

 private:
  TTaskCommands& fCommands;
};

// Sets a flag for a scope.
class TFlagScope {
 public:
  explicit TFlagScope(bool& aFlag) : fFlag(aFlag) { fFlag = true; }
  // The flag is set to false, not to its former value, so scopes on the same flag must not be
  // nested. The destructor also runs when the guarded work throws.
  ~TFlagScope() { fFlag = false; }
  TFlagScope(const TFlagScope&) = delete;
  TFlagScope& operator=(const TFlagScope&) = delete;

 private:
  bool& fFlag;
};

QString ToQ(std::u16string_view aText)
{
  // The length is passed because a string view need not end in a null character.
  return QString::fromUtf16(aText.data(), static_cast<qsizetype>(aText.size()));
}

std::u16string ErrorText(const std::exception& aError)
{
  return pl::Utf8ToUtf16(aError.what());
}

}  // namespace

pl::TDateTime Today()
{
  // The whole part of a TDateTime is the day and the fraction the time, so 45000.75 becomes 45000.
  return std::floor(pl::Now());
}

TTaskCommands::TTaskCommands(TfrmMain& aMain)
    : fMain(aMain), fMemoDetails(std::make_unique<TDBMemo>()), fProjectMenu(std::make_unique<QMenu>())
{
  fMemoDetails->setObjectName(QStringLiteral("MemoDetails"));
  fMemoDetails->SetDataField(kDetailsField);
  fMemoDetails->SetDataSource(&fMain.Data().dsTodo());
  fMemoDetails->OnExit = [this] { MemoDetailsExit(); };
  fProjectMenu->setObjectName(QStringLiteral("ProjektMenue"));

  fMain.Hooks.BuildProjectMenu = [this] { BuildProjectMenu(); };
  TDBTodoList& list = fMain.todolist();
  list.OnItemInsert = [this](TCustomTodoList& s, TTodoItem& i, bool& a) { todolist1ItemInsert(s, i, a); };
  list.OnItemSelect = [this](TCustomTodoList& s, TTodoItem* i) { todolist1ItemSelect(s, i); };
  list.OnCompleteClick = [this](TCustomTodoList& s, TTodoItem& i) { todolist1CompleteClick(s, i); };
  fMain.todolist1().OnKeyDown = [this](int aKey, Qt::KeyboardModifiers, bool& aHandled) {
    todolist1KeyDown(aKey, aHandled);
  };
  quill::TqvTable& tasks = fMain.Data().tbtodo();
  // The former handlers are kept for the destructor to put back. Whatever hooks these events later
  // must unhook before this object goes, or its handler is overwritten.
  fPreviousAfterScroll = Chain(tasks.AfterScroll, [this] { tbtodoAfterScroll(); });
  fPreviousBeforeClose = Chain(tasks.BeforeClose, [this] { tbtodoBeforeClose(); });
  fDeactivateWatch = std::make_unique<TDeactivateWatch>(*this);
  fMain.installEventFilter(fDeactivateWatch.get());
}

TTaskCommands::~TTaskCommands()
{
  // The hooks capture this object, so they must be gone before its members are. The main window
  // and its data module must therefore outlive it.
  fMain.removeEventFilter(fDeactivateWatch.get());
  TDBTodoList& list = fMain.todolist();
  list.OnItemInsert = nullptr;
  list.OnItemSelect = nullptr;
  list.OnCompleteClick = nullptr;
  fMain.todolist1().OnKeyDown = nullptr;
  fMain.Hooks.BuildProjectMenu = nullptr;
  quill::TqvTable& tasks = fMain.Data().tbtodo();
  tasks.AfterScroll = fPreviousAfterScroll;
  tasks.BeforeClose = fPreviousBeforeClose;
  fMemoDetails->SetDataSource(nullptr);
}

pl::TDateTime TTaskCommands::NewDueDate(pl::TDateTime aToday) const
{
  // Read at each call, so a changed option counts for the next task. With "DaysUDue" at 3, day
  // 45000 gives 45003; a text that is no number raises.
  return aToday + pl::StrToInt(ReadSetting(kOptionsSection, u"DaysUDue", fMain.Data().IniFileName));
}

void TTaskCommands::ShowTaskList(bool aFirstRibbonPage)
{
  if (aFirstRibbonPage && fMain.Hooks.ShowFirstPage)
    fMain.Hooks.ShowFirstPage();
  if (ShowTaskListPage)
    ShowTaskListPage();
}

void TTaskCommands::BtnNeuClick()
{
  quill::TqvTable& tasks = fMain.Data().tbtodo();
  TDBTodoList& list = fMain.todolist();
  // A filter could hide the new task, so it is switched off, the base filter and the project box
  // are reset to match, and the list is read again before the item is added.
  if (tasks.Filtered()) {
    tasks.SetFiltered(false);
    fMain.BaseFilter.clear();
    if (ShowAllTasksSelection)
      ShowAllTasksSelection();
    QComboBox& projects = fMain.cboProjekte();
    const int all = projects.findText(ToQ(kAllProjects));
    if (all >= 0)
      projects.setCurrentIndex(all);
    else
      projects.setCurrentText(ToQ(kAllProjects));
    list.Reload();
  }
  ShowTaskList(true);
  TTodoItem& item = list.AddItem();
  const pl::TDateTime today = Today();
  const pl::TDateTime due = NewDueDate(today);
  item.SetCreationDate(today);
  item.SetDueDate(due);
  // The dates go into the pending row too, so they are stored with it
  // whenever it is posted.
  const TTodoFields& fields = list.TodoFields();
  // Fields can be set only while the row is in insert or edit state. If the row cannot be found by
  // its key, the command ends here, without selecting the item.
  if (tasks.State() != pl::dsInsert && tasks.State() != pl::dsEdit) {
    // The row was posted already (a move of the table posts it): it is
    // changed again, and the change stays pending like the new row.
    if (!tasks.Locate(fields.KeyField, pl::Variant(item.DBKey()), pl::loNone))
      return;
    tasks.Edit();
  }
  tasks.FieldByName(fields.CreationDateField)->SetAsDateTime(today);
  tasks.FieldByName(fields.DueDateField)->SetAsDateTime(due);
  item.Select();
  fMain.todolist1().setFocus();
}

void TTaskCommands::todolist1ItemInsert(TCustomTodoList&, TTodoItem& aItem, bool&)
{
  // Items inserted while a deletion runs are not given new dates.
  if (fMain.Deleting)
    return;
  const pl::TDateTime today = Today();
  aItem.SetCreationDate(today);
  aItem.SetDueDate(NewDueDate(today));
  fMain.todolist1().viewport()->update();
}

void TTaskCommands::BtnErledigtClick()
{
  if (fMain.Deleting)
    return;
  quill::TqvTable& tasks = fMain.Data().tbtodo();
  try {
    // Edit comes before the flag is read and reversed, so false becomes true and today's date is
    // stored with it in the same Post.
    tasks.Edit();
    pl::TField* complete = tasks.FieldByName(u"Complete");
    const bool done = !complete->GetAsBoolean();
    complete->SetAsBoolean(done);
    if (done)
      tasks.FieldByName(u"CompDate")->SetAsDateTime(Today());
    tasks.Post();
  } catch (const std::exception& e) {
    ShowInfo(kErrorTextPrefix + ErrorText(e));
    // A failed change is cancelled here, unlike in AutoPost, which leaves the edit open.
    if (tasks.Active() && tasks.State() != pl::dsBrowse)
      tasks.Cancel();
  }
}

void TTaskCommands::todolist1CompleteClick(TCustomTodoList&, TTodoItem&)
{
  TDBTodoList& list = fMain.todolist();
  const int index = list.ItemIndex();
  if (index < 0 || index >= list.Items().Count())
    return;
  TTodoItem& item = list.Items()[index];
  // The date follows the item's own flag: today when complete, 0 as "no date" when not.
  // UpdateRecordForItem then carries the item to its record.
  item.SetCompletionDate(item.Complete() ? Today() : 0);
  list.UpdateRecordForItem(item);
}

void TTaskCommands::BtnDeleteClick()
{
  ShowTaskList(true);
  TDBTodoList& list = fMain.todolist();
  const int index = list.ItemIndex();
  if (index < 0 || index >= list.Items().Count())
    return;
  TTodoItem& item = list.Items()[index];
  // The AskBeforeDelete callback, when set, takes the place of the stored option. With asking
  // switched off, no question appears.
  const bool ask = AskBeforeDelete ? AskBeforeDelete()
                                   : ReadSettingFlag(kOptionsSection, u"AskBeforeDelete", fMain.Data().IniFileName);
  if (ask && AskYesNo(kDeleteQuestion1 + item.Subject() + kDeleteQuestion2) != idYes)
    return;
  // Set only after the user has agreed, and held to the end of the method, so the done command, F2
  // and the insert handler do nothing while the record goes.
  TFlagScope deleting(fMain.Deleting);
  // Focus leaves the list and the memo before their record is removed.
  fMain.cboProjekte().setFocus();
  list.DeleteItemAndRecord(item);
  if (list.Items().Count() > 0)
    list.SetItemIndex(0);
  // Reloaded even when no item is left, so the memo does not keep the deleted task's text.
  fMemoDetails->LoadFromField();
}

void TTaskCommands::BtnCloseClick()
{
  ShowTaskList(false);
  fMain.close();
}

void TTaskCommands::BuildProjectMenu()
{
  // Clearing deletes the menu's own actions and with them their connections. If the word list
  // cannot be loaded, the menu stays empty.
  fProjectMenu->clear();
  const std::u16string fileName = WordListFileName(fMain.Data().SettingsFolder, kProjectFile);
  QStringList projects;
  if (!LoadWordList(fileName, projects))
    return;
  for (int line = 0; line < projects.size(); ++line) {
    // A "&" in a project is shown, not taken as a shortcut mark.
    QString caption = projects[line];
    QAction* action = fProjectMenu->addAction(caption.replace(QLatin1Char('&'), QStringLiteral("&&")));
    // The line number in the file is the entry's identity: the handler passes it to
    // ProjectMenuItemClick, which looks the project up by it. The caption would not do, since
    // "R&D" is changed to "R&&D".
    action->setData(line);
    QObject::connect(action, &QAction::triggered, action,
                     [this, line] { RunShowingErrors([this, line] { ProjectMenuItemClick(line); }); });
  }
}

void TTaskCommands::ProjectMenuItemClick(int aTag)
{
  quill::TqvTable& tasks = fMain.Data().tbtodo();
  const std::u16string fileName = WordListFileName(fMain.Data().SettingsFolder, kProjectFile);
  if (!pl::FileExists(fileName) || !tasks.Active() || tasks.Eof())
    return;
  // The file is read again: the entry on the clicked line is the one shown
  // on the menu when the list was edited after the menu was built.
  QStringList projects;
  LoadWordList(fileName, projects);
  TDBTodoList& list = fMain.todolist();
  const int index = list.ItemIndex();
  // Both indexes are checked, since the file may have become shorter since the menu was built and
  // no task may be chosen.
  if (aTag < 0 || aTag >= projects.size() || index < 0 || index >= list.Items().Count())
    return;
  TTodoItem& item = list.Items()[index];
  item.SetProject(projects[aTag].toStdU16String());
  list.UpdateRecordForItem(item);
  fMain.todolist1().viewport()->update();
}

void TTaskCommands::GotoFirstTask()
{
  ShowTaskList(false);
  // The command moves the table, not the list; the table's AfterScroll hook then reloads the memo.
  // The other three navigation commands work the same way.
  fMain.Data().tbtodo().First();
  fMain.todolist1().setFocus();
}

void TTaskCommands::GotoNextTask()
{
  ShowTaskList(false);
  fMain.Data().tbtodo().Next();
  fMain.todolist1().setFocus();
}

void TTaskCommands::GotoPriorTask()
{
  ShowTaskList(true);
  fMain.Data().tbtodo().Prior();
  fMain.todolist1().setFocus();
}

void TTaskCommands::GotoLastTask()
{
  ShowTaskList(false);
  fMain.Data().tbtodo().Last();
  fMain.todolist1().setFocus();
}

void TTaskCommands::todolist1ItemSelect(TCustomTodoList&, TTodoItem* aItem)
{
  quill::TqvTable& tasks = fMain.Data().tbtodo();
  // No move is tried for a missing item, a closed table or an item without a key. The memo is
  // reloaded in those cases too.
  if (aItem && tasks.Active() && !aItem->DBKey().empty())
    tasks.Locate(u"key", pl::Variant(aItem->DBKey()), pl::loNone);
  fMemoDetails->LoadFromField();
}

void TTaskCommands::todolist1KeyDown(int aKey, bool& aHandled)
{
  if (aKey != Qt::Key_F2)
    return;
  // F2 counts as handled even when nothing can be edited, so the view does not act on it as well.
  aHandled = true;
  if (fMain.Deleting)
    return;
  // In-place editing from the subject on.
  TTodoListView& view = fMain.todolist1();
  const int index = fMain.todolist().ItemIndex();
  if (index < 0)
    return;
  // The trigger is added to those already set and stays on afterwards. Column 1 of the item's row
  // is where editing starts.
  view.setEditTriggers(view.editTriggers() | QAbstractItemView::EditKeyPressed);
  view.edit(view.ViewIndex(index, 1));
}

void TTaskCommands::AutoPost()
{
  quill::TqvTable& tasks = fMain.Data().tbtodo();
  // A table in browse state has nothing to post, so AutoPost may be called at any time and as
  // often as needed.
  if (!tasks.Active() || tasks.State() == pl::dsBrowse)
    return;
  try {
    tasks.Post();
  } catch (const std::exception& e) {
    // The user hears why the change could not be stored; the edit stays,
    // so that the change can be mended and stored instead of being lost.
    ShowInfo(kErrorTextPrefix + ErrorText(e));
  }
}

void TTaskCommands::FormDeactivate()
{
  AutoPost();
}

void TTaskCommands::MemoDetailsExit()
{
  AutoPost();
}

void TTaskCommands::tbtodoBeforeClose()
{
  // Runs before the close, while the pending row can still be posted. AutoPost shows a failed Post
  // itself and does not raise it into the close.
  AutoPost();
}

void TTaskCommands::tbtodoAfterScroll()
{
  fMemoDetails->LoadFromField();
}

}  // namespace tasklore
