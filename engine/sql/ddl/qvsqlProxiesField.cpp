/*
 * Reads and writes single columns of a table proxy's current record as variants, using an offset,
 * a NULL bit and a length taken from the field descriptor. Ordinary values are converted straight
 * in the record buffer, while BLOB columns keep only a number there and move their bytes through
 * the cursor. Rebind must run again after the owner changes its cursor, because the descriptor
 * pointers and layout are copied into each proxy. Names are resolved through a sorted index shared
 * by the proxies on one root table, with a linear search as fallback.
 */
#include "engine/sql/ddl/qvsqlProxiesField.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <mutex>

#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/foundation/schema/qvsdVariantConvert.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/qvsqlException.h"
#include "engine/storage/engines/qvsdDefaultValueEngine.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/CodePages.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvSqlFieldProxy, TqvObject)
QV_IMPLEMENT_CLASS(TqvSQLFieldList, TqvObject)
QV_IMPLEMENT_CLASS(TqvSqlFieldProxyListExtender, TqvBaseEngineExtender)

namespace {

// For these types the record bytes hold a BLOB number and not the value, so the generic
// conversions must not be run on them.
bool IsFieldBlobType(TqvFieldType aType) noexcept
{
  return aType == qvtBlob || aType == qvtBlobMemo || aType == qvtBlobGraphic || aType == qvtBlobWideMemo;
}

// A stored code page of 0, which is also what a field without locale gets in Rebind, selects the
// system's ANSI code page.
uint32_t CodePageOrSystem(uint16_t aCodePage)
{
  return aCodePage != 0 ? aCodePage : platform::GetACP();
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvSqlFieldProxy

TqvSqlFieldProxy::TqvSqlFieldProxy(TqvSqlTableProxy* aOwner, int32_t aIndex) : fOwner(aOwner), fIndex(aIndex)
{
  // Rebind dereferences the owner's fields descriptor at once, so the owner must already have its
  // cursor and descriptors when a field proxy is made.
  Rebind();
}

// Rebind is not called here: fCursor, fFields and fField stay null. A subclass must override the
// virtual methods that go through them, such as GetName, IsHidden and SetNull, before anything
// calls them.
TqvSqlFieldProxy::TqvSqlFieldProxy(TqvSqlTableProxy* aOwner, int32_t aIndex, TqvFieldType aType, int32_t aSize)
    : fOwner(aOwner), fIndex(aIndex), fType(aType), fRealType(aType), fIsBlob(IsFieldBlobType(aType)), fLength(aSize),
      fUnits(aSize)
{
}

void TqvSqlFieldProxy::Rebind()
{
  // The cached group position was found by the old column name, so it is dropped before the new
  // descriptors are taken.
  fGroupIndex = nullptr;
  fGroupFields = nullptr;
  fGroupPosition = -1;
  fCursor = fOwner->GetCursor();
  fFields = fOwner->GetFieldsDescriptor();
  fField = fFields->GetField(fIndex);
  fRealType = fField->GetType();
  // From here on conversions see these two types as plain unsigned 32-bit values; fRealType is the
  // one place that keeps the difference.
  fType = (fRealType == qvtAutoInc || fRealType == qvtRecRev) ? qvtWord32 : fRealType;
  fIsBlob = IsFieldBlobType(fType);
  fOffset = fField->GetOffset();
  // The NULL bitmap is an array of 32-bit words indexed by column number. Column 37 gives word 37
  // >> 5 = 1, so 4 bytes past the start of the flags, and bit 37 & 31 = 5, mask 0x20.
  fNullWordOffset = fFields->GetNullFlagsOffset() + 4 * (fIndex >> 5);
  fNullMask = 1u << (fIndex & 31);
  fLength = fField->GetLength();
  fUnits = fField->GetUnits();
  fDecimals = fField->GetDecPl();
  fLocale = fField->GetLocaleDescriptor();
  fCodePage = fLocale ? fField->GetStorageCodePage() : 0;
}

std::u16string TqvSqlFieldProxy::GetName() const
{
  return fField->GetName();
}

std::u16string TqvSqlFieldProxy::GetDescription() const
{
  return fField->GetDescription();
}

bool TqvSqlFieldProxy::IsHidden() const
{
  // The descriptor's flag marks a hidden column.
  return fField->GetFlag();
}

IqvSqlTableProxy* TqvSqlFieldProxy::GetTableProxy() const
{
  return fOwner;
}

int32_t TqvSqlFieldProxy::GetLocaleId() const
{
  return fLocale ? static_cast<int32_t>(fLocale->GetLocale()) : 2048;
}

// The buffer is asked for on each call and not kept, so a caller should not hold the result across
// a change of the owner's record buffer.
uint8_t* TqvSqlFieldProxy::GetDataAddress() const
{
  return fOwner->GetRecordBuffer() + fOffset;
}

bool TqvSqlFieldProxy::NullIn(const uint8_t* aRecord) const noexcept
{
  uint32_t word;
  // Copied with memcpy because the word's address in the record need not be aligned for a 32-bit
  // read.
  std::memcpy(&word, aRecord + fNullWordOffset, 4);
  return (word & fNullMask) != 0;
}

void TqvSqlFieldProxy::SetNullIn(uint8_t* aRecord, bool aNull) const noexcept
{
  uint32_t word;
  std::memcpy(&word, aRecord + fNullWordOffset, 4);
  // One word carries the flags of up to 32 columns, so it is read, changed in a single bit and
  // written back; the neighbours' flags must survive.
  word = aNull ? (word | fNullMask) : (word & ~fNullMask);
  std::memcpy(aRecord + fNullWordOffset, &word, 4);
}

bool TqvSqlFieldProxy::IsNull() const
{
  return NullIn(fOwner->GetRecordBuffer());
}

// Works on the virtual GetSize, so a subclass that overrides the size changes this result too. A
// WideString of 42 bytes gives 336, an Int32 of 4 bytes gives 16.
int32_t TqvSqlFieldProxy::GetScaledSize() const
{
  switch (fType) {
    case qvtBlobMemo:
    case qvtShortString:
    case qvtNullString:
    case qvtWideString:
    case qvtBlobWideMemo:
      return 8 * GetSize();
    case qvtGuid:
      return 320;
    default:
      return 4 * GetSize();
  }
}

// For a BLOB column this wipes the BLOB number without freeing the BLOB itself. Call FreeBlob
// first when the record still refers to one, as SetValue and SetBlobValue do.
void TqvSqlFieldProxy::SetNull()
{
  uint8_t* record = fOwner->GetRecordBuffer();
  std::memset(record + fOffset, 0, size_t(fLength));
  fFields->SetRecordFieldNull(fIndex, record, true);
}

// Has two sources: a group key, or the owner's current record. aUseType and aType matter only for
// a non-BLOB value of the current record; group keys and BLOBs are read by the field's own type.
void TqvSqlFieldProxy::GetValue(const TqvSqlGroupKey* aGroupKey, bool aUseType, platform::Variant& aValue,
                                TqvFieldType aType) const
{
  if (aGroupKey) {
    // The groups of one grouping share index and fields descriptor: the
    // name search runs once for them.
    if (aGroupKey->Index != fGroupIndex || aGroupKey->Fields != fGroupFields) {
      // Fills the mutable cache from a const method, so one proxy must not serve two threads at
      // once. A result of -1 is cached as well, and the error below is then raised again without a
      // new search.
      fGroupPosition = GroupKeyPosition(*aGroupKey);
      fGroupIndex = aGroupKey->Index;
      fGroupFields = aGroupKey->Fields;
    }
    const int32_t position = fGroupPosition;
    if (position < 0)
      throw EqvInternalSQLException(u"Referenced field \"" + GetName() + u"\" must be in the grouping list.");
    // The bitmap at the start of the key is indexed by key field position, not by column number,
    // which is why the position had to be found first.
    if (qvIsBitSet(reinterpret_cast<const uint32_t*>(aGroupKey->Key), position)) {
      aValue = platform::Variant::Null();
      return;
    }
    // The key data has the table record's layout, so the field's ordinary record offset applies
    // once KeyDataOffset has skipped the part before it.
    VariantFromNative(fType, fCodePage, fUnits, aValue, fLength,
                      aGroupKey->Key + aGroupKey->KeyDataOffset + fOffset, fDecimals);
    return;
  }
  const uint8_t* record = fOwner->GetRecordBuffer();
  if (NullIn(record)) {
    aValue = platform::Variant::Null();
    return;
  }
  // The NULL test comes first, so GetBlobValue is reached only for a field whose flag is clear; it
  // still answers NULL for number 0 or length 0.
  if (fIsBlob) {
    GetBlobValue(aValue);
    return;
  }
  VariantFromNative(aUseType ? aType : fType, fCodePage, fUnits, aValue, fLength, record + fOffset, fDecimals);
}

// Matches by name because the key's fields descriptor may number its columns differently from this
// field's. With key fields on columns 7 and 3, the field named like column 3 gets position 1, its
// place in the key. Key fields whose number is outside the descriptor are skipped.
int32_t TqvSqlFieldProxy::GroupKeyPosition(const TqvSqlGroupKey& aGroupKey) const
{
  auto* key = dynamic_cast<TqvCompKeyDescriptor*>(aGroupKey.Index ? aGroupKey.Index->GetKeyDescriptor() : nullptr);
  if (!key || !aGroupKey.Fields)
    return -1;
  const std::u16string name = GetName();
  for (int32_t i = 0; i < key->GetKeyFieldCount(); ++i) {
    const int32_t fieldNumber = key->GetKeyField(i)->GetFieldNumber();
    if (fieldNumber >= 0 && fieldNumber < aGroupKey.Fields->GetFieldCount() &&
        platform::SameText(aGroupKey.Fields->GetField(fieldNumber)->GetName(), name))
      return i;
  }
  return -1;
}

// The read-only check is made here and in SetNativeValue, not in the three-argument SetValue, so
// code calling that one directly must have settled the matter itself. Flags of 0 mean no
// truncation and decimals applied.
void TqvSqlFieldProxy::SetValue(const platform::Variant& aValue, uint32_t aFlags)
{
  if (fCursor && fCursor->IsReadOnly())
    throw EqvInternalSQLException(u"The value of column %s.%s cannot be modified in this context",
                                  {fOwner->GetTableName(), GetName()});
  SetValue(aValue, (aFlags & qvSqlSetAllowTruncation) != 0, (aFlags & qvSqlSetIgnoreDecimals) == 0);
}

bool TqvSqlFieldProxy::SetValue(const platform::Variant& aValue, bool aAllowTruncation, bool aApplyDecimals)
{
  if (VariantIsEmptyOrNull(aValue)) {
    // The BLOB has to be freed while its number is still in the record, since SetNull zeroes that
    // number.
    if (fIsBlob)
      FreeBlob();
    SetNull();
    return false;
  }
  if (fIsBlob) {
    SetBlobValue(aValue);
    return true;
  }
  uint8_t* record = fOwner->GetRecordBuffer();
  // An integer into an integer column it fits (a count, a key read back):
  // its bytes as the conversion writes them, without it.
  if (const platform::TVarType type = aValue.Type();
      (type == platform::varInt64 || type == platform::varInteger) && (fType == qvtInt64 || fType == qvtInt32)) {
    const int64_t value = type == platform::varInteger ? int64_t(aValue.AsInteger()) : aValue.AsInt64();
    const int32_t width = fType == qvtInt64 ? 8 : 4;
    // An Int32 column takes this path only for values in its range. 2147483648 falls through to
    // the general conversion, which decides what happens to it.
    if (fLength >= width && (width == 8 || (value >= INT32_MIN && value <= INT32_MAX))) {
      static_assert(std::endian::native == std::endian::little, "integers are stored little-endian");
      fFields->SetRecordFieldNull(fIndex, record, false);
      // On a little-endian machine the low bytes come first, so copying 4 of the 8 bytes yields
      // the right Int32, negative values included: -1 gives FF FF FF FF.
      std::memcpy(record + fOffset, &value, size_t(width));
      return true;
    }
  }
  // A text into a wide-text column that holds it and does not trim it: its
  // units as the conversion writes them, without the database's formats
  // (a text is its own text under any of them).
  if (aValue.Type() == platform::varString && fType == qvtWideString && !(aApplyDecimals && fDecimals > 0)) {
    const std::u16string& text = aValue.AsStringRef();
    // Two bytes stay reserved for the terminating zero. A column of 42 bytes holds at most 40
    // bytes, or 20 units; longer text goes to the conversion, which knows aAllowTruncation.
    if (fLength >= 2 && text.size() * 2 <= size_t(fLength - 2)) {
      static_assert(std::endian::native == std::endian::little, "the units are stored as UTF-16LE");
      fFields->SetRecordFieldNull(fIndex, record, false);
      // The whole field is cleared first so that no tail of a longer earlier text remains behind
      // the new one, and the terminator is in place.
      std::memset(record + fOffset, 0, size_t(fLength));
      std::memcpy(record + fOffset, text.data(), text.size() * 2);
      return true;
    }
  }
  // The flag is cleared before the conversion runs, so it is already off when the conversion
  // throws.
  fFields->SetRecordFieldNull(fIndex, record, false);
  try {
    VariantToNativeUsingFormat(fOwner->GetDatabase()->GetFormatSettings(), fType, fCodePage, fUnits, fLength,
                               record + fOffset, aValue, aApplyDecimals ? fDecimals : 0, aAllowTruncation);
  } catch (const std::exception& e) {
    // The field stays as the conversion left it: a text field zero-filled,
    // other types unchanged; it is not NULL.
    throw EqvInternalSQLException(platform::Utf8ToUtf16(e.what()) + u" [Field: " + GetName() + u"]");
  }
  return true;
}

// Copies a value without going through a variant. The record is written only after the checks have
// passed, so on false it is unchanged and the caller can fall back to SetValue. aType is compared
// with the handled type, so an AutoInc column counts as Word32 and is refused.
bool TqvSqlFieldProxy::SetNativeValue(TqvFieldType aType, const uint8_t* aData, int32_t aLength)
{
  if (aType != fType || fIsBlob || (fCursor && fCursor->IsReadOnly()))
    return false;
  uint8_t* record = fOwner->GetRecordBuffer();
  switch (fType) {
    case qvtInt16:
    case qvtInt32:
    case qvtInt64: {
      // The value's own width: the bytes past it are not read.
      const int32_t width = fType == qvtInt16 ? 2 : fType == qvtInt32 ? 4 : 8;
      if (aLength < width || fLength < width)
        return false;
      std::memcpy(record + fOffset, aData, size_t(width));
      break;
    }
    case qvtWideString: {
      // The text up to its first zero character; with decimals (the fixed
      // form) without trailing blanks. Both are little-endian UTF-16.
      static_assert(std::endian::native == std::endian::little, "the units are read as UTF-16LE");
      // Units are fetched with memcpy since aData may start at an odd address.
      const auto unitAt = [aData](size_t aIndex) {
        uint16_t unit;
        std::memcpy(&unit, aData + 2 * aIndex, 2);
        return unit;
      };
      size_t count = 0;
      // An odd last byte is ignored: 7 bytes give at most 3 units.
      const size_t limit = size_t(aLength) / 2;
      while (count < limit && unitAt(count) != 0)
        ++count;
      // With decimals set, "AB" followed by two blanks is stored as "AB"; without them the blanks
      // are kept.
      if (fDecimals > 0)
        while (count > 0 && unitAt(count - 1) == uint16_t(' '))
          --count;
      // Text that does not fit is refused by the conversion, with its text.
      if (fLength < 2 || count * 2 > size_t(fLength - 2))
        return false;
      std::memcpy(record + fOffset, aData, count * 2);
      // The size check above left at least two bytes, so this fill both ends the text and removes
      // what an earlier value left.
      std::memset(record + fOffset + count * 2, 0, size_t(fLength) - count * 2);
      break;
    }
    default:
      return false;
  }
  fFields->SetRecordFieldNull(fIndex, record, false);
  return true;
}

// Without a handler, or without a default engine for this column, the field becomes NULL and the
// answer is false. Otherwise the handler writes into the record itself and its answer is passed
// on.
bool TqvSqlFieldProxy::ApplyDefault()
{
  TqvDefaultValueHandler* defaults = fCursor ? fCursor->GetDefaultValueHandler() : nullptr;
  if (!defaults || !defaults->GetFieldEngine(fIndex)) {
    SetNull();
    return false;
  }
  return defaults->ApplyFieldDefault(fOwner->GetRecordBuffer(), fIndex);
}

// ---------------------------------------------------------------------------
// BLOB columns

uint64_t TqvSqlFieldProxy::GetBlobNr() const
{
  const uint8_t* record = fOwner->GetRecordBuffer();
  // A set NULL flag wins over whatever bytes the record holds, so callers have a single test,
  // number 0, for "no BLOB".
  if (fFields->IsRecordFieldNull(fIndex, record))
    return 0;
  return uint64_t(qvLoadInt64(record + fOffset));
}

// Changes only the reference in the record. A BLOB whose number is overwritten here is not freed,
// so the caller must have dealt with it.
void TqvSqlFieldProxy::SetBlobNr(uint64_t aBlobNr)
{
  if (aBlobNr == 0) {
    SetNull();
    return;
  }
  uint8_t* record = fOwner->GetRecordBuffer();
  qvStoreInt64(record + fOffset, int64_t(aBlobNr));
  fFields->SetRecordFieldNull(fIndex, record, false);
}

void TqvSqlFieldProxy::RaiseBlob(TqvErrorCode aCode) const
{
  throw EqvSqlFieldProxyException(aCode);
}

void TqvSqlFieldProxy::GetBlobValue(platform::Variant& aValue) const
{
  const uint64_t blobNr = GetBlobNr();
  if (blobNr == 0) {
    aValue = platform::Variant::Null();
    return;
  }
  uint32_t length = 0;
  // A failed length query raises: an unassigned value would pass for a
  // value.
  if (TqvErrorCode code = fCursor->DoBlobGetLength(fIndex, length, false, blobNr); code != qvErrNone)
    RaiseBlob(code);
  if (length == 0) {
    aValue = platform::Variant::Null();
    return;
  }
  platform::TMemoryStream stream;
  if (TqvErrorCode code = fCursor->DoBlobRead(fIndex, 0, false, &stream, length, blobNr); code != qvErrNone)
    RaiseBlob(code);
  const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
  // Takes the smaller of the bytes delivered and the length asked for, so a short read never leads
  // past the end of the stream's memory.
  const size_t size = std::min<size_t>(size_t(stream.Size()), length);
  if (fType == qvtBlobWideMemo) {
    // Whole UTF-16 units only: 7 bytes make 3 characters and the last byte is dropped.
    std::u16string text(size / 2, u'\0');
    std::memcpy(text.data(), bytes, text.size() * 2);
    aValue = platform::Variant(std::move(text));
  } else if (fType == qvtBlobMemo) {
    std::u16string text;
    platform::MultiByteToWide(CodePageOrSystem(fCodePage),
                              std::string_view(reinterpret_cast<const char*>(bytes), size), text);
    aValue = platform::Variant(std::move(text));
  } else {
    aValue = platform::Variant::FromBytes(std::vector<uint8_t>(bytes, bytes + size), 1);
  }
}

void TqvSqlFieldProxy::BlobBytes(const platform::Variant& aValue, std::string& aBytes) const
{
  if (aValue.Type() == platform::varByteArray) {
    const std::vector<uint8_t>& bytes = aValue.AsBytes();
    // The high bound counted from the first element: byte arrays here have
    // bounds 1 .. length.
    const int64_t count = std::clamp<int64_t>(int64_t(aValue.HighBound()), 0, int64_t(bytes.size()));
    aBytes.assign(reinterpret_cast<const char*>(bytes.data()), size_t(count));
    return;
  }
  // Values other than byte arrays, numbers and dates among them, become text first, in the
  // database's formats.
  const std::u16string text = aValue.AsString(fOwner->GetDatabase()->GetFormatSettings());
  if (fType == qvtBlobMemo) {
    aBytes.clear();
    // Empty text skips the conversion, so it gives zero bytes and cannot raise the code page
    // error.
    if (!text.empty() && !platform::WideToMultiByte(CodePageOrSystem(fCodePage), text, aBytes))
      throw EqvInternalSQLException(u"Code page conversion failed [Field: " + GetName() + u"]");
    return;
  }
  aBytes.assign(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

void TqvSqlFieldProxy::SetBlobValue(const platform::Variant& aValue)
{
  std::string bytes;
  // The bytes are made before any cursor operation, so a value that cannot be converted raises
  // while the old BLOB and the record are still untouched.
  BlobBytes(aValue, bytes);
  const uint64_t blobNr = GetBlobNr();
  const auto count = static_cast<uint32_t>(bytes.size());
  if (blobNr == 0) {
    // Empty content is stored as NULL and not as a BLOB of length 0. An empty text written here
    // therefore reads back as NULL.
    if (count == 0) {
      SetNull();
      return;
    }
    uint64_t created = 0;
    if (TqvErrorCode code = fCursor->DoBlobCreate(fIndex, created); code != qvErrNone)
      RaiseBlob(code);
    if (TqvErrorCode code = fCursor->DoBlobWrite(fIndex, 0, count, bytes.data(), created); code != qvErrNone) {
      // The new BLOB goes again: nothing of the failed value stays.
      fCursor->DoBlobFree(fIndex, created);
      RaiseBlob(code);
    }
    // The number enters the record only after the write has succeeded, so the record never refers
    // to the BLOB that the failure branch frees.
    SetBlobNr(created);
    return;
  }
  if (count == 0) {
    FreeBlob();
    SetNull();
    return;
  }
  uint32_t length = 0;
  if (TqvErrorCode code = fCursor->DoBlobGetLength(fIndex, length, false, blobNr); code != qvErrNone)
    RaiseBlob(code);
  // An existing BLOB is rewritten in place and keeps its number. Going from 100 bytes to 40, it is
  // cut to 40 first, or old bytes 40 to 99 would stay behind the new ones; for equal or longer
  // content the write alone is enough.
  if (count < length)
    if (TqvErrorCode code = fCursor->DoBlobTruncate(fIndex, count, blobNr); code != qvErrNone)
      RaiseBlob(code);
  if (TqvErrorCode code = fCursor->DoBlobWrite(fIndex, 0, count, bytes.data(), blobNr); code != qvErrNone)
    RaiseBlob(code);
}

// Leaves the BLOB number in the record. The caller must follow with SetNull or a new number,
// otherwise the record refers to a freed BLOB.
void TqvSqlFieldProxy::FreeBlob()
{
  const uint64_t blobNr = GetBlobNr();
  if (blobNr == 0)
    return;
  if (TqvErrorCode code = fCursor->DoBlobFree(fIndex, blobNr); code != qvErrNone)
    RaiseBlob(code);
}

// A BLOB counts as a link when the cursor reports a non-empty external name. A failed query
// answers false and does not raise, unlike the other BLOB operations.
bool TqvSqlFieldProxy::IsBlobLink() const
{
  const uint64_t blobNr = GetBlobNr();
  if (blobNr == 0)
    return false;
  std::u16string name;
  if (fCursor->DoBlobGetExternalName(fIndex, name, blobNr) != qvErrNone)
    return false;
  return !name.empty();
}

// ---------------------------------------------------------------------------
// Field list and the shared name index

int32_t TqvSQLFieldList::Add(std::unique_ptr<TqvSqlFieldProxy> aField)
{
  fFields.push_back(std::move(aField));
  return GetCount() - 1;
}

TqvSqlFieldProxy* TqvSQLFieldList::FieldByName(std::u16string_view aName) const
{
  if (!fOwner->IsTemporary() && !fOwner->IsSystemTable())
    if (TqvSqlFieldProxyListExtender* index = GetFieldNameIndex(fOwner)) {
      const int32_t position = index->Find(aName);
      // The index may have been built through another proxy, so its position is checked against
      // this list's own count. A miss is not final: the search below still runs, for example once
      // the index has been emptied.
      if (position >= 0 && position < GetCount())
        return fFields[size_t(position)].get();
    }
  for (const auto& field : fFields)
    if (platform::SameText(field->GetName(), aName))
      return field.get();
  return nullptr;
}

TqvSqlFieldProxyListExtender::TqvSqlFieldProxyListExtender(TqvServerRootTable* aRootTable,
                                                           TqvSqlTableProxy* aTableProxy)
    : TqvBaseEngineExtender(nullptr, aRootTable)
{
  // A field list of the table through the factory, as the proxy's own.
  TqvFieldsDescriptor* fields = aTableProxy->GetFieldsDescriptor();
  fNames.reserve(size_t(fields->GetFieldCount()));
  for (int32_t i = 0; i < fields->GetFieldCount(); ++i) {
    // The proxy is made only to obtain the name as the factory's fields report it and dies at the
    // end of each turn. The entries keep copies and numbers, so the index does not depend on
    // aTableProxy staying alive.
    std::unique_ptr<TqvSqlFieldProxy> field = qvCreateSqlFieldProxy(aTableProxy, i);
    fNames.push_back({platform::UpperCase(field->GetName()), i});
  }
  // Orders by plain UTF-16 unit values. Find searches with CompareWithUpper, which must keep to
  // this same order or the binary search would miss names.
  std::sort(fNames.begin(), fNames.end(),
            [](const TEntry& a, const TEntry& b) { return a.UpperName < b.UpperName; });
}

TqvErrorCode TqvSqlFieldProxyListExtender::Notify(uint8_t aEvent, bool, TqvNotifyArgs)
{
  if (aEvent == qvevObjectDestroying) {
    fNames.clear();
    fNames.shrink_to_fit();
  }
  return qvErrNone;
}

namespace {

// An upper-case name against a name in any ASCII case, as the upper-case
// texts compare (<0, 0, >0); no upper-case copy is made.
int CompareWithUpper(std::u16string_view aUpper, std::u16string_view aName) noexcept
{
  const size_t common = std::min(aUpper.size(), aName.size());
  for (size_t i = 0; i < common; ++i) {
    const char16_t c = aName[i];
    const char16_t upper = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    if (aUpper[i] != upper)
      return aUpper[i] < upper ? -1 : 1;
  }
  // With an equal common part the shorter name comes first, as in std::u16string's own order: "ID"
  // before "IDX".
  return aUpper.size() == aName.size() ? 0 : aUpper.size() < aName.size() ? -1 : 1;
}

}  // namespace

// lower_bound stops at the first entry not less than aName, which may be a different name, hence
// the second comparison. No lock is taken, as the entries do not change between construction and
// the destroying event.
int32_t TqvSqlFieldProxyListExtender::Find(std::u16string_view aName) const
{
  auto it = std::lower_bound(fNames.begin(), fNames.end(), aName, [](const TEntry& a, std::u16string_view b) {
    return CompareWithUpper(a.UpperName, b) < 0;
  });
  if (it == fNames.end() || CompareWithUpper(it->UpperName, aName) != 0)
    return -1;
  return it->Position;
}

TqvSqlFieldProxyListExtender* GetFieldNameIndex(TqvSqlTableProxy* aTableProxy)
{
  TqvServerTableCursor* cursor = aTableProxy->GetTableCursor();
  TqvServerRootTable* root = cursor ? cursor->GetRootTable() : nullptr;
  if (!root)
    return nullptr;
  // Proxies of several sessions may meet on one root table: the first makes
  // the index, under one lock for the find-or-make step.
  static std::mutex makeLock;
  // The lock covers both the search and the construction. Released in between, two sessions could
  // each miss the index and attach one of their own. It is one lock for all root tables, so builds
  // for different tables also wait for each other.
  std::lock_guard<std::mutex> guard(makeLock);
  if (auto* found = root->FindExtender<TqvSqlFieldProxyListExtender>())
    return found;
  // The index belongs to the root table from here on; callers use the pointer but must not delete
  // it.
  return new TqvSqlFieldProxyListExtender(root, aTableProxy);
}

std::unique_ptr<TqvSqlFieldProxy> qvCreateSqlFieldProxy(TqvSqlTableProxy* aOwner, int32_t aIndex)
{
  return std::make_unique<TqvSqlFieldProxy>(aOwner, aIndex);
}

}  // namespace quill
