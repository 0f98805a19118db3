// Helpers of the GUI tests (label "gui"), which run on a real X server
// (Xvfb, started by CTest through xvfb-run): show a widget and wait until it
// is on screen, grab it into a PNG under the build tree for a reviewer to
// look at (the path is printed), and count pixels, so that every screenshot
// test also asserts what the pixels show.
#pragma once

#include <QColor>
#include <QImage>
#include <QRect>
#include <QString>

class QWidget;

namespace tasklore::test {

// Shows aWidget and waits until it is exposed and painted.
void ShowAndWait(QWidget& aWidget);

// Grabs aWidget (QWidget::grab) and saves it as "<aName>.png" in the
// screenshot folder of the build tree; prints the file's path. The image is
// in RGB32, one pixel per device-independent pixel.
QImage Screenshot(QWidget& aWidget, const QString& aName);

// The folder screenshots are saved in.
QString ScreenshotFolder();

// Pixels of aRect whose colour is exactly aColour.
int CountPixels(const QImage& aImage, const QRect& aRect, const QColor& aColour);
// Pixels of aRect whose colour differs from aBackground by more than
// aTolerance in any channel.
int CountOtherPixels(const QImage& aImage, const QRect& aRect, const QColor& aBackground, int aTolerance = 40);

}  // namespace tasklore::test
