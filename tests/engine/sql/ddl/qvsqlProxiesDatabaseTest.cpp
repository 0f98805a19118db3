/*
 * Drives the database proxy through which SQL statements reach a server database: opening,
 * creating and dropping tables, temporary and system tables, transactions, passwords, further
 * databases and foreign keys. The proxy is fetched anew for each use but stays the same object, so
 * session tables and opened databases last from call to call until Reset. Column lists are built
 * by Defs, passed to CreateTable as raw pointers inside the parameters, and therefore have to
 * outlive that call. What was really stored is read back from the table's own dictionary. Refusals
 * are caught by Failure, which yields the message, or an empty text when nothing was raised.
 */
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/foundation/schema/qvsdValidationDescriptors.h"
#include "engine/server/qvsrServerFolder.h"
#include "engine/server/qvsrServerSession.h"
#include "engine/server/qvsrServerTransContext.h"
#include "engine/sql/ddl/qvsqlForeignKey.h"
#include "engine/sql/ddl/qvsqlPSMDictionary.h"
#include "engine/sql/front/CocoaBaseW.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/qvsqlException.h"
#include "tests/engine/sql/ddl/SqlProxyTestSupport.h"

namespace quill::test {
namespace qvsqlProxiesDatabase_test {
namespace {

using platform::Variant;

// Base for all tests here. It reaches the proxy and the server database behind it, and turns short
// column entries into definitions.
class SqlDatabaseProxyTest : public SqlProxyTest {
 protected:
  TqvServerDatabase* Server() const { return static_cast<TqvServerDatabase*>(fDatabase); }
  // The arguments matter only for the call that makes the proxy; later calls find the existing
  // one.
  TqvSqlDatabaseProxy* Proxy() { return GetSqlDatabaseProxy(Server(), 2048, 0); }

  // A column definition list from (name, type, units) entries.
  static std::unique_ptr<TqvSqlFieldDefList> Defs(const std::vector<TColumn>& aColumns)
  {
    // Only name, type and units are taken over. Tests that need a default or the required flag set
    // it on the list afterwards.
    auto defs = std::make_unique<TqvSqlFieldDefList>();
    for (const TColumn& column : aColumns) {
      TqvSqlFieldDef def;
      def.Name = column.Name;
      def.Type = column.Type;
      def.Units = column.Units;
      defs->AddField(std::move(def));
    }
    return defs;
  }

  // Reads the dictionary back from the table, so checks see what was stored and not what was asked
  // for. If reading fails, the test is marked as failed but still gets a dictionary object.
  std::unique_ptr<TqvDataDictionary> StoredDictionary(std::u16string_view aName)
  {
    std::unique_ptr<TqvDataDictionary> dictionary(qvNewItem<TqvServerDataDict>());
    EXPECT_EQ(Server()->InternalTableGetDictionary(aName, u"", dictionary.get()), 0);
    return dictionary;
  }
};

TEST_F(SqlDatabaseProxyTest, OneProxyPerDatabaseKeptByItsExtender)
{
  TqvSqlDatabaseProxy* proxy = Proxy();
  // Other arguments do not lead to a second proxy or change the first: the dictionary mode below
  // is still 0, not 3.
  EXPECT_EQ(GetSqlDatabaseProxy(Server(), 1031, 3), proxy);
  auto dict = Dictionary({{u"A", qvtInt32}});
  CreateTable(u"Eins", dict.get());
  TqvServerBaseCursor* cursor = OpenCursor(u"Eins");
  EXPECT_EQ(GetSqlDatabaseProxyOfCursor(cursor, 2048, 0), proxy);
  EXPECT_EQ(proxy->GetDictionaryMode(), 0);
  EXPECT_EQ(proxy->GetUserName(), u"Anna");
  EXPECT_EQ(proxy->GetFormatSettings().DecimalSeparator, u'.');
  EXPECT_EQ(proxy->GetFormatSettings().ShortDateFormat, u"yyyy-mm-dd");
  // Once the proxy is closed a table proxy leaves its cursor to the
  // database, which frees it.
  std::unique_ptr<TqvSqlTableProxy> table = proxy->OpenTable(nullptr, u"", u"", true, 1, u"e", u"Eins");
  ASSERT_NE(table, nullptr);
  // The handle is kept because the session can tell from it whether the cursor still exists, which
  // a bare pointer could not show.
  const TqvObjectHandle left = table->GetCursor()->GetHandle();
  proxy->Close();
  EXPECT_TRUE(proxy->IsClosed());
  EXPECT_EQ(proxy->GetRoutineDictionary(), nullptr);
  table.reset();
  TqvServerBaseCursor* cursorLeft = nullptr;
  EXPECT_EQ(TqvAbstractServerObject::CheckHandle(fSession, left, cursorLeft), 0);
  // The database is freed within the test while the closed proxy still belongs to it, and the
  // member is cleared so that the fixture holds no pointer to a freed object.
  fDatabase->Free();
  fDatabase = nullptr;
}

// System names are matched without regard to case, with a single leading "#" and in full:
// "##TABLES" and "#TABLE" are ordinary names.
TEST_F(SqlDatabaseProxyTest, TableNamesSystemAndQualified)
{
  EXPECT_TRUE(IsSystemTableName(u"#tables"));
  EXPECT_TRUE(IsSystemTableName(u"#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS"));
  EXPECT_FALSE(IsSystemTableName(u"##TABLES"));
  EXPECT_FALSE(IsSystemTableName(u"TABLES"));
  EXPECT_FALSE(IsSystemTableName(u"#TABLE"));
  EXPECT_EQ(SqlSystemTableNames().size(), 24u);
  // Two names count as the same table when exactly one of them has a part after ":" and the parts
  // before it agree, ignoring case. Two plain equal names answer false, as do two names that both
  // have such a part.
  struct TCase {
    const char16_t* A;
    const char16_t* B;
    bool Same;
  } cases[] = {{u"Auftrag:Pos", u"auftrag", true}, {u"Auftrag", u"AUFTRAG:Pos", true}, {u"Auftrag", u"Auftrag", false},
               {u"A:x", u"B", false},              {u"A:x", u"A:y", false}};
  for (const TCase& c : cases)
    EXPECT_EQ(SameTableName(c.A, c.B), c.Same) << platform::Utf16ToUtf8(c.A) << " " << platform::Utf16ToUtf8(c.B);
}

// Missing tables answer false or nil; every other failure raises, so a
// damaged table is never taken for an absent one.
TEST_F(SqlDatabaseProxyTest, OnlyNotFoundCountsAsMissing)
{
  TqvSqlDatabaseProxy* proxy = Proxy();
  EXPECT_FALSE(proxy->TableExists(u"Fehlt", u""));
  EXPECT_EQ(proxy->OpenTable(nullptr, u"", u"", false, 0, u"", u"Fehlt"), nullptr);
  EXPECT_EQ(proxy->OpenTable(nullptr, u"", u"", true, 0, u"", u"Fehlt"), nullptr);
  {
    // A file of 8192 equal bytes under the table's name makes the table present but unreadable.
    std::ofstream damaged(TempDir() / "Kaputt.qv1", std::ios::binary);
    damaged << std::string(8192, 'x');
  }
  // The first call does not ask for raising and the second does, yet this failure raises in both.
  EXPECT_NE(Failure([&] { proxy->OpenTable(nullptr, u"", u"", false, 0, u"", u"Kaputt"); }), u"");
  EXPECT_NE(Failure([&] { proxy->OpenTable(nullptr, u"", u"", true, 0, u"", u"Kaputt"); }), u"");
}

// The number after the raise flag is the access: 0 opens for reading, 1 for writing and 2
// exclusively.
TEST_F(SqlDatabaseProxyTest, AccessModesAndTheRefusalText)
{
  TqvSqlDatabaseProxy* proxy = Proxy();
  auto dict = Dictionary({{u"A", qvtInt32}});
  CreateTable(u"Konto", dict.get());
  std::unique_ptr<TqvSqlTableProxy> exclusive = proxy->OpenTable(nullptr, u"", u"", true, 2, u"", u"Konto");
  ASSERT_NE(exclusive, nullptr);
  // Without raising a refused share is nil; with raising it names the table.
  EXPECT_EQ(proxy->OpenTable(nullptr, u"", u"", false, 0, u"", u"Konto"), nullptr);
  TqvErrorCode code = 0;
  const std::u16string text = Failure([&] { proxy->OpenTable(nullptr, u"", u"", true, 1, u"", u"Konto"); }, &code);
  EXPECT_EQ(code, qvErrNeedExclAccess);
  // The search from position 0 for the last match tests for a prefix. The length check after it
  // makes sure that a reason really follows.
  EXPECT_EQ(text.rfind(u"Unable to open cursor on table \"Konto\". Reason: ", 0), 0u) << platform::Utf16ToUtf8(text);
  EXPECT_GT(text.size(), std::u16string(u"Unable to open cursor on table \"Konto\". Reason: ").size());
  // The exclusive proxy has to go first, since it would block the reader and the writer opened
  // next.
  exclusive.reset();
  std::unique_ptr<TqvSqlTableProxy> reader = proxy->OpenTable(nullptr, u"", u"", true, 0, u"k", u"Konto");
  ASSERT_NE(reader, nullptr);
  EXPECT_FALSE(reader->GetCursor()->IsWritable());
  EXPECT_EQ(reader->GetAlias(), u"k");
  std::unique_ptr<TqvSqlTableProxy> writer = proxy->OpenTable(nullptr, u"", u"", true, 1, u"", u"Konto");
  ASSERT_NE(writer, nullptr);
  EXPECT_TRUE(writer->GetCursor()->IsWritable());
}

// Follows one "#" table from its creation, through two proxies open at once, to its end by Reset
// and, after it is made again, by a drop.
TEST_F(SqlDatabaseProxyTest, SessionTemporaryTablesLiveUntilReset)
{
  TqvSqlDatabaseProxy* proxy = Proxy();
  auto defs = Defs({{u"Id", qvtInt32}, {u"Text", qvtNullString, 20}});
  TqvSqlCreateTableParams params;
  params.TableName = u"#Merk";
  params.FieldDefs = defs.get();
  proxy->CreateTable(params);
  // The table was created as "#Merk" and is found as "#merk". "#FIELDS" exists without having been
  // created, because it is a system table.
  EXPECT_TRUE(proxy->TableExists(u"#merk", u""));
  EXPECT_TRUE(proxy->TableExists(u"#FIELDS", u""));
  EXPECT_EQ(Failure([&] { proxy->CreateTable(params); }), u"Temporary table \"#Merk\" already exists");
  params.TableName = u"#TABLES";
  EXPECT_EQ(Failure([&] { proxy->CreateTable(params); }), u"\"#TABLES\" is a reserved table name");

  // Two opens see one table through clones of its primary cursor.
  {
    std::unique_ptr<TqvSqlTableProxy> first = proxy->OpenTable(nullptr, u"", u"", true, 1, u"m", u"#Merk");
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->IsTemporary());
    EXPECT_EQ(first->GetAlias(), u"m");
    first->InitRecord();
    first->GetField(0)->SetValue(Variant(7), false, true);
    ASSERT_EQ(first->InsertRecord(false), 0);
    // Opened while the first proxy is still there and with other letter case, this one has to find
    // the row with 7 that the first inserted.
    std::unique_ptr<TqvSqlTableProxy> second = proxy->OpenTable(nullptr, u"", u"", true, 0, u"", u"#MERK");
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(second->First());
    Variant value;
    second->GetField(0)->GetValue(value);
    EXPECT_EQ(value.AsInteger(), 7);
  }
  // Closing both proxies does not end the table; it belongs to the session.
  EXPECT_TRUE(proxy->TableExists(u"#Merk", u""));
  // The flag is set by hand so that Reset has something to clear besides the temporary tables.
  proxy->SetInTransaction(true);
  proxy->Reset();
  EXPECT_FALSE(proxy->InTransaction());
  EXPECT_FALSE(proxy->TableExists(u"#Merk", u""));
  EXPECT_EQ(proxy->OpenTable(nullptr, u"", u"", true, 0, u"", u"#Merk"), nullptr);
  // A missing table comes back as a code here, not as an exception.
  EXPECT_EQ(proxy->DropTableNoRaise(u"#Merk"), qvErrNoSuchTable);
  // After Reset the name is free again, so the same parameters create the table a second time.
  params.TableName = u"#Merk";
  proxy->CreateTable(params);
  EXPECT_EQ(proxy->DropTableNoRaise(u"#Merk"), 0);
  EXPECT_FALSE(proxy->TableExists(u"#Merk", u""));
}

TEST_F(SqlDatabaseProxyTest, TemporaryResultTables)
{
  TqvSqlDatabaseProxy* proxy = Proxy();
  auto defs = Defs({{u"Name", qvtNullString, 20}, {u"Wert", qvtInt32}});
  // "Wert" is marked as required. The plain result table drops that mark, while the indexed one
  // keeps it.
  defs->GetFieldDef(1).Required = true;
  std::unique_ptr<TqvSqlTableProxy> plain = proxy->CreateTempTable(nullptr, *defs);
  EXPECT_TRUE(plain->IsTemporary());
  const int32_t plainIndices = plain->GetIndexCount();
  EXPECT_FALSE(plain->GetFieldsDescriptor()->GetField(1)->GetRequired());

  // The key {1, 0} sorts by "Wert" first and by "Name" within equal values.
  std::unique_ptr<TqvSqlTableProxy> indexed = proxy->CreateIndexedTempTable(nullptr, *defs, {1, 0}, u"OrderByIndex");
  EXPECT_TRUE(indexed->GetFieldsDescriptor()->GetField(1)->GetRequired());
  ASSERT_TRUE(indexed->HasIndex(u"OrderByIndex"));
  EXPECT_EQ(indexed->GetIndexCount(), plainIndices + 1);
  indexed->SetActiveIndex(u"OrderByIndex");
  // Sorted by value and then name these rows give c (1), a, a, b (2), hence "caab". The row a/2
  // comes twice, so the index must accept duplicates.
  for (auto [name, value] : {std::pair{u"b", 2}, {u"a", 2}, {u"c", 1}, {u"a", 2}}) {
    indexed->InitRecord();
    indexed->GetField(0)->SetValue(Variant(name), false, true);
    indexed->GetField(1)->SetValue(Variant(value), false, true);
    ASSERT_EQ(indexed->InsertRecord(false), 0);
  }
  std::u16string order;
  for (bool more = indexed->First(); more; more = indexed->Next()) {
    Variant name;
    indexed->GetField(0)->GetValue(name);
    order += name.AsString();
  }
  EXPECT_EQ(order, u"caab");
}

// An indexed result table freed by its last cursor serves the next request
// of its definitions and key, as a new one; any other request gets a table
// as it asked for it.
TEST_F(SqlDatabaseProxyTest, IndexedResultTablesServeTheNextOfTheirShapeAsNew)
{
  // The shape of a request is its column definitions, key columns and index name. The test frees
  // one table, asks for three other shapes, and only then for the first shape again.
  TqvSqlDatabaseProxy* proxy = Proxy();
  auto defs = Defs({{u"Name", qvtNullString, 20}, {u"Wert", qvtInt32}});
  auto fill = [](TqvSqlTableProxy& aTable, std::vector<std::pair<const char16_t*, int32_t>> aRows) {
    for (auto [name, value] : aRows) {
      aTable.InitRecord();
      aTable.GetField(0)->SetValue(Variant(name), false, true);
      aTable.GetField(1)->SetValue(Variant(value), false, true);
      ASSERT_EQ(aTable.InsertRecord(false), 0);
    }
  };
  // Names along the index; with aRefNrs each with its reference number.
  auto read = [](TqvSqlTableProxy& aTable, bool aRefNrs) {
    // The reference numbers let a reused table be compared with a new one by more than its visible
    // order.
    std::u16string rows;
    for (bool more = aTable.First(); more; more = aTable.Next()) {
      Variant name;
      aTable.GetField(0)->GetValue(name);
      rows += name.AsString() + (aRefNrs ? u":" + platform::IntToStr(int64_t(aTable.GetRefNr())) : u"") + u" ";
    }
    return rows;
  };
  // The lambda refers to the shared definitions, so a change of the required flag below takes
  // effect on the next request.
  auto make = [&](const std::vector<int32_t>& aKey, std::u16string_view aIndex) {
    std::unique_ptr<TqvSqlTableProxy> table = proxy->CreateIndexedTempTable(nullptr, *defs, aKey, aIndex);
    table->SetActiveIndex(aIndex);
    return table;
  };
  std::unique_ptr<TqvSqlTableProxy> first = make({1, 0}, u"SortIndex");
  fill(*first, {{u"b", 2}, {u"a", 2}, {u"c", 1}});
  EXPECT_EQ(read(*first, false), u"c a b ");
  // The rows with their numbers as a new table gives them; the reused table has to produce the
  // same text later.
  const std::u16string fresh = read(*first, true);
  // The root table's address serves only for comparison after the proxy is gone and is never
  // followed.
  TqvServerRootTable* firstRoot = first->GetTableCursor()->GetRootTable();
  first.reset();

  // Another key, index name or required flag is another table.
  struct TOther {
    std::vector<int32_t> Key;
    const char16_t* Index;
    bool Required;
    const char16_t* Rows;
  };
  // With key {0} the names alone decide: a b c. With {1, 0} the row c/1 comes before a/2 and b/2:
  // c a b.
  for (const TOther& other : {TOther{{0}, u"SortIndex", false, u"a b c "},
                              TOther{{1, 0}, u"OtherIndex", false, u"c a b "},
                              TOther{{1, 0}, u"SortIndex", true, u"c a b "}}) {
    SCOPED_TRACE(platform::Utf16ToUtf8(other.Index));
    defs->GetFieldDef(1).Required = other.Required;
    std::unique_ptr<TqvSqlTableProxy> table = make(other.Key, other.Index);
    // The parked table differs from this request in one point, which must be enough to keep it
    // from being handed out.
    EXPECT_NE(table->GetTableCursor()->GetRootTable(), firstRoot);
    EXPECT_EQ(table->GetFieldsDescriptor()->GetField(1)->GetRequired(), other.Required);
    EXPECT_EQ(table->GetRecordCount(), 0);
    fill(*table, {{u"a", 2}, {u"b", 2}, {u"c", 1}});
    EXPECT_EQ(read(*table, false), other.Rows);
    // The flag goes back so that the request after the loop has the very definitions of the first
    // table.
    defs->GetFieldDef(1).Required = false;
  }

  // The same definitions and key: the parked table, empty, its index
  // empty, its records numbered and ordered as in a new table.
  std::unique_ptr<TqvSqlTableProxy> again = make({1, 0}, u"SortIndex");
  // The same address proves that the parked table was used again and not merely one like it.
  EXPECT_EQ(again->GetTableCursor()->GetRootTable(), firstRoot);
  EXPECT_EQ(again->GetRecordCount(), 0);
  EXPECT_FALSE(again->First());
  fill(*again, {{u"b", 2}, {u"a", 2}, {u"c", 1}});
  EXPECT_EQ(read(*again, true), fresh);
  // Taken once: a second table of the shape while the first lives is new.
  std::unique_ptr<TqvSqlTableProxy> second = make({1, 0}, u"SortIndex");
  // The first root table is in use by "again", so it cannot be handed out twice.
  EXPECT_NE(second->GetTableCursor()->GetRootTable(), firstRoot);
  EXPECT_EQ(second->GetRecordCount(), 0);
}

// CreateTable as a table of cases: what each builds, or its refusal text
// and nothing created.
TEST_F(SqlDatabaseProxyTest, CreateTableCases)
{
  TqvSqlDatabaseProxy* proxy = Proxy();
  // Setup changes the parameters or the column list before the call. An empty Refusal means that
  // the table must be created, and then Check, where given, examines the stored dictionary.
  struct TCase {
    const char* Title;
    std::function<void(TqvSqlCreateTableParams&, TqvSqlFieldDefList&)> Setup;
    std::u16string Refusal;
    std::function<void(TqvDataDictionary&)> Check;
  };
  // Lists each index as name(duplicate mode,constraint name,description), in stored order and
  // without the engine's own one, so a single text covers them all.
  auto indexNames = [](TqvDataDictionary& aDictionary) {
    std::u16string names;
    TqvMainIndicesDescriptor* indices = aDictionary.GetIndicesDescriptor();
    for (int32_t i = 0; indices && i < indices->GetIndexCount(); ++i) {
      TqvIndexDescriptor* index = indices->GetIndex(i);
      // The engine's own index of every table.
      if (index->GetName() == u"Sequential Access Index")
        continue;
      names += index->GetName() + u"(" + platform::IntToStr(int32_t(index->GetDuplicates())) + u"," +
               index->GetConstraintName() + u"," + index->GetDescription() + u") ";
    }
    return names;
  };
  // Each key is a run in KeyConstraints: kind, primary flag, position in ConstraintNames or -1,
  // then pairs of column and descending flag, closed by -1. So {0, 1, -1, 0, 0, -1} is an unnamed
  // primary key on column 0, ascending.
  const std::vector<TCase> cases = {
      {"primary key becomes the default index",
       [](auto& p, auto&) { p.KeyConstraints = {0, 1, -1, 0, 0, -1}; },
       u"",
       [&](TqvDataDictionary& d) {
         EXPECT_EQ(indexNames(d), u"$SQL$PRIMARYKEY$INDEX#0(0,$SQL$PRIMARYKEY$INDEX#0,SQL generated key) ");
         EXPECT_EQ(d.GetIndicesDescriptor()->GetDefaultIndex(), d.IndexOfIndex(u"$SQL$PRIMARYKEY$INDEX#0"));
       }},
      {"kinds map to duplicate modes and own counters, names from the list",
       [](auto& p, auto&) {
         // The name at position 0 is empty: a plain index then has no constraint name, while a
         // unique one takes its index name.
         p.ConstraintNames = {u"", u"uq_name"};
         // Four keys: an index on column 1, a unique key named "uq_name" on column 1 descending,
         // an index on column 0 and a unique key on column 2. Kind 1 gives duplicate mode 2, kind
         // 2 gives mode 1, and each kind counts its own numbers from 0.
         p.KeyConstraints = {1, 0, -1, 1, 0, -1, 2, 0, 1, 1, 1, -1, 1, 0, 0, 0, 0, -1, 2, 0, 0, 2, 0, -1};
       },
       u"",
       [&](TqvDataDictionary& d) {
         EXPECT_EQ(indexNames(d),
                   u"$SQL$INDEX#0(2,,SQL generated key) $SQL$UNIQUE$INDEX#0(1,uq_name,SQL generated key) "
                   u"$SQL$INDEX#1(2,,SQL generated key) $SQL$UNIQUE$INDEX#1(1,$SQL$UNIQUE$INDEX#1,SQL generated key) ");
         // None of the four has the primary flag, so the default stays with the sequential index.
         EXPECT_EQ(d.GetIndicesDescriptor()->GetDefaultIndex(), d.IndexOfIndex(u"Sequential Access Index"));
         auto* key = static_cast<TqvCompKeyDescriptor*>(
             d.GetIndicesDescriptor()->GetIndex(d.IndexOfIndex(u"$SQL$UNIQUE$INDEX#0"))->GetKeyDescriptor());
         // The second key's run is 2, 0, 1, 1, 1, -1; the last 1 before the end mark asks for
         // descending order.
         EXPECT_FALSE(key->GetKeyField(0)->GetAscending());
       }},
      {"a key on a large object is refused",
       [](auto& p, auto&) { p.KeyConstraints = {0, 1, -1, 3, 0, -1}; },
       u"Columns of large object type are not allowed in contexts where ordering is required: Notiz.",
       nullptr},
      {"a text default on an integer column is refused",
       [](auto&, TqvSqlFieldDefList& f) {
         f.GetFieldDef(0).DefaultKind = dkConstant;
         f.GetFieldDef(0).Default = Variant(u"abc");
       },
       u"Type mismatch in DEFAULT expression for field \"Id\"",
       nullptr},
      {"a date default needs a date",
       [](auto&, TqvSqlFieldDefList& f) {
         // Column 2 is the date "Faellig", and a plain number is not accepted as a date.
         f.GetFieldDef(2).DefaultKind = dkConstant;
         f.GetFieldDef(2).Default = Variant(3);
       },
       u"Type mismatch in DEFAULT expression for field \"Faellig\"",
       nullptr},
      {"NULL and fitting defaults are taken",
       [](auto&, TqvSqlFieldDefList& f) {
         // All five columns first get a NULL default. Columns 0, 1 and 4 are then given real ones,
         // which leaves the date and the memo with NULL.
         for (int32_t i = 0; i < f.GetCount(); ++i) {
           f.GetFieldDef(i).DefaultKind = dkConstant;
           f.GetFieldDef(i).Default = Variant::Null();
         }
         f.GetFieldDef(0).Default = Variant(int64_t(5));
         f.GetFieldDef(1).Default = Variant(u"x");
         f.GetFieldDef(4).DefaultKind = dkNewGuid;
       },
       u"",
       [](TqvDataDictionary& d) {
         TqvFieldsDescriptor* fields = d.GetFieldsDescriptor();
         EXPECT_TRUE(fields->GetField(0)->GetDefaultValue()->Is<TqvConstDefaultValueDescriptor>());
         EXPECT_TRUE(fields->GetField(1)->GetDefaultValue()->Is<TqvConstDefaultValueDescriptor>());
         // NULL is no default at all, for every type.
         EXPECT_EQ(fields->GetField(2)->GetDefaultValue(), nullptr);
         EXPECT_EQ(fields->GetField(3)->GetDefaultValue(), nullptr);
         EXPECT_TRUE(fields->GetField(4)->GetDefaultValue()->Is<TqvAutoGuidDefaultValueDescriptor>());
       }},
      {"an unknown locale is refused", [](auto& p, auto&) { p.LocaleId = 0x7777; }, u"Invalid locale id:30583",
       nullptr},
      {"an unknown code page is refused", [](auto& p, auto&) { p.StorageCodePage = 4242; },
       u"Invalid code page id:4242", nullptr},
      {"a known locale with options",
       [](auto& p, auto&) {
         p.LocaleId = 1031;
         p.IgnoreNonSpace = true;
       },
       u"",
       [](TqvDataDictionary& d) {
         ASSERT_NE(d.GetOwnLocaleDescriptor(), nullptr);
         EXPECT_EQ(d.GetOwnLocaleDescriptor()->GetLocale(), 1031u);
         EXPECT_TRUE(d.GetOwnLocaleDescriptor()->GetIgnoreNonSpace());
       }},
      {"CHECK constraints, named and generated",
       [](auto& p, auto&) { p.CheckConstraints = {u"positiv@Id > 0", u"@Text <> ''"}; },
       u"",
       [](TqvDataDictionary& d) {
         // An entry is split at "@" into name and condition. The second has nothing before the "@"
         // and gets a generated name.
         TqvFieldsValidationsDescriptor* checks = d.GetFieldsDescriptor()->GetValidations();
         ASSERT_NE(checks, nullptr);
         ASSERT_EQ(checks->GetValidationCount(), 2);
         auto* first = static_cast<TqvSqlCheckValidationDescriptor*>(checks->GetValidation(0));
         auto* second = static_cast<TqvSqlCheckValidationDescriptor*>(checks->GetValidation(1));
         EXPECT_EQ(first->GetName(), u"positiv");
         EXPECT_EQ(first->GetConstraint(), u"Id > 0");
         // The failure text is made from the condition, not from the constraint's name.
         EXPECT_EQ(first->GetErrorMessage(), u"CHECK CONSTRAINT \"Id > 0\" failed");
         EXPECT_EQ(second->GetName(), u"$SQL$DEFAULTCHECK1");
         EXPECT_EQ(second->GetConstraint(), u"Text <> ''");
       }},
      {"variable records and file settings",
       [](auto& p, auto&) {
         p.RecordEngine = u"variable";
         p.Description = u"Aufgaben";
         p.BlockSize = 8192;
         p.InitialSize = 8;
         p.GrowSize = 2;
       },
       u"",
       [](TqvDataDictionary& d) {
         ASSERT_NE(d.GetRecordDescriptor(), nullptr);
         // The record engine "variable" shows up in the dictionary as a heap record descriptor.
         EXPECT_TRUE(d.GetRecordDescriptor()->Is<TqvHeapRecordDescriptor>());
         TqvFileDescriptor* file = d.GetFilesDescriptor()->GetFile(0);
         EXPECT_EQ(file->GetDescription(), u"Aufgaben");
         EXPECT_EQ(file->GetBlockSize(), 8192);
         EXPECT_EQ(file->GetInitialSize(), 8);
         EXPECT_EQ(file->GetGrowSize(), 2);
       }},
  };
  int32_t number = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    // The positions in this list are the column numbers that the Setup functions and key runs use:
    // 0 Id, 1 Text, 2 Faellig, 3 Notiz, 4 Schluessel.
    auto defs = Defs({{u"Id", qvtInt32}, {u"Text", qvtNullString, 20}, {u"Faellig", qvtDate}, {u"Notiz", qvtBlobMemo},
                      {u"Schluessel", qvtGuid}});
    TqvSqlCreateTableParams params;
    // Every case has a table name of its own, so the check for existence cannot be met by a table
    // from an earlier case.
    params.TableName = u"Fall" + platform::IntToStr(number++);
    params.FieldDefs = defs.get();
    // Setup runs after name and columns are in place and can therefore change the definitions that
    // the parameters already point to.
    c.Setup(params, *defs);
    const std::u16string text = Failure([&] { proxy->CreateTable(params); });
    EXPECT_EQ(text, c.Refusal);
    // The table must exist exactly when no refusal is expected; a refused one must leave nothing
    // behind.
    EXPECT_EQ(proxy->TableExists(params.TableName, u""), c.Refusal.empty());
    // The dictionary is a temporary that lives until Check returns, so Check must not keep
    // pointers into it.
    if (c.Refusal.empty() && c.Check)
      c.Check(*StoredDictionary(params.TableName));
  }
}

TEST_F(SqlDatabaseProxyTest, LastAutoIncValueIsNullBeforeTheFirstInsert)
{
  TqvSqlDatabaseProxy* proxy = Proxy();
  auto defs = Defs({{u"Nr", qvtAutoInc}, {u"Text", qvtNullString, 10}});
  TqvSqlCreateTableParams params;
  params.TableName = u"Zaehler";
  params.FieldDefs = defs.get();
  proxy->CreateTable(params);
  Variant value;
  // No row has been inserted yet, so the answer is NULL and not 0.
  proxy->GetLastAutoIncValue(value);
  EXPECT_TRUE(value.IsNull());
  std::unique_ptr<TqvSqlTableProxy> table = proxy->OpenTable(nullptr, u"", u"", true, 1, u"", u"Zaehler");
  for (int i = 0; i < 2; ++i) {
    table->InitRecord();
    table->GetField(1)->SetValue(Variant(u"x"), false, true);
    ASSERT_EQ(table->InsertRecord(false), 0);
  }
  // Two inserts draw 1 and 2, and the proxy reports the later one.
  proxy->GetLastAutoIncValue(value);
  EXPECT_EQ(value.AsInteger(), 2);
}

// The inserts of SQL statements (without raising, and as steps of an open
// transaction) pass on the value they drew; an insert into a table without
// an auto-increment column leaves the last value as it was. Inside a
// transaction a table with a BLOB column cannot take its rows as steps,
// asked as often as a prepared INSERT asks.
TEST_F(SqlDatabaseProxyTest, StatementInsertsPassOnTheValueTheyDrew)
{
  TqvSqlDatabaseProxy* proxy = Proxy();
  // The list is built in a function called on the spot, because unique_ptr elements cannot be
  // copied out of a braced initializer.
  const std::vector<std::pair<std::u16string, std::unique_ptr<TqvSqlFieldDefList>>> tables = [&] {
    std::vector<std::pair<std::u16string, std::unique_ptr<TqvSqlFieldDefList>>> list;
    list.emplace_back(u"Zaehler", Defs({{u"Nr", qvtAutoInc}, {u"Text", qvtNullString, 10}}));
    list.emplace_back(u"Ohne", Defs({{u"A", qvtInt32}}));
    list.emplace_back(u"Bild", Defs({{u"A", qvtInt32}, {u"B", qvtBlob}}));
    return list;
  }();
  for (const auto& [name, defs] : tables) {
    TqvSqlCreateTableParams params;
    params.TableName = name;
    params.FieldDefs = defs.get();
    proxy->CreateTable(params);
  }
  std::unique_ptr<TqvSqlTableProxy> counted = proxy->OpenTable(nullptr, u"", u"", true, 1, u"", u"Zaehler");
  std::unique_ptr<TqvSqlTableProxy> plain = proxy->OpenTable(nullptr, u"", u"", true, 1, u"", u"Ohne");
  std::unique_ptr<TqvSqlTableProxy> blob = proxy->OpenTable(nullptr, u"", u"", true, 1, u"", u"Bild");
  // Counts the numbers drawn over both passes, so the expected value runs 1, 2 outside the
  // transaction and then 3, 4 inside it.
  int32_t drawn = 0;
  for (bool inLevel : {false, true}) {
    SCOPED_TRACE(inLevel);
    if (inLevel) {
      ASSERT_EQ(proxy->StartTransaction(false, true), 0);
      // Asking twice shows that the answers do not change on repetition.
      for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(counted->CanInsertInOpenLevel());
        EXPECT_TRUE(plain->CanInsertInOpenLevel());
        EXPECT_FALSE(blob->CanInsertInOpenLevel());
      }
    }
    for (int run = 0; run < 2; ++run) {
      counted->InitRecord();
      counted->GetField(1)->SetValue(Variant(u"x"), false, true);
      // The two passes use the two ways of inserting: without raising outside a transaction, and
      // as a step within the open one.
      ASSERT_EQ(inLevel ? counted->InsertRecordInOpenLevel() : counted->InsertRecordNoRaise(), 0);
      ++drawn;
      Variant value;
      proxy->GetLastAutoIncValue(value);
      EXPECT_EQ(value.AsInteger(), drawn);
      plain->InitRecord();
      plain->GetField(0)->SetValue(Variant(drawn), false, true);
      // The table without a counter takes a row in between, and the value read next must still be
      // the one from "Zaehler".
      ASSERT_EQ(inLevel ? plain->InsertRecordInOpenLevel() : plain->InsertRecordNoRaise(), 0);
      proxy->GetLastAutoIncValue(value);
      EXPECT_EQ(value.AsInteger(), drawn);
    }
    if (inLevel)
      proxy->Commit();
  }
  // Two passes of two rows make 4; the last two are there because the transaction was committed.
  EXPECT_EQ(counted->GetRecordCount(), 4);
  EXPECT_EQ(plain->GetRecordCount(), 4);
}

// First a rollback and a commit without a transaction, then the rule for starting a transaction
// while one is already open on the server.
TEST_F(SqlDatabaseProxyTest, TransactionsAndTheSnapshotRule)
{
  TqvSqlDatabaseProxy* proxy = Proxy();
  auto dict = Dictionary({{u"A", qvtInt32}});
  CreateTable(u"Basis", dict.get());
  std::unique_ptr<TqvSqlTableProxy> base = proxy->OpenTable(nullptr, u"", u"", true, 1, u"", u"Basis");
  auto defs = Defs({{u"A", qvtInt32}});
  std::unique_ptr<TqvSqlTableProxy> temp = proxy->CreateTempTable(nullptr, *defs);

  // A rolled-back insert is gone.
  ASSERT_EQ(proxy->StartTransaction(false, true), 0);
  base->InitRecord();
  base->GetField(0)->SetValue(Variant(1), false, true);
  ASSERT_EQ(base->InsertRecord(false), 0);
  proxy->Rollback();
  EXPECT_FALSE(base->First());
  proxy->Rollback();  // without a transaction: nothing
  TqvErrorCode code = 0;
  // Unlike Rollback, Commit without a transaction is an error and raises.
  Failure([&] { proxy->Commit(); }, &code);
  EXPECT_EQ(code, qvErrNoActiveTran);

  // Started on the server and not through the proxy. While it is open, the base table counts as
  // read-only for StartTransactionWith.
  ASSERT_EQ(Server()->StartTransaction(false, true), 0);
  // The argument after the table list chooses how a refusal arrives: true returns the code, false
  // raises it, as in the next call.
  EXPECT_EQ(proxy->StartTransactionWith(std::vector<TqvSqlTableProxy*>{base.get()}, true, true), qvErrTableReadOnly);
  // One base table in the list is enough for the refusal, even with a temporary table beside it.
  Failure([&] { proxy->StartTransactionWith(std::vector<TqvSqlTableProxy*>{base.get(), temp.get()}, false, true); },
          &code);
  EXPECT_EQ(code, qvErrTableReadOnly);
  // Temporary tables alone are accepted. This opens a second transaction, which is why two commits
  // follow, one for each.
  EXPECT_EQ(proxy->StartTransactionWith(std::vector<TqvSqlTableProxy*>{temp.get()}, true, true), 0);
  proxy->Commit();
  ASSERT_EQ(Server()->Commit(), 0);
}

TEST_F(SqlDatabaseProxyTest, SnapshotTransactionDisablesTheRoutineDictionary)
{
  // The transaction must be open before the proxy is first asked for, since the dictionary mode is
  // settled when the proxy is made.
  ASSERT_EQ(Server()->StartTransaction(false, true), 0);
  TqvSqlDatabaseProxy* proxy = Proxy();
  // Proxy() asks for mode 0 but gets the disabled mode.
  EXPECT_EQ(proxy->GetDictionaryMode(), dmDisabled);
  ASSERT_EQ(Server()->Commit(), 0);
  // With the dictionary disabled, its table for functions has not been created either.
  EXPECT_FALSE(proxy->TableExists(u"$SQL$FUNCTIONS", u""));
}

// Names that lead to a database are tried in turn: empty, the own name, a path, an unknown name
// and an alias.
TEST_F(SqlDatabaseProxyTest, QualifiedNamesOpenASecondDatabaseUntilReset)
{
  const std::filesystem::path second = TempDir() / "zweite";
  std::filesystem::create_directories(second);
  const std::u16string secondPath = platform::Utf8ToUtf16(second.string()) + u"/";
  TqvSqlDatabaseProxy* proxy = Proxy();
  // The empty name and the database's own name both lead back to this proxy.
  EXPECT_EQ(proxy->GetSqlDatabaseProxy(u""), proxy);
  EXPECT_EQ(proxy->GetSqlDatabaseProxy(Server()->GetName()), proxy);
  TqvSqlDatabaseProxy* other = proxy->GetSqlDatabaseProxy(secondPath);
  ASSERT_NE(other, proxy);
  // A second request for the path finds the database that is already open.
  EXPECT_EQ(proxy->GetSqlDatabaseProxy(secondPath), other);
  EXPECT_NE(other->GetServerDatabase(), Server());
  auto defs = Defs({{u"A", qvtInt32}});
  TqvSqlCreateTableParams params;
  params.TableName = u"Dort";
  params.FieldDefs = defs.get();
  other->CreateTable(params);
  // The file lies in the second folder and the first database does not know the table, so the two
  // are really separate.
  EXPECT_TRUE(std::filesystem::exists(second / "Dort.qv1"));
  EXPECT_FALSE(proxy->TableExists(u"Dort", u""));
  std::unique_ptr<TqvSqlTableProxy> there = proxy->OpenTable(nullptr, secondPath, u"", true, 0, u"", u"Dort");
  ASSERT_NE(there, nullptr);
  // The table proxy is released before Reset closes the database it was opened in.
  there.reset();
  // The second database goes with Reset: the next use opens it anew.
  int32_t databases = 0;
  // Walks the folder's list of databases; one entry shows that the repeated requests opened no
  // further database.
  auto countDatabases = [&] {
    databases = 0;
    for (TqvServerDatabase* d = other->GetServerDatabase()->GetFolder()->FirstDatabase(); d; d = d->NextInFolder())
      ++databases;
    return databases;
  };
  EXPECT_EQ(countDatabases(), 1);
  // From here on "other" must not be used, because Reset does away with the second database and
  // its proxy.
  proxy->Reset();
  TqvSqlDatabaseProxy* again = proxy->GetSqlDatabaseProxy(secondPath);
  EXPECT_TRUE(again->TableExists(u"Dort", u""));
  TqvErrorCode code = 0;
  // The name is neither an alias nor an existing folder, and this raises instead of giving
  // nullptr.
  Failure([&] { proxy->GetSqlDatabaseProxy(u"KeinAliasUndKeinPfad"); }, &code);
  EXPECT_NE(code, 0);

  // An alias comes before a path.
  const std::filesystem::path third = TempDir() / "dritte";
  std::filesystem::create_directories(third);
  ASSERT_EQ(fSession->AliasAdd(u"Archiv", platform::Utf8ToUtf16(third.string()), false), 0);
  TqvSqlDatabaseProxy* archive = proxy->GetSqlDatabaseProxy(u"Archiv");
  ASSERT_NE(archive, nullptr);
  std::u16string archivePath;
  // The path shows where the alias led; it comes back with a closing slash although the alias was
  // added without one.
  ASSERT_EQ(archive->GetServerDatabase()->GetPath(archivePath), 0);
  EXPECT_EQ(archivePath, platform::Utf8ToUtf16(third.string()) + u"/");
  EXPECT_EQ(proxy->GetSqlDatabaseProxy(u"Archiv"), archive);
}

// The count goes 2, stays 2 when "eins" is added again, falls to 1 when "eins" is removed, and
// ends at 0. Removing "drei", which was never added, does no harm.
TEST_F(SqlDatabaseProxyTest, PasswordsGoToTheSession)
{
  TqvSqlDatabaseProxy* proxy = Proxy();
  auto* session = static_cast<TqvServerSession*>(fSession);
  proxy->AddPasswords({u"eins", u"zwei"});
  EXPECT_EQ(session->PasswordList(u"").Count(), 2);
  proxy->AddPasswords({u"eins"});
  proxy->RemovePasswords({u"eins", u"drei"});
  EXPECT_EQ(session->PasswordList(u"").Count(), 1);
  proxy->ClearPasswords();
  EXPECT_EQ(session->PasswordList(u"").Count(), 0);
}

// Begin and End nest: the cache lives until the last End, and asking for a dictionary outside it
// throws.
TEST_F(SqlDatabaseProxyTest, DictionaryCacheLevels)
{
  TqvSqlDatabaseProxy* proxy = Proxy();
  auto dict = Dictionary({{u"A", qvtInt32}, {u"B", qvtNullString, 10}});
  CreateTable(u"Gecacht", dict.get());
  proxy->BeginDictionaryCache();
  proxy->BeginDictionaryCache();
  TqvDataDictionary* first = proxy->GetCachedDictionary(u"Gecacht");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetFieldsDescriptor()->GetFieldCount(), 2);
  // The same pointer in spite of other letter case shows that the dictionary came from the cache
  // and was not read again.
  EXPECT_EQ(proxy->GetCachedDictionary(u"GECACHT"), first);
  EXPECT_EQ(proxy->GetCachedDictionary(u"Fehlt"), nullptr);
  proxy->EndDictionaryCache();
  // One of two levels has ended, so the cached dictionary must still be there. After the next End
  // "first" is no longer valid.
  EXPECT_EQ(proxy->GetCachedDictionary(u"Gecacht"), first);
  proxy->EndDictionaryCache();
  EXPECT_THROW(proxy->GetCachedDictionary(u"Gecacht"), std::exception);
}

}  // namespace
}  // namespace qvsqlProxiesDatabase_test
}  // namespace quill::test

namespace quill::test {
namespace qvsqlProxiesDatabase_test {
namespace {

// A master "Projekt" (Id primary key, Code unique) and, per case, a detail
// "Aufgabe" whose Projekt column refers to it.
class SqlDatabaseProxyForeignKeyTest : public SqlDatabaseProxyTest {
 protected:
  void SetUp() override
  {
    SqlDatabaseProxyTest::SetUp();
    fMasterDefs = Defs({{u"Id", qvtInt32}, {u"Code", qvtNullString, 10}, {u"Notiz", qvtBlobMemo}});
    TqvSqlCreateTableParams master;
    master.TableName = u"Projekt";
    master.FieldDefs = fMasterDefs.get();
    // Two runs: column 0 with the primary flag set becomes the primary key, column 1 without it an
    // ordinary unique key.
    master.KeyConstraints = {2, 1, -1, 0, 0, -1, 2, 0, -1, 1, 0, -1};
    Proxy()->CreateTable(master);
    std::unique_ptr<TqvSqlTableProxy> table = Proxy()->OpenTable(nullptr, u"", u"", true, 1, u"", u"Projekt");
    // Master rows 1 and 2 exist, so the tests can use 7 and 9 as keys without a master.
    for (auto [id, code] : {std::pair{1, u"A"}, {2, u"B"}}) {
      table->InitRecord();
      table->GetField(0)->SetValue(Variant(id), false, true);
      table->GetField(1)->SetValue(Variant(code), false, true);
      ASSERT_EQ(table->InsertRecord(false), 0);
    }
  }

  // The detail table with a foreign key on column 1 ("Projekt").
  void CreateDetail(int32_t aDeleteAction)
  {
    fDetailDefs = Defs({{u"Nr", qvtInt32}, {u"Projekt", qvtInt32}});
    // The constraint is passed on by address and has to live until CreateTable returns, which this
    // scope ensures.
    TqvSqlForeignKeyConstraint foreign;
    foreign.ReferencedTable = u"Projekt";
    foreign.AddColumn(1, qvtInt32);
    foreign.DeleteAction = aDeleteAction;
    foreign.UpdateAction = 1;
    std::vector<std::u16string> masterColumns;
    // The empty list of master columns asks for the master's primary key. The call returns that
    // key's index name and fills the list with its columns, here "Id".
    foreign.IndexName = Proxy()->ResolveForeignKey(u"Projekt", u"Aufgabe", {u"Projekt"}, {qvtInt32}, u"fk",
                                                   nullptr, masterColumns);
    EXPECT_EQ(foreign.IndexName, u"$SQL$PRIMARYKEY$INDEX#0");
    EXPECT_EQ(masterColumns, (std::vector<std::u16string>{u"Id"}));
    TqvSqlCreateTableParams detail;
    detail.TableName = u"Aufgabe";
    detail.FieldDefs = fDetailDefs.get();
    detail.ForeignKeys = {&foreign};
    Proxy()->CreateTable(detail);
  }

  // Hands back the insert's code without asserting it, because a refusal is what some callers
  // expect.
  TqvErrorCode InsertDetail(int32_t aNr, Variant aProject)
  {
    std::unique_ptr<TqvSqlTableProxy> table = Proxy()->OpenTable(nullptr, u"", u"", true, 1, u"", u"Aufgabe");
    table->InitRecord();
    table->GetField(0)->SetValue(Variant(aNr), false, true);
    table->GetField(1)->SetValue(aProject, false, true);
    return table->InsertRecord(true);
  }
  // "Nr:Projekt" per detail row ("-" for NULL), sorted.
  std::u16string Details()
  {
    // The rows are sorted as text, so their order in the table does not matter. Each ends with a
    // space, as in "10:1 11:2 ".
    std::unique_ptr<TqvSqlTableProxy> table = Proxy()->OpenTable(nullptr, u"", u"", true, 0, u"", u"Aufgabe");
    std::vector<std::u16string> rows;
    for (bool more = table->First(); more; more = table->Next()) {
      Variant nr, project;
      table->GetField(0)->GetValue(nr);
      table->GetField(1)->GetValue(project);
      rows.push_back(nr.AsString() + u":" + (project.IsNull() ? std::u16string(u"-") : project.AsString()) + u" ");
    }
    std::sort(rows.begin(), rows.end());
    std::u16string text;
    for (const std::u16string& row : rows)
      text += row;
    return text;
  }
  // Looks for the master row by scanning and returns the code of the delete. A number that is not
  // there gives qvErrObjNotFound, so it is not mistaken for a success.
  TqvErrorCode DeleteMaster(int32_t aId)
  {
    std::unique_ptr<TqvSqlTableProxy> table = Proxy()->OpenTable(nullptr, u"", u"", true, 1, u"", u"Projekt");
    for (bool more = table->First(); more; more = table->Next()) {
      Variant id;
      table->GetField(0)->GetValue(id);
      if (id.AsInteger() == aId)
        return table->DeleteRecord();
    }
    return qvErrObjNotFound;
  }

  // Both lists are members because the create parameters only point to them.
  std::unique_ptr<TqvSqlFieldDefList> fMasterDefs;
  std::unique_ptr<TqvSqlFieldDefList> fDetailDefs;
};

TEST_F(SqlDatabaseProxyForeignKeyTest, OrphansAreRefusedAndMasterDeletesFollowTheAction)
{
  // Deleting master 1 while detail 10 refers to it: action 0 deletes the detail too, action 1
  // refuses the delete, and action 2 sets the detail's key to NULL. Detail 11 belongs to master 2
  // and is never touched.
  struct TCase {
    int32_t DeleteAction;
    bool DeleteAllowed;
    const char16_t* DetailsAfter;
  } cases[] = {{0, true, u"11:2 "}, {1, false, u"10:1 11:2 "}, {2, true, u"10:- 11:2 "}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.DeleteAction);
    CreateDetail(c.DeleteAction);
    std::unique_ptr<TqvDataDictionary> detail = StoredDictionary(u"Aufgabe");
    EXPECT_GE(detail->IndexOfIndex(u"$SQL$FOREIGNKEY$DETAIL$INDEX#0$Projekt"), 0);
    EXPECT_EQ(InsertDetail(10, Variant(1)), 0);
    EXPECT_EQ(InsertDetail(11, Variant(2)), 0);
    // There is no project 9, so the row is refused and the next check still finds only two rows.
    EXPECT_NE(InsertDetail(12, Variant(9)), 0);
    EXPECT_EQ(Details(), u"10:1 11:2 ");
    // A NULL key needs no master.
    EXPECT_EQ(InsertDetail(13, Variant::Null()), 0);
    // Empties the table to get rid of row 13, so that the delete starts from the two known rows.
    // The proxy is a temporary and closes at the end of the statement.
    Proxy()->OpenTable(nullptr, u"", u"", true, 1, u"", u"Aufgabe")->EmptyTable();
    EXPECT_EQ(InsertDetail(10, Variant(1)), 0);
    EXPECT_EQ(InsertDetail(11, Variant(2)), 0);
    const TqvErrorCode deleted = DeleteMaster(1);
    EXPECT_EQ(deleted == 0, c.DeleteAllowed) << deleted;
    EXPECT_EQ(Details(), c.DetailsAfter);
    // The master refers to the detail: it cannot be dropped unnoticed.
    std::u16string referrer;
    // The search ignores case: "projekt" finds what refers to "Projekt".
    EXPECT_TRUE(Proxy()->FindTableReferencing(u"projekt", referrer));
    EXPECT_EQ(referrer, u"Aufgabe");
    EXPECT_FALSE(Proxy()->FindTableReferencing(u"Aufgabe", referrer));
    // Put the master back for the next case.
    Proxy()->DropTable(u"Aufgabe");
    // A new start by hand gives the next case a fresh master. The loop always ends with SetUp,
    // which matches the TearDown that the test framework calls after the body.
    TearDown();
    SetUp();
  }
}

// Two foreign keys to one master: detail indices numbered by the key.
TEST_F(SqlDatabaseProxyForeignKeyTest, EachForeignKeyHasItsDetailIndex)
{
  // The third column refers to the same master as the second one, so the two detail indices need
  // names that tell them apart.
  fDetailDefs = Defs({{u"Nr", qvtInt32}, {u"Projekt", qvtInt32}, {u"Vorgaenger", qvtInt32}});
  TqvSqlForeignKeyConstraint first, second;
  for (auto [foreign, column] : {std::pair{&first, 1}, {&second, 2}}) {
    foreign->ReferencedTable = u"Projekt";
    foreign->AddColumn(column, qvtInt32);
    foreign->IndexName = u"$SQL$PRIMARYKEY$INDEX#0";
    foreign->DeleteAction = 1;
  }
  // Only the second key has a name. The first uses its index name as constraint name, as the check
  // below expects.
  second.Name = u"fk_vorgaenger";
  TqvSqlCreateTableParams detail;
  detail.TableName = u"Aufgabe";
  detail.FieldDefs = fDetailDefs.get();
  detail.ForeignKeys = {&first, &second};
  Proxy()->CreateTable(detail);
  std::unique_ptr<TqvDataDictionary> stored = StoredDictionary(u"Aufgabe");
  // The index name consists of the key's position in ForeignKeys and the master's name.
  const int32_t index0 = stored->IndexOfIndex(u"$SQL$FOREIGNKEY$DETAIL$INDEX#0$Projekt");
  const int32_t index1 = stored->IndexOfIndex(u"$SQL$FOREIGNKEY$DETAIL$INDEX#1$Projekt");
  ASSERT_GE(index0, 0);
  ASSERT_GE(index1, 0);
  EXPECT_EQ(stored->GetIndicesDescriptor()->GetIndex(index0)->GetConstraintName(),
            u"$SQL$FOREIGNKEY$DETAIL$INDEX#0$Projekt");
  EXPECT_EQ(stored->GetIndicesDescriptor()->GetIndex(index1)->GetConstraintName(), u"fk_vorgaenger");
  // Many detail rows may refer to one master, so the detail index must allow duplicates.
  EXPECT_EQ(stored->GetIndicesDescriptor()->GetIndex(index1)->GetDuplicates(), idAllowDuplicates);
  // Both keys hold: a row must find its master through each.
  EXPECT_EQ(InsertDetail(1, Variant(1)), 0);
  // InsertDetail left the third column NULL, which needs no master. This row is good for the first
  // key, but 7 in the third column has no master, so the second key alone must refuse it.
  std::unique_ptr<TqvSqlTableProxy> table = Proxy()->OpenTable(nullptr, u"", u"", true, 1, u"", u"Aufgabe");
  table->InitRecord();
  table->GetField(0)->SetValue(Variant(2), false, true);
  table->GetField(1)->SetValue(Variant(1), false, true);
  table->GetField(2)->SetValue(Variant(7), false, true);
  EXPECT_NE(table->InsertRecord(true), 0);
  // Action 1 protects master 1, since detail row 1 still refers to it.
  EXPECT_NE(DeleteMaster(1), 0);
}

// A master that refuses its side leaves no detail table behind.
TEST_F(SqlDatabaseProxyForeignKeyTest, AMissingMasterCreatesNothing)
{
  // The columns are in order and only the master is missing, so the refusal can have no other
  // cause.
  fDetailDefs = Defs({{u"Nr", qvtInt32}, {u"Projekt", qvtInt32}});
  TqvSqlForeignKeyConstraint foreign;
  foreign.ReferencedTable = u"Fehlt";
  foreign.AddColumn(1, qvtInt32);
  TqvSqlCreateTableParams detail;
  detail.TableName = u"Aufgabe";
  detail.FieldDefs = fDetailDefs.get();
  detail.ForeignKeys = {&foreign};
  EXPECT_EQ(Failure([&] { Proxy()->CreateTable(detail); }), u"Table \"Fehlt\" could not be opened");
  EXPECT_FALSE(Proxy()->TableExists(u"Aufgabe", u""));
}

// The column list goes in and out: filled, it names the master columns to use; empty, it asks for
// the primary key.
TEST_F(SqlDatabaseProxyForeignKeyTest, ResolveForeignKeyRefusals)
{
  std::vector<std::u16string> columns;
  // The assignment inside the call sets the list and passes that same vector. "code" in lower case
  // finds the column "Code", whose unique index is returned.
  EXPECT_EQ(Proxy()->ResolveForeignKey(u"Projekt", u"Aufgabe", {u"P"}, {qvtNullString}, u"fk", nullptr,
                                       columns = {u"code"}),
            u"$SQL$UNIQUE$INDEX#0");
  // A 64-bit column may refer to the 32-bit "Id"; the types have to be compatible, not equal.
  EXPECT_EQ(Proxy()->ResolveForeignKey(u"Projekt", u"Aufgabe", {u"P"}, {qvtInt64}, u"fk", nullptr,
                                       columns = {u"ID"}),
            u"$SQL$PRIMARYKEY$INDEX#0");
  // "Code" with an integer type reports that no unique key matches, because the types take part in
  // the search for a named key. With no columns named, the primary key is already chosen and the
  // same kind of conflict is reported as a type mismatch.
  const struct {
    const char16_t* Master;
    std::vector<std::u16string> MasterColumns;
    std::vector<TqvFieldType> Types;
    const char16_t* Text;
  } cases[] = {
      {u"Fehlt", {}, {qvtInt32}, u"Table \"Fehlt\" could not be opened"},
      {u"Projekt", {u"Kein"}, {qvtInt32}, u"Error: Table \"Projekt\" does not contain a column named \"Kein\""},
      {u"Projekt",
       {u"Code"},
       {qvtInt32},
       u"Table \"Projekt\" does not have a unique key, which matches the constraint column list. Referring "
       u"table:Aufgabe. Column(s):P. Constraint name:fk"},
      {u"Projekt", {}, {qvtNullString},
       u"Type mismatch on foreign reference key. Column:\"Id\" (Column type: INTEGER - referring type: CHARACTER)"},
  };
  for (const auto& c : cases) {
    // The call may write to the list, so each case works on a fresh copy of its columns.
    columns = c.MasterColumns;
    EXPECT_EQ(Failure([&] { Proxy()->ResolveForeignKey(c.Master, u"Aufgabe", {u"P"}, c.Types, u"fk", nullptr, columns); }),
              c.Text);
  }
  // Two referring columns cannot match a primary key of one column, which has a message of its own
  // for the implicit reference.
  columns.clear();
  EXPECT_EQ(Failure([&] {
              Proxy()->ResolveForeignKey(u"Projekt", u"Aufgabe", {u"P", u"Q"}, {qvtInt32, qvtInt32}, u"fk", nullptr,
                                         columns);
            }),
            u"Error: Table Projekt does not have a primary key, which matches the requested implicit foreign key "
            u"reference. Referring table:Aufgabe. Constraint name:fk");
}

// System tables come from the factory their unit installs; a session
// table of the same name stays hidden behind one.
TEST_F(SqlDatabaseProxyTest, SystemTablesComeFirst)
{
  TqvSqlDatabaseProxy* proxy = Proxy();
  auto defs = Defs({{u"A", qvtInt32}});
  TqvSqlCreateTableParams params;
  // The reserved name is refused in lower case too, and before any columns have been supplied.
  params.TableName = u"#fields";
  EXPECT_EQ(Failure([&] { proxy->CreateTable(params); }), u"\"#fields\" is a reserved table name");
  params.TableName = u"#notizen";
  params.FieldDefs = defs.get();
  proxy->CreateTable(params);
  // Static, so that the factory can write to it without capturing anything. It is cleared because
  // it outlives a single run of the test.
  static std::vector<int32_t> requested;
  requested.clear();
  TqvSqlSystemTableFactory previous = SetSqlSystemTableFactory(
      [](int32_t aNumber, TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase) -> std::unique_ptr<TqvSqlTableProxy> {
        requested.push_back(aNumber);
        auto defs = std::make_unique<TqvSqlFieldDefList>();
        TqvSqlFieldDef name;
        name.Name = u"Name";
        name.Type = qvtNullString;
        name.Units = 20;
        defs->AddField(std::move(name));
        return aDatabase->CreateTempTable(aOwner, *defs);
      });
  std::unique_ptr<TqvSqlTableProxy> fields = proxy->OpenTable(nullptr, u"", u"", true, 0, u"", u"#fields");
  std::unique_ptr<TqvSqlTableProxy> notes = proxy->OpenTable(nullptr, u"", u"", true, 0, u"", u"#Notizen");
  // The former factory is put back before the assertions, which could otherwise leave the test
  // with this one still installed.
  SetSqlSystemTableFactory(previous);
  ASSERT_NE(fields, nullptr);
  EXPECT_TRUE(fields->IsSystemTable());
  // The factory was called once, for "#fields"; opening "#Notizen" did not reach it.
  EXPECT_EQ(requested, std::vector<int32_t>{2});
  ASSERT_NE(notes, nullptr);
  EXPECT_FALSE(notes->IsSystemTable());
  // The factory's tables have a column "Name", so finding "A" proves that the session table was
  // opened.
  EXPECT_EQ(notes->GetField(0)->GetName(), u"A");
}

TEST_F(SqlDatabaseProxyTest, ParseSqlExpressionErrorsCountThePrefix)
{
  TqvSqlDatabaseProxy* proxy = Proxy();
  std::unique_ptr<TTokenList> tokens;
  const std::u16string syntax = Failure([&] { proxy->ParseSqlExpression(u"A >", tokens); });
  // The text "A >" has only three characters, so position 26 also counts what the proxy puts
  // before the expression when it parses it.
  EXPECT_EQ(syntax.rfind(u"Syntax error at line 1 pos 26: ", 0), 0u) << platform::Utf16ToUtf8(syntax);
  // The string literal is never closed, which is reported as an invalid token and not as a syntax
  // error.
  const std::u16string invalid = Failure([&] { proxy->ParseSqlExpression(u"A > 'offen", tokens); });
  EXPECT_EQ(invalid.rfind(u"Invalid token: error at line 1 pos ", 0), 0u) << platform::Utf16ToUtf8(invalid);
}

}  // namespace
}  // namespace qvsqlProxiesDatabase_test
}  // namespace quill::test
