// Tasklore on the real in-process engine (not the doubles): the four table
// files of a first start, the pack at exit awaited before the engine goes
// (the task table's file shrinks, no "_PACK" or "_Backup" file is left),
// and a database that fails to open (injected through the file layer's
// fault hook) leaving every file of the data folder byte for byte as it
// was. Label "real_engine".
#include <errno.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Dialogs.h"
#include "app/UDF/tools.h"
#include "app/datamod.h"
#include "app/mainform.h"
#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbTable.h"
#include "platform/DbFields.h"
#include "platform/FileFaults.h"
#include "platform/SysUtils.h"
#include "tests/app/support/ScriptedDialogs.h"
#include "tests/support/TestSupport.h"

namespace tasklore {
namespace RealEngine_test {
namespace {

namespace fs = std::filesystem;

class RealEngineTest : public quill::test::TempDirTest {
 protected:
  void SetUp() override
  {
    quill::test::TempDirTest::SetUp();
    ::setenv("XDG_DATA_HOME", (TempDir() / "xdg").c_str(), 1);
    fs::create_directories(TempDir() / "programm");
    SetProgramFolder(quill::platform::Utf8ToUtf16((TempDir() / "programm").string()));
    // A message nobody expects fails the test instead of waiting for a
    // click.
    fDialogs = std::make_unique<test::TScriptedDialogs>();
  }
  void TearDown() override
  {
    Stop();
    fDialogs.reset();
    SetProgramFolder(u"");
    quill::test::TempDirTest::TearDown();
  }
  fs::path Data() const { return TempDir() / "xdg" / "pelk" / "pelk.tasklore"; }
  void Start()
  {
    fData = std::make_unique<TdmMain>();
    fWindow = std::make_unique<TfrmMain>(*fData);
    fWindow->FormCreate();
  }
  // Closes and frees the window, then the data module with its engine.
  void Stop()
  {
    if (fWindow)
      fWindow->close();
    fWindow.reset();
    fData.reset();
  }
  std::map<std::string, std::string> TableFiles() const
  {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(Data())) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      files[entry.path().filename().string()] = bytes.str();
    }
    return files;
  }
  // Compares by name, so that a failure names the file instead of
  // printing its bytes.
  static void ExpectSameFiles(const std::map<std::string, std::string>& aAfter,
                              const std::map<std::string, std::string>& aBefore)
  {
    for (const auto& [name, bytes] : aBefore) {
      auto found = aAfter.find(name);
      if (found == aAfter.end())
        ADD_FAILURE() << name << " is gone";
      else
        EXPECT_TRUE(found->second == bytes) << name << " changed";
    }
    for (const auto& [name, bytes] : aAfter)
      EXPECT_TRUE(aBefore.count(name)) << name << " is new";
  }
  static bool HasFile(const fs::path& aFolder, const std::string& aName)
  {
    for (const auto& entry : fs::directory_iterator(aFolder))
      if (quill::platform::UpperCase(quill::platform::Utf8ToUtf16(entry.path().filename().string())) ==
          quill::platform::UpperCase(quill::platform::Utf8ToUtf16(aName)))
        return true;
    return false;
  }

  std::unique_ptr<test::TScriptedDialogs> fDialogs;
  std::unique_ptr<TdmMain> fData;
  std::unique_ptr<TfrmMain> fWindow;
};

TEST_F(RealEngineTest, AFirstStartCreatesTheFourTableFiles)
{
  Start();
  ASSERT_TRUE(fWindow->DatabaseOpen());
  for (const char* table : {"tasklore.qv1", "Notizen.qv1", "Gruppe.qv1", "Adressen.qv1"})
    EXPECT_TRUE(HasFile(Data(), table)) << table;
  EXPECT_EQ(fData->tbtodo().FieldCount(), 16);
  // The address table's seven defaults of 0 live in its dictionary: a row
  // inserted without them reads 0 there, and NULL elsewhere.
  quill::TqvTable& addresses = fData->tableAdressen();
  addresses.Append();
  addresses.FieldByName(u"Nachname")->SetAsString(u"Muster");
  addresses.Post();
  addresses.Close();
  addresses.Open();
  addresses.First();
  for (const char16_t* name :
       {u"Wichtig", u"Sichtbar", u"Ctree_id", u"Numeric1", u"Numeric2", u"Numeric3", u"Markiert"})
    EXPECT_EQ(addresses.FieldByName(name)->GetAsString(), u"0") << quill::platform::Utf16ToUtf8(name);
  EXPECT_TRUE(addresses.FieldByName(u"Vorname")->IsNull());
  Stop();
  Start();
  EXPECT_EQ(fData->tbtodo().FieldCount(), 16);
}

TEST_F(RealEngineTest, ThePackAtExitIsAwaitedAndShrinksTheTaskTable)
{
  Start();
  quill::TqvTable& tasks = fData->tbtodo();
  // One transaction for the rows and one for the deletes: a commit per
  // record would make the test wait for hundreds of syncs.
  fData->qvDatabase().StartTransaction();
  for (int i = 0; i < 400; ++i) {
    tasks.Append();
    tasks.FieldByName(u"key")->SetAsString(quill::platform::Format(u"{%d}", {i}));
    tasks.FieldByName(u"subject")->SetAsString(std::u16string(70, u'x'));
    tasks.FieldByName(u"notes")->SetAsString(std::u16string(250, u'y'));
    tasks.Post();
  }
  fData->qvDatabase().Commit();
  tasks.First();
  fData->qvDatabase().StartTransaction();
  for (int i = 0; i < 350; ++i)
    tasks.Delete();
  fData->qvDatabase().Commit();
  fs::path file = Data() / "tasklore.qv1";
  auto before = fs::file_size(file);
  Stop();
  // The engine is gone: whatever the pack does has been done.
  EXPECT_LT(fs::file_size(file), before);
  for (const auto& entry : fs::directory_iterator(Data())) {
    std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find("_PACK"), std::string::npos) << name;
    EXPECT_EQ(name.find("_Backup"), std::string::npos) << name;
  }
  Start();
  EXPECT_EQ(fData->tbtodo().RecordCount(), 50);
}

TEST_F(RealEngineTest, AFailedOpenLeavesEveryTableFileUnchanged)
{
  Start();
  Stop();
  auto before = TableFiles();
  ASSERT_FALSE(before.empty());
  fDialogs->AnswerMessage(TMessageKind::mkPlain, 1);
  // Every read fails: the folder opens read-only (its transaction counter
  // did not read) and the first table open fails with the read error. The
  // start-up shows that one message and ends without touching a file.
  quill::platform::TFileFaults::FailOperation(quill::platform::TFileOpKind::fokRead, 1, EIO, true);
  Start();
  EXPECT_TRUE(fWindow->TerminateRequested());
  EXPECT_FALSE(fWindow->DatabaseOpen());
  Stop();
  quill::platform::TFileFaults::Disarm();
  ASSERT_EQ(fDialogs->Messages().size(), 1u);
  EXPECT_NE(fDialogs->Messages()[0].find(u"Error when reading from file"), std::u16string::npos);
  ExpectSameFiles(TableFiles(), before);
}

// An installation with the old 15-field task table: the start-up
// restructures it through the engine once, keeps the keyed rows (reading 0
// in "Kunden"), drops the row without a key; the next start changes
// nothing.
TEST_F(RealEngineTest, AnOldTaskTableIsUpgradedOnceAndKeylessRowsGo)
{
  Start();
  Stop();
  fData = std::make_unique<TdmMain>();
  fData->SetFolders({quill::platform::Utf8ToUtf16(Data().string()), quill::platform::Utf8ToUtf16(Data().string()),
                     false});
  quill::TqvTable& old = fData->tbtodo();
  fData->DefineTaskFields();
  while (old.FieldDefs().Count() > 15)
    old.FieldDefs().Delete(old.FieldDefs().Count() - 1);
  old.CreateTable();
  old.Open();
  ASSERT_EQ(old.FieldCount(), 15);
  for (const char16_t* key : {u"{A}", u"", u"{C}"}) {
    old.Append();
    if (*key)
      old.FieldByName(u"key")->SetAsString(key);
    old.FieldByName(u"subject")->SetAsString(*key ? std::u16string(u"Aufgabe ") + key : u"ohne Schl\u00FCssel");
    old.Post();
  }
  old.Close();
  fData.reset();

  auto rows = [this] {
    std::vector<std::u16string> seen;
    quill::TqvTable& tasks = fData->tbtodo();
    for (tasks.First(); !tasks.Eof(); tasks.Next())
      seen.push_back(tasks.FieldByName(u"key")->GetAsString() + u" " + tasks.FieldByName(u"subject")->GetAsString() +
                     u" " + tasks.FieldByName(u"Kunden")->GetAsString());
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  const std::vector<std::u16string> expected{u"{A} Aufgabe {A} 0", u"{C} Aufgabe {C} 0"};
  Start();
  ASSERT_TRUE(fWindow->DatabaseOpen());
  EXPECT_EQ(fData->tbtodo().FieldCount(), 16);
  EXPECT_EQ(rows(), expected);
  Stop();
  Start();
  EXPECT_EQ(fData->tbtodo().FieldCount(), 16);
  EXPECT_EQ(rows(), expected);
}

}  // namespace
}  // namespace RealEngine_test
}  // namespace tasklore
