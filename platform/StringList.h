// The platform's string list: an ordered list of UTF-16 strings, each with an
// associated untyped object pointer, optionally kept sorted with a duplicates
// rule, with name=value access. Comparison is the overridable CompareStrings:
// ordinal, ASCII case-insensitive unless CaseSensitive is set (no locale).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/Objects.h"

namespace quill::platform {

enum class TDuplicates : uint8_t { dupIgnore, dupAccept, dupError };

class TStringList : public TPersistent {
  QV_CLASS(TStringList)
 public:
  TStringList() = default;
  TStringList(const TStringList& aOther);
  TStringList& operator=(const TStringList& aOther);
  ~TStringList() override;

  int Count() const { return static_cast<int>(fItems.size()); }
  const std::u16string& Get(int aIndex) const;
  const std::u16string& operator[](int aIndex) const { return Get(aIndex); }
  void Put(int aIndex, std::u16string aText);
  void* GetObject(int aIndex) const;
  void PutObject(int aIndex, void* aObject);

  // Appends (unsorted) or inserts at the sorted position; returns the index.
  // A sorted list applies the duplicates rule: dupIgnore returns the index of
  // the existing string, dupError raises EStringListError.
  int Add(std::u16string_view aText) { return AddObject(aText, nullptr); }
  virtual int AddObject(std::u16string_view aText, void* aObject);
  void Insert(int aIndex, std::u16string_view aText) { InsertObject(aIndex, aText, nullptr); }
  void InsertObject(int aIndex, std::u16string_view aText, void* aObject);
  void AddStrings(const TStringList& aStrings);
  void Delete(int aIndex);
  virtual void Clear();
  void Exchange(int aIndex1, int aIndex2);
  void Move(int aCurIndex, int aNewIndex);

  // Sorted lists search binarily, others linearly; -1 when absent.
  int IndexOf(std::u16string_view aText) const;
  int IndexOfObject(const void* aObject) const;
  // Binary search of a sorted list: True and the index when found, else False
  // and the insert position.
  bool Find(std::u16string_view aText, int& aIndex) const;

  // name=value access.
  char16_t NameValueSeparator() const { return fNameValueSeparator; }
  void SetNameValueSeparator(char16_t aSep) { fNameValueSeparator = aSep; }
  std::u16string Names(int aIndex) const;
  std::u16string ValueFromIndex(int aIndex) const;
  int IndexOfName(std::u16string_view aName) const;
  std::u16string Values(std::u16string_view aName) const;
  // Sets the value of a name; an empty value removes the line.
  void SetValue(std::u16string_view aName, std::u16string_view aValue);

  bool Sorted() const { return fSorted; }
  void SetSorted(bool aSorted);
  TDuplicates Duplicates() const { return fDuplicates; }
  void SetDuplicates(TDuplicates aDup) { fDuplicates = aDup; }
  bool CaseSensitive() const { return fCaseSensitive; }
  void SetCaseSensitive(bool aValue);
  virtual void Sort();
  void CustomSort(int (*aCompare)(TStringList* aList, int aIndex1, int aIndex2));

  // Lines joined with line breaks (each line followed by "\r\n"); setting
  // splits at CR, LF or CRLF.
  std::u16string Text() const;
  void SetText(std::u16string_view aText);
  // Comma-separated form; strings with blanks, commas or quotes are quoted.
  std::u16string CommaText() const;
  void SetCommaText(std::u16string_view aText);

  void Assign(TPersistent* aSource) override;

  // Comparison used for sorting and searching.
  virtual int CompareStrings(std::u16string_view a, std::u16string_view b) const;

 protected:
  [[noreturn]] void IndexError(int aIndex) const;

 private:
  struct Item {
    std::u16string Text;
    void* Object = nullptr;
  };
  void QuickSort(int aL, int aR, int (*aCompare)(TStringList*, int, int));

  std::vector<Item> fItems;
  TDuplicates fDuplicates = TDuplicates::dupIgnore;
  bool fSorted = false;
  bool fCaseSensitive = false;
  char16_t fNameValueSeparator = u'=';
};

}  // namespace quill::platform
