// The fixture of the tests that run SQL text through the dataset layer's
// TqvQuery on the real engine: the SQL engine fixture plus a session, a
// database on the test's folder and one query component.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/dataset/qvdb.h"
#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbQuery.h"
#include "engine/dataset/qvdbSession.h"
#include "platform/DbFields.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"
#include "tests/engine/sql/engine/SqlEngineTestSupport.h"

namespace quill::test {

using Rows = std::vector<std::vector<std::u16string>>;

// The rows of a result cursor from its start, every field as text
// ("<null>" for NULL); the read ends at the end of the rows, not at an
// error.
inline Rows CursorRows(TqvAbstractCursor& aCursor)
{
  Rows rows;
  TqvFieldsDescriptor* fields = aCursor.GetDictionary()->GetFieldsDescriptor();
  std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
  TqvErrorCode code = aCursor.SetToBegin();
  while (code == 0 && (code = aCursor.RecordGetNext(0, record.data())) == 0) {
    std::vector<std::u16string> row;
    for (int32_t i = 0; i < fields->GetFieldCount(); ++i) {
      platform::Variant value;
      fields->GetRecordFieldValue(record.data(), i, value);
      row.push_back(value.IsNull() ? u"<null>" : value.AsString());
    }
    rows.push_back(std::move(row));
  }
  EXPECT_EQ(code, qvErrEOF);
  return rows;
}

class SqlQueryTest : public SqlEngineTest {
 protected:
  void SetUp() override
  {
    SqlEngineTest::SetUp();
    OpenComponents();
  }
  // The session, database and query components over the started engine.
  void OpenComponents()
  {
    fSessionComponent.reset(platform::Create<TqvSession>(nullptr));
    fSessionComponent->SetName(u"Session1");
    fSessionComponent->SetServerEngine(fEngine.get());
    fDatabaseComponent.reset(platform::Create<TqvDatabase>(nullptr));
    fDatabaseComponent->SetName(u"Database1");
    fDatabaseComponent->SetSession(fSessionComponent.get());
    fDatabaseComponent->SetAliasPath(FolderPath());
    fQuery.reset(platform::Create<TqvQuery>(nullptr));
    fQuery->SetName(u"Query1");
    fQuery->SetDatabase(fDatabaseComponent.get());
    // Each database's SQL side opens its routine tables with its first
    // statement and keeps them; the count of engine cursors starts after.
    Exec(u"DECLARE warm INTEGER");
    fQuery->SetSQL(u"");
    if (TqvSqlStatement* statement = NewStatement()) {
      platform::TMemoryStream errors;
      EXPECT_EQ(statement->Prepare(0, u"DECLARE warm INTEGER", &errors), 0);
      statement->Free();
    }
    fCursorsAtStart = fEngine->ObjectCount(TqvServerObjectKind::Cursor);
  }
  void TearDown() override
  {
    // What the test's statements opened, they closed: with the query's
    // statement freed, the engine holds the cursors it held after SetUp
    // (a test that keeps cursors or statements of its own frees them
    // itself), and every table of the folder opens for exclusive use.
    if (fQuery && !HasFatalFailure()) {
      fQuery->Close();
      fQuery->SetSQL(u"");
      EXPECT_EQ(fEngine->ObjectCount(TqvServerObjectKind::Cursor), fCursorsAtStart)
          << "cursors left open by the test's statements";
      ExpectTablesOpenExclusively();
    }
    CloseComponents();
    SqlEngineTest::TearDown();
  }
  void CloseComponents()
  {
    fQuery.reset();
    fDatabaseComponent.reset();
    fSessionComponent.reset();
  }
  // Stops the engine and starts a new one over the same folder: what the
  // folder holds is all that is left.
  void Reopen()
  {
    CloseComponents();
    StopEngine();
    StartEngine();
    OpenComponents();
  }

  // Runs a statement: "done", or the engine's message (with aCode, its
  // code before it: "<code>: <message>").
  std::u16string Exec(const std::u16string& aText, bool aCode = false)
  {
    fQuery->Close();
    fQuery->SetSQL(aText);
    try {
      fQuery->ExecSQL();
      return u"done";
    } catch (const EqvDatabaseError& e) {
      return aCode ? platform::IntToStr(e.GetErrorCode()) + u": " + e.Message() : e.Message();
    }
  }
  // Opens the query and reads every row in result order.
  Rows Select(const std::u16string& aText, bool aLive = false)
  {
    fQuery->Close();
    fQuery->SetRequestLive(aLive);
    fQuery->SetSQL(aText);
    fQuery->Open();
    return ReadRows();
  }
  // The rows from the first, visible fields as texts ("<null>" for NULL).
  Rows ReadRows()
  {
    Rows rows;
    for (fQuery->First(); !fQuery->Eof(); fQuery->Next()) {
      std::vector<std::u16string> row;
      for (int32_t f = 0; f < fQuery->Fields().Count(); ++f) {
        platform::TField* field = fQuery->Fields()[f];
        if (field->Visible())
          row.push_back(field->IsNull() ? std::u16string(u"<null>") : field->GetAsString());
      }
      rows.push_back(row);
    }
    return rows;
  }
  // A statement of the test's database prepared with aText; a refusal
  // fails the test (the statement is answered all the same).
  TqvSqlStatement* Prepared(const std::u16string& aText)
  {
    TqvSqlStatement* statement = NewStatement();
    platform::TMemoryStream errors;
    EXPECT_EQ(statement->Prepare(0, aText, &errors), 0)
        << platform::Utf16ToUtf8(aText) << ": " << platform::Utf16ToUtf8(ErrorTextOf(errors));
    return statement;
  }
  // The message of a refused query; "opened" when it opens.
  std::u16string Refusal(const std::u16string& aText)
  {
    try {
      Select(aText);
      return u"opened";
    } catch (const EqvDatabaseError& e) {
      return e.Message();
    }
  }

  // Every table of the folder opens for exclusive use from the test's own
  // database: no cursor that cannot be asked to close is left on it.
  void ExpectTablesOpenExclusively()
  {
    platform::TStringList tables;
    ASSERT_EQ(fDatabase->TableGetList(tables), 0);
    for (int32_t i = 0; i < tables.Count(); ++i) {
      TqvAbstractCursor* cursor = nullptr;
      EXPECT_EQ(fDatabase->CursorOpen(cursor, tables[i], u"", 2, 0, 0, false), 0)
          << "table " << platform::Utf16ToUtf8(tables[i]) << " is still open";
      if (cursor)
        cursor->Free();
    }
  }

  int32_t fCursorsAtStart = 0;
  std::unique_ptr<TqvSession, platform::TFreeObject> fSessionComponent;
  std::unique_ptr<TqvDatabase, platform::TFreeObject> fDatabaseComponent;
  std::unique_ptr<TqvQuery, platform::TFreeObject> fQuery;
};

}  // namespace quill::test
