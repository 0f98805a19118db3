// Settings files in the INI form: sections "[Name]" holding "key=value"
// lines. The whole file is held in memory; every change writes it back at
// once, so the file on disk is always current.
//
// File form: UTF-8 (a leading byte-order mark is skipped), lines ended by LF
// (a CR before it is dropped). A line whose first non-blank character is "["
// opens the section named up to the next "]", blanks around the name
// dropped. A line holding "=" is a key (the text before the first "=",
// blanks around it dropped) and its value (everything after the first "=",
// verbatim, so a stored blank reads back as a blank). Blank lines are not
// kept; other lines (comments) are kept in place. Lines before the first
// section belong to a section without a name. Written back: the sections in
// their order, each "[Name]" and its lines in their order, a blank line
// between two sections.
//
// Section and key names are compared ignoring case (Unicode simple case
// folding). A new key is added at the end of its section, a new section at
// the end of the file; the order of everything else is kept.
//
// Writing: the file is rewritten into a temporary file beside it, synced,
// and renamed over it, then the folder is synced; a new file gets mode 0600
// (the file may hold passwords), an existing one keeps its mode. A failed
// write raises EFCreateError and leaves the old file as it was. A missing
// file reads as empty; one that exists and cannot be read raises EFOpenError.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quill::platform {

class TIniFile {
 public:
  explicit TIniFile(std::u16string_view aFileName);

  const std::u16string& FileName() const { return fFileName; }

  // The value of the key; aDefault when the section or the key is missing.
  std::u16string ReadString(std::u16string_view aSection, std::u16string_view aKey,
                            std::u16string_view aDefault) const;
  // Sets the value (adding the section and the key when missing) and writes
  // the file. A name or value that the file form cannot hold (a line break
  // anywhere, "]" in a section name, "=" in a key or a key beginning with
  // "[") would come back as other lines: it raises EConvertError naming the
  // key (never the value), and nothing is written.
  void WriteString(std::u16string_view aSection, std::u16string_view aKey, std::u16string_view aValue);
  bool SectionExists(std::u16string_view aSection) const;
  bool ValueExists(std::u16string_view aSection, std::u16string_view aKey) const;
  // The names of the sections, and the keys of one section, in file order.
  std::vector<std::u16string> ReadSections() const;
  std::vector<std::u16string> ReadSection(std::u16string_view aSection) const;
  // Remove a key or a whole section and write the file (nothing is written
  // when there was nothing to remove).
  void DeleteKey(std::u16string_view aSection, std::u16string_view aKey);
  void EraseSection(std::u16string_view aSection);
  // Writes the file as it is held.
  void UpdateFile() const;

 private:
  struct TLine {
    bool IsKey = false;
    std::u16string Key;   // or the whole line of a comment
    std::u16string Value;
  };
  struct TSection {
    std::u16string Name;
    std::vector<TLine> Lines;
  };

  const TSection* FindSection(std::u16string_view aName) const;
  TSection* FindSection(std::u16string_view aName);
  void Parse(std::string_view aText);
  std::string Compose() const;

  std::u16string fFileName;
  std::vector<TSection> fSections;
};

}  // namespace quill::platform
