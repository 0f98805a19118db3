// The record format of the SQL conformance corpus (sqllogictest files):
// reading the records of a file, rendering result values by their type
// letters, sorting and hashing them. Light on purpose: the runner, its
// tests and the comparison programs include it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>
#include <vector>

namespace quill::test::slt {

enum class TRecordKind { Statement, Query, HashThreshold, Halt };

struct TRecord {
  TRecordKind Kind = TRecordKind::Statement;
  int32_t Line = 0;                 // line of the record's first line (1-based)
  std::vector<std::string> SkipIf;  // engine names of "skipif" lines before it
  std::vector<std::string> OnlyIf;  // engine names of "onlyif" lines before it
  std::string Sql;                  // lines joined by '\n'
  bool ExpectError = false;         // "statement error"
  std::string Types;                // query: one letter per column
  std::string Sort = "nosort";      // query: nosort, rowsort or valuesort
  std::string Label;                // query: optional label
  std::vector<std::string> Expected;  // query: values, one per line
  bool ExpectedHashed = false;        // "N values hashing to <md5>"
  int32_t HashedCount = 0;
  std::string HashedDigest;
  int32_t Threshold = 0;  // hash-threshold
};

// Reads the records of aIn in file order, at most aLimit (0: all) records
// that are statements or queries. A malformed record raises
// std::runtime_error naming aName and the line.
std::vector<TRecord> ReadRecords(std::istream& aIn, const std::string& aName, size_t aLimit = 0);
// The same from a file; a missing file raises std::runtime_error.
std::vector<TRecord> ReadRecordFile(const std::filesystem::path& aFile, size_t aLimit = 0);

// One result value as an engine answered it.
struct TCell {
  enum TKind { Null, Integer, Real, Text } Kind = Null;
  int64_t Int = 0;
  double Float = 0;
  std::string Str;  // UTF-8
  static TCell MakeNull() { return {}; }
  static TCell MakeInteger(int64_t aValue) { TCell c; c.Kind = Integer; c.Int = aValue; return c; }
  static TCell MakeReal(double aValue) { TCell c; c.Kind = Real; c.Float = aValue; return c; }
  static TCell MakeText(std::string aValue) { TCell c; c.Kind = Text; c.Str = std::move(aValue); return c; }
};

// A value rendered by its column's type letter: I an integer (a real is
// truncated, a text read as its leading integer), R with three decimals,
// T the text (a number in its shortest form); NULL as "NULL", an empty text
// as "(empty)", and characters outside printable ASCII as '@'.
std::string RenderCell(char aType, const TCell& aCell);

// Renders row-major aCells with aTypes (one letter per column) and sorts
// them as aSort says: rowsort compares rows value by value, valuesort
// sorts all values.
std::vector<std::string> RenderResult(const std::string& aTypes, const std::string& aSort,
                                      const std::vector<TCell>& aCells);
void SortValues(const std::string& aSort, size_t aColumns, std::vector<std::string>& aValues);

// The MD5 of the values, each followed by a newline.
std::string HashValues(const std::vector<std::string>& aValues);

// Does a rendered result match the record's stored answer (its values, or
// its count and hash)? aThreshold is the hash-threshold in force: a result
// longer than it is compared by its hash.
bool MatchesExpected(const TRecord& aRecord, const std::vector<std::string>& aValues);

}  // namespace quill::test::slt
