// The update description "tasklore.INF" that the update server offers under
// "/download/tasklore/": which version is there, what is new in it, and
// which files make it up.
//
// Form: UTF-8 text (a leading byte-order mark is skipped), at most 64 KiB,
// one entry per line, lines ended by LF (a CR before it is dropped). Blank
// lines and lines whose first non-blank character is "#" or ";" are
// comments. Every other line is "key=value": the key is the text before the
// first "=" (blanks around it dropped, case ignored), the value the text
// after it (blanks around it dropped).
//
//   Version=3.13              the offered version: 1 to 4 decimal numbers
//                             separated by "."; exactly once
//   New=Neuer Projektfilter   one line of "what's new"; the lines in order
//   File=tasklore             a file that replaces the one of the same name
//   File=tasklore.rav         beside the program; in order, each name once
//
// A file name is a plain name: not empty, not "." or "..", without "/",
// "\", "..", and without control characters, so no file outside the
// program folder can ever be named. Keys other than these three are
// skipped, so later descriptions may add some. A line without "=", a
// missing or doubled or malformed version, and a refused or doubled file
// name make the whole description invalid (EConvertError).
//
// Example:
//   # Tasklore 3.13
//   Version=3.13
//   New=Projekte lassen sich umbenennen.
//   File=tasklore
//   File=tasklore.rav
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tasklore {

inline constexpr size_t kMaxUpdateDescriptionSize = 64 * 1024;

struct TUpdateDescription {
  std::u16string Version;
  std::u16string WhatsNew;  // the "New" lines joined by "\n"
  std::vector<std::u16string> Files;
};

// Reads the description; raises EConvertError naming what is wrong.
TUpdateDescription ParseUpdateDescription(std::string_view aBytes);
// Whether aName may be fetched and placed beside the program.
bool IsPlainFileName(std::u16string_view aName);
// Whether aText is a version of the form above.
bool IsVersionText(std::u16string_view aText);
// Compares two versions number by number, a missing number counting as 0
// ("3.12" equals "3.12.0" and is newer than "3.2"): <0, 0 or >0. Both
// must satisfy IsVersionText.
int CompareVersions(std::u16string_view a, std::u16string_view b);

}  // namespace tasklore
