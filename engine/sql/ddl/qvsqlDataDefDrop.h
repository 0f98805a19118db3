// DROP TABLE [IF EXISTS] [database.]table [RESTRICT].
//
// Before anything changes, a table that a stored trigger, function,
// procedure or view, or another table's foreign key refers to is refused
// (session "#" tables skip these checks), and the table must open for
// exclusive use. Then the foreign keys of the table are undone on both
// sides, the database proxy drops the table, and only once it is gone are
// the triggers that fire on it deleted, so a drop that fails keeps them.
//
// Stored form (version 1): AnsiString table name, Boolean if exists. The
// database name is not kept.
#pragma once

#include <string>

#include "engine/sql/ddl/qvsqlDataDefBase.h"

namespace quill {

class TqvSqlDROPTABLE : public TqvSqlDROP {
  QV_SQL_NODE(TqvSqlDROPTABLE)

 public:
  explicit TqvSqlDROPTABLE(TqvSqlNode* aParent) : TqvSqlDROP(aParent) {}

  bool GetIfExists() const noexcept { return fIfExists; }
  void SetIfExists(bool aValue) noexcept { fIfExists = aValue; }
  std::u16string GetTableName() const { return fTableName.Text(); }
  void SetTableName(TqvSqlName aName) { fTableName = std::move(aName); }
  std::u16string GetDatabaseName() const { return fDatabaseName.Text(); }
  void SetDatabaseName(TqvSqlName aName) { fDatabaseName = std::move(aName); }

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override
  {
    aCallback(aUserData, this, aData);
  }
  void Bind(bool aPrepareOnly, TqvSqlContext& aContext) override {}
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  bool InvalidatesEarlierStatements() const override { return true; }
  bool ReferencesTable(std::u16string_view) override { return false; }
  bool ReferencesColumn(std::u16string_view, std::u16string_view) override { return false; }
  bool Simplify() override { return false; }
  void Unbind() override {}

 private:
  bool fIfExists = false;
  TqvSqlName fTableName;
  TqvSqlName fDatabaseName;
};

// Registers TqvSqlDROPTABLE.
void qvsqlDataDefDropInitialize();

}  // namespace quill
