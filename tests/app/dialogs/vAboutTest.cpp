// The about box's texts and folders, and the help button.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "app/Help.h"
#include "app/UDF/tools.h"
#include "app/vAbout.h"
#include "platform/SysUtils.h"
#include "tests/app/support/ScriptedDialogs.h"
#include "tests/support/TestSupport.h"

namespace tasklore {
namespace vAbout_test {
namespace {

namespace pl = quill::platform;

// Makes the temporary folder the program folder for one test. That setting outlives the fixture
// object, so TearDown sets it back to empty for the tests that follow.
class AboutTest : public quill::test::TempDirTest {
 protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    // Has to come after the base class's SetUp, which prepares the folder that TempDir() names.
    SetProgramFolder(pl::Utf8ToUtf16(TempDir().string()));
  }
  void TearDown() override
  {
    SetProgramFolder(u"");
    TempDirTest::TearDown();
  }
  // The folder is set without a slash at its end, but the program shows it and builds paths from
  // it with one.
  std::u16string ProgramFolder() const { return pl::Utf8ToUtf16(TempDir().string()) + u"/"; }
};

TEST_F(AboutTest, ShowsVersionAndFolders)
{
  TfrmAbout about(u"/home/anna/.local/share/pelk/pelk.tasklore/");
  EXPECT_EQ(about.windowTitle(), QStringLiteral("\u00DCber...."));
  EXPECT_EQ(about.PagerCaption().text(), QStringLiteral("\u00DCber Pelk.Tasklore"));
  EXPECT_EQ(about.VersionLabel().text(), QStringLiteral("Version 3.12"));
  EXPECT_EQ(about.ProgramFolderLabel().text(), QString::fromStdU16String(ProgramFolder()));
  EXPECT_EQ(about.DatabaseFolderLabel().text(), QStringLiteral("/home/anna/.local/share/pelk/pelk.tasklore/"));
  QStringList captions;
  // These captions are searched for among all the labels, so their place in the dialog may change.
  for (QLabel* label : about.findChildren<QLabel*>())
    captions << label->text();
  EXPECT_TRUE(captions.contains(QStringLiteral("Programmpfad:")));
  EXPECT_TRUE(captions.contains(QStringLiteral("Datenbankpfad:")));
  // Shown first, so that being invisible after the click means that OK closed it.
  about.show();
  about.OKButton().click();
  EXPECT_EQ(about.result(), QDialog::Accepted);
  EXPECT_FALSE(about.isVisible());
}

TEST_F(AboutTest, HelpOpensTheHelpFileOnlyWhenItIsThere)
{
  {
    test::TScriptedDialogs dialogs;  // any call would fail the test
    EXPECT_TRUE(ApplicationHelpFile().empty());
    EXPECT_FALSE(ShowHelp());
    std::filesystem::create_directory(TempDir() / "tlh.chm");  // a folder is no help file
    EXPECT_FALSE(ShowHelp());
    EXPECT_TRUE(dialogs.Calls().empty());
  }
  std::filesystem::remove(TempDir() / "tlh.chm");
  // The stream is a temporary and closes at the end of the statement, so the file is on disk
  // before ShowHelp looks for it.
  std::ofstream(TempDir() / "tlh.chm") << "ITSF";
  test::TScriptedDialogs dialogs;
  dialogs.AnswerOpenWith(true);
  EXPECT_TRUE(ShowHelp());
  ASSERT_EQ(dialogs.Calls().size(), 1u);
  EXPECT_EQ(dialogs.Calls()[0].Kind, test::TDialogCallKind::dcOpenWith);
  EXPECT_EQ(dialogs.Calls()[0].Text, ProgramFolder() + u"tlh.chm");
}

}  // namespace
}  // namespace vAbout_test
}  // namespace tasklore
