// The object model's root: class records and TObject. It uses nothing of
// SysUtils, whose exceptions are TObjects; what of the model does (comparing
// a class name, TPersistent's assignment) is in ObjectsPersistent.cpp.
#include "platform/Objects.h"

#include <new>

namespace quill::platform {

const TClassAncestry* TClass::Ancestry() const noexcept
{
  if (const TClassAncestry* known = AncestryCache.Value.load(std::memory_order_acquire))
    return known;
  return MakeAncestry();
}

bool TClass::FirstInheritsFrom(const TClass& aClass) const noexcept
{
  const TClassAncestry* mine = Ancestry();
  const TClassAncestry* theirs = aClass.Ancestry();
  if (mine && theirs)
    return theirs->Depth < mine->Depth && mine->Chain[theirs->Depth] == &aClass;
  for (const TClass* c = this; c; c = c->Parent)
    if (c == &aClass)
      return true;
  return false;
}

const TClassAncestry* TClass::MakeAncestry() const noexcept
{
  size_t depth = 0;
  for (const TClass* c = Parent; c; c = c->Parent)
    ++depth;
  auto* chain = new (std::nothrow) const TClass*[depth + 1];
  auto* made = chain ? new (std::nothrow) TClassAncestry{depth, chain} : nullptr;
  if (!made) {
    delete[] chain;
    return nullptr;
  }
  size_t i = depth + 1;
  for (const TClass* c = this; c; c = c->Parent)
    chain[--i] = c;
  // Threads asking at once each make one; the first one stored stays.
  const TClassAncestry* stored = nullptr;
  if (AncestryCache.Value.compare_exchange_strong(stored, made, std::memory_order_acq_rel, std::memory_order_acquire))
    return made;
  delete[] chain;
  delete made;
  return stored;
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
