// The text operations of the task list's CSV file. The file itself is written
// and read by TCustomTodoList::SaveToCSV and LoadFromCSV (TodoList.h); its
// layout is described in TodoList.cpp, next to the code that writes it.
#pragma once

#include <string>
#include <string_view>

namespace tasklore {

// Every double quote doubled.
std::u16string CSVDoubleQuotes(std::u16string_view aText);
// Removes every line break (CR LF pairs, then any CR or LF left alone) and
// encloses the text in double quotes.
void CSVStripLineBreaksAndQuote(std::u16string& aText);
// 1 plus the number of CR characters in the text.
int CSVLineCount(std::u16string_view aText);
// Appends one field and its "," to aLine. aNotes is the item's notes text:
// every field of an item with notes is quoted. Otherwise a value is quoted
// when it holds a comma, a double quote, a blank or a control character (a
// line break among them): the reader splits at blanks outside quotes. An
// empty value stays empty. A quoted value has
// its inner quotes doubled and its line breaks removed, and is enclosed in
// quotes exactly once.
void WriteCSVField(std::u16string& aLine, std::u16string_view aValue, std::u16string_view aNotes);

}  // namespace tasklore
