/*
 * Carries the note editor's options between the settings file, the object's fields and a memo.
 * LoadNoteOptions fills the fields from text, ShowOn puts them on a memo, and SaveNoteOptions
 * turns them back into text. The fields are the only link between these steps, so a changed field
 * shows or is stored only once ShowOn or SaveNoteOptions is called.
 */
#include "app/NotizOptionen.h"

#include "app/UDF/tools.h"
#include "app/controls/SyntaxMemo.h"
#include "platform/SysUtils.h"

namespace tasklore {

namespace pl = quill::platform;

namespace {

constexpr std::u16string_view kSection = u"Notizen";

}  // namespace

std::u16string NoteBoolToStr(bool aValue)
{
  return aValue ? u"-1" : u"0";
}

bool NoteStrToBool(std::u16string_view aText)
{
  int64_t number = 0;
  // A number is tried first, so "-1" and "2" are true and "0" is false. Only other texts are
  // trimmed and upper-cased, which lets " true" match "TRUE".
  if (pl::TryStrToInt64(aText, number))
    return number != 0;
  std::u16string text = UpperCaseAscii(pl::Trim(aText));
  if (text == u"TRUE")
    return true;
  if (text == u"FALSE")
    return false;
  throw pl::EConvertError(u"'" + std::u16string(aText) + u"' is not a valid boolean value");
}

void TNotizOptionen::LoadNoteOptions()
{
  // The default texts below repeat the constants of the class and the table in app/Settings.cpp,
  // so a changed default must be changed in all three.
  auto read = [this](std::u16string_view aKey, std::u16string_view aDefault) {
    return ReadIniString(kSection, aKey, aDefault, fIniFileName);
  };
  RandCol = pl::StrToInt(read(u"Rand_col", u"80"));
  Rand = NoteStrToBool(read(u"Rand", u"1"));
  RandFarbe = pl::StrToInt(read(u"Rand_farbe", u"15780518"));
  ActiveLine = NoteStrToBool(read(u"ActiveLine", u"0"));
  ShowLineMarker = NoteStrToBool(read(u"ShowLineMarker", u"0"));
  ActiveLineHGFarbe = pl::StrToInt(read(u"ActiveLine_HGFarbe", u"12419407"));
  ActiveLineVGFarbe = pl::StrToInt(read(u"ActiveLine_VGFarbe", u"14806254"));
}

void TNotizOptionen::SaveNoteOptions() const
{
  auto write = [this](std::u16string_view aKey, std::u16string_view aValue) {
    WriteIniString(kSection, aKey, aValue, fIniFileName);
  };
  write(u"rand_col", pl::IntToStr(RandCol));
  write(u"Rand_farbe", pl::IntToStr(RandFarbe));
  write(u"Rand", NoteBoolToStr(Rand));
  write(u"ActiveLine", NoteBoolToStr(ActiveLine));
  write(u"ActiveLine_HGFarbe", pl::IntToStr(ActiveLineHGFarbe));
  write(u"ActiveLine_VGFarbe", pl::IntToStr(ActiveLineVGFarbe));
  write(u"ShowLineMarker", NoteBoolToStr(ShowLineMarker));
}

void TNotizOptionen::ShowOn(TSyntaxMemo& aMemo) const
{
  aMemo.SetRightMargin(RandCol);
  aMemo.SetRightMarginVisible(Rand);
  aMemo.SetRightMarginColor(ToQColor(RandFarbe));
  aMemo.SetActiveLineHighlight(ActiveLine);
  aMemo.SetActiveLineBackground(ToQColor(ActiveLineHGFarbe));
  aMemo.SetActiveLineForeground(ToQColor(ActiveLineVGFarbe));
  aMemo.SetShowLineMarker(ShowLineMarker);
}

void TNotizOptionen::ApplyNoteOptions(TSyntaxMemo& aMemo)
{
  // A value that cannot be converted raises here, before the memo is touched.
  LoadNoteOptions();
  ShowOn(aMemo);
}

}  // namespace tasklore
