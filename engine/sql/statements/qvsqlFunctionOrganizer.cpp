/*
 * Finds the routine behind a name used in SQL. A hub asks its resolvers in the order they were
 * added and takes the first answer; being a resolver itself, it can sit inside another hub, as the
 * process-wide hub with the built-in functions sits inside a database's hub. Built-ins are kept in
 * a map in memory, while stored routines are read from the database's dictionary at each lookup.
 * Failed lookups are remembered twice, per thread and per hub, and both memories are tied to the
 * names generation and the server's rollback count. Code that changes a function list or a
 * resolver list therefore has to raise the generation afterwards.
 */
#include "engine/sql/statements/qvsqlFunctionOrganizer.h"

#include <algorithm>
#include <cstring>

#include "engine/server/qvsrServerTransaction.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/SysUtils.h"

namespace quill {

using platform::Variant;
using TRoutineKind = IqvSqlPSMDictionary::TRoutineKind;

QV_IMPLEMENT_CLASS(TqvBaseSqlFunction, TqvInterfacedObject)
QV_IMPLEMENT_COMPONENT(TqvBaseSqlFunctionResolver, TqvComponent)
QV_IMPLEMENT_COMPONENT(TqvBaseResolverHub, TqvBaseSqlFunctionResolver)
QV_IMPLEMENT_COMPONENT(TqvServerWideResolverHub, TqvBaseResolverHub)
QV_IMPLEMENT_COMPONENT(TqvDatabaseResolverHub, TqvBaseResolverHub)
QV_IMPLEMENT_COMPONENT(TqvBaseFunctionStorage, TqvBaseSqlFunctionResolver)
QV_IMPLEMENT_COMPONENT(TqvMultiFunctionResolver, TqvBaseFunctionStorage)
QV_IMPLEMENT_COMPONENT(TqvInternalSqlFunctionResolver, TqvMultiFunctionResolver)
QV_IMPLEMENT_COMPONENT(TqvStoredProcsResolver, TqvBaseFunctionStorage)
QV_IMPLEMENT_COMPONENT(TqvTriggerResolver, TqvStoredProcsResolver)

namespace {

// Grows with every change of a function list the organizer keeps or of a
// hub's resolvers.
std::atomic<uint64_t> gFunctionNamesGeneration{1};

// The slots of the names a hub remembers as unknown (a power of two).
constexpr size_t kUnknownNameSlots = 1024;

// Gives each hub a number no other hub of the process had.
std::atomic<uint64_t> gHubSerial{0};

// A name a hub denied on this thread, with the names generation and the
// rollback count read before the hub was asked: while both are unchanged the
// denial holds (each only grows), and the hub is not locked again for it.
struct TDeniedName {
  // Hub serials start at 1, so an unused slot with 0 matches no hub.
  uint64_t Hub = 0;
  uint64_t Generation = 0;
  uint64_t Rollbacks = 0;
  uint32_t Hash = 0;
  uint32_t Length = 0;
  // Longer names are not kept here: one of 24 characters fits, one of 25 goes to the hub's locked
  // lookup each time.
  char16_t Name[24];
};
constexpr size_t kDeniedSlots = 64;  // a power of two
// One slot per hash value modulo 64, shared by the hubs this thread asks. Names that meet in a
// slot overwrite each other, which costs a locked lookup but gives no wrong answer, since hub and
// name are compared in full.
thread_local TDeniedName tDenied[kDeniedSlots];

}  // namespace

// Call this after the change, not before it. Otherwise a lookup in between could read the new
// number, search the old list and keep its denial as current.
void qvSqlFunctionNamesChanged() noexcept
{
  gFunctionNamesGeneration.fetch_add(1, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------------------
// TqvBaseSqlFunction

TqvBaseSqlFunction::TqvBaseSqlFunction(TqvBaseSqlFunctionResolver* aResolver, std::u16string_view aName,
                                       std::u16string_view aDescription, std::u16string_view aText1,
                                       std::u16string_view aText2, std::u16string_view aText3,
                                       TqvSqlAbstractFunc* aNode)
    : TqvInterfacedObject(true),
      fResolver(aResolver),
      fNode(aNode),
      fName(aName),
      fDescription(aDescription),
      fText1(aText1),
      fText2(aText2),
      fText3(aText3)
{
  // The node takes over the name and description, so tree and function object agree.
  if (fNode) {
    fNode->SetName(fName);
    fNode->SetDescription(fDescription);
  }
}

// The function owns its node, so a node pointer handed out by FindFunction lasts no longer than
// the function.
TqvBaseSqlFunction::~TqvBaseSqlFunction()
{
  if (fNode)
    fNode->Free();
}

int32_t TqvBaseSqlFunction::GetDescription(std::u16string& aText) { aText = fDescription; return 0; }
int32_t TqvBaseSqlFunction::GetText3(std::u16string& aText) { aText = fText3; return 0; }
int32_t TqvBaseSqlFunction::GetEmptyText(std::u16string& aText) { aText.clear(); return 0; }
int32_t TqvBaseSqlFunction::GetText1(std::u16string& aText) { aText = fText1; return 0; }
int32_t TqvBaseSqlFunction::GetName(std::u16string& aText) { aText = fName; return 0; }
int32_t TqvBaseSqlFunction::GetText2(std::u16string& aText) { aText = fText2; return 0; }
// Answers 0 without a resolver, the same number that GetKindName shows as "Internal".
int32_t TqvBaseSqlFunction::GetKind(uint8_t& aKind)
{
  aKind = fResolver ? static_cast<uint8_t>(fResolver->GetKind()) : 0;
  return 0;
}
int32_t TqvBaseSqlFunction::GetEmptyBlock(uint8_t (&aBlock)[16])
{
  std::memset(aBlock, 0, sizeof aBlock);
  return 0;
}

// ---------------------------------------------------------------------------
// TqvBaseSqlFunctionResolver

TqvBaseSqlFunctionResolver::TqvBaseSqlFunctionResolver(platform::TComponent* aOwner) : TqvComponent(aOwner) {}

TqvBaseSqlFunctionResolver::~TqvBaseSqlFunctionResolver()
{
  // Works on a copy, because RemoveResolver erases entries from fHubs while this loop runs.
  std::vector<TqvBaseResolverHub*> hubs = GetHubs();
  for (auto it = hubs.rbegin(); it != hubs.rend(); ++it)
    (*it)->RemoveResolver(this);
  if (fLinked)
    RemoveMutualLink(fLinked);
}

// Returns a copy, so a caller can go through the hubs without holding fHubsLock. That matters for
// lock order: the hubs take their own lock first and fHubsLock second.
std::vector<TqvBaseResolverHub*> TqvBaseSqlFunctionResolver::GetHubs() const
{
  std::lock_guard guard(fHubsLock);
  return fHubs;
}

void TqvBaseSqlFunctionResolver::SetServerWide(bool aValue)
{
  // Setting the same value again must do nothing, as RemoveResolver fails an assertion for a
  // resolver that is not in the list.
  if (aValue == fServerWide)
    return;
  fServerWide = aValue;
  if (aValue)
    GetServerWideResolverHub()->AddResolver(this);
  else
    GetServerWideResolverHub()->RemoveResolver(this);
}

// The old link is removed before the new one is made; null just removes it.
void TqvBaseSqlFunctionResolver::SetLinkedComponent(TqvComponent* aComponent)
{
  if (fLinked)
    RemoveMutualLink(fLinked);
  fLinked = aComponent;
  if (fLinked)
    AddMutualLink(fLinked);
}

TqvSqlCREATE* TqvBaseSqlFunctionResolver::FindFunction(std::u16string_view, TqvBaseSqlFunctionResolver*& aResolver)
{
  aResolver = nullptr;
  return nullptr;
}

namespace {

// Reads the stored tree of a routine of aKind, releasing the stream also on
// failure.
TqvSqlNodePtr ReadStoredRoutine(IqvSqlPSMDictionary& aDictionary, TRoutineKind aKind, std::u16string_view aName)
{
  platform::TStream* stream = aDictionary.GetBegin(aKind, aName);
  // Built before the null test below, so GetEnd is also called when GetBegin gave no stream.
  struct TRelease {
    IqvSqlPSMDictionary& Dictionary;
    TRoutineKind Kind;
    std::u16string_view Name;
    ~TRelease() { Dictionary.GetEnd(Kind, Name); }
  } release{aDictionary, aKind, aName};
  if (!stream)
    return nullptr;
  TqvSqlPSMReader reader(*stream);
  // The tree is fully read before the locals are destroyed: first the reader goes, then the stream
  // is given back.
  return reader.ReadNode(nullptr);
}

// Holds the dictionary's lock for a scope, so that a lookup that throws also unlocks it.
struct TOrganizerDictionaryLock {
  IqvSqlPSMDictionary& Dictionary;
  explicit TOrganizerDictionaryLock(IqvSqlPSMDictionary& aDictionary) : Dictionary(aDictionary) { Dictionary.Lock(); }
  ~TOrganizerDictionaryLock() { Dictionary.Unlock(); }
};

// Null counts as no definition, so FindRoutine reports a missing stream as a bad cast and not as
// an unknown name.
bool IsDefinition(const TqvSqlNode* aNode)
{
  return aNode && aNode->InheritsFrom(TqvSqlCREATE::ClassInfo);
}

IqvSqlPSMDictionary& OrganizerDictionaryOf(IqvSqlDatabaseProxy* aDatabase)
{
  platform::Assert(aDatabase != nullptr);
  IqvSqlPSMDictionary* dictionary = aDatabase->GetPSMDictionary();
  platform::Assert(dictionary != nullptr);
  return *dictionary;
}

}  // namespace

// Looks for a procedure first and a function second, so a procedure hides a function of the same
// name. A name found in neither place gives null when aSilent is set and raises otherwise; a
// stored tree of the wrong sort raises in both cases.
TqvSqlCREATE* TqvBaseSqlFunctionResolver::FindRoutine(IqvSqlDatabaseProxy* aDatabase, std::u16string_view aName,
                                                       bool aSilent)
{
  IqvSqlPSMDictionary& dictionary = OrganizerDictionaryOf(aDatabase);
  // Held over the existence test and the read, so both see the same state of the dictionary.
  TOrganizerDictionaryLock lock(dictionary);
  if (dictionary.RoutineExists(TRoutineKind::Procedure, aName)) {
    TqvSqlNodePtr node = ReadStoredRoutine(dictionary, TRoutineKind::Procedure, aName);
    // A procedure is a definition statement that is not a function.
    if (!IsDefinition(node.get()) ||
        static_cast<const TqvSqlCREATE*>(node.get())->DefinedRoutine() == TqvSqlRoutineKind::Function)
      throw platform::EInvalidCast(u"Invalid class typecast");
    // The caller receives a newly read tree and owns it, unlike a node from
    // TqvMultiFunctionResolver, which stays with its function.
    return static_cast<TqvSqlCREATE*>(node.release());
  }
  if (dictionary.RoutineExists(TRoutineKind::Function, aName)) {
    TqvSqlNodePtr node = ReadStoredRoutine(dictionary, TRoutineKind::Function, aName);
    // The tree must be of the kind it was filed under, since callers get it without a further
    // check.
    if (!IsDefinition(node.get()) ||
        static_cast<const TqvSqlCREATE*>(node.get())->DefinedRoutine() != TqvSqlRoutineKind::Function)
      throw platform::EInvalidCast(u"Invalid class typecast");
    return static_cast<TqvSqlCREATE*>(node.release());
  }
  if (aSilent)
    return nullptr;
  throw EqvInternalSQLException(u"A stored procedure with the name %s does not exist", {aName});
}

// An explicit name wins; otherwise the name is the location without its extension, folders
// included.
std::u16string TqvBaseSqlFunctionResolver::GetName() const
{
  if (!fName.empty())
    return fName;
  std::u16string_view location = fLocation;
  size_t dot = location.find_last_of(u'.');
  size_t slash = location.find_last_of(u"/\\");
  // A dot counts as the start of an extension only after the last slash: "lib/math.dll" (slash 3,
  // dot 8) gives "lib/math", while "lib.v2/math" (dot 3, slash 6) stays whole.
  if (dot != std::u16string_view::npos && (slash == std::u16string_view::npos || dot > slash))
    location = location.substr(0, dot);
  return std::u16string(location);
}

void TqvBaseSqlFunctionResolver::GetKindName(std::u16string& aText) const
{
  static const char16_t* const kNames[] = {u"Internal", u".NET Assembly", u"STORED PROCEDURES", u"SCRIPT Assembly"};
  uint8_t kind = static_cast<uint8_t>(fKind);
  // A kind outside the table leaves aText as the caller passed it.
  if (kind <= 3)
    aText = kNames[kind];
}

// ---------------------------------------------------------------------------
// TqvBaseResolverHub

TqvBaseResolverHub::TqvBaseResolverHub(platform::TComponent* aOwner)
    : TqvBaseSqlFunctionResolver(aOwner), fSerial(gHubSerial.fetch_add(1, std::memory_order_relaxed) + 1)
{
  SetDisplayCategory(u"Sql Engine");
  SetName(u"TqvBaseResolverHub");
}

TqvBaseResolverHub::~TqvBaseResolverHub()
{
  // Takes the first resolver anew in each round, since RemoveResolver shortens the list. The list
  // is read under the lock, which is let go before RemoveResolver takes it.
  for (;;) {
    TqvBaseSqlFunctionResolver* first = nullptr;
    {
      std::lock_guard guard(fResolversLock);
      if (fResolvers.empty())
        break;
      first = fResolvers.front();
    }
    RemoveResolver(first);
  }
}

// Appends the resolver, so the order of adding is the order of searching. Adding it twice has no
// effect. The resolver is not owned by the hub; both sides merely record each other, and either
// destructor undoes that.
void TqvBaseResolverHub::AddResolver(TqvBaseSqlFunctionResolver* aResolver)
{
  std::lock_guard guard(fResolversLock);
  if (std::find(fResolvers.begin(), fResolvers.end(), aResolver) != fResolvers.end())
    return;
  fResolvers.push_back(aResolver);
  // Denials remembered so far may be wrong now, as the new resolver might know those names.
  qvSqlFunctionNamesChanged();
  {
    std::lock_guard hubs(aResolver->fHubsLock);
    aResolver->fHubs.push_back(this);
  }
  // A resolver without a link of its own takes the hub's; an existing link is kept.
  if (!aResolver->GetLinkedComponent() && GetLinkedComponent())
    aResolver->SetLinkedComponent(GetLinkedComponent());
}

// Undoes AddResolver on both sides, taking the locks in the same order. The resolver must be in
// the list.
void TqvBaseResolverHub::RemoveResolver(TqvBaseSqlFunctionResolver* aResolver)
{
  std::lock_guard guard(fResolversLock);
  auto it = std::find(fResolvers.begin(), fResolvers.end(), aResolver);
  if (it == fResolvers.end())
    platform::AssertionFailure();
  fResolvers.erase(it);
  // Makes CurrentNamesStamp ask again, so that the removed resolver no longer counts in the hub's
  // stamp.
  qvSqlFunctionNamesChanged();
  std::lock_guard hubs(aResolver->fHubsLock);
  auto own = std::find(aResolver->fHubs.begin(), aResolver->fHubs.end(), this);
  if (own != aResolver->fHubs.end())
    aResolver->fHubs.erase(own);
}

// Compares addresses without touching the object, so aResolver may point to a resolver that is
// already gone; ~TqvDatabaseResolverHub depends on this.
bool TqvBaseResolverHub::IsRegistered(const TqvBaseSqlFunctionResolver* aResolver) const
{
  std::lock_guard guard(fResolversLock);
  return std::find(fResolvers.begin(), fResolvers.end(), aResolver) != fResolvers.end();
}

int32_t TqvBaseResolverHub::GetResolverCount() const
{
  std::lock_guard guard(fResolversLock);
  return static_cast<int32_t>(fResolvers.size());
}

TqvSqlCREATE* TqvBaseResolverHub::FindFunction(std::u16string_view aName, TqvBaseSqlFunctionResolver*& aResolver)
{
  aResolver = nullptr;
  // Every column name a statement binds is asked here first: a denial this
  // thread saw under the current generation and rollback count is repeated
  // without the lock.
  const uint64_t generation = gFunctionNamesGeneration.load(std::memory_order_acquire);
  // Like the generation, read before the hub is asked, so a rollback during the search makes the
  // stored denial stale at once.
  const uint64_t rollbacks = qvServerRollbackCount();
  const uint32_t hash = UnknownHash(aName);
  // The low six bits choose the slot: hash 0x12345 goes to slot 5 here, and to slot 837 of the
  // hub's table, which uses ten bits.
  TDeniedName& denied = tDenied[hash & (kDeniedSlots - 1)];
  if (denied.Hub == fSerial && denied.Generation == generation && denied.Rollbacks == rollbacks &&
      denied.Hash == hash && denied.Length == aName.size() &&
      std::memcmp(denied.Name, aName.data(), aName.size() * sizeof(char16_t)) == 0)
    return nullptr;
  bool remembered = false;
  TqvSqlCREATE* node = FindFunctionLocked(aName, hash, aResolver, remembered);
  // Without a hub stamp the two counters say nothing about a resolver's changes, so such a denial
  // must not be kept.
  if (!node && remembered && aName.size() <= std::size(denied.Name)) {
    denied.Hub = fSerial;
    // Stores the numbers read on entry. Reading them again here could label an old answer with a
    // newer generation.
    denied.Generation = generation;
    denied.Rollbacks = rollbacks;
    denied.Hash = hash;
    denied.Length = static_cast<uint32_t>(aName.size());
    std::copy(aName.begin(), aName.end(), denied.Name);
  }
  return node;
}

// Searches under the hub's lock, first in the hub's table of denials and then in the resolvers.
// aRemembered tells the caller whether denials may be kept at all; it says nothing about whether
// this name was found.
TqvSqlCREATE* TqvBaseResolverHub::FindFunctionLocked(std::u16string_view aName, uint32_t aHash,
                                                     TqvBaseSqlFunctionResolver*& aResolver, bool& aRemembered)
{
  std::lock_guard guard(fResolversLock);
  // The stamp is taken before the resolvers are asked: a change while they
  // answer leaves a stamp that the next lookup no longer sees.
  uint64_t stamp = 0;
  const bool remember = CurrentNamesStamp(stamp);
  // Set before the table is consulted, so a denial from the table also reaches the thread's slot.
  aRemembered = remember;
  const uint32_t hash = aHash;
  if (remember) {
    if (stamp != fUnknownStamp) {
      // A new round outdates the whole table without clearing it: after going from 3 to 4, slots
      // written in round 3 no longer match.
      ++fUnknownRound;
      fUnknownStamp = stamp;
    } else if (!fUnknown.empty()) {
      const TUnknownName& slot = fUnknown[hash & (kUnknownNameSlots - 1)];
      // The hash alone could belong to another name, which would then be denied wrongly.
      if (slot.Round == fUnknownRound && slot.Hash == hash && slot.Name == aName)
        return nullptr;
    }
  }
  for (TqvBaseSqlFunctionResolver* resolver : fResolvers) {
    // A separate variable keeps aResolver null until something is found. For a nested hub it
    // receives the inner resolver that knew the name, not the hub.
    TqvBaseSqlFunctionResolver* found = nullptr;
    if (TqvSqlCREATE* node = resolver->FindFunction(aName, found)) {
      aResolver = found;
      return node;
    }
  }
  // Reached when no resolver knew the name. An exception from a resolver skips this, so a failed
  // search is not taken for a denial.
  if (remember) {
    // The table is made at the first denial worth keeping, so a hub without one spends no memory
    // on it.
    if (fUnknown.empty())
      fUnknown.resize(kUnknownNameSlots);
    // Replaces whatever name held the slot; that name is simply searched for again next time.
    TUnknownName& slot = fUnknown[hash & (kUnknownNameSlots - 1)];
    slot.Round = fUnknownRound;
    slot.Hash = hash;
    slot.Name.assign(aName);
  }
  return nullptr;
}

uint32_t TqvBaseResolverHub::UnknownHash(std::u16string_view aName) noexcept
{
  // FNV-1a over the characters: names are short, and a slot compares the
  // name itself.
  uint32_t hash = 2166136261u;
  // Mixes in whole 16-bit units, not bytes. Letter case counts, so "abs" and "ABS" are remembered
  // separately.
  for (char16_t c : aName) {
    hash ^= c;
    hash *= 16777619u;
  }
  // Folds high bits into the low ones, because the tables pick their slots by the low bits.
  return hash ^ (hash >> 15);
}

bool TqvBaseResolverHub::CurrentNamesStamp(uint64_t& aStamp)
{
  // Asked for every column name a statement binds: the resolvers are asked
  // only after a change of names or a rollback. Both numbers are read
  // before the resolvers answer, so a change while they answer is seen by
  // the next call.
  const uint64_t generation = gFunctionNamesGeneration.load(std::memory_order_acquire);
  const uint64_t rollbacks = qvServerRollbackCount();
  // fStampAsked forces the first call through, whatever the stored counters hold.
  if (!fStampAsked || generation != fStampGeneration || rollbacks != fStampRollbacks) {
    // A refusal is kept too: until a counter moves, the hub asks its resolvers for each name
    // without remembering denials.
    fStampKnown = GetNamesStamp(fStamp);
    fStampGeneration = generation;
    fStampRollbacks = rollbacks;
    fStampAsked = true;
  }
  // Meaningful only together with a true result.
  aStamp = fStamp;
  return fStampKnown;
}

// Adds up the stamps of the resolvers and the generation. With generation 5, the process-wide hub
// holding just the built-ins gives 5 + 5 = 10, and a database hub over it with a dictionary stamp
// of 7 gives 5 + 10 + 7 = 22. The sum serves only to be compared with an earlier one.
bool TqvBaseResolverHub::GetNamesStamp(uint64_t& aStamp)
{
  // FindFunctionLocked already holds this lock when it gets here through CurrentNamesStamp, so the
  // lock has to be recursive.
  std::lock_guard guard(fResolversLock);
  uint64_t sum = gFunctionNamesGeneration.load(std::memory_order_acquire);
  for (TqvBaseSqlFunctionResolver* resolver : fResolvers) {
    uint64_t stamp = 0;
    // One resolver that cannot stamp its names makes the sum useless, so the whole hub goes
    // without.
    if (!resolver->GetNamesStamp(stamp))
      return false;
    sum += stamp;
  }
  aStamp = sum;
  return true;
}

// The hub opens before its resolvers; Close goes the other way and ends with the hub.
void TqvBaseResolverHub::Open(int32_t aValue)
{
  TqvBaseSqlFunctionResolver::Open(aValue);
  std::lock_guard guard(fResolversLock);
  for (TqvBaseSqlFunctionResolver* resolver : fResolvers)
    resolver->Open(aValue);
}

void TqvBaseResolverHub::Close(int32_t aValue)
{
  {
    std::lock_guard guard(fResolversLock);
    for (TqvBaseSqlFunctionResolver* resolver : fResolvers)
      resolver->Close(aValue);
  }
  TqvBaseSqlFunctionResolver::Close(aValue);
}

void TqvBaseResolverHub::Initialize(int32_t aValue)
{
  std::lock_guard guard(fResolversLock);
  // The hub marks itself once, but passes each call on, so a resolver added later is reached by
  // calling Initialize again.
  if (!fInitialized)
    SetInitialized();
  for (TqvBaseSqlFunctionResolver* resolver : fResolvers)
    resolver->Initialize(aValue);
}

// aCallback runs under the hub's lock and inside the loop over fResolvers, so it must not add or
// remove resolvers here.
void TqvBaseResolverHub::EnumFunctions(const TqvFunctionCallback& aCallback)
{
  std::lock_guard guard(fResolversLock);
  for (TqvBaseSqlFunctionResolver* resolver : fResolvers)
    resolver->EnumFunctions(aCallback);
}

// Reports a nested hub before its contents. A resolver that sits in two of the visited hubs is
// reported twice. The callback is bound by the same rule as in EnumFunctions.
void TqvBaseResolverHub::EnumResolvers(const TqvResolverCallback& aCallback)
{
  std::lock_guard guard(fResolversLock);
  for (TqvBaseSqlFunctionResolver* resolver : fResolvers) {
    aCallback(resolver);
    if (resolver->InheritsFrom(TqvBaseResolverHub::ClassInfo))
      static_cast<TqvBaseResolverHub*>(resolver)->EnumResolvers(aCallback);
  }
}

// ---------------------------------------------------------------------------
// The process-wide hub

namespace {
std::atomic<TqvServerWideResolverHub*> gServerWideHub{nullptr};
}

TqvServerWideResolverHub::TqvServerWideResolverHub(platform::TComponent* aOwner) : TqvBaseResolverHub(aOwner)
{
  fName = u"ServerWideResolver";
}

void TqvServerWideResolverHub::AfterConstruction()
{
  TqvBaseResolverHub::AfterConstruction();
  // Created without an owner, so the destructor has to free it.
  fInternal = platform::Create<TqvInternalSqlFunctionResolver>(nullptr);
  AddResolver(fInternal);
}

TqvServerWideResolverHub::~TqvServerWideResolverHub()
{
  if (fInternal) {
    // Taken out first, so that its own destructor finds no hub left to leave.
    RemoveResolver(fInternal);
    fInternal->Free();
    fInternal = nullptr;
  }
}

// Creates the hub on first use. Threads that arrive together may each build one, but a single
// exchange succeeds; the others free theirs and return the winner's.
TqvServerWideResolverHub* GetServerWideResolverHub()
{
  if (TqvServerWideResolverHub* hub = gServerWideHub.load(std::memory_order_acquire))
    return hub;
  auto* hub = platform::Create<TqvServerWideResolverHub>(nullptr);
  hub->SetDisplayName(u"SQL Function Resolver");
  TqvServerWideResolverHub* expected = nullptr;
  if (gServerWideHub.compare_exchange_strong(expected, hub, std::memory_order_acq_rel, std::memory_order_acquire))
    return hub;
  hub->Free();
  // The failed exchange has put the winner's pointer here.
  return expected;
}

void FreeServerWideResolverHub()
{
  // The pointer is cleared before the hub is freed, so later callers do not get a hub that is
  // being destroyed and a second call here finds nothing to free.
  if (TqvServerWideResolverHub* hub = gServerWideHub.exchange(nullptr, std::memory_order_acq_rel))
    hub->Free();
}

// ---------------------------------------------------------------------------
// TqvDatabaseResolverHub

TqvDatabaseResolverHub::TqvDatabaseResolverHub(platform::TComponent* aOwner) : TqvBaseResolverHub(aOwner) {}

void TqvDatabaseResolverHub::AfterConstruction()
{
  TqvBaseResolverHub::AfterConstruction();
  // Reads the pointer instead of calling GetServerWideResolverHub, so no hub is created here. The
  // process-wide hub must exist before the database hub is made, or it is not included.
  fServerWide = gServerWideHub.load(std::memory_order_acquire);
  // Added during construction, ahead of the stored routines: a built-in hides a stored function of
  // the same name.
  if (fServerWide)
    AddResolver(fServerWide);
}

TqvDatabaseResolverHub::~TqvDatabaseResolverHub()
{
  // The process-wide hub leaves every hub when it is freed first, so it is
  // only touched while it is still in this hub's list.
  if (fServerWide && IsRegistered(fServerWide))
    RemoveResolver(fServerWide);
}

// ---------------------------------------------------------------------------
// TqvMultiFunctionResolver

TqvMultiFunctionResolver::~TqvMultiFunctionResolver() = default;

TqvSqlCREATE* TqvMultiFunctionResolver::FindFunction(std::u16string_view aName,
                                                     TqvBaseSqlFunctionResolver*& aResolver)
{
  aResolver = nullptr;
  auto it = fFunctions.find(aName);
  // A disabled function counts as unknown, and the hub goes on to the next resolver.
  if (it == fFunctions.end() || !it->second->GetEnabled())
    return nullptr;
  aResolver = this;
  // The node still belongs to the function; the caller must not free it.
  return it->second->GetNode();
}

bool TqvMultiFunctionResolver::GetNamesStamp(uint64_t& aStamp)
{
  // The generation can serve as the stamp because AddFunction and DropFunction raise it after
  // changing the map. Changes to other lists raise it too, which costs no more than a new search.
  aStamp = gFunctionNamesGeneration.load(std::memory_order_acquire);
  return true;
}

void TqvMultiFunctionResolver::EnumFunctions(const TqvFunctionCallback& aCallback)
{
  for (auto& [name, function] : fFunctions)
    aCallback(function.Get());
}

// A name already present keeps its first function, which is returned; the new aNode is then not
// taken over and stays with the caller.
TqvBaseSqlFunction* TqvMultiFunctionResolver::AddFunction(IqvSqlDatabaseProxy*, std::u16string_view aName,
                                                          std::u16string_view aDescription, std::u16string_view,
                                                          std::u16string_view aText1, std::u16string_view aText2,
                                                          std::u16string_view aText3, TqvResolverKind,
                                                          TqvSqlAbstractFunc* aNode, bool)
{
  auto it = fFunctions.find(aName);
  if (it != fFunctions.end())
    return it->second.Get();
  auto* function = platform::Create<TqvBaseSqlFunction>(this, aName, aDescription, aText1, aText2, aText3, aNode);
  platform::TIntfPtr<TqvBaseSqlFunction> held(function);
  // The held reference must exist before the creator's ownership is dropped. From then on the
  // map's entry keeps the function, and the returned pointer is good until DropFunction.
  TqvInterfacedObject::DropOwnership(function);
  fFunctions.emplace(std::u16string(aName), std::move(held));
  qvSqlFunctionNamesChanged();
  return function;
}

// Removes the function from the map and, given a database, its stored form as well. An unknown
// name raises before anything has changed. aName must not refer to text owned by the dropped
// function, as it is used again after the erase.
void TqvMultiFunctionResolver::DropFunction(IqvSqlDatabaseProxy* aDatabase, std::u16string_view aName)
{
  auto it = fFunctions.find(aName);
  if (it == fFunctions.end())
    throw EqvInternalSQLException(u"Function %s does not exist", {aName});
  fFunctions.erase(it);
  qvSqlFunctionNamesChanged();
  if (aDatabase)
    OrganizerDictionaryOf(aDatabase).Delete(TRoutineKind::Function, aName);
}

// Also returns disabled functions, which FindFunction hides.
TqvBaseSqlFunction* TqvMultiFunctionResolver::GetFunction(std::u16string_view aName) const
{
  auto it = fFunctions.find(aName);
  return it == fFunctions.end() ? nullptr : it->second.Get();
}

void TqvMultiFunctionResolver::EnableAll()
{
  for (auto& [name, function] : fFunctions)
    function->SetEnabled(true);
}

void TqvMultiFunctionResolver::DisableAll()
{
  for (auto& [name, function] : fFunctions)
    function->SetEnabled(false);
}

// Produces lines such as "ABS=1" or "ABS=0", the form SetEnabledList reads back.
void TqvMultiFunctionResolver::GetEnabledList(platform::TStringList& aList)
{
  aList.Clear();
  for (auto& [name, function] : fFunctions)
    aList.Add(function->GetFunctionName() + (function->GetEnabled() ? u"=1" : u"=0"));
}

void TqvMultiFunctionResolver::SetEnabledList(const platform::TStringList& aList)
{
  // Only the value 1 enables. With "ABS=1" and "LEN=0" in the list, ABS is enabled, while LEN and
  // functions not listed are disabled.
  for (auto& [name, function] : fFunctions)
    function->SetEnabled(aList.Values(function->GetFunctionName()) == u"1");
}

// ---------------------------------------------------------------------------
// TqvInternalSqlFunctionResolver

TqvInternalSqlFunctionResolver::TqvInternalSqlFunctionResolver(platform::TComponent* aOwner)
    : TqvMultiFunctionResolver(aOwner)
{
  fName = u"InternalStorage";
  fLocation = u"QuillDB Core";
  fUnloadable = false;
  SetDisplayName(u"(Internal)");
}

TqvBaseSqlFunction* TqvInternalSqlFunctionResolver::AddFunction(
    IqvSqlDatabaseProxy* aDatabase, std::u16string_view aName, std::u16string_view aDescription,
    std::u16string_view aIgnored, std::u16string_view aText1, std::u16string_view aText2, std::u16string_view aText3,
    TqvResolverKind aKind, TqvSqlAbstractFunc* aNode, bool aStore)
{
  TqvBaseSqlFunction* function = TqvMultiFunctionResolver::AddFunction(aDatabase, aName, aDescription, aIgnored,
                                                                       aText1, aText2, aText3, aKind, aNode, aStore);
  // Also applies to a function that was there before, so registering a name again switches it back
  // on.
  function->SetEnabled(true);
  return function;
}

// Takes charge of aNode in every case: it goes to the new function, or is freed if the name was
// already registered.
void TqvInternalSqlFunctionResolver::RegisterBuiltin(std::u16string_view aName, TqvSqlAbstractFunc* aNode)
{
  TqvBaseSqlFunction* function = AddFunction(nullptr, aName, u"", u"", u"", u"", u"", TqvResolverKind::Internal,
                                             aNode, false);
  // A different node shows that an earlier function was returned and that nobody took aNode.
  if (function->GetNode() != aNode)
    aNode->Free();
}

// ---------------------------------------------------------------------------
// TqvStoredProcsResolver and TqvTriggerResolver

TqvStoredProcsResolver::TqvStoredProcsResolver(platform::TComponent* aOwner) : TqvBaseFunctionStorage(aOwner)
{
  fName = u"StoredProcs";
  fLocation = u"Stored Procedure Storage";
  fUnloadable = false;
  SetDisplayName(u"StoredProcs");
}

TqvSqlCREATE* TqvStoredProcsResolver::FindFunction(std::u16string_view aName, TqvBaseSqlFunctionResolver*& aResolver)
{
  aResolver = nullptr;
  // Searches silently, so an unknown name lets the hub carry on instead of raising. Procedures are
  // found as well as functions, and the tree is read anew at each call.
  TqvSqlCREATE* node = FindRoutine(GetDatabase(), aName, true);
  if (node)
    aResolver = this;
  return node;
}

bool TqvStoredProcsResolver::GetNamesStamp(uint64_t& aStamp)
{
  IqvSqlDatabaseProxy* database = GetDatabase();
  IqvSqlPSMDictionary* dictionary = database ? database->GetPSMDictionary() : nullptr;
  // Without a dictionary there is nothing to stamp, and the hubs above stop remembering denials.
  if (!dictionary)
    return false;
  // Asked for every name a query calls: the stamp reads counters and what
  // the dictionary opened when it was made, so it takes no lock.
  return dictionary->GetRoutinesStamp(aStamp);
}

// Writes the function to the dictionary if aStore is set and otherwise does nothing. The result is
// null either way, because stored routines have no function object; aNode is dereferenced and must
// be set when storing.
TqvBaseSqlFunction* TqvStoredProcsResolver::AddFunction(IqvSqlDatabaseProxy* aDatabase, std::u16string_view aName,
                                                        std::u16string_view aDescription, std::u16string_view,
                                                        std::u16string_view aText1, std::u16string_view,
                                                        std::u16string_view, TqvResolverKind,
                                                        TqvSqlAbstractFunc* aNode, bool aStore)
{
  if (aStore)
    StoreFunction(aDatabase, aName, *aNode, aDescription, aText1);
  return nullptr;
}

void TqvStoredProcsResolver::DropFunction(IqvSqlDatabaseProxy* aDatabase, std::u16string_view aName)
{
  // Does nothing without a database; this resolver keeps no list of its own to update.
  if (aDatabase)
    OrganizerDictionaryOf(aDatabase).Delete(TRoutineKind::Function, aName);
}

namespace {

// Writes aNode into the stream of a begun add and completes the add only
// when the whole tree was written.
void WriteRoutine(IqvSqlPSMDictionary& aDictionary, TRoutineKind aKind, std::u16string_view aName,
                  const TqvSqlCREATE& aNode, std::u16string_view aTarget, std::u16string_view aDescription,
                  std::u16string_view aSource)
{
  platform::TStream* stream = aDictionary.AddBegin(aKind, aName);
  {
    // The inner block ends the writer before AddEnd completes the entry, so it no longer refers to
    // the stream by then.
    TqvSqlPSMWriter writer(*stream);
    writer.WriteNode(aNode);
  }
  aDictionary.AddEnd(aKind, aName, aTarget, aDescription, aSource);
}

}  // namespace

void TqvStoredProcsResolver::StoreFunction(IqvSqlDatabaseProxy* aDatabase, std::u16string_view aName,
                                           const TqvSqlCREATE& aNode, std::u16string_view aDescription,
                                           std::u16string_view aSource)
{
  // The target stays empty for functions and procedures; StoreTrigger passes its table there.
  WriteRoutine(OrganizerDictionaryOf(aDatabase), TRoutineKind::Function, aName, aNode, u"", aDescription, aSource);
}

void TqvStoredProcsResolver::StoreProcedure(IqvSqlDatabaseProxy* aDatabase, std::u16string_view aName,
                                            const TqvSqlCREATE& aNode, std::u16string_view aDescription,
                                            std::u16string_view aSource)
{
  WriteRoutine(OrganizerDictionaryOf(aDatabase), TRoutineKind::Procedure, aName, aNode, u"", aDescription, aSource);
}

void TqvStoredProcsResolver::DeleteProcedure(IqvSqlDatabaseProxy* aDatabase, std::u16string_view aName)
{
  OrganizerDictionaryOf(aDatabase).Delete(TRoutineKind::Procedure, aName);
}

void TqvTriggerResolver::StoreTrigger(IqvSqlDatabaseProxy* aDatabase, std::u16string_view aName,
                                      const TqvSqlCREATE& aNode, std::u16string_view aDescription,
                                      std::u16string_view aSource, std::u16string_view aTable)
{
  IqvSqlPSMDictionary& dictionary = OrganizerDictionaryOf(aDatabase);
  // Held from the begin of the add to its end, so the two steps are not split by another user of
  // the lock.
  TOrganizerDictionaryLock lock(dictionary);
  WriteRoutine(dictionary, TRoutineKind::Trigger, aName, aNode, aTable, aDescription, aSource);
}

void TqvTriggerResolver::DeleteTrigger(IqvSqlDatabaseProxy* aDatabase, std::u16string_view aName)
{
  OrganizerDictionaryOf(aDatabase).Delete(TRoutineKind::Trigger, aName);
}

// ---------------------------------------------------------------------------
// TqvSqlDatabaseResolvers

TqvSqlDatabaseResolvers::TqvSqlDatabaseResolvers(IqvSqlDatabaseProxy* aDatabase)
{
  fHub = platform::Create<TqvDatabaseResolverHub>(nullptr);
  fStoredProcs = platform::Create<TqvStoredProcsResolver>(nullptr);
  fTriggers = platform::Create<TqvTriggerResolver>(nullptr);
  // The database is set before the resolvers join the hub, since a lookup in the stored routines
  // asserts that there is one.
  fHub->SetDatabase(aDatabase);
  fStoredProcs->SetDatabase(aDatabase);
  fTriggers->SetDatabase(aDatabase);
  // Only the routine resolver joins the search. Triggers are not found by name through the hub,
  // which gets their resolver separately below.
  fHub->AddResolver(fStoredProcs);
  fHub->SetRoutineResolvers(fStoredProcs, fTriggers);
  fHub->Initialize(0);
}

TqvSqlDatabaseResolvers::~TqvSqlDatabaseResolvers()
{
  // Clears the hub's pointers to the two resolvers before these are freed.
  fHub->SetRoutineResolvers(nullptr, nullptr);
  fTriggers->Free();
  fStoredProcs->Free();
  // Freed last, because the destructor of fStoredProcs still calls the hub to leave its list.
  fHub->Free();
}

}  // namespace quill
