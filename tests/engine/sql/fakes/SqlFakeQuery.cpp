/*
 * Walks every combination of rows from the added tables by recursion, one table per level, and
 * passes those the condition accepts to a callback that can end the whole walk by returning false.
 */
#include "tests/engine/sql/fakes/SqlFakeQuery.h"

#include "engine/sql/contracts/qvsqlProxyContract.h"

namespace quill::sqltest {

bool TFakeRowBuilder::Scan(size_t aLevel, TqvSqlContext& aContext, int64_t& aRowsRead,
                           const std::function<bool()>& aRow)
{
  if (aLevel == 0) {
    // An unknown result drops the combination just as false does.
    if (!fCondition || fCondition->GetTruthValue(aContext) == qvSqlTrue)
      return aRow();
    return true;
  }
  IqvSqlTableProxy* table = fTables[aLevel - 1];
  for (bool ok = table->First(); ok; ok = table->Next()) {
    ++aRowsRead;
    if (!Scan(aLevel - 1, aContext, aRowsRead, aRow))
      return false;
  }
  return true;
}

void TFakeRowBuilder::BuildRows(TqvSqlContext& aContext, bool aOptimize, int64_t& aRowsRead,
                                const std::function<bool()>& aRow)
{
  // With no tables, Scan would start at level 0 and could call aRow once.
  if (!fTables.empty())
    Scan(fTables.size(), aContext, aRowsRead, aRow);
}

}  // namespace quill::sqltest
