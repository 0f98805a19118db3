#include "engine/mappers/qvsdFieldMapper.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/mappers/qvsdFieldMapperByteArray.h"
#include "engine/mappers/qvsdFieldMapperChar.h"
#include "engine/mappers/qvsdFieldMapperDateTime.h"
#include "engine/mappers/qvsdFieldMapperDescriptor.h"
#include "engine/mappers/qvsdFieldMapperFloat.h"
#include "engine/mappers/qvsdFieldMapperInteger.h"
#include "engine/mappers/qvsdFieldMapperString.h"
#include "engine/mappers/qvsdFieldMapperStringParse.h"

namespace quill {

QV_IMPLEMENT_CLASS_META(TqvBaseFieldMapper, TqvObject, TqvFieldMapperClass, &TqvBaseFieldMapper::GetConverter)

namespace {

using TMapperList = std::vector<const TqvFieldMapperClass*>;

// The list of each (source type, target type) pair at source x 31 + target.
TMapperList gMappers[qvFieldTypeCount * qvFieldTypeCount];

TMapperList& MapperList(TqvFieldType aSourceType, TqvFieldType aTargetType)
{
  platform::Assert(qvIsValidFieldType(aSourceType) && qvIsValidFieldType(aTargetType));
  return gMappers[aSourceType * qvFieldTypeCount + aTargetType];
}

// The registration table: each row registers one class for one source type
// and each of its target types, in order.
struct TRegistration {
  const TqvFieldMapperClass* Class;
  TqvFieldType Source;
  std::initializer_list<TqvFieldType> Targets;
};

constexpr std::initializer_list<TqvFieldType> kNumericTargets = {
    qvtBoolean, qvtInt8,     qvtInt16,    qvtInt32,    qvtInt64,     qvtByte,        qvtWord16,
    qvtWord32,  qvtAutoInc,  qvtRecRev,   qvtSingle,   qvtDouble,    qvtExtended,    qvtCurrency,
    qvtBCD,     qvtByteArray, qvtChar,    qvtWideChar, qvtNullString, qvtShortString, qvtWideString};
constexpr std::initializer_list<TqvFieldType> kDateTimeTargets = {
    qvtDateTime, qvtDate, qvtTime, qvtByteArray, qvtNullString, qvtShortString, qvtWideString};
constexpr std::initializer_list<TqvFieldType> kParseTargets = {
    qvtBoolean,  qvtInt8,     qvtInt16, qvtInt32, qvtInt64,     qvtByte,  qvtWord16, qvtAutoInc,
    qvtRecRev,   qvtWord32,   qvtSingle, qvtDouble, qvtExtended, qvtBCD,   qvtCurrency, qvtDate,
    qvtTime,     qvtDateTime, qvtByteArray, qvtGuid, qvtChar,    qvtWideChar};
constexpr std::initializer_list<TqvFieldType> kCharTargets = {
    qvtBoolean, qvtChar,     qvtWideChar, qvtInt8,      qvtInt16,       qvtInt32,      qvtInt64,
    qvtByte,    qvtWord16,   qvtWord32,   qvtAutoInc,   qvtRecRev,      qvtSingle,     qvtDouble,
    qvtExtended, qvtCurrency, qvtBCD,     qvtByteArray, qvtShortString, qvtNullString, qvtWideString};
constexpr std::initializer_list<TqvFieldType> kGuidTargets = {qvtGuid, qvtByteArray, qvtNullString, qvtShortString,
                                                              qvtWideString};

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

TqvFieldMapperPtr TqvBaseFieldMapper::GetConverter(TqvFieldDescriptor*, IqvMapperCursor*, TqvFieldDescriptor*,
                                                   IqvMapperCursor*, TqvFieldMapperDescriptor*,
                                                   TqvFieldMapperConverter& aConverter)
{
  aConverter = {};
  return nullptr;
}

void TqvBaseFieldMapper::RegisterMapper(const TqvFieldMapperClass& aClass, TqvFieldType aSourceType,
                                        TqvFieldType aTargetType)
{
  platform::Assert(aClass.GetConverter != nullptr);
  MapperList(aSourceType, aTargetType).push_back(&aClass);
}

void TqvBaseFieldMapper::UnregisterMapper(const TqvFieldMapperClass& aClass, TqvFieldType aSourceType,
                                          TqvFieldType aTargetType) noexcept
{
  if (!qvIsValidFieldType(aSourceType) || !qvIsValidFieldType(aTargetType))
    return;
  TMapperList& list = gMappers[aSourceType * qvFieldTypeCount + aTargetType];
  auto found = std::find(list.rbegin(), list.rend(), &aClass);
  if (found != list.rend())
    list.erase(std::next(found).base());
}

int32_t TqvBaseFieldMapper::GetMapperCount(TqvFieldType aSourceType, TqvFieldType aTargetType) noexcept
{
  if (!qvIsValidFieldType(aSourceType) || !qvIsValidFieldType(aTargetType))
    return 0;
  return static_cast<int32_t>(gMappers[aSourceType * qvFieldTypeCount + aTargetType].size());
}

const TqvFieldMapperClass* TqvBaseFieldMapper::GetMapper(TqvFieldType aSourceType, TqvFieldType aTargetType,
                                                         int32_t aIndex)
{
  const TMapperList& list = MapperList(aSourceType, aTargetType);
  platform::Assert(aIndex >= 0 && static_cast<size_t>(aIndex) < list.size());
  return list[static_cast<size_t>(aIndex)];
}

TqvFieldMapperPtr TqvBaseFieldMapper::FindMapper(TqvFieldDescriptor* aSourceField, IqvMapperCursor* aSourceCursor,
                                                 TqvFieldDescriptor* aTargetField, IqvMapperCursor* aTargetCursor,
                                                 TqvFieldMapperDescriptor* aDescriptor,
                                                 TqvFieldMapperConverter& aConverter)
{
  aConverter = {};
  const TqvFieldType source = aSourceField->GetType(), target = aTargetField->GetType();
  if (!qvIsValidFieldType(source) || !qvIsValidFieldType(target))
    return nullptr;
  const TMapperList& list = gMappers[source * qvFieldTypeCount + target];
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    TqvFieldMapperPtr mapper =
        (*it)->GetConverter(aSourceField, aSourceCursor, aTargetField, aTargetCursor, aDescriptor, aConverter);
    if (!aConverter.IsEmpty())
      return mapper;
  }
  return nullptr;
}

bool qvMapperBestFit(const TqvFieldMapperDescriptor* aDescriptor) noexcept
{
  return aDescriptor && aDescriptor->GetDataLossAction() == dlaBestFit;
}

void qvsdFieldMapperInitialize()
{
  for (const TRegistration& row : kRegistrations)
    for (TqvFieldType target : row.Targets)
      TqvBaseFieldMapper::RegisterMapper(*row.Class, row.Source, target);
}

void qvsdFieldMapperFinalize()
{
  for (TMapperList& list : gMappers)
    TMapperList().swap(list);
}

}  // namespace quill
