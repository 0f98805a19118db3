/*
 * Holds the items of a SELECT's select list and the list that keeps them in order. An item answers
 * questions about tables, columns, aggregates and context by asking its expression; the list asks
 * its items in turn and stops at the first answer that settles the result. At binding,
 * AddToColumnList turns an item into a uniquely named result column, while the item keeps the
 * expression. Because one selection object may fill several entries, the list manages lifetimes
 * itself, and both the destructor and Assign go through FreeItems.
 */
#include "engine/sql/query/qvsqlSelectionList.h"

#include <algorithm>

#include "engine/foundation/qvllUtils.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/Locales.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_SQL_NODE(TqvSqlSelection, TqvSqlColumnDefiner)
QV_IMPLEMENT_SQL_NODE(TqvSqlSelectionList, TqvSqlNodeList)

namespace {

// Limits only the suffixed names built in AddUniqueColumn; a name that is still free is added at
// its full length.
constexpr size_t MaxColumnNameLength = 128;

// Both sides of a prefix comparison have to pass through here, since the mapping depends on the
// user's locale. A failed mapping raises instead of returning a text that would silently not
// match.
std::u16string UpperUserLocale(std::u16string_view aText)
{
  std::u16string result;
  if (!platform::LCMapString(platform::LOCALE_USER_DEFAULT, platform::LCMAP_UPPERCASE, aText, result))
    throw EqvInternalSQLException(u"LCMapString failed");
  return result;
}

// The item's text, trimmed and upper-cased, begins with TABLE + ".".
bool TextQualifiedBy(const TqvSqlSelection& aItem, const std::u16string& aPrefix)
{
  // Trimming matters because an item's text starts with a blank. With the prefix "T1.", the text "
  // t1.Name" becomes "T1.NAME" and matches, while a text shorter than the prefix compares unequal.
  std::u16string text = UpperUserLocale(platform::Trim(aItem.ToString()));
  return text.compare(0, aPrefix.size(), aPrefix) == 0;
}

// Callback for ForEachNode: aUserData points to the table name, which must outlive the walk.
// References that already name a table keep it.
void QualifySelectionVisit(void* aUserData, TqvSqlNode* aNode, void*)
{
  auto* ref = dynamic_cast<TqvSqlFieldRef*>(aNode);
  if (ref && ref->GetTableName().empty())
    ref->SetTableName(*static_cast<const std::u16string*>(aUserData));
}

}  // namespace

void AddUniqueColumn(TqvColumnList& aColumns, std::u16string aName, TqvSqlNode* aNode)
{
  if (!aColumns.ContainsName(aName)) {
    aColumns.AddColumn(std::move(aName), aNode);
    return;
  }
  // Numbering starts at 2 because the unsuffixed name counts as the first. With A and A_2 taken,
  // the next A becomes A_3.
  for (int32_t n = 2;; ++n) {
    std::u16string suffix = u"_" + platform::IntToStr(n);
    // The suffix is never cut, only the name: a 128-character name keeps 126 characters before
    // "_2" and 125 before "_10". The comparison prevents the unsigned subtraction from wrapping.
    size_t keep = MaxColumnNameLength > suffix.size() ? MaxColumnNameLength - suffix.size() : 0;
    std::u16string candidate = aName.substr(0, std::min(keep, aName.size())) + suffix;
    if (!aColumns.ContainsName(candidate)) {
      aColumns.AddColumn(std::move(candidate), aNode);
      return;
    }
  }
}

// Succeeds only when the expression comes down to a single factor and that factor is a column; a
// missing expression gives nullptr as well.
TqvSqlFieldRef* SqlSelectionColumnRef(TqvSqlSelection* aItem)
{
  if (!aItem || !aItem->GetExpression())
    return nullptr;
  auto* column = dynamic_cast<TqvSqlFacColumn*>(aItem->GetExpression()->GetSingleFactor());
  return column ? column->GetFieldRef() : nullptr;
}

// ---------------------------------------------------------------------------
// TqvSqlSelection

TqvSqlSelection::~TqvSqlSelection() = default;

void TqvSqlSelection::SetExpression(TqvSqlSimpleExpression* aExpression)
{
  fExpression.reset(aExpression);
}

void TqvSqlSelection::SetAlias(TqvSqlColumn* aAlias)
{
  fAlias.reset(aAlias);
}

std::u16string TqvSqlSelection::GetAliasName() const
{
  return fAlias ? fAlias->GetColumnName() : std::u16string();
}

// An item without expression reports failure, which also ends the collection of the whole list.
bool TqvSqlSelection::CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns)
{
  return fExpression && fExpression->CollectColumnsOfTable(aTable, aColumns);
}

// aStrict selects the question: whether the expression is itself an aggregate, or merely whether
// it contains one somewhere.
bool TqvSqlSelection::ContainsAggregate(bool aStrict)
{
  if (!fExpression)
    return false;
  return aStrict ? fExpression->IsAggregate(true) : fExpression->ContainsAggregate();
}

bool TqvSqlSelection::HasColumnReference()
{
  return fExpression && fExpression->HasColumnReference();
}

bool TqvSqlSelection::ReferencesTable(std::u16string_view aTable)
{
  return fExpression && fExpression->ReferencesTable(aTable);
}

bool TqvSqlSelection::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return fExpression && fExpression->ReferencesColumn(aTable, aColumn);
}

bool TqvSqlSelection::DependsOnContext(TqvSqlContext& aContext)
{
  return fExpression && fExpression->DependsOnContext(aContext);
}

bool TqvSqlSelection::Rewrite()
{
  return fExpression && fExpression->Rewrite();
}

void TqvSqlSelection::AddToColumnList(TqvSqlColumnListOwner& aStatement)
{
  std::u16string name;
  // The alias is taken as written; only a name derived from the expression is passed through
  // qvMakeIdentifier.
  if (fAlias) {
    name = fAlias->GetColumnName();
  } else if (fExpression) {
    fExpression->GetName(nullptr, name);
    name = qvMakeIdentifier(name);
  }
  // The column gets a plain pointer to the expression, so the item must live as long as the column
  // uses it.
  AddUniqueColumn(aStatement.GetColumnList(), std::move(name), fExpression.get());
}

void TqvSqlSelection::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlSelection>(aSource);
  // Children are cloned, not shared, because each item owns its expression and alias.
  fExpression = CloneChild(source.fExpression);
  fAlias = CloneChild(source.fAlias);
}

bool TqvSqlSelection::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlSelection>(aOther);
  return other && NodesEqual(fExpression.get(), other->fExpression.get()) &&
         NodesEqual(fAlias.get(), other->fAlias.get());
}

TqvFieldType TqvSqlSelection::GetDataType(TqvSqlContext* aContext)
{
  if (!fExpression)
    RaiseStatementError(u"Selection without expression");
  return fExpression->GetDataType(aContext);
}

void TqvSqlSelection::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // The order must mirror SaveToPSM: the required expression first, then the optional alias.
  fExpression = aReader.ReadNodeAs<TqvSqlSimpleExpression>(this);
  fAlias = aReader.ReadOptionalNodeAs<TqvSqlColumn>(this);
}

void TqvSqlSelection::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  // The stored form has no marker for a missing expression, so such an item is refused before
  // anything is written.
  if (!fExpression)
    RaiseStatementError(u"Selection without expression");
  aWriter.WriteNode(*fExpression);
  aWriter.WriteOptionalNode(fAlias.get());
}

std::u16string TqvSqlSelection::ToString() const
{
  std::u16string text = fExpression ? fExpression->ToString() : std::u16string();
  // No blank is added after AS, so the separator has to come from the alias's own text.
  if (fAlias)
    text += u" AS" + fAlias->ToString();
  return text;
}

void TqvSqlSelection::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fExpression.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fAlias.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// ---------------------------------------------------------------------------
// TqvSqlSelectionList

TqvSqlSelectionList::TqvSqlSelectionList(TqvSqlNode* aParent) : TqvSqlNodeList(aParent)
{
  // With base ownership on, a selection standing in two entries would be freed twice.
  SetOwnsItems(false);
}

TqvSqlSelectionList::~TqvSqlSelectionList()
{
  FreeItems();
}

void TqvSqlSelectionList::FreeItems()
{
  // Distinct pointers are gathered before anything is freed. Entries A, B, A give A and B, and
  // each is freed once.
  std::vector<TqvSqlNode*> items;
  for (int32_t i = 0; i < GetCount(); ++i)
    if (std::find(items.begin(), items.end(), GetItem(i)) == items.end())
      items.push_back(GetItem(i));
  // Emptied before the objects go, so the list does not hold pointers to freed selections.
  Clear();
  for (TqvSqlNode* item : items)
    platform::TFreeObject()(item);
}

TqvSqlSelection* TqvSqlSelectionList::GetSelection(int32_t aIndex) const
{
  auto* selection = dynamic_cast<TqvSqlSelection*>(GetItem(aIndex));
  if (!selection)
    RaiseStatementError(u"Select list item is no selection");
  return selection;
}

// Takes the node over even when it fails: a refused node is freed here, and the caller must not
// free it again. A null node skips the class check and is left to the base list.
TqvSqlNode* TqvSqlSelectionList::Add(TqvSqlNode* aNode)
{
  if (aNode && !dynamic_cast<TqvSqlSelection*>(aNode)) {
    platform::TFreeObject()(aNode);
    RaiseStatementError(u"Select list item is no selection");
  }
  try {
    return TqvSqlNodeList::Add(aNode);
  } catch (...) {
    // The node is freed only if it is in no entry; one that already stands in the list is still
    // freed by FreeItems.
    if (IndexOf(aNode) < 0)
      platform::TFreeObject()(aNode);
    throw;
  }
}

void TqvSqlSelectionList::Delete(int32_t aIndex)
{
  // Rebuilds the entries without the one removed; nothing is freed.
  std::vector<TqvSqlNode*> items;
  for (int32_t i = 0; i < GetCount(); ++i)
    if (i != aIndex)
      items.push_back(GetItem(i));
  // The check comes before Clear, so a bad index leaves the entries as they were.
  if (aIndex < 0 || aIndex >= GetCount())
    (void)GetItem(aIndex);  // raises the list's index error
  Clear();
  // Only the entry at aIndex is dropped. Deleting entry 1 of A, B, A leaves A, A; deleting entry 0
  // leaves B, A, and the list still frees A later.
  for (TqvSqlNode* item : items)
    TqvSqlNodeList::Add(item);
}

// One call changes at most one item, so a caller that wants all rewrites done has to repeat it
// until it returns false.
bool TqvSqlSelectionList::Rewrite()
{
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetSelection(i)->Rewrite())
      return true;
  return false;
}

bool TqvSqlSelectionList::ReferencesTable(std::u16string_view aTable)
{
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetSelection(i)->ReferencesTable(aTable))
      return true;
  return false;
}

bool TqvSqlSelectionList::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetSelection(i)->ReferencesColumn(aTable, aColumn))
      return true;
  return false;
}

bool TqvSqlSelectionList::DependsOnContext(TqvSqlContext& aContext)
{
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetSelection(i)->DependsOnContext(aContext))
      return true;
  return false;
}

// Names gathered before a failing item are not taken back out of aColumns. An empty list succeeds.
bool TqvSqlSelectionList::CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns)
{
  for (int32_t i = 0; i < GetCount(); ++i)
    if (!GetSelection(i)->CollectColumnsOfTable(aTable, aColumns))
      return false;
  return true;
}

// With a non-empty name, an empty list counts as qualified.
bool TqvSqlSelectionList::AllQualifiedBy(std::u16string_view aTable) const
{
  if (aTable.empty())
    return false;
  std::u16string prefix = UpperUserLocale(aTable) + u".";
  for (int32_t i = 0; i < GetCount(); ++i)
    if (!TextQualifiedBy(*GetSelection(i), prefix))
      return false;
  return true;
}

void TqvSqlSelectionList::QualifyColumns(std::u16string_view aTable)
{
  if (aTable.empty())
    return;
  std::u16string prefix = UpperUserLocale(aTable) + u".";
  // The visitor needs a real string to point to, and the references receive the caller's spelling,
  // not the upper-cased form used for comparing.
  std::u16string table(aTable);
  for (int32_t i = 0; i < GetCount(); ++i) {
    TqvSqlSelection* item = GetSelection(i);
    if (!TextQualifiedBy(*item, prefix) && item->GetExpression())
      item->GetExpression()->ForEachNode(&QualifySelectionVisit, &table, nullptr, false);
  }
}

std::u16string TqvSqlSelectionList::ToString() const
{
  std::u16string text;
  for (int32_t i = 0; i < GetCount(); ++i) {
    if (i > 0)
      text += u",";
    text += GetItem(i)->ToString();
  }
  return text;
}

void TqvSqlSelectionList::Assign(const TqvSqlNode& aSource)
{
  (void)AssignSource<TqvSqlSelectionList>(aSource);
  // The list has base ownership switched off, so entries replaced without this step would leak.
  FreeItems();
  TqvSqlNodeList::Assign(aSource);
}

}  // namespace quill
