// Commands of the notes page that work on the note editor alone: loading a
// text file into the caret's line, and saving the editor's lines as a text
// file. The file dialogs go through the dialogs seam; text files are UTF-8,
// written with a line feed after every line.
#pragma once

#include <string_view>

namespace tasklore {

class TDBSyntaxMemo;
class TSyntaxMemo;

// "Von Datei laden": an open dialog (filter "Textdatei|*.txt|Ini-Datei|*.INI|
// Sonstige Dateien|*.*"); the chosen file's text is inserted into the
// caret's line and written to the memo's field (InsertIntoCaretLine).
void LoadNoteFromFile(TDBSyntaxMemo& aMemo);
// "Als Datei speichern": a save dialog titled "Notiz als Textdatei
// speichern" (filter "Textdatei|*.txt", default extension "TXT", asking
// before it replaces a file); the chosen file receives the editor's lines.
void SaveNoteAsFile(const TSyntaxMemo& aMemo);
// Writes the editor's lines to a file, each followed by a line feed.
void SaveLinesToFile(const TSyntaxMemo& aMemo, std::u16string_view aFileName);

}  // namespace tasklore
