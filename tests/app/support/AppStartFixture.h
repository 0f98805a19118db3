// A fixture for the application's start-up and shutdown on the dataset
// layer's server doubles: a started double engine whose databases keep
// their tables in a folder of memory tables, the data module on it, a
// temporary XDG data home and program folder, and the main window made on
// demand. The table files the real engine would write do not exist here;
// MarkExistingInstallation puts an empty task-table file in place so that
// start-up takes the path of an existing installation. The doubles have no
// SQL: a statement the application runs is recorded in StatementTexts and
// answered as done with nothing changed (its effect is tested on the real
// engine, tests/app/real/SqlStatementsTest.cpp).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/UDF/tools.h"
#include "app/datamod.h"
#include "app/mainform.h"
#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbTable.h"
#include "platform/DbDefs.h"
#include "platform/DbFields.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "tests/engine/dataset/DatasetTableDoubles.h"
#include "tests/support/TestSupport.h"

namespace tasklore::test {

class AppStartFixture : public quill::test::TempDirTest {
 protected:
  void SetUp() override
  {
    quill::test::TempDirTest::SetUp();
    fXdg = TempDir() / "xdg";
    fProgram = TempDir() / "programm";
    std::filesystem::create_directories(fProgram);
    const char* old = std::getenv("XDG_DATA_HOME");
    fOldXdg = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_DATA_HOME", fXdg.c_str(), 1);
    SetProgramFolder(Text(fProgram));
    fEngine = quill::test::StartDsEngine();
    fEngine->Folder = &fFolder;
    fEngine->ExecDirect = [this](quill::platform::TStream*, quill::platform::TStream*, quill::platform::TStream* aResult,
                                 quill::platform::TStream*, int32_t&) {
      StatementTexts.push_back(fEngine->ExecDirectText);
      // The result of a statement without a cursor: rows affected, records
      // read, no log lines.
      const int32_t values[3] = {0, 0, 0};
      aResult->SetSize(0);
      for (int32_t value : values)
        aResult->Write(&value, 4);
      aResult->SetPosition(0);
      return quill::TqvErrorCode{0};
    };
    fData = std::make_unique<TdmMain>(fEngine.get());
  }
  void TearDown() override
  {
    fWindow.reset();
    fData.reset();
    fEngine.reset();
    SetProgramFolder(u"");
    if (fOldXdg)
      ::setenv("XDG_DATA_HOME", fOldXdg->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    quill::test::TempDirTest::TearDown();
  }

  static std::u16string Text(const std::filesystem::path& aPath)
  {
    return quill::platform::Utf8ToUtf16(aPath.string());
  }
  // The data folder outside a portable installation.
  std::filesystem::path DataHome() const { return fXdg / "pelk" / "pelk.tasklore"; }
  TfrmMain& Window()
  {
    if (!fWindow)
      fWindow = std::make_unique<TfrmMain>(*fData);
    return *fWindow;
  }
  // Destroys the window (FormDestroy) and makes the next one on the same
  // data module, as a second start of the program finds the same tables.
  void Restart()
  {
    fWindow.reset();
    fData = std::make_unique<TdmMain>(fEngine.get());
  }
  quill::test::TDsDatabase& Server() const
  {
    return *static_cast<quill::test::TDsDatabase*>(fData->qvDatabase().ServerDatabase());
  }
  quill::test::TMemServerTable& MemTable(std::u16string_view aName)
  {
    quill::test::TMemTableFolder::TEntry* entry = fFolder.Find(aName);
    if (!entry)
      throw std::runtime_error("no such memory table");
    return *entry->Table;
  }
  // An empty task-table file in aFolder, as an existing installation has.
  static void MarkExistingInstallation(const std::filesystem::path& aFolder)
  {
    std::filesystem::create_directories(aFolder);
    std::ofstream(aFolder / "tasklore.qv1").put('\0');
  }
  // The task table of an existing installation in the user's data home,
  // with the first aFieldCount of its 16 fields (15: the old layout) and
  // rows of (key, subject); an empty key stays NULL.
  void CreateTasks(int aFieldCount, const std::vector<std::pair<std::u16string, std::u16string>>& aRows)
  {
    fData->SetFolders({Text(DataHome()), Text(DataHome()), false});
    MarkExistingInstallation(DataHome());
    quill::TqvTable& table = fData->tbtodo();
    fData->DefineTaskFields();
    while (table.FieldDefs().Count() > aFieldCount)
      table.FieldDefs().Delete(table.FieldDefs().Count() - 1);
    table.CreateTable();
    table.Open();
    for (const auto& [key, subject] : aRows) {
      table.Append();
      if (!key.empty())
        table.FieldByName(u"key")->SetAsString(key);
      table.FieldByName(u"subject")->SetAsString(subject);
      table.Post();
    }
    table.Close();
    table.FieldDefs().Clear();
    Restart();
  }
  // The values of a field of every row of a table, read through a table
  // component of its own ("<NULL>" for NULL).
  std::vector<std::u16string> Column(std::u16string_view aTable, std::u16string_view aField)
  {
    auto table = std::unique_ptr<quill::TqvTable, quill::platform::TFreeObject>(
        quill::platform::Create<quill::TqvTable>(nullptr));
    table->SetDatabase(&fData->qvDatabase());
    table->SetTableName(aTable);
    table->Open();
    std::vector<std::u16string> values;
    for (table->First(); !table->Eof(); table->Next()) {
      quill::platform::TField* field = table->FieldByName(aField);
      values.push_back(field->IsNull() ? u"<NULL>" : field->GetAsString());
    }
    return values;
  }
  static void WriteFile(const std::filesystem::path& aFile, const std::string& aText)
  {
    std::filesystem::create_directories(aFile.parent_path());
    std::ofstream(aFile, std::ios::binary) << aText;
  }

  std::filesystem::path fXdg;
  std::filesystem::path fProgram;
  std::optional<std::string> fOldXdg;
  quill::test::TMemTableFolder fFolder;
  std::vector<std::u16string> StatementTexts;
  quill::test::TDsEnginePtr fEngine;
  std::unique_ptr<TdmMain> fData;
  std::unique_ptr<TfrmMain> fWindow;
};

}  // namespace tasklore::test
