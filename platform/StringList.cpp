/*
 * Implements an ordered list of strings, each paired with an untyped pointer, that can keep itself
 * sorted and be read as name/value pairs, lines or comma text. AddObject appends or, in a sorted
 * list, asks Find for the place and applies the duplicates setting. CompareStrings is the one
 * comparison behind searching, name lookup and default sorting, so Find depends on the items
 * standing in exactly that order. The object pointers are stored and copied as they are; nothing
 * here frees them.
 */
#include "platform/StringList.h"

#include <algorithm>

#include "platform/SysUtils.h"

namespace quill::platform {

QV_IMPLEMENT_CLASS(TStringList, TPersistent)

TStringList::TStringList(const TStringList& aOther) : TPersistent()
{
  *this = aOther;
}

TStringList& TStringList::operator=(const TStringList& aOther)
{
  if (this != &aOther) {
    fItems = aOther.fItems;
    fDuplicates = aOther.fDuplicates;
    fSorted = aOther.fSorted;
    fCaseSensitive = aOther.fCaseSensitive;
    fNameValueSeparator = aOther.fNameValueSeparator;
  }
  return *this;
}

TStringList::~TStringList() = default;

void TStringList::IndexError(int aIndex) const
{
  throw EStringListError(Format(u"Listenindex überschreitet das Maximum (%d)", {aIndex}));
}

const std::u16string& TStringList::Get(int aIndex) const
{
  if (aIndex < 0 || aIndex >= Count())
    IndexError(aIndex);
  return fItems[static_cast<size_t>(aIndex)].Text;
}

void TStringList::Put(int aIndex, std::u16string aText)
{
  // Writing in place could break the order Find needs, so a sorted list refuses it.
  if (fSorted)
    throw EStringListError(u"Operation bei sortierten Listen nicht erlaubt");
  if (aIndex < 0 || aIndex >= Count())
    IndexError(aIndex);
  fItems[static_cast<size_t>(aIndex)].Text = std::move(aText);
}

void* TStringList::GetObject(int aIndex) const
{
  if (aIndex < 0 || aIndex >= Count())
    IndexError(aIndex);
  return fItems[static_cast<size_t>(aIndex)].Object;
}

void TStringList::PutObject(int aIndex, void* aObject)
{
  if (aIndex < 0 || aIndex >= Count())
    IndexError(aIndex);
  fItems[static_cast<size_t>(aIndex)].Object = aObject;
}

int TStringList::AddObject(std::u16string_view aText, void* aObject)
{
  int index;
  if (!fSorted) {
    index = Count();
  } else if (Find(aText, index)) {
    // Find has set index to the existing match. dupIgnore answers it and drops aObject, keeping
    // the object already stored; dupAccept goes on and inserts the new item before its equals.
    switch (fDuplicates) {
      case TDuplicates::dupIgnore:
        return index;
      case TDuplicates::dupError:
        throw EStringListError(Format(u"Stringliste erlaubt keine Duplikate (%s)", {aText}));
      case TDuplicates::dupAccept:
        break;
    }
  }
  fItems.insert(fItems.begin() + index, Item{std::u16string(aText), aObject});
  return index;
}

void TStringList::InsertObject(int aIndex, std::u16string_view aText, void* aObject)
{
  if (fSorted)
    throw EStringListError(u"Operation bei sortierten Listen nicht erlaubt");
  if (aIndex < 0 || aIndex > Count())
    IndexError(aIndex);
  fItems.insert(fItems.begin() + aIndex, Item{std::u16string(aText), aObject});
}

void TStringList::AddStrings(const TStringList& aStrings)
{
  for (int i = 0; i < aStrings.Count(); ++i)
    AddObject(aStrings.Get(i), aStrings.GetObject(i));
}

void TStringList::Delete(int aIndex)
{
  if (aIndex < 0 || aIndex >= Count())
    IndexError(aIndex);
  fItems.erase(fItems.begin() + aIndex);
}

void TStringList::Clear()
{
  fItems.clear();
}

void TStringList::Exchange(int aIndex1, int aIndex2)
{
  if (aIndex1 < 0 || aIndex1 >= Count())
    IndexError(aIndex1);
  if (aIndex2 < 0 || aIndex2 >= Count())
    IndexError(aIndex2);
  std::swap(fItems[static_cast<size_t>(aIndex1)], fItems[static_cast<size_t>(aIndex2)]);
}

void TStringList::Move(int aCurIndex, int aNewIndex)
{
  if (aCurIndex == aNewIndex)
    return;
  if (aNewIndex < 0 || aNewIndex >= Count())
    IndexError(aNewIndex);
  // aNewIndex counts positions after the removal: in a, b, c, d, Move(0, 2) takes out a and
  // inserts it at 2 of b, c, d, giving b, c, a, d.
  Item item = fItems.at(static_cast<size_t>(aCurIndex));
  Delete(aCurIndex);
  fItems.insert(fItems.begin() + aNewIndex, std::move(item));
}

int TStringList::CompareStrings(std::u16string_view a, std::u16string_view b) const
{
  return fCaseSensitive ? CompareStr(a, b) : CompareText(a, b);
}

// Binary search that needs the list sorted by CompareStrings. Without a match aIndex is where
// aText belongs: 1 for b in a, c.
bool TStringList::Find(std::u16string_view aText, int& aIndex) const
{
  int lo = 0, hi = Count() - 1;
  bool found = false;
  while (lo <= hi) {
    int mid = static_cast<int>(static_cast<unsigned>(lo + hi) >> 1);
    int c = CompareStrings(fItems[static_cast<size_t>(mid)].Text, aText);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      // hi is already below mid, so lo = mid ends the search at the first match it meets when
      // duplicates are not accepted. With dupAccept it goes on to the left: for b in a, b, b, c,
      // mid 1 matches, mid 0 is smaller, and lo ends at 1, the first b.
      if (c == 0) {
        found = true;
        if (fDuplicates != TDuplicates::dupAccept)
          lo = mid;
      }
    }
  }
  aIndex = lo;
  return found;
}

int TStringList::IndexOf(std::u16string_view aText) const
{
  if (fSorted) {
    int index;
    return Find(aText, index) ? index : -1;
  }
  for (int i = 0; i < Count(); ++i)
    if (CompareStrings(fItems[static_cast<size_t>(i)].Text, aText) == 0)
      return i;
  return -1;
}

int TStringList::IndexOfObject(const void* aObject) const
{
  for (int i = 0; i < Count(); ++i)
    if (fItems[static_cast<size_t>(i)].Object == aObject)
      return i;
  return -1;
}

std::u16string TStringList::Names(int aIndex) const
{
  const std::u16string& s = Get(aIndex);
  // Only the first separator splits: with '=' as separator, a=b=c has the name a and the value
  // b=c. An item without one has an empty name and value.
  size_t p = s.find(fNameValueSeparator);
  return p == std::u16string::npos ? std::u16string() : s.substr(0, p);
}

std::u16string TStringList::ValueFromIndex(int aIndex) const
{
  const std::u16string& s = Get(aIndex);
  size_t p = s.find(fNameValueSeparator);
  return p == std::u16string::npos ? std::u16string() : s.substr(p + 1);
}

int TStringList::IndexOfName(std::u16string_view aName) const
{
  // Scans from the start even in a sorted list, since that order is one of whole lines; lines
  // without a separator never match.
  for (int i = 0; i < Count(); ++i) {
    const std::u16string& s = fItems[static_cast<size_t>(i)].Text;
    size_t p = s.find(fNameValueSeparator);
    if (p != std::u16string::npos && CompareStrings(std::u16string_view(s).substr(0, p), aName) == 0)
      return i;
  }
  return -1;
}

std::u16string TStringList::Values(std::u16string_view aName) const
{
  int i = IndexOfName(aName);
  return i < 0 ? std::u16string() : ValueFromIndex(i);
}

void TStringList::SetValue(std::u16string_view aName, std::u16string_view aValue)
{
  int i = IndexOfName(aName);
  // An empty value removes the line, in step with Values, which answers empty for a missing name.
  if (aValue.empty()) {
    if (i >= 0)
      Delete(i);
    return;
  }
  std::u16string line = std::u16string(aName) + fNameValueSeparator + std::u16string(aValue);
  if (i < 0) {
    Add(line);
  } else if (fSorted) {
    // The new text may sort elsewhere, so the line is taken out and added again with its object.
    void* obj = GetObject(i);
    Delete(i);
    AddObject(line, obj);
  } else {
    fItems[static_cast<size_t>(i)].Text = std::move(line);
  }
}

void TStringList::SetSorted(bool aSorted)
{
  if (fSorted != aSorted) {
    if (aSorted)
      Sort();
    fSorted = aSorted;
  }
}

void TStringList::SetCaseSensitive(bool aValue)
{
  if (fCaseSensitive != aValue) {
    fCaseSensitive = aValue;
    // The setting changes CompareStrings and with it the order Find expects.
    if (fSorted)
      Sort();
  }
}

static int DefaultCompare(TStringList* aList, int aIndex1, int aIndex2)
{
  return aList->CompareStrings(aList->Get(aIndex1), aList->Get(aIndex2));
}

void TStringList::Sort()
{
  CustomSort(&DefaultCompare);
}

void TStringList::CustomSort(int (*aCompare)(TStringList*, int, int))
{
  if (Count() > 1)
    QuickSort(0, Count() - 1, aCompare);
}

void TStringList::QuickSort(int aL, int aR, int (*aCompare)(TStringList*, int, int))
{
  int i, j, p;
  do {
    i = aL;
    j = aR;
    p = (aL + aR) >> 1;
    do {
      while (aCompare(this, i, p) < 0)
        ++i;
      while (aCompare(this, j, p) > 0)
        --j;
      if (i <= j) {
        if (i != j)
          std::swap(fItems[static_cast<size_t>(i)], fItems[static_cast<size_t>(j)]);
        // aCompare takes indices, so the pivot is tracked by index: when a swap moves it, p
        // follows. With p = 2, i = 2 and j = 4, the pivot ends at 4 and so does p.
        if (p == i)
          p = j;
        else if (p == j)
          p = i;
        ++i;
        --j;
      }
    } while (i <= j);
    // Recursion takes the left part and the loop goes on with the right one. Equal items may
    // change their order.
    if (aL < j)
      QuickSort(aL, j, aCompare);
    aL = i;
  } while (i < aR);
}

std::u16string TStringList::Text() const
{
  std::u16string out;
  for (const Item& item : fItems) {
    out += item.Text;
    out += u"\r\n";
  }
  return out;
}

void TStringList::SetText(std::u16string_view aText)
{
  Clear();
  size_t i = 0, n = aText.size();
  while (i < n) {
    size_t start = i;
    while (i < n && aText[i] != u'\r' && aText[i] != u'\n')
      ++i;
    Add(aText.substr(start, i - start));
    // CR LF, a lone CR and a lone LF each end one line. A break at the very end adds no further
    // item, while two LFs between a and b give an empty item in the middle.
    if (i < n && aText[i] == u'\r')
      ++i;
    if (i < n && aText[i] == u'\n')
      ++i;
  }
}

std::u16string TStringList::CommaText() const
{
  std::u16string out;
  for (int i = 0; i < Count(); ++i) {
    const std::u16string& s = fItems[static_cast<size_t>(i)].Text;
    if (i > 0)
      out.push_back(u',');
    // An empty item is written as "" so that it differs from no item. The items a b and c"d become
    // "a b","c""d".
    bool quote = s.empty();
    for (char16_t c : s)
      if (c <= u' ' || c == u',' || c == u'"')
        quote = true;
    if (!quote) {
      out += s;
      continue;
    }
    out.push_back(u'"');
    for (char16_t c : s) {
      if (c == u'"')
        out.push_back(u'"');
      out.push_back(c);
    }
    out.push_back(u'"');
  }
  return out;
}

void TStringList::SetCommaText(std::u16string_view aText)
{
  Clear();
  size_t i = 0, n = aText.size();
  auto skipBlanks = [&]() {
    while (i < n && aText[i] > 0 && aText[i] <= u' ')
      ++i;
  };
  skipBlanks();
  while (i < n) {
    std::u16string item;
    if (aText[i] == u'"') {
      ++i;
      while (i < n) {
        if (aText[i] == u'"') {
          // A doubled quote inside quotes stands for one; a single one closes the item, and text
          // without a closing quote runs to the end.
          if (i + 1 < n && aText[i + 1] == u'"') {
            item.push_back(u'"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item.push_back(aText[i++]);
      }
    } else {
      while (i < n && aText[i] > u' ' && aText[i] != u',')
        item.push_back(aText[i++]);
    }
    Add(item);
    skipBlanks();
    // Blanks alone also separate: a b gives two items. A comma with nothing after it adds an empty
    // last item, so "x," gives x and an empty one.
    if (i < n && aText[i] == u',') {
      ++i;
      skipBlanks();
      if (i >= n)
        Add(u"");
    }
  }
}

void TStringList::Assign(TPersistent* aSource)
{
  if (auto* src = As<TStringList>(aSource)) {
    if (src != this) {
      fItems = src->fItems;
      fDuplicates = src->fDuplicates;
      fSorted = src->fSorted;
      fCaseSensitive = src->fCaseSensitive;
      fNameValueSeparator = src->fNameValueSeparator;
    }
    return;
  }
  // Null or a source of another class comes here: null raises EConvertError, another object is
  // asked through its AssignTo.
  TPersistent::Assign(aSource);
}

}  // namespace quill::platform
