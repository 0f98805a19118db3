/*
 * Runs names through the checks for tables, aliases, child paths and qualified paths, which return
 * an error code, with 0 for a valid name, and through the predicates that tell kinds of temporary
 * tables apart. The cases stand in tables, and the failing name is printed with a mismatch. The
 * last test covers the detail a failed check leaves behind for the exception built after it.
 */
#include "engine/foundation/qvsrNameChecks.h"

#include <string>

#include <gtest/gtest.h>

#include "engine/foundation/qvllException.h"
#include "platform/SysUtils.h"

namespace quill {
namespace qvsrNameChecks_test {
namespace {

// One call and its expected code. In these tables Required changes the outcome only for an empty
// name, where it selects the "no such" or "unknown" code instead of the "invalid" one.
struct TNameCase {
  const char16_t* Name;
  bool Required;
  bool AllowReserved;
  TqvErrorCode Expected;
};

TEST(NameChecks, TableNames)
{
  // A name in angle brackets is judged by what is inside: <$Sys> counts as reserved just like
  // $Sys, and < x> fails for its leading space.
  const TNameCase cases[] = {
      {u"Orders", true, false, 0},
      {u"<Orders>", true, false, 0},
      {u"<$Sys>", true, true, 0},
      {u"<$Sys>", true, false, qvErrInvalidTableName},
      {u"$Sys", true, false, qvErrInvalidTableName},
      {u"#Temp", true, false, 0},
      {u"<>", true, false, qvErrInvalidTableName},  // two characters: checked as it is
      {u"< x>", true, false, qvErrInvalidTableName},
      {u"Orders:Lines", true, false, qvErrInvalidTableName},
      {u"a,b", true, false, qvErrInvalidTableName},
      {u"", true, false, qvErrNoSuchTable},
      {u"", false, false, qvErrInvalidTableName},
  };
  for (const TNameCase& c : cases)
    EXPECT_EQ(CheckTableName(c.Name, c.Required, c.AllowReserved), c.Expected) << platform::Utf16ToUtf8(c.Name);
}

TEST(NameChecks, AliasNames)
{
  // CheckAliasName takes no reserved flag, so the third column is not used here.
  const TNameCase cases[] = {
      {u"Data", true, false, 0},
      {u"$Data", true, false, 0},  // reserved names are allowed
      {u" Data", true, false, qvErrInvalidAliasName},
      {u"a:b", false, false, qvErrInvalidAliasName},
      {u"", true, false, qvErrUnknownDb},
      {u"", false, false, qvErrInvalidAliasName},
  };
  for (const TNameCase& c : cases)
    EXPECT_EQ(CheckAliasName(c.Name, c.Required), c.Expected) << platform::Utf16ToUtf8(c.Name);
}

TEST(NameChecks, TemporaryAndInMemoryNames)
{
  struct TKindCase {
    const char16_t* Name;
    bool Local, Global, InMemory;
  };
  // The number of leading # signs decides: one is local, two global, three in memory, and four
  // none of these. A prefix with nothing after it is no match, and #<a> is local because its first
  // character counts before the brackets.
  const TKindCase cases[] = {
      {u"#a", true, false, false},       {u"##a", false, true, false},   {u"###a", false, false, true},
      {u"####a", false, false, false},   {u"#", false, false, false},    {u"##", false, false, false},
      {u"###", false, false, false},     {u"<a>", false, false, true},   {u"<>", false, false, false},
      {u"Orders", false, false, false},  {u"#<a>", true, false, false},  {u"", false, false, false},
  };
  for (const TKindCase& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Name));
    EXPECT_EQ(IsLocalTempTableName(c.Name), c.Local);
    EXPECT_EQ(IsGlobalTempTableName(c.Name), c.Global);
    EXPECT_EQ(IsInMemoryTableName(c.Name), c.InMemory);
  }
}

TEST(NameChecks, ChildPathsAndQualifiedNames)
{
  // The path is split at colons and each part must be valid, so "Lines:" fails for its empty last
  // part and "Lines: x" for the space that starts the second. Reserved names pass without a flag.
  const std::pair<const char16_t*, TqvErrorCode> children[] = {
      {u".", 0},           {u"..", 0},          {u"..:..:Lines", 0}, {u"Lines:Notes", 0},
      {u"$Hidden", 0},     {u"Lines:", qvErrInvalidTableName},        {u"", qvErrInvalidTableName},
      {u"Lines: x", qvErrInvalidTableName},
  };
  for (const auto& [path, expected] : children)
    EXPECT_EQ(CheckChildTableName(path), expected) << platform::Utf16ToUtf8(path);

  // The first part follows the table rules, including the reserved flag, and the rest follow the
  // child rules. Only a wholly empty name can give qvErrNoSuchTable; ":Lines" is invalid although
  // a name is required.
  const TNameCase qualified[] = {
      {u"Orders", true, false, 0},
      {u"Orders:Lines:..:Payments", true, false, 0},
      {u"<Orders>:Lines", true, false, 0},
      {u"Orders:", true, false, qvErrInvalidTableName},
      {u":Lines", true, false, qvErrInvalidTableName},
      {u"$Sys:Lines", true, false, qvErrInvalidTableName},
      {u"$Sys:Lines", true, true, 0},
      {u"", true, false, qvErrNoSuchTable},
      {u"", false, false, qvErrInvalidTableName},
  };
  for (const TNameCase& c : qualified)
    EXPECT_EQ(CheckQualifiedTableName(c.Name, c.Required, c.AllowReserved), c.Expected)
        << platform::Utf16ToUtf8(c.Name);
}

TEST(NameChecks, TheReasonIsLeftForTheException)
{
  ASSERT_EQ(CheckTableName(u"Orders:Lines", true, false), qvErrInvalidTableName);
  // The exception gets nothing but the code, yet its message holds the detail, so it has to be
  // built right after the failed check.
  EqvBaseException colon(qvErrInvalidTableName);
  EXPECT_EQ(colon.GetErrorMessage(), u"Invalid table name. Child name separators \":\" are not allowed.");
  // Here the colon is a legal separator, so the message must name the comma in the second part and
  // carry nothing over from the check before.
  ASSERT_EQ(CheckQualifiedTableName(u"Orders:a,b", true, false), qvErrInvalidTableName);
  EqvBaseException character(qvErrInvalidTableName);
  EXPECT_EQ(character.GetErrorMessage(), u"Invalid table name. \",\" is not a valid character.");
}

}  // namespace
}  // namespace qvsrNameChecks_test
}  // namespace quill
