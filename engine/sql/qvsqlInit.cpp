#include "engine/sql/qvsqlInit.h"

#include "engine/sql/front/qvSQLTok.h"

namespace quill {

void InitializeSql()
{
  qvSQLTokInitialize();
}

void FinalizeSql()
{
  qvSQLTokFinalize();
}

}  // namespace quill
