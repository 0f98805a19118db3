/*
 * Opens and closes the explicit transaction of a statement's database. The statements share one
 * piece of state, the in-transaction mark on the database proxy: a begin refuses to run while it
 * is set, a commit or rollback while it is clear. Each execution tests the mark, does the database
 * work and changes the mark last, so an exception on the way leaves it as it was.
 */
#include "engine/sql/statements/qvsqlDataManipTransaction.h"

#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"

namespace quill {

QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlTransactionStatement, TqvSqlRootNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlBeginTransaction, TqvSqlTransactionStatement)
QV_IMPLEMENT_SQL_NODE(TqvSqlCommitTransaction, TqvSqlTransactionStatement)
QV_IMPLEMENT_SQL_NODE(TqvSqlRollbackTransaction, TqvSqlTransactionStatement)

void TqvSqlTransactionStatement::Assign(const TqvSqlNode& aSource)
{
  // The class must match exactly; TqvSqlBeginTransaction::Assign relies on this test for its
  // static_cast.
  if (&aSource.ClassType() != &ClassType())
    RaiseIncompatibleNode(aSource);
  TqvSqlRootNode::Assign(aSource);
}

IqvSqlDatabaseProxy& TqvSqlTransactionStatement::InTransactionDatabase()
{
  IqvSqlDatabaseProxy* database = GetDatabase();
  platform::Assert(database != nullptr);
  if (!database->InTransaction())
    throw EqvInternalSQLException(u"No explicit transaction is currently in progress");
  return *database;
}

void TqvSqlBeginTransaction::Assign(const TqvSqlNode& aSource)
{
  TqvSqlTransactionStatement::Assign(aSource);
  fSnapshot = static_cast<const TqvSqlBeginTransaction&>(aSource).fSnapshot;
}

bool TqvSqlBeginTransaction::IsEqual(const TqvSqlNode& aOther) const
{
  // The base comparison comes first because it proves the class that the cast needs.
  return TqvSqlTransactionStatement::IsEqual(aOther) &&
         static_cast<const TqvSqlBeginTransaction&>(aOther).fSnapshot == fSnapshot;
}

void TqvSqlBeginTransaction::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // A version 1 stream holds no flag, so reading one would consume whatever follows.
  fSnapshot = aReader.GetVersion() >= 2 ? aReader.ReadBoolean() : false;
}

void TqvSqlBeginTransaction::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteBoolean(fSnapshot);
}

std::u16string TqvSqlBeginTransaction::ToString() const
{
  return fSnapshot ? u" START TRANSACTION SNAPSHOT" : u" START TRANSACTION";
}

TqvErrorCode TqvSqlBeginTransaction::Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  IqvSqlDatabaseProxy* database = GetDatabase();
  platform::Assert(database != nullptr);
  if (database->InTransaction())
    throw EqvInternalSQLException(u"Explicit transaction already in progress - nested transactions are not supported");
  TqvErrorCode code = database->StartTransaction(fSnapshot, false);
  // Any other code leaves the mark clear, so a later COMMIT raises and a new begin is allowed.
  if (code == 0)
    database->SetInTransaction(true);
  return code;
}

TqvErrorCode TqvSqlCommitTransaction::Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  IqvSqlDatabaseProxy& database = InTransactionDatabase();
  database.Commit();
  database.SetInTransaction(false);
  return 0;
}

TqvErrorCode TqvSqlRollbackTransaction::Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  IqvSqlDatabaseProxy& database = InTransactionDatabase();
  database.Rollback();
  // Not reached if Rollback raises: the transaction still counts as open.
  database.SetInTransaction(false);
  return 0;
}

}  // namespace quill
