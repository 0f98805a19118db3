// Foreign keys end to end on real tables: a project table as master and the
// task table as detail, joined with AddForeignKey; the referential-integrity
// engine then refuses orphans and carries out each delete action.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdDataDictionaryRefInt.h"
#include "engine/sql/ddl/qvsqlForeignKey.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/qvsqlException.h"
#include "tests/engine/sql/ddl/SqlTaskTableSupport.h"
#include "tests/engine/sql/fakes/SqlFakeFrontEnd.h"
#include "tests/engine/sql/fakes/SqlTreeBuilder.h"

namespace quill::test {
namespace qvsqlProxiesTableReferences_test {
namespace {

using platform::Variant;

// Builds master and detail tables through the table proxy, joins them, and judges the result by
// what later inserts and deletes do. The fixture's helpers open a fresh proxy per call, so each
// step sees the dictionary as the last restructure left it. A test creates the tables first, adds
// the constraint next, and only then inserts, deletes and compares the remaining rows. The later
// tests look at the stored side instead: index names, reference descriptors, error texts and the
// tables a check constraint names.
constexpr int32_t kTasksPerCase = 200;
constexpr int32_t kProjectColumn = 7;  // "Projekt" of the task table
constexpr char16_t kDetailIndex0[] = u"$SQL$FOREIGNKEY$DETAIL$INDEX#0$Projekte";

// The text of what aAction raises.
std::string Text(const std::function<void()>& aAction)
{
  // Only EqvBaseException is turned into text; an exception outside that family passes through and
  // fails the test by itself.
  try {
    aAction();
  } catch (const EqvBaseException& e) {
    return e.what();
  }
  // A marker instead of an empty string, so a comparison with an expected message fails readably
  // when the action succeeds.
  return "(nothing raised)";
}

// Adds the master side to the task table fixture. The helpers that insert and delete return the
// engine's error code instead of asserting, because a refusal is often the expected outcome.
class SqlTableReferencesTest : public SqlTaskTableTest {
 protected:
  // Projects 0 .. 9 with a unique key "ByNr" (NULLs may repeat).
  void CreateProjects(std::u16string_view aName = u"Projekte")
  {
    auto dict = Dictionary({{u"Nr", qvtInt32}, {u"Name", qvtNullString, 30}});
    // The foreign key refers to this index by name, so the name here and the IndexName in
    // ProjectKey must stay the same.
    TqvIndexDescriptor* key = dict->EnsureIndicesDescriptor()->AddIndex(u"ByNr", 0, idUniqueIgnoreNulls, u"");
    static_cast<TqvCompKeyDescriptor*>(key->GetKeyDescriptor())->AddKeyField(0);
    CreateTable(aName, dict.get());
    TProxyPtr projects = Open(aName);
    for (int32_t nr = 0; nr < 10; ++nr) {
      projects->InitRecord();
      projects->GetField(0)->SetValue(Variant(nr), false, true);
      projects->GetField(1)->SetValue(Variant(u"Projekt " + platform::IntToStr(nr)), false, true);
      // ASSERT leaves only this helper when it fails; the calling test runs on with fewer
      // projects.
      ASSERT_EQ(projects->InsertRecord(false), 0);
    }
  }
  // The detail column is given by number and the master column by name. An empty aName leaves the
  // constraint unnamed, and it is then found under the name of its detail index. Updates are
  // restricted whichever delete action is chosen.
  static TqvSqlForeignKeyConstraint ProjectKey(int32_t aDeleteAction, std::u16string aName = u"")
  {
    TqvSqlForeignKeyConstraint constraint;
    constraint.Name = std::move(aName);
    constraint.ReferencedTable = u"Projekte";
    constraint.IndexName = u"ByNr";
    constraint.AddColumn(kProjectColumn, qvtInt32);
    constraint.AddForeignColumn(u"Nr");
    constraint.DeleteAction = aDeleteAction;
    constraint.UpdateAction = TqvSqlForeignKeyConstraint::faRestrict;
    return constraint;
  }
  // Returns the code of the insert, so a test can expect 0 for an existing project and something
  // else for an orphan.
  TqvErrorCode InsertTask(std::u16string_view aKey, const Variant& aProject)
  {
    TProxyPtr tasks = Open(kTasks);
    tasks->InitRecord();
    tasks->FieldByName(u"ID")->SetValue(Variant(aKey), false, true);
    tasks->FieldByName(u"Projekt")->SetValue(aProject, false, true);
    return tasks->InsertRecord(true);
  }
  // Finds the project through its unique key and deletes the current record. A missing project
  // also gives a code other than 0, so a caller expecting a refusal should check ProjectCount as
  // well.
  TqvErrorCode DeleteProject(int32_t aNr)
  {
    TProxyPtr projects = Open(u"Projekte");
    projects->SetActiveIndex(u"ByNr");
    projects->SetRangeEqual(Variant(aNr));
    if (!projects->First())
      return qvErrRecNotFound;
    return projects->DeleteRecord();
  }
  // Project texts of the tasks, by key.
  std::map<std::u16string, std::u16string> ProjectOfTasks()
  {
    // The values are the texts ReadRows yields: project 3 reads "3", and a NULL reads "<null>".
    std::map<std::u16string, std::u16string> projects;
    for (const auto& [key, row] : ReadRows())
      projects[key] = row.at(u"Projekt");
    return projects;
  }
  size_t ProjectCount()
  {
    size_t count = 0;
    // Returning true keeps the scan going to the last row.
    Open(u"Projekte")->FindMatching(false, true, [&] {
      ++count;
      return true;
    });
    return count;
  }
};

// Runs the same steps once per delete action: join, insert an orphan and a valid task, delete
// project 3, compare all tasks. The expected rows are worked out from the snapshot taken before
// the join, so a task lost or altered on the way also shows up.
TEST_F(SqlTableReferencesTest, AForeignKeyRefusesOrphansAndCarriesOutEachDeleteAction)
{
  struct TCase {
    const char* Name;
    int32_t DeleteAction;
    // Only zero or not zero is compared; the 1 of the restrict case stands for no particular code.
    TqvErrorCode DeleteResult;  // 0 or refused (not 0)
    std::u16string ProjectAfter;  // the tasks of project 3 afterwards ("" gone)
  };
  const std::vector<TCase> cases = {
      {"cascade", TqvSqlForeignKeyConstraint::faCascade, 0, u""},
      {"restrict", TqvSqlForeignKeyConstraint::faRestrict, 1, u"3"},
      {"set null", TqvSqlForeignKeyConstraint::faSetNull, 0, u"<null>"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh pair per case.
    fDatabase->TableDelete(kTasks, u"");
    // The detail table goes first, so that no task still refers to the master when it is dropped.
    fDatabase->TableDelete(u"Projekte", u"");
    CreateProjects();
    CreateTasks(kTasksPerCase);
    // Taken before the foreign key is added, because adding it rewrites the task table.
    const std::map<std::u16string, std::u16string> before = ProjectOfTasks();

    // The temporary proxy ends with this statement; the next line opens the table anew and so
    // reads the changed dictionary.
    Open(kTasks)->AddForeignKey(ProjectKey(c.DeleteAction, u"TaskProject"), nullptr);
    TProxyPtr tasks = Open(kTasks);
    ASSERT_TRUE(tasks->HasIndex(kDetailIndex0));
    // The constraint was added as "TaskProject", so this lookup also shows that letter case does
    // not matter.
    EXPECT_EQ(tasks->FindConstraintIndexName(u"taskproject", false), kDetailIndex0);
    tasks.reset();
    EXPECT_EQ(ProjectOfTasks(), before) << "the restructure kept every task";

    // Projects run from 0 to 9. The refused row must leave no trace either: "orphan" is absent
    // from the map expected at the end.
    EXPECT_NE(InsertTask(u"orphan", Variant(99)), 0) << "no project 99";
    EXPECT_EQ(InsertTask(u"neu", Variant(4)), 0);

    const TqvErrorCode deleted = DeleteProject(3);
    EXPECT_EQ(deleted != 0, c.DeleteResult != 0);
    // Follows the actual result: 9 projects after a delete, 10 after a refusal. A restrict case
    // that removed the project and still reported an error would fail here.
    EXPECT_EQ(ProjectCount(), deleted == 0 ? 9u : 10u);
    std::map<std::u16string, std::u16string> expected = before;
    expected[u"neu"] = u"4";
    // Cascade has an empty ProjectAfter, so each task with "3" is erased. Set null turns "3" into
    // "<null>", and restrict writes "3" over "3", which changes nothing. The task "neu" belongs to
    // project 4 and stays in every case.
    for (auto it = expected.begin(); it != expected.end();) {
      if (it->second == u"3" && c.ProjectAfter.empty()) {
        // erase returns the following element, so the loop must not advance again.
        it = expected.erase(it);
        continue;
      }
      if (it->second == u"3")
        it->second = c.ProjectAfter;
      ++it;
    }
    EXPECT_EQ(ProjectOfTasks(), expected);
  }
}

TEST_F(SqlTableReferencesTest, ReferencesAreFoundDroppedAndNumberedPerMaster)
{
  CreateProjects();
  CreateTasks(kTasksPerCase);
  Open(kTasks)->AddForeignKey(ProjectKey(TqvSqlForeignKeyConstraint::faCascade), nullptr);
  // The entry names the master before the arrow and the detail after it.
  EXPECT_EQ(fProxyDatabase.ForeignKeys, std::vector<std::u16string>{u"Projekte<-Aufgaben"});

  // A second key to the same master: the next detail index number.
  TqvSqlForeignKeyConstraint second = ProjectKey(TqvSqlForeignKeyConstraint::faCascade);
  second.Name = u"Zweiter";
  Open(kTasks)->AddForeignKey(second, nullptr);
  TProxyPtr tasks = Open(kTasks);
  EXPECT_TRUE(tasks->HasIndex(kDetailIndex0));
  // The number at the end of the prefix counts the keys to this master: the first took #0, this
  // one #1.
  EXPECT_EQ(tasks->FindConstraintIndexName(u"Zweiter", false), u"$SQL$FOREIGNKEY$DETAIL$INDEX#1$Projekte");
  EXPECT_EQ(tasks->FindConstraintIndexName(kDetailIndex0, false), kDetailIndex0)
      << "an unnamed key is named after its index";

  // Who refers to whom.
  EXPECT_TRUE(tasks->ReferencesTable(u"projekte"));
  EXPECT_FALSE(tasks->ReferencesTable(u"Gruppe"));
  TProxyPtr projects = Open(u"Projekte");
  EXPECT_FALSE(projects->ReferencesTable(kTasks)) << "the master's actions require nothing of the tasks";
  std::u16string referrer;
  // The result says whether a reference exists, and the second argument receives the name of the
  // referring table.
  EXPECT_TRUE(projects->IndexReferencedBy(u"ByNr", referrer));
  EXPECT_EQ(referrer, kTasks);
  EXPECT_EQ(Text([&] { projects->IndexReferencedBy(u"Nix", referrer); }),
            "Index descriptor for index \"Nix\" not found");
  projects.reset();

  // Dropping both detail references: orphans are accepted again.
  tasks->DropReference(u"Projekte", u"ByNr", kDetailIndex0);
  // The master is written in other letter case and its index is left empty; the detail index name
  // is enough to pick out the reference.
  Open(kTasks)->DropReference(u"PROJEKTE", u"", u"$SQL$FOREIGNKEY$DETAIL$INDEX#1$Projekte");
  tasks = Open(kTasks);
  auto* integrity =
      dynamic_cast<TqvRefIntegrityDescriptor*>(FindRefIntegrityDescriptor(tasks->GetCursor()->GetDictionary()));
  // The descriptor itself outlives its last reference, so the check is for a count of 0 and not
  // for a missing descriptor.
  ASSERT_NE(integrity, nullptr);
  EXPECT_EQ(integrity->GetReferenceCount(), 0);
  tasks.reset();
  // The same insert is refused in the first test, where the key is in force.
  EXPECT_EQ(InsertTask(u"orphan", Variant(99)), 0);
}

TEST_F(SqlTableReferencesTest, ASelfReferenceKeepsBothSidesInOneTable)
{
  auto dict = Dictionary({{u"Nr", qvtInt32}, {u"Eltern", qvtInt32}});
  AddIndex(dict.get(), u"ByNr", {0});
  // Made unique after the fact, since a referenced key must identify one row; this mode lets NULLs
  // repeat.
  dict->GetIndicesDescriptor()->GetIndexByName(u"ByNr")->SetDuplicates(idUniqueIgnoreNulls);
  CreateTable(u"Baum", dict.get());
  TqvSqlForeignKeyConstraint constraint;
  // Lower case on purpose: the table must still be recognised as "Baum" itself.
  constraint.ReferencedTable = u"baum";
  constraint.IndexName = u"ByNr";
  constraint.AddColumn(1, qvtInt32);
  constraint.AddForeignColumn(u"Nr");
  constraint.DeleteAction = TqvSqlForeignKeyConstraint::faCascade;
  Open(u"Baum")->AddForeignKey(constraint, nullptr);
  EXPECT_TRUE(fProxyDatabase.ForeignKeys.empty()) << "no second table involved";

  // Opens the table for each row, so a parent has to be stored before its child is inserted: 1,
  // then 2 under 1, then 3 under 2.
  const auto insert = [&](int32_t aNr, const Variant& aParent) {
    TProxyPtr tree = Open(u"Baum");
    tree->InitRecord();
    tree->GetField(0)->SetValue(Variant(aNr), false, true);
    tree->GetField(1)->SetValue(aParent, false, true);
    return tree->InsertRecord(true);
  };
  EXPECT_EQ(insert(1, Variant::Null()), 0) << "a root has no parent";
  EXPECT_EQ(insert(2, Variant(1)), 0);
  EXPECT_EQ(insert(3, Variant(2)), 0);
  EXPECT_NE(insert(4, Variant(7)), 0) << "no node 7";
  EXPECT_EQ(insert(5, Variant::Null()), 0);

  TProxyPtr tree = Open(u"Baum");
  tree->SetActiveIndex(u"ByNr");
  tree->SetRangeEqual(Variant(1));
  ASSERT_TRUE(tree->First());
  EXPECT_EQ(tree->DeleteRecord(), 0);
  // Without this the scan would stay within the range of key 1, which is now empty, and find
  // nothing.
  tree->CancelRange();
  std::vector<int32_t> left;
  tree->FindMatching(false, true, [&] {
    Variant nr;
    tree->GetField(0)->GetValue(nr);
    left.push_back(nr.AsInteger());
    return true;
  });
  // Deleting 1 takes 2, and deleting 2 takes 3. Node 4 was never stored, and 5 is a root of its
  // own.
  EXPECT_EQ(left, std::vector<int32_t>{5}) << "the cascade went down the whole branch";
}

TEST_F(SqlTableReferencesTest, MasterColumnsAndRefusalsOfTheReferenceOperations)
{
  CreateProjects();
  CreateTasks(20);
  // Named columns that are not the master's: its first unique key of that
  // width; none of that width is refused.
  TProxyPtr projects = Open(u"Projekte");
  // Two columns are asked for, but the only unique key of Projekte has one.
  EXPECT_EQ(Text([&] { projects->AddReference(kTasks, u"X", 0, 1, false, {u"A", u"B"}); }),
            "The master table in a references clause must have a unique or primary key that matches the "
            "referenced columns");
  // With the flag true the names are checked against the master, and "Projekt" is a column of the
  // tasks, not of Projekte.
  EXPECT_EQ(Text([&] { projects->AddReference(kTasks, u"X", 0, 1, true, {u"Projekt"}); }),
            "Invalid master column (Projekt) in REFERENCES clause");
  // The same column name passes with the flag false: one column is wanted, and ByNr is a unique
  // key one column wide.
  projects->AddReference(kTasks, u"ByPrio", 0, 1, false, {u"Projekt"});
  projects = Open(u"Projekte");
  auto* integrity =
      dynamic_cast<TqvRefIntegrityDescriptor*>(FindRefIntegrityDescriptor(projects->GetCursor()->GetDictionary()));
  // Catches both a dictionary without a descriptor and one of another type, since the dynamic_cast
  // gives null for either.
  ASSERT_NE(integrity, nullptr);
  TqvReferenceDescriptor* reference = integrity->GetReference(0);
  EXPECT_EQ(reference->GetTargetCursor()->GetTableName(), kTasks);
  EXPECT_EQ(reference->GetTargetIndexName(), u"ByPrio");
  ASSERT_EQ(reference->GetSourceCount(), 1);
  EXPECT_EQ(static_cast<TqvFieldSourceDescriptor*>(reference->GetSource(0))->GetFieldNumber(), 0)
      << "the key field of ByNr";
  ASSERT_EQ(reference->GetActionCount(), 2);
  EXPECT_TRUE(reference->GetAction(0)->Is<TqvBlockModifyActionDescriptor>());
  EXPECT_TRUE(reference->GetAction(1)->Is<TqvCascadeDeleteActionDescriptor>());
  EXPECT_TRUE(reference->GetAction(1)->GetNullOption());

  TProxyPtr tasks = Open(kTasks);
  // The reference added above is stored with Projekte; the task table holds none that could be
  // dropped.
  EXPECT_EQ(Text([&] { tasks->DropReference(u"Projekte", u"", u"ByID"); }), "No RI descriptor found");
  std::vector<std::unique_ptr<TqvIndexFieldDef>> defs;
  defs.push_back(std::make_unique<TqvIndexFieldDef>(1, nbTop, false, false, 0, false, false, false, false, false));
  // The last argument claims the constraint name "Vergeben" for an index. The foreign key below is
  // refused for it, so the names are shared between both kinds.
  tasks->CreateIndexFromDefs(u"Named", 2, false, defs, u"Vergeben");
  TqvSqlForeignKeyConstraint duplicate = ProjectKey(0, u"Vergeben");
  EXPECT_EQ(Text([&] { tasks->AddForeignKey(duplicate, nullptr); }), "Duplicate constraint name:Vergeben");
}

// The tables a check constraint names come from its parsed condition.
TEST_F(SqlTableReferencesTest, CheckConstraintsReferToWhatTheirConditionNames)
{
  CreateTasks(0);
  sqltest::TFakeFrontEnd frontEnd;
  // The condition is parsed inside a complete SELECT, and the registered text must match that
  // statement exactly, closing semicolon included.
  frontEnd.Register(u"SELECT * FROM x WHERE Projekt >= 0;", [](const TTokenList&) {
    sqltest::TSqlTreeBuilder b;
    // The referenced table comes from this statement's Tables, not from the SQL text, which names
    // only x.
    b.Statement(u"check", [](sqltest::TFakeStatement& s) { s.Tables = {u"Projekte"}; });
    return b.Build();
  });
  TProxyPtr tasks = Open(kTasks);
  EXPECT_FALSE(tasks->CheckConstraintReferences(u"Projekte", u""));
  // Without an SQL engine registered no row could be checked while the
  // table is rewritten: an empty table takes the constraint.
  tasks->AddCheckConstraint(u"P", u"Projekt >= 0");
  tasks = Open(kTasks);
  EXPECT_TRUE(tasks->CheckConstraintReferences(u"Projekte", u""));
  EXPECT_TRUE(tasks->ReferencesTable(u"Projekte")) << "through its check constraint";
  EXPECT_FALSE(tasks->CheckConstraintReferences(u"Gruppe", u""));
  // Shows that the answers came from parsing the stored condition in its wrapped form.
  EXPECT_EQ(fProxyDatabase.Parsed.back(), u"SELECT * FROM x WHERE Projekt >= 0;");
}

}  // namespace
}  // namespace qvsqlProxiesTableReferences_test
}  // namespace quill::test
