/*
 * Keeps the process-wide table of mapper class records, one list per (source type, target type)
 * pair, and picks a converter from it. Registration appends to a pair's list and FindMapper walks
 * that list from the end, so a class registered later gets the first say and the earlier ones are
 * its fallback. The registry functions share gMappers without a lock, so a change to it must not
 * overlap a lookup.
 */
#include "engine/mappers/qvsdFieldMapper.h"

#include <algorithm>
#include <vector>

#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/mappers/qvsdFieldMapperDescriptor.h"

namespace quill {

QV_IMPLEMENT_CLASS_META(TqvBaseFieldMapper, TqvObject, TqvFieldMapperClass, &TqvBaseFieldMapper::GetConverter)

namespace {

using TMapperList = std::vector<const TqvFieldMapperClass*>;

// The list of each (source type, target type) pair at source x 31 + target.
TMapperList gMappers[qvFieldTypeCount * qvFieldTypeCount];

TMapperList& MapperList(TqvFieldType aSourceType, TqvFieldType aTargetType)
{
  // Both types are tested before the index is formed, since a bad target could still land on
  // another pair's list: source 2, target 3 is list 2 x 31 + 3 = 65, and source 1, target 34 would
  // reach it too.
  platform::Assert(qvIsValidFieldType(aSourceType) && qvIsValidFieldType(aTargetType));
  return gMappers[aSourceType * qvFieldTypeCount + aTargetType];
}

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
  // The search runs backwards to hit the newest entry. A reverse iterator's base() lies one past
  // its element, hence std::next: in A, B, A the last A is found and exactly index 2 is erased.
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
  // The sign is tested first, because a negative index cast to size_t would become a huge number.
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
    // The converter, not the returned pointer, tells whether the class accepted: a class that
    // needs no instance returns nullptr along with a usable converter.
    if (!aConverter.IsEmpty())
      return mapper;
  }
  return nullptr;
}

bool qvMapperBestFit(const TqvFieldMapperDescriptor* aDescriptor) noexcept
{
  return aDescriptor && aDescriptor->GetDataLossAction() == dlaBestFit;
}

// qvsdFieldMapperInitialize, with the table of the built-in mappers, is in
// qvsdFieldMapperTable.cpp.

void qvsdFieldMapperFinalize()
{
  // Swapping with a temporary also releases the list's memory, which clear() would keep.
  for (TMapperList& list : gMappers)
    TMapperList().swap(list);
}

}  // namespace quill
