#include "engine/storage/engines/qvsrRefIntegrityEngineBase.h"

#include <memory>

#include <gtest/gtest.h>

#include "RuleTestDoubles.h"
#include "engine/foundation/schema/qvsdDataDictionaryRefInt.h"
#include "engine/storage/engines/qvsrSqlEngineBase.h"
#include "tests/engine/foundation/schema/SchemaTestSupport.h"

namespace quill {
namespace qvsrRefIntegrityEngineBase_test {
namespace {

using test::Catch;

// Stands in for the server engine's engine: keeps what it was made with and
// answers Notify with a set code.
class TqvRefIntegrityEngine : public TqvBaseRefIntegrityEngine {
  QV_CLASS_META(TqvRefIntegrityEngine, TqvRefIntegrityEngineClass)
 public:
  TqvRefIntegrityEngine(TqvBaseCustomDescriptor* aDescriptor, IqvRuleCursor* aCursor)
      : TqvBaseRefIntegrityEngine(aDescriptor, aCursor), Descriptor(aDescriptor), Cursor(aCursor)
  {
  }
  TqvErrorCode Notify(int32_t aEvent, bool, std::span<const platform::TVarRec> aArgs) override
  {
    // Only event 7 with exactly two arguments gives qvErrInUse, so the result shows that both the
    // event and the argument list arrived.
    return aEvent == 7 && aArgs.size() == 2 ? qvErrInUse : 0;
  }

  // Kept only for comparison with what the test passed in; neither object is owned here.
  TqvBaseCustomDescriptor* Descriptor;
  IqvRuleCursor* Cursor;
};

QV_IMPLEMENT_ENGINE_CLASS(TqvRefIntegrityEngine, TqvBaseRefIntegrityEngine, TqvRefIntegrityEngineClass,
                          &qvRefIntegrityEngineFactory<TqvRefIntegrityEngine>)

struct TFree {
  void operator()(TqvBaseRefIntegrityEngine* aEngine) const { aEngine->Free(); }
};
using TEnginePtr = std::unique_ptr<TqvBaseRefIntegrityEngine, TFree>;

class RefIntegrityEngineBase : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The server engine's class of the same name is registered at
    // start-up: the stand-in takes its place for the test.
    fServerClass = TqvBaseRegisterableEngine::FindClassByName(TqvBaseRefIntegrityEngine::ClassInfo,
                                                              u"TqvRefIntegrityEngine");
    // Null means that no class of that name was registered; then there is nothing to take out now
    // or to put back in TearDown.
    if (fServerClass)
      TqvBaseRegisterableEngine::Unregister(*fServerClass);
    TqvBaseRegisterableEngine::Register(TqvRefIntegrityEngine::ClassInfo);
    dict = test::NewDictionary();
    dict->GetFieldsDescriptor()->AddField(u"ID", u"", qvtInt32, 0, 0, true);
  }
  void TearDown() override
  {
    TqvBaseRegisterableEngine::Unregister(TqvRefIntegrityEngine::ClassInfo);
    if (fServerClass)
      TqvBaseRegisterableEngine::Register(*fServerClass);
  }

  const TqvRegisterableEngineClass* fServerClass = nullptr;

  std::unique_ptr<TqvDataDictionary> dict;
  test::TTestRuleCursor cursor;
};

TEST_F(RefIntegrityEngineBase, ATableWithReferencesGetsTheEngineOfItsDescriptorClass)
{
  // A table without a reference descriptor is no error: the result is null, as it is for a null
  // descriptor.
  EXPECT_EQ(TqvBaseRefIntegrityEngine::CreateForTable(dict.get(), &cursor), nullptr);
  EXPECT_EQ(TqvBaseRefIntegrityEngine::CreateForDescriptor(nullptr, &cursor), nullptr);

  // Adds the descriptor to the table, so the same call that returned null above now makes an
  // engine.
  TqvRefIntegrityDescriptor* refs = EnsureRefIntegrityDescriptor(dict.get());
  TEnginePtr engine(TqvBaseRefIntegrityEngine::CreateForTable(dict.get(), &cursor));
  auto* made = platform::As<TqvRefIntegrityEngine>(engine.get());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->Descriptor, refs);
  EXPECT_EQ(made->Cursor, &cursor);
  EXPECT_EQ(engine->Notify(7, true, {}), 0);
  const platform::TVarRec args[] = {1, u"x"};
  EXPECT_EQ(engine->Notify(7, true, args), qvErrInUse);
}

TEST_F(RefIntegrityEngineBase, AnUnregisteredEngineClassIsRefused)
{
  // Both descriptors lead to an engine class that is not registered, but to different ones, and
  // the message has to name the right one.
  struct TCase {
    bool Plain;  // a "RefIntegrity" descriptor of the base custom class
    const char* Message;
  };
  for (const TCase& c : {TCase{false, "Unknown RefIntegrity engine: \"TqvRefIntegrityEngine\""},
                         TCase{true, "Unknown RefIntegrity engine: \"TqvBaseCustomEngine\""}}) {
    // Each case needs a fresh table, or the second would still hold the descriptor of the first.
    auto table = test::NewDictionary();
    if (c.Plain)
      table->GetCustomDescsDescriptor()->AddCustomDescriptor(u"RefIntegrity");
    else
      EnsureRefIntegrityDescriptor(table.get());
    // The class is missing only around the one call. Catch hands the exception back as a value, so
    // the Register below is reached and TearDown finds the class in place.
    TqvBaseRegisterableEngine::Unregister(TqvRefIntegrityEngine::ClassInfo);
    auto e = Catch([&] { TEnginePtr(TqvBaseRefIntegrityEngine::CreateForTable(table.get(), &cursor)); });
    TqvBaseRegisterableEngine::Register(TqvRefIntegrityEngine::ClassInfo);
    EXPECT_EQ(e.Code, qvErrUnknownSubEngine);
    EXPECT_EQ(e.Message, c.Message);
    EXPECT_EQ(e.ClassName, std::string("EqvBaseRefIntegrityEngineException"));
  }
}

// An SQL engine as the server engine drives it.
class TTestSqlEngine : public TqvBaseSqlEngine {
  QV_COMPONENT(TTestSqlEngine)
 public:
  using TqvBaseSqlEngine::TqvBaseSqlEngine;
  void ReleaseLogObjects() override { ++Released; }
  TqvErrorCode CreateStatement(TqvServerDatabase*, platform::TObject*& aStatement, int32_t aTimeout) override
  {
    aStatement = nullptr;
    // A negative timeout selects the failure; the statement is set to null either way.
    return aTimeout < 0 ? qvErrNotSupported : 0;
  }
  int Released = 0;
};

QV_IMPLEMENT_COMPONENT(TTestSqlEngine, TqvBaseSqlEngine)

TEST(SqlEngineBase, AStateComponentRaisingItsOwnException)
{
  TTestSqlEngine* engine = platform::Create<TTestSqlEngine>(nullptr);
  // The calls below go through the base class, so they reach the overrides by virtual dispatch;
  // Released is read through engine, which has the derived type.
  TqvBaseSqlEngine* base = engine;
  base->Open();
  EXPECT_EQ(base->State(), qvsStarted);
  platform::TObject* statement = nullptr;
  EXPECT_EQ(base->CreateStatement(nullptr, statement, -1), qvErrNotSupported);
  base->ReleaseLogObjects();
  EXPECT_EQ(engine->Released, 1);
  // The exception must carry the SQL engine's own class name, not that of a more general one.
  auto e = Catch([&] { base->RaiseError(qvErrNotSupported); });
  EXPECT_EQ(e.ClassName, std::string("EqvBaseSqlEngineException"));
  engine->Free();
}

}  // namespace
}  // namespace qvsrRefIntegrityEngineBase_test
}  // namespace quill
