/*
 * Changes an existing table, one action per ALTER TABLE statement. Execute opens the table
 * exclusively through Reopen and picks a method by fAction; methods that must close the table
 * part-way take the owning pointer by reference, so they can release it and open it again. Most
 * table operations answer a code, which RaiseOnCode turns into an exception, while a table rename
 * returns its code. The node also copies, compares and streams itself. Character set and collation
 * names are turned into numbers on first use and cached, and the stream stores both name and
 * number.
 */
#include "engine/sql/ddl/qvsqlDataDefAlter.h"

#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/sql/ddl/qvsqlDataDefSupport.h"
#include "engine/sql/ddl/qvsqlDataDefTable.h"
#include "engine/sql/ddl/qvsqlForeignKey.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/Locales.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_SQL_NODE(TqvSqlALTERTABLE, TqvSqlALTER)

namespace {

constexpr char16_t kNotFoundInTable[] = u"Column %s referenced in table constraint not found in table %s";

// A locale descriptor for a column type with a collation, a character set
// or compare flags; none without any of them.
std::unique_ptr<TqvLocaleDescriptor> ColumnLocale(int32_t aLocale, int32_t aCodePage,
                                                  const TqvSqlCompareFlags* aFlags)
{
  // Compare flags count by being present, not by their values: a flags node with everything false
  // still gives a descriptor, with locale 0 and mask 0 if nothing else was named.
  if (aLocale == 0 && aCodePage == 0 && !aFlags)
    return nullptr;
  std::unique_ptr<TqvLocaleDescriptor> locale(qvNewItem<TqvLocaleDescriptor>(nullptr));
  locale->SetLocale(static_cast<uint32_t>(aLocale));
  // Sixteen bits hold the usual code pages, such as 65001 for UTF-8. A -1 would be cut to 65535
  // here, one reason why unknown character sets must be refused before this point.
  locale->SetStorageCodePageOverride(static_cast<uint16_t>(aCodePage));
  // Each flag adds its own bit, so kana type and width together give NORM_IGNOREKANATYPE |
  // NORM_IGNOREWIDTH.
  uint32_t flags = 0;
  if (aFlags) {
    if (aFlags->fIgnoreKanaType)
      flags |= platform::NORM_IGNOREKANATYPE;
    if (aFlags->fIgnoreNonSpace)
      flags |= platform::NORM_IGNORENONSPACE;
    if (aFlags->fIgnoreSymbols)
      flags |= platform::NORM_IGNORESYMBOLS;
    if (aFlags->fIgnoreWidth)
      flags |= platform::NORM_IGNOREWIDTH;
    if (aFlags->fUseStringSort)
      flags |= platform::SORT_STRINGSORT;
  }
  locale->SetCompareFlags(flags);
  return locale;
}

// Raising on a failed step keeps the steps after it from running on a table that was not changed
// as expected.
void RaiseOnCode(TqvErrorCode aCode)
{
  if (aCode != qvErrNone)
    throw EqvSqlException(aCode);
}

// A missing literal gives NULL, so the caller needs no null test of its own.
platform::Variant LiteralValue(TqvSqlLiteral* aLiteral, TqvSqlContext& aContext)
{
  platform::Variant value = platform::Variant::Null();
  if (aLiteral)
    aLiteral->GetValue(aContext, value);
  return value;
}

// The field numbers and names of a constraint's key columns.
struct TKeyColumns {
  // The four lists run in parallel: entry i of each one describes the same key column, in the
  // order the constraint names them.
  std::vector<int32_t> Numbers;
  std::vector<std::u16string> Names;
  std::vector<TqvFieldType> Types;
  // Borrowed pointers, null for a column without a locale. AddConstraint reads them before it
  // releases the table they were taken from.
  std::vector<const TqvLocaleDescriptor*> Locales;
};

// Looks up each named column in the open table and raises at the first one missing, before
// anything is changed. Names are trimmed for the lookup, but the list keeps the name as the
// table's field gives it, not as the statement wrote it.
TKeyColumns KeyColumnsOf(const TqvSqlTableConstraint& aConstraint, TqvSqlTableProxy& aTable,
                         const std::u16string& aTableName)
{
  TKeyColumns key;
  for (int32_t i = 0; i < aConstraint.GetColumnCount(); ++i) {
    const std::u16string name = platform::Trim(aConstraint.GetColumn(i)->GetColumnName());
    TqvSqlFieldProxy* field = aTable.FieldByName(name);
    if (!field)
      throw EqvInternalSQLException(kNotFoundInTable, {name, aTableName});
    // The number is the field's position in the table's descriptor, which is what index
    // definitions and foreign keys refer to.
    key.Numbers.push_back(aTable.GetFieldsDescriptor()->IndexOfField(field->GetName()));
    key.Names.push_back(field->GetName());
    key.Types.push_back(field->GetDataType());
    key.Locales.push_back(field->GetLocale());
  }
  return key;
}

}  // namespace

TqvSqlALTERTABLE::~TqvSqlALTERTABLE() = default;

// Empty when the statement has no column node, so callers need not test the pointer.
std::u16string TqvSqlALTERTABLE::GetColumnName() const
{
  return fColumn ? fColumn->GetColumnName() : std::u16string();
}

// A new name makes the cached number stale. It counts as known at once only for an empty name,
// where 0 is already the answer and no lookup is needed.
void TqvSqlALTERTABLE::SetCharacterSet(TqvSqlName aName)
{
  fCharacterSet = std::move(aName);
  fCodePage = 0;
  fCodePageKnown = fCharacterSet.IsEmpty();
}

// Zero beside a character set name means "not worked out yet". With a name set, 1252 is kept as
// given, while 0 leaves the flag false and the next GetCodePage looks the name up.
void TqvSqlALTERTABLE::SetCodePage(int32_t aCodePage)
{
  fCodePage = aCodePage;
  fCodePageKnown = aCodePage != 0 || fCharacterSet.IsEmpty();
}

// Works like SetCharacterSet: the old locale is forgotten and looked up again when it is next
// asked for, unless the name is empty.
void TqvSqlALTERTABLE::SetCollation(TqvSqlName aName)
{
  fCollation = std::move(aName);
  fLocale = 0;
  fLocaleKnown = fCollation.IsEmpty();
}

// Call it after SetCollation, which resets the locale to 0 and would discard a number set earlier.
void TqvSqlALTERTABLE::SetLocaleId(int32_t aLocale)
{
  fLocale = aLocale;
  fLocaleKnown = aLocale != 0 || fCollation.IsEmpty();
}

// Unknown names are refused, as in column definitions: a -1 handed on as
// a code page or locale would give the column a locale nobody asked for.
int32_t TqvSqlALTERTABLE::GetCodePage() const
{
  // The cache is filled from a const method, so even a read can change the node. The flag is set
  // after the lookup returns; when the name is refused, the next call tries again rather than
  // returning a stale number.
  if (!fCodePageKnown) {
    fCodePage = SqlCodePageOfName(fCharacterSet);
    fCodePageKnown = true;
  }
  return fCodePage;
}

// Resolves the collation on first use in the same way as GetCodePage does the character set.
int32_t TqvSqlALTERTABLE::GetLocaleId() const
{
  if (!fLocaleKnown) {
    fLocale = SqlLocaleOfCollation(fCollation);
    fLocaleKnown = true;
  }
  return fLocale;
}

void TqvSqlALTERTABLE::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlALTERTABLE>(aSource);
  TqvSqlALTER::Assign(aSource);
  fAddNotNull = source.fAddNotNull;
  fDropNotNull = source.fDropNotNull;
  fAction = source.fAction;
  fIfExists = source.fIfExists;
  // Child nodes are owned by their statement, so they are cloned rather than shared; the copy can
  // then be changed or freed on its own.
  fColumn = CloneChild(source.fColumn);
  fColumnDescription = source.fColumnDescription;
  fTableConstraint = CloneChild(source.fTableConstraint);
  fConstraintName = source.fConstraintName;
  fDefaultKind = source.fDefaultKind;
  fDefault = CloneChild(source.fDefault);
  fDropDefault = source.fDropDefault;
  fColumnDefinition = CloneChild(source.fColumnDefinition);
  fTableDescription = source.fTableDescription;
  fTableName = source.fTableName;
  fDatabaseName = source.fDatabaseName;
  fReservedName = source.fReservedName;
  fCast = source.fCast;
  fRename = source.fRename;
  // The number and its known flag travel together. A resolved source gives a copy that needs no
  // lookup, and an unresolved one gives a copy that looks the name up itself.
  fCodePage = source.fCodePage;
  fCodePageKnown = source.fCodePageKnown;
  fCollation = source.fCollation;
  fCharacterSet = source.fCharacterSet;
  fLocale = source.fLocale;
  fLocaleKnown = source.fLocaleKnown;
  fNewType = source.fNewType;
  fNewSize = source.fNewSize;
  fNewDecimals = source.fNewDecimals;
  fCompareFlags = CloneChild(source.fCompareFlags);
  fNewName = source.fNewName;
  fOption = source.fOption;
}

// The class must match exactly. Fields that hold for every action are compared first, and the cast
// fields only after that.
bool TqvSqlALTERTABLE::IsEqual(const TqvSqlNode& aOther) const
{
  if (&aOther.ClassType() != &ClassType())
    return false;
  const auto& other = static_cast<const TqvSqlALTERTABLE&>(aOther);
  // Names go through SameText, whereas the two descriptions below are compared character for
  // character.
  const auto same = [](const TqvSqlName& a, const TqvSqlName& b) { return platform::SameText(a.Text(), b.Text()); };
  if (fAction != other.fAction || fIfExists != other.fIfExists || fAddNotNull != other.fAddNotNull ||
      fDropNotNull != other.fDropNotNull || fDropDefault != other.fDropDefault ||
      fDefaultKind != other.fDefaultKind || fCast != other.fCast || fRename != other.fRename ||
      fOption != other.fOption || !same(fTableName, other.fTableName) ||
      !same(fDatabaseName, other.fDatabaseName) || !same(fConstraintName, other.fConstraintName) ||
      !same(fReservedName, other.fReservedName) || !same(fNewName, other.fNewName) ||
      fTableDescription.Text() != other.fTableDescription.Text() ||
      fColumnDescription.Text() != other.fColumnDescription.Text() ||
      !NodesEqual(fColumn.get(), other.fColumn.get()) || !NodesEqual(fDefault.get(), other.fDefault.get()) ||
      !NodesEqual(fColumnDefinition.get(), other.fColumnDefinition.get()) ||
      !NodesEqual(fTableConstraint.get(), other.fTableConstraint.get()))
    return false;
  // Both sides agree on fCast by now. Without a cast the type fields have no meaning, so leftover
  // values in them must not make two statements differ.
  if (!fCast)
    return true;
  // Compares resolved numbers rather than names, so two spellings of one locale are equal. This
  // may trigger the lookup, and with it the refusal of an unknown name.
  return fNewType == other.fNewType && fNewSize == other.fNewSize && fNewDecimals == other.fNewDecimals &&
         GetCodePage() == other.GetCodePage() && GetLocaleId() == other.GetLocaleId() &&
         NodesEqual(fCompareFlags.get(), other.fCompareFlags.get());
}

// The order of reads is the stored format and must follow SaveToPSM field by field; a field added
// to one needs the same place in the other.
void TqvSqlALTERTABLE::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  const int32_t action = aReader.ReadInt32();
  // Checked as a full 32-bit value before it is narrowed to a byte; otherwise a stored 256 would
  // turn into 0 and pass as a real action.
  if (action < aaAddColumn || action > aaRenameTable)
    TqvSqlPSMReader::RaiseIncompatible();
  fAction = static_cast<uint8_t>(action);
  fIfExists = aReader.ReadBoolean();
  fColumn = aReader.ReadOptionalNodeAs<TqvSqlColumn>(this);
  const int32_t kind = aReader.ReadInt32();
  // The default kind is narrowed to a byte as well, so its range is checked first for the same
  // reason.
  if (kind < dkNone || kind > dkCurrentUser)
    TqvSqlPSMReader::RaiseIncompatible();
  fDefaultKind = static_cast<uint8_t>(kind);
  fDefault = aReader.ReadOptionalNodeAs<TqvSqlLiteral>(this);
  fDropDefault = aReader.ReadBoolean();
  fAddNotNull = aReader.ReadBoolean();
  fDropNotNull = aReader.ReadBoolean();
  fColumnDefinition = aReader.ReadOptionalNodeAs<TqvSqlTableElement>(this);
  fTableName.SetText(aReader.ReadAnsiString());
  fDatabaseName.SetText(aReader.ReadAnsiString());
  fTableDescription.SetText(aReader.ReadWideString());
  fColumnDescription.SetText(aReader.ReadWideString());
  fTableConstraint = aReader.ReadOptionalNodeAs<TqvSqlTableConstraint>(this);
  fConstraintName.SetText(aReader.ReadAnsiString());
  fReservedName.SetText(aReader.ReadAnsiString());
  // A version 1 stream ends here. The fields that version 2 added are cleared first, so that a
  // node loaded a second time does not keep an option, cast or new name from before.
  fOption = aoNone;
  fCast = false;
  fRename = false;
  fNewName.Clear();
  fCompareFlags.reset();
  if (aReader.GetVersion() < 2)
    return;
  fOption = aReader.ReadInt32();
  if (fOption < aoNone || fOption > aoRestrict)
    TqvSqlPSMReader::RaiseIncompatible();
  fCast = aReader.ReadBoolean();
  fRename = aReader.ReadBoolean();
  fNewName.SetText(aReader.ReadAnsiString());
  // Mirrors the early return in SaveToPSM: without a cast the stream holds no type fields, and
  // reading on would eat into whatever follows.
  if (!fCast)
    return;
  const int32_t type = aReader.ReadInt32();
  // The number must be a known field type before the cast to the enum, since later code takes the
  // enum value as valid.
  if (!qvIsValidFieldType(type))
    TqvSqlPSMReader::RaiseIncompatible();
  fNewType = static_cast<TqvFieldType>(type);
  fNewSize = aReader.ReadInt32();
  fNewDecimals = aReader.ReadInt32();
  fCharacterSet.SetText(aReader.ReadAnsiString());
  fCodePage = aReader.ReadInt32();
  // The stored number wins over the name, even when it is 0. The text is set directly and not
  // through SetCharacterSet, which would clear the number and call for a new lookup.
  fCodePageKnown = true;
  fCollation.SetText(aReader.ReadAnsiString());
  fLocale = aReader.ReadInt32();
  fLocaleKnown = true;
  fCompareFlags = aReader.ReadOptionalNodeAs<TqvSqlCompareFlags>(this);
}

// Writes the version 2 layout whatever the action is. Children that are not set are written as
// absent nodes, so the reader finds the same sequence of fields for every statement.
void TqvSqlALTERTABLE::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteInt32(fAction);
  aWriter.WriteBoolean(fIfExists);
  aWriter.WriteOptionalNode(fColumn.get());
  aWriter.WriteInt32(fDefaultKind);
  aWriter.WriteOptionalNode(fDefault.get());
  aWriter.WriteBoolean(fDropDefault);
  aWriter.WriteBoolean(fAddNotNull);
  aWriter.WriteBoolean(fDropNotNull);
  aWriter.WriteOptionalNode(fColumnDefinition.get());
  aWriter.WriteAnsiString(GetTableName());
  aWriter.WriteAnsiString(GetDatabaseName());
  aWriter.WriteWideString(GetTableDescription());
  aWriter.WriteWideString(GetColumnDescription());
  aWriter.WriteOptionalNode(fTableConstraint.get());
  aWriter.WriteAnsiString(GetConstraintName());
  aWriter.WriteAnsiString(fReservedName.Text());
  aWriter.WriteInt32(fOption);
  aWriter.WriteBoolean(fCast);
  aWriter.WriteBoolean(fRename);
  aWriter.WriteAnsiString(GetNewName());
  if (!fCast)
    return;
  aWriter.WriteInt32(static_cast<int32_t>(fNewType));
  aWriter.WriteInt32(fNewSize);
  aWriter.WriteInt32(fNewDecimals);
  aWriter.WriteAnsiString(fCharacterSet.Text());
  // The name is resolved at this point if it was not before, so the stream carries a finished
  // number and loading needs no lookup.
  aWriter.WriteInt32(GetCodePage());
  aWriter.WriteAnsiString(fCollation.Text());
  aWriter.WriteInt32(GetLocaleId());
  // A type without compare flags writes the absent-node mark.
  aWriter.WriteOptionalNode(fCompareFlags.get());
}

std::u16string TqvSqlALTERTABLE::ToString() const
{
  std::u16string text = u"ALTER TABLE ";
  if (!GetDatabaseName().empty())
    text += GetDatabaseName() + u".";
  text += GetTableName();
  switch (fAction) {
    case aaAddColumn:
      text += u" ADD";
      if (fColumnDefinition)
        text += fColumnDefinition->ToString();
      break;
    case aaAlterColumn:
      text += u" ALTER " + (fColumn ? fColumn->ToString() : std::u16string());
      if (fDropDefault)
        text += u" DROP DEFAULT";
      else
        text += u" SET DEFAULT " + (fDefault ? fDefault->ToString() : std::u16string(u"NULL"));
      break;
    case aaDropColumn:
      text += u" DROP " + (fColumn ? fColumn->ToString() : std::u16string());
      break;
    case aaAddConstraint:
      text += u"ADD CONSTRAINT";
      break;
    case aaDropConstraint:
      text += u"DROP CONSTRAINT";
      break;
    default:
      break;
  }
  return text;
}

// Visits the statement itself first, then the column, default, column definition and constraint,
// skipping those not set. The children pass the same callback and data on to their own sub-nodes.
void TqvSqlALTERTABLE::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  if (fColumn)
    fColumn->ForEachNode(aCallback, aUserData, aData, aIncludeQueries);
  if (fDefault)
    fDefault->ForEachNode(aCallback, aUserData, aData, aIncludeQueries);
  if (fColumnDefinition)
    fColumnDefinition->ForEachNode(aCallback, aUserData, aData, aIncludeQueries);
  if (fTableConstraint)
    fTableConstraint->ForEachNode(aCallback, aUserData, aData, aIncludeQueries);
}

// Never returns null: a failed open raises. A name read from SQL text is reported with its token,
// which gives the position; a name set as text, as after LoadFromPSM, has no token and is reported
// by name alone. A caller that already holds the table must release it first, because the open is
// exclusive.
std::unique_ptr<TqvSqlTableProxy> TqvSqlALTERTABLE::Reopen(TqvSqlDatabaseProxy& aDatabase)
{
  std::unique_ptr<TqvSqlTableProxy> table = OpenExclusive(aDatabase, this, GetTableName());
  if (!table) {
    if (fTableName.Token())
      RaiseCannotOpenTableAt(fTableName.Token());
    RaiseCannotOpenTable(GetTableName());
  }
  return table;
}

TqvErrorCode TqvSqlALTERTABLE::Execute(TqvSqlContext& aContext, TqvSqlExecResult&)
{
  // Comes before the table is opened, so a statement refused inside an ATOMIC block takes no
  // exclusive hold on anything.
  CheckNotInAtomicBlock();
  TqvSqlDatabaseProxy& database = DdlDatabase(*this, GetDatabaseName());
  // This pointer owns the exclusive open and ends it when Execute leaves, by return or by
  // exception. Some methods come back with it empty, so nothing after the switch may use the
  // table.
  std::unique_ptr<TqvSqlTableProxy> table = Reopen(database);
  switch (fAction) {
    case aaAddColumn:
      AddColumn(aContext, database, table);
      break;
    case aaAlterColumn:
      AlterColumn(aContext, database, *table);
      break;
    case aaDropColumn:
      DropColumn(database, *table);
      break;
    case aaAddConstraint:
      AddConstraint(database, table);
      break;
    case aaDropConstraint:
      DropConstraint(database, table);
      break;
    case aaColumnDescription:
      RaiseOnCode(table->SetColumnDescription(GetColumnName(), GetColumnDescription()));
      break;
    case aaTableDescription:
      RaiseOnCode(table->SetTableDescription(GetTableDescription()));
      break;
    case aaRenameTable:
      // The one action whose code is returned as the statement's result; failures in the other
      // actions are raised.
      return RenameTable(database, table);
    default:
      break;
  }
  return 0;
}

// Adds the column, then builds an index when the definition asks for a primary key or unique
// column. These are two separate changes with a reopen between them.
void TqvSqlALTERTABLE::AddColumn(TqvSqlContext& aContext, TqvSqlDatabaseProxy& aDatabase,
                                 std::unique_ptr<TqvSqlTableProxy>& aTable)
{
  TqvSqlTableElement* element = fColumnDefinition.get();
  if (!element)
    throw EqvInternalSQLException(u"Invalid ALTER TABLE statement");
  // The definition CREATE TABLE would make of the column.
  TqvSqlFieldDefList columns;
  // The reference points into the list, so the list must live until the last use of def near the
  // end of the method.
  const TqvSqlFieldDef& def = element->AddFieldDefTo(columns, aContext);
  RaiseOnCode(aTable->AddColumn(def));

  if (!element->GetPrimaryKey() && !element->GetUnique())
    return;
  // Released in a step of its own: in a plain assignment the right side runs first, and Reopen
  // would ask for exclusive use while the old proxy still had it.
  aTable.reset();
  aTable = Reopen(aDatabase);
  const bool primary = element->GetPrimaryKey();
  // A primary key takes the fixed prefix as its whole index name, as a table has one such key; a
  // unique column gets a name generated from its own prefix. If the column is marked as both,
  // primary wins.
  const std::u16string indexName =
      primary ? std::u16string(qvSqlPrimaryKeyIndexPrefix) : aTable->UniqueIndexName(qvSqlUniqueIndexPrefix);
  TqvSqlFieldProxy* field = aTable->FieldByName(def.Name);
  // The reopened table must show the column just added; its number is needed for the index
  // definition.
  platform::Assert(field != nullptr);
  std::vector<std::unique_ptr<TqvIndexFieldDef>> defs;
  defs.push_back(TqvIndexFieldDef::CreateFromFlags(aTable->GetFieldsDescriptor()->IndexOfField(def.Name), nbTop,
                                                   0, 0, false, false));
  // The empty last argument is the place where AddConstraint passes a constraint name; a key
  // declared on the column passes none.
  aTable->CreateIndexFromDefs(indexName, 1, primary, defs, u"");
}

// The flags are tested in a fixed order and the first match ends the method: rename, cast, NOT
// NULL, then defaults. A statement with several of them set carries out just the first.
void TqvSqlALTERTABLE::AlterColumn(TqvSqlContext& aContext, TqvSqlDatabaseProxy& aDatabase, TqvSqlTableProxy& aTable)
{
  const std::u16string tableName = GetTableName();
  const std::u16string column = GetColumnName();
  if (fRename) {
    // A rename or recast looks for referrers under RESTRICT alone, while DropColumn does so
    // whatever the option is. The check must precede the change.
    if (fOption == aoRestrict)
      CheckColumnReferrers(aDatabase, aTable, tableName, column, u"renamed");
    RaiseOnCode(aTable.RenameColumn(column, GetNewName()));
    return;
  }
  if (fCast) {
    if (fOption == aoRestrict)
      CheckColumnReferrers(aDatabase, aTable, tableName, column, u"recast");
    // Resolving the names can raise, and it happens before AlterColumnType is called, so an
    // unknown collation leaves the column as it was.
    std::unique_ptr<TqvLocaleDescriptor> locale = ColumnLocale(GetLocaleId(), GetCodePage(), fCompareFlags.get());
    RaiseOnCode(aTable.AlterColumnType(column, fNewType, fNewSize, fNewDecimals, locale.get()));
    return;
  }
  if (fAddNotNull || fDropNotNull) {
    // One call serves both directions. The add flag is passed as the new state, so DROP NOT NULL
    // passes false; if both flags were set, adding would win.
    RaiseOnCode(aTable.SetColumnRequired(column, fAddNotNull));
    return;
  }
  if (fDropDefault) {
    RaiseOnCode(aTable.DropColumnDefault(column));
    return;
  }
  switch (fDefaultKind) {
    // A statement with no default kind takes the default away, just as DROP DEFAULT does.
    case dkNone:
      RaiseOnCode(aTable.DropColumnDefault(column));
      break;
    case dkConstant:
      // The literal is evaluated now and its value stored. A constant default without a literal
      // node becomes NULL.
      RaiseOnCode(aTable.SetColumnDefault(column, LiteralValue(fDefault.get(), aContext)));
      break;
    default:
      // The kind is spread over six flags, of which at most one is true: dkCurrentDate sets the
      // fourth and leaves the others false. The argument order must match SetColumnSpecialDefault,
      // because swapped booleans would still compile.
      RaiseOnCode(aTable.SetColumnSpecialDefault(column, fDefaultKind == dkEmpty, fDefaultKind == dkCurrentUser,
                                                 fDefaultKind == dkNewGuid, fDefaultKind == dkCurrentDate,
                                                 fDefaultKind == dkCurrentTime, fDefaultKind == dkCurrentDateTime));
      break;
  }
}

void TqvSqlALTERTABLE::DropColumn(TqvSqlDatabaseProxy& aDatabase, TqvSqlTableProxy& aTable)
{
  const std::u16string tableName = GetTableName();
  const std::u16string column = GetColumnName();
  // Tested before the referrer check, so that with IF EXISTS a missing column ends the statement
  // quietly instead of raising.
  if (!aTable.FieldByName(column)) {
    if (fIfExists)
      return;
    throw EqvInternalSQLException(u"Column \"%s\".\"%s\" not found", {tableName, column});
  }
  CheckColumnReferrers(aDatabase, aTable, tableName, column, u"dropped");
  const TqvErrorCode code = aTable.DropColumn(column);
  // This code gets a text of its own, so that dropping the last column of a table explains itself;
  // other failures go through RaiseOnCode.
  if (code == qvErrInvalidRecStruct)
    throw EqvSqlException(code, u"The table descriptor requires a minimum of one column definition");
  RaiseOnCode(code);
}

// Turns a constraint into what the table stores for it: an index for a primary or unique key, a
// condition text for a check, or a reference plus its index for a foreign key.
void TqvSqlALTERTABLE::AddConstraint(TqvSqlDatabaseProxy& aDatabase, std::unique_ptr<TqvSqlTableProxy>& aTable)
{
  TqvSqlTableConstraint* constraint = fTableConstraint.get();
  if (!constraint)
    throw EqvInternalSQLException(u"Invalid ALTER TABLE statement");
  const std::u16string tableName = GetTableName();
  switch (constraint->GetKind()) {
    case TqvSqlTableConstraint::ckPrimaryKey:
    case TqvSqlTableConstraint::ckUnique: {
      const bool primary = constraint->GetKind() == TqvSqlTableConstraint::ckPrimaryKey;
      TKeyColumns key = KeyColumnsOf(*constraint, *aTable, tableName);
      std::vector<std::unique_ptr<TqvIndexFieldDef>> defs;
      for (size_t i = 0; i < key.Numbers.size(); ++i) {
        const TqvLocaleDescriptor* locale = key.Locales[i];
        // A column with a locale gives the index its locale and compare flags, so that the key
        // orders values as the column does. Without one, 2048 and no flags are used.
        defs.push_back(TqvIndexFieldDef::CreateFromFlags(key.Numbers[i], nbTop,
                                                         locale ? static_cast<int32_t>(locale->GetLocale()) : 2048,
                                                         locale ? locale->GetCompareFlags() : 0, false, false));
      }
      const std::u16string indexName =
          primary ? std::u16string(qvSqlPrimaryKeyIndexPrefix) : aTable->UniqueIndexName(qvSqlUniqueIndexPrefix);
      // Runs before the index is created, while the definitions describe a key the table does not
      // have yet.
      aTable->CheckUniqueConstraintExists(defs);
      // An unnamed constraint takes the index name as its own, which lets a later DROP CONSTRAINT
      // find it.
      const std::u16string name = constraint->GetName().empty() ? indexName : constraint->GetName();
      aTable->CreateIndexFromDefs(indexName, 1, primary, defs, name);
      // The new index is finished for a unique key. A primary key goes on to change the columns,
      // which needs a fresh exclusive open, so the proxy is let go first in both cases.
      aTable.reset();
      if (!primary)
        return;
      try {
        aTable = Reopen(aDatabase);
        aTable->SetRequiredColumns(key.Names);
      } catch (...) {
        // The key stands only with its columns required: take it away.
        aTable.reset();
        // Undoes the key on a freshly opened table: the index goes, and the default index returns
        // to the sequential one so that it does not name a dropped index. The bare throw then
        // passes on the error that started this, not a new one.
        aTable = Reopen(aDatabase);
        aTable->DropIndex(indexName);
        aTable->SetDefaultIndex(qvSqlSequentialIndexName);
        throw;
      }
      return;
    }
    case TqvSqlTableConstraint::ckCheck: {
      TqvSqlCondExp* condition = constraint->GetCheck();
      // A check condition is stored as text and belongs to this table, so one that is not
      // self-contained is refused before anything is written.
      if (!condition->IsSelfContained())
        throw EqvInternalSQLException(u"The check condition \"%s\" is invalid", {condition->ToString()});
      aTable->AddCheckConstraint(constraint->GetName(), condition->ToString());
      return;
    }
    // Every other kind is treated as a foreign key. The local columns are gathered first, as the
    // master side is resolved against their names and types.
    default: {
      TqvSqlForeignKeyConstraint foreignKey;
      foreignKey.ReferencedTable = constraint->GetReferencedTable();
      foreignKey.Name = constraint->GetName();
      foreignKey.UpdateAction = constraint->GetOnUpdate();
      foreignKey.DeleteAction = constraint->GetOnDelete();
      TKeyColumns key = KeyColumnsOf(*constraint, *aTable, tableName);
      for (size_t i = 0; i < key.Numbers.size(); ++i)
        foreignKey.AddColumn(key.Numbers[i], key.Types[i]);
      std::vector<std::u16string> masterColumns;
      for (int32_t i = 0; i < constraint->GetReferencedColumnCount(); ++i)
        masterColumns.push_back(platform::Trim(constraint->GetReferencedColumn(i)->GetColumnName()));
      // Must run before the loop below, because it may fill masterColumns. With REFERENCES
      // Customer and no columns named, the list goes in empty and comes back with, say, Id. The
      // answer is the name of the index on this table that supports the key.
      foreignKey.IndexName = aDatabase.ResolveForeignKey(foreignKey.ReferencedTable, tableName, key.Names, key.Types,
                                                         foreignKey.Name, aTable.get(), masterColumns);
      // The resolved names: without named columns, those of the master's
      // primary key, which the master side of the key protects.
      for (const std::u16string& column : masterColumns)
        foreignKey.AddForeignColumn(column);
      aTable->AddForeignKey(foreignKey, nullptr);
      return;
    }
  }
}

// Finds out what the name stands for and takes it apart accordingly. Check constraints are tried
// first; after that the name is matched to an index, and the prefix in the index name tells a
// unique or primary key from a foreign key.
void TqvSqlALTERTABLE::DropConstraint(TqvSqlDatabaseProxy& aDatabase, std::unique_ptr<TqvSqlTableProxy>& aTable)
{
  const std::u16string tableName = GetTableName();
  const std::u16string name = GetConstraintName();
  if (name.empty())
    throw EqvInternalSQLException(u"Name of constraint to drop cannot be blank");
  if (aTable->DropCheckConstraint(name))
    return;
  // The name may be that of the index itself or of the constraint stored with it. An empty answer
  // means there is nothing to drop, and the statement ends without an error.
  const std::u16string index = aTable->HasIndex(name) ? name : aTable->FindConstraintIndexName(name, fIfExists);
  if (index.empty())
    return;
  // Taken once, before anything changes; the two lambdas below rely on this value. A name found
  // through the constraint may belong to an index the table does not have.
  const bool exists = aTable->HasIndex(index);
  const auto refuseWhenReferenced = [&] {
    std::u16string other;
    if (exists && aTable->IndexReferencedBy(index, other))
      throw EqvInternalSQLException(
          u"Index \"%s\".\"%s\" cannot be dropped. It is being referenced from table \"%s\"",
          {tableName, index, other});
  };
  const auto dropIndex = [&] {
    // Must be asked before the drop, while the index is still there to compare with. Afterwards
    // the default would name an index that no longer exists, so it falls back to the sequential
    // one.
    const bool wasDefault = exists && platform::SameText(index, aTable->GetDefaultIndexName());
    aTable->DropIndex(index);
    if (wasDefault)
      aTable->SetDefaultIndex(qvSqlSequentialIndexName);
  };

  if (NameContains(index, qvSqlUniqueIndexPrefix) || NameContains(index, qvSqlPrimaryKeyIndexPrefix)) {
    // A foreign key of another table may rest on this index, so the drop is refused, naming that
    // table, before anything is touched.
    refuseWhenReferenced();
    if (exists || !fIfExists)
      dropIndex();
    return;
  }
  // A foreign key is recorded twice, once in this table and once in its master. Both records and
  // the supporting index have to go.
  if (NameContains(index, qvSqlForeignKeyDetailIndexPrefix)) {
    const std::u16string master = MasterOfDetailIndex(index);
    const bool self = platform::SameText(master, tableName);
    // The master must open before anything changes, or the reference
    // would be left half removed.
    std::unique_ptr<TqvSqlTableProxy> masterTable;
    // When a table refers to itself, the one proxy already held serves for both sides; a second
    // exclusive open of the same table would collide with it.
    if (!self) {
      masterTable = OpenExclusive(aDatabase, this, master);
      if (!masterTable)
        RaiseCannotOpenTable(master);
    }
    // The position of the index name tells the two sides apart: third argument for the reference
    // held by this table, second for the one held by the master.
    aTable->DropReference(master, u"", index);
    // The reference is gone now, so the table is opened afresh before its index is looked up and
    // dropped. The reset has to come first, as the open is exclusive.
    aTable.reset();
    aTable = OpenExclusive(aDatabase, this, tableName);
    if (!aTable)
      RaiseCannotOpenTable(tableName);
    if (aTable->HasIndex(index) || !fIfExists)
      aTable->DropIndex(index);
    if (self) {
      aTable.reset();
      aTable = OpenExclusive(aDatabase, this, tableName);
      if (!aTable)
        RaiseCannotOpenTable(tableName);
      aTable->DropReference(tableName, index, u"");
      aTable.reset();
      return;
    }
    // Removes the master's half through the proxy opened at the start, after this table's half is
    // gone.
    masterTable->DropReference(tableName, index, u"");
    masterTable.reset();
    // Opening the master once more makes the statement fail if the changed table cannot be opened.
    masterTable = OpenExclusive(aDatabase, this, master);
    if (!masterTable)
      RaiseCannotOpenTable(master);
    return;
  }
  // An index with none of the known prefixes, such as one named by hand, is dropped with the same
  // referrer check as a key.
  if (exists) {
    refuseWhenReferenced();
    dropIndex();
  } else if (!fIfExists) {
    throw EqvInternalSQLException(u"Invalid DROP CONSTRAINT statement");
  }
}

// Execute has opened the table by now, which also proves that it exists, but the rename works on
// the closed table, so the proxy is released first. Under RESTRICT the referrers are checked
// before the rename. Its code goes back to Execute unchanged.
TqvErrorCode TqvSqlALTERTABLE::RenameTable(TqvSqlDatabaseProxy& aDatabase, std::unique_ptr<TqvSqlTableProxy>& aTable)
{
  aTable.reset();
  const std::u16string tableName = GetTableName();
  if (fOption == aoRestrict)
    CheckTableReferrers(aDatabase, tableName, u"renamed");
  return aDatabase.GetServerDatabase()->InternalTableRename(tableName, GetNewName(), u"");
}

namespace {

// Builds in code the statement that ALTER TABLE ... ADD CONSTRAINT would parse to. Names are set
// as text without tokens, so errors about them carry no position. The caller receives a raw
// pointer and must free the statement. A null constraint is accepted here, but executing the
// statement then raises.
TqvSqlRootNode* MakeAddConstraint(TqvSqlNode* aParent, std::u16string_view aDatabase, std::u16string_view aTable,
                                  TqvSqlOwned<TqvSqlTableConstraint> aConstraint)
{
  TqvSqlOwned<TqvSqlALTERTABLE> alter(platform::Create<TqvSqlALTERTABLE>(aParent));
  alter->SetAction(TqvSqlALTERTABLE::aaAddConstraint);
  alter->SetDatabaseName(TqvSqlName::FromText(std::u16string(aDatabase)));
  alter->SetTableName(TqvSqlName::FromText(std::u16string(aTable)));
  if (aConstraint) {
    // The constraint was made elsewhere: it hangs under the statement now.
    aConstraint->MoveTo(alter.get());
    // Comes after MoveTo because aConstraint is empty once it has been moved from.
    alter->SetTableConstraint(std::move(aConstraint));
  }
  return alter.release();
}

}  // namespace

// Besides the node class, this installs the factory above, so that other units can obtain an ADD
// CONSTRAINT statement without including this class. It has to run before either is first used.
void qvsqlDataDefAlterInitialize()
{
  RegisterSqlNodeClass(TqvSqlALTERTABLE::ClassInfo);
  SetSqlAddConstraintFactory(&MakeAddConstraint);
}

}  // namespace quill
