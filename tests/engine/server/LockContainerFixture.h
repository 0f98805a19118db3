// The fixture of the lock-container tests: an engine with three sessions
// (A, B, C), a database and cursors in each, and storage transactions owned
// by the sessions.
#pragma once

#include <vector>

#include "engine/server/qvsrTableLockContainer.h"
#include "tests/engine/server/ServerTestDoubles.h"
#include "tests/engine/server/ServerTestSupport.h"

namespace quill::test {

class LockContainerTest : public StorageTest {
 protected:
  static constexpr int kSessions = 3;
  static constexpr int kCursorsPerSession = 3;

  void SetUp() override
  {
    StorageTest::SetUp();
    // Conflicts of the test's own thread are refused at once.
    TimeoutStart(0);
    fEngine = StartTestEngine();
    for (int s = 0; s < kSessions; ++s) {
      TTestSession* session = OpenTestSession(*fEngine, s == 0 ? u"alice" : u"", u"");
      fSessions.push_back(session);
      TTestDatabase* database = OpenTestDatabase(*session);
      for (int c = 0; c < kCursorsPerSession; ++c)
        fCursors.push_back(OpenTestCursor(*database));
    }
  }
  void TearDown() override
  {
    fTransactions.clear();
    fEngine.reset();
    StorageTest::TearDown();
  }

  // Cursor aIndex of session aSession.
  TqvAbstractCursor* Cursor(int aSession, int aIndex = 0) const
  {
    return fCursors[static_cast<size_t>(aSession * kCursorsPerSession + aIndex)];
  }
  TqvBaseTransaction* NewSessionTransaction(int aSession)
  {
    fTransactions.emplace_back(platform::Create<TTestTransaction>(fManager.get(), false, fSessions[size_t(aSession)]));
    return fTransactions.back().get();
  }

  TEnginePtr fEngine;
  std::vector<TTestSession*> fSessions;
  std::vector<TqvAbstractCursor*> fCursors;
  std::vector<TTransactionPtr> fTransactions;
  TqvTableLockContainer fContainer;
};

}  // namespace quill::test
