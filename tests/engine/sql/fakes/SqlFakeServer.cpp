/*
 * Keeps options per owner under upper-case names and answers lookups by climbing from an owner
 * through its parents. Setting and deleting touch just the owner called, so an inherited value can
 * be hidden but not removed from below. The executing statement wires four such owners together
 * and reports its database's transaction level.
 */
#include "tests/engine/sql/fakes/SqlFakeServer.h"

#include "engine/foundation/qvllBde.h"
#include "platform/SysUtils.h"
#include "tests/engine/sql/fakes/SqlFakeDatabase.h"

namespace quill::sqltest {

TqvErrorCode TFakeOptionOwner::InternalSetOption(std::u16string_view aName, std::u16string_view aValue)
{
  if (fLog)
    fLog->push_back(u"SetOption " + fName + u" " + std::u16string(aName) + u"=" + std::u16string(aValue));
  fOptions[platform::UpperCase(aName)] = std::u16string(aValue);
  return 0;
}

TqvErrorCode TFakeOptionOwner::InternalDeleteOption(std::u16string_view aName)
{
  if (fLog)
    fLog->push_back(u"DeleteOption " + fName + u" " + std::u16string(aName));
  // An option that is merely inherited also gives qvErrObjNotFound, since the parents are not
  // searched here.
  return fOptions.erase(platform::UpperCase(aName)) ? 0 : qvErrObjNotFound;
}

bool TFakeOptionOwner::OwnOption(std::u16string_view aName, std::u16string& aValue) const
{
  auto it = fOptions.find(platform::UpperCase(aName));
  if (it == fOptions.end())
    return false;
  aValue = it->second;
  return true;
}

TqvErrorCode TFakeOptionOwner::InternalGetOption(std::u16string_view aName, std::u16string& aValue)
{
  // The nearest owner wins: a value set on the statement hides one of the same name on the
  // session.
  for (TFakeOptionOwner* owner = this; owner; owner = owner->fParent)
    if (owner->OwnOption(aName, aValue))
      return 0;
  return qvErrObjNotFound;
}

// Each owner keeps a pointer to its parent member, so copying this object would leave the copy's
// owners pointing into the original.
TFakeExecutingStatement::TFakeExecutingStatement(TCallLog* aLog, TFakeDatabase* aDatabase)
    : fSession(u"session", nullptr, aLog),
      fDatabase(u"database", &fSession, aLog),
      fTransContext(u"transcontext", &fDatabase, aLog),
      fStatement(u"statement", &fDatabase, aLog),
      fDatabaseProxy(aDatabase)
{
}

TFakeOptionOwner& TFakeExecutingStatement::Owner(TqvSqlOptionOwnerKind aKind)
{
  switch (aKind) {
    case TqvSqlOptionOwnerKind::Statement:
      return fStatement;
    case TqvSqlOptionOwnerKind::Database:
      return fDatabase;
    case TqvSqlOptionOwnerKind::TransContext:
      return fTransContext;
    case TqvSqlOptionOwnerKind::Session:
      break;
  }
  return fSession;
}

IqvSqlOptionOwner* TFakeExecutingStatement::GetOptionOwner(TqvSqlOptionOwnerKind aKind)
{
  return &Owner(aKind);
}

TqvErrorCode TFakeExecutingStatement::TransactionGetLevel(int32_t& aLevel)
{
  int32_t level = fDatabaseProxy ? fDatabaseProxy->TransactionLevel() : 0;
  // Level 0 means no transaction; aLevel is then left unchanged.
  if (level == 0)
    return qvErrNoActiveTran;
  aLevel = level;
  return 0;
}

}  // namespace quill::sqltest
