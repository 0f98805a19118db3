// The built-in field mappers and the type pairs each serves, registered at
// start-up (qvsdFieldMapperInitialize). Apart from qvsdFieldMapper.cpp,
// whose base class and helpers every mapper's file uses, so that the base
// needs none of the mappers' files.
#include <initializer_list>

#include "engine/mappers/qvsdFieldMapper.h"
#include "engine/mappers/qvsdFieldMapperByteArray.h"
#include "engine/mappers/qvsdFieldMapperChar.h"
#include "engine/mappers/qvsdFieldMapperDateTime.h"
#include "engine/mappers/qvsdFieldMapperFloat.h"
#include "engine/mappers/qvsdFieldMapperInteger.h"
#include "engine/mappers/qvsdFieldMapperString.h"
#include "engine/mappers/qvsdFieldMapperStringParse.h"

namespace quill {

namespace {

// The registration table: each row registers one class for one source type
// and each of its target types, in order.
struct TRegistration {
  // Only the address of the class record is kept, so building the table never reads the record
  // itself. The record is first dereferenced when its row is registered.
  const TqvFieldMapperClass* Class;
  // One source type per row, so a class that serves several source types needs a row for each:
  // TqvWord32Mapper has three and TqvCurrencyMapper two.
  TqvFieldType Source;
  // An initializer_list refers to its elements and does not own them. Rows that name a shared list
  // all point at that list's static array, and a list written out in a row lives as long as the
  // table.
  std::initializer_list<TqvFieldType> Targets;
};

// Shared by the 15 numeric and Boolean source types, each of which is also a target here, so a
// type's conversion to itself is registered too. Date, time and GUID targets are absent, so those
// pairs get no mapper from this table.
constexpr std::initializer_list<TqvFieldType> kNumericTargets = {
    qvtBoolean, qvtInt8,     qvtInt16,    qvtInt32,    qvtInt64,     qvtByte,        qvtWord16,
    qvtWord32,  qvtAutoInc,  qvtRecRev,   qvtSingle,   qvtDouble,    qvtExtended,    qvtCurrency,
    qvtBCD,     qvtByteArray, qvtChar,    qvtWideChar, qvtNullString, qvtShortString, qvtWideString};
// Each of the three date and time types reaches the other two, itself, bytes and text, but no
// numeric or character type.
constexpr std::initializer_list<TqvFieldType> kDateTimeTargets = {
    qvtDateTime, qvtDate, qvtTime, qvtByteArray, qvtNullString, qvtShortString, qvtWideString};
// The three string types are left out because text-to-text pairs have rows of their own below.
// Adding one here would register that pair a second time, under another class.
constexpr std::initializer_list<TqvFieldType> kParseTargets = {
    qvtBoolean,  qvtInt8,     qvtInt16, qvtInt32, qvtInt64,     qvtByte,  qvtWord16, qvtAutoInc,
    qvtRecRev,   qvtWord32,   qvtSingle, qvtDouble, qvtExtended, qvtBCD,   qvtCurrency, qvtDate,
    qvtTime,     qvtDateTime, qvtByteArray, qvtGuid, qvtChar,    qvtWideChar};
// The same 21 types as kNumericTargets, in another order.
constexpr std::initializer_list<TqvFieldType> kCharTargets = {
    qvtBoolean, qvtChar,     qvtWideChar, qvtInt8,      qvtInt16,       qvtInt32,      qvtInt64,
    qvtByte,    qvtWord16,   qvtWord32,   qvtAutoInc,   qvtRecRev,      qvtSingle,     qvtDouble,
    qvtExtended, qvtCurrency, qvtBCD,     qvtByteArray, qvtShortString, qvtNullString, qvtWideString};
// GUIDs go to themselves, bytes and text only.
constexpr std::initializer_list<TqvFieldType> kGuidTargets = {qvtGuid, qvtByteArray, qvtNullString, qvtShortString,
                                                              qvtWideString};

// No pair of source and target occurs twice, which must stay true when rows are added. The string
// sources need the most care, as their targets are spread over several rows: qvtShortString to
// qvtWideString comes from the AnsiString row, while qvtShortString to qvtInt32 comes from
// kParseTargets.
const TRegistration kRegistrations[] = {
    {&TqvBooleanMapper::ClassInfo, qvtBoolean, kNumericTargets},
    {&TqvInt8Mapper::ClassInfo, qvtInt8, kNumericTargets},
    {&TqvInt16Mapper::ClassInfo, qvtInt16, kNumericTargets},
    {&TqvInt32Mapper::ClassInfo, qvtInt32, kNumericTargets},
    {&TqvInt64Mapper::ClassInfo, qvtInt64, kNumericTargets},
    {&TqvByte8Mapper::ClassInfo, qvtByte, kNumericTargets},
    {&TqvWord16Mapper::ClassInfo, qvtWord16, kNumericTargets},
    {&TqvWord32Mapper::ClassInfo, qvtWord32, kNumericTargets},
    {&TqvWord32Mapper::ClassInfo, qvtAutoInc, kNumericTargets},
    {&TqvWord32Mapper::ClassInfo, qvtRecRev, kNumericTargets},
    {&TqvSingleMapper::ClassInfo, qvtSingle, kNumericTargets},
    {&TqvDoubleMapper::ClassInfo, qvtDouble, kNumericTargets},
    {&TqvExtendedMapper::ClassInfo, qvtExtended, kNumericTargets},
    {&TqvCurrencyMapper::ClassInfo, qvtCurrency, kNumericTargets},
    {&TqvCurrencyMapper::ClassInfo, qvtBCD, kNumericTargets},
    {&TqvTimeMapper::ClassInfo, qvtTime, kDateTimeTargets},
    {&TqvDateMapper::ClassInfo, qvtDate, kDateTimeTargets},
    {&TqvDateTimeMapper::ClassInfo, qvtDateTime, kDateTimeTargets},
    {&TqvGuidMapper::ClassInfo, qvtGuid, kGuidTargets},
    {&TqvShortStringToShortStringMapper::ClassInfo, qvtShortString, {qvtShortString}},
    {&TqvShortStringToNullStringMapper::ClassInfo, qvtShortString, {qvtNullString}},
    {&TqvNullStringToNullStringMapper::ClassInfo, qvtNullString, {qvtNullString}},
    {&TqvNullStringToShortStringMapper::ClassInfo, qvtNullString, {qvtShortString}},
    {&TqvWideStringToAnsiStringMapper::ClassInfo, qvtWideString, {qvtNullString, qvtShortString}},
    {&TqvAnsiStringToWideStringMapper::ClassInfo, qvtShortString, {qvtWideString}},
    {&TqvAnsiStringToWideStringMapper::ClassInfo, qvtNullString, {qvtWideString}},
    {&TqvWideStringToWideStringMapper::ClassInfo, qvtWideString, {qvtWideString}},
    {&TqvCharMapper::ClassInfo, qvtChar, kCharTargets},
    {&TqvWideCharMapper::ClassInfo, qvtWideChar, kCharTargets},
    {&TqvShortStringMapper::ClassInfo, qvtShortString, kParseTargets},
    {&TqvNullStringMapper::ClassInfo, qvtNullString, kParseTargets},
    {&TqvWideStringMapper::ClassInfo, qvtWideString, kParseTargets},
    {&TqvByteArrayMapper::ClassInfo,
     qvtByteArray,
     {qvtByteArray, qvtGuid, qvtNullString, qvtShortString, qvtWideString}},
};

}  // namespace

void qvsdFieldMapperInitialize()
{
  // Makes one call per pair, in row order and then in list order. The qvtDate row, for example,
  // gives seven calls, from qvtDate to qvtDateTime through qvtDate to qvtWideString.
  for (const TRegistration& row : kRegistrations)
    for (TqvFieldType target : row.Targets)
      TqvBaseFieldMapper::RegisterMapper(*row.Class, row.Source, target);
}

}  // namespace quill
