/*
 * Carries one SET PASSWORDS statement: a mode and an optional list are collected, copied,
 * compared, stored and printed, and Bind turns them into calls on the database proxy. SetDatabase
 * must have reached the node before that, since Bind asserts a proxy. An absent list and an empty
 * one differ for IsEqual, but Bind and the stored form treat them alike.
 */
#include "engine/sql/statements/qvsqlBasePasswords.h"

#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"

namespace quill {

QV_IMPLEMENT_SQL_NODE(TqvSqlSetPasswords, TqvSqlRootNode)

void TqvSqlSetPasswords::AddPassword(std::u16string aText)
{
  if (!fPasswords)
    fPasswords.emplace();
  fPasswords->push_back(std::move(aText));
}

void TqvSqlSetPasswords::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlSetPasswords>(aSource);
  TqvSqlRootNode::Assign(aSource);
  fMode = source.fMode;
  fPasswords = source.fPasswords;
}

bool TqvSqlSetPasswords::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlSetPasswords>(aOther);
  if (!other)
    return false;
  if (!fPasswords && !other->fPasswords)
    return fMode == other->fMode;
  if (!fPasswords || !other->fPasswords)
    return false;
  return *fPasswords == *other->fPasswords;
}

void TqvSqlSetPasswords::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fMode = aReader.ReadInt32();
  // Modes 0 to 3 pass; a stored 4 is refused here instead of reaching Bind's default case, which
  // does nothing.
  if (fMode < kClear || fMode > kReplace)
    TqvSqlPSMReader::RaiseIncompatible();
  // AddPassword appends, so a node that is loaded again must drop its old list first. A count of 0
  // leaves the list absent, not empty.
  fPasswords.reset();
  int32_t count = aReader.ReadCount(4);
  for (int32_t i = 0; i < count; ++i)
    AddPassword(aReader.ReadAnsiString());
}

void TqvSqlSetPasswords::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  // Stored trees (routines) never hold a password: a list is refused
  // before anything is written. Trees stored with one still load.
  if (fPasswords && !fPasswords->empty())
    throw EqvInternalSQLException(u"SET PASSWORDS with passwords cannot be stored in a routine");
  aWriter.WriteInt32(fMode);
  aWriter.WriteInt32(fPasswords ? static_cast<int32_t>(fPasswords->size()) : 0);
  if (fPasswords)
    for (const std::u16string& password : *fPasswords)
      aWriter.WriteAnsiString(password);
}

std::u16string TqvSqlSetPasswords::ToString() const
{
  std::u16string text = u"SET PASSWORDS";
  if (fPasswords) {
    // kReplace adds no keyword: with two passwords it prints SET PASSWORDS '***', '***'.
    if (fMode == kAdd)
      text += u" ADD";
    else if (fMode == kRemove)
      text += u" REMOVE";
    // The text goes into plan logs: the passwords stay out of it.
    for (size_t i = 0; i < fPasswords->size(); ++i)
      text += i == 0 ? u" '***'" : u", '***'";
  }
  return text;
}

void TqvSqlSetPasswords::Bind(bool aPrepareOnly, TqvSqlContext& aContext)
{
  IqvSqlDatabaseProxy* database = GetDatabase();
  platform::Assert(database != nullptr);
  static const std::vector<std::u16string> kNone;
  // The static empty vector lets an absent list be passed by reference without a copy.
  const std::vector<std::u16string>& list = fPasswords ? *fPasswords : kNone;
  switch (fMode) {
    case kClear:
      database->ClearPasswords();
      break;
    case kAdd:
      database->AddPasswords(list);
      break;
    case kRemove:
      database->RemovePasswords(list);
      break;
    case kReplace:
      // Clearing comes first; the other way round the new passwords would be cleared too.
      database->ClearPasswords();
      database->AddPasswords(list);
      break;
    default:
      break;
  }
}

void qvsqlBasePasswordsInitialize()
{
  // Before this has run, CreateSqlNodeByClassName raises for a stored tree that names this class.
  RegisterSqlNodeClass(TqvSqlSetPasswords::ClassInfo);
}

}  // namespace quill
