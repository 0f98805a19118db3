// Helpers of the sort engine tests and benchmarks: a table of records with
// an integer key, a text key and padding that sets the slot length, and
// temporary tables kept in memory, or watched (counted, with faults) over
// any other kind.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/storage/engines/qvsrTemporaryTable.h"

namespace quill::test {

// The sort keys of the test table.
enum class TSortKey { IntAscending, IntDescending, Text };

// Fields: "Nr" (Int32, required: the record's identity), "Num" (Int32, may
// be NULL), "Name" (NullString of 20), "Pad" (ByteArray of aPadBytes). The
// index "Order" is over Num or over Name (bytes, case kept).
class TSortTable {
 public:
  TSortTable(TSortKey aKey, int32_t aPadBytes) : fDictionary(qvNewItem<TqvDataDictionary>()), fPadBytes(aPadBytes)
  {
    TqvFieldsDescriptor* fields = fDictionary->GetFieldsDescriptor();
    fields->AddField(u"Nr", u"", qvtInt32, 0, 0, true);
    fields->AddField(u"Num", u"", qvtInt32, 0, 0, false);
    fields->AddField(u"Name", u"", qvtNullString, 20, 0, false);
    fields->AddField(u"Pad", u"", qvtByteArray, aPadBytes, 0, false);
    fIndex = fDictionary->GetIndicesDescriptor()->AddIndex(u"Order", 0, idAllowDuplicates, u"");
    auto* key = static_cast<TqvCompKeyDescriptor*>(fIndex->GetKeyDescriptor());
    if (aKey == TSortKey::Text) {
      key->AddKeyField(2, &TqvTextKeyFieldDescriptor::ClassInfo);
    } else {
      key->AddKeyField(1)->SetAscending(aKey == TSortKey::IntAscending);
    }
    fDictionary->ValidateAndUpgrade(true);
  }

  TqvDataDictionary* Dictionary() const { return fDictionary.get(); }
  TqvIndexDescriptor* Index() const { return fIndex; }
  int32_t RecordLength() const { return fDictionary->GetFieldsDescriptor()->GetRecordLength(); }

  // Record aNr with Num aNum (NULL when empty) and Name aName; the padding
  // is a pattern of aNr.
  std::vector<uint8_t> Record(int32_t aNr, std::optional<int32_t> aNum, const std::string& aName) const
  {
    TqvFieldsDescriptor* fields = fDictionary->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(RecordLength()));
    fields->InitRecord(record.data());
    fields->SetRecordFieldData(0, record.data(), &aNr);
    if (aNum)
      fields->SetRecordFieldData(1, record.data(), &*aNum);
    std::vector<char> name(21, 0);
    std::memcpy(name.data(), aName.data(), std::min<size_t>(aName.size(), 20));
    fields->SetRecordFieldData(2, record.data(), name.data());
    std::vector<uint8_t> pad(static_cast<size_t>(fPadBytes));
    for (size_t i = 0; i < pad.size(); ++i)
      pad[i] = uint8_t(aNr * 7 + int32_t(i));
    fields->SetRecordFieldData(3, record.data(), pad.data());
    return record;
  }

  int32_t Nr(const uint8_t* aRecord) const { return Int(0, aRecord).value_or(-1); }
  std::optional<int32_t> Num(const uint8_t* aRecord) const { return Int(1, aRecord); }

 private:
  std::optional<int32_t> Int(int32_t aField, const uint8_t* aRecord) const
  {
    int32_t value = 0;
    bool isNull = false;
    fDictionary->GetFieldsDescriptor()->GetRecordFieldData(aField, aRecord, &value, isNull);
    return isNull ? std::nullopt : std::optional<int32_t>(value);
  }

  std::unique_ptr<TqvDataDictionary> fDictionary;
  TqvIndexDescriptor* fIndex = nullptr;
  int32_t fPadBytes;
};

// Temporary tables as vectors of records.
class TMemoryTables : public IqvTemporaryTableFactory {
 public:
  TqvTemporaryCursorPtr CreateTemporary(uint32_t, TqvDataDictionary* aDictionary) override
  {
    return std::make_unique<TCursor>(aDictionary->GetFieldsDescriptor()->GetRecordLength());
  }

 private:
  class TCursor : public TqvBaseTemporaryCursor {
   public:
    explicit TCursor(int32_t aLength) : fLength(size_t(aLength)) {}
    TqvErrorCode RecordInsert(const uint8_t* aRecord) override
    {
      fRecords.emplace_back(aRecord, aRecord + fLength);
      return 0;
    }
    TqvErrorCode SetToBegin() override
    {
      fNext = 0;
      return 0;
    }
    TqvErrorCode RecordGetNext(uint8_t* aRecord) override
    {
      if (fNext >= fRecords.size())
        return qvErrEOF;
      std::memcpy(aRecord, fRecords[fNext++].data(), fLength);
      return 0;
    }

   private:
    size_t fLength;
    std::vector<std::vector<uint8_t>> fRecords;
    size_t fNext = 0;
  };
};

// Tables of another factory, counted, whose inserts and reads (counted over
// all tables, from 1) fail with FaultCode at the given numbers.
class TWatchedTables : public IqvTemporaryTableFactory {
 public:
  explicit TWatchedTables(IqvTemporaryTableFactory* aInner) : fInner(aInner) {}

  TqvTemporaryCursorPtr CreateTemporary(uint32_t aTimeout, TqvDataDictionary* aDictionary) override
  {
    ++Created;
    return std::make_unique<TCursor>(*this, fInner->CreateTemporary(aTimeout, aDictionary));
  }

  int32_t Created = 0;
  int32_t Live = 0;
  int64_t Inserts = 0;
  int64_t Reads = 0;
  int64_t FailInsertAt = 0;
  int64_t FailReadAt = 0;
  TqvErrorCode FaultCode = qvErrWriteErr;

 private:
  class TCursor : public TqvBaseTemporaryCursor {
   public:
    TCursor(TWatchedTables& aOwner, TqvTemporaryCursorPtr aInner) : fOwner(aOwner), fInner(std::move(aInner))
    {
      ++fOwner.Live;
    }
    ~TCursor() override { --fOwner.Live; }
    TqvErrorCode RecordInsert(const uint8_t* aRecord) override
    {
      if (++fOwner.Inserts == fOwner.FailInsertAt)
        return fOwner.FaultCode;
      return fInner->RecordInsert(aRecord);
    }
    TqvErrorCode SetToBegin() override { return fInner->SetToBegin(); }
    TqvErrorCode RecordGetNext(uint8_t* aRecord) override
    {
      if (++fOwner.Reads == fOwner.FailReadAt)
        return fOwner.FaultCode;
      return fInner->RecordGetNext(aRecord);
    }

   private:
    TWatchedTables& fOwner;
    TqvTemporaryCursorPtr fInner;
  };

  IqvTemporaryTableFactory* fInner;
};

}  // namespace quill::test
