// TqvSqlParmDef, the definition of a routine parameter, a DECLAREd variable
// or a DECLAREd cursor (declared in qvsqlPSM.h). The routine definitions,
// the procedural statements and the CALL and cursor statements all hold
// them, so they live in a unit of their own below those.
#include "engine/foundation/qvllUtils.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "platform/SysUtils.h"

namespace quill {

// Holds one named, typed slot of a routine: its type, size, collation and mode, plus a default
// literal or, for a cursor, the query it runs. The definition owns both the literal and the query.
// It registers itself for a handle only when one is first asked for, and gives that handle up when
// it is destroyed.
QV_IMPLEMENT_CLASS(TqvSqlParmDef, TqvObject)

TqvSqlParmDef::TqvSqlParmDef(std::u16string_view aName, TqvSqlLiteral* aDefault, int32_t aDefaultKind, uint8_t aMode,
                             TqvFieldType aDataType, int32_t aSize, int32_t aDecimals,
                             std::u16string_view aCharacterSet, int32_t aCodePage, std::u16string_view aCollation,
                             int32_t aLocale)
    : fName(aName),
      fDataType(aDataType),
      fMode(aMode),
      fSize(aSize),
      fDecimals(aDecimals),
      fCharacterSet(aCharacterSet),
      fCodePage(aCodePage),
      fCollation(aCollation),
      fLocale(aLocale),
      fDefaultKind(aDefaultKind),
      fDefault(aDefault)
{
}

TqvSqlParmDef::~TqvSqlParmDef()
{
  // A definition whose handle was never asked for was not registered, so there is nothing to undo.
  if (fHandle)
    qvUnregisterObject(fHandle);
}

TqvObjectHandle TqvSqlParmDef::GetHandle()
{
  // Registers on the first call only; later calls return the same handle, and the destructor ends
  // that one registration.
  if (!fHandle)
    fHandle = qvRegisterObject(this);
  return fHandle;
}

std::unique_ptr<TqvSqlParmDef> TqvSqlParmDef::CreateCursor(std::u16string_view aName, TqvSqlNode* aQuery)
{
  // Takes ownership before the allocation below, which can throw; the query is then freed instead
  // of lost.
  TqvSqlNodePtr query(aQuery);
  // The Boolean type, the zero sizes and the empty names only fill the constructor's arguments;
  // what makes this a cursor is the query set below.
  auto definition = std::make_unique<TqvSqlParmDef>(aName, nullptr, qvDefaultNone, qvParamInOut, qvtBoolean, 0, 0,
                                                    u"", 0, u"", 0);
  definition->fCursorQuery = std::move(query);
  return definition;
}

std::unique_ptr<TqvSqlParmDef> TqvSqlParmDef::Copy() const
{
  TqvSqlOwned<TqvSqlLiteral> literal;
  if (fDefault) {
    TqvSqlNodePtr copy = fDefault->Clone(fDefault->GetParent());
    literal.reset(static_cast<TqvSqlLiteral*>(copy.release()));
  }
  return std::make_unique<TqvSqlParmDef>(fName, literal.release(), fDefaultKind, fMode, fDataType, fSize, fDecimals,
                                         fCharacterSet, fCodePage, fCollation, fLocale);
}

bool TqvSqlParmDef::IsEqual(const TqvSqlParmDef& aOther) const
{
  bool queriesEqual = TqvSqlNode::NodesEqual(fCursorQuery.get(), aOther.fCursorQuery.get());
  if (queriesEqual && fDataType == aOther.fDataType && fDecimals == aOther.fDecimals && fSize == aOther.fSize &&
      fDefaultKind == aOther.fDefaultKind && fMode == aOther.fMode &&
      TqvSqlNode::NodesEqual(fDefault.get(), aOther.fDefault.get()))
    return true;
  return IsCursor() && aOther.IsCursor() && queriesEqual && platform::SameText(fName, aOther.fName);
}

void TqvSqlParmDef::GetDefaultLiteralValue(TqvSqlContext& aContext, platform::Variant& aValue)
{
  if (fDefault)
    fDefault->GetValue(aContext, aValue);
  else
    aValue = platform::Variant::Null();
}

}  // namespace quill
