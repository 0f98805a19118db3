// Statements run on the real engine and on SQLite over the same rows: a
// fixture's schema and data go to both (Both), and a query's rows are
// compared as sets of rows (Compare).
#pragma once

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "tests/engine/sql/engine/SqlQueryTestSupport.h"
#include "tests/engine/sql/engine/SqlitePeer.h"

namespace quill::test {

inline Rows SortedRows(Rows aRows)
{
  std::sort(aRows.begin(), aRows.end());
  return aRows;
}

class SqlBesideSqliteTest : public SqlQueryTest {
 protected:
  void Both(const std::string& aSql)
  {
    ASSERT_NO_FATAL_FAILURE(fLite.Exec(aSql));
    ASSERT_EQ(Exec(platform::Utf8ToUtf16(aSql)), u"done") << aSql;
  }

  // aHints: statement hints before our text.
  void Compare(const std::string& aSql, const std::string& aHints = "")
  {
    const Rows expected = SortedRows(fLite.Select(aSql));
    const Rows rows = SortedRows(Select(platform::Utf8ToUtf16(aHints + aSql)));
    fQuery->Close();
    EXPECT_EQ(rows, expected) << aSql;
  }

  TSqlitePeer fLite;
};

}  // namespace quill::test
