/*
 * Counts references and ties an object's end to them: the last release frees it unless an owner
 * holds it, and destruction with references left raises an error.
 */
#include "engine/foundation/qvllMemMan.h"

#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvObject, platform::TObject)
QV_IMPLEMENT_CLASS(TqvInterfacedObject, TqvObject)

int32_t TqvInterfacedObject::_AddRef() noexcept
{
  return fRefCount.fetch_add(1, std::memory_order_acq_rel) + 1;
}

int32_t TqvInterfacedObject::_Release() noexcept
{
  int32_t count = fRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0 && !fOwnerHeld) {
    int32_t expected = 0;
    // References taken and dropped during destruction bring the count back to 0; the guard stops a
    // second Free.
    if (fDestroyGuard.compare_exchange_strong(expected, 1, std::memory_order_acq_rel))
      Free();
  }
  return count;
}

void TqvInterfacedObject::AfterConstruction()
{
  fRefCount.fetch_sub(1, std::memory_order_acq_rel);
}

void TqvInterfacedObject::BeforeDestruction()
{
  if (fRefCount.load(std::memory_order_acquire) != 0)
    throw platform::EInvalidPointer(u"Ungültige Zeigeroperation");
}

void TqvInterfacedObject::DropOwnership(TqvInterfacedObject* aObject)
{
  if (!aObject)
    return;
  // This reference ends after fOwnerHeld is cleared, so its release can free the object.
  platform::TIntfPtr<TqvInterfacedObject> ref(aObject);
  if (aObject->fOwnerHeld) {
    aObject->BeforeDropOwnership();
    aObject->fOwnerHeld = false;
  }
}

}  // namespace quill
