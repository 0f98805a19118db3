#include "engine/sql/statements/qvsqlPSM.h"

namespace quill {

QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlAbstractFunc, TqvSqlCREATE)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlBuiltinFunc, TqvSqlAbstractFunc)

void SqlReleaseRoutine(TqvSqlCREATE* aRoutine)
{
  if (!aRoutine)
    return;
  if (aRoutine->InheritsFrom(TqvSqlAbstractFunc::ClassInfo))
    static_cast<TqvSqlAbstractFunc*>(aRoutine)->ReleaseInstance();
  else
    aRoutine->Free();
}

void TqvSqlBuiltinFunc::Assign(const TqvSqlNode&) { RaiseNotImplemented(u""); }
void TqvSqlBuiltinFunc::Bind(bool, TqvSqlContext&) { RaiseNotImplemented(u""); }
TqvSqlNodePtr TqvSqlBuiltinFunc::Clone(TqvSqlNode*) const { RaiseNotImplemented(u""); }
bool TqvSqlBuiltinFunc::IsEqual(const TqvSqlNode&) const { RaiseNotImplemented(u""); }
TqvErrorCode TqvSqlBuiltinFunc::Execute(TqvSqlContext&, TqvSqlExecResult&) { RaiseNotImplemented(u""); }
void TqvSqlBuiltinFunc::LoadFromPSM(TqvSqlPSMReader&) { RaiseNotImplemented(u""); }
void TqvSqlBuiltinFunc::SaveToPSM(TqvSqlPSMWriter&) const { RaiseNotImplemented(u""); }
bool TqvSqlBuiltinFunc::Simplify() { RaiseNotImplemented(u""); }
std::u16string TqvSqlBuiltinFunc::ToString() const { RaiseNotImplemented(u""); }
void TqvSqlBuiltinFunc::ForEachNode(TqvSqlNodeCallback, void*, void*, bool) { RaiseNotImplemented(u""); }

}  // namespace quill
