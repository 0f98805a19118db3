// The constructors of the system-table classes that live in the units
// beside qvsqlDicTables.cpp, for its catalogue, and the helper that makes
// and fills each of them.
#pragma once

#include <memory>

#include "engine/sql/ddl/qvsqlDicTables.h"

namespace quill {

// A system table of class T, made with the catalogue's owner and database
// (and aArgs) and filled.
template <class T, class... TArgs>
std::unique_ptr<TqvSqlDicTable> qvMakeSqlDicTable(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase, TArgs... aArgs)
{
  auto table = std::make_unique<T>(aOwner, aDatabase, aArgs...);
  table->Build();
  return table;
}

// The walk over the tables whose dictionaries have items (fields, files,
// indices, constraints ...): one row per item, tables without items
// (or without a readable dictionary) skipped.
class TqvSqlDicTableItems : public TqvSqlDicTable {
  QV_CLASS(TqvSqlDicTableItems)
 public:
  using TqvSqlDicTable::TqvSqlDicTable;

 protected:
  // Gathers the items of the current table's dictionary; their number.
  virtual int32_t CollectItems(TqvDataDictionary* aDictionary) = 0;

  bool FirstRow() override
  {
    fCurrentTable = -1;
    return NextTable();
  }
  bool NextRow() override { return ++fCurrentItem < fItemCount || NextTable(); }
  // The first following table with at least one item, at its item 0.
  bool NextTable()
  {
    while (++fCurrentTable < TableCount()) {
      fDictionary = GetCurrentDictionary();
      fItemCount = fDictionary ? CollectItems(fDictionary) : 0;
      if (fItemCount > 0) {
        fCurrentItem = 0;
        return true;
      }
    }
    fDictionary = nullptr;
    fItemCount = 0;
    return false;
  }

  TqvDataDictionary* fDictionary = nullptr;
  int32_t fItemCount = 0;
};

// qvsqlDicTablesTables.cpp: tables, fields and files.
std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableTables(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase);
std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableFields(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase);
std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableFiles(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase);

// qvsqlDicTablesIndices.cpp: indices and constraints.
std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableIndices(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase);
std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableIndexes(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase);
std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableIndexFields(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase);
std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableChecks(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase);
std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableReferences(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase);
std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableForeignKeys(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase);
std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableForeignKeysReferencingColumns(TqvSqlNode* aOwner,
                                                                                 TqvSqlDatabaseProxy* aDatabase);
std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableForeignKeysReferencedColumns(TqvSqlNode* aOwner,
                                                                                TqvSqlDatabaseProxy* aDatabase);

// qvsqlDicTablesRoutines.cpp: routines, triggers, views and assemblies.
std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableFunctions(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase);
std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableProcedures(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase);
std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableProcedureArgs(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase);
std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableTriggers(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase);
std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableViews(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase);
std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableFunctionArgs(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase);
std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableAssemblies(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase);
std::unique_ptr<TqvSqlDicTable> qvCreateSqlDicTableAssemblyFunctions(TqvSqlNode* aOwner,
                                                                     TqvSqlDatabaseProxy* aDatabase);

}  // namespace quill
