/*
 * Runs the notes page: a group box, a grid and a text editor over one notes table. The chosen
 * group becomes the table's filter and the group of new notes. Edits are stored without a save
 * command, since losing the focus, scrolling and closing the table lead to PostNote. Creating,
 * renaming and deleting a group run in a transaction; on an error Undo brings the tables back and
 * a message follows. The page chains itself into the tables' events while it exists, so the tables
 * must outlive it.
 */
#include "app/NotesPage.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QSplitter>
#include <QVBoxLayout>

#include "app/Dialogs.h"
#include "app/DataSetScope.h"
#include "app/Notes.h"
#include "app/TaskFilter.h"
#include "app/UDF/tools.h"
#include "app/controls/DBGrid.h"
#include "app/controls/DBSyntaxMemo.h"
#include "app/datamod.h"
#include "app/tasklist/TodoListModel.h"
#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbQuery.h"
#include "engine/dataset/qvdbTable.h"
#include "platform/CodePages.h"
#include "platform/DateTime.h"
#include "platform/DbFields.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"

namespace tasklore {

namespace pl = quill::platform;

namespace {

QString ToQ(std::u16string_view aText)
{
  return QString::fromUtf16(aText.data(), static_cast<qsizetype>(aText.size()));
}

std::u16string ErrorText(const std::exception& aError)
{
  return pl::Utf8ToUtf16(aError.what());
}

bool SameIgnoringCase(std::u16string_view a, std::u16string_view b)
{
  return ToQ(a).compare(ToQ(b), Qt::CaseInsensitive) == 0;
}

// Runs a handler when the watched widget loses the focus to another
// widget of the application (not to its own context menu).
class TFocusOutWatch final : public QObject {
 public:
  TFocusOutWatch(QObject* aParent, std::function<void()> aHandler) : QObject(aParent), fHandler(std::move(aHandler)) {}
  bool eventFilter(QObject* aObject, QEvent* aEvent) override
  {
    if (aEvent->type() == QEvent::FocusOut &&
        static_cast<QFocusEvent*>(aEvent)->reason() != Qt::PopupFocusReason && fHandler)
      RunShowingErrors(fHandler);
    return QObject::eventFilter(aObject, aEvent);
  }

 private:
  std::function<void()> fHandler;
};

// Cancel is called only with an edit or insert pending, so error paths can use this without
// knowing how far the work got.
void CancelPending(pl::TDataSet& aDataSet)
{
  if (aDataSet.Active() && aDataSet.State() != pl::dsBrowse)
    aDataSet.Cancel();
}

}  // namespace

std::u16string NotesFilter(std::u16string_view aGroup)
{
  return u"Gruppe=" + QuotedStr(aGroup);
}

TNotesPage::TNotesPage(TdmMain& aData, QWidget* aParent)
    : QWidget(aParent), fData(aData), fGroups(new QComboBox(this)), fGrid(new TDBGrid), fMemo(new TDBSyntaxMemo),
      fBody(nullptr), fLayout(new QVBoxLayout(this))
{
  setObjectName(QStringLiteral("NotesPage"));
  fLayout->setContentsMargins(4, 4, 4, 4);
  fToolRow = new QHBoxLayout();
  QHBoxLayout* groupRow = fToolRow;
  auto* caption = new QLabel(QStringLiteral("Gruppe:"), this);
  groupRow->addWidget(caption);
  fGroups->setObjectName(QStringLiteral("cboGruppe"));
  fGroups->setMinimumWidth(220);
  caption->setBuddy(fGroups);
  groupRow->addWidget(fGroups);
  groupRow->addStretch(1);
  fLayout->addLayout(groupRow);
  auto* body = new QSplitter(Qt::Horizontal, this);
  body->addWidget(fGrid);
  body->addWidget(fMemo);
  fBody = body;
  fLayout->addWidget(fBody, 1);

  fGrid->setObjectName(QStringLiteral("NotesGrid"));
  fGrid->AddColumn(u"Titel", QStringLiteral("Titel"), 150);
  fGrid->AddColumn(u"Datum", QStringLiteral("Datum"), 130);
  fGrid->SetDataSource(&fData.dsNotes());
  fMemo->setObjectName(QStringLiteral("MemoNotiz"));
  fMemo->SetDataField(u"Notiz");
  fMemo->SetDataSource(&fData.dsNotes());
  // Leaving the editor stores the note.
  fFocusWatch = new TFocusOutWatch(this, [this] { PostNote(); });
  fMemo->installEventFilter(fFocusWatch);

  // activated comes from a choice by the user, not from setCurrentIndex. Code that selects a group
  // itself therefore has to call FilterNotesByGroup as well.
  QObject::connect(fGroups, &QComboBox::activated, this, [this](int) { RunShowingErrors([this] { cboGruppeChange(); }); });

  fPreviousGroupAfterOpen = Chain(fData.TableGruppe().AfterOpen, [this] { TableGruppeAfterOpen(); });
  quill::TqvTable& notes = fData.TableNotes();
  fPreviousBeforeScroll = Chain(notes.BeforeScroll, [this] { TableNotesBeforeScroll(); });
  fPreviousBeforeClose = Chain(notes.BeforeClose, [this] { TableNotesBeforeClose(); });
  fPreviousNewRecord = Chain(notes.OnNewRecord, [this] { TableNotesNewRecord(); });
  // A group table that is already open will not fire AfterOpen for this page, so the box is filled
  // now.
  if (fData.TableGruppe().Active())
    FillGroupCombo();
  UpdateRenameButton();
}

TNotesPage::~TNotesPage()
{
  // The watch goes first, so that focus changes during the teardown no longer reach PostNote.
  delete fFocusWatch;
  fData.TableGruppe().AfterOpen = fPreviousGroupAfterOpen;
  quill::TqvTable& notes = fData.TableNotes();
  notes.BeforeScroll = fPreviousBeforeScroll;
  notes.BeforeClose = fPreviousBeforeClose;
  notes.OnNewRecord = fPreviousNewRecord;
  fMemo->SetDataSource(nullptr);
  fGrid->SetDataSource(nullptr);
}

// The caller moves the grid and the editor into aBody first if the old body is to be deleted.
// While either is still inside it, deleting the old body would destroy that widget as well, so it
// is just hidden.
void TNotesPage::SetBody(QWidget& aBody)
{
  if (&aBody == fBody)
    return;
  QWidget* old = fBody;
  fBody = &aBody;
  delete fLayout->replaceWidget(old, fBody);
  // Our own splitter goes once it holds neither the grid nor the editor.
  if (!old->isAncestorOf(fGrid) && !old->isAncestorOf(fMemo))
    delete old;
  else
    old->hide();
}

// At the start the row holds label, box and stretch: count is 3 and the first widget goes to index
// 2, the next one to index 3. Widgets thus stand in the order of the calls.
void TNotesPage::AddToToolRow(QWidget* aWidget)
{
  // Before the closing stretch.
  fToolRow->insertWidget(fToolRow->count() - 1, aWidget);
}

void TNotesPage::SetRenameButton(QAbstractButton* aButton)
{
  fRenameButton = aButton;
  UpdateRenameButton();
}

// Without a selection (index -1, as in an empty box or after a failed findText) the general group
// stands in, so callers get a usable group.
std::u16string TNotesPage::ChosenGroup() const
{
  if (fGroups->currentIndex() < 0)
    return kGeneralGroup;
  return fGroups->currentText().toStdU16String();
}

void TNotesPage::UpdateRenameButton()
{
  if (fRenameButton)
    fRenameButton->setEnabled(fGroups->currentIndex() > 0 && ChosenGroup() != kGeneralGroup);
}

// Rebuilds the box from the table and tries to keep the selection by name. If that name is gone,
// findText gives -1 and nothing is selected, so RenameGroup and DeleteGroup choose an entry
// afterwards. The walk moves the group table's cursor to its end.
void TNotesPage::FillGroupCombo()
{
  const QString chosen = fGroups->currentIndex() >= 0 ? fGroups->currentText() : QString();
  fGroups->clear();
  fGroups->addItem(ToQ(kGeneralGroup));
  quill::TqvTable& groups = fData.TableGruppe();
  if (groups.Active()) {
    for (groups.First(); !groups.Eof(); groups.Next()) {
      pl::TField* name = groups.FieldByName(u"Gruppe");
      fGroups->addItem(name->IsNull() ? QString() : ToQ(name->GetAsString()));
    }
  }
  if (chosen.isEmpty())
    fGroups->setCurrentIndex(0);
  else
    fGroups->setCurrentIndex(fGroups->findText(chosen, Qt::MatchExactly | Qt::MatchCaseSensitive));
  UpdateRenameButton();
}

void TNotesPage::ChooseGroup(std::u16string_view aName)
{
  fGroups->setCurrentIndex(fGroups->findText(ToQ(aName), Qt::MatchExactly | Qt::MatchCaseSensitive));
  UpdateRenameButton();
}

void TNotesPage::FilterNotesByGroup(std::u16string_view aGroup)
{
  quill::TqvTable& notes = fData.TableNotes();
  notes.SetFilterText(NotesFilter(aGroup));
  notes.SetFiltered(true);
  if (notes.Active())
    notes.First();
}

void TNotesPage::cboGruppeChange()
{
  UpdateRenameButton();
  FilterNotesByGroup(ChosenGroup());
}

// The walk needs an open group table and moves its cursor, so callers must locate their row again.
// kGroupNameLength is checked for characters and for stored bytes: where the code page is UTF-8, a
// name of that many letters with one "ä" is a byte too long.
bool TNotesPage::GroupNameAllowed(std::u16string_view aName, std::u16string_view aRenamed) const
{
  if (aName.size() > static_cast<size_t>(kGroupNameLength) || SameIgnoringCase(aName, kGeneralGroup))
    return false;
  // The field keeps text in the system code page: a name it cannot hold
  // would be stored changed (and two such names alike).
  std::string stored;
  std::u16string back;
  if (!pl::WideToMultiByte(pl::GetACP(), aName, stored) || !pl::MultiByteToWide(pl::GetACP(), stored, back) ||
      back != aName || stored.size() > static_cast<size_t>(kGroupNameLength))
    return false;
  quill::TqvTable& groups = fData.TableGruppe();
  for (groups.First(); !groups.Eof(); groups.Next()) {
    pl::TField* field = groups.FieldByName(u"Gruppe");
    const std::u16string name = field->IsNull() ? std::u16string() : field->GetAsString();
    // The new name may differ from the group's own row in case alone: from "privat" to "Privat"
    // that row matches but equals aRenamed and is passed over. Another row "PRIVAT" would still
    // refuse the name.
    if (SameIgnoringCase(name, aName) && !(!aRenamed.empty() && name == aRenamed))
      return false;
  }
  return true;
}

void TNotesPage::NewGroup()
{
  const std::u16string name = InputBox(u"Neue Notizgruppe", u"Gruppenname", u"");
  if (name.empty())
    return;
  if (!GroupNameAllowed(name)) {
    ShowInfo(kGroupNameRefused);
    return;
  }
  quill::TqvTable& groups = fData.TableGruppe();
  quill::TqvDatabase& database = fData.qvDatabase();
  try {
    database.StartTransaction();
    groups.Append();
    groups.FieldByName(u"Gruppe")->SetAsString(name);
    groups.FieldByName(u"Datum")->SetAsDateTime(pl::Now());
    groups.Post();
    database.Commit();
  } catch (const std::exception& e) {
    const std::u16string message = ErrorText(e);
    Undo();
    ShowMessage(kNewGroupError + message);
    return;
  }
  fGroups->addItem(ToQ(name));
}

// Pending edits are cancelled before the rollback, and the tables are read again after it so that
// they show the restored rows. The transaction is tested because the error may have come before
// one was open.
void TNotesPage::Undo()
{
  quill::TqvDatabase& database = fData.qvDatabase();
  CancelPending(fData.TableGruppe());
  CancelPending(fData.TableNotes());
  if (database.InTransaction())
    database.Rollback();
  fData.TableGruppe().Refresh();
  fData.TableNotes().Refresh();
}

void TNotesPage::RenameGroup()
{
  const std::u16string oldName = ChosenGroup();
  const std::u16string newName = InputBox(u"Neuer Name", u"Neuer Gruppenname", oldName);
  if (newName.empty() || newName == oldName)
    return;
  quill::TqvTable& groups = fData.TableGruppe();
  if (oldName == kGeneralGroup || !groups.Locate(u"Gruppe", pl::Variant(oldName), pl::loNone))
    return;
  if (!GroupNameAllowed(newName, oldName)) {
    ShowInfo(kGroupNameRefused);
    return;
  }
  quill::TqvDatabase& database = fData.qvDatabase();
  try {
    // A pending note is stored under the old name first, so the update below moves it too.
    PostNote();
    // The check above walked the table.
    if (!groups.Locate(u"Gruppe", pl::Variant(oldName), pl::loNone))
      return;
    database.StartTransaction();
    groups.Edit();
    groups.FieldByName(u"Gruppe")->SetAsString(newName);
    groups.FieldByName(u"Datum")->SetAsDateTime(pl::Now());
    groups.Post();
    quill::TqvQuery& query = fData.tempQuery();
    // Notes refer to their group by name, so both changes share the transaction; otherwise a
    // failure here would leave the notes under a name the group no longer has.
    query.SetSQL(u"Update notizen set gruppe= " + QuotedStr(newName) + u" where Gruppe=" + QuotedStr(oldName));
    query.ExecSQL();
    database.Commit();
  } catch (const std::exception& e) {
    const std::u16string message = ErrorText(e);
    Undo();
    ShowMessage(kRenameGroupError + message);
    return;
  }
  FillGroupCombo();
  ChooseGroup(newName);
  // The moved notes stay in view under their new name.
  FilterNotesByGroup(newName);
}

void TNotesPage::DeleteGroup()
{
  const std::u16string name = ChosenGroup();
  quill::TqvTable& groups = fData.TableGruppe();
  if (name == kGeneralGroup || !groups.Locate(u"Gruppe", pl::Variant(name), pl::loNone))
    return;
  if (AskYesNo(kDeleteGroupQuestion1 + name + kDeleteGroupQuestion2) != idYes)
    return;
  quill::TqvDatabase& database = fData.qvDatabase();
  quill::TqvTable& notes = fData.TableNotes();
  try {
    PostNote();
    database.StartTransaction();
    groups.Delete();
    // A row of the same name left from before names were unique still
    // owns the notes.
    if (!groups.Locate(u"Gruppe", pl::Variant(name), pl::loNone)) {
      TControlsDisabled quiet(notes);
      // The filter may hide notes, so it is taken off for the walk; FilterNotesByGroup sets it
      // again on both the error path and the normal one.
      notes.SetFiltered(false);
      notes.First();
      // With notes A, B and C, where B and C belong to the group, deleting B puts the cursor on C,
      // which the next pass tests. An extra Next would skip it.
      while (!notes.Eof()) {
        pl::TField* group = notes.FieldByName(u"Gruppe");
        // After a deletion the table already stands on the next note.
        if (!group->IsNull() && group->GetAsString() == name)
          notes.Delete();
        else
          notes.Next();
      }
    }
    database.Commit();
  } catch (const std::exception& e) {
    const std::u16string message = ErrorText(e);
    Undo();
    FilterNotesByGroup(name);
    ShowMessage(kDeleteGroupError + message);
    return;
  }
  FillGroupCombo();
  fGroups->setCurrentIndex(0);
  UpdateRenameButton();
  FilterNotesByGroup(kGeneralGroup);
  fGrid->RefreshRows();
  fMemo->LoadFromField();
}

void TNotesPage::NewNote()
{
  const std::u16string title = InputBox(u"Titel", u"Name: ", u"");
  if (title.empty())
    return;
  quill::TqvTable& notes = fData.TableNotes();
  // The note being edited is stored first, with its own error text.
  PostNote();
  try {
    // Insert fires TableNotesNewRecord, which already fills group and date; the title has to come
    // from here.
    notes.Insert();
    notes.FieldByName(u"Titel")->SetAsString(title);
    notes.FieldByName(u"Datum")->SetAsDateTime(pl::Now());
    notes.FieldByName(u"Gruppe")->SetAsString(ChosenGroup());
    notes.Post();
  } catch (const std::exception& e) {
    ShowMessage(ErrorText(e));
    CancelPending(notes);
  }
  fGrid->RefreshRows();
  fMemo->setFocus();
}

void TNotesPage::DeleteNote()
{
  quill::TqvTable& notes = fData.TableNotes();
  if (!notes.Active() || notes.IsEmpty())
    return;
  const std::u16string title = notes.FieldByName(u"Titel")->GetAsString();
  if (AskYesNo(kDeleteNoteQuestion1 + QuotedStr(title) + kDeleteNoteQuestion2) != idYes)
    return;
  try {
    notes.Delete();
  } catch (const std::exception& e) {
    ShowMessage(kDeleteNoteError + ErrorText(e));
    return;
  }
  notes.First();
  fMemo->LoadFromField();
}

// Errors end here with a message: the edit is dropped and the editor reloaded with the stored
// text. Callers such as RenameGroup go on either way. In browse state nothing happens, so the
// scroll events of DeleteGroup's walk have nothing to store.
void TNotesPage::PostNote()
{
  quill::TqvTable& notes = fData.TableNotes();
  if (!notes.Active() || notes.State() == pl::dsBrowse)
    return;
  try {
    notes.Post();
  } catch (const std::exception& e) {
    ShowMessage(kPostNoteError + ErrorText(e));
    CancelPending(notes);
    fMemo->LoadFromField();
  }
}

void TNotesPage::DiscardNote()
{
  quill::TqvTable& notes = fData.TableNotes();
  if (!notes.Active() || notes.State() == pl::dsBrowse)
    return;
  notes.Cancel();
  fGrid->RefreshRows();
  fMemo->LoadFromField();
}

void TNotesPage::LoadFromFile()
{
  LoadNoteFromFile(*fMemo);
}

void TNotesPage::SaveAsFile()
{
  SaveNoteAsFile(*fMemo);
}

void TNotesPage::TableGruppeAfterOpen()
{
  FillGroupCombo();
}

void TNotesPage::TableNotesBeforeScroll()
{
  PostNote();
}

// The table is still open at this point, so a pending edit can be posted; after the close PostNote
// would return at once.
void TNotesPage::TableNotesBeforeClose()
{
  PostNote();
}

// A record started in the grid gets the chosen group this way too, and so passes the current
// filter once it is posted.
void TNotesPage::TableNotesNewRecord()
{
  quill::TqvTable& notes = fData.TableNotes();
  notes.FieldByName(u"Gruppe")->SetAsString(ChosenGroup());
  notes.FieldByName(u"Datum")->SetAsDateTime(pl::Now());
}

}  // namespace tasklore
