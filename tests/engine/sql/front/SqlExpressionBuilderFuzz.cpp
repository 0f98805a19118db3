// Fuzz target of the expression, condition and type builders: the input is
// 8-bit text (each byte one character) read as the condition of «RETURN
// text» and as the type of «DECLARE x text». What the parser recognizes is
// built with the real builders. Nothing may crash; a build must step over
// exactly the items and tokens recognition recorded; the only refusals are
// the builders' own (an invalid factor, a nested aggregate, a comparison
// with NULL, an integer literal out of range).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/front/qvSQLParse.h"
#include "engine/sql/front/qvSQLParseBuildSupport.h"
#include "engine/sql/front/qvSQLParseBuilders.h"
#include "engine/sql/front/qvSQLTok.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "tests/engine/sql/fakes/SqlFakeNodes.h"

namespace {

using namespace quill;
using namespace quill::sqlbuild;

void Check(bool aCondition)
{
  if (!aCondition)
    std::abort();
}

// RETURN [ CondExp | ReturnQuery ]: builds the condition and keeps it on
// the statement's side until the statement goes.
TqvSqlRootNode* BuildReturn(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  TqvSqlOwned<sqltest::TFakeStatement> statement(platform::Create<sqltest::TFakeStatement>(aParent));
  aParser.SkipTokens(1);
  if (!Present(aParser))
    return statement.release();
  if (Alternative(aParser, 2) == 0)
    TqvSqlOwned<TqvSqlCondExp>(BuildSqlCondExp(aParser, statement.get()));
  else
    aParser.SkipProduction(u"ReturnQuery");
  return statement.release();
}

// DECLARE names ( DataType [ "DEFAULT" DefaultValue ] | "CURSOR" "FOR" SelectStatement )
TqvSqlRootNode* BuildDeclare(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  TqvSqlOwned<sqltest::TFakeStatement> statement(platform::Create<sqltest::TFakeStatement>(aParent));
  aParser.SkipTokens(1);
  while (Present(aParser)) {
    aParser.SkipTokens(1);
    if (SeparatorFollows(aParser))
      aParser.SkipTokens(1);
  }
  if (Alternative(aParser, 2) == 1) {
    aParser.SkipTokens(2);
    aParser.SkipProduction(u"SelectStatement");
    return statement.release();
  }
  TqvSqlTypeSpec type = BuildSqlDataType(aParser, statement.get());
  if (Present(aParser)) {
    aParser.SkipTokens(1);
    if (Alternative(aParser, 12) == 1)
      TqvSqlOwned<TqvSqlLiteral>(BuildSqlDefaultLiteral(aParser, statement.get()));
    else
      aParser.SkipTokens(1);
  }
  return statement.release();
}

TqvSqlNode* BuildSelect(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  TqvSqlOwned<sqltest::TqvSqlSELECT> select(platform::Create<sqltest::TqvSqlSELECT>(aParent));
  aParser.SkipProduction(u"SelectStatement");
  return select.release();
}

TqvSqlNode* BuildTableExp(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  TqvSqlOwned<sqltest::TqvSqlSELECT> select(platform::Create<sqltest::TqvSqlSELECT>(aParent));
  aParser.SkipProduction(u"TableExp");
  return select.release();
}

bool AllowedRefusal(const std::u16string& aMessage)
{
  return aMessage == u"Invalid factor" || aMessage == u"Aggregate functions may not be nested" ||
         aMessage.starts_with(u"Comparing against literal NULL is not allowed (") ||
         aMessage.starts_with(u"Integer literal out of range: ");
}

void Run(const std::u16string& aText)
{
  TqvSQLTokenizer tokenizer;
  std::unique_ptr<TTokenList> tokens;
  if (!tokenizer.Tokenize(aText.data(), static_cast<int32_t>(aText.size()), tokens, false))
    return;
  TqvSQLParser parser(tokens.get());
  if (!parser.Parse())
    return;
  const int32_t items = parser.GetOutputPosition();
  try {
    parser.Build();
  } catch (const EqvInternalSQLException& e) {
    Check(AllowedRefusal(e.Message()));
    return;
  }
  Check(parser.GetOutputPosition() == items);
  Check(parser.GetTokenIndex() == tokens->GetCount());
  parser.TakeResult();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
  static sqltest::TFakeNodeRegistration registration;
  static const bool installed = [] {
    RegisterSqlStatementBuilder(TqvSqlStatementKind::Return, &BuildReturn);
    RegisterSqlStatementBuilder(TqvSqlStatementKind::Declare, &BuildDeclare);
    RegisterSqlQueryBuilder(TqvSqlQueryProduction::SelectStatement, &BuildSelect);
    RegisterSqlQueryBuilder(TqvSqlQueryProduction::TableExp, &BuildTableExp);
    return true;
  }();
  (void)installed;
  std::u16string text(aData, aData + aSize);
  Run(u"RETURN " + text);
  Run(u"DECLARE x " + text);
  return 0;
}
