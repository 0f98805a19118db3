// The main window's commands of the small dialogs, the web update, help
// and the maximized window:
//   - "Kategorien", "Projekte" and "Proxy" on the "Optionen" page: the
//     word-list editors (afterwards the task list's categories, the project
//     box with the chosen project kept, and the project menu are read
//     again) and the proxy settings;
//   - "Webupdate" and "Über..." (also "Über das Programm" of the
//     application menu) through the ribbon's hooks;
//   - the ribbon's help button, which opens "tlh.chm" beside the program
//     with the desktop's program for it, and does nothing without the file;
//   - the maximize limits: the maximized window covers the available
//     geometry of its screen (the desktop's work area, without panels and
//     task bars), which a window without a frame of the window system does
//     not get by itself; restored, it goes back to where it was.
// The "USB Setup zusammenstellen" button is the main window's own.
//
// TMainPortable attaches itself to a TfrmMain and its TMainRibbon when made
// (after the ribbon, before FormCreate) and detaches when freed.
#pragma once

#include <memory>
#include <string>

#include <QPointer>
#include <QToolButton>

class QObject;
class QRect;
class QScreen;
class QWidget;

namespace tasklore {

class TMainRibbon;
class TfrmMain;

// Where a maximized main window goes on aScreen: its available geometry.
QRect MaximizedGeometry(const QScreen& aScreen);

class TMainPortable {
 public:
  TMainPortable(TfrmMain& aMain, TMainRibbon& aRibbon);
  ~TMainPortable();
  TMainPortable(const TMainPortable&) = delete;
  TMainPortable& operator=(const TMainPortable&) = delete;

  // The web update's server (the maker's; tests set a local one).
  std::u16string UpdateServer;

  QToolButton& HelpButton() const { return *fHelp; }

  // "Kategorien": the category dialog, then the task list's categories.
  void CategoriesClick();
  // "Projekte": the project dialog, then the project box (keeping the
  // chosen project when it is still listed) and the project menu.
  void ProjectsClick();
  // "Proxy": the proxy settings.
  void ProxyClick();
  // "Über...": the about box.
  void AboutClick();
  // "Webupdate": the update wizard with the proxy of section "Proxy".
  void WebUpdateClick();
  // The help button.
  void HelpClick();

 private:
  TfrmMain& fMain;
  TMainRibbon& fRibbon;
  QPointer<QToolButton> fHelp;
  std::unique_ptr<QObject> fMaximizeLimits;
};

}  // namespace tasklore
