// The application's small helpers: text, message boxes, settings-file
// access, folders and the scrambling of stored passwords. Plain functions
// without state; message boxes go through the dialogs seam (app/Dialogs.h).
// Paths use "/" as their separator; text files are in the system's ANSI
// code page (1252).
#pragma once

#include <string>
#include <string_view>

namespace quill::platform {
class TStream;
}

namespace tasklore {

// The stream from its position to its end, as text in the system's ANSI
// code page.
std::u16string StreamToString(quill::platform::TStream& aStream);
// The whole file as text in the system's ANSI code page; a missing file
// raises EFOpenError.
std::u16string FileToString(std::u16string_view aFileName);
// aText without the aCount characters from the 1-based aPosition on, with
// aReplacement inserted at that position.
std::u16string ReplaceAt(std::u16string_view aText, int aPosition, int aCount, std::u16string_view aReplacement);

// The information box (one OK button) and the Yes/No question; both answer
// the button number (idOK, idYes 6, idNo 7).
int ShowInfo(std::u16string_view aMessage);
int AskYesNo(std::u16string_view aMessage);

// Flags in the settings file: "1" is true, any other text false.
bool IniStrToBool(std::u16string_view aText);
std::u16string BoolToIniStr(bool aValue);

// The program's folder with a trailing "/": the Qt application's folder (the
// running program's when there is no application object), or the folder
// set by SetProgramFolder (tests; an empty text clears it).
std::u16string GetProgramFolder();
void SetProgramFolder(std::u16string_view aFolder);
// The user's data folder (the XDG data home, $XDG_DATA_HOME or
// ~/.local/share), without a trailing "/". A folder for every user of the
// machine is not writable by the user, so this one takes its place. Raises
// an exception "Could not determine My Documents path" when there is none.
std::u16string GetCommonAppDataFolder();
// Special folders by their index 0..27, each with a trailing "/": 27 is
// GetCommonAppDataFolder; the others map to the nearest standard location
// (0 desktop, 2 applications, 4 documents, 5 configuration, 6 fonts, 10
// cache, 16 data, 19 temporary files) or give an empty text, as do indices
// outside 0..27.
std::u16string GetSpecialFolder(int aIndex);

// One value of a settings file; each call opens the file anew, and a write
// saves it at once.
void WriteIniString(std::u16string_view aSection, std::u16string_view aKey, std::u16string_view aValue,
                    std::u16string_view aFileName);
std::u16string ReadIniString(std::u16string_view aSection, std::u16string_view aKey, std::u16string_view aDefault,
                             std::u16string_view aFileName);

// "a".."z" in upper case; every other character is kept.
std::u16string UpperCaseAscii(std::u16string_view aText);

// The stored form of a password: the trimmed text with each character of the
// source alphabet replaced by the one at its position in the target
// alphabet; an empty trimmed text gives " ". UnscrambleText is the inverse.
std::u16string ScrambleText(std::u16string_view aText);
std::u16string UnscrambleText(std::u16string_view aText);
// The two alphabets: the same 88 distinct printable, non-blank characters in
// two orders, built at run time.
const std::u16string& ScrambleSourceAlphabet();
const std::u16string& ScrambleTargetAlphabet();

}  // namespace tasklore
