/*
 * Builds one complete mapping run in memory: the constructor lays out both tables, lists the field
 * pairs with their data-loss action and then fills the pool of source records from a seeded
 * generator. Callers feed those records to an engine from NewEngine, which is created from the
 * same descriptor and cursors on each call. The target's Id has no field pair, and the GUID is
 * mapped only when aTexts is set.
 */
#include "tests/engine/mappers/MappingWorkload.h"

#include <array>
#include <random>

namespace quill::test {

namespace {

constexpr double kMSecsPerDay = 86400000.0;

}  // namespace

TMappingWorkload::TMappingWorkload(size_t aRecords, bool aTexts)
    : Source({{u"Nr", qvtInt32},
              {u"Menge", qvtInt16},
              {u"Gross", qvtInt64},
              {u"Preis", qvtDouble},
              {u"Betrag", qvtCurrency},
              {u"Faellig", qvtDate},
              {u"Erstellt", qvtDateTime},
              {u"Beginn", qvtTime},
              {u"Erledigt", qvtBoolean},
              {u"Schluessel", qvtGuid}}),
      Target({{u"Id", qvtAutoInc},
              {u"Nr", qvtInt64},
              {u"Menge", qvtInt32},
              {u"Gross", qvtInt8},
              {u"Preis", qvtCurrency},
              {u"Betrag", qvtBCD, 12, 2},
              {u"Faellig", qvtDateTime},
              {u"Erstellt", qvtDate},
              {u"Beginn", qvtTime},
              {u"Erledigt", qvtInt64},
              {u"NrText", qvtNullString, 20},
              {u"PreisText", qvtWideString, 30},
              {u"FaelligText", qvtNullString, 20},
              {u"ErstelltText", qvtWideString, 40},
              {u"SchluesselText", qvtNullString, 38}})
{
  // Pairs that can lose part of a value, such as Int64 into Int8, take dlaBestFit; in this block
  // dlaFail goes to pairs whose target type holds every source value, such as Int32 into Int64.
  Mapper.AddFieldMapper(u"Nr", u"Nr", dlaFail);
  Mapper.AddFieldMapper(u"Menge", u"Menge", dlaFail);
  Mapper.AddFieldMapper(u"Gross", u"Gross", dlaBestFit);
  Mapper.AddFieldMapper(u"Preis", u"Preis", dlaBestFit);
  Mapper.AddFieldMapper(u"Betrag", u"Betrag", dlaBestFit);
  Mapper.AddFieldMapper(u"Faellig", u"Faellig", dlaFail);
  Mapper.AddFieldMapper(u"Erstellt", u"Erstellt", dlaBestFit);
  Mapper.AddFieldMapper(u"Beginn", u"Beginn", dlaFail);
  Mapper.AddFieldMapper(u"Erledigt", u"Erledigt", dlaFail);
  if (aTexts) {
    Mapper.AddFieldMapper(u"Nr", u"NrText", dlaFail);
    Mapper.AddFieldMapper(u"Preis", u"PreisText", dlaBestFit);
    Mapper.AddFieldMapper(u"Faellig", u"FaelligText", dlaFail);
    Mapper.AddFieldMapper(u"Erstellt", u"ErstelltText", dlaBestFit);
    Mapper.AddFieldMapper(u"Schluessel", u"SchluesselText", dlaFail);
  }

  // The fixed seed makes every run use the same records. An added or moved draw changes the values
  // drawn after it.
  std::mt19937_64 random(1);
  TqvFieldsDescriptor* f = Source.Fields();
  for (size_t i = 0; i < aRecords; ++i) {
    std::vector<uint8_t> record = Source.NewRecord();
    SetField<int32_t>(f, record, u"Nr", static_cast<int32_t>(random()));
    SetField<int16_t>(f, record, u"Menge", static_cast<int16_t>(random()));
    // The shift by 0 to 63 bits varies the magnitude: 56 or more leaves -128 to 127, which fits
    // the Int8 target, while small shifts leave values far beyond it.
    SetField<int64_t>(f, record, u"Gross", static_cast<int64_t>(random()) >> (random() % 64));
    SetField<double>(f, record, u"Preis", static_cast<double>(static_cast<int32_t>(random())) / 100.0);
    SetField<int64_t>(f, record, u"Betrag", static_cast<int64_t>(random()) >> 20);
    const int32_t day = 693594 + static_cast<int32_t>(random() % 50000);
    SetField<int32_t>(f, record, u"Faellig", day);
    // Milliseconds counted from day 0, so the day part equals Faellig: day 700000 at 1500 ms gives
    // 60480000001500, which a double holds exactly.
    SetField<double>(f, record, u"Erstellt", day * kMSecsPerDay + static_cast<double>(random() % 86400000));
    SetField<int32_t>(f, record, u"Beginn", static_cast<int32_t>(random() % 86400000));
    SetField<uint8_t>(f, record, u"Erledigt", static_cast<uint8_t>(random() % 2));
    SetField<std::array<uint64_t, 2>>(f, record, u"Schluessel", {random(), random()});
    Records.push_back(std::move(record));
  }
}

TqvRecordMapperEnginePtr TMappingWorkload::NewEngine()
{
  return TqvBaseRecordMapperEngine::CreateForDescriptor(&Mapper, &Source, &Target);
}

}  // namespace quill::test
