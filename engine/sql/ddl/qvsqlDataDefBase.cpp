#include "engine/sql/ddl/qvsqlDataDefBase.h"

namespace quill {

QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlDDLRootNode, TqvSqlRootNode)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlCREATE, TqvSqlDDLRootNode)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlDROP, TqvSqlDDLRootNode)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlALTER, TqvSqlDDLRootNode)

// Any ATOMIC block above counts, also behind plain blocks nested in it: the
// statement would run inside that block's transaction.
void TqvSqlDDLRootNode::CheckNotInAtomicBlock()
{
  if (!IsDDL())
    return;
  for (TqvSqlNode* node = GetParent(); node; node = node->GetParent())
    if (auto* block = platform::As<TqvSqlStatementBlock>(node); block && block->GetAtomic())
      throw EqvInternalSQLException(u"DDL statements not allowed in ATOMIC blocks");
}

}  // namespace quill
