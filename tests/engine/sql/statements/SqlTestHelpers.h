// Helpers of the statement-tree tests: the message of an expected
// exception, and a fixture with the fake nodes registered, a call log, a
// fake database and an executing statement.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/sql/statements/qvsqlBaseContext.h"
#include "tests/engine/sql/fakes/SqlFakes.h"

namespace quill::sqltest {

// The message of the E that aAction raises; a test failure when it raises
// nothing or something else.
template <class E>
std::u16string MessageOf(const std::function<void()>& aAction)
{
  try {
    aAction();
  } catch (const E& e) {
    return e.Message();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other exception: " << e.what();
    return {};
  }
  ADD_FAILURE() << "no exception";
  return {};
}

class SqlFakesTest : public ::testing::Test {
 protected:
  SqlFakesTest() : Database(&Log), Statement(&Log, &Database), Context(nullptr, 45000.5) { SetFakeNodeLog(&Log); }
  ~SqlFakesTest() override { SetFakeNodeLog(nullptr); }

  // Prepares and executes the batch as the server statement does.
  TqvErrorCode Run(TqvSqlBlock& aBatch, TqvSqlExecResult* aResult = nullptr)
  {
    aBatch.SetExecutingStatement(&Statement);
    aBatch.Prepare(&Database, nullptr);
    TqvSqlExecResult result;
    TqvErrorCode code = aBatch.Execute(Context, aResult ? *aResult : result);
    return code;
  }
  // The log entries that do not start with "Bind ".
  TCallLog Calls() const
  {
    TCallLog calls;
    for (const auto& entry : Log)
      if (entry.rfind(u"Bind ", 0) != 0)
        calls.push_back(entry);
    return calls;
  }

  TFakeNodeRegistration Registration;
  TCallLog Log;
  TFakeDatabase Database;
  TFakeExecutingStatement Statement;
  TqvSqlContext Context;
};

}  // namespace quill::sqltest
