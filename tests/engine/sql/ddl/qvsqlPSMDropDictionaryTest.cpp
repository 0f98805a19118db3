// The drop statements on the real database proxy and routine dictionary.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/server/qvsrServerSession.h"
#include "engine/sql/ddl/qvsqlPSMDictionary.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "tests/engine/sql/ddl/SqlProxyTestSupport.h"
#include "tests/engine/sql/fakes/SqlFakeNodes.h"

namespace quill::test {
namespace qvsqlPSMDropDictionary_test {
namespace {

using TRoutineKind = IqvSqlPSMDictionary::TRoutineKind;

// Fixture that writes routines straight into the dictionary and then runs drop nodes against the
// same proxy, so each drop meets entries whose references were set by hand.
class SqlPSMDropTest : public SqlProxyTest {
 protected:
  TqvSqlDatabaseProxy* Proxy() { return GetSqlDatabaseProxy(static_cast<TqvServerDatabase*>(fDatabase), 2048, 0); }
  TqvSqlPSMDictionary& Routines() { return *Proxy()->GetRoutineDictionary(); }

  // Stores a fake statement as the routine's body. aTables are the names that body refers to, and
  // aTarget is the table of a trigger. Lock and Unlock bracket the whole sequence from AddBegin to
  // AddEnd.
  void Store(TRoutineKind aKind, std::u16string_view aName, std::vector<std::u16string> aTables = {},
             std::u16string_view aTarget = u"")
  {
    TqvSqlPSMDictionary& dictionary = Routines();
    dictionary.Lock();
    platform::TStream* stream = dictionary.AddBegin(aKind, aName);
    {
      // This scope ends the writer and the node before AddEnd closes the entry.
      TqvSqlOwned<sqltest::TFakeStatement> node(platform::Create<sqltest::TFakeStatement>(nullptr));
      node->Tables = std::move(aTables);
      TqvSqlPSMWriter writer(*stream);
      writer.WriteNode(*node);
    }
    dictionary.AddEnd(aKind, aName, aTarget, u"", u"");
    dictionary.Unlock();
  }
  bool Exists(TRoutineKind aKind, std::u16string_view aName)
  {
    Routines().Lock();
    bool exists = Routines().RoutineExists(aKind, aName);
    Routines().Unlock();
    return exists;
  }
  // Folds three outcomes into one text: "done" for return code 0, "code" for another code, or the
  // message of a raised exception.
  std::u16string Run(TqvSqlRootNode& aNode)
  {
    aNode.SetDatabase(Proxy());
    TqvSqlContext context(nullptr, 45000.0);
    try {
      TqvSqlExecResult result;
      return aNode.Execute(context, result) == 0 ? u"done" : u"code";
    } catch (const EqvBaseException& e) {
      return e.Message();
    }
  }

  sqltest::TFakeNodeRegistration fRegistration;
};

TEST_F(SqlPSMDropTest, RoutinesAndTriggersGoFromTheStoredTables)
{
  Store(TRoutineKind::Function, u"Netto");
  Store(TRoutineKind::Procedure, u"Aufraeumen");
  // The body names "netto" in lower case while the drop below asks for "NETTO", so the reference
  // check has to ignore case.
  Store(TRoutineKind::Procedure, u"Rechnung", {u"netto"});

  TqvSqlOwned<TqvSqlDROPROUTINE> drop(platform::Create<TqvSqlDROPROUTINE>(nullptr));
  drop->SetKind(TqvSqlDROPROUTINE::kFunction);
  drop->SetRoutineName(u"NETTO");
  EXPECT_EQ(Run(*drop),
            u"The routine \"NETTO\" cannot be dropped. It is referred to from the stored procedure \"Rechnung\"");
  EXPECT_TRUE(Exists(TRoutineKind::Function, u"Netto"));
  // kRoutine finds the function without being told its kind, and with restrict off it goes
  // although "Rechnung" still refers to it.
  drop->SetKind(TqvSqlDROPROUTINE::kRoutine);
  drop->SetRestrict(false);
  EXPECT_EQ(Run(*drop), u"done");
  EXPECT_FALSE(Exists(TRoutineKind::Function, u"Netto"));
  drop->SetKind(TqvSqlDROPROUTINE::kProcedure);
  drop->SetRoutineName(u"aufraeumen");
  EXPECT_EQ(Run(*drop), u"done");
  EXPECT_FALSE(Exists(TRoutineKind::Procedure, u"Aufraeumen"));
  // The same node runs a second time and now finds nothing, because the run before removed the
  // entry.
  EXPECT_EQ(Run(*drop), u"No procedure found with the name \"aufraeumen\"");

  // A trigger's table held open by another cursor cannot be opened
  // exclusively; once it is closed the trigger goes.
  auto dict = Dictionary({{u"ID", qvtInt32}});
  CreateTable(u"Aufgaben", dict.get());
  Store(TRoutineKind::Trigger, u"Protokoll", {}, u"Aufgaben");
  TqvSqlOwned<TqvSqlDROPTRIGGER> dropTrigger(platform::Create<TqvSqlDROPTRIGGER>(nullptr));
  dropTrigger->SetTriggerName(u"Protokoll");
  std::unique_ptr<IqvSqlTableProxy> held = Proxy()->OpenTable(nullptr, u"", true, 1, u"Aufgaben");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(Run(*dropTrigger), u"Error in statement: Unable to open table: \"Aufgaben\"");
  // The failed drop must leave the entry in place, or the retry below would have nothing to
  // remove.
  EXPECT_TRUE(Exists(TRoutineKind::Trigger, u"Protokoll"));
  held.reset();
  EXPECT_EQ(Run(*dropTrigger), u"done");
  EXPECT_FALSE(Exists(TRoutineKind::Trigger, u"Protokoll"));
  // Zero shows that the dictionary's locks are balanced, also after the runs that ended in an
  // exception.
  EXPECT_EQ(Routines().GetNestingCount(), 0);
}

}  // namespace
}  // namespace qvsqlPSMDropDictionary_test
}  // namespace quill::test
