// The conformance runner: runs the records of a corpus file in file order
// through SQLite (the system's libsqlite3, in memory) and through our engine
// (the server statement of a server database on a fresh folder: allocation,
// prepare, execute, the result cursor read column by column), with the
// dialect rules of SltRules.h, and counts per file what agreed.
//
// Three runs:
//  - Compare: both engines; a record agrees when both succeed with the same
//    rendered values, or both fail.
//  - StoredAnswers: SQLite alone against the answers stored in the file (the
//    runner's check of itself; only records for other engines are skipped).
//  - Robustness: our engine alone; every record must end in success or an
//    engine error, never a crash or an exception that is not the engine's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/engine/sql/slt/SltRecords.h"

namespace quill::test::slt {

// One engine's answer to a record.
struct TAnswer {
  bool Ok = false;
  int32_t Code = 0;        // our engine's code on failure
  bool NonEngine = false;  // our engine failed with an exception that is not an engine exception
  std::string Error;       // UTF-8
  size_t Columns = 0;
  std::vector<TCell> Cells;  // row-major
};

class ISqlSide {
 public:
  virtual ~ISqlSide() = default;
  // Runs one statement; aQuery asks for the rows of its result.
  virtual TAnswer Run(const std::string& aSql, bool aQuery) = 0;
};

// SQLite on a fresh in-memory database.
std::unique_ptr<ISqlSide> NewSqliteSide();
// Our engine: a server engine with its SQL engine, one session and one
// database on aFolder (which must exist and be empty).
std::unique_ptr<ISqlSide> NewQuillSide(const std::filesystem::path& aFolder);

// Do the two engines agree on a record: both succeed with the same values
// rendered by the record's types and sort (a statement: both succeed), or
// both fail?
bool AnswersAgree(const TRecord& aRecord, const TAnswer& aSqlite, const TAnswer& aOurs);
// An answer in a line: "error CODE text" or "N values [first values]".
std::string Describe(const TAnswer& aAnswer, const std::string& aTypes, const std::string& aSort);

enum class TRunMode { Compare, StoredAnswers, Robustness };

// Per file. Agreed: both engines alike (Compare), SQLite as stored
// (StoredAnswers), or ended in success or an engine error (Robustness,
// which runs every record and skips none).
struct TFileStats {
  std::string File;
  int32_t Records = 0;  // statements and queries run or skipped
  int32_t Agreed = 0;
  int32_t Failed = 0;
  std::map<std::string, int32_t> SkippedByRule;
  std::map<std::string, int32_t> AdaptedByRule;
  int32_t Broken = 0;          // robustness breaches (non-engine failures, over-long records)
  double SlowestSeconds = 0;   // the longest record on our side
  double OurSeconds = 0;       // every record on our side, and on SQLite's
  double SqliteSeconds = 0;
  std::vector<std::string> FirstFailures;  // "line: what", the first few
  std::vector<std::string> FirstBreaches;
  int32_t Skipped() const;
  double PassRate() const;  // agreed / (records - skipped), 1 without any
  // "records N, agreed N, skipped N (rule N, ...), failed N, pass rate P%".
  std::string Summary() const;
};

// A record of our side longer than this breaks the robustness run.
inline constexpr double kRecordTimeBound = 30.0;

// Runs the first aLimit records (0: all) of aFile; our engine works in a
// fresh folder below aScratch. Prints the summary line to aLog.
TFileStats RunFile(const std::filesystem::path& aFile, TRunMode aMode, size_t aLimit,
                   const std::filesystem::path& aScratch, std::ostream& aLog);

// The corpus folder (../shared/sqllogictest beside the source tree, read in
// place); raises std::runtime_error with a clear message when it is missing.
std::filesystem::path CorpusFolder();
// Empty when the corpus is there; else the message CorpusFolder raises.
std::string MissingCorpusMessage();

}  // namespace quill::test::slt
