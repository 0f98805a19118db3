// What the report tests share: a task table with numbered tasks, a notes
// table, the report project of the build tree, and the PDF read back with
// poppler's pdftotext (pages separated by form feeds).
#pragma once

#include <QString>

#include <filesystem>
#include <memory>
#include <string>

#include "app/report/ReportProject.h"
#include "tests/app/tasklist/TaskTable.h"
#include "tests/support/MemDataSet.h"

namespace quill::platform {
class TDataSet;
}

namespace tasklore::test {

class TReportFixture {
 public:
  TReportFixture();
  ~TReportFixture();

  // Appends aCount tasks "Aufgabe 001" ... with priority (number - 1) % 5.
  void AddTasks(int aCount);
  // Appends a note and leaves it the current row.
  void AddNote(std::u16string_view aTitle, std::u16string_view aGroup, std::u16string_view aText);

  quill::platform::TDataSet& Tasks() { return *fTasks; }
  quill::platform::TDataSet& Notes() { return *fNotes; }
  TReportProject& Project() { return fProject; }

 private:
  std::unique_ptr<TTaskTable> fTaskTable;
  quill::platform::TDataSet* fTasks;
  quill::test::TMemTable fNotesTable;
  std::unique_ptr<quill::platform::TDataSet, quill::platform::TFreeObject> fNotes;
  TReportProject fProject;
  int fTaskCount = 0;
};

// pdftotext -layout of the file ("" when it cannot be read).
QString PdfText(const std::filesystem::path& aFile);
// Saves the pages as PNG files (pdftoppm) under the build tree's screenshot
// folder as <aName>-<page>.png and prints the paths.
void SavePagePngs(const std::filesystem::path& aFile, const QString& aName);

}  // namespace tasklore::test
