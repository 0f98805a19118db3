// Random SQL texts prepared and executed on a small real database: mutated
// statements of the seed and conformance corpora, and statements built from
// a small grammar over the database's tables. Each text must run or fail
// with an engine error; an exception that is not the engine's (code 15521
// other than a refused cast, a failed allocation) fails the test, and the
// texts that raised one are printed. A result cursor is read to its end,
// since most of a query runs while its rows are fetched. The run is seeded
// and bounded in count; it prints its counts. QUILL_SQL_RANDOM_SCALE sizes
// it (1 in the default set; the slow program runs ten times as many).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/qvllException.h"
#include "tests/engine/sql/engine/SqlEngineAnswer.h"
#include "tests/engine/sql/engine/SqlEngineTestSupport.h"
#include "tests/engine/sql/front/SqlCorpusFiles.h"

#ifndef QUILL_SQL_RANDOM_SCALE
#define QUILL_SQL_RANDOM_SCALE 1
#endif

namespace quill::test {
namespace qvsqlRandomText_test {
namespace {

// RunAll gets 250 texts of each kind times this, so a scale of 1 gives 500 texts on five databases
// and a scale of 10 gives 5000 on fifty.
constexpr int32_t kScale = QUILL_SQL_RANDOM_SCALE;
// Texts per database: the next chunk starts on a new folder, so that what a
// chunk's DROP and ALTER did is gone again.
constexpr int32_t kChunk = 100;
// A statement's operations end with the time-out error after this long (an
// endless loop that a mutation made).
constexpr uint32_t kStatementTimeoutMs = 20000;
// The rows of a result that are read.
constexpr int32_t kMaxRows = 200;

std::string Utf8(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(std::u16string(aText));
}

// ---------------------------------------------------------------------------
// Grammar-built statements over t1 (a INTEGER, b VARCHAR(20), c DOUBLE
// PRECISION, d DATE) and t2 (k INTEGER PRIMARY KEY, v VARCHAR(10) NOT NULL,
// w INTEGER). Expressions are built for a type (number or text) from the
// columns of the query's FROM clause, and now and then from the other type,
// so that most statements run and some meet the engine's type checks.

class TSqlGrammar {
 public:
  // The generator is held by reference and must outlive this object. RunAll shares it with Mutate,
  // so an extra draw in either one shifts the texts that follow.
  explicit TSqlGrammar(std::mt19937& aRandom) : fRandom(aRandom) {}

  // Draws the kind of statement: cases 0 to 5 take one share in fourteen each, and the other eight
  // go to a free-form SELECT. The transaction case returns three statements in one text.
  std::string Statement()
  {
    switch (Pick(14)) {
      case 0: return InsertValues();
      case 1: return "INSERT INTO t1 (a, b) " + WithScope(false, [&] { return Select(1, 2); });
      case 2: return Update();
      case 3: return Delete();
      case 4: return Ddl();
      case 5: return "START TRANSACTION; " + Update() + "; " + (Pick(2) ? "COMMIT" : "ROLLBACK");
      default: return WithScope(true, [&] { return Select(0, 0); });
    }
  }

 private:
  // The columns a query's expressions may name.
  struct TScope {
    std::vector<std::string> Numbers;
    std::vector<std::string> Texts;
  };

  // Both bounds of the distribution are inclusive, so this gives 0 to aCount - 1, and aCount must
  // be at least 1. In a test such as Pick(2) ? x : y, the draw 1 takes x.
  int Pick(int aCount) { return int(std::uniform_int_distribution<int>(0, aCount - 1)(fRandom)); }
  template <size_t N>
  const char* OneOf(const char* const (&aItems)[N])
  {
    return aItems[Pick(int(N))];
  }
  // The list must not be empty. Expr checks that before it calls; Select relies on From, which
  // fills both lists of the scope in each of its cases.
  const std::string& OneOf(const std::vector<std::string>& aItems) { return aItems[size_t(Pick(int(aItems.size())))]; }

  template <class F>
  std::string WithScope(bool aJoins, F&& aBuild)
  {
    // From overwrites fScope, so a SELECT nested in another statement would leave its own columns
    // behind. The copy puts the caller's scope back once the text is built.
    const TScope saved = fScope;
    const std::string text = aBuild();
    fScope = saved;
    (void)aJoins;
    return text;
  }

  // A FROM clause; its columns become the scope.
  std::string From()
  {
    switch (Pick(6)) {
      case 0:
        fScope = {{"a", "c"}, {"b"}};
        return "t1";
      case 1:
        fScope = {{"k", "w"}, {"v"}};
        return "t2";
      case 2:
        // Once t1 has the alias x, its columns are qualified by the alias and not by the table's
        // name.
        fScope = {{"x.a", "x.c"}, {"x.b"}};
        return "t1 AS x";
      case 3: {
        static const char* const joins[] = {" JOIN ", " LEFT OUTER JOIN ", " RIGHT JOIN ", " FULL OUTER JOIN ",
                                            " INNER JOIN "};
        // The scope is set before Cond is called, because the ON condition picks its columns from
        // it and may name either table. Depth 2 keeps that condition short.
        fScope = {{"t1.a", "t1.c", "t2.k", "t2.w"}, {"t1.b", "t2.v"}};
        return std::string("t1") + OneOf(joins) + "t2 ON " + Cond(2);
      }
      case 4:
        fScope = {{"t1.a", "t2.k", "t2.w"}, {"t1.b", "t2.v"}};
        return "t1, t2";
      default:
        // Pick(3) gives 0 to 2, the three tab tables that NewDatabase creates with the same
        // columns, so one scope fits whichever is drawn.
        fScope = {{"pk", "col0", "col1", "col3"}, {"col2", "col5"}};
        return "tab" + std::to_string(Pick(3));
    }
  }

  std::string NumberLiteral()
  {
    // The values sit at the edges of the types: 2147483647 is the largest 32-bit integer and
    // 2147483648 the first beyond it, 9223372036854775807 is the largest 64-bit one, and 1e308
    // lies near the top of a double. Arithmetic on them soon overflows.
    static const char* const literals[] = {"0", "1", "-1", "7", "2147483647", "2147483648", "9223372036854775807",
                                           "1.5", "1e308", "-0.0", "NULL", "0.0001"};
    return OneOf(literals);
  }
  std::string TextLiteral()
  {
    // Some of these read as numbers ('12', '1e3') and others do not, so a cast or a comparison
    // with a number can go either way. 'x' and 'eins' also occur in the rows of t1 and t2, so
    // equality can find a match.
    static const char* const literals[] = {"'x'", "''", "'it''s'", "'%'", "'eins'", "'12'", "'1e3'", "NULL",
                                           "'  pad  '", "'ÄÖü'"};
    return OneOf(literals);
  }
  std::string Type(bool aNumber)
  {
    static const char* const numbers[] = {"INTEGER", "SMALLINT", "BIGINT", "NUMERIC(10, 2)", "DECIMAL(3)",
                                          "DOUBLE PRECISION", "FLOAT"};
    static const char* const texts[] = {"VARCHAR(5)", "CHAR(3)", "VARCHAR(40)"};
    return aNumber ? OneOf(numbers) : OneOf(texts);
  }

  // Builds an expression by recursion, each nested call one or two levels deeper; past depth 3
  // only a column or a literal comes back. The join condition of a sub-query starts again at depth
  // 2, which happens in about one call in 180 above that limit (1/10 for case 7, 1/3 for the
  // sub-query, 1/6 for the join).
  std::string Expr(bool aNumber, int aDepth)
  {
    // Now and then the other type.
    if (Pick(12) == 0)
      aNumber = !aNumber;
    // The list is chosen after the type may have been switched, so a switched expression takes its
    // columns, literals and operators from the other type throughout.
    const std::vector<std::string>& columns = aNumber ? fScope.Numbers : fScope.Texts;
    if (aDepth > 3)
      return Pick(3) && !columns.empty() ? OneOf(columns) : aNumber ? NumberLiteral() : TextLiteral();
    switch (Pick(10)) {
      case 0:
      case 1:
      case 2:
        // In a VALUES list the scope is empty and there is no column to pick, so the draw falls
        // through to a literal. With columns at hand, three draws in ten end here.
        if (!columns.empty())
          return OneOf(columns);
        [[fallthrough]];
      case 3: return aNumber ? NumberLiteral() : TextLiteral();
      case 4:
        return "CASE WHEN " + Cond(aDepth + 1) + " THEN " + Expr(aNumber, aDepth + 1) + " ELSE " +
               Expr(aNumber, aDepth + 1) + " END";
      case 5:
        return std::string(Pick(2) ? "COALESCE(" : "NULLIF(") + Expr(aNumber, aDepth + 1) + ", " +
               Expr(aNumber, aDepth + 1) + ")";
      // The operand is built for the other type and the target type for the wanted one, so the
      // result fits its place. A text such as 'eins' cast to INTEGER is refused while the
      // statement runs, which counts as an engine error.
      case 6: return "CAST(" + Expr(!aNumber, aDepth + 1) + " AS " + Type(aNumber) + ")";
      case 7:
        // One draw in three becomes a scalar sub-query; the others go on to the operators below
        // the switch.
        if (Pick(3) == 0) {
          const TScope saved = fScope;
          static const char* const aggregates[] = {"MAX", "MIN", "SUM", "AVG", "COUNT"};
          // This has to be a statement of its own ahead of the next one: From sets the scope that
          // Expr reads, and C++ leaves the order in which the operands of + are evaluated open.
          const std::string from = From();
          // A number may come from any of the five aggregates, while a text takes MAX, which gives
          // back a value of its argument's type. The argument starts two levels deeper to stay
          // short.
          const std::string text = "(SELECT " + std::string(aNumber ? OneOf(aggregates) : "MAX") + "(" +
                                   Expr(aNumber, aDepth + 2) + ") FROM " + from + ")";
          // The text after the sub-query belongs to the outer query again and must name that
          // query's columns.
          fScope = saved;
          return text;
        }
        [[fallthrough]];
      default: break;
    }
    if (aNumber) {
      switch (Pick(5)) {
        case 0: {
          static const char* const ops[] = {" + ", " - ", " * ", " / "};
          return "(" + Expr(true, aDepth + 1) + OneOf(ops) + Expr(true, aDepth + 1) + ")";
        }
        case 1: return "-" + Expr(true, aDepth + 1);
        // The argument's type is drawn apart from the function, so ABS also meets texts and
        // CHAR_LENGTH also meets numbers.
        case 2: return std::string(Pick(2) ? "ABS(" : "CHAR_LENGTH(") + Expr(Pick(2) == 0, aDepth + 1) + ")";
        case 3: return "POSITION(" + Expr(false, aDepth + 1) + " IN " + Expr(false, aDepth + 1) + ")";
        default: {
          static const char* const parts[] = {"YEAR", "MONTH", "DAY"};
          // The column d is written whatever the scope holds, and of the tables that From names
          // only t1 has it. A query without t1 therefore names a column it lacks. The fixed date
          // is a leap day.
          return "EXTRACT(" + std::string(OneOf(parts)) + " FROM " +
                 (Pick(2) ? std::string("DATE '2020-02-29'") : std::string("d")) + ")";
        }
      }
    }
    switch (Pick(4)) {
      case 0: return "(" + Expr(false, aDepth + 1) + " || " + Expr(false, aDepth + 1) + ")";
      case 1: return std::string(Pick(2) ? "UPPER(" : "LOWER(") + Expr(false, aDepth + 1) + ")";
      case 2:
        // Start and length are any number expressions, so they can be negative, fractional, NULL
        // or beyond 32 bits.
        return "SUBSTRING(" + Expr(false, aDepth + 1) + " FROM " + Expr(true, aDepth + 1) +
               (Pick(2) ? " FOR " + Expr(true, aDepth + 1) : std::string()) + ")";
      default: {
        static const char* const sides[] = {"", "LEADING ", "TRAILING ", "BOTH "};
        // The text to trim comes from the literals and is not always one character: it may be
        // empty, NULL or a longer word.
        return "TRIM(" + std::string(OneOf(sides)) + TextLiteral() + " FROM " + Expr(false, aDepth + 1) + ")";
      }
    }
  }

  std::string Cond(int aDepth)
  {
    // One draw sets the type for both sides of a comparison, so they agree unless Expr switches
    // one of them.
    const bool number = Pick(2) == 0;
    // Past depth 3 Expr returns only columns and literals, so this plain comparison ends the
    // recursion.
    if (aDepth > 3)
      return Expr(number, aDepth) + " = " + Expr(number, aDepth);
    switch (Pick(10)) {
      case 0:
      case 1: {
        static const char* const cmp[] = {" = ", " <> ", " < ", " <= ", " > ", " >= "};
        return Expr(number, aDepth + 1) + OneOf(cmp) + Expr(number, aDepth + 1);
      }
      case 2: return Expr(number, aDepth + 1) + (Pick(2) ? " IS NULL" : " IS NOT NULL");
      case 3:
        // The bounds are drawn independently, so the lower one may lie above the upper one and the
        // range may be empty.
        return Expr(number, aDepth + 1) + " BETWEEN " + Expr(number, aDepth + 1) + " AND " + Expr(number, aDepth + 1);
      case 4:
        return Expr(number, aDepth + 1) + (Pick(2) ? " NOT" : "") + " IN (" + Expr(number, aDepth + 1) + ", " +
               (number ? NumberLiteral() : TextLiteral()) + ")";
      case 5: {
        const TScope saved = fScope;
        const std::string left = Expr(true, aDepth + 1);
        // Both sub-queries give integers to match the left side. In a new database a of t1 holds a
        // NULL, so a value without a match there gives unknown and not false; k of t2 holds none.
        const std::string text = left + (Pick(2) ? " IN (SELECT " : " = ANY (SELECT ") +
                                 (Pick(2) ? "k FROM t2" : "a FROM t1") + ")";
        fScope = saved;
        return text;
      }
      case 6: return Expr(false, aDepth + 1) + " LIKE " + (Pick(2) ? TextLiteral() : Expr(false, aDepth + 1));
      // In a new database the first condition is true (w is 10, NULL and 3) and the second false,
      // as t2 has rows. Earlier texts of the same chunk can change that by deleting rows or
      // dropping w.
      case 7: return std::string(Pick(2) ? "EXISTS (SELECT * FROM t2 WHERE w > 1)" : "NOT EXISTS (SELECT k FROM t2)");
      case 8: return "NOT (" + Cond(aDepth + 1) + ")";
      default: return "(" + Cond(aDepth + 1) + (Pick(2) ? " AND " : " OR ") + Cond(aDepth + 1) + ")";
    }
  }

  std::string Where(int aDepth) { return Pick(3) ? " WHERE " + Cond(aDepth) : std::string(); }

  // aColumns 0: one to three of any type; else that many, a number first.
  std::string Select(int aDepth, int aColumns)
  {
    // The FROM clause is built first although it stands later in the text, because the select
    // list, WHERE and the aggregates draw their columns from the scope it sets.
    const std::string from = From();
    std::string text = "SELECT ";
    if (Pick(5) == 0)
      text += Pick(2) ? "DISTINCT " : "TOP 3 ";
    const int columns = aColumns > 0 ? aColumns : 1 + Pick(3);
    // A fixed column count means that the statement around this one needs a certain shape, so only
    // a free-form SELECT may be grouped. Its first item becomes the group column and the rest
    // become aggregates.
    const bool grouped = aColumns == 0 && Pick(4) == 0;
    std::string group;
    for (int i = 0; i < columns; ++i) {
      // With a fixed count the first column is a number and the others are texts. For two columns
      // that matches a and b of t1, which the INSERT ... SELECT fills.
      const bool number = aColumns > 0 ? i == 0 : Pick(2) == 0;
      std::string item;
      if (grouped && i > 0) {
        static const char* const aggregates[] = {"COUNT(*)", "MAX", "MIN", "SUM", "AVG"};
        const std::string aggregate = OneOf(aggregates);
        // COUNT(*) is complete as it stands; the other names still need an argument, here a number
        // expression.
        item = aggregate == "COUNT(*)" ? aggregate : aggregate + "(" + Expr(true, aDepth + 2) + ")";
      } else {
        const std::vector<std::string>& columnsOfType = number ? fScope.Numbers : fScope.Texts;
        // A grouped query takes a plain column here, since the same text is repeated in its GROUP
        // BY.
        item = grouped || Pick(3) == 0 ? OneOf(columnsOfType) : Expr(number, aDepth + 1);
        if (grouped)
          group = item;
      }
      text += (i ? ", " : "") + item;
    }
    text += " FROM " + from + Where(aDepth + 1);
    if (grouped) {
      text += " GROUP BY " + group;
      // The limit is 0, 1 or 2. A group has at least one row, so > 0 keeps every group, while the
      // other two can drop some or all.
      if (Pick(2))
        text += " HAVING COUNT(*) > " + std::to_string(Pick(3));
    }
    // The 1 stands for the first column of the select list, which exists whatever that item is.
    if (aDepth == 0 && Pick(3) == 0)
      text += " ORDER BY 1" + std::string(Pick(2) ? " DESC" : "");
    // The right-hand side is built at depth 1, where this condition is false, so a text gets at
    // most one set operation from here.
    if (aDepth == 0 && !grouped && Pick(6) == 0) {
      static const char* const ops[] = {" UNION ", " UNION ALL ", " EXCEPT ", " INTERSECT "};
      const TScope saved = fScope;
      // The column count is handed on so that both sides agree in it. The types need not agree:
      // the right side has a number first and then texts, while the left side drew its types
      // freely.
      text += OneOf(ops) + Select(1, columns);
      fScope = saved;
    }
    return text;
  }

  std::string InsertValues()
  {
    // A VALUES list has no row to read from. The empty scope makes Expr use literals, except
    // inside a sub-query, which sets a scope of its own.
    fScope = {};
    if (Pick(2))
      return "INSERT INTO t1 VALUES (" + Expr(true, 2) + ", " + Expr(false, 2) + ", " + Expr(true, 2) + ", " +
             (Pick(2) ? "DATE '2021-03-04'" : "NULL") + ")";
    // k is the primary key and v is NOT NULL, so a drawn key that exists already, such as 1, or a
    // NULL for v is an expected engine error.
    return "INSERT INTO t2 (k, v, w) VALUES (" + Expr(true, 2) + ", " + Expr(false, 2) + ", " + Expr(true, 2) + ")";
  }

  std::string Update()
  {
    if (Pick(2)) {
      fScope = {{"a", "c"}, {"b"}};
      const bool number = Pick(2) == 0;
      // The value is built for the type of the column it goes to. The scope still offers all its
      // columns, so the value and the condition may also read c or the column being set.
      return "UPDATE t1 SET " + std::string(number ? "a" : "b") + " = " + Expr(number, 1) + Where(1);
    }
    fScope = {{"k", "w"}, {"v"}};
    const bool number = Pick(2) == 0;
    return "UPDATE t2 SET " + std::string(number ? "w" : "v") + " = " + Expr(number, 1) + Where(1);
  }

  // Where leaves the condition out one time in three, and the table is then empty for the later
  // texts of the chunk unless an INSERT follows.
  std::string Delete()
  {
    if (Pick(2)) {
      fScope = {{"a", "c"}, {"b"}};
      return "DELETE FROM t1" + Where(1);
    }
    fScope = {{"k", "w"}, {"v"}};
    return "DELETE FROM t2" + Where(1);
  }

  std::string Ddl()
  {
    // The names come from a handful (t3, t4, i0 to i2, v0 to v2), so within a chunk a name is soon
    // created twice, dropped before it exists or used again after a drop.
    switch (Pick(8)) {
      case 0:
        return "CREATE TABLE t3 (x " + Type(Pick(2) == 0) + ", y " + Type(Pick(2) == 0) +
               (Pick(2) ? " NOT NULL" : "") + ")";
      case 1:
        return "CREATE " + std::string(Pick(2) ? "UNIQUE " : "") + "INDEX i" + std::to_string(Pick(3)) +
               (Pick(2) ? " ON t1 (a, b)" : " ON t2 (w DESC)");
      case 2:
        // The default is drawn without regard to the type, so it may not fit, as with 1e308 for a
        // SMALLINT. A second ADD COLUMN e on the same table meets a name already taken.
        return "ALTER TABLE " + std::string(Pick(2) ? "t1" : "t2") + " ADD COLUMN e " + Type(true) +
               (Pick(2) ? " DEFAULT " + NumberLiteral() : "");
      // Later texts of the chunk go on naming c and w, since the scopes are fixed, and so exercise
      // the engine's answer to a column that is gone.
      case 3: return std::string("ALTER TABLE ") + (Pick(2) ? "t1 DROP COLUMN c" : "t2 DROP COLUMN w");
      case 4: return "CREATE VIEW v" + std::to_string(Pick(3)) + " AS " + WithScope(false, [&] { return Select(1, 2); });
      case 5: return std::string("DROP TABLE ") + (Pick(2) ? "t3" : "t4");
      case 6: return "CREATE TABLE t4 AS (" + WithScope(false, [&] { return Select(1, 2); }) + ") WITH DATA";
      default: return "DROP INDEX " + std::string(Pick(2) ? "t1" : "t2") + ".i" + std::to_string(Pick(3));
    }
  }

  std::mt19937& fRandom;
  // The columns that Expr and Select may use at this moment. From, InsertValues, Update and Delete
  // each overwrite it, so code that nests a query has to save and restore it.
  TScope fScope;
};

// ---------------------------------------------------------------------------
// Token mutations of corpus statements.

std::vector<std::u16string> Tokens(const std::u16string& aText)
{
  std::vector<std::u16string> tokens;
  size_t i = 0;
  // The dot counts as part of a word, which keeps t1.a and 1.5 whole: "t1.a<=1.5" gives t1.a, <=
  // and 1.5.
  const auto word = [](char16_t c) { return std::iswalnum(c) || c == u'_' || c == u'#' || c == u'.'; };
  while (i < aText.size()) {
    const char16_t c = aText[i];
    // One past the token's last character. It starts as a token of one character, so each pass
    // moves on and the loop ends whatever the input holds.
    size_t end = i + 1;
    if (c == u' ' || c == u'\n' || c == u'\t' || c == u'\r') {
      ++i;
      continue;
    }
    if (c == u'\'') {
      // To the closing quote; a doubled quote stays inside.
      for (; end < aText.size(); ++end)
        if (aText[end] == u'\'') {
          // Steps over the second quote of a pair, so 'it''s' stays one token and the search goes
          // on after it.
          if (end + 1 < aText.size() && aText[end + 1] == u'\'') {
            ++end;
            continue;
          }
          break;
        }
      // Takes the closing quote into the token. A text that is never closed has end at the size
      // already, and the minimum keeps it there.
      end = std::min(end + 1, aText.size());
    } else if (word(c)) {
      while (end < aText.size() && word(aText[end]))
        ++end;
    } else if (end < aText.size() && (std::u16string_view(aText).substr(i, 2) == u"<=" ||
                                      std::u16string_view(aText).substr(i, 2) == u">=" ||
                                      std::u16string_view(aText).substr(i, 2) == u"<>" ||
                                      std::u16string_view(aText).substr(i, 2) == u"||")) {
      end = i + 2;
    }
    tokens.push_back(aText.substr(i, end - i));
    i = end;
  }
  return tokens;
}

// The class of a token, so that a replacement keeps the statement's shape
// more often than not: 0 number, 1 word, 2 text, 3 other.
int TokenClass(const std::u16string& aToken)
{
  // Only the first character decides: 1e5 is a number, t1.a a word and a lone minus is other. The
  // result indexes the pools built in RunAll, so a new class needs a pool there too.
  if (aToken.empty())
    return 3;
  if (aToken[0] == u'\'')
    return 2;
  if (aToken[0] >= u'0' && aToken[0] <= u'9')
    return 0;
  return std::iswalpha(aToken[0]) || aToken[0] == u'_' || aToken[0] == u'#' ? 1 : 3;
}

// 1 to 3 token mutations of a seed: mostly one, a token replaced by one of
// its class; also a token dropped, doubled, swapped, one put in, or the
// head of the statement joined to the tail of another. Half of the seeds
// are the fuzz target's statements of every kind.
std::u16string Mutate(const std::vector<std::u16string>& aSeeds, size_t aOwnSeeds,
                      const std::vector<std::vector<std::u16string>>& aPools, std::mt19937& aRandom)
{
  // aCount must be at least 1: with 0 the unsigned subtraction would wrap to the largest size_t
  // and the index would run far past the end. Hence the checks for empty lists below.
  const auto pick = [&](size_t aCount) { return std::uniform_int_distribution<size_t>(0, aCount - 1)(aRandom); };
  const auto seed = [&]() -> const std::u16string& {
    // The first aOwnSeeds entries are the fuzz target's, so that count must be at least 1. The
    // other half of the draws goes over the whole list, which includes them again.
    return pick(2) == 0 ? aSeeds[pick(aOwnSeeds)] : aSeeds[pick(aSeeds.size())];
  };
  std::vector<std::u16string> tokens = Tokens(seed());
  const auto fromPool = [&](int aClass) {
    const std::vector<std::u16string>& pool = aPools[size_t(aClass)];
    // RunAll adds tokens of its own to each of the four pools, so none is empty here.
    return pool[pick(pool.size())];
  };
  // One text in three gets two or three mutations, each applied to the result of the one before.
  const int mutations = pick(3) == 0 ? 2 + int(pick(2)) : 1;
  for (int m = 0; m < mutations; ++m) {
    // Drops can leave the list empty. Position 0 then still works for putting a token in and for
    // joining a tail, and the other cases check first.
    const size_t at = tokens.empty() ? 0 : pick(tokens.size());
    switch (pick(10)) {
      case 0:
        if (!tokens.empty())
          tokens.erase(tokens.begin() + std::ptrdiff_t(at));
        break;
      case 1:
        // The argument refers to an element of the same vector, which the standard allows for
        // inserting a single element but not for a range.
        if (!tokens.empty())
          tokens.insert(tokens.begin() + std::ptrdiff_t(at), tokens[at]);
        break;
      case 2:
        // The second position may be the same as the first, which leaves the tokens as they were.
        if (tokens.size() > 1)
          std::swap(tokens[at], tokens[pick(tokens.size())]);
        break;
      case 3: tokens.insert(tokens.begin() + std::ptrdiff_t(at), fromPool(int(pick(4)))); break;
      case 4: {
        const std::vector<std::u16string> other = Tokens(seed());
        if (!other.empty()) {
          // Keeps the tokens before at and adds the other statement's from a drawn position to its
          // end. With at = 3, "SELECT a FROM t1" keeps "SELECT a FROM" and may go on with "t2
          // WHERE k = 1".
          tokens.resize(at);
          tokens.insert(tokens.end(), other.begin() + std::ptrdiff_t(pick(other.size())), other.end());
        }
        break;
      }
      default:
        // Half of the draws end here. Three in four take a token of the same class and the rest
        // one from a pool drawn at random.
        if (!tokens.empty())
          tokens[at] = fromPool(pick(4) == 0 ? int(pick(4)) : TokenClass(tokens[at]));
    }
  }
  std::u16string text;
  for (const std::u16string& token : tokens)
    text += (text.empty() ? u"" : u" ") + token;
  return text;
}

// The statements of the prepare fuzz target's seeds (UTF-16LE files) and,
// where it lies beside the source tree, of the conformance corpus.
std::vector<std::u16string> LoadSeeds(size_t& aOwn)
{
  std::vector<std::u16string> seeds;
  const std::filesystem::path source(QUILL_SQL_TEST_SOURCE_DIR);
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(source / "tests/engine/sql/front/fuzz/parse"))
    files.push_back(entry.path());
  // The order in which a directory is listed is not specified. Sorted, the seeds have the same
  // indexes on each run, without which the fixed random seed would not give the same texts again.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string text;
    // Two bytes make one character, the low byte first; an odd byte at the end is left out. The
    // casts to uint8_t keep a byte above 127 from being sign-extended into the high half.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
      text.push_back(char16_t(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8));
    seeds.push_back(text);
  }
  // Taken before the corpus is added, so it marks the end of the fuzz target's statements at the
  // front of the list. Without a corpus it is the size of the whole list.
  aOwn = seeds.size();
  if (const std::filesystem::path corpus = SqlCorpusFolder(source); !corpus.empty()) {
    const std::vector<std::u16string> texts = LoadSqlCorpus(corpus);
    // Every 40th: the corpus's files repeat their shapes.
    for (size_t i = 0; i < texts.size(); i += 40)
      seeds.push_back(texts[i]);
  }
  return seeds;
}

// ---------------------------------------------------------------------------

class SqlRandomTextTest : public SqlEngineTest {
 protected:
  struct TCounts {
    int32_t Texts = 0;
    int32_t Prepared = 0;
    int32_t Executed = 0;
    // Errors from all three steps are counted here. One raised while rows are fetched belongs to a
    // text that is in Executed too, so the counts need not add up to Texts.
    int32_t EngineErrors = 0;
    int32_t Rows = 0;
    std::vector<std::string> Failures;
  };

  // A new database on a folder of its own with the two tables and a few
  // rows.
  TqvAbstractDatabase* NewDatabase(int32_t aNumber)
  {
    const std::filesystem::path folder = TempDir() / ("db" + std::to_string(aNumber));
    std::filesystem::create_directories(folder);
    TqvAbstractDatabase* database = nullptr;
    // An EXPECT, because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one. The callers check the pointer for null.
    EXPECT_EQ(fSession->DatabaseOpen(database, u"Path", platform::Utf8ToUtf16(folder.string() + "/"), nullptr, 2, 1, 0),
              0);
    if (!database)
      return nullptr;
    // The order matters: tables come before their indexes and rows, and tab0 is filled before tab1
    // and tab2 copy from it.
    for (const char16_t* text :
         {u"CREATE TABLE t1(a INTEGER, b VARCHAR(20), c DOUBLE PRECISION, d DATE)",
          u"CREATE TABLE t2(k INTEGER PRIMARY KEY, v VARCHAR(10) NOT NULL, w INTEGER)", u"CREATE INDEX t2v ON t2(v)",
          u"INSERT INTO t1 VALUES (1, 'eins', 1.5, DATE '2020-01-02'), (2, NULL, NULL, NULL), (3, 'drei', -2, "
          u"DATE '1999-12-31'), (NULL, 'x', 0, NULL)",
          u"INSERT INTO t2 VALUES (1, 'x', 10), (2, 'y', NULL), (3, 'eins', 3)",
          // The tables of the conformance corpus's random queries.
          u"CREATE TABLE tab0(pk INTEGER PRIMARY KEY, col0 INTEGER, col1 FLOAT, col2 TEXT, col3 INTEGER, "
          u"col4 FLOAT, col5 TEXT)",
          u"CREATE TABLE tab1(pk INTEGER PRIMARY KEY, col0 INTEGER, col1 FLOAT, col2 TEXT, col3 INTEGER, "
          u"col4 FLOAT, col5 TEXT)",
          u"CREATE TABLE tab2(pk INTEGER PRIMARY KEY, col0 INTEGER, col1 FLOAT, col2 TEXT, col3 INTEGER, "
          u"col4 FLOAT, col5 TEXT)",
          u"CREATE INDEX idx_tab1_0 ON tab1 (col0)", u"CREATE INDEX idx_tab2_1 ON tab2 (col1 DESC, col4)",
          u"INSERT INTO tab0 VALUES (0, 53, 19.46, 'laaeb', 10, 45.2, 'bsbda'), (1, 60, 2.66, 'awrbz', 81, 73.14, "
          u"'nbpsq'), (2, 11, 47.3, 'tigqz', 13, 77.75, 'dmhkp')",
          u"INSERT INTO tab1 SELECT * FROM tab0", u"INSERT INTO tab2 SELECT * FROM tab0"}) {
      // The set-up goes through Run for its error handling, with counts that are thrown away so
      // that these statements do not appear in the printed totals.
      TCounts ignored;
      Run(database, text, ignored);
      EXPECT_TRUE(ignored.Failures.empty() && ignored.EngineErrors == 0) << Utf8(text);
    }
    return database;
  }

  void Fail(TCounts& aCounts, const std::u16string& aText, const char* aStep, TqvErrorCode aCode,
            const std::u16string& aMessage)
  {
    aCounts.Failures.push_back(std::string(aStep) + " " + std::to_string(aCode) + " (" + Utf8(aMessage) +
                               "): " + Utf8(aText));
  }

  // Prepares and executes aText, reads what it returns and counts.
  void Run(TqvAbstractDatabase* aDatabase, const std::u16string& aText, TCounts& aCounts)
  {
    // Counted before anything can fail, since RunAll decides by this number which kind comes next
    // and when a kind is finished.
    ++aCounts.Texts;
    TqvAbstractStatement* statement = nullptr;
    ASSERT_EQ(aDatabase->StatementAlloc(statement, kStatementTimeoutMs), 0);
    platform::TMemoryStream errors;
    TqvErrorCode code = statement->Prepare(0, aText, &errors);
    if (code != 0) {
      const std::u16string message = StatementErrorText(errors);
      if (IsEngineAnswer(code, message))
        ++aCounts.EngineErrors;
      else
        Fail(aCounts, aText, "prepare", code, message);
      statement->Free();
      return;
    }
    ++aCounts.Prepared;
    TqvAbstractCursor* cursor = nullptr;
    platform::TMemoryStream result;
    code = statement->Exec(cursor, 0, &result);
    if (code != 0) {
      const std::u16string message = StatementErrorText(result);
      if (IsEngineAnswer(code, message))
        ++aCounts.EngineErrors;
      else
        Fail(aCounts, aText, "exec", code, message);
    } else {
      ++aCounts.Executed;
    }
    // Tested apart from the result code: a statement without a result leaves the cursor null, and
    // one that was handed out has to be freed even if Exec reported an error.
    if (cursor) {
      // At least one byte, since data() of an empty vector may be null and RecordGetNext is handed
      // that pointer.
      std::vector<uint8_t> record(
          size_t(std::max(cursor->GetDictionary()->GetFieldsDescriptor()->GetRecordLength(), 1)));
      code = cursor->SetToBegin();
      for (int32_t row = 0; code == 0 && row < kMaxRows; ++row) {
        code = cursor->RecordGetNext(0, record.data());
        if (code == 0)
          ++aCounts.Rows;
      }
      // The end of the rows is the normal way out, and a read stopped at kMaxRows still has code
      // 0. Any other code is an error raised while the row was computed, and its text is fetched
      // from the pending error.
      if (code != 0 && code != qvErrEOF) {
        TqvErrorCode pending = 0;
        std::u16string text;
        EqvBaseException::GetPendingError(pending, text);
        if (code == qvErrUnknownException || code == qvErrNoMemory)
          Fail(aCounts, aText, "fetch", code, text);
        else
          ++aCounts.EngineErrors;
      }
      cursor->Free();
    }
    statement->Free();
  }

  void RunAll(int32_t aMutated, int32_t aBuilt, uint32_t aSeed)
  {
    size_t ownSeeds = 0;
    const std::vector<std::u16string> seeds = LoadSeeds(ownSeeds);
    ASSERT_FALSE(seeds.empty());
    std::vector<std::vector<std::u16string>> pools(4);
    // Tokens go in as often as they occur, so common ones such as SELECT or a comma are drawn more
    // often than rare ones.
    for (const std::u16string& seed : seeds)
      for (const std::u16string& token : Tokens(seed))
        pools[size_t(TokenClass(token))].push_back(token);
    // These reach the pools even if no seed has them. The negative number is a single entry here,
    // although Tokens would split off its minus sign.
    for (const char16_t* extra : {u"0", u"-9223372036854775808", u"1e999", u"99999999999999999999"})
      pools[0].push_back(extra);
    for (const char16_t* extra : {u"NULL", u"END", u"CAST", u"AS", u"DEFAULT", u"t1", u"t2", u"tab0"})
      pools[1].push_back(extra);
    for (const char16_t* extra : {u"''", u"'2020-13-45'", u"'x'"})
      pools[2].push_back(extra);
    for (const char16_t* extra : {u"(", u")", u",", u";", u"?", u":p", u"*", u"/", u"||"})
      pools[3].push_back(extra);
    std::mt19937 random(aSeed);
    TSqlGrammar grammar(random);
    TCounts mutated;
    TCounts built;
    const int32_t total = aMutated + aBuilt;
    TqvAbstractDatabase* database = nullptr;
    for (int32_t i = 0; i < total; ++i) {
      // With 500 texts this is true at 0, 100, 200, 300 and 400, giving the folders db0 to db4.
      // The database before is freed before the next is opened.
      if (i % kChunk == 0) {
        if (database)
          database->Free();
        database = NewDatabase(i / kChunk);
        ASSERT_NE(database, nullptr);
      }
      // The two kinds take turns until one has its count.
      const bool mutate = (i % 2 == 0 && mutated.Texts < aMutated) || built.Texts >= aBuilt;
      if (mutate)
        Run(database, Mutate(seeds, ownSeeds, pools, random), mutated);
      else
        Run(database, platform::Utf8ToUtf16(grammar.Statement()), built);
    }
    if (database)
      database->Free();
    // Pointers are paired with the names, so the counts and their lists of failures are not
    // copied.
    for (const auto& [name, counts] : {std::pair{"mutated", &mutated}, std::pair{"grammar-built", &built}}) {
      std::cout << name << ": " << counts->Texts << " texts, " << counts->Prepared << " prepared, "
                << counts->Executed << " executed, " << counts->Rows << " rows read, " << counts->EngineErrors
                << " engine errors, " << counts->Failures.size() << " other failures\n";
      for (const std::string& failure : counts->Failures)
        ADD_FAILURE() << name << " " << failure;
    }
  }
};

TEST_F(SqlRandomTextTest, EveryTextRunsOrFailsWithAnEngineError)
{
  // The seed is fixed, so a failing text comes up again when the same build runs with the same
  // seeds and scale.
  RunAll(250 * kScale, 250 * kScale, 20261213);
}

// Texts that raised an exception other than the engine's: each runs now or
// fails with an engine error.
TEST_F(SqlRandomTextTest, TextsThatRaisedOtherExceptionsRunOrFailWithEngineErrors)
{
  TqvAbstractDatabase* database = NewDatabase(0);
  ASSERT_NE(database, nullptr);
  struct TCase {
    const char16_t* Text;
    bool Runs;
  };
  // The cases share one database and its first rows, where a is 1 and b is 'eins':
  // 9223372036854775807 + 1 overflows and the casts of b are refused. 40000 is above the SMALLINT
  // limit of 32767. A refused ALTER must leave no column e behind, or the next one on t1 would
  // fail over the name and not over its default.
  for (const TCase& c : {
           // A text that is no number in arithmetic, negated, summed.
           TCase{u"SELECT t1.a FROM t1 WHERE CAST((a - 'it''s') AS CHAR(3)) IS NOT NULL", false},
           TCase{u"SELECT -b FROM t1", false},
           TCase{u"SELECT SUM(b) FROM t1", false},
           // An integer overflow.
           TCase{u"SELECT 9223372036854775807 + a FROM t1", false},
           // A text cast to a number that it is not.
           TCase{u"SELECT CAST(b AS INTEGER) FROM t1", false},
           TCase{u"SELECT CAST(b AS DOUBLE PRECISION) FROM t1", false},
           TCase{u"UPDATE t1 SET a = CAST(b AS DECIMAL(3))", false},
           // The grammar's refused cast (15521, the engine's own).
           TCase{u"SELECT t1.a FROM t1 JOIN t2 c d", false},
           // SUBSTRING positions beyond 32 bits.
           TCase{u"SELECT SUBSTRING('x' FROM 9223372036854775807), SUBSTRING(b FROM 1 FOR 2147483648) FROM t1", true},
           // A column default its type cannot hold.
           TCase{u"ALTER TABLE t1 ADD COLUMN e INTEGER DEFAULT 2147483648", false},
           TCase{u"ALTER TABLE t1 ADD COLUMN e SMALLINT DEFAULT 40000", false},
           TCase{u"ALTER TABLE t2 ADD COLUMN e INTEGER DEFAULT 1e308", false},
           TCase{u"CREATE TABLE t9 (e SMALLINT DEFAULT 40000)", false},
       }) {
    TCounts counts;
    Run(database, c.Text, counts);
    // Checks both directions: a case that should fail but runs is reported as well as one that
    // should run but fails.
    EXPECT_EQ(counts.EngineErrors, c.Runs ? 0 : 1) << Utf8(c.Text);
    for (const std::string& failure : counts.Failures)
      ADD_FAILURE() << failure;
  }
  database->Free();
}

}  // namespace
}  // namespace qvsqlRandomText_test
}  // namespace quill::test
