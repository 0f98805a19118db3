// The full-text table engines: one engine object per item of a table's
// full-text descriptor tree (full-text indexes, token extractor hubs and
// extractors, token filter hubs and filters, token index hubs and token
// indexes, bit-array storage handlers). They give the token indexes the
// index engines their keys live in, and own the two storage parts of the
// full-text descriptor: the token indices ("Fulltext$Indices", kept in the
// table's files by an indices engine without record engine) and the BLOB
// storage of the bit arrays ("Fulltext$Blob"). They hold no per-record
// state and are only read after construction; the cursor side builds its
// own engines from them.
//
// Each item family has a registry of its own; the engine class of an item
// is the descriptor's class name with every "Descriptor" replaced by
// "TableEngine" (letter case ignored). A name not registered raises 15503
// "Unknown <family word> engine: "<name>"" with the family's exception.
//
// Simple bit-array BLOB (one per key of a bit-array token index; the set of
// record locations in which one token occurs; little-endian):
//   0   4         count: bits set (UInt32; never 0 in a stored BLOB)
//   4   variable  bit n is (1 shl (n mod 8)) of the byte at 4 + n div 8
// The BLOB is as long as its highest byte ever needed, never shortened when
// bits are cleared; when the count would reach 0 the BLOB is deleted.
//
// Version record. Stored tokens depend on the character data that made
// them: the Unicode version of the category table that splits words, that
// of the case mapping and normalisation, and the collators of the token
// keys. The table keeps them in its named stream "FULLTEXT" (written when
// the table is created and after every re-tokenising; little-endian):
// Int32 layout version 1, Int32 n (0..256) and n UTF-16 units of the data
// versions ("<categories>/<character data>"), Int32 count c (0..4096) and c
// times UInt32 locale id, UInt32 comparison flags, UInt32 collator version.
// An opened table whose record differs (or does not read as one) has stale
// token indices: the table re-tokenises every record when it is opened for
// writing, and until then its record operations are refused with 8965.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/server/fulltext/qvsrFulltextEngineBase.h"
#include "engine/storage/engines/qvsrBlobEngineBase.h"
#include "engine/storage/index/qvsrIndexEngineBase.h"
#include "platform/Streams.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvFulltextTableEngineException, EqvBaseFulltextTableEngineException)
QV_DECLARE_EXCEPTION(EqvFulltextIndexTableEngineException, EqvBaseRegisterableEngineException)
QV_DECLARE_EXCEPTION(EqvBaseTokenExtractorTableEngineException, EqvBaseRegisterableEngineException)
QV_DECLARE_EXCEPTION(EqvBaseTokenFilterTableEngineException, EqvBaseRegisterableEngineException)
QV_DECLARE_EXCEPTION(EqvBaseTokenIndexTableEngineException, EqvBaseRegisterableEngineException)
QV_DECLARE_EXCEPTION(EqvBaseBitArrayStorageHandlerTableEngineException, EqvBaseRegisterableEngineException)
QV_DECLARE_EXCEPTION(EqvSimpleBitArrayStorageHandlerTableEngineException,
                     EqvBaseBitArrayStorageHandlerTableEngineException)

class TqvFulltextDescriptor;
class TqvFulltextIndexDescriptor;
class TqvFulltextIndexTableEngine;
class TqvFulltextTableEngine;
class TqvTokenExtractorHubDescriptor;
class TqvTokenFilterHubDescriptor;
class TqvTokenIndexHubDescriptor;
class TqvBaseTokenExtractorDescriptor;
class TqvFieldTokenExtractorDescriptor;
class TqvBaseTokenFilterDescriptor;
class TqvBaseTokenIndexDescriptor;
class TqvBitArrayTokenIndexDescriptor;
class TqvMainIndexTokenIndexDescriptor;
class TqvBaseBitArrayStorageHandlerDescriptor;
class TqvTokenFilterHubTableEngine;

// Class records.
struct TqvFulltextIndexTableEngineClass : TqvRegisterableEngineClass {
  TqvFulltextIndexTableEngine* (*Create)(TqvFulltextTableEngine* aParent, TqvFulltextIndexDescriptor* aDescriptor,
                                         TqvBaseTransaction* aTransaction);
};

// Extractors, filters, token indexes and storage handlers: made for their
// full-text index engine (hub children get their hub set afterwards).
struct TqvFulltextItemTableEngineClass : TqvRegisterableEngineClass {
  TqvBaseRegisterableEngine* (*Create)(TqvFulltextIndexTableEngine* aParent, TqvDictionaryItem* aDescriptor,
                                       TqvBaseTransaction* aTransaction);
};

// ---------------------------------------------------------------------------
// The full-text table engine

class TqvFulltextTableEngine : public TqvBaseFulltextTableEngine {
  QV_CLASS_META(TqvFulltextTableEngine, TqvFulltextTableEngineClass)
 public:
  // Keeps the descriptor, a copy of the files and the main indices engine;
  // makes the token indices engine, the BLOB engine and one full-text index
  // engine per full-text index.
  TqvFulltextTableEngine(TqvFulltextDescriptor* aDescriptor, TqvBaseTransaction* aTransaction,
                         TqvBaseIndicesEngine* aMainIndicesEngine, const TqvBlockAccessList& aFiles);
  // Full-text index engines last to first, then token indices and BLOBs.
  ~TqvFulltextTableEngine() override;

  static TqvBaseFulltextTableEngine* Create(TqvDictionaryItem* aDescriptor, TqvBaseTransaction* aTransaction,
                                            TqvBaseIndicesEngine* aMainIndicesEngine,
                                            const TqvBlockAccessList& aFiles);

  TqvFulltextDescriptor* GetDescriptor() const noexcept { return fDescriptor; }
  const TqvBlockAccessList& GetFiles() const noexcept { return fFiles; }
  TqvBaseIndicesEngine* GetMainIndicesEngine() const noexcept { return fMainIndicesEngine; }
  TqvBaseIndicesEngine* GetTokenIndicesEngine() const noexcept { return fTokenIndicesEngine.get(); }
  TqvBaseBlobEngine* GetBlobEngine() const noexcept { return fBlobEngine.get(); }
  int32_t GetFulltextIndexCount() const noexcept { return int32_t(fIndexEngines.size()); }
  TqvFulltextIndexTableEngine* GetFulltextIndex(int32_t aIndex) const { return fIndexEngines.at(size_t(aIndex)).get(); }

  void FlushHeap(TqvBaseTransaction* aTransaction) override;
  void CheckVersions(TqvBaseStreamEngine* aStreamEngine, TqvBaseTransaction* aTransaction) override;
  bool IsStale() const noexcept override { return fStale; }
  void Retokenize(TqvBaseTransaction* aTransaction, TqvBaseRecordEngine* aRecords, TqvBaseBlobEngine* aBlobs,
                  TqvBaseStreamEngine* aStreamEngine) override;

 protected:
  virtual void CreateIndexEngines(TqvBaseTransaction* aTransaction);

 private:
  TqvFulltextDescriptor* fDescriptor;
  TqvBlockAccessList fFiles;
  TqvBaseIndicesEngine* fMainIndicesEngine;
  TqvIndicesEnginePtr fTokenIndicesEngine;
  TqvBlobEnginePtr fBlobEngine;
  std::vector<std::unique_ptr<TqvFulltextIndexTableEngine>> fIndexEngines;
  bool fStale = false;
};

class TqvFulltextIndexTableEngine : public TqvBaseRegisterableEngine {
  QV_CLASS_META(TqvFulltextIndexTableEngine, TqvFulltextIndexTableEngineClass)
 public:
  TqvFulltextIndexTableEngine(TqvFulltextTableEngine* aParent, TqvFulltextIndexDescriptor* aDescriptor,
                              TqvBaseTransaction* aTransaction);
  ~TqvFulltextIndexTableEngine() override;

  static platform::TStringList** GetRegistry();
  static TqvFulltextIndexTableEngine* Create(TqvFulltextTableEngine* aParent, TqvFulltextIndexDescriptor* aDescriptor,
                                             TqvBaseTransaction* aTransaction);
  // The engine of the descriptor's class ("FulltextIndex" family).
  static std::unique_ptr<TqvFulltextIndexTableEngine> CreateForDescriptor(TqvFulltextTableEngine* aParent,
                                                                          TqvFulltextIndexDescriptor* aDescriptor,
                                                                          TqvBaseTransaction* aTransaction);

  TqvFulltextTableEngine* GetParent() const noexcept { return fParent; }
  TqvFulltextIndexDescriptor* GetDescriptor() const noexcept { return fDescriptor; }
  class TqvTokenExtractorHubTableEngine* GetTokenExtractorHub() const noexcept { return fExtractors.get(); }
  TqvTokenFilterHubTableEngine* GetTokenFilterHub() const noexcept { return fFilters.get(); }
  class TqvTokenIndexHubTableEngine* GetTokenIndexHub() const noexcept { return fTokenIndexes.get(); }

 private:
  TqvFulltextTableEngine* fParent;
  TqvFulltextIndexDescriptor* fDescriptor;
  std::unique_ptr<TqvTokenExtractorHubTableEngine> fExtractors;
  std::unique_ptr<TqvTokenFilterHubTableEngine> fFilters;
  std::unique_ptr<TqvTokenIndexHubTableEngine> fTokenIndexes;
};

// ---------------------------------------------------------------------------
// Token sources: extractors and filters

class TqvBaseTokenSourceTableEngine : public TqvBaseRegisterableEngine {
  QV_CLASS_META(TqvBaseTokenSourceTableEngine, TqvFulltextItemTableEngineClass)
 public:
  explicit TqvBaseTokenSourceTableEngine(TqvFulltextIndexTableEngine* aParent) : fParent(aParent) {}
  TqvFulltextIndexTableEngine* GetParent() const noexcept { return fParent; }

 private:
  TqvFulltextIndexTableEngine* fParent;
};

class TqvBaseTokenExtractorTableEngine : public TqvBaseTokenSourceTableEngine {
  QV_CLASS_META(TqvBaseTokenExtractorTableEngine, TqvFulltextItemTableEngineClass)
 public:
  TqvBaseTokenExtractorTableEngine(TqvFulltextIndexTableEngine* aParent, TqvBaseTokenExtractorDescriptor* aDescriptor,
                                   TqvBaseTransaction* aTransaction);
  ~TqvBaseTokenExtractorTableEngine() override;

  static platform::TStringList** GetRegistry();
  // The engine of the descriptor's class ("TokenExtractor" family), with
  // aHub as its owning hub.
  static std::unique_ptr<TqvBaseTokenExtractorTableEngine> CreateForDescriptor(
      TqvTokenExtractorHubTableEngine* aHub, TqvFulltextIndexTableEngine* aParent,
      TqvBaseTokenExtractorDescriptor* aDescriptor, TqvBaseTransaction* aTransaction);
  // The same, checked to be a hub engine.
  static std::unique_ptr<TqvTokenExtractorHubTableEngine> CreateHubForDescriptor(
      TqvTokenExtractorHubTableEngine* aHub, TqvFulltextIndexTableEngine* aParent,
      TqvTokenExtractorHubDescriptor* aDescriptor, TqvBaseTransaction* aTransaction);

  TqvTokenExtractorHubTableEngine* GetOwningHub() const noexcept { return fOwningHub; }
  TqvBaseTokenExtractorDescriptor* GetDescriptor() const noexcept { return fDescriptor; }
  // nullptr unless the extractor's own filter hub has a filter.
  TqvTokenFilterHubTableEngine* GetTokenFilterHub() const noexcept { return fFilters.get(); }

 private:
  TqvTokenExtractorHubTableEngine* fOwningHub = nullptr;
  TqvBaseTokenExtractorDescriptor* fDescriptor;
  std::unique_ptr<TqvTokenFilterHubTableEngine> fFilters;
};

class TqvTokenExtractorHubTableEngine : public TqvBaseTokenExtractorTableEngine {
  QV_CLASS_META(TqvTokenExtractorHubTableEngine, TqvFulltextItemTableEngineClass)
 public:
  TqvTokenExtractorHubTableEngine(TqvFulltextIndexTableEngine* aParent, TqvTokenExtractorHubDescriptor* aDescriptor,
                                  TqvBaseTransaction* aTransaction);
  ~TqvTokenExtractorHubTableEngine() override;
  static TqvBaseRegisterableEngine* Create(TqvFulltextIndexTableEngine* aParent, TqvDictionaryItem* aDescriptor,
                                           TqvBaseTransaction* aTransaction);

  int32_t GetExtractorCount() const noexcept { return int32_t(fExtractors.size()); }
  TqvBaseTokenExtractorTableEngine* GetExtractor(int32_t aIndex) const { return fExtractors.at(size_t(aIndex)).get(); }

 private:
  void CreateExtractors(TqvBaseTransaction* aTransaction);

  TqvTokenExtractorHubDescriptor* fHubDescriptor;
  std::vector<std::unique_ptr<TqvBaseTokenExtractorTableEngine>> fExtractors;
};

class TqvFieldTokenExtractorTableEngine : public TqvBaseTokenExtractorTableEngine {
  QV_CLASS_META(TqvFieldTokenExtractorTableEngine, TqvFulltextItemTableEngineClass)
 public:
  TqvFieldTokenExtractorTableEngine(TqvFulltextIndexTableEngine* aParent,
                                    TqvFieldTokenExtractorDescriptor* aDescriptor, TqvBaseTransaction* aTransaction);
  static TqvBaseRegisterableEngine* Create(TqvFulltextIndexTableEngine* aParent, TqvDictionaryItem* aDescriptor,
                                           TqvBaseTransaction* aTransaction);
  TqvFieldTokenExtractorDescriptor* GetFieldDescriptor() const noexcept { return fFieldDescriptor; }

 private:
  TqvFieldTokenExtractorDescriptor* fFieldDescriptor;
};

class TqvBaseTokenFilterTableEngine : public TqvBaseTokenSourceTableEngine {
  QV_CLASS_META(TqvBaseTokenFilterTableEngine, TqvFulltextItemTableEngineClass)
 public:
  TqvBaseTokenFilterTableEngine(TqvFulltextIndexTableEngine* aParent, TqvBaseTokenFilterDescriptor* aDescriptor,
                                TqvBaseTransaction* aTransaction);
  static platform::TStringList** GetRegistry();
  // The engine of the descriptor's class ("TokenFilter" family).
  static std::unique_ptr<TqvBaseTokenFilterTableEngine> CreateForDescriptor(
      TqvTokenFilterHubTableEngine* aHub, TqvFulltextIndexTableEngine* aParent,
      TqvBaseTokenFilterDescriptor* aDescriptor, TqvBaseTransaction* aTransaction);
  static std::unique_ptr<TqvTokenFilterHubTableEngine> CreateHubForDescriptor(
      TqvTokenFilterHubTableEngine* aHub, TqvFulltextIndexTableEngine* aParent,
      TqvTokenFilterHubDescriptor* aDescriptor, TqvBaseTransaction* aTransaction);
  // A hub engine for a filter hub descriptor with at least one filter,
  // else nullptr.
  static std::unique_ptr<TqvTokenFilterHubTableEngine> CreateOwnHub(TqvFulltextIndexTableEngine* aParent,
                                                                    TqvTokenFilterHubDescriptor* aDescriptor,
                                                                    TqvBaseTransaction* aTransaction);

  TqvTokenFilterHubTableEngine* GetOwningHub() const noexcept { return fOwningHub; }
  TqvBaseTokenFilterDescriptor* GetDescriptor() const noexcept { return fDescriptor; }

 private:
  TqvTokenFilterHubTableEngine* fOwningHub = nullptr;
  TqvBaseTokenFilterDescriptor* fDescriptor;
};

class TqvTokenFilterHubTableEngine : public TqvBaseTokenFilterTableEngine {
  QV_CLASS_META(TqvTokenFilterHubTableEngine, TqvFulltextItemTableEngineClass)
 public:
  TqvTokenFilterHubTableEngine(TqvFulltextIndexTableEngine* aParent, TqvTokenFilterHubDescriptor* aDescriptor,
                               TqvBaseTransaction* aTransaction);
  ~TqvTokenFilterHubTableEngine() override;
  static TqvBaseRegisterableEngine* Create(TqvFulltextIndexTableEngine* aParent, TqvDictionaryItem* aDescriptor,
                                           TqvBaseTransaction* aTransaction);

  int32_t GetFilterCount() const noexcept { return int32_t(fFilters.size()); }
  TqvBaseTokenFilterTableEngine* GetFilter(int32_t aIndex) const { return fFilters.at(size_t(aIndex)).get(); }

 private:
  void CreateFilters(TqvBaseTransaction* aTransaction);

  TqvTokenFilterHubDescriptor* fHubDescriptor;
  std::vector<std::unique_ptr<TqvBaseTokenFilterTableEngine>> fFilters;
};

// The filter engines carry no behaviour of their own on the table side:
// they let each filter descriptor class find its engine; the cursor side
// does the work. The abstract bases make no engines.
#define QV_FT_FILTER_TABLE_BASE(Name, Parent)                                          \
  class Name : public Parent {                                                         \
    QV_CLASS_META(Name, TqvFulltextItemTableEngineClass)                               \
   public:                                                                             \
    using Parent::Parent;                                                              \
  };
#define QV_FT_FILTER_TABLE_ENGINE(Name, Parent)                                        \
  class Name : public Parent {                                                         \
    QV_CLASS_META(Name, TqvFulltextItemTableEngineClass)                               \
   public:                                                                             \
    using Parent::Parent;                                                              \
    static TqvBaseRegisterableEngine* Create(TqvFulltextIndexTableEngine* aParent,     \
                                             TqvDictionaryItem* aDescriptor,           \
                                             TqvBaseTransaction* aTransaction);        \
  };
QV_FT_FILTER_TABLE_BASE(TqvBaseSeparatorTokenFilterTableEngine, TqvBaseTokenFilterTableEngine)
QV_FT_FILTER_TABLE_ENGINE(TqvWideCharSeparatorTokenFilterTableEngine, TqvBaseSeparatorTokenFilterTableEngine)
QV_FT_FILTER_TABLE_ENGINE(TqvCategorySeparatorTokenFilterTableEngine, TqvBaseSeparatorTokenFilterTableEngine)
QV_FT_FILTER_TABLE_BASE(TqvBaseLocaleMappingTokenFilterTableEngine, TqvBaseTokenFilterTableEngine)
QV_FT_FILTER_TABLE_ENGINE(TqvLowercaseLocaleMappingTokenFilterTableEngine, TqvBaseLocaleMappingTokenFilterTableEngine)
QV_FT_FILTER_TABLE_ENGINE(TqvUppercaseLocaleMappingTokenFilterTableEngine, TqvBaseLocaleMappingTokenFilterTableEngine)
QV_FT_FILTER_TABLE_ENGINE(TqvCustomLocaleMappingTokenFilterTableEngine, TqvBaseLocaleMappingTokenFilterTableEngine)
QV_FT_FILTER_TABLE_BASE(TqvBaseFoldStringTokenFilterTableEngine, TqvBaseTokenFilterTableEngine)
QV_FT_FILTER_TABLE_ENGINE(TqvPreComposeFoldStringTokenFilterTableEngine, TqvBaseFoldStringTokenFilterTableEngine)
QV_FT_FILTER_TABLE_ENGINE(TqvDecomposeFoldStringTokenFilterTableEngine, TqvBaseFoldStringTokenFilterTableEngine)
QV_FT_FILTER_TABLE_ENGINE(TqvCustomFoldStringTokenFilterTableEngine, TqvBaseFoldStringTokenFilterTableEngine)
#undef QV_FT_FILTER_TABLE_ENGINE
#undef QV_FT_FILTER_TABLE_BASE

// ---------------------------------------------------------------------------
// Token indexes

class TqvBaseBitArrayStorageHandlerTableEngine;

class TqvBaseTokenIndexTableEngine : public TqvBaseRegisterableEngine {
  QV_CLASS_META(TqvBaseTokenIndexTableEngine, TqvFulltextItemTableEngineClass)
 public:
  TqvBaseTokenIndexTableEngine(TqvFulltextIndexTableEngine* aParent, TqvBaseTokenIndexDescriptor* aDescriptor,
                               TqvBaseTransaction* aTransaction);
  ~TqvBaseTokenIndexTableEngine() override;

  static platform::TStringList** GetRegistry();
  // The engine of the descriptor's class ("TokenIndex" family).
  static std::unique_ptr<TqvBaseTokenIndexTableEngine> CreateForDescriptor(TqvTokenIndexHubTableEngine* aHub,
                                                                           TqvFulltextIndexTableEngine* aParent,
                                                                           TqvBaseTokenIndexDescriptor* aDescriptor,
                                                                           TqvBaseTransaction* aTransaction);
  static std::unique_ptr<TqvTokenIndexHubTableEngine> CreateHubForDescriptor(
      TqvTokenIndexHubTableEngine* aHub, TqvFulltextIndexTableEngine* aParent,
      TqvTokenIndexHubDescriptor* aDescriptor, TqvBaseTransaction* aTransaction);

  TqvFulltextIndexTableEngine* GetParent() const noexcept { return fParent; }
  TqvTokenIndexHubTableEngine* GetOwningHub() const noexcept { return fOwningHub; }
  TqvBaseTokenIndexDescriptor* GetDescriptor() const noexcept { return fDescriptor; }
  // nullptr unless the token index's own filter hub has a filter.
  TqvTokenFilterHubTableEngine* GetTokenFilterHub() const noexcept { return fFilters.get(); }

 private:
  TqvFulltextIndexTableEngine* fParent;
  TqvTokenIndexHubTableEngine* fOwningHub = nullptr;
  TqvBaseTokenIndexDescriptor* fDescriptor;
  std::unique_ptr<TqvTokenFilterHubTableEngine> fFilters;
};

class TqvTokenIndexHubTableEngine : public TqvBaseTokenIndexTableEngine {
  QV_CLASS_META(TqvTokenIndexHubTableEngine, TqvFulltextItemTableEngineClass)
 public:
  TqvTokenIndexHubTableEngine(TqvFulltextIndexTableEngine* aParent, TqvTokenIndexHubDescriptor* aDescriptor,
                              TqvBaseTransaction* aTransaction);
  ~TqvTokenIndexHubTableEngine() override;
  static TqvBaseRegisterableEngine* Create(TqvFulltextIndexTableEngine* aParent, TqvDictionaryItem* aDescriptor,
                                           TqvBaseTransaction* aTransaction);

  int32_t GetTokenIndexCount() const noexcept { return int32_t(fTokenIndexes.size()); }
  TqvBaseTokenIndexTableEngine* GetTokenIndex(int32_t aIndex) const { return fTokenIndexes.at(size_t(aIndex)).get(); }

 private:
  void CreateTokenIndices(TqvBaseTransaction* aTransaction);

  TqvTokenIndexHubDescriptor* fHubDescriptor;
  std::vector<std::unique_ptr<TqvBaseTokenIndexTableEngine>> fTokenIndexes;
};

class TqvBitArrayTokenIndexTableEngine : public TqvBaseTokenIndexTableEngine {
  QV_CLASS_META(TqvBitArrayTokenIndexTableEngine, TqvFulltextItemTableEngineClass)
 public:
  TqvBitArrayTokenIndexTableEngine(TqvFulltextIndexTableEngine* aParent, TqvBitArrayTokenIndexDescriptor* aDescriptor,
                                   TqvBaseTransaction* aTransaction);
  ~TqvBitArrayTokenIndexTableEngine() override;
  static TqvBaseRegisterableEngine* Create(TqvFulltextIndexTableEngine* aParent, TqvDictionaryItem* aDescriptor,
                                           TqvBaseTransaction* aTransaction);

  TqvBitArrayTokenIndexDescriptor* GetBitArrayDescriptor() const noexcept { return fBitArrayDescriptor; }
  // nullptr when the descriptor names no storage handler.
  TqvBaseBitArrayStorageHandlerTableEngine* GetStorageHandler() const noexcept { return fStorageHandler.get(); }
  // Either may be nullptr.
  TqvBaseIndexEngine* GetForwardIndexEngine() const noexcept { return fForward; }
  TqvBaseIndexEngine* GetReverseIndexEngine() const noexcept { return fReverse; }
  // nullptr for nullptr, else the token indices engine's index of the
  // descriptor's number.
  TqvBaseIndexEngine* GetIndexEngine(TqvIndexDescriptor* aIndexDescriptor) const;

 private:
  TqvBitArrayTokenIndexDescriptor* fBitArrayDescriptor;
  std::unique_ptr<TqvBaseBitArrayStorageHandlerTableEngine> fStorageHandler;
  TqvBaseIndexEngine* fForward = nullptr;
  TqvBaseIndexEngine* fReverse = nullptr;
};

class TqvMainIndexTokenIndexTableEngine : public TqvBaseTokenIndexTableEngine {
  QV_CLASS_META(TqvMainIndexTokenIndexTableEngine, TqvFulltextItemTableEngineClass)
 public:
  TqvMainIndexTokenIndexTableEngine(TqvFulltextIndexTableEngine* aParent,
                                    TqvMainIndexTokenIndexDescriptor* aDescriptor, TqvBaseTransaction* aTransaction);
  static TqvBaseRegisterableEngine* Create(TqvFulltextIndexTableEngine* aParent, TqvDictionaryItem* aDescriptor,
                                           TqvBaseTransaction* aTransaction);

  TqvMainIndexTokenIndexDescriptor* GetMainIndexDescriptor() const noexcept { return fMainDescriptor; }
  // The table's own index engine that holds the token keys.
  TqvBaseIndexEngine* GetMainIndexEngine() const noexcept { return fMainIndex; }

 private:
  TqvMainIndexTokenIndexDescriptor* fMainDescriptor;
  TqvBaseIndexEngine* fMainIndex;
};

// ---------------------------------------------------------------------------
// Bit-array storage

class TqvBaseBitArrayStorageHandlerTableEngine : public TqvBaseRegisterableEngine {
  QV_CLASS_META(TqvBaseBitArrayStorageHandlerTableEngine, TqvFulltextItemTableEngineClass)
 public:
  TqvBaseBitArrayStorageHandlerTableEngine(TqvFulltextIndexTableEngine* aParent,
                                           TqvBaseBitArrayStorageHandlerDescriptor* aDescriptor)
      : fDescriptor(aDescriptor)
  {
    (void)aParent;
  }

  static platform::TStringList** GetRegistry();
  // The engine of the descriptor's class ("BitArrayStorageHandler" family).
  static std::unique_ptr<TqvBaseBitArrayStorageHandlerTableEngine> CreateForDescriptor(
      TqvFulltextIndexTableEngine* aParent, TqvBaseBitArrayStorageHandlerDescriptor* aDescriptor,
      TqvBaseTransaction* aTransaction);

  TqvBaseBitArrayStorageHandlerDescriptor* GetDescriptor() const noexcept { return fDescriptor; }

  // Sets bit aBit of the bit array aBlobNr; 9729 when it is set already.
  virtual void AddBit(TqvBaseTransaction* aTransaction, uint32_t aBit, TqvBlobNr aBlobNr) = 0;
  // Clears the bit; 9729 when it is clear. True when it was the last set
  // bit and the bit array is gone.
  virtual bool RemoveBit(TqvBaseTransaction* aTransaction, uint32_t aBit, TqvBlobNr aBlobNr) = 0;
  // A new bit array holding aBit only.
  virtual TqvBlobNr CreateBitArray(TqvBaseTransaction* aTransaction, uint32_t aBit) = 0;

 private:
  TqvBaseBitArrayStorageHandlerDescriptor* fDescriptor;
};

// Bit arrays as the simple BLOB described at the top, in the full-text
// table engine's BLOB storage. Every failure raises 9729 (a failed BLOB
// operation, a bit set on add or clear on remove, a BLOB too short); the
// checks come before any change, and the caller's transaction undoes
// partial writes.
class TqvSimpleBitArrayStorageHandlerTableEngine : public TqvBaseBitArrayStorageHandlerTableEngine {
  QV_CLASS_META(TqvSimpleBitArrayStorageHandlerTableEngine, TqvFulltextItemTableEngineClass)
 public:
  TqvSimpleBitArrayStorageHandlerTableEngine(TqvFulltextIndexTableEngine* aParent,
                                             TqvBaseBitArrayStorageHandlerDescriptor* aDescriptor);
  // Over a given BLOB engine (tests).
  TqvSimpleBitArrayStorageHandlerTableEngine(TqvBaseBlobEngine* aBlobEngine,
                                             TqvBaseBitArrayStorageHandlerDescriptor* aDescriptor);
  static TqvBaseRegisterableEngine* Create(TqvFulltextIndexTableEngine* aParent, TqvDictionaryItem* aDescriptor,
                                           TqvBaseTransaction* aTransaction);

  void AddBit(TqvBaseTransaction* aTransaction, uint32_t aBit, TqvBlobNr aBlobNr) override;
  bool RemoveBit(TqvBaseTransaction* aTransaction, uint32_t aBit, TqvBlobNr aBlobNr) override;
  TqvBlobNr CreateBitArray(TqvBaseTransaction* aTransaction, uint32_t aBit) override;

 private:
  [[noreturn]] static void Fail(const char16_t* aWhat);
  uint32_t Length(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr);
  uint32_t ReadCount(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr);
  uint8_t ReadByte(TqvBaseTransaction* aTransaction, uint32_t aOffset, TqvBlobNr aBlobNr);

  TqvBaseBlobEngine* fBlobEngine;
};

// Sinks for BLOB reads: the count stream takes exactly 4 bytes (the
// count), the current-byte stream exactly 1; any other write is an
// assertion failure. Nothing can be read back through them.
class TqvCountStream : public platform::TStream {
  QV_CLASS(TqvCountStream)
 public:
  int32_t Read(void* aBuffer, int32_t aCount) override;
  int32_t Write(const void* aBuffer, int32_t aCount) override;
  int64_t Seek(int64_t aOffset, platform::TSeekOrigin aOrigin) override;
  uint32_t GetCount() const noexcept { return fCount; }

 private:
  uint32_t fCount = 0;
};

class TqvCurrentByteStream : public platform::TStream {
  QV_CLASS(TqvCurrentByteStream)
 public:
  int32_t Read(void* aBuffer, int32_t aCount) override;
  int32_t Write(const void* aBuffer, int32_t aCount) override;
  int64_t Seek(int64_t aOffset, platform::TSeekOrigin aOrigin) override;
  uint8_t GetByte() const noexcept { return fByte; }

 private:
  uint8_t fByte = 0;
};

// The data versions a version record holds ("<categories>/<character
// data>"); a replaceable query (tests simulate a library upgrade): the
// setter answers the query installed before, nullptr restores the
// default.
using TqvFulltextDataVersionProc = std::u16string (*)();
TqvFulltextDataVersionProc qvSetFulltextDataVersionProc(TqvFulltextDataVersionProc aProc);
std::u16string qvFulltextDataVersion();

// Registers the 17 table engine classes (start-up) and removes them,
// freeing the unit's five family registries (end).
void qvsrFulltextTableEngineInitialize();
void qvsrFulltextTableEngineFinalize();

}  // namespace quill
