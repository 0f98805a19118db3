// The dialect rules of the conformance runner: where the corpus's SQL is
// outside our dialect, a rule skips the record or adapts one engine's text.
// The rules themselves stand in one table in SltRules.cpp, each with its
// name, kind, exact match and reason; that table is the written-down list
// of how our dialect differs from SQLite's.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/sql/slt/SltRecords.h"

namespace quill::test::slt {

enum class TRuleKind {
  Skip,         // the record is not run on either engine
  AdaptOurs,    // our engine runs a changed text
  AdaptSqlite,  // SQLite runs a changed text
  AdaptBoth,    // both engines run a changed text (before any skip rule looks)
};

struct TRuleContext;

struct TRule {
  const char* Name;
  TRuleKind Kind;
  const char* Match;   // what the rule matches, exactly
  const char* Reason;  // why our dialect differs there
  // Skip rules: true when the record matches. Adapt rules: changes aSql in
  // place and answers whether it changed anything.
  bool (*Apply)(const TRecord& aRecord, std::string& aSql, TRuleContext& aContext);
};

// What the rules learn from a file's earlier records (the columns that are
// not integers, for AVG).
struct TRuleContext {
  std::set<std::string> NonIntegerColumns;  // upper case
  std::set<std::string> TextColumns;        // TEXT, VARCHAR, CHAR; upper case
  // Views made by earlier records and not dropped since, each with the
  // views that name it in their text (all upper case).
  std::map<std::string, std::set<std::string>> ViewReferrers;
};

// Is the record (or halt) written for other engines: an "onlyif" naming
// another engine than sqlite, or a "skipif" naming sqlite or ours?
bool WrittenForOtherEngines(const TRecord& aRecord);

// Has the condition an AND-ed term that names no column and holds no
// sub-query (a constant)? The rule "sqlite-constant-on-before-outer-join"
// skips such a term in an inner join's ON before a RIGHT or FULL join.
bool HasConstantAndTerm(const std::string& aCondition);

// The rules in the order they are tried.
const std::vector<TRule>& DialectRules();

// The texts each engine runs for aRecord, or the rule that skips it.
// aOnlySkipOtherEngines applies only the rule of records written for other
// engines (the check of the stored answers, which are SQLite's).
struct TRuleOutcome {
  const TRule* SkippedBy = nullptr;
  std::string OurSql;
  std::string SqliteSql;
  std::vector<const TRule*> Applied;  // adaptations made
};
TRuleOutcome ApplyRules(const TRecord& aRecord, TRuleContext& aContext, bool aOnlySkipOtherEngines = false);

// The name our engine has in skipif and onlyif lines.
inline constexpr char kOurEngineName[] = "quilldb";
// The one length our side gives the corpus's TEXT columns.
inline constexpr int kTextColumnUnits = 255;

}  // namespace quill::test::slt
