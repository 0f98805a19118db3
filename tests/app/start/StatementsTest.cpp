// The effects of the statements unit at start-up and for its callers: the
// old 15-field task table upgraded once with its rows kept, task rows
// without a key removed, the zero defaults of the address table, and the
// note update of a group rename. The tests look only at the tables, so they
// hold for any way of producing the effects.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Dialogs.h"
#include "engine/dataset/qvdb.h"
#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "tests/app/support/AppStartFixture.h"
#include "tests/app/support/ScriptedDialogs.h"

namespace tasklore {
namespace {

using Strings = std::vector<std::u16string>;

class StatementsTest : public test::AppStartFixture {};

TEST_F(StatementsTest, AnOldTaskTableGetsKundenOnceAndKeepsItsRows)
{
  CreateTasks(15, {{u"{A}", u"Eins"}, {u"{B}", u"Zwei"}, {u"{C}", u"Drei"}});
  ASSERT_EQ(MemTable(u"tasklore").Fields()->GetFieldCount(), 15);
  Window().FormCreate();
  EXPECT_EQ(Server().Restructures, Strings{u"tasklore"});
  EXPECT_TRUE(Server().Creates.empty() || Server().Creates[0].Name != u"tasklore");
  EXPECT_EQ(fData->tbtodo().FieldCount(), 16);
  EXPECT_TRUE(fData->tbtodo().Active());
  EXPECT_EQ(Column(u"tasklore", u"subject"), (Strings{u"Eins", u"Zwei", u"Drei"}));
  EXPECT_EQ(Column(u"tasklore", u"key"), (Strings{u"{A}", u"{B}", u"{C}"}));
  EXPECT_EQ(Column(u"tasklore", u"Kunden"), (Strings{u"0", u"0", u"0"}));

  // The next start finds 16 fields and changes nothing.
  Restart();
  Window().FormCreate();
  EXPECT_TRUE(Server().Restructures.empty());
  EXPECT_EQ(fData->tbtodo().FieldCount(), 16);
  EXPECT_EQ(Column(u"tasklore", u"subject"), (Strings{u"Eins", u"Zwei", u"Drei"}));
}

TEST_F(StatementsTest, UpgradedRowsReadZeroEvenWhenTheCopyLeavesTheNewFieldEmpty)
{
  CreateTasks(15, {{u"{A}", u"Eins"}, {u"{B}", u"Zwei"}});
  fFolder.RestructureLeavesNewFieldsNull = true;
  Window().FormCreate();
  EXPECT_EQ(Column(u"tasklore", u"Kunden"), (Strings{u"0", u"0"}));
  EXPECT_EQ(Column(u"tasklore", u"subject"), (Strings{u"Eins", u"Zwei"}));
}

// Statements that fail where a test says so.
class TFailingStatements final : public IStatements {
 public:
  explicit TFailingStatements(quill::TqvDatabase& aDatabase) : fInner(aDatabase) {}
  int DeleteKeylessTasks() override { return fInner.DeleteKeylessTasks(); }
  void AddCustomerColumn() override { throw quill::EqvDatabaseError(nullptr, quill::qvErrTableReadOnly); }
  void SetAddressDefaults(quill::TqvDataDictionary& aDictionary) override { fInner.SetAddressDefaults(aDictionary); }
  int RenameNoteGroup(std::u16string_view aOld, std::u16string_view aNew) override
  {
    return fInner.RenameNoteGroup(aOld, aNew);
  }

 private:
  TDatasetStatements fInner;
};

TEST_F(StatementsTest, AFailedUpgradeShowsItsMessageAndStartUpGoesOn)
{
  CreateTasks(15, {{u"{A}", u"Eins"}});
  fData->SetStatements(std::make_unique<TFailingStatements>(fData->qvDatabase()));
  test::TScriptedDialogs dialogs;
  dialogs.AnswerMessage(TMessageKind::mkPlain, 1);
  Window().FormCreate();
  ASSERT_EQ(dialogs.Messages().size(), 1u);
  std::u16string text = dialogs.Messages()[0];
  EXPECT_EQ(text.rfind(u"Es ist ein Fehler aufgetreten: ", 0), 0u);
  EXPECT_NE(text.find(u"Table is read only."), std::u16string::npos);
  EXPECT_TRUE(text.ends_with(u"Beenden Sie das Programm und starten Sie das Programm unter Vista/7über das "
                             u"Kontextmenü, via Rechtsklick, und hier dann \"Als Administrator ausführen\""));
  // The task table is open with its old layout.
  EXPECT_TRUE(fData->tbtodo().Active());
  EXPECT_EQ(fData->tbtodo().FieldCount(), 15);
}

TEST_F(StatementsTest, TaskRowsWithoutAKeyAreRemovedAtStart)
{
  CreateTasks(16, {{u"", u"kaputt 1"}, {u"{A}", u"Eins"}, {u"", u"kaputt 2"}, {u"", u"kaputt 3"}, {u"{B}", u"Zwei"}});
  Window().FormCreate();
  EXPECT_EQ(Column(u"tasklore", u"subject"), (Strings{u"Eins", u"Zwei"}));
  EXPECT_EQ(fData->tbtodo().RecordCount(), 2);
}

TEST_F(StatementsTest, AKeylessRowThatCannotBeDeletedIsSkippedAndTheOthersGo)
{
  CreateTasks(16, {{u"", u"gesperrt"}, {u"", u"kaputt"}, {u"{A}", u"Eins"}, {u"", u"kaputt 2"}});
  fData->SetFolders({Text(DataHome()), Text(DataHome()), false});
  // Another cursor holds the first row's record lock.
  auto other = std::unique_ptr<quill::TqvTable, quill::platform::TFreeObject>(
      quill::platform::Create<quill::TqvTable>(nullptr));
  other->SetDatabase(&fData->qvDatabase());
  other->SetTableName(u"tasklore");
  other->Open();
  other->First();
  other->Edit();
  EXPECT_EQ(fData->Statements().DeleteKeylessTasks(), 2);
  other->Cancel();
  other->Close();
  EXPECT_EQ(Column(u"tasklore", u"subject"), (Strings{u"gesperrt", u"Eins"}));
}

TEST_F(StatementsTest, AnAddressRowInsertedWithoutTheSevenFieldsReadsZeroThere)
{
  Window().FormCreate();
  quill::TqvTable& addresses = fData->tableAdressen();
  addresses.Append();
  addresses.FieldByName(u"Nachname")->SetAsString(u"Muster");
  addresses.Post();
  for (const char16_t* name :
       {u"Wichtig", u"Sichtbar", u"Ctree_id", u"Numeric1", u"Numeric2", u"Numeric3", u"Markiert"}) {
    EXPECT_EQ(Column(u"Adressen", name), Strings{u"0"}) << quill::platform::Utf16ToUtf8(name);
    // The default lives in the table's dictionary.
    quill::TqvFieldsDescriptor* fields = MemTable(u"Adressen").Fields();
    EXPECT_NE(fields->GetField(fields->IndexOfField(name))->GetDefaultValue(), nullptr);
  }
  // Other fields have no default.
  EXPECT_EQ(Column(u"Adressen", u"Vorname"), Strings{u"<NULL>"});
  EXPECT_EQ(Column(u"Adressen", u"Nachname"), Strings{u"Muster"});
}

TEST_F(StatementsTest, ARenameMovesExactlyTheNotesOfThatGroup)
{
  Window().FormCreate();
  quill::TqvTable& notes = fData->TableNotes();
  notes.SetFiltered(false);
  for (const char16_t* group : {u"Arbeit", u"Privat", u"Arbeit", u"Allgemein", u"arbeit"}) {
    notes.Append();
    notes.FieldByName(u"Gruppe")->SetAsString(group);
    notes.FieldByName(u"Titel")->SetAsString(group);
    notes.Post();
  }
  fData->qvDatabase().StartTransaction();
  EXPECT_EQ(fData->Statements().RenameNoteGroup(u"Arbeit", u"Büro"), 2);
  EXPECT_TRUE(fData->qvDatabase().InTransaction());
  fData->qvDatabase().Commit();
  EXPECT_EQ(Column(u"Notizen", u"Gruppe"), (Strings{u"Büro", u"Privat", u"Büro", u"Allgemein", u"arbeit"}));
  EXPECT_EQ(Column(u"Notizen", u"Titel"), (Strings{u"Arbeit", u"Privat", u"Arbeit", u"Allgemein", u"arbeit"}));
}

}  // namespace
}  // namespace tasklore
