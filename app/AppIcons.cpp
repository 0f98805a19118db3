#include "app/AppIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace tasklore {

namespace {

QPixmap DrawProgramIcon(int aSize)
{
  QPixmap pixmap(aSize, aSize);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(aSize / 64.0, aSize / 64.0);
  // The tile.
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x2a, 0x6e, 0xbb));
  painter.drawRoundedRect(QRectF(2, 2, 60, 60), 10, 10);
  // The sheet with its lines.
  painter.setBrush(Qt::white);
  painter.drawRoundedRect(QRectF(14, 9, 36, 46), 3, 3);
  painter.setBrush(QColor(0x9a, 0xb3, 0xd5));
  for (int line = 0; line < 4; ++line)
    painter.drawRect(QRectF(27, 17 + line * 9, 18, 3));
  // The check mark beside the first lines.
  QPen check(QColor(0x2e, 0x8b, 0x57), 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(check);
  painter.setBrush(Qt::NoBrush);
  QPainterPath mark;
  mark.moveTo(17, 24);
  mark.lineTo(21, 29);
  mark.lineTo(29, 16);
  painter.drawPath(mark);
  return pixmap;
}

}  // namespace

QIcon ProgramIcon()
{
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256})
    icon.addPixmap(DrawProgramIcon(size));
  return icon;
}

QIcon ThemeIcon(const char* aName)
{
  // Adwaita stands in behind the desktop's own theme, and is the theme
  // where no desktop names one (as under a virtual X server) or only the
  // bare "hicolor" base.
  static const bool themed = [] {
    const QString adwaita = QStringLiteral("Adwaita");
    QIcon::setFallbackThemeName(adwaita);
    const QString desktop = QIcon::themeName();
    if (desktop.isEmpty() || desktop == QStringLiteral("hicolor"))
      QIcon::setThemeName(adwaita);
    return true;
  }();
  (void)themed;
  return QIcon::fromTheme(QString::fromLatin1(aName));
}

}  // namespace tasklore
