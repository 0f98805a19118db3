/*
 * Exercises the wide string list together with the comparers and transformers that can be plugged
 * into it. The list tests cover sorted order, duplicates, error messages, line splitting, growth,
 * change events, and saving and loading as text, files and component properties. The later tests
 * call transformers and comparers directly, including chains of transformers and settings that
 * must be refused. Items reduces a list to a plain vector, so that most checks compare the whole
 * content and order at once.
 */
#include "engine/server/fulltext/qvllWideStringList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "platform/Filer.h"
#include "platform/FoldString.h"
#include "platform/Locales.h"
#include "platform/StringList.h"
#include "platform/Streams.h"
#include "tests/support/TestSupport.h"

namespace quill {
namespace qvllWideStringList_test {
namespace {

using platform::Create;

std::vector<std::u16string> Items(const TqvWideStrings& aList)
{
  std::vector<std::u16string> items;
  for (int32_t i = 0; i < aList.GetCount(); ++i)
    items.push_back(aList.Strings(i));
  return items;
}

// Returns the message of a list error, or a marker text when the call succeeds, so that a missing
// error shows up as a readable difference. Other exception types pass through and fail the test.
std::u16string ListErrorText(const std::function<void()>& aCall)
{
  try {
    aCall();
  } catch (const platform::EStringListError& e) {
    return e.Message();
  }
  return u"<no error>";
}

TEST(WideStringListTest, ByteComparerOrdersLowByteFirst)
{
  TqvWideStringList list;
  list.SetSorted(true);
  for (std::u16string s : {u"\u00FF", u"a", u"\u0100", u"B", u"ab", u""})
    list.Add(s);
  // 42 00 < 61 00 < 61 00 62 00; 00 01 < FF 00; the empty string first.
  EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"", u"\u0100", u"B", u"a", u"ab", u"\u00FF"}));
  int32_t index = -1;
  EXPECT_TRUE(list.Find(u"ab", index));
  EXPECT_EQ(index, 4);
  // On a miss, Find gives the position where the string would be inserted: "b" is 62 00, which
  // comes after "ab" at 4 and before FF 00, so 5.
  EXPECT_FALSE(list.Find(u"b", index));
  EXPECT_EQ(index, 5);
  EXPECT_EQ(list.IndexOf(u"zz"), -1);
}

TEST(WideStringListTest, DuplicatesModes)
{
  TqvWideStringList ignore;
  ignore.SetSorted(true);
  ignore.Add(u"b");
  ignore.Add(u"a");
  // Without a mode set, a duplicate is dropped and Add returns the position of the existing entry;
  // "b" is at 1 because "a" was sorted in front of it.
  EXPECT_EQ(ignore.Add(u"b"), 1);
  EXPECT_EQ(ignore.GetCount(), 2);

  TqvWideStringList accept;
  accept.SetSorted(true);
  accept.SetDuplicates(qvdupAccept);
  accept.Add(u"b");
  accept.Add(u"a");
  accept.Add(u"b");
  EXPECT_EQ(Items(accept), (std::vector<std::u16string>{u"a", u"b", u"b"}));

  TqvWideStringList error;
  error.SetSorted(true);
  error.SetDuplicates(qvdupError);
  error.Add(u"x");
  EXPECT_EQ(ListErrorText([&] { error.Add(u"x"); }), u"In der Stringliste sind Duplikate nicht erlaubt");
  // The refused string was not added before the error was raised.
  EXPECT_EQ(error.GetCount(), 1);
}

// The number in the message is the offending index. Delete accepts 0 to count - 1, while Insert
// also accepts the count itself. Put and Insert at a position are refused on a sorted list because
// they could break its order.
TEST(WideStringListTest, ErrorsLeaveTheListAlone)
{
  TqvWideStringList list;
  list.Add(u"a");
  EXPECT_EQ(ListErrorText([&] { list.Delete(1); }), u"Listenindex \u00FCberschreitet das Maximum (1)");
  std::u16string s;
  EXPECT_EQ(ListErrorText([&] { list.Get(-1, s); }),
            u"Listenindex \u00FCberschreitet das Maximum (-1)");
  EXPECT_EQ(ListErrorText([&] { list.Insert(2, u"x"); }), u"Listenindex \u00FCberschreitet das Maximum (2)");
  list.Insert(1, u"b");  // the end is a valid insert position
  list.SetSorted(true);
  EXPECT_EQ(ListErrorText([&] { list.Put(0, u"z"); }), u"Operation f\u00FCr sortierte Listen nicht zul\u00E4ssig");
  EXPECT_EQ(ListErrorText([&] { list.Insert(0, u"z"); }), u"Operation f\u00FCr sortierte Listen nicht zul\u00E4ssig");
  EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"a", u"b"}));
}

// CR LF counts as one break, but LF CR as two, which gives an empty line in between. A break at
// the end closes the last line and adds none, so "\r\n" alone is one empty line and the empty text
// has no lines.
TEST(WideStringListTest, SetTextLineBreaks)
{
  struct TCase {
    std::u16string Text;
    std::vector<std::u16string> Lines;
  };
  // Built apart because a NUL inside a plain literal would end the string when it is converted to
  // std::u16string.
  const std::u16string nul(1, u'\0');
  const TCase cases[] = {
      {u"a\r\nb\r", {u"a", u"b"}},
      {u"a\u2029\u2029b", {u"a", u"", u"b"}},
      {u"a\n\rb", {u"a", u"", u"b"}},
      {u"a\rb\nc\vd\fe\u2028f" + nul + u"g", {u"a", u"b", u"c", u"d", u"e", u"f", u"g"}},
      {u"", {}},
      {u"\r\n", {u""}},
      {u"x", {u"x"}},
  };
  for (const TCase& c : cases) {
    TqvWideStringList list;
    list.SetText(c.Text);
    EXPECT_EQ(Items(list), c.Lines);
  }
  TqvWideStringList list;
  list.Add(u"x");
  list.Add(u"y");
  // Text puts U+2028 between the lines and nothing after the last one, whatever breaks SetText was
  // given.
  EXPECT_EQ(list.Text(), u"x\u2028y");
}

// The expected capacities rise by 4 up to 12, by 16 up to 76, and then by a quarter: 76 + 19 = 95.
TEST(WideStringListTest, GrowthSortAndChangeEvents)
{
  TqvWideStringList list;
  std::vector<int32_t> capacities;
  for (int i = 0; i < 90; ++i) {
    // The letter repeats after 26 entries and the digit after 10, so a pair would first repeat
    // after 130; the 90 strings are distinct.
    list.Add(std::u16string(1, static_cast<char16_t>(u'z' - i % 26)) + std::u16string(1, char16_t(u'0' + i % 10)));
    if (capacities.empty() || capacities.back() != list.GetCapacity())
      capacities.push_back(list.GetCapacity());
  }
  EXPECT_EQ(capacities, (std::vector<int32_t>{4, 8, 12, 28, 44, 60, 76, 95}));
  int changing = 0;
  int changed = 0;
  list.SetOnChanging([&](TqvWideStringList*) { ++changing; });
  list.SetOnChange([&](TqvWideStringList*) { ++changed; });
  // Switching to sorted order reorders the entries already in the list and reports this as one
  // change.
  list.SetSorted(true);
  EXPECT_EQ(changing, 1);
  EXPECT_EQ(changed, 1);
  for (int32_t i = 1; i < list.GetCount(); ++i)
    EXPECT_LE(list.CompareStrings(list.GetRef(i - 1), list.GetRef(i)), 0);
  // The two deletions inside the update block are reported together, which takes each counter from
  // 1 to 2 and not to 3.
  list.BeginUpdate();
  list.Delete(0);
  list.Delete(0);
  list.EndUpdate();
  EXPECT_EQ(changing, 2);
  EXPECT_EQ(changed, 2);
  // A capacity below the count cuts the list: of the 88 remaining entries 3 are left.
  list.SetCapacity(3);
  EXPECT_EQ(list.GetCount(), 3);
}

TEST(WideStringListTest, TransformerShapesWhatIsStoredAndFound)
{
  TqvWideStringList list(nullptr, TqvWideStringUpperCaseTransformer::CreateUpperCase(1031));
  list.SetSorted(true);
  list.Add(u"stra\u00DFe");
  list.Add(u"\u00E4rger");
  EXPECT_EQ(list.Strings(0), u"STRA\u00DFE");  // simple case mapping keeps the length
  EXPECT_EQ(list.Strings(1), u"\u00C4RGER");
  EXPECT_EQ(list.IndexOf(u"\u00C4rger"), 1);
  // Move goes through Delete and Insert: refused on a sorted list.
  EXPECT_THROW(list.Move(1, 0), platform::EStringListError);
}

// Each case saves the same list and must load it back unchanged. The text holds an umlaut, a euro
// sign and an empty line, so a wrong encoding or a lost line shows up.
TEST(WideStringListTest, StreamRoundTrips)
{
  struct TCase {
    const char* Name;
    bool Unicode;
    bool Bom;
    uint32_t CodePage;
    std::string Prefix;
  };
  const TCase cases[] = {
      {"UTF-16 LE with BOM", true, true, 0, std::string("\xFF\xFE", 2)},
      {"UTF-16 LE without BOM", true, false, 0, ""},
      {"code page 1252", false, false, 1252, ""},
      {"default code page", false, false, qvDefaultCodePageMarker, ""},
  };
  TqvWideStringList source;
  source.SetText(u"Gr\u00FC\u00DFe\r\n\u20AC 5\r\n\r\nEnde");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    platform::TMemoryStream stream;
    source.SaveToStream(stream, c.Unicode, c.Bom, c.CodePage);
    const std::string bytes(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size()));
    EXPECT_EQ(bytes.substr(0, c.Prefix.size()), c.Prefix);
    // Saved lines are separated by CR LF, with none after the last. The literal is split because
    // the hex escape would otherwise take the following e as another digit.
    if (!c.Unicode)
      EXPECT_EQ(bytes, std::string("Gr\xFC\xDF" "e\r\n\x80 5\r\n\r\nEnde"));
    stream.SetPosition(0);
    TqvWideStringList target;
    target.LoadFromStream(stream, c.Unicode, c.CodePage);
    EXPECT_EQ(Items(target), Items(source));
  }
  // A big-endian file with its BOM, read without asking for Unicode.
  const std::string be("\xFE\xFF\x00" "a\x20\x28\x00\xE4", 8);
  // The bytes are the BOM, 00 61, 20 28 and 00 E4: an a, a line separator and an umlaut. The BOM
  // wins over the request for code page 1252.
  platform::TMemoryStream stream;
  stream.WriteBuffer(be.data(), int32_t(be.size()));
  stream.SetPosition(0);
  TqvWideStringList target;
  target.LoadFromStream(stream, false, 1252);
  EXPECT_EQ(Items(target), (std::vector<std::u16string>{u"a", u"\u00E4"}));
  // 8-bit text in code page 1252: the euro sign is byte 80.
  TqvWideStringList euro;
  euro.Add(u"\u20AC");
  platform::TMemoryStream ansi;
  euro.SaveToStream(ansi, false, true, 1252);
  // One byte in total: a BOM asked for together with 8-bit text is not written, and a single line
  // gets no break.
  ASSERT_EQ(ansi.Size(), 1);
  EXPECT_EQ(ansi.Memory()[0], 0x80);
}

class WideStringListFileTest : public test::TempDirTest {};

// Loads without asking for Unicode, so the BOM in the file has to decide. The emoji is a surrogate
// pair that code page 1252 could not hold, so a wrong choice would change the text.
TEST_F(WideStringListFileTest, FileRoundTrip)
{
  TqvWideStringList source;
  source.SetText(u"eins\nzwei \U0001F600");
  const std::u16string path = (TempDir() / "list.txt").u16string();
  source.SaveToFile(path, true, true, 0);
  TqvWideStringList target;
  target.LoadFromFile(path, false, 1252);
  EXPECT_TRUE(target.Equals(source));
}

// Writes the list as a component property and reads it back. The writers stand in inner blocks so
// that they are destroyed, and their buffers flushed, before the stream is read.
TEST(WideStringListTest, ComponentStreaming)
{
  TqvWideStringList source;
  source.SetText(u"a\nb\u00E4");
  platform::TMemoryStream stream;
  {
    platform::TWriter writer(&stream, 64);
    writer.WriteProperties(source);
  }
  stream.SetPosition(0);
  TqvWideStringList target;
  {
    platform::TReader reader(&stream, 64);
    reader.ReadProperties(target);
  }
  EXPECT_EQ(Items(target), Items(source));

  // Stored only when it differs from a list ancestor; an empty list without
  // ancestor stores nothing.
  TqvWideStringList same;
  same.SetText(u"a\nb\u00E4");
  platform::TMemoryStream empty;
  {
    platform::TWriter writer(&empty, 64);
    // The ancestor has equal content, so the first WriteProperties call stores just its list end.
    // The second call has no ancestor, and its empty list does the same.
    writer.SetAncestor(&same);
    writer.WriteProperties(source);
    TqvWideStringList nothing;
    writer.SetAncestor(nullptr);
    writer.WriteProperties(nothing);
  }
  EXPECT_EQ(empty.Size(), 2);  // two list ends

  // 8-bit string values are accepted too.
  platform::TMemoryStream ansi;
  {
    platform::TWriter writer(&ansi, 64);
    writer.WriteStr(u"WideStrings");
    writer.WriteString(u"x\ry");
    writer.WriteListEnd();
  }
  // The property name takes one length byte and 11 characters, offsets 0 to 11, so the type byte
  // of the value is at 12.
  EXPECT_EQ(ansi.Memory()[12], platform::vaString);
  ansi.SetPosition(0);
  {
    platform::TReader reader(&ansi, 64);
    reader.ReadProperties(target);
  }
  // Reading replaces the lines target had before, and the CR in the value splits it as SetText
  // would.
  EXPECT_EQ(Items(target), (std::vector<std::u16string>{u"x", u"y"}));

  // A property nobody defines is a read error.
  platform::TMemoryStream unknown;
  {
    platform::TWriter writer(&unknown, 64);
    writer.WriteStr(u"Strings");
    writer.WriteString(u"x");
    writer.WriteListEnd();
  }
  unknown.SetPosition(0);
  platform::TReader reader(&unknown, 64);
  EXPECT_THROW(reader.ReadProperties(target), platform::EReadError);
}

// Passes the strings from a TStringList through two wide lists and back to a TStringList. The
// object pointers must come along unchanged; the one used here points to a local variable, so the
// lists may carry it but not free it.
TEST(WideStringListTest, AssignBetweenListKinds)
{
  platform::TStringList strings;
  int object = 0;
  strings.AddObject(u"eins", &object);
  strings.Add(u"zwei");
  TqvWideStringList wide;
  wide.Assign(&strings);
  EXPECT_EQ(Items(wide), (std::vector<std::u16string>{u"eins", u"zwei"}));
  EXPECT_EQ(wide.GetObject(0), &object);
  TqvWideStringList copy;
  copy.Assign(&wide);
  EXPECT_TRUE(copy.Equals(wide));
  platform::TStringList back;
  back.Assign(&copy);
  EXPECT_EQ(back.Count(), 2);
  EXPECT_EQ(back.Get(1), u"zwei");
  EXPECT_EQ(back.GetObject(0), &object);
}

// ---------------------------------------------------------------------------
// Comparers and transformers

std::u16string Apply(IqvWideStringTransformer& aTransformer, const std::u16string& aSource)
{
  // The preset text exposes a transformer that returns without writing its result, for example on
  // empty input.
  std::u16string dest = u"untouched";
  aTransformer.Transform(aSource, dest);
  return dest;
}

TEST(WideStringTransformerTest, FoldCaseTruncateAndHub)
{
  TqvWideStringTransformerPtr compose = Create<TqvWideStringPreComposeTransformer>();
  TqvWideStringTransformerPtr decompose = Create<TqvWideStringFoldStringTransformer>(platform::MAP_COMPOSITE);
  TqvWideStringTransformerPtr fold = Create<TqvWideStringFoldStringTransformer>(platform::MAP_FOLDCZONE);
  EXPECT_EQ(Apply(*compose, u"Mu\u0308ller"), u"M\u00FCller");
  // Text that is already composed comes out unchanged.
  EXPECT_EQ(Apply(*compose, u"M\u00FCller"), u"M\u00FCller");
  EXPECT_EQ(Apply(*decompose, u"M\u00FCller"), u"Mu\u0308ller");
  // The full-width A becomes a plain A and the single ligature unit becomes two letters, so the
  // result can be longer than the source.
  EXPECT_EQ(Apply(*fold, u"\uFF21\uFB01"), u"Afi");
  EXPECT_EQ(Apply(*compose, u""), u"");

  TqvWideStringTransformerPtr lower = TqvWideStringLowerCaseTransformer::CreateLowerCase(1031);
  TqvWideStringTransformerPtr upper = TqvWideStringUpperCaseTransformer::CreateUpperCase(1031);
  EXPECT_EQ(Apply(*lower, u"\u00C4PFEL \u00DC"), u"\u00E4pfel \u00FC");
  EXPECT_EQ(Apply(*upper, u"\u00E4pfel"), u"\u00C4PFEL");
  EXPECT_EQ(Apply(*upper, u""), u"");

  // The limit counts UTF-16 units. "ab" and an emoji are 4 units, and a cut at 3 would leave half
  // a surrogate pair, so the whole pair is dropped and 2 units remain.
  TqvWideStringTransformerPtr cut3 = Create<TqvWideStringTruncateTransformer>(3);
  EXPECT_EQ(Apply(*cut3, u"abcdef"), u"abc");
  EXPECT_EQ(Apply(*cut3, u"ab\U0001F600"), u"ab");       // the pair would be cut
  EXPECT_EQ(Apply(*cut3, u"a\U0001F600b"), u"a\U0001F600");  // the pair fits
  EXPECT_EQ(Apply(*cut3, u"ab"), u"ab");
  TqvWideStringTransformerPtr null = Create<TqvWideStringNullTransformer>();
  EXPECT_EQ(Apply(*null, u"x"), u"x");

  // In order: decompose, upper case, cut to 2 units; then compose.
  TqvWideStringTransformers steps{decompose, upper, Create<TqvWideStringTruncateTransformer>(2), compose};
  TqvWideStringTransformerPtr hub = Create<TqvWideStringTransformerHub>(steps);
  // Step by step: the first letter becomes u and U+0308, upper case makes the u a U, the cut keeps
  // these two units, and composing joins them into one. With the cut ahead of the decomposition, a
  // second letter would have survived.
  EXPECT_EQ(Apply(*hub, u"\u00FCber"), u"\u00DC");
}

// The two transformers refuse at different times: the locale mapping rejects LCMAP_SORTKEY in its
// constructor, while the folding accepts its flags at first and fails in Transform.
TEST(WideStringTransformerTest, RefusalsAndFailures)
{
  try {
    TqvWideStringTransformerPtr t =
        Create<TqvWideStringLocaleMappingTransformer>(1031, platform::LCMAP_SORTKEY | platform::LCMAP_LOWERCASE);
    FAIL() << "LCMAP_SORTKEY accepted";
  } catch (const EqvWideStringLocaleMappingTransformerException& e) {
    EXPECT_EQ(e.GetErrorCode(), qvErrNotSupported);
    EXPECT_EQ(e.GetErrorText(), u"LCMAP_SORTKEY is not supported by TqvWideStringLocaleMappingTransformer");
  }
  // Flag combinations the folding refuses fail with the first call's action.
  for (uint32_t flags : {0u, platform::MAP_PRECOMPOSED | platform::MAP_COMPOSITE,
                         platform::MAP_EXPAND_LIGATURES | platform::MAP_PRECOMPOSED, 0x1u}) {
    // Stands outside the try block because construction is expected to succeed with these flags.
    TqvWideStringTransformerPtr t = Create<TqvWideStringFoldStringTransformer>(flags);
    std::u16string dest = u"kept";
    try {
      t->Transform(u"abc", dest);
      ADD_FAILURE() << "flags accepted: " << flags;
    } catch (const EqvBaseException& e) {
      EXPECT_EQ(e.GetErrorCode(), qvErrOSUnknown);
      EXPECT_NE(e.GetErrorText().find(u"TqvWideStringFoldStringTransformer.Transform/FoldStringW/1"),
                std::u16string::npos);
    }
    // A failed Transform leaves the destination as the caller passed it.
    EXPECT_EQ(dest, u"kept");
  }
  // An unsupported locale fails the mapping.
  TqvWideStringTransformerPtr bad = Create<TqvWideStringLocaleMappingTransformer>(0x7777, platform::LCMAP_UPPERCASE);
  std::u16string dest;
  EXPECT_THROW(bad->Transform(u"a", dest), EqvBaseException);
}

// Covers the locale comparer alone and then inside a sorted list. Empty strings sort before others
// and equal each other.
TEST(WideStringComparerTest, LocaleComparer)
{
  TqvWideStringComparerPtr exact = Create<TqvWideStringCompareStringWComparer>(1031, 0);
  TqvWideStringComparerPtr nocase = Create<TqvWideStringCompareStringWComparer>(1031, platform::NORM_IGNORECASE);
  EXPECT_EQ(exact->Compare(u"", u"a"), -1);
  EXPECT_EQ(exact->Compare(u"a", u""), 1);
  EXPECT_EQ(exact->Compare(u"", u""), 0);
  EXPECT_EQ(exact->Compare(u"\u00E4", u"b"), -1);  // a collation, not the code units
  EXPECT_NE(exact->Compare(u"abc", u"ABC"), 0);
  EXPECT_EQ(nocase->Compare(u"abc", u"ABC"), 0);
  // A comparison that cannot be made raises; it is never answered.
  TqvWideStringComparerPtr broken = Create<TqvWideStringCompareStringWComparer>(0x7777, 0);
  try {
    broken->Compare(u"a", u"b");
    FAIL() << "answered";
  } catch (const EqvBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), qvErrOSUnknown);
  }
  // To this comparer "ALPHA" equals "alpha", so the default duplicate handling drops it and the
  // spelling added first stays. By code units "Beta" would come before "alpha"; here the locale's
  // order applies.
  TqvWideStringList list(nocase);
  list.SetSorted(true);
  list.Add(u"Beta");
  list.Add(u"alpha");
  list.Add(u"ALPHA");
  EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"alpha", u"Beta"}));
}

}  // namespace
}  // namespace qvllWideStringList_test
}  // namespace quill
