// Keys, bookmarks, index engines and indices engines.
//
// Key engines: every index works with its keys only through the key engine
// made for its key descriptor (TqvBaseKeyEngine::CreateForDescriptor finds
// the class registered under the descriptor's class name with "Descriptor"
// replaced by "Engine"). A key is an opaque byte string of the engine's
// fixed key length; the engine hands out key buffers from a process-wide
// pool of that size, builds a record's key, compares keys (wholly, by a
// number of leading fields, or the next field up to a length), compares
// records as their keys would, and reads key fields back as values or as a
// text for messages. It also answers as a fields source for its keys, so
// key filters read key fields as other filters read record fields. The
// composite key engines live in qvsdKeyEngineComp; the reference key
// engine (the key is the record's 8-byte RefNr, low 32 bits first) is here.
//
// Bookmarks: the saved position of a cursor in one index, handed to the
// dataset layer as opaque bytes. TqvBookmarkHandler knows the layout for one
// index. Bookmark layout (little-endian):
//   0   4  checksum: qvElfHash of bytes 4 .. 24 + key length - 1
//   4   4  index id (signed): the index number, -1 for paths without index
//   8   1  position state (TqvPathPosition)
//   9   1  key valid: 1 when the key bytes hold the position's key
//   10  1  deleted: 1 when the position's record was deleted under the path
//   11  1  0
//   12  8  RefNr (low 32 bits at 12, high 32 bits at 16)
//   20  4  key length (signed), 0 without index
//   24  key length  the key when key valid, else the engine's empty key
//
// Index engines keep the keys of one index (the B*-tree engine lives in
// qvseIndexEngineStaticKeyBstarTree); an indices engine keeps all indices of
// a table in step with its records (the simple indices engine lives in
// qvseIndicesEngineSimple). Both families are found by the engine names the
// descriptors hold. Paths are the cursors' positions in an index; header
// accesses reach one index's entry in the file for one operation; bulk
// builders fill empty indices from all records of a table.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllComponent.h"
#include "engine/foundation/qvllRegisterableEngine.h"
#include "engine/foundation/schema/qvsdFieldsSource.h"
#include "engine/storage/qvsrRecordEngineBase.h"

namespace quill::platform {
class Variant;
}

namespace quill {

class TqvBaseFilterEngine;
class TqvBaseKeyDescriptor;
class TqvBaseKeyEngine;

QV_DECLARE_EXCEPTION(EqvBaseKeyEngineException, EqvBaseRegisterableEngineException)

// BuildKey's answer for a record that has no key in the index: the key
// filter rejects it, or a key field's NULL behaviour filters it out.
constexpr TqvErrorCode qvKeyNotInIndex = 1;

// ---------------------------------------------------------------------------
// Key buffers

// Buffers of exactly one size, shared by every key engine whose keys have
// that size. Buffers are cut from slabs that live as long as the pool, so
// taking and returning one does not reach the general heap once the pool
// has grown to its working size. Safe for concurrent use.
class TqvKeyPool : public TqvObject {
  QV_CLASS(TqvKeyPool)
 public:
  explicit TqvKeyPool(int32_t aBlockSize);
  ~TqvKeyPool() override;

  // The process-wide pool for buffers of aBlockSize bytes, created on first
  // use; all pools are freed when the unit ends.
  static TqvKeyPool* ForSize(int32_t aBlockSize);

  int32_t GetBlockSize() const noexcept { return fBlockSize; }
  // A buffer of the block size, contents undefined; EOutOfMemory when no
  // memory is left.
  uint8_t* Alloc();
  // Returns a buffer; one that this pool did not hand out (or that is free
  // already) raises EInvalidPointer.
  void Release(uint8_t* aBlock);
  // Buffers handed out and not returned.
  int32_t InUseCount();

 private:
  struct TState;

  const int32_t fBlockSize;
  const std::unique_ptr<TState> fState;
};

class TqvBaseKeyEngine;

// A fixed number of key buffers that one owner (a cursor) holds for as long
// as it lives: one allocation, taken again for the keys of the next engine
// while it is long enough, instead of a pool buffer taken and returned per
// key and engine. Like the pool, sanitizer builds poison the bytes past
// each key, so that a key engine writing past its key length is caught.
// Not for concurrent use.
class TqvOwnedKeys {
 public:
  static constexpr int32_t kCount = 3;

  TqvOwnedKeys() = default;
  ~TqvOwnedKeys();
  TqvOwnedKeys(const TqvOwnedKeys&) = delete;
  TqvOwnedKeys& operator=(const TqvOwnedKeys&) = delete;

  // Sets aKeys to kCount buffers of aEngine's key length, each holding the
  // engine's empty key; the buffers of an earlier call are no longer valid.
  // EOutOfMemory when no memory is left.
  void Take(TqvBaseKeyEngine& aEngine, uint8_t* (&aKeys)[kCount]);

 private:
  std::unique_ptr<uint8_t[]> fBytes;
  size_t fSize = 0;
};

// ---------------------------------------------------------------------------
// Key engines

using TqvKeyEnginePtr = std::unique_ptr<TqvBaseKeyEngine>;

// Class record of key engines: the virtual constructor, the check of a
// key descriptor for the class, and whether an index with keys of the
// class can be rebuilt from the table's records.
struct TqvKeyEngineClass : TqvRegisterableEngineClass {
  TqvBaseKeyEngine* (*Create)(TqvBaseKeyDescriptor* aDescriptor);
  void (*CheckDescriptor)(TqvBaseKeyDescriptor* aDescriptor);
  bool (*CanRebuildFromRecords)();
};

// A collator whose order keys follow: a locale id (0 or a default id for
// the system locale) and comparison flags.
struct TqvCollatorUse {
  uint32_t Locale = 0;
  uint32_t Flags = 0;
};

template <class T>
TqvBaseKeyEngine* qvKeyEngineFactory(TqvBaseKeyDescriptor* aDescriptor)
{
  return new T(aDescriptor);
}

// Keys of one engine compare as a total order; comparisons answer -1, 0 or
// 1. A field count above 0 limits a comparison to that many leading fields;
// a partial length above 0 compares the field after the whole ones only
// over its first units (qvPartialLengthOfSecond / qvPartialLengthOfFirst:
// as long as the second / first key's text). The field interface's
// reference counting does not free the engine.
class TqvBaseKeyEngine : public TqvBaseRegisterableEngine, public IqvFieldsSource {
  QV_CLASS_META(TqvBaseKeyEngine, TqvKeyEngineClass)
 public:
  // Keeps the descriptor and its key length (above 65535 bytes: 15494),
  // takes the pool of that length and, when the descriptor has a key
  // filter, makes its engine over the table's fields descriptor and
  // activates it.
  explicit TqvBaseKeyEngine(TqvBaseKeyDescriptor* aDescriptor);
  ~TqvBaseKeyEngine() override;

  // ---- Class functions
  static platform::TStringList** GetRegistry();
  // Checks a key descriptor for the class; the base checks nothing.
  static void CheckDescriptor(TqvBaseKeyDescriptor* aDescriptor);
  // True: the keys of an index are those of its records, so the index can
  // be rebuilt from them (the main-index token key engine answers False).
  static bool CanRebuildFromRecords() { return true; }
  // The answer of the descriptor's engine class (15503 as below).
  static bool DescriptorAllowsRebuildFromRecords(TqvBaseKeyDescriptor* aDescriptor);
  // The engine class of the descriptor (15503 "Unknown Key engine: "<name>""
  // when none is registered) checks it.
  static void ValidateDescriptor(TqvBaseKeyDescriptor* aDescriptor);
  // A new engine of the descriptor's engine class (15503 as above).
  static TqvKeyEnginePtr CreateForDescriptor(TqvBaseKeyDescriptor* aDescriptor);

  TqvBaseKeyDescriptor* GetKeyDescriptor() const noexcept { return fKeyDescriptor; }
  uint16_t GetKeyLength() const noexcept { return fKeyLength; }
  // The engine of the key filter, nullptr without one.
  TqvBaseFilterEngine* GetKeyFilter() const noexcept { return fKeyFilter.get(); }

  // ---- Key fields
  // Type, units, NULL flag, data and code page of key field aIndex, or of
  // the field named aName when that is not empty; False when there is no
  // such field. A nullptr key reads as all NULL.
  virtual bool GetKeyFieldInfo(int32_t aIndex, std::u16string_view aName, const uint8_t* aKey, uint16_t& aType,
                               uint16_t& aUnits, bool& aIsNull, const uint8_t*& aData, uint16_t& aCodePage) = 0;
  // GetKeyFieldAsVariant; the values are of kinds every client takes.
  virtual void GetKeyFieldAsOleVariant(const uint8_t* aKey, int32_t aField, platform::Variant& aValue);
  // -1 when no key field has the name (letter case ignored).
  virtual int32_t KeyFieldIndexByName(std::u16string_view aName) const = 0;
  virtual int32_t GetKeyFieldCount() const = 0;
  // The attributes of key field aIndex; outside the fields 9999.
  virtual IqvFieldInfo* GetKeyFieldIntf(int32_t aIndex) = 0;
  // True here; the main-index token key engine of full-text indices, whose
  // keys are not the keys of single records, answers False.
  virtual bool IsRecordKeyEngine() const { return true; }

  // ---- Buffers
  // A buffer of the key length from the pool, set to the empty key.
  virtual uint8_t* AllocKey();
  // Clears the variable (atomically) and returns its buffer to the pool;
  // nullptr is ignored.
  virtual void FreeKey(uint8_t*& aKey);
  virtual void CopyKey(const uint8_t* aSource, uint8_t* aDest);
  // The engine's empty key.
  virtual void InitKey(uint8_t* aKey) = 0;

  // ---- Keys and comparisons
  // The record's key: 0 with the key built, qvKeyNotInIndex when the
  // record has no key in the index (never with aIgnoreFilter), 9986 for a
  // nullptr record (key untouched), or another error code.
  virtual TqvErrorCode BuildKey(const uint8_t* aRecord, uint8_t* aKey, TqvRefNr aRefNr, bool aIgnoreFilter) = 0;
  virtual int32_t CompareKeys(const uint8_t* aKey1, const uint8_t* aKey2, int32_t aFieldCount,
                              int32_t aPartialLength) = 0;
  virtual int32_t CompareKeysFull(const uint8_t* aKey1, const uint8_t* aKey2);
  // The width in bytes (8 or 4) of the signed integer that whole keys of
  // this engine are, when CompareKeysFull orders them as that number alone
  // (one ascending segment, no NULL bitmap), with its offset in aOffset:
  // searches then compare such keys themselves. 0 for any other key.
  virtual int32_t GetIntegerKeyWidth(int32_t& aOffset) const
  {
    aOffset = 0;
    return 0;
  }
  // The records compared as their keys (filters ignored); a key that cannot
  // be built raises EqvBaseKeyEngineException with BuildKey's answer.
  virtual int32_t CompareRecords(const uint8_t* aRecord1, const uint8_t* aRecord2, TqvRefNr aRefNr1,
                                 TqvRefNr aRefNr2, int32_t aFieldCount, int32_t aPartialLength);
  virtual int32_t CompareRecordsRef(const uint8_t* aRecord1, const uint8_t* aRecord2, TqvRefNr aRefNr1,
                                    TqvRefNr aRefNr2);
  virtual int32_t CompareRecordsSimple(const uint8_t* aRecord1, const uint8_t* aRecord2);
  // True when the key built from aRecord (filters ignored) differs from aKey
  // as CompareKeysFull compares them; False when they are equal or the
  // record's key cannot be built.
  virtual bool RecordKeyDiffers(const uint8_t* aRecord, TqvRefNr aRefNr, const uint8_t* aKey);

  // ---- Values
  // Key field aField as a value (Null when NULL); -1 gives all fields: the
  // one value of a single-field key, else an Array Variant.
  virtual void GetKeyFieldAsVariant(const uint8_t* aKey, int32_t aField, platform::Variant& aValue) = 0;
  // The key as text for messages: the fields joined by ", ", NULL as
  // "NULL", text quoted with ' (inner quotes doubled), a field that has no
  // text as "[Error: <message>]". Never raises (the empty text instead).
  virtual std::u16string KeyToText(const uint8_t* aKey);
  virtual bool KeyHasNull(const uint8_t* aKey);
  // Adds the collators whose versions the key order depends on (locale-
  // aware text segments); none in the base.
  virtual void GetCollators(std::vector<TqvCollatorUse>& aCollators) const;

  // ---- IqvFieldsSource, for the fields of a key
  bool GetRecordFieldRaw(int32_t aIndex, uint16_t& aCodePage, const uint8_t*& aData, bool& aIsNull,
                         uint16_t& aUnits, uint16_t& aType, const uint8_t* aRecord) override;
  void GetRecordFieldValue(const uint8_t* aRecord, int32_t aIndex, platform::Variant& aValue) override;
  int32_t HasCursor() override { return 0; }
  int32_t IndexOfField(std::u16string_view aName) const override { return KeyFieldIndexByName(aName); }
  int32_t GetFieldCount() const override { return GetKeyFieldCount(); }
  IqvFieldInfo* GetFieldInfo(int32_t aIndex) override { return GetKeyFieldIntf(aIndex); }
  platform::TObject* GetCursor() override { return nullptr; }
  // Where the fields' bytes start in a key.
  int32_t GetKeyDataOffset() override = 0;
  // Whether a key filter exists: without one BuildKey leaves no record out.
  bool HasKeyFilter() const noexcept { return fKeyFilter != nullptr; }

 protected:
  // True when a key filter exists and rejects the record.
  bool FilteredOut(const uint8_t* aRecord, bool aIgnoreFilter) const;

 private:
  struct TFilterFree {
    void operator()(TqvBaseFilterEngine* aEngine) const;
  };

  TqvBaseKeyDescriptor* fKeyDescriptor;
  uint16_t fKeyLength = 0;
  TqvKeyPool* fKeyPool = nullptr;
  std::unique_ptr<TqvBaseFilterEngine, TFilterFree> fKeyFilter;
};

// The key of the sequential index: the record's RefNr (8 bytes, low 32 bits
// first), one key field "RefNr" of type qvtInt64. Keys compare as signed
// 64-bit numbers; field counts and partial lengths do not apply.
class TqvRefKeyEngine : public TqvBaseKeyEngine, public IqvFieldInfo {
  QV_CLASS_META(TqvRefKeyEngine, TqvKeyEngineClass)
 public:
  explicit TqvRefKeyEngine(TqvBaseKeyDescriptor* aDescriptor);

  // The descriptor must be a TqvRefKeyDescriptor (EInvalidCast otherwise).
  static void CheckDescriptor(TqvBaseKeyDescriptor* aDescriptor);

  bool GetKeyFieldInfo(int32_t aIndex, std::u16string_view aName, const uint8_t* aKey, uint16_t& aType,
                       uint16_t& aUnits, bool& aIsNull, const uint8_t*& aData, uint16_t& aCodePage) override;
  int32_t KeyFieldIndexByName(std::u16string_view aName) const override;
  int32_t GetKeyFieldCount() const override { return 1; }
  IqvFieldInfo* GetKeyFieldIntf(int32_t aIndex) override;
  int32_t GetKeyDataOffset() override { return 0; }
  void CopyKey(const uint8_t* aSource, uint8_t* aDest) override;
  void InitKey(uint8_t* aKey) override;
  // Applies the key filter, then stores aRefNr (a nullptr record is not
  // refused).
  TqvErrorCode BuildKey(const uint8_t* aRecord, uint8_t* aKey, TqvRefNr aRefNr, bool aIgnoreFilter) override;
  int32_t CompareKeys(const uint8_t* aKey1, const uint8_t* aKey2, int32_t aFieldCount,
                      int32_t aPartialLength) override;
  int32_t CompareKeysFull(const uint8_t* aKey1, const uint8_t* aKey2) override;
  // The RefNrs compared; the records are not read.
  int32_t CompareRecords(const uint8_t* aRecord1, const uint8_t* aRecord2, TqvRefNr aRefNr1, TqvRefNr aRefNr2,
                         int32_t aFieldCount, int32_t aPartialLength) override;
  int32_t CompareRecordsRef(const uint8_t* aRecord1, const uint8_t* aRecord2, TqvRefNr aRefNr1,
                            TqvRefNr aRefNr2) override;
  // -1 or 0: the key as an Int64; another field raises 9999.
  void GetKeyFieldAsVariant(const uint8_t* aKey, int32_t aField, platform::Variant& aValue) override;

  // IqvFieldInfo of the one key field.
  TqvFieldType GetFieldType() override { return qvtInt64; }
  int32_t GetUnits() override { return 0; }
  int32_t GetDecPl() override { return 0; }
  TqvLocaleDescriptor* GetLocaleDescriptor() override { return nullptr; }
  uint16_t GetStorageCodePage() override { return 0; }
};

// ---------------------------------------------------------------------------
// Bookmarks

// Where an index path stands (one byte, stored in bookmarks).
enum TqvPathPosition : uint8_t {
  ppNone,         // cleared path
  ppBeforeFirst,  // before the first key
  ppBeforeKey,    // between keys, just before the path's key
  ppAfterKey,     // between keys, just after the path's key
  ppOnKey,        // on the path's key and RefNr
  ppAfterLast,    // after the last key
};

// The state of a path that a bookmark saves.
struct TqvBookmarkState {
  TqvPathPosition Position = ppNone;
  bool KeyValid = false;
  bool Deleted = false;
  TqvRefNr RefNr = 0;
};

constexpr int32_t qvBookmarkHeaderSize = 24;

// The bookmark layout of one index (or, with index id -1 and no key engine,
// of paths without index). No operation raises: each answers 0 or an error
// code (10021 "Bookmarks do not match table." for a bookmark that is not
// valid here).
class TqvBookmarkHandler : public TqvObject {
  QV_CLASS(TqvBookmarkHandler)
 public:
  TqvBookmarkHandler(int32_t aIndexId, TqvBaseKeyEngine* aKeyEngine);

  // The handler of paths without index; exists while the unit is started.
  static TqvBookmarkHandler* GetDefault() noexcept;

  int32_t GetIndexId() const noexcept { return fIndexId; }
  // When the index moves to another number, the bookmarks taken before no
  // longer validate.
  void SetIndexId(int32_t aIndexId) noexcept { fIndexId = aIndexId; }
  TqvBaseKeyEngine* GetKeyEngine() const noexcept { return fKeyEngine; }
  // Writes aIndexId into a complete bookmark and recomputes its checksum over
  // the key length the bookmark states, so that the bookmark validates for
  // the index numbered aIndexId.
  static void SetIndexIdOf(uint8_t* aBookmark, int32_t aIndexId) noexcept;

  // 24 + the key length (24 without key engine).
  int32_t GetBookmarkSize() const noexcept;
  // Writes the bookmark of a path: its state and, with a key engine, aKey
  // when the state's key is valid, else the empty key. 9986 (nothing
  // written) when aSize is below the bookmark size. Without aSeal the
  // checksum is left open (kOpenChecksum, which no checksum equals: its
  // top four bits are set): such a bookmark checks only once Seal gave it
  // its checksum.
  TqvErrorCode WriteBookmark(const TqvBookmarkState& aState, const uint8_t* aKey, uint8_t* aBuffer, int32_t aSize,
                             bool aSeal = true) const;
  // The open bookmark of aState and aKey, byte for byte as WriteBookmark
  // writes it; taken over from aPrevious (a complete bookmark of aSize
  // bytes) when that one is open, of this index and of the same state, so
  // that only the RefNr and the key are written: the entries of a leaf
  // walk, one after the other.
  TqvErrorCode WriteOpenBookmarkAfter(const uint8_t* aPrevious, const TqvBookmarkState& aState,
                                      const uint8_t* aKey, uint8_t* aBuffer, int32_t aSize) const;
  // Computes the checksum of a bookmark written open, over the key length
  // it states; nothing for a sealed bookmark or one whose stated length
  // passes aSize.
  static void Seal(uint8_t* aBookmark, int32_t aSize) noexcept;
  static constexpr uint32_t kOpenChecksum = 0xFFFFFFFFu;
  // 0 when the bookmark is one of this index, complete and unchanged.
  TqvErrorCode CheckBookmark(const uint8_t* aBookmark, int32_t aSize) const;
  // Checks the bookmark, then gives its state and its key (nullptr when the
  // key is not valid or there is no key engine).
  TqvErrorCode ReadBookmark(const uint8_t* aBookmark, int32_t aSize, TqvBookmarkState& aState,
                            const uint8_t*& aKey) const;
  // aResult -1, 0 or 1: before first below everything, after last above;
  // otherwise by key, then RefNr, then before key < on key < after key.
  TqvErrorCode CompareBookmarks(const uint8_t* aBookmark1, const uint8_t* aBookmark2, int32_t aSize,
                                int8_t& aResult) const;
  // Null before first and after last; the RefNr without key engine; else
  // all the key's fields.
  TqvErrorCode BookmarkToVariant(const uint8_t* aBookmark, int32_t aSize, platform::Variant& aValue) const;

 private:
  int32_t KeyLength() const noexcept;

  int32_t fIndexId;
  TqvBaseKeyEngine* fKeyEngine;
};

// ---------------------------------------------------------------------------
// Indices and index engines

class TqvBaseIndicesDescriptor;
class TqvBaseIndicesEngine;
class TqvBaseIndexEngine;
class TqvBaseIndexHeaderAccess;
class TqvBaseIndexPath;
class TqvBaseBulkBuilder;
class TqvBaseIndexBulkBuilder;
class TqvBaseStreamEngine;
class TqvBaseTableDescriptor;
class TqvBlockAccess;
class TqvBaseFileHeaderAccess;
class TqvIndexDescriptor;
class TqvPinnedBlock;

QV_DECLARE_EXCEPTION(EqvBaseIndicesEngineException, EqvBaseSubEngineException)
QV_DECLARE_EXCEPTION(EqvBaseIndexEngineException, EqvBaseSubEngineException)
QV_DECLARE_EXCEPTION(EqvBaseBulkBuilder, EqvBaseException)
QV_DECLARE_EXCEPTION(EqvBaseIndexBulkBuilder, EqvBaseBulkBuilder)

using TqvIndicesEnginePtr = std::unique_ptr<TqvBaseIndicesEngine>;
using TqvIndexEnginePtr = std::unique_ptr<TqvBaseIndexEngine>;
using TqvIndexPathPtr = std::unique_ptr<TqvBaseIndexPath>;
using TqvIndexHeaderAccessPtr = std::unique_ptr<TqvBaseIndexHeaderAccess>;
using TqvBulkBuilderPtr = std::unique_ptr<TqvBaseBulkBuilder>;

// One side of a key range. Keys compare against it with CompareKeys and
// the bound's field count and partial length; an exclusive bound leaves
// keys equal to it outside the range; an inactive bound does not limit.
struct TqvRangeBound {
  const uint8_t* Key = nullptr;
  int32_t PartialLength = 0;
  int32_t FieldCount = 0;
  uint8_t Exclusive = 0;
  uint8_t Active = 0;
};

// Called by the iterations for each key of the range that the key filter
// lets through: 0 goes on, 1 skips the key, 2 stops.
using TqvKeyCallback = std::function<uint8_t(void* aContext, const uint8_t* aKey, TqvRefNr aRefNr)>;

// What a key violation happened in (the operation named in its text).
enum TqvKeyViolationOperation : uint8_t { kvInsert, kvDelete, kvModifyDelete, kvModifyInsert };

// The search modes of SetToKey: where a path goes for a key that is present
// (several equal keys: the first or last of them) or absent.
enum TqvSearchMode : int32_t {
  smFirstEqual = 0,       // present: the first equal key passing the filter; absent: False, between keys
  smFirstEqualOrNext = 1, // present: as 0; absent: the next key
  smAfterEqual = 2,       // the first key after the equal keys
  smLastEqual = 3,        // present: the last equal key passing the filter; absent: False, between keys
  smLastEqualOrPrior = 4, // present: as 3; absent: the prior key
  smBeforeEqual = 5,      // the last key before the equal keys
  smExact = 6,            // present: the entry found; absent: False, between keys
  smExactOrNext = 7,
  smExactOrNext2 = 8,
  smExactOrPrior = 9,
  smExactOrPrior2 = 10,
};

// ---- Index header accesses

// Class record: the virtual constructor.
struct TqvIndexHeaderAccessClass : platform::TClass {
  TqvBaseIndexHeaderAccess* (*Create)(TqvBaseTransaction* aTransaction, int32_t aFieldCount, int32_t aPartialLength,
                                      bool aWriteIndexEntry, bool aWriteFileHeader, TqvBaseIndexEngine* aIndexEngine);
};

// One operation's access to one index's header entry (root block, block and
// key counts). The table-file header access of the index's file is opened
// on first use (for writing with the write-file-header flag). The field
// count and partial length are those the operation's key searches use.
class TqvBaseIndexHeaderAccess : public TqvObject {
  QV_CLASS_META(TqvBaseIndexHeaderAccess, TqvIndexHeaderAccessClass)
 public:
  TqvBaseIndexHeaderAccess(TqvBaseTransaction* aTransaction, int32_t aFieldCount, int32_t aPartialLength,
                           bool aWriteIndexEntry, bool aWriteFileHeader, TqvBaseIndexEngine* aIndexEngine);
  ~TqvBaseIndexHeaderAccess() override;

  // -1 for an empty index.
  virtual int32_t GetRootBlock() = 0;
  virtual void SetRootBlock(int32_t aBlock) = 0;
  virtual int32_t GetBlockCount() = 0;
  virtual void SetBlockCount(int32_t aCount) = 0;
  virtual int32_t GetKeyCount() = 0;
  virtual void SetKeyCount(int32_t aCount) = 0;
  // Moves the key count by aDelta (wrapping as the stored 32-bit count
  // does) in one access of the entry.
  virtual void AddKeyCount(int32_t aDelta)
  {
    SetKeyCount(int32_t(uint32_t(GetKeyCount()) + uint32_t(aDelta)));
  }
  // The root, the block count and the key count in one read of the entry.
  virtual void GetEntry(int32_t& aRoot, int32_t& aBlockCount, int32_t& aKeyCount)
  {
    aRoot = GetRootBlock();
    aBlockCount = GetBlockCount();
    aKeyCount = GetKeyCount();
  }
  virtual int64_t GetHeaderLSN() = 0;
  // Whether the index was left incomplete by a failed change or rebuild
  // and must be rebuilt before use. Kept with the header entry, so it is
  // part of the transaction that set it.
  virtual bool GetRebuildNeeded() = 0;
  virtual void SetRebuildNeeded(bool aValue) = 0;
  // The rebuild mark, the root, the block count and the key count in one
  // read of the entry: an append checks them all before it changes
  // anything.
  virtual void GetEntryAndMark(int32_t& aRoot, int32_t& aBlockCount, int32_t& aKeyCount, bool& aRebuildNeeded)
  {
    aRebuildNeeded = GetRebuildNeeded();
    GetEntry(aRoot, aBlockCount, aKeyCount);
  }

  void SetSearchLimits(int32_t aFieldCount, int32_t aPartialLength) noexcept
  {
    fFieldCount = aFieldCount;
    fPartialLength = aPartialLength;
  }
  TqvBaseFileHeaderAccess* GetFileHeader();
  // Ends one operation of an access that serves several operations of its
  // transaction's level (TqvStaticKeyBstarTreeIndexEngine's inserts): what
  // it pinned is let go, so no pin is left between calls.
  virtual void EndOperation() noexcept;
  // Asks an access opened for writing to serve several operations of its
  // transaction's level; false when its class cannot.
  virtual bool KeepHeld() noexcept { return false; }

  TqvBaseTransaction* GetTransaction() const noexcept { return fTransaction; }
  TqvBaseIndexEngine* GetIndexEngine() const noexcept { return fIndexEngine; }
  int32_t GetIndexNumber() const noexcept { return fIndexNumber; }
  int32_t GetFieldCount() const noexcept { return fFieldCount; }
  int32_t GetPartialLength() const noexcept { return fPartialLength; }
  bool GetWriteIndexEntry() const noexcept { return fWriteIndexEntry; }
  bool GetWriteFileHeader() const noexcept { return fWriteFileHeader; }

 private:
  TqvBaseTransaction* fTransaction;
  TqvBaseIndexEngine* fIndexEngine;
  int32_t fIndexNumber;
  int32_t fFieldCount;
  int32_t fPartialLength;
  bool fWriteIndexEntry;
  bool fWriteFileHeader;
  std::unique_ptr<TqvBaseFileHeaderAccess> fFileHeader;
};

// Reads a block of an index (an index node or an indices header block): the
// number must lie within the file (15409) and the block carry "QVIH" and its
// own number (15424); aOwnerId as for TqvBlockAccess::GetBlock. Fetched for
// update, the block's change stamp (bytes 16..23) goes up by one. With
// aHeld a block fetched for update stays held by the transaction for its
// current level (TqvBlockAccess::GetHeldBlock). Fetched as an index node
// (TqvBlockKind): the cache keeps it longer than data blocks.
TqvPinnedBlock qvReadIndexBlock(TqvBlockAccess* aAccess, TqvBaseTransaction* aTransaction, uint32_t aNumber,
                                bool aForUpdate, int32_t aOwnerId, bool aHeld = false);

// ---- Index paths

struct TqvIndexPathClass : platform::TClass {
  TqvBaseIndexPath* (*Create)(TqvBaseIndexEngine* aIndexEngine);
};

// A cursor's position in one index (or, without index engine, in the
// record order): the RefNr and key of the position, whether the key is
// valid, the position state and the deleted flag. The path's key buffer
// comes from the index's key engine.
class TqvBaseIndexPath : public TqvPersistent {
  QV_CLASS_META(TqvBaseIndexPath, TqvIndexPathClass)
 public:
  // Without engine the path uses the default bookmark handler.
  explicit TqvBaseIndexPath(TqvBaseIndexEngine* aIndexEngine);
  ~TqvBaseIndexPath() override;
  static TqvBaseIndexPath* Create(TqvBaseIndexEngine* aIndexEngine);
  // A path without index engine.
  static TqvIndexPathPtr CreateDefault();
  // A new path of the same class on the same engine, assigned from this.
  TqvIndexPathPtr Clone();

  // From a path of the same engine: state, RefNr, key and deleted flag.
  void Assign(platform::TPersistent* aSource) override;
  virtual void Clear();
  virtual void SetToEnd();
  virtual void SetToBegin();
  // Between or on keys: before (after) the key, not deleted.
  virtual void SetBeforeCurrent();
  virtual void SetAfterCurrent();
  // On key: before the key, deleted.
  virtual void MarkCurrentDeleted();
  // Clears; with an engine builds the record's key (filters ignored; 9986
  // for a nullptr record counts as success with the key not valid, any
  // other error is answered); then on key with aRefNr.
  virtual TqvErrorCode SetToRecord(const uint8_t* aRecord, TqvRefNr aRefNr);
  virtual bool IsOnRecord() const { return fPosition == ppOnKey; }
  virtual bool IsOnCrack() const { return fPosition == ppBeforeKey || fPosition == ppAfterKey; }
  virtual bool IsEOF() const { return fPosition == ppAfterLast; }
  virtual bool IsBOF() const { return fPosition == ppBeforeFirst; }
  virtual bool IsDeleted() const { return fDeleted; }
  // 8708 deleted, 8705 before first, 0 on key, 8706 after last, else 8709.
  virtual TqvErrorCode GetStatusCode() const;
  // Bookmarks (layout above): 9986 when aSize is too small.
  virtual TqvErrorCode GetBookmark(uint8_t* aBuffer, int32_t aSize) const;
  // The bookmark with its checksum left open (TqvBookmarkHandler::Seal).
  TqvErrorCode GetOpenBookmark(uint8_t* aBuffer, int32_t aSize) const;
  // The bookmark the path gives once it stands on the entry aKey, aRefNr
  // (its state otherwise as it is), sealed or open, written without moving
  // the path there: a walk over a leaf's entries hands out each one's.
  // An open bookmark may be made from aPrevious, the open bookmark of the
  // entry written before (TqvBookmarkHandler::WriteOpenBookmarkAfter).
  TqvErrorCode GetBookmarkOn(const uint8_t* aKey, TqvRefNr aRefNr, uint8_t* aBuffer, int32_t aSize,
                             bool aSealed, const uint8_t* aPrevious = nullptr) const;
  virtual TqvErrorCode CheckBookmark(const uint8_t* aBookmark, int32_t aSize) const;
  virtual TqvErrorCode CompareBookmarks(const uint8_t* aBookmark1, const uint8_t* aBookmark2, int32_t aSize,
                                        int8_t& aResult) const;
  // A bookmark that does not check leaves the path as it was.
  virtual TqvErrorCode SetToBookmark(const uint8_t* aBookmark, int32_t aSize);
  virtual TqvErrorCode BookmarkToVariant(const uint8_t* aBookmark, int32_t aSize, platform::Variant& aValue) const;
  int32_t GetBookmarkSize() const noexcept { return fBookmarkHandler->GetBookmarkSize(); }

  TqvBaseIndexEngine* GetIndexEngine() const noexcept { return fIndexEngine; }
  TqvBookmarkHandler* GetBookmarkHandler() const noexcept { return fBookmarkHandler; }
  TqvRefNr GetRefNr() const noexcept { return fRefNr; }
  void SetRefNr(TqvRefNr aRefNr) noexcept { fRefNr = aRefNr; }
  bool GetKeyValid() const noexcept { return fKeyValid; }
  void SetKeyValid(bool aValue) noexcept { fKeyValid = aValue; }
  // The key buffer; nullptr without engine.
  uint8_t* GetKey() const noexcept { return fKey; }
  TqvPathPosition GetPosition() const noexcept { return fPosition; }
  void SetPosition(TqvPathPosition aPosition) noexcept { fPosition = aPosition; }
  void SetDeleted(bool aValue) noexcept { fDeleted = aValue; }
  // A hold of the caller's in which the path's searches in a transaction
  // keep the leaf they end in, so that the next operation on the path in
  // the same transaction (a delete through it) takes the leaf from there
  // instead of fetching it again; nullptr: none. The caller owns the hold
  // and sets nullptr again before it goes; copies of the path do not take
  // it over.
  void SetLeafHold(TqvRecordBlockHold* aHold) noexcept { fLeafHold = aHold; }
  TqvRecordBlockHold* GetLeafHold() const noexcept { return fLeafHold; }

 protected:
  // The base state of another path of the same engine, taken over as
  // Assign takes it (aSource is not this path).
  void CopyBaseFrom(const TqvBaseIndexPath& aSource);

 private:
  // The path's bookmark, sealed or with its checksum left open.
  TqvErrorCode WriteBookmarkTo(uint8_t* aBuffer, int32_t aSize, bool aSealed) const;

  TqvBaseIndexEngine* fIndexEngine;
  TqvBookmarkHandler* fBookmarkHandler;
  TqvRefNr fRefNr = 0;
  bool fKeyValid = false;
  uint8_t* fKey = nullptr;
  TqvPathPosition fPosition = ppNone;
  bool fDeleted = false;
  TqvRecordBlockHold* fLeafHold = nullptr;
};

// ---- Bulk builders

// Receives every record of a table once and fills empty indices.
class TqvBaseBulkBuilder : public TqvObject {
  QV_CLASS(TqvBaseBulkBuilder)
 public:
  virtual TqvErrorCode AddRecord(TqvRefNr aRefNr, const uint8_t* aRecord, TqvBaseTransaction* aTransaction) = 0;
  // AddRecord for each of aCount records (aRefNrs[i], aRecords[i]) in turn;
  // the first answer other than 0 ends the batch and is answered.
  virtual TqvErrorCode AddRecords(const TqvRefNr* aRefNrs, const uint8_t* const* aRecords, size_t aCount,
                                  TqvBaseTransaction* aTransaction);
  virtual TqvErrorCode Finish(TqvBaseTransaction* aTransaction) = 0;
};

struct TqvIndexBulkBuilderClass : platform::TClass {
  TqvBaseIndexBulkBuilder* (*Create)(TqvBaseTransaction* aTransaction, TqvBaseIndexEngine* aIndexEngine);
};

struct TqvBulkBuilderHubClass : platform::TClass {
  TqvBaseBulkBuilder* (*Create)(TqvBaseTransaction* aTransaction, const std::vector<TqvBaseIndexEngine*>& aEngines);
};

// One builder per index; records go to each in index order, the first
// error code ends the round and is answered.
class TqvBulkBuilderHub : public TqvBaseBulkBuilder {
  QV_CLASS_META(TqvBulkBuilderHub, TqvBulkBuilderHubClass)
 public:
  TqvBulkBuilderHub(TqvBaseTransaction* aTransaction, const std::vector<TqvBaseIndexEngine*>& aEngines);
  ~TqvBulkBuilderHub() override;
  static TqvBaseBulkBuilder* Create(TqvBaseTransaction* aTransaction, const std::vector<TqvBaseIndexEngine*>& aEngines);

  TqvErrorCode AddRecord(TqvRefNr aRefNr, const uint8_t* aRecord, TqvBaseTransaction* aTransaction) override;
  TqvErrorCode Finish(TqvBaseTransaction* aTransaction) override;

 private:
  std::vector<std::unique_ptr<TqvBaseIndexBulkBuilder>> fBuilders;
};

// The builder of one index, which must be empty (15511 otherwise).
class TqvBaseIndexBulkBuilder : public TqvBaseBulkBuilder {
  QV_CLASS_META(TqvBaseIndexBulkBuilder, TqvIndexBulkBuilderClass)
 public:
  TqvBaseIndexBulkBuilder(TqvBaseTransaction* aTransaction, TqvBaseIndexEngine* aIndexEngine);

  TqvBaseIndexEngine* GetIndexEngine() const noexcept { return fIndexEngine; }
  TqvBaseKeyEngine* GetKeyEngine() const noexcept { return fKeyEngine; }

 private:
  TqvBaseIndexEngine* fIndexEngine;
  TqvBaseKeyEngine* fKeyEngine;
};

// Inserts the records' keys one by one.
class TqvDefaultIndexBulkBuilder : public TqvBaseIndexBulkBuilder {
  QV_CLASS_META(TqvDefaultIndexBulkBuilder, TqvIndexBulkBuilderClass)
 public:
  TqvDefaultIndexBulkBuilder(TqvBaseTransaction* aTransaction, TqvBaseIndexEngine* aIndexEngine);
  ~TqvDefaultIndexBulkBuilder() override;
  static TqvBaseIndexBulkBuilder* Create(TqvBaseTransaction* aTransaction, TqvBaseIndexEngine* aIndexEngine);

  // BuildKey with filters: a record outside the index answers 0; a refused
  // key answers 9729 (and the transaction cannot commit).
  TqvErrorCode AddRecord(TqvRefNr aRefNr, const uint8_t* aRecord, TqvBaseTransaction* aTransaction) override;
  TqvErrorCode Finish(TqvBaseTransaction* aTransaction) override { return 0; }

 private:
  uint8_t* fKey = nullptr;
};

// ---- Index engines

// The leaf a run of steps (StepKey) keeps pinned between them: the next step
// starts in it without finding the path again, as long as the held block is
// still what a fetch in the transaction would answer (TqvRecordBlockHold's
// rule), no write reached the index since (its write count) and the leaf's
// own change stamp is the one the path took. Released with the hold; a
// caller keeps it no longer than one operation, since a pinned block keeps
// its file's blocks from being dropped.
class TqvIndexStepHold {
 public:
  void Release() noexcept { Block.Release(); }

  TqvRecordBlockHold Block;
  uint64_t Writes = 0;
};

// The blocks a run of range walks from one cursor (a join's probes, one key
// after another) keeps pinned between them: the index's root, the last leaf,
// a few leaves before it and the data blocks read last. Each is used again
// only while it is still what a fetch in the transaction would answer
// (TqvRecordBlockHold's rule); what the walk derives from them (the root's
// number, positions) it finds as without the hold. The same caveats as
// TqvIndexStepHold: the owner lets go before the table's files close.
//
// Probes in no key order (a join reading a small table by its key for each
// row of a big one) come back to the same few leaves and data blocks: the
// leaves the last one replaced stay as spares, the oldest making room, and
// each data block stays in the slot its number picks until another block
// of that slot is read. The spares and the data blocks are used in place:
// a walk started from the same cursor while another runs (from its
// callback) shares them, and each of its reads checks what it finds.
class TqvIndexProbeHold {
 public:
  static constexpr size_t kSpareLeaves = 4;
  static constexpr size_t kRecordBlocks = 16;

  void Release() noexcept
  {
    Root.Release();
    Leaf.Release();
    for (TqvRecordBlockHold& spare : SpareLeaves)
      spare.Release();
    for (TqvRecordBlockHold& record : Records)
      record.Release();
  }
  // The hold a record's data block is read through.
  TqvRecordBlockHold& RecordHoldFor(TqvRefNr aRefNr) noexcept
  {
    return Records[qvRefNrBlock(aRefNr) % kRecordBlocks];
  }

  TqvRecordBlockHold Root;
  TqvRecordBlockHold Leaf;
  TqvRecordBlockHold SpareLeaves[kSpareLeaves];
  // The spare the next replaced leaf goes to.
  size_t NextSpare = 0;
  TqvRecordBlockHold Records[kRecordBlocks];
  // Where the last count answered from the held leaf ended: where the next
  // one, of a key that follows, starts looking. Only a place to start; the
  // count checks that every entry before it lies below its key.
  int32_t LeafSlot = 0;
};

// Class record of index engines: the virtual constructor (which takes over
// the key engine) and the adjustment of an index descriptor.
struct TqvIndexEngineClass : TqvSubEngineClass {
  TqvBaseIndexEngine* (*Create)(TqvBaseIndicesEngine* aIndicesEngine, TqvIndexDescriptor* aIndexDescriptor,
                                TqvKeyEnginePtr aKeyEngine);
  void (*AdjustDictionary)(TqvIndexDescriptor* aIndexDescriptor);
};

// The keys of one index. The duplicates mode of the descriptor gives two
// flags: 0 unique; 1 unique except keys holding a NULL (when the key cannot
// hold one: unique); 2 duplicates allowed.
//
// An index whose header entry says it must be rebuilt (a change failed
// half-way, or a rebuild did not finish), or whose collation changed since
// it was built, refuses every search and change with 8965 until it is
// rebuilt; only DropAllKeys and the rebuild itself reach it.
class TqvBaseIndexEngine : public TqvBaseSubEngine {
  QV_CLASS_META(TqvBaseIndexEngine, TqvIndexEngineClass)
 public:
  TqvBaseIndexEngine(TqvBaseIndicesEngine* aIndicesEngine, TqvIndexDescriptor* aIndexDescriptor,
                     TqvKeyEnginePtr aKeyEngine);
  ~TqvBaseIndexEngine() override;

  // ---- Class functions
  static platform::TStringList** GetEngineList();
  // The key engine class of the key descriptor checks it.
  static void AdjustDictionary(TqvIndexDescriptor* aIndexDescriptor);
  // The class registered under the descriptor's engine name (15503 "Unknown
  // index engine") adjusts the descriptor.
  static void AdjustIndexDescriptor(TqvIndexDescriptor* aIndexDescriptor);
  static TqvIndexEnginePtr CreateForDescriptor(TqvBaseIndicesEngine* aIndicesEngine, TqvKeyEnginePtr aKeyEngine,
                                               TqvIndexDescriptor* aIndexDescriptor);

  // ---- Paths and headers
  virtual const TqvIndexPathClass& GetPathClass() const = 0;
  // A header access of the indices engine's class for this index.
  virtual TqvIndexHeaderAccessPtr GetHeaderAccess(TqvBaseTransaction* aTransaction, int32_t aFieldCount,
                                                  int32_t aPartialLength, bool aWriteIndexEntry,
                                                  bool aWriteFileHeader);
  TqvIndexPathPtr CreatePath();
  // Re-validates a path after the index may have changed.
  virtual void SyncPath(TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath) = 0;

  // ---- Bulk building
  virtual const TqvIndexBulkBuilderClass& GetBulkBuilderClass() const;
  TqvBulkBuilderPtr CreateBulkBuilder(TqvBaseTransaction* aTransaction);

  // ---- Keys
  // Empties the index and frees its blocks.
  virtual void DropAllKeys(TqvBaseTransaction* aTransaction) = 0;
  // False when no entry with the key and RefNr exists.
  virtual bool DeleteKey(TqvBaseTransaction* aTransaction, const uint8_t* aKey, TqvBaseIndexPath* aPath,
                         TqvRefNr aRefNr) = 0;
  // False when the index refuses the key as a duplicate (nothing changed).
  virtual bool InsertKey(TqvBaseTransaction* aTransaction, const uint8_t* aKey, TqvBaseIndexPath* aPath,
                         TqvRefNr aRefNr) = 0;
  // Positions a path by key and search mode (TqvSearchMode).
  virtual bool SetToKey(TqvBaseTransaction* aTransaction, const uint8_t* aKey, TqvBaseFilterEngine* aKeyFilter,
                        int32_t aMode, TqvBaseIndexPath* aPath, TqvRefNr aRefNr, int32_t aFieldCount,
                        int32_t aPartialLength) = 0;
  virtual bool GetNextKey(TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath,
                          TqvBaseFilterEngine* aKeyFilter) = 0;
  virtual bool GetPriorKey(TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath,
                           TqvBaseFilterEngine* aKeyFilter) = 0;
  // GetNextKey (aForward) or GetPriorKey; the hold may keep the path's leaf
  // for the next step of the same run (without one kept, as the plain calls).
  virtual bool StepKey(TqvIndexStepHold& aHold, TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath,
                       TqvBaseFilterEngine* aKeyFilter, bool aForward);
  // Steps of a run of StepKey that stay in the leaf the hold keeps: each
  // entry after the path's one (before it, backwards) goes to aVisit with
  // its key and record, until aVisit answers true; the path then stands on
  // that entry, as StepKey would have placed it, and the answer is true.
  // False when the leaf's entries ran out first (the path stands on the
  // last one visited) or no step can be made within a held leaf (the path
  // is unchanged): StepKey goes on from there. An exception from aVisit
  // leaves the path on the entry it was given. The base steps nowhere.
  using TLeafVisit = bool (*)(void* aContext, const uint8_t* aKey, TqvRefNr aRefNr);
  virtual bool StepInHeldLeaf(TqvIndexStepHold& aHold, TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath,
                              TqvBaseFilterEngine* aKeyFilter, bool aForward, TLeafVisit aVisit, void* aContext);
  // The entries a run of StepKey without a key filter would reach next in
  // the leaf the hold keeps, looked at without moving the path: each entry
  // after the path's one (before it, backwards) goes to aPeek with its key,
  // reference number and place in the leaf, until aPeek answers true or the
  // leaf's entries run out. An entry out of order (a step reports it as
  // damage) ends the look before it. aLeaf tells the leaf looked at, for
  // StepToPeeked. False when no held leaf serves the path (nothing looked
  // at). The base looks at nothing.
  struct TPeekedLeaf {
    // The path looked from.
    const TqvBaseIndexPath* Path = nullptr;
    uint32_t Block = 0;
    int64_t Stamp = 0;
    int64_t LSN = 0;
    // The bytes of a key StepToPeeked takes.
    int32_t KeySize = 0;
  };
  using TLeafPeek = bool (*)(void* aContext, const uint8_t* aKey, TqvRefNr aRefNr, int32_t aPlace);
  virtual bool PeekHeldLeaf(TqvIndexStepHold& aHold, TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath,
                            bool aForward, TLeafPeek aPeek, void* aContext, TPeekedLeaf& aLeaf);
  // The step StepKey would make from the path's entry to its neighbour
  // aKey/aRefNr at aPlace, which PeekHeldLeaf looked at in aLeaf: the path
  // is placed there when it still stands in that leaf, unchanged, right
  // before the entry (after it, backwards), and the index neither rebuilds
  // nor waits for one. aKey is a copy of the entry's key (aLeaf.KeySize
  // bytes). The caller answers for the leaf's image being unchanged (no
  // write reached the index and the view stamp is the one taken before the
  // look). False (path unchanged) otherwise; the base places nothing.
  virtual bool StepToPeeked(TqvBaseIndexPath* aPath, const TPeekedLeaf& aLeaf, const uint8_t* aKey,
                            TqvRefNr aRefNr, int32_t aPlace, bool aForward);
  virtual void GetKeyCount(TqvBaseTransaction* aTransaction, int32_t& aCount) = 0;

  // ---- Ranges
  // Visit the keys of a range; see the B*-tree engine.
  virtual void IterateNext(TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath, TqvBaseFilterEngine* aKeyFilter,
                           TqvBaseFilterEngine* aRecordFilter, const TqvRangeBound& aEndBound,
                           const TqvRangeBound& aStartBound, void* aContext, const TqvRecordCallback& aRecordCallback,
                           const TqvKeyCallback& aKeyCallback, uint8_t* aRecordBuffer) = 0;
  virtual void IteratePrior(TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath, TqvBaseFilterEngine* aKeyFilter,
                            TqvBaseFilterEngine* aRecordFilter, const TqvRangeBound& aEndBound,
                            const TqvRangeBound& aStartBound, void* aContext, const TqvRecordCallback& aRecordCallback,
                            const TqvKeyCallback& aKeyCallback, uint8_t* aRecordBuffer) = 0;
  // IterateNext (aForward) or IteratePrior; the hold may keep blocks for
  // the next walk of the same run (the base keeps none).
  virtual void IterateHeld(TqvIndexProbeHold& aHold, bool aForward, TqvBaseTransaction* aTransaction,
                           TqvBaseIndexPath* aPath, TqvBaseFilterEngine* aKeyFilter,
                           TqvBaseFilterEngine* aRecordFilter, const TqvRangeBound& aEndBound,
                           const TqvRangeBound& aStartBound, void* aContext, const TqvRecordCallback& aRecordCallback,
                           const TqvKeyCallback& aKeyCallback, uint8_t* aRecordBuffer);
  // The entry of a whole key (every key field of aKey) of an index that
  // holds each key once (no duplicates, no NULL exception), without
  // filters: its record read into aRecordBuffer and checked against the
  // entry; the answer is its reference number, 0 when the key has none.
  // The path is left at the end; the hold serves as in IterateHeld (the
  // base walks the one-key range through IterateHeld).
  virtual TqvRefNr ProbeUniqueHeld(TqvIndexProbeHold& aHold, TqvBaseTransaction* aTransaction,
                                   TqvBaseIndexPath* aPath, const uint8_t* aKey, uint8_t* aRecordBuffer);
  // The number of keys of a range (no filters), walked as IterateHeld
  // walks it; the path is left after the last key.
  virtual int64_t CountRangeHeld(TqvIndexProbeHold& aHold, TqvBaseTransaction* aTransaction,
                                 TqvBaseIndexPath* aPath, const TqvRangeBound& aEndBound,
                                 const TqvRangeBound& aStartBound);
  virtual TqvErrorCode RecNoGet(TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath, bool aFromEnd,
                                int32_t& aRecNo, TqvBaseFilterEngine* aKeyFilter, TqvBaseFilterEngine* aRecordFilter,
                                const TqvRangeBound& aEndBound, const TqvRangeBound& aStartBound) = 0;
  virtual TqvErrorCode RecNoSet(TqvBaseTransaction* aTransaction, int32_t aRecNo, bool aFromEnd,
                                TqvBaseFilterEngine* aKeyFilter, TqvBaseFilterEngine* aRecordFilter,
                                const TqvRangeBound& aEndBound, const TqvRangeBound& aStartBound,
                                TqvBaseIndexPath* aPath) = 0;
  virtual TqvErrorCode EstimateRangeCount(TqvBaseTransaction* aTransaction, const TqvRangeBound& aStartBound,
                                          bool aReverse, int32_t& aCount, const TqvRangeBound& aEndBound) = 0;

  // The record read for the entry (aKey, aRefNr) must have that key: an
  // entry whose RefNr names another record (a damaged leaf; leaves carry
  // no check value) raises 8965 instead of handing out the other record.
  // Not checked where a key is not built from its record alone (the
  // sequential index, whose key is the RefNr; token indices), nor when the
  // record's key cannot be built.
  void CheckEntryRecord(const uint8_t* aKey, TqvRefNr aRefNr, const uint8_t* aRecord);

  // Leaves the text of a key violation as the thread's pending error and
  // answers 9729.
  TqvErrorCode KeyViolation(TqvKeyViolationOperation aOperation, const uint8_t* aKey, TqvRefNr aRefNr);

  // ---- Rebuild marks
  // Marks the index for rebuilding in aTransaction (a failed change left
  // it incomplete); when even that fails the transaction cannot commit.
  void MarkRebuildNeeded(TqvBaseTransaction* aTransaction) noexcept;
  // True while the index's collation changed since it was built.
  bool GetCollationStale() const noexcept { return fCollationStale; }
  void SetCollationStale(bool aValue) noexcept { fCollationStale = aValue; }
  // True between BeginRebuild and EndRebuild.
  bool GetRebuilding() const noexcept { return fRebuilding; }
  // Refuses an index that must be rebuilt (8965), unless it is being
  // rebuilt.
  void CheckUsable(TqvBaseIndexHeaderAccess& aHeader);
  // The rebuild's start: the index is marked, and usable to the rebuild
  // only, until EndRebuild clears the marks (aDone) or leaves them.
  void BeginRebuild(TqvBaseTransaction* aTransaction);
  void EndRebuild(TqvBaseTransaction* aTransaction, bool aDone);
  // Moves with every header access opened for writing the index's entry, so
  // with every change of its keys, its root or its rebuild mark.
  uint64_t GetWriteCount() const noexcept { return fWriteCount.load(std::memory_order_acquire); }
  // Moves with every rebuild mark set or cleared through the engine and
  // with a new index number: a header access kept between calls, and its
  // check of the mark, are no longer valid.
  uint64_t GetMarkChanges() const noexcept { return fMarkChanges.load(std::memory_order_acquire); }

  TqvBaseIndicesEngine* GetIndicesEngine() const noexcept { return fIndicesEngine; }
  TqvBaseKeyEngine* GetKeyEngine() const noexcept { return fKeyEngine.get(); }
  TqvBookmarkHandler* GetBookmarkHandler() const noexcept { return fBookmarkHandler.get(); }
  TqvBlockAccess* GetBlockAccess() const noexcept { return fBlockAccess; }
  int32_t GetIndexNumber() const noexcept { return fIndexNumber; }
  // Also the bookmark handler's index id.
  void SetIndexNumber(int32_t aNumber) noexcept;
  const std::u16string& GetIndexName() const noexcept { return fIndexName; }
  bool GetAllowDuplicates() const noexcept { return fAllowDuplicates; }
  bool GetUniqueExceptNull() const noexcept { return fUniqueExceptNull; }
  bool GetRefKey() const noexcept { return fRefKey; }
  // The owner id of the index's blocks (0 in a "QV!1" file).
  int32_t GetBlockOwnerID() const noexcept { return fOwnerId; }
  // The table's record engine (nullptr for token indices).
  TqvBaseRecordEngine* GetRecordEngine() const noexcept;

 private:
  TqvBaseIndicesEngine* fIndicesEngine;
  TqvKeyEnginePtr fKeyEngine;
  std::unique_ptr<TqvBookmarkHandler> fBookmarkHandler;
  TqvBlockAccess* fBlockAccess;
  int32_t fIndexNumber;
  std::u16string fIndexName;
  bool fAllowDuplicates = false;
  bool fUniqueExceptNull = false;
  bool fRefKey = false;
  int32_t fOwnerId = 0;
  bool fCollationStale = false;
  bool fRebuilding = false;
  std::atomic<uint64_t> fWriteCount{0};
  std::atomic<uint64_t> fMarkChanges{0};

 protected:
  // A header access kept between calls opened for writing once more.
  void CountHeaderWrite() noexcept { fWriteCount.fetch_add(1, std::memory_order_acq_rel); }
};

// ---- Indices engines

// Class record of indices engines: the virtual constructor and the
// adjustment of an indices descriptor.
struct TqvIndicesEngineClass : TqvSubEngineClass {
  // With a transaction the table is being created, without one it is
  // opened. aOpenExisting goes to the header section lookup. The stream
  // engine (may be nullptr) keeps the collation record.
  TqvBaseIndicesEngine* (*Create)(TqvBaseIndicesDescriptor* aIndicesDescriptor, bool aOpenExisting,
                                  TqvBaseTransaction* aTransaction, TqvBaseRecordEngine* aRecordEngine,
                                  const TqvBlockAccessList& aFileAccesses, TqvBaseStreamEngine* aStreamEngine);
  void (*AdjustDictionary)(TqvBaseIndicesDescriptor* aIndicesDescriptor);
};

// All indices of a table: one index engine per index descriptor (position =
// index number), kept in step with the table's records.
//
// Collation record. Locale-aware keys follow a collator whose order may
// change with the locale library. A table whose indices have such keys keeps
// the versions of those collators in its named stream "COLLATION" (written
// when the table is created and whenever an index is added, dropped or
// rebuilt); opening a table compares them with the current versions and
// marks every index over a changed (or unrecorded) collator stale: it is
// refused (8965) until RebuildStaleIndices has dropped and re-inserted its
// keys. Stream "COLLATION" (little-endian): Int32 layout version 1, Int32
// count n (0..4096), n times UInt32 locale id (defaults resolved), UInt32
// comparison flags, UInt32 collator version. A stream that does not read
// as this records nothing.
class TqvBaseIndicesEngine : public TqvBaseSubEngine {
  QV_CLASS_META(TqvBaseIndicesEngine, TqvIndicesEngineClass)
 public:
  // Keeps the descriptor, file accesses and record engine and creates the
  // index engines in index order (a key engine each, then the index engine
  // that owns it).
  TqvBaseIndicesEngine(TqvBaseIndicesDescriptor* aIndicesDescriptor, TqvBaseTransaction* aTransaction,
                       TqvBaseRecordEngine* aRecordEngine, const TqvBlockAccessList& aFileAccesses,
                       TqvBaseStreamEngine* aStreamEngine);
  ~TqvBaseIndicesEngine() override;

  // ---- Class functions
  static platform::TStringList** GetEngineList();
  // The base check, then AdjustIndicesDescriptor when the table has an
  // indices descriptor.
  static void CheckDictionary(TqvBaseTableDescriptor* aTable);
  // AdjustIndexDescriptor for every index.
  static void AdjustDictionary(TqvBaseIndicesDescriptor* aIndicesDescriptor);
  // The class named by the descriptor (15503 "Unknown indices engine")
  // adjusts it.
  static void AdjustIndicesDescriptor(TqvBaseIndicesDescriptor* aIndicesDescriptor);
  static TqvIndicesEnginePtr CreateForDescriptor(TqvBaseIndicesDescriptor* aIndicesDescriptor, bool aOpenExisting,
                                                 TqvBaseTransaction* aTransaction, TqvBaseRecordEngine* aRecordEngine,
                                                 const TqvBlockAccessList& aFileAccesses,
                                                 TqvBaseStreamEngine* aStreamEngine = nullptr);
  // The same for a table's indices descriptor; nullptr without one.
  static TqvIndicesEnginePtr CreateForDictionary(TqvBaseTableDescriptor* aTable, bool aOpenExisting,
                                                 TqvBaseTransaction* aTransaction, TqvBaseRecordEngine* aRecordEngine,
                                                 const TqvBlockAccessList& aFileAccesses,
                                                 TqvBaseStreamEngine* aStreamEngine = nullptr);
  // The indices engine over a full-text descriptor's token indices, kept in
  // the table's files: no record engine (the full-text engine makes their
  // keys) and no collation record of its own.
  static TqvIndicesEnginePtr CreateForTokenIndices(TqvBaseIndicesDescriptor* aTokenIndicesDescriptor,
                                                   const TqvBlockAccessList& aFiles,
                                                   TqvBaseTransaction* aTransaction);

  // ---- Hooks
  virtual void IndexAdded(TqvBaseTransaction* aTransaction, int32_t aIndex);
  virtual void IndexDropped(TqvBaseTransaction* aTransaction, int32_t aIndex);
  // Index aIndex came back by RestoreIndex; the files are as before its
  // drop (nothing in the base).
  virtual void IndexRestored(int32_t aIndex);
  virtual const TqvIndexHeaderAccessClass& GetHeaderAccessClass() const = 0;
  virtual const TqvBulkBuilderHubClass& GetBulkBuilderHubClass() const;
  // nullptr without indices; the index's own builder for one; else a hub.
  virtual TqvBulkBuilderPtr CreateBulkBuilder(TqvBaseTransaction* aTransaction);

  // ---- Indices
  TqvBaseIndicesDescriptor* GetIndicesDescriptor() const noexcept { return fIndicesDescriptor; }
  // 15425 outside the indices.
  TqvBaseIndexEngine* GetIndexEngine(int32_t aIndex) const;
  int32_t GetIndexEngineCount() const noexcept { return int32_t(fIndexEngines.size()); }
  TqvBlockAccess* GetFileAccess(int32_t aIndex) const;
  int32_t GetFileAccessCount() const noexcept { return int32_t(fFileAccesses.size()); }
  TqvBaseRecordEngine* GetRecordEngine() const noexcept { return fRecordEngine; }
  TqvBaseStreamEngine* GetStreamEngine() const noexcept { return fStreamEngine; }
  // aIndex must be the descriptor's last index, new to the engine (15425).
  void AddIndex(TqvBaseTransaction* aTransaction, int32_t aIndex);
  // The descriptor has removed index aIndex already (15425 otherwise); its
  // keys and blocks go, the following indices move down. Answers the
  // index's engine, which RestoreIndex takes back.
  TqvIndexEnginePtr DropIndex(TqvBaseTransaction* aTransaction, int32_t aIndex);
  // Undoes DropIndex in memory once the transaction that dropped the index
  // was rolled back: the descriptor lists the index at aIndex again (15425
  // otherwise); aEngine goes back to that place, the following indices move
  // up.
  void RestoreIndex(int32_t aIndex, TqvIndexEnginePtr aEngine);

  // ---- Records
  // The record's key into every index that holds it. A key violation
  // (9729, its text pending) or another error first takes the keys out of
  // the indices before again; an undo that fails marks the transaction
  // corrupted.
  TqvErrorCode InsertRecordKeys(TqvBaseTransaction* aTransaction, const uint8_t* aRecord, TqvBaseIndexPath* aPath,
                                TqvRefNr aRefNr);
  // The record's key out of every index; a missing key (9729) or another
  // error marks the transaction corrupted.
  TqvErrorCode DeleteRecordKeys(TqvBaseTransaction* aTransaction, const uint8_t* aRecord, TqvBaseIndexPath* aPath,
                                TqvRefNr aRefNr);
  // Every index whose key (or the RefNr) changed gets the new key; a
  // refused new key restores the old keys of the indices changed so far.
  TqvErrorCode ModifyRecordKeys(TqvBaseTransaction* aTransaction, const uint8_t* aOldRecord, TqvBaseIndexPath* aPath,
                                const uint8_t* aNewRecord, TqvRefNr aNewRefNr, TqvRefNr aOldRefNr);

  // ---- Rebuilds and collation
  // Drops every key of index aIndex and inserts the key of every record
  // again (the index is marked until this completes); 9729 when a key is
  // refused. Needs the record engine (12289). An index whose key engine
  // class does not rebuild from records answers 12289 and is left as it
  // is.
  TqvErrorCode RebuildIndex(TqvBaseTransaction* aTransaction, int32_t aIndex);
  // Rebuilds every stale index, then records the collator versions.
  TqvErrorCode RebuildStaleIndices(TqvBaseTransaction* aTransaction);
  bool HasStaleIndices() const noexcept;
  // Writes the collation record for the current indices (nothing without
  // stream engine).
  void RecordCollation(TqvBaseTransaction* aTransaction);

 protected:
  // Marks the indices whose collators changed since the record was
  // written (open path).
  void CheckCollation();
  void AllocateWorkArrays();
  void FreeWorkArrays() noexcept;

 private:
  // The collators of an index, defaults resolved.
  std::vector<TqvCollatorUse> CollatorsOf(int32_t aIndex) const;
  void UndoInsert(TqvBaseTransaction* aTransaction, int32_t aBefore, TqvRefNr aRefNr);
  void RestoreModify(TqvBaseTransaction* aTransaction, int32_t aFailed, TqvRefNr aNewRefNr, TqvRefNr aOldRefNr);

  TqvBaseIndicesDescriptor* fIndicesDescriptor;
  TqvBlockAccessList fFileAccesses;
  std::vector<TqvIndexEnginePtr> fIndexEngines;
  TqvBaseRecordEngine* fRecordEngine;
  TqvBaseStreamEngine* fStreamEngine;
  bool fScratchAllocated = false;
  std::vector<uint8_t*> fNewKeys;
  std::vector<bool> fNewKeyPresent;
  std::vector<uint8_t*> fOldKeys;
  std::vector<bool> fOldKeyPresent;
  std::vector<bool> fChanged;
};

// Unit start and end: registers the reference key engine, makes the
// default bookmark handler and lets the indices family check dictionaries;
// the end undoes that and frees the key engine registry and the key pools.
void qvsrIndexEngineBaseInitialize();
void qvsrIndexEngineBaseFinalize();

}  // namespace quill
