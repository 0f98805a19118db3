// Sort engines: building an index over an existing table (adding or
// rebuilding one) first sorts all records by the new index's key, then hands
// them on in that order (to the index's bulk builder, or back into the table
// to order it physically).
//
// A sort engine takes whole record buffers of one table, compares them with
// the key engine of the index it sorts by (CompareRecordsSimple: all key
// fields, on the record buffers, filters ignored) and gives them back in
// order, one by one (GetNext) or through a callback (Iterate, which also
// tells where the key changes; IterateGroup, one group of equal keys per
// call). Records it cannot keep in memory go to temporary tables that the
// database it is made for provides (IqvTemporaryTableFactory).
//
// TqvBaseSortEngine fixes the interface; TqvMergeSortEngine
// (qvseSortEngineMerge) implements it. qvSortEngineClass names the class of
// which the server engine makes its sort engines; start-up sets it to
// TqvMergeSortEngine when it is still empty.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvllMemMan.h"

namespace quill {

class IqvTemporaryTableFactory;
class TqvBaseKeyEngine;
class TqvBaseSortEngine;
class TqvDataDictionary;
class TqvIndexDescriptor;

QV_DECLARE_EXCEPTION(EqvBaseSortEngineException, EqvBaseException)

// Called by Iterate and IterateGroup for each record they deliver, with the
// caller's value, the record and two arguments that are always 0. Answers
// true to stop.
using TqvSortCallback = std::function<bool(void* aValue, uint8_t* aRecord, int32_t aArg1, int32_t aArg2)>;

// Class record of sort engines: the virtual constructor.
struct TqvSortEngineClass : platform::TClass {
  // An engine that sorts records of the table aDictionary by the key of
  // aIndex (an index of any table over the same fields), keeping what does
  // not fit in memory in temporary tables of aDatabase. nullptr for
  // abstract classes.
  TqvBaseSortEngine* (*Create)(IqvTemporaryTableFactory* aDatabase, TqvIndexDescriptor* aIndex,
                               TqvDataDictionary* aDictionary);
};

class TqvBaseSortEngine : public TqvObject {
  QV_CLASS_META(TqvBaseSortEngine, TqvSortEngineClass)
 public:
  // Copies aDictionary twice: the run dictionary without indices (the
  // record layout of the temporary tables) and the sort dictionary, which
  // holds a copy of aIndex as its only index; creates the key engine of
  // that copy's key. The caller keeps aIndex and aDictionary.
  TqvBaseSortEngine(IqvTemporaryTableFactory* aDatabase, TqvIndexDescriptor* aIndex,
                    TqvDataDictionary* aDictionary);
  ~TqvBaseSortEngine() override;

  // The next record in order, copied into aRecord (record length bytes)
  // unless it is nullptr: 0, 8706 "At end of table." after the last record,
  // or another error code.
  virtual TqvErrorCode GetNext(uint8_t* aRecord) = 0;
  // Adds a copy of aRecord (record length bytes): 0 or an error code.
  virtual TqvErrorCode Put(const uint8_t* aRecord) = 0;
  // Delivers every remaining record in order to aCallback, until it answers
  // true. aRecordPtr decides how: when it points at a buffer on entry, each
  // record is copied into that buffer; when it is nullptr or points at
  // nullptr, *aRecordPtr (if given) is set to the engine's own copy of the
  // record, valid until the next record and not to be changed. aCallback
  // gets the same pointer. With aNewKey, the byte it points at is set to
  // $FF for a record whose key differs from the record read before it (and
  // for the first record of all), else to 0. Answers 0 when the callback
  // asked to stop or nothing was delivered, else 1.
  virtual int32_t Iterate(uint8_t** aRecordPtr, uint8_t* aNewKey, const TqvSortCallback& aCallback,
                          void* aValue) = 0;
  // As Iterate, but delivers only the next group of records with equal
  // keys: it stops before the first record whose key differs from the one
  // before it, which the next call then starts with.
  virtual int32_t IterateGroup(uint8_t** aRecordPtr, const TqvSortCallback& aCallback, void* aValue) = 0;

  IqvTemporaryTableFactory* GetDatabase() const noexcept { return fDatabase; }
  TqvDataDictionary* GetSortDictionary() const noexcept { return fSortDictionary.get(); }
  TqvDataDictionary* GetRunDictionary() const noexcept { return fRunDictionary.get(); }
  TqvBaseKeyEngine* GetKeyEngine() const noexcept { return fKeyEngine.get(); }
  // The record buffer length of the table's fields.
  int32_t GetRecordLength() const noexcept { return fRecordLength; }
  // The record length rounded up to a multiple of 16.
  int32_t GetSlotLength() const noexcept { return fSlotLength; }

 protected:
  IqvTemporaryTableFactory* fDatabase;
  std::unique_ptr<TqvDataDictionary> fSortDictionary;
  std::unique_ptr<TqvDataDictionary> fRunDictionary;
  std::unique_ptr<TqvBaseKeyEngine> fKeyEngine;
  int32_t fRecordLength = 0;
  int32_t fSlotLength = 0;
};

using TqvSortEnginePtr = std::unique_ptr<TqvBaseSortEngine>;

// The class of which index builds make their sort engines; nullptr until
// start-up sets it.
extern const TqvSortEngineClass* qvSortEngineClass;

}  // namespace quill
