/*
 * Tests the engine that evaluates an expression blob against record buffers, and the stream form
 * of its descriptor. A lambda builds a node tree, Blob turns it into bytes, and Engine wraps these
 * in a descriptor, creates the engine over the table's fields and activates it; MatchRecord then
 * gives the verdict. Damaged blobs have to be refused when the engine is created, before a record
 * is matched. The second half writes the descriptor's class data by hand with ClassData and
 * compares it with what the descriptor writes and reads in its versions 1 to 4.
 */
#include "engine/foundation/schema/qvsdFilterEngineSimpleExpression.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FilterTestRecord.h"
#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/schema/qvsdFilterEngineCallback.h"
#include "platform/FilterExpression.h"

namespace quill {
namespace qvsdFilterEngineSimpleExpression_test {
namespace {

using platform::TCANOperator;
using platform::TFilterExpressionBuilder;
using platform::TFilterNode;
using platform::TLogicalType;
using platform::TNodeClass;
using test::TOwned;
using namespace test;  // field numbers

constexpr auto EQ = TCANOperator::coEQ;
constexpr auto NE = TCANOperator::coNE;
constexpr auto GT = TCANOperator::coGT;
constexpr auto LT = TCANOperator::coLT;
constexpr auto GE = TCANOperator::coGE;
constexpr auto LE = TCANOperator::coLE;
constexpr auto LIKE = TCANOperator::coLIKE;
constexpr auto NOT = TCANOperator::coNOT;
constexpr auto AND = TCANOperator::coAND;
constexpr auto OR = TCANOperator::coOR;
constexpr auto ISBLANK = TCANOperator::coISBLANK;
constexpr auto NOTBLANK = TCANOperator::coNOTBLANK;

using B = TFilterExpressionBuilder;

// The node carries the name "F" whatever the field, so a test picks its field by number alone.
// That also allows numbers the table does not have, such as 0 and 99.
TFilterNode* F(B& b, uint16_t aNumber)
{
  return b.Field(aNumber, u"F");
}

// A comparison of field aNumber with a constant.
TFilterNode* C(B& b, TCANOperator aOperator, uint16_t aNumber, TFilterNode* aConstant, bool aCaseInsensitive = false,
               uint16_t aPartial = 0)
{
  // With aPartial 0 the whole text counts, so 'Hello' and 'Help' differ. With 3 just 'Hel' is
  // compared and they are equal.
  return b.Compare(aOperator, F(b, aNumber), aConstant, aCaseInsensitive, aPartial);
}

// Builds a byte constant from aBytes. Its length is passed as 16 bits, so aBytes must hold fewer
// than 65536 bytes.
TFilterNode* Bytes(B& b, std::vector<uint8_t> aBytes)
{
  // Logical type 3 (the platform's byte constants) compares as bytes.
  return b.ConstRaw(static_cast<TLogicalType>(3), aBytes.data(), static_cast<uint16_t>(aBytes.size()));
}

// 24 * 60 * 60 * 1000. It is a double because the products with a day number are large: 693594
// days are about 5.99E13 ms, far beyond a 32-bit integer.
constexpr double kMsPerDay = 86400000.0;

// Carries the result of a catch block to the checks behind it. Raised tells a missing exception
// apart from one whose code is 0.
struct TCaughtCode {
  bool Raised = false;
  TqvErrorCode Code = 0;
};

class SimpleExpressionFilter : public ::testing::Test {
 protected:
  // An active engine over the table for aBlob.
  TOwned<TqvBaseFilterEngine> Engine(std::vector<uint8_t> aBlob, int32_t aCodePage = -1)
  {
    TOwned<TqvSimpleExpressionFilterDescriptor> descriptor(
        platform::Create<TqvSimpleExpressionFilterDescriptor>(std::move(aBlob), aCodePage));
    // A damaged blob makes this call throw, so Engine suits just those blobs that are well formed;
    // DamagedBlobsAreRefused calls the factory itself.
    TOwned<TqvBaseFilterEngine> engine(
        TqvBaseFilterEngine::CreateForDescriptor(TqvBaseFilterEngine::ClassInfo, descriptor.get(), fTable.Fields()));
    // EXPECT and not ASSERT, since the fatal googletest macros work only in functions that return
    // void.
    EXPECT_EQ(engine->ActivateFilter(nullptr), qvErrNone);
    return engine;
  }

  // aBuild must make its nodes with the builder it is handed, as the same builder then lays them
  // out. The result is a plain byte vector that can be copied and patched after the builder is
  // gone.
  std::vector<uint8_t> Blob(const std::function<TFilterNode*(B&)>& aBuild)
  {
    B builder;
    return builder.Build(aBuild(builder));
  }

  TFilterTable fTable;
  std::vector<uint8_t> fFull = fTable.FullRecord();
  std::vector<uint8_t> fNull = fTable.NullRecord();
};

// One row of the expression table. Build is a function and not a finished blob, so that each row
// starts with a fresh builder.
struct TEvalCase {
  const char* What;
  std::function<TFilterNode*(B&)> Build;
  bool Full;  // on the record of known values
  bool Null;  // on the record whose fields are all NULL
};

// NULL equals NULL and lies below a value, which explains the second result of many rows: Num < 5
// and Num <> 5 hold on the NULL record. This comes before the question of kinds: Num = Name is
// true there although an integer never equals a text. A node that cannot be evaluated, such as a
// comparison with field 99 or an unknown class, gives false and no error, so a "not" around it
// gives true.
TEST_F(SimpleExpressionFilter, ExpressionsAgainstRecords)
{
  // Some rows sit close to a limit. The date tolerance is relative: 1E-12 of about 6.38E13 ms is
  // some 64 ms, so 50 ms off is still equal and 100 ms is not. W32 > 0 fails if 4000000000 is read
  // as signed, as it would be -294967296. LIKE searches for the constant anywhere in the text, so
  // 'ell' is found in 'Hello', while an empty constant finds nothing. Name > 'apple' needs locale
  // order, for by code unit 'H' (72) is below 'a' (97).
  const TEvalCase cases[] = {
      // NULL sorts before every value; two NULLs are equal.
      {"Num < 5", [](B& b) { return C(b, LT, ffNum, b.ConstInt32(5)); }, false, true},
      {"Num = 5", [](B& b) { return C(b, EQ, ffNum, b.ConstInt32(5)); }, true, false},
      {"Num <> 5", [](B& b) { return C(b, NE, ffNum, b.ConstInt32(5)); }, false, true},
      {"Num > 4", [](B& b) { return C(b, GT, ffNum, b.ConstInt32(4)); }, true, false},
      {"Num >= 5", [](B& b) { return C(b, GE, ffNum, b.ConstInt32(5)); }, true, false},
      {"Num <= 4", [](B& b) { return C(b, LE, ffNum, b.ConstInt32(4)); }, false, true},
      {"5 > Num", [](B& b) { return b.Compare(GT, b.ConstInt32(5), F(b, ffNum)); }, false, true},
      {"Num is blank", [](B& b) { return b.Unary(ISBLANK, F(b, ffNum)); }, false, true},
      {"Num is not blank", [](B& b) { return b.Unary(NOTBLANK, F(b, ffNum)); }, true, false},
      {"Num = Num2", [](B& b) { return b.Compare(EQ, F(b, ffNum), F(b, ffNum2)); }, true, true},
      {"Num <> Byte", [](B& b) { return b.Compare(NE, F(b, ffNum), F(b, ffByte)); }, true, false},
      {"not (Num = 5)", [](B& b) { return b.Unary(NOT, C(b, EQ, ffNum, b.ConstInt32(5))); }, false, true},
      {"Blob is blank", [](B& b) { return b.Unary(ISBLANK, F(b, ffBlob)); }, true, true},

      // Integers of every width, signed and unsigned.
      {"W16 = 65000 (u16)", [](B& b) { return C(b, EQ, ffW16, b.ConstUInt16(65000)); }, true, false},
      {"Byte = 200 (i16)", [](B& b) { return C(b, EQ, ffByte, b.ConstInt16(200)); }, true, false},
      {"Tiny = -3", [](B& b) { return C(b, EQ, ffTiny, b.ConstInt16(-3)); }, true, false},
      {"Int16 < -299", [](B& b) { return C(b, LT, ffInt16, b.ConstInt16(-299)); }, true, true},
      {"W32 = 4e9 (u32)", [](B& b) { return C(b, EQ, ffW32, b.ConstUInt32(4000000000u)); }, true, false},
      {"W32 > 0 (i32)", [](B& b) { return C(b, GT, ffW32, b.ConstInt32(0)); }, true, false},
      {"Auto = 17", [](B& b) { return C(b, EQ, ffAuto, b.ConstInt32(17)); }, true, false},
      {"Big = -5e12 (i64)", [](B& b) { return C(b, EQ, ffBig, b.ConstInt64(-5000000000000)); }, true, false},
      {"Big < 0", [](B& b) { return C(b, LT, ffBig, b.ConstInt32(0)); }, true, true},

      // Floats as extended, within a relative 1E-16.
      {"Money = 12.5 (currency against double)", [](B& b) { return C(b, EQ, ffMoney, b.ConstDouble(12.5)); }, true,
       false},
      {"Money > 12.4999", [](B& b) { return C(b, GT, ffMoney, b.ConstDouble(12.4999)); }, true, false},
      {"12.5 = Money", [](B& b) { return b.Compare(EQ, b.ConstDouble(12.5), F(b, ffMoney)); }, true, false},
      {"Real = 12.5", [](B& b) { return C(b, EQ, ffReal, b.ConstDouble(12.5)); }, true, false},
      {"Dec = 12.5 (BCD)", [](B& b) { return C(b, EQ, ffDec, b.ConstDouble(12.5)); }, true, false},
      {"Single = 0.5 (single)", [](B& b) { return C(b, EQ, ffSingle, b.ConstSingle(0.5f)); }, true, false},
      {"Ext = 2.5 (1 + 5E-17)", [](B& b) { return C(b, EQ, ffExt, b.ConstExtended(2.5L * (1 + 5E-17L))); }, true,
       false},
      {"Ext = 2.5 (1 + 1E-15)", [](B& b) { return C(b, EQ, ffExt, b.ConstExtended(2.5L * (1 + 1E-15L))); }, false,
       false},
      {"12.5 (single) = Real", [](B& b) { return b.Compare(EQ, b.ConstSingle(12.5f), F(b, ffReal)); }, true, false},

      // Date and time in milliseconds of the date-time scale, within 1E-12.
      {"Clock = 1899-12-30 12:00 (time against timestamp)",
       [](B& b) { return C(b, EQ, ffClock, b.ConstTimeStamp(693594 * kMsPerDay + 43200000)); }, true, false},
      {"Clock = 12:00", [](B& b) { return C(b, EQ, ffClock, b.ConstTime(43200000)); }, true, false},
      {"Day = 2024-01-15", [](B& b) { return C(b, EQ, ffDay, b.ConstDate(kStampDay)); }, true, false},
      {"Day = 2024-01-15 00:00", [](B& b) { return C(b, EQ, ffDay, b.ConstTimeStamp(kStampDay * kMsPerDay)); },
       true, false},
      {"Stamp > 2024-01-15", [](B& b) { return C(b, GT, ffStamp, b.ConstDate(kStampDay)); }, true, false},
      {"Stamp < 2024-01-16", [](B& b) { return C(b, LT, ffStamp, b.ConstDate(kStampDay + 1)); }, true, true},
      {"Stamp = Stamp + 50 ms", [](B& b) { return C(b, EQ, ffStamp, b.ConstTimeStamp(kStampMs + 50)); }, true,
       false},
      {"Stamp = Stamp + 100 ms", [](B& b) { return C(b, EQ, ffStamp, b.ConstTimeStamp(kStampMs + 100)); }, false,
       false},

      {"Flag = True", [](B& b) { return C(b, EQ, ffFlag, b.ConstBool(true)); }, true, false},
      {"Flag > False", [](B& b) { return C(b, GT, ffFlag, b.ConstBool(false)); }, true, false},

      // Text: ordinal equality, partial length, case, like, locale order.
      {"Name = 'Hello'", [](B& b) { return C(b, EQ, ffName, b.ConstText(u"Hello")); }, true, false},
      {"Name <> 'Hello'", [](B& b) { return C(b, NE, ffName, b.ConstText(u"Hello")); }, false, true},
      {"Name = 'Help'", [](B& b) { return C(b, EQ, ffName, b.ConstText(u"Help")); }, false, false},
      {"Name = 'Help' partial 3", [](B& b) { return C(b, EQ, ffName, b.ConstText(u"Help"), false, 3); }, true,
       false},
      {"Short = 'Help' partial 3", [](B& b) { return C(b, EQ, ffShort, b.ConstText(u"Help"), false, 3); }, true,
       false},
      {"Wide = 'Help' partial 3", [](B& b) { return C(b, EQ, ffWide, b.ConstWideText(u"Help"), false, 3); }, true,
       false},
      {"Name = 'Hex' partial 3", [](B& b) { return C(b, EQ, ffName, b.ConstText(u"Hex"), false, 3); }, false,
       false},
      {"Name = 'hello'", [](B& b) { return C(b, EQ, ffName, b.ConstText(u"hello")); }, false, false},
      {"Name = 'hello' no case", [](B& b) { return C(b, EQ, ffName, b.ConstText(u"hello"), true); }, true, false},
      {"Wide = 'HELLO' no case", [](B& b) { return C(b, EQ, ffWide, b.ConstText(u"HELLO"), true); }, true, false},
      {"Short = 'HELP' no case partial 3", [](B& b) { return C(b, EQ, ffShort, b.ConstText(u"HELP"), true, 3); },
       true, false},
      {"Name like 'ell'", [](B& b) { return C(b, LIKE, ffName, b.ConstText(u"ell")); }, true, false},
      {"Name like 'ELL'", [](B& b) { return C(b, LIKE, ffName, b.ConstText(u"ELL")); }, false, false},
      {"Short like 'ELL' no case", [](B& b) { return C(b, LIKE, ffShort, b.ConstText(u"ELL"), true); }, true, false},
      {"Wide like 'llo' partial 2", [](B& b) { return C(b, LIKE, ffWide, b.ConstWideText(u"llo"), false, 2); }, true,
       false},
      {"Name like ''", [](B& b) { return C(b, LIKE, ffName, b.ConstText(u"")); }, false, false},
      {"Name like 'Hello!'", [](B& b) { return C(b, LIKE, ffName, b.ConstText(u"Hello!")); }, false, false},
      {"Name > 'apple' (locale order)", [](B& b) { return C(b, GT, ffName, b.ConstText(u"apple")); }, true, false},
      {"Name < 'Zebra'", [](B& b) { return C(b, LT, ffName, b.ConstText(u"Zebra")); }, true, true},
      {"Name = N'Hello'", [](B& b) { return C(b, EQ, ffName, b.ConstWideText(u"Hello")); }, true, false},
      {"N'Hello' = Name", [](B& b) { return b.Compare(EQ, b.ConstWideText(u"Hello"), F(b, ffName)); }, true, false},
      {"Wide = 'Hello'", [](B& b) { return C(b, EQ, ffWide, b.ConstText(u"Hello")); }, true, false},
      {"Short = 'Hello'", [](B& b) { return C(b, EQ, ffShort, b.ConstText(u"Hello")); }, true, false},
      {"Ch = 'x'", [](B& b) { return C(b, EQ, ffCh, b.ConstText(u"x")); }, true, false},
      {"WCh = 'ä'", [](B& b) { return C(b, EQ, ffWCh, b.ConstText(u"\u00E4")); }, true, false},
      {"Id = GUID text",
       [](B& b) { return C(b, EQ, ffId, b.ConstText(u"{01234567-89AB-CDEF-0123-456789ABCDEF}")); }, true, false},
      {"Id = lower-case GUID text",
       [](B& b) { return C(b, EQ, ffId, b.ConstText(u"{01234567-89ab-cdef-0123-456789abcdef}")); }, false, false},

      // Bytes: the common prefix, unsigned.
      {"Raw = 01 02 03 04", [](B& b) { return C(b, EQ, ffRaw, Bytes(b, {1, 2, 3, 4})); }, true, false},
      {"Raw < 01 02 03 FF", [](B& b) { return C(b, LT, ffRaw, Bytes(b, {1, 2, 3, 0xFF})); }, true, true},
      {"Raw = 01 02 (prefix)", [](B& b) { return C(b, EQ, ffRaw, Bytes(b, {1, 2})); }, true, false},

      // Operands of kinds that do not meet are never equal nor unequal.
      {"Num = 'abc'", [](B& b) { return C(b, EQ, ffNum, b.ConstText(u"abc")); }, false, false},
      {"Name = 5", [](B& b) { return C(b, EQ, ffName, b.ConstInt32(5)); }, false, false},
      {"Money <> 12 (integer)", [](B& b) { return C(b, NE, ffMoney, b.ConstInt32(12)); }, false, true},
      {"Flag = 1 (integer)", [](B& b) { return C(b, EQ, ffFlag, b.ConstInt16(1)); }, false, false},
      {"Raw = 'abc'", [](B& b) { return C(b, EQ, ffRaw, b.ConstText(u"abc")); }, false, false},
      {"Num = Name", [](B& b) { return b.Compare(EQ, F(b, ffNum), F(b, ffName)); }, false, true},

      // Node classes and operators.
      {"continue False", [](B& b) { return b.Continue(false); }, false, false},
      {"continue True", [](B& b) { return b.Continue(true); }, true, true},
      {"a field alone", [](B& b) { return F(b, ffNum); }, true, true},
      {"field 99 alone", [](B& b) { return F(b, 99); }, false, false},
      {"field 0 alone", [](B& b) { return F(b, 0); }, false, false},
      {"a constant alone", [](B& b) { return b.ConstInt32(1); }, false, false},
      {"field 99 = 5", [](B& b) { return C(b, EQ, 99, b.ConstInt32(5)); }, false, false},
      {"not (field 99 = 5)", [](B& b) { return b.Unary(NOT, C(b, EQ, 99, b.ConstInt32(5))); }, true, true},
      {"field 99 is blank", [](B& b) { return b.Unary(ISBLANK, F(b, 99)); }, false, false},
      {"not Num", [](B& b) { return b.Unary(NOT, F(b, ffNum)); }, false, false},
      {"(Num = 5) is blank", [](B& b) { return b.Unary(ISBLANK, C(b, EQ, ffNum, b.ConstInt32(5))); }, false, false},
      {"Num = (Num = 5)",
       [](B& b) { return b.Compare(EQ, F(b, ffNum), C(b, EQ, ffNum, b.ConstInt32(5))); }, false, false},
      {"binary Num = 5", [](B& b) { return b.Binary(EQ, F(b, ffNum), b.ConstInt32(5)); }, true, false},
      {"(Num = 5) or (Name = 5)",
       [](B& b) { return b.Binary(OR, C(b, EQ, ffNum, b.ConstInt32(5)), C(b, EQ, ffName, b.ConstInt32(5))); }, true,
       false},
      {"(Num = 5) and (Name = 'Hello')",
       [](B& b) { return b.Binary(AND, C(b, EQ, ffNum, b.ConstInt32(5)), C(b, EQ, ffName, b.ConstText(u"Hello"))); },
       true, false},
      {"(Num = 5) and continue False",
       [](B& b) { return b.Binary(AND, C(b, EQ, ffNum, b.ConstInt32(5)), b.Continue(false)); }, false, false},
      {"(Num < 5) or Num is blank",
       [](B& b) { return b.Binary(OR, C(b, LT, ffNum, b.ConstInt32(5)), b.Unary(ISBLANK, F(b, ffNum))); }, false,
       true},
      {"unknown node class", [](B& b) { return b.Raw(TNodeClass::nodeLIST, EQ, {}); }, false, false},
      {"not (unknown node class)", [](B& b) { return b.Unary(NOT, b.Raw(TNodeClass::nodeLIST, EQ, {})); }, true, true},
      {"comparison with operator 12",
       [](B& b) { return C(b, static_cast<TCANOperator>(12), ffNum, b.ConstInt32(5)); }, false, false},
      {"binary with operator 0", [](B& b) { return b.Binary(TCANOperator::coNOTDEFINED, F(b, 1), F(b, 1)); }, false,
       false},
      {"unary with operator 12", [](B& b) { return b.Unary(static_cast<TCANOperator>(12), F(b, ffNum)); }, false,
       false},
  };
  for (const TEvalCase& c : cases) {
    // One engine serves both records, so the verdict on the NULL record must not depend on the
    // match before it.
    auto engine = Engine(Blob(c.Build));
    EXPECT_EQ(engine->MatchRecord(fFull.data()), c.Full) << c.What << " (full record)";
    EXPECT_EQ(engine->MatchRecord(fNull.data()), c.Null) << c.What << " (NULL record)";
  }
}

TEST_F(SimpleExpressionFilter, InactiveOrEmptyFiltersLetEveryRecordThrough)
{
  // An active "continue False" rejects both records, so the pass below can come only from the
  // deactivation.
  auto engine = Engine(Blob([](B& b) { return b.Continue(false); }));
  ASSERT_EQ(engine->DeactivateFilter(nullptr), qvErrNone);
  EXPECT_TRUE(engine->MatchRecord(fFull.data()));
  // This engine is active. Without an expression there is nothing to reject a record.
  EXPECT_TRUE(Engine({})->MatchRecord(fFull.data()));
}

TEST_F(SimpleExpressionFilter, TextConstantsAreReadInTheFiltersCodePage)
{
  // "При" in code page 1251; the field holds it in UTF-16.
  auto blob = Blob([](B& b) { return C(b, EQ, ffCyr, b.ConstText(u"\u041F\u0440\u0438", 1251)); });
  // The blob holds the bytes CF F0 E8. In 1251 they are "При"; in 1252 the same bytes are "Ïðè",
  // which is why the next engine does not match.
  EXPECT_TRUE(Engine(blob, 1251)->MatchRecord(fFull.data()));
  // Without a code page the engine's default, 1252, reads other letters.
  EXPECT_FALSE(Engine(blob)->MatchRecord(fFull.data()));
  // A code page that cannot convert is an operating-system error.
  try {
    // Creation, activation and matching all stand inside the try, so the test does not fix which
    // step raises the error.
    Engine(blob, 9999)->MatchRecord(fFull.data());
    ADD_FAILURE() << "no error";
  } catch (const EqvBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), qvErrOSUnknown);
    EXPECT_EQ(e.GetCustomInfos().Values(qvInfoAction), u"ConvertStringValue");
  }
}

TEST_F(SimpleExpressionFilter, DeepAndSharedExpressionsEvaluate)
{
  // Num = 1000 or Num = 999 or ... or Num = 1: a left-deep chain nearly as
  // long as a blob can hold.
  auto chain = Blob([](B& b) {
    // Start of the chain and its innermost left operand. Each pass of the loop puts the chain so
    // far on the left of a new "or", so Num = 1 ends up outermost. That gives 999 nested "or"
    // nodes, well within the depth limit tested further down.
    TFilterNode* node = C(b, EQ, ffNum, b.ConstInt32(1000));
    for (int32_t i = 999; i >= 1; --i)
      node = b.Binary(OR, node, C(b, EQ, ffNum, b.ConstInt32(i)));
    return node;
  });
  // Makes sure that the blob is really long. Total size and offsets in a blob are 16-bit values,
  // so 65535 bytes is the ceiling.
  EXPECT_GT(chain.size(), 40000u);
  EXPECT_TRUE(Engine(chain)->MatchRecord(fFull.data()));
  // NULL equals none of the 1000 constants, so no branch can end the "or" chain with true.
  EXPECT_FALSE(Engine(chain)->MatchRecord(fNull.data()));
  // One comparison node used by both sides of an and.
  auto shared = Blob([](B& b) {
    // Sharing a node is not the same as nesting it in itself: this blob must pass the checks that
    // refuse the circular blobs in DamagedBlobsAreRefused.
    TFilterNode* compare = C(b, EQ, ffNum, b.ConstInt32(5));
    return b.Binary(AND, compare, compare);
  });
  EXPECT_TRUE(Engine(shared)->MatchRecord(fFull.data()));
}

// A chain of aDepth unary "not" nodes over a continue node.
std::vector<uint8_t> NotChain(int aDepth)
{
  B b;
  TFilterNode* node = b.Continue(true);
  // The chain nests aDepth + 1 nodes, counting the continue node. An even aDepth leaves its True
  // as it is and an odd one inverts it.
  for (int i = 0; i < aDepth; ++i)
    node = b.Unary(NOT, node);
  return b.Build(node);
}

// Overwrites a 16-bit field of the blob, low byte first: 0x4000 is stored as 00 40. Both aAt and
// aAt + 1 must lie inside aBlob.
void PutU16(std::vector<uint8_t>& aBlob, size_t aAt, uint16_t aValue)
{
  aBlob[aAt] = static_cast<uint8_t>(aValue);
  aBlob[aAt + 1] = static_cast<uint8_t>(aValue >> 8);
}

// Each row patches one field of a valid blob and expects creation to fail with qvErrInvalidFilter.
// The patches address the header (total size at 2, node area at 6, literal area at 8) or a node at
// 10 plus its offset, so the compare node's first operand is at byte 22.
TEST_F(SimpleExpressionFilter, DamagedBlobsAreRefused)
{
  // Num = 5: compare node at 0 (operands at +12, +14), field node at 16,
  // constant node at 28 (size at +10, value at +12); nodes start at 10.
  const std::vector<uint8_t> good = Blob([](B& b) { return C(b, EQ, ffNum, b.ConstInt32(5)); });
  // The patches rely on this exact layout. If the builder lays out nodes differently, the test
  // stops here and does not patch the wrong bytes.
  ASSERT_EQ(good.size(), 58u);
  // not (not continue): unary at 0 and 10, continue at 20.
  const std::vector<uint8_t> nots = NotChain(2);
  // Damage changes a copy of Base, so good and nots can serve several rows.
  struct TDamage {
    const char* What;
    std::vector<uint8_t> Base;
    std::function<void(std::vector<uint8_t>&)> Damage;
  };
  // Operand offset 44 is the narrow case: the node would start at byte 54 of 58, inside the blob
  // but with four bytes left for it. The last row leaves its blob untouched, since 2049 "not"
  // nodes over the continue node are refused for their depth alone.
  const TDamage cases[] = {
      {"shorter than its header", good, [](auto& blob) { blob.resize(9); }},
      {"total size below the header", good, [](auto& blob) { PutU16(blob, 2, 9); }},
      {"cut short", good, [](auto& blob) { blob.pop_back(); }},
      {"total size cuts the literals", good, [](auto& blob) { PutU16(blob, 2, 57); }},
      {"node area behind the end", good, [](auto& blob) { PutU16(blob, 6, 0xFFF0); }},
      {"operand node behind the end", good, [](auto& blob) { PutU16(blob, 10 + 12, 0x4000); }},
      {"operand node across the end", good, [](auto& blob) { PutU16(blob, 10 + 14, 44); }},
      {"constant value behind the end", good, [](auto& blob) { PutU16(blob, 10 + 28 + 10, 100); }},
      {"literal area behind the end", good, [](auto& blob) { PutU16(blob, 8, 0xFFF0); }},
      {"a node inside itself", nots, [](auto& blob) { PutU16(blob, 10 + 8, 0); }},
      {"two nodes inside each other", nots, [](auto& blob) { PutU16(blob, 10 + 10 + 8, 0); }},
      {"nested 2050 deep", NotChain(2049), [](auto&) {}},
  };
  for (const TDamage& c : cases) {
    std::vector<uint8_t> blob = c.Base;
    c.Damage(blob);
    // The descriptor takes the damaged bytes without parsing them. It is created outside the try,
    // so an exception from here would fail the test.
    TOwned<TqvSimpleExpressionFilterDescriptor> descriptor(
        platform::Create<TqvSimpleExpressionFilterDescriptor>(blob, -1));
    TCaughtCode caught;
    try {
      // Nothing is activated or matched: the refusal has to come from creation itself.
      TOwned<TqvBaseFilterEngine> engine(TqvBaseFilterEngine::CreateForDescriptor(
          TqvBaseFilterEngine::ClassInfo, descriptor.get(), fTable.Fields()));
    } catch (const EqvSimpleExpressionFilterEngineException& e) {
      caught = {true, e.GetErrorCode()};
    }
    // Checked after the handler, so a row whose blob is accepted fails with its name and the loop
    // goes on.
    EXPECT_TRUE(caught.Raised) << c.What;
    EXPECT_EQ(caught.Code, qvErrInvalidFilter) << c.What;
  }
  // The deepest nesting accepted: 2047 "not" over a continue node.
  EXPECT_FALSE(Engine(NotChain(2047))->MatchRecord(fFull.data()));
  // One "not" fewer turns the result round. Both answers together show that evaluation gets down
  // to the continue node and inverts at each level.
  EXPECT_TRUE(Engine(NotChain(2046))->MatchRecord(fFull.data()));
}

// ---------------------------------------------------------------------------
// Descriptor and engine

// The class data of the stream form: version, expression, text, code page.
std::string ClassData(uint8_t aVersion, const std::vector<uint8_t>& aExpression, std::u16string_view aText,
                      int32_t aCodePage)
{
  // This is put together without the descriptor's own code and so serves as an independent
  // reference. Numbers are stored low byte first. Version 1 ends after the expression, 3 adds the
  // text and 4 adds text and code page, even if they are empty or -1. Version 2 has 8-bit text and
  // is not produced here; its test spells out the bytes.
  std::string out(1, static_cast<char>(aVersion));
  out += static_cast<char>(aExpression.size() & 0xFF);
  out += static_cast<char>(aExpression.size() >> 8);
  out.append(aExpression.begin(), aExpression.end());
  if (aVersion >= 3) {
    // The count is in UTF-16 units and not in bytes: u"ab" gives 02 00 followed by four bytes.
    out += static_cast<char>(aText.size() & 0xFF);
    out += static_cast<char>(aText.size() >> 8);
    for (char16_t c : aText) {
      out += static_cast<char>(c & 0xFF);
      out += static_cast<char>(c >> 8);
    }
  }
  // The cast to unsigned keeps the shifts well defined for a negative code page; -1 comes out as
  // four FF bytes.
  if (aVersion == 4)
    for (int i = 0; i < 4; ++i)
      out += static_cast<char>(static_cast<uint32_t>(aCodePage) >> (8 * i));
  return out;
}

// Name under which the descriptor is found in a stream, after its length byte: 0x23 is 35
// characters.
const std::string kName = "\x23TqvSimpleExpressionFilterDescriptor";

// Reads class data without the class name in front, through the stream constructor. The stream
// works on a local copy that has to live until the constructor is done.
TOwned<TqvSimpleExpressionFilterDescriptor> ReadClassData(const std::string& aBytes)
{
  std::string copy = aBytes;
  TqvStaticMemoryStream stream(copy.data(), static_cast<int32_t>(copy.size()));
  TOwned<TqvSimpleExpressionFilterDescriptor> descriptor(
      platform::Create<TqvSimpleExpressionFilterDescriptor>(&stream));
  // The reader must consume exactly its own bytes; one that stops early or runs on would leave the
  // stream at the wrong place for whatever follows.
  EXPECT_EQ(stream.Position(), static_cast<int64_t>(copy.size()));
  return descriptor;
}

// Returns class name and class data as written for aVersion. The length is given explicitly
// because the data contains zero bytes, at which a plain C string would end.
std::string Written(TqvBaseFilterDescriptor& aDescriptor, int32_t aVersion)
{
  TqvMemoryStream stream;
  EXPECT_EQ(aDescriptor.WriteToStream(&stream, aVersion), qvErrNone);
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

// The writer picks the lowest form that holds the data, as far as the stream version permits it.
// At 30400 a code page leads to form 4, while 30001 ends at form 3, so the code page is dropped
// there: "both" falls to 3 and "code page" to 1.
TEST_F(SimpleExpressionFilter, DescriptorStreamFormPerTextAndCodePage)
{
  const std::vector<uint8_t> expression = Blob([](B& b) { return C(b, LT, ffNum, b.ConstInt32(5)); });
  const std::u16string text = u"Num < 5";
  struct TCase {
    const char* What;
    std::u16string Text;
    int32_t CodePage;
    int32_t StreamVersion;
    uint8_t Version;
  };
  const TCase cases[] = {
      {"neither", u"", -1, 30400, 1},         {"neither, 30001", u"", -1, 30001, 1},
      {"text", text, -1, 30400, 3},           {"text, 30001", text, -1, 30001, 3},
      {"code page", u"", 1252, 30400, 4},     {"code page, 30001", u"", 1252, 30001, 1},
      {"both", text, 1252, 30400, 4},         {"both, 30001", text, 1252, 30001, 3},
  };
  for (const TCase& c : cases) {
    // The text comes only from a stream: read the fullest form first.
    auto descriptor = ReadClassData(ClassData(4, expression, c.Text, c.CodePage));
    // The source was read from form 4, yet the form written follows the data it holds: without
    // text and code page it is 1.
    const std::string bytes = Written(*descriptor, c.StreamVersion);
    EXPECT_EQ(bytes, kName + ClassData(c.Version, expression, c.Text, c.CodePage)) << c.What;

    std::string copy = bytes;
    TqvStaticMemoryStream stream(copy.data(), static_cast<int32_t>(copy.size()));
    TqvBaseFilterDescriptor* read = nullptr;
    ASSERT_EQ(TqvBaseFilterDescriptor::ReadFromStream(&stream, read), qvErrNone) << c.What;
    // Takes ownership of the object that ReadFromStream returned through read.
    TOwned<TqvSimpleExpressionFilterDescriptor> back(platform::As<TqvSimpleExpressionFilterDescriptor>(read));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(*back->GetExpression(), expression) << c.What;
    EXPECT_EQ(back->GetFilterText(), c.Text) << c.What;
    // Forms 1 and 3 have no place for a code page, so it reads back as -1: "both, 30001" keeps its
    // text but loses 1252.
    EXPECT_EQ(back->GetCodePage(), c.Version == 4 ? c.CodePage : -1) << c.What;
  }
}

TEST_F(SimpleExpressionFilter, DescriptorReadsVersionTwoAndRefusesDamagedStreams)
{
  // These bytes are no usable filter expression. The descriptor stores them all the same, for it
  // is the engine that parses.
  const std::vector<uint8_t> expression = {1, 2, 3};
  // Version 2: 8-bit text in the system code page after the expression.
  auto v2 = ReadClassData(std::string("\x02\x03\x00\x01\x02\x03\x05\x00Gr\xF6\xDF"
                                      "e",
                                      13));
  // The 13 bytes were version 2, length 3, the expression, length 5 and the text. The literal is
  // split before "e" because \xDF followed by e would be read as one longer hex escape.
  EXPECT_EQ(*v2->GetExpression(), expression);
  EXPECT_EQ(v2->GetFilterText(), u"Gr\u00F6\u00DFe");
  EXPECT_EQ(v2->GetCodePage(), -1);

  // 16 bytes: version, 2 + 3 for the expression, 2 + 4 for the text and 4 for the code page. Cut
  // at 4 it holds one of three expression bytes; cut at 8 it ends right after the text length.
  const std::string full = ClassData(4, expression, u"ab", 1252);
  // Versions 0 and 5 lie just outside the known range of 1 to 4. Strings with zero bytes need the
  // explicit length. The last row promises three characters of text and brings two.
  const std::string damaged[] = {
      "",
      std::string("\x00\x00\x00", 3),
      std::string("\x05\x00\x00", 3),
      full.substr(0, 4),                    // expression cut short
      full.substr(0, 8),                    // text cut short
      full.substr(0, full.size() - 1),      // code page cut short
      std::string("\x02\x00\x00\x03\x00", 5) + "ab",  // 8-bit text cut short
  };
  for (const std::string& bytes : damaged) {
    std::string copy = bytes;
    TqvStaticMemoryStream stream(copy.data(), static_cast<int32_t>(copy.size()));
    try {
      // Reached in full only if the damaged stream is accepted; Free then releases the object
      // before the failure is reported.
      platform::Create<TqvSimpleExpressionFilterDescriptor>(&stream)->Free();
      ADD_FAILURE() << "read " << bytes.size() << " bytes";
    } catch (const EqvSimpleExpressionFilterDescriptorException& e) {
      EXPECT_EQ(e.GetErrorCode(), qvErrIncompatibleStream);
    }
    // Read by class name, the failure is the family's 12289.
    std::string named = kName + bytes;
    TqvStaticMemoryStream namedStream(named.data(), static_cast<int32_t>(named.size()));
    TqvBaseFilterDescriptor* read = nullptr;
    EXPECT_EQ(TqvBaseFilterDescriptor::ReadFromStream(&namedStream, read), qvErrNotSupported);
    // A failed read must not hand a partly built object to the caller.
    EXPECT_EQ(read, nullptr);
  }
}

TEST_F(SimpleExpressionFilter, DescriptorFromBufferTakesTheBlobsTotalSize)
{
  std::vector<uint8_t> blob = Blob([](B& b) { return C(b, EQ, ffNum, b.ConstInt32(5)); });
  std::vector<uint8_t> buffer = blob;
  // CreateFromBuffer is told no length, so it has to go by the total size in the blob's header.
  // The two extra bytes must not turn up in the expression.
  buffer.insert(buffer.end(), {0xEE, 0xEE});
  TOwned<TqvSimpleExpressionFilterDescriptor> descriptor(
      TqvSimpleExpressionFilterDescriptor::CreateFromBuffer(buffer.data(), 1252));
  EXPECT_EQ(*descriptor->GetExpression(), blob);
  EXPECT_EQ(descriptor->GetCodePage(), 1252);
  EXPECT_TRUE(descriptor->GetFilterText().empty());

  TOwned<TqvSimpleExpressionFilterDescriptor> none(TqvSimpleExpressionFilterDescriptor::CreateFromBuffer(nullptr, -1));
  EXPECT_TRUE(none->GetExpression()->empty());
  // The total size at offset 2 is 0, which gives an empty expression, as a null buffer does. The
  // array ends right behind that field, so nothing beyond it may be read.
  const uint8_t zeroSize[4] = {1, 0, 0, 0};
  TOwned<TqvSimpleExpressionFilterDescriptor> zero(TqvSimpleExpressionFilterDescriptor::CreateFromBuffer(zeroSize, -1));
  EXPECT_TRUE(zero->GetExpression()->empty());
}

TEST_F(SimpleExpressionFilter, EngineTakesCodePageGivesDescriptorAndClones)
{
  const std::vector<uint8_t> blob = Blob([](B& b) { return C(b, EQ, ffNum, b.ConstInt32(5)); });
  // 0x104E3 without its upper bits is 0x04E3, which is 1251.
  auto given = Engine(blob, 0x104E3);  // only the low 16 bits count: 1251
  auto* engine = platform::As<TqvSimpleExpressionFilterEngine>(given.get());
  ASSERT_NE(engine, nullptr);
  EXPECT_TRUE(engine->GetCodePageGiven());
  EXPECT_EQ(engine->GetCodePage(), 1251);
  TOwned<TqvBaseFilterDescriptor> descriptor(engine->CreateDescriptor());
  auto* simple = platform::As<TqvSimpleExpressionFilterDescriptor>(descriptor.get());
  ASSERT_NE(simple, nullptr);
  EXPECT_EQ(simple->GetCodePage(), 1251);
  EXPECT_EQ(*simple->GetExpression(), blob);

  auto defaulted = Engine(blob);
  auto* plain = platform::As<TqvSimpleExpressionFilterEngine>(defaulted.get());
  EXPECT_FALSE(plain->GetCodePageGiven());
  EXPECT_EQ(plain->GetCodePage(), 1252);
  TOwned<TqvBaseFilterDescriptor> plainDescriptor(plain->CreateDescriptor());
  // The engine works with 1252 but hands out -1 again, so a default does not turn into a fixed
  // code page when a filter is taken from one engine to another.
  EXPECT_EQ(platform::As<TqvSimpleExpressionFilterDescriptor>(plainDescriptor.get())->GetCodePage(), -1);

  // A clone is an independent engine in the same state over its own source.
  TFilterTable other;
  TOwned<TqvBaseFilterEngine> clone(engine->Clone(other.Fields()));
  EXPECT_EQ(&clone->ClassType(), &TqvSimpleExpressionFilterEngine::ClassInfo);
  EXPECT_TRUE(clone->GetActive());
  EXPECT_EQ(clone->GetFieldsSource(), other.Fields());
  EXPECT_TRUE(clone->MatchRecord(fFull.data()));
  EXPECT_FALSE(clone->MatchRecord(fNull.data()));
  // Deactivating the source must not reach the clone, which would happen if the two shared their
  // state.
  engine->DeactivateFilter(nullptr);
  EXPECT_TRUE(clone->GetActive());

  // Only its own descriptor class makes the engine.
  TOwned<TqvCallbackFilterDescriptor> callback(platform::Create<TqvCallbackFilterDescriptor>(0, nullptr));
  EXPECT_THROW(platform::Create<TqvSimpleExpressionFilterEngine>(callback.get(), fTable.Fields()),
               platform::EInvalidCast);
}

}  // namespace
}  // namespace qvsdFilterEngineSimpleExpression_test
}  // namespace quill
