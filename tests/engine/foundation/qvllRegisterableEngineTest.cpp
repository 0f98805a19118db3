/*
 * Checks the registries through which engine and descriptor classes are found by name. Each family
 * has a root class whose GetRegistry gives the address of one static list pointer, and the derived
 * classes inherit that function and so share the list. Register creates the list when it is first
 * needed, and Unregister frees it with the last entry. These pointers live as long as the process,
 * so each test must unregister what it registered, or the tests after it would start with a filled
 * registry.
 */
#include "engine/foundation/qvllRegisterableEngine.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/StringList.h"

namespace quill {
namespace qvllRegisterableEngine_test {

// Two engine families, each with a class of the same name.
namespace famA {
// Root of the first family; lookups may start from it or from a class derived from it.
class TKeyEngine : public TqvBaseRegisterableEngine {
  QV_CLASS_META(TKeyEngine, TqvRegisterableEngineClass)
 public:
  static platform::TStringList** GetRegistry()
  {
    // Starts as null, which means that nothing is registered. The caller gets the address of the
    // pointer so that the list can be created and freed through it.
    static platform::TStringList* registry = nullptr;
    return &registry;
  }
};
// Shares its name with a class in famB, to show that equal names in different families do not
// collide.
class TSameEngine : public TKeyEngine {
  QV_CLASS_META(TSameEngine, TqvRegisterableEngineClass)
};
class TOtherEngine : public TKeyEngine {
  QV_CLASS_META(TOtherEngine, TqvRegisterableEngineClass)
};
// The two derived classes declare no GetRegistry of their own, so the last argument names the
// inherited function and the three class records lead to the same list.
QV_IMPLEMENT_CLASS_META(TKeyEngine, TqvBaseRegisterableEngine, TqvRegisterableEngineClass, &TKeyEngine::GetRegistry)
QV_IMPLEMENT_CLASS_META(TSameEngine, TKeyEngine, TqvRegisterableEngineClass, &TSameEngine::GetRegistry)
QV_IMPLEMENT_CLASS_META(TOtherEngine, TKeyEngine, TqvRegisterableEngineClass, &TOtherEngine::GetRegistry)
}  // namespace famA

namespace famB {
// Root of the second family. Its own GetRegistry holds a separate static pointer, which keeps its
// entries apart from those of famA.
class TFilterEngine : public TqvBaseRegisterableEngine {
  QV_CLASS_META(TFilterEngine, TqvRegisterableEngineClass)
 public:
  static platform::TStringList** GetRegistry()
  {
    static platform::TStringList* registry = nullptr;
    return &registry;
  }
};
class TSameEngine : public TFilterEngine {
  QV_CLASS_META(TSameEngine, TqvRegisterableEngineClass)
};
QV_IMPLEMENT_CLASS_META(TFilterEngine, TqvBaseRegisterableEngine, TqvRegisterableEngineClass,
                        &TFilterEngine::GetRegistry)
QV_IMPLEMENT_CLASS_META(TSameEngine, TFilterEngine, TqvRegisterableEngineClass, &TSameEngine::GetRegistry)
}  // namespace famB

namespace desc {
// Root of the descriptor family, built like the engine roots but with the descriptor class record,
// whose classes can be registered under additional names.
class TFieldDescriptor : public TqvBaseRegisterableDescriptor {
  QV_CLASS_META(TFieldDescriptor, TqvRegisterableDescriptorClass)
 public:
  static platform::TStringList** GetRegistry()
  {
    static platform::TStringList* registry = nullptr;
    return &registry;
  }
};
class TValidationDescriptor : public TFieldDescriptor {
  QV_CLASS_META(TValidationDescriptor, TqvRegisterableDescriptorClass)
};
class TDefaultDescriptor : public TFieldDescriptor {
  QV_CLASS_META(TDefaultDescriptor, TqvRegisterableDescriptorClass)
};
QV_IMPLEMENT_CLASS_META(TFieldDescriptor, TqvBaseRegisterableDescriptor, TqvRegisterableDescriptorClass,
                        &TFieldDescriptor::GetRegistry)
QV_IMPLEMENT_CLASS_META(TValidationDescriptor, TFieldDescriptor, TqvRegisterableDescriptorClass,
                        &TValidationDescriptor::GetRegistry)
QV_IMPLEMENT_CLASS_META(TDefaultDescriptor, TFieldDescriptor, TqvRegisterableDescriptorClass,
                        &TDefaultDescriptor::GetRegistry)
}  // namespace desc

namespace {

using E = TqvBaseRegisterableEngine;
using D = TqvBaseRegisterableDescriptor;

TEST(RegistryTest, EnginesAreFoundByClassNameIgnoringCaseWithinTheirFamily)
{
  EXPECT_EQ(E::FindClassByName(famA::TKeyEngine::ClassInfo, u"TSameEngine"), nullptr);  // no registry yet
  E::Register(famA::TSameEngine::ClassInfo);
  E::Register(famA::TOtherEngine::ClassInfo);
  E::Register(famB::TSameEngine::ClassInfo);

  EXPECT_EQ(E::FindClassByName(famA::TKeyEngine::ClassInfo, u"TSameEngine"), &famA::TSameEngine::ClassInfo);
  // The family may be given by any class that shares the registry, here a sibling of the class
  // looked for.
  EXPECT_EQ(E::FindClassByName(famA::TOtherEngine::ClassInfo, u"tsameENGINE"), &famA::TSameEngine::ClassInfo);
  EXPECT_EQ(E::FindClassByName(famB::TFilterEngine::ClassInfo, u"TSameEngine"), &famB::TSameEngine::ClassInfo);
  // The name is registered in famA only, and a lookup does not cross into another family.
  EXPECT_EQ(E::FindClassByName(famB::TFilterEngine::ClassInfo, u"TOtherEngine"), nullptr);
  // An empty name finds nothing, although the registry has entries.
  EXPECT_EQ(E::FindClassByName(famA::TKeyEngine::ClassInfo, u""), nullptr);

  // A second registration of the name is refused; the first entry stays.
  EXPECT_THROW(E::Register(famA::TSameEngine::ClassInfo), platform::EStringListError);
  EXPECT_EQ(E::FindClassByName(famA::TKeyEngine::ClassInfo, u"TSameEngine"), &famA::TSameEngine::ClassInfo);

  E::Unregister(famA::TSameEngine::ClassInfo);
  EXPECT_EQ(E::FindClassByName(famA::TKeyEngine::ClassInfo, u"TSameEngine"), nullptr);
  // Removing one class leaves its sibling registered, so the list must still exist.
  EXPECT_EQ(E::FindClassByName(famA::TKeyEngine::ClassInfo, u"TOtherEngine"), &famA::TOtherEngine::ClassInfo);
  ASSERT_NE(*famA::TKeyEngine::GetRegistry(), nullptr);
  E::Unregister(famA::TOtherEngine::ClassInfo);
  EXPECT_EQ(*famA::TKeyEngine::GetRegistry(), nullptr);  // freed when empty
  E::Unregister(famA::TOtherEngine::ClassInfo);            // nothing left: no effect
  // Emptying the registry of famA has not touched the one of famB.
  EXPECT_EQ(E::FindClassByName(famB::TFilterEngine::ClassInfo, u"TSameEngine"), &famB::TSameEngine::ClassInfo);
  E::Unregister(famB::TSameEngine::ClassInfo);
  EXPECT_EQ(*famB::TFilterEngine::GetRegistry(), nullptr);
}

TEST(RegistryTest, DescriptorsAreFoundUnderClassNameAndAliases)
{
  D::Register(desc::TValidationDescriptor::ClassInfo);
  // Adds a second entry for the same class, under the alias alone; adding the class name again
  // would be refused as a duplicate.
  D::Register(desc::TValidationDescriptor::ClassInfo, u"TqvValidationsDescriptor");
  // An empty alias stands for the class name, as the lookup of TDefaultDescriptor below shows.
  D::Register(desc::TDefaultDescriptor::ClassInfo, u"");
  // This pointer is good only while entries remain, because the list is freed with the last one.
  // The final check therefore asks GetRegistry again.
  const platform::TStringList* registry = *desc::TFieldDescriptor::GetRegistry();
  ASSERT_NE(registry, nullptr);
  // Two names for TValidationDescriptor and one for TDefaultDescriptor.
  EXPECT_EQ(registry->Count(), 3);

  const TqvRegisterableDescriptorClass& family = desc::TFieldDescriptor::ClassInfo;
  EXPECT_EQ(D::FindClassByName(family, u"TValidationDescriptor"), &desc::TValidationDescriptor::ClassInfo);
  EXPECT_EQ(D::FindClassByName(family, u"tqvvalidationsdescriptor"), &desc::TValidationDescriptor::ClassInfo);
  EXPECT_EQ(D::FindClassByName(family, u"TDefaultDescriptor"), &desc::TDefaultDescriptor::ClassInfo);
  // The alias is compared without regard to case and already belongs to another class, so it is
  // refused, and the lookup after it still finds the first owner.
  EXPECT_THROW(D::Register(desc::TDefaultDescriptor::ClassInfo, u"TQVVALIDATIONSDESCRIPTOR"),
               platform::EStringListError);
  EXPECT_EQ(D::FindClassByName(family, u"TqvValidationsDescriptor"), &desc::TValidationDescriptor::ClassInfo);

  // Unregister removes every name of the class and only those.
  D::Unregister(desc::TValidationDescriptor::ClassInfo);
  EXPECT_EQ(D::FindClassByName(family, u"TValidationDescriptor"), nullptr);
  EXPECT_EQ(D::FindClassByName(family, u"TqvValidationsDescriptor"), nullptr);
  EXPECT_EQ(D::FindClassByName(family, u"TDefaultDescriptor"), &desc::TDefaultDescriptor::ClassInfo);
  D::Unregister(desc::TDefaultDescriptor::ClassInfo);
  EXPECT_EQ(*desc::TFieldDescriptor::GetRegistry(), nullptr);
}

TEST(RegistryTest, AFamilyWithoutItsOwnRegistryIsAnAssertionFailure)
{
  // The two base classes belong to no family and supply no registry, so using one of them as a
  // family is a programming error and not just an empty result.
  EXPECT_THROW(E::Register(E::ClassInfo), platform::EAssertionFailed);
  EXPECT_THROW(E::FindClassByName(E::ClassInfo, u"x"), platform::EAssertionFailed);
  EXPECT_THROW(E::Unregister(E::ClassInfo), platform::EAssertionFailed);
  EXPECT_THROW(D::Register(D::ClassInfo, u"x"), platform::EAssertionFailed);
  EXPECT_THROW(D::FindClassByName(D::ClassInfo, u"x"), platform::EAssertionFailed);
  EXPECT_THROW(D::Unregister(D::ClassInfo), platform::EAssertionFailed);
}

TEST(RegistryTest, EngineClassNamesOfDescriptorClasses)
{
  // "Descriptor" is replaced by "Engine" wherever it occurs and in any case, so
  // TqvDescriptorHubDescriptor changes in two places. "Descripto" is one letter short and stays as
  // it is.
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"TqvMinMaxValidationDescriptor", u"TqvMinMaxValidationEngine"},
      {u"TqvRefIntegrityDESCRIPTOR", u"TqvRefIntegrityEngine"},
      {u"TqvDescriptorHubDescriptor", u"TqvEngineHubEngine"},
      {u"TqvPlain", u"TqvPlain"},
      {u"Descripto", u"Descripto"},
      {u"", u""},
  };
  for (const auto& [from, to] : cases)
    EXPECT_EQ(qvEngineClassNameFor(from), to);
}


TEST(RegistryTest, EnginesAreFoundForDescriptorClasses)
{
  // Descriptor records of names short and too long for a name built in
  // place; the long engine name is registered by a record of its own.
  const std::string longStem = "T" + std::string(140, 'x');
  // The strings are named locals so that the c_str() pointers handed to the class records below
  // stay valid until the test ends.
  const std::string longDescriptor = longStem + "Descriptor";
  const std::string longEngine = longStem + "Engine";
  // The descriptor records are never registered; only their names matter, from which the engine
  // name is derived.
  const platform::TClass sameDescriptor{"TSameDescriptor", &platform::TObject::ClassInfo};
  const platform::TClass upperDescriptor{"TSameDESCRIPTOR", &platform::TObject::ClassInfo};
  const platform::TClass otherDescriptor{"TOtherDescriptor", &platform::TObject::ClassInfo};
  const platform::TClass longDescriptorClass{longDescriptor.c_str(), &platform::TObject::ClassInfo};
  // The registry hands back the address of this local record, so it must be unregistered before
  // the test ends.
  const TqvRegisterableEngineClass longEngineClass{{longEngine.c_str(), &famA::TKeyEngine::ClassInfo},
                                                   &famA::TKeyEngine::GetRegistry};
  const TqvRegisterableEngineClass& family = famA::TKeyEngine::ClassInfo;
  // Answers follow the registrations: none before, none after.
  EXPECT_EQ(E::FindClassForDescriptor(family, sameDescriptor), nullptr);
  E::Register(famA::TSameEngine::ClassInfo);
  E::Register(longEngineClass);

  // TSameDescriptor becomes TSameEngine, which is the name registered above.
  EXPECT_EQ(E::FindClassForDescriptor(family, sameDescriptor), &famA::TSameEngine::ClassInfo);
  EXPECT_EQ(E::FindClassForDescriptor(family, upperDescriptor), &famA::TSameEngine::ClassInfo);
  // TOtherEngine exists in famA but is not registered in this test, and the derived name alone is
  // not enough.
  EXPECT_EQ(E::FindClassForDescriptor(family, otherDescriptor), nullptr);
  EXPECT_EQ(E::FindClassForDescriptor(family, longDescriptorClass), &longEngineClass);
  EXPECT_EQ(E::FindClassForDescriptor(famB::TFilterEngine::ClassInfo, sameDescriptor), nullptr);  // no registry

  E::Unregister(longEngineClass);
  // The same question was answered with a class a moment ago, so an answer kept from before the
  // removal would fail here.
  EXPECT_EQ(E::FindClassForDescriptor(family, longDescriptorClass), nullptr);
  EXPECT_EQ(E::FindClassForDescriptor(family, sameDescriptor), &famA::TSameEngine::ClassInfo);
  E::Unregister(famA::TSameEngine::ClassInfo);
  EXPECT_EQ(*famA::TKeyEngine::GetRegistry(), nullptr);
  EXPECT_EQ(E::FindClassForDescriptor(family, sameDescriptor), nullptr);
}

}  // namespace
}  // namespace qvllRegisterableEngine_test
}  // namespace quill
