#include "engine/sql/front/qvSQLParse.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/sql/contracts/qvsqlFrontEndContract.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "platform/Locales.h"
#include "tests/engine/sql/fakes/SqlFakes.h"
#include "tests/engine/sql/front/SqlParseTestSupport.h"

namespace quill {
namespace qvSQLParse_test {
namespace {

using test::ParseSql;

std::string Utf8(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(aText);
}

std::u16string Repeat(std::u16string_view aText, int aCount)
{
  std::u16string result;
  for (int i = 0; i < aCount; ++i)
    result += aText;
  return result;
}

// ---------------------------------------------------------------------------
// Recognition

TEST(SqlParseTest, AcceptsAndRefusesAsTheGrammarIsWritten)
{
  struct TCase {
    std::u16string_view Text;
    bool Accepted;
  };
  const TCase cases[] = {
      // The application's statements (the seven ALTER lines as one text).
      {u"SELECT * FROM tasklore where key is Null", true},
      {u"alter table \"tasklore\" add column Kunden Int default 0", true},
      {u"Alter table Adressen Alter column wichtig set default 0;\n"
       u"Alter table Adressen Alter column sichtbar set default 0;\n"
       u"Alter table Adressen Alter column ctree_id set default 0;\n"
       u"Alter table Adressen Alter column numeric1 set default 0;\n"
       u"Alter table Adressen Alter column numeric2 set default 0;\n"
       u"Alter table Adressen Alter column numeric3 set default 0;\n"
       u"Alter table Adressen Alter column markiert set default 0;",
       true},
      {u"Update notizen set gruppe= 'Neue ''Gruppe''' where Gruppe='Alt'", true},
      // Empty statements.
      {u"", true},
      {u";", true},
      {u";;", true},
      {u";SELECT * FROM t;;SELECT * FROM u;", true},
      // Non-reserved words are names; reserved ones are not.
      {u"SELECT NAME, KEY, TOP, X, CURRENT_DATE FROM NAME", true},
      {u"CREATE TABLE CURRENT_DATE (NAME INT, KEY INT, TOP INT, X INT)", true},
      {u"SELECT * FROM SELECT", false},
      {u"CREATE TABLE TABLE (a INT)", false},
      // FROM is mandatory.
      {u"SELECT 1", false},
      {u"SELECT 1 FROM #DUMMY", true},
      // NULL as its own alternative before an expression.
      {u"UPDATE t SET a = NULL + 1", false},
      {u"UPDATE t SET a = 1 + NULL", true},
      {u"SELECT CAST(NULL + 1 AS INT) FROM t", false},
      {u"SELECT CAST(NULL AS INT) FROM t", true},
      {u"SELECT CAST(1 + NULL AS INT) FROM t", true},
      // One predicate per primary, no unary "+".
      {u"SELECT * FROM t WHERE a = b = c", false},
      {u"SELECT * FROM t WHERE (a = b) = c", true},
      {u"SELECT -x FROM t", true},
      {u"SELECT +x FROM t", false},
      {u"CREATE TABLE t (a DOUBLE)", false},
      {u"CREATE TABLE t (a DOUBLE PRECISION)", true},
      // Every statement of a block ends with ";".
      {u"BEGIN SELECT * FROM t END", false},
      {u"BEGIN SELECT * FROM t; END", true},
      // Batch hints only before the first statement; statement hints before each.
      {u"#L+ #T 30 #OPT::A::B='x' #V- SELECT * FROM t", true},
      {u"SELECT * FROM t; #L+ SELECT * FROM u", false},
      {u"#B+ SELECT * FROM t; #I- #S+ SELECT * FROM u", true},
      // A table function needs its correlation name.
      {u"SELECT * FROM TABLE(f(1, 2))", false},
      {u"SELECT * FROM TABLE(f(1, 2)) AS r", true},
      {u"SELECT * FROM db.t x (c1, c2)", true},
      {u"SELECT * FROM a JOIN b ON a.x = b.x JOIN c USING (y)", true},
      {u"SELECT a FROM t UNION ALL SELECT b FROM u EXCEPT SELECT c FROM v", true},
      {u"CREATE FUNCTION f(a INT) RETURNS INT RETURN a + 1", true},
      {u"CREATE TRIGGER tr AFTER INSERT, UPDATE OF a, b ON t FOR EACH ROW BEGIN LEAVE; END", true},
      {u"DECLARE c CURSOR FOR SELECT * FROM t; FETCH ABSOLUTE 5 FROM c INTO a, b", true},
      {u"SELECT X '0A0B' 'FF', N 'ab' 'cd', U&'x' UESCAPE '!', [0A0B] FROM t", true},
      {u"SELECT COUNT(*), SUM(DISTINCT a), TRIM(LEADING 'x' FROM s) FROM t GROUP BY a HAVING COUNT(*) > 1", true},
      {u"SELECT * FROM t WHERE x NOT BETWEEN 1 AND 5 AND y LIKE 'a%' ESCAPE '\\' IGNORE CASE", true},
      {u"ENABLE TRIGGER ALL", true},
  };
  for (const TCase& c : cases) {
    auto parsed = ParseSql(c.Text);
    ASSERT_TRUE(parsed->Tokenized) << Utf8(c.Text);
    EXPECT_EQ(parsed->Accepted, c.Accepted) << Utf8(c.Text) << ": " << Utf8(parsed->Message());
  }
}

TEST(SqlParseTest, StatementAlternativesAreTakenInTheirOrder)
{
  // The items of a one-statement batch: no batch hint (0), a list element
  // (1), present (1), no statement hint (0), then the alternative.
  struct TCase {
    std::u16string_view Text;
    TParserItem Alternative;
  };
  const TCase cases[] = {
      {u"f(1, 2)", 18},          {u"(SELECT * FROM t)", 8}, {u"a JOIN b ON 1 = 1", 8},
      {u"INSERT INTO t VALUES (1)", 0}, {u"CALL p()", 17},    {u"COMMIT", 20},
      {u"ENABLE TRIGGER ALL", 30},
  };
  for (const TCase& c : cases) {
    auto parsed = ParseSql(c.Text);
    ASSERT_TRUE(parsed->Accepted) << Utf8(c.Text);
    std::vector<TParserItem> items = parsed->Parser->GetRecordedItems();
    ASSERT_GT(items.size(), 4u);
    EXPECT_EQ(items[4], c.Alternative) << Utf8(c.Text);
  }
}

// ---------------------------------------------------------------------------
// Items

std::vector<TParserItem> InBatch(std::vector<TParserItem> aStatement)
{
  std::vector<TParserItem> items{0, 1, 1, 0};
  items.insert(items.end(), aStatement.begin(), aStatement.end());
  items.insert(items.end(), {0, 0, 0});
  return items;
}

TEST(SqlParseTest, EachConstructRecordsItsItems)
{
  // SimpleExpression "1": a separated list of one Term, itself a separated
  // list of one Factor: no "-" (0), Primary 0 (Literal), Literal 1
  // (IntegerLiteral).
  const std::vector<TParserItem> one{1, 1, 0, 0, 1, 0, 0, 0, 0};
  std::vector<TParserItem> twoArguments{3, 1};
  twoArguments.insert(twoArguments.end(), one.begin(), one.end());
  twoArguments.insert(twoArguments.end(), {2, 1});
  twoArguments.insert(twoArguments.end(), one.begin(), one.end());
  twoArguments.insert(twoArguments.end(), {0, 0});
  struct TCase {
    std::u16string_view Text;
    std::vector<TParserItem> Items;
  };
  const TCase cases[] = {
      // Hint repetition (0), the list's one element absent, no further element, no final ";".
      {u"", {0, 1, 0, 0, 0, 0}},
      {u";", {0, 1, 0, 2, 1, 0, 0, 0, 0}},
      // Group (Statement 20) and option ([ "WORK" ]).
      {u"COMMIT", InBatch({20, 0})},
      {u"COMMIT WORK", InBatch({20, 1})},
      {u"COMMIT;", {0, 1, 1, 0, 20, 0, 2, 1, 0, 0, 0, 0}},
      // Repetition of statement hints, each a group with its Switch.
      {u"#B+ #I- COMMIT", {0, 1, 1, 1, 0, 0, 1, 1, 1, 0, 20, 0, 0, 0, 0}},
      // Repetition of batch hints: #L (0) with "+" (0), #T (1).
      {u"#L+ #T 30 COMMIT", {1, 0, 0, 1, 1, 0, 1, 1, 0, 20, 0, 0, 0, 0}},
      // Optional separated list: two elements, and none.
      {u"LOGMESSAGE(1, 2)", InBatch(twoArguments)},
      {u"LOGMESSAGE()", InBatch({3, 0})},
      // x { x }: U&'a' 'b' is Literal 10 with two strings, then no UESCAPE.
      {u"LOGMESSAGE(U&'a' 'b')", InBatch({3, 1, 1, 1, 0, 0, 10, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0})},
      // Name records its alternative; Identifier records nothing.
      {u"OPEN c", InBatch({27})},
      {u"DROP TABLE \"t\"", InBatch({5, 0, 0, 1, 0, 0})},
  };
  for (const TCase& c : cases) {
    auto parsed = ParseSql(c.Text);
    ASSERT_TRUE(parsed->Accepted) << Utf8(c.Text);
    EXPECT_EQ(parsed->Parser->GetRecordedItems(), c.Items) << Utf8(c.Text);
  }
}

// ---------------------------------------------------------------------------
// Syntax errors

TEST(SqlParseTest, SyntaxErrorsNameTheFarthestTokenAndWhatWasExpectedThere)
{
  struct TCase {
    std::u16string_view Text;
    std::u16string_view Message;
  };
  const TCase cases[] = {
      // Where a name is wanted only <identifier> is listed, never a non-reserved word.
      {u"SELECT * FROM",
       u"Syntax error at line 1 pos 14: '(', <identifier>, <quoted_name>, <quoted_temp_name> or TABLE expected"},
      // A missing last keyword: the position of <eof>.
      {u"START", u"Syntax error at line 1 pos 6: TRANSACTION expected"},
      // Single characters are quoted, also the non-reserved words that start literals.
      {u"SELECT *\nFROM t\nWHERE",
       u"Syntax error at line 3 pos 6: '-', ':', '?', '(', <bracketed_binary_string_literal>, "
       u"<character_string_literal>, <float_literal>, <identifier>, <integer_literal>, "
       u"<quoted_name>, <quoted_temp_name>, AVG, CASE, CAST, CHAR_LENGTH, CHARACTER_LENGTH, "
       u"COALESCE, CONTAINS, COUNT, DATE, EXISTS, EXTRACT, FALSE, GUID, INTERVAL, LIST, MAX, "
       u"MED, MIN, 'N', NOT, NULL, NULLIF, OCTET_LENGTH, POSITION, STD, SUBSTRING, SUM, "
       u"SYSTEM_ROW#, TIME, TIMESTAMP, TRIM, TRUE, 'U', UNIQUE, UNKNOWN or 'X' expected"},
      // The farthest attempt wins: "(a b)" read as a table expression with a
      // correlation name gets further than the column list.
      {u"INSERT INTO t (a b) VALUES (1)", u"Syntax error at line 1 pos 19: CROSS, FULL, INNER, JOIN, LEFT, NATURAL or "
                                         u"RIGHT expected"},
      {u"SELECT * FROM t WHERE a = b = c", u"Syntax error at line 1 pos 29: '-', ';', '.', '(', '*', '/', '+', <eof>, "
                                          u"||, AND, EXCEPT, GROUP, HAVING, INTERSECT, OR, ORDER or UNION expected"},
  };
  for (const TCase& c : cases) {
    auto parsed = ParseSql(c.Text);
    ASSERT_TRUE(parsed->Tokenized);
    ASSERT_FALSE(parsed->Accepted) << Utf8(c.Text);
    EXPECT_EQ(Utf8(parsed->Message()), Utf8(c.Message)) << Utf8(c.Text);
  }
}

TEST(SqlParseTest, TheFrontEndTellsWhyATextDidNotParse)
{
  IqvSqlFrontEnd& frontEnd = SqlFrontEnd();
  std::unique_ptr<TTokenList> tokens;
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch;
  TqvSqlParseFailure failure;

  EXPECT_FALSE(frontEnd.ParseBatch(u"SELECT a\nFROM t WHERE ]", tokens, batch, failure));
  EXPECT_EQ(failure.Kind, TqvSqlParseFailure::TKind::InvalidToken);
  EXPECT_EQ(failure.Line, 2);
  EXPECT_EQ(failure.Column, 14);  // after WHERE
  EXPECT_FALSE(tokens);
  EXPECT_FALSE(batch);

  EXPECT_FALSE(frontEnd.ParseBatch(u"]", tokens, batch, failure));
  EXPECT_EQ(failure.Kind, TqvSqlParseFailure::TKind::InvalidToken);
  EXPECT_EQ(failure.Line, 1);
  EXPECT_EQ(failure.Column, 1);

  EXPECT_FALSE(frontEnd.ParseBatch(u"SELECT *\nFROM", tokens, batch, failure));
  EXPECT_EQ(failure.Kind, TqvSqlParseFailure::TKind::Syntax);
  EXPECT_EQ(failure.Line, 2);
  EXPECT_EQ(failure.Column, 5);
  EXPECT_EQ(Utf8(failure.Expected), "'(', <identifier>, <quoted_name>, <quoted_temp_name> or TABLE");
  EXPECT_TRUE(frontEnd.IsReservedWord(u"select"));
  EXPECT_FALSE(frontEnd.IsReservedWord(u"key"));
}

// ---------------------------------------------------------------------------
// Depth

TEST(SqlParseTest, DeepNestingEndsInASyntaxError)
{
  const std::u16string deep = Repeat(u"(", 2000) + u"a" + Repeat(u")", 2000);
  const std::u16string texts[] = {
      u"SELECT * FROM t WHERE " + deep,
      u"SELECT * FROM " + Repeat(u"(", 2000) + u"t" + Repeat(u")", 2000),
      u"SELECT " + deep + u" FROM t",
  };
  for (const std::u16string& text : texts) {
    auto parsed = ParseSql(text);
    ASSERT_TRUE(parsed->Tokenized);
    EXPECT_FALSE(parsed->Accepted);
    EXPECT_EQ(parsed->Parser->GetRecordedItems().size(), 0u);  // the overflow freed them
    EXPECT_TRUE(parsed->Message().starts_with(u"Syntax error at line 1 pos ")) << Utf8(parsed->Message());
  }
}

TEST(SqlParseTest, ParenthesesAroundAJoinAreRecognisedAsDeepAsTheStackAdmits)
{
  // The deepest nesting that parses, then one more that overflows.
  int depth = 0;
  for (;; ++depth) {
    auto parsed = ParseSql(u"SELECT * FROM " + Repeat(u"(", depth + 1) + u"a JOIN b ON a.x = b.x" +
                           Repeat(u")", depth + 1));
    if (!parsed->Accepted)
      break;
    ASSERT_LT(depth, 1000);
  }
  EXPECT_GE(depth, 40);  // 61 with the grammar as written
  // Shallower nestings give the same outcome without the memo.
  for (int d : {1, 3}) {
    std::u16string text = u"SELECT * FROM " + Repeat(u"(", d) + u"a JOIN b ON a.x = b.x" + Repeat(u")", d);
    auto memo = ParseSql(text, true);
    auto plain = ParseSql(text, false);
    EXPECT_TRUE(memo->Accepted);
    EXPECT_EQ(memo->Parser->GetRecordedItems(), plain->Parser->GetRecordedItems());
  }
}

TEST(SqlParseTest, TheMemoChangesNothingAroundTheStackLimit)
{
  // Nesting from shallow to beyond the stack: a failed attempt remembered
  // at one depth must not answer for a deeper one that would overflow.
  int32_t lastAccepted = 0;
  for (int32_t depth = 1; depth <= 40; ++depth) {
    for (const std::u16string& text :
         {u"SELECT * FROM t WHERE " + Repeat(u"(", depth) + u"a = 1" + Repeat(u")", depth) + u" OR b",
          u"SELECT " + Repeat(u"(", depth) + u"-x + 1" + Repeat(u")", depth) + u" y FROM t",
          u"SELECT * FROM t WHERE " + Repeat(u"(", depth) + u"a" + Repeat(u")", depth - 1) + u" + )"}) {
      auto memo = ParseSql(text, true);
      auto plain = ParseSql(text, false);
      ASSERT_EQ(memo->Accepted, plain->Accepted) << Utf8(text);
      EXPECT_EQ(memo->Parser->GetRecordedItems(), plain->Parser->GetRecordedItems()) << Utf8(text);
      EXPECT_EQ(memo->Parser->GetFarthestFailure(), plain->Parser->GetFarthestFailure()) << Utf8(text);
      EXPECT_EQ(Utf8(memo->Parser->ExpectedText()), Utf8(plain->Parser->ExpectedText())) << Utf8(text);
      if (memo->Accepted)
        lastAccepted = depth;
    }
  }
  // The loop reached depths that overflow.
  EXPECT_GT(lastAccepted, 2);
  EXPECT_LT(lastAccepted, 40);
}

TEST(SqlParseTest, AFailureRememberedShallowDoesNotAnswerDeepNearTheStackLimit)
{
  // `P` fails after two tokens, first near the bottom of the stack, then
  // again at the end of a chain of productions that each hold one entry.
  // There, re-running it would overflow (ending the parse), so the memo
  // must not answer; else the last alternative would be reached.
  std::u16string text = u"SELECT FROM ORDER";
  TqvSQLTokenizer tokenizer;
  std::unique_ptr<TTokenList> tokens;
  ASSERT_TRUE(tokenizer.Tokenize(text.data(), static_cast<int32_t>(text.size()), tokens, false));
  int32_t acceptedDepths = 0;
  for (int32_t levels = 330; levels <= 352; ++levels) {
    std::u16string rules = u"`Batch` = `P` `<eof>` | `D0` `<eof>`\n`P` = \"SELECT\" [ \"GROUP\" ] \"FROM\" \"WHERE\"\n";
    for (int32_t i = 0; i < levels; ++i)
      rules += platform::Format(u"`D%d` = [ \"GROUP\" ] `D%d`\n", {i, i + 1});
    rules += platform::Format(u"`D%d` = `P` | \"SELECT\" \"FROM\" \"ORDER\"\n", {levels});
    TGrammar grammar(rules);
    TqvSQLParser memo(tokens.get(), grammar);
    TqvSQLParser plain(tokens.get(), grammar);
    TqvSQLParser quick(tokens.get(), grammar);
    plain.SetMemoise(false);
    plain.SetLookahead(false);
    quick.SetTrackExpected(false);
    bool accepted = memo.Parse();
    ASSERT_EQ(accepted, plain.Parse()) << levels;
    ASSERT_EQ(accepted, quick.Parse()) << levels;
    EXPECT_EQ(memo.GetFarthestFailure(), plain.GetFarthestFailure()) << levels;
    EXPECT_EQ(quick.GetFarthestFailure(), plain.GetFarthestFailure()) << levels;
    EXPECT_EQ(Utf8(memo.ExpectedText()), Utf8(plain.ExpectedText())) << levels;
    acceptedDepths += accepted ? 1 : 0;
  }
  // Shallow chains parse, the deepest overflow.
  EXPECT_GT(acceptedDepths, 0);
  EXPECT_LT(acceptedDepths, 23);
}

TEST(SqlParseTest, AGrammarTextThatIsNoGrammarIsRefused)
{
  for (std::u16string_view text : {u"`Batch` = \"NOSUCHWORD\"", u"`Batch` = `Nowhere`", u"`Batch` = ( \"SELECT\"",
                                   u"`Batch` = \"SELECT\"\n`Batch` = \"FROM\"", u"Batch = \"SELECT\""})
    EXPECT_THROW(TGrammar grammar(text), EqvInternalSQLException) << Utf8(text);
  // The dialect's own grammar reads, starting with the batch, and is the
  // file in the source tree as it stands.
  EXPECT_GE(SqlGrammar().FindProduction(u"Batch"), 0);
  EXPECT_EQ(SqlGrammar().ProductionCount(), 183);
  std::ifstream file(std::string(QUILL_SQL_TEST_SOURCE_DIR) + "/engine/sql/front/qvSQLParse.grammar");
  ASSERT_TRUE(file.good());
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  TGrammar current(platform::Utf8ToUtf16(text));
  ASSERT_EQ(current.NodeCount(), SqlGrammar().NodeCount());
  for (int32_t i = 0; i < current.ProductionCount(); ++i)
    EXPECT_EQ(Utf8(current.Production(i).Name), Utf8(SqlGrammar().Production(i).Name));
}

// ---------------------------------------------------------------------------
// The parser base

class TListParser : public TBaseParser {
 public:
  using TBaseParser::TBaseParser;
  bool Parse() override { return false; }
  void Build() override {}
  std::u16string_view GetTokenName(int32_t aCode) const override
  {
    if (aCode == 1)
      return u"'";
    if (aCode == 2)
      return u"a";
    return SqlTokenName(aCode);
  }
  void Start() { ResetForParse(); }
  void Rewind() { ResetForBuild(); }
};

TEST(SqlParseBaseTest, ExpectedCodesAreDistinctAndAtMost312)
{
  TTokenList tokens(u"", 0);
  TListParser parser(&tokens);
  parser.Start();
  for (int32_t round = 0; round < 2; ++round)
    for (int32_t code = 0; code < qvSqlTokenCount; ++code)
      parser.AddExpected(code);
  EXPECT_EQ(parser.GetExpectedCount(), 312);
  EXPECT_EQ(parser.GetExpected(311), 311);
  EXPECT_THROW(parser.GetExpected(312), EParserError);
  EXPECT_THROW(parser.GetExpected(-1), EParserError);
  std::u16string text = parser.ExpectedText();
  EXPECT_NE(text.find(u"\"'\""), std::u16string::npos);  // the single quote in double quotes
  EXPECT_NE(text.find(u"'a'"), std::u16string::npos);
  EXPECT_NE(text.find(u"<eof>"), std::u16string::npos);
  EXPECT_EQ(text.find(u"WORK"), std::u16string::npos);  // code 320, past the first 312
}

// The message's names follow the system default locale at the time of
// each message (Estonian sorts Z between S and T), and of names equal but
// for case the first expected is shown.
class TNamedParser : public TBaseParser {
 public:
  using TBaseParser::TBaseParser;
  bool Parse() override { return false; }
  void Build() override {}
  std::u16string_view GetTokenName(int32_t aCode) const override
  {
    static constexpr std::u16string_view kNames[] = {u"TABLE", u"zero", u"SELECT", u"ZERO", u"x", u"Table"};
    return kNames[aCode];
  }
  void Start() { ResetForParse(); }
};

TEST(SqlParseBaseTest, ExpectedNamesAreSortedUnderTheDefaultLocaleOfEachMessage)
{
  const platform::LCID saved = platform::GetSystemDefaultLCID();
  struct Case {
    platform::LCID Locale;
    const char* Text;
  };
  const Case cases[] = {
      {0x0409, "SELECT, TABLE, 'x' or zero"},  // English
      {0x0425, "SELECT, zero, TABLE or 'x'"},  // Estonian
      {0x0409, "SELECT, TABLE, 'x' or zero"},  // English again
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(platform::SetSystemDefaultLCID(c.Locale));
    TTokenList tokens(u"", 0);
    TNamedParser parser(&tokens);
    parser.Start();
    for (int32_t code : {0, 1, 2, 3, 4, 5})
      parser.AddExpected(code);
    EXPECT_EQ(Utf8(parser.ExpectedText()), c.Text) << c.Locale;
  }
  platform::SetSystemDefaultLCID(saved);
}

// Messages are kept by the names expected, not by their codes: two token
// tables that name the same codes differently each get their own names,
// also when asked again.
TEST(SqlParseBaseTest, ExpectedTextsOfTheSameCodesFollowEachParsersNames)
{
  TTokenList tokens(u"", 0);
  TNamedParser named(&tokens);
  TListParser list(&tokens);
  named.Start();
  list.Start();
  for (int32_t code : {1, 2}) {
    named.AddExpected(code);
    list.AddExpected(code);
  }
  for (int32_t round = 0; round < 2; ++round) {
    EXPECT_EQ(Utf8(named.ExpectedText()), "SELECT or zero") << round;
    EXPECT_EQ(Utf8(list.ExpectedText()), "\"'\" or 'a'") << round;
  }
}

TEST(SqlParseBaseTest, TheStackHolds350EntriesAndItemsAreReadBackInOrder)
{
  TTokenList tokens(u"", 0);
  TListParser parser(&tokens);
  parser.Start();
  for (int32_t i = 0; i < TBaseParser::MaxStack; ++i)
    parser.PushAndEmit(i);
  EXPECT_THROW(parser.PushAndEmit1(), EParserError);
  EXPECT_THROW(parser.Mark(), platform::EAssertionFailed);
  parser.RestoreAndEmit(7);  // back to the top entry: replaces item 349
  parser.PopAndEmit(8);      // replaces it again and pops
  for (int32_t i = 0; i < TBaseParser::MaxStack - 1; ++i)
    parser.Release(true);
  EXPECT_THROW(parser.Restore(), platform::EAssertionFailed);
  EXPECT_THROW(parser.PopAndEmit0(), platform::EAssertionFailed);
  std::vector<TParserItem> items = parser.GetRecordedItems();
  ASSERT_EQ(items.size(), 350u);
  EXPECT_EQ(items[348], 348);
  EXPECT_EQ(items[349], 8);

  // Building reads them from the start; past the end is an index error.
  TListParser reader(&tokens);
  reader.Start();
  reader.Emit(5);
  reader.Emit(6);
  reader.Rewind();
  EXPECT_EQ(reader.NextItem(), 5);
  EXPECT_EQ(reader.NextItem(), 6);
  EXPECT_THROW(reader.NextItem(), platform::EListError);
}

// ---------------------------------------------------------------------------
// Building the batch

// Statement builders of the test: a fake statement named after the kind,
// its items and tokens skipped.
template <TqvSqlStatementKind Kind>
TqvSqlRootNode* BuildFake(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  static const char16_t* const names[] = {u"InsertStatement", u"CommitStatement", u"TableExp", u"EnableStatement"};
  int index = Kind == TqvSqlStatementKind::Insert ? 0 : Kind == TqvSqlStatementKind::Commit ? 1
            : Kind == TqvSqlStatementKind::TableExp ? 2 : 3;
  aParser.SkipProduction(names[index]);
  if (Kind == TqvSqlStatementKind::Enable)
    return nullptr;
  auto* statement = platform::Create<sqltest::TFakeStatement>(aParent);
  statement->Name = names[index];
  return statement;
}

class SqlBuildTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    for (TqvSqlStatementKind kind : kKinds)
      fSaved.push_back(GetSqlStatementBuilder(kind));
    RegisterSqlStatementBuilder(TqvSqlStatementKind::Insert, &BuildFake<TqvSqlStatementKind::Insert>);
    RegisterSqlStatementBuilder(TqvSqlStatementKind::Commit, &BuildFake<TqvSqlStatementKind::Commit>);
    RegisterSqlStatementBuilder(TqvSqlStatementKind::TableExp, &BuildFake<TqvSqlStatementKind::TableExp>);
    RegisterSqlStatementBuilder(TqvSqlStatementKind::Enable, &BuildFake<TqvSqlStatementKind::Enable>);
  }
  void TearDown() override
  {
    for (size_t i = 0; i < std::size(kKinds); ++i)
      RegisterSqlStatementBuilder(kKinds[i], fSaved[i]);
  }

  struct TBuilt {
    std::unique_ptr<TTokenList> Tokens;
    std::unique_ptr<TqvSqlBlock, platform::TFreeObject> Batch;
  };
  TBuilt Build(const std::u16string& aText)
  {
    TBuilt built;
    TqvSqlParseFailure failure;
    EXPECT_TRUE(SqlFrontEnd().ParseBatch(aText, built.Tokens, built.Batch, failure))
        << Utf8(aText) << ": " << Utf8(failure.Expected);
    return built;
  }
  static sqltest::TFakeStatement& Statement(const TBuilt& aBuilt, int32_t aIndex)
  {
    return *dynamic_cast<sqltest::TFakeStatement*>(aBuilt.Batch->GetStatement(aIndex));
  }

  static constexpr TqvSqlStatementKind kKinds[] = {TqvSqlStatementKind::Insert, TqvSqlStatementKind::Commit,
                                                   TqvSqlStatementKind::TableExp, TqvSqlStatementKind::Enable,
                                                   TqvSqlStatementKind::Rollback};
  std::vector<TqvSqlStatementBuilder> fSaved;
};

TEST_F(SqlBuildTest, EmptyTextsBuildAnEmptyBatch)
{
  for (const std::u16string text : {u"", u";", u";;"}) {
    std::u16string copy = text;
    TBuilt built = Build(copy);
    ASSERT_TRUE(built.Batch);
    EXPECT_EQ(built.Batch->GetStatementCount(), 0);
  }
}

TEST_F(SqlBuildTest, BatchHintsApplyInTheirOrder)
{
  std::u16string text = u"#L+ #T 30 SELECT * FROM t";
  TBuilt built = Build(text);
  ASSERT_TRUE(built.Batch);
  EXPECT_TRUE(built.Batch->GetLogging());
  EXPECT_EQ(built.Batch->GetTimeoutHint(), 30);
  ASSERT_EQ(built.Batch->GetStatementCount(), 1);
  EXPECT_EQ(Utf8(Statement(built, 0).Name), "TableExp");

  // The last hint of a kind wins.
  std::u16string twice = u"#L+ #T 30 #L- #T 7 #V+ #V- COMMIT";
  TBuilt later = Build(twice);
  EXPECT_FALSE(later.Batch->GetVerbose());
  EXPECT_EQ(later.Batch->GetTimeoutHint(), 7);

  std::u16string options = u"#OPT::A::B='x' #OPT::C::D COMMIT";
  TBuilt withOptions = Build(options);
  const auto& switches = withOptions.Batch->GetOptionSwitches();
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_EQ(Utf8(switches[0].Owner.Text()), "A");
  EXPECT_EQ(Utf8(switches[0].Name.Text()), "B");
  ASSERT_TRUE(switches[0].Value.has_value());
  EXPECT_EQ(Utf8(switches[0].Value->Text()), "x");
  EXPECT_EQ(Utf8(switches[1].Owner.Text()), "C");
  EXPECT_FALSE(switches[1].Value.has_value());
}

TEST_F(SqlBuildTest, StatementHintsApplyToTheirStatementOnly)
{
  std::u16string text = u";#B+ SELECT * FROM t;; #I- #S- #B+ #B- COMMIT; INSERT INTO t VALUES (1); ENABLE TRIGGER ALL;";
  TBuilt built = Build(text);
  ASSERT_TRUE(built.Batch);
  ASSERT_EQ(built.Batch->GetStatementCount(), 3);  // ENABLE builds nothing
  const sqltest::TFakeStatement& select = Statement(built, 0);
  EXPECT_TRUE(select.GetCopyBlobs());
  EXPECT_TRUE(select.GetOptimize());
  EXPECT_TRUE(select.GetSimplifyFlag());
  const sqltest::TFakeStatement& commit = Statement(built, 1);
  EXPECT_EQ(Utf8(commit.Name), "CommitStatement");
  EXPECT_FALSE(commit.GetCopyBlobs());
  EXPECT_FALSE(commit.GetOptimize());
  EXPECT_FALSE(commit.GetSimplifyFlag());
  const sqltest::TFakeStatement& insert = Statement(built, 2);
  EXPECT_EQ(Utf8(insert.Name), "InsertStatement");
  EXPECT_FALSE(insert.GetCopyBlobs());
  EXPECT_TRUE(insert.GetOptimize());
  EXPECT_TRUE(insert.GetSimplifyFlag());
}

TEST_F(SqlBuildTest, AStatementWithoutItsBuilderIsRefusedAsNotSupported)
{
  RegisterSqlStatementBuilder(TqvSqlStatementKind::Rollback, nullptr);
  std::u16string text = u"COMMIT; ROLLBACK";
  std::unique_ptr<TTokenList> tokens;
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch;
  TqvSqlParseFailure failure;
  try {
    SqlFrontEnd().ParseBatch(text, tokens, batch, failure);
    FAIL() << "ROLLBACK has no builder";
  } catch (const EqvSqlException& e) {
    EXPECT_EQ(e.GetErrorCode(), 12289);
  }
  EXPECT_FALSE(batch);
  EXPECT_FALSE(tokens);
}

// CREATE, DROP and ALTER reach the builder of their alternative, which
// starts at the alternative's first token; one without a builder is 12289.
TqvSqlRootNode* BuildFakeCreateView(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  EXPECT_EQ(Utf8(aParser.GetSourceText(aParser.GetTokenIndex(), aParser.GetTokenIndex())), "VIEW");
  aParser.SkipProduction(u"CreateViewStatement");
  auto* statement = platform::Create<sqltest::TFakeStatement>(aParent);
  statement->Name = u"CreateViewStatement";
  return statement;
}

TqvSqlRootNode* BuildFakeDropAlias(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  EXPECT_EQ(Utf8(aParser.GetSourceText(aParser.GetTokenIndex(), aParser.GetTokenIndex())), "ALIAS");
  aParser.SkipTokens(1);
  aParser.SkipProduction(u"IfExists");
  aParser.SkipProduction(u"Name");
  auto* statement = platform::Create<sqltest::TFakeStatement>(aParent);
  statement->Name = u"DropAlias";
  return statement;
}

TEST_F(SqlBuildTest, DataDefinitionGoesToTheBuilderOfItsAlternative)
{
  const TqvSqlStatementBuilder savedView = GetSqlDdlBuilder(TqvSqlDdlKind::CreateView);
  const TqvSqlStatementBuilder savedAlias = GetSqlDdlBuilder(TqvSqlDdlKind::DropAlias);
  const TqvSqlStatementBuilder savedCreateAlias = GetSqlDdlBuilder(TqvSqlDdlKind::CreateAlias);
  RegisterSqlDdlBuilder(TqvSqlDdlKind::CreateView, &BuildFakeCreateView);
  RegisterSqlDdlBuilder(TqvSqlDdlKind::DropAlias, &BuildFakeDropAlias);
  RegisterSqlDdlBuilder(TqvSqlDdlKind::CreateAlias, nullptr);

  TBuilt built = Build(u"CREATE VIEW v AS SELECT * FROM t; DROP ALIAS IF EXISTS a; COMMIT");
  ASSERT_TRUE(built.Batch);
  ASSERT_EQ(built.Batch->GetStatementCount(), 3);
  EXPECT_EQ(Utf8(Statement(built, 0).Name), "CreateViewStatement");
  EXPECT_EQ(Utf8(Statement(built, 1).Name), "DropAlias");
  EXPECT_EQ(Utf8(Statement(built, 2).Name), "CommitStatement");

  std::unique_ptr<TTokenList> tokens;
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch;
  TqvSqlParseFailure failure;
  try {
    SqlFrontEnd().ParseBatch(u"CREATE ALIAS x FROM 'p'", tokens, batch, failure);
    ADD_FAILURE() << "CREATE ALIAS has no builder";
  } catch (const EqvSqlException& e) {
    EXPECT_EQ(e.GetErrorCode(), 12289);
  }
  RegisterSqlDdlBuilder(TqvSqlDdlKind::CreateView, savedView);
  RegisterSqlDdlBuilder(TqvSqlDdlKind::DropAlias, savedAlias);
  RegisterSqlDdlBuilder(TqvSqlDdlKind::CreateAlias, savedCreateAlias);
}

}  // namespace
}  // namespace qvSQLParse_test
}  // namespace quill
