/*
 * Checks which resolver answers when an SQL function is looked up by name, and how routines and
 * triggers are stored in and dropped from a fake dictionary. The fake nodes carry a tag text, so
 * the tag that comes back from a lookup shows which node was reached. A database hub asks the
 * process-wide hub with its built-ins first and the stored routines of its own database after
 * that. The process-wide part is shared between tests, so a test that changes it has to put it
 * back. Nodes obtained from a lookup are handed to SqlReleaseRoutine once their tag has been read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlFunctionOrganizer.h"
#include "platform/SysUtils.h"
#include "tests/engine/sql/statements/SqlTestHelpers.h"

namespace quill::sqltest {
namespace qvsqlFunctionOrganizer_test {
namespace {

using TRoutineKind = IqvSqlPSMDictionary::TRoutineKind;

// Stored routines for the resolvers: a function and a procedure that keep
// one tag text, and can be made to fail while they are written.
class TFakeStoredFunc : public TqvSqlAbstractFunc {
  QV_SQL_NODE(TFakeStoredFunc)
 public:
  explicit TFakeStoredFunc(TqvSqlNode* aParent) : TqvSqlAbstractFunc(aParent) {}
  // The only state that Assign and the PSM stream carry over; FailWrite stays with the node it was
  // set on.
  std::u16string Tag;
  bool FailWrite = false;
  int32_t GetArgumentCount() const override { return 0; }
  bool IsDeterministic() const override { return false; }
  void Evaluate(const IqvTypedVariantList&, TqvSqlNode*, TqvSqlContext&, platform::Variant& aResult) override
  {
    aResult = platform::Variant(Tag);
  }
  void Assign(const TqvSqlNode& aSource) override { Tag = AssignSource<TFakeStoredFunc>(aSource).Tag; }
  // The tag takes no part in equality, so two nodes with different tags still compare equal.
  bool IsEqual(const TqvSqlNode& aOther) const override { return EqualCandidate<TFakeStoredFunc>(aOther) != nullptr; }
  // Must read exactly what SaveToPSM writes, a single wide string.
  void LoadFromPSM(TqvSqlPSMReader& aReader) override { Tag = aReader.ReadWideString(); }
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override
  {
    // The tag is written before the exception, so the failure hits a routine that is already
    // partly written, which is the harder case for the cleanup.
    aWriter.WriteWideString(Tag);
    if (FailWrite)
      throw EqvInternalSQLException(u"write failed");
  }
  std::u16string ToString() const override { return Tag; }
  void ForEachNode(TqvSqlNodeCallback, void*, void*, bool) override {}
  void Bind(bool, TqvSqlContext&) override {}
  TqvErrorCode Execute(TqvSqlContext&, TqvSqlExecResult&) override { return 0; }
  bool ReferencesTable(std::u16string_view) override { return false; }
  bool ReferencesColumn(std::u16string_view, std::u16string_view) override { return false; }
  bool Simplify() override { return false; }
  void Unbind() override {}
};
QV_IMPLEMENT_SQL_NODE(TFakeStoredFunc, TqvSqlAbstractFunc)

class TFakeStoredProc : public TqvSqlCREATE {
  QV_SQL_NODE(TFakeStoredProc)
 public:
  explicit TFakeStoredProc(TqvSqlNode* aParent) : TqvSqlCREATE(aParent) {}
  std::u16string Tag;
  void Assign(const TqvSqlNode& aSource) override { Tag = AssignSource<TFakeStoredProc>(aSource).Tag; }
  bool IsEqual(const TqvSqlNode& aOther) const override { return EqualCandidate<TFakeStoredProc>(aOther) != nullptr; }
  void LoadFromPSM(TqvSqlPSMReader& aReader) override { Tag = aReader.ReadWideString(); }
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override { aWriter.WriteWideString(Tag); }
  std::u16string ToString() const override { return Tag; }
  void ForEachNode(TqvSqlNodeCallback, void*, void*, bool) override {}
  void Bind(bool, TqvSqlContext&) override {}
  TqvErrorCode Execute(TqvSqlContext&, TqvSqlExecResult&) override { return 0; }
  bool ReferencesTable(std::u16string_view) override { return false; }
  bool ReferencesColumn(std::u16string_view, std::u16string_view) override { return false; }
  bool Simplify() override { return false; }
  void Unbind() override {}
};
QV_IMPLEMENT_SQL_NODE(TFakeStoredProc, TqvSqlCREATE)

// A shared node as the built-ins are: lookups never free it.
class TFakeBuiltin : public TqvSqlBuiltinFunc {
  QV_SQL_NODE(TFakeBuiltin)
 public:
  explicit TFakeBuiltin(TqvSqlNode* aParent) : TqvSqlBuiltinFunc(aParent) {}
  std::u16string Tag;
  void Evaluate(const IqvTypedVariantList&, TqvSqlNode*, TqvSqlContext&, platform::Variant& aResult) override
  {
    aResult = platform::Variant(Tag);
  }
  // Returns the bare tag, as the other fakes do, so that TagOf can identify a node without knowing
  // its class.
  std::u16string ToString() const override { return Tag; }
};
QV_IMPLEMENT_SQL_NODE(TFakeBuiltin, TqvSqlBuiltinFunc)

std::u16string TagOf(TqvSqlCREATE* aNode)
{
  // A missing node becomes a text of its own, so found and not found can be compared in the same
  // way.
  return aNode ? aNode->ToString() : u"(nil)";
}

class FunctionOrganizerTest : public SqlFakesTest {
 protected:
  FunctionOrganizerTest()
  {
    // The fake classes are registered before anything is stored and stay so for as long as the
    // resolvers exist.
    RegisterSqlNodeClass(TFakeStoredFunc::ClassInfo);
    RegisterSqlNodeClass(TFakeStoredProc::ClassInfo);
    // Called for its effect, with the result unused: the process-wide hub is requested before the
    // resolvers of the database are built.
    GetServerWideResolverHub();
    Resolvers = std::make_unique<TqvSqlDatabaseResolvers>(&Database);
  }
  ~FunctionOrganizerTest() override
  {
    // Reset by hand because members are destroyed only after the destructor body, which would be
    // after the classes have been unregistered.
    Resolvers.reset();
    UnregisterSqlNodeClass(TFakeStoredProc::ClassInfo);
    UnregisterSqlNodeClass(TFakeStoredFunc::ClassInfo);
  }

  void StoreFunction(std::u16string_view aName, std::u16string_view aTag)
  {
    // The node belongs to this helper and is gone when it returns, so later lookups depend on what
    // was stored and not on this object.
    TqvSqlOwned<TFakeStoredFunc> node(platform::Create<TFakeStoredFunc>(nullptr));
    node->Tag = aTag;
    Resolvers->StoredProcs()->AddFunction(&Database, aName, u"desc", u"", u"source", u"", u"",
                                          TqvResolverKind::StoredProcedures, node.get(), true);
  }
  void StoreProcedure(std::u16string_view aName, std::u16string_view aTag)
  {
    TqvSqlOwned<TFakeStoredProc> node(platform::Create<TFakeStoredProc>(nullptr));
    node->Tag = aTag;
    Resolvers->StoredProcs()->StoreProcedure(&Database, aName, *node, u"desc", u"source");
  }
  // Looks aName up through the database hub; frees what it found.
  std::u16string Lookup(std::u16string_view aName, TqvBaseSqlFunctionResolver** aResolver = nullptr)
  {
    TqvBaseSqlFunctionResolver* resolver = nullptr;
    TqvSqlCREATE* node = Resolvers->Hub()->FindFunction(aName, resolver);
    if (aResolver)
      *aResolver = resolver;
    // The tag has to be copied before the release, since the node may be freed by it.
    std::u16string tag = TagOf(node);
    SqlReleaseRoutine(node);
    return tag;
  }

  // This resolver belongs to the process-wide hub, so functions registered or disabled through it
  // stay that way after the fixture is gone unless the test undoes it.
  TqvInternalSqlFunctionResolver& Internal() { return *GetServerWideResolverHub()->GetInternalResolver(); }

  std::unique_ptr<TqvSqlDatabaseResolvers> Resolvers;
};

TEST_F(FunctionOrganizerTest, DatabaseHubReportsProcessHubThenInternalStoreThenStoredProcs)
{
  struct TSeen {
    std::u16string Name, Kind, Location;
    bool Unloadable;
  };
  std::vector<TSeen> seen;
  Resolvers->Hub()->EnumResolvers([&](TqvBaseSqlFunctionResolver* aResolver) {
    // Preset to a value no check accepts, so a resolver that leaves the kind unset is noticed.
    std::u16string kind = u"?";
    aResolver->GetKindName(kind);
    seen.push_back({aResolver->GetName(), kind, aResolver->GetLocation(), aResolver->GetUnloadable()});
  });
  // Three are reported although only two are registered directly in the database hub: the
  // enumeration also descends into the process hub and reports the store inside it.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Name, u"ServerWideResolver");
  EXPECT_EQ(seen[1].Name, u"InternalStorage");
  EXPECT_EQ(seen[1].Location, u"QuillDB Core");
  EXPECT_FALSE(seen[1].Unloadable);
  EXPECT_EQ(seen[2].Name, u"StoredProcs");
  EXPECT_EQ(seen[2].Location, u"Stored Procedure Storage");
  EXPECT_FALSE(seen[2].Unloadable);
  for (const TSeen& item : seen)
    EXPECT_EQ(item.Kind, u"Internal");
  EXPECT_EQ(GetServerWideResolverHub()->GetDisplayName(), u"SQL Function Resolver");
  EXPECT_TRUE(Resolvers->Hub()->GetInitialized());
}

TEST_F(FunctionOrganizerTest, BuiltinHidesStoredFunctionUntilDisabled)
{
  auto* builtin = platform::Create<TFakeBuiltin>(nullptr);
  builtin->Tag = u"builtin";
  // The node gets its name from the registration; the test itself sets only the tag.
  Internal().RegisterBuiltin(u"ZZFAKEFUNC", builtin);
  // Same name in other letter case, so both routines are candidates for each lookup below and only
  // the order of the resolvers decides.
  StoreFunction(u"ZZFakeFunc", u"stored");

  TqvBaseSqlFunctionResolver* resolver = nullptr;
  EXPECT_EQ(Lookup(u"zzfakefunc", &resolver), u"builtin");
  EXPECT_EQ(resolver, &Internal());
  EXPECT_EQ(builtin->GetName(), u"ZZFAKEFUNC");

  platform::TStringList saved;
  // DisableAll switches off the real built-ins as well. The saved list brings them back further
  // down; without it, later tests in this process would not find them.
  Internal().GetEnabledList(saved);
  Internal().DisableAll();
  // A disabled built-in counts as absent, so the search goes on to the stored function.
  EXPECT_EQ(Lookup(u"ZZFAKEFUNC", &resolver), u"stored");
  EXPECT_EQ(resolver, Resolvers->StoredProcs());

  Resolvers->StoredProcs()->DropFunction(&Database, u"ZZFakeFunc");
  // Now the stored function is gone and the built-in is still disabled, so there is no answer and
  // the resolver is set to null.
  EXPECT_EQ(Lookup(u"ZZFAKEFUNC", &resolver), u"(nil)");
  EXPECT_EQ(resolver, nullptr);

  Internal().SetEnabledList(saved);
  EXPECT_EQ(Lookup(u"ZZFAKEFUNC"), u"builtin");
  // Takes the fake out of the shared store again, so the name does not remain for other tests.
  Internal().DropFunction(nullptr, u"ZZFAKEFUNC");
  EXPECT_EQ(Lookup(u"ZZFAKEFUNC"), u"(nil)");
}

TEST_F(FunctionOrganizerTest, EnabledListRoundTripsAndAMissingOrOtherLineDisables)
{
  // This store is in no hub and has no owner, so the test works on it directly and frees it at the
  // end.
  TqvMultiFunctionResolver* store = platform::Create<TqvMultiFunctionResolver>(nullptr);
  for (const char16_t* name : {u"B", u"a", u"C"}) {
    store->AddFunction(nullptr, name, u"", u"", u"", u"", u"", TqvResolverKind::Internal,
                       platform::Create<TFakeStoredFunc>(nullptr), false);
  }
  // a and C are switched on one by one. B is left alone and comes out as B=0, which shows that
  // functions added this way start disabled.
  store->GetFunction(u"a")->SetEnabled(true);
  store->GetFunction(u"C")->SetEnabled(true);
  platform::TStringList list;
  store->GetEnabledList(list);
  ASSERT_EQ(list.Count(), 3);
  // The list is sorted without regard to case: the names were added as B, a, C, and a comparison
  // by character code would put both capitals before a.
  EXPECT_EQ(list[0], u"a=1");
  EXPECT_EQ(list[1], u"B=0");
  EXPECT_EQ(list[2], u"C=1");

  // Everything is switched on first, so that B can be off afterwards only because its line says 0.
  store->EnableAll();
  store->SetEnabledList(list);
  EXPECT_TRUE(store->GetFunction(u"A")->GetEnabled());
  EXPECT_FALSE(store->GetFunction(u"b")->GetEnabled());

  // Each of the three functions changes state here: a was on and has no line, B was off and gets
  // 1, and C was on and gets the value yes, which does not count as on.
  platform::TStringList partial;
  partial.Add(u"B=1");
  partial.Add(u"C=yes");
  store->SetEnabledList(partial);
  EXPECT_FALSE(store->GetFunction(u"a")->GetEnabled());
  EXPECT_TRUE(store->GetFunction(u"B")->GetEnabled());
  EXPECT_FALSE(store->GetFunction(u"C")->GetEnabled());

  // A name already present keeps its wrapper; the new node stays the caller's.
  TqvSqlOwned<TFakeStoredFunc> spare(platform::Create<TFakeStoredFunc>(nullptr));
  EXPECT_EQ(store->AddFunction(nullptr, u"b", u"", u"", u"", u"", u"", TqvResolverKind::Internal, spare.get(), false),
            store->GetFunction(u"B"));
  EXPECT_EQ(store->GetFunctionCount(), 3);

  // Dropping an unknown name raises an exception with the name as it was given, instead of being
  // ignored.
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { store->DropFunction(nullptr, u"D"); }),
            u"Function D does not exist");
  store->Free();
}

TEST_F(FunctionOrganizerTest, FindRoutinePrefersTheProcedureAndNamesAMissingRoutine)
{
  StoreFunction(u"Both", u"function");
  StoreProcedure(u"Both", u"procedure");
  StoreFunction(u"OnlyFunc", u"only function");
  TqvStoredProcsResolver& procs = *Resolvers->StoredProcs();

  // The name finds Both in spite of its lower-case spelling, and the procedure wins over the
  // function of the same name.
  TqvSqlCREATE* node = procs.FindRoutine(&Database, u"both", false);
  EXPECT_EQ(TagOf(node), u"procedure");
  SqlReleaseRoutine(node);
  node = procs.FindRoutine(&Database, u"OnlyFunc", false);
  EXPECT_EQ(TagOf(node), u"only function");
  SqlReleaseRoutine(node);

  // The last argument chooses what a missing routine means: with true the result is null, with
  // false an exception names it.
  EXPECT_EQ(procs.FindRoutine(&Database, u"Nothing", true), nullptr);
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { procs.FindRoutine(&Database, u"Nothing", false); }),
            u"A stored procedure with the name Nothing does not exist");
  // Checked after a lookup that threw, so the dictionary lock must be released on that path too.
  EXPECT_EQ(Database.Dictionary().LockDepth, 0);

  // Functions and procedures are separate entries: deleting the procedure leaves the function with
  // the same name in place.
  procs.DeleteProcedure(&Database, u"Both");
  EXPECT_EQ(Lookup(u"Both"), u"function");
}

TEST_F(FunctionOrganizerTest, StoresTriggersAndKeepsNothingWhenWritingFails)
{
  TqvSqlOwned<TFakeStoredProc> trigger(platform::Create<TFakeStoredProc>(nullptr));
  trigger->Tag = u"trigger";
  Resolvers->Triggers()->StoreTrigger(&Database, u"T1", *trigger, u"d", u"src", u"Tasks");
  // Looks straight into the fake dictionary, past the resolver, to see that the table name and the
  // source text were stored with the trigger.
  const auto* stored = Database.Dictionary().Find(TRoutineKind::Trigger, u"T1");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->Target, u"Tasks");
  EXPECT_EQ(stored->Source, u"src");
  EXPECT_EQ(Database.Dictionary().LockDepth, 0);

  TqvSqlOwned<TFakeStoredFunc> broken(platform::Create<TFakeStoredFunc>(nullptr));
  broken->FailWrite = true;
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] {
              Resolvers->StoredProcs()->AddFunction(&Database, u"Broken", u"", u"", u"", u"", u"",
                                                    TqvResolverKind::StoredProcedures, broken.get(), true);
            }),
            u"write failed");
  // The failed write must leave no entry behind, neither an empty one nor a partly written one.
  EXPECT_EQ(Database.Dictionary().Find(TRoutineKind::Function, u"Broken"), nullptr);
  // Storing under the same name again proves that it is free; an entry left over would raise the
  // already exists error checked at the end of this test.
  StoreFunction(u"Broken", u"sound");
  EXPECT_EQ(Lookup(u"Broken"), u"sound");

  Resolvers->Triggers()->DeleteTrigger(&Database, u"T1");
  EXPECT_EQ(Database.Dictionary().Find(TRoutineKind::Trigger, u"T1"), nullptr);
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { StoreFunction(u"Broken", u"again"); }),
            u"Error in FunctionAddBegin: Function already exists: Broken");
}

TEST_F(FunctionOrganizerTest, RegistrationKeepsOneEntryAndRemovalOfAStrangerFailsAnAssertion)
{
  TqvBaseResolverHub& hub = *Resolvers->Hub();
  TqvMultiFunctionResolver* extra = platform::Create<TqvMultiFunctionResolver>(nullptr);
  hub.AddResolver(extra);
  hub.AddResolver(extra);
  // The hub starts with two resolvers, so a total of three means that the second AddResolver call
  // changed nothing. The resolver's own list of hubs holds this hub once as well.
  EXPECT_EQ(hub.GetResolverCount(), 3);
  ASSERT_EQ(extra->GetHubs().size(), 1u);
  hub.RemoveResolver(extra);
  EXPECT_EQ(hub.GetResolverCount(), 2);
  EXPECT_TRUE(extra->GetHubs().empty());
  // The resolver has just been removed, so a second removal is a programming error and not a
  // silent no-op.
  EXPECT_THROW(hub.RemoveResolver(extra), platform::EAssertionFailed);

  // A freed resolver leaves the hubs it was registered in.
  hub.AddResolver(extra);
  extra->Free();
  EXPECT_EQ(hub.GetResolverCount(), 2);
}

TEST_F(FunctionOrganizerTest, ServerWideFlagRegistersInTheProcessHub)
{
  TqvMultiFunctionResolver* extra = platform::Create<TqvMultiFunctionResolver>(nullptr);
  auto* builtin = platform::Create<TFakeBuiltin>(nullptr);
  builtin->Tag = u"extra";
  extra->AddFunction(nullptr, u"ZZEXTRA", u"", u"", u"", u"", u"", TqvResolverKind::Internal, builtin, false);
  extra->EnableAll();
  // Being enabled is not enough: as long as the resolver is in no hub, no lookup reaches it.
  EXPECT_EQ(Lookup(u"ZZEXTRA"), u"(nil)");
  // The flag puts the resolver into the process hub, which the database hub asks, so the name is
  // found without adding it to the database hub. Clearing the flag takes it out again.
  extra->SetServerWide(true);
  EXPECT_EQ(Lookup(u"ZZEXTRA"), u"extra");
  extra->SetServerWide(false);
  EXPECT_EQ(Lookup(u"ZZEXTRA"), u"(nil)");
  extra->Free();
}

// A name one hub denied is still found through another hub that knows it,
// asked on the same thread under the same names generation, and the first
// hub keeps denying it.
TEST_F(FunctionOrganizerTest, OneHubsDenialLeavesAnotherHubsAnswer)
{
  auto* knowing = platform::Create<TqvBaseResolverHub>(nullptr);
  auto* denying = platform::Create<TqvBaseResolverHub>(nullptr);
  TqvMultiFunctionResolver* store = platform::Create<TqvMultiFunctionResolver>(nullptr);
  // Gives the denying hub a resolver to ask, so its answer is a real miss and not the result of an
  // empty hub.
  TqvMultiFunctionResolver* empty = platform::Create<TqvMultiFunctionResolver>(nullptr);
  auto* builtin = platform::Create<TFakeBuiltin>(nullptr);
  builtin->Tag = u"twin";
  store->AddFunction(nullptr, u"ZZTWIN", u"", u"", u"", u"", u"", TqvResolverKind::Internal, builtin, false);
  store->EnableAll();
  knowing->AddResolver(store);
  denying->AddResolver(empty);
  // The second round repeats both questions after each hub has answered once, so an answer
  // remembered from the first round and mixed up between the hubs would show.
  for (int round = 0; round < 2; ++round) {
    TqvBaseSqlFunctionResolver* resolver = nullptr;
    TqvSqlCREATE* node = denying->FindFunction(u"ZZTWIN", resolver);
    EXPECT_EQ(TagOf(node), u"(nil)") << round;
    SqlReleaseRoutine(node);
    node = knowing->FindFunction(u"ZZTWIN", resolver);
    EXPECT_EQ(TagOf(node), u"twin") << round;
    EXPECT_EQ(resolver, store) << round;
    SqlReleaseRoutine(node);
  }
  // The hubs go before the resolvers registered in them, which are still needed up to this point
  // and are freed separately.
  knowing->Free();
  denying->Free();
  store->Free();
  empty->Free();
}

// Threads look functions up through database hubs of their own (and so
// through the shared process-wide hub) while another thread stores and
// drops a stored function; run under ThreadSanitizer too.
TEST_F(FunctionOrganizerTest, LookupsRaceWithStoringAndDropping)
{
  IqvSqlPSMDictionary& dictionary = Database.Dictionary();
  constexpr int kRounds = 200;
  // Set from several reader threads, hence atomic. It only ever changes from false to true, so the
  // order of the writes does not matter.
  std::atomic<bool> wrong{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      // Each thread builds resolvers of its own over the one shared database, so the threads meet
      // in the dictionary and in the process-wide hub.
      TqvSqlDatabaseResolvers resolvers(&Database);
      for (int i = 0; i < kRounds; ++i) {
        TqvBaseSqlFunctionResolver* resolver = nullptr;
        TqvSqlCREATE* abs = resolvers.Hub()->FindFunction(u"ABS", resolver);
        // ABS is not touched by the writer, so it must be found in every round, and in the
        // internal resolver.
        if (!abs || resolver != &Internal())
          wrong = true;
        SqlReleaseRoutine(abs);
        TqvSqlCREATE* stored = resolvers.Hub()->FindFunction(u"Racing", resolver);
        // Finding nothing is a valid outcome, as the function may be dropped at that moment. When
        // it is found, though, it must have its complete tag and come from this thread's own
        // stored procedures resolver.
        if (stored && (TagOf(stored) != u"racing" || resolver != resolvers.StoredProcs()))
          wrong = true;
        SqlReleaseRoutine(stored);
      }
    });
  }
  for (int i = 0; i < kRounds; ++i) {
    dictionary.Lock();
    StoreFunction(u"Racing", u"racing");
    // The lock is given up between storing and dropping, so readers get a chance to see the
    // function while it exists.
    dictionary.Unlock();
    dictionary.Lock();
    Resolvers->StoredProcs()->DropFunction(&Database, u"Racing");
    dictionary.Unlock();
  }
  // All readers must have finished before the flag and the lock depth are read.
  for (auto& reader : readers)
    reader.join();
  EXPECT_FALSE(wrong);
  // Each Lock above has its Unlock, and the lookups must have released theirs as well, so the
  // depth is back at zero.
  EXPECT_EQ(Database.Dictionary().LockDepth, 0);
}

}  // namespace
}  // namespace qvsqlFunctionOrganizer_test
}  // namespace quill::sqltest
