#include "app/MainPortable.h"

#include <QEvent>
#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QWidget>
#include <QWindow>

#include "app/AppIcons.h"
#include "app/Help.h"
#include "app/MainRibbon.h"
#include "app/WebUpdate.h"
#include "app/controls/Ribbon.h"
#include "app/datamod.h"
#include "app/mainform.h"
#include "app/tasklist/TodoListModel.h"
#include "app/vAbout.h"
#include "app/vProxy.h"
#include "app/vWebUpdate.h"
#include "app/vWordList.h"

namespace tasklore {

namespace {

// Puts the watched window onto its screen's available geometry when it is
// maximized, and back onto its normal geometry when it is restored. A
// window manager that does the same leaves nothing to change. The geometry
// goes to the native window, as a window manager's would: QWidget's own
// setGeometry counts as leaving the maximized state and forgets the normal
// geometry, which the window placement saves.
class TMaximizeLimits : public QObject {
 public:
  explicit TMaximizeLimits(QWidget& aWindow) : fWindow(aWindow) {}

  bool eventFilter(QObject* aObject, QEvent* aEvent) override
  {
    if (aObject == &fWindow && aEvent->type() == QEvent::WindowStateChange)
      Apply();
    // A window shown maximized (its placement restored so) is placed once
    // the show has ended, which sets the geometry the widget had.
    if (aObject == &fWindow && aEvent->type() == QEvent::Show)
      QTimer::singleShot(0, this, [this] { Apply(); });
    return QObject::eventFilter(aObject, aEvent);
  }

 private:
  void Apply()
  {
    // Before the window is shown it has no native window; showing it
    // applies the limits then.
    QWindow* window = fWindow.windowHandle();
    if (!window || !fWindow.isVisible())
      return;
    if (fWindow.isMaximized()) {
      if (!fMaximized)
        fNormal = fWindow.normalGeometry().isValid() ? fWindow.normalGeometry() : fWindow.geometry();
      fMaximized = true;
      QScreen* screen = fWindow.screen() ? fWindow.screen() : QGuiApplication::primaryScreen();
      if (screen && fWindow.geometry() != MaximizedGeometry(*screen))
        window->setGeometry(MaximizedGeometry(*screen));
    } else if (fMaximized && !fWindow.isMinimized() && !fWindow.isFullScreen()) {
      fMaximized = false;
      if (fNormal.isValid() && fWindow.geometry() != fNormal)
        window->setGeometry(fNormal);
    }
  }

  QWidget& fWindow;
  bool fMaximized = false;
  QRect fNormal;
};

}  // namespace

QRect MaximizedGeometry(const QScreen& aScreen)
{
  // The window has no frame of the window system, so nothing of it lies
  // outside the work area.
  return aScreen.availableGeometry();
}

TMainPortable::TMainPortable(TfrmMain& aMain, TMainRibbon& aRibbon)
    : UpdateServer(kDefaultUpdateServer), fMain(aMain), fRibbon(aRibbon), fHelp(new QToolButton()),
      fMaximizeLimits(std::make_unique<TMaximizeLimits>(aMain))
{
  TRibbon& ribbon = fRibbon.Ribbon();
  // The buttons' connections end with this part (their context is its own
  // object), so a button left behind does nothing.
  QObject* context = fMaximizeLimits.get();
  auto connect = [context](QToolButton& aButton, std::function<void()> aAction) {
    TMainRibbon::OnClick(aButton, std::move(aAction), context);
  };
  // The page's toolbar of the dialogs has no caption of its own.
  QWidget& lists = ribbon.AddToolBar(2, QString());
  connect(ribbon.AddButton(lists, QStringLiteral("Kategorien"), QStringLiteral("BtnKategorien"), "emblem-favorite"),
          [this] { CategoriesClick(); });
  connect(ribbon.AddButton(lists, QStringLiteral("Projekte"), QStringLiteral("BtnProjekte"), "emblem-documents"),
          [this] { ProjectsClick(); });
  connect(ribbon.AddButton(lists, QStringLiteral("Proxy"), QStringLiteral("BtnProxy"), "preferences-system-network"),
          [this] { ProxyClick(); });

  fHelp->setObjectName(QStringLiteral("BtnHelp"));
  fHelp->setText(QStringLiteral("?"));
  fHelp->setIcon(ThemeIcon("help-browser"));
  fHelp->setAutoRaise(true);
  ribbon.AddCornerWidget(fHelp);
  connect(*fHelp, [this] { HelpClick(); });

  fRibbon.Hooks.WebUpdate = [this] { WebUpdateClick(); };
  fRibbon.Hooks.About = [this] { AboutClick(); };
  fMain.installEventFilter(fMaximizeLimits.get());
}

TMainPortable::~TMainPortable()
{
  delete fHelp.data();
  fMain.removeEventFilter(fMaximizeLimits.get());
  fRibbon.Hooks.WebUpdate = nullptr;
  fRibbon.Hooks.About = nullptr;
}

void TMainPortable::CategoriesClick()
{
  RunCategoriesCommand(fMain.todolist1(), fMain.Data().SettingsFolder, &fMain);
}

void TMainPortable::ProjectsClick()
{
  RunProjectsCommand(fMain.cboProjekte(), fMain.Data().SettingsFolder, &fMain, [this] {
    if (fMain.Hooks.BuildProjectMenu)
      fMain.Hooks.BuildProjectMenu();
  });
}

void TMainPortable::ProxyClick()
{
  TfrmProxy dialog(fMain.Data().IniFileName, &fMain);
  dialog.exec();
}

void TMainPortable::AboutClick()
{
  TfrmAbout dialog(fMain.Data().DatabaseFolder, &fMain);
  dialog.exec();
}

void TMainPortable::WebUpdateClick()
{
  RunWebUpdate(fMain.Data().IniFileName, &fMain, UpdateServer);
}

void TMainPortable::HelpClick()
{
  ShowHelp();
}

}  // namespace tasklore
