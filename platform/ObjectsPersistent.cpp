// The parts of the object model (Objects.h) that use SysUtils: comparing a
// class name, and TPersistent, whose assignment raises EConvertError. They
// live apart from Objects.cpp because SysUtils' exceptions are TObjects:
// Objects.cpp needs nothing of SysUtils, so the two do not need each other.
#include "platform/Objects.h"

#include "platform/SysUtils.h"

namespace quill::platform {

bool TClass::ClassNameIs(std::u16string_view aName) const noexcept
{
  size_t i = 0;
  for (; Name[i]; ++i) {
    if (i >= aName.size() || AsciiUpper(static_cast<unsigned char>(Name[i])) != AsciiUpper(aName[i]))
      return false;
  }
  return i == aName.size();
}

QV_IMPLEMENT_CLASS(TPersistent, TObject)

void TPersistent::Assign(TPersistent* aSource)
{
  if (aSource)
    aSource->AssignTo(this);
  else
    AssignError(nullptr);
}

void TPersistent::AssignTo(TPersistent* aDest)
{
  if (aDest)
    aDest->AssignError(this);
  else
    AssignError(nullptr);
}

void TPersistent::AssignError(TPersistent* aSource)
{
  std::u16string sourceName = aSource ? aSource->ClassName() : std::u16string(u"nil");
  throw EConvertError(Format(u"%s kann nicht zu %s zugewiesen werden", {sourceName, ClassName()}));
}

}  // namespace quill::platform
