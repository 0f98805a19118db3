#include "engine/foundation/schema/qvsdInit.h"

#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFilterEngineCallback.h"
#include "engine/foundation/schema/qvsdFmtBcd.h"

namespace quill {

void InitializeSchema()
{
  qvsdFmtBcdInitialize();
  qvsdDataDictionaryInitialize();
  qvsdFilterEngineCallbackInitialize();
}

void FinalizeSchema()
{
  qvsdFilterEngineCallbackFinalize();
  qvsdDataDictionaryFinalize();
  qvsdFmtBcdFinalize();
}

}  // namespace quill
