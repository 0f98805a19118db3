/*
 * Tests the full-text part of a data dictionary: descriptors for extractors, filters, token
 * indexes and BLOBs, how validation completes or refuses them, and how they are streamed. The
 * tests start from FulltextSample, or from FulltextTable where they add the full-text descriptor
 * themselves, and reach the descriptors through Fulltext. Save and Load carry a dictionary through
 * bytes, so that a round trip can be compared as a string. Errors are collected by Catch and
 * judged by their code and a piece of the message. The reader tests change one sequence in the
 * bytes of a good sample with Spoiled or Cut and load the result.
 */
#include "engine/server/fulltext/qvsdDataDictionaryFulltext.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "platform/Locales.h"
#include "tests/engine/foundation/schema/SchemaTestSupport.h"
#include "tests/engine/server/fulltext/FulltextSamples.h"

namespace quill {
namespace qvsdDataDictionaryFulltext_test {
namespace {

using test::Catch;
using test::FulltextSample;
using test::FulltextTable;
using test::TFulltextDictPtr;

// The length is passed to the string explicitly, because the stream may hold zero bytes and a
// plain C string would end at the first of them.
std::string Save(TqvDataDictionary& aDict)
{
  TqvMemoryStream stream;
  aDict.SaveToStream(&stream, qvDictStreamVersion);
  return std::string(static_cast<const char*>(stream.Memory()), size_t(stream.Size()));
}

// Takes the bytes by value: the static stream gets a pointer into this copy, which lives until the
// load has returned. Loading also validates, so a test sees the validated dictionary, and a
// refused stream raises out of here.
TFulltextDictPtr Load(std::string aBytes)
{
  TFulltextDictPtr dict(qvNewItem<TqvDataDictionary>());
  TqvStaticMemoryStream stream(aBytes.data(), int32_t(aBytes.size()));
  dict->LoadFromStream(&stream, u"Loaded");
  return dict;
}

TqvFulltextDescriptor* Fulltext(TqvDataDictionary& aDict)
{
  return FindFulltextDescriptor(&aDict);
}

// The static cast holds because the class to be made is named in the same call.
TqvFulltextDescriptor* AddFulltext(TqvDataDictionary& aDict)
{
  return static_cast<TqvFulltextDescriptor*>(aDict.GetCustomDescsDescriptor()->AddCustomDescriptor(
      qvFulltextDescriptorName, &TqvFulltextDescriptor::ClassInfo));
}

// Equal bytes alone would not show a property that neither save nor load carries, so the loaded
// tree is also compared with IsEqual and single values are read back. IsEqual in turn ignores
// filter settings, which is why the separator categories are looked at on their own.
TEST(FulltextDescriptorTest, EveryClassRoundTripsToIdenticalBytes)
{
  TFulltextDictPtr dict = FulltextSample();
  TqvFulltextDescriptor* fulltext = Fulltext(*dict);
  ASSERT_NE(fulltext, nullptr);
  // Validation made the storage handler and the BLOB descriptor.
  auto* words = static_cast<TqvBitArrayTokenIndexDescriptor*>(
      fulltext->GetFulltextIndex(0)->GetTokenIndexHub()->GetTokenIndex(0));
  // ASSERT rather than EXPECT, since the next line dereferences the handler.
  ASSERT_NE(words->GetStorageHandler(), nullptr);
  EXPECT_EQ(words->GetStorageHandler()->ClassName(), u"TqvSimpleBitArrayStorageHandlerDescriptor");
  ASSERT_NE(fulltext->GetBlobDescriptor(), nullptr);
  EXPECT_EQ(fulltext->GetBlobDescriptor()->ClassName(), u"TqvHeapBlobDescriptor");

  const std::string bytes = Save(*dict);
  TFulltextDictPtr copy = Load(bytes);
  EXPECT_EQ(Save(*copy), bytes);
  TqvFulltextDescriptor* loaded = Fulltext(*copy);
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(loaded->IsEqual(fulltext));
  // The category bytes came back exactly; the handler was made again by
  // the validation of the load.
  auto* split = static_cast<TqvCategorySeparatorTokenFilterDescriptor*>(
      loaded->GetFulltextIndex(0)->GetTokenExtractorHub()->GetTokenExtractor(0)->GetTokenFilterHub()->GetTokenFilter(
          0));
  TqvCharacterCategories expected = qvDefaultSeparatorCategories;
  expected.Include(ccPunctuationDash);
  EXPECT_EQ(split->GetSeparatorCategories(), expected);
  EXPECT_NE(static_cast<TqvBitArrayTokenIndexDescriptor*>(
                loaded->GetFulltextIndex(0)->GetTokenIndexHub()->GetTokenIndex(0))
                ->GetStorageHandler(),
            nullptr);
  EXPECT_EQ(loaded->GetFulltextIndex(0)->GetTokenFilterHub()->GetTokenFilterName(0), u"Default");
}

// The sample comes back already validated, so the keys are read without a further call. The token
// index "Words" has two entries in the token indices, found by name: the full-text index name, a
// dollar sign and the token index name, with "$Reverse" added for the reversed one.
TEST(FulltextDescriptorTest, ValidationBringsTokenKeysInLine)
{
  TFulltextDictPtr dict = FulltextSample();
  TqvFulltextDescriptor* fulltext = Fulltext(*dict);
  TqvTokenIndicesDescriptor* tokenIndices = fulltext->GetIndicesDescriptor();
  auto* forward = static_cast<TqvBitArrayTokenKeyDescriptor*>(
      tokenIndices->GetIndexByName(u"Default$Words")->GetKeyDescriptor());
  auto* reverse = static_cast<TqvBitArrayTokenKeyDescriptor*>(
      tokenIndices->GetIndexByName(u"Default$Words$Reverse")->GetKeyDescriptor());
  EXPECT_EQ(forward->GetMaxTokenSize(), 16);
  EXPECT_TRUE(forward->GetPerFieldIndex());
  EXPECT_FALSE(forward->GetReverse());
  EXPECT_TRUE(reverse->GetReverse());
  // Without a locale descriptor in the dictionary the token keys are expected to hold locale 0.
  EXPECT_EQ(forward->GetLocale(), dict->GetLocaleDescriptor() ? dict->GetLocaleDescriptor()->GetLocale() : 0u);
  // The main-index token key takes the table's locale and NORM_IGNORECASE.
  auto* tokenKey = static_cast<TqvMainIndexTokenKeyDescriptor*>(
      dict->GetIndicesDescriptor()->GetIndex(4)->GetKeyDescriptor());
  // Only this one flag is masked out, so other flags in the key do not matter here.
  EXPECT_EQ(tokenKey->GetFlags() & platform::NORM_IGNORECASE, platform::NORM_IGNORECASE);
  EXPECT_EQ(tokenKey->GetLocale(), forward->GetLocale());

  // A bit-array token index without indexes makes no storage handler; the
  // loose one of the nested hub has none.
  auto* hub = static_cast<TqvTokenIndexHubDescriptor*>(
      fulltext->GetFulltextIndex(0)->GetTokenIndexHub()->GetTokenIndex(2));
  auto* loose = static_cast<TqvBitArrayTokenIndexDescriptor*>(hub->GetTokenIndex(0));
  EXPECT_EQ(loose->GetStorageHandler(), nullptr);
  // The built name joins the full-text index name and the token index's own name; the nested hub
  // between them leaves no trace in it.
  EXPECT_EQ(loose->BuildIndexName(u"Reverse"), u"Default$Loose$Reverse");
}

// Each case spoils a fresh sample in one place and then asks for validation, so no case inherits
// the damage of another. Spoil runs outside Catch: the setters have to accept the bad value, and
// it is ValidateAndUpgrade that raises.
TEST(FulltextDescriptorTest, ValidationErrors)
{
  struct TCase {
    const char* Name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*Spoil)(TqvDataDictionary&);
    TqvErrorCode Code;
    // An empty text means that the error code alone is checked.
    std::string Text;
  };
  // The sample has four fields and five indexes, so field 9 and index 7 lie outside. Index 3
  // exists but has another kind of key, which gives a different error than an absent index. The
  // last case puts an index under a name formed like "Default$Words", for the token index "Loose",
  // and leaves the key class to AddIndex.
  const TCase cases[] = {
      {"field extractor outside the fields",
       [](TqvDataDictionary& d) {
         static_cast<TqvFieldTokenExtractorDescriptor*>(
             Fulltext(d)->GetFulltextIndex(0)->GetTokenExtractorHub()->GetTokenExtractor(0))
             ->SetFieldNumber(9);
       },
       qvErrInvalidDescNum, "Invalid field number: 9"},
      {"main index outside",
       [](TqvDataDictionary& d) {
         static_cast<TqvMainIndexTokenIndexDescriptor*>(
             Fulltext(d)->GetFulltextIndex(0)->GetTokenIndexHub()->GetTokenIndex(1))
             ->SetMainIndexNumber(7);
       },
       qvErrNoSuchIndex, ""},
      {"main index of another key",
       [](TqvDataDictionary& d) {
         static_cast<TqvMainIndexTokenIndexDescriptor*>(
             Fulltext(d)->GetFulltextIndex(0)->GetTokenIndexHub()->GetTokenIndex(1))
             ->SetMainIndexNumber(3);
       },
       qvErrInvalidDesc, "Index must use a TqvMainIndexTokenIndexKeyDescriptor"},
      {"token index of another key",
       [](TqvDataDictionary& d) {
         Fulltext(d)->GetIndicesDescriptor()->AddIndex(u"Default$Loose", 0, idUnique, u"");
       },
       qvErrInvalidDesc, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFulltextDictPtr dict = FulltextSample();
    c.Spoil(*dict);
    test::TCaught caught = Catch([&] { dict->ValidateAndUpgrade(false); });
    EXPECT_TRUE(caught.Raised);
    EXPECT_EQ(caught.Code, c.Code);
    if (!c.Text.empty())
      EXPECT_NE(caught.Message.find(c.Text), std::string::npos) << caught.Message;
  }
}

// Names are unique without regard to case, so "default" clashes with the "Default" that the empty
// name became, and a leading space makes a name invalid. A location index may be given by number;
// with none given, a suitable one is chosen.
TEST(FulltextDescriptorTest, NamesAndLocationIndexes)
{
  TFulltextDictPtr dict = FulltextTable();
  TqvFulltextDescriptor* fulltext = AddFulltext(*dict);
  TqvFulltextIndexDescriptor* first = fulltext->AddFulltextIndex(u"");
  EXPECT_EQ(first->GetName(), u"Default");
  EXPECT_EQ(first->GetLocationIndexNumber(), 1);  // the default index, unique AutoInc
  EXPECT_EQ(Catch([&] { fulltext->AddFulltextIndex(u"default"); }).Code, qvErrNameNotUnique);
  EXPECT_EQ(Catch([&] { fulltext->AddFulltextIndex(u" bad"); }).Code, qvErrInvalidName);
  EXPECT_EQ(fulltext->AddFulltextIndex(u"ByRef", nullptr, 2)->GetLocationIndexNumber(), 2);
  // The message repeats the refused number, so each refusal can be tied to its own value.
  for (int32_t invalid : {0, 3, 9}) {  // a reference key, duplicates allowed, no index
    test::TCaught caught = Catch([&] { fulltext->AddFulltextIndex(u"Bad", nullptr, invalid); });
    EXPECT_EQ(caught.Code, qvErrInvalidDesc);
    EXPECT_NE(caught.Message.find("Invalid location index (" + std::to_string(invalid) + ")"), std::string::npos);
  }
  // Only "Default" and "ByRef" are counted: the two name errors and the three refused location
  // indexes left no entry behind.
  EXPECT_EQ(fulltext->GetFulltextIndexCount(), 2);

  // Only a unique Int32 index: no valid location index at all.
  TFulltextDictPtr plain(qvNewItem<TqvDataDictionary>());
  plain->GetFieldsDescriptor()->AddField(u"N", u"", qvtInt32, 0, 0, true);
  static_cast<TqvCompKeyDescriptor*>(
      plain->EnsureIndicesDescriptor()->AddIndex(u"ByN", 0, idUnique, u"")->GetKeyDescriptor())
      ->AddKeyField(0);
  // With nothing to choose from, the number that reaches the check and the message is -1.
  test::TCaught none = Catch([&] { AddFulltext(*plain)->AddFulltextIndex(u""); });
  EXPECT_EQ(none.Code, qvErrInvalidDesc);
  EXPECT_NE(none.Message.find("Invalid location index (-1)"), std::string::npos);

  // Hubs: filters and token indexes name an empty name "Default",
  // extractors refuse it.
  TqvTokenExtractorHubDescriptor* extractors = first->GetTokenExtractorHub();
  EXPECT_EQ(Catch([&] { extractors->AddTokenExtractor(u""); }).Code, qvErrInvalidName);
  extractors->AddTokenExtractor(u"A");
  EXPECT_EQ(Catch([&] { extractors->AddTokenExtractor(u"a"); }).Code, qvErrNameNotUnique);
  // The empty name becomes "Default", which the next line shows by clashing with it in capitals.
  first->GetTokenFilterHub()->AddTokenFilter(u"");
  EXPECT_EQ(Catch([&] { first->GetTokenFilterHub()->AddTokenFilter(u"DEFAULT"); }).Code, qvErrNameNotUnique);
  EXPECT_EQ(first->GetTokenIndexHub()->AddTokenIndex(u"")->ClassName(), u"TqvBitArrayTokenIndexDescriptor");
  EXPECT_EQ(first->GetTokenIndexHub()->GetTokenIndexName(0), u"Default");
  EXPECT_EQ(first->GetTokenFilterHub()->GetTokenFilter(0)->ClassName(),
            u"TqvWideCharSeparatorTokenFilterDescriptor");
  // The hub holds a single filter at 0, since the clashing one was not added. Number 1 is
  // therefore outside, and asking for it raises.
  EXPECT_EQ(Catch([&] { first->GetTokenFilterHub()->GetTokenFilter(1); }).Code, qvErrInvalidDescNum);
  EXPECT_EQ(FindFulltextDescriptor(dict.get(), &TqvFulltextDescriptor::ClassInfo), fulltext);
}

// The number of an entry is its position. Removing A from A, B, C moves B to 0 and C to 1, and the
// stream has to carry these new numbers: the reader refuses an entry whose stored number is not
// its position, as ReaderErrors shows.
TEST(FulltextDescriptorTest, RemovalRenumbersAndStreamsCarryNumbers)
{
  TFulltextDictPtr dict = FulltextTable();
  TqvFulltextIndexDescriptor* index = AddFulltext(*dict)->AddFulltextIndex(u"");
  TqvTokenExtractorHubDescriptor* hub = index->GetTokenExtractorHub();
  // Each extractor is given field 1, which exists in the table; the validation below refuses a
  // field number outside the fields.
  for (const char16_t* name : {u"A", u"B", u"C"})
    static_cast<TqvFieldTokenExtractorDescriptor*>(hub->AddTokenExtractor(name))->SetFieldNumber(1);
  hub->RemoveTokenExtractor(0);
  hub->RemoveTokenExtractor(5);  // out of range: nothing
  ASSERT_EQ(hub->GetTokenExtractorCount(), 2);
  EXPECT_EQ(hub->GetTokenExtractorName(0), u"B");
  EXPECT_EQ(hub->GetTokenExtractor(0)->GetNumber(), 0);
  EXPECT_EQ(hub->GetTokenExtractor(1)->GetNumber(), 1);
  dict->ValidateAndUpgrade(false);
  TFulltextDictPtr copy = Load(Save(*dict));
  TqvTokenExtractorHubDescriptor* loaded = Fulltext(*copy)->GetFulltextIndex(0)->GetTokenExtractorHub();
  EXPECT_EQ(loaded->GetTokenExtractor(1)->GetNumber(), 1);
  EXPECT_EQ(loaded->GetTokenExtractorName(1), u"C");
  hub->ClearTokenExtractors();
  EXPECT_EQ(hub->GetTokenExtractorCount(), 0);
}

// Descriptors refer to fields and indexes by number, so a change of numbering has to be passed on
// to them. The first half sends the notifications directly, without touching the index list, and
// follows two numbers through five steps. The second half removes real entries from a fresh
// sample.
TEST(FulltextDescriptorTest, RenumberingFollowsFieldsAndIndexes)
{
  TFulltextDictPtr dict = FulltextSample();
  TqvFulltextIndexDescriptor* index = Fulltext(*dict)->GetFulltextIndex(0);
  auto* title = static_cast<TqvFieldTokenExtractorDescriptor*>(index->GetTokenExtractorHub()->GetTokenExtractor(0));
  auto* main = static_cast<TqvMainIndexTokenIndexDescriptor*>(index->GetTokenIndexHub()->GetTokenIndex(1));
  TqvMainIndicesDescriptor* indices = dict->GetIndicesDescriptor();
  ASSERT_EQ(index->GetLocationIndexNumber(), 1);
  ASSERT_EQ(main->GetMainIndexNumber(), 4);

  // Inserted before, moved across, removed before.
  struct TStep {
    // An Old of -1 stands for an insertion and a New of -1 for a removal. Location and Main are
    // the numbers expected after the step.
    int32_t Old;
    int32_t New;
    int32_t Location;
    int32_t Main;
  };
  // The steps build on each other, so their order matters. Moving 2 to 5 takes the location index
  // along and shifts the main index from 5 to 4, as it stood in the range passed over. Moving 1 to
  // 4 shifts the location index from 4 to 3 and leaves the main index at 0, which is outside that
  // range.
  const TStep steps[] = {
      {-1, 0, 2, 5},  // an index inserted at 0
      {2, 5, 5, 4},   // the location index moved to the end
      {0, -1, 4, 3},  // index 0 removed
      {3, 0, 4, 0},   // the main token index moved to the front
      {1, 4, 3, 0},   // moved from before the location index to behind it
  };
  for (const TStep& s : steps) {
    // A change is announced in two calls, first with true and then with false; the numbers are
    // read only after both.
    indices->NotifyIndexNumberChange(true, s.Old, s.New);
    indices->NotifyIndexNumberChange(false, s.Old, s.New);
    EXPECT_EQ(index->GetLocationIndexNumber(), s.Location) << s.Old << " -> " << s.New;
    EXPECT_EQ(main->GetMainIndexNumber(), s.Main) << s.Old << " -> " << s.New;
  }

  // Removing what is named is refused before anything happens.
  TFulltextDictPtr fresh = FulltextSample();
  // The removals work on a fresh sample because the notifications above have moved the numbers in
  // dict away from its real index list.
  test::TCaught field = Catch([&] { fresh->GetFieldsDescriptor()->RemoveField(1); });
  EXPECT_EQ(field.Code, qvErrInUse);
  EXPECT_NE(field.Message.find("Cannot remove field Title because it is still referenced by an index"),
            std::string::npos)
      << field.Message;
  EXPECT_EQ(fresh->GetFieldsDescriptor()->GetFieldCount(), 4);
  test::TCaught location = Catch([&] { fresh->GetIndicesDescriptor()->RemoveIndex(1); });
  EXPECT_EQ(location.Code, qvErrInUse);
  EXPECT_NE(location.Message.find("Cannot remove index ById because it is still referenced by a fulltext index"),
            std::string::npos)
      << location.Message;
  EXPECT_EQ(Catch([&] { fresh->GetIndicesDescriptor()->RemoveIndex(4); }).Code, qvErrInUse);
  EXPECT_EQ(fresh->GetIndicesDescriptor()->GetIndexCount(), 5);
  // An index nobody names goes, and the numbers behind it follow.
  fresh->GetIndicesDescriptor()->RemoveIndex(3);
  EXPECT_EQ(static_cast<TqvMainIndexTokenIndexDescriptor*>(
                Fulltext(*fresh)->GetFulltextIndex(0)->GetTokenIndexHub()->GetTokenIndex(1))
                ->GetMainIndexNumber(),
            3);
  // Fields: an insertion before the extractor's field moves it.
  dict->GetFieldsDescriptor()->NotifyFieldNumberChange(true, -1, 0);
  dict->GetFieldsDescriptor()->NotifyFieldNumberChange(false, -1, 0);
  // The extractor named field 1; the insertion at 0 makes it 2. The move from 2 to 0 below is a
  // move of that very field, so the number goes along to 0.
  EXPECT_EQ(title->GetFieldNumber(), 2);
  dict->GetFieldsDescriptor()->NotifyFieldNumberChange(true, 2, 0);
  dict->GetFieldsDescriptor()->NotifyFieldNumberChange(false, 2, 0);
  EXPECT_EQ(title->GetFieldNumber(), 0);
}

// IsEqual covers the structure and some of the settings. Here b is changed in two stages, first in
// filter settings, which leave it equal, then in a token index setting, which does not. The
// dictionaries c and d each differ from a in one place only, so each difference is tested alone.
TEST(FulltextDescriptorTest, IsEqualCases)
{
  TFulltextDictPtr a = FulltextSample();
  TFulltextDictPtr b = FulltextSample();
  EXPECT_TRUE(Fulltext(*a)->IsEqual(Fulltext(*b)));
  TqvTokenFilterHubDescriptor* filters = Fulltext(*b)->GetFulltextIndex(0)->GetTokenFilterHub();
  // Separator characters, categories and flags take no part.
  static_cast<TqvWideCharSeparatorTokenFilterDescriptor*>(filters->GetTokenFilter(0))->SetSeparatorChar(u',');
  static_cast<TqvCustomFoldStringTokenFilterDescriptor*>(filters->GetTokenFilter(6))->SetFlags(0x80);
  EXPECT_TRUE(Fulltext(*a)->IsEqual(Fulltext(*b)));
  // Token index settings do.
  static_cast<TqvBitArrayTokenIndexDescriptor*>(Fulltext(*b)->GetFulltextIndex(0)->GetTokenIndexHub()->GetTokenIndex(0))
      ->SetMaxTokenSize(30);
  EXPECT_FALSE(Fulltext(*a)->IsEqual(Fulltext(*b)));
  TFulltextDictPtr c = FulltextSample();
  static_cast<TqvFieldTokenExtractorDescriptor*>(
      Fulltext(*c)->GetFulltextIndex(0)->GetTokenExtractorHub()->GetTokenExtractor(0))
      ->SetFieldNumber(2);
  EXPECT_FALSE(Fulltext(*a)->IsEqual(Fulltext(*c)));
  TFulltextDictPtr d = FulltextSample();
  // One filter fewer is enough to make a difference, although the settings of the filters were
  // ignored above.
  Fulltext(*d)->GetFulltextIndex(0)->GetTokenFilterHub()->RemoveTokenFilter(7);
  EXPECT_FALSE(Fulltext(*a)->IsEqual(Fulltext(*d)));
}

// The hubs deep in the tree are reached through ordinary pointers, so each of them has to refuse
// changes itself, just as the top descriptor does.
TEST(FulltextDescriptorTest, ReadOnlyDictionaryRefusesChanges)
{
  TFulltextDictPtr dict = FulltextSample();
  dict->MakeReadOnly();
  TqvFulltextIndexDescriptor* index = Fulltext(*dict)->GetFulltextIndex(0);
  EXPECT_EQ(Catch([&] { index->GetTokenExtractorHub()->AddTokenExtractor(u"X"); }).Code, qvErrDictReadOnly);
  EXPECT_EQ(Catch([&] { index->GetTokenFilterHub()->RemoveTokenFilter(0); }).Code, qvErrDictReadOnly);
  EXPECT_EQ(Catch([&] { index->GetTokenIndexHub()->ClearTokenIndexes(); }).Code, qvErrDictReadOnly);
  EXPECT_EQ(Catch([&] { Fulltext(*dict)->AddFulltextIndex(u"X"); }).Code, qvErrDictReadOnly);
  // The count is unchanged, so ClearTokenIndexes raised before it removed anything.
  EXPECT_EQ(index->GetTokenIndexHub()->GetTokenIndexCount(), 3);
}

// The forward and the reversed index of "Words" live in the token indices, outside the hub, so
// removing the hub entry has to take them away as well. "Main" then moves up from 1 to 0.
TEST(FulltextDescriptorTest, FreeingABitArrayTokenIndexRemovesItsIndexes)
{
  TFulltextDictPtr dict = FulltextSample();
  TqvTokenIndicesDescriptor* tokenIndices = Fulltext(*dict)->GetIndicesDescriptor();
  ASSERT_EQ(tokenIndices->GetIndexCount(), 2);
  Fulltext(*dict)->GetFulltextIndex(0)->GetTokenIndexHub()->RemoveTokenIndex(0);
  EXPECT_EQ(tokenIndices->GetIndexCount(), 0);
  EXPECT_EQ(static_cast<TqvNumberedFulltextIndexDictionaryItem*>(
                Fulltext(*dict)->GetFulltextIndex(0)->GetTokenIndexHub()->GetTokenIndex(0))
                ->GetNumber(),
            0);
}

// ---------------------------------------------------------------------------
// Reader errors

// The stream of the sample with one byte sequence replaced.
std::string Spoiled(const std::string& aBytes, const std::string& aFrom, const std::string& aTo)
{
  // Only the first match is replaced, so aFrom must be long enough to hit the intended entry. That
  // is why callers put an item's name before its class name.
  const size_t at = aBytes.find(aFrom);
  // Reports the lost pattern and goes on with unchanged bytes, because an ASSERT cannot be used in
  // a function that returns a value.
  EXPECT_NE(at, std::string::npos) << aFrom;
  if (at == std::string::npos)
    return aBytes;
  return aBytes.substr(0, at) + aTo + aBytes.substr(at + aFrom.size());
}

// The stream without the bytes from aFrom up to (not including) aTo.
std::string Cut(const std::string& aBytes, const std::string& aFrom, const std::string& aTo)
{
  const size_t from = aBytes.find(aFrom);
  // The end is searched from the start of the cut, so an aTo that stands earlier is passed over.
  // If aFrom is not found, npos is handed on and the one check below covers both searches.
  const size_t to = from == std::string::npos ? from : aBytes.find(aTo, from);
  EXPECT_NE(to, std::string::npos);
  if (to == std::string::npos)
    return aBytes;
  return aBytes.substr(0, from) + aBytes.substr(to);
}

// A string value as the writer writes it (vaString with a length byte).
std::string Str(const std::string& aText)
{
  // The length has one byte, so a text may have 255 characters at most. Because it is written
  // anew, a replacement may be shorter or longer: Str("Upper") gives 06 05 and five letters, Str("
  // Upp") gives 06 04 and four characters.
  return std::string("\x06", 1) + char(aText.size()) + aText;
}

// Whole string values are exchanged together with their length bytes, so the rest of the stream
// stays readable and the reader gets as far as the check in question.
TEST(FulltextDescriptorTest, ReaderErrors)
{
  const std::string bytes = Save(*FulltextSample());
  struct TCase {
    const char* Name;
    std::string Bytes;
    TqvErrorCode Code;
    std::string Text;
  };
  // After the name "Default", 02 introduces a signed integer of one byte, the location index: 01
  // in the sample, 03 for an index that exists but does not qualify, FF for -1. Unknown filters,
  // extractors and token indexes are reported by item name, the other classes by class name.
  const TCase cases[] = {
      {"unknown full-text index class",
       Spoiled(bytes, Str("TqvFulltextIndexDescriptor"), Str("TqvFulltextIndexDescriptoX")), qvErrUnsupportedDescriptor,
       "FulltextIndexDescriptor class is not supported: TqvFulltextIndexDescriptoX"},
      {"unknown filter class names the item",
       Spoiled(bytes, Str("Fold") + Str("TqvCustomFoldStringTokenFilterDescriptor"),
               Str("Fold") + Str("TqvCustomFoldStringTokenFilterDescriptoX")),
       qvErrUnsupportedDescriptor, "TokenFilterDescriptor class is not supported: Fold"},
      {"unknown extractor class",
       Spoiled(bytes, Str("Title") + Str("TqvFieldTokenExtractorDescriptor"),
               Str("Title") + Str("TqvFieldTokenExtractorDescriptoX")),
       qvErrUnsupportedDescriptor, "TokenExtractorDescriptor class is not supported: Title"},
      {"unknown token index class",
       Spoiled(bytes, Str("Main") + Str("TqvMainIndexTokenIndexDescriptor"),
               Str("Main") + Str("TqvMainIndexTokenIndexDescriptoX")),
       qvErrUnsupportedDescriptor, "TokenIndexDescriptor class is not supported: Main"},
      {"unknown BLOB class", Spoiled(bytes, Str("TqvHeapBlobDescriptor"), Str("TqvHeapBlobDescriptoX")),
       qvErrUnsupportedDescriptor, "BlobDescriptor class is not supported: TqvHeapBlobDescriptoX"},
      {"unknown token indices class", Spoiled(bytes, Str("TqvTokenIndicesDescriptor"), Str("TqvMainIndicesDescriptor")),
       qvErrUnsupportedDescriptor, "IndicesDescriptor class is not supported: TqvMainIndicesDescriptor"},
      {"duplicate hub name", Spoiled(bytes, Str("Upper"), Str("lower")), qvErrNameNotUnique, ""},
      {"bad hub name", Spoiled(bytes, Str("Upper"), Str(" Upp")), qvErrInvalidName, ""},
      {"location index not valid",
       Spoiled(bytes, Str("Default") + std::string("\x02\x01", 2), Str("Default") + std::string("\x02\x03", 2)),
       qvErrInvalidDesc, "Invalid location index (3)"},
      {"negative location index",
       Spoiled(bytes, Str("Default") + std::string("\x02\x01", 2), Str("Default") + std::string("\x02\xFF", 2)),
       qvErrInvalidDesc, "Invalid location index (-1)"},
      // Without the entry "Lower", "Upper" stands at position 1 but says 2.
      {"stored number differs", Cut(bytes, Str("Lower") + Str("TqvLowercaseLocaleMappingTokenFilterDescriptor"),
                                    Str("Upper")),
       qvErrIncompatibleStream, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    test::TCaught caught = Catch([&] { Load(c.Bytes); });
    EXPECT_EQ(caught.Code, c.Code) << caught.Message;
    if (!c.Text.empty())
      EXPECT_NE(caught.Message.find(c.Text), std::string::npos) << caught.Message;
  }
}

}  // namespace
}  // namespace qvsdDataDictionaryFulltext_test
}  // namespace quill

namespace quill {
namespace qvsdDataDictionaryFulltext_test {
namespace {

// Shows that the reader limits how deep hubs may be nested. Saving has to work at both depths;
// only the load refuses. The test takes 64 as the dividing line but tries just 60 and 70, so it
// does not pin down the exact limit.
TEST(FulltextDescriptorTest, DeeplyNestedHubsAreADamagedStream)
{
  for (int depth : {60, 70}) {
    TFulltextDictPtr dict = FulltextTable();
    TqvTokenFilterHubDescriptor* hub = AddFulltext(*dict)->AddFulltextIndex(u"")->GetTokenFilterHub();
    // Each round adds a hub to the one made before it. The empty name becomes "Default" every time
    // without a clash, as each hub gets a single entry.
    for (int i = 0; i < depth; ++i)
      hub = static_cast<TqvTokenFilterHubDescriptor*>(
          hub->AddTokenFilter(u"", &TqvTokenFilterHubDescriptor::ClassInfo));
    const std::string bytes = Save(*dict);
    test::TCaught caught = Catch([&] { Load(bytes); });
    if (depth < 64)
      EXPECT_FALSE(caught.Raised) << caught.Message;
    else
      EXPECT_EQ(caught.Code, qvErrIncompatibleStream);
  }
}

}  // namespace
}  // namespace qvsdDataDictionaryFulltext_test
}  // namespace quill
