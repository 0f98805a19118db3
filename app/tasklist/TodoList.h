// The task list's item store: one TTodoItem per task, the list's item
// collection, the texts of the priority and status values, and the exchange
// file ("*.QAX") in which a whole list is saved and loaded (its format is
// described in TodoListStream.cpp, next to the code that writes it). The
// list's drawing, editing, columns and sorting belong to the window that
// shows it; this unit needs no display.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateTime.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill::platform {
class TStream;
}

namespace tasklore {

using quill::platform::TDateTime;

enum class TTodoPriority : uint8_t { tpLowest, tpLow, tpNormal, tpHigh, tpHighest };
enum class TTodoStatus : uint8_t { tsNotStarted, tsCompleted, tsInProgress, tsDeferred };
// Progress in percent, 0..100.
using TCompletion = uint8_t;

inline constexpr int kPriorityCount = 5;
inline constexpr int kStatusCount = 4;

// A text that names no priority or status.
class EConversionFunctionException : public quill::platform::EConvertError {
  QV_EXCEPTION_CLASSINFO(EConversionFunctionException, quill::platform::EConvertError)
 public:
  using EConvertError::EConvertError;
};

class TCustomTodoList;
class TTodoItemCollection;

// What a column of the list shows; the list's editing reports the column
// that was edited by this kind.
enum class TTodoData : uint8_t {
  tdSubject,
  tdCompletion,
  tdNotes,
  tdPriority,
  tdDueDate,
  tdStatus,
  tdImage,
  tdComplete,
  tdTotalTime,
  tdCompletionDate,
  tdCreationDate,
  tdResource,
  tdHandle,
  tdProject,
  tdCategory
};

// One task. Setters store only a changed value and then signal the change
// (OnChange and the list); setting the notes always signals.
class TTodoItem {
 public:
  TTodoItem(const TTodoItem&) = delete;
  TTodoItem& operator=(const TTodoItem&) = delete;

  // The item's position in its collection.
  int Index() const;
  TTodoItemCollection* Collection() const { return fCollection; }

  int32_t ImageIndex() const { return fImageIndex; }
  void SetImageIndex(int32_t aValue);
  // The notes; their text is every line followed by CR LF.
  const quill::platform::TStringList& Notes() const { return fNotes; }
  void SetNotes(const quill::platform::TStringList& aNotes);
  void SetNotesText(std::u16string_view aText);
  int32_t Tag() const { return fTag; }
  void SetTag(int32_t aValue);
  double TotalTime() const { return fTotalTime; }
  void SetTotalTime(double aValue);
  const std::u16string& Subject() const { return fSubject; }
  void SetSubject(std::u16string_view aValue);
  TCompletion Completion() const { return fCompletion; }
  // Values above 100 raise ERangeError.
  void SetCompletion(TCompletion aValue);
  TDateTime DueDate() const { return fDueDate; }
  void SetDueDate(TDateTime aValue);
  TTodoPriority Priority() const { return fPriority; }
  void SetPriority(TTodoPriority aValue);
  TTodoStatus Status() const { return fStatus; }
  void SetStatus(TTodoStatus aValue);
  bool Complete() const { return fComplete; }
  void SetComplete(bool aValue);
  TDateTime CreationDate() const { return fCreationDate; }
  void SetCreationDate(TDateTime aValue);
  TDateTime CompletionDate() const { return fCompletionDate; }
  void SetCompletionDate(TDateTime aValue);
  const std::u16string& Resource() const { return fResource; }
  void SetResource(std::u16string_view aValue);
  // The key of the task's database record; empty for items without one.
  // Never written to the exchange file.
  const std::u16string& DBKey() const { return fDBKey; }
  void SetDBKey(std::u16string_view aValue);
  const std::u16string& Project() const { return fProject; }
  void SetProject(std::u16string_view aValue);
  const std::u16string& Category() const { return fCategory; }
  void SetCategory(std::u16string_view aValue);

  std::function<void(TTodoItem&)> OnChange;

  // Copies every property but DBKey and OnChange.
  void Assign(const TTodoItem& aSource);
  // Makes the item the list's current one (and selects it in a list that
  // allows several selected items).
  void Select();
  bool Selected() const;
  // The subject, or "Item" and the index when the subject is empty.
  std::u16string GetDisplayName() const;
  // The first line of the notes (empty without notes).
  std::u16string NotesLine() const;

  // The item's record of the exchange file.
  void SaveToStream(quill::platform::TStream& aStream) const;
  // Reads one item record into this item; a record that does not fit the
  // stream's remaining bytes, or holds a value out of range, raises
  // EReadError (the item may then be partly read).
  void LoadFromStream(quill::platform::TStream& aStream);

 private:
  friend class TTodoItemCollection;
  friend class TCustomTodoList;
  explicit TTodoItem(TTodoItemCollection* aCollection) : fCollection(aCollection) {}
  void Changed();

  TTodoItemCollection* fCollection;
  bool fSelected = false;
  int32_t fImageIndex = -1;
  quill::platform::TStringList fNotes;
  int32_t fTag = 0;
  double fTotalTime = 0;
  std::u16string fSubject;
  TCompletion fCompletion = 0;
  TDateTime fDueDate = 0;
  TTodoPriority fPriority = TTodoPriority::tpLowest;
  TTodoStatus fStatus = TTodoStatus::tsNotStarted;
  bool fComplete = false;
  TDateTime fCreationDate = 0;
  TDateTime fCompletionDate = 0;
  std::u16string fResource;
  std::u16string fDBKey;
  std::u16string fProject;
  std::u16string fCategory;
};

// The items of one list, in list order; the collection owns them.
class TTodoItemCollection {
 public:
  explicit TTodoItemCollection(TCustomTodoList* aList) : fList(aList) {}
  TTodoItemCollection(const TTodoItemCollection&) = delete;
  TTodoItemCollection& operator=(const TTodoItemCollection&) = delete;

  TCustomTodoList* List() const { return fList; }
  int Count() const { return static_cast<int>(fItems.size()); }
  // aIndex must be in 0..Count()-1 (else EListError).
  TTodoItem& Items(int aIndex) const;
  TTodoItem& operator[](int aIndex) const { return Items(aIndex); }
  TTodoItem& Add();
  TTodoItem& Insert(int aIndex);
  void Delete(int aIndex);
  void Clear();
  int IndexOf(const TTodoItem* aItem) const;

 private:
  friend class TCustomTodoList;
  TCustomTodoList* fList;
  std::vector<std::unique_ptr<TTodoItem>> fItems;
};

// The task list without its drawing: the items, the value texts with their
// hooks, the current item, and the exchange file.
class TCustomTodoList {
 public:
  TCustomTodoList();
  virtual ~TCustomTodoList();
  TCustomTodoList(const TCustomTodoList&) = delete;
  TCustomTodoList& operator=(const TCustomTodoList&) = delete;

  TTodoItemCollection& Items() { return fItems; }
  const TTodoItemCollection& Items() const { return fItems; }

  // The exchange file. SaveToFile creates or truncates the file (EFCreateError);
  // LoadFromFile raises EFOpenError for a file it cannot open. Loading
  // replaces every item; a file that cannot be read whole raises EReadError
  // and leaves the list empty, never half read.
  void SaveToStream(quill::platform::TStream& aStream) const;
  void LoadFromStream(quill::platform::TStream& aStream);
  void SaveToFile(std::u16string_view aFileName) const;
  void LoadFromFile(std::u16string_view aFileName);

  // The CSV file (layout in TodoList.cpp). SaveToCSV writes a new file, or
  // with aAppend extends an existing one (a missing one is created); a file
  // that cannot be created raises Exception "Cannot Create file " + the name.
  void SaveToCSV(std::u16string_view aFileName) const;
  void SaveToCSV(std::u16string_view aFileName, bool aAppend) const;
  // Replaces the items by the file's lines; a file that cannot be opened
  // raises Exception "Cannot open file " + the name (the items are gone).
  // A line of fewer than 15 fields raises the string list's index error, a
  // value that does not convert its conversion error: reading stops there
  // and the items read so far stay.
  virtual void LoadFromCSV(std::u16string_view aFileName);

  // The texts of the values ("Sehr niedrig" ... "Sehr hoch", "Noch nicht
  // gestartet " ... "Zurückgestellt" unless set otherwise).
  const std::array<std::u16string, kPriorityCount>& PriorityStrings() const { return fPriorityStrings; }
  void SetPriorityStrings(const std::array<std::u16string, kPriorityCount>& aStrings) { fPriorityStrings = aStrings; }
  const std::array<std::u16string, kStatusCount>& StatusStrings() const { return fStatusStrings; }
  void SetStatusStrings(const std::array<std::u16string, kStatusCount>& aStrings) { fStatusStrings = aStrings; }

  // The value's text, then the hook (which may change it).
  std::u16string PriorityToString(TTodoPriority aValue) const;
  std::u16string StatusToString(TTodoStatus aValue) const;
  // The value whose lower-cased text equals the lower-cased aText (the last
  // one when several do); no match raises EConversionFunctionException.
  // Then the hook, given the lower-cased text, may change the value.
  TTodoPriority StringToPriority(std::u16string_view aText) const;
  TTodoStatus StringToStatus(std::u16string_view aText) const;
  // Every text in double quotes, separated by commas (for drop-down lists).
  std::u16string PriorityCommaText() const;
  std::u16string StatusCommaText() const;

  std::function<void(const TCustomTodoList& aSender, TTodoPriority aValue, std::u16string& aText)> OnPriorityToString;
  std::function<void(const TCustomTodoList& aSender, TTodoStatus aValue, std::u16string& aText)> OnStatusToString;
  std::function<void(const TCustomTodoList& aSender, std::u16string_view aText, TTodoPriority& aValue)>
      OnStringToPriority;
  std::function<void(const TCustomTodoList& aSender, std::u16string_view aText, TTodoStatus& aValue)>
      OnStringToStatus;
  // Told of every change of an item of the list.
  std::function<void(TTodoItem& aItem)> OnItemChange;
  // Told after items were added, deleted or cleared (once, at the end,
  // for the changes made between BeginUpdate and EndUpdate).
  std::function<void()> OnItemsChange;
  // Told when the current item changes (its new index, -1 for none).
  std::function<void(int aIndex)> OnItemIndexChange;

  // Brackets many changes of the item collection (counted).
  void BeginUpdate() { ++fUpdateCount; }
  void EndUpdate();

  // The current item's index, -1 for none.
  int ItemIndex() const { return fItemIndex; }
  void SetItemIndex(int aIndex);
  bool MultiSelect() const { return fMultiSelect; }
  void SetMultiSelect(bool aValue) { fMultiSelect = aValue; }
  // The column the list is sorted by, -1 for none.
  int SortColumn() const { return fSortColumn; }
  void SetSortColumn(int aColumn) { fSortColumn = aColumn; }

  // The control's events. OnItemInsert and OnItemDelete may refuse (Allow
  // starts true); OnItemSelect hears the new current item (nullptr for
  // none); OnEditDone an edit of one cell that ended; OnCompleteClick a
  // click on an item's complete check box (after the item changed).
  std::function<void(TCustomTodoList& aSender, TTodoItem& aItem, bool& aAllow)> OnItemInsert;
  std::function<void(TCustomTodoList& aSender, TTodoItem& aItem, bool& aAllow)> OnItemDelete;
  std::function<void(TCustomTodoList& aSender, TTodoItem* aItem)> OnItemSelect;
  std::function<void(TCustomTodoList& aSender, TTodoData aColumn, TTodoItem& aItem)> OnEditDone;
  std::function<void(TCustomTodoList& aSender, TTodoItem& aItem)> OnCompleteClick;

  // What the control does when the user inserts, deletes or selects an
  // item or ends an edit: fire the event. DoItemInsert and DoItemDelete
  // answer whether the event allowed it (the control then keeps the new
  // item, or frees the deleted one).
  virtual bool DoItemInsert(TTodoItem& aItem);
  virtual bool DoItemDelete(TTodoItem& aItem);
  virtual void DoItemSelect(TTodoItem* aItem);
  virtual void EditDone(TTodoData aColumn, TTodoItem& aItem);
  void DoCompleteClick(TTodoItem& aItem);

 protected:
  virtual void ItemChanged(TTodoItem& aItem);

  // The two halves of reading a CSV file, for LoadFromCSV and its overrides:
  // ReadCSVLines opens the file (Exception "Cannot open file " + the name)
  // and hands each line, split into its fields, to aLine; SetItemFromCSV
  // sets the item's 15 properties from them (a missing field raises the
  // string list's index error, a value that does not convert its
  // conversion error).
  static void ReadCSVLines(std::u16string_view aFileName,
                           const std::function<void(const quill::platform::TStringList& aFields)>& aLine);
  void SetItemFromCSV(TTodoItem& aItem, const quill::platform::TStringList& aFields) const;

 private:
  friend class TTodoItem;
  friend class TTodoItemCollection;

  TTodoItemCollection fItems;
  std::array<std::u16string, kPriorityCount> fPriorityStrings;
  std::array<std::u16string, kStatusCount> fStatusStrings;
  void ItemsChanged();

  int fItemIndex = -1;
  int fUpdateCount = 0;
  bool fItemsChangePending = false;
  bool fMultiSelect = false;
  int fSortColumn = -1;
};

// The plain task list (not bound to a table).
class TTodoList : public TCustomTodoList {};

}  // namespace tasklore
