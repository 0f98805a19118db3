/*
 * Turns a table record into a shorter byte run and back, or declines to compress it at all. The
 * smart engine's constructor turns the table's field descriptors into a flat layout of offset,
 * length and form, which both directions walk in the same field order. The null map goes first
 * because it decides which fields the walk skips, and no field positions are stored, so each
 * value's length has to be found before the next can be located. Compress and Expand change no
 * member of the engine; their progress is kept in a local position.
 */
#include "engine/storage/qvseRecordCompressionEngine.h"

#include <algorithm>
#include <cstring>

#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"

namespace quill {

QV_IMPLEMENT_SUB_ENGINE_CLASS(TqvNullRecordCompressionEngine, TqvBaseRecordCompressionEngine,
                              TqvRecordCompressionEngineClass, &TqvNullRecordCompressionEngine::Create,
                              &TqvNullRecordCompressionEngine::AdjustDictionary)
QV_IMPLEMENT_SUB_ENGINE_CLASS(TqvSmartRecordCompressionEngine, TqvBaseRecordCompressionEngine,
                              TqvRecordCompressionEngineClass, &TqvSmartRecordCompressionEngine::Create,
                              &TqvSmartRecordCompressionEngine::AdjustDictionary)

namespace {

// The bytes of a string value inside the first aLimit bytes: up to and with
// its first zero unit of aUnit bytes (aFound), else aLimit.
uint32_t TerminatedLength(const uint8_t* aValue, uint32_t aLimit, uint32_t aUnit, bool& aFound) noexcept
{
  aFound = true;
  // Stepping by whole units keeps the zero high byte of a UTF-16 character from ending the string:
  // 41 00 00 00 gives 4 with unit 2, but 2 with unit 1. The bound also stops a two-byte read at an
  // odd last byte.
  for (uint32_t i = 0; i + aUnit <= aLimit; i += aUnit) {
    if (aValue[i] == 0 && (aUnit == 1 || aValue[i + 1] == 0))
      return i + aUnit;
  }
  aFound = false;
  return aLimit;
}

}  // namespace

// ---------------------------------------------------------------------------
// Null

TqvBaseRecordCompressionEngine* TqvNullRecordCompressionEngine::Create(TqvBaseRecordCompressionDescriptor* aDescriptor,
                                                                      int32_t aFileVersion)
{
  return new TqvNullRecordCompressionEngine(aDescriptor, aFileVersion);
}

uint32_t TqvNullRecordCompressionEngine::Compress(const uint8_t*, uint8_t*)
{
  return 0;
}

void TqvNullRecordCompressionEngine::Expand(const uint8_t*, uint32_t, uint8_t*)
{
  // Compress of this class produces no compressed bytes, so there is no form to read back.
  throw EqvNullRecordCompressionEngineException(qvErrNotSupported);
}

// ---------------------------------------------------------------------------
// Smart

TqvSmartRecordCompressionEngine::TqvSmartRecordCompressionEngine(TqvBaseRecordCompressionDescriptor* aDescriptor,
                                                                 int32_t aFileVersion)
    : TqvBaseRecordCompressionEngine(aDescriptor, aFileVersion),
      fFields(aDescriptor->GetParent<TqvBaseTableDescriptor>()->GetFieldsDescriptor())
{
  // The layout is a copy taken once; later changes to the field descriptors do not reach it.
  const int32_t count = fFields->GetFieldCount();
  fNullFlagsOffset = uint32_t(fFields->GetNullFlagsOffset());
  // Rounds up to whole bytes: 8 fields take 1 byte, 9 take 2.
  fMapSize = uint32_t(count + 7) / 8;
  fLayout.reserve(size_t(count));
  for (int32_t i = 0; i < count; ++i) {
    const TqvFieldDescriptor* field = fFields->GetField(i);
    TField item;
    item.Offset = uint32_t(field->GetOffset());
    item.Length = uint32_t(field->GetLength());
    switch (field->GetType()) {
      case qvtShortString:
        item.Form = TForm::ShortString;
        break;
      case qvtNullString:
        item.Form = TForm::NullString;
        break;
      case qvtWideString:
        item.Form = TForm::WideString;
        break;
      // Other types keep the default form Whole and are copied at full length.
      default:
        break;
    }
    fLayout.push_back(item);
  }
}

TqvBaseRecordCompressionEngine* TqvSmartRecordCompressionEngine::Create(
    TqvBaseRecordCompressionDescriptor* aDescriptor, int32_t aFileVersion)
{
  return new TqvSmartRecordCompressionEngine(aDescriptor, aFileVersion);
}

void TqvSmartRecordCompressionEngine::RaiseDamaged() const
{
  throw EqvSmartRecordCompressionEngineException(qvErrFileCorrupt, u"A compressed record is damaged");
}

uint32_t TqvSmartRecordCompressionEngine::Compress(const uint8_t* aRecord, uint8_t* aOutput)
{
  // The map is copied first because the loop tests the null bits in the output. The output needs
  // room for the map plus every field at full length, as nothing here checks its size.
  std::memcpy(aOutput, aRecord + fNullFlagsOffset, fMapSize);
  uint32_t position = fMapSize;
  for (size_t i = 0; i < fLayout.size(); ++i) {
    if (IsNull(aOutput, i))
      continue;
    const TField& field = fLayout[i];
    const uint8_t* value = aRecord + field.Offset;
    uint32_t count = field.Length;
    bool found = false;
    switch (field.Form) {
      case TForm::ShortString: {
        // With length 0 the unsigned Length - 1 below would wrap around and no longer limit the
        // copy.
        if (field.Length == 0)
          continue;
        // The length byte never reaches past the field.
        const uint8_t length = uint8_t(std::min<uint32_t>(value[0], field.Length - 1));
        // The cut length is written, not the record's own byte: in an 11-byte field a length byte
        // of 200 becomes 10, and 11 bytes are stored.
        aOutput[position] = length;
        std::memcpy(aOutput + position + 1, value + 1, length);
        position += 1u + length;
        continue;
      }
      case TForm::NullString:
        count = TerminatedLength(value, field.Length, 1, found);
        break;
      case TForm::WideString:
        count = TerminatedLength(value, field.Length, 2, found);
        break;
      case TForm::Whole:
        break;
    }
    std::memcpy(aOutput + position, value, count);
    position += count;
  }
  return position;
}

void TqvSmartRecordCompressionEngine::Expand(const uint8_t* aCompressed, uint32_t aLength, uint8_t* aRecord)
{
  // Gives null fields and the bytes behind a shortened string their content, since the loop writes
  // neither. It runs before any check, so a damaged input leaves the record initialized and
  // perhaps partly filled.
  fFields->InitRecord(aRecord);
  if (aLength < fMapSize)
    RaiseDamaged();
  std::memcpy(aRecord + fNullFlagsOffset, aCompressed, fMapSize);
  uint32_t position = fMapSize;
  for (size_t i = 0; i < fLayout.size(); ++i) {
    if (IsNull(aCompressed, i))
      continue;
    const TField& field = fLayout[i];
    const uint8_t* value = aCompressed + position;
    // Cannot wrap: position starts at most at aLength and grows only by counts checked against
    // what is left.
    const uint32_t left = aLength - position;
    uint32_t count = field.Length;
    bool found = false;
    switch (field.Form) {
      case TForm::ShortString:
        if (field.Length == 0)
          continue;
        // The test for left comes first, as value[0] may be read only when a byte remains.
        if (left == 0 || value[0] > field.Length - 1)
          RaiseDamaged();
        count = uint32_t(value[0]) + 1;
        break;
      case TForm::NullString:
      case TForm::WideString:
        // Without a terminator inside the field the value is the whole
        // field.
        count = TerminatedLength(value, std::min(left, field.Length), field.Form == TForm::NullString ? 1 : 2, found);
        // The full length also exposes a cut-off value: with 8 bytes left of a 20-byte field and
        // no terminator, count becomes 20 and the check below raises.
        if (!found)
          count = field.Length;
        break;
      case TForm::Whole:
        break;
    }
    if (count > left)
      RaiseDamaged();
    std::memcpy(aRecord + field.Offset, value, count);
    position += count;
  }
}

void qvseRecordCompressionEngineInitialize()
{
  TqvBaseSubEngine::RegisterEngine(TqvNullRecordCompressionEngine::ClassInfo, u"Null");
  TqvBaseSubEngine::RegisterEngine(TqvSmartRecordCompressionEngine::ClassInfo, u"Smart");
}

void qvseRecordCompressionEngineFinalize()
{
  // Removes by class record, in the reverse order of registration.
  TqvBaseSubEngine::UnregisterEngine(TqvSmartRecordCompressionEngine::ClassInfo);
  TqvBaseSubEngine::UnregisterEngine(TqvNullRecordCompressionEngine::ClassInfo);
}

}  // namespace quill
