// A ribbon: a tab bar of pages above a stack of page bodies; a page holds
// toolbars side by side, each a row of tool buttons (caption under image)
// with its caption below, and may hold any other widget (a whole selection
// page). Left of the tabs sits the application-menu button with the
// program's icon, right of them the quick-access button; each opens a QMenu
// the owner fills.
//
// Captions are the design's: "&&" in a toolbar caption shows one "&".
#pragma once

#include <functional>
#include <vector>

#include <QString>
#include <QWidget>

class QMenu;
class QStackedWidget;
class QTabBar;
class QToolButton;

namespace tasklore {

class TRibbon : public QWidget {
 public:
  explicit TRibbon(QWidget* aParent = nullptr);

  QTabBar& Tabs() const { return *fTabs; }
  QStackedWidget& Pages() const { return *fPages; }
  QToolButton& ApplicationButton() const { return *fApplicationButton; }
  QMenu& ApplicationMenu() const { return *fApplicationMenu; }
  QToolButton& QuickAccessButton() const { return *fQuickAccessButton; }
  QMenu& QuickAccessMenu() const { return *fQuickAccessMenu; }

  // A new page at the end; answers its index.
  int AddPage(const QString& aCaption);
  // A new toolbar at the end of page aPage; answers its button row.
  QWidget& AddToolBar(int aPage, const QString& aCaption);
  // A tool button at the end of a toolbar made by AddToolBar: its caption
  // under the freedesktop icon aIconName (app/AppIcons.h).
  QToolButton& AddButton(QWidget& aToolBar, const QString& aCaption, const QString& aName, const char* aIconName);
  // The size of the buttons' images.
  static constexpr int kButtonIconSize = 32;
  // aWidget at the end of page aPage.
  void AddWidget(int aPage, QWidget* aWidget);
  // The caption of a toolbar as shown.
  static QString ShownCaption(const QString& aCaption);

  int ActivePage() const;
  // Shows page aIndex (nothing for an index out of range).
  void SetActivePage(int aIndex);
  // One page back, from the first to the last; one page on, from the last
  // to the first.
  void PreviousPage();
  void NextPage();

  // The page the ribbon changed to.
  std::function<void(int aIndex)> OnPageChange;

  // aWidget at the right end of the row of tabs (the help button).
  void AddCornerWidget(QWidget* aWidget);

 private:
  QWidget& PageRow(int aPage) const;

  QTabBar* fTabs;
  QStackedWidget* fPages;
  QToolButton* fApplicationButton;
  QMenu* fApplicationMenu;
  QToolButton* fQuickAccessButton;
  QMenu* fQuickAccessMenu;
};

}  // namespace tasklore
