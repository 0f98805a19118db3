/*
 * Carries a window's geometry and a splitter's division between settings and widgets. Restore
 * reads the edges and the maximized flag that Save wrote under the same section and file name, so
 * both need the file name set beforehand. The splitter part keeps a wanted size apart from whether
 * it currently fits, and tries it again on each resize until it is released.
 */
#include "app/FormPlacement.h"

#include <QEvent>
#include <QRect>
#include <QSplitter>
#include <QSplitterHandle>
#include <QWidget>

#include "app/Settings.h"
#include "app/UDF/tools.h"
#include "app/mail/EmailOptions.h"

namespace tasklore {

namespace {

// Passed as the default when reading, so an absent key differs from a stored 0 or a negative
// coordinate, which is valid on a screen left of the main one.
constexpr int kMissing = INT32_MIN;

// The smallest extent of a pane along the splitter: its minimum size or,
// when larger, the minimum its contents need.
int MinimumExtent(const QWidget* aPane, Qt::Orientation aOrientation)
{
  if (aPane == nullptr)
    return 0;
  // A widget without a size hint reports -1 here; the maximum with its minimum size keeps the
  // result from going negative.
  if (aOrientation == Qt::Vertical)
    return std::max(aPane->minimumHeight(), aPane->minimumSizeHint().height());
  return std::max(aPane->minimumWidth(), aPane->minimumSizeHint().width());
}

}  // namespace

bool TFormPlacement::Restore(QWidget& aWindow) const
{
  int left = ReadLayoutValue(fSection, u"Left", kMissing, fIniFileName);
  int top = ReadLayoutValue(fSection, u"Top", kMissing, fIniFileName);
  int right = ReadLayoutValue(fSection, u"Right", kMissing, fIniFileName);
  int bottom = ReadLayoutValue(fSection, u"Bottom", kMissing, fIniFileName);
  if (left == kMissing || top == kMissing || right == kMissing || bottom == kMissing || right <= left ||
      bottom <= top)
    return false;
  QSize size(std::max(right - left, aWindow.minimumWidth()), std::max(bottom - top, aWindow.minimumHeight()));
  aWindow.setGeometry(QRect(QPoint(left, top), size));
  bool maximized = false;
  // An unreadable flag counts as not maximized; the geometry applied above stays.
  try {
    maximized = StrToBool(ReadIniString(fSection, u"Maximized", u"0", fIniFileName));
  } catch (const std::exception&) {
    maximized = false;
  }
  // Set after the geometry, so that leaving the maximized state has the stored rectangle to return
  // to.
  if (maximized)
    aWindow.setWindowState(aWindow.windowState() | Qt::WindowMaximized);
  return true;
}

void TFormPlacement::Save(const QWidget& aWindow) const
{
  bool maximized = aWindow.isMaximized();
  QRect normal = maximized ? aWindow.normalGeometry() : aWindow.geometry();
  if (!normal.isValid())
    normal = aWindow.geometry();
  WriteLayoutValue(fSection, u"Left", normal.left(), fIniFileName);
  WriteLayoutValue(fSection, u"Top", normal.top(), fIniFileName);
  // QRect::right() would be one less than left + width. Left 100 and width 800 store 900, from
  // which Restore gets 800 again.
  WriteLayoutValue(fSection, u"Right", normal.left() + normal.width(), fIniFileName);
  WriteLayoutValue(fSection, u"Bottom", normal.top() + normal.height(), fIniFileName);
  WriteIniString(fSection, u"Maximized", BoolToIniStr(maximized), fIniFileName);
}

TSplitterPosition::TSplitterPosition(QSplitter& aSplitter) : QObject(&aSplitter), fSplitter(aSplitter)
{
  fSplitter.installEventFilter(this);
  // A handle dragged by the user sets the size from then on.
  connect(&fSplitter, &QSplitter::splitterMoved, this, [this] { fHeld = -1; });
}

void TSplitterPosition::Hold(int aFirst)
{
  fHeld = aFirst < 0 ? -1 : aFirst;
  // Cleared first, because Apply may return before it decides whether the new size fits.
  fApplied = false;
  Apply();
}

int TSplitterPosition::First() const
{
  // A held size that does not fit is not reported; the splitter's actual size is.
  if (fHeld >= 0 && fApplied)
    return fHeld;
  return fSplitter.sizes().value(0);
}

bool TSplitterPosition::eventFilter(QObject* aWatched, QEvent* aEvent)
{
  // Before the splitter's own handling, which then keeps the sizes set
  // here.
  if (aWatched == &fSplitter && aEvent->type() == QEvent::Resize)
    Apply();
  // Answering true would swallow the event and keep the splitter from laying out its panes.
  return false;
}

void TSplitterPosition::Apply()
{
  if (fHeld < 0)
    return;
  const QList<int> sizes = fSplitter.sizes();
  if (sizes.size() != 2)
    return;
  // The room of both panes at the splitter's size now (at a resize the
  // panes still have their old sizes).
  const Qt::Orientation orientation = fSplitter.orientation();
  auto pick = [orientation](QSize aSize) { return orientation == Qt::Vertical ? aSize.height() : aSize.width(); };
  // With 600 pixels and a handle of 5, 595 remain; holding 200 leaves 395 for the second pane.
  const int total = pick(fSplitter.contentsRect().size()) - pick(fSplitter.handle(1)->sizeHint());
  // Only fApplied changes when the size does not fit; fHeld stays, so a later, larger resize can
  // apply it.
  fApplied = fHeld >= MinimumExtent(fSplitter.widget(0), orientation) &&
             total - fHeld >= MinimumExtent(fSplitter.widget(1), orientation);
  if (fApplied && sizes[0] != fHeld)
    fSplitter.setSizes({fHeld, total - fHeld});
}

}  // namespace tasklore
