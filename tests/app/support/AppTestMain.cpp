// Main of the application's test program: a QApplication on the "offscreen"
// platform (unless the environment names another), the engine started as the
// application's host starts it (German system settings), and the format
// settings pinned to German, so no test depends on the machine's locale.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>

#include "app/FormatSettings.h"
#include "engine/qvEngine.h"
#include "platform/CodePages.h"
#include "platform/Locales.h"

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  quill::platform::SetSystemCodePage(1252);
  quill::platform::SetSystemDefaultLCID(1031);
  quill::InitializeEngine();
  tasklore::LoadFormatSettings(QLocale(QLocale::German, QLocale::Germany));
  int result = RUN_ALL_TESTS();
  quill::FinalizeEngine();
  return result;
}
