/*
 * Builds in-memory task and notes datasets, opens them, and connects both to a report project
 * under the names its data is bound to. Tests then fill rows through AddTasks and AddNote, run a
 * report on Project(), and read the resulting PDF back as text or page images by starting
 * poppler's command-line tools. The program folder is set outside the fixture object, so
 * constructor and destructor bracket its use.
 */
#include "tests/app/report/ReportTestSupport.h"

#include <QDir>
#include <QProcess>

#include <cstdio>

#include "app/UDF/tools.h"
#include "platform/DateTime.h"
#include "platform/DbDataSet.h"
#include "platform/DbFields.h"
#include "platform/Objects.h"
#include "platform/SysUtils.h"

namespace tasklore::test {

namespace pl = quill::platform;
using namespace quill;

TReportFixture::TReportFixture() : fTaskTable(NewMemTaskTable())
{
  fTasks = fTaskTable->NewDataSet();
  fTasks->Open();
  fNotesTable.AddField(u"ID", qvtAutoInc);
  fNotesTable.AddField(u"Titel", qvtNullString, 80);
  fNotesTable.AddField(u"Datum", qvtDateTime);
  fNotesTable.AddField(u"Gruppe", qvtNullString, 40);
  fNotesTable.AddField(u"Notiz", qvtBlobMemo);
  auto* notes = pl::Create<quill::test::TMemDataSet>(nullptr);
  // fNotes owns the dataset from here on; the raw pointer stays in use because SetTable is called
  // on the concrete type.
  fNotes.reset(notes);
  notes->SetTable(&fNotesTable);
  notes->Open();
  SetProgramFolder(pl::Utf8ToUtf16(TASKLORE_REPORT_DIR "/"));
  fProject.SetProjectFile(ReportProjectFileName());
  RegisterStandardReportComponents();
  // The project is handed plain pointers. fProject is declared after the tables and datasets, so
  // it is destroyed before them.
  fProject.SetConnection(u"Rvtbtodo", fTasks);
  fProject.SetConnection(u"RvtbNotes", fNotes.get());
}

TReportFixture::~TReportFixture()
{
  SetProgramFolder(u"");
}

void TReportFixture::AddTasks(int aCount)
{
  for (int i = 0; i < aCount; ++i) {
    // The number runs on across calls: AddTasks(2) followed by AddTasks(1) ends with "Aufgabe
    // 003".
    ++fTaskCount;
    char subject[32];
    std::snprintf(subject, sizeof subject, "Aufgabe %03d", fTaskCount);
    fTasks->Append();
    fTasks->FieldByName(u"key")->SetAsString(u"{" + pl::IntToStr(fTaskCount) + u"}");
    fTasks->FieldByName(u"subject")->SetAsString(pl::Utf8ToUtf16(subject));
    // The remainder keeps the day within 1 to 28: task 27 falls on 28 December, task 28 on the
    // 1st.
    fTasks->FieldByName(u"dueDate")->SetAsDateTime(pl::EncodeDate(2026, 12, 1 + fTaskCount % 28));
    fTasks->FieldByName(u"Priority")->SetAsInteger((fTaskCount - 1) % 5);
    fTasks->FieldByName(u"Progress")->SetAsInteger(fTaskCount % 100);
    fTasks->Post();
  }
}

void TReportFixture::AddNote(std::u16string_view aTitle, std::u16string_view aGroup, std::u16string_view aText)
{
  fNotes->Append();
  fNotes->FieldByName(u"ID")->SetAsInteger(fNotes->RecordCount() + 1);
  fNotes->FieldByName(u"Titel")->SetAsString(aTitle);
  fNotes->FieldByName(u"Datum")->SetAsDateTime(pl::EncodeDate(2026, 5, 17));
  fNotes->FieldByName(u"Gruppe")->SetAsString(aGroup);
  fNotes->FieldByName(u"Notiz")->SetAsString(aText);
  fNotes->Post();
}

QString PdfText(const std::filesystem::path& aFile)
{
  QProcess process;
  process.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), QString::fromStdString(aFile), "-"});
  // A failed start, a two-minute timeout and a nonzero exit code all end in the same empty result.
  if (!process.waitForFinished(120000) || process.exitCode() != 0)
    return {};
  return QString::fromUtf8(process.readAllStandardOutput());
}

void SavePagePngs(const std::filesystem::path& aFile, const QString& aName)
{
  QString folder = QStringLiteral(TASKLORE_SCREENSHOT_DIR);
  QDir().mkpath(folder);
  QString prefix = folder + "/" + aName;
  QProcess process;
  process.start(QStringLiteral("pdftoppm"),
                {QStringLiteral("-png"), QStringLiteral("-r"), QStringLiteral("60"), QString::fromStdString(aFile),
                 prefix});
  process.waitForFinished(60000);
  std::printf("page images: %s-*.png\n", prefix.toUtf8().constData());
}

}  // namespace tasklore::test
