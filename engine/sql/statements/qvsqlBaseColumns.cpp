/*
 * Implements the name nodes a statement uses for its columns and the column list that a statement
 * owns. A name node keeps its name in a TqvSqlName, filled from a parser token, from text or from
 * the PSM stream, and an insert item passes that name on to its statement's TqvColumnList. The
 * list owns its TqvColumn entries, while an entry owns its node only when it was added through
 * AddOwnedColumn. The statement base also holds the result table, which can be replaced, freed or
 * handed out.
 */
#include "engine/sql/statements/qvsqlBaseColumns.h"

#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlBaseText.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_SQL_NODE(TqvSqlColumn, TqvSqlNode)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlBaseColumn, TqvSqlNode)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlColumnDefiner, TqvSqlNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlInsertItem, TqvSqlColumnDefiner)
QV_IMPLEMENT_CLASS(TqvColumn, TqvObject)
QV_IMPLEMENT_CLASS(TqvColumnList, TqvObject)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlColumnListOwner, TqvSqlRootNode)

namespace {

// Stores aText and drops the token only when the name changes.
void SetNameText(TqvSqlName& aName, std::u16string_view aText)
{
  if (aName.Text() != aText)
    aName.SetText(std::u16string(aText));
}

}  // namespace

// --- TqvSqlColumn ---

void TqvSqlColumn::SetColumnName(std::u16string_view aName)
{
  SetNameText(fName, aName);
}

void TqvSqlColumn::Assign(const TqvSqlNode& aSource)
{
  fName = AssignSource<TqvSqlColumn>(aSource).fName;
}

bool TqvSqlColumn::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlColumn>(aOther);
  return other && SqlLiteralTextsEqual(GetColumnName(), other->GetColumnName());
}

void TqvSqlColumn::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // The stream holds only text, so a loaded name has no token behind it.
  fName = TqvSqlName::FromText(aReader.ReadAnsiString());
}

void TqvSqlColumn::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(GetColumnName());
}

std::u16string TqvSqlColumn::ToString() const
{
  std::u16string name = GetColumnName();
  // The leading blank lets callers append the result directly: a column named Order Date gives a
  // blank and then "Order Date" in quotes.
  if (name.find(u' ') != std::u16string::npos || IsReservedIdentifier(name))
    return u" \"" + name + u"\"";
  return u" " + name;
}

// --- TqvSqlBaseColumn ---

void TqvSqlBaseColumn::SetColumnName(std::u16string_view aName)
{
  SetNameText(fColumn, aName);
}

void TqvSqlBaseColumn::SetTableName(std::u16string_view aName)
{
  SetNameText(fTable, aName);
}

void TqvSqlBaseColumn::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // The table qualifier comes first, as SaveToPSM writes it. Both strings are plain text read in
  // sequence, so a changed order would swap the names unnoticed.
  fTable = TqvSqlName::FromText(aReader.ReadAnsiString());
  fColumn = TqvSqlName::FromText(aReader.ReadAnsiString());
}

void TqvSqlBaseColumn::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(GetTableName());
  aWriter.WriteAnsiString(GetColumnName());
}

// --- TqvSqlInsertItem ---

void TqvSqlInsertItem::SetColumnName(std::u16string_view aName)
{
  SetNameText(fName, aName);
}

void TqvSqlInsertItem::AddToColumnList(TqvSqlColumnListOwner& aStatement)
{
  aStatement.GetColumnList().AddColumn(GetColumnName(), nullptr);
}

void TqvSqlInsertItem::Assign(const TqvSqlNode& aSource)
{
  fName = AssignSource<TqvSqlInsertItem>(aSource).fName;
}

bool TqvSqlInsertItem::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlInsertItem>(aOther);
  return other && platform::SameText(GetColumnName(), other->GetColumnName());
}

void TqvSqlInsertItem::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fName = TqvSqlName::FromText(aReader.ReadAnsiString());
}

void TqvSqlInsertItem::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(GetColumnName());
}

// --- TqvColumn ---

TqvColumn::~TqvColumn()
{
  // Only AddOwnedColumn sets the flag; in other columns the node belongs to someone else and must
  // outlive its use here.
  if (fOwnsNode && fNode)
    fNode->Free();
}

std::u16string TqvColumn::GetName() const
{
  // A stored name wins over the token. With neither, the result is the empty string.
  if (!fName.empty() || !fToken)
    return fName;
  return TokenUnquotedText(fToken);
}

TqvSqlFieldRef* TqvColumn::GetFieldRef() const
{
  auto* expression = platform::As<TqvSqlSimpleExpression>(fNode);
  // The tests run left to right, so term 0 and factor 0 are fetched only once they are known to
  // exist. Later terms and factors are not looked at: a product that starts with a column still
  // yields that column's reference, so a result does not prove a bare column.
  if (!expression || expression->GetTermCount() == 0 || expression->GetTerm(0)->GetFactorCount() == 0)
    return nullptr;
  auto* factor = platform::As<TqvSqlFacColumn>(expression->GetTerm(0)->GetFactor(0));
  return factor ? factor->GetFieldRef() : nullptr;
}

// --- TqvColumnList ---

TqvColumnList::~TqvColumnList() = default;

TqvColumn& TqvColumnList::AddColumn(std::u16string aName, TqvSqlNode* aNode)
{
  auto column = std::make_unique<TqvColumn>(nullptr, aNode);
  column->fName = std::move(aName);
  fColumns.push_back(std::move(column));
  // The vector holds pointers, so this reference stays valid when later additions move the
  // storage; it ends with Clear or the list.
  return *fColumns.back();
}

TqvColumn& TqvColumnList::AddOwnedColumn(std::u16string aName, TqvSqlNode* aExpression)
{
  TqvColumn& column = AddColumn(std::move(aName), aExpression);
  // From here on the column's destructor frees the expression, so the caller must not free it too.
  column.fOwnsNode = true;
  column.fHidden = true;
  return column;
}

void TqvColumnList::Clear()
{
  fColumns.clear();
}

int32_t TqvColumnList::IndexOfName(std::u16string_view aName) const
{
  // A linear search in which the first match wins, since AddColumn accepts duplicates: with A, B,
  // a in the list, looking for a gives 0.
  for (size_t i = 0; i < fColumns.size(); ++i)
    if (platform::SameText(fColumns[i]->GetName(), aName))
      return static_cast<int32_t>(i);
  return -1;
}

TqvColumn& TqvColumnList::GetColumn(int32_t aIndex) const
{
  // An index out of range throws std::out_of_range. A -1 from IndexOfName does too, because the
  // cast turns it into a huge value.
  return *fColumns.at(static_cast<size_t>(aIndex));
}

// --- TqvSqlColumnListOwner ---

TqvSqlColumnListOwner::TqvSqlColumnListOwner(TqvSqlNode* aParent) : TqvSqlRootNode(aParent) {}

// Defined here because the header only forward-declares IqvSqlTableProxy, and destroying the
// unique_ptr needs the complete type.
TqvSqlColumnListOwner::~TqvSqlColumnListOwner() = default;

void TqvSqlColumnListOwner::SetResultProxy(std::unique_ptr<IqvSqlTableProxy> aResult)
{
  fResult = std::move(aResult);
}

void TqvSqlColumnListOwner::FreeResultProxy()
{
  fResult.reset();
}

std::unique_ptr<IqvSqlTableProxy> TqvSqlColumnListOwner::TakeResultProxy() noexcept
{
  // The move leaves fResult null, so neither the destructor nor FreeResultProxy touches the table
  // afterwards.
  return std::move(fResult);
}

void qvsqlBaseColumnsInitialize()
{
  // The abstract node classes are left out, as no instance of them can be created.
  RegisterSqlNodeClass(TqvSqlColumn::ClassInfo);
  RegisterSqlNodeClass(TqvSqlInsertItem::ClassInfo);
}

}  // namespace quill
