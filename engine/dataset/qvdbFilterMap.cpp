/*
 * Builds, at compile time, the table that gives each field type its logical constant type, and
 * hands out a reference to that one shared, read-only table.
 */
#include "engine/dataset/qvdbFilterMap.h"

namespace quill {

namespace {

constexpr platform::TFilterFieldMap BuildMap()
{
  using namespace platform;
  // Value initialisation sets every entry to 0, so a field type not assigned below, such as
  // ftVariant, reads as 0; a new type needs its own line to get another number.
  TFilterFieldMap map{};
  for (TFieldType t : {ftString, ftFixedChar, ftWideString, ftGuid, ftFixedWideChar})
    map[t] = 1;
  map[ftDate] = 2;
  for (TFieldType t : {ftBlob, ftMemo, ftGraphic, ftFmtMemo, ftParadoxOle, ftDBaseOle, ftTypedBinary, ftOraBlob,
                       ftOraClob, ftWideMemo})
    map[t] = 3;
  map[ftBoolean] = 4;
  map[ftSmallint] = map[ftShortint] = 5;
  map[ftInteger] = map[ftAutoInc] = map[ftOraInterval] = 6;
  map[ftFloat] = map[ftCurrency] = map[ftExtended] = 7;
  map[ftBCD] = map[ftFMTBcd] = 8;
  map[ftBytes] = 9;
  map[ftTime] = 10;
  map[ftDateTime] = 11;
  map[ftWord] = map[ftByte] = 12;
  map[ftLongWord] = 13;
  map[ftVarBytes] = 15;
  map[ftCursor] = 17;
  map[ftLargeint] = 18;
  map[ftADT] = 20;
  map[ftArray] = 21;
  map[ftReference] = 22;
  map[ftDataSet] = 23;
  map[ftTimeStamp] = map[ftOraTimeStamp] = 24;
  return map;
}

constexpr platform::TFilterFieldMap kMap = BuildMap();

}  // namespace

const platform::TFilterFieldMap& qvFilterFieldMap() noexcept
{
  return kMap;
}

}  // namespace quill
