// Statements run on the real engine and on SQLite over the same rows: a
// fixture's schema and data go to both (Both), and a query's rows are
// compared, as sets of rows (Compare) or in order (Expect with InOrder).
#pragma once

#include <algorithm>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/foundation/qvllException.h"
#include "tests/engine/sql/engine/SqlQueryTestSupport.h"
#include "tests/engine/sql/engine/SqlitePeer.h"

namespace quill::test {

inline Rows SortedRows(Rows aRows)
{
  std::sort(aRows.begin(), aRows.end());
  return aRows;
}

// A parameter's value: an integer, a double or NULL (an integer parameter
// without a value).
struct TParamValue {
  enum TKind { Integer, Double, Null } Kind = Integer;
  int64_t Int = 0;
  double Dbl = 0;

  // The value as SQLite's literal.
  std::string Text() const
  {
    switch (Kind) {
      case Integer:
        return std::to_string(Int);
      case Double: {
        std::string text = std::to_string(Dbl);
        text.erase(text.find_last_not_of('0') + 1);
        if (!text.empty() && text.back() == '.')
          text += '0';
        return text;
      }
      default:
        return "NULL";
    }
  }
};

class SqlBesideSqliteTest : public SqlQueryTest {
 protected:
  // How the rows of the two sides are compared.
  enum TOrder { AsSets, InOrder };

  // Runs a statement without rows on both sides.
  void Both(const std::string& aSql) { Both(aSql, aSql); }
  // The same with a text of each side's own; an empty text leaves its side
  // out.
  void Both(const std::string& aOurs, const std::string& aTheirs)
  {
    if (!aTheirs.empty())
      ASSERT_NO_FATAL_FAILURE(fLite.Exec(aTheirs));
    if (!aOurs.empty())
      ASSERT_EQ(Exec(platform::Utf8ToUtf16(aOurs)), u"done") << aOurs;
  }

  // Our rows of a query in result order (aLive: asked for live), the query
  // closed after; a refusal fails the test and answers no rows.
  Rows Ours(const std::string& aSql, bool aLive = false)
  {
    Rows rows;
    try {
      rows = Select(platform::Utf8ToUtf16(aSql), aLive);
    } catch (const platform::Exception& e) {
      ADD_FAILURE() << aSql << ": " << platform::Utf16ToUtf8(e.Message());
    }
    fQuery->Close();
    return rows;
  }

  // aOurs on our engine gives the rows aTheirs gives on SQLite, in the same
  // order with InOrder; answers SQLite's rows as SQLite gave them.
  Rows Expect(const std::string& aOurs, const std::string& aTheirs, TOrder aOrder, bool aLive = false)
  {
    const Rows theirs = fLite.Select(aTheirs);
    const Rows ours = Ours(aOurs, aLive);
    if (aOrder == InOrder)
      EXPECT_EQ(ours, theirs) << aOurs << (aLive ? " (live)" : "");
    else
      EXPECT_EQ(SortedRows(ours), SortedRows(theirs)) << aOurs << (aLive ? " (live)" : "");
    return theirs;
  }

  // aSql's rows as sets on both sides; aHints: statement hints before our
  // text.
  Rows Compare(const std::string& aSql, const std::string& aHints = "")
  {
    return Expect(aHints + aSql, aSql, AsSets);
  }

  static TParamValue IntParam(int64_t aValue) { return {TParamValue::Integer, aValue, 0}; }
  static TParamValue DoubleParam(double aValue) { return {TParamValue::Double, 0, aValue}; }
  static TParamValue NullParam() { return {TParamValue::Null, 0, 0}; }

  // aText with the parameters :p and :q spelt out as SQLite's literals.
  static std::string WithParams(std::string aText, const std::optional<TParamValue>& aP,
                                const std::optional<TParamValue>& aQ)
  {
    for (const auto& [name, value] : {std::pair{":p", aP}, std::pair{":q", aQ}}) {
      if (!value)
        continue;
      for (size_t at = aText.find(name); at != std::string::npos; at = aText.find(name))
        aText.replace(at, 2, value->Text());
    }
    return aText;
  }
  // Sets the query's parameter aName to aValue.
  static void SetParam(TqvQuery& aQuery, const char16_t* aName, const TParamValue& aValue)
  {
    platform::TParam* param = aQuery.Params().ParamByName(aName);
    switch (aValue.Kind) {
      case TParamValue::Integer:
        param->SetAsLargeInt(aValue.Int);
        break;
      case TParamValue::Double:
        param->SetAsFloat(aValue.Dbl);
        break;
      default:
        param->SetDataType(platform::ftInteger);
        param->Clear();
        break;
    }
  }

  TSqlitePeer fLite;
};

}  // namespace quill::test
