// The platform's component: a persistent object with a name, an owner that
// frees it, the components it owns, state flags (loading, designing,
// updating, destroying), and notifications when components are inserted,
// removed or freed.
//
// Make components with Create<T>(owner) and free them with Free(): the owner
// hears of the new component (Notification, opInsert) in AfterConstruction,
// once the component is complete. Freeing a component marks it and its owned
// components destroying, tells every component that asked for a free
// notification (opRemove), frees the owned components (last first) and
// leaves the owner, which tells its own components (opRemove).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SysUtils.h"

namespace quill::platform {

QV_DECLARE_EXCEPTION(EComponentError, Exception)

enum class TComponentState : uint16_t {
  csNone = 0,
  csLoading = 0x0001,
  csReading = 0x0002,
  csWriting = 0x0004,
  csDestroying = 0x0008,
  csDesigning = 0x0010,
  csAncestor = 0x0020,
  csUpdating = 0x0040,
  csFixups = 0x0080,
  csFreeNotification = 0x0100,
  csInline = 0x0200,
  csDesignInstance = 0x0400,
};
using enum TComponentState;

constexpr TComponentState operator|(TComponentState a, TComponentState b) noexcept
{
  return static_cast<TComponentState>(static_cast<uint16_t>(a) | static_cast<uint16_t>(b));
}
constexpr TComponentState operator&(TComponentState a, TComponentState b) noexcept
{
  return static_cast<TComponentState>(static_cast<uint16_t>(a) & static_cast<uint16_t>(b));
}
constexpr TComponentState operator~(TComponentState a) noexcept
{
  return static_cast<TComponentState>(~static_cast<uint16_t>(a));
}
// True when every flag of aFlags is in aState.
constexpr bool Includes(TComponentState aState, TComponentState aFlags) noexcept
{
  return (aState & aFlags) == aFlags;
}

enum class TOperation : uint8_t { opInsert, opRemove };
using enum TOperation;

// An event without arguments but its sender.
using TNotifyEvent = std::function<void(TObject* aSender)>;

// The application's handler for exceptions that must not propagate (for
// example those of components opened while a form is being edited); nullptr
// when the host installed none.
using TExceptionHandler = void (*)(const std::exception_ptr& aException);
TExceptionHandler ApplicationHandleException() noexcept;
void SetApplicationHandleException(TExceptionHandler aHandler) noexcept;

class TComponent : public TPersistent {
  QV_CLASS(TComponent)
 public:
  // Joins aOwner's components (nullptr: no owner).
  explicit TComponent(TComponent* aOwner);
  ~TComponent() override;

  void AfterConstruction() override;
  // Marks the component destroying (once).
  void BeforeDestruction() override;

  const std::u16string& Name() const { return fName; }
  // An empty name or an identifier (letter or "_", then letters, digits and
  // "_"), unique within the owner ignoring case; raises EComponentError.
  virtual void SetName(std::u16string_view aNewName);
  TComponent* Owner() const { return fOwner; }
  TPersistent* GetOwner() const override { return fOwner; }

  int ComponentCount() const { return static_cast<int>(fComponents.size()); }
  TComponent* Components(int aIndex) const;
  int ComponentIndex() const;
  // The owned component of that name (ignoring case), or nullptr.
  TComponent* FindComponent(std::u16string_view aName) const;
  void InsertComponent(TComponent* aComponent);
  void RemoveComponent(TComponent* aComponent);
  // Frees every owned component, the last first.
  void DestroyComponents();

  TComponentState ComponentState() const { return fComponentState; }
  bool InState(TComponentState aFlags) const { return Includes(fComponentState, aFlags); }

  // Asks for opRemove when aComponent is freed (and aComponent for this one);
  // components of the same owner hear it through the owner anyway.
  void FreeNotification(TComponent* aComponent);
  void RemoveFreeNotification(TComponent* aComponent);

  // Marks this component and those it owns as destroying.
  void Destroying();
  // Loading: set by the loader before the properties are read; Loaded ends it.
  void Loading();
  virtual void Loaded();
  virtual void Updating();
  virtual void Updated();
  // Sets or clears edit mode, for the owned components too when asked.
  void SetDesigning(bool aValue, bool aSetChildren = true);

  // Hears of components inserted into or removed from the owner and of
  // components freed that asked for it; passes the notice on to the owned
  // components. The base forgets a removed component's free notification.
  virtual void Notification(TComponent* aComponent, TOperation aOperation);

 protected:
  virtual void ValidateRename(TComponent* aComponent, std::u16string_view aCurName, std::u16string_view aNewName);
  void ChangeName(std::u16string_view aNewName) { fName = aNewName; }

 private:
  void Insert(TComponent* aComponent);
  void Remove(TComponent* aComponent);
  void RemoveNotification(TComponent* aComponent);
  void RemoveFreeNotifications() noexcept;

  TComponent* fOwner = nullptr;
  std::u16string fName;
  std::vector<TComponent*> fComponents;    // owned
  std::vector<TComponent*> fFreeNotifies;  // not owned
  TComponentState fComponentState = csNone;
};

}  // namespace quill::platform
