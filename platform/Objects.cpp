// The object model's root: class records and TObject. It uses nothing of
// SysUtils, whose exceptions are TObjects; what of the model does (comparing
// a class name, TPersistent's assignment) is in ObjectsPersistent.cpp.
#include "platform/Objects.h"

namespace quill::platform {

bool TClass::InheritsFrom(const TClass& aClass) const noexcept
{
  for (const TClass* c = this; c; c = c->Parent)
    if (c == &aClass)
      return true;
  return false;
}

std::u16string TClass::ClassName() const
{
  std::u16string result;
  for (const char* p = Name; *p; ++p)
    result.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
  return result;
}

constinit const TClass TObject::ClassInfo{"TObject", nullptr};

TObject::~TObject() = default;

void TObject::Free()
{
  BeforeDestruction();
  delete this;
}

}  // namespace quill::platform
