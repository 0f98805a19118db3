// The ribbon of the main window: five pages ("Aufgaben", "Selektion",
// "Optionen" with the "E-Mail Einstellungen" button, "Notizen", "Info") with
// their toolbars and buttons, the application menu with its sub-menus and
// actions, and the quick-access menu's fourteen styles and previous/next
// page. It is put into the main window above its command row; the task
// commands, the selection page and the main window's "USB Setup
// zusammenstellen" button are placed on it. Commands of other
// parts of the window run through TRibbonHooks (each optional: the button
// does nothing without its hook).
#pragma once

#include <functional>

#include <QString>

class QAction;
class QMenu;
class QObject;
class QSplitter;
class QStackedWidget;
class QToolButton;

namespace tasklore {

class TRibbon;
class TStatisticsPage;
class TTaskCommands;
class TTaskFilterPage;
class TViewOptions;
class TfrmMain;

inline constexpr int kRibbonPageCount = 5;
inline constexpr const char16_t* kRibbonPages[kRibbonPageCount] = {u"Aufgaben", u"Selektion", u"Optionen",
                                                                   u"Notizen", u"Info"};

struct TRibbonHooks {
  std::function<void()> Report;          // "Report", "Report drucken"
  std::function<void()> SendTask;        // "Aufgabe senden", "Aufgabe als E-Mail versenden"
  std::function<void()> Export;          // "Export"
  std::function<void()> Import;          // "Import"
  std::function<void()> WebUpdate;       // "Webupdate"
  std::function<void()> About;           // "Über...", "Über das Programm"
  std::function<void()> EmailSettings;   // "E-Mail Einstellungen"
  // The ribbon changed to a page (after its own handling).
  std::function<void(int aPage)> PageChanged;
  // "Drucken" of the notes page: the preview of the current note.
  std::function<void()> PrintNote;
};

class TMainRibbon {
 public:
  TMainRibbon(TfrmMain& aMain, TTaskCommands& aCommands, TTaskFilterPage& aSelection);
  ~TMainRibbon();
  TMainRibbon(const TMainRibbon&) = delete;
  TMainRibbon& operator=(const TMainRibbon&) = delete;

  TRibbon& Ribbon() const { return *fRibbon; }
  // The "Optionen" page; its styles are in the quick-access menu.
  TViewOptions& ViewOptions() const { return *fViewOptions; }
  // The work area: the task page (the main window's splitter with the task
  // list above the notes, and the details editor beside it) and the
  // statistics page.
  QStackedWidget& WorkBench() const { return *fWorkBench; }
  QSplitter& TaskPage() const { return *fTaskPage; }
  TStatisticsPage& Statistics() const { return *fStatistics; }
  // The ribbon changed to aPage: pages 0 to 2 show the project bar, the
  // task page and clear status panel 4; page 3 hides the project bar and
  // shows the task page, which holds the notes too; page 4 hides the
  // project bar and shows the current statistics.
  void pageframe1Change(int aPage);
  TRibbonHooks Hooks;
  // A button of the ribbon by its caption (nullptr when there is none).
  QToolButton* Button(const QString& aCaption) const;
  // An action of the application menu (its sub-menus included) by its
  // caption (nullptr when there is none).
  QAction* MenuAction(const QString& aCaption) const;
  // A click on aButton runs aAction, its errors shown; the connection ends
  // with aContext (the button when none is given).
  static void OnClick(QToolButton& aButton, std::function<void()> aAction, QObject* aContext = nullptr);
  // aMenu pops up under aButton.
  static void PopupUnder(QMenu& aMenu, const QToolButton& aButton);
  // aMenu pops up under the ribbon's button of caption aCaption, or at the
  // window's top left corner when there is none.
  void PopupUnder(QMenu& aMenu, const QString& aCaption) const;

 private:
  TfrmMain& fMain;
  TTaskCommands& fCommands;
  TRibbon* fRibbon;
  TViewOptions* fViewOptions;
  QStackedWidget* fWorkBench;
  QSplitter* fTaskPage = nullptr;
  TStatisticsPage* fStatistics;
};

}  // namespace tasklore
