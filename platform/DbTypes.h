// The vocabulary of the dataset framework: field types with their names,
// dataset states, field kinds and attributes, index options, navigation
// modes and results, bookmark flags, data events and the small option sets
// of datasets, filters and searches. Constants only; the classes that use
// them are in DbDataSet.h, DbFields.h, DbDefs.h and DbLinks.h.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quill::platform {

// Bit operators of an option set declared as a scoped enumeration of flags.
#define QV_FLAG_OPERATORS(T)                                                                          \
  constexpr T operator|(T a, T b) noexcept                                                            \
  {                                                                                                   \
    return static_cast<T>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));                       \
  }                                                                                                   \
  constexpr T operator&(T a, T b) noexcept                                                            \
  {                                                                                                   \
    return static_cast<T>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));                       \
  }                                                                                                   \
  constexpr T operator~(T a) noexcept { return static_cast<T>(~static_cast<uint32_t>(a)); }           \
  constexpr T& operator|=(T& a, T b) noexcept { return a = a | b; }                                   \
  constexpr T& operator&=(T& a, T b) noexcept { return a = a & b; }                                   \
  /* True when any flag of aFlags is in aSet. */                                                      \
  constexpr bool HasFlag(T aSet, T aFlags) noexcept { return static_cast<uint32_t>(aSet & aFlags) != 0; }

// The platform's field types, in their fixed order (the order is the value).
enum TFieldType : uint8_t {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftFmtMemo,
  ftParadoxOle,
  ftDBaseOle,
  ftTypedBinary,
  ftCursor,
  ftFixedChar,
  ftWideString,
  ftLargeint,
  ftADT,
  ftArray,
  ftReference,
  ftDataSet,
  ftOraBlob,
  ftOraClob,
  ftVariant,
  ftInterface,
  ftIDispatch,
  ftGuid,
  ftTimeStamp,
  ftFMTBcd,
  ftFixedWideChar,
  ftWideMemo,
  ftOraTimeStamp,
  ftOraInterval,
  ftLongWord,
  ftShortint,
  ftByte,
  ftExtended,
  ftConnection,
  ftParams,
  ftStream,
};

constexpr int FieldTypeCount = 49;

// The type's name in messages ("String", "SmallInt", "WideMemo", ...); the
// empty text for a value outside the types.
std::u16string_view FieldTypeName(TFieldType aType) noexcept;

// Types whose values live in BLOB storage and are read through streams.
constexpr bool IsBlobType(TFieldType aType) noexcept
{
  return (aType >= ftBlob && aType <= ftTypedBinary) || aType == ftOraBlob || aType == ftOraClob ||
         aType == ftWideMemo;
}

enum TDataSetState : uint8_t {
  dsInactive,
  dsBrowse,
  dsEdit,
  dsInsert,
  dsSetKey,
  dsCalcFields,
  dsFilter,
  dsNewValue,
  dsOldValue,
  dsBlockRead,
  dsInternalCalc,
  dsOpening,
};

enum TFieldKind : uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc };

enum class TFieldAttribute : uint8_t {
  faNone = 0,
  faHiddenCol = 0x01,
  faReadonly = 0x02,
  faRequired = 0x04,
  faFixed = 0x08,
};
using enum TFieldAttribute;
using TFieldAttributes = TFieldAttribute;
QV_FLAG_OPERATORS(TFieldAttribute)

// What a provider does with a field: change it, find the record by it,
// take it as part of the record's key, leave it out of its packets.
enum class TProviderFlag : uint8_t {
  pfNone = 0,
  pfInUpdate = 0x01,
  pfInWhere = 0x02,
  pfInKey = 0x04,
  pfHidden = 0x08,
};
using enum TProviderFlag;
using TProviderFlags = TProviderFlag;
QV_FLAG_OPERATORS(TProviderFlag)

enum class TIndexOption : uint8_t {
  ixNone = 0,
  ixPrimary = 0x01,
  ixUnique = 0x02,
  ixDescending = 0x04,
  ixCaseInsensitive = 0x08,
};
using enum TIndexOption;
using TIndexOptions = TIndexOption;
QV_FLAG_OPERATORS(TIndexOption)

enum class TLocateOption : uint8_t { loNone = 0, loCaseInsensitive = 0x01, loPartialKey = 0x02 };
using enum TLocateOption;
using TLocateOptions = TLocateOption;
QV_FLAG_OPERATORS(TLocateOption)

// Options of a filter text: text comparisons ignore case; a text constant
// ending in "*" is compared in full instead of as a prefix.
enum class TFilterOption : uint8_t { foNone = 0, foCaseInsensitive = 0x01, foNoPartialCompare = 0x02 };
using enum TFilterOption;
using TFilterOptions = TFilterOption;
QV_FLAG_OPERATORS(TFilterOption)

// How Resync places the records around the current one: rmExact insists
// that the current record is still there; rmCenter puts it in the middle of
// the buffer ring (else it keeps its place in the ring).
enum class TResyncMode : uint8_t { rmNone = 0, rmExact = 0x01, rmCenter = 0x02 };
using enum TResyncMode;
QV_FLAG_OPERATORS(TResyncMode)

enum TGetMode : uint8_t { gmCurrent, gmNext, gmPrior };
enum TGetResult : uint8_t { grOK, grBOF, grEOF, grError };

// Where a record buffer stands: on a record, before the first, after the
// last, or on a new record not yet posted.
enum TBookmarkFlag : uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };

enum TDataEvent : uint8_t {
  deFieldChange,
  deRecordChange,
  deDataSetChange,
  deDataSetScroll,
  deLayoutChange,
  deUpdateRecord,
  deUpdateState,
  deCheckBrowseMode,
  dePropertyChange,
  deFieldListChange,
  deFocusControl,
  deParentScroll,
  deConnectChange,
  deReconcileError,
  deDisabledStateChange,
};

// The answer of an error event: raise the error, end silently, try again.
enum TDataAction : uint8_t { daFail, daAbort, daRetry };

enum TBlobStreamMode : uint8_t { bmRead, bmWrite, bmReadWrite };

enum TParamType : uint8_t { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

// The record buffers a dataset hands to its hooks.
using TRecordBuffer = uint8_t*;

// A bookmark as callers hold it: the bytes of the record's bookmark; empty
// stands for none.
using TBookmark = std::vector<uint8_t>;

}  // namespace quill::platform
