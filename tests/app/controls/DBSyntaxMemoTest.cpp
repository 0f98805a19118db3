// The note editor bound to the "Notiz" field: it follows the record, puts
// the dataset into edit mode on the first change, writes its text when the
// record is posted, and inserts a file's text into the caret's line.
#include <gtest/gtest.h>

#include <QTest>

#include "app/controls/DBSyntaxMemo.h"
#include "tests/app/support/NotesTable.h"

namespace tasklore {
namespace DBSyntaxMemo_test {
namespace {

namespace pl = quill::platform;

class DBSyntaxMemoTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    fNotes.AddNote(u"A", u"erste Notiz\nzweite Zeile");
    fNotes.AddNote(u"B", u"Notiz B");
    fMemo.SetDataField(u"Notiz");
    fMemo.SetDataSource(fNotes.Source());
  }
  void TearDown() override { fMemo.SetDataSource(nullptr); }

  test::TNotesTable fNotes;
  TDBSyntaxMemo fMemo;
};

TEST_F(DBSyntaxMemoTest, ShowsTheFieldOfTheCurrentRecord)
{
  EXPECT_TRUE(fMemo.isReadOnly());  // closed
  EXPECT_EQ(fMemo.text(), QString());
  fNotes.Data().Open();
  EXPECT_FALSE(fMemo.isReadOnly());
  EXPECT_EQ(fMemo.text(), QStringLiteral("erste Notiz\nzweite Zeile"));
  fNotes.Data().Next();
  EXPECT_EQ(fMemo.text(), QStringLiteral("Notiz B"));
  // A change of the field by code shows at once, and its cancel too (on a
  // note without text: the test table writes a stored BLOB in place).
  fNotes.AddNote(u"C", u"");
  fNotes.Data().Refresh();
  fNotes.Data().Last();
  EXPECT_EQ(fMemo.text(), QString());
  fNotes.Data().Edit();
  fNotes.Data().FieldByName(u"Notiz")->SetAsString(u"neu");
  EXPECT_EQ(fMemo.text(), QStringLiteral("neu"));
  fNotes.Data().Cancel();
  EXPECT_EQ(fMemo.text(), QString());
  fNotes.Data().Close();
  EXPECT_TRUE(fMemo.isReadOnly());
  EXPECT_EQ(fMemo.text(), QString());
}

TEST_F(DBSyntaxMemoTest, TypingEditsAndPostWritesTheText)
{
  fNotes.Data().Open();
  fMemo.setCursorPosition(0, 5);
  QTest::keyClicks(&fMemo, QStringLiteral(" gute"));
  EXPECT_EQ(fNotes.Data().State(), pl::dsEdit);
  // Entering edit mode did not read the old text back over the typing.
  EXPECT_EQ(fMemo.text(), QStringLiteral("erste gute Notiz\nzweite Zeile"));
  EXPECT_TRUE(fMemo.FieldModified());
  fNotes.Data().Post();
  EXPECT_FALSE(fMemo.FieldModified());
  EXPECT_EQ(fNotes.PostedNote(u"A"), u"erste gute Notiz\nzweite Zeile");
  EXPECT_EQ(fNotes.PostedNote(u"B"), u"Notiz B");

  // Cancelling drops the typing.
  QTest::keyClicks(&fMemo, QStringLiteral("XY"));
  fNotes.Data().Cancel();
  EXPECT_EQ(fMemo.text(), QStringLiteral("erste gute Notiz\nzweite Zeile"));
  EXPECT_EQ(fNotes.PostedNote(u"A"), u"erste gute Notiz\nzweite Zeile");
}

TEST_F(DBSyntaxMemoTest, ANewRecordTakesTheTypedText)
{
  fNotes.Data().Open();
  fNotes.Data().Append();
  EXPECT_EQ(fMemo.text(), QString());
  fNotes.Data().FieldByName(u"Titel")->SetAsString(u"N");
  QTest::keyClicks(&fMemo, QStringLiteral("neue Notiz"));
  EXPECT_EQ(fNotes.Data().State(), pl::dsInsert);
  fNotes.Data().Post();
  EXPECT_EQ(fNotes.PostedNote(u"N"), u"neue Notiz");
  EXPECT_EQ(fMemo.text(), QStringLiteral("neue Notiz"));
  // A failing post keeps the edit and the typed text.
  fNotes.Data().First();
  QTest::keyClicks(&fMemo, QStringLiteral("!"));
  fNotes.Table().FailWrites(10241, 1);
  EXPECT_ANY_THROW(fNotes.Data().Post());
  EXPECT_EQ(fNotes.Data().State(), pl::dsEdit);
  EXPECT_EQ(fMemo.text(), QStringLiteral("!erste Notiz\nzweite Zeile"));
  fNotes.Data().Post();
  EXPECT_EQ(fNotes.PostedNote(u"A"), u"!erste Notiz\nzweite Zeile");
}

TEST_F(DBSyntaxMemoTest, ReadOnlyLinkOrMissingFieldCannotBeEdited)
{
  fNotes.Data().Open();
  fMemo.DataLink().SetReadOnly(true);
  fMemo.LoadFromField();
  EXPECT_TRUE(fMemo.isReadOnly());
  fMemo.DataLink().SetReadOnly(false);
  fMemo.SetDataField(u"Fehlt");
  EXPECT_TRUE(fMemo.isReadOnly());
  EXPECT_EQ(fMemo.text(), QString());
}

TEST_F(DBSyntaxMemoTest, InsertIntoTheCaretLine)
{
  struct TCase {
    int Line, Index;
    const char* Expected;
  };
  // After the caret when it is not at the line's start, else at the end.
  const TCase cases[] = {{0, 5, "ersteXY Notiz\nzweite Zeile"},
                         {1, 0, "erste Notiz\nzweite ZeileXY"},
                         {1, 12, "erste Notiz\nzweite ZeileXY"},
                         {0, 1, "eXYrste Notiz\nzweite Zeile"}};
  fNotes.Data().Open();
  for (const TCase& c : cases) {
    fNotes.Data().Cancel();
    fNotes.Data().Edit();
    fNotes.Data().FieldByName(u"Notiz")->SetAsString(u"erste Notiz\nzweite Zeile");
    fNotes.Data().Post();
    fMemo.setCursorPosition(c.Line, c.Index);
    fMemo.InsertIntoCaretLine(u"XY");
    EXPECT_EQ(fNotes.Data().State(), pl::dsEdit);
    EXPECT_EQ(fNotes.Data().FieldByName(u"Notiz")->GetAsString(), QString::fromUtf8(c.Expected).toStdU16String());
    EXPECT_EQ(fMemo.text(), QString::fromUtf8(c.Expected));
  }
  // Text of several lines goes in as it is; an editing dataset stays so.
  fNotes.Data().Cancel();
  fNotes.Data().Edit();
  fNotes.Data().FieldByName(u"Notiz")->SetAsString(u"erste Notiz\nzweite Zeile");
  fMemo.setCursorPosition(0, 5);
  fMemo.InsertIntoCaretLine(u"\nmitte\n");
  fNotes.Data().Post();
  EXPECT_EQ(fNotes.PostedNote(u"A"), u"erste\nmitte\n Notiz\nzweite Zeile");
  EXPECT_EQ(InsertIntoLine(QStringLiteral("abc"), 9, QStringLiteral("X")), QStringLiteral("abcX"));
}

}  // namespace
}  // namespace DBSyntaxMemo_test
}  // namespace tasklore
