/*
 * Carries out the alias statements by passing them on to the server session behind the statement's
 * database, whose result code becomes the statement's own. Execute finds that session through
 * Session(), works out the path and the check-path flag, and makes the alias call. A FROM MEMORY
 * path is made at execution by SqlNewMemoryAliasPath, whose counter is shared by the whole process
 * under a mutex. The remaining methods copy, compare, print and stream the nodes; a save and its
 * load must agree on field order.
 */
#include "engine/sql/ddl/qvsqlDataDefAlias.h"

#include <mutex>

#include "engine/foundation/qvllBde.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsdServerEngine.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/Clock.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlAliasStatement, TqvSqlRootNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlCREATEALIAS, TqvSqlAliasStatement)
QV_IMPLEMENT_SQL_NODE(TqvSqlALTERALIAS, TqvSqlAliasStatement)
QV_IMPLEMENT_SQL_NODE(TqvSqlDROPALIAS, TqvSqlAliasStatement)

namespace {

// The check-path flag: ENFORCE with a path on disk (not empty, not "#").
bool CheckPath(bool aEnforce, std::u16string_view aPath)
{
  // The empty test must come before front(), which is undefined on an empty view. With ENFORCE,
  // "D:\data" gives true and "#memorydb5" gives false, since an in-memory folder has no directory
  // on disk to check.
  return aEnforce && !aPath.empty() && aPath.front() != u'#';
}

}  // namespace

// Takes the low 32 bits of the clock, then moves past the last count if the clock has not
// advanced. With last = 1000 and the clock still at 1000, the difference is 0 and the result is
// "#memorydb1001"; a further call at clock 1001 again finds 0 and gives 1002.
std::u16string SqlNewMemoryAliasPath()
{
  static std::mutex lock;
  // Tells the first call apart, when last is no real count yet. Without it a first clock value of
  // 3000000000 would read as negative against 0 and be replaced by 1.
  static bool any = false;
  static uint32_t last = 0;
  uint32_t count = static_cast<uint32_t>(platform::GetTickCount64());
  {
    // The clock was read before the lock, so a thread that waited here may hold an older count
    // than the one just handed out. The signed comparison below catches that case too.
    std::lock_guard<std::mutex> guard(lock);
    // Not after the last count handed out (the clock repeated within a
    // millisecond): the next free number. The comparison wraps with the
    // 32-bit count.
    if (any && static_cast<int32_t>(count - last) <= 0)
      count = last + 1;
    last = count;
    any = true;
  }
  // Widened to 64 bits so that a count above 2147483647 prints as a positive number.
  return u"#memorydb" + platform::IntToStr(static_cast<int64_t>(count));
}

// Walks from the statement's database proxy to its server database and on to the session. A
// database that is missing or of another proxy class makes the cast give null, which the first
// assertion catches. The returned reference is borrowed; the statement does not own the session.
TqvAbstractSession& TqvSqlAliasStatement::Session() const
{
  auto* proxy = dynamic_cast<TqvSqlDatabaseProxy*>(GetDatabase());
  platform::Assert(proxy != nullptr);
  TqvServerDatabase* database = proxy->GetServerDatabase();
  platform::Assert(database != nullptr);
  TqvAbstractSession* session = database->GetSession();
  platform::Assert(session != nullptr);
  return *session;
}

// ---------------------------------------------------------------------------
// TqvSqlCREATEALIAS

void TqvSqlCREATEALIAS::Assign(const TqvSqlNode& aSource)
{
  // The in-memory flag is copied, not a generated path, so the copy makes a folder of its own when
  // it is executed.
  const auto& source = AssignSource<TqvSqlCREATEALIAS>(aSource);
  TqvSqlAliasStatement::Assign(aSource);
  fName = source.fName;
  fPath = source.fPath;
  fEnforce = source.fEnforce;
  fInMemory = source.fInMemory;
}

bool TqvSqlCREATEALIAS::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlCREATEALIAS>(aOther);
  return other && platform::SameText(GetAliasName(), other->GetAliasName()) &&
         platform::SameText(GetPath(), other->GetPath()) && fEnforce == other->fEnforce &&
         fInMemory == other->fInMemory;
}

// Reads in the order SaveToPSM writes: name, path, enforce. SetText drops the parser token, so a
// loaded statement has text but no position in the SQL.
void TqvSqlCREATEALIAS::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fName.SetText(aReader.ReadAnsiString());
  fPath.SetText(aReader.ReadAnsiString());
  fEnforce = aReader.ReadBoolean();
}

void TqvSqlCREATEALIAS::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(GetAliasName());
  aWriter.WriteAnsiString(GetPath());
  aWriter.WriteBoolean(fEnforce);
}

std::u16string TqvSqlCREATEALIAS::ToString() const
{
  return u"CREATE ALIAS " + GetAliasName() + u" FROM " + GetPath() + (fEnforce ? u" ENFORCE" : u"");
}

// The path is made here rather than at parsing, so running a FROM MEMORY statement twice gives two
// different folders. CheckPath sees the path really used, so a generated one is not looked for on
// disk even with ENFORCE.
TqvErrorCode TqvSqlCREATEALIAS::Execute(TqvSqlContext&, TqvSqlExecResult&)
{
  TqvAbstractSession& session = Session();
  const std::u16string path = fInMemory ? SqlNewMemoryAliasPath() : GetPath();
  return session.AliasAdd(GetAliasName(), path, CheckPath(fEnforce, path));
}

// ---------------------------------------------------------------------------
// TqvSqlALTERALIAS

void TqvSqlALTERALIAS::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlALTERALIAS>(aSource);
  TqvSqlAliasStatement::Assign(aSource);
  fName = source.fName;
  fNewName = source.fNewName;
  fPath = source.fPath;
  fEnforce = source.fEnforce;
  fInMemory = source.fInMemory;
}

bool TqvSqlALTERALIAS::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlALTERALIAS>(aOther);
  return other && platform::SameText(GetAliasName(), other->GetAliasName()) &&
         platform::SameText(GetNewName(), other->GetNewName()) && platform::SameText(GetPath(), other->GetPath()) &&
         fEnforce == other->fEnforce && fInMemory == other->fInMemory;
}

// The new name sits between the alias name and the path, as in SaveToPSM; all three are strings,
// so a swapped order would load without an error and mix them up.
void TqvSqlALTERALIAS::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fName.SetText(aReader.ReadAnsiString());
  fNewName.SetText(aReader.ReadAnsiString());
  fPath.SetText(aReader.ReadAnsiString());
  fEnforce = aReader.ReadBoolean();
}

void TqvSqlALTERALIAS::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(GetAliasName());
  aWriter.WriteAnsiString(GetNewName());
  aWriter.WriteAnsiString(GetPath());
  aWriter.WriteBoolean(fEnforce);
}

std::u16string TqvSqlALTERALIAS::ToString() const
{
  std::u16string text = u"ALTER ALIAS " + GetAliasName() + u" SET ";
  if (!GetPath().empty())
    return text + u"PATH TO " + GetPath() + (fEnforce ? u" ENFORCE" : u"");
  return text + u"NAME TO " + GetNewName();
}

// AliasModify takes a full name and path, so the half the statement leaves out is filled from the
// present alias. For SET NAME TO b on alias a with path "D:\data", the path is read first and the
// call becomes a, b, "D:\data", with no path check.
TqvErrorCode TqvSqlALTERALIAS::Execute(TqvSqlContext&, TqvSqlExecResult&)
{
  TqvAbstractSession& session = Session();
  const std::u16string name = GetAliasName();
  std::u16string path = fInMemory ? SqlNewMemoryAliasPath() : GetPath();
  if (path.empty()) {
    // A non-zero code ends the statement before anything is modified.
    if (TqvErrorCode code = session.AliasGetPath(name, path))
      return code;
  }
  std::u16string newName = GetNewName();
  if (newName.empty())
    newName = name;
  return session.AliasModify(name, newName, path, CheckPath(fEnforce, path));
}

// ---------------------------------------------------------------------------
// TqvSqlDROPALIAS

void TqvSqlDROPALIAS::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlDROPALIAS>(aSource);
  TqvSqlAliasStatement::Assign(aSource);
  fName = source.fName;
  fIfExists = source.fIfExists;
}

bool TqvSqlDROPALIAS::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlDROPALIAS>(aOther);
  return other && platform::SameText(GetAliasName(), other->GetAliasName());
}

void TqvSqlDROPALIAS::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fName.SetText(aReader.ReadAnsiString());
}

void TqvSqlDROPALIAS::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(GetAliasName());
}

std::u16string TqvSqlDROPALIAS::ToString() const
{
  return u"DROP ALIAS " + GetAliasName();
}

// The delete is simply tried and its code judged afterwards, with no lookup before it. IF EXISTS
// turns the unknown-alias code alone into 0; other failures are still returned.
TqvErrorCode TqvSqlDROPALIAS::Execute(TqvSqlContext&, TqvSqlExecResult&)
{
  TqvErrorCode code = Session().AliasDelete(GetAliasName());
  if (fIfExists && code == qvErrUnknownDb)
    return 0;
  return code;
}

// TqvSqlAliasStatement is left out because it is abstract, so no stream holds a node of exactly
// that class.
void qvsqlDataDefAliasInitialize()
{
  RegisterSqlNodeClass(TqvSqlCREATEALIAS::ClassInfo);
  RegisterSqlNodeClass(TqvSqlALTERALIAS::ClassInfo);
  RegisterSqlNodeClass(TqvSqlDROPALIAS::ClassInfo);
}

}  // namespace quill
