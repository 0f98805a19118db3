// The catalogue of the system tables: their numbers, names, descriptions
// and factories, the factory the database proxy asks for a system table,
// and the five tables that read no dictionary (#META, #DUMMY, #SCHEMAS,
// #COLLATIONS, #CODEPAGES). The per-table system tables are built in
// qvsqlDicTablesTables.cpp, qvsqlDicTablesIndices.cpp and
// qvsqlDicTablesRoutines.cpp on the base classes of qvsqlDicTables.cpp.
#include "engine/sql/ddl/qvsqlDicTables.h"

#include "engine/foundation/qvllUtils.h"
#include "engine/server/qvsdServerEngine.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/sql/ddl/qvsqlDicTablesInternal.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

namespace {

// ---------------------------------------------------------------------------
// The five simple tables

class TqvSqlDicTableMeta : public TqvSqlDicTable {
  // The rows are the catalogue itself, read by position, so a new catalogue entry appears here
  // without a change to this class.
  QV_CLASS(TqvSqlDicTableMeta)
 public:
  TqvSqlDicTableMeta(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase);
  // Adds the columns; the constructor in this file only passes the table name on, so reading a
  // column needs Build to have run first.
  void Build();
  // Public because the column class calls it from outside, after its own test for null row and end
  // of table; fCurrentItem can therefore be taken as a valid row here.
  void RowValue(int32_t aSelector, platform::Variant& aValue);

 protected:
  // Can answer true without a test because the catalogue has a fixed, non-zero size.
  bool FirstRow() override
  {
    fCurrentItem = 0;
    return true;
  }
  // Increments before comparing: from row 22 it moves to 23 and answers true, from 23 it moves to
  // 24 and answers false. The position then stays outside the catalogue, so RowValue must not be
  // called until FirstRow has reset it.
  bool NextRow() override { return ++fCurrentItem < qvSqlDicTableCount; }
};
// Has to stand after the table class, whose RowValue it reaches by a static_cast, and before
// Build, which names it as the type argument of AddColumn.
QV_SQL_DIC_FIELD(TqvSqlDicFieldMeta, TqvSqlDicTableMeta)

class TqvSqlDicTableNull : public TqvSqlDicTable {
  QV_CLASS(TqvSqlDicTableNull)
 public:
  TqvSqlDicTableNull(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase);
  void Build();
  // Ignores the selector, so any column added to this table would read as NULL too.
  void RowValue(int32_t aSelector, platform::Variant& aValue) { aValue = platform::Variant::Null(); }

 protected:
  // Together with NextRow this gives exactly one row: the first move succeeds, the second ends the
  // scan. No position is needed.
  bool FirstRow() override { return true; }
  bool NextRow() override { return false; }
};
QV_SQL_DIC_FIELD(TqvSqlDicFieldNull, TqvSqlDicTableNull)

// A list of named rows (aliases, locales, code pages).
class TqvSqlDicTableList : public TqvSqlDicTable {
  QV_CLASS(TqvSqlDicTableList)
 public:
  using TqvSqlDicTable::TqvSqlDicTable;

 protected:
  // An empty list answers false here, so RowValue never has to index empty vectors.
  bool FirstRow() override
  {
    fCurrentItem = 0;
    return !fNames.empty();
  }
  bool NextRow() override { return ++fCurrentItem < static_cast<int32_t>(fNames.size()); }

  // Decides the number of rows. The vector a subclass uses beside it must have the same length,
  // since RowValue reads both at fCurrentItem without a bounds check.
  std::vector<std::u16string> fNames;
  // Filled by the alias list only; stays empty in the other two lists.
  std::vector<std::u16string> fValues;
  // Filled by the collation and code page lists only; stays empty in the alias list.
  std::vector<uint32_t> fIds;
};

// Keeps the alias names in fNames and their paths in fValues, both copied once by Build. Aliases
// added or removed afterwards do not show in an instance already built.
class TqvSqlDicTableSchemas : public TqvSqlDicTableList {
  QV_CLASS(TqvSqlDicTableSchemas)
 public:
  TqvSqlDicTableSchemas(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase);
  void Build();
  void RowValue(int32_t aSelector, platform::Variant& aValue)
  {
    aValue = aSelector == 0 ? fNames[size_t(fCurrentItem)] : fValues[size_t(fCurrentItem)];
  }
};
QV_SQL_DIC_FIELD(TqvSqlDicFieldSchema, TqvSqlDicTableSchemas)

class TqvSqlDicTableCollations : public TqvSqlDicTableList {
  QV_CLASS(TqvSqlDicTableCollations)
 public:
  TqvSqlDicTableCollations(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase);
  void Build();
  void RowValue(int32_t aSelector, platform::Variant& aValue)
  {
    // The id is unsigned 32-bit, matching the qvtWord32 column; the name is cut to the 128
    // characters its column is declared with.
    if (aSelector == 0)
      aValue = platform::Variant::FromLongWord(fIds[size_t(fCurrentItem)]);
    else
      aValue = qvDicCut(fNames[size_t(fCurrentItem)]);
  }
};
QV_SQL_DIC_FIELD(TqvsqlDicFieldCollation, TqvSqlDicTableCollations)

class TqvSqlDicTableCodePages : public TqvSqlDicTableList {
  QV_CLASS(TqvSqlDicTableCodePages)
 public:
  TqvSqlDicTableCodePages(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase);
  void Build();
  void RowValue(int32_t aSelector, platform::Variant& aValue)
  {
    if (aSelector == 0)
      aValue = platform::Variant::FromLongWord(fIds[size_t(fCurrentItem)]);
    else
      aValue = fNames[size_t(fCurrentItem)];
  }
};
QV_SQL_DIC_FIELD(TqvsqlDicFieldCodePage, TqvSqlDicTableCodePages)

QV_IMPLEMENT_CLASS(TqvSqlDicTableMeta, TqvSqlDicTable)
QV_IMPLEMENT_CLASS(TqvSqlDicFieldMeta, TqvSqlDicField)
QV_IMPLEMENT_CLASS(TqvSqlDicTableNull, TqvSqlDicTable)
QV_IMPLEMENT_CLASS(TqvSqlDicFieldNull, TqvSqlDicField)
QV_IMPLEMENT_CLASS(TqvSqlDicTableList, TqvSqlDicTable)
QV_IMPLEMENT_CLASS(TqvSqlDicTableSchemas, TqvSqlDicTableList)
QV_IMPLEMENT_CLASS(TqvSqlDicFieldSchema, TqvSqlDicField)
QV_IMPLEMENT_CLASS(TqvSqlDicTableCollations, TqvSqlDicTableList)
QV_IMPLEMENT_CLASS(TqvsqlDicFieldCollation, TqvSqlDicField)
QV_IMPLEMENT_CLASS(TqvSqlDicTableCodePages, TqvSqlDicTableList)
QV_IMPLEMENT_CLASS(TqvsqlDicFieldCodePage, TqvSqlDicField)

TqvSqlDicTableMeta::TqvSqlDicTableMeta(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
    : TqvSqlDicTable(aOwner, aDatabase, u"#META")
{
}

void TqvSqlDicTableMeta::Build()
{
  // The last argument is the selector that comes back in RowValue, so these numbers and the switch
  // there must change together.
  AddColumn<TqvSqlDicFieldMeta>(u"METATABLE_INDEX", qvtWord32, 4, 0);
  AddColumn<TqvSqlDicFieldMeta>(u"METATABLE_NAME", qvtWideString, 128, 1);
  AddColumn<TqvSqlDicFieldMeta>(u"METATABLE_DESCRIPTION", qvtWideString, 256, 2);
}

void TqvSqlDicTableMeta::RowValue(int32_t aSelector, platform::Variant& aValue)
{
  const TqvSqlDicTableEntry& entry = SqlDicTableEntry(fCurrentItem);
  switch (aSelector) {
    case 0:
      // The row number is zero-based and equals the number CreateSystemTable takes: #META itself
      // is 0, #TABLES is 1 and #ASSEMBLYFUNCTIONS is 23.
      aValue = platform::Variant::FromLongWord(uint32_t(fCurrentItem));
      break;
    case 1:
      aValue = entry.Name;
      break;
    // Selector 2, the only other one Build hands out.
    default:
      aValue = entry.Description;
      break;
  }
}

TqvSqlDicTableNull::TqvSqlDicTableNull(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
    : TqvSqlDicTable(aOwner, aDatabase, u"#DUMMY")
{
}

void TqvSqlDicTableNull::Build()
{
  // The single column bears the same name as the table. Its Boolean type only gives the column a
  // declared type, as the value is NULL.
  AddColumn<TqvSqlDicFieldNull>(u"#DUMMY", qvtBoolean, 1, 0);
}

TqvSqlDicTableSchemas::TqvSqlDicTableSchemas(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
    : TqvSqlDicTableList(aOwner, aDatabase, u"#SCHEMAS")
{
}

void TqvSqlDicTableSchemas::Build()
{
  // The columns are added before the session is asked, so that the early return below still leaves
  // a table with both columns and no rows.
  AddColumn<TqvSqlDicFieldSchema>(u"SCHEMA_NAME", qvtWideString, 128, 0);
  AddColumn<TqvSqlDicFieldSchema>(u"SCHEMA_PATH", qvtWideString, 260, 1);
  // The session's aliases as "name=path" lines (an alias name holds no
  // "=").
  platform::TStringList aliases;
  TqvAbstractSession* session = GetSqlDatabase()->GetServerDatabase()->GetSession();
  // Without a session, or when the alias list cannot be read, both vectors stay empty and FirstRow
  // answers false; no error is raised here.
  if (!session || session->AliasGetList(aliases) != qvErrNone)
    return;
  for (int i = 0; i < aliases.Count(); ++i) {
    const std::u16string& line = aliases[i];
    // Splits at the first "=", so a path may contain further ones: "demo=/data/a=b" has it at
    // position 4 and gives the name "demo" and the path "/data/a=b".
    const size_t equals = line.find(u'=');
    // Without "=" the position is npos and substr returns the whole line as the name.
    fNames.push_back(line.substr(0, equals));
    // Pushes an empty path when there is no "=", which keeps fValues as long as fNames. The test
    // is also needed because npos + 1 wraps to 0 and would return the whole line as the path.
    fValues.push_back(equals == std::u16string::npos ? std::u16string() : line.substr(equals + 1));
  }
}

TqvSqlDicTableCollations::TqvSqlDicTableCollations(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
    : TqvSqlDicTableList(aOwner, aDatabase, u"#COLLATIONS")
{
}

void TqvSqlDicTableCollations::Build()
{
  AddColumn<TqvsqlDicFieldCollation>(u"COLLATION_ID", qvtWord32, 4, 0);
  AddColumn<TqvsqlDicFieldCollation>(u"COLLATION_NAME", qvtWideString, 128, 1);
  // The list is only borrowed by reference; names and ids are copied, so later row reads do not
  // touch it.
  const platform::TStringList& list = qvGetLocaleList();
  for (int i = 0; i < list.Count(); ++i) {
    fNames.push_back(list[i]);
    // Pushed in the same pass as the name, so that id and name of one list entry share an index.
    fIds.push_back(qvListId(list, i));
  }
}

TqvSqlDicTableCodePages::TqvSqlDicTableCodePages(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
    : TqvSqlDicTableList(aOwner, aDatabase, u"#CODEPAGES")
{
}

void TqvSqlDicTableCodePages::Build()
{
  AddColumn<TqvsqlDicFieldCodePage>(u"CODEPAGE_ID", qvtWord32, 4, 0);
  AddColumn<TqvsqlDicFieldCodePage>(u"CODEPAGE_NAME", qvtWideString, 128, 1);
  // Rows keep the order of this list; nothing is sorted or filtered here.
  const platform::TStringList& list = qvGetCodePageList();
  for (int i = 0; i < list.Count(); ++i) {
    fNames.push_back(list[i]);
    fIds.push_back(qvListId(list, i));
  }
}

// ---------------------------------------------------------------------------
// The catalogue

const TqvSqlDicTableEntry kCatalogue[qvSqlDicTableCount] = {
    {u"#META", u"This table", u"TqvSqlDicTableMeta", &qvMakeSqlDicTable<TqvSqlDicTableMeta>},
    {u"#TABLES", u"Base tables", u"TqvSqlDicTableTables", &qvCreateSqlDicTableTables},
    {u"#FIELDS", u"Fields", u"TqvSqlDicTableFields", &qvCreateSqlDicTableFields},
    {u"#INDICES", u"Indices", u"TqvSqlDicTableIndices", &qvCreateSqlDicTableIndices},
    {u"#INDEXES", u"Indexes", u"TqvSqlDicTableIndices", &qvCreateSqlDicTableIndexes},
    {u"#INDEXFIELDS", u"Index segments", u"TqvSqlDicTableIndexFields", &qvCreateSqlDicTableIndexFields},
    {u"#FILES", u"Physical files", u"TqvSqlDicTableFiles", &qvCreateSqlDicTableFiles},
    {u"#DUMMY", u"Virtual test table with NULL as only row/column", u"TqvSqlDicTableNull",
     &qvMakeSqlDicTable<TqvSqlDicTableNull>},
    {u"#FUNCTIONS", u"User-defined functions", u"TqvSqlDicTableFunctions", &qvCreateSqlDicTableFunctions},
    {u"#PROCEDURES", u"Stored procedures", u"TqvSqlDicTableProcedures", &qvCreateSqlDicTableProcedures},
    {u"#PROCEDURE_ARGUMENTS", u"Stored procedure arguments", u"TqvSqlDicTableProcedureArgs",
     &qvCreateSqlDicTableProcedureArgs},
    {u"#TRIGGERS", u"Triggers", u"TqvSqlDicTableTriggers", &qvCreateSqlDicTableTriggers},
    {u"#VIEWS", u"Views", u"TqvSqlDicTableViews", &qvCreateSqlDicTableViews},
    {u"#COLLATIONS", u"Supported collations", u"TqvSqlDicTableCollations", &qvMakeSqlDicTable<TqvSqlDicTableCollations>},
    {u"#CODEPAGES", u"Supported code pages", u"TqvSqlDicTableCodePages", &qvMakeSqlDicTable<TqvSqlDicTableCodePages>},
    {u"#CHECK_CONSTRAINTS", u"Check constraints", u"TqvSqlDicTableChecks", &qvCreateSqlDicTableChecks},
    {u"#REFERENCES", u"Referential constraints", u"TqvSqlDicTableReferences", &qvCreateSqlDicTableReferences},
    {u"#FUNCTION_ARGUMENTS", u"Stored function arguments", u"TqvSqlDicTableFunctionArgs",
     &qvCreateSqlDicTableFunctionArgs},
    {u"#SCHEMAS", u"Known database aliases", u"TqvSqlDicTableSchemas", &qvMakeSqlDicTable<TqvSqlDicTableSchemas>},
    {u"#FOREIGNKEY_CONSTRAINTS", u"Foreign Key Constraints", u"TqvSqlDicTableForeignKeys",
     &qvCreateSqlDicTableForeignKeys},
    {u"#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS", u"Foreign Key Constraints Referencing Columns",
     u"TqvSqlDicTableForeignKeysReferencingColumns", &qvCreateSqlDicTableForeignKeysReferencingColumns},
    {u"#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS", u"Foreign Key Constraints Referenced Columns",
     u"TqvSqlDicTableForeignKeysReferencedColumns", &qvCreateSqlDicTableForeignKeysReferencedColumns},
    {u"#ASSEMBLIES", u"Known assemblies", u"TqvSqlDicTableAssemblies", &qvCreateSqlDicTableAssemblies},
    {u"#ASSEMBLYFUNCTIONS", u"Functions of an Assembly", u"TqvSqlDicTableAssemblyFunctions",
     &qvCreateSqlDicTableAssemblyFunctions},
};

// The function the database proxy calls to make a system table. aNumber is a position in
// kCatalogue, so reordering the entries renumbers the tables. The caller receives ownership of the
// new proxy.
std::unique_ptr<TqvSqlTableProxy> CreateSystemTable(int32_t aNumber, TqvSqlNode* aOwner,
                                                    TqvSqlDatabaseProxy* aDatabase)
{
  // Checked before the array is indexed: -1 or 24 yields nullptr, which the caller must be ready
  // for, while 0 to 23 reach a constructor function.
  if (aNumber < 0 || aNumber >= qvSqlDicTableCount)
    return nullptr;
  return kCatalogue[aNumber].Create(aOwner, aDatabase);
}

}  // namespace

const TqvSqlDicTableEntry& SqlDicTableEntry(int32_t aNumber)
{
  // Unlike CreateSystemTable, a number outside 0 to 23 counts as a programming error here. The
  // returned reference points into a constant array and stays valid while the program runs.
  platform::Assert(aNumber >= 0 && aNumber < qvSqlDicTableCount);
  return kCatalogue[aNumber];
}

void qvsqlDicTablesInitialize()
{
  // CreateSystemTable sits in the unnamed namespace, so this registration is how code outside this
  // file gets to it. A plain function pointer is handed over, with no object to keep alive.
  SetSqlSystemTableFactory(&CreateSystemTable);
}

}  // namespace quill
