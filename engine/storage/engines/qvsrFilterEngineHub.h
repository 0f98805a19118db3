// The filter hub: several filter engines that act as one. A cursor keeps one
// filter engine per kind (record filters, key filters); the first filter
// stands alone, a second one is combined with it into a hub
// (TqvFilterEngineHub::CreateCombined), and further ones join the hub
// (AddEngine). A record passes the hub when it passes every member, asked in
// order; the first refusal ends the question. Removing a member leaves a hub
// of one collapsed to that member in the cursor's variable.
//
// TqvFilterDescriptorHub is the matching descriptor, a list of member
// descriptors; it has no stream form (writing answers 12289, reading raises
// 12289).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/foundation/schema/qvsdFilterEngineBase.h"

namespace quill {

class TqvFilterDescriptorHub : public TqvBaseFilterDescriptor {
  QV_CLASS_META(TqvFilterDescriptorHub, TqvFilterDescriptorClass)
 public:
  TqvFilterDescriptorHub() = default;
  ~TqvFilterDescriptorHub() override;

  // Appends aDescriptor, which the hub owns from the call on (a failed
  // append frees it).
  void Add(TqvBaseFilterDescriptor* aDescriptor);
  // Outside 0..count-1 raises 9999.
  TqvBaseFilterDescriptor* GetDescriptor(int32_t aIndex) const;
  int32_t GetCount() const noexcept { return static_cast<int32_t>(fDescriptors.size()); }

 private:
  std::vector<TqvBaseFilterDescriptor*> fDescriptors;
};

// Activation, deactivation and removal name the member they are meant for
// (the handle a cursor gave out); a hub answers 10050 "Filter handle is
// invalid" for an engine that is not a member.
class TqvFilterEngineHub : public TqvBaseFilterEngine {
  QV_CLASS_META(TqvFilterEngineHub, TqvFilterEngineClass)
 public:
  // aDescriptor may be nullptr (an empty hub); otherwise it must be a
  // TqvFilterDescriptorHub (EInvalidCast), and each member descriptor gives
  // a member over aFieldsSource, in order (15503 for one without engine).
  TqvFilterEngineHub(TqvBaseFilterDescriptor* aDescriptor, IqvFieldsSource* aFieldsSource);
  ~TqvFilterEngineHub() override;

  // A hub over aA's fields source holding aA and aB, which it then owns.
  static TqvFilterEngineHub* CreateCombined(TqvBaseFilterEngine* aA, TqvBaseFilterEngine* aB);
  // Appends aEngine, which the hub owns from the call on (a failed append
  // frees it).
  void AddEngine(TqvBaseFilterEngine* aEngine);
  int32_t GetCount() const noexcept { return static_cast<int32_t>(fEngines.size()); }
  TqvBaseFilterEngine* GetEngine(int32_t aIndex) const;

  // True when any member is active.
  bool GetActive() const override;
  // A new hub holding a clone of each member over aFieldsSource; a member
  // that clones to nothing (an engine tied to its own cursor) is left out,
  // and when every member does, the hub clones to nothing (nullptr).
  TqvBaseFilterEngine* Clone(IqvFieldsSource* aFieldsSource) override;
  // Clone, clearing aComplete when a member is left out.
  TqvBaseFilterEngine* CloneMembers(IqvFieldsSource* aFieldsSource, bool& aComplete);
  // A TqvFilterDescriptorHub of the members' descriptors.
  TqvBaseFilterDescriptor* CreateDescriptor() override;
  // False at the first member that refuses aRecord; True otherwise (also
  // without members).
  bool MatchRecord(const uint8_t* aRecord) override;
  // The check of the one active member when every other member is
  // inactive (an inactive member lets every record through); nullptr
  // otherwise.
  const TqvRecordRangeCheck* GetRangeCheck() override;
  // The hub itself: frees itself (and its members) and clears aRef. A direct
  // member: frees it; when one member remains, aRef becomes that member and
  // the hub frees itself, when none remains aRef becomes nullptr and the hub
  // frees itself. Members of member hubs are not searched.
  TqvErrorCode RemoveFilter(TqvBaseFilterEngine* aEngine, TqvBaseFilterEngine*& aRef) override;
  // nullptr: every member, the last member's answer (10050 without
  // members); an engine: the members in order until one answers 0.
  TqvErrorCode ActivateFilter(TqvBaseFilterEngine* aEngine) override;
  TqvErrorCode DeactivateFilter(TqvBaseFilterEngine* aEngine) override;
  void EmptyHook() override;
  bool AnyActive() override;
  bool AnyInactive() override;

 private:
  template <class F>
  TqvErrorCode PassOn(TqvBaseFilterEngine* aEngine, F&& aRequest);

  std::vector<TqvBaseFilterEngine*> fEngines;
};

// Unit start and end: register and unregister the descriptor and the engine.
void qvsrFilterEngineHubInitialize();
void qvsrFilterEngineHubFinalize();

// A copy of a cursor's filters aFilter (nullptr, one engine or a hub) over
// aFieldsSource, for another cursor. Engines that clone to nothing are left
// out and clear aComplete; the answer is nullptr when nothing is left.
TqvBaseFilterEngine* qvCloneFilters(TqvBaseFilterEngine* aFilter, IqvFieldsSource* aFieldsSource, bool& aComplete);

}  // namespace quill
