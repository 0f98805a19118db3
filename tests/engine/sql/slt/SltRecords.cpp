/*
 * Turns the text of a test corpus into records, and engine results into the text those records
 * expect. Reading goes line by line: a head line picks the record kind, the lines below it give
 * the SQL and, for a query, the expected values or their hash. On the result side, cells are first
 * rendered by the query's type letters, then sorted as text, and the final list is compared with
 * the record either value by value or by count and MD5 digest. Both sides have to follow the same
 * rendering and sort, since the comparison is plain text equality.
 */
#include "tests/engine/sql/slt/SltRecords.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/Md5.h"

namespace quill::test::slt {

namespace {

// Splits at whitespace and stops at the first word that starts with '#', so a blank line and a
// comment line both give an empty list. A '#' inside a word stays part of it.
std::vector<std::string> Words(const std::string& aLine)
{
  std::vector<std::string> words;
  std::istringstream in(aLine);
  std::string word;
  while (in >> word) {
    if (word[0] == '#')
      break;
    words.push_back(word);
  }
  return words;
}

[[noreturn]] void Malformed(const std::string& aName, int32_t aLine, const std::string& aWhat)
{
  throw std::runtime_error(aName + ":" + std::to_string(aLine) + ": " + aWhat);
}

// "N values hashing to <md5>"
bool ParseHashLine(const std::string& aLine, TRecord& aRecord)
{
  const std::vector<std::string> words = Words(aLine);
  if (words.size() != 5 || words[1] != "values" || words[2] != "hashing" || words[3] != "to")
    return false;
  // The whole first word has to be a number: "30x" leaves end at 'x' and is refused. The record is
  // written only after every check has passed, so on false the caller can still read the line as
  // an ordinary value.
  char* end = nullptr;
  const long count = std::strtol(words[0].c_str(), &end, 10);
  if (*end != '\0' || count < 0 || words[4].size() != 32)
    return false;
  aRecord.ExpectedHashed = true;
  aRecord.HashedCount = static_cast<int32_t>(count);
  aRecord.HashedDigest = words[4];
  return true;
}

}  // namespace

std::vector<TRecord> ReadRecords(std::istream& aIn, const std::string& aName, size_t aLimit)
{
  std::vector<TRecord> records;
  std::vector<std::string> lines;
  for (std::string line; std::getline(aIn, line);) {
    // Files with CRLF line ends would otherwise have no empty lines and no exact "----", and both
    // are compared literally below.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(std::move(line));
  }
  size_t counted = 0;
  size_t i = 0;
  TRecord pending;  // collects skipif/onlyif lines
  bool havePending = false;
  while (i < lines.size()) {
    const std::string& line = lines[i];
    const int32_t lineNumber = static_cast<int32_t>(i + 1);
    const std::vector<std::string> words = Words(line);
    ++i;
    if (words.empty())
      continue;  // blank or comment
    // Line is that of the first condition line when there is one, so errors about a record's
    // missing SQL point to where its block starts.
    if (!havePending) {
      pending = TRecord{};
      pending.Line = lineNumber;
      havePending = true;
    }
    const std::string& head = words[0];
    if (head == "skipif" || head == "onlyif") {
      if (words.size() < 2)
        Malformed(aName, lineNumber, "engine name missing");
      (head == "skipif" ? pending.SkipIf : pending.OnlyIf).push_back(words[1]);
      continue;
    }
    TRecord record = std::move(pending);
    havePending = false;
    // Reading goes on after a halt; the record only marks the place, in order, for whoever walks
    // the list.
    if (head == "halt") {
      record.Kind = TRecordKind::Halt;
      records.push_back(std::move(record));
      continue;
    }
    if (head == "hash-threshold") {
      if (words.size() != 2)
        Malformed(aName, lineNumber, "hash-threshold needs one number");
      record.Kind = TRecordKind::HashThreshold;
      record.Threshold = std::atoi(words[1].c_str());
      records.push_back(std::move(record));
      continue;
    }
    if (head == "statement") {
      if (words.size() != 2 || (words[1] != "ok" && words[1] != "error"))
        Malformed(aName, lineNumber, "statement ok or statement error expected");
      record.Kind = TRecordKind::Statement;
      record.ExpectError = words[1] == "error";
    } else if (head == "query") {
      if (words.size() < 2 || words.size() > 4)
        Malformed(aName, lineNumber, "query <types> [<sort>] [<label>] expected");
      record.Kind = TRecordKind::Query;
      record.Types = words[1];
      if (record.Types.find_first_not_of("ITR") != std::string::npos)
        Malformed(aName, lineNumber, "unknown type letter in " + record.Types);
      if (words.size() > 2)
        record.Sort = words[2];
      // Checked outside the branch above, so the sort a record starts with has to be one of these
      // three as well.
      if (record.Sort != "nosort" && record.Sort != "rowsort" && record.Sort != "valuesort")
        Malformed(aName, lineNumber, "unknown sort " + record.Sort);
      if (words.size() > 3)
        record.Label = words[3];
    } else {
      Malformed(aName, lineNumber, "unknown record \"" + line + "\"");
    }
    // Only statements and queries count towards the limit, and 0 means no limit. With a limit of
    // 2, the third such head line is still checked for its form and then ends the reading, while
    // halt and hash-threshold records before it are kept.
    if (aLimit && counted == aLimit)
      break;
    ++counted;
    // The SQL: up to a blank line, or "----" for a query.
    bool results = false;
    // SQL lines are taken as they stand, so a '#' in them is no comment here, and a line of spaces
    // does not end the record. In a statement "----" is ordinary SQL text.
    for (; i < lines.size() && !lines[i].empty(); ++i) {
      if (record.Kind == TRecordKind::Query && lines[i] == "----") {
        results = true;
        ++i;
        break;
      }
      if (!record.Sql.empty())
        record.Sql += '\n';
      record.Sql += lines[i];
    }
    if (record.Sql.empty())
      Malformed(aName, record.Line, "record without SQL");
    if (results) {
      // Only the first line after "----" can be a hash line. If it does not parse as one, it
      // becomes the first expected value.
      if (i < lines.size() && !lines[i].empty() && ParseHashLine(lines[i], record)) {
        ++i;
      } else {
        for (; i < lines.size() && !lines[i].empty(); ++i)
          record.Expected.push_back(lines[i]);
      }
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<TRecord> ReadRecordFile(const std::filesystem::path& aFile, size_t aLimit)
{
  std::ifstream in(aFile);
  if (!in)
    throw std::runtime_error("cannot read the corpus file " + aFile.string());
  return ReadRecords(in, aFile.filename().string(), aLimit);
}

std::string RenderCell(char aType, const TCell& aCell)
{
  if (aCell.Kind == TCell::Null)
    return "NULL";
  char buffer[64];
  switch (aType) {
    case 'I': {
      int64_t value = 0;
      // A real is cut towards zero, so 2.9 gives "2". NaN, infinities and magnitudes from 9.2e18
      // up give 0, because casting a value outside int64_t's range is undefined. Text counts by
      // its leading number: "12ab" gives 12 and "abc" gives 0.
      if (aCell.Kind == TCell::Integer)
        value = aCell.Int;
      else if (aCell.Kind == TCell::Real)
        value = std::isfinite(aCell.Float) && std::fabs(aCell.Float) < 9.2e18 ? static_cast<int64_t>(aCell.Float) : 0;
      else
        value = std::strtoll(aCell.Str.c_str(), nullptr, 10);
      std::snprintf(buffer, sizeof buffer, "%" PRId64, value);
      return buffer;
    }
    case 'R': {
      double value = 0;
      if (aCell.Kind == TCell::Integer)
        value = static_cast<double>(aCell.Int);
      else if (aCell.Kind == TCell::Real)
        value = aCell.Float;
      else
        value = std::strtod(aCell.Str.c_str(), nullptr);
      // Zero has one rendering: a negative zero (or a negative value that
      // rounds to zero) is "0.000", whichever engine signed it.
      std::snprintf(buffer, sizeof buffer, "%.3f", value);
      if (std::string_view(buffer) == "-0.000")
        return "0.000";
      return buffer;
    }
    default: {
      std::string text;
      if (aCell.Kind == TCell::Integer) {
        std::snprintf(buffer, sizeof buffer, "%" PRId64, aCell.Int);
        text = buffer;
      } else if (aCell.Kind == TCell::Real) {
        std::snprintf(buffer, sizeof buffer, "%.15g", aCell.Float);
        text = buffer;
        // "%.15g" prints 3.0 as "3", which would look like the integer, so it becomes "3.0". The
        // letters in the set leave exponent forms, "inf" and "nan" as they are.
        if (text.find_first_of(".eEni") == std::string::npos)
          text += ".0";
      } else {
        text = aCell.Str;
      }
      // An empty line ends the expected values in a record, so an empty text needs a visible form.
      if (text.empty())
        return "(empty)";
      // Works byte by byte: a two-byte UTF-8 character becomes "@@". Bytes above 127 are caught
      // whether char is signed (below ' ') or unsigned (above '~').
      for (char& c : text)
        if (c < ' ' || c > '~')
          c = '@';
      return text;
    }
  }
}

// The order is that of the rendered text, so "10" comes before "9" even in an integer column. For
// rowsort the values must form whole rows of aColumns; rows compare by their first column, then
// the next. Any other sort name leaves the order alone.
void SortValues(const std::string& aSort, size_t aColumns, std::vector<std::string>& aValues)
{
  if (aSort == "valuesort") {
    std::sort(aValues.begin(), aValues.end());
  } else if (aSort == "rowsort" && aColumns > 0) {
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 0; i + aColumns <= aValues.size(); i += aColumns)
      rows.emplace_back(aValues.begin() + static_cast<std::ptrdiff_t>(i),
                        aValues.begin() + static_cast<std::ptrdiff_t>(i + aColumns));
    std::sort(rows.begin(), rows.end());
    aValues.clear();
    for (auto& row : rows)
      for (auto& value : row)
        aValues.push_back(std::move(value));
  }
}

std::vector<std::string> RenderResult(const std::string& aTypes, const std::string& aSort,
                                      const std::vector<TCell>& aCells)
{
  std::vector<std::string> values;
  values.reserve(aCells.size());
  const size_t columns = aTypes.size();
  // Cells come row after row, so the index modulo the column count finds the type: with "IT",
  // cells 0 and 2 are I, 1 and 3 are T.
  for (size_t i = 0; i < aCells.size(); ++i)
    values.push_back(RenderCell(columns ? aTypes[i % columns] : 'T', aCells[i]));
  SortValues(aSort, columns, values);
  return values;
}

std::string HashValues(const std::vector<std::string>& aValues)
{
  TMd5 md5;
  // The newline after each value, the last one included, keeps value borders in the digest: "ab",
  // "c" and "a", "bc" hash differently.
  for (const std::string& value : aValues) {
    md5.Update(value);
    md5.Update("\n");
  }
  return md5.HexDigest();
}

// Expects aValues already rendered and sorted as the record asks, since nothing is reordered here.
bool MatchesExpected(const TRecord& aRecord, const std::vector<std::string>& aValues)
{
  if (aRecord.ExpectedHashed)
    return static_cast<int32_t>(aValues.size()) == aRecord.HashedCount && HashValues(aValues) == aRecord.HashedDigest;
  // Stored rows may also be written one row per line, values separated by
  // spaces; compare value by value.
  std::vector<std::string> expected;
  for (const std::string& line : aRecord.Expected) {
    // Lines are split only when their number differs from the number of values. Two lines "1 2"
    // and "3 4" against four values of a two-column query become 1, 2, 3, 4; with equal counts a
    // text such as "a b" stays one value. A single column is never split.
    if (aRecord.Expected.size() != aValues.size() && aRecord.Types.size() > 1 && line.find(' ') != std::string::npos) {
      std::istringstream in(line);
      for (std::string word; in >> word;)
        expected.push_back(word);
    } else {
      expected.push_back(line);
    }
  }
  return expected == aValues;
}

}  // namespace quill::test::slt
