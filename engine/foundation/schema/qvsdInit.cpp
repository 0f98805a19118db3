#include "engine/foundation/schema/qvsdInit.h"

#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFmtBcd.h"

namespace quill {

void InitializeSchema()
{
  qvsdFmtBcdInitialize();
  qvsdDataDictionaryInitialize();
}

void FinalizeSchema()
{
  qvsdDataDictionaryFinalize();
  qvsdFmtBcdFinalize();
}

}  // namespace quill
