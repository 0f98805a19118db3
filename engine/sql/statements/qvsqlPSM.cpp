/*
 * Defines stored functions, procedures and triggers as statement nodes: it checks and stores their
 * definitions, writes them to and reads them from a binary stream, and runs the stored bodies.
 * Executing a definition scans the body for data use and RETURN statements, then hands the node to
 * a resolver reached through the target database's routine dictionary. Running a routine counts
 * the nesting, builds a fresh context from the cached list of local names, stores the arguments
 * and executes the block, expression or query. Results leave as a status code, a value, a table
 * proxy or written-back arguments. The save and load methods of a class must keep the same field
 * order.
 */
#include "engine/sql/statements/qvsqlPSM.h"

#include <algorithm>
#include <functional>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllComponent.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/server/qvsdServerEngineCursor.h"
#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/contracts/qvsqlRoutineContract.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlDataManip.h"
#include "engine/sql/statements/qvsqlFunctionOrganizer.h"
#include "engine/sql/statements/qvsqlPSMFlow.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlAbstractFunc, TqvSqlCREATE)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlBuiltinFunc, TqvSqlAbstractFunc)
QV_IMPLEMENT_SQL_NODE(TqvSqlCREATEFUNC, TqvSqlAbstractFunc)
QV_IMPLEMENT_SQL_NODE(TqvSqlCREATEPROC, TqvSqlCREATE)
QV_IMPLEMENT_SQL_NODE(TqvSqlCREATETRIGGER, TqvSqlCREATE)

namespace {

using TRoutineKind = IqvSqlPSMDictionary::TRoutineKind;

// The routine statements' own errors: EqvSqlPSMException without a code
// whose message is exactly the text, as the SQL errors without a code.
[[noreturn]] void RaisePSM(std::u16string_view aFormat, std::initializer_list<platform::TVarRec> aArgs = {})
{
  std::u16string text = platform::Format(aFormat, aArgs);
  EqvSqlPSMException error(qvNoCode, text);
  // The message is set again after construction, so it is the bare formatted text whatever the
  // constructor made of the code and the text.
  error.SetMessage(text);
  throw error;
}

// Holds the routine dictionary's lock for a scope.
class TPsmDictionaryGuard {
 public:
  // The guard keeps a reference, so the dictionary must outlive it. The definition statements
  // raise several errors while holding the lock, and the destructor releases it on each of those
  // ways out.
  explicit TPsmDictionaryGuard(IqvSqlPSMDictionary& aDictionary) : fDictionary(aDictionary) { fDictionary.Lock(); }
  ~TPsmDictionaryGuard() { fDictionary.Unlock(); }
  TPsmDictionaryGuard(const TPsmDictionaryGuard&) = delete;
  TPsmDictionaryGuard& operator=(const TPsmDictionaryGuard&) = delete;

 private:
  IqvSqlPSMDictionary& fDictionary;
};

IqvSqlPSMDictionary& PsmDictionaryOf(IqvSqlDatabaseProxy& aDatabase)
{
  IqvSqlPSMDictionary* dictionary = aDatabase.GetPSMDictionary();
  // A database without a routine dictionary breaks a precondition here; it is not reported as an
  // SQL error. The reference handed back is borrowed from the database.
  platform::Assert(dictionary != nullptr);
  return *dictionary;
}

// The database a definition statement stores into: the proxy of its
// qualifier, reached from the statement's database.
IqvSqlDatabaseProxy& PsmTargetDatabase(const TqvSqlRootNode& aStatement, std::u16string_view aQualifier)
{
  IqvSqlDatabaseProxy* database = aStatement.GetDatabase();
  platform::Assert(database != nullptr);
  IqvSqlDatabaseProxy* target = database->GetDatabaseProxy(aQualifier);
  platform::Assert(target != nullptr);
  return *target;
}

// The resolvers the routine dictionary keeps for its database.
TqvDatabaseResolverHub& DatabaseHub(IqvSqlPSMDictionary& aDictionary)
{
  auto* hub = dynamic_cast<TqvDatabaseResolverHub*>(aDictionary.GetResolverHub());
  // The cast gives nullptr both for a missing hub and for a hub of another class, so this one
  // check covers both cases.
  platform::Assert(hub != nullptr);
  return *hub;
}

// --- Parameter lists. ---

void AddParamTo(TqvSqlParmDefList& aParams, const TqvSqlName& aRoutineName, std::u16string_view aName,
                uint8_t aMode, TqvSqlLiteral* aDefault, int32_t aDefaultKind, TqvFieldType aDataType, int32_t aSize,
                int32_t aDecimals, std::u16string_view aCharacterSet, int32_t aCodePage,
                std::u16string_view aCollation, int32_t aLocale)
{
  // The default is owned from the first line on, so the duplicate-name error below frees it.
  // Callers hand the literal over and must not free it, whether the call succeeds or raises.
  TqvSqlOwned<TqvSqlLiteral> literal(aDefault);
  // Names are compared ignoring case, so "Id" and "ID" count as duplicates. The variables of a
  // running routine are found by name, which two such parameters would make ambiguous.
  for (const auto& param : aParams)
    if (platform::SameText(param->GetName(), aName))
      throw EqvInternalSQLException(u"Duplicate name in parameter list:\"%s\" %s",
                                    {aName, aRoutineName.PositionText()});
  aParams.push_back(std::make_unique<TqvSqlParmDef>(aName, literal.release(), aDefaultKind, aMode, aDataType, aSize,
                                                    aDecimals, aCharacterSet, aCodePage, aCollation, aLocale));
}

TqvSqlParmDef* ParamAt(const TqvSqlParmDefList& aParams, int32_t aIndex)
{
  // With two parameters the valid indexes are 0 and 1; both -1 and 2 raise. The sign is tested
  // before the index is used as an unsigned subscript. The pointer returned still belongs to the
  // list.
  if (aIndex < 0 || aIndex >= static_cast<int32_t>(aParams.size()))
    throw platform::EListError(platform::Format(u"List index out of bounds (%d)", {aIndex}));
  return aParams[aIndex].get();
}

bool ParamsEqual(const TqvSqlParmDefList& a, const TqvSqlParmDefList& b)
{
  // Parameters are compared by position, so the same parameters in another order are not equal.
  // Comparing the sizes first keeps the index into b within its range.
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!a[i]->IsEqual(*b[i]))
      return false;
  return true;
}

TqvFieldType PsmReadFieldType(TqvSqlPSMReader& aReader)
{
  int32_t type = aReader.ReadInt32();
  // The number is checked before the cast, so that a damaged or foreign stream cannot put a value
  // outside the known field types into a parameter or a result type.
  if (!qvIsValidFieldType(type))
    TqvSqlPSMReader::RaiseIncompatible();
  return static_cast<TqvFieldType>(type);
}

uint8_t ReadByteValue(TqvSqlPSMReader& aReader, int32_t aMax = 255)
{
  // Byte fields are stored as 32-bit integers. Without the range check 256 would become 0 in the
  // cast and pass for a valid setting. A caller with fewer legal values passes a smaller aMax, as
  // ReadParams does for the parameter mode.
  int32_t value = aReader.ReadInt32();
  if (value < 0 || value > aMax)
    TqvSqlPSMReader::RaiseIncompatible();
  return static_cast<uint8_t>(value);
}

// One stored parameter: name, type, size, decimals, [mode,] character set,
// collation, locale, code page. Without a stored mode it is IN.
void WriteParam(TqvSqlPSMWriter& aWriter, const TqvSqlParmDef& aParam, bool aWithMode)
{
  // ReadParams reads these fields back in exactly this order, and both sides must agree on
  // aWithMode, or every field after the decimals is read from the wrong place. The default value
  // is not part of the stored form.
  aWriter.WriteAnsiString(aParam.GetName());
  aWriter.WriteInt32(aParam.GetDataType());
  aWriter.WriteInt32(aParam.GetSize());
  aWriter.WriteInt32(aParam.GetDecimals());
  if (aWithMode)
    aWriter.WriteInt32(aParam.GetMode());
  aWriter.WriteAnsiString(aParam.GetCharacterSet());
  aWriter.WriteAnsiString(aParam.GetCollation());
  aWriter.WriteInt32(aParam.GetLocale());
  aWriter.WriteInt32(aParam.GetCodePage());
}

void ReadParams(TqvSqlPSMReader& aReader, TqvSqlParmDefList& aParams, bool aWithMode)
{
  // The old parameters go first, so cached local names that point at them are stale from here on;
  // the load methods clear that cache before they return.
  aParams.clear();
  // At least a name count and the int32 fields of one parameter.
  int32_t count = aReader.ReadCount(aWithMode ? 32 : 28);
  for (int32_t i = 0; i < count; ++i) {
    std::u16string name = aReader.ReadAnsiString();
    TqvFieldType type = PsmReadFieldType(aReader);
    int32_t size = aReader.ReadInt32();
    int32_t decimals = aReader.ReadInt32();
    // Functions store no mode, so their parameters come back as IN. A procedure's stored mode must
    // lie between 0 and qvParamInOut, and anything else is refused as incompatible.
    uint8_t mode = aWithMode ? ReadByteValue(aReader, qvParamInOut) : qvParamIn;
    std::u16string characterSet = aReader.ReadAnsiString();
    std::u16string collation = aReader.ReadAnsiString();
    int32_t locale = aReader.ReadInt32();
    int32_t codePage = aReader.ReadInt32();
    // The stream holds no default, so a loaded parameter has none, whatever its definition said.
    aParams.push_back(std::make_unique<TqvSqlParmDef>(name, nullptr, qvDefaultNone, mode, type, size, decimals,
                                                      characterSet, codePage, collation, locale));
  }
}

// The local names: each definition under its name, sorted ignoring case; a
// name already present keeps its first definition.
void AddLocalName(TqvSqlLocalNames& aNames, std::u16string_view aName, IqvSqlVariableDefinition* aDefinition)
{
  // The binary search needs the list already sorted by CompareText, which holds because each name
  // is inserted at the place found here. With "a" and "C" present, "B" goes between them, while
  // "c" lands on "C" and is dropped by the test below.
  auto it = std::lower_bound(aNames.begin(), aNames.end(), aName,
                             [](const TqvSqlVariableDeclaration& a, std::u16string_view b) {
                               return platform::CompareText(a.Name, b) < 0;
                             });
  if (it != aNames.end() && platform::SameText(it->Name, aName))
    return;
  // The entry keeps a plain pointer to the definition. Its owner, such as the parameter list, must
  // live as long as the list of names.
  aNames.insert(it, TqvSqlVariableDeclaration{std::u16string(aName), aDefinition});
}

// A copy of the executing context's locale, which ends with the context.
std::unique_ptr<TqvLocaleDescriptor> CopyLocale(const TqvLocaleDescriptor* aLocale)
{
  if (!aLocale)
    return nullptr;
  // The copy is needed because a routine keeps its locale long after the defining statement has
  // ended. No locale in the context gives no locale in the routine.
  std::unique_ptr<TqvLocaleDescriptor> copy(qvNewItem<TqvLocaleDescriptor>(nullptr));
  copy->SetLocale(aLocale->GetLocale());
  copy->SetCompareFlags(aLocale->GetCompareFlags());
  copy->SetStorageCodePageOverride(aLocale->GetStorageCodePageOverride());
  return copy;
}

std::unique_ptr<TqvLocaleDescriptor> LocaleFromId(int32_t aLocale)
{
  // Zero stands for "no locale" in the stream, the counterpart of what LocaleIdOf writes. A loaded
  // locale is rebuilt from its id alone; the compare flags and code page override that CopyLocale
  // takes over are not in the stream.
  if (aLocale == 0)
    return nullptr;
  std::unique_ptr<TqvLocaleDescriptor> locale(qvNewItem<TqvLocaleDescriptor>(nullptr));
  locale->SetLocale(static_cast<uint32_t>(aLocale));
  return locale;
}

int32_t LocaleIdOf(const TqvLocaleDescriptor* aLocale)
{
  return aLocale ? static_cast<int32_t>(aLocale->GetLocale()) : 0;
}

// --- The checks of the definition statements. ---

// What a routine's body does with data: data-changing statements, queries.
struct TDataUse {
  // Both flags start false and are only ever set, so one walk gathers the use of the whole body in
  // any order of nodes.
  bool Modifies = false;
  bool Reads = false;
};

void CollectDataUse(void* aUserData, TqvSqlNode* aNode, void*)
{
  auto& use = *static_cast<TDataUse*>(aUserData);
  // A data-changing statement counts as a change and not as a read. A query inside it is judged on
  // its own when the walk reaches that node, so a body can set both flags.
  if (aNode->InheritsFrom(TqvSqlINSERT::ClassInfo) || aNode->InheritsFrom(TqvSqlUPDATE::ClassInfo) ||
      aNode->InheritsFrom(TqvSqlDELETE::ClassInfo))
    use.Modifies = true;
  else if (platform::Supports<IqvSqlSelect>(aNode))
    use.Reads = true;
}

// The characteristics every routine definition checks first: NO SQL only
// with LANGUAGE CLR, and a body that changes or reads data only with the
// access that allows it.
void CheckDataAccess(TqvSqlNode& aRoutine, uint8_t aDataAccess, bool aClr)
{
  if (aDataAccess == qvNoSql && !aClr)
    throw EqvInternalSQLException(u"Only CLR routines may specify NO SQL as SQL-data access indication");
  TDataUse use;
  // The last argument takes the walk into queries as well, so that a SELECT nested in another
  // statement is found.
  aRoutine.ForEachNode(CollectDataUse, &use, nullptr, true);
  if (use.Modifies && aDataAccess != qvModifiesSqlData)
    throw EqvInternalSQLException(
        u"Only routines with MODIFIES SQL DATA in their SQL-data access indicator may invoke INSERT, UPDATE or "
        u"DELETE");
  // Reading is allowed by two of the access levels, changing by just one. A body with one SELECT
  // passes with qvReadsSqlData and with qvModifiesSqlData; one with an INSERT needs the latter.
  if (use.Reads && aDataAccess != qvReadsSqlData && aDataAccess != qvModifiesSqlData)
    throw EqvInternalSQLException(
        u"Only routines with READS or MODIFIES SQL DATA in their SQL-data access indicator may invoke SELECT");
}

// No function or procedure of that name exists yet (under the lock).
void CheckRoutineNameFree(IqvSqlPSMDictionary& aDictionary, std::u16string_view aName)
{
  // Functions and procedures share one set of names: a procedure F cannot be created while a
  // function F exists. The caller must keep the lock until the new routine is stored, or another
  // thread could take the name after this check.
  if (aDictionary.RoutineExists(TRoutineKind::Function, aName))
    RaisePSM(u"A function with the name %s already exists", {aName});
  if (aDictionary.RoutineExists(TRoutineKind::Procedure, aName))
    RaisePSM(u"A procedure with the name %s already exists", {aName});
}

// The RETURN statements of a function's block.
struct TReturnScan {
  std::u16string FunctionName;
  // True while a definition is checked: a RETURN without a value is then an error. ReturnsTable
  // switches it off, as it merely asks a question.
  bool RaiseOnBare = true;
  bool Found = false;
  // True while each RETURN seen so far returns a table. It means something only once Found is set.
  bool Tables = false;
};

void ScanReturn(void* aUserData, TqvSqlNode* aNode, void*)
{
  auto* statement = platform::Supports<IqvSqlReturnStatement>(aNode);
  if (!statement)
    return;
  auto& scan = *static_cast<TReturnScan*>(aUserData);
  bool table = statement->ReturnsTable();
  if (!table && !statement->ReturnsValue() && scan.RaiseOnBare)
    RaisePSM(u"Semantic error: Return of function \"%s\" must return a value", {scan.FunctionName});
  // The first RETURN sets the answer and the later ones can only turn it off. Table, table gives
  // true; table, value gives false; value, table gives false as well.
  scan.Tables = scan.Found ? scan.Tables && table : table;
  scan.Found = true;
}

[[noreturn]] void RaiseReturnTypeMismatch(std::u16string_view aName)
{
  RaisePSM(u"Semantic error on function \"%s\" : Type mismatch between RETURNS and RETURN statement", {aName});
}

// --- Triggers. ---

struct TTableReferenceData {
  // A view of the caller's string, which has to stay alive during the walk.
  std::u16string_view Name;
  bool Found = false;
};

void FindTableReference(void* aUserData, TqvSqlNode* aNode, void*)
{
  auto& data = *static_cast<TTableReferenceData*>(aUserData);
  // The flag is set and not cleared again, so later nodes with other names do not undo a hit. The
  // walk itself goes on to the end.
  if (auto* ref = platform::Supports<IqvSqlTableRef>(aNode); ref && platform::SameText(ref->GetTableName(), data.Name))
    data.Found = true;
}

// The column name of an item of a FOR UPDATE OF list.
std::u16string ColumnNameOf(const TqvSqlNode* aItem)
{
  // The item may be one of several node classes, so each is tried in turn and the node's text is
  // the last resort. A null item fails every cast and gives an empty name.
  if (auto* column = dynamic_cast<const TqvSqlColumn*>(aItem))
    return column->GetColumnName();
  if (auto* item = dynamic_cast<const TqvSqlInsertItem*>(aItem))
    return item->GetColumnName();
  if (auto* column = dynamic_cast<const TqvSqlBaseColumn*>(aItem))
    return column->GetColumnName();
  return aItem ? aItem->ToString() : std::u16string();
}

// --- Running routines. ---

using platform::Variant;

// The routine scope of one call: pushed for the body, popped on every way
// out, so the scope stack is balanced also after an exception.
class TRoutineScope {
 public:
  // The context is held by reference, so a scope must be declared after its context and end before
  // it.
  explicit TRoutineScope(TqvSqlContext& aContext) : fContext(aContext) { fContext.PushScope(qvScopeRoutineBody); }
  ~TRoutineScope() { fContext.PopScope(); }
  TRoutineScope(const TRoutineScope&) = delete;
  TRoutineScope& operator=(const TRoutineScope&) = delete;

 private:
  TqvSqlContext& fContext;
};

// Routine calls nest on the calling thread's stack (a function in an
// expression of a query inside another routine, a procedure calling
// itself). One call more than the limit fails before it runs, so that an
// unbounded recursion ends with a statement error, never with an overflow
// of the stack. The depth is the thread's: every call runs on the thread
// of the statement that made it.
constexpr int32_t kMaxRoutineNesting = 32;
thread_local int32_t tRoutineNesting = 0;

class TRoutineNesting {
 public:
  TRoutineNesting()
  {
    // The test comes before the increment because a constructor that throws gets no destructor
    // call; counting first would leave the depth too high for good. The 32nd nested call finds 31
    // and runs, the 33rd finds 32 and raises.
    if (tRoutineNesting >= kMaxRoutineNesting)
      throw EqvInternalSQLException(u"Maximum nesting level of stored procedure and function calls (%d) exceeded",
                                    {kMaxRoutineNesting});
    ++tRoutineNesting;
  }
  ~TRoutineNesting() { --tRoutineNesting; }
  TRoutineNesting(const TRoutineNesting&) = delete;
  TRoutineNesting& operator=(const TRoutineNesting&) = delete;
};

// Stores each argument into its parameter without a locale; answers whether
// one of them was NULL.
bool StoreArguments(TqvSqlContext& aContext, const IqvVariantList* aArguments, int32_t aParamCount,
                    const std::function<TqvSqlParmDef*(int32_t)>& aParam)
{
  bool anyNull = false;
  // Without an argument list nothing is stored, and the answer is false even when the routine has
  // parameters, so the null-call rule of a caller does not apply.
  if (!aArguments)
    return false;
  for (int32_t i = 0; i < aParamCount; ++i) {
    // An argument missing at the end of the list arrives as NULL, is stored as such and counts as
    // a NULL argument.
    Variant value = SqlArgumentValue(*aArguments, i);
    anyNull = anyNull || SqlIsNullValue(value);
    aContext.SetValue(aParam(i)->GetName(), value, nullptr);
  }
  return anyNull;
}

// A function that has no body (only a foreign stream can hold one) cannot
// run.
void CheckRunnable(const TqvSqlCREATEFUNC& aFunction)
{
  if (!aFunction.HasBody())
    throw EqvSqlException(qvErrNotSupported);
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvSqlAbstractFunc and TqvSqlBuiltinFunc

void SqlReleaseRoutine(TqvSqlCREATE* aRoutine)
{
  if (!aRoutine)
    return;
  // Functions are let go through ReleaseInstance instead of being freed directly, while other
  // routines are simply freed. Callers holding a TqvSqlCREATE of unknown kind should come through
  // here rather than choose themselves.
  if (aRoutine->InheritsFrom(TqvSqlAbstractFunc::ClassInfo))
    static_cast<TqvSqlAbstractFunc*>(aRoutine)->ReleaseInstance();
  else
    aRoutine->Free();
}

void TqvSqlAbstractFunc::AddParam(std::u16string_view aName, uint8_t aMode, TqvSqlLiteral* aDefault,
                                  int32_t aDefaultKind, TqvFieldType aDataType, int32_t aSize, int32_t aDecimals,
                                  std::u16string_view aCharacterSet, int32_t aCodePage,
                                  std::u16string_view aCollation, int32_t aLocale)
{
  // The position in a duplicate-name error comes from fName as it stands at this moment.
  AddParamTo(fParams, fName, aName, aMode, aDefault, aDefaultKind, aDataType, aSize, aDecimals, aCharacterSet,
             aCodePage, aCollation, aLocale);
}

TqvSqlParmDef* TqvSqlAbstractFunc::GetParam(int32_t aIndex) const
{
  return ParamAt(fParams, aIndex);
}

// A built-in function is no statement that could be copied, stored, bound or run as one, so each
// of these operations raises. Those with a result need no return, since RaiseNotImplemented does
// not come back.
void TqvSqlBuiltinFunc::Assign(const TqvSqlNode&) { RaiseNotImplemented(u""); }
void TqvSqlBuiltinFunc::Bind(bool, TqvSqlContext&) { RaiseNotImplemented(u""); }
TqvSqlNodePtr TqvSqlBuiltinFunc::Clone(TqvSqlNode*) const { RaiseNotImplemented(u""); }
bool TqvSqlBuiltinFunc::IsEqual(const TqvSqlNode&) const { RaiseNotImplemented(u""); }
TqvErrorCode TqvSqlBuiltinFunc::Execute(TqvSqlContext&, TqvSqlExecResult&) { RaiseNotImplemented(u""); }
void TqvSqlBuiltinFunc::LoadFromPSM(TqvSqlPSMReader&) { RaiseNotImplemented(u""); }
void TqvSqlBuiltinFunc::SaveToPSM(TqvSqlPSMWriter&) const { RaiseNotImplemented(u""); }
bool TqvSqlBuiltinFunc::Simplify() { RaiseNotImplemented(u""); }
std::u16string TqvSqlBuiltinFunc::ToString() const { RaiseNotImplemented(u""); }
void TqvSqlBuiltinFunc::ForEachNode(TqvSqlNodeCallback, void*, void*, bool) { RaiseNotImplemented(u""); }

// ---------------------------------------------------------------------------
// TqvSqlCREATEFUNC

TqvSqlCREATEFUNC::TqvSqlCREATEFUNC(TqvSqlNode* aParent) : TqvSqlAbstractFunc(aParent) {}

TqvSqlCREATEFUNC::~TqvSqlCREATEFUNC()
{
  // A result table may still be held here. It has to be detached while the function is whole,
  // because its free notification calls back into fResultTable.
  ForgetResultTable();
}

void TqvSqlCREATEFUNC::SetReturnType(TqvFieldType aType, int32_t aDecimals, int32_t aLocale,
                                     std::u16string_view aCollation, int32_t aCodePage,
                                     std::u16string_view aCharacterSet, int32_t aSize)
{
  // Set the type before the first call of BuildVariableList, which copies the type, size and
  // decimals into the cached definition of the result variable.
  fResultDataType = aType;
  fResultDecimals = aDecimals;
  fResultLocale = aLocale;
  fResultCollation = aCollation;
  fResultCodePage = aCodePage;
  fResultCharacterSet = aCharacterSet;
  fResultSize = aSize;
}

void TqvSqlCREATEFUNC::ClearBody()
{
  // Block, expression and query are alternatives. Each setter clears all three before it installs
  // its own, so that the methods testing them in turn find the one set last.
  fBlock.reset();
  fReturnExpression.reset();
  fReturnQuery.reset();
}

void TqvSqlCREATEFUNC::SetBlock(TqvSqlStatementBlock* aBlock)
{
  // The old body is freed before the new one is taken over, so aBlock must not be the block
  // already held or a part of it.
  ClearBody();
  fBlock.reset(aBlock);
}

void TqvSqlCREATEFUNC::SetReturnExpression(TqvSqlCondExp* aExpression)
{
  ClearBody();
  fReturnExpression.reset(aExpression);
}

void TqvSqlCREATEFUNC::SetReturnQuery(TqvSqlRootNode* aQuery)
{
  // The query is owned before it is checked, so it is freed if the check ends in an exception. A
  // null query is accepted and just leaves the function without a body.
  TqvSqlOwned<TqvSqlRootNode> query(aQuery);
  platform::Assert(!query || platform::Supports<IqvSqlSelect>(query.get()) != nullptr);
  ClearBody();
  fReturnQuery = std::move(query);
}

bool TqvSqlCREATEFUNC::ReturnsTable() const
{
  // Without a block the form of the body decides: a query returns a table, an expression does not.
  // With a block every RETURN in it must return a table, and a block without any RETURN answers
  // false.
  if (!fBlock)
    return fReturnQuery != nullptr;
  TReturnScan scan;
  scan.RaiseOnBare = false;
  fBlock->ForEachNode(ScanReturn, &scan, nullptr, true);
  return scan.Found && scan.Tables;
}

const TqvSqlLocalNames& TqvSqlCREATEFUNC::BuildVariableList()
{
  // The list is built once and then shared by all calls. It points into fParams, the block and
  // fResultDefinition, so any code that replaces the parameters or the body has to reset the flag,
  // as Assign and LoadFromPSM do.
  if (fLocalNamesBuilt)
    return fLocalNames;
  TqvSqlLocalNames names;
  // The order matters because AddLocalName keeps the first definition of a name: a parameter wins
  // over a variable declared in the block, and both win over the result variable.
  for (const auto& param : fParams)
    AddLocalName(names, param->GetName(), param.get());
  if (fBlock)
    SqlCollectDeclaredVariables(*fBlock, names);
  // The list does not own its definitions, so the function keeps this one itself. Evaluate reads
  // the variable after the body has run to get the function's value.
  fResultDefinition = std::make_unique<TqvSqlParmDef>(qvSqlResultVariable, nullptr, qvDefaultNone, qvParamOut,
                                                      fResultDataType, GetResultSize(), fResultDecimals, u"", 0,
                                                      u"", 0);
  AddLocalName(names, qvSqlResultVariable, fResultDefinition.get());
  // The finished list is moved in last, so an exception while collecting the names leaves the
  // cache marked as not built and the next call starts again.
  fLocalNames = std::move(names);
  fLocalNamesBuilt = true;
  return fLocalNames;
}

void TqvSqlCREATEFUNC::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlCREATEFUNC>(aSource);
  TqvSqlAbstractFunc::Assign(aSource);
  fName = source.fName;
  fQualifier = source.fQualifier;
  fResultDataType = source.fResultDataType;
  fResultTypeSource = source.fResultTypeSource;
  fResultDecimals = source.fResultDecimals;
  fResultSize = source.fResultSize;
  fReturnsTableFlag = source.fReturnsTableFlag;
  fNullCall = source.fNullCall;
  fDataAccess = source.fDataAccess;
  fClr = source.fClr;
  fDeterministic = source.fDeterministic;
  fSource = source.fSource;
  // Parameters are copied one by one, because each function owns its own definitions and must not
  // share them with the source.
  fParams.clear();
  for (const auto& param : source.fParams)
    fParams.push_back(param->Copy());
  // The cached names point at the parameters just freed and at the body about to be freed, so they
  // are dropped and built again on demand.
  fLocalNamesBuilt = false;
  fLocalNames.clear();
  ClearBody();
  fBlock = CloneChild(source.fBlock);
  fReturnExpression = CloneChild(source.fReturnExpression);
  fReturnQuery = CloneChild(source.fReturnQuery);
}

bool TqvSqlCREATEFUNC::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlCREATEFUNC>(aOther);
  // Names are compared ignoring case. The result type, the null-call clause, the data access and
  // the source text take no part, so two functions that differ in those alone are equal.
  return other && platform::SameText(GetName(), other->GetName()) &&
         platform::SameText(GetSchemaName(), other->GetSchemaName()) &&
         fReturnsTableFlag == other->fReturnsTableFlag && NodesEqual(fBlock.get(), other->fBlock.get()) &&
         NodesEqual(fReturnExpression.get(), other->fReturnExpression.get()) &&
         NodesEqual(fReturnQuery.get(), other->fReturnQuery.get()) && ParamsEqual(fParams, other->fParams);
}

void TqvSqlCREATEFUNC::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  // The order of the writes is the format: LoadFromPSM reads the same fields in the same sequence,
  // so a field added or moved here must change there too.
  aWriter.WriteInt32(qvEngineVersion);
  aWriter.WriteAnsiString(GetName());
  aWriter.WriteWideString(GetDescription());
  aWriter.WriteInt32(GetParamCount());
  for (const auto& param : fParams)
    WriteParam(aWriter, *param, false);
  aWriter.WriteInt32(fResultDataType);
  aWriter.WriteInt32(fResultSize);
  aWriter.WriteInt32(fResultDecimals);
  // All three forms of a body are written, the absent ones too, so the reader needs no separate
  // mark to tell which form the function has.
  aWriter.WriteOptionalNode(fBlock.get());
  aWriter.WriteOptionalNode(fReturnExpression.get());
  aWriter.WriteOptionalNode(fReturnQuery.get());
  aWriter.WriteWideString(fSource);
  aWriter.WriteInt32(fNullCall);
  aWriter.WriteInt32(fDataAccess);
  aWriter.WriteBoolean(fDeterministic);
}

void TqvSqlCREATEFUNC::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // The number is read just to move past it; the loaded function does not depend on it.
  aReader.ReadInt32();  // engine version
  fParsed = false;
  fName.SetText(aReader.ReadAnsiString());
  fDescription.SetText(aReader.ReadWideString());
  ReadParams(aReader, fParams, false);
  fResultDataType = PsmReadFieldType(aReader);
  fResultSize = aReader.ReadInt32();
  fResultDecimals = aReader.ReadInt32();
  // The old body is freed before the new one is read. If reading fails, the function is left
  // without its former body.
  ClearBody();
  fBlock = aReader.ReadOptionalNodeAs<TqvSqlStatementBlock>(this);
  fReturnExpression = aReader.ReadOptionalNodeAs<TqvSqlCondExp>(this);
  // The query is read as a general root node and held in a local owner, so a node that is not a
  // SELECT is freed by the exception and does not reach fReturnQuery.
  TqvSqlOwned<TqvSqlRootNode> query = aReader.ReadOptionalNodeAs<TqvSqlRootNode>(this);
  if (query && !platform::Supports<IqvSqlSelect>(query.get()))
    throw platform::EInvalidCast(u"Invalid class typecast");
  fReturnQuery = std::move(query);
  fSource = aReader.ReadWideString();
  fNullCall = ReadByteValue(aReader);
  fDataAccess = ReadByteValue(aReader);
  fDeterministic = aReader.ReadBoolean();
  fLocalNamesBuilt = false;
  fLocalNames.clear();
}

void TqvSqlCREATEFUNC::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  // The function itself is visited before its body, so callbacks must expect a node that is
  // neither a query nor a RETURN.
  aCallback(aUserData, this, aData);
  VisitChild(fBlock.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fReturnExpression.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fReturnQuery.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// The order of the checks: a function without a body first (nothing could
// run it), then the characteristics, then, under the dictionary's lock, the
// name, the RETURNs of the body, and the store.
TqvErrorCode TqvSqlCREATEFUNC::Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  if (!HasBody())
    throw EqvSqlException(qvErrNotSupported);
  CheckDataAccess(*this, fDataAccess, fClr);
  std::u16string name = GetName();
  IqvSqlDatabaseProxy& database = PsmTargetDatabase(*this, GetSchemaName());
  IqvSqlPSMDictionary& dictionary = PsmDictionaryOf(database);
  // The lock is held to the end of the method. Checking the name and storing the function under
  // one lock keeps two sessions from both finding the name free.
  TPsmDictionaryGuard lock(dictionary);
  CheckRoutineNameFree(dictionary, name);
  if (fBlock) {
    TReturnScan scan;
    scan.FunctionName = name;
    // The walk itself raises for a RETURN without a value, as RaiseOnBare is left true, so that
    // error comes before those below.
    fBlock->ForEachNode(ScanReturn, &scan, nullptr, true);
    bool standAloneTable = false;
    // Looks at the block's direct statements, for a query whose rows would go nowhere. A SELECT
    // INTO is allowed because it puts its result into variables or a table.
    for (int32_t i = 0; i < fBlock->GetStatementCount(); ++i)
      if (auto* expression = platform::Supports<IqvSqlTableExp>(fBlock->GetStatement(i));
          expression && !expression->IsSelectInto())
        standAloneTable = true;
    if (!scan.Found)
      RaisePSM(u"Semantic error: Function \"%s\" must return a value", {name});
    // One table RETURN and one value RETURN make scan.Tables false, so a function declared to
    // return a table is refused even though one of them fits.
    if (fReturnsTableFlag != scan.Tables)
      RaiseReturnTypeMismatch(name);
    if (standAloneTable)
      RaisePSM(u"Semantic error on function \"%s\" : Stand-alone table expressions cannot appear in functions",
               {name});
  } else if (fReturnsTableFlag != (fReturnQuery != nullptr)) {
    // Without a block the declaration must match the form: a table result needs a query, and a
    // value needs an expression.
    RaiseReturnTypeMismatch(name);
  }
  TqvStoredProcsResolver* resolver = DatabaseHub(dictionary).GetStoredProcsResolver();
  platform::Assert(resolver != nullptr);
  resolver->AddFunction(&database, name, GetDescription(), u"", fSource, u"", u"", TqvResolverKind::StoredProcedures,
                        this, true);
  return 0;
}

bool TqvSqlCREATEFUNC::ReferencesTable(std::u16string_view aTable)
{
  // The forms are alternatives, so the first one present gives the whole answer.
  if (fBlock)
    return fBlock->ReferencesTable(aTable);
  if (fReturnExpression)
    return fReturnExpression->ReferencesTable(aTable);
  if (fReturnQuery)
    return fReturnQuery->ReferencesTable(aTable);
  return false;
}

bool TqvSqlCREATEFUNC::Simplify()
{
  if (fBlock)
    return fBlock->Simplify();
  if (fReturnExpression)
    return fReturnExpression->Rewrite();
  if (fReturnQuery)
    return fReturnQuery->Simplify();
  return false;
}

void TqvSqlCREATEFUNC::Unbind()
{
  if (fBlock)
    fBlock->Unbind();
  if (fReturnExpression)
    fReturnExpression->Unprepare();
  if (fReturnQuery)
    fReturnQuery->Unbind();
}

// ---------------------------------------------------------------------------
// TqvSqlCREATEPROC

TqvSqlCREATEPROC::TqvSqlCREATEPROC(TqvSqlNode* aParent) : TqvSqlCREATE(aParent) {}

TqvSqlCREATEPROC::~TqvSqlCREATEPROC() = default;

void TqvSqlCREATEPROC::AddParam(std::u16string_view aName, uint8_t aMode, TqvSqlLiteral* aDefault,
                                int32_t aDefaultKind, TqvFieldType aDataType, int32_t aSize, int32_t aDecimals,
                                std::u16string_view aCharacterSet, int32_t aCodePage, std::u16string_view aCollation,
                                int32_t aLocale)
{
  AddParamTo(fParams, fName, aName, aMode, aDefault, aDefaultKind, aDataType, aSize, aDecimals, aCharacterSet,
             aCodePage, aCollation, aLocale);
}

TqvSqlParmDef* TqvSqlCREATEPROC::GetParam(int32_t aIndex) const
{
  return ParamAt(fParams, aIndex);
}

const TqvSqlLocalNames& TqvSqlCREATEPROC::BuildVariableList()
{
  // Cached like a function's list, with parameters before declared variables so that parameters
  // win. A procedure has no result variable; its values leave through OUT and INOUT parameters.
  if (!fLocalNamesBuilt) {
    TqvSqlLocalNames names;
    for (const auto& param : fParams)
      AddLocalName(names, param->GetName(), param.get());
    if (fBlock)
      SqlCollectDeclaredVariables(*fBlock, names);
    fLocalNames = std::move(names);
    fLocalNamesBuilt = true;
  }
  return fLocalNames;
}

void TqvSqlCREATEPROC::SetBlock(TqvSqlStatementBlock* aBlock)
{
  fBlock.reset(aBlock);
}

// Copying, cloning and comparing a procedure raise; its content travels through SaveToPSM and
// LoadFromPSM instead.
void TqvSqlCREATEPROC::Assign(const TqvSqlNode&) { RaiseNotImplemented(u""); }
TqvSqlNodePtr TqvSqlCREATEPROC::Clone(TqvSqlNode*) const { RaiseNotImplemented(u""); }
bool TqvSqlCREATEPROC::IsEqual(const TqvSqlNode&) const { RaiseNotImplemented(u""); }

void TqvSqlCREATEPROC::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  // Unlike a function, a procedure has a single form of body, written without a mark for absence,
  // so the block must be set before saving.
  platform::Assert(fBlock != nullptr);
  aWriter.WriteInt32(qvEngineVersion);
  aWriter.WriteInt32(LocaleIdOf(fLocale.get()));
  aWriter.WriteAnsiString(GetProcName());
  aWriter.WriteWideString(GetDescription());
  aWriter.WriteInt32(GetParamCount());
  // The mode is stored here because ExecuteProcedure needs it after loading, to know which values
  // go back to the caller.
  for (const auto& param : fParams)
    WriteParam(aWriter, *param, true);
  aWriter.WriteNode(*fBlock);
  aWriter.WriteWideString(fSource);
  aWriter.WriteInt32(fNullCall);
  aWriter.WriteInt32(fDataAccess);
}

void TqvSqlCREATEPROC::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  aReader.ReadInt32();  // engine version
  // Streams of version 1 have no locale field. Reading one there would swallow the start of the
  // name and shift everything after it.
  fLocale = aReader.GetVersion() > 1 ? LocaleFromId(aReader.ReadInt32()) : nullptr;
  fName.SetText(aReader.ReadAnsiString());
  fDescription.SetText(aReader.ReadWideString());
  ReadParams(aReader, fParams, true);
  fBlock.reset();
  fBlock = aReader.ReadNodeAs<TqvSqlStatementBlock>(this);
  fSource = aReader.ReadWideString();
  fNullCall = ReadByteValue(aReader);
  fDataAccess = ReadByteValue(aReader);
  fLocalNamesBuilt = false;
  fLocalNames.clear();
}

std::u16string TqvSqlCREATEPROC::ToString() const
{
  std::u16string text = u"CREATE PROCEDURE " + GetProcName() + u"(";
  for (const auto& param : fParams)
    text += param->ToString();
  text += u") AS ";
  if (fBlock)
    text += fBlock->ToString();
  return text;
}

void TqvSqlCREATEPROC::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fBlock.get(), aCallback, aUserData, aData, aIncludeQueries);
}

TqvErrorCode TqvSqlCREATEPROC::Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  CheckDataAccess(*this, fDataAccess, fClr);
  // The clause belongs to functions, where a NULL argument can decide the result; ExecuteProcedure
  // would have no use for it.
  if (fNullCall != 0)
    throw EqvInternalSQLException(u"Procedures may not specify a Null-call clause");
  std::u16string name = GetProcName();
  IqvSqlDatabaseProxy& database = PsmTargetDatabase(*this, GetSchemaName());
  IqvSqlPSMDictionary& dictionary = PsmDictionaryOf(database);
  TPsmDictionaryGuard lock(dictionary);
  CheckRoutineNameFree(dictionary, name);
  // Taken before the store, because SaveToPSM writes it. The body later runs with the locale of
  // the session that created the procedure, not with that of the caller.
  fLocale = CopyLocale(aContext.GetLocale());
  TqvStoredProcsResolver* resolver = DatabaseHub(dictionary).GetStoredProcsResolver();
  platform::Assert(resolver != nullptr);
  resolver->StoreProcedure(&database, name, *this, GetDescription(), fSource);
  return 0;
}

bool TqvSqlCREATEPROC::ReferencesTable(std::u16string_view aTable)
{
  return fBlock && fBlock->ReferencesTable(aTable);
}

bool TqvSqlCREATEPROC::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return fBlock && fBlock->ReferencesColumn(aTable, aColumn);
}

bool TqvSqlCREATEPROC::Simplify()
{
  return fBlock && fBlock->Simplify();
}

void TqvSqlCREATEPROC::Unbind()
{
  if (fBlock)
    fBlock->Unbind();
}

// ---------------------------------------------------------------------------
// TqvSqlCREATEPROC and TqvSqlCREATEFUNC: running them

TqvErrorCode TqvSqlCREATEPROC::ExecuteProcedure(TqvSqlContext& aCaller, IqvVariantList* aArguments,
                                                TqvSqlExecResult& aResult)
{
  platform::Assert(fBlock != nullptr);
  // Counted before anything is set up, so a call that is too deep fails without having run or
  // changed anything.
  TRoutineNesting nesting;
  // The body gets its own context and sees none of the caller's variables. Just the statement time
  // is passed on, so nested calls agree on the current time.
  TqvSqlContext context(fLocale.get(), aCaller.GetStatementTime());
  context.DeclareVariables(BuildVariableList());
  StoreArguments(context, aArguments, GetParamCount(), [this](int32_t i) { return GetParam(i); });
  TqvErrorCode code = 0;
  {
    // The scope ends before the parameters are read back. They were declared in the context
    // outside it, so they outlast the pop, and the body's own scope does not get in the way.
    TRoutineScope scope(context);
    code = fBlock->Execute(context, aResult);
  }
  // Values are copied back for a nonzero code too, but not when the body raised. IN parameters are
  // skipped, so a change the body made to one stays inside the procedure.
  if (aArguments)
    for (int32_t i = 0; i < GetParamCount(); ++i) {
      TqvSqlParmDef& param = *fParams[i];
      if (param.GetMode() != qvParamOut && param.GetMode() != qvParamInOut)
        continue;
      Variant value;
      context.GetValue(param.GetName(), value);
      aArguments->SetWithLocale(i, value, nullptr);
    }
  return code;
}

void TqvSqlCREATEFUNC::Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode*, TqvSqlContext& aCaller,
                                Variant& aResult)
{
  CheckRunnable(*this);
  TRoutineNesting nesting;
  // The locale of the first parameter that declares one; it outlives the
  // context whose variables refer to it.
  std::unique_ptr<TqvLocaleDescriptor> locale;
  TqvSqlContext context(aCaller.GetLocale(), aCaller.GetStatementTime());
  context.DeclareVariables(BuildVariableList());
  bool anyNull = false;
  for (int32_t i = 0; i < GetParamCount(); ++i) {
    TqvSqlParmDef& param = *fParams[i];
    // The first locale found serves that parameter and all later ones; those before it are stored
    // without one. With parameter locales 0, 9, 0, 12 the values get none, 9, 9 and 9.
    if (!locale && param.GetLocale() != 0) {
      locale.reset(qvNewItem<TqvLocaleDescriptor>(nullptr));
      locale->SetLocale(static_cast<uint32_t>(param.GetLocale()));
    }
    Variant value = SqlArgumentValue(aArguments, i);
    anyNull = anyNull || SqlIsNullValue(value);
    context.SetValue(param.GetName(), value, locale.get());
  }
  // A function declared this way answers NULL for any NULL argument without running its body.
  // Missing arguments count too, since SqlArgumentValue gives NULL for them.
  if (anyNull && fNullCall == 1) {
    aResult = Variant::Null();
    return;
  }
  if (fBlock) {
    TqvSqlExecResult result;
    TqvErrorCode code = 0;
    // A query the body ran last leaves a result that no one reads.
    try {
      TRoutineScope scope(context);
      fBlock->Unbind();
      code = fBlock->Execute(context, result);
    } catch (...) {
      // The scope is already popped when control arrives here. The cursor is released on this way
      // out as well, since the local result is the last to know of it.
      result.ReleaseCursor();
      throw;
    }
    result.ReleaseCursor();
    // An expression has no place for a status code, so a nonzero one becomes an exception. After
    // that the value is taken from the result variable, not from the execution result.
    SqlCheckBodyCode(code);
    context.GetValue(qvSqlResultVariable, aResult);
    return;
  }
  if (fReturnExpression) {
    fReturnExpression->GetValue(context, aResult);
    return;
  }
  // With neither block nor expression the query is what remains. Its cursor is not released here,
  // because the value returned refers to it.
  TqvSqlExecResult result;
  SqlCheckBodyCode(fReturnQuery->Execute(context, result));
  // The cursor travels as text naming its 32-bit handle, never its address.
  uint32_t handle = result.Cursor ? result.Cursor->GetHandle() : 0;
  // Handle 0x1A gives the text "$$ENCAPSULATED$$CURSOR0000001A"; a query without a cursor gives
  // eight zeros.
  aResult = Variant(u"$$ENCAPSULATED$$CURSOR" + platform::IntToHex(handle, 8));
}

void TqvSqlCREATEFUNC::ForgetResultTable()
{
  if (!fResultTable)
    return;
  // The notification is removed before the table is freed. Otherwise freeing it would run the
  // callback, which releases fResultTable in the middle of its own reset.
  fResultTable->RemoveFreeNotification(this);
  fResultTable.reset();
}

IqvSqlTableProxy* TqvSqlCREATEFUNC::ExecuteTableFunction(TqvSqlContext& aCaller, IqvVariantList* aArguments)
{
  // Each call frees the table of the call before, so a caller must be done with one result before
  // asking the same function for the next.
  ForgetResultTable();
  CheckRunnable(*this);
  // An expression gives a single value and has no cursor to wrap, so such a function cannot stand
  // where a table is expected.
  if (fReturnExpression)
    throw EqvInternalSQLException(u"Invalid function call");
  TRoutineNesting nesting;
  TqvSqlContext context(aCaller.GetLocale(), aCaller.GetStatementTime());
  context.DeclareVariables(BuildVariableList());
  // The answer about NULL arguments is not used: the body runs with them whatever the null-call
  // setting is.
  StoreArguments(context, aArguments, GetParamCount(), [this](int32_t i) { return GetParam(i); });
  TqvSqlExecResult result;
  TqvErrorCode code = 0;
  if (fBlock) {
    TRoutineScope scope(context);
    code = fBlock->Execute(context, result);
  } else {
    code = fReturnQuery->Execute(context, result);
  }
  SqlCheckBodyCode(code);
  IqvSqlDatabaseProxy* database = GetDatabase();
  platform::Assert(database != nullptr);
  std::unique_ptr<IqvSqlTableProxy> table = database->WrapCursor(this, GetName(), GetName(), result.Cursor);
  platform::Assert(table != nullptr);
  fResultTable = std::move(table);
  // The user frees the table when done with it; the function then only
  // forgets it.
  fResultTable->AddFreeNotification(this, [this] { (void)fResultTable.release(); });
  // The pointer stays owned by the function until the caller frees the table. The next call, or
  // the end of the function, makes a table not yet freed invalid.
  return fResultTable.get();
}

TqvErrorCode TqvSqlCREATEFUNC::ExecuteAsStatement(TqvSqlContext& aCaller, IqvVariantList* aArguments,
                                                  TqvSqlExecResult& aResult)
{
  CheckRunnable(*this);
  TRoutineNesting nesting;
  TqvSqlContext context(aCaller.GetLocale(), aCaller.GetStatementTime());
  context.DeclareVariables(BuildVariableList());
  bool anyNull = StoreArguments(context, aArguments, GetParamCount(), [this](int32_t i) { return GetParam(i); });
  if (anyNull && fNullCall == 1) {
    // The skipped call must not leave an earlier statement's cursor in the result, so it is
    // released and the call ends as a success without rows.
    aResult.ReleaseCursor();
    aResult.Live = false;
    return 0;
  }
  if (fBlock) {
    TRoutineScope scope(context);
    // Here the block's code goes to the caller as it is, and the caller owns the result with its
    // cursor; Evaluate would raise for the code and release the cursor.
    return fBlock->Execute(context, aResult);
  }
  if (fReturnExpression) {
    Variant value;
    fReturnExpression->GetValue(context, value);
    // The value of the expression becomes the status code: RETURN 5 answers 5, and NULL answers 0.
    return SqlIsNullValue(value) ? 0 : value.AsInteger();
  }
  aResult.Live = false;
  return fReturnQuery->Execute(context, aResult);
}

uint8_t SqlCallerDataAccess(const TqvSqlNode& aCall)
{
  // The search starts at the parent, so a routine node is not taken for its own caller. The
  // nearest enclosing function or procedure decides, even when it sits inside another one.
  for (const TqvSqlNode* node = aCall.GetParent(); node; node = node->GetParent()) {
    if (const auto* function = dynamic_cast<const TqvSqlCREATEFUNC*>(node))
      return function->GetDataAccess();
    if (const auto* procedure = dynamic_cast<const TqvSqlCREATEPROC*>(node))
      return procedure->GetDataAccess();
  }
  // A call outside any routine is under no limit and gets the access that also allows changes.
  return qvModifiesSqlData;
}

void SqlCheckDataAccess(const TqvSqlNode& aCall, uint8_t aCalleeAccess)
{
  // The comparison relies on the access constants being numbered in rising order of what they
  // allow. A caller with qvReadsSqlData may call a routine that reads, but calling one with
  // qvModifiesSqlData raises.
  if (SqlCallerDataAccess(aCall) < aCalleeAccess)
    throw EqvInternalSQLException(
        u"You only call procedures and functions with SQL Data access lower or equal to that of the calling scope");
}

// ---------------------------------------------------------------------------
// Shared with the CALL statement

platform::Variant SqlArgumentValue(const IqvVariantList& aArguments, int32_t aIndex)
{
  platform::Variant value = platform::Variant::Null();
  // A list that is too short and an argument left unassigned both yield NULL, so callers can loop
  // over the parameters without checking the count. The index must not be negative.
  if (aIndex < aArguments.GetCount() && aArguments.IsAssigned(aIndex))
    aArguments.GetValue(aIndex, value);
  return value;
}

bool SqlIsNullValue(const platform::Variant& aValue)
{
  // A value that was never set counts as NULL too, so the null-call rule and the status code treat
  // both alike.
  return aValue.IsNull() || aValue.Type() == platform::varEmpty;
}

void SqlCheckBodyCode(TqvErrorCode aCode)
{
  if (aCode != 0)
    throw EqvSqlDatabaseProxyException(aCode);
}

// ---------------------------------------------------------------------------
// TqvSqlCREATETRIGGER

TqvSqlCREATETRIGGER::TqvSqlCREATETRIGGER(TqvSqlNode* aParent) : TqvSqlCREATE(aParent)
{
  MarkAnswersColumns();
}

TqvSqlCREATETRIGGER::~TqvSqlCREATETRIGGER() = default;

void TqvSqlCREATETRIGGER::SetBlock(TqvSqlStatementBlock* aBlock)
{
  fBlock.reset(aBlock);
}

void TqvSqlCREATETRIGGER::SetUpdateColumns(TqvSqlNodeList* aColumns)
{
  fUpdateColumns.reset(aColumns);
}

void TqvSqlCREATETRIGGER::SetWhenCondition(TqvSqlCondExp* aCondition)
{
  fWhen.reset(aCondition);
}

void TqvSqlCREATETRIGGER::Assign(const TqvSqlNode&) { RaiseNotImplemented(u""); }
TqvSqlNodePtr TqvSqlCREATETRIGGER::Clone(TqvSqlNode*) const { RaiseNotImplemented(u""); }
bool TqvSqlCREATETRIGGER::IsEqual(const TqvSqlNode&) const { RaiseNotImplemented(u""); }

IqvSqlFieldProxy* TqvSqlCREATETRIGGER::ResolveColumn(TqvSqlContext*, bool, std::u16string_view aTable,
                                                     std::u16string_view aColumn, const TqvSqlPosition& aPosition,
                                                     TqvSqlNode*, uint8_t, bool*, bool aRaiseIfUnresolved)
{
  std::u16string oldAlias = GetOldAlias();
  std::u16string newAlias = GetNewAlias();
  // The test for a non-empty alias is needed: an unqualified column has an empty table name, which
  // would match an undeclared alias and be taken for OLD. The word OLD keeps working beside a
  // declared alias, so with alias o both o.Id and OLD.Id resolve.
  if ((!oldAlias.empty() && platform::SameText(aTable, oldAlias)) || platform::SameText(aTable, u"OLD")) {
    // Without old rows the prefix is an error even when the caller asked for no error on
    // unresolved names, because the name clearly means the pseudo-table.
    if (!fOldRows)
      RaisePSM(u"Invalid use of OLD. pseudo-table prefix.");
    return fOldRows->FieldByName(aColumn);
  }
  if ((!newAlias.empty() && platform::SameText(aTable, newAlias)) || platform::SameText(aTable, u"NEW")) {
    if (!fNewRows)
      RaisePSM(u"Invalid use of trigger pseudo-table prefix.");
    return fNewRows->FieldByName(aColumn);
  }
  // From here on the name is not the trigger's. A caller that is only trying gets nullptr; the
  // others get a message that depends on whether the column was qualified.
  if (!aRaiseIfUnresolved)
    return nullptr;
  if (aTable.empty())
    RaisePSM(u"Unknown column %s", {std::u16string(aColumn) + aPosition.Text()});
  throw EqvInternalSQLException(u"No node could resolve the column name %s.%s %s", {aTable, aColumn, aPosition.Text()});
}

void TqvSqlCREATETRIGGER::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  // The block is required, while the column list and the WHEN condition are optional and are
  // written as such.
  platform::Assert(fBlock != nullptr);
  aWriter.WriteInt32(qvEngineVersion);
  aWriter.WriteInt32(LocaleIdOf(fLocale.get()));
  aWriter.WriteAnsiString(GetTriggerName());
  aWriter.WriteAnsiString(GetSchemaName());
  aWriter.WriteAnsiString(GetTableName());
  aWriter.WriteWideString(GetDescription());
  // The events form a bit set, so one number carries any combination; LoadFromPSM accepts values
  // up to 255.
  aWriter.WriteInt32(fEvents);
  aWriter.WriteInt32(fTiming);
  aWriter.WriteNode(*fBlock);
  aWriter.WriteWideString(fSource);
  aWriter.WriteOptionalNode(fUpdateColumns.get());
  aWriter.WriteAnsiString(GetOldAlias());
  aWriter.WriteAnsiString(GetNewAlias());
  aWriter.WriteOptionalNode(fWhen.get());
}

void TqvSqlCREATETRIGGER::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  aReader.ReadInt32();  // engine version
  // As for procedures, version 1 streams hold no locale, and the field must not be looked for
  // there.
  fLocale = aReader.GetVersion() > 1 ? LocaleFromId(aReader.ReadInt32()) : nullptr;
  fName.SetText(aReader.ReadAnsiString());
  fQualifier.SetText(aReader.ReadAnsiString());
  fTable.SetText(aReader.ReadAnsiString());
  fDescription.SetText(aReader.ReadWideString());
  fEvents = ReadByteValue(aReader);
  fTiming = ReadByteValue(aReader);
  fBlock.reset();
  fBlock = aReader.ReadNodeAs<TqvSqlStatementBlock>(this);
  fSource = aReader.ReadWideString();
  fUpdateColumns.reset();
  fUpdateColumns = aReader.ReadOptionalNodeAs<TqvSqlNodeList>(this);
  fOldAlias.SetText(aReader.ReadAnsiString());
  fNewAlias.SetText(aReader.ReadAnsiString());
  fWhen.reset();
  fWhen = aReader.ReadOptionalNodeAs<TqvSqlCondExp>(this);
}

std::u16string TqvSqlCREATETRIGGER::ToString() const
{
  std::u16string text = u"CREATE TRIGGER ";
  if (!GetSchemaName().empty())
    text += GetSchemaName() + u".";
  text += GetTriggerName();
  // Any timing other than qvTriggerAfter is shown as BEFORE. The events are tested bit by bit, so
  // a trigger for inserts and updates shows both words.
  text += fTiming == qvTriggerAfter ? u" AFTER " : u" BEFORE";
  if (fEvents & qvTriggerInsert)
    text += u" INSERT ";
  if (fEvents & qvTriggerUpdate)
    text += u" UPDATE ";
  if (fEvents & qvTriggerDelete)
    text += u" DELETE ";
  text += u" ON " + GetTableName() + u" ";
  if (fWhen)
    text += u" WHEN (" + fWhen->ToString() + u") ";
  if (fBlock)
    text += fBlock->ToString();
  return text;
}

void TqvSqlCREATETRIGGER::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData,
                                      bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fBlock.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// The table must open shared first (it exists and can be read), then
// exclusively (no other user holds it): a trigger is only added to a table
// nobody else has open.
TqvErrorCode TqvSqlCREATETRIGGER::Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  std::u16string qualifier = GetSchemaName();
  std::u16string table = GetTableName();
  IqvSqlDatabaseProxy& database = PsmTargetDatabase(*this, qualifier);
  // The proxy opened here is a temporary that ends with the condition, so this shared opening does
  // not stand in the way of the exclusive one below.
  if (!database.OpenTable(this, qualifier, true, 1, table))
    RaiseCannotOpenTable(table);
  // The exclusive proxy lives to the end of the method, so no one else can open the table while
  // the trigger is being stored.
  std::unique_ptr<IqvSqlTableProxy> exclusive = SqlOpenTableExclusive(database, this, qualifier, table);
  if (!exclusive)
    RaiseStatementError(u"Unable to obtain exclusive access to table: \"" + table + u"\"" + fTable.PositionText());
  // This check waits until the table is open, since IsTemporary is asked of the open table; the
  // name prefix is tested as well.
  if (exclusive->IsTemporary() || table.starts_with(u"#"))
    throw EqvInternalSQLException(u"Triggers on temporary tables are not supported");
  // Set before StoreTrigger is given the node, as the locale is part of what SaveToPSM writes.
  fLocale = CopyLocale(aContext.GetLocale());
  TqvTriggerResolver* resolver = DatabaseHub(PsmDictionaryOf(database)).GetTriggerResolver();
  platform::Assert(resolver != nullptr);
  resolver->StoreTrigger(&database, GetTriggerName(), *this, GetDescription(), fSource, table);
  return 0;
}

std::unique_ptr<IqvSqlTableProxy> SqlOpenTableExclusive(IqvSqlDatabaseProxy& aDatabase, TqvSqlNode* aOwner,
                                                        std::u16string_view aQualifier, std::u16string_view aTable)
{
  try {
    return aDatabase.OpenTable(aOwner, aQualifier, true, 2, aTable);
  } catch (const EqvBaseException& e) {
    // The table is open elsewhere: it cannot be had exclusively now.
    if (e.GetErrorCode() != qvErrNeedExclAccess && e.GetErrorCode() != qvErrTableReadOnly)
      throw;
  }
  return nullptr;
}

// A FROM item anywhere in the body names the table, or a statement of the
// body refers to it as its statements answer: the target of an INSERT,
// UPDATE or DELETE, a routine called.
bool TqvSqlCREATETRIGGER::ReferencesTable(std::u16string_view aTable)
{
  TTableReferenceData data{aTable};
  if (fBlock)
    fBlock->ForEachNode(FindTableReference, &data, nullptr, true);
  return data.Found || (fBlock && fBlock->ReferencesTable(aTable));
}

bool TqvSqlCREATETRIGGER::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  if (fBlock && fBlock->ReferencesColumn(aTable, aColumn))
    return true;
  // The column list names columns of the trigger's own table, so it is of interest only when that
  // table is asked about; the body has been asked already.
  if (!fUpdateColumns || !platform::SameText(aTable, GetTableName()))
    return false;
  for (int32_t i = 0; i < fUpdateColumns->GetCount(); ++i)
    if (platform::SameText(ColumnNameOf(fUpdateColumns->GetItem(i)), aColumn))
      return true;
  return false;
}

bool TqvSqlCREATETRIGGER::Simplify()
{
  return fBlock && fBlock->Simplify();
}

void TqvSqlCREATETRIGGER::Unbind()
{
  if (fBlock)
    fBlock->Unbind();
}

// ---------------------------------------------------------------------------

namespace {

// What a column reference that calls a function asks of the routines.
class TqvSqlRoutineCalls final : public IqvSqlRoutineCalls {
 public:
  // The object holds no state and passes each question to the functions above, so column
  // references can use routines through the interface alone.
  TqvBaseResolverHub* ServerWideHub() override { return GetServerWideResolverHub(); }
  TqvSqlAbstractFunc* AsFunction(TqvSqlCREATE* aRoutine) override
  {
    // The class is tested before the cast, so a procedure or trigger gives nullptr. The routine
    // passed in must not be null.
    return aRoutine->InheritsFrom(TqvSqlAbstractFunc::ClassInfo) ? static_cast<TqvSqlAbstractFunc*>(aRoutine)
                                                                  : nullptr;
  }
  bool IsBuiltin(const TqvSqlAbstractFunc& aFunction) override
  {
    return aFunction.InheritsFrom(TqvSqlBuiltinFunc::ClassInfo);
  }
  void ReleaseRoutine(TqvSqlCREATE* aRoutine) override { SqlReleaseRoutine(aRoutine); }
  void CheckDataAccess(const TqvSqlNode& aCall, uint8_t aCalleeAccess) override
  {
    SqlCheckDataAccess(aCall, aCalleeAccess);
  }
  bool ReturnsTable(const TqvSqlCREATEFUNC& aFunction) override { return aFunction.ReturnsTable(); }
  TqvSqlParmDef* GetParam(const TqvSqlAbstractFunc& aFunction, int32_t aIndex) override
  {
    return aFunction.GetParam(aIndex);
  }
};

// Registered by address, so it has static lifetime and stays valid for as long as the registration
// is used.
TqvSqlRoutineCalls gPSMRoutineCalls;

}  // namespace

void qvsqlPSMInitialize()
{
  // The three concrete classes are registered and the two abstract ones are not. This has to run
  // before a column reference first asks for a routine, since the last line installs the object
  // that answers.
  RegisterSqlNodeClass(TqvSqlCREATEFUNC::ClassInfo);
  RegisterSqlNodeClass(TqvSqlCREATEPROC::ClassInfo);
  RegisterSqlNodeClass(TqvSqlCREATETRIGGER::ClassInfo);
  RegisterSqlRoutineCalls(&gPSMRoutineCalls);
}

}  // namespace quill
