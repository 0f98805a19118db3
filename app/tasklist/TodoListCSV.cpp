#include "app/tasklist/TodoListCSV.h"

#include <fstream>
#include <iterator>

#include "app/tasklist/TodoList.h"
#include "platform/CodePages.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"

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

// A date never set (0) is written empty, and an empty field reads as 0.
std::u16string DateText(TDateTime aValue)
{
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
    std::string bytes;
    pl::WideToMultiByte(pl::CP_ACP, line, bytes);
    file << bytes;
  }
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
    fields.SetCommaText(text);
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
  aItem.SetSubject(aFields[0]);
  aItem.SetResource(aFields[1]);
  aItem.SetNotesText(aFields[2]);
  aItem.SetStatus(StringToStatus(aFields[3]));
  aItem.SetProject(aFields[4]);
  aItem.SetCategory(aFields[5]);
  aItem.SetComplete(aFields[6] == u"True");
  int32_t completion = pl::StrToInt(aFields[7]);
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
  fItems.Clear();
  ReadCSVLines(aFileName, [this](const pl::TStringList& aFields) { SetItemFromCSV(fItems.Add(), aFields); });
}

}  // namespace tasklore
