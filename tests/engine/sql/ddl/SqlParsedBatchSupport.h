// Runs SQL text on the real engine for the tests of statements built from
// text: the real front end parses it, the batch gets the database proxy of
// the fixture's database and executes in the fixture's context.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sql/contracts/qvsqlFrontEndContract.h"
#include "engine/server/qvsrServerSession.h"
#include "engine/sql/ddl/qvsqlPSMDictionary.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "platform/StringList.h"
#include "tests/engine/sql/ddl/SqlProxyTestSupport.h"

namespace quill::test {

class SqlParsedBatchTest : public SqlProxyTest {
 protected:
  void TearDown() override
  {
    // What the test's batches opened, they closed: every table of the
    // folder opens for exclusive use.
    if (!HasFatalFailure()) {
      platform::TStringList tables;
      EXPECT_EQ(fDatabase->TableGetList(tables), 0);
      for (int32_t i = 0; i < tables.Count(); ++i) {
        TqvAbstractCursor* cursor = nullptr;
        EXPECT_EQ(fDatabase->CursorOpen(cursor, tables[i], u"", 2, 0, 0, false), 0)
            << "table " << platform::Utf16ToUtf8(tables[i]) << " is still open";
        if (cursor)
          cursor->Free();
      }
    }
    SqlProxyTest::TearDown();
  }
  TqvSqlDatabaseProxy& Proxy()
  {
    return *GetSqlDatabaseProxy(static_cast<TqvServerDatabase*>(fDatabase), 2048, dmPersistant);
  }
  // Parses aText (a syntax error fails the test) and executes the batch:
  // its code.
  TqvErrorCode Run(std::u16string aText)
  {
    std::unique_ptr<TTokenList> tokens;
    std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch;
    TqvSqlParseFailure failure;
    if (!GetSqlFrontEnd()->ParseBatch(aText, tokens, batch, failure)) {
      ADD_FAILURE() << "syntax error: " << platform::Utf16ToUtf8(failure.Expected);
      return -1;
    }
    batch->SetDatabase(&Proxy());
    TqvSqlExecResult result;
    TqvErrorCode code = batch->Execute(fContext, result);
    batch.reset();
    return code;
  }
  // Declares INTEGER variables of the context with their values.
  void Declare(const std::vector<std::pair<std::u16string, platform::Variant>>& aValues)
  {
    std::vector<TqvSqlVariableDeclaration> declarations;
    for (const auto& [name, value] : aValues) {
      fDefinitions.push_back(std::make_unique<TqvSqlParmDef>(name, nullptr, qvDefaultNone, qvParamIn, qvtInt32, 4,
                                                             0, u"", 0, u"", 0));
      declarations.push_back({name, fDefinitions.back().get()});
    }
    fContext.DeclareVariables(declarations);
    for (const auto& [name, value] : aValues)
      fContext.SetValue(name, value, nullptr);
  }
  std::u16string Var(std::u16string_view aName)
  {
    platform::Variant value;
    fContext.GetValue(aName, value);
    return value.IsNull() ? u"<null>" : value.AsString();
  }

  TqvSqlContext fContext{nullptr, 45000.5};
  std::vector<std::unique_ptr<TqvSqlParmDef>> fDefinitions;
};

}  // namespace quill::test
