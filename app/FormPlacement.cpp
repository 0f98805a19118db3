#include "app/FormPlacement.h"

#include <QRect>
#include <QWidget>

#include "app/Settings.h"
#include "app/UDF/tools.h"
#include "app/mail/EmailOptions.h"

namespace tasklore {

namespace {

constexpr int kMissing = INT32_MIN;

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
  try {
    maximized = StrToBool(ReadIniString(fSection, u"Maximized", u"0", fIniFileName));
  } catch (const std::exception&) {
    maximized = false;
  }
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
  WriteLayoutValue(fSection, u"Right", normal.left() + normal.width(), fIniFileName);
  WriteLayoutValue(fSection, u"Bottom", normal.top() + normal.height(), fIniFileName);
  WriteIniString(fSection, u"Maximized", BoolToIniStr(maximized), fIniFileName);
}

}  // namespace tasklore
