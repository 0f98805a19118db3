// ALTER TABLE [database.]table: one change of an existing table per
// statement.
//
//   action 0  ADD [COLUMN] column-definition
//          1  ALTER [COLUMN] c SET DEFAULT d | DROP DEFAULT | ADD CONSTRAINT
//             NOT NULL | DROP CONSTRAINT NOT NULL | CAST [AS] type
//             IGNORE|RESTRICT | RENAME [TO] n IGNORE|RESTRICT
//          2  DROP [COLUMN [IF EXISTS]] c [RESTRICT]
//          3  ADD table-constraint
//          4  DROP CONSTRAINT [IF EXISTS] name [RESTRICT]
//          5  ALTER [COLUMN] c SET DESCRIPTION 'text'
//          6  SET DESCRIPTION 'text'
//          7  RENAME [TO] n IGNORE|RESTRICT
//
// The statement opens the table for exclusive use, checks what refers to
// the table or column (stored triggers, functions, procedures and views,
// the table's indices, other tables), then has the table proxy make the
// change: a restructure that copies every record into the new structure,
// where an added column takes its default. A refusal leaves the table as
// it was; ADD CONSTRAINT takes its new index away again when making the
// key columns required fails. RENAME of the table answers the server's
// code instead of raising, which stops the batch.
//
// Stored form (version 2): Int32 action; Boolean if exists; column
// Optional; Int32 default kind; default literal Optional; Boolean drop
// default, add not null, drop not null; column definition Optional;
// AnsiString table name, database name; WideString table description,
// column description; table constraint Optional; AnsiString constraint
// name, reserved name; then Int32 option; Boolean cast, rename; AnsiString
// new name; with cast: Int32 type, size, decimals; AnsiString character
// set; Int32 code page; AnsiString collation; Int32 locale; compare flags
// Optional (absent when the type has none). A version-1 stream ends after
// the reserved name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/sql/ddl/qvsqlDataDefBase.h"
#include "engine/sql/ddl/qvsqlDataDefElements.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"

namespace quill {

class TqvSqlDatabaseProxy;
class TqvSqlTableProxy;

class TqvSqlALTERTABLE : public TqvSqlALTER {
  QV_SQL_NODE(TqvSqlALTERTABLE)

 public:
  enum TAction : uint8_t {
    aaAddColumn = 0,
    aaAlterColumn = 1,
    aaDropColumn = 2,
    aaAddConstraint = 3,
    aaDropConstraint = 4,
    aaColumnDescription = 5,
    aaTableDescription = 6,
    aaRenameTable = 7,
  };
  // The option of CAST and RENAME.
  enum TOption : int32_t { aoNone = 0, aoIgnore = 1, aoRestrict = 2 };

  explicit TqvSqlALTERTABLE(TqvSqlNode* aParent) : TqvSqlALTER(aParent) {}
  ~TqvSqlALTERTABLE() override;

  uint8_t GetAction() const noexcept { return fAction; }
  void SetAction(uint8_t aValue) noexcept { fAction = aValue; }
  std::u16string GetTableName() const { return fTableName.Text(); }
  void SetTableName(TqvSqlName aName) { fTableName = std::move(aName); }
  std::u16string GetDatabaseName() const { return fDatabaseName.Text(); }
  void SetDatabaseName(TqvSqlName aName) { fDatabaseName = std::move(aName); }
  bool GetIfExists() const noexcept { return fIfExists; }
  void SetIfExists(bool aValue) noexcept { fIfExists = aValue; }
  TqvSqlColumn* GetColumn() const noexcept { return fColumn.get(); }
  void SetColumn(TqvSqlOwned<TqvSqlColumn> aColumn) { fColumn = std::move(aColumn); }
  std::u16string GetColumnName() const;

  TqvSqlTableElement* GetColumnDefinition() const noexcept { return fColumnDefinition.get(); }
  void SetColumnDefinition(TqvSqlOwned<TqvSqlTableElement> aDefinition) { fColumnDefinition = std::move(aDefinition); }
  TqvSqlTableConstraint* GetTableConstraint() const noexcept { return fTableConstraint.get(); }
  void SetTableConstraint(TqvSqlOwned<TqvSqlTableConstraint> aConstraint) { fTableConstraint = std::move(aConstraint); }
  std::u16string GetConstraintName() const { return fConstraintName.Text(); }
  void SetConstraintName(TqvSqlName aName) { fConstraintName = std::move(aName); }

  int32_t GetDefaultKind() const noexcept { return fDefaultKind; }
  void SetDefaultKind(int32_t aValue) noexcept { fDefaultKind = static_cast<uint8_t>(aValue); }
  TqvSqlLiteral* GetDefaultLiteral() const noexcept { return fDefault.get(); }
  void SetDefaultLiteral(TqvSqlOwned<TqvSqlLiteral> aLiteral) { fDefault = std::move(aLiteral); }
  bool GetDropDefault() const noexcept { return fDropDefault; }
  void SetDropDefault(bool aValue) noexcept { fDropDefault = aValue; }
  bool GetAddNotNull() const noexcept { return fAddNotNull; }
  void SetAddNotNull(bool aValue) noexcept { fAddNotNull = aValue; }
  bool GetDropNotNull() const noexcept { return fDropNotNull; }
  void SetDropNotNull(bool aValue) noexcept { fDropNotNull = aValue; }

  std::u16string GetTableDescription() const { return fTableDescription.Text(); }
  void SetTableDescription(TqvSqlName aText) { fTableDescription = std::move(aText); }
  std::u16string GetColumnDescription() const { return fColumnDescription.Text(); }
  void SetColumnDescription(TqvSqlName aText) { fColumnDescription = std::move(aText); }

  // CAST.
  bool GetCast() const noexcept { return fCast; }
  void SetCast(bool aValue) noexcept { fCast = aValue; }
  TqvFieldType GetNewType() const noexcept { return fNewType; }
  int32_t GetNewSize() const noexcept { return fNewSize; }
  int32_t GetNewDecimals() const noexcept { return fNewDecimals; }
  void SetNewType(TqvFieldType aType, int32_t aSize, int32_t aDecimals) noexcept
  {
    fNewType = aType;
    fNewSize = aSize;
    fNewDecimals = aDecimals;
  }
  void SetCharacterSet(TqvSqlName aName);
  void SetCodePage(int32_t aCodePage);
  void SetCollation(TqvSqlName aName);
  void SetLocaleId(int32_t aLocale);
  // CODEPAGE n, else the character set's (looked up once; "Invalid
  // character set:%s" for an unknown name); 0 for none.
  int32_t GetCodePage() const;
  // LOCALE n, else the collation's ("Invalid collation name:%s"); 0 none.
  int32_t GetLocaleId() const;
  TqvSqlCompareFlags* GetCompareFlags() const noexcept { return fCompareFlags.get(); }
  void SetCompareFlags(TqvSqlOwned<TqvSqlCompareFlags> aFlags) { fCompareFlags = std::move(aFlags); }

  // RENAME (of a column or the table).
  bool GetRename() const noexcept { return fRename; }
  void SetRename(bool aValue) noexcept { fRename = aValue; }
  std::u16string GetNewName() const { return fNewName.Text(); }
  void SetNewName(TqvSqlName aName) { fNewName = std::move(aName); }
  int32_t GetOption() const noexcept { return fOption; }
  void SetOption(int32_t aValue) noexcept { fOption = aValue; }

  int32_t GetStreamVersion() const override { return 2; }
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  // The node, then its column, default literal, column definition and
  // table constraint.
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;
  void Bind(bool aPrepareOnly, TqvSqlContext& aContext) override {}
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  bool InvalidatesEarlierStatements() const override { return true; }
  bool ReferencesTable(std::u16string_view) override { return false; }
  bool ReferencesColumn(std::u16string_view, std::u16string_view) override { return false; }
  bool Simplify() override { return false; }
  void Unbind() override {}

 private:
  void AddColumn(TqvSqlContext& aContext, TqvSqlDatabaseProxy& aDatabase, std::unique_ptr<TqvSqlTableProxy>& aTable);
  void AlterColumn(TqvSqlContext& aContext, TqvSqlDatabaseProxy& aDatabase, TqvSqlTableProxy& aTable);
  void DropColumn(TqvSqlDatabaseProxy& aDatabase, TqvSqlTableProxy& aTable);
  void AddConstraint(TqvSqlDatabaseProxy& aDatabase, std::unique_ptr<TqvSqlTableProxy>& aTable);
  void DropConstraint(TqvSqlDatabaseProxy& aDatabase, std::unique_ptr<TqvSqlTableProxy>& aTable);
  TqvErrorCode RenameTable(TqvSqlDatabaseProxy& aDatabase, std::unique_ptr<TqvSqlTableProxy>& aTable);
  std::unique_ptr<TqvSqlTableProxy> Reopen(TqvSqlDatabaseProxy& aDatabase);

  bool fAddNotNull = false;
  bool fDropNotNull = false;
  uint8_t fAction = aaAddColumn;
  bool fIfExists = false;
  TqvSqlOwned<TqvSqlColumn> fColumn;
  TqvSqlName fColumnDescription;
  TqvSqlOwned<TqvSqlTableConstraint> fTableConstraint;
  TqvSqlName fConstraintName;
  uint8_t fDefaultKind = 0;
  TqvSqlOwned<TqvSqlLiteral> fDefault;
  bool fDropDefault = false;
  TqvSqlOwned<TqvSqlTableElement> fColumnDefinition;
  TqvSqlName fTableDescription;
  TqvSqlName fTableName;
  TqvSqlName fDatabaseName;
  TqvSqlName fReservedName;
  bool fCast = false;
  bool fRename = false;
  mutable int32_t fCodePage = 0;
  mutable bool fCodePageKnown = true;
  TqvSqlName fCollation;
  TqvSqlName fCharacterSet;
  mutable int32_t fLocale = 0;
  mutable bool fLocaleKnown = true;
  TqvFieldType fNewType = qvtBoolean;
  int32_t fNewSize = 0;
  int32_t fNewDecimals = 0;
  TqvSqlOwned<TqvSqlCompareFlags> fCompareFlags;
  TqvSqlName fNewName;
  int32_t fOption = aoNone;
};

// Registers TqvSqlALTERTABLE and installs it as the maker of the ADD
// CONSTRAINT statements CREATE TABLE runs for references to the new table.
void qvsqlDataDefAlterInitialize();

}  // namespace quill
