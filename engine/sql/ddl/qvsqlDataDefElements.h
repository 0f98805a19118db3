// The parts of CREATE TABLE and ALTER TABLE that describe columns and
// constraints: TqvSqlTableElement (one column definition with its inline
// PRIMARY KEY, UNIQUE, CHECK and REFERENCES constraints and its default),
// TqvSqlTableConstraint (a PRIMARY KEY, UNIQUE, CHECK or FOREIGN KEY table
// constraint) and TqvSqlCloneName (a LIKE clause copying another table's
// columns). They hold what the parser read; the statements turn them into
// column definitions, keys and references.
//
// Referential actions: 0 CASCADE, 1 RESTRICT, 2 SET NULL, 3 SET DEFAULT;
// an action not written is RESTRICT. Default kinds are TqvSqlDefaultKind
// (qvsqlProxiesFieldDefs.h): 0 none, 1 literal, 2 EMPTY, 3 CURRENT_DATE,
// 4 CURRENT_TIME, 5 CURRENT_TIMESTAMP, 6 NEWGUID, 7 CURRENT_USER.
//
// Stored forms:
//   TqvSqlTableElement (version 1): column Node; check condition Optional;
//     compare flags Optional; Int32 field type, size, decimals, default
//     kind; the default literal Node when the kind is 1; WideString
//     description; Boolean NOT NULL; Int32 locale; AnsiString collation
//     name; Int32 code page; AnsiString character-set name; Boolean
//     primary key, unique, references; AnsiString referenced table;
//     referenced column Optional; Int32 on-update, on-delete action;
//     AnsiString primary-key, unique, check and foreign-key constraint
//     names; for an AutoInc column Int32 initial value and step. Locale and
//     code page are resolved from their names before writing.
//   TqvSqlTableConstraint (version 2): check condition Optional;
//     AnsiString name; Int32 count and the key column Nodes; Boolean
//     primary, unique; AnsiString referenced table; Int32 count and the
//     referenced column Nodes; Int32 on-delete, on-update action. A
//     version-1 stream ends after the referenced table: no referenced
//     columns, and both actions RESTRICT (a stored definition never
//     cascades unless it said so).
//   TqvSqlCloneName (version 1): AnsiString database name, table name;
//     Int32 position.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/statements/qvsqlBase.h"

namespace quill {

class TqvSqlColumn;
class TqvSqlCondExp;
class TqvSqlContext;
class TqvSqlFieldDefList;
struct TqvSqlFieldDef;
class TqvSqlCompareFlags;
class TqvSqlLiteral;

// The look-ups of the names a column type, a table's defaults or a CAST
// give (column definitions, CREATE TABLE and ALTER ... CAST share them):
// the code page of a character-set name and the locale of a collation
// name, 0 for an empty name. An unknown name raises "Invalid character
// set:<name>" or "Invalid collation name:<name>"; with aWithPosition a
// collation name the parser read gets " <position>" of its token.
int32_t SqlCodePageOfName(const TqvSqlName& aName);
int32_t SqlLocaleOfCollation(const TqvSqlName& aName, bool aWithPosition = false);

// Referential actions of a foreign key.
enum TqvSqlReferentialAction : int32_t {
  raCascade = 0,
  raRestrict = 1,
  raSetNull = 2,
  raSetDefault = 3,
};

// " CASCADE", " RESTRICT", " SET NULL", " SET DEFAULT" (empty for another
// number).
std::u16string SqlReferentialActionText(int32_t aAction);

class TqvSqlTableElement : public TqvSqlNode {
  QV_SQL_NODE(TqvSqlTableElement)

 public:
  explicit TqvSqlTableElement(TqvSqlNode* aParent);
  ~TqvSqlTableElement() override;

  // --- The column. ---
  TqvSqlColumn* GetColumn() const noexcept { return fColumn.get(); }
  // Takes aColumn over (made under this node).
  void SetColumn(TqvSqlColumn* aColumn);
  std::u16string GetColumnName() const;

  // --- Type. ---
  TqvFieldType GetFieldType() const noexcept { return fFieldType; }
  void SetFieldType(TqvFieldType aValue) noexcept { fFieldType = aValue; }
  int32_t GetSize() const noexcept { return fSize; }
  void SetSize(int32_t aValue) noexcept { fSize = aValue; }
  int32_t GetDecimals() const noexcept { return fDecimals; }
  void SetDecimals(int32_t aValue) noexcept { fDecimals = aValue; }
  int32_t GetAutoIncInitial() const noexcept { return fAutoIncInitial; }
  void SetAutoIncInitial(int32_t aValue) noexcept { fAutoIncInitial = aValue; }
  int32_t GetAutoIncStep() const noexcept { return fAutoIncStep; }
  void SetAutoIncStep(int32_t aValue) noexcept { fAutoIncStep = aValue; }

  // The locale: LOCALE n, else looked up from the collation name the first
  // time ("Invalid collation name:%s" for an unknown name); 0 for none.
  int32_t GetLocale();
  void SetLocale(int32_t aValue) noexcept;
  std::u16string GetCollationName() const { return fCollationName.Text(); }
  void SetCollationName(TqvSqlName aName);
  // The code page: CODEPAGE n, else looked up from the character-set name
  // the first time ("Invalid character set:%s"); 0 for none.
  int32_t GetCodePage();
  void SetCodePage(int32_t aValue) noexcept;
  std::u16string GetCharacterSetName() const { return fCharacterSetName.Text(); }
  void SetCharacterSetName(TqvSqlName aName);
  // Present whenever COLLATE or LOCALE was written; taken over.
  TqvSqlCompareFlags* GetCompareFlags() const noexcept { return fCompareFlags.get(); }
  void SetCompareFlags(TqvSqlOwned<TqvSqlCompareFlags> aFlags);

  // --- Default and NOT NULL. ---
  int32_t GetDefaultKind() const noexcept { return fDefaultKind; }
  void SetDefaultKind(int32_t aValue) noexcept { fDefaultKind = aValue; }
  TqvSqlLiteral* GetDefaultLiteral() const noexcept { return fDefault.get(); }
  // Takes the literal over (nullptr frees the one held).
  void SetDefaultLiteral(TqvSqlOwned<TqvSqlLiteral> aLiteral);
  bool GetNotNull() const noexcept { return fNotNull; }
  void SetNotNull(bool aValue) noexcept { fNotNull = aValue; }

  // --- Inline constraints. ---
  bool GetPrimaryKey() const noexcept { return fPrimaryKey; }
  void SetPrimaryKey(bool aValue) noexcept { fPrimaryKey = aValue; }
  bool GetUnique() const noexcept { return fUnique; }
  void SetUnique(bool aValue) noexcept { fUnique = aValue; }
  bool GetReferences() const noexcept { return fReferences; }
  void SetReferences(bool aValue) noexcept { fReferences = aValue; }
  TqvSqlCondExp* GetCheck() const noexcept { return fCheck.get(); }
  void SetCheck(TqvSqlOwned<TqvSqlCondExp> aCondition);
  std::u16string GetReferencedTable() const { return fReferencedTable.Text(); }
  void SetReferencedTable(TqvSqlName aName) { fReferencedTable = aName; }
  TqvSqlColumn* GetReferencedColumn() const noexcept { return fReferencedColumn.get(); }
  void SetReferencedColumn(TqvSqlOwned<TqvSqlColumn> aColumn);
  int32_t GetOnUpdate() const noexcept { return fOnUpdate; }
  void SetOnUpdate(int32_t aValue) noexcept { fOnUpdate = aValue; }
  int32_t GetOnDelete() const noexcept { return fOnDelete; }
  void SetOnDelete(int32_t aValue) noexcept { fOnDelete = aValue; }
  std::u16string GetPrimaryKeyName() const { return fPrimaryKeyName.Text(); }
  void SetPrimaryKeyName(TqvSqlName aName) { fPrimaryKeyName = aName; }
  std::u16string GetUniqueName() const { return fUniqueName.Text(); }
  void SetUniqueName(TqvSqlName aName) { fUniqueName = aName; }
  std::u16string GetCheckName() const { return fCheckName.Text(); }
  void SetCheckName(TqvSqlName aName) { fCheckName = aName; }
  std::u16string GetForeignKeyName() const { return fForeignKeyName.Text(); }
  void SetForeignKeyName(TqvSqlName aName) { fForeignKeyName = aName; }

  std::u16string GetDescription() const { return fDescription.Text(); }
  void SetDescription(TqvSqlName aText) { fDescription = aText; }

  // Appends the column's definition to aDefs: name, description, type,
  // size, decimals, NOT NULL (also for a primary key), AutoInc numbers, the
  // default kind and the default literal's value in aContext (Null without
  // one), and a locale when a collation, locale, character set, code page
  // or compare flags were written. Unknown collation and character-set
  // names raise their errors here.
  TqvSqlFieldDef& AddFieldDefTo(TqvSqlFieldDefList& aDefs, TqvSqlContext& aContext);

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  // The node, then its column, default literal, check condition and
  // compare flags.
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 private:
  int32_t fCodePage = 0;
  bool fCodePageKnown = false;
  TqvSqlName fCharacterSetName;
  TqvSqlOwned<TqvSqlColumn> fColumn;
  TqvFieldType fFieldType = qvtBoolean;
  int32_t fSize = 0;
  bool fNotNull = false;
  bool fReferences = false;
  bool fPrimaryKey = false;
  bool fUnique = false;
  int32_t fDecimals = 0;
  int32_t fDefaultKind = 0;
  TqvSqlOwned<TqvSqlLiteral> fDefault;
  TqvSqlName fDescription;
  TqvSqlName fReferencedTable;
  int32_t fLocale = 0;
  bool fLocaleKnown = false;
  TqvSqlName fCollationName;
  TqvSqlOwned<TqvSqlColumn> fReferencedColumn;
  int32_t fOnUpdate = raRestrict;
  int32_t fOnDelete = raRestrict;
  TqvSqlName fPrimaryKeyName;
  TqvSqlName fUniqueName;
  TqvSqlName fCheckName;
  TqvSqlName fForeignKeyName;
  TqvSqlOwned<TqvSqlCondExp> fCheck;
  int32_t fAutoIncInitial = 1;
  int32_t fAutoIncStep = 1;
  TqvSqlOwned<TqvSqlCompareFlags> fCompareFlags;
};

class TqvSqlTableConstraint : public TqvSqlNode {
  QV_SQL_NODE(TqvSqlTableConstraint)

 public:
  enum TKind { ckCheck, ckPrimaryKey, ckUnique, ckForeignKey };

  explicit TqvSqlTableConstraint(TqvSqlNode* aParent);
  ~TqvSqlTableConstraint() override;

  // CHECK with a condition, else PRIMARY KEY, else UNIQUE, else FOREIGN KEY.
  TKind GetKind() const noexcept;

  TqvSqlCondExp* GetCheck() const noexcept { return fCheck.get(); }
  void SetCheck(TqvSqlOwned<TqvSqlCondExp> aCondition);
  bool GetPrimary() const noexcept { return fPrimary; }
  void SetPrimary(bool aValue) noexcept { fPrimary = aValue; }
  bool GetUnique() const noexcept { return fUnique; }
  void SetUnique(bool aValue) noexcept { fUnique = aValue; }
  std::u16string GetReferencedTable() const { return fReferencedTable.Text(); }
  void SetReferencedTable(TqvSqlName aName) { fReferencedTable = aName; }
  int32_t GetOnUpdate() const noexcept { return fOnUpdate; }
  void SetOnUpdate(int32_t aValue) noexcept { fOnUpdate = aValue; }
  int32_t GetOnDelete() const noexcept { return fOnDelete; }
  void SetOnDelete(int32_t aValue) noexcept { fOnDelete = aValue; }
  std::u16string GetName() const { return fName.Text(); }
  const TqvSqlName& GetNameRef() const noexcept { return fName; }
  void SetName(TqvSqlName aName) { fName = aName; }

  // Append a column (made under this node; taken over).
  void AddColumn(TqvSqlColumn* aColumn);
  void AddReferencedColumn(TqvSqlColumn* aColumn);
  int32_t GetColumnCount() const noexcept { return static_cast<int32_t>(fColumns.size()); }
  TqvSqlColumn* GetColumn(int32_t aIndex) const;
  int32_t GetReferencedColumnCount() const noexcept { return static_cast<int32_t>(fReferencedColumns.size()); }
  TqvSqlColumn* GetReferencedColumn(int32_t aIndex) const;

  int32_t GetStreamVersion() const override { return 2; }
  // Carries the name too (a copy of a whole statement stays the same
  // statement).
  void Assign(const TqvSqlNode& aSource) override;
  // The name is not compared.
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  // The node, then its check condition.
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 private:
  void ClearColumns() noexcept;

  TqvSqlOwned<TqvSqlCondExp> fCheck;
  TqvSqlName fReferencedTable;
  bool fPrimary = false;
  bool fUnique = false;
  std::vector<TqvSqlOwned<TqvSqlColumn>> fColumns;
  std::vector<TqvSqlOwned<TqvSqlColumn>> fReferencedColumns;
  int32_t fOnUpdate = raRestrict;
  int32_t fOnDelete = raRestrict;
  TqvSqlName fName;
};

class TqvSqlCloneName : public TqvSqlNode {
  QV_SQL_NODE(TqvSqlCloneName)

 public:
  explicit TqvSqlCloneName(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}

  std::u16string GetTableName() const { return fTableName.Text(); }
  void SetTableName(TqvSqlName aName) { fTableName = aName; }
  // Empty: the statement's own database.
  std::u16string GetDatabaseName() const { return fDatabaseName.Text(); }
  void SetDatabaseName(TqvSqlName aName) { fDatabaseName = aName; }
  // The number of columns declared before the clause.
  int32_t GetPosition() const noexcept { return fPosition; }
  void SetPosition(int32_t aValue) noexcept { fPosition = aValue; }

  void Assign(const TqvSqlNode& aSource) override;
  // Names compared ignoring case.
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool) override
  {
    aCallback(aUserData, this, aData);
  }

 private:
  TqvSqlName fTableName;
  TqvSqlName fDatabaseName;
  int32_t fPosition = 0;
};

}  // namespace quill
