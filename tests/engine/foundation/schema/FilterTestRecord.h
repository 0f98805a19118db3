// The table row of the filter tests and the filter fuzz target: a data
// dictionary with one field of each kind that filters compare, and a record
// that holds known values in all of them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "platform/Extended.h"
#include "platform/Variants.h"

namespace quill::test {

// Frees engine objects held by a unique_ptr.
struct TFree {
  void operator()(platform::TObject* aObject) const { aObject->Free(); }
};
template <class T>
using TOwned = std::unique_ptr<T, TFree>;

// Field numbers as filter expressions name them (1 = first field), and the
// values of the full record.
enum TFilterField : uint16_t {
  ffNum = 1,  // qvtInt32 5
  ffName,     // qvtNullString(20) "Hello"
  ffShort,    // qvtShortString(20) "Hello"
  ffWide,     // qvtWideString(20) "Hello"
  ffMoney,    // qvtCurrency 12.5
  ffReal,     // qvtDouble 12.5
  ffDay,      // qvtDate 2024-01-15 (day 738900)
  ffClock,    // qvtTime 12:00 (43,200,000 ms)
  ffStamp,    // qvtDateTime 2024-01-15 10:30
  ffFlag,     // qvtBoolean True
  ffId,       // qvtGuid {01234567-89AB-CDEF-0123-456789ABCDEF}
  ffRaw,      // qvtByteArray(4) 1 2 3 4
  ffBig,      // qvtInt64 -5,000,000,000,000
  ffCh,       // qvtChar "x"
  ffDec,      // qvtFmtBCD(10, 2) 12.50
  ffExt,      // qvtExtended 2.5
  ffW16,      // qvtWord16 65000
  ffByte,     // qvtByte 200
  ffNum2,     // qvtInt32 5
  ffWCh,      // qvtWideChar "ä"
  ffTiny,     // qvtInt8 -3
  ffSingle,   // qvtSingle 0.5
  ffW32,      // qvtWord32 4,000,000,000
  ffInt16,    // qvtInt16 -300
  ffAuto,     // qvtAutoInc 17
  ffCyr,      // qvtWideString(20) "При"
  ffBlob,     // qvtBlob, always NULL
};

constexpr int32_t kStampDay = 738900;
constexpr double kStampMs = kStampDay * 86400000.0 + 37800000.0;
constexpr uint8_t kGuidBytes[16] = {0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xEF, 0xCD,
                                    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

class TFilterTable {
 public:
  TFilterTable() : fDictionary(qvNewItem<TqvDataDictionary>())
  {
    struct TDef {
      const char16_t* Name;
      TqvFieldType Type;
      int32_t Units;
      int32_t Decimals;
    };
    static const TDef kDefs[] = {
        {u"Num", qvtInt32, 0, 0},         {u"Name", qvtNullString, 20, 0}, {u"Short", qvtShortString, 20, 0},
        {u"Wide", qvtWideString, 20, 0},  {u"Money", qvtCurrency, 0, 4},  {u"Real", qvtDouble, 0, 0},
        {u"Day", qvtDate, 0, 0},          {u"Clock", qvtTime, 0, 0},       {u"Stamp", qvtDateTime, 0, 0},
        {u"Flag", qvtBoolean, 0, 0},      {u"Id", qvtGuid, 0, 0},          {u"Raw", qvtByteArray, 4, 0},
        {u"Big", qvtInt64, 0, 0},         {u"Ch", qvtChar, 1, 0},          {u"Dec", qvtFmtBCD, 10, 2},
        {u"Ext", qvtExtended, 0, 0},      {u"W16", qvtWord16, 0, 0},       {u"Byte", qvtByte, 0, 0},
        {u"Num2", qvtInt32, 0, 0},        {u"WCh", qvtWideChar, 1, 0},     {u"Tiny", qvtInt8, 0, 0},
        {u"Single", qvtSingle, 0, 0},     {u"W32", qvtWord32, 0, 0},       {u"Int16", qvtInt16, 0, 0},
        {u"Auto", qvtAutoInc, 0, 0},      {u"Cyr", qvtWideString, 20, 0},  {u"Blob", qvtBlob, 0, 0},
    };
    for (const TDef& def : kDefs)
      Fields()->AddField(def.Name, u"", def.Type, def.Units, def.Decimals, false);
  }

  TqvFieldsDescriptor* Fields() const { return fDictionary->GetFieldsDescriptor(); }

  // A record whose fields are all NULL.
  std::vector<uint8_t> NullRecord() const
  {
    std::vector<uint8_t> record(static_cast<size_t>(Fields()->GetRecordLength()));
    Fields()->InitRecord(record.data());
    return record;
  }

  // Field aNumber holds aSize bytes from aData followed by zeros.
  void SetBytes(std::vector<uint8_t>& aRecord, uint16_t aNumber, const void* aData, size_t aSize) const
  {
    std::vector<uint8_t> bytes(static_cast<size_t>(Fields()->GetField(aNumber - 1)->GetLength()), 0);
    std::memcpy(bytes.data(), aData, std::min(aSize, bytes.size()));
    Fields()->SetRecordFieldData(aNumber - 1, aRecord.data(), bytes.data());
  }

  template <class T>
  void Set(std::vector<uint8_t>& aRecord, uint16_t aNumber, T aValue) const
  {
    SetBytes(aRecord, aNumber, &aValue, sizeof(T));
  }

  void SetShort(std::vector<uint8_t>& aRecord, uint16_t aNumber, std::string_view aText) const
  {
    std::vector<uint8_t> bytes{static_cast<uint8_t>(aText.size())};
    bytes.insert(bytes.end(), aText.begin(), aText.end());
    SetBytes(aRecord, aNumber, bytes.data(), bytes.size());
  }

  void SetWide(std::vector<uint8_t>& aRecord, uint16_t aNumber, std::u16string_view aText) const
  {
    SetBytes(aRecord, aNumber, aText.data(), aText.size() * sizeof(char16_t));
  }

  // The record of known values (see TFilterField).
  std::vector<uint8_t> FullRecord() const
  {
    std::vector<uint8_t> r = NullRecord();
    Set<int32_t>(r, ffNum, 5);
    SetBytes(r, ffName, "Hello", 5);
    SetShort(r, ffShort, "Hello");
    SetWide(r, ffWide, u"Hello");
    Set<int64_t>(r, ffMoney, 125000);
    Set<double>(r, ffReal, 12.5);
    Set<int32_t>(r, ffDay, kStampDay);
    Set<int32_t>(r, ffClock, 43200000);
    Set<double>(r, ffStamp, kStampMs);
    Set<uint8_t>(r, ffFlag, 1);
    SetBytes(r, ffId, kGuidBytes, 16);
    SetBytes(r, ffRaw, "\x01\x02\x03\x04", 4);
    Set<int64_t>(r, ffBig, -5000000000000);
    SetBytes(r, ffCh, "x", 1);
    Fields()->SetRecordFieldValue(r.data(), ffDec - 1, platform::Variant(12.5));
    uint8_t ext[10];
    platform::ExtendedToBytes(2.5L, ext);
    SetBytes(r, ffExt, ext, 10);
    Set<uint16_t>(r, ffW16, 65000);
    Set<uint8_t>(r, ffByte, 200);
    Set<int32_t>(r, ffNum2, 5);
    SetWide(r, ffWCh, u"\u00E4");
    Set<int8_t>(r, ffTiny, -3);
    Set<float>(r, ffSingle, 0.5f);
    Set<uint32_t>(r, ffW32, 4000000000u);
    Set<int16_t>(r, ffInt16, -300);
    Set<uint32_t>(r, ffAuto, 17);
    SetWide(r, ffCyr, u"\u041F\u0440\u0438");
    return r;
  }

 private:
  std::unique_ptr<TqvDataDictionary> fDictionary;
};

}  // namespace quill::test
