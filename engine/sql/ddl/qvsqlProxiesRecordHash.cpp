/*
 * Chains nodes in buckets, where a node and its key share one allocation. AddCurrent and
 * ContainsCurrent gather the members' reference numbers into a key, and AddKey and ContainsKey
 * look it up by bucket and then by whole-key comparison. The member count fixes node size, hash
 * and comparison length, so members are added while the hash is empty. Grow relinks the existing
 * nodes and Clear frees them but keeps the bucket array.
 */
#include "engine/sql/ddl/qvsqlProxiesRecordHash.h"

#include <bit>
#include <cstring>

#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvNRecordHash, platform::TObject)

namespace {

uint32_t Fold(TqvSqlRefNr aRefNr) noexcept
{
  // The unsigned type makes the shift bring in zeros. 0x100000002 has the halves 2 and 1 and folds
  // to 3.
  const auto value = static_cast<uint64_t>(aRefNr);
  return uint32_t(value) ^ uint32_t(value >> 32);
}

// Keys of up to this many members are built on the stack.
constexpr int32_t kStackKey = 16;

}  // namespace

// The buckets are made by the first combination kept: a statement builds a
// hash for every run of an OR condition, and most runs keep few or none.
TqvNRecordHash::TqvNRecordHash() = default;

TqvNRecordHash::TNode* TqvNRecordHash::NewNode(const TqvSqlRefNr* aKey) const
{
  static_assert(sizeof(TNode) % alignof(TqvSqlRefNr) == 0);
  // The key starts at this + 1, right behind the node; the assertion above keeps that address
  // aligned for a reference number.
  auto* node = static_cast<TNode*>(::operator new(sizeof(TNode) + fTables.size() * sizeof(TqvSqlRefNr)));
  node->Next = nullptr;
  std::memcpy(node->Key(), aKey, fTables.size() * sizeof(TqvSqlRefNr));
  return node;
}

void TqvNRecordHash::FreeNode(TNode* aNode) noexcept
{
  ::operator delete(aNode);
}

TqvNRecordHash::~TqvNRecordHash()
{
  Clear();
}

void TqvNRecordHash::AddTable(IqvSqlTableProxy* aTable)
{
  // The key size is fixed by the members: no member joins a filled hash.
  platform::Assert(fCount == 0);
  fTables.push_back(aTable);
}

uint32_t TqvNRecordHash::Hash(const TqvSqlRefNr* aKey, int32_t aCount) noexcept
{
  if (aCount <= 0)
    return 0;
  uint32_t h = Fold(aKey[0]);
  // The rotation makes the order count: {5, 3} gives 3 xor 10 = 9, while {3, 5} gives 5 xor 6 = 3.
  for (int32_t i = 1; i < aCount; ++i)
    h = Fold(aKey[i]) ^ std::rotl(h, 1);
  return h;
}

bool TqvNRecordHash::Equal(const TqvSqlRefNr* a, const TqvSqlRefNr* b) const noexcept
{
  return std::memcmp(a, b, fTables.size() * sizeof(TqvSqlRefNr)) == 0;
}

void TqvNRecordHash::CurrentKey(TqvSqlRefNr* aKey) const
{
  for (size_t i = 0; i < fTables.size(); ++i)
    aKey[i] = fTables[i]->GetRefNr();
}

bool TqvNRecordHash::ContainsKey(const TqvSqlRefNr* aKey) const
{
  // This test also keeps the lookup from indexing the bucket array before AddKey has made it.
  if (fCount == 0)
    return false;
  const uint32_t bucket = Hash(aKey, GetTableCount()) % GetBucketCount();
  for (const TNode* node = fBuckets[bucket]; node; node = node->Next)
    if (Equal(node->Key(), aKey))
      return true;
  return false;
}

bool TqvNRecordHash::AddKey(const TqvSqlRefNr* aKey)
{
  if (ContainsKey(aKey))
    return false;
  if (fBuckets.empty())
    fBuckets.assign(GetBucketCount(), nullptr);
  TNode* node = NewNode(aKey);
  const uint32_t bucket = Hash(aKey, GetTableCount()) % GetBucketCount();
  node->Next = fBuckets[bucket];
  fBuckets[bucket] = node;
  ++fCount;
  // With 59 buckets the 237th key brings the growth to 127. The new node is linked already, so
  // Grow moves it with the rest.
  if (fCount > 4 * int64_t(GetBucketCount()))
    Grow();
  return true;
}

bool TqvNRecordHash::AddCurrent()
{
  TqvSqlRefNr stackKey[kStackKey];
  std::vector<TqvSqlRefNr> heapKey;
  TqvSqlRefNr* key = stackKey;
  if (fTables.size() > size_t(kStackKey)) {
    heapKey.resize(fTables.size());
    key = heapKey.data();
  }
  CurrentKey(key);
  return AddKey(key);
}

bool TqvNRecordHash::ContainsCurrent() const
{
  TqvSqlRefNr stackKey[kStackKey];
  std::vector<TqvSqlRefNr> heapKey;
  TqvSqlRefNr* key = stackKey;
  if (fTables.size() > size_t(kStackKey)) {
    heapKey.resize(fTables.size());
    key = heapKey.data();
  }
  CurrentKey(key);
  return ContainsKey(key);
}

void TqvNRecordHash::Grow()
{
  uint32_t size;
  if (fPrimeIndex < 15) {
    size = qvSqlHashPrimes[++fPrimeIndex];
  } else {
    size = 2 * GetBucketCount() + 1;
    if (size % 3 == 0)
      size = 2 * GetBucketCount() + 3;
  }
  std::vector<TNode*> buckets(size, nullptr);
  for (TNode* chain : fBuckets)
    while (chain) {
      // The link is read first, since the relinking below overwrites it.
      TNode* next = chain->Next;
      const uint32_t bucket = Hash(chain->Key(), GetTableCount()) % size;
      chain->Next = buckets[bucket];
      buckets[bucket] = chain;
      chain = next;
    }
  fBuckets.swap(buckets);
}

void TqvNRecordHash::Clear()
{
  if (fCount == 0)
    return;
  // The loop variable is a reference, so each bucket head ends as nullptr and the array can be
  // filled again at its grown size.
  for (TNode*& chain : fBuckets)
    while (chain) {
      TNode* next = chain->Next;
      FreeNode(chain);
      chain = next;
    }
  fCount = 0;
}

}  // namespace quill
