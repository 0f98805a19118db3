// The effects of the statements unit at start-up and for its callers: task
// rows without a key removed, and the note update of a group rename. The
// tests look only at the tables, so they hold for any way of producing the
// effects. (The upgrade and the address defaults run as SQL: see
// tests/app/real/SqlStatementsTest.cpp.)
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
