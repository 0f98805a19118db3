// DROP TABLE as SQL text on the real engine: its referrer checks, the
// foreign keys it undoes, the triggers it deletes, and its stored and text
// forms.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdDataDictionaryRefInt.h"
#include "engine/sql/ddl/qvsqlDataDefDrop.h"
#include "platform/FileFaults.h"
#include "platform/Streams.h"
#include "tests/engine/sql/ddl/SqlDdlTestSupport.h"

namespace quill::test {
namespace qvsqlDataDefDrop_test {
namespace {

// Each test runs DROP TABLE as SQL text through the fixture and compares the returned text, "done"
// or the error message, then looks at what is left: tables, stored routines, reference counts and
// rows. Every test here starts from a fresh Aufgaben table with 50 rows, so a refused drop can be
// shown to have lost no data.
class SqlDropTableTest : public SqlDdlTest {
 protected:
  void SetUp() override
  {
    SqlDdlTest::SetUp();
    CreateTasks(50);
  }
  // The number of references a table's dictionary holds.
  int32_t ReferenceCount(std::u16string_view aTable)
  {
    // The proxy is local, so the table is released on return. A table still held open would make a
    // later DROP TABLE fail for want of exclusive use.
    TProxyPtr table = Open(aTable);
    auto* integrity =
        dynamic_cast<TqvRefIntegrityDescriptor*>(FindRefIntegrityDescriptor(table->GetCursor()->GetDictionary()));
    // Zero stands both for a dictionary without an integrity descriptor and for a descriptor whose
    // references are all gone.
    return integrity ? integrity->GetReferenceCount() : 0;
  }
};

TEST_F(SqlDropTableTest, StoredReferrersRefuseTheDrop)
{
  struct Case {
    TRoutineKind Kind;
    std::u16string Word;
  };
  // The four kinds differ only in the word the message puts before the name.
  for (const Case& c : {Case{TRoutineKind::Trigger, u"the trigger"},
                        Case{TRoutineKind::Function, u"the user-defined function"},
                        Case{TRoutineKind::Procedure, u"the stored procedure"}, Case{TRoutineKind::View, u"the view"}}) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Word));
    // A trigger on another table that reads this one.
    Store(c.Kind, u"Leser", {u"Aufgaben"}, c.Kind == TRoutineKind::Trigger ? u"Andere" : u"");
    EXPECT_EQ(Run(u"DROP TABLE Aufgaben"),
              u"The table \"Aufgaben\" cannot be dropped. It is referred to from " + c.Word + u" \"Leser\"");
    // The referrer is removed before the next pass, so each message can only come from that pass's
    // kind, and the plain drop at the end of the test meets no referrer.
    Forget(c.Kind, u"Leser");
  }
  EXPECT_TRUE(Proxy().TableExists(u"Aufgaben"));
  EXPECT_EQ(ReadRows().size(), 50u);

  // Missing and busy tables, with the position of the name.
  EXPECT_EQ(Run(u"DROP TABLE IF EXISTS Nirgends"), u"done");
  // Positions count from 1: "DROP TABLE " takes 11 characters, so the name starts at 12.
  EXPECT_EQ(Run(u"DROP TABLE Nirgends"), u"Can't DROP table. No such table:\"Nirgends\"  at line 1, pos 12");
  {
    // The open proxy blocks exclusive use only within this scope. Once it is released, the same
    // table can be dropped.
    TProxyPtr held = Open(kTasks);
    EXPECT_EQ(Run(u"DROP TABLE Aufgaben RESTRICT"),
              u"Can't DROP table. Unable to open table for exclusive use:\"Aufgaben\"  at line 1, pos 12");
  }
  EXPECT_EQ(Run(u"DROP TABLE Aufgaben"), u"done");
  EXPECT_FALSE(Proxy().TableExists(u"Aufgaben"));
}

TEST_F(SqlDropTableTest, SessionTablesSkipTheChecks)
{
  ASSERT_EQ(Run(u"CREATE TABLE #Lokal (Nr INT)"), u"done");
  // The view lists #Lokal as a table it reads, which for Aufgaben is enough to refuse the drop.
  Store(TRoutineKind::View, u"Sicht", {u"#Lokal"});
  EXPECT_EQ(Run(u"DROP TABLE #Lokal"), u"done");
  EXPECT_FALSE(Proxy().HasTempTable(u"#Lokal"));
}

TEST_F(SqlDropTableTest, ForeignKeysAreUndoneOnBothSides)
{
  // A detail table of Aufgaben, and a table that refers to itself.
  ASSERT_EQ(Run(u"CREATE UNIQUE INDEX ByKey ON Aufgaben (ID)"), u"done");
  auto times = Dictionary({{u"Nr", qvtInt32}, {u"Aufgabe", qvtNullString, 38}});
  CreateTable(u"Zeiten", times.get());
  ASSERT_EQ(Run(u"ALTER TABLE Zeiten ADD FOREIGN KEY (Aufgabe) REFERENCES Aufgaben (ID)"), u"done");
  auto tree = Dictionary({{u"Nr", qvtInt32}, {u"Oben", qvtInt32}});
  CreateTable(u"Baum", tree.get());
  ASSERT_EQ(Run(u"ALTER TABLE Baum ADD PRIMARY KEY (Nr); "
                u"ALTER TABLE Baum ADD CONSTRAINT ZumEltern FOREIGN KEY (Oben) REFERENCES Baum (Nr)"),
            u"done");
  ASSERT_EQ(ReferenceCount(u"Aufgaben"), 1);
  // A reference is recorded in the dictionaries of both tables it joins. Baum is detail and master
  // at once, so its single constraint counts 2, while Aufgaben holds only the master side and
  // counts 1.
  ASSERT_EQ(ReferenceCount(u"Baum"), 2);

  // The master cannot go while a detail refers to it. Dropping Zeiten first takes its entry out of
  // Aufgaben, bringing the count from 1 to 0, and the second attempt then succeeds.
  EXPECT_EQ(Run(u"DROP TABLE Aufgaben"),
            u"The table \"Aufgaben\" cannot be dropped. It is referred to from the table \"Zeiten\"");
  EXPECT_EQ(Run(u"DROP TABLE Zeiten"), u"done");
  EXPECT_EQ(ReferenceCount(u"Aufgaben"), 0) << "the master forgot its detail";
  EXPECT_EQ(ReadRows().size(), 50u);
  EXPECT_EQ(Run(u"DROP TABLE Aufgaben"), u"done");

  // The self reference dropped as a constraint: both of its sides go.
  EXPECT_EQ(Run(u"ALTER TABLE Baum DROP CONSTRAINT ZumEltern"), u"done");
  EXPECT_EQ(ReferenceCount(u"Baum"), 0);
  // The primary key's index outlives the constraint that referred to it, and no index for Oben is
  // left.
  EXPECT_EQ(Indices(u"Baum"), (std::vector<std::u16string>{u"Sequential Access Index", u"$SQL$PRIMARYKEY$INDEX#"}));
  EXPECT_EQ(Run(u"DROP TABLE Baum"), u"done");
  EXPECT_FALSE(Proxy().TableExists(u"Baum"));

  // The same reference made by CREATE TABLE, which adds it once the table
  // exists.
  ASSERT_EQ(Run(u"CREATE TABLE Ast (Nr INT PRIMARY KEY, Oben INT REFERENCES Ast (Nr))"), u"done");
  EXPECT_EQ(ReferenceCount(u"Ast"), 2);
  // Here the reference is still in place, so this shows that a table's own reference to itself
  // does not count as a referrer.
  EXPECT_EQ(Run(u"DROP TABLE Ast"), u"done");
}

TEST_F(SqlDropTableTest, TheTablesTriggersGoWithIt)
{
  Store(TRoutineKind::Trigger, u"Protokoll", {}, u"Aufgaben");
  // This trigger sits on another table and lists no references, so it neither blocks the drop nor
  // is deleted by it.
  Store(TRoutineKind::Trigger, u"Anderswo", {}, u"Andere");
  EXPECT_EQ(Run(u"DROP TABLE Aufgaben"), u"done");
  EXPECT_FALSE(Exists(TRoutineKind::Trigger, u"Protokoll"));
  EXPECT_TRUE(Exists(TRoutineKind::Trigger, u"Anderswo"));
}

TEST_F(SqlDropTableTest, StreamAndText)
{
  std::unique_ptr<TTokenList> tokens;
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch;
  TqvSqlParseFailure failure;
  // The tokens point into the text: it lives as long as they do.
  const std::u16string text = u"DROP TABLE IF EXISTS db.t RESTRICT; DROP TABLE \"a b\"";
  ASSERT_TRUE(GetSqlFrontEnd()->ParseBatch(text, tokens, batch, failure));
  ASSERT_EQ(batch->GetStatementCount(), 2);
  auto* first = platform::As<TqvSqlDROPTABLE>(batch->GetStatement(0));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetDatabaseName(), u"db");
  // The text form leaves out the database name and RESTRICT, and the next check shows that a
  // quoted name is written without its quotes.
  EXPECT_EQ(first->ToString(), u"DROP TABLE IF EXISTS t");
  EXPECT_EQ(batch->GetStatement(1)->ToString(), u"DROP TABLE a b");
  EXPECT_TRUE(first->InvalidatesEarlierStatements());

  platform::TMemoryStream stream;
  {
    TqvSqlPSMWriter writer(stream);
    writer.WriteNode(*first);
  }
  // Writing leaves the position at the end, so the stream is rewound before the reader starts.
  stream.SetPosition(0);
  TqvSqlPSMReader reader(stream);
  TqvSqlOwned<TqvSqlDROPTABLE> copy = reader.ReadNodeAs<TqvSqlDROPTABLE>(nullptr);
  EXPECT_TRUE(copy->GetIfExists());
  EXPECT_EQ(copy->GetTableName(), u"t");
  EXPECT_EQ(copy->GetDatabaseName(), u"") << "the database is not stored";
  // Equality is checked on a clone of the parsed node, not on the copy read from the stream, which
  // has lost its database name.
  EXPECT_TRUE(first->Clone(nullptr)->IsEqual(*first));
}

// On a folder on disk, where deleting the table's files can be made to
// fail.
class SqlDropTableOnDiskTest : public TSqlDdlTest<SqlProxyTest> {
 protected:
  void TearDown() override
  {
    // The fault is static state that outlives a test. It is disarmed before the base class cleans
    // up, even if the test ended early.
    platform::TFileFaults::Disarm();
    TSqlDdlTest<SqlProxyTest>::TearDown();
  }
};

TEST_F(SqlDropTableOnDiskTest, AFailedDropKeepsTheTriggers)
{
  auto dict = Dictionary({{u"Nr", qvtInt32}});
  CreateTable(u"Aufgaben", dict.get());
  Store(TRoutineKind::Trigger, u"Protokoll", {}, u"Aufgaben");

  platform::TFileFaults::FailOperation(platform::TFileOpKind::fokEntry, 1, EACCES, true);
  // The result is kept and the fault disarmed before anything is checked, so the lookups below run
  // on a working file system.
  const std::u16string failed = Run(u"DROP TABLE Aufgaben");
  platform::TFileFaults::Disarm();
  EXPECT_NE(failed.find(u"DeleteFile"), std::u16string::npos) << platform::Utf16ToUtf8(failed);
  EXPECT_TRUE(Proxy().TableExists(u"Aufgaben"));
  // The triggers may only go once the table's files are deleted, or a failed drop would leave a
  // table stripped of them.
  EXPECT_TRUE(Exists(TRoutineKind::Trigger, u"Protokoll"));

  // The same statement now succeeds, so the failed attempt left the table neither locked nor half
  // removed.
  EXPECT_EQ(Run(u"DROP TABLE Aufgaben"), u"done");
  EXPECT_FALSE(Exists(TRoutineKind::Trigger, u"Protokoll"));
}

}  // namespace
}  // namespace qvsqlDataDefDrop_test
}  // namespace quill::test
