/*
 * Reads the update description strictly and holds the rules for versions and file names.
 * VersionNumbers is the one place that knows the version format: IsVersionText asks whether it
 * yields anything, and CompareVersions compares what it yields. ParseUpdateDescription goes
 * through the text line by line and throws at the first violation, so a caller gets a complete
 * description or none.
 */
#include "app/WebUpdateInfo.h"

#include <cstdint>

#include "platform/SysUtils.h"

namespace tasklore {

namespace pl = quill::platform;

namespace {

constexpr int kMaxVersionParts = 4;
// The largest value, 999999999, fits in uint32_t, so the conversion needs no overflow test.
constexpr size_t kMaxVersionNumberDigits = 9;

// An empty result means malformed, as a valid text has at least one number. "3.13" gives {3, 13};
// "", "3." and "3..1" give {}.
std::vector<uint32_t> VersionNumbers(std::u16string_view aText)
{
  std::vector<uint32_t> numbers;
  size_t at = 0;
  for (;;) {
    size_t dot = aText.find(u'.', at);
    std::u16string_view part = aText.substr(at, dot == std::u16string_view::npos ? dot : dot - at);
    if (part.empty() || part.size() > kMaxVersionNumberDigits)
      return {};
    uint32_t value = 0;
    for (char16_t c : part) {
      if (c < u'0' || c > u'9')
        return {};
      value = value * 10 + static_cast<uint32_t>(c - u'0');
    }
    numbers.push_back(value);
    if (numbers.size() > kMaxVersionParts)
      return {};
    if (dot == std::u16string_view::npos)
      return numbers;
    at = dot + 1;
  }
}

[[noreturn]] void Invalid(std::u16string_view aWhat, int aLine)
{
  throw pl::EConvertError(pl::Format(u"Invalid update description, line %d: %s", {aLine, std::u16string(aWhat)}));
}

}  // namespace

bool IsVersionText(std::u16string_view aText)
{
  return !VersionNumbers(aText).empty();
}

int CompareVersions(std::u16string_view a, std::u16string_view b)
{
  std::vector<uint32_t> x = VersionNumbers(a), y = VersionNumbers(b);
  // Padding to four makes the lengths equal: "3.13" as {3, 13, 0, 0} against "3.2.1" as {3, 2, 1,
  // 0} is decided by 13 > 2.
  x.resize(kMaxVersionParts, 0);
  y.resize(kMaxVersionParts, 0);
  for (int i = 0; i < kMaxVersionParts; ++i)
    if (x[i] != y[i])
      return x[i] < y[i] ? -1 : 1;
  return 0;
}

bool IsPlainFileName(std::u16string_view aName)
{
  // Two dots are refused anywhere in the name, so "a..b" fails too.
  if (aName.empty() || aName == u"." || aName.find(u"..") != std::u16string_view::npos)
    return false;
  for (char16_t c : aName)
    if (c == u'/' || c == u'\\' || c < 0x20 || c == 0x7F)
      return false;
  return true;
}

TUpdateDescription ParseUpdateDescription(std::string_view aBytes)
{
  if (aBytes.size() > kMaxUpdateDescriptionSize)
    Invalid(u"too large", 0);
  if (aBytes.starts_with("\xEF\xBB\xBF"))
    aBytes.remove_prefix(3);
  TUpdateDescription description;
  bool hasVersion = false, hasNew = false;
  std::u16string text = pl::Utf8ToUtf16(aBytes);
  size_t at = 0;
  // After a final line feed, at equals the size and one more, empty line is read and skipped.
  // Without it, at ends one past the size and stops the loop.
  for (int line = 1; at <= text.size(); ++line) {
    size_t end = text.find(u'\n', at);
    if (end == std::u16string::npos)
      end = text.size();
    std::u16string_view raw(text.data() + at, end - at);
    at = end + 1;
    if (raw.ends_with(u'\r'))
      raw.remove_suffix(1);
    std::u16string trimmed = pl::Trim(raw);
    if (trimmed.empty() || trimmed[0] == u'#' || trimmed[0] == u';')
      continue;
    size_t equals = trimmed.find(u'=');
    if (equals == std::u16string::npos)
      Invalid(u"no \"=\"", line);
    std::u16string key = pl::Trim(std::u16string_view(trimmed).substr(0, equals));
    std::u16string value = pl::Trim(std::u16string_view(trimmed).substr(equals + 1));
    if (pl::SameText(key, u"Version")) {
      if (hasVersion)
        Invalid(u"second version", line);
      if (!IsVersionText(value))
        Invalid(u"malformed version", line);
      description.Version = value;
      hasVersion = true;
    } else if (pl::SameText(key, u"New")) {
      // Tests the flag and not the text, so that an empty first "New" line still keeps its place.
      if (hasNew)
        description.WhatsNew += u'\n';
      description.WhatsNew += value;
      hasNew = true;
    } else if (pl::SameText(key, u"File")) {
      if (!IsPlainFileName(value))
        Invalid(u"refused file name", line);
      // Compared exactly: names that differ only in case count as two files.
      for (const std::u16string& file : description.Files)
        if (file == value)
          Invalid(u"file named twice", line);
      description.Files.push_back(value);
    }
  }
  if (!hasVersion)
    Invalid(u"no version", 0);
  return description;
}

}  // namespace tasklore
