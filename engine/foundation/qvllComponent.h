// Engine objects that take part in the platform's persistence: TqvPersistent,
// the root of descriptors and registrable engines.
#pragma once

#include "platform/Objects.h"

namespace quill {

// A persistent object that implements interfaces without counting: its owner
// frees it; _AddRef and _Release answer -1 and never free it.
class TqvPersistent : public platform::TPersistent, public virtual platform::IInterface {
  QV_CLASS(TqvPersistent)
 public:
  TqvPersistent() = default;
  int32_t _AddRef() noexcept override { return -1; }
  int32_t _Release() noexcept override { return -1; }
};

}  // namespace quill
