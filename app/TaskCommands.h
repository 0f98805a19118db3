// The task commands of the main window: new task, toggle done, delete, the
// project menu, the four navigation actions, the task list's own events
// (insert, select, complete check box, F2), the details editor
// `MemoDetails` bound to the task's "Details", and the automatic posts that
// never leave an edit of the task table pending when the window is
// deactivated, the details editor is left or the table closes.
//
// TTaskCommands attaches itself to a TfrmMain: it sets the window's
// BuildProjectMenu hook, the list's events, the F2 key, the task table's
// AfterScroll and BeforeClose events (calling what was set before) and
// hears the window's deactivation. The ribbon and the selection page are
// reached through the hooks below; each is optional.
//
// Every message goes through the dialogs seam. A failing post shows
// "Es ist ein Fehler aufgetreten: " + the error's message. The toggle then
// cancels its own edit, so the row keeps its stored values; a failing
// automatic post keeps the user's edit, so the change can be mended and
// stored instead of being lost.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/DateTime.h"
#include "platform/DbDataSet.h"

class QMenu;
class QObject;

namespace tasklore {

class TDBMemo;
class TTodoItem;
class TCustomTodoList;
class TfrmMain;

inline constexpr char16_t kErrorTextPrefix[] = u"Es ist ein Fehler aufgetreten: ";
inline constexpr char16_t kDeleteQuestion1[] = u"Möchten Sie die Aufgabe ";
inline constexpr char16_t kDeleteQuestion2[] = u" wirklich löschen?";
inline constexpr char16_t kDetailsField[] = u"Details";

class TTaskCommands {
 public:
  explicit TTaskCommands(TfrmMain& aMain);
  ~TTaskCommands();
  TTaskCommands(const TTaskCommands&) = delete;
  TTaskCommands& operator=(const TTaskCommands&) = delete;

  TfrmMain& Main() const { return fMain; }
  // "Ausführliche Details": the caller places it (the task-list work page).
  TDBMemo& MemoDetails() const { return *fMemoDetails; }
  QMenu& ProjektMenue() const { return *fProjectMenu; }

  // The work area shows the task list.
  std::function<void()> ShowTaskListPage;
  // The selection page goes back to "Alle Aufgaben anzeigen" (its controls
  // only; the table's filter is switched off by the caller).
  std::function<void()> ShowAllTasksSelection;
  // "Fragen vor Löschen"; without a hook the settings file's
  // "Optionen"/"AskBeforeDelete" is read.
  std::function<bool()> AskBeforeDelete;

  // "Neue Aufgabe": the filter off, a new task created today and due today
  // + "DaysUDue", written into its pending row, selected and focused.
  void BtnNeuClick();
  // "Erledigt umschalten" on the table's current row.
  void BtnErledigtClick();
  // "Aufgabe löschen": the selected task, after the question when
  // "Fragen vor Löschen" is on.
  void BtnDeleteClick();
  // "Beenden": the task list page, then the window closes.
  void BtnCloseClick();
  // The project menu: one entry per line of "projekte.txt", tagged with
  // its line number (empty without the file).
  void BuildProjectMenu();
  // The project of line aTag becomes the selected task's.
  void ProjectMenuItemClick(int aTag);
  // "Zur ersten/nächsten/vorherigen/letzten Aufgabe".
  void GotoFirstTask();
  void GotoNextTask();
  void GotoPriorTask();
  void GotoLastTask();

  // The task list's events.
  void todolist1ItemInsert(TCustomTodoList& aSender, TTodoItem& aItem, bool& aAllow);
  void todolist1ItemSelect(TCustomTodoList& aSender, TTodoItem* aItem);
  void todolist1CompleteClick(TCustomTodoList& aSender, TTodoItem& aItem);
  void todolist1KeyDown(int aKey, bool& aHandled);

  // The automatic posts.
  void FormDeactivate();
  void MemoDetailsExit();
  void tbtodoBeforeClose();
  // The table moved: the details editor shows the new row's details.
  void tbtodoAfterScroll();

  // Today + "DaysUDue" read from the settings file now (default "1"); a
  // value that is no number raises the conversion error.
  quill::platform::TDateTime NewDueDate(quill::platform::TDateTime aToday) const;

 private:
  void AutoPost();
  void ShowTaskList(bool aFirstRibbonPage);

  TfrmMain& fMain;
  std::unique_ptr<TDBMemo> fMemoDetails;
  std::unique_ptr<QMenu> fProjectMenu;
  std::unique_ptr<QObject> fDeactivateWatch;
  quill::platform::TDataSetNotifyEvent fPreviousAfterScroll;
  quill::platform::TDataSetNotifyEvent fPreviousBeforeClose;
};

// Today's date without a time.
quill::platform::TDateTime Today();

}  // namespace tasklore
