// Server tasks: the thread that runs a background task (pack, restructure,
// copy, index rebuild, recovery, record count), the way a task is started,
// and the small tasks of the cursor (a finished do-nothing task and the
// record count).
//
// A task record (TqvServerTaskInfo, qvsrServerSession.h) is made by an
// inner operation under the session lock. After the lock is left the
// starter (qvStartServerTask) marks it threaded, makes its
// TqvServerTaskThread and waits up to 2,000 ms for the task's event, which
// the task signals when its Execute begins. The record owns the thread and
// joins it when it goes (after a cancel request) or when its session is
// torn down.
//
// The thread runs the task without an operation deadline (TimeoutStart(0)
// inside a time-out nesting, so inner operations keep it) and is registered
// with its session's lock as a task thread while it runs: the task takes
// the session lock only around each step of its work (TqvTaskSessionStep),
// and callers of the session meeting it wait for that step
// (qvsrTimeoutHandling.h).
#pragma once

#include <cstdint>

#include "engine/server/qvllThread.h"
#include "engine/server/qvsrServerSession.h"

namespace quill {

class TqvAbstractSession;
class TqvServerGetRecCountTaskInfo;

// The thread of one task. Its start-up calls the task's Initialize (a
// failure fails the creation), its run the task's Execute.
class TqvServerTaskThread : public TqvInitThread {
  QV_CLASS_META(TqvServerTaskThread, TqvThreadClass)
 public:
  // The thread's priority is the task's (on the platform's scale, 3 being
  // normal).
  explicit TqvServerTaskThread(TqvServerTaskInfo* aTask);

 protected:
  void InitializeThread() override;
  void RunThread() override;

 private:
  TqvServerTaskInfo* fTask;
};

// Starts aTask on a thread of its own and waits up to 2,000 ms for it to
// begin. 0, or the code of a failed start (the task is not run then; its
// owner frees it). Call outside the session lock.
TqvErrorCode qvStartServerTask(TqvServerTaskInfo* aTask);

// The session lock for one step of a task's work: entered on construction
// (raises 9990 for a failed session, 13062 for a cancelled task), left on
// destruction.
class TqvTaskSessionStep {
 public:
  explicit TqvTaskSessionStep(TqvAbstractSession* aSession);
  ~TqvTaskSessionStep();
  TqvTaskSessionStep(const TqvTaskSessionStep&) = delete;
  TqvTaskSessionStep& operator=(const TqvTaskSessionStep&) = delete;

 private:
  TqvAbstractSession* fSession;
};

// A task that is finished from the start: the quick answer of a count that
// is known at once. Done and the second count are aCount, the result 0.
class TqvServerDoNothingTaskInfo : public TqvServerTaskInfo {
  QV_CLASS(TqvServerDoNothingTaskInfo)
 public:
  TqvServerDoNothingTaskInfo(TqvAbstractSession* aSession, uint32_t aCount);
};

// What the record-count task needs of the cursor it counts; the table
// cursor implements it. The count runs on a private clone of the cursor
// (same index and range; for modes above 2 with both filter lists, for
// modes 0 to 2 without the record and key filters), so that no other
// thread moves the caller's cursor or takes its filters off. Each call is
// made inside the session lock; none raises.
class IqvRecordCountSource {
 public:
  // Makes the clone for aMode and sets it before the first record. 0 or
  // the error code.
  virtual TqvErrorCode CountBegin(int32_t aMode) = 0;
  // Moves the clone to its next record (no record buffer, no filter
  // time-out): 0, 8706 at the end, or the error code.
  virtual TqvErrorCode CountNext() = 0;
  // Frees the clone.
  virtual void CountEnd() noexcept = 0;
  // The cursor's count task (at most one).
  virtual TqvServerGetRecCountTaskInfo* GetCountTask() const = 0;
  virtual void SetCountTask(TqvServerGetRecCountTaskInfo* aTask) = 0;

 protected:
  ~IqvRecordCountSource() = default;
};

// The asynchronous record count of a cursor: done is the count so far,
// the result 0 once the end was reached. Cancelled at teardown.
class TqvServerGetRecCountTaskInfo : public TqvServerTaskInfo {
  QV_CLASS(TqvServerGetRecCountTaskInfo)
 public:
  // The cursor must not have a count task yet (assertion); the task
  // becomes its count task.
  TqvServerGetRecCountTaskInfo(TqvAbstractSession* aSession, int32_t aMode, IqvRecordCountSource* aCursor,
                               uint32_t aEstimate);
  ~TqvServerGetRecCountTaskInfo() override;
  // Joins the thread, then (the task must still be the cursor's count
  // task: assertion) clears the cursor's reference.
  void BeforeDestruction() override;

  // Counts in steps of at most 100 records, each inside the session lock;
  // a progress report every max(1, estimate / 100) records, whose "stop"
  // ends the count with 13062.
  void Execute() override;
  bool CancelAtTeardown() const override { return true; }

  IqvRecordCountSource* GetCursor() const noexcept { return fCursor; }

 private:
  int32_t fMode;
  IqvRecordCountSource* fCursor;
  uint32_t fEstimate;
};

}  // namespace quill
