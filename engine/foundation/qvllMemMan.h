// Root classes of engine objects: TqvObject for plain objects and
// TqvInterfacedObject for objects that implement interfaces and live by a
// reference count. Engine instances take their memory from the process
// allocator, which is the one engine allocator.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Objects.h"

namespace quill {

class TqvObject : public platform::TObject {
  QV_CLASS(TqvObject)
 public:
  TqvObject() = default;
};

// A counted object. Make it with platform::Create<T>(...): the count starts
// at 1 during construction (so references taken inside a constructor cannot
// free the half-built object) and AfterConstruction takes that reference
// back. An object that is not owner-held is freed by its last _Release; an
// owner-held one is freed by its owner (legal only when no reference
// remains) or handed to the count with DropOwnership.
class TqvInterfacedObject : public TqvObject, public virtual platform::IInterface {
  QV_CLASS(TqvInterfacedObject)
 public:
  explicit TqvInterfacedObject(bool aOwnerHeld = false) : fOwnerHeld(aOwnerHeld) {}

  int32_t _AddRef() noexcept override;
  int32_t _Release() noexcept override;

  void AfterConstruction() override;
  // Freeing an object while references exist raises EInvalidPointer.
  void BeforeDestruction() override;

  // Gives up the owner's hold; the object is freed now when nothing else
  // references it, else by the last _Release. Does nothing for nullptr.
  static void DropOwnership(TqvInterfacedObject* aObject);

  int32_t RefCount() const noexcept { return fRefCount.load(std::memory_order_acquire); }
  bool OwnerHeld() const noexcept { return fOwnerHeld; }

 protected:
  // Called by DropOwnership before the hold is given up.
  virtual void BeforeDropOwnership() {}

 private:
  std::atomic<int32_t> fRefCount{1};
  std::atomic<int32_t> fDestroyGuard{0};
  bool fOwnerHeld;
};

}  // namespace quill
