/*
 * Small helpers for text, settings values, folders and scrambled text. The folder functions end in
 * "/" by way of WithSlash, except GetCommonAppDataFolder, which strips it. ScrambleText and
 * UnscrambleText run the same substitution with the two alphabets swapped; both alphabets are
 * built on first use, the target one from the source one. The folder given to SetProgramFolder is
 * kept between calls and overrides the real one.
 */
#include "app/UDF/tools.h"

#include <unistd.h>

#include <algorithm>

#include <QCoreApplication>
#include <QStandardPaths>
#include <QString>

#include "app/Dialogs.h"
#include "platform/CodePages.h"
#include "platform/IniFile.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"

namespace tasklore {

namespace pl = quill::platform;

namespace {

std::u16string gProgramFolder;

// "!" to "~" are 94 characters; without the six left out below, 88 remain. BuildTargetAlphabet
// indexes by this number, so it must change together with the excluded set.
constexpr size_t kAlphabetSize = 88;

// Printable, non-blank ASCII without the six characters that are awkward in
// settings files and shells: " ' ; = \ `.
std::u16string BuildSourceAlphabet()
{
  std::u16string alphabet;
  for (char16_t c = u'!'; c <= u'~'; ++c)
    if (std::u16string_view(u"\"';=\\`").find(c) == std::u16string_view::npos)
      alphabet += c;
  return alphabet;
}

// The same characters in another order: position i takes the source's
// character at (29 i + 17) mod 88, a permutation since 29 and 88 are
// coprime.
std::u16string BuildTargetAlphabet()
{
  // Fetched through the accessor, so the source alphabet is complete whichever of the two is asked
  // for first.
  const std::u16string& source = ScrambleSourceAlphabet();
  std::u16string alphabet(kAlphabetSize, u' ');
  // Position 0 takes source index 17, position 1 index 46, position 2 index 75, and position 3
  // wraps from 104 to 16.
  for (size_t i = 0; i < kAlphabetSize; ++i)
    alphabet[i] = source[(29 * i + 17) % kAlphabetSize];
  return alphabet;
}

// Characters missing from aFrom, such as umlauts and inner blanks, pass through unchanged. Blanks
// at the ends are lost in the trim. Text that is empty after it becomes one blank, in both
// directions, so an empty text does not come back as empty.
std::u16string Substitute(std::u16string_view aText, const std::u16string& aFrom, const std::u16string& aTo)
{
  std::u16string text = pl::Trim(aText);
  if (text.empty())
    return u" ";
  for (char16_t& c : text) {
    size_t at = aFrom.find(c);
    if (at != std::u16string::npos)
      c = aTo[at];
  }
  return text;
}

std::u16string WithSlash(std::u16string aPath)
{
  if (!aPath.empty() && aPath.back() != u'/')
    aPath += u'/';
  return aPath;
}

std::u16string StandardLocation(QStandardPaths::StandardLocation aLocation)
{
  return QStandardPaths::writableLocation(aLocation).toStdU16String();
}

}  // namespace

std::u16string StreamToString(pl::TStream& aStream)
{
  std::string bytes;
  char buffer[8192];
  for (;;) {
    // A negative count ends the reading just as the end of the stream does.
    int32_t n = aStream.Read(buffer, sizeof buffer);
    if (n <= 0)
      break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  std::u16string text;
  // Converted in one go after the last block, so the block borders cannot affect the text.
  pl::MultiByteToWide(pl::CP_ACP, bytes, text);
  return text;
}

std::u16string FileToString(std::u16string_view aFileName)
{
  pl::TFileStream stream(aFileName, pl::fmOpenRead | pl::fmShareDenyNone);
  return StreamToString(stream);
}

std::u16string ReplaceAt(std::u16string_view aText, int aPosition, int aCount, std::u16string_view aReplacement)
{
  // Delete's and Insert's clamping: a position outside the text deletes
  // nothing, an insert beyond the end appends.
  std::u16string text(aText);
  size_t at = aPosition < 1 ? 0 : static_cast<size_t>(aPosition - 1);
  // ReplaceAt("abcdef", 3, 2, "X") erases "cd" at index 2 and gives "abXef". A count reaching past
  // the end erases up to the end.
  if (aPosition >= 1 && at < text.size() && aCount > 0)
    text.erase(at, static_cast<size_t>(aCount));
  // insert throws for an index beyond the size, hence the limit. Position 0 or less inserts at the
  // front.
  text.insert(std::min(at, text.size()), aReplacement);
  return text;
}

int ShowInfo(std::u16string_view aMessage)
{
  return ShowMessageBox(TMessageKind::mkInformation, aMessage);
}

int AskYesNo(std::u16string_view aMessage)
{
  return ShowMessageBox(TMessageKind::mkQuestion, aMessage);
}

bool IniStrToBool(std::u16string_view aText)
{
  return aText == u"1";
}

std::u16string BoolToIniStr(bool aValue)
{
  return aValue ? u"1" : u"0";
}

std::u16string GetProgramFolder()
{
  if (!gProgramFolder.empty())
    return WithSlash(gProgramFolder);
  // Qt needs the application object to know its folder; without one, the /proc link to the running
  // program is read.
  if (QCoreApplication::instance())
    return WithSlash(QCoreApplication::applicationDirPath().toStdU16String());
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0)
    return u"./";
  // readlink writes no terminator, so the length it returns bounds the text.
  std::string exe(path, static_cast<size_t>(n));
  // Keeps everything up to and including the last "/": "/opt/x/prog" gives "/opt/x/".
  return pl::Utf8ToUtf16(exe.substr(0, exe.rfind('/') + 1));
}

void SetProgramFolder(std::u16string_view aFolder)
{
  gProgramFolder = aFolder;
}

std::u16string GetCommonAppDataFolder()
{
  std::u16string folder = StandardLocation(QStandardPaths::GenericDataLocation);
  if (folder.empty())
    throw pl::Exception(u"Could not determine My Documents path");
  // The size check keeps a bare "/" from becoming empty.
  while (folder.size() > 1 && folder.back() == u'/')
    folder.pop_back();
  return folder;
}

std::u16string GetSpecialFolder(int aIndex)
{
  switch (aIndex) {
    case 0: return WithSlash(StandardLocation(QStandardPaths::DesktopLocation));
    case 2: return WithSlash(StandardLocation(QStandardPaths::ApplicationsLocation));
    case 4: return WithSlash(StandardLocation(QStandardPaths::DocumentsLocation));
    case 5: return WithSlash(StandardLocation(QStandardPaths::GenericConfigLocation));
    case 6: return WithSlash(StandardLocation(QStandardPaths::FontsLocation));
    case 10: return WithSlash(StandardLocation(QStandardPaths::GenericCacheLocation));
    case 16: return WithSlash(StandardLocation(QStandardPaths::GenericDataLocation));
    case 19: return WithSlash(StandardLocation(QStandardPaths::TempLocation));
    // Same location as 16, but this one raises an exception where 16 gives an empty text.
    case 27: return WithSlash(GetCommonAppDataFolder());
    default: return {};
  }
}

void WriteIniString(std::u16string_view aSection, std::u16string_view aKey, std::u16string_view aValue,
                    std::u16string_view aFileName)
{
  pl::TIniFile ini(aFileName);
  ini.WriteString(aSection, aKey, aValue);
}

std::u16string ReadIniString(std::u16string_view aSection, std::u16string_view aKey, std::u16string_view aDefault,
                             std::u16string_view aFileName)
{
  pl::TIniFile ini(aFileName);
  return ini.ReadString(aSection, aKey, aDefault);
}

std::u16string UpperCaseAscii(std::u16string_view aText)
{
  std::u16string text(aText);
  // Upper and lower case differ only in bit 0x20 here: "a" is 0x61, "A" is 0x41. The range check
  // protects characters such as "ä" and "{", which must keep that bit.
  for (char16_t& c : text)
    if (c >= u'a' && c <= u'z')
      c = static_cast<char16_t>(c & ~0x20);
  return text;
}

const std::u16string& ScrambleSourceAlphabet()
{
  // Built once on the first call; the reference stays valid until the program's static objects are
  // destroyed.
  static const std::u16string alphabet = BuildSourceAlphabet();
  return alphabet;
}

const std::u16string& ScrambleTargetAlphabet()
{
  static const std::u16string alphabet = BuildTargetAlphabet();
  return alphabet;
}

std::u16string ScrambleText(std::u16string_view aText)
{
  return Substitute(aText, ScrambleSourceAlphabet(), ScrambleTargetAlphabet());
}

std::u16string UnscrambleText(std::u16string_view aText)
{
  return Substitute(aText, ScrambleTargetAlphabet(), ScrambleSourceAlphabet());
}

}  // namespace tasklore
