/*
 * Judges table, child-table and alias names, and tells from a name's shape whether it asks for a
 * temporary or in-memory table. CheckQualifiedTableName splits at the first colon and hands the
 * two halves to CheckTableName and CheckChildTableName. Identifier rules are left to
 * qvCheckIdentifier, and RequiredName has the last word on empty names. The shape tests do not
 * check that a name is valid.
 */
#include "engine/foundation/qvsrNameChecks.h"

#include <string>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvllUtils.h"

namespace quill {

namespace {

constexpr char16_t kChildSeparator = u':';

// An error of an empty name that is required is "no such table" (or, for an
// alias, aMissing).
TqvErrorCode RequiredName(TqvErrorCode aCode, std::u16string_view aName, bool aRequired,
                          TqvErrorCode aMissing = qvErrNoSuchTable)
{
  // Only an error is ever replaced: qvErrNone passes through even when the name is empty.
  return aCode != qvErrNone && aRequired && aName.empty() ? aMissing : aCode;
}

// aCount "#" characters, then one that is not "#".
bool HasHashPrefix(std::u16string_view aName, size_t aCount) noexcept
{
  // A character must follow the prefix, so "##" alone fails for a count of 2. "##T" passes for 2
  // but fails for 1, because its second character is again "#".
  if (aName.size() <= aCount)
    return false;
  for (size_t i = 0; i < aCount; ++i)
    if (aName[i] != u'#')
      return false;
  return aName[aCount] != u'#';
}

}  // namespace

TqvErrorCode CheckTableName(std::u16string_view aName, bool aRequired, bool aAllowReserved)
{
  TqvErrorCode code;
  if (aName.find(kChildSeparator) != std::u16string_view::npos) {
    // Checked before a public operation's frame: a text that cannot be made
    // leaves the code without it.
    code = qvErrInvalidTableName;
    try {
      EqvBaseException::SetPendingError(
          code, std::u16string(qvStandardTextMarker) + u" Child name separators \":\" are not allowed.");
    } catch (...) {
    }
  } else if (aName.size() > 2 && aName.front() == u'<' && aName.back() == u'>') {
    // "<Tmp>" is checked as "Tmp", while "<>" is too short for this branch and is checked with its
    // brackets.
    code = qvCheckIdentifier(aName.substr(1, aName.size() - 2), qvErrInvalidTableName, false, aAllowReserved);
  } else {
    code = qvCheckIdentifier(aName, qvErrInvalidTableName, false, aAllowReserved);
  }
  return RequiredName(code, aName, aRequired);
}

TqvErrorCode CheckChildTableName(std::u16string_view aName)
{
  for (;;) {
    // On the last part find gives npos, and substr(0, npos) then takes all that is left. An empty
    // part, as in "A::B", is still checked as an identifier.
    const size_t colon = aName.find(kChildSeparator);
    const std::u16string_view head = aName.substr(0, colon);
    if (head != u"." && head != u"..") {
      const TqvErrorCode code = qvCheckIdentifier(head, qvErrInvalidTableName, false, true);
      if (code != qvErrNone)
        return code;
    }
    if (colon == std::u16string_view::npos)
      return qvErrNone;
    aName = aName.substr(colon + 1);
  }
}

TqvErrorCode CheckQualifiedTableName(std::u16string_view aName, bool aRequired, bool aAllowReserved)
{
  const size_t colon = aName.find(kChildSeparator);
  // Passed as not required because the requirement concerns the whole name: ":Lines" has an empty
  // head but is not an empty name, so it keeps the head's own error.
  TqvErrorCode code = CheckTableName(aName.substr(0, colon), false, aAllowReserved);
  if (code == qvErrNone && colon != std::u16string_view::npos)
    code = CheckChildTableName(aName.substr(colon + 1));
  return RequiredName(code, aName, aRequired);
}

TqvErrorCode CheckAliasName(std::u16string_view aName, bool aRequired)
{
  return RequiredName(qvCheckIdentifier(aName, qvErrInvalidAliasName, false, true), aName, aRequired, qvErrUnknownDb);
}

bool IsLocalTempTableName(std::u16string_view aName) noexcept
{
  return HasHashPrefix(aName, 1);
}

bool IsGlobalTempTableName(std::u16string_view aName) noexcept
{
  return HasHashPrefix(aName, 2);
}

bool IsInMemoryTableName(std::u16string_view aName) noexcept
{
  return (aName.size() >= 3 && aName.front() == u'<' && aName.back() == u'>') || HasHashPrefix(aName, 3);
}

}  // namespace quill
