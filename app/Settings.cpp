/*
 * Gives typed access to the settings file on top of ReadIniString and WriteIniString. One table
 * holds the fixed defaults: ReadSetting looks a key up there and hands the result to the read as
 * its fallback, and ReadSettingFlag converts what ReadSetting returns. Layout values bypass the
 * table and fall back to the caller's current value. StoreSettings wraps writes the program makes
 * by itself and remembers, for the whole run, which files refused them.
 */
#include "app/Settings.h"

#include <set>

#include "app/Dialogs.h"
#include "app/UDF/tools.h"
#include "app/mail/EmailOptions.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"

namespace tasklore {

namespace pl = quill::platform;

namespace {

// SettingDefault searches this table from the top and SettingDefaults hands it out as a span,
// which stays valid because the table is static. NotizOptionen.cpp passes its own copies of the
// note defaults, so keep the two equal.
constexpr TSettingDefault kDefaults[] = {
    {kOptionsSection, u"Thema", u"1"},
    {kOptionsSection, u"ColPreview", u"1"},
    {kOptionsSection, u"ColHints", u"0"},
    {kOptionsSection, u"AskBeforeDelete", u"1"},
    {kOptionsSection, u"DaysUDue", u"1"},
    {kOptionsSection, u"PreviewHeight", u"32"},
    {kNotesSection, u"rand_col", u"80"},
    {kNotesSection, u"Rand", u"1"},
    {kNotesSection, u"Rand_farbe", u"15780518"},
    {kNotesSection, u"ActiveLine", u"0"},
    {kNotesSection, u"ShowLineMarker", u"0"},
    {kNotesSection, u"ActiveLine_HGFarbe", u"12419407"},
    {kNotesSection, u"ActiveLine_VGFarbe", u"14806254"},
    {kMailSection, u"SMTP-Server", u""},
    {kMailSection, u"SMTP-Port", u""},
    {kMailSection, u"Benutzername", u""},
    {kMailSection, kPasswordKey, u""},
    {kMailSection, u"email", u""},
    {kMailSection, u"Kopie", u"0"},
    {kMailSection, u"Anmeldung", u"0"},
    {kProxySection, u"Proxy-Server", u""},
    {kProxySection, u"Proxy-Port", u""},
    {kProxySection, u"Benutzername", u""},
    {kProxySection, kPasswordKey, u""},
};

bool SameText(std::u16string_view aLeft, std::u16string_view aRight)
{
  return UpperCaseAscii(aLeft) == UpperCaseAscii(aRight);
}

}  // namespace

std::span<const TSettingDefault> SettingDefaults()
{
  return kDefaults;
}

std::u16string SettingDefault(std::u16string_view aSection, std::u16string_view aKey)
{
  // The section must match as well as the key: "Benutzername" and the password key occur under
  // both mail and proxy.
  for (const TSettingDefault& entry : kDefaults)
    if (SameText(entry.Section, aSection) && SameText(entry.Key, aKey))
      return entry.Default;
  return {};
}

std::u16string ReadSetting(std::u16string_view aSection, std::u16string_view aKey, std::u16string_view aIniFileName)
{
  return ReadIniString(aSection, aKey, SettingDefault(aSection, aKey), aIniFileName);
}

bool ReadSettingFlag(std::u16string_view aSection, std::u16string_view aKey, std::u16string_view aIniFileName)
{
  // A key without an entry in the table would hand an empty text to StrToBool when it is missing
  // from the file.
  return StrToBool(ReadSetting(aSection, aKey, aIniFileName));
}

void WriteSettingFlag(std::u16string_view aSection, std::u16string_view aKey, bool aValue,
                      std::u16string_view aIniFileName)
{
  // False is settled first and is "0" everywhere; true is "-1" for "Notizen" or "notizen" and "1"
  // for any other section.
  std::u16string_view text = !aValue ? u"0" : SameText(aSection, kNotesSection) ? u"-1" : u"1";
  WriteIniString(aSection, aKey, text, aIniFileName);
}

int ReadLayoutValue(std::u16string_view aSection, std::u16string_view aKey, int aCurrent,
                    std::u16string_view aIniFileName)
{
  std::u16string text = ReadIniString(aSection, aKey, pl::IntToStr(aCurrent), aIniFileName);
  int64_t value = 0;
  // The range is checked before the cast to int: "3000000000" parses as a 64-bit number but
  // exceeds 2147483647, so aCurrent is returned.
  if (!pl::TryStrToInt64(pl::Trim(text), value) || value < INT32_MIN || value > INT32_MAX)
    return aCurrent;
  return static_cast<int>(value);
}

void WriteLayoutValue(std::u16string_view aSection, std::u16string_view aKey, int aValue,
                      std::u16string_view aIniFileName)
{
  WriteIniString(aSection, aKey, pl::IntToStr(aValue), aIniFileName);
}

void StoreSettings(std::u16string_view aIniFileName, const std::function<void()>& aWrites)
{
  // The settings files that could not be written in this run.
  static std::set<std::u16string, std::less<>> unwritable;
  // Files are told apart by the exact text of their name, so callers should pass the same spelling
  // each time.
  if (unwritable.find(aIniFileName) != unwritable.end())
    return;
  try {
    // The first failing write ends aWrites, so the writes after it are skipped too. Errors other
    // than EFCreateError pass on to the caller.
    aWrites();
  } catch (const pl::EFCreateError& e) {
    // Marked before the message shows: the box deactivates the window,
    // whose handlers store settings too.
    unwritable.emplace(aIniFileName);
    ShowMessage(e.Message());
  }
}

std::u16string ReadPassword(std::u16string_view aSection, std::u16string_view aIniFileName)
{
  // An empty stored text returns early and never reaches UnscrambleText.
  if (ReadIniString(aSection, kPasswordKey, u"", aIniFileName).empty())
    return {};
  return UnscrambleText(ReadIniString(aSection, kPasswordKey, u"", aIniFileName));
}

void WritePassword(std::u16string_view aSection, std::u16string_view aPassword, std::u16string_view aIniFileName)
{
  WriteIniString(aSection, kPasswordKey, ScrambleText(aPassword), aIniFileName);
}

}  // namespace tasklore
