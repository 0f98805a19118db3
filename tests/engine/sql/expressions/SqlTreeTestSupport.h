// The fixture of the factor, field-reference and predicate tests: a batch
// holding one fake statement, whose expressions name the columns of fake
// tables opened for it, an executing statement with its option owners, a
// context, tokens of small SQL texts (for positions), and builders of value
// expressions made as the parser makes them (each node under its parent).
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/front/qvSQLTok.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/Streams.h"
#include "tests/engine/sql/fakes/SqlFakeExpressions.h"
#include "tests/engine/sql/fakes/SqlFakes.h"
#include "tests/engine/sql/statements/SqlTestHelpers.h"

namespace quill::sqltest {

// Builds a value expression's single factor under the given term.
using TFactorMaker = std::function<TqvSqlFac*(TqvSqlTerm* aTerm)>;

class SqlTreeTest : public ::testing::Test {
 protected:
  SqlTreeTest() : Executing(nullptr, &Database), Context(nullptr, 45000.5)
  {
    Batch.reset(platform::Create<TqvSqlBlock>(nullptr));
    Statement = &AddStatement<TFakeStatement>(*Batch);
    Statement->Name = u"s";
    Batch->SetExecutingStatement(&Executing);
  }

  // Opens aName for the statement; its columns become resolvable.
  TFakeTableProxy& Open(std::u16string_view aName)
  {
    std::unique_ptr<IqvSqlTableProxy> proxy = Database.OpenTable(nullptr, u"", false, 0, aName);
    auto* fake = static_cast<TFakeTableProxy*>(proxy.get());
    Statement->ColumnTables.push_back(proxy.get());
    fProxies.push_back(std::move(proxy));
    return *fake;
  }

  // The tokens of aText, white space left out; kept alive by the fixture.
  std::vector<const TqvSqlToken*> Tokens(std::u16string aText)
  {
    const std::u16string& text = fTexts.emplace_back(std::move(aText));
    std::unique_ptr<TTokenList>& list = fTokens.emplace_back();
    TqvSQLTokenizer tokenizer;
    EXPECT_TRUE(tokenizer.Tokenize(text.data(), int32_t(text.size()), list, false));
    std::vector<const TqvSqlToken*> tokens;
    for (int32_t i = 0; i + 1 < list->GetCount(); ++i)
      tokens.push_back(list->GetToken(i));
    return tokens;
  }

  // A value expression of one term of the one factor aMaker builds.
  static TqvSqlSimpleExpression* Expr(TqvSqlNode* aParent, const TFactorMaker& aMaker)
  {
    auto* expression = platform::Create<TqvSqlSimpleExpression>(aParent);
    TqvSqlTerm* term = expression->AddNewTerm();
    term->AddFactor(aMaker(term));
    return expression;
  }
  static TFactorMaker Column(std::u16string aTable, std::u16string aColumn, bool aMinus = false)
  {
    return [=](TqvSqlTerm* aTerm) {
      auto* factor = platform::Create<TqvSqlFacColumn>(aTerm);
      auto* ref = platform::Create<TqvSqlFieldRef>(factor);
      ref->SetTableName(aTable);
      ref->SetFieldName(aColumn);
      factor->SetFieldRef(ref);
      factor->SetUnaryMinus(aMinus);
      return factor;
    };
  }
  template <class L>
  static TFactorMaker Literal(const std::function<void(L&)>& aSetup, bool aMinus = false)
  {
    return [=](TqvSqlTerm* aTerm) {
      auto* factor = platform::Create<TqvSqlFacLit>(aTerm);
      auto* literal = platform::Create<L>(factor);
      if (aSetup)
        aSetup(*literal);
      factor->SetOperand(literal);
      factor->SetUnaryMinus(aMinus);
      return factor;
    };
  }
  static TFactorMaker Int(int64_t aValue, bool aMinus = false)
  {
    return Literal<TqvSqlIntegerLiteral>([=](TqvSqlIntegerLiteral& l) { l.SetValue(aValue); }, aMinus);
  }
  static TFactorMaker Str(std::u16string aText, bool aMinus = false)
  {
    return Literal<TqvSQLStringLiteral>([=](TqvSQLStringLiteral& l) { l.SetText(aText); }, aMinus);
  }
  static TFactorMaker Bool(platform::Variant aValue)
  {
    return Literal<TqvSqlBooleanLiteral>([=](TqvSqlBooleanLiteral& l) { l.SetValue(aValue); });
  }
  static TFactorMaker Null() { return Literal<TqvSqlNullLiteral>({}); }
  static TFactorMaker Param(bool aMinus = false)
  {
    return [=](TqvSqlTerm* aTerm) {
      auto* factor = platform::Create<TqvSqlFacParm>(aTerm);
      factor->SetUnaryMinus(aMinus);
      return factor;
    };
  }
  // A TFakeFactor with a value (and an evaluation counter when given).
  static TFactorMaker Fake(platform::Variant aValue, TqvFieldType aType, int32_t* aCounter = nullptr,
                           bool aConstant = false)
  {
    return [=](TqvSqlTerm* aTerm) {
      auto* factor = platform::Create<TFakeFactor>(aTerm);
      factor->Value = aValue;
      factor->Type = aType;
      factor->Counter = aCounter;
      factor->Constant = aConstant;
      factor->Text = u" f";
      return factor;
    };
  }

  // Writes aNode as a Node and reads it back under aParent.
  static TqvSqlNodePtr RoundTrip(const TqvSqlNode& aNode, TqvSqlNode* aParent)
  {
    platform::TMemoryStream stream;
    {
      TqvSqlPSMWriter writer(stream);
      writer.WriteNode(aNode);
    }
    stream.SetPosition(0);
    TqvSqlPSMReader reader(stream);
    TqvSqlNodePtr copy = reader.ReadNode(aParent);
    EXPECT_EQ(stream.Position(), stream.Size());
    return copy;
  }

  platform::Variant Value(TqvSqlSimpleExpression& aExpression)
  {
    platform::Variant value;
    aExpression.GetValue(Context, value);
    return value;
  }

  TFakeNodeRegistration Registration;
  TFakeExpressionRegistration ExpressionRegistration;
  TFakeDatabase Database;
  TFakeExecutingStatement Executing;
  TqvSqlContext Context;
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> Batch;
  TFakeStatement* Statement = nullptr;

 private:
  std::vector<std::unique_ptr<IqvSqlTableProxy>> fProxies;
  std::deque<std::u16string> fTexts;
  std::deque<std::unique_ptr<TTokenList>> fTokens;
};

}  // namespace quill::sqltest
