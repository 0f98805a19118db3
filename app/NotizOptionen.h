// The note editor's options: the right margin (column, shown, colour) and
// the active line (highlighted, background and text colour, marker), kept in
// section "Notizen" of the settings file and applied to the note editor.
//
// Stored form (section "Notizen", one value per key, read and written one at
// a time through ReadIniString/WriteIniString, so each call opens the file
// anew): "rand_col" the column in decimal; "Rand_farbe", "ActiveLine_HGFarbe"
// and "ActiveLine_VGFarbe" colours as decimal TColor values (red in the low
// byte); "Rand", "ActiveLine" and "ShowLineMarker" flags written "-1" (true)
// or "0" (false) and read as "0", any other number (true), "True" or
// "False". Key names are matched ignoring case. A text that is none of
// these raises EConvertError when the options are loaded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/controls/Colors.h"

namespace tasklore {

class TSyntaxMemo;

class TNotizOptionen {
 public:
  // The defaults of a settings file without the keys.
  static constexpr int32_t kDefaultRandCol = 80;
  static constexpr TColor kDefaultRandFarbe = 15780518;
  static constexpr TColor kDefaultActiveLineHGFarbe = 12419407;
  static constexpr TColor kDefaultActiveLineVGFarbe = 14806254;

  explicit TNotizOptionen(std::u16string aIniFileName) : fIniFileName(std::move(aIniFileName)) {}

  int32_t RandCol = kDefaultRandCol;
  TColor RandFarbe = kDefaultRandFarbe;
  bool Rand = true;
  bool ActiveLine = false;
  TColor ActiveLineHGFarbe = kDefaultActiveLineHGFarbe;
  TColor ActiveLineVGFarbe = kDefaultActiveLineVGFarbe;
  bool ShowLineMarker = false;

  const std::u16string& IniFileName() const { return fIniFileName; }

  void LoadNoteOptions();
  void SaveNoteOptions() const;
  // LoadNoteOptions, then the options onto the memo.
  void ApplyNoteOptions(TSyntaxMemo& aMemo);
  // The options as they are onto the memo.
  void ShowOn(TSyntaxMemo& aMemo) const;

 private:
  std::u16string fIniFileName;
};

// The flag texts of section "Notizen": "-1" and "0"; reading accepts any
// number (not zero: true), "True" and "False" (ignoring case), and raises
// EConvertError for anything else.
std::u16string NoteBoolToStr(bool aValue);
bool NoteStrToBool(std::u16string_view aText);

}  // namespace tasklore
