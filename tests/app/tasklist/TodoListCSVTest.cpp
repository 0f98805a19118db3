// The task list's CSV file: lines written by hand from the format's rules
// (German format settings: "dd.MM.yyyy", decimal ","; code page 1252), the
// quoting, the append flag, the reader, and the two exception texts.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "app/tasklist/TodoList.h"
#include "app/tasklist/TodoListCSV.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"
#include "tests/support/TestSupport.h"

namespace tasklore {
namespace TodoListCSV_test {
namespace {

namespace pl = quill::platform;

std::string ReadFile(const std::filesystem::path& aPath)
{
  std::ifstream file(aPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path& aPath, const std::string& aBytes)
{
  std::ofstream file(aPath, std::ios::binary | std::ios::trunc);
  file << aBytes;
}

// The items of the table and the lines the rules give for them.
//  A: empty notes and empty resource: only the status text is quoted, for
//     its blanks (it keeps its trailing one).
//  B: notes of two lines, so every field is quoted once and the notes lose
//     their line breaks; a subject with quotes; umlauts; dates (the time of
//     day is not written) and a fraction.
//  C: a comma in the subject; a quote without a comma; a quote and a comma;
//     a fraction, whose decimal comma makes it quoted.
void FillItems(TTodoList& aList)
{
  TTodoItem& a = aList.Items().Add();
  a.SetSubject(u"Einkaufen");
  a.SetProject(u"Haus");
  a.SetCategory(u"Privat");
  a.SetPriority(TTodoPriority::tpNormal);

  TTodoItem& b = aList.Items().Add();
  b.SetSubject(u"Sag \"Hallo\"");
  b.SetResource(u"J\u00FCrgen");
  b.SetNotesText(u"a\r\nb");
  b.SetStatus(TTodoStatus::tsInProgress);
  b.SetProject(u"B\u00FCro");
  b.SetCategory(u"Arbeit");
  b.SetComplete(true);
  b.SetCompletion(50);
  b.SetCompletionDate(pl::EncodeDate(2026, 12, 24));
  b.SetCreationDate(pl::EncodeDate(2026, 1, 2) + 0.5);
  b.SetDueDate(pl::EncodeDate(2027, 3, 31));
  b.SetTotalTime(2.5);
  b.SetTag(7);
  b.SetImageIndex(3);
  b.SetPriority(TTodoPriority::tpHighest);

  TTodoItem& c = aList.Items().Add();
  c.SetSubject(u"\u00C4pfel, Birnen");
  c.SetResource(u"17\"");
  c.SetStatus(TTodoStatus::tsCompleted);
  c.SetProject(u"\"Alpha\", Beta");
  c.SetCategory(u"Gr\u00F6\u00DFe");
  c.SetCompletion(100);
  c.SetCreationDate(pl::EncodeDate(2026, 2, 28));
  c.SetTotalTime(0.125);
  c.SetTag(-5);
  c.SetImageIndex(0);
  c.SetPriority(TTodoPriority::tpLowest);
}

// The lines in code page 1252 (umlauts are one byte each); a date never set
// is an empty field.
const char kLineA[] = "Einkaufen,,,\"Noch nicht gestartet \",Haus,Privat,False,0,,,,0,0,-1,"
                      "Normal,\r\n";
const char kLineB[] = "\"Sag \"\"Hallo\"\"\",\"J\xFCrgen\",\"ab\",\"In Bearbeitung\",\"B\xFCro\",\"Arbeit\",\"True\","
                      "\"50\",\"24.12.2026\",\"02.01.2026\",\"31.03.2027\",\"2,5\",\"7\",\"3\",\"Sehr hoch\",\r\n";
const char kLineC[] = "\"\xC4pfel, Birnen\",\"17\"\"\",,Beendet,\"\"\"Alpha\"\", Beta\",Gr\xF6\xDF" "e,False,100,"
                      ",28.02.2026,,\"0,125\",-5,0,\"Sehr niedrig\",\r\n";

class TodoListCSVTest : public quill::test::TempDirTest {
 protected:
  std::u16string Name(const char* aFile) const { return pl::Utf8ToUtf16((TempDir() / aFile).string()); }
};

TEST_F(TodoListCSVTest, LinesFollowTheRulesForTheTableOfItems)
{
  TTodoList list;
  FillItems(list);
  list.SaveToCSV(Name("aufgaben.csv"));
  EXPECT_EQ(ReadFile(TempDir() / "aufgaben.csv"), std::string(kLineA) + kLineB + kLineC);
}

TEST_F(TodoListCSVTest, SaveReplacesAnExistingFileAndAppendExtendsIt)
{
  TTodoList list;
  FillItems(list);
  WriteFile(TempDir() / "alt.csv", "alter Inhalt, der l\u00E4nger ist als alles, was danach kommt\r\n" +
                                       std::string(2000, 'x'));
  list.SaveToCSV(Name("alt.csv"));
  const std::string once = std::string(kLineA) + kLineB + kLineC;
  EXPECT_EQ(ReadFile(TempDir() / "alt.csv"), once);

  list.SaveToCSV(Name("alt.csv"), true);
  EXPECT_EQ(ReadFile(TempDir() / "alt.csv"), once + once);
  list.SaveToCSV(Name("neu.csv"), true);  // a missing file is created
  EXPECT_EQ(ReadFile(TempDir() / "neu.csv"), once);
}

TEST_F(TodoListCSVTest, TextOperations)
{
  EXPECT_EQ(CSVDoubleQuotes(u"a\"b\"\""), u"a\"\"b\"\"\"\"");
  EXPECT_EQ(CSVLineCount(u""), 1);
  EXPECT_EQ(CSVLineCount(u"a\r\nb\r\n"), 3);
  std::u16string text = u"a\r\nb\rc\nd";
  CSVStripLineBreaksAndQuote(text);
  EXPECT_EQ(text, u"\"abcd\"");

  struct Case {
    std::u16string_view Value, Notes, Field;
  };
  const Case cases[] = {
      {u"plain", u"", u"plain,"},
      {u"", u"", u","},
      {u"with blank", u"", u"\"with blank\","},  // the reader splits at blanks
      {u"tab\tstop", u"", u"\"tab\tstop\","},
      {u"x\"y", u"", u"\"x\"\"y\","},            // a quote alone: quoted once
      {u"x,\"y", u"", u"\"x,\"\"y\","},           // a quote and a comma: still once
      {u"\"", u"n\r\n", u"\"\"\"\","},             // an item with notes: once
      {u"line\r\nbreak", u"", u"\"linebreak\","},  // a line break never ends the line
      {u"plain", u"n\r\n", u"\"plain\","},
  };
  for (const Case& c : cases) {
    std::u16string line;
    WriteCSVField(line, c.Value, c.Notes);
    EXPECT_EQ(line, c.Field) << pl::Utf16ToUtf8(c.Value);
  }
}

TEST_F(TodoListCSVTest, ReaderGivesBackWhatTheWriterWrote)
{
  TTodoList written;
  FillItems(written);
  written.SaveToCSV(Name("t.csv"));

  TTodoList read;
  read.Items().Add().SetSubject(u"vorher");
  read.LoadFromCSV(Name("t.csv"));
  ASSERT_EQ(read.Items().Count(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const TTodoItem& w = written.Items()[i];
    const TTodoItem& r = read.Items()[i];
    EXPECT_EQ(r.Subject(), w.Subject());
    EXPECT_EQ(r.Resource(), w.Resource());
    EXPECT_EQ(r.Status(), w.Status());
    EXPECT_EQ(r.Project(), w.Project());
    EXPECT_EQ(r.Category(), w.Category());
    EXPECT_EQ(r.Complete(), w.Complete());
    EXPECT_EQ(r.Completion(), w.Completion());
    EXPECT_EQ(r.CompletionDate(), static_cast<int>(w.CompletionDate()));
    EXPECT_EQ(r.CreationDate(), static_cast<int>(w.CreationDate()));  // the date without its time
    EXPECT_EQ(r.DueDate(), static_cast<int>(w.DueDate()));
    EXPECT_EQ(r.TotalTime(), w.TotalTime());
    EXPECT_EQ(r.Tag(), w.Tag());
    EXPECT_EQ(r.ImageIndex(), w.ImageIndex());
    EXPECT_EQ(r.Priority(), w.Priority());
  }
  // The notes come back without their line breaks.
  EXPECT_EQ(read.Items()[1].Notes().Text(), u"ab\r\n");
  EXPECT_EQ(read.Items()[0].Notes().Count(), 0);
  EXPECT_EQ(read.Items()[2].Notes().Count(), 0);
}

TEST_F(TodoListCSVTest, ReaderSplitsAtBlanksOutsideQuotesAndStopsAtABadLine)
{
  // Two words without quotes are two fields: every later field shifts.
  WriteFile(TempDir() / "verschoben.csv",
            "Zwei Worte,,,Beendet,Haus,Privat,False,1,01.01.2026,01.01.2026,01.01.2026,0,0,0,Hoch,\r\n");
  TTodoList list;
  EXPECT_THROW(list.LoadFromCSV(Name("verschoben.csv")), EConversionFunctionException);  // "" is no status
  ASSERT_EQ(list.Items().Count(), 1);
  EXPECT_EQ(list.Items()[0].Subject(), u"Zwei");
  EXPECT_EQ(list.Items()[0].Resource(), u"Worte");

  const std::string good = "a,,,Beendet,,,True,10,01.01.2026,02.01.2026,03.01.2026,\"1,5\",0,0,Hoch,\r\n";
  WriteFile(TempDir() / "kurz.csv", good + "a,b,c\r\n" + good);
  EXPECT_THROW(list.LoadFromCSV(Name("kurz.csv")), pl::EStringListError);
  ASSERT_EQ(list.Items().Count(), 2);  // the good line stays, the short one was begun
  EXPECT_EQ(list.Items()[0].DueDate(), pl::EncodeDate(2026, 1, 3));
  EXPECT_EQ(list.Items()[0].TotalTime(), 1.5);

  WriteFile(TempDir() / "zahl.csv", "a,,,Beendet,,,True,zehn,01.01.2026,02.01.2026,03.01.2026,0,0,0,Hoch,\r\n");
  EXPECT_THROW(list.LoadFromCSV(Name("zahl.csv")), pl::EConvertError);
  WriteFile(TempDir() / "prozent.csv", "a,,,Beendet,,,True,300,01.01.2026,02.01.2026,03.01.2026,0,0,0,Hoch,\r\n");
  EXPECT_THROW(list.LoadFromCSV(Name("prozent.csv")), pl::ERangeError);

  WriteFile(TempDir() / "leer.csv", "");
  list.LoadFromCSV(Name("leer.csv"));
  EXPECT_EQ(list.Items().Count(), 0);
}

// A file another program wrote in code page 1252, with dates left empty.
TEST_F(TodoListCSVTest, ReaderTakesCodePage1252AndEmptyDates)
{
  WriteFile(TempDir() / "fremd.csv",
            "Gr\xFC\xDF" "e,,,Zur\xFC" "ckgestellt,B\xFCro,,False,0,,01.02.2026,,0,0,0,Normal,\r\n");
  TTodoList list;
  list.LoadFromCSV(Name("fremd.csv"));
  ASSERT_EQ(list.Items().Count(), 1);
  const TTodoItem& item = list.Items()[0];
  EXPECT_EQ(item.Subject(), u"Gr\u00FC\u00DFe");
  EXPECT_EQ(item.Status(), TTodoStatus::tsDeferred);
  EXPECT_EQ(item.Project(), u"B\u00FCro");
  EXPECT_EQ(item.CompletionDate(), 0);
  EXPECT_EQ(item.CreationDate(), pl::EncodeDate(2026, 2, 1));
  EXPECT_EQ(item.DueDate(), 0);
}

TEST_F(TodoListCSVTest, ExceptionTexts)
{
  TTodoList list;
  FillItems(list);
  const std::u16string missing = Name("fehlt/aufgaben.csv");
  try {
    list.SaveToCSV(missing);
    FAIL() << "no exception";
  } catch (const pl::Exception& e) {
    EXPECT_EQ(e.Message(), u"Cannot Create file " + missing);
  }
  try {
    list.LoadFromCSV(missing);
    FAIL() << "no exception";
  } catch (const pl::Exception& e) {
    EXPECT_EQ(e.Message(), u"Cannot open file " + missing);
  }
  EXPECT_EQ(list.Items().Count(), 0);
}

}  // namespace
}  // namespace TodoListCSV_test
}  // namespace tasklore
