/*
 * Moves text between the note editor and files: each command first asks for a file name through
 * the dialogs seam and does nothing when the dialog is cancelled or gives no name.
 */
#include "app/Notes.h"

#include <string>

#include "app/Dialogs.h"
#include "app/UDF/tools.h"
#include "app/controls/DBSyntaxMemo.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"

namespace tasklore {

namespace pl = quill::platform;

void LoadNoteFromFile(TDBSyntaxMemo& aMemo)
{
  TFileDialogSpec spec;
  spec.Filter = u"Textdatei|*.txt|Ini-Datei|*.INI|Sonstige Dateien|*.*";
  spec.DefaultExt = u"txt";
  std::u16string fileName;
  if (!Dialogs().OpenFileDialog(spec, fileName) || fileName.empty())
    return;
  aMemo.InsertIntoCaretLine(FileToString(fileName));
}

void SaveLinesToFile(const TSyntaxMemo& aMemo, std::u16string_view aFileName)
{
  // The whole text is built before fmCreate empties an existing file, so a failed conversion
  // leaves that file as it was. Lines a and b become the four bytes a, LF, b, LF.
  std::string bytes;
  for (const QString& line : aMemo.Lines()) {
    bytes += pl::Utf16ToUtf8(line.toStdU16String());
    bytes += '\n';
  }
  pl::TFileStream stream(aFileName, pl::fmCreate);
  stream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void SaveNoteAsFile(const TSyntaxMemo& aMemo)
{
  TFileDialogSpec spec;
  spec.Title = u"Notiz als Textdatei speichern";
  spec.Filter = u"Textdatei|*.txt";
  spec.DefaultExt = u"TXT";
  spec.OverwritePrompt = true;
  std::u16string fileName;
  if (!Dialogs().SaveFileDialog(spec, fileName) || fileName.empty())
    return;
  SaveLinesToFile(aMemo, fileName);
}

}  // namespace tasklore
