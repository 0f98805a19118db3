/*
 * Runs DROP TABLE and handles the node's copy, compare, stream and text forms. Execute works in a
 * fixed order: refusals first, then the foreign keys, then the table, then its triggers. One
 * exclusive table proxy is held while the foreign keys are undone, and it is closed and reopened
 * whenever the table refers to itself. Failures are raised as exceptions, so a return value of 0
 * means the table is gone or IF EXISTS found nothing to do.
 */
#include "engine/sql/ddl/qvsqlDataDefDrop.h"

#include <memory>
#include <vector>

#include "engine/sql/ddl/qvsqlDataDefSupport.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlFunctionOrganizer.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_SQL_NODE(TqvSqlDROPTABLE, TqvSqlDROP)

void TqvSqlDROPTABLE::Assign(const TqvSqlNode& aSource)
{
  // The stream leaves out the database name, but a copy in memory carries it.
  const auto& source = AssignSource<TqvSqlDROPTABLE>(aSource);
  TqvSqlDROP::Assign(aSource);
  fIfExists = source.fIfExists;
  fTableName = source.fTableName;
  fDatabaseName = source.fDatabaseName;
}

bool TqvSqlDROPTABLE::IsEqual(const TqvSqlNode& aOther) const
{
  // Demands the exact same node class, which is what makes the static_cast below valid.
  if (&aOther.ClassType() != &ClassType())
    return false;
  const auto& other = static_cast<const TqvSqlDROPTABLE&>(aOther);
  return fIfExists == other.fIfExists && platform::SameText(GetTableName(), other.GetTableName()) &&
         platform::SameText(GetDatabaseName(), other.GetDatabaseName());
}

void TqvSqlDROPTABLE::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // Reads in the order SaveToPSM writes. The database name is not touched here.
  fTableName.SetText(aReader.ReadAnsiString());
  fIfExists = aReader.ReadBoolean();
}

void TqvSqlDROPTABLE::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(GetTableName());
  aWriter.WriteBoolean(fIfExists);
}

std::u16string TqvSqlDROPTABLE::ToString() const
{
  return std::u16string(u"DROP TABLE ") + (fIfExists ? u"IF EXISTS " : u"") + GetTableName();
}

TqvErrorCode TqvSqlDROPTABLE::Execute(TqvSqlContext&, TqvSqlExecResult&)
{
  // Comes before any table is looked up, so a misplaced statement fails the same way whether or
  // not the table exists.
  CheckNotInAtomicBlock();
  const std::u16string databaseName = GetDatabaseName();
  TqvSqlDatabaseProxy& database = DdlDatabase(*this, databaseName);
  const std::u16string tableName = GetTableName();
  // IF EXISTS on a missing table succeeds here, before the referrer check and the open. Without IF
  // EXISTS a missing table goes on and ends in the "No such table" error.
  if (fIfExists && !database.TableExists(tableName))
    return 0;
  if (!tableName.starts_with(u'#'))
    CheckTableReferrers(database, tableName, u"dropped");

  std::unique_ptr<TqvSqlTableProxy> table = OpenExclusive(database, this, tableName);
  if (!table) {
    // A null proxy can mean a missing table or one in use elsewhere, so existence is asked again
    // to pick the message.
    const bool exists = database.TableExists(tableName);
    // Compares the proxies reached, not the names written, so the database appears in the message
    // only when it differs from the statement's default one.
    const bool qualified = &database != &DdlDatabase(*this, u"");
    const std::u16string position = fTableName.PositionText();
    const char16_t* text = exists ? u"Can't DROP table. Unable to open table for exclusive use:"
                                  : u"Can't DROP table. No such table:";
    if (qualified)
      throw EqvInternalSQLException(std::u16string(text) + u"\"%s\".\"%s\" %s", {databaseName, tableName, position});
    throw EqvInternalSQLException(std::u16string(text) + u"\"%s\" %s", {tableName, position});
  }

  // The foreign keys of the table, undone on both sides.
  const int32_t indexCount = table->GetIndexCount();
  // The names are copied before anything is undone, because the loop below replaces the proxy they
  // were read from.
  std::vector<std::u16string> detailIndices;
  for (int32_t i = 0; i < indexCount; ++i)
    if (const std::u16string name = table->GetIndexName(i); NameContains(name, qvSqlForeignKeyDetailIndexPrefix))
      detailIndices.push_back(name);
  for (const std::u16string& index : detailIndices) {
    const std::u16string master = MasterOfDetailIndex(index);
    // A table that refers to itself holds both sides of the key. Both are removed through its own
    // proxy, which is reopened after each removal.
    if (platform::SameText(master, tableName)) {
      table->DropReference(tableName, u"", index);
      table.reset();
      table = OpenExclusive(database, this, tableName);
      if (!table)
        RaiseCannotOpenTable(tableName);
      table->DropReference(tableName, index, u"");
      table.reset();
      table = OpenExclusive(database, this, tableName);
      if (!table)
        RaiseCannotOpenTable(tableName);
    } else {
      std::unique_ptr<TqvSqlTableProxy> masterTable = OpenExclusive(database, this, master);
      if (!masterTable)
        RaiseCannotOpenTable(master);
      // Only the master's side is removed here; this table's own side disappears with the table.
      masterTable->DropReference(tableName, index, u"");
      masterTable.reset();
      masterTable = OpenExclusive(database, this, master);
      if (!masterTable)
        RaiseCannotOpenTable(master);
    }
  }
  // Gives up the exclusive hold, so that DropTable does not run against a proxy this method still
  // has open.
  table.reset();

  database.DropTable(tableName);

  // Triggers go only with the table: a refused drop keeps them.
  if (TqvSqlPSMDictionary* routines = database.GetRoutineDictionary()) {
    // Held until the end of the block, so finding the triggers and deleting them happen under one
    // lock.
    TqvSqlDictionaryLock lock(*routines);
    auto* hub = dynamic_cast<TqvDatabaseResolverHub*>(routines->GetResolverHub());
    // If the hub is of another class, the cast gives null and no trigger is deleted.
    TqvTriggerResolver* triggers = hub ? hub->GetTriggerResolver() : nullptr;
    if (triggers)
      for (const std::u16string& trigger : routines->GetTriggersForTable(tableName))
        triggers->DeleteTrigger(&database, trigger);
  }
  return 0;
}

void qvsqlDataDefDropInitialize()
{
  RegisterSqlNodeClass(TqvSqlDROPTABLE::ClassInfo);
}

}  // namespace quill
