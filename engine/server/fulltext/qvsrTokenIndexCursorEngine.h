// Token index maintenance: for each record insert, modify and delete the
// token index cursor engines reduce the old and the new record's token
// streams to sorted sets of unique, normalised tokens, compare the two and
// change only what differs.
//
// Bit-array token index: one key per (segment, token[, field]) in the
// full-text descriptor's token indices, the key's reference being the BLOB
// number of a bit array of record locations (segment = location shr 19,
// bit = location and $7FFFF); optionally a reverse key per forward key
// (same BLOB), and with the segment index the keys of segment $FFFF hold,
// per token (and field), a bit array of the segments in which the token
// has a key. The record's location (the first key field of the full-text
// index's location index) identifies it; a NULL location contributes
// nothing. Main-index token index: one key per (token[, location]) and
// record in an index of the table's main indices, pointing at the record;
// an image its key filter rejects contributes nothing.
//
// Tokens are compared by the token index's locale (truncated to the key's
// MaxTokenSize) or, without one, precomposed and truncated and compared by
// bytes. Every inconsistency (a key to remove missing, a key insert or
// delete refused, a missing reverse key, a bit already set or clear)
// raises 9729; the table cursor then undoes the record operation.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/server/fulltext/qvsrFulltextCursorEngine.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvBitArrayTokenIndexCursorEngineException, EqvBaseTokenIndexCursorEngineException)
QV_DECLARE_EXCEPTION(EqvMainIndexTokenIndexCursorEngineException, EqvBaseTokenIndexCursorEngineException)

class TqvBitArrayTokenKeyEngine;
class TqvMainIndexTokenKeyEngine;

// The unique tokens of one record image: a combined list (when asked for)
// and per-field lists (indexed by token field, nullptr for fields without
// tokens). Every list is sorted, ignores duplicates and transforms what
// enters it.
class TqvUniqueTokenContainer : public TqvObject {
  QV_CLASS(TqvUniqueTokenContainer)
 public:
  TqvUniqueTokenContainer(TqvWideStringComparerPtr aComparer, TqvWideStringTransformerPtr aTransformer);
  ~TqvUniqueTokenContainer() override;

  // Resets aSource and drains it into the lists.
  void Fill(TqvBaseTokenSourceCursorEngine* aSource, bool aPerRecord, bool aPerField);

  TqvWideStringList* GetCombined() const noexcept { return fCombined.get(); }
  int32_t GetFieldListCount() const noexcept { return int32_t(fPerField.size()); }
  TqvWideStringList* GetFieldList(int32_t aField) const
  {
    return size_t(aField) < fPerField.size() ? fPerField[size_t(aField)].get() : nullptr;
  }

 private:
  std::unique_ptr<TqvWideStringList> NewList() const;

  std::unique_ptr<TqvWideStringList> fCombined;
  std::vector<std::unique_ptr<TqvWideStringList>> fPerField;
  TqvWideStringComparerPtr fComparer;
  TqvWideStringTransformerPtr fTransformer;
};

class TqvBaseTokenIndexCursorEngine : public TqvBaseRegisterableEngine {
  QV_CLASS_META(TqvBaseTokenIndexCursorEngine, TqvFulltextItemCursorEngineClass)
 public:
  // With an own filter hub on the table side, reads the old and the new
  // source through two filter hubs of its own.
  TqvBaseTokenIndexCursorEngine(TqvFulltextIndexCursorEngine* aParent, TqvBaseTokenIndexTableEngine* aTableEngine,
                                TqvBaseTokenSourceCursorEngine* aOldSource,
                                TqvBaseTokenSourceCursorEngine* aNewSource);
  ~TqvBaseTokenIndexCursorEngine() override;

  static platform::TStringList** GetRegistry();
  static std::unique_ptr<TqvBaseTokenIndexCursorEngine> CreateForTableEngine(
      TqvBaseRegisterableEngine* aHub, TqvFulltextIndexCursorEngine* aParent, TqvBaseTokenIndexTableEngine* aTableEngine,
      TqvBaseTokenSourceCursorEngine* aOldSource, TqvBaseTokenSourceCursorEngine* aNewSource);

  // Base: 12289.
  virtual TqvErrorCode Update(TqvBaseTransaction* aTransaction, const uint8_t* aOldRecord, TqvRefNr aOldRefNr,
                              const uint8_t* aNewRecord, TqvRefNr aNewRefNr);

  TqvFulltextIndexCursorEngine* GetParent() const noexcept { return fParent; }
  TqvBaseTokenIndexTableEngine* GetTableEngine() const noexcept { return fTableEngine; }
  TqvBaseRegisterableEngine* GetOwningHub() const noexcept { return fOwningHub; }
  TqvBaseTokenSourceCursorEngine* GetOldSource() const noexcept { return fOldSource; }
  TqvBaseTokenSourceCursorEngine* GetNewSource() const noexcept { return fNewSource; }

 private:
  TqvFulltextIndexCursorEngine* fParent;
  TqvBaseRegisterableEngine* fOwningHub = nullptr;
  TqvBaseTokenIndexTableEngine* fTableEngine;
  std::unique_ptr<TqvTokenFilterHubCursorEngine> fOldFilters;
  std::unique_ptr<TqvTokenFilterHubCursorEngine> fNewFilters;
  TqvBaseTokenSourceCursorEngine* fOldSource;
  TqvBaseTokenSourceCursorEngine* fNewSource;
};

class TqvTokenIndexHubCursorEngine : public TqvBaseTokenIndexCursorEngine {
  QV_CLASS_META(TqvTokenIndexHubCursorEngine, TqvFulltextItemCursorEngineClass)
 public:
  TqvTokenIndexHubCursorEngine(TqvFulltextIndexCursorEngine* aParent, TqvTokenIndexHubTableEngine* aTableEngine,
                               TqvBaseTokenSourceCursorEngine* aOldSource, TqvBaseTokenSourceCursorEngine* aNewSource);
  ~TqvTokenIndexHubCursorEngine() override;
  static TqvBaseRegisterableEngine* Create(TqvFulltextIndexCursorEngine* aParent,
                                           TqvBaseRegisterableEngine* aTableEngine,
                                           TqvBaseTokenSourceCursorEngine* aOldSource,
                                           TqvBaseTokenSourceCursorEngine* aNewSource);

  // The token indexes in order; the first non-zero result is answered.
  TqvErrorCode Update(TqvBaseTransaction* aTransaction, const uint8_t* aOldRecord, TqvRefNr aOldRefNr,
                      const uint8_t* aNewRecord, TqvRefNr aNewRefNr) override;

  int32_t GetTokenIndexCount() const noexcept { return int32_t(fTokenIndexes.size()); }
  TqvBaseTokenIndexCursorEngine* GetTokenIndex(int32_t aIndex) const { return fTokenIndexes.at(size_t(aIndex)).get(); }

 private:
  void CreateTokenIndices();

  TqvTokenIndexHubTableEngine* fHubTableEngine;
  std::vector<std::unique_ptr<TqvBaseTokenIndexCursorEngine>> fTokenIndexes;
};

class TqvBaseProcessingTokenIndexCursorEngine : public TqvBaseTokenIndexCursorEngine {
  QV_CLASS_META(TqvBaseProcessingTokenIndexCursorEngine, TqvFulltextItemCursorEngineClass)
 public:
  using TqvBaseTokenIndexCursorEngine::TqvBaseTokenIndexCursorEngine;

  virtual uint32_t GetCompareFlags() const { return 0; }
  virtual int32_t GetMaxTokenSize() const = 0;
  // Adds or removes one token at aPlace; raises on failure.
  virtual void ProcessToken(TqvBaseTransaction* aTransaction, const TqvWideString& aText, uint16_t aField,
                            const void* aPlace, bool aAdd) = 0;

  IqvWideStringComparer* GetComparer() const noexcept { return fComparer.Get(); }

 protected:
  // Chooses the comparer and transformer; called by the subclass once its
  // key engines answer GetMaxTokenSize.
  void SetupProcessing();
  std::unique_ptr<TqvUniqueTokenContainer> Collect(TqvBaseTokenSourceCursorEngine* aSource, bool aPerRecord,
                                                   bool aPerField) const;
  void Diff(TqvBaseTransaction* aTransaction, const TqvUniqueTokenContainer& aOld, const TqvUniqueTokenContainer& aNew,
            const void* aPlace);
  void ProcessAll(TqvBaseTransaction* aTransaction, const TqvUniqueTokenContainer& aContainer, const void* aPlace,
                  bool aAdd);

 private:
  void Merge(TqvBaseTransaction* aTransaction, const TqvWideStringList* aOld, const TqvWideStringList* aNew,
             uint16_t aField, const void* aPlace);
  void ProcessList(TqvBaseTransaction* aTransaction, const TqvWideStringList* aList, uint16_t aField,
                   const void* aPlace, bool aAdd);

  TqvWideStringComparerPtr fComparer;
  TqvWideStringTransformerPtr fTransformer;
};

class TqvBitArrayTokenIndexCursorEngine : public TqvBaseProcessingTokenIndexCursorEngine {
  QV_CLASS_META(TqvBitArrayTokenIndexCursorEngine, TqvFulltextItemCursorEngineClass)
 public:
  TqvBitArrayTokenIndexCursorEngine(TqvFulltextIndexCursorEngine* aParent,
                                    TqvBitArrayTokenIndexTableEngine* aTableEngine,
                                    TqvBaseTokenSourceCursorEngine* aOldSource,
                                    TqvBaseTokenSourceCursorEngine* aNewSource);
  ~TqvBitArrayTokenIndexCursorEngine() override;
  static TqvBaseRegisterableEngine* Create(TqvFulltextIndexCursorEngine* aParent,
                                           TqvBaseRegisterableEngine* aTableEngine,
                                           TqvBaseTokenSourceCursorEngine* aOldSource,
                                           TqvBaseTokenSourceCursorEngine* aNewSource);

  TqvErrorCode Update(TqvBaseTransaction* aTransaction, const uint8_t* aOldRecord, TqvRefNr aOldRefNr,
                      const uint8_t* aNewRecord, TqvRefNr aNewRefNr) override;
  int32_t GetMaxTokenSize() const override;
  // aPlace points at the record's 32-bit location.
  void ProcessToken(TqvBaseTransaction* aTransaction, const TqvWideString& aText, uint16_t aField, const void* aPlace,
                    bool aAdd) override;

 private:
  bool Location(const uint8_t* aRecord, uint32_t& aLocation) const;
  [[noreturn]] static void Fail(const char16_t* aWhat);

  TqvBitArrayTokenIndexTableEngine* fBitArrayTableEngine;
  TqvBaseBitArrayStorageHandlerTableEngine* fStorageHandler = nullptr;
  TqvBaseIndexEngine* fForwardIndex = nullptr;
  TqvBaseIndexEngine* fReverseIndex = nullptr;
  TqvBitArrayTokenKeyEngine* fForwardKey = nullptr;
  TqvBitArrayTokenKeyEngine* fReverseKey = nullptr;
  bool fPerField = false;
  bool fPerRecord = false;
  bool fSegmentIndex = false;
  TqvFieldsDescriptor* fFields = nullptr;
  int32_t fLocationField = -1;
  std::vector<uint8_t> fForwardKeyBuffer;
  std::vector<uint8_t> fReverseKeyBuffer;
  TqvIndexPathPtr fForwardPath;
  TqvIndexPathPtr fReversePath;
};

class TqvMainIndexTokenIndexCursorEngine : public TqvBaseProcessingTokenIndexCursorEngine {
  QV_CLASS_META(TqvMainIndexTokenIndexCursorEngine, TqvFulltextItemCursorEngineClass)
 public:
  TqvMainIndexTokenIndexCursorEngine(TqvFulltextIndexCursorEngine* aParent,
                                     TqvMainIndexTokenIndexTableEngine* aTableEngine,
                                     TqvBaseTokenSourceCursorEngine* aOldSource,
                                     TqvBaseTokenSourceCursorEngine* aNewSource);
  ~TqvMainIndexTokenIndexCursorEngine() override;
  static TqvBaseRegisterableEngine* Create(TqvFulltextIndexCursorEngine* aParent,
                                           TqvBaseRegisterableEngine* aTableEngine,
                                           TqvBaseTokenSourceCursorEngine* aOldSource,
                                           TqvBaseTokenSourceCursorEngine* aNewSource);

  TqvErrorCode Update(TqvBaseTransaction* aTransaction, const uint8_t* aOldRecord, TqvRefNr aOldRefNr,
                      const uint8_t* aNewRecord, TqvRefNr aNewRefNr) override;
  uint32_t GetCompareFlags() const override;
  int32_t GetMaxTokenSize() const override;
  // aPlace points at a TqvMainIndexPlace.
  void ProcessToken(TqvBaseTransaction* aTransaction, const TqvWideString& aText, uint16_t aField, const void* aPlace,
                    bool aAdd) override;

 private:
  TqvMainIndexTokenIndexTableEngine* fMainTableEngine;
  TqvBaseIndexEngine* fIndex = nullptr;
  TqvMainIndexTokenKeyEngine* fKey = nullptr;
  std::vector<uint8_t> fKeyBuffer;
  TqvIndexPathPtr fPath;
  TqvFieldsDescriptor* fFields = nullptr;
  int32_t fLocationField = -1;
};

// The place of a main-index token: the record's reference and location.
struct TqvMainIndexPlace {
  TqvRefNr RefNr;
  uint32_t Location;
};

}  // namespace quill
