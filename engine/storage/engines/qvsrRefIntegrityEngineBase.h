// The family of referential-integrity engines. Every table cursor asks it
// for the engine that enforces its table's references (the "RefIntegrity"
// custom descriptor); a table without references gets none. The engine
// class of a descriptor is found by name in the family's registry: the
// descriptor's class name with "Descriptor" replaced by "Engine", so
// TqvRefIntegrityDescriptor leads to TqvRefIntegrityEngine, which the
// server engine registers. An engine lives as long as its cursor.
#pragma once

#include <cstdint>
#include <span>

#include "engine/foundation/qvllRegisterableEngine.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvBaseRefIntegrityEngineException, EqvBaseRegisterableEngineException)

class IqvRuleCursor;
class TqvBaseCustomDescriptor;
class TqvBaseRefIntegrityEngine;
class TqvBaseTableDescriptor;

// Class record of the family: the virtual constructor (nullptr for the
// abstract base).
struct TqvRefIntegrityEngineClass : TqvRegisterableEngineClass {
  TqvBaseRefIntegrityEngine* (*Create)(TqvBaseCustomDescriptor* aDescriptor, IqvRuleCursor* aCursor);
};

template <class T>
TqvBaseRefIntegrityEngine* qvRefIntegrityEngineFactory(TqvBaseCustomDescriptor* aDescriptor, IqvRuleCursor* aCursor)
{
  return platform::Create<T>(aDescriptor, aCursor);
}

class TqvBaseRefIntegrityEngine : public TqvBaseRegisterableEngine {
  QV_CLASS_META(TqvBaseRefIntegrityEngine, TqvRefIntegrityEngineClass)
 public:
  // The base keeps nothing of its arguments.
  TqvBaseRefIntegrityEngine(TqvBaseCustomDescriptor* aDescriptor, IqvRuleCursor* aCursor);

  static platform::TStringList** GetRegistry();

  // nullptr for nullptr; otherwise a new engine of the class registered
  // under the engine class name of the descriptor's class, which the caller
  // frees with Free(). An unregistered name raises
  // EqvBaseRefIntegrityEngineException 15503 "Unknown RefIntegrity engine:
  // "<name>"".
  static TqvBaseRefIntegrityEngine* CreateForDescriptor(TqvBaseCustomDescriptor* aDescriptor, IqvRuleCursor* aCursor);
  // The engine of aTable's "RefIntegrity" custom descriptor; nullptr for a
  // table without one.
  static TqvBaseRefIntegrityEngine* CreateForTable(TqvBaseTableDescriptor* aTable, IqvRuleCursor* aCursor);

  // An event of the cursor's table, before (aBefore) or after it happens,
  // with the event's arguments; answers 0 to let it go on or an error code.
  virtual TqvErrorCode Notify(int32_t aEvent, bool aBefore, std::span<const platform::TVarRec> aArgs) = 0;
};

// Unit end: frees the family's registry (the engines are registered by the
// server engine).
void qvsrRefIntegrityEngineBaseFinalize();

}  // namespace quill
