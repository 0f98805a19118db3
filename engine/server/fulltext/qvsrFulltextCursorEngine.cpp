/*
 * Brings a table's full-text indexes in line with one record change at a time. A change enters at
 * the table-level engine, which passes it to one engine per full-text index; that engine loads the
 * old and the new record image into two separate token pipelines, and the token index hub pulls
 * tokens from both. All engines are built and wired in the constructors, so an update only feeds
 * records through them. Engine classes are looked up by name, so the registration at the end must
 * have run before the first cursor engine is made.
 */
#include "engine/server/fulltext/qvsrFulltextCursorEngine.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/fulltext/qvsdDataDictionaryFulltext.h"
#include "engine/server/fulltext/qvsrTokenIndexCursorEngine.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrTimeoutHandling.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/CodePages.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_ENGINE_CLASS(TqvFulltextCursorEngine, TqvBaseFulltextCursorEngine, TqvFulltextCursorEngineClass,
                          &TqvFulltextCursorEngine::Create)
QV_IMPLEMENT_ENGINE_CLASS(TqvFulltextIndexCursorEngine, TqvBaseRegisterableEngine, TqvFulltextIndexCursorEngineClass,
                          &TqvFulltextIndexCursorEngine::Create)

namespace {

// Handed out by address in GetRegistry, so the registration code can set or clear the pointer
// itself, not just change the list.
platform::TStringList* gIndexCursorEngines = nullptr;

}  // namespace

// ---------------------------------------------------------------------------
// TqvFulltextCursorEngine

TqvFulltextCursorEngine::TqvFulltextCursorEngine(TqvFulltextTableEngine* aTableEngine, TqvServerTableCursor* aCursor)
    : fTableEngine(aTableEngine), fCursor(aCursor)
{
  CreateIndexEngines();
}

TqvFulltextCursorEngine::~TqvFulltextCursorEngine()
{
  // Removes the engines from last to first, the reverse of their creation; a vector's own
  // destructor promises no such order.
  while (!fIndexEngines.empty())
    fIndexEngines.pop_back();
}

TqvBaseFulltextCursorEngine* TqvFulltextCursorEngine::Create(TqvBaseFulltextTableEngine* aTableEngine,
                                                             TqvServerTableCursor* aCursor)
{
  auto* tableEngine = platform::As<TqvFulltextTableEngine>(aTableEngine);
  platform::Assert(tableEngine != nullptr);
  return new TqvFulltextCursorEngine(tableEngine, aCursor);
}

void TqvFulltextCursorEngine::CreateIndexEngines()
{
  for (int32_t i = 0; i < fTableEngine->GetFulltextIndexCount(); ++i) {
    TqvFulltextIndexTableEngine* table = fTableEngine->GetFulltextIndex(i);
    // The class follows from the table engine's class name: TqvFulltextIndexTableEngine leads to
    // TqvFulltextIndexCursorEngine. A table engine class with another name needs a cursor engine
    // registered under the matching name.
    const auto& cls = qvFulltextEngineClass<EqvFulltextIndexCursorEngineException>(
        TqvFulltextIndexCursorEngine::ClassInfo, u"FulltextIndex", table->ClassType().ClassName(), u"TableEngine",
        u"CursorEngine");
    // Wrapped in its owning pointer at once, so the engine is freed if the vector fails to grow.
    // Position i here matches full-text index i of the table engine.
    fIndexEngines.push_back(decltype(fIndexEngines)::value_type(cls.Create(this, table)));
  }
}

TqvErrorCode TqvFulltextCursorEngine::Update(TqvBaseTransaction* aTransaction, const uint8_t* aOldRecord,
                                             TqvRefNr aOldRefNr, const uint8_t* aNewRecord, TqvRefNr aNewRefNr)
{
  // Checked before any index is touched, so a refused update changes nothing.
  if (fTableEngine->IsStale())
    throw EqvFulltextCursorEngineException(qvErrIndexCorrupt, u"Full-text token indices are out of date");
  // Clears fTransaction on every way out, including an early return and an exception, so no
  // pointer to a finished transaction stays behind.
  struct TTransactionScope {
    TqvBaseTransaction*& Current;
    ~TTransactionScope() { Current = nullptr; }
  } scope{fTransaction};
  fTransaction = aTransaction;
  // With three indexes the order is 2, 1, 0. If index 1 fails, index 2 has already been updated
  // and 0 is never reached; nothing is undone here, so the caller must treat a non-zero code as a
  // partly applied change.
  for (auto it = fIndexEngines.rbegin(); it != fIndexEngines.rend(); ++it)
    if (TqvErrorCode code = (*it)->Update(aTransaction, aOldRecord, aOldRefNr, aNewRecord, aNewRefNr); code != 0)
      return code;
  return 0;
}

// ---------------------------------------------------------------------------
// TqvFulltextIndexCursorEngine

TqvFulltextIndexCursorEngine::TqvFulltextIndexCursorEngine(TqvFulltextCursorEngine* aParent,
                                                           TqvFulltextIndexTableEngine* aTableEngine)
    : fParent(aParent), fTableEngine(aTableEngine)
{
  // The factory answers the base extractor type, while the members need the hub type. Ownership is
  // released only after the type check, so until then the engine still has an owner.
  auto hub = [&] {
    auto engine = TqvBaseTokenExtractorCursorEngine::CreateForTableEngine(nullptr, this,
                                                                          aTableEngine->GetTokenExtractorHub());
    auto* typed = platform::As<TqvTokenExtractorHubCursorEngine>(engine.get());
    platform::Assert(typed != nullptr);
    engine.release();
    return std::unique_ptr<TqvTokenExtractorHubCursorEngine>(typed);
  };
  // Each record image gets its own extractors and filters, because a source holds the read
  // position and record of a single token stream. Build order matters: each filter hub keeps a
  // plain pointer to its extractor hub.
  fOldExtractors = hub();
  fNewExtractors = hub();
  fOldFilters = TqvBaseTokenFilterCursorEngine::CreateHub(this, fOldExtractors.get(), aTableEngine->GetTokenFilterHub());
  fNewFilters = TqvBaseTokenFilterCursorEngine::CreateHub(this, fNewExtractors.get(), aTableEngine->GetTokenFilterHub());
  // The old-record source comes first and the new-record source second.
  auto indexes = TqvBaseTokenIndexCursorEngine::CreateForTableEngine(nullptr, this, aTableEngine->GetTokenIndexHub(),
                                                                     fOldFilters.get(), fNewFilters.get());
  auto* typed = platform::As<TqvTokenIndexHubCursorEngine>(indexes.get());
  platform::Assert(typed != nullptr);
  indexes.release();
  fTokenIndexes.reset(typed);
}

TqvFulltextIndexCursorEngine::~TqvFulltextIndexCursorEngine()
{
  // Readers go before the sources they point to: token indexes, then filters, then extractors. The
  // explicit resets keep this order even if the members are rearranged.
  fTokenIndexes.reset();
  fNewFilters.reset();
  fOldFilters.reset();
  fNewExtractors.reset();
  fOldExtractors.reset();
}

platform::TStringList** TqvFulltextIndexCursorEngine::GetRegistry()
{
  return &gIndexCursorEngines;
}

TqvFulltextIndexCursorEngine* TqvFulltextIndexCursorEngine::Create(TqvFulltextCursorEngine* aParent,
                                                                   TqvFulltextIndexTableEngine* aTableEngine)
{
  return new TqvFulltextIndexCursorEngine(aParent, aTableEngine);
}

TqvErrorCode TqvFulltextIndexCursorEngine::Update(TqvBaseTransaction* aTransaction, const uint8_t* aOldRecord,
                                                  TqvRefNr aOldRefNr, const uint8_t* aNewRecord, TqvRefNr aNewRefNr)
{
  // Both images must be set before the token indexes run, since tokens are read from them on
  // demand. The flag marks the old image, whose BLOBs are read as stored before the change.
  fOldExtractors->SetRecord(aOldRecord, true, aOldRefNr);
  fNewExtractors->SetRecord(aNewRecord, false, aNewRefNr);
  return fTokenIndexes->Update(aTransaction, aOldRecord, aOldRefNr, aNewRecord, aNewRefNr);
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// A new concrete cursor engine class must be added here, or its lookup by name fails. Base classes
// without a Create function of their own, such as TqvTransformerTokenFilterCursorEngine, are not
// listed.
const TqvRegisterableEngineClass* const kCursorRegistrations[] = {
    &TqvFulltextCursorEngine::ClassInfo,
    &TqvFulltextIndexCursorEngine::ClassInfo,
    &TqvTokenExtractorHubCursorEngine::ClassInfo,
    &TqvFieldTokenExtractorCursorEngine::ClassInfo,
    &TqvTokenFilterHubCursorEngine::ClassInfo,
    &TqvWideCharSeparatorTokenFilterCursorEngine::ClassInfo,
    &TqvCategorySeparatorTokenFilterCursorEngine::ClassInfo,
    &TqvLowercaseLocaleMappingTokenFilterCursorEngine::ClassInfo,
    &TqvUppercaseLocaleMappingTokenFilterCursorEngine::ClassInfo,
    &TqvCustomLocaleMappingTokenFilterCursorEngine::ClassInfo,
    &TqvPreComposeFoldStringTokenFilterCursorEngine::ClassInfo,
    &TqvDecomposeFoldStringTokenFilterCursorEngine::ClassInfo,
    &TqvCustomFoldStringTokenFilterCursorEngine::ClassInfo,
    &TqvTokenIndexHubCursorEngine::ClassInfo,
    &TqvBitArrayTokenIndexCursorEngine::ClassInfo,
    &TqvMainIndexTokenIndexCursorEngine::ClassInfo,
};

}  // namespace

void qvsrFulltextCursorEngineInitialize()
{
  for (const TqvRegisterableEngineClass* cls : kCursorRegistrations)
    TqvBaseRegisterableEngine::Register(*cls);
}

void qvsrFulltextCursorEngineFinalize()
{
  // Unregisters in the reverse order of registration.
  for (auto it = std::rbegin(kCursorRegistrations); it != std::rend(kCursorRegistrations); ++it)
    TqvBaseRegisterableEngine::Unregister(**it);
}

}  // namespace quill
