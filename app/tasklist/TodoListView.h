// The task-list control as the main window shows it (todolist1): a tree
// view without branches over the list's items, sorted by a column (the
// priority column ascending at first; a header click sorts ascending by the
// clicked column), rows and header 22 pixels high, the last column
// stretched. Cells are edited in place with combo boxes (priority, status,
// category), a date edit ("dd.MM.yyyy", "None" for no date), a spin box for
// the progress, a check box for "complete"; Return or Tab ends an edit and
// moves on to the next editable column. The progress is drawn as a bar of
// ten segments with its percentage; the bar's colour changes at 70 and 90
// percent. In preview mode a line under each task shows its notes.
//
// The view tells the list what the user does: the selected item
// (DoItemSelect), Insert and Delete keys (DoItemInsert, DoItemDelete), the
// end of an edit (EditDone, through the model), the complete check box
// (DoCompleteClick); OnKeyDown hears every key first.
#pragma once

#include <functional>

#include <QColor>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QTreeView>

#include "app/tasklist/TodoListModel.h"

class QSortFilterProxyModel;

namespace tasklore {

class TTodoListView;

// Draws and edits the cells of a TTodoListView.
class TTodoItemDelegate : public QStyledItemDelegate {
 public:
  explicit TTodoItemDelegate(TTodoListView* aView);

  // The bar colours below 70 %, from 70 % and from 90 %.
  static const QColor kProgressNormal;
  static const QColor kProgressLevel1;
  static const QColor kProgressLevel2;
  static QColor ProgressColor(int aPercent);
  static constexpr int kProgressSteps = 11;

  void paint(QPainter* aPainter, const QStyleOptionViewItem& aOption, const QModelIndex& aIndex) const override;
  QSize sizeHint(const QStyleOptionViewItem& aOption, const QModelIndex& aIndex) const override;
  QWidget* createEditor(QWidget* aParent, const QStyleOptionViewItem& aOption,
                        const QModelIndex& aIndex) const override;
  void setEditorData(QWidget* aEditor, const QModelIndex& aIndex) const override;
  void setModelData(QWidget* aEditor, QAbstractItemModel* aModel, const QModelIndex& aIndex) const override;
  void updateEditorGeometry(QWidget* aEditor, const QStyleOptionViewItem& aOption,
                            const QModelIndex& aIndex) const override;

 protected:
  bool eventFilter(QObject* aObject, QEvent* aEvent) override;

 private:
  void PaintProgress(QPainter* aPainter, const QStyleOptionViewItem& aOption, int aPercent) const;
  TTodoListView* fView;
};

class TTodoListView : public QTreeView {
 public:
  static constexpr int kRowHeight = 22;

  // Shows aList (which must outlive the view).
  explicit TTodoListView(TCustomTodoList& aList, QWidget* aParent = nullptr);
  ~TTodoListView() override;

  TCustomTodoList& List() const { return fModel->List(); }
  TTodoListModel& Model() const { return *fModel; }
  QSortFilterProxyModel& SortModel() const { return *fSortModel; }
  // The model index of the view (sorted) for a row and column of the list.
  QModelIndex ViewIndex(int aItemIndex, int aColumn) const;
  // The item shown in a row of the view.
  TTodoItem* ItemAt(const QModelIndex& aViewIndex) const;

  // Whether a cell editor is open.
  bool Editing() const { return state() == QAbstractItemView::EditingState; }

  // Sorts ascending by the column (-1: the list's own order).
  void SortBy(int aColumn);

  // Preview mode: a line under each task shows its notes, aHeight pixels
  // high; the notes column is removed while it is on.
  bool Preview() const { return fPreview; }
  void SetPreview(bool aValue);
  int PreviewHeight() const { return fPreviewHeight; }
  void SetPreviewHeight(int aValue);
  int RowHeight() const { return kRowHeight + (fPreview ? fPreviewHeight : 0); }
  // Removes the notes column (column 2) or inserts it there again.
  void RemoveNotesColumn();
  void InsertNotesColumn();

  bool ShowHints() const { return fModel->ShowHints(); }
  void SetShowHints(bool aValue) { fModel->SetShowHints(aValue); }

  // The categories offered when a category is edited.
  const QStringList& Categories() const { return fCategories; }
  void SetCategories(const QStringList& aCategories) { fCategories = aCategories; }

  // Applies the configured column widths.
  void ApplyColumnWidths();

  // (key, modifiers, handled): set handled to stop the view's own reaction.
  std::function<void(int aKey, Qt::KeyboardModifiers aModifiers, bool& aHandled)> OnKeyDown;

 protected:
  void drawRow(QPainter* aPainter, const QStyleOptionViewItem& aOption, const QModelIndex& aIndex) const override;
  void keyPressEvent(QKeyEvent* aEvent) override;
  void closeEditor(QWidget* aEditor, QAbstractItemDelegate::EndEditHint aHint) override;
  void currentChanged(const QModelIndex& aCurrent, const QModelIndex& aPrevious) override;

 private:
  void LayoutRows();
  void FollowListIndex(int aIndex);

  TTodoListModel* fModel;
  QSortFilterProxyModel* fSortModel;
  TTodoItemDelegate* fDelegate;
  QStringList fCategories;
  bool fPreview = false;
  int fPreviewHeight = 32;
  bool fFollowing = false;
};

}  // namespace tasklore
