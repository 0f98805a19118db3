/*
 * Puts widgets on screen, turns them into images and counts pixels in them, so that a test can
 * assert what was drawn. A test calls ShowAndWait first, then Screenshot, and passes the returned
 * image with a rectangle to a counter. Rectangles are relative to the top left corner of the
 * grabbed widget.
 */
#include "tests/app/gui/GuiTest.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTest>
#include <QWidget>

namespace tasklore::test {

void ShowAndWait(QWidget& aWidget)
{
  aWidget.show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&aWidget));
  QApplication::processEvents();
}

QString ScreenshotFolder()
{
  return QStringLiteral(TASKLORE_SCREENSHOT_DIR);
}

QImage Screenshot(QWidget& aWidget, const QString& aName)
{
  QApplication::processEvents();
  QImage image = aWidget.grab().toImage().convertToFormat(QImage::Format_RGB32);
  QDir().mkpath(ScreenshotFolder());
  QString path = QDir(ScreenshotFolder()).absoluteFilePath(aName + QStringLiteral(".png"));
  EXPECT_TRUE(image.save(path, "PNG")) << path.toStdString();
  std::printf("screenshot: %s (platform %s)\n", path.toUtf8().constData(),
              QApplication::platformName().toUtf8().constData());
  return image;
}

int CountPixels(const QImage& aImage, const QRect& aRect, const QColor& aColour)
{
  QRect rect = aRect.intersected(aImage.rect());
  // QColor::rgb() has alpha 255, as do the pixels of an RGB32 image, so whole values can be
  // compared.
  QRgb want = aColour.rgb();
  int count = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x)
      if (aImage.pixel(x, y) == want)
        ++count;
  return count;
}

int CountOtherPixels(const QImage& aImage, const QRect& aRect, const QColor& aBackground, int aTolerance)
{
  // Clipping keeps pixelColor inside the image; a rectangle wholly outside becomes empty and
  // counts 0.
  QRect rect = aRect.intersected(aImage.rect());
  int count = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x) {
      QColor c = aImage.pixelColor(x, y);
      // With tolerance 40 and a background channel of 240, a value of 200 is not counted but 199
      // is.
      if (std::abs(c.red() - aBackground.red()) > aTolerance ||
          std::abs(c.green() - aBackground.green()) > aTolerance ||
          std::abs(c.blue() - aBackground.blue()) > aTolerance)
        ++count;
    }
  return count;
}

}  // namespace tasklore::test
