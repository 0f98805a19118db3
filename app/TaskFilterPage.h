// The selection page of the ribbon ("Selektion") and the project box: the
// widgets that narrow the task list, and the handlers that turn their state
// into the task table's filter (texts in app/TaskFilter.h) and reload the
// list.
//
// Widgets: `SelektionsGruppe` ("Auswahl", four choices), `ChkOnlyOpenOnes`
// ("Nur offene Aufgaben"), `GroupBox1` with the date choice
// `ChkWelchesDatum` and the date pickers `vonDatum` ("von") and `bisDatum`
// ("bis"), each with an empty state and an "X" button that clears it, and
// `GroupBox2` with the main window's `ComboBox1` (priorities, or the
// categories of "kategorie.txt"), which the page takes into its group. The
// project box `cboProjekte` stays in the main window; its user changes run
// cboProjekteChange.
//
// Changes made by the user run the handlers; settings made by code (the new
// task's "Alle Aufgaben anzeigen", filling a box) do not.
#pragma once

#include <optional>

#include <QDate>
#include <QWidget>

#include "app/TaskFilter.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QToolButton;

namespace tasklore {

class TDateField;
class TfrmMain;

// A date picker that may be empty: a date field in the short date format
// (empty: no date), and an "X" button beside it that empties it.
class TDateEditX : public QWidget {
 public:
  explicit TDateEditX(QWidget* aParent = nullptr);
  TDateField& Edit() const { return *fEdit; }
  QToolButton& ClearButton() const { return *fClear; }
  std::optional<QDate> Date() const;
  // Sets the date (nullopt: empty) without telling OnChange.
  void SetDate(std::optional<QDate> aDate);
  // The user changed the date, or emptied it with "X".
  std::function<void()> OnChange;

 private:
  TDateField* fEdit;
  QToolButton* fClear;
};

class TTaskFilterPage : public QWidget {
 public:
  explicit TTaskFilterPage(TfrmMain& aMain, QWidget* aParent = nullptr);

  QButtonGroup& SelektionsGruppe() const { return *fChoice; }
  QCheckBox& ChkOnlyOpenOnes() const { return *fOnlyOpen; }
  QGroupBox& GroupBox1() const { return *fDateGroup; }
  QButtonGroup& ChkWelchesDatum() const { return *fWhichDate; }
  TDateEditX& vonDatum() const { return *fVon; }
  TDateEditX& bisDatum() const { return *fBis; }
  QGroupBox& GroupBox2() const { return *fListGroup; }

  // The state of the page and the project box.
  TTaskSelection Selection() const;

  // A click on an "Auswahl" choice (the choice is set first).
  void SelektionsGruppeClick(int aIndex);
  // The filter from the page's state and the project box.
  void ApplyTaskFilter();
  // The project box changed.
  void cboProjekteChange();
  // The page shows "Alle Aufgaben anzeigen" with both groups hidden; the
  // filter is not touched (the new-task command switches it off itself).
  void ShowAllTasks();

 private:
  QComboBox& ComboBox1() const;
  void ShowGroups(bool aDates, bool aList);
  // Sets the task table's filter, then reloads the list with the table's
  // controls disabled.
  void SetFilter(const TTaskFilter& aFilter, bool aFirst);

  TfrmMain& fMain;
  QButtonGroup* fChoice;
  QCheckBox* fOnlyOpen;
  QGroupBox* fDateGroup;
  QButtonGroup* fWhichDate;
  TDateEditX* fVon;
  TDateEditX* fBis;
  QGroupBox* fListGroup;
};

// The short date format of the format settings in Qt's letters, with the
// settings' date separator ("dd.MM.yyyy" for German).
QString QtShortDateFormat();

}  // namespace tasklore
