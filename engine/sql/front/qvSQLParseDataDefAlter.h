// The tree builders of ALTER TABLE, CREATE INDEX, DROP INDEX and DROP
// TABLE (qvSQLParseDataDefAlter.cpp), installed in the CREATE, DROP and
// ALTER dispatch of qvSQLParseDataDef.h.
#pragma once

namespace quill {

void qvSQLParseDataDefAlterInitialize();

}  // namespace quill
