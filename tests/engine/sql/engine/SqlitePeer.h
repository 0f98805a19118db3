// An in-memory SQLite database that tests run beside the engine: the same
// statements on both sides, and SQLite's rows as texts to compare with the
// engine's ("<null>" for NULL, as SqlQueryTest::ReadRows writes them).
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/SysUtils.h"

namespace quill::test {

using Rows = std::vector<std::vector<std::u16string>>;
using Utf8Rows = std::vector<std::vector<std::string>>;

class TSqlitePeer {
 public:
  // What SelectUtf8 adds to the plain values.
  enum TRowOptions {
    roNone = 0,
    roNames = 1,       // a first row with the column names
    roOurDoubles = 2,  // REAL values as the engine's fields print doubles
  };

  TSqlitePeer()
  {
    sqlite3* db = nullptr;
    const int code = sqlite3_open(":memory:", &db);
    fDb.reset(db);
    EXPECT_EQ(code, SQLITE_OK);
  }

  sqlite3* Handle() const { return fDb.get(); }

  // Runs a statement without rows; SQLite refusing it fails the test.
  void Exec(const std::string& aSql)
  {
    char* message = nullptr;
    const int code = sqlite3_exec(fDb.get(), aSql.c_str(), nullptr, nullptr, &message);
    const std::string text = message ? message : "";
    sqlite3_free(message);
    ASSERT_EQ(code, SQLITE_OK) << text;
  }

  // The rows of a query in SQLite's order, as UTF-8 texts.
  Utf8Rows SelectUtf8(const std::string& aSql, int aOptions = roNone)
  {
    Utf8Rows rows;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(fDb.get(), aSql.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << sqlite3_errmsg(fDb.get()) << ": " << aSql;
    if (!statement)
      return rows;
    const int columns = sqlite3_column_count(statement);
    if (aOptions & roNames) {
      std::vector<std::string> names;
      for (int i = 0; i < columns; ++i)
        names.push_back(sqlite3_column_name(statement, i));
      rows.push_back(names);
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < columns; ++i) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        if (!text)
          row.push_back("<null>");
        else if ((aOptions & roOurDoubles) && sqlite3_column_type(statement, i) == SQLITE_FLOAT)
          row.push_back(platform::Utf16ToUtf8(platform::FloatToStr(sqlite3_column_double(statement, i))));
        else
          row.push_back(reinterpret_cast<const char*>(text));
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
    return rows;
  }

  // The same rows as UTF-16 texts, the form SqlQueryTest::Select answers.
  Rows Select(const std::string& aSql, int aOptions = roNone)
  {
    Rows rows;
    for (const std::vector<std::string>& row : SelectUtf8(aSql, aOptions)) {
      std::vector<std::u16string> values;
      for (const std::string& value : row)
        values.push_back(platform::Utf8ToUtf16(value));
      rows.push_back(values);
    }
    return rows;
  }

 private:
  struct TClose {
    void operator()(sqlite3* aDb) const { sqlite3_close(aDb); }
  };
  std::unique_ptr<sqlite3, TClose> fDb;
};

// Engine rows in UTF-8, for comparing with SelectUtf8.
inline Utf8Rows ToUtf8(const Rows& aRows)
{
  Utf8Rows rows;
  for (const std::vector<std::u16string>& row : aRows) {
    std::vector<std::string> values;
    for (const std::u16string& value : row)
      values.push_back(platform::Utf16ToUtf8(value));
    rows.push_back(values);
  }
  return rows;
}

}  // namespace quill::test
