/*
 * Plays the records of a corpus file against an in-memory SQLite and against our server engine,
 * each behind the same Run call, which turns a statement into a TAnswer of cells. RunFile drives
 * it: it reads the records, lets the dialect rules skip or rewrite each one, runs the texts the
 * mode asks for and adds up the verdicts in a TFileStats. A side keeps one database for the whole
 * file, so records see the tables earlier ones made, and the rule context grows in the same order.
 * Our side works in a scratch folder, which is deleted after the engine has closed.
 */
#include "tests/engine/sql/slt/SltRunner.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/sql/engine/qvsqlEngine.h"
#include "engine/sql/engine/qvsqlStatement.h"
#include "platform/CodePages.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"
#include "tests/engine/sql/engine/SqlStreamText.h"
#include "tests/engine/sql/slt/SltRules.h"
#include "tests/engine/sql/front/SqlCorpusFiles.h"

namespace quill::test::slt {

namespace {

// --- SQLite ---------------------------------------------------------------

class TSqliteSide : public ISqlSide {
 public:
  // A connection to ":memory:" gets a database of its own, so one file's run shares no tables with
  // the next.
  TSqliteSide()
  {
    if (sqlite3_open(":memory:", &fDb) != SQLITE_OK)
      throw std::runtime_error("SQLite cannot open an in-memory database");
  }
  ~TSqliteSide() override { sqlite3_close(fDb); }

  TAnswer Run(const std::string& aSql, bool aQuery) override
  {
    TAnswer answer;
    sqlite3_stmt* statement = nullptr;
    // The null tail pointer drops whatever follows the first statement. On an error SQLite sets
    // statement to null, so the early return has nothing to finalize.
    if (sqlite3_prepare_v2(fDb, aSql.c_str(), static_cast<int>(aSql.size()), &statement, nullptr) != SQLITE_OK) {
      answer.Error = sqlite3_errmsg(fDb);
      return answer;
    }
    answer.Columns = static_cast<size_t>(sqlite3_column_count(statement));
    int step = SQLITE_ROW;
    // Steps to the end even when the rows are not wanted: an error can still come at a later row,
    // and SQLITE_DONE is what proves success below.
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      if (!aQuery)
        continue;
      for (int i = 0; i < static_cast<int>(answer.Columns); ++i) {
        switch (sqlite3_column_type(statement, i)) {
          case SQLITE_NULL:
            answer.Cells.push_back(TCell::MakeNull());
            break;
          case SQLITE_INTEGER:
            answer.Cells.push_back(TCell::MakeInteger(sqlite3_column_int64(statement, i)));
            break;
          case SQLITE_FLOAT:
            answer.Cells.push_back(TCell::MakeReal(sqlite3_column_double(statement, i)));
            break;
          default: {
            // The text is fetched before its byte count, because the fetch may convert the value
            // to UTF-8 and change its size. SQLite gives a null pointer for an empty blob, which
            // becomes an empty text; the count keeps zero bytes inside a value.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
            answer.Cells.push_back(
                TCell::MakeText(std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(statement, i)))));
          }
        }
      }
    }
    answer.Ok = step == SQLITE_DONE;
    // Read before the finalize, while the failed step is still the connection's latest error.
    if (!answer.Ok)
      answer.Error = sqlite3_errmsg(fDb);
    sqlite3_finalize(statement);
    return answer;
  }

 private:
  sqlite3* fDb = nullptr;
};

// --- our engine -----------------------------------------------------------

TCell CellOf(const platform::Variant& aValue)
{
  // Maps the variant types onto the same null, integer, real and text cells the SQLite side makes,
  // so both answers can go through one rendering. Currency, date and FMTBcd values pass through a
  // double and keep no more than its precision.
  switch (aValue.Type()) {
    case platform::varEmpty:
    case platform::varNull:
      return TCell::MakeNull();
    case platform::varBoolean:
      return TCell::MakeInteger(aValue.AsBoolean() ? 1 : 0);  // as SQLite answers TRUE and FALSE
    case platform::varShortInt:
    case platform::varByte:
    case platform::varSmallInt:
    case platform::varWord:
    case platform::varInteger:
    case platform::varLongWord:
    case platform::varInt64:
    case platform::varUInt64:
      return TCell::MakeInteger(aValue.AsInt64());
    case platform::varSingle:
    case platform::varDouble:
    case platform::varCurrency:
    case platform::varDate:
    case platform::varFMTBcd:
      return TCell::MakeReal(aValue.AsDouble());
    case platform::varByteArray: {
      // Bytes are taken over as they are, without the conversion to UTF-8 that the default case
      // makes.
      const std::vector<uint8_t> bytes = aValue.AsBytes();
      return TCell::MakeText(std::string(bytes.begin(), bytes.end()));
    }
    default:
      return TCell::MakeText(platform::Utf16ToUtf8(aValue.AsString()));
  }
}

class TQuillSide : public ISqlSide {
 public:
  explicit TQuillSide(const std::filesystem::path& aFolder)
  {
    fSql.reset(platform::Create<TqvSqlEngine>());
    fEngine.reset(platform::Create<TqvServerEngine>());
    fEngine->SetMaxRAM(32);
    fEngine->SetTempStoreSize(0);
    fEngine->SetOptions(0);
    // The server engine uses the SQL engine but does not own it; fSql does, so it has to outlive
    // the server engine.
    fEngine->SetSqlEngine(fSql.get());
    fEngine->Open();
    if (fEngine->SessionOpen(fSession, u"slt", u"", u"127.0.0.1", 0) != 0 || !fSession)
      throw std::runtime_error("our engine opens no session");
    const std::u16string folder = platform::Utf8ToUtf16(aFolder.string()) + u"/";
    if (fSession->DatabaseOpen(fDatabase, u"Path", folder, nullptr, 2, 1, 0) != 0 || !fDatabase)
      throw std::runtime_error("our engine opens no database on " + aFolder.string());
  }
  ~TQuillSide() override
  {
    // The server engine first: its sessions free their statements.
    fEngine.reset();
    fSql.reset();
  }

  // Takes the text through allocation, prepare and execute, then reads the cursor if rows are
  // asked for. Each stage leaves its code in answer.Code, and once a statement exists it is freed
  // on every return.
  TAnswer Run(const std::string& aSql, bool aQuery) override
  {
    TAnswer answer;
    TqvAbstractStatement* statement = nullptr;
    answer.Code = fDatabase->StatementAlloc(statement, 0);
    if (answer.Code != 0 || !statement) {
      answer.Error = "statement allocation failed";
      return Finish(answer);
    }
    platform::TMemoryStream errors;
    answer.Code = statement->Prepare(0, platform::Utf8ToUtf16(aSql), &errors);
    if (answer.Code != 0) {
      answer.Error = SqlStreamText(errors);
      statement->Free();
      return Finish(answer);
    }
    TqvAbstractCursor* cursor = nullptr;
    platform::TMemoryStream result;
    answer.Code = statement->Exec(cursor, 0, &result);
    if (answer.Code != 0) {
      answer.Error = SqlStreamText(result);
    } else if (aQuery) {
      if (!cursor) {
        // A query that succeeds without a cursor is made a failure, so that it cannot pass for an
        // empty result.
        answer.Code = -1;
        answer.Error = "no result cursor";
      } else {
        answer.Code = ReadCursor(cursor, answer);
      }
    }
    // The cursor goes before the statement that made it, also when Exec failed or no rows were
    // asked for.
    if (cursor)
      cursor->Free();
    statement->Free();
    return Finish(answer);
  }

 private:
  static TAnswer& Finish(TAnswer& aAnswer)
  {
    // Both flags follow from Code alone. Running out of memory counts with the unknown exceptions
    // as a breach, not as an ordinary engine error.
    aAnswer.Ok = aAnswer.Code == 0;
    aAnswer.NonEngine = aAnswer.Code == qvErrUnknownException || aAnswer.Code == qvErrNoMemory;
    return aAnswer;
  }

  // Reads every row of the result cursor column by column.
  // The hidden columns (an ORDER BY column that is not selected) stay out,
  // as the dataset layer leaves them out.
  static TqvErrorCode ReadCursor(TqvAbstractCursor* aCursor, TAnswer& aAnswer)
  {
    const auto* fields = aCursor->GetDictionary()->GetFieldsDescriptor();
    std::vector<int32_t> visible;
    for (int32_t i = 0; i < fields->GetFieldCount(); ++i)
      if (!fields->GetField(i)->GetFlag())
        visible.push_back(i);
    aAnswer.Columns = visible.size();
    // One buffer serves all rows: a row's values are turned into cells before the next
    // RecordGetNext overwrites it.
    std::vector<uint8_t> buffer(static_cast<size_t>(fields->GetRecordLength()));
    if (TqvErrorCode code = aCursor->SetToBegin(); code != 0)
      return code;
    TqvErrorCode code = 0;
    while ((code = aCursor->RecordGetNext(0, buffer.data())) == 0) {
      for (int32_t i : visible) {
        platform::Variant value;
        aCursor->GetFieldValue(buffer.data(), i, value);
        aAnswer.Cells.push_back(CellOf(value));
      }
    }
    // The end of the data is the normal way out and becomes 0; any other code makes the whole
    // answer a failure, even with rows already read.
    return code == qvErrEOF ? 0 : code;
  }

  // Declared before fEngine: if the constructor throws, the destructor does not run, and the
  // reverse order of member destruction still frees the server engine first.
  std::unique_ptr<TqvSqlEngine, platform::TFreeObject> fSql;
  std::unique_ptr<TqvServerEngine, platform::TFreeObject> fEngine;
  TqvAbstractSession* fSession = nullptr;    // the engine's
  TqvAbstractDatabase* fDatabase = nullptr;  // the session's
};

std::string Shorten(std::string aText)
{
  // Line breaks become blanks to keep a log entry on one line. A text of 161 bytes or more keeps
  // 157 and gets three dots, 160 in all.
  for (char& c : aText)
    if (c == '\n')
      c = ' ';
  if (aText.size() > 160)
    aText = aText.substr(0, 157) + "...";
  return aText;
}

}  // namespace

std::string Describe(const TAnswer& aAnswer, const std::string& aTypes, const std::string& aSort)
{
  if (!aAnswer.Ok)
    return "error " + std::to_string(aAnswer.Code) + " " + Shorten(aAnswer.Error);
  // Shows at most six rendered values: eight give "8 values [1,2,3,4,5,6,...]", two give "2 values
  // [1,2]", and none gives "0 values" without brackets.
  const std::vector<std::string> values = RenderResult(aTypes, aSort, aAnswer.Cells);
  std::string text = std::to_string(values.size()) + " values";
  for (size_t i = 0; i < values.size() && i < 6; ++i)
    text += (i ? "," : " [") + values[i];
  if (!values.empty())
    text += values.size() > 6 ? ",...]" : "]";
  return text;
}

bool AnswersAgree(const TRecord& aRecord, const TAnswer& aSqlite, const TAnswer& aOurs)
{
  // Two failures agree whatever their messages say, since the engines word and number their errors
  // differently; one failure alone is a disagreement.
  if (!aSqlite.Ok || !aOurs.Ok)
    return aSqlite.Ok == aOurs.Ok;
  if (aRecord.Kind != TRecordKind::Query)
    return true;
  // The column counts are compared too, because cells are a flat list: two rows of three and three
  // rows of two both hold six.
  return aSqlite.Columns == aOurs.Columns && RenderResult(aRecord.Types, aRecord.Sort, aSqlite.Cells) ==
                                                 RenderResult(aRecord.Types, aRecord.Sort, aOurs.Cells);
}

std::unique_ptr<ISqlSide> NewSqliteSide()
{
  return std::make_unique<TSqliteSide>();
}

std::unique_ptr<ISqlSide> NewQuillSide(const std::filesystem::path& aFolder)
{
  return std::make_unique<TQuillSide>(aFolder);
}

int32_t TFileStats::Skipped() const
{
  int32_t skipped = 0;
  for (const auto& [rule, count] : SkippedByRule)
    skipped += count;
  return skipped;
}

double TFileStats::PassRate() const
{
  // With 10 records, 2 skipped and 6 agreed the rate is 6 / 8 = 0.75. A file whose records are all
  // skipped rates 1.0, which also avoids dividing by zero.
  const int32_t ran = Records - Skipped();
  return ran > 0 ? static_cast<double>(Agreed) / ran : 1.0;
}

std::string TFileStats::Summary() const
{
  std::string text = File + ": records " + std::to_string(Records) + ", agreed " + std::to_string(Agreed) +
                     ", skipped " + std::to_string(Skipped());
  std::string rules;
  for (const auto& [rule, count] : SkippedByRule)
    rules += (rules.empty() ? "" : ", ") + rule + " " + std::to_string(count);
  // Adaptations share the brackets with the skips but are not part of the skipped number before
  // them; adapted records did run.
  for (const auto& [rule, count] : AdaptedByRule)
    rules += (rules.empty() ? "" : ", ") + rule + " (adapted) " + std::to_string(count);
  if (!rules.empty())
    text += " (" + rules + ")";
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f%%", PassRate() * 100);
  text += ", failed " + std::to_string(Failed) + ", pass rate " + rate;
  if (Broken)
    text += ", robustness breaches " + std::to_string(Broken);
  return text;
}

TFileStats RunFile(const std::filesystem::path& aFile, TRunMode aMode, size_t aLimit,
                   const std::filesystem::path& aScratch, std::ostream& aLog)
{
  const std::vector<TRecord> records = ReadRecordFile(aFile, aLimit);
  TFileStats stats;
  // Files of the corpus by their path inside it ("index/in/slt_good_0.test").
  stats.File = aFile.filename().string();
  // Climbs from the file's folder to the root looking for the corpus folder; if there is none on
  // the way, the plain file name stays.
  for (std::filesystem::path folder = aFile.parent_path(); folder.has_relative_path() && folder != folder.parent_path();
       folder = folder.parent_path())
    if (folder.filename() == "sqllogictest") {
      stats.File = std::filesystem::relative(aFile, folder).string();
      break;
    }
  const bool ours = aMode != TRunMode::StoredAnswers;
  const bool sqlite = aMode != TRunMode::Robustness;
  std::unique_ptr<ISqlSide> ourSide;
  std::filesystem::path folder;
  if (ours) {
    // Named by the file's stem, so two files with the same stem must not run at once below one
    // scratch folder. Leftovers of a run that ended early are removed first.
    folder = aScratch / ("slt-" + aFile.stem().string());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    ourSide = NewQuillSide(folder);
  }
  std::unique_ptr<ISqlSide> sqliteSide = sqlite ? NewSqliteSide() : nullptr;
  // Lives for the whole file, because later records are judged by the columns and views that
  // earlier ones declared.
  TRuleContext context;
  // Keeps the first 20 entries of a list; the counters in stats go on beyond that.
  auto fail = [&](std::vector<std::string>& aList, const TRecord& aRecord, const std::string& aWhat) {
    if (aList.size() < 20)
      aList.push_back(std::to_string(aRecord.Line) + ": " + Shorten(aRecord.Sql) + " -- " + aWhat);
  };
  auto runSqlite = [&](const std::string& aSql, bool aQuery) {
    const auto start = std::chrono::steady_clock::now();
    TAnswer answer = sqliteSide->Run(aSql, aQuery);
    stats.SqliteSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return answer;
  };
  for (const TRecord& record : records) {
    if (record.Kind == TRecordKind::Halt) {
      // A halt for other engines is passed over like their other records.
      if (WrittenForOtherEngines(record))
        continue;
      break;
    }
    if (record.Kind == TRecordKind::HashThreshold)
      continue;  // the stored answers say themselves whether they are hashed
    // Counted before the rules look, so Records includes the skipped ones and PassRate has to
    // subtract them.
    ++stats.Records;
    const TRuleOutcome rules = ApplyRules(record, context, aMode == TRunMode::StoredAnswers);
    // The rules run in Robustness too, but their skip is ignored there, and our engine gets OurSql
    // all the same.
    if (rules.SkippedBy && aMode != TRunMode::Robustness) {
      ++stats.SkippedByRule[rules.SkippedBy->Name];
      continue;
    }
    for (const TRule* rule : rules.Applied)
      ++stats.AdaptedByRule[rule->Name];
    const bool query = record.Kind == TRecordKind::Query;
    TAnswer ourAnswer;
    if (ours) {
      const auto start = std::chrono::steady_clock::now();
      ourAnswer = ourSide->Run(rules.OurSql, query);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      stats.SlowestSeconds = std::max(stats.SlowestSeconds, seconds);
      stats.OurSeconds += seconds;
      // A breach is counted apart from the verdict: a record that takes 31 seconds and gives the
      // right answer is both Broken and Agreed.
      if (ourAnswer.NonEngine || seconds > kRecordTimeBound) {
        ++stats.Broken;
        fail(stats.FirstBreaches, record,
             ourAnswer.NonEngine ? Describe(ourAnswer, record.Types, record.Sort)
                                 : "took " + std::to_string(seconds) + " s");
      }
    }
    bool agreed = false;
    std::string what;
    if (aMode == TRunMode::Robustness) {
      agreed = !ourAnswer.NonEngine;
    } else if (aMode == TRunMode::StoredAnswers) {
      const TAnswer answer = runSqlite(rules.SqliteSql, query);
      if (!query) {
        // A statement agrees when its success matches the file: "statement error" must fail. A
        // query that fails stays not agreed.
        agreed = answer.Ok == !record.ExpectError;
      } else if (answer.Ok) {
        const std::vector<std::string> values = RenderResult(record.Types, record.Sort, answer.Cells);
        // Types has one letter per column, so its length is the column count the file expects.
        agreed = answer.Columns == record.Types.size() && MatchesExpected(record, values);
      }
      if (!agreed)
        what = "SQLite " + Describe(answer, record.Types, record.Sort);
    } else {
      const TAnswer answer = runSqlite(rules.SqliteSql, query);
      // What the file expects plays no part in this mode; SQLite's live answer is the measure.
      agreed = AnswersAgree(record, answer, ourAnswer);
      if (!agreed)
        what = "SQLite " + Describe(answer, record.Types, record.Sort) + "; ours " +
               Describe(ourAnswer, record.Types, record.Sort);
    }
    if (agreed) {
      ++stats.Agreed;
    } else {
      ++stats.Failed;
      fail(stats.FirstFailures, record, what);
    }
  }
  // Our engine is closed before its folder is deleted, as its files there may still be open until
  // then.
  ourSide.reset();
  if (!folder.empty())
    std::filesystem::remove_all(folder);
  aLog << stats.Summary() << "\n";
  return stats;
}

std::string MissingCorpusMessage()
{
  if (!SqlCorpusFolder(QUILL_SLT_SOURCE_DIR).empty())
    return {};
  return std::string("the SQL conformance corpus is missing: expected ../shared/sqllogictest beside the source tree ") +
         QUILL_SLT_SOURCE_DIR;
}

std::filesystem::path CorpusFolder()
{
  const std::filesystem::path folder = SqlCorpusFolder(QUILL_SLT_SOURCE_DIR);
  // Raises the same text that MissingCorpusMessage returns, so a caller can ask first and avoid
  // the exception.
  if (folder.empty())
    throw std::runtime_error(MissingCorpusMessage());
  return folder;
}

}  // namespace quill::test::slt
