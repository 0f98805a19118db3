// The note editor's file commands: loading a text file into the caret's
// line and saving the editor's lines, through the scripted dialogs.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/Notes.h"
#include "app/controls/DBSyntaxMemo.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "tests/app/support/NotesTable.h"
#include "tests/app/support/ScriptedDialogs.h"
#include "tests/support/TestSupport.h"

namespace tasklore {
namespace Notes_test {
namespace {

namespace pl = quill::platform;

class NotesTest : public quill::test::TempDirTest {
 protected:
  std::u16string Name(const char* aFile) const { return pl::Utf8ToUtf16((TempDir() / aFile).string()); }
  std::string Read(const char* aFile) const
  {
    // Binary mode keeps the bytes as they are, so the comparisons also cover line endings and
    // encoding.
    std::ifstream in(TempDir() / aFile, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(NotesTest, LoadFromFileInsertsIntoTheCaretLine)
{
  test::TNotesTable notes;
  notes.AddNote(u"A", u"abc\ndef");
  TDBSyntaxMemo memo;
  memo.SetDataField(u"Notiz");
  memo.SetDataSource(notes.Source());
  notes.Data().Open();
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // the command reads them. 0xC4 followed by "T" is not valid UTF-8, so the loader has to take the
  // file as code page 1252.
  std::ofstream(TempDir() / "datei.txt", std::ios::binary) << "D\xC4TEI";  // code page 1252

  test::TScriptedDialogs dialogs;
  dialogs.AnswerOpenFile(Name("datei.txt"));
  // Line and column count from 0: the caret stands in "def" between "de" and "f", which gives
  // "deDÄTEIf".
  memo.setCursorPosition(1, 2);
  LoadNoteFromFile(memo);
  ASSERT_EQ(dialogs.Calls().size(), 1u);
  EXPECT_EQ(dialogs.Calls()[0].File.Filter, u"Textdatei|*.txt|Ini-Datei|*.INI|Sonstige Dateien|*.*");
  EXPECT_EQ(memo.text(), QStringLiteral("abc\ndeDÄTEIf"));
  // Posting shows that the load went through the data set as an edit and did not just change the
  // editor's text.
  notes.Data().Post();
  EXPECT_EQ(notes.PostedNote(u"A"), u"abc\ndeDÄTEIf");

  // At the line's start the text goes to its end; a cancelled dialog
  // changes nothing.
  dialogs.AnswerOpenFile(Name("datei.txt"));
  memo.setCursorPosition(0, 0);
  LoadNoteFromFile(memo);
  EXPECT_EQ(memo.text(), QStringLiteral("abcDÄTEI\ndeDÄTEIf"));
  notes.Data().Cancel();
  // Cancel above ended the edit, so a state other than dsBrowse afterwards would mean that the
  // cancelled dialog had started a new one.
  dialogs.AnswerOpenFile(std::nullopt);
  LoadNoteFromFile(memo);
  EXPECT_EQ(notes.Data().State(), pl::dsBrowse);

  // A missing file raises the file error to the command's caller.
  dialogs.AnswerOpenFile(Name("fehlt.txt"));
  EXPECT_THROW(LoadNoteFromFile(memo), pl::EFOpenError);
  memo.SetDataSource(nullptr);
}

TEST_F(NotesTest, SaveAsFileWritesTheEditorsLines)
{
  TSyntaxMemo memo;
  memo.setText(QStringLiteral("eins\r\nzwei\n\ndrei ä"));
  test::TScriptedDialogs dialogs;
  dialogs.AnswerSaveFile(Name("notiz.txt"));
  SaveNoteAsFile(memo);
  ASSERT_EQ(dialogs.Calls().size(), 1u);
  const TFileDialogSpec& spec = dialogs.Calls()[0].File;
  EXPECT_EQ(spec.Title, u"Notiz als Textdatei speichern");
  EXPECT_EQ(spec.Filter, u"Textdatei|*.txt");
  EXPECT_EQ(spec.DefaultExt, u"TXT");
  EXPECT_TRUE(spec.OverwritePrompt);
  // Mixed line ends come out as a single LF, the last line gets one too, and the umlaut is written
  // as UTF-8.
  EXPECT_EQ(Read("notiz.txt"), "eins\nzwei\n\ndrei \xC3\xA4\n");

  memo.setText(QString());
  dialogs.AnswerSaveFile(Name("leer.txt"));
  SaveNoteAsFile(memo);
  EXPECT_TRUE(std::filesystem::exists(TempDir() / "leer.txt"));
  // An empty editor gives an empty file, not one holding a lone line end.
  EXPECT_EQ(Read("leer.txt"), "");
  dialogs.AnswerSaveFile(std::nullopt);
  SaveNoteAsFile(memo);
  // Only notiz.txt and leer.txt exist; the cancelled dialog created no third file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(TempDir()), {}), 2);
}

}  // namespace
}  // namespace Notes_test
}  // namespace tasklore
