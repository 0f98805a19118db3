/*
 * Gives mapper tests a cursor held in memory: a field layout, an auto-increment value and blobs
 * kept by number. The blob operations named DoBlob... first pass through Enter, which logs the
 * call and may return a planted error before any blob is touched. Those that work on an existing
 * blob then need both its number and its field number to match. The auto-increment methods take
 * their failures from AutoIncFailure instead and leave BlobCalls alone.
 */
#include "tests/engine/mappers/FakeMapperCursor.h"

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "platform/Streams.h"

namespace quill::test {

// Fields are added in the order of aFields. A locale descriptor is added only for a definition
// that sets a locale or a code page.
std::unique_ptr<TqvDataDictionary> NewLayout(const std::vector<TFieldDef>& aFields)
{
  std::unique_ptr<TqvDataDictionary> dictionary(qvNewItem<TqvDataDictionary>());
  for (const TFieldDef& def : aFields) {
    TqvFieldDescriptor* field =
        dictionary->GetFieldsDescriptor()->AddField(def.Name, u"", def.Type, def.Units, def.Decimals, false);
    if (def.Locale != 0 || def.CodePage != 0) {
      TqvLocaleDescriptor* locale = field->AddLocaleDescriptor();
      // A code page given alone still gets a locale: Locale 0 with CodePage 1252 yields locale
      // 1033 and an override of 1252.
      locale->SetLocale(def.Locale != 0 ? def.Locale : 1033);
      if (def.CodePage != 0)
        locale->SetStorageCodePageOverride(def.CodePage);
    }
  }
  return dictionary;
}

// Members are initialised in declaration order, so fOwned has to be declared before fTable for
// get() to return the new layout.
TFakeMapperCursor::TFakeMapperCursor(const std::vector<TFieldDef>& aFields)
    : fOwned(NewLayout(aFields)), fTable(fOwned.get())
{
}

// The caller keeps ownership of aTable and must keep it alive while the cursor uses it.
TFakeMapperCursor::TFakeMapperCursor(TqvBaseTableDescriptor* aTable) : fTable(aTable) {}

TFakeMapperCursor::~TFakeMapperCursor() = default;

// Reading does not advance the value, and on failure aValue is left unchanged.
TqvErrorCode TFakeMapperCursor::DoGetAutoIncValue(uint32_t& aValue)
{
  if (AutoIncFailure != 0)
    return AutoIncFailure;
  aValue = AutoIncValue;
  return 0;
}

// AutoIncSets records successful sets only, in order and with repeats.
TqvErrorCode TFakeMapperCursor::SetAutoIncValueUnchecked(uint32_t aValue)
{
  if (AutoIncFailure != 0)
    return AutoIncFailure;
  AutoIncValue = aValue;
  AutoIncSets.push_back(aValue);
  return 0;
}

// The call is logged before the fault lookup, so failed calls show up in BlobCalls too. A fault is
// not used up: it recurs for as long as its entry stays in fFaults.
TqvErrorCode TFakeMapperCursor::Enter(const char* aOperation)
{
  BlobCalls.emplace_back(aOperation);
  auto fault = fFaults.find(aOperation);
  return fault == fFaults.end() ? 0 : fault->second;
}

// Bypasses Enter, so a test can seed blobs without a log entry or a planted fault.
uint64_t TFakeMapperCursor::AddBlob(int32_t aFieldNo, std::string_view aBytes)
{
  const uint64_t number = NextBlobNr++;
  Blobs[number] = {aFieldNo, std::vector<uint8_t>(aBytes.begin(), aBytes.end())};
  return number;
}

TqvErrorCode TFakeMapperCursor::DoBlobGetLength(int32_t aFieldNo, uint64_t aBlobNr, int64_t& aLength)
{
  if (TqvErrorCode fault = Enter("DoBlobGetLength"))
    return fault;
  auto blob = Blobs.find(aBlobNr);
  if (blob == Blobs.end() || blob->second.FieldNo != aFieldNo)
    return qvErrBlobError;
  aLength = static_cast<int64_t>(blob->second.Bytes.size());
  return 0;
}

TqvErrorCode TFakeMapperCursor::DoBlobRead(int32_t aFieldNo, uint64_t aBlobNr, int64_t aOffset, int64_t aLength,
                                           platform::TStream* aStream)
{
  if (TqvErrorCode fault = Enter("DoBlobRead"))
    return fault;
  auto blob = Blobs.find(aBlobNr);
  if (blob == Blobs.end() || blob->second.FieldNo != aFieldNo || aOffset < 0 || aLength < 0)
    return qvErrBlobError;
  const std::vector<uint8_t>& bytes = blob->second.Bytes;
  const int64_t size = static_cast<int64_t>(bytes.size());
  // Reads past the end are cut short, not refused: with 10 bytes, offset 8 and length 5 give 2
  // bytes, and offset 10 gives none and still succeeds.
  const int64_t count = aOffset >= size ? 0 : std::min(aLength, size - aOffset);
  if (count > 0 && aStream->Write(bytes.data() + aOffset, static_cast<int32_t>(count)) != count)
    return qvErrBlobError;
  return 0;
}

TqvErrorCode TFakeMapperCursor::DoBlobCreate(int32_t aFieldNo, uint64_t& aBlobNr)
{
  if (TqvErrorCode fault = Enter("DoBlobCreate"))
    return fault;
  aBlobNr = AddBlob(aFieldNo, {});
  return 0;
}

TqvErrorCode TFakeMapperCursor::DoBlobWrite(int32_t aFieldNo, uint64_t aBlobNr, int64_t aOffset, const void* aData,
                                            int64_t aLength)
{
  if (TqvErrorCode fault = Enter("DoBlobWrite"))
    return fault;
  auto blob = Blobs.find(aBlobNr);
  if (blob == Blobs.end() || blob->second.FieldNo != aFieldNo || aOffset < 0 || aLength < 0)
    return qvErrBlobError;
  std::vector<uint8_t>& bytes = blob->second.Bytes;
  // A write can grow the blob but never shrinks it. Writing 2 bytes at offset 6 of a 4-byte blob
  // makes it 8 long, with bytes 4 and 5 zero.
  if (bytes.size() < static_cast<size_t>(aOffset + aLength))
    bytes.resize(static_cast<size_t>(aOffset + aLength));
  if (aLength > 0)
    std::memcpy(bytes.data() + aOffset, aData, static_cast<size_t>(aLength));
  return 0;
}

TqvErrorCode TFakeMapperCursor::DoBlobFree(int32_t aFieldNo, uint64_t aBlobNr)
{
  if (TqvErrorCode fault = Enter("DoBlobFree"))
    return fault;
  auto blob = Blobs.find(aBlobNr);
  if (blob == Blobs.end() || blob->second.FieldNo != aFieldNo)
    return qvErrBlobError;
  // The number is not handed out again, as NextBlobNr only rises, so a second free returns
  // qvErrBlobError.
  Blobs.erase(blob);
  return 0;
}

TqvErrorCode TFakeMapperCursor::DoBlobCopyFromCursor(IqvMapperCursor* aSourceCursor, int32_t aSourceFieldNo,
                                                     int64_t aCount, uint64_t& aNewBlobNr, int32_t aTargetFieldNo,
                                                     uint64_t aSourceBlobNr)
{
  if (TqvErrorCode fault = Enter("DoBlobCopyFromCursor"))
    return fault;
  // The source's blobs are read directly, so its own log and faults play no part; only the
  // target's Enter has run.
  auto* source = dynamic_cast<TFakeMapperCursor*>(aSourceCursor);
  if (!source)
    return qvErrNotSupported;
  auto blob = source->Blobs.find(aSourceBlobNr);
  if (blob == source->Blobs.end() || blob->second.FieldNo != aSourceFieldNo)
    return qvErrBlobError;
  const std::vector<uint8_t>& bytes = blob->second.Bytes;
  // A negative count copies the whole blob, and a larger one is capped: 8 asked of 5 bytes copies
  // 5.
  const size_t count = aCount < 0 ? bytes.size() : std::min(bytes.size(), static_cast<size_t>(aCount));
  aNewBlobNr = AddBlob(aTargetFieldNo, {reinterpret_cast<const char*>(bytes.data()), count});
  return 0;
}

std::vector<uint8_t> TFakeMapperCursor::NewRecord() const
{
  std::vector<uint8_t> record(static_cast<size_t>(Fields()->GetRecordLength()));
  Fields()->InitRecord(record.data());
  return record;
}

}  // namespace quill::test
