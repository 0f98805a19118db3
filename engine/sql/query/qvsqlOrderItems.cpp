/*
 * Models the ORDER BY part of a query tree: column references, items that sort by a column or by a
 * position, and the list holding them, with their comparison, cloning, text and stream forms. An
 * item without a column sorts by fPosition. Asking which columns of a table are used passes from
 * list to item to column, and a false from any of them ends the walk. Two helpers stand beside the
 * nodes: one maps names to positions and sorts them on first lookup, the other collects aggregates
 * and tells whether they need values from the rows.
 */
#include "engine/sql/query/qvsqlOrderItems.h"

#include <algorithm>

#include "engine/foundation/qvllUtils.h"
#include "engine/sql/expressions/qvsqlCondExpAggregate.h"
#include "engine/sql/query/qvsqlTableExpHelpers.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlBaseText.h"
#include "platform/Locales.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_SQL_NODE(TqvSqlOrderColumn, TqvSqlBaseColumn)
QV_IMPLEMENT_SQL_NODE(TqvSqlOrderItem, TqvSqlNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlOrderList, TqvSqlNodeList)
QV_IMPLEMENT_CLASS(TqvSqlOrderByScope, TqvObject)
QV_IMPLEMENT_CLASS(TqvSqlAggregateList, TqvObject)

// --- TqvSqlOrderColumn ---

std::u16string TqvSqlOrderColumn::GetQuotedName() const
{
  std::u16string name = GetColumnName();
  // A name with a space, such as Order Date, or one that is a reserved word would not parse as a
  // single identifier, so it is put in double quotes.
  if (name.find(u' ') != std::u16string::npos || IsReservedIdentifier(name))
    return u"\"" + name + u"\"";
  return name;
}

std::u16string TqvSqlOrderColumn::GetQualifiedText() const
{
  std::u16string table = GetTableName();
  return table.empty() ? GetQuotedName() : table + u"." + GetQuotedName();
}

// False means the owner of the column is unknown because it has no table qualifier. A column of
// another table still gives true and simply adds nothing.
bool TqvSqlOrderColumn::CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) const
{
  std::u16string table = GetTableName();
  if (table.empty())
    return false;
  if (SqlNamesEqual(table, aTable))
    aColumns.push_back(GetColumnName());
  return true;
}

void TqvSqlOrderColumn::Assign(const TqvSqlNode& aSource)
{
  AssignNames(AssignSource<TqvSqlOrderColumn>(aSource));
}

bool TqvSqlOrderColumn::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlOrderColumn>(aOther);
  return other && SqlNamesEqual(GetTableName(), other->GetTableName()) &&
         SqlNamesEqual(GetColumnName(), other->GetColumnName());
}

// The leading space lets callers append the text directly to what precedes it. Unlike
// GetQuotedName, the name is left unquoted.
std::u16string TqvSqlOrderColumn::ToString() const
{
  std::u16string table = GetTableName();
  return table.empty() ? u" " + GetColumnName() : u" " + table + u"." + GetColumnName();
}

// --- TqvSqlOrderItem ---

namespace {

// Indexed by the value of fNullPlacement, so the entries must stay in the order of the enum. Each
// begins with a space because ToString appends it as it is.
constexpr std::u16string_view kNullPlacementTexts[] = {u" NULLS FIRST", u" NULLS LAST", u" NULLS AS ASCEND",
                                                       u" NO NULLS", u" NULLS ONLY"};

}  // namespace

TqvSqlOrderItem::~TqvSqlOrderItem() = default;

// The item takes ownership and frees the column it held. Passing null leaves an item that sorts by
// fPosition.
void TqvSqlOrderItem::SetColumn(TqvSqlOrderColumn* aColumn)
{
  fColumn.reset(aColumn);
}

void TqvSqlOrderItem::SetCompareFlags(TqvSqlCompareFlags* aFlags)
{
  fCompareFlags.reset(aFlags);
}

int32_t TqvSqlOrderItem::GetLocale()
{
  // Zero stands for a locale not yet resolved. The collation name is looked up on the first call
  // and the result kept; with no name, zero is returned. An unknown name throws before fLocale
  // changes, so a later call tries again.
  if (fLocale == 0) {
    std::u16string name = GetCollationName();
    if (!name.empty()) {
      int32_t locale = qvLocaleFromName(name);
      if (locale == -1)
        throw EqvInternalSQLException(u"Unknown collation:%s", {name});
      fLocale = locale;
    }
  }
  return fLocale;
}

void TqvSqlOrderItem::SetCollationName(std::u16string_view aName)
{
  if (fCollationName.Text() != aName)
    fCollationName.SetText(std::u16string(aName));
}

bool TqvSqlOrderItem::CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) const
{
  // An item given by position names no column, so it answers false and the caller cannot rely on
  // the collected names.
  return fColumn && fColumn->CollectColumnsOfTable(aTable, aColumns);
}

void TqvSqlOrderItem::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlOrderItem>(aSource);
  // An item given by position loses the column it had: keeping it would
  // order by that column instead of the position.
  fColumn = CloneChild(source.fColumn);
  fPosition = source.fPosition;
  fDescending = source.fDescending;
  fIgnoreCase = source.fIgnoreCase;
  fCompareFlags = CloneChild(source.fCompareFlags);
  fLocale = source.fLocale;
  fNullPlacement = source.fNullPlacement;
}

bool TqvSqlOrderItem::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlOrderItem>(aOther);
  return other && other->fDescending == fDescending && other->fPosition == fPosition &&
         NodesEqual(fColumn.get(), other->fColumn.get()) && other->fIgnoreCase == fIgnoreCase &&
         NodesEqual(fCompareFlags.get(), other->fCompareFlags.get()) && other->fLocale == fLocale &&
         other->fNullPlacement == fNullPlacement;
}

void TqvSqlOrderItem::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // A zero byte marks a missing column. It is only peeked at first, since any other value belongs
  // to the node that ReadNodeAs reads next.
  if (aReader.PeekByte() == 0) {
    aReader.ReadByte();
    fColumn.reset();
  } else {
    fColumn = aReader.ReadNodeAs<TqvSqlOrderColumn>(this);
  }
  fDescending = aReader.ReadBoolean();
  fPosition = aReader.ReadInt32();
  fIgnoreCase = aReader.ReadBoolean();
  fCompareFlags = aReader.ReadOptionalNodeAs<TqvSqlCompareFlags>(this);
  fLocale = aReader.ReadInt32();
  int32_t placement = aReader.ReadInt32();
  // Checked before the cast because ToString uses the value as an array index; a negative number
  // from the stream would read before the table.
  if (placement < nbTop || placement > nbFilterNonNull)
    TqvSqlPSMReader::RaiseIncompatible();
  fNullPlacement = static_cast<TqvNullBehaviour>(placement);
  SetCollationName(aReader.ReadAnsiString());
}

// The fields have no tags, so their order and widths must match LoadFromPSM exactly.
void TqvSqlOrderItem::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  if (fColumn)
    aWriter.WriteNode(*fColumn);
  else
    aWriter.WriteOptionalNode(nullptr);
  aWriter.WriteBoolean(fDescending);
  aWriter.WriteInt32(fPosition);
  aWriter.WriteBoolean(fIgnoreCase);
  aWriter.WriteOptionalNode(fCompareFlags.get());
  aWriter.WriteInt32(fLocale);
  aWriter.WriteInt32(fNullPlacement);
  aWriter.WriteAnsiString(GetCollationName());
}

std::u16string TqvSqlOrderItem::ToString() const
{
  // Sorting by Id of Orders, descending, gives " Orders.Id DESC"; an item for position 2,
  // ascending, gives " 2 ASC".
  std::u16string text = fColumn ? fColumn->ToString() : u" " + platform::IntToStr(fPosition);
  text += fDescending ? u" DESC" : u" ASC";
  if (fLocale != 0)
    text += u" LOCALE " + platform::IntToStr(fLocale);
  if (fIgnoreCase)
    text += u" IGNORE CASE";
  if (fCompareFlags)
    text += fCompareFlags->ToString();
  if (fNullPlacement <= nbFilterNonNull)
    text += kNullPlacementTexts[fNullPlacement];
  return text;
}

void TqvSqlOrderItem::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fColumn.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// --- TqvSqlOrderList ---

TqvSqlOrderItem* TqvSqlOrderList::GetOrderItem(int32_t aIndex) const
{
  return dynamic_cast<TqvSqlOrderItem*>(GetItem(aIndex));
}

// True only if every item names a column with a table qualifier; an empty list also gives true. On
// false, aColumns may already hold names from earlier items, so callers should discard it.
bool TqvSqlOrderList::CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns) const
{
  for (int32_t i = 0; i < GetCount(); ++i) {
    TqvSqlOrderItem* item = GetOrderItem(i);
    if (!item || !item->CollectColumnsOfTable(aTable, aColumns))
      return false;
  }
  return true;
}

// --- TqvSqlOrderByScope ---

namespace {

// Negative, zero or positive as a sorts before, equal to or after b, ignoring case under the
// user's locale. Sorting and lookup must both use this order, or the binary search would miss
// names.
int CompareNames(std::u16string_view a, std::u16string_view b)
{
  int32_t order = 0;
  if (!platform::CompareStringW(platform::LOCALE_USER_DEFAULT, platform::NORM_IGNORECASE, a, b, order))
    throw NewOSError<EqvInternalSQLException>(0, u"TqvSqlOrderByScope/CompareStringW");
  return order;
}

}  // namespace

void TqvSqlOrderByScope::Add(std::u16string_view aName)
{
  fAddedNames.emplace_back(aName);
}

void TqvSqlOrderByScope::Clear() noexcept
{
  fNames.clear();
  // SortAdded resumes from this index, so a stale value would keep new names below it out of
  // fNames.
  fSorted = 0;
  fAddedNames.clear();
}

void TqvSqlOrderByScope::SetNames(const std::vector<std::u16string>& aNames)
{
  // An identical list, in the same order and case, keeps the sorted names already built.
  if (aNames == fAddedNames)
    return;
  Clear();
  for (const std::u16string& name : aNames)
    Add(name);
}

// The names are sorted when first looked up, not as they are added: most
// results are never asked for a name, and the comparison ignoring case
// needs the locale's collation, costly to set up for a first use.
void TqvSqlOrderByScope::SortAdded() const
{
  // fSorted counts the names already handled, so names added after a lookup are merged in by the
  // next one. Adding Name, AGE, name gives AGE with 1 and Name with 0.
  for (; fSorted < fAddedNames.size(); ++fSorted) {
    const std::u16string& name = fAddedNames[fSorted];
    auto at = std::lower_bound(fNames.begin(), fNames.end(), name, [](const auto& aEntry, std::u16string_view aKey) {
      return CompareNames(aEntry.first, aKey) < 0;
    });
    // Of names differing only in case, the first added wins; later ones are skipped but still use
    // up a position.
    if (at != fNames.end() && CompareNames(at->first, name) == 0)
      continue;
    fNames.insert(at, {name, static_cast<int32_t>(fSorted)});
  }
}

// Counts distinct names ignoring case, which can be fewer than were added.
int32_t TqvSqlOrderByScope::GetCount() const
{
  SortAdded();
  return static_cast<int32_t>(fNames.size());
}

// Returns the zero-based position in which the name was added, not its place in the sorted order.
// An unknown name gives -1, or an exception if aRaise is set.
int32_t TqvSqlOrderByScope::IndexOf(std::u16string_view aName, bool aRaise) const
{
  SortAdded();
  auto at = std::lower_bound(fNames.begin(), fNames.end(), aName,
                             [](const auto& aEntry, std::u16string_view aKey) { return CompareNames(aEntry.first, aKey) < 0; });
  if (at != fNames.end() && CompareNames(at->first, aName) == 0)
    return at->second;
  if (aRaise)
    throw EqvInternalSQLException(u"Unknown column in ORDER BY clause:%s", {aName});
  return -1;
}

// --- TqvSqlAggregateList ---

void TqvSqlAggregateList::AddAggregate(TqvSqlNode* aAggregate)
{
  auto* aggregate = dynamic_cast<TqvSqlAggregate*>(aAggregate);
  // NeedsRowValues uses the entries without a null check, so only aggregates belong in the list.
  platform::Assert(aggregate != nullptr);
  fItems.push_back(aggregate);
}

TqvSqlAggregate* TqvSqlAggregateList::GetItem(int32_t aIndex) const
{
  if (aIndex < 0 || aIndex >= GetCount())
    throw platform::ERangeError(platform::SRangeError);
  return fItems[static_cast<size_t>(aIndex)];
}

// False only when each aggregate is COUNT(*) or a COUNT of the first grouping column, as in
// COUNT(City) with GROUP BY City. An empty list gives false too.
bool TqvSqlAggregateList::NeedsRowValues(TqvSqlContext& aContext, const TqvSqlGroupColumnList* aGroupBy) const
{
  std::u16string groupColumn;
  bool hasGroupColumn = false;
  if (aGroupBy && aGroupBy->GetCount() > 0) {
    if (auto* column = aGroupBy->GetColumn(0)) {
      groupColumn = column->GetColumnName();
      hasGroupColumn = true;
    }
  }
  for (TqvSqlAggregate* aggregate : fItems) {
    if (aggregate->GetKind() != qvAggCount)
      return true;
    TqvSqlSimpleExpression* argument = aggregate->GetArgument();
    if (!argument)
      continue;  // COUNT(*)
    std::u16string table;
    std::u16string column;
    // Only the column name is compared, exactly and with case; the table is fetched but plays no
    // part. Any argument that is not a plain column reference needs the row values.
    if (!hasGroupColumn || !argument->GetColumnRef(table, column) || column != groupColumn)
      return true;
  }
  return false;
}


}  // namespace quill
