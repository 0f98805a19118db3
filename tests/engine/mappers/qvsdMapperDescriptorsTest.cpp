/*
 * Tests the mapper descriptors that pair source fields and tables with target ones: how they are
 * built by name or by hand, what a refused addition or a failed read leaves behind, and which
 * values they are streamed as. Describe turns a mapper tree into text, so one string comparison
 * covers names, actions, flags and nesting. Streams come either from a mapper that is written and
 * read back, or from TValues, which pins the layout value by value and lets a single value be
 * damaged.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/mappers/qvsdRecordMapperDescriptor.h"
#include "engine/mappers/qvsdTableMapperDescriptor.h"
#include "tests/engine/foundation/schema/MapperDescriptorDoubles.h"
#include "tests/engine/foundation/schema/SchemaTestSupport.h"
#include "tests/engine/mappers/FakeMapperCursor.h"

namespace quill {
namespace qvsdMapperDescriptors_test {
namespace {

using test::TValues;
using TTablePtr = std::unique_ptr<TqvBaseTableMapperDescriptor>;

// One line per table mapper, indented by depth, with its field mappings
// (source:target action, "+" when defaults apply) and its flag.
std::string Describe(const TqvBaseTableMapperDescriptor& aMapper, int aDepth = 0)
{
  std::string line = std::string(static_cast<size_t>(aDepth) * 2, ' ') + test::Utf8(aMapper.ClassName()) + " " +
                     test::Utf8(aMapper.GetName()) + ":";
  // A table mapper can lack a record mapper; its line then ends at the colon, as "Kind:" does in
  // the damaged streams test.
  if (auto* fields = platform::As<TqvRecordMapperDescriptor>(aMapper.GetRecordMapper())) {
    for (int32_t i = 0; i < fields->GetFieldMapperCount(); ++i) {
      const TqvFieldMapperDescriptor* f = fields->GetFieldMapper(i);
      line += " " + test::Utf8(f->GetSourceFieldName()) + ":" + test::Utf8(f->GetTargetFieldName()) + "/" +
              test::Utf8(qvDataLossActionToName(f->GetDataLossAction())) + (f->GetApplyDefaults() ? "+" : "");
    }
    // Printed even with no field mappers, so an empty record mapper still differs from a missing
    // one.
    line += fields->GetApplyDefaultsToUnmapped() ? " [defaults]" : " [no defaults]";
  }
  std::string result = line + "\n";
  // Children follow their parent's line directly, depth first, so the text also fixes the order of
  // nested tables.
  for (int32_t i = 0; i < aMapper.GetTableCount(); ++i)
    result += Describe(*aMapper.GetTable(i), aDepth + 1);
  return result;
}

// The bytes must start with the class name, ahead of the mapper's own values. The caller owns the
// result.
TTablePtr ReadTableMapper(const std::string& aBytes)
{
  return test::ReadFrom(aBytes, [](platform::TReader& aReader) {
    return TTablePtr(TqvBaseTableMapperDescriptor::CreateFromReader(TqvBaseTableMapperDescriptor::ClassInfo, aReader));
  });
}

// Source and target tables: the same fields in another order and letter
// case, a field on each side only, and nested tables of which one is on
// both sides (in other letter case) with a nested table of its own.
struct TTables {
  // Paired fields also differ in type, such as nr as qvtInt32 against NR as qvtInt64, so pairing
  // by name must not depend on equal types. Alt and Neu are the fields without a partner.
  std::unique_ptr<TqvDataDictionary> Source = test::NewLayout(
      {{u"Betreff", qvtNullString, 40}, {u"nr", qvtInt32}, {u"Alt", qvtInt16}, {u"Datum", qvtDate}});
  std::unique_ptr<TqvDataDictionary> Target = test::NewLayout(
      {{u"NR", qvtInt64}, {u"datum", qvtDateTime}, {u"Neu", qvtInt16}, {u"betreff", qvtWideString, 80}});

  // Notizen/Anhang exists on both sides in different letter case, which makes matching recurse two
  // levels; NurQuelle and NurZiel must produce no child mapper.
  TTables()
  {
    TqvNestedTableDescriptor* notes = Source->GetTablesDescriptor()->AddTable(u"Notizen");
    notes->GetFieldsDescriptor()->AddField(u"Text", u"", qvtNullString, 200, 0, false);
    notes->GetTablesDescriptor()->AddTable(u"Anhang")->GetFieldsDescriptor()->AddField(u"Nr", u"", qvtInt32, 0, 0,
                                                                                        false);
    Source->GetTablesDescriptor()->AddTable(u"NurQuelle");
    TqvNestedTableDescriptor* targetNotes = Target->GetTablesDescriptor()->AddTable(u"NOTIZEN");
    targetNotes->GetFieldsDescriptor()->AddField(u"text", u"", qvtWideString, 200, 0, false);
    targetNotes->GetTablesDescriptor()->AddTable(u"anhang")->GetFieldsDescriptor()->AddField(u"NR", u"", qvtInt64, 0,
                                                                                             0, false);
    Target->GetTablesDescriptor()->AddTable(u"NurZiel");
  }
};

TEST(MapperDescriptors, MapByNamePairsFieldsAndNestedTablesIgnoringCaseAndOrder)
{
  TTables tables;
  TqvTableMapperDescriptor mapper;
  // The one action passed here reaches the fields of every nested level. The expected field order
  // is alphabetical and follows neither layout: nr is second in the source and NR first in the
  // target, yet that pair is listed last.
  mapper.MapByName(tables.Source.get(), tables.Target.get(), dlaNull);
  // Each side keeps its own letter case; a name on one side only is left
  // out, at every level.
  EXPECT_EQ(Describe(mapper),
            "TqvTableMapperDescriptor .: Betreff:betreff/dlaNull Datum:datum/dlaNull nr:NR/dlaNull [defaults]\n"
            "  TqvTableMapperDescriptor Notizen: Text:text/dlaNull [defaults]\n"
            "    TqvTableMapperDescriptor Anhang: Nr:NR/dlaNull [defaults]\n");

}

// The target name is the key and is compared without regard to case, so "ZIEL" collides with
// "Ziel" although the sources A and B differ.
TEST(MapperDescriptors, ASecondFieldMapperForATargetFieldIsRefusedAndFreed)
{
  TqvRecordMapperDescriptor mapper;
  mapper.AddFieldMapper(u"A", u"Ziel", dlaFail);
  EXPECT_THROW(mapper.AddFieldMapper(u"B", u"ZIEL", dlaBestFit), platform::EStringListError);
  // Stops the test here if the count is wrong, since the next line needs an entry at index 0.
  ASSERT_EQ(mapper.GetFieldMapperCount(), 1);
  EXPECT_EQ(mapper.GetFieldMapper(0)->GetSourceFieldName(), u"A");
}

TEST(MapperDescriptors, TableMapperRoundTripsThroughTheStream)
{
  TTables tables;
  TqvTableMapperDescriptor mapper;
  mapper.SetName(u"Aufgaben");
  // Describe does not print this name, so it is checked separately after reading.
  mapper.SetMapToName(u"Aufgaben2");
  mapper.MapByName(tables.Source.get(), tables.Target.get(), dlaBestFit);
  TqvRecordMapperDescriptor* fields = mapper.GetFieldsMapper();
  // A renamed column, and every action with and without defaults.
  fields->AddFieldMapper(u"Alt", u"Neu", dlaNull)->SetApplyDefaults(true);
  // An empty source name must survive the stream as well.
  fields->AddFieldMapper(u"", u"Leer", dlaFail);
  fields->SetApplyDefaultsToUnmapped(false);
  // Index 0 is Notizen, the only top-level table both sides share. Its flag is turned off while
  // that of Anhang below it stays on, so a flag lost or mixed up between levels would show in the
  // text.
  static_cast<TqvTableMapperDescriptor*>(mapper.GetTable(0))->GetFieldsMapper()->SetApplyDefaultsToUnmapped(false);

  const std::string bytes = test::WrittenWithClassName(mapper);
  TTablePtr read = ReadTableMapper(bytes);
  EXPECT_EQ(Describe(*read), Describe(mapper));
  EXPECT_EQ(read->GetMapToName(), u"Aufgaben2");
  // Writing the copy again and comparing bytes also covers streamed values that Describe leaves
  // out.
  EXPECT_EQ(test::WrittenWithClassName(*read), bytes);
  // Clone hands over a new object, which the unique_ptr takes and frees.
  TTablePtr clone(mapper.Clone());
  EXPECT_EQ(Describe(*clone), Describe(mapper));
}

// Spells out the layout so that a change to it is noticed even when writer and reader change
// together, which a round trip would miss. The order is record mapper version, list of field
// mappers, then the flag for unmapped fields; within a field mapper the version comes after the
// action name.
TEST(MapperDescriptors, FieldMapperStreamFormIsFixed)
{
  TqvRecordMapperDescriptor mapper;
  mapper.AddFieldMapper(u"Alt", u"Neu", dlaBestFit)->SetApplyDefaults(true);
  TqvMemoryStream stream;
  {
    TqvWriter writer(&stream);
    mapper.WriteToWriter(writer, qvDictStreamVersion);
    // The writer buffers its output, so it must be flushed before the stream's memory is compared.
    writer.FlushBuffer();
  }
  const std::string expected = TValues()
                                   .Int(1)
                                   .List(true)
                                   .Ident(u"TqvFieldMapperDescriptor")
                                   .Str(u"Alt")
                                   .Str(u"Neu")
                                   .Str(u"dlaBestFit")
                                   .Int(1)
                                   .Bool(true)
                                   .List(false)
                                   .Bool(true)
                                   .Get();
  // The size is passed explicitly because the data is binary and may contain zero bytes, at which
  // a plain C string would end.
  EXPECT_EQ(std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size())), expected);
}

// A table mapper stream with one field mapper and one child whose layers
// carry the given versions, class names and action name.
struct TStreamParts {
  // The defaults give a readable stream; a test case changes one member and leaves the others
  // valid.
  int32_t TableVersion = 1, RecordVersion = 1, FieldVersion = 1, OwnVersion = 1, ChildOwnVersion = 1;
  std::u16string RecordClass = u"TqvRecordMapperDescriptor";
  std::u16string FieldClass = u"TqvFieldMapperDescriptor";
  std::u16string Action = u"dlaNull";
};

std::string TableStream(const TStreamParts& p)
{
  TValues v;
  // The closing true announces that a record mapper follows. The child below has false there and
  // goes straight on to its table count.
  v.Ident(u"TqvTableMapperDescriptor").Int(p.TableVersion).Str(u".").Str(u".").Bool(true);
  v.Ident(p.RecordClass).Int(p.RecordVersion).List(true);
  v.Ident(p.FieldClass).Str(u"A").Str(u"B").Str(p.Action).Int(p.FieldVersion).Bool(false);
  v.List(false).Bool(true);
  // One child, without record mapper or tables of its own. Each table ends with a second version
  // number after its children, so the child's comes before the parent's.
  v.Int(1).Ident(u"TqvTableMapperDescriptor").Int(1).Str(u"Kind").Str(u".").Bool(false).Int(0).Int(p.ChildOwnVersion);
  v.Int(p.OwnVersion);
  return v.Get();
}

TEST(MapperDescriptors, DamagedStreamsAreRefusedWithoutLeavingObjects)
{
  // Proves that the undamaged stream is readable; otherwise the refusals below could have a cause
  // other than the changed value.
  ASSERT_EQ(Describe(*ReadTableMapper(TableStream({}))),
            "TqvTableMapperDescriptor .: A:B/dlaNull [defaults]\n  TqvTableMapperDescriptor Kind:\n");
  struct TCase {
    const char* Name;
    TStreamParts Parts;
    TqvErrorCode Code;
    std::string Message;
  };
  // Applies one change to fresh default parts, so no case inherits the damage of another.
  auto with = [](auto aChange) {
    TStreamParts parts;
    aChange(parts);
    return parts;
  };
  // Wrong versions and an unknown action name share one error code, while a wrong class has its
  // own code and a message naming it. The record mapper case uses a class that does exist but is
  // of the wrong kind.
  const TCase cases[] = {
      {"table base version", with([](TStreamParts& p) { p.TableVersion = 2; }), qvErrIncompatibleStream, ""},
      {"record mapper version", with([](TStreamParts& p) { p.RecordVersion = 2; }), qvErrIncompatibleStream, ""},
      {"field mapper version", with([](TStreamParts& p) { p.FieldVersion = 2; }), qvErrIncompatibleStream, ""},
      {"table own version", with([](TStreamParts& p) { p.OwnVersion = 2; }), qvErrIncompatibleStream, ""},
      {"child own version", with([](TStreamParts& p) { p.ChildOwnVersion = 0; }), qvErrIncompatibleStream, ""},
      {"unknown action", with([](TStreamParts& p) { p.Action = u"dlaGuess"; }), qvErrIncompatibleStream, ""},
      {"field mapper class", with([](TStreamParts& p) { p.FieldClass = u"TqvOtherFieldMapperDescriptor"; }),
       qvErrUnsupportedDescriptor, "FieldMapperDescriptor class is not supported: TqvOtherFieldMapperDescriptor"},
      {"record mapper class", with([](TStreamParts& p) { p.RecordClass = u"TqvFieldMapperDescriptor"; }),
       qvErrUnsupportedDescriptor, "RecordMapperDescriptor class is not supported: TqvFieldMapperDescriptor"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string bytes = TableStream(c.Parts);
    const test::TCaught caught = test::Catch([&] {
      // The const string yields only a const pointer, so a copy supplies the buffer. Being
      // declared first, it outlives the stream and the reader.
      std::string copy = bytes;
      TqvStaticMemoryStream stream(copy.data(), static_cast<int32_t>(copy.size()));
      TqvReader reader(&stream);
      TqvBaseTableMapperDescriptor::CreateFromReader(TqvBaseTableMapperDescriptor::ClassInfo, reader);
    });
    EXPECT_EQ(caught.Code, c.Code);
    if (!c.Message.empty())
      EXPECT_EQ(caught.Message, c.Message);
  }
}

// The stream's targets "Y" and "y" collide, so reading fails only after X:Y has been read. Neither
// that entry nor the stream's trailing false may show up in the mapper.
TEST(MapperDescriptors, AFailedReadKeepsTheRecordMappersFieldMappers)
{
  TqvRecordMapperDescriptor mapper;
  mapper.AddFieldMapper(u"A", u"B", dlaFail);
  // Two field mappers for one target: the second is refused.
  const std::string bytes = TValues()
                                .Int(1)
                                .List(true)
                                .Ident(u"TqvFieldMapperDescriptor")
                                .Str(u"X")
                                .Str(u"Y")
                                .Str(u"dlaFail")
                                .Int(1)
                                .Bool(false)
                                .Ident(u"TqvFieldMapperDescriptor")
                                .Str(u"Z")
                                .Str(u"y")
                                .Str(u"dlaFail")
                                .Int(1)
                                .Bool(false)
                                .List(false)
                                .Bool(false)
                                .Get();
  std::string copy = bytes;
  TqvStaticMemoryStream stream(copy.data(), static_cast<int32_t>(copy.size()));
  TqvReader reader(&stream);
  EXPECT_THROW(mapper.ReadFromReader(reader), platform::EStringListError);
  ASSERT_EQ(mapper.GetFieldMapperCount(), 1);
  // Together with the count, target B rules out both a merge, which would give two entries, and a
  // replacement, which would leave Y.
  EXPECT_EQ(mapper.GetFieldMapper(0)->GetTargetFieldName(), u"B");
  // The mapper's initial value is true and the stream holds false, so true shows that the flag was
  // not taken over.
  EXPECT_TRUE(mapper.GetApplyDefaultsToUnmapped());
}

}  // namespace
}  // namespace qvsdMapperDescriptors_test
}  // namespace quill
