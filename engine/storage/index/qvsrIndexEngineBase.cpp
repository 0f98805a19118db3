#include "engine/storage/index/qvsrIndexEngineBase.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>

#include "engine/foundation/qvllConvertException.h"
#include "engine/foundation/qvllSync.h"
#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFilterEngineBase.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "platform/StringList.h"
#include "platform/Variants.h"

#if defined(__SANITIZE_ADDRESS__)
#define QV_KEY_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_KEY_POOL_ASAN 1
#endif
#endif
#ifdef QV_KEY_POOL_ASAN
#include <sanitizer/asan_interface.h>
#define QV_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define QV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define QV_POISON(p, n) ((void)(p), (void)(n))
#define QV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace quill {

QV_IMPLEMENT_CLASS(TqvKeyPool, TqvObject)
constinit const TqvKeyEngineClass TqvBaseKeyEngine::ClassInfo{
    {{"TqvBaseKeyEngine", &TqvBaseRegisterableEngine::ClassInfo}, &TqvBaseKeyEngine::GetRegistry},
    nullptr,
    &TqvBaseKeyEngine::CheckDescriptor};
constinit const TqvKeyEngineClass TqvRefKeyEngine::ClassInfo{
    {{"TqvRefKeyEngine", &TqvBaseKeyEngine::ClassInfo}, &TqvRefKeyEngine::GetRegistry},
    &qvKeyEngineFactory<TqvRefKeyEngine>,
    &TqvRefKeyEngine::CheckDescriptor};
QV_IMPLEMENT_CLASS(TqvBookmarkHandler, TqvObject)

namespace {

[[noreturn]] void RaiseOutOfMemory()
{
  throw platform::EOutOfMemory(u"Zu wenig Arbeitsspeicher");
}

[[noreturn]] void RaiseInvalidPointer()
{
  throw platform::EInvalidPointer(u"Ungültige Zeigeroperation");
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvKeyPool

namespace {

constexpr int32_t kSlabBytes = 16384;
constexpr int32_t kMinBlocksPerSlab = 16;

std::atomic<TqvPadlock*> gPoolsPadlock{nullptr};
std::map<int32_t, std::unique_ptr<TqvKeyPool>>* gPools = nullptr;

class TPoolsLock {
 public:
  TPoolsLock() { TqvPadlock::EnsureAndLock(gPoolsPadlock, false); }
  ~TPoolsLock() { gPoolsPadlock.load(std::memory_order_acquire)->Unlock(); }
  TPoolsLock(const TPoolsLock&) = delete;
  TPoolsLock& operator=(const TPoolsLock&) = delete;
};

// A run of buffers: Used marks those handed out.
struct TSlab {
  std::unique_ptr<uint8_t[]> Data;
  uint8_t* Begin = nullptr;
  uint8_t* End = nullptr;
  std::vector<uint8_t> Used;
};

}  // namespace

// Buffers sit 8-byte aligned, Stride bytes apart; in sanitizer builds the
// bytes between them and every free buffer are poisoned, so that a key
// engine writing past its key length is caught.
struct TqvKeyPool::TState {
  explicit TState(int32_t aBlockSize) : Stride((std::max(aBlockSize, 1) + 7) & ~7) {}
  ~TState()
  {
    for (auto& slab : Slabs)
      QV_UNPOISON(slab->Begin, slab->End - slab->Begin);
  }

  // The slab whose range holds the address, nullptr when none does;
  // pointers are compared with std::less, which orders any two pointers.
  TSlab* FindSlab(const uint8_t* aAddress) const noexcept
  {
    const std::less<const uint8_t*> less;
    const auto after = std::upper_bound(Slabs.begin(), Slabs.end(), aAddress,
                                        [&less](const uint8_t* aAt, const std::unique_ptr<TSlab>& aSlab) {
                                          return less(aAt, aSlab->Begin);
                                        });
    if (after == Slabs.begin())
      return nullptr;
    TSlab* slab = std::prev(after)->get();
    return less(aAddress, slab->End) ? slab : nullptr;
  }

  void Grow()
  {
    const int32_t count = std::max(kMinBlocksPerSlab, kSlabBytes / Stride);
    auto slab = std::make_unique<TSlab>();
    const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(Stride);
    slab->Data.reset(new (std::nothrow) uint8_t[bytes]);
    if (!slab->Data)
      RaiseOutOfMemory();
    slab->Begin = slab->Data.get();
    slab->End = slab->Begin + bytes;
    slab->Used.assign(static_cast<size_t>(count), 0);
    // Room for every buffer, so that returning one never allocates.
    Free.reserve(Free.size() + static_cast<size_t>(count));
    const std::less<const uint8_t*> less;
    const auto at = std::upper_bound(Slabs.begin(), Slabs.end(), slab->Begin,
                                     [&less](const uint8_t* aBegin, const std::unique_ptr<TSlab>& aSlab) {
                                       return less(aBegin, aSlab->Begin);
                                     });
    TSlab& added = **Slabs.insert(at, std::move(slab));
    QV_POISON(added.Begin, bytes);
    for (int32_t i = count - 1; i >= 0; --i)
      Free.push_back(added.Begin + static_cast<size_t>(i) * static_cast<size_t>(Stride));
  }

  std::mutex Lock;
  const int32_t Stride;
  std::vector<std::unique_ptr<TSlab>> Slabs;  // ordered by address
  std::vector<uint8_t*> Free;
  int32_t InUse = 0;
};

TqvKeyPool::TqvKeyPool(int32_t aBlockSize) : fBlockSize(aBlockSize), fState(std::make_unique<TState>(aBlockSize))
{
  platform::Assert(aBlockSize >= 0);
}

TqvKeyPool::~TqvKeyPool() = default;

TqvKeyPool* TqvKeyPool::ForSize(int32_t aBlockSize)
{
  TPoolsLock lock;
  if (!gPools)
    gPools = new std::map<int32_t, std::unique_ptr<TqvKeyPool>>();
  std::unique_ptr<TqvKeyPool>& pool = (*gPools)[aBlockSize];
  if (!pool)
    pool = std::make_unique<TqvKeyPool>(aBlockSize);
  return pool.get();
}

uint8_t* TqvKeyPool::Alloc()
{
  TState& s = *fState;
  std::lock_guard<std::mutex> guard(s.Lock);
  if (s.Free.empty()) {
    try {
      s.Grow();
    } catch (const std::bad_alloc&) {
      RaiseOutOfMemory();
    }
  }
  uint8_t* block = s.Free.back();
  s.Free.pop_back();
  TSlab* slab = s.FindSlab(block);
  slab->Used[static_cast<size_t>(block - slab->Begin) / static_cast<size_t>(s.Stride)] = 1;
  ++s.InUse;
  QV_UNPOISON(block, fBlockSize);
  return block;
}

void TqvKeyPool::Release(uint8_t* aBlock)
{
  TState& s = *fState;
  std::lock_guard<std::mutex> guard(s.Lock);
  TSlab* slab = s.FindSlab(aBlock);
  if (!slab)
    RaiseInvalidPointer();
  const auto offset = static_cast<size_t>(aBlock - slab->Begin);
  if (offset % static_cast<size_t>(s.Stride) != 0)
    RaiseInvalidPointer();
  uint8_t& used = slab->Used[offset / static_cast<size_t>(s.Stride)];
  if (!used)
    RaiseInvalidPointer();
  used = 0;
  s.Free.push_back(aBlock);  // within the reserved room
  --s.InUse;
  QV_POISON(aBlock, s.Stride);
}

int32_t TqvKeyPool::InUseCount()
{
  std::lock_guard<std::mutex> guard(fState->Lock);
  return fState->InUse;
}

// ---------------------------------------------------------------------------
// TqvBaseKeyEngine

namespace {

platform::TStringList* gKeyEngineRegistry = nullptr;

char16_t AsciiLower(char16_t aChar) noexcept
{
  return (aChar >= u'A' && aChar <= u'Z') ? static_cast<char16_t>(aChar + (u'a' - u'A')) : aChar;
}

// aText with every "Descriptor" (letter case ignored) replaced by "Engine".
std::u16string EngineNameOf(std::u16string_view aText)
{
  static constexpr std::u16string_view kFrom = u"Descriptor";
  std::u16string result;
  size_t i = 0;
  while (i < aText.size()) {
    bool match = i + kFrom.size() <= aText.size();
    for (size_t j = 0; match && j < kFrom.size(); ++j)
      match = AsciiLower(aText[i + j]) == AsciiLower(kFrom[j]);
    if (match) {
      result += u"Engine";
      i += kFrom.size();
    } else {
      result += aText[i++];
    }
  }
  return result;
}

const TqvKeyEngineClass& EngineClassFor(TqvBaseKeyDescriptor* aDescriptor)
{
  platform::Assert(aDescriptor != nullptr);
  const std::u16string name = EngineNameOf(aDescriptor->ClassName());
  const TqvRegisterableEngineClass* cls =
      TqvBaseRegisterableEngine::FindClassByName(TqvBaseKeyEngine::ClassInfo, name);
  if (!cls || !cls->InheritsFrom(TqvBaseKeyEngine::ClassInfo))
    throw EqvBaseKeyEngineException(qvErrUnknownSubEngine, u"Unknown %s engine: \"%s\"", {u"Key", name});
  return static_cast<const TqvKeyEngineClass&>(*cls);
}

}  // namespace

void TqvBaseKeyEngine::TFilterFree::operator()(TqvBaseFilterEngine* aEngine) const
{
  platform::FreeObject(aEngine);
}

TqvBaseKeyEngine::TqvBaseKeyEngine(TqvBaseKeyDescriptor* aDescriptor) : fKeyDescriptor(aDescriptor)
{
  platform::Assert(aDescriptor != nullptr);
  const int32_t length = aDescriptor->GetKeyLength();
  // Key lengths are 16-bit; a longer key would not fit the buffers.
  if (length < 0 || length > UINT16_MAX)
    throw EqvBaseKeyEngineException(qvErrKeyTooBig);
  fKeyLength = static_cast<uint16_t>(length);
  fKeyPool = TqvKeyPool::ForSize(length);
  if (TqvBaseFilterDescriptor* filter = aDescriptor->GetKeyFilter()) {
    fKeyFilter.reset(TqvBaseFilterEngine::CreateForDescriptor(TqvBaseFilterEngine::ClassInfo, filter,
                                                              aDescriptor->FindRelated<TqvFieldsDescriptor>()));
    fKeyFilter->ActivateFilter(nullptr);
  }
}

TqvBaseKeyEngine::~TqvBaseKeyEngine() = default;

platform::TStringList** TqvBaseKeyEngine::GetRegistry()
{
  return &gKeyEngineRegistry;
}

void TqvBaseKeyEngine::CheckDescriptor(TqvBaseKeyDescriptor*) {}

void TqvBaseKeyEngine::ValidateDescriptor(TqvBaseKeyDescriptor* aDescriptor)
{
  const TqvKeyEngineClass& cls = EngineClassFor(aDescriptor);
  if (cls.CheckDescriptor)
    cls.CheckDescriptor(aDescriptor);
}

TqvKeyEnginePtr TqvBaseKeyEngine::CreateForDescriptor(TqvBaseKeyDescriptor* aDescriptor)
{
  const TqvKeyEngineClass& cls = EngineClassFor(aDescriptor);
  if (!cls.Create)
    throw EqvBaseKeyEngineException(qvErrUnknownSubEngine, u"Unknown %s engine: \"%s\"",
                                    {u"Key", std::u16string(cls.ClassName())});
  return TqvKeyEnginePtr(cls.Create(aDescriptor));
}

bool TqvBaseKeyEngine::FilteredOut(const uint8_t* aRecord, bool aIgnoreFilter) const
{
  return fKeyFilter && !aIgnoreFilter && !fKeyFilter->MatchRecord(aRecord);
}

void TqvBaseKeyEngine::GetKeyFieldAsOleVariant(const uint8_t* aKey, int32_t aField, platform::Variant& aValue)
{
  // Key field values are of the kinds every client takes (no 8-bit
  // strings, no unsigned 64-bit integers), so they pass unchanged.
  GetKeyFieldAsVariant(aKey, aField, aValue);
}

uint8_t* TqvBaseKeyEngine::AllocKey()
{
  uint8_t* key = fKeyPool->Alloc();
  try {
    InitKey(key);
  } catch (...) {
    fKeyPool->Release(key);
    throw;
  }
  return key;
}

void TqvBaseKeyEngine::FreeKey(uint8_t*& aKey)
{
  uint8_t* key = std::atomic_ref<uint8_t*>(aKey).exchange(nullptr);
  if (key)
    fKeyPool->Release(key);
}

void TqvBaseKeyEngine::CopyKey(const uint8_t* aSource, uint8_t* aDest)
{
  std::memmove(aDest, aSource, fKeyLength);
}

int32_t TqvBaseKeyEngine::CompareKeysFull(const uint8_t* aKey1, const uint8_t* aKey2)
{
  return CompareKeys(aKey1, aKey2, 0, 0);
}

namespace {

// A key buffer of an engine, returned on every path.
class TKeyHolder {
 public:
  explicit TKeyHolder(TqvBaseKeyEngine& aEngine) : fEngine(aEngine), fKey(aEngine.AllocKey()) {}
  ~TKeyHolder() { fEngine.FreeKey(fKey); }
  TKeyHolder(const TKeyHolder&) = delete;
  TKeyHolder& operator=(const TKeyHolder&) = delete;
  uint8_t* Get() const noexcept { return fKey; }

 private:
  TqvBaseKeyEngine& fEngine;
  uint8_t* fKey;
};

}  // namespace

int32_t TqvBaseKeyEngine::CompareRecords(const uint8_t* aRecord1, const uint8_t* aRecord2, TqvRefNr aRefNr1,
                                         TqvRefNr aRefNr2, int32_t aFieldCount, int32_t aPartialLength)
{
  TKeyHolder key1(*this);
  TKeyHolder key2(*this);
  if (TqvErrorCode code = BuildKey(aRecord1, key1.Get(), aRefNr1, true))
    throw EqvBaseKeyEngineException(code);
  if (TqvErrorCode code = BuildKey(aRecord2, key2.Get(), aRefNr2, true))
    throw EqvBaseKeyEngineException(code);
  return CompareKeys(key1.Get(), key2.Get(), aFieldCount, aPartialLength);
}

int32_t TqvBaseKeyEngine::CompareRecordsRef(const uint8_t* aRecord1, const uint8_t* aRecord2, TqvRefNr aRefNr1,
                                            TqvRefNr aRefNr2)
{
  return CompareRecords(aRecord1, aRecord2, aRefNr1, aRefNr2, 0, 0);
}

int32_t TqvBaseKeyEngine::CompareRecordsSimple(const uint8_t* aRecord1, const uint8_t* aRecord2)
{
  return CompareRecords(aRecord1, aRecord2, 0, 0, 0, 0);
}

namespace {

std::u16string QuotedText(std::u16string_view aText)
{
  std::u16string result = u"'";
  for (char16_t c : aText) {
    result += c;
    if (c == u'\'')
      result += c;
  }
  result += u'\'';
  return result;
}

std::u16string ValueText(const platform::Variant& aValue)
{
  if (aValue.IsNull())
    return u"NULL";
  if (aValue.IsEmpty())
    return u"EMPTY";
  try {
    if (aValue.Type() == platform::varString)
      return QuotedText(aValue.AsString());
    return aValue.AsString();
  } catch (...) {
    std::u16string className;
    std::u16string message;
    qvDescribeException(std::current_exception(), className, message);
    return u"[Error: " + message + u"]";
  }
}

}  // namespace

std::u16string TqvBaseKeyEngine::KeyToText(const uint8_t* aKey)
{
  try {
    platform::Variant value;
    GetKeyFieldAsVariant(aKey, -1, value);
    if (value.Type() != platform::varArray)
      return ValueText(value);
    std::u16string text;
    const std::vector<platform::Variant>& elements = value.AsArray();
    for (size_t i = 0; i < elements.size(); ++i) {
      if (i > 0)
        text += u", ";
      text += ValueText(elements[i]);
    }
    return text;
  } catch (...) {
    return {};
  }
}

bool TqvBaseKeyEngine::KeyHasNull(const uint8_t*)
{
  return false;
}

bool TqvBaseKeyEngine::GetRecordFieldRaw(int32_t aIndex, uint16_t& aCodePage, const uint8_t*& aData, bool& aIsNull,
                                         uint16_t& aUnits, uint16_t& aType, const uint8_t* aRecord)
{
  return GetKeyFieldInfo(aIndex, {}, aRecord, aType, aUnits, aIsNull, aData, aCodePage);
}

void TqvBaseKeyEngine::GetRecordFieldValue(const uint8_t* aRecord, int32_t aIndex, platform::Variant& aValue)
{
  GetKeyFieldAsOleVariant(aRecord, aIndex, aValue);
}

// ---------------------------------------------------------------------------
// TqvRefKeyEngine

namespace {

constexpr std::u16string_view kRefNrName = u"RefNr";

TqvRefNr LoadRefNr(const uint8_t* aKey) noexcept
{
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i)
    value = value << 8 | aKey[i];
  return static_cast<TqvRefNr>(value);
}

void StoreRefNr(uint8_t* aKey, TqvRefNr aRefNr) noexcept
{
  auto value = static_cast<uint64_t>(aRefNr);
  for (int i = 0; i < 8; ++i, value >>= 8)
    aKey[i] = static_cast<uint8_t>(value);
}

// RefNrs compare as signed 64-bit numbers: the block half signed, then the
// slot half unsigned.
int32_t CompareRefNrs(TqvRefNr aA, TqvRefNr aB) noexcept
{
  return aA < aB ? -1 : (aA > aB ? 1 : 0);
}

}  // namespace

TqvRefKeyEngine::TqvRefKeyEngine(TqvBaseKeyDescriptor* aDescriptor) : TqvBaseKeyEngine(aDescriptor)
{
  platform::Assert(GetKeyLength() == 8);
}

void TqvRefKeyEngine::CheckDescriptor(TqvBaseKeyDescriptor* aDescriptor)
{
  if (!platform::As<TqvRefKeyDescriptor>(aDescriptor))
    throw platform::EInvalidCast(u"Invalid class typecast");
}

bool TqvRefKeyEngine::GetKeyFieldInfo(int32_t aIndex, std::u16string_view aName, const uint8_t* aKey,
                                      uint16_t& aType, uint16_t& aUnits, bool& aIsNull, const uint8_t*& aData,
                                      uint16_t& aCodePage)
{
  if (!aName.empty())
    aIndex = KeyFieldIndexByName(aName);
  if (aIndex != 0)
    return false;
  aType = qvtInt64;
  aUnits = 0;
  aIsNull = aKey == nullptr;
  aData = aKey;
  aCodePage = 0;
  return true;
}

int32_t TqvRefKeyEngine::KeyFieldIndexByName(std::u16string_view aName) const
{
  return platform::SameText(aName, kRefNrName) ? 0 : -1;
}

IqvFieldInfo* TqvRefKeyEngine::GetKeyFieldIntf(int32_t aIndex)
{
  if (aIndex != 0)
    throw EqvBaseKeyEngineException(qvErrInvalidDescNum);
  return this;
}

void TqvRefKeyEngine::CopyKey(const uint8_t* aSource, uint8_t* aDest)
{
  std::memmove(aDest, aSource, 8);
}

void TqvRefKeyEngine::InitKey(uint8_t* aKey)
{
  if (aKey)
    std::memset(aKey, 0, 8);
}

TqvErrorCode TqvRefKeyEngine::BuildKey(const uint8_t* aRecord, uint8_t* aKey, TqvRefNr aRefNr, bool aIgnoreFilter)
{
  if (FilteredOut(aRecord, aIgnoreFilter))
    return qvKeyNotInIndex;
  StoreRefNr(aKey, aRefNr);
  return qvErrNone;
}

int32_t TqvRefKeyEngine::CompareKeys(const uint8_t* aKey1, const uint8_t* aKey2, int32_t, int32_t)
{
  return CompareRefNrs(LoadRefNr(aKey1), LoadRefNr(aKey2));
}

int32_t TqvRefKeyEngine::CompareKeysFull(const uint8_t* aKey1, const uint8_t* aKey2)
{
  return CompareRefNrs(LoadRefNr(aKey1), LoadRefNr(aKey2));
}

int32_t TqvRefKeyEngine::CompareRecords(const uint8_t*, const uint8_t*, TqvRefNr aRefNr1, TqvRefNr aRefNr2, int32_t,
                                        int32_t)
{
  return CompareRefNrs(aRefNr1, aRefNr2);
}

int32_t TqvRefKeyEngine::CompareRecordsRef(const uint8_t*, const uint8_t*, TqvRefNr aRefNr1, TqvRefNr aRefNr2)
{
  return CompareRefNrs(aRefNr1, aRefNr2);
}

void TqvRefKeyEngine::GetKeyFieldAsVariant(const uint8_t* aKey, int32_t aField, platform::Variant& aValue)
{
  if (aField != -1 && aField != 0)
    throw EqvBaseKeyEngineException(qvErrInvalidDescNum);
  aValue = aKey ? platform::Variant(static_cast<int64_t>(LoadRefNr(aKey))) : platform::Variant::Null();
}

// ---------------------------------------------------------------------------
// TqvBookmarkHandler

namespace {

TqvBookmarkHandler* gDefaultBookmarkHandler = nullptr;

constexpr int32_t kChecksumAt = 0;
constexpr int32_t kIndexIdAt = 4;
constexpr int32_t kPositionAt = 8;
constexpr int32_t kKeyValidAt = 9;
constexpr int32_t kDeletedAt = 10;
constexpr int32_t kRefNrAt = 12;
constexpr int32_t kKeyLengthAt = 20;

uint32_t LoadU32(const uint8_t* aData) noexcept
{
  return uint32_t(aData[0]) | uint32_t(aData[1]) << 8 | uint32_t(aData[2]) << 16 | uint32_t(aData[3]) << 24;
}

void StoreU32(uint8_t* aData, uint32_t aValue) noexcept
{
  for (int i = 0; i < 4; ++i, aValue >>= 8)
    aData[i] = static_cast<uint8_t>(aValue);
}

// The checksum over everything after it.
uint32_t Checksum(const uint8_t* aBookmark, int32_t aKeyLength) noexcept
{
  return qvElfHash(aBookmark + kIndexIdAt, qvBookmarkHeaderSize - kIndexIdAt + aKeyLength);
}

TqvBookmarkState StateOf(const uint8_t* aBookmark) noexcept
{
  TqvBookmarkState state;
  state.Position = static_cast<TqvPathPosition>(aBookmark[kPositionAt]);
  state.KeyValid = aBookmark[kKeyValidAt] != 0;
  state.Deleted = aBookmark[kDeletedAt] != 0;
  state.RefNr = LoadRefNr(aBookmark + kRefNrAt);
  return state;
}

}  // namespace

TqvBookmarkHandler::TqvBookmarkHandler(int32_t aIndexId, TqvBaseKeyEngine* aKeyEngine)
    : fIndexId(aIndexId), fKeyEngine(aKeyEngine)
{
}

TqvBookmarkHandler* TqvBookmarkHandler::GetDefault() noexcept
{
  return gDefaultBookmarkHandler;
}

int32_t TqvBookmarkHandler::KeyLength() const noexcept
{
  return fKeyEngine ? fKeyEngine->GetKeyLength() : 0;
}

int32_t TqvBookmarkHandler::GetBookmarkSize() const noexcept
{
  return qvBookmarkHeaderSize + KeyLength();
}

TqvErrorCode TqvBookmarkHandler::WriteBookmark(const TqvBookmarkState& aState, const uint8_t* aKey,
                                               uint8_t* aBuffer, int32_t aSize) const
{
  const int32_t keyLength = KeyLength();
  if (!aBuffer || aSize < qvBookmarkHeaderSize + keyLength)
    return qvErrInvalidParam;
  std::memset(aBuffer, 0, qvBookmarkHeaderSize);
  StoreU32(aBuffer + kIndexIdAt, static_cast<uint32_t>(fKeyEngine ? fIndexId : -1));
  aBuffer[kPositionAt] = aState.Position;
  aBuffer[kKeyValidAt] = aState.KeyValid ? 1 : 0;
  aBuffer[kDeletedAt] = aState.Deleted ? 1 : 0;
  StoreRefNr(aBuffer + kRefNrAt, aState.RefNr);
  StoreU32(aBuffer + kKeyLengthAt, static_cast<uint32_t>(keyLength));
  if (fKeyEngine) {
    uint8_t* key = aBuffer + qvBookmarkHeaderSize;
    try {
      if (aState.KeyValid && aKey)
        fKeyEngine->CopyKey(aKey, key);
      else
        fKeyEngine->InitKey(key);
    } catch (...) {
      return qvConvertException(std::current_exception());
    }
  }
  StoreU32(aBuffer + kChecksumAt, Checksum(aBuffer, keyLength));
  return qvErrNone;
}

TqvErrorCode TqvBookmarkHandler::CheckBookmark(const uint8_t* aBookmark, int32_t aSize) const
{
  const int32_t keyLength = KeyLength();
  // Every byte read must lie within the caller's buffer, with or without
  // key engine.
  if (!aBookmark || aSize < qvBookmarkHeaderSize + keyLength)
    return qvErrBookmarkMismatch;
  const auto indexId = static_cast<int32_t>(LoadU32(aBookmark + kIndexIdAt));
  if (indexId != (fKeyEngine ? fIndexId : -1))
    return qvErrBookmarkMismatch;
  if (static_cast<int32_t>(LoadU32(aBookmark + kKeyLengthAt)) != keyLength)
    return qvErrBookmarkMismatch;
  if (LoadU32(aBookmark + kChecksumAt) != Checksum(aBookmark, keyLength))
    return qvErrBookmarkMismatch;
  // A state no path has is no position to return to.
  if (aBookmark[kPositionAt] > ppAfterLast)
    return qvErrBookmarkMismatch;
  return qvErrNone;
}

TqvErrorCode TqvBookmarkHandler::ReadBookmark(const uint8_t* aBookmark, int32_t aSize, TqvBookmarkState& aState,
                                              const uint8_t*& aKey) const
{
  if (TqvErrorCode code = CheckBookmark(aBookmark, aSize))
    return code;
  aState = StateOf(aBookmark);
  aKey = fKeyEngine && aState.KeyValid ? aBookmark + qvBookmarkHeaderSize : nullptr;
  return qvErrNone;
}

TqvErrorCode TqvBookmarkHandler::CompareBookmarks(const uint8_t* aBookmark1, const uint8_t* aBookmark2,
                                                  int32_t aSize, int8_t& aResult) const
{
  if (TqvErrorCode code = CheckBookmark(aBookmark1, aSize))
    return code;
  if (TqvErrorCode code = CheckBookmark(aBookmark2, aSize))
    return code;
  const TqvBookmarkState s1 = StateOf(aBookmark1);
  const TqvBookmarkState s2 = StateOf(aBookmark2);
  if (s1.Position == ppNone)
    return qvErrBookmarkMismatch;
  if (s1.Position == ppBeforeFirst) {
    aResult = s2.Position == ppBeforeFirst ? 0 : -1;
    return qvErrNone;
  }
  if (s1.Position == ppAfterLast) {
    aResult = s2.Position == ppAfterLast ? 0 : 1;
    return qvErrNone;
  }
  switch (s2.Position) {
    case ppNone: return qvErrBookmarkMismatch;
    case ppBeforeFirst: aResult = 1; return qvErrNone;
    case ppAfterLast: aResult = -1; return qvErrNone;
    default: break;
  }
  int32_t result = 0;
  if (fKeyEngine) {
    if (!s1.KeyValid || !s2.KeyValid)
      return qvErrBookmarkMismatch;
    try {
      result = fKeyEngine->CompareKeys(aBookmark1 + qvBookmarkHeaderSize, aBookmark2 + qvBookmarkHeaderSize, 0, 0);
    } catch (...) {
      return qvConvertException(std::current_exception());
    }
  }
  if (result == 0)
    result = CompareRefNrs(s1.RefNr, s2.RefNr);
  if (result == 0) {
    // before key < on key < after key
    const auto rank = [](TqvPathPosition aPosition) {
      return aPosition == ppBeforeKey ? 0 : (aPosition == ppOnKey ? 1 : 2);
    };
    const int32_t r1 = rank(s1.Position);
    const int32_t r2 = rank(s2.Position);
    result = r1 < r2 ? -1 : (r1 > r2 ? 1 : 0);
  }
  aResult = static_cast<int8_t>(result);
  return qvErrNone;
}

TqvErrorCode TqvBookmarkHandler::BookmarkToVariant(const uint8_t* aBookmark, int32_t aSize,
                                                   platform::Variant& aValue) const
{
  aValue = platform::Variant();
  if (TqvErrorCode code = CheckBookmark(aBookmark, aSize))
    return code;
  const TqvBookmarkState state = StateOf(aBookmark);
  switch (state.Position) {
    case ppNone: return qvErrBookmarkMismatch;
    case ppBeforeFirst:
    case ppAfterLast: aValue = platform::Variant::Null(); return qvErrNone;
    default: break;
  }
  if (!fKeyEngine) {
    aValue = platform::Variant(static_cast<int64_t>(state.RefNr));
    return qvErrNone;
  }
  if (!state.KeyValid)
    return qvErrBookmarkMismatch;
  try {
    fKeyEngine->GetKeyFieldAsVariant(aBookmark + qvBookmarkHeaderSize, -1, aValue);
  } catch (...) {
    aValue = platform::Variant();
    return qvConvertException(std::current_exception());
  }
  return qvErrNone;
}

// ---------------------------------------------------------------------------
// Unit

void qvsrIndexEngineBaseInitialize()
{
  TqvBaseRegisterableEngine::Register(TqvRefKeyEngine::ClassInfo);
  gDefaultBookmarkHandler = new TqvBookmarkHandler(-1, nullptr);
}

void qvsrIndexEngineBaseFinalize()
{
  delete std::exchange(gDefaultBookmarkHandler, nullptr);
  TqvBaseRegisterableEngine::Unregister(TqvRefKeyEngine::ClassInfo);
  {
    TPoolsLock lock;
    delete std::exchange(gPools, nullptr);
  }
  if (TqvPadlock* padlock = gPoolsPadlock.exchange(nullptr))
    padlock->Free();
}

}  // namespace quill
