// The field-type map that the dataset layer hands to the filter-expression
// parser and builder: for each platform field type, the logical type of the
// constants compared with a field of that type (the numbering of the
// filter-expression format, platform/FilterExpression.h):
//   0  ftUnknown, ftVariant, ftInterface, ftIDispatch, ftConnection,
//      ftParams, ftStream
//   1  ftString, ftFixedChar, ftWideString, ftGuid, ftFixedWideChar
//   2  ftDate                         3  BLOB and memo types
//   4  ftBoolean                      5  ftSmallint, ftShortint
//   6  ftInteger, ftAutoInc, ftOraInterval
//   7  ftFloat, ftCurrency, ftExtended
//   8  ftBCD, ftFMTBcd                9  ftBytes
//   10 ftTime                         11 ftDateTime
//   12 ftWord, ftByte                 13 ftLongWord
//   15 ftVarBytes                     17 ftCursor
//   18 ftLargeint                     20 ftADT, 21 ftArray, 22 ftReference,
//   23 ftDataSet                      24 ftTimeStamp, ftOraTimeStamp
#pragma once

#include "platform/FilterExpression.h"

namespace quill {

const platform::TFilterFieldMap& qvFilterFieldMap() noexcept;

}  // namespace quill
