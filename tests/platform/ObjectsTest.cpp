/*
 * Builds a small class tree whose class records carry an extra function pointer, then checks what
 * the records answer about names, ancestry and inherited class functions. QV_CLASS_META declares a
 * class's record, and QV_IMPLEMENT_CLASS_META ties it to its parent and fills in the function. The
 * last test covers creation, a refused Assign and freeing.
 */
#include "platform/Objects.h"

#include <gtest/gtest.h>

#include "platform/SysUtils.h"

namespace quill::platform {
namespace Objects_test {
namespace {

// Holding the function as a pointer in the record lets a call depend on an object's actual class,
// which a plain static function cannot do.
struct TFamilyClass : TClass {
  int (*Answer)();
};

class TAnimal : public TPersistent {
  QV_CLASS_META(TAnimal, TFamilyClass)
 public:
  static int Answer() { return 1; }
  int Hooks = 0;
  // Counting instead of setting a flag would also reveal a second call.
  void AfterConstruction() override { Hooks += 1; }
};

class TDog : public TAnimal {
  QV_CLASS_META(TDog, TFamilyClass)
};

class TPuppy : public TDog {
  QV_CLASS_META(TPuppy, TFamilyClass)
 public:
  static int Answer() { return 3; }
};

class TCat : public TAnimal {
  QV_CLASS_META(TCat, TFamilyClass)
};

// TDog and TCat declare no Answer, so &TDog::Answer finds TAnimal's by normal name lookup and
// their records return 1.
QV_IMPLEMENT_CLASS_META(TAnimal, TPersistent, TFamilyClass, &TAnimal::Answer)
QV_IMPLEMENT_CLASS_META(TDog, TAnimal, TFamilyClass, &TDog::Answer)
QV_IMPLEMENT_CLASS_META(TPuppy, TDog, TFamilyClass, &TPuppy::Answer)
QV_IMPLEMENT_CLASS_META(TCat, TAnimal, TFamilyClass, &TCat::Answer)

TEST(ObjectsTest, ClassRecordsGiveNamesInheritanceAndInheritedClassFunctions)
{
  TPuppy puppy;
  const TClass& cls = puppy.ClassType();
  EXPECT_EQ(cls.ClassName(), u"TPuppy");
  EXPECT_TRUE(puppy.InheritsFrom(TAnimal::ClassInfo));
  EXPECT_TRUE(puppy.Is<TPersistent>());
  EXPECT_FALSE(TAnimal::ClassInfo.InheritsFrom(TDog::ClassInfo));
  EXPECT_TRUE(cls.ClassNameIs(u"tpUPPY"));
  EXPECT_FALSE(cls.ClassNameIs(u"TPupp"));
  // A class that does not declare the class function inherits its parent's.
  EXPECT_EQ(TDog::ClassInfo.Answer(), 1);
  // ClassType returns the base record type. The downcast holds because TPuppy's record was
  // declared as a TFamilyClass.
  EXPECT_EQ(static_cast<const TFamilyClass&>(cls).Answer(), 3);
  TPersistent* p = &puppy;
  EXPECT_EQ(As<TDog>(p), &puppy);
  TAnimal animal;
  p = &animal;
  // A cast to a class the object does not have gives null and does not throw.
  EXPECT_EQ(As<TDog>(p), nullptr);
}

// Classes at every depth of one tree, each asked about the others: the
// first question makes a class's ancestry, the second reads it.
TEST(ObjectsTest, InheritsFromAnswersForClassesAtEveryDepth)
{
  const TClass& object = TObject::ClassInfo;
  const TClass& persistent = TPersistent::ClassInfo;
  const TClass& animal = TAnimal::ClassInfo;
  const TClass& dog = TDog::ClassInfo;
  const TClass& puppy = TPuppy::ClassInfo;
  const TClass& cat = TCat::ClassInfo;
  const struct {
    const TClass& Class;
    const TClass& Other;
    bool Inherits;
  } cases[] = {
      {cat, animal, true},        {cat, dog, false},          {puppy, cat, false},
      {puppy, puppy, true},       {puppy, dog, true},         {puppy, animal, true},
      {puppy, persistent, true},  {puppy, object, true},      {dog, puppy, false},
      {animal, puppy, false},     {object, persistent, false}, {object, object, true},
      {persistent, object, true}, {dog, cat, false},
  };
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases)
      EXPECT_EQ(c.Class.InheritsFrom(c.Other), c.Inherits) << c.Class.Name << " from " << c.Other.Name;
}

TEST(ObjectsTest, CreateRunsAfterConstructionAndAssignBetweenStrangersFails)
{
  TDog* dog = Create<TDog>();
  EXPECT_EQ(dog->Hooks, 1);
  TAnimal other;
  try {
    dog->Assign(&other);
    FAIL() << "Assign must refuse an unrelated source";
  } catch (const EConvertError& e) {
    // The message has to name both classes, the source and the target.
    EXPECT_NE(e.Message().find(u"TAnimal"), std::u16string::npos);
    EXPECT_NE(e.Message().find(u"TDog"), std::u16string::npos);
  }
  FreeAndNil(dog);
  EXPECT_EQ(dog, nullptr);
  // Freeing null is allowed and does nothing.
  FreeObject(nullptr);
}

}  // namespace
}  // namespace Objects_test
}  // namespace quill::platform
