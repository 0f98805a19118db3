// The programs of SqlProgramTest on a started server engine over a
// temporary folder: the program's text made SQL ("EMIT n" writes n into the
// table "emitted", "LOG" is LOGMESSAGE, "EXECUTE" is EXECUTE IMMEDIATE,
// "END TRY" is END),
// parsed by the real front end and run against the real database proxy as
// the statement layer or a routine call runs it; the outcome is described
// as SqlProgramTest::Run describes it. Programs that use the fakes' failure
// injection (CODE, FAIL, RAISE) or the fake query (SELECT), and TRY blocks
// without a CATCH branch (trees the parser never builds), run on the fakes
// alone: EngineText answers nothing for them. The fakes' trees carry no
// tokens, so their messages name no position; the engine's position texts
// (" at line l, pos p") are left out of the outcome.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "engine/sql/statements/qvsqlPSM.h"
#include "engine/sql/statements/qvsqlPSMFlow.h"
#include "tests/engine/sql/ddl/SqlParsedBatchSupport.h"
#include "tests/engine/sql/statements/SqlProgramTest.h"

namespace quill::sqltest {

class SqlProgramEngineTest : public test::SqlParsedBatchTest {
 protected:
  void SetUp() override
  {
    SqlParsedBatchTest::SetUp();
    ASSERT_EQ(SqlParsedBatchTest::Run(u"CREATE TABLE emitted (n VARCHAR(20))"), 0);
  }
  // The SQL text of a program; nothing when it needs the fakes.
  static std::optional<std::u16string> EngineText(const std::string& aProgram)
  {
    static const std::regex fakeOnly(R"(\b(CODE|FAIL|RAISE|SELECT)\b)");
    static const std::regex tryWithoutCatch(R"(\bTRY\b((?!CATCH).)*\bEND TRY\b)");
    if (std::regex_search(aProgram, fakeOnly) || std::regex_search(aProgram, tryWithoutCatch))
      return std::nullopt;
    std::string text = std::regex_replace(aProgram, std::regex(R"(\bEMIT (\w+))"), "INSERT INTO emitted (n) VALUES ('$1')");
    text = std::regex_replace(text, std::regex(R"(\bLOG\()"), "LOGMESSAGE(");
    text = std::regex_replace(text, std::regex(R"(\bEXECUTE\b)"), "EXECUTE IMMEDIATE");
    text = std::regex_replace(text, std::regex(R"(\bEND TRY\b)"), "END");
    return platform::Utf8ToUtf16(text);
  }

  // Runs aProgram as a batch or as the body of a function f or procedure p
  // (which stay unstored) in a fresh context and describes the outcome.
  std::u16string Run(TRunAs aRunAs, const std::string& aProgram, std::vector<std::u16string> aNames)
  {
    // A new table: its rows stand in the order written.
    EXPECT_EQ(SqlParsedBatchTest::Run(u"DROP TABLE emitted; CREATE TABLE emitted (n VARCHAR(20))"), 0);
    std::optional<std::u16string> program = EngineText(aProgram);
    if (!program)
      return u"<fakes only>";
    std::u16string text = *program;
    if (aRunAs == TRunAs::Function)
      text = u"CREATE FUNCTION f() RETURNS INTEGER BEGIN " + text + u" END";
    else if (aRunAs == TRunAs::Procedure)
      text = u"CREATE PROCEDURE p() BEGIN " + text + u" END";
    std::unique_ptr<TTokenList> tokens;
    std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch;
    TqvSqlParseFailure failure;
    if (!GetSqlFrontEnd()->ParseBatch(text, tokens, batch, failure))
      return u"syntax error: " + failure.Expected;
    TqvSqlContext context(nullptr, 45000.5);
    TqvSqlLocalNames names;
    std::u16string outcome;
    try {
      TqvSqlExecResult result;
      TqvErrorCode code = 0;
      batch->SetDatabase(&Proxy());
      if (aRunAs == TRunAs::Batch) {
        batch->Prepare(&Proxy(), nullptr);
        SqlCollectDeclaredVariables(*batch, names);
        context.DeclareVariables(names);
        code = batch->Execute(context, result);
      } else if (aRunAs == TRunAs::Function) {
        auto* function = dynamic_cast<TqvSqlCREATEFUNC*>(batch->GetStatement(0));
        EXPECT_NE(function, nullptr);
        context.DeclareVariables(function->BuildVariableList());
        code = function->GetBlock()->Execute(context, result);
      } else {
        auto* procedure = dynamic_cast<TqvSqlCREATEPROC*>(batch->GetStatement(0));
        EXPECT_NE(procedure, nullptr);
        context.DeclareVariables(procedure->BuildVariableList());
        code = procedure->GetBlock()->Execute(context, result);
      }
      outcome = platform::Format(u"%d", {code});
    } catch (const EqvBaseException& e) {
      static const std::wregex position(LR"( at line \d+, pos \d+)");
      const std::wstring message(e.Message().begin(), e.Message().end());
      const std::wstring plain = std::regex_replace(message, position, L"");
      outcome = e.ClassName() + u": " + std::u16string(plain.begin(), plain.end());
    }
    EXPECT_FALSE(context.HasScope()) << aProgram;
    EXPECT_FALSE(context.TypeEvaluation) << aProgram;
    for (const std::u16string& name : aNames) {
      platform::Variant* value = context.FindVariable(name);
      outcome += u" " + name + u"=" + (!value ? u"?" : value->IsNull() ? u"NULL" : value->AsString());
    }
    if (!context.ErrorText.empty())
      outcome += u" error=" + context.ErrorText;
    batch.reset();
    std::u16string ran;
    test::TProxyPtr emitted = Open(u"emitted");
    for (bool ok = emitted && emitted->First(); ok; ok = emitted->Next()) {
      platform::Variant value;
      emitted->GetField(0)->GetValue(value);
      ran += (ran.empty() ? u"" : u",") + value.AsString();
    }
    emitted.reset();
    if (!ran.empty())
      outcome += u" [" + ran + u"]";
    return outcome;
  }
};

}  // namespace quill::sqltest
