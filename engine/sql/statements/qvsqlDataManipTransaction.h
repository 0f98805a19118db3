// The transaction statements START TRANSACTION [SNAPSHOT], COMMIT and
// ROLLBACK. They open and close the explicit transaction of the statement's
// database proxy, whose state governs the implicit transactions of INSERT,
// UPDATE and DELETE, ATOMIC blocks and the batch's DDL rules.
//
// Stored form: BEGIN writes version 2 and a Boolean SNAPSHOT (read only
// from version 2); COMMIT and ROLLBACK write nothing.
#pragma once

#include "engine/sql/statements/qvsqlBaseRoot.h"

namespace quill {

// What the three share: nothing to bind, rewrite or refer to.
class TqvSqlTransactionStatement : public TqvSqlRootNode {
  QV_SQL_NODE(TqvSqlTransactionStatement)

 public:
  explicit TqvSqlTransactionStatement(TqvSqlNode* aParent) : TqvSqlRootNode(aParent) {}

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override { return &aOther.ClassType() == &ClassType(); }
  void LoadFromPSM(TqvSqlPSMReader& aReader) override {}
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override {}
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override
  {
    aCallback(aUserData, this, aData);
  }
  void Bind(bool aPrepareOnly, TqvSqlContext& aContext) override {}
  bool ReferencesTable(std::u16string_view aTable) override { return false; }
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override { return false; }
  bool Simplify() override { return false; }
  void Unbind() override {}

 protected:
  // The database proxy, which must be set; without an explicit transaction
  // raises "No explicit transaction is currently in progress".
  IqvSqlDatabaseProxy& InTransactionDatabase();
};

class TqvSqlBeginTransaction : public TqvSqlTransactionStatement {
  QV_SQL_NODE(TqvSqlBeginTransaction)

 public:
  explicit TqvSqlBeginTransaction(TqvSqlNode* aParent) : TqvSqlTransactionStatement(aParent) {}

  bool GetSnapshot() const noexcept { return fSnapshot; }
  void SetSnapshot(bool aValue) noexcept { fSnapshot = aValue; }

  int32_t GetStreamVersion() const override { return 2; }
  int32_t TransactionDepthChange() const override { return 1; }
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  // " START TRANSACTION", " SNAPSHOT" when set: the form the grammar reads.
  std::u16string ToString() const override;
  // "Explicit transaction already in progress - nested transactions are not
  // supported" inside one; else starts one (SNAPSHOT as the first flag) and
  // answers the server's code, marking the proxy on 0.
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;

 private:
  bool fSnapshot = false;
};

class TqvSqlCommitTransaction : public TqvSqlTransactionStatement {
  QV_SQL_NODE(TqvSqlCommitTransaction)

 public:
  explicit TqvSqlCommitTransaction(TqvSqlNode* aParent) : TqvSqlTransactionStatement(aParent) {}
  std::u16string ToString() const override { return u" COMMIT WORK"; }
  int32_t TransactionDepthChange() const override { return -1; }
  // Commits (a refused commit raises before the state is cleared).
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
};

class TqvSqlRollbackTransaction : public TqvSqlTransactionStatement {
  QV_SQL_NODE(TqvSqlRollbackTransaction)

 public:
  explicit TqvSqlRollbackTransaction(TqvSqlNode* aParent) : TqvSqlTransactionStatement(aParent) {}
  std::u16string ToString() const override { return u" ROLLBACK WORK"; }
  int32_t TransactionDepthChange() const override { return -1; }
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
};

// Registers the node classes of the data-manipulation unit.
void qvsqlDataManipInitialize();

}  // namespace quill
