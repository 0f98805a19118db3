// Filter texts compiled by the dataset framework's parser and evaluated by
// the engine's simple-expression filter engine on the record buffers of a
// task table: each text against a hand-written predicate over the rows,
// and the parser's errors with their positions.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dataset/qvdbConversion.h"
#include "engine/dataset/qvdbFilterMap.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFilterEngineSimpleExpression.h"
#include "platform/DateTime.h"
#include "platform/DbErrors.h"
#include "platform/FilterExpression.h"
#include "platform/Variants.h"
#include "tests/support/MemDataSet.h"

namespace quill::test {
namespace FilterExpressionParser_test {
namespace {

using namespace platform;

// A row in plain C++ types. An empty optional stands for NULL in the table. Created, Nr and
// Complete have a value in all rows, and the predicates rely on that: the date range case
// dereferences Created without a check.
struct TTask {
  int Nr;
  std::optional<TDateTime> Created, Due, Completed;
  std::optional<int32_t> Priority;
  std::optional<std::u16string> Category, Project, Subject, Note;
  bool Complete;
};

// Takes the day first, then the month, in the order of the German date texts: D(10, 3) pairs with
// '10.03.2024'. The year is fixed to 2024, a leap year, so D(29, 2) is a valid date.
TDateTime D(int aDay, int aMonth)
{
  return EncodeDate(2024, aMonth, aDay);
}

// SetUp appends these rows in this order and Matches maps a record back by its index, so the order
// must stay the same in both. The values contain near misses on purpose: "rot" and "Rot", "Garten"
// and "garten", priority 0 in row 4 against NULL in row 3. Changing a value can change what
// several cases expect, as the predicates are run over the same rows.
const std::vector<TTask> kTasks = {
    {1, D(1, 3), D(10, 3), D(5, 3), 3, u"rot", u"Garten", u"Brief an Peter", std::nullopt, true},
    {2, D(15, 3), D(31, 3), std::nullopt, 4, u"blau", u"Haus", u"Peter's Brief", u"kurz", false},
    {3, D(29, 2), std::nullopt, std::nullopt, std::nullopt, std::nullopt, u"Garage", u"Rasen m\u00E4hen",
     std::nullopt, false},
    {4, D(1, 4), D(2, 4), D(1, 4), 0, u"gr\u00FCn", std::nullopt, u"BRIEFMARKEN", u"x", true},
    {5, D(31, 3), D(1, 3), std::nullopt, 3, u"Rot", u"garten", u"\u041F\u0440\u0438\u0432\u0435\u0442", u"x",
     false},
    {6, D(20, 3), D(15, 3), D(31, 3), 2, u"rot", u"Haus", std::nullopt, std::nullopt, true},
};

class FilterParser : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // DefaultFormatSettings() hands out shared settings that Parse passes on to the parser. The
    // filter texts write dates as dd.MM.yyyy, so the tests must not depend on what was set before;
    // the copy lets TearDown put it back.
    fSaved = DefaultFormatSettings();
    DefaultFormatSettings().ShortDateFormat = u"dd.MM.yyyy";
    DefaultFormatSettings().DateSeparator = u'.';
    // The comma shows up in an expected error: the text 3.5 is reported as '3,5'.
    DefaultFormatSettings().DecimalSeparator = u',';
    // The order of these calls fixes the field numbers that Parse gives the parser and the order
    // of the values in AppendRecord below. A field inserted here needs its value at the same place
    // there.
    fTable.AddField(u"Nr", qvtInt32);
    fTable.AddField(u"CreationDa", qvtDate);
    fTable.AddField(u"DueDate", qvtDate);
    fTable.AddField(u"CompDate", qvtDate);
    fTable.AddField(u"priority", qvtInt32);
    fTable.AddField(u"kategorie", qvtNullString, 30);
    fTable.AddField(u"Projekt", qvtNullString, 30);
    // Unlike the other text fields this one is a wide string, because row 5 stores Cyrillic
    // letters, which code page 1252 cannot represent.
    fTable.AddField(u"Subject", qvtWideString, 40);
    // The blank in the name is deliberate: such a field can only be written in brackets in the
    // filter texts of the cases.
    fTable.AddField(u"Notiz kurz", qvtNullString, 10);
    fTable.AddField(u"complete", qvtBoolean);
    // The dataset serves only to write the records. They stay in fTable after it is freed, and
    // Matches reads them from there.
    TMemDataSet* ds = Create<TMemDataSet>(nullptr);
    ds->SetTable(&fTable);
    ds->Open();
    for (const TTask& t : kTasks) {
      auto value = [](const auto& aOptional) {
        return aOptional ? Variant(*aOptional) : Variant::Null();
      };
      auto date = [](const std::optional<TDateTime>& aDate) {
        return aDate ? Variant::FromDate(*aDate) : Variant::Null();
      };
      // Values go by position in the order of the AddField calls, which differs from the member
      // order of TTask only in the names used.
      ds->AppendRecord({Variant(t.Nr), date(t.Created), date(t.Due), date(t.Completed), value(t.Priority),
                        value(t.Category), value(t.Project), value(t.Subject), value(t.Note),
                        Variant(t.Complete)});
    }
    ds->Free();
  }

  void TearDown() override { DefaultFormatSettings() = fSaved; }

  // Compiles the text to the bytes that Matches wraps in a descriptor. Parser errors pass through
  // as exceptions, which the error test catches.
  std::vector<uint8_t> Parse(std::u16string_view aText, TFilterOptions aOptions)
  {
    TFilterFieldLookup lookup = [this](std::u16string_view aName, TFilterField& aField) {
      // Cases such as "Complete=0" and "[notiz KURZ]" spell names in other letter case than SetUp,
      // so they pass only if this search ignores case.
      int32_t index = fTable.Fields()->IndexOfField(aName);
      if (index < 0)
        return false;
      // Attributes and size are only there to receive the mapper's other results; the parser is
      // given just the data type.
      TFieldAttributes attributes;
      int32_t size;
      TqvBaseVclFieldMapper::GetFieldDefInfo(fTable.Fields()->GetField(index), aField.DataType, attributes, size);
      // Field numbers start at 1 while descriptor indexes start at 0: "Nr" has index 0 and number
      // 1, "priority" index 4 and number 5.
      aField.FieldNo = static_cast<uint16_t>(index + 1);
      aField.Name = aName;
      return true;
    };
    return ParseFilterExpression(aText, aOptions, lookup, qvFilterFieldMap(), 1252, DefaultFormatSettings());
  }

  // The rows the engine accepts.
  std::vector<int> Matches(std::u16string_view aText, TFilterOptions aOptions)
  {
    // Parse runs before the descriptor is created, so a text that fails to compile leaves no
    // object behind. The code page matches the one given to the parser.
    TqvSimpleExpressionFilterDescriptor* descriptor =
        Create<TqvSimpleExpressionFilterDescriptor>(Parse(aText, aOptions), 1252);
    TqvBaseFilterEngine* engine =
        TqvBaseFilterEngine::CreateForDescriptor(TqvBaseFilterEngine::ClassInfo, descriptor, fTable.Fields());
    // Released before the first record is matched, so the engine must not depend on this pointer
    // from here on.
    descriptor->Free();
    engine->ActivateFilter(nullptr);
    std::vector<int> rows;
    // The index i addresses both the table row and kTasks, which gives the result in row order,
    // ready to compare with the expected list as it stands.
    for (size_t i = 0; i < fTable.Rows().size(); ++i)
      if (engine->MatchRecord(fTable.Rows()[i].Data.data()))
        rows.push_back(kTasks[i].Nr);
    engine->Free();
    return rows;
  }

  TMemTable fTable;
  TFormatSettings fSaved;
};

struct TCase {
  const char16_t* Text;
  TFilterOptions Options;
  std::function<bool(const TTask&)> Predicate;
};

// NULL equals no text, not even an empty one.
bool Is(const std::optional<std::u16string>& aValue, std::u16string_view aText)
{
  return aValue && *aValue == aText;
}

bool IsCi(const std::optional<std::u16string>& aValue, std::u16string_view aText)
{
  return aValue && SameText(*aValue, aText);
}

// NULL contains nothing, so a negated call is true for it. The NOT LIKE case thus expects row 6,
// whose subject is NULL.
bool Contains(const std::optional<std::u16string>& aValue, std::u16string_view aText, bool aIgnoreCase)
{
  if (!aValue)
    return false;
  std::u16string text = aIgnoreCase ? LowerCase(*aValue) : *aValue;
  return text.find(aIgnoreCase ? LowerCase(aText) : std::u16string(aText)) != std::u16string::npos;
}

TEST_F(FilterParser, TextsMatchTheirPredicates)
{
  const auto ci = foCaseInsensitive;
  // NULL is the subtle part. "NOT (kategorie='rot')" expects rows 2, 3, 4 and 5, including row 3
  // with no category, while "priority <> 3" expects 2, 4 and 6 and leaves row 3 out. NOT binds
  // tighter than OR: "not complete = true or priority > 2" gives 1, 2, 3 and 5. In predicates, an
  // empty optional compares less than any number, so "t.Priority <= 3" needs the ">= 2" beside it
  // to drop NULL.
  const TCase kCases[] = {
      // The forms the task list builds.
      {u"priority=3", foNone, [](const TTask& t) { return t.Priority == 3; }},
      {u"kategorie='rot'", foNone, [](const TTask& t) { return Is(t.Category, u"rot"); }},
      {u"kategorie='rot' AND complete=0", foNone,
       [](const TTask& t) { return Is(t.Category, u"rot") && !t.Complete; }},
      {u"CreationDa >= '01.03.2024' and CreationDa<='31.03.2024'", foNone,
       [](const TTask& t) { return *t.Created >= D(1, 3) && *t.Created <= D(31, 3); }},
      {u"DueDate >= '15.03.2024'", foNone, [](const TTask& t) { return t.Due && *t.Due >= D(15, 3); }},
      {u"DueDate <= '10.03.2024'", foNone, [](const TTask& t) { return t.Due && *t.Due <= D(10, 3); }},
      {u"CompDate <= '31.03.2024' AND complete=0", foNone,
       [](const TTask& t) { return t.Completed && *t.Completed <= D(31, 3) && !t.Complete; }},
      {u"Complete=0", foNone, [](const TTask& t) { return !t.Complete; }},
      {u"complete=false and Projekt='Haus'", foNone,
       [](const TTask& t) { return !t.Complete && Is(t.Project, u"Haus"); }},
      {u"priority=3 AND Projekt='Garten'", foNone,
       [](const TTask& t) { return t.Priority == 3 && Is(t.Project, u"Garten"); }},
      {u"complete", foNone, [](const TTask& t) { return t.Complete; }},
      // Further forms.
      {u"priority=4 OR kategorie='gr\u00FCn'", foNone,
       [](const TTask& t) { return t.Priority == 4 || Is(t.Category, u"gr\u00FCn"); }},
      {u"NOT (kategorie='rot')", foNone, [](const TTask& t) { return !Is(t.Category, u"rot"); }},
      {u"not complete = true or priority > 2", foNone,
       [](const TTask& t) { return !t.Complete || (t.Priority && *t.Priority > 2); }},
      {u"priority <> 3", foNone, [](const TTask& t) { return t.Priority && *t.Priority != 3; }},
      {u"2 < priority and priority < 4", foNone, [](const TTask& t) { return t.Priority == 3; }},
      {u"CompDate IS NULL", foNone, [](const TTask& t) { return !t.Completed; }},
      {u"kategorie is not null and Projekt = null", foNone,
       [](const TTask& t) { return t.Category && !t.Project; }},
      {u"Subject LIKE 'Brief'", foNone, [](const TTask& t) { return Contains(t.Subject, u"Brief", false); }},
      {u"Subject like '%brief%'", ci, [](const TTask& t) { return Contains(t.Subject, u"brief", true); }},
      {u"Subject NOT LIKE 'e'", foNone, [](const TTask& t) { return !Contains(t.Subject, u"e", false); }},
      {u"Projekt = 'Ga*'", foNone,
       [](const TTask& t) { return t.Project && t.Project->compare(0, 2, u"Ga") == 0; }},
      {u"Projekt = 'ga*'", ci, [](const TTask& t) { return t.Project && SameText(t.Project->substr(0, 2), u"ga"); }},
      {u"Projekt = 'Ga*'", foNoPartialCompare, [](const TTask&) { return false; }},
      {u"Projekt = '*'", foNone, [](const TTask& t) { return t.Project.has_value(); }},
      {u"kategorie = 'ROT'", ci, [](const TTask& t) { return IsCi(t.Category, u"rot"); }},
      {u"kategorie = 'ROT'", foNone, [](const TTask&) { return false; }},
      {u"Subject = 'Peter''s Brief'", foNone, [](const TTask& t) { return Is(t.Subject, u"Peter's Brief"); }},
      {u"Subject = '\u041F\u0440\u0438\u0432\u0435\u0442'", foNone,
       [](const TTask& t) { return Is(t.Subject, u"\u041F\u0440\u0438\u0432\u0435\u0442"); }},
      {u"[Notiz kurz] = 'x' or ([notiz KURZ]='kurz')", foNone,
       [](const TTask& t) { return Is(t.Note, u"x") || Is(t.Note, u"kurz"); }},
      {u"(priority >= 2) AND ((priority <= 3) OR (CreationDa = '29.02.2024'))", foNone,
       [](const TTask& t) { return t.Priority >= 2 && t.Priority <= 3; }},
      {u"priority = '3'", foNone, [](const TTask& t) { return t.Priority == 3; }},
  };
  // The expected rows come from the predicate alone, without parser or engine. An empty list is a
  // valid outcome: the CompDate case with complete=0 matches nothing, as all rows with a
  // completion date are complete. The text is added to the failure output because all cases share
  // one check.
  for (const TCase& c : kCases) {
    std::vector<int> expected;
    for (const TTask& t : kTasks)
      if (c.Predicate(t))
        expected.push_back(t.Nr);
    EXPECT_EQ(Matches(c.Text, c.Options), expected) << Utf16ToUtf8(c.Text);
  }
}

TEST_F(FilterParser, ErrorsNameThePosition)
{
  // Positions count characters from 1 and point at the start of the offending token, or one past
  // the text if it ends too early: "priority = " has 11 characters, so its error is at 12. For a
  // string the position is that of its opening quote.
  const std::pair<const char16_t*, const char16_t*> kCases[] = {
      {u"priority = ", u"Unerwartetes Ende des Filterausdrucks an Position 12"},
      {u"priority = 3 AND", u"Unerwartetes Ende des Filterausdrucks an Position 17"},
      {u"priority = 'x", u"Nicht abgeschlossene Zeichenkette im Filterausdruck an Position 12"},
      {u"prio = 3", u"Feld 'prio' im Filterausdruck an Position 1 nicht gefunden"},
      {u"priority = 'abc'", u"Der Wert 'abc' an Position 12 passt nicht zum Typ des Feldes 'priority'"},
      {u"DueDate > '31.02.2024'", u"Der Wert '31.02.2024' an Position 11 passt nicht zum Typ des Feldes 'DueDate'"},
      {u"complete = 2", u"Der Wert '2' an Position 12 passt nicht zum Typ des Feldes 'complete'"},
      {u"priority = 3.5", u"Der Wert '3,5' an Position 12 passt nicht zum Typ des Feldes 'priority'"},
      {u"priority = 3 )", u"Unerwartetes Symbol ')' im Filterausdruck an Position 14"},
      {u"priority # 3", u"Unerwartetes Symbol '#' im Filterausdruck an Position 10"},
      {u"kategorie", u"Der Ausdruck an Position 1 ist keine Bedingung"},
      {u"priority < NULL", u"NULL an Position 12 kann nur mit = oder <> verglichen werden"},
      {u"Subject LIKE 'a%b'", u"Das LIKE-Muster 'a%b' an Position 14 wird nicht unterst\u00FCtzt"},
      {u"priority LIKE '3'", u"Feld 'priority' an Position 1 kann im Filterausdruck nicht verglichen werden"},
      {u"", u"Unerwartetes Ende des Filterausdrucks an Position 1"},
  };
  for (const auto& [text, message] : kCases) {
    try {
      Parse(text, foNone);
      // Reached only if Parse did not throw. It records the failure without leaving the loop, so
      // the remaining texts are still tried.
      ADD_FAILURE() << "no error for " << Utf16ToUtf8(text);
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(e.Message(), message) << Utf16ToUtf8(text);
    }
  }
  // Nesting deeper than the parser follows is refused, not recursed into.
  std::u16string deep(5000, u'(');
  // Only the exception type is checked here, not the message or position.
  EXPECT_THROW(Parse(deep + u"priority=1", foNone), EDatabaseError);
}

}  // namespace
}  // namespace FilterExpressionParser_test
}  // namespace quill::test
