// The notes page in the main window on the real engine: deleting and
// renaming groups in one transaction (confirmations, injected failures,
// rollback), the refused group names, the note commands and their error
// texts, the table hooks, and the page's place in the window (work page,
// ribbon page, caret panel, the grid's column state across a restart).
// Label "real_engine".
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QHeaderView>
#include <QLabel>
#include <QSplitter>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/MainNotes.h"
#include "app/MainRibbon.h"
#include "app/NotesPage.h"
#include "app/Settings.h"
#include "app/TaskCommands.h"
#include "app/TaskFilterPage.h"
#include "app/UDF/tools.h"
#include "app/ViewOptions.h"
#include "app/controls/DBGrid.h"
#include "app/controls/DBMemo.h"
#include "app/controls/DBSyntaxMemo.h"
#include "app/controls/Ribbon.h"
#include "app/datamod.h"
#include "app/mainform.h"
#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbSession.h"
#include "engine/dataset/qvdbTable.h"
#include "platform/DbFields.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"
#include "tests/app/support/ScriptedDialogs.h"
#include "tests/support/TestSupport.h"

namespace tasklore {
namespace NotesPage_test {
namespace {

namespace fs = std::filesystem;
namespace pl = quill::platform;

using TRows = std::vector<std::pair<std::u16string, std::u16string>>;  // (Titel, Gruppe)

// A note whose record another session holds locked (an edit of its own
// table component) until Release: a change of that row fails at once.
class THeldNote {
 public:
  THeldNote(TdmMain& aData, std::u16string_view aTitle)
  {
    fSession.reset(pl::Create<quill::TqvSession>(nullptr));
    fSession->SetServerEngine(&aData.qvServerEngine1());
    fDatabase.reset(pl::Create<quill::TqvDatabase>(nullptr));
    fDatabase->SetSession(fSession.get());
    fDatabase->SetAliasPath(aData.DatabaseFolder);
    fTable.reset(pl::Create<quill::TqvTable>(nullptr));
    fTable->SetDatabase(fDatabase.get());
    fTable->SetTableName(kNotesTable);
    fTable->Open();
    if (!fTable->Locate(u"Titel", pl::Variant(std::u16string(aTitle)), pl::loNone))
      throw std::runtime_error("no such note");
    fTable->Edit();
  }
  ~THeldNote() { Release(); }
  void Release()
  {
    if (fTable && fTable->Active()) {
      fTable->Cancel();
      fTable->Close();
    }
  }

 private:
  std::unique_ptr<quill::TqvSession, pl::TFreeObject> fSession;
  std::unique_ptr<quill::TqvDatabase, pl::TFreeObject> fDatabase;
  std::unique_ptr<quill::TqvTable, pl::TFreeObject> fTable;
};

class NotesPageTest : public quill::test::TempDirTest {
 protected:
  void SetUp() override
  {
    quill::test::TempDirTest::SetUp();
    ::setenv("XDG_DATA_HOME", (TempDir() / "xdg").c_str(), 1);
    fs::create_directories(TempDir() / "programm");
    SetProgramFolder(pl::Utf8ToUtf16((TempDir() / "programm").string()));
    fDialogs = std::make_unique<test::TScriptedDialogs>();
  }
  void TearDown() override
  {
    Stop();
    fDialogs.reset();
    SetProgramFolder(u"");
    quill::test::TempDirTest::TearDown();
  }
  fs::path DataFolder() const { return TempDir() / "xdg" / "pelk" / "pelk.tasklore"; }
  std::u16string Ini() const { return pl::Utf8ToUtf16((DataFolder() / "tasklore.ini").string()); }

  void Start()
  {
    fData = std::make_unique<TdmMain>();
    fWindow = std::make_unique<TfrmMain>(*fData);
    fCommands = std::make_unique<TTaskCommands>(*fWindow);
    fSelection = new TTaskFilterPage(*fWindow, fWindow.get());
    fRibbon = std::make_unique<TMainRibbon>(*fWindow, *fCommands, *fSelection);
    fNotes = std::make_unique<TMainNotes>(*fWindow, *fRibbon);
    fWindow->FormCreate();

    ASSERT_TRUE(fWindow->DatabaseOpen());
  }
  void Stop()
  {
    if (fWindow)
      fWindow->close();
    fNotes.reset();
    fRibbon.reset();
    fCommands.reset();
    qApp->setStyleSheet(QString());
    fWindow.reset();
    fData.reset();
  }
  TNotesPage& Page() const { return fNotes->Page(); }
  quill::TqvTable& Notes() const { return fData->TableNotes(); }
  quill::TqvTable& Groups() const { return fData->TableGruppe(); }

  // Groups, then notes in this order, each a second newer than the one
  // before, in one transaction; then the group box refilled.
  void Fill(const std::vector<std::u16string>& aGroups, const TRows& aNotes)
  {
    fData->qvDatabase().StartTransaction();
    for (const std::u16string& group : aGroups) {
      Groups().Append();
      Groups().FieldByName(u"Gruppe")->SetAsString(group);
      Groups().Post();
    }
    pl::TDateTime date = pl::Now() - 1;
    for (const auto& [title, group] : aNotes) {
      Notes().Append();
      Notes().FieldByName(u"Titel")->SetAsString(title);
      Notes().FieldByName(u"Gruppe")->SetAsString(group);
      Notes().FieldByName(u"Datum")->SetAsDateTime(date += 1.0 / 86400);
      Notes().Post();
    }
    fData->qvDatabase().Commit();
    Page().FillGroupCombo();
  }
  // The user chooses a group in the box.
  void Choose(const QString& aGroup)
  {
    const int index = Page().cboGruppe().findText(aGroup);
    ASSERT_GE(index, 0) << aGroup.toStdString();
    Page().cboGruppe().setCurrentIndex(index);
    Page().cboGruppeChange();
  }
  // Every stored row as (Titel or Gruppe, Gruppe), sorted, read through a
  // table component of its own.
  TRows Stored(std::u16string_view aTable, std::u16string_view aFirst)
  {
    auto table = std::unique_ptr<quill::TqvTable, pl::TFreeObject>(pl::Create<quill::TqvTable>(nullptr));
    table->SetDatabase(&fData->qvDatabase());
    table->SetTableName(aTable);
    table->Open();
    TRows rows;
    for (table->First(); !table->Eof(); table->Next()) {
      pl::TField* group = table->FieldByName(u"Gruppe");
      rows.emplace_back(table->FieldByName(aFirst)->GetAsString(), group->IsNull() ? u"<NULL>" : group->GetAsString());
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  TRows StoredNotes() { return Stored(kNotesTable, u"Titel"); }
  std::vector<std::u16string> StoredGroups()
  {
    std::vector<std::u16string> names;
    for (const auto& row : Stored(kGroupTable, u"Gruppe"))
      names.push_back(row.first);
    return names;
  }
  // The titles the grid shows, top to bottom.
  std::vector<QString> GridTitles() const
  {
    std::vector<QString> titles;
    for (int row = 0; row < Page().NotesGrid().RowCount(); ++row)
      titles.push_back(Page().NotesGrid().CellText(row, 0));
    return titles;
  }
  QToolButton* RibbonButton(const char* aName) const
  {
    return fRibbon->Ribbon().findChild<QToolButton*>(QString::fromLatin1(aName));
  }

  // Groups "Privat" and "Arbeit"; three notes of "Privat" stored between
  // notes of "Arbeit" and "Allgemein", two of them next to each other.
  void FillMixed()
  {
    Fill({u"Privat", u"Arbeit"}, {{u"A1", u"Allgemein"},
                                  {u"P1", u"Privat"},
                                  {u"W1", u"Arbeit"},
                                  {u"P2", u"Privat"},
                                  {u"P3", u"Privat"},
                                  {u"A2", u"Allgemein"},
                                  {u"W2", u"Arbeit"}});
  }

  std::unique_ptr<test::TScriptedDialogs> fDialogs;
  std::unique_ptr<TdmMain> fData;
  std::unique_ptr<TfrmMain> fWindow;
  std::unique_ptr<TTaskCommands> fCommands;
  TTaskFilterPage* fSelection = nullptr;
  std::unique_ptr<TMainRibbon> fRibbon;
  std::unique_ptr<TMainNotes> fNotes;
};

const TRows kMixedNotes = {{u"A1", u"Allgemein"}, {u"A2", u"Allgemein"}, {u"P1", u"Privat"}, {u"P2", u"Privat"},
                           {u"P3", u"Privat"},    {u"W1", u"Arbeit"},    {u"W2", u"Arbeit"}};

TEST_F(NotesPageTest, DeletingAGroupRemovesItsRowAndExactlyItsNotes)
{
  Start();
  FillMixed();
  ASSERT_EQ(StoredNotes(), kMixedNotes);
  Choose(QStringLiteral("Privat"));
  EXPECT_EQ(GridTitles(), (std::vector<QString>{"P3", "P2", "P1"}));

  // No: nothing changes.
  fDialogs->AnswerMessage(TMessageKind::mkQuestion, idNo);
  Page().DeleteGroup();
  ASSERT_EQ(fDialogs->Messages().size(), 1u);
  EXPECT_EQ(fDialogs->Messages()[0], u"Möchten Sie wirklich die Gruppe \"Privat\" und die dazugehörigen Notizen löschen?");
  EXPECT_EQ(StoredNotes(), kMixedNotes);
  EXPECT_EQ(StoredGroups(), (std::vector<std::u16string>{u"Arbeit", u"Privat"}));

  // A failure at the second note rolls the group's row and the first note
  // back; the group's notes are shown again.
  int deletes = 0;
  Notes().BeforeDelete = [&deletes](pl::TDataSet*) {
    if (++deletes == 2)
      throw std::runtime_error("Platte voll");
  };
  fDialogs->AnswerMessage(TMessageKind::mkQuestion, idYes);
  fDialogs->AnswerMessage(TMessageKind::mkPlain, idOK);
  Page().DeleteGroup();
  ASSERT_EQ(fDialogs->Messages().size(), 3u);
  EXPECT_EQ(fDialogs->Messages()[2], u"Die Gruppe konnte nicht gelöscht werden. Fehler: Platte voll");
  EXPECT_EQ(deletes, 2);
  EXPECT_FALSE(fData->qvDatabase().InTransaction());
  EXPECT_EQ(StoredNotes(), kMixedNotes);
  EXPECT_EQ(StoredGroups(), (std::vector<std::u16string>{u"Arbeit", u"Privat"}));
  EXPECT_EQ(Notes().Filter(), u"Gruppe='Privat'");
  EXPECT_TRUE(Notes().Filtered());
  EXPECT_EQ(GridTitles(), (std::vector<QString>{"P3", "P2", "P1"}));

  // Yes: the row and exactly the three notes go; "Allgemein" is shown.
  Notes().BeforeDelete = nullptr;
  fDialogs->AnswerMessage(TMessageKind::mkQuestion, idYes);
  Page().DeleteGroup();
  EXPECT_EQ(fDialogs->Messages().size(), 4u);
  EXPECT_EQ(StoredGroups(), (std::vector<std::u16string>{u"Arbeit"}));
  EXPECT_EQ(StoredNotes(), (TRows{{u"A1", u"Allgemein"}, {u"A2", u"Allgemein"}, {u"W1", u"Arbeit"}, {u"W2", u"Arbeit"}}));
  EXPECT_EQ(Page().cboGruppe().currentText(), QStringLiteral("Allgemein"));
  EXPECT_EQ(Page().cboGruppe().count(), 2);
  EXPECT_EQ(Notes().Filter(), u"Gruppe='Allgemein'");
  EXPECT_EQ(GridTitles(), (std::vector<QString>{"A2", "A1"}));
  EXPECT_EQ(Page().NotesGrid().CurrentRow(), 0);

  // "Allgemein" itself is never deleted, and nothing is asked.
  Page().DeleteGroup();
  EXPECT_EQ(fDialogs->Messages().size(), 4u);
}

TEST_F(NotesPageTest, RenamingMovesTheNotesInOneTransactionOrNotAtAll)
{
  Start();
  FillMixed();
  Choose(QStringLiteral("Privat"));

  // The update fails on the last note of the group, locked by another
  // session, after it moved the ones before: everything keeps the old name.
  // A short wait for the lock: the conflict is answered after it.
  fData->qvSession1().SetTimeout(300);
  THeldNote held(*fData, u"P3");
  fDialogs->AnswerInput(u"Familie");
  fDialogs->AnswerMessage(TMessageKind::mkPlain, idOK);
  Page().RenameGroup();
  ASSERT_EQ(fDialogs->Calls().size(), 2u);
  EXPECT_EQ(fDialogs->Calls()[0].Title, u"Neuer Name");
  EXPECT_EQ(fDialogs->Calls()[0].Prompt, u"Neuer Gruppenname");
  EXPECT_EQ(fDialogs->Calls()[0].Default, u"Privat");
  EXPECT_TRUE(fDialogs->Calls()[1].Text.starts_with(u"Ein Umbennen der Gruppe war nicht möglich. Fehler: QuillDB: "
                                                    u"tempQuery: "))
      << pl::Utf16ToUtf8(fDialogs->Calls()[1].Text);
  EXPECT_FALSE(fData->qvDatabase().InTransaction());
  held.Release();
  EXPECT_EQ(StoredGroups(), (std::vector<std::u16string>{u"Arbeit", u"Privat"}));
  EXPECT_EQ(StoredNotes(), kMixedNotes);
  EXPECT_EQ(Page().cboGruppe().currentText(), QStringLiteral("Privat"));
  EXPECT_EQ(GridTitles(), (std::vector<QString>{"P3", "P2", "P1"}));

  // The same name, or an empty answer: nothing happens.
  fDialogs->CancelInput();
  Page().RenameGroup();
  fDialogs->AnswerInput(u"");
  Page().RenameGroup();
  EXPECT_EQ(fDialogs->Calls().size(), 4u);
  EXPECT_EQ(StoredNotes(), kMixedNotes);

  // Success: the row and every note of the group, in the transaction.
  fDialogs->AnswerInput(u"Familie");
  Page().RenameGroup();
  EXPECT_EQ(fDialogs->Calls().size(), 5u);
  EXPECT_EQ(StoredGroups(), (std::vector<std::u16string>{u"Arbeit", u"Familie"}));
  TRows expected = kMixedNotes;
  for (auto& row : expected)
    if (row.second == u"Privat")
      row.second = u"Familie";
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(StoredNotes(), expected);
  EXPECT_EQ(Page().cboGruppe().currentText(), QStringLiteral("Familie"));
  EXPECT_EQ(GridTitles(), (std::vector<QString>{"P3", "P2", "P1"}));
}

// The update matches the old name exactly (not ignoring case) and takes
// names with an apostrophe and umlauts as they are.
TEST_F(NotesPageTest, RenamingMovesExactlyTheNotesOfTheOldName)
{
  Start();
  Fill({u"Rock'n'Roll", u"Büro"}, {{u"R1", u"Rock'n'Roll"},
                                   {u"r2", u"rock'n'roll"},
                                   {u"R3", u"Rock'n'Roll"},
                                   {u"B1", u"Büro"},
                                   {u"A1", u"Allgemein"}});
  Choose(QStringLiteral("Rock'n'Roll"));
  fDialogs->AnswerInput(u"Grüße: 'O'");
  Page().RenameGroup();
  EXPECT_EQ(fDialogs->Calls().size(), 1u);
  EXPECT_EQ(StoredGroups(), (std::vector<std::u16string>{u"Büro", u"Grüße: 'O'"}));
  EXPECT_EQ(StoredNotes(), (TRows{{u"A1", u"Allgemein"},
                                  {u"B1", u"Büro"},
                                  {u"R1", u"Grüße: 'O'"},
                                  {u"R3", u"Grüße: 'O'"},
                                  {u"r2", u"rock'n'roll"}}));
  EXPECT_EQ(GridTitles(), (std::vector<QString>{"R3", "R1"}));
}

TEST_F(NotesPageTest, TheGroupBoxFiltersTheNotesAndTheRenameButtonFollows)
{
  Start();
  Fill({u"Privat", u"Peter's"}, {{u"N1", u"Peter's"}, {u"N2", u"Privat"}, {u"N3", u"Peter's"}});
  EXPECT_EQ(Page().cboGruppe().itemText(0), QStringLiteral("Allgemein"));
  EXPECT_EQ(Page().cboGruppe().itemText(2), QStringLiteral("Peter's"));
  // A quote in the name is quoted in the filter.
  Choose(QStringLiteral("Peter's"));
  EXPECT_EQ(Notes().Filter(), u"Gruppe='Peter''s'");
  EXPECT_EQ(GridTitles(), (std::vector<QString>{"N3", "N1"}));
  QToolButton* rename = RibbonButton("BtnGruppeUmbenennen");
  ASSERT_NE(rename, nullptr);
  EXPECT_EQ(rename->text(), QStringLiteral("Gruppe umbenennen"));
  EXPECT_TRUE(rename->isEnabled());
  Choose(QStringLiteral("Allgemein"));
  EXPECT_FALSE(rename->isEnabled());
  Choose(QStringLiteral("Privat"));
  EXPECT_TRUE(rename->isEnabled());
  Choose(QStringLiteral("Allgemein"));
  EXPECT_FALSE(rename->isEnabled());
  EXPECT_EQ(Notes().Filter(), u"Gruppe='Allgemein'");
}

TEST_F(NotesPageTest, GroupNamesAreUniqueIgnoringCaseAndFitTheField)
{
  Start();
  Fill({u"Privat", u"Büro"}, {{u"B1", u"Büro"}});
  const std::u16string tooLong(kGroupNameLength + 1, u'x');
  const std::u16string longest(kGroupNameLength, u'y');
  for (const std::u16string& name : {std::u16string(u"privat"), std::u16string(u"BÜRO"), std::u16string(u"Allgemein"),
                                     std::u16string(u"aLLGEMEIN"), tooLong, std::u16string(u"Ωmega")}) {
    SCOPED_TRACE(pl::Utf16ToUtf8(name));
    fDialogs->AnswerInput(name);
    fDialogs->AnswerMessage(TMessageKind::mkInformation, idOK);
    Page().NewGroup();
    EXPECT_EQ(fDialogs->Calls().back().Text, kGroupNameRefused);
    Choose(QStringLiteral("Privat"));
    fDialogs->AnswerInput(name);
    if (name != u"privat") {
      // Another group's name, a reserved or too long one, or one the
      // table's code page cannot hold ("?mega" would match "Ψmega") is
      // refused.
      fDialogs->AnswerMessage(TMessageKind::mkInformation, idOK);
      Page().RenameGroup();
      EXPECT_EQ(fDialogs->Calls().back().Text, kGroupNameRefused);
    } else {
      // A group may change the case of its own name.
      Page().RenameGroup();
      EXPECT_EQ(fDialogs->Calls().back().Kind, test::TDialogCallKind::dcInput);
      fDialogs->AnswerInput(u"Privat");
      Page().RenameGroup();
    }
    EXPECT_EQ(StoredGroups(), (std::vector<std::u16string>{u"Büro", u"Privat"}));
    EXPECT_EQ(StoredNotes(), (TRows{{u"B1", u"Büro"}}));
    EXPECT_EQ(Page().cboGruppe().count(), 3);
  }
  // Forty characters fit: the group is added as the last entry, not chosen.
  Choose(QStringLiteral("Büro"));
  fDialogs->AnswerInput(longest);
  Page().NewGroup();
  EXPECT_EQ(StoredGroups(), (std::vector<std::u16string>{u"Büro", u"Privat", longest}));
  ASSERT_EQ(Page().cboGruppe().count(), 4);
  EXPECT_EQ(Page().cboGruppe().itemText(3).toStdU16String(), longest);
  EXPECT_EQ(Page().cboGruppe().currentText(), QStringLiteral("Büro"));
  EXPECT_EQ(fDialogs->Calls().back().Title, u"Neue Notizgruppe");
  EXPECT_EQ(fDialogs->Calls().back().Prompt, u"Gruppenname");

  // A failing post: the message directly followed by the error's, and
  // nothing stored or added.
  Groups().BeforePost = [](pl::TDataSet*) { throw std::runtime_error("kein Platz"); };
  fDialogs->AnswerInput(u"Reisen");
  fDialogs->AnswerMessage(TMessageKind::mkPlain, idOK);
  Page().NewGroup();
  EXPECT_EQ(fDialogs->Calls().back().Text,
            u"Es ist ein Fehler aufgetreten. Die Gruppe konnte nicht angelegt werden.kein Platz");
  EXPECT_EQ(StoredGroups(), (std::vector<std::u16string>{u"Büro", u"Privat", longest}));
  EXPECT_EQ(Page().cboGruppe().count(), 4);
  EXPECT_EQ(Groups().State(), pl::dsBrowse);
  EXPECT_FALSE(fData->qvDatabase().InTransaction());
  Groups().BeforePost = nullptr;
}

TEST_F(NotesPageTest, NoteCommandsFileNotesInTheChosenGroupAndShowTheirErrors)
{
  Start();
  Fill({u"Privat"}, {{u"P1", u"Privat"}, {u"A1", u"Allgemein"}});
  Choose(QStringLiteral("Privat"));

  // A new note: filed in the chosen group, listed first, the editor on it.
  fDialogs->AnswerInput(u"Einkauf");
  Page().NewNote();
  EXPECT_EQ(fDialogs->Calls().back().Title, u"Titel");
  EXPECT_EQ(fDialogs->Calls().back().Prompt, u"Name: ");
  EXPECT_EQ(StoredNotes(), (TRows{{u"A1", u"Allgemein"}, {u"Einkauf", u"Privat"}, {u"P1", u"Privat"}}));
  EXPECT_EQ(GridTitles(), (std::vector<QString>{"Einkauf", "P1"}));
  EXPECT_EQ(Page().NotesGrid().CurrentRow(), 0);
  EXPECT_EQ(Notes().FieldByName(u"Titel")->GetAsString(), u"Einkauf");

  // Typing edits the note; a failing post shows its text and cancels.
  TDBSyntaxMemo& memo = Page().MemoNotiz();
  QTest::keyClicks(&memo, QStringLiteral("Milch"));
  EXPECT_EQ(Notes().State(), pl::dsEdit);
  Notes().BeforePost = [](pl::TDataSet*) { throw std::runtime_error("gesperrt"); };
  fDialogs->AnswerMessage(TMessageKind::mkPlain, idOK);
  Page().PostNote();
  EXPECT_EQ(fDialogs->Calls().back().Text, u"Es ist ein Fehler beim Speichern des Eintrags aufgetreten: gesperrt");
  EXPECT_EQ(Notes().State(), pl::dsBrowse);
  EXPECT_EQ(memo.text(), QString());
  Notes().BeforePost = nullptr;

  // Leaving the editor stores the note; opening its context menu does not.
  QTest::keyClicks(&memo, QStringLiteral("Kaese"));
  QFocusEvent toMenu(QEvent::FocusOut, Qt::PopupFocusReason);
  QApplication::sendEvent(&memo, &toMenu);
  EXPECT_EQ(Notes().State(), pl::dsEdit);
  QFocusEvent away(QEvent::FocusOut, Qt::TabFocusReason);
  QApplication::sendEvent(&memo, &away);
  EXPECT_EQ(Notes().State(), pl::dsBrowse);
  EXPECT_EQ(Notes().FieldByName(u"Notiz")->GetAsString(), u"Kaese");
  memo.selectAll();
  QTest::keyClick(&memo, Qt::Key_Delete);

  // Moving to another note posts the one being edited.
  QTest::keyClicks(&memo, QStringLiteral("Brot"));
  Page().NotesGrid().SelectRow(1);
  EXPECT_EQ(Notes().FieldByName(u"Titel")->GetAsString(), u"P1");
  Page().NotesGrid().SelectRow(0);
  EXPECT_EQ(Notes().FieldByName(u"Notiz")->GetAsString(), u"Brot");
  EXPECT_EQ(memo.text(), QStringLiteral("Brot"));

  // Deleting: the question, an injected failure keeps the row, then Yes.
  Notes().BeforeDelete = [](pl::TDataSet*) { throw std::runtime_error("verweigert"); };
  fDialogs->AnswerMessage(TMessageKind::mkQuestion, idYes);
  fDialogs->AnswerMessage(TMessageKind::mkPlain, idOK);
  Page().DeleteNote();
  const auto& calls = fDialogs->Calls();
  EXPECT_EQ(calls[calls.size() - 2].Text, u"Möchten Sie wirklich die Notiz 'Einkauf' löschen?");
  EXPECT_EQ(calls.back().Text,
            u"Es ist ein Fehler aufgetreten. Die Notiz konnte nicht gelöscht werden. Fehler: verweigert");
  EXPECT_EQ(GridTitles(), (std::vector<QString>{"Einkauf", "P1"}));
  Notes().BeforeDelete = nullptr;
  fDialogs->AnswerMessage(TMessageKind::mkQuestion, idNo);
  Page().DeleteNote();
  EXPECT_EQ(GridTitles(), (std::vector<QString>{"Einkauf", "P1"}));
  fDialogs->AnswerMessage(TMessageKind::mkQuestion, idYes);
  Page().DeleteNote();
  EXPECT_EQ(StoredNotes(), (TRows{{u"A1", u"Allgemein"}, {u"P1", u"Privat"}}));
  EXPECT_EQ(GridTitles(), (std::vector<QString>{"P1"}));
  EXPECT_EQ(memo.text(), QString());
}

TEST_F(NotesPageTest, TextTypedOrLoadedIntoAnEmptyGroupIsFiledThere)
{
  Start();
  Fill({u"Privat"}, {{u"A1", u"Allgemein"}});
  Choose(QStringLiteral("Privat"));
  ASSERT_TRUE(GridTitles().empty());
  TDBSyntaxMemo& memo = Page().MemoNotiz();
  QTest::keyClicks(&memo, QStringLiteral("erste Zeile"));
  Page().PostNote();
  EXPECT_EQ(StoredNotes(), (TRows{{u"", u"Privat"}, {u"A1", u"Allgemein"}}));
  EXPECT_EQ(GridTitles().size(), 1u);

  // Loading a file: after the caret's column, or at the end of the line
  // when the caret is at its start.
  const std::u16string file = pl::Utf8ToUtf16((TempDir() / "datei.txt").string());
  std::ofstream(TempDir() / "datei.txt", std::ios::binary) << "DATEI";
  fDialogs->AnswerOpenFile(file);
  memo.setCursorPosition(0, 5);
  Page().LoadFromFile();
  EXPECT_EQ(memo.text(), QStringLiteral("ersteDATEI Zeile"));
  fDialogs->AnswerOpenFile(file);
  memo.setCursorPosition(0, 0);
  Page().LoadFromFile();
  Page().PostNote();
  const TRows loaded = {{u"", u"Allgemein"}, {u"ersteDATEI ZeileDATEI", u"Privat"}};
  EXPECT_EQ(Stored(kNotesTable, u"Notiz"), loaded);

  // Discarding shows the stored note again and keeps it as it was, also
  // when the note is changed and stored afterwards.
  fDialogs->AnswerOpenFile(file);
  Page().LoadFromFile();
  EXPECT_EQ(Notes().State(), pl::dsEdit);
  Page().DiscardNote();
  EXPECT_EQ(Notes().State(), pl::dsBrowse);
  EXPECT_EQ(memo.text(), QStringLiteral("ersteDATEI ZeileDATEI"));

  // A file in code page 1252, as other programs of the host write them.
  std::ofstream(TempDir() / "gruss.txt", std::ios::binary) << "Gr\xFC\xDF" "e an M\xFCller";
  fDialogs->AnswerOpenFile(pl::Utf8ToUtf16((TempDir() / "gruss.txt").string()));
  memo.setCursorPosition(0, 0);
  Page().LoadFromFile();
  EXPECT_EQ(memo.text(), QStringLiteral("ersteDATEI ZeileDATEIGr\u00FC\u00DFe an M\u00FCller"));
  Page().DiscardNote();
  Notes().Edit();
  Notes().FieldByName(u"Titel")->SetAsString(u"Reise");
  Page().PostNote();
  EXPECT_EQ(Stored(kNotesTable, u"Notiz"), loaded);
}

TEST_F(NotesPageTest, TheTableHooksRefillTheBoxAndPostBeforeClosing)
{
  Start();
  Fill({u"Privat"}, {{u"P1", u"Privat"}});
  Choose(QStringLiteral("Privat"));
  // A group added behind the component's back shows after the table opens
  // again; the chosen group stays chosen.
  auto other = std::unique_ptr<quill::TqvTable, pl::TFreeObject>(pl::Create<quill::TqvTable>(nullptr));
  other->SetDatabase(&fData->qvDatabase());
  other->SetTableName(kGroupTable);
  other->Open();
  other->Append();
  other->FieldByName(u"Gruppe")->SetAsString(u"Reisen");
  other->Post();
  other->Close();
  Groups().Close();
  Groups().Open();
  ASSERT_EQ(Page().cboGruppe().count(), 3);
  EXPECT_EQ(Page().cboGruppe().itemText(2), QStringLiteral("Reisen"));
  EXPECT_EQ(Page().cboGruppe().currentText(), QStringLiteral("Privat"));

  // Closing the notes table stores the note still being edited.
  QTest::keyClicks(&Page().MemoNotiz(), QStringLiteral("zuletzt"));
  ASSERT_EQ(Notes().State(), pl::dsEdit);
  Notes().Close();
  EXPECT_EQ(fDialogs->Calls().size(), 0u);
  EXPECT_EQ(Stored(kNotesTable, u"Notiz"), (TRows{{u"zuletzt", u"Privat"}}));
}

TEST_F(NotesPageTest, TheNotesHaveTheirOwnWorkAndRibbonPage)
{
  fs::create_directories(DataFolder());
  WriteIniString(u"Notizen", u"Rand_col", u"64", Ini());
  WriteIniString(u"NotesGrid", u"Spalten", u"Datum=150;Titel=90", Ini());
  WriteIniString(u"Splitter2", u"Position", u"250", Ini());
  WriteIniString(u"Notizen", u"Grid_breite", u"250", Ini());
  Start();
  // The layout values measure the grid on the notes page.
  EXPECT_EQ(fWindow->Splitter2().sizes().value(0), 250);
  EXPECT_EQ(fWindow->NotesGrid().width(), 250);
  Fill({}, {{u"A1", u"Allgemein"}});
  TDBSyntaxMemo& memo = Page().MemoNotiz();
  // The options were read and applied at start-up.
  EXPECT_EQ(memo.SendScintilla(QsciScintillaBase::SCI_GETEDGECOLUMN), 64);
  // The stored column state.
  QHeaderView* header = Page().NotesGrid().horizontalHeader();
  EXPECT_EQ(header->logicalIndex(0), 1);
  EXPECT_EQ(header->sectionSize(1), 150);
  EXPECT_EQ(fWindow->NotesGrid().objectName(), QStringLiteral("NotesGrid"));
  EXPECT_EQ(&fWindow->MemoNotiz(), static_cast<QWidget*>(&memo));

  QStackedWidget& work = fRibbon->WorkBench();
  EXPECT_EQ(work.widget(0), &Page());
  TRibbon& ribbon = fRibbon->Ribbon();
  ribbon.SetActivePage(3);
  EXPECT_EQ(work.currentWidget(), &Page());
  EXPECT_FALSE(fWindow->cboProjekte().isVisibleTo(fWindow.get()));
  EXPECT_TRUE(Page().isAncestorOf(&fWindow->Splitter2()));
  EXPECT_FALSE(fRibbon->TaskPage().isAncestorOf(&memo));
  // The caret's position, counted from 1, in panel 4.
  memo.setText(QStringLiteral("eins\nzwei"));
  memo.setCursorPosition(1, 3);
  EXPECT_EQ(fRibbon->ViewOptions().StatusPanel(4).text(), QStringLiteral("Zeile: 2 | Spalte: 4"));
  for (const char* caption : {"Neue Gruppe", "Gruppe löschen", "Neu", "Löschen", "Speichern", "Verwerfen",
                              "Von Datei laden", "Als Datei speichern", "Drucken", "Optionen"})
    EXPECT_NE(fRibbon->Button(QString::fromUtf8(caption)), nullptr) << caption;
  // "Drucken" runs the report's hook.
  int printed = 0;
  fRibbon->Hooks.PrintNote = [&printed] { ++printed; };
  RibbonButton("BtnNotizDrucken")->click();
  EXPECT_EQ(printed, 1);
  ribbon.SetActivePage(0);
  EXPECT_EQ(work.currentWidget(), &fRibbon->TaskPage());
  EXPECT_EQ(fRibbon->ViewOptions().StatusPanel(4).text(), QString());
  EXPECT_TRUE(fRibbon->TaskPage().isAncestorOf(&fCommands->MemoDetails()));

  // The column state is stored at the end and applied at the next start.
  header->resizeSection(0, 111);
  Stop();
  EXPECT_EQ(ReadIniString(u"NotesGrid", u"Spalten", u"", Ini()), u"Datum=150;Titel=111");
  Start();
  EXPECT_EQ(Page().NotesGrid().horizontalHeader()->sectionSize(0), 111);
}

}  // namespace
}  // namespace NotesPage_test
}  // namespace tasklore
