// The expression layer's classes in the node registry: every class a stored
// tree may name can be read back, and nothing else of the layer is there.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "engine/sql/expressions/qvsqlCondExpAggregate.h"
#include "engine/sql/expressions/qvsqlCondExpCase.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"

namespace quill {
namespace qvsqlCondExpRegistry_test {
namespace {

std::string Join(const std::set<std::u16string>& aNames)
{
  std::string text;
  for (const std::u16string& n : aNames)
    text += platform::Utf16ToUtf8(n) + " ";
  return text;
}

TEST(SqlExpressionRegistry, HoldsExactlyTheLayersStorableClasses)
{
  // The expression classes stored trees name, plus the IS NULL filter form
  // (a tree switched to it can be stored and read back). The abstract base
  // of the special functions is not among them: no node of it exists.
  const std::set<std::u16string> expected = {
      u"TqvSqlAggregate",        u"TqvSqlAllOrAnyClause",       u"TqvSqlBlobLiteral",
      u"TqvSqlBooleanLiteral",   u"TqvSqlCondExp",              u"TqvSqlCondFactor",
      u"TqvSqlCondTerm",         u"TqvSqlCPBetween",            u"TqvSqlCPExists",
      u"TqvSqlCPIn",             u"TqvSqlCPIs",                 u"TqvSqlCPLike",
      u"TqvSqlCPMatch",          u"TqvSqlCPSimple",             u"TqvSqlCPUnique",
      u"TqvSqlDateLiteral",      u"TqvSqlFacAgg",               u"TqvSqlFacColumn",
      u"TqvSqlFacCond",          u"TqvSqlFacFunc",              u"TqvSqlFacLit",
      u"TqvSqlFacParm",          u"TqvSqlFacSub",               u"TqvSqlFloatLiteral",
      u"TqvSqlGuidLiteral",      u"TqvSqlInSimple",             u"TqvSqlInSub",
      u"TqvSqlIntegerLiteral",   u"TqvSqlIntervalLiteral",      u"TqvSqlsfCase",
      u"TqvSqlsfCast",           u"TqvSqlsfCharLen",            u"TqvSqlsfCoalesce",
      u"TqvSqlsfExtract",        u"TqvSqlsfNullIf",             u"TqvSqlNullLiteral",
      u"TqvSqlsfOctetLen",       u"TqvSqlsfPosition",           u"TqvSqlsfSubString",
      u"TqvSqlsfSystemRow",      u"TqvSqlsfTrim",               u"TqvSqlSimpleExpression",
      u"TqvSqlSimpleExpressionList", u"TqvSqlSimpleWhenClause",
      u"TqvSqlSimpleWhenClauseList", u"TqvSQLStringLiteral",    u"TqvSqlTerm",
      u"TqvSqlTimeLiteral",      u"TqvSqlTimestampLiteral",     u"TqvSqlUnicodeLiteral",
      u"TqvSqlWhenClause",       u"TqvSqlWhenClauseList",       u"TqvSqlCompareFlags",
      u"TqvSqlCPContains",       u"TqvSqlFullTextSearchTerm",   u"TqvSqlFullTextSearchFactor",
      u"TqvSqlCPIsNullFilterOnField",
  };
  EXPECT_EQ(expected.size(), 53u + 3u + 1u);

  // The predicates and CONTAINS nodes of the conditions unit, reported
  // apart from the other missing classes: the unit registers them together.
  const std::set<std::u16string> conditionsUnit = {
      u"TqvSqlCPBetween", u"TqvSqlCPExists", u"TqvSqlCPIn",      u"TqvSqlCPLike",
      u"TqvSqlCPMatch",   u"TqvSqlCPUnique", u"TqvSqlInSimple",  u"TqvSqlInSub",
      u"TqvSqlCPContains", u"TqvSqlFullTextSearchTerm", u"TqvSqlFullTextSearchFactor"};

  // The classes of the expression layer: below its roots.
  const platform::TClass* roots[] = {&TqvSqlExprNode::ClassInfo,         &TqvSqlLiteral::ClassInfo,
                                     &TqvSqlAggregate::ClassInfo,        &TqvSqlAllOrAnyClause::ClassInfo,
                                     &TqvSqlCompareFlags::ClassInfo,     &TqvSqlSimpleExpressionList::ClassInfo,
                                     &TqvSqlWhenClauseList::ClassInfo,   &TqvSqlSimpleWhenClauseList::ClassInfo};
  std::set<std::u16string> extra;
  for (const TqvSqlNodeClass* cls : GetRegisteredSqlNodeClasses()) {
    bool ours = std::any_of(std::begin(roots), std::end(roots), [&](const platform::TClass* r) {
      return cls->InheritsFrom(*r);
    });
    bool listed = std::any_of(expected.begin(), expected.end(),
                              [&](const std::u16string& n) { return platform::SameText(n, cls->ClassName()); });
    if (ours && !listed)
      extra.insert(std::u16string(cls->ClassName()));
  }
  std::set<std::u16string> missing;
  std::set<std::u16string> pending;
  for (const std::u16string& name : expected)
    if (!FindSqlNodeClass(name))
      (conditionsUnit.count(name) ? pending : missing).insert(name);
  EXPECT_TRUE(extra.empty()) << "extra: " << Join(extra);
  EXPECT_TRUE(missing.empty()) << "missing: " << Join(missing);
  EXPECT_TRUE(pending.empty()) << "conditions unit missing: " << Join(pending);
}

}  // namespace
}  // namespace qvsqlCondExpRegistry_test
}  // namespace quill
