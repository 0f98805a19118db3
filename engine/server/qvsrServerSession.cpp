/*
 * Carries out a client's requests on its session: aliases, table passwords, databases, transaction
 * contexts, registered class names and the default locale. Alias and closing requests share one
 * pattern: extenders are notified, the alias handler or the engine does the work, and extenders
 * are notified again; the first nonzero code ends the sequence and is the answer. DatabaseOpen
 * turns an alias or a path into a folder and, still holding the engine's folder padlock, calls
 * OpenOnFolder, which tests the share rules and creates the database. The padlocks nest in one
 * order: the engine's folder list, the session's databases, the folder's databases.
 */
#include "engine/server/qvsrServerSession.h"


#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/qvsrNameChecks.h"
#include "engine/foundation/schema/qvsdDataDictionaryRefInt.h"
#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/foundation/schema/qvsdValidationDescriptors.h"
#include "engine/server/qvsrAliasHandler.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerFolder.h"
#include "engine/server/qvsrServerTransContext.h"
#include "engine/storage/engines/qvsrAutoIncEngineBase.h"
#include "engine/storage/engines/qvsrBlobEngineBase.h"
#include "engine/storage/engines/qvsrEncryptionEngineBase.h"
#include "engine/storage/qvsrRecordEngineBase.h"
#include "platform/Files.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvServerSession, TqvAbstractSession)

namespace {

constexpr char16_t kDefaultLocaleOption[] = u"SQL_DEFAULT_LOCALE";

// The names of a registry, in its order.
void AddRegistryNames(platform::TStringList** aRegistry, platform::TStringList& aList)
{
  // Both levels are tested, because a registry may have no list variable or a variable that holds
  // no list yet; in either case nothing is added.
  if (aRegistry && *aRegistry)
    for (int32_t i = 0; i < (*aRegistry)->Count(); ++i)
      aList.Add((**aRegistry)[i]);
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvServerSession

TqvServerSession::TqvServerSession(TqvServerEngine* aEngine, uint32_t aTimeout, std::u16string_view aUserName,
                                   std::u16string_view aPassword, std::u16string_view aClientAddress,
                                   int32_t aClientVersion)
    : TqvAbstractSession(aEngine, aTimeout, aUserName, aPassword, aClientAddress), fClientVersion(aClientVersion)
{
}

// Defined here and not in the header, where TqvLocaleDescriptor is only declared: the unique_ptr
// that owns the default locale needs the complete type to delete it.
TqvServerSession::~TqvServerSession() = default;

// The cast is unchecked; it holds because the constructor accepts nothing but a TqvServerEngine
// and passes that to the base class.
TqvServerEngine* TqvServerSession::GetEngine() const
{
  return static_cast<TqvServerEngine*>(GetServerEngine());
}

TqvErrorCode TqvServerSession::AliasAdd(std::u16string_view aAlias, std::u16string_view aPath, bool aCreateFolder)
{
  // The name is tested before anything else, so extenders are not notified of an alias whose name
  // is refused.
  if (TqvErrorCode code = CheckAliasName(aAlias, false); code != 0)
    return code;
  return RunUnlocked([&]() -> TqvErrorCode {
    TqvBaseAliasHandler* handler = GetEngine()->GetAliasHandler();
    if (!handler)
      return qvErrNotSupported;
    // One argument list serves both notifications, so extenders see the same alias, path and flag
    // before and after the change.
    const std::initializer_list<TqvNotifyArg> args{TqvNotifyArg::String(aAlias), TqvNotifyArg::String(aPath),
                                                   TqvNotifyArg::Boolean(aCreateFolder)};
    // A nonzero code from an extender at this point stops the request before the handler has
    // changed anything.
    if (TqvErrorCode code = NotifyExtenders(qvevAliasAdd, true, args); code != 0)
      return code;
    if (TqvErrorCode code = handler->Add(aAlias, aPath, aCreateFolder); code != 0)
      return code;
    // By now the alias is stored. A code from this second notification reaches the caller, but the
    // alias is not taken out again, so a failure code does not prove that nothing changed.
    return NotifyExtenders(qvevAliasAdd, false, args);
  });
}

TqvErrorCode TqvServerSession::AliasDelete(std::u16string_view aAlias)
{
  if (TqvErrorCode code = CheckAliasName(aAlias, true); code != 0)
    return code;
  return RunUnlocked([&]() -> TqvErrorCode {
    TqvBaseAliasHandler* handler = GetEngine()->GetAliasHandler();
    if (!handler)
      return qvErrNotSupported;
    if (TqvErrorCode code = NotifyExtenders(qvevAliasDelete, true, {TqvNotifyArg::String(aAlias)}); code != 0)
      return code;
    if (TqvErrorCode code = handler->Delete(aAlias); code != 0)
      return code;
    return NotifyExtenders(qvevAliasDelete, false, {TqvNotifyArg::String(aAlias)});
  });
}

TqvErrorCode TqvServerSession::AliasModify(std::u16string_view aAlias, std::u16string_view aNewName,
                                           std::u16string_view aNewPath, bool aCreateFolder)
{
  if (TqvErrorCode code = CheckAliasName(aAlias, true); code != 0)
    return code;
  return RunUnlocked([&]() -> TqvErrorCode {
    TqvBaseAliasHandler* handler = GetEngine()->GetAliasHandler();
    if (!handler)
      return qvErrNotSupported;
    const std::initializer_list<TqvNotifyArg> args{TqvNotifyArg::String(aAlias), TqvNotifyArg::String(aNewName),
                                                   TqvNotifyArg::String(aNewPath),
                                                   TqvNotifyArg::Boolean(aCreateFolder)};
    if (TqvErrorCode code = NotifyExtenders(qvevAliasModify, true, args); code != 0)
      return code;
    // The handler gets the old name, the new name and the new path in one call; this method does
    // not split the change into a delete and an add.
    if (TqvErrorCode code = handler->Modify(aAlias, aNewName, aNewPath, aCreateFolder); code != 0)
      return code;
    return NotifyExtenders(qvevAliasModify, false, args);
  });
}

TqvErrorCode TqvServerSession::AliasGetList(platform::TStringList& aList)
{
  return RunUnlocked([&]() -> TqvErrorCode {
    TqvBaseAliasHandler* handler = GetEngine()->GetAliasHandler();
    if (!handler)
      return qvErrNotSupported;
    // The list is not cleared first: the aliases are appended to whatever the caller, or an
    // extender in this first notification, has put there.
    if (TqvErrorCode code = NotifyExtenders(qvevAliasList, true, {TqvNotifyArg::Object(&aList)}); code != 0)
      return code;
    TqvAliasList aliases;
    // The code is kept and looked at only after the loop, so the aliases that the handler did
    // deliver reach the caller's list even when it reports a failure.
    const TqvErrorCode code = handler->GetList(aliases);
    for (const auto& alias : aliases)
      if (qvCheckIdentifier(alias->GetAlias(), qvErrInvalidAliasName, false, true) == 0)
        aList.Add(alias->GetAlias() + u"=" + alias->GetPath());
    if (code != 0)
      return code;
    return NotifyExtenders(qvevAliasList, false, {TqvNotifyArg::Object(&aList)});
  });
}

TqvErrorCode TqvServerSession::AliasGetPath(std::u16string_view aAlias, std::u16string& aPath)
{
  // Cleared before the first check, so that a refused name does not leave an old path in the
  // caller's string.
  aPath.clear();
  if (TqvErrorCode code = CheckAliasName(aAlias, true); code != 0)
    return code;
  return RunUnlocked([&]() -> TqvErrorCode {
    TqvBaseAliasHandler* handler = GetEngine()->GetAliasHandler();
    if (!handler)
      return qvErrNotSupported;
    // The extenders get the address of the caller's string, not its text: it is empty at the first
    // notification and holds the handler's answer at the second.
    const std::initializer_list<TqvNotifyArg> args{TqvNotifyArg::String(aAlias), TqvNotifyArg::Pointer(&aPath)};
    if (TqvErrorCode code = NotifyExtenders(qvevAliasPath, true, args); code != 0)
      return code;
    if (TqvErrorCode code = handler->GetPath(aAlias, aPath); code != 0)
      return code;
    return NotifyExtenders(qvevAliasPath, false, args);
  });
}

TqvErrorCode TqvServerSession::PasswordAdd(std::u16string_view aPassword)
{
  return RunOperation([&] { return InternalPasswordAdd(aPassword); });
}

TqvErrorCode TqvServerSession::PasswordRemove(std::u16string_view aPassword)
{
  return RunOperation([&] { return InternalPasswordRemove(aPassword); });
}

TqvErrorCode TqvServerSession::PasswordRemoveAll()
{
  return RunOperation([&] { return InternalPasswordRemoveAll(); });
}

TqvErrorCode TqvServerSession::InternalPasswordAdd(std::u16string_view aPassword)
{
  if (aPassword.empty())
    return qvErrInvalidParam;
  // Passwords are compared exactly, so "Key" and "key" are two entries. Refusing a duplicate here
  // keeps each password in the list once, which InternalPasswordRemove relies on when it stops at
  // its first match.
  for (const std::u16string& password : fPasswords)
    if (password == aPassword)
      return qvErrNameNotUnique;
  fPasswords.emplace_back(aPassword);
  return qvErrNone;
}

TqvErrorCode TqvServerSession::InternalPasswordRemove(std::u16string_view aPassword)
{
  if (aPassword.empty())
    return qvErrInvalidParam;
  for (auto it = fPasswords.begin(); it != fPasswords.end(); ++it)
    if (*it == aPassword) {
      // Erasing invalidates the iterator, so the loop must be left at once.
      fPasswords.erase(it);
      return qvErrNone;
    }
  return qvErrObjNotFound;
}

TqvErrorCode TqvServerSession::InternalPasswordRemoveAll()
{
  fPasswords.clear();
  return qvErrNone;
}

// Answers a list of its own, in the order the passwords were added; later changes to the session's
// passwords do not show in it. A given password replaces the session's passwords for this call and
// is not stored.
platform::TStringList TqvServerSession::PasswordList(std::u16string_view aPassword) const
{
  platform::TStringList list;
  if (!aPassword.empty())
    list.Add(aPassword);
  else
    for (const std::u16string& password : fPasswords)
      list.Add(password);
  return list;
}

TqvErrorCode TqvServerSession::CloseInactiveFolders()
{
  return RunUnlocked([&]() -> TqvErrorCode {
    if (TqvErrorCode code = NotifyExtenders(qvevCloseInactiveFolders, true); code != 0)
      return code;
    // This works on the engine's folders as a whole, not only on those this session has used.
    if (TqvErrorCode code = GetEngine()->CloseInactiveFolders(); code != 0)
      return code;
    return NotifyExtenders(qvevCloseInactiveFolders, false);
  });
}

TqvErrorCode TqvServerSession::CloseInactiveTables()
{
  return RunUnlocked([&]() -> TqvErrorCode {
    if (TqvErrorCode code = NotifyExtenders(qvevCloseInactiveTables, true); code != 0)
      return code;
    if (TqvErrorCode code = GetEngine()->CloseInactiveTables(); code != 0)
      return code;
    return NotifyExtenders(qvevCloseInactiveTables, false);
  });
}

TqvErrorCode TqvServerSession::DatabaseOpen(TqvAbstractDatabase*& aDatabase, std::u16string_view aKind,
                                            std::u16string_view aNameOrPath, TqvAbstractTransContext* aTransContext,
                                            uint8_t aOpenMode, uint8_t aShareMode, uint32_t aTimeout)
{
  // Set first, so that the caller holds nullptr after every failure below.
  aDatabase = nullptr;
  return RunUnlocked([&]() -> TqvErrorCode {
    std::u16string path;
    // The database keeps the alias or path as the caller gave it for its name; only the separate
    // path variable is trimmed and expanded.
    std::u16string name(aNameOrPath);
    if (platform::SameText(aKind, u"Name")) {
      if (TqvErrorCode code = CheckAliasName(aNameOrPath, true); code != 0)
        return code;
      TqvBaseAliasHandler* handler = GetEngine()->GetAliasHandler();
      if (!handler)
        return qvErrNotSupported;
      if (TqvErrorCode code = handler->GetPath(aNameOrPath, path); code != 0)
        return code;
    } else if (platform::SameText(aKind, u"Path")) {
      path = aNameOrPath;
    } else {
      return qvErrNotSupported;
    }
    // Both kinds pass through here, so an alias may also lead to an in-memory folder. A disk path
    // is made absolute and ends in one delimiter, so that different spellings of a folder give the
    // same text: with the current folder /srv, " data " becomes "/srv/data/". The size test leaves
    // a lone "/" as it is. An empty path skips the expansion and the directory check.
    path = platform::Trim(path);
    if (!path.empty() && path.front() != u'#') {
      path = platform::ExpandFileName(path);
      if (path.size() > 1 && path.back() != platform::PathDelim)
        path += platform::PathDelim;
      if (!platform::DirectoryExists(path))
        return qvErrDirNotFound;
    }
    // The folder list's padlock holds the folder until the database is
    // linked into it: closing inactive folders cannot free it meanwhile.
    TqvPadlockGuard guard(GetEngine()->FolderPadlock());
    TqvServerFolder* folder = GetEngine()->OpenFolder(path);
    return OpenOnFolder(aDatabase, name, aTimeout, aShareMode, aOpenMode, folder, aTransContext);
  });
}

TqvErrorCode TqvServerSession::OpenOnFolder(TqvAbstractDatabase*& aDatabase, std::u16string_view aName,
                                            uint32_t aTimeout, uint8_t aShareMode, uint8_t aOpenMode,
                                            TqvServerFolder* aFolder, TqvAbstractTransContext* aTransContext)
{
  // Modes are settled before the share rules, which must judge the mode the database will really
  // have. In a read-only folder a request for mode 1 becomes 2 and then 0, so with share mode 1 it
  // may join a database of share mode 2 that would have refused it in a writable folder.
  if (aOpenMode == 1)
    aOpenMode = 2;
  if (aFolder->IsReadOnly())
    aOpenMode = 0;
  // A new database joins the session's list while it links into the
  // folder: the list's padlock is taken before the folder's database
  // padlock, never after it. (Freeing the session's databases holds the
  // list only while it picks the next one.)
  TqvPadlockGuard listGuard(Databases().Padlock());
  TqvPadlockGuard guard(aFolder->DatabasePadlock());
  if (TqvServerDatabase* first = aFolder->FirstDatabase()) {
    // Looking at the first database is enough for share mode 0: such a database is only let into
    // an empty folder, and nobody is let in beside it, so it can only be the first.
    if (first->GetShareMode() == 0 || aShareMode == 0)
      return qvErrNeedExclAccess;
    for (TqvServerDatabase* open = first; open; open = open->NextInFolder()) {
      // An open database of share mode 2 tolerates a newcomer of share mode 1 only with open mode
      // 0. Every open database has to be asked, as any of them may have share mode 2.
      if (aShareMode == 1 && aOpenMode != 0 && open->GetShareMode() == 2)
        return qvErrNeedExclAccess;
      if (aShareMode == 2 && ((open->GetShareMode() == 2 && aOpenMode != 0) || open->GetOpenMode() == 0))
        return qvErrNeedExclAccess;
    }
  }
  auto* context = platform::As<TqvServerTransContext>(aTransContext);
  // Both padlocks stay held across the constructor, so no other open can slip in between the share
  // test above and the linking of this database.
  aDatabase = platform::Create<TqvServerDatabase>(this, aShareMode, aOpenMode, aTimeout, aFolder, aName, context);
  return qvErrNone;
}

TqvErrorCode TqvServerSession::TransContextCreate(TqvAbstractTransContext*& aContext, uint32_t aTimeout)
{
  aContext = nullptr;
  // This call does not go through RunUnlocked or RunOperation, so it turns exceptions into codes
  // itself. When the constructor raises, the assignment does not happen and aContext stays
  // nullptr.
  try {
    aContext = platform::Create<TqvServerTransContext>(this, aTimeout);
    return qvErrNone;
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

TqvErrorCode TqvServerSession::GetRegisteredClassNames(int32_t aKind, platform::TStringList& aList)
{
  try {
    // Cleared before the first notification and not after it, so that names an extender adds there
    // are not wiped here.
    aList.Clear();
    if (TqvErrorCode code = NotifyExtenders(qvevRegisteredClassNames, true,
                                            {TqvNotifyArg::Integer(aKind), TqvNotifyArg::Object(&aList)});
        code != 0)
      return code;
    switch (aKind) {
      case 0:
        AddRegistryNames(TqvBaseAutoIncEngine::GetEngineList(), aList);
        break;
      case 1:
        AddRegistryNames(TqvBaseBlobEngine::GetEngineList(), aList);
        break;
      case 3: {
        TqvBaseEncryptionEngine::ListEngineNames(aList, qvEncryptionUserSide);
        // The entry for "no encryption" is not a class.
        if (aList.Count() > 0 && aList[0].empty())
          aList.Delete(0);
        break;
      }
      case 4:
        AddRegistryNames(TqvBaseDefaultValueDescriptor::GetRegistry(), aList);
        break;
      case 5:
        AddRegistryNames(TqvBaseFieldValidationDescriptor::GetRegistry(), aList);
        break;
      case 6:
        AddRegistryNames(TqvBaseRecordEngine::GetEngineList(), aList);
        break;
      case 7:
        AddRegistryNames(TqvBaseActionDescriptor::GetRegistry(), aList);
        break;
      default:
        // Kind 2 has no case and ends here like an unknown number. The second notification is
        // skipped then.
        return qvErrObjNotFound;
    }
    NotifyExtenders(qvevRegisteredClassNames, false, {TqvNotifyArg::Integer(aKind), TqvNotifyArg::Object(&aList)});
    return qvErrNone;
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

// The session owns the descriptor and creates it at the first successful call; callers get a plain
// pointer that they must not free or use after the session is gone.
TqvLocaleDescriptor* TqvServerSession::GetDefaultLocale()
{
  if (!fDefaultLocale && !fLocaleLoaded) {
    // Set before the option is read, so that an absent or unusable value is remembered too: later
    // calls answer nullptr without asking again, and a change of the option does not reach this
    // session.
    fLocaleLoaded = true;
    std::u16string value;
    int64_t locale = -1;
    if (InternalGetOption(kDefaultLocaleOption, value) == 0) {
      bool valid = !value.empty();
      int64_t number = 0;
      for (char16_t c : value) {
        // Only plain digits are accepted; a sign, a blank or a hexadecimal prefix makes the whole
        // value invalid.
        if (c < u'0' || c > u'9' || number > INT32_MAX) {
          valid = false;
          break;
        }
        // Builds the number digit by digit: "1033" gives 1, 10, 103 and 1033.
        number = number * 10 + (c - u'0');
      }
      if (valid)
        locale = number;
    }
    // Invalid text has left -1 here and the text "0" gives 0; both mean that the session has no
    // default locale.
    if (locale > 0) {
      fDefaultLocale.reset(qvNewItem<TqvLocaleDescriptor>(nullptr));
      fDefaultLocale->SetLocale(uint32_t(locale));
      fDefaultLocale->SetStringLiteralDefault(true);
    }
  }
  return fDefaultLocale.get();
}

}  // namespace quill
