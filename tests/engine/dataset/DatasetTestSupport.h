// Shared pieces of the dataset-layer component tests: catching the layer's
// error, counting beeps, and a fixture with a started double engine and a
// session on it (or on a real engine).
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbSession.h"
#include "platform/Beep.h"
#include "tests/engine/dataset/DatasetRealEngine.h"
#include "tests/engine/dataset/DatasetServerDoubles.h"

namespace quill::test {

// What an operation raised as EqvDatabaseError.
struct TRaised {
  bool Raised = false;
  TqvErrorCode Code = 0;
  std::u16string Message;
};

template <class F>
TRaised CatchDatabaseError(F&& aOperation)
{
  try {
    aOperation();
  } catch (const EqvDatabaseError& e) {
    return {true, e.GetErrorCode(), e.Message()};
  }
  return {};
}

// Components freed through Free().
template <class T>
using TComponentPtr = std::unique_ptr<T, platform::TFreeObject>;

template <class T, class... Args>
TComponentPtr<T> MakeComponent(Args&&... aArgs)
{
  return TComponentPtr<T>(platform::Create<T>(std::forward<Args>(aArgs)...));
}

// Hears when a component is freed.
class TFreeWatcher : public platform::TComponent {
 public:
  explicit TFreeWatcher(platform::TComponent* aWatched) : platform::TComponent(nullptr)
  {
    aWatched->FreeNotification(this);
  }
  void Notification(platform::TComponent* aComponent, platform::TOperation aOperation) override
  {
    if (aOperation == platform::opRemove)
      Freed = true;
    platform::TComponent::Notification(aComponent, aOperation);
  }
  bool Freed = false;
};

// A started double engine accepting "anna"/"geheim" and a session component
// named "Session1" on it (not opened). Beeps are counted. UseRealEngine()
// moves the session to a real engine.
class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override
  {
    sBeeps = 0;
    fOldBeep = platform::SetBeepHandler([] { ++sBeeps; });
    fEngine = StartDsEngine();
    fEngine->AcceptedUser = u"anna";
    fEngine->AcceptedPassword = u"geheim";
    fSession = MakeComponent<TqvSession>(nullptr);
    fSession->SetName(u"Session1");
    fSession->SetServerEngine(fEngine.get());
    fSession->SetUserName(u"anna");
    fSession->SetPassword(u"geheim");
  }
  void TearDown() override
  {
    fSession.reset();
    fEngine.reset();
    platform::SetBeepHandler(fOldBeep);
    EqvBaseException::StorePendingError(0, u"");
    fReal.reset();
  }

  // Puts the session on a started real engine over a temporary folder of
  // its own (fReal), freed after the session and the double engine: aEngine
  // (made by the caller, owned from now on) or a TqvServerEngine. The
  // double engine stays.
  TRealDatasetFolder& UseRealEngine(TqvServerEngine* aEngine = nullptr)
  {
    auto real = std::make_unique<TRealDatasetFolder>(aEngine);
    fSession->SetServerEngine(real->Engine());
    fReal = std::move(real);
    return *fReal;
  }

  TServerRecord& Record() { return fEngine->Record; }
  int32_t LiveServerSessions() const { return fEngine->ObjectCount(TqvServerObjectKind::Session); }

  static inline int sBeeps = 0;
  platform::TBeepHandler fOldBeep = nullptr;
  TDsEnginePtr fEngine;
  TComponentPtr<TqvSession> fSession;
  std::unique_ptr<TRealDatasetFolder> fReal;
};

}  // namespace quill::test
