#include "engine/sql/qvsqlInit.h"

#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/front/qvSQLParse.h"
#include "engine/sql/front/qvSQLTok.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/statements/qvsqlDataManipTransaction.h"

namespace quill {

void InitializeSql()
{
  qvSQLTokInitialize();
  qvSQLParseInitialize();
  qvsqlBaseInitialize();
  qvsqlDataManipInitialize();
  qvsqlCondExpInitialize();
  qvsqlCondExpValueInitialize();
}

void FinalizeSql()
{
  qvsqlBaseFinalize();
  qvSQLParseFinalize();
  qvSQLTokFinalize();
}

}  // namespace quill
