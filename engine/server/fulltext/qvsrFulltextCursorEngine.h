// The full-text cursor engines: every table cursor of a table with a
// full-text descriptor owns one TqvFulltextCursorEngine, made from the
// table's full-text table engine. On each record insert, modify and delete
// the cursor hands it the old and the new record image; for each full-text
// index the engine turns each image into a stream of tokens (extractors
// read field values, filters split and normalise text) and lets the token
// index engines (qvsrTokenIndexCursorEngine.h) bring the token indexes in
// line.
//
// Token numbering: an extractor hub gives every token it passes the
// 0-based position of its extractor within the hub as field number.
// Separator filters split a token at separator characters: the first word
// keeps the input token's distance (raised to the filter's separator
// distance S when separators precede it), every later word has distance
// max(1, S); a token without separator passes unchanged; no empty token is
// produced.
//
// Cursor engines are found like the table engines, from the table
// engine's class name with every "TableEngine" replaced by "CursorEngine",
// in the cursor families' registries (15503 "Unknown <family word> engine:
// "<name>"" when absent). They are used in the cursor's thread only; the
// record pointers they keep are valid during Update only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/server/fulltext/qvllWideStringCategories.h"
#include "engine/server/fulltext/qvllWideStringList.h"
#include "engine/server/fulltext/qvsrFulltextTableEngine.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvFulltextCursorEngineException, EqvBaseFulltextCursorEngineException)
QV_DECLARE_EXCEPTION(EqvFulltextIndexCursorEngineException, EqvBaseRegisterableEngineException)
QV_DECLARE_EXCEPTION(EqvBaseTokenExtractorCursorEngineException, EqvBaseRegisterableEngineException)
QV_DECLARE_EXCEPTION(EqvBaseTokenFilterCursorEngineException, EqvBaseRegisterableEngineException)
QV_DECLARE_EXCEPTION(EqvBaseTokenIndexCursorEngineException, EqvBaseRegisterableEngineException)

class TqvFieldDescriptor;
class TqvFieldsDescriptor;
class TqvFulltextCursorEngine;
class TqvFulltextIndexCursorEngine;
class TqvBaseTokenSourceCursorEngine;
class TqvTokenFilterHubCursorEngine;
class TqvTokenExtractorHubCursorEngine;
class TqvTokenIndexHubCursorEngine;

// ---------------------------------------------------------------------------
// Tokens

class IqvToken : public virtual platform::IInterface {
 public:
  virtual void GetText(TqvWideString& aText) = 0;
  virtual int32_t GetDistance() = 0;
  virtual uint16_t GetField() = 0;
  // The text without a copy.
  virtual const TqvWideString& Text() const noexcept = 0;

 protected:
  ~IqvToken() = default;
};

using TqvTokenPtr = platform::TIntfPtr<IqvToken>;

// Immutable: every change makes a new token.
class TqvToken : public TqvInterfacedObject, public IqvToken {
  QV_CLASS(TqvToken)
 public:
  TqvToken(TqvWideString aText, int32_t aDistance, uint16_t aField)
      : fText(std::move(aText)), fDistance(aDistance), fField(aField)
  {
  }
  static TqvTokenPtr Create(TqvWideString aText, int32_t aDistance, uint16_t aField);
  int32_t _AddRef() noexcept override { return TqvInterfacedObject::_AddRef(); }
  int32_t _Release() noexcept override { return TqvInterfacedObject::_Release(); }

  void GetText(TqvWideString& aText) override { aText = fText; }
  int32_t GetDistance() override { return fDistance; }
  uint16_t GetField() override { return fField; }
  const TqvWideString& Text() const noexcept override { return fText; }

 private:
  TqvWideString fText;
  int32_t fDistance;
  uint16_t fField;
};

// ---------------------------------------------------------------------------
// Class records

struct TqvFulltextIndexCursorEngineClass : TqvRegisterableEngineClass {
  TqvFulltextIndexCursorEngine* (*Create)(TqvFulltextCursorEngine* aParent, TqvFulltextIndexTableEngine* aTableEngine);
};

// Extractors (aSource1/2 unused), filters (aSource1: the source) and token
// indexes (aSource1/2: the old- and the new-record source).
struct TqvFulltextItemCursorEngineClass : TqvRegisterableEngineClass {
  TqvBaseRegisterableEngine* (*Create)(TqvFulltextIndexCursorEngine* aParent, TqvBaseRegisterableEngine* aTableEngine,
                                       TqvBaseTokenSourceCursorEngine* aSource1,
                                       TqvBaseTokenSourceCursorEngine* aSource2);
};

// ---------------------------------------------------------------------------
// The full-text cursor engine and the full-text index cursor engine

class TqvFulltextCursorEngine : public TqvBaseFulltextCursorEngine {
  QV_CLASS_META(TqvFulltextCursorEngine, TqvFulltextCursorEngineClass)
 public:
  TqvFulltextCursorEngine(TqvFulltextTableEngine* aTableEngine, TqvServerTableCursor* aCursor);
  ~TqvFulltextCursorEngine() override;
  static TqvBaseFulltextCursorEngine* Create(TqvBaseFulltextTableEngine* aTableEngine, TqvServerTableCursor* aCursor);

  // The full-text indexes from the last to the first; the first non-zero
  // result is answered. Stale token indexes refuse with 8965.
  TqvErrorCode Update(TqvBaseTransaction* aTransaction, const uint8_t* aOldRecord, TqvRefNr aOldRefNr,
                      const uint8_t* aNewRecord, TqvRefNr aNewRefNr) override;

  TqvFulltextTableEngine* GetTableEngine() const noexcept { return fTableEngine; }
  // nullptr when the engine serves no cursor (then BLOB fields are read
  // from the BLOB engine in the transaction of the running Update, and give
  // no tokens without one).
  TqvServerTableCursor* GetCursor() const noexcept { return fCursor; }
  TqvBaseBlobEngine* GetBlobEngine() const noexcept { return fBlobEngine; }
  void SetBlobEngine(TqvBaseBlobEngine* aBlobEngine) noexcept { fBlobEngine = aBlobEngine; }
  // The transaction of the running Update; nullptr outside one.
  TqvBaseTransaction* GetTransaction() const noexcept { return fTransaction; }
  int32_t GetIndexCount() const noexcept { return int32_t(fIndexEngines.size()); }
  TqvFulltextIndexCursorEngine* GetIndex(int32_t aIndex) const { return fIndexEngines.at(size_t(aIndex)).get(); }

 private:
  void CreateIndexEngines();

  TqvFulltextTableEngine* fTableEngine;
  TqvServerTableCursor* fCursor;
  TqvBaseBlobEngine* fBlobEngine = nullptr;
  TqvBaseTransaction* fTransaction = nullptr;
  std::vector<std::unique_ptr<TqvFulltextIndexCursorEngine>> fIndexEngines;
};

class TqvFulltextIndexCursorEngine : public TqvBaseRegisterableEngine {
  QV_CLASS_META(TqvFulltextIndexCursorEngine, TqvFulltextIndexCursorEngineClass)
 public:
  // Two extractor hubs (old and new record), a filter hub over each and
  // the token index hub reading from the two filter hubs.
  TqvFulltextIndexCursorEngine(TqvFulltextCursorEngine* aParent, TqvFulltextIndexTableEngine* aTableEngine);
  ~TqvFulltextIndexCursorEngine() override;

  static platform::TStringList** GetRegistry();
  static TqvFulltextIndexCursorEngine* Create(TqvFulltextCursorEngine* aParent,
                                              TqvFulltextIndexTableEngine* aTableEngine);

  virtual TqvErrorCode Update(TqvBaseTransaction* aTransaction, const uint8_t* aOldRecord, TqvRefNr aOldRefNr,
                              const uint8_t* aNewRecord, TqvRefNr aNewRefNr);

  TqvFulltextCursorEngine* GetParent() const noexcept { return fParent; }
  TqvFulltextIndexTableEngine* GetTableEngine() const noexcept { return fTableEngine; }
  TqvTokenExtractorHubCursorEngine* GetOldExtractors() const noexcept { return fOldExtractors.get(); }
  TqvTokenExtractorHubCursorEngine* GetNewExtractors() const noexcept { return fNewExtractors.get(); }
  // The two token sources the token indexes read.
  TqvTokenFilterHubCursorEngine* GetOldSource() const noexcept { return fOldFilters.get(); }
  TqvTokenFilterHubCursorEngine* GetNewSource() const noexcept { return fNewFilters.get(); }
  TqvTokenIndexHubCursorEngine* GetTokenIndexHub() const noexcept { return fTokenIndexes.get(); }

 private:
  TqvFulltextCursorEngine* fParent;
  TqvFulltextIndexTableEngine* fTableEngine;
  std::unique_ptr<TqvTokenExtractorHubCursorEngine> fOldExtractors;
  std::unique_ptr<TqvTokenExtractorHubCursorEngine> fNewExtractors;
  std::unique_ptr<TqvTokenFilterHubCursorEngine> fOldFilters;
  std::unique_ptr<TqvTokenFilterHubCursorEngine> fNewFilters;
  std::unique_ptr<TqvTokenIndexHubCursorEngine> fTokenIndexes;
};

// ---------------------------------------------------------------------------
// Token sources

class TqvBaseTokenSourceCursorEngine : public TqvBaseRegisterableEngine {
  QV_CLASS_META(TqvBaseTokenSourceCursorEngine, TqvFulltextItemCursorEngineClass)
 public:
  explicit TqvBaseTokenSourceCursorEngine(TqvFulltextIndexCursorEngine* aParent) : fParent(aParent) {}

  // Starts the tokens of the current record again.
  virtual void Reset();
  // The next token; nullptr at the end.
  virtual TqvTokenPtr NextToken();

  TqvFulltextIndexCursorEngine* GetParent() const noexcept { return fParent; }
  TqvBaseRegisterableEngine* GetOwningHub() const noexcept { return fOwningHub; }
  void SetOwningHub(TqvBaseRegisterableEngine* aHub) noexcept { fOwningHub = aHub; }

 private:
  TqvFulltextIndexCursorEngine* fParent;
  TqvBaseRegisterableEngine* fOwningHub = nullptr;
};

class TqvBaseTokenExtractorCursorEngine;

// Lets an extractor's own filter hub read the extractor's source tokens.
class TqvTokenExtractorSourceRedirectorCursorEngine : public TqvBaseTokenSourceCursorEngine {
  QV_CLASS_META(TqvTokenExtractorSourceRedirectorCursorEngine, TqvFulltextItemCursorEngineClass)
 public:
  TqvTokenExtractorSourceRedirectorCursorEngine(TqvFulltextIndexCursorEngine* aParent,
                                                TqvBaseTokenExtractorCursorEngine* aExtractor)
      : TqvBaseTokenSourceCursorEngine(aParent), fExtractor(aExtractor)
  {
  }
  void Reset() override;
  TqvTokenPtr NextToken() override;

 private:
  TqvBaseTokenExtractorCursorEngine* fExtractor;
};

class TqvBaseTokenExtractorCursorEngine : public TqvBaseTokenSourceCursorEngine {
  QV_CLASS_META(TqvBaseTokenExtractorCursorEngine, TqvFulltextItemCursorEngineClass)
 public:
  TqvBaseTokenExtractorCursorEngine(TqvFulltextIndexCursorEngine* aParent,
                                    TqvBaseTokenExtractorTableEngine* aTableEngine);
  ~TqvBaseTokenExtractorCursorEngine() override;

  static platform::TStringList** GetRegistry();
  static std::unique_ptr<TqvBaseTokenExtractorCursorEngine> CreateForTableEngine(
      TqvBaseRegisterableEngine* aHub, TqvFulltextIndexCursorEngine* aParent,
      TqvBaseTokenExtractorTableEngine* aTableEngine);

  // Through the own filter hub when there is one.
  void Reset() override;
  TqvTokenPtr NextToken() override;
  virtual void SetRecord(const uint8_t* aRecord, bool aOldState, TqvRefNr aRefNr);
  virtual void ResetSource();
  virtual TqvTokenPtr NextSourceToken();

  TqvBaseTokenExtractorTableEngine* GetTableEngine() const noexcept { return fTableEngine; }
  // The position within the extractor hub that owns the extractor (0
  // outside one): the field number of every token the extractor makes.
  uint16_t GetPosition() const noexcept { return fPosition; }
  virtual void SetPosition(uint16_t aPosition) noexcept { fPosition = aPosition; }

 private:
  TqvBaseTokenExtractorTableEngine* fTableEngine;
  uint16_t fPosition = 0;
  std::unique_ptr<TqvTokenExtractorSourceRedirectorCursorEngine> fRedirector;
  std::unique_ptr<TqvTokenFilterHubCursorEngine> fFilters;
};

class TqvTokenExtractorHubCursorEngine : public TqvBaseTokenExtractorCursorEngine {
  QV_CLASS_META(TqvTokenExtractorHubCursorEngine, TqvFulltextItemCursorEngineClass)
 public:
  TqvTokenExtractorHubCursorEngine(TqvFulltextIndexCursorEngine* aParent,
                                   TqvTokenExtractorHubTableEngine* aTableEngine);
  ~TqvTokenExtractorHubCursorEngine() override;
  static TqvBaseRegisterableEngine* Create(TqvFulltextIndexCursorEngine* aParent,
                                           TqvBaseRegisterableEngine* aTableEngine, TqvBaseTokenSourceCursorEngine*,
                                           TqvBaseTokenSourceCursorEngine*);

  void SetRecord(const uint8_t* aRecord, bool aOldState, TqvRefNr aRefNr) override;
  void ResetSource() override;
  TqvTokenPtr NextSourceToken() override;
  // A hub inside a hub: its extractors' tokens carry its own position.
  void SetPosition(uint16_t aPosition) noexcept override;

 private:
  void CreateExtractors();

  TqvTokenExtractorHubTableEngine* fHubTableEngine;
  std::vector<std::unique_ptr<TqvBaseTokenExtractorCursorEngine>> fExtractors;
  int32_t fCurrent = 0;
};

// Reads one field of the record image as one token (distance 0, field: the
// extractor's position):
// nothing for a NULL field, a string whose first character is 0, BLOB
// number 0 or an empty or unreadable BLOB, or a field of a non-text type.
// 8-bit text converts through the field's storage code page (each byte
// widened when it has none); BLOBs are read through the cursor, the old
// image's as stored before the change, the new image's as changed.
class TqvFieldTokenExtractorCursorEngine : public TqvBaseTokenExtractorCursorEngine {
  QV_CLASS_META(TqvFieldTokenExtractorCursorEngine, TqvFulltextItemCursorEngineClass)
 public:
  TqvFieldTokenExtractorCursorEngine(TqvFulltextIndexCursorEngine* aParent,
                                     TqvFieldTokenExtractorTableEngine* aTableEngine);
  static TqvBaseRegisterableEngine* Create(TqvFulltextIndexCursorEngine* aParent,
                                           TqvBaseRegisterableEngine* aTableEngine, TqvBaseTokenSourceCursorEngine*,
                                           TqvBaseTokenSourceCursorEngine*);

  void SetRecord(const uint8_t* aRecord, bool aOldState, TqvRefNr aRefNr) override;
  void ResetSource() override;
  TqvTokenPtr NextSourceToken() override;

 private:
  using TReader = bool (TqvFieldTokenExtractorCursorEngine::*)(TqvWideString& aText);
  bool ReadShortString(TqvWideString& aText);
  bool ReadNullString(TqvWideString& aText);
  bool ReadWideString(TqvWideString& aText);
  bool ReadBlobMemo(TqvWideString& aText);
  bool ReadBlobWideMemo(TqvWideString& aText);
  bool ReadBlob(std::string& aBytes);
  void Widen(std::string_view aBytes, const char16_t* aAction, TqvWideString& aText);

  TqvFieldTokenExtractorTableEngine* fFieldTableEngine;
  TqvFieldsDescriptor* fFields = nullptr;
  TqvFieldDescriptor* fField = nullptr;
  int32_t fTableField = -1;
  int32_t fUnits = 0;
  const uint8_t* fRecord = nullptr;
  bool fOldState = false;
  bool fUsed = false;
  TReader fReader = nullptr;
  uint16_t fCodePage = 0;
};

// ---------------------------------------------------------------------------
// Filters

class TqvBaseTokenFilterCursorEngine : public TqvBaseTokenSourceCursorEngine {
  QV_CLASS_META(TqvBaseTokenFilterCursorEngine, TqvFulltextItemCursorEngineClass)
 public:
  TqvBaseTokenFilterCursorEngine(TqvFulltextIndexCursorEngine* aParent, TqvBaseTokenSourceCursorEngine* aSource,
                                 TqvBaseTokenFilterTableEngine* aTableEngine)
      : TqvBaseTokenSourceCursorEngine(aParent), fTableEngine(aTableEngine), fSource(aSource)
  {
  }

  static platform::TStringList** GetRegistry();
  static std::unique_ptr<TqvBaseTokenFilterCursorEngine> CreateForTableEngine(
      TqvBaseRegisterableEngine* aHub, TqvFulltextIndexCursorEngine* aParent, TqvBaseTokenSourceCursorEngine* aSource,
      TqvBaseTokenFilterTableEngine* aTableEngine);
  // The same, checked to be a hub.
  static std::unique_ptr<TqvTokenFilterHubCursorEngine> CreateHub(TqvFulltextIndexCursorEngine* aParent,
                                                                  TqvBaseTokenSourceCursorEngine* aSource,
                                                                  TqvTokenFilterHubTableEngine* aTableEngine);

  void Reset() override;

  TqvBaseTokenFilterTableEngine* GetTableEngine() const noexcept { return fTableEngine; }
  TqvBaseTokenSourceCursorEngine* GetSource() const noexcept { return fSource; }

 private:
  TqvBaseTokenFilterTableEngine* fTableEngine;
  TqvBaseTokenSourceCursorEngine* fSource;
};

// Chains its filters in order: the first reads the hub's source, each next
// one the previous; the hub reads the last (its source when it has none).
class TqvTokenFilterHubCursorEngine : public TqvBaseTokenFilterCursorEngine {
  QV_CLASS_META(TqvTokenFilterHubCursorEngine, TqvFulltextItemCursorEngineClass)
 public:
  TqvTokenFilterHubCursorEngine(TqvFulltextIndexCursorEngine* aParent, TqvBaseTokenSourceCursorEngine* aSource,
                                TqvTokenFilterHubTableEngine* aTableEngine);
  ~TqvTokenFilterHubCursorEngine() override;
  static TqvBaseRegisterableEngine* Create(TqvFulltextIndexCursorEngine* aParent,
                                           TqvBaseRegisterableEngine* aTableEngine,
                                           TqvBaseTokenSourceCursorEngine* aSource, TqvBaseTokenSourceCursorEngine*);

  void Reset() override;
  TqvTokenPtr NextToken() override;

 private:
  void CreateFilters();

  TqvTokenFilterHubTableEngine* fHubTableEngine;
  std::vector<std::unique_ptr<TqvBaseTokenFilterCursorEngine>> fFilters;
  TqvBaseTokenSourceCursorEngine* fTail;
};

class TqvBaseSeparatorTokenFilterCursorEngine : public TqvBaseTokenFilterCursorEngine {
  QV_CLASS_META(TqvBaseSeparatorTokenFilterCursorEngine, TqvFulltextItemCursorEngineClass)
 public:
  TqvBaseSeparatorTokenFilterCursorEngine(TqvFulltextIndexCursorEngine* aParent,
                                          TqvBaseTokenSourceCursorEngine* aSource,
                                          TqvBaseTokenFilterTableEngine* aTableEngine);

  void Reset() override;
  TqvTokenPtr NextToken() override;
  virtual bool IsSeparator(char16_t aChar) = 0;

 private:
  int32_t fSeparatorDistance;
  TqvTokenPtr fInput;
  int32_t fPosition = 0;
  int32_t fNextDistance = 0;
};

class TqvWideCharSeparatorTokenFilterCursorEngine : public TqvBaseSeparatorTokenFilterCursorEngine {
  QV_CLASS_META(TqvWideCharSeparatorTokenFilterCursorEngine, TqvFulltextItemCursorEngineClass)
 public:
  TqvWideCharSeparatorTokenFilterCursorEngine(TqvFulltextIndexCursorEngine* aParent,
                                              TqvBaseTokenSourceCursorEngine* aSource,
                                              TqvBaseTokenFilterTableEngine* aTableEngine);
  static TqvBaseRegisterableEngine* Create(TqvFulltextIndexCursorEngine* aParent,
                                           TqvBaseRegisterableEngine* aTableEngine,
                                           TqvBaseTokenSourceCursorEngine* aSource, TqvBaseTokenSourceCursorEngine*);
  bool IsSeparator(char16_t aChar) override { return aChar == fSeparatorChar; }

 private:
  char16_t fSeparatorChar;
};

class TqvCategorySeparatorTokenFilterCursorEngine : public TqvBaseSeparatorTokenFilterCursorEngine {
  QV_CLASS_META(TqvCategorySeparatorTokenFilterCursorEngine, TqvFulltextItemCursorEngineClass)
 public:
  TqvCategorySeparatorTokenFilterCursorEngine(TqvFulltextIndexCursorEngine* aParent,
                                              TqvBaseTokenSourceCursorEngine* aSource,
                                              TqvBaseTokenFilterTableEngine* aTableEngine);
  static TqvBaseRegisterableEngine* Create(TqvFulltextIndexCursorEngine* aParent,
                                           TqvBaseRegisterableEngine* aTableEngine,
                                           TqvBaseTokenSourceCursorEngine* aSource, TqvBaseTokenSourceCursorEngine*);
  bool IsSeparator(char16_t aChar) override { return CharInCategories(aChar, fCategories); }

 private:
  TqvCharacterCategories fCategories;
};

// Passes every token through a transformer.
class TqvTransformerTokenFilterCursorEngine : public TqvBaseTokenFilterCursorEngine {
  QV_CLASS_META(TqvTransformerTokenFilterCursorEngine, TqvFulltextItemCursorEngineClass)
 public:
  TqvTransformerTokenFilterCursorEngine(TqvFulltextIndexCursorEngine* aParent, TqvBaseTokenSourceCursorEngine* aSource,
                                        TqvBaseTokenFilterTableEngine* aTableEngine,
                                        TqvWideStringTransformerPtr aTransformer)
      : TqvBaseTokenFilterCursorEngine(aParent, aSource, aTableEngine), fTransformer(std::move(aTransformer))
  {
  }
  TqvTokenPtr NextToken() override;

 private:
  TqvWideStringTransformerPtr fTransformer;
};

#define QV_FT_TRANSFORMER_CURSOR_ENGINE(Name, Parent)                                                           \
  class Name : public Parent {                                                                                  \
    QV_CLASS_META(Name, TqvFulltextItemCursorEngineClass)                                                       \
   public:                                                                                                      \
    using Parent::Parent;                                                                                       \
    static TqvBaseRegisterableEngine* Create(TqvFulltextIndexCursorEngine* aParent,                             \
                                             TqvBaseRegisterableEngine* aTableEngine,                           \
                                             TqvBaseTokenSourceCursorEngine* aSource,                           \
                                             TqvBaseTokenSourceCursorEngine*);                                  \
  };
#define QV_FT_TRANSFORMER_CURSOR_BASE(Name, Parent)                                                             \
  class Name : public Parent {                                                                                  \
    QV_CLASS_META(Name, TqvFulltextItemCursorEngineClass)                                                       \
   public:                                                                                                      \
    using Parent::Parent;                                                                                       \
  };
// The locale-mapping filters map through the filter descriptor's locale
// (0 without one) with the descriptor's flags; the fold-string filters
// fold with them.
QV_FT_TRANSFORMER_CURSOR_BASE(TqvBaseLocaleMappingTokenFilterCursorEngine, TqvTransformerTokenFilterCursorEngine)
QV_FT_TRANSFORMER_CURSOR_ENGINE(TqvLowercaseLocaleMappingTokenFilterCursorEngine,
                                TqvBaseLocaleMappingTokenFilterCursorEngine)
QV_FT_TRANSFORMER_CURSOR_ENGINE(TqvUppercaseLocaleMappingTokenFilterCursorEngine,
                                TqvBaseLocaleMappingTokenFilterCursorEngine)
QV_FT_TRANSFORMER_CURSOR_ENGINE(TqvCustomLocaleMappingTokenFilterCursorEngine,
                                TqvBaseLocaleMappingTokenFilterCursorEngine)
QV_FT_TRANSFORMER_CURSOR_BASE(TqvBaseFoldStringTokenFilterCursorEngine, TqvTransformerTokenFilterCursorEngine)
QV_FT_TRANSFORMER_CURSOR_ENGINE(TqvPreComposeFoldStringTokenFilterCursorEngine,
                                TqvBaseFoldStringTokenFilterCursorEngine)
QV_FT_TRANSFORMER_CURSOR_ENGINE(TqvDecomposeFoldStringTokenFilterCursorEngine,
                                TqvBaseFoldStringTokenFilterCursorEngine)
QV_FT_TRANSFORMER_CURSOR_ENGINE(TqvCustomFoldStringTokenFilterCursorEngine, TqvBaseFoldStringTokenFilterCursorEngine)
#undef QV_FT_TRANSFORMER_CURSOR_ENGINE
#undef QV_FT_TRANSFORMER_CURSOR_BASE

// Registers the 16 cursor engine classes (start-up) and removes them,
// freeing the unit's four family registries (end).
void qvsrFulltextCursorEngineInitialize();
void qvsrFulltextCursorEngineFinalize();

}  // namespace quill
