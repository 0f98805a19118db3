// The statistics work page: group " Erfasste Daten " with the number of
// tasks (as the task table is currently filtered), of note groups (rows of
// "Gruppe") and of notes (every row of "Notizen": its group filter is
// switched off for the count and on again afterwards).
#pragma once

#include <QWidget>

class QLabel;

namespace tasklore {

class TdmMain;

struct TStatisticsCounts {
  int Tasks = 0;
  int Groups = 0;
  int Notes = 0;
};
// Counts the rows; every table is left on the row it was on.
TStatisticsCounts CountStatistics(TdmMain& aData);

class TStatisticsPage : public QWidget {
 public:
  explicit TStatisticsPage(TdmMain& aData, QWidget* aParent = nullptr);
  QLabel& TaskCount() const { return *fTasks; }
  QLabel& GroupCount() const { return *fGroups; }
  QLabel& NoteCount() const { return *fNotes; }
  // Shows the current counts (nothing while the task table is closed).
  void UpdateStatistics();

 private:
  TdmMain& fData;
  QLabel* fTasks;
  QLabel* fGroups;
  QLabel* fNotes;
};

}  // namespace tasklore
