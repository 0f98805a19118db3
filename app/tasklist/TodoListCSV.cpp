#include "app/tasklist/TodoListCSV.h"

// The quoting rules of the task list's CSV file; the file's layout is
// described in TodoList.cpp, next to TCustomTodoList::SaveToCSV.

namespace tasklore {

namespace {

// A comma, a double quote, and (as the reader splits there too) a blank or a
// control character: line breaks among them.
bool NeedsQuotes(std::u16string_view aValue)
{
  for (char16_t c : aValue)
    if (c <= u' ' || c == u',' || c == u'"')
      return true;
  return false;
}

}  // namespace

std::u16string CSVDoubleQuotes(std::u16string_view aText)
{
  std::u16string result;
  result.reserve(aText.size());
  for (char16_t c : aText) {
    if (c == u'"')
      result.push_back(u'"');
    result.push_back(c);
  }
  return result;
}

void CSVStripLineBreaksAndQuote(std::u16string& aText)
{
  std::u16string result;
  result.reserve(aText.size() + 2);
  result.push_back(u'"');
  for (char16_t c : aText)
    if (c != u'\r' && c != u'\n')
      result.push_back(c);
  result.push_back(u'"');
  aText = std::move(result);
}

int CSVLineCount(std::u16string_view aText)
{
  int count = 1;
  for (char16_t c : aText)
    if (c == u'\r')
      ++count;
  return count;
}

void WriteCSVField(std::u16string& aLine, std::u16string_view aValue, std::u16string_view aNotes)
{
  // Quoted exactly once: a value is checked for quoting before its quotes are
  // doubled, and enclosed in one place only.
  bool quote = NeedsQuotes(aValue) || CSVLineCount(aNotes) > 1;
  std::u16string value = CSVDoubleQuotes(aValue);
  if (quote)
    CSVStripLineBreaksAndQuote(value);
  aLine += value;
  aLine += u',';
}

}  // namespace tasklore
