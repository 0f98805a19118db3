#include "platform/Objects.h"

#include "platform/SysUtils.h"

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

bool TClass::ClassNameIs(std::u16string_view aName) const noexcept
{
  size_t i = 0;
  for (; Name[i]; ++i) {
    if (i >= aName.size() || AsciiUpper(static_cast<unsigned char>(Name[i])) != AsciiUpper(aName[i]))
      return false;
  }
  return i == aName.size();
}

constinit const TClass TObject::ClassInfo{"TObject", nullptr};

TObject::~TObject() = default;

void TObject::Free()
{
  BeforeDestruction();
  delete this;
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
