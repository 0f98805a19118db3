#include "engine/sql/expressions/qvsqlCondExpUnique.h"

#include <bit>
#include <cstring>
#include <string>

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

// A number's hash by its value, whatever its type: the list compares
// numbers by value (an integer literal equals a 64-bit column value, 3
// equals 3.0), so equal numbers must share a chain. Whole numbers hash as
// 64-bit integers, others by their double bits. False for other values.
bool NumberHash(const Variant& aValue, uint32_t& aHash)
{
  switch (aValue.Type()) {
    case platform::varSmallInt:
    case platform::varInteger:
    case platform::varShortInt:
    case platform::varByte:
    case platform::varWord:
    case platform::varLongWord:
    case platform::varInt64:
      aHash = Fold64(static_cast<uint64_t>(aValue.AsInt64()));
      return true;
    case platform::varUInt64:
    case platform::varSingle:
    case platform::varDouble:
    case platform::varCurrency: {
      const double number = aValue.AsDouble();
      if (number >= -9.2e18 && number <= 9.2e18 && number == static_cast<double>(static_cast<int64_t>(number)))
        aHash = Fold64(static_cast<uint64_t>(static_cast<int64_t>(number)));
      else
        aHash = Fold64(std::bit_cast<uint64_t>(number));
      return true;
    }
    default:
      return false;
  }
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
  // The chains are chosen by a stronger hash than SqlVariantHash's: the
  // rotate-xor of a sort key leaves texts that differ only near their end
  // on a few thousand values, which would make long chains. Strings hash
  // their whole sort key (values the locale treats alike still share a
  // chain); other values mix SqlVariantHash's bits.
  uint32_t valueHash = 0;
  if (!NumberHash(aValue, valueHash))
    valueHash = SqlVariantHash(aValue, fLocale, &fKeyBuffer);
  uint64_t mixed = valueHash;
  if (aValue.Type() == platform::varString) {
    mixed = 1469598103934665603ULL;  // FNV-1a over the key's bytes
    for (uint8_t b : fKeyBuffer)
      mixed = (mixed ^ b) * 1099511628211ULL;
  }
  mixed ^= mixed >> 33;
  mixed *= 0xff51afd7ed558ccdULL;
  mixed ^= mixed >> 33;
  const uint32_t hash = static_cast<uint32_t>(mixed);
  const uint32_t bucket = hash % BucketCount();
  // Strings are compared with the stored texts directly (reading a
  // variant's text copies it).
  const bool isText = aValue.Type() == platform::varString;
  const std::u16string text = isText ? aValue.AsString() : std::u16string();
  for (int32_t i = fBuckets[bucket]; i >= 0; i = fEntries[static_cast<size_t>(i)].Next) {
    const size_t k = static_cast<size_t>(i);
    if (fHashes[k] != hash)
      continue;
    const Variant& stored = fEntries[k].Value;
    if (isText && stored.Type() == platform::varString) {
      if (fTexts[k] == text)
        return false;
    } else if (SqlCompareVariantsNullEqual(stored, aValue, 0, 0) == qvSqlOrderEqual) {
      return false;
    }
  }
  TSqlHashEntry& entry = fEntries.emplace_back();
  entry.Value = aValue;
  entry.Next = fBuckets[bucket];
  fHashes.push_back(hash);
  fTexts.push_back(text);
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
  fTexts.clear();
  fBuckets.assign(InitialBucketCount, -1);
}

}  // namespace quill
