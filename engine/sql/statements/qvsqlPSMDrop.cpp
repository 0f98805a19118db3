// DROP ROUTINE/PROCEDURE/FUNCTION, DROP TRIGGER, CREATE ASSEMBLY and DROP
// ASSEMBLY (declared in qvsqlPSM.h).
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllException.h"
#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlFunctionOrganizer.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "platform/ClassRegistry.h"
#include "platform/SysUtils.h"

namespace quill {

// The second argument names the base class, the same one whose Assign each class calls before it
// copies its own fields. The four classes listed here are also the ones qvsqlPSMDropInitialize
// registers at the end, so a new statement class in this group needs an entry in both places.
QV_IMPLEMENT_SQL_NODE(TqvSqlDROPROUTINE, TqvSqlDROP)
QV_IMPLEMENT_SQL_NODE(TqvSqlDROPTRIGGER, TqvSqlDROP)
QV_IMPLEMENT_SQL_NODE(TqvsqlCREATEASSEMBLY, TqvSqlCREATE)
QV_IMPLEMENT_SQL_NODE(TqvsqlDROPASSEMBLY, TqvSqlDROP)

constinit const TqvAssemblyResolverClass TqvAssemblyResolver::ClassInfo{
    {{"TqvAssemblyResolver", &TqvBaseSqlFunctionResolver::ClassInfo}, &TqvAssemblyResolver::GetExceptionClass},
    nullptr};

namespace {

using TRoutineKind = IqvSqlPSMDictionary::TRoutineKind;

// The routine statements' own errors: EqvSqlPSMException without a code
// whose message is exactly the text.
[[noreturn]] void RaiseDropPSM(std::u16string_view aFormat, std::initializer_list<platform::TVarRec> aArgs = {})
{
  std::u16string text = platform::Format(aFormat, aArgs);
  EqvSqlPSMException error(qvNoCode, text);
  error.SetMessage(text);
  throw error;
}

// Holds the routine dictionary's lock for a scope.
class TDropDictionaryGuard {
 public:
  // The lock is taken here and given back in the destructor, so a statement that throws halfway
  // still unlocks the dictionary.
  explicit TDropDictionaryGuard(IqvSqlPSMDictionary& aDictionary) : fDictionary(aDictionary) { fDictionary.Lock(); }
  ~TDropDictionaryGuard() { fDictionary.Unlock(); }
  // A copy would call Unlock a second time for a single Lock, so copying is ruled out.
  TDropDictionaryGuard(const TDropDictionaryGuard&) = delete;
  TDropDictionaryGuard& operator=(const TDropDictionaryGuard&) = delete;

 private:
  IqvSqlPSMDictionary& fDictionary;
};

// The database the statement node itself belongs to. The assembly statements lock this database's
// dictionary directly; the routine and trigger statements go on from here to the database their
// qualifier names.
IqvSqlDatabaseProxy& DropStatementDatabase(const TqvSqlRootNode& aStatement)
{
  IqvSqlDatabaseProxy* database = aStatement.GetDatabase();
  platform::Assert(database != nullptr);
  return *database;
}

// The proxy of the qualifier's database, reached from the statement's.
IqvSqlDatabaseProxy& DropTargetDatabase(const TqvSqlRootNode& aStatement, std::u16string_view aQualifier)
{
  // An unqualified name arrives as an empty qualifier, so GetDatabaseProxy has to answer a proxy
  // for that as well.
  IqvSqlDatabaseProxy* target = DropStatementDatabase(aStatement).GetDatabaseProxy(aQualifier);
  platform::Assert(target != nullptr);
  return *target;
}

IqvSqlPSMDictionary& DropDictionaryOf(IqvSqlDatabaseProxy& aDatabase)
{
  IqvSqlPSMDictionary* dictionary = aDatabase.GetPSMDictionary();
  platform::Assert(dictionary != nullptr);
  return *dictionary;
}

TqvDatabaseResolverHub& DropDatabaseHub(IqvSqlPSMDictionary& aDictionary)
{
  // The dictionary hands out its hub under a more general type, while the callers need the
  // stored-routine and trigger resolvers of the database hub. A dynamic_cast of nullptr yields
  // nullptr, so the one assertion covers both a missing hub and a hub of another class.
  auto* hub = dynamic_cast<TqvDatabaseResolverHub*>(aDictionary.GetResolverHub());
  platform::Assert(hub != nullptr);
  return *hub;
}

// The first resolver of the process-wide hub (nested hubs included) whose
// name equals aName ignoring case; nullptr when none.
TqvBaseSqlFunctionResolver* FindLoadedResolver(std::u16string_view aName)
{
  TqvBaseSqlFunctionResolver* found = nullptr;
  GetServerWideResolverHub()->EnumResolvers([&](TqvBaseSqlFunctionResolver* aResolver) {
    // The callback has no way to end the enumeration, so later resolvers still pass through here;
    // the test on found keeps the first match from being overwritten.
    if (!found && platform::SameText(aResolver->GetName(), aName))
      found = aResolver;
  });
  return found;
}

// The name of the stored procedure a statement stands in: its nearest
// enclosing CREATE PROCEDURE; empty outside one.
std::u16string EnclosingProcedure(const TqvSqlNode* aNode)
{
  // The walk starts at the parent and goes outwards, so with nested definitions the innermost
  // procedure wins.
  for (const TqvSqlNode* node = aNode->GetParent(); node; node = node->GetParent())
    if (auto* procedure = dynamic_cast<const TqvSqlCREATEPROC*>(node))
      return procedure->GetProcName();
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvSqlDROPROUTINE

void TqvSqlDROPROUTINE::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlDROPROUTINE>(aSource);
  TqvSqlDROP::Assign(aSource);
  fName = source.fName;
  fQualifier = source.fQualifier;
  fKind = source.fKind;
  fIfExists = source.fIfExists;
  fRestrict = source.fRestrict;
}

bool TqvSqlDROPROUTINE::IsEqual(const TqvSqlNode& aOther) const
{
  // The classes must be identical, not merely related, which also makes the static_cast below
  // valid.
  if (&aOther.ClassType() != &ClassType())
    return false;
  const auto& other = static_cast<const TqvSqlDROPROUTINE&>(aOther);
  // Names are compared ignoring case, so dropping "Calc" equals dropping "CALC" when the kind and
  // both options agree too.
  return platform::SameText(GetRoutineName(), other.GetRoutineName()) &&
         platform::SameText(GetSchemaName(), other.GetSchemaName()) && fKind == other.fKind &&
         fIfExists == other.fIfExists && fRestrict == other.fRestrict;
}

void TqvSqlDROPROUTINE::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // The qualifier comes before the name here, the reverse of the order DROP TRIGGER uses. The
  // reads must stay in step with SaveToPSM, since the stream carries no field names.
  fQualifier.SetText(aReader.ReadAnsiString());
  fName.SetText(aReader.ReadAnsiString());
  fIfExists = aReader.ReadBoolean();
  fRestrict = aReader.ReadBoolean();
  // Streams before version 2 hold no kind, so such a statement loads as a plain DROP ROUTINE.
  fKind = kRoutine;
  if (aReader.GetVersion() >= 2) {
    const int32_t kind = aReader.ReadInt32();
    // The range is tested on the full 32-bit number, before it is narrowed to a byte: a stored 256
    // would otherwise wrap to 0 and could pass for a valid kind.
    if (kind < kRoutine || kind > kFunction)
      TqvSqlPSMReader::RaiseIncompatible();
    fKind = static_cast<uint8_t>(kind);
  }
}

void TqvSqlDROPROUTINE::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(GetSchemaName());
  aWriter.WriteAnsiString(GetRoutineName());
  aWriter.WriteBoolean(fIfExists);
  aWriter.WriteBoolean(fRestrict);
  // The kind is written unconditionally, so a stream produced here has to carry version 2 or
  // later; LoadFromPSM would leave these four bytes unread under an older version and misread
  // whatever follows.
  aWriter.WriteInt32(fKind);
}

std::u16string TqvSqlDROPROUTINE::ToString() const
{
  std::u16string text = u"DROP ROUTINE ";
  if (!GetSchemaName().empty())
    text += GetSchemaName() + u".";
  text += GetRoutineName();
  if (fIfExists)
    text += u" IF EXISTS";
  return text;
}

// Triggers first, then functions, procedures and views. A procedure that
// holds this very statement may refer to the routine it drops.
void TqvSqlDROPROUTINE::CheckReferences(IqvSqlPSMDictionary& aDictionary, const std::u16string& aName)
{
  // Each search puts the name it finds here, and the first hit throws, so the message names one
  // referrer even when there are several. A normal return means that none of the four searches
  // found one.
  std::u16string referrer;
  if (aDictionary.FindReferencing(TRoutineKind::Trigger, aName, referrer))
    throw EqvInternalSQLException(
        u"The routine \"%s\" cannot be dropped. It is referred to from the trigger \"%s\"", {aName, referrer});
  // The last argument leaves the routine itself out of the search, so a function that calls itself
  // can still be dropped.
  if (aDictionary.FindReferencing(TRoutineKind::Function, aName, referrer, aName))
    throw EqvInternalSQLException(
        u"The routine \"%s\" cannot be dropped. It is referred to from the user-defined function \"%s\"",
        {aName, referrer});
  // The enclosing procedure is left out of the search rather than
  // ignored when found, so another procedure referring to the routine
  // still refuses the drop.
  if (aDictionary.FindReferencing(TRoutineKind::Procedure, aName, referrer, EnclosingProcedure(this)))
    throw EqvInternalSQLException(
        u"The routine \"%s\" cannot be dropped. It is referred to from the stored procedure \"%s\"",
        {aName, referrer});
  if (aDictionary.FindReferencing(TRoutineKind::View, aName, referrer))
    throw EqvInternalSQLException(
        u"The routine \"%s\" cannot be dropped. It is referred to from the view \"%s\"", {aName, referrer});
}

// Works in the database the qualifier names, looks the routine up by kind and lets that database's
// stored-routine resolver remove it. A name that is not found is an error unless IF EXISTS was
// given, in which case the statement succeeds without doing anything.
TqvErrorCode TqvSqlDROPROUTINE::Execute(TqvSqlContext&, TqvSqlExecResult&)
{
  const std::u16string name = GetRoutineName();
  IqvSqlDatabaseProxy& database = DropTargetDatabase(*this, GetSchemaName());
  IqvSqlPSMDictionary& dictionary = DropDictionaryOf(database);
  // Held until the method returns or throws, so the existence test, the reference check and the
  // removal see the same dictionary state.
  TDropDictionaryGuard lock(dictionary);
  TqvStoredProcsResolver* resolver = DropDatabaseHub(dictionary).GetStoredProcsResolver();
  platform::Assert(resolver != nullptr);

  // The reference check comes first because it reports a refusal by throwing; the resolver is then
  // not reached and the routine stays.
  auto dropFunction = [&](bool aCheck) {
    if (aCheck)
      CheckReferences(dictionary, name);
    resolver->DropFunction(&database, name);
  };
  auto dropProcedure = [&](bool aCheck) {
    if (aCheck)
      CheckReferences(dictionary, name);
    resolver->DeleteProcedure(&database, name);
  };

  // DROP PROCEDURE and DROP FUNCTION check references whether or not RESTRICT was given. DROP
  // ROUTINE checks them only with RESTRICT, and otherwise drops a routine that is still referred
  // to.
  switch (fKind) {
    case kProcedure:
      if (dictionary.RoutineExists(TRoutineKind::Procedure, name))
        dropProcedure(true);
      else if (!fIfExists)
        RaiseDropPSM(u"No procedure found with the name \"%s\"", {name});
      break;
    case kFunction:
      if (dictionary.RoutineExists(TRoutineKind::Function, name))
        dropFunction(true);
      else if (!fIfExists)
        RaiseDropPSM(u"No function found with the name \"%s\"", {name});
      break;
    default:
      // Functions are tried before procedures. If a function and a procedure were both named
      // "calc", DROP ROUTINE calc would remove the function and leave the procedure alone.
      if (dictionary.RoutineExists(TRoutineKind::Function, name))
        dropFunction(fRestrict);
      else if (dictionary.RoutineExists(TRoutineKind::Procedure, name))
        dropProcedure(fRestrict);
      else if (!fIfExists)
        RaiseDropPSM(u"No routine found with the name \"%s\"", {name});
      break;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// TqvSqlDROPTRIGGER

void TqvSqlDROPTRIGGER::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlDROPTRIGGER>(aSource);
  TqvSqlDROP::Assign(aSource);
  fName = source.fName;
  fQualifier = source.fQualifier;
  fIfExists = source.fIfExists;
}

bool TqvSqlDROPTRIGGER::IsEqual(const TqvSqlNode& aOther) const
{
  if (&aOther.ClassType() != &ClassType())
    return false;
  const auto& other = static_cast<const TqvSqlDROPTRIGGER&>(aOther);
  return platform::SameText(GetTriggerName(), other.GetTriggerName()) &&
         platform::SameText(GetSchemaName(), other.GetSchemaName()) && fIfExists == other.fIfExists;
}

void TqvSqlDROPTRIGGER::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // The name comes first and the qualifier second, unlike in DROP ROUTINE; SaveToPSM writes them
  // in this order.
  fName.SetText(aReader.ReadAnsiString());
  fQualifier.SetText(aReader.ReadAnsiString());
  fIfExists = aReader.ReadBoolean();
}

void TqvSqlDROPTRIGGER::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(GetTriggerName());
  aWriter.WriteAnsiString(GetSchemaName());
  aWriter.WriteBoolean(fIfExists);
}

// The trigger's table is held exclusively while the trigger goes, so no
// other user has it open; a table that no longer exists is not opened.
TqvErrorCode TqvSqlDROPTRIGGER::Execute(TqvSqlContext&, TqvSqlExecResult&)
{
  const std::u16string name = GetTriggerName();
  const std::u16string qualifier = GetSchemaName();
  IqvSqlDatabaseProxy& database = DropTargetDatabase(*this, qualifier);
  IqvSqlPSMDictionary& dictionary = DropDictionaryOf(database);
  // Declared before the exclusive table below, so it is destroyed after it: the table is closed
  // first and the dictionary unlocked last.
  TDropDictionaryGuard lock(dictionary);
  std::u16string target;
  // A false answer means the dictionary does not know the trigger. With IF EXISTS that ends the
  // statement successfully, before any table is opened.
  if (!dictionary.GetTriggerTarget(name, target)) {
    if (!fIfExists)
      RaiseDropPSM(u"Unknown trigger:%s", {name});
    return 0;
  }
  std::unique_ptr<IqvSqlTableProxy> exclusive;
  // A trigger without a target table, or whose table is gone, can still be dropped; exclusive then
  // stays null and the deletion goes ahead without it.
  if (!target.empty() && database.TableExists(target)) {
    exclusive = SqlOpenTableExclusive(database, this, qualifier, target);
    // A null proxy means exclusive access was not obtained, so the statement stops here, before
    // the trigger is touched.
    if (!exclusive)
      RaiseCannotOpenTable(target);
  }
  TqvTriggerResolver* resolver = DropDatabaseHub(dictionary).GetTriggerResolver();
  platform::Assert(resolver != nullptr);
  // The exclusive proxy is still in scope at this point and must stay so until the trigger has
  // been deleted.
  resolver->DeleteTrigger(&database, name);
  return 0;
}

// ---------------------------------------------------------------------------
// TqvsqlCREATEASSEMBLY

void TqvsqlCREATEASSEMBLY::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvsqlCREATEASSEMBLY>(aSource);
  TqvSqlCREATE::Assign(aSource);
  fKind = source.fKind;
  fName = source.fName;
  fFileName = source.fFileName;
}

bool TqvsqlCREATEASSEMBLY::IsEqual(const TqvSqlNode& aOther) const
{
  if (&aOther.ClassType() != &ClassType())
    return false;
  const auto& other = static_cast<const TqvsqlCREATEASSEMBLY&>(aOther);
  // Kind, name and file name are compared exactly, case included, although FindLoadedResolver
  // ignores case when it looks for a loaded assembly.
  return fKind == other.fKind && GetAssemblyName() == other.GetAssemblyName() &&
         GetFileName() == other.GetFileName();
}

void TqvsqlCREATEASSEMBLY::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // Wide strings are used here, where the routine and trigger statements store Ansi strings;
  // reader and writer have to agree on that as well as on the order.
  fKind = aReader.ReadWideString();
  fName.SetText(aReader.ReadWideString());
  fFileName.SetText(aReader.ReadWideString());
}

void TqvsqlCREATEASSEMBLY::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteWideString(fKind);
  aWriter.WriteWideString(GetAssemblyName());
  aWriter.WriteWideString(GetFileName());
}

std::u16string TqvsqlCREATEASSEMBLY::ToString() const
{
  return u"CREATE " + fKind + u" ASSEMBLY " + GetAssemblyName() + u" FROM '" + GetFileName() + u"'";
}

TqvErrorCode TqvsqlCREATEASSEMBLY::Execute(TqvSqlContext&, TqvSqlExecResult&)
{
  // Assemblies are kept in the process-wide hub, but the lock taken is that of the statement's own
  // database, since the statement carries no qualifier.
  TDropDictionaryGuard lock(DropDictionaryOf(DropStatementDatabase(*this)));
  const std::u16string name = GetAssemblyName();
  // The result is also kept in the node. The search ignores case, so loading "Tools" is refused
  // while "TOOLS" is present.
  fFound = FindLoadedResolver(name) != nullptr;
  if (fFound)
    throw EqvInternalSQLException(u"An ASSEMBLY with this name [%s] is already loaded.", {name});
  // The kind selects the resolver class by name: a kind of ABC asks the class registry for
  // "TqvAssemblyResolver_ABC". Supporting another kind therefore means registering a class under
  // that pattern, with no change here.
  const platform::TClass* cls = platform::GetClass(u"TqvAssemblyResolver_" + fKind);
  // The order of the tests matters: only a class derived from TqvAssemblyResolver may be cast to
  // its metaclass, and only then can Create be read. Create is null for a class that cannot be
  // instantiated, as for TqvAssemblyResolver itself.
  if (!cls || !cls->InheritsFrom(TqvAssemblyResolver::ClassInfo) ||
      !static_cast<const TqvAssemblyResolverClass*>(cls)->Create)
    throw EqvInternalSQLException(u"The ASSEMBLY type [%s] not supported.", {fKind});
  // Owned locally until it is ready, so a failure in one of the next three calls frees the
  // resolver and the hub never sees it.
  std::unique_ptr<TqvAssemblyResolver, platform::TFreeObject> resolver(
      static_cast<const TqvAssemblyResolverClass*>(cls)->Create(nullptr));
  resolver->SetName(name);
  resolver->SetFileName(GetFileName());
  // The name and file name have to be set before this call, and the resolver joins the hub only
  // after it has succeeded.
  resolver->Initialize(0);
  // From release on, this method no longer frees the resolver.
  GetServerWideResolverHub()->AddResolver(resolver.release());
  return 0;
}

// ---------------------------------------------------------------------------
// TqvsqlDROPASSEMBLY

void TqvsqlDROPASSEMBLY::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvsqlDROPASSEMBLY>(aSource);
  TqvSqlDROP::Assign(aSource);
  fName = source.fName;
}

bool TqvsqlDROPASSEMBLY::IsEqual(const TqvSqlNode& aOther) const
{
  // The class test runs first and guards the cast on the right. The name is compared with its
  // case.
  return &aOther.ClassType() == &ClassType() &&
         GetAssemblyName() == static_cast<const TqvsqlDROPASSEMBLY&>(aOther).GetAssemblyName();
}

void TqvsqlDROPASSEMBLY::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fName.SetText(aReader.ReadWideString());
}

void TqvsqlDROPASSEMBLY::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteWideString(GetAssemblyName());
}

std::u16string TqvsqlDROPASSEMBLY::ToString() const
{
  std::u16string text = u"DROP ASSEMBLY ";
  if (fIfExists)
    text += u" IF EXISTS ";
  return text + GetAssemblyName();
}

// The resolvers the engine keeps itself (the built-in functions, the stored
// routines) are owned by their hubs: freeing one would leave its owner a
// dangling pointer, so they are refused.
TqvErrorCode TqvsqlDROPASSEMBLY::Execute(TqvSqlContext&, TqvSqlExecResult&)
{
  TDropDictionaryGuard lock(DropDictionaryOf(DropStatementDatabase(*this)));
  const std::u16string name = GetAssemblyName();
  TqvBaseSqlFunctionResolver* resolver = FindLoadedResolver(name);
  // Not finding the assembly is an error without IF EXISTS and a successful no-op with it.
  if (!resolver) {
    if (!fIfExists)
      throw EqvInternalSQLException(u"An ASSEMBLY with this name [%s] is not loaded.", {name});
    return 0;
  }
  // This has to be asked before Free, as the resolver must not be touched afterwards.
  if (!resolver->GetUnloadable())
    throw EqvInternalSQLException(u"The ASSEMBLY [%s] cannot be unloaded.", {name});
  resolver->Free();
  return 0;
}

// ---------------------------------------------------------------------------

void qvsqlPSMDropInitialize()
{
  RegisterSqlNodeClass(TqvSqlDROPROUTINE::ClassInfo);
  RegisterSqlNodeClass(TqvSqlDROPTRIGGER::ClassInfo);
  RegisterSqlNodeClass(TqvsqlCREATEASSEMBLY::ClassInfo);
  RegisterSqlNodeClass(TqvsqlDROPASSEMBLY::ClassInfo);
}

}  // namespace quill
