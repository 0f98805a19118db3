#include "tests/engine/sql/slt/SltDifferential.h"

#include <algorithm>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>

#include "engine/sql/query/qvsqlRowBuilder.h"
#include "tests/engine/sql/slt/SltRules.h"
#include "tests/engine/sql/slt/SltRunner.h"

namespace quill::test::slt {

namespace {

// --- the generator ------------------------------------------------------

// Column kinds: I integer, R double precision, T varchar, B boolean.
struct TColumn {
  std::string Name;
  char Kind;
};

struct TTable {
  std::string Name;
  std::vector<TColumn> Columns;
  int Rows = 0;
};

// A FROM clause joins no more tables once the product of their rows reaches
// this: a correlated sub-query runs once per row of it.
constexpr int64_t kMaxJoinedRows = 3000;

// An expression with its kind (I, R, T; a boolean column reads as I).
struct TExpr {
  std::string Text;
  char Kind;
};

// Texts of one case and in lower case only: our texts order by the locale
// (linguistic), SQLite's by their bytes; on lower-case letters, digits and
// blanks inside a text both orders are the same. Trailing blanks are left
// out: our comparison pads the shorter text with blanks, SQLite's does not.
const char* const kWords[] = {"a", "ab", "a b", "b", "ba", "abc", "", "x y", " a", "b a c", "zz", "0", "10", "9"};
const char* const kPatterns[] = {"a%", "%b", "_", "%", "a_c", "% %", "", "b%a%", "_b%"};

class TGenerator {
 public:
  explicit TGenerator(uint64_t aSeed) : fRandom(aSeed) {}

  int Pick(int aCount) { return int(std::uniform_int_distribution<int>(0, aCount - 1)(fRandom)); }
  bool Chance(int aPercent) { return Pick(100) < aPercent; }

  // The schema, the data, indices and a view.
  std::vector<std::string> Database()
  {
    std::vector<std::string> setup;
    const int tables = 1 + Pick(3);
    for (int t = 0; t < tables; ++t) {
      TTable table{"t" + std::to_string(t), {}};
      const int columns = 1 + Pick(5);
      const bool primary = Chance(40);
      std::string create = "CREATE TABLE " + table.Name + " (";
      for (int c = 0; c < columns; ++c) {
        static const char kKinds[] = {'I', 'I', 'R', 'T', 'B'};
        const char kind = primary && c == 0 ? 'I' : kKinds[Pick(5)];
        TColumn column{table.Name + "c" + std::to_string(c), kind};
        create += (c ? ", " : "") + column.Name + " " + TypeName(kind, Pick(3));
        if (primary && c == 0)
          create += " PRIMARY KEY";
        table.Columns.push_back(column);
      }
      setup.push_back(create + ")");
      const int rows = Chance(10) ? 0 : Chance(10) ? 50 + Pick(151) : 1 + Pick(25);
      table.Rows = rows;
      for (int r = 0; r < rows; ++r) {
        std::string insert = "INSERT INTO " + table.Name + " VALUES (";
        for (int c = 0; c < columns; ++c) {
          std::string value = primary && c == 0 ? std::to_string(r * 3 - 10 + Pick(3)) : Value(table.Columns[c].Kind);
          insert += (c ? ", " : "") + value;
        }
        setup.push_back(insert + ")");
      }
      fTables.push_back(table);
      if (Chance(50)) {
        const TColumn& column = table.Columns[size_t(Pick(columns))];
        setup.push_back(std::string("CREATE ") + (Chance(20) ? "UNIQUE " : "") + "INDEX " + table.Name + "i ON " +
                        table.Name + " (" + column.Name + ")");
      }
    }
    if (Chance(30)) {
      // A view over a table's columns with a condition; it is one more
      // table for the queries.
      const TTable& base = fTables[size_t(Pick(int(fTables.size())))];
      TTable view{"v0", {}, base.Rows};
      fScope = base.Columns;
      std::string select;
      for (const TColumn& column : base.Columns) {
        if (!view.Columns.empty() && Chance(40))
          continue;
        TColumn renamed{"v0" + column.Name, column.Kind};
        select += (select.empty() ? "" : ", ") + column.Name + " AS " + renamed.Name;
        view.Columns.push_back(renamed);
      }
      setup.push_back("CREATE VIEW v0 AS SELECT " + select + " FROM " + base.Name + " WHERE " + Condition(2));
      fTables.push_back(view);
    }
    return setup;
  }

  // A query for the sqlite and plan oracles; aTypes gets its type letters.
  std::string Query(std::string& aTypes)
  {
    fScope.clear();
    fAvoidSqliteFaults = true;
    const std::string from = From();
    const std::vector<TColumn> scope = fScope;
    std::string text;
    switch (Pick(6)) {
      case 0:
      case 1: {
        // Plain rows, maybe DISTINCT, maybe ordered with TOP.
        const int items = 1 + Pick(3);
        std::string list;
        aTypes.clear();
        for (int i = 0; i < items; ++i) {
          const TExpr item = Expr(AnyKind(), 2);
          list += (i ? ", " : "") + item.Text;
          aTypes += item.Kind;
        }
        text = "SELECT " + std::string(Chance(25) ? "DISTINCT " : "");
        if (Chance(25)) {
          // TOP with an order over every item: the rows it keeps are the same
          // on both sides whatever the order of ties.
          std::string order;
          for (int i = 1; i <= items; ++i)
            order += (i > 1 ? ", " : "") + std::to_string(i) + (Chance(50) ? " DESC NULLS LAST" : " NULLS FIRST");
          return text + "TOP " + std::to_string(1 + Pick(8)) + " " + list + " FROM " + from + OptionalWhere() +
                 " ORDER BY " + order;
        }
        text += list + " FROM " + from + OptionalWhere();
        break;
      }
      case 2:
      case 3:
        text = Grouped(from, aTypes);
        break;
      case 4: {
        // A set operation of two queries with the same kinds, numbers only:
        // a text literal is a fixed-length text in our dialect, and a set
        // operation pads the shorter ones with blanks, where SQLite keeps
        // every text as it is.
        const TExpr left = Expr(NumberKind(), 2);
        text = "SELECT " + left.Text + " FROM " + from + OptionalWhere();
        static const char* const kOps[] = {" UNION ", " UNION ALL ", " EXCEPT ", " INTERSECT "};
        fScope.clear();
        const std::string from2 = From();
        TExpr right = Expr(left.Kind, 2);
        text += kOps[Pick(4)] + std::string("SELECT ") + right.Text + " FROM " + from2 + OptionalWhere();
        aTypes = std::string(1, left.Kind == right.Kind ? left.Kind : 'R');
        break;
      }
      default: {
        // Correlated sub-queries in the list and the condition.
        const TExpr item = Expr(AnyKind(), 2);
        aTypes = std::string(1, item.Kind) + "I";
        text = "SELECT " + item.Text + ", " + ScalarSubquery('I') + " FROM " + from + " WHERE " + Condition(1);
        break;
      }
    }
    fScope = scope;
    return text;
  }

  // A case for the tlp oracle.
  void TlpQuery(TDiffCase& aCase)
  {
    fScope.clear();
    fAvoidSqliteFaults = false;
    const std::string from = From();
    aCase.Predicate.clear();
    switch (Pick(4)) {
      case 0: {
        // HAVING: groups of one column, a condition over aggregates.
        const TColumn group = fScope[size_t(Pick(int(fScope.size())))];
        const TExpr aggregate = Aggregate();
        aCase.Sql = "SELECT " + group.Name + ", " + aggregate.Text + " FROM " + from + " GROUP BY " + group.Name +
                    " {P}";
        aCase.Types = std::string(1, KindLetter(group.Kind)) + aggregate.Kind;
        fScope = {group};
        fAggregates = true;
        aCase.Predicate = Condition(1);
        fAggregates = false;
        aCase.Mode = "having";
        return;
      }
      case 1: {
        static const char* const kFunctions[] = {"MIN", "MAX", "SUM", "COUNT"};
        const char* function = kFunctions[Pick(4)];
        const TExpr argument = Expr(std::string(function) == "SUM" ? NumberKind() : AnyKind(), 2);
        aCase.Sql = std::string("SELECT ") + function + "(" + argument.Text + ") FROM " + from + " {P}";
        aCase.Types = std::string(1, std::string(function) == "COUNT" ? 'I' : argument.Kind);
        aCase.Mode = std::string("aggregate ") + function;
        break;
      }
      default: {
        const bool distinct = Chance(30);
        const int items = 1 + Pick(3);
        std::string list;
        aCase.Types.clear();
        for (int i = 0; i < items; ++i) {
          const TExpr item = Expr(AnyKind(), 2);
          list += (i ? ", " : "") + item.Text;
          aCase.Types += item.Kind;
        }
        aCase.Sql = "SELECT " + std::string(distinct ? "DISTINCT " : "") + list + " FROM " + from + " {P}";
        aCase.Mode = distinct ? "distinct" : "rows";
        break;
      }
    }
    aCase.Predicate = Condition(1);
  }

 private:
  static char KindLetter(char aKind) { return aKind == 'B' ? 'I' : aKind; }

  static std::string TypeName(char aKind, int aVariant)
  {
    switch (aKind) {
      case 'I': return "INTEGER";
      case 'R': return "DOUBLE PRECISION";
      case 'T': return "VARCHAR(" + std::to_string(5 + aVariant * 5) + ")";
      default: return "BOOLEAN";
    }
  }

  std::string Value(char aKind)
  {
    if (Chance(15))
      return "NULL";
    return Literal(aKind);
  }

  std::string Literal(char aKind)
  {
    switch (aKind) {
      case 'I': return std::to_string(Pick(25) - 5);
      case 'R': {
        // Quarters: exact in binary, so sums do not depend on their order.
        const int quarters = Pick(81) - 20;
        std::string text = std::to_string(quarters / 4) + "." + std::to_string(std::abs(quarters % 4) * 25);
        if (quarters < 0 && quarters / 4 == 0)
          text = "-" + text;
        return text;
      }
      case 'T': return "'" + std::string(kWords[Pick(int(std::size(kWords)))]) + "'";
      default: return Chance(50) ? "TRUE" : "FALSE";
    }
  }

  char AnyKind()
  {
    static const char kKinds[] = {'I', 'I', 'R', 'T'};
    return kKinds[Pick(4)];
  }
  char NumberKind() { return Chance(70) ? 'I' : 'R'; }

  // A FROM clause of one to three tables; their columns become the scope.
  std::string From()
  {
    const int first = Pick(int(fTables.size()));
    Add(fTables[size_t(first)]);
    std::string text = fTables[size_t(first)].Name;
    if (fTables.size() < 2 || Chance(40))
      return text;
    const int joins = fTables.size() > 2 && Chance(30) ? 2 : 1;
    std::vector<int> used = {first};
    int64_t rows = std::max(fTables[size_t(first)].Rows, 1);
    // Each join's text; an inner join's ON also without its extra term.
    struct TJoin {
      std::string Text;
      std::string Plain;  // an inner join with ON: the same without the extra term
      bool Outer = false;  // RIGHT or FULL
    };
    std::vector<TJoin> parts;
    for (int j = 0; j < joins; ++j) {
      int next = Pick(int(fTables.size()));
      while (std::find(used.begin(), used.end(), next) != used.end())
        next = (next + 1) % int(fTables.size());
      rows *= std::max(fTables[size_t(next)].Rows, 1);
      if (rows > kMaxJoinedRows)
        break;
      used.push_back(next);
      Add(fTables[size_t(next)]);
      const std::string& name = fTables[size_t(next)].Name;
      TJoin join;
      // A comma binds weaker than JOIN: an ON after it could not read the
      // tables before the comma, so a comma joins only the last table.
      switch (Pick(6)) {
        case 0:
          if (j + 1 == joins) {
            join.Text = ", " + name;
            break;
          }
          [[fallthrough]];
        case 1: join.Text = " CROSS JOIN " + name; break;
        default: {
          static const char* const kJoins[] = {" JOIN ", " INNER JOIN ", " LEFT JOIN ", " RIGHT JOIN ",
                                               " FULL JOIN ", " LEFT OUTER JOIN "};
          const int kind = Pick(6);
          std::string plain;
          const std::string condition = JoinCondition(fTables[size_t(next)], plain);
          join.Text = kJoins[kind] + name + " ON " + condition;
          join.Outer = kind == 3 || kind == 4;
          if (kind < 2 && !plain.empty() && HasConstantAndTerm(condition))
            join.Plain = kJoins[kind] + name + " ON " + plain;
        }
      }
      parts.push_back(join);
    }
    // SQLite 3.40 loses the rows of a RIGHT or FULL join after an inner
    // join whose ON holds a constant term that is false (the rule
    // "sqlite-constant-on-before-outer-join"): such an inner join keeps only
    // its equality when an outer join follows and SQLite is compared.
    for (size_t j = 0; j < parts.size(); ++j) {
      const bool outerFollows =
          std::any_of(parts.begin() + long(j) + 1, parts.end(), [](const TJoin& aJoin) { return aJoin.Outer; });
      text += fAvoidSqliteFaults && outerFollows && !parts[j].Plain.empty() ? parts[j].Plain : parts[j].Text;
    }
    return text;
  }

  void Add(const TTable& aTable)
  {
    fScope.insert(fScope.end(), aTable.Columns.begin(), aTable.Columns.end());
    fFromScope = fScope;
  }

  // Mostly an equality of a column of the joined table with one before it;
  // aPlain gets that equality alone when the condition adds a term to it.
  std::string JoinCondition(const TTable& aTable, std::string& aPlain)
  {
    const TColumn& right = aTable.Columns[size_t(Pick(int(aTable.Columns.size())))];
    std::vector<const TColumn*> partners;
    for (size_t i = 0; i + aTable.Columns.size() < fScope.size(); ++i)
      if (Comparable(fScope[i].Kind, right.Kind))
        partners.push_back(&fScope[i]);
    if (partners.empty() || Chance(15))
      return "(" + right.Name + " IS NULL OR " + Condition(2) + ")";
    std::string text = partners[size_t(Pick(int(partners.size())))]->Name + (Chance(80) ? " = " : " < ") + right.Name;
    if (Chance(25)) {
      aPlain = text;
      text = "(" + text + " AND " + Condition(2) + ")";
    }
    return text;
  }

  static bool Comparable(char aLeft, char aRight)
  {
    const auto number = [](char k) { return k == 'I' || k == 'R'; };
    return aLeft == aRight || (number(aLeft) && number(aRight));
  }

  std::string OptionalWhere() { return Chance(70) ? " WHERE " + Condition(1) : std::string(); }

  const TColumn* ColumnOf(char aKind)
  {
    std::vector<const TColumn*> columns;
    for (const TColumn& column : fScope)
      if (KindLetter(column.Kind) == aKind && column.Kind != 'B')
        columns.push_back(&column);
    return columns.empty() ? nullptr : columns[size_t(Pick(int(columns.size())))];
  }

  TExpr Expr(char aKind, int aDepth)
  {
    const TColumn* column = ColumnOf(aKind);
    if (aDepth <= 0 || Chance(45)) {
      if (column && Chance(75))
        return {column->Name, aKind};
      return {Literal(aKind), aKind};
    }
    if (aKind == 'T') {
      switch (Pick(4)) {
        case 0: return {"(" + Expr('T', aDepth - 1).Text + " || " + Expr('T', aDepth - 1).Text + ")", 'T'};
        case 1:
          if (fAggregates)
            return Aggregate('T');
          return {"LOWER(" + Expr('T', aDepth - 1).Text + ")", 'T'};
        case 2: return {"COALESCE(" + Expr('T', aDepth - 1).Text + ", " + Literal('T') + ")", 'T'};
        default:
          return {"CASE WHEN " + Condition(aDepth - 1) + " THEN " + Expr('T', aDepth - 1).Text + " ELSE " +
                      Expr('T', aDepth - 1).Text + " END",
                  'T'};
      }
    }
    switch (Pick(8)) {
      case 0:
      case 1: {
        static const char* const kOps[] = {" + ", " - ", " * "};
        // Operands of the expression's kind; a double expression mixes in
        // an integer column or literal. A CASE or COALESCE of the other
        // number kind would meet our dialect's assignment check of the
        // operands against each other.
        const TExpr left = Expr(aKind, aDepth - 1);
        const TExpr right = aKind == 'R' && Chance(30) ? Expr('I', 0) : Expr(aKind, aDepth - 1);
        const char kind = left.Kind == 'R' || right.Kind == 'R' ? 'R' : 'I';
        return {"(" + left.Text + kOps[Pick(3)] + right.Text + ")", kind};
      }
      case 2: return {"-(" + Expr(aKind, aDepth - 1).Text + ")", aKind};
      case 3: return {"ABS(" + Expr(aKind, aDepth - 1).Text + ")", aKind};
      case 4:
        return {"CASE WHEN " + Condition(aDepth - 1) + " THEN " + Expr(aKind, aDepth - 1).Text + " ELSE " +
                    Expr(aKind, aDepth - 1).Text + " END",
                aKind};
      case 5: return {"COALESCE(" + Expr(aKind, aDepth - 1).Text + ", " + Literal(aKind) + ")", aKind};
      case 6:
        if (fAggregates)
          return Aggregate(aKind);
        if (aKind == 'I' && !fInSubquery)
          return {ScalarSubquery('I'), 'I'};
        [[fallthrough]];
      default:
        if (aKind == 'I' && Chance(50))
          return {"(" + Expr('I', aDepth - 1).Text + " / " + std::to_string(1 + Pick(4)) + ")", 'I'};
        return {column ? column->Name : Literal(aKind), aKind};
    }
  }

  // An aggregate of the kind aKind (any kind: 0); its argument reads every
  // column of the FROM clause.
  TExpr Aggregate(char aKind = 0)
  {
    for (;;) {
      const TExpr aggregate = AnyAggregate();
      if (!aKind || aggregate.Kind == aKind)
        return aggregate;
    }
  }

  TExpr AnyAggregate()
  {
    const bool savedAggregates = fAggregates;
    const std::vector<TColumn> savedScope = fScope;
    fAggregates = false;
    fScope = fFromScope;
    const TExpr aggregate = AggregateOver();
    fAggregates = savedAggregates;
    fScope = savedScope;
    return aggregate;
  }

  TExpr AggregateOver()
  {
    switch (Pick(6)) {
      case 0: return {"COUNT(*)", 'I'};
      case 1: {
        const TExpr argument = Expr(AnyKind(), 1);
        return {"COUNT(" + std::string(Chance(30) ? "DISTINCT " : "") + argument.Text + ")", 'I'};
      }
      case 2: {
        const TExpr argument = Expr(NumberKind(), 1);
        return {"SUM(" + argument.Text + ")", argument.Kind};
      }
      case 3: {
        const TExpr argument = Expr(NumberKind(), 1);
        return {"AVG(" + argument.Text + ")", argument.Kind};
      }
      default: {
        const TExpr argument = Expr(AnyKind(), 1);
        return {std::string(Chance(50) ? "MIN(" : "MAX(") + argument.Text + ")", argument.Kind};
      }
    }
  }

  // A sub-query of one aggregate over a table, correlated with the outer
  // scope now and then; its scope is the table's columns and the outer ones.
  std::string ScalarSubquery(char)
  {
    const std::vector<TColumn> saved = fScope;
    const bool savedIn = fInSubquery;
    fInSubquery = true;
    const TTable& table = fTables[size_t(Pick(int(fTables.size())))];
    std::vector<TColumn> outer = fScope;
    // The aggregate reads the table's own columns: an aggregate of outer
    // columns alone would belong to the outer query.
    fScope = table.Columns;
    const bool savedAggregates = fAggregates;
    fAggregates = false;
    static const char* const kFunctions[] = {"COUNT(*)", "MAX", "MIN", "SUM", "COUNT"};
    const std::string function = kFunctions[Pick(5)];
    std::string text = function == "COUNT(*)" ? function : function + "(" + Expr('I', 1).Text + ")";
    // Its condition also reads the outer columns the table does not hide.
    for (const TColumn& column : outer)
      if (std::none_of(table.Columns.begin(), table.Columns.end(),
                       [&](const TColumn& c) { return c.Name == column.Name; }))
        fScope.push_back(column);
    text = "(SELECT " + text + " FROM " + table.Name + (Chance(70) ? " WHERE " + Condition(1) : "") + ")";
    fAggregates = savedAggregates;
    fScope = saved;
    fInSubquery = savedIn;
    return text;
  }

  std::string Condition(int aDepth)
  {
    if (aDepth > 0 && Chance(35)) {
      switch (Pick(3)) {
        case 0: return "(" + Condition(aDepth - 1) + " AND " + Condition(aDepth - 1) + ")";
        case 1: return "(" + Condition(aDepth - 1) + " OR " + Condition(aDepth - 1) + ")";
        default: return "NOT (" + Condition(aDepth - 1) + ")";
      }
    }
    const int depth = std::max(aDepth, 1);
    switch (Pick(10)) {
      case 0:
      case 1:
      case 2: {
        // Our dialect checks the right side of a comparison as assigned to
        // the left's type: a CASE, COALESCE or aggregate there must have
        // the left's kind; a column or literal of the other number kind
        // compares by value.
        static const char* const kComparisons[] = {" = ", " <> ", " < ", " <= ", " > ", " >= "};
        const TExpr left = Expr(AnyKind(), depth);
        const char other = left.Kind == 'T' ? 'T' : NumberKind();
        return left.Text + kComparisons[Pick(6)] + Expr(other, other == left.Kind ? depth : 0).Text;
      }
      case 3: return Expr(AnyKind(), depth).Text + (Chance(50) ? " IS NULL" : " IS NOT NULL");
      case 4: {
        const char kind = AnyKind();
        return Expr(kind, depth).Text + (Chance(30) ? " NOT" : "") + " BETWEEN " + Expr(kind, 0).Text + " AND " +
               Expr(kind, 0).Text;
      }
      case 5: {
        // The first element of a list is no NULL: a literal NULL has no type
        // there in our dialect.
        // A text tested by IN is a column: our IN trims a fixed-length text
        // (a literal, a CASE of literals) at both ends before it compares.
        char kind = AnyKind();
        const TColumn* text = kind == 'T' ? ColumnOf('T') : nullptr;
        if (kind == 'T' && !text)
          kind = 'I';
        std::string list = Literal(kind);
        for (int i = Pick(4); i > 0; --i)
          list += ", " + (Chance(15) ? std::string("NULL") : Expr(kind, 0).Text);
        return (text ? text->Name : Expr(kind, depth).Text) + (Chance(30) ? " NOT" : "") + " IN (" + list + ")";
      }
      case 6:
        if (!fInSubquery && !fAggregates) {
          // IN or EXISTS over another table.
          const std::vector<TColumn> saved = fScope;
          const bool savedIn = fInSubquery;
          fInSubquery = true;
          const TTable& table = fTables[size_t(Pick(int(fTables.size())))];
          const TColumn& column = table.Columns[size_t(Pick(int(table.Columns.size())))];
          const char kind = KindLetter(column.Kind);
          std::string text;
          const std::vector<TColumn> outer = fScope;
          const TColumn* tested = kind == 'T' ? ColumnOf('T') : nullptr;
          if (Chance(50) && column.Kind != 'B' && (kind != 'T' || tested)) {
            // A text tested by IN is a column (see the IN list above).
            const std::string left = tested ? tested->Name : Expr(kind, 1).Text;
            fScope = table.Columns;
            text = left + (Chance(30) ? " NOT" : "") + " IN (SELECT " + column.Name + " FROM " + table.Name +
                   (Chance(50) ? " WHERE " + Condition(0) : "") + ")";
          } else {
            fScope = table.Columns;
            for (const TColumn& c : outer)
              if (std::none_of(table.Columns.begin(), table.Columns.end(),
                               [&](const TColumn& t) { return t.Name == c.Name; }))
                fScope.push_back(c);
            text = std::string(Chance(30) ? "NOT " : "") + "EXISTS (SELECT * FROM " + table.Name + " WHERE " +
                   Condition(1) + ")";
          }
          fScope = saved;
          fInSubquery = savedIn;
          return text;
        }
        [[fallthrough]];
      case 7:
        if (const TColumn* text = ColumnOf('T'))
          return text->Name + (Chance(20) ? " NOT" : "") + " LIKE '" + kPatterns[Pick(int(std::size(kPatterns)))] +
                 "'";
        [[fallthrough]];
      case 8:
        for (const TColumn& column : fScope)
          if (column.Kind == 'B' && Chance(60))
            return column.Name + (Chance(50) ? " = TRUE" : Chance(50) ? " = FALSE" : " IS NULL");
        [[fallthrough]];
      default: {
        const TExpr left = Expr(NumberKind(), depth);
        return left.Text + (Chance(50) ? " > " : " = ") + Expr(left.Kind, depth).Text;
      }
    }
  }

  // GROUP BY one or two columns with aggregates, maybe HAVING.
  std::string Grouped(const std::string& aFrom, std::string& aTypes)
  {
    std::vector<TColumn> groups;
    const int count = 1 + Pick(2);
    for (int i = 0; i < count && Chance(85); ++i) {
      const TColumn& group = fScope[size_t(Pick(int(fScope.size())))];
      if (std::none_of(groups.begin(), groups.end(), [&](const TColumn& c) { return c.Name == group.Name; }))
        groups.push_back(group);
    }
    std::string list;
    std::string by;
    aTypes.clear();
    for (const TColumn& group : groups) {
      list += (list.empty() ? "" : ", ") + group.Name;
      by += (by.empty() ? "" : ", ") + group.Name;
      aTypes += KindLetter(group.Kind);
    }
    const int aggregates = 1 + Pick(2);
    for (int i = 0; i < aggregates; ++i) {
      const TExpr aggregate = Aggregate();
      list += (list.empty() ? "" : ", ") + aggregate.Text;
      aTypes += aggregate.Kind;
    }
    std::string text = "SELECT " + list + " FROM " + aFrom + OptionalWhere();
    if (!by.empty())
      text += " GROUP BY " + by;
    if (Chance(40)) {
      // HAVING reads the grouping columns and aggregates.
      const std::vector<TColumn> saved = fScope;
      fScope = groups;
      fAggregates = true;
      text += " HAVING " + Condition(1);
      fAggregates = false;
      fScope = saved;
    }
    return text;
  }

  std::mt19937_64 fRandom;
  std::vector<TTable> fTables;
  std::vector<TColumn> fScope;
  std::vector<TColumn> fFromScope;  // the columns of the FROM clause (for aggregates under HAVING)
  bool fAggregates = false;         // aggregates may stand for expressions (HAVING)
  bool fInSubquery = false;
  // The query is compared with SQLite: no shape that meets a known SQLite
  // fault (the oracles on our engine alone keep them).
  bool fAvoidSqliteFaults = false;
};

// --- running a case -------------------------------------------------------

// Both engines over one database: the setup statements run on both, through
// the dialect rules.
class TPair {
 public:
  explicit TPair(const std::filesystem::path& aFolder) : fFolder(aFolder)
  {
    std::filesystem::remove_all(fFolder);
    std::filesystem::create_directories(fFolder);
    fOurs = NewQuillSide(fFolder);
    fSqlite = NewSqliteSide();
    // SQLite's LIKE ignores the case of ASCII letters unless told; ours
    // compares them. Our dialect has no such switch, so SQLite is told.
    fSqlite->Run("PRAGMA case_sensitive_like = ON", false);
  }
  ~TPair()
  {
    fOurs.reset();
    std::error_code ignored;
    std::filesystem::remove_all(fFolder, ignored);
  }

  // Runs a setup statement on both; a disagreement is a failure.
  TCheck Setup(const std::string& aSql)
  {
    TRecord record;
    record.Kind = TRecordKind::Statement;
    record.Sql = aSql;
    const TRuleOutcome rules = ApplyRules(record, fContext);
    TCheck check;
    if (rules.SkippedBy)
      return check;
    const TAnswer ours = fOurs->Run(rules.OurSql, false);
    const TAnswer sqlite = fSqlite->Run(rules.SqliteSql, false);
    check.Ran = true;
    check.Failed = !AnswersAgree(record, sqlite, ours) || ours.NonEngine;
    if (check.Failed)
      check.What = "statement: SQLite " + Describe(sqlite, "", "nosort") + "; ours " + Describe(ours, "", "nosort");
    return check;
  }

  TCheck CompareWithSqlite(const std::string& aSql, const std::string& aTypes)
  {
    TRecord record = QueryRecord(aSql, aTypes);
    TRuleContext context = fContext;
    const TRuleOutcome rules = ApplyRules(record, context);
    TCheck check;
    if (rules.SkippedBy)
      return check;
    const TAnswer ours = fOurs->Run(rules.OurSql, true);
    const TAnswer sqlite = fSqlite->Run(rules.SqliteSql, true);
    check.Ran = ours.Ok || sqlite.Ok;
    check.Failed = !AnswersAgree(record, sqlite, ours) || ours.NonEngine;
    check.Kind = std::string(sqlite.Ok ? "SQLite answers" : "SQLite refuses") + "; ours " +
                 (ours.Ok ? std::string("answers") : "refuses: " + ours.Error.substr(0, 40));
    if (check.Failed)
      check.What = "SQLite " + Describe(sqlite, record.Types, record.Sort) + "; ours " +
                   Describe(ours, record.Types, record.Sort);
    return check;
  }

  // Our answer rendered and sorted by rows; nullopt-like: Ok false on error.
  struct TRows {
    bool Ok = false;
    bool NonEngine = false;
    std::string Error;
    std::vector<std::vector<std::string>> Rows;
    std::vector<TCell> Cells;  // as answered, row-major
  };
  TRows Ours(const std::string& aSql, const std::string& aTypes)
  {
    const TAnswer answer = fOurs->Run(aSql, true);
    TRows rows;
    rows.Ok = answer.Ok && answer.Columns == aTypes.size();
    rows.NonEngine = answer.NonEngine;
    rows.Error = answer.Ok ? "columns " + std::to_string(answer.Columns) : Describe(answer, aTypes, "nosort");
    if (!rows.Ok)
      return rows;
    rows.Cells = answer.Cells;
    const std::vector<std::string> values = RenderResult(aTypes, "nosort", answer.Cells);
    for (size_t i = 0; i < values.size(); i += aTypes.size())
      rows.Rows.emplace_back(values.begin() + long(i), values.begin() + long(i + aTypes.size()));
    std::sort(rows.Rows.begin(), rows.Rows.end());
    return rows;
  }

  TCheck Tlp(const TDiffCase& aCase)
  {
    const bool having = aCase.Mode == "having";
    const std::string keyword = having ? "HAVING " : "WHERE ";
    const auto with = [&](const std::string& aClause) {
      std::string sql = aCase.Sql;
      const size_t at = sql.find("{P}");
      sql.replace(at, 3, aClause);
      while (!sql.empty() && sql.back() == ' ')
        sql.pop_back();
      return sql;
    };
    const std::string p = aCase.Predicate;
    const std::vector<std::string> texts = {with(""), with(keyword + p), with(keyword + "NOT (" + p + ")"),
                                            with(keyword + "(" + p + ") IS NULL")};
    std::vector<TRows> answers;
    TCheck check;
    for (const std::string& text : texts) {
      answers.push_back(Ours(text, aCase.Types));
      if (answers.back().NonEngine) {
        check.Ran = check.Failed = true;
        check.What = "not an engine error: " + answers.back().Error + " in " + text;
        return check;
      }
      if (!answers.back().Ok)
        return check;  // the text is refused: nothing to compare
    }
    check.Ran = true;
    std::vector<std::vector<std::string>> joined;
    if (aCase.Mode.rfind("aggregate", 0) == 0) {
      const std::string function = aCase.Mode.substr(10);
      joined.push_back({Combine(function, aCase.Types[0], answers)});
    } else {
      for (size_t i = 1; i < answers.size(); ++i)
        joined.insert(joined.end(), answers[i].Rows.begin(), answers[i].Rows.end());
      std::sort(joined.begin(), joined.end());
      if (aCase.Mode == "distinct")
        joined.erase(std::unique(joined.begin(), joined.end()), joined.end());
    }
    if (joined != answers[0].Rows) {
      check.Failed = true;
      check.What = "whole " + RowsText(answers[0].Rows) + "; parts " + RowsText(answers[1].Rows) + " + " +
                   RowsText(answers[2].Rows) + " + " + RowsText(answers[3].Rows);
    }
    return check;
  }

  TCheck Plan(const std::string& aSql, const std::string& aTypes)
  {
    TCheck check;
    const TRows automatic = Ours(aSql, aTypes);
    if (!automatic.Ok)
      return check;
    check.Ran = true;
    const struct {
      const char* Name;
      TqvSqlJoinStrategy Strategy;
      const char* Prefix;
    } variants[] = {{"hash join", TqvSqlJoinStrategy::Hash, ""},
                    {"merge join", TqvSqlJoinStrategy::Merge, ""},
                    {"nested loop", TqvSqlJoinStrategy::NestedLoop, ""},
                    {"no index (#I-)", TqvSqlJoinStrategy::Automatic, "#I- "}};
    for (const auto& variant : variants) {
      TqvSqlJoinStrategyScope scope(variant.Strategy);
      const TRows rows = Ours(variant.Prefix + aSql, aTypes);
      if (!rows.Ok || rows.Rows != automatic.Rows) {
        check.Failed = true;
        check.Kind = variant.Name;
        check.What = std::string(variant.Name) + " " + (rows.Ok ? RowsText(rows.Rows) : rows.Error) +
                     "; planner's choice " + RowsText(automatic.Rows);
        return check;
      }
    }
    return check;
  }

 private:
  static TRecord QueryRecord(const std::string& aSql, const std::string& aTypes)
  {
    TRecord record;
    record.Kind = TRecordKind::Query;
    record.Sql = aSql;
    record.Types = aTypes;
    record.Sort = "rowsort";
    return record;
  }

  static std::string RowsText(const std::vector<std::vector<std::string>>& aRows)
  {
    std::string text = std::to_string(aRows.size()) + " rows [";
    for (size_t i = 0; i < aRows.size() && i < 8; ++i) {
      text += i ? " | " : "";
      for (size_t j = 0; j < aRows[i].size(); ++j)
        text += (j ? "," : "") + aRows[i][j];
    }
    return text + (aRows.size() > 8 ? " ...]" : "]");
  }

  // MIN, MAX, SUM or COUNT of the whole from those of the three parts, from
  // the values as answered (a sum of rendered values would add their
  // rounding), rendered like the whole.
  static std::string Combine(const std::string& aFunction, char aType, const std::vector<TRows>& aParts)
  {
    const auto number = [](const TCell& aCell) {
      return aCell.Kind == TCell::Integer ? double(aCell.Int) : aCell.Kind == TCell::Real ? aCell.Float : 0.0;
    };
    bool any = false;
    bool real = false;
    double sum = 0;
    int64_t integerSum = 0;
    TCell best;
    for (size_t i = 1; i < aParts.size(); ++i) {
      if (aParts[i].Cells.size() != 1)
        return "(" + std::to_string(aParts[i].Cells.size()) + " values)";
      const TCell& cell = aParts[i].Cells[0];
      if (cell.Kind == TCell::Null)
        continue;
      if (aFunction == "SUM" || aFunction == "COUNT") {
        real = real || cell.Kind == TCell::Real;
        sum += number(cell);
        integerSum += cell.Kind == TCell::Integer ? cell.Int : 0;
        any = true;
        continue;
      }
      // MIN and MAX: texts by their bytes (the generator's texts order so
      // in both engines), numbers by value.
      const bool better =
          !any || (cell.Kind == TCell::Text
                       ? (aFunction == "MIN" ? cell.Str < best.Str : cell.Str > best.Str)
                       : (aFunction == "MIN" ? number(cell) < number(best) : number(cell) > number(best)));
      if (better)
        best = cell;
      any = true;
    }
    if (aFunction == "COUNT")
      return RenderCell(aType, TCell::MakeInteger(integerSum));
    if (aFunction == "SUM")
      return !any ? "NULL" : RenderCell(aType, real ? TCell::MakeReal(sum) : TCell::MakeInteger(integerSum));
    return RenderCell(aType, best);
  }

  std::filesystem::path fFolder;
  std::unique_ptr<ISqlSide> fOurs;
  std::unique_ptr<ISqlSide> fSqlite;
  TRuleContext fContext;
};

TCheck CheckOn(TPair& aPair, const TDiffCase& aCase)
{
  switch (aCase.Oracle) {
    case TOracle::Sqlite: return aPair.CompareWithSqlite(aCase.Sql, aCase.Types);
    case TOracle::Tlp: return aPair.Tlp(aCase);
    default: return aPair.Plan(aCase.Sql, aCase.Types);
  }
}

// The queries of a seed: the generator's state after the database.
struct TSeedQueries {
  explicit TSeedQueries(uint64_t aSeed) : Generator(aSeed), Setup(Generator.Database()) {}
  // The three cases of the next query.
  std::vector<TDiffCase> Next(uint64_t aSeed, int32_t aQuery)
  {
    TDiffCase sqlite;
    sqlite.Seed = aSeed;
    sqlite.Query = aQuery;
    sqlite.Setup = Setup;
    sqlite.Sql = Generator.Query(sqlite.Types);
    TDiffCase plan = sqlite;
    plan.Oracle = TOracle::Plan;
    TDiffCase tlp = sqlite;
    tlp.Oracle = TOracle::Tlp;
    Generator.TlpQuery(tlp);
    return {sqlite, tlp, plan};
  }
  TGenerator Generator;
  std::vector<std::string> Setup;
};

// Replaces groups "(A AND B)" and "(A OR B)" by one side and "NOT (A)" by
// "(A)": the candidates of the reducer, shortest first.
std::vector<std::string> Simplifications(const std::string& aText)
{
  std::vector<std::string> candidates;
  std::vector<size_t> opens;
  for (size_t i = 0; i < aText.size(); ++i) {
    if (aText[i] == '\'') {
      i = aText.find('\'', i + 1);
      if (i == std::string::npos)
        break;
      continue;
    }
    if (aText[i] == '(') {
      opens.push_back(i);
      continue;
    }
    if (aText[i] != ')' || opens.empty())
      continue;
    const size_t open = opens.back();
    opens.pop_back();
    const std::string inner = aText.substr(open + 1, i - open - 1);
    // The top-level AND or OR of the group.
    int depth = 0;
    for (size_t j = 0; j < inner.size(); ++j) {
      if (inner[j] == '\'') {
        j = inner.find('\'', j + 1);
        if (j == std::string::npos)
          break;
        continue;
      }
      depth += inner[j] == '(' ? 1 : inner[j] == ')' ? -1 : 0;
      for (const char* op : {" AND ", " OR "}) {
        const size_t length = std::string(op).size();
        if (depth == 0 && inner.compare(j, length, op) == 0 &&
            inner.substr(0, j).find(" BETWEEN ") == std::string::npos) {
          candidates.push_back(aText.substr(0, open + 1) + inner.substr(0, j) + aText.substr(i));
          candidates.push_back(aText.substr(0, open + 1) + inner.substr(j + length) + aText.substr(i));
        }
      }
    }
    if (open >= 4 && aText.compare(open - 4, 4, "NOT ") == 0)
      candidates.push_back(aText.substr(0, open - 4) + aText.substr(open));
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  return candidates;
}

}  // namespace

const char* OracleName(TOracle aOracle)
{
  switch (aOracle) {
    case TOracle::Sqlite: return "sqlite";
    case TOracle::Tlp: return "tlp";
    default: return "plan";
  }
}

std::string CaseText(const TDiffCase& aCase)
{
  std::string text = "seed " + std::to_string(aCase.Seed) + " query " + std::to_string(aCase.Query) + " oracle " +
                     OracleName(aCase.Oracle) + "\n";
  for (const std::string& statement : aCase.Setup)
    text += "statement " + statement + "\n";
  text += "types " + aCase.Types + "\n";
  if (aCase.Oracle == TOracle::Tlp)
    text += "mode " + aCase.Mode + "\npredicate " + aCase.Predicate + "\n";
  text += "query " + aCase.Sql + "\n";
  return text;
}

TDiffCase ReadCase(const std::string& aText)
{
  TDiffCase result;
  std::istringstream in(aText);
  std::string line;
  while (std::getline(in, line)) {
    const size_t blank = line.find(' ');
    const std::string head = line.substr(0, blank);
    const std::string rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    if (head == "seed") {
      std::istringstream words(rest);
      std::string query, oracle, name;
      words >> result.Seed >> query >> result.Query >> oracle >> name;
      result.Oracle = name == "tlp" ? TOracle::Tlp : name == "plan" ? TOracle::Plan : TOracle::Sqlite;
    } else if (head == "statement") {
      result.Setup.push_back(rest);
    } else if (head == "types") {
      result.Types = rest;
    } else if (head == "mode") {
      result.Mode = rest;
    } else if (head == "predicate") {
      result.Predicate = rest;
    } else if (head == "query") {
      result.Sql = rest;
    } else if (!head.empty() && head[0] != '#') {
      throw std::runtime_error("unknown line in a differential case: " + line);
    }
  }
  return result;
}

TCheck CheckCase(const TDiffCase& aCase, const std::filesystem::path& aScratch)
{
  TPair pair(aScratch / "diff-case");
  for (const std::string& statement : aCase.Setup) {
    TCheck setup = pair.Setup(statement);
    if (setup.Failed) {
      setup.What = statement + " -- " + setup.What;
      return setup;
    }
  }
  return CheckOn(pair, aCase);
}

TDiffCase ReduceCase(const TDiffCase& aCase, const std::filesystem::path& aScratch)
{
  TDiffCase best = aCase;
  // A cut keeps the failure only if it fails the same way (a dropped table
  // must not turn it into a refusal).
  const std::string kind = CheckCase(aCase, aScratch).Kind;
  const auto fails = [&](const TDiffCase& aTry) {
    try {
      const TCheck check = CheckCase(aTry, aScratch);
      return check.Failed && check.Kind == kind;
    } catch (const std::exception&) {
      return false;
    }
  };
  // Statements: chunks from half the list down to one, from the back.
  for (size_t chunk = std::max<size_t>(best.Setup.size() / 2, 1); chunk >= 1; chunk /= 2) {
    for (size_t end = best.Setup.size(); end > 0;) {
      const size_t begin = end >= chunk ? end - chunk : 0;
      TDiffCase attempt = best;
      attempt.Setup.erase(attempt.Setup.begin() + long(begin), attempt.Setup.begin() + long(end));
      if (fails(attempt))
        best = attempt;
      end = begin;
    }
    if (chunk == 1)
      break;
  }
  // Conditions: one side of an AND or OR, NOT left out.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::string* text : {&best.Sql, &best.Predicate}) {
      for (const std::string& candidate : Simplifications(*text)) {
        TDiffCase attempt = best;
        *(text == &best.Sql ? &attempt.Sql : &attempt.Predicate) = candidate;
        if (fails(attempt)) {
          best = attempt;
          changed = true;
          break;
        }
      }
    }
  }
  return best;
}

void TDiffStats::Add(const TDiffStats& aOther)
{
  for (const auto& [oracle, count] : aOther.Queries)
    Queries[oracle] += count;
  for (const auto& [oracle, count] : aOther.Failures)
    Failures[oracle] += count;
  Seeds += aOther.Seeds;
  Reduced.insert(Reduced.end(), aOther.Reduced.begin(), aOther.Reduced.end());
}

std::string TDiffStats::Summary() const
{
  std::string text = "seeds " + std::to_string(Seeds);
  for (TOracle oracle : {TOracle::Sqlite, TOracle::Tlp, TOracle::Plan}) {
    const auto queries = Queries.find(oracle);
    const auto failures = Failures.find(oracle);
    text += std::string(", ") + OracleName(oracle) + " " +
            std::to_string(queries == Queries.end() ? 0 : queries->second) + " queries " +
            std::to_string(failures == Failures.end() ? 0 : failures->second) + " failures";
  }
  return text;
}

TDiffCase GenerateCase(uint64_t aSeed, int32_t aQuery, TOracle aOracle)
{
  TSeedQueries queries(aSeed);
  std::vector<TDiffCase> cases;
  for (int32_t q = 0; q <= aQuery; ++q)
    cases = queries.Next(aSeed, q);
  for (const TDiffCase& c : cases)
    if (c.Oracle == aOracle)
      return c;
  return cases.front();
}

TDiffStats RunSeed(uint64_t aSeed, int32_t aQueries, const std::filesystem::path& aScratch, std::ostream& aLog,
                   int32_t aMaxReports)
{
  TDiffStats stats;
  stats.Seeds = 1;
  TSeedQueries queries(aSeed);
  std::vector<TDiffCase> failures;
  {
    TPair pair(aScratch / ("diff-" + std::to_string(aSeed)));
    for (size_t i = 0; i < queries.Setup.size(); ++i) {
      const TCheck setup = pair.Setup(queries.Setup[i]);
      if (setup.Failed) {
        // The case is the statements up to the one that disagrees.
        ++stats.Failures[TOracle::Sqlite];
        TDiffCase failure;
        failure.Seed = aSeed;
        failure.Query = -1;
        failure.Setup.assign(queries.Setup.begin(), queries.Setup.begin() + long(i) + 1);
        aLog << "seed " << aSeed << ": setup statement disagrees: " << queries.Setup[i] << " -- " << setup.What
             << "\n";
        stats.Reduced.push_back(failure);
        return stats;
      }
    }
    for (int32_t q = 0; q < aQueries; ++q) {
      for (const TDiffCase& c : queries.Next(aSeed, q)) {
        const TCheck check = CheckOn(pair, c);
        if (!check.Ran)
          continue;
        ++stats.Queries[c.Oracle];
        if (!check.Failed)
          continue;
        ++stats.Failures[c.Oracle];
        if (int32_t(failures.size()) < aMaxReports)
          failures.push_back(c);
        aLog << "seed " << aSeed << " query " << q << " oracle " << OracleName(c.Oracle) << ": " << check.What
             << "\n  query " << c.Sql << (c.Predicate.empty() ? "" : "\n  predicate " + c.Predicate) << "\n";
      }
    }
  }
  for (const TDiffCase& failure : failures) {
    const TDiffCase reduced = ReduceCase(failure, aScratch);
    const TCheck check = CheckCase(reduced, aScratch);
    aLog << "reduced case (" << check.What << "):\n" << CaseText(reduced) << "\n";
    stats.Reduced.push_back(reduced);
  }
  return stats;
}

std::filesystem::path ReducedCaseFolder()
{
  return std::filesystem::path(QUILL_SLT_SOURCE_DIR) / "tests/engine/sql/slt/differential";
}

}  // namespace quill::test::slt
