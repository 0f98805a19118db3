/*
 * The wizard leads from a welcome page through a version check and a download to a closing page,
 * with one shared TWebUpdate doing the work. The wizard owns that object and its pages keep
 * references to it. The check page stores the outcome and derives the next page from it, so the
 * download is entered only after a new version was found. The download runs on the interface
 * thread and keeps the window alive by processing events from its progress callback. Cancelling
 * sets a flag that this callback hands back, and the closing page reads the success flag when it
 * is entered.
 */
#include "app/vWebUpdate.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryFile>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWizardPage>

#include "app/Dialogs.h"
#include "app/ProxySettings.h"
#include "app/WebUpdate.h"

namespace tasklore {

namespace {

// The length is passed along because a string view need not end in a zero character. QString
// copies the characters, so the result may outlive aText.
QString ToQ(std::u16string_view aText)
{
  return QString(reinterpret_cast<const QChar*>(aText.data()), static_cast<qsizetype>(aText.size()));
}

QLabel* StatusLabel(QWidget* aParent)
{
  auto* label = new QLabel(aParent);
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
  label->setWordWrap(true);
  return label;
}

// Saves aText into a temporary file that stays for the viewer and opens it
// with the desktop's program.
void ViewInEditor(const QString& aText)
{
  // QTemporaryFile puts a unique string in place of the XXXXXX and keeps the ".txt" after it, so
  // repeated views don't overwrite each other and the desktop can pick a program by the extension.
  QTemporaryFile file(QDir(QDir::tempPath()).filePath(QStringLiteral("tasklore-webupdate-XXXXXX.txt")));
  // Without this the destructor would delete the file on return, possibly before the viewer has
  // read it.
  file.setAutoRemove(false);
  if (!file.open())
    return;
  file.write(aText.toUtf8());
  // Closing flushes the text to disk before another program opens the file; the name stays
  // available afterwards.
  file.close();
  Dialogs().OpenWithAssociatedProgram(file.fileName().toStdU16String());
}

class TWelcomePage final : public QWizardPage {
 public:
  TWelcomePage()
  {
    auto* label = new QLabel(ToQ(kWuWelcome), this);
    label->setWordWrap(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addStretch();
    // A text set on the page overrides the wizard's own for this page alone, so the button reads
    // "Start" here and goes back to "Weiter" later.
    setButtonText(QWizard::NextButton, ToQ(kWuStart));
  }
};

}  // namespace

// Runs the check when it is entered; goes on to the download only when a
// new version with files was found, else it is the last page.
class TWebUpdateWizard::TCheckPage final : public QWizardPage {
 public:
  explicit TCheckPage(TWebUpdate& aUpdate)
      : fUpdate(aUpdate), fResult(TUpdateCheck::ucCannotConnect), fStatus(StatusLabel(this)),
        fVersion(new QLabel(this)), fWhatsNewBox(new QGroupBox(ToQ(kWuWhatsNew), this)),
        fWhatsNew(new QPlainTextEdit(fWhatsNewBox)), fComponentsBox(new QGroupBox(ToQ(kWuComponents), this)),
        fComponents(new QListWidget(fComponentsBox))
  {
    fWhatsNew->setReadOnly(true);
    // With this policy the menu is built from the widget's actions, so the one added below
    // replaces the editor's standard copy and select menu.
    fWhatsNew->setContextMenuPolicy(Qt::ActionsContextMenu);
    auto* view = new QAction(ToQ(kWuViewInNotepad), fWhatsNew);
    connect(view, &QAction::triggered, fWhatsNew, [this] { ViewInEditor(fWhatsNew->toPlainText()); });
    fWhatsNew->addAction(view);
    (new QVBoxLayout(fWhatsNewBox))->addWidget(fWhatsNew);
    (new QVBoxLayout(fComponentsBox))->addWidget(fComponents);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(fStatus);
    layout->addWidget(fVersion);
    // The stretch factors 2 and 1 give the what's-new box twice as much of the spare height as the
    // file list.
    layout->addWidget(fWhatsNewBox, 2);
    layout->addWidget(fComponentsBox, 1);
    setButtonText(QWizard::NextButton, ToQ(kWuGetUpdate));
  }

  // QWizard calls this during the page switch, before it works out which buttons to show. Check()
  // therefore has to finish here, so that nextId() already answers from the new result.
  void initializePage() override
  {
    fResult = fUpdate.Check();
    const TUpdateDescription& description = fUpdate.Description();
    QString current = ToQ(kWuCurrentVersion) + QStringLiteral(": ") + ToQ(fUpdate.CurrentVersion());
    bool found = fResult == TUpdateCheck::ucNewVersion;
    switch (fResult) {
      case TUpdateCheck::ucNewVersion: fStatus->setText(ToQ(kWuNewVersionFound)); break;
      case TUpdateCheck::ucNoNewVersion: fStatus->setText(ToQ(kWuNoNewVersion)); break;
      case TUpdateCheck::ucNoFiles: fStatus->setText(ToQ(kWuNoFilesFound)); break;
      case TUpdateCheck::ucNoUpdateOnServer: fStatus->setText(ToQ(kWuNoUpdateOnServer)); break;
      case TUpdateCheck::ucCannotConnect: fStatus->setText(ToQ(kWuCannotConnect)); break;
    }
    // With versions 1.0 and 1.1 the label shows three lines: the announcement, "Ihre Version: 1.0"
    // and "Neue Version: 1.1". In the other outcomes it shows just the current version.
    if (found)
      fVersion->setText(ToQ(kWuNewVersionAvailable) + u'\n' + current + u'\n' + ToQ(kWuNewVersion) +
                        QStringLiteral(": ") + ToQ(description.Version));
    else
      fVersion->setText(current);
    fWhatsNew->setPlainText(found ? ToQ(description.WhatsNew) : QString());
    fComponents->clear();
    if (found)
      for (const std::u16string& file : description.Files)
        fComponents->addItem(ToQ(file));
    fWhatsNewBox->setVisible(found);
    fComponentsBox->setVisible(found);
  }

  // The answer -1 makes this the final page, so QWizard offers Finish in place of Next. The
  // starting value ucCannotConnect gives the same answer before a check has run.
  int nextId() const override { return fResult == TUpdateCheck::ucNewVersion ? pDownload : -1; }

  TWebUpdate& fUpdate;
  TUpdateCheck fResult;
  QLabel* fStatus;
  QLabel* fVersion;
  // Each group box is declared before the widget inside it. Members are initialised in declaration
  // order, and the constructor passes the box as the inner widget's parent.
  QGroupBox* fWhatsNewBox;
  QPlainTextEdit* fWhatsNew;
  QGroupBox* fComponentsBox;
  QListWidget* fComponents;
};

// Downloads and replaces the files once it is on screen, then moves on to
// the last page, which tells how it went.
class TWebUpdateWizard::TDownloadPage final : public QWizardPage {
 public:
  explicit TDownloadPage(TWebUpdate& aUpdate)
      : fUpdate(aUpdate), fFinished(false), fSucceeded(false), fStatus(StatusLabel(this)),
        fFile(new QProgressBar(this)), fTotal(new QProgressBar(this))
  {
    fStatus->setText(ToQ(kWuDownloading));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(fStatus);
    layout->addWidget(new QLabel(ToQ(kWuCurrentProgress), this));
    layout->addWidget(fFile);
    layout->addWidget(new QLabel(ToQ(kWuTotalProgress), this));
    layout->addWidget(fTotal);
    layout->addStretch();
  }

  void initializePage() override
  {
    fFinished = fSucceeded = fCancelled = false;
    int files = static_cast<int>(fUpdate.Description().Files.size());
    fFile->setRange(0, 100);
    fFile->setValue(0);
    // Each file counts for 100 steps whatever its size, so three files give a range of 0 to 300.
    fTotal->setRange(0, 100 * files);
    fTotal->setValue(0);
    // The zero timer fires after control returns to the event loop. Calling Run() directly would
    // block inside the page switch, before this page is shown.
    QTimer::singleShot(0, this, [this] { Run(); });
  }

  // Next stays disabled until Run() has ended, so the user cannot leave for the last page in the
  // middle of a download.
  bool isComplete() const override { return fFinished; }

  void Run()
  {
    // A cancel may arrive after the page was entered but before the timer fired; the download is
    // then not begun.
    if (fCancelled) {
      fFinished = true;
      return;
    }
    // The bars repaint between two pieces of a file; "Abbrechen" (the one
    // input taken meanwhile) stops the download before anything is
    // replaced.
    fUpdate.OnProgress = [this](int aFile, int, int64_t aDone, int64_t aTotal) {
      // The product is taken in 64 bits before dividing: 512 of 2048 bytes gives 25. In the file
      // with index 2 the total bar then stands at 225. An unknown or zero size counts as 0 percent
      // instead of dividing by zero.
      int percent = aTotal > 0 ? static_cast<int>(aDone * 100 / aTotal) : 0;
      fFile->setValue(percent);
      fTotal->setValue(aFile * 100 + percent);
      // A click on cancel is handled inside this call, so reject() may run while the download is
      // still on the stack. The flag is read afterwards, and returning false reports the cancel to
      // the download.
      QCoreApplication::processEvents();
      return !fCancelled;
    };
    fSucceeded = fUpdate.DownloadAndInstall();
    // The callback captures this page, so it is removed as soon as the call that needs it is over.
    fUpdate.OnProgress = nullptr;
    // The last progress report may have stopped short of the end, for instance when a file's size
    // was unknown, so success fills both bars explicitly.
    if (fSucceeded) {
      fFile->setValue(fFile->maximum());
      fTotal->setValue(fTotal->maximum());
    }
    fFinished = true;
    // QWizard asks isComplete() again on this signal, so fFinished has to be set first.
    emit completeChanged();
    // Failure moves on as well, since the last page reports both outcomes. After a cancel the
    // wizard is already closing and must not change pages.
    if (!fCancelled)
      wizard()->next();
  }

  TWebUpdate& fUpdate;
  bool fFinished;
  bool fSucceeded;
  bool fCancelled = false;
  QLabel* fStatus;
  QProgressBar* fFile;
  QProgressBar* fTotal;
};

namespace {

// The last page after a download: complete with the restart offer, or
// the failure.
class TCompletePage final : public QWizardPage {
 public:
  // The outcome comes through a function because this page is built before any download has run; a
  // plain bool would freeze the initial false.
  explicit TCompletePage(std::function<bool()> aSucceeded)
      : fSucceeded(std::move(aSucceeded)), fStatus(StatusLabel(this)),
        fInfo(new QLabel(ToQ(kWuRestartInfo), this))
  {
    fInfo->setWordWrap(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(fStatus);
    layout->addWidget(fInfo);
    layout->addStretch();
  }

  QLabel& Status() const { return *fStatus; }

  void initializePage() override
  {
    bool succeeded = fSucceeded();
    fStatus->setText(ToQ(succeeded ? kWuUpdateComplete : kWuDownloadFailed));
    fInfo->setVisible(succeeded);
    // The restart button is part of the buttons only here, after a
    // complete download.
    QList<QWizard::WizardButton> buttons{QWizard::Stretch};
    if (succeeded)
      buttons << QWizard::CustomButton1;
    buttons << QWizard::FinishButton << QWizard::CancelButton;
    wizard()->setButtonLayout(buttons);
  }

 private:
  std::function<bool()> fSucceeded;
  QLabel* fStatus;
  QLabel* fInfo;
};

}  // namespace

TWebUpdateWizard::TWebUpdateWizard(std::unique_ptr<TWebUpdate> aUpdate, QWidget* aParent)
    : QWizard(aParent), fUpdate(std::move(aUpdate)), fCheck(nullptr), fDownload(nullptr),
      fCompleteStatus(nullptr)
{
  setWindowTitle(QStringLiteral("Webupdate"));
  // The new process is detached so that it survives this one, and it is started before the
  // application is told to quit. SetOnRestart() replaces this default.
  fOnRestart = [] {
    QProcess::startDetached(QCoreApplication::applicationFilePath(), {});
    QCoreApplication::quit();
  };
  setButtonText(QWizard::NextButton, ToQ(kWuNext));
  setButtonText(QWizard::FinishButton, ToQ(kWuExit));
  setButtonText(QWizard::CancelButton, ToQ(kWuCancel));
  setButtonText(QWizard::CustomButton1, ToQ(kWuRestart));
  // Forward only: a check or a download is not undone by going back.
  setButtonLayout({QWizard::Stretch, QWizard::NextButton, QWizard::FinishButton, QWizard::CancelButton});
  // setPage() hands each page to the wizard, which deletes it. The raw pointers kept here serve
  // the accessors, reject() and the last page's query.
  fCheck = new TCheckPage(*fUpdate);
  fDownload = new TDownloadPage(*fUpdate);
  setPage(pWelcome, new TWelcomePage);
  setPage(pCheck, fCheck);
  setPage(pDownload, fDownload);
  auto* complete = new TCompletePage([this] { return fDownload->fSucceeded; });
  fCompleteStatus = &complete->Status();
  setPage(pComplete, complete);
  setStartId(pWelcome);
  // The signal is shared by the custom buttons, hence the test. The wizard is accepted before the
  // hook runs, because the default hook ends the application.
  connect(this, &QWizard::customButtonClicked, this, [this](int aWhich) {
    if (aWhich != QWizard::CustomButton1)
      return;
    accept();
    if (fOnRestart)
      fOnRestart();
  });
  resize(520, 420);
}

TWebUpdateWizard::~TWebUpdateWizard() = default;

// These accessors are defined here because the header only declares the two page classes, and
// their members can be reached only after the full definitions above.
QLabel& TWebUpdateWizard::CheckStatus() const { return *fCheck->fStatus; }
QLabel& TWebUpdateWizard::VersionInfo() const { return *fCheck->fVersion; }
QPlainTextEdit& TWebUpdateWizard::WhatsNew() const { return *fCheck->fWhatsNew; }
QListWidget& TWebUpdateWizard::Components() const { return *fCheck->fComponents; }
QLabel& TWebUpdateWizard::DownloadStatus() const { return *fDownload->fStatus; }
QProgressBar& TWebUpdateWizard::FileProgress() const { return *fDownload->fFile; }
QProgressBar& TWebUpdateWizard::TotalProgress() const { return *fDownload->fTotal; }
bool TWebUpdateWizard::DownloadFinished() const { return fDownload->fFinished; }

// The flag is set whichever page is showing, and before the dialog closes, so a running download
// sees it at its next progress report.
void TWebUpdateWizard::reject()
{
  fDownload->fCancelled = true;
  QWizard::reject();
}

// Server and proxy are set before the object moves into the wizard. The call blocks until the
// wizard closes, and the wizard and its update object are destroyed on return.
void RunWebUpdate(std::u16string_view aIniFileName, QWidget* aParent, std::u16string_view aServer)
{
  auto update = std::make_unique<TWebUpdate>();
  update->SetServer(aServer);
  update->SetProxy(ReadProxySettings(aIniFileName));
  TWebUpdateWizard wizard(std::move(update), aParent);
  wizard.exec();
}

}  // namespace tasklore
