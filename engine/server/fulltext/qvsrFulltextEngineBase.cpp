/*
 * Makes the full-text engine of a table, and that of each cursor, by looking up a class record by
 * name and calling its Create. The two bases carry no Create of their own, so a lookup succeeds
 * only for a derived class; the table base's virtual methods do nothing and report that the engine
 * is not stale. Each family keeps its class list behind a pointer in this unit, which GetRegistry
 * hands out by address and the finalizer frees.
 */
#include "engine/server/fulltext/qvsrFulltextEngineBase.h"

#include "engine/foundation/qvllBde.h"
#include "engine/server/fulltext/qvsdDataDictionaryFulltext.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_ENGINE_CLASS(TqvBaseFulltextTableEngine, TqvBaseRegisterableEngine, TqvFulltextTableEngineClass,
                          nullptr)
QV_IMPLEMENT_ENGINE_CLASS(TqvBaseFulltextCursorEngine, TqvBaseRegisterableEngine, TqvFulltextCursorEngineClass,
                          nullptr)

namespace {

platform::TStringList* gTableEngines = nullptr;
platform::TStringList* gCursorEngines = nullptr;

}  // namespace

platform::TStringList** TqvBaseFulltextTableEngine::GetRegistry()
{
  return &gTableEngines;
}

TqvFulltextTableEnginePtr TqvBaseFulltextTableEngine::CreateForDictionary(TqvBaseTableDescriptor* aDictionary,
                                                                          const TqvBlockAccessList& aFiles,
                                                                          TqvBaseTransaction* aTransaction,
                                                                          TqvBaseIndicesEngine* aMainIndicesEngine)
{
  // A null dictionary is treated like one without a full-text descriptor: both give a null engine,
  // so callers test the result.
  TqvFulltextDescriptor* descriptor = aDictionary ? FindFulltextDescriptor(aDictionary) : nullptr;
  if (!descriptor)
    return nullptr;
  return CreateForDescriptor(descriptor, aFiles, aTransaction, aMainIndicesEngine);
}

TqvFulltextTableEnginePtr TqvBaseFulltextTableEngine::CreateForDescriptor(TqvDictionaryItem* aDescriptor,
                                                                          const TqvBlockAccessList& aFiles,
                                                                          TqvBaseTransaction* aTransaction,
                                                                          TqvBaseIndicesEngine* aMainIndicesEngine)
{
  // The descriptor must not be null, as its class is read at once. TqvFulltextDescriptor, for
  // instance, leads to TqvFulltextTableEngine.
  const auto& cls = qvFulltextEngineClass<EqvBaseFulltextTableEngineException>(
      ClassInfo, u"Fulltext", aDescriptor->ClassType().ClassName(), u"Descriptor", u"TableEngine");
  // Create takes the files last, unlike this function, and returns a raw pointer that the
  // unique_ptr owns from here on.
  return TqvFulltextTableEnginePtr(cls.Create(aDescriptor, aTransaction, aMainIndicesEngine, aFiles));
}

void TqvBaseFulltextTableEngine::FlushHeap(TqvBaseTransaction*) {}

void TqvBaseFulltextTableEngine::CheckVersions(TqvBaseStreamEngine*, TqvBaseTransaction*) {}

bool TqvBaseFulltextTableEngine::IsStale() const noexcept
{
  return false;
}

void TqvBaseFulltextTableEngine::Retokenize(TqvBaseTransaction*, TqvBaseRecordEngine*, TqvBaseBlobEngine*,
                                            TqvBaseStreamEngine*)
{
}

platform::TStringList** TqvBaseFulltextCursorEngine::GetRegistry()
{
  return &gCursorEngines;
}

TqvFulltextCursorEnginePtr TqvBaseFulltextCursorEngine::CreateForTableEngine(TqvBaseFulltextTableEngine* aTableEngine,
                                                                             TqvServerTableCursor* aCursor)
{
  if (!aTableEngine)
    return nullptr;
  // TqvFulltextTableEngine gives TqvFulltextCursorEngine. The cursor is only passed through and
  // may be null, as when tokens are made again without one.
  const auto& cls = qvFulltextEngineClass<EqvBaseFulltextCursorEngineException>(
      ClassInfo, u"Fulltext", aTableEngine->ClassType().ClassName(), u"TableEngine", u"CursorEngine");
  return TqvFulltextCursorEnginePtr(cls.Create(aTableEngine, aCursor));
}

void qvsrFulltextEngineBaseInitialize() {}

void qvsrFulltextEngineBaseFinalize()
{
  platform::FreeAndNil(gTableEngines);
  platform::FreeAndNil(gCursorEngines);
}

}  // namespace quill
