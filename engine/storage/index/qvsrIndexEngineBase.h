// Keys and bookmarks of indices.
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
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// ---------------------------------------------------------------------------
// Key engines

using TqvKeyEnginePtr = std::unique_ptr<TqvBaseKeyEngine>;

// Class record of key engines: the virtual constructor and the check of a
// key descriptor for the class.
struct TqvKeyEngineClass : TqvRegisterableEngineClass {
  TqvBaseKeyEngine* (*Create)(TqvBaseKeyDescriptor* aDescriptor);
  void (*CheckDescriptor)(TqvBaseKeyDescriptor* aDescriptor);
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
  // The records compared as their keys (filters ignored); a key that cannot
  // be built raises EqvBaseKeyEngineException with BuildKey's answer.
  virtual int32_t CompareRecords(const uint8_t* aRecord1, const uint8_t* aRecord2, TqvRefNr aRefNr1,
                                 TqvRefNr aRefNr2, int32_t aFieldCount, int32_t aPartialLength);
  virtual int32_t CompareRecordsRef(const uint8_t* aRecord1, const uint8_t* aRecord2, TqvRefNr aRefNr1,
                                    TqvRefNr aRefNr2);
  virtual int32_t CompareRecordsSimple(const uint8_t* aRecord1, const uint8_t* aRecord2);

  // ---- Values
  // Key field aField as a value (Null when NULL); -1 gives all fields: the
  // one value of a single-field key, else an Array Variant.
  virtual void GetKeyFieldAsVariant(const uint8_t* aKey, int32_t aField, platform::Variant& aValue) = 0;
  // The key as text for messages: the fields joined by ", ", NULL as
  // "NULL", text quoted with ' (inner quotes doubled), a field that has no
  // text as "[Error: <message>]". Never raises (the empty text instead).
  virtual std::u16string KeyToText(const uint8_t* aKey);
  virtual bool KeyHasNull(const uint8_t* aKey);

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

  // 24 + the key length (24 without key engine).
  int32_t GetBookmarkSize() const noexcept;
  // Writes the bookmark of a path: its state and, with a key engine, aKey
  // when the state's key is valid, else the empty key. 9986 (nothing
  // written) when aSize is below the bookmark size.
  TqvErrorCode WriteBookmark(const TqvBookmarkState& aState, const uint8_t* aKey, uint8_t* aBuffer,
                             int32_t aSize) const;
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

// Unit start and end: registers the reference key engine and makes the
// default bookmark handler; the end frees them, the key engine registry and
// the key pools.
void qvsrIndexEngineBaseInitialize();
void qvsrIndexEngineBaseFinalize();

}  // namespace quill
