#include "app/MainNotes.h"

#include <algorithm>

#include <QComboBox>
#include <QLayout>
#include <QLabel>
#include <QMenu>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>

#include "app/MainRibbon.h"
#include "app/NotesPage.h"
#include "app/NotizOptionen.h"
#include "app/ViewOptions.h"
#include "app/controls/DBGrid.h"
#include "app/controls/DBSyntaxMemo.h"
#include "app/controls/Ribbon.h"
#include "app/datamod.h"
#include "app/mainform.h"
#include "app/tasklist/TodoListModel.h"
#include "app/vNotizOptionen.h"

namespace tasklore {

namespace {

constexpr int kNotesRibbonPage = 3;
constexpr int kOptionsRibbonPage = 2;

QString ToQ(std::u16string_view aText)
{
  return QString::fromUtf16(aText.data(), static_cast<qsizetype>(aText.size()));
}

}  // namespace

TMainNotes::TMainNotes(TfrmMain& aMain, TMainRibbon& aRibbon)
    : fMain(aMain), fRibbon(aRibbon), fPage(new TNotesPage(aMain.Data(), &aRibbon.WorkBench()))
{
  TNotesPage* page = fPage;
  TDBSyntaxMemo& memo = page->MemoNotiz();

  // The work area: the notes page first. The window's "Splitter2" with the
  // grid and the editor moves onto it; the details editor takes its place
  // below the task list, so "Splitter" parts the list and the details.
  fMain.SetNotesWidgets(page->NotesGrid(), memo);
  page->SetBody(fMain.Splitter2());
  QWidget* details = fRibbon.TaskPage().findChild<QWidget*>(QStringLiteral("MemoDetails"));
  if (details != nullptr) {
    fMain.Splitter().addWidget(details);
    fMain.Splitter().setSizes({420, 160});
  }
  fRibbon.WorkBench().insertWidget(0, page);
  // A page of the work area gets its size only when it is shown, and the
  // notes page is not shown at start-up: it takes the work area's size now,
  // so that the splitter positions read at start-up apply to the sizes it
  // shows. When the window's size changes the editor takes the difference.
  fMain.layout()->activate();
  page->setGeometry(fRibbon.WorkBench().geometry());
  page->layout()->activate();
  QSplitter& split = fMain.Splitter2();
  split.setStretchFactor(0, 0);
  split.setStretchFactor(1, 1);
  const int width = split.width() - split.handleWidth();
  split.setSizes({std::min(300, width / 3), width - std::min(300, width / 3)});

  // The editor's row: undo, redo and the clipboard, the word wrap, the
  // style box.
  auto* editBar = new QToolBar(page);
  editBar->setObjectName(QStringLiteral("EditorToolBar"));
  editBar->addActions(memo.CreateEditActions(editBar));
  page->AddToToolRow(editBar);
  auto* wrap = new QToolButton(page);
  wrap->setObjectName(QStringLiteral("BtnUmbruch"));
  wrap->setText(QStringLiteral("Umbruch"));
  wrap->setPopupMode(QToolButton::InstantPopup);
  fWrapMenu = memo.CreateWrapMenu(wrap);
  wrap->setMenu(fWrapMenu);
  page->AddToToolRow(wrap);
  fStyleBox = new QComboBox(page);
  fStyleBox->setObjectName(QStringLiteral("cboStil"));
  for (std::u16string_view name : TSyntaxMemo::kHighlighters)
    fStyleBox->addItem(ToQ(name));
  fStyleBox->setCurrentIndex(fStyleBox->findText(ToQ(memo.Highlighter())));
  QObject::connect(fStyleBox, &QComboBox::activated, fStyleBox, [page, this](int) {
    page->MemoNotiz().SetHighlighter(fStyleBox->currentText().toStdU16String());
  });
  page->AddToToolRow(fStyleBox);

  // The ribbon page "Notizen".
  TRibbon& ribbon = fRibbon.Ribbon();
  auto connect = [](QToolButton& aButton, std::function<void()> aAction) {
    TMainRibbon::OnClick(aButton, std::move(aAction));
  };
  auto button = [&ribbon](QWidget& aBar, const char* aCaption, const char* aName, const char* aIcon) -> QToolButton& {
    return ribbon.AddButton(aBar, QString::fromUtf8(aCaption), QString::fromLatin1(aName), aIcon);
  };
  QWidget& groups = ribbon.AddToolBar(kNotesRibbonPage, QStringLiteral("Gruppen"));
  connect(button(groups, "Neue Gruppe", "BtnNeueGruppe", "folder-new"), [page] { page->NewGroup(); });
  QToolButton& rename = button(groups, "Gruppe umbenennen", "BtnGruppeUmbenennen", "insert-text");
  connect(rename, [page] { page->RenameGroup(); });
  page->SetRenameButton(&rename);
  connect(button(groups, "Gruppe löschen", "BtnGruppeLoeschen", "edit-clear-all"), [page] { page->DeleteGroup(); });
  QWidget& notes = ribbon.AddToolBar(kNotesRibbonPage, QStringLiteral("Notiz"));
  connect(button(notes, "Neu", "BtnNotizNeu", "document-new"), [page] { page->NewNote(); });
  connect(button(notes, "Löschen", "BtnNotizLoeschen", "edit-delete"), [page] { page->DeleteNote(); });
  connect(button(notes, "Speichern", "BtnNotizSpeichern", "document-save"), [page] { page->PostNote(); });
  connect(button(notes, "Verwerfen", "BtnNotizVerwerfen", "document-revert"), [page] { page->DiscardNote(); });
  connect(button(notes, "Von Datei laden", "BtnVonDatei", "document-open"), [page] { page->LoadFromFile(); });
  connect(button(notes, "Als Datei speichern", "BtnAlsDatei", "document-save-as"), [page] { page->SaveAsFile(); });
  TRibbonHooks& hooks = fRibbon.Hooks;
  connect(button(notes, "Drucken", "BtnNotizDrucken", "document-print"), [&hooks] {
    if (hooks.PrintNote)
      hooks.PrintNote();
  });
  QWidget& editor = ribbon.AddToolBar(kNotesRibbonPage, QStringLiteral("Editor"));
  connect(button(editor, "Optionen", "BtnNotizOptionen", "preferences-desktop-font"), [this] { Options(); });
  QWidget& noteOptions = ribbon.AddToolBar(kOptionsRibbonPage, QStringLiteral("Notizen"));
  connect(button(noteOptions, "Optionen", "BtnNotizOptionen2", "preferences-desktop-font"), [this] { Options(); });

  // Page changes: "Notizen" shows the notes page, after what the ribbon
  // and the hook set before did.
  TViewOptions& view = fRibbon.ViewOptions();
  fPreviousPageChanged = hooks.PageChanged;
  hooks.PageChanged = [previous = hooks.PageChanged, this, page, &view](int aPage) {
    if (previous)
      previous(aPage);
    if (aPage == kNotesRibbonPage) {
      fRibbon.WorkBench().setCurrentWidget(page);
      TSyntaxMemo& caret = page->MemoNotiz();
      view.StatusPanel(4).setText(ToQ(TSyntaxMemo::CaretPositionText(caret.CaretLine(), caret.CaretColumn())));
    }
  };
  // The caret's position in panel 4 while the notes are shown.
  memo.OnCaretMove = [this, page, &view](int aLine, int aColumn) {
    if (fRibbon.WorkBench().currentWidget() == page)
      view.StatusPanel(4).setText(ToQ(TSyntaxMemo::CaretPositionText(aLine, aColumn)));
  };

  // The window's start-up and shutdown steps. The grid's column state
  // reaches the page alone, which lives as long as the window.
  fMain.Hooks.CreateNoteOptions = [this] {
    fOptions = std::make_unique<TNotizOptionen>(fMain.Data().IniFileName);
    RunShowingErrors([this] { fOptions->ApplyNoteOptions(fPage->MemoNotiz()); });
  };
  fMain.Hooks.FreeNoteOptions = [this] { fOptions.reset(); };
  fMain.Hooks.NotesGridState = [page] { return page->NotesGrid().ColumnState(); };
  fMain.Hooks.ApplyNotesGridState = [page](std::u16string_view aState) { page->NotesGrid().ApplyColumnState(aState); };
}

TMainNotes::~TMainNotes()
{
  fMain.Hooks.CreateNoteOptions = nullptr;
  fMain.Hooks.FreeNoteOptions = nullptr;
  fPage->MemoNotiz().OnCaretMove = nullptr;
  fRibbon.Hooks.PageChanged = fPreviousPageChanged;
}

TNotizOptionen& TMainNotes::NoteOptions()
{
  if (!fOptions)
    fOptions = std::make_unique<TNotizOptionen>(fMain.Data().IniFileName);
  return *fOptions;
}

void TMainNotes::Options()
{
  RunNoteOptionsDialog(NoteOptions(), fPage->MemoNotiz(), &fMain);
}

}  // namespace tasklore
