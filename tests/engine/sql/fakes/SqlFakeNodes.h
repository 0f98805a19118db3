// Test fakes among the statement-tree nodes: a configurable statement, a
// SELECT with canned rows (registered as "TqvSqlSELECT" while a
// TFakeNodeRegistration lives), a table reference over the fake database, a
// literal, a VALUES list, and a search condition answering from a function.
// The registered fakes have stored forms, so trees holding them round-trip
// through the node stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "tests/engine/sql/fakes/SqlFakeServer.h"

namespace quill::sqltest {

// The log the fake nodes write to (none when nullptr).
void SetFakeNodeLog(TCallLog* aLog) noexcept;
TCallLog* FakeNodeLog() noexcept;

// A statement whose behaviour the test sets. Logs "Bind <name>",
// "Execute <name>", "Unbind <name>".
//
// Stored form: AnsiString name, Boolean DDL, Boolean invalidates-earlier,
// Int32 result code, Int32 table count, that many AnsiStrings.
class TFakeStatement : public TqvSqlRootNode {
  QV_SQL_NODE(TFakeStatement)

 public:
  explicit TFakeStatement(TqvSqlNode* aParent) : TqvSqlRootNode(aParent) { MarkAnswersColumns(); }

  std::u16string Name;
  bool DDL = false;
  bool Invalidates = false;
  TqvErrorCode ResultCode = 0;
  std::optional<std::u16string> ThrowText;  // Execute raises EqvInternalSQLException with it
  int32_t RowsRead = 0;
  int32_t RowsAffected = 0;
  std::vector<std::u16string> Tables;           // ReferencesTable answers true for them
  int32_t SimplifySteps = 0;                    // Simplify answers true this many times
  std::optional<TqvSqlTruthValue> FilterValue;  // set: the statement can act as a filter
  // Runs inside Execute before it answers (to touch the database, say).
  std::function<void(TqvSqlContext&)> OnExecute;
  // Tables whose columns the statement's expressions name (not owned,
  // not stored): a qualified name looks in the table of that name or
  // alias, an unqualified one in the first table that has the column.
  std::vector<IqvSqlTableProxy*> ColumnTables;

  IqvSqlFieldProxy* ResolveColumn(TqvSqlContext* aContext, bool aInAggregate, std::u16string_view aTable,
                                  std::u16string_view aColumn, const TqvSqlPosition& aPosition, TqvSqlNode* aRequester,
                                  uint8_t aFlags, bool* aOuterReference, bool aRaiseIfUnresolved) override;

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override { return u" " + Name; }
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override
  {
    aCallback(aUserData, this, aData);
  }

  void Bind(bool aPrepareOnly, TqvSqlContext& aContext) override;
  bool CanActAsFilter() override { return FilterValue.has_value(); }
  TqvSqlTruthValue EvaluateFilter(TqvSqlContext& aContext) override { return FilterValue.value_or(qvSqlUnknown); }
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  bool IsDDL() const override { return DDL; }
  bool InvalidatesEarlierStatements() const override { return Invalidates; }
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override { return false; }
  bool Simplify() override;
  void Unbind() override;
};

// The stand-in of a routine body's SET and RETURN: SET Target = Source + Add
// (Source empty: Add alone; a NULL source gives NULL). As a RETURN it sets
// "$$RESULT$$" and ends the routine. Runs counts the executions of all
// instances.
//
// Stored form: AnsiString target, AnsiString source, Int64 add, Boolean
// RETURN.
class TFakeAssign : public TqvSqlRootNode {
  QV_SQL_NODE(TFakeAssign)

 public:
  explicit TFakeAssign(TqvSqlNode* aParent) : TqvSqlRootNode(aParent) {}

  std::u16string Target;
  std::u16string Source;
  int64_t Add = 0;
  bool Return = false;
  static inline int64_t Runs = 0;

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
  bool ReferencesTable(std::u16string_view) override { return false; }
  bool ReferencesColumn(std::u16string_view, std::u16string_view) override { return false; }
  bool Simplify() override { return false; }
  void Unbind() override {}
};

// RETURN Source + Add: a TFakeAssign that the function checks see as a
// RETURN of a value.
class TFakeReturnValue : public TFakeAssign, public IqvSqlReturnStatement {
  QV_SQL_NODE(TFakeReturnValue)

 public:
  explicit TFakeReturnValue(TqvSqlNode* aParent) : TFakeAssign(aParent) { Return = true; }
  bool ReturnsValue() const override { return true; }
  bool ReturnsTable() const override { return false; }
};

// A literal value.
//
// Stored form: Boolean NULL, then (when not NULL) WideString text.
class TFakeLiteral : public TqvSqlNode {
  QV_SQL_NODE(TFakeLiteral)

 public:
  explicit TFakeLiteral(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}

  platform::Variant Value = platform::Variant::Null();

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  TqvFieldType GetDataType(TqvSqlContext* aContext) override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override
  {
    aCallback(aUserData, this, aData);
  }
};

class TFakeTableRef;

// The SELECT stand-in: canned columns and rows. Quantified
// tests follow the standard's NULL rules; OpenSubquery answers nullptr (no
// result tables here), and so does OpenAsTable unless ResultTable names a
// table of the statement's fake database, which each OpenAsTable then
// opens anew as the SELECT's result. As a scalar sub-query it raises
// the scalar sub-query error for a second row and the single-value error
// for one row of several columns.
//
// Stored form (version 2): Int32 column count, AnsiString names, Int32 row
// count, each value as a literal's own data. The WHERE condition and the
// FROM items (for the condition analysis) are copied and compared but not
// stored.
class TqvSqlSELECT : public TqvSqlRootNode, public IqvSqlSelect {
  QV_SQL_NODE(TqvSqlSELECT)

 public:
  explicit TqvSqlSELECT(TqvSqlNode* aParent) : TqvSqlRootNode(aParent) {}

  std::vector<std::u16string> Columns;
  std::vector<std::vector<platform::Variant>> Rows;
  TqvFieldType ColumnType = qvtInt32;
  bool Correlated = false;
  bool HasAggregates = false;
  // OpenAsTable's table (not stored) and the number of its opens.
  std::u16string ResultTable;
  int32_t OpenCount = 0;
  // A condition made under this node (answered by GetWhereCondition).
  TqvSqlOwned<TqvSqlNode> Where;
  // FROM items made under this node.
  std::vector<TqvSqlOwned<TFakeTableRef>> From;

  int32_t GetStreamVersion() const override { return 2; }
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  TqvFieldType GetDataType(TqvSqlContext* aContext) override { return ColumnType; }
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

  void Bind(bool aPrepareOnly, TqvSqlContext& aContext) override {}
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  bool ReferencesTable(std::u16string_view aTable) override { return false; }
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override { return false; }
  bool Simplify() override { return false; }
  void Unbind() override {}

  void EnsureResult(TqvSqlContext& aContext, bool aKeep) override {}
  bool MustRerun(TqvSqlContext& aContext) override { return Correlated; }
  bool IsCorrelated(TqvSqlContext& aContext) override { return Correlated; }
  bool DependsOnTable(TqvSqlContext& aContext, IqvSqlTableProxy* aTable) override { return false; }
  TqvSqlTruthValue ContainsValue(TqvSqlContext& aContext, const platform::Variant& aValue, bool aTrim) override;
  TqvSqlTruthValue CompareAll(TqvSqlContext& aContext, TqvSqlRelOp aOperator,
                              const platform::Variant& aValue) override;
  TqvSqlTruthValue CompareAny(TqvSqlContext& aContext, TqvSqlRelOp aOperator,
                              const platform::Variant& aValue) override;
  bool Exists(TqvSqlContext& aContext) override { return !Rows.empty(); }
  bool FindValue(TqvSqlContext& aContext, const platform::Variant& aValue, bool aUnique) override;
  void GetScalarValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  const TqvLocaleDescriptor* GetScalarLocale(TqvSqlContext& aContext) override { return nullptr; }
  int32_t GetScalarCodePage(TqvSqlContext& aContext) override { return 2048; }
  // Refuses several columns unless allowed ("Error in statement:
  // Single-column sub-query expected"); no result table.
  IqvSqlTableProxy* OpenSubquery(TqvSqlContext& aContext, bool aSeveralColumns) override;
  IqvSqlTableProxy* OpenAsTable(TqvSqlContext& aContext) override;
  bool CollectTableColumns(std::u16string_view aTable, std::vector<std::u16string>& aColumns) override
  {
    return false;
  }
  bool GetCorrelatedFlag() const override { return Correlated; }
  void SetHasAggregates() override { HasAggregates = true; }
  int32_t GetColumnCount() const override { return static_cast<int32_t>(Columns.size()); }
  // A column name "t.c" or "c" is a plain column reference.
  bool GetSelectColumnRef(int32_t aIndex, std::u16string& aTable, std::u16string& aColumn) const override;
  TqvSqlNode* GetWhereCondition() const override { return Where.get(); }
  int32_t GetFromItemCount() const override { return static_cast<int32_t>(From.size()); }
  IqvSqlTableRef* GetFromItem(int32_t aIndex) const override;

 private:
  // value op row-value: unknown when either is NULL.
  static TqvSqlTruthValue Compare(TqvSqlRelOp aOperator, const platform::Variant& aValue,
                                  const platform::Variant& aRow);

  std::unique_ptr<IqvSqlTableProxy> fResult;
};

// A FROM item naming a table of the statement's database.
//
// Stored form: AnsiString table name, AnsiString alias.
class TFakeTableRef : public TqvSqlNode, public IqvSqlTableRef {
  QV_SQL_NODE(TFakeTableRef)

 public:
  explicit TFakeTableRef(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}

  std::u16string TableName;
  std::u16string Alias;
  bool JoinSideMark = false;
  // Open gives the proxy already open again instead of a new one.
  bool KeepProxy = false;

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override
  {
    aCallback(aUserData, this, aData);
  }

  IqvSqlTableProxy* Open(TqvSqlContext& aContext, TqvSqlNode* aStatement, bool aWritable) override;
  std::u16string GetTableName() const override { return TableName; }
  std::u16string GetAlias() const override { return Alias; }
  std::u16string GetCorrelationName() const override { return Alias.empty() ? TableName : Alias; }
  bool GetJoinSideMark() const override { return JoinSideMark; }
  // Frees the proxy, unless KeepProxy keeps it for the next Open.
  void Unbind() override
  {
    if (!KeepProxy)
      fProxy.reset();
  }
  IqvSqlTableProxy* Proxy() const noexcept { return fProxy.get(); }

 private:
  std::unique_ptr<IqvSqlTableProxy> fProxy;
};

// VALUES rows (also usable as a table expression that has no result table).
// Items are DEFAULT, NULL or a literal.
//
// Stored form: Int32 row count; per row Int32 item count; per item Byte
// kind (0 DEFAULT, 1 NULL, 2 expression) and, for 2, a Node.
class TFakeValues : public TqvSqlNode, public IqvSqlValueListList, public IqvSqlTableExp {
  QV_SQL_NODE(TFakeValues)

 public:
  explicit TFakeValues(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}
  ~TFakeValues() override;

  // Adds a row: nullopt items are DEFAULT, NULL variants NULL, others
  // literals.
  void AddRow(const std::vector<std::optional<platform::Variant>>& aItems);
  // Adds a row of items made under this node (nullptr with a kind other
  // than Expression); the nodes are taken over.
  void AddItems(const std::vector<std::pair<IqvSqlValueList::TItemKind, TqvSqlNode*>>& aItems);

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

  int32_t GetRowCount() const override { return static_cast<int32_t>(fRows.size()); }
  IqvSqlValueList* GetRow(int32_t aIndex) const override;

  IqvSqlTableProxy* OpenResult(TqvSqlContext& aContext, bool aFlag) override { return nullptr; }
  bool DependsOnTable(TqvSqlContext& aContext, IqvSqlTableRef* aTable) override { return false; }
  bool IsSelectInto() const override { return false; }
  bool IsUnique(TqvSqlContext& aContext) override;

 private:
  struct TRow : IqvSqlValueList {
    std::vector<TItemKind> Kinds;
    std::vector<TqvSqlOwned<TqvSqlNode>> Items;

    int32_t GetItemCount() const override { return static_cast<int32_t>(Kinds.size()); }
    TItemKind GetItemKind(int32_t aIndex) const override { return Kinds.at(aIndex); }
    TqvSqlNode* GetItemExpression(int32_t aIndex) const override { return Items.at(aIndex).get(); }
  };
  std::vector<std::unique_ptr<TRow>> fRows;
};

// A query whose result is a fake table of the owning statement's database,
// read in natural order (not streamable). The result belongs to the node.
class TFakeTableQuery : public TqvSqlNode, public IqvSqlTableExp {
  QV_SQL_NODE(TFakeTableQuery)

 public:
  explicit TFakeTableQuery(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}
  ~TFakeTableQuery() override;

  std::u16string TableName;

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override {}
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override {}
  std::u16string ToString() const override { return u"SELECT * FROM " + TableName; }
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override
  {
    aCallback(aUserData, this, aData);
  }

  IqvSqlTableProxy* OpenResult(TqvSqlContext& aContext, bool aFlag) override;
  bool DependsOnTable(TqvSqlContext& aContext, IqvSqlTableRef* aTable) override { return false; }
  bool IsSelectInto() const override { return false; }
  bool IsUnique(TqvSqlContext& aContext) override { return false; }

 private:
  std::unique_ptr<IqvSqlTableProxy> fResult;
};

// A search condition answering from a function (not streamable).
class TFakeCondition : public TqvSqlNode, public IqvSqlSearchCondition {
  QV_SQL_NODE(TFakeCondition)

 public:
  explicit TFakeCondition(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}

  std::function<TqvSqlTruthValue(TqvSqlContext&)> Truth;

  TqvSqlTruthValue GetTruthValue(TqvSqlContext& aContext) override
  {
    return Truth ? Truth(aContext) : qvSqlTrue;
  }
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override { return &aOther == this; }
  void LoadFromPSM(TqvSqlPSMReader& aReader) override { RaiseNotImplemented(u"TFakeCondition.LoadFromPSM"); }
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override { RaiseNotImplemented(u"TFakeCondition.SaveToPSM"); }
  std::u16string ToString() const override { return u"<condition>"; }
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override
  {
    aCallback(aUserData, this, aData);
  }
};

// Registers the fake node classes for its lifetime; a class already
// registered under "TqvSqlSELECT" is put aside and registered again at the
// end.
class TFakeNodeRegistration {
 public:
  TFakeNodeRegistration();
  ~TFakeNodeRegistration();
  TFakeNodeRegistration(const TFakeNodeRegistration&) = delete;
  TFakeNodeRegistration& operator=(const TFakeNodeRegistration&) = delete;

 private:
  const TqvSqlNodeClass* fRealSelect = nullptr;
};

}  // namespace quill::sqltest
