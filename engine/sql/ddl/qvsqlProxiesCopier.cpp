/*
 * Copies field values from the current record of one table proxy into the record buffer of
 * another. TqvSqlRecordCopier::AddField chooses a copier for each field pair and at the same time
 * tracks whether the pairs still line up one to one. Prepare turns that tracking into one
 * decision, and CopyRecord then either moves the whole record as a block or runs the copiers in
 * the order they were added. Block and map copiers keep raw addresses into the target's record
 * buffer, which they pin while they live, but ask for the source's buffer on each copy. The fields
 * must be added before the first CopyRecord, because AddField does not reopen the decision.
 */
#include "engine/sql/ddl/qvsqlProxiesCopier.h"

#include <cstring>

#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/mappers/qvsrMapperCursor.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/statements/qvsqlBase.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvSqlAbstractFieldCopier, TqvObject)
QV_IMPLEMENT_CLASS(TqvSqlBlitFieldCopier, TqvSqlAbstractFieldCopier)
QV_IMPLEMENT_CLASS(TqvSqlNarrowBlitFieldCopier, TqvSqlBlitFieldCopier)
QV_IMPLEMENT_CLASS(TqvSqlMapFieldCopier, TqvSqlAbstractFieldCopier)
QV_IMPLEMENT_CLASS(TqvSqlNarrowMapFieldCopier, TqvSqlMapFieldCopier)
QV_IMPLEMENT_CLASS(TqvSqlBLOBFieldCopier, TqvSqlAbstractFieldCopier)
QV_IMPLEMENT_CLASS(TqvSqlBLOBFieldRefCopier, TqvSqlAbstractFieldCopier)
QV_IMPLEMENT_CLASS(TqvSqlCalcFieldCopier, TqvSqlAbstractFieldCopier)
QV_IMPLEMENT_CLASS(TqvSqlRecordCopier, TqvObject)

namespace {

bool IsBlobType(TqvFieldType aType) noexcept
{
  return aType == qvtBlob || aType == qvtBlobMemo || aType == qvtBlobGraphic || aType == qvtBlobWideMemo;
}

// Bytes a block copier moves for a field of aType and aLength bytes; the
// fixed widths must be the field's length.
int32_t BlitWidth(TqvFieldType aType, int32_t aLength)
{
  int32_t width;
  switch (aType) {
    case qvtBoolean:
    case qvtChar:
    case qvtByte:
    case qvtInt8:
      width = 1;
      break;
    case qvtWideChar:
    case qvtWord16:
    case qvtInt16:
      width = 2;
      break;
    case qvtDouble:
    case qvtCurrency:
    case qvtDateTime:
      width = 8;
      break;
    case qvtExtended:
      width = 10;
      break;
    // Int64, the range from interval to wide string, and everything from guid upwards take the
    // field's own length unchecked. What remains counts as four bytes wide and is checked below.
    default:
      if (aType == qvtInt64 || (aType >= qvtInterval && aType <= qvtWideString) || aType >= qvtGuid)
        return aLength;
      width = 4;
      break;
  }
  // A qvtInt16 field described with length 4 gives width 2 here and fails the assertion, so a copy
  // cannot run past or fall short of the field.
  if (width != aLength)
    platform::AssertionFailure();
  return width;
}

// Goes through memcpy because a field or flag word may start at any byte offset in a record, where
// a direct 32-bit read could be misaligned.
uint32_t LoadWord(const uint8_t* aAddress) noexcept
{
  uint32_t word;
  std::memcpy(&word, aAddress, 4);
  return word;
}

void StoreWord(uint8_t* aAddress, uint32_t aWord) noexcept
{
  std::memcpy(aAddress, &aWord, 4);
}

// Gives nullptr when the field's cursor does not implement the mapper interface; FindMapper is
// handed that result as it is.
IqvMapperCursor* MapperCursorOf(TqvSqlFieldProxy* aField)
{
  return dynamic_cast<IqvMapperCursor*>(aField->GetCursor());
}

}  // namespace

// ---------------------------------------------------------------------------
// Block copiers

TqvSqlBlitFieldCopier::TqvSqlBlitFieldCopier(TqvSqlFieldProxy* aSource, TqvSqlFieldProxy* aTarget)
    : TqvSqlAbstractFieldCopier(aSource, aTarget),
      fSourceTable(aSource->GetOwner()),
      fSourceOffset(aSource->GetOffset()),
      fSourceNullOffset(aSource->GetFieldsDescriptor()->GetNullFlagsOffset()),
      fSourceIndex(aSource->GetIndex()),
      fTargetData(aTarget->GetDataAddress()),
      fTargetNulls(aTarget->GetOwner()->GetRecordBuffer() + aTarget->GetFieldsDescriptor()->GetNullFlagsOffset()),
      fTargetIndex(aTarget->GetIndex()),
      fWidth(0)
{
  // The copy is raw bytes, so both types must be equal. The width is taken from the source alone,
  // so the caller must pass a target of the same size.
  if (aSource->GetDataType() != aTarget->GetDataType())
    platform::AssertionFailure();
  fWidth = BlitWidth(aSource->GetDataType(), aSource->GetSize());
  // The target addresses stored above stay usable only while the buffer stays put. Pinning comes
  // last, so a failed check above leaves no pin behind: the destructor does not run for an object
  // whose constructor threw.
  aTarget->GetOwner()->PinRecordBuffer();
}

// Reaches the table through the target field, so the copier has to be destroyed before the
// target's table proxy.
TqvSqlBlitFieldCopier::~TqvSqlBlitFieldCopier()
{
  fTarget->GetOwner()->UnpinRecordBuffer();
}

void TqvSqlBlitFieldCopier::Copy()
{
  // Fetched anew for each record, since the source's buffer is not pinned and its address is not
  // kept.
  const uint8_t* record = fSourceTable->GetRecordBuffer();
  auto* nulls = reinterpret_cast<uint32_t*>(fTargetNulls);
  // A set bit means null. The target's data bytes then keep what an earlier row left there, and
  // only the flag tells that they do not count.
  if (qvIsBitSet(reinterpret_cast<const uint32_t*>(record + fSourceNullOffset), fSourceIndex)) {
    qvSetBit(nulls, fTargetIndex);
    return;
  }
  qvClearBit(nulls, fTargetIndex);
  std::memcpy(fTargetData, record + fSourceOffset, size_t(fWidth));
}

// Works out the flag's word and mask once instead of per record. Field index 37 gives the word 4
// bytes into the null flags (37 >> 5 is 1) and the mask 1 << 5, which is 32.
TqvSqlNarrowBlitFieldCopier::TqvSqlNarrowBlitFieldCopier(TqvSqlFieldProxy* aSource, TqvSqlFieldProxy* aTarget)
    : TqvSqlBlitFieldCopier(aSource, aTarget),
      fSourceWord(fSourceNullOffset + 4 * (fSourceIndex >> 5)),
      fSourceMask(1u << (fSourceIndex & 31)),
      fTargetWord(reinterpret_cast<uint32_t*>(fTargetNulls + 4 * (fTargetIndex >> 5))),
      fTargetMask(1u << (fTargetIndex & 31))
{
  platform::Assert(fSourceIndex < 256 && fTargetIndex < 256);
}

void TqvSqlNarrowBlitFieldCopier::Copy()
{
  const uint8_t* record = fSourceTable->GetRecordBuffer();
  if (LoadWord(record + fSourceWord) & fSourceMask) {
    *fTargetWord |= fTargetMask;
    return;
  }
  *fTargetWord &= ~fTargetMask;
  // Whole words first, then single bytes.
  const uint8_t* source = record + fSourceOffset;
  // A width of 10 moves words at 0 and 4, then the bytes at 8 and 9, so nothing beyond the field
  // is touched.
  int32_t i = 0;
  for (; i + 4 <= fWidth; i += 4)
    StoreWord(fTargetData + i, LoadWord(source + i));
  for (; i < fWidth; ++i)
    fTargetData[i] = source[i];
}

// ---------------------------------------------------------------------------
// Map copiers

TqvSqlMapFieldCopier::TqvSqlMapFieldCopier(TqvSqlFieldProxy* aSource, TqvSqlFieldProxy* aTarget)
    : TqvSqlAbstractFieldCopier(aSource, aTarget),
      fSourceTable(aSource->GetOwner()),
      fSourceOffset(aSource->GetOffset()),
      fSourceNullOffset(aSource->GetFieldsDescriptor()->GetNullFlagsOffset()),
      fSourceIndex(aSource->GetIndex()),
      fTargetData(aTarget->GetDataAddress()),
      fTargetNulls(aTarget->GetOwner()->GetRecordBuffer() + aTarget->GetFieldsDescriptor()->GetNullFlagsOffset()),
      fTargetIndex(aTarget->GetIndex())
{
  // Checking mode, the source column's value into the target column.
  fMapper = TqvBaseFieldMapper::FindMapper(aSource->GetFieldDescriptor(), MapperCursorOf(aSource),
                                           aTarget->GetFieldDescriptor(), MapperCursorOf(aTarget), nullptr,
                                           fConverter);
  // An empty converter means that no conversion exists between the two columns. Raising before the
  // pin below keeps the pin count balanced.
  if (fConverter.IsEmpty())
    throw EqvSqlMapFieldCopierException(qvErrInvalidFieldXForm);
  aTarget->GetOwner()->PinRecordBuffer();
}

TqvSqlMapFieldCopier::~TqvSqlMapFieldCopier()
{
  fTarget->GetOwner()->UnpinRecordBuffer();
}

// Expects the target's null flag to be cleared already, as it only ever sets it.
void TqvSqlMapFieldCopier::Convert(const uint8_t* aSourceRecord)
{
  const TqvErrorCode code = fConverter(aSourceRecord + fSourceOffset, fTargetData);
  if (code == qvErrNone)
    return;
  // Result 1 is not an error here: it makes the target null. Other codes besides qvErrNone are
  // raised, with the target's flag left cleared.
  if (code == 1) {
    uint8_t* address = fTargetNulls + 4 * (fTargetIndex >> 5);
    StoreWord(address, LoadWord(address) | (1u << (fTargetIndex & 31)));
    return;
  }
  throw EqvSqlMapFieldCopierException(code);
}

void TqvSqlMapFieldCopier::Copy()
{
  const uint8_t* record = fSourceTable->GetRecordBuffer();
  auto* nulls = reinterpret_cast<uint32_t*>(fTargetNulls);
  if (qvIsBitSet(reinterpret_cast<const uint32_t*>(record + fSourceNullOffset), fSourceIndex)) {
    qvSetBit(nulls, fTargetIndex);
    return;
  }
  // Must come before Convert; clearing afterwards would wipe out a null that the converter
  // reported.
  qvClearBit(nulls, fTargetIndex);
  Convert(record);
}

TqvSqlNarrowMapFieldCopier::TqvSqlNarrowMapFieldCopier(TqvSqlFieldProxy* aSource, TqvSqlFieldProxy* aTarget)
    : TqvSqlMapFieldCopier(aSource, aTarget),
      fSourceWord(fSourceNullOffset + 4 * (fSourceIndex >> 5)),
      fSourceMask(1u << (fSourceIndex & 31)),
      fTargetWord(reinterpret_cast<uint32_t*>(fTargetNulls + 4 * (fTargetIndex >> 5))),
      fTargetMask(1u << (fTargetIndex & 31))
{
  platform::Assert(fSourceIndex < 256 && fTargetIndex < 256);
}

void TqvSqlNarrowMapFieldCopier::Copy()
{
  // Same steps as the general map copier, with the flag word and mask worked out beforehand; a
  // null source never reaches the converter.
  const uint8_t* record = fSourceTable->GetRecordBuffer();
  if (LoadWord(record + fSourceWord) & fSourceMask) {
    *fTargetWord |= fTargetMask;
    return;
  }
  *fTargetWord &= ~fTargetMask;
  Convert(record);
}

// ---------------------------------------------------------------------------
// BLOB copiers

TqvSqlBLOBFieldCopier::TqvSqlBLOBFieldCopier(TqvSqlFieldProxy* aSource, TqvSqlFieldProxy* aTarget)
    : TqvSqlAbstractFieldCopier(aSource, aTarget)
{
  if (aSource->GetDataType() != aTarget->GetDataType())
    platform::AssertionFailure();
}

void TqvSqlBLOBFieldCopier::Copy()
{
  // The target never writes into a BLOB number left in its buffer by an
  // earlier row: each copy makes a new BLOB.
  fTarget->SetNull();
  if (fSource->IsNull())
    return;
  platform::Variant value;
  fSource->GetBlobValue(value);
  // The value can still come back null for a field that is not flagged null; the target then stays
  // null.
  if (!value.IsNull())
    fTarget->SetBlobValue(value);
}

TqvSqlBLOBFieldRefCopier::TqvSqlBLOBFieldRefCopier(TqvSqlFieldProxy* aSource, TqvSqlFieldProxy* aTarget)
    : TqvSqlAbstractFieldCopier(aSource, aTarget)
{
  if (aSource->GetDataType() != aTarget->GetDataType())
    platform::AssertionFailure();
}

// Gives the target a link to the source's BLOB instead of a copy, but only when the target table
// is temporary. For any other target the contents are copied by value.
void TqvSqlBLOBFieldRefCopier::Copy()
{
  fTarget->SetNull();
  // Number 0 stands for no BLOB, and the target stays null as set above.
  const uint64_t sourceNr = fSource->GetBlobNr();
  if (sourceNr == 0)
    return;
  TqvSqlTableProxy* target = fTarget->GetOwner();
  if (!target->IsTemporary()) {
    platform::Variant value;
    fSource->GetBlobValue(value);
    if (!value.IsNull())
      fTarget->SetBlobValue(value);
    return;
  }
  auto* sourceCursor = fSource->GetOwner()->GetTableCursor();
  if (!sourceCursor)
    throw EqvSqlFieldProxyException(qvErrNotSupported);
  std::u16string tableName = sourceCursor->GetTableName();
  uint64_t linkedNr = sourceNr;
  // A link of a link leads to the BLOB the source links to.
  std::u16string external;
  if (sourceCursor->DoBlobGetExternalName(fSource->GetIndex(), external, sourceNr) == qvErrNone && !external.empty()) {
    std::u16string linkedTable;
    uint64_t linked = 0;
    const TqvErrorCode code = sourceCursor->WithReadAccess([&] {
      return sourceCursor->GetBlobHandler()->GetLinkBlobInfo(sourceCursor->ReadTransaction(), fSource->GetIndex(),
                                                             linkedTable, linked, sourceNr)
                 ? qvErrNone
                 : qvErrNotSupported;
    });
    // A failed lookup is not raised: the table name and number then still name the source's own
    // BLOB, and the link is made to that.
    if (code == qvErrNone) {
      tableName = linkedTable;
      linkedNr = linked;
    }
  }
  uint64_t created = 0;
  if (TqvErrorCode code = fTarget->GetCursor()->DoBlobCreateLink(fTarget->GetIndex(), created, linkedNr, tableName);
      code != qvErrNone)
    throw EqvSqlFieldProxyException(code);
  fTarget->SetBlobNr(created);
}

// Passes the value through a Variant, so the two fields need not share a type or layout. AddField
// uses it when either table is a system table.
void TqvSqlCalcFieldCopier::Copy()
{
  platform::Variant value;
  fSource->GetValue(value);
  fTarget->SetValue(value, false, true);
}

// ---------------------------------------------------------------------------
// The record copier

TqvSqlRecordCopier::~TqvSqlRecordCopier() = default;

// The order of calls matters: a block move stays possible only while pairs arrive in field order.
// Once fNotBlittable is set, no later field clears it.
void TqvSqlRecordCopier::AddField(TqvSqlFieldProxy* aSource, TqvSqlFieldProxy* aTarget)
{
  TqvSqlTableProxy* source = aSource->GetOwner();
  TqvSqlTableProxy* target = aTarget->GetOwner();
  std::unique_ptr<TqvSqlAbstractFieldCopier> copier;
  const bool narrow = aSource->GetIndex() < 256 && aTarget->GetIndex() < 256;
  if (source->IsSystemTable() || target->IsSystemTable()) {
    fNotBlittable = true;
    const TqvFieldType type = aSource->GetDataType();
    if (type == aTarget->GetDataType() && aSource->GetSize() == aTarget->GetSize() && !source->IsSystemTable() &&
        !target->IsSystemTable()) {
      if (type == qvtBlob || type == qvtBlobGraphic)
        copier = fCopyBlobsByValue
                     ? std::unique_ptr<TqvSqlAbstractFieldCopier>(new TqvSqlBLOBFieldCopier(aSource, aTarget))
                     : std::unique_ptr<TqvSqlAbstractFieldCopier>(new TqvSqlBLOBFieldRefCopier(aSource, aTarget));
      else if (type == qvtBlobMemo || type == qvtBlobWideMemo)
        copier = std::make_unique<TqvSqlBLOBFieldCopier>(aSource, aTarget);
      else if (narrow)
        copier = std::make_unique<TqvSqlNarrowBlitFieldCopier>(aSource, aTarget);
      else
        copier = std::make_unique<TqvSqlBlitFieldCopier>(aSource, aTarget);
    } else {
      copier = std::make_unique<TqvSqlCalcFieldCopier>(aSource, aTarget);
    }
  } else {
    // Once a source is found to read a system table, the switch to copying by value stays on for
    // the fields added after it too.
    if (!fCopyBlobsByValue)
      if (auto* reader = dynamic_cast<IqvSqlSystemTableReader*>(source->GetOwner()); reader && reader->UsesSystemTable())
        fCopyBlobsByValue = true;
    const bool sourceBlob = IsBlobType(aSource->GetDataType());
    // Links are made only within one database, and only for a BLOB that a non-temporary table
    // holds or that is itself a link. A BLOB stored in a temporary table goes through the mapper
    // instead.
    if (!fCopyBlobsByValue && source->GetDatabase() == target->GetDatabase() && sourceBlob &&
        (!source->IsTemporary() || aSource->IsBlobLink())) {
      copier = std::make_unique<TqvSqlBLOBFieldRefCopier>(aSource, aTarget);
      fNotBlittable = true;
    } else {
      if (narrow)
        copier = std::make_unique<TqvSqlNarrowMapFieldCopier>(aSource, aTarget);
      else
        copier = std::make_unique<TqvSqlMapFieldCopier>(aSource, aTarget);
      if (sourceBlob || IsBlobType(aTarget->GetDataType()))
        fHasBlob = true;
      if (!fNotBlittable) {
        // Both indexes must equal the next expected one, with the same real type and units. If 3
        // is expected and the pair is 4 to 4, the block move is ruled out for good. A BLOB source
        // rules it out as well, since a raw move would only duplicate its reference.
        if (!sourceBlob && aSource->GetIndex() == fNextExpectedField && aTarget->GetIndex() == fNextExpectedField &&
            aSource->GetRealType() == aTarget->GetRealType() && aSource->GetUnits() == aTarget->GetUnits())
          ++fNextExpectedField;
        else
          fNotBlittable = true;
      }
    }
  }
  if (!fSource) {
    fSource = source;
    fTarget = target;
  } else if (fSource != source || fTarget != target) {
    // A block move involves exactly one source and one target buffer, so fields from a second
    // table force copying field by field.
    fNotBlittable = true;
  }
  fCopiers.push_back(std::move(copier));
}

void TqvSqlRecordCopier::Prepare()
{
  fPrepared = true;
  // The count check catches fields left out at the end: with five source fields, all five must
  // have been accepted in order. Equal record lengths keep the move inside both buffers.
  fWholeRecord = !fCopiers.empty() && !fNotBlittable && fSource->GetRecordLength() == fTarget->GetRecordLength() &&
                 fSource->GetFieldCount() == fNextExpectedField;
  fMoveLength = fWholeRecord ? fSource->GetRecordLength() : 0;
}

void TqvSqlRecordCopier::CopyRecord()
{
  if (!fPrepared)
    Prepare();
  if (fWholeRecord) {
    std::memmove(fTarget->GetRecordBuffer(), fSource->GetRecordBuffer(), size_t(fMoveLength));
    ++fBlockMoves;
    return;
  }
  // If a copier raises, the fields before it have already been written to the target's buffer.
  for (const auto& copier : fCopiers)
    copier->Copy();
}

}  // namespace quill
