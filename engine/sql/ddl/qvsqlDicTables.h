// The system tables: 24 read-only tables whose names begin with "#"
// (#TABLES, #FIELDS, ...) and whose rows are computed on demand from the
// data dictionaries of the database's base tables, the server session and
// engine, and the stored-routine dictionary. Each is a table proxy without
// cursor: First/Next position on a computed row, the columns are calculated
// field proxies (TqvSqlDicField) whose value the table computes for the
// current row.
//
// A scan without TABLE_NAME restriction copies every row once into an
// unnamed temporary table (the backing table, made with the database
// proxy's CreateTempTable); from then on rows, counts, reference numbers
// and indices come from there. A WHERE TABLE_NAME = 'x' of the reading
// SELECT (ApplySelectFilter) narrows the per-table system tables to that
// one table and skips the copy.
//
// Every open system table holds one level of the database proxy's
// dictionary cache, so that a walk over fields, indices and files loads
// each dictionary once. A table whose dictionary cannot be read contributes
// no rows (#TABLES: a row with only its number and name); nothing raises.
//
// Failures: a backward scan raises EqvSqlTableProxyException 12289;
// GetRecordByID raises "GetRecordByID is not supported on virtual
// meta-tables"; index operations without a backing table are assertion
// failures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/ddl/qvsqlProxiesTable.h"

namespace quill {

class TqvDataDictionary;
class TqvSqlDatabaseProxy;
class TqvSqlDicTable;

// The virtual constructor of a system-table class.
using TqvSqlDicTableCreator = std::unique_ptr<TqvSqlDicTable> (*)(TqvSqlNode* aOwner,
                                                                   TqvSqlDatabaseProxy* aDatabase);

// One entry of the catalogue: name, description and class (its name and
// its constructor).
struct TqvSqlDicTableEntry {
  std::u16string_view Name;
  std::u16string_view Description;
  std::u16string_view ClassName;
  TqvSqlDicTableCreator Create;
};
inline constexpr int32_t qvSqlDicTableCount = 24;
// The 24 entries in catalogue order (the row order of #META).
const TqvSqlDicTableEntry& SqlDicTableEntry(int32_t aNumber);

// Installs the system tables as the database proxy's system-table factory
// (start-up).
void qvsqlDicTablesInitialize();

// One column of a system table. Its value comes from the table's current
// row (GetRowValue), or from the backing table's column of the same name
// once the table is materialized.
class TqvSqlDicField : public TqvSqlFieldProxy {
  QV_CLASS(TqvSqlDicField)
 public:
  TqvSqlDicField(TqvSqlDicTable* aOwner, int32_t aIndex, std::u16string_view aName, TqvFieldType aType,
                 int32_t aSize, int32_t aSelector);

  std::u16string GetName() const override { return fName; }
  std::u16string GetDescription() const override { return u""; }
  // Whether the current row's value is NULL.
  bool IsNull() const override;
  bool IsHidden() const override { return false; }
  using TqvSqlFieldProxy::GetValue;
  void GetValue(const TqvSqlGroupKey* aGroupKey, bool aUseType, platform::Variant& aValue,
                TqvFieldType aType) const override;
  // The column's value of the current row; NULL in the null-row state and
  // without a current row.
  virtual void GetRowValue(platform::Variant& aValue) const;
  // System tables are read-only: "The value of column %s.%s cannot be
  // modified in this context".
  void SetValue(const platform::Variant& aValue, uint32_t aFlags = 0) override;
  void SetNull() override { SetValue(platform::Variant::Null()); }
  bool ApplyDefault() override { return false; }

  int32_t GetSelector() const noexcept { return fSelector; }
  TqvSqlDicTable* GetDicTable() const noexcept;

 private:
  std::u16string fName;
  int32_t fSelector;
};

class TqvSqlDicTable : public TqvSqlTableProxy {
  QV_CLASS(TqvSqlDicTable)
 public:
  // aOwner must not be nullptr (it owns the backing table too).
  TqvSqlDicTable(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase, std::u16string_view aName);
  ~TqvSqlDicTable() override;

  // ---- The table proxy's virtual operations
  int32_t GetIndexCount() const override;
  TqvServerBaseCursor* GetCursor() const override;
  // Reads the WHERE condition of the SELECT (an IqvSqlSelect) for
  // TABLE_NAME = constant.
  void ApplySelectFilter(TqvSqlNode* aSelect) override;
  void AddIndex(std::u16string_view aName, const std::vector<std::u16string>& aColumns, int32_t aDupMode,
                bool aPrimary, bool aIgnoreCase) override;
  // Position on the first / next row (the backing table's once
  // materialized); false when there is none.
  bool First() override;
  bool Next() override;
  // Backward moves are not supported: false.
  bool Prior() override { return false; }
  bool Last() override { return false; }
  bool IsEof() const override { return fEof; }
  TqvSqlRefNr GetRefNr() const override;
  int32_t IndexOf(std::u16string_view aName) const override;
  bool GetIndexInfo(std::u16string_view aName, int32_t& aDuplicatesMode, std::u16string& aDescription,
                    std::vector<TqvSqlIndexSegmentInfo>& aSegments, bool& aFiltered) const override;
  TqvErrorCode GetRecordByID(int32_t aLockKind, TqvSqlRefNr aRefNr) override;
  int32_t GetRecordCount() override;
  int32_t GetKeyFieldCount() const override;
  int32_t FindIndexesForField(TqvSqlFieldProxy* aField, bool aIgnoreCase, bool aNullsWanted,
                              bool aSkipCaseSensitiveLocale, std::vector<std::u16string>& aNames) const override;
  using TqvSqlTableProxy::FindMatching;
  void FindMatching(bool aBackwards, bool aReadRecords, const TqvSqlRecordTest& aTest) override;
  void ClearRecord() override;
  void SetActiveIndex(std::u16string_view aName) override;
  void SetRange(const std::vector<platform::Variant>& aLow, const std::vector<platform::Variant>& aHigh,
                int32_t aLowCount, int32_t aHighCount, bool aLowInclusive, bool aHighInclusive,
                int32_t aPartialLength) override;
  void CancelRange() override;
  bool HasIndex(std::u16string_view aName) const override;
  std::u16string GetIndexName(int32_t aIndex) const override;
  void SetCursorEvent(std::function<void()> aHandler, TqvSqlNode* aStatement) override;
  // A sorted copy of every row: the backing table's (made first).
  std::unique_ptr<IqvSqlTableProxy> CreateSortTable(TqvSqlNode* aOwner) override;
  // Read-only: nothing to prepare, and every write answers 12289.
  void InitRecord() override {}
  void ApplyDefaults() override {}
  TqvErrorCode InsertRecord() override { return qvErrNotSupported; }
  TqvErrorCode InsertRecordNoRaise() override { return qvErrNotSupported; }
  bool CanInsertInOpenLevel() override { return false; }
  TqvErrorCode InsertRecordInOpenLevel() override { return qvErrNotSupported; }
  TqvErrorCode PostRecord() override { return qvErrNotSupported; }
  TqvErrorCode DeleteRecord() override { return qvErrNotSupported; }

  // ---- State
  TqvSqlDatabaseProxy* GetSqlDatabase() const noexcept { return fSqlDatabase; }
  TqvSqlTableProxy* GetBackingTable() const noexcept { return fBackingTable.get(); }
  bool IsMaterialized() const noexcept { return fMaterialized; }
  bool IsNullRow() const noexcept { return fNullRow; }
  int64_t GetRowNumber() const noexcept { return fRowNumber; }
  const std::u16string& GetTableNameFilter() const noexcept { return fTableNameFilter; }
  int32_t GetTableNameFilterCount() const noexcept { return fTableNameFilterCount; }
  // The base tables of the database, sorted, without "$SQL$" names.
  const std::vector<std::u16string>& GetAllTables() const noexcept { return fAllTables; }
  // The working list: all tables, or the one the name filter kept.
  std::vector<std::u16string> GetTables() const;
  // Sets the filter as a WHERE TABLE_NAME = aValue does.
  void SetTableNameFilter(std::u16string_view aValue);
  // Copies the rows into the backing table now (once): operations that
  // need a cursor (indices, sort copies, clones) then work on the copy.
  void MaterializeRows();

 protected:
  // The rows of the class: position on the first / next row.
  virtual bool FirstRow() = 0;
  virtual bool NextRow() = 0;

  template <class TField>
  void AddColumn(std::u16string_view aName, TqvFieldType aType, int32_t aSize, int32_t aSelector)
  {
    AddFieldProxy(std::make_unique<TField>(this, GetFieldCount(), aName, aType, aSize, aSelector));
  }

  // The working list.
  int32_t TableCount() const noexcept { return static_cast<int32_t>(fTables.size()); }
  // The name of entry aPosition (the current table without argument).
  const std::u16string& TableName(int32_t aPosition) const { return fTables[size_t(aPosition)].Name; }
  const std::u16string& CurrentTableName() const { return TableName(fCurrentTable); }
  // The number of the current table among all tables.
  int32_t GetTableNumber() const;
  // The dictionary of the current table through the dictionary cache;
  // nullptr when it cannot be read.
  TqvDataDictionary* GetCurrentDictionary();
  // The alias of the server database.
  std::u16string AliasName() const;

  int32_t fCurrentTable = 0;
  int32_t fCurrentItem = 0;

 private:
  struct TTableEntry {
    std::u16string Name;
    // Position in the list of all tables.
    int32_t Number;
  };
  void FillTableList();
  void ApplyNameFilter();
  void CreateBackingTable();
  void Materialize();
  TqvSqlTableProxy& Backing() const;

  TqvSqlDatabaseProxy* fSqlDatabase;
  std::vector<std::u16string> fAllTables;
  std::vector<TTableEntry> fTables;
  int64_t fRowNumber = 0;
  std::u16string fTableNameFilter;
  int32_t fTableNameFilterCount = 0;
  std::unique_ptr<TqvSqlTableProxy> fBackingTable;
  bool fCanMaterialize = true;
  bool fMaterialized = false;
  bool fNullRow = false;
  bool fEof = true;
  TqvDataDictionary* fCachedDictionary = nullptr;
  int32_t fCachedPosition = -1;
};

// A column whose value the table class TTable computes: its
// RowValue(selector, value) for the current row.
template <class TTable>
class TqvSqlDicFieldOf : public TqvSqlDicField {
 public:
  using TqvSqlDicField::TqvSqlDicField;
  void GetRowValue(platform::Variant& aValue) const override
  {
    if (GetDicTable()->IsNullRow() || GetDicTable()->IsEof()) {
      aValue = platform::Variant::Null();
      return;
    }
    static_cast<TTable*>(GetDicTable())->RowValue(GetSelector(), aValue);
  }
};

// Declares the column class aName of the table class aTable.
#define QV_SQL_DIC_FIELD(aName, aTable)                        \
  class aName : public TqvSqlDicFieldOf<aTable> {              \
    QV_CLASS(aName)                                            \
   public:                                                     \
    using TqvSqlDicFieldOf<aTable>::TqvSqlDicFieldOf;          \
  };

// ---- Text helpers shared by the table classes
// The first 128 characters.
std::u16string qvDicCut(std::u16string_view aText);
// The SQL name of a type, the varying name for the three string types when
// aDecimals is 0; empty for a type without SQL name.
std::u16string qvDicSqlTypeName(TqvFieldType aType, int32_t aDecimals);
// x in exponent form with 15 significant digits: 1.5 "1.5E0", 100 "1E2",
// 0.25 "2.5E-1".
std::u16string FloatToSqlText(double aValue);

}  // namespace quill
