/*
 * Exercises one shared table of classes that is searched by name without regard to letter case.
 * GetClass answers nullptr for an unknown name where FindClass throws. The steps build on each
 * other: the name must be unknown at the start, and the last UnRegisterClass makes it unknown
 * again.
 */
#include "platform/ClassRegistry.h"

#include <gtest/gtest.h>

namespace quill::platform {
namespace ClassRegistry_test {
namespace {

// Two classes of the same name in different namespaces.
namespace a {
class TRegItem : public TPersistent {
  QV_CLASS(TRegItem)
};
QV_IMPLEMENT_CLASS(TRegItem, TPersistent)
}  // namespace a
namespace b {
class TRegItem : public TPersistent {
  QV_CLASS(TRegItem)
};
QV_IMPLEMENT_CLASS(TRegItem, TPersistent)
}  // namespace b

TEST(ClassRegistryTest, RegisteredClassesAreFoundByNameAndDuplicateNamesRefused)
{
  EXPECT_EQ(GetClass(u"TRegItem"), nullptr);
  EXPECT_THROW(FindClass(u"TRegItem"), EClassNotFound);

  RegisterClass(a::TRegItem::ClassInfo);
  RegisterClass(a::TRegItem::ClassInfo);  // the same class again: nothing happens
  EXPECT_EQ(GetClass(u"tregitem"), &a::TRegItem::ClassInfo);
  EXPECT_EQ(&FindClass(u"TREGITEM"), &a::TRegItem::ClassInfo);

  try {
    // Both classes carry the bare name TRegItem, without the namespace, so the second one
    // collides.
    RegisterClass(b::TRegItem::ClassInfo);
    FAIL() << "another class under a registered name was accepted";
  } catch (const EFilerError& e) {
    EXPECT_EQ(e.Message(), u"Eine Klasse mit der Bezeichnung TRegItem existiert bereits");
  }
  EXPECT_EQ(GetClass(u"TRegItem"), &a::TRegItem::ClassInfo);

  // Removal goes by the class and not by its name, so the entry of the first class survives.
  UnRegisterClass(b::TRegItem::ClassInfo);  // not registered: ignored
  EXPECT_EQ(GetClass(u"TRegItem"), &a::TRegItem::ClassInfo);
  UnRegisterClass(a::TRegItem::ClassInfo);
  EXPECT_EQ(GetClass(u"TRegItem"), nullptr);
  try {
    FindClass(u"TRegItem");
    FAIL();
  } catch (const EClassNotFound& e) {
    EXPECT_EQ(e.Message(), u"Klasse TRegItem nicht gefunden");
  }
}

}  // namespace
}  // namespace ClassRegistry_test
}  // namespace quill::platform
