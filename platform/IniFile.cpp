/*
 * Holds an INI file in memory as an ordered list of sections with their lines. The constructor
 * reads and parses the whole file, and lookups are then answered from memory. Each change edits
 * the list and then calls UpdateFile, which composes the full text and replaces the file through a
 * temporary one. Names are compared without regard to case, and the first match counts.
 */
#include "platform/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <unicode/uchar.h>

#include "platform/Streams.h"
#include "platform/SysUtils.h"

namespace quill::platform {

namespace {

constexpr char16_t kFCreateError[] = u"Datei \"%s\" kann nicht erstellt werden. %s";
constexpr char16_t kFOpenError[] = u"Datei \"%s\" kann nicht ge\u00F6ffnet werden. %s";

// Folds one UTF-16 unit at a time, so differing lengths can be ruled out at once. Characters made
// of surrogate pairs match only when identical.
bool SameName(std::u16string_view a, std::u16string_view b)
{
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && u_foldCase(a[i], U_FOLD_CASE_DEFAULT) != u_foldCase(b[i], U_FOLD_CASE_DEFAULT))
      return false;
  return true;
}

bool IsBlankChar(char c)
{
  return c == ' ' || c == '\t';
}

std::string_view TrimBlanks(std::string_view aText)
{
  while (!aText.empty() && IsBlankChar(aText.front()))
    aText.remove_prefix(1);
  while (!aText.empty() && IsBlankChar(aText.back()))
    aText.remove_suffix(1);
  return aText;
}

bool HasLineBreak(std::u16string_view aText)
{
  return aText.find_first_of(u"\r\n") != std::u16string_view::npos;
}

// Refuses what would read back as other lines than were written.
void CheckWritable(std::u16string_view aSection, std::u16string_view aKey, std::u16string_view aValue)
{
  // Parse trims a line before looking for '[', so a key such as " [x" would come back as a section
  // header.
  size_t first = aKey.find_first_not_of(u" \t");
  // Parse splits at the first '=', so one inside the key would move part of it into the value. A
  // value may contain '='.
  bool keyOk = !HasLineBreak(aKey) && aKey.find(u'=') == std::u16string_view::npos &&
               (first == std::u16string_view::npos || aKey[first] != u'[');
  // Parse ends a section name at the first ']'.
  bool sectionOk = !HasLineBreak(aSection) && aSection.find(u']') == std::u16string_view::npos;
  if (!keyOk || !sectionOk || HasLineBreak(aValue))
    throw EConvertError(Format(u"Der Wert \"%s\" im Abschnitt \"%s\" kann nicht in die Datei geschrieben werden",
                               {std::u16string(aKey), std::u16string(aSection)}));
}

// Takes the error code as an argument because cleanup calls made before raising can change errno.
[[noreturn]] void RaiseCreateError(const std::u16string& aFileName, int32_t aError)
{
  throw EFCreateError(Format(kFCreateError, {aFileName, SysErrorMessage(aError)}));
}

}  // namespace

TIniFile::TIniFile(std::u16string_view aFileName) : fFileName(aFileName)
{
  std::string path = Utf16ToUtf8(fFileName);
  int handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (handle < 0) {
    // A missing file counts as an empty one; the first write creates it.
    if (errno == ENOENT)
      return;
    throw EFOpenError(Format(kFOpenError, {fFileName, SysErrorMessage(GetLastOSError())}));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(handle, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      int32_t error = GetLastOSError();
      ::close(handle);
      throw EFOpenError(Format(kFOpenError, {fFileName, SysErrorMessage(error)}));
    }
    if (n == 0)
      break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(handle);
  // Parsed only once complete, so a UTF-8 sequence or line split between two reads is whole again.
  Parse(text);
}

void TIniFile::Parse(std::string_view aText)
{
  // The UTF-8 byte order mark would otherwise become part of the first line. Compose does not
  // write it back.
  if (aText.substr(0, 3) == "\xEF\xBB\xBF")
    aText.remove_prefix(3);
  // The section that receives lines. It is set again after each push_back, so it stays right even
  // if growth moves the sections.
  TSection* current = nullptr;
  while (!aText.empty()) {
    size_t end = aText.find('\n');
    std::string_view line = aText.substr(0, end);
    aText.remove_prefix(end == std::string_view::npos ? aText.size() : end + 1);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    std::string_view trimmed = TrimBlanks(line);
    // Blank lines are not stored, so rewriting the file does not preserve them.
    if (trimmed.empty())
      continue;
    if (trimmed.front() == '[') {
      size_t close = trimmed.find(']');
      // Without a ']' the rest of the line is the name; text after a ']' is ignored. "[ Main ] x"
      // gives "Main".
      std::string_view name = TrimBlanks(trimmed.substr(1, close == std::string_view::npos ? close : close - 1));
      std::u16string name16 = Utf8ToUtf16(name);
      // A header that occurs again continues the first section of that name, so a later rewrite
      // merges the two.
      current = FindSection(name16);
      if (!current) {
        fSections.push_back(TSection{std::move(name16), {}});
        current = &fSections.back();
      }
      continue;
    }
    // Lines ahead of any header go into a section with an empty name.
    if (!current) {
      fSections.push_back(TSection{});
      current = &fSections.back();
    }
    // The key is trimmed but the value is kept as it stands: "Name = a=b" gives key "Name" and
    // value " a=b".
    size_t equals = line.find('=');
    // A line without '=' is kept as text so that it survives a rewrite; lookups skip it through
    // IsKey.
    if (equals == std::string_view::npos)
      current->Lines.push_back(TLine{false, Utf8ToUtf16(line), {}});
    else
      current->Lines.push_back(
          TLine{true, Utf8ToUtf16(TrimBlanks(line.substr(0, equals))), Utf8ToUtf16(line.substr(equals + 1))});
  }
}

// The inverse of Parse, with "\n" line ends and an empty line between sections. An unnamed section
// goes without a header only in first place; elsewhere it is written as "[]", since its lines
// would otherwise join the section before.
std::string TIniFile::Compose() const
{
  std::string text;
  bool first = true;
  for (const TSection& section : fSections) {
    if (!first)
      text += '\n';
    first = false;
    // The lines before the first section have no header.
    if (&section != &fSections.front() || !section.Name.empty())
      text += '[' + Utf16ToUtf8(section.Name) + "]\n";
    for (const TLine& line : section.Lines) {
      text += Utf16ToUtf8(line.Key);
      if (line.IsKey)
        text += '=' + Utf16ToUtf8(line.Value);
      text += '\n';
    }
  }
  return text;
}

const TIniFile::TSection* TIniFile::FindSection(std::u16string_view aName) const
{
  for (const TSection& section : fSections)
    if (SameName(section.Name, aName))
      return &section;
  return nullptr;
}

TIniFile::TSection* TIniFile::FindSection(std::u16string_view aName)
{
  // Casting const away is valid because this overload is called on a non-const object.
  return const_cast<TSection*>(static_cast<const TIniFile*>(this)->FindSection(aName));
}

// aDefault is returned when the section or key is missing. A key that is present with an empty
// value gives the empty text.
std::u16string TIniFile::ReadString(std::u16string_view aSection, std::u16string_view aKey,
                                    std::u16string_view aDefault) const
{
  if (const TSection* section = FindSection(aSection))
    for (const TLine& line : section->Lines)
      if (line.IsKey && SameName(line.Key, aKey))
        return line.Value;
  return std::u16string(aDefault);
}

void TIniFile::WriteString(std::u16string_view aSection, std::u16string_view aKey, std::u16string_view aValue)
{
  // Checked before anything is changed, so a refused value leaves both memory and file as they
  // were.
  CheckWritable(aSection, aKey, aValue);
  TSection* section = FindSection(aSection);
  if (!section) {
    fSections.push_back(TSection{std::u16string(aSection), {}});
    section = &fSections.back();
  }
  // The first matching key is replaced, the same one ReadString finds. Its place among the lines
  // and its spelling stay.
  TLine* target = nullptr;
  for (TLine& line : section->Lines)
    if (line.IsKey && SameName(line.Key, aKey)) {
      target = &line;
      break;
    }
  if (target)
    target->Value = aValue;
  else
    section->Lines.push_back(TLine{true, std::u16string(aKey), std::u16string(aValue)});
  UpdateFile();
}

bool TIniFile::SectionExists(std::u16string_view aSection) const
{
  return FindSection(aSection) != nullptr;
}

bool TIniFile::ValueExists(std::u16string_view aSection, std::u16string_view aKey) const
{
  if (const TSection* section = FindSection(aSection))
    for (const TLine& line : section->Lines)
      if (line.IsKey && SameName(line.Key, aKey))
        return true;
  return false;
}

// In file order; the unnamed section appears as an empty string.
std::vector<std::u16string> TIniFile::ReadSections() const
{
  std::vector<std::u16string> names;
  for (const TSection& section : fSections)
    names.push_back(section.Name);
  return names;
}

// In file order, without the plain text lines. A key that occurs twice is listed twice, and an
// unknown section gives an empty list.
std::vector<std::u16string> TIniFile::ReadSection(std::u16string_view aSection) const
{
  std::vector<std::u16string> keys;
  if (const TSection* section = FindSection(aSection))
    for (const TLine& line : section->Lines)
      if (line.IsKey)
        keys.push_back(line.Key);
  return keys;
}

void TIniFile::DeleteKey(std::u16string_view aSection, std::u16string_view aKey)
{
  TSection* section = FindSection(aSection);
  if (!section)
    return;
  for (auto it = section->Lines.begin(); it != section->Lines.end(); ++it)
    if (it->IsKey && SameName(it->Key, aKey)) {
      // Erasing ends the loop's use of the iterator, so the method returns here. Later duplicates
      // of the key stay, and without a match the file is not rewritten.
      section->Lines.erase(it);
      UpdateFile();
      return;
    }
}

void TIniFile::EraseSection(std::u16string_view aSection)
{
  for (auto it = fSections.begin(); it != fSections.end(); ++it)
    if (SameName(it->Name, aSection)) {
      // The section goes with all its lines, plain text included.
      fSections.erase(it);
      UpdateFile();
      return;
    }
}

void TIniFile::UpdateFile() const
{
  std::string path = Utf16ToUtf8(fFileName);
  // The folder is needed for the final sync. The slash is kept so that "/a.ini" gives "/", and a
  // bare name gives ".".
  size_t slash = path.rfind('/');
  const std::string folder(slash == std::string::npos ? std::string_view(".")
                                                      : std::string_view(path).substr(0, slash + 1));
  // A new file is its owner's alone; an existing one keeps its mode.
  mode_t mode = S_IRUSR | S_IWUSR;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode))
      RaiseCreateError(fFileName, EISDIR);
    mode = info.st_mode & 07777;
  }
  // Placed beside the target because rename works only within one file system; there it swaps the
  // file in one step, and readers see the old or the new content.
  std::string temp = path + ".XXXXXX";
  int handle = ::mkostemp(temp.data(), O_CLOEXEC);
  if (handle < 0)
    RaiseCreateError(fFileName, GetLastOSError());
  std::string text = Compose();
  int32_t error = 0;
  // mkostemp creates the file for its owner alone, so the wanted mode is set explicitly; fchmod is
  // not subject to the umask.
  if (::fchmod(handle, mode) != 0)
    error = GetLastOSError();
  // write may take only part of the data, so done tracks the progress. From here on the first
  // error is kept and the later steps are skipped.
  for (size_t done = 0; error == 0 && done < text.size();) {
    ssize_t n = ::write(handle, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      error = GetLastOSError();
    else
      done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the name on an
  // incomplete file.
  if (error == 0 && ::fsync(handle) != 0)
    error = GetLastOSError();
  // Runs even after an error to release the handle, but does not replace an earlier error code.
  if (::close(handle) != 0 && error == 0)
    error = GetLastOSError();
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0)
    error = GetLastOSError();
  // The target has not been replaced at this point, so removing the temporary file restores the
  // starting state on disk.
  if (error != 0) {
    ::unlink(temp.c_str());
    RaiseCreateError(fFileName, error);
  }
  // Syncing the folder makes the rename itself durable. A folder that cannot be opened for reading
  // is passed over without an error.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    int synced = ::fsync(dir);
    error = synced == 0 ? 0 : GetLastOSError();
    ::close(dir);
    // The new content is already in place here; the exception reports that its durability is not
    // confirmed.
    if (error != 0)
      RaiseCreateError(fFileName, error);
  }
}

}  // namespace quill::platform
