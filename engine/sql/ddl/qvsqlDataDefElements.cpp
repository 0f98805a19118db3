/*
 * Holds the column definitions, table constraints and LIKE clauses of CREATE and ALTER TABLE, and
 * gives them copy, compare, stream and text forms. A column element also turns itself into a field
 * definition, resolving its collation and character-set names on the way. Those names are looked
 * up on first use and the number is kept beside a "known" flag, so the setters, Assign and the
 * stream methods must keep each number and its flag in step. The load and save methods of a class
 * mirror each other value by value, and numbers outside the ranges the readers check raise
 * qvErrIncompatibleStream.
 */
#include "engine/sql/ddl/qvsqlDataDefElements.h"

#include <memory>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/sql/ddl/qvsqlProxiesFieldDefs.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlBaseText.h"
#include "engine/sql/statements/qvsqlOwnedList.h"
#include "platform/Locales.h"
#include "platform/SysUtils.h"

namespace quill {

namespace {

// Checks the range before the cast, so a damaged stream cannot produce a field type outside the
// enumeration. The check takes qvtFmtBCD as the highest value; a type added after it would be
// refused until the limit is moved.
TqvFieldType ReadFieldType(TqvSqlPSMReader& aReader)
{
  int32_t type = aReader.ReadInt32();
  if (type < 0 || type > qvtFmtBCD)
    throw EqvSqlPSMException(qvErrIncompatibleStream);
  return static_cast<TqvFieldType>(type);
}

// Accepts 0 to 3, the span from raCascade to raSetDefault. A stored 4 raises the stream error
// instead of becoming an action without a text.
int32_t ReadAction(TqvSqlPSMReader& aReader)
{
  int32_t action = aReader.ReadInt32();
  if (action < raCascade || action > raSetDefault)
    throw EqvSqlPSMException(qvErrIncompatibleStream);
  return action;
}

// Compares the text alone, ignoring case, so two names match even if they were read at different
// places in the statement.
bool SameName(const TqvSqlName& a, const TqvSqlName& b)
{
  return platform::SameText(a.Text(), b.Text());
}

// Order counts: the lists (a, b) and (b, a) are different, as they are for a key.
template <class T>
bool ColumnListsEqual(const std::vector<TqvSqlOwned<T>>& a, const std::vector<TqvSqlOwned<T>>& b)
{
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!TqvSqlNode::NodesEqual(a[i].get(), b[i].get()))
      return false;
  return true;
}

// Columns a and b give "a, b"; an empty list gives empty text.
std::u16string JoinColumns(const std::vector<TqvSqlOwned<TqvSqlColumn>>& aColumns)
{
  std::u16string text;
  for (size_t i = 0; i < aColumns.size(); ++i) {
    if (i > 0)
      text += u", ";
    text += aColumns[i]->ToString();
  }
  return text;
}

}  // namespace

// The leading space belongs to the result, so callers append it straight to a keyword: " ON
// UPDATE" and raSetNull give " ON UPDATE SET NULL".
std::u16string SqlReferentialActionText(int32_t aAction)
{
  switch (aAction) {
    case raCascade:
      return u" CASCADE";
    case raRestrict:
      return u" RESTRICT";
    case raSetNull:
      return u" SET NULL";
    case raSetDefault:
      return u" SET DEFAULT";
    default:
      return {};
  }
}

// ----- TqvSqlTableElement -----

QV_IMPLEMENT_SQL_NODE(TqvSqlTableElement, TqvSqlNode)

TqvSqlTableElement::TqvSqlTableElement(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}

// Defined here because the header only forward-declares the classes of the children this node
// owns.
TqvSqlTableElement::~TqvSqlTableElement() = default;

void TqvSqlTableElement::SetColumn(TqvSqlColumn* aColumn)
{
  fColumn.reset(aColumn);
}

// The result has three cases: 0 when no name was given, a positive number for a known name, and an
// exception for an unknown one. The negative answer of the look-up never reaches the caller.
int32_t SqlCodePageOfName(const TqvSqlName& aName)
{
  const std::u16string name = aName.Text();
  if (name.empty())
    return 0;
  const int32_t codePage = qvCodePageFromName(name);
  if (codePage < 0)
    throw EqvInternalSQLException(u"Invalid character set:%s", {name});
  return codePage;
}

int32_t SqlLocaleOfCollation(const TqvSqlName& aName, bool aWithPosition)
{
  const std::u16string name = aName.Text();
  if (name.empty())
    return 0;
  const int32_t locale = qvLocaleFromName(name);
  if (locale < 0) {
    // A name without a token has no place in the statement to report, so it gets the shorter
    // message even when a position was asked for.
    if (aWithPosition && aName.Token())
      throw EqvInternalSQLException(u"Invalid collation name:%s %s", {name, aName.PositionText()});
    throw EqvInternalSQLException(u"Invalid collation name:%s", {name});
  }
  return locale;
}

// An element whose column is not set yet answers with empty text.
std::u16string TqvSqlTableElement::GetColumnName() const
{
  return fColumn ? fColumn->GetColumnName() : std::u16string();
}

// The flag is needed because 0 is also a valid result, meaning no locale. It is set only after the
// look-up returns, so an unknown collation raises its error again on the next call instead of
// leaving a 0 behind.
int32_t TqvSqlTableElement::GetLocale()
{
  if (!fLocaleKnown) {
    fLocale = SqlLocaleOfCollation(fCollationName);
    fLocaleKnown = true;
  }
  return fLocale;
}

// A number other than 0 counts as known and wins over the collation name. Setting 0 while a name
// is present leaves the flag false, so the next GetLocale looks the name up: with a collation set,
// SetLocale(7) answers 7, and SetLocale(0) answers the collation's own locale.
void TqvSqlTableElement::SetLocale(int32_t aValue) noexcept
{
  fLocale = aValue;
  fLocaleKnown = aValue != 0 || fCollationName.IsEmpty();
}

// Forgets the number held so far, including one given through SetLocale. To have an explicit
// number win, set it after the name.
void TqvSqlTableElement::SetCollationName(TqvSqlName aName)
{
  fCollationName = aName;
  fLocale = 0;
  fLocaleKnown = false;
}

// Works as GetLocale does, with its own flag, so either number can be resolved without the other.
int32_t TqvSqlTableElement::GetCodePage()
{
  if (!fCodePageKnown) {
    fCodePage = SqlCodePageOfName(fCharacterSetName);
    fCodePageKnown = true;
  }
  return fCodePage;
}

// Follows the rule of SetLocale: 0 does not override a character-set name, it only causes the name
// to be looked up.
void TqvSqlTableElement::SetCodePage(int32_t aValue) noexcept
{
  fCodePage = aValue;
  fCodePageKnown = aValue != 0 || fCharacterSetName.IsEmpty();
}

// Drops the cached code page, which belonged to the earlier name.
void TqvSqlTableElement::SetCharacterSetName(TqvSqlName aName)
{
  fCharacterSetName = aName;
  fCodePage = 0;
  fCodePageKnown = false;
}

void TqvSqlTableElement::SetCompareFlags(TqvSqlOwned<TqvSqlCompareFlags> aFlags)
{
  fCompareFlags = std::move(aFlags);
}

void TqvSqlTableElement::SetDefaultLiteral(TqvSqlOwned<TqvSqlLiteral> aLiteral)
{
  fDefault = std::move(aLiteral);
}

void TqvSqlTableElement::SetCheck(TqvSqlOwned<TqvSqlCondExp> aCondition)
{
  fCheck = std::move(aCondition);
}

void TqvSqlTableElement::SetReferencedColumn(TqvSqlOwned<TqvSqlColumn> aColumn)
{
  fReferencedColumn = std::move(aColumn);
}

TqvSqlFieldDef& TqvSqlTableElement::AddFieldDefTo(TqvSqlFieldDefList& aDefs, TqvSqlContext& aContext)
{
  std::unique_ptr<TqvLocaleDescriptor> locale;
  // Both names are resolved before anything is built, so an unknown one raises while aDefs is
  // still unchanged.
  const int32_t localeId = GetLocale();
  const int32_t codePage = GetCodePage();
  // A column with none of these settings passes a null descriptor to AddField. Compare flags alone
  // are enough to need one, and its locale is then 0.
  if (!fCollationName.IsEmpty() || localeId != 0 || !fCharacterSetName.IsEmpty() || codePage != 0 || fCompareFlags) {
    locale.reset(qvNewItem<TqvLocaleDescriptor>(nullptr));
    locale->SetLocale(static_cast<uint32_t>(localeId));
    locale->SetStorageCodePageOverride(static_cast<uint16_t>(codePage));
    if (fCompareFlags) {
      // Each option adds one bit, so fIgnoreWidth together with fUseStringSort gives
      // NORM_IGNOREWIDTH | SORT_STRINGSORT. With none of them set, 0 is stored.
      uint32_t bits = 0;
      if (fCompareFlags->fIgnoreKanaType)
        bits |= platform::NORM_IGNOREKANATYPE;
      if (fCompareFlags->fIgnoreNonSpace)
        bits |= platform::NORM_IGNORENONSPACE;
      if (fCompareFlags->fIgnoreSymbols)
        bits |= platform::NORM_IGNORESYMBOLS;
      if (fCompareFlags->fIgnoreWidth)
        bits |= platform::NORM_IGNOREWIDTH;
      if (fCompareFlags->fUseStringSort)
        bits |= platform::SORT_STRINGSORT;
      locale->SetCompareFlags(bits);
    }
  }
  TqvSqlFieldDef def;
  def.Name = GetColumnName();
  def.Description = fDescription.Text();
  def.DefaultKind = static_cast<TqvSqlDefaultKind>(fDefaultKind);
  // Stays Null for the kinds that have no literal, such as 3 for CURRENT_DATE, where DefaultKind
  // alone carries the meaning.
  def.Default = platform::Variant::Null();
  if (fDefault)
    fDefault->GetValue(aContext, def.Default);
  def.Required = fNotNull || fPrimaryKey;
  def.AutoIncStep = fAutoIncStep;
  def.AutoIncStart = fAutoIncInitial;
  def.Decimals = fDecimals;
  def.Units = fSize;
  def.Type = fFieldType;
  // The descriptor is only lent to AddField; the unique_ptr still owns it and frees it on return.
  // The definition itself is moved in.
  return aDefs.AddField(std::move(def), locale.get());
}

// Children are cloned, so the copy and its source never share a node. A new field has to be added
// here and in IsEqual, and in both stream methods if it is to be stored.
void TqvSqlTableElement::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlTableElement>(aSource);
  fColumn = CloneChild(source.fColumn);
  fDefault = CloneChild(source.fDefault);
  fReferencedColumn = CloneChild(source.fReferencedColumn);
  fCheck = CloneChild(source.fCheck);
  fCompareFlags = CloneChild(source.fCompareFlags);
  // The number and its flag are copied together. Copying only the number would make the copy look
  // the name up again and lose a number that was set explicitly.
  fCodePage = source.fCodePage;
  fCodePageKnown = source.fCodePageKnown;
  fCharacterSetName = source.fCharacterSetName;
  fFieldType = source.fFieldType;
  fSize = source.fSize;
  fNotNull = source.fNotNull;
  fReferences = source.fReferences;
  fPrimaryKey = source.fPrimaryKey;
  fUnique = source.fUnique;
  fDecimals = source.fDecimals;
  fDefaultKind = source.fDefaultKind;
  fDescription = source.fDescription;
  fReferencedTable = source.fReferencedTable;
  fLocale = source.fLocale;
  fLocaleKnown = source.fLocaleKnown;
  fCollationName = source.fCollationName;
  fOnUpdate = source.fOnUpdate;
  fOnDelete = source.fOnDelete;
  fPrimaryKeyName = source.fPrimaryKeyName;
  fUniqueName = source.fUniqueName;
  fCheckName = source.fCheckName;
  fForeignKeyName = source.fForeignKeyName;
  fAutoIncInitial = source.fAutoIncInitial;
  fAutoIncStep = source.fAutoIncStep;
}

bool TqvSqlTableElement::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlTableElement>(aOther);
  if (!other)
    return false;
  // Children are compared as whole nodes and names ignoring case, but the description must match
  // exactly, since it is free text.
  return NodesEqual(fColumn.get(), other->fColumn.get()) && NodesEqual(fDefault.get(), other->fDefault.get()) &&
         NodesEqual(fReferencedColumn.get(), other->fReferencedColumn.get()) &&
         NodesEqual(fCheck.get(), other->fCheck.get()) &&
         NodesEqual(fCompareFlags.get(), other->fCompareFlags.get()) && fCodePage == other->fCodePage &&
         SameName(fCharacterSetName, other->fCharacterSetName) && fFieldType == other->fFieldType &&
         fSize == other->fSize && fNotNull == other->fNotNull && fReferences == other->fReferences &&
         fPrimaryKey == other->fPrimaryKey && fUnique == other->fUnique && fDecimals == other->fDecimals &&
         fDefaultKind == other->fDefaultKind && fDescription.Text() == other->fDescription.Text() &&
         SameName(fReferencedTable, other->fReferencedTable) && fLocale == other->fLocale &&
         SameName(fCollationName, other->fCollationName) && fOnUpdate == other->fOnUpdate &&
         fOnDelete == other->fOnDelete && SameName(fPrimaryKeyName, other->fPrimaryKeyName) &&
         SameName(fUniqueName, other->fUniqueName) && SameName(fCheckName, other->fCheckName) &&
         SameName(fForeignKeyName, other->fForeignKeyName) && fAutoIncInitial == other->fAutoIncInitial &&
         fAutoIncStep == other->fAutoIncStep;
}

// Reads the values in exactly the order SaveToPSM writes them. Every child is read with this node
// as its parent.
void TqvSqlTableElement::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fColumn = aReader.ReadNodeAs<TqvSqlColumn>(this);
  fCheck = aReader.ReadOptionalNodeAs<TqvSqlCondExp>(this);
  fCompareFlags = aReader.ReadOptionalNodeAs<TqvSqlCompareFlags>(this);
  fFieldType = ReadFieldType(aReader);
  fSize = aReader.ReadInt32();
  fDecimals = aReader.ReadInt32();
  fDefaultKind = aReader.ReadInt32();
  // Kinds run from 0 to 7, so a stored 8 is refused. The check must come before the kind decides
  // whether a literal node follows.
  if (fDefaultKind < 0 || fDefaultKind > 7)
    throw EqvSqlPSMException(qvErrIncompatibleStream);
  // Clears a literal left from before, because only kind 1 reads a new one.
  fDefault.reset();
  if (fDefaultKind == 1)
    fDefault = aReader.ReadNodeAs<TqvSqlLiteral>(this);
  fDescription = TqvSqlName::FromText(aReader.ReadWideString());
  fNotNull = aReader.ReadBoolean();
  fLocale = aReader.ReadInt32();
  fCollationName = TqvSqlName::FromText(aReader.ReadAnsiString());
  // The stored number was resolved when the element was saved, so it counts as known even beside a
  // collation name. Loading therefore needs no look-up and cannot fail on a name.
  fLocaleKnown = true;
  fCodePage = aReader.ReadInt32();
  fCharacterSetName = TqvSqlName::FromText(aReader.ReadAnsiString());
  fCodePageKnown = true;
  fPrimaryKey = aReader.ReadBoolean();
  fUnique = aReader.ReadBoolean();
  fReferences = aReader.ReadBoolean();
  fReferencedTable = TqvSqlName::FromText(aReader.ReadAnsiString());
  fReferencedColumn = aReader.ReadOptionalNodeAs<TqvSqlColumn>(this);
  fOnUpdate = ReadAction(aReader);
  fOnDelete = ReadAction(aReader);
  fPrimaryKeyName = TqvSqlName::FromText(aReader.ReadAnsiString());
  fUniqueName = TqvSqlName::FromText(aReader.ReadAnsiString());
  fCheckName = TqvSqlName::FromText(aReader.ReadAnsiString());
  fForeignKeyName = TqvSqlName::FromText(aReader.ReadAnsiString());
  // Set first because the stream carries these two numbers only for an AutoInc column; any other
  // type ends up with 1 and 1.
  fAutoIncInitial = 1;
  fAutoIncStep = 1;
  if (fFieldType == qvtAutoInc) {
    fAutoIncInitial = aReader.ReadInt32();
    fAutoIncStep = aReader.ReadInt32();
  }
}

void TqvSqlTableElement::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  // The getters cache what they look up and so are not const. Saving can fill in the cached
  // numbers of an otherwise unchanged element.
  auto& self = const_cast<TqvSqlTableElement&>(*this);
  // Resolved first: an unknown name fails before anything is written.
  const int32_t locale = self.GetLocale();
  const int32_t codePage = self.GetCodePage();
  // Also checked before the first write, because the reader requires a column node at the start.
  if (!fColumn)
    throw EqvInternalSQLException(u"Column definition without a column");
  aWriter.WriteNode(*fColumn);
  aWriter.WriteOptionalNode(fCheck.get());
  aWriter.WriteOptionalNode(fCompareFlags.get());
  aWriter.WriteInt32(fFieldType);
  aWriter.WriteInt32(fSize);
  aWriter.WriteInt32(fDecimals);
  // A literal kind without its literal is stored as no default.
  const int32_t kind = fDefaultKind == 1 && !fDefault ? 0 : fDefaultKind;
  aWriter.WriteInt32(kind);
  // Tests the adjusted kind, not the field, to agree with the reader, which expects a literal node
  // exactly when it has read 1.
  if (kind == 1)
    aWriter.WriteNode(*fDefault);
  aWriter.WriteWideString(fDescription.Text());
  aWriter.WriteBoolean(fNotNull);
  aWriter.WriteInt32(locale);
  aWriter.WriteAnsiString(fCollationName.Text());
  aWriter.WriteInt32(codePage);
  aWriter.WriteAnsiString(fCharacterSetName.Text());
  aWriter.WriteBoolean(fPrimaryKey);
  aWriter.WriteBoolean(fUnique);
  aWriter.WriteBoolean(fReferences);
  aWriter.WriteAnsiString(fReferencedTable.Text());
  aWriter.WriteOptionalNode(fReferencedColumn.get());
  // On-update comes before on-delete here, the reverse of TqvSqlTableConstraint. Both are numbers
  // from 0 to 3, so a swap would load without an error and exchange the actions.
  aWriter.WriteInt32(fOnUpdate);
  aWriter.WriteInt32(fOnDelete);
  aWriter.WriteAnsiString(fPrimaryKeyName.Text());
  aWriter.WriteAnsiString(fUniqueName.Text());
  aWriter.WriteAnsiString(fCheckName.Text());
  aWriter.WriteAnsiString(fForeignKeyName.Text());
  // The reader makes the same test on the type it has read, so the two conditions must change
  // together.
  if (fFieldType == qvtAutoInc) {
    aWriter.WriteInt32(fAutoIncInitial);
    aWriter.WriteInt32(fAutoIncStep);
  }
}

std::u16string TqvSqlTableElement::ToString() const
{
  auto& self = const_cast<TqvSqlTableElement&>(*this);
  std::u16string text = fColumn ? fColumn->ToString() : std::u16string();
  text += FieldTypeToSQL(fFieldType, fDecimals, fSize);
  // A column starting at 10 with step 5 adds "(10, 5)" to its type.
  if (fFieldType == qvtAutoInc)
    text += u"(" + platform::IntToStr(fAutoIncInitial) + u", " + platform::IntToStr(fAutoIncStep) + u")";
  if (fCompareFlags)
    text += fCompareFlags->ToString();
  text += u" DEFAULT ";
  text += fDefault ? fDefault->ToString() : std::u16string(u"NULL ");
  if (fNotNull)
    text += u" NOT NULL";
  if (fPrimaryKey)
    text += u" PRIMARY KEY";
  if (fUnique)
    text += u" UNIQUE";
  if (fCheck)
    text += u"CHECK(" + fCheck->ToString() + u") ";
  if (fReferences) {
    text += u" FOREIGN KEY REFERENCES " + fReferencedTable.Text();
    if (fReferencedColumn)
      text += u" (" + fReferencedColumn->ToString() + u")";
    // The action texts bring their own leading space, so an action that was not written shows as "
    // ON UPDATE RESTRICT".
    text += u" ON UPDATE" + SqlReferentialActionText(fOnUpdate);
    text += u" ON DELETE" + SqlReferentialActionText(fOnDelete);
  }
  // The name is preferred to the number. LOCALE appears only when there is no collation name and
  // the locale is not 0.
  if (!fCollationName.IsEmpty()) {
    text += u" COLLATION '" + fCollationName.Text() + u"'";
  } else if (int32_t locale = self.GetLocale(); locale != 0) {
    text += u" LOCALE " + platform::IntToStr(locale);
  }
  if (!fCharacterSetName.IsEmpty()) {
    self.GetCodePage();  // an unknown name fails here as everywhere
    text += u" CHARACTER SET '" + fCharacterSetName.Text() + u"'";
  } else if (int32_t codePage = self.GetCodePage(); codePage != 0) {
    text += u" CODEPAGE " + platform::IntToStr(codePage);
  }
  return text;
}

// The callback sees the element before its children. The referenced column is not visited, so a
// caller that needs it must ask GetReferencedColumn.
void TqvSqlTableElement::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData,
                                     bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fColumn.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fDefault.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fCheck.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fCompareFlags.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// ----- TqvSqlTableConstraint -----

QV_IMPLEMENT_SQL_NODE(TqvSqlTableConstraint, TqvSqlNode)

TqvSqlTableConstraint::TqvSqlTableConstraint(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}

// Defined here for the same reason as the element's: the owned classes are incomplete in the
// header.
TqvSqlTableConstraint::~TqvSqlTableConstraint() = default;

// The order of the tests decides when several are set: a condition makes it a CHECK even if the
// primary flag is on. FOREIGN KEY is what remains, so a new constraint with nothing set already
// reports ckForeignKey.
TqvSqlTableConstraint::TKind TqvSqlTableConstraint::GetKind() const noexcept
{
  if (fCheck)
    return ckCheck;
  if (fPrimary)
    return ckPrimaryKey;
  if (fUnique)
    return ckUnique;
  return ckForeignKey;
}

void TqvSqlTableConstraint::SetCheck(TqvSqlOwned<TqvSqlCondExp> aCondition)
{
  fCheck = std::move(aCondition);
}

// Columns keep the order in which they are added, and that order is the one stored, compared and
// printed.
void TqvSqlTableConstraint::AddColumn(TqvSqlColumn* aColumn)
{
  qvSqlAppendOwned(fColumns, aColumn);
}

void TqvSqlTableConstraint::AddReferencedColumn(TqvSqlColumn* aColumn)
{
  qvSqlAppendOwned(fReferencedColumns, aColumn);
}

// An index out of range raises std::out_of_range. This covers negative ones too, because -1 turns
// into a very large size_t.
TqvSqlColumn* TqvSqlTableConstraint::GetColumn(int32_t aIndex) const
{
  return fColumns.at(static_cast<size_t>(aIndex)).get();
}

TqvSqlColumn* TqvSqlTableConstraint::GetReferencedColumn(int32_t aIndex) const
{
  return fReferencedColumns.at(static_cast<size_t>(aIndex)).get();
}

// Empties both lists together, so key columns are never left beside referenced columns of an
// earlier definition.
void TqvSqlTableConstraint::ClearColumns() noexcept
{
  fColumns.clear();
  fReferencedColumns.clear();
}

void TqvSqlTableConstraint::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlTableConstraint>(aSource);
  // The loops below append, so without this the copied columns would follow the old ones.
  ClearColumns();
  fCheck = CloneChild(source.fCheck);
  for (const auto& column : source.fColumns)
    fColumns.push_back(CloneChild(column));
  for (const auto& column : source.fReferencedColumns)
    fReferencedColumns.push_back(CloneChild(column));
  fPrimary = source.fPrimary;
  fUnique = source.fUnique;
  fReferencedTable = source.fReferencedTable;
  fOnUpdate = source.fOnUpdate;
  fOnDelete = source.fOnDelete;
  fName = source.fName;
}

bool TqvSqlTableConstraint::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlTableConstraint>(aOther);
  // Column lists are compared in order. The table name ignores case, as in the other classes here.
  return other && NodesEqual(fCheck.get(), other->fCheck.get()) && fPrimary == other->fPrimary &&
         fUnique == other->fUnique && SameName(fReferencedTable, other->fReferencedTable) &&
         fOnUpdate == other->fOnUpdate && fOnDelete == other->fOnDelete &&
         ColumnListsEqual(fColumns, other->fColumns) && ColumnListsEqual(fReferencedColumns, other->fReferencedColumns);
}

void TqvSqlTableConstraint::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // A node that is loaded again must not keep its earlier columns, since the reads below append.
  ClearColumns();
  fCheck = aReader.ReadOptionalNodeAs<TqvSqlCondExp>(this);
  fName = TqvSqlName::FromText(aReader.ReadAnsiString());
  for (int32_t i = 0, count = aReader.ReadCount(2); i < count; ++i)
    fColumns.push_back(aReader.ReadNodeAs<TqvSqlColumn>(this));
  fPrimary = aReader.ReadBoolean();
  fUnique = aReader.ReadBoolean();
  fReferencedTable = TqvSqlName::FromText(aReader.ReadAnsiString());
  // Set before the version test, so that an older stream, which holds no actions, cannot leave
  // those of an earlier load in place.
  fOnUpdate = raRestrict;
  fOnDelete = raRestrict;
  if (aReader.GetVersion() >= 2) {
    for (int32_t i = 0, count = aReader.ReadCount(2); i < count; ++i)
      fReferencedColumns.push_back(aReader.ReadNodeAs<TqvSqlColumn>(this));
    // On-delete is read first, matching SaveToPSM of this class and not the order used by
    // TqvSqlTableElement.
    fOnDelete = ReadAction(aReader);
    fOnUpdate = ReadAction(aReader);
  }
}

// Writes the version 2 layout in every case; the version test exists only on the reading side.
void TqvSqlTableConstraint::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteOptionalNode(fCheck.get());
  aWriter.WriteAnsiString(fName.Text());
  // The count goes before the nodes so that the reader knows how many to take. An empty list is
  // written as 0 with no nodes.
  aWriter.WriteInt32(GetColumnCount());
  for (const auto& column : fColumns)
    aWriter.WriteNode(*column);
  aWriter.WriteBoolean(fPrimary);
  aWriter.WriteBoolean(fUnique);
  aWriter.WriteAnsiString(fReferencedTable.Text());
  aWriter.WriteInt32(GetReferencedColumnCount());
  for (const auto& column : fReferencedColumns)
    aWriter.WriteNode(*column);
  aWriter.WriteInt32(fOnDelete);
  aWriter.WriteInt32(fOnUpdate);
}

std::u16string TqvSqlTableConstraint::ToString() const
{
  // Chooses by GetKind, so the text follows the same precedence. A primary key on a and b reads
  // "PRIMARY KEY (a, b) ".
  switch (GetKind()) {
    case ckCheck:
      return u"CHECK(" + fCheck->ToString() + u")";
    case ckPrimaryKey:
      return u"PRIMARY KEY (" + JoinColumns(fColumns) + u") ";
    case ckUnique:
      return u"UNIQUE (" + JoinColumns(fColumns) + u") ";
    default:
      return u"FOREIGN KEY (" + JoinColumns(fColumns) + u")  REFERENCES " + fReferencedTable.Text();
  }
}

// Only the condition is walked. The key and referenced columns do not reach the callback and have
// to be fetched with GetColumn and GetReferencedColumn.
void TqvSqlTableConstraint::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData,
                                        bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fCheck.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// ----- TqvSqlCloneName -----

QV_IMPLEMENT_SQL_NODE(TqvSqlCloneName, TqvSqlNode)

void TqvSqlCloneName::Assign(const TqvSqlNode& aSource)
{
  // The fields are plain names and a number, so there is no child node to clone.
  const auto& source = AssignSource<TqvSqlCloneName>(aSource);
  fTableName = source.fTableName;
  fDatabaseName = source.fDatabaseName;
  fPosition = source.fPosition;
}

bool TqvSqlCloneName::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlCloneName>(aOther);
  // The position counts as well: the same LIKE clause placed after a different number of columns
  // is not equal.
  return other && SameName(fTableName, other->fTableName) && SameName(fDatabaseName, other->fDatabaseName) &&
         fPosition == other->fPosition;
}

void TqvSqlCloneName::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // The database name comes first in the stream. Both values are strings, so reading them in the
  // other order would go unnoticed and exchange the names.
  fDatabaseName = TqvSqlName::FromText(aReader.ReadAnsiString());
  fTableName = TqvSqlName::FromText(aReader.ReadAnsiString());
  fPosition = aReader.ReadInt32();
  // The position is a count of columns, so a negative one can only come from a damaged stream.
  if (fPosition < 0)
    throw EqvSqlPSMException(qvErrIncompatibleStream);
}

void TqvSqlCloneName::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(fDatabaseName.Text());
  aWriter.WriteAnsiString(fTableName.Text());
  aWriter.WriteInt32(fPosition);
}

std::u16string TqvSqlCloneName::ToString() const
{
  std::u16string text = u"LIKE ";
  // The qualifier and its dot appear only when a database was named: "LIKE db.t", otherwise "LIKE
  // t". The position is not part of the text.
  if (!fDatabaseName.IsEmpty())
    text += fDatabaseName.Text() + u".";
  return text + fTableName.Text();
}

}  // namespace quill
