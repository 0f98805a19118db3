/*
 * Copies the records of a dataset into rows of text for the table view and keeps that copy in
 * step. Notifications of the link either mark the copy stale, to be read again by EnsureRows while
 * the dataset browses, or refresh just the current row through FollowCurrent; both paths lead to
 * SetCurrent, which selects the row in the grid. A click takes the opposite way: SelectRow moves
 * the dataset by bookmark, and the selection comes back through the link. fReading and fSelecting
 * keep the two directions from setting each other off.
 */
#include "app/controls/DBGrid.h"

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTimer>

#include "app/tasklist/TodoListModel.h"
#include "platform/DbDataSet.h"
#include "platform/DbFields.h"
#include "platform/DbLinks.h"
#include "platform/SysUtils.h"

namespace tasklore {

namespace pl = quill::platform;

namespace {

constexpr int kMaxColumnWidth = 10000;

QString ToQ(std::u16string_view aText)
{
  return QString::fromUtf16(aText.data(), static_cast<qsizetype>(aText.size()));
}

// Switches a dataset's scroll events off for a scope: the grid's own walk
// over the records is no move of the user's.
class TScrollEventsOff {
 public:
  explicit TScrollEventsOff(pl::TDataSet& aDataSet)
      : fDataSet(aDataSet), fBefore(std::move(aDataSet.BeforeScroll)), fAfter(std::move(aDataSet.AfterScroll))
  {
    // Moving a handler out need not leave it empty, so both are cleared explicitly.
    fDataSet.BeforeScroll = nullptr;
    fDataSet.AfterScroll = nullptr;
    fDataSet.DisableControls();
  }
  ~TScrollEventsOff()
  {
    // Runs on every way out of the scope, also when the walk throws; the handlers are back before
    // the controls are enabled.
    fDataSet.BeforeScroll = std::move(fBefore);
    fDataSet.AfterScroll = std::move(fAfter);
    fDataSet.EnableControls();
  }
  TScrollEventsOff(const TScrollEventsOff&) = delete;
  TScrollEventsOff& operator=(const TScrollEventsOff&) = delete;

 private:
  pl::TDataSet& fDataSet;
  pl::TDataSetNotifyEvent fBefore;
  pl::TDataSetNotifyEvent fAfter;
};

}  // namespace

// The rows and the link to the dataset.
class TDBGridModel final : public QAbstractTableModel {
 public:
  struct TColumn {
    std::u16string Field;
    QString Caption;
    int Width = 100;
  };
  struct TRow {
    pl::TBookmark Bookmark;
    std::vector<QString> Cells;
  };

  explicit TDBGridModel(TDBGrid& aGrid) : fGrid(aGrid), fLink(*this) {}
  // fLink is declared before the columns and rows and so outlives them; detaching it here keeps a
  // late notification from reaching destroyed members.
  ~TDBGridModel() override { fLink.SetDataSource(nullptr); }

  int rowCount(const QModelIndex& aParent = QModelIndex()) const override
  {
    return aParent.isValid() ? 0 : static_cast<int>(fRows.size());
  }
  int columnCount(const QModelIndex& aParent = QModelIndex()) const override
  {
    return aParent.isValid() ? 0 : static_cast<int>(fColumns.size());
  }
  QVariant data(const QModelIndex& aIndex, int aRole) const override
  {
    if (aRole != Qt::DisplayRole || !aIndex.isValid() || aIndex.row() >= rowCount() ||
        aIndex.column() >= columnCount())
      return {};
    return fRows[static_cast<size_t>(aIndex.row())].Cells[static_cast<size_t>(aIndex.column())];
  }
  QVariant headerData(int aSection, Qt::Orientation aOrientation, int aRole) const override
  {
    if (aRole != Qt::DisplayRole || aOrientation != Qt::Horizontal || aSection < 0 || aSection >= columnCount())
      return {};
    return fColumns[static_cast<size_t>(aSection)].Caption;
  }

  pl::TDataLink& Link() { return fLink; }
  void AddColumn(TColumn aColumn)
  {
    const int column = columnCount();
    beginInsertColumns(QModelIndex(), column, column);
    fColumns.push_back(std::move(aColumn));
    endInsertColumns();
  }
  const std::vector<TColumn>& Columns() const { return fColumns; }
  const std::vector<TRow>& Rows() const { return fRows; }
  int CurrentRow() const { return fCurrentRow; }

  // The rows are read again when the dataset next browses: at once when it
  // does now and aNow is set, else from the event loop.
  void MarkStale(bool aNow)
  {
    fStale = true;
    if (aNow) {
      EnsureRows();
      return;
    }
    // A burst of notifications leads to one read: the first starts the timer, the others find it
    // pending. With the model as context, the call is dropped if the model is destroyed first.
    if (!fTimerPending) {
      fTimerPending = true;
      QTimer::singleShot(0, this, [this] {
        fTimerPending = false;
        RunShowingErrors([this] { EnsureRows(); });
      });
    }
  }

  // Does nothing unless the rows are stale and no read is running. Without an open dataset the
  // rows are emptied; while one is editing or inserting, fStale stays set and the old rows remain
  // until a later call finds it browsing.
  void EnsureRows()
  {
    if (!fStale || fReading)
      return;
    pl::TDataSet* dataSet = fLink.DataSet();
    if (!fLink.Active() || dataSet == nullptr) {
      fStale = false;
      SetRows({}, -1);
      return;
    }
    if (dataSet->State() != pl::dsBrowse)
      return;
    // Cleared before the walk, so that a change reported during it marks the rows stale again.
    fStale = false;
    ReadRows(*dataSet);
  }

  // The dataset's current record's row and cells.
  void FollowCurrent()
  {
    // The walk in ReadRows moves the dataset itself; those moves must not change the selection.
    if (fReading)
      return;
    pl::TDataSet* dataSet = fLink.DataSet();
    if (!fLink.Active() || dataSet == nullptr)
      return;
    if (fStale && dataSet->State() == pl::dsBrowse) {
      EnsureRows();
      return;
    }
    // An inserted record has no row yet and an empty dataset has no record, so both keep -1, which
    // clears the selection.
    int row = -1;
    if (dataSet->State() != pl::dsInsert && !dataSet->IsEmpty()) {
      row = RowOf(*dataSet, dataSet->GetBookmark());
      if (row < 0) {
        // A record the rows do not know yet.
        MarkStale(false);
        return;
      }
      TRow& shown = fRows[static_cast<size_t>(row)];
      shown.Cells = Cells(*dataSet);
      emit dataChanged(index(row, 0), index(row, std::max(columnCount() - 1, 0)));
    }
    SetCurrent(row);
  }

 private:
  // Opening and closing are handled at once, changes of data or layout from the event loop, since
  // several may come together. A scroll or a field change touches only the current row, unless the
  // rows are stale or lack the record.
  class TLink final : public pl::TDataLink {
   public:
    explicit TLink(TDBGridModel& aModel) : fModel(aModel) {}

   protected:
    void ActiveChanged() override { fModel.MarkStale(true); }
    void LayoutChanged() override { fModel.MarkStale(false); }
    void DataSetChanged() override { fModel.MarkStale(false); }
    void DataSetScrolled(int32_t) override { fModel.FollowCurrent(); }
    void RecordChanged(pl::TField*) override { fModel.FollowCurrent(); }
    void EditingChanged() override
    {
      if (!Editing())
        fModel.MarkStale(false);
    }

   private:
    TDBGridModel& fModel;
  };

  // A column whose field is missing or null gets an empty text, so the texts stay aligned with
  // fColumns.
  std::vector<QString> Cells(const pl::TDataSet& aDataSet) const
  {
    std::vector<QString> cells;
    cells.reserve(fColumns.size());
    for (const TColumn& column : fColumns) {
      pl::TField* field = aDataSet.FindField(column.Field);
      cells.push_back(field == nullptr || field->IsNull() ? QString() : ToQ(field->GetAsString()));
    }
    return cells;
  }

  // Lets the dataset compare row by row from the top, so a lookup can cost a pass over all rows.
  // An empty bookmark or an unknown record gives -1.
  int RowOf(pl::TDataSet& aDataSet, const pl::TBookmark& aBookmark) const
  {
    if (aBookmark.empty())
      return -1;
    for (size_t row = 0; row < fRows.size(); ++row)
      if (aDataSet.CompareBookmarks(fRows[row].Bookmark, aBookmark) == 0)
        return static_cast<int>(row);
    return -1;
  }

  // Collects into a local vector, so a failing walk leaves the shown rows as they were. Standing
  // on the second of three records, the walk fills rows 0 to 2, GotoBookmark returns to the
  // second, and RowOf then gives 1.
  void ReadRows(pl::TDataSet& aDataSet)
  {
    fReading = true;
    std::vector<TRow> rows;
    pl::TBookmark here;
    // The guard ends inside the try block, so whatever enabling the controls sets off still finds
    // fReading set.
    try {
      TScrollEventsOff quiet(aDataSet);
      here = aDataSet.IsEmpty() ? pl::TBookmark() : aDataSet.GetBookmark();
      for (aDataSet.First(); !aDataSet.Eof(); aDataSet.Next())
        rows.push_back({aDataSet.GetBookmark(), Cells(aDataSet)});
      aDataSet.First();
      if (!here.empty()) {
        try {
          aDataSet.GotoBookmark(here);
        } catch (const std::exception&) {
          // The record is gone: the dataset stays on its first record.
          aDataSet.First();
        }
      }
    } catch (...) {
      fReading = false;
      throw;
    }
    fReading = false;
    // Asked again, because the dataset may now stand on its first record instead of the old one.
    here = aDataSet.IsEmpty() ? pl::TBookmark() : aDataSet.GetBookmark();
    beginResetModel();
    fRows = std::move(rows);
    endResetModel();
    fCurrentRow = -1;
    SetCurrent(RowOf(aDataSet, here));
  }

  void SetRows(std::vector<TRow> aRows, int aCurrent)
  {
    beginResetModel();
    fRows = std::move(aRows);
    endResetModel();
    fCurrentRow = -1;
    SetCurrent(aCurrent);
  }

  void SetCurrent(int aRow);

  TDBGrid& fGrid;
  TLink fLink;
  std::vector<TColumn> fColumns;
  std::vector<TRow> fRows;
  int fCurrentRow = -1;
  bool fStale = true;
  bool fReading = false;
  bool fTimerPending = false;
};

void TDBGridModel::SetCurrent(int aRow)
{
  fCurrentRow = aRow;
  fGrid.ShowCurrentRow(aRow);
}

TDBGrid::TDBGrid(QWidget* aParent) : QTableView(aParent), fModel(std::make_unique<TDBGridModel>(*this))
{
  setModel(fModel.get());
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setAlternatingRowColors(true);
  verticalHeader()->setVisible(false);
  verticalHeader()->setDefaultSectionSize(22);
  horizontalHeader()->setSectionsMovable(true);
  horizontalHeader()->setHighlightSections(false);
  // setModel has created the selection model connected here. fSelecting is set while
  // ShowCurrentRow changes the selection, so only other changes, such as a click or an arrow key,
  // move the dataset.
  connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& aCurrent, const QModelIndex&) {
            if (!fSelecting && aCurrent.isValid())
              RunShowingErrors([this, row = aCurrent.row()] { SelectRow(row); });
          });
}

TDBGrid::~TDBGrid()
{
  // Detached first, so that anything this sets off still finds a model and a selection model; the
  // view then lets go of the model before the member is destroyed.
  fModel->Link().SetDataSource(nullptr);
  setModel(nullptr);
}

pl::TDataSource* TDBGrid::DataSource() const
{
  return fModel->Link().DataSource();
}

void TDBGrid::SetDataSource(pl::TDataSource* aSource)
{
  fModel->Link().SetDataSource(aSource);
  fModel->MarkStale(true);
}

void TDBGrid::AddColumn(std::u16string_view aField, const QString& aCaption, int aWidth)
{
  const int column = ColumnCount();
  fModel->AddColumn({std::u16string(aField), aCaption, aWidth});
  setColumnWidth(column, aWidth);
  fModel->MarkStale(true);
}

int TDBGrid::ColumnCount() const
{
  return static_cast<int>(fModel->Columns().size());
}

const std::u16string& TDBGrid::ColumnField(int aColumn) const
{
  return fModel->Columns().at(static_cast<size_t>(aColumn)).Field;
}

int TDBGrid::RowCount() const
{
  // A read still waiting for the event loop is done now, so the count is current whenever the
  // dataset browses.
  fModel->EnsureRows();
  return static_cast<int>(fModel->Rows().size());
}

QString TDBGrid::CellText(int aRow, int aColumn) const
{
  fModel->EnsureRows();
  return fModel->Rows().at(static_cast<size_t>(aRow)).Cells.at(static_cast<size_t>(aColumn));
}

int TDBGrid::CurrentRow() const
{
  fModel->EnsureRows();
  return fModel->CurrentRow();
}

void TDBGrid::SelectRow(int aRow)
{
  fModel->EnsureRows();
  pl::TDataSet* dataSet = fModel->Link().DataSet();
  if (dataSet == nullptr || !dataSet->Active() || aRow < 0 || aRow >= RowCount())
    return;
  // Moving the dataset runs its scroll events (a pending edit is posted
  // first); the grid follows through its link.
  dataSet->GotoBookmark(fModel->Rows()[static_cast<size_t>(aRow)].Bookmark);
}

void TDBGrid::RefreshRows()
{
  fModel->MarkStale(true);
  fModel->FollowCurrent();
}

void TDBGrid::ShowCurrentRow(int aRow)
{
  fSelecting = true;
  if (aRow < 0)
    selectionModel()->clearSelection();
  else
    selectRow(aRow);
  fSelecting = false;
}

std::u16string TDBGrid::ColumnState() const
{
  std::u16string state;
  const QHeaderView* header = horizontalHeader();
  for (int visual = 0; visual < ColumnCount(); ++visual) {
    const int logical = header->logicalIndex(visual);
    if (!state.empty())
      state += u';';
    state += ColumnField(logical) + u'=' + pl::IntToStr(header->sectionSize(logical));
  }
  return state;
}

// Places the accepted entries from the left; columns not named end up behind them and keep their
// widths. With the columns Titel and Datum, the text "Datum=130;Foo=50;Titel=220" puts Datum at
// position 0, skips Foo without using up a position, and puts Titel at position 1.
void TDBGrid::ApplyColumnState(std::u16string_view aState)
{
  QHeaderView* header = horizontalHeader();
  std::vector<bool> placed(static_cast<size_t>(ColumnCount()), false);
  int position = 0;
  for (const QString& entry : ToQ(aState).split(QLatin1Char(';'))) {
    const qsizetype equals = entry.indexOf(QLatin1Char('='));
    // -1 means no equals sign, 0 an empty field name; the single empty entry of an empty text ends
    // here too.
    if (equals <= 0)
      continue;
    const std::u16string field = entry.left(equals).trimmed().toStdU16String();
    bool number = false;
    const int width = entry.mid(equals + 1).trimmed().toInt(&number);
    if (!number || width < 1 || width > kMaxColumnWidth)
      continue;
    int logical = -1;
    for (int column = 0; column < ColumnCount(); ++column)
      if (pl::SameText(ColumnField(column), field))
        logical = column;
    if (logical < 0 || placed[static_cast<size_t>(logical)])
      continue;
    placed[static_cast<size_t>(logical)] = true;
    // Columns already placed lie left of position, so the move does not disturb them.
    header->moveSection(header->visualIndex(logical), position++);
    header->resizeSection(logical, width);
  }
}

}  // namespace tasklore
