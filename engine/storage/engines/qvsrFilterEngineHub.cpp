/*
 * Makes several filter engines act as one, and several descriptors as one descriptor. Both hubs
 * own their members through plain pointers and free them last to first. An engine hub arises from
 * a descriptor hub, from two existing engines or as a clone, and CreateDescriptor leads back from
 * engines to descriptors. Records are put to the members in order until one refuses, while
 * activation requests are passed on to the members. Removing a member can free the hub itself, so
 * the caller's variable is passed by reference and updated.
 */
#include "engine/storage/engines/qvsrFilterEngineHub.h"

#include <algorithm>

#include "platform/SysUtils.h"

namespace quill {

constinit const TqvFilterDescriptorClass TqvFilterDescriptorHub::ClassInfo{
    {{"TqvFilterDescriptorHub", &TqvBaseFilterDescriptor::ClassInfo}, &TqvFilterDescriptorHub::GetRegistry},
    &TqvFilterDescriptorHub::CreateFromStream};

constinit const TqvFilterEngineClass TqvFilterEngineHub::ClassInfo{
    {{"TqvFilterEngineHub", &TqvBaseFilterEngine::ClassInfo}, &TqvFilterEngineHub::GetRegistry},
    &qvFilterEngineFactory<TqvFilterEngineHub>};

// ---------------------------------------------------------------------------
// TqvFilterDescriptorHub

TqvFilterDescriptorHub::~TqvFilterDescriptorHub()
{
  // The vector destroys only the pointers, so the descriptors have to be freed here.
  for (auto it = fDescriptors.rbegin(); it != fDescriptors.rend(); ++it)
    platform::FreeObject(*it);
}

void TqvFilterDescriptorHub::Add(TqvBaseFilterDescriptor* aDescriptor)
{
  platform::Assert(aDescriptor != nullptr);
  try {
    fDescriptors.push_back(aDescriptor);
  } catch (...) {
    platform::FreeObject(aDescriptor);
    throw;
  }
}

TqvBaseFilterDescriptor* TqvFilterDescriptorHub::GetDescriptor(int32_t aIndex) const
{
  if (aIndex < 0 || aIndex >= GetCount())
    throw EqvBaseFilterDescriptorException(qvErrInvalidDescNum, u"Index out of bounds: %d", {aIndex});
  return fDescriptors[static_cast<size_t>(aIndex)];
}

// ---------------------------------------------------------------------------
// TqvFilterEngineHub

TqvFilterEngineHub::TqvFilterEngineHub(TqvBaseFilterDescriptor* aDescriptor, IqvFieldsSource* aFieldsSource)
    : TqvBaseFilterEngine(aDescriptor, aFieldsSource)
{
  // CreateCombined and CloneMembers rely on this: they make an empty hub first and fill fEngines
  // themselves.
  if (!aDescriptor)
    return;
  auto* hub = platform::As<TqvFilterDescriptorHub>(aDescriptor);
  if (!hub)
    throw platform::EInvalidCast(u"Invalid class typecast");
  try {
    // With the room reserved, push_back cannot throw between the creation of an engine and its
    // storage, which would leak the engine.
    fEngines.reserve(static_cast<size_t>(hub->GetCount()));
    for (int32_t i = 0; i < hub->GetCount(); ++i)
      fEngines.push_back(CreateForDescriptor(TqvBaseFilterEngine::ClassInfo, hub->GetDescriptor(i), aFieldsSource));
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the engines made so
    // far must be freed here.
    for (auto it = fEngines.rbegin(); it != fEngines.rend(); ++it)
      platform::FreeObject(*it);
    throw;
  }
}

TqvFilterEngineHub::~TqvFilterEngineHub()
{
  for (auto it = fEngines.rbegin(); it != fEngines.rend(); ++it)
    platform::FreeObject(*it);
}

TqvFilterEngineHub* TqvFilterEngineHub::CreateCombined(TqvBaseFilterEngine* aA, TqvBaseFilterEngine* aB)
{
  platform::Assert(aA != nullptr && aB != nullptr);
  TqvFilterEngineHub* hub = platform::Create<TqvFilterEngineHub>(nullptr, aA->GetFieldsSource());
  try {
    // Reserving first means the two push_backs below cannot throw. If the reservation fails, the
    // hub freed is still empty, so aA and aB remain the caller's.
    hub->fEngines.reserve(2);
  } catch (...) {
    hub->Free();
    throw;
  }
  hub->fEngines.push_back(aA);
  hub->fEngines.push_back(aB);
  return hub;
}

void TqvFilterEngineHub::AddEngine(TqvBaseFilterEngine* aEngine)
{
  // A hub that held itself would call itself without end in MatchRecord.
  platform::Assert(aEngine != nullptr && aEngine != this);
  try {
    fEngines.push_back(aEngine);
  } catch (...) {
    aEngine->Free();
    throw;
  }
}

TqvBaseFilterEngine* TqvFilterEngineHub::GetEngine(int32_t aIndex) const
{
  if (aIndex < 0 || aIndex >= GetCount())
    throw EqvBaseFilterEngineException(qvErrInvalidDescNum, u"Index out of bounds: %d", {aIndex});
  return fEngines[static_cast<size_t>(aIndex)];
}

bool TqvFilterEngineHub::GetActive() const
{
  // False for an empty hub, although such a hub lets every record through.
  return std::any_of(fEngines.begin(), fEngines.end(), [](TqvBaseFilterEngine* e) { return e->GetActive(); });
}

TqvBaseFilterEngine* TqvFilterEngineHub::Clone(IqvFieldsSource* aFieldsSource)
{
  // The answer about completeness is dropped here; callers that need it use CloneMembers or
  // qvCloneFilters.
  bool complete = true;
  return CloneMembers(aFieldsSource, complete);
}

TqvBaseFilterEngine* TqvFilterEngineHub::CloneMembers(IqvFieldsSource* aFieldsSource, bool& aComplete)
{
  // Creates through the object's own class record, so a descendant with its own record clones as
  // its own class. Its Create must accept a null descriptor and return a TqvFilterEngineHub.
  const auto& cls = static_cast<const TqvFilterEngineClass&>(ClassType());
  auto* clone = static_cast<TqvFilterEngineHub*>(cls.Create(nullptr, aFieldsSource));
  try {
    clone->fEngines.reserve(fEngines.size());
    for (TqvBaseFilterEngine* engine : fEngines)
      if (TqvBaseFilterEngine* member = qvCloneFilters(engine, aFieldsSource, aComplete))
        clone->fEngines.push_back(member);
  } catch (...) {
    clone->Free();
    throw;
  }
  // Members that all clone to nothing leave nothing to clone.
  if (clone->fEngines.empty() && !fEngines.empty()) {
    // A hub that was empty to begin with does not get here; it clones to another empty hub.
    clone->Free();
    return nullptr;
  }
  return clone;
}

// aComplete is only ever cleared, never set, so the caller must start it at true. One flag can
// then gather the result of nested hubs and of several calls. A null aFilter leaves it untouched,
// as nothing was left out.
TqvBaseFilterEngine* qvCloneFilters(TqvBaseFilterEngine* aFilter, IqvFieldsSource* aFieldsSource, bool& aComplete)
{
  if (!aFilter)
    return nullptr;
  TqvBaseFilterEngine* clone = nullptr;
  // Hubs are sent to CloneMembers because Clone has no way to report that a member deeper down was
  // left out.
  if (auto* hub = platform::As<TqvFilterEngineHub>(aFilter))
    clone = hub->CloneMembers(aFieldsSource, aComplete);
  else
    clone = aFilter->Clone(aFieldsSource);
  if (!clone)
    aComplete = false;
  return clone;
}

TqvBaseFilterDescriptor* TqvFilterEngineHub::CreateDescriptor()
{
  auto* descriptor = platform::Create<TqvFilterDescriptorHub>();
  try {
    // Add owns the descriptor even when it throws, so on failure it is enough to free the hub
    // descriptor with what it has gathered.
    for (TqvBaseFilterEngine* engine : fEngines)
      descriptor->Add(engine->CreateDescriptor());
  } catch (...) {
    descriptor->Free();
    throw;
  }
  return descriptor;
}

bool TqvFilterEngineHub::MatchRecord(const uint8_t* aRecord)
{
  for (TqvBaseFilterEngine* engine : fEngines)
    if (!engine->MatchRecord(aRecord))
      return false;
  return true;
}

const TqvRecordRangeCheck* TqvFilterEngineHub::GetRangeCheck()
{
  TqvBaseFilterEngine* active = nullptr;
  for (TqvBaseFilterEngine* engine : fEngines) {
    if (!engine->GetActive())
      continue;
    // One check cannot stand for two active members. With members inactive, active, active, the
    // second is remembered and the third ends the search with nullptr.
    if (active)
      return nullptr;
    active = engine;
  }
  return active ? active->GetRangeCheck() : nullptr;
}

TqvErrorCode TqvFilterEngineHub::RemoveFilter(TqvBaseFilterEngine* aEngine, TqvBaseFilterEngine*& aRef)
{
  if (aEngine == this)
    return TqvBaseFilterEngine::RemoveFilter(aEngine, aRef);
  const auto it = std::find(fEngines.begin(), fEngines.end(), aEngine);
  if (!aEngine || it == fEngines.end())
    return qvErrNoSuchFilter;
  // aRef must be the variable that holds this hub, because it may be overwritten below when the
  // hub gives way.
  platform::Assert(aRef == this);
  // Taken out of the list before it is freed, so the hub does not hold a pointer to a freed
  // engine.
  fEngines.erase(it);
  aEngine->Free();
  if (fEngines.size() > 1)
    return qvErrNone;
  // A hub of one gives way to its member; an empty hub to nothing.
  aRef = fEngines.empty() ? nullptr : fEngines.front();
  // Emptied before Free, since the destructor would otherwise free the surviving member that aRef
  // now points to.
  fEngines.clear();
  // The hub is gone after this call; nothing past it may touch its fields.
  Free();
  return qvErrNone;
}

// Shared by activation and deactivation. Without a target every member is asked, even after an
// error, and the last answer counts: 10050 followed by 0 gives 0. With a target, the first member
// to answer 0 ends the search, and any other code counts as not found. Member hubs pass the target
// on in turn, so engines nested in them are reached, unlike in RemoveFilter.
template <class F>
TqvErrorCode TqvFilterEngineHub::PassOn(TqvBaseFilterEngine* aEngine, F&& aRequest)
{
  if (!aEngine) {
    TqvErrorCode result = qvErrNoSuchFilter;
    for (TqvBaseFilterEngine* engine : fEngines)
      result = aRequest(engine, nullptr);
    return result;
  }
  for (TqvBaseFilterEngine* engine : fEngines)
    if (aRequest(engine, aEngine) == qvErrNone)
      return qvErrNone;
  return qvErrNoSuchFilter;
}

TqvErrorCode TqvFilterEngineHub::ActivateFilter(TqvBaseFilterEngine* aEngine)
{
  return PassOn(aEngine, [](TqvBaseFilterEngine* aMember, TqvBaseFilterEngine* aTarget) {
    return aMember->ActivateFilter(aTarget);
  });
}

TqvErrorCode TqvFilterEngineHub::DeactivateFilter(TqvBaseFilterEngine* aEngine)
{
  return PassOn(aEngine, [](TqvBaseFilterEngine* aMember, TqvBaseFilterEngine* aTarget) {
    return aMember->DeactivateFilter(aTarget);
  });
}

void TqvFilterEngineHub::EmptyHook()
{
  TqvBaseFilterEngine::EmptyHook();
  for (TqvBaseFilterEngine* engine : fEngines)
    engine->EmptyHook();
}

bool TqvFilterEngineHub::AnyActive()
{
  return std::any_of(fEngines.begin(), fEngines.end(), [](TqvBaseFilterEngine* e) { return e->AnyActive(); });
}

bool TqvFilterEngineHub::AnyInactive()
{
  // With mixed members this and AnyActive can both be true; for an empty hub both are false.
  return std::any_of(fEngines.begin(), fEngines.end(), [](TqvBaseFilterEngine* e) { return e->AnyInactive(); });
}

void qvsrFilterEngineHubInitialize()
{
  TqvBaseRegisterableDescriptor::Register(TqvFilterDescriptorHub::ClassInfo);
  TqvBaseRegisterableEngine::Register(TqvFilterEngineHub::ClassInfo);
}

void qvsrFilterEngineHubFinalize()
{
  TqvBaseRegisterableEngine::Unregister(TqvFilterEngineHub::ClassInfo);
  TqvBaseRegisterableDescriptor::Unregister(TqvFilterDescriptorHub::ClassInfo);
}

}  // namespace quill
