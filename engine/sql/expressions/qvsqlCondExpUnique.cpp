#include "engine/sql/expressions/qvsqlCondExpUnique.h"

#include <bit>
#include <cstring>

#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/qvsqlException.h"
#include "platform/Locales.h"

namespace quill {

using platform::Variant;

namespace {

uint32_t Fold64(uint64_t aBits) noexcept
{
  return static_cast<uint32_t>(aBits) ^ static_cast<uint32_t>(aBits >> 32);
}

}  // namespace

uint32_t SqlVariantHash(const Variant& aValue, uint32_t aLocale, uint32_t aFlags, std::vector<uint8_t>* aBuffer)
{
  switch (aValue.Type()) {
    case platform::varSmallInt:
      return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(aValue.AsInteger())));
    case platform::varBoolean:
      // True is the 16-bit -1, sign-extended.
      return aValue.AsBoolean() ? 0xFFFFFFFFu : 0u;
    case platform::varInteger:
      return static_cast<uint32_t>(aValue.AsInteger());
    case platform::varLongWord:
      return static_cast<uint32_t>(aValue.AsInt64());
    case platform::varSingle:
      return std::bit_cast<uint32_t>(aValue.AsSingle());
    case platform::varDouble:
    case platform::varDate:
      return Fold64(std::bit_cast<uint64_t>(aValue.AsDouble()));
    case platform::varCurrency:
      return Fold64(static_cast<uint64_t>(aValue.AsCurrency().Scaled));
    case platform::varInt64:
      return Fold64(static_cast<uint64_t>(aValue.AsInt64()));
    case platform::varUInt64:
      return Fold64(aValue.AsUInt64());
    case platform::varShortInt:
      return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(aValue.AsInteger())));
    case platform::varByte:
    case platform::varWord:
      return static_cast<uint32_t>(aValue.AsInteger());
    case platform::varString: {
      std::vector<uint8_t> local;
      std::vector<uint8_t>& key = aBuffer ? *aBuffer : local;
      if (!platform::LCMapSortKey(aLocale, aFlags, aValue.AsString(), key))
        throw NewOSError<EqvInternalSQLException>(0, u"SqlVariantHash/LCMapStringW");
      uint32_t h = 0;
      for (uint8_t b : key) {
        if (b == 0)
          break;
        h = b ^ std::rotl(h, 1);
      }
      return h;
    }
    default:
      return 0;
  }
}

uint32_t SqlVariantHash(const Variant& aValue, const TqvLocaleDescriptor* aLocale, std::vector<uint8_t>* aBuffer)
{
  return SqlVariantHash(aValue, aLocale ? aLocale->GetLocale() : 0, aLocale ? aLocale->GetCompareFlags() : 0,
                        aBuffer);
}

QV_IMPLEMENT_CLASS(TqvSqlUniqueVariantList, platform::TObject)

TqvSqlUniqueVariantList::TqvSqlUniqueVariantList(const TqvLocaleDescriptor* aLocale)
    : fLocale(aLocale), fBuckets(InitialBucketCount, -1)
{
}

bool TqvSqlUniqueVariantList::Add(const Variant& aValue)
{
  const uint32_t hash = SqlVariantHash(aValue, fLocale, &fKeyBuffer);
  const uint32_t bucket = hash % BucketCount();
  for (int32_t i = fBuckets[bucket]; i >= 0; i = fEntries[static_cast<size_t>(i)].Next) {
    const Variant& stored = fEntries[static_cast<size_t>(i)].Value;
    if (fHashes[static_cast<size_t>(i)] == hash && SqlCompareVariantsNullEqual(stored, aValue, 0, 0) == qvSqlOrderEqual)
      return false;
  }
  TSqlHashEntry& entry = fEntries.emplace_back();
  entry.Value = aValue;
  entry.Next = fBuckets[bucket];
  fHashes.push_back(hash);
  fBuckets[bucket] = static_cast<int32_t>(fEntries.size() - 1);
  if (fEntries.size() > 2 * fBuckets.size())
    Grow();
  return true;
}

void TqvSqlUniqueVariantList::Grow()
{
  const size_t count = fBuckets.size() * 2 + 1;
  fBuckets.assign(count, -1);
  for (size_t i = 0; i < fEntries.size(); ++i) {
    const uint32_t bucket = fHashes[i] % static_cast<uint32_t>(count);
    fEntries[i].Next = fBuckets[bucket];
    fBuckets[bucket] = static_cast<int32_t>(i);
  }
}

void TqvSqlUniqueVariantList::Clear()
{
  fEntries.clear();
  fHashes.clear();
  fBuckets.assign(InitialBucketCount, -1);
}

}  // namespace quill
