/*
 * Shows a task list as a flat, sortable table and lets the user edit it in place. Items come from
 * the table model in list order and pass through a sorting proxy, so view rows differ from item
 * indexes, and ViewIndex and ItemAt translate between them. Edits take the way back: the delegate
 * reads the editor and hands the value to the proxy, which passes it to the model. The current row
 * and the list's ItemIndex follow each other, with fFollowing stopping the echo. The notes preview
 * is painted by the view below the first kRowHeight pixels of a row, which the delegate leaves
 * free.
 */
#include "app/tasklist/TodoListView.h"

#include <algorithm>

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QSortFilterProxyModel>
#include <QSpinBox>

#include "app/controls/DateField.h"

namespace tasklore {

namespace {

// Keeps the order of the source, because the priority and status combo boxes exchange their value
// with the model as an index into this list.
QStringList Texts(const auto& aTexts)
{
  QStringList list;
  for (const std::u16string& text : aTexts)
    list << QString::fromStdU16String(text);
  return list;
}

// Works on view indexes as well, since the proxy passes the custom role on to the model. An
// invalid index gives an empty variant and so kind 0.
TTodoData KindOf(const QModelIndex& aIndex)
{
  return static_cast<TTodoData>(aIndex.data(TTodoListModel::KindRole).toInt());
}

bool IsDate(TTodoData aKind)
{
  return aKind == TTodoData::tdDueDate || aKind == TTodoData::tdCreationDate ||
         aKind == TTodoData::tdCompletionDate;
}

}  // namespace

// ---------------------------------------------------------------------------
// TTodoItemDelegate

const QColor TTodoItemDelegate::kProgressNormal(0x2E, 0x8B, 0x57);
const QColor TTodoItemDelegate::kProgressLevel1(0xFF, 0xA5, 0x00);
const QColor TTodoItemDelegate::kProgressLevel2(0xDC, 0x14, 0x3C);

TTodoItemDelegate::TTodoItemDelegate(TTodoListView* aView) : QStyledItemDelegate(aView), fView(aView) {}

// The higher limit has to be tested first: 95 passes both tests and must end as level 2, while 89
// falls through to level 1 and 69 to normal.
QColor TTodoItemDelegate::ProgressColor(int aPercent)
{
  if (aPercent >= 90)
    return kProgressLevel2;
  if (aPercent >= 70)
    return kProgressLevel1;
  return kProgressNormal;
}

void TTodoItemDelegate::PaintProgress(QPainter* aPainter, const QStyleOptionViewItem& aOption, int aPercent) const
{
  aPercent = std::clamp(aPercent, 0, 100);
  // The bar, then the percentage right of it.
  const int textWidth = 36;
  // Takes 2 pixels on the left and 38 on the right, so a cell 100 wide gets a bar 60 wide, and the
  // text then starts right beside it.
  QRect bar = aOption.rect.adjusted(2, 4, -(textWidth + 2), -5);
  // A cell narrower than 52 pixels gets neither bar nor percentage. Leaving here, before save,
  // keeps the painter's save and restore paired.
  if (bar.width() < 12 || bar.height() < 4)
    return;
  aPainter->save();
  aPainter->fillRect(bar, Qt::white);
  aPainter->setPen(QColor(0x80, 0x80, 0x80));
  aPainter->drawRect(bar);
  // Ten segments: the bar shows the percentage in eleven steps (0 to 10
  // segments filled), each segment with a gap after it.
  const int segments = kProgressSteps - 1;
  // Rounds to the nearest ten: 4 fills no segment, 5 fills one, 94 fills nine and 95 all ten.
  int filled = (aPercent + 5) / 10;
  QRect inner = bar.adjusted(2, 2, -1, -1);
  QColor colour = ProgressColor(aPercent);
  for (int i = 0; i < filled; ++i) {
    // Multiplying before dividing spreads the rounding over the bar instead of adding it up. With
    // an inner width of 57, segment 0 covers pixels 0 to 3 and segment 1 starts at 5; the right
    // edge is inclusive, so the 2 taken off leaves a gap of one pixel.
    int left = inner.left() + inner.width() * i / segments;
    int right = inner.left() + inner.width() * (i + 1) / segments - 2;
    aPainter->fillRect(QRect(QPoint(left, inner.top()), QPoint(right, inner.bottom() - 1)), colour);
  }
  QRect text(bar.right() + 2, aOption.rect.top(), textWidth, aOption.rect.height());
  aPainter->setPen(aOption.state.testFlag(QStyle::State_Selected) ? aOption.palette.highlightedText().color()
                                                                   : aOption.palette.text().color());
  aPainter->drawText(text, Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("%1%").arg(aPercent));
  aPainter->restore();
}

void TTodoItemDelegate::paint(QPainter* aPainter, const QStyleOptionViewItem& aOption,
                              const QModelIndex& aIndex) const
{
  QStyleOptionViewItem option = aOption;
  // A row with a preview is taller than its cells. Without this limit the cell texts would be
  // centred over the whole row and run into the notes that drawRow paints.
  option.rect.setHeight(std::min(option.rect.height(), TTodoListView::kRowHeight));
  if (KindOf(aIndex) != TTodoData::tdCompletion) {
    QStyledItemDelegate::paint(aPainter, option, aIndex);
    return;
  }
  initStyleOption(&option, aIndex);
  // With the text gone, the style still draws the background and selection, but no display text
  // beneath the bar.
  option.text.clear();
  const QWidget* widget = option.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &option, aPainter, widget);
  PaintProgress(aPainter, option, aIndex.data(Qt::EditRole).toInt());
}

// Only the height is replaced. It has to be the same for each row, because the view uses uniform
// row heights.
QSize TTodoItemDelegate::sizeHint(const QStyleOptionViewItem& aOption, const QModelIndex& aIndex) const
{
  QSize size = QStyledItemDelegate::sizeHint(aOption, aIndex);
  size.setHeight(fView->RowHeight());
  return size;
}

// The class of the editor made here decides how setEditorData and setModelData move the value, so
// a new kind of editor needs a branch in both.
QWidget* TTodoItemDelegate::createEditor(QWidget* aParent, const QStyleOptionViewItem& aOption,
                                         const QModelIndex& aIndex) const
{
  TTodoData kind = KindOf(aIndex);
  switch (kind) {
    case TTodoData::tdPriority:
    case TTodoData::tdStatus: {
      auto* combo = new QComboBox(aParent);
      const TCustomTodoList& list = fView->List();
      combo->addItems(kind == TTodoData::tdPriority ? Texts(list.PriorityStrings()) : Texts(list.StatusStrings()));
      return combo;
    }
    case TTodoData::tdCategory: {
      auto* combo = new QComboBox(aParent);
      // The categories are only suggestions. As the user may type another one, the value travels
      // as text and not as an index.
      combo->setEditable(true);
      combo->addItems(fView->Categories());
      return combo;
    }
    case TTodoData::tdCompletion: {
      auto* spin = new QSpinBox(aParent);
      spin->setRange(0, 100);
      spin->setSingleStep(10);
      spin->setSuffix(QStringLiteral("%"));
      return spin;
    }
    case TTodoData::tdNotes: return new QPlainTextEdit(aParent);
    default:
      if (IsDate(kind)) {
        // Typed as "05.01.2027" or "5.1.2027"; an empty field is no date.
        return new TDateField(aParent, QStringLiteral("dd.MM.yyyy"));
      }
      return QStyledItemDelegate::createEditor(aParent, aOption, aIndex);
  }
}

void TTodoItemDelegate::setEditorData(QWidget* aEditor, const QModelIndex& aIndex) const
{
  QVariant value = aIndex.data(Qt::EditRole);
  TTodoData kind = KindOf(aIndex);
  if (auto* combo = qobject_cast<QComboBox*>(aEditor)) {
    if (kind == TTodoData::tdCategory)
      combo->setCurrentText(value.toString());
    else
      combo->setCurrentIndex(value.toInt());
  } else if (auto* date = dynamic_cast<TDateField*>(aEditor)) {
    const QDate day = value.toDate();
    // An invalid date means the item has none, and the field then starts empty. setModelData does
    // the reverse and passes an invalid QDate for an empty field.
    date->SetDate(day.isValid() ? std::optional<QDate>(day) : std::nullopt);
    // What the user types replaces the date shown.
    date->LineEdit().selectAll();
  } else if (auto* spin = qobject_cast<QSpinBox*>(aEditor)) {
    spin->setValue(value.toInt());
  } else if (auto* text = qobject_cast<QPlainTextEdit*>(aEditor)) {
    text->setPlainText(value.toString());
  } else {
    QStyledItemDelegate::setEditorData(aEditor, aIndex);
  }
}

void TTodoItemDelegate::setModelData(QWidget* aEditor, QAbstractItemModel* aModel, const QModelIndex& aIndex) const
{
  TTodoData kind = KindOf(aIndex);
  if (auto* combo = qobject_cast<QComboBox*>(aEditor)) {
    // aIndex belongs to the sort proxy, which maps it to the model's row before storing.
    aModel->setData(aIndex, kind == TTodoData::tdCategory ? QVariant(combo->currentText())
                                                          : QVariant(combo->currentIndex()));
  } else if (auto* date = dynamic_cast<TDateField*>(aEditor)) {
    aModel->setData(aIndex, date->Date().value_or(QDate()));
  } else if (auto* spin = qobject_cast<QSpinBox*>(aEditor)) {
    aModel->setData(aIndex, spin->value());
  } else if (auto* text = qobject_cast<QPlainTextEdit*>(aEditor)) {
    aModel->setData(aIndex, text->toPlainText());
  } else {
    QStyledItemDelegate::setModelData(aEditor, aModel, aIndex);
  }
}

void TTodoItemDelegate::updateEditorGeometry(QWidget* aEditor, const QStyleOptionViewItem& aOption,
                                             const QModelIndex& aIndex) const
{
  QRect rect = aOption.rect;
  // The notes editor may use the whole row including the preview area; the others stay on the cell
  // line.
  if (!qobject_cast<QPlainTextEdit*>(aEditor))
    rect.setHeight(TTodoListView::kRowHeight);
  aEditor->setGeometry(rect);
}

bool TTodoItemDelegate::eventFilter(QObject* aObject, QEvent* aEvent)
{
  // Tab, and Return outside the notes (where it starts a new line), end the
  // edit and move on to the next column.
  auto* editor = qobject_cast<QWidget*>(aObject);
  if (editor && aEvent->type() == QEvent::KeyPress) {
    int key = static_cast<QKeyEvent*>(aEvent)->key();
    bool notes = qobject_cast<QPlainTextEdit*>(editor) != nullptr;
    if (key == Qt::Key_Tab || (!notes && (key == Qt::Key_Return || key == Qt::Key_Enter))) {
      // The value must be committed before the editor is closed, as closing alone stores nothing.
      // The EditNextItem hint is what makes the view's closeEditor go on to the next column.
      emit commitData(editor);
      emit closeEditor(editor, QAbstractItemDelegate::EditNextItem);
      return true;
    }
  }
  return QStyledItemDelegate::eventFilter(aObject, aEvent);
}

// ---------------------------------------------------------------------------
// TTodoListView

TTodoListView::TTodoListView(TCustomTodoList& aList, QWidget* aParent)
    : QTreeView(aParent),
      fModel(new TTodoListModel(aList, this)),
      fSortModel(new QSortFilterProxyModel(this)),
      fDelegate(new TTodoItemDelegate(this)),
      fCategories({QStringLiteral("grün"), QStringLiteral("gelb"), QStringLiteral("rot"), QStringLiteral("blau")})
{
  fSortModel->setSourceModel(fModel);
  fSortModel->setSortRole(TTodoListModel::SortRole);
  // Rows stay where they are while the user edits them.
  fSortModel->setDynamicSortFilter(false);
  setModel(fSortModel);
  setItemDelegate(fDelegate);
  setRootIsDecorated(false);
  setItemsExpandable(false);
  // Qt then measures one row and uses its height for the others, so a change of height needs
  // LayoutRows.
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                  QAbstractItemView::SelectedClicked);
  setTabKeyNavigation(true);
  header()->setMinimumSectionSize(16);
  header()->setStretchLastSection(true);
  header()->setFixedHeight(kRowHeight);
  header()->setSectionsClickable(true);
  header()->setSortIndicatorShown(true);
  connect(header(), &QHeaderView::sectionClicked, this, [this](int aSection) { SortBy(aSection); });
  // A rebuilt list is sorted again by the list's sort column, and the
  // list's current item is the view's again.
  connect(fModel, &QAbstractItemModel::modelReset, this, [this] {
    // The proxy was connected to this signal earlier, by setSourceModel, so it has already dropped
    // its old row mapping when the rows are sorted and looked up here.
    SortBy(List().SortColumn());
    FollowListIndex(List().ItemIndex());
  });
  List().OnItemIndexChange = [this](int aIndex) { FollowListIndex(aIndex); };
  ApplyColumnWidths();
  SortBy(3);
}

TTodoListView::~TTodoListView()
{
  // The callback holds this view's pointer, and the list lives on after the view.
  List().OnItemIndexChange = nullptr;
}

// An item's index is its row in the model. An index of -1, meaning no item, gives an invalid view
// index.
QModelIndex TTodoListView::ViewIndex(int aItemIndex, int aColumn) const
{
  return fSortModel->mapFromSource(fModel->index(aItemIndex, aColumn));
}

TTodoItem* TTodoListView::ItemAt(const QModelIndex& aViewIndex) const
{
  return fModel->Item(fSortModel->mapToSource(aViewIndex));
}

// Sorting happens only on this call, as the proxy's dynamic sorting is off. Column -1 brings back
// the list's own order and hides the arrow. Qt flips the arrow itself when a header is clicked, so
// setting it again keeps it in step with the ascending sort.
void TTodoListView::SortBy(int aColumn)
{
  List().SetSortColumn(aColumn);
  fSortModel->sort(aColumn, Qt::AscendingOrder);
  if (aColumn >= 0)
    header()->setSortIndicator(aColumn, Qt::AscendingOrder);
  else
    header()->setSortIndicator(-1, Qt::AscendingOrder);
}

// Needs the model to be set, since the header has no sections before. The last column is stretched
// whatever its width says.
void TTodoListView::ApplyColumnWidths()
{
  const std::vector<TTodoColumn>& columns = fModel->Columns();
  for (size_t i = 0; i < columns.size(); ++i)
    setColumnWidth(static_cast<int>(i), columns[i].Width);
}

void TTodoListView::LayoutRows()
{
  doItemsLayout();
  viewport()->update();
}

void TTodoListView::SetPreview(bool aValue)
{
  if (fPreview == aValue)
    return;
  fPreview = aValue;
  LayoutRows();
}

// Negative heights become 0, which draws no preview. While the preview is off, the new height is
// only stored and takes effect when SetPreview lays out the rows.
void TTodoListView::SetPreviewHeight(int aValue)
{
  aValue = std::max(aValue, 0);
  if (fPreviewHeight == aValue)
    return;
  fPreviewHeight = aValue;
  if (fPreview)
    LayoutRows();
}

void TTodoListView::RemoveNotesColumn()
{
  int column = fModel->ColumnOf(TTodoData::tdNotes);
  if (column >= 0)
    fModel->RemoveColumn(column);
}

void TTodoListView::InsertNotesColumn()
{
  if (fModel->ColumnOf(TTodoData::tdNotes) >= 0)
    return;
  fModel->InsertColumn(2, TTodoListModel::NotesColumn());
  // The header gives a new section its default width, so the configured one is set here.
  setColumnWidth(2, TTodoListModel::NotesColumn().Width);
}

void TTodoListView::drawRow(QPainter* aPainter, const QStyleOptionViewItem& aOption, const QModelIndex& aIndex) const
{
  QTreeView::drawRow(aPainter, aOption, aIndex);
  if (!fPreview || fPreviewHeight <= 0)
    return;
  QRect area(aOption.rect.left(), aOption.rect.top() + kRowHeight, viewport()->width(), fPreviewHeight);
  bool selected = selectionModel() && selectionModel()->isRowSelected(aIndex.row(), aIndex.parent());
  aPainter->save();
  aPainter->fillRect(area, selected ? aOption.palette.highlight() : aOption.palette.base());
  aPainter->setPen(selected ? aOption.palette.highlightedText().color() : QColor(0x1F, 0x3A, 0x93));
  // The notes start below the second column, leaving the width of the first one free.
  int indent = fModel->Columns().empty() ? 0 : columnWidth(0);
  QRect text = area.adjusted(indent + 4, 1, -4, -1);
  QString notes = aIndex.data(TTodoListModel::PreviewRole).toString();
  // Long notes wrap, and what does not fit into the preview height is clipped.
  aPainter->drawText(text, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, notes);
  aPainter->restore();
}

void TTodoListView::keyPressEvent(QKeyEvent* aEvent)
{
  // The handler comes before the built-in keys and can suppress them by setting handled, even
  // during an edit.
  if (OnKeyDown) {
    bool handled = false;
    RunShowingErrors([&] { OnKeyDown(aEvent->key(), aEvent->modifiers(), handled); });
    if (handled)
      return;
  }
  // While a cell is being edited, Insert and Delete must not add or remove tasks.
  if (state() != QAbstractItemView::EditingState) {
    if (aEvent->key() == Qt::Key_Insert) {
      TTodoItem& item = List().Items().Add();
      // The item is already in the list when the handler is asked. Starting with false makes an
      // error in the handler count as a refusal, so the new item is taken out again.
      bool allowed = false;
      RunShowingErrors([&] { allowed = List().DoItemInsert(item); });
      if (allowed)
        item.Select();
      else
        List().Items().Delete(item.Index());
      return;
    }
    if (aEvent->key() == Qt::Key_Delete) {
      TTodoItem* item = ItemAt(currentIndex());
      bool allowed = false;
      if (item)
        RunShowingErrors([&] { allowed = List().DoItemDelete(*item); });
      if (allowed)
        List().Items().Delete(item->Index());
      return;
    }
  }
  QTreeView::keyPressEvent(aEvent);
}

void TTodoListView::closeEditor(QWidget* aEditor, QAbstractItemDelegate::EndEditHint aHint)
{
  if (aHint != QAbstractItemDelegate::EditNextItem) {
    QTreeView::closeEditor(aEditor, aHint);
    return;
  }
  // Qt's own handling of EditNextItem could move on to another row, so the base class only closes
  // the editor here.
  QTreeView::closeEditor(aEditor, QAbstractItemDelegate::NoHint);
  // On to the next editable column of the same task.
  QModelIndex current = currentIndex();
  // Columns that can't be edited are skipped: if 4 is read-only, an edit in 3 continues in 5.
  // After the last editable column the edit simply ends.
  for (int column = current.column() + 1; column < fSortModel->columnCount(); ++column) {
    QModelIndex next = current.sibling(current.row(), column);
    if (next.flags() & Qt::ItemIsEditable) {
      setCurrentIndex(next);
      edit(next);
      return;
    }
  }
}

void TTodoListView::currentChanged(const QModelIndex& aCurrent, const QModelIndex& aPrevious)
{
  QTreeView::currentChanged(aCurrent, aPrevious);
  // Moving between columns of one row is no new selection, so closeEditor can step on without
  // telling the list. Changes that FollowListIndex makes stop here too, as they came from the
  // list.
  if (fFollowing || aCurrent.row() == aPrevious.row())
    return;
  TTodoItem* item = ItemAt(aCurrent);
  fFollowing = true;
  // The list may answer by calling OnItemIndexChange; FollowListIndex then returns at once because
  // fFollowing is set.
  List().SetItemIndex(item ? item->Index() : -1);
  fFollowing = false;
  // Runs after the flag is cleared, so a handler that picks another item still moves the view. The
  // item is null when no row is current.
  RunShowingErrors([&] { List().DoItemSelect(item); });
}

void TTodoListView::FollowListIndex(int aIndex)
{
  if (fFollowing)
    return;
  fFollowing = true;
  // Keeps the user's column. With no current cell the column is -1, which becomes 0 so that the
  // lookup can still find the row.
  QModelIndex index = ViewIndex(aIndex, std::max(currentIndex().column(), 0));
  setCurrentIndex(index);
  fFollowing = false;
}

}  // namespace tasklore
