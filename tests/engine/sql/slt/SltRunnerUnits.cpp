// The conformance runner's own parts: reading records, rendering, sorting
// and hashing values, MD5, and the dialect rules.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/engine/sql/slt/SltRecords.h"
#include "tests/engine/sql/slt/SltRules.h"
#include "tests/support/Md5.h"

namespace quill::test::slt {
namespace {

// Checks MD5 at the lengths where padding changes shape. A 0x80 byte and an 8-byte length follow
// the text, so 55 bytes just fill one block (55 + 1 + 8 = 64), 56 spill into a second, and 64 make
// a full block followed by one of padding alone.
TEST(SltMd5, KnownDigests)
{
  // RFC 1321's test suite, plus texts across the 56- and 64-byte padding edges.
  const struct {
    std::string Text;
    const char* Digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(55, 'x'), "04364420e25c512fd958a70738aa8f72"},
      {std::string(56, 'x'), "668a72d5ba17f08e62dabcafad6db14b"},
      {std::string(64, 'x'), "c1bb4f81d892b2d57947682aeb252456"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Md5Hex(c.Text), c.Digest) << c.Text.size() << " bytes";
  // Fed in pieces: the same digest.
  TMd5 pieces;
  const std::string text = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
  // Pieces of 7 do not divide the 64-byte block: the tenth piece covers bytes 63 to 69 and
  // straddles the edge, so Update has to carry a partial block over. The last piece has 3 bytes.
  for (size_t i = 0; i < text.size(); i += 7)
    pieces.Update(text.substr(i, 7));
  EXPECT_EQ(pieces.HexDigest(), "57edf4a22be3c955ac49da2e2107b67a");
}

// Reads one small file that holds each record kind and checks the parsed fields by position. The
// line numbers expected below count from the comment line as 1, so adding a line to the text
// shifts them.
TEST(SltRecords, ReadsEveryRecordKind)
{
  std::istringstream in(
      "# a comment\n"
      "hash-threshold 8\n"
      "\n"
      "statement ok\n"
      "CREATE TABLE t1(a INTEGER,\n b INTEGER)\n"
      "\n"
      "skipif mysql # not compatible\n"
      "onlyif sqlite\n"
      "statement error\n"
      "SELECT nothing\n"
      "\n"
      "query IT rowsort label-1\n"
      "SELECT a, b\n"
      "FROM t1\n"
      "----\n"
      "1\n"
      "(empty)\n"
      "\n"
      "query I valuesort\n"
      "SELECT a FROM t1\n"
      "----\n"
      "30 values hashing to 0123456789abcdef0123456789abcdef\n"
      "\n"
      "query R\n"
      "SELECT 1.5\n"
      "\n"
      "halt\n"
      "\n"
      "statement ok\n"
      "SELECT after_halt\n");
  const std::vector<TRecord> records = ReadRecords(in, "x.test");
  // Records after halt are read; the runner stops at halt.
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(records[0].Kind, TRecordKind::HashThreshold);
  EXPECT_EQ(records[0].Threshold, 8);
  EXPECT_EQ(records[1].Kind, TRecordKind::Statement);
  // The line break inside the SQL is kept, not turned into a blank.
  EXPECT_EQ(records[1].Sql, "CREATE TABLE t1(a INTEGER,\n b INTEGER)");
  EXPECT_FALSE(records[1].ExpectError);
  EXPECT_EQ(records[1].Line, 4);
  EXPECT_TRUE(records[2].ExpectError);
  // The remark after "#" on the skipif line is not part of the engine name.
  EXPECT_EQ(records[2].SkipIf, std::vector<std::string>{"mysql"});
  EXPECT_EQ(records[2].OnlyIf, std::vector<std::string>{"sqlite"});
  EXPECT_EQ(records[2].Line, 8);  // its skipif line
  EXPECT_EQ(records[3].Kind, TRecordKind::Query);
  EXPECT_EQ(records[3].Types, "IT");
  EXPECT_EQ(records[3].Sort, "rowsort");
  EXPECT_EQ(records[3].Label, "label-1");
  EXPECT_EQ(records[3].Sql, "SELECT a, b\nFROM t1");
  // The marker for an empty text stays as written, since rendering gives the same "(empty)" for an
  // empty value and the two are compared as text.
  EXPECT_EQ(records[3].Expected, (std::vector<std::string>{"1", "(empty)"}));
  // A single line of the form "30 values hashing to ..." is split into count and digest instead of
  // being taken as an expected value.
  EXPECT_TRUE(records[4].ExpectedHashed);
  EXPECT_EQ(records[4].HashedCount, 30);
  EXPECT_EQ(records[4].HashedDigest, "0123456789abcdef0123456789abcdef");
  // The query R record names no sort and has no "----" part: the sort defaults to nosort and the
  // expected values stay empty.
  EXPECT_EQ(records[5].Sort, "nosort");
  EXPECT_TRUE(records[5].Expected.empty());
  EXPECT_EQ(records[6].Kind, TRecordKind::Halt);
  EXPECT_EQ(records[7].Sql, "SELECT after_halt");

  // A limit counts statements and queries only.
  std::istringstream again(in.str());
  // With a limit of 2 the result is the hash-threshold record, the CREATE TABLE and the failing
  // SELECT, three records in all.
  EXPECT_EQ(ReadRecords(again, "x.test", 2).size(), 3u);
}

TEST(SltRecords, RefusesMalformedRecordsWithTheirLine)
{
  const struct {
    const char* Text;
    const char* Message;
  } cases[] = {
      {"statement maybe\nSELECT 1\n", "x.test:1: statement ok or statement error expected"},
      {"query IX nosort\nSELECT 1\n", "x.test:1: unknown type letter in IX"},
      {"\nquery I sideways\nSELECT 1\n", "x.test:2: unknown sort sideways"},
      {"statement ok\n\n", "x.test:1: record without SQL"},
      {"frobnicate\n", "x.test:1: unknown record \"frobnicate\""},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.Text);
    try {
      ReadRecords(in, "x.test");
      // Reached when nothing was raised. It marks the test failed but lets the loop go on to the
      // other texts.
      ADD_FAILURE() << c.Text;
    } catch (const std::runtime_error& e) {
      // The whole message is compared, so a change of wording in the reader has to be made in the
      // table as well.
      EXPECT_STREQ(e.what(), c.Message);
    }
  }
}

// Pins how a cell becomes text under each type letter, whatever type the engine gave it. This is
// what lets two engines agree when one answers 5 and the other 5.0 to the same R column.
TEST(SltValues, RenderByTypeLetter)
{
  const struct {
    char Type;
    TCell Cell;
    const char* Text;
  } cases[] = {
      {'I', TCell::MakeInteger(-42), "-42"},
      {'I', TCell::MakeReal(7.9), "7"},
      {'I', TCell::MakeReal(-7.9), "-7"},
      {'I', TCell::MakeText("12abc"), "12"},
      {'R', TCell::MakeReal(2.0 / 3), "0.667"},
      {'R', TCell::MakeInteger(5), "5.000"},
      {'R', TCell::MakeText("1.25"), "1.250"},
      {'R', TCell::MakeReal(-0.0), "0.000"},
      {'R', TCell::MakeReal(-0.0004), "0.000"},
      {'T', TCell::MakeText("abc"), "abc"},
      {'T', TCell::MakeText(""), "(empty)"},
      {'T', TCell::MakeText("a\tb\x7f"), "a@b@"},
      {'T', TCell::MakeInteger(3), "3"},
      {'T', TCell::MakeReal(2.5), "2.5"},
      {'T', TCell::MakeReal(4), "4.0"},
      {'I', TCell::MakeNull(), "NULL"},
      {'T', TCell::MakeNull(), "NULL"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RenderCell(c.Type, c.Cell), c.Text) << c.Type << " " << c.Text;
}

TEST(SltValues, SortsRowsOrValuesAndHashes)
{
  // Rows (2, b), (10, a), (2, a): rows sort by their rendered values.
  const std::vector<TCell> cells = {TCell::MakeInteger(2),  TCell::MakeText("b"), TCell::MakeInteger(10),
                                    TCell::MakeText("a"), TCell::MakeInteger(2),  TCell::MakeText("a")};
  // With nosort the values keep the order of the cells, row by row.
  EXPECT_EQ(RenderResult("IT", "nosort", cells), (std::vector<std::string>{"2", "b", "10", "a", "2", "a"}));
  // Sorting compares the rendered text, not the numbers, so "10" comes before "2". The two rows
  // starting with "2" are then ordered by their second value.
  EXPECT_EQ(RenderResult("IT", "rowsort", cells), (std::vector<std::string>{"10", "a", "2", "a", "2", "b"}));
  // Here rows are broken up and all six values are sorted as one list, digits before letters.
  EXPECT_EQ(RenderResult("IT", "valuesort", cells), (std::vector<std::string>{"10", "2", "2", "a", "a", "b"}));

  // The hash is the MD5 of the values, each followed by a newline.
  const std::vector<std::string> values = {"1", "NULL", "x"};
  // The last value has its newline as well; without it the digest would not match.
  EXPECT_EQ(HashValues(values), Md5Hex("1\nNULL\nx\n"));

  TRecord record;
  record.Kind = TRecordKind::Query;
  record.Types = "I";
  record.ExpectedHashed = true;
  record.HashedCount = 3;
  record.HashedDigest = Md5Hex("1\nNULL\nx\n");
  EXPECT_TRUE(MatchesExpected(record, values));
  // The right digest with a wrong count is refused: both have to fit.
  record.HashedCount = 4;
  EXPECT_FALSE(MatchesExpected(record, values));
  record.HashedCount = 3;
  // Three values again, but one differs, so this time the digest is what fails.
  EXPECT_FALSE(MatchesExpected(record, {"1", "NULL", "y"}));

  // Plain answers, also written a row per line.
  TRecord plain;
  // Two type letters mean two columns, which is how "1 2" below can be read as a whole row.
  plain.Types = "II";
  plain.Expected = {"1", "2"};
  EXPECT_TRUE(MatchesExpected(plain, {"1", "2"}));
  EXPECT_FALSE(MatchesExpected(plain, {"2", "1"}));
  plain.Expected = {"1 2", "3 4"};
  EXPECT_TRUE(MatchesExpected(plain, {"1", "2", "3", "4"}));
}

// Sends SQL texts through the rules in order and compares the skipping rule, or the two texts left
// to run. Most cases stand beside a near miss that must pass, such as "pk - - 1", a subtraction of
// a negative number, beside "* - - 1", which is skipped. The order matters: the first case
// declares the columns that later ones rely on.
TEST(SltRules, SkipOrAdaptAsWritten)
{
  const struct {
    const char* Sql;
    // The rule's name exactly as the table of rules has it. Skipped cases leave the two texts
    // below null, and these are then not looked at.
    const char* SkippedBy;  // nullptr: run
    // Compared to the letter, blanks included: a removed unary plus leaves a blank in its place,
    // so "SELECT + pk" becomes "SELECT", three blanks and "pk". Words inside a quoted literal,
    // such as 'TEXT FLOAT', must stay as they are.
    const char* Ours;
    // Differs from our text where SQLite's is the one adapted: TOP 3 moves to the end as LIMIT 3,
    // and AVG over integers gets a CAST, which turns SQLite's 1.5 for the values 1 and 2 into 1.
    const char* Sqlite;
  } cases[] = {
      {"CREATE TABLE t(pk INTEGER PRIMARY KEY, c1 FLOAT, c2 TEXT)", nullptr,
       "CREATE TABLE t(pk INTEGER PRIMARY KEY, c1 DOUBLE PRECISION, c2 VARCHAR(255))",
       "CREATE TABLE t(pk INTEGER PRIMARY KEY, c1 FLOAT, c2 TEXT)"},
      {"INSERT INTO t VALUES(1, 2.5, 'TEXT FLOAT')", nullptr, "INSERT INTO t VALUES(1, 2.5, 'TEXT FLOAT')",
       "INSERT INTO t VALUES(1, 2.5, 'TEXT FLOAT')"},
      // A unary + goes where no text literal and no text column can meet
      // SQLite's affinity; it stays (and skips) where one can.
      {"SELECT + pk FROM t", nullptr, "SELECT   pk FROM t", "SELECT   pk FROM t"},
      {"SELECT pk FROM t WHERE (+ c1) > 2", nullptr, "SELECT pk FROM t WHERE (  c1) > 2",
       "SELECT pk FROM t WHERE (  c1) > 2"},
      {"SELECT pk FROM t WHERE + c2 > 2", "unary-plus", nullptr, nullptr},
      {"SELECT pk FROM t WHERE + pk > '2'", "unary-plus", nullptr, nullptr},
      {"SELECT -+-pk FROM t", "double-minus", nullptr, nullptr},
      {"SELECT pk - + 1 FROM t", nullptr, "SELECT pk -   1 FROM t", "SELECT pk -   1 FROM t"},
      {"SELECT pk + 1, c1+pk FROM t WHERE pk IN (1) + 1", nullptr, "SELECT pk + 1, c1+pk FROM t WHERE pk IN (1) + 1",
       "SELECT pk + 1, c1+pk FROM t WHERE pk IN (1) + 1"},
      {"SELECT - - pk FROM t", "double-minus", nullptr, nullptr},
      {"SELECT pk * - - 1 FROM t", "double-minus", nullptr, nullptr},
      {"SELECT pk - - 1 FROM t", nullptr, "SELECT pk - - 1 FROM t", "SELECT pk - - 1 FROM t"},
      {"SELECT CAST(pk AS SIGNED) FROM t", "cast-as-signed", nullptr, nullptr},
      {"SELECT pk FROM t WHERE c1 = NULL", "null-comparison", nullptr, nullptr},
      {"SELECT pk FROM t WHERE NULL<>pk", "null-comparison", nullptr, nullptr},
      {"SELECT pk FROM t WHERE NOT ( NULL ) >= c1", "null-comparison", nullptr, nullptr},
      {"SELECT pk FROM t WHERE c1 IS NULL", nullptr, "SELECT pk FROM t WHERE c1 IS NULL",
       "SELECT pk FROM t WHERE c1 IS NULL"},
      {"SELECT pk FROM t WHERE NOT NULL NOT BETWEEN pk AND 2", "null-between-in", nullptr, nullptr},
      {"SELECT pk FROM t WHERE pk BETWEEN ( NULL ) AND 2", "null-between-in", nullptr, nullptr},
      {"SELECT pk FROM t WHERE pk BETWEEN 1 AND NULL", "null-between-in", nullptr, nullptr},
      {"SELECT pk FROM t WHERE (NULL) IN (pk)", "null-between-in", nullptr, nullptr},
      {"SELECT pk FROM t WHERE pk NOT IN (NULL, 1)", "null-between-in", nullptr, nullptr},
      {"SELECT pk FROM t WHERE pk IN ((NULL), 1)", "null-between-in", nullptr, nullptr},
      // A later element takes the type of the first.
      {"SELECT pk FROM t WHERE pk NOT IN (1, NULL)", nullptr, "SELECT pk FROM t WHERE pk NOT IN (1, NULL)",
       "SELECT pk FROM t WHERE pk NOT IN (1, NULL)"},
      // NULL as an operand elsewhere, and an AND that closes no BETWEEN.
      {"SELECT pk FROM t WHERE pk BETWEEN 1 AND 2 AND c1 IS NOT NULL AND COALESCE(NULL, pk) IN (1)", nullptr,
       "SELECT pk FROM t WHERE pk BETWEEN 1 AND 2 AND c1 IS NOT NULL AND COALESCE(NULL, pk) IN (1)",
       "SELECT pk FROM t WHERE pk BETWEEN 1 AND 2 AND c1 IS NOT NULL AND COALESCE(NULL, pk) IN (1)"},
      {"SELECT 1, 'from'", "select-without-from", nullptr, nullptr},
      // Only the outer query counts: a sub-query's FROM is not its own.
      {"SELECT (SELECT pk FROM t)", "select-without-from", nullptr, nullptr},
      {"SELECT pk FROM t UNION SELECT 2", "select-without-from", nullptr, nullptr},
      {"SELECT pk FROM t WHERE pk IN (SELECT pk FROM t) UNION SELECT pk FROM t", nullptr,
       "SELECT pk FROM t WHERE pk IN (SELECT pk FROM t) UNION SELECT pk FROM t",
       "SELECT pk FROM t WHERE pk IN (SELECT pk FROM t) UNION SELECT pk FROM t"},
      {"SELECT DISTINCT TOP 3 pk FROM t ORDER BY 1", nullptr, "SELECT DISTINCT TOP 3 pk FROM t ORDER BY 1",
       "SELECT DISTINCT pk FROM t ORDER BY 1 LIMIT 3"},
      {"SELECT TOP 3, 2 pk FROM t", nullptr, "SELECT TOP 3, 2 pk FROM t", "SELECT TOP 3, 2 pk FROM t"},
      // SQLite 3.40.1 ends the join at a constant false term of an inner
      // join's ON and loses the rows a later RIGHT or FULL join keeps.
      {"SELECT a FROM t1 JOIN t0 ON (a = b AND -1.25 >= 10.75) RIGHT JOIN t2 ON b = c",
       "sqlite-constant-on-before-outer-join", nullptr, nullptr},
      {"SELECT a FROM t1 INNER JOIN t0 ON ((a = b AND NOT (ABS(-3) > 5)) AND b > 0) FULL JOIN t2 ON b = c WHERE a > 0",
       "sqlite-constant-on-before-outer-join", nullptr, nullptr},
      {"SELECT a FROM t3 JOIN t1 ON d = a JOIN t0 ON 1 IN (2, 3) LEFT JOIN t4 ON e = a RIGHT JOIN t2 ON b = c",
       "sqlite-constant-on-before-outer-join", nullptr, nullptr},
      // No constant term, a constant of another join, no RIGHT or FULL join
      // after it in the same FROM: SQLite answers right.
      {"SELECT a FROM t1 JOIN t0 ON (a IS NULL OR 1 > 2) RIGHT JOIN t2 ON b = c", nullptr,
       "SELECT a FROM t1 JOIN t0 ON (a IS NULL OR 1 > 2) RIGHT JOIN t2 ON b = c",
       "SELECT a FROM t1 JOIN t0 ON (a IS NULL OR 1 > 2) RIGHT JOIN t2 ON b = c"},
      {"SELECT a FROM t1 LEFT JOIN t0 ON (a = b AND 1 > 2) RIGHT JOIN t2 ON (b = c AND 'x' LIKE 'y%')", nullptr,
       "SELECT a FROM t1 LEFT JOIN t0 ON (a = b AND 1 > 2) RIGHT JOIN t2 ON (b = c AND 'x' LIKE 'y%')",
       "SELECT a FROM t1 LEFT JOIN t0 ON (a = b AND 1 > 2) RIGHT JOIN t2 ON (b = c AND 'x' LIKE 'y%')"},
      {"SELECT a FROM t1 JOIN t0 ON (a = b AND b BETWEEN 1 AND 2) RIGHT JOIN t2 ON b = c", nullptr,
       "SELECT a FROM t1 JOIN t0 ON (a = b AND b BETWEEN 1 AND 2) RIGHT JOIN t2 ON b = c",
       "SELECT a FROM t1 JOIN t0 ON (a = b AND b BETWEEN 1 AND 2) RIGHT JOIN t2 ON b = c"},
      {"SELECT a FROM t1 JOIN t0 ON (a = b AND (SELECT MAX(d) FROM t3) > 1) RIGHT JOIN t2 ON b = c", nullptr,
       "SELECT a FROM t1 JOIN t0 ON (a = b AND (SELECT MAX(d) FROM t3) > 1) RIGHT JOIN t2 ON b = c",
       "SELECT a FROM t1 JOIN t0 ON (a = b AND (SELECT MAX(d) FROM t3) > 1) RIGHT JOIN t2 ON b = c"},
      {"SELECT a FROM t1 JOIN t0 ON (a = b AND 1 > 2) LEFT JOIN t2 ON b = c UNION SELECT a FROM t1 RIGHT JOIN t2 ON a = c",
       nullptr,
       "SELECT a FROM t1 JOIN t0 ON (a = b AND 1 > 2) LEFT JOIN t2 ON b = c UNION SELECT a FROM t1 RIGHT JOIN t2 ON a = c",
       "SELECT a FROM t1 JOIN t0 ON (a = b AND 1 > 2) LEFT JOIN t2 ON b = c UNION SELECT a FROM t1 RIGHT JOIN t2 ON a = c"},
      // pk is an integer column, c1 is not (both learnt from the first case).
      {"CREATE VIEW v AS SELECT pk AS vk, c1 AS v1 FROM t", nullptr, "CREATE VIEW v AS SELECT pk AS vk, c1 AS v1 FROM t",
       "CREATE VIEW v AS SELECT pk AS vk, c1 AS v1 FROM t"},
      {"SELECT AVG(vk), AVG(v1) FROM v", nullptr, "SELECT AVG(vk), AVG(v1) FROM v",
       "SELECT CAST(AVG(vk) AS INTEGER), AVG(v1) FROM v"},
      {"SELECT AVG(pk), AVG ( DISTINCT pk * 2 ), AVG(c1), AVG(pk + 0.5) FROM t", nullptr,
       "SELECT AVG(pk), AVG ( DISTINCT pk * 2 ), AVG(c1), AVG(pk + 0.5) FROM t",
       "SELECT CAST(AVG(pk) AS INTEGER), CAST(AVG ( DISTINCT pk * 2 ) AS INTEGER), AVG(c1), AVG(pk + 0.5) FROM t"},
  };
  // Shared by all cases, and by the engine checks after them. From the first CREATE TABLE it
  // learns that c1 is not an integer and c2 is a text; from the view, that v1 is not an integer
  // either.
  TRuleContext context;
  for (const auto& c : cases) {
    TRecord record;
    record.Sql = c.Sql;
    const TRuleOutcome outcome = ApplyRules(record, context);
    if (c.SkippedBy) {
      // An ASSERT, since the next line reads through the pointer. It ends the test at once, so the
      // remaining cases do not run.
      ASSERT_NE(outcome.SkippedBy, nullptr) << c.Sql;
      EXPECT_STREQ(outcome.SkippedBy->Name, c.SkippedBy) << c.Sql;
    } else {
      EXPECT_EQ(outcome.SkippedBy, nullptr) << c.Sql;
      EXPECT_EQ(outcome.OurSql, c.Ours);
      EXPECT_EQ(outcome.SqliteSql, c.Sqlite);
    }
  }

  // Records for other engines; skipif naming another engine runs.
  const struct {
    std::vector<std::string> SkipIf, OnlyIf;
    // Skipped when onlyif names another engine, or when skipif names SQLite or ours: a record that
    // one side must not run cannot be compared. A skipif for mssql and an onlyif for sqlite both
    // run.
    bool Skipped;
  } engines[] = {
      {{}, {"mysql"}, true}, {{"sqlite"}, {}, true}, {{kOurEngineName}, {}, true},
      {{"mssql"}, {}, false}, {{}, {"sqlite"}, false},
  };
  for (const auto& e : engines) {
    TRecord record;
    record.Sql = "SELECT pk FROM t";
    record.SkipIf = e.SkipIf;
    record.OnlyIf = e.OnlyIf;
    const TRuleOutcome outcome = ApplyRules(record, context);
    EXPECT_EQ(outcome.SkippedBy != nullptr, e.Skipped);
    // The stored-answer check skips only these.
    EXPECT_EQ(ApplyRules(record, context, true).SkippedBy != nullptr, e.Skipped);
  }
  // The same text had its plus removed in the table above. With the third argument true no
  // adaptation is made, so SQLite gets it unchanged.
  TRecord unary;
  unary.Sql = "SELECT + pk FROM t";
  const TRuleOutcome stored = ApplyRules(unary, context, true);
  EXPECT_EQ(stored.SkippedBy, nullptr);
  EXPECT_EQ(stored.SqliteSql, unary.Sql);  // the stored answers are for SQLite's own text
}

// Covers two rules that depend on more than the text's own words: one on the views still standing
// from earlier records, one on how deep the brackets go.
TEST(SltRules, ViewDropsAndDeepNesting)
{
  // The condition sits in 27 pairs of brackets, the deepest nesting that must still run.
  const std::string nested27 = "SELECT pk FROM t WHERE " + std::string(27, '(') + "pk > 1" + std::string(27, ')');
  // The part before the brackets is 23 characters long, so the substr keeps just the bracketed
  // condition; one more pair around it makes 28, which must be skipped.
  const std::string nested28 = "SELECT pk FROM t WHERE (" + nested27.substr(23) + ")";
  // In order: a view dropped while another view names it is skipped; once
  // the referring view is gone (or for an unrelated name) the drop runs.
  const struct {
    std::string Sql;
    // A skipped drop must leave v1 and its referrer on record, or the second try would run.
    // Dropping v2 changes nothing for v1; dropping v3 frees it. The names have to match in either
    // case, as in V1 and "drop view".
    const char* SkippedBy;
  } cases[] = {
      {"CREATE VIEW v1 AS SELECT pk FROM t", nullptr},
      {"CREATE VIEW v2 AS SELECT pk FROM t", nullptr},
      {"CREATE VIEW v3 AS SELECT pk FROM V1", nullptr},
      {"DROP VIEW v1", "referred-view-drop"},
      {"drop view if exists v1", "referred-view-drop"},
      {"DROP VIEW v2", nullptr},
      {"DROP VIEW v3", nullptr},
      {"DROP VIEW v1", nullptr},
      {"CREATE VIEW v3 AS SELECT pk FROM v1", nullptr},  // v1 is gone: names no view
      {"DROP VIEW v1", nullptr},
      {nested27, nullptr},
      {nested28, "deep-nesting"},
  };
  // One context for the whole sequence: with a fresh one per case no earlier view would be known,
  // and the drops of v1 would not be skipped.
  TRuleContext context;
  for (const auto& c : cases) {
    TRecord record;
    record.Sql = c.Sql;
    const TRuleOutcome outcome = ApplyRules(record, context);
    if (c.SkippedBy) {
      // Stops the test here, as each later case builds on the state this one leaves.
      ASSERT_NE(outcome.SkippedBy, nullptr) << c.Sql;
      EXPECT_STREQ(outcome.SkippedBy->Name, c.SkippedBy) << c.Sql;
    } else {
      EXPECT_EQ(outcome.SkippedBy, nullptr) << c.Sql;
    }
  }
}

}  // namespace
}  // namespace quill::test::slt
