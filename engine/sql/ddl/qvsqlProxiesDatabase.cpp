/*
 * Gives the SQL engine its view of one server database: opens tables as proxies, builds
 * dictionaries, handles transactions and resolves foreign keys. An extender ties one proxy to a
 * database and closes it when the database announces its end. A local temporary name is looked up
 * among the system tables and then in the map of temporary tables; other names go to the server.
 * Other databases get proxies of their own, held by the first one and opened in its transaction
 * context. Result tables are found by a key text made from their definitions, so that an earlier
 * table or its saved dictionary can serve again.
 */
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"

#include <algorithm>
#include <cstring>
#include <atomic>

#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/qvsrNameChecks.h"
#include "engine/foundation/qvsrTimeout.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/foundation/schema/qvsdValidationDescriptors.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerSession.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/server/qvsrServerTransContext.h"
#include "engine/server/qvsrTimeoutHandling.h"
#include "engine/foundation/schema/qvsdDataDictionaryRefInt.h"
#include "engine/sql/contracts/qvsqlFrontEndContract.h"
#include "engine/sql/front/CocoaBaseW.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/ddl/qvsqlForeignKey.h"
#include "engine/sql/ddl/qvsqlPSMDictionary.h"
#include "engine/sql/qvsqlException.h"
#include "engine/storage/qvsrBaseFile.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "platform/CodePages.h"
#include "platform/Locales.h"
#include "platform/StringList.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvSqlSecondaryDatabase, TqvObject)
QV_IMPLEMENT_CLASS(TqvSqlDictionaryCache, TqvObject)
QV_IMPLEMENT_CLASS(TqvSqlDatabaseProxy, TqvObject)
QV_IMPLEMENT_CLASS(TqvSqlDatabaseProxyExtender, TqvBaseEngineExtender)

namespace {

constexpr char16_t kGeneratedKeyText[] = u"SQL generated key";
constexpr char16_t kLargeObjectKeyText[] =
    u"Columns of large object type are not allowed in contexts where ordering is required: %s.";

// Shared by all proxies and atomic, because OpenSystemTable reads it without a lock. While it is
// null no system table can be opened, yet IsSystemTableName still reserves the names.
std::atomic<TqvSqlSystemTableFactory> gSystemTableFactory{nullptr};

// Both codes mean that the table is missing. Callers turn them into nullptr or false, while any
// other failure is raised as an error.
bool IsNotFound(TqvErrorCode aCode)
{
  return aCode == qvErrObjNotFound || aCode == qvErrNoSuchTable;
}

// A column of one of these types makes the dictionary need a BLOB descriptor, and AddKeyField
// refuses it as part of a key.
bool IsLargeObject(TqvFieldType aType)
{
  return aType == qvtBlob || aType == qvtBlobMemo || aType == qvtBlobGraphic || aType == qvtBlobWideMemo;
}

// Decides whether a key field gets the text key descriptor. The text BLOB types are left out
// because AddKeyField has already refused them by the time it asks.
bool IsDatabaseTextType(TqvFieldType aType)
{
  return aType == qvtChar || aType == qvtWideChar || aType == qvtShortString || aType == qvtNullString ||
         aType == qvtWideString;
}

// Whether a non-empty constant DEFAULT value fits the column's type.
bool DefaultFitsType(TqvFieldType aType, const platform::Variant& aValue)
{
  using namespace platform;
  const TVarType kind = aValue.Type();
  switch (aType) {
    case qvtBoolean:
      return kind == varBoolean;
    case qvtChar:
    case qvtWideChar:
    case qvtBlobMemo:
    case qvtShortString:
    case qvtNullString:
    case qvtWideString:
      return kind == varString;
    case qvtDate:
    case qvtTime:
    case qvtDateTime:
      return kind == varDate;
    default:
      break;
  }
  // The range test leans on the order of the type enumeration: a type inserted between qvtByte and
  // qvtCurrency is treated as a number here. The two BCD types are tested by name. A text, date or
  // Boolean constant does not fit any of these.
  if ((aType >= qvtByte && aType <= qvtCurrency) || aType == qvtBCD || aType == qvtFmtBCD)
    return kind == varSmallInt || kind == varInteger || kind == varSingle || kind == varDouble ||
           kind == varCurrency || kind == varShortInt || kind == varByte || kind == varWord || kind == varLongWord ||
           kind == varInt64;
  // A type for which no rule above applies accepts a constant of any kind.
  return true;
}

// Adds key field aField to aKey: ascending unless aDescending, NULLs first,
// text keys case-sensitive.
void AddKeyField(TqvFieldsDescriptor* aFields, TqvCompKeyDescriptor* aKey, int32_t aField, bool aDescending)
{
  TqvFieldDescriptor* field = aFields->GetField(aField);
  // A large object cannot be ordered, so the error leaves here before the key has received the
  // field. Primary keys, plain indexes, the detail index of a foreign key and the index of an
  // indexed temporary table all pass through this check.
  if (IsLargeObject(field->GetType()))
    throw EqvSqlTableProxyException(qvNoCode, kLargeObjectKeyText, {field->GetName()});
  TqvKeyFieldDescriptor* keyField =
      aKey->AddKeyField(aField, IsDatabaseTextType(field->GetType()) ? &TqvTextKeyFieldDescriptor::ClassInfo : nullptr);
  keyField->SetAscending(!aDescending);
  keyField->SetNullBehaviour(nbTop);
}

}  // namespace

// ---------------------------------------------------------------------------
// Free functions

const std::vector<std::u16string>& SqlSystemTableNames()
{
  // The position of a name is the number OpenSystemTable hands to the factory, so the order is
  // part of the agreement with it: #META is 0, #TABLES 1, #INDICES 3 and #INDEXES 4. A name
  // inserted in the middle would renumber those after it. Names must be in upper case, because
  // SystemTableNumber upper-cases the name it looks for before comparing.
  static const std::vector<std::u16string> kNames = {u"#META",
                                                     u"#TABLES",
                                                     u"#FIELDS",
                                                     u"#INDICES",
                                                     u"#INDEXES",
                                                     u"#INDEXFIELDS",
                                                     u"#FILES",
                                                     u"#DUMMY",
                                                     u"#FUNCTIONS",
                                                     u"#PROCEDURES",
                                                     u"#PROCEDURE_ARGUMENTS",
                                                     u"#TRIGGERS",
                                                     u"#VIEWS",
                                                     u"#COLLATIONS",
                                                     u"#CODEPAGES",
                                                     u"#CHECK_CONSTRAINTS",
                                                     u"#REFERENCES",
                                                     u"#FUNCTION_ARGUMENTS",
                                                     u"#SCHEMAS",
                                                     u"#FOREIGNKEY_CONSTRAINTS",
                                                     u"#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS",
                                                     u"#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS",
                                                     u"#ASSEMBLIES",
                                                     u"#ASSEMBLYFUNCTIONS"};
  return kNames;
}

namespace {
// Answers the position in SqlSystemTableNames, or -1 for a name that is not reserved. Case does
// not matter: "#tables" becomes "#TABLES" and gives 1. The test for a temporary name comes first
// and spares ordinary table names the conversion and the search.
int32_t SystemTableNumber(std::u16string_view aName)
{
  if (!IsLocalTempTableName(aName))
    return -1;
  const std::u16string upper = platform::UpperCase(aName);
  const auto& names = SqlSystemTableNames();
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == upper)
      return static_cast<int32_t>(i);
  return -1;
}
}  // namespace

bool IsSystemTableName(std::u16string_view aName)
{
  return SystemTableNumber(aName) >= 0;
}

// Matches a name with a colon part against the bare name: "Orders:Old" and "Orders" are the same
// table here. When both names have a colon only the first is cut, so "Orders:1" and "Orders:2"
// differ. Two names without a colon answer false even when they are equal, so a caller has to test
// plain equality first, as BuildDictionary does.
bool SameTableName(std::u16string_view aName1, std::u16string_view aName2)
{
  const size_t colon1 = aName1.find(u':');
  if (colon1 != std::u16string_view::npos)
    return platform::SameText(aName1.substr(0, colon1), aName2);
  const size_t colon2 = aName2.find(u':');
  if (colon2 != std::u16string_view::npos)
    return platform::SameText(aName1, aName2.substr(0, colon2));
  return false;
}

// Answers the factory that was set before, in the same atomic step, so that a caller can put it
// back later.
TqvSqlSystemTableFactory SetSqlSystemTableFactory(TqvSqlSystemTableFactory aFactory)
{
  return gSystemTableFactory.exchange(aFactory);
}

// ---------------------------------------------------------------------------
// TqvSqlSecondaryDatabase, TqvSqlDictionaryCache

TqvSqlSecondaryDatabase::TqvSqlSecondaryDatabase(std::u16string_view aName,
                                                 std::unique_ptr<TqvSqlDatabaseProxy> aProxy)
    : fName(aName), fProxy(std::move(aProxy))
{
}

TqvSqlSecondaryDatabase::~TqvSqlSecondaryDatabase() = default;

TqvSqlDictionaryCache::TqvSqlDictionaryCache(TqvServerDatabase* aDatabase) : fDatabase(aDatabase) {}

// The map owns its dictionaries through raw pointers. A pointer that GetDictionary handed out must
// not be used once the cache is gone.
TqvSqlDictionaryCache::~TqvSqlDictionaryCache()
{
  for (auto& entry : fDictionaries)
    delete entry.second;
}

// Reads a dictionary from the server at the first request and answers the same object afterwards.
// The cache keeps the ownership. A failed read gives nullptr and is not remembered, so the next
// call asks the server again.
TqvDataDictionary* TqvSqlDictionaryCache::GetDictionary(std::u16string_view aTableName)
{
  const std::u16string name(aTableName);
  if (auto it = fDictionaries.find(name); it != fDictionaries.end())
    return it->second;
  TqvItemPtr<TqvServerDataDict> dictionary(qvNewItem<TqvServerDataDict>());
  if (fDatabase->InternalTableGetDictionary(aTableName, u"", dictionary.get()) != qvErrNone)
    return nullptr;
  TqvDataDictionary* result = dictionary.release();
  fDictionaries.emplace(name, result);
  return result;
}

// ---------------------------------------------------------------------------
// TqvSqlDatabaseProxy: life cycle

namespace {

// Has to be registered before the first database proxy is made, since the constructor asserts that
// it is there. It is read without a lock.
TqvSqlRoutineDictionaryMaker gRoutineDictionaryMaker = nullptr;

}  // namespace

void RegisterSqlRoutineDictionaryMaker(TqvSqlRoutineDictionaryMaker aMaker)
{
  gRoutineDictionaryMaker = aMaker;
}

TqvSqlDatabaseProxy::TqvSqlDatabaseProxy(TqvServerDatabase* aDatabase, int32_t aDictionaryMode, int32_t aLocaleId)
    : fDatabase(aDatabase), fDictionaryMode(aDictionaryMode), fLocaleId(aLocaleId)
{
  // Works only because fDatabase is already set: the test asks its transaction context. Inside a
  // snapshot transaction the mode the caller asked for gives way to dmDisabled, and this must
  // happen before the maker below receives the mode.
  if (InSnapshotTransaction())
    fDictionaryMode = dmDisabled;
  platform::Assert(gRoutineDictionaryMaker != nullptr);
  // The maker gets a proxy whose constructor is still running. Database, mode and locale are set
  // at this point, but GetPSMDictionary still answers nullptr until the maker returns.
  fRoutineDictionary = gRoutineDictionaryMaker(this, fDictionaryMode);
}

// The locale's formats are read from ICU on the first conversion that asks
// for them: opening its number and date formats costs milliseconds, which
// a statement moving values of their own type never needs.
const platform::TFormatSettings& TqvSqlDatabaseProxy::GetFormatSettings() const
{
  // The method is const but fills its settings on first use. With call_once, threads that arrive
  // together wait for a single fill; if the fill throws, the flag stays unset and the next call
  // tries again.
  std::call_once(fFormatSettingsOnce, [this] {
    fFormatSettings = qvLocaleFormatSettings(static_cast<uint32_t>(fLocaleId));
    // These four values replace those of the locale, so that numbers and short dates have one form
    // everywhere: even under a locale with a decimal comma, one and a half is written 1.5, and a
    // date reads like 2001-12-31.
    fFormatSettings.ThousandSeparator = u',';
    fFormatSettings.DecimalSeparator = u'.';
    fFormatSettings.DateSeparator = u'-';
    fFormatSettings.ShortDateFormat = u"yyyy-mm-dd";
  });
  return fFormatSettings;
}

TqvSqlDatabaseProxy::~TqvSqlDatabaseProxy()
{
  Close();
}

void TqvSqlDatabaseProxy::Close()
{
  // Close can run twice, once from the extender's notification and once from the destructor. The
  // second call must not touch the database, which may be gone by then.
  if (fClosed)
    return;
  // Ends every nested level that is still open, so that the cache and its dictionaries go while
  // the database is still there.
  while (fDictionaryCacheCount > 0)
    EndDictionaryCache();
  // From here on every table proxy, the routine dictionary's included,
  // leaves its cursor to the database, which frees its cursors when it
  // goes. Close runs inside the database's extender notification, whose
  // padlock must not be held while a cursor leaves its table (that takes
  // the folder's padlock, which the server holds while it notifies).
  fClosed = true;
  fRoutineDictionary.reset();
  FreeSecondaryDatabases();
  // The map is only emptied and the cursors are not freed, because the database frees them when it
  // goes. Reset and DetachStatement use FreeTempTables instead, since their database lives on.
  fTempTables.clear();
  // True for a proxy that GetSqlDatabaseProxy opened for a second database. The member is emptied
  // before Free, so no path can reach the database through it any more, and exceptions end here
  // because Close also runs from the destructor.
  if (fOwnsDatabase && fDatabase) {
    TqvServerDatabase* database = std::exchange(fDatabase, nullptr);
    try {
      database->Free();
    } catch (...) {
    }
  }
}

// Frees what statements left behind and forgets the transaction flag. It does not commit or roll
// back: a transaction still open in the context stays open.
void TqvSqlDatabaseProxy::Reset()
{
  FreeSecondaryDatabases();
  FreeTempTables();
  fInTransaction = false;
}

// The last statement to leave clears up. With two statements attached, the first call takes the
// count from 2 to 1 and frees nothing; the second takes it to 0 and frees secondary databases and
// temporary tables, unless the proxy's own transaction is still open. A call at 0 leaves the count
// at 0.
void TqvSqlDatabaseProxy::DetachStatement() noexcept
{
  if (fStatementCount > 0)
    --fStatementCount;
  if (fStatementCount > 0 || fClosed)
    return;
  if (fInTransaction && InTransaction())
    return;  // the transaction's tables stay until a later statement ends it
  FreeSecondaryDatabases();
  FreeTempTables();
  fInTransaction = false;
}

bool TqvSqlDatabaseProxy::InTransaction() const
{
  // The flag alone is not enough, because the transaction may have ended by another way, so the
  // context is asked as well. After Close the answer is false without a look at the database,
  // whose pointer may be null.
  if (!fInTransaction || fClosed)
    return false;
  auto* context = platform::As<TqvServerTransContext>(fDatabase->GetTransContext());
  return context && context->GetTransaction();
}

void TqvSqlDatabaseProxy::FreeSecondaryDatabases() noexcept
{
  // The list is moved out before its proxies are destroyed. Whatever their closing sets off finds
  // the member already empty and cannot reach a proxy that is half gone.
  std::vector<std::unique_ptr<TqvSqlSecondaryDatabase>> databases = std::move(fSecondaryDatabases);
  fSecondaryDatabases.clear();
  databases.clear();
}

void TqvSqlDatabaseProxy::FreeTempTables() noexcept
{
  // Emptying the map first keeps the loop valid even if ForgetTempTableCursor is called while a
  // cursor is being freed. Each cursor has its own try block, so one that fails does not stop the
  // others, and nothing escapes this noexcept method.
  auto tables = std::move(fTempTables);
  fTempTables.clear();
  for (auto& entry : tables)
    try {
      entry.second->Free();
    } catch (...) {
    }
}

void TqvSqlDatabaseProxy::CloseTempTables()
{
  FreeTempTables();
}

bool TqvSqlDatabaseProxy::InSnapshotTransaction() const
{
  auto* context = platform::As<TqvServerTransContext>(fDatabase->GetTransContext());
  return context && context->GetTransaction() && context->GetTransaction()->IsSnapshot();
}

std::u16string TqvSqlDatabaseProxy::GetUserName() const
{
  TqvAbstractSession* session = fDatabase->GetSession();
  return session ? session->GetUserName() : std::u16string();
}

IqvSqlPSMDictionary* TqvSqlDatabaseProxy::GetPSMDictionary()
{
  return fRoutineDictionary.get();
}

// Without a session the option counts as not found; otherwise the session's own code is passed on.
// It does not raise a failure code itself.
TqvErrorCode TqvSqlDatabaseProxy::GetSessionOption(std::u16string_view aName, std::u16string& aValue)
{
  TqvAbstractSession* session = fDatabase->GetSession();
  if (!session)
    return qvErrObjNotFound;
  return session->InternalGetOption(aName, aValue);
}

// ---------------------------------------------------------------------------
// Opening tables

std::unique_ptr<TqvSqlTableProxy> TqvSqlDatabaseProxy::OpenTable(TqvSqlNode* aOwner,
                                                                 std::u16string_view aDatabaseName,
                                                                 std::u16string_view aPassword, bool aRaiseIfFails,
                                                                 int32_t aAccessMode, std::u16string_view aAlias,
                                                                 std::u16string_view aTableName)
{
  // The request is repeated on the proxy of the other database with an empty database name, which
  // ends the recursion after one step. The resulting table proxy refers to that secondary proxy,
  // which stays with this one until FreeSecondaryDatabases.
  if (!aDatabaseName.empty())
    return GetSqlDatabaseProxy(aDatabaseName)->OpenTable(aOwner, u"", aPassword, aRaiseIfFails, aAccessMode, aAlias,
                                                         aTableName);
  platform::Assert(!aTableName.empty());
  if (IsLocalTempTableName(aTableName)) {
    // System tables come before temporary ones. CreateTable refuses the reserved names, so it
    // cannot hide a system table behind a temporary table. If neither is found the answer is
    // nullptr, whatever aRaiseIfFails says.
    if (auto system = OpenSystemTable(aOwner, aTableName))
      return system;
    auto temp = OpenTempTable(aOwner, aTableName);
    if (temp)
      temp->SetAlias(aAlias);
    return temp;
  }
  // The table is looked for before it is opened, so a missing one answers nullptr even with
  // aRaiseIfFails set. Other failures of this check, such as a refused password, raise even
  // without it. The flag matters only for the open that follows.
  TqvErrorCode code = fDatabase->InternalTableExists(aTableName, aPassword);
  if (IsNotFound(code))
    return nullptr;
  if (code != qvErrNone)
    throw EqvSqlDatabaseProxyException(code);
  // Access 0 opens with mode 0 and share 1, access 1 with mode 2 and share 1, and any other value
  // with mode 2 and share 0. The second OpenTable asks for access 0 when the table is not to be
  // written; foreign key work on a master table asks for 2.
  uint8_t openMode = 2;
  uint8_t shareMode = 0;
  if (aAccessMode == 0) {
    openMode = 0;
    shareMode = 1;
  } else if (aAccessMode == 1) {
    shareMode = 1;
  }
  TqvServerTableCursor* cursor = nullptr;
  code = fDatabase->InternalCursorOpen(cursor, aTableName, aPassword, 0, openMode, shareMode, false,
                                       TimeoutRemaining());
  if (code != qvErrNone) {
    if (aRaiseIfFails)
      throw EqvSqlDatabaseProxyException(code, u"Unable to open cursor on table \"" + std::u16string(aTableName) +
                                                   u"\". Reason: " + qvStandardTextMarker);
    // Without raising, a missing table or a refused share answers nil;
    // anything else (a password, a damaged file) still raises.
    if (IsNotFound(code) || code == qvErrNeedExclAccess || code == qvErrTableReadOnly)
      return nullptr;
    throw EqvSqlDatabaseProxyException(code);
  }
  return std::make_unique<TqvSqlTableProxy>(aOwner, this, cursor, aTableName, aAlias);
}

std::unique_ptr<TqvSqlTableProxy> TqvSqlDatabaseProxy::OpenSystemTable(TqvSqlNode* aOwner, std::u16string_view aName)
{
  // Answers nullptr for a name that is not reserved, when no factory is set, or when the factory
  // makes no table for the number. Only a table that was made is marked as a system table.
  const int32_t number = SystemTableNumber(aName);
  TqvSqlSystemTableFactory factory = gSystemTableFactory.load();
  if (number < 0 || !factory)
    return nullptr;
  std::unique_ptr<TqvSqlTableProxy> table = factory(number, aOwner, this);
  if (table)
    table->SetSystemTable(true);
  return table;
}

TqvServerTableCursor* TqvSqlDatabaseProxy::FindTempTable(std::u16string_view aName) const
{
  auto it = fTempTables.find(std::u16string(aName));
  return it == fTempTables.end() ? nullptr : it->second;
}

bool TqvSqlDatabaseProxy::HasTempTable(std::u16string_view aName) const
{
  return FindTempTable(aName) != nullptr;
}

std::unique_ptr<TqvSqlTableProxy> TqvSqlDatabaseProxy::OpenTempTable(TqvSqlNode* aOwner, std::u16string_view aName)
{
  // Hands out a clone of the cursor in the map and not that cursor itself, so each statement has a
  // cursor of its own to move and free while the table stays registered. A name that is not in the
  // map answers nullptr; a clone that cannot be made raises. The clone is writable only if the
  // first cursor is.
  TqvServerTableCursor* primary = FindTempTable(aName);
  if (!primary)
    return nullptr;
  const uint8_t mode = primary->IsWritable() ? 2 : 0;
  TqvAbstractCursor* clone = nullptr;
  // A failed clone is tried once more before the error is raised. The pointer is emptied in
  // between, so a leftover value cannot pass for the result of the second attempt.
  if (primary->DoClone(mode, false, clone) != qvErrNone || !clone) {
    clone = nullptr;
    if (primary->DoClone(mode, false, clone) != qvErrNone || !clone)
      throw EqvInternalSQLException(u"Can't open temporary table \"%s\"", {aName});
  }
  auto* serverClone = dynamic_cast<TqvServerBaseCursor*>(clone);
  platform::Assert(serverClone != nullptr);
  auto proxy = std::make_unique<TqvSqlTableProxy>(aOwner, this, serverClone, aName, u"");
  proxy->SetTemporary(true);
  return proxy;
}

bool TqvSqlDatabaseProxy::TableExists(std::u16string_view aName, std::u16string_view aPassword)
{
  // For a local temporary name the server is not asked. A reserved name counts as existing even
  // while no factory can open it.
  if (IsLocalTempTableName(aName))
    return IsSystemTableName(aName) || HasTempTable(aName);
  const TqvErrorCode code = fDatabase->InternalTableExists(aName, aPassword);
  if (code == qvErrNone)
    return true;
  if (IsNotFound(code))
    return false;
  throw EqvSqlDatabaseProxyException(code);
}

std::unique_ptr<IqvSqlTableProxy> TqvSqlDatabaseProxy::OpenTable(TqvSqlNode* aOwner,
                                                                 std::u16string_view aDatabaseName, bool aWritable,
                                                                 int32_t aOpenMode, std::u16string_view aTableName)
{
  // The open mode counts only for a writable table: not writable with mode 2 gives access 0,
  // writable with mode 2 gives 2, and writable with any other mode gives 1. The open then raises
  // on failure, but a missing table still answers nullptr.
  const int32_t access = !aWritable ? 0 : (aOpenMode == 2 ? 2 : 1);
  return OpenTable(aOwner, aDatabaseName, u"", true, access, u"", aTableName);
}

std::unique_ptr<IqvSqlTableProxy> TqvSqlDatabaseProxy::WrapCursor(TqvSqlNode* aOwner, std::u16string_view aAlias,
                                                                  std::u16string_view aName,
                                                                  TqvAbstractCursor* aCursor)
{
  // A table proxy works on server cursors only. Any other cursor raises qvErrNotSupported, and so
  // does a null pointer, whose cast is null too.
  auto* cursor = dynamic_cast<TqvServerBaseCursor*>(aCursor);
  if (!cursor)
    throw EqvSqlDatabaseProxyException(qvErrNotSupported);
  return std::make_unique<TqvSqlTableProxy>(aOwner, this, cursor, aName, aAlias);
}

TqvSqlDatabaseProxy* TqvSqlDatabaseProxy::GetSqlDatabaseProxy(std::u16string_view aDatabaseName)
{
  // An empty name or the database's own name means this proxy. Otherwise a secondary proxy is
  // looked up, or the database is opened in the same session and transaction context. The result
  // stays owned by this proxy, so callers must not free it or hold it beyond
  // FreeSecondaryDatabases.
  if (aDatabaseName.empty() || platform::SameText(aDatabaseName, fDatabase->GetName()))
    return this;
  for (const auto& secondary : fSecondaryDatabases)
    if (secondary->GetName() == aDatabaseName)
      return secondary->GetProxy();
  TqvAbstractSession* session = fDatabase->GetSession();
  TqvAbstractDatabase* opened = nullptr;
  TqvErrorCode code;
  {
    TqvTimeoutNesting nesting;
    code = session->DatabaseOpen(opened, u"Name", aDatabaseName, fDatabase->GetTransContext(),
                                 fDatabase->GetOpenMode(), fDatabase->GetShareMode(), fDatabase->GetTimeout());
    // Any failure to open by name leads to a second attempt that takes the text as a path. If both
    // fail, the code of the second one is raised.
    if (code != qvErrNone)
      code = session->DatabaseOpen(opened, u"Path", aDatabaseName, fDatabase->GetTransContext(),
                                   fDatabase->GetOpenMode(), fDatabase->GetShareMode(), fDatabase->GetTimeout());
  }
  if (code != qvErrNone)
    throw EqvSqlDatabaseProxyException(code);
  auto* serverDatabase = dynamic_cast<TqvServerDatabase*>(opened);
  if (!serverDatabase) {
    opened->Free();
    throw EqvSqlDatabaseProxyException(qvErrNotSupported);
  }
  std::unique_ptr<TqvSqlDatabaseProxy> proxy;
  // Until SetOwnsDatabase is called nobody owns the opened database. If the proxy's constructor
  // throws, the database has to be freed here or it would stay open.
  try {
    proxy = std::make_unique<TqvSqlDatabaseProxy>(serverDatabase, fDictionaryMode, fLocaleId);
  } catch (...) {
    serverDatabase->Free();
    throw;
  }
  proxy->SetOwnsDatabase(true);
  TqvSqlDatabaseProxy* result = proxy.get();
  // The entry is stored under the text the caller used, be it a name or a path, so the same text
  // finds it again without another open.
  fSecondaryDatabases.push_back(std::make_unique<TqvSqlSecondaryDatabase>(aDatabaseName, std::move(proxy)));
  return result;
}

// ---------------------------------------------------------------------------
// Creating and dropping tables

TqvItemPtr<TqvDataDictionary> TqvSqlDatabaseProxy::BuildDictionary(const TqvSqlCreateTableParams& aParams)
{
  // Turns the parameters of CREATE TABLE into a dictionary without touching any table. The columns
  // must be added first, because keys and foreign keys refer to them by field number. For a
  // foreign key only the detail side is written here; CreateTable adds the master's side once the
  // table exists.
  TqvItemPtr<TqvDataDictionary> dictionary(qvNewItem<TqvServerDataDict>());
  TqvFileDescriptor* file = dictionary->GetFilesDescriptor()->GetFile(0);
  file->SetBlockSize(aParams.BlockSize);
  file->SetInitialSize(aParams.InitialSize);
  file->SetGrowSize(aParams.GrowSize);
  file->SetDescription(aParams.Description);
  // Only the engine "Variable" adds a record descriptor, together with record compression. For any
  // other name the dictionary stays as it was made.
  if (platform::SameText(aParams.RecordEngine, u"Variable")) {
    auto* record = static_cast<TqvHeapRecordDescriptor*>(
        dictionary->AddRecordDescriptor(&TqvHeapRecordDescriptor::ClassInfo));
    record->SetRecordEngine(u"Variable");
    record->AddRecordCompressionDescriptor(&TqvBaseRecordCompressionDescriptor::ClassInfo);
  }
  dictionary->SetEncryptionEngine(aParams.EncryptionEngine);

  // The table's locale.
  const bool anyOption = aParams.UseStringSort || aParams.IgnoreKanaType || aParams.IgnoreWidth ||
                         aParams.IgnoreNonSpace || aParams.IgnoreSymbols;
  // Locale ids 0 and 2048 add no descriptor by themselves and are not checked against the known
  // locales. If a code page or a compare option is given, a descriptor is needed after all, and an
  // id of 0 is then stored as 2048.
  if ((aParams.LocaleId != 0 && aParams.LocaleId != 2048) || aParams.StorageCodePage != 0 || anyOption) {
    if (aParams.LocaleId != 0 && aParams.LocaleId != 2048 && !qvIsKnownLocale(uint32_t(aParams.LocaleId)))
      throw EqvInternalSQLException(u"Invalid locale id:%d", {aParams.LocaleId});
    if (aParams.StorageCodePage != 0 && !qvIsKnownCodePage(uint32_t(aParams.StorageCodePage)))
      throw EqvInternalSQLException(u"Invalid code page id:%d", {aParams.StorageCodePage});
    TqvLocaleDescriptor* locale = dictionary->AddLocaleDescriptor();
    locale->SetLocale(uint32_t(aParams.LocaleId == 0 ? 2048 : aParams.LocaleId));
    locale->SetStorageCodePageOverride(uint16_t(aParams.StorageCodePage));
    // The flags start at 0, so the descriptor gets exactly the options that were given:
    // IgnoreNonSpace with IgnoreWidth makes 0x2 | 0x20000 = 0x20002.
    uint32_t flags = 0;
    if (aParams.IgnoreNonSpace)
      flags |= 0x2;
    if (aParams.IgnoreSymbols)
      flags |= 0x4;
    if (aParams.UseStringSort)
      flags |= 0x1000;
    if (aParams.IgnoreKanaType)
      flags |= 0x10000;
    if (aParams.IgnoreWidth)
      flags |= 0x20000;
    locale->SetCompareFlags(flags);
  }

  // The columns.
  TqvFieldsDescriptor* fields = dictionary->GetFieldsDescriptor();
  bool hasBlob = false;
  if (aParams.FieldDefs) {
    for (int32_t i = 0; i < aParams.FieldDefs->GetCount(); ++i) {
      const TqvSqlFieldDef& def = aParams.FieldDefs->GetFieldDef(i);
      TqvFieldDescriptor* field =
          fields->AddField(def.Name, def.Description, def.Type, def.Units, def.Decimals, def.Required);
      if (def.Locale)
        field->AddLocaleDescriptor()->Assign(def.Locale.get());
      field->SetFlag(def.Hidden);
      hasBlob = hasBlob || IsLargeObject(def.Type);
      switch (def.DefaultKind) {
        case dkConstant:
          if (!def.Default.IsEmpty() && !def.Default.IsNull() && !DefaultFitsType(def.Type, def.Default))
            throw EqvInternalSQLException(u"Type mismatch in DEFAULT expression for field \"" + def.Name + u"\"");
          // A NULL default is no default, for every type.
          if (!def.Default.IsEmpty() && !def.Default.IsNull())
            qvSqlSetConstantDefault(field, def.Default);
          break;
        case dkEmpty:
          field->AddDefaultValue(&TqvEmptyDefaultValueDescriptor::ClassInfo);
          break;
        case dkCurrentDate:
        case dkCurrentTime:
        case dkCurrentDateTime:
          field->AddDefaultValue(&TqvCurrentDateTimeDefaultValueDescriptor::ClassInfo);
          break;
        case dkNewGuid:
          field->AddDefaultValue(&TqvAutoGuidDefaultValueDescriptor::ClassInfo);
          break;
        case dkCurrentUser:
          field->AddDefaultValue(&TqvCurrentUserDefaultValueDescriptor::ClassInfo);
          break;
        default:
          break;
      }
      // A start and step of 1 and 1, or of 0 and 0, add no descriptor and leave the column with
      // the plain counter. Any other pair needs one: 100 and 1, 1 and 5, or 0 and 1. The
      // descriptor belongs to the dictionary and not to the single column.
      if (def.Type == qvtAutoInc && (def.AutoIncStart != 1 || def.AutoIncStep != 1) &&
          (def.AutoIncStart != 0 || def.AutoIncStep != 0)) {
        auto* autoInc = static_cast<TqvAdvAutoIncDescriptor*>(
            dictionary->AddAutoIncDescriptor(&TqvAdvAutoIncDescriptor::ClassInfo));
        autoInc->SetInitialValue(static_cast<int32_t>(def.AutoIncStart));
        autoInc->SetStep(static_cast<int32_t>(def.AutoIncStep));
      }
    }
  }
  // One BLOB descriptor serves the whole table, however many large object columns it has, so it is
  // added after the loop and only when none is there.
  if (hasBlob && !dictionary->GetBlobDescriptor())
    dictionary->AddBlobDescriptor();

  // Key constraints: (kind, isPrimary, name index, (field, descending)...
  // -1) groups.
  static const TqvIndexDuplicates kDupModes[3] = {idUnique, idAllowDuplicates, idUniqueIgnoreNulls};
  // The groups lie one after the other in a flat list. For example 0, 1, -1, 2, 0, 3, 1, -1 is a
  // primary key of kind 0 (unique) without a name, on field 2 ascending and field 3 descending.
  // The loop needs at least three numbers to start a group; the kind selects the entry of
  // kDupModes.
  const std::vector<int32_t>& keys = aParams.KeyConstraints;
  int32_t primaryCount = 0;
  int32_t plainCount = 0;
  int32_t uniqueCount = 0;
  size_t pos = 0;
  while (pos + 3 <= keys.size()) {
    const int32_t kind = keys[pos];
    const bool primary = keys[pos + 1] != 0;
    const int32_t nameIndex = keys[pos + 2];
    pos += 3;
    platform::Assert(kind >= 0 && kind <= 2);
    const TqvIndexDuplicates dups = kDupModes[kind];
    std::u16string indexName;
    // Each sort of index has its own counter, so two UNIQUE constraints become $SQL$UNIQUE$INDEX#0
    // and #1 even when a primary key stands between them. Different prefixes keep the three series
    // apart.
    if (primary)
      indexName = u"$SQL$PRIMARYKEY$INDEX#" + platform::IntToStr(primaryCount++);
    else if (dups == idAllowDuplicates)
      indexName = u"$SQL$INDEX#" + platform::IntToStr(plainCount++);
    else
      indexName = u"$SQL$UNIQUE$INDEX#" + platform::IntToStr(uniqueCount++);
    TqvIndexDescriptor* index = dictionary->EnsureIndicesDescriptor()->AddIndex(
        indexName, 0, dups, kGeneratedKeyText, &TqvCompKeyDescriptor::ClassInfo);
    std::u16string constraint;
    if (nameIndex >= 0 && size_t(nameIndex) < aParams.ConstraintNames.size())
      constraint = aParams.ConstraintNames[size_t(nameIndex)];
    // A primary or unique index without a name of its own uses the index name as its constraint
    // name. A plain index that allows duplicates gets a constraint name only if one was given.
    if (constraint.empty() && (primary || dups != idAllowDuplicates))
      constraint = indexName;
    if (!constraint.empty())
      index->SetConstraintName(constraint);
    auto* key = static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor());
    while (pos < keys.size() && keys[pos] != -1) {
      platform::Assert(pos + 1 < keys.size());
      AddKeyField(fields, key, keys[pos], keys[pos + 1] != 0);
      pos += 2;
    }
    ++pos;  // the -1
    // Making the primary key the default index is what marks it as primary later:
    // ResolveForeignKey looks for the index with the default index's name when a reference gives
    // no columns.
    if (primary)
      dictionary->GetIndicesDescriptor()->SetDefaultIndex(index->GetIndexNumber());
  }

  // Foreign keys: the detail side of each (a reference that requires its
  // master record, and the detail index the master's actions use).
  for (size_t i = 0; i < aParams.ForeignKeys.size(); ++i) {
    const TqvSqlForeignKeyConstraint& foreign = *aParams.ForeignKeys[i];
    const std::u16string& master = foreign.ReferencedTable;
    TqvRefIntegrityDescriptor* integrity = EnsureRefIntegrityDescriptor(dictionary.get());
    // For a table Orders, the master Orders gives a clone target, Orders:Old a relative one and
    // Customers a table opened by name. The test for equal names must come first, because
    // SameTableName answers false for two equal names without a colon.
    const TqvTargetCursorDescriptorClass* targetClass =
        platform::SameText(master, aParams.TableName) ? &TqvCloneTargetCursorDescriptor::ClassInfo
        : SameTableName(master, aParams.TableName)    ? &TqvRelativeTargetCursorDescriptor::ClassInfo
                                                      : &TqvTableTargetCursorDescriptor::ClassInfo;
    TqvReferenceDescriptor* reference = integrity->AddReference(nullptr, targetClass);
    if (auto* relative = dynamic_cast<TqvRelativeTargetCursorDescriptor*>(reference->GetTargetCursor()))
      relative->SetPath(master);
    else if (auto* table = dynamic_cast<TqvTableTargetCursorDescriptor*>(reference->GetTargetCursor()))
      table->SetTableName(master);
    reference->SetTargetIndexName(foreign.IndexName);
    for (int32_t c = 0; c < foreign.GetColumnCount(); ++c)
      static_cast<TqvFieldSourceDescriptor*>(reference->AddSource(&TqvFieldSourceDescriptor::ClassInfo))
          ->SetFieldNumber(foreign.GetColumn(c));
    // A detail row whose key holds a NULL needs no master (as SQL has
    // it); without this SET NULL could never clear a key.
    reference->AddAction(&TqvTargetRequiredActionDescriptor::ClassInfo)->SetNullOption(true);

    // CreateTable builds the same text again and passes it to AddForeignKey, so that the master's
    // side names this index. Both places must change together. The first foreign key, with master
    // Customers, gives $SQL$FOREIGNKEY$DETAIL$INDEX#0$Customers.
    const std::u16string indexName =
        u"$SQL$FOREIGNKEY$DETAIL$INDEX#" + platform::IntToStr(static_cast<int32_t>(i)) + u"$" + master;
    // Duplicates are allowed because many detail records may refer to one master record.
    TqvIndexDescriptor* index = dictionary->EnsureIndicesDescriptor()->AddIndex(
        indexName, 0, idAllowDuplicates, kGeneratedKeyText, &TqvCompKeyDescriptor::ClassInfo);
    index->SetConstraintName(foreign.Name.empty() ? indexName : foreign.Name);
    auto* key = static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor());
    for (int32_t c = 0; c < foreign.GetColumnCount(); ++c)
      AddKeyField(fields, key, foreign.GetColumn(c), false);
  }

  // CHECK constraints: "name@expression".
  for (size_t i = 0; i < aParams.CheckConstraints.size(); ++i) {
    const std::u16string& entry = aParams.CheckConstraints[i];
    // The entry is split at the first @: "positive@Qty > 0" has the name positive, and a further @
    // stays in the expression. An entry without any @ is all expression. Unnamed ones are numbered
    // by their place in the whole list, so a second entry without a name becomes
    // $SQL$DEFAULTCHECK1 even if the first has one.
    const size_t at = entry.find(u'@');
    std::u16string name = at == std::u16string::npos ? std::u16string() : entry.substr(0, at);
    const std::u16string expression = at == std::u16string::npos ? entry : entry.substr(at + 1);
    if (name.empty())
      name = u"$SQL$DEFAULTCHECK" + platform::IntToStr(static_cast<int32_t>(i));
    TqvFieldsValidationsDescriptor* validations =
        fields->GetValidations() ? fields->GetValidations() : fields->AddValidations();
    auto* check = static_cast<TqvSqlCheckValidationDescriptor*>(
        validations->AddValidation(name, &TqvSqlCheckValidationDescriptor::ClassInfo));
    check->SetConstraint(expression);
    check->SetErrorMessage(u"CHECK CONSTRAINT \"" + expression + u"\" failed");
  }
  return dictionary;
}

void TqvSqlDatabaseProxy::CreateTable(const TqvSqlCreateTableParams& aParams)
{
  platform::Assert(!aParams.TableName.empty());
  // Table kind 3 makes a session table as well, whatever its name looks like. Such a table goes
  // into the map of temporary tables, and the server's table list does not come into play.
  const bool sessionTemporary = IsLocalTempTableName(aParams.TableName) || aParams.TableKind == 3;
  TqvItemPtr<TqvDataDictionary> dictionary = BuildDictionary(aParams);
  if (sessionTemporary) {
    if (HasTempTable(aParams.TableName))
      throw EqvSqlProxyException(qvNoCode, u"Temporary table \"%s\" already exists", {aParams.TableName});
    if (IsSystemTableName(aParams.TableName))
      throw EqvSqlProxyException(qvNoCode, u"\"%s\" is a reserved table name", {aParams.TableName});
    TqvServerTableCursor* cursor = TqvServerTableCursor::CreateTemporary(fDatabase, TimeoutRemaining(),
                                                                         dictionary.get());
    // The map holds the first cursor of the table until DropTable, FreeTempTables or
    // ForgetTempTableCursor removes it, and OpenTempTable clones it for each use. The return comes
    // before the foreign key loop, so no master table is changed for a temporary detail table.
    fTempTables.emplace(aParams.TableName, cursor);
    return;
  }
  // The new table stays open for the statements that fill it.
  const TqvErrorCode code = fDatabase->InternalTableCreate(false, aParams.TableName, aParams.Password,
                                                           dictionary.get(), aParams.TableKind, true);
  if (code != qvErrNone)
    throw EqvSqlDatabaseProxyException(code);
  // The master side of each foreign key comes after the table exists, so
  // that a refused table leaves no master referring to it; a master that
  // refuses takes the new table away again.
  try {
    for (size_t i = 0; i < aParams.ForeignKeys.size(); ++i) {
      const TqvSqlForeignKeyConstraint& foreign = *aParams.ForeignKeys[i];
      std::vector<std::u16string> masterColumns = foreign.GetForeignColumns();
      const bool masterColumnsGiven = !masterColumns.empty();
      // When REFERENCES names no columns, the detail table's own column names are passed on in
      // their place. The flag masterColumnsGiven goes with them, so that the master's side can
      // tell the two cases apart.
      if (!masterColumnsGiven)
        for (int32_t c = 0; c < foreign.GetColumnCount(); ++c)
          masterColumns.push_back(dictionary->GetFieldsDescriptor()->GetField(foreign.GetColumn(c))->GetName());
      AddForeignKey(foreign.ReferencedTable, aParams.TableName, nullptr, foreign.DeleteAction, foreign.UpdateAction,
                    masterColumnsGiven, masterColumns,
                    u"$SQL$FOREIGNKEY$DETAIL$INDEX#" + platform::IntToStr(static_cast<int32_t>(i)) + u"$" +
                        foreign.ReferencedTable);
    }
  } catch (...) {
    fDatabase->InternalTableDelete(aParams.TableName, aParams.Password);
    throw;
  }
}

void TqvSqlDatabaseProxy::DropTable(std::u16string_view aName)
{
  if (const TqvErrorCode code = DropTableNoRaise(aName); code != qvErrNone)
    throw EqvSqlDatabaseProxyException(code);
}

TqvErrorCode TqvSqlDatabaseProxy::DropTableNoRaise(std::u16string_view aName)
{
  if (IsLocalTempTableName(aName)) {
    // A temporary table is dropped by freeing its first cursor. The entry leaves the map before
    // that, so a lookup during the call cannot find a cursor that is being freed. An unknown name
    // answers qvErrNoSuchTable and raises nothing.
    auto it = fTempTables.find(std::u16string(aName));
    if (it == fTempTables.end())
      return qvErrNoSuchTable;
    TqvServerTableCursor* cursor = it->second;
    fTempTables.erase(it);
    cursor->Free();
    return qvErrNone;
  }
  return fDatabase->InternalTableDelete(aName, u"");
}

void TqvSqlDatabaseProxy::AddTempTable(std::u16string_view aName, TqvServerTableCursor* aCursor)
{
  // The map takes over the cursor. An older table of that name has to go first, because emplace
  // leaves an existing entry as it is and the new cursor would then belong to nobody.
  if (HasTempTable(aName))
    DropTable(aName);
  fTempTables.emplace(std::u16string(aName), aCursor);
}

void TqvSqlDatabaseProxy::ForgetTempTableCursor(TqvAbstractCursor* aCursor)
{
  // Removes the entry without freeing the cursor, for a caller that sees to the cursor itself. The
  // loop is left at once after the erase, which makes the iterator invalid. A cursor that is not
  // in the map changes nothing.
  for (auto it = fTempTables.begin(); it != fTempTables.end(); ++it)
    if (it->second == aCursor) {
      fTempTables.erase(it);
      return;
    }
}

std::unique_ptr<TqvSqlTableProxy> TqvSqlDatabaseProxy::TempTableProxy(TqvSqlNode* aOwner,
                                                                      TqvItemPtr<TqvServerDataDict> aDictionary)
{
  // The dictionary was made for this table: the table takes it over.
  TqvServerTableCursor* cursor =
      TqvServerTableCursor::CreateTemporary(fDatabase, TimeoutRemaining(), std::move(aDictionary));
  // The table has no name and is not entered in fTempTables, so no statement can open it by name.
  // It is reached through this proxy and its cursor.
  auto proxy = std::make_unique<TqvSqlTableProxy>(aOwner, this, cursor, u"", u"");
  proxy->SetTemporary(true);
  return proxy;
}

namespace {

// Result-table dictionary forms kept per database.
constexpr size_t kTempTableForms = 64;
// The most blocks (all files together) of a result table kept for its
// statement's next run.
constexpr uint64_t kKeptTableBlocks = 256;

void AppendNumber(std::u16string& aKey, int64_t aValue)
{
  // A zero unit is followed by the 64-bit value in four units, lowest first: 1 gives 0, 1, 0, 0, 0
  // and 65537 gives 0, 1, 1, 0, 0. A negative number is written in its two's complement form, so
  // -1 is a zero unit and four units of 0xFFFF. The fixed width keeps neighbouring numbers apart.
  const char16_t units[5] = {0, char16_t(uint16_t(uint64_t(aValue))), char16_t(uint16_t(uint64_t(aValue) >> 16)),
                             char16_t(uint16_t(uint64_t(aValue) >> 32)), char16_t(uint16_t(uint64_t(aValue) >> 48))};
  aKey.append(units, 5);
}

// Writes a key into a text sized for it beforehand: a number as AppendNumber
// appends it, a text unit for unit.
class TKeyWriter {
 public:
  explicit TKeyWriter(char16_t* aAt) noexcept : fAt(aAt) {}
  // Must write the same five units as AppendNumber, since both add to the same keys. There is no
  // check of the space left: the text has to be sized beforehand, and TempTableKey asserts at its
  // end that the size was right.
  void Number(int64_t aValue) noexcept
  {
    const uint64_t value = uint64_t(aValue);
    fAt[0] = 0;
    fAt[1] = char16_t(uint16_t(value));
    fAt[2] = char16_t(uint16_t(value >> 16));
    fAt[3] = char16_t(uint16_t(value >> 32));
    fAt[4] = char16_t(uint16_t(value >> 48));
    fAt += 5;
  }
  void Text(std::u16string_view aText) noexcept
  {
    std::copy(aText.begin(), aText.end(), fAt);
    fAt += aText.size();
  }
  char16_t* End() const noexcept { return fAt; }

 private:
  char16_t* fAt;
};

// Everything CreateTempTable builds its dictionary from, as one text.
std::u16string TempTableKey(const TqvSqlFieldDefList& aFieldDefs, std::u16string_view aDescription)
{
  // Numbers take 5 units each: 2 for the whole list, 5 per definition and
  // 3 more for a locale or 1 in its place.
  const int32_t count = aFieldDefs.GetCount();
  // The work takes two passes, one to add up the length and one to write, so that the text is
  // allocated once. The class names found in the first pass are kept, and the second takes them in
  // the same order.
  std::vector<std::u16string> localeClasses;
  // For a description of 4 units and a single column "ID" without a locale this comes to 4 + 10
  // for the list and 2 + 25 + 5 for the column, 46 units in all. A value added to the key below
  // has to be counted here too.
  size_t length = aDescription.size() + 2 * 5;
  for (int32_t i = 0; i < count; ++i) {
    const TqvSqlFieldDef& def = aFieldDefs.GetFieldDef(i);
    length += def.Name.size() + 5 * 5;
    if (const TqvLocaleDescriptor* locale = def.Locale.get()) {
      localeClasses.push_back(locale->ClassName());
      length += localeClasses.back().size() + 3 * 5;
    } else {
      length += 5;
    }
  }
  std::u16string key(length, u'\0');
  TKeyWriter writer(key.data());
  writer.Text(aDescription);
  // The system's locale and ANSI code page are part of the key, so a form or table made under one
  // setting is not taken for the same definitions under another.
  writer.Number(platform::ConvertDefaultLocale(platform::LOCALE_SYSTEM_DEFAULT));
  writer.Number(platform::GetACP());
  size_t localeNumber = 0;
  for (int32_t i = 0; i < count; ++i) {
    const TqvSqlFieldDef& def = aFieldDefs.GetFieldDef(i);
    // The length goes before the name, so that the end of a name and what follows it cannot be
    // read in two ways. The Required flag is not written here: CreateTempTable ignores it, and
    // CreateIndexedTempTable adds it to the key itself.
    writer.Number(static_cast<int64_t>(def.Name.size()));
    writer.Text(def.Name);
    writer.Number(def.Type);
    writer.Number(def.Units);
    writer.Number(def.Decimals);
    writer.Number(def.Hidden ? 1 : 0);
    if (const TqvLocaleDescriptor* locale = def.Locale.get()) {
      // The class name needs no length, because the zero unit that opens the next number ends it.
      // A column without a locale has -1 in this place.
      writer.Text(localeClasses[localeNumber++]);
      writer.Number(locale->GetLocale());
      writer.Number(locale->GetCompareFlags());
      writer.Number(locale->GetStorageCodePageOverride());
    } else {
      writer.Number(-1);
    }
  }
  platform::Assert(writer.End() == key.data() + key.size());
  return key;
}

// Keys are only ever tested for equality: byte for byte, not unit by unit
// as the string's own comparison walks them.
bool SameTempTableKey(const std::u16string& aLeft, const std::u16string& aRight) noexcept
{
  return aLeft.size() == aRight.size() &&
         std::memcmp(aLeft.data(), aRight.data(), aLeft.size() * sizeof(char16_t)) == 0;
}

}  // namespace

TqvSqlKeptTempTable::~TqvSqlKeptTempTable() = default;

namespace {

// The blocks of aKept's table as made: its own copy, else those the table
// keeps for reuse; nullptr when neither is there.
const TqvTableImages* KeptImages(const TqvSqlKeptTempTable& aKept, const TqvServerRootTable* aRoot)
{
  const TqvTableImages* images = aKept.Created ? aKept.Created.get() : aRoot ? aRoot->GetMadeImages() : nullptr;
  return images && !images->Empty() ? images : nullptr;
}

}  // namespace

bool TqvSqlDatabaseProxy::AnyTransactionOpen() const
{
  // Counts any transaction in the database's context, whereas InTransaction also wants the proxy's
  // own flag. It uses fDatabase without a test, so callers ask for fClosed first.
  auto* context = platform::As<TqvServerTransContext>(fDatabase->GetTransContext());
  return context && context->GetTransaction();
}

std::unique_ptr<TqvSqlTableProxy> TqvSqlDatabaseProxy::TakeKeptTempTable(TqvSqlNode* aOwner, const std::u16string& aKey,
                                                                         TqvSqlKeptTempTable& aKept)
{
  // The slot is cleared before anything can fail. KeepTempTable accepts only the table noted here,
  // so after a refusal the slot cannot hold on to a table of an earlier run by mistake.
  aKept.Table = nullptr;
  if (!aKept.Cursor)
    return nullptr;
  // Whatever happens below, the kept cursor is no longer held for later.
  std::unique_ptr<TqvServerTableCursor, platform::TFreeObject> cursor = std::move(aKept.Cursor);
  // From here on every refusal frees the cursor, and the caller gets its table by another way. A
  // table is taken back only for the very same key, with the proxy open and no transaction
  // running.
  if (!SameTempTableKey(aKept.Key, aKey) || fClosed || AnyTransactionOpen())
    return nullptr;
  TqvServerRootTable* root = cursor->GetRootTable();
  {
    // The cursor handed out with the table is gone: nobody reads it.
    TqvPadlockGuard guard(root->GetCursorPadlock());
    // First in the list and without a successor means that the kept cursor is the table's only
    // one. Otherwise somebody still reads the last result, and its records must not be removed.
    if (root->FirstCursor() != cursor.get() || cursor->NextInTable() != nullptr)
      return nullptr;
  }
  TqvServerDataDict* dictionary = root->GetDictionary();
  const std::vector<uint8_t>* bytes = dictionary ? dictionary->GetSavedStream(qvDictStreamVersion) : nullptr;
  const TqvTableImages* made = KeptImages(aKept, root);
  // The dictionary must still be, byte for byte, the one KeepTempTable noted, and the blocks as
  // made must be at hand, since restoring needs them.
  if (!bytes || *bytes != aKept.Dictionary || !made)
    return nullptr;
  // The cursor gets the time a new one would get now.
  cursor->SetTimeout(TimeoutRemaining());
  // A table of one record whose deletion leaves it as new keeps that record
  // until the first fill replaces or deletes it (cheaper than adding a
  // record to a table without blocks); any other table goes back to the
  // blocks it had when it was made: nothing of the last run stays, and
  // records come back in the order they are added.
  bool pending = false;
  std::vector<uint8_t> record;
  TqvRefNr refNr = 0;
  // There are three cases: an empty table in add order is used as it is, a table with just its
  // first record keeps that record as pending, and any other is restored. A restore that fails
  // gives the table up.
  if (!cursor->IsEmptyInAddOrder()) {
    pending = cursor->HoldsFirstAddedOnly(&record, &refNr);
    if (!pending && !cursor->RestoreTableImages(*made))
      return nullptr;
  }
  auto proxy = std::make_unique<TqvSqlTableProxy>(aOwner, this, cursor.release(), u"", u"");
  proxy->SetTemporary(true);
  if (pending)
    proxy->SetOldRecordPending(std::move(record), refNr);
  // Noting the table again allows KeepTempTable to keep it once more after this run.
  aKept.Table = root;
  return proxy;
}

void TqvSqlDatabaseProxy::KeepTempTable(TqvSqlTableProxy& aResult, TqvSqlKeptTempTable& aKept)
{
  // The counterpart of TakeKeptTempTable, called with a result that has been filled. An older kept
  // cursor is given up first; each early return below therefore leaves the slot without a table to
  // take back.
  aKept.Cursor.reset();
  TqvServerTableCursor* cursor = aResult.GetTableCursor();
  TqvServerRootTable* root = cursor ? cursor->GetRootTable() : nullptr;
  // Keeps only the table that was made or taken for this slot, read through its own cursor. A
  // result that now stands on another table or cursor is left alone, and so is any result while a
  // transaction is open.
  if (!root || root != aKept.Table || aResult.GetResultCursor() != cursor || !aResult.IsOwnTemporaryTable() ||
      fClosed || AnyTransactionOpen())
    return;
  // A result with a BLOB column is not kept for the next run.
  for (int32_t i = 0; i < aResult.GetFieldCount(); ++i)
    if (aResult.GetFieldUnchecked(i)->GetIsBlob())
      return;
  // A large result is not held until the next run: its memory goes with
  // its reader, and a new table costs little beside filling it.
  uint64_t blocks = 0;
  for (int32_t i = 0; i < root->GetFileCount(); ++i)
    blocks += root->GetFile(i)->GetCommittedBlockCount();
  // All files count together: a result of 256 committed blocks is still kept, one of 257 is not.
  if (blocks > kKeptTableBlocks)
    return;
  TqvServerDataDict* dictionary = root->GetDictionary();
  const std::vector<uint8_t>* bytes = dictionary ? dictionary->GetSavedStream(qvDictStreamVersion) : nullptr;
  if (!bytes || !KeptImages(aKept, root))
    return;
  // A second cursor on the same root table keeps it in being after the result's own cursor has
  // gone with its reader. The copied dictionary stream is what TakeKeptTempTable compares with
  // next time.
  aKept.Cursor.reset(TqvServerTableCursor::Create(fDatabase, false, false, true, TimeoutRemaining(), root));
  aKept.Dictionary = *bytes;
}

std::unique_ptr<TqvSqlTableProxy> TqvSqlDatabaseProxy::CreateTempTable(
    TqvSqlNode* aOwner, const TqvSqlFieldDefList& aFieldDefs, std::u16string_view aDescription,
    TqvSqlKeptTempTable* aKept, std::u16string_view aSortIndexName, const TqvSqlTableProxy::TqvSqlSortKeyFiller* aSortKey,
    std::u16string_view aSortSignature, bool aTakesOldRecord)
{
  // The table comes from one of three places, tried in this order: the caller's kept slot, a table
  // the folder still holds, or a new table. The key decides in each of them, so everything that
  // shapes the table must be part of it; a property left out would let a wrong table be taken.
  std::u16string key = TempTableKey(aFieldDefs, aDescription);
  const bool sorted = aSortKey && *aSortKey;
  if (sorted) {
    // A further column would begin with the zero unit of a number, so this mark shows that the
    // columns have ended; an indexed table uses \x2 in its place. The length before the index name
    // keeps name and signature apart: "ab" with "c" must not look like "a" with "bc".
    key += u'\x1';
    AppendNumber(key, int64_t(aSortIndexName.size()));
    key += aSortIndexName;
    key += aSortSignature;
  }
  if (aKept) {
    if (std::unique_ptr<TqvSqlTableProxy> kept = TakeKeptTempTable(aOwner, key, *aKept))
      return kept;
    // The slot takes the new key now, so the next run compares its definitions with the table
    // about to be made and not with the one just refused.
    aKept->Key = key;
  }
  // The same definitions built the same dictionary before: it takes that
  // one's stream and validity.
  auto form = std::find_if(fTempTableForms.begin(), fTempTableForms.end(),
                           [&key](const TTempTableForm& aForm) { return SameTempTableKey(aForm.Key, key); });
  // A kept slot remembers the new table and its blocks as made (those the
  // table keeps for reuse, when it does).
  auto keep = [aKept](TqvSqlTableProxy& aProxy) {
    if (!aKept)
      return;
    TqvServerTableCursor* cursor = aProxy.GetTableCursor();
    aKept->Table = cursor ? cursor->GetRootTable() : nullptr;
    if (aKept->Table && aKept->Table->GetMadeImages()) {
      aKept->Created.reset();
      return;
    }
    // The table keeps no images of its own, so they are copied into the slot now, while the table
    // is still as made. If that fails the slot has none; KeptImages then answers nullptr and
    // KeepTempTable does not keep the result.
    if (!aKept->Created)
      aKept->Created = std::make_unique<TqvTableImages>();
    if (!cursor || !cursor->SaveTableImages(*aKept->Created))
      aKept->Created.reset();
  };
  // A table of the same definitions that the folder holds since its last
  // cursor was freed serves, brought back to its blocks as made, in place
  // of a new one. For a caller that deals with an old record, a table
  // holding only the first record a new one takes keeps it pending.
  if (form != fTempTableForms.end() && !fClosed) {
    const bool oldRecord = aKept || aTakesOldRecord;
    std::vector<uint8_t> record;
    TqvRefNr refNr = 0;
    if (TqvServerTableCursor* cursor = TqvServerTableCursor::TakeReusedTemporary(
            fDatabase, TimeoutRemaining(), key, form->Bytes, oldRecord ? &record : nullptr,
            oldRecord ? &refNr : nullptr)) {
      // The list of forms is in order of last use, newest first. The rotation brings the used form
      // to the front and moves those before it back by one: A, B, C with C used becomes C, A, B.
      // Afterwards form points to another entry and must not be used any more.
      std::rotate(fTempTableForms.begin(), form, form + 1);
      auto proxy = std::make_unique<TqvSqlTableProxy>(aOwner, this, cursor, u"", u"");
      proxy->SetTemporary(true);
      if (!record.empty())
        proxy->SetOldRecordPending(std::move(record), refNr);
      keep(*proxy);
      return proxy;
    }
  }
  TqvItemPtr<TqvServerDataDict> dictionary(qvNewItem<TqvServerDataDict>());
  dictionary->GetFilesDescriptor()->GetFile(0)->SetDescription(aDescription);
  bool hasBlob = false;
  for (int32_t i = 0; i < aFieldDefs.GetCount(); ++i) {
    const TqvSqlFieldDef& def = aFieldDefs.GetFieldDef(i);
    // Result columns are created as not required, whatever the definition says, which is why the
    // key can do without the flag.
    TqvFieldDescriptor* field =
        dictionary->GetFieldsDescriptor()->AddField(def.Name, u"", def.Type, def.Units, def.Decimals, false);
    field->SetFlag(def.Hidden);
    if (def.Locale)
      field->AddLocaleDescriptor()->Assign(def.Locale.get());
    hasBlob = hasBlob || IsLargeObject(def.Type);
  }
  if (hasBlob)
    dictionary->AddBlobDescriptor();
  // The sort index is built over the fields of the dictionary it goes into;
  // the same key always gives the same index (or none, when it does not
  // fit the blocks).
  if (sorted) {
    // Measured against the smallest blocks, which a temporary table has.
    TqvFilesDescriptor* files = dictionary->GetFilesDescriptor();
    for (int32_t i = 0; i < files->GetFileCount(); ++i)
      if (files->GetFile(i)->GetBlockSizeIndex() != 0)
        files->GetFile(i)->SetBlockSizeIndex(0);
    TqvMainIndicesDescriptor* indices = dictionary->EnsureIndicesDescriptor();
    if (indices->IndexOfIndex(aSortIndexName) < 0) {
      TqvIndexDescriptor* index = indices->AddIndex(aSortIndexName, 0, idAllowDuplicates, u"",
                                                    &TqvCompKeyDescriptor::ClassInfo, &TqvIndexDescriptor::ClassInfo);
      (*aSortKey)(static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor()), dictionary->GetFieldsDescriptor());
      // If the key does not fit a block the index is taken out again and the table is made without
      // it. This raises nothing, so a caller that wants the sort order has to check that the index
      // exists.
      if (!SqlAttachedKeyFitsInBlock(*index))
        indices->RemoveIndex(index->GetIndexNumber());
    }
  }
  if (form != fTempTableForms.end()) {
    // Equal keys stand for equal dictionaries, so the stream and id of the earlier one apply here
    // too. They must be in place before TempTableProxy hands the dictionary over to the new table.
    dictionary->AdoptSavedStream(qvDictStreamVersion, form->CurrentID, form->Bytes);
    std::rotate(fTempTableForms.begin(), form, form + 1);
    std::unique_ptr<TqvSqlTableProxy> proxy = TempTableProxy(aOwner, std::move(dictionary));
    if (TqvServerTableCursor* cursor = proxy->GetTableCursor())
      cursor->MakeTableReusable(key);
    keep(*proxy);
    return proxy;
  }
  std::unique_ptr<TqvSqlTableProxy> proxy = TempTableProxy(aOwner, std::move(dictionary));
  TqvServerTableCursor* cursor = proxy->GetTableCursor();
  // The first table of these definitions is reusable too: once its last
  // cursor is gone the folder holds it for the next result of the same
  // definitions, which would otherwise build a table of its own.
  if (cursor)
    cursor->MakeTableReusable(key);
  keep(*proxy);
  TqvServerRootTable* root = cursor ? cursor->GetRootTable() : nullptr;
  TqvServerDataDict* made = root ? root->GetDictionary() : nullptr;
  // If the table's dictionary has no saved stream there is nothing to remember, and the next call
  // with these definitions builds its dictionary anew.
  if (const std::vector<uint8_t>* bytes = made ? made->GetSavedStream(qvDictStreamVersion) : nullptr) {
    // At 64 forms the last in the list goes, which is the one unused for the longest time. The key
    // is moved into the new entry, so this must stay its last use, after MakeTableReusable. The
    // stream is copied because the original belongs to the table's dictionary.
    if (fTempTableForms.size() >= kTempTableForms)
      fTempTableForms.pop_back();
    fTempTableForms.insert(fTempTableForms.begin(), TTempTableForm{std::move(key), made->GetCurrentID(), *bytes});
  }
  return proxy;
}

std::unique_ptr<TqvSqlTableProxy> TqvSqlDatabaseProxy::CreateIndexedTempTable(
    TqvSqlNode* aOwner, const TqvSqlFieldDefList& aFieldDefs, const std::vector<int32_t>& aKeyFieldNumbers,
    std::u16string_view aIndexName, std::u16string_view aDescription)
{
  // What the dictionary is built from beside the definitions: the required
  // flags (a result table's fields have none) and the index.
  std::u16string key = TempTableKey(aFieldDefs, aDescription);
  // For two columns of which the first is required, and an index on field 1, the key goes on with
  // \x2, then 10, the number 1 for the count, the number 1 for the field, and the index name. The
  // count shows where the field numbers end.
  key += u'\x2';
  for (int32_t i = 0; i < aFieldDefs.GetCount(); ++i)
    key += aFieldDefs.GetFieldDef(i).Required ? u'1' : u'0';
  AppendNumber(key, int64_t(aKeyFieldNumbers.size()));
  for (int32_t number : aKeyFieldNumbers)
    AppendNumber(key, number);
  key += aIndexName;
  // A table of the same definitions and key that the folder holds since
  // its last cursor was freed serves, brought back to its blocks as made.
  auto form = std::find_if(fTempTableForms.begin(), fTempTableForms.end(),
                           [&key](const TTempTableForm& aForm) { return SameTempTableKey(aForm.Key, key); });
  if (form != fTempTableForms.end() && !fClosed) {
    // The two null pointers say that this caller does not deal with a leftover record, so a table
    // is taken only when it can be brought back to its state as made.
    if (TqvServerTableCursor* cursor =
            TqvServerTableCursor::TakeReusedTemporary(fDatabase, TimeoutRemaining(), key, form->Bytes, nullptr, nullptr)) {
      std::rotate(fTempTableForms.begin(), form, form + 1);
      auto proxy = std::make_unique<TqvSqlTableProxy>(aOwner, this, cursor, u"", u"");
      proxy->SetTemporary(true);
      return proxy;
    }
  }
  TqvItemPtr<TqvServerDataDict> dictionary(qvNewItem<TqvServerDataDict>());
  dictionary->GetFilesDescriptor()->GetFile(0)->SetDescription(aDescription);
  bool hasBlob = false;
  TqvFieldsDescriptor* fields = dictionary->GetFieldsDescriptor();
  for (int32_t i = 0; i < aFieldDefs.GetCount(); ++i) {
    const TqvSqlFieldDef& def = aFieldDefs.GetFieldDef(i);
    TqvFieldDescriptor* field = fields->AddField(def.Name, u"", def.Type, def.Units, def.Decimals, def.Required);
    field->SetFlag(def.Hidden);
    if (def.Locale)
      field->AddLocaleDescriptor()->Assign(def.Locale.get());
    hasBlob = hasBlob || IsLargeObject(def.Type);
  }
  if (hasBlob)
    dictionary->AddBlobDescriptor();
  TqvIndexDescriptor* index = dictionary->EnsureIndicesDescriptor()->AddIndex(
      aIndexName, 0, idAllowDuplicates, u"", &TqvCompKeyDescriptor::ClassInfo);
  auto* indexKey = static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor());
  // Key fields are added in the order given, ascending and with NULLs first. A large object among
  // them raises before any table is created.
  for (int32_t number : aKeyFieldNumbers)
    AddKeyField(fields, indexKey, number, false);
  // Noted before the rotation, after which form no longer points to the entry that was found. The
  // answer is needed again below, where a known form must not be entered a second time.
  const bool known = form != fTempTableForms.end();
  if (known) {
    dictionary->AdoptSavedStream(qvDictStreamVersion, form->CurrentID, form->Bytes);
    std::rotate(fTempTableForms.begin(), form, form + 1);
  }
  std::unique_ptr<TqvSqlTableProxy> proxy = TempTableProxy(aOwner, std::move(dictionary));
  TqvServerTableCursor* cursor = proxy->GetTableCursor();
  // Once its last cursor is gone the folder may hold the table for the
  // next one of these definitions and key.
  if (cursor)
    cursor->MakeTableReusable(key);
  TqvServerRootTable* root = cursor ? cursor->GetRootTable() : nullptr;
  TqvServerDataDict* made = root ? root->GetDictionary() : nullptr;
  if (!known)
    if (const std::vector<uint8_t>* bytes = made ? made->GetSavedStream(qvDictStreamVersion) : nullptr) {
      if (fTempTableForms.size() >= kTempTableForms)
        fTempTableForms.pop_back();
      fTempTableForms.insert(fTempTableForms.begin(), TTempTableForm{std::move(key), made->GetCurrentID(), *bytes});
    }
  return proxy;
}

// ---------------------------------------------------------------------------
// Transactions

TqvErrorCode TqvSqlDatabaseProxy::StartTransaction(bool aFirstFlag, bool aSecondFlag)
{
  auto* context = platform::As<TqvServerTransContext>(fDatabase->GetTransContext());
  // A context of another kind, or none at all, answers qvErrNotSupported. The method reports by
  // its code and leaves raising to the caller.
  if (!context)
    return qvErrNotSupported;
  return context->InternalStartTransaction(false, aFirstFlag, aSecondFlag, true);
}

TqvErrorCode TqvSqlDatabaseProxy::StartTransactionWith(const std::vector<TqvSqlTableProxy*>& aProxies,
                                                       bool aNoRaise, bool aFlag)
{
  auto* context = platform::As<TqvServerTransContext>(fDatabase->GetTransContext());
  TqvErrorCode code = qvErrNotSupported;
  // An empty list, or one whose first entry is null, stands for a transaction that names no
  // tables. Null entries after the first are skipped when the cursors are collected.
  const bool withProxies = !aProxies.empty() && aProxies.front() != nullptr;
  // Inside a snapshot transaction only temporary tables may be written, so a list with any other
  // table is refused as read-only before the context is asked. A null entry counts as not
  // temporary in this test.
  if (withProxies && InSnapshotTransaction() &&
      !std::all_of(aProxies.begin(), aProxies.end(),
                   [](TqvSqlTableProxy* aProxy) { return aProxy && aProxy->IsTemporary(); }))
    code = qvErrTableReadOnly;
  else if (context && !withProxies)
    code = context->InternalStartTransaction(false, true, aFlag, true);
  else if (context && aProxies.size() == 1) {
    // A statement's own target, the usual case: no list to allocate.
    TqvAbstractCursor* cursor = aProxies.front()->GetCursor();
    code = context->InternalStartTransactionWith(false, false, aFlag, true, {&cursor, 1});
  } else if (context) {
    std::vector<TqvAbstractCursor*> cursors;
    for (TqvSqlTableProxy* proxy : aProxies)
      if (proxy)
        cursors.push_back(proxy->GetCursor());
    code = context->InternalStartTransactionWith(false, false, aFlag, true, cursors);
  }
  if (code != qvErrNone && !aNoRaise)
    throw EqvSqlDatabaseProxyException(code);
  return code;
}

TqvErrorCode TqvSqlDatabaseProxy::StartTransactionWith(std::span<IqvSqlTableProxy* const> aTables, bool aFlag,
                                                       bool aReturnCode)
{
  // A statement's own target, once per execution: no list to allocate.
  if (aTables.size() == 1 && aTables.front()) {
    // Follows the rules of the general method for a single table: refused inside a snapshot unless
    // it is temporary, qvErrNotSupported without a server context. A change to either should be
    // made in both.
    auto* proxy = dynamic_cast<TqvSqlTableProxy*>(aTables.front());
    platform::Assert(proxy != nullptr);
    auto* context = platform::As<TqvServerTransContext>(fDatabase->GetTransContext());
    TqvErrorCode code = qvErrNotSupported;
    if (!proxy->IsTemporary() && InSnapshotTransaction()) {
      code = qvErrTableReadOnly;
    } else if (context) {
      TqvAbstractCursor* cursor = proxy->GetCursor();
      code = context->InternalStartTransactionWith(false, false, aFlag, true, {&cursor, 1});
    }
    if (code != qvErrNone && !aReturnCode)
      throw EqvSqlDatabaseProxyException(code);
    return code;
  }
  std::vector<TqvSqlTableProxy*> proxies;
  for (IqvSqlTableProxy* table : aTables) {
    auto* proxy = dynamic_cast<TqvSqlTableProxy*>(table);
    // Null entries may pass, but a table of another class than TqvSqlTableProxy may not. The
    // assertion tells the two apart, since the cast gives null for both.
    platform::Assert(proxy != nullptr || table == nullptr);
    proxies.push_back(proxy);
  }
  // The order of the two flags is reversed here: aReturnCode is passed as aNoRaise, and aFlag
  // comes last.
  return StartTransactionWith(proxies, aReturnCode, aFlag);
}

void TqvSqlDatabaseProxy::Commit()
{
  auto* context = platform::As<TqvServerTransContext>(fDatabase->GetTransContext());
  // Without a server context the commit raises qvErrNotSupported. Whether a transaction is open is
  // left to the context to judge, unlike in Rollback.
  const TqvErrorCode code = context ? context->InternalCommit() : qvErrNotSupported;
  if (code != qvErrNone)
    throw EqvSqlDatabaseProxyException(code);
}

void TqvSqlDatabaseProxy::Rollback()
{
  auto* context = platform::As<TqvServerTransContext>(fDatabase->GetTransContext());
  // Rolling back with no transaction open does nothing and raises nothing, so it can be called on
  // an error path without asking first.
  if (!context || !context->GetTransaction())
    return;
  if (const TqvErrorCode code = context->InternalRollback(); code != qvErrNone)
    throw EqvSqlDatabaseProxyException(code);
}

// ---------------------------------------------------------------------------
// Session services

void TqvSqlDatabaseProxy::AddPasswords(const std::vector<std::u16string>& aPasswords)
{
  auto* session = dynamic_cast<TqvServerSession*>(fDatabase->GetSession());
  platform::Assert(session != nullptr);
  // A password the session already has is no error, so the same list can be added again. The first
  // other failure raises, and the passwords added before it stay.
  for (const std::u16string& password : aPasswords)
    if (const TqvErrorCode code = session->InternalPasswordAdd(password);
        code != qvErrNone && code != qvErrNameNotUnique)
      throw EqvSqlDatabaseProxyException(code);
}

void TqvSqlDatabaseProxy::RemovePasswords(const std::vector<std::u16string>& aPasswords)
{
  auto* session = dynamic_cast<TqvServerSession*>(fDatabase->GetSession());
  platform::Assert(session != nullptr);
  // The mirror of AddPasswords: a password that is not there is no error, and any other failure
  // stops the loop with the earlier ones already removed.
  for (const std::u16string& password : aPasswords)
    if (const TqvErrorCode code = session->InternalPasswordRemove(password);
        code != qvErrNone && code != qvErrObjNotFound)
      throw EqvSqlDatabaseProxyException(code);
}

void TqvSqlDatabaseProxy::ClearPasswords()
{
  auto* session = dynamic_cast<TqvServerSession*>(fDatabase->GetSession());
  platform::Assert(session != nullptr);
  if (const TqvErrorCode code = session->InternalPasswordRemoveAll(); code != qvErrNone)
    throw EqvSqlDatabaseProxyException(code);
}

void TqvSqlDatabaseProxy::GetLastAutoIncValue(platform::Variant& aValue)
{
  // The value 0 stands for no counter value and is answered as NULL.
  if (fLastAutoIncValue != 0)
    aValue = platform::Variant(static_cast<int32_t>(fLastAutoIncValue));
  else
    aValue = platform::Variant::Null();
}

// ---------------------------------------------------------------------------
// Foreign keys

std::u16string TqvSqlDatabaseProxy::ResolveForeignKey(std::u16string_view aMasterTable,
                                                      std::u16string_view aDetailTable,
                                                      const std::vector<std::u16string>& aDetailColumns,
                                                      const std::vector<TqvFieldType>& aDetailTypes,
                                                      std::u16string_view aConstraint,
                                                      TqvSqlTableProxy* aDetailProxy,
                                                      std::vector<std::u16string>& aMasterColumns)
{
  // Answers the name of the master's index that a foreign key refers to. If the caller names
  // master columns, some unique index must match them; if the list is empty, the primary key is
  // used and the list is filled with its columns. Every failure raises. A master opened here is
  // closed again on return.
  std::unique_ptr<TqvSqlTableProxy> opened;
  TqvSqlTableProxy* master = aDetailProxy;
  // A table that refers to itself is not opened a second time: the caller has to pass its open
  // proxy. Another master is opened with access 2, and one that cannot be found or shared gives
  // the error below.
  if (platform::SameText(aMasterTable, aDetailTable)) {
    platform::Assert(aDetailProxy != nullptr);
  } else {
    opened = OpenTable(nullptr, u"", u"", false, 2, u"", aMasterTable);
    master = opened.get();
  }
  if (!master)
    throw EqvInternalSQLException(u"Table \"%s\" could not be opened", {aMasterTable});
  platform::Assert(aDetailTypes.size() == aDetailColumns.size());
  const int32_t keyFieldCount = static_cast<int32_t>(aDetailColumns.size());
  auto keyOf = [&](int32_t aIndex, int32_t& aDups, bool& aFiltered) {
    std::u16string description;
    std::vector<TqvSqlIndexSegmentInfo> segments;
    aFiltered = false;
    master->GetIndexInfo(master->GetIndexName(aIndex), aDups, description, segments, aFiltered);
    return segments;
  };
  if (!aMasterColumns.empty()) {
    for (const std::u16string& column : aMasterColumns)
      if (!master->FieldByName(column))
        throw EqvInternalSQLException(u"Error: Table \"%s\" does not contain a column named \"%s\"",
                                      {aMasterTable, column});
    for (int32_t i = 0; i < master->GetIndexCount(); ++i) {
      // Starts at 2, the value both loops pass over, so an index counts only if GetIndexInfo says
      // something else.
      int32_t dups = 2;
      bool filtered = false;
      const std::vector<TqvSqlIndexSegmentInfo> segments = keyOf(i, dups, filtered);
      // With named columns any index whose duplicate mode is below 2 will do, while the search for
      // a primary key further down insists on 1. Filtered indexes are passed over in both.
      if (dups >= 2 || filtered || segments.size() != aMasterColumns.size())
        continue;
      bool fits = true;
      // Columns are compared by position and not as a set: an index on A, B does not serve a
      // reference to B, A. Each column must also be compatible with the type of the detail column
      // at the same place. An index that fails is passed over and the next one is tried.
      for (size_t k = 0; fits && k < segments.size(); ++k) {
        TqvSqlFieldProxy* field = master->GetField(segments[k].FieldNo);
        fits = platform::SameText(field->GetName(), aMasterColumns[k]) && k < aDetailTypes.size() &&
               qvSqlCompatible(field->GetDataType(), aDetailTypes[k]);
      }
      if (fits)
        return master->GetIndexName(i);
    }
    std::u16string columns;
    for (const std::u16string& column : aDetailColumns)
      columns += (columns.empty() ? u"" : u", ") + column;
    throw EqvInternalSQLException(
        u"Table \"%s\" does not have a unique key, which matches the constraint column list. Referring table:%s. "
        u"Column(s):%s. Constraint name:%s",
        {aMasterTable, aDetailTable, columns, aConstraint});
  }
  const std::u16string primaryName = master->GetDefaultIndexName();
  for (int32_t i = 0; i < master->GetIndexCount(); ++i) {
    int32_t dups = 2;
    bool filtered = false;
    const std::vector<TqvSqlIndexSegmentInfo> segments = keyOf(i, dups, filtered);
    // Only the default index can be meant, so a wrong number of columns passes it over and ends in
    // the general error below, while a type mismatch raises at once and names the column and both
    // types.
    if (dups != 1 || filtered || !platform::SameText(master->GetIndexName(i), primaryName) ||
        static_cast<int32_t>(segments.size()) != keyFieldCount)
      continue;
    for (size_t k = 0; k < segments.size(); ++k) {
      TqvSqlFieldProxy* field = master->GetField(segments[k].FieldNo);
      if (!qvSqlCompatible(field->GetDataType(), aDetailTypes[k]))
        throw EqvInternalSQLException(
            u"Type mismatch on foreign reference key. Column:\"%s\" (Column type: %s - referring type: %s)",
            {field->GetName(), std::u16string(qvFieldTypeToSqlName(field->GetDataType(), false)),
             std::u16string(qvFieldTypeToSqlName(aDetailTypes[k], false))});
    }
    // Hands the primary key's column names back to the caller in key order, so that they pair with
    // the detail columns by position.
    aMasterColumns.clear();
    for (const TqvSqlIndexSegmentInfo& segment : segments)
      aMasterColumns.push_back(master->GetField(segment.FieldNo)->GetName());
    return master->GetIndexName(i);
  }
  throw EqvInternalSQLException(
      u"Error: Table %s does not have a primary key, which matches the requested implicit foreign key reference. "
      u"Referring table:%s. Constraint name:%s",
      {aMasterTable, aDetailTable, aConstraint});
}

void TqvSqlDatabaseProxy::AddForeignKey(std::u16string_view aMasterTable, std::u16string_view aDetailTable,
                                        TqvSqlTableProxy* aDetailProxy, int32_t aDeleteAction, int32_t aModifyAction,
                                        bool aMasterColumnsGiven, const std::vector<std::u16string>& aMasterColumns,
                                        std::u16string_view aDetailIndexName)
{
  // Writes the master's side of a foreign key; the detail side is already in the dictionary
  // BuildDictionary made, and aDetailIndexName joins the two. The master is found as in
  // ResolveForeignKey, with the caller's proxy for a table that refers to itself. A master opened
  // here is released when the method ends.
  std::unique_ptr<TqvSqlTableProxy> opened;
  TqvSqlTableProxy* master = aDetailProxy;
  if (platform::SameText(aMasterTable, aDetailTable)) {
    platform::Assert(aDetailProxy != nullptr);
  } else {
    opened = OpenTable(nullptr, u"", u"", false, 2, u"", aMasterTable);
    master = opened.get();
  }
  if (!master)
    throw EqvInternalSQLException(u"Table \"%s\" could not be opened", {aMasterTable});
  master->AddReference(aDetailTable, aDetailIndexName, aDeleteAction, aModifyAction, aMasterColumnsGiven,
                       aMasterColumns);
}

std::unique_ptr<TqvSqlBlock, platform::TFreeObject> TqvSqlDatabaseProxy::ParseSqlExpression(
    std::u16string_view aExpression, std::unique_ptr<TTokenList>& aTokens)
{
  // The parser takes whole batches, so the expression is put behind the WHERE of a made-up SELECT,
  // and the caller gets that statement's block. For "a > 1" the text is "SELECT * FROM x WHERE a >
  // 1;". The text is stored in fParsedTexts, so it outlives the call, and an equal expression uses
  // the stored one again.
  const std::u16string& text =
      *fParsedTexts.insert(u"SELECT * FROM x WHERE " + std::u16string(aExpression) + u";").first;
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> block;
  TqvSqlParseFailure failure;
  IqvSqlFrontEnd* frontEnd = GetSqlFrontEnd();
  platform::Assert(frontEnd != nullptr);
  if (!frontEnd->ParseBatch(text, aTokens, block, failure)) {
    if (failure.Kind == TqvSqlParseFailure::TKind::InvalidToken)
      throw EqvInternalSQLException(u"Invalid token: error at line %d pos %d", {failure.Line, failure.Column});
    throw EqvInternalSQLException(u"Syntax error at line %d pos %d: %s expected",
                                  {failure.Line, failure.Column, failure.Expected});
  }
  return block;
}

// ---------------------------------------------------------------------------
// Dependent tables

template <class F, class G>
bool TqvSqlDatabaseProxy::FindTable(std::u16string_view aTableName, F&& aTest, G&& aCursorTest, std::u16string& aFound)
{
  // Goes through the server's table list and stops at the first table that passes the test. There
  // are two tests for one question: aTest gets a proxy and serves local temporary names,
  // aCursorTest gets a bare cursor and serves the rest.
  platform::TStringList names;
  if (const TqvErrorCode code = fDatabase->InternalTableGetList(names); code != qvErrNone)
    throw EqvSqlDatabaseProxyException(code);
  for (int32_t i = 0; i < names.Count(); ++i) {
    const std::u16string name = names[i];
    // The table asked about is left out, so a reference to itself does not count as a dependent
    // table. Names that contain $SQL$ are passed over too.
    if (name.find(u"$SQL$") != std::u16string::npos || platform::SameText(name, aTableName))
      continue;
    if (IsLocalTempTableName(name)) {
      std::unique_ptr<TqvSqlTableProxy> table = OpenTable(nullptr, u"", u"", true, 0, u"", name);
      if (table && aTest(*table)) {
        aFound = name;
        return true;
      }
      continue;
    }
    // The table is opened as OpenTable opens it for reading (the same share,
    // so a table held for exclusive use refuses alike), but as a bare cursor:
    // the question needs its dictionary only. The existence check OpenTable
    // makes first is asked only when the open fails, for the same answer.
    TqvServerTableCursor* cursor = nullptr;
    const TqvErrorCode code = fDatabase->InternalCursorOpen(cursor, name, u"", 0, 0, 1, false, TimeoutRemaining());
    if (code != qvErrNone) {
      const TqvErrorCode exists = fDatabase->InternalTableExists(name, u"");
      // A table that went away between the listing and the open is passed over. If it is still
      // there, the error of the open is raised, since the question cannot be answered without that
      // table.
      if (IsNotFound(exists))
        continue;
      if (exists != qvErrNone)
        throw EqvSqlDatabaseProxyException(exists);
      throw EqvSqlDatabaseProxyException(code, u"Unable to open cursor on table \"" + name + u"\". Reason: " +
                                                   qvStandardTextMarker);
    }
    // Frees the cursor at the end of each round, on the early return for a hit, and when the test
    // throws.
    struct TCursorGuard {
      TqvServerTableCursor* Cursor;
      ~TCursorGuard() { Cursor->Free(); }
    } guard{cursor};
    if (aCursorTest(*cursor)) {
      aFound = name;
      return true;
    }
  }
  return false;
}

bool TqvSqlDatabaseProxy::FindTableReferencing(std::u16string_view aTableName, std::u16string& aReferencingTable)
{
  // Both functions ask whether a table refers to aTableName, one through its proxy and one from
  // its dictionary alone. They must give the same answer for the same table.
  return FindTable(
      aTableName,
      [&](TqvSqlTableProxy& aTable) { return aTable.ReferencesTable(aTableName); },
      [&](TqvServerTableCursor& aCursor) {
        TqvDataDictionary* dictionary = aCursor.GetDictionary();
        return TqvSqlTableProxy::TableReferencesTable(*this, fDatabase, dictionary, dictionary->GetFieldsDescriptor(),
                                                      aTableName);
      },
      aReferencingTable);
}

bool TqvSqlDatabaseProxy::FindTableCheckingColumn(std::u16string_view aTableName, std::u16string_view aColumnName,
                                                  std::u16string& aReferencingTable)
{
  return FindTable(
      aTableName,
      [&](TqvSqlTableProxy& aTable) { return aTable.CheckConstraintReferences(aTableName, aColumnName); },
      [&](TqvServerTableCursor& aCursor) {
        return TqvSqlTableProxy::ConstraintsReference(*this, aCursor.GetDictionary()->GetFieldsDescriptor(),
                                                      aTableName, aColumnName);
      },
      aReferencingTable);
}

// ---------------------------------------------------------------------------
// Dictionary cache

void TqvSqlDatabaseProxy::BeginDictionaryCache()
{
  // Begin and End may be nested, and only the outermost pair makes and frees the cache: after two
  // Begins the first End leaves it in place, the second one frees it.
  if (fDictionaryCacheCount == 0)
    fDictionaryCache = std::make_unique<TqvSqlDictionaryCache>(fDatabase);
  ++fDictionaryCacheCount;
}

TqvDataDictionary* TqvSqlDatabaseProxy::GetCachedDictionary(std::u16string_view aTableName)
{
  // May be called only between Begin and End. The answer belongs to the cache, so it must not be
  // kept beyond the End that closes it.
  platform::Assert(fDictionaryCache != nullptr);
  return fDictionaryCache->GetDictionary(aTableName);
}

void TqvSqlDatabaseProxy::EndDictionaryCache()
{
  --fDictionaryCacheCount;
  platform::Assert(fDictionaryCacheCount >= 0);
  if (fDictionaryCacheCount == 0)
    fDictionaryCache.reset();
}

// ---------------------------------------------------------------------------
// The extender

TqvSqlDatabaseProxyExtender::TqvSqlDatabaseProxyExtender(TqvServerDatabase* aDatabase, int32_t aDictionaryMode,
                                                         int32_t aLocaleId)
    : TqvBaseEngineExtender(nullptr, aDatabase)
{
  fProxy = std::make_unique<TqvSqlDatabaseProxy>(aDatabase, aDictionaryMode, aLocaleId);
}

TqvSqlDatabaseProxyExtender::~TqvSqlDatabaseProxyExtender() = default;

TqvErrorCode TqvSqlDatabaseProxyExtender::Notify(uint8_t aEvent, bool, TqvNotifyArgs)
{
  // Closes the proxy while the database still exists; the proxy object itself remains until the
  // extender is destroyed. Other events are ignored, and the answer is qvErrNone for each event,
  // so the extender does not refuse anything.
  if (aEvent == qvevObjectDestroying && fProxy)
    fProxy->Close();
  return qvErrNone;
}

TqvSqlDatabaseProxy* GetSqlDatabaseProxy(TqvServerDatabase* aDatabase, int32_t aLocaleId, int32_t aDictionaryMode)
{
  platform::Assert(aDatabase != nullptr);
  // A database has one proxy, found through its extender. Locale and dictionary mode count only
  // for the call that creates it: a later call with other values gets the existing proxy with its
  // first settings.
  if (auto* extender = aDatabase->FindExtender<TqvSqlDatabaseProxyExtender>())
    return extender->GetProxy();
  auto* extender = new TqvSqlDatabaseProxyExtender(aDatabase, aDictionaryMode, aLocaleId);
  return extender->GetProxy();
}

TqvSqlDatabaseProxy* GetSqlDatabaseProxyOfCursor(TqvAbstractCursor* aCursor, int32_t aLocaleId,
                                                 int32_t aDictionaryMode)
{
  // The cursor must belong to a server database; another kind of database fails the second
  // assertion. The rule of GetSqlDatabaseProxy for locale and mode holds here too.
  platform::Assert(aCursor != nullptr);
  auto* database = dynamic_cast<TqvServerDatabase*>(aCursor->GetDatabase());
  platform::Assert(database != nullptr);
  return GetSqlDatabaseProxy(database, aLocaleId, aDictionaryMode);
}

}  // namespace quill
