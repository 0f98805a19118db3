/*
 * Checks how TqvsdCursorWrapper edits a record of a table stored in a folder. An editor goes from
 * idle into Insert or Edit, changes fields in its record buffer and returns to idle through Post
 * or Cancel. Stored results are read back through a new cursor, so they show what reached the
 * table and not what the editor still holds. The last two tests bring in a second session, whose
 * locking reads show when a record is locked and when it is free again.
 */
#include "engine/sql/statements/qvsdCursorWrapper.h"

#include <string>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/server/qvsrServerBaseCursor.h"
#include "engine/server/qvsrServerSession.h"
#include "tests/engine/sql/ddl/SqlProxyTestSupport.h"

namespace quill::test {
namespace qvsdCursorWrapper_test {
namespace {

using platform::Variant;

// Field numbers in the order in which SetUp declares the columns; the two lists have to be changed
// together.
enum : int32_t { fNr, fText, fMemo, fWide };

// A table "Protokoll" (Nr with the default 7, Text, a BLOB memo and a wide
// memo) in a folder of its own.
class CursorWrapperTest : public SqlProxyTest {
 protected:
  void SetUp() override
  {
    SqlProxyTest::SetUp();
    auto dict = Dictionary({{u"Nr", qvtInt32},
                            {u"Text", qvtNullString, 20},
                            {u"Memo", qvtBlobMemo},
                            {u"Wide", qvtBlobWideMemo}});
    // AddDefaultValue creates the class it is given, so the cast holds as long as both name the
    // same descriptor class.
    static_cast<TqvConstDefaultValueDescriptor*>(
        dict->GetFieldsDescriptor()->GetField(fNr)->AddDefaultValue(&TqvConstDefaultValueDescriptor::ClassInfo))
        ->SetAsVariant(Variant(7));
    CreateTable(u"Protokoll", dict.get());
  }

  std::unique_ptr<TqvsdCursorWrapper> Editor() { return std::make_unique<TqvsdCursorWrapper>(OpenCursor(u"Protokoll")); }

  // The first record's field as text ("<null>" for NULL), read by a new
  // cursor.
  std::u16string Stored(int32_t aField)
  {
    // A new wrapper already stands on the first record, if there is one, so nothing has to be
    // positioned here.
    TqvsdCursorWrapper reader(OpenCursor(u"Protokoll"));
    if (reader.GetAtEnd())
      return u"<no record>";
    Variant value;
    reader.GetCursor()->GetFieldValue(reader.GetRecordBuffer(), aField, value);
    return value.IsNull() ? u"<null>" : value.AsString();
  }
  static std::u16string Buffered(TqvsdCursorWrapper& aEditor, int32_t aField)
  {
    // Reads the editor's buffer without going through a cursor, so changes that are not posted yet
    // are visible.
    Variant value;
    aEditor.GetFieldsDescriptor()->GetRecordFieldValue(aEditor.GetRecordBuffer(), aField, value);
    return value.IsNull() ? u"<null>" : value.AsString();
  }
  // The message and code of the EqvBaseException aAction raises.
  static std::pair<std::u16string, TqvErrorCode> Refusal(const std::function<void()>& aAction)
  {
    try {
      aAction();
    } catch (const EqvBaseException& e) {
      return {e.Message(), e.GetErrorCode()};
    }
    // The code -1 keeps a missing exception apart from the mode refusals, whose code is 0.
    // Exceptions of other types are not caught and fail the test.
    return {u"<none>", -1};
  }
};

TEST_F(CursorWrapperTest, InsertWithDefaultsEditPostAndCancel)
{
  auto editor = Editor();
  // In an empty table the cursor is at both ends at once.
  EXPECT_TRUE(editor->GetAtBeginning());
  EXPECT_TRUE(editor->GetAtEnd());
  editor->Insert();
  EXPECT_EQ(editor->GetMode(), TqvsdCursorWrapper::kInserting);
  // The default is in the buffer right after Insert, before anything is posted.
  EXPECT_EQ(Buffered(*editor, fNr), u"7");
  editor->SetFieldValue(u"text", Variant(u"erste Zeile"));
  editor->SetFieldText(u"Memo", u"Hallo Welt");
  editor->Post();
  EXPECT_EQ(editor->GetMode(), TqvsdCursorWrapper::kIdle);
  EXPECT_EQ(Stored(fNr), u"7");
  EXPECT_EQ(Stored(fText), u"erste Zeile");
  EXPECT_EQ(Stored(fMemo), u"Hallo Welt");
  // A field that was neither set nor given a default is stored as NULL.
  EXPECT_EQ(Stored(fWide), u"<null>");

  // Post left the editor on the record it inserted, so Edit takes that record without any move.
  editor->Edit();
  EXPECT_EQ(editor->GetMode(), TqvsdCursorWrapper::kEditing);
  EXPECT_EQ(Buffered(*editor, fText), u"erste Zeile");
  editor->SetFieldValue(u"Text", Variant(u"geändert"));
  editor->Post();
  EXPECT_EQ(Stored(fText), u"geändert");

  // Cancel drops the buffer's changes and releases the edit's lock: another
  // editor can edit the record at once.
  editor->Edit();
  editor->SetFieldValue(u"Text", Variant(u"verworfen"));
  editor->Cancel();
  // Cancel also puts the stored values back into the buffer, not just the mode back to idle.
  EXPECT_EQ(Buffered(*editor, fText), u"geändert");
  EXPECT_EQ(Stored(fText), u"geändert");
  auto other = Editor();
  other->Edit();
  other->Cancel();
}

TEST_F(CursorWrapperTest, MemoTextsAreWrittenShortenedAndEmptiedToNull)
{
  auto editor = Editor();
  editor->Insert();
  editor->SetFieldText(u"Memo", u"Ein langer Text über vieles");
  editor->SetFieldText(u"Wide", u"Ω und ☃");
  editor->Post();
  EXPECT_EQ(Stored(fMemo), u"Ein langer Text über vieles");
  EXPECT_EQ(Stored(fWide), u"Ω und ☃");

  // A shorter text leaves none of the old one behind.
  editor->Edit();
  editor->SetFieldText(u"Memo", u"Kurz");
  editor->Post();
  EXPECT_EQ(Stored(fMemo), u"Kurz");

  // An empty text makes the field NULL without touching the BLOB; a later
  // text is stored again.
  editor->Edit();
  editor->SetFieldText(u"Memo", u"");
  // The field is NULL in the buffer at once; Post only carries that into the table.
  EXPECT_TRUE(editor->GetFieldsDescriptor()->IsRecordFieldNull(fMemo, editor->GetRecordBuffer()));
  editor->Post();
  EXPECT_EQ(Stored(fMemo), u"<null>");
  editor->Edit();
  editor->SetFieldText(u"Memo", u"wieder da");
  editor->Post();
  EXPECT_EQ(Stored(fMemo), u"wieder da");

  // The memo holds the system code page (1252): Ω is not in it; the wide
  // memo keeps it.
  editor->Edit();
  editor->SetFieldText(u"Memo", u"Ω");
  editor->Post();
  EXPECT_EQ(Stored(fMemo), u"?");
  EXPECT_EQ(Stored(fWide), u"Ω und ☃");
}

TEST_F(CursorWrapperTest, ModeAndFieldRefusals)
{
  auto editor = Editor();
  // Both mode refusals carry the code 0, which the message shows as "[no error code]"; the text
  // alone tells them apart.
  const std::pair<std::u16string, TqvErrorCode> notEditing{u"QuillDB: Not in Insert or Edit mode [no error code]", 0};
  const std::pair<std::u16string, TqvErrorCode> busy{u"QuillDB: Already in Insert or Edit mode [no error code]", 0};
  EXPECT_EQ(Refusal([&] { editor->Post(); }), notEditing);
  EXPECT_EQ(Refusal([&] { editor->Cancel(); }), notEditing);
  EXPECT_EQ(Refusal([&] { editor->SetFieldValue(u"Nr", Variant(1)); }), notEditing);
  EXPECT_EQ(Refusal([&] { editor->SetFieldText(u"Memo", u"x"); }), notEditing);
  editor->Insert();
  // The refused calls leave the insert open, so the field checks below are reached in Insert mode.
  EXPECT_EQ(Refusal([&] { editor->Insert(); }), busy);
  EXPECT_EQ(Refusal([&] { editor->Edit(); }), busy);
  EXPECT_EQ(Refusal([&] { editor->SetFieldText(u"Fehlt", u"x"); }).second, qvErrInvalidFieldName);
  // Text exists but is a string column; SetFieldText is accepted for the two memo columns.
  EXPECT_EQ(Refusal([&] { editor->SetFieldText(u"Text", u"x"); }).second, qvErrInvalidFieldType);
  editor->Cancel();
  EXPECT_EQ(editor->GetMode(), TqvsdCursorWrapper::kIdle);
}

// A cursor of a second session on the same folder, before the first record.
TqvAbstractCursor* SecondSessionCursor(TqvServerEngine& aEngine, std::u16string_view aFolder)
{
  TqvAbstractSession* second = nullptr;
  // EXPECT and not ASSERT, because the fatal form needs a function that returns void.
  EXPECT_EQ(aEngine.SessionOpen(second, u"Bert", u"", u"127.0.0.1", 0), 0);
  TqvAbstractDatabase* database = nullptr;
  EXPECT_EQ(second->DatabaseOpen(database, u"Path", aFolder, nullptr, 2, 1, 0), 0);
  TqvAbstractCursor* cursor = nullptr;
  EXPECT_EQ(database->CursorOpen(cursor, u"Protokoll", u"", 2, 1, 0, false), 0);
  EXPECT_EQ(cursor->SetToBegin(), 0);
  return cursor;
}

TEST_F(CursorWrapperTest, EditOfARecordLockedByAnotherSessionRaisesItsCodeAndStaysIdle)
{
  {
    // The block ends this editor before the second session comes in, so the only lock in play
    // afterwards is the locker's.
    auto editor = Editor();
    editor->Insert();
    editor->SetFieldValue(u"Text", Variant(u"vorher"));
    editor->Post();
  }
  TqvAbstractCursor* locker = SecondSessionCursor(*fEngine, FolderPath());
  std::vector<uint8_t> record(static_cast<size_t>(locker->GetDictionary()->GetFieldsDescriptor()->GetRecordLength()));
  // Reads the first record and keeps it locked until RecordRelLock below.
  ASSERT_EQ(locker->RecordGetNext(2, record.data()), 0);

  // Opening an editor on the locked record works; it is Edit that has to obtain the lock and is
  // refused.
  auto editor = Editor();
  const auto [message, code] = Refusal([&] { editor->Edit(); });
  // Only the presence of a code is required, with the message printed if it is missing.
  EXPECT_NE(code, 0) << platform::Utf16ToUtf8(message);
  EXPECT_EQ(editor->GetMode(), TqvsdCursorWrapper::kIdle);
  EXPECT_EQ(Refusal([&] { editor->Post(); }).first, u"QuillDB: Not in Insert or Edit mode [no error code]");

  ASSERT_EQ(locker->RecordRelLock(true), 0);
  // The same editor succeeds once the lock is gone, so a refused Edit can simply be repeated.
  editor->Edit();
  editor->SetFieldValue(u"Text", Variant(u"nachher"));
  editor->Post();
  EXPECT_EQ(Stored(fText), u"nachher");
}

TEST_F(CursorWrapperTest, AnEditorFreedWhileEditingReleasesTheLockOnACursorItDoesNotOwn)
{
  {
    auto editor = Editor();
    editor->Insert();
    // No field is set: the record consists of the default for Nr and NULLs, which is enough to be
    // locked.
    editor->Post();
  }
  TqvServerBaseCursor* cursor = OpenCursor(u"Protokoll");
  {
    // With false the wrapper leaves the cursor to the test. It is destroyed in the middle of an
    // edit, and since the cursor lives on, closing it cannot be what frees the lock.
    TqvsdCursorWrapper editor(cursor, false);
    editor.Edit();
  }
  TqvAbstractCursor* other = SecondSessionCursor(*fEngine, FolderPath());
  std::vector<uint8_t> record(static_cast<size_t>(other->GetDictionary()->GetFieldsDescriptor()->GetRecordLength()));
  // The locking read of the second session succeeds only if the destroyed editor gave its lock
  // back.
  EXPECT_EQ(other->RecordGetNext(2, record.data()), 0);
  EXPECT_EQ(other->RecordRelLock(true), 0);
  // The wrapper did not own the cursor, so the test has to free it.
  cursor->Free();
}

}  // namespace
}  // namespace qvsdCursorWrapper_test
}  // namespace quill::test
