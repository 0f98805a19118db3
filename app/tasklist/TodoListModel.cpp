/*
 * Presents a TCustomTodoList to Qt views as a table, with one row for each item and one column for
 * each TTodoColumn. Reads go through data(), which finds the item and returns its display, edit or
 * sort form depending on the role. Edits go through setData(), which calls the item's setters and
 * then fires the list's event; the setters' own signals come back through OnItemChange and repaint
 * the row. fRows is the row count the views know: after construction it changes only inside a
 * model reset, so it can differ from the list's count for a while. The list must outlive the
 * model.
 */
#include "app/tasklist/TodoListModel.h"

#include <algorithm>
#include <cmath>

#include "app/Dialogs.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace tasklore {

namespace {

// The length is passed explicitly, so a text containing a null character is not cut short there.
QString Q(const std::u16string& aText)
{
  return QString::fromUtf16(aText.data(), static_cast<qsizetype>(aText.size()));
}

std::u16string U(const QString& aText)
{
  return aText.toStdU16String();
}

// The platform's day 0.
const QDate kEpoch(1899, 12, 30);

}  // namespace

// Returns false after an exception was shown to the user. Anything thrown that is neither of the
// two caught types still passes through to the caller.
bool RunShowingErrors(const std::function<void()>& aAction)
{
  try {
    aAction();
    return true;
  } catch (const quill::platform::Exception& e) {
    ShowMessage(e.Message());
  } catch (const std::exception& e) {
    ShowMessage(quill::platform::Utf8ToUtf16(e.what()));
  }
  return false;
}

// Each hook of the list holds a single function, so assigning them here replaces any earlier
// handler: a list can serve one model at a time.
TTodoListModel::TTodoListModel(TCustomTodoList& aList, QObject* aParent)
    : QAbstractTableModel(aParent), fList(aList), fColumns(MainWindowColumns()), fRows(aList.Items().Count())
{
  fList.OnItemsChange = [this] {
    // The items have changed already; the views start afresh.
    beginResetModel();
    fRows = fList.Items().Count();
    endResetModel();
  };
  // The hook does not say which property changed, so the whole row is reported. An item added
  // between BeginUpdate and EndUpdate can have an index the views do not know yet; it is skipped
  // here and appears with the reset. Without columns the last index would be -1.
  fList.OnItemChange = [this](TTodoItem& aItem) {
    int row = aItem.Index();
    if (row >= 0 && row < fRows && !fColumns.empty())
      emit dataChanged(index(row, 0), index(row, columnCount() - 1));
  };
}

// Both hooks capture this model, so they must be gone before it is.
TTodoListModel::~TTodoListModel()
{
  fList.OnItemsChange = nullptr;
  fList.OnItemChange = nullptr;
}

// Resource, image and total time have no column here, but the value functions below handle them,
// so SetColumns or InsertColumn can add them.
std::vector<TTodoColumn> TTodoListModel::MainWindowColumns()
{
  using enum TTodoData;
  return {
      {tdHandle, QString(), 25, false},
      {tdSubject, QStringLiteral("Aufgabe"), 100, true},
      NotesColumn(),
      {tdPriority, QStringLiteral("Priorität"), 100, true},
      {tdCategory, QStringLiteral("Kategorie"), 100, true},
      {tdCreationDate, QStringLiteral("Erstellt am"), 100, true},
      {tdDueDate, QStringLiteral("Fertig bis"), 100, true},
      {tdCompletion, QStringLiteral("Fortschritt"), 100, true},
      {tdComplete, QStringLiteral("Beendet?"), 100, true},
      {tdCompletionDate, QStringLiteral("Fertig gestellt am"), 100, true},
      {tdStatus, QStringLiteral("Status"), 100, true},
      {tdProject, QStringLiteral("Projekt"), 100, false},
  };
}

// Both row limits are needed. If two of five items are deleted inside BeginUpdate, the views still
// ask for rows 3 and 4, and Items() would raise EListError. The column is not checked here;
// callers do that.
TTodoItem* TTodoListModel::Item(const QModelIndex& aIndex) const
{
  if (!aIndex.isValid() || aIndex.row() >= fRows || aIndex.row() >= fList.Items().Count())
    return nullptr;
  return &fList.Items()[aIndex.row()];
}

void TTodoListModel::SetColumns(std::vector<TTodoColumn> aColumns)
{
  beginResetModel();
  fColumns = std::move(aColumns);
  endResetModel();
}

// An index out of range is clamped: with 12 columns, 99 appends and -1 inserts at the front. The
// begin call must come before the vector changes, as Qt requires.
void TTodoListModel::InsertColumn(int aIndex, const TTodoColumn& aColumn)
{
  aIndex = std::clamp(aIndex, 0, columnCount());
  beginInsertColumns(QModelIndex(), aIndex, aIndex);
  fColumns.insert(fColumns.begin() + aIndex, aColumn);
  endInsertColumns();
}

void TTodoListModel::RemoveColumn(int aIndex)
{
  if (aIndex < 0 || aIndex >= columnCount())
    return;
  beginRemoveColumns(QModelIndex(), aIndex, aIndex);
  fColumns.erase(fColumns.begin() + aIndex);
  endRemoveColumns();
}

// The first column of that kind, or -1 when none shows it.
int TTodoListModel::ColumnOf(TTodoData aKind) const
{
  for (size_t i = 0; i < fColumns.size(); ++i)
    if (fColumns[i].Kind == aKind)
      return static_cast<int>(i);
  return -1;
}

QDate TTodoListModel::ToQDate(TDateTime aDate)
{
  if (aDate == 0 || !std::isfinite(aDate))
    return QDate();
  return kEpoch.addDays(static_cast<qint64>(std::floor(aDate)));
}

// An invalid date becomes 0, the list's "no date". The result is a whole day, so a time of day
// held before an edit is lost.
TDateTime TTodoListModel::FromQDate(const QDate& aDate)
{
  return aDate.isValid() ? static_cast<TDateTime>(kEpoch.daysTo(aDate)) : 0;
}

QString TTodoListModel::DateText(TDateTime aDate)
{
  QDate date = ToQDate(aDate);
  return date.isValid() ? date.toString(QStringLiteral("dd.MM.yyyy")) : QString();
}

// Answers with fRows, not the list's count, so that views see no new count outside a reset. A
// table's cells have no children, hence 0 for a valid parent.
int TTodoListModel::rowCount(const QModelIndex& aParent) const
{
  return aParent.isValid() ? 0 : fRows;
}

int TTodoListModel::columnCount(const QModelIndex& aParent) const
{
  return aParent.isValid() ? 0 : static_cast<int>(fColumns.size());
}

QVariant TTodoListModel::DisplayValue(const TTodoItem& aItem, TTodoData aKind) const
{
  switch (aKind) {
    case TTodoData::tdSubject: return Q(aItem.Subject());
    case TTodoData::tdNotes: return Q(aItem.NotesLine());
    case TTodoData::tdPriority: return Q(fList.PriorityToString(aItem.Priority()));
    case TTodoData::tdStatus: return Q(fList.StatusToString(aItem.Status()));
    case TTodoData::tdDueDate: return DateText(aItem.DueDate());
    case TTodoData::tdCreationDate: return DateText(aItem.CreationDate());
    case TTodoData::tdCompletionDate: return DateText(aItem.CompletionDate());
    // Only %1 is replaced and the last percent sign stays, so 40 shows as "40%".
    case TTodoData::tdCompletion: return QStringLiteral("%1%").arg(aItem.Completion());
    case TTodoData::tdResource: return Q(aItem.Resource());
    case TTodoData::tdProject: return Q(aItem.Project());
    case TTodoData::tdCategory: return Q(aItem.Category());
    case TTodoData::tdImage: return aItem.ImageIndex();
    case TTodoData::tdTotalTime: return aItem.TotalTime();
    // No text for these two; the complete state reaches the view through CheckStateRole.
    case TTodoData::tdComplete:
    case TTodoData::tdHandle: return QVariant();
  }
  return QVariant();
}

// The forms StoreValue takes back: ordinals for priority and status, QDate for dates, and the full
// notes where the display has only their first line.
QVariant TTodoListModel::EditValue(const TTodoItem& aItem, TTodoData aKind) const
{
  switch (aKind) {
    case TTodoData::tdNotes: return Q(aItem.Notes().Text());
    case TTodoData::tdPriority: return static_cast<int>(aItem.Priority());
    case TTodoData::tdStatus: return static_cast<int>(aItem.Status());
    case TTodoData::tdDueDate: return ToQDate(aItem.DueDate());
    case TTodoData::tdCreationDate: return ToQDate(aItem.CreationDate());
    case TTodoData::tdCompletionDate: return ToQDate(aItem.CompletionDate());
    case TTodoData::tdCompletion: return static_cast<int>(aItem.Completion());
    case TTodoData::tdComplete: return aItem.Complete();
    default: return DisplayValue(aItem, aKind);
  }
}

// Typed values make numbers sort by size and priorities by rank instead of by their texts. Dates
// keep their time of day, and text ignores case.
QVariant TTodoListModel::SortValue(const TTodoItem& aItem, TTodoData aKind) const
{
  switch (aKind) {
    case TTodoData::tdPriority:
    case TTodoData::tdStatus:
    case TTodoData::tdCompletion:
    case TTodoData::tdComplete:
    case TTodoData::tdImage: return EditValue(aItem, aKind).toInt();
    case TTodoData::tdDueDate: return aItem.DueDate();
    case TTodoData::tdCreationDate: return aItem.CreationDate();
    case TTodoData::tdCompletionDate: return aItem.CompletionDate();
    case TTodoData::tdTotalTime: return aItem.TotalTime();
    case TTodoData::tdHandle: return aItem.Index();
    default: return DisplayValue(aItem, aKind).toString().toLower();
  }
}

QVariant TTodoListModel::data(const QModelIndex& aIndex, int aRole) const
{
  TTodoItem* item = Item(aIndex);
  if (!item || aIndex.column() >= columnCount())
    return QVariant();
  TTodoData kind = fColumns[static_cast<size_t>(aIndex.column())].Kind;
  switch (aRole) {
    case Qt::DisplayRole: return DisplayValue(*item, kind);
    case Qt::EditRole: return EditValue(*item, kind);
    case Qt::CheckStateRole:
      return kind == TTodoData::tdComplete ? QVariant(item->Complete() ? Qt::Checked : Qt::Unchecked) : QVariant();
    case Qt::ToolTipRole:
      if (!fShowHints)
        return QVariant();
      // The notes' text ends in a line break, which trimming removes.
      if (kind == TTodoData::tdNotes)
        return Q(item->Notes().Text()).trimmed();
      return DisplayValue(*item, kind);
    case SortRole: return SortValue(*item, kind);
    // Independent of the column: any cell of the row gives the notes.
    case PreviewRole: return Q(item->Notes().Text()).trimmed();
    case KindRole: return static_cast<int>(kind);
    default: return QVariant();
  }
}

// False means the value was refused and the item is untouched.
bool TTodoListModel::StoreValue(TTodoItem& aItem, TTodoData aKind, const QVariant& aValue)
{
  switch (aKind) {
    case TTodoData::tdSubject: aItem.SetSubject(U(aValue.toString())); return true;
    case TTodoData::tdNotes: aItem.SetNotesText(U(aValue.toString())); return true;
    case TTodoData::tdResource: aItem.SetResource(U(aValue.toString())); return true;
    case TTodoData::tdProject: aItem.SetProject(U(aValue.toString())); return true;
    case TTodoData::tdCategory: aItem.SetCategory(U(aValue.toString())); return true;
    case TTodoData::tdPriority: {
      int value = aValue.toInt();
      if (value < 0 || value >= kPriorityCount)
        return false;
      aItem.SetPriority(static_cast<TTodoPriority>(value));
      return true;
    }
    case TTodoData::tdStatus: {
      int value = aValue.toInt();
      if (value < 0 || value >= kStatusCount)
        return false;
      aItem.SetStatus(static_cast<TTodoStatus>(value));
      return true;
    }
    case TTodoData::tdCompletion: {
      // Checked as int before the cast: 256 would turn into 0 and pass SetCompletion's own check.
      int value = aValue.toInt();
      if (value < 0 || value > 100)
        return false;
      aItem.SetCompletion(static_cast<TCompletion>(value));
      return true;
    }
    // A value that holds no valid date clears the item's date.
    case TTodoData::tdDueDate: aItem.SetDueDate(FromQDate(aValue.toDate())); return true;
    case TTodoData::tdCreationDate: aItem.SetCreationDate(FromQDate(aValue.toDate())); return true;
    case TTodoData::tdCompletionDate: aItem.SetCompletionDate(FromQDate(aValue.toDate())); return true;
    case TTodoData::tdComplete: aItem.SetComplete(aValue.toBool()); return true;
    case TTodoData::tdImage: aItem.SetImageIndex(aValue.toInt()); return true;
    case TTodoData::tdTotalTime: aItem.SetTotalTime(aValue.toDouble()); return true;
    case TTodoData::tdHandle: return false;
  }
  return false;
}

bool TTodoListModel::setData(const QModelIndex& aIndex, const QVariant& aValue, int aRole)
{
  TTodoItem* item = Item(aIndex);
  if (!item || aIndex.column() >= columnCount())
    return false;
  const TTodoColumn& column = fColumns[static_cast<size_t>(aIndex.column())];
  // A check box click fires DoCompleteClick, not EditDone, and only after the item holds the new
  // state.
  if (aRole == Qt::CheckStateRole && column.Kind == TTodoData::tdComplete && column.Editable) {
    item->SetComplete(aValue.toInt() == Qt::Checked);
    RunShowingErrors([&] { fList.DoCompleteClick(*item); });
    return true;
  }
  // StoreValue is tested last, so a wrong role or a read-only column changes nothing.
  if (aRole != Qt::EditRole || !column.Editable || !StoreValue(*item, column.Kind, aValue))
    return false;
  // The item keeps the value even when its row could not take it.
  RunShowingErrors([&] { fList.EditDone(column.Kind, *item); });
  return true;
}

// The complete column is checkable instead of editable, so views toggle it through CheckStateRole
// and open no editor.
Qt::ItemFlags TTodoListModel::flags(const QModelIndex& aIndex) const
{
  if (!aIndex.isValid() || aIndex.column() >= columnCount())
    return Qt::NoItemFlags;
  const TTodoColumn& column = fColumns[static_cast<size_t>(aIndex.column())];
  Qt::ItemFlags result = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
  if (column.Editable)
    result |= column.Kind == TTodoData::tdComplete ? Qt::ItemIsUserCheckable : Qt::ItemIsEditable;
  return result;
}

QVariant TTodoListModel::headerData(int aSection, Qt::Orientation aOrientation, int aRole) const
{
  if (aOrientation != Qt::Horizontal || aSection < 0 || aSection >= columnCount())
    return QVariant();
  if (aRole == Qt::DisplayRole)
    return fColumns[static_cast<size_t>(aSection)].Caption;
  return QVariant();
}

}  // namespace tasklore
