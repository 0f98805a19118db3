// The record-combination hash: remembers which combinations of current
// records of several table proxies were seen already (the join executor
// suppresses repeated row combinations with it).
//
// The key of a combination is the 64-bit reference number (GetRefNr) of
// each member table, in member order; two keys are equal when every number
// is. Hash: h = low xor high half of the first number; for each further
// number r, h = (low(r) xor high(r)) xor (h rotated left by 1); the bucket
// is h modulo the bucket count. The table starts with the first prime, 59
// buckets (a statement makes a hash for every run of an OR condition, and
// most keep a handful of combinations: a large first array cost more to
// clear than the rows it held), and grows to the next size of the prime
// table when the count exceeds four times the buckets; past the last prime
// it takes 2 x buckets + 1, or 2 x buckets + 3 when the former is divisible
// by 3. The buckets are allocated with the first combination kept.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "platform/Objects.h"

namespace quill {

// The unit's table of primes (hash sizes here and in the row builder's hash
// joins).
inline constexpr uint32_t qvSqlHashPrimes[16] = {59,    127,   257,    521,    1049,   2099,    4201,    8419,
                                                 16843, 33703, 67409, 134837, 269683, 539389, 1078787, 2157587};

class TqvNRecordHash : public platform::TObject {
  QV_CLASS(TqvNRecordHash)
 public:
  TqvNRecordHash();
  ~TqvNRecordHash() override;
  TqvNRecordHash(const TqvNRecordHash&) = delete;
  TqvNRecordHash& operator=(const TqvNRecordHash&) = delete;

  // Appends a member table (not owned).
  void AddTable(IqvSqlTableProxy* aTable);
  int32_t GetTableCount() const noexcept { return static_cast<int32_t>(fTables.size()); }
  // True when the members' current combination was new (and is now kept).
  bool AddCurrent();
  bool ContainsCurrent() const;
  // The same for a key given directly (one number per member table).
  bool AddKey(const TqvSqlRefNr* aKey);
  bool ContainsKey(const TqvSqlRefNr* aKey) const;
  // Forgets every combination.
  void Clear();

  int64_t GetCount() const noexcept { return fCount; }
  uint32_t GetBucketCount() const noexcept
  {
    return fBuckets.empty() ? qvSqlHashPrimes[fPrimeIndex] : static_cast<uint32_t>(fBuckets.size());
  }
  static uint32_t Hash(const TqvSqlRefNr* aKey, int32_t aCount) noexcept;

 private:
  // A node, followed in its allocation by its key (one number per member).
  struct TNode {
    TNode* Next;
    TqvSqlRefNr* Key() noexcept { return reinterpret_cast<TqvSqlRefNr*>(this + 1); }
    const TqvSqlRefNr* Key() const noexcept { return reinterpret_cast<const TqvSqlRefNr*>(this + 1); }
  };
  TNode* NewNode(const TqvSqlRefNr* aKey) const;
  static void FreeNode(TNode* aNode) noexcept;
  void CurrentKey(TqvSqlRefNr* aKey) const;
  bool Equal(const TqvSqlRefNr* a, const TqvSqlRefNr* b) const noexcept;
  void Grow();

  std::vector<IqvSqlTableProxy*> fTables;
  std::vector<TNode*> fBuckets;
  int64_t fCount = 0;
  int32_t fPrimeIndex = 0;
};

}  // namespace quill
