/*
 * Word lists are edited as plain text and then fed back into the controls that show them.
 * LoadWordList and SaveWordList convert between a file and a list of entries, and both the dialog
 * and the reload functions go through the loader. The file is the only link between them: the
 * dialog changes no control of the main window, and the two commands reread the file after it
 * closes, whether it was saved or cancelled.
 */
#include "app/vWordList.h"

#include <sys/stat.h>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/Dialogs.h"
#include "app/SaveCancelButtons.h"
#include "app/UDF/dateitools.h"
#include "app/UDF/tools.h"
#include "app/tasklist/TodoListView.h"
#include "platform/CodePages.h"
#include "platform/StringList.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"

namespace tasklore {

namespace pl = quill::platform;

namespace {

QString ToQ(std::u16string_view aText)
{
  return QString(reinterpret_cast<const QChar*>(aText.data()), static_cast<qsizetype>(aText.size()));
}

// This asks merely whether the path can be looked up, so a folder or an unreadable file passes too
// and fails later, when it is read.
bool FileExists(std::u16string_view aFileName)
{
  struct stat info {};
  return ::stat(pl::Utf16ToUtf8(aFileName).c_str(), &info) == 0;
}

}  // namespace

std::u16string WordListFileName(std::u16string_view aFolder, std::u16string_view aName)
{
  return WithTrailingBackslash(aFolder) + std::u16string(aName);
}

bool LoadWordList(std::u16string_view aFileName, QStringList& aEntries)
{
  // Clearing first means a missing file leaves no entries of an earlier list behind; callers that
  // ignore the answer rely on this.
  aEntries.clear();
  if (!FileExists(aFileName))
    return false;
  pl::TStringList lines;
  lines.SetText(FileToString(aFileName));
  for (int i = 0; i < lines.Count(); ++i)
    aEntries.append(ToQ(lines[i]));
  return true;
}

void SaveWordList(std::u16string_view aFileName, const QStringList& aEntries)
{
  pl::TStringList lines;
  for (const QString& entry : aEntries)
    lines.Add(entry.toStdU16String());
  // The whole text is converted before the stream is created, because creating it replaces the
  // file. An exception during the conversion thus leaves the old list untouched.
  std::string bytes;
  pl::WideToMultiByte(pl::CP_ACP, lines.Text(), bytes);
  pl::TFileStream stream(aFileName, pl::fmCreate);
  stream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

TfrmWordList::TfrmWordList(const QString& aCaption, const QString& aGroup, std::u16string aFileName,
                           QWidget* aParent)
    : QDialog(aParent), fFileName(std::move(aFileName)), fMemo(nullptr), fSave(nullptr), fCancel(nullptr)
{
  setWindowTitle(aCaption);
  auto* group = new QGroupBox(aGroup, this);
  auto* groupLayout = new QVBoxLayout(group);
  groupLayout->addWidget(new QLabel(QStringLiteral("1 Zeile = 1 Eintrag"), group));
  fMemo = new QPlainTextEdit(group);
  // Without wrapping, a long entry stays on one visible line and matches the rule shown in the
  // label above.
  fMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
  groupLayout->addWidget(fMemo);

  // Save()'s answer is dropped here because Save() itself closes the dialog on success and keeps
  // it open on failure.
  QDialogButtonBox* buttons = AddSaveCancelButtons(*this, fSave, fCancel, [this] { Save(); });

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(group);
  layout->addWidget(buttons);
  resize(360, 320);

  QStringList entries;
  // For a missing file the list is empty and the memo starts blank. A read error leaves the
  // constructor as an exception, so no dialog appears.
  LoadWordList(fFileName, entries);
  fMemo->setPlainText(entries.join(u'\n'));
}

bool TfrmWordList::Save()
{
  try {
    // The memo's text split at its line ends: a last line break adds no
    // empty entry, as when the list was loaded.
    pl::TStringList lines;
    lines.SetText(fMemo->toPlainText().toStdU16String());
    QStringList entries;
    for (int i = 0; i < lines.Count(); ++i)
      entries.append(ToQ(lines[i]));
    SaveWordList(fFileName, entries);
  } catch (const pl::Exception& e) {
    // Returning before accept() keeps the dialog and the typed text, so the user can try again.
    ShowMessage(e.Message());
    return false;
  }
  accept();
  return true;
}

// The derived dialogs differ only in their captions and file; loading and saving are the base
// class's.
TfrmKategorien::TfrmKategorien(std::u16string_view aSettingsFolder, QWidget* aParent)
    : TfrmWordList(QStringLiteral("Kategorieliste bearbeiten"), QStringLiteral("Kategorien"),
                   WordListFileName(aSettingsFolder, kCategoryFile), aParent)
{
}

TfrmProjekte::TfrmProjekte(std::u16string_view aSettingsFolder, QWidget* aParent)
    : TfrmWordList(QStringLiteral("Projektliste bearbeiten"), QStringLiteral(" Projekte "),
                   WordListFileName(aSettingsFolder, kProjectFile), aParent)
{
}

void ReloadCategories(TTodoListView& aTaskList, std::u16string_view aSettingsFolder)
{
  QStringList categories;
  LoadWordList(WordListFileName(aSettingsFolder, kCategoryFile), categories);
  aTaskList.SetCategories(categories);
}

// With "Haus" and "Garten" in the file the box holds Haus, Garten, Alle at 0, 1, 2. A remembered
// "Garten" selects 1; if it was deleted, indexOf gives -1 and the box shows no choice. Clearing
// and refilling can change the current index on the way, so handlers connected to the box may run
// before the final choice is set.
void ReloadProjectBox(QComboBox& aProjectBox, std::u16string_view aSettingsFolder, const QString& aRemembered)
{
  QStringList projects;
  LoadWordList(WordListFileName(aSettingsFolder, kProjectFile), projects);
  projects.append(ToQ(kAllProjects));
  aProjectBox.clear();
  aProjectBox.addItems(projects);
  aProjectBox.setCurrentIndex(static_cast<int>(projects.indexOf(aRemembered)));
}

void RunCategoriesCommand(TTodoListView& aTaskList, std::u16string_view aSettingsFolder, QWidget* aParent)
{
  {
    TfrmKategorien dialog(aSettingsFolder, aParent);
    dialog.exec();
  }
  ReloadCategories(aTaskList, aSettingsFolder);
}

void RunProjectsCommand(QComboBox& aProjectBox, std::u16string_view aSettingsFolder, QWidget* aParent,
                        const std::function<void()>& aRebuildProjectMenu)
{
  // The text has to be taken before the reload, which empties the box. The text is kept rather
  // than the index because editing can shift the positions.
  QString remembered = aProjectBox.currentText();
  {
    TfrmProjekte dialog(aSettingsFolder, aParent);
    dialog.exec();
  }
  ReloadProjectBox(aProjectBox, aSettingsFolder, remembered);
  // The hook may be empty. It runs last, when the file and the box already agree.
  if (aRebuildProjectMenu)
    aRebuildProjectMenu();
}

}  // namespace tasklore
