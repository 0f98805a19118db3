// Stored routines written as SQL text, built by the routine grammar's
// builders and run on the real engine: CREATE PROCEDURE, CREATE FUNCTION
// and CREATE TRIGGER store their trees in the database's routine
// dictionary; CALL and function references in SET read them back and run
// them; DROP removes them.
#include <gtest/gtest.h>

#include "engine/sql/ddl/qvsqlPSMDictionary.h"
#include "tests/engine/sql/ddl/SqlParsedBatchSupport.h"

namespace quill::test {
namespace qvSQLParseRoutinesRun_test {
namespace {

using platform::Variant;
using TKind = IqvSqlPSMDictionary::TRoutineKind;

class SqlRoutinesFromTextTest : public SqlParsedBatchTest {
 protected:
  bool Exists(TKind aKind, std::u16string_view aName)
  {
    IqvSqlPSMDictionary& dictionary = *Proxy().GetRoutineDictionary();
    dictionary.Lock();
    bool exists = dictionary.RoutineExists(aKind, aName);
    dictionary.Unlock();
    return exists;
  }
};

TEST_F(SqlRoutinesFromTextTest, ProceduresAndFunctionsAreCreatedCalledAndDropped)
{
  ASSERT_EQ(Run(u"CREATE PROCEDURE twice(IN a INTEGER, OUT b INTEGER, INOUT c INTEGER)\n"
                u"BEGIN SET b = a + a; SET c = c + 1; END;\n"
                u"CREATE FUNCTION plus_ten(x INTEGER) RETURNS INTEGER BEGIN RETURN x + 10; END;\n"
                u"CREATE FUNCTION plus_one(x INTEGER) RETURNS INTEGER RETURN x + 1"),
            0);
  EXPECT_TRUE(Exists(TKind::Procedure, u"twice"));
  EXPECT_TRUE(Exists(TKind::Function, u"plus_ten"));
  EXPECT_TRUE(Exists(TKind::Function, u"plus_one"));

  Declare({{u"b", Variant(77)}, {u"c", Variant(5)}, {u"r", Variant::Null()}, {u"s", Variant::Null()}});
  EXPECT_EQ(Run(u"CALL twice(21, b, c); SET r = plus_ten(b); SET s = plus_one(r) + r"), 0);
  EXPECT_EQ(Var(u"b"), u"42");
  EXPECT_EQ(Var(u"c"), u"6");
  EXPECT_EQ(Var(u"r"), u"52");
  EXPECT_EQ(Var(u"s"), u"105");

  EXPECT_EQ(Run(u"DROP PROCEDURE IF EXISTS twice NORESTRICT; DROP FUNCTION plus_one"), 0);
  EXPECT_FALSE(Exists(TKind::Procedure, u"twice"));
  EXPECT_FALSE(Exists(TKind::Function, u"plus_one"));
  EXPECT_TRUE(Exists(TKind::Function, u"plus_ten"));
  // Gone already: IF EXISTS makes that no failure.
  EXPECT_EQ(Run(u"DROP PROCEDURE IF EXISTS twice NORESTRICT"), 0);
  EXPECT_FALSE(fContext.HasScope());
}

// The procedural statements of a body, from text: DECLARE with a default,
// WHILE, IF with ITERATE, REPEAT, TRY with SIGNAL and CATCH.
TEST_F(SqlRoutinesFromTextTest, ProceduralBodiesRun)
{
  ASSERT_EQ(Run(u"CREATE PROCEDURE sum_to(IN n INTEGER, OUT s INTEGER) BEGIN\n"
                u"  DECLARE i INTEGER DEFAULT 0;\n"
                u"  SET s = 0;\n"
                u"  WHILE i < n DO\n"
                u"    SET i = i + 1;\n"
                u"    IF i = 3 THEN ITERATE; ELSEIF i > 4 THEN SET s = s + 100; END IF;\n"
                u"    SET s = s + i;\n"
                u"  END WHILE;\n"
                u"END;\n"
                u"CREATE PROCEDURE count_down(INOUT k INTEGER, OUT steps INTEGER) BEGIN\n"
                u"  SET steps = 0;\n"
                u"  REPEAT SET k = k - 1; SET steps = steps + 1; UNTIL k <= 0 END REPEAT;\n"
                u"END;\n"
                u"CREATE PROCEDURE guarded(OUT r INTEGER) BEGIN\n"
                u"  TRY SET r = 1; SIGNAL 'boom'; SET r = 2; CATCH r = 2 SET r = 20; CATCH TRUE SET r = r + 6; END;\n"
                u"END"),
            0);
  Declare({{u"s", Variant::Null()}, {u"k", Variant(3)}, {u"steps", Variant::Null()}, {u"r", Variant::Null()}});
  EXPECT_EQ(Run(u"CALL sum_to(5, s); CALL count_down(k, steps); CALL guarded(r)"), 0);
  EXPECT_EQ(Var(u"s"), u"112");  // 1 + 2 + 4 + (100 + 5)
  EXPECT_EQ(Var(u"k"), u"0");
  EXPECT_EQ(Var(u"steps"), u"3");
  EXPECT_EQ(Var(u"r"), u"7");
  EXPECT_FALSE(fContext.HasScope());
}

TEST_F(SqlRoutinesFromTextTest, TriggersAreStoredAndDropped)
{
  CreateTable(u"t", Dictionary({{u"a", qvtInt32}, {u"b", qvtInt32}}).get());
  ASSERT_EQ(Run(u"CREATE TRIGGER tr AFTER INSERT, UPDATE OF a ON t REFERENCING NEW AS n FOR EACH ROW\n"
                u"BEGIN LEAVE; END"),
            0);
  EXPECT_TRUE(Exists(TKind::Trigger, u"tr"));
  EXPECT_EQ(Run(u"DROP TRIGGER tr; DROP TRIGGER IF EXISTS tr"), 0);
  EXPECT_FALSE(Exists(TKind::Trigger, u"tr"));
}

}  // namespace
}  // namespace qvSQLParseRoutinesRun_test
}  // namespace quill::test
