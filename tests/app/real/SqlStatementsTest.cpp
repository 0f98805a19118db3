// The application's SQL on the real engine: what the statement log of the
// SQL engine records over one start (the upgrade of an old task table, the
// address defaults), a failing upgrade (the task table held by another
// process) and a failing address-defaults text (an injected I/O failure),
// and the SQL engine's own tables in the data folder, carried along by the
// USB copy. Label "real_engine".
#include <errno.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QComboBox>

#include "app/Dialogs.h"
#include "app/UDF/tools.h"
#include "app/datamod.h"
#include "app/mainform.h"
#include "app/vUSBSetup.h"
#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbQuery.h"
#include "engine/dataset/qvdbSession.h"
#include "engine/dataset/qvdbTable.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/sql/engine/qvsqlEngine.h"
#include "platform/DbFields.h"
#include "platform/FileFaults.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"
#include "tests/app/support/ScriptedDialogs.h"
#include "tests/support/TestSupport.h"

namespace tasklore {
namespace SqlStatements_test {
namespace {

namespace fs = std::filesystem;
namespace pl = quill::platform;
using Strings = std::vector<std::u16string>;

std::u16string U(const fs::path& aPath)
{
  return pl::Utf8ToUtf16(aPath.string());
}

// The texts as the queries hold them: each line ends in CR LF.
std::u16string AddressDefaultsText()
{
  std::u16string text;
  for (const char16_t* line : kAddressDefaultsSql)
    text += std::u16string(line) + u"\r\n";
  return text;
}

// The files of a folder whose names hold aPart, ignoring case.
std::set<std::string> FilesWith(const fs::path& aFolder, std::string_view aPart)
{
  std::set<std::string> names;
  const std::u16string part = pl::UpperCase(pl::Utf8ToUtf16(std::string(aPart)));
  for (const auto& entry : fs::directory_iterator(aFolder)) {
    const std::string name = entry.path().filename().string();
    if (pl::UpperCase(pl::Utf8ToUtf16(name)).find(part) != std::u16string::npos)
      names.insert(name);
  }
  return names;
}

// A row that another session of the same engine holds locked (an edit of
// its own table component) while it lives.
class THeldRow {
 public:
  THeldRow(TdmMain& aData, const fs::path& aFolder, std::u16string_view aTable, std::u16string_view aField,
           std::u16string_view aValue)
  {
    fSession.reset(pl::Create<quill::TqvSession>(nullptr));
    fSession->SetServerEngine(&aData.qvServerEngine1());
    fDatabase.reset(pl::Create<quill::TqvDatabase>(nullptr));
    fDatabase->SetSession(fSession.get());
    fDatabase->SetAliasPath(U(aFolder));
    fTable.reset(pl::Create<quill::TqvTable>(nullptr));
    fTable->SetDatabase(fDatabase.get());
    fTable->SetTableName(aTable);
    fTable->Open();
    if (!fTable->Locate(aField, pl::Variant(std::u16string(aValue)), pl::loNone))
      throw std::runtime_error("no such row");
    fTable->Edit();
  }
  ~THeldRow()
  {
    fTable->Cancel();
    fTable->Close();
  }

 private:
  std::unique_ptr<quill::TqvSession, pl::TFreeObject> fSession;
  std::unique_ptr<quill::TqvDatabase, pl::TFreeObject> fDatabase;
  std::unique_ptr<quill::TqvTable, pl::TFreeObject> fTable;
};

class SqlStatementsTest : public quill::test::TempDirTest {
 protected:
  void SetUp() override
  {
    quill::test::TempDirTest::SetUp();
    ::setenv("XDG_DATA_HOME", (TempDir() / "xdg").c_str(), 1);
    fs::create_directories(Program());
    SetProgramFolder(U(Program()));
    fDialogs = std::make_unique<test::TScriptedDialogs>();
  }
  void TearDown() override
  {
    pl::TFileFaults::Disarm();
    Stop();
    fDialogs.reset();
    SetProgramFolder(u"");
    quill::test::TempDirTest::TearDown();
  }
  fs::path Program() const { return TempDir() / "programm"; }
  fs::path Data() const { return TempDir() / "xdg" / "pelk" / "pelk.tasklore"; }
  fs::path LogFolder() const { return TempDir() / "log"; }

  // Makes the data module; with aLog its SQL engine logs every statement
  // into "QueryLog" in LogFolder().
  void MakeData(bool aLog = false)
  {
    fData = std::make_unique<TdmMain>();
    if (aLog) {
      fs::create_directories(LogFolder());
      fData->qvSqlEngine1()->SetStmtLogging(true);
      fData->qvSqlEngine1()->SetStmtLogPathName(U(LogFolder()));
    }
  }
  // Start-up as the program runs it: an error FormCreate raises goes to
  // the default exception display.
  void Start(bool aLog = false)
  {
    if (!fData)
      MakeData(aLog);
    fWindow = std::make_unique<TfrmMain>(*fData);
    try {
      fWindow->FormCreate();
    } catch (const std::exception& e) {
      ShowException(e);
    }
  }
  void Stop()
  {
    if (fWindow)
      fWindow->close();
    fWindow.reset();
    fData.reset();
  }
  // An installation whose task table has the old 15 fields (or
  // aFieldCount) and the rows (key, subject), an empty key left NULL; with
  // aAddresses false the address table is gone.
  void OldInstallation(const std::vector<std::pair<std::u16string, std::u16string>>& aRows, bool aAddresses,
                       int32_t aFieldCount = 15)
  {
    Start();
    Stop();
    for (const auto& entry : fs::directory_iterator(Data())) {
      const std::u16string name = pl::UpperCase(U(entry.path().filename()));
      if (name.starts_with(u"TASKLORE.") || (!aAddresses && name.starts_with(u"ADRESSEN.")))
        fs::remove(entry.path());
    }
    fData = std::make_unique<TdmMain>();
    fData->SetFolders({U(Data()), U(Data()), false});
    quill::TqvTable& old = fData->tbtodo();
    fData->DefineTaskFields();
    while (old.FieldDefs().Count() > aFieldCount)
      old.FieldDefs().Delete(old.FieldDefs().Count() - 1);
    old.CreateTable();
    old.Open();
    fData->qvDatabase().StartTransaction();
    for (const auto& [key, subject] : aRows) {
      old.Append();
      if (!key.empty())
        old.FieldByName(u"key")->SetAsString(key);
      old.FieldByName(u"subject")->SetAsString(subject);
      old.Post();
    }
    fData->qvDatabase().Commit();
    old.Close();
    fData.reset();
  }
  // Every row of a table of a folder, as "field=value" texts joined by
  // "|" for the fields asked for, read through an engine of its own.
  Strings Rows(const fs::path& aFolder, std::u16string_view aTable, const Strings& aFields)
  {
    TdmMain reader;
    reader.qvDatabase().SetAliasPath(U(aFolder));
    auto table = std::unique_ptr<quill::TqvTable, pl::TFreeObject>(pl::Create<quill::TqvTable>(nullptr));
    table->SetDatabase(&reader.qvDatabase());
    table->SetTableName(aTable);
    table->Open();
    Strings rows;
    for (table->First(); !table->Eof(); table->Next()) {
      std::u16string row;
      for (const std::u16string& name : aFields) {
        pl::TField* field = table->FieldByName(name);
        row += (row.empty() ? u"" : u"|") + (field->IsNull() ? std::u16string(u"<NULL>") : field->GetAsString());
      }
      rows.push_back(row);
    }
    table->Close();
    return rows;
  }
  // The fields of aTable (in the data folder) whose default is set.
  Strings FieldsWithDefault(std::u16string_view aTable)
  {
    TdmMain reader;
    reader.qvDatabase().SetAliasPath(U(Data()));
    auto table = std::unique_ptr<quill::TqvTable, pl::TFreeObject>(pl::Create<quill::TqvTable>(nullptr));
    table->SetDatabase(&reader.qvDatabase());
    table->SetTableName(aTable);
    table->Open();
    Strings names;
    quill::TqvFieldsDescriptor* fields = table->Dictionary()->GetFieldsDescriptor();
    for (int32_t i = 0; i < fields->GetFieldCount(); ++i)
      if (fields->GetField(i)->GetDefaultValue())
        names.push_back(pl::LowerCase(fields->GetField(i)->GetName()));
    table->Close();
    return names;
  }

  std::unique_ptr<test::TScriptedDialogs> fDialogs;
  std::unique_ptr<TdmMain> fData;
  std::unique_ptr<TfrmMain> fWindow;
};

// The module as shipped: the SQL engine named by the server engine, no
// statement log; the queries live on the database.
TEST_F(SqlStatementsTest, TheDataModuleHasItsSqlEngineAndQueries)
{
  MakeData();
  quill::TqvSqlEngine* sql = fData->qvSqlEngine1();
  ASSERT_NE(sql, nullptr);
  EXPECT_EQ(sql->Name(), u"qvSqlEngine1");
  EXPECT_FALSE(sql->GetStmtLogging());
  EXPECT_EQ(sql->GetStmtLogTableName(), u"QueryLog");
  EXPECT_EQ(fData->tempQuery().Name(), u"tempQuery");
  EXPECT_EQ(fData->qvQuery2().Name(), u"qvQuery2");
  for (quill::TqvQuery* query : {&fData->tempQuery(), &fData->qvQuery2()}) {
    EXPECT_TRUE(query->RequestLive());
    EXPECT_EQ(query->Database(), &fData->qvDatabase());
  }
  EXPECT_TRUE(fData->tempQuery().Text().empty());
  EXPECT_EQ(fData->qvQuery2().Text(), std::u16string(kKeylessTasksSql) + u"\r\n");
  EXPECT_EQ(fData->DataSource1().DataSet(), &fData->qvQuery2());
}

// One start over an old task table with keyless rows and without
// "Adressen": the SQL engine logs the address defaults (run when the
// table is created), the upgrade and the live result of the keyless rows,
// each without error; the keyed rows stay and read 0 in "Kunden".
TEST_F(SqlStatementsTest, TheStatementLogHoldsTheStatementsOfAStartInTheirOrder)
{
  OldInstallation({{u"{A}", u"Eins"}, {u"", u"ohne"}, {u"{B}", u"Zwei"}}, false);
  Start(true);
  ASSERT_TRUE(fWindow->DatabaseOpen());
  EXPECT_EQ(fData->tbtodo().FieldCount(), 16);
  Stop();
  EXPECT_EQ(Rows(LogFolder(), kStmtLogTableName, {u"Query", u"ErrorCode", u"Finished"}),
            (Strings{AddressDefaultsText() + u"|0|True", std::u16string(kAddCustomerColumnSql) + u"\r\n|0|True",
                     std::u16string(kKeylessTasksSql) + u"\r\n|0|True"}));
  EXPECT_EQ(Rows(Data(), u"tasklore", {u"key", u"Kunden"}), (Strings{u"{A}|0", u"{B}|0"}));
  EXPECT_EQ(FieldsWithDefault(u"Adressen"),
            (Strings{u"markiert", u"numeric1", u"numeric2", u"numeric3", u"ctree_id", u"sichtbar", u"wichtig"}));

  // As shipped, a start logs nothing: no log table anywhere.
  fs::remove_all(LogFolder());
  Start();
  Stop();
  for (const fs::path& folder : {Data(), Program()})
    EXPECT_TRUE(FilesWith(folder, "QueryLog").empty()) << folder;
}

// The SQL engine keeps its dictionary in tables of the data folder: the
// first start leaves four of them beside the application's tables; the USB
// copy carries them, and the copy starts without changing anything.
TEST_F(SqlStatementsTest, TheSqlTablesOfTheDataFolderTravelWithTheUsbCopy)
{
  std::ofstream(Program() / "tasklore") << "Programm";
  std::ofstream(Program() / "tasklore.rav") << "Berichte";
  Start();
  ASSERT_TRUE(fWindow->DatabaseOpen());
  const std::set<std::string> sqlTables = FilesWith(Data(), "$SQL$");
  EXPECT_EQ(sqlTables.size(), 4u);
  for (const char* table : {"tasklore.qv1", "Notizen.qv1", "Gruppe.qv1", "Adressen.qv1"})
    EXPECT_EQ(FilesWith(Data(), table).size(), 1u) << table;

  const fs::path stick = TempDir() / "stick";
  const fs::path target = stick / "pelk.tasklore";
  fs::create_directories(target / "Data");
  fDialogs->AnswerMessage(TMessageKind::mkPlain, idOK);
  fDialogs->AnswerMessage(TMessageKind::mkPlain, idOK);
  {
    TfrmCreateUSBSetup setup(*fData, fData->DatabaseFolder, {{U(stick), u"STICK"}});
    setup.DriveBox().setCurrentIndex(setup.DriveBox().count() - 1);
    ASSERT_TRUE(setup.CreateSetup());
  }
  EXPECT_EQ(FilesWith(target / "Data", "$SQL$"), sqlTables);
  Stop();

  // The copy is a portable installation: it starts on its own "Data" and
  // runs no statement that changes a table.
  const std::set<std::string> copied = FilesWith(target / "Data", ".qv1");
  SetProgramFolder(U(target));
  Start(true);
  ASSERT_TRUE(fWindow->DatabaseOpen());
  EXPECT_EQ(fData->DatabaseFolder, U(target / "Data"));
  EXPECT_EQ(fData->tbtodo().FieldCount(), 16);
  Stop();
  // Statements that only read may run (the log then exists); none alters.
  const Strings logged =
      FilesWith(LogFolder(), "QueryLog").empty() ? Strings() : Rows(LogFolder(), kStmtLogTableName, {u"Query"});
  for (const std::u16string& query : logged)
    EXPECT_EQ(pl::UpperCase(query).find(u"ALTER"), std::u16string::npos) << pl::Utf16ToUtf8(query);
  EXPECT_EQ(FilesWith(target / "Data", ".qv1"), copied);
}

// A child that holds the task table's file open for reading and lets others
// only read: the table opens read-only, and a change of it is refused.
TEST(SqlStatementsChild, HoldTaskTable)
{
  const char* file = std::getenv("TASKLORE_HOLD_TABLE");
  if (!file)
    GTEST_SKIP() << "run by AFailingUpgradeShowsItsMessageAndLeavesTheTable";
  int handle = pl::FileOpen(pl::Utf8ToUtf16(file), pl::TFileAccess::faRead, pl::TFileShare::fsRead, false);
  ASSERT_GE(handle, 0) << errno;
  std::ofstream(std::string(file) + ".held") << "held";
  // Held until the parent closes the pipe.
  char byte = 0;
  while (std::fread(&byte, 1, 1, stdin) == 1) {
  }
  pl::FileClose(handle);
}

TEST_F(SqlStatementsTest, AFailingUpgradeShowsItsMessageAndLeavesTheTable)
{
  OldInstallation({{u"{A}", u"Eins"}, {u"{B}", u"Zwei"}}, true);
  const fs::path table = Data() / "tasklore.qv1";
  const std::string command = "TASKLORE_HOLD_TABLE='" + table.string() + "' '" +
                              fs::read_symlink("/proc/self/exe").string() +
                              "' --gtest_filter=SqlStatementsChild.HoldTaskTable >/dev/null 2>&1";
  FILE* child = ::popen(command.c_str(), "w");
  ASSERT_NE(child, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(table.string() + ".held") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(table.string() + ".held"));

  fDialogs->AnswerMessage(TMessageKind::mkPlain, idOK);
  Start();
  ::pclose(child);
  ASSERT_EQ(fDialogs->Messages().size(), 1u);
  const std::u16string text = fDialogs->Messages()[0];
  EXPECT_TRUE(text.starts_with(kUpgradeErrorText1)) << pl::Utf16ToUtf8(text);
  EXPECT_TRUE(text.ends_with(kUpgradeErrorText2)) << pl::Utf16ToUtf8(text);
  // The engine's own text stands between the two.
  EXPECT_NE(text.find(u"Unable to open table \"tasklore\""), std::u16string::npos) << pl::Utf16ToUtf8(text);
  // Start-up went on with the old layout.
  EXPECT_TRUE(fWindow->DatabaseOpen());
  EXPECT_FALSE(fWindow->TerminateRequested());
  EXPECT_TRUE(fData->tbtodo().Active());
  EXPECT_EQ(fData->tbtodo().FieldCount(), 15);
  // The table stays read-only for this run: writing the current task back
  // at exit is refused and says so.
  fDialogs->AnswerMessage(TMessageKind::mkPlain, idOK);
  Stop();
  ASSERT_EQ(fDialogs->Messages().size(), 2u);
  EXPECT_NE(fDialogs->Messages()[1].find(u"schreibgeschützte"), std::u16string::npos);
  fs::remove(table.string() + ".held");
  EXPECT_EQ(Rows(Data(), u"tasklore", {u"key", u"subject"}), (Strings{u"{A}|Eins", u"{B}|Zwei"}));

  // Once the table is free, the next start upgrades it.
  Start();
  EXPECT_EQ(fData->tbtodo().FieldCount(), 16);
  Stop();
  EXPECT_EQ(Rows(Data(), u"tasklore", {u"key", u"Kunden"}), (Strings{u"{A}|0", u"{B}|0"}));
}

// Keyless rows next to each other all go (a delete leaves the live result
// on the following row); the keyed rows stay.
TEST_F(SqlStatementsTest, EveryTaskRowWithoutAKeyGoesAtStart)
{
  OldInstallation({{u"", u"kaputt 1"},
                   {u"{A}", u"Eins"},
                   {u"", u"kaputt 2"},
                   {u"", u"kaputt 3"},
                   {u"", u"kaputt 4"},
                   {u"{B}", u"Zwei"},
                   {u"", u"kaputt 5"}},
                  true, 16);
  Start();
  EXPECT_EQ(fData->tbtodo().RecordCount(), 2);
  Stop();
  EXPECT_EQ(Rows(Data(), u"tasklore", {u"key", u"subject"}), (Strings{u"{A}|Eins", u"{B}|Zwei"}));
}

// A keyless row whose deletion fails (another session holds its lock) is
// skipped without a message; the rows after it still go.
TEST_F(SqlStatementsTest, AKeylessRowThatCannotBeDeletedIsSkipped)
{
  OldInstallation({{u"", u"gesperrt"}, {u"", u"kaputt"}, {u"{A}", u"Eins"}, {u"", u"kaputt 2"}}, true, 16);
  MakeData();
  fData->SetFolders({U(Data()), U(Data()), false});
  // A short wait for the lock: the conflict is answered after it.
  fData->qvSession1().SetTimeout(300);
  {
    THeldRow held(*fData, Data(), u"tasklore", u"subject", u"gesperrt");
    Start();
    EXPECT_TRUE(fDialogs->Messages().empty());
  }
  Stop();
  EXPECT_EQ(Rows(Data(), u"tasklore", {u"key", u"subject"}), (Strings{u"<NULL>|gesperrt", u"{A}|Eins"}));
}

// An I/O failure inside the address defaults (each of the seven statements
// restructures the new table): the error is not caught by the table's
// creation, ends that start-up step (the tables after "Adressen" stay
// closed) and reaches the default exception display; the program is not
// ended, and the defaults set before the failure stay. The failure is
// placed by failing each file-entry operation of a start in turn, on a
// folder whose address table is missing, until one lands in a statement
// after the first.
TEST_F(SqlStatementsTest, AFailingAddressDefaultEndsTheStepAndReachesTheExceptionDisplay)
{
  Start();
  Stop();
  const fs::path pattern = TempDir() / "muster";
  fs::copy(Data(), pattern);
  for (const std::string& name : FilesWith(pattern, "Adressen."))
    fs::remove(pattern / name);

  struct TRun {
    Strings Messages;
    bool Terminated = false;
    bool DatabaseOk = false;
    bool NotesOpen = false;
    bool TasksOpen = false;
    Strings Defaults;
  };
  auto run = [&](int64_t aNth) {
    TRun result;
    fs::remove_all(Data());
    fs::copy(pattern, Data());
    fDialogs.reset();  // before the next installs itself
    fDialogs = std::make_unique<test::TScriptedDialogs>();
    fDialogs->OnCall = [&](const test::TDialogCall& aCall) {
      result.Messages.push_back(aCall.Text);
      fDialogs->AnswerMessage(TMessageKind::mkPlain, idOK);
    };
    pl::TFileFaults::FailOperation(pl::TFileOpKind::fokEntry, aNth, EIO);
    Start();
    pl::TFileFaults::Disarm();
    result.Terminated = fWindow->TerminateRequested();
    result.DatabaseOk = fWindow->DatabaseOpen();
    result.NotesOpen = fData->TableNotes().Active();
    result.TasksOpen = fData->tbtodo().Active();
    Stop();
    if (!FilesWith(Data(), "Adressen.qv1").empty())
      result.Defaults = FieldsWithDefault(u"Adressen");
    return result;
  };
  // The fields in the order the statements set their defaults.
  const Strings order{u"wichtig", u"sichtbar", u"ctree_id", u"numeric1", u"numeric2", u"numeric3", u"markiert"};
  std::optional<TRun> hit;
  for (int64_t nth = 1; nth <= 80 && !hit; ++nth) {
    TRun result = run(nth);
    if (result.Messages.size() == 1 && result.Messages[0].find(u"Query execution failed") != std::u16string::npos &&
        !result.Defaults.empty())
      hit = result;
  }
  ASSERT_TRUE(hit) << "no failure landed in a later statement of the address defaults";
  EXPECT_FALSE(hit->Terminated);
  EXPECT_FALSE(hit->DatabaseOk);
  EXPECT_FALSE(hit->NotesOpen);
  EXPECT_FALSE(hit->TasksOpen);
  // The statements before the failing one kept their defaults.
  ASSERT_LT(hit->Defaults.size(), order.size());
  Strings set = hit->Defaults;
  Strings first(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(set.size()));
  std::sort(set.begin(), set.end());
  std::sort(first.begin(), first.end());
  EXPECT_EQ(set, first);

  // The next start finds "Adressen" and leaves it; the other tables open.
  fDialogs.reset();
  fDialogs = std::make_unique<test::TScriptedDialogs>();
  Start();
  EXPECT_TRUE(fWindow->DatabaseOpen());
  EXPECT_TRUE(fData->TableNotes().Active());
  EXPECT_TRUE(fData->tbtodo().Active());
}

}  // namespace
}  // namespace SqlStatements_test
}  // namespace tasklore
