/*
 * Lays out a row of buttons and tabs above a stack of pages and keeps the two in step. A tab and
 * its page share one index, because AddPage appends to both and currentChanged carries the tab's
 * index over to the stack. Pages are filled from the outside in: AddPage gives the index for
 * AddToolBar, whose returned button row goes to AddButton.
 */
#include "app/controls/Ribbon.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QStackedWidget>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/AppIcons.h"

namespace tasklore {

TRibbon::TRibbon(QWidget* aParent) : QWidget(aParent)
{
  setObjectName(QStringLiteral("pageframe1"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* top = new QHBoxLayout();
  top->setContentsMargins(2, 2, 2, 0);
  fApplicationButton = new QToolButton(this);
  fApplicationButton->setObjectName(QStringLiteral("ApplicationButton"));
  fApplicationButton->setIcon(ProgramIcon());
  fApplicationButton->setIconSize(QSize(24, 24));
  fApplicationButton->setPopupMode(QToolButton::InstantPopup);
  fApplicationMenu = new QMenu(fApplicationButton);
  fApplicationButton->setMenu(fApplicationMenu);
  top->addWidget(fApplicationButton);
  fQuickAccessButton = new QToolButton(this);
  fQuickAccessButton->setObjectName(QStringLiteral("QuickAccess"));
  fQuickAccessButton->setArrowType(Qt::DownArrow);
  fQuickAccessButton->setPopupMode(QToolButton::InstantPopup);
  fQuickAccessMenu = new QMenu(fQuickAccessButton);
  fQuickAccessButton->setMenu(fQuickAccessMenu);
  top->addWidget(fQuickAccessButton);
  fTabs = new QTabBar(this);
  fTabs->setDrawBase(false);
  fTabs->setExpanding(false);
  top->addWidget(fTabs);
  // Stays between the tabs and whatever AddCornerWidget appends, which pushes the latter to the
  // right edge.
  top->addStretch(1);
  column->addLayout(top);
  fPages = new QStackedWidget(this);
  fPages->setFrameShape(QFrame::StyledPanel);
  column->addWidget(fPages);
  // The index is -1 when no tab is current. The stack is switched before OnPageChange runs, so the
  // callback already finds the new page showing.
  QObject::connect(fTabs, &QTabBar::currentChanged, this, [this](int aIndex) {
    if (aIndex < 0)
      return;
    fPages->setCurrentIndex(aIndex);
    if (OnPageChange)
      OnPageChange(aIndex);
  });
}

int TRibbon::AddPage(const QString& aCaption)
{
  auto* page = new QWidget(fPages);
  auto* row = new QHBoxLayout(page);
  row->setContentsMargins(4, 2, 4, 2);
  // The closing stretch keeps the page's widgets to the left; AddWidget relies on it being the
  // last item.
  row->addStretch(1);
  fPages->addWidget(page);
  // The first tab added becomes current and would emit currentChanged. Blocking it keeps
  // OnPageChange quiet while the ribbon is built; the stack shows its first page without help.
  const QSignalBlocker blocker(fTabs);
  return fTabs->addTab(aCaption);
}

QWidget& TRibbon::PageRow(int aPage) const
{
  return *fPages->widget(aPage);
}

void TRibbon::AddWidget(int aPage, QWidget* aWidget)
{
  auto* row = static_cast<QHBoxLayout*>(PageRow(aPage).layout());
  // Before the closing stretch.
  row->insertWidget(row->count() - 1, aWidget);
}

// A label without a buddy shows "&" literally, so the doubled form must be reduced: "A && B"
// becomes "A & B".
QString TRibbon::ShownCaption(const QString& aCaption)
{
  QString shown = aCaption;
  return shown.replace(QStringLiteral("&&"), QStringLiteral("&"));
}

// Returns the inner button row, not the frame around it, because AddButton appends to the layout
// of the widget it gets. The object name keeps the caption unreduced.
QWidget& TRibbon::AddToolBar(int aPage, const QString& aCaption)
{
  auto* toolBar = new QFrame(&PageRow(aPage));
  toolBar->setObjectName(aCaption);
  toolBar->setFrameShape(QFrame::StyledPanel);
  auto* column = new QVBoxLayout(toolBar);
  column->setContentsMargins(3, 2, 3, 1);
  column->setSpacing(1);
  auto* buttons = new QWidget(toolBar);
  auto* buttonRow = new QHBoxLayout(buttons);
  buttonRow->setContentsMargins(0, 0, 0, 0);
  buttonRow->setSpacing(2);
  column->addWidget(buttons, 1);
  auto* caption = new QLabel(ShownCaption(aCaption), toolBar);
  caption->setAlignment(Qt::AlignCenter);
  caption->setObjectName(QStringLiteral("caption"));
  column->addWidget(caption);
  AddWidget(aPage, toolBar);
  return *buttons;
}

QToolButton& TRibbon::AddButton(QWidget& aToolBar, const QString& aCaption, const QString& aName,
                                const char* aIconName)
{
  auto* button = new QToolButton(&aToolBar);
  button->setObjectName(aName);
  button->setText(aCaption);
  button->setIcon(ThemeIcon(aIconName));
  button->setIconSize(QSize(kButtonIconSize, kButtonIconSize));
  button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  button->setAutoRaise(true);
  button->setMinimumSize(64, 44);
  aToolBar.layout()->addWidget(button);
  return *button;
}

int TRibbon::ActivePage() const
{
  return fTabs->currentIndex();
}

void TRibbon::SetActivePage(int aIndex)
{
  // Selecting the page already active emits no signal, so OnPageChange is not called again.
  if (aIndex >= 0 && aIndex < fTabs->count())
    fTabs->setCurrentIndex(aIndex);
}

void TRibbon::PreviousPage()
{
  const int count = fTabs->count();
  // With three pages, 2 goes to 1 and 0 wraps to 2; an index of -1 also leads to the last page.
  if (count > 0)
    SetActivePage(ActivePage() <= 0 ? count - 1 : ActivePage() - 1);
}

void TRibbon::NextPage()
{
  const int count = fTabs->count();
  // With three pages, 2 wraps to 0.
  if (count > 0)
    SetActivePage(ActivePage() >= count - 1 ? 0 : ActivePage() + 1);
}

void TRibbon::AddCornerWidget(QWidget* aWidget)
{
  // The tab row is the first item of the column, its stretch before the
  // corner widgets.
  auto* top = static_cast<QHBoxLayout*>(layout()->itemAt(0)->layout());
  aWidget->setParent(this);
  // Appended after the stretch, so several corner widgets stand in the order they were added.
  top->addWidget(aWidget);
}

}  // namespace tasklore
