/*
 * Runs whole record mappings between fake cursors and checks what arrives in the target records
 * and in the target's auto-increment counter. A test describes the fields of both cursors, fills a
 * record mapper descriptor, has an engine created from it and drives that engine through
 * RunMapping or by hand. BeforeMapping has to come first and AfterMapping last, because the
 * counter is set up in the one and settled in the other. Problems in the description surface as
 * exceptions while the engine is created; problems with a value come back as the result of
 * MapRecord.
 */
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"
#include "engine/mappers/qvsdRecordMapperDescriptor.h"
#include "engine/mappers/qvsdTableMapperDescriptor.h"
#include "engine/mappers/qvsrFieldMapperEngine.h"
#include "engine/mappers/qvsrFieldMapperEngineAutoInc.h"
#include "engine/mappers/qvsrRecordMapperEngine.h"
#include "platform/Variants.h"
#include "tests/engine/foundation/schema/SchemaTestSupport.h"
#include "tests/engine/mappers/FakeMapperCursor.h"

namespace quill {
namespace qvsrMapperEngines_test {
namespace {

using test::GetField;
using test::IsNull;
using test::SetField;
using test::TFakeMapperCursor;
using TRecord = std::vector<uint8_t>;

// aField must exist in the cursor, as its index goes straight into GetField. The cast relies on
// AddDefaultValue making an object of the class whose ClassInfo it is given.
void AddConstDefault(TFakeMapperCursor& aCursor, std::u16string_view aField, int32_t aValue)
{
  TqvFieldDescriptor* field = aCursor.Fields()->GetField(aCursor.Fields()->IndexOfField(aField));
  static_cast<TqvConstDefaultValueDescriptor*>(field->AddDefaultValue(&TqvConstDefaultValueDescriptor::ClassInfo))
      ->SetAsVariant(platform::Variant(aValue));
}

// The target names of an engine's field mapper engines, in mapping order.
std::string MappingOrder(const TqvRecordMapperEngine& aEngine)
{
  std::string order;
  for (int32_t i = 0; i < aEngine.GetFieldMapperEngineCount(); ++i)
    order += (i ? " " : "") + test::Utf8(aEngine.GetFieldMapperEngine(i)->GetDescriptor()->GetTargetFieldName());
  return order;
}

// A run: BeforeMapping, every source record into a fresh target record
// until a result other than 0, AfterMapping.
struct TRun {
  // The result of the last record mapped; 0 also if there were no records.
  TqvErrorCode Result = 0;
  std::vector<TRecord> Targets;
};

TRun RunMapping(TqvBaseRecordMapperEngine& aEngine, const TFakeMapperCursor& aTarget,
                const std::vector<TRecord>& aSources)
{
  TRun run;
  aEngine.BeforeMapping();
  for (const TRecord& source : aSources) {
    // A new record each time, so that a value from the record before cannot pass for a mapped one.
    TRecord target = aTarget.NewRecord();
    run.Result = aEngine.MapRecord(source.data(), target.data());
    // Stored before the result is examined, so the failed record is the last entry. Tests rely on
    // this to see how its fields were left.
    run.Targets.push_back(target);
    if (run.Result != 0)
      break;
  }
  // Runs after a failed record as well, since the counter has to be settled for the records that
  // did get through.
  aEngine.AfterMapping();
  return run;
}

// A record mapper engine for one pair of cursors and a record mapper.
TqvRecordMapperEnginePtr EngineFor(TqvRecordMapperDescriptor& aMapper, TFakeMapperCursor& aSource,
                                   TFakeMapperCursor& aTarget)
{
  return TqvBaseRecordMapperEngine::CreateForDescriptor(&aMapper, &aSource, &aTarget);
}

// One run over most of what a mapping by name can meet: names that differ in case, types that
// widen or narrow, NULLs, fields without a source, a constant default and an auto-increment field.
// It is repeated with defaults for unmapped fields switched off.
TEST(MapperEngines, MapByNameRunCarriesValuesAndFillsNewFields)
{
  TFakeMapperCursor source({{u"Nr", qvtInt32}, {u"betrag", qvtDouble}, {u"Wert", qvtInt16}});
  TFakeMapperCursor target({{u"Zaehler", qvtAutoInc},
                            {u"Wert", qvtInt8},
                            {u"Ohne", qvtInt32},
                            {u"NR", qvtInt64},
                            {u"Neu", qvtInt32},
                            {u"Betrag", qvtCurrency}});
  AddConstDefault(target, u"Neu", 42);
  // A default of a mapped field applies only where the descriptor says so.
  AddConstDefault(target, u"Wert", 99);
  std::vector<TRecord> sources;
  for (int32_t i = 0; i < 3; ++i) {
    TRecord record = source.NewRecord();
    SetField<int32_t>(source.Fields(), record, u"Nr", 100 + i);
    // The middle record leaves this field unset, which makes it NULL.
    if (i != 1)
      SetField<double>(source.Fields(), record, u"betrag", 1.25 * i);
    SetField<int16_t>(source.Fields(), record, u"Wert", static_cast<int16_t>(i - 1));
    sources.push_back(record);
  }
  // Each field has one bit in the NULL flags, counted from the lowest. Wert is the third field,
  // index 2, hence 1 << 2 = 4.
  sources[2][source.Fields()->GetNullFlagsOffset()] |= 4;  // Wert of the last record NULL

  for (bool applyDefaults : {true, false}) {
    SCOPED_TRACE(applyDefaults);
    TqvTableMapperDescriptor mapper;
    mapper.MapByName(source.GetTableDescriptor(), target.GetTableDescriptor(), dlaFail);
    mapper.GetFieldsMapper()->SetApplyDefaultsToUnmapped(applyDefaults);
    // Both rounds share the cursors, so the log of the first would otherwise show up in the
    // second.
    target.AutoIncSets.clear();
    TqvRecordMapperEnginePtr engine = EngineFor(*mapper.GetFieldsMapper(), source, target);
    // The list of field mapper engines that MappingOrder walks belongs to the derived class, while
    // the factory hands out the base.
    auto* records = static_cast<TqvRecordMapperEngine*>(engine.get());
    // Mapped fields by name, then the unmapped fields that need an engine.
    EXPECT_EQ(MappingOrder(*records), applyDefaults ? "Betrag NR Wert Neu Zaehler" : "Betrag NR Wert Zaehler");

    const TRun run = RunMapping(*engine, target, sources);
    ASSERT_EQ(run.Result, 0);
    TqvFieldsDescriptor* f = target.Fields();
    for (int32_t i = 0; i < 3; ++i) {
      const TRecord& r = run.Targets[static_cast<size_t>(i)];
      EXPECT_EQ(GetField<int64_t>(f, r, u"NR"), 100 + i);
      EXPECT_EQ(IsNull(f, r, u"Betrag"), i == 1);
      // The NULL in the last record stays NULL although the field has 99 as its default: switching
      // on defaults for unmapped fields does not touch the mapped ones.
      EXPECT_EQ(IsNull(f, r, u"Wert"), i == 2);
      // Has neither a source nor a default, so it gets no engine and is missing from the mapping
      // order in both rounds.
      EXPECT_TRUE(IsNull(f, r, u"Ohne"));
      EXPECT_EQ(IsNull(f, r, u"Neu"), !applyDefaults);
      EXPECT_EQ(IsNull(f, r, u"Zaehler"), !applyDefaults);
      if (applyDefaults) {
        EXPECT_EQ(GetField<int32_t>(f, r, u"Neu"), 42);
        EXPECT_EQ(GetField<uint32_t>(f, r, u"Zaehler"), static_cast<uint32_t>(i + 1));
      }
    }
    // The last record carries 1.25 * 2 = 2.5, and a currency value is stored as an integer scaled
    // by 10000: 25000.
    EXPECT_EQ(GetField<int64_t>(f, run.Targets[2], u"Betrag"), 25000);
    // The first record holds 0 - 1 = -1; the sign has to survive the step from Int16 to Int8.
    EXPECT_EQ(GetField<int8_t>(f, run.Targets[0], u"Wert"), -1);
    const std::vector<uint32_t> sets =
        applyDefaults ? std::vector<uint32_t>{0, 1, 2, 3, 3} : std::vector<uint32_t>{0, 0};
    // With defaults the counter starts at 0, is set to 1, 2 and 3 for the numbers handed out, and
    // is set to 3 once more at the end. Without them no number is drawn and just the first and
    // last settings remain.
    EXPECT_EQ(target.AutoIncSets, sets);
  }
}

// After a copy, the next number drawn in the target must not collide with a copied one. The
// counter therefore ends at the source's counter or at the highest value copied or generated,
// whichever is greater.
TEST(MapperEngines, AutoIncCopyLeavesTheTargetCounterAtTheHighestValue)
{
  struct TCase {
    const char* Name;
    uint32_t SourceCounter;
    std::vector<int64_t> Values;  // -1: NULL
    // Whether a missing value gets a new number; handed to the field mapper as its ApplyDefaults.
    bool Generate;
    TqvErrorCode Result;
    std::vector<int64_t> Expected;
    uint32_t FinalCounter;
  };
  // In the third case the counter starts at 5. The 3 is below it and changes nothing, the missing
  // value becomes 6, the 9 lifts the counter to 9, and the next missing value becomes 10. In the
  // last case 0xFFFFFFFE yields one more number, 0xFFFFFFFF; the next record fails and its field
  // stays NULL.
  const TCase cases[] = {
      {"source counter above every value", 20, {3, 7, 12}, false, 0, {3, 7, 12}, 20},
      {"values above the source counter", 5, {3, 12, 7}, false, 0, {3, 12, 7}, 12},
      {"missing values numbered on", 5, {3, -1, 9, -1}, true, 0, {3, 6, 9, 10}, 10},
      {"missing values stay NULL", 5, {-1, 4}, false, 0, {-1, 4}, 5},
      {"the counter never wraps", 0xFFFFFFFE, {-1, -1}, true, qvErrMaxValErr, {0xFFFFFFFF, -1}, 0xFFFFFFFF},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeMapperCursor source({{u"Id", qvtAutoInc}});
    TFakeMapperCursor target({{u"id", qvtAutoInc}});
    source.AutoIncValue = c.SourceCounter;
    TqvRecordMapperDescriptor mapper;
    mapper.AddFieldMapper(u"Id", u"id", dlaFail)->SetApplyDefaults(c.Generate);
    TqvRecordMapperEnginePtr engine = EngineFor(mapper, source, target);
    std::vector<TRecord> sources;
    for (int64_t value : c.Values) {
      sources.push_back(source.NewRecord());
      // For -1 nothing is set, and the field of the new record stays NULL.
      if (value >= 0)
        SetField<uint32_t>(source.Fields(), sources.back(), u"Id", static_cast<uint32_t>(value));
    }
    // A text left over from earlier work could otherwise be taken for the one expected below.
    EqvBaseException::ClearPendingText();
    const TRun run = RunMapping(*engine, target, sources);
    EXPECT_EQ(run.Result, c.Result);
    ASSERT_EQ(run.Targets.size(), c.Expected.size());
    for (size_t i = 0; i < c.Expected.size(); ++i) {
      EXPECT_EQ(IsNull(target.Fields(), run.Targets[i], u"id"), c.Expected[i] < 0) << i;
      if (c.Expected[i] >= 0)
        EXPECT_EQ(GetField<uint32_t>(target.Fields(), run.Targets[i], u"id"), c.Expected[i]) << i;
    }
    // Also holds after the failed run: the counter stays at its maximum and does not start again
    // at 0.
    EXPECT_EQ(target.AutoIncValue, c.FinalCounter);
    if (c.Result == qvErrMaxValErr) {
      TqvErrorCode code;
      std::u16string text;
      EqvBaseException::GetPendingError(code, text);
      // MapRecord returns only a code; the text that goes with it waits as pending error.
      EXPECT_EQ(text, u"Maximum AutoInc value has been reached");
    }
  }
}

// An Int8 ends at 127, so 300 can't be carried over. dlaFail stops there, and the default does not
// rescue the record. dlaNull treats the value like a missing one, giving NULL or, with defaults
// applied, 7. dlaBestFit takes the nearest value, 127. The NULL in the third record goes the same
// way as a refused value under dlaNull.
TEST(MapperEngines, DataLossActionsDecideWhatARefusedValueDoes)
{
  struct TCase {
    TqvDataLossAction Action;
    bool ApplyDefaults;
    TqvErrorCode Result;
    std::vector<int64_t> Expected;  // -1: NULL; the records mapped
  };
  // Source values 5, 300 (too large for Int8), NULL, 6; the target field's
  // default is 7.
  const TCase cases[] = {
      {dlaFail, false, qvErrInvalidFieldXForm, {5, -1}},
      {dlaFail, true, qvErrInvalidFieldXForm, {5, -1}},
      {dlaNull, false, 0, {5, -1, -1, 6}},
      {dlaNull, true, 0, {5, 7, 7, 6}},
      {dlaBestFit, false, 0, {5, 127, -1, 6}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.Action) << " " << c.ApplyDefaults);
    TFakeMapperCursor source({{u"V", qvtInt16}});
    TFakeMapperCursor target({{u"V", qvtInt8}});
    AddConstDefault(target, u"V", 7);
    TqvRecordMapperDescriptor mapper;
    mapper.AddFieldMapper(u"V", u"V", c.Action)->SetApplyDefaults(c.ApplyDefaults);
    TqvRecordMapperEnginePtr engine = EngineFor(mapper, source, target);
    // Four copies of an untouched record. Index 2 is not set below and serves as the NULL source.
    std::vector<TRecord> sources(4, source.NewRecord());
    SetField<int16_t>(source.Fields(), sources[0], u"V", 5);
    SetField<int16_t>(source.Fields(), sources[1], u"V", 300);
    SetField<int16_t>(source.Fields(), sources[3], u"V", 6);
    const TRun run = RunMapping(*engine, target, sources);
    EXPECT_EQ(run.Result, c.Result);
    // Under dlaFail the run ends with the second record, so 2 targets are expected for 4 sources.
    ASSERT_EQ(run.Targets.size(), c.Expected.size());
    for (size_t i = 0; i < c.Expected.size(); ++i) {
      // A failed record's field is left as the caller prepared it.
      EXPECT_EQ(IsNull(target.Fields(), run.Targets[i], u"V"), c.Expected[i] < 0) << i;
      if (c.Expected[i] >= 0)
        EXPECT_EQ(GetField<int8_t>(target.Fields(), run.Targets[i], u"V"), c.Expected[i]) << i;
    }
  }
}

// A field mapper descriptor class without an engine class.
class TqvOrphanFieldMapperDescriptor : public TqvFieldMapperDescriptor {
  QV_CLASS_META(TqvOrphanFieldMapperDescriptor, TqvFieldMapperDescriptorClass)
 public:
  using TqvFieldMapperDescriptor::TqvFieldMapperDescriptor;
};
// The engine is looked up by name, with "Descriptor" at the end of the class name giving way to
// "Engine". No engine class is registered under the resulting name, and the test of the
// construction errors expects to find it in the message.
constinit const TqvFieldMapperDescriptorClass TqvOrphanFieldMapperDescriptor::ClassInfo{
    {{"TqvOrphanFieldMapperDescriptor", &TqvFieldMapperDescriptor::ClassInfo},
     &TqvOrphanFieldMapperDescriptor::GetRegistry},
    &qvFieldMapperDescriptorFactory<TqvOrphanFieldMapperDescriptor>};

// A mapping that can't work has to fail when the engine is created, before any record is touched.
// Code and message are both compared, since several causes share a code.
TEST(MapperEngines, ConstructionErrorsNameTheirCause)
{
  TFakeMapperCursor source({{u"Datum", qvtDate}, {u"Zeit", qvtTime}, {u"Nr", qvtInt32}});
  TFakeMapperCursor target({{u"Nr", qvtInt32}, {u"Tag", qvtDate}, {u"Wert", qvtFmtBCD, 10, 2}, {u"Extra", qvtInt64}});
  struct TCase {
    const char* Name;
    std::u16string Source, Target;
    TqvDataLossAction Action;
    // The descriptor class to create, or null to leave the choice to AddFieldMapper.
    const TqvFieldMapperDescriptorClass* Class;
    TqvErrorCode Code;
    std::string Message;
  };
  const TCase cases[] = {
      {"no target field", u"Nr", u"Fehlt", dlaFail, nullptr, qvErrInvalidFieldName,
       "Invalid field name. Field \"Fehlt\" not in target dictionary"},
      {"no source field", u"Fehlt", u"Tag", dlaFail, nullptr, qvErrInvalidFieldName,
       "Invalid field name. Field \"Fehlt\" not in source dictionary"},
      {"a pair without converter", u"Datum", u"Nr", dlaBestFit, nullptr, qvErrInvalidFieldXForm,
       "Invalid field transformation."},
      {"no converter in checking mode", u"Zeit", u"Tag", dlaNull, nullptr, qvErrInvalidFieldXForm,
       "Invalid field transformation."},
      {"formatted BCD has no mapper", u"Nr", u"Wert", dlaBestFit, nullptr, qvErrInvalidFieldXForm,
       "Invalid field transformation."},
      {"no engine class", u"Datum", u"Tag", dlaFail, &TqvOrphanFieldMapperDescriptor::ClassInfo, qvErrUnknownSubEngine,
       "Unknown FieldMapper engine: \"TqvOrphanFieldMapperEngine\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TqvRecordMapperDescriptor mapper;
    // A field mapped before the failing one is freed with the engine.
    mapper.AddFieldMapper(u"Nr", u"Extra", dlaFail);
    mapper.AddFieldMapper(c.Source, c.Target, c.Action, c.Class);
    // Creation happens inside the lambda so that Catch can take the exception and keep its code
    // and text.
    const test::TCaught caught = test::Catch([&] { EngineFor(mapper, source, target); });
    EXPECT_EQ(caught.Code, c.Code);
    EXPECT_EQ(caught.Message, c.Message);
  }

  // The time maps into the date under best fit.
  TqvRecordMapperDescriptor bestFit;
  // The same pair was refused above under dlaNull. Whether a converter exists depends on the
  // action as well as on the two types.
  bestFit.AddFieldMapper(u"Zeit", u"Tag", dlaBestFit);
  EXPECT_NE(EngineFor(bestFit, source, target), nullptr);

  // The base record mapper descriptor has no engine.
  TqvBaseRecordMapperDescriptor base;
  EXPECT_EQ(test::Catch([&] { TqvBaseRecordMapperEngine::CreateForDescriptor(&base, &source, &target); }).Message,
            "Unknown RecordMapper engine: \"TqvBaseRecordMapperEngine\"");

  // The auto-increment engine names only the code's text.
  TqvFieldMapperDescriptor missing(u"", u"Fehlt", dlaFail);
  // Calls the factory for special mappers directly, without a record mapper around it. That path
  // leaves out the field and dictionary that the messages above add.
  const test::TCaught autoInc = test::Catch(
      [&] { TqvBaseFieldMapperEngine::CreateSpecialMapper(qvtAutoInc, &missing, &source, &target); });
  EXPECT_EQ(autoInc.Code, qvErrInvalidFieldName);
  EXPECT_EQ(autoInc.Message, "Invalid field name.");
}

TEST(MapperEngines, TheSpecialEngineTableKeepsOneClassPerType)
{
  // Nothing in this test registers the auto-increment engine, so it has to be in the table
  // already.
  ASSERT_TRUE(TqvBaseFieldMapperEngine::HasSpecialMapper(qvtAutoInc));
  EXPECT_FALSE(TqvBaseFieldMapperEngine::HasSpecialMapper(qvtInt32));
  // The same class again is accepted; another one is not.
  TqvBaseFieldMapperEngine::RegisterSpecialMapper(TqvFieldMapperEngineAutoInc::ClassInfo, qvtAutoInc);
  const test::TCaught other = test::Catch(
      [] { TqvBaseFieldMapperEngine::RegisterSpecialMapper(TqvFieldMapperEngine::ClassInfo, qvtAutoInc); });
  // This exception carries no engine error code, just its text.
  EXPECT_EQ(other.Code, 0);
  EXPECT_EQ(other.Message, "A special Field Mapper has already been registered for this FieldType");
  // Unregistering another class leaves the entry.
  TqvBaseFieldMapperEngine::UnregisterSpecialMapper(TqvFieldMapperEngine::ClassInfo, qvtAutoInc);
  EXPECT_TRUE(TqvBaseFieldMapperEngine::HasSpecialMapper(qvtAutoInc));
  // A type without an entry can be given one. The entry is taken out again below, because the
  // table is shared and other tests expect qvtInt32 to have no special mapper.
  TqvBaseFieldMapperEngine::RegisterSpecialMapper(TqvFieldMapperEngine::ClassInfo, qvtInt32);
  EXPECT_TRUE(TqvBaseFieldMapperEngine::HasSpecialMapper(qvtInt32));
  TqvBaseFieldMapperEngine::UnregisterSpecialMapper(TqvFieldMapperEngine::ClassInfo, qvtInt32);
  EXPECT_FALSE(TqvBaseFieldMapperEngine::HasSpecialMapper(qvtInt32));
}

// An error from a cursor travels in two ways. BeforeMapping and AfterMapping return nothing and
// throw it, while MapRecord hands the code back as its result.
TEST(MapperEngines, CursorErrorsComeBackAsTheirCodes)
{
  TFakeMapperCursor source({{u"Id", qvtAutoInc}});
  TFakeMapperCursor target({{u"Id", qvtAutoInc}});
  TqvRecordMapperDescriptor mapper;
  mapper.AddFieldMapper(u"Id", u"Id", dlaFail);
  TqvRecordMapperEnginePtr engine = EngineFor(mapper, source, target);
  constexpr TqvErrorCode kLocked = 10241;
  // The failure is placed on the source first, since BeforeMapping asks it for its counter.
  source.AutoIncFailure = kLocked;
  EXPECT_EQ(test::Catch([&] { engine->BeforeMapping(); }).Code, kLocked);
  source.AutoIncFailure = 0;
  // The same engine can be started again after a BeforeMapping that threw.
  engine->BeforeMapping();
  TRecord record = source.NewRecord();
  SetField<uint32_t>(source.Fields(), record, u"Id", 5);
  TRecord out = target.NewRecord();
  // From here the target refuses changes to its counter. The copied value 5 needs such a change
  // during MapRecord, and AfterMapping needs one to settle the final value, so both meet the
  // error.
  target.AutoIncFailure = kLocked;
  EXPECT_EQ(engine->MapRecord(record.data(), out.data()), kLocked);
  EXPECT_EQ(test::Catch([&] { engine->AfterMapping(); }).Code, kLocked);
}

}  // namespace
}  // namespace qvsrMapperEngines_test
}  // namespace quill
