// The task list's items as a Qt table model: one row per item in the list's
// order, one column per configured column (what it shows, its caption, width
// and whether it can be edited). The model shows the texts of the list
// (priority and status texts, dates as "dd.MM.yyyy", empty when never set), gives raw
// values for editing and sorting, and writes an edited value into the item
// and tells the list (EditDone), which writes it to the table when it is a
// data-aware list. A click on the complete check box changes the item and
// tells the list (DoCompleteClick).
#pragma once

#include <functional>
#include <vector>

#include <QAbstractTableModel>
#include <QDate>
#include <QString>
#include <QStringList>

#include "app/tasklist/TodoList.h"

namespace tasklore {

// Runs aAction; an error it raises is shown in a message box (as the
// application shows errors nobody handled) instead of crossing Qt's event
// loop. Answers whether aAction ran through.
bool RunShowingErrors(const std::function<void()>& aAction);

struct TTodoColumn {
  TTodoData Kind;
  QString Caption;
  int Width = 100;
  bool Editable = true;
};

class TTodoListModel : public QAbstractTableModel {
 public:
  enum TRole {
    // The value the view sorts by (numbers and dates as numbers, texts
    // lower-cased).
    SortRole = Qt::UserRole + 1,
    // The notes text shown in the preview line (any column).
    PreviewRole,
    // The column's TTodoData (any row).
    KindRole,
  };

  // Shows aList's items; aList must outlive the model.
  explicit TTodoListModel(TCustomTodoList& aList, QObject* aParent = nullptr);
  ~TTodoListModel() override;

  TCustomTodoList& List() const { return fList; }
  TTodoItem* Item(const QModelIndex& aIndex) const;

  // The main window's twelve columns.
  static std::vector<TTodoColumn> MainWindowColumns();
  static TTodoColumn NotesColumn() { return {TTodoData::tdNotes, QStringLiteral("Beschreibung"), 100, true}; }
  const std::vector<TTodoColumn>& Columns() const { return fColumns; }
  void SetColumns(std::vector<TTodoColumn> aColumns);
  void InsertColumn(int aIndex, const TTodoColumn& aColumn);
  void RemoveColumn(int aIndex);
  // The first column showing aKind, -1 for none.
  int ColumnOf(TTodoData aKind) const;

  // Whether cells give their full texts as hints.
  bool ShowHints() const { return fShowHints; }
  void SetShowHints(bool aValue) { fShowHints = aValue; }

  static QString DateText(TDateTime aDate);
  static QDate ToQDate(TDateTime aDate);
  static TDateTime FromQDate(const QDate& aDate);

  int rowCount(const QModelIndex& aParent = QModelIndex()) const override;
  int columnCount(const QModelIndex& aParent = QModelIndex()) const override;
  QVariant data(const QModelIndex& aIndex, int aRole = Qt::DisplayRole) const override;
  bool setData(const QModelIndex& aIndex, const QVariant& aValue, int aRole = Qt::EditRole) override;
  Qt::ItemFlags flags(const QModelIndex& aIndex) const override;
  QVariant headerData(int aSection, Qt::Orientation aOrientation, int aRole = Qt::DisplayRole) const override;

 private:
  QVariant DisplayValue(const TTodoItem& aItem, TTodoData aKind) const;
  QVariant EditValue(const TTodoItem& aItem, TTodoData aKind) const;
  QVariant SortValue(const TTodoItem& aItem, TTodoData aKind) const;
  // Stores aValue into the item; false when nothing could be stored.
  bool StoreValue(TTodoItem& aItem, TTodoData aKind, const QVariant& aValue);

  TCustomTodoList& fList;
  std::vector<TTodoColumn> fColumns;
  // The rows the views know of; the list's count may run ahead of it until
  // the list reports its change.
  int fRows = 0;
  bool fShowHints = false;
};

}  // namespace tasklore
