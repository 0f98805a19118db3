/*
 * Tests the statements that drop routines, triggers and assemblies, and the one that creates an
 * assembly, first on fakes and then on a started engine. DropCases supplies one table of cases to
 * two tests: PSMDropTest builds each statement node by hand and runs it against a fake dictionary,
 * while PSMDropEngineTest turns the same row into SQL text. Both reduce a run to one string,
 * "done" or the exception's class and message, so a single expected value serves both paths. The
 * other fake-based tests cover the order of reference checks, a procedure dropping what it refers
 * to itself, the table opened for a trigger, and the stored form of the nodes. The last test goes
 * through queries and checks which kinds of caller keep a function from being dropped.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlFunctionOrganizer.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "platform/ClassRegistry.h"
#include "platform/SysUtils.h"
#include "tests/engine/sql/ddl/SqlParsedBatchSupport.h"
#include "tests/engine/sql/engine/SqlQueryTestSupport.h"
#include "tests/engine/sql/statements/SqlTestHelpers.h"

namespace quill::sqltest {
namespace qvsqlPSMDrop_test {
namespace {

using TRoutineKind = IqvSqlPSMDictionary::TRoutineKind;
using TKind = TqvSqlDROPROUTINE::TKind;

// "done" or the exception's class and message.
std::u16string Outcome(TqvSqlRootNode& aNode, TqvSqlContext& aContext)
{
  try {
    TqvSqlExecResult result;
    TqvErrorCode code = aNode.Execute(aContext, result);
    // A nonzero code becomes text such as "code 5", so it can never equal "done" and the failed
    // comparison shows the number.
    return code == 0 ? u"done" : platform::Format(u"code %d", {code});
  } catch (const EqvBaseException& e) {
    // The class name is part of the result, so an expectation fixes the exception type as well as
    // its wording. An exception outside the EqvBaseException family passes through to the test
    // framework.
    return e.ClassName() + u": " + e.Message();
  }
}

// Fixture for statements run on fakes. The table Aufgaben exists from the start so that a trigger
// can have a target that is really there; a trigger naming any other table counts as having lost
// its target.
class PSMDropTest : public SqlFakesTest {
 protected:
  PSMDropTest() { Database.AddTable(u"Aufgaben").Column(u"ID", qvtInt32); }

  // Stores a routine whose tree refers to the names aRefersTo.
  void Store(TRoutineKind aKind, std::u16string_view aName, std::vector<std::u16string> aRefersTo = {},
             std::u16string_view aTarget = u"")
  {
    // The tree is serialized into the stream that AddBegin returns, so WriteNode has to come
    // between AddBegin and AddEnd. References are bare names in Tables: Store(Procedure, "callsF",
    // {"f"}) records that callsF mentions f, without saying what kind of object f is.
    TqvSqlOwned<TFakeStatement> tree(platform::Create<TFakeStatement>(nullptr));
    tree->Tables = std::move(aRefersTo);
    TFakePSMDictionary& dictionary = Database.Dictionary();
    TqvSqlPSMWriter writer(*dictionary.AddBegin(aKind, aName));
    writer.WriteNode(*tree);
    dictionary.AddEnd(aKind, aName, aTarget, u"", u"");
  }
  bool Exists(TRoutineKind aKind, std::u16string_view aName) { return Database.Dictionary().Find(aKind, aName); }

  // Creates a node already bound to the fake database. Statements added to a block with
  // AddStatement do not pass through here, so the tests bind those themselves.
  template <class T>
  TqvSqlOwned<T> Node(TqvSqlNode* aParent = nullptr)
  {
    TqvSqlOwned<T> node(platform::Create<T>(aParent));
    node->SetDatabase(&Database);
    return node;
  }
  // The defaults describe a plain DROP without IF EXISTS and without NORESTRICT; aRestrict = false
  // stands for NORESTRICT.
  TqvSqlOwned<TqvSqlDROPROUTINE> DropRoutine(uint8_t aKind, std::u16string_view aName, bool aIfExists = false,
                                             bool aRestrict = true)
  {
    auto node = Node<TqvSqlDROPROUTINE>();
    node->SetKind(aKind);
    node->SetRoutineName(aName);
    node->SetIfExists(aIfExists);
    node->SetRestrict(aRestrict);
    return node;
  }
};

// One DROP statement and its outcome. Kind also serves as an index into the keyword array of the
// engine test, so its numeric value matters there.
struct TDropCase {
  uint8_t Kind;
  const char16_t* Name;
  bool IfExists;
  bool Restrict;
  std::u16string Expected;
  // Needed because a ROUTINE drop does not say which kind it will remove. It is read only for rows
  // that end in "done" without IfExists; other rows leave it at its default.
  TRoutineKind Gone{};  // checked when done
};

// f, g, p and callsF (which calls f) exist before each case; run on the fakes
// and as SQL on the engine.
std::vector<TDropCase> DropCases()
{
  const std::u16string psm = u"EqvSqlPSMException: ";
  const std::u16string refused =
      u"EqvInternalSQLException: The routine \"f\" cannot be dropped. It is referred to from the stored procedure "
      u"\"callsF\"";
  // Rows with the name x cover the missing routine, which is an error unless IfExists is set. The
  // last row spells f as F and still has to succeed, so the lookup must ignore case.
  return {
      {TKind::kProcedure, u"p", false, true, u"done", TRoutineKind::Procedure},
      {TKind::kProcedure, u"p", false, false, u"done", TRoutineKind::Procedure},
      {TKind::kProcedure, u"x", false, true, psm + u"No procedure found with the name \"x\""},
      {TKind::kProcedure, u"x", true, true, u"done"},
      {TKind::kFunction, u"g", false, true, u"done", TRoutineKind::Function},
      {TKind::kFunction, u"x", false, false, psm + u"No function found with the name \"x\""},
      {TKind::kFunction, u"x", true, false, u"done"},
      {TKind::kRoutine, u"g", false, true, u"done", TRoutineKind::Function},
      {TKind::kRoutine, u"p", false, true, u"done", TRoutineKind::Procedure},
      {TKind::kRoutine, u"x", false, true, psm + u"No routine found with the name \"x\""},
      {TKind::kRoutine, u"x", true, false, u"done"},
      // f is called by the procedure callsF: FUNCTION checks regardless of
      // NORESTRICT, ROUTINE only with RESTRICT.
      {TKind::kFunction, u"f", false, true, refused},
      {TKind::kFunction, u"f", false, false, refused},
      {TKind::kRoutine, u"f", false, true, refused},
      {TKind::kRoutine, u"F", false, false, u"done", TRoutineKind::Function},
  };
}

TEST_F(PSMDropTest, DropRoutineKindsAsOneTable)
{
  for (const TDropCase& c : DropCases()) {
    // Clears what the previous row left behind, so that each row starts from the same four
    // routines. Exists guards each Delete because the previous row may already have dropped one of
    // them.
    for (const char16_t* name : {u"f", u"g", u"p", u"callsF"})
      for (TRoutineKind kind : {TRoutineKind::Function, TRoutineKind::Procedure})
        if (Exists(kind, name))
          Database.Dictionary().Delete(kind, name);
    Store(TRoutineKind::Function, u"f");
    Store(TRoutineKind::Function, u"g");
    Store(TRoutineKind::Procedure, u"p");
    // This reference is what the refused rows run into; g and p have no referrer and can be
    // dropped freely.
    Store(TRoutineKind::Procedure, u"callsF", {u"f"});
    auto drop = DropRoutine(c.Kind, c.Name, c.IfExists, c.Restrict);
    // The node's own text does not mention NORESTRICT, so it is appended here to tell apart rows
    // that differ only in that flag.
    SCOPED_TRACE(platform::Utf16ToUtf8(drop->ToString() + (c.Restrict ? u"" : u" NORESTRICT")));
    EXPECT_EQ(Outcome(*drop, Context), c.Expected);
    // With IfExists, "done" comes from rows whose routine never existed, so there is nothing to
    // look for afterwards.
    if (c.Expected == u"done" && !c.IfExists)
      EXPECT_FALSE(Exists(c.Gone, c.Name));
    // A refused or failed drop must leave the dictionary as it was, including routines the
    // statement did not name.
    if (c.Expected != u"done") {
      EXPECT_TRUE(Exists(TRoutineKind::Function, u"f"));
      EXPECT_TRUE(Exists(TRoutineKind::Procedure, u"p"));
    }
    // Checked after failing rows too, so Execute has to release the dictionary lock when it
    // throws.
    EXPECT_EQ(Database.Dictionary().LockDepth, 0);
  }
}

TEST_F(PSMDropTest, ReferencesAreCheckedTriggerFunctionProcedureView)
{
  Store(TRoutineKind::Procedure, u"target");
  Store(TRoutineKind::Trigger, u"tr", {u"target"}, u"Aufgaben");
  Store(TRoutineKind::Function, u"fn", {u"target"});
  Store(TRoutineKind::Procedure, u"pr", {u"target"});
  Store(TRoutineKind::View, u"vw", {u"target"});
  const std::u16string head = u"The routine \"target\" cannot be dropped. It is referred to from the ";
  // The order of this array is the order in which the referrers must be reported. All four exist
  // at the start, so the first message shows which kind is searched first.
  const std::pair<TRoutineKind, std::u16string> order[] = {{TRoutineKind::Trigger, u"trigger \"tr\""},
                                                           {TRoutineKind::Function, u"user-defined function \"fn\""},
                                                           {TRoutineKind::Procedure, u"stored procedure \"pr\""},
                                                           {TRoutineKind::View, u"view \"vw\""}};
  auto drop = DropRoutine(TKind::kProcedure, u"target");
  for (const auto& [kind, referrer] : order) {
    // MessageOf yields the message without the class name, which is why the expected text starts
    // directly with head.
    EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] {
                TqvSqlExecResult result;
                drop->Execute(Context, result);
              }),
              head + referrer);
    EXPECT_TRUE(Exists(TRoutineKind::Procedure, u"target"));
    // Deletes the referrer just reported, straight from the dictionary, so that the next attempt
    // reaches the next kind: first tr, then fn, pr and vw.
    Database.Dictionary().Delete(kind, kind == TRoutineKind::Trigger    ? u"tr"
                                       : kind == TRoutineKind::Function ? u"fn"
                                       : kind == TRoutineKind::Procedure ? u"pr"
                                                                         : u"vw");
  }
  // With the last referrer gone, the same node succeeds on its fifth run, so a refused Execute
  // must not leave state in the node that affects a later one.
  EXPECT_EQ(Outcome(*drop, Context), u"done");
  EXPECT_FALSE(Exists(TRoutineKind::Procedure, u"target"));
}

TEST_F(PSMDropTest, AProcedureMayDropARoutineOnlyItRefersTo)
{
  Store(TRoutineKind::Procedure, u"p");
  Store(TRoutineKind::Procedure, u"cleaner", {u"p"});
  // Outside the procedure cleaner its reference counts.
  EXPECT_EQ(Outcome(*DropRoutine(TKind::kProcedure, u"p"), Context),
            u"EqvInternalSQLException: The routine \"p\" cannot be dropped. It is referred to from the stored "
            u"procedure \"cleaner\"");
  // The same statement inside CREATE PROCEDURE Cleaner.
  auto cleaner = Node<TqvSqlCREATEPROC>();
  // The stored procedure is called "cleaner", so the enclosing procedure has to be matched without
  // regard to case.
  cleaner->SetProcName(u"Cleaner");
  // The block is created under the CREATE PROCEDURE node and the drop is added to the block, which
  // ties the statement to its enclosing procedure. Only the inner drop is executed; the CREATE
  // node merely provides the context.
  auto* block = platform::Create<TqvSqlStatementBlock>(cleaner.get());
  cleaner->SetBlock(block);
  auto& drop = AddStatement<TqvSqlDROPROUTINE>(*block);
  drop.SetDatabase(&Database);
  drop.SetKind(TKind::kProcedure);
  drop.SetRoutineName(u"p");
  // The reference from cleaner is still stored at this point. The drop goes through only because
  // the statement now sits inside that procedure.
  EXPECT_EQ(Outcome(drop, Context), u"done");
  EXPECT_FALSE(Exists(TRoutineKind::Procedure, u"p"));
}

TEST_F(PSMDropTest, ASecondProcedureReferringStillRefusesTheSelfDrop)
{
  // "a" sorts before "b": a search that stops at the first referrer and
  // then ignores the enclosing procedure would miss "b".
  Store(TRoutineKind::Function, u"f");
  Store(TRoutineKind::Procedure, u"a", {u"f"});
  Store(TRoutineKind::Procedure, u"b", {u"f"});
  auto a = Node<TqvSqlCREATEPROC>();
  // The enclosing procedure A excuses the stored reference from a, but not the one from b, so the
  // message has to name b.
  a->SetProcName(u"A");
  auto* block = platform::Create<TqvSqlStatementBlock>(a.get());
  a->SetBlock(block);
  auto& drop = AddStatement<TqvSqlDROPROUTINE>(*block);
  drop.SetDatabase(&Database);
  drop.SetKind(TKind::kFunction);
  drop.SetRoutineName(u"f");
  EXPECT_EQ(Outcome(drop, Context),
            u"EqvInternalSQLException: The routine \"f\" cannot be dropped. It is referred to from the stored "
            u"procedure \"b\"");
  EXPECT_TRUE(Exists(TRoutineKind::Function, u"f"));
}

TEST_F(PSMDropTest, DropRoutineOfANameThatIsBothRemovesTheFunctionFirst)
{
  Store(TRoutineKind::Function, u"both");
  Store(TRoutineKind::Procedure, u"both");
  auto drop = DropRoutine(TKind::kRoutine, u"both");
  EXPECT_EQ(Outcome(*drop, Context), u"done");
  EXPECT_FALSE(Exists(TRoutineKind::Function, u"both"));
  EXPECT_TRUE(Exists(TRoutineKind::Procedure, u"both"));
  // The unchanged statement runs a second time. The function is gone by then, so the name now
  // resolves to the procedure.
  EXPECT_EQ(Outcome(*drop, Context), u"done");
  EXPECT_FALSE(Exists(TRoutineKind::Procedure, u"both"));
}

TEST_F(PSMDropTest, DropTriggerOpensAnExistingTargetExclusively)
{
  Store(TRoutineKind::Trigger, u"onTasks", {}, u"Aufgaben");
  // No table called Gone is added to the fake database, so this trigger's target cannot be found.
  Store(TRoutineKind::Trigger, u"orphan", {}, u"Gone");
  auto drop = Node<TqvSqlDROPTRIGGER>();
  drop->SetTriggerName(u"onTasks");

  // Makes the exclusive open fail. The table is opened before the trigger is deleted, so the
  // failure must leave the trigger in the dictionary.
  Database.FindTable(u"Aufgaben")->HeldByOtherSession = true;
  EXPECT_EQ(Outcome(*drop, Context),
            u"EqvInternalSQLException: Error in statement: Unable to open table: \"Aufgaben\"");
  EXPECT_TRUE(Exists(TRoutineKind::Trigger, u"onTasks"));

  Database.FindTable(u"Aufgaben")->HeldByOtherSession = false;
  // Discards the calls logged so far, so the comparison below sees just those of the successful
  // drop.
  Log.clear();
  EXPECT_EQ(Outcome(*drop, Context), u"done");
  EXPECT_FALSE(Exists(TRoutineKind::Trigger, u"onTasks"));
  // The order is the point: the table has to be open before the routine is deleted.
  EXPECT_EQ(Log, (TCallLog{u"OpenTable Aufgaben", u"DeleteRoutine onTasks"}));
  // The drop must hand back what it took: no proxy stays open and the exclusive hold is released.
  EXPECT_EQ(Database.FindTable(u"Aufgaben")->OpenProxies, 0);
  EXPECT_FALSE(Database.FindTable(u"Aufgaben")->OpenExclusive);

  // A trigger whose table is gone is dropped without opening anything.
  Log.clear();
  drop->SetTriggerName(u"orphan");
  EXPECT_EQ(Outcome(*drop, Context), u"done");
  EXPECT_EQ(Log, (TCallLog{u"DeleteRoutine orphan"}));

  // The orphan was removed by the run just above, so the same statement now meets an unknown
  // trigger.
  EXPECT_EQ(Outcome(*drop, Context), u"EqvSqlPSMException: Unknown trigger:orphan");
  drop->SetIfExists(true);
  EXPECT_EQ(Outcome(*drop, Context), u"done");
  EXPECT_EQ(Database.Dictionary().LockDepth, 0);
}

// An assembly resolver kind registered for the test ("SCRIPT").
class TScriptAssembly : public TqvAssemblyResolver {
  QV_CLASS_META(TScriptAssembly, TqvAssemblyResolverClass)
 public:
  using TqvAssemblyResolver::TqvAssemblyResolver;
  // Records that the resolver was initialized, so the test can tell a fully loaded assembly from
  // one that was merely constructed.
  void Initialize(int32_t aValue) override { Initialized = true; }
  bool Initialized = false;
  static TqvAssemblyResolver* Make(platform::TComponent* aOwner) { return platform::Create<TScriptAssembly>(aOwner); }
};
// The registered name ends in SCRIPT, the kind that the CREATE ASSEMBLY statement asks for. Make
// is the factory that builds the resolver once the class is found. Being constinit, the record is
// ready before any dynamic initialization runs.
constinit const TqvAssemblyResolverClass TScriptAssembly::ClassInfo{
    {{"TqvAssemblyResolver_SCRIPT", &TqvAssemblyResolver::ClassInfo}, &TScriptAssembly::GetExceptionClass},
    &TScriptAssembly::Make};

TEST_F(PSMDropTest, AssembliesAreRefusedUnlessAKindIsRegistered)
{
  const std::u16string internal = u"EqvInternalSQLException: ";
  auto create = Node<TqvsqlCREATEASSEMBLY>();
  create->SetAssemblyKind(u"NET");
  create->SetAssemblyName(u"a");
  create->SetFileName(u"a.dll");
  EXPECT_EQ(create->ToString(), u"CREATE NET ASSEMBLY a FROM 'a.dll'");
  EXPECT_EQ(Outcome(*create, Context), internal + u"The ASSEMBLY type [NET] not supported.");
  // The kind is still the unsupported NET, yet the message is about the name, so the name clash is
  // checked before the kind.
  create->SetAssemblyName(u"internalstorage");
  EXPECT_EQ(Outcome(*create, Context),
            internal + u"An ASSEMBLY with this name [internalstorage] is already loaded.");

  auto drop = Node<TqvsqlDROPASSEMBLY>();
  drop->SetAssemblyName(u"a");
  EXPECT_EQ(Outcome(*drop, Context), internal + u"An ASSEMBLY with this name [a] is not loaded.");
  drop->SetIfExists(true);
  EXPECT_EQ(Outcome(*drop, Context), u"done");
  // The built-in functions' resolver belongs to the process-wide hub.
  drop->SetAssemblyName(u"InternalStorage");
  EXPECT_EQ(Outcome(*drop, Context), internal + u"The ASSEMBLY [InternalStorage] cannot be unloaded.");
  // After the refused unload the built-in resolver must still be registered, since everything else
  // in the process shares this hub.
  EXPECT_TRUE(GetServerWideResolverHub()->IsRegistered(GetServerWideResolverHub()->GetInternalResolver()));

  platform::RegisterClass(TScriptAssembly::ClassInfo);
  create->SetAssemblyKind(u"SCRIPT");
  create->SetAssemblyName(u"tools");
  create->SetFileName(u"tools.js");
  EXPECT_EQ(Outcome(*create, Context), u"done");
  // The class is needed only while the assembly is being created. Unregistering it at once keeps
  // the kind out of other tests, and the resolver already loaded stays in the hub.
  platform::UnRegisterClass(TScriptAssembly::ClassInfo);
  TqvBaseSqlFunctionResolver* loaded = nullptr;
  // Looks the resolver up in the hub itself, which shows that CREATE ASSEMBLY registered it there
  // under the assembly's name.
  GetServerWideResolverHub()->EnumResolvers([&](TqvBaseSqlFunctionResolver* r) {
    if (r->GetName() == u"tools")
      loaded = r;
  });
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(static_cast<TScriptAssembly*>(loaded)->Initialized);
  EXPECT_EQ(loaded->GetLocation(), u"tools.js");
  // SCRIPT is no longer a registered kind here, but the name clash is again reported first.
  EXPECT_EQ(Outcome(*create, Context), internal + u"An ASSEMBLY with this name [tools] is already loaded.");
  // Loaded as "tools" and unloaded as "TOOLS": the hub is searched without regard to case, while
  // the later error repeats the spelling used in the statement.
  drop->SetAssemblyName(u"TOOLS");
  drop->SetIfExists(false);
  // This also cleans up, because the hub outlives the test and would otherwise keep the resolver.
  EXPECT_EQ(Outcome(*drop, Context), u"done");
  EXPECT_EQ(Outcome(*drop, Context), internal + u"An ASSEMBLY with this name [TOOLS] is not loaded.");
  EXPECT_EQ(Database.Dictionary().LockDepth, 0);
}

TEST_F(PSMDropTest, StoredFormsTextsAndEquality)
{
  auto routine = DropRoutine(TKind::kProcedure, u"p", true, false);
  routine->SetSchemaName(u"db");
  auto trigger = Node<TqvSqlDROPTRIGGER>();
  trigger->SetTriggerName(u"t");
  trigger->SetSchemaName(u"db");
  trigger->SetIfExists(true);
  auto create = Node<TqvsqlCREATEASSEMBLY>();
  create->SetAssemblyKind(u"SCRIPT");
  create->SetAssemblyName(u"s");
  create->SetFileName(u"s.js");
  auto drop = Node<TqvsqlDROPASSEMBLY>();
  drop->SetAssemblyName(u"s");
  drop->SetIfExists(true);

  EXPECT_EQ(routine->ToString(), u"DROP ROUTINE db.p IF EXISTS");
  EXPECT_EQ(trigger->ToString(), u"DROP TRIGGER t");
  EXPECT_EQ(drop->ToString(), u"DROP ASSEMBLY  IF EXISTS s");
  // Sends each of the four statement types through the stored form and through Clone. Both copies
  // must equal the source, so a field that is compared but not written or copied shows up here.
  for (TqvSqlNode* node : std::initializer_list<TqvSqlNode*>{routine.get(), trigger.get(), create.get(), drop.get()}) {
    platform::TMemoryStream stream;
    TqvSqlPSMWriter writer(stream);
    writer.WriteNode(*node);
    // Writing leaves the position at the end of the stream, so it is rewound before the reader
    // starts.
    stream.SetPosition(0);
    TqvSqlPSMReader reader(stream);
    TqvSqlNodePtr read = reader.ReadNode(nullptr);
    // Stops here if the class differs, since comparing fields only makes sense between nodes of
    // the same type.
    ASSERT_EQ(&read->ClassType(), &node->ClassType());
    EXPECT_TRUE(read->IsEqual(*node)) << platform::Utf16ToUtf8(node->ToString());
    TqvSqlNodePtr clone = node->Clone(nullptr);
    EXPECT_TRUE(clone->IsEqual(*node));
  }
  // The kind survives the stored form: a stored DROP PROCEDURE never drops
  // a function of the same name.
  platform::TMemoryStream stream;
  TqvSqlPSMWriter writer(stream);
  writer.WriteNode(*routine);
  stream.SetPosition(0);
  TqvSqlPSMReader reader(stream);
  EXPECT_EQ(reader.ReadNodeAs<TqvSqlDROPROUTINE>(nullptr)->GetKind(), TKind::kProcedure);
  // Names compare ignoring case for DROP ROUTINE and TRIGGER, with case for
  // assemblies; another kind or flag differs.
  auto other = DropRoutine(TKind::kProcedure, u"P", true, false);
  other->SetSchemaName(u"DB");
  EXPECT_TRUE(other->IsEqual(*routine));
  other->SetKind(TKind::kFunction);
  EXPECT_FALSE(other->IsEqual(*routine));
  auto upper = Node<TqvsqlDROPASSEMBLY>();
  upper->SetAssemblyName(u"S");
  EXPECT_FALSE(upper->IsEqual(*drop));
  // Nodes of different statement types are unequal even though both carry the schema "db".
  EXPECT_FALSE(trigger->IsEqual(*routine));
  EXPECT_TRUE(routine->IsDDL());
}

// ---------------------------------------------------------------------------
// DROP ROUTINE as SQL on a started server engine over a temporary folder,
// the routines made by SQL (callsF calls f with an argument in an
// expression).

class PSMDropEngineTest : public test::SqlParsedBatchTest {
 protected:
  // Every routine stored or dropped writes the dictionary through
  // transactions: the folder lives in memory where it can.
  PSMDropEngineTest() { PreferMemoryFolder(); }
  // "done" or the exception's class and message.
  std::u16string Outcome(const std::u16string& aText)
  {
    try {
      const TqvErrorCode code = Run(aText);
      return code == 0 ? u"done" : platform::Format(u"code %d", {code});
    } catch (const EqvBaseException& e) {
      return e.ClassName() + u": " + e.Message();
    }
  }
  bool Exists(TRoutineKind aKind, std::u16string_view aName)
  {
    // The dictionary is shared with the running engine, so the lookup is bracketed by Lock and
    // Unlock.
    IqvSqlPSMDictionary& dictionary = *Proxy().GetPSMDictionary();
    dictionary.Lock();
    const bool exists = dictionary.RoutineExists(aKind, aName);
    dictionary.Unlock();
    return exists;
  }
};

TEST_F(PSMDropEngineTest, DropRoutineKindsAsOneTable)
{
  // Indexed by TDropCase::Kind, so the keywords must stay in the order of the TKind values.
  const char16_t* kinds[] = {u"ROUTINE", u"PROCEDURE", u"FUNCTION"};
  for (const TDropCase& c : DropCases()) {
    // callsF goes first because it refers to f, and DROP FUNCTION refuses a referenced function
    // even with NORESTRICT. IF EXISTS covers the first round, when nothing has been created yet,
    // and any routine the previous row dropped.
    ASSERT_EQ(Outcome(u"DROP PROCEDURE IF EXISTS callsF NORESTRICT; DROP PROCEDURE IF EXISTS p NORESTRICT; "
                      u"DROP FUNCTION IF EXISTS f NORESTRICT; DROP FUNCTION IF EXISTS g NORESTRICT"),
              u"done");
    ASSERT_EQ(Outcome(u"CREATE FUNCTION f(a INTEGER) RETURNS INTEGER RETURN a"), u"done");
    ASSERT_EQ(Outcome(u"CREATE FUNCTION g() RETURNS INTEGER RETURN 2"), u"done");
    ASSERT_EQ(Outcome(u"CREATE PROCEDURE p() BEGIN DECLARE x INTEGER; END"), u"done");
    // The call f(1) inside the SET expression creates the reference that Store writes by hand in
    // the fake version.
    ASSERT_EQ(Outcome(u"CREATE PROCEDURE callsF() BEGIN DECLARE v INTEGER; SET v = f(1); END"), u"done");
    // Builds the row's SQL: the last row becomes "DROP ROUTINE F NORESTRICT", and the fourth "DROP
    // PROCEDURE IF EXISTS x".
    const std::u16string drop = u"DROP " + std::u16string(kinds[c.Kind]) + (c.IfExists ? u" IF EXISTS " : u" ") +
                                c.Name + (c.Restrict ? u"" : u" NORESTRICT");
    SCOPED_TRACE(platform::Utf16ToUtf8(drop));
    // The expected text is the same as on the fakes, so the two implementations have to agree down
    // to the wording of the errors.
    EXPECT_EQ(Outcome(drop), c.Expected);
    if (c.Expected == u"done" && !c.IfExists)
      EXPECT_FALSE(Exists(c.Gone, c.Name));
    if (c.Expected != u"done") {
      EXPECT_TRUE(Exists(TRoutineKind::Function, u"f"));
      EXPECT_TRUE(Exists(TRoutineKind::Procedure, u"p"));
    }
  }
}

// ---------------------------------------------------------------------------
// Callers of a function as a user makes them, through TqvQuery on a started
// engine: a call with no arguments, written f0(), calls the function as
// surely as f1(1) does, and keeps it from being dropped. A qualified name
// is a column and keeps nothing.

class PSMDropQueryTest : public test::SqlQueryTest {};

TEST_F(PSMDropQueryTest, EveryCallerKeepsTheFunctionWithOrWithoutArguments)
{
  struct TCase {
    const char16_t* Caller;    // "%" stands for the call
    const char16_t* Referrer;  // in the refusal; empty: the function is dropped
    const char16_t* DropCaller;
  };
  // Covers a call in a trigger, a function, a procedure's assignment and condition, and a view.
  // The last row uses t.f0 and t.f1 as columns, so its empty Referrer means that the drop must
  // succeed.
  const TCase cases[] = {
      {u"CREATE TRIGGER c AFTER INSERT ON t FOR EACH ROW BEGIN SET NEW.y = %; END", u"the trigger \"c\"",
       u"DROP TRIGGER c"},
      {u"CREATE FUNCTION c() RETURNS INTEGER RETURN % + 1", u"the user-defined function \"c\"", u"DROP FUNCTION c"},
      {u"CREATE PROCEDURE c() BEGIN DECLARE v INTEGER; SET v = %; END", u"the stored procedure \"c\"",
       u"DROP PROCEDURE c"},
      {u"CREATE PROCEDURE c() BEGIN IF % > 0 THEN LEAVE; END IF; END", u"the stored procedure \"c\"",
       u"DROP PROCEDURE c"},
      {u"CREATE VIEW c AS SELECT y FROM t WHERE y < %", u"the view \"c\"", u"DROP VIEW c"},
      {u"CREATE VIEW c AS SELECT t.f0, t.f1 FROM t", u"", u"DROP VIEW c"},
  };
  // The columns f0 and f1 deliberately share their names with the functions, which makes the
  // qualified names in the last row valid.
  ASSERT_EQ(Exec(u"CREATE TABLE t (y INT, f0 INT, f1 INT)"), u"done");
  for (const TCase& c : cases)
    for (const std::u16string call : {u"f0()", u"f1(1)"}) {
      std::u16string caller = c.Caller;
      // Puts the call in place of the mark, so "SET v = %;" becomes "SET v = f0();". The last row
      // has no mark and is used unchanged.
      if (const size_t at = caller.find(u'%'); at != std::u16string::npos)
        caller.replace(at, 1, call);
      // Takes the function's name from the call: "f1(1)" gives "f1".
      const std::u16string name = call.substr(0, 2);
      SCOPED_TRACE(platform::Utf16ToUtf8(caller));
      ASSERT_EQ(Exec(u"CREATE FUNCTION f0() RETURNS INTEGER RETURN 0; "
                     u"CREATE FUNCTION f1(a INTEGER) RETURNS INTEGER RETURN a"),
                u"done");
      ASSERT_EQ(Exec(caller), u"done");
      // Neither form carries NORESTRICT, so both must refuse while a caller exists. A refusal
      // changes nothing, which lets the second form run on the same state.
      for (const char16_t* drop : {u"DROP FUNCTION ", u"DROP ROUTINE "}) {
        const std::u16string dropped = Exec(drop + name);
        if (*c.Referrer) {
          // Searches for the refusal inside the returned text instead of comparing the whole, so
          // anything around the message does not matter.
          EXPECT_NE(dropped.find(u"The routine \"" + name + u"\" cannot be dropped. It is referred to from " +
                                 c.Referrer),
                    std::u16string::npos)
              << platform::Utf16ToUtf8(dropped);
        } else {
          EXPECT_EQ(dropped, u"done");
          // The first form has already removed the function, so DROP ROUTINE would find nothing
          // left to drop.
          break;
        }
      }
      // The caller has to go before the functions, or its reference would block the cleanup. IF
      // EXISTS then allows for the function that the last row has already dropped.
      ASSERT_EQ(Exec(c.DropCaller), u"done");
      ASSERT_EQ(Exec(u"DROP FUNCTION IF EXISTS f0; DROP FUNCTION IF EXISTS f1"), u"done");
    }
}

}  // namespace
}  // namespace qvsqlPSMDrop_test
}  // namespace quill::sqltest
