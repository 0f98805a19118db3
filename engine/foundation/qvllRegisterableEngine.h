// Class registries: one registry per class family maps names to classes, so
// that descriptors can be read back by the class name they were written
// under and engines chosen by the name a descriptor stores. A family base
// class gives its family a registry of its own by overriding GetRegistry;
// the same name may then mean different classes in different families.
//
// A registry is a sorted platform string list (names compared without case,
// duplicates refused) holding the class record of each name as its object.
// It is created by the first registration and freed when its last entry is
// removed. Registration is explicit, from the start-up functions, which run
// in one thread; afterwards the registries are only read.
#pragma once

#include <string>
#include <string_view>

#include "engine/foundation/qvllComponent.h"
#include "engine/foundation/qvllException.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvBaseRegisterableEngineException, EqvBaseException)
QV_DECLARE_EXCEPTION(EqvBaseRegisterableDescriptorException, EqvBaseException)

// aText with every occurrence of aFrom (ASCII letter case ignored) replaced
// by aTo; an empty aFrom replaces nothing. Engine class names are made from
// descriptor class names this way.
std::u16string qvReplaceNoCase(std::u16string_view aText, std::u16string_view aFrom, std::u16string_view aTo);

// The name of the engine class of a descriptor class: the descriptor's
// class name with every "Descriptor" (ASCII letter case ignored) replaced
// by "Engine" (TqvMinMaxValidationDescriptor -> TqvMinMaxValidationEngine).
std::u16string qvEngineClassNameFor(std::u16string_view aDescriptorClassName);

// Class record of registerable engines.
struct TqvRegisterableEngineClass : platform::TClass {
  // Address of the family's registry variable.
  platform::TStringList** (*GetRegistry)();
};

// Defines the class record of a registerable engine whose record type Meta
// derives directly from TqvRegisterableEngineClass; the trailing arguments
// initialise the members Meta adds.
#define QV_IMPLEMENT_ENGINE_CLASS(Name, Parent, Meta, ...) \
  constinit const Meta Name::ClassInfo{{{#Name, &Parent::ClassInfo}, &Name::GetRegistry}, __VA_ARGS__};

// Root of engines that are found by name. Registered under the class name.
class TqvBaseRegisterableEngine : public TqvPersistent {
  QV_CLASS_META(TqvBaseRegisterableEngine, TqvRegisterableEngineClass)
 public:
  TqvBaseRegisterableEngine() = default;

  // Family bases override this with the address of a variable of their own;
  // the base is an assertion failure.
  static platform::TStringList** GetRegistry();

  // Adds aClass under its class name to its family's registry; a name that
  // is already registered raises the string list's duplicate error.
  static void Register(const TqvRegisterableEngineClass& aClass);
  // The class registered under aName in the family of aFamily; nullptr when
  // the family has no registry or no such name.
  static const TqvRegisterableEngineClass* FindClassByName(const TqvRegisterableEngineClass& aFamily,
                                                           std::u16string_view aName);
  // The class registered in the family of aFamily under the engine class
  // name of aDescriptorClass (see qvEngineClassNameFor); nullptr as
  // FindClassByName. Made for every sub-engine a table opens: the name is
  // built in place, not as a string.
  static const TqvRegisterableEngineClass* FindClassForDescriptor(const TqvRegisterableEngineClass& aFamily,
                                                                  const platform::TClass& aDescriptorClass);
  // Removes every entry of aClass; frees the registry when it is then empty.
  static void Unregister(const TqvRegisterableEngineClass& aClass);
};

// Class record of registerable descriptors.
struct TqvRegisterableDescriptorClass : platform::TClass {
  platform::TStringList** (*GetRegistry)();
};

// Root of descriptors that are found by name. Registered under an alias or
// the class name; one class may be registered under several names.
class TqvBaseRegisterableDescriptor : public TqvPersistent {
  QV_CLASS_META(TqvBaseRegisterableDescriptor, TqvRegisterableDescriptorClass)
 public:
  TqvBaseRegisterableDescriptor() = default;

  static platform::TStringList** GetRegistry();

  // Adds aClass under aAlias, or under its class name when aAlias is empty.
  static void Register(const TqvRegisterableDescriptorClass& aClass, std::u16string_view aAlias = {});
  static const TqvRegisterableDescriptorClass* FindClassByName(const TqvRegisterableDescriptorClass& aFamily,
                                                               std::u16string_view aName);
  // Removes every entry of aClass (all its names); frees the registry when
  // it is then empty.
  static void Unregister(const TqvRegisterableDescriptorClass& aClass);
};

}  // namespace quill
