// Test doubles of the mapper tests: an in-memory cursor over a table layout
// of the test's own (the mapping run's source or target), and helpers that
// build layouts and read and write stored field values in record buffers.
// Later mapper tests extend the cursor (BLOB storage that can fail a chosen
// call); the tests are written to run on any IqvMapperCursor.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/mappers/qvsrMapperCursor.h"
#include "engine/storage/engines/qvsrRuleCursor.h"

namespace quill::test {

// A field of a layout: name, type, units, decimals, (when not 0) the
// locale id of its own locale and (when not 0) its storage code page, set
// as the override of its locale (US English when no locale is given).
struct TFieldDef {
  std::u16string Name;
  TqvFieldType Type;
  int32_t Units = 0;
  int32_t Decimals = 0;
  uint32_t Locale = 0;
  uint16_t CodePage = 0;
};

// A data dictionary holding the fields in order.
std::unique_ptr<TqvDataDictionary> NewLayout(const std::vector<TFieldDef>& aFields);

class TFakeMapperCursor : public IqvMapperCursor, public IqvRuleCursor {
 public:
  // The cursor of a table of the given layout; the cursor owns it.
  explicit TFakeMapperCursor(const std::vector<TFieldDef>& aFields);
  // A cursor over a table descriptor of the test's (not owned).
  explicit TFakeMapperCursor(TqvBaseTableDescriptor* aTable);
  virtual ~TFakeMapperCursor();

  TqvBaseTableDescriptor* GetTableDescriptor() override { return fTable; }
  TqvErrorCode DoGetAutoIncValue(uint32_t& aValue) override;
  TqvErrorCode SetAutoIncValueUnchecked(uint32_t aValue) override;
  IqvRuleCursor* GetRuleCursor() override { return this; }
  std::u16string GetSessionUserName() override { return UserName; }

  TqvErrorCode DoBlobGetLength(int32_t aFieldNo, uint64_t aBlobNr, int64_t& aLength) override;
  TqvErrorCode DoBlobRead(int32_t aFieldNo, uint64_t aBlobNr, int64_t aOffset, int64_t aLength,
                          platform::TStream* aStream) override;
  TqvErrorCode DoBlobCreate(int32_t aFieldNo, uint64_t& aBlobNr) override;
  TqvErrorCode DoBlobWrite(int32_t aFieldNo, uint64_t aBlobNr, int64_t aOffset, const void* aData,
                           int64_t aLength) override;
  TqvErrorCode DoBlobFree(int32_t aFieldNo, uint64_t aBlobNr) override;
  TqvErrorCode DoBlobCopyFromCursor(IqvMapperCursor* aSourceCursor, int32_t aSourceFieldNo, int64_t aCount,
                                    uint64_t& aNewBlobNr, int32_t aTargetFieldNo, uint64_t aSourceBlobNr) override;

  // The table's BLOBs by number (numbers start at 1), each with the field
  // it belongs to, and the BLOB operations called, in order, by name.
  struct TBlob {
    int32_t FieldNo = 0;
    std::vector<uint8_t> Bytes;
  };
  std::map<uint64_t, TBlob> Blobs;
  uint64_t NextBlobNr = 1;
  std::vector<std::string> BlobCalls;
  // Makes the BLOB operation of that name ("DoBlobWrite", ...) answer
  // aCode from its next call on (0 removes the fault).
  void FailBlobCall(const std::string& aOperation, TqvErrorCode aCode) { fFaults[aOperation] = aCode; }
  // A new BLOB of field aFieldNo holding aBytes; answers its number.
  uint64_t AddBlob(int32_t aFieldNo, std::string_view aBytes);

  TqvFieldsDescriptor* Fields() const { return fTable->GetFieldsDescriptor(); }
  // A record buffer with every field NULL.
  std::vector<uint8_t> NewRecord() const;

  // The table's auto-increment counter and every value set into it.
  uint32_t AutoIncValue = 0;
  std::vector<uint32_t> AutoIncSets;
  // When not 0, both auto-increment operations answer this code.
  TqvErrorCode AutoIncFailure = 0;
  std::u16string UserName = u"Tester";

 private:
  // The fault of aOperation, after logging the call.
  TqvErrorCode Enter(const char* aOperation);

  std::map<std::string, TqvErrorCode> fFaults;
  std::unique_ptr<TqvDataDictionary> fOwned;
  TqvBaseTableDescriptor* fTable;
};

// Stored values in a record buffer of aFields' layout.
template <class T>
void SetField(TqvFieldsDescriptor* aFields, std::vector<uint8_t>& aRecord, std::u16string_view aName, T aValue)
{
  const int32_t index = aFields->IndexOfField(aName);
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &aValue, sizeof(T));
  std::vector<uint8_t> storage(static_cast<size_t>(aFields->GetField(index)->GetLength()), 0);
  std::memcpy(storage.data(), bytes, std::min(sizeof(T), storage.size()));
  aFields->SetRecordFieldData(index, aRecord.data(), storage.data());
}

template <class T>
T GetField(TqvFieldsDescriptor* aFields, const std::vector<uint8_t>& aRecord, std::u16string_view aName)
{
  const int32_t index = aFields->IndexOfField(aName);
  T value{};
  std::memcpy(&value, aRecord.data() + aFields->GetField(index)->GetOffset(), sizeof(T));
  return value;
}

inline bool IsNull(TqvFieldsDescriptor* aFields, const std::vector<uint8_t>& aRecord, std::u16string_view aName)
{
  return aFields->IsRecordFieldNull(aFields->IndexOfField(aName), aRecord.data());
}

}  // namespace quill::test
