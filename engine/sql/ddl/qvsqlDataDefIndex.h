// CREATE [UNIQUE | PRIMARY] INDEX name ON [database.]table (element, ...)
// and DROP INDEX [IF EXISTS] [database.]table.index.
//
// CREATE INDEX opens the table for exclusive use, turns its elements into
// key field definitions and has the table proxy add and build the index
// (duplicates mode 1 for UNIQUE and PRIMARY, 2 otherwise). A failure other
// than "name in use" (10027) takes the half-made index away again and gives
// the table back its "Sequential Access Index" when the new one had become
// the default. A "#" session table that holds rows gets no new index.
//
// DROP INDEX refuses the detail indices of foreign keys (they go with ALTER
// TABLE ... DROP CONSTRAINT) and an index another table's foreign key uses;
// dropping the default index makes "Sequential Access Index" the default.
//
// Stored forms (version 1):
//   CREATE INDEX: Boolean unique, Boolean primary, AnsiString index name,
//     AnsiString table name, AnsiString database name, Int32 element
//     count, the elements (nodes).
//   Element: column (node), Boolean descending, Boolean ignore case,
//     optional node compare flags, Int32 locale (resolved from the
//     collation name), Int32 null behaviour. The collation name itself is
//     not kept.
//   DROP INDEX: AnsiString database name, AnsiString index name,
//     AnsiString table name, Boolean if exists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/sql/ddl/qvsqlDataDefBase.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"

namespace quill {

class TqvSqlIndexElement : public TqvSqlNode {
  QV_SQL_NODE(TqvSqlIndexElement)

 public:
  explicit TqvSqlIndexElement(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}
  ~TqvSqlIndexElement() override;

  TqvSqlColumn* GetColumn() const noexcept { return fColumn.get(); }
  // Takes aColumn over.
  void SetColumn(TqvSqlColumn* aColumn) { fColumn.reset(aColumn); }
  bool GetDescending() const noexcept { return fDescending; }
  void SetDescending(bool aValue) noexcept { fDescending = aValue; }
  bool GetIgnoreCase() const noexcept { return fIgnoreCase; }
  void SetIgnoreCase(bool aValue) noexcept { fIgnoreCase = aValue; }
  // TqvNullBehaviour: 0 top, 1 bottom, 2 as ascending, 3 no NULLs, 4 only
  // NULLs.
  int32_t GetNullBehaviour() const noexcept { return fNullBehaviour; }
  void SetNullBehaviour(int32_t aValue) noexcept { fNullBehaviour = aValue; }
  TqvSqlCompareFlags* GetCompareFlags() const noexcept { return fCompareFlags.get(); }
  // Takes aFlags over (nullptr: none).
  void SetCompareFlags(TqvSqlCompareFlags* aFlags) { fCompareFlags.reset(aFlags); }
  void SetCollation(TqvSqlName aName);
  std::u16string GetCollationName() const { return fCollation.Text(); }
  // LOCALE n; 0 leaves it to the collation name.
  void SetLocaleId(int32_t aLocale);
  // The locale: LOCALE n, else the collation name's (looked up once); 0
  // for none. An unknown collation name raises "Unknown collation:%s".
  int32_t GetLocaleId() const;

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override
  {
    aCallback(aUserData, this, aData);
  }

 private:
  bool fIgnoreCase = false;
  TqvSqlOwned<TqvSqlCompareFlags> fCompareFlags;
  int32_t fNullBehaviour = 0;
  TqvSqlName fCollation;
  TqvSqlOwned<TqvSqlColumn> fColumn;
  bool fDescending = false;
  mutable int32_t fLocale = 0;
  mutable bool fLocaleKnown = true;
};

class TqvSqlCREATEINDEX : public TqvSqlLeafStatement<TqvSqlCREATE> {
  QV_SQL_NODE(TqvSqlCREATEINDEX)

 public:
  explicit TqvSqlCREATEINDEX(TqvSqlNode* aParent) : TqvSqlLeafStatement(aParent) {}
  ~TqvSqlCREATEINDEX() override;

  bool GetPrimary() const noexcept { return fPrimary; }
  void SetPrimary(bool aValue) noexcept { fPrimary = aValue; }
  bool GetUnique() const noexcept { return fUnique; }
  void SetUnique(bool aValue) noexcept { fUnique = aValue; }
  std::u16string GetIndexName() const { return fIndexName.Text(); }
  void SetIndexName(TqvSqlName aName) { fIndexName = std::move(aName); }
  std::u16string GetTableName() const { return fTableName.Text(); }
  void SetTableName(TqvSqlName aName) { fTableName = std::move(aName); }
  std::u16string GetDatabaseName() const { return fDatabaseName.Text(); }
  void SetDatabaseName(TqvSqlName aName) { fDatabaseName = std::move(aName); }
  // Appends aElement (taken over).
  void AddElement(TqvSqlIndexElement* aElement);
  int32_t GetElementCount() const noexcept { return static_cast<int32_t>(fElements.size()); }
  TqvSqlIndexElement* GetElement(int32_t aIndex) const { return fElements.at(size_t(aIndex)).get(); }

  // Copies the index name as well: a copied statement creates the same
  // index.
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;

 private:
  bool fPrimary = false;
  TqvSqlName fIndexName;
  TqvSqlName fTableName;
  TqvSqlName fDatabaseName;
  bool fUnique = false;
  std::vector<TqvSqlOwned<TqvSqlIndexElement>> fElements;
};

class TqvSqlDROPINDEX : public TqvSqlLeafStatement<TqvSqlDROP> {
  QV_SQL_NODE(TqvSqlDROPINDEX)

 public:
  explicit TqvSqlDROPINDEX(TqvSqlNode* aParent) : TqvSqlLeafStatement(aParent) {}

  bool GetIfExists() const noexcept { return fIfExists; }
  void SetIfExists(bool aValue) noexcept { fIfExists = aValue; }
  std::u16string GetIndexName() const { return fIndexName.Text(); }
  void SetIndexName(TqvSqlName aName) { fIndexName = std::move(aName); }
  std::u16string GetTableName() const { return fTableName.Text(); }
  void SetTableName(TqvSqlName aName) { fTableName = std::move(aName); }
  std::u16string GetDatabaseName() const { return fDatabaseName.Text(); }
  void SetDatabaseName(TqvSqlName aName) { fDatabaseName = std::move(aName); }

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;

 private:
  bool fIfExists = false;
  TqvSqlName fIndexName;
  TqvSqlName fTableName;
  TqvSqlName fDatabaseName;
};

// Registers the index statements' node classes.
void qvsqlDataDefIndexInitialize();

}  // namespace quill
