/*
 * Converts field values where at least one side is a BLOB, and registers a mapper class for each
 * supported pair of field types. GetConverter checks the types and builds the mapper, whose
 * constructor hands back a routine together with the mapper as its data. For each record that
 * routine reads the source BLOB or string, converts the text if needed, and either stores a new
 * BLOB number or passes the text to an owned string mapper. The mapper's buffers are reused from
 * record to record, so views into them last only until the next value.
 */
#include "engine/mappers/qvsrFieldMapper.h"

#include <cstring>
#include <initializer_list>

#include "engine/foundation/qvllWideString.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/mappers/qvsdFieldMapperString.h"
#include "engine/mappers/qvsdFieldMapperValues.h"
#include "engine/mappers/qvsrMapperCursor.h"

namespace quill {

using namespace mappers;

QV_IMPLEMENT_CLASS_META(TqvBlobMapper, TqvBaseFieldMapper, TqvFieldMapperClass, &TqvBlobMapper::GetConverter)

namespace {

// The types accepted on either side of a BLOB mapper; MakeBlobMapper refuses the rest.
bool IsBlobOrString(TqvFieldType aType) noexcept
{
  switch (aType) {
    case qvtBlob:
    case qvtBlobMemo:
    case qvtBlobGraphic:
    case qvtBlobWideMemo:
    case qvtShortString:
    case qvtNullString:
    case qvtWideString: return true;
    default: return false;
  }
}

// A record holds a BLOB field as a 64-bit number, with 0 for no BLOB. Copying the bytes avoids an
// aligned access, which a position inside a record buffer need not allow.
uint64_t BlobNumber(const uint8_t* aStorage) noexcept
{
  uint64_t number;
  std::memcpy(&number, aStorage, sizeof number);
  return number;
}

void SetBlobNumber(uint8_t* aTarget, uint64_t aNumber) noexcept
{
  std::memcpy(aTarget, &aNumber, sizeof aNumber);
}

// Both code pages set and different.
bool ChangesCodePage(const TqvBlobMapper& aSelf) noexcept
{
  return aSelf.SourceCodePage != 0 && aSelf.TargetCodePage != 0 && aSelf.SourceCodePage != aSelf.TargetCodePage;
}

template <class M>
TqvFieldMapperPtr MakeBlobMapper(TqvFieldDescriptor* aSourceField, IqvMapperCursor* aSourceCursor,
                                 TqvFieldDescriptor* aTargetField, IqvMapperCursor* aTargetCursor,
                                 TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter)
{
  // Cleared first, so that a refused pair returns nullptr together with an empty converter. For an
  // accepted pair the constructor fills it.
  aConverter = {};
  if (!IsBlobOrString(aSourceField->GetType()) || !IsBlobOrString(aTargetField->GetType()))
    return nullptr;
  return TqvFieldMapperPtr(new M(aSourceField, aSourceCursor, aTargetField, aTargetCursor, aDescriptor, aConverter));
}

// aData is the this pointer that the mapper's constructor stored beside the routine.
template <class M>
M& Self(void* aData)
{
  return *static_cast<M*>(aData);
}

// ---------------------------------------------------------------------------
// BLOB into BLOB

TqvErrorCode CopyRoutine(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  return Self<TqvBlobMapper>(aData).CopyBlob(aSource, aTarget);
}

// The source memo's text in UTF-16 (into Text); 0 or the read's result,
// with the target's BLOB number 0.
TqvErrorCode ReadMemoText(TqvBlobMapper& aSelf, const uint8_t* aSource, uint8_t* aTarget)
{
  // ReadSourceBlob does not touch the target, so its number is cleared here on any result other
  // than 0, which includes the one for an empty memo. After a successful read WriteNewBlob takes
  // care of the target.
  if (TqvErrorCode result = aSelf.ReadSourceBlob(aSource, aSelf.Bytes)) {
    SetBlobNumber(aTarget, 0);
    return result;
  }
  qvStringToWideString(aSelf.Bytes.DataString(), aSelf.SourceCodePage, aSelf.Text);
  return 0;
}

TqvErrorCode MemoToMemoConverting(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  auto& self = Self<TqvBlobMapper>(aData);
  if (TqvErrorCode result = ReadMemoText(self, aSource, aTarget))
    return result;
  // The text passes through UTF-16 on its way from the source code page to the target code page.
  qvOleWideStringToString(self.Text, self.TargetCodePage, self.Encoded);
  return self.WriteNewBlob(self.Encoded.data(), self.Encoded.size(), aTarget);
}

TqvErrorCode MemoToWideMemo(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  auto& self = Self<TqvBlobMapper>(aData);
  if (TqvErrorCode result = ReadMemoText(self, aSource, aTarget))
    return result;
  // WriteNewBlob counts bytes and the text counts 16-bit units, so five units become ten bytes.
  return self.WriteNewBlob(self.Text.data(), 2 * self.Text.size(), aTarget);
}

// The source wide memo's code units: size / 2 of them (an odd last byte is
// dropped).
TqvErrorCode ReadWideMemo(TqvBlobMapper& aSelf, const uint8_t* aSource, std::u16string_view& aText)
{
  TqvMemoryStream& stream = aSelf.UnitStream();
  if (TqvErrorCode result = aSelf.ReadSourceBlob(aSource, stream))
    return result;
  // The view points into the mapper's stream and holds until the next read into it. A BLOB of 7
  // bytes gives 3 units.
  aText = {static_cast<const char16_t*>(stream.Memory()), static_cast<size_t>(stream.Size() / 2)};
  return 0;
}

TqvErrorCode WideMemoToMemo(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  auto& self = Self<TqvBlobMapper>(aData);
  std::u16string_view text;
  if (TqvErrorCode result = ReadWideMemo(self, aSource, text)) {
    SetBlobNumber(aTarget, 0);
    return result;
  }
  qvWideStringBufferToString(text.data(), static_cast<int32_t>(text.size()), self.TargetCodePage, self.Encoded);
  return self.WriteNewBlob(self.Encoded.data(), self.Encoded.size(), aTarget);
}

// ---------------------------------------------------------------------------
// String into BLOB

template <TqvFieldType S, TqvFieldType T>
TqvErrorCode StringToBlob(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  auto& self = Self<TqvBlobMapper>(aData);
  const int32_t length = self.SourceField->GetLength();
  // The source type is fixed at compile time, so only the matching branch is built. T is qvtBlob
  // for graphic targets too, as StringToBlobRoutine maps them together.
  if constexpr (S == qvtWideString) {
    const std::u16string_view text = WideStringValue(aSource, length, self.Text);
    if constexpr (T == qvtBlobMemo) {
      qvOleWideStringToString(text, self.TargetCodePage, self.Encoded);
      return self.WriteNewBlob(self.Encoded.data(), self.Encoded.size(), aTarget);
    } else {
      // Wide memos and binary targets both receive the UTF-16 units as they are, two bytes for
      // each.
      return self.WriteNewBlob(text.data(), 2 * text.size(), aTarget);
    }
  } else {
    const std::string_view text =
        S == qvtShortString ? ShortStringValue(aSource, length) : NullStringValue(aSource, length);
    // Narrow text is decoded only when the target needs other bytes. For a memo target, code pages
    // 1252 and 1250 lead through UTF-16, while 1252 on both sides, or 0 on either, leaves the
    // bytes unchanged. Empty text for a memo skips the conversion, as WriteNewBlob turns a count
    // of 0 into NullResult.
    if (T == qvtBlobWideMemo || (T == qvtBlobMemo && ChangesCodePage(self) && !text.empty())) {
      qvStringToWideString(text, self.SourceCodePage, self.Text);
      if (T == qvtBlobWideMemo)
        return self.WriteNewBlob(self.Text.data(), 2 * self.Text.size(), aTarget);
      qvOleWideStringToString(self.Text, self.TargetCodePage, self.Encoded);
      return self.WriteNewBlob(self.Encoded.data(), self.Encoded.size(), aTarget);
    }
    // Binary and graphic targets arrive here whatever the code pages are, so their bytes are
    // stored unconverted.
    return self.WriteNewBlob(text.data(), text.size(), aTarget);
  }
}

template <TqvFieldType S>
TqvFieldMapperRoutine StringToBlobRoutine(TqvFieldType aTarget) noexcept
{
  switch (aTarget) {
    case qvtBlobMemo: return &StringToBlob<S, qvtBlobMemo>;
    case qvtBlobWideMemo: return &StringToBlob<S, qvtBlobWideMemo>;
    // Binary and graphic BLOBs share the routine that applies no target code page.
    default: return &StringToBlob<S, qvtBlob>;
  }
}

// ---------------------------------------------------------------------------
// BLOB into string: the text handed to the owned string conversion; an
// empty text writes nothing

template <class M>
TqvErrorCode BytesToNullString(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  auto& self = Self<M>(aData);
  if (TqvErrorCode result = self.ReadSourceBlob(aSource, self.Bytes))
    return result;
  std::string_view text = self.Bytes.DataString();
  // A null-terminated string ends at its first zero byte, so the bytes ab, zero, cd give ab.
  // Without a zero byte find returns npos and substr keeps the whole text.
  text = text.substr(0, text.find('\0'));
  // A BLOB that starts with a zero byte counts as success and leaves the target as the caller
  // prepared it. A missing or zero-length BLOB has already returned NullResult above.
  return text.empty() ? 0 : self.Conversion->PutBytes(*self.Conversion, text, aTarget);
}

template <class M>
TqvErrorCode BytesToString(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  auto& self = Self<M>(aData);
  if (TqvErrorCode result = self.ReadSourceBlob(aSource, self.Bytes))
    return result;
  // The bytes are handed on in full, embedded zero bytes included, unlike in BytesToNullString. A
  // BLOB without content does not get this far, because ReadSourceBlob answers it with NullResult.
  return self.Conversion->PutBytes(*self.Conversion, self.Bytes.DataString(), aTarget);
}

template <class M>
TqvErrorCode UnitsToString(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  auto& self = Self<M>(aData);
  std::u16string_view text;
  if (TqvErrorCode result = ReadWideMemo(self, aSource, text))
    return result;
  // The same cut as in BytesToNullString, made on 16-bit units: a lone zero byte inside a unit
  // does not end the text.
  text = text.substr(0, text.find(u'\0'));
  return text.empty() ? 0 : self.Conversion->PutWide(*self.Conversion, text, aTarget);
}

// Makes the owned string mapper of class O for the pair and keeps its
// conversion.
template <class O, class M>
void OwnStringMapper(M& aSelf, TqvFieldMapperDescriptor* aDescriptor)
{
  // The owned mapper's converter is dropped because it expects a string in the source record,
  // where this field holds a BLOB number. Only the conversion behind it is used.
  TqvFieldMapperConverter unused;
  auto* owned = new O(aSelf.SourceField, aSelf.TargetField, aDescriptor, unused);
  aSelf.Owned.reset(owned);
  // Points into the owned mapper, so it is valid only as long as Owned keeps that object.
  aSelf.Conversion = &owned->Conversion;
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvBlobMapper

TqvBlobMapper::TqvBlobMapper(TqvFieldDescriptor* aSourceField, IqvMapperCursor* aSourceCursor,
                             TqvFieldDescriptor* aTargetField, IqvMapperCursor* aTargetCursor,
                             TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter)
    : SourceCursor(aSourceCursor),
      TargetCursor(aTargetCursor),
      SourceField(aSourceField),
      TargetField(aTargetField),
      NullResult(qvMapperBestFit(aDescriptor) ? 1 : kRefused),
      SourceCodePage(aSourceField->GetStorageCodePage()),
      TargetCodePage(aTargetField->GetStorageCodePage())
{
  // Plain copying is the default. A subclass constructor runs after this one and may replace the
  // converter with its own routine.
  aConverter = {&CopyRoutine, this};
}

TqvBlobMapper::~TqvBlobMapper() = default;

TqvFieldMapperPtr TqvBlobMapper::GetConverter(TqvFieldDescriptor* aSourceField, IqvMapperCursor* aSourceCursor,
                                              TqvFieldDescriptor* aTargetField, IqvMapperCursor* aTargetCursor,
                                              TqvFieldMapperDescriptor* aDescriptor,
                                              TqvFieldMapperConverter& aConverter)
{
  return MakeBlobMapper<TqvBlobMapper>(aSourceField, aSourceCursor, aTargetField, aTargetCursor, aDescriptor,
                                       aConverter);
}

// Made on first use and kept for later records; ReadWideMemo is what asks for it.
TqvMemoryStream& TqvBlobMapper::UnitStream()
{
  if (!Units)
    Units = std::make_unique<TqvMemoryStream>();
  return *Units;
}

TqvErrorCode TqvBlobMapper::CopyBlob(const uint8_t* aSource, uint8_t* aTarget)
{
  const uint64_t number = BlobNumber(aSource);
  // The target shows no BLOB until the copy has succeeded, so a failed copy leaves 0 and not a
  // number without a BLOB behind it.
  SetBlobNumber(aTarget, 0);
  // NullResult is settled once in the constructor: 1 when qvMapperBestFit holds for the
  // descriptor, otherwise kRefused. It is not 0, so callers treat an absent BLOB like any other
  // early return.
  if (number == 0)
    return NullResult;
  uint64_t copy = 0;
  const TqvErrorCode result = TargetCursor->DoBlobCopyFromCursor(SourceCursor, SourceField->GetNumber(), -1, copy,
                                                                 TargetField->GetNumber(), number);
  if (result == 0)
    SetBlobNumber(aTarget, copy);
  return result;
}

// Creates the BLOB, writes the bytes from offset 0 and stores the number last. With a count of 0
// no BLOB is created, and the target keeps number 0 with NullResult as the answer.
TqvErrorCode TqvBlobMapper::WriteNewBlob(const void* aBytes, size_t aCount, uint8_t* aTarget)
{
  SetBlobNumber(aTarget, 0);
  if (aCount == 0)
    return NullResult;
  const int32_t field = TargetField->GetNumber();
  uint64_t number = 0;
  if (TqvErrorCode result = TargetCursor->DoBlobCreate(field, number))
    return result;
  const TqvErrorCode result = TargetCursor->DoBlobWrite(field, number, 0, aBytes, static_cast<int64_t>(aCount));
  if (result == 0) {
    SetBlobNumber(aTarget, number);
    return 0;
  }
  // No orphan BLOB stays behind, and the record fails with the write's
  // error whatever the free answers.
  TargetCursor->DoBlobFree(field, number);
  return result;
}

// Loads the whole BLOB into aStream. A missing BLOB returns before the stream is emptied, so the
// stream may still hold the previous record's bytes, and callers must look at the result before
// using it.
TqvErrorCode TqvBlobMapper::ReadSourceBlob(const uint8_t* aSource, platform::TStream& aStream)
{
  const uint64_t number = BlobNumber(aSource);
  if (number == 0)
    return NullResult;
  // The stream is reused, so its size and position are reset first. Otherwise a 4-byte BLOB read
  // after a 10-byte one could keep 6 old bytes at its end.
  aStream.SetSize(0);
  aStream.Seek(0, platform::TSeekOrigin::soBeginning);
  const int32_t field = SourceField->GetNumber();
  int64_t length = 0;
  if (TqvErrorCode result = SourceCursor->DoBlobGetLength(field, number, length))
    return result;
  // An existing BLOB of length 0 gives the same result as no BLOB.
  if (length <= 0)
    return NullResult;
  return SourceCursor->DoBlobRead(field, number, 0, length, &aStream);
}

// ---------------------------------------------------------------------------
// The subclasses

#define QV_IMPLEMENT_BLOB_MAPPER(Name)                                                                          \
  QV_IMPLEMENT_CLASS_META(Name, TqvBlobMapper, TqvFieldMapperClass, &Name::GetConverter)                      \
  TqvFieldMapperPtr Name::GetConverter(TqvFieldDescriptor* aSourceField, IqvMapperCursor* aSourceCursor,        \
                                       TqvFieldDescriptor* aTargetField, IqvMapperCursor* aTargetCursor,        \
                                       TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter) \
  {                                                                                                             \
    return MakeBlobMapper<Name>(aSourceField, aSourceCursor, aTargetField, aTargetCursor, aDescriptor,          \
                                aConverter);                                                                    \
  }                                                                                                             \
  Name::Name(TqvFieldDescriptor* aSourceField, IqvMapperCursor* aSourceCursor, TqvFieldDescriptor* aTargetField, \
             IqvMapperCursor* aTargetCursor, TqvFieldMapperDescriptor* aDescriptor,                             \
             TqvFieldMapperConverter& aConverter)                                                               \
      : TqvBlobMapper(aSourceField, aSourceCursor, aTargetField, aTargetCursor, aDescriptor, aConverter)

// The macro ends in the constructor's head, so the braces after each use are that constructor's
// body. They run after the TqvBlobMapper constructor has set the copy routine.
QV_IMPLEMENT_BLOB_MAPPER(TqvBlobMemoToBlobMemoMapper)
{
  // With equal code pages, or one of them unset, the copy routine stays in place and the memo is
  // copied without decoding.
  if (ChangesCodePage(*this))
    aConverter = {&MemoToMemoConverting, this};
}

QV_IMPLEMENT_BLOB_MAPPER(TqvBlobMemoToBlobWideMemoMapper)
{
  aConverter = {&MemoToWideMemo, this};
}

QV_IMPLEMENT_BLOB_MAPPER(TqvBlobWideMemoToBlobMemoMapper)
{
  aConverter = {&WideMemoToMemo, this};
}

// The class fixes the source type and the target field picks the routine, so one class serves all
// four BLOB targets. The short and wide string classes below work the same way.
QV_IMPLEMENT_BLOB_MAPPER(TqvNullStringToBlobMapper)
{
  aConverter = {StringToBlobRoutine<qvtNullString>(aTargetField->GetType()), this};
}

QV_IMPLEMENT_BLOB_MAPPER(TqvShortStringToBlobMapper)
{
  aConverter = {StringToBlobRoutine<qvtShortString>(aTargetField->GetType()), this};
}

QV_IMPLEMENT_BLOB_MAPPER(TqvWideStringToBlobMapper)
{
  aConverter = {StringToBlobRoutine<qvtWideString>(aTargetField->GetType()), this};
}

// The owned mapper must exist before the first record, since the routine calls through its
// conversion without checking it. The same holds for the other mappers from BLOB to string.
QV_IMPLEMENT_BLOB_MAPPER(TqvBlobToNullStringMapper)
{
  OwnStringMapper<TqvNullStringToNullStringMapper>(*this, aDescriptor);
  aConverter = {&BytesToNullString<TqvBlobToNullStringMapper>, this};
}

// Uses BytesToString, so the text is not cut at a zero byte as it is for null-terminated targets.
QV_IMPLEMENT_BLOB_MAPPER(TqvBlobToShortStringMapper)
{
  OwnStringMapper<TqvShortStringToShortStringMapper>(*this, aDescriptor);
  aConverter = {&BytesToString<TqvBlobToShortStringMapper>, this};
}

QV_IMPLEMENT_BLOB_MAPPER(TqvBlobToWideStringMapper)
{
  // The owned conversion decodes the bytes with the BLOB field's code page.
  OwnStringMapper<TqvWideStringToWideStringMapper>(*this, aDescriptor);
  aConverter = {&BytesToString<TqvBlobToWideStringMapper>, this};
}

// Registered for both null-terminated and short string targets; the owned mapper receives the
// target field and so knows which one it writes.
QV_IMPLEMENT_BLOB_MAPPER(TqvBlobWideMemoToAnsiStringMapper)
{
  OwnStringMapper<TqvWideStringToAnsiStringMapper>(*this, aDescriptor);
  aConverter = {&UnitsToString<TqvBlobWideMemoToAnsiStringMapper>, this};
}

QV_IMPLEMENT_BLOB_MAPPER(TqvBlobWideMemoToWideStringMapper)
{
  OwnStringMapper<TqvWideStringToWideStringMapper>(*this, aDescriptor);
  aConverter = {&UnitsToString<TqvBlobWideMemoToWideStringMapper>, this};
}

#undef QV_IMPLEMENT_BLOB_MAPPER

// ---------------------------------------------------------------------------
// Registrations

namespace {

// One class and source type with the target types it serves. The rows are static, so the arrays
// behind the initializer lists live as long as the table.
struct TRegistration {
  const TqvFieldMapperClass* Class;
  TqvFieldType Source;
  std::initializer_list<TqvFieldType> Targets;
};

// No pair of source and target appears twice. Between BLOBs, only memo to memo, memo to wide memo
// and wide memo to memo have text classes; the other pairs copy the bytes, even from a binary BLOB
// into a memo.
const TRegistration kRegistrations[] = {
    {&TqvBlobMapper::ClassInfo, qvtBlob, {qvtBlob, qvtBlobMemo, qvtBlobWideMemo, qvtBlobGraphic}},
    {&TqvBlobMapper::ClassInfo, qvtBlobMemo, {qvtBlob, qvtBlobGraphic}},
    {&TqvBlobMapper::ClassInfo, qvtBlobWideMemo, {qvtBlob, qvtBlobWideMemo, qvtBlobGraphic}},
    {&TqvBlobMapper::ClassInfo, qvtBlobGraphic, {qvtBlob, qvtBlobMemo, qvtBlobWideMemo, qvtBlobGraphic}},
    {&TqvBlobMemoToBlobMemoMapper::ClassInfo, qvtBlobMemo, {qvtBlobMemo}},
    {&TqvBlobMemoToBlobWideMemoMapper::ClassInfo, qvtBlobMemo, {qvtBlobWideMemo}},
    {&TqvBlobWideMemoToBlobMemoMapper::ClassInfo, qvtBlobWideMemo, {qvtBlobMemo}},
    {&TqvNullStringToBlobMapper::ClassInfo, qvtNullString, {qvtBlob, qvtBlobMemo, qvtBlobWideMemo, qvtBlobGraphic}},
    {&TqvShortStringToBlobMapper::ClassInfo, qvtShortString, {qvtBlob, qvtBlobMemo, qvtBlobWideMemo, qvtBlobGraphic}},
    {&TqvWideStringToBlobMapper::ClassInfo, qvtWideString, {qvtBlob, qvtBlobMemo, qvtBlobWideMemo, qvtBlobGraphic}},
    {&TqvBlobToNullStringMapper::ClassInfo, qvtBlob, {qvtNullString}},
    {&TqvBlobToNullStringMapper::ClassInfo, qvtBlobGraphic, {qvtNullString}},
    {&TqvBlobToNullStringMapper::ClassInfo, qvtBlobMemo, {qvtNullString}},
    {&TqvBlobToShortStringMapper::ClassInfo, qvtBlob, {qvtShortString}},
    {&TqvBlobToShortStringMapper::ClassInfo, qvtBlobGraphic, {qvtShortString}},
    {&TqvBlobToShortStringMapper::ClassInfo, qvtBlobMemo, {qvtShortString}},
    {&TqvBlobToWideStringMapper::ClassInfo, qvtBlob, {qvtWideString}},
    {&TqvBlobToWideStringMapper::ClassInfo, qvtBlobGraphic, {qvtWideString}},
    {&TqvBlobToWideStringMapper::ClassInfo, qvtBlobMemo, {qvtWideString}},
    {&TqvBlobWideMemoToAnsiStringMapper::ClassInfo, qvtBlobWideMemo, {qvtNullString, qvtShortString}},
    {&TqvBlobWideMemoToWideStringMapper::ClassInfo, qvtBlobWideMemo, {qvtWideString}},
};

}  // namespace

void qvsrFieldMapperInitialize()
{
  // Each row is spread into single pairs: the second one registers TqvBlobMapper for memo to
  // binary and for memo to graphic. The registry has to be initialized before this runs, which
  // InitializeMappers sees to.
  for (const TRegistration& row : kRegistrations)
    for (TqvFieldType target : row.Targets)
      TqvBaseFieldMapper::RegisterMapper(*row.Class, row.Source, target);
}

void qvsrFieldMapperFinalize()
{
  // The registry frees its lists itself (qvsdFieldMapperFinalize).
}

}  // namespace quill
