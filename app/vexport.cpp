/*
 * Exports a task list in one of four formats, and defines and checks the table layout used for
 * dBase files. One table of format data ties the parts together: its index is at once the enum
 * value, the radio button's id and the key for the file filter, extension and table level. The
 * dialog passes the chosen index to RunExport, which asks for a file name and hands the writing to
 * the list or to the caller's hook. Errors travel up as exceptions and become message boxes in the
 * dialog's click handler.
 */
#include "app/vexport.h"

#include <QButtonGroup>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <array>
#include <exception>

#include "app/Dialogs.h"
#include "app/tasklist/TodoList.h"
#include "platform/Dbf.h"
#include "platform/SysUtils.h"

namespace tasklore {

namespace {

// The order must follow TExportFormat, because rows are looked up by the enum's number. Moving a
// row alone would pair a format with another one's filter and extension.
const std::array<TExportFormatInfo, kExportFormatCount> kFormats = {{
    {u"CSV", u"CSV Dateien (*.csv)|*.CSV", u"csv", 0},
    {u"Pelk TaskLore ", u"TodoList Dateien (*.QAX)|*.QAX", u"qax", 0},
    {u"DBF (dBase)", u"DBF Dateien (*.DBF)|*.DBF", u"dbf", 4},
    {u"DBF (VFP)", u"DBF (VFP) Dateien (*.DBF)|*.DBF", u"dbf", 25},
}};

QString ToQ(std::u16string_view aText)
{
  return QString::fromUtf16(aText.data(), static_cast<qsizetype>(aText.size()));
}

}  // namespace

const TExportFormatInfo& ExportFormatInfo(TExportFormat aFormat)
{
  // at() throws std::out_of_range for a value outside 0 to 3; a negative one becomes a huge index
  // through the cast and is caught as well.
  return kFormats.at(static_cast<size_t>(aFormat));
}

std::u16string AddExtensionWhenMissing(std::u16string_view aFileName, std::u16string_view aExtension)
{
  size_t slash = aFileName.rfind(u'/');
  size_t dot = aFileName.rfind(u'.');
  std::u16string name(aFileName);
  // A dot before the last slash belongs to a folder: in "/tmp/a.b/list" the dot is at 6 and the
  // slash at 8, so "csv" gives "/tmp/a.b/list.csv". Any dot after the slash counts as an
  // extension, so "list.txt" and even "list." stay as they are.
  if (dot == std::u16string_view::npos || (slash != std::u16string_view::npos && dot < slash))
    name += u'.' + std::u16string(aExtension);
  return name;
}

// ImportTableRefusal depends on this layout: it expects exactly 14 fields and one named like
// CreationDa. Adding, removing or renaming a field here must be matched there, or exported tables
// will be refused on import.
void AddTaskExportFieldDefs(quill::platform::TDbfTable& aTable)
{
  using quill::platform::TDbfFieldType;
  aTable.FieldDefs().clear();
  aTable.AddFieldDef(u"Key", TDbfFieldType::dftString, 30, true);
  aTable.AddFieldDef(u"Subject", TDbfFieldType::dftString, 80, true);
  aTable.AddFieldDef(u"Notes", TDbfFieldType::dftString, 254, true);
  // DBF field names hold at most ten characters, which this one fills exactly. The size 0 is given
  // for the types that take no length from the caller.
  aTable.AddFieldDef(u"CreationDa", TDbfFieldType::dftDateTime, 0, true);
  aTable.AddFieldDef(u"DueDate", TDbfFieldType::dftDateTime, 0, true);
  aTable.AddFieldDef(u"CompDate", TDbfFieldType::dftDateTime, 0, true);
  aTable.AddFieldDef(u"Resource", TDbfFieldType::dftString, 60, true);
  aTable.AddFieldDef(u"Status", TDbfFieldType::dftInteger, 0, true);
  aTable.AddFieldDef(u"Priority", TDbfFieldType::dftInteger, 0, true);
  aTable.AddFieldDef(u"Progress", TDbfFieldType::dftInteger, 0, true);
  aTable.AddFieldDef(u"Complete", TDbfFieldType::dftBoolean, 0, true);
  aTable.AddFieldDef(u"Kategorie", TDbfFieldType::dftString, 80, true);
  aTable.AddFieldDef(u"Projekt", TDbfFieldType::dftString, 80, true);
  aTable.AddFieldDef(u"Details", TDbfFieldType::dftMemo, 0, true);
}

std::u16string ImportTableRefusal(quill::platform::TDbfTable& aTable)
{
  namespace pl = quill::platform;
  // The count is tested first and reported in the message, so a table with 12 fields ends in
  // "Fehlercode: 12".
  if (aTable.FieldCount() != 14)
    return u"Ung\u00FCltige DBF-Datei. Fehlercode: " + pl::IntToStr(aTable.FieldCount());
  // One matching name is enough, at any position. The types and the other names are not compared.
  for (int32_t i = 0; i < aTable.FieldCount(); ++i)
    if (pl::UpperCase(pl::Trim(aTable.Fields(i).FieldName())) == u"CREATIONDA")
      return {};
  return u"Ung\u00FCltige DBF-Datei.  Fehler 2";
}

bool RunExport(TExportFormat aFormat, const TCustomTodoList& aList, const TExportToDbf& aExportToDbf)
{
  const TExportFormatInfo& info = ExportFormatInfo(aFormat);
  TFileDialogSpec spec;
  spec.Filter = info.Filter;
  spec.OverwritePrompt = true;
  std::u16string fileName;
  if (!Dialogs().SaveFileDialog(spec, fileName))
    return false;
  // The extension is settled before the format is chosen below, so all the writers receive the
  // same finished name.
  fileName = AddExtensionWhenMissing(fileName, info.Extension);
  switch (aFormat) {
    case TExportFormat::efCSV:
      aList.SaveToCSV(fileName);
      break;
    case TExportFormat::efExchangeFile:
      aList.SaveToFile(fileName);
      break;
    // Both dBase formats share this branch and differ only in the level passed on, 4 or 25 from
    // the format table.
    case TExportFormat::efDBase:
    case TExportFormat::efVisualFoxPro:
      if (aExportToDbf)
        aExportToDbf(fileName, info.TableLevel);
      break;
  }
  return true;
}

// The list is held by reference and must outlive the dialog. The hook is moved in and belongs to
// the dialog.
TfrmExport::TfrmExport(const TCustomTodoList& aList, TExportToDbf aExportToDbf, QWidget* aParent)
    : QDialog(aParent), fList(aList), fExportToDbf(std::move(aExportToDbf))
{
  setWindowTitle(ToQ(u"Aufgabenliste exportieren"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(ToQ(u"Exportieren Sie Ihre Daten (jeweils die angezeigte Auswahl):"), this));
  auto* box = new QGroupBox(ToQ(u"Exportformat"), this);
  auto* boxLayout = new QVBoxLayout(box);
  fFormats = new QButtonGroup(this);
  for (int i = 0; i < kExportFormatCount; ++i) {
    auto* entry = new QRadioButton(ToQ(kFormats[static_cast<size_t>(i)].Entry), box);
    // The explicit id makes checkedId() return the format's index; without it QButtonGroup would
    // assign negative ids of its own.
    fFormats->addButton(entry, i);
    boxLayout->addWidget(entry);
  }
  // One button is checked from the start and the group is exclusive, so the dialog opens with a
  // valid format.
  fFormats->button(0)->setChecked(true);
  layout->addWidget(box);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  fExport = new QPushButton(ToQ(u"Export"), this);
  fExport->setDefault(true);
  fCancel = new QPushButton(ToQ(u"Abbrechen"), this);
  buttons->addWidget(fExport);
  buttons->addWidget(fCancel);
  layout->addLayout(buttons);
  connect(fExport, &QPushButton::clicked, this, [this] { ExportClick(); });
  connect(fCancel, &QPushButton::clicked, this, &QDialog::reject);
}

int TfrmExport::ItemIndex() const
{
  return fFormats->checkedId();
}

void TfrmExport::SetItemIndex(int aIndex)
{
  // button() gives null for an id that is not in the group, so an index out of range leaves the
  // current choice alone.
  if (QAbstractButton* entry = fFormats->button(aIndex))
    entry->setChecked(true);
}

void TfrmExport::ExportClick()
{
  int index = ItemIndex();
  try {
    // checkedId() is -1 when nothing is checked, so the range is tested before the cast to the
    // enum. RunExport's answer is not used: cancelling the save dialog closes this one too.
    if (index >= 0 && index < kExportFormatCount)
      RunExport(static_cast<TExportFormat>(index), fList, fExportToDbf);
  } catch (const quill::platform::Exception& e) {
    // The dialog is closed before the message is shown, so the message box does not appear on top
    // of it.
    accept();
    ShowMessage(e.Message());
    return;
  } catch (const std::exception& e) {
    accept();
    // what() returns narrow text, which is converted from UTF-8 for the message box; the handler
    // above passes its message on directly.
    ShowMessage(quill::platform::Utf8ToUtf16(e.what()));
    return;
  }
  accept();
}

}  // namespace tasklore
