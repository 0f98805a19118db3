// Field references that call functions: a function shadows a column of its
// name, the checks of a call with their texts, values through the bound
// built-in, and the result size of each call kept by its reference.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlFunctionOrganizer.h"
#include "tests/engine/sql/expressions/SqlTreeTestSupport.h"

namespace quill::sqltest {
namespace qvsqlFieldRefFunction_test {
namespace {

using platform::Variant;

// A stored procedure as the routine dictionary hands it out.
class TFakeCallProc : public TqvSqlCREATE {
  QV_SQL_NODE(TFakeCallProc)
 public:
  explicit TFakeCallProc(TqvSqlNode* aParent) : TqvSqlCREATE(aParent) {}
  void Assign(const TqvSqlNode&) override {}
  bool IsEqual(const TqvSqlNode& aOther) const override { return EqualCandidate<TFakeCallProc>(aOther) != nullptr; }
  // Nothing is loaded or saved because the node holds no data; the test needs only its class and
  // the name it is stored under.
  void LoadFromPSM(TqvSqlPSMReader&) override {}
  void SaveToPSM(TqvSqlPSMWriter&) const override {}
  std::u16string ToString() const override { return u"proc"; }
  void ForEachNode(TqvSqlNodeCallback, void*, void*, bool) override {}
  void Bind(bool, TqvSqlContext&) override {}
  TqvErrorCode Execute(TqvSqlContext&, TqvSqlExecResult&) override { return 0; }
  bool ReferencesTable(std::u16string_view) override { return false; }
  bool ReferencesColumn(std::u16string_view, std::u16string_view) override { return false; }
  bool Simplify() override { return false; }
  void Unbind() override {}
};
QV_IMPLEMENT_SQL_NODE(TFakeCallProc, TqvSqlCREATE)

class FieldRefFunctionTest : public SqlTreeTest {
 protected:
  FieldRefFunctionTest()
  {
    Statement->SetDatabase(&Database);
    // The column is named like the built-in on purpose. Its value 7 cannot be mistaken for the
    // function's result, so a value alone tells which of the two was bound.
    Database.AddTable(u"t").Column(u"PI", qvtInt32).Row({Variant(7)});
    Open(u"t").First();
  }

  // A column factor over the tokens of aText ("name", "table.name" or
  // "\"name\""), calling with the given arguments when there are any.
  TqvSqlOwned<TqvSqlSimpleExpression> RefOf(std::u16string aText, const std::vector<TFactorMaker>& aArgs = {})
  {
    // A qualified name gives three tokens, the table, the dot and the field, while a plain or
    // quoted name gives one. The field is the last token in both forms, and the table token is set
    // only for three.
    std::vector<const TqvSqlToken*> tokens = Tokens(std::move(aText));
    TqvSqlOwned<TqvSqlSimpleExpression> expression(Expr(Statement, [&](TqvSqlTerm* aTerm) {
      auto* factor = platform::Create<TqvSqlFacColumn>(aTerm);
      auto* ref = platform::Create<TqvSqlFieldRef>(factor);
      if (tokens.size() == 3)
        ref->SetTableToken(tokens[0]);
      ref->SetFieldToken(tokens.back());
      for (const TFactorMaker& arg : aArgs)
        ref->AddArgument(Expr(ref, arg));
      factor->SetFieldRef(ref);
      return factor;
    }));
    return expression;
  }
  static TqvSqlFieldRef& RefIn(TqvSqlSimpleExpression& aExpression)
  {
    // The cast holds only for expressions made by RefOf, whose single factor is a TqvSqlFacColumn.
    return *static_cast<TqvSqlFacColumn*>(aExpression.GetSingleFactor())->GetFieldRef();
  }
  // The size is passed apart from the text, so a three-letter text can declare size 20. That lets
  // a test tell the declared size from the length of the value.
  static TFactorMaker Text(std::u16string aText, int32_t aSize)
  {
    return [=](TqvSqlTerm* aTerm) {
      auto* factor = platform::Create<TFakeFactor>(aTerm);
      factor->Value = Variant(aText);
      factor->Type = qvtNullString;
      factor->Size = aSize;
      return factor;
    };
  }
};

TEST_F(FieldRefFunctionTest, AnUnqualifiedUnquotedNameIsTheFunctionBeforeTheColumn)
{
  auto call = RefOf(u"PI");
  EXPECT_DOUBLE_EQ(Value(*call).AsDouble(), M_PI);
  EXPECT_NE(RefIn(*call).GetFunction(), nullptr);
  EXPECT_EQ(RefIn(*call).GetDataType(&Context), qvtDouble);
  EXPECT_EQ(RefIn(*call).GetDecimals(&Context), 5);

  // A table name in front or quotes around the name rule the function out: both spellings read the
  // column and bind no function.
  for (const char16_t* column : {u"t.PI", u"\"PI\""}) {
    auto ref = RefOf(column);
    EXPECT_EQ(Value(*ref).AsInteger(), 7);
    EXPECT_EQ(RefIn(*ref).GetFunction(), nullptr);
  }
}

TEST_F(FieldRefFunctionTest, CallsTakeTheirTypeByTheResultRuleAndEvaluateTheArguments)
{
  // ABS takes the type of its argument, so a 16-bit argument gives a 16-bit result. As the
  // argument is constant, the call counts as invariant.
  auto abs = RefOf(u"ABS", {Fake(Variant(-5), qvtInt16)});
  EXPECT_EQ(Value(*abs).AsInteger(), 5);
  EXPECT_EQ(RefIn(*abs).GetDataType(&Context), qvtInt16);
  EXPECT_TRUE(RefIn(*abs).IsInvariant(&Context, true));

  // 7 mod 4 is 3. The result type is the 64-bit one of the second argument, and the lower-case
  // name finds the function too.
  auto mod = RefOf(u"mod", {Int(7), Fake(Variant(int64_t(4)), qvtInt64)});
  EXPECT_EQ(Value(*mod).AsInteger(), 3);
  EXPECT_EQ(RefIn(*mod).GetDataType(&Context), qvtInt64);

  auto rows = RefOf(u"ROWSREAD");
  // Set after the reference was built, so the value must be fetched on evaluation. For the same
  // reason the call is not invariant even without arguments.
  Context.SetRowsRead(3);
  EXPECT_EQ(Value(*rows).AsInteger(), 3);
  EXPECT_FALSE(RefIn(*rows).IsInvariant(&Context, true));

  // The argument is typed once, as the type evaluation sees it; its values
  // are read on every evaluation.
  int32_t reads = 0;
  auto upper = RefOf(u"UPPER", {Fake(Variant(u"abc"), qvtNullString, &reads)});
  EXPECT_EQ(Value(*upper).AsString(), u"ABC");
  EXPECT_EQ(Value(*upper).AsString(), u"ABC");
  EXPECT_EQ(reads, 2);

  auto user = RefOf(u"CURRENT_USER");
  EXPECT_EQ(Value(*user).AsString(), u"tester");
}

TEST_F(FieldRefFunctionTest, RefusedCallsNameTheFunctionAndThePosition)
{
  // Building the call with a wrong argument count succeeds; the refusal comes when the type is
  // asked for. The position in the message is that of the name, which starts its text.
  auto tooMany = RefOf(u"ABS", {Int(1), Int(2)});
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { RefIn(*tooMany).GetDataType(&Context); }),
            u"Incorrect number of arguments between declaration and use:ABS at line 1, pos 1");
  // A refused call leaves no function bound to the reference.
  EXPECT_EQ(RefIn(*tooMany).GetFunction(), nullptr);
  auto none = RefOf(u"ABS");
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { RefIn(*none).GetDataType(&Context); }),
            u"Incorrect number of arguments between declaration and use:ABS at line 1, pos 1");

  // The class stays registered from before the procedure is stored until after the last reference
  // to it has been resolved.
  RegisterSqlNodeClass(TFakeCallProc::ClassInfo);
  TqvSqlOwned<TFakeCallProc> proc(platform::Create<TFakeCallProc>(nullptr));
  Database.Dictionary().Resolvers().StoredProcs()->StoreProcedure(&Database, u"MyProc", *proc, u"", u"");
  // The name does resolve, but to a procedure, so the message differs from that of a wrong
  // argument count.
  auto call = RefOf(u"MyProc");
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { RefIn(*call).GetDataType(&Context); }),
            u"Stored procedures can not be called this way");
  UnregisterSqlNodeClass(TFakeCallProc::ClassInfo);
}

// UPPER's size is that of its argument in each call: two references over
// arguments of different sizes, bound in two threads at once, each read
// their own.
TEST_F(FieldRefFunctionTest, EachCallKeepsItsOwnDerivedSize)
{
  // wide and other call the same built-in with sizes 20 and 5. If the size were kept in the shared
  // function node, one call would read the size of the other.
  auto wide = RefOf(u"UPPER", {Text(u"abc", 20)});
  auto narrow = RefOf(u"LOWER", {Text(u"ABC", 5)});
  auto other = RefOf(u"UPPER", {Text(u"x", 5)});
  // Both references are resolved here, before the threads start; the loops then do nothing but ask
  // for the size.
  ASSERT_TRUE(RefIn(*wide).Resolve(nullptr, true));
  ASSERT_TRUE(RefIn(*other).Resolve(nullptr, true));
  EXPECT_EQ(RefIn(*narrow).GetSize(nullptr), 5);
  // Each flag is written by one thread only and read after the joins, so plain bools are enough.
  bool wideRight = true, otherRight = true;
  std::thread first([&] {
    // The flag latches: after the first wrong size it stays false, and the short circuit makes no
    // further calls.
    for (int i = 0; i < 2000; ++i)
      wideRight = wideRight && RefIn(*wide).GetSize(nullptr) == 20;
  });
  std::thread second([&] {
    for (int i = 0; i < 2000; ++i)
      otherRight = otherRight && RefIn(*other).GetSize(nullptr) == 5;
  });
  first.join();
  second.join();
  EXPECT_TRUE(wideRight);
  EXPECT_TRUE(otherRight);

  // The size follows from the value 12345, which has five digits.
  auto toString = RefOf(u"TOSTRING", {Int(12345)});
  EXPECT_EQ(RefIn(*toString).GetSize(&Context), 5);
  // The second argument limits the result: of the six characters four remain, in the size as well
  // as in the value.
  auto toStringLen = RefOf(u"TOSTRINGLEN", {Text(u"abcdef", 6), Int(4)});
  EXPECT_EQ(RefIn(*toStringLen).GetSize(&Context), 4);
  EXPECT_EQ(Value(*toStringLen).AsString(), u"abcd");
}

}  // namespace
}  // namespace qvsqlFieldRefFunction_test
}  // namespace quill::sqltest
