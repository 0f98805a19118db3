// The fills of the tables a SELECT builds and the index a handed-over table
// reads along: what the query's execution, its grouping and the set
// operations share, below all three.
#include "engine/sql/query/qvsqlSelectFill.h"

#include <string>

#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/statements/qvsqlBase.h"

namespace quill {

TqvSqlTableFill::TqvSqlTableFill(IqvSqlDatabaseProxy* aDatabase, TqvSqlTableProxy* aTable, bool aBulk,
                                 bool aDeferKeys)
    : fDatabase(aDatabase), fTable(aTable)
{
  if (fDatabase)
    if (TqvErrorCode code = fDatabase->StartTransactionWith({}, true, false); code != qvErrNone)
      throw EqvSqlException(code);
  fStarted = true;
  if (!fTable)
    return;
  try {
    // The old record of a taken-over result goes within this transaction
    // (a bulk fill deletes or overwrites it when it writes).
    if (aBulk)
      fTable->BeginBulkInsert(aDeferKeys && fDatabase);
    else
      fTable->DeletePendingRecord();
  } catch (...) {
    fStarted = false;
    if (fDatabase)
      fDatabase->Rollback();
    throw;
  }
}

TqvSqlTableFill::~TqvSqlTableFill()
{
  if (!fStarted)
    return;
  try {
    if (fTable && fTable->InBulkMode())
      fTable->EndBulkInsert(true);
    if (fDatabase)
      fDatabase->Rollback();
  } catch (...) {
    // The failure that brought us here is the one to report.
  }
}

void TqvSqlTableFill::Commit()
{
  if (fTable && fTable->InBulkMode())
    fTable->EndBulkInsert(false);
  fStarted = false;
  if (fDatabase)
    fDatabase->Commit();
}

void SqlEnsureActiveIndex(TqvSqlTableProxy& aTable)
{
  if (aTable.GetActiveSortProxy() || aTable.GetIndexCount() == 0 || aTable.GetActiveIndexNumber() >= 0)
    return;
  const std::u16string name = aTable.GetIndexName(0);
  if (aTable.GetActiveIndexName() == name)
    aTable.SetActiveIndex(u"");
  aTable.SetActiveIndex(name);
}

}  // namespace quill
