// The execution context: variables, defaults, and the scopes of BREAK,
// CONTINUE and RETURN.
#include <gtest/gtest.h>

#include "engine/sql/statements/qvsqlBaseContext.h"
#include "platform/Guid.h"
#include "tests/engine/sql/statements/SqlTestHelpers.h"

namespace quill::sqltest {
namespace qvsqlBaseContext_test {
namespace {

using platform::Variant;

// A variable definition whose default is chosen by Kind; the literal counts for kind 1. The
// context keeps the address, as the FindVariable check below shows, so the tests declare their
// definitions before the context.
struct TDefinition : IqvSqlVariableDefinition {
  explicit TDefinition(uint8_t aKind, Variant aLiteral = Variant::Null()) : Kind(aKind), Literal(std::move(aLiteral)) {}
  uint8_t GetDefaultKind() const override { return Kind; }
  void GetDefaultLiteralValue(TqvSqlContext&, Variant& aValue) override { aValue = Literal; }
  TqvFieldType GetDataType() const override { return qvtInt32; }
  int32_t GetSize() const override { return 4; }
  int32_t GetDecimals() const override { return 0; }
  uint8_t Kind;
  Variant Literal;
};

TEST(SqlContextTest, VariablesIgnoreCaseAndUnknownNamesRaise)
{
  // Kind 0 means no default, so the variable starts as NULL; kind 1 takes the literal, here 42.
  TDefinition none(0), constant(1, Variant(42));
  TqvSqlContext context(nullptr, 45000.25);
  EXPECT_EQ(context.IndexOfVariable(u"x"), -1);
  EXPECT_EQ(context.FindVariable(u"x"), nullptr);
  // Handed over unsorted, with a duplicate that is ignored.
  context.DeclareVariables({{u"Zeta", &none}, {u"alpha", &constant}, {u"ZETA", &constant}});
  EXPECT_EQ(context.GetVariableCount(), 2);
  Variant value;
  context.GetValue(u"ALPHA", value);
  EXPECT_EQ(value.AsInteger(), 42);
  context.GetValue(u"zeta", value);
  // NULL and not 42: of "Zeta" and "ZETA" the first declaration was kept, and the later one did
  // not replace its definition.
  EXPECT_TRUE(value.IsNull());
  context.SetValue(u"zEta", Variant(u"neu"), nullptr);
  IqvSqlVariableDefinition* definition = nullptr;
  // Besides the value, the lookup can hand out the definition; the pointer for it may be left out,
  // as in the call at the top.
  Variant* stored = context.FindVariable(u"ZETA", &definition);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->AsString(), u"neu");
  EXPECT_EQ(definition, &none);
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { context.GetValue(u"beta", value); }),
            u"Error in TqvSqlContext.GetValue - local variable beta not found");
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { context.SetValue(u"beta", value, nullptr); }),
            u"Error in TqvSqlContext.SetValue - local variable beta not found");
  // SetDefaultValue reports under the name SetValue; the test pins that text.
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { context.SetDefaultValue(u"beta"); }),
            u"Error in TqvSqlContext.SetValue - local variable beta not found");
  // The lookups that only ask answer an unknown name with -1 or null, while reading or setting a
  // value raises.
  EXPECT_EQ(context.GetVariableLocale(u"beta"), nullptr);
}

TEST(SqlContextTest, DefaultKindsShareOneStatementTime)
{
  TDefinition date(3), time(4), stamp(5), guid(6), other(7);
  // The whole part is the day and the fraction the time of day, .75 being 18:00. All time defaults
  // are cut from this one value: kind 3 gives 45000.0, kind 4 gives 0.75 and kind 5 both.
  TqvSqlContext context(nullptr, 45000.75);
  context.DeclareVariables({{u"d", &date}, {u"g", &guid}, {u"o", &other}, {u"s", &stamp}, {u"t", &time}});
  Variant d, t, s, g, o;
  // Nothing has set these variables: declaring them already applied the defaults.
  context.GetValue(u"d", d);
  context.GetValue(u"t", t);
  context.GetValue(u"s", s);
  context.GetValue(u"g", g);
  context.GetValue(u"o", o);
  EXPECT_DOUBLE_EQ(d.AsDouble(), 45000.0);
  EXPECT_DOUBLE_EQ(t.AsDouble(), 0.75);
  EXPECT_DOUBLE_EQ(s.AsDouble(), 45000.75);
  EXPECT_EQ(d.Type(), platform::varDate);
  // Kind 7 has no default value of its own and ends up as NULL.
  EXPECT_TRUE(o.IsNull());
  std::u16string first = g.AsString();
  EXPECT_EQ(first.size(), platform::GUIDTextLength);
  EXPECT_NO_THROW(platform::StringToGUID(first));
  context.SetDefaultValue(u"g");
  context.GetValue(u"g", g);
  EXPECT_NE(g.AsString(), first) << "a new GUID at each default";
}

TEST(SqlContextTest, ScopesOfBreakContinueAndReturn)
{
  using K = std::vector<uint8_t>;
  enum class Op { Break, Continue, Return };
  struct Case {
    const char* Name;
    K Scopes;  // outermost first
    Op Operation;
    std::u16string Message;                 // empty: succeeds
    std::vector<bool> Terminated;           // per scope after the operation
    std::vector<bool> AtEnd;                // position moved to the end
  };
  // Kind 2 is a loop, 0 a routine body and 1 a plain block. The search runs from the innermost
  // scope outwards. BREAK in {0, 2, 1} ends the block and the loop and leaves the routine alone;
  // CONTINUE moves the loop to its end without terminating it, so that it can go round again. If
  // no matching scope is found, all scopes have been ended by the time the exception comes.
  const Case cases[] = {
      {"BREAK in an IF in a WHILE", {0, 2, 1}, Op::Break, u"", {false, true, true}, {false, true, true}},
      {"BREAK outside loops", {0, 1}, Op::Break, u"BREAK may not appear outside loops", {true, true}, {true, true}},
      {"CONTINUE in a nested block", {0, 2, 1}, Op::Continue, u"", {false, false, true}, {false, true, true}},
      {"CONTINUE outside loops", {0, 1}, Op::Continue, u"CONTINUE may not appear outside loops", {true, true},
       {true, true}},
      {"RETURN in two loops", {0, 2, 2}, Op::Return, u"", {true, true, true}, {true, true, true}},
      {"RETURN in a routine called from a routine", {0, 0, 2}, Op::Return, u"", {false, true, true},
       {false, true, true}},
      {"RETURN without a routine body", {1, 2}, Op::Return, u"RETURN may not appear outside loops", {true, true},
       {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TqvSqlContext context(nullptr, 0);
    std::vector<TqvSqlExecScope*> scopes;
    for (uint8_t kind : c.Scopes) {
      auto scope = std::make_unique<TqvSqlExecScope>(kind);
      // One step into a list of five puts the scope at position 0, so that a jump to the end can
      // be seen.
      scope->SetEnd(5);
      scope->Next();
      // The context takes ownership in the next step. The plain pointers stay valid because the
      // operations only mark scopes and nothing is popped before the checks.
      scopes.push_back(scope.get());
      context.PushScope(std::move(scope));
    }
    std::u16string message;
    // ContinueLoop returns the loop it continues: scopes[1] in the case {0, 2, 1}. In {0, 1} it
    // raises before the comparison.
    try {
      if (c.Operation == Op::Break)
        context.BreakLoop();
      else if (c.Operation == Op::Continue)
        EXPECT_EQ(context.ContinueLoop(), scopes[1]);
      else
        context.ReturnFromRoutine();
    } catch (const EqvInternalSQLException& e) {
      message = e.Message();
    }
    EXPECT_EQ(message, c.Message);
    for (size_t i = 0; i < scopes.size(); ++i) {
      EXPECT_EQ(scopes[i]->IsTerminated(), c.Terminated[i]) << "scope " << i;
      EXPECT_EQ(scopes[i]->GetPosition() == scopes[i]->GetEnd(), c.AtEnd[i]) << "scope " << i;
    }
  }
}

TEST(SqlContextTest, ScopeStackRunsAStatementList)
{
  TqvSqlContext context(nullptr, 0);
  EXPECT_FALSE(context.HasScope());
  EXPECT_THROW(context.PopScope(), platform::EAssertionFailed);
  context.PushScope(qvScopeLoopBody);
  // The end is exclusive and a new scope stands before its first statement, so an end of 2 yields
  // positions 0 and 1.
  context.SetScopeEnd(2);
  std::vector<int32_t> positions;
  while (context.NextInScope())
    positions.push_back(context.GetScopePosition());
  EXPECT_EQ(positions, (std::vector<int32_t>{0, 1}));
  // Running off the end is not termination; only BREAK, CONTINUE or RETURN mark a scope that way.
  EXPECT_FALSE(context.IsScopeTerminated());
  context.PopScope();
  EXPECT_FALSE(context.HasScope());
  // Used without a context: the scope itself refuses a restart if it is not a loop.
  TqvSqlExecScope block(qvScopeStatementBlock);
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { block.RestartLoop(); }), u"Continue is not allowed here");
}

}  // namespace
}  // namespace qvsqlBaseContext_test
}  // namespace quill::sqltest
