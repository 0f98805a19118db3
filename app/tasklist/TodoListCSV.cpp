#include "app/tasklist/TodoListCSV.h"

#include <fstream>
#include <iterator>

#include "app/tasklist/TodoList.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"

// The CSV file of a task list: one line per item, in list order, no header
// line; lines end with CR LF; text in UTF-8 (the application's 8-bit text).
// Each line holds 15 fields, each followed by "," (so every line ends with a
// comma before its line break):
//   1 Subject, 2 Resource, 3 the notes' text (each line followed by CR LF),
//   4 the status text (StatusToString), 5 Project, 6 Category,
//   7 Complete "True" or "False", 8 Completion as a decimal integer,
//   9 CompletionDate, 10 CreationDate, 11 DueDate in the short date format
//   of the format settings, 12 TotalTime (FloatToStr, the settings' decimal
//   separator), 13 Tag, 14 ImageIndex as decimal integers,
//   15 the priority text (PriorityToString).
// Quoting: see WriteCSVField. The reader splits a line as
// TStringList::SetCommaText does: outside double quotes blanks and control
// characters separate fields too, so the writer quotes every value that holds
// one, and the reader reads back what the writer wrote.

namespace tasklore {

namespace pl = quill::platform;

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

std::u16string DateText(TDateTime aValue)
{
  const pl::TFormatSettings& settings = pl::DefaultFormatSettings();
  return pl::FormatDateTime(settings.ShortDateFormat, aValue, settings);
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

void TCustomTodoList::SaveToCSV(std::u16string_view aFileName) const
{
  SaveToCSV(aFileName, false);
}

void TCustomTodoList::SaveToCSV(std::u16string_view aFileName, bool aAppend) const
{
  std::ofstream file(pl::Utf16ToUtf8(aFileName),
                     std::ios::binary | std::ios::out | (aAppend ? std::ios::app : std::ios::trunc));
  if (!file.is_open())
    throw pl::Exception(u"Cannot Create file " + std::u16string(aFileName));
  std::u16string line;
  for (int i = 0; i < fItems.Count(); ++i) {
    const TTodoItem& item = fItems[i];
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
    file << pl::Utf16ToUtf8(line);
  }
  file.flush();
  if (!file)
    throw pl::Exception(u"Cannot Create file " + std::u16string(aFileName));
}

void TCustomTodoList::LoadFromCSV(std::u16string_view aFileName)
{
  fItems.Clear();
  std::ifstream file(pl::Utf16ToUtf8(aFileName), std::ios::binary | std::ios::in);
  if (!file.is_open())
    throw pl::Exception(u"Cannot open file " + std::u16string(aFileName));
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const pl::TFormatSettings& settings = pl::DefaultFormatSettings();
  pl::TStringList fields;
  size_t start = 0;
  while (start < bytes.size()) {
    // A line ends with LF, CR LF or a CR alone, or with the end of the file.
    size_t end = bytes.find_first_of("\r\n", start);
    if (end == std::string::npos)
      end = bytes.size();
    fields.SetCommaText(pl::Utf8ToUtf16(std::string_view(bytes).substr(start, end - start)));
    start = end;
    if (start < bytes.size() && bytes[start] == '\r')
      ++start;
    if (start < bytes.size() && bytes[start] == '\n')
      ++start;

    TTodoItem& item = fItems.Add();
    item.SetSubject(fields[0]);
    item.SetResource(fields[1]);
    item.SetNotesText(fields[2]);
    item.SetStatus(StringToStatus(fields[3]));
    item.SetProject(fields[4]);
    item.SetCategory(fields[5]);
    item.SetComplete(fields[6] == u"True");
    int32_t completion = pl::StrToInt(fields[7]);
    if (completion < 0 || completion > 100)
      throw pl::ERangeError(pl::SRangeError);
    item.SetCompletion(static_cast<TCompletion>(completion));
    item.SetCompletionDate(pl::StrToDate(fields[8], settings));
    item.SetCreationDate(pl::StrToDate(fields[9], settings));
    item.SetDueDate(pl::StrToDate(fields[10], settings));
    item.SetTotalTime(pl::StrToFloat(fields[11], settings));
    item.SetTag(pl::StrToInt(fields[12]));
    item.SetImageIndex(pl::StrToInt(fields[13]));
    item.SetPriority(StringToPriority(fields[14]));
  }
}

}  // namespace tasklore
