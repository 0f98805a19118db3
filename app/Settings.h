// The settings file "tasklore.ini": its sections and keys with their
// defaults, the forms of flags per section, and the stored form of
// passwords. Every read and write goes through ReadIniString and
// WriteIniString (app/UDF/tools.h), which open the file anew each time and
// save every write at once. Key names compare ignoring case; they are
// written in the spellings below.
//
// Fixed defaults (a missing key reads as):
//   [Optionen]  Thema=1  ColPreview=1  ColHints=0  AskBeforeDelete=1
//               DaysUDue=1  PreviewHeight=32
//   [Notizen]   rand_col=80  Rand=1  Rand_farbe=15780518  ActiveLine=0
//               ShowLineMarker=0  ActiveLine_HGFarbe=12419407
//               ActiveLine_VGFarbe=14806254
//   [E-Mail]    SMTP-Server, SMTP-Port, Benutzername, passwort, email
//               empty; Kopie=0  Anmeldung=0
//   [Proxy]     Proxy-Server, Proxy-Port, Benutzername, passwort empty
// Layout values ([Spalten] "0", "1", ... column widths; [NotesGrid]
// Spalten; [Splitter], [Splitter2], [Todolist1] Position; [Notizen]
// Memo_links, Grid_breite) default to the control's current value, and
// [Form1] (Left, Top, Right, Bottom, Maximized) belongs to the window
// placement (app/FormPlacement.h).
//
// Flags: "1"/"0" in [Optionen] and [E-Mail]; "-1"/"0" in [Notizen]. Read
// with StrToBool (app/mail/EmailOptions.h), which takes "0", "1", "-1", "True" and "False".
// "ColPreview" has one default, "1", for the check box and the mode alike.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tasklore {

inline constexpr char16_t kOptionsSection[] = u"Optionen";
inline constexpr char16_t kColumnsSection[] = u"Spalten";
inline constexpr char16_t kNotesGridSection[] = u"NotesGrid";
inline constexpr char16_t kSplitterSection[] = u"Splitter";
inline constexpr char16_t kSplitter2Section[] = u"Splitter2";
inline constexpr char16_t kTodoListSection[] = u"Todolist1";
inline constexpr char16_t kNotesSection[] = u"Notizen";
inline constexpr char16_t kMailSection[] = u"E-Mail";
inline constexpr char16_t kProxySection[] = u"Proxy";
inline constexpr char16_t kPlacementSection[] = u"Form1";
inline constexpr char16_t kPositionKey[] = u"Position";
inline constexpr char16_t kPasswordKey[] = u"passwort";

struct TSettingDefault {
  const char16_t* Section;
  const char16_t* Key;
  const char16_t* Default;
};
// Every key with a fixed default, in the order above.
std::span<const TSettingDefault> SettingDefaults();
// The fixed default of a key; an empty text for keys without one.
std::u16string SettingDefault(std::u16string_view aSection, std::u16string_view aKey);
// The stored value, or the key's fixed default.
std::u16string ReadSetting(std::u16string_view aSection, std::u16string_view aKey, std::u16string_view aIniFileName);

// A flag with its key's fixed default; aIniFileName is opened anew.
bool ReadSettingFlag(std::u16string_view aSection, std::u16string_view aKey, std::u16string_view aIniFileName);
// Writes the flag in its section's form ("-1" for true in [Notizen], "1"
// elsewhere; "0" for false).
void WriteSettingFlag(std::u16string_view aSection, std::u16string_view aKey, bool aValue,
                      std::u16string_view aIniFileName);
// An integer layout value; aCurrent when the key is missing or not a
// number.
int ReadLayoutValue(std::u16string_view aSection, std::u16string_view aKey, int aCurrent,
                    std::u16string_view aIniFileName);
void WriteLayoutValue(std::u16string_view aSection, std::u16string_view aKey, int aValue,
                      std::u16string_view aIniFileName);

// Runs writes to aIniFileName that the program makes by itself (the view
// options at every activation, the layout values, the column widths and the
// window placement). When the file cannot be written (a read-only data
// folder) the first failure shows its error and later such writes to the
// file are skipped for the rest of the run: the message shows once and the
// program goes on without saving them. A write the user asked for (a
// dialog's save) raises as before.
void StoreSettings(std::u16string_view aIniFileName, const std::function<void()>& aWrites);

// The password of a section's "passwort" key: empty when the key is empty
// or missing, otherwise the unscrambled value (a stored " " reads " ").
std::u16string ReadPassword(std::u16string_view aSection, std::u16string_view aIniFileName);
// Stores ScrambleText(aPassword): never the clear text; an empty one as " ".
void WritePassword(std::u16string_view aSection, std::u16string_view aPassword, std::u16string_view aIniFileName);

}  // namespace tasklore
