/*
 * Keeps the tasks of a list in memory, reports changes to them and exchanges them with CSV files.
 * Item setters report through the item's own event and then through its list, and apart from those
 * for the notes they do so only when the value differs. The collection owns the items, adjusts the
 * list's current index when items come and go, and reports through ItemsChanged, which holds the
 * report back while an update is open. Export and import share one fixed field order and one set
 * of priority and status texts, so both sides have to be changed together.
 */
#include "app/tasklist/TodoList.h"

#include <bit>
#include <fstream>
#include <iterator>

#include "app/tasklist/TodoListCSV.h"
#include "platform/CodePages.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"

namespace tasklore {

namespace pl = quill::platform;

namespace {

// The position of a text is the numeric value of its priority, so the order matters. The texts are
// also what the CSV file holds: changing one makes files written before fail on import.
const std::array<std::u16string, kPriorityCount> kPriorityTexts = {u"Sehr niedrig", u"Niedrig", u"Normal", u"Hoch",
                                                                   u"Sehr hoch"};
// The blank at the end of the first text is part of it. StringToStatus compares whole texts, so a
// field without that blank does not match.
const std::array<std::u16string, kStatusCount> kStatusTexts = {u"Noch nicht gestartet ", u"Beendet",
                                                               u"In Bearbeitung", u"Zur\u00FCckgestellt"};

// Answers whether the value really changed, which the setters use to decide on reporting.
template <class T>
bool Store(T& aField, const T& aValue)
{
  if (aField == aValue)
    return false;
  aField = aValue;
  return true;
}

// Doubles compare by their bits, so that -0 and every NaN are kept as they
// were read and a NaN set again is no change.
bool Store(double& aField, double aValue)
{
  if (std::bit_cast<uint64_t>(aField) == std::bit_cast<uint64_t>(aValue))
    return false;
  aField = aValue;
  return true;
}

// Separate from Store because the field is a string and the value a view, for which the template
// could not deduce a single T.
bool StoreText(std::u16string& aField, std::u16string_view aValue)
{
  if (aField == aValue)
    return false;
  aField = aValue;
  return true;
}

// The index of the last text whose lower-cased form is aLowered; -1 for none.
template <size_t N>
int LastMatch(const std::array<std::u16string, N>& aTexts, const std::u16string& aLowered)
{
  int found = -1;
  for (size_t i = 0; i < N; ++i)
    if (pl::LowerCase(aTexts[i]) == aLowered)
      found = static_cast<int>(i);
  return found;
}

template <size_t N>
std::u16string QuotedCommaText(const std::array<std::u16string, N>& aTexts)
{
  std::u16string text;
  for (size_t i = 0; i < N; ++i) {
    if (i > 0)
      text += u',';
    text += u'"' + aTexts[i] + u'"';
  }
  return text;
}

// A date never set (0) is written empty, and an empty field reads as 0.
std::u16string DateText(TDateTime aValue)
{
  // The short date is all that reaches the file, so a time of day is lost on export and the date
  // reads back without it.
  if (aValue == 0)
    return {};
  const pl::TFormatSettings& settings = pl::DefaultFormatSettings();
  return pl::FormatDateTime(settings.ShortDateFormat, aValue, settings);
}

TDateTime TextToDate(std::u16string_view aText, const pl::TFormatSettings& aSettings)
{
  return aText.empty() ? 0 : pl::StrToDate(aText, aSettings);
}

}  // namespace

// ---------------------------------------------------------------------------
// TTodoItem

int TTodoItem::Index() const
{
  // Searched anew on every call rather than stored, so it stays right after inserts and deletions.
  // The cost grows with the length of the list.
  return fCollection ? fCollection->IndexOf(this) : -1;
}

void TTodoItem::Changed()
{
  // The item's own handler runs before the list hears of the change. An item without a collection,
  // or in a collection without a list, reports to its own handler alone.
  if (OnChange)
    OnChange(*this);
  if (fCollection && fCollection->List())
    fCollection->List()->ItemChanged(*this);
}

void TTodoItem::SetImageIndex(int32_t aValue)
{
  if (Store(fImageIndex, aValue))
    Changed();
}

void TTodoItem::SetNotes(const pl::TStringList& aNotes)
{
  // Notes are not compared with the old ones: setting the same text again still counts as a
  // change, here and in SetNotesText.
  fNotes = aNotes;
  Changed();
}

void TTodoItem::SetNotesText(std::u16string_view aText)
{
  fNotes.SetText(aText);
  Changed();
}

void TTodoItem::SetTag(int32_t aValue)
{
  if (Store(fTag, aValue))
    Changed();
}

void TTodoItem::SetTotalTime(double aValue)
{
  if (Store(fTotalTime, aValue))
    Changed();
}

void TTodoItem::SetSubject(std::u16string_view aValue)
{
  if (StoreText(fSubject, aValue))
    Changed();
}

void TTodoItem::SetCompletion(TCompletion aValue)
{
  // Checked before storing, so a refused value leaves the item as it was and reports nothing.
  if (aValue > 100)
    throw pl::ERangeError(pl::SRangeError);
  if (Store(fCompletion, aValue))
    Changed();
}

void TTodoItem::SetDueDate(TDateTime aValue)
{
  if (Store(fDueDate, aValue))
    Changed();
}

void TTodoItem::SetPriority(TTodoPriority aValue)
{
  if (Store(fPriority, aValue))
    Changed();
}

void TTodoItem::SetStatus(TTodoStatus aValue)
{
  if (Store(fStatus, aValue))
    Changed();
}

void TTodoItem::SetComplete(bool aValue)
{
  if (Store(fComplete, aValue))
    Changed();
}

void TTodoItem::SetCreationDate(TDateTime aValue)
{
  if (Store(fCreationDate, aValue))
    Changed();
}

void TTodoItem::SetCompletionDate(TDateTime aValue)
{
  if (Store(fCompletionDate, aValue))
    Changed();
}

void TTodoItem::SetResource(std::u16string_view aValue)
{
  if (StoreText(fResource, aValue))
    Changed();
}

void TTodoItem::SetDBKey(std::u16string_view aValue)
{
  if (StoreText(fDBKey, aValue))
    Changed();
}

void TTodoItem::SetProject(std::u16string_view aValue)
{
  if (StoreText(fProject, aValue))
    Changed();
}

void TTodoItem::SetCategory(std::u16string_view aValue)
{
  if (StoreText(fCategory, aValue))
    Changed();
}

void TTodoItem::Assign(const TTodoItem& aSource)
{
  // Without this test, assigning an item to itself would still report a change, because SetNotes
  // does not compare.
  if (&aSource == this)
    return;
  // The database key, the selection mark and the OnChange handler are not copied, so the target
  // stays tied to its own row. As every value goes through its setter, one call can raise up to 15
  // change reports.
  SetImageIndex(aSource.fImageIndex);
  SetNotes(aSource.fNotes);
  SetTag(aSource.fTag);
  SetTotalTime(aSource.fTotalTime);
  SetSubject(aSource.fSubject);
  SetCompletion(aSource.fCompletion);
  SetDueDate(aSource.fDueDate);
  SetPriority(aSource.fPriority);
  SetStatus(aSource.fStatus);
  SetComplete(aSource.fComplete);
  SetCreationDate(aSource.fCreationDate);
  SetCompletionDate(aSource.fCompletionDate);
  SetResource(aSource.fResource);
  SetProject(aSource.fProject);
  SetCategory(aSource.fCategory);
}

void TTodoItem::Select()
{
  TCustomTodoList* list = fCollection ? fCollection->List() : nullptr;
  if (!list)
    return;
  // The item becomes the current one in both modes. With MultiSelect it is marked as well, and the
  // marks of other items stay as they are.
  list->SetItemIndex(Index());
  if (list->MultiSelect())
    fSelected = true;
}

bool TTodoItem::Selected() const
{
  TCustomTodoList* list = fCollection ? fCollection->List() : nullptr;
  if (list && list->MultiSelect())
    return fSelected;
  // Without MultiSelect the answer comes from the list's current index. The test for >= 0 keeps an
  // index of -1, meaning no item, from matching a list that has no current item.
  return list && list->ItemIndex() >= 0 && list->ItemIndex() == Index();
}

std::u16string TTodoItem::GetDisplayName() const
{
  if (!fSubject.empty())
    return fSubject;
  // The index counts from zero, so the third item without a subject shows as "Item2".
  return u"Item" + pl::IntToStr(Index());
}

std::u16string TTodoItem::NotesLine() const
{
  return fNotes.Count() > 0 ? fNotes[0] : std::u16string();
}

// ---------------------------------------------------------------------------
// TTodoItemCollection

TTodoItem& TTodoItemCollection::Items(int aIndex) const
{
  if (aIndex < 0 || aIndex >= Count())
    throw pl::EListError(pl::Format(u"Listenindex \u00FCberschreitet das Maximum (%d)", {aIndex}));
  return *fItems[static_cast<size_t>(aIndex)];
}

TTodoItem& TTodoItemCollection::Add()
{
  return Insert(Count());
}

TTodoItem& TTodoItemCollection::Insert(int aIndex)
{
  // Unlike in Items, an index equal to Count is valid here and appends.
  if (aIndex < 0 || aIndex > Count())
    throw pl::EListError(pl::Format(u"Listenindex \u00FCberschreitet das Maximum (%d)", {aIndex}));
  std::unique_ptr<TTodoItem> item(new TTodoItem(this));
  // Taken before the pointer is moved into the vector; the item itself stays at the same address,
  // so the reference remains valid.
  TTodoItem& result = *item;
  fItems.insert(fItems.begin() + aIndex, std::move(item));
  if (fList) {
    // Keeps the same item current: with index 2 current, an insert at 1 or 2 makes it 3, while an
    // insert at 3 leaves it. OnItemIndexChange is not fired, and -1 is not touched.
    if (fList->fItemIndex >= aIndex)
      ++fList->fItemIndex;
    fList->ItemsChanged();
  }
  return result;
}

// Frees the item and corrects the current index. With three items and index 2 current, deleting 2
// makes 1 current; with 1 current, deleting 1 keeps the index, which now means the item that
// followed. Deleting the only item while it is current gives -1.
void TTodoItemCollection::Delete(int aIndex)
{
  Items(aIndex);  // checks the index
  fItems.erase(fItems.begin() + aIndex);
  if (!fList)
    return;
  // The current item stays current when an item before it goes.
  if (fList->fItemIndex > aIndex || fList->fItemIndex >= Count())
    --fList->fItemIndex;
  fList->ItemsChanged();
}

void TTodoItemCollection::Clear()
{
  fItems.clear();
  if (!fList)
    return;
  // Set directly, so OnItemIndexChange stays silent and listeners learn of the lost current item
  // through OnItemsChange.
  fList->fItemIndex = -1;
  fList->ItemsChanged();
}

int TTodoItemCollection::IndexOf(const TTodoItem* aItem) const
{
  for (size_t i = 0; i < fItems.size(); ++i)
    if (fItems[i].get() == aItem)
      return static_cast<int>(i);
  return -1;
}

// ---------------------------------------------------------------------------
// TCustomTodoList

TCustomTodoList::TCustomTodoList() : fItems(this), fPriorityStrings(kPriorityTexts), fStatusStrings(kStatusTexts) {}

TCustomTodoList::~TCustomTodoList() = default;

void TCustomTodoList::ItemChanged(TTodoItem& aItem)
{
  if (OnItemChange)
    OnItemChange(aItem);
}

void TCustomTodoList::SetItemIndex(int aIndex)
{
  // Any index outside the list means "no current item": with three items, 3 gives -1 just as -7
  // does.
  int index = aIndex >= 0 && aIndex < fItems.Count() ? aIndex : -1;
  if (index == fItemIndex)
    return;
  fItemIndex = index;
  if (OnItemIndexChange)
    OnItemIndexChange(fItemIndex);
}

void TCustomTodoList::ItemsChanged()
{
  // Inside an open update the change is just noted, however many there are; EndUpdate reports them
  // as one.
  if (fUpdateCount > 0) {
    fItemsChangePending = true;
    return;
  }
  if (OnItemsChange)
    OnItemsChange();
}

void TCustomTodoList::EndUpdate()
{
  // Only the outermost EndUpdate reports, and a surplus call is ignored instead of taking the
  // counter below zero. The pending mark is cleared first, so a change made by the handler during
  // the report is noted afresh.
  if (fUpdateCount > 0 && --fUpdateCount == 0 && fItemsChangePending) {
    fItemsChangePending = false;
    ItemsChanged();
  }
}

bool TCustomTodoList::DoItemInsert(TTodoItem& aItem)
{
  // Without a handler the answer is yes. Derived lists call this first and act on their data only
  // when it is allowed.
  bool allow = true;
  if (OnItemInsert)
    OnItemInsert(*this, aItem, allow);
  return allow;
}

bool TCustomTodoList::DoItemDelete(TTodoItem& aItem)
{
  bool allow = true;
  if (OnItemDelete)
    OnItemDelete(*this, aItem, allow);
  return allow;
}

void TCustomTodoList::DoItemSelect(TTodoItem* aItem)
{
  if (OnItemSelect)
    OnItemSelect(*this, aItem);
}

void TCustomTodoList::EditDone(TTodoData aColumn, TTodoItem& aItem)
{
  if (OnEditDone)
    OnEditDone(*this, aColumn, aItem);
}

void TCustomTodoList::DoCompleteClick(TTodoItem& aItem)
{
  if (OnCompleteClick)
    OnCompleteClick(*this, aItem);
}

std::u16string TCustomTodoList::PriorityToString(TTodoPriority aValue) const
{
  size_t index = static_cast<size_t>(aValue);
  // A value beyond the table starts as an empty text instead of failing, and the handler may then
  // replace the text, whichever it is.
  std::u16string text = index < fPriorityStrings.size() ? fPriorityStrings[index] : std::u16string();
  if (OnPriorityToString)
    OnPriorityToString(*this, aValue, text);
  return text;
}

std::u16string TCustomTodoList::StatusToString(TTodoStatus aValue) const
{
  size_t index = static_cast<size_t>(aValue);
  std::u16string text = index < fStatusStrings.size() ? fStatusStrings[index] : std::u16string();
  if (OnStatusToString)
    OnStatusToString(*this, aValue, text);
  return text;
}

TTodoPriority TCustomTodoList::StringToPriority(std::u16string_view aText) const
{
  std::u16string lowered = pl::LowerCase(aText);
  // The text must be in the table before the handler is asked. OnStringToPriority can therefore
  // change the value found, but an unknown text raises all the same.
  int found = LastMatch(fPriorityStrings, lowered);
  if (found < 0)
    throw EConversionFunctionException(u"TodoPriorityFromString error. The parameter \"" + lowered +
                                       u"\" is not a valid priority string.");
  TTodoPriority value = static_cast<TTodoPriority>(found);
  if (OnStringToPriority)
    OnStringToPriority(*this, lowered, value);
  return value;
}

TTodoStatus TCustomTodoList::StringToStatus(std::u16string_view aText) const
{
  // Follows the same steps as StringToPriority. With the initial texts, "BEENDET" is lowered to
  // "beendet", matches the second entry and gives the value 1.
  std::u16string lowered = pl::LowerCase(aText);
  int found = LastMatch(fStatusStrings, lowered);
  if (found < 0)
    throw EConversionFunctionException(u"TodoStatusFromString error. The parameter \"" + lowered +
                                       u"\" is not a valid status string.");
  TTodoStatus value = static_cast<TTodoStatus>(found);
  if (OnStringToStatus)
    OnStringToStatus(*this, lowered, value);
  return value;
}

std::u16string TCustomTodoList::PriorityCommaText() const
{
  return QuotedCommaText(fPriorityStrings);
}

std::u16string TCustomTodoList::StatusCommaText() const
{
  return QuotedCommaText(fStatusStrings);
}

// The CSV file of a task list: one line per item, in list order, no header
// line; lines end with CR LF; text in the system's ANSI code page (1252).
// Each line holds 15 fields, each followed by "," (so every line ends with a
// comma before its line break):
//   1 Subject, 2 Resource, 3 the notes' text (each line followed by CR LF),
//   4 the status text (StatusToString), 5 Project, 6 Category,
//   7 Complete "True" or "False", 8 Completion as a decimal integer,
//   9 CompletionDate, 10 CreationDate, 11 DueDate in the short date format
//   of the format settings, empty for a date never set (0), 12 TotalTime (FloatToStr, the settings' decimal
//   separator), 13 Tag, 14 ImageIndex as decimal integers,
//   15 the priority text (PriorityToString).
// Quoting: see WriteCSVField. The reader splits a line as
// TStringList::SetCommaText does: outside double quotes blanks and control
// characters separate fields too, so the writer quotes every value that holds
// one, and the reader reads back what the writer wrote.


void TCustomTodoList::SaveToCSV(std::u16string_view aFileName) const
{
  SaveToCSV(aFileName, false);
}

void TCustomTodoList::SaveToCSV(std::u16string_view aFileName, bool aAppend) const
{
  // Binary mode keeps the runtime from altering the CR LF written below. Without aAppend an
  // existing file is emptied as soon as it is opened.
  std::ofstream file(pl::Utf16ToUtf8(aFileName),
                     std::ios::binary | std::ios::out | (aAppend ? std::ios::app : std::ios::trunc));
  if (!file.is_open())
    throw pl::Exception(u"Cannot Create file " + std::u16string(aFileName));
  std::u16string line;
  for (int i = 0; i < fItems.Count(); ++i) {
    const TTodoItem& item = fItems[i];
    // Fetched once per item, because every field written for it is passed the notes as well.
    const std::u16string notes = item.Notes().Text();
    line.clear();
    WriteCSVField(line, item.Subject(), notes);
    WriteCSVField(line, item.Resource(), notes);
    WriteCSVField(line, notes, notes);
    WriteCSVField(line, StatusToString(item.Status()), notes);
    WriteCSVField(line, item.Project(), notes);
    WriteCSVField(line, item.Category(), notes);
    WriteCSVField(line, item.Complete() ? u"True" : u"False", notes);
    WriteCSVField(line, pl::IntToStr(item.Completion()), notes);
    WriteCSVField(line, DateText(item.CompletionDate()), notes);
    WriteCSVField(line, DateText(item.CreationDate()), notes);
    WriteCSVField(line, DateText(item.DueDate()), notes);
    WriteCSVField(line, pl::FloatToStr(item.TotalTime()), notes);
    WriteCSVField(line, pl::IntToStr(item.Tag()), notes);
    WriteCSVField(line, pl::IntToStr(item.ImageIndex()), notes);
    WriteCSVField(line, PriorityToString(item.Priority()), notes);
    line += u"\r\n";
    std::string bytes;
    pl::WideToMultiByte(pl::CP_ACP, line, bytes);
    file << bytes;
  }
  // Flushing first brings out write errors that are still waiting in the buffer, so the test below
  // can turn them into an exception.
  file.flush();
  if (!file)
    throw pl::Exception(u"Cannot Create file " + std::u16string(aFileName));
}

void TCustomTodoList::ReadCSVLines(std::u16string_view aFileName,
                                   const std::function<void(const pl::TStringList& aFields)>& aLine)
{
  std::ifstream file(pl::Utf16ToUtf8(aFileName), std::ios::binary | std::ios::in);
  if (!file.is_open())
    throw pl::Exception(u"Cannot open file " + std::u16string(aFileName));
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  pl::TStringList fields;
  size_t start = 0;
  while (start < bytes.size()) {
    // A line ends with LF, CR LF or a CR alone, or with the end of the file.
    size_t end = bytes.find_first_of("\r\n", start);
    if (end == std::string::npos)
      end = bytes.size();
    std::u16string text;
    pl::MultiByteToWide(pl::CP_ACP, std::string_view(bytes).substr(start, end - start), text);
    // The same list is filled again for every line, so a callback must copy what it wants to keep
    // beyond its call.
    fields.SetCommaText(text);
    // Steps over one line end: for "a", CR, LF, "b" the end is found at 1, and start goes to 2
    // past the CR and to 3 past the LF. A blank line is not skipped; the callback is called for it
    // too.
    start = end;
    if (start < bytes.size() && bytes[start] == '\r')
      ++start;
    if (start < bytes.size() && bytes[start] == '\n')
      ++start;
    aLine(fields);
  }
}

void TCustomTodoList::SetItemFromCSV(TTodoItem& aItem, const pl::TStringList& aFields) const
{
  const pl::TFormatSettings& settings = pl::DefaultFormatSettings();
  // Needs at least 15 fields and ignores any further ones, such as an empty one after the comma
  // that ends the line. Values are set as they are read, so when a field fails the earlier ones
  // are already in the item.
  aItem.SetSubject(aFields[0]);
  aItem.SetResource(aFields[1]);
  aItem.SetNotesText(aFields[2]);
  aItem.SetStatus(StringToStatus(aFields[3]));
  aItem.SetProject(aFields[4]);
  aItem.SetCategory(aFields[5]);
  // The comparison is exact: "true" or "TRUE" reads as not complete.
  aItem.SetComplete(aFields[6] == u"True");
  int32_t completion = pl::StrToInt(aFields[7]);
  // Tested before the cast, so 300 is refused rather than narrowed. A file value out of range is
  // an error here, whereas a dataset value is limited to the valid range.
  if (completion < 0 || completion > 100)
    throw pl::ERangeError(pl::SRangeError);
  aItem.SetCompletion(static_cast<TCompletion>(completion));
  aItem.SetCompletionDate(TextToDate(aFields[8], settings));
  aItem.SetCreationDate(TextToDate(aFields[9], settings));
  aItem.SetDueDate(TextToDate(aFields[10], settings));
  aItem.SetTotalTime(pl::StrToFloat(aFields[11], settings));
  aItem.SetTag(pl::StrToInt(aFields[12]));
  aItem.SetImageIndex(pl::StrToInt(aFields[13]));
  aItem.SetPriority(StringToPriority(aFields[14]));
}

void TCustomTodoList::LoadFromCSV(std::u16string_view aFileName)
{
  // No update is opened here, so the clearing and each added item report on their own unless the
  // caller has opened one.
  fItems.Clear();
  ReadCSVLines(aFileName, [this](const pl::TStringList& aFields) { SetItemFromCSV(fItems.Add(), aFields); });
}

}  // namespace tasklore
