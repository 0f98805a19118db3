/*
 * Keeps a tree of components in which each owner holds its children in a list and each child
 * points back to its owner; Insert and Remove change both sides together. Notices travel down this
 * tree from the owner whose list changes, while components under different owners are linked in
 * pairs through fFreeNotifies. Teardown marks the subtree, tells the linked components, deletes
 * the children and finally leaves the owner. Callbacks may change the lists during these steps, so
 * the loops that call out fetch the list's current end or size again each time round.
 */
#include "platform/Component.h"

#include <algorithm>
#include <atomic>

namespace quill::platform {

QV_IMPLEMENT_CLASS(TComponent, TPersistent)

namespace {

constexpr char16_t kInvalidName[] = u"'%s' ist kein g\u00FCltiger Komponentenname";
constexpr char16_t kDuplicateName[] = u"Eine Komponente mit der Bezeichnung %s existiert bereits";
constexpr char16_t kListIndexError[] = u"Listenindex \u00FCberschreitet das Maximum (%d)";

// Accepts ASCII letters only, so a name with an umlaut is rejected.
bool IsValidIdent(std::u16string_view aName)
{
  auto alpha = [](char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_'; };
  if (aName.empty() || !alpha(aName[0]))
    return false;
  for (char16_t c : aName.substr(1))
    if (!alpha(c) && !(c >= u'0' && c <= u'9'))
      return false;
  return true;
}

// A component that is not in the list is ignored; the removal paths rely on this, as they may
// unlink the same pair twice.
void Erase(std::vector<TComponent*>& aList, TComponent* aComponent)
{
  auto it = std::find(aList.begin(), aList.end(), aComponent);
  if (it != aList.end())
    aList.erase(it);
}

std::atomic<TExceptionHandler> gApplicationHandleException{nullptr};

}  // namespace

TExceptionHandler ApplicationHandleException() noexcept
{
  // Pairs with the release store below: a thread that reads the handler also sees what the host
  // wrote before installing it.
  return gApplicationHandleException.load(std::memory_order_acquire);
}

void SetApplicationHandleException(TExceptionHandler aHandler) noexcept
{
  gApplicationHandleException.store(aHandler, std::memory_order_release);
}

// Uses the silent Insert, not InsertComponent, because the derived parts do not exist yet and no
// one may be notified of a half-built object. AfterConstruction sends the notice.
TComponent::TComponent(TComponent* aOwner)
{
  if (aOwner) {
    aOwner->Insert(this);
    if (aOwner->InState(csDesigning))
      SetDesigning(true);
  }
}

TComponent::~TComponent()
{
  // What Free did not do yet (a component deleted directly, or owned
  // components whose teardown happens here) is done now; nothing may leave
  // the destructor.
  Destroying();
  RemoveFreeNotifications();
  try {
    DestroyComponents();
  } catch (...) {
  }
  // Null when DestroyComponents of the owner is deleting this component, as it detaches each child
  // first.
  if (fOwner) {
    TComponent* owner = fOwner;
    try {
      owner->RemoveComponent(this);
    } catch (...) {
      // If a receiver of the notice throws, the component is still unlinked, so the owner keeps no
      // pointer to a deleted child.
      owner->Remove(this);
    }
  }
}

void TComponent::AfterConstruction()
{
  if (fOwner)
    fOwner->Notification(this, opInsert);
}

void TComponent::BeforeDestruction()
{
  if (!InState(csDestroying))
    Destroying();
}

void TComponent::SetName(std::u16string_view aNewName)
{
  // This comparison is exact, so a change of case alone continues and is stored.
  if (fName == aNewName)
    return;
  // Both checks throw before ChangeName, so a refused name leaves the old one in place.
  if (!aNewName.empty() && !IsValidIdent(aNewName))
    throw EComponentError(Format(kInvalidName, {aNewName}));
  if (fOwner)
    fOwner->ValidateRename(this, fName, aNewName);
  else
    ValidateRename(nullptr, fName, aNewName);
  ChangeName(aNewName);
}

void TComponent::ValidateRename(TComponent* aComponent, std::u16string_view aCurName, std::u16string_view aNewName)
{
  // The SameText test lets "button1" become "Button1"; without it FindComponent would find the
  // component itself and report a duplicate.
  if (aComponent && !SameText(aCurName, aNewName) && aComponent->fOwner == this && FindComponent(aNewName))
    throw EComponentError(Format(kDuplicateName, {aNewName}));
}

TComponent* TComponent::Components(int aIndex) const
{
  if (aIndex < 0 || aIndex >= ComponentCount())
    throw EListError(Format(kListIndexError, {aIndex}));
  return fComponents[static_cast<size_t>(aIndex)];
}

int TComponent::ComponentIndex() const
{
  if (!fOwner)
    return -1;
  auto& list = fOwner->fComponents;
  auto it = std::find(list.begin(), list.end(), this);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

TComponent* TComponent::FindComponent(std::u16string_view aName) const
{
  // Components may be unnamed, so an empty name would match the first of those.
  if (aName.empty())
    return nullptr;
  for (TComponent* c : fComponents)
    if (SameText(c->fName, aName))
      return c;
  return nullptr;
}

void TComponent::Insert(TComponent* aComponent)
{
  fComponents.push_back(aComponent);
  aComponent->fOwner = this;
}

void TComponent::Remove(TComponent* aComponent)
{
  aComponent->fOwner = nullptr;
  Erase(fComponents, aComponent);
}

void TComponent::InsertComponent(TComponent* aComponent)
{
  if (aComponent->fOwner == this)
    return;
  ValidateRename(aComponent, u"", aComponent->fName);
  // The former owner sends opRemove to its own children before the component joins this one.
  if (aComponent->fOwner)
    aComponent->fOwner->RemoveComponent(aComponent);
  Insert(aComponent);
  if (InState(csDesigning))
    aComponent->SetDesigning(true);
  // Sent after the insertion, so the new component is among the receivers.
  Notification(aComponent, opInsert);
}

void TComponent::RemoveComponent(TComponent* aComponent)
{
  if (aComponent->fOwner != this)
    return;
  // Sent while the component is still in the list, so it hears of its own removal and its owner is
  // still set for the receivers.
  Notification(aComponent, opRemove);
  Remove(aComponent);
}

void TComponent::DestroyComponents()
{
  while (!fComponents.empty()) {
    TComponent* instance = fComponents.back();
    // Only components that asked for free notifications make the owner
    // pass the removal on; the others just leave the list.
    if (instance->InState(csFreeNotification))
      RemoveComponent(instance);
    else
      Remove(instance);
    // The child is already out of the list, so an exception here must not prevent its deletion.
    try {
      instance->BeforeDestruction();
    } catch (...) {
    }
    delete instance;
  }
}

void TComponent::Destroying()
{
  if (InState(csDestroying))
    return;
  // Set before descending, so a call that comes back to this component returns at once.
  fComponentState = fComponentState | csDestroying;
  for (TComponent* c : fComponents)
    c->Destroying();
}

void TComponent::Loading()
{
  fComponentState = fComponentState | csLoading;
}

void TComponent::Loaded()
{
  fComponentState = fComponentState & ~csLoading;
}

void TComponent::Updating()
{
  fComponentState = fComponentState | csUpdating;
}

void TComponent::Updated()
{
  fComponentState = fComponentState & ~csUpdating;
}

void TComponent::SetDesigning(bool aValue, bool aSetChildren)
{
  fComponentState = aValue ? fComponentState | csDesigning : fComponentState & ~csDesigning;
  if (aSetChildren)
    for (TComponent* c : fComponents)
      c->SetDesigning(aValue);
}

void TComponent::FreeNotification(TComponent* aComponent)
{
  if (!aComponent || aComponent == this)
    return;
  if (!fOwner || aComponent->fOwner != fOwner) {
    // Ends the mutual calls: A adds B and calls B, B adds A and calls A, and A finds B already
    // listed and stops. Both then carry the csFreeNotification flag.
    if (std::find(fFreeNotifies.begin(), fFreeNotifies.end(), aComponent) == fFreeNotifies.end()) {
      fFreeNotifies.push_back(aComponent);
      aComponent->FreeNotification(this);
    }
  }
  // Also set for components of one owner, where no pair is recorded: the flag makes
  // DestroyComponents take the notifying way out.
  fComponentState = fComponentState | csFreeNotification;
}

void TComponent::RemoveFreeNotification(TComponent* aComponent)
{
  if (!aComponent)
    return;
  RemoveNotification(aComponent);
  aComponent->RemoveNotification(this);
}

void TComponent::RemoveNotification(TComponent* aComponent)
{
  Erase(fFreeNotifies, aComponent);
}

void TComponent::RemoveFreeNotifications() noexcept
{
  while (!fFreeNotifies.empty()) {
    TComponent* other = fFreeNotifies.back();
    // The pair is unlinked on both sides before the call, so the loop ends even if the receiver
    // throws, and the receiver finds no entry left to remove.
    fFreeNotifies.pop_back();
    other->RemoveNotification(this);
    try {
      other->Notification(this, opRemove);
    } catch (...) {
    }
  }
}

void TComponent::Notification(TComponent* aComponent, TOperation aOperation)
{
  if (aOperation == opRemove && aComponent)
    RemoveFreeNotification(aComponent);
  // Receivers may free or remove components: the index is kept within the
  // list as it shrinks.
  int i = ComponentCount() - 1;
  while (i >= 0) {
    fComponents[static_cast<size_t>(i)]->Notification(aComponent, aOperation);
    --i;
    // With three children, suppose the one at index 2 removes itself and the one at index 1: the
    // count is 1, i falls to 1 and is lowered to 0, so the last child still hears the notice.
    if (i >= ComponentCount())
      i = ComponentCount() - 1;
  }
}

}  // namespace quill::platform
