// Fuzz target of the converters: the input chooses a pair of fields (types,
// units, decimals, storage code pages) and a data-loss action, and gives
// the source field's stored bytes (and, for a BLOB source, the BLOB's
// content). Every registered converter must read only the source field and
// write only the target field: both are exact heap copies, so that a
// sanitizer build reports any access beyond them. A converter may refuse a
// value or raise an engine or conversion error; nothing else.
//
// Input: byte 0 source type, 1 target type, 2-3 source units, 4-5 target
// units, 6 decimals of both (low and high nibble), 7 code pages (two
// 3-bit choices), 8 action; then the source storage, then the BLOB.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "engine/mappers/qvsdFieldMapper.h"
#include "engine/mappers/qvsdFieldMapperDescriptor.h"
#include "tests/engine/mappers/FakeMapperCursor.h"

namespace {

using namespace quill;

constexpr uint16_t kCodePages[] = {0, 1252, 1251, 1250, 932, 65001, 1253, 1234};

int32_t Units(TqvFieldType aType, uint16_t aRaw, int32_t aDecimals)
{
  switch (aType) {
    case qvtShortString: return 1 + aRaw % 255;
    case qvtNullString:
    case qvtWideString:
    case qvtByteArray: return 1 + aRaw % 600;
    case qvtBCD: return aDecimals + 1 + aRaw % 16;
    case qvtFmtBCD: return 1 + aRaw % 32;
    default: return 0;
  }
}

bool IsBlob(TqvFieldType aType)
{
  return aType == qvtBlob || aType == qvtBlobMemo || aType == qvtBlobGraphic || aType == qvtBlobWideMemo;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
  if (aSize < 9)
    return 0;
  const auto sourceType = static_cast<TqvFieldType>(aData[0] % qvFieldTypeCount);
  const auto targetType = static_cast<TqvFieldType>(aData[1] % qvFieldTypeCount);
  const int32_t sourceDecimals = (aData[6] & 15) % 5, targetDecimals = (aData[6] >> 4) % 5;
  const int32_t sourceUnits = Units(sourceType, static_cast<uint16_t>(aData[2] | aData[3] << 8), sourceDecimals);
  const int32_t targetUnits = Units(targetType, static_cast<uint16_t>(aData[4] | aData[5] << 8), targetDecimals);
  const bool sourceText = sourceType == qvtShortString || sourceType == qvtNullString || sourceType == qvtWideString;
  const bool targetText = targetType == qvtShortString || targetType == qvtNullString || targetType == qvtWideString;
  // Padded string fields carry decimals equal to their units.
  const int32_t sourceDec = sourceText ? (sourceDecimals % 2 ? sourceUnits : 0) : sourceDecimals;
  const int32_t targetDec = targetText ? (targetDecimals % 2 ? targetUnits : 0) : targetDecimals;
  const uint16_t sourcePage = kCodePages[aData[7] & 7], targetPage = kCodePages[(aData[7] >> 3) & 7];
  const TqvDataLossAction action = static_cast<TqvDataLossAction>(aData[8] % 3);

  test::TFakeMapperCursor source({{u"S", sourceType, sourceUnits, sourceDec, 0, sourcePage}});
  test::TFakeMapperCursor target({{u"T", targetType, targetUnits, targetDec, 0, targetPage}});
  TqvFieldDescriptor* sourceField = source.Fields()->GetField(0);
  TqvFieldDescriptor* targetField = target.Fields()->GetField(0);
  TqvFieldMapperDescriptor descriptor(u"S", u"T", action);
  TqvFieldMapperConverter converter;
  TqvFieldMapperPtr mapper;
  try {
    mapper = TqvBaseFieldMapper::FindMapper(sourceField, &source, targetField, &target,
                                            aData[8] % 4 == 3 ? nullptr : &descriptor, converter);
  } catch (const std::exception&) {
    return 0;
  }
  if (converter.IsEmpty())
    return 0;

  const size_t sourceLength = static_cast<size_t>(sourceField->GetLength());
  const size_t targetLength = static_cast<size_t>(targetField->GetLength());
  const uint8_t* rest = aData + 9;
  size_t restSize = aSize - 9;
  std::unique_ptr<uint8_t[]> sourceStorage(new uint8_t[sourceLength]);
  std::memset(sourceStorage.get(), 0, sourceLength);
  const size_t copied = restSize < sourceLength ? restSize : sourceLength;
  std::memcpy(sourceStorage.get(), rest, copied);
  rest += copied;
  restSize -= copied;
  if (IsBlob(sourceType)) {
    // The BLOB of number 1 holds the rest of the input; other numbers are
    // unknown to the cursor.
    source.AddBlob(0, {reinterpret_cast<const char*>(rest), restSize});
    if (copied >= 8 && sourceStorage[0] % 4 != 0) {
      const uint64_t one = 1;
      std::memcpy(sourceStorage.get(), &one, 8);
    }
  }
  std::unique_ptr<uint8_t[]> targetStorage(new uint8_t[targetLength]);
  std::memset(targetStorage.get(), 0xA5, targetLength);
  try {
    converter(sourceStorage.get(), targetStorage.get());
  } catch (const std::exception&) {
  }
  return 0;
}
