/*
 * Builds small trees of SQL string functions and checks their values, data types, assignment
 * rules, texts and stored copies. Each maker function returns a callable that creates one function
 * node under a given parent and fills in its operands. The fixture's Make runs such a callable
 * against Statement and keeps the node in one field, so a reference from Make is good only until
 * the next Make. Run goes further: it asks for the data type, then evaluates, and gives the result
 * as text, or nothing for NULL. The larger tests loop over case tables that pair a maker or its
 * arguments with the expected result.
 */
#include "engine/sql/expressions/qvsqlCondExpStringFunc.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "platform/DateTime.h"
#include "tests/engine/sql/expressions/SqlTreeTestSupport.h"

namespace quill::sqltest {
namespace qvsqlCondExpStringFunc_test {
namespace {

using platform::Variant;

using TMaker = std::function<TqvSqlSimpleFunc*(TqvSqlNode*)>;

// The fixture's expression builder for the makers below.
struct TBuild : SqlTreeTest {
  using SqlTreeTest::Expr;
};

TMaker Position(TFactorMaker aSearch, TFactorMaker aSource, uint8_t aOctets = 0)
{
  // Captures by value, because the callable is stored in the case tables and runs long after this
  // function has returned.
  return [=](TqvSqlNode* p) {
    auto* f = platform::Create<TqvSqlsfPosition>(p);
    // The operands are built with f as their parent, so the node has to exist before them.
    f->SetSearch(TBuild::Expr(f, aSearch));
    f->SetSource(TBuild::Expr(f, aSource));
    f->SetOctets(aOctets);
    return f;
  };
}

TMaker SubString(TFactorMaker aSource, TFactorMaker aStart, TFactorMaker aLength = nullptr, uint8_t aOctets = 0)
{
  return [=](TqvSqlNode* p) {
    auto* f = platform::Create<TqvSqlsfSubString>(p);
    f->SetSource(TBuild::Expr(f, aSource));
    f->SetStart(TBuild::Expr(f, aStart));
    // A left-out maker leaves the length unset, which is SUBSTRING without FOR. That differs from
    // passing Null(), which sets a length operand whose value is NULL and makes the whole result
    // NULL.
    if (aLength)
      f->SetLength(TBuild::Expr(f, aLength));
    f->SetOctets(aOctets);
    return f;
  };
}

TMaker Trim(uint8_t aMode, TFactorMaker aFirst, TFactorMaker aSource)
{
  return [=](TqvSqlNode* p) {
    auto* f = platform::Create<TqvSqlsfTrim>(p);
    // Three shapes come from the two optional makers: only aFirst is TRIM(x), only aSource is
    // TRIM(mode FROM x), and both together is TRIM(mode c FROM x). With one operand, that operand
    // is the text to trim, whichever place it sits in.
    if (aFirst)
      f->SetFirst(TBuild::Expr(f, aFirst));
    if (aSource)
      f->SetSource(TBuild::Expr(f, aSource));
    f->SetMode(aMode);
    return f;
  };
}

TMaker CharLen(TFactorMaker aValue, uint8_t aOctets = 0)
{
  return [=](TqvSqlNode* p) {
    auto* f = platform::Create<TqvSqlsfCharLen>(p);
    f->SetArgument(TBuild::Expr(f, aValue));
    f->SetOctets(aOctets);
    return f;
  };
}

TMaker OctetLen(TFactorMaker aValue)
{
  return [=](TqvSqlNode* p) {
    auto* f = platform::Create<TqvSqlsfOctetLen>(p);
    f->SetArgument(TBuild::Expr(f, aValue));
    return f;
  };
}

TMaker Extract(uint8_t aField, TFactorMaker aValue)
{
  return [=](TqvSqlNode* p) {
    auto* f = platform::Create<TqvSqlsfExtract>(p);
    f->SetArgument(TBuild::Expr(f, aValue));
    f->SetField(aField);
    return f;
  };
}

class StringFuncTest : public SqlTreeTest {
 protected:
  StringFuncTest() { Context.TypeEvaluation = true; }

  TqvSqlSimpleFunc& Make(const TMaker& aMaker)
  {
    // The new node is built first and then replaces the one held before, so references from an
    // earlier Make must not be used after this.
    fNode.reset(aMaker(Statement));
    return *fNode;
  }
  std::optional<std::u16string> Run(const TMaker& aMaker)
  {
    TqvSqlSimpleFunc& node = Make(aMaker);
    // Asking for the type first runs the argument checks, so a case with unsuitable arguments
    // throws here instead of giving a value.
    node.GetDataType(&Context);
    Variant v;
    node.GetValue(Context, v);
    // NULL and the empty string must stay apart: "sub 7" expects u"" while "sub null source"
    // expects no value.
    if (v.IsNull())
      return std::nullopt;
    return v.AsString();
  }
  // Wide and Narrow hold the same Variant text and differ only in the declared type, which decides
  // the octet counts: 'abc' is 6 octets as wide and 3 as narrow.
  static TFactorMaker Wide(std::u16string aText) { return Fake(Variant(aText), qvtWideString); }
  static TFactorMaker Narrow(std::u16string aText) { return Fake(Variant(aText), qvtNullString); }

  TqvSqlOwned<TqvSqlSimpleFunc> fNode;
};

TEST_F(StringFuncTest, TableOfCases)
{
  const std::optional<std::u16string> null;
  struct Case {
    const char* Name;
    TMaker Make;
    std::optional<std::u16string> Expected;
  };
  // Numbers are compared as text. Positions count from 1, and 0 means not found. In octets, 'c' in
  // wide 'abc' is character 3 times 2 bytes, hence 6. A start below 1 acts like 1 here: (0, 2)
  // gives "ab". For the wide octet substring, start 4 and length 4 correspond to character 2 and
  // two characters, hence "bc".
  const Case cases[] = {
      {"pos b", Position(Str(u"b"), Str(u"abc")), u"2"},
      {"pos empty", Position(Str(u""), Str(u"abc")), u"1"},
      {"pos absent", Position(Str(u"x"), Str(u"abc")), u"0"},
      {"pos longer", Position(Str(u"abcd"), Str(u"abc")), u"0"},
      {"pos case", Position(Str(u"B"), Str(u"abc")), u"0"},
      {"pos null search", Position(Null(), Str(u"abc")), null},
      {"pos null source", Position(Str(u"a"), Null()), null},
      {"pos octets wide", Position(Str(u"c"), Wide(u"abc"), 1), u"6"},
      {"pos octets narrow", Position(Str(u"c"), Narrow(u"abc"), 1), u"3"},
      {"sub 2 3", SubString(Str(u"abcdef"), Int(2), Int(3)), u"bcd"},
      {"sub 0 2", SubString(Str(u"abcdef"), Int(0), Int(2)), u"ab"},
      {"sub -5", SubString(Str(u"abcdef"), Int(-5)), u"abcdef"},
      {"sub 7", SubString(Str(u"abcdef"), Int(7)), u""},
      {"sub for -1", SubString(Str(u"abcdef"), Int(2), Int(-1)), u""},
      {"sub for 100", SubString(Str(u"abcdef"), Int(3), Int(100)), u"cdef"},
      {"sub null source", SubString(Null(), Int(1)), null},
      {"sub null start", SubString(Str(u"abc"), Null()), null},
      {"sub null length", SubString(Str(u"abc"), Int(1), Null()), null},
      {"sub octets wide", SubString(Wide(u"abcdef"), Int(4), Int(4), 1), u"bc"},
      {"trim", Trim(qvTrimBoth, Str(u"  a  "), nullptr), u"a"},
      {"trim leading", Trim(qvTrimLeading, nullptr, Str(u"  a  ")), u"a  "},
      {"trim trailing x", Trim(qvTrimTrailing, Str(u"x"), Str(u"xxaxx")), u"xxa"},
      {"trim all x", Trim(qvTrimBoth, Str(u"x"), Str(u"xxxx")), u""},
      {"trim x from null", Trim(qvTrimBoth, Str(u"x"), Null()), null},
      {"trim null from", Trim(qvTrimBoth, Fake(Variant::Null(), qvtChar), Str(u"abc")), null},
      {"trim null", Trim(qvTrimBoth, Null(), nullptr), null},
      {"len", CharLen(Str(u"abc")), u"3"},
      {"len wide octets", CharLen(Wide(u"abc"), 1), u"6"},
      {"len narrow octets", CharLen(Narrow(u"abc"), 1), u"3"},
      {"len null", CharLen(Null()), null},
      {"len bytes", CharLen(Fake(Variant::FromBytes({1, 2, 3, 4}, 1), qvtBlob)), u"4"},
      {"octets wide", OctetLen(Wide(u"abc")), u"6"},
      {"octets narrow", OctetLen(Narrow(u"abc")), u"3"},
      {"octets null", OctetLen(Null()), null},
  };
  for (const Case& c : cases) {
    // Puts the case name into a failure message, since the expectation below is the same line for
    // the whole table.
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Run(c.Make), c.Expected);
  }
}

// The length rule is enforced at two moments with one message: the literal 'ab' fails when the
// type is asked, while a Char operand passes that step and fails at evaluation if its value is
// empty.
TEST_F(StringFuncTest, TrimCharacterMustBeOneCharacter)
{
  const std::u16string message =
      u"Error in statement: Type mismatch in Trim. First parameter character must be of type CHAR or a string of "
      u"length 1!";
  TqvSqlSimpleFunc& twoChars = Make(Trim(qvTrimBoth, Str(u"ab"), Str(u"abc")));
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { twoChars.GetDataType(&Context); }), message);
  // A one-character Char column passes the binding but may be empty.
  TqvSqlSimpleFunc& empty = Make(Trim(qvTrimBoth, Fake(Variant(u""), qvtChar), Str(u"abc")));
  // The result type follows the source 'abc', not the Char operand that supplies the trim
  // character.
  EXPECT_EQ(empty.GetDataType(&Context), qvtNullString);
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] {
              Variant v;
              empty.GetValue(Context, v);
            }),
            message);
}

TEST_F(StringFuncTest, TypesAssignmentsAndArgumentChecks)
{
  // POSITION stays Int32 over a wide source, whereas SUBSTRING and TRIM take over the source's
  // wide type. EXTRACT gives Double for seconds, which can have a fraction, and Int32 for the day.
  EXPECT_EQ(Make(Position(Str(u"a"), Wide(u"b"))).GetDataType(&Context), qvtInt32);
  EXPECT_EQ(Make(SubString(Wide(u"abc"), Int(1))).GetDataType(&Context), qvtWideString);
  EXPECT_EQ(Make(Trim(qvTrimBoth, Str(u"x"), Wide(u"abc"))).GetDataType(&Context), qvtWideString);
  EXPECT_EQ(Make(Extract(qvDatePartSecond, Fake(Variant(1.0), qvtDateTime))).GetDataType(&Context), qvtDouble);
  EXPECT_EQ(Make(Extract(qvDatePartDay, Fake(Variant(1.0), qvtDateTime))).GetDataType(&Context), qvtInt32);

  // A value that cannot become a text or a start that cannot be an integer.
  TqvSqlSimpleFunc& badStart = Make(SubString(Str(u"abc"), Str(u"x")));
  EXPECT_THROW(badStart.GetDataType(&Context), EqvInternalSQLException);

  EXPECT_NO_THROW(Make(Position(Str(u"a"), Str(u"b"))).CheckAssignment(&Context, qvtInt32));
  // A length is Int32, and even the integer type Int64 is refused as its target.
  EXPECT_THROW(Make(CharLen(Str(u"a"))).CheckAssignment(&Context, qvtInt64), EqvInternalSQLException);
  EXPECT_NO_THROW(Make(SubString(Str(u"a"), Int(1))).CheckAssignment(&Context, qvtBlobMemo));
  EXPECT_THROW(Make(Trim(qvTrimBoth, Str(u"a"), nullptr)).CheckAssignment(&Context, qvtInt32), EqvInternalSQLException);
  EXPECT_NO_THROW(Make(Extract(qvDatePartYear, Fake(Variant(1.0), qvtDate))).CheckAssignment(&Context, qvtFmtBCD));
  // The argument is a date but the extracted year is a number, so a date target is refused while
  // FmtBCD above is accepted.
  EXPECT_THROW(Make(Extract(qvDatePartYear, Fake(Variant(1.0), qvtDate))).CheckAssignment(&Context, qvtDate),
               EqvInternalSQLException);
}

TEST_F(StringFuncTest, ExtractEveryField)
{
  // The 250 milliseconds show up in the seconds field: 30 + 250 / 1000 = 30.25, a value a double
  // holds exactly, so comparing with EXPECT_EQ is sound.
  platform::TDateTime moment =
      platform::EncodeDate(2024, 2, 29) + platform::EncodeTime(10, 20, 30, 250);
  struct Case {
    uint8_t Field;
    double Expected;
  };
  const Case cases[] = {{qvDatePartYear, 2024}, {qvDatePartMonth, 2},  {qvDatePartDay, 29},
                        {qvDatePartHour, 10},   {qvDatePartMinute, 20}, {qvDatePartSecond, 30.25}};
  for (const Case& c : cases) {
    TqvSqlSimpleFunc& node = Make(Extract(c.Field, Fake(Variant::FromDate(moment), qvtDateTime)));
    Variant v;
    node.GetValue(Context, v);
    EXPECT_EQ(v.AsDouble(), c.Expected) << int(c.Field);
    // The Variant holds a word for the whole-number fields, although the declared type of such an
    // EXTRACT is Int32.
    EXPECT_EQ(v.Type(), c.Field == qvDatePartSecond ? platform::varDouble : platform::varWord);
  }
  Variant v;
  // A date without a time part has hour 0, not NULL.
  Make(Extract(qvDatePartHour, Fake(Variant::FromDate(platform::EncodeDate(2024, 2, 29)), qvtDate)))
      .GetValue(Context, v);
  EXPECT_EQ(v.AsInteger(), 0);
  // v still holds the 0 from above, so finding NULL proves that GetValue overwrote it.
  Make(Extract(qvDatePartYear, Fake(Variant::Null(), qvtDate))).GetValue(Context, v);
  EXPECT_TRUE(v.IsNull());
}

TEST_F(StringFuncTest, TextStreamAndConstancy)
{
  struct Case {
    TMaker Make;
    std::u16string Text;
  };
  // Number literals bring their own leading space, hence the two spaces in "FROM  1". POSITION
  // prints nothing for its octets flag while CHAR_LENGTH writes USING OCTETS, so equal texts alone
  // do not prove equal flags.
  const Case cases[] = {
      {Position(Str(u"b"), Str(u"abc"), 1), u" POSITION('b' IN 'abc')"},
      {SubString(Str(u"abc"), Int(1), Int(2)), u" SUBSTRING('abc' FROM  1 FOR  2)"},
      {SubString(Str(u"abc"), Int(1)), u" SUBSTRING('abc' FROM  1)"},
      {Trim(qvTrimTrailing, Str(u"x"), Str(u"axx")), u" TRIM(TRAILING 'x' FROM 'axx')"},
      {Trim(qvTrimBoth, Str(u" a "), nullptr), u" TRIM(BOTH ' a ')"},
      {CharLen(Str(u"abc"), 1), u" CHAR_LENGTH('abc' USING OCTETS )"},
      {CharLen(Str(u"abc")), u" CHAR_LENGTH('abc')"},
      {OctetLen(Str(u"abc")), u" OCTET_LENGTH('abc')"},
      {Extract(qvDatePartMonth, Int(1)), u" EXTRACT(MONTH FROM  1)"},
  };
  for (const Case& c : cases) {
    TqvSqlSimpleFunc& node = Make(c.Make);
    EXPECT_EQ(node.ToString(), c.Text);
    TqvSqlNodePtr copy = RoundTrip(node, Statement);
    EXPECT_TRUE(copy->IsEqual(node)) << platform::Utf16ToUtf8(c.Text);
    EXPECT_EQ(copy->ToString(), c.Text);
    EXPECT_TRUE(node.IsConstant(Context));  // literals only
  }
  // The flags travel in the stream.
  TqvSqlSimpleFunc& wide = Make(SubString(Wide(u"abcdef"), Int(4), Int(4), 1));
  TqvSqlNodePtr copy = RoundTrip(wide, Statement);
  Variant v;
  // With the octets flag kept, 4 and 4 over two-byte characters give "bc". Were it lost, the same
  // numbers would count characters and give "def".
  static_cast<TqvSqlSimpleFunc&>(*copy).GetValue(Context, v);
  EXPECT_EQ(v.AsString(), u"bc");

  // TRIM(LEADING FROM x) is stored as TRIM(LEADING x): the same value.
  TqvSqlSimpleFunc& leading = Make(Trim(qvTrimLeading, nullptr, Str(u"  a  ")));
  // The operand moves from the source place to the first place, so the copy is checked by its
  // mode, value and type, not by IsEqual.
  TqvSqlNodePtr stored = RoundTrip(leading, Statement);
  auto& trim = static_cast<TqvSqlsfTrim&>(*stored);
  EXPECT_NE(trim.GetFirst(), nullptr);
  EXPECT_EQ(trim.GetSource(), nullptr);
  EXPECT_EQ(trim.GetMode(), qvTrimLeading);
  trim.GetValue(Context, v);
  EXPECT_EQ(v.AsString(), u"a  ");
  EXPECT_EQ(trim.GetDataType(&Context), leading.GetDataType(&Context));

  // The fake operand counts its evaluations. Two GetValue calls must give 2: a non-constant node
  // may not cache its value, and asking IsConstant must not evaluate the operand.
  int32_t evaluations = 0;
  TqvSqlSimpleFunc& variable = Make(CharLen(Fake(Variant(u"ab"), qvtNullString, &evaluations)));
  EXPECT_FALSE(variable.IsConstant(Context));
  variable.GetValue(Context, v);
  variable.GetValue(Context, v);
  EXPECT_EQ(evaluations, 2);
}

TEST_F(StringFuncTest, SystemRow)
{
  TqvSqlOwned<TqvSqlsfSystemRow> row(platform::Create<TqvSqlsfSystemRow>(Statement));
  // Starts as 1 so that the NULL found afterwards must have been written by GetValue.
  Variant v = Variant(1);
  row->GetValue(Context, v);
  EXPECT_TRUE(v.IsNull());
  EXPECT_EQ(row->GetDataType(&Context), qvtWord32);
  EXPECT_TRUE(row->IsConstant(Context));
  EXPECT_EQ(row->ToString(), u" SYSTEM_ROW#");
  EXPECT_NO_THROW(row->CheckAssignment(&Context, qvtWord32));
  EXPECT_THROW(row->CheckAssignment(&Context, qvtInt32), EqvInternalSQLException);
  TqvSqlNodePtr copy = RoundTrip(*row, Statement);
  EXPECT_TRUE(copy->IsEqual(*row));
  // Comparing with a node of another class answers false and does not throw.
  EXPECT_FALSE(copy->IsEqual(Make(CharLen(Str(u"a")))));
}

}  // namespace
}  // namespace qvsqlCondExpStringFunc_test
}  // namespace quill::sqltest
