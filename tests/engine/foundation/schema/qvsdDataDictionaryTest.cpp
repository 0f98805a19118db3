/*
 * Covers a dictionary's whole life in a stream and in memory: saving, loading, copying,
 * validating, clearing and nesting. Most tests build a sample dictionary, turn it into bytes with
 * Save, sometimes alter those bytes, and load them into another dictionary to compare contents,
 * errors or the bytes of a second save. Two version numbers are in play: the stream version passed
 * to Save, and the layout version that the dictionary keeps and writes after the opening label. A
 * stream version below 20000 forces the older layout, while a load keeps the layout version it
 * finds until an upgrade is asked for.
 */
#include "engine/foundation/schema/qvsdDataDictionary.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DictSamples.h"
#include "SchemaTestSupport.h"
#include "platform/Filer.h"
#include "platform/Streams.h"

namespace quill {
namespace qvsdDataDictionary_test {
namespace {

using test::Catch;
using test::DictSamples;
using test::TDictPtr;
using test::TDictSample;

// Returns the bytes as a std::string, which can hold zero bytes and lets the tests search, cut and
// compare them. Saving does not validate, so an incomplete dictionary can be written on purpose to
// test how a load refuses it.
std::string Save(TqvDataDictionary& aDict, int32_t aStreamVersion = qvDictStreamVersion)
{
  TqvMemoryStream stream;
  aDict.SaveToStream(&stream, aStreamVersion);
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

// Loads aBytes; the stream must be read to its end.
void Load(TqvDataDictionary& aDict, const std::string& aBytes, std::u16string_view aBaseName = u"T")
{
  // The stream works on a writable buffer and aBytes is const, so it gets a copy of its own that
  // outlives it.
  std::string copy = aBytes;
  TqvStaticMemoryStream stream(copy.data(), static_cast<int32_t>(copy.size()));
  aDict.LoadFromStream(&stream, aBaseName);
  // Reached only when the load has not raised. It catches a reader that stops early and would
  // leave bytes behind without an error.
  EXPECT_EQ(stream.Position(), static_cast<int64_t>(copy.size())) << "dictionary not read to its end";
}

// What a load that fails raised: an engine error or the filer's read error.
struct TLoadError {
  // Stays 0 when the filer raises its read error, since that exception gives no engine code here;
  // ReadError tells this apart from success.
  TqvErrorCode Code = 0;
  std::string Message;
  bool ReadError = false;
};

// Runs a load that is expected to fail and returns the error for the caller to compare. A load
// that succeeds is recorded as a test failure, and an exception of another type passes through to
// the caller.
TLoadError FailedLoad(TqvDataDictionary& aDict, const std::string& aBytes)
{
  TLoadError result;
  try {
    Load(aDict, aBytes);
    ADD_FAILURE() << "the load succeeded";
  } catch (const EqvBaseException& e) {
    result.Code = e.GetErrorCode();
    result.Message = test::Utf8(e.GetErrorMessage());
  } catch (const platform::EReadError&) {
    result.ReadError = true;
  }
  return result;
}

// A short string value (tag 6) and an identifier value (tag 7) as bytes.
std::string Str(const std::string& aText)
{
  // The length takes one byte, so the text must be at most 255 bytes long. Searching for the tag
  // and length along with the text makes a match cover the whole value and not part of a longer
  // name, and a replacement brings its own correct length.
  return std::string("\x06") + static_cast<char>(aText.size()) + aText;
}

// Laid out like Str apart from the tag; the labels in the stream, such as CurrentID, are written
// this way.
std::string Ident(const std::string& aText)
{
  return std::string("\x07") + static_cast<char>(aText.size()) + aText;
}

std::string Replace(std::string aBytes, const std::string& aFrom, const std::string& aTo)
{
  const size_t at = aBytes.find(aFrom);
  EXPECT_NE(at, std::string::npos) << aFrom;
  // A missing aFrom has already been recorded as a failure; calling replace with npos would throw
  // as well.
  if (at != std::string::npos)
    aBytes.replace(at, aFrom.size(), aTo);
  return aBytes;
}

TEST(DataDictionary, NewDictionaryStreamStartsWithTheEnvelope)
{
  TDictPtr dict = test::NewSampleDictionary();
  const std::string bytes = Save(*dict);
  // The length 20 is given because the literal contains zero bytes, at which a plain conversion
  // would stop. The first nine bytes are the label (tag, length 7, seven letters), then comes the
  // layout version 3 as tag 2 and its value, then the header signature QV!2.
  const std::string envelope("\x07\x07QuillDB\x02\x03QV!2\x12\x00\x00\x00\x00", 20);
  EXPECT_EQ(bytes.substr(0, envelope.size()), envelope);
  // The label is written again as the last nine bytes, so a reader can tell that it has reached
  // the proper end.
  EXPECT_EQ(bytes.substr(bytes.size() - 9), std::string("\x07\x07QuillDB"));

  // The default contents.
  EXPECT_EQ(dict->GetStreamDescriptor()->GetHeaderSection(), "Stream");
  EXPECT_EQ(dict->GetRecordDescriptor()->GetHeaderSection(), "Record");
  EXPECT_EQ(dict->GetFilesDescriptor()->GetFile(0)->GetDescription(), u"Data/DataDict File");
  TqvIndexDescriptor* index = dict->GetIndicesDescriptor()->GetIndex(0);
  EXPECT_EQ(index->GetName(), u"Sequential Access Index");
  EXPECT_TRUE(index->GetKeyDescriptor()->Is<TqvRefKeyDescriptor>());
  EXPECT_EQ(dict->GetBlobDescriptor(), nullptr);
  // Without fields it writes but does not load; the load changes nothing.
  auto e = FailedLoad(*dict, bytes);
  EXPECT_EQ(e.Code, qvErrInvalidRecStruct);
  EXPECT_EQ(e.Message, "FieldsDescriptor requires a minimum of one field");
}

// Runs each test below once for every sample that DictSamples returns; the sample's Build makes a
// new dictionary on each call.
class DictRoundTrip : public ::testing::TestWithParam<TDictSample> {};

TEST_P(DictRoundTrip, CurrentVersionReadsBackEqual)
{
  TDictPtr dict = GetParam().Build();
  // A sample that is not valid stops the test here, so later failures point to the stream and not
  // to the sample.
  ASSERT_NO_THROW(dict->ValidateAndUpgrade(false));
  const std::string bytes = Save(*dict);
  TDictPtr copy = test::NewSampleDictionary();
  Load(*copy, bytes, u"Copy");
  // Compared both ways, so a comparison that looks only at what one side has cannot hide extra
  // items on the other.
  EXPECT_TRUE(copy->IsEqual(dict.get()));
  EXPECT_TRUE(dict->IsEqual(copy.get()));
  // The base name comes from the argument of the load and not from the stream.
  EXPECT_EQ(copy->GetBaseName(), u"Copy");
  EXPECT_EQ(copy->GetCurrentID(), dict->GetCurrentID());
  // Every value read is written again as it was.
  EXPECT_EQ(Save(*copy), bytes);
}

// AssignToNew must end in the same state as Assign when the target is new. Equal saved bytes show
// this for the contents; the base name and the ID counter are compared separately.
TEST_P(DictRoundTrip, ACopyIntoANewDictionaryIsTheAssignedCopy)
{
  TDictPtr dict = GetParam().Build();
  ASSERT_NO_THROW(dict->ValidateAndUpgrade(false));
  dict->SetBaseName(u"Quelle");
  TDictPtr assigned = test::NewSampleDictionary();
  assigned->Assign(dict.get());
  TDictPtr fresh = test::NewSampleDictionary();
  fresh->AssignToNew(dict.get());
  EXPECT_EQ(Save(*fresh), Save(*assigned));
  EXPECT_EQ(fresh->GetBaseName(), u"Quelle");
  EXPECT_EQ(fresh->GetCurrentID(), assigned->GetCurrentID());
}

TEST_P(DictRoundTrip, OlderVersionKeepsFieldsAndIndices)
{
  TDictPtr dict = GetParam().Build();
  dict->ValidateAndUpgrade(false);
  // Samples that use newer features must be refused at the older version. Either code is right,
  // depending on which feature the writer meets first.
  if (!GetParam().FitsOlderLayout) {
    auto e = Catch([&] { Save(*dict, qvDictDescriptorThreshold - 1); });
    EXPECT_TRUE(e.Code == qvErrIncompatibleStream || e.Code == qvErrIncompatibleVersion) << e.Code;
    return;
  }
  const std::string bytes = Save(*dict, qvDictDescriptorThreshold - 1);
  // The label fills bytes 0 to 8, so the layout version is at 9 and 10: tag 2, then the value 2.
  EXPECT_EQ(bytes.substr(9, 2), std::string("\x02\x02"));
  TDictPtr copy = test::NewSampleDictionary();
  Load(*copy, bytes);
  EXPECT_EQ(copy->GetVersion(), 2);
  EXPECT_TRUE(copy->GetFieldsDescriptor()->IsEqual(dict->GetFieldsDescriptor()));
  EXPECT_TRUE(ItemsEqual(copy->GetIndicesDescriptor(), dict->GetIndicesDescriptor()));
  EXPECT_TRUE(copy->GetFilesDescriptor()->IsEqual(dict->GetFilesDescriptor()));
  EXPECT_TRUE(copy->GetCustomDescsDescriptor()->IsEqual(dict->GetCustomDescsDescriptor()));
  // Reading the older layout leaves a BLOB descriptor even when the saved dictionary had none; its
  // file number is then 0.
  ASSERT_NE(copy->GetBlobDescriptor(), nullptr);
  EXPECT_EQ(copy->GetBlobDescriptor()->GetFileNumber(),
            dict->GetBlobDescriptor() ? dict->GetBlobDescriptor()->GetFileNumber() : 0);

  // Written again at the current version, a version-2 dictionary keeps the
  // older layout with current descriptor bodies, and reads back equal.
  const std::string again = Save(*copy);
  EXPECT_EQ(again.substr(9, 2), std::string("\x02\x02"));
  TDictPtr third = test::NewSampleDictionary();
  Load(*third, again);
  EXPECT_TRUE(third->IsEqual(copy.get()));

  // Loading and saving leave the version at 2; it rises to 3 only through this call with true.
  copy->ValidateAndUpgrade(true);
  EXPECT_EQ(copy->GetVersion(), 3);
}

// The sample's name becomes part of the test's name, so names must be unique and use only
// characters that GoogleTest allows.
INSTANTIATE_TEST_SUITE_P(Samples, DictRoundTrip, ::testing::ValuesIn(DictSamples()),
                         [](const auto& info) { return std::string(info.param.Name); });

// Each change adds one feature that the older layout has no room for. It must be refused at 19999
// and written at 20000, which fixes the boundary from both sides. A null Message means that only
// the code is compared.
TEST(DataDictionary, OlderLayoutRefusesWhatItCannotHold)
{
  struct TCase {
    const char* Name;
    void (*Change)(TqvDataDictionary&);
    TqvErrorCode Code;
    const char* Message;
  };
  const TCase cases[] = {
      {"table locale", [](TqvDataDictionary& d) { d.AddLocaleDescriptor(); }, qvErrIncompatibleStream,
       "Higher dictionary version required"},
      {"GUID field",
       [](TqvDataDictionary& d) { d.GetFieldsDescriptor()->AddField(u"G", u"", qvtGuid, 0, 0, false); },
       qvErrIncompatibleStream, "Higher dictionary version required"},
      {"BCD field", [](TqvDataDictionary& d) { d.GetFieldsDescriptor()->AddField(u"B", u"", qvtBCD, 0, 0, false); },
       qvErrIncompatibleStream, "Higher dictionary version required"},
      {"formatted BCD field",
       [](TqvDataDictionary& d) { d.GetFieldsDescriptor()->AddField(u"B", u"", qvtFmtBCD, 10, 2, false); },
       qvErrIncompatibleStream, "Higher dictionary version required"},
      {"nested table", [](TqvDataDictionary& d) { d.GetTablesDescriptor()->AddTable(u"Lines"); },
       qvErrIncompatibleVersion, nullptr},
      {"record rules", [](TqvDataDictionary& d) { d.GetFieldsDescriptor()->AddValidations(); },
       qvErrIncompatibleVersion, nullptr},
      {"field rules", [](TqvDataDictionary& d) { d.GetFieldsDescriptor()->GetField(0)->AddValidations(); },
       qvErrIncompatibleVersion, nullptr},
      {"field locale", [](TqvDataDictionary& d) { d.GetFieldsDescriptor()->GetField(0)->AddLocaleDescriptor(); },
       qvErrIncompatibleVersion, nullptr},
  };
  for (const TCase& c : cases) {
    // A new sample for each case keeps the changes apart, so the one feature under test causes the
    // refusal.
    TDictPtr dict = test::SampleMinimal();
    c.Change(*dict);
    auto e = Catch([&] { Save(*dict, 19999); });
    EXPECT_EQ(e.Code, c.Code) << c.Name;
    if (c.Message) {
      EXPECT_EQ(e.Message, c.Message) << c.Name;
    }
    // The same dictionary is saved again after the refused save, so the failure must not have left
    // it unusable.
    EXPECT_NO_THROW(Save(*dict, 20000)) << c.Name;
  }
  // A wide memo fits.
  TDictPtr dict = test::SampleMinimal();
  dict->GetFieldsDescriptor()->AddField(u"W", u"", qvtBlobWideMemo, 0, 0, false);
  EXPECT_NO_THROW(Save(*dict, 19999));
  // The third duplicates mode needs 20400.
  dict->GetIndicesDescriptor()->AddIndex(u"Ix", 0, idUniqueIgnoreNulls, u"");
  // The limit depends on the feature, not on the layout alone: 20399 already has the newer layout
  // but is still too low for this mode.
  EXPECT_EQ(Catch([&] { Save(*dict, 20399); }).Code, qvErrIncompatibleVersion);
  EXPECT_NO_THROW(Save(*dict, 20400));
}

// The arguments of OlderLayoutStream used here are the layout version and the number of indices;
// with 0 there is no indices descriptor at all. Loading keeps version 1 with its data length
// aligned to 2, validation with false leaves it so, and only validation with true moves it to
// version 3 with the length aligned to 4.
TEST(DataDictionary, VersionOneIsUpgradedOnlyWhenAsked)
{
  TDictPtr dict = test::NewSampleDictionary();
  Load(*dict, test::OlderLayoutStream(1, 0));
  EXPECT_EQ(dict->GetVersion(), 1);
  EXPECT_EQ(dict->GetHeaderSignature(), "QV!1");
  EXPECT_EQ(dict->GetFieldsDescriptor()->GetAlignedDataLength(), 2);
  EXPECT_EQ(dict->GetFieldsDescriptor()->GetRecordLength(), 8);
  EXPECT_EQ(dict->GetIndicesDescriptor(), nullptr);
  EXPECT_EQ(dict->GetFilesDescriptor()->GetFile(0)->GetExtension(), u"");
  ASSERT_NE(dict->GetAutoIncDescriptor(), nullptr);
  ASSERT_NE(dict->GetBlobDescriptor(), nullptr);
  EXPECT_TRUE(dict->GetBlobDescriptor()->Is<TqvHeapBlobDescriptor>());
  dict->ValidateAndUpgrade(false);
  EXPECT_EQ(dict->GetVersion(), 1);
  dict->ValidateAndUpgrade(true);
  EXPECT_EQ(dict->GetVersion(), 3);
  EXPECT_EQ(dict->GetHeaderSignature(), "QV!2");
  EXPECT_EQ(dict->GetFieldsDescriptor()->GetAlignedDataLength(), 4);

  // A load replaces the version as well: the dictionary was just upgraded to 3 and is at 2 again
  // afterwards.
  Load(*dict, test::OlderLayoutStream(2, 2));
  EXPECT_EQ(dict->GetVersion(), 2);
  EXPECT_EQ(dict->GetIndicesDescriptor()->GetIndexCount(), 2);
  EXPECT_EQ(dict->GetIndicesDescriptor()->GetDefaultIndex(), 1);
}

// The third argument holds one kind byte for each file. In 0, 1, 2 the last file has kind 2 and
// becomes the BLOB file, number 2. Two files of kind 2 are refused, and so is kind 0 given twice.
// The lengths are passed because the strings begin with a zero byte.
TEST(DataDictionary, OlderLayoutFileKinds)
{
  TDictPtr dict = test::NewSampleDictionary();
  Load(*dict, test::OlderLayoutStream(2, 1, std::string("\x00\x01\x02", 3)));
  EXPECT_EQ(dict->GetBlobDescriptor()->GetFileNumber(), 2);
  EXPECT_EQ(dict->GetFilesDescriptor()->GetFile(2)->GetExtension(), u"x2");

  auto e = FailedLoad(*dict, test::OlderLayoutStream(2, 1, std::string("\x00\x02\x02", 3)));
  EXPECT_EQ(e.Code, qvErrInvalidDesc);
  EXPECT_EQ(e.Message, "A BLOB file has already been defined");
  EXPECT_EQ(FailedLoad(*dict, test::OlderLayoutStream(2, 1, std::string("\x00\x00", 2))).Code, qvErrIncompatibleStream);
  // Both refused loads must leave the BLOB descriptor of the first, successful load in place.
  ASSERT_NE(dict->GetBlobDescriptor(), nullptr);
  EXPECT_EQ(dict->GetBlobDescriptor()->GetFileNumber(), 2);
}

// A load must take effect completely or not at all. The streams come from the indices sample and
// the target holds the storage sample, so contents taken over from a broken stream would show in
// the comparison.
TEST(DataDictionary, FailedLoadLeavesThePreviousContents)
{
  const std::string good = Save(*test::SampleIndices());
  // Code -1: the filer's read error, or 15498 for a count behind the end.
  struct TCase {
    const char* Name;
    std::string Bytes;
    TqvErrorCode Code;
  };
  // A class name that is not known gives the unsupported error, while a known class in the wrong
  // slot, such as a files descriptor in place of the fields, gives the incompatible stream error.
  // The last two cases end too early, and where the reader notices this decides the error.
  const TCase cases[] = {
      {"unknown class", Replace(good, Str("TqvRefKeyDescriptor"), Str("TqvXyzKeyDescriptor")),
       qvErrUnsupportedDescriptor},
      {"wrong label", Replace(good, Ident("IndicesDescriptor"), Ident("IndicesDescripto_")), qvErrIncompatibleStream},
      {"wrong envelope", Replace(good, "QuillDB", "QuillDX"), qvErrIncompatibleStream},
      {"layout version 4", Replace(good, "QuillDB\x02\x03", "QuillDB\x02\x04"), qvErrIncompatibleStream},
      {"fields slot of another class", Replace(good, Str("TqvFieldsDescriptor"), Str("TqvFilesDescriptor")),
       qvErrIncompatibleStream},
      {"no fields", Save(*test::NewSampleDictionary()), qvErrInvalidRecStruct},
      {"cut short", good.substr(0, good.size() / 2), -1},
      {"empty", std::string(), -1},
  };
  for (const TCase& c : cases) {
    TDictPtr dict = test::SampleStorage();
    dict->ValidateAndUpgrade(false);
    dict->SetBaseName(u"Before");
    // A second dictionary built in the same way serves as the standard, since dict itself is the
    // one at risk.
    TDictPtr reference = test::SampleStorage();
    reference->ValidateAndUpgrade(false);
    const std::string before = Save(*dict);
    const int32_t currentID = dict->GetCurrentID();
    // A successful load lifts the read-only state, so setting it here shows whether a failed load
    // has already done so. It also shows that read-only does not block a load: the errors below
    // are those of the stream.
    dict->MakeReadOnly();

    TLoadError e = FailedLoad(*dict, c.Bytes);
    // Negative codes mark the cases where either a read error or the incompatible stream code is
    // right.
    if (c.Code >= 0) {
      EXPECT_EQ(e.Code, c.Code) << c.Name << ": " << e.Message;
    } else {
      EXPECT_TRUE(e.ReadError || e.Code == qvErrIncompatibleStream) << c.Name << ": " << e.Message;
    }
    EXPECT_TRUE(dict->IsEqual(reference.get())) << c.Name;
    EXPECT_TRUE(dict->GetReadOnly()) << c.Name;
    EXPECT_EQ(dict->GetBaseName(), u"Before") << c.Name;
    EXPECT_EQ(dict->GetCurrentID(), currentID) << c.Name;
    EXPECT_EQ(Save(*dict), before) << c.Name;
  }
}

// LoadIntoNew is a separate way to read a stream, meant for a dictionary that is still new. For
// the same broken bytes it must raise the same code, message or read error as Load.
TEST(DataDictionary, AReadIntoANewDictionaryFailsAsALoadDoes)
{
  const std::string good = Save(*test::SampleIndices());
  const std::string cases[] = {
      Replace(good, Str("TqvRefKeyDescriptor"), Str("TqvXyzKeyDescriptor")),
      Replace(good, "QuillDB", "QuillDX"),
      Save(*test::NewSampleDictionary()),
      good.substr(0, good.size() / 2),
  };
  for (const std::string& bytes : cases) {
    const TLoadError load = FailedLoad(*test::SampleIndices(), bytes);
    TLoadError read;
    TDictPtr fresh = test::NewSampleDictionary();
    std::string copy = bytes;
    TqvStaticMemoryStream stream(copy.data(), static_cast<int32_t>(copy.size()));
    try {
      // Called directly because FailedLoad goes through LoadFromStream; the handlers below fill
      // the same structure so that the results can be compared field by field.
      fresh->LoadIntoNew(&stream, u"T");
      ADD_FAILURE() << "the read succeeded";
    } catch (const EqvBaseException& e) {
      read.Code = e.GetErrorCode();
      read.Message = test::Utf8(e.GetErrorMessage());
    } catch (const platform::EReadError&) {
      read.ReadError = true;
    }
    EXPECT_EQ(read.Code, load.Code) << load.Message;
    EXPECT_EQ(read.Message, load.Message);
    EXPECT_EQ(read.ReadError, load.ReadError) << load.Message;
  }
}

// The message names the kind of descriptor expected in that slot, then the class name as found in
// the stream. Changing only the last letter keeps the text's length.
TEST(DataDictionary, UnknownClassNamesTheFamily)
{
  TDictPtr dict = test::SampleMinimal();
  const std::string bytes = Replace(Save(*dict), Str("TqvBaseRecordDescriptor"), Str("TqvBaseRecordDescriptoX"));
  TLoadError e = FailedLoad(*dict, bytes);
  EXPECT_EQ(e.Code, qvErrUnsupportedDescriptor);
  EXPECT_EQ(e.Message, "RecordDescriptor class is not supported: TqvBaseRecordDescriptoX");
}

TEST(DataDictionary, AssignKeepsBaseNameIDsAndCounter)
{
  TDictPtr source = test::SampleCustom();
  source->SetBaseName(u"Kunden");
  TDictPtr target = test::NewSampleDictionary();
  // Gives the target a field of its own that the assignment must remove, or the comparison below
  // would fail.
  target->GetFieldsDescriptor()->AddField(u"Other", u"", qvtInt8, 0, 0, false);
  target->Assign(source.get());
  EXPECT_EQ(target->GetBaseName(), u"Kunden");
  EXPECT_EQ(target->GetFullName(), u"Kunden");
  EXPECT_EQ(target->GetCurrentID(), source->GetCurrentID());
  EXPECT_TRUE(target->IsEqual(source.get()));
  EXPECT_EQ(target->GetFieldsDescriptor()->GetField(0)->GetID(), source->GetFieldsDescriptor()->GetField(0)->GetID());
  EXPECT_EQ(target->GetIndicesDescriptor()->GetIndex(0)->GetID(),
            source->GetIndicesDescriptor()->GetIndex(0)->GetID());
  // The lookup must find the target's own field. A pointer to the source's field would mean that
  // the copy still depends on the source.
  EXPECT_EQ(target->FindConstraint(u"pk_key"), target->GetFieldsDescriptor()->GetField(0));
  EXPECT_EQ(target->GetCustomStrings().Get(0), u"table note");
}

// Copies the shape of the data without its indices. Locales of the table and of the field come
// along, and nested tables are copied at every depth tested, down to Lines:Notes.
TEST(DataDictionary, AssignStructureCopiesFieldsAndNestedTablesOnly)
{
  TDictPtr source = test::SampleNested();
  // The field and the table get different locales, so mixing up the two in the copy would be
  // noticed.
  source->GetFieldsDescriptor()->GetField(0)->AddLocaleDescriptor()->SetLocale(1031);
  source->AddLocaleDescriptor()->SetLocale(1049);
  TDictPtr copy = test::NewSampleDictionary();
  copy->AssignStructure(source.get());
  EXPECT_EQ(copy->GetIndicesDescriptor(), nullptr);
  TqvFieldDescriptor* field = copy->GetFieldsDescriptor()->GetField(0);
  EXPECT_EQ(field->GetName(), u"OrderNo");
  EXPECT_FALSE(field->GetRequired());
  ASSERT_NE(field->GetOwnLocaleDescriptor(), nullptr);
  EXPECT_EQ(field->GetOwnLocaleDescriptor()->GetLocale(), 1031u);
  EXPECT_EQ(copy->GetOwnLocaleDescriptor()->GetLocale(), 1049u);
  // The same record settings must hold for the outer table and for a table two levels down. The
  // casts give both pointers one type, which the braced list needs for the loop.
  for (TqvBaseTableDescriptor* table :
       {static_cast<TqvBaseTableDescriptor*>(copy.get()),
        static_cast<TqvBaseTableDescriptor*>(TqvBaseTableDescriptor::ResolveTablePath(copy.get(), u"Lines:Notes"))}) {
    auto* record = platform::As<TqvHeapRecordDescriptor>(table->GetRecordDescriptor());
    // Stops the test before the null pointer would be used in the next lines.
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->GetEngineName(), u"Variable");
    EXPECT_EQ(record->GetRecordCompressionDescriptor()->GetEngineName(), u"Smart");
  }
  // Nested tables keep their indices-free structure.
  TqvBaseTableDescriptor* lines = TqvBaseTableDescriptor::ResolveTablePath(copy.get(), u"Lines");
  EXPECT_EQ(lines->GetFieldsDescriptor()->GetFieldCount(), 2);
  EXPECT_EQ(lines->GetIndicesDescriptor(), nullptr);
  EXPECT_EQ(copy->GetTablesDescriptor()->GetTableCount(), 2);
}

// The missing descriptor does not stop Save, so the same dictionary also supplies the bytes that a
// load must refuse with the same code.
TEST(DataDictionary, ValidationNeedsAStreamDescriptor)
{
  TDictPtr dict = test::SampleMinimal();
  dict->RemoveStreamDescriptor();
  auto e = Catch([&] { dict->ValidateAndUpgrade(false); });
  EXPECT_EQ(e.Code, qvErrInvalidDesc);
  EXPECT_EQ(e.Message, "A stream descriptor is required");
  EXPECT_EQ(e.ClassName, "EqvDataDictionaryException");
  // A stream without one does not load.
  EXPECT_EQ(FailedLoad(*test::SampleMinimal(), Save(*dict)).Code, qvErrInvalidDesc);
}

TEST(DataDictionary, ReadOnlyRefusesChangesUntilALoad)
{
  TDictPtr dict = test::SampleMinimal();
  const std::string bytes = Save(*dict);
  dict->MakeReadOnly();
  // One change from each area: descriptors of the table, the whole dictionary, nested tables,
  // custom descriptors and indices. Each must be refused by itself, since they are reached through
  // different objects.
  for (auto change : std::vector<std::function<void()>>{
           [&] { dict->AddStreamDescriptor(); },
           [&] { dict->RemoveRecordDescriptor(); },
           [&] { dict->Clear(); },
           [&] { dict->GetTablesDescriptor()->ClearTables(); },
           [&] { dict->GetCustomDescsDescriptor()->AddCustomDescriptor(u"X"); },
           [&] { dict->GetIndicesDescriptor()->SetIndicesEngine(u"X"); },
       })
    EXPECT_EQ(Catch(change).Code, qvErrDictReadOnly);
  Load(*dict, bytes);
  // Loading replaces the whole contents and makes the dictionary changeable again, as the added
  // descriptor then confirms.
  EXPECT_FALSE(dict->GetReadOnly());
  EXPECT_NO_THROW(dict->AddBlobDescriptor());
}

// Listens for index renumbering and records each notice in the order it arrives, so a test can
// compare the whole sequence at once.
class TIndexProbe : public TqvDictionaryItem {
 public:
  using TqvDictionaryItem::TqvDictionaryItem;
  // A new number of -1 says that the index goes away instead of moving.
  void IndexNumberChange(bool aBefore, int32_t aOld, int32_t aNew) override { Log.push_back({aBefore, aOld, aNew}); }
  struct TNotice {
    bool Before;
    int32_t Old, New;
    // Needed to compare two vectors of notices with ==.
    bool operator==(const TNotice&) const = default;
  };
  std::vector<TNotice> Log;
};

TEST(DataDictionary, ClearAnnouncesTheIndicesLastFirstBeforeAndAfter)
{
  TDictPtr dict = test::SampleIndices();
  // Declared after dict and therefore destroyed before it, so the probe never outlives the
  // dictionary it was created on.
  TIndexProbe probe(dict.get());
  TqvMainIndicesDescriptor::RegisterIndexChangeNotify(probe);
  dict->Clear();
  // With three indices, the notices before the change come for 2, 1 and 0, and only then those
  // after it in the same order. Going from the last to the first means that no remaining index has
  // to change its number.
  EXPECT_EQ(probe.Log, (std::vector<TIndexProbe::TNotice>{
                           {true, 2, -1}, {true, 1, -1}, {true, 0, -1}, {false, 2, -1}, {false, 1, -1}, {false, 0, -1}}));
  // Clear goes back to the contents of a new dictionary and not to nothing: no fields, but one
  // file and one index.
  EXPECT_EQ(dict->GetFieldsDescriptor()->GetFieldCount(), 0);
  EXPECT_EQ(dict->GetFilesDescriptor()->GetFileCount(), 1);
  EXPECT_EQ(dict->GetIndicesDescriptor()->GetIndexCount(), 1);
}

// The highest ID of an item and the items below it.
uint32_t HighestID(const TqvDictionaryItem* aItem)
{
  // Starts with the item's own ID and goes down through the children, so an item without children
  // simply returns its own.
  uint32_t highest = aItem->GetID();
  for (int32_t i = 0; i < aItem->ChildCount(); ++i)
    highest = std::max(highest, HighestID(aItem->Child(i)));
  return highest;
}

// A counter below an ID already in use would hand out that ID a second time. Two streams provoke
// this: one whose counter is set to 1, and one made from a dictionary that was read from the older
// layout.
TEST(DataDictionary, IDCounterStaysAboveEveryItemID)
{
  TDictPtr source = test::SampleIndices();
  const std::string current = Save(*source);
  // A stream whose counter is below its items' IDs.
  const size_t at = current.rfind(Ident("CurrentID"));
  // The last occurrence is used because the counter stands at the end of the stream, just before
  // the closing label. Without a match, substr would get npos and the altered stream would be
  // wrong.
  ASSERT_NE(at, std::string::npos);
  // Keeps everything before the counter, writes the label with the value 1 (tag 2, then 1), and
  // adds the nine bytes of the closing label. The old value is dropped whatever its length.
  const std::string lowered =
      current.substr(0, at) + Ident("CurrentID") + "\x02\x01" + current.substr(current.size() - 9);
  // The older layout keeps no counter at all.
  TDictPtr older = test::NewSampleDictionary();
  Load(*older, Save(*source, 19999));
  const std::string olderWithIDs = Save(*older);
  for (const std::string& bytes : {lowered, olderWithIDs}) {
    TDictPtr dict = test::NewSampleDictionary();
    Load(*dict, bytes);
    EXPECT_EQ(static_cast<uint32_t>(dict->GetCurrentID()), HighestID(dict.get()));
    TqvFieldDescriptor* added = dict->GetFieldsDescriptor()->AddField(u"Added", u"", qvtInt8, 0, 0, false);
    // Compared with the indices only, because the dictionary's highest ID now includes the new
    // field itself.
    EXPECT_GT(added->GetID(), HighestID(dict->GetIndicesDescriptor()));
  }
}

// One level below the limit must load and compare equal, the limit itself must be refused. The
// refusal comes from the load: Save writes both depths.
TEST(DataDictionary, NestingDeeperThanTheLimitIsRefused)
{
  for (int32_t depth : {qvMaxTableNesting - 1, qvMaxTableNesting}) {
    TDictPtr dict = test::SampleMinimal();
    TqvBaseTableDescriptor* table = dict.get();
    for (int32_t level = 0; level < depth; ++level) {
      table = table->GetTablesDescriptor()->AddTable(u"T");
      // Each level gets a field and a record descriptor, so that the depth is the only reason for
      // a refusal.
      table->GetFieldsDescriptor()->AddField(u"F", u"", qvtInt8, 0, 0, false);
      table->AddRecordDescriptor();
    }
    TDictPtr copy = test::NewSampleDictionary();
    if (depth < qvMaxTableNesting) {
      Load(*copy, Save(*dict));
      EXPECT_TRUE(copy->IsEqual(dict.get()));
    } else {
      EXPECT_EQ(FailedLoad(*copy, Save(*dict)).Code, qvErrIncompatibleStream);
    }
  }
}

// The seeds of the dictionary reader's fuzz target (written by
// tools/MakeDictCorpus.cpp) stay loadable dictionaries of every layout.
TEST(DataDictionary, FuzzSeedsAreValidDictionariesOfEveryLayout)
{
  // Collects the layout versions met among the seeds, to show at the end that no layout lacks one.
  std::set<int32_t> versions;
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QUILL_DICT_CORPUS_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    TDictPtr dict = test::NewSampleDictionary();
    ASSERT_NO_THROW(Load(*dict, bytes)) << entry.path();
    TDictPtr again = test::NewSampleDictionary();
    // Saves at the current stream version and reads that back, so seeds of the older layouts also
    // pass through the writer.
    Load(*again, Save(*dict));
    EXPECT_TRUE(again->IsEqual(dict.get())) << entry.path();
    versions.insert(dict->GetVersion());
    ++seeds;
  }
  // An empty directory would let the loop pass without checking anything; the minimum count turns
  // that into a failure.
  EXPECT_GE(seeds, 10);
  EXPECT_EQ(versions, (std::set<int32_t>{1, 2, 3}));
}

}  // namespace
}  // namespace qvsdDataDictionary_test
}  // namespace quill
