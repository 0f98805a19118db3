#include "app/mainform.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QVBoxLayout>

#include "app/CaptionBar.h"
#include "app/Dialogs.h"
#include "app/Settings.h"
#include "app/UDF/dateitools.h"
#include "app/UDF/tools.h"
#include "app/Version.h"
#include "app/datamod.h"
#include "app/report/ReportProject.h"
#include "app/tasklist/DBTodoList.h"
#include "app/tasklist/TodoListView.h"
#include "app/vUSBSetup.h"
#include "app/vWordList.h"
#include "engine/dataset/qvdb.h"
#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbQuery.h"
#include "engine/dataset/qvdbTable.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"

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

// The priority box's entries; each carries its priority number.
constexpr const char16_t* kPriorities[] = {u"Sehr niedrig", u"Niedrig", u"Normal", u"Hoch", u"Sehr hoch"};

// Creates aFolder with its missing parents; false when that fails.
bool ForceFolder(std::u16string_view aFolder)
{
  try {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(pl::Utf16ToUtf8(aFolder)), error);
    return !error && FolderExists(aFolder);
  } catch (const std::exception&) {
    return false;
  }
}

// Whether files can be made in aFolder (a read-only data folder cannot be
// packed: the pack writes the table anew).
bool FolderWritable(std::u16string_view aFolder)
{
  return ::access(pl::Utf16ToUtf8(aFolder).c_str(), W_OK) == 0;
}

}  // namespace

void EndProcess(int aCode)
{
  std::fflush(nullptr);
  std::_Exit(aCode);
}

TfrmMain::TfrmMain(TdmMain& aData, QWidget* aParent)
    : QWidget(aParent), fData(aData), fTodoList(std::make_unique<TDBTodoList>())
{
  setObjectName(QStringLiteral("frmMain"));
  setWindowTitle(ToQ(kMainCaption));
  // No frame of the window system: the caption bar below is the window's.
  setWindowFlag(Qt::FramelessWindowHint, true);
  setMinimumSize(640, 420);
  resize(1000, 700);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(1, 1, 1, 1);
  outer->setSpacing(0);
  fCaption = new TCaptionBar(*this, true, this);
  outer->addWidget(fCaption);

  // The command row (the ribbon takes its place).
  auto* commands = new QHBoxLayout();
  commands->setContentsMargins(6, 4, 6, 4);
  fUsbButton = new QPushButton(ToQ(kUsbButtonCaption), this);
  fUsbButton->setObjectName(QStringLiteral("btnUSB"));
  commands->addWidget(fUsbButton);
  commands->addStretch(1);
  commands->addWidget(new QLabel(QStringLiteral("Priorität:"), this));
  fPriorities = new QComboBox(this);
  fPriorities->setObjectName(QStringLiteral("ComboBox1"));
  commands->addWidget(fPriorities);
  commands->addWidget(new QLabel(QStringLiteral("Projekt:"), this));
  fProjects = new QComboBox(this);
  fProjects->setObjectName(QStringLiteral("cboProjekte"));
  fProjects->setMinimumWidth(160);
  commands->addWidget(fProjects);
  outer->addLayout(commands);

  // The work area: the task list above the note grid and the note editor.
  fSplitter = new QSplitter(Qt::Vertical, this);
  fSplitter->setObjectName(QStringLiteral("Splitter"));
  fSplitter->setChildrenCollapsible(false);
  fTodoView = new TTodoListView(*fTodoList, fSplitter);
  fTodoView->setObjectName(QStringLiteral("todolist1"));
  fSplitter2 = new QSplitter(Qt::Horizontal, fSplitter);
  fSplitter2->setObjectName(QStringLiteral("Splitter2"));
  fSplitter2->setChildrenCollapsible(false);
  auto placeholder = [&](const char* aName) {
    auto* frame = new QFrame(fSplitter2);
    frame->setObjectName(QString::fromLatin1(aName));
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setMinimumSize(60, 40);
    return frame;
  };
  fNotesGrid = placeholder("NotesGrid");
  fNoteEditor = placeholder("MemoNotiz");
  fSplitter->setSizes({420, 200});
  fSplitter2->setSizes({300, 600});
  // The task list never gets smaller than its header and one row.
  fTodoView->setMinimumHeight(2 * TTodoListView::kRowHeight + 2 * fTodoView->frameWidth());
  connect(fTodoView->header(), &QHeaderView::sectionResized, this, [this] { fColumnsChanged = true; });
  fListPosition = new TSplitterPosition(*fSplitter);
  fNotesPosition = new TSplitterPosition(*fSplitter2);
  outer->addWidget(fSplitter, 1);

  fStatusBar = new QStatusBar(this);
  fStatusBar->setSizeGripEnabled(true);
  fVersionPanel = new QLabel(this);
  fStatusBar->addWidget(fVersionPanel);
  outer->addWidget(fStatusBar);

  fTodoList->SetTodoFields(TTodoFields::TaskTable());
  fTodoList->SetDataSource(&fData.dsTodo());
  connect(fUsbButton, &QPushButton::clicked, this, [this] {
    TfrmCreateUSBSetup dialog(fData, fData.DatabaseFolder, RemovableDrives(), this);
    dialog.exec();
  });
}

TfrmMain::~TfrmMain()
{
  FormDestroy();
  // The view shows the list, which goes with the members.
  delete fTodoView;
  fTodoList->SetDataSource(nullptr);
}

bool TfrmMain::OpenDatabase()
{
  std::u16string programFolder = GetProgramFolder();
  TDataFolders folders = ChooseDataFolders(programFolder);
  fUsbButton->setVisible(!folders.Portable);
  if (!FolderExists(folders.DatabaseFolder) && !ForceFolder(folders.DatabaseFolder)) {
    ShowInfo(std::u16string(kFatalFolderText1) + folders.DatabaseFolder + kFatalFolderText2);
    EndProcess(kFatalExitCode);
  }
  fData.SetFolders(folders);
  fData.RvProject1().SetProjectFile(WithTrailingBackslash(programFolder) + kReportProjectFile);

  bool existing = pl::FileExists(fData.TaskTableFile);
  try {
    // The database and the tables open as one step: a table that cannot be
    // opened (or its existence not told) fails the start-up the same way
    // as the database, before anything has been written to the folder.
    OpenTables(existing);
  } catch (const EStartupStepError&) {
    // The address defaults failed: the error ends this step of start-up
    // and goes to the default exception display; the program goes on, but
    // the tables after "Adressen" were not opened, so shutdown leaves them.
    throw;
  } catch (const std::exception& e) {
    // Nothing of the database is touched from here on; the program ends.
    ShowMessage(ErrorText(e));
    fTerminate = true;
    return false;
  }
  fDatabaseOk = true;
  return true;
}

void TfrmMain::OpenTables(bool aExisting)
{
  quill::TqvTable& tasks = fData.tbtodo();
  if (!aExisting)
    tasks.Close();
  fData.qvDatabase().Open();
  if (aExisting) {
    fData.OpenOrCreateSideTables();
    tasks.Open();
    if (tasks.FieldCount() == kOldTaskFieldCount) {
      tasks.Close();
      tasks.Open();
      tasks.Close();
      quill::TqvQuery& query = fData.tempQuery();
      try {
        query.SetSQL(kAddCustomerColumnSql);
        query.ExecSQL();
      } catch (const std::exception& e) {
        ShowMessage(std::u16string(kUpgradeErrorText1) + ErrorText(e) + kUpgradeErrorText2);
      }
      query.Close();
      tasks.Open();
    }
  } else {
    fData.DefineTaskFields();
    if (!tasks.TableExists())
      tasks.CreateTable();
    fData.OpenOrCreateSideTables();
    fProjects->clear();
    fProjects->addItem(ToQ(kAllProjects));
    fProjects->setCurrentIndex(0);
    tasks.Open();
  }
}

void TfrmMain::FormCreate()
{
  OpenDatabase();
  std::u16string help = GetProgramFolder() + kHelpFileName;
  HelpFile = pl::FileExists(help) ? help : std::u16string();
  if (Hooks.CreateNoteOptions)
    Hooks.CreateNoteOptions();
  if (Hooks.ShowFirstPage)
    Hooks.ShowFirstPage();
  if (fDatabaseOk) {
    DeleteKeylessTasks();
    fData.tbtodo().Refresh();
    fTodoView->viewport()->update();
    if (Hooks.ShowFirstPage)
      Hooks.ShowFirstPage();
  }
  fPriorities->clear();
  for (int priority = 0; priority < 5; ++priority)
    fPriorities->addItem(ToQ(kPriorities[priority]), priority);
  fTodoView->header()->setSectionResizeMode(QHeaderView::Interactive);
  fTodoView->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);

  fPlacement.SetIniFileName(fData.IniFileName);
  fPlacement.Restore(*this);
  // The controls take their sizes for the restored geometry now, so the
  // layout values below apply to the sizes the window will show.
  layout()->activate();
  std::u16string gridState = ReadIniString(kNotesGridSection, u"Spalten", u"", fData.IniFileName);
  if (!gridState.empty() && Hooks.ApplyNotesGridState)
    Hooks.ApplyNotesGridState(gridState);
  ReadLayout(kSplitterSection, kPositionKey);
  Deleting = false;
  fVersionPanel->setText(ToQ(std::u16string(kMainCaption) + u" Version " + kProgramVersion));
  if (Hooks.BuildProjectMenu)
    Hooks.BuildProjectMenu();
  BaseFilter.clear();

  QStringList categories;
  if (LoadWordList(WordListFileName(fData.SettingsFolder, kCategoryFile), categories))
    fTodoView->SetCategories(categories);
  FillProjectBox();
  ReadLayout(kTodoListSection, kPositionKey);
  ReadLayout(kSplitter2Section, kPositionKey);
  ReadLayout(kNotesSection, u"Memo_links");
  ReadLayout(kNotesSection, u"Grid_breite");
}

void TfrmMain::DeleteKeylessTasks()
{
  quill::TqvQuery& query = fData.qvQuery2();
  try {
    query.Open();
  } catch (const std::exception&) {
    // No live result (the task table could only be opened read-only):
    // no row can be deleted, and such rows are skipped without a message.
    return;
  }
  if (!query.Active())
    return;
  query.First();
  while (!query.Eof()) {
    try {
      // The live result stands on the following row afterwards.
      query.Delete();
    } catch (const std::exception&) {
      if (query.State() != pl::dsBrowse)
        query.Cancel();
      query.Next();
    }
  }
}

void TfrmMain::FillProjectBox()
{
  QStringList projects;
  LoadWordList(WordListFileName(fData.SettingsFolder, kProjectFile), projects);
  projects.append(ToQ(kAllProjects));
  fProjects->clear();
  fProjects->addItems(projects);
  fProjects->setCurrentIndex(static_cast<int>(projects.size()) - 1);
}

// Layout values: the task list's height and the splitter positions of the
// frame, each read with the control's current value as its default.
// The splitters' values are the sizes their positions hold (the note
// editor's left edge lies one handle beyond the grid).
int TfrmMain::LayoutValue(std::u16string_view aSection, std::u16string_view aKey) const
{
  if (aSection == kSplitterSection || aSection == kTodoListSection)
    return fListPosition->First();
  if (aKey == u"Memo_links")
    return fNotesPosition->First() + fSplitter2->handleWidth();
  return fNotesPosition->First();  // "Splitter2", "Grid_breite"
}

void TfrmMain::SetLayoutValue(std::u16string_view aSection, std::u16string_view aKey, int aValue)
{
  if (aSection == kSplitterSection || aSection == kTodoListSection)
    fListPosition->Hold(aValue);
  else if (aSection == kSplitter2Section || aKey == u"Grid_breite")
    fNotesPosition->Hold(aValue);
  else if (aKey == u"Memo_links")
    fNotesPosition->Hold(aValue - fSplitter2->handleWidth());
}

void TfrmMain::ReadLayout(std::u16string_view aSection, std::u16string_view aKey)
{
  // Without a stored value the control keeps its current one; a stored
  // value is held even when it equals the current one, which the hidden
  // window's sizes do not keep.
  constexpr int kNone = INT32_MIN;
  int stored = ReadLayoutValue(aSection, aKey, kNone, fData.IniFileName);
  if (stored != kNone)
    SetLayoutValue(aSection, aKey, stored);
}

void TfrmMain::WriteLayout(std::u16string_view aSection, std::u16string_view aKey)
{
  WriteLayoutValue(aSection, aKey, LayoutValue(aSection, aKey), fData.IniFileName);
}

void TfrmMain::WriteColumnWidths()
{
  if (!fColumnWidthsApplied)
    return;
  QHeaderView* header = fTodoView->header();
  for (int column = 0; column < header->count(); ++column)
    WriteLayoutValue(kColumnsSection, pl::IntToStr(column), header->sectionSize(column), fData.IniFileName);
  fColumnsChanged = false;
}

void TfrmMain::WriteBackCurrentItem()
{
  int index = fTodoList->ItemIndex();
  if (index < 0 || index >= fTodoList->Items().Count() || !fData.tbtodo().Active())
    return;
  try {
    fTodoList->UpdateRecordForItem(fTodoList->Items()[index]);
  } catch (const std::exception& e) {
    ShowMessage(ErrorText(e));
  }
}

bool TfrmMain::FormCloseQuery()
{
  // Only the settings file is written: the task table and the list stay
  // as they are (a refresh here would drop a change the list still holds).
  if (fDatabaseOk)
    StoreSettings(fData.IniFileName, [this] { WriteColumnWidths(); });
  return true;
}

void TfrmMain::FormClose()
{
  if (fClosed || !fDatabaseOk)
    return;
  fClosed = true;
  quill::TqvTable& tasks = fData.tbtodo();
  tasks.DisableControls();
  // The current task is written while its row can still be reached.
  WriteBackCurrentItem();
  tasks.Close();
  // The live result of the start reads the task table too.
  fData.qvQuery2().Close();
  tasks.SetExclusive(true);
  if (tasks.Exclusive() && FolderWritable(fData.DatabaseFolder)) {
    try {
      // The program ends only after the pack has finished.
      if (int32_t code = AwaitServerTask(tasks.PackTable()))
        ShowMessage(ErrorText(quill::EqvDatabaseError(&tasks, code)));
    } catch (const std::exception& e) {
      ShowMessage(ErrorText(e));
    }
  }
  StoreSettings(fData.IniFileName, [this] { fPlacement.Save(*this); });
}

void TfrmMain::FormDestroy()
{
  if (fDestroyed)
    return;
  fDestroyed = true;
  if (fDatabaseOk) {
    const std::u16string& ini = fData.IniFileName;
    StoreSettings(ini, [this, &ini] {
      if (Hooks.NotesGridState)
        WriteIniString(kNotesGridSection, u"Spalten", Hooks.NotesGridState(), ini);
      WriteLayout(kTodoListSection, kPositionKey);
      WriteLayout(kSplitterSection, kPositionKey);
      WriteLayout(kSplitter2Section, kPositionKey);
      WriteLayout(kNotesSection, u"Memo_links");
      WriteLayout(kNotesSection, u"Grid_breite");
    });
    WriteBackCurrentItem();
    StoreSettings(ini, [this] { WriteColumnWidths(); });
    fData.tbtodo().Close();
    fData.tableAdressen().Close();
    fData.TableNotes().Close();
  }
  if (Hooks.FreeNoteOptions)
    Hooks.FreeNoteOptions();
}

void TfrmMain::SetNotesWidgets(QWidget& aGrid, QWidget& aEditor)
{
  auto replace = [this](QWidget*& aOld, QWidget& aNew) {
    const int index = fSplitter2->indexOf(aOld);
    if (index < 0 || aOld == &aNew)
      return;
    const QList<int> sizes = fSplitter2->sizes();
    delete fSplitter2->replaceWidget(index, &aNew);
    aOld = &aNew;
    fSplitter2->setSizes(sizes);
  };
  replace(fNotesGrid, aGrid);
  replace(fNoteEditor, aEditor);
}

void TfrmMain::closeEvent(QCloseEvent* aEvent)
{
  if (!FormCloseQuery()) {
    aEvent->ignore();
    return;
  }
  FormClose();
  aEvent->accept();
}

bool TfrmMain::event(QEvent* aEvent)
{
  if (aEvent->type() == QEvent::WindowActivate && Hooks.Activated)
    Hooks.Activated();
  if (aEvent->type() == QEvent::WindowDeactivate && fDatabaseOk && !fClosed && fColumnsChanged)
    StoreSettings(fData.IniFileName, [this] { WriteColumnWidths(); });
  return QWidget::event(aEvent);
}

void TfrmMain::paintEvent(QPaintEvent* aEvent)
{
  QWidget::paintEvent(aEvent);
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::Dark));
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

}  // namespace tasklore
