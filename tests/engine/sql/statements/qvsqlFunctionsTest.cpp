/*
 * Checks the SQL built-in functions twice: first by calling their shared nodes directly against
 * fakes, then as SQL text on a running engine. In the direct path, Builtin finds the node, Call
 * wraps the arguments in a typed list and evaluates it, and Outcome turns the result or exception
 * into one string. ArithmeticCases and CharacterCases feed both fixtures, so a case added there
 * runs in both unless one of its arguments has no SQL literal. The function nodes live in a
 * process-wide hub that the tests share, while the context and the fake database hold the state a
 * single test sets.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/sql/ddl/qvsqlProxiesVariantList.h"
#include "engine/sql/statements/qvsqlFunctionOrganizer.h"
#include "engine/sql/statements/qvsqlFunctions.h"
#include "platform/SysUtils.h"
#include "tests/engine/sql/engine/SqlQueryTestSupport.h"
#include "tests/engine/sql/engine/SqlitePeer.h"
#include "tests/engine/sql/statements/SqlTestHelpers.h"

namespace quill::sqltest {
namespace qvsqlFunctions_test {
namespace {

using platform::Variant;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One argument of a call. Type is given apart from the value because functions go by it: the same
// date value prints as a date, a time or both in TOSTRING, depending on Type alone. Locale is a
// plain pointer, so the descriptor must outlive the call.
struct TArg {
  Variant Value;
  TqvFieldType Type;
  const TqvLocaleDescriptor* Locale = nullptr;
};

TArg I(int32_t aValue) { return {Variant(aValue), qvtInt32}; }
TArg L(int64_t aValue) { return {Variant(aValue), qvtInt64}; }
TArg D(double aValue) { return {Variant(aValue), qvtDouble}; }
TArg S(const char16_t* aValue) { return {Variant(aValue), qvtNullString}; }
// A NULL still carries a type. The default is an integer; cases about text functions pass
// qvtNullString.
TArg N(TqvFieldType aType = qvtInt32) { return {Variant::Null(), aType}; }

// Looks a function up by name in the process-wide hub. Gives nullptr both for an unknown name and
// for a node that is not a TqvSqlAbstractFunc. The node belongs to the hub, so callers must not
// free it.
TqvSqlAbstractFunc* Builtin(std::u16string_view aName)
{
  TqvBaseSqlFunctionResolver* resolver = nullptr;
  TqvSqlCREATE* node = GetServerWideResolverHub()->FindFunction(aName, resolver);
  return node && node->InheritsFrom(TqvSqlAbstractFunc::ClassInfo) ? static_cast<TqvSqlAbstractFunc*>(node) : nullptr;
}

// Holds a fake statement tied to the fake database, with a node list created under it. Functions
// receive the node list as the calling node, so whatever they need from the statement or its
// database has to be reached from there.
class BuiltinFunctionsTest : public SqlFakesTest {
 protected:
  BuiltinFunctionsTest()
  {
    Caller = platform::Create<TFakeStatement>(nullptr);
    Caller->SetDatabase(&Database);
    CallerChild = platform::Create<TqvSqlNodeList>(Caller);
  }
  ~BuiltinFunctionsTest() override
  {
    // The child goes first, while the statement it was created under still exists.
    CallerChild->Free();
    Caller->Free();
  }

  // Evaluates one built-in without any parsing, so arguments that no SQL literal can write, such
  // as NaN, can be passed too. An unknown name throws instead of dereferencing a null node;
  // through Outcome it shows up as a failed case with the text "error: no such built-in".
  Variant Call(std::u16string_view aName, const std::vector<TArg>& aArgs)
  {
    TqvSqlAbstractFunc* function = Builtin(aName);
    if (!function)
      throw std::runtime_error("no such built-in");
    // Functions without arguments still get a list, with size 0.
    platform::TIntfPtr<IqvTypedVariantList> list = CreateTypedVariantList(static_cast<int32_t>(aArgs.size()));
    for (size_t i = 0; i < aArgs.size(); ++i)
      list->SetTyped(static_cast<int32_t>(i), aArgs[i].Value, aArgs[i].Type, 0, aArgs[i].Locale);
    Variant result;
    function->Evaluate(*list, CallerChild, Context, result);
    return result;
  }

  // "NULL", the value's text, or "error: " and the exception's text.
  std::string Outcome(std::u16string_view aName, const std::vector<TArg>& aArgs)
  {
    try {
      Variant result = Call(aName, aArgs);
      if (result.IsNull())
        return "NULL";
      return platform::Utf16ToUtf8(result.AsString());
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }

  TFakeStatement* Caller = nullptr;
  TqvSqlNodeList* CallerChild = nullptr;
};

TEST_F(BuiltinFunctionsTest, FortyFiveNamesInOrderWithTheirShapes)
{
  // The expected properties of one built-in. The rows must stand in the same order as
  // SqlBuiltinFunctionNames, because the two are compared index by index.
  struct TShape {
    const char16_t* Name;
    const char* ClassName;
    int32_t Args;
    TqvFieldType Type;
    uint8_t Source;
    int32_t Decimals;
    int32_t Size;
  };
  // Where a function's result type comes from: declared by the function itself, or taken from its
  // first or second argument. MOD is the one row that follows its second argument.
  const uint8_t decl = qvResultTypeDeclared, first = qvResultTypeFirstArg, second = qvResultTypeSecondArg;
  const TShape shapes[] = {
      {u"ABS", "TsfABS", 1, qvtBoolean, first, 0, 0},
      {u"ATAN", "TsfARCTAN", 1, qvtDouble, decl, 5, 0},
      {u"ATAN2", "TsfARCTAN2", 2, qvtDouble, decl, 5, 0},
      {u"ATN2", "TsfARCTAN2", 2, qvtDouble, decl, 5, 0},
      {u"CEILING", "TsfCEILING", 1, qvtBoolean, first, 0, 0},
      {u"CHR", "TsfCHR", 1, qvtChar, decl, 0, 1},
      {u"CURRENT_DATE", "TsfCURRENTDATE", 0, qvtDate, decl, 0, 1},
      {u"CURRENT_TIME", "TsfCURRENTTIME", 0, qvtTime, decl, 0, 1},
      {u"@@FETCH_STATUS", "TsfFETCH_STATUS", 0, qvtInt32, decl, 0, 0},
      {u"LOCALTIME", "TsfCURRENTTIME", 0, qvtTime, decl, 0, 1},
      {u"CURRENT_TIMESTAMP", "TsfCURRENTDATETIME", 0, qvtDateTime, decl, 0, 1},
      {u"LOCALTIMESTAMP", "TsfCURRENTDATETIME", 0, qvtDateTime, decl, 0, 1},
      {u"CURRENT_USER", "TsfCURRENTUSER", 0, qvtNullString, decl, 0, 256},
      {u"COS", "TsfCOS", 1, qvtDouble, decl, 5, 0},
      {u"DELETING", "TsfDELETING", 0, qvtBoolean, decl, 0, 0},
      {u"EQUIVALENT", "TsfEQUIVALENT", 2, qvtBoolean, decl, 0, 0},
      {u"ERROR_MESSAGE", "TsfEXCEPTIONMESSAGE", 0, qvtNullString, decl, 0, 256},
      {u"EXP", "TsfEXP", 1, qvtDouble, decl, 5, 0},
      {u"FLOOR", "TsfFLOOR", 1, qvtBoolean, first, 0, 0},
      {u"IDENTITY", "TsfIDENTITY", 0, qvtWord32, decl, 0, 0},
      {u"LASTAUTOINC", "TsfIDENTITY", 0, qvtWord32, decl, 0, 0},
      {u"INSERTING", "TsfINSERTING", 0, qvtBoolean, decl, 0, 0},
      {u"LN", "TsfLOG", 1, qvtDouble, decl, 5, 0},
      {u"LOWER", "TsfLOWER", 1, qvtBoolean, first, 0, 0},
      {u"MOD", "TsfMOD", 2, qvtBoolean, second, 0, 0},
      {u"NCHR", "TsfNCHR", 1, qvtWideChar, decl, 0, 2},
      {u"NEWGUID", "TsfNEWGUID", 0, qvtGuid, decl, 0, 0},
      {u"ODD", "TsfODD", 1, qvtBoolean, decl, 0, 0},
      {u"ORD", "TsfORD", 1, qvtInt32, decl, 0, 0},
      {u"PI", "TsfPI", 0, qvtDouble, decl, 5, 0},
      {u"POWER", "TsfPOWER", 2, qvtDouble, decl, 5, 0},
      {u"RAND", "TsfRAND", 0, qvtDouble, decl, 5, 0},
      {u"BROUND", "TsfBROUND", 1, qvtBoolean, first, 0, 0},
      {u"ROUND", "TsfROUND", 1, qvtBoolean, first, 0, 0},
      {u"ROWSAFFECTED", "TsfROWSAFFECTED", 0, qvtInt64, decl, 0, 0},
      {u"ROWSREAD", "TsfROWSREAD", 0, qvtInt64, decl, 0, 0},
      {u"SESSION_USER", "TsfCURRENTUSER", 0, qvtNullString, decl, 0, 256},
      {u"SIN", "TsfSIN", 1, qvtDouble, decl, 5, 0},
      {u"SQRT", "TsfSQRT", 1, qvtDouble, decl, 5, 0},
      {u"TOSTRING", "TsfTOSTRING", 1, qvtNullString, decl, 0, 8192},
      {u"TOSTRINGLEN", "TsfTOSTRINGLEN", 2, qvtNullString, decl, 0, 8192},
      {u"UPPER", "TsfUPPER", 1, qvtBoolean, first, 0, 0},
      {u"UPDATING", "TsfUPDATING", 0, qvtBoolean, decl, 0, 0},
      {u"USER", "TsfCURRENTUSER", 0, qvtNullString, decl, 0, 256},
      {u"OPTION", "TsfOPTION", 1, qvtNullString, decl, 0, 8192},
  };
  const auto& names = SqlBuiltinFunctionNames();
  // This has to stop the test on a mismatch, since the loop below indexes shapes with positions
  // from names.
  ASSERT_EQ(names.size(), std::size(shapes));
  std::set<TqvSqlAbstractFunc*> nodes;
  for (size_t i = 0; i < names.size(); ++i) {
    const TShape& shape = shapes[i];
    SCOPED_TRACE(platform::Utf16ToUtf8(shape.Name));
    EXPECT_EQ(names[i], shape.Name);
    TqvSqlAbstractFunc* node = Builtin(shape.Name);
    ASSERT_NE(node, nullptr);
    nodes.insert(node);
    EXPECT_EQ(platform::Utf16ToUtf8(node->ClassName()), shape.ClassName);
    EXPECT_EQ(node->GetName(), shape.Name);
    EXPECT_EQ(node->GetArgumentCount(), shape.Args);
    EXPECT_EQ(node->GetResultTypeSource(), shape.Source);
    // For functions typed by an argument the Type column is only a filler, qvtBoolean, and is not
    // compared.
    if (shape.Source == decl)
      EXPECT_EQ(node->GetResultDataType(), shape.Type);
    EXPECT_EQ(node->GetResultDecimals(), shape.Decimals);
    EXPECT_EQ(node->GetResultSize(), shape.Size);
    std::u16string_view name = shape.Name;
    // Just the two row counters report false. RAND and NEWGUID report true although repeated calls
    // give different values, so the flag must not be read as a promise of equal results.
    EXPECT_EQ(node->IsDeterministic(), name != u"ROWSAFFECTED" && name != u"ROWSREAD");
    EXPECT_EQ(node->LooksThroughFirstArgument(), name == u"LOWER" || name == u"UPPER" || name == u"OPTION");
  }
  // Counts distinct node addresses. ATAN2 and ATN2 are both TsfARCTAN2, for example, yet must add
  // two entries to the set.
  EXPECT_EQ(nodes.size(), 45u) << "names that share a class get a node each";
  // Lookup ignores case and leads to the very same node, not to an equal one.
  EXPECT_EQ(Builtin(u"abs"), Builtin(u"ABS"));

  // Shared nodes are never freed, streamed or copied.
  TqvSqlAbstractFunc* abs = Builtin(u"ABS");
  SqlReleaseRoutine(abs);
  EXPECT_EQ(Builtin(u"ABS"), abs);
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { abs->Clone(nullptr); }),
            u"Error in statement: Method not implemented:");
}

// A call of a built-in with its arguments and the outcome: the value's
// text, "NULL", or "error: " and the start of the message.
struct TCallCase {
  const char16_t* Name;
  std::vector<TArg> Args;
  // Compared as a prefix: the tests cut the outcome to this length first. A long message can
  // therefore be given by its beginning, and "error: " alone accepts any error. The character
  // tests compare an empty string whole, because a prefix of length 0 would match every outcome.
  std::string Expected;
};

std::vector<TCallCase> ArithmeticCases()
{
  // The UTF-8 bytes of the capital U umlaut, in a literal of their own. A hex escape takes in
  // every hex digit that follows, so without the split the "be" of the next word would become part
  // of \x9C.
  const std::string overflow = "error: \xC3\x9C" "berlauf bei der Konvertierung";
  // NULL wins over a wrong type: POWER(NULL, 'x') is NULL, not an error. ROUND takes halves away
  // from zero (2.5 to 3, -2.5 to -3), BROUND to the even neighbour (2.5 to 2, 3.5 to 4). CEILING
  // of 2147483647.5 would be 2147483648, one past the INTEGER range. MOD works on 64-bit integers:
  // 3e9 is 7 * 428571428 + 4, so the result is 4. MOD of INT64_MIN and -1 must give 0, although
  // the plain C++ expression overflows. For ROUND of INT64_MAX, the nearest double is 2^63, just
  // out of range.
  return {
      {u"ABS", {I(-5)}, "5"},
      {u"ABS", {N(qvtNullString)}, "NULL"},
      {u"ABS", {S(u"x")}, "error: The ABS function only accepts numeric argument values"},
      {u"ATAN", {S(u"1")}, "error: The ARCTAN function only accepts numeric argument values"},
      {u"ATAN2", {N(), S(u"x")}, "NULL"},
      {u"ATAN2", {I(1), S(u"x")}, "error: The ARCTAN2 function only accepts numeric argument values"},
      {u"ATN2", {S(u"x"), I(1)}, "error: The ARCTAN2 function only accepts numeric argument values"},
      {u"CEILING", {D(2.1)}, "3"},
      {u"CEILING", {D(-2.5)}, "-2"},
      {u"CEILING", {D(2147483647.5)}, "error: The CEILING function only accepts argument values in the INTEGER range"},
      {u"CEILING", {D(kNaN)}, "error: The CEILING function only accepts argument values in the INTEGER range"},
      {u"FLOOR", {I(-2147483647 - 1)}, "-2147483648"},
      {u"FLOOR", {D(2.7)}, "2"},
      {u"FLOOR", {D(-1e308)}, "error: The FLOOR function only accepts argument values in the INTEGER range"},
      {u"COS", {I(0)}, "1"},
      {u"COS", {D(kInf)}, "error: Invalid floating point operation"},
      {u"SIN", {D(kNaN)}, "error: Invalid floating point operation"},
      {u"COS", {S(u"0")}, "error: The COS function only accepts numeric argument values"},
      {u"EXP", {I(0)}, "1"},
      {u"EXP", {D(1e308)}, "error: Floating point overflow"},
      {u"EXP", {D(-kInf)}, "0"},
      {u"LN", {I(1)}, "0"},
      {u"LN", {I(0)}, "error: Floating point division by zero"},
      {u"LN", {I(-1)}, "error: Invalid floating point operation"},
      {u"LN", {D(kInf)}, "error: Floating point overflow"},
      {u"SQRT", {I(0)}, "0"},
      {u"SQRT", {I(16)}, "4"},
      {u"SQRT", {I(-1)}, "error: The SQRT function only accepts argument values greater or equal to zero"},
      {u"SQRT", {D(kNaN)}, "error: The SQRT function only accepts argument values greater or equal to zero"},
      {u"POWER", {I(2), I(10)}, "1024"},
      {u"POWER", {I(-2), I(3)}, "-8"},
      {u"POWER", {I(2), I(-2)}, "0.25"},
      {u"POWER", {I(0), I(5)}, "0"},
      {u"POWER", {I(0), I(0)}, "1"},
      {u"POWER", {I(0), I(-1)}, "error: Floating point division by zero"},
      {u"POWER", {I(-8), D(0.5)}, "error: Invalid floating point operation"},
      {u"POWER", {I(10), I(400)}, "error: Floating point overflow"},
      {u"POWER", {N(), S(u"x")}, "NULL"},
      {u"POWER", {I(2), S(u"x")}, "error: The POWER function only accepts numeric argument values"},
      {u"MOD", {I(7), I(3)}, "1"},
      {u"MOD", {I(-7), I(3)}, "-1"},
      {u"MOD", {I(7), I(0)}, "error: Division durch Null"},
      {u"MOD", {L(INT64_MIN), I(-1)}, "0"},
      {u"MOD", {D(3e9), I(7)}, "4"},
      {u"MOD", {D(1e300), I(7)}, overflow},
      {u"MOD", {S(u"7"), I(7)}, "error: The MOD function only accepts numeric argument values"},
      {u"ROUND", {D(2.5)}, "3"},
      {u"ROUND", {D(-2.5)}, "-3"},
      {u"ROUND", {D(1e19)}, overflow},
      {u"ROUND", {D(kNaN)}, overflow},
      {u"ROUND", {L(INT64_MAX)}, overflow},
      {u"ROUND", {S(u"1")}, "error: The ROUND function only accepts numeric argument values"},
      {u"BROUND", {D(2.5)}, "2"},
      {u"BROUND", {D(3.5)}, "4"},
      {u"BROUND", {D(-kInf)}, overflow},
      {u"BROUND", {S(u"1")}, "error: The BROUND function only accepts numeric argument values"},
      {u"ODD", {I(3)}, "True"},
      {u"ODD", {I(4)}, "False"},
      {u"ODD", {S(u"3")}, "True"},
      {u"ODD", {D(1e308)}, overflow},
      {u"ODD", {N()}, "NULL"},
  };
}

// Runs the arithmetic table against the fakes, then checks what a text comparison cannot show:
// results that need a tolerance and the variant type of a result.
TEST_F(BuiltinFunctionsTest, ArithmeticCasesWithTheirMessages)
{
  for (const TCallCase& c : ArithmeticCases()) {
    std::string outcome = Outcome(c.Name, c.Args);
    EXPECT_EQ(outcome.substr(0, c.Expected.size()), c.Expected) << platform::Utf16ToUtf8(c.Name);
  }
  // These results are rounded approximations of irrational numbers, so they are compared with a
  // tolerance rather than as text.
  EXPECT_NEAR(Call(u"ATAN2", {I(1), I(0)}).AsDouble(), M_PI / 2, 1e-15);
  EXPECT_NEAR(Call(u"ATN2", {I(0), I(-1)}).AsDouble(), M_PI, 1e-15);
  EXPECT_NEAR(Call(u"POWER", {I(2), D(0.5)}).AsDouble(), M_SQRT2, 1e-15);
  EXPECT_EQ(Call(u"PI", {}).AsDouble(), M_PI);
  // The text "2" would look the same for any integer width. BROUND gives a 64-bit integer even for
  // a double argument, while CEILING gives a 32-bit one, which fits its INTEGER range check.
  EXPECT_EQ(Call(u"BROUND", {D(2.5)}).Type(), platform::varInt64);
  EXPECT_EQ(Call(u"CEILING", {D(2.1)}).Type(), platform::varInteger);
}

std::vector<TCallCase> CharacterCases()
{
  // CHR keeps only the low bits: 65601 is 65536 + 65 and gives "A" like 65. NCHR refuses anything
  // outside 0 to 65535 instead. TOSTRING turns NULL into the text "<null>", which TOSTRINGLEN then
  // cuts like any other text, so length 3 leaves "<nu". A zero or negative length gives an empty
  // text, a NULL length an error. In 45000.5 the whole part is the day and .5 is noon; the
  // argument's type decides which part is printed, and an integer type prints nothing.
  return {
      {u"CHR", {I(65)}, "A"},
      {u"CHR", {I(65601)}, "A"},
      {u"CHR", {I(0)}, "error: The CHR function does not accept 0 as an argument."},
      {u"CHR", {I(-1)}, "error: The CHR function does not accept 0 as an argument."},
      {u"CHR", {N()}, "NULL"},
      {u"NCHR", {I(65536)}, "error: The NCHR function only accepts argument values in the WORD range"},
      {u"NCHR", {I(-1)}, "error: The NCHR function only accepts argument values in the WORD range"},
      {u"ORD", {S(u"A")}, "65"},
      {u"ORD", {S(u"AB")}, "error: Error in argument to ORD standard function. A string with length 1 expected"},
      {u"ORD", {S(u"")}, "error: Error in argument to ORD standard function. A string with length 1 expected"},
      {u"ORD", {I(65)}, "error: Error in argument to ORD standard function. String type expected"},
      {u"UPPER", {S(u"abz\u00e4")}, "ABZ\xC3\xA4"},
      {u"LOWER", {S(u"ABZ\u00c4")}, "abz\xC3\x84"},
      {u"UPPER", {N(qvtNullString)}, "NULL"},
      {u"EQUIVALENT", {N(), N()}, "True"},
      {u"EQUIVALENT", {I(1), N()}, "False"},
      {u"EQUIVALENT", {I(1), I(1)}, "True"},
      {u"EQUIVALENT", {S(u"a"), S(u"b")}, "False"},
      {u"TOSTRING", {N()}, "<null>"},
      {u"TOSTRING", {I(42)}, "42"},
      {u"TOSTRING", {{Variant::FromBytes({0x01, 0xAB}, 0), qvtByteArray}}, "[01AB]"},
      {u"TOSTRING", {{Variant::FromDate(45000.5), qvtDate}}, "2023-03-15"},
      {u"TOSTRING", {{Variant::FromDate(45000.5), qvtTime}}, "12:00:00.000"},
      {u"TOSTRING", {{Variant::FromDate(45000.5), qvtDateTime}}, "2023-03-15 12:00:00.000"},
      {u"TOSTRING", {{Variant::FromDate(45000.5), qvtInt32}}, ""},
      {u"TOSTRINGLEN", {N(), I(3)}, "<nu"},
      {u"TOSTRINGLEN", {S(u"abcdef"), I(3)}, "abc"},
      {u"TOSTRINGLEN", {S(u"ab"), I(5)}, "ab"},
      {u"TOSTRINGLEN", {S(u"ab"), I(0)}, ""},
      {u"TOSTRINGLEN", {S(u"ab"), I(-2)}, ""},
      {u"TOSTRINGLEN", {S(u"ab"), N()}, "error: "},
  };
}

TEST_F(BuiltinFunctionsTest, CharacterAndTextCases)
{
  for (const TCallCase& c : CharacterCases()) {
    std::string outcome = Outcome(c.Name, c.Args);
    // An empty expectation needs the full comparison, since cutting the outcome to 0 characters
    // would make any result pass.
    if (c.Expected.empty())
      EXPECT_EQ(outcome, "") << platform::Utf16ToUtf8(c.Name);
    else
      EXPECT_EQ(outcome.substr(0, c.Expected.size()), c.Expected) << platform::Utf16ToUtf8(c.Name);
  }
  // The result is one character with the value 0, not an empty string. The expected string is
  // built with an explicit length because a plain literal would end at that character.
  EXPECT_EQ(Call(u"NCHR", {I(0)}).AsString(), std::u16string(1, u'\0'));
  EXPECT_EQ(Call(u"ORD", {S(u"A")}).Type(), platform::varWord);
}

// With a locale the text goes through the locale's case mapping; without
// one only ASCII letters change.
TEST_F(BuiltinFunctionsTest, CaseMappingFollowsTheArgumentsLocale)
{
  // The arguments below hold the address of this local object, so it has to stay alive through all
  // the calls.
  TqvLocaleDescriptor german(nullptr);
  german.SetLocale(1031);
  EXPECT_EQ(Call(u"UPPER", {{Variant(u"\u00e4b"), qvtNullString, &german}}).AsString(), u"\u00c4B");
  EXPECT_EQ(Call(u"LOWER", {{Variant(u"\u00c4B"), qvtNullString, &german}}).AsString(), u"\u00e4b");
  // The same text as in the first check but without a locale: only the b changes.
  EXPECT_EQ(Call(u"UPPER", {{Variant(u"\u00e4b"), qvtNullString, nullptr}}).AsString(), u"\u00e4B");
  // NULL stays NULL and empty text stays empty when a locale is given, so neither may reach the
  // case mapping as something it cannot handle.
  EXPECT_TRUE(Call(u"LOWER", {{Variant::Null(), qvtNullString, &german}}).IsNull());
  EXPECT_EQ(Call(u"UPPER", {{Variant(u""), qvtNullString, &german}}).AsString(), u"");
  EXPECT_EQ(Call(u"LOWER", {{Variant(u""), qvtNullString, &german}}).AsString(), u"");
}

TEST_F(BuiltinFunctionsTest, StatementSessionAndErrorState)
{
  // The whole part is the day and .75 is 18:00. Both parts are exact in binary, so the doubles
  // below can be compared for equality. The time functions read this stored time, not the clock,
  // which is why repeated calls agree.
  Context.SetStatementTime(45000.75);
  EXPECT_EQ(Call(u"CURRENT_DATE", {}).AsDouble(), 45000.0);
  EXPECT_EQ(Call(u"CURRENT_TIME", {}).AsDouble(), 0.75);
  EXPECT_EQ(Call(u"LOCALTIME", {}).AsDouble(), 0.75);
  EXPECT_EQ(Call(u"CURRENT_TIMESTAMP", {}).AsDouble(), 45000.75);
  EXPECT_EQ(Call(u"LOCALTIMESTAMP", {}).AsDouble(), Call(u"CURRENT_TIMESTAMP", {}).AsDouble());
  EXPECT_EQ(Call(u"CURRENT_TIMESTAMP", {}).Type(), platform::varDate);

  for (const char16_t* name : {u"CURRENT_USER", u"SESSION_USER", u"USER"})
    EXPECT_EQ(Call(name, {}).AsString(), u"tester");
  // No identity value has been set in this test, and both names then give NULL rather than 0.
  EXPECT_TRUE(Call(u"IDENTITY", {}).IsNull());
  EXPECT_TRUE(Call(u"LASTAUTOINC", {}).IsNull());

  // An unknown option gives empty text, neither NULL nor an error. This call runs before the test
  // attaches its session options.
  EXPECT_EQ(Call(u"OPTION", {S(u"NOSUCHOPTION")}).AsString(), u"");
  TFakeOptionOwner session(u"Session", nullptr, nullptr);
  session.InternalSetOption(u"MYOPTION", u"42");
  Database.SessionOptions = &session;
  // The option was set in upper case and is found in lower case. A NULL name, two checks below, is
  // an error and not a NULL result.
  EXPECT_EQ(Call(u"OPTION", {S(u"myoption")}).AsString(), u"42");
  EXPECT_EQ(Call(u"OPTION", {S(u"other")}).AsString(), u"");
  EXPECT_ANY_THROW(Call(u"OPTION", {N(qvtNullString)}));
  // The session object is a local of this test, while the fixture's database lives on after it.
  // Clearing the pointer keeps the database from holding a dangling address during teardown.
  Database.SessionOptions = nullptr;

  // Must run before ErrorText is set: the function refuses the call as long as the context holds
  // no caught message.
  EXPECT_EQ(Outcome(u"ERROR_MESSAGE", {}),
            "error: The ERROR_MESSAGE function may only be called from within a CATCH phrase");
  Context.ErrorText = u"caught";
  EXPECT_EQ(Call(u"ERROR_MESSAGE", {}).AsString(), u"caught");

  const char16_t* actions[] = {u"INSERTING", u"UPDATING", u"DELETING"};
  // The actions are 1 for insert, 2 for update and 3 for delete, in the order of the array. With
  // 2, only UPDATING is true; with 0, no record action, all three are false.
  for (uint8_t action : {0, 1, 2, 3}) {
    Context.RecordAction = action;
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(Call(actions[i], {}).AsBoolean(), action == i + 1) << int(action) << " " << i;
  }

  // The status is -1 until something sets it, so a loop that tests for 0 does not start before the
  // first fetch.
  EXPECT_EQ(Call(u"@@FETCH_STATUS", {}).AsInteger(), -1);
  Context.FetchStatus = 0;
  EXPECT_EQ(Call(u"@@FETCH_STATUS", {}).AsInteger(), 0);
  // Two different numbers, so that functions reading each other's counter would be noticed.
  Context.SetRowsAffected(7);
  Context.SetRowsRead(9);
  EXPECT_EQ(Call(u"ROWSAFFECTED", {}).AsInt64(), 7);
  EXPECT_EQ(Call(u"ROWSREAD", {}).AsInt64(), 9);
}

TEST_F(BuiltinFunctionsTest, NewGuidAndRandomValues)
{
  std::set<std::u16string> guids;
  for (int i = 0; i < 100; ++i) {
    std::u16string guid = Call(u"NEWGUID", {}).AsString();
    // 32 digits, 4 hyphens and 2 braces make 38 characters. The assertion stops the test before
    // the fixed positions below are read from a shorter string.
    ASSERT_EQ(guid.size(), 38u);
    EXPECT_EQ(guid.front(), u'{');
    EXPECT_EQ(guid.back(), u'}');
    // The opening brace is at 0 and the first eight digits at 1 to 8, which puts the first hyphen
    // at 9; the next groups have four digits each.
    for (size_t pos : {9u, 14u, 19u, 24u})
      EXPECT_EQ(guid[pos], u'-');
    for (char16_t c : guid)
      EXPECT_FALSE(c >= u'a' && c <= u'f') << "upper-case digits";
    guids.insert(guid);
  }
  EXPECT_EQ(guids.size(), 100u);

  std::set<double> values;
  for (int i = 0; i < 100; ++i) {
    double value = Call(u"RAND", {}).AsDouble();
    EXPECT_GE(value, 0.0);
    EXPECT_LT(value, 1.0);
    values.insert(value);
  }
  // Leaves room for chance repeats among the 100 values but fails for a generator that is stuck or
  // runs through a short cycle.
  EXPECT_GT(values.size(), 90u);
}

// Every numeric built-in over NaN, the infinities, the double extremes and
// the 64-bit limits: a finite value, NULL or an engine error, never NaN or
// an infinity (and nothing undefined under the sanitizers).
TEST_F(BuiltinFunctionsTest, ExtremeNumbersGiveFiniteValuesOrErrors)
{
  // 5e-324 is the smallest positive double. The integer limits are here because negating them or
  // dividing them by -1 overflows in plain C++.
  const std::vector<TArg> extremes = {D(kNaN),  D(kInf),       D(-kInf),      D(1e308),      D(-1e308),
                                      D(5e-324), L(INT64_MIN), L(INT64_MAX), I(INT32_MIN), I(INT32_MAX),
                                      I(0),     I(-1)};
  const char16_t* oneArg[] = {u"ABS", u"ATAN", u"CEILING", u"CHR", u"COS", u"EXP", u"FLOOR", u"LN", u"NCHR",
                              u"ODD", u"BROUND", u"ROUND", u"SIN", u"SQRT", u"TOSTRING"};
  // Each of these runs over all pairs of the 12 extremes, 144 calls per function, so combinations
  // such as INT64_MIN with -1 come up without being listed.
  const char16_t* twoArg[] = {u"ATAN2", u"MOD", u"POWER", u"TOSTRINGLEN", u"EQUIVALENT"};
  auto check = [&](const char16_t* aName, const std::vector<TArg>& aArgs) {
    // An engine exception is an accepted outcome. Any other type, such as the runtime_error Call
    // throws for an unknown name, is not caught and fails the test. Only double results are
    // checked, as integers and text cannot hold NaN or an infinity.
    try {
      Variant result = Call(aName, aArgs);
      if (result.Type() == platform::varDouble)
        EXPECT_TRUE(std::isfinite(result.AsDouble())) << platform::Utf16ToUtf8(aName);
    } catch (const platform::Exception&) {
    }
  };
  for (const char16_t* name : oneArg)
    for (const TArg& arg : extremes)
      check(name, {arg});
  for (const char16_t* name : twoArg)
    for (const TArg& a : extremes)
      for (const TArg& b : extremes)
        check(name, {a, b});
}

TEST_F(BuiltinFunctionsTest, ProcessHubIsInstalledOnceWhenThreadsRace)
{
  // Removes the hub that earlier tests may have created, so that the threads below really compete
  // to create one.
  FreeServerWideResolverHub();
  // Each thread writes only its own slot, and the slots are read after all threads have been
  // joined, so the vector needs no lock.
  std::vector<TqvServerWideResolverHub*> seen(8, nullptr);
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
      threads.emplace_back([&seen, i] { seen[i] = GetServerWideResolverHub(); });
    for (auto& thread : threads)
      thread.join();
  }
  for (TqvServerWideResolverHub* hub : seen)
    EXPECT_EQ(hub, seen[0]);
  EXPECT_EQ(GetServerWideResolverHub(), seen[0]);
  // Lookups now go to the new hub, so the built-ins have to be registered in it, also for tests
  // that run later in the same process.
  RegisterBuiltinFunctions();
  EXPECT_NE(Builtin(u"ABS"), nullptr);
  EXPECT_EQ(seen[0]->GetInternalResolver()->GetFunctionCount(), 45);
  // A second registration keeps one entry per name.
  RegisterBuiltinFunctions();
  EXPECT_EQ(seen[0]->GetInternalResolver()->GetFunctionCount(), 45);
}

// ---------------------------------------------------------------------------
// The call tables above as SQL through TqvQuery on a started engine over a
// temporary folder: each call stands alone in a select list, its arguments
// written as literals of their types. Arguments no literal writes (NaN,
// the infinities, the smallest 64-bit integer, byte arrays, a date typed as
// an integer) are the fakes' alone. Numeric results that SQLite computes
// with the same function are compared with SQLite's too.

class BuiltinFunctionsEngineTest : public test::SqlQueryTest {
 protected:
  // The argument as SQL; nothing when no literal writes it.
  static std::optional<std::u16string> Literal(const TArg& aArg)
  {
    // A bare NULL has no type, so the cast supplies one. Every type other than text is written as
    // INTEGER.
    if (aArg.Value.IsNull())
      return aArg.Type == qvtNullString ? u"CAST(NULL AS VARCHAR(10))" : u"CAST(NULL AS INTEGER)";
    switch (aArg.Type) {
      case qvtInt32:
        // Skips the case that passes a date value under an integer type, as an integer literal
        // cannot express that mix.
        if (aArg.Value.Type() != platform::varInteger)
          return std::nullopt;
        return platform::IntToStr(aArg.Value.AsInteger());
      case qvtInt64:
        // Without the sign its digits are 9223372036854775808, one above the largest 64-bit
        // integer.
        if (aArg.Value.AsInt64() == INT64_MIN)
          return std::nullopt;
        return platform::Utf8ToUtf16(std::to_string(aArg.Value.AsInt64()));
      case qvtDouble: {
        const double value = aArg.Value.AsDouble();
        if (!std::isfinite(value))
          return std::nullopt;
        char text[40];
        // 17 significant digits are enough to read back exactly the same double; 2.1 becomes
        // 2.1000000000000001. The cast makes the argument a double whatever type the engine gives
        // the bare number. The longest possible text has 24 characters, so the buffer is large
        // enough.
        std::snprintf(text, sizeof text, "%.17g", value);
        return u"CAST(" + platform::Utf8ToUtf16(text) + u" AS DOUBLE PRECISION)";
      }
      case qvtNullString:
        // Quotes inside the text are not doubled, so texts in the case tables must not contain a
        // single quote.
        return u"'" + aArg.Value.AsString() + u"'";
      case qvtDate:
        // This and the next two literals are fixed and ignore the argument's value. They match the
        // 45000.5 used in CharacterCases; a case with another date needs them changed.
        return u"DATE '2023-03-15'";
      case qvtTime:
        return u"TIME '12:00:00'";
      case qvtDateTime:
        return u"TIMESTAMP '2023-03-15 12:00:00'";
      default:
        return std::nullopt;
    }
  }
  // The call as SQL; nothing when an argument has no literal.
  static std::optional<std::u16string> CallText(const TCallCase& aCase)
  {
    std::u16string text = std::u16string(aCase.Name) + u"(";
    for (size_t i = 0; i < aCase.Args.size(); ++i) {
      std::optional<std::u16string> literal = Literal(aCase.Args[i]);
      // One argument without a literal drops the whole call, which Check then skips. Otherwise the
      // arguments are joined with commas, giving for example POWER(2, -2).
      if (!literal)
        return std::nullopt;
      text += (i ? u", " : u"") + *literal;
    }
    return text + u")";
  }
  // As the fakes' Outcome: "NULL", the value's text, or "error: " and the
  // engine's message without the dataset layer's head (and, for the
  // run-time library's exceptions, without the "Unexpected exception
  // object raised: [class] " the server reports them with).
  std::string Outcome(const std::u16string& aCall)
  {
    try {
      // A call that failed left through the catch block without reaching the Close below, so the
      // query is closed before it gets new text.
      fQuery->Close();
      // The table has exactly one row, so the call is evaluated for one result row.
      fQuery->SetSQL(u"SELECT " + aCall + u" FROM one");
      fQuery->Open();
      platform::TField* field = fQuery->Fields()[0];
      std::string outcome = field->IsNull() ? "NULL" : platform::Utf16ToUtf8(field->GetAsString());
      fQuery->Close();
      return outcome;
    } catch (const EqvDatabaseError& e) {
      std::u16string message = e.Message();
      // The dataset layer's head ends at the first line break; the 2 skips its two characters. A
      // message without a line break is kept whole.
      if (const size_t head = message.find(u"\r\n"); head != std::u16string::npos)
        message = message.substr(head + 2);
      const std::u16string unexpected = u"Unexpected exception object raised: [";
      // The search with position 0 only accepts the phrase at the very start. What follows "] "
      // remains, so a run-time library error reads the same as it does with the fakes, for example
      // "Floating point overflow".
      if (message.rfind(unexpected, 0) == 0 && message.find(u"] ") != std::u16string::npos)
        message = message.substr(message.find(u"] ") + 2);
      return "error: " + platform::Utf16ToUtf8(message);
    }
  }
  // Runs a case table as SQL. It creates the table that Outcome selects from, so it can be called
  // only once per test database.
  void Check(const std::vector<TCallCase>& aCases)
  {
    ASSERT_EQ(Exec(u"CREATE TABLE one (x INTEGER); INSERT INTO one (x) VALUES (1)"), u"done");
    test::TSqlitePeer sqlite;
    // Names may be added here only if SQLite has a function of that name with the same result.
    // ROUND, for instance, gives a floating-point number in SQLite but an integer here.
    static const std::set<std::u16string> sameInSqlite = {u"ABS", u"ATAN", u"ATAN2", u"CEILING", u"COS", u"EXP",
                                                          u"FLOOR", u"LN",  u"POWER", u"SIN",     u"SQRT"};
    for (const TCallCase& c : aCases) {
      const std::optional<std::u16string> call = CallText(c);
      if (!call)
        continue;
      SCOPED_TRACE(platform::Utf16ToUtf8(*call));
      const std::string outcome = Outcome(*call);
      if (c.Expected.empty())
        EXPECT_EQ(outcome, "");
      else
        EXPECT_EQ(outcome.substr(0, c.Expected.size()), c.Expected);
      // Errors and NULL are left out, because SQLite reports bad arguments in its own way; its
      // SQRT of -1 is NULL, not an error.
      if (sameInSqlite.count(c.Name) && c.Expected.rfind("error: ", 0) != 0 && c.Expected != "NULL") {
        const test::Utf8Rows rows =
            sqlite.SelectUtf8("SELECT " + platform::Utf16ToUtf8(*call), test::TSqlitePeer::roOurDoubles);
        ASSERT_EQ(rows.size(), 1u);
        // Compares the complete text, so this check is stricter than the prefix comparison above.
        EXPECT_EQ(outcome, rows[0].at(0)) << "SQLite";
      }
    }
  }
};

TEST_F(BuiltinFunctionsEngineTest, ArithmeticCasesWithTheirMessages)
{
  Check(ArithmeticCases());
}

TEST_F(BuiltinFunctionsEngineTest, CharacterAndTextCases)
{
  Check(CharacterCases());
}

// The state the fakes' context hands the built-ins, as SQL sets it: the
// session's user, the message a CATCH branch caught, the record action a
// CHECK condition sees, and a new GUID per call.
TEST_F(BuiltinFunctionsEngineTest, SessionErrorTriggerAndGuidState)
{
  ASSERT_EQ(Exec(u"CREATE TABLE one (x INTEGER); INSERT INTO one (x) VALUES (1); "
                 u"CREATE TABLE seen (s VARCHAR(200))"),
            u"done");
  // The user of the session the statement runs in (the fixture's own
  // session, "Anna").
  TqvSqlStatement* statement = NewStatement();
  platform::TMemoryStream errors;
  // Joining the three names in one value checks them together: if one of them gave another user,
  // the text read back would differ.
  ASSERT_EQ(statement->Prepare(0, u"INSERT INTO seen (s) VALUES (CURRENT_USER || SESSION_USER || USER)", &errors), 0);
  TqvAbstractCursor* cursor = nullptr;
  platform::TMemoryStream result;
  EXPECT_EQ(statement->Exec(cursor, 0, &result), 0);
  // The statement may hand back a cursor or leave the pointer null. A cursor is freed before the
  // statement that made it.
  if (cursor)
    cursor->Free();
  statement->Free();
  EXPECT_EQ(Select(u"SELECT s FROM seen"), (test::Rows{{u"AnnaAnnaAnna"}}));
  fQuery->Close();

  EXPECT_EQ(Outcome(u"ERROR_MESSAGE()").rfind("error: The ERROR_MESSAGE function may only be called from within a "
                                             "CATCH phrase",
                                             0),
            0u);
  // The delete removes the row of the user check, so the one row found afterwards can only come
  // from the CATCH branch.
  EXPECT_EQ(Exec(u"DELETE FROM seen; TRY SIGNAL 'caught'; CATCH TRUE INSERT INTO seen (s) VALUES (ERROR_MESSAGE()); "
                 u"END"),
            u"done");
  const test::Rows caught = Select(u"SELECT s FROM seen");
  fQuery->Close();
  ASSERT_EQ(caught.size(), 1u);
  // Searches for the signalled text instead of comparing it whole, so the engine may put its own
  // words around it.
  EXPECT_NE(caught[0][0].find(u"caught"), std::u16string::npos) << platform::Utf16ToUtf8(caught[0][0]);

  // INSERTING and UPDATING answer inside a CHECK condition: a new row
  // passes, a changed one must be above 10.
  ASSERT_EQ(Exec(u"CREATE TABLE checked (a INTEGER, CONSTRAINT c CHECK (INSERTING OR (UPDATING AND a > 10)))"),
            u"done");
  // Inserting 1 passes through INSERTING alone. Updating to 2 fails because 2 is not above 10, and
  // updating to 20 passes, so the row must end up with 20.
  EXPECT_EQ(Exec(u"INSERT INTO checked (a) VALUES (1)"), u"done");
  EXPECT_NE(Exec(u"UPDATE checked SET a = 2"), u"done");
  EXPECT_EQ(Exec(u"UPDATE checked SET a = 20"), u"done");
  EXPECT_EQ(Select(u"SELECT a FROM checked"), (test::Rows{{u"20"}}));
  fQuery->Close();

  const test::Rows guids = Select(u"SELECT NEWGUID(), NEWGUID() FROM one");
  fQuery->Close();
  ASSERT_EQ(guids.size(), 1u);
  for (const std::u16string& guid : guids[0]) {
    ASSERT_EQ(guid.size(), 38u) << platform::Utf16ToUtf8(guid);
    EXPECT_EQ(guid.front(), u'{');
    EXPECT_EQ(guid.back(), u'}');
  }
  // Two calls in the same row must differ, so the engine may not evaluate NEWGUID once and reuse
  // the value, even though the function reports itself as deterministic.
  EXPECT_NE(guids[0][0], guids[0][1]);
}

}  // namespace
}  // namespace qvsqlFunctions_test
}  // namespace quill::sqltest
