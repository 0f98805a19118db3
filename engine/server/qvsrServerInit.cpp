/*
 * Brings the units under the server engine up in a fixed order and takes them down in the opposite
 * one. The engine class is registered last and unregistered first, so the units it builds on are
 * up for as long as it can be found. Both functions share one counter; calls must come in pairs.
 */
#include "engine/server/qvsrServerInit.h"

#include "engine/server/fulltext/qvllWideStringCategories.h"
#include "engine/server/fulltext/qvsdDataDictionaryFulltext.h"
#include "engine/server/fulltext/qvsdKeyEngineToken.h"
#include "engine/server/qvllThread.h"
#include "engine/server/qvseRefIntEngine.h"
#include "engine/server/qvsrServerEngine.h"

namespace quill {

namespace {

// Start-up may run more than once (tests); the engine class is registered
// by the first run only.
int gServerEngineRegistrations = 0;

}  // namespace

void InitializeServer()
{
  qvllThreadInitialize();
  qvllWideStringCategoriesInitialize();
  qvsdKeyEngineTokenInitialize();
  qvsdDataDictionaryFulltextInitialize();
  qvseRefIntEngineInitialize();
  if (gServerEngineRegistrations++ == 0)
    TqvRegisterableComponent::RegisterClass(TqvServerEngine::ClassInfo);
}

void FinalizeServer()
{
  // The test for above zero keeps an unpaired end from driving the counter negative. After two
  // starts the first end takes it from 2 to 1 and the class stays registered.
  if (gServerEngineRegistrations > 0 && --gServerEngineRegistrations == 0)
    TqvRegisterableComponent::UnregisterClass(TqvServerEngine::ClassInfo);
  qvseRefIntEngineFinalize();
  qvsdDataDictionaryFulltextFinalize();
  qvsdKeyEngineTokenFinalize();
  qvllWideStringCategoriesFinalize();
  qvllThreadFinalize();
}

}  // namespace quill
