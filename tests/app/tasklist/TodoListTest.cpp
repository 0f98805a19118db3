// The task item, the value texts, and the exchange file: golden bytes worked
// out from the format's tables (tests/app/tasklist/TodoItemBytes.h), the
// reader's tolerances, and the refusal of damaged files.
#include <bit>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "app/tasklist/TodoList.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "tests/app/tasklist/TodoItemBytes.h"
#include "tests/support/TestSupport.h"

namespace tasklore {
namespace TodoList_test {
namespace {

namespace pl = quill::platform;
using test::ItemRecord;
using test::TBytes;
using test::TItemValues;

// Takes the base class, so any list type can be saved. The bytes are copied out because the
// stream's memory ends with this function.
std::vector<uint8_t> Saved(const TCustomTodoList& aList)
{
  pl::TMemoryStream stream;
  aList.SaveToStream(stream);
  return std::vector<uint8_t>(stream.Memory(), stream.Memory() + stream.Size());
}

void Load(TCustomTodoList& aList, const std::vector<uint8_t>& aBytes)
{
  pl::TMemoryStream stream;
  // An empty vector may have a null data pointer, so nothing is written for it and the reader gets
  // a stream of length 0.
  if (!aBytes.empty())
    stream.WriteBuffer(aBytes.data(), static_cast<int32_t>(aBytes.size()));
  // Writing leaves the position at the end; without the rewind the reader would find no bytes.
  stream.SetPosition(0);
  aList.LoadFromStream(stream);
}

// Every stored property (doubles by their bits), DBKey apart.
void ExpectSameItem(const TTodoItem& a, const TItemValues& v)
{
  EXPECT_EQ(a.Complete(), v.Complete);
  EXPECT_EQ(a.Completion(), v.Completion);
  // Comparing bits tells -0.0 from 0.0 and lets a NaN equal itself, neither of which a plain
  // comparison of doubles does.
  EXPECT_EQ(std::bit_cast<uint64_t>(a.CompletionDate()), std::bit_cast<uint64_t>(v.CompletionDate));
  EXPECT_EQ(std::bit_cast<uint64_t>(a.CreationDate()), std::bit_cast<uint64_t>(v.CreationDate));
  EXPECT_EQ(std::bit_cast<uint64_t>(a.DueDate()), std::bit_cast<uint64_t>(v.DueDate));
  EXPECT_EQ(a.ImageIndex(), v.ImageIndex);
  // Text() ends every line with CR LF, so expected notes must be empty or end in a line break:
  // u"ab" would fail against u"ab\r\n".
  EXPECT_EQ(a.Notes().Text(), v.Notes);
  EXPECT_EQ(static_cast<int>(a.Priority()), v.Priority);
  EXPECT_EQ(a.Resource(), v.Resource);
  EXPECT_EQ(static_cast<int>(a.Status()), v.Status);
  EXPECT_EQ(a.Subject(), v.Subject);
  EXPECT_EQ(a.Tag(), v.Tag);
  EXPECT_EQ(std::bit_cast<uint64_t>(a.TotalTime()), std::bit_cast<uint64_t>(v.TotalTime));
  EXPECT_EQ(a.Project(), v.Project);
  EXPECT_EQ(a.Category(), v.Category);
}

// Sets the item through its public setters, so their range checks and change signals apply; a test
// that counts signals must allow for that. DBKey is left alone, since it is not part of the
// record.
void Fill(TTodoItem& aItem, const TItemValues& v)
{
  aItem.SetComplete(v.Complete);
  aItem.SetCompletion(v.Completion);
  aItem.SetCompletionDate(v.CompletionDate);
  aItem.SetCreationDate(v.CreationDate);
  aItem.SetDueDate(v.DueDate);
  aItem.SetImageIndex(v.ImageIndex);
  aItem.SetNotesText(v.Notes);
  aItem.SetPriority(static_cast<TTodoPriority>(v.Priority));
  aItem.SetResource(v.Resource);
  aItem.SetStatus(static_cast<TTodoStatus>(v.Status));
  aItem.SetSubject(v.Subject);
  aItem.SetTag(v.Tag);
  aItem.SetTotalTime(v.TotalTime);
  aItem.SetProject(v.Project);
  aItem.SetCategory(v.Category);
}

// A task with every field away from its default: a non-ASCII subject,
// two-line notes, extreme dates and integers.
TItemValues FullItem()
{
  TItemValues v;
  v.Complete = true;
  v.Completion = 100;
  v.CompletionDate = pl::MaxDateTime;
  v.CreationDate = pl::MinDateTime;
  // The fraction is the time of day, .75 being 18:00, so a reader or writer that dropped the time
  // would be noticed.
  v.DueDate = 46090.75;
  v.ImageIndex = INT32_MIN;
  v.Notes = u"Erste Zeile\r\nZweite Zeile \u00E4\u00F6\u00FC\r\n";
  // 4 is the highest priority and, below, 3 the highest status the reader accepts; the
  // damaged-file test uses 5 and 4 as the first refused values.
  v.Priority = 4;
  v.Resource = u"J\u00F6rg";
  v.Status = 3;
  // The last character lies outside the 16-bit range and takes two UTF-16 units, so the field's
  // size must count units, not characters.
  v.Subject = u"\u00DCbung f\u00FCr M\u00FCller \u20AC \U0001F600";
  v.Tag = INT32_MAX;
  v.TotalTime = -std::numeric_limits<double>::max();
  v.Project = u"Pelk";
  v.Category = u"B\u00FCro";
  return v;
}

class TodoListTest : public quill::test::TempDirTest {};

TEST_F(TodoListTest, GoldenFilesWriteByteForByteAndReadBackEqual)
{
  // An item with empty strings and empty notes: 15 field records, five of
  // size 0; two of them make 4 + 2 x 93 bytes.
  const TItemValues empty;
  const TItemValues full = FullItem();
  const TBytes twoEmpty = TBytes().I32(2).Append(ItemRecord(empty)).Append(ItemRecord(empty));
  // 93 is 4 bytes of field count, 15 heads of 3 bytes and 44 bytes of fixed-width values; 4 + 2 x
  // 93 = 190. This checks the hand-written builder itself before its output serves as the golden
  // file.
  ASSERT_EQ(twoEmpty.Data.size(), 190u);
  const TBytes mixed = TBytes().I32(3).Append(ItemRecord(full)).Append(ItemRecord(empty)).Append(ItemRecord(full));

  // Each case is checked in three steps: the saved file against the golden bytes, the loaded items
  // against the values, and a second save against the golden bytes. The first two are independent,
  // so a mistake made alike in writer and reader cannot cancel itself out.
  for (const auto& [name, golden, items] :
       {std::tuple{"zwei-leere.qax", twoEmpty, std::vector<TItemValues>{empty, empty}},
        std::tuple{"gemischt.qax", mixed, std::vector<TItemValues>{full, empty, full}},
        std::tuple{"leer.qax", TBytes().I32(0), std::vector<TItemValues>{}}}) {
    SCOPED_TRACE(name);
    TTodoList list;
    for (const TItemValues& v : items)
      Fill(list.Items().Add(), v);
    const std::u16string file = pl::Utf8ToUtf16((TempDir() / name).string());
    list.SaveToFile(file);
    // Binary mode matters here: a text-mode read could translate line ends or stop early on some
    // platforms, and the records may hold any byte value.
    std::ifstream in(TempDir() / name, std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), golden.Data);

    TTodoList read;
    read.LoadFromFile(file);
    ASSERT_EQ(read.Items().Count(), static_cast<int>(items.size()));
    for (size_t i = 0; i < items.size(); ++i)
      ExpectSameItem(read.Items()[static_cast<int>(i)], items[i]);
    EXPECT_EQ(Saved(read), golden.Data);
  }
}

// The seed files of the fuzz target were made by a separate script from the
// format's tables; those in the writer's shape read and write back unchanged.
TEST_F(TodoListTest, SeedFilesInTheWritersShapeRoundTrip)
{
  const std::filesystem::path folder = std::filesystem::path(TASKLORE_TEST_SOURCE_DIR) / "tasklist/fuzz/todo_exchange";
  for (const char* name : {"zero-items.qax", "one-empty-item.qax", "two-items.qax"}) {
    SCOPED_TRACE(name);
    std::ifstream in(folder / name, std::ios::binary);
    const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    // A seed file that cannot be opened also gives an empty vector. The assertion then ends the
    // whole test here, before the load, with the file's name in the trace.
    ASSERT_FALSE(bytes.empty());
    TTodoList list;
    list.LoadFromFile(pl::Utf8ToUtf16((folder / name).string()));
    EXPECT_EQ(Saved(list), bytes);
  }
  // A round trip alone would still pass if the reader swapped two fields and the writer swapped
  // them back. The values are therefore checked one by one, and most of them differ from the
  // defaults.
  TTodoList list;
  list.LoadFromFile(pl::Utf8ToUtf16((folder / "two-items.qax").string()));
  ASSERT_EQ(list.Items().Count(), 2);
  const TTodoItem& first = list.Items()[0];
  EXPECT_EQ(first.Subject(), u"\u00DCbung f\u00FCr J\u00F6rg");
  EXPECT_EQ(first.Notes().Count(), 2);
  EXPECT_EQ(first.Priority(), TTodoPriority::tpHighest);
  EXPECT_EQ(first.Status(), TTodoStatus::tsDeferred);
  EXPECT_EQ(first.Completion(), 100);
  EXPECT_TRUE(first.Complete());
  EXPECT_EQ(first.CompletionDate(), 46000.0);
  EXPECT_EQ(first.CreationDate(), 45000.25);
  EXPECT_EQ(first.DueDate(), 46100.0);
  EXPECT_EQ(first.ImageIndex(), 3);
  EXPECT_EQ(first.Tag(), 7);
  EXPECT_EQ(first.TotalTime(), 1.5);
  EXPECT_EQ(first.Resource(), u"J\u00F6rg");
  EXPECT_EQ(first.Category(), u"B\u00FCro");
  EXPECT_EQ(list.Items()[1].Subject(), u"Hi");
}

TEST_F(TodoListTest, LiteralBytesOfOneField)
{
  // The subject "Hi" is tag 11, size 4, then 48 00 69 00; DueDate 1.0 is
  // 00 00 00 00 00 00 F0 3F; ImageIndex -1 is FF FF FF FF.
  TTodoList list;
  TTodoItem& item = list.Items().Add();
  item.SetSubject(u"Hi");
  item.SetDueDate(1.0);
  std::vector<uint8_t> bytes = Saved(list);
  // The list starts with the item count 1, then the first record with its field count 15 (0x0F),
  // both as 32-bit little-endian integers.
  const std::vector<uint8_t> head = {0x01, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin()));
  // Looks for the bytes at any offset, so the checks below need not know how long the preceding
  // fields are.
  auto contains = [&](std::vector<uint8_t> aPart) {
    return std::search(bytes.begin(), bytes.end(), aPart.begin(), aPart.end()) != bytes.end();
  };
  // The closing 0x0C is the tag of the next field, 12. It shows that the text ends after two units
  // with no terminator and that the fields follow in tag order.
  EXPECT_TRUE(contains({0x0B, 0x04, 0x00, 0x48, 0x00, 0x69, 0x00, 0x0C}));
  // Two neighbouring fields in one search: tag 5 with its 8 bytes, directly followed by tag 6 with
  // its 4 bytes.
  EXPECT_TRUE(contains({0x05, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0x06, 0x04, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(TodoListTest, ReaderTolerances)
{
  struct TCase {
    const char* Name;
    TBytes Bytes;
    TItemValues Expected;
  };
  // Only the fields named in the bytes are set. The others keep the defaults of TItemValues, so
  // the comparison also proves that a missing field leaves its default, such as -1 for ImageIndex.
  TItemValues hiHigh;
  hiHigh.Subject = u"Hi";
  hiHigh.Priority = 3;
  // The bytes for this case declare sizes 0, 9 and 1, yet 1, 4 and 4 bytes follow. A reader that
  // trusted the sizes would lose its place after the first field.
  TItemValues fixed;
  fixed.Completion = 55;
  fixed.ImageIndex = 7;
  fixed.Tag = -2;
  // Size 5 gives 5 div 2 = 2 units, "Hi", and the fifth byte 0x21 is consumed. The project behind
  // it proves that the reader stands at the next field head again.
  TItemValues odd;
  odd.Subject = u"Hi";
  odd.Project = u"P";
  const TCase cases[] = {
      // A partial record: only tags 11 and 8; everything else at its default.
      {"partial", TBytes().I32(1).I32(2).Text(11, u"Hi").Field(8, 1).U8(3), hiHigh},
      // An unknown tag in front of the known ones is skipped by its size.
      {"unknown tag", TBytes().I32(1).I32(3).Field(16, 3).U8(1).U8(2).U8(3).Text(11, u"Hi").Field(8, 1).U8(3),
       hiHigh},
      // Fixed widths: the stored size of a fixed-width tag is not looked at.
      {"fixed widths", TBytes().I32(1).I32(3).Field(2, 0).U8(55).Field(6, 9).I32(7).Field(12, 1).I32(-2), fixed},
      // An odd text size: size div 2 units, the last byte read and dropped.
      {"odd size", TBytes().I32(1).I32(2).Field(11, 5).U16(u'H').U16(u'i').U8(0x21).Text(14, u"P"), odd},
      // Bytes after the last item are not read.
      {"trailing bytes", TBytes().I32(1).I32(2).Text(11, u"Hi").Field(8, 1).U8(3).U8(0xEE).U8(0xEE), hiHigh},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTodoList list;
    Load(list, c.Bytes.Data);
    ASSERT_EQ(list.Items().Count(), 1);
    ExpectSameItem(list.Items()[0], c.Expected);
  }
}

TEST_F(TodoListTest, LongTextsAreCutToTheSizeField)
{
  // 32769 units are 65538 bytes: the size field holds 2, so one unit stays;
  // 32768 units store size 0.
  TTodoList list;
  list.Items().Add().SetSubject(std::u16string(32769, u'a'));
  list.Items().Add().SetSubject(std::u16string(32768, u'b'));
  list.Items().Add().SetNotesText(std::u16string(40000, u'n'));  // plus CR LF: 40002 units
  // cutB stays at its defaults on purpose: 32768 units are 65536 bytes, which is 0 in a 16-bit
  // size, so the subject is stored as empty.
  TItemValues cutA, cutB, notes;
  cutA.Subject = u"a";
  // 40002 units are 80004 bytes; less 65536 that leaves 14468 bytes, or 7234 units. The CR LF
  // stood at the very end and is cut off with the rest.
  notes.Notes = std::u16string(40002 - 32768, u'n');
  TBytes expected = TBytes().I32(3).Append(ItemRecord(cutA)).Append(ItemRecord(cutB)).Append(ItemRecord(notes));
  // The text itself is cut, not just its size field; otherwise the surplus units would be read as
  // the next field heads.
  EXPECT_EQ(Saved(list), expected.Data);

  TTodoList read;
  Load(read, expected.Data);
  ASSERT_EQ(read.Items().Count(), 3);
  EXPECT_EQ(read.Items()[0].Subject(), u"a");
  EXPECT_EQ(read.Items()[1].Subject(), u"");
  // The line break lost in the file is back, because the notes are kept as lines and Text() closes
  // each of them with CR LF.
  EXPECT_EQ(read.Items()[2].Notes().Text(), std::u16string(40002 - 32768, u'n') + u"\r\n");
}

TEST_F(TodoListTest, LoadReplacesTheItemsAndAnEmptyFileIsAnEmptyList)
{
  TTodoList list;
  list.Items().Add().SetSubject(u"alt 1");
  list.Items().Add().SetSubject(u"alt 2");
  // A sort column is set first so that the check for -1 below shows the load resetting it.
  list.SetSortColumn(3);
  TItemValues neu;
  neu.Subject = u"neu";
  Load(list, TBytes().I32(1).Append(ItemRecord(neu)).Data);
  ASSERT_EQ(list.Items().Count(), 1);
  EXPECT_EQ(list.Items()[0].Subject(), u"neu");
  // Loaded items must belong to the list's own collection, not to a temporary one used while
  // reading.
  EXPECT_EQ(list.Items()[0].Collection(), &list.Items());
  EXPECT_EQ(list.SortColumn(), -1);

  // Creates a file of 0 bytes. That counts as an empty list, while a file cut inside its item
  // count, at 1 to 3 bytes, is refused.
  std::ofstream(TempDir() / "leer.qax", std::ios::binary).flush();
  list.LoadFromFile(pl::Utf8ToUtf16((TempDir() / "leer.qax").string()));
  EXPECT_EQ(list.Items().Count(), 0);
  EXPECT_THROW(list.LoadFromFile(pl::Utf8ToUtf16((TempDir() / "fehlt.qax").string())), pl::EFOpenError);
  // The folder "fehlt" does not exist, so the file cannot be created, and saving must report that
  // with the error class for creating, not the one for opening.
  EXPECT_THROW(list.SaveToFile(pl::Utf8ToUtf16((TempDir() / "fehlt" / "x.qax").string())), pl::EFCreateError);
}

TEST_F(TodoListTest, DamagedFilesRaiseTheReadingErrorAndLeaveNoItem)
{
  const TBytes good = TBytes().I32(2).Append(ItemRecord(FullItem())).Append(ItemRecord(TItemValues{}));
  std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
  // Every truncation of a good file.
  for (size_t length = 1; length < good.Data.size(); ++length)
    cases.emplace_back("cut at " + std::to_string(length),
                       std::vector<uint8_t>(good.Data.begin(), good.Data.begin() + static_cast<long>(length)));
  // The field count is passed apart from the fields, so a case can claim more fields than it holds
  // or a negative number.
  auto one = [](TBytes aFields, int32_t aCount) { return TBytes().I32(1).I32(aCount).Append(aFields).Data; };
  // 1000 items are announced but only 8 bytes follow.
  cases.emplace_back("impossible item count", TBytes().I32(1000).I32(0).I32(0).Data);
  cases.emplace_back("negative item count", TBytes().I32(-1).Data);
  cases.emplace_back("huge item count", TBytes().I32(INT32_MAX).Data);
  cases.emplace_back("impossible field count", one(TBytes().Field(2, 1).U8(5), 2));
  cases.emplace_back("negative field count", one(TBytes(), -5));
  // This and the next two cases lie one step past the valid ranges, which end at priority 4,
  // status 3 and completion 100.
  cases.emplace_back("priority 5", one(TBytes().Field(8, 1).U8(5), 1));
  cases.emplace_back("status 4", one(TBytes().Field(10, 1).U8(4), 1));
  cases.emplace_back("completion 101", one(TBytes().Field(2, 1).U8(101), 1));
  cases.emplace_back("text past the end", one(TBytes().Field(11, 200).U16(u'x'), 1));
  cases.emplace_back("unknown tag past the end", one(TBytes().Field(99, 50).U8(0), 1));
  // The first record is complete and valid, so this case shows that items already read are removed
  // too when a later one fails.
  cases.emplace_back("second item bad",
                     TBytes().I32(2).Append(ItemRecord(TItemValues{})).I32(1).Field(8, 1).U8(9).Data);

  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    TTodoList list;
    // The item from before the load must disappear as well: a refused file leaves the list empty,
    // not as it was.
    list.Items().Add().SetSubject(u"vorher");
    int changes = 0;
    list.OnItemChange = [&](TTodoItem&) { ++changes; };
    EXPECT_THROW(Load(list, bytes), pl::EReadError);
    EXPECT_EQ(list.Items().Count(), 0);
    EXPECT_EQ(changes, 0);  // nobody heard of a half-read item
  }
}

TEST_F(TodoListTest, ValueTextsParsingAndHooks)
{
  TTodoList list;
  struct TPriorityCase {
    TTodoPriority Value;
    const char16_t* Text;
  };
  const TPriorityCase priorities[] = {{TTodoPriority::tpLowest, u"Sehr niedrig"}, {TTodoPriority::tpLow, u"Niedrig"},
                                      {TTodoPriority::tpNormal, u"Normal"},        {TTodoPriority::tpHigh, u"Hoch"},
                                      {TTodoPriority::tpHighest, u"Sehr hoch"}};
  for (const TPriorityCase& c : priorities) {
    EXPECT_EQ(list.PriorityToString(c.Value), c.Text);
    // The texts must convert both ways and in any case. The status loop below lower-cases instead,
    // which leaves the umlaut in its text as it is.
    EXPECT_EQ(list.StringToPriority(c.Text), c.Value);
    EXPECT_EQ(list.StringToPriority(pl::UpperCase(c.Text)), c.Value);
  }
  struct TStatusCase {
    TTodoStatus Value;
    const char16_t* Text;
  };
  // The trailing blank belongs to the text: it is written out and must be present when parsing, as
  // the error cases below show.
  const TStatusCase statuses[] = {{TTodoStatus::tsNotStarted, u"Noch nicht gestartet "},
                                  {TTodoStatus::tsCompleted, u"Beendet"},
                                  {TTodoStatus::tsInProgress, u"In Bearbeitung"},
                                  {TTodoStatus::tsDeferred, u"Zur\u00FCckgestellt"}};
  for (const TStatusCase& c : statuses) {
    EXPECT_EQ(list.StatusToString(c.Value), c.Text);
    EXPECT_EQ(list.StringToStatus(c.Text), c.Value);
    EXPECT_EQ(list.StringToStatus(pl::LowerCase(c.Text)), c.Value);
  }
  EXPECT_EQ(list.StringToPriority(u"HOCH"), TTodoPriority::tpHigh);
  // Every text is quoted, even single words that would not need it, and the quotes keep the
  // trailing blank of the first status text.
  EXPECT_EQ(list.PriorityCommaText(), u"\"Sehr niedrig\",\"Niedrig\",\"Normal\",\"Hoch\",\"Sehr hoch\"");
  EXPECT_EQ(list.StatusCommaText(),
            u"\"Noch nicht gestartet \",\"Beendet\",\"In Bearbeitung\",\"Zur\u00FCckgestellt\"");

  // No match: the exact texts, with the lower-cased input.
  struct TErrorCase {
    bool Priority;
    const char16_t* Input;
    const char16_t* Message;
  };
  // The input must match a whole text: English names, a doubled blank and an empty string are
  // refused. The message quotes the input in lower case with its blanks unchanged.
  const TErrorCase errors[] = {
      {true, u"High", u"TodoPriorityFromString error. The parameter \"high\" is not a valid priority string."},
      {true, u"Sehr  Hoch",
       u"TodoPriorityFromString error. The parameter \"sehr  hoch\" is not a valid priority string."},
      {false, u"Noch nicht gestartet", // without the trailing blank
       u"TodoStatusFromString error. The parameter \"noch nicht gestartet\" is not a valid status string."},
      {false, u"", u"TodoStatusFromString error. The parameter \"\" is not a valid status string."},
  };
  for (const TErrorCase& c : errors) {
    try {
      if (c.Priority)
        list.StringToPriority(c.Input);
      else
        list.StringToStatus(c.Input);
      // ADD_FAILURE does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << "no exception for " << pl::Utf16ToUtf8(c.Input);
    } catch (const EConversionFunctionException& e) {
      EXPECT_EQ(e.Message(), c.Message);
      // Code that handles EConvertError must catch this exception too, hence the check of the
      // class relation.
      EXPECT_TRUE(e.InheritsFrom(pl::EConvertError::ClassInfo));
    }
  }

  // Several matching texts: the last wins. The hooks see the lower-cased
  // text and may change the answer.
  list.SetPriorityStrings({u"A", u"b", u"a", u"C", u"D"});
  // u"A" and u"a" stand at positions 0 and 2 and both match; position 2 wins, which is tpNormal
  // and not tpLowest.
  EXPECT_EQ(list.StringToPriority(u"a"), TTodoPriority::tpNormal);
  std::u16string seen;
  // The hook runs after the lookup. u"B" matches the text at position 1, tpLow, and the hook
  // replaces that with tpHighest.
  list.OnStringToPriority = [&](const TCustomTodoList& aSender, std::u16string_view aText, TTodoPriority& aValue) {
    EXPECT_EQ(&aSender, &list);
    seen = aText;
    aValue = TTodoPriority::tpHighest;
  };
  EXPECT_EQ(list.StringToPriority(u"B"), TTodoPriority::tpHighest);
  EXPECT_EQ(seen, u"b");
  // The hook receives the text already looked up: u"C" for tpHigh, whose number is 3, becomes
  // u"C!3".
  list.OnPriorityToString = [](const TCustomTodoList&, TTodoPriority aValue, std::u16string& aText) {
    aText += u"!" + pl::IntToStr(static_cast<int>(aValue));
  };
  EXPECT_EQ(list.PriorityToString(TTodoPriority::tpHigh), u"C!3");
  list.OnStatusToString = [](const TCustomTodoList&, TTodoStatus, std::u16string& aText) { aText = u"x"; };
  EXPECT_EQ(list.StatusToString(TTodoStatus::tsCompleted), u"x");
  // This hook changes one input only. For any other text the looked-up value passes through, as
  // the last check shows.
  list.OnStringToStatus = [](const TCustomTodoList&, std::u16string_view aText, TTodoStatus& aValue) {
    if (aText == u"beendet")
      aValue = TTodoStatus::tsDeferred;
  };
  EXPECT_EQ(list.StringToStatus(u"BEENDET"), TTodoStatus::tsDeferred);
  EXPECT_EQ(list.StringToStatus(u"in bearbeitung"), TTodoStatus::tsInProgress);
}

TEST_F(TodoListTest, ItemChangesAssignAndSelection)
{
  TTodoList list;
  TTodoItem& a = list.Items().Add();
  TTodoItem& b = list.Items().Add();
  int itemChanges = 0, listChanges = 0;
  a.OnChange = [&](TTodoItem&) { ++itemChanges; };
  // The list's hook hears changes of all its items, so while it is set the test must change
  // nothing but a.
  list.OnItemChange = [&](TTodoItem& aItem) {
    EXPECT_EQ(&aItem, &a);
    ++listChanges;
  };
  EXPECT_EQ(a.ImageIndex(), -1);
  a.SetSubject(u"Einkaufen");
  a.SetSubject(u"Einkaufen");  // unchanged: no signal
  // tpLowest is already the default, so this is silent too. The two signals counted below come
  // from the first SetSubject and from the notes.
  a.SetPriority(TTodoPriority::tpLowest);
  a.SetNotesText(u"");  // the notes always signal
  EXPECT_EQ(itemChanges, 2);
  EXPECT_EQ(listChanges, 2);
  // The refused value must not signal either; the count of 4 below would be off if it did.
  EXPECT_THROW(a.SetCompletion(101), pl::ERangeError);
  // Doubles change by their bits: -0 is kept, a NaN set again is no change.
  a.SetTotalTime(-0.0);
  a.SetTotalTime(std::numeric_limits<double>::quiet_NaN());
  a.SetTotalTime(std::numeric_limits<double>::quiet_NaN());
  // Two earlier signals, one for -0.0 replacing 0.0 and one for the first NaN. The second NaN has
  // the same bits and adds none.
  EXPECT_EQ(itemChanges, 4);
  a.SetTotalTime(-0.0);
  EXPECT_TRUE(std::signbit(a.TotalTime()));

  Fill(a, FullItem());
  a.SetDBKey(u"{1234}");
  // Assign changes b, which the hook's check for a would report as a failure, so the hook is
  // removed first.
  list.OnItemChange = nullptr;
  b.Assign(a);
  ExpectSameItem(b, FullItem());
  // Assign copies the stored values but neither the database key nor the handler, so b does not
  // pass for the same database row as a.
  EXPECT_EQ(b.DBKey(), u"");
  EXPECT_FALSE(static_cast<bool>(b.OnChange));

  EXPECT_EQ(a.GetDisplayName(), FullItem().Subject);
  b.SetSubject(u"");
  // Without a subject the display name falls back to "Item" and the item's index, here 1.
  EXPECT_EQ(b.GetDisplayName(), u"Item1");
  EXPECT_EQ(a.NotesLine(), u"Erste Zeile");
  EXPECT_EQ(list.Items().Add().NotesLine(), u"");

  EXPECT_EQ(list.ItemIndex(), -1);
  b.Select();
  EXPECT_EQ(list.ItemIndex(), 1);
  EXPECT_TRUE(b.Selected());
  EXPECT_FALSE(a.Selected());
  // With multi-selection on, Select() must still move the current index as well as mark the item.
  list.SetMultiSelect(true);
  a.Select();
  EXPECT_EQ(list.ItemIndex(), 0);
  EXPECT_TRUE(a.Selected());
  // Removes the item that a refers to, so a must not be used from here on. b, whose subject was
  // cleared above, moves up to index 0.
  list.Items().Delete(0);
  EXPECT_EQ(list.Items()[0].Subject(), u"");
  EXPECT_THROW(list.Items()[5], pl::EListError);
}

TEST_F(TodoListTest, OneItemRecordThroughTheItem)
{
  pl::TMemoryStream stream;
  TTodoList list;
  Fill(list.Items().Add(), FullItem());
  list.Items()[0].SaveToStream(stream);
  // A single record starts with its field count; the item count in front of it is written by the
  // list, not by the item.
  EXPECT_EQ(std::vector<uint8_t>(stream.Memory(), stream.Memory() + stream.Size()), ItemRecord(FullItem()).Data);
  stream.SetPosition(0);
  TTodoItem& read = list.Items().Add();
  read.LoadFromStream(stream);
  ExpectSameItem(read, FullItem());
}

TEST_F(TodoListTest, TheCurrentItemStaysCurrentAndStructureChangesAreReportedOnce)
{
  TTodoList list;
  int changes = 0;
  std::vector<int> indices;
  list.OnItemsChange = [&] { ++changes; };
  list.OnItemIndexChange = [&](int aIndex) { indices.push_back(aIndex); };
  for (const char16_t* subject : {u"a", u"b", u"c"})
    list.Items().Add().SetSubject(subject);
  // One report for each Add(). Setting the subject is a change of the item, not of the list's
  // structure, and is not counted here.
  EXPECT_EQ(changes, 3);
  list.Items()[1].Select();
  list.Items()[1].Select();  // no change, no report
  // The three Add() calls reported no index either: a new item does not become current by itself.
  EXPECT_EQ(indices, std::vector<int>{1});

  // Inserting in front moves "b" from index 1 to 2, and the current index must follow the item
  // instead of staying at its number.
  list.Items().Insert(0).SetSubject(u"neu");
  EXPECT_EQ(list.Items()[list.ItemIndex()].Subject(), u"b");
  list.Items().Delete(0);
  EXPECT_EQ(list.Items()[list.ItemIndex()].Subject(), u"b");
  list.Items().Delete(1);  // the current item goes: the next one is current
  EXPECT_EQ(list.Items()[list.ItemIndex()].Subject(), u"c");
  list.Items().Delete(1);  // the last one goes: the one before
  EXPECT_EQ(list.ItemIndex(), 0);
  // Three additions, one insertion and three deletions make 7 reports.
  EXPECT_EQ(changes, 7);

  // Updates nest: the inner EndUpdate() reports nothing, and the outer one reports Clear() and
  // Add() together as a single change, from 7 to 8.
  list.BeginUpdate();
  list.BeginUpdate();
  list.Items().Clear();
  list.Items().Add();
  list.EndUpdate();
  EXPECT_EQ(changes, 7);
  list.EndUpdate();
  EXPECT_EQ(changes, 8);
  list.BeginUpdate();
  list.EndUpdate();
  EXPECT_EQ(changes, 8) << "nothing changed";
}

}  // namespace
}  // namespace TodoList_test
}  // namespace tasklore
