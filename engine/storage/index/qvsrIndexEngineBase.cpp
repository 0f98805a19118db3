/*
 * Holds what the index engines share: key buffers, key engines, bookmarks, index paths, bulk
 * builders, and the base engines for one index and for a table's set of indices. A record change
 * enters through the insert, delete or modify routine of the indices engine, which has a key built
 * per index into a work buffer and passes it to the index engine. When an index refuses a key,
 * changes made so far are taken back or the transaction is marked corrupted. Paths keep a position
 * in an index and turn it into a checksummed bookmark and back. Pools, registries and the default
 * bookmark handler are process-wide: the initialize routine must come first, and the finalize
 * routine when no key buffer is in use any more.
 */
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
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/storage/engines/qvsrStreamEngineBase.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrTransaction.h"
#include "platform/Locales.h"
#include "platform/Streams.h"
#include "platform/StringList.h"
#include "platform/Variants.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer by a macro, Clang through __has_feature; either one turns on
// the poisoning of key buffers.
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
// Without the sanitizer the arguments are still evaluated, so variables that exist just for these
// calls do not become unused.
#define QV_POISON(p, n) ((void)(p), (void)(n))
#define QV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace quill {

QV_IMPLEMENT_CLASS(TqvKeyPool, TqvObject)
constinit const TqvKeyEngineClass TqvBaseKeyEngine::ClassInfo{
    {{"TqvBaseKeyEngine", &TqvBaseRegisterableEngine::ClassInfo}, &TqvBaseKeyEngine::GetRegistry},
    nullptr,
    &TqvBaseKeyEngine::CheckDescriptor,
    &TqvBaseKeyEngine::CanRebuildFromRecords};
// Constant-initialized, so it is ready before any dynamic initialization runs. Unlike the base
// class, whose factory is null, this class can be created for a descriptor.
constinit const TqvKeyEngineClass TqvRefKeyEngine::ClassInfo{
    {{"TqvRefKeyEngine", &TqvBaseKeyEngine::ClassInfo}, &TqvRefKeyEngine::GetRegistry},
    &qvKeyEngineFactory<TqvRefKeyEngine>,
    &TqvRefKeyEngine::CheckDescriptor,
    &TqvRefKeyEngine::CanRebuildFromRecords};
QV_IMPLEMENT_CLASS(TqvBookmarkHandler, TqvObject)

namespace {

// Gives a failed allocation the platform's exception type, whether it came from a null result or
// from std::bad_alloc.
[[noreturn]] void RaiseOutOfMemory()
{
  throw platform::EOutOfMemory(u"Zu wenig Arbeitsspeicher");
}

// Raised by TqvKeyPool::Release for an address outside the pool, one in the middle of a buffer, or
// a buffer that is not handed out.
[[noreturn]] void RaiseInvalidPointer()
{
  throw platform::EInvalidPointer(u"Ungültige Zeigeroperation");
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvKeyPool

namespace {

// A slab takes about 16 KB but at least 16 buffers: stride 24 gives 16384 / 24 = 682 buffers,
// while stride 4096 would give 4 and gets 16, a slab of 64 KB.
constexpr int32_t kSlabBytes = 16384;
constexpr int32_t kMinBlocksPerSlab = 16;

// Starts null; EnsureAndLock receives the pointer itself, so that the padlock can be made on first
// use.
std::atomic<TqvPadlock*> gPoolsPadlock{nullptr};
// One pool per block size, reached under the padlock. The map owns the pools until the finalize
// routine deletes it, while key engines keep plain pointers to them.
std::map<int32_t, std::unique_ptr<TqvKeyPool>>* gPools = nullptr;

// Holds the padlock for a scope. Copying is forbidden because each copy would unlock once more.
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
  // One past the last byte, so that the range is half-open.
  uint8_t* End = nullptr;
  // One byte per buffer, indexed by offset divided by Stride. It lets Release recognize a buffer
  // returned twice.
  std::vector<uint8_t> Used;
};

}  // namespace

// Buffers sit 8-byte aligned, Stride bytes apart; in sanitizer builds the
// bytes between them and every free buffer are poisoned, so that a key
// engine writing past its key length is caught.
struct TqvKeyPool::TState {
  // Rounds up to a multiple of 8 and takes at least one byte: 0 gives 8, 8 stays 8, 13 gives 16.
  explicit TState(int32_t aBlockSize) : Stride((std::max(aBlockSize, 1) + 7) & ~7) {}
  ~TState()
  {
    // The memory goes back to the heap next, which must not receive poisoned bytes.
    for (auto& slab : Slabs)
      QV_UNPOISON(slab->Begin, slab->End - slab->Begin);
  }

  // The slab whose range holds the address, nullptr when none does;
  // pointers are compared with std::less, which orders any two pointers.
  TSlab* FindSlab(const uint8_t* aAddress) const noexcept
  {
    const std::less<const uint8_t*> less;
    // Finds the first slab beginning after the address; the one before it is the sole candidate.
    // With slabs at 1000..2000 and 5000..6000, both 1500 and 3000 lead to the first slab, but 3000
    // is not below its end and gives nullptr.
    const auto after = std::upper_bound(Slabs.begin(), Slabs.end(), aAddress,
                                        [&less](const uint8_t* aAt, const std::unique_ptr<TSlab>& aSlab) {
                                          return less(aAt, aSlab->Begin);
                                        });
    if (after == Slabs.begin())
      return nullptr;
    TSlab* slab = std::prev(after)->get();
    return less(aAddress, slab->End) ? slab : nullptr;
  }

  // Adds one slab and puts its buffers on the free list; Alloc calls it with the lock held. The
  // steps that can fail come before the first buffer is pushed, so a failure leaves the pool as it
  // was.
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
    // Kept in address order, on which the binary search in FindSlab depends.
    TSlab& added = **Slabs.insert(at, std::move(slab));
    QV_POISON(added.Begin, bytes);
    // Pushed from last to first, because Alloc takes from the back: a new slab is handed out in
    // ascending order.
    for (int32_t i = count - 1; i >= 0; --i)
      Free.push_back(added.Begin + static_cast<size_t>(i) * static_cast<size_t>(Stride));
  }

  // Guards the slabs, their Used marks, the free list and the counter of this one pool, so pools
  // of different sizes do not wait for each other.
  std::mutex Lock;
  const int32_t Stride;
  std::vector<std::unique_ptr<TSlab>> Slabs;  // ordered by address
  // Used as a stack: the buffer returned last is the next to be handed out.
  std::vector<uint8_t*> Free;
  int32_t InUse = 0;
};

// A size of 0 is allowed; its buffers still have distinct addresses, 8 bytes apart.
TqvKeyPool::TqvKeyPool(int32_t aBlockSize) : fBlockSize(aBlockSize), fState(std::make_unique<TState>(aBlockSize))
{
  platform::Assert(aBlockSize >= 0);
}

// Defined where TState is complete, which the unique_ptr needs to delete it.
TqvKeyPool::~TqvKeyPool() = default;

// Key engines of equal key length draw from one shared pool. It belongs to the map, so callers
// must not delete it.
TqvKeyPool* TqvKeyPool::ForSize(int32_t aBlockSize)
{
  TPoolsLock lock;
  if (!gPools)
    gPools = new std::map<int32_t, std::unique_ptr<TqvKeyPool>>();
  // For a new size the map gains an empty entry, filled below. Should that fail, the next call
  // finds it still empty and tries again.
  std::unique_ptr<TqvKeyPool>& pool = (*gPools)[aBlockSize];
  if (!pool)
    pool = std::make_unique<TqvKeyPool>(aBlockSize);
  return pool.get();
}

// The bytes handed out are not initialized; AllocKey runs InitKey over them.
uint8_t* TqvKeyPool::Alloc()
{
  TState& s = *fState;
  std::lock_guard<std::mutex> guard(s.Lock);
  if (s.Free.empty()) {
    // The containers in Grow may throw std::bad_alloc, while a failed data block is reported by
    // Grow itself. Both reach the caller as the same exception.
    try {
      s.Grow();
    } catch (const std::bad_alloc&) {
      RaiseOutOfMemory();
    }
  }
  uint8_t* block = s.Free.back();
  s.Free.pop_back();
  TSlab* slab = s.FindSlab(block);
  // The place follows from the address: 48 bytes into a slab of stride 16 is buffer 3.
  slab->Used[static_cast<size_t>(block - slab->Begin) / static_cast<size_t>(s.Stride)] = 1;
  ++s.InUse;
  // Opens the block size, not the stride. Of the 16 bytes behind a 13-byte key the last 3 stay
  // poisoned and catch a write past the end.
  QV_UNPOISON(block, fBlockSize);
  return block;
}

// Three checks come before any change: the address lies in a slab, on a buffer boundary, and the
// buffer is handed out. A null address lies in no slab and raises as well, which is why FreeKey
// filters it out.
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
  // The full stride is closed again, so a later use of the returned key is reported in sanitizer
  // builds.
  QV_POISON(aBlock, s.Stride);
}

// ---------------------------------------------------------------------------
// TqvOwnedKeys

TqvOwnedKeys::~TqvOwnedKeys()
{
  if (fBytes)
    QV_UNPOISON(fBytes.get(), fSize);
}

// Lays out kCount initialized keys in one private block that is kept between calls and replaced
// when a larger one is needed. Keys given out by an earlier call are overwritten. A key length of
// 10 gives stride 16, so the keys lie at 0, 16, 32 and so on.
void TqvOwnedKeys::Take(TqvBaseKeyEngine& aEngine, uint8_t* (&aKeys)[kCount])
{
  // 8-byte aligned and Stride bytes apart, as in the pool.
  const size_t length = aEngine.GetKeyLength();
  const size_t stride = (std::max<size_t>(length, 1) + 7) & ~size_t(7);
  const size_t size = stride * kCount;
  if (fSize < size) {
    if (fBytes)
      QV_UNPOISON(fBytes.get(), fSize);
    // The old block goes first and the size drops to 0, so a failed allocation leaves an empty but
    // consistent object.
    fBytes.reset();
    fSize = 0;
    fBytes.reset(new (std::nothrow) uint8_t[size]);
    if (!fBytes)
      RaiseOutOfMemory();
    fSize = size;
  }
  // The whole block is closed before the single keys are opened, because an earlier call may have
  // used another stride with its gaps elsewhere.
  QV_UNPOISON(fBytes.get(), fSize);
  QV_POISON(fBytes.get(), fSize);
  for (int32_t i = 0; i < kCount; ++i) {
    uint8_t* key = fBytes.get() + stride * size_t(i);
    QV_UNPOISON(key, length);
    aEngine.InitKey(key);
    aKeys[i] = key;
  }
}

// Buffers handed out and not yet returned; 0 once every AllocKey has met its FreeKey.
int32_t TqvKeyPool::InUseCount()
{
  std::lock_guard<std::mutex> guard(fState->Lock);
  return fState->InUse;
}

// ---------------------------------------------------------------------------
// TqvBaseKeyEngine

namespace {

platform::TStringList* gKeyEngineRegistry = nullptr;

// Finds the engine class registered for the descriptor's class. The InheritsFrom test is what
// makes the cast at the end valid, since the lookup answers with the general base type.
const TqvKeyEngineClass& EngineClassFor(TqvBaseKeyDescriptor* aDescriptor)
{
  platform::Assert(aDescriptor != nullptr);
  const TqvRegisterableEngineClass* cls =
      TqvBaseRegisterableEngine::FindClassForDescriptor(TqvBaseKeyEngine::ClassInfo, aDescriptor->ClassType());
  if (!cls || !cls->InheritsFrom(TqvBaseKeyEngine::ClassInfo))
    throw EqvBaseKeyEngineException(qvErrUnknownSubEngine, u"Unknown %s engine: \"%s\"",
                                    {u"Key", qvEngineClassNameFor(aDescriptor->ClassName())});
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
  // The range was checked above, so the narrowing loses nothing.
  fKeyLength = static_cast<uint16_t>(length);
  fKeyPool = TqvKeyPool::ForSize(length);
  // A key filter makes the index partial: BuildKey answers qvKeyNotInIndex for a record the filter
  // rejects.
  if (TqvBaseFilterDescriptor* filter = aDescriptor->GetKeyFilter()) {
    fKeyFilter.reset(TqvBaseFilterEngine::CreateForDescriptor(TqvBaseFilterEngine::ClassInfo, filter,
                                                              aDescriptor->FindRelated<TqvFieldsDescriptor>()));
    // Activated once at construction, so FilteredOut can go straight to MatchRecord.
    fKeyFilter->ActivateFilter(nullptr);
  }
}

TqvBaseKeyEngine::~TqvBaseKeyEngine() = default;

// Returns the address of the pointer, so that a caller can set the list while it is still null.
platform::TStringList** TqvBaseKeyEngine::GetRegistry()
{
  return &gKeyEngineRegistry;
}

// Accepts any descriptor. A class with demands of its own names a stricter routine in its
// ClassInfo, as TqvRefKeyEngine does.
void TqvBaseKeyEngine::CheckDescriptor(TqvBaseKeyDescriptor*) {}

// Checks a descriptor without building an engine: an unknown class raises in EngineClassFor, an
// unsuitable descriptor in the class's own routine.
void TqvBaseKeyEngine::ValidateDescriptor(TqvBaseKeyDescriptor* aDescriptor)
{
  const TqvKeyEngineClass& cls = EngineClassFor(aDescriptor);
  if (cls.CheckDescriptor)
    cls.CheckDescriptor(aDescriptor);
}

// A class that names no such routine counts as rebuildable. RebuildIndex applies the same rule to
// a living engine.
bool TqvBaseKeyEngine::DescriptorAllowsRebuildFromRecords(TqvBaseKeyDescriptor* aDescriptor)
{
  const TqvKeyEngineClass& cls = EngineClassFor(aDescriptor);
  return !cls.CanRebuildFromRecords || cls.CanRebuildFromRecords();
}

// A class can be registered and still have no factory; that is reported like an unknown class.
TqvKeyEnginePtr TqvBaseKeyEngine::CreateForDescriptor(TqvBaseKeyDescriptor* aDescriptor)
{
  const TqvKeyEngineClass& cls = EngineClassFor(aDescriptor);
  if (!cls.Create)
    throw EqvBaseKeyEngineException(qvErrUnknownSubEngine, u"Unknown %s engine: \"%s\"",
                                    {u"Key", std::u16string(cls.ClassName())});
  return TqvKeyEnginePtr(cls.Create(aDescriptor));
}

// True when there is a filter, the caller does not ask to ignore it, and the record fails it.
// Callers that need a key whether or not the record belongs in the index, such as CompareRecords
// and SetToRecord, pass true for aIgnoreFilter.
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

// If InitKey throws, the buffer goes back at once, since the caller never learns its address.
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

// The pointer is taken out atomically, so when two threads free the same variable one of them gets
// the buffer and the other gets null. For the same reason a second call does nothing.
void TqvBaseKeyEngine::FreeKey(uint8_t*& aKey)
{
  uint8_t* key = std::atomic_ref<uint8_t*>(aKey).exchange(nullptr);
  if (key)
    fKeyPool->Release(key);
}

// memmove, so source and target may overlap or be the same buffer.
void TqvBaseKeyEngine::CopyKey(const uint8_t* aSource, uint8_t* aDest)
{
  std::memmove(aDest, aSource, fKeyLength);
}

// A field count and partial length of 0 ask for a comparison that is not cut down to leading
// fields.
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

// Builds both keys in pool buffers and compares those, so the order is that of the index itself.
// The filter is ignored, because records outside a partial index can be ordered too. The return
// value carries the order, so a failed build has to be thrown.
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

// Both RefNrs are 0, so just the record contents can differ. For an engine whose key is the RefNr
// alone the result is 0.
int32_t TqvBaseKeyEngine::CompareRecordsSimple(const uint8_t* aRecord1, const uint8_t* aRecord2)
{
  return CompareRecords(aRecord1, aRecord2, 0, 0, 0, 0);
}

// A record whose key cannot be built counts as not different, so CheckEntryRecord reports just a
// proven mismatch.
bool TqvBaseKeyEngine::RecordKeyDiffers(const uint8_t* aRecord, TqvRefNr aRefNr, const uint8_t* aKey)
{
  // One buffer per thread, grown to the longest key met: no allocation per
  // record.
  thread_local std::vector<uint8_t> built;
  // One byte more than the key length, so that data() is a real address even for length 0.
  if (built.size() < size_t(GetKeyLength()) + 1)
    built.resize(size_t(GetKeyLength()) + 1);
  // The buffer still holds the last key built on this thread, perhaps another engine's.
  // Initializing it keeps bytes that BuildKey leaves untouched out of the comparison.
  InitKey(built.data());
  if (BuildKey(aRecord, built.data(), aRefNr, true) != qvErrNone)
    return false;
  return CompareKeysFull(built.data(), aKey) != 0;
}

namespace {

// Doubles inner quotes, so the end of the text stays recognizable: it's becomes 'it''s'.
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

// Strings are quoted, which tells the text 'NULL' from a real null. A value that cannot be
// converted becomes a bracketed note instead of an exception, because the text goes into an error
// message.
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

// Field -1 asks for the whole key: a plain value for one field or an array for several, joined as
// in 17, 'abc'. An exception gives an empty text, so that KeyViolation can still report the
// violation itself.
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

// The default for keys without nulls; a key engine whose fields may be null has to override it.
bool TqvBaseKeyEngine::KeyHasNull(const uint8_t*)
{
  return false;
}

// Keys depend on no collator by default, so CheckCollation finds nothing in them that could make
// their index stale.
void TqvBaseKeyEngine::GetCollators(std::vector<TqvCollatorUse>&) const {}

// Treats the record pointer as a key of this engine and passes an empty name, so the field is
// taken by its index.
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

// The key is the RefNr, little-endian: read and written as one word (the
// byte loops these replace cost a tenth of a filtered walk's step).
TqvRefNr LoadRefNr(const uint8_t* aKey) noexcept
{
  return static_cast<TqvRefNr>(qvLoadInt64(aKey));
}

void StoreRefNr(uint8_t* aKey, TqvRefNr aRefNr) noexcept
{
  qvStoreInt64(aKey, static_cast<int64_t>(aRefNr));
}

// RefNrs compare as signed 64-bit numbers: the block half signed, then the
// slot half unsigned.
int32_t CompareRefNrs(TqvRefNr aA, TqvRefNr aB) noexcept
{
  // Compared, not subtracted: a 64-bit difference need not fit the result, and 4294967296 less 0
  // would be cut down to 0.
  return aA < aB ? -1 : (aA > aB ? 1 : 0);
}

}  // namespace

// The load and store routines move 8 bytes whatever the descriptor says, so its key length has to
// be 8.
TqvRefKeyEngine::TqvRefKeyEngine(TqvBaseKeyDescriptor* aDescriptor) : TqvBaseKeyEngine(aDescriptor)
{
  platform::Assert(GetKeyLength() == 8);
}

// Run by ValidateDescriptor before any engine exists; a descriptor of another class is refused by
// exception.
void TqvRefKeyEngine::CheckDescriptor(TqvBaseKeyDescriptor* aDescriptor)
{
  if (!platform::As<TqvRefKeyDescriptor>(aDescriptor))
    throw platform::EInvalidCast(u"Invalid class typecast");
}

// The key has the one field 0. A name, if given, replaces the index, and an unknown name becomes
// -1 and gives false with the results untouched. aData points into the caller's key, and a null
// key is reported as a null field.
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

// SameText ignores case, so refnr finds the field as well.
int32_t TqvRefKeyEngine::KeyFieldIndexByName(std::u16string_view aName) const
{
  return platform::SameText(aName, kRefNrName) ? 0 : -1;
}

// The engine itself describes its single field, so the interface returned lives no longer than the
// engine.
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

// Zero bytes are RefNr 0, the value the walks in this unit use for no record. A null pointer is
// passed over.
void TqvRefKeyEngine::InitKey(uint8_t* aKey)
{
  if (aKey)
    std::memset(aKey, 0, 8);
}

// The record matters to the filter alone; the key is the RefNr. qvKeyNotInIndex is no failure:
// callers go on to the next index.
TqvErrorCode TqvRefKeyEngine::BuildKey(const uint8_t* aRecord, uint8_t* aKey, TqvRefNr aRefNr, bool aIgnoreFilter)
{
  if (FilteredOut(aRecord, aIgnoreFilter))
    return qvKeyNotInIndex;
  StoreRefNr(aKey, aRefNr);
  return qvErrNone;
}

// With a single field there is nothing to cut short, so field count and partial length have no
// effect.
int32_t TqvRefKeyEngine::CompareKeys(const uint8_t* aKey1, const uint8_t* aKey2, int32_t, int32_t)
{
  return CompareRefNrs(LoadRefNr(aKey1), LoadRefNr(aKey2));
}

int32_t TqvRefKeyEngine::CompareKeysFull(const uint8_t* aKey1, const uint8_t* aKey2)
{
  return CompareRefNrs(LoadRefNr(aKey1), LoadRefNr(aKey2));
}

// Gives the order that building both keys would give, without taking buffers from the pool. The
// records are not looked at.
int32_t TqvRefKeyEngine::CompareRecords(const uint8_t*, const uint8_t*, TqvRefNr aRefNr1, TqvRefNr aRefNr2, int32_t,
                                        int32_t)
{
  return CompareRefNrs(aRefNr1, aRefNr2);
}

int32_t TqvRefKeyEngine::CompareRecordsRef(const uint8_t*, const uint8_t*, TqvRefNr aRefNr1, TqvRefNr aRefNr2)
{
  return CompareRefNrs(aRefNr1, aRefNr2);
}

// For a one-field key the whole key (-1) and field 0 are the same plain value. A null key gives
// Null.
void TqvRefKeyEngine::GetKeyFieldAsVariant(const uint8_t* aKey, int32_t aField, platform::Variant& aValue)
{
  if (aField != -1 && aField != 0)
    throw EqvBaseKeyEngineException(qvErrInvalidDescNum);
  aValue = aKey ? platform::Variant(static_cast<int64_t>(LoadRefNr(aKey))) : platform::Variant::Null();
}

// ---------------------------------------------------------------------------
// TqvBookmarkHandler

namespace {

// Serves paths without an index. It exists between the initialize and the finalize routine and is
// null outside that span.
TqvBookmarkHandler* gDefaultBookmarkHandler = nullptr;

// Bookmark layout: checksum at 0..3, index id at 4..7, then position, key-valid and deleted flags
// in one byte each, RefNr at 12..19 and key length at 20..23. The key follows after
// qvBookmarkHeaderSize. Byte 11 belongs to no field and is written as 0, which
// WriteOpenBookmarkAfter relies on when it compares bytes 8..11 as one word.
constexpr int32_t kChecksumAt = 0;
constexpr int32_t kIndexIdAt = 4;
constexpr int32_t kPositionAt = 8;
constexpr int32_t kKeyValidAt = 9;
constexpr int32_t kDeletedAt = 10;
constexpr int32_t kRefNrAt = 12;
constexpr int32_t kKeyLengthAt = 20;

// Puts the bytes together lowest first, independent of alignment and machine byte order: 1, 2, 0,
// 0 gives 1 + 2 * 256 = 513.
uint32_t LoadU32(const uint8_t* aData) noexcept
{
  return uint32_t(aData[0]) | uint32_t(aData[1]) << 8 | uint32_t(aData[2]) << 16 | uint32_t(aData[3]) << 24;
}

// The counterpart of LoadU32: 513 is stored as 1, 2, 0, 0.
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

// Takes the bytes as they stand. Its callers have run CheckBookmark before, so the position is one
// that exists.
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

// The key engine is not owned and must outlive the handler; the index engine's destructor
// therefore frees the handler first.
TqvBookmarkHandler::TqvBookmarkHandler(int32_t aIndexId, TqvBaseKeyEngine* aKeyEngine)
    : fIndexId(aIndexId), fKeyEngine(aKeyEngine)
{
}

TqvBookmarkHandler* TqvBookmarkHandler::GetDefault() noexcept
{
  return gDefaultBookmarkHandler;
}

// The checksum covers the index id, so it is computed anew after the change. The key length is
// read from the bookmark, which must therefore be one already written in this layout.
void TqvBookmarkHandler::SetIndexIdOf(uint8_t* aBookmark, int32_t aIndexId) noexcept
{
  StoreU32(aBookmark + kIndexIdAt, static_cast<uint32_t>(aIndexId));
  const auto keyLength = static_cast<int32_t>(LoadU32(aBookmark + kKeyLengthAt));
  StoreU32(aBookmark + kChecksumAt, Checksum(aBookmark, keyLength));
}

// Without a key engine a bookmark consists of the header alone.
int32_t TqvBookmarkHandler::KeyLength() const noexcept
{
  return fKeyEngine ? fKeyEngine->GetKeyLength() : 0;
}

int32_t TqvBookmarkHandler::GetBookmarkSize() const noexcept
{
  return qvBookmarkHeaderSize + KeyLength();
}

// Writes the header, then the key, and the checksum last because it covers the rest. Without aSeal
// the checksum field gets the kOpenChecksum marker, and Seal has to put in the real one before
// CheckBookmark can accept the bookmark.
TqvErrorCode TqvBookmarkHandler::WriteBookmark(const TqvBookmarkState& aState, const uint8_t* aKey,
                                               uint8_t* aBuffer, int32_t aSize, bool aSeal) const
{
  const int32_t keyLength = KeyLength();
  if (!aBuffer || aSize < qvBookmarkHeaderSize + keyLength)
    return qvErrInvalidParam;
  // Clears the bytes no field covers, so that equal states give equal headers.
  std::memset(aBuffer, 0, qvBookmarkHeaderSize);
  // A handler without a key engine writes -1 whatever its own id is, and CheckBookmark expects the
  // same.
  StoreU32(aBuffer + kIndexIdAt, static_cast<uint32_t>(fKeyEngine ? fIndexId : -1));
  aBuffer[kPositionAt] = aState.Position;
  aBuffer[kKeyValidAt] = aState.KeyValid ? 1 : 0;
  aBuffer[kDeletedAt] = aState.Deleted ? 1 : 0;
  StoreRefNr(aBuffer + kRefNrAt, aState.RefNr);
  StoreU32(aBuffer + kKeyLengthAt, static_cast<uint32_t>(keyLength));
  if (fKeyEngine) {
    uint8_t* key = aBuffer + qvBookmarkHeaderSize;
    try {
      // A position without a valid key, such as before the first entry, still has key bytes in the
      // bookmark. They are initialized because they enter the checksum.
      if (aState.KeyValid && aKey)
        fKeyEngine->CopyKey(aKey, key);
      else
        fKeyEngine->InitKey(key);
    } catch (...) {
      return qvConvertException(std::current_exception());
    }
  }
  StoreU32(aBuffer + kChecksumAt, aSeal ? Checksum(aBuffer, keyLength) : kOpenChecksum);
  return qvErrNone;
}

// A shortcut for writing many open bookmarks in a row: the previous header is copied and just the
// RefNr replaced. If any condition fails, WriteBookmark does the full work with the same result.
TqvErrorCode TqvBookmarkHandler::WriteOpenBookmarkAfter(const uint8_t* aPrevious, const TqvBookmarkState& aState,
                                                        const uint8_t* aKey, uint8_t* aBuffer, int32_t aSize) const
{
  // The header WriteBookmark would write equals the previous one but for
  // the RefNr when that one is open, of the same state, index and key
  // length, and the key a valid one.
  const uint32_t state = uint32_t(uint8_t(aState.Position)) | 1u << 8 | uint32_t(aState.Deleted ? 1 : 0) << 16;
  const int32_t keyLength = KeyLength();
  // Bytes 8..11 are compared as one number: position in the low byte, a valid key as 256, a
  // deleted entry as 65536. A position value of 2 on an entry not deleted gives 258.
  if (aKey && aState.KeyValid && fKeyEngine && aBuffer && LoadU32(aPrevious + kChecksumAt) == kOpenChecksum &&
      LoadU32(aPrevious + kPositionAt) == state && LoadU32(aPrevious + kIndexIdAt) == uint32_t(fIndexId) &&
      LoadU32(aPrevious + kKeyLengthAt) == uint32_t(keyLength) && aSize >= qvBookmarkHeaderSize + keyLength) {
    std::memcpy(aBuffer, aPrevious, qvBookmarkHeaderSize);
    StoreRefNr(aBuffer + kRefNrAt, aState.RefNr);
    try {
      fKeyEngine->CopyKey(aKey, aBuffer + qvBookmarkHeaderSize);
    } catch (...) {
      return qvConvertException(std::current_exception());
    }
    return qvErrNone;
  }
  return WriteBookmark(aState, aKey, aBuffer, aSize, false);
}

// Replaces the open marker by the real checksum. A bookmark that is already sealed or too short is
// left as it is, without any report.
void TqvBookmarkHandler::Seal(uint8_t* aBookmark, int32_t aSize) noexcept
{
  if (!aBookmark || aSize < qvBookmarkHeaderSize || LoadU32(aBookmark + kChecksumAt) != kOpenChecksum)
    return;
  const uint32_t keyLength = LoadU32(aBookmark + kKeyLengthAt);
  // aSize is at least the header size here, so the difference is not negative. The stored length
  // is unsigned, so a damaged, seemingly negative one is very large and is refused.
  if (keyLength > uint32_t(aSize - qvBookmarkHeaderSize))
    return;
  StoreU32(aBookmark + kChecksumAt, Checksum(aBookmark, static_cast<int32_t>(keyLength)));
}

// The size is tested first, so that the later tests read within the buffer. The stored key length
// must match before the checksum is taken, which runs over this handler's own key length. One code
// stands for every kind of mismatch.
TqvErrorCode TqvBookmarkHandler::CheckBookmark(const uint8_t* aBookmark, int32_t aSize) const
{
  const int32_t keyLength = KeyLength();
  // Every byte read must lie within the caller's buffer, with or without
  // key engine.
  if (!aBookmark || aSize < qvBookmarkHeaderSize + keyLength)
    return qvErrBookmarkMismatch;
  const auto indexId = static_cast<int32_t>(LoadU32(aBookmark + kIndexIdAt));
  // A bookmark of another index is refused, because its key would be read by the wrong key engine.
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

// aKey points into the caller's bookmark and is valid as long as that buffer; it is nullptr when
// there is no valid key.
TqvErrorCode TqvBookmarkHandler::ReadBookmark(const uint8_t* aBookmark, int32_t aSize, TqvBookmarkState& aState,
                                              const uint8_t*& aKey) const
{
  if (TqvErrorCode code = CheckBookmark(aBookmark, aSize))
    return code;
  aState = StateOf(aBookmark);
  aKey = fKeyEngine && aState.KeyValid ? aBookmark + qvBookmarkHeaderSize : nullptr;
  return qvErrNone;
}

// Positions at either end are settled first, then the key decides, then the RefNr, then the place
// around the key. aResult is set just when the code is qvErrNone.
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
  // An end position is decided without keys: the beginning comes before everything but itself, and
  // the end below mirrors that.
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
    // Without a valid key the bytes behind the header are mere filler and must not be compared.
    if (!s1.KeyValid || !s2.KeyValid)
      return qvErrBookmarkMismatch;
    try {
      result = fKeyEngine->CompareKeys(aBookmark1 + qvBookmarkHeaderSize, aBookmark2 + qvBookmarkHeaderSize, 0, 0);
    } catch (...) {
      return qvConvertException(std::current_exception());
    }
  }
  // Equal keys are told apart by RefNr. Without a key engine the RefNr is the whole order.
  if (result == 0)
    result = CompareRefNrs(s1.RefNr, s2.RefNr);
  if (result == 0) {
    // before key < on key < after key
    const auto rank = [](TqvPathPosition aPosition) {
      // The ranks are spelled out, so the result does not depend on the numeric order of the
      // enumeration.
      return aPosition == ppBeforeKey ? 0 : (aPosition == ppOnKey ? 1 : 2);
    };
    const int32_t r1 = rank(s1.Position);
    const int32_t r2 = rank(s2.Position);
    result = r1 < r2 ? -1 : (r1 > r2 ? 1 : 0);
  }
  aResult = static_cast<int8_t>(result);
  return qvErrNone;
}

// Gives the key value of the bookmarked entry; either end gives Null, and without an index the
// RefNr takes the key's place. aValue is cleared at the start and again after an exception, so a
// half-filled value does not reach the caller.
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
// Index blocks and header accesses

QV_IMPLEMENT_CLASS_META(TqvBaseIndexHeaderAccess, TqvObject, TqvIndexHeaderAccessClass, nullptr)

TqvBaseIndexHeaderAccess::TqvBaseIndexHeaderAccess(TqvBaseTransaction* aTransaction, int32_t aFieldCount,
                                                   int32_t aPartialLength, bool aWriteIndexEntry,
                                                   bool aWriteFileHeader, TqvBaseIndexEngine* aIndexEngine)
    : fTransaction(aTransaction),
      fIndexEngine(aIndexEngine),
      fIndexNumber(aIndexEngine->GetIndexNumber()),
      fFieldCount(aFieldCount),
      fPartialLength(aPartialLength),
      fWriteIndexEntry(aWriteIndexEntry),
      fWriteFileHeader(aWriteFileHeader)
{
}

TqvBaseIndexHeaderAccess::~TqvBaseIndexHeaderAccess() = default;

// Opened when first asked for and kept until EndOperation, so an access that finds its index block
// another way does not open the file header at all.
TqvBaseFileHeaderAccess* TqvBaseIndexHeaderAccess::GetFileHeader()
{
  if (!fFileHeader)
    fFileHeader = fIndexEngine->GetBlockAccess()->GetHeaderAccess(fTransaction, fWriteFileHeader);
  return fFileHeader.get();
}

// An access kept for several operations opens the file header afresh in the next one that needs
// it.
void TqvBaseIndexHeaderAccess::EndOperation() noexcept
{
  fFileHeader.reset();
}

// Every index block read here passes three tests: it exists, it has the index signature, and its
// own number at byte 4 is the one asked for. Asking for block 12 and finding 15 there means the
// reference leads to the wrong place. The result keeps the block pinned.
TqvPinnedBlock qvReadIndexBlock(TqvBlockAccess* aAccess, TqvBaseTransaction* aTransaction, uint32_t aNumber,
                                bool aForUpdate, int32_t aOwnerId, bool aHeld)
{
  // aHeld takes effect just for an update inside a transaction; otherwise the block is read the
  // ordinary way.
  TqvPinnedBlock block = aHeld && aForUpdate && aTransaction
                             ? aAccess->GetHeldBlock(aTransaction, aNumber, aOwnerId, true, TqvBlockKind::bkIndexNode)
                             : aAccess->GetValidBlock(aTransaction, aNumber, aForUpdate, aOwnerId,
                                                      TqvBlockKind::bkIndexNode);
  // The number is shown as signed, so a bad reference of -1 appears as -1 and not as 4294967295.
  if (!block)
    throw EqvBaseIndexEngineException(qvErrBadBlockNumber,
                                      u"Block number is either < 0, or >= number of blocks in file [%s, block %d]",
                                      {aAccess->GetFileName(), int64_t(int32_t(aNumber))});
  uint8_t* data = block.Data();
  if (!qvHasSignature(data, "QVIH") || qvLoadUInt32(data + 4) != aNumber)
    throw EqvBaseIndexEngineException(qvErrNotIndexBlock,
                                      u"Block just read from file is not a valid index block [%s, block %d]",
                                      {aAccess->GetFileName(), int64_t(int32_t(aNumber))});
  // Raises the change stamp by one on every read for update, whether or not the caller goes on to
  // write. This comes after the tests, so a wrong block stays unchanged.
  // TqvSimpleIndicesHeaderAccess::OpenBlock counts on the step being exactly one.
  if (aForUpdate)
    qvStoreInt64(data + 16, int64_t(uint64_t(qvLoadInt64(data + 16)) + 1));
  return block;
}

// ---------------------------------------------------------------------------
// Index paths

QV_IMPLEMENT_CLASS_META(TqvBaseIndexPath, TqvPersistent, TqvIndexPathClass, &TqvBaseIndexPath::Create)

TqvBaseIndexPath::TqvBaseIndexPath(TqvBaseIndexEngine* aIndexEngine)
    : fIndexEngine(aIndexEngine),
      fBookmarkHandler(aIndexEngine ? aIndexEngine->GetBookmarkHandler() : TqvBookmarkHandler::GetDefault())
{
  // A path on an index owns one key buffer from that index's key engine and returns it in the
  // destructor, so the index engine must outlive the path.
  if (fIndexEngine)
    fKey = fIndexEngine->GetKeyEngine()->AllocKey();
}

TqvBaseIndexPath::~TqvBaseIndexPath()
{
  if (fKey)
    fIndexEngine->GetKeyEngine()->FreeKey(fKey);
}

TqvBaseIndexPath* TqvBaseIndexPath::Create(TqvBaseIndexEngine* aIndexEngine)
{
  return new TqvBaseIndexPath(aIndexEngine);
}

// A path without an index keeps its place by RefNr alone and has no key buffer; its bookmarks come
// from the default handler.
TqvIndexPathPtr TqvBaseIndexPath::CreateDefault()
{
  return TqvIndexPathPtr(new TqvBaseIndexPath(nullptr));
}

// Created through the object's own class, so a derived path clones to its own type. Assign then
// copies the position.
TqvIndexPathPtr TqvBaseIndexPath::Clone()
{
  const auto& cls = static_cast<const TqvIndexPathClass&>(ClassType());
  TqvIndexPathPtr path(cls.Create(fIndexEngine));
  path->Assign(this);
  return path;
}

void TqvBaseIndexPath::Assign(platform::TPersistent* aSource)
{
  auto* source = platform::As<TqvBaseIndexPath>(aSource);
  // Key bytes make sense just within their own index, so a path of another index is not copied
  // here but left to TPersistent::Assign.
  if (!source || source->fIndexEngine != fIndexEngine) {
    platform::TPersistent::Assign(aSource);
    return;
  }
  // Clear below would otherwise wipe out the very state to be copied.
  if (source == this)
    return;
  Clear();
  CopyBaseFrom(*source);
}

// An invalid key is not copied. The old bytes stay in the buffer, and fKeyValid says that they
// mean nothing.
void TqvBaseIndexPath::CopyBaseFrom(const TqvBaseIndexPath& aSource)
{
  fRefNr = aSource.fRefNr;
  fPosition = aSource.fPosition;
  fKeyValid = aSource.fKeyValid;
  if (fKeyValid && fIndexEngine)
    fIndexEngine->GetKeyEngine()->CopyKey(aSource.fKey, fKey);
  fDeleted = aSource.fDeleted;
}

// The key buffer stays allocated with its old bytes; fKeyValid is what makes them void.
void TqvBaseIndexPath::Clear()
{
  fRefNr = 0;
  fKeyValid = false;
  fPosition = ppNone;
  fDeleted = false;
}

void TqvBaseIndexPath::SetToEnd()
{
  Clear();
  fPosition = ppAfterLast;
}

void TqvBaseIndexPath::SetToBegin()
{
  Clear();
  fPosition = ppBeforeFirst;
}

// Has an effect just at an entry; at either end or without a position nothing happens. The deleted
// flag goes too, so GetStatusCode then answers qvErrNoCurrRec instead of qvErrRecDeleted.
void TqvBaseIndexPath::SetBeforeCurrent()
{
  if (fPosition == ppBeforeKey || fPosition == ppAfterKey || fPosition == ppOnKey) {
    fPosition = ppBeforeKey;
    fDeleted = false;
  }
}

// The mirror image: the current entry then counts as passed, and a bookmark taken here ranks
// behind one taken on the entry.
void TqvBaseIndexPath::SetAfterCurrent()
{
  if (fPosition == ppBeforeKey || fPosition == ppAfterKey || fPosition == ppOnKey) {
    fPosition = ppAfterKey;
    fDeleted = false;
  }
}

// The entry is gone, so the path stands before its key, where a forward step can meet whatever
// follows. The flag lets GetStatusCode report the deletion.
void TqvBaseIndexPath::MarkCurrentDeleted()
{
  if (fPosition == ppOnKey) {
    fPosition = ppBeforeKey;
    fDeleted = true;
  }
}

// The filter is ignored, so the path can stand on a record that a partial index leaves out.
// qvErrInvalidParam is tolerated too: the path is then on the record but has no valid key. Any
// other error leaves the path cleared.
TqvErrorCode TqvBaseIndexPath::SetToRecord(const uint8_t* aRecord, TqvRefNr aRefNr)
{
  Clear();
  if (fIndexEngine) {
    TqvErrorCode code = fIndexEngine->GetKeyEngine()->BuildKey(aRecord, fKey, aRefNr, true);
    fKeyValid = code == 0;
    if (code != 0 && code != qvErrInvalidParam)
      return code;
  }
  fRefNr = aRefNr;
  fPosition = ppOnKey;
  return 0;
}

// A deleted entry is reported before the position is looked at. A place before or after a key has
// no current record.
TqvErrorCode TqvBaseIndexPath::GetStatusCode() const
{
  if (fDeleted)
    return qvErrRecDeleted;
  switch (fPosition) {
    case ppBeforeFirst: return qvErrBOF;
    case ppOnKey: return 0;
    case ppAfterLast: return qvErrEOF;
    default: return qvErrNoCurrRec;
  }
}

TqvErrorCode TqvBaseIndexPath::WriteBookmarkTo(uint8_t* aBuffer, int32_t aSize, bool aSealed) const
{
  return GetBookmarkOn(fKey, fRefNr, aBuffer, aSize, aSealed);
}

// Position and flags come from the path, key and RefNr from the caller, so bookmarks can be
// written for entries without moving the path. aPrevious helps just with open bookmarks; a sealed
// one is written in full.
TqvErrorCode TqvBaseIndexPath::GetBookmarkOn(const uint8_t* aKey, TqvRefNr aRefNr, uint8_t* aBuffer, int32_t aSize,
                                             bool aSealed, const uint8_t* aPrevious) const
{
  TqvBookmarkState state;
  state.Position = fPosition;
  state.KeyValid = fKeyValid;
  state.Deleted = fDeleted;
  state.RefNr = aRefNr;
  if (aPrevious && !aSealed)
    return fBookmarkHandler->WriteOpenBookmarkAfter(aPrevious, state, aKey, aBuffer, aSize);
  return fBookmarkHandler->WriteBookmark(state, aKey, aBuffer, aSize, aSealed);
}

TqvErrorCode TqvBaseIndexPath::GetBookmark(uint8_t* aBuffer, int32_t aSize) const
{
  return WriteBookmarkTo(aBuffer, aSize, true);
}

// The bookmark has to go through Seal before SetToBookmark can take it.
TqvErrorCode TqvBaseIndexPath::GetOpenBookmark(uint8_t* aBuffer, int32_t aSize) const
{
  return WriteBookmarkTo(aBuffer, aSize, false);
}

TqvErrorCode TqvBaseIndexPath::CheckBookmark(const uint8_t* aBookmark, int32_t aSize) const
{
  return fBookmarkHandler->CheckBookmark(aBookmark, aSize);
}

TqvErrorCode TqvBaseIndexPath::CompareBookmarks(const uint8_t* aBookmark1, const uint8_t* aBookmark2, int32_t aSize,
                                                int8_t& aResult) const
{
  return fBookmarkHandler->CompareBookmarks(aBookmark1, aBookmark2, aSize, aResult);
}

// The path changes after the bookmark has been accepted, so a refused one leaves the old position
// in place.
TqvErrorCode TqvBaseIndexPath::SetToBookmark(const uint8_t* aBookmark, int32_t aSize)
{
  TqvBookmarkState state;
  const uint8_t* key = nullptr;
  if (TqvErrorCode code = fBookmarkHandler->ReadBookmark(aBookmark, aSize, state, key))
    return code;
  Clear();
  fPosition = state.Position;
  fRefNr = state.RefNr;
  fDeleted = state.Deleted;
  fKeyValid = state.KeyValid;
  if (fIndexEngine) {
    // Without a valid key the buffer is initialized, so that no bytes of an earlier key remain.
    if (fKeyValid && key)
      fIndexEngine->GetKeyEngine()->CopyKey(key, fKey);
    else
      fIndexEngine->GetKeyEngine()->InitKey(fKey);
  }
  return 0;
}

TqvErrorCode TqvBaseIndexPath::BookmarkToVariant(const uint8_t* aBookmark, int32_t aSize,
                                                 platform::Variant& aValue) const
{
  return fBookmarkHandler->BookmarkToVariant(aBookmark, aSize, aValue);
}

// ---------------------------------------------------------------------------
// Bulk builders

QV_IMPLEMENT_CLASS(TqvBaseBulkBuilder, TqvObject)
QV_IMPLEMENT_CLASS_META(TqvBulkBuilderHub, TqvBaseBulkBuilder, TqvBulkBuilderHubClass, &TqvBulkBuilderHub::Create)
QV_IMPLEMENT_CLASS_META(TqvBaseIndexBulkBuilder, TqvBaseBulkBuilder, TqvIndexBulkBuilderClass, nullptr)
QV_IMPLEMENT_CLASS_META(TqvDefaultIndexBulkBuilder, TqvBaseIndexBulkBuilder, TqvIndexBulkBuilderClass,
                        &TqvDefaultIndexBulkBuilder::Create)

TqvBulkBuilderHub::TqvBulkBuilderHub(TqvBaseTransaction* aTransaction,
                                     const std::vector<TqvBaseIndexEngine*>& aEngines)
{
  // One builder per index, in the order of the engines. Each base constructor checks that its
  // index is empty, so one index with keys fails the whole hub.
  for (TqvBaseIndexEngine* engine : aEngines)
    fBuilders.push_back(decltype(fBuilders)::value_type(engine->GetBulkBuilderClass().Create(aTransaction, engine)));
}

TqvBulkBuilderHub::~TqvBulkBuilderHub() = default;

TqvBaseBulkBuilder* TqvBulkBuilderHub::Create(TqvBaseTransaction* aTransaction,
                                              const std::vector<TqvBaseIndexEngine*>& aEngines)
{
  return new TqvBulkBuilderHub(aTransaction, aEngines);
}

// Adds one record at a time and stops at the first error; the records before it stay added.
TqvErrorCode TqvBaseBulkBuilder::AddRecords(const TqvRefNr* aRefNrs, const uint8_t* const* aRecords, size_t aCount,
                                            TqvBaseTransaction* aTransaction)
{
  for (size_t i = 0; i < aCount; ++i)
    if (TqvErrorCode code = AddRecord(aRefNrs[i], aRecords[i], aTransaction))
      return code;
  return 0;
}

// When a builder fails, those before it have already taken the record and those after it have not.
TqvErrorCode TqvBulkBuilderHub::AddRecord(TqvRefNr aRefNr, const uint8_t* aRecord, TqvBaseTransaction* aTransaction)
{
  for (auto& builder : fBuilders)
    if (TqvErrorCode code = builder->AddRecord(aRefNr, aRecord, aTransaction))
      return code;
  return 0;
}

// Builders finish in index order; an error leaves the later ones unfinished.
TqvErrorCode TqvBulkBuilderHub::Finish(TqvBaseTransaction* aTransaction)
{
  for (auto& builder : fBuilders)
    if (TqvErrorCode code = builder->Finish(aTransaction))
      return code;
  return 0;
}

TqvBaseIndexBulkBuilder::TqvBaseIndexBulkBuilder(TqvBaseTransaction* aTransaction, TqvBaseIndexEngine* aIndexEngine)
    : fIndexEngine(aIndexEngine), fKeyEngine(aIndexEngine->GetKeyEngine())
{
  // Root -1 with both counts 0 is the state of a newly added index. Anything else means keys are
  // present, and building on top of them is refused.
  TqvIndexHeaderAccessPtr header = aIndexEngine->GetHeaderAccess(aTransaction, 0, 0, true, false);
  if (header->GetRootBlock() != -1 || header->GetBlockCount() != 0 || header->GetKeyCount() != 0)
    throw EqvBaseIndexBulkBuilder(qvErrIndexNotEmpty);
}

TqvDefaultIndexBulkBuilder::TqvDefaultIndexBulkBuilder(TqvBaseTransaction* aTransaction,
                                                       TqvBaseIndexEngine* aIndexEngine)
    : TqvBaseIndexBulkBuilder(aTransaction, aIndexEngine), fKey(aIndexEngine->GetKeyEngine()->AllocKey())
{
}

TqvDefaultIndexBulkBuilder::~TqvDefaultIndexBulkBuilder()
{
  GetKeyEngine()->FreeKey(fKey);
}

TqvBaseIndexBulkBuilder* TqvDefaultIndexBulkBuilder::Create(TqvBaseTransaction* aTransaction,
                                                            TqvBaseIndexEngine* aIndexEngine)
{
  return new TqvDefaultIndexBulkBuilder(aTransaction, aIndexEngine);
}

// Inserts key by key through the ordinary path, reusing one key buffer. A record the key filter
// leaves out counts as success.
TqvErrorCode TqvDefaultIndexBulkBuilder::AddRecord(TqvRefNr aRefNr, const uint8_t* aRecord,
                                                   TqvBaseTransaction* aTransaction)
{
  TqvErrorCode code = GetKeyEngine()->BuildKey(aRecord, fKey, aRefNr, false);
  if (code == qvKeyNotInIndex)
    return 0;
  if (code != 0)
    return code;
  if (!GetIndexEngine()->InsertKey(aTransaction, fKey, nullptr, aRefNr)) {
    // Records added earlier are not taken back here, so the whole transaction is marked corrupted.
    aTransaction->MarkCorrupted();
    return GetIndexEngine()->KeyViolation(kvInsert, fKey, aRefNr);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Index engines

QV_IMPLEMENT_SUB_ENGINE_CLASS(TqvBaseIndexEngine, TqvBaseSubEngine, TqvIndexEngineClass, nullptr,
                              &TqvBaseIndexEngine::AdjustDictionary)

namespace {

// One list per family, so the name of an index engine cannot be mistaken for that of an indices
// engine.
platform::TStringList* gIndexEngines = nullptr;
platform::TStringList* gIndicesEngines = nullptr;

// A function because the base constructor needs the file before the members exist. A bad or
// missing file number raises in GetFileAccess, so the result is not null.
TqvBlockAccess* IndexFileAccess(TqvBaseIndicesEngine* aIndicesEngine, TqvIndexDescriptor* aDescriptor)
{
  return aIndicesEngine->GetFileAccess(aDescriptor->GetFileNumber());
}

// Looks the class up by the name in the descriptor. A class without a factory is treated as
// unknown, so callers can use Create without a test.
const TqvIndexEngineClass& IndexEngineClassOf(TqvIndexDescriptor* aDescriptor)
{
  auto* cls = static_cast<const TqvIndexEngineClass*>(
      TqvBaseSubEngine::FindEngineClass(TqvBaseIndexEngine::ClassInfo, aDescriptor->GetIndexEngine()));
  if (!cls || !cls->Create)
    throw EqvBaseIndexEngineException(qvErrUnknownSubEngine, u"Unknown %s engine: \"%s\"",
                                      {u"index", aDescriptor->GetIndexEngine()});
  return *cls;
}

const TqvIndicesEngineClass& IndicesEngineClassOf(TqvBaseIndicesDescriptor* aDescriptor)
{
  auto* cls = static_cast<const TqvIndicesEngineClass*>(
      TqvBaseSubEngine::FindEngineClass(TqvBaseIndicesEngine::ClassInfo, aDescriptor->GetIndicesEngine()));
  if (!cls || !cls->Create)
    throw EqvBaseIndicesEngineException(qvErrUnknownSubEngine, u"Unknown %s engine: \"%s\"",
                                        {u"indices", aDescriptor->GetIndicesEngine()});
  return *cls;
}

// The digits and the sign are ASCII, so widening character by character is exact.
std::u16string Decimal(int64_t aValue)
{
  std::string text = std::to_string(aValue);
  return std::u16string(text.begin(), text.end());
}

}  // namespace

TqvBaseIndexEngine::TqvBaseIndexEngine(TqvBaseIndicesEngine* aIndicesEngine, TqvIndexDescriptor* aIndexDescriptor,
                                       TqvKeyEnginePtr aKeyEngine)
    : TqvBaseSubEngine(int32_t(aIndexDescriptor->GetID()),
                       IndexFileAccess(aIndicesEngine, aIndexDescriptor)->GetFile()->GetFileVersion()),
      fIndicesEngine(aIndicesEngine),
      fKeyEngine(std::move(aKeyEngine)),
      fBlockAccess(IndexFileAccess(aIndicesEngine, aIndexDescriptor)),
      fIndexNumber(aIndexDescriptor->GetIndexNumber()),
      fIndexName(aIndexDescriptor->GetName())
{
  // The mode becomes two flags, allow duplicates and unique except null: idUnique gives false and
  // false, idUniqueIgnoreNulls true and true, any other mode true and false.
  const TqvIndexDuplicates mode = aIndexDescriptor->GetDuplicates();
  TqvBaseKeyDescriptor* key = aIndexDescriptor->GetKeyDescriptor();
  fAllowDuplicates = mode != idUnique;
  fUniqueExceptNull = mode == idUniqueIgnoreNulls;
  // A key that cannot contain nulls makes this mode the same as plain unique.
  if (mode == idUniqueIgnoreNulls && !key->MayContainNulls()) {
    fAllowDuplicates = false;
    fUniqueExceptNull = false;
  }
  // Remembered for CheckEntryRecord, which has nothing to compare when the key is the RefNr
  // itself.
  fRefKey = key->InheritsFrom(TqvRefKeyDescriptor::ClassInfo);
  fOwnerId = fBlockAccess->GetFile()->GetHeaderSignature() == qvSignature("QV!1") ? 0 : GetEngineId();
  fBookmarkHandler = std::make_unique<TqvBookmarkHandler>(fIndexNumber, fKeyEngine.get());
}

TqvBaseIndexEngine::~TqvBaseIndexEngine()
{
  // The handler keeps a plain pointer to the key engine, so it goes first.
  fBookmarkHandler.reset();
  fKeyEngine.reset();
}

platform::TStringList** TqvBaseIndexEngine::GetEngineList()
{
  return &gIndexEngines;
}

// Checks the key descriptor alone; an unsuitable one raises before any engine is created.
void TqvBaseIndexEngine::AdjustDictionary(TqvIndexDescriptor* aIndexDescriptor)
{
  TqvBaseKeyEngine::ValidateDescriptor(aIndexDescriptor->GetKeyDescriptor());
}

void TqvBaseIndexEngine::AdjustIndexDescriptor(TqvIndexDescriptor* aIndexDescriptor)
{
  IndexEngineClassOf(aIndexDescriptor).AdjustDictionary(aIndexDescriptor);
}

TqvIndexEnginePtr TqvBaseIndexEngine::CreateForDescriptor(TqvBaseIndicesEngine* aIndicesEngine,
                                                          TqvKeyEnginePtr aKeyEngine,
                                                          TqvIndexDescriptor* aIndexDescriptor)
{
  const TqvIndexEngineClass& cls = IndexEngineClassOf(aIndexDescriptor);
  return TqvIndexEnginePtr(cls.Create(aIndicesEngine, aIndexDescriptor, std::move(aKeyEngine)));
}

// Every access opened for writing moves fWriteCount, even if it writes nothing in the end, so a
// value remembered earlier can be known to be possibly out of date.
TqvIndexHeaderAccessPtr TqvBaseIndexEngine::GetHeaderAccess(TqvBaseTransaction* aTransaction, int32_t aFieldCount,
                                                            int32_t aPartialLength, bool aWriteIndexEntry,
                                                            bool aWriteFileHeader)
{
  if (aWriteIndexEntry)
    fWriteCount.fetch_add(1, std::memory_order_acq_rel);
  return TqvIndexHeaderAccessPtr(fIndicesEngine->GetHeaderAccessClass().Create(
      aTransaction, aFieldCount, aPartialLength, aWriteIndexEntry, aWriteFileHeader, this));
}

// Walks the range forward and counts in the key callback. Neither a record callback nor a record
// buffer is passed on.
int64_t TqvBaseIndexEngine::CountRangeHeld(TqvIndexProbeHold& aHold, TqvBaseTransaction* aTransaction,
                                           TqvBaseIndexPath* aPath, const TqvRangeBound& aEndBound,
                                           const TqvRangeBound& aStartBound)
{
  int64_t count = 0;
  IterateHeld(aHold, true, aTransaction, aPath, nullptr, nullptr, aEndBound, aStartBound, nullptr, nullptr,
              [&count](void*, const uint8_t*, TqvRefNr) -> uint8_t {
                ++count;
                return 1;
              },
              nullptr);
  return count;
}

// The full key serves as both bounds, which narrows the range to the entries of that key. The
// result is 0 when there is none; the record callback picks up the RefNr, and aRecordBuffer is
// passed on for the record.
TqvRefNr TqvBaseIndexEngine::ProbeUniqueHeld(TqvIndexProbeHold& aHold, TqvBaseTransaction* aTransaction,
                                             TqvBaseIndexPath* aPath, const uint8_t* aKey, uint8_t* aRecordBuffer)
{
  TqvRangeBound bound;
  bound.Key = aKey;
  bound.FieldCount = GetKeyEngine()->GetKeyFieldCount();
  bound.Active = 1;
  TqvRefNr found = 0;
  IterateHeld(aHold, true, aTransaction, aPath, nullptr, nullptr, bound, bound, nullptr,
              [&found](void*, const uint8_t*, TqvRefNr aRefNr) -> uint8_t {
                found = aRefNr;
                return 1;
              },
              nullptr, aRecordBuffer);
  return found;
}

// The default for engines that do not make use of a hold: it is released before the ordinary walk
// starts, so nothing stays pinned from the last call.
void TqvBaseIndexEngine::IterateHeld(TqvIndexProbeHold& aHold, bool aForward, TqvBaseTransaction* aTransaction,
                                     TqvBaseIndexPath* aPath, TqvBaseFilterEngine* aKeyFilter,
                                     TqvBaseFilterEngine* aRecordFilter, const TqvRangeBound& aEndBound,
                                     const TqvRangeBound& aStartBound, void* aContext,
                                     const TqvRecordCallback& aRecordCallback, const TqvKeyCallback& aKeyCallback,
                                     uint8_t* aRecordBuffer)
{
  aHold.Release();
  if (aForward)
    IterateNext(aTransaction, aPath, aKeyFilter, aRecordFilter, aEndBound, aStartBound, aContext, aRecordCallback,
                aKeyCallback, aRecordBuffer);
  else
    IteratePrior(aTransaction, aPath, aKeyFilter, aRecordFilter, aEndBound, aStartBound, aContext, aRecordCallback,
                 aKeyCallback, aRecordBuffer);
}

// Like IterateHeld, gives up the hold and takes the ordinary step.
bool TqvBaseIndexEngine::StepKey(TqvIndexStepHold& aHold, TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath,
                                 TqvBaseFilterEngine* aKeyFilter, bool aForward)
{
  aHold.Release();
  return aForward ? GetNextKey(aTransaction, aPath, aKeyFilter) : GetPriorKey(aTransaction, aPath, aKeyFilter);
}

// This and the next two answer false and leave path and hold alone: by default there is no
// shortcut within a held leaf, and the caller has to take the ordinary step.
bool TqvBaseIndexEngine::StepInHeldLeaf(TqvIndexStepHold&, TqvBaseTransaction*, TqvBaseIndexPath*,
                                        TqvBaseFilterEngine*, bool, TLeafVisit, void*)
{
  return false;
}

bool TqvBaseIndexEngine::PeekHeldLeaf(TqvIndexStepHold&, TqvBaseTransaction*, TqvBaseIndexPath*, bool, TLeafPeek,
                                      void*, TPeekedLeaf&)
{
  return false;
}

bool TqvBaseIndexEngine::StepToPeeked(TqvBaseIndexPath*, const TPeekedLeaf&, const uint8_t*, TqvRefNr, int32_t, bool)
{
  return false;
}

TqvIndexPathPtr TqvBaseIndexEngine::CreatePath()
{
  return TqvIndexPathPtr(GetPathClass().Create(this));
}

// The default builder inserts key by key; an engine with a quicker way overrides this.
const TqvIndexBulkBuilderClass& TqvBaseIndexEngine::GetBulkBuilderClass() const
{
  return TqvDefaultIndexBulkBuilder::ClassInfo;
}

TqvBulkBuilderPtr TqvBaseIndexEngine::CreateBulkBuilder(TqvBaseTransaction* aTransaction)
{
  return TqvBulkBuilderPtr(GetBulkBuilderClass().Create(aTransaction, this));
}

// Builds a message with operation, file, index, key and RefNr, leaves it as the pending error and
// returns the code. It does not throw, so callers can still take back their changes afterwards.
TqvErrorCode TqvBaseIndexEngine::KeyViolation(TqvKeyViolationOperation aOperation, const uint8_t* aKey,
                                              TqvRefNr aRefNr)
{
  static constexpr std::u16string_view kOperations[] = {u"Insert", u"Delete", u"Modify/Delete", u"Modify/Insert"};
  std::u16string text = u"<[!\u00FEOrg\u00FE!>\r\nOperation: ";
  // The texts stand in the order of the enumeration values, and the mask keeps the subscript
  // within the four of them.
  text += kOperations[aOperation & 3];
  text += u"\r\nFile: \"";
  text += fBlockAccess->GetFileName();
  text += u"\"\r\nIndex: \"";
  text += fIndexName;
  text += u"\"\r\nKey: ";
  text += fKeyEngine->KeyToText(aKey);
  text += u"\r\nRefNr: ";
  text += Decimal(aRefNr);
  EqvBaseException::SetPendingError(qvErrKeyViol, text);
  return qvErrKeyViol;
}

// Leaves a persistent mark in the index's header entry after a change that failed half-way. It
// must not throw, as it may run while another error is under way; if the mark cannot be written,
// the transaction is marked corrupted instead.
void TqvBaseIndexEngine::MarkRebuildNeeded(TqvBaseTransaction* aTransaction) noexcept
{
  if (!aTransaction)
    return;
  fMarkChanges.fetch_add(1, std::memory_order_acq_rel);
  try {
    GetHeaderAccess(aTransaction, 0, 0, true, false)->SetRebuildNeeded(true);
  } catch (...) {
    aTransaction->MarkCorrupted();
  }
}

// Catches an index entry that leads to a record with a different key. There is nothing to compare
// when the key is the RefNr, when key or record is missing, or when the keys are not built from
// records.
void TqvBaseIndexEngine::CheckEntryRecord(const uint8_t* aKey, TqvRefNr aRefNr, const uint8_t* aRecord)
{
  if (fRefKey || !aKey || !aRecord || !fKeyEngine->IsRecordKeyEngine())
    return;
  if (fKeyEngine->RecordKeyDiffers(aRecord, aRefNr, aKey))
    throw EqvBaseIndexEngineException(qvErrIndexCorrupt,
                                      u"Index entry names a record of another key [%s, index \"%s\", record %d]",
                                      {fBlockAccess->GetFileName(), fIndexName, int64_t(aRefNr)});
}

// Refuses an index that is out of date or incomplete. During a rebuild it lets everything pass,
// since the rebuild itself works on the marked index. The stale flag is tested first because it is
// in memory, while the mark may need a block read.
void TqvBaseIndexEngine::CheckUsable(TqvBaseIndexHeaderAccess& aHeader)
{
  if (fRebuilding)
    return;
  if (fCollationStale)
    throw EqvBaseIndexEngineException(
        qvErrIndexCorrupt, u"Index must be rebuilt: the collation of its keys has changed [%s, index \"%s\"]",
        {fBlockAccess->GetFileName(), fIndexName});
  if (aHeader.GetRebuildNeeded())
    throw EqvBaseIndexEngineException(qvErrIndexCorrupt,
                                      u"Index is incomplete and must be rebuilt [%s, index \"%s\"]",
                                      {fBlockAccess->GetFileName(), fIndexName});
}

// The mark is written before a key is dropped, so a rebuild that breaks off leaves an index that
// is refused, not one that looks complete. fRebuilding comes last and stays false if the mark
// cannot be written.
void TqvBaseIndexEngine::BeginRebuild(TqvBaseTransaction* aTransaction)
{
  fMarkChanges.fetch_add(1, std::memory_order_acq_rel);
  GetHeaderAccess(aTransaction, 0, 0, true, false)->SetRebuildNeeded(true);
  fRebuilding = true;
}

// The state in memory ends in either case, but the persistent mark goes just when the rebuild is
// complete. After a failure CheckUsable therefore refuses the index.
void TqvBaseIndexEngine::EndRebuild(TqvBaseTransaction* aTransaction, bool aDone)
{
  fRebuilding = false;
  fMarkChanges.fetch_add(1, std::memory_order_acq_rel);
  if (!aDone)
    return;
  GetHeaderAccess(aTransaction, 0, 0, true, false)->SetRebuildNeeded(false);
  fCollationStale = false;
}

// A drop or a restore has moved the index to another slot. Header accesses copy the number when
// they are made, so later ones use the new slot, and bookmarks written under the old number no
// longer match.
void TqvBaseIndexEngine::SetIndexNumber(int32_t aNumber) noexcept
{
  fIndexNumber = aNumber;
  fMarkChanges.fetch_add(1, std::memory_order_acq_rel);
  fBookmarkHandler->SetIndexId(aNumber);
}

TqvBaseRecordEngine* TqvBaseIndexEngine::GetRecordEngine() const noexcept
{
  return fIndicesEngine->GetRecordEngine();
}

// ---------------------------------------------------------------------------
// Indices engines

QV_IMPLEMENT_SUB_ENGINE_CLASS(TqvBaseIndicesEngine, TqvBaseSubEngine, TqvIndicesEngineClass, nullptr,
                              &TqvBaseIndicesEngine::AdjustDictionary)

namespace {

constexpr char16_t kCollationStream[] = u"COLLATION";
constexpr int32_t kCollationLayout = 1;
// Bounds the count read from the stream before CheckCollation loops over it.
constexpr int32_t kMaxCollators = 4096;

// One entry of the collation stream, 12 bytes after a head of layout and count: two collators take
// 8 + 2 * 12 = 32 bytes.
struct TRecordedCollator {
  uint32_t Locale;
  uint32_t Flags;
  uint32_t Version;
};

// A version that cannot be found out counts as 0. Recording and checking both go through here, so
// unknown matches unknown and does not make an index stale by itself.
uint32_t CurrentCollatorVersion(const TqvCollatorUse& aUse)
{
  uint32_t version = 0;
  if (!platform::GetCollatorVersion(aUse.Locale, aUse.Flags, version))
    version = 0;
  return version;
}

// Needed before the members exist. The first file speaks for the set; without one the version is
// 0.
int32_t FileVersionOf(const TqvBlockAccessList& aFileAccesses)
{
  return aFileAccesses.empty() || !aFileAccesses[0] ? 0 : aFileAccesses[0]->GetFile()->GetFileVersion();
}

// Frees a key buffer of a key engine on scope exit.
class TKeyBuffer {
 public:
  explicit TKeyBuffer(TqvBaseKeyEngine* aEngine) : fEngine(aEngine), fKey(aEngine->AllocKey()) {}
  ~TKeyBuffer() { fEngine->FreeKey(fKey); }
  TKeyBuffer(const TKeyBuffer&) = delete;
  TKeyBuffer& operator=(const TKeyBuffer&) = delete;
  uint8_t* Get() const noexcept { return fKey; }

 private:
  TqvBaseKeyEngine* fEngine;
  uint8_t* fKey;
};

}  // namespace

TqvBaseIndicesEngine::TqvBaseIndicesEngine(TqvBaseIndicesDescriptor* aIndicesDescriptor, TqvBaseTransaction*,
                                           TqvBaseRecordEngine* aRecordEngine, const TqvBlockAccessList& aFileAccesses,
                                           TqvBaseStreamEngine* aStreamEngine)
    : TqvBaseSubEngine(int32_t(aIndicesDescriptor->GetID()), FileVersionOf(aFileAccesses)),
      fIndicesDescriptor(aIndicesDescriptor),
      fFileAccesses(aFileAccesses),
      fRecordEngine(aRecordEngine),
      fStreamEngine(aStreamEngine)
{
  for (int32_t i = 0; i < aIndicesDescriptor->GetIndexCount(); ++i) {
    TqvIndexDescriptor* index = aIndicesDescriptor->GetIndex(i);
    // Position and number must agree, because from here on the number is used as a subscript.
    if (index->GetIndexNumber() != i)
      throw EqvBaseIndicesEngineException(qvErrBadIndexNumber, u"Index number passed to routine is out of range [%d]",
                                          {int64_t(index->GetIndexNumber())});
    TqvKeyEnginePtr key = TqvBaseKeyEngine::CreateForDescriptor(index->GetKeyDescriptor());
    fIndexEngines.push_back(TqvBaseIndexEngine::CreateForDescriptor(this, std::move(key), index));
  }
  // Each buffer comes from the key engine of its index, so the engines have to be complete.
  AllocateWorkArrays();
}

TqvBaseIndicesEngine::~TqvBaseIndicesEngine()
{
  // The buffers go back through the key engines and must do so while those exist.
  FreeWorkArrays();
  // Popped from the back, so the engines go in reverse order of their creation.
  while (!fIndexEngines.empty())
    fIndexEngines.pop_back();
}

platform::TStringList** TqvBaseIndicesEngine::GetEngineList()
{
  return &gIndicesEngines;
}

// A table without an indices descriptor passes.
void TqvBaseIndicesEngine::CheckDictionary(TqvBaseTableDescriptor* aTable)
{
  TqvBaseSubEngine::CheckDictionary(aTable);
  if (TqvMainIndicesDescriptor* indices = aTable->GetIndicesDescriptor())
    AdjustIndicesDescriptor(indices);
}

void TqvBaseIndicesEngine::AdjustDictionary(TqvBaseIndicesDescriptor* aIndicesDescriptor)
{
  for (int32_t i = 0; i < aIndicesDescriptor->GetIndexCount(); ++i)
    TqvBaseIndexEngine::AdjustIndexDescriptor(aIndicesDescriptor->GetIndex(i));
}

// Hands over to the routine of the engine class named by the descriptor, without creating an
// engine.
void TqvBaseIndicesEngine::AdjustIndicesDescriptor(TqvBaseIndicesDescriptor* aIndicesDescriptor)
{
  IndicesEngineClassOf(aIndicesDescriptor).AdjustDictionary(aIndicesDescriptor);
}

TqvIndicesEnginePtr TqvBaseIndicesEngine::CreateForDescriptor(TqvBaseIndicesDescriptor* aIndicesDescriptor,
                                                              bool aOpenExisting, TqvBaseTransaction* aTransaction,
                                                              TqvBaseRecordEngine* aRecordEngine,
                                                              const TqvBlockAccessList& aFileAccesses,
                                                              TqvBaseStreamEngine* aStreamEngine)
{
  const TqvIndicesEngineClass& cls = IndicesEngineClassOf(aIndicesDescriptor);
  return TqvIndicesEnginePtr(
      cls.Create(aIndicesDescriptor, aOpenExisting, aTransaction, aRecordEngine, aFileAccesses, aStreamEngine));
}

// Returns null for a table without indices, which callers must allow for.
TqvIndicesEnginePtr TqvBaseIndicesEngine::CreateForDictionary(TqvBaseTableDescriptor* aTable, bool aOpenExisting,
                                                              TqvBaseTransaction* aTransaction,
                                                              TqvBaseRecordEngine* aRecordEngine,
                                                              const TqvBlockAccessList& aFileAccesses,
                                                              TqvBaseStreamEngine* aStreamEngine)
{
  TqvMainIndicesDescriptor* indices = aTable->GetIndicesDescriptor();
  if (!indices)
    return nullptr;
  return CreateForDescriptor(indices, aOpenExisting, aTransaction, aRecordEngine, aFileAccesses, aStreamEngine);
}

// Token indices have neither a record engine nor a stream engine. RebuildIndex therefore refuses
// them, and no collation is recorded or checked for them.
TqvIndicesEnginePtr TqvBaseIndicesEngine::CreateForTokenIndices(TqvBaseIndicesDescriptor* aTokenIndicesDescriptor,
                                                                const TqvBlockAccessList& aFiles,
                                                                TqvBaseTransaction* aTransaction)
{
  if (!aTokenIndicesDescriptor)
    return nullptr;
  return CreateForDescriptor(aTokenIndicesDescriptor, false, aTransaction, nullptr, aFiles, nullptr);
}

// This and the next two are empty hooks for engines that keep persistent entries per index;
// AddIndex, DropIndex and RestoreIndex call them.
void TqvBaseIndicesEngine::IndexAdded(TqvBaseTransaction*, int32_t) {}

void TqvBaseIndicesEngine::IndexDropped(TqvBaseTransaction*, int32_t) {}

void TqvBaseIndicesEngine::IndexRestored(int32_t) {}

const TqvBulkBuilderHubClass& TqvBaseIndicesEngine::GetBulkBuilderHubClass() const
{
  return TqvBulkBuilderHub::ClassInfo;
}

// No index gives null, a single index its own builder, and several a hub that passes records on to
// one builder each.
TqvBulkBuilderPtr TqvBaseIndicesEngine::CreateBulkBuilder(TqvBaseTransaction* aTransaction)
{
  if (fIndexEngines.empty())
    return nullptr;
  if (fIndexEngines.size() == 1)
    return fIndexEngines[0]->CreateBulkBuilder(aTransaction);
  std::vector<TqvBaseIndexEngine*> engines;
  for (auto& engine : fIndexEngines)
    engines.push_back(engine.get());
  return TqvBulkBuilderPtr(GetBulkBuilderHubClass().Create(aTransaction, engines));
}

TqvBaseIndexEngine* TqvBaseIndicesEngine::GetIndexEngine(int32_t aIndex) const
{
  if (aIndex < 0 || aIndex >= GetIndexEngineCount())
    throw EqvBaseIndicesEngineException(qvErrBadIndexNumber, u"Index number passed to routine is out of range [%d]",
                                        {int64_t(aIndex)});
  return fIndexEngines[size_t(aIndex)].get();
}

// A file may be missing from the list. Its empty place is refused like a bad number, so the result
// is not null.
TqvBlockAccess* TqvBaseIndicesEngine::GetFileAccess(int32_t aIndex) const
{
  if (aIndex < 0 || aIndex >= GetFileAccessCount() || !fFileAccesses[size_t(aIndex)])
    throw EqvBaseIndicesEngineException(qvErrInvalidDescNum, u"Invalid file number: %d", {int64_t(aIndex)});
  return fFileAccesses[size_t(aIndex)];
}

// One old and one new key buffer per index, with flags, reused from record to record to spare an
// allocation per change.
void TqvBaseIndicesEngine::AllocateWorkArrays()
{
  FreeWorkArrays();
  const size_t count = fIndexEngines.size();
  fNewKeys.assign(count, nullptr);
  fOldKeys.assign(count, nullptr);
  fNewKeyPresent.assign(count, false);
  fOldKeyPresent.assign(count, false);
  fChanged.assign(count, false);
  // Set before the first buffer is allocated. If one fails, FreeWorkArrays still returns those
  // obtained so far and skips the null places.
  fScratchAllocated = true;
  for (size_t i = 0; i < count; ++i) {
    TqvBaseKeyEngine* key = fIndexEngines[i]->GetKeyEngine();
    fNewKeys[i] = key->AllocKey();
    fOldKeys[i] = key->AllocKey();
  }
}

// Buffer n goes back through engine n, so this must run while the engine list still has the order
// the buffers were allocated in.
void TqvBaseIndicesEngine::FreeWorkArrays() noexcept
{
  if (!fScratchAllocated)
    return;
  for (size_t i = 0; i < fNewKeys.size(); ++i) {
    TqvBaseKeyEngine* key = fIndexEngines[i]->GetKeyEngine();
    key->FreeKey(fNewKeys[i]);
    key->FreeKey(fOldKeys[i]);
  }
  fNewKeys.clear();
  fOldKeys.clear();
  fNewKeyPresent.clear();
  fOldKeyPresent.clear();
  fChanged.clear();
  fScratchAllocated = false;
}

// The descriptor must already contain the new index as its last one and the engine list not yet:
// with three engines, the descriptor counts four and aIndex is 3.
void TqvBaseIndicesEngine::AddIndex(TqvBaseTransaction* aTransaction, int32_t aIndex)
{
  const int32_t count = fIndicesDescriptor->GetIndexCount();
  if (aIndex != count - 1 || GetIndexEngineCount() != count - 1)
    throw EqvBaseIndicesEngineException(qvErrBadIndexNumber, u"Index number passed to routine is out of range [%d]",
                                        {int64_t(aIndex)});
  FreeWorkArrays();
  TqvIndexDescriptor* index = fIndicesDescriptor->GetIndex(aIndex);
  try {
    TqvKeyEnginePtr key = TqvBaseKeyEngine::CreateForDescriptor(index->GetKeyDescriptor());
    fIndexEngines.push_back(TqvBaseIndexEngine::CreateForDescriptor(this, std::move(key), index));
    IndexAdded(aTransaction, aIndex);
    RecordCollation(aTransaction);
  } catch (...) {
    // The count tells whether the new engine had been appended before the failure. The work arrays
    // are rebuilt in either case, as the next record change needs them.
    if (GetIndexEngineCount() == count)
      fIndexEngines.pop_back();
    AllocateWorkArrays();
    throw;
  }
  AllocateWorkArrays();
}

// The reverse of AddIndex: the descriptor has already lost the index, while the engine list still
// has it. The engine goes to the caller, so that RestoreIndex can put it back later.
TqvIndexEnginePtr TqvBaseIndicesEngine::DropIndex(TqvBaseTransaction* aTransaction, int32_t aIndex)
{
  if (aIndex < 0 || aIndex >= GetIndexEngineCount() ||
      GetIndexEngineCount() != fIndicesDescriptor->GetIndexCount() + 1)
    throw EqvBaseIndicesEngineException(qvErrBadIndexNumber, u"Index number passed to routine is out of range [%d]",
                                        {int64_t(aIndex)});
  // The keys go while the index still has its number and header entry. Then the entries shift, and
  // the engines are renumbered to follow them.
  fIndexEngines[size_t(aIndex)]->DropAllKeys(aTransaction);
  IndexDropped(aTransaction, aIndex);
  FreeWorkArrays();
  // The work arrays are gone by now, because freeing them needs every engine in its old place.
  TqvIndexEnginePtr dropped = std::move(fIndexEngines[size_t(aIndex)]);
  fIndexEngines.erase(fIndexEngines.begin() + aIndex);
  for (int32_t i = aIndex; i < GetIndexEngineCount(); ++i)
    fIndexEngines[size_t(i)]->SetIndexNumber(i);
  AllocateWorkArrays();
  RecordCollation(aTransaction);
  return dropped;
}

// Puts a dropped engine back in memory and moves the later ones up by one; it writes no blocks
// itself. The descriptor must have the index again: with two engines left it counts three.
void TqvBaseIndicesEngine::RestoreIndex(int32_t aIndex, TqvIndexEnginePtr aEngine)
{
  if (!aEngine || aIndex < 0 || aIndex > GetIndexEngineCount() ||
      GetIndexEngineCount() + 1 != fIndicesDescriptor->GetIndexCount())
    throw EqvBaseIndicesEngineException(qvErrBadIndexNumber, u"Index number passed to routine is out of range [%d]",
                                        {int64_t(aIndex)});
  FreeWorkArrays();
  fIndexEngines.insert(fIndexEngines.begin() + aIndex, std::move(aEngine));
  for (int32_t i = aIndex; i < GetIndexEngineCount(); ++i)
    fIndexEngines[size_t(i)]->SetIndexNumber(i);
  AllocateWorkArrays();
  // Last, because the override looks the engine up by its number.
  IndexRestored(aIndex);
}

// ---- Records

TqvErrorCode TqvBaseIndicesEngine::InsertRecordKeys(TqvBaseTransaction* aTransaction, const uint8_t* aRecord,
                                                    TqvBaseIndexPath* aPath, TqvRefNr aRefNr)
{
  TqvErrorCode result = 0;
  // Declared outside the try block, because the undo needs to know at which index the loop
  // stopped.
  int32_t i = 0;
  try {
    for (; i < GetIndexEngineCount(); ++i) {
      TqvBaseIndexEngine* engine = fIndexEngines[size_t(i)].get();
      // False until the key is really in the index. UndoInsert goes by this flag, so an index that
      // refused or left out the record is not touched.
      fNewKeyPresent[size_t(i)] = false;
      result = engine->GetKeyEngine()->BuildKey(aRecord, fNewKeys[size_t(i)], aRefNr, false);
      if (result == qvKeyNotInIndex) {
        result = 0;
        continue;
      }
      if (result != 0)
        break;
      if (!engine->InsertKey(aTransaction, fNewKeys[size_t(i)], aPath, aRefNr)) {
        // The message is made before the undo, while the key that was refused is still at hand.
        result = engine->KeyViolation(kvInsert, fNewKeys[size_t(i)], aRefNr);
        break;
      }
      fNewKeyPresent[size_t(i)] = true;
    }
  } catch (...) {
    UndoInsert(aTransaction, i, aRefNr);
    throw;
  }
  // Index i took no key when an error code ended the loop, so the undo begins at the one before
  // it.
  if (result != 0)
    UndoInsert(aTransaction, i, aRefNr);
  return result;
}

// Removes the new keys in reverse order: after a failure at index 3 it goes through 2, 1 and 0,
// skipping those without a key. If one cannot be removed, indices and records no longer agree, so
// the transaction is marked corrupted and the rest is left.
void TqvBaseIndicesEngine::UndoInsert(TqvBaseTransaction* aTransaction, int32_t aBefore, TqvRefNr aRefNr)
{
  for (int32_t j = aBefore - 1; j >= 0; --j) {
    if (!fNewKeyPresent[size_t(j)])
      continue;
    bool done = false;
    try {
      done = fIndexEngines[size_t(j)]->DeleteKey(aTransaction, fNewKeys[size_t(j)], nullptr, aRefNr);
    } catch (...) {
      done = false;
    }
    if (!done) {
      aTransaction->MarkCorrupted();
      return;
    }
  }
}

// Builds the key of the old record for each index and deletes it. Unlike an insertion nothing is
// put back: any error marks the transaction corrupted, because earlier indices may have lost their
// entries already.
TqvErrorCode TqvBaseIndicesEngine::DeleteRecordKeys(TqvBaseTransaction* aTransaction, const uint8_t* aRecord,
                                                    TqvBaseIndexPath* aPath, TqvRefNr aRefNr)
{
  TqvErrorCode result = 0;
  try {
    for (int32_t i = 0; i < GetIndexEngineCount(); ++i) {
      TqvBaseIndexEngine* engine = fIndexEngines[size_t(i)].get();
      result = engine->GetKeyEngine()->BuildKey(aRecord, fOldKeys[size_t(i)], aRefNr, false);
      // A partial index that left the record out has no entry to delete.
      if (result == qvKeyNotInIndex) {
        result = 0;
        continue;
      }
      if (result != 0)
        break;
      if (!engine->DeleteKey(aTransaction, fOldKeys[size_t(i)], aPath, aRefNr)) {
        result = engine->KeyViolation(kvDelete, fOldKeys[size_t(i)], aRefNr);
        break;
      }
    }
  } catch (...) {
    aTransaction->MarkCorrupted();
    throw;
  }
  if (result != 0)
    aTransaction->MarkCorrupted();
  return result;
}

// For each index the old and the new key are built and compared, and an unchanged index is
// skipped. Otherwise the old entry goes and the new one comes. A record that starts to pass the
// key filter is just inserted, and one that no longer passes is just deleted.
TqvErrorCode TqvBaseIndicesEngine::ModifyRecordKeys(TqvBaseTransaction* aTransaction, const uint8_t* aOldRecord,
                                                    TqvBaseIndexPath* aPath, const uint8_t* aNewRecord,
                                                    TqvRefNr aNewRefNr, TqvRefNr aOldRefNr)
{
  const int32_t count = GetIndexEngineCount();
  // The flags still describe the previous record, and RestoreModify acts on each index whose flag
  // is set.
  for (int32_t i = 0; i < count; ++i)
    fChanged[size_t(i)] = false;
  try {
    for (int32_t i = 0; i < count; ++i) {
      const size_t n = size_t(i);
      TqvBaseIndexEngine* engine = fIndexEngines[n].get();
      TqvBaseKeyEngine* key = engine->GetKeyEngine();
      TqvErrorCode code = key->BuildKey(aOldRecord, fOldKeys[n], aOldRefNr, false);
      fOldKeyPresent[n] = code == 0;
      if (code == qvKeyNotInIndex)
        code = 0;
      // If the old key fails, the new one is not built and its flag may still be that of an
      // earlier record. That has no effect, as fChanged is not set for this index yet.
      if (code == 0) {
        code = key->BuildKey(aNewRecord, fNewKeys[n], aNewRefNr, false);
        fNewKeyPresent[n] = code == 0;
        if (code == qvKeyNotInIndex)
          code = 0;
      }
      if (code != 0) {
        // The indices changed so far get their old keys back, so that the
        // failed modify leaves them as they were.
        RestoreModify(aTransaction, i, aNewRefNr, aOldRefNr);
        return code;
      }
      bool changed;
      if (fOldKeyPresent[n] != fNewKeyPresent[n])
        changed = true;
      else if (fOldKeyPresent[n])
        changed = key->CompareKeys(fOldKeys[n], fNewKeys[n], 0, 0) != 0;
      else
        changed = false;
      // An entry carries the RefNr, so a record that moved needs new entries even where its key is
      // the same.
      if (!changed)
        changed = aNewRefNr != aOldRefNr;
      if (!changed)
        continue;
      // Set before the first change, so that RestoreModify covers this index too.
      fChanged[n] = true;
      if (fOldKeyPresent[n] && !engine->DeleteKey(aTransaction, fOldKeys[n], aPath, aOldRefNr)) {
        TqvErrorCode result = engine->KeyViolation(kvModifyDelete, fOldKeys[n], aOldRefNr);
        // The old entry should have been there. Its absence means the index disagreed with the
        // table already, so nothing is restored.
        aTransaction->MarkCorrupted();
        return result;
      }
      if (fNewKeyPresent[n] && !engine->InsertKey(aTransaction, fNewKeys[n], aPath, aNewRefNr)) {
        TqvErrorCode result = engine->KeyViolation(kvModifyInsert, fNewKeys[n], aNewRefNr);
        // The old key of this index has gone already, so the restore starts with this index and
        // not with the one before it.
        RestoreModify(aTransaction, i, aNewRefNr, aOldRefNr);
        return result;
      }
    }
  } catch (...) {
    aTransaction->MarkCorrupted();
    throw;
  }
  return 0;
}

// Goes backwards from the failed index. After a failed insertion at index 2, that index just gets
// its old key back, while 1 and 0 first lose the new key and then regain the old one. The first
// step that fails marks the transaction corrupted and ends the work.
void TqvBaseIndicesEngine::RestoreModify(TqvBaseTransaction* aTransaction, int32_t aFailed, TqvRefNr aNewRefNr,
                                         TqvRefNr aOldRefNr)
{
  for (int32_t j = aFailed; j >= 0; --j) {
    const size_t n = size_t(j);
    if (!fChanged[n])
      continue;
    TqvBaseIndexEngine* engine = fIndexEngines[n].get();
    bool done = true;
    try {
      // At the failed index the new key never went in.
      if (j != aFailed && fNewKeyPresent[n])
        done = engine->DeleteKey(aTransaction, fNewKeys[n], nullptr, aNewRefNr);
      // If the new key could not be removed, the old one is not added, and the failure is handled
      // below.
      if (done && fOldKeyPresent[n])
        done = engine->InsertKey(aTransaction, fOldKeys[n], nullptr, aOldRefNr);
    } catch (...) {
      done = false;
    }
    if (!done) {
      aTransaction->MarkCorrupted();
      return;
    }
  }
}

// ---- Rebuilds and collation

TqvErrorCode TqvBaseIndicesEngine::RebuildIndex(TqvBaseTransaction* aTransaction, int32_t aIndex)
{
  // Empties the index and fills it again from a walk over the records. The rebuild mark stands
  // from the first change to the last, so an index left half filled is recognized later.
  TqvBaseIndexEngine* engine = GetIndexEngine(aIndex);
  if (!fRecordEngine)
    throw EqvBaseIndicesEngineException(qvErrNotSupported, u"Rebuild requires a RecordEngine");
  // Keys that are not those of records (full-text tokens) would all be
  // dropped and none built again: such an index is left as it is.
  const auto& keyClass = static_cast<const TqvKeyEngineClass&>(engine->GetKeyEngine()->ClassType());
  if (keyClass.CanRebuildFromRecords && !keyClass.CanRebuildFromRecords())
    return qvErrNotSupported;
  // From here every way out passes through EndRebuild; otherwise fRebuilding would stay set and
  // CheckUsable would let everything pass.
  engine->BeginRebuild(aTransaction);
  TqvErrorCode code = 0;
  try {
    engine->DropAllKeys(aTransaction);
    // At least one byte, so that data() is a real address even for an empty record.
    std::vector<uint8_t> record(size_t(std::max(fRecordEngine->GetRecordLength(), 1)));
    TKeyBuffer key(engine->GetKeyEngine());
    TqvWalkTimeout timeout;
    // 0 both starts and ends the walk: GetNextRecord gets the last RefNr and overwrites it with
    // the next, or with 0 when there is none.
    TqvRefNr refNr = 0;
    for (;;) {
      fRecordEngine->GetNextRecord(aTransaction, refNr, record.data(), refNr);
      if (refNr == 0)
        break;
      timeout.NextSlot();
      code = engine->GetKeyEngine()->BuildKey(record.data(), key.Get(), refNr, false);
      if (code == qvKeyNotInIndex) {
        code = 0;
        continue;
      }
      if (code != 0)
        break;
      if (!engine->InsertKey(aTransaction, key.Get(), nullptr, refNr)) {
        // Two records with the same key in a unique index end the rebuild here, and the mark stays
        // set.
        code = engine->KeyViolation(kvInsert, key.Get(), refNr);
        break;
      }
    }
  } catch (...) {
    engine->EndRebuild(aTransaction, false);
    throw;
  }
  engine->EndRebuild(aTransaction, code == 0);
  return code;
}

bool TqvBaseIndicesEngine::HasStaleIndices() const noexcept
{
  for (const auto& engine : fIndexEngines)
    if (engine->GetCollationStale())
      return true;
  return false;
}

// Stops at the first error without recording new collator versions, so indices that still need a
// rebuild are found stale again the next time the table is opened.
TqvErrorCode TqvBaseIndicesEngine::RebuildStaleIndices(TqvBaseTransaction* aTransaction)
{
  for (int32_t i = 0; i < GetIndexEngineCount(); ++i) {
    if (!fIndexEngines[size_t(i)]->GetCollationStale())
      continue;
    if (TqvErrorCode code = RebuildIndex(aTransaction, i))
      return code;
  }
  // Recorded after the last stale index is done, when the current versions hold for all of them.
  RecordCollation(aTransaction);
  return 0;
}

// Default locale ids are resolved first, so a default and the concrete locale it stands for count
// as one. Equal pairs of locale and flags are listed once.
std::vector<TqvCollatorUse> TqvBaseIndicesEngine::CollatorsOf(int32_t aIndex) const
{
  std::vector<TqvCollatorUse> uses;
  fIndexEngines[size_t(aIndex)]->GetKeyEngine()->GetCollators(uses);
  std::vector<TqvCollatorUse> result;
  for (TqvCollatorUse use : uses) {
    use.Locale = platform::ConvertDefaultLocale(use.Locale);
    const bool known = std::any_of(result.begin(), result.end(), [&](const TqvCollatorUse& aOther) {
      return aOther.Locale == use.Locale && aOther.Flags == use.Flags;
    });
    if (!known)
      result.push_back(use);
  }
  return result;
}

// Writes the collators of all indices, each pair once, with their current versions. Without a
// stream engine nothing is recorded.
void TqvBaseIndicesEngine::RecordCollation(TqvBaseTransaction* aTransaction)
{
  if (!fStreamEngine)
    return;
  std::vector<TqvCollatorUse> all;
  for (int32_t i = 0; i < GetIndexEngineCount(); ++i)
    for (const TqvCollatorUse& use : CollatorsOf(i))
      if (std::none_of(all.begin(), all.end(), [&](const TqvCollatorUse& aOther) {
            return aOther.Locale == use.Locale && aOther.Flags == use.Flags;
          }))
        all.push_back(use);
  if (all.empty()) {
    // Nothing depends on a collator: no record (an old one goes).
    fStreamEngine->DeleteStream(aTransaction, kCollationStream);
    return;
  }
  platform::TMemoryStream stream;
  uint8_t field[4];
  const auto put = [&](uint32_t aValue) {
    qvStoreUInt32(field, aValue);
    stream.WriteBuffer(field, 4);
  };
  // Layout, count, then locale, flags and version per collator: CheckCollation reads them in this
  // order.
  put(uint32_t(kCollationLayout));
  put(uint32_t(all.size()));
  for (const TqvCollatorUse& use : all) {
    put(use.Locale);
    put(use.Flags);
    put(CurrentCollatorVersion(use));
  }
  // Writing has left the position at the end; the stream is handed over from its beginning.
  stream.SetPosition(0);
  if (TqvErrorCode code = fStreamEngine->WriteStream(aTransaction, kCollationStream, &stream))
    throw EqvBaseIndicesEngineException(code);
}

// Compares the versions recorded with the index against those of the running system. A different
// version may sort differently, and then keys stored in the old order are no longer found
// reliably.
void TqvBaseIndicesEngine::CheckCollation()
{
  if (!fStreamEngine)
    return;
  std::vector<std::vector<TqvCollatorUse>> uses;
  bool any = false;
  // The uses are gathered first, so a table without collated keys does not read the stream.
  for (int32_t i = 0; i < GetIndexEngineCount(); ++i) {
    uses.push_back(CollatorsOf(i));
    any = any || !uses.back().empty();
  }
  if (!any)
    return;
  // The record as written; anything that does not read as one records
  // nothing, so that every dependent index is rebuilt.
  std::vector<TRecordedCollator> recorded;
  platform::TMemoryStream stream;
  if (fStreamEngine->ReadStream(nullptr, kCollationStream, &stream) == 0 && stream.Size() >= 8) {
    const uint8_t* data = stream.Memory();
    const int64_t size = stream.Size();
    const int32_t layout = qvLoadInt32(data);
    const int32_t count = qvLoadInt32(data + 4);
    // The size is computed in 64 bits: three collators need 8 + 36 = 44 bytes. A longer stream is
    // accepted, a shorter one counts as no record.
    if (layout == kCollationLayout && count >= 0 && count <= kMaxCollators && size >= 8 + int64_t(count) * 12) {
      for (int32_t i = 0; i < count; ++i) {
        const uint8_t* entry = data + 8 + size_t(i) * 12;
        recorded.push_back({qvLoadUInt32(entry), qvLoadUInt32(entry + 4), qvLoadUInt32(entry + 8)});
      }
    }
  }
  for (int32_t i = 0; i < GetIndexEngineCount(); ++i) {
    for (const TqvCollatorUse& use : uses[size_t(i)]) {
      const auto entry = std::find_if(recorded.begin(), recorded.end(), [&](const TRecordedCollator& aEntry) {
        return aEntry.Locale == use.Locale && aEntry.Flags == use.Flags;
      });
      // One collator that is missing or has another version is enough. The flag is kept in memory
      // and found anew at each opening until RebuildStaleIndices has recorded the current
      // versions.
      if (entry == recorded.end() || entry->Version != CurrentCollatorVersion(use))
        fIndexEngines[size_t(i)]->SetCollationStale(true);
    }
  }
}

// ---------------------------------------------------------------------------
// Unit

void qvsrIndexEngineBaseInitialize()
{
  // Runs before an index path without an index is created, since such a path takes the default
  // bookmark handler made here.
  TqvBaseRegisterableEngine::Register(TqvRefKeyEngine::ClassInfo);
  gDefaultBookmarkHandler = new TqvBookmarkHandler(-1, nullptr);
  TqvBaseSubEngine::RegisterFamily(TqvBaseIndicesEngine::ClassInfo);
}

// Undoes the initialize routine in reverse order and then deletes the key pools. Key engines keep
// plain pointers to their pools, so none may be used after this.
void qvsrIndexEngineBaseFinalize()
{
  TqvBaseSubEngine::UnregisterFamily(TqvBaseIndicesEngine::ClassInfo);
  delete std::exchange(gDefaultBookmarkHandler, nullptr);
  TqvBaseRegisterableEngine::Unregister(TqvRefKeyEngine::ClassInfo);
  {
    // The pools are deleted under the lock, and the inner scope ends the lock before the padlock
    // itself is freed.
    TPoolsLock lock;
    delete std::exchange(gPools, nullptr);
  }
  if (TqvPadlock* padlock = gPoolsPadlock.exchange(nullptr))
    padlock->Free();
}

}  // namespace quill
