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
