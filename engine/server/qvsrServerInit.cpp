#include "engine/server/qvsrServerInit.h"

#include "engine/server/fulltext/qvllWideStringCategories.h"
#include "engine/server/qvllThread.h"

namespace quill {

void InitializeServer()
{
  qvllThreadInitialize();
  qvllWideStringCategoriesInitialize();
}

void FinalizeServer()
{
  qvllWideStringCategoriesFinalize();
  qvllThreadFinalize();
}

}  // namespace quill
