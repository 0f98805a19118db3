// The task filters: the texts built from a selection, compared with texts
// written out by hand, and the same selections on a real "tasklore" table of
// twenty tasks, whose filtered row counts must equal a count computed here
// from the fixture rows (inclusive bounds, a missing date never matches).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/TaskFilter.h"
#include "platform/DateTime.h"
#include "platform/DbDataSet.h"
#include "platform/DbFields.h"
#include "platform/SysUtils.h"
#include "tests/app/tasklist/TaskTable.h"

namespace tasklore {
namespace TaskFilter_test {
namespace {

namespace pl = quill::platform;

// Takes the day before the month, as in the German texts, so Day(31, 3) is 31 March 2026.
pl::TDateTime Day(int aDay, int aMonth)
{
  return pl::EncodeDate(2026, aMonth, aDay);
}

// One selection with its two expected texts. BaseFilter is the filter without the project
// condition; the project box later builds on it, so the two differ just where a project was
// applied.
struct TFilterCase {
  const char* Name;
  TTaskSelection Selection;
  std::u16string Filter;
  std::u16string BaseFilter;
};

// aWhich picks the date column: 0 creation, 1 due, 2 completion. An empty bound leaves that side
// of the period open.
TTaskSelection Period(int aWhich, std::optional<pl::TDateTime> aVon, std::optional<pl::TDateTime> aBis,
                      bool aOpen = false)
{
  TTaskSelection s;
  s.Auswahl = selZeitraum;
  s.WhichDate = aWhich;
  s.Von = aVon;
  s.Bis = aBis;
  s.OnlyOpen = aOpen;
  return s;
}
// Priority and Category stay unset, so Choice(selPrioritaet) stands for a page that is open with
// nothing chosen on it.
TTaskSelection Choice(int aAuswahl, bool aOpen = false, std::u16string aProject = kAllProjects)
{
  TTaskSelection s;
  s.Auswahl = aAuswahl;
  s.OnlyOpen = aOpen;
  s.Project = std::move(aProject);
  return s;
}
// Priority 0 is a real choice. It differs from "nothing chosen" only by the optional holding a
// value.
TTaskSelection Priority(int aPriority, bool aOpen = false, std::u16string aProject = kAllProjects)
{
  TTaskSelection s = Choice(selPrioritaet, aOpen, std::move(aProject));
  s.Priority = aPriority;
  return s;
}
TTaskSelection Category(std::u16string aCategory, bool aOpen = false)
{
  TTaskSelection s = Choice(selKategorie, aOpen);
  s.Category = std::move(aCategory);
  return s;
}
// Works on its own copy, so the selection passed in keeps its project.
TTaskSelection WithProject(TTaskSelection aSelection, std::u16string aProject)
{
  aSelection.Project = std::move(aProject);
  return aSelection;
}

// The selections and the texts ApplyTaskFilter must give, written by hand.
std::vector<TFilterCase> ApplyCases()
{
  // The texts are compared character by character, so their uneven forms matter: a closed period
  // has no blanks around "<=", a single bound has them, and the open condition is "Complete=0"
  // alone but " AND complete=0" after another one.
  const auto m1 = Day(1, 3), m31 = Day(31, 3);
  return {
      {"Alle", Choice(selAlle), u"", u""},
      {"AlleOpen", Choice(selAlle, true), u"Complete=0", u"Complete=0"},
      {"ZeitraumNothingSet", Period(0, {}, {}), u"", u""},
      {"ZeitraumNothingSetOpen", Period(0, {}, {}, true), u"Complete=0", u"Complete=0"},
      {"ErstelltBoth", Period(0, m1, m31), u"CreationDa >= '01.03.2026' and CreationDa<='31.03.2026'",
       u"CreationDa >= '01.03.2026' and CreationDa<='31.03.2026'"},
      {"ErstelltVon", Period(0, m1, {}), u"CreationDa >= '01.03.2026'", u"CreationDa >= '01.03.2026'"},
      {"ErstelltBis", Period(0, {}, m31), u"CreationDa <= '31.03.2026'", u"CreationDa <= '31.03.2026'"},
      {"FertigBisBoth", Period(1, m1, m31), u"DueDate >= '01.03.2026' and DueDate<='31.03.2026'",
       u"DueDate >= '01.03.2026' and DueDate<='31.03.2026'"},
      {"FertigBisVon", Period(1, m1, {}), u"DueDate >= '01.03.2026'", u"DueDate >= '01.03.2026'"},
      {"FertigBisBis", Period(1, {}, m31), u"DueDate <= '31.03.2026'", u"DueDate <= '31.03.2026'"},
      {"FertigBisNothing", Period(1, {}, {}), u"", u""},
      {"BeendetBoth", Period(2, m1, m31), u"CompDate >= '01.03.2026' and CompDate<='31.03.2026'",
       u"CompDate >= '01.03.2026' and CompDate<='31.03.2026'"},
      {"BeendetVon", Period(2, m1, {}), u"CompDate >= '01.03.2026'", u"CompDate >= '01.03.2026'"},
      {"BeendetBis", Period(2, {}, m31), u"CompDate <= '31.03.2026'", u"CompDate <= '31.03.2026'"},
      {"BeendetBothOpen", Period(2, m1, m31, true),
       u"CompDate >= '01.03.2026' and CompDate<='31.03.2026' AND complete=0",
       u"CompDate >= '01.03.2026' and CompDate<='31.03.2026' AND complete=0"},
      {"PriorityHoch", Priority(3), u"priority=3", u"priority=3"},
      {"PrioritySehrNiedrigOpen", Priority(0, true), u"priority=0 AND complete=0", u"priority=0 AND complete=0"},
      {"PriorityNothingChosen", Choice(selPrioritaet), u"", u""},
      {"PriorityNothingChosenOpen", Choice(selPrioritaet, true), u"Complete=0", u"Complete=0"},
      {"CategoryApostrophe", Category(u"Kunde O'Neil"), u"kategorie='Kunde O''Neil'", u"kategorie='Kunde O''Neil'"},
      {"CategoryRotOpen", Category(u"rot", true), u"kategorie='rot' AND complete=0", u"kategorie='rot' AND complete=0"},
      {"CategoryNothingChosen", Choice(selKategorie), u"", u""},
      {"PriorityProject", Priority(3, false, u"Haus"), u"priority=3 and Projekt='Haus'", u"priority=3"},
      {"PeriodProject", WithProject(Period(1, m1, m31), u"Garten"),
       u"DueDate >= '01.03.2026' and DueDate<='31.03.2026' and Projekt='Garten'",
       u"DueDate >= '01.03.2026' and DueDate<='31.03.2026'"},
      // Nothing chosen on the page: the project box is not applied.
      {"ProjectAlone", Choice(selAlle, false, u"Haus"), u"", u""},
      {"ProjectAloneNothingChosen", Choice(selKategorie, false, u"Haus"), u"", u""},
      {"ProjectAlonePeriodNotSet", WithProject(Period(1, {}, {}), u"Garten"), u"", u""},
      {"ProjectOpenOnly", Choice(selPrioritaet, true, u"Haus"), u"Complete=0 and Projekt='Haus'", u"Complete=0"},
      {"ProjectAlleLowerCase", Priority(3, false, u"alle"), u"priority=3", u"priority=3"},
  };
}

TEST(TaskFilterTest, ApplyTaskFilterBuildsTheHandWrittenTexts)
{
  for (const auto& c : ApplyCases()) {
    SCOPED_TRACE(c.Name);
    // The expected texts hold dates such as '01.03.2026', so the default format settings must be
    // the German ones when this runs.
    const TTaskFilter got = ApplyTaskFilterResult(c.Selection, pl::DefaultFormatSettings());
    EXPECT_EQ(pl::Utf16ToUtf8(got.Filter), pl::Utf16ToUtf8(c.Filter));
    EXPECT_EQ(pl::Utf16ToUtf8(got.BaseFilter), pl::Utf16ToUtf8(c.BaseFilter));
    // ApplyTaskFilter always leaves filtering on, an empty text included.
    EXPECT_TRUE(got.Filtered);
  }
}

// The project box works from the base filter, which is why choosing "Alle" can bring back the
// period text unchanged. SelectAllResult drops the project unless open only is set, and with
// neither condition filtering is switched off. The word "Alle" is matched in upper case too, and
// an apostrophe in a project name is doubled.
TEST(TaskFilterTest, AllTasksAndTheProjectBoxCombineWithTheBaseFilter)
{
  const std::u16string period = u"DueDate >= '01.03.2026' and DueDate<='31.03.2026'";
  struct {
    const char* Name;
    TTaskFilter Got;
    TTaskFilter Expected;
  } cases[] = {
      {"AlleNotOpen", SelectAllResult(false, u"Haus"), {u"", false, u""}},
      {"AlleOpen", SelectAllResult(true, u"Alle"), {u"complete=false", true, u"complete=false"}},
      {"AlleOpenUpper", SelectAllResult(true, u"ALLE"), {u"complete=false", true, u"complete=false"}},
      {"AlleOpenProject", SelectAllResult(true, u"Haus"),
       {u"complete=false and Projekt='Haus'", true, u"complete=false"}},
      {"ProjectOnPeriod", ProjectChangeResult(period, u"Garten"),
       {period + u" AND Projekt='Garten'", true, period}},
      {"AlleRestoresPeriod", ProjectChangeResult(period, u"Alle"), {period, true, period}},
      {"ProjectWithoutBase", ProjectChangeResult(u"", u"O'Hara"), {u"Projekt='O''Hara'", true, u""}},
      {"AlleWithoutBase", ProjectChangeResult(u"", u"Alle"), {u"", false, u""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(pl::Utf16ToUtf8(c.Got.Filter), pl::Utf16ToUtf8(c.Expected.Filter));
    // Unlike ApplyTaskFilter, these two functions switch filtering off when the text is empty, so
    // the flag belongs to the expected result.
    EXPECT_EQ(c.Got.Filtered, c.Expected.Filtered);
    EXPECT_EQ(pl::Utf16ToUtf8(c.Got.BaseFilter), pl::Utf16ToUtf8(c.Expected.BaseFilter));
  }
}

// ---- The same selections on the real engine.

struct TFixtureTask {
  std::optional<pl::TDateTime> Created, Due, Completed;
  bool Complete;
  int Priority;
  std::u16string Category, Project;
};

// Builds the rows from remainders of the index, so they are the same in every run. Row 0, for
// example, was created on 26 February (-3), is due on 16 March (+15), was completed on 1 April
// (+31), and has priority 0, category rot and project Haus.
std::vector<TFixtureTask> FixtureTasks()
{
  std::vector<TFixtureTask> tasks;
  const std::u16string categories[] = {u"rot", u"Kunde O'Neil", u"blau", u""};
  const std::u16string projects[] = {u"Haus", u"Garten", u"O'Hara", u""};
  for (int i = 0; i < 20; ++i) {
    TFixtureTask t;
    // Dates around March 2026, bounds (1.3. and 31.3.) hit exactly, some
    // dates missing.
    const int spread[] = {-3, 0, 5, 15, 30, 31, 40};
    // Rows 5, 11 and 17 have no creation date, and rows 4, 9, 14 and 19 no due date. The shifts of
    // 3 and 5 in the next dates keep the dates within one row different, so a filter on the wrong
    // column has a chance to show.
    if (i % 6 != 5)
      t.Created = Day(1, 3) + spread[i % 7];
    if (i % 5 != 4)
      t.Due = Day(1, 3) + spread[(i + 3) % 7];
    t.Complete = i % 3 == 0;
    // Rows 1, 5, 13 and 17 are the open ones with a completion date. Rows 5, 13 and 17 fall into
    // March, the last two exactly on its bounds, so the completion period with open only has rows
    // to find.
    if (t.Complete || i % 4 == 1)  // an open task may keep an old completion date
      t.Completed = Day(1, 3) + spread[(i + 5) % 7];
    t.Priority = i % 5;
    t.Category = categories[i % 4];
    // Halving the index makes the project change every second row, so it does not run in step with
    // the category.
    t.Project = projects[(i / 2) % 4];
    tasks.push_back(t);
  }
  return tasks;
}

// Whether the selection narrows the list by anything but the project.
bool NarrowsByPage(const TTaskSelection& aSelection)
{
  // The optionals are tested for holding a value, not for the value itself, so priority 0 counts
  // as narrowing. Open only is enough on its own.
  switch (aSelection.Auswahl) {
    case selZeitraum: return aSelection.OnlyOpen || aSelection.Von || aSelection.Bis;
    case selPrioritaet: return aSelection.OnlyOpen || aSelection.Priority;
    case selKategorie: return aSelection.OnlyOpen || aSelection.Category;
    default: return aSelection.OnlyOpen;
  }
}

// The reference for the engine: it decides from the selection alone and does not look at the
// filter text, so a wrong text cannot make both sides wrong in the same way.
bool Matches(const TFixtureTask& aTask, const TTaskSelection& aSelection)
{
  auto inRange = [&](const std::optional<pl::TDateTime>& aDate) {
    // Without bounds there is no date condition, so rows with a missing date pass too. As soon as
    // one bound is set, they drop out.
    if (!aSelection.Von && !aSelection.Bis)
      return true;
    if (!aDate)
      return false;
    return (!aSelection.Von || *aDate >= *aSelection.Von) && (!aSelection.Bis || *aDate <= *aSelection.Bis);
  };
  bool ok = true;
  if (aSelection.Auswahl == selZeitraum) {
    // The order must follow the numbers of WhichDate (0 creation, 1 due, 2 completion), as it is
    // used directly as the index.
    const std::optional<pl::TDateTime>* dates[] = {&aTask.Created, &aTask.Due, &aTask.Completed};
    ok = inRange(*dates[aSelection.WhichDate]);
  } else if (aSelection.Auswahl == selPrioritaet && aSelection.Priority) {
    // Reached only with a priority chosen; otherwise ok stays true and the page lets every row
    // through.
    ok = aTask.Priority == *aSelection.Priority;
  } else if (aSelection.Auswahl == selKategorie && aSelection.Category) {
    ok = aTask.Category == *aSelection.Category;
  }
  if (aSelection.OnlyOpen)
    ok = ok && !aTask.Complete;
  if (!IsAllProjects(aSelection.Project))
    ok = ok && aTask.Project == aSelection.Project;
  return ok;
}

int CountRows(pl::TDataSet& aTable, const TTaskFilter& aFilter)
{
  // Filtering is off while the text changes, so the count does not depend on the filter left by
  // the call before.
  aTable.SetFiltered(false);
  aTable.SetFilterText(aFilter.Filter);
  aTable.SetFiltered(aFilter.Filtered);
  int count = 0;
  // Walks the rows instead of asking for a count, so it counts what the filtered data set really
  // delivers.
  for (aTable.First(); !aTable.Eof(); aTable.Next())
    ++count;
  return count;
}

TEST(TaskFilterTest, FilteredRealTableHasTheReferenceRowCounts)
{
  auto table = test::NewRealTaskTable();
  pl::TDataSet& tasks = *table->NewDataSet();
  tasks.Open();
  const auto fixture = FixtureTasks();
  int n = 0;
  for (const auto& t : fixture) {
    tasks.Append();
    tasks.FieldByName(u"key")->SetAsString(u"k" + pl::IntToStr(n));
    // The number is raised here, after the key has used it, so key and subject of a row carry the
    // same one: k0 and "Aufgabe 0".
    tasks.FieldByName(u"subject")->SetAsString(u"Aufgabe " + pl::IntToStr(n++));
    auto setDate = [&](const char16_t* aField, const std::optional<pl::TDateTime>& aDate) {
      // A missing date leaves the field unset, which is how the table comes to hold rows that no
      // date bound may match.
      if (aDate)
        tasks.FieldByName(aField)->SetAsDateTime(*aDate);
    };
    setDate(u"creationDa", t.Created);
    setDate(u"dueDate", t.Due);
    setDate(u"CompDate", t.Completed);
    tasks.FieldByName(u"Complete")->SetAsBoolean(t.Complete);
    tasks.FieldByName(u"Priority")->SetAsInteger(t.Priority);
    tasks.FieldByName(u"Kategorie")->SetAsString(t.Category);
    tasks.FieldByName(u"Projekt")->SetAsString(t.Project);
    tasks.Post();
  }
  // Makes sure that all rows are stored and visible with no filter. Otherwise the later counts
  // would compare against an incomplete table.
  ASSERT_EQ(CountRows(tasks, {}), 20);

  // Counts the matching fixture rows and expects the table to show as many under the given filter.
  // It returns the expected count so that the caller can judge how telling the case was.
  auto check = [&](const char* aName, const TTaskSelection& aSelection, const TTaskFilter& aFilter) {
    SCOPED_TRACE(aName);
    SCOPED_TRACE(pl::Utf16ToUtf8(aFilter.Filter));
    int expected = 0;
    for (const auto& t : fixture)
      expected += Matches(t, aSelection) ? 1 : 0;
    EXPECT_EQ(CountRows(tasks, aFilter), expected);
    return expected;
  };
  int nonTrivial = 0;
  for (const auto& c : ApplyCases()) {
    // ApplyTaskFilter applies the project only on top of a narrowing page.
    const TTaskSelection reference = NarrowsByPage(c.Selection) ? c.Selection : WithProject(c.Selection, kAllProjects);
    // The filter is built from the case's own selection and only the reference has its project
    // removed. For "ProjectAlone" both sides must therefore give all 20 rows.
    const int expected = check(c.Name, reference, ApplyTaskFilterResult(c.Selection, pl::DefaultFormatSettings()));
    // A count of 0 or 20 would also be reached by a filter that rejects or accepts everything, so
    // only counts in between are taken as evidence.
    nonTrivial += expected > 0 && expected < 20 ? 1 : 0;
  }
  // The fixture really narrows the list for most selections.
  EXPECT_GE(nonTrivial, 15);
  // "Alle Aufgaben anzeigen" with open only, with and without a project,
  // and the project box on top of a period filter and on its own.
  for (const std::u16string project : {u"Alle", u"Haus", u"O'Hara"}) {
    SCOPED_TRACE(pl::Utf16ToUtf8(project));
    check("SelectAllOpen", Choice(selAlle, true, project), SelectAllResult(true, project));
    // The reference has no project although one is passed to SelectAllResult: without open only
    // the project is ignored and all rows show.
    check("SelectAll", Choice(selAlle, false), SelectAllResult(false, project));
    TTaskSelection period = WithProject(Period(1, Day(1, 3), Day(31, 3)), project);
    // The base is built without the project, as it stands before the box is used.
    // ProjectChangeResult then adds the project, and the rows must be those of the period and
    // project chosen together.
    const TTaskFilter base = ApplyTaskFilterResult(WithProject(period, kAllProjects), pl::DefaultFormatSettings());
    check("ProjectOnPeriod", period, ProjectChangeResult(base.BaseFilter, project));
    // Here a project alone does narrow the list, unlike in ApplyTaskFilter, so the reference keeps
    // it. With "O'Hara" the doubled apostrophe is also read by the engine.
    check("ProjectAlone", Choice(selAlle, false, project), ProjectChangeResult(u"", project));
  }
}

}  // namespace
}  // namespace TaskFilter_test
}  // namespace tasklore
