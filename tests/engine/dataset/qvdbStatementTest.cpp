// The stream side of statement datasets: the parameter parser of SQL
// texts, and the result and error streams as a statement writes them
// (a fake statement that writes the documented streams stands in for the
// SQL engine).
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dataset/qvdb.h"
#include "engine/dataset/qvdbStatement.h"
#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdDictionaryItem.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "platform/CodePages.h"
#include "platform/Component.h"
#include "tests/engine/dataset/DatasetTestSupport.h"
#include "tests/engine/dataset/FakeStatement.h"
#include "tests/engine/server/ServerTestDoubles.h"

namespace quill {
namespace qvdbStatement_test {
namespace {

using test::CatchDatabaseError;
using test::TFakeStatement;
using test::WriteInt32;

TEST(SqlParams, ReferencesBecomeQuestionMarks)
{
  struct TCase {
    std::u16string Text;
    std::u16string Parsed;
    std::vector<std::u16string> Names;
  };
  const TCase cases[] = {
      {u"SELECT * FROM tasklore WHERE a = :a OR b = :a\r\n", u"SELECT * FROM tasklore WHERE a = ? OR b = ?\r\n",
       {u"a", u"a"}},
      // A parameter right before the line end, and after it.
      {u"WHERE x = :p\r\nAND y=:q\n", u"WHERE x = ?\r\nAND y=?\n", {u"p", u"q"}},
      // Quotes, also nested ones of the other kind, hide references.
      {u"SELECT 'it''s :x', \"a 'b :y' c\" FROM t WHERE c=:c\n",
       u"SELECT 'it''s :x', \"a 'b :y' c\" FROM t WHERE c=?\n", {u"c"}},
      // Block comments nest; "/*/" opens one; line comments end at the line end.
      {u"/* a /* :b */ :c */ :d\n", u"/* a /* :b */ :c */ ?\n", {u"d"}},
      {u"/*/ :x */ :y\n", u"/*/ :x */ ?\n", {u"y"}},
      {u"-- :x\n:y // :z\n", u"-- :x\n? // :z\n", {u"y"}},
      // "::" stays.
      {u"SELECT a::int, :p\n", u"SELECT a::int, ?\n", {u"p"}},
      // A quoted name may hold blanks; unterminated it runs to the end.
      {u"WHERE x = :\"Mein Feld\" AND y\n", u"WHERE x = ? AND y\n", {u"Mein Feld"}},
      {u"WHERE x = :\"offen\n", u"WHERE x = ?", {u"offen\n"}},
      // The first character of a name is always taken; delimiters end it.
      {u"a=:-1+:b,:c)\n", u"a=?+?,?)\n", {u"-1", u"b", u"c"}},
      // An unterminated quote ends the scan.
      {u"SELECT 'abc :x\n", u"SELECT 'abc :x\n", {}},
      {u"SELECT ':a' || :b\n", u"SELECT ':a' || ?\n", {u"b"}},
      {u"", u"", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Text));
    std::vector<std::u16string> names;
    EXPECT_EQ(qvParseSqlParams(c.Text, &names), c.Parsed);
    EXPECT_EQ(names, c.Names);
  }
}

class StatementStreamFixture : public test::SessionFixture {
 protected:
  void SetUp() override
  {
    SessionFixture::SetUp();
    fDatabase = test::MakeComponent<TqvDatabase>(nullptr);
    fDatabase->SetName(u"Database1");
    fDatabase->SetSession(fSession.get());
    fDatabase->SetAliasPath(u"/srv/daten");
    fDatabase->Open();
    fStatement.reset(platform::Create<TFakeStatement>(fDatabase->ServerDatabase(), 0));
    fStream.reset(platform::Create<TqvMemoryStream>());
    fOwner.reset(platform::Create<platform::TComponent>(nullptr));
    fOwner->SetName(u"Query1");
  }
  void TearDown() override
  {
    fStatement.reset();
    fDatabase.reset();
    SessionFixture::TearDown();
  }
  test::TComponentPtr<TqvDatabase> fDatabase;
  std::unique_ptr<TFakeStatement, platform::TFreeObject> fStatement;
  std::unique_ptr<TqvMemoryStream, platform::TFreeObject> fStream;
  std::unique_ptr<platform::TComponent, platform::TFreeObject> fOwner;
};

TEST_F(StatementStreamFixture, ResultStreamWithAndWithoutCursor)
{
  fStatement->Log = {u"Zeile 1", u"", u"Größe geprüft"};
  TqvAbstractCursor* result = nullptr;
  ASSERT_EQ(fStatement->Exec(result, 0, fStream.get()), 0);
  TqvStatementResult read;
  ASSERT_EQ(qvReadStatementResult(fStream.get(), false, read), 0);
  EXPECT_EQ(read.RowsAffected, 3);
  EXPECT_EQ(read.RecordsRead, 7);
  EXPECT_EQ(read.Log, (std::vector<std::u16string>{u"Zeile 1", u"Größe geprüft"}));
  EXPECT_EQ(result, nullptr);

  // Any handle marks a result cursor; the stream is what is read here.
  fStatement->Cursor = reinterpret_cast<TqvAbstractCursor*>(fOwner.get());
  fStatement->Log.clear();
  ASSERT_EQ(fStatement->Exec(result, 2, fStream.get()), 0);
  ASSERT_EQ(qvReadStatementResult(fStream.get(), result != nullptr, read), 0);
  EXPECT_TRUE(read.Live);
  EXPECT_EQ(read.RecordCount, 7);
  EXPECT_EQ(read.RowsAffected, -1);
  EXPECT_TRUE(read.Log.empty());
  fStatement->Cursor = nullptr;
}

TEST_F(StatementStreamFixture, DamagedResultStreamsAreRefused)
{
  fStatement->Log = {u"eins", u"zwei"};
  TqvAbstractCursor* result = nullptr;
  ASSERT_EQ(fStatement->Exec(result, 0, fStream.get()), 0);
  const int64_t start = fStream->Position();
  const int64_t size = fStream->Size();
  auto patch = [&](int64_t aOffset, int32_t aValue) {
    fStream->SetPosition(aOffset);
    fStream->Write(&aValue, 4);
    fStream->SetPosition(start);
  };
  TqvStatementResult read;
  patch(start + 8, 1000000);  // line count beyond the stream
  EXPECT_EQ(qvReadStatementResult(fStream.get(), false, read), qvErrReadErr);
  patch(start + 8, 2);
  patch(start + 12, 5000);  // first line longer than the stream
  EXPECT_EQ(qvReadStatementResult(fStream.get(), false, read), qvErrReadErr);
  patch(start + 12, 4);
  ASSERT_EQ(qvReadStatementResult(fStream.get(), false, read), 0);
  fStream->SetSize(size - 2);  // the last line cut short
  fStream->SetPosition(start);
  EXPECT_EQ(qvReadStatementResult(fStream.get(), false, read), qvErrReadErr);
  fStream->SetSize(start + 6);  // records read cut short
  fStream->SetPosition(start);
  EXPECT_EQ(qvReadStatementResult(fStream.get(), false, read), qvErrReadErr);
}

TEST_F(StatementStreamFixture, ErrorStreamsBecomeTheDatasetsError)
{
  constexpr TqvErrorCode kSyntax = 11010;
  fStatement->FailCode = kSyntax;
  fStatement->ErrorText = u"Syntaxfehler bei \"FORM\"<[--!\u00FESqlLog=\"Zeile 1\",\"Zeile 2\"\u00FE!--]>";
  TqvAbstractCursor* result = nullptr;
  TqvErrorCode code = fStatement->Exec(result, 0, fStream.get());
  try {
    qvCheckStatement(fOwner.get(), code, u"Query execution failed: %s%s", fStream.get());
    ADD_FAILURE() << "no error";
  } catch (const EqvDatabaseError& e) {
    EXPECT_EQ(e.GetErrorCode(), kSyntax);
    EXPECT_NE(e.Message().find(u"Query execution failed: \r\nSyntaxfehler bei \"FORM\""), std::u16string::npos);
    EXPECT_EQ(e.Message().find(u"SqlLog"), std::u16string::npos);
    EXPECT_EQ(qvSqlLogOfError(e), (std::vector<std::u16string>{u"Zeile 1", u"Zeile 2"}));
  }

  // Without a text (or with a length the stream does not hold) the plain
  // error of the code.
  auto plain = [&](int32_t aLength) {
    fStream->SetSize(0);
    WriteInt32(*fStream, aLength);
    return CatchDatabaseError([&] { qvCheckStatement(fOwner.get(), kSyntax, u"Query execution failed: %s%s",
                                                     fStream.get()); });
  };
  for (int32_t length : {0, -5, 400}) {
    auto raised = plain(length);
    EXPECT_EQ(raised.Code, kSyntax);
    EXPECT_EQ(raised.Message.find(u"Query execution failed"), std::u16string::npos) << length;
  }
  EXPECT_NO_THROW(qvCheckStatement(fOwner.get(), 0, u"Query execution failed: %s%s", fStream.get()));
}

}  // namespace
}  // namespace qvdbStatement_test
}  // namespace quill
