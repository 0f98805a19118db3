// Tables t (id, a, b), s (id, x, y) and u (id, z) on both engines, for
// queries whose sub-queries read the outer row: small integers and short
// words with repeats and NULLs, the same rows in SQLite in process.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "platform/SysUtils.h"
#include "tests/engine/sql/engine/SqlQueryTestSupport.h"
#include "tests/engine/sql/engine/SqlitePeer.h"

namespace quill::test {

class OuterRowTablesTest : public SqlQueryTest {
 protected:
  void SetUp() override
  {
    SqlQueryTest::SetUp();
    Both("CREATE TABLE t (id INTEGER, a INTEGER, b VARCHAR(10))");
    Both("CREATE TABLE s (id INTEGER, x INTEGER, y VARCHAR(10))");
    Both("CREATE TABLE u (id INTEGER, z INTEGER)");
    const char* words[] = {"kiwi", "apfel", "birne", "feige", "kiwi", "dattel"};
    for (int i = 1; i <= 24; ++i) {
      const std::string a = i % 7 == 0 ? "NULL" : std::to_string(i % 5);
      const std::string b = i % 5 == 0 ? "NULL" : "'" + std::string(words[i % 6]) + "'";
      Both("INSERT INTO t VALUES (" + std::to_string(i) + ", " + a + ", " + b + ")");
    }
    for (int i = 1; i <= 30; ++i) {
      const std::string x = i % 8 == 0 ? "NULL" : std::to_string((i * 3) % 5);
      const std::string y = i % 6 == 0 ? "NULL" : "'" + std::string(words[(i * 5) % 6]) + "'";
      Both("INSERT INTO s VALUES (" + std::to_string(i) + ", " + x + ", " + y + ")");
    }
    for (int i = 1; i <= 30; ++i) {
      const std::string z = i % 9 == 0 ? "NULL" : std::to_string(i % 4);
      Both("INSERT INTO u VALUES (" + std::to_string(i) + ", " + z + ")");
    }
  }

  // Runs a statement on both engines; either refusing it fails the test.
  void Both(const std::string& aSql)
  {
    ASSERT_NO_FATAL_FAILURE(fLite.Exec(aSql));
    ASSERT_EQ(Exec(platform::Utf8ToUtf16(aSql)), u"done") << aSql;
  }

  Rows Lite(const std::string& aSql) { return fLite.Select(aSql); }

  TSqlitePeer fLite;
};

}  // namespace quill::test
