// Shutdown of Tasklore on the dataset layer's server doubles: the current
// task written back before the task table closes, the pack of the task
// table, the layout and the window placement stored and restored at the
// next start, and SIGTERM closing through the same path.
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QSplitter>

#include "app/Settings.h"
#include "app/Termination.h"
#include "app/tasklist/DBTodoList.h"
#include "app/tasklist/TodoListView.h"
#include "tests/app/support/AppStartFixture.h"
#include "tests/engine/server/ServerTestDoubles.h"

namespace tasklore {
namespace Shutdown_test {
namespace {

using Strings = std::vector<std::u16string>;

class ShutdownTest : public test::AppStartFixture {
 protected:
  std::u16string Stored(std::u16string_view aSection, std::u16string_view aKey) const
  {
    // Reads the file itself rather than the program's settings; the marker stands for a key that
    // was not written.
    return ReadIniString(aSection, aKey, u"<fehlt>", Text(DataHome() / "tasklore.ini"));
  }
};

TEST_F(ShutdownTest, CloseWritesTheCurrentTaskBackThenPacksTheTaskTable)
{
  CreateTasks(16, {{u"{A}", u"Eins"}, {u"{B}", u"Zwei"}});
  TfrmMain& window = Window();
  window.FormCreate();
  TDBTodoList& list = window.todolist();
  ASSERT_EQ(list.Items().Count(), 2);
  // Makes the second task the current one, since closing writes back the current task.
  list.SetItemIndex(1);
  // A change the list holds but has not written yet.
  list.Items()[1].SetSubject(u"Zwei geändert");
  window.close();

  EXPECT_EQ(Column(u"tasklore", u"subject"), (Strings{u"Eins", u"Zwei geändert"}));
  EXPECT_EQ(Server().Packs, Strings{u"tasklore"});
  // The fixture's data module outlives the close, so the table can still be examined: it is
  // closed, yet still set to exclusive.
  EXPECT_FALSE(fData->tbtodo().Active());
  EXPECT_TRUE(fData->tbtodo().Exclusive());
  // The placement is saved.
  EXPECT_NE(Stored(u"Form1", u"Right"), u"<fehlt>");
  EXPECT_EQ(Stored(u"Form1", u"Maximized"), u"0");
  // Destroying the window closes the other tables and packs nothing more.
  fWindow.reset();
  EXPECT_FALSE(fData->tableAdressen().Active());
  EXPECT_FALSE(fData->TableNotes().Active());
  EXPECT_EQ(Server().Packs.size(), 1u);
}

// A pack running on a thread of its own for a while, as the server's pack
// task does.
class TPackTask final : public quill::test::TTestTaskInfo {
 public:
  TPackTask(quill::TqvAbstractSession* aSession, std::atomic<bool>& aFreed)
      : TTestTaskInfo(aSession), fFreed(aFreed), fWorker([this] {
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          fDone = true;
        })
  {
  }
  ~TPackTask() override
  {
    // Joining comes first: the worker still writes fDone, and destroying a std::thread that is
    // joinable would terminate the process.
    fWorker.join();
    fFreed = true;
  }
  quill::TqvErrorCode GetStatus(bool& aFinished, quill::TqvTaskStatus& aStatus) override
  {
    aFinished = fDone;
    aStatus = {};
    aStatus.Finished = fDone;
    ++Polls;
    return 0;
  }
  std::atomic<int> Polls{0};

 private:
  // Refers to a flag owned by the test, which can therefore still be read once the task is gone.
  std::atomic<bool>& fFreed;
  std::atomic<bool> fDone{false};
  // Must stay the last member. Members are initialized in declaration order and the thread starts
  // running at once, so fDone has to exist before it.
  std::thread fWorker;
};

TEST_F(ShutdownTest, TheCloseReturnsOnlyAfterThePackHasFinished)
{
  std::atomic<bool> freed{false};
  TPackTask* task = nullptr;
  fEngine->PackTask = [&](quill::TqvAbstractSession* aSession) {
    task = quill::platform::Create<TPackTask>(aSession, freed);
    return task;
  };
  Window().FormCreate();
  auto started = std::chrono::steady_clock::now();
  Window().close();
  // The worker sleeps 150 ms, so a close that did not wait for it would come back well before the
  // 140 ms limit, which leaves a little slack.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(140));
  // Compared with null and nothing more: the object has been freed by now, so the pointer must not
  // be followed.
  EXPECT_NE(task, nullptr);
  // The task ran to its end and its record was freed by the close.
  EXPECT_TRUE(freed);
  EXPECT_EQ(Server().Packs, Strings{u"tasklore"});
}

TEST_F(ShutdownTest, LayoutAndPlacementStoredAtShutdownAreRestoredAtTheNextStart)
{
  {
    TfrmMain& window = Window();
    window.FormCreate();
    window.setGeometry(40, 50, 900, 640);
    window.show();
    QApplication::processEvents();
    // Sets the first pane and gives the second what remains, so the total is unchanged and the
    // splitter has no reason to rescale. With panes of 400 and 500, a first size of 300 leaves
    // 600. It runs after the window is shown and events are processed, when the panes have their
    // real sizes.
    auto place = [](QSplitter& aSplitter, int aFirst) {
      QList<int> sizes = aSplitter.sizes();
      aSplitter.setSizes({aFirst, sizes[0] + sizes[1] - aFirst});
    };
    place(window.Splitter(), 300);
    place(window.Splitter2(), 210);
    window.todolist1().header()->resizeSection(0, 133);
    QApplication::processEvents();
    window.close();
    fWindow.reset();
  }
  EXPECT_EQ(Stored(u"Form1", u"Left"), u"40");
  EXPECT_EQ(Stored(u"Form1", u"Top"), u"50");
  // Right and bottom are stored as position plus size: 40 + 900 = 940 and 50 + 640 = 690.
  // QRect::right() would give 939.
  EXPECT_EQ(Stored(u"Form1", u"Right"), u"940");
  EXPECT_EQ(Stored(u"Form1", u"Bottom"), u"690");
  EXPECT_EQ(Stored(u"Splitter", u"Position"), u"300");
  // One splitter position is stored under two sections: 300 here and under Splitter, and 210 under
  // both Splitter2 and Notizen.
  EXPECT_EQ(Stored(u"Todolist1", u"Position"), u"300");
  EXPECT_EQ(Stored(u"Splitter2", u"Position"), u"210");
  EXPECT_EQ(Stored(u"Notizen", u"Grid_breite"), u"210");
  EXPECT_NE(Stored(u"Notizen", u"Memo_links"), u"<fehlt>");
  EXPECT_EQ(Stored(u"Spalten", u"0"), u"133");

  MarkExistingInstallation(DataHome());
  Restart();
  TfrmMain& window = Window();
  window.FormCreate();
  window.show();
  // Lets the layout settle before the geometry and pane sizes are read.
  QApplication::processEvents();
  EXPECT_EQ(window.geometry(), QRect(40, 50, 900, 640));
  EXPECT_EQ(window.Splitter().sizes().value(0), 300);
  EXPECT_EQ(window.Splitter2().sizes().value(0), 210);
}

TEST_F(ShutdownTest, AMaximizedWindowStoresItsNormalPlacementAndComesBackMaximized)
{
  {
    TfrmMain& window = Window();
    window.FormCreate();
    // The normal placement is set before maximizing, because this is what the file must hold
    // afterwards: left 60 and right 60 + 800 = 860, not the extent of the screen.
    window.setGeometry(60, 70, 800, 600);
    window.show();
    QApplication::processEvents();
    window.showMaximized();
    QApplication::processEvents();
    window.close();
    fWindow.reset();
  }
  EXPECT_EQ(Stored(u"Form1", u"Maximized"), u"1");
  EXPECT_EQ(Stored(u"Form1", u"Left"), u"60");
  EXPECT_EQ(Stored(u"Form1", u"Right"), u"860");
  MarkExistingInstallation(DataHome());
  Restart();
  Window().FormCreate();
  // The window has not been shown here, so FormCreate alone has to restore the maximized state.
  EXPECT_TRUE(Window().windowState().testFlag(Qt::WindowMaximized));
}

TEST_F(ShutdownTest, SigtermClosesTheWindowThroughTheNormalPath)
{
  TfrmMain& window = Window();
  window.FormCreate();
  window.show();
  // An assertion, because without a handler the signal raised next would end the whole test
  // process.
  ASSERT_TRUE(CloseOnTermination(window));
  std::raise(SIGTERM);
  QElapsedTimer timer;
  timer.start();
  // The close is awaited by running the event loop in slices of up to 50 ms. The five-second limit
  // turns a close that never comes into a failed check instead of a hang.
  while (window.isVisible() && timer.elapsed() < 5000)
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  EndCloseOnTermination();
  EXPECT_FALSE(window.isVisible());
  // The same traces an ordinary close leaves: one pack of the task table and a stored placement.
  EXPECT_EQ(Server().Packs, Strings{u"tasklore"});
  EXPECT_NE(Stored(u"Form1", u"Left"), u"<fehlt>");
}

}  // namespace
}  // namespace Shutdown_test
}  // namespace tasklore
