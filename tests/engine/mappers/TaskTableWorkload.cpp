/*
 * Supplies a task table for whole-table mapping tests: a source layout with or without its last
 * field, a widened target layout with the same field names, and generated rows. GenerateTaskRows
 * writes records for a cursor and puts their memo texts into that cursor's BLOB map, so records
 * and cursor belong together. MapAll then maps the rows into a second cursor by field name, and
 * FieldText turns a field of either side into text for comparison.
 */
#include "tests/engine/mappers/TaskTableWorkload.h"

#include <cstring>
#include <random>

#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "platform/CodePages.h"
#include "platform/Guid.h"
#include "tests/engine/mappers/TextValues.h"

namespace quill::test {

namespace {

constexpr uint32_t kGerman = 1031;  // code page 1252
constexpr uint16_t kCentral = 1250;

// Characters both 1252 and 1250 hold.
const std::u16string kAlphabet =
    u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,-:\u00E4\u00F6\u00FC\u00DF\u00C4\u00D6"
    u"\u00DC\u00E9\u20AC";

// The length lies between aMin and aMax, both included: 0 and 80 give a remainder modulo 81. aMax
// must not be below aMin, as the unsigned subtraction would wrap.
std::u16string RandomText(std::mt19937& aRandom, size_t aMin, size_t aMax)
{
  const size_t length = aMin + aRandom() % (aMax - aMin + 1);
  std::u16string text;
  for (size_t i = 0; i < length; ++i)
    text += kAlphabet[aRandom() % kAlphabet.size()];
  return text;
}

// The counterpart of SetField for text: StoredText first builds the field's stored form, which
// SetField's plain copy of a value's bytes cannot do.
void SetText(TqvFieldsDescriptor* aFields, std::vector<uint8_t>& aRecord, std::u16string_view aName,
             std::u16string_view aText)
{
  const int32_t index = aFields->IndexOfField(aName);
  const std::vector<uint8_t> storage = StoredText(aFields->GetField(index), aText);
  aFields->SetRecordFieldData(index, aRecord.data(), storage.data());
}

}  // namespace

std::vector<TFieldDef> TaskTableLayout(bool aOld)
{
  std::vector<TFieldDef> fields = {
      {u"ID", qvtAutoInc},
      {u"key", qvtNullString, 40, 0, kGerman},
      {u"subject", qvtNullString, 80, 0, kGerman},
      {u"notes", qvtNullString, 254, 0, kGerman},
      {u"creationDa", qvtDate},
      {u"dueDate", qvtDate},
      {u"CompDate", qvtDate},
      {u"Resource", qvtNullString, 60, 0, kGerman},
      {u"Status", qvtInt32},
      {u"Priority", qvtInt32},
      {u"Progress", qvtInt32},
      {u"Complete", qvtBoolean},
      {u"Kategorie", qvtNullString, 80, 0, kGerman},
      {u"Projekt", qvtNullString, 80, 0, kGerman},
      {u"Details", qvtBlobMemo, 0, 0, kGerman},
      {u"Kunden", qvtInt32},
  };
  // Removes Kunden, so that field has to stay last in the list.
  if (aOld)
    fields.pop_back();
  return fields;
}

// Keeps the names and order of the full TaskTableLayout, since MapAll pairs fields by name. The
// changes lie in width, string type and code page, and two fields swap between string and BLOB
// storage: notes becomes a memo, and Details a string of 5000 units, above the 3000 characters of
// the longest generated memo.
std::vector<TFieldDef> WidenedTaskTableLayout()
{
  return {
      {u"ID", qvtAutoInc},
      {u"key", qvtShortString, 60, 0, 0, kCentral},
      {u"subject", qvtWideString, 200},
      {u"notes", qvtBlobWideMemo},
      {u"creationDa", qvtDate},
      {u"dueDate", qvtDate},
      {u"CompDate", qvtDate},
      {u"Resource", qvtNullString, 120, 0, 0, kCentral},
      {u"Status", qvtInt32},
      {u"Priority", qvtInt32},
      {u"Progress", qvtInt32},
      {u"Complete", qvtBoolean},
      {u"Kategorie", qvtWideString, 100},
      {u"Projekt", qvtNullString, 160, 0, 0, kCentral},
      {u"Details", qvtWideString, 5000},
      {u"Kunden", qvtInt32},
  };
}

// The same seed gives the same field values with and without Kunden, because that field is set
// without a random draw. Only BLOB numbers also depend on what the cursor already holds.
std::vector<std::vector<uint8_t>> GenerateTaskRows(TFakeMapperCursor& aCursor, size_t aRows, uint32_t aSeed)
{
  std::mt19937 random(aSeed);
  TqvFieldsDescriptor* fields = aCursor.Fields();
  const bool hasCustomers = fields->IndexOfField(u"Kunden") >= 0;
  const int32_t details = fields->IndexOfField(u"Details");
  std::vector<std::vector<uint8_t>> rows;
  for (size_t i = 0; i < aRows; ++i) {
    std::vector<uint8_t> record = aCursor.NewRecord();
    SetField<uint32_t>(fields, record, u"ID", static_cast<uint32_t>(i + 1));
    platform::TGUID guid;
    guid.D1 = static_cast<uint32_t>(random());
    guid.D2 = static_cast<uint16_t>(random());
    guid.D3 = static_cast<uint16_t>(random());
    SetText(fields, record, u"key", platform::GUIDToString(guid));
    SetText(fields, record, u"subject", RandomText(random, 0, 80));
    SetText(fields, record, u"notes", RandomText(random, 1, 254));
    const int32_t day = 738000 + static_cast<int32_t>(random() % 3000);
    SetField<int32_t>(fields, record, u"creationDa", day);
    SetField<int32_t>(fields, record, u"dueDate", day + static_cast<int32_t>(random() % 60));
    // About two rows in three keep the NULL that NewRecord gave CompDate, so mapping also meets
    // NULL dates.
    if (random() % 3 == 0)
      SetField<int32_t>(fields, record, u"CompDate", day + static_cast<int32_t>(random() % 90));
    SetText(fields, record, u"Resource", RandomText(random, 0, 60));
    SetField<int32_t>(fields, record, u"Status", static_cast<int32_t>(random() % 4));
    SetField<int32_t>(fields, record, u"Priority", static_cast<int32_t>(random() % 5));
    SetField<int32_t>(fields, record, u"Progress", static_cast<int32_t>(random() % 101));
    SetField<uint8_t>(fields, record, u"Complete", random() % 2 ? 0xFF : 0);
    SetText(fields, record, u"Kategorie", RandomText(random, 0, 80));
    SetText(fields, record, u"Projekt", RandomText(random, 0, 80));
    std::u16string memo = RandomText(random, 1, 3000);
    // Each break replaces two characters, so the memo keeps its length, and the condition leaves
    // at least one character after it: a memo of 42 characters gets no break, one of 43 gets its
    // first at 40. Steps of 40 to 119 keep breaks from overlapping.
    for (size_t p = 40; p + 2 < memo.size(); p += 40 + random() % 80)
      memo.replace(p, 2, u"\r\n");
    const std::string memoBytes = Encode(FieldCodePage(fields->GetField(details)), memo);
    // The record stores only the BLOB's number; the encoded text stays in the cursor.
    SetField<uint64_t>(fields, record, u"Details", aCursor.AddBlob(details, memoBytes));
    if (hasCustomers)
      SetField<int32_t>(fields, record, u"Kunden", 0);
    rows.push_back(std::move(record));
  }
  return rows;
}

// Needs the cursor that the record belongs to, since memo fields hold only a number to look up
// there. The markers for an absent field, a NULL and a missing BLOB contain angle brackets, which
// kAlphabet lacks, so random text cannot be mistaken for them.
std::u16string FieldText(TFakeMapperCursor& aCursor, const std::vector<uint8_t>& aRecord, std::u16string_view aName)
{
  TqvFieldsDescriptor* fields = aCursor.Fields();
  const int32_t index = fields->IndexOfField(aName);
  if (index < 0)
    return u"<no field>";
  if (fields->IsRecordFieldNull(index, aRecord.data()))
    return u"<null>";
  TqvFieldDescriptor* field = fields->GetField(index);
  const uint8_t* storage = aRecord.data() + field->GetOffset();
  const size_t length = static_cast<size_t>(field->GetLength());
  std::u16string text;
  switch (field->GetType()) {
    case qvtShortString: {
      const char* chars = reinterpret_cast<const char*>(storage + 1);
      platform::MultiByteToWide(FieldCodePage(field), {chars, storage[0]}, text);
      return text;
    }
    case qvtNullString: {
      const char* chars = reinterpret_cast<const char*>(storage);
      // A value that fills the field may have no zero byte, so the search is bounded by the field
      // length.
      platform::MultiByteToWide(FieldCodePage(field), {chars, strnlen(chars, length)}, text);
      return text;
    }
    case qvtWideString:
      // The length counts bytes, so each step takes two, and a value without a zero character ends
      // with the field.
      for (size_t i = 0; i + 1 < length; i += 2) {
        char16_t c;
        std::memcpy(&c, storage + i, 2);
        if (c == 0)
          break;
        text += c;
      }
      return text;
    case qvtBlobMemo:
    case qvtBlobWideMemo: {
      uint64_t number;
      std::memcpy(&number, storage, 8);
      const auto blob = aCursor.Blobs.find(number);
      if (blob == aCursor.Blobs.end())
        return u"<missing BLOB>";
      const std::vector<uint8_t>& bytes = blob->second.Bytes;
      if (field->GetType() == qvtBlobWideMemo)
        return std::u16string(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2);
      const char* chars = reinterpret_cast<const char*>(bytes.data());
      platform::MultiByteToWide(FieldCodePage(field), {chars, bytes.size()}, text);
      return text;
    }
    // Other types appear as the hex of their stored bytes in memory order: an Int32 of 3 reads
    // 03000000 on a little-endian machine. A qvtBlob or qvtBlobGraphic field would show its BLOB
    // number, not its content.
    default:
      for (size_t i = 0; i < length; ++i) {
        static const char16_t kHex[] = u"0123456789abcdef";
        text += kHex[storage[i] >> 4];
        text += kHex[storage[i] & 15];
      }
      return text;
  }
}

// Stops at the first record that fails and returns its code. aMapped then holds the records before
// it, so its size is the index of the failing one; AfterMapping runs only when all records were
// mapped.
TqvErrorCode MapAll(TFakeMapperCursor& aSource, const std::vector<std::vector<uint8_t>>& aRecords,
                    TFakeMapperCursor& aTarget, TqvDataLossAction aAction,
                    std::vector<std::vector<uint8_t>>& aMapped)
{
  TqvRecordMapperDescriptor mapper;
  mapper.MapByName(aSource.Fields(), aTarget.Fields(), aAction);
  TqvRecordMapperEnginePtr engine = TqvBaseRecordMapperEngine::CreateForDescriptor(&mapper, &aSource, &aTarget);
  engine->BeforeMapping();
  aMapped.clear();
  for (const std::vector<uint8_t>& record : aRecords) {
    std::vector<uint8_t> target = aTarget.NewRecord();
    if (TqvErrorCode result = engine->MapRecord(record.data(), target.data()))
      return result;
    aMapped.push_back(std::move(target));
  }
  engine->AfterMapping();
  return 0;
}

}  // namespace quill::test
