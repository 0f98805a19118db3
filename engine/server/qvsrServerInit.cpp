#include "engine/server/qvsrServerInit.h"

#include "engine/server/fulltext/qvllWideStringCategories.h"
#include "engine/server/fulltext/qvsdDataDictionaryFulltext.h"
#include "engine/server/fulltext/qvsdKeyEngineToken.h"
#include "engine/server/qvllThread.h"

namespace quill {

void InitializeServer()
{
  qvllThreadInitialize();
  qvllWideStringCategoriesInitialize();
  qvsdKeyEngineTokenInitialize();
  qvsdDataDictionaryFulltextInitialize();
}

void FinalizeServer()
{
  qvsdDataDictionaryFulltextFinalize();
  qvsdKeyEngineTokenFinalize();
  qvllWideStringCategoriesFinalize();
  qvllThreadFinalize();
}

}  // namespace quill
