/*
 * Holds the rows of a VALUES clause as a list of rows, where a row starts either as compact
 * literal entries or as a list of item nodes. Readers that need only a kind, a constant or raw
 * bytes are served from the entries. A call that needs nodes goes through Expand, which builds the
 * item trees once and drops the entries, so a row moves from compact to expanded and code here
 * must cope with both forms. The outer list can also join the rows of several statements, and it
 * records the row indexes where a later statement begins so that StartsStatement can find the
 * boundaries again.
 */
#include "engine/sql/query/qvsqlTableExpValues.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"

namespace quill {

using platform::Variant;

QV_IMPLEMENT_SQL_NODE(TqvSqlValueItem, TqvSqlNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlValueList, TqvSqlNodeList)
QV_IMPLEMENT_SQL_NODE(TqvSqlValueListList, TqvSqlNodeList)

namespace {

// Callback for ForEachNode: aUserData points to a bool that is set on a field reference and left
// alone otherwise, so the caller must start it at false.
void FindName(void* aUserData, TqvSqlNode* aNode, void*)
{
  if (aNode->Is<TqvSqlFieldRef>())
    *static_cast<bool*>(aUserData) = true;
}

// Takes the items of aList out of it without freeing them.
std::vector<TqvSqlNode*> Detach(TqvSqlNodeList& aList)
{
  std::vector<TqvSqlNode*> items;
  for (int32_t i = 0; i < aList.GetCount(); ++i)
    items.push_back(aList.GetItem(i));
  // Clear would free the items while the list owns them. Ownership is switched off around it and
  // back on afterwards, so the list can be filled again; until then the returned raw pointers are
  // the only hold on the nodes.
  aList.SetOwnsItems(false);
  aList.Clear();
  aList.SetOwnsItems(true);
  return items;
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvSqlValueItem

TqvSqlValueItem::~TqvSqlValueItem() = default;

// Takes ownership and frees the expression held before. A row works out its constant flag when the
// item is added, so an expression set after that does not change the flag.
void TqvSqlValueItem::SetExpression(TqvSqlSimpleExpression* aExpression)
{
  fExpression.reset(aExpression);
}

// DEFAULT and a missing expression (NULL) count as constant. With a context the expression
// decides; without one, cheap tests run first and the full independence check comes last.
bool TqvSqlValueItem::IsConstant(TqvSqlContext* aContext)
{
  if (fDefault || !fExpression)
    return true;
  if (aContext)
    return fExpression->IsIndependent(*aContext, false);
  // Literals and operators between them (the rows of most INSERTs) name
  // nothing and are independent: no walk and no scratch context for them.
  bool literals = true;
  for (int32_t t = 0; literals && t < fExpression->GetTermCount(); ++t) {
    const TqvSqlTerm& term = *fExpression->GetTerm(t);
    // The class must be exactly TqvSqlFacLit: a factor of another class, even a derived one, ends
    // the scan and leaves the answer to the walk below.
    for (int32_t f = 0; literals && f < term.GetFactorCount(); ++f)
      literals = &term.GetFactor(f)->ClassType() == &TqvSqlFacLit::ClassInfo;
  }
  if (literals)
    return true;
  // Without a context nothing resolves a name: an expression naming
  // anything is not constant. The rest answers as with any context.
  bool named = false;
  // The last argument takes the walk into subqueries too, so a field named only inside one also
  // makes the expression non-constant.
  fExpression->ForEachNode(&FindName, &named, nullptr, true);
  if (named)
    return false;
  TqvSqlContext scratch(nullptr, 0);
  return fExpression->IsIndependent(scratch, false);
}

bool TqvSqlValueItem::ReferencesTable(std::u16string_view aTable)
{
  return fExpression && fExpression->ReferencesTable(aTable);
}

bool TqvSqlValueItem::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return fExpression && fExpression->ReferencesColumn(aTable, aColumn);
}

void TqvSqlValueItem::Unbind()
{
  if (fExpression)
    fExpression->Unprepare();
}

void TqvSqlValueItem::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlValueItem>(aSource);
  fExpression.reset();
  fDefault = source.fDefault;
  fExpression = CloneChild(source.fExpression);
}

bool TqvSqlValueItem::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlValueItem>(aOther);
  return other && other->fDefault == fDefault && NodesEqual(fExpression.get(), other->fExpression.get());
}

int32_t TqvSqlValueItem::GetDecimals(TqvSqlContext* aContext)
{
  return fExpression ? fExpression->GetDecimals(aContext) : 0;
}

// Without an expression the size is 1, not 0, while GetDecimals gives 0 and GetDataType throws.
// Callers must therefore sort out NULL and DEFAULT before asking for a type.
int32_t TqvSqlValueItem::GetSize(TqvSqlContext* aContext)
{
  return fExpression ? fExpression->GetSize(aContext) : 1;
}

TqvFieldType TqvSqlValueItem::GetDataType(TqvSqlContext* aContext)
{
  if (!fExpression)
    throw EqvInternalSQLException(u"undefined");
  return fExpression->GetDataType(aContext);
}

// Reads in the order SaveToPSM writes: the DEFAULT flag, then the optional expression. Changing
// one side alone would misread the stream.
void TqvSqlValueItem::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fExpression.reset();
  fDefault = aReader.ReadBoolean();
  fExpression = aReader.ReadOptionalNodeAs<TqvSqlSimpleExpression>(this);
}

void TqvSqlValueItem::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteBoolean(fDefault);
  aWriter.WriteOptionalNode(fExpression.get());
}

// The DEFAULT flag wins over an expression, and an item with neither prints as NULL.
std::u16string TqvSqlValueItem::ToString() const
{
  if (fDefault)
    return u"DEFAULT ";
  if (fExpression)
    return fExpression->ToString();
  return u"NULL ";
}

void TqvSqlValueItem::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fExpression.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// ---------------------------------------------------------------------------
// TqvSqlValueList

TqvSqlValueList::~TqvSqlValueList() = default;

// Empty entries are refused because an empty fEntries is how the other methods recognise a row
// that is already expanded.
TqvSqlValueList* TqvSqlValueList::MakeCompact(TEntries&& aEntries, TqvSqlNode* aParent)
{
  platform::Assert(!aEntries.empty());
  TqvSqlOwned<TqvSqlValueList> row(platform::Create<TqvSqlValueList>(aParent));
  row->fEntries = std::move(aEntries);
  return row.release();
}

// Callable on a const row because only the representation changes, not the values. It does nothing
// on an expanded row, so callers may invoke it freely.
void TqvSqlValueList::Expand() const
{
  if (fEntries.empty())
    return;
  auto* self = const_cast<TqvSqlValueList*>(this);
  // The items are built completely in this local vector before the entries are dropped. If
  // building one throws, the row is still compact and the finished items are freed.
  std::vector<TqvSqlOwned<TqvSqlValueItem>> items;
  items.reserve(fEntries.size());
  for (const TEntry& entry : fEntries) {
    TqvSqlOwned<TqvSqlValueItem> item(platform::Create<TqvSqlValueItem>(self));
    if (entry.Kind == TEntry::TKind::Default) {
      item->SetDefault(true);
    } else if (entry.Kind != TEntry::TKind::Null) {
      // The tree the parser makes for a literal alone.
      TqvSqlOwned<TqvSqlSimpleExpression> expression(platform::Create<TqvSqlSimpleExpression>(item.get()));
      TqvSqlTerm* term = expression->AddNewTerm();
      term->SetAddOp(qvAddOpPlus);
      auto* factor = static_cast<TqvSqlFacLit*>(term->AddFactor(platform::Create<TqvSqlFacLit>(term)));
      factor->SetMulOp(qvMulOpTimes);
      switch (entry.Kind) {
        case TEntry::TKind::Integer: {
          TqvSqlOwned<TqvSqlIntegerLiteral> literal(platform::Create<TqvSqlIntegerLiteral>(factor));
          literal->SetValue(entry.Integer);
          factor->SetOperand(literal.release());
          break;
        }
        case TEntry::TKind::Float: {
          TqvSqlOwned<TqvSqlFloatLiteral> literal(platform::Create<TqvSqlFloatLiteral>(factor));
          literal->SetToken(entry.Token);
          factor->SetOperand(literal.release());
          break;
        }
        // Only strings arrive here: DEFAULT and NULL were handled before the switch, integers and
        // floats by their own cases.
        default: {
          TqvSqlOwned<TqvSQLStringLiteral> literal(platform::Create<TqvSQLStringLiteral>(factor));
          literal->AddToken(entry.Token);
          literal->SetWide(false);
          factor->SetOperand(literal.release());
          break;
        }
      }
      item->SetExpression(expression.release());
    }
    items.push_back(std::move(item));
  }
  self->fEntries.clear();
  self->fEntries.shrink_to_fit();
  self->Reserve(static_cast<int32_t>(items.size()));
  // The base Add is called directly, skipping the type and constancy checks of this class: the
  // items were just made here and are literals, NULL or DEFAULT, which leave the constant flag as
  // it is.
  for (TqvSqlOwned<TqvSqlValueItem>& item : items)
    self->TqvSqlNodeList::Add(item.release());
}

// Answers from the compact entries without building nodes. False means only that no literal is
// available this way: it is returned for DEFAULT, for NULL and for any item of an expanded row.
bool TqvSqlValueList::GetItemConstant(int32_t aIndex, Variant& aValue, TqvFieldType& aType) const
{
  if (fEntries.empty())
    return false;
  const TEntry& entry = fEntries.at(static_cast<size_t>(aIndex));
  switch (entry.Kind) {
    case TEntry::TKind::Integer:
      aValue = Variant(entry.Integer);
      // The 32-bit range is symmetric: 2147483647 and -2147483647 are qvtInt32, while 2147483648
      // and -2147483648 are qvtInt64.
      aType = entry.Integer >= -2147483647 && entry.Integer <= 2147483647 ? qvtInt32 : qvtInt64;
      return true;
    case TEntry::TKind::Float:
      aValue = Variant(TqvSqlFloatLiteral::TextValue(TokenText(entry.Token)));
      aType = qvtDouble;
      return true;
    case TEntry::TKind::String:
      aValue = Variant(TqvSQLStringLiteral::TokenValue(entry.Token));
      aType = qvtNullString;
      return true;
    default:
      return false;
  }
}

// Gives integers and plain strings as raw bytes without making a Variant. On false the caller
// needs another route, such as GetItemConstant; that covers floats, DEFAULT, NULL, expanded rows
// and strings that need conversion.
bool TqvSqlValueList::GetItemBytes(int32_t aIndex, TqvFieldType& aType, const uint8_t*& aData, int32_t& aLength,
                                   uint8_t (&aScratch)[8]) const
{
  static_assert(std::endian::native == std::endian::little, "the characters are read as UTF-16LE bytes");
  if (fEntries.empty())
    return false;
  const TEntry& entry = fEntries.at(static_cast<size_t>(aIndex));
  switch (entry.Kind) {
    case TEntry::TKind::Integer:
      // Writes the value lowest byte first: 258 becomes 2, 1 and six zeros. All 8 bytes are filled
      // and reported even when the type is qvtInt32. aData then points into aScratch, so it is
      // valid only while the caller keeps that buffer.
      for (size_t k = 0; k < 8; ++k)
        aScratch[k] = uint8_t(uint64_t(entry.Integer) >> (8 * k));
      aType = entry.Integer >= -2147483647 && entry.Integer <= 2147483647 ? qvtInt32 : qvtInt64;
      aData = aScratch;
      aLength = 8;
      return true;
    case TEntry::TKind::String: {
      // A doubled quote is one character of the value: the conversion
      // reads it.
      const std::u16string_view text = TokenUnquotedView(entry.Token);
      if (text.empty())
        return false;
      for (const char16_t c : text)
        if (c == u'\'' || c == 0)
          return false;
      aType = qvtNullString;
      // No characters are copied: aData points at the token's own text, which must outlive the use
      // of the bytes. The length counts bytes, so abc gives 6.
      aData = reinterpret_cast<const uint8_t*>(text.data());
      aLength = static_cast<int32_t>(text.size() * 2);
      return true;
    }
    default:
      return false;
  }
}

TqvSqlNode* TqvSqlValueList::Add(TqvSqlNode* aNode)
{
  auto* item = dynamic_cast<TqvSqlValueItem*>(aNode);
  if (!item) {
    // Add takes over the node even when it refuses it: this holder frees it while the exception
    // leaves.
    TqvSqlNodePtr refused(aNode);
    RaiseIncompatibleNode(*aNode);
  }
  // The flag can only go from true to false here. Once an item is not constant, later ones are no
  // longer examined. Passing no context means an item that names a field counts as not constant.
  fConstant = fConstant && item->IsConstant(nullptr);
  return TqvSqlNodeList::Add(aNode);
}

// Asking for one item expands the whole row, so loops that can be answered from the entries should
// test IsCompact first, as the methods below do.
TqvSqlValueItem* TqvSqlValueList::GetValueItem(int32_t aIndex) const
{
  Expand();
  return static_cast<TqvSqlValueItem*>(GetItem(aIndex));
}

// Literal entries reference no table and no column and hold nothing bound.
bool TqvSqlValueList::ReferencesTable(std::u16string_view aTable)
{
  if (IsCompact())
    return false;
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetValueItem(i)->ReferencesTable(aTable))
      return true;
  return false;
}

bool TqvSqlValueList::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  if (IsCompact())
    return false;
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetValueItem(i)->ReferencesColumn(aTable, aColumn))
      return true;
  return false;
}

void TqvSqlValueList::Unbind()
{
  if (IsCompact())
    return;
  for (int32_t i = 0; i < GetCount(); ++i)
    GetValueItem(i)->Unbind();
}

void TqvSqlValueList::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlValueList>(aSource);
  // Only nodes are cloned, so a compact source is expanded first; the copy is an expanded row as
  // well.
  source.Expand();
  Clear();
  fEntries.clear();
  // Add only lowers the flag, so it must be true again before the new items are added.
  fConstant = true;
  for (int32_t i = 0; i < source.GetCount(); ++i)
    Add(source.GetItem(i)->Clone(this).release());
}

bool TqvSqlValueList::IsEqual(const TqvSqlNode& aOther) const
{
  // Both rows are expanded before comparing, so a compact row and an expanded one with the same
  // items compare as equal.
  Expand();
  if (const auto* other = dynamic_cast<const TqvSqlValueList*>(&aOther))
    other->Expand();
  return TqvSqlNodeList::IsEqual(aOther);
}

void TqvSqlValueList::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  Expand();
  TqvSqlNodeList::SaveToPSM(aWriter);
}

void TqvSqlValueList::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  Clear();
  fEntries.clear();
  fConstant = true;
  int32_t count = aReader.ReadCount(6);
  for (int32_t i = 0; i < count; ++i)
    Add(aReader.ReadNodeAs<TqvSqlValueItem>(this).release());
}

std::u16string TqvSqlValueList::ToString() const
{
  Expand();
  std::u16string text = u"(";
  for (int32_t i = 0; i < GetCount(); ++i) {
    if (i)
      text += u", ";
    text += GetItem(i)->ToString();
  }
  return text + u")";
}

// Works on both forms without expanding. The row (5, NULL, DEFAULT) gives Expression, Null and
// Default.
IqvSqlValueList::TItemKind TqvSqlValueList::GetItemKind(int32_t aIndex) const
{
  if (!fEntries.empty()) {
    const TEntry::TKind kind = fEntries.at(static_cast<size_t>(aIndex)).Kind;
    return kind == TEntry::TKind::Default ? TItemKind::Default
                                          : kind == TEntry::TKind::Null ? TItemKind::Null : TItemKind::Expression;
  }
  const TqvSqlValueItem* item = GetValueItem(aIndex);
  if (item->GetDefault())
    return TItemKind::Default;
  return item->IsNull() ? TItemKind::Null : TItemKind::Expression;
}

// DEFAULT and NULL give nullptr and leave the row compact; asking for a literal expands the row,
// as a node must exist to be returned. The row keeps ownership of that node.
TqvSqlNode* TqvSqlValueList::GetItemExpression(int32_t aIndex) const
{
  if (!fEntries.empty()) {
    const TEntry::TKind kind = fEntries.at(static_cast<size_t>(aIndex)).Kind;
    if (kind == TEntry::TKind::Default || kind == TEntry::TKind::Null)
      return nullptr;
    Expand();
  }
  const auto* item = static_cast<const TqvSqlValueItem*>(GetItem(aIndex));
  return item->GetDefault() ? nullptr : item->GetExpression();
}

// ---------------------------------------------------------------------------
// TqvSqlValueListList

TqvSqlNode* TqvSqlValueListList::Add(TqvSqlNode* aNode)
{
  auto* row = dynamic_cast<TqvSqlValueList*>(aNode);
  if (!row) {
    TqvSqlNodePtr refused(aNode);
    RaiseIncompatibleNode(*aNode);
  }
  fConstant = fConstant && row->IsConstant();
  return TqvSqlNodeList::Add(aNode);
}

TqvSqlValueList* TqvSqlValueListList::GetValueRow(int32_t aIndex) const
{
  return static_cast<TqvSqlValueList*>(GetItem(aIndex));
}

// Moves the rows of aOther to the end and leaves it empty. With 3 rows here and 4 in aOther whose
// starts are {2}, the list ends with 7 rows and starts {3, 5}. A start at row 0 is not recorded,
// so taking rows into an empty list adds no boundary of its own.
void TqvSqlValueListList::TakeRows(TqvSqlValueListList& aOther)
{
  if (&aOther == this || aOther.GetCount() == 0)
    return;
  const int32_t offset = GetCount();
  if (offset > 0)
    fStatementStarts.push_back(offset);
  for (int32_t start : aOther.fStatementStarts)
    fStatementStarts.push_back(offset + start);
  aOther.fStatementStarts.clear();
  for (TqvSqlNode* row : Detach(aOther)) {
    row->MoveTo(this);
    TqvSqlNodeList::Add(row);
  }
}

// Appends the rows of one more statement. They must have been created with this list as parent,
// since they are not moved here as in TakeRows; the span's owners are left empty.
void TqvSqlValueListList::TakeStatementRows(std::span<TqvSqlOwned<TqvSqlValueList>> aRows)
{
  if (aRows.empty())
    return;
  if (GetCount() > 0)
    fStatementStarts.push_back(GetCount());
  for (TqvSqlOwned<TqvSqlValueList>& row : aRows) {
    platform::Assert(row->GetParent() == this);
    TqvSqlNodeList::Add(row.release());
  }
}

bool TqvSqlValueListList::ReferencesTable(std::u16string_view aTable)
{
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetValueRow(i)->ReferencesTable(aTable))
      return true;
  return false;
}

bool TqvSqlValueListList::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetValueRow(i)->ReferencesColumn(aTable, aColumn))
      return true;
  return false;
}

void TqvSqlValueListList::Unbind()
{
  for (int32_t i = 0; i < GetCount(); ++i)
    GetValueRow(i)->Unbind();
}

void TqvSqlValueListList::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlValueListList>(aSource);
  Clear();
  fConstant = true;
  fStatementStarts.clear();
  for (int32_t i = 0; i < source.GetCount(); ++i)
    Add(source.GetItem(i)->Clone(this).release());
  // The boundaries are row indexes, so they stay valid for the clones, which are added in the
  // source's order.
  fStatementStarts = source.fStatementStarts;
}

bool TqvSqlValueListList::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlValueListList>(aOther);
  // Equal rows are not enough: four rows from one statement differ from the same four split as two
  // and two, whose starts are {2}.
  return other && other->fStatementStarts == fStatementStarts && TqvSqlNodeList::IsEqual(aOther);
}

// Tells whether a later statement begins at this row; row 0 gives false. fNextStart remembers the
// next boundary, so reading rows in order needs no search. With starts {3, 5}, row 3 gives true
// and moves it to 1, row 4 gives false, row 5 gives true and moves it to 2. The starts must be
// ascending, which both Take methods keep.
bool TqvSqlValueListList::StartsStatement(int32_t aIndex) const
{
  const size_t count = fStatementStarts.size();
  const size_t next = fNextStart;
  // The remembered position holds only if aIndex lies after the previous start and not beyond the
  // next one. Going back, or asking for the same start twice, fails this and falls to the search.
  // The test against count also catches a position left over from a longer list.
  if ((next >= count || fStatementStarts[next] >= aIndex) &&
      (next == 0 || (next <= count && fStatementStarts[next - 1] < aIndex))) {
    const bool starts = next < count && fStatementStarts[next] == aIndex;
    if (starts)
      fNextStart = next + 1;
    return starts;
  }
  const auto found = std::lower_bound(fStatementStarts.begin(), fStatementStarts.end(), aIndex);
  const bool starts = found != fStatementStarts.end() && *found == aIndex;
  // Puts the position past a start that was hit, or on the next one otherwise, so that reading on
  // from here takes the short path again.
  fNextStart = size_t(found - fStatementStarts.begin()) + (starts ? 1 : 0);
  return starts;
}

void TqvSqlValueListList::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  Clear();
  fConstant = true;
  // No boundaries are read from the stream, so a loaded list counts as the rows of a single
  // statement.
  fStatementStarts.clear();
  int32_t count = aReader.ReadCount(6);
  for (int32_t i = 0; i < count; ++i)
    Add(aReader.ReadNodeAs<TqvSqlValueList>(this).release());
}

// Prints the rows under a single VALUES; statement boundaries do not show in the text.
std::u16string TqvSqlValueListList::ToString() const
{
  std::u16string text = u"VALUES ";
  for (int32_t i = 0; i < GetCount(); ++i) {
    if (i)
      text += u",\r\n";
    text += GetItem(i)->ToString();
  }
  return text;
}


}  // namespace quill
