// Differential testing of our SQL engine: random schemas, data and queries
// within our dialect, each checked by three oracles.
//  - sqlite: the same texts on SQLite, compared as the conformance runner
//    compares, through its dialect rules (SltRules.h);
//  - tlp: ternary logic partitioning on our engine alone: the rows of a
//    query are exactly those of the same query WHERE p, WHERE NOT (p) and
//    WHERE (p) IS NULL together (also for HAVING, DISTINCT and MIN, MAX,
//    SUM, COUNT recombined from the three parts);
//  - plan: the same query through the hash join, the merge join, the nested
//    loop and without any index ("#I- ") gives the rows of the planner's
//    own choice.
// Everything is drawn from one seed: a case prints its seed, the number of
// its query and the statements that recreate it. A failing case is cut
// down (rows, statements, conjuncts) before it is reported.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace quill::test::slt {

enum class TOracle { Sqlite, Tlp, Plan };
const char* OracleName(TOracle aOracle);

// One query of a seed with what recreates it.
struct TDiffCase {
  uint64_t Seed = 0;
  int32_t Query = 0;  // its number among the seed's queries
  TOracle Oracle = TOracle::Sqlite;
  std::vector<std::string> Setup;  // CREATE TABLE, INSERT, CREATE INDEX, CREATE VIEW
  std::string Types;               // type letters of the result columns (I, R, T)
  // sqlite, plan: the query. tlp: the query without the partitioning
  // predicate, with the marker "{P}" where "WHERE p" or "HAVING p" goes.
  std::string Sql;
  std::string Predicate;  // tlp: p
  // tlp: "rows" (the rows of all three parts), "distinct" (the same with
  // UNION's duplicate removal) or "aggregate" (one row of MIN, MAX, SUM or
  // COUNT recombined).
  std::string Mode;
};

// The text of a case: its seed, query number, oracle and its statements,
// one per line; ReadCase reads it back.
std::string CaseText(const TDiffCase& aCase);
TDiffCase ReadCase(const std::string& aText);

// What a case's check found.
struct TCheck {
  bool Ran = false;     // the oracle compared something (not skipped by a rule, not refused on both sides)
  bool Failed = false;  // the oracle found a wrong answer
  std::string What;     // the answers, for the report
  // What kind of failure: which sides failed and how (the reducer keeps it).
  std::string Kind;
};

// Runs a case on fresh engines (our engine works below aScratch).
TCheck CheckCase(const TDiffCase& aCase, const std::filesystem::path& aScratch);

// Cuts a failing case down while it keeps failing: drops rows, statements
// and conjuncts of its conditions.
TDiffCase ReduceCase(const TDiffCase& aCase, const std::filesystem::path& aScratch);

// The counts of a run.
struct TDiffStats {
  std::map<TOracle, int64_t> Queries;   // compared per oracle
  std::map<TOracle, int64_t> Failures;  // found per oracle
  int64_t Seeds = 0;
  std::vector<TDiffCase> Reduced;  // the failures, reduced
  void Add(const TDiffStats& aOther);
  std::string Summary() const;
};

// Generates the database and aQueries queries of aSeed, checks each with
// every oracle on one pair of engines and reduces what fails (at most
// aMaxReports per seed). Prints each failure (seed, query, reduced case)
// to aLog.
TDiffStats RunSeed(uint64_t aSeed, int32_t aQueries, const std::filesystem::path& aScratch, std::ostream& aLog,
                   int32_t aMaxReports = 3);

// The generated case of a seed's query (for reproducing one by its number).
TDiffCase GenerateCase(uint64_t aSeed, int32_t aQuery, TOracle aOracle);

// The folder of the reduced cases kept as regression tests.
std::filesystem::path ReducedCaseFolder();

}  // namespace quill::test::slt
