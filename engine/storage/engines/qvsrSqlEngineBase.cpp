/*
 * Supplies the abstract SQL engine component's class metadata and the exception class it reports.
 */
#include "engine/storage/engines/qvsrSqlEngineBase.h"

namespace quill {

QV_IMPLEMENT_COMPONENT(TqvBaseSqlEngine, TqvStateComponent)

const platform::TExceptionClass& TqvBaseSqlEngine::GetExceptionClass()
{
  return EqvBaseSqlEngineException::ClassInfo;
}

}  // namespace quill
