/*
 * Turns a field type into its display name by a table lookup.
 */
#include "platform/DbTypes.h"

#include <iterator>

namespace quill::platform {

namespace {

// The enumeration value is the index, so the entries must stay in the order of TFieldType.
constexpr std::u16string_view kFieldTypeNames[] = {
    u"Unknown",      u"String",     u"SmallInt",      u"Integer",    u"Word",         u"Boolean",
    u"Float",        u"Currency",   u"BCD",           u"Date",       u"Time",         u"DateTime",
    u"Bytes",        u"VarBytes",   u"AutoInc",       u"Blob",       u"Memo",         u"Graphic",
    u"FmtMemo",      u"ParadoxOle", u"DBaseOle",      u"TypedBinary", u"Cursor",      u"FixedChar",
    u"WideString",   u"LargeInt",   u"ADT",           u"Array",      u"Reference",    u"DataSet",
    u"OraBlob",      u"OraClob",    u"Variant",       u"Interface",  u"IDispatch",    u"Guid",
    u"TimeStamp",    u"FMTBcd",     u"FixedWideChar", u"WideMemo",   u"OraTimeStamp", u"OraInterval",
    u"LongWord",     u"ShortInt",   u"Byte",          u"Extended",   u"Connection",   u"Params",
    u"Stream",
};
// Stops the build when a type is added without a name; two swapped entries would still pass.
static_assert(std::size(kFieldTypeNames) == FieldTypeCount);

}  // namespace

std::u16string_view FieldTypeName(TFieldType aType) noexcept
{
  // The views point at literals and so stay valid for the whole run.
  return aType < FieldTypeCount ? kFieldTypeNames[aType] : std::u16string_view();
}

}  // namespace quill::platform
