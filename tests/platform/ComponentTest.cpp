/*
 * Watches components report insertion, removal and destruction through TRecorder, which writes
 * what it hears into a log held by the test. An owner frees its components, passes notices on to
 * them and drops one that is freed by itself. The logs are compared as whole sequences, so the
 * order of steps inside TComponent is under test too; log.clear() cuts off the lines of the setup.
 */
#include "platform/Component.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quill::platform {
namespace Component_test {

// Records what it hears into a shared log, so that the log survives it.
class TRecorder : public TComponent {
  QV_CLASS(TRecorder)
 public:
  // The log is borrowed and must outlive the component, since the destructor still writes to it.
  TRecorder(TComponent* aOwner, std::vector<std::string>* aLog, std::string aTag)
      : TComponent(aOwner), fLog(aLog), fTag(std::move(aTag))
  {
  }
  ~TRecorder() override { fLog->push_back(fTag + " freed"); }

  // Logs ahead of the inherited call, so the line shows the state in which the component arrives:
  // not yet destroying when freed directly, already destroying when its owner takes it down.
  void BeforeDestruction() override
  {
    fLog->push_back(fTag + " before destruction, destroying " + (InState(csDestroying) ? "already" : "not yet"));
    TComponent::BeforeDestruction();
  }

  // The cast gives null once the sender's TRecorder part is gone, so a component that is already
  // in its base destructor appears as a question mark. The entry is made before the inherited call
  // passes the notice on, which puts an owner ahead of its components in the log.
  void Notification(TComponent* aComponent, TOperation aOperation) override
  {
    auto* other = As<TRecorder>(aComponent);
    fLog->push_back(fTag + (aOperation == opInsert ? " hears insert of " : " hears remove of ") +
                    (other ? other->fTag : std::string("?")));
    TComponent::Notification(aComponent, aOperation);
  }

  std::vector<std::string>* fLog;
  std::string fTag;
};

QV_IMPLEMENT_CLASS(TRecorder, TComponent)

namespace {

using Log = std::vector<std::string>;

TEST(ComponentTest, OwnerHearsOfCompleteComponentsAndFreesThemLastFirst)
{
  Log log;
  auto* owner = Create<TRecorder>(nullptr, &log, "owner");
  auto* a = Create<TRecorder>(owner, &log, "a");
  auto* b = Create<TRecorder>(owner, &log, "b");
  EXPECT_EQ(owner->ComponentCount(), 2);
  EXPECT_EQ(owner->Components(1), b);
  EXPECT_EQ(b->ComponentIndex(), 1);
  EXPECT_EQ(a->Owner(), owner);
  EXPECT_EQ(a->GetOwner(), owner);
  EXPECT_THROW(owner->Components(2), EListError);
  // The insert notice reaches the owner and, through it, its components;
  // the new component is already of its own class.
  EXPECT_EQ(log, (Log{"owner hears insert of a", "a hears insert of a", "owner hears insert of b",
                      "b hears insert of b", "a hears insert of b"}));

  log.clear();
  // The owner's own destructor body runs first, and its components go in the base part. By then
  // the owner is no longer a TRecorder, so it logs no remove notices. Both component pointers are
  // dead afterwards.
  owner->Free();
  EXPECT_EQ(log, (Log{"owner before destruction, destroying not yet", "owner freed",
                      "b before destruction, destroying already", "b freed",
                      "a before destruction, destroying already", "a freed"}));
}

TEST(ComponentTest, AFreedComponentLeavesItsOwner)
{
  Log log;
  auto* owner = Create<TRecorder>(nullptr, &log, "owner");
  auto* a = Create<TRecorder>(owner, &log, "a");
  auto* b = Create<TRecorder>(owner, &log, "b");
  log.clear();
  // The owner is alive this time, so it hears of the removal and passes it on to b, whose index
  // closes up from 1 to 0.
  a->Free();
  EXPECT_EQ(log, (Log{"a before destruction, destroying not yet", "a freed", "owner hears remove of ?",
                      "b hears remove of ?"}));
  EXPECT_EQ(owner->ComponentCount(), 1);
  EXPECT_EQ(owner->Components(0), b);
  EXPECT_EQ(b->ComponentIndex(), 0);

  // Moving a component to another owner.
  auto* other = Create<TComponent>(nullptr);
  // No removal is needed beforehand: inserting also takes b out of its former owner, which would
  // otherwise free it a second time.
  other->InsertComponent(b);
  EXPECT_EQ(owner->ComponentCount(), 0);
  EXPECT_EQ(b->Owner(), other);
  other->Free();  // frees b
  log.clear();
  owner->Free();
  EXPECT_EQ(log, (Log{"owner before destruction, destroying not yet", "owner freed"}));
}

TEST(ComponentTest, FreeNotificationsReachComponentsOfOtherOwners)
{
  Log log;
  auto* x = Create<TRecorder>(nullptr, &log, "x");
  auto* y = Create<TRecorder>(nullptr, &log, "y");
  auto* z = Create<TRecorder>(nullptr, &log, "z");
  x->FreeNotification(y);
  x->FreeNotification(z);
  x->FreeNotification(z);  // asked twice, told once
  EXPECT_TRUE(x->InState(csFreeNotification));
  // One removal cancels both requests, since they are not counted, and z stays silent below.
  x->RemoveFreeNotification(z);
  log.clear();
  x->Free();
  EXPECT_EQ(log, (Log{"x before destruction, destroying not yet", "x freed", "y hears remove of ?"}));

  // The link is mutual: freeing the listener first leaves nothing behind.
  auto* p = Create<TRecorder>(nullptr, &log, "p");
  p->FreeNotification(y);
  // This must also strike y from p's list, or p would later notify a dead object.
  y->Free();
  log.clear();
  p->Free();
  EXPECT_EQ(log, (Log{"p before destruction, destroying not yet", "p freed"}));
  z->Free();
}

TEST(ComponentTest, NamesAreIdentifiersUniqueWithinTheOwner)
{
  auto* owner = Create<TComponent>(nullptr);
  auto* a = Create<TComponent>(owner);
  auto* b = Create<TComponent>(owner);
  a->SetName(u"Engine1");
  EXPECT_EQ(owner->FindComponent(u"ENGINE1"), a);
  // b has no name yet, but an empty search text must not match it.
  EXPECT_EQ(owner->FindComponent(u""), nullptr);
  try {
    b->SetName(u"engine1");
    FAIL() << "duplicate name accepted";
  } catch (const EComponentError& e) {
    EXPECT_EQ(e.Message(), u"Eine Komponente mit der Bezeichnung engine1 existiert bereits");
  }
  a->SetName(u"ENGINE1");  // the same component may change letter case
  EXPECT_EQ(a->Name(), u"ENGINE1");
  // A leading digit, a blank, a letter outside ASCII and a hyphen each break the rule; _b2 below
  // shows that an underscore may lead and digits may follow.
  for (const char16_t* bad : {u"1st", u"a b", u"na\u00EFve", u"x-y"}) {
    try {
      b->SetName(bad);
      ADD_FAILURE() << "invalid name accepted";
    } catch (const EComponentError& e) {
      EXPECT_EQ(e.Message(), Format(u"'%s' ist kein g\u00FCltiger Komponentenname", {bad}));
    }
  }
  b->SetName(u"_b2");
  // The empty name is exempt from the identifier rule.
  b->SetName(u"");
  EXPECT_EQ(b->Name(), u"");
  owner->Free();
}

TEST(ComponentTest, StateFlagsFollowLoadingUpdatingAndDesigning)
{
  auto* owner = Create<TComponent>(nullptr);
  auto* a = Create<TComponent>(owner);
  owner->SetDesigning(true);
  EXPECT_TRUE(a->InState(csDesigning));
  auto* b = Create<TComponent>(owner);
  EXPECT_TRUE(b->InState(csDesigning));  // new components take the owner's edit mode
  // The second argument keeps the change from reaching the owned components.
  owner->SetDesigning(false, false);
  EXPECT_FALSE(owner->InState(csDesigning));
  EXPECT_TRUE(b->InState(csDesigning));

  a->Loading();
  a->Updating();
  EXPECT_TRUE(a->InState(csLoading | csUpdating));
  a->Loaded();
  EXPECT_FALSE(a->InState(csLoading));
  EXPECT_TRUE(a->InState(csUpdating));
  a->Updated();
  // Compares the whole set: Loaded and Updated have each cleared their own flag, and design mode
  // remains.
  EXPECT_EQ(a->ComponentState(), csDesigning);
  owner->Free();
}

}  // namespace
}  // namespace Component_test
}  // namespace quill::platform
