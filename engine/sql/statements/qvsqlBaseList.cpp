// The generic node list, apart from the node base: a list reads its items
// through the class registry, which makes lock nodes through the base.
#include "engine/sql/statements/qvsqlBase.h"

#include <algorithm>

#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/SysUtils.h"

namespace quill {

// Keeps an ordered array of node pointers and carries out the node operations by passing them to
// each item in turn. Whether the list frees its items depends on fOwnsItems, which Add, Insert and
// Clear consult. Copying and loading both empty the list first and then refill it through Add.
QV_IMPLEMENT_SQL_NODE(TqvSqlNodeList, TqvSqlNode)

TqvSqlNodeList::TqvSqlNodeList(TqvSqlNode* aParent) : TqvSqlNode(aParent), fItemOwner(aParent) {}

TqvSqlNodeList::~TqvSqlNodeList()
{
  Clear();
}

TqvSqlNode* TqvSqlNodeList::Add(TqvSqlNode* aNode)
{
  // With an owning list the guard frees aNode if push_back throws; release then hands it to the
  // list. A non-owning list leaves the guard empty.
  TqvSqlNodePtr guard(fOwnsItems ? aNode : nullptr);
  fItems.push_back(aNode);
  (void)guard.release();
  return aNode;
}

void TqvSqlNodeList::Insert(int32_t aIndex, TqvSqlNode* aNode)
{
  TqvSqlNodePtr guard(fOwnsItems ? aNode : nullptr);
  // An index equal to the count appends: with three items, 3 is accepted and 4 raises. On a raise
  // an owning list has already taken aNode, so the guard frees it.
  if (aIndex < 0 || aIndex > GetCount())
    throw platform::EListError(platform::Format(u"List index out of bounds (%d)", {aIndex}));
  fItems.insert(fItems.begin() + aIndex, aNode);
  (void)guard.release();
}

int32_t TqvSqlNodeList::IndexOf(const TqvSqlNode* aNode) const noexcept
{
  // Compares addresses, not contents: an equal copy is not found.
  auto it = std::find(fItems.begin(), fItems.end(), aNode);
  return it == fItems.end() ? -1 : static_cast<int32_t>(it - fItems.begin());
}

TqvSqlNode* TqvSqlNodeList::GetItem(int32_t aIndex) const
{
  if (aIndex < 0 || aIndex >= GetCount())
    throw platform::EListError(platform::Format(u"List index out of bounds (%d)", {aIndex}));
  return fItems[aIndex];
}

void TqvSqlNodeList::Clear()
{
  decltype(fItems) items;
  // The array is emptied before any item is freed, so a destructor that reaches back into this
  // list finds no half-freed entries.
  items.swap(fItems);
  if (fOwnsItems)
    for (TqvSqlNode* item : items)
      platform::TFreeObject()(item);
}

bool TqvSqlNodeList::ListsEqual(const TqvSqlNodeList* a, const TqvSqlNodeList* b)
{
  return NodesEqual(a, b);
}

void TqvSqlNodeList::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlNodeList>(aSource);
  Clear();
  for (TqvSqlNode* item : source.fItems)
    Add(item->Clone(fItemOwner).release());
}

bool TqvSqlNodeList::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlNodeList>(aOther);
  // Equal counts keep the index into the other list within range below; order matters.
  if (!other || other->GetCount() != GetCount())
    return false;
  for (int32_t i = 0; i < GetCount(); ++i)
    if (!fItems[i]->IsEqual(*other->fItems[i]))
      return false;
  return true;
}

void TqvSqlNodeList::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  Clear();
  int32_t count = aReader.ReadCount(6);
  for (int32_t i = 0; i < count; ++i)
    Add(aReader.ReadNode(this).release());
}

void TqvSqlNodeList::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteInt32(GetCount());
  for (const TqvSqlNode* item : fItems)
    aWriter.WriteNode(*item);
}

std::u16string TqvSqlNodeList::ToString() const
{
  std::u16string text;
  for (const TqvSqlNode* item : fItems) {
    // Tests the text so far, not the position: items "", "a", "b" give "a, b".
    if (!text.empty())
      text += u", ";
    text += item->ToString();
  }
  return text;
}

void TqvSqlNodeList::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  // The callback must not add or remove items here, as that would invalidate the running
  // iteration.
  for (TqvSqlNode* item : fItems)
    item->ForEachNode(aCallback, aUserData, aData, aIncludeQueries);
}

}  // namespace quill
