#include "engine/foundation/schema/qvsdInit.h"

#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFilterEngineCallback.h"
#include "engine/foundation/schema/qvsdFilterEngineSimpleExpression.h"
#include "engine/foundation/schema/qvsdFmtBcd.h"

namespace quill {

void InitializeSchema()
{
  qvsdFmtBcdInitialize();
  qvsdDataDictionaryInitialize();
  qvsdFilterEngineCallbackInitialize();
  qvsdFilterEngineSimpleExpressionInitialize();
}

void FinalizeSchema()
{
  qvsdFilterEngineSimpleExpressionFinalize();
  qvsdFilterEngineCallbackFinalize();
  qvsdDataDictionaryFinalize();
  qvsdFmtBcdFinalize();
}

}  // namespace quill
