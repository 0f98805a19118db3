/*
 * Implements the CREATE INDEX and DROP INDEX statement nodes and the index element they build on:
 * copying, comparing, storing, printing and running. Both Execute methods refuse to run in an
 * atomic block, find the database, open the table exclusively and make their checks before they
 * have the table proxy change an index. An element's collation name is turned into a locale number
 * only when GetLocaleId is called, and comparing, storing, printing and executing all go through
 * that call. Each LoadFromPSM has to read its fields in the order the matching SaveToPSM writes
 * them.
 */
#include "engine/sql/ddl/qvsqlDataDefIndex.h"

#include <memory>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/ddl/qvsqlDataDefSupport.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlOwnedList.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_SQL_NODE(TqvSqlIndexElement, TqvSqlNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlCREATEINDEX, TqvSqlCREATE)
QV_IMPLEMENT_SQL_NODE(TqvSqlDROPINDEX, TqvSqlDROP)

// ---------------------------------------------------------------------------
// TqvSqlIndexElement

TqvSqlIndexElement::~TqvSqlIndexElement() = default;

// A non-empty name overrides an earlier locale: the number is reset and marked unresolved, so the
// next GetLocaleId looks the name up. An empty name leaves the locale alone, so LOCALE 7 followed
// by an empty collation still gives 7.
void TqvSqlIndexElement::SetCollation(TqvSqlName aName)
{
  fCollation = std::move(aName);
  if (!fCollation.IsEmpty()) {
    fLocale = 0;
    fLocaleKnown = false;
  }
}

// A non-zero number takes precedence over a collation name, which is kept but not looked up. With
// 0 the outcome depends on the name: if there is one, the locale becomes unresolved and
// GetLocaleId goes back to it; if there is none, 0 is final.
void TqvSqlIndexElement::SetLocaleId(int32_t aLocale)
{
  fLocale = aLocale;
  fLocaleKnown = aLocale != 0 || fCollation.IsEmpty();
}

int32_t TqvSqlIndexElement::GetLocaleId() const
{
  // The lookup result is kept in mutable fields, so this const method can write to the element on
  // its first call.
  if (!fLocaleKnown) {
    const std::u16string name = fCollation.Text();
    const int32_t locale = name.empty() ? 0 : qvLocaleFromName(name);
    // A negative number means the name is unknown. The exception leaves before anything is cached,
    // so a later call looks the name up again and raises again.
    if (locale < 0)
      throw EqvInternalSQLException(u"Unknown collation:%s", {name});
    fLocale = locale;
    fLocaleKnown = true;
  }
  return fLocale;
}

// The resolved flag is copied along with the name and number, so copying does no lookup. A copy of
// an unresolved element resolves the name itself when first asked.
void TqvSqlIndexElement::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlIndexElement>(aSource);
  fColumn = CloneChild(source.fColumn);
  fDescending = source.fDescending;
  fIgnoreCase = source.fIgnoreCase;
  fCompareFlags = CloneChild(source.fCompareFlags);
  fCollation = source.fCollation;
  fLocale = source.fLocale;
  fLocaleKnown = source.fLocaleKnown;
  fNullBehaviour = source.fNullBehaviour;
}

// Compares resolved locales, not collation names: two names for one locale are equal, and so is an
// element read back from storage without its name. The price is that comparing can raise for an
// unknown collation.
bool TqvSqlIndexElement::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlIndexElement>(aOther);
  return other && &aOther.ClassType() == &ClassType() && NodesEqual(fColumn.get(), other->fColumn.get()) &&
         fDescending == other->fDescending && fIgnoreCase == other->fIgnoreCase &&
         NodesEqual(fCompareFlags.get(), other->fCompareFlags.get()) && GetLocaleId() == other->GetLocaleId() &&
         fNullBehaviour == other->fNullBehaviour;
}

void TqvSqlIndexElement::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fColumn = aReader.ReadNodeAs<TqvSqlColumn>(this);
  fDescending = aReader.ReadBoolean();
  fIgnoreCase = aReader.ReadBoolean();
  fCompareFlags = aReader.ReadOptionalNodeAs<TqvSqlCompareFlags>(this);
  // Only the number is stored, so a name left from earlier use must go, and the number counts as
  // known even when it is 0.
  fCollation.Clear();
  fLocale = aReader.ReadInt32();
  fLocaleKnown = true;
  const int32_t nulls = aReader.ReadInt32();
  // Execute casts this number to TqvNullBehaviour, so a stored value outside the range is rejected
  // before it is kept.
  if (nulls < nbTop || nulls > nbFilterNonNull)
    TqvSqlPSMReader::RaiseIncompatible();
  fNullBehaviour = nulls;
}

void TqvSqlIndexElement::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  // The column is written as a mandatory node, unlike the compare flags, so an element needs its
  // column set before it is saved.
  platform::Assert(fColumn != nullptr);
  aWriter.WriteNode(*fColumn);
  aWriter.WriteBoolean(fDescending);
  aWriter.WriteBoolean(fIgnoreCase);
  aWriter.WriteOptionalNode(fCompareFlags.get());
  // Storing forces the lookup. An unknown collation raises here instead of being stored as locale
  // 0.
  aWriter.WriteInt32(GetLocaleId());
  aWriter.WriteInt32(fNullBehaviour);
}

std::u16string TqvSqlIndexElement::ToString() const
{
  static constexpr const char16_t* kNulls[] = {u" NULLS AT TOP", u" NULLS AT BOTTOM", u" NULLS AS ASCEND",
                                               u" NO NULLS", u" NULLS ONLY"};
  std::u16string text = fColumn ? fColumn->ToString() : std::u16string();
  if (fDescending)
    text += u" DESC";
  if (const int32_t locale = GetLocaleId(); locale != 0)
    text += u" LOCALE:" + platform::IntToStr(locale);
  if (fCompareFlags)
    text += fCompareFlags->ToString();
  // SetNullBehaviour accepts any number, so the value is bounded before it indexes the table of
  // five texts: 7, for example, prints as 0 does, " NULLS AT TOP".
  const int32_t nulls = fNullBehaviour >= 0 && fNullBehaviour <= 4 ? fNullBehaviour : 0;
  text += kNulls[nulls];
  return text;
}

// ---------------------------------------------------------------------------
// TqvSqlCREATEINDEX

TqvSqlCREATEINDEX::~TqvSqlCREATEINDEX() = default;

void TqvSqlCREATEINDEX::AddElement(TqvSqlIndexElement* aElement)
{
  qvSqlAppendOwned(fElements, aElement);
}

void TqvSqlCREATEINDEX::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlCREATEINDEX>(aSource);
  TqvSqlCREATE::Assign(aSource);
  fDatabaseName = source.fDatabaseName;
  fTableName = source.fTableName;
  fIndexName = source.fIndexName;
  fPrimary = source.fPrimary;
  fUnique = source.fUnique;
  // Emptying the list first makes the copy replace earlier elements instead of adding to them.
  // Each element is cloned, so the two statements can be changed separately.
  fElements.clear();
  for (const auto& element : source.fElements)
    fElements.push_back(CloneChild(element));
}

bool TqvSqlCREATEINDEX::IsEqual(const TqvSqlNode& aOther) const
{
  if (&aOther.ClassType() != &ClassType())
    return false;
  const auto& other = static_cast<const TqvSqlCREATEINDEX&>(aOther);
  if (!platform::SameText(GetTableName(), other.GetTableName()) ||
      !platform::SameText(GetDatabaseName(), other.GetDatabaseName()) || fPrimary != other.fPrimary ||
      fUnique != other.fUnique || fElements.size() != other.fElements.size())
    return false;
  // The sizes were found equal above, so one index serves both lists. Position matters: keys (a,
  // b) and (b, a) are different.
  for (size_t i = 0; i < fElements.size(); ++i)
    if (!NodesEqual(fElements[i].get(), other.fElements[i].get()))
      return false;
  return true;
}

void TqvSqlCREATEINDEX::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fUnique = aReader.ReadBoolean();
  fPrimary = aReader.ReadBoolean();
  fIndexName.SetText(aReader.ReadAnsiString());
  fTableName.SetText(aReader.ReadAnsiString());
  fDatabaseName.SetText(aReader.ReadAnsiString());
  const int32_t count = aReader.ReadCount();
  fElements.clear();
  for (int32_t i = 0; i < count; ++i)
    fElements.push_back(aReader.ReadNodeAs<TqvSqlIndexElement>(this));
}

void TqvSqlCREATEINDEX::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteBoolean(fUnique);
  aWriter.WriteBoolean(fPrimary);
  aWriter.WriteAnsiString(GetIndexName());
  aWriter.WriteAnsiString(GetTableName());
  aWriter.WriteAnsiString(GetDatabaseName());
  aWriter.WriteInt32(GetElementCount());
  for (const auto& element : fElements)
    aWriter.WriteNode(*element);
}

std::u16string TqvSqlCREATEINDEX::ToString() const
{
  std::u16string text = u"CREATE";
  if (fUnique)
    text += u" UNIQUE";
  text += u" INDEX " + GetIndexName() + u" ON " + GetTableName() + u" (";
  for (size_t i = 0; i < fElements.size(); ++i) {
    if (i > 0)
      text += u", ";
    text += fElements[i]->ToString();
  }
  return text + u")";
}

TqvErrorCode TqvSqlCREATEINDEX::Execute(TqvSqlContext&, TqvSqlExecResult&)
{
  CheckNotInAtomicBlock();
  TqvSqlDatabaseProxy& database = DdlDatabase(*this, GetDatabaseName());
  const std::u16string tableName = GetTableName();
  const std::u16string indexName = GetIndexName();
  std::unique_ptr<TqvSqlTableProxy> table = OpenExclusive(database, this, tableName);
  if (!table)
    RaiseCannotOpenTable(tableName);
  // An empty temporary table passes. The record count is asked for only when the name is that of a
  // temporary table.
  if (database.HasTempTable(tableName) && table->GetRecordCount() > 0)
    throw EqvInternalSQLException(
        u"You cannot add an index to a non-empty # table. Use a ## or ### table instead");

  // All elements are resolved before the table is changed, so an unknown column or collation
  // raises with nothing to undo.
  std::vector<std::unique_ptr<TqvIndexFieldDef>> defs;
  std::vector<std::u16string> columns;
  for (const auto& element : fElements) {
    const std::u16string column = element->GetColumn() ? element->GetColumn()->GetColumnName() : std::u16string();
    TqvSqlFieldProxy* field = table->FieldByName(column);
    if (!field)
      throw EqvInternalSQLException(u"Column %s referenced in CREATE INDEX not found in table %s",
                                    {column, tableName});
    // Takes the field's own name rather than the statement's spelling, for SetRequiredColumns
    // below.
    columns.push_back(field->GetName());
    // An element may have no compare flags; each of the five options passed below is then false.
    const TqvSqlCompareFlags* flags = element->GetCompareFlags();
    defs.push_back(std::make_unique<TqvIndexFieldDef>(
        table->GetFieldsDescriptor()->IndexOfField(field->GetName()),
        static_cast<TqvNullBehaviour>(element->GetNullBehaviour()), element->GetIgnoreCase(),
        element->GetDescending(), element->GetLocaleId(), flags && flags->fIgnoreKanaType,
        flags && flags->fIgnoreNonSpace, flags && flags->fIgnoreSymbols, flags && flags->fIgnoreWidth,
        flags && flags->fUseStringSort));
  }

  try {
    // The condition groups as (fUnique || fPrimary) ? 1 : 2, so PRIMARY without UNIQUE still gets
    // mode 1.
    table->CreateIndexFromDefs(indexName, fUnique || fPrimary ? 1 : 2, fPrimary, defs, u"");
  } catch (const EqvSqlTableProxyException& e) {
    // 10027: the name belongs to an index that already existed, which
    // stays as it is.
    if (e.GetErrorCode() != qvErrIndexExists) {
      // Errors during the clean-up are swallowed, so that the rethrow below reports why the
      // creation failed and not a follow-up problem.
      try {
        // Has to be asked before the drop, while the new index can still be the default.
        const bool wasDefault = platform::SameText(indexName, table->GetDefaultIndexName());
        if (table->HasIndex(indexName))
          table->DropIndex(indexName);
        if (wasDefault)
          table->SetDefaultIndex(qvSqlSequentialIndexName);
      } catch (...) {
      }
    }
    throw;
  }
  // Done only once the index is built, so a failed creation leaves the columns' required setting
  // as it was.
  if (fPrimary)
    table->SetRequiredColumns(columns);
  return 0;
}

// ---------------------------------------------------------------------------
// TqvSqlDROPINDEX

void TqvSqlDROPINDEX::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlDROPINDEX>(aSource);
  TqvSqlDROP::Assign(aSource);
  fIfExists = source.fIfExists;
  fIndexName = source.fIndexName;
  fTableName = source.fTableName;
  fDatabaseName = source.fDatabaseName;
}

// IF EXISTS counts as part of the statement; the three names are compared without regard to case.
bool TqvSqlDROPINDEX::IsEqual(const TqvSqlNode& aOther) const
{
  if (&aOther.ClassType() != &ClassType())
    return false;
  const auto& other = static_cast<const TqvSqlDROPINDEX&>(aOther);
  return fIfExists == other.fIfExists && platform::SameText(GetIndexName(), other.GetIndexName()) &&
         platform::SameText(GetTableName(), other.GetTableName()) &&
         platform::SameText(GetDatabaseName(), other.GetDatabaseName());
}

// The database name comes first here, whereas CREATE INDEX stores it last of its names, so the two
// layouts can't share a reader.
void TqvSqlDROPINDEX::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fDatabaseName.SetText(aReader.ReadAnsiString());
  fIndexName.SetText(aReader.ReadAnsiString());
  fTableName.SetText(aReader.ReadAnsiString());
  fIfExists = aReader.ReadBoolean();
}

void TqvSqlDROPINDEX::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(GetDatabaseName());
  aWriter.WriteAnsiString(GetIndexName());
  aWriter.WriteAnsiString(GetTableName());
  aWriter.WriteBoolean(fIfExists);
}

// With database D this prints DROP INDEX D.T.I, without one DROP INDEX T.I.
std::u16string TqvSqlDROPINDEX::ToString() const
{
  std::u16string text = u"DROP INDEX ";
  if (fIfExists)
    text += u"IF EXISTS ";
  if (!GetDatabaseName().empty())
    text += GetDatabaseName() + u".";
  return text + GetTableName() + u"." + GetIndexName();
}

TqvErrorCode TqvSqlDROPINDEX::Execute(TqvSqlContext&, TqvSqlExecResult&)
{
  CheckNotInAtomicBlock();
  TqvSqlDatabaseProxy& database = DdlDatabase(*this, GetDatabaseName());
  const std::u16string tableName = GetTableName();
  const std::u16string indexName = GetIndexName();
  // Judges by the name alone, before the table is opened, so such a name is refused even with IF
  // EXISTS and even if the table has no such index.
  if (NameContains(indexName, qvSqlForeignKeyDetailIndexPrefix))
    throw EqvInternalSQLException(
        u"Can't drop implicit SQL constraint index with DROP INDEX. Use ALTER TABLE ... DROP CONSTRAINT instead");
  std::unique_ptr<TqvSqlTableProxy> table = OpenExclusive(database, this, tableName);
  // IF EXISTS covers a missing index only; a table that can't be opened still raises.
  if (!table)
    RaiseCannotOpenTable(tableName);
  const bool exists = table->HasIndex(indexName);
  // Without IF EXISTS a missing index skips the reference and default checks and goes straight to
  // DropIndex.
  if (!exists && fIfExists)
    return 0;
  std::u16string referrer;
  if (exists && table->IndexReferencedBy(indexName, referrer))
    throw EqvInternalSQLException(u"Index \"%s\".\"%s\" cannot be dropped. It is being referenced from table \"%s\"",
                                  {tableName, indexName, referrer});
  // Remembered before the drop, because the fallback can only be set afterwards and the answer
  // would be lost by then.
  const bool wasDefault = exists && platform::SameText(indexName, table->GetDefaultIndexName());
  table->DropIndex(indexName);
  if (wasDefault)
    table->SetDefaultIndex(qvSqlSequentialIndexName);
  return 0;
}

void qvsqlDataDefIndexInitialize()
{
  // The element is registered as well, since CREATE INDEX stores its elements as nodes of their
  // own.
  RegisterSqlNodeClass(TqvSqlIndexElement::ClassInfo);
  RegisterSqlNodeClass(TqvSqlCREATEINDEX::ClassInfo);
  RegisterSqlNodeClass(TqvSqlDROPINDEX::ClassInfo);
}

}  // namespace quill
