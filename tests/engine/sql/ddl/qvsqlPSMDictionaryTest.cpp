/*
 * Stores, reads, lists, searches and deletes routines of four kinds, each kind kept in a table of
 * its own in the database folder. A tree is written to the stream from AddBegin and becomes a row
 * at AddEnd; it is read back between GetBegin and GetEnd. Store and LoadedName take a fake
 * statement along that path, and the statement's name tells which stored version came back.
 * Further tests cover a disabled mode, a database that gets no tables, an older table layout and
 * two sessions at once. The last test needs no database and compares a text search with
 * std::u16string::find.
 */
#include "engine/sql/ddl/qvsqlPSMDictionary.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/server/qvsrServerSession.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "tests/engine/sql/ddl/SqlProxyTestSupport.h"
#include "tests/engine/sql/fakes/SqlFakeNodes.h"

namespace quill::test {
namespace qvsqlPSMDictionary_test {
namespace {

using platform::Variant;
using TRoutineKind = IqvSqlPSMDictionary::TRoutineKind;

// Ties Lock and Unlock to a scope, so the lock is also given back when an ASSERT returns early or
// an exception passes through. It keeps only a reference, so the dictionary has to outlive the
// guard.
struct TLockGuard {
  IqvSqlPSMDictionary& Dictionary;
  explicit TLockGuard(IqvSqlPSMDictionary& aDictionary) : Dictionary(aDictionary) { Dictionary.Lock(); }
  ~TLockGuard() { Dictionary.Unlock(); }
};

// Reads fDatabase at each call of Server(), so a test that frees and reopens the database reaches
// the new one without further steps.
class SqlPSMDictionaryTest : public SqlProxyTest {
 protected:
  TqvServerDatabase* Server() const { return static_cast<TqvServerDatabase*>(fDatabase); }
  // The dictionary is reached through the proxy of the current database. A reference taken before
  // fDatabase is freed belongs to the old database, so tests that reopen call this again.
  TqvSqlPSMDictionary& Routines(int32_t aMode = dmPersistant)
  {
    return *GetSqlDatabaseProxy(Server(), 2048, aMode)->GetRoutineDictionary();
  }

  // Stores a fake statement naming aTables as the routine's tree.
  static void Store(IqvSqlPSMDictionary& aDictionary, TRoutineKind aKind, std::u16string_view aName,
                    std::vector<std::u16string> aTables = {}, std::u16string_view aTarget = u"")
  {
    // The stream comes from the dictionary and is not freed here. What is written to it counts as
    // a routine only once AddEnd is called with the same kind and name.
    platform::TStream* stream = aDictionary.AddBegin(aKind, aName);
    {
      // The inner scope ends the writer and the node before AddEnd turns the written bytes into a
      // row.
      TqvSqlOwned<sqltest::TFakeStatement> node(platform::Create<sqltest::TFakeStatement>(nullptr));
      node->Name = std::u16string(aName);
      node->Tables = std::move(aTables);
      TqvSqlPSMWriter writer(*stream);
      writer.WriteNode(*node);
    }
    aDictionary.AddEnd(aKind, aName, aTarget, u"Beschreibung " + std::u16string(aName),
                       u"CREATE ... " + std::u16string(aName));
  }

  // The name of the fake statement stored as aName's tree.
  static std::u16string LoadedName(IqvSqlPSMDictionary& aDictionary, TRoutineKind aKind, std::u16string_view aName)
  {
    platform::TStream* stream = aDictionary.GetBegin(aKind, aName);
    if (!stream)
      return u"<none>";
    TqvSqlPSMReader reader(*stream);
    TqvSqlNodePtr node = reader.ReadNode(nullptr);
    // The tree has been read whole by now, so the stream can be given back; the node is inspected
    // only afterwards.
    aDictionary.GetEnd(aKind, aName);
    auto* statement = dynamic_cast<sqltest::TFakeStatement*>(node.get());
    return statement ? statement->Name : u"<other>";
  }

  // A member, so that it lives from before the test body until after it and spans every WriteNode
  // and ReadNode made there.
  sqltest::TFakeNodeRegistration fRegistration;
};

// The four tables of a new writable folder, column by column.
TEST_F(SqlPSMDictionaryTest, ANewWritableFolderGetsTheFourTables)
{
  TqvSqlPSMDictionary& dictionary = Routines();
  struct TTable {
    TRoutineKind Kind;
    const char16_t* Name;
    const char16_t* FileDescription;
    const char16_t* Columns;
  } tables[] = {
      {TRoutineKind::Procedure, u"$SQL$PROCEDURES", u"Stored procedures",
       u"Name:NullString:128:R:The name of the stored procedure|Description:WideString:128::A descriptive "
       u"explanation|Code:Blob:0::The actual code|Source:BlobWideMemo:0::The SQL source block the procedure was "
       u"defined with|Filler:ByteArray:16::Empty spaced for future enhancements|"},
      {TRoutineKind::Function, u"$SQL$FUNCTIONS", u"Functions",
       u"Name:NullString:128:R:The name of the function|Description:WideString:128::A descriptive "
       u"explanation|Code:Blob:0::The actual code|Source:BlobWideMemo:0::The SQL source block the function was "
       u"defined with|Filler:ByteArray:16::Empty spaced for future enhancements|"},
      {TRoutineKind::View, u"$SQL$VIEWS", u"Views",
       u"Name:NullString:128:R:The name of the view|Description:WideString:128::A descriptive "
       u"explanation|Code:Blob:0::The actual code|Source:BlobWideMemo:0::The SQL source block the view was "
       u"defined with|Filler:ByteArray:16::Empty spaced for future enhancements|"},
      {TRoutineKind::Trigger, u"$SQL$TRIGGERS", u"Triggers",
       u"Name:NullString:128:R:The name of the trigger|Target:NullString:128:R:The name of the target table for "
       u"the trigger|Description:WideString:128::A descriptive explanation|Code:Blob:0::The actual "
       u"code|Source:BlobWideMemo:0::The SQL source block the trigger was defined with|Order:Word32:4::Firing "
       u"order. Zero is first. Placeholder - not currently utilized.|Disabled:Boolean:0::When true, prevents the "
       u"trigger from firing. Placeholder - not currently utilized.|Filler:ByteArray:16::Empty spaced for future "
       u"enhancements|"},
  };
  // The rows of the expectation are complete: a column that is added, dropped, moved or reworded
  // in the dictionary has to be changed here too.
  for (const TTable& t : tables) {
    SCOPED_TRACE(platform::Utf16ToUtf8(t.Name));
    TqvSqlTableProxy* table = dictionary.GetTable(t.Kind);
    ASSERT_NE(table, nullptr);
    TqvDataDictionary* stored = table->GetCursor()->GetDictionary();
    // Flattens the fields to "name:type:units:R:description|", with nothing in place of the R for
    // a field that is not required. Description thus gives "Description:WideString:128::A
    // descriptive explanation|". The substr(3) drops the first three characters of the type's
    // name. One string covers number, order and content of the columns in a single comparison.
    std::u16string columns;
    TqvFieldsDescriptor* fields = stored->GetFieldsDescriptor();
    for (int32_t i = 0; i < fields->GetFieldCount(); ++i) {
      TqvFieldDescriptor* field = fields->GetField(i);
      columns += field->GetName() + u":" + std::u16string(qvFieldTypeNames[field->GetType()][0].substr(3)) +
                 u":" + platform::IntToStr(field->GetUnits()) + u":" + (field->GetRequired() ? u"R" : u"") + u":" +
                 field->GetDescription() + u"|";
      EXPECT_EQ(field->GetDefaultValue(), nullptr);
    }
    EXPECT_EQ(columns, t.Columns);
    TqvFileDescriptor* file = stored->GetFilesDescriptor()->GetFile(0);
    EXPECT_EQ(file->GetDescription(), t.FileDescription);
    EXPECT_EQ(file->GetBlockSize(), 4096);
    EXPECT_EQ(file->GetInitialSize(), 4);
    EXPECT_EQ(file->GetGrowSize(), 1);
    EXPECT_EQ(table->GetActiveIndexName(), u"ixName");
    // Starts at -1 so that the 0 expected below can only come from GetIndexInfo.
    int32_t dups = -1;
    std::u16string description;
    std::vector<TqvSqlIndexSegmentInfo> segments;
    bool filtered = false;
    ASSERT_TRUE(table->GetIndexInfo(u"ixName", dups, description, segments, filtered));
    EXPECT_EQ(dups, 0);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].FieldNo, 0);
    EXPECT_TRUE(segments[0].IgnoreCase);
    // Only triggers have a target, hence the second index. Its segment is field 1, Target, and it
    // reports 2 for dups where ixName reports 0, as several triggers can share one table.
    EXPECT_EQ(table->HasIndex(u"ixTarget"), t.Kind == TRoutineKind::Trigger);
    if (t.Kind == TRoutineKind::Trigger) {
      ASSERT_TRUE(table->GetIndexInfo(u"ixTarget", dups, description, segments, filtered));
      EXPECT_EQ(dups, 2);
      // The vector still held the segment of ixName, field 0, before the call. Finding field 1 in
      // first place shows that GetIndexInfo replaces the content and does not append to it.
      EXPECT_EQ(segments[0].FieldNo, 1);
      EXPECT_TRUE(segments[0].IgnoreCase);
    }
  }
}

TEST_F(SqlPSMDictionaryTest, RoutinesOfEveryKindRoundTrip)
{
  TqvSqlPSMDictionary& dictionary = Routines();
  TLockGuard lock(dictionary);
  // The lock nests: a second Lock by the same holder raises the count to 2 and does not block.
  TLockGuard nested(dictionary);
  EXPECT_EQ(dictionary.GetNestingCount(), 2);
  struct TKind {
    TRoutineKind Kind;
    const char16_t* Blank;
    const char16_t* Duplicate;
    const char16_t* NotFound;
    const char16_t* LoadMissing;
  } kinds[] = {
      {TRoutineKind::Function, u"Function name cannot be blank",
       u"Error in FunctionAddBegin: Function already exists: ZWEI", u"Function fehlt was not found",
       u"Error loading function fehlt"},
      {TRoutineKind::Procedure, u"Procedure name cannot be blank",
       u"Error in ProcedureAddBegin: Procedure already exists: ZWEI", u"Procedure fehlt was not found",
       u"Error loading procedure fehlt"},
      {TRoutineKind::Trigger, u"Trigger name cannot be blank", u"Error in TriggerAddBegin: Trigger already exists: ZWEI",
       u"Trigger fehlt was not found", u"Error loading trigger fehlt"},
      {TRoutineKind::View, u"View name cannot be blank", u"Error in ViewAddBegin: View already exists: ZWEI",
       u"View fehlt was not found", u"Error loading view fehlt"},
  };
  // The four kinds use the same two names. "Eins" of the previous kind is still stored when the
  // next one begins, so a name space shared between kinds would fail as a duplicate in Store.
  for (const TKind& k : kinds) {
    SCOPED_TRACE(int(k.Kind));
    // Stored in the order zwei, Eins, while GetNames has to answer Eins, zwei: the list follows
    // the names and not the order of insertion.
    Store(dictionary, k.Kind, u"zwei", {}, u"Aufgaben");
    Store(dictionary, k.Kind, u"Eins", {}, u"Aufgaben");
    EXPECT_TRUE(dictionary.RoutineExists(k.Kind, u"ZWEI"));
    EXPECT_FALSE(dictionary.RoutineExists(k.Kind, u"drei"));
    EXPECT_EQ(dictionary.GetNames(k.Kind), (std::vector<std::u16string>{u"Eins", u"zwei"}));
    // Lookups ignore case, but the tree comes back with the spelling it was stored with.
    EXPECT_EQ(LoadedName(dictionary, k.Kind, u"Zwei"), u"zwei");
    EXPECT_EQ(LoadedName(dictionary, k.Kind, u"fehlt"), u"<none>");
    std::u16string description, source, target;
    ASSERT_TRUE(dictionary.GetInfo(k.Kind, u"eins", description, source, &target));
    EXPECT_EQ(description, u"Beschreibung Eins");
    EXPECT_EQ(source, u"CREATE ... Eins");
    // Store passed "Aufgaben" for each kind; only the trigger table has a column to keep it.
    EXPECT_EQ(target, k.Kind == TRoutineKind::Trigger ? u"Aufgaben" : u"");
    EXPECT_FALSE(dictionary.GetInfo(k.Kind, u"fehlt", description, source));

    // A name of nothing but spaces counts as blank. The duplicate message below repeats the name
    // as the caller wrote it, ZWEI, not the stored zwei.
    EXPECT_EQ(Failure([&] { dictionary.AddBegin(k.Kind, u"  "); }), k.Blank);
    EXPECT_EQ(Failure([&] { dictionary.AddBegin(k.Kind, u"ZWEI"); }), k.Duplicate);
    EXPECT_EQ(Failure([&] { dictionary.Delete(k.Kind, u"fehlt"); }), k.NotFound);
    // Where GetBegin would answer null, this variant raises. GetEnd follows the failed read, and
    // the Delete after it still has to work.
    EXPECT_EQ(Failure([&] { dictionary.GetBeginOrRaise(k.Kind, u"fehlt"); }), k.LoadMissing);
    dictionary.GetEnd(k.Kind, u"fehlt");
    dictionary.Delete(k.Kind, u"ZWEI");
    EXPECT_EQ(dictionary.GetNames(k.Kind), (std::vector<std::u16string>{u"Eins"}));
  }
  // Another kind's names are its own.
  EXPECT_FALSE(dictionary.RoutineExists(TRoutineKind::View, u"zwei"));
}

// A tree that cannot be written between AddBegin and AddEnd leaves no row;
// the next add stores only its own bytes.
TEST_F(SqlPSMDictionaryTest, AFailedWriteLeavesNoRoutine)
{
  TqvSqlPSMDictionary& dictionary = Routines();
  TLockGuard lock(dictionary);
  platform::TStream* stream = dictionary.AddBegin(TRoutineKind::Function, u"Halb");
  stream->WriteBuffer("garbage", 7);
  // The writer failed here: AddEnd is never called.
  EXPECT_FALSE(dictionary.RoutineExists(TRoutineKind::Function, u"Halb"));
  // AddBegin has to accept the name again although the first add was never ended. If the seven
  // bytes were still in the stream, they would stand before the new tree and ReadNode would not
  // find "Halb".
  Store(dictionary, TRoutineKind::Function, u"Halb");
  EXPECT_EQ(LoadedName(dictionary, TRoutineKind::Function, u"Halb"), u"Halb");
}

TEST_F(SqlPSMDictionaryTest, RoutinesSurviveTheDatabase)
{
  {
    // The scope gives the lock back before the database is freed; otherwise the guard's destructor
    // would call into the dictionary of a database that is gone.
    TqvSqlPSMDictionary& dictionary = Routines();
    TLockGuard lock(dictionary);
    Store(dictionary, TRoutineKind::Procedure, u"Bleibt");
  }
  fDatabase->Free();
  // Opens the same folder again and puts a new pointer into fDatabase, so what is read below must
  // come from the stored table and not from the former dictionary.
  ASSERT_EQ(fSession->DatabaseOpen(fDatabase, u"Path", FolderPath(), nullptr, 2, 1, 0), 0);
  TqvSqlPSMDictionary& dictionary = Routines();
  TLockGuard lock(dictionary);
  EXPECT_EQ(LoadedName(dictionary, TRoutineKind::Procedure, u"bleibt"), u"Bleibt");
}

// A routine read once and then changed is read as changed: stored anew
// here, stored anew through another session's dictionary, and stored anew
// in a transaction that is rolled back. Each step reads it first, so a code kept
// from that reading would show.
TEST_F(SqlPSMDictionaryTest, AChangedRoutineIsReadAsChanged)
{
  TqvAbstractSession* otherSession = nullptr;
  TqvAbstractDatabase* otherDatabase = nullptr;
  ASSERT_EQ(fEngine->SessionOpen(otherSession, u"Berta", u"", u"127.0.0.1", 0), 0);
  ASSERT_EQ(otherSession->DatabaseOpen(otherDatabase, u"Path", FolderPath(), nullptr, 2, 1, 0), 0);
  // A second dictionary on the same folder: both work on the same rows, but whatever each keeps in
  // memory is its own.
  TqvSqlPSMDictionary& other =
      *GetSqlDatabaseProxy(static_cast<TqvServerDatabase*>(otherDatabase), 2048, dmPersistant)->GetRoutineDictionary();
  TqvSqlPSMDictionary& own = Routines();
  // Stores the fake statement aText under the name "Sicht".
  auto store = [](IqvSqlPSMDictionary& aDictionary, std::u16string aText) {
    // Delete and add happen under one lock, so no other holder sees the gap between them. The lock
    // ends with the lambda, which lets the other session take its turn.
    TLockGuard lock(aDictionary);
    // AddBegin refuses a name that exists, so replacing a routine means deleting it first.
    if (aDictionary.RoutineExists(TRoutineKind::View, u"Sicht"))
      aDictionary.Delete(TRoutineKind::View, u"Sicht");
    platform::TStream* stream = aDictionary.AddBegin(TRoutineKind::View, u"Sicht");
    {
      TqvSqlOwned<sqltest::TFakeStatement> node(platform::Create<sqltest::TFakeStatement>(nullptr));
      // The routine stays "Sicht" throughout; the text goes into the node's name, which LoadedName
      // returns, and so marks the version.
      node->Name = std::move(aText);
      TqvSqlPSMWriter writer(*stream);
      writer.WriteNode(*node);
    }
    aDictionary.AddEnd(TRoutineKind::View, u"Sicht", u"", u"", u"");
  };
  auto read = [](IqvSqlPSMDictionary& aDictionary) {
    TLockGuard lock(aDictionary);
    return LoadedName(aDictionary, TRoutineKind::View, u"Sicht");
  };

  store(own, u"erste");
  EXPECT_EQ(read(own), u"erste");
  store(own, u"zweite");
  EXPECT_EQ(read(own), u"zweite");
  EXPECT_EQ(read(other), u"zweite");
  // The own dictionary last read "zweite" and takes no part in this change. It must notice by
  // itself that the row is now another one and read "dritte".
  store(other, u"dritte");
  EXPECT_EQ(read(own), u"dritte");

  ASSERT_EQ(fDatabase->StartTransaction(false, false), 0);
  store(own, u"vierte");
  // This read matters for the next step: a copy kept from inside the transaction would still say
  // "vierte" after the rollback, when the row is "dritte" again.
  EXPECT_EQ(read(own), u"vierte");
  fDatabase->Rollback();
  EXPECT_EQ(read(own), u"dritte");
  // The session was opened by this test, so it is freed here; the other dictionary must not be
  // used past this point.
  otherSession->Free();
}

TEST_F(SqlPSMDictionaryTest, TriggersForATableInTargetOrderAndNameIndexAfterwards)
{
  TqvSqlPSMDictionary& dictionary = Routines();
  TLockGuard lock(dictionary);
  Store(dictionary, TRoutineKind::Trigger, u"t1", {}, u"Notizen");
  Store(dictionary, TRoutineKind::Trigger, u"t2", {}, u"Aufgaben");
  Store(dictionary, TRoutineKind::Trigger, u"t3", {}, u"notizen");
  std::vector<std::u16string> names = dictionary.GetTriggersForTable(u"NOTIZEN");
  // Sorted first, so only the set of names is compared. The targets "Notizen" and "notizen" both
  // match the search for "NOTIZEN".
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"t1", u"t3"}));
  EXPECT_TRUE(dictionary.GetTriggersForTable(u"Gruppe").empty());
  TqvSqlTableProxy* table = dictionary.GetTable(TRoutineKind::Trigger);
  // The search by target moves the table away from its name index, and lookups by name use the
  // same table, so ixName has to be active again once the search returns.
  EXPECT_EQ(table->GetActiveIndexName(), u"ixName");
  // Raises in the middle of the search. The exception must reach the caller, and the name index
  // must be restored on this path as well.
  dictionary.OnTriggerIndexSwitched = [] { throw EqvInternalSQLException(u"eingeschleust"); };
  EXPECT_EQ(Failure([&] { dictionary.GetTriggersForTable(u"Notizen"); }), u"eingeschleust");
  EXPECT_EQ(table->GetActiveIndexName(), u"ixName");
  // Without this the hook would raise again in any later search for triggers.
  dictionary.OnTriggerIndexSwitched = nullptr;
  EXPECT_TRUE(dictionary.RoutineExists(TRoutineKind::Trigger, u"t2"));
}

TEST_F(SqlPSMDictionaryTest, ReferenceSearchesAndTheirSkips)
{
  TqvSqlPSMDictionary& dictionary = Routines();
  TLockGuard lock(dictionary);
  // A recursive function refers to itself through its name.
  Store(dictionary, TRoutineKind::Function, u"Fakultaet", {u"Fakultaet", u"Zahlen"});
  Store(dictionary, TRoutineKind::Procedure, u"Aufgaben", {u"Aufgaben"});
  Store(dictionary, TRoutineKind::Procedure, u"Putzen", {u"Notizen"});
  Store(dictionary, TRoutineKind::View, u"Offen", {u"Aufgaben"});
  std::u16string referrer;
  // The third argument names a routine to leave out. Fakultaet is its own only referrer, so with
  // it skipped nothing is left; the next call does not skip it, and its reference to itself
  // counts.
  EXPECT_FALSE(dictionary.FindReferencingTable(TRoutineKind::Function, u"Fakultaet", u"Fakultaet", referrer));
  EXPECT_TRUE(dictionary.FindReferencingTable(TRoutineKind::Function, u"Fakultaet", u"", referrer));
  EXPECT_FALSE(dictionary.FindReferencingTable(TRoutineKind::Function, u"zahlen", u"Fakultaet", referrer));
  // Zahlen now has two users. With Fakultaet skipped, Summe remains, so the same call that was
  // false above becomes true.
  Store(dictionary, TRoutineKind::Function, u"Summe", {u"Zahlen"});
  EXPECT_TRUE(dictionary.FindReferencingTable(TRoutineKind::Function, u"zahlen", u"Fakultaet", referrer));
  EXPECT_EQ(referrer, u"Summe");
  // The contract's form skips the routine of the object's own name.
  EXPECT_FALSE(dictionary.FindReferencing(TRoutineKind::Procedure, u"Aufgaben", referrer));
  // Emptied so that "Putzen" below can only come from the next search.
  referrer.clear();
  EXPECT_TRUE(dictionary.FindReferencing(TRoutineKind::Procedure, u"Notizen", referrer));
  EXPECT_EQ(referrer, u"Putzen");
  // A named skip leaves that routine out and still finds a later referrer.
  EXPECT_FALSE(dictionary.FindReferencing(TRoutineKind::Procedure, u"Notizen", referrer, u"putzen"));
  Store(dictionary, TRoutineKind::Procedure, u"Sortieren", {u"Notizen"});
  EXPECT_TRUE(dictionary.FindReferencing(TRoutineKind::Procedure, u"Notizen", referrer, u"Putzen"));
  EXPECT_EQ(referrer, u"Sortieren");
  EXPECT_TRUE(dictionary.FindReferencing(TRoutineKind::View, u"aufgaben", referrer));
  EXPECT_EQ(referrer, u"Offen");
  EXPECT_FALSE(dictionary.FindReferencing(TRoutineKind::Trigger, u"Aufgaben", referrer));
  // Offen names the table Aufgaben but no column, and a reference to the table alone does not
  // count as one to its column.
  EXPECT_FALSE(dictionary.FindReferencingColumn(TRoutineKind::View, u"Aufgaben", u"Betreff", referrer));
}

TEST_F(SqlPSMDictionaryTest, DisabledModeRefusesStoreLoadAndDeleteAndAnswersNothing)
{
  TqvSqlPSMDictionary& dictionary = Routines(dmDisabled);
  // Asking for the dictionary in this mode must not create the tables as a side effect.
  EXPECT_FALSE(Server()->InternalTableExists(u"$SQL$FUNCTIONS", u"") == 0);
  TLockGuard lock(dictionary);
  for (TRoutineKind kind : {TRoutineKind::Function, TRoutineKind::Procedure, TRoutineKind::Trigger,
                            TRoutineKind::View}) {
    SCOPED_TRACE(int(kind));
    // Set back to 0 before each call. Otherwise a call that does not fail would pass with the code
    // left by the one before.
    TqvErrorCode code = 0;
    Failure([&] { dictionary.AddBegin(kind, u"x"); }, &code);
    EXPECT_EQ(code, qvErrNotSupported);
    code = 0;
    Failure([&] { dictionary.AddEnd(kind, u"x", u"", u"", u""); }, &code);
    EXPECT_EQ(code, qvErrNotSupported);
    code = 0;
    Failure([&] { dictionary.GetBegin(kind, u"x"); }, &code);
    EXPECT_EQ(code, qvErrNotSupported);
    code = 0;
    Failure([&] { dictionary.Delete(kind, u"x"); }, &code);
    EXPECT_EQ(code, qvErrNotSupported);
    // Questions are treated differently from changes and loads: they answer false or an empty list
    // and do not raise, so callers can ask without checking the mode.
    EXPECT_FALSE(dictionary.RoutineExists(kind, u"x"));
    EXPECT_TRUE(dictionary.GetNames(kind).empty());
    std::u16string a, b;
    EXPECT_FALSE(dictionary.GetInfo(kind, u"x", a, b));
    EXPECT_FALSE(dictionary.FindReferencing(kind, u"x", a));
  }
  EXPECT_TRUE(dictionary.GetTriggersForTable(u"x").empty());
}

TEST_F(SqlPSMDictionaryTest, AReadOnlyDatabaseGetsNoTables)
{
  fDatabase->Free();
  // Opened with 0 where the other tests pass 2. The database works, but the missing tables are not
  // created, and GetTable answers null.
  ASSERT_EQ(fSession->DatabaseOpen(fDatabase, u"Path", FolderPath(), nullptr, 0, 1, 0), 0);
  TqvSqlPSMDictionary& dictionary = Routines();
  TLockGuard lock(dictionary);
  EXPECT_EQ(dictionary.GetTable(TRoutineKind::Function), nullptr);
  EXPECT_EQ(Server()->InternalTableExists(u"$SQL$VIEWS", u""), qvErrObjNotFound);
  EXPECT_FALSE(dictionary.RoutineExists(TRoutineKind::Procedure, u"x"));
  EXPECT_TRUE(dictionary.GetNames(TRoutineKind::View).empty());
  // Without a table AddBegin still hands out a stream; the refusal comes only at AddEnd. In
  // disabled mode AddBegin itself refuses.
  platform::TStream* stream = dictionary.AddBegin(TRoutineKind::Function, u"f");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(Failure([&] { dictionary.AddEnd(TRoutineKind::Function, u"f", u"", u"", u""); }),
            u"No function table exists for this databaset");
  EXPECT_EQ(Failure([&] { dictionary.Delete(TRoutineKind::Procedure, u"p"); }),
            u"No stored procedure table exists for this databaset");
  // A missing table raises here, whereas a name missing from an existing table only gives a null
  // stream.
  EXPECT_EQ(Failure([&] { dictionary.GetBegin(TRoutineKind::Trigger, u"t"); }),
            u"No trigger table is available for this database");
  EXPECT_EQ(Failure([&] { dictionary.Delete(TRoutineKind::View, u"v"); }),
            u"No view table is available for this database");
}

// A function table whose Name is a wide string (an older layout) is
// converted to a NullString once and keeps its records.
TEST_F(SqlPSMDictionaryTest, AWideStringNameColumnIsConvertedOnce)
{
  // Name and Description have to stay fields 0 and 1: the index below and the two SetValue calls
  // address them by number.
  auto dict = Dictionary({{u"Name", qvtWideString, 128},
                          {u"Description", qvtWideString, 128},
                          {u"Code", qvtBlob},
                          {u"Source", qvtBlobWideMemo},
                          {u"Filler", qvtByteArray, 16}});
  AddIndex(dict.get(), u"ixName", {0}, true);
  // Created before the first call of Routines(), so the dictionary finds a table with this name
  // already there and does not make its own.
  ASSERT_EQ(Server()->InternalTableCreate(false, u"$SQL$FUNCTIONS", u"", dict.get(), 0), 0);
  {
    // The scope ends the old proxy before the dictionary is asked for, so the test no longer works
    // on the table while it is converted.
    TqvServerTableCursor* cursor = nullptr;
    ASSERT_EQ(Server()->InternalCursorOpen(cursor, u"$SQL$FUNCTIONS", u"", 0, 2, 1, false, 0), 0);
    TProxyPtr old = std::make_unique<TqvSqlTableProxy>(nullptr, &fProxyDatabase, cursor, u"$SQL$FUNCTIONS", u"");
    for (const char16_t* name : {u"Alt1", u"Alt2"}) {
      old->InitRecord();
      old->GetField(0)->SetValue(Variant(name), false, true);
      old->GetField(1)->SetValue(Variant(u"von früher"), false, true);
      ASSERT_EQ(old->InsertRecord(false), 0);
    }
  }
  TqvSqlPSMDictionary& dictionary = Routines();
  TLockGuard lock(dictionary);
  TqvSqlTableProxy* table = dictionary.GetTable(TRoutineKind::Function);
  ASSERT_NE(table, nullptr);
  // By the time GetTable answers, the conversion is done: the field has its new type, and both
  // records are found through it.
  EXPECT_EQ(table->FieldByName(u"Name")->GetDataType(), qvtNullString);
  EXPECT_EQ(dictionary.GetNames(TRoutineKind::Function), (std::vector<std::u16string>{u"Alt1", u"Alt2"}));
  std::u16string description, source;
  ASSERT_TRUE(dictionary.GetInfo(TRoutineKind::Function, u"Alt2", description, source));
  EXPECT_EQ(description, u"von früher");
}

// Two sessions opening proxies on one new folder on two threads: the
// tables are made once and both dictionaries see them.
TEST_F(SqlPSMDictionaryTest, TwoSessionsOnANewFolderCreateTheTablesOnce)
{
  // A folder of its own, without any tables, so that the two threads really meet while creating
  // them.
  const std::filesystem::path folder = TempDir() / "neu";
  std::filesystem::create_directories(folder);
  const std::u16string path = platform::Utf8ToUtf16(folder.string()) + u"/";
  // Both threads only count their results here; the expectations are checked on the main thread
  // after the joins.
  std::atomic<int32_t> failures{0};
  std::atomic<int32_t> withTables{0};
  auto open = [&](std::u16string aUser) {
    TqvAbstractSession* session = nullptr;
    TqvAbstractDatabase* database = nullptr;
    if (fEngine->SessionOpen(session, aUser, u"", u"127.0.0.1", 0) != 0 ||
        session->DatabaseOpen(database, u"Path", path, nullptr, 2, 1, 0) != 0) {
      ++failures;
      return;
    }
    // An exception leaving a thread's function would end the whole process, so one raised in the
    // dictionary work is turned into a count. The session's lock is held during that work and
    // released on either path.
    try {
      session->Lock().Enter();
      TqvSqlPSMDictionary* dictionary =
          GetSqlDatabaseProxy(static_cast<TqvServerDatabase*>(database), 2048, 0)->GetRoutineDictionary();
      int32_t tables = 0;
      for (TRoutineKind kind : {TRoutineKind::Function, TRoutineKind::Procedure, TRoutineKind::Trigger,
                                TRoutineKind::View})
        tables += dictionary->GetTable(kind) != nullptr;
      if (tables == 4)
        ++withTables;
      session->Lock().Leave();
    } catch (...) {
      session->Lock().Leave();
      ++failures;
    }
    session->Free();
  };
  std::thread first(open, u"Erste");
  std::thread second(open, u"Zweite");
  // The lambda uses the counters, the path and the engine by reference. Both threads must have
  // ended before the counts are read and these locals go out of scope.
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(withTables.load(), 2);
}


// The DROP screen's search finds a name wherever a plain search does: at the
// ends, overlapping near-matches, and with characters that share a low byte
// (U+0141 and 'A') in the name and the text.
TEST(SqlTextSearch, FindsWhatAPlainSearchFinds)
{
  EXPECT_TRUE(TqvSqlTextSearch(u"").FoundIn(u""));
  EXPECT_FALSE(TqvSqlTextSearch(u"VIEW_1").FoundIn(u"VIEW_"));
  // Besides U+0141 and 'A', U+0142 and 'B' also share a low byte. With just five letters, partial
  // matches that break off late are frequent.
  const std::u16string letters = u"A\u0141B\u0142_";
  uint32_t seed = 12345;
  // A fixed seed gives the same words in every run, so a failure can be repeated. The product
  // wraps at 32 bits, and the upper half is used. The first call turns 12345 into 3554416254,
  // whose upper half is 54236; modulo 6 that is 2, so the first name has 3 letters.
  auto next = [&seed](uint32_t aBelow) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % aBelow;
  };
  auto word = [&](size_t aLength) {
    std::u16string text;
    for (size_t i = 0; i < aLength; ++i)
      text += letters[next(static_cast<uint32_t>(letters.size()))];
    return text;
  };
  int32_t found = 0;
  for (int32_t round = 0; round < 4000; ++round) {
    const std::u16string name = word(1 + next(6));
    const TqvSqlTextSearch search(name);
    // Names have 1 to 6 letters and texts 0 to 39, so texts that are empty or shorter than the
    // name occur too.
    const std::u16string text = word(next(40));
    const bool expected = text.find(name) != std::u16string::npos;
    found += expected ? 1 : 0;
    EXPECT_EQ(search.FoundIn(text), expected) << platform::Utf16ToUtf8(name) << " in " << platform::Utf16ToUtf8(text);
    // These texts hold the name by construction: here at both ends, below in the middle. A text of
    // 5 letters is split into 2 and 3 around it.
    const std::u16string ends = name + text + name;
    EXPECT_TRUE(search.FoundIn(ends));
    EXPECT_TRUE(search.FoundIn(text.substr(0, text.size() / 2) + name + text.substr(text.size() / 2)));
  }
  // The generated texts hold their names often enough and miss them as often.
  EXPECT_GT(found, 400);
  // Of 4000 rounds, more than a tenth must find the name and more than a tenth must miss it, so
  // neither answer goes largely untested.
  EXPECT_LT(found, 3600);
}

}  // namespace
}  // namespace qvsqlPSMDictionary_test
}  // namespace quill::test
