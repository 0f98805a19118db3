/*
 * Checks how stored SQL programs handle TRY, CATCH and SIGNAL, EXECUTE IMMEDIATE, LOGMESSAGE and
 * ASSERT TABLE. Short program texts are read into batches and run, and the outcome is folded into
 * one string that is compared whole: the result code or the exception, then the variables, the
 * error text and the names of the executed fakes. Two tables of programs serve two fixtures, one
 * working on fakes and one on the engine; a program that only one of them can run is left out on
 * the other. Further tests build statement nodes by hand to reach row counts, foreign exceptions,
 * tree walks, storing and reading back, and table comparison.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/sql/contracts/qvsqlFrontEndContract.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlPSMFlow.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "tests/engine/sql/fakes/SqlFakeFrontEnd.h"
#include "tests/engine/sql/statements/SqlProgramEngineTest.h"
#include "tests/engine/sql/statements/SqlProgramTest.h"

namespace quill::sqltest {
namespace qvsqlPSMTry_test {
namespace {

// The log lines of a batch other than its own (version, separators,
// statement texts, counts, times).
std::vector<std::u16string> ProgramLogLines(const TqvSqlBlock& aBatch)
{
  std::vector<std::u16string> result;
  if (const auto* lines = aBatch.GetLogLines())
    for (size_t i = 1; i < lines->size(); ++i) {
      const std::u16string& line = (*lines)[i];
      // Searching backwards from position 0 can match at the start only, so these are prefix
      // tests. A message of the program itself that began with one of these words would be dropped
      // as well.
      if (line.rfind(u"=====", 0) != 0 && line.rfind(u"Executing ", 0) != 0 && line.rfind(u"Rows read:", 0) != 0 &&
          line.rfind(u"Elapsed time", 0) != 0)
        result.push_back(line);
    }
  return result;
}

// Fixture for runs on the fakes. EXECUTE compiles its text through FrontEnd, which knows only the
// texts a test has registered.
class PSMTryTest : public SqlProgramTest {
 protected:
  // Makes the fake front end compile aText into the statements of aProgram.
  void Compiles(std::u16string aText, std::string aProgram)
  {
    // The handler runs later, when an EXECUTE meets the text, so it keeps its own copy of
    // aProgram. Each call reads the program again and gives the caller a new batch to own, so a
    // text can be executed more than once.
    FrontEnd.Register(std::move(aText), [this, aProgram](const TTokenList&) {
      ++Compiled;
      std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch(platform::Create<TqvSqlBlock>());
      TProgramReader reader(aProgram);
      reader.Statements(*batch);
      return batch;
    });
  }

  // Reads aProgram into a batch with its log switched on or off, runs it and
  // answers the outcome; aLines receives the log lines other than the
  // batch's own (version, separators, statement texts, counts, times).
  std::u16string RunLogged(const std::string& aProgram, bool aLogging, std::vector<std::u16string>& aLines)
  {
    std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch(platform::Create<TqvSqlBlock>());
    TProgramReader reader(aProgram);
    reader.Statements(*batch);
    batch->SetLogging(aLogging);
    std::u16string outcome;
    // Only exceptions derived from EqvBaseException become an outcome. Others leave the method,
    // and aLines then keeps its former contents.
    try {
      outcome = platform::Format(u"%d", {SqlFakesTest::Run(*batch)});
    } catch (const EqvBaseException& e) {
      outcome = e.ClassName() + u": " + e.Message();
    }
    // Reached after success and after a caught failure alike, so lines logged before an error can
    // still be checked. The batch must be alive here, as the log belongs to it.
    aLines = ProgramLogLines(*batch);
    return outcome;
  }

  // Writes a node to memory and reads it back without a parent, so that callers can compare the
  // copy with the original.
  static TqvSqlNodePtr RoundTrip(const TqvSqlNode& aNode)
  {
    platform::TMemoryStream stream;
    {
      // The inner block ends the writer's life before the stream is rewound, so nothing its
      // destructor does can disturb the reading.
      TqvSqlPSMWriter writer(stream);
      writer.WriteNode(aNode);
    }
    stream.SetPosition(0);
    TqvSqlPSMReader reader(stream);
    TqvSqlNodePtr copy = reader.ReadNode(nullptr);
    // The reader must use up exactly what was written. A field that is written but not read fails
    // here even if the copy looks equal.
    EXPECT_EQ(stream.Position(), stream.Size());
    return copy;
  }

  TFakeFrontEnd FrontEnd;
  // Raised only by handlers made with Compiles; a handler registered directly on FrontEnd does not
  // count unless it does so itself.
  int32_t Compiled = 0;
};

const TRunAs B = TRunAs::Batch;

// Fixture for runs on the engine, where the front end in force parses real SQL instead of looking
// up registered texts.
class PSMTryEngineTest : public SqlProgramEngineTest {
 protected:
  // Runs aProgram, made SQL, as a batch with its log switched on or off on
  // the engine: the outcome and, in aLines, the log lines other than the
  // batch's own.
  std::u16string RunLogged(const std::string& aProgram, bool aLogging, std::vector<std::u16string>& aLines)
  {
    // Cleared first because a syntax error returns early, and the caller would otherwise see the
    // lines of an earlier run.
    aLines.clear();
    // The batch's nodes refer into the tokens, which refer into the text.
    const std::u16string text = EngineText(aProgram).value_or(u"");
    // Locals are destroyed in reverse order, so the batch goes first, then the tokens, then the
    // text. Declaring them in another order would leave references to destroyed objects while the
    // batch is being freed.
    std::unique_ptr<TTokenList> tokens;
    std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch;
    TqvSqlParseFailure failure;
    // A text that does not parse yields an outcome naming what was expected, so the comparison in
    // the test shows the reason.
    if (!GetSqlFrontEnd()->ParseBatch(text, tokens, batch, failure))
      return u"syntax error: " + failure.Expected;
    batch->SetLogging(aLogging);
    batch->SetDatabase(&Proxy());
    // Preparing comes after the database is set and before execution. It stands outside the try,
    // so an error raised here leaves the method and does not become an outcome.
    batch->Prepare(&Proxy(), nullptr);
    TqvSqlContext context(nullptr, 45000.5);
    std::u16string outcome;
    try {
      TqvSqlExecResult result;
      outcome = platform::Format(u"%d", {batch->Execute(context, result)});
    } catch (const EqvBaseException& e) {
      outcome = e.ClassName() + u": " + e.Message();
    }
    aLines = ProgramLogLines(*batch);
    return outcome;
  }
};

// LOGMESSAGE writes its arguments while the log is on, nothing while it is
// off; on the fakes and on the engine.
using TRunLogged = std::function<std::u16string(const std::string&, bool, std::vector<std::u16string>&)>;

// Takes the runner as a function because each fixture has its own RunLogged and the two share no
// such method in a base class declared here.
void ExpectLogMessageLines(const TRunLogged& aRunLogged)
{
  std::vector<std::u16string> lines;
  EXPECT_EQ(aRunLogged("LOG('a', NULL, 3); LOG(1 + 1);", true, lines), u"0");
  EXPECT_EQ(lines, (std::vector<std::u16string>{u"a, <null>, 3", u"2"}));

  // The vector still holds two lines from the run above, so an empty result also proves that the
  // runner replaces its contents.
  EXPECT_EQ(aRunLogged("LOG('a', NULL, 3);", false, lines), u"0");
  EXPECT_TRUE(lines.empty());
}

// ---------------------------------------------------------------------------
// TRY, CATCH and SIGNAL

struct TTryCase {
  const char* Title;
  TRunAs RunAs;
  const char* Program;
  // The result code or the exception's class and message, then the variable, then the error text
  // if one was set, then the executed fakes in brackets. A variable that is not declared shows as
  // ?.
  std::u16string Expected;
};

// Run on the fakes and on the engine (where the program needs no fake).
std::vector<TTryCase> TryCases()
{
  // The error text outlives the TRY that set it, and it is set even when no branch catches. For
  // SIGNAL 'x' it is x alone, while the exception's message adds a prefix and the code in
  // hexadecimal and decimal ($3C93 is 15507). In the LEAVE case r becomes 1 and 2, each logging
  // in; at 3 the loop ends before EMIT, which gives [in,in,after]. In the ITERATE case both passes
  // signal and go on from the CATCH block, so neither EMIT no runs and r stops at 2.
  return {
      {"SIGNAL text caught; error text is the text alone", B,
       "DECLARE r INTEGER DEFAULT 0; TRY EMIT a; SIGNAL 'abc'; EMIT no; CATCH TRUE SET r = 1; EMIT c; END TRY; "
       "EMIT after;",
       u"0 r=1 error=abc [a,c,after]"},
      {"SIGNAL text is trimmed", B, "TRY SIGNAL '  abc  '; CATCH TRUE END TRY;", u"0 r=? error=abc"},
      {"SIGNAL not caught", B, "SIGNAL 'abc';", u"EqvSqlSignalException: QuillDB: abc [$3C93/15507] r=?"},
      {"SIGNAL with an empty text gives the standard text", B, "SIGNAL '';",
       u"EqvSqlSignalException: QuillDB: A SIGNAL has be raised [$3C93/15507] r=?"},
      {"empty SIGNAL caught: the standard text is the error text", B, "TRY SIGNAL ''; CATCH TRUE END TRY;",
       u"0 r=? error=A SIGNAL has be raised"},
      {"an engine error without a code: its message", B, "TRY FAIL 'kaputt'; CATCH TRUE END TRY;",
       u"0 r=? error=kaputt [fail]"},
      {"a nonzero block code is an exception with that code and its whole message", B,
       "DECLARE r INTEGER DEFAULT 0; TRY CODE 8711; CATCH TRUE SET r = 1; END TRY;",
       u"0 r=1 error=QuillDB: End of BLOB. [$2207/8711] [code]"},
      {"the first true branch alone runs", B,
       "DECLARE r INTEGER DEFAULT 0; TRY SIGNAL 'x'; CATCH 1 = 2 SET r = 1; CATCH TRUE SET r = 2; "
       "CATCH TRUE SET r = 3; END TRY;",
       u"0 r=2 error=x"},
      {"all branches false: the exception passes, the error text is set", B,
       "DECLARE r INTEGER DEFAULT 0; TRY SIGNAL 'x'; CATCH FALSE SET r = 1; CATCH r = 1 SET r = 2; END TRY; "
       "EMIT no;",
       u"EqvSqlSignalException: QuillDB: x [$3C93/15507] r=0 error=x"},
      {"a TRY without branches passes everything", B, "TRY SIGNAL 'x'; END TRY;",
       u"EqvSqlSignalException: QuillDB: x [$3C93/15507] r=? error=x"},
      {"an error in a CATCH block is not caught by the same TRY", B,
       "TRY SIGNAL 'a'; CATCH TRUE SIGNAL 'b'; END TRY;", u"EqvSqlSignalException: QuillDB: b [$3C93/15507] r=? "
                                                            u"error=a"},
      {"an error in a CATCH condition passes", B, "TRY SIGNAL 'a'; CATCH RAISE = 1 END TRY;",
       u"EqvInternalSQLException: raised r=? error=a"},
      {"nested TRY: the outer one catches what the inner lets pass", B,
       "DECLARE r INTEGER DEFAULT 0; TRY TRY SIGNAL 'in'; CATCH FALSE END TRY; CATCH TRUE SET r = 1; END TRY;",
       u"0 r=1 error=in"},
      {"the CATCH block's code is the result", B, "TRY SIGNAL 'a'; CATCH TRUE CODE 8711; END TRY; EMIT no;",
       u"8711 r=? error=a [code]"},
      {"no exception: the branches are not looked at", B,
       "DECLARE r INTEGER DEFAULT 0; TRY SET r = 5; CATCH RAISE = 1 SET r = 1; END TRY;", u"0 r=5"},
      {"LEAVE inside TRY ends the loop around it", B,
       "DECLARE r INTEGER DEFAULT 0; WHILE TRUE DO SET r = r + 1; TRY IF r = 3 THEN LEAVE; END IF; EMIT in; "
       "END TRY; END WHILE; EMIT after;",
       u"0 r=3 [in,in,after]"},
      {"ITERATE inside a CATCH block goes on with the loop", B,
       "DECLARE r INTEGER DEFAULT 0; WHILE r < 2 DO SET r = r + 1; TRY SIGNAL 'x'; CATCH TRUE ITERATE; "
       "EMIT no; END TRY; EMIT no; END WHILE;",
       u"0 r=2 error=x"},
      {"a CATCH condition that is not Boolean is refused at bind", B, "TRY EMIT no; CATCH 1 END TRY;",
       u"EqvSqlTestException: QuillDB: CATCH phrases must be Boolean expressions [no error code] r=?"},
      {"a condition on a variable not Boolean is refused when it is needed", B,
       "DECLARE r INTEGER DEFAULT 0; TRY SIGNAL 'x'; CATCH r + 1 SET r = 1; END TRY;",
       u"EqvSqlTestException: QuillDB: CATCH phrases must be Boolean expressions [no error code] r=0 error=x"},
      {"RETURN inside a CATCH block is refused", TRunAs::Function,
       "TRY SIGNAL 'x'; CATCH TRUE RETURN 1; END TRY; RETURN 2;",
       u"EqvSqlPSMException: Calling RETURN from within a TRY..CATCH..END block is not supported r=? error=x"},
      {"a variable DECLAREd in a CATCH block is declared", TRunAs::Procedure,
       "TRY SIGNAL 'x'; CATCH TRUE DECLARE r INTEGER DEFAULT 7; SET r = r + 1; END TRY;", u"0 r=8 error=x"},
  };
}

TEST_F(PSMTryTest, TryCatchAndSignalPrograms)
{
  for (const TTryCase& c : TryCases()) {
    SCOPED_TRACE(c.Title);
    // Only r is reported, so a program that uses another variable would not show its value in the
    // outcome.
    EXPECT_EQ(Run(c.RunAs, c.Program, {u"r"}), c.Expected);
  }
}

TEST_F(PSMTryEngineTest, TryCatchAndSignalPrograms)
{
  // Programs for which EngineText gives nothing are passed over without failing, so the ones that
  // really ran are counted.
  int ran = 0;
  for (const TTryCase& c : TryCases())
    if (EngineText(c.Program)) {
      SCOPED_TRACE(c.Title);
      EXPECT_EQ(Run(c.RunAs, c.Program, {u"r"}), c.Expected);
      ++ran;
    }
  // Guards against a loop that passes because nearly everything was left out: at least 11 of the
  // 21 cases must have run.
  EXPECT_GT(ran, 10);
}

TEST_F(PSMTryTest, TryLetsExceptionsOfOtherKindsPassUntouched)
{
  // Built by hand because the block has to throw a C++ int, which the program notation used
  // elsewhere has no word for here.
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch(platform::Create<TqvSqlBlock>());
  auto& tryNode = AddStatement<TqvSqlTRY>(*batch);
  auto* block = platform::Create<TqvSqlStatementBlock>(&tryNode);
  AddStatement<TFakeStatement>(*block).OnExecute = [](TqvSqlContext&) { throw 42; };
  tryNode.SetBlock(block);
  TProgramReader reader("TRUE");
  // The condition is true, so this branch would take any exception offered to it. Should TRY begin
  // to catch foreign exceptions, the int would no longer arrive below.
  tryNode.AddCatchBlock(reader.Condition(&tryNode), nullptr);
  batch->SetExecutingStatement(&Statement);
  batch->Prepare(&Database, nullptr);
  TqvSqlExecResult result;
  EXPECT_THROW(batch->Execute(Context, result), int);
  EXPECT_EQ(Context.ErrorText, u"");
  // The foreign exception must still unwind the variable scopes; a scope left open would be seen
  // by whatever runs next in this context.
  EXPECT_FALSE(Context.HasScope());
}

TEST_F(PSMTryTest, CatchBranchesAreStoredShownAndVisited)
{
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch(platform::Create<TqvSqlBlock>());
  // The order matters below: statement 0 is the TRY, 1 the SIGNAL, 2 the LOG and 3 the EXECUTE.
  // Notizen occurs only inside a CATCH block, so finding it proves that the branches are searched.
  TProgramReader("TRY EMIT a; CATCH 1 = 1 EMIT Notizen; CATCH FALSE END TRY; SIGNAL 'x'; "
                 "LOG('a', 1); EXECUTE 'SET x = 1';")
      .Statements(*batch);
  // The cast is not checked at run time, so the TRY must remain the first statement of the
  // program.
  auto& tryNode = static_cast<TqvSqlTRY&>(*batch->GetStatement(0));
  EXPECT_EQ(tryNode.GetCatchCount(), 2);
  const std::u16string text = tryNode.ToString();
  EXPECT_NE(text.find(u" CATCH "), std::u16string::npos) << platform::Utf16ToUtf8(text);
  EXPECT_NE(text.find(u"Notizen"), std::u16string::npos) << platform::Utf16ToUtf8(text);
  EXPECT_EQ(text.substr(text.size() - 3), u"END");
  // The name is found although its case differs, and although it stands in a branch and not in the
  // TRY block.
  EXPECT_TRUE(tryNode.ReferencesTable(u"notizen"));
  EXPECT_FALSE(tryNode.ReferencesTable(u"Gruppe"));

  // Every statement reads back equal (LOGMESSAGE has no equality: its text).
  for (int32_t i = 0; i < batch->GetStatementCount(); ++i) {
    TqvSqlRootNode& statement = *batch->GetStatement(i);
    TqvSqlNodePtr copy = RoundTrip(statement);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->ToString(), statement.ToString());
    if (i != 2) {
      EXPECT_TRUE(copy->IsEqual(statement)) << platform::Utf16ToUtf8(statement.ToString());
      // A clone is made without a parent and must equal its source just as the copy read from the
      // stream does.
      EXPECT_TRUE(statement.Clone(nullptr)->IsEqual(statement));
    }
  }
  EXPECT_EQ(batch->GetStatement(1)->ToString(), u"SIGNAL 'x'");
  EXPECT_EQ(batch->GetStatement(2)->ToString(), u"LOG('a', 1)");
  EXPECT_EQ(batch->GetStatement(3)->ToString(), u"EXECUTE IMMEDIATE 'SET x = 1'");

  // A tree walk reaches the statements of a CATCH block.
  std::vector<std::u16string> visited;
  // The walk takes a callback with an untyped user pointer, so the vector travels through it and
  // is cast back inside. Nodes other than fake statements are ignored by the dynamic cast.
  tryNode.ForEachNode(
      [](void* aUser, TqvSqlNode* aNode, void*) {
        if (auto* fake = dynamic_cast<TFakeStatement*>(aNode))
          static_cast<std::vector<std::u16string>*>(aUser)->push_back(fake->Name);
      },
      &visited, nullptr, true);
  // The order counts too: the statements of the TRY block come before those of its CATCH branches.
  EXPECT_EQ(visited, (std::vector<std::u16string>{u"a", u"Notizen"}));
}

TEST_F(PSMTryTest, ASelectInsideACatchBlockNeedsReadsSqlData)
{
  // No SQL-data access indicator is set on this function. The SELECT sits in a branch of a TRY, so
  // the check has to descend into CATCH blocks to find it.
  TqvSqlOwned<TqvSqlCREATEFUNC> function(platform::Create<TqvSqlCREATEFUNC>(nullptr));
  function->SetName(u"f");
  function->SetSource(u"CREATE FUNCTION f");
  function->SetReturnType(qvtInt32, 0, 0, u"", 0, u"", 4);
  auto* body = platform::Create<TqvSqlStatementBlock>(function.get());
  TProgramReader("TRY SIGNAL 'x'; CATCH TRUE SELECT; END TRY; RETURN 1;").Statements(*body);
  function->SetBlock(body);
  function->SetDatabase(&Database);
  TqvSqlExecResult result;
  // Executing the CREATE FUNCTION statement is what fails; the function itself is never called.
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { function->Execute(Context, result); }),
            u"Only routines with READS or MODIFIES SQL DATA in their SQL-data access indicator may invoke SELECT");
  // The refused function must not have been entered in the dictionary.
  EXPECT_EQ(Database.Dictionary().Find(IqvSqlPSMDictionary::TRoutineKind::Function, u"f"), nullptr);
}

// ---------------------------------------------------------------------------
// EXECUTE IMMEDIATE

enum TExecuteWhere { OnBoth, OnFakes, OnEngine };

struct TExecuteCase {
  const char* Title;
  const char* Program;
  std::u16string Expected;
  // Compared on the fakes only, since the real front end does not touch the counter. It is 0 where
  // the text is refused before a handler runs.
  int32_t Compiled;  // texts the fake front end compiled
  // A case is bound to one side when its text is known only there, or when the message depends on
  // the front end, as with <registered text>.
  TExecuteWhere Where;
};

// On the fakes the front end knows "SET x = 1" and "bad" (which signals
// "inner") and expects nothing else; on the engine the real front end reads
// the texts.
std::vector<TExecuteCase> ExecuteCases()
{
  return {
      {"the nested batch changes the caller's variable", "DECLARE x INTEGER DEFAULT 0; EXECUTE 'SET x = 1';",
       u"0 x=1", 1, OnBoth},
      {"a text built at run time", "DECLARE x INTEGER DEFAULT 0; EXECUTE 'SET ' + 'x = 1';", u"0 x=1", 1, OnBoth},
      {"a non-text expression is refused before compiling", "DECLARE x INTEGER; EXECUTE 5;",
       u"EqvSqlPSMException: Expression passed to EXECUTE IMMEDIATE must be of one of the character types x=NULL",
       0, OnBoth},
      {"a syntax error reports its place inside the executed text", "DECLARE x INTEGER; EXECUTE '\n   nonsense';",
       u"EqvInternalSQLException: Syntax error at line 2 pos 4: <registered text> expected x=NULL", 0, OnFakes},
      {"an invalid token after tokens", "DECLARE x INTEGER; EXECUTE 'SET x = 1 \"abc';",
       u"EqvInternalSQLException: Invalid token: error at line 1 pos 11 x=NULL", 0, OnBoth},
      {"an invalid token first", "DECLARE x INTEGER; EXECUTE '\"abc';",
       u"EqvInternalSQLException: Invalid token: error at line 1 pos 1 x=NULL", 0, OnBoth},
      {"an error of the nested batch reaches the caller's TRY",
       "DECLARE x INTEGER; TRY EXECUTE 'bad'; CATCH TRUE SET x = 2; END TRY;", u"0 x=2 error=inner", 1, OnFakes},
      {"an error of the nested SQL reaches the caller's TRY",
       "DECLARE x INTEGER; TRY EXECUTE 'SIGNAL ''inner'''; CATCH TRUE SET x = 2; END TRY;",
       u"0 x=2 error=inner", 0, OnEngine},
  };
}

TEST_F(PSMTryTest, ExecuteImmediatePrograms)
{
  // The text built at run time, 'SET ' + 'x = 1', gives exactly this string, so one registration
  // serves both cases.
  Compiles(u"SET x = 1", "SET x = 1;");
  Compiles(u"bad", "SIGNAL 'inner';");
  for (const TExecuteCase& c : ExecuteCases())
    if (c.Where != OnEngine) {
      SCOPED_TRACE(c.Title);
      // Registrations and counter live as long as the test, so the count must start again for each
      // case.
      Compiled = 0;
      EXPECT_EQ(Run(B, c.Program, {u"x"}), c.Expected);
      EXPECT_EQ(Compiled, c.Compiled);
    }
}

TEST_F(PSMTryEngineTest, ExecuteImmediatePrograms)
{
  for (const TExecuteCase& c : ExecuteCases())
    if (c.Where != OnFakes) {
      SCOPED_TRACE(c.Title);
      EXPECT_EQ(Run(B, c.Program, {u"x"}), c.Expected);
    }
}

TEST_F(PSMTryTest, ExecuteImmediateHandsTheNestedRowCountsToTheCaller)
{
  // Registered directly because the nested statement needs row counts, which are set on the fake
  // object itself.
  FrontEnd.Register(u"work", [](const TTokenList&) {
    std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch(platform::Create<TqvSqlBlock>());
    auto& fake = AddStatement<TFakeStatement>(*batch);
    fake.Name = u"nested";
    fake.RowsRead = 7;
    fake.RowsAffected = 3;
    return batch;
  });
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch(platform::Create<TqvSqlBlock>());
  TProgramReader("EXECUTE 'work';").Statements(*batch);
  TqvSqlExecResult result;
  EXPECT_EQ(SqlFakesTest::Run(*batch, &result), 0);
  // The outer batch holds nothing but the EXECUTE, so 7 and 3 can only come from the nested
  // statement. They must reach both the caller's result and the context.
  EXPECT_EQ(result.RowsRead, 7);
  EXPECT_EQ(result.RowsAffected, 3);
  EXPECT_EQ(Context.GetRowsRead(), 7);
  EXPECT_EQ(Context.GetRowsAffected(), 3);
}

TEST_F(PSMTryTest, ExecuteImmediateWithoutAFrontEndIsNotSupported)
{
  // The front end is shared by everything that asks for it, so it is put back before the check.
  // Run returns the error as text, so the restoring call is reached.
  IqvSqlFrontEnd* previous = GetSqlFrontEnd();
  SetSqlFrontEnd(nullptr);
  std::u16string outcome = Run(B, "EXECUTE 'SET x = 1';", {});
  SetSqlFrontEnd(previous);
  EXPECT_EQ(outcome, u"EqvSqlPSMException: QuillDB: Capability not supported. [$3001/12289]");
}

// ---------------------------------------------------------------------------
// LOGMESSAGE

TEST_F(PSMTryTest, LogMessageWritesOnlyWhileTheLogIsOn)
{
  ExpectLogMessageLines([this](const std::string& aProgram, bool aLogging, std::vector<std::u16string>& aLines) {
    return RunLogged(aProgram, aLogging, aLines);
  });

  // Nothing is evaluated while the log is off (a failing factor tells).
  std::vector<std::u16string> lines;
  // The same program runs twice and only the switch differs, so the exception in the second run
  // shows that the argument is evaluated then.
  EXPECT_EQ(RunLogged("LOG(RAISE);", false, lines), u"0");
  EXPECT_EQ(RunLogged("LOG(RAISE);", true, lines), u"EqvInternalSQLException: raised");
}

TEST_F(PSMTryEngineTest, LogMessageWritesOnlyWhileTheLogIsOn)
{
  ExpectLogMessageLines([this](const std::string& aProgram, bool aLogging, std::vector<std::u16string>& aLines) {
    return RunLogged(aProgram, aLogging, aLines);
  });
}

// ---------------------------------------------------------------------------
// ASSERT TABLE

TEST_F(PSMTryTest, AssertTableComparesStructureThenRowsThenCounts)
{
  using TRows = std::vector<std::vector<Variant>>;
  const Variant null = Variant::Null();
  auto i = [](int32_t v) { return Variant(v); };
  auto text = [](const char16_t* v) { return Variant(std::u16string(v)); };
  // The first table's rows in every case. The NULL in the second row lets the cases tell NULL
  // against NULL from NULL against a value.
  const TRows base = {{i(1), text(u"a")}, {i(2), null}, {i(3), text(u"c")}};
  struct TCase {
    const char* Title;
    std::vector<std::pair<std::u16string, TqvFieldType>> Columns;  // of the second table
    TRows Rows;                                                     // of the second table
    bool IgnoreOrder;
    std::u16string Expected;
  };
  const std::u16string test = u"EqvSqlTestException: QuillDB: ";
  // Columns and fields are numbered from 0, rows from 1. With the first two rows exchanged, field
  // 0 already differs in row 1 as 1 against 2. Counts come last: with base[2] added once more, the
  // first three rows agree and only then is 3 against 4 reported. The cases with a wrong name or
  // type use equal rows, so only the structure can cause their message.
  const TCase cases[] = {
      {"equal, NULL against NULL", {{u"ID", qvtInt32}, {u"Wert", qvtWideString}}, base, false, u"done"},
      {"column counts", {{u"ID", qvtInt32}}, {}, false, test + u"Column counts differ [no error code]"},
      {"column names with regard to case",
       {{u"ID", qvtInt32}, {u"WERT", qvtWideString}},
       base,
       false,
       test + u"The names of column #1 differs (Wert <> WERT) [no error code]"},
      {"column types", {{u"ID", qvtInt32}, {u"Wert", qvtNullString}}, base, false,
       test + u"The type of column #1 (Wert) differs [no error code]"},
      {"another order", {{u"ID", qvtInt32}, {u"Wert", qvtWideString}}, {base[1], base[0], base[2]}, false,
       test + u"Value of field 0 (ID) differs in row 1 (1 vs 2) [no error code]"},
      {"another order, IGNORE ORDER", {{u"ID", qvtInt32}, {u"Wert", qvtWideString}}, {base[2], base[1], base[0]},
       true, u"done"},
      {"a value against NULL", {{u"ID", qvtInt32}, {u"Wert", qvtWideString}},
       {base[0], {i(2), text(u"b")}, base[2]}, false,
       test + u"Value of field 1 (Wert) differs in row 2 (<null> vs b) [no error code]"},
      {"one row more", {{u"ID", qvtInt32}, {u"Wert", qvtWideString}}, {base[0], base[1], base[2], base[2]}, false,
       test + u"Number of rows differ. Table Erste has 3 rows whereas table Zweite has 4 rows [no error code]"},
      {"one row more, IGNORE ORDER names the tables, not their sorted copies",
       {{u"ID", qvtInt32}, {u"Wert", qvtWideString}},
       {base[0], base[1]},
       true,
       test + u"Number of rows differ. Table Erste has 3 rows whereas table Zweite has 2 rows [no error code]"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    // A new database for each case keeps tables and open counts apart. The assertion is declared
    // later and so is destroyed before the database it points to.
    TFakeDatabase database(&Log);
    TFakeTable& first = database.AddTable(u"Erste").Column(u"ID", qvtInt32).Column(u"Wert", qvtWideString);
    for (const auto& row : base)
      first.Row(row);
    // The reference to the first table is still used after this call, so adding a table must not
    // move those already there.
    TFakeTable& second = database.AddTable(u"Zweite");
    for (const auto& [name, type] : c.Columns)
      second.Column(name, type);
    for (const auto& row : c.Rows)
      second.Row(row);
    TqvSqlOwned<TqvSqlAssertion> assertion(platform::Create<TqvSqlAssertion>(nullptr));
    assertion->SetDatabase(&database);
    assertion->SetFirstTable(TqvSqlName::FromText(u"Erste"));
    assertion->SetSecondTable(TqvSqlName::FromText(u"Zweite"));
    assertion->SetIgnoreOrder(c.IgnoreOrder);
    std::u16string outcome;
    try {
      TqvSqlExecResult result;
      // A nonzero code becomes the word code, which no case expects, so it fails the comparison.
      outcome = assertion->Execute(Context, result) == 0 ? u"done" : u"code";
    } catch (const EqvBaseException& e) {
      outcome = e.ClassName() + u": " + e.Message();
    }
    EXPECT_EQ(outcome, c.Expected);
    // Both tables must be closed again after success and after an exception alike.
    EXPECT_EQ(first.OpenProxies, 0);
    EXPECT_EQ(second.OpenProxies, 0);
  }
}

TEST_F(PSMTryTest, AssertTableSizesMissingTablesAndItsStoredForm)
{
  Database.AddTable(u"Erste").Column(u"Name", qvtWideString).Row({Variant(u"x")});
  Database.AddTable(u"Zweite").Column(u"Name", qvtWideString).Row({Variant(u"x")});
  // Names, types and rows are the same in both tables, so the size of column 0 is the only
  // difference left to report.
  Database.FindTable(u"Zweite")->Columns[0].Units = 40;
  TqvSqlOwned<TqvSqlAssertion> assertion(platform::Create<TqvSqlAssertion>(nullptr));
  assertion->SetDatabase(&Database);
  assertion->SetFirstTable(TqvSqlName::FromText(u"Erste"));
  assertion->SetSecondTable(TqvSqlName::FromText(u"Zweite"));
  TqvSqlExecResult result;
  EXPECT_EQ(MessageOf<EqvSqlTestException>([&] { assertion->Execute(Context, result); }),
            u"QuillDB: The size of column #0 (Name) differs [no error code]");
  // The same node is executed again with another name, so the second table must be looked up anew
  // on each run.
  assertion->SetSecondTable(TqvSqlName::FromText(u"Gone"));
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { assertion->Execute(Context, result); }),
            u"Error in statement: Unable to open table: \"Gone\"");
  // Whether or not the first table was opened before the second proved missing, it may not stay
  // open.
  EXPECT_EQ(Database.FindTable(u"Erste")->OpenProxies, 0);

  assertion->SetIgnoreOrder(true);
  EXPECT_EQ(assertion->ToString(), u"ASSERT TABLE Erste = Gone IGNORE ORDER");
  // Works on the stored name alone: Gone is reported as referenced, whatever its case, although no
  // such table exists.
  EXPECT_TRUE(assertion->ReferencesTable(u"gone"));
  EXPECT_FALSE(assertion->ReferencesTable(u"Dritte"));
  TqvSqlNodePtr copy = RoundTrip(*assertion);
  EXPECT_TRUE(copy->IsEqual(*assertion));
  // The copy keeps IGNORE ORDER while the original loses it, so the flag must be part of both the
  // stored form and the equality.
  assertion->SetIgnoreOrder(false);
  EXPECT_FALSE(copy->IsEqual(*assertion));
}

}  // namespace
}  // namespace qvsqlPSMTry_test
}  // namespace quill::sqltest
