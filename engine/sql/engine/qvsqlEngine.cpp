/*
 * Runs the life cycle of the SQL component: it creates statements for a database, counts and frees
 * them, and loads and saves the statement log settings. The statements form a linked list between
 * fOldestStatement and fNewestStatement, walked here under the engine lock. The same lock guards
 * the two log name strings, while the logging switch is an atomic and needs none. Stopping and
 * destruction both release the log objects and free whatever statements remain. The unit functions
 * at the end register the class once, however often they are called.
 */
#include "engine/sql/engine/qvsqlEngine.h"

#include <utility>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvsrTimeout.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/qvsrServerBaseCursor.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerSession.h"
#include "engine/server/qvsrTimeoutHandling.h"
#include "engine/sql/engine/qvsqlFilterStatements.h"
#include "engine/sql/engine/qvsqlStatement.h"
#include "engine/sql/front/qvSQLTok.h"
#include "engine/sql/statements/qvsdCursorWrapper.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"

namespace quill {

QV_IMPLEMENT_COMPONENT(TqvSqlEngine, TqvBaseSqlEngine)

TqvSqlEngine::TqvSqlEngine(platform::TComponent* aOwner)
    : TqvBaseSqlEngine(aOwner), fEngineLock(std::make_unique<TqvPadlock>()), fStmtLogTableName(u"QueryLog")
{
}

TqvSqlEngine::~TqvSqlEngine() = default;

// The cleanup sits here and not in the destructor because the statements unlink themselves from
// this engine as they are freed, which needs its lock and list still alive. After a normal stop
// the list is already empty and the loop does nothing.
void TqvSqlEngine::BeforeDestruction()
{
  TqvBaseSqlEngine::BeforeDestruction();
  ReleaseLogObjects();
  FreeStatements();
}

void TqvSqlEngine::SetDictionaryMode(TqvSqlPSMDictionaryMode aValue)
{
  CheckInactive();
  fDictionaryMode = aValue;
}

std::u16string TqvSqlEngine::GetStmtLogTableName() const
{
  // Returns a copy made under the lock, so a concurrent setter cannot change the string while it
  // is being read.
  TqvPadlockGuard guard(*fEngineLock);
  return fStmtLogTableName;
}

void TqvSqlEngine::SetStmtLogTableName(std::u16string_view aValue)
{
  TqvPadlockGuard guard(*fEngineLock);
  fStmtLogTableName = aValue;
}

std::u16string TqvSqlEngine::GetStmtLogPathName() const
{
  TqvPadlockGuard guard(*fEngineLock);
  return fStmtLogPathName;
}

void TqvSqlEngine::SetStmtLogPathName(std::u16string_view aValue)
{
  TqvPadlockGuard guard(*fEngineLock);
  fStmtLogPathName = aValue;
}

int32_t TqvSqlEngine::GetStatementCount()
{
  TqvPadlockGuard guard(*fEngineLock);
  int32_t count = 0;
  for (TqvSqlStatement* statement = fNewestStatement; statement; statement = statement->GetOlder())
    ++count;
  return count;
}

// ---------------------------------------------------------------------------
// Statements

TqvErrorCode TqvSqlEngine::CreateStatement(TqvServerDatabase* aDatabase, platform::TObject*& aStatement,
                                           int32_t aTimeout)
{
  // Cleared before the check, so a caller that catches the cast error holds nullptr and not a
  // stale pointer.
  aStatement = nullptr;
  if (!aDatabase)
    throw platform::EInvalidCast(u"Invalid class typecast");
  aStatement = platform::Create<TqvSqlStatement>(this, static_cast<uint32_t>(aTimeout), aDatabase);
  return qvErrNone;
}

void TqvSqlEngine::DoStop()
{
  ReleaseLogObjects();
  TqvBaseSqlEngine::DoStop();
  FreeStatements();
}

void TqvSqlEngine::FreeStatements()
{
  // The head is read again on each pass, so the loop ends only because freeing a statement moves
  // fOldestStatement on to the next one.
  TqvPadlockGuard guard(*fEngineLock);
  // Each statement unlinks itself as it goes.
  while (TqvSqlStatement* oldest = fOldestStatement)
    oldest->Free();
}

// ---------------------------------------------------------------------------
// Settings

void TqvSqlEngine::DefineSettings(TqvSettingList& aList)
{
  TqvBaseSqlEngine::DefineSettings(aList);
  aList.push_back(std::make_unique<TqvBaseSetting>(kStmtLogTableName, kStmtLogTableName,
                                                   platform::Variant(std::u16string()), qvSettingKindText));
  aList.push_back(std::make_unique<TqvBaseSetting>(kStmtLogPathName, kStmtLogPathName,
                                                   platform::Variant(std::u16string()), qvSettingKindText));
  aList.push_back(std::make_unique<TqvBaseSetting>(kStmtLogging, kStmtLogging, platform::Variant(std::u16string()),
                                                   qvSettingKindBoolean));
}

void TqvSqlEngine::ApplySettings(const TqvSettingValues& aSource)
{
  TqvBaseSqlEngine::ApplySettings(aSource);
  // The current value goes in as the fallback for a name the source does not hold. Getter and
  // setter each take the lock for themselves, so the table and path names do not change as one
  // step.
  SetStmtLogTableName(aSource.Read(kStmtLogTableName, platform::Variant(GetStmtLogTableName())).AsString());
  SetStmtLogPathName(aSource.Read(kStmtLogPathName, platform::Variant(GetStmtLogPathName())).AsString());
  SetStmtLogging(aSource.Read(kStmtLogging, platform::Variant(GetStmtLogging())).AsBoolean());
}

void TqvSqlEngine::SaveSettings(TqvSettingValues& aTarget)
{
  TqvBaseSqlEngine::SaveSettings(aTarget);
  aTarget.Write(kStmtLogTableName, platform::Variant(GetStmtLogTableName()));
  aTarget.Write(kStmtLogPathName, platform::Variant(GetStmtLogPathName()));
  aTarget.Write(kStmtLogging, platform::Variant(GetStmtLogging()));
}

// ---------------------------------------------------------------------------
// Unit

namespace {

int gSqlEngineRegistrations = 0;

}  // namespace

void InitializeSqlEngineUnit()
{
  // The old count is tested, so only the first call registers; a second call just raises the count
  // to 2.
  if (gSqlEngineRegistrations++ == 0) {
    qvsqlFilterStatementsInitialize();
    TqvRegisterableComponent::RegisterClass(TqvSqlEngine::ClassInfo);
  }
}

void FinalizeSqlEngineUnit()
{
  // After two initializations the first call here takes the count from 2 to 1 and the second
  // unregisters, in reverse order of the setup. A surplus call leaves the count at 0.
  if (gSqlEngineRegistrations > 0 && --gSqlEngineRegistrations == 0) {
    TqvRegisterableComponent::UnregisterClass(TqvSqlEngine::ClassInfo);
    qvsqlFilterStatementsFinalize();
  }
}

}  // namespace quill
