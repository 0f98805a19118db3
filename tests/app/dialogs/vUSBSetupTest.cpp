// The portable copy onto a removable drive: a temporary folder stands in
// for the drive, a recording fake for the data module's tables.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "app/UDF/tools.h"
#include "app/vUSBSetup.h"
#include "platform/SysUtils.h"
#include "tests/app/support/ScriptedDialogs.h"
#include "tests/support/TestSupport.h"

namespace tasklore {
namespace vUSBSetup_test {
namespace {

namespace fs = std::filesystem;
namespace pl = quill::platform;
using test::TScriptedDialogs;

// Records the calls, what the drive held and how many dialogs had been shown
// at each.
class TRecordingTables final : public IUSBSetupTables {
 public:
  // Keeps a reference to the dialogs, so they have to be declared before this object and outlive
  // it. The path is the task table's place on the drive; whether a file is there tells how far the
  // copy had come.
  TRecordingTables(const TScriptedDialogs& aDialogs, fs::path aTaskTableCopy)
      : fDialogs(aDialogs), fTaskTableCopy(std::move(aTaskTableCopy))
  {
  }
  void CloseTables() override { Record("close"); }
  void OpenTables() override { Record("open"); }

  std::vector<std::string> Events;

 private:
  // Builds one line per call, such as "open dialogs=1 copied=yes": one dialog had been shown and
  // the task table was on the drive when the tables were opened. Comparing these lines checks the
  // order of tables, messages and copying together.
  void Record(const char* aWhat)
  {
    Events.push_back(std::string(aWhat) + " dialogs=" + std::to_string(fDialogs.Calls().size()) +
                     " copied=" + (fs::exists(fTaskTableCopy) ? "yes" : "no"));
  }
  const TScriptedDialogs& fDialogs;
  fs::path fTaskTableCopy;
};

// Builds a program folder, a data folder and an empty drive side by side in the temporary folder.
// The program folder is set globally and reset in TearDown, while the data folder and the drives
// are handed to each dialog.
class USBSetupTest : public quill::test::TempDirTest {
 protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    fs::create_directories(Program());
    fs::create_directories(Data() / "Unterordner");
    fs::create_directories(Drive());
    // The executable bit is set here so that the copy's permissions can be compared later.
    Write(Program() / "tasklore", "Programm", 0755);
    Write(Program() / "tasklore.rav", "Berichte");
    for (const char* name : {"tasklore.qv1", "Notizen.qv1", "Gruppe.qv1", "Adressen.qv1", "qvTrans.cfg",
                             "tasklore.ini", "kategorie.txt", "projekte.txt"})
      Write(Data() / name, std::string("Inhalt von ") + name);
    Write(Data() / "Unterordner" / "alt.qv1", "nicht kopieren");
    // An old modification time, to see that the copy keeps it.
    fs::last_write_time(Program() / "tasklore", fs::file_time_type::clock::now() - std::chrono::hours(24 * 30));
    SetProgramFolder(U(Program()));
  }
  void TearDown() override
  {
    SetProgramFolder(u"");
    TempDirTest::TearDown();
  }

  fs::path Program() const { return TempDir() / "programm"; }
  fs::path Data() const { return TempDir() / "daten"; }
  fs::path Drive() const { return TempDir() / "stick"; }
  // Not created in SetUp: making this folder on the drive is part of what the dialog has to do.
  fs::path Target() const { return Drive() / "pelk.tasklore"; }
  static std::u16string U(const fs::path& aPath) { return pl::Utf8ToUtf16(aPath.string()); }
  std::vector<TRemovableDrive> Drives() const { return {{U(Drive()), u"STICK"}}; }

  static void Write(const fs::path& aName, const std::string& aBytes, mode_t aMode = 0644)
  {
    // The temporary stream closes before the permissions are set. An existing file is emptied
    // first, so a second call replaces its contents.
    std::ofstream(aName, std::ios::binary) << aBytes;
    fs::permissions(aName, static_cast<fs::perms>(aMode));
  }
  static std::string Read(const fs::path& aName)
  {
    std::ifstream in(aName, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::vector<std::string> Names(const fs::path& aFolder)
  {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(aFolder))
      names.push_back(entry.path().filename().string());
    // A directory iterator promises no order. Sorting compares bytes, so capitals come before
    // small letters, as the expected lists have it.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::u16string StartText() const
  {
    return u"Die notwendigen Dateien werden jetzt zusammengestellt und nach " + U(Target()) + u"/ kopiert";
  }
};

TEST_F(USBSetupTest, CopiesProgramAndEveryDataFileAndReportsSuccess)
{
  // Both runs share the drive, so the second meets the folders and files left by the first.
  // Changed contents in two source files show that old copies are really replaced.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "new target" : "existing target");
    if (run == 1) {  // the second run overwrites what the first copied
      Write(Program() / "tasklore", "Programm 2", 0755);
      Write(Data() / "tasklore.qv1", "Aufgaben 2");
    }
    TScriptedDialogs dialogs;
    // Two answers for two messages, the one at the start and the one on success.
    dialogs.AnswerMessage(TMessageKind::mkPlain, idOK);
    dialogs.AnswerMessage(TMessageKind::mkPlain, idOK);
    TRecordingTables tables(dialogs, Target() / "Data" / "tasklore.qv1");
    TfrmCreateUSBSetup dialog(tables, U(Data()), Drives());
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("USB Setup zusammenstellen"));
    ASSERT_EQ(dialog.DriveBox().count(), 1);
    EXPECT_EQ(dialog.DriveBox().currentText(), QStringLiteral("STICK"));
    dialog.show();
    dialog.CreateButton().click();

    EXPECT_EQ(dialogs.Messages(), (std::vector<std::u16string>{StartText(), kUsbSuccessText}));
    // Closed before the start message, opened after the copy, each once.
    EXPECT_EQ(tables.Events, (std::vector<std::string>{std::string("close dialogs=0 copied=") + (run ? "yes" : "no"),
                                                       "open dialogs=1 copied=yes"}));
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);

    EXPECT_EQ(Names(Target()), (std::vector<std::string>{"Data", "tasklore", "tasklore.rav"}));
    // Every file of the data folder, its subfolder left out.
    EXPECT_EQ(Names(Target() / "Data"),
              (std::vector<std::string>{"Adressen.qv1", "Gruppe.qv1", "Notizen.qv1", "kategorie.txt", "projekte.txt",
                                        "qvTrans.cfg", "tasklore.ini", "tasklore.qv1"}));
    EXPECT_EQ(Read(Target() / "tasklore"), Read(Program() / "tasklore"));
    EXPECT_EQ(Read(Target() / "Data" / "tasklore.qv1"), Read(Data() / "tasklore.qv1"));
    EXPECT_EQ(fs::status(Target() / "tasklore").permissions(), static_cast<fs::perms>(0755));
    // In the first run this is the time set thirty days back, which a copy stamped with the
    // present time would miss.
    EXPECT_EQ(fs::last_write_time(Target() / "tasklore"), fs::last_write_time(Program() / "tasklore"));
  }
}

TEST_F(USBSetupTest, AFileThatCannotBeCopiedMeansNoSuccess)
{
  // The link appears in the folder listing, but its target does not exist, so there is nothing to
  // read when it is copied.
  fs::create_symlink(TempDir() / "gibt-es-nicht", Data() / "kaputt.txt");
  TScriptedDialogs dialogs;
  // Only the start message gets an answer, as neither success nor an error may be shown for this
  // file.
  dialogs.AnswerMessage(TMessageKind::mkPlain, idOK);
  TRecordingTables tables(dialogs, Target() / "Data" / "tasklore.qv1");
  TfrmCreateUSBSetup dialog(tables, U(Data()), Drives());
  dialog.show();
  EXPECT_FALSE(dialog.CreateSetup());
  EXPECT_EQ(dialogs.Messages(), std::vector<std::u16string>{StartText()});
  // The tables are opened again although one file failed, and the task table had been copied by
  // then.
  EXPECT_EQ(tables.Events, (std::vector<std::string>{"close dialogs=0 copied=no", "open dialogs=1 copied=yes"}));
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_TRUE(fs::exists(Target() / "Data" / "projekte.txt"));  // the others were copied
}

TEST_F(USBSetupTest, ACopyErrorIsShownAfterTheTablesAreOpenAgain)
{
  // Unlike the broken link in the data folder, a missing program file ends the copying and is
  // reported in a message of its own.
  fs::remove(Program() / "tasklore.rav");
  TScriptedDialogs dialogs;
  dialogs.AnswerMessage(TMessageKind::mkPlain, idOK);
  dialogs.AnswerMessage(TMessageKind::mkPlain, idOK);
  TRecordingTables tables(dialogs, Target() / "Data" / "tasklore.qv1");
  TfrmCreateUSBSetup dialog(tables, U(Data()), Drives());
  dialog.show();
  EXPECT_FALSE(dialog.CreateSetup());
  ASSERT_EQ(dialogs.Messages().size(), 2u);
  // Only the file's name is looked for, so the rest of the error text may vary.
  EXPECT_NE(dialogs.Messages()[1].find(u"tasklore.rav"), std::u16string::npos) << pl::Utf16ToUtf8(dialogs.Messages()[1]);
  // One dialog at the open call means the error message, the second dialog, came after it. The
  // task table is not on the drive because the failure came before the data folder's turn.
  EXPECT_EQ(tables.Events, (std::vector<std::string>{"close dialogs=0 copied=no", "open dialogs=1 copied=no"}));
  EXPECT_TRUE(dialog.isVisible());
}

TEST_F(USBSetupTest, WithoutTheTaskTableOrTargetFoldersThereIsNoSuccess)
{
  {
    fs::remove(Data() / "tasklore.qv1");
    TScriptedDialogs dialogs;
    dialogs.AnswerMessage(TMessageKind::mkPlain, idOK);
    TRecordingTables tables(dialogs, Target() / "Data" / "tasklore.qv1");
    TfrmCreateUSBSetup dialog(tables, U(Data()), Drives());
    EXPECT_FALSE(dialog.CreateSetup());
    // Every file still in the data folder can be copied, and yet there is no success message: the
    // task table itself is required.
    EXPECT_EQ(dialogs.Messages(), std::vector<std::u16string>{StartText()});
    // Closing and opening stay paired in this case too.
    EXPECT_EQ(tables.Events.size(), 2u);
  }
  // A file where the target folder belongs: nothing is copied, nothing
  // shown, the tables stay as they are.
  fs::remove_all(Target());
  // A plain file with the target's name keeps the folder from being created. The check comes
  // before the tables are closed and before the start message, so both records stay empty.
  Write(Target(), "im Weg");
  TScriptedDialogs dialogs;
  TRecordingTables tables(dialogs, Target() / "Data" / "tasklore.qv1");
  TfrmCreateUSBSetup dialog(tables, U(Data()), Drives());
  EXPECT_FALSE(dialog.CreateSetup());
  EXPECT_TRUE(dialogs.Calls().empty());
  EXPECT_TRUE(tables.Events.empty());

  // Without a drive the button is disabled.
  TfrmCreateUSBSetup none(tables, U(Data()), {});
  EXPECT_FALSE(none.CreateButton().isEnabled());
  // Called directly, past the disabled button, the method must itself cope with an empty list of
  // drives.
  EXPECT_FALSE(none.CreateSetup());
}

TEST_F(USBSetupTest, DialogTextsAndRemovableFlag)
{
  TScriptedDialogs dialogs;
  TRecordingTables tables(dialogs, Target());
  TfrmCreateUSBSetup dialog(tables, U(Data()), Drives());
  QStringList texts;
  for (QLabel* label : dialog.findChildren<QLabel*>())
    texts << label->text();
  // The texts are taken by position below, so the number of labels is made certain first.
  ASSERT_EQ(texts.size(), 4);
  EXPECT_TRUE(texts[0].startsWith(QStringLiteral("Dieser Dialog kopiert alle notwendigen Dateien")));
  EXPECT_TRUE(texts[3].endsWith(QStringLiteral("alles andere erledigt Pelk.Tasklore f\u00FCr Sie.")));
  EXPECT_EQ(dialog.CreateButton().text(), QStringLiteral("USB Setup zusammenstellen"));

  // A small sysfs: sdb is a removable disk with a partition sdb1, sda a
  // fixed disk; the class folder links into the device tree.
  fs::path sys = TempDir() / "sys";
  fs::create_directories(sys / "class" / "block");
  fs::create_directories(sys / "devices" / "sdb" / "sdb1");
  fs::create_directories(sys / "devices" / "sda" / "sda2");
  // Only the whole disks carry a removable file; the partitions get none of their own and have to
  // take the answer from their disk.
  Write(sys / "devices" / "sdb" / "removable", "1\n");
  Write(sys / "devices" / "sdb" / "sdb1" / "partition", "1\n");
  Write(sys / "devices" / "sda" / "removable", "0\n");
  Write(sys / "devices" / "sda" / "sda2" / "partition", "2\n");
  // The link is named after the last part of the path: sdb/sdb1 becomes class/block/sdb1. Followed
  // into the device tree, it leads to a folder whose parent is the disk sdb, where the flag lies.
  for (const char* device : {"sdb", "sdb/sdb1", "sda", "sda/sda2"})
    fs::create_directory_symlink(sys / "devices" / device, sys / "class" / "block" / fs::path(device).filename());
  struct TCase {
    const char* Device;
    bool Removable;
  };
  // For /dev/sdb1 the way goes through the link to sdb and its 1, for /dev/sda2 to sda and its 0.
  // sdc1 has no entry and tmpfs is no device path; both count as not removable instead of raising
  // an error.
  const TCase cases[] = {{"/dev/sdb1", true}, {"/dev/sdb", true},   {"/dev/sda2", false},
                         {"/dev/sda", false}, {"/dev/sdc1", false}, {"tmpfs", false}};
  for (const TCase& c : cases)
    EXPECT_EQ(IsRemovableDevice(c.Device, U(sys)), c.Removable) << c.Device;
  // The machine's own volumes under a sysfs without devices: none removable.
  EXPECT_TRUE(RemovableDrives(U(TempDir())).empty());
}

}  // namespace
}  // namespace vUSBSetup_test
}  // namespace tasklore
