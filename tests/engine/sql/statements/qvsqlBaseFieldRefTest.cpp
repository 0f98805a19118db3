// Field references and column lists: resolution order as a table, quoting
// in texts, equality, stored forms, padded NULLSTRING variables and the
// argument and assignment type matrices.
#include <gtest/gtest.h>

#include <set>

#include "engine/sql/statements/qvsqlBaseColumns.h"
#include "tests/engine/sql/expressions/SqlTreeTestSupport.h"

namespace quill::sqltest {
namespace qvsqlBaseFieldRef_test {

// An ORDER BY-like column over the base column's names and stored form.
class TTestBaseColumn : public TqvSqlBaseColumn {
  // Goes together with QV_IMPLEMENT_SQL_NODE below the class, which names the same class and its
  // base.
  QV_SQL_NODE(TTestBaseColumn)

 public:
  explicit TTestBaseColumn(TqvSqlNode* aParent) : TqvSqlBaseColumn(aParent) {}
  void Assign(const TqvSqlNode& aSource) override { AssignNames(AssignSource<TTestBaseColumn>(aSource)); }
  bool IsEqual(const TqvSqlNode& aOther) const override
  {
    // Gives null for a node of another type, so nodes of different types are unequal and the cast
    // is never attempted on them. The names are compared exactly, including case.
    const auto* other = EqualCandidate<TTestBaseColumn>(aOther);
    return other && other->GetTableName() == GetTableName() && other->GetColumnName() == GetColumnName();
  }
  std::u16string ToString() const override { return u" " + GetTableName() + u"." + GetColumnName(); }
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool) override
  {
    // The node has no children, so it reports just itself, whatever the last flag says.
    aCallback(aUserData, this, aData);
  }
};
QV_IMPLEMENT_SQL_NODE(TTestBaseColumn, TqvSqlBaseColumn)

namespace {

using platform::Variant;

// Describes a variable by type, size and decimals. Its default is NULL; the tests give values
// through the context.
struct TVariable : IqvSqlVariableDefinition {
  TVariable(TqvFieldType aType, int32_t aSize, int32_t aDecimals) : Type(aType), Size(aSize), Decimals(aDecimals) {}
  uint8_t GetDefaultKind() const override { return 0; }
  void GetDefaultLiteralValue(TqvSqlContext&, Variant& aValue) override { aValue = Variant::Null(); }
  TqvFieldType GetDataType() const override { return Type; }
  int32_t GetSize() const override { return Size; }
  int32_t GetDecimals() const override { return Decimals; }
  TqvFieldType Type;
  int32_t Size;
  int32_t Decimals;
};

class FieldRefTest : public SqlTreeTest {
 protected:
  FieldRefTest()
  {
    // The values tell the source of a result: columns hold 1 and 2, variables 10, 20 and 21,
    // external fields 30 and 31. The name x exists in all three places, w as variable and external
    // field.
    Database.AddTable(u"t").Column(u"a", qvtInt32).Column(u"x", qvtInt32).Row({Variant(1), Variant(2)});
    // The row has to be current before a column reference can be evaluated.
    Open(u"t").First();
    // The definitions are members of this class and are handed over by address; they are already
    // constructed when this body runs.
    Context.DeclareVariables({{u"x", &fInt}, {u"v", &fInt}, {u"w", &fInt}, {u"pad", &fPadded}, {u"raw", &fRaw}});
    Context.SetValue(u"x", Variant(10), nullptr);
    Context.SetValue(u"v", Variant(20), nullptr);
    Context.SetValue(u"w", Variant(21), nullptr);
    // External fields: e (index 0) and x, w (index 1); values 30 and 31.
    Context.SetExternalFieldCallbacks(
        [](std::u16string_view aName, TqvFieldType& aType, const TqvLocaleDescriptor*& aLocale, int32_t& aDecimals,
           int32_t& aSize) -> int32_t {
          // The description is filled in for unknown names too; what tells them apart is the
          // result, -1 for unknown and otherwise the index passed to the value callback.
          aType = qvtInt16;
          aLocale = nullptr;
          aDecimals = 0;
          aSize = 2;
          if (platform::SameText(aName, u"e"))
            return 0;
          return platform::SameText(aName, u"x") || platform::SameText(aName, u"w") ? 1 : -1;
        },
        [](int32_t aIndex, Variant& aValue) { aValue = Variant(30 + aIndex); });
  }

  // A column factor over the tokens of aText ("name" or "table.name").
  TqvSqlOwned<TqvSqlSimpleExpression> RefOf(std::u16string aText)
  {
    // "t.x" gives three tokens, the dot being one of them, and "x" gives one. The last token is
    // the field name in both cases.
    std::vector<const TqvSqlToken*> tokens = Tokens(std::move(aText));
    TqvSqlOwned<TqvSqlSimpleExpression> expression(Expr(Statement, [&](TqvSqlTerm* aTerm) {
      auto* factor = platform::Create<TqvSqlFacColumn>(aTerm);
      auto* ref = platform::Create<TqvSqlFieldRef>(factor);
      if (tokens.size() == 3)
        ref->SetTableToken(tokens[0]);
      ref->SetFieldToken(tokens.back());
      factor->SetFieldRef(ref);
      return factor;
    }));
    return expression;
  }
  static TqvSqlFieldRef& RefIn(TqvSqlSimpleExpression& aExpression)
  {
    // Valid only for an expression that consists of a single column factor, as RefOf and Expr with
    // Column build them.
    return *static_cast<TqvSqlFacColumn*>(aExpression.GetSingleFactor())->GetFieldRef();
  }

  TVariable fInt{qvtInt32, 4, 0};
  // Differs from fRaw only in the decimals: with 1 the value is padded to its size of 10
  // characters, with 0 it is left as it is.
  TVariable fPadded{qvtNullString, 10, 1};
  TVariable fRaw{qvtNullString, 10, 0};
};

TEST_F(FieldRefTest, ResolutionOrder)
{
  enum TKind { Column, Variable, External, Error };
  // Value is checked for the kinds that resolve, Message for Error. The position in the message is
  // that of the field token: in "t.v" the v is at 3.
  struct TCase {
    std::u16string Text;
    TKind Kind;
    int32_t Value;
    std::u16string Message;
  } cases[] = {
      {u"x", Column, 2, {}},    // a column shadows the variable and the external field of its name
      {u"t.x", Column, 2, {}},  //
      {u"a", Column, 1, {}},    //
      {u"v", Variable, 20, {}},
      {u"e", External, 30, {}},
      {u"w", External, 31, {}},  // external fields come before variables
      {u"t.v", Error, 0, u"Error in statement: Unable to resolve the identifier \"t\".\"v\" at line 1, pos 3"},
      {u"nope", Error, 0, u"Error in statement: Unable to resolve the identifier \"nope\" at line 1, pos 1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Text.begin(), c.Text.end()));
    TqvSqlOwned<TqvSqlSimpleExpression> expression = RefOf(c.Text);
    TqvSqlFieldRef& ref = RefIn(*expression);
    if (c.Kind == Error) {
      // Asking for the type makes the reference resolve itself and raises if it cannot; the failed
      // attempt leaves it unresolved.
      EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { ref.GetDataType(&Context); }), c.Message);
      EXPECT_FALSE(ref.IsResolved());
      EXPECT_FALSE(ref.Resolve(&Context, false));  // without the raise flag it stays unresolved
      continue;
    }
    // Evaluating the expression resolves the reference, on which the questions below depend.
    EXPECT_EQ(Value(*expression).AsInteger(), c.Value);
    EXPECT_EQ(ref.GetFieldProxy(&Context, true) != nullptr, c.Kind == Column);
    EXPECT_EQ(ref.IsVariable(), c.Kind == Variable);
    EXPECT_EQ(ref.GetExternalIndex() >= 0, c.Kind == External);
    // The external type is the one the callback reports; columns and variables are 32-bit integers
    // here.
    EXPECT_EQ(ref.GetDataType(&Context), c.Kind == External ? qvtInt16 : qvtInt32);
    EXPECT_EQ(ref.IsColumnReference(), c.Kind == Column);
    EXPECT_EQ(ref.IsVariableOrExternalField(), c.Kind != Column);
    // The flag widens the answer: with false only a variable counts as invariant, with true a
    // column does too. An external field never does.
    EXPECT_EQ(ref.IsInvariant(&Context, false), c.Kind == Variable);
    EXPECT_TRUE(ref.IsInvariant(&Context, true) == (c.Kind != External));
    std::u16string name;
    EXPECT_EQ(ref.GetVariableName(&Context, name), c.Kind == Variable);
    // Unresolve lets the reference resolve again (the variable is gone).
    ref.Unresolve();
    EXPECT_FALSE(ref.IsResolved());
  }
}

// A copy in memory (the condition rewrite's) starts unresolved whatever
// its original resolved to, keeps the names and flags, and resolves as the
// original did.
TEST_F(FieldRefTest, CopyStartsUnresolvedWithNamesAndFlags)
{
  // One name for each way to resolve: a qualified column, a plain column, a variable and an
  // external field.
  for (const std::u16string text : {u"t.x", u"a", u"v", u"e"}) {
    SCOPED_TRACE(std::string(text.begin(), text.end()));
    TqvSqlOwned<TqvSqlSimpleExpression> expression = RefOf(text);
    TqvSqlFieldRef& ref = RefIn(*expression);
    // The original is evaluated first so that it is resolved; otherwise the copy would have no
    // state it could wrongly take over.
    const int64_t value = Value(*expression).AsInteger();
    ASSERT_TRUE(ref.IsResolved());
    // Clone returns a general node pointer; release hands the ownership on to the typed holder, so
    // the copy is freed once.
    TqvSqlOwned<TqvSqlSimpleExpression> copy(
        static_cast<TqvSqlSimpleExpression*>(expression->Clone(Statement).release()));
    TqvSqlFieldRef& copyRef = RefIn(*copy);
    EXPECT_FALSE(copyRef.IsResolved());
    EXPECT_EQ(copyRef.GetTableName(), ref.GetTableName());
    EXPECT_EQ(copyRef.GetFieldName(), ref.GetFieldName());
    // Evaluating the copy resolves it, and only then can its kind and index be compared with the
    // original's.
    EXPECT_EQ(Value(*copy).AsInteger(), value);
    EXPECT_EQ(copyRef.IsVariable(), ref.IsVariable());
    EXPECT_EQ(copyRef.GetExternalIndex(), ref.GetExternalIndex());
  }
  TqvSqlOwned<TqvSqlSimpleExpression> expression = RefOf(u"\"a\"");
  TqvSqlFieldRef& ref = RefIn(*expression);
  // The two flags have opposite values in both rounds, so a copy that mixed them up or dropped one
  // would show.
  for (const bool flag : {true, false}) {
    ref.SetColumnOnly(flag);
    ref.SetAllColumns(!flag);
    TqvSqlNodePtr copy = ref.Clone(Statement);
    const auto& copyRef = static_cast<const TqvSqlFieldRef&>(*copy);
    EXPECT_EQ(copyRef.IsColumnOnly(), flag);
    EXPECT_EQ(copyRef.IsAllColumns(), !flag);
    EXPECT_TRUE(copyRef.IsQuoted());
    EXPECT_EQ(copyRef.ToString(), ref.ToString());
  }
}

TEST_F(FieldRefTest, PaddedNullStringVariables)
{
  Context.SetValue(u"pad", Variant(u"ab"), nullptr);
  Context.SetValue(u"raw", Variant(u"ab"), nullptr);
  // Two characters and eight blanks make the declared size of 10.
  EXPECT_EQ(Value(*RefOf(u"pad")).AsString(), u"ab        ");
  EXPECT_EQ(Value(*RefOf(u"raw")).AsString(), u"ab");
  Context.SetValue(u"pad", Variant::Null(), nullptr);
  // NULL is not padded into ten blanks.
  EXPECT_TRUE(Value(*RefOf(u"pad")).IsNull());
}

TEST_F(FieldRefTest, TextsQuoteWhereNeeded)
{
  // Quotes appear for a blank inside the name, a leading digit, a reserved word and a letter
  // outside ASCII. Underscore, @ and digits after the first character need none. Each text begins
  // with a blank, as the node texts do.
  struct TCase {
    std::u16string Table, Column, Text;
  } cases[] = {
      {u"", u"abc", u" abc"},         {u"t", u"abc", u" t.abc"},     {u"", u"a b", u" \"a b\""},
      {u"", u"1a", u" \"1a\""},      {u"t", u"select", u" t.\"select\""}, {u"", u"_x@1", u" _x@1"},
      {u"t", u"\u00e4", u" t.\"\u00e4\""},
  };
  for (const TCase& c : cases) {
    TqvSqlOwned<TqvSqlSimpleExpression> expression(Expr(Statement, Column(c.Table, c.Column)));
    EXPECT_EQ(expression->ToString(), c.Text);
  }
  TqvSqlOwned<TqvSqlSimpleExpression> all(Expr(Statement, Column(u"t", u"")));
  RefIn(*all).SetAllColumns(true);
  EXPECT_EQ(all->ToString(), u" t.*");
  // The qualified name has no leading blank, unlike ToString.
  EXPECT_EQ(RefIn(*all).GetQualifiedName(true, false), u"t.*");
  // A call prints its arguments; without arguments no parentheses.
  TqvSqlOwned<TqvSqlSimpleExpression> call(Expr(Statement, Column(u"", u"f")));
  TqvSqlFieldRef& ref = RefIn(*call);
  // The argument is created with the reference as its parent before it is added to it.
  ref.AddArgument(Expr(&ref, Int(1)));
  ref.AddArgument(Expr(&ref, Column(u"t", u"a")));
  EXPECT_EQ(call->ToString(), u" f(1, t.a)");
}

TEST_F(FieldRefTest, EqualityIgnoresCase)
{
  auto make = [&](std::u16string aTable, std::u16string aColumn) {
    return TqvSqlOwned<TqvSqlSimpleExpression>(Expr(Statement, Column(aTable, aColumn)));
  };
  EXPECT_TRUE(make(u"T", u"A")->IsEqual(*make(u"t", u"a")));
  EXPECT_FALSE(make(u"t", u"a")->IsEqual(*make(u"u", u"a")));
  EXPECT_FALSE(make(u"t", u"a")->IsEqual(*make(u"t", u"b")));
  auto all = make(u"t", u"");
  RefIn(*all).SetAllColumns(true);
  // The other side has an empty column name but not the all-columns flag, and is still equal: the
  // flag is not part of the comparison.
  EXPECT_TRUE(all->IsEqual(*make(u"T", u"")));
  auto call = make(u"", u"f");
  RefIn(*call).AddArgument(Expr(&RefIn(*call), Int(1)));
  // The names agree, but one side has an argument and the other has none.
  EXPECT_FALSE(call->IsEqual(*make(u"", u"f")));
}

// Names read from tokens: a copy shares its original's tokens, other
// tokens are compared by their unquoted texts, and a token stands against
// a name set as text.
TEST_F(FieldRefTest, EqualityOfNamesReadFromTokens)
{
  // t . a u . A t . b "a" t . a
  std::vector<const TqvSqlToken*> tokens = Tokens(u"t.a u.A t.b \"a\" t.a");
  // Blanks give no tokens and each dot gives one, so the indices run from 0 to 12. The assertion
  // is fatal because the lines below use them all the way up.
  ASSERT_EQ(tokens.size(), 13u);
  auto make = [&](const TqvSqlToken* aTable, const TqvSqlToken* aColumn) {
    // Starts with empty names, which the tokens then replace; a missing table token leaves the
    // reference unqualified.
    TqvSqlOwned<TqvSqlSimpleExpression> expression(Expr(Statement, Column(u"", u"")));
    if (aTable)
      RefIn(*expression).SetTableToken(aTable);
    RefIn(*expression).SetFieldToken(aColumn);
    return expression;
  };
  auto ta = make(tokens[0], tokens[2]);
  TqvSqlNodePtr copy = ta->Clone(Statement);
  EXPECT_TRUE(copy->IsEqual(*ta));
  EXPECT_TRUE(ta->IsEqual(*make(tokens[10], tokens[12])));  // the same text again
  EXPECT_FALSE(ta->IsEqual(*make(tokens[3], tokens[5])));   // u.A: another table
  EXPECT_FALSE(ta->IsEqual(*make(tokens[6], tokens[8])));   // t.b: another column
  // One token shared, the other name different.
  EXPECT_FALSE(ta->IsEqual(*make(tokens[0], tokens[8])));
  // The column token is the very same one, so only the table name can make the difference.
  EXPECT_FALSE(ta->IsEqual(*make(tokens[3], tokens[2])));
  // A quoted token and a name set as text; a column token and a table token.
  auto quoted = make(nullptr, tokens[9]);
  // The quotes belong to the token, not to the name: "a" and a are equal, and so is the name A set
  // as text.
  EXPECT_TRUE(quoted->IsEqual(*make(nullptr, tokens[2])));
  EXPECT_TRUE(quoted->IsEqual(*TqvSqlOwned<TqvSqlSimpleExpression>(Expr(Statement, Column(u"", u"A")))));
  // Tokens with different texts differ, even if one of them was read as a table name.
  EXPECT_FALSE(make(nullptr, tokens[2])->IsEqual(*make(nullptr, tokens[0])));
}

TEST_F(FieldRefTest, StoredForms)
{
  TqvSqlOwned<TqvSqlSimpleExpression> expression(Expr(Statement, Column(u"t", u"a b")));
  TqvSqlFieldRef& ref = RefIn(*expression);
  ref.SetDatabaseName(u"db");
  ref.AddArgument(Expr(&ref, Int(7)));
  TqvSqlNodePtr copy = RoundTrip(ref, Statement);
  auto& read = static_cast<TqvSqlFieldRef&>(*copy);
  // Equality does not look at the database name, which the read copy has lost.
  EXPECT_TRUE(read.IsEqual(ref));
  EXPECT_EQ(read.GetDatabaseName(), u"");  // the first part is not stored
  // A copy in memory (a condition distributed over OR) keeps it.
  TqvSqlNodePtr clone = ref.Clone(Statement);
  EXPECT_EQ(static_cast<TqvSqlFieldRef&>(*clone).GetDatabaseName(), u"db");
  EXPECT_TRUE(clone->IsEqual(ref));
  EXPECT_EQ(read.GetArgumentCount(), 1);
  // With an argument the node prints as a call: neither the table t nor the quotes around "a b"
  // appear, although the names were stored.
  EXPECT_EQ(read.ToString(), u" a b(7)");

  auto column = TqvSqlOwned<TqvSqlColumn>(platform::Create<TqvSqlColumn>(nullptr));
  column->SetColumnName(u"Gruppe");
  EXPECT_TRUE(RoundTrip(*column, nullptr)->IsEqual(*column));
  column->SetColumnName(u"Neue Gruppe");
  EXPECT_EQ(column->ToString(), u" \"Neue Gruppe\"");
  // The base column writes its qualifier, then its name.
  auto base = TqvSqlOwned<TTestBaseColumn>(platform::Create<TTestBaseColumn>(nullptr));
  base->SetTableName(u"Notizen");
  base->SetColumnName(u"Gruppe");
  platform::TMemoryStream stream;
  {
    TqvSqlPSMWriter writer(stream);
    base->SaveToPSM(writer);
  }
  // Each name is written as a 4-byte length and one byte per character: 4 + 7 for Notizen and 4 +
  // 6 for Gruppe, 21 bytes in all.
  EXPECT_EQ(stream.Size(), 4 + 7 + 4 + 6);
  // The first character follows the length at offset 4, which shows that the qualifier comes
  // first.
  EXPECT_EQ(static_cast<const uint8_t*>(stream.Memory())[4], 'N');
  // Reading continues from the current position, so the stream must go back to its start.
  stream.SetPosition(0);
  auto baseCopy = TqvSqlOwned<TTestBaseColumn>(platform::Create<TTestBaseColumn>(nullptr));
  TqvSqlPSMReader reader(stream);
  baseCopy->LoadFromPSM(reader);
  EXPECT_TRUE(baseCopy->IsEqual(*base));

  auto item = TqvSqlOwned<TqvSqlInsertItem>(platform::Create<TqvSqlInsertItem>(nullptr));
  item->SetColumnName(u"Key");
  TqvSqlNodePtr itemCopy = RoundTrip(*item, nullptr);
  EXPECT_EQ(static_cast<TqvSqlInsertItem&>(*itemCopy).GetColumnName(), u"Key");
  EXPECT_FALSE(itemCopy->IsEqual(*column));
}

TEST_F(FieldRefTest, SettingTheSameNameKeepsTheToken)
{
  TqvSqlOwned<TqvSqlSimpleExpression> expression = RefOf(u"t.a");
  TqvSqlFieldRef& ref = RefIn(*expression);
  // Setting the name it already has keeps the token and with it the position: in "t.a" the a is at
  // 3. Another name drops the token, and the position text becomes empty.
  ref.SetFieldName(u"a");
  EXPECT_EQ(ref.GetPositionText(), u" at line 1, pos 3");
  ref.SetFieldName(u"x");
  EXPECT_EQ(ref.GetPositionText(), u"");
  EXPECT_EQ(ref.GetPositionTextSafe(), u"");
  // Quotes in a name set as text are recognised as quoting.
  ref.SetFieldName(u"\"x\"");
  EXPECT_TRUE(ref.IsQuoted());
}

TEST_F(FieldRefTest, Questions)
{
  TqvSqlOwned<TqvSqlSimpleExpression> qualified(Expr(Statement, Column(u"t", u"a")));
  TqvSqlFieldRef& ref = RefIn(*qualified);
  std::vector<std::u16string> columns;
  // True means that the reference could be judged, not that it matched. A qualified one gives true
  // for any table and adds its name only if the table agrees, so u adds nothing. The unqualified
  // one below gives false, since its table is not known.
  EXPECT_TRUE(ref.CollectColumnName(u"T", columns));
  EXPECT_TRUE(ref.CollectColumnName(u"u", columns));
  EXPECT_EQ(columns, std::vector<std::u16string>{u"a"});
  TqvSqlOwned<TqvSqlSimpleExpression> plain(Expr(Statement, Column(u"", u"a")));
  EXPECT_FALSE(RefIn(*plain).CollectColumnName(u"t", columns));
  EXPECT_TRUE(ref.ReferencesTable(u"T"));
  EXPECT_FALSE(RefIn(*plain).ReferencesTable(u"t"));
  EXPECT_TRUE(ref.ReferencesColumn(u"t", u"A"));
  EXPECT_FALSE(ref.ReferencesColumn(u"t", u"x"));

  // The table t that the fixture opened.
  IqvSqlTableProxy* table = Statement->ColumnTables[0];
  bool direct = false;
  IqvSqlFieldProxy* field = nullptr;
  EXPECT_TRUE(ref.IsColumnOfTable(&Context, table, true, false, direct, field));
  EXPECT_TRUE(direct);
  // The very field proxy of the table is handed out, so comparing the pointers is enough.
  EXPECT_EQ(field, table->FieldByName(u"a"));
  // The temporary from RefOf lives until the whole expression is evaluated, so the reference into
  // it is valid during the call.
  EXPECT_FALSE(RefIn(*RefOf(u"v")).IsColumnOfTable(&Context, table, true, false, direct, field));
  EXPECT_FALSE(ref.IsInsideAggregate());
  EXPECT_FALSE(ref.IsInSelectionList());
  EXPECT_FALSE(ref.IsOuterReference());

  // UPPER(x) hands out its argument; UPPER without arguments is refused.
  TqvSqlOwned<TqvSqlSimpleExpression> upper = RefOf(u"upper");
  TqvSqlSimpleExpression* argument = nullptr;
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { RefIn(*upper).GetUpperArgument(argument); }),
            u"UPPER expression is empty at line 1, pos 1");
  RefIn(*upper).AddArgument(Expr(&RefIn(*upper), Column(u"t", u"a")));
  EXPECT_TRUE(RefIn(*upper).GetUpperArgument(argument));
  // The caller gets the argument itself, not a copy; it stays the property of the reference.
  EXPECT_EQ(argument, RefIn(*upper).GetArgument(0));
  // A reference with another name answers false and does not raise.
  EXPECT_FALSE(ref.GetUpperArgument(argument));
}

TEST(FieldRefTypes, ArgumentMatrix)
{
  // The actual types each formal type accepts besides itself.
  std::set<int> any;
  // Type numbers run without a gap from 0 to qvtFmtBCD, which both loops below rely on.
  for (int t = 0; t <= qvtFmtBCD; ++t)
    any.insert(t);
  std::set<int> strings{1, 2, 20, 23, 24, 25, 29}, binary{19, 21, 22};
  std::set<int> reals{6, 7, 8, 9, 11, 12, 13, 14, 28, 30};
  // The order of the tests matters, as 6 to 9 are also in reals: 6 to 8 accept everything and 9
  // only 3 to 9. So formal 9 refuses actual 11, while formal 11 accepts actual 9.
  auto accepted = [&](int aFormal) -> std::set<int> {
    if ((aFormal >= 3 && aFormal <= 8) || aFormal == 10 || aFormal == 26)
      return any;
    if (aFormal == 9)
      return {3, 4, 5, 6, 7, 8, 9};
    if (reals.count(aFormal) && aFormal >= 11)
      return reals;
    if (binary.count(aFormal))
      return binary;
    if (strings.count(aFormal))
      return strings;
    return {};
  };
  for (int formal = 0; formal <= qvtFmtBCD; ++formal)
    for (int actual = 0; actual <= qvtFmtBCD; ++actual) {
      // A type always accepts itself. For types without a rule, such as 0, that is the only match.
      bool ok = formal == actual || accepted(formal).count(actual) > 0;
      auto check = [&] {
        TqvSqlFieldRef::CheckArgumentType(TqvFieldType(formal), TqvFieldType(actual), u"f(x)", u" at line 1, pos 3");
      };
      if (ok)
        EXPECT_NO_THROW(check()) << formal << " " << actual;
      else
        EXPECT_EQ(MessageOf<EqvInternalSQLException>(check),
                  u"Type mismatch between formal and actual argument at line 1, pos 3 (expression: \"f(x)\")")
            << formal << " " << actual;
    }
}

TEST_F(FieldRefTest, AssignmentMatrix)
{
  TFakeTable& all = Database.AddTable(u"all");
  // One column for each type, named after its number: c0, c1 and so on. They must exist before the
  // table is opened below.
  for (int t = 0; t <= qvtFmtBCD; ++t)
    all.Column(u"c" + platform::IntToStr(t), TqvFieldType(t));
  Open(u"all");
  // These groups are not those of the argument matrix: here all numbers from 3 to 14 can be
  // assigned to each other, and the dates form a group.
  std::set<int> strings{1, 2, 20, 23, 24, 25, 29}, numbers{3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 28, 30};
  std::set<int> dates{15, 16, 17}, blobTargets{1, 2, 19, 21, 23, 24, 25};
  for (bool nonStrict : {false, true}) {
    // The option makes a difference for type 0 alone: with it, type 0 can be assigned to every
    // target, without it only to itself.
    Executing.Owner(TqvSqlOptionOwnerKind::Session).InternalSetOption(u"NONSTRICTASSIGNMENT", nonStrict ? u"1" : u"0");
    for (int type = 0; type <= qvtFmtBCD; ++type)
      for (int target = 0; target <= qvtFmtBCD; ++target) {
        // The rules are one-way for BLOBs: 19 may go into a string of type 1, but 1 may not go
        // into 19, because the strings group lacks it.
        bool ok = type == target;
        if (type == 0)
          ok = ok || nonStrict;
        else if (strings.count(type))
          ok = ok || strings.count(target);
        else if (numbers.count(type))
          ok = ok || numbers.count(target);
        else if (dates.count(type))
          ok = ok || dates.count(target);
        else if (type == 19 || type == 21)
          ok = ok || blobTargets.count(target);
        // Built anew for each pair, so no reference resolved in an earlier round is reused.
        TqvSqlOwned<TqvSqlSimpleExpression> expression(
            Expr(Statement, Column(u"all", u"c" + platform::IntToStr(type))));
        auto check = [&] { RefIn(*expression).CheckAssignmentType(&Context, TqvFieldType(target)); };
        if (ok)
          EXPECT_NO_THROW(check()) << type << " " << target;
        else
          EXPECT_EQ(MessageOf<EqvInternalSQLException>(check), u"Error in statement: Type mismatch")
              << type << " " << target;
      }
  }
}

TEST_F(FieldRefTest, ColumnListNamesOwnershipAndFieldRefs)
{
  TqvColumnList list;
  TqvSqlOwned<TqvSqlSimpleExpression> plain(Expr(nullptr, Column(u"t", u"a")));
  // Only refers to the expression, which plain keeps and frees; AddOwnedColumn below takes its
  // expression over and marks the column hidden.
  list.AddColumn(u"Gruppe", plain.get());
  auto* owned = Expr(nullptr, Int(1));
  TqvColumn& hidden = list.AddOwnedColumn(u"k", owned);
  EXPECT_TRUE(hidden.IsHidden());
  EXPECT_TRUE(hidden.OwnsNode());
  EXPECT_EQ(list.IndexOfName(u"GRUPPE"), 0);
  // A hidden column is still found by its name.
  EXPECT_EQ(list.IndexOfName(u"K"), 1);
  EXPECT_EQ(list.IndexOfName(u"x"), -1);
  EXPECT_FALSE(list.ContainsName(u"x"));
  EXPECT_EQ(list.GetColumn(0).GetFieldRef()->GetFieldName(), u"a");
  // The expression is a constant, so there is no field reference to give out.
  EXPECT_EQ(list.GetColumn(1).GetFieldRef(), nullptr);
  EXPECT_FALSE(list.GetColumn(0).HasToken());
  list.Clear();  // frees the owned expression (checked by the sanitizer builds)
  EXPECT_EQ(list.GetCount(), 0);
}

}  // namespace
}  // namespace qvsqlBaseFieldRef_test
}  // namespace quill::sqltest
