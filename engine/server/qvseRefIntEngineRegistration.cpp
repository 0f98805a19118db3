// Registration of the referential-integrity engine and of its parts
// (references, target cursors, sources and actions) with the engine class
// registry at start-up, and their removal at shutdown.
#include "engine/server/qvseRefIntEngine.h"

#include "platform/StringList.h"

namespace quill {

namespace {

int gRegistrations = 0;

const TqvRegisterableEngineClass* const kRegistered[] = {
    &TqvRefIntegrityEngine::ClassInfo,          &TqvReferenceEngine::ClassInfo,
    &TqvCloneTargetCursorEngine::ClassInfo,     &TqvTableTargetCursorEngine::ClassInfo,
    &TqvRelativeTargetCursorEngine::ClassInfo,  &TqvFieldSourceEngine::ClassInfo,
    &TqvCascadeDeleteActionEngine::ClassInfo,   &TqvClearDeleteActionEngine::ClassInfo,
    &TqvSetDefaultDeleteActionEngine::ClassInfo, &TqvBlockDeleteActionEngine::ClassInfo,
    &TqvCascadeModifyActionEngine::ClassInfo,   &TqvClearModifyActionEngine::ClassInfo,
    &TqvSetDefaultModifyActionEngine::ClassInfo, &TqvBlockModifyActionEngine::ClassInfo,
    &TqvTargetRequiredActionEngine::ClassInfo,
};

}  // namespace

void qvseRefIntEngineInitialize()
{
  // Start-up may run more than once (tests); the first run registers.
  if (gRegistrations++ > 0)
    return;
  for (const TqvRegisterableEngineClass* cls : kRegistered)
    TqvBaseRegisterableEngine::Register(*cls);
}

void qvseRefIntEngineFinalize()
{
  if (gRegistrations == 0 || --gRegistrations > 0)
    return;
  TqvBaseRegisterableEngine::Unregister(TqvRefIntegrityEngine::ClassInfo);
  platform::FreeAndNil(*TqvReferenceEngine::GetRegistry());
  platform::FreeAndNil(*TqvBaseTargetCursorEngine::GetRegistry());
  platform::FreeAndNil(*TqvBaseSourceEngine::GetRegistry());
  platform::FreeAndNil(*TqvBaseActionEngine::GetRegistry());
}

}  // namespace quill
