/*
 * Checks how reference counting and an owner's hold together decide when an object is destroyed.
 * The test classes add to a shared counter in their destructors, and the fixture resets it before
 * each test, so the counter tells whether and how often destruction ran. An object that is not
 * owner-held goes with its last reference; an owner-held one waits until its owner drops or frees
 * it.
 */
#include "engine/foundation/qvllMemMan.h"

#include <gtest/gtest.h>

#include "engine/foundation/qvllComponent.h"
#include "platform/SysUtils.h"

namespace quill {
namespace qvllMemMan_test {
namespace {

using platform::Create;
using platform::TIntfPtr;

int gDestroyed = 0;

class TCounted : public TqvInterfacedObject {
 public:
  using TqvInterfacedObject::TqvInterfacedObject;
  ~TCounted() override { ++gDestroyed; }
  // Counts the calls of the BeforeDropOwnership hook.
  int DropNotices = 0;

 protected:
  void BeforeDropOwnership() override { ++DropNotices; }
};

// Takes and drops a reference to itself while being destroyed.
class TSelfReferencing : public TqvInterfacedObject {
 public:
  ~TSelfReferencing() override
  {
    // The count rises from 0 to 1 and falls back to 0 when the destructor body ends. That second
    // fall to zero must not start another destruction.
    TIntfPtr<TSelfReferencing> self(this);
    ++gDestroyed;
  }
};

// Takes references to itself inside its constructor.
class TCountedInCtor : public TqvInterfacedObject {
 public:
  TCountedInCtor()
  {
    // The count returns to 0 before construction has finished, which must not free the half-built
    // object.
    TIntfPtr<TCountedInCtor> self(this);
  }
};

class MemManTest : public ::testing::Test {
 protected:
  void SetUp() override { gDestroyed = 0; }
};

TEST_F(MemManTest, LastReleaseFreesAnObjectThatIsNotOwnerHeld)
{
  TCounted* obj = Create<TCounted>(false);
  EXPECT_EQ(obj->RefCount(), 0);
  obj->_AddRef();
  // _Release returns the count that is left; at 0 the object is gone and obj may no longer be
  // used.
  EXPECT_EQ(obj->_Release(), 0);
  EXPECT_EQ(gDestroyed, 1);
}

TEST_F(MemManTest, ReferencesTakenInTheConstructorDoNotFreeIt)
{
  TCountedInCtor* obj = Create<TCountedInCtor>();
  EXPECT_EQ(obj->RefCount(), 0);
  TIntfPtr<TCountedInCtor> ref(obj);
  EXPECT_EQ(obj->RefCount(), 1);
}

TEST_F(MemManTest, OwnerHeldObjectSurvivesZeroUntilOwnershipIsDropped)
{
  TCounted* obj = Create<TCounted>(true);
  {
    TIntfPtr<TCounted> ref(obj);
  }
  EXPECT_EQ(gDestroyed, 0);
  TqvInterfacedObject::DropOwnership(obj);
  EXPECT_EQ(gDestroyed, 1);
  // A null pointer is accepted and has no effect.
  TqvInterfacedObject::DropOwnership(nullptr);
}

TEST_F(MemManTest, DroppedOwnershipWithReferencesLeavesTheLastReleaseToFree)
{
  TCounted* obj = Create<TCounted>(true);
  TIntfPtr<TCounted> ref(obj);
  TqvInterfacedObject::DropOwnership(obj);
  // The raw pointer may still be used here only because ref keeps the object alive.
  EXPECT_EQ(obj->DropNotices, 1);
  EXPECT_FALSE(obj->OwnerHeld());
  EXPECT_EQ(gDestroyed, 0);
  ref.Reset();
  EXPECT_EQ(gDestroyed, 1);
}

TEST_F(MemManTest, FreeingWhileReferencedIsRefusedAndTheOwnerCanFreeLater)
{
  TCounted* obj = Create<TCounted>(true);
  TIntfPtr<TCounted> ref(obj);
  // The refused call leaves the object intact and still held by its owner, so Free succeeds once
  // the reference is gone.
  EXPECT_THROW(obj->Free(), platform::EInvalidPointer);
  EXPECT_EQ(gDestroyed, 0);
  ref.Reset();
  obj->Free();
  EXPECT_EQ(gDestroyed, 1);
}

TEST_F(MemManTest, SelfReferenceDuringDestructionDestroysOnce)
{
  TSelfReferencing* obj = Create<TSelfReferencing>();
  TIntfPtr<TSelfReferencing> ref(obj);
  ref.Reset();
  EXPECT_EQ(gDestroyed, 1);
}

TEST(PersistentTest, InterfaceCountingDoesNothing)
{
  // A local object's lifetime is set by its scope, so counting must not free it; -1 is the fixed
  // answer of both calls.
  TqvPersistent p;
  EXPECT_EQ(p._AddRef(), -1);
  EXPECT_EQ(p._Release(), -1);
  EXPECT_EQ(p.ClassName(), u"TqvPersistent");
}

}  // namespace
}  // namespace qvllMemMan_test
}  // namespace quill
