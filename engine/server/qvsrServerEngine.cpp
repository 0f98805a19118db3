/*
 * Turns stored settings into a running database engine and writes them back. Settings arrive
 * through setters, from name=value pairs or from a stream, and both loaders hand the engine's own
 * values to the same setters. Activation derives the working sizes for memory and temporary
 * storage, builds the buffer manager from them and then activates the base class; deactivation
 * runs the other way round. Sessions are opened on a started engine, and stopping empties the
 * folder list under its padlock. The alias handler and the SQL engine are linked components, and
 * losing either one switches the engine off.
 */
#include "engine/server/qvsrServerEngine.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>

#include "engine/foundation/qvllUtils.h"
#include "engine/server/qvsrAliasHandler.h"
#include "engine/server/qvsrServerFolder.h"
#include "engine/server/qvsrServerSession.h"
#include "engine/server/qvsrServerTransactionMgr.h"
#include "engine/storage/engines/qvsrSqlEngineBase.h"
#include "engine/storage/qvsrBufferManager.h"
#include "engine/storage/qvsrFileImplWin32.h"
#include "engine/storage/qvsrJournalEngineBase.h"
#include "platform/ClassRegistry.h"
#include "platform/Filer.h"
#include "platform/Guid.h"
#include "platform/MemoryStatus.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_COMPONENT(TqvServerEngine, TqvBaseServerEngine)

namespace {

// Dividing a byte count by this gives a third of it in megabytes: 3 * 1048576 = 3145728, so 9 GB
// (9663676416 bytes) becomes 3072.
constexpr int64_t kThreeMegabytes = 3145728;

bool SystemVolumeSpace(std::u16string_view aPath, int64_t& aAvailable, int64_t& aMaxFileSize)
{
  struct statvfs volume{};
  if (statvfs(platform::Utf16ToUtf8(aPath).c_str(), &volume) != 0)
    return false;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Both are widened
  // before the multiplication: 1000000 blocks of 4096 bytes are 4096000000 bytes, too many for a
  // signed 32-bit number.
  aAvailable = int64_t(volume.f_bavail) * int64_t(volume.f_frsize);
  aMaxFileSize = GetVolumeMaxFileSize(aPath);
  return true;
}

// This is never null, because qvSetVolumeSpaceProc puts the system query in place of nullptr;
// DoActivate relies on that and calls it untested.
std::atomic<TqvVolumeSpaceProc> gVolumeSpace{&SystemVolumeSpace};

}  // namespace

TqvVolumeSpaceProc qvSetVolumeSpaceProc(TqvVolumeSpaceProc aProc) noexcept
{
  // The swap and the read of the old value are one atomic step, so a caller can later put back
  // exactly what it replaced.
  return gVolumeSpace.exchange(aProc ? aProc : &SystemVolumeSpace);
}

TqvServerEngine::TqvServerEngine(platform::TComponent* aOwner) : TqvBaseServerEngine(aOwner)
{
  if (!platform::CreateGUID(fServerID))
    fServerID = {};
}

// The alias handler is made here because a virtual call from the constructor would not reach a
// descendant's CreateAliasHandler. fOwnAliasHandler owns the object, while fAliasHandler only
// points at the handler in use.
void TqvServerEngine::AfterConstruction()
{
  TqvBaseServerEngine::AfterConstruction();
  fOwnAliasHandler.reset(CreateAliasHandler());
  SetAliasHandler(fOwnAliasHandler.get());
  if (fOwnAliasHandler && !Name().empty())
    fOwnAliasHandler->SetName(Name() + u"_AliasHandler");
}

TqvBaseAliasHandler* TqvServerEngine::CreateAliasHandler()
{
  return platform::Create<TqvSimpleAliasHandler>();
}

// The three text parameters share one type, so mixing them up still compiles. Their order differs
// from that of SessionOpenEx and of the session's constructor, and an override has to keep it.
TqvServerSession* TqvServerEngine::CreateSession(std::u16string_view aUserName, int32_t aClientVersion,
                                                 uint32_t aTimeout, std::u16string_view aClientName,
                                                 std::u16string_view aPassword)
{
  // Each value goes to the session by what it means.
  return platform::Create<TqvServerSession>(this, aTimeout, aUserName, aPassword, aClientName, aClientVersion);
}

void TqvServerEngine::SetAliasHandler(TqvBaseAliasHandler* aHandler)
{
  // Setting the handler already in use returns before CheckInactive, so it is accepted on an
  // active engine as well.
  if (aHandler == fAliasHandler)
    return;
  CheckInactive();
  // The link to the old handler goes before the pointer changes, and the new one is added after.
  // The links are what tell LinkNotification that a handler is being destroyed.
  RemoveMutualLink(fAliasHandler);
  fAliasHandler = aHandler;
  AddMutualLink(aHandler);
  if (aHandler)
    aHandler->SetDisplayName(u"Aliases");
}

void TqvServerEngine::SetSqlEngine(TqvBaseSqlEngine* aEngine)
{
  if (aEngine == fSqlEngine)
    return;
  CheckInactive();
  RemoveMutualLink(fSqlEngine);
  fSqlEngine = aEngine;
  AddMutualLink(aEngine);
}

void TqvServerEngine::LinkNotification(TqvComponent* aSender, int32_t aOperation, uint32_t aParam)
{
  TqvBaseServerEngine::LinkNotification(aSender, aOperation, aParam);
  if (aOperation != qvLinkDestroying || !aSender)
    return;
  if (aSender == fAliasHandler || aSender == fSqlEngine) {
    // The engine stops while both pointers are still set, because DoStop calls the SQL engine to
    // release its log objects. Clearing them first would skip that call.
    SetActive(false);
    if (aSender == fAliasHandler)
      fAliasHandler = nullptr;
    if (aSender == fSqlEngine)
      fSqlEngine = nullptr;
  }
}

bool TqvServerEngine::DependsOn(TqvStateComponent* aOther)
{
  // The test of aOther matters when no SQL engine is set: without it, a null aOther would equal
  // the null fSqlEngine and report a dependency.
  return (aOther && aOther == fSqlEngine) || TqvBaseServerEngine::DependsOn(aOther);
}

void TqvServerEngine::SetName(std::u16string_view aName)
{
  TqvBaseServerEngine::SetName(aName);
  // There is no own handler until AfterConstruction has run; a name given earlier is picked up
  // there. An empty engine name also empties the handler's name, so no bare suffix is left.
  if (fOwnAliasHandler)
    fOwnAliasHandler->SetName(aName.empty() ? std::u16string() : std::u16string(aName) + u"_AliasHandler");
}

TqvServerEngine::~TqvServerEngine()
{
  // Stopping frees the sessions and folders; the buffer manager goes last.
  try {
    // The stop belongs in this destructor: once the base destructor runs, virtual calls no longer
    // reach this class's DoStop and DoDeactivate.
    if (State() != qvsInactive)
      SetActive(false);
  } catch (...) {
    // A destructor raises nothing.
  }
  fBufferManager.reset();
  // The plain pointer is cleared before the own handler is freed, so a notice of its destruction
  // matches nothing in LinkNotification and does not call SetActive.
  fAliasHandler = nullptr;
  fOwnAliasHandler.reset();
}

const platform::TExceptionClass& TqvServerEngine::GetServerExceptionClass() const
{
  return EqvServerEngineException::ClassInfo;
}

void TqvServerEngine::GetServerID(platform::TGUID& aID)
{
  aID = fServerID;
}

void TqvServerEngine::ReadServerName(std::u16string& aName)
{
  aName = fServerName;
}

// Failures come back as codes: whatever is raised inside the try block goes through
// HandleException, and aSession is then still null.
TqvErrorCode TqvServerEngine::SessionOpenEx(TqvAbstractSession*& aSession, std::u16string_view aUserName,
                                            std::u16string_view aPassword, std::u16string_view aClientName,
                                            uint32_t aTimeout, int32_t aClientVersion)
{
  aSession = nullptr;
  // Declared outside the try block, so it is still alive while HandleException runs.
  TqvOperationTimeoutScope timeoutScope;
  try {
    CheckStarted();
    TimeoutStart(aTimeout);
    TqvServerSession* session = CreateSession(aUserName, aClientVersion, aTimeout, aClientName, aPassword);
    // The session has to exist before it can say whether it is authenticated. A refused one is
    // freed here and never reaches aSession.
    if (HasOption(TqvServerEngineOption::seoIsSecure) && !session->IsAuthenticated()) {
      session->Free();
      return qvErrInvalidUserPassword;
    }
    aSession = session;
    return qvErrNone;
  } catch (...) {
    return HandleException(std::current_exception());
  }
}

// Lets a setter accept the value it already holds while the engine is active. SetServerName and
// SetOptions call CheckInactive directly, so they need an inactive engine even for an equal value,
// and so do ApplySettings and ReadSettings, which call both.
void TqvServerEngine::CheckChangeable(bool aChanged)
{
  if (aChanged)
    CheckInactive();
}

void TqvServerEngine::SetMaxRAM(int32_t aValue)
{
  CheckChangeable(aValue != fMaxRAM);
  fMaxRAM = aValue;
}

void TqvServerEngine::SetTempStoreSize(int32_t aValue)
{
  CheckChangeable(aValue != fTempStoreSize);
  fTempStoreSize = aValue;
}

void TqvServerEngine::SetTempStorePath(std::u16string_view aValue)
{
  CheckChangeable(aValue != fTempStorePath);
  fTempStorePath = aValue;
}

void TqvServerEngine::SetServerName(std::u16string_view aValue)
{
  CheckInactive();
  fServerName = aValue;
}

void TqvServerEngine::SetOptions(TqvServerEngineOptions aValue)
{
  CheckInactive();
  fOptions = aValue;
}

void TqvServerEngine::SetTableExtension(std::u16string_view aValue)
{
  if (aValue == fTableExtension)
    return;
  CheckInactive();
  // The check comes before the assignment, so a refused extension leaves the old one in place.
  CheckError(qvCheckIdentifier(aValue, qvErrInvalidFileExtn, false, true));
  fTableExtension = aValue;
}

void TqvServerEngine::GetStatisticNames(platform::TStringList& aList)
{
  TqvBaseServerEngine::GetStatisticNames(aList);
  aList.Add(u"Folders");
  aList.Add(u"Tables");
  if (fBufferManager)
    fBufferManager->GetStatNames(aList);
}

// Values are matched to GetStatisticNames by position alone, so both methods must add their
// entries in the same order and under the same fBufferManager test.
void TqvServerEngine::GetStatisticValues(platform::TStringList& aList)
{
  TqvBaseServerEngine::GetStatisticValues(aList);
  aList.Add(qvFormatThousands(GetFolderCount()));
  aList.Add(qvFormatThousands(GetTableCount()));
  if (fBufferManager)
    fBufferManager->GetStatValues(aList);
}

namespace {

constexpr char16_t kServerName[] = u"ServerName";
constexpr char16_t kMaxRam[] = u"MaxRam";
constexpr char16_t kMaxRAM[] = u"MaxRAM";
constexpr char16_t kTempStoreSize[] = u"TempStoreSize";
constexpr char16_t kTempStorePath[] = u"TempStorePath";
constexpr char16_t kJournalEngineClass[] = u"JournalEngineClass";
constexpr char16_t kOptions[] = u"Options";
constexpr char16_t kOptionsCount[] = u"OptionsCount";
constexpr char16_t kNewOptionsLogic[] = u"NewOptionsLogic";
// Written ahead of this class's part of the stream. ReadSettings refuses any other number, so a
// change of the layout needs a new one.
constexpr int32_t kSettingsBlockVersion = 1;
constexpr int32_t kOptionCount = 6;

// The position of a name is its bit number, as in TqvServerEngineOption: seoInMemOnly stands at
// index 4 and so is bit 4, value 16. Reordering the names would change what stored settings mean.
constexpr const char16_t* kOptionNames[kOptionCount] = {u"seoReadOnly",  u"seoForceFailSafe",
                                                         u"seoCloseInactiveFolders", u"seoCloseInactiveTables",
                                                         u"seoInMemOnly", u"seoIsSecure"};

// The option of an enumeration name; -1 for any other text.
int32_t OptionOfName(std::u16string_view aName)
{
  for (int32_t i = 0; i < kOptionCount; ++i)
    if (aName == kOptionNames[i])
      return i;
  return -1;
}

std::u16string JournalClassName()
{
  const TqvJournalEngineClass* cls = qvGetJournalEngineClass();
  return cls ? std::u16string(cls->ClassName()) : std::u16string();
}

}  // namespace

void TqvServerEngine::DefineSettings(TqvSettingList& aList)
{
  TqvBaseServerEngine::DefineSettings(aList);
  // Returns the new setting for further changes. The reference is to the object the unique_ptr
  // holds, not to a place in the list, so it survives later additions.
  auto add = [&](const char16_t* aName, platform::Variant aDefault, int32_t aKind) -> TqvBaseSetting& {
    aList.push_back(std::make_unique<TqvBaseSetting>(aName, aName, std::move(aDefault), aKind));
    return *aList.back();
  };
  add(kServerName, platform::Variant(std::u16string(u"QuillDB")), qvSettingKindText);
  TqvBaseSetting& maxRam = add(kMaxRam, platform::Variant(int32_t(-1)), qvSettingKindInteger);
  maxRam.Minimum = platform::Variant(int32_t(-1));
  maxRam.Maximum = platform::Variant(int32_t(65536));
  // Only a negative size asks DoActivate to work one out; 0 is taken as it is. That differs from
  // the memory limit, where 0 also means automatic.
  add(kTempStoreSize, platform::Variant(int32_t(-1)), qvSettingKindInteger).Minimum = platform::Variant(int32_t(-1));
  add(kTempStorePath, platform::Variant(std::u16string()), qvSettingKindText);
  TqvBaseSetting& journal = add(kJournalEngineClass, platform::Variant(std::u16string()), qvSettingKindText);
  journal.Flag = 1;
  journal.Choices = u"Tqv1xRollbackJournalEngine,Tqv1xJournalEngine,Tqv1xCommitJournalEngine";
  add(kOptions, platform::Variant(std::u16string()), qvSettingKindSet).Choices =
      u"ReadOnly,ForceFailSafe,CloseInactiveFolders,CloseInactiveTables,InMemOnly,IsSecure";
}

// The current value is the fallback for the name, sizes, path and journal class, so a missing key
// leaves them alone. Options have no such fallback: if their keys are missing, all are cleared.
void TqvServerEngine::ApplySettings(const TqvSettingValues& aSource)
{
  TqvBaseServerEngine::ApplySettings(aSource);
  SetServerName(aSource.Read(kServerName, platform::Variant(fServerName)).AsString());
  SetMaxRAM(aSource.Read(kMaxRAM, platform::Variant(fMaxRAM)).AsInteger());
  SetTempStorePath(aSource.Read(kTempStorePath, platform::Variant(fTempStorePath)).AsString());
  SetTempStoreSize(aSource.Read(kTempStoreSize, platform::Variant(fTempStoreSize)).AsInteger());
  // A class that is not registered is ignored.
  const std::u16string journal = aSource.Read(kJournalEngineClass, platform::Variant(JournalClassName())).AsString();
  if (const TqvJournalEngineClass* cls = TqvBaseJournalEngine::FindClass(journal))
    qvSetJournalEngineClass(cls);
  TqvServerEngineOptions options = 0;
  const int32_t count = aSource.Read(kOptionsCount, platform::Variant(int32_t(0))).AsInteger();
  if (aSource.Read(kNewOptionsLogic, platform::Variant(int32_t(0))).AsInteger() == 1) {
    // A mask of 18 is 16 + 2, so it sets bits 4 and 1: seoInMemOnly and seoForceFailSafe. Bits
    // from 6 upwards are dropped.
    const int32_t mask = aSource.Read(kOptions, platform::Variant(int32_t(0))).AsInteger();
    for (int32_t i = 0; i < kOptionCount; ++i)
      if (mask & (1 << i))
        options |= TqvServerEngineOptions(1u << i);
  } else {
    // Keys are numbered from 1 up to OptionsCount, and a name that is not known is passed over.
    for (int32_t i = 1; i <= count; ++i) {
      const int32_t option =
          OptionOfName(aSource.Read(kOptions + platform::IntToStr(i), platform::Variant(std::u16string())).AsString());
      if (option >= 0)
        options |= TqvServerEngineOptions(1u << option);
    }
  }
  SetOptions(options);
}

void TqvServerEngine::SaveSettings(TqvSettingValues& aTarget)
{
  TqvBaseServerEngine::SaveSettings(aTarget);
  aTarget.Write(kServerName, platform::Variant(fServerName));
  aTarget.Write(kMaxRAM, platform::Variant(fMaxRAM));
  aTarget.Write(kTempStorePath, platform::Variant(fTempStorePath));
  aTarget.Write(kTempStoreSize, platform::Variant(fTempStoreSize));
  aTarget.Write(kJournalEngineClass, platform::Variant(JournalClassName()));
  // Both forms: the numbered names (old keys beyond the new count cleared)
  // and the bit mask.
  const int32_t oldCount = aTarget.Read(kOptionsCount, platform::Variant(int32_t(0))).AsInteger();
  // With four names stored before and two options set now, all four keys are blanked here and the
  // first two are then written again.
  for (int32_t i = 1; i <= oldCount; ++i)
    aTarget.Write(kOptions + platform::IntToStr(i), platform::Variant(std::u16string()));
  int32_t count = 0;
  int32_t mask = 0;
  for (int32_t i = 0; i < kOptionCount; ++i)
    if (fOptions & (1u << i)) {
      // Names are numbered without gaps, whatever their bits. Options of 18 give Options1 =
      // seoForceFailSafe, Options2 = seoInMemOnly, a count of 2 and a mask of 18.
      ++count;
      aTarget.Write(kOptions + platform::IntToStr(count), platform::Variant(std::u16string(kOptionNames[i])));
      mask += 1 << i;
    }
  aTarget.Write(kOptionsCount, platform::Variant(count));
  aTarget.Write(kOptions, platform::Variant(mask));
  // This mark makes ApplySettings read the mask instead of the names.
  aTarget.Write(kNewOptionsLogic, platform::Variant(int32_t(1)));
}

// The stream carries no field names, so ReadSettings must take the values in exactly this order.
void TqvServerEngine::WriteSettings(platform::TWriter& aWriter)
{
  TqvBaseServerEngine::WriteSettings(aWriter);
  aWriter.WriteInteger(kSettingsBlockVersion);
  aWriter.WriteString(fServerName);
  aWriter.WriteInteger(fMaxRAM);
  aWriter.WriteInteger(fTempStoreSize);
  aWriter.WriteString(fTempStorePath);
  aWriter.WriteString(JournalClassName());
  aWriter.WriteListBegin();
  for (int32_t i = 0; i < kOptionCount; ++i)
    if (fOptions & (1u << i))
      aWriter.WriteString(kOptionNames[i]);
  aWriter.WriteListEnd();
}

void TqvServerEngine::ReadSettings(platform::TReader& aReader)
{
  TqvBaseServerEngine::ReadSettings(aReader);
  if (aReader.ReadInteger() != kSettingsBlockVersion)
    throw EqvComponentException(qvErrIncompatibleStream);
  SetServerName(aReader.ReadString());
  SetMaxRAM(aReader.ReadInteger());
  SetTempStoreSize(aReader.ReadInteger());
  SetTempStorePath(aReader.ReadString());
  const std::u16string journal = aReader.ReadString();
  // An empty name means that no journal class was set when the stream was written; the
  // process-wide class then stays as it is.
  if (!journal.empty()) {
    // An unregistered class is an error here, while ApplySettings passes over it. The server name,
    // sizes and path have already been set when it is raised.
    const TqvJournalEngineClass* cls = TqvBaseJournalEngine::FindClass(journal);
    if (!cls)
      platform::FindClass(journal);  // raises the class-not-found error
    else
      qvSetJournalEngineClass(cls);
  }
  TqvServerEngineOptions options = 0;
  aReader.ReadListBegin();
  while (!aReader.EndOfList()) {
    const int32_t option = OptionOfName(aReader.ReadString());
    if (option >= 0)
      options |= TqvServerEngineOptions(1u << option);
  }
  aReader.ReadListEnd();
  SetOptions(options);
}

// Works out the sizes for this run without touching the settings, so a value of -1 is worked out
// afresh at the next activation.
void TqvServerEngine::DoActivate()
{
  std::u16string path = platform::Trim(fTempStorePath);
  if (path.empty()) {
    std::error_code error;
    path = platform::Utf8ToUtf16(std::filesystem::temp_directory_path(error).string());
  }
  int32_t ram = fMaxRAM;
  if (ram <= 0) {
    // Half of the physical memory, in megabytes.
    platform::TMemoryStatusEx status;
    qvGlobalMemoryStatusEx(status);
    // A shift by 21 divides by 2^20 for megabytes and by 2 for the half: 8 GB gives 4096. The cap
    // keeps the result within int32_t.
    ram = int32_t(std::min<uint64_t>(status.ullTotalPhys >> 21, INT32_MAX));
  }
  int32_t temp = fTempStoreSize;
  if (temp < 0) {
    temp = 0;
    int64_t available = 0;
    int64_t maxFileSize = 0;
    // The smallest of three limits wins. With 4096 MB of memory, 90 GB free and files of up to 16
    // TB, they are 40960, 30720 and 5592405, so 30720 is used. If the volume cannot be asked, the
    // size stays 0.
    if (gVolumeSpace.load()(path, available, maxFileSize))
      temp = int32_t(std::min({int64_t(ram) * 10, available / kThreeMegabytes, maxFileSize / kThreeMegabytes}));
  }
  fActiveMaxRAM = ram;
  fActiveTempStoreSize = temp;
  // A local owner holds the manager until it is set up, so an exception on the way frees it and
  // leaves fBufferManager unchanged.
  std::unique_ptr<TqvBufferManager, platform::TFreeObject> manager(platform::Create<TqvBufferManager>(path));
  manager->SetMaxRam(ram);
  manager->SetTempStoreSize(temp);
  fBufferManager = std::move(manager);
  // The base goes last, so the buffer manager is already in place when it activates.
  TqvBaseServerEngine::DoActivate();
}

void TqvServerEngine::DoDeactivate()
{
  // The base goes first here, so the buffer manager outlives whatever the base still has to close.
  TqvBaseServerEngine::DoDeactivate();
  fBufferManager.reset();
}

void TqvServerEngine::DoStop()
{
  // Log objects are released before the base stops, as that is where the sessions are freed.
  if (fSqlEngine)
    fSqlEngine->ReleaseLogObjects();
  TqvBaseServerEngine::DoStop();
  // The loop looks up the last folder afresh on each turn, because Free removes the entry from the
  // map and a kept iterator would dangle. It ends only because each folder takes itself out.
  TqvPadlockGuard guard(fFolderPadlock);
  // Each folder leaves the list as it is freed.
  while (!fFolders.empty())
    std::prev(fFolders.end())->second->Free();
}

}  // namespace quill
