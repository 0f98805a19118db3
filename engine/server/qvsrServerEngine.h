// The in-process server engine component (TqvServerEngine): the block
// buffer manager while the engine is active, the settings that shape every
// folder and table opened through it (memory limit, temporary storage,
// options, the table file extension, the process-wide journal engine class),
// and the list of open folders (TqvServerFolder, qvsrServerFolder.h), one
// per database folder in use, with the folder and table counters.
//
// Life: made with platform::Create, SetActive(true) creates the buffer
// manager and starts it; stopping frees every session, then every folder;
// deactivating frees the buffer manager. Settings change only while the
// engine is inactive.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "engine/foundation/qvllSync.h"
#include "engine/server/qvsdServerEngine.h"

namespace quill {

class TqvBaseAliasHandler;
class TqvBaseSqlEngine;
class TqvBufferManager;
class TqvServerFolder;
class TqvServerSession;
struct TqvJournalEngineClass;

// The engine's options (a set of bits by value).
enum class TqvServerEngineOption : uint8_t {
  seoReadOnly = 0,
  seoForceFailSafe = 1,
  seoCloseInactiveFolders = 2,
  seoCloseInactiveTables = 3,
  seoInMemOnly = 4,
  seoIsSecure = 5,
};
using TqvServerEngineOptions = uint8_t;
constexpr TqvServerEngineOptions qvServerOption(TqvServerEngineOption aOption) noexcept
{
  return TqvServerEngineOptions(1u << uint8_t(aOption));
}

// What the engine asks of the volume of its temporary storage: the bytes
// available to the caller and the largest file the volume takes (0 when
// unknown). False when the volume cannot be asked. Tests install their
// own figures; nullptr installs the operating system's again. Returns the
// query installed before.
using TqvVolumeSpaceProc = bool (*)(std::u16string_view aPath, int64_t& aAvailable, int64_t& aMaxFileSize);
TqvVolumeSpaceProc qvSetVolumeSpaceProc(TqvVolumeSpaceProc aProc) noexcept;

class TqvServerEngine : public TqvBaseServerEngine {
  QV_COMPONENT(TqvServerEngine)
 public:
  explicit TqvServerEngine(platform::TComponent* aOwner = nullptr);
  ~TqvServerEngine() override;

  const platform::TExceptionClass& GetServerExceptionClass() const override;
  void GetServerID(platform::TGUID& aID) override;
  void ReadServerName(std::u16string& aName) override;
  // A session made by CreateSession for the started engine; with
  // seoIsSecure a session that is not authenticated is refused (10036).
  TqvErrorCode SessionOpenEx(TqvAbstractSession*& aSession, std::u16string_view aUserName,
                             std::u16string_view aPassword, std::u16string_view aClientName, uint32_t aTimeout,
                             int32_t aClientVersion) override;

  // The engine's own alias handler (made once the engine is complete) and
  // the sessions it opens; descendants make their own.
  virtual TqvBaseAliasHandler* CreateAliasHandler();
  virtual TqvServerSession* CreateSession(std::u16string_view aUserName, int32_t aClientVersion, uint32_t aTimeout,
                                          std::u16string_view aClientName, std::u16string_view aPassword);
  void AfterConstruction() override;

  // Frees every folder that can close (CanClose), walking the list from the
  // last to the first, until a pass frees nothing; 0 or the last failure.
  TqvErrorCode CloseInactiveFolders();
  // Every folder from the last to the first closes its unused tables; the
  // first failure, else 0.
  TqvErrorCode CloseInactiveTables();

  // Inherited names, "Folders", "Tables", then the buffer manager's.
  void GetStatisticNames(platform::TStringList& aList) override;
  void GetStatisticValues(platform::TStringList& aList) override;

  // Settings: "ServerName", "MaxRam", "TempStoreSize", "TempStorePath",
  // "JournalEngineClass" (the process-wide class, by its class name) and
  // "Options", in the name=value form (both option forms: numbered
  // enumeration names and a bit mask) and in the settings stream (block
  // version 1).
  void DefineSettings(TqvSettingList& aList) override;
  void ApplySettings(const TqvSettingValues& aSource) override;
  void SaveSettings(TqvSettingValues& aTarget) override;
  void WriteSettings(platform::TWriter& aWriter) override;
  void ReadSettings(platform::TReader& aReader) override;

  // Settings; setters raise while the engine is active (unless the value is
  // unchanged).
  int32_t GetMaxRAM() const noexcept { return fMaxRAM; }
  void SetMaxRAM(int32_t aValue);
  int32_t GetTempStoreSize() const noexcept { return fTempStoreSize; }
  void SetTempStoreSize(int32_t aValue);
  const std::u16string& GetTempStorePath() const noexcept { return fTempStorePath; }
  void SetTempStorePath(std::u16string_view aValue);
  const std::u16string& GetServerName() const noexcept { return fServerName; }
  void SetServerName(std::u16string_view aValue);
  TqvServerEngineOptions GetOptions() const noexcept { return fOptions; }
  bool HasOption(TqvServerEngineOption aOption) const noexcept
  {
    return (fOptions & qvServerOption(aOption)) != 0;
  }
  void SetOptions(TqvServerEngineOptions aValue);
  // The extension of every table's main file ("qv1"); must be a valid
  // identifier (10042).
  const std::u16string& GetTableExtension() const noexcept { return fTableExtension; }
  void SetTableExtension(std::u16string_view aValue);

  // The alias handler in use: the engine's own (a TqvSimpleAliasHandler
  // named after the engine, "<name>_AliasHandler") unless another was set.
  TqvBaseAliasHandler* GetAliasHandler() const noexcept { return fAliasHandler; }
  void SetAliasHandler(TqvBaseAliasHandler* aHandler);
  // Also names the own alias handler.
  void SetName(std::u16string_view aName) override;
  // The SQL engine statements are made by; nullptr: none.
  TqvBaseSqlEngine* GetSqlEngine() const noexcept { return fSqlEngine; }
  void SetSqlEngine(TqvBaseSqlEngine* aEngine);
  // The alias handler or the SQL engine going away deactivates the engine,
  // which forgets it.
  void LinkNotification(TqvComponent* aSender, int32_t aOperation, uint32_t aParam) override;
  bool DependsOn(TqvStateComponent* aOther) override;

  // The buffer manager; nullptr while inactive.
  TqvBufferManager* GetBufferManager() const noexcept { return fBufferManager.get(); }
  // The cache and temporary storage sizes (MB) the last activation chose.
  int32_t GetActiveMaxRAM() const noexcept { return fActiveMaxRAM; }
  int32_t GetActiveTempStoreSize() const noexcept { return fActiveTempStoreSize; }

  // The folder list, under the folder padlock. Folders add and remove
  // themselves.
  TqvPadlock& FolderPadlock() noexcept { return fFolderPadlock; }
  using TFolders = std::map<std::u16string, TqvServerFolder*>;
  TFolders& Folders() noexcept { return fFolders; }
  // The folder of aPath, made when it is not open yet.
  TqvServerFolder* OpenFolder(std::u16string_view aPath);

  // Counters of the folder and table objects (locked increments).
  void CountFolder(int32_t aDelta) noexcept { fFolderCount.fetch_add(aDelta, std::memory_order_acq_rel); }
  void CountTable(int32_t aDelta) noexcept { fTableCount.fetch_add(aDelta, std::memory_order_acq_rel); }
  int32_t GetFolderCount() const noexcept { return fFolderCount.load(std::memory_order_acquire); }
  int32_t GetTableCount() const noexcept { return fTableCount.load(std::memory_order_acquire); }

 protected:
  void DoActivate() override;
  void DoDeactivate() override;
  void DoStop() override;

 private:
  void CheckChangeable(bool aChanged);

  std::unique_ptr<TqvBufferManager, platform::TFreeObject> fBufferManager;
  std::unique_ptr<TqvBaseAliasHandler, platform::TFreeObject> fOwnAliasHandler;
  TqvBaseAliasHandler* fAliasHandler = nullptr;
  TqvBaseSqlEngine* fSqlEngine = nullptr;
  platform::TGUID fServerID{};
  int32_t fMaxRAM = -1;
  std::u16string fTempStorePath;
  int32_t fTempStoreSize = -1;
  std::u16string fTableExtension = u"qv1";
  TqvPadlock fFolderPadlock;
  TFolders fFolders;
  std::u16string fServerName;
  TqvServerEngineOptions fOptions = 0;
  int32_t fActiveMaxRAM = 0;
  int32_t fActiveTempStoreSize = 0;
  std::atomic<int32_t> fFolderCount{0};
  std::atomic<int32_t> fTableCount{0};
};

}  // namespace quill
