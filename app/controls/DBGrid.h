// A data-aware grid: a QTableView over a model that shows chosen fields of
// every record of a data source's dataset, one row per record, and follows
// the dataset's current record both ways (a click moves the dataset, a
// move of the dataset selects its row).
//
// The grid hears the dataset through a TDataLink. While the dataset browses,
// a change of its data or layout reads the rows again: the dataset is walked
// from its first record with its controls disabled and without its scroll
// events (the walk is the grid's, not the user's), and put back on the
// record it stood on. While a record is edited or inserted only the current
// row is redrawn from the record buffer; the rows are read again once the
// dataset browses again.
//
// Column state text (what the main window stores under "NotesGrid"/
// "Spalten"): the columns in their shown order, each as its field name, "="
// and its width in pixels, joined by ";" ("Titel=220;Datum=130"). Applying
// a text moves and sizes the columns it names; entries for unknown fields,
// widths that are no number or lie outside 1..10000, and repeated fields
// are skipped, so a damaged text never hides or breaks a column.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QString>
#include <QTableView>

namespace quill::platform {
class TDataSource;
class TDataSet;
}  // namespace quill::platform

namespace tasklore {

class TDBGridModel;

class TDBGrid : public QTableView {
 public:
  explicit TDBGrid(QWidget* aParent = nullptr);
  ~TDBGrid() override;

  quill::platform::TDataSource* DataSource() const;
  void SetDataSource(quill::platform::TDataSource* aSource);

  // A column showing aField under aCaption, aWidth pixels wide, at the end.
  void AddColumn(std::u16string_view aField, const QString& aCaption, int aWidth);
  int ColumnCount() const;
  // The field of a logical column.
  const std::u16string& ColumnField(int aColumn) const;

  // The rows read from the dataset, and their texts.
  int RowCount() const;
  QString CellText(int aRow, int aColumn) const;
  // The row of the dataset's current record (-1 when it has none shown).
  int CurrentRow() const;
  // Moves the dataset to the record of aRow (as a click on it does).
  void SelectRow(int aRow);
  // Reads the rows again (the dataset must browse; otherwise only the
  // current row is redrawn).
  void RefreshRows();

  std::u16string ColumnState() const;
  void ApplyColumnState(std::u16string_view aState);

 private:
  std::unique_ptr<TDBGridModel> fModel;
  bool fSelecting = false;
  friend class TDBGridModel;
  void ShowCurrentRow(int aRow);
};

}  // namespace tasklore
