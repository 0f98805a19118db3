/*
 * Starts the units of the table schema one after another and ends them in the opposite order, so
 * that a unit can rely on those started before it until its own end.
 */
#include "engine/foundation/schema/qvsdInit.h"

#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdDataDictionaryRefInt.h"
#include "engine/foundation/schema/qvsdFilterEngineCallback.h"
#include "engine/foundation/schema/qvsdFilterEngineSimpleExpression.h"
#include "engine/foundation/schema/qvsdFmtBcd.h"
#include "engine/foundation/schema/qvsdRecordMapperDescriptorBase.h"
#include "engine/foundation/schema/qvsdTableMapperDescriptorBase.h"

namespace quill {

void InitializeSchema()
{
  qvsdFmtBcdInitialize();
  qvsdDataDictionaryInitialize();
  qvsdDataDictionaryRefIntInitialize();
  qvsdFilterEngineCallbackInitialize();
  qvsdFilterEngineSimpleExpressionInitialize();
  qvsdRecordMapperDescriptorBaseInitialize();
  qvsdTableMapperDescriptorBaseInitialize();
}

// Mirrors InitializeSchema line for line: the BCD unit starts first and ends last. A unit added
// there needs its call at the matching place here.
void FinalizeSchema()
{
  qvsdTableMapperDescriptorBaseFinalize();
  qvsdRecordMapperDescriptorBaseFinalize();
  qvsdFilterEngineSimpleExpressionFinalize();
  qvsdFilterEngineCallbackFinalize();
  qvsdDataDictionaryRefIntFinalize();
  qvsdDataDictionaryFinalize();
  qvsdFmtBcdFinalize();
}

}  // namespace quill
