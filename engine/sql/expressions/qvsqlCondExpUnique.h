// The distinct-value set: tells, for each value of a stream, whether an
// equal value came before (IN lists look each distinct value up once;
// DISTINCT aggregates count or sum each distinct value once).
//
// Values are hashed by SqlVariantHash: integers, floats, Currency and dates
// by their bit patterns, strings through the sort key of their locale, so
// that values the locale treats alike share a chain; NULL, byte arrays and
// other kinds hash to 0. Equality is that of the stored value (strings
// compare code unit by code unit, not through the locale; NULL equals
// NULL).
//
// Chains are chosen by a stronger hash of the same material (the whole
// sort key of a string, SqlVariantHash's bits mixed for other values), so
// texts whose SqlVariantHash coincides still spread. The bucket table starts
// with 967 chains and doubles (plus one, to stay
// odd) whenever the set holds more than two values per chain, so long
// streams stay linear. Nothing stored depends on the bucket count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Objects.h"
#include "platform/Variants.h"

namespace quill {

class TqvLocaleDescriptor;

// One stored value: the next entry of its chain (an index, -1 at the end),
// a word that is not used, and the value.
struct TSqlHashEntry {
  int32_t Next = -1;
  uint32_t Unused = 0;
  platform::Variant Value;
};

// The hash of a value (see the header comment); strings hash through the
// sort key under the descriptor's locale id and comparison flags (0 and 0
// without one). The key is built in aBuffer when given (reused between
// calls), else in a buffer of the call's own. A sort key the platform
// cannot build raises the operating-system error.
uint32_t SqlVariantHash(const platform::Variant& aValue, const TqvLocaleDescriptor* aLocale,
                        std::vector<uint8_t>* aBuffer = nullptr);
// The same with the locale id and flags given directly.
uint32_t SqlVariantHash(const platform::Variant& aValue, uint32_t aLocale, uint32_t aFlags,
                        std::vector<uint8_t>* aBuffer = nullptr);

class TqvSqlUniqueVariantList : public platform::TObject {
  QV_CLASS(TqvSqlUniqueVariantList)

 public:
  static constexpr uint32_t InitialBucketCount = 967;

  // aLocale may be nullptr; it is not owned.
  explicit TqvSqlUniqueVariantList(const TqvLocaleDescriptor* aLocale);

  // True when no equal value was stored yet (a copy is then stored).
  bool Add(const platform::Variant& aValue);
  // Frees every entry and empties every chain.
  void Clear();

  int32_t Count() const noexcept { return static_cast<int32_t>(fEntries.size()); }
  uint32_t BucketCount() const noexcept { return static_cast<uint32_t>(fBuckets.size()); }

 private:
  void Grow();

  const TqvLocaleDescriptor* fLocale;
  std::vector<int32_t> fBuckets;
  std::vector<TSqlHashEntry> fEntries;
  std::vector<uint32_t> fHashes;       // per entry, so growing needs no rehashing of strings
  std::vector<std::u16string> fTexts;  // per entry: a string value's text, else empty
  std::vector<uint8_t> fKeyBuffer;
};

}  // namespace quill
