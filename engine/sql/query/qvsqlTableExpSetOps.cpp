#include "engine/sql/query/qvsqlTableExpSetOps.h"

#include <map>
#include <set>
#include <utility>

#include "engine/server/qvsrServerBaseCursor.h"
#include "engine/sql/ddl/qvsqlProxiesCopier.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/ddl/qvsqlProxiesFieldDefs.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/query/qvsqlSelectFill.h"
#include "engine/sql/query/qvsqlTableExp.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"

namespace quill {

namespace {

// A plain transaction of the operation unless the caller's explicit one is
// open; a failure rolls back only the one started here.
class TSetOperationTransaction {
 public:
  explicit TSetOperationTransaction(TqvSqlDatabaseProxy& aDatabase) : fDatabase(aDatabase)
  {
    if (fDatabase.InTransaction())
      return;
    const TqvErrorCode code = fDatabase.StartTransaction(false, true);
    if (code != 0)
      throw EqvSqlException(code);
    fStarted = true;
  }
  TSetOperationTransaction(const TSetOperationTransaction&) = delete;
  TSetOperationTransaction& operator=(const TSetOperationTransaction&) = delete;
  ~TSetOperationTransaction()
  {
    if (!fStarted)
      return;
    try {
      fDatabase.Rollback();
    } catch (...) {
      // The exception that brought us here is the one to report.
    }
  }
  void Commit()
  {
    if (fStarted) {
      fStarted = false;
      fDatabase.Commit();
    }
  }

 private:
  TqvSqlDatabaseProxy& fDatabase;
  bool fStarted = false;
};

// Appends every row of aSource to aResult (column i to column i).
void CopyRows(TqvSqlTableProxy& aSource, TqvSqlTableProxy& aResult)
{
  TqvSqlRecordCopier copier(true);
  for (int32_t i = 0; i < aResult.GetFieldCount(); ++i)
    copier.AddField(aSource.GetFieldUnchecked(i), aResult.GetFieldUnchecked(i));
  for (bool found = aSource.First(); found; found = aSource.Next()) {
    aResult.InitRecord();
    copier.CopyRecord();
    // A refused row fails the operation rather than vanishing from it.
    const TqvErrorCode code = aResult.InsertRecord(true);
    if (code != 0)
      throw EqvSqlException(code);
  }
}

std::vector<TqvSqlRefNr> RefNrs(TqvSqlTableProxy& aTable)
{
  std::vector<TqvSqlRefNr> numbers;
  aTable.FindMatching(false, true, [&] {
    numbers.push_back(aTable.GetRefNr());
    return true;
  });
  return numbers;
}

bool IsSetOpsLargeObjectType(TqvFieldType aType)
{
  return aType == qvtBlob || aType == qvtBlobMemo || aType == qvtBlobGraphic || aType == qvtByteArray ||
         aType == qvtBlobWideMemo;
}

// The values of a row; NULL (and Empty) sorts first and equals NULL.
struct TRowValuesLess {
  bool operator()(const std::vector<platform::Variant>& a, const std::vector<platform::Variant>& b) const
  {
    for (size_t i = 0; i < a.size(); ++i) {
      const bool nullA = a[i].IsNull() || a[i].IsEmpty();
      const bool nullB = b[i].IsNull() || b[i].IsEmpty();
      if (nullA || nullB) {
        if (nullA != nullB)
          return nullA;
        continue;
      }
      const int order = SqlGenericCompare(a[i], b[i]);
      if (order != qvSqlOrderEqual)
        return order == qvSqlOrderLess;
    }
    return false;
  }
};

std::vector<platform::Variant> RowValues(TqvSqlTableProxy& aTable, int32_t aCount)
{
  std::vector<platform::Variant> values(static_cast<size_t>(aCount));
  for (int32_t i = 0; i < aCount; ++i)
    aTable.GetFieldUnchecked(i)->GetValue(values[static_cast<size_t>(i)]);
  return values;
}

void DeleteRow(TqvSqlTableProxy& aTable, TqvSqlRefNr aRow)
{
  // Deleting needs the row read with a write lock.
  TqvErrorCode code = aTable.GetRecordByID(2, aRow);
  if (code == 0)
    code = aTable.DeleteRecord();
  if (code != 0)
    throw EqvSqlException(code);
}

// Removes the later copies of equal rows, in place: the proxy and its
// holders stay, and no index is built (an index build needs the table
// outside every open transaction, and the caller's may be open). A
// large-object column cannot be compared for this and is refused.
void MakeDistinct(TqvSqlTableProxy& aTable)
{
  const int32_t count = aTable.GetFieldCount();
  for (int32_t i = 0; i < count; ++i)
    if (IsSetOpsLargeObjectType(aTable.GetFieldUnchecked(i)->GetDataType()))
      throw EqvSqlTableProxyException(
          qvNoCode, u"Columns of large object type are not allowed in contexts where ordering is required: %s.",
          {aTable.GetFieldUnchecked(i)->GetName()});
  std::set<std::vector<platform::Variant>, TRowValuesLess> seen;
  std::vector<TqvSqlRefNr> repeated;
  aTable.FindMatching(false, true, [&] {
    if (!seen.insert(RowValues(aTable, count)).second)
      repeated.push_back(aTable.GetRefNr());
    return true;
  });
  for (TqvSqlRefNr row : repeated)
    DeleteRow(aTable, row);
}

// Replaces the rows of aTable by one of each run of equal rows, in the
// order of the sort on all columns that finds the runs (the proxy and its
// holders stay). A large-object column cannot be sorted and is refused.
void MakeDistinctSorted(TqvSqlContext* aContext, TqvSqlNode* aOwner, TqvSqlTableProxy& aTable)
{
  aTable.TakeOverCursor(aTable.CreateDistinctCopy(aContext, aOwner, true, true, false, false));
  // The copy is read in the order its rows were written.
  SqlEnsureActiveIndex(aTable);
}

void Position(TqvSqlTableProxy& aTable, TqvSqlRefNr aRefNr)
{
  const TqvErrorCode code = aTable.ReadRecordByID(aRefNr);
  if (code != 0)
    throw EqvSqlException(code);
}

// Sortable columns of one type on both sides: their values order alike, so
// equal rows can be looked up in the order of either side's values.
bool OrderedAlike(TqvSqlTableProxy& aLeft, TqvSqlTableProxy& aRight, int32_t aCount)
{
  for (int32_t i = 0; i < aCount; ++i) {
    const TqvFieldType type = aLeft.GetFieldUnchecked(i)->GetDataType();
    if (type != aRight.GetFieldUnchecked(i)->GetDataType() || !IsSortableFieldType(type) ||
        IsSetOpsLargeObjectType(type))
      return false;
  }
  return true;
}

// Removes the rows of aResult that an operand row matches. aConsume: each
// operand row matches one result row at most. aKeepMatched: keeps the
// matched rows and removes the others (INTERSECT).
void MatchRows(TqvSqlTableProxy& aResult, TqvSqlTableProxy& aOperand, bool aConsume, bool aKeepMatched)
{
  const int32_t count = aResult.GetFieldCount();
  if (OrderedAlike(aResult, aOperand, count)) {
    // One reading of each side: the operand's rows by their values, each
    // with the number of its rows not yet matched. Equal rows are alike for
    // matching, so which of them a result row consumes does not matter.
    std::map<std::vector<platform::Variant>, int64_t, TRowValuesLess> unmatched;
    aOperand.FindMatching(false, true, [&] {
      ++unmatched[RowValues(aOperand, count)];
      return true;
    });
    std::vector<TqvSqlRefNr> removed;
    aResult.FindMatching(false, true, [&] {
      auto found = unmatched.find(RowValues(aResult, count));
      const bool matched = found != unmatched.end() && found->second > 0;
      if (matched && aConsume)
        --found->second;
      if (matched != aKeepMatched)
        removed.push_back(aResult.GetRefNr());
      return true;
    });
    for (TqvSqlRefNr row : removed)
      DeleteRow(aResult, row);
    return;
  }
  std::vector<TqvSqlRefNr> operandRows = RefNrs(aOperand);
  for (TqvSqlRefNr row : RefNrs(aResult)) {
    Position(aResult, row);
    bool matched = false;
    for (TqvSqlRefNr& other : operandRows) {
      if (other == 0)
        continue;
      Position(aOperand, other);
      if (SqlSetRowsEqual(aResult, aOperand, count)) {
        matched = true;
        if (aConsume)
          other = 0;
        break;
      }
    }
    if (matched != aKeepMatched) {
      DeleteRow(aResult, row);
    }
  }
}

std::unique_ptr<TqvSqlFieldDefList> MergedDefinitions(TqvSqlTableProxy& aFirst,
                                                      const std::vector<TqvSqlSetOperand>& aOperands)
{
  std::unique_ptr<TqvSqlFieldDefList> defs = aFirst.GetFieldDefs();
  for (const TqvSqlSetOperand& operand : aOperands)
    defs->MergeSetOperandTypes(*operand.Table->GetFieldDefs());
  return defs;
}

}  // namespace

bool SqlSetRowsEqual(TqvSqlTableProxy& aLeft, TqvSqlTableProxy& aRight, int32_t aCount)
{
  platform::Variant left;
  platform::Variant right;
  for (int32_t i = 0; i < aCount; ++i) {
    aLeft.GetFieldUnchecked(i)->GetValue(left);
    aRight.GetFieldUnchecked(i)->GetValue(right);
    const bool leftNull = left.IsNull() || left.IsEmpty();
    const bool rightNull = right.IsNull() || right.IsEmpty();
    if (leftNull || rightNull) {
      if (leftNull != rightNull)
        return false;
      continue;
    }
    if (SqlGenericCompare(left, right) != qvSqlOrderEqual)
      return false;
  }
  return true;
}

void SqlCheckSetOperandCounts(const TqvSqlTableProxy& aFirst, const std::vector<TqvSqlSetOperand>& aOperands,
                              std::u16string_view aText)
{
  for (const TqvSqlSetOperand& operand : aOperands)
    if (operand.Table->GetFieldCount() != aFirst.GetFieldCount())
      throw EqvInternalSQLException(u"Column number mismatch in UNION/EXCEPT/INTERCEPT statement:\"%s\"", {aText});
}

std::unique_ptr<TqvSqlTableProxy> SqlRunSetOperations(TqvSqlContext* aContext, TqvSqlDatabaseProxy& aDatabase,
                                                      TqvSqlNode* aOwner, TqvSqlTableProxy& aFirst,
                                                      const std::vector<TqvSqlSetOperand>& aOperands,
                                                      std::u16string_view aText)
{
  SqlCheckSetOperandCounts(aFirst, aOperands, aText);
  std::unique_ptr<TqvSqlTableProxy> result = aDatabase.CreateTempTable(aOwner, *MergedDefinitions(aFirst, aOperands));
  TSetOperationTransaction transaction(aDatabase);
  CopyRows(aFirst, *result);
  for (const TqvSqlSetOperand& operand : aOperands) {
    if (operand.Operator == qvSqlSetUnion) {
      CopyRows(*operand.Table, *result);
      if (!operand.All)
        MakeDistinctSorted(aContext, aOwner, *result);
      continue;
    }
    for (int32_t i = 0; i < result->GetFieldCount(); ++i)
      if (!IsSortableFieldType(result->GetFieldUnchecked(i)->GetDataType()))
        throw EqvSqlException(qvNoCode,
                              platform::Format(u"All columns participating in an EXCEPT statement must be sortable (%s)",
                                               {result->GetFieldUnchecked(i)->GetName()}));
    MatchRows(*result, *operand.Table, operand.All, false);
    if (!operand.All)
      MakeDistinct(*result);
  }
  transaction.Commit();
  return result;
}

std::unique_ptr<TqvSqlTableProxy> SqlRunIntersect(TqvSqlContext* aContext, TqvSqlDatabaseProxy& aDatabase,
                                                  TqvSqlNode* aOwner, TqvSqlTableProxy& aFirst,
                                                  const std::vector<TqvSqlSetOperand>& aOperands,
                                                  std::u16string_view aText)
{
  SqlCheckSetOperandCounts(aFirst, aOperands, aText);
  std::unique_ptr<TqvSqlTableProxy> result = aDatabase.CreateTempTable(aOwner, *MergedDefinitions(aFirst, aOperands));
  TSetOperationTransaction transaction(aDatabase);
  CopyRows(aFirst, *result);
  for (const TqvSqlSetOperand& operand : aOperands) {
    // Without ALL the result is made duplicate-free (and sorted) first;
    // each of its rows then consumes one equal operand row, so repeated
    // operand rows need no copy of their own.
    if (!operand.All)
      MakeDistinctSorted(aContext, aOwner, *result);
    MatchRows(*result, *operand.Table, true, true);
  }
  transaction.Commit();
  return result;
}

void SqlHandOverResult(std::unique_ptr<TqvSqlTableProxy> aResult, TqvSqlExecResult& aExec)
{
  aExec.Cursor = aResult->GetCursor();
  aExec.Live = false;
  aResult->SetCursorNotOwned(true);
  aResult->SetOwner(nullptr);
}

}  // namespace quill
