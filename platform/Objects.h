// The object model that the engine builds on: class records (the run-time
// description of a class: its exact name, its parent, and per family the
// class functions and factories), the root object with its construction and
// destruction hooks, persistent objects, and counted interfaces.
//
// Every class below TObject declares its class record with QV_CLASS (or
// QV_CLASS_META for families whose class record carries class functions) and
// defines it with QV_IMPLEMENT_CLASS (or QV_IMPLEMENT_CLASS_META) in its
// source file. Class records are constant-initialised, so they are usable
// from any static context without initialisation-order concerns.
//
// Class functions of a family (the functions that are called on a class
// rather than an instance, and that a subclass may override) are members of
// the family's class record. The record of each class takes the address of
// `&Name::Function`: C++ name lookup then finds the nearest declaration up the
// class tree, which is exactly the inheritance rule of class functions.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quill::platform {

class TFiler;

struct TClass;

// The ancestors of a class from TObject down to the class itself:
// Chain[Depth] is the class, Chain[0] is TObject.
struct TClassAncestry {
  size_t Depth;
  const TClass* const* Chain;
};

// Where a class record keeps its ancestry once made. A copied record (a
// family's record built by a function) starts without one: the ancestry
// ends in the record itself.
struct TClassAncestryCache {
  mutable std::atomic<const TClassAncestry*> Value{nullptr};

  constexpr TClassAncestryCache() noexcept = default;
  constexpr TClassAncestryCache(const TClassAncestryCache&) noexcept {}
  TClassAncestryCache& operator=(const TClassAncestryCache&) noexcept { return *this; }
};

// Run-time record of a class.
struct TClass {
  const char* Name;      // exact class name (ASCII); appears in streams and messages
  const TClass* Parent;  // nullptr only for TObject
  // The class's ancestry, made when the class is first asked about (a
  // record's depth cannot be known while records are constant-initialised
  // across translation units) and kept for the program's life. The record
  // definitions leave it to its initialiser.
  TClassAncestryCache AncestryCache{};

  // Whether this class is aClass or descends from it: aClass stands at its
  // own depth in this class's ancestry, or nowhere.
  // Inline only while both ancestries are made; the first question about a
  // class goes out of line to make them.
  bool InheritsFrom(const TClass& aClass) const noexcept
  {
    if (this == &aClass)
      return true;
    const TClassAncestry* mine = AncestryCache.Value.load(std::memory_order_acquire);
    const TClassAncestry* theirs = aClass.AncestryCache.Value.load(std::memory_order_acquire);
    if (mine && theirs) [[likely]]
      return theirs->Depth < mine->Depth && mine->Chain[theirs->Depth] == &aClass;
    return FirstInheritsFrom(aClass);
  }
  std::u16string ClassName() const;
  // Case-insensitive (ASCII) comparison of the class name.
  bool ClassNameIs(std::u16string_view aName) const noexcept;

 private:
  // nullptr only when memory for a new ancestry ran out.
  const TClassAncestry* Ancestry() const noexcept;
  const TClassAncestry* MakeAncestry() const noexcept;
  // InheritsFrom while either ancestry is still to be made: makes them, and
  // walks the parents when memory for one ran out.
  bool FirstInheritsFrom(const TClass& aClass) const noexcept;
};

#define QV_CLASS_META(Name, Meta)                                      \
 public:                                                               \
  static const Meta ClassInfo;                                         \
  const ::quill::platform::TClass& ClassType() const noexcept override \
  {                                                                    \
    return ClassInfo;                                                  \
  }

#define QV_CLASS(Name) QV_CLASS_META(Name, ::quill::platform::TClass)

// Defines the class record of a class declared with QV_CLASS; must stand in
// the namespace of the class.
#define QV_IMPLEMENT_CLASS(Name, Parent) \
  constinit const ::quill::platform::TClass Name::ClassInfo{#Name, &Parent::ClassInfo};

// Defines the class record of a class declared with QV_CLASS_META; the
// trailing arguments initialise the members the family's record adds.
#define QV_IMPLEMENT_CLASS_META(Name, Parent, Meta, ...) \
  constinit const Meta Name::ClassInfo{{#Name, &Parent::ClassInfo}, __VA_ARGS__};

// Root of every object. Objects whose construction or destruction must reach
// overridden operations are made with Create<T>(...) (which calls
// AfterConstruction once the object is complete) and freed with Free() (which
// calls BeforeDestruction before the destructor runs).
class TObject {
 public:
  static const TClass ClassInfo;
  virtual const TClass& ClassType() const noexcept { return ClassInfo; }

  TObject() = default;
  virtual ~TObject();

  std::u16string ClassName() const { return ClassType().ClassName(); }
  bool InheritsFrom(const TClass& aClass) const noexcept { return ClassType().InheritsFrom(aClass); }
  template <class T>
  bool Is() const noexcept
  {
    return ClassType().InheritsFrom(T::ClassInfo);
  }

  virtual void AfterConstruction() {}
  virtual void BeforeDestruction() {}

  // Runs BeforeDestruction, then deletes the object. When BeforeDestruction
  // raises, the object is left alive and the exception propagates.
  void Free();

 protected:
  TObject(const TObject&) = default;
  TObject& operator=(const TObject&) = default;
};

// Makes an object and runs its AfterConstruction; a failure there deletes the
// object again and propagates.
template <class T, class... Args>
T* Create(Args&&... aArgs)
{
  T* obj = new T(std::forward<Args>(aArgs)...);
  try {
    obj->AfterConstruction();
  } catch (...) {
    delete obj;
    throw;
  }
  return obj;
}

// Frees an object that may be nullptr.
inline void FreeObject(TObject* aObject)
{
  if (aObject)
    aObject->Free();
}

// Frees the object a variable refers to and sets the variable to nullptr first,
// so that the variable never refers to a freed object.
template <class T>
void FreeAndNil(T*& aObject)
{
  T* obj = aObject;
  aObject = nullptr;
  FreeObject(obj);
}

// Frees an object through Free() for an owning smart pointer
// (std::unique_ptr<T, TFreeObject>). When BeforeDestruction refuses, the
// object stays alive: nothing more can be done from a destructor.
struct TFreeObject {
  void operator()(TObject* aObject) const noexcept
  {
    try {
      FreeObject(aObject);
    } catch (...) {
    }
  }
};

// Checked downcast between classes of the object model: nullptr when the
// object is nullptr or not of the class.
template <class T, class U>
T* As(U* aObject) noexcept
{
  return (aObject && aObject->ClassType().InheritsFrom(T::ClassInfo)) ? static_cast<T*>(aObject) : nullptr;
}

// Base of counted interfaces. Objects that implement interfaces decide
// themselves whether the count controls their lifetime. Interfaces derive
// from it virtually, so that an object implementing several of them has one
// count.
class IInterface {
 public:
  virtual int32_t _AddRef() noexcept = 0;
  virtual int32_t _Release() noexcept = 0;

 protected:
  ~IInterface() = default;
};

// Asks an interface or object for another interface it implements.
template <class I, class From>
I* Supports(From* aObject) noexcept
{
  return dynamic_cast<I*>(aObject);
}

// Intrusive counted reference to an interface (or an object implementing one).
template <class I>
class TIntfPtr {
 public:
  TIntfPtr() noexcept = default;
  TIntfPtr(std::nullptr_t) noexcept {}
  TIntfPtr(I* aPtr) noexcept : fPtr(aPtr)
  {
    if (fPtr)
      fPtr->_AddRef();
  }
  TIntfPtr(const TIntfPtr& aOther) noexcept : TIntfPtr(aOther.fPtr) {}
  TIntfPtr(TIntfPtr&& aOther) noexcept : fPtr(std::exchange(aOther.fPtr, nullptr)) {}
  ~TIntfPtr() { Reset(); }

  TIntfPtr& operator=(TIntfPtr aOther) noexcept
  {
    std::swap(fPtr, aOther.fPtr);
    return *this;
  }

  void Reset() noexcept
  {
    if (I* p = std::exchange(fPtr, nullptr))
      p->_Release();
  }

  I* Get() const noexcept { return fPtr; }
  I* operator->() const noexcept { return fPtr; }
  I& operator*() const noexcept { return *fPtr; }
  explicit operator bool() const noexcept { return fPtr != nullptr; }

 private:
  I* fPtr = nullptr;
};

// Object that takes part in assignment and component streaming. Its owner
// frees it.
class TPersistent : public TObject {
  QV_CLASS(TPersistent)
 public:
  TPersistent() = default;

  // Copies aSource into this object; the base hands the work to
  // aSource->AssignTo(this) and raises EConvertError when neither side can.
  virtual void Assign(TPersistent* aSource);
  virtual TPersistent* GetOwner() const { return nullptr; }
  // Component streaming of values that are not published properties: the
  // object calls aFiler.DefineProperty for each (platform/Filer.h). The
  // base defines none.
  virtual void DefineProperties(TFiler& aFiler) {}

 protected:
  virtual void AssignTo(TPersistent* aDest);
  [[noreturn]] void AssignError(TPersistent* aSource);
};

}  // namespace quill::platform
