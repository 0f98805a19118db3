// The function organizer: turns a name that SQL text calls as a function,
// or runs as a routine, into a routine node.
//
//   resolvers  know some functions: the internal resolver the built-ins of
//              the process, a stored-procedure resolver the stored routines
//              of one database (read from its routine dictionary each time,
//              never cached), a trigger resolver that database's triggers;
//   hubs       are resolvers that ask their registered resolvers in turn.
//              A hub remembers the names none of them knew (every bare
//              column name of a query is asked for as a function first)
//              while its resolvers' names stamp is unchanged: a function
//              added, dropped, enabled or disabled, a resolver registered
//              or removed, a routine stored or deleted, or a rolled-back
//              transaction level changes it. A resolver that cannot tell
//              its stamp keeps its hubs from remembering.
//              One process-wide hub holds the internal resolver; each
//              database has a hub that asks the process-wide hub first and
//              its stored routines second, so a built-in hides a stored
//              function of its name unless the built-in is disabled.
//
// Nodes from the internal resolver are shared (SqlReleaseRoutine leaves
// them); nodes read from a dictionary belong to the caller.
//
// Locks: each hub's resolver list and each resolver's hub list has its own
// mutex; a hub holds its list's mutex for a whole lookup, enumeration,
// Open, Close or Initialize, nested hubs outer before inner. The function
// list of a multi-function resolver is filled at start-up and has no lock:
// changing it (Add/Drop/Enable/Disable) must not overlap lookups.
//
// Components are made with platform::Create<T>(owner) and freed with Free().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllComponent.h"
#include "engine/foundation/qvllMemMan.h"
#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "platform/StringList.h"

namespace quill {

class TqvBaseSqlFunctionResolver;
class TqvBaseResolverHub;
class TqvInternalSqlFunctionResolver;
class TqvStoredProcsResolver;
class TqvTriggerResolver;

// Changes the names stamp of every resolver whose functions the organizer
// keeps (an entry added, dropped, enabled or disabled; a resolver
// registered with a hub or removed).
void qvSqlFunctionNamesChanged() noexcept;

// Resolver kinds and their texts.
enum class TqvResolverKind : uint8_t { Internal = 0, NetAssembly = 1, StoredProcedures = 2, ScriptAssembly = 3 };

// The description interface of a function store entry. Nothing in the
// engine calls it; it answers the wrapper's texts.
class IqvSqlFunctionInfo : public virtual platform::IInterface {
 public:
  virtual int32_t Reserved1() = 0;
  virtual int32_t GetDescription(std::u16string& aText) = 0;
  virtual int32_t GetText3(std::u16string& aText) = 0;
  virtual int32_t GetEmptyText(std::u16string& aText) = 0;
  virtual int32_t GetText1(std::u16string& aText) = 0;
  virtual int32_t GetName(std::u16string& aText) = 0;
  virtual int32_t GetText2(std::u16string& aText) = 0;
  virtual int32_t GetKind(uint8_t& aKind) = 0;
  virtual int32_t Reserved2() = 0;
  virtual int32_t GetEmptyBlock(uint8_t (&aBlock)[16]) = 0;

 protected:
  ~IqvSqlFunctionInfo() = default;
};

// One function known to a function store; owns its node.
class TqvBaseSqlFunction : public TqvInterfacedObject, public IqvSqlFunctionInfo {
  QV_CLASS(TqvBaseSqlFunction)

 public:
  // Gives the node the wrapper's name and description and keeps it.
  TqvBaseSqlFunction(TqvBaseSqlFunctionResolver* aResolver, std::u16string_view aName,
                     std::u16string_view aDescription, std::u16string_view aText1, std::u16string_view aText2,
                     std::u16string_view aText3, TqvSqlAbstractFunc* aNode);
  ~TqvBaseSqlFunction() override;

  int32_t _AddRef() noexcept override { return TqvInterfacedObject::_AddRef(); }
  int32_t _Release() noexcept override { return TqvInterfacedObject::_Release(); }

  TqvBaseSqlFunctionResolver* GetResolver() const noexcept { return fResolver; }
  TqvSqlAbstractFunc* GetNode() const noexcept { return fNode; }
  const std::u16string& GetFunctionName() const noexcept { return fName; }
  bool GetEnabled() const noexcept { return fEnabled.load(std::memory_order_acquire); }
  void SetEnabled(bool aValue) noexcept
  {
    fEnabled.store(aValue, std::memory_order_release);
    qvSqlFunctionNamesChanged();
  }

  int32_t Reserved1() override { return 0; }
  int32_t GetDescription(std::u16string& aText) override;
  int32_t GetText3(std::u16string& aText) override;
  int32_t GetEmptyText(std::u16string& aText) override;
  int32_t GetText1(std::u16string& aText) override;
  int32_t GetName(std::u16string& aText) override;
  int32_t GetText2(std::u16string& aText) override;
  int32_t GetKind(uint8_t& aKind) override;
  int32_t Reserved2() override { return 0; }
  int32_t GetEmptyBlock(uint8_t (&aBlock)[16]) override;

 private:
  TqvBaseSqlFunctionResolver* fResolver;
  TqvSqlAbstractFunc* fNode;
  std::u16string fName, fDescription, fText1, fText2, fText3;
  std::atomic<bool> fEnabled{false};
};

using TqvResolverCallback = std::function<void(TqvBaseSqlFunctionResolver*)>;
using TqvFunctionCallback = std::function<void(TqvBaseSqlFunction*)>;

class TqvBaseSqlFunctionResolver : public TqvComponent {
  QV_COMPONENT(TqvBaseSqlFunctionResolver)

 public:
  explicit TqvBaseSqlFunctionResolver(platform::TComponent* aOwner);
  // Leaves every hub it is registered in (last first).
  ~TqvBaseSqlFunctionResolver() override;

  // --- Virtual operations, in slot order. ---
  virtual void SetServerWide(bool aValue);
  virtual void SetLinkedComponent(TqvComponent* aComponent);
  // The routine node of aName, nullptr when unknown; aResolver is the
  // resolver that knew it.
  virtual TqvSqlCREATE* FindFunction(std::u16string_view aName, TqvBaseSqlFunctionResolver*& aResolver);
  virtual void Open(int32_t aValue) {}
  virtual void Close(int32_t aValue) {}
  virtual void Initialize(int32_t aValue) {}
  // Reads the stored procedure of that name, else the stored function; a
  // name that is neither answers nullptr when silent and otherwise raises
  // "A stored procedure with the name %s does not exist". The caller owns
  // the node.
  virtual TqvSqlCREATE* FindRoutine(IqvSqlDatabaseProxy* aDatabase, std::u16string_view aName, bool aSilent);
  virtual void EnumFunctions(const TqvFunctionCallback& aCallback) {}
  // A number that changes whenever a name FindFunction denied could be
  // found from then on; false (the default) when the resolver cannot tell.
  // It moves only with the names generation (qvSqlFunctionNamesChanged) or
  // the server's rollback count, so a hub asks again only when one of these
  // moved.
  virtual bool GetNamesStamp(uint64_t& aStamp) { return false; }

  void SetDatabase(IqvSqlDatabaseProxy* aDatabase) noexcept { fDatabase = aDatabase; }
  IqvSqlDatabaseProxy* GetDatabase() const noexcept { return fDatabase; }
  // The name, else the location without its file extension.
  std::u16string GetName() const;
  // The kind's text; aText stays as it is for a kind outside 0..3.
  void GetKindName(std::u16string& aText) const;
  TqvResolverKind GetKind() const noexcept { return fKind; }
  const std::u16string& GetLocation() const noexcept { return fLocation; }
  bool GetUnloadable() const noexcept { return fUnloadable; }
  bool GetServerWide() const noexcept { return fServerWide; }
  TqvComponent* GetLinkedComponent() const noexcept { return fLinked; }
  // The hubs this resolver is registered in (a copy).
  std::vector<TqvBaseResolverHub*> GetHubs() const;

 protected:
  std::u16string fName;
  std::u16string fLocation;
  TqvResolverKind fKind = TqvResolverKind::Internal;
  bool fUnloadable = true;

 private:
  friend class TqvBaseResolverHub;
  TqvComponent* fLinked = nullptr;
  IqvSqlDatabaseProxy* fDatabase = nullptr;
  bool fServerWide = false;
  mutable std::recursive_mutex fHubsLock;
  std::vector<TqvBaseResolverHub*> fHubs;
};

class TqvBaseResolverHub : public TqvBaseSqlFunctionResolver {
  QV_COMPONENT(TqvBaseResolverHub)

 public:
  explicit TqvBaseResolverHub(platform::TComponent* aOwner);
  // Removes its resolvers from the front (they are not freed).
  ~TqvBaseResolverHub() override;

  // Denies a name remembered as unknown to every resolver without asking
  // them while their names stamp is unchanged.
  TqvSqlCREATE* FindFunction(std::u16string_view aName, TqvBaseSqlFunctionResolver*& aResolver) override;
  // The sum of the resolvers' stamps (each only grows); false when one of
  // them cannot tell.
  bool GetNamesStamp(uint64_t& aStamp) override;
  void Open(int32_t aValue) override;
  void Close(int32_t aValue) override;
  void Initialize(int32_t aValue) override;
  void EnumFunctions(const TqvFunctionCallback& aCallback) override;
  virtual void SetInitialized() { fInitialized = true; }
  // Each registered resolver in order; a hub among them is followed by its
  // own resolvers (depth first).
  virtual void EnumResolvers(const TqvResolverCallback& aCallback);

  // A resolver already registered stays once.
  void AddResolver(TqvBaseSqlFunctionResolver* aResolver);
  // An unregistered resolver is an assertion failure.
  void RemoveResolver(TqvBaseSqlFunctionResolver* aResolver);
  bool GetInitialized() const noexcept { return fInitialized; }
  int32_t GetResolverCount() const;
  bool IsRegistered(const TqvBaseSqlFunctionResolver* aResolver) const;

 private:
  mutable std::recursive_mutex fResolversLock;
  std::vector<TqvBaseSqlFunctionResolver*> fResolvers;
  bool fInitialized = false;
  // Names no resolver knew (as written) under fUnknownStamp, one slot per
  // hash of a name (a name meeting another's slot takes it over); a slot
  // counts only while its round is fUnknownRound, so that forgetting them
  // all is one increment. Under the resolvers' lock; the slots are made on
  // the first name remembered.
  struct TUnknownName {
    uint64_t Round = 0;
    uint32_t Hash = 0;
    std::u16string Name;
  };
  static uint32_t UnknownHash(std::u16string_view aName) noexcept;
  // FindFunction under the resolvers' lock; aRemembered tells whether a
  // denial was remembered (the names stamp was known).
  TqvSqlCREATE* FindFunctionLocked(std::u16string_view aName, uint32_t aHash, TqvBaseSqlFunctionResolver*& aResolver,
                                   bool& aRemembered);
  const uint64_t fSerial;
  std::vector<TUnknownName> fUnknown;
  uint64_t fUnknownRound = 1;
  uint64_t fUnknownStamp = 0;
  // GetNamesStamp's last answer and the names generation and rollback
  // count it was asked under; under the resolvers' lock.
  bool CurrentNamesStamp(uint64_t& aStamp);
  bool fStampAsked = false;
  bool fStampKnown = false;
  uint64_t fStamp = 0;
  uint64_t fStampGeneration = 0;
  uint64_t fStampRollbacks = 0;
};

class TqvServerWideResolverHub : public TqvBaseResolverHub {
  QV_COMPONENT(TqvServerWideResolverHub)

 public:
  explicit TqvServerWideResolverHub(platform::TComponent* aOwner);
  ~TqvServerWideResolverHub() override;
  void AfterConstruction() override;

  TqvInternalSqlFunctionResolver* GetInternalResolver() const noexcept { return fInternal; }

 private:
  TqvInternalSqlFunctionResolver* fInternal = nullptr;  // owned
};

class TqvDatabaseResolverHub : public TqvBaseResolverHub {
  QV_COMPONENT(TqvDatabaseResolverHub)

 public:
  explicit TqvDatabaseResolverHub(platform::TComponent* aOwner);
  ~TqvDatabaseResolverHub() override;
  // Registers the process-wide hub (as it exists now) first.
  void AfterConstruction() override;

  // The database's stored-procedure and trigger resolvers, through which
  // CREATE FUNCTION, PROCEDURE and TRIGGER store (not owned; set by
  // TqvSqlDatabaseResolvers, nullptr otherwise).
  TqvStoredProcsResolver* GetStoredProcsResolver() const noexcept { return fStoredProcs; }
  TqvTriggerResolver* GetTriggerResolver() const noexcept { return fTriggers; }
  void SetRoutineResolvers(TqvStoredProcsResolver* aStoredProcs, TqvTriggerResolver* aTriggers) noexcept
  {
    fStoredProcs = aStoredProcs;
    fTriggers = aTriggers;
  }

 private:
  TqvBaseResolverHub* fServerWide = nullptr;
  TqvStoredProcsResolver* fStoredProcs = nullptr;
  TqvTriggerResolver* fTriggers = nullptr;
};

class TqvBaseFunctionStorage : public TqvBaseSqlFunctionResolver {
  QV_COMPONENT(TqvBaseFunctionStorage)

 public:
  using TqvBaseSqlFunctionResolver::TqvBaseSqlFunctionResolver;

  virtual TqvBaseSqlFunction* AddFunction(IqvSqlDatabaseProxy* aDatabase, std::u16string_view aName,
                                          std::u16string_view aDescription, std::u16string_view aIgnored,
                                          std::u16string_view aText1, std::u16string_view aText2,
                                          std::u16string_view aText3, TqvResolverKind aKind,
                                          TqvSqlAbstractFunc* aNode, bool aStore) = 0;
  virtual void DropFunction(IqvSqlDatabaseProxy* aDatabase, std::u16string_view aName) = 0;
};

class TqvMultiFunctionResolver : public TqvBaseFunctionStorage {
  QV_COMPONENT(TqvMultiFunctionResolver)

 public:
  using TqvBaseFunctionStorage::TqvBaseFunctionStorage;
  ~TqvMultiFunctionResolver() override;

  TqvSqlCREATE* FindFunction(std::u16string_view aName, TqvBaseSqlFunctionResolver*& aResolver) override;
  void EnumFunctions(const TqvFunctionCallback& aCallback) override;
  // The organizer's names generation: the list changes only through it.
  bool GetNamesStamp(uint64_t& aStamp) override;
  // A name already present answers its wrapper; aNode then stays the
  // caller's. Otherwise the wrapper takes the node over.
  TqvBaseSqlFunction* AddFunction(IqvSqlDatabaseProxy* aDatabase, std::u16string_view aName,
                                  std::u16string_view aDescription, std::u16string_view aIgnored,
                                  std::u16string_view aText1, std::u16string_view aText2,
                                  std::u16string_view aText3, TqvResolverKind aKind, TqvSqlAbstractFunc* aNode,
                                  bool aStore) override;
  // "Function %s does not exist" for an unknown name; with a database the
  // stored function of that name is deleted too.
  void DropFunction(IqvSqlDatabaseProxy* aDatabase, std::u16string_view aName) override;
  virtual void EnableAll();
  virtual void DisableAll();
  // One line per function in name order: name=1 (enabled) or name=0.
  virtual void GetEnabledList(platform::TStringList& aList);
  // Enabled exactly when the list's value for the name is "1".
  virtual void SetEnabledList(const platform::TStringList& aList);

  int32_t GetFunctionCount() const noexcept { return static_cast<int32_t>(fFunctions.size()); }
  TqvBaseSqlFunction* GetFunction(std::u16string_view aName) const;

 private:
  struct TNameLess {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const noexcept
    {
      return platform::CompareText(a, b) < 0;
    }
  };
  std::map<std::u16string, platform::TIntfPtr<TqvBaseSqlFunction>, TNameLess> fFunctions;
};

class TqvInternalSqlFunctionResolver : public TqvMultiFunctionResolver {
  QV_COMPONENT(TqvInternalSqlFunctionResolver)

 public:
  explicit TqvInternalSqlFunctionResolver(platform::TComponent* aOwner);

  // As the base, then enables the function.
  TqvBaseSqlFunction* AddFunction(IqvSqlDatabaseProxy* aDatabase, std::u16string_view aName,
                                  std::u16string_view aDescription, std::u16string_view aIgnored,
                                  std::u16string_view aText1, std::u16string_view aText2,
                                  std::u16string_view aText3, TqvResolverKind aKind, TqvSqlAbstractFunc* aNode,
                                  bool aStore) override;
  // Registers a built-in under aName, enabled; a name already registered
  // keeps its node and aNode is freed.
  void RegisterBuiltin(std::u16string_view aName, TqvSqlAbstractFunc* aNode);
};

class TqvStoredProcsResolver : public TqvBaseFunctionStorage {
  QV_COMPONENT(TqvStoredProcsResolver)

 public:
  explicit TqvStoredProcsResolver(platform::TComponent* aOwner);

  TqvSqlCREATE* FindFunction(std::u16string_view aName, TqvBaseSqlFunctionResolver*& aResolver) override;
  // The routine dictionary's stamp (IqvSqlPSMDictionary::GetRoutinesStamp).
  bool GetNamesStamp(uint64_t& aStamp) override;
  void Initialize(int32_t aValue) override {}
  // Stores the function when aStore is set; keeps nothing, answers nullptr.
  TqvBaseSqlFunction* AddFunction(IqvSqlDatabaseProxy* aDatabase, std::u16string_view aName,
                                  std::u16string_view aDescription, std::u16string_view aIgnored,
                                  std::u16string_view aText1, std::u16string_view aText2,
                                  std::u16string_view aText3, TqvResolverKind aKind, TqvSqlAbstractFunc* aNode,
                                  bool aStore) override;
  void DropFunction(IqvSqlDatabaseProxy* aDatabase, std::u16string_view aName) override;
  // Writes the routine's tree to the dictionary. When writing fails nothing
  // is stored: the dictionary's add is not completed and the error passes.
  virtual void StoreFunction(IqvSqlDatabaseProxy* aDatabase, std::u16string_view aName, const TqvSqlCREATE& aNode,
                             std::u16string_view aDescription, std::u16string_view aSource);

  void StoreProcedure(IqvSqlDatabaseProxy* aDatabase, std::u16string_view aName, const TqvSqlCREATE& aNode,
                      std::u16string_view aDescription, std::u16string_view aSource);
  void DeleteProcedure(IqvSqlDatabaseProxy* aDatabase, std::u16string_view aName);
};

class TqvTriggerResolver : public TqvStoredProcsResolver {
  QV_COMPONENT(TqvTriggerResolver)

 public:
  using TqvStoredProcsResolver::TqvStoredProcsResolver;

  // Under the dictionary's lock for the whole step.
  void StoreTrigger(IqvSqlDatabaseProxy* aDatabase, std::u16string_view aName, const TqvSqlCREATE& aNode,
                    std::u16string_view aDescription, std::u16string_view aSource, std::u16string_view aTable);
  void DeleteTrigger(IqvSqlDatabaseProxy* aDatabase, std::u16string_view aName);
};

// Assembly resolvers: function resolvers loaded from a file by CREATE
// ASSEMBLY. A kind K is served by the class registered with the platform's
// class registry as "TqvAssemblyResolver_" + K, a descendant of
// TqvAssemblyResolver; this engine registers none.
class TqvAssemblyResolver;
struct TqvAssemblyResolverClass : TqvComponentClass {
  TqvAssemblyResolver* (*Create)(platform::TComponent* aOwner);
};

class TqvAssemblyResolver : public TqvBaseSqlFunctionResolver {
  QV_CLASS_META(TqvAssemblyResolver, TqvAssemblyResolverClass)

 public:
  using TqvBaseSqlFunctionResolver::TqvBaseSqlFunctionResolver;

  void SetName(std::u16string_view aName) { fName = aName; }
  // The file the assembly is loaded from.
  void SetFileName(std::u16string_view aFileName) { fLocation = aFileName; }
};

// The process-wide hub, created on first use and installed by
// compare-and-exchange (a thread that loses the race frees its copy).
TqvServerWideResolverHub* GetServerWideResolverHub();
// Frees the process-wide hub and every built-in node (process end).
void FreeServerWideResolverHub();

// The hub, stored-procedure resolver and trigger resolver of one database,
// as its routine dictionary keeps them: the database set on each, the
// stored-procedure resolver registered in the hub, the hub naming both
// resolvers and initialised. A routine dictionary keeps its resolvers in one
// of these.
class TqvSqlDatabaseResolvers {
 public:
  explicit TqvSqlDatabaseResolvers(IqvSqlDatabaseProxy* aDatabase);
  ~TqvSqlDatabaseResolvers();
  TqvSqlDatabaseResolvers(const TqvSqlDatabaseResolvers&) = delete;
  TqvSqlDatabaseResolvers& operator=(const TqvSqlDatabaseResolvers&) = delete;

  TqvDatabaseResolverHub* Hub() const noexcept { return fHub; }
  TqvStoredProcsResolver* StoredProcs() const noexcept { return fStoredProcs; }
  TqvTriggerResolver* Triggers() const noexcept { return fTriggers; }

 private:
  TqvDatabaseResolverHub* fHub = nullptr;
  TqvStoredProcsResolver* fStoredProcs = nullptr;
  TqvTriggerResolver* fTriggers = nullptr;
};

}  // namespace quill
