/*
 * Counts tasks, note groups and notes by walking the tables, and shows the numbers on a page of
 * labels. UpdateStatistics asks CountStatistics for the three counts, which in turn runs CountRows
 * on each table. The walk uses the live datasets that the rest of the program shows, so controls
 * are held off and the current row is put back afterwards.
 */
#include "app/Statistics.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

#include "app/DataSetScope.h"
#include "app/datamod.h"
#include "engine/dataset/qvdbTable.h"

namespace tasklore {

namespace pl = quill::platform;

namespace {

// The rows a dataset shows, counted without the controls hearing of it; the
// dataset goes back to its row.
int CountRows(pl::TDataSet& aDataSet)
{
  if (!aDataSet.Active())
    return 0;
  // DisableControls must be paired with EnableControls on every way out, which is why the catch
  // block enables them before passing the error on.
  aDataSet.DisableControls();
  int count = 0;
  try {
    pl::TBookmark bookmark = aDataSet.GetBookmark();
    // Walking to Eof counts just the rows the current filter lets through.
    for (aDataSet.First(); !aDataSet.Eof(); aDataSet.Next())
      ++count;
    // The bookmark is checked first, since its row may no longer be reachable.
    if (aDataSet.BookmarkValid(bookmark))
      aDataSet.GotoBookmark(bookmark);
  } catch (...) {
    aDataSet.EnableControls();
    throw;
  }
  aDataSet.EnableControls();
  return count;
}

}  // namespace

TStatisticsCounts CountStatistics(TdmMain& aData)
{
  TStatisticsCounts counts;
  counts.Groups = CountRows(aData.TableGruppe());
  counts.Tasks = CountRows(aData.tbtodo());
  quill::TqvTable& notes = aData.TableNotes();
  // Only the notes lose their filter for the count; the task table above is counted as filtered.
  // Restore comes after the walk, or the count would cover one group only.
  TFilterOff all(notes);
  counts.Notes = CountRows(notes);
  all.Restore();
  return counts;
}

TStatisticsPage::TStatisticsPage(TdmMain& aData, QWidget* aParent) : QWidget(aParent), fData(aData)
{
  setObjectName(QStringLiteral("Statistik"));
  auto* column = new QVBoxLayout(this);
  auto* group = new QGroupBox(QStringLiteral(" Erfasste Daten "), this);
  auto* form = new QFormLayout(group);
  fTasks = new QLabel(group);
  fGroups = new QLabel(group);
  fNotes = new QLabel(group);
  form->addRow(QStringLiteral("Anzahl Aufgaben:"), fTasks);
  form->addRow(QStringLiteral("Anzahl Notizgruppen:"), fGroups);
  form->addRow(QStringLiteral("Anzahl Notizen:"), fNotes);
  column->addWidget(group);
  column->addStretch(1);
}

void TStatisticsPage::UpdateStatistics()
{
  // While the task table is closed the labels keep their last texts. A closed group or notes table
  // does not stop the update but counts as 0.
  if (!fData.tbtodo().Active())
    return;
  const TStatisticsCounts counts = CountStatistics(fData);
  fTasks->setText(QString::number(counts.Tasks));
  fGroups->setText(QString::number(counts.Groups));
  fNotes->setText(QString::number(counts.Notes));
}

}  // namespace tasklore
