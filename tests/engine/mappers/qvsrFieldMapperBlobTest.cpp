// The BLOB mappers on in-memory cursors. BLOBs are made and read back
// through IqvMapperCursor's operations, so that the cases run the same on
// any cursor that implements the seam; only the call log, the injected
// faults and the count of BLOBs left behind are the fake's.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/mappers/qvsdRecordMapperDescriptor.h"
#include "engine/mappers/qvsdRecordMapperEngineBase.h"
#include "engine/mappers/qvsrFieldMapper.h"
#include "tests/engine/mappers/StringTestSupport.h"

namespace quill {
namespace qvsrFieldMapperBlob_test {
namespace {

using test::TConversion;
using test::TFieldDef;

// The refusal a converter answers for a missing or lossy value under dlaFail and dlaNull. Under
// dlaBestFit a missing value gives 1 instead, so tests must not treat the two as the same result.
constexpr TqvErrorCode kRefused = qvErrInvalidFieldXForm;
constexpr TqvErrorCode kBlobError = qvErrBlobError;

// Every field is called "F", since a conversion here has one source and one target and no lookup
// by name matters. The code page is the last argument, so a caller that needs one has to spell out
// units and decimals too, as in F(qvtBlobMemo, 0, 0, 1252).
TFieldDef F(TqvFieldType aType, int32_t aUnits = 0, int32_t aDecimals = 0, uint16_t aCodePage = 0)
{
  return {u"F", aType, aUnits, aDecimals, 0, aCodePage};
}

// Has to name the same types as kBlobTypes: the loops take their pairs from that list and then ask
// here which checks apply.
bool IsBlob(TqvFieldType aType)
{
  return aType == qvtBlob || aType == qvtBlobMemo || aType == qvtBlobGraphic || aType == qvtBlobWideMemo;
}

// A conversion whose source is a BLOB holding aBytes (or none), or a
// string holding aText.
class TBlobConversion : public TConversion {
 public:
  TBlobConversion(TFieldDef aSource, TFieldDef aTarget, TqvDataLossAction aAction)
      : TConversion(aSource, aTarget, aAction)
  {
  }

  // Puts a BLOB into the source cursor and converts a field that refers to it. The record itself
  // holds just the 8-byte BLOB number, so the converter has to fetch the content from the cursor.
  // With aExists false the number stays 0, which stands for no BLOB, and aBytes is ignored.
  TqvErrorCode FromBlob(const std::string& aBytes, bool aExists = true)
  {
    IqvMapperCursor& cursor = SourceCursor();
    uint64_t number = 0;
    if (aExists) {
      EXPECT_EQ(cursor.DoBlobCreate(0, number), 0);
      EXPECT_EQ(cursor.DoBlobWrite(0, number, 0, aBytes.data(), static_cast<int64_t>(aBytes.size())), 0);
      // Forgets the calls made for the setup. Whatever is in the source's log afterwards comes
      // from the conversion, which lets the copy tests demand an empty log.
      SourceCursor().BlobCalls.clear();
    }
    uint8_t storage[8];
    // The converter gets the address of raw field bytes, so the number is laid down bytewise.
    std::memcpy(storage, &number, 8);
    return FromBytes(storage);
  }

  TqvErrorCode FromText(std::u16string_view aText)
  {
    // The text is first brought into the storage form of the source field. The vector has to
    // outlive the call, as the converter reads through the bare pointer.
    const std::vector<uint8_t> stored = test::StoredText(SourceField(), aText);
    return FromBytes(stored.data());
  }

  // The BLOB number in the target field, 0 if the conversion left none. It is copied out bytewise
  // because Target is a plain byte buffer.
  uint64_t TargetBlob() const
  {
    uint64_t number;
    std::memcpy(&number, Target.data(), 8);
    return number;
  }

  // The bytes of the target's BLOB.
  std::string TargetBlobBytes()
  {
    IqvMapperCursor& cursor = TargetCursor();
    const int32_t field = TargetField()->GetNumber();
    int64_t length = 0;
    TqvAnsiStringStream stream;
    // The order of the three conditions counts: number 0 is sorted out before the cursor is asked,
    // and the length must be fetched before the read that uses it.
    if (TargetBlob() == 0 || cursor.DoBlobGetLength(field, TargetBlob(), length) != 0 ||
        cursor.DoBlobRead(field, TargetBlob(), 0, length, &stream) != 0) {
      // Records the failure without ending the test. The empty string returned could otherwise
      // pass for the content of an empty BLOB.
      ADD_FAILURE() << "the target has no BLOB";
      return {};
    }
    return stream.DataString();
  }
};

// The text's code units as they lie in memory, two bytes each and without a terminator: u"ab"
// gives 4 bytes. The length comes from the view, so zeros inside the text would be kept.
std::string Utf16Bytes(std::u16string_view aText)
{
  return std::string(reinterpret_cast<const char*>(aText.data()), 2 * aText.size());
}

const std::vector<TqvFieldType> kBlobTypes = {qvtBlob, qvtBlobMemo, qvtBlobGraphic, qvtBlobWideMemo};
const std::vector<TqvFieldType> kStringTypes = {qvtShortString, qvtNullString, qvtWideString};

// Whether the pair converts the BLOB's content (rather than copying it).
bool ConvertsContent(TqvFieldType aSource, TqvFieldType aTarget)
{
  if (!IsBlob(aTarget))
    return true;
  // Memo into memo is listed because the callers give the two fields different code pages, 1252
  // and 1250. With equal pages, or none at the source, such a pair is copied, which the end of the
  // copy test checks. Wide memo into wide memo has no code page to change and counts as a copy.
  return (aSource == qvtBlobMemo && (aTarget == qvtBlobMemo || aTarget == qvtBlobWideMemo)) ||
         (aSource == qvtBlobWideMemo && aTarget == qvtBlobMemo);
}

// Covers three kinds of "nothing": BLOB number 0, a BLOB without bytes, and an empty string. The
// second separates converting from copying pairs, because an empty BLOB can be copied as it is but
// yields no text.
TEST(BlobMappers, NoValueGivesTheNullResultForEveryPair)
{
  for (TqvFieldType source : kBlobTypes)
    for (TqvFieldType target : {qvtBlob, qvtBlobMemo, qvtBlobGraphic, qvtBlobWideMemo, qvtShortString,
                                qvtNullString, qvtWideString})
      for (TqvDataLossAction action : {dlaBestFit, dlaFail, dlaNull}) {
        SCOPED_TRACE(testing::Message() << test::Show(qvFieldTypeToIdentifier(source)) << " into "
                                        << test::Show(qvFieldTypeToIdentifier(target)) << " "
                                        << test::Show(qvDataLossActionToName(action)));
        // dlaNull is refused just as dlaFail is. The converter only reports that it has no value;
        // making NULL of it is left to the engine, as the last test of these mappers shows.
        const TqvErrorCode nullResult = action == dlaBestFit ? 1 : kRefused;
        // The code pages differ, so that memo into memo converts.
        {
          // The 20 units matter to the string targets, which need a length.
          TBlobConversion conversion(F(source, 0, 0, 1252), F(target, 20, 0, 1250), action);
          ASSERT_TRUE(conversion.HasConverter());
          EXPECT_EQ(conversion.FromBlob("", false), nullResult) << "no BLOB";
          if (IsBlob(target))
            EXPECT_EQ(conversion.TargetBlob(), 0u);
        }
        {
          TBlobConversion conversion(F(source, 0, 0, 1252), F(target, 20, 0, 1250), action);
          if (ConvertsContent(source, target)) {
            EXPECT_EQ(conversion.FromBlob(""), nullResult) << "empty BLOB";
            // The null result must come before a target BLOB is made, otherwise an empty one would
            // be left behind with no record pointing to it.
            EXPECT_TRUE(conversion.TargetCursor().Blobs.empty());
            if (IsBlob(target))
              EXPECT_EQ(conversion.TargetBlob(), 0u);
          } else {
            // A copied empty BLOB is a value: the result is 0 even under dlaFail, and the target
            // gets a BLOB of its own with length 0. TargetBlobBytes would report a failure if the
            // number were 0.
            EXPECT_EQ(conversion.FromBlob(""), 0) << "empty BLOB copied";
            EXPECT_EQ(conversion.TargetBlobBytes(), "");
          }
        }
      }
  for (TqvFieldType source : kStringTypes)
    for (TqvFieldType target : kBlobTypes) {
      SCOPED_TRACE(testing::Message() << test::Show(qvFieldTypeToIdentifier(source)) << " into "
                                      << test::Show(qvFieldTypeToIdentifier(target)));
      TBlobConversion conversion(F(source, 10, 0, 1252), F(target, 0, 0, 1250), dlaBestFit);
      ASSERT_TRUE(conversion.HasConverter());
      EXPECT_EQ(conversion.FromText(u""), 1);
      EXPECT_EQ(conversion.TargetBlob(), 0u);
      EXPECT_TRUE(conversion.TargetCursor().Blobs.empty()) << "no BLOB is created";
      // The same empty string under dlaFail: where best fit answered 1, the refusal comes back.
      TBlobConversion failing(F(source, 10), F(target), dlaFail);
      EXPECT_EQ(failing.FromText(u""), kRefused);
    }
}

TEST(BlobMappers, BlobIntoBlobIsCopiedByTheTargetCursor)
{
  // The explicit length 15 takes in the zero after the ninth byte and the literal's own terminator
  // at the end. A copy that treated the content as text would stop at 9 bytes.
  const std::string bytes("Notiz \xE9t\xE9\0zwei", 15);
  for (TqvFieldType source : kBlobTypes)
    for (TqvFieldType target : kBlobTypes) {
      // Pairs that convert would change the bytes or stop at characters they cannot map, so they
      // have tests of their own.
      if (ConvertsContent(source, target))
        continue;
      SCOPED_TRACE(testing::Message() << test::Show(qvFieldTypeToIdentifier(source)) << " into "
                                      << test::Show(qvFieldTypeToIdentifier(target)));
      TBlobConversion conversion(F(source, 0, 0, 1252), F(target, 0, 0, 1250), dlaFail);
      ASSERT_EQ(conversion.FromBlob(bytes), 0);
      EXPECT_TRUE(conversion.SourceCursor().BlobCalls.empty()) << "the bytes passed through the mapper";
      // One call on the target cursor does all the work; neither a separate create nor a write may
      // show up beside it.
      EXPECT_EQ(conversion.TargetCursor().BlobCalls, std::vector<std::string>{"DoBlobCopyFromCursor"});
      EXPECT_EQ(conversion.TargetBlobBytes(), bytes);
    }
  // A memo of the same code page, or of a field without one, is copied too.
  for (uint16_t codePage : {uint16_t(0), uint16_t(1252)}) {
    // Code page 0 at the source means there is nothing to convert from, so the bytes go over
    // unchanged, as they do for 1252 into 1252.
    TBlobConversion conversion(F(qvtBlobMemo, 0, 0, codePage), F(qvtBlobMemo, 0, 0, 1252), dlaFail);
    ASSERT_EQ(conversion.FromBlob(bytes), 0);
    EXPECT_TRUE(conversion.SourceCursor().BlobCalls.empty());
    EXPECT_EQ(conversion.TargetBlobBytes(), bytes);
  }
}

TEST(BlobMappers, MemosChangeCodePageAndWidth)
{
  {
    TBlobConversion conversion(F(qvtBlobMemo, 0, 0, 1252), F(qvtBlobMemo, 0, 0, 1250), dlaFail);
    ASSERT_EQ(conversion.FromBlob(test::Encode(1252, u"\u00E9 \u00F1 \u20AC")), 0);
    // The n with tilde has no place in code page 1250 and becomes a question mark, while the other
    // two characters exist in both pages. The result is still 0 under dlaFail: a character
    // replaced in this way does not count as a refused value.
    EXPECT_EQ(conversion.TargetBlobBytes(), test::Encode(1250, u"\u00E9 ? \u20AC"));
  }
  {
    TBlobConversion conversion(F(qvtBlobMemo, 0, 0, 1251), F(qvtBlobWideMemo), dlaFail);
    ASSERT_EQ(conversion.FromBlob(test::Encode(1251, u"\u0416\u0438")), 0);
    // Two Cyrillic letters, 2 bytes in code page 1251, come out as 4 bytes of UTF-16.
    EXPECT_EQ(conversion.TargetBlobBytes(), Utf16Bytes(u"\u0416\u0438"));
  }
  {
    // An odd last byte is dropped.
    TBlobConversion conversion(F(qvtBlobWideMemo), F(qvtBlobMemo, 0, 0, 1251), dlaFail);
    // The source holds 5 bytes, which make two whole characters and one byte over. The leftover
    // byte is no reason to refuse, even under dlaFail.
    ASSERT_EQ(conversion.FromBlob(Utf16Bytes(u"\u0416\u0438") + "x"), 0);
    EXPECT_EQ(conversion.TargetBlobBytes(), test::Encode(1251, u"\u0416\u0438"));
  }
}

TEST(BlobMappers, StringsIntoBlobs)
{
  struct TCase {
    TFieldDef Source;
    std::u16string Text;
    TFieldDef Target;
    std::string Bytes;
  };
  // The target type decides the encoding. Wide text goes as UTF-16 into a plain BLOB or wide memo
  // and is encoded for a memo with a code page. Narrow text is recoded for a memo with another
  // page, but keeps its bytes in a memo without a page and in a graphic BLOB, even one that names
  // 1250. Trailing blanks are kept.
  const TCase cases[] = {
      {F(qvtWideString, 10), u"ab\u0416", F(qvtBlob), Utf16Bytes(u"ab\u0416")},
      {F(qvtWideString, 10), u"ab\u0416", F(qvtBlobWideMemo), Utf16Bytes(u"ab\u0416")},
      {F(qvtWideString, 10), u"ab\u0416", F(qvtBlobMemo, 0, 0, 1251), test::Encode(1251, u"ab\u0416")},
      {F(qvtNullString, 10, 0, 1252), u"\u00E9\u00F1", F(qvtBlobMemo, 0, 0, 1250), test::Encode(1250, u"\u00E9?")},
      {F(qvtNullString, 10, 0, 1252), u"\u00E9\u00F1", F(qvtBlobMemo), test::Encode(1252, u"\u00E9\u00F1")},
      {F(qvtNullString, 10, 0, 1252), u"\u00E9\u00F1", F(qvtBlobGraphic, 0, 0, 1250),
       test::Encode(1252, u"\u00E9\u00F1")},
      {F(qvtShortString, 10, 0, 1251), u"\u0416", F(qvtBlobWideMemo), Utf16Bytes(u"\u0416")},
      {F(qvtShortString, 10), u"abc  ", F(qvtBlob), "abc  "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(test::Show(c.Text));
    TBlobConversion conversion(c.Source, c.Target, dlaFail);
    ASSERT_EQ(conversion.FromText(c.Text), 0);
    EXPECT_EQ(conversion.TargetBlobBytes(), c.Bytes);
  }
  // A source is read no further than its field.
  TBlobConversion conversion(F(qvtNullString, 3), F(qvtBlob), dlaFail);
  // The field is 3 units long and full, so it has no terminator of its own. Reading on to the zero
  // would give "abcXX".
  const std::vector<uint8_t> storage = {'a', 'b', 'c', 'X', 'X', 0};
  ASSERT_EQ(conversion.FromBytes(storage.data()), 0);
  EXPECT_EQ(conversion.TargetBlobBytes(), "abc");
}

TEST(BlobMappers, BlobsIntoStrings)
{
  // 300 characters exceed both target lengths used below, 20 and 255. The running alphabet shows
  // which part of the memo was kept.
  std::string memo(300, 'x');
  for (size_t i = 0; i < memo.size(); ++i)
    memo[i] = static_cast<char>('a' + i % 26);
  {
    // Best fit cuts the memo down to the first 20 characters; the same pair under dlaFail refuses
    // it.
    TBlobConversion fit(F(qvtBlobMemo), F(qvtShortString, 20), dlaBestFit);
    ASSERT_EQ(fit.FromBlob(memo), 0);
    EXPECT_EQ(test::TargetBytes(fit), memo.substr(0, 20));
    TBlobConversion check(F(qvtBlobMemo), F(qvtShortString, 20), dlaFail);
    EXPECT_EQ(check.FromBlob(memo), kRefused);
    // Longer than a ShortString's 255 characters: refused under check too.
    TBlobConversion full(F(qvtBlobMemo), F(qvtShortString, 255), dlaFail);
    EXPECT_EQ(full.FromBlob(memo), kRefused);
  }
  struct TCase {
    TFieldDef Source;
    std::string Bytes;
    TFieldDef Target;
    std::u16string Text;
  };
  // An empty Text marks a case that must be refused. In the others a zero byte ends the text of a
  // plain BLOB, so "ab\0cd" arrives as "ab"; a character missing from the target's page turns into
  // a question mark; and an odd last byte of a wide memo is dropped.
  const TCase cases[] = {
      {F(qvtBlob), std::string("ab\0cd", 5), F(qvtNullString, 10), u"ab"},
      {F(qvtBlobMemo, 0, 0, 1252), test::Encode(1252, u"\u00E9t\u00E9"), F(qvtNullString, 10, 0, 1251), u"?t?"},
      {F(qvtBlobMemo, 0, 0, 1251), test::Encode(1251, u"\u0416\u0438"), F(qvtWideString, 10), u"\u0416\u0438"},
      {F(qvtBlobGraphic), "abc", F(qvtWideString, 2), u""},
      {F(qvtBlobWideMemo), Utf16Bytes(u"\u0416\u0438"), F(qvtNullString, 10, 0, 1251), u"\u0416\u0438"},
      {F(qvtBlobWideMemo), Utf16Bytes(u"\u0416\u0438") + "x", F(qvtWideString, 10), u"\u0416\u0438"},
      {F(qvtBlobMemo), "abc   ", F(qvtNullString, 10, 10), u"abc"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(test::Show(c.Text));
    TBlobConversion conversion(c.Source, c.Target, dlaFail);
    const TqvErrorCode result = conversion.FromBlob(c.Bytes);
    // A refused value leaves nothing in the target worth comparing.
    if (c.Text.empty()) {
      EXPECT_EQ(result, kRefused);
      continue;
    }
    ASSERT_EQ(result, 0);
    EXPECT_EQ(test::TargetText(conversion), c.Text);
  }
}

// Values far beyond any small buffer must arrive whole in both directions. The comparison covers
// the full text, so that a lost or doubled piece in the middle is noticed.
TEST(BlobMappers, ValuesOfAHundredThousandCharacters)
{
  std::u16string text;
  // Every eleventh character is Cyrillic, the rest follow the alphabet: index 0 is the Cyrillic
  // letter, 1 is 'b', 11 is Cyrillic again and 12 is 'm'. The mixture makes a wrong code page
  // visible as well as a shifted block.
  for (int i = 0; i < 100000; ++i)
    text += static_cast<char16_t>(i % 11 == 0 ? u'\u0436' : u'a' + i % 26);
  const std::string memo = test::Encode(1251, text);
  for (TqvFieldType target : kStringTypes) {
    // A ShortString holds at most 255 characters, so it cannot take this text whole. It is tried
    // after the loop, under best fit.
    if (target == qvtShortString)
      continue;
    SCOPED_TRACE(test::Show(qvFieldTypeToIdentifier(target)));
    TBlobConversion fromMemo(F(qvtBlobMemo, 0, 0, 1251), F(target, 100000, 0, 1251), dlaFail);
    ASSERT_EQ(fromMemo.FromBlob(memo), 0);
    EXPECT_EQ(test::TargetText(fromMemo), text);
    TBlobConversion fromWide(F(qvtBlobWideMemo), F(target, 100000, 0, 1251), dlaFail);
    ASSERT_EQ(fromWide.FromBlob(Utf16Bytes(text)), 0);
    EXPECT_EQ(test::TargetText(fromWide), text);
    TBlobConversion back(F(target, 100000, 0, 1251), F(qvtBlobWideMemo), dlaFail);
    ASSERT_EQ(back.FromText(text), 0);
    EXPECT_EQ(back.TargetBlobBytes(), Utf16Bytes(text));
  }
  TBlobConversion shortened(F(qvtBlobWideMemo), F(qvtShortString, 255, 0, 1251), dlaBestFit);
  ASSERT_EQ(shortened.FromBlob(Utf16Bytes(text)), 0);
  EXPECT_EQ(test::TargetText(shortened), text.substr(0, 255));
}

TEST(BlobMappers, AFailedWriteFreesTheNewBlobAndAnswersTheWriteError)
{
  // The second round lets the clean-up fail too. The answer must stay 13058, the write error that
  // started it, and not become 11047 from the free.
  for (bool freeFails : {false, true}) {
    TBlobConversion conversion(F(qvtNullString, 10), F(qvtBlob), dlaFail);
    conversion.TargetCursor().FailBlobCall("DoBlobWrite", 13058);
    if (freeFails)
      conversion.TargetCursor().FailBlobCall("DoBlobFree", 11047);
    EXPECT_EQ(conversion.FromText(u"abc"), 13058);
    // The field must not keep the number of a BLOB that has just been given back.
    EXPECT_EQ(conversion.TargetBlob(), 0u);
    EXPECT_EQ(conversion.TargetCursor().BlobCalls,
              (std::vector<std::string>{"DoBlobCreate", "DoBlobWrite", "DoBlobFree"}));
    // Asked only where the free succeeded; with a failing free the BLOB may remain.
    if (!freeFails)
      EXPECT_TRUE(conversion.TargetCursor().Blobs.empty()) << "an orphan BLOB stayed";
  }
}

TEST(BlobMappers, CursorErrorsComeBackAsResults)
{
  struct TCase {
    TFieldDef Source;
    TFieldDef Target;
    // Which of the two cursors is told to fail: the source when true, the target otherwise.
    bool SourceSide;
    const char* Operation;
  };
  // FromBlob makes its BLOB with DoBlobCreate and DoBlobWrite on the source cursor after the
  // failure is set. A source-side case may therefore name only calls that the conversion makes
  // itself, here the length and the read.
  const TCase cases[] = {
      {F(qvtBlob), F(qvtBlob), false, "DoBlobCopyFromCursor"},
      {F(qvtBlobMemo), F(qvtNullString, 10), true, "DoBlobGetLength"},
      {F(qvtBlobMemo), F(qvtNullString, 10), true, "DoBlobRead"},
      {F(qvtBlobWideMemo), F(qvtBlobMemo), true, "DoBlobRead"},
      {F(qvtBlobMemo, 0, 0, 1252), F(qvtBlobMemo, 0, 0, 1251), false, "DoBlobCreate"},
      {F(qvtWideString, 10), F(qvtBlobMemo), false, "DoBlobCreate"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Operation);
    // Best fit is the most lenient action, and even there a cursor's error must come through
    // unchanged instead of turning into the null result 1.
    TBlobConversion conversion(c.Source, c.Target, dlaBestFit);
    (c.SourceSide ? conversion.SourceCursor() : conversion.TargetCursor()).FailBlobCall(c.Operation, kBlobError);
    const TqvErrorCode result = IsBlob(c.Source.Type) ? conversion.FromBlob("abc") : conversion.FromText(u"abc");
    EXPECT_EQ(result, kBlobError);
    if (IsBlob(c.Target.Type))
      EXPECT_EQ(conversion.TargetBlob(), 0u);
  }
}

// Follows the null result one level up, through a whole record. The fields are mapped crosswise,
// memo into string and string into memo, so both directions are seen in one run.
TEST(BlobMappers, TheEngineTurnsTheNullResultIntoNullOrAFailedRecord)
{
  for (TqvDataLossAction action : {dlaBestFit, dlaNull, dlaFail}) {
    SCOPED_TRACE(test::Show(qvDataLossActionToName(action)));
    test::TFakeMapperCursor source({{u"Details", qvtBlobMemo}, {u"Titel", qvtNullString, 10}});
    test::TFakeMapperCursor target({{u"Details", qvtNullString, 20}, {u"Titel", qvtBlobMemo}});
    TqvRecordMapperDescriptor mapper;
    mapper.MapByName(source.Fields(), target.Fields(), action);
    TqvRecordMapperEnginePtr engine = TqvBaseRecordMapperEngine::CreateForDescriptor(&mapper, &source, &target);
    std::vector<uint8_t> record = source.NewRecord();
    uint64_t empty = 0;
    // Created but never written: the field refers to a BLOB of length 0. Together with the empty
    // string below, both source fields have a value, so the NULLs checked later come from the
    // conversion and not from a NULL source.
    ASSERT_EQ(static_cast<IqvMapperCursor&>(source).DoBlobCreate(0, empty), 0);
    test::SetField<uint64_t>(source.Fields(), record, u"Details", empty);
    test::SetField<char>(source.Fields(), record, u"Titel", 0);
    std::vector<uint8_t> mapped = target.NewRecord();
    engine->BeforeMapping();
    const TqvErrorCode result = engine->MapRecord(record.data(), mapped.data());
    engine->AfterMapping();
    // The refusal reaches the caller as the record's result, and the target record is not looked
    // at.
    if (action == dlaFail) {
      EXPECT_EQ(result, kRefused);
      continue;
    }
    // Best fit's 1 and dlaNull's refusal both end as success with NULL fields, so neither code may
    // leak out of MapRecord.
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(test::IsNull(target.Fields(), mapped, u"Details"));
    EXPECT_TRUE(test::IsNull(target.Fields(), mapped, u"Titel"));
    EXPECT_TRUE(target.Blobs.empty());
  }
}

}  // namespace
}  // namespace qvsrFieldMapperBlob_test
}  // namespace quill
