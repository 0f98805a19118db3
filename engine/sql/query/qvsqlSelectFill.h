// Filling the tables a SELECT builds (its result, the grouping and work
// tables of grouped queries): one transaction of the database proxy around
// the fill, undone with bulk mode unless the fill commits.
#pragma once

namespace quill {

class IqvSqlDatabaseProxy;
class TqvSqlTableProxy;

// The fill of a table: a transaction on the database proxy (when there is
// one) and, with aBulk, bulk mode on the table (when there is one); both
// undone unless Commit ran.
class TqvSqlTableFill {
 public:
  // aDeferKeys: the bulk insert builds the table's index keys at its end
  // (TqvSqlTableProxy::BeginBulkInsert).
  TqvSqlTableFill(IqvSqlDatabaseProxy* aDatabase, TqvSqlTableProxy* aTable, bool aBulk, bool aDeferKeys = false);
  TqvSqlTableFill(const TqvSqlTableFill&) = delete;
  TqvSqlTableFill& operator=(const TqvSqlTableFill&) = delete;
  ~TqvSqlTableFill();
  void Commit();

 private:
  IqvSqlDatabaseProxy* fDatabase;
  TqvSqlTableProxy* fTable;
  bool fStarted = false;
};

// A table handed over reads along its first index (the reference-number
// order it was filled in), as readers of the cursor expect an active index
// on a table that has any.
void SqlEnsureActiveIndex(TqvSqlTableProxy& aTable);

}  // namespace quill
