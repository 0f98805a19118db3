/*
 * Starts and ends the mapper units by calling their own initialize and finalize functions in a
 * fixed sequence. Descriptor classes come first, then the two engine family bases, then the
 * concrete engines, and last the field mapper registry followed by the table that fills it.
 * Shutdown mirrors this.
 */
#include "engine/mappers/qvsdMapperInit.h"

#include "engine/mappers/qvsdFieldMapper.h"
#include "engine/mappers/qvsdFieldMapperDescriptor.h"
#include "engine/mappers/qvsdFieldMapperEngineBase.h"
#include "engine/mappers/qvsdRecordMapperDescriptor.h"
#include "engine/mappers/qvsdRecordMapperEngineBase.h"
#include "engine/mappers/qvsdTableMapperDescriptor.h"
#include "engine/mappers/qvsrFieldMapper.h"
#include "engine/mappers/qvsrFieldMapperEngine.h"
#include "engine/mappers/qvsrFieldMapperEngineAutoInc.h"
#include "engine/mappers/qvsrRecordMapperEngine.h"

namespace quill {

void InitializeMappers()
{
  qvsdFieldMapperDescriptorInitialize();
  qvsdRecordMapperDescriptorInitialize();
  qvsdTableMapperDescriptorInitialize();
  qvsdRecordMapperEngineBaseInitialize();
  qvsdFieldMapperEngineBaseInitialize();
  qvsrRecordMapperEngineInitialize();
  qvsrFieldMapperEngineInitialize();
  qvsrFieldMapperEngineAutoIncInitialize();
  qvsdFieldMapperInitialize();
  qvsrFieldMapperInitialize();
}

// A unit added to InitializeMappers needs its finalizer at the mirrored place here.
void FinalizeMappers()
{
  qvsrFieldMapperFinalize();
  qvsdFieldMapperFinalize();
  qvsrFieldMapperEngineAutoIncFinalize();
  qvsrFieldMapperEngineFinalize();
  qvsrRecordMapperEngineFinalize();
  qvsdFieldMapperEngineBaseFinalize();
  // This frees the record engine registry, so the record engine unit has to end above it.
  qvsdRecordMapperEngineBaseFinalize();
  qvsdTableMapperDescriptorFinalize();
  qvsdRecordMapperDescriptorFinalize();
  qvsdFieldMapperDescriptorFinalize();
}

}  // namespace quill
