// The LIKE predicate and its compiled pattern: a table of pattern cases, a
// model test of random patterns against a backtracking reference matcher
// (with and without IGNORE CASE), NULL operands, constants, key conditions,
// the UPPER(column) rewrite, the rewrite barrier, the type refusals, and the
// text and stored forms.
#include <gtest/gtest.h>

#include <random>

#include "engine/sql/expressions/qvsqlCondExpLike.h"
#include "platform/Locales.h"
#include "platform/SysUtils.h"
#include "tests/engine/sql/expressions/SqlTreeTestSupport.h"

namespace quill::sqltest {
namespace qvsqlCondExpLike_test {
namespace {

using platform::Variant;

// The reference: the pattern read left to right into literal characters,
// "_" and "%", then matched by plain backtracking.
struct TRefToken {
  // Char has a meaning for Literal alone; the wildcard tokens carry 0 there.
  enum { Literal, One, Any } Kind;
  char16_t Char;
};

// Turns a pattern into tokens, looking at just the first character of aEscape; an empty aEscape
// means no escape. With escape "!", the pattern "a!%b" becomes the literals "a", "%" and "b", with
// no wildcard.
std::vector<TRefToken> RefParse(std::u16string_view aPattern, std::u16string_view aEscape, bool aUpper)
{
  std::vector<TRefToken> tokens;
  auto upper = [&](char16_t c) {
    if (!aUpper)
      return c;
    // Maps one character at a time and keeps the first character of the result, so each pattern
    // character yields exactly one token.
    std::u16string mapped;
    platform::LCMapString(2048, platform::LCMAP_UPPERCASE, std::u16string(1, c), mapped);
    return mapped[0];
  };
  for (size_t i = 0; i < aPattern.size(); ++i) {
    char16_t c = aPattern[i];
    // The escape is tested before the wildcards and against the character as written. Upper-casing
    // comes later, so it can neither create nor destroy an escape.
    if (!aEscape.empty() && c == aEscape[0]) {
      // An escape at the very end has nothing to protect and stands for itself: "a!" with escape
      // "!" matches the text "a!".
      if (i + 1 < aPattern.size())
        c = aPattern[++i];
      tokens.push_back({TRefToken::Literal, upper(c)});
    } else if (c == u'%') {
      tokens.push_back({TRefToken::Any, 0});
    } else if (c == u'_') {
      tokens.push_back({TRefToken::One, 0});
    } else {
      tokens.push_back({TRefToken::Literal, upper(c)});
    }
  }
  return tokens;
}

// Matches the tokens from aToken on against the text from aPos on. For "%a%ab" over "xaab" the
// first "%" takes "x", "a" matches, the second "%" takes nothing, and "ab" ends the text. The
// search can grow quickly with the number of "%", which is acceptable for the short patterns used
// here.
bool RefMatch(const std::vector<TRefToken>& aTokens, size_t aToken, std::u16string_view aText, size_t aPos)
{
  // Running out of tokens is a match only at the end of the text, so "abcd" is not LIKE "a_c".
  if (aToken == aTokens.size())
    return aPos == aText.size();
  const TRefToken& t = aTokens[aToken];
  if (t.Kind == TRefToken::Any) {
    // The bound includes the text's length, which lets "%" stand for an empty rest, as in "" LIKE
    // "%".
    for (size_t p = aPos; p <= aText.size(); ++p)
      if (RefMatch(aTokens, aToken + 1, aText, p))
        return true;
    return false;
  }
  // The length test comes first because it guards the index. It also makes "_" fail at the end of
  // the text, since "_" needs one character.
  if (aPos >= aText.size() || (t.Kind == TRefToken::Literal && aText[aPos] != t.Char))
    return false;
  return RefMatch(aTokens, aToken + 1, aText, aPos + 1);
}

// Upper-cases the text here and the pattern inside RefParse, so both sides are compared in the
// same case. The escape is passed on as written.
bool Reference(std::u16string_view aText, std::u16string_view aPattern, std::u16string_view aEscape, bool aUpper)
{
  std::u16string text(aText);
  if (aUpper)
    platform::LCMapString(2048, platform::LCMAP_UPPERCASE, aText, text);
  return RefMatch(RefParse(aPattern, aEscape, aUpper), 0, text, 0);
}

// Compiles the pattern afresh for each call, so no state passes from one case to the next.
bool Match(std::u16string_view aText, std::u16string_view aPattern, std::u16string_view aEscape = u"",
           bool aIgnoreCase = false)
{
  TqvSqlLikePattern pattern(aPattern, aIgnoreCase, aEscape, nullptr);
  return pattern.Matches(Variant(aText), nullptr);
}

TEST(LikePatternTest, Cases)
{
  // Text comes first, then the pattern. Several cases check that parts do not share characters:
  // "a" is not LIKE "a%a", because head and tail each need their own "a", and "xab" is not LIKE
  // "%a%ab" for the same reason.
  struct TCase {
    const char16_t* Text;
    const char16_t* Pattern;
    const char16_t* Escape;
    bool IgnoreCase;
    bool Expected;
  } cases[] = {
      {u"", u"%", u"", false, true},
      {u"abc", u"%", u"", false, true},
      {u"", u"%%%", u"", false, true},
      {u"", u"_", u"", false, false},
      {u"", u"", u"", false, true},
      {u"a", u"", u"", false, false},
      {u"abc", u"a_c", u"", false, true},
      {u"abcd", u"a_c", u"", false, false},
      {u"abc", u"a%", u"", false, true},
      {u"xab", u"%a%ab", u"", false, false},
      {u"xaab", u"%a%ab", u"", false, true},
      {u"a", u"a%a", u"", false, false},
      {u"aa", u"a%a", u"", false, true},
      {u"abcabc", u"%b_a%", u"", false, true},
      {u"abxbc", u"a%%c", u"", false, true},
      {u"a%b", u"a!%b", u"!", false, true},
      {u"axb", u"a!%b", u"!", false, false},
      {u"a!b", u"a!!b", u"!", false, true},
      {u"a!", u"a!", u"!", false, true},
      {u"a_", u"a!_", u"!", false, true},
      {u"ab", u"a!_", u"!", false, false},
      // A run of three escape characters: a literal escape character, then
      // a literal "%".
      {u"!%", u"!!!%", u"!", false, true},
      {u"!x", u"!!!%", u"!", false, false},
      {u"ABC", u"a%", u"", true, true},
      {u"ABC", u"a%", u"", false, false},
      {u"straße", u"STR%E", u"", true, true},
      {u"Äpfel", u"ä%", u"", true, true},
      // An escape written as a letter keeps its meaning under IGNORE CASE
      // and upper-casing makes no new escapes.
      {u"A%B", u"aq%b", u"q", true, true},
      {u"AXB", u"aq%b", u"q", true, false},
      {u"AQB", u"aQb", u"q", true, true},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(Match(c.Text, c.Pattern, c.Escape, c.IgnoreCase), c.Expected)
        << platform::Utf16ToUtf8(c.Text) << " LIKE " << platform::Utf16ToUtf8(c.Pattern);
}

TEST(LikePatternTest, SplitsIntoHeadTailAndSegments)
{
  // The first and last "%" cut off the head "a_" and the tail "d_e". What lies between is split at
  // each further "%", giving "bc" and an empty segment from the doubled "%%".
  TqvSqlLikePattern pattern(u"a_%bc%%d_e", false, u"", nullptr);
  EXPECT_EQ(pattern.GetHead(), u"a_");
  EXPECT_EQ(pattern.GetHeadMask(), u"a_");
  EXPECT_EQ(pattern.GetTail(), u"d_e");
  ASSERT_EQ(pattern.GetSegments().size(), 2u);
  EXPECT_EQ(pattern.GetSegments()[0].Text, u"bc");
  // The mask is empty when a part has no "_", as for "bc"; the head above does have one and so has
  // a mask.
  EXPECT_TRUE(pattern.GetSegments()[0].Mask.empty());
  EXPECT_EQ(pattern.GetSegments()[1].Text, u"");
  EXPECT_FALSE(pattern.IsExact());
  // Without any "%" the pattern is exact: the whole text has to match the head.
  TqvSqlLikePattern exact(u"ab", false, u"", nullptr);
  EXPECT_TRUE(exact.IsExact());
  EXPECT_TRUE(exact.GetHeadMask().empty());
  EXPECT_TRUE(TqvSqlLikePattern(u"%", false, u"", nullptr).IsMatchAll());
  // An escaped "%" is a literal, so this pattern accepts the text "%" and not every text.
  EXPECT_FALSE(TqvSqlLikePattern(u"!%", false, u"!", nullptr).IsMatchAll());
}

TEST(LikePatternTest, ByteArrayIsATypeMismatch)
{
  TqvSqlLikePattern pattern(u"a%", false, u"", nullptr);
  try {
    pattern.Matches(Variant::FromBytes({1, 2}, 1), nullptr);
    // Reached only if no exception came; FAIL records the failure and leaves the test.
    FAIL();
  } catch (const EqvInternalSQLException& e) {
    EXPECT_EQ(e.Message(), u"Type mismatch");
  }
}

TEST(LikePatternTest, RandomPatternsAgreeWithBacktracking)
{
  // The fixed seed gives the same sequence on each run, so a failing pair can be reproduced.
  // Adding or reordering draws changes all cases after that point.
  std::mt19937 random(52);
  // The pattern letters have one case each while the texts have both, so "ä" against "Ä" matches
  // only with IGNORE CASE. The escape and both wildcards occur in the texts too, where they are
  // plain characters.
  const std::u16string patternAlphabet = u"ab%_!Ä";
  const std::u16string textAlphabet = u"abA!%_äÄ";
  auto pick = [&](const std::u16string& aAlphabet, int aMaxLength) {
    std::u16string text;
    // The length runs from 0 to aMaxLength inclusive, so empty patterns and empty texts are drawn
    // as well.
    int length = static_cast<int>(random() % (aMaxLength + 1));
    for (int i = 0; i < length; ++i)
      text += aAlphabet[random() % aAlphabet.size()];
    return text;
  };
  int matched = 0;
  for (int i = 0; i < 20000; ++i) {
    std::u16string pattern = pick(patternAlphabet, 7);
    std::u16string text = pick(textAlphabet, 8);
    // Without an escape, "!" in a pattern is an ordinary character, so both readings of it are
    // compared.
    std::u16string escape = random() % 2 ? u"!" : u"";
    bool ignoreCase = random() % 2;
    bool expected = Reference(text, pattern, escape, ignoreCase);
    // Adds 1 for each expected match; the bounds after the loop reject a generator that gives
    // nearly all matches or nearly none.
    matched += expected;
    ASSERT_EQ(Match(text, pattern, escape, ignoreCase), expected)
        << platform::Utf16ToUtf8(text) << " LIKE " << platform::Utf16ToUtf8(pattern) << " escape "
        << platform::Utf16ToUtf8(escape) << " ignore case " << ignoreCase;
  }
  // Both outcomes occur often enough for the comparison to mean something.
  EXPECT_GT(matched, 1000);
  EXPECT_LT(matched, 19000);
}

// Fixture with one open table t whose names are "abc", "ABD" and NULL, in that order. The expected
// truths of the row loops follow this order: one lower-case text, one upper-case text and one
// NULL.
class LikeTest : public SqlTreeTest {
 protected:
  LikeTest()
  {
    TFakeTable& t = Database.AddTable(u"t");
    t.Column(u"name", qvtNullString).Column(u"n", qvtInt32);
    t.Row({Variant(u"abc"), Variant(1)}).Row({Variant(u"ABD"), Variant(2)}).Row({Variant::Null(), Variant(3)});
    fTable = &Open(u"t");
    fTable->First();
  }

  // Builds a condition of one term and one factor holding a LIKE predicate. aLike stays owned by
  // the returned condition. An empty aEscape maker means that there is no ESCAPE clause at all,
  // which differs from a clause whose value is NULL.
  TqvSqlOwned<TqvSqlCondExp> Condition(const TFactorMaker& aValue, const TFactorMaker& aPattern, TqvSqlCPLike*& aLike,
                                       const TFactorMaker& aEscape = {}, bool aNot = false, bool aIgnoreCase = false)
  {
    TqvSqlOwned<TqvSqlCondExp> condition(platform::Create<TqvSqlCondExp>(Statement));
    TqvSqlCondFactor* factor = condition->AddNewTerm()->AddNewFactor();
    aLike = platform::Create<TqvSqlCPLike>(factor);
    factor->SetPredicate(aLike);
    aLike->SetValue(Expr(aLike, aValue));
    aLike->SetPattern(Expr(aLike, aPattern));
    if (aEscape)
      aLike->SetEscape(Expr(aLike, aEscape));
    aLike->SetNot(aNot);
    aLike->SetIgnoreCase(aIgnoreCase);
    return condition;
  }
  // Returns the Variant itself, since LIKE can yield NULL and a bool would lose that.
  Variant ValueOf(TqvSqlCP& aPredicate)
  {
    Variant value;
    aPredicate.GetValue(Context, value);
    return value;
  }
  // aCounter receives the number of reads, and aConstant set to false makes the factor count as
  // one that may change from row to row.
  static TFactorMaker Text(Variant aValue, int32_t* aCounter = nullptr, bool aConstant = true)
  {
    return Fake(aValue, qvtNullString, aCounter, aConstant);
  }
  // UPPER(t.name) as the parser makes it.
  static TFactorMaker Upper(std::u16string aColumn)
  {
    // The column name is captured by value, because the maker runs after this function has
    // returned.
    return [=](TqvSqlTerm* aTerm) {
      auto* factor = platform::Create<TqvSqlFacColumn>(aTerm);
      auto* ref = platform::Create<TqvSqlFieldRef>(factor);
      ref->SetFieldName(u"UPPER");
      ref->AddArgument(Expr(ref, Column(u"t", aColumn)));
      factor->SetFieldRef(ref);
      return factor;
    };
  }

  TFakeTableProxy* fTable = nullptr;
};

TEST_F(LikeTest, NullOperandsGiveNull)
{
  struct TCase {
    Variant Value, Pattern;
    // An empty optional leaves the ESCAPE clause out; a NULL Variant gives a clause with a NULL
    // value.
    std::optional<Variant> Escape;
  } cases[] = {
      {Variant::Null(), Variant(u"a%"), {}},
      {Variant(u"abc"), Variant::Null(), {}},
      {Variant(u"abc"), Variant(u"a%"), Variant::Null()},
      {Variant::Null(), Variant(u"%"), {}},
  };
  for (const TCase& c : cases)
    for (bool negated : {false, true})
      for (bool constant : {false, true}) {
        // Each case runs negated or not and constant or not, so the constant path and the per-row
        // path must agree. Even NULL LIKE '%' stays NULL, although "%" accepts any text.
        TqvSqlCPLike* like = nullptr;
        TqvSqlOwned<TqvSqlCondExp> condition =
            Condition(Text(c.Value, nullptr, constant), Text(c.Pattern, nullptr, constant), like,
                      c.Escape ? Text(*c.Escape, nullptr, constant) : TFactorMaker(), negated);
        EXPECT_EQ(like->IsConstant(Context), constant);
        EXPECT_TRUE(ValueOf(*like).IsNull());
        // A NOT factor keeps the NULL: unknown, not true.
        condition->GetTerm(0)->GetFactor(0)->SetNot(true);
        EXPECT_EQ(condition->GetTruthValue(Context), qvSqlUnknown);
      }
}

TEST_F(LikeTest, ConstantPatternCompiledOncePerPredicate)
{
  int32_t patternReads = 0;
  TqvSqlCPLike* like = nullptr;
  TqvSqlOwned<TqvSqlCondExp> condition = Condition(Column(u"t", u"name"), Text(Variant(u"ab%"), &patternReads), like);
  std::vector<TqvSqlTruthValue> truths;
  const TqvSqlLikePattern* compiled = nullptr;
  for (bool more = fTable->First(); more; more = fTable->Next()) {
    truths.push_back(condition->GetTruthValue(Context));
    // Skipped on the first row, where there is no earlier pointer. Later rows must show the same
    // compiled object, not just an equal one.
    if (compiled)
      EXPECT_EQ(like->GetCompiledPattern(), compiled);
    compiled = like->GetCompiledPattern();
  }
  // "abc" matches 'ab%', "ABD" fails because case counts, and the NULL name gives unknown.
  EXPECT_EQ(truths, (std::vector<TqvSqlTruthValue>{qvSqlTrue, qvSqlFalse, qvSqlUnknown}));
  // Three rows were evaluated, yet the constant pattern was read once.
  EXPECT_EQ(patternReads, 1);

  // A pattern that changes per row is compiled for each row.
  int32_t varying = 0;
  // From here on like points to the predicate of this second condition.
  TqvSqlOwned<TqvSqlCondExp> other =
      Condition(Column(u"t", u"name"), Text(Variant(u"%D"), &varying, false), like, {}, false, true);
  truths.clear();
  for (bool more = fTable->First(); more; more = fTable->Next())
    truths.push_back(other->GetTruthValue(Context));
  EXPECT_EQ(truths, (std::vector<TqvSqlTruthValue>{qvSqlFalse, qvSqlTrue, qvSqlUnknown}));
  // Two reads for three rows: the NULL name decides the third row before the pattern is read.
  EXPECT_EQ(varying, 2);
  // A pattern that may vary is not kept between rows, so there is no compiled one to hand out.
  EXPECT_EQ(like->GetCompiledPattern(), nullptr);
}

TEST_F(LikeTest, TrimRuleDropsBlanksOfPaddedValues)
{
  // The value is " ab  ". With Decimals 0 the blanks stay and it is not LIKE 'ab'; with 5 the
  // blanks on both sides are dropped and it matches.
  for (int32_t decimals : {0, 5}) {
    TqvSqlCPLike* like = nullptr;
    TqvSqlOwned<TqvSqlCondExp> condition = Condition(
        [&](TqvSqlTerm* aTerm) {
          // The cast back to the fake factor is needed to set Decimals, which the Text helper does
          // not take.
          auto* factor = static_cast<TFakeFactor*>(Text(Variant(u" ab  "), nullptr, false)(aTerm));
          factor->Decimals = decimals;
          return factor;
        },
        Str(u"ab"), like);
    EXPECT_EQ(ValueOf(*like).AsBoolean(), decimals != 0) << decimals;
  }
}

TEST_F(LikeTest, KeyConditions)
{
  // The key is the literal text before the first "%". For 'ab%c' it is wider than the predicate:
  // "abx" starts with "ab" but does not match. A pattern with a leading "%" or a "_" gives no key
  // here, and an ESCAPE clause rules a key out even if the pattern never uses it.
  struct TCase {
    const char16_t* Pattern;
    bool Not, IgnoreCase, Escape;
    bool Offered;
    TqvSqlRelOp Operator;
    const char16_t* Key;
  } cases[] = {
      {u"ab%", false, false, false, true, qvRelOpStartsWith, u"ab"},
      {u"ab%", true, false, false, true, qvRelOpNotStartsWith, u"ab"},
      {u"ab%c", false, false, false, true, qvRelOpStartsWith, u"ab"},
      {u"o'b%", false, false, false, true, qvRelOpStartsWith, u"o'b"},
      {u"ab", false, false, false, true, qvRelOpEqual, u"ab"},
      {u"ab", true, false, false, true, qvRelOpNotEqual, u"ab"},
      {u"ab%", false, true, false, true, qvRelOpStartsWith, u"ab"},
      {u"%ab", false, false, false, false, 0, u""},
      {u"a_b", false, false, false, false, 0, u""},
      {u"ab%", false, false, true, false, 0, u""},
      {u"%", false, false, false, false, 0, u""},
  };
  for (const TCase& c : cases) {
    TqvSqlCPLike* like = nullptr;
    TqvSqlOwned<TqvSqlCondExp> condition = Condition(Column(u"t", u"name"), Str(c.Pattern), like,
                                                     c.Escape ? Str(u"!") : TFactorMaker(), c.Not, c.IgnoreCase);
    TqvSqlCondFactor& factor = *condition->GetTerm(0)->GetFactor(0);
    // nullMatch starts true and sameCase false, the opposite of what the plain cases expect, so
    // the call has to set them.
    bool direct = true, sameCase = false, nullMatch = true;
    IqvSqlFieldProxy* field = nullptr;
    TqvSqlRelOp op = 0;
    TqvSqlNode* value = nullptr;
    ASSERT_EQ(factor.GetKeyCondition(&Context, fTable, direct, field, op, value, sameCase, nullMatch), c.Offered)
        << platform::Utf16ToUtf8(c.Pattern);
    if (!c.Offered)
      continue;
    EXPECT_EQ(op, c.Operator);
    EXPECT_EQ(field, fTable->FieldByName(u"name"));
    ASSERT_NE(value, nullptr);
    // The key is compared by value and not by its SQL text, so the quote in "o'b" is checked as a
    // single character.
    EXPECT_EQ(Value(*static_cast<TqvSqlSimpleExpression*>(value)).AsString(), c.Key);
    // With IGNORE CASE the column can still serve as a key, but not as a direct one and not in the
    // same case.
    EXPECT_EQ(direct, !c.IgnoreCase);
    EXPECT_EQ(sameCase, !c.IgnoreCase);
    EXPECT_FALSE(nullMatch);
    // The literal is built once and handed out again.
    TqvSqlNode* again = nullptr;
    // direct is also an input that the first call may have cleared, so it is raised again before
    // the repeat.
    direct = true;
    factor.GetKeyCondition(&Context, fTable, direct, field, op, again, sameCase, nullMatch);
    EXPECT_EQ(again, value);
  }
}

TEST_F(LikeTest, RewriteBarrierAndIndexable)
{
  // One literal character before "%" is enough to avoid the barrier, as 'a%' shows, while 'a_%' is
  // one. 'ab' without a wildcard is a barrier too, although the key condition test gets an
  // equality key for it.
  struct TCase {
    const char16_t* Pattern;
    bool Escape;
    bool Barrier;
  } cases[] = {{u"ab%", false, false}, {u"a%", false, false}, {u"ab", false, true},   {u"%ab", false, true},
               {u"a_%", false, true},  {u"%", false, true},   {u"ab%", true, true}};
  for (const TCase& c : cases) {
    TqvSqlCPLike* like = nullptr;
    TqvSqlOwned<TqvSqlCondExp> condition =
        Condition(Column(u"t", u"name"), Str(c.Pattern), like, c.Escape ? Str(u"!") : TFactorMaker());
    EXPECT_EQ(like->IsRewriteBarrier(), c.Barrier) << platform::Utf16ToUtf8(c.Pattern);
    // The condition has a single factor, so its answer must be that of the predicate.
    EXPECT_EQ(condition->HasRewriteBarrier(), c.Barrier);
    // Over these cases, being indexable is the exact opposite of being a barrier, and
    // GetIndexableColumn must agree with it.
    EXPECT_EQ(like->IsIndexable(&Context, fTable), !c.Barrier);
    std::u16string column;
    EXPECT_EQ(like->GetIndexableColumn(&Context, fTable, column), !c.Barrier);
  }
  // A pattern read from a column is a barrier.
  TqvSqlCPLike* like = nullptr;
  TqvSqlOwned<TqvSqlCondExp> condition = Condition(Str(u"abc"), Column(u"t", u"name"), like);
  EXPECT_TRUE(like->IsRewriteBarrier());
}

TEST_F(LikeTest, UpperOfAColumnBecomesIgnoreCase)
{
  TqvSqlCPLike* like = nullptr;
  // The pattern is already in upper case, so UPPER(name) LIKE 'AB%' and name LIKE 'AB%' IGNORE
  // CASE accept the same rows.
  TqvSqlOwned<TqvSqlCondExp> condition = Condition(Upper(u"name"), Str(u"AB%"), like);
  ASSERT_TRUE(like->Rewrite());
  EXPECT_TRUE(like->GetIgnoreCase());
  EXPECT_EQ(condition->ToString(), u" t.name LIKE 'AB%' IGNORE CASE");
  // The first call removed UPPER, so a second one finds nothing to change and reports false.
  EXPECT_FALSE(like->Rewrite());
  std::vector<TqvSqlTruthValue> truths;
  for (bool more = fTable->First(); more; more = fTable->Next())
    truths.push_back(condition->GetTruthValue(Context));
  // Both "abc" and "ABD" match now, and the NULL name remains unknown.
  EXPECT_EQ(truths, (std::vector<TqvSqlTruthValue>{qvSqlTrue, qvSqlTrue, qvSqlUnknown}));
  // The column can now serve as a key (not as a direct one).
  bool direct = true, sameCase = true, nullMatch = false;
  IqvSqlFieldProxy* field = nullptr;
  TqvSqlRelOp op = 0;
  TqvSqlNode* value = nullptr;
  ASSERT_TRUE(
      condition->GetTerm(0)->GetFactor(0)->GetKeyCondition(&Context, fTable, direct, field, op, value, sameCase,
                                                          nullMatch));
  EXPECT_EQ(op, qvRelOpStartsWith);
  EXPECT_FALSE(direct);
}

TEST_F(LikeTest, RefusedOperandTypes)
{
  TqvSqlCPLike* like = nullptr;
  TqvSqlOwned<TqvSqlCondExp> condition = Condition(Column(u"t", u"n"), Str(u"1%"), like);
  try {
    // The integer column is refused in Prepare, with a message that names the type.
    like->Prepare(Context);
    FAIL();
  } catch (const EqvInternalSQLException& e) {
    EXPECT_EQ(e.Message(), u"Error in statement: The LIKE operator cannot be applied to columns of type Int32");
  }
  TqvSqlOwned<TqvSqlCondExp> blob = Condition(Fake(Variant::FromBytes({65}, 1), qvtBlob), Str(u"A%"), like);
  try {
    // Here no Prepare is called; the byte value is refused while the predicate is evaluated, with
    // the shorter message.
    ValueOf(*like);
    FAIL();
  } catch (const EqvInternalSQLException& e) {
    EXPECT_EQ(e.Message(), u"Type mismatch");
  }
  // A BLOB memo value is text.
  TqvSqlOwned<TqvSqlCondExp> memo = Condition(Fake(Variant(u"Aber"), qvtBlobMemo), Str(u"A%"), like);
  EXPECT_TRUE(ValueOf(*like).AsBoolean());
}

TEST_F(LikeTest, TextStreamAndEquality)
{
  TqvSqlCPLike* like = nullptr;
  // With escape "!", the pattern 'a!%%' means the literals "a" and "%" followed by a wildcard. NOT
  // and IGNORE CASE are set too, so each optional part must survive the stored form.
  TqvSqlOwned<TqvSqlCondExp> condition = Condition(Column(u"t", u"name"), Str(u"a!%%"), like, Str(u"!"), true, true);
  EXPECT_EQ(condition->ToString(), u" t.name NOT LIKE 'a!%%' ESCAPE'!' IGNORE CASE");
  TqvSqlNodePtr copy = RoundTrip(*condition, Statement);
  EXPECT_TRUE(copy->IsEqual(*condition));
  EXPECT_EQ(copy->ToString(), condition->ToString());
  TqvSqlCPLike* other = nullptr;
  // Differs from the first condition just by the missing ESCAPE clause, which equality must
  // notice.
  TqvSqlOwned<TqvSqlCondExp> different = Condition(Column(u"t", u"name"), Str(u"a!%%"), other, {}, true, true);
  EXPECT_FALSE(different->IsEqual(*condition));
  // Clones the predicate alone, with the statement as parent in place of a factor.
  TqvSqlNodePtr clone = like->Clone(Statement);
  EXPECT_TRUE(clone->IsEqual(*like));
}

}  // namespace
}  // namespace qvsqlCondExpLike_test
}  // namespace quill::sqltest
